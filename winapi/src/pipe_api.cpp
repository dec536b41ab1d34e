// The named pipe calls: CreateNamedPipeW, ConnectNamedPipe, DisconnectNamedPipe,
// PeekNamedPipe, SetNamedPipeHandleState.
#include "blocked_call.h"
#include "kernel.h"
#include "pipe_end.h"
#include "pipe_listener.h"
#include "pipe_name.h"
#include "thread_io.h"

namespace winapi {
namespace {

// Open-mode flags Windows accepts that change nothing here.
constexpr DWORD kWriteThrough = 0x80000000;
constexpr DWORD kWriteDac = 0x00040000;
constexpr DWORD kWriteOwner = 0x00080000;
constexpr DWORD kAccessSystemSecurity = 0x01000000;
// PIPE_ACCESS_DUPLEX is the inbound and outbound bits together, so this mask admits either
// direction alone as well as both.
constexpr DWORD kKnownOpenModes = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE |
                                  kWriteThrough | kWriteDac | kWriteOwner | kAccessSystemSecurity;
constexpr DWORD kKnownPipeModes = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT |
                                  PIPE_REJECT_REMOTE_CLIENTS;

// Tests the arguments alone, before anything is created, so a refusal leaves nothing to undo. The
// instance limit runs from 1 to PIPE_UNLIMITED_INSTANCES inclusive.
DWORD CheckModes(DWORD openMode, DWORD pipeMode, DWORD maxInstances) {
    if ((openMode & PIPE_ACCESS_DUPLEX) == 0 || (openMode & ~kKnownOpenModes) != 0 ||
        (pipeMode & ~kKnownPipeModes) != 0 || maxInstances == 0 ||
        maxInstances > PIPE_UNLIMITED_INSTANCES) {
        return ERROR_INVALID_PARAMETER;
    }
    // The type bit is 4 and the read-mode bit 2: a mode of 2 is refused here, while 4 (a message
    // pipe read as bytes) and 6 pass.
    if ((pipeMode & PIPE_READMODE_MESSAGE) != 0 && (pipeMode & PIPE_TYPE_MESSAGE) == 0) {
        return ERROR_INVALID_PARAMETER;  // messages cannot be read from a byte stream
    }
    if ((pipeMode & PIPE_NOWAIT) != 0) {
        return ERROR_INVALID_PARAMETER;  // non-blocking mode is not supported
    }
    return ERROR_SUCCESS;
}

// Only a server end listens and disconnects; a client end refuses with
// `clientError`, as Windows (and Wine) do.
std::shared_ptr<PipeEnd> ServerEnd(HANDLE h, DWORD clientError, DWORD& error) {
    // The shared pointer keeps the end alive for the whole call, even if another thread closes the
    // handle meanwhile. `error` is written only when null is returned.
    auto end = LookupAs<PipeEnd>(h);
    if (!end) {
        error = ERROR_INVALID_HANDLE;
    } else if (!end->IsServer()) {
        error = clientError;
        end.reset();
    }
    return end;
}

}  // namespace
}  // namespace winapi

using namespace winapi;

