// File calls on pipe ends: CreateFileW (pipe names only), ReadFile, WriteFile,
// ReadFileEx, WriteFileEx, GetOverlappedResult(Ex), CancelIo.
#include "apc.h"
#include "blocked_call.h"
#include "completion_port.h"
#include "kernel.h"
#include "nt_status.h"
#include "pipe_end.h"
#include "pipe_name.h"
#include "pipe_open.h"
#include "wait_set.h"
#include "thread_io.h"

#include <chrono>
#include <optional>
#include <vector>


namespace winapi {
namespace {

// One read or write, to its end whichever way it completes. With a
// completion routine (ReadFileEx, WriteFileEx) the call returns TRUE once the
// operation is under way, and the routine is queued when it ends.
BOOL RunIo(const std::shared_ptr<PipeEnd>& owner, IoOp& op, bool write, LPDWORD transferred, LPOVERLAPPED ov,
           LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr) {
    PipeEnd& end = *owner;
    if (ov != nullptr) {
        BeginOverlapped(ov, routine != nullptr);  // also when it fails at once, as Windows does
    }
    if (write ? !end.CanWrite() : !end.CanRead()) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (op.data == nullptr && op.size > 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::shared_ptr<PipeStream> stream;
    const DWORD error = end.StreamForIo(stream);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    // On a handle opened without FILE_FLAG_OVERLAPPED the call waits, and
    // only then fills the OVERLAPPED.
    const bool async = ov != nullptr && end.OverlappedHandle();
    // Only a call that may wait needs somewhere to sleep.
    std::optional<SyncWaiter> waiter;
    op.thread = GetCurrentThreadId();
    if (async) {
        op.overlapped = ov;
    } else {
        op.waiter = &waiter.emplace();
    }
    // All before the operation can complete on another thread, whose program
    // may then reuse the record before this call has returned: the handle's
    // signal, the record's event and its route.
    const bool wasSignalled = end.StartCall();
    const HANDLE event = ov != nullptr ? OverlappedEvent(ov) : nullptr;
    const bool routed = ov != nullptr && (routine != nullptr || event == nullptr);
    if (routed) {
        RouteCompletion(ov, CompletionRoute{owner, routine, routine != nullptr ? CurrentApcQueueShared() : nullptr});
    }
    PortOp port(end.Port(), async ? ov : nullptr);
    const bool finished = write ? stream->StartWrite(op) : stream->StartRead(op);
    if (!finished && async) {
        port.Pending();
        // A wait on the event can then do the read, or take the write's
        // completion, itself; a routine's operation leaves the event alone.
        BindEventSource(routine == nullptr ? event : nullptr, write ? PipeStream::WriteSource(stream) : stream);
        NoteThreadIo(owner);
        return routine != nullptr ? TRUE : Fail(ERROR_IO_PENDING);
    }
    if (!finished && !write) {
        SteerInput(nullptr, stream);  // nobody waits on an event for it: the I/O thread completes it
    }
    // A queued op belongs to whoever completes it: only the waiter says how it ended.
    IoResult result;
    if (finished) {
        result = op.result;
    } else {
        BlockedCall blocked(end, *waiter);
        result = waiter->Wait();
    }
    const bool delivered = result.error == ERROR_SUCCESS || result.error == ERROR_MORE_DATA;
    if (finished && !delivered) {
        // Never under way: no routine, and the handle as it was.
        if (routed) {
            DropRoute(ov);
        }
        end.FailedAtOnce(wasSignalled);
    }
    if (ov != nullptr && (delivered || !async)) {
        // A failure at once leaves the record pending and its event unsignalled, as on Windows.
        port.CompletesNow();
        CompleteIo(ov, nullptr, result);
    } else if (ov == nullptr && (delivered || !finished)) {
        end.Signal();  // a call without a record has no event to signal instead
    }
    // An overlapped call that does not return TRUE leaves the count to
    // GetOverlappedResult, ERROR_MORE_DATA included; a call that waited gives it.
    if (transferred != nullptr && (result.error == ERROR_SUCCESS || (delivered && !async))) {
        *transferred = result.bytes;
    }
    return result.error == ERROR_SUCCESS ? TRUE : Fail(result.error);
}

// A pending operation completes when a thread looks at its socket or its
// peer's count: a program that asks about it without waiting
// (GetOverlappedResult with bWait FALSE) has them looked at once first, so
// that it sees an operation done as soon as the peer's call has done it.
void PollPending(HANDLE hFile) {
    auto end = LookupAs<PipeEnd>(hFile);
    std::shared_ptr<PipeStream> stream;
    if (end && end->StreamForIo(stream) == ERROR_SUCCESS) {
        stream->Poll();
    }
}

// The pipe ends this thread read or wrote last: a pool thread does its I/O
// on the same few handles all the time.
class PipeEndCache {
public:
    std::shared_ptr<PipeEnd> Find(HANDLE h) {
        Entry& entry = cache.Slot(h);
        if (entry.handle != h || !entry.end) {
            entry.end = LookupAs<PipeEnd>(h);
            entry.handle = entry.end ? h : nullptr;
        }
        return entry.end;
    }

private:
    struct Entry {
        HANDLE handle = nullptr;
        std::shared_ptr<PipeEnd> end;
    };
    HandleCache<Entry, 256> cache;  // a pool thread serves up to 63 instances and their events
};
thread_local PipeEndCache pipeEndCache;

}  // namespace

}  // namespace winapi

using namespace winapi;

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    std::string fileName;
    DWORD error = ParsePipeName(lpFileName, NameUse::Open, fileName);
    if (error == ERROR_SUCCESS && (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)) {
        error = ERROR_INVALID_PARAMETER;
    }
    PipeRoot root;
    if (error == ERROR_SUCCESS) {
        error = root.Open(NameUse::Open);
    }
    PipeEndMode mode;
    mode.canRead = (dwDesiredAccess & GENERIC_READ) != 0;
    mode.canWrite = (dwDesiredAccess & GENERIC_WRITE) != 0;
    mode.overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    PipeConnection connection;
    if (error == ERROR_SUCCESS) {
        const uint16_t access = (mode.canRead ? kAccessRead : 0) | (mode.canWrite ? kAccessWrite : 0);
        error = ConnectToPipe(root, fileName, access, connection);
    }
    if (error != ERROR_SUCCESS) {
        SetError(error);
        return INVALID_HANDLE_VALUE;
    }
    mode.messageType = connection.messageType;
    mode.inSize = connection.writeQuota;
    mode.outSize = connection.readQuota;
    mode.maxInstances = connection.maxInstances;
    // A client end starts in byte read mode, as on Windows.
    const int fd = connection.fd;
    auto stream = std::make_shared<PipeStream>(fd, std::move(connection.flow), false, connection.writeQuota);
    auto end = std::make_shared<PipeEnd>(mode);
    end->SetClientStream(stream);
    end->SetPipeName(fileName);
    IoLoop* loop = IoLoop::Get(error);
    if (loop != nullptr) {
        error = loop->Add(stream, fd, PipeStream::EpollEvents());
    }
    if (error == ERROR_SUCCESS) {
        error = PipeStream::StartFlow(stream);
    }
    HANDLE handle = error == ERROR_SUCCESS ? InsertHandle(end) : nullptr;
    if (handle == nullptr) {
        end->OnLastHandleClosed();
        SetError(error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
        return INVALID_HANDLE_VALUE;
    }
    // The pipe existed: what Windows reports for an existing object.
    if (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS) {
        SetError(ERROR_ALREADY_EXISTS);
    }
    return handle;
}

namespace {

// A read into the caller's buffer, in the end's read mode (ReadFile, ReadFileEx).
IoOp ReadOp(const PipeEnd& end, LPVOID buffer, DWORD size) {
    IoOp op;
    op.data = static_cast<char*>(buffer);
    op.size = size;
    op.messageMode = end.MessageReadMode();
    return op;
}

// A write from the caller's buffer, which stays valid until the write
// completes; on a byte pipe an empty write is no message (WriteFile, WriteFileEx).
IoOp WriteOp(const PipeEnd& end, LPCVOID buffer, DWORD size) {
    IoOp op;
    op.data = const_cast<char*>(static_cast<const char*>(buffer));
    op.size = size;
    op.messageMode = end.MessageType();
    return op;
}

}  // namespace

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    auto end = pipeEndCache.Find(hFile);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = 0;
    }
    IoOp op = ReadOp(*end, lpBuffer, nNumberOfBytesToRead);
    return RunIo(end, op, false, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    auto end = pipeEndCache.Find(hFile);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = 0;
    }
    IoOp op = WriteOp(*end, lpBuffer, nNumberOfBytesToWrite);
    return RunIo(end, op, true, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    auto end = pipeEndCache.Find(hFile);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Windows queues a null routine, and the thread crashes when it runs it.
    if (lpOverlapped == nullptr || lpCompletionRoutine == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    IoOp op = ReadOp(*end, lpBuffer, nNumberOfBytesToRead);
    return RunIo(end, op, false, nullptr, lpOverlapped, lpCompletionRoutine);
}

BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    auto end = pipeEndCache.Find(hFile);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (lpOverlapped == nullptr || lpCompletionRoutine == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    IoOp op = WriteOp(*end, lpBuffer, nNumberOfBytesToWrite);
    return RunIo(end, op, true, nullptr, lpOverlapped, lpCompletionRoutine);
}

namespace {

// GetOverlappedResult and GetOverlappedResultEx: the record's result once it
// is complete, waiting for it up to `milliseconds`. Like Windows, the wait is
// on hEvent, or without one on the handle, which every completion of an
// operation without an event signals. A wait on the event of a pending pipe
// read completes the read on this thread (BindEventSource).
BOOL OverlappedResult(HANDLE hFile, LPOVERLAPPED ov, LPDWORD transferred, DWORD milliseconds, bool alertable) {
    if (ov == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The clock only for a bounded wait: the pool asks for a result without waiting on every request.
    const bool bounded = milliseconds != 0 && milliseconds != INFINITE;
    const auto deadline = bounded ? std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)
                                  : std::chrono::steady_clock::time_point();
    bool driven = false;
    bool handleSignalled = false;
    while (OverlappedStatus(ov) == STATUS_PENDING) {
        if (milliseconds == 0 && !driven) {
            PollPending(hFile);
            driven = true;
            continue;
        }
        if (milliseconds == 0) {
            return Fail(ERROR_IO_INCOMPLETE);
        }
        DWORD left = INFINITE;
        if (bounded) {
            const auto now = std::chrono::steady_clock::now();
            left = now >= deadline ? 0
                                   : static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
            if (left == 0) {
                return Fail(WAIT_TIMEOUT);
            }
        }
        DWORD waited;
        if (OverlappedEvent(ov) != nullptr) {
            waited = WaitForSingleObjectEx(OverlappedEvent(ov), left, alertable);
        } else if (!LookupAs<PipeEnd>(hFile)) {
            return Fail(ERROR_INVALID_HANDLE);
        } else if (!handleSignalled) {
            waited = WaitForSingleObjectEx(hFile, left, alertable);
            handleSignalled = waited == WAIT_OBJECT_0;
        } else {
            // Signalled by another operation's completion: Windows would
            // return this pending record as a success with 0 bytes.
            OffPort off;
            waited = WaitForEventlessCompletion(ov, left) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        }
        if (waited == WAIT_TIMEOUT || waited == WAIT_IO_COMPLETION) {
            return Fail(waited);
        }
        if (waited != WAIT_OBJECT_0) {
            return Fail(ERROR_INVALID_HANDLE);
        }
    }
    const DWORD error = ErrorFromStatus(OverlappedStatus(ov));
    if (transferred != nullptr) {
        *transferred = OverlappedBytes(ov);
    }
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

}  // namespace

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    return OverlappedResult(hFile, lpOverlapped, lpNumberOfBytesTransferred, bWait ? INFINITE : 0, false);
}

BOOL WINAPI GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                  DWORD dwMilliseconds, BOOL bAlertable) {
    return OverlappedResult(hFile, lpOverlapped, lpNumberOfBytesTransferred, dwMilliseconds, bAlertable != FALSE);
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    auto end = LookupAs<PipeEnd>(hFile);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    IoMatch mine;
    mine.thread = GetCurrentThreadId();
    end->Cancel(mine);
    return TRUE;
}
