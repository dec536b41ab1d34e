// The ANSI forms that older programs call: CreateNamedPipeA, CreateFileA,
// CreateEventA. The ANSI code page here is UTF-8; each turns its text into
// wide text and calls the wide form, which sets the last error.
#include "kernel.h"
#include "ansi_text.h"

#include <string>

namespace {

// Keeps a null text null: the wide forms tell it apart from an empty one.
struct WideText {
    explicit WideText(const char* text) : present(text != nullptr), wide(present ? winapi::WideFromUtf8(text) : L"") {}
    LPCWSTR Get() const { return present ? wide.c_str() : nullptr; }
    bool present;
    std::wstring wide;
};

}  // namespace

HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    const WideText name(lpName);
    return CreateNamedPipeW(name.Get(), dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize, nInBufferSize,
                            nDefaultTimeOut, lpSecurityAttributes);
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    const WideText name(lpFileName);
    return CreateFileW(name.Get(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
    const WideText name(lpName);
    return CreateEventW(lpEventAttributes, bManualReset, bInitialState, name.Get());
}