// Checks come first and the handle last, so that no handle exists before the instance is in place.
// Failure is INVALID_HANDLE_VALUE, not null.
HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    std::string fileName;
    DWORD error = ParsePipeName(lpName, NameUse::Create, fileName);
    if (error == ERROR_SUCCESS) {
        error = CheckModes(dwOpenMode, dwPipeMode, nMaxInstances);
    }
    PipeRoot root;
    if (error == ERROR_SUCCESS) {
        error = root.Open(NameUse::Create);
    }
    if (error != ERROR_SUCCESS) {
        SetError(error);
        return INVALID_HANDLE_VALUE;
    }
    PipeEndMode mode;
    mode.server = true;
    // Directions are named as the server sees them: inbound is what it reads. An open mode of 2,
    // outbound alone, gives canRead false and canWrite true.
    mode.canRead = (dwOpenMode & PIPE_ACCESS_INBOUND) != 0;
    mode.canWrite = (dwOpenMode & PIPE_ACCESS_OUTBOUND) != 0;
    mode.messageType = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
    mode.messageRead = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
    mode.overlapped = (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0;
    mode.inSize = nInBufferSize;
    mode.outSize = nOutBufferSize;
    mode.maxInstances = nMaxInstances;
    auto end = std::make_shared<PipeEnd>(mode);
    // The first client's link is made here, so that a shortage fails this
    // call rather than the client's open.
    error = end->PrepareFlow();
    if (error != ERROR_SUCCESS) {
        SetError(error);
        return INVALID_HANDLE_VALUE;
    }

    PipeParams params;
    params.inbound = mode.canRead;
    params.outbound = mode.canWrite;
    params.maxInstances = nMaxInstances;
    params.defaultTimeout = nDefaultTimeOut;
    const bool first = (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
    end->SetPipeName(fileName);
    // Consumes `root`, which must not be used afterwards. The end has its name by now, because the
    // listener receives it here.
    error = PipeListener::AddInstance(std::move(root), fileName, params, first, end);
    if (error != ERROR_SUCCESS) {
        SetError(error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(end);
    if (handle == nullptr) {
        // The listener was already given this end, and without a handle no close will ever make
        // this call, so it is made by hand.
        end->OnLastHandleClosed();
        SetError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// Without both a record and an overlapped handle the call blocks until the connect ends. A record
// passed with a non-overlapped handle is still completed, but only after that wait.
BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
    DWORD error = ERROR_SUCCESS;
    auto end = ServerEnd(hNamedPipe, ERROR_INVALID_FUNCTION, error);
    if (!end) {
        return Fail(error);
    }
    if (lpOverlapped != nullptr) {
        BeginOverlapped(lpOverlapped);  // also when it fails at once, as Windows does
    }
    const bool async = lpOverlapped != nullptr && end->OverlappedHandle();
    // Both before a client can complete the connect (see PipeEnd::StartCall).
    const bool wasSignalled = end->StartCall();
    // The test ignores the low bit of hEvent: a value of 1 masks to 0, so it counts as no event
    // and the completion goes to the file handle.
    const bool routed = lpOverlapped != nullptr && OverlappedEvent(lpOverlapped) == nullptr;
    if (routed) {
        // The route holds the end weakly, so a pending connect does not keep it alive through the
        // route. With no routine there is no thread to name.
        RouteCompletion(lpOverlapped, CompletionRoute{end, nullptr, nullptr});
    }
    SyncWaiter waiter;
    PortOp port(end->Port(), async ? lpOverlapped : nullptr);
    // Exactly one of the two arguments is non-null: the record when the call returns early, or the
    // waiter on this stack when it blocks here.
    error = end->Connect(async ? lpOverlapped : nullptr, async ? nullptr : &waiter);
    if (error != ERROR_IO_PENDING) {
        // A route left behind would keep RouteCount above 0, costing later completions a look-up,
        // and could be found by a later operation that reuses the record's address.
        if (routed) {
            DropRoute(lpOverlapped);
        }
        end->FailedAtOnce(wasSignalled);
        return Fail(error);
    }
    // Pending is reported as FALSE with ERROR_IO_PENDING. From here on the result reaches the
    // program through the record, which must stay valid until then.
    if (async) {
        port.Pending();
        NoteThreadIo(end);
        return Fail(ERROR_IO_PENDING);
    }
    IoResult result;
    {
        // The inner scope ends the blocked state as soon as the wait returns, before the result is
        // published below.
        BlockedCall blocked(*end, waiter);
        result = waiter.Wait();
    }
    // A blocking call signals on failure too: through the record if there is one, otherwise on the
    // end itself.
    if (lpOverlapped != nullptr) {
        CompleteIo(lpOverlapped, nullptr, result);
    } else {
        end->Signal();
    }
    return result.error == ERROR_SUCCESS ? TRUE : Fail(result.error);
}

BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe) {
    DWORD error = ERROR_SUCCESS;
    auto end = ServerEnd(hNamedPipe, ERROR_NOT_SUPPORTED, error);
    if (!end) {
        return Fail(error);
    }
    error = end->Disconnect();
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    end->Signal();  // a call on the handle without an event, done at once (see PipeEnd::StartCall)
    return TRUE;
}

// Works on either end, server or client. The output arguments are written only on success, and
// each may be null.
BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                          LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
    auto end = LookupAs<PipeEnd>(hNamedPipe);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!end->CanRead()) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    std::shared_ptr<PipeStream> stream;
    DWORD error = end->StreamForPeek(stream);
    DWORD copied = 0;
    DWORD available = 0;
    DWORD left = 0;
    if (error == ERROR_SUCCESS) {
        // A null buffer counts as size 0 whatever nBufferSize says, so such a call only asks for
        // the counts. The third argument follows the pipe's type, not its current read mode: a
        // message pipe being read as bytes still passes false.
        error = stream->Peek(lpBuffer, lpBuffer != nullptr ? nBufferSize : 0, !end->MessageType(), copied, available,
                             left);
    }
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    end->Signal();  // as DisconnectNamedPipe
    if (lpBytesRead != nullptr) {
        *lpBytesRead = copied;
    }
    if (lpTotalBytesAvail != nullptr) {
        *lpTotalBytesAvail = available;
    }
    if (lpBytesLeftThisMessage != nullptr) {
        *lpBytesLeftThisMessage = left;
    }
    return TRUE;
}

// Every check precedes the one change, so a refused call leaves the read mode as it was. With all
// three pointers null it succeeds and changes nothing.
BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout) {
    auto end = LookupAs<PipeEnd>(hNamedPipe);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Both ends are on this machine: there is no collection to configure.
    if (lpMaxCollectionCount != nullptr || lpCollectDataTimeout != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (lpMode != nullptr) {
        const DWORD mode = *lpMode;
        // Only 0 (read as bytes) and 2 (read as messages) pass; 1 and 3 carry PIPE_NOWAIT, and 4
        // or above has unknown bits.
        if ((mode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0 || (mode & PIPE_NOWAIT) != 0) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        const bool message = (mode & PIPE_READMODE_MESSAGE) != 0;
        // The same rule as in CheckModes. Going back to byte reads is allowed on both types of
        // pipe.
        if (message && !end->MessageType()) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        end->SetMessageReadMode(message);
    }
    return TRUE;
}
