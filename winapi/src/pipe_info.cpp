// What a pipe handle is and how it stands: GetNamedPipeInfo,
// GetNamedPipeHandleStateW and A, GetNamedPipeClientProcessId and
// GetNamedPipeServerProcessId.
#include "kernel.h"
#include "pipe_end.h"
#include "pipe_listener.h"
#include "pipe_name.h"
#include "pipe_open.h"
#include "utf8.h"

#include <cstring>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace winapi {
namespace {

// The end behind a handle, or the code that says why it cannot answer: a
// client end whose server has disconnected it is no pipe any more, as on
// Windows (one whose server closed still answers, as under Wine); a server
// end answers in every state.
std::shared_ptr<PipeEnd> AnsweringEnd(HANDLE h, DWORD& error) {
    auto end = LookupAs<PipeEnd>(h);
    if (!end) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (!end->IsServer()) {
        std::shared_ptr<PipeStream> stream;
        error = end->StreamForIo(stream);
        if (error == ERROR_SUCCESS && stream->ServerDisconnected()) {
            error = ERROR_PIPE_NOT_CONNECTED;
        }
        if (error != ERROR_SUCCESS) {
            return nullptr;
        }
    }
    error = ERROR_SUCCESS;
    return end;
}

DWORD CurrentInstances(PipeEnd& end, DWORD& count) {
    if (end.Anonymous()) {
        count = 1;
        return ERROR_SUCCESS;
    }
    if (end.IsServer()) {
        std::shared_ptr<PipeListener> listener = end.Listener();
        if (!listener) {
            return ERROR_INVALID_HANDLE;  // closed by another thread during the call
        }
        count = listener->InstanceCount();
        return ERROR_SUCCESS;
    }
    // The instances live in the server's process: it is asked. A name
    // nobody serves any more has none left, as Wine reports after the
    // server has closed.
    PipeRoot root;
    DWORD error = root.Open(NameUse::Open);
    if (error == ERROR_SUCCESS) {
        error = QueryInstanceCount(root, end.PipeName(), count);
    }
    if (error == ERROR_FILE_NOT_FOUND) {
        count = 0;
        return ERROR_SUCCESS;
    }
    return error;
}

// Only a client of the same user ever connects, so the client's user is ours.
DWORD UserName(std::string& name) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err != 0) {
        return ErrorFromErrno(err);
    }
    name = found != nullptr ? found->pw_name : std::to_string(::geteuid());
    return ERROR_SUCCESS;
}

// The common part of both forms; `wantName` when a user name is asked for.
DWORD HandleState(HANDLE h, LPDWORD state, LPDWORD curInstances, LPDWORD maxCollection, LPDWORD collectTimeout,
                  bool wantName, std::string& name) {
    DWORD error = ERROR_SUCCESS;
    auto end = AnsweringEnd(h, error);
    if (!end) {
        return error;
    }
    DWORD count = 0;
    if (curInstances != nullptr && (error = CurrentInstances(*end, count)) != ERROR_SUCCESS) {
        return error;
    }
    if (wantName && (error = UserName(name)) != ERROR_SUCCESS) {
        return error;
    }
    if (state != nullptr) {
        *state = PIPE_WAIT | (end->MessageReadMode() ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE);
    }
    if (curInstances != nullptr) {
        *curInstances = count;
    }
    // Both ends are on this machine: nothing is collected before it is sent.
    if (maxCollection != nullptr) {
        *maxCollection = 0;
    }
    if (collectTimeout != nullptr) {
        *collectTimeout = 0;
    }
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace winapi

using namespace winapi;

BOOL WINAPI GetNamedPipeInfo(HANDLE hNamedPipe, LPDWORD lpFlags, LPDWORD lpOutBufferSize, LPDWORD lpInBufferSize,
                             LPDWORD lpMaxInstances) {
    DWORD error = ERROR_SUCCESS;
    auto end = AnsweringEnd(hNamedPipe, error);
    if (!end) {
        return Fail(error);
    }
    if (lpFlags != nullptr) {
        *lpFlags = (end->IsServer() ? PIPE_SERVER_END : PIPE_CLIENT_END) |
                   (end->MessageType() ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE);
    }
    if (lpOutBufferSize != nullptr) {
        *lpOutBufferSize = end->OutSize();
    }
    if (lpInBufferSize != nullptr) {
        *lpInBufferSize = end->InSize();
    }
    if (lpMaxInstances != nullptr) {
        *lpMaxInstances = end->MaxInstances();
    }
    return TRUE;
}

BOOL WINAPI GetNamedPipeHandleStateW(HANDLE hNamedPipe, LPDWORD lpState, LPDWORD lpCurInstances,
                                     LPDWORD lpMaxCollectionCount, LPDWORD lpCollectDataTimeout, LPWSTR lpUserName,
                                     DWORD nMaxUserNameSize) {
    std::string name;
    DWORD error = HandleState(hNamedPipe, lpState, lpCurInstances, lpMaxCollectionCount, lpCollectDataTimeout,
                              lpUserName != nullptr, name);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    if (lpUserName != nullptr) {
        const std::wstring wide = WideFromUtf8(name.c_str());
        if (wide.size() + 1 > nMaxUserNameSize) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(lpUserName, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    }
    return TRUE;
}

BOOL WINAPI GetNamedPipeHandleStateA(HANDLE hNamedPipe, LPDWORD lpState, LPDWORD lpCurInstances,
                                     LPDWORD lpMaxCollectionCount, LPDWORD lpCollectDataTimeout, LPSTR lpUserName,
                                     DWORD nMaxUserNameSize) {
    std::string name;
    DWORD error = HandleState(hNamedPipe, lpState, lpCurInstances, lpMaxCollectionCount, lpCollectDataTimeout,
                              lpUserName != nullptr, name);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    if (lpUserName != nullptr) {
        if (name.size() + 1 > nMaxUserNameSize) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(lpUserName, name.c_str(), name.size() + 1);
    }
    return TRUE;
}

BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId) {
    auto end = LookupAs<PipeEnd>(Pipe);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (ClientProcessId == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A server end keeps its last client's id after a disconnect, as on
    // Windows; before its first client it has none (0).
    *ClientProcessId = end->IsServer() ? end->PeerProcessId() : GetCurrentProcessId();
    return TRUE;
}

BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId) {
    auto end = LookupAs<PipeEnd>(Pipe);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (ServerProcessId == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *ServerProcessId = end->IsServer() ? GetCurrentProcessId() : end->PeerProcessId();
    return TRUE;
}
