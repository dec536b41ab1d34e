// Owning wrappers of kernel handles and events, and the exceptions through
// which every failed Windows call is reported.
#pragma once

#include <windows.h>

#include <exception>
#include <string>

namespace w32 {

// Owns one kernel handle. Null and INVALID_HANDLE_VALUE both mean "no handle".
// Copying duplicates the kernel handle, so each copy closes its own.
class CHandle {
public:
    CHandle();
    explicit CHandle(HANDLE h);  // takes ownership, unchecked
    CHandle(const CHandle& other);
    CHandle& operator=(const CHandle& other);
    virtual ~CHandle();

    virtual void Close();
    bool IsValid() const;
    HANDLE Get() const;
    void Attach(HANDLE h);

protected:
    HANDLE handle;
};

class CEvent : public CHandle {
public:
    void SetEvent();

protected:
    CEvent() = default;
};

class CAutoResetEvent : public CEvent {
public:
    CAutoResetEvent();
};

class CManualResetEvent : public CEvent {
public:
    CManualResetEvent();
};

class AppException : public std::exception {
public:
    explicit AppException(const std::string& message);
    ~AppException() override;
    const char* what() const noexcept override;

protected:
    std::string message;
};

class Win32Exception : public AppException {
public:
    ~Win32Exception() override;
    const char* what() const noexcept override;
    virtual DWORD GetErrorCode() const;

protected:
    Win32Exception(const std::string& message, DWORD code);
    DWORD code = ERROR_SUCCESS;
};

// Captures the thread's last error first, then builds
// "Function returned error code: <code>." optionally followed by " <text>".
class ExWin32Error : public Win32Exception {
public:
    ExWin32Error();
    explicit ExWin32Error(const std::string& text);
    explicit ExWin32Error(const std::wstring& text);
};

}  // namespace w32
