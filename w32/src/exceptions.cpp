// The exception chain through which every failed Windows call is reported.
#include "w32/handles.h"
#include "w32/utf8.h"

#include "last_error.h"

namespace w32 {

namespace {

const char errorPrefix[] = "Function returned error code: ";

std::string ErrorMessage(DWORD code) {
    return errorPrefix + std::to_string(code) + ".";
}

std::string ErrorMessage(DWORD code, const std::string& text) {
    return errorPrefix + std::to_string(code) + ". " + text;
}

}  // namespace

AppException::AppException(const std::string& message) : message(message) {}

AppException::~AppException() = default;

const char* AppException::what() const noexcept {
    return message.c_str();
}

Win32Exception::Win32Exception(const std::string& message, DWORD code)
    : AppException(message), code(code) {}

Win32Exception::~Win32Exception() = default;

const char* Win32Exception::what() const noexcept {
    return message.c_str();
}

DWORD Win32Exception::GetErrorCode() const {
    return code;
}

// Each constructor reads the last error before anything is allocated (an
// empty std::string allocates nothing), and the keeper puts it back after the
// message is built, also when the conversion throws.

ExWin32Error::ExWin32Error() : Win32Exception(std::string(), ::GetLastError()) {
    CLastErrorKeeper keep(code);
    message = ErrorMessage(code);
}

ExWin32Error::ExWin32Error(const std::string& text)
    : Win32Exception(std::string(), ::GetLastError()) {
    CLastErrorKeeper keep(code);
    message = ErrorMessage(code, text);
}

ExWin32Error::ExWin32Error(const std::wstring& text)
    : Win32Exception(std::string(), ::GetLastError()) {
    CLastErrorKeeper keep(code);
    message = ErrorMessage(code, Utf16ToUtf8(text));
}

}  // namespace w32
