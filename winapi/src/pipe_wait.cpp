// Waiting for a pipe instance and the one-call client: WaitNamedPipeW,
// CallNamedPipeW, and their ANSI forms (ANSI is UTF-8 here).
#include "kernel.h"
#include "pipe_name.h"
#include "pipe_registry.h"
#include "ansi_text.h"

#include <memory>
#include <string>

namespace winapi {
namespace {

// CreateNamedPipeW's nDefaultTimeOut of 0, as Windows documents it.
constexpr DWORD kDefaultWaitMs = 50;

DWORD WaitForInstance(LPCWSTR name, DWORD timeout) {
    std::string fileName;
    DWORD error = ParsePipeName(name, NameUse::Open, fileName);
    if (error == ERROR_NOT_SUPPORTED) {
        return ERROR_PATH_NOT_FOUND;  // no pipe name at all, as Windows (and Wine) say
    }
    if (error == ERROR_INVALID_NAME && name != nullptr && fileName.empty()) {
        return ERROR_INVALID_PARAMETER;  // the pipe prefix alone
    }
    PipeRoot root;
    if (error == ERROR_SUCCESS) {
        error = root.Open(NameUse::Open);
    }
    std::unique_ptr<PipeRegistry> registry;
    if (error == ERROR_SUCCESS) {
        error = PipeRegistry::OpenForClient(root, fileName, registry);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (!registry->OthersHaveInstances()) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (timeout == NMPWAIT_USE_DEFAULT_WAIT) {
        timeout = registry->Shared().defaultTimeout.load();
        timeout = timeout != 0 ? timeout : kDefaultWaitMs;
    }
    // An instance that appears or listens again during the wait ends it;
    // the name losing its instances meanwhile does not, as on Windows.
    return registry->WaitForListening(timeout) ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_SEM_TIMEOUT);
}

// One message each way on a fresh client end. False with the error; `read`
// is set when the reply came, whole or cut to the buffer (ERROR_MORE_DATA).
DWORD Transact(HANDLE pipe, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD& read) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        return GetLastError();  // not a message pipe
    }
    DWORD written = 0;
    if (!WriteFile(pipe, in, inSize, &written, nullptr)) {
        return GetLastError();
    }
    if (ReadFile(pipe, out, outSize, &read, nullptr)) {
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

}  // namespace
}  // namespace winapi

using namespace winapi;

BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
    const DWORD error = WaitForInstance(lpNamedPipeName, nTimeOut);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WINAPI WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut) {
    std::wstring name;
    // Bytes that are no UTF-8 name no pipe: refused, not turned into U+FFFD.
    if (lpNamedPipeName == nullptr || !WideFromUtf8(lpNamedPipeName, name, utf8::Invalid::Refuse)) {
        return Fail(lpNamedPipeName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    }
    return WaitNamedPipeW(name.c_str(), nTimeOut);
}

BOOL WINAPI CallNamedPipeW(LPCWSTR lpNamedPipeName, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                           DWORD nOutBufferSize, LPDWORD lpBytesRead, DWORD nTimeOut) {
    HANDLE pipe;
    // Opened at once, or after a wait for an instance: another client may
    // take the one that came, and the wait starts again.
    for (;;) {
        pipe = CreateFileW(lpNamedPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY) {
            return Fail(error);
        }
        if (!WaitNamedPipeW(lpNamedPipeName, nTimeOut)) {
            return FALSE;
        }
    }
    DWORD read = 0;
    const DWORD error = Transact(pipe, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, read);
    CloseHandle(pipe);
    if ((error == ERROR_SUCCESS || error == ERROR_MORE_DATA) && lpBytesRead != nullptr) {
        *lpBytesRead = read;
    }
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WINAPI CallNamedPipeA(LPCSTR lpNamedPipeName, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                           DWORD nOutBufferSize, LPDWORD lpBytesRead, DWORD nTimeOut) {
    std::wstring name;
    // Bytes that are no UTF-8 name no pipe: refused, not turned into U+FFFD.
    if (lpNamedPipeName == nullptr || !WideFromUtf8(lpNamedPipeName, name, utf8::Invalid::Refuse)) {
        return Fail(lpNamedPipeName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    }
    return CallNamedPipeW(name.c_str(), lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesRead,
                          nTimeOut);
}
