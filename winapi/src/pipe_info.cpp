// What a pipe handle is and how it stands: GetNamedPipeInfo,
// GetNamedPipeHandleStateW and A, GetNamedPipeClientProcessId and
// GetNamedPipeServerProcessId.
#include "kernel.h"
#include "pipe_end.h"
#include "pipe_name.h"
#include "pipe_registry.h"
#include "ansi_text.h"

#include <cstring>
#include <memory>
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

// The instances of the name in every process, from the name's registry: a
// slot in use whose owner lives. A name nobody serves any more has none, as
// Wine reports on a client end after the server has closed.
DWORD CurrentInstances(PipeEnd& end, DWORD& count) {
    if (end.Anonymous()) {
        count = 1;
        return ERROR_SUCCESS;
    }
    PipeRoot root;
    DWORD error = root.Open(NameUse::Open);
    std::unique_ptr<PipeRegistry> registry;
    if (error == ERROR_SUCCESS) {
        error = PipeRegistry::OpenForClient(root, end.PipeName(), registry);
    }
    count = 0;
    if (error == ERROR_FILE_NOT_FOUND) {
        return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    for (DWORD i = 0; i < kMaxSlots; ++i) {
        const int slot = static_cast<int>(i);
        if (StateOf(registry->Slot(slot).word.load()) != kSlotFree && registry->SlotAlive(slot)) {
            ++count;
        }
    }
    return ERROR_SUCCESS;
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

namespace {

// The process at the client end (client) or the server end of a pipe. A
// server end keeps its last client's id after a disconnect, as on Windows;
// before its first client it has none (0).
BOOL PipeProcessId(HANDLE pipe, PULONG processId, bool client) {
    auto end = LookupAs<PipeEnd>(pipe);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (processId == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *processId = end->IsServer() == client ? end->PeerProcessId() : GetCurrentProcessId();
    return TRUE;
}

}  // namespace

BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId) {
    return PipeProcessId(Pipe, ClientProcessId, true);
}

BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId) {
    return PipeProcessId(Pipe, ServerProcessId, false);
}
