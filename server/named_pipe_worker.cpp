// The worker pool: its threads, slot claim and release, and the I/O steps
// that read a request whole and write its reply.
#include "named_pipe_worker.h"

#include "protocol.h"
#include "rest_pace.h"

#include <w32/console.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <string>

using w32::AppException;
using w32::CHandle;
using w32::CIOBuffer;
using w32::ExWin32Error;

namespace {

// Set by each pool thread to its entry in ioEvents.
thread_local HANDLE threadIoEvent = nullptr;

void PrepareSlotBuffer(CIOBuffer& buffer) {
    buffer.defaultSize = protocol::slotBufferSize;
    buffer.Resize(buffer.defaultSize);
    buffer.byteCount = 0;
}

// The one console line of a connection that the pool dropped. A line that
// cannot be built is not worth ending the process for.
void ReportDroppedConnection(const ExConnectionDropped& failure) noexcept {
    try {
        w32::WriteLine(std::string("Connection dropped: ") + failure.what());
    } catch (const std::exception&) {
    }
}

// The heap does not say why it failed; a block it cannot give is a shortage
// of memory.
ExConnectionDropped OutOfMemory(const char* call) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ExConnectionDropped(call);
}

// The line of a connection dropped for memory that something on its way
// could not get; without memory for the line itself, no line.
void ReportOutOfMemory(const char* call) noexcept {
    try {
        ReportDroppedConnection(OutOfMemory(call));
    } catch (const std::exception&) {
    }
}

}  // namespace

DWORD GrownRequestSize(uint64_t size, DWORD left) {
    const uint64_t total = size + left;
    if (size > std::numeric_limits<DWORD>::max() || total > std::numeric_limits<DWORD>::max()) {
        throw AppException("CNamedPipeWorker::CompleteRead message too long for a 32-bit size");
    }
    return static_cast<DWORD>(total);
}

CNamedPipeWorker::CNamedPipeWorker(MessageHandler handler, void* context)
    : handler(handler), context(context), threadCount(poolThreadCount) {
    waitHandles[slotCount] = stopEvent.Get();
    for (DWORD i = 0; i < slotCount; ++i) {
        waitHandles[i] = connections[i].event.Get();
        PrepareSlotBuffer(connections[i].request);
        PrepareSlotBuffer(connections[i].reply);
    }
    for (DWORD i = 0; i < threadCount; ++i) {
        HANDLE thread = ::CreateThread(nullptr, 0, WorkerThreadFunc, this, 0, nullptr);
        if (thread == nullptr) {
            // The threads already running use this object: stop them before
            // the members go.
            ExWin32Error error("CreateThread WorkerThreadFunc");
            ::SetEvent(stopEvent.Get());
            HANDLE started[maxThreads];
            for (DWORD j = 0; j < i; ++j) {
                started[j] = threads[j].Get();
            }
            if (i > 0 && ::WaitForMultipleObjects(i, started, TRUE, INFINITE) >= i) {
                std::terminate();
            }
            throw error;
        }
        threads[i].Attach(thread);
    }
}

CNamedPipeWorker::~CNamedPipeWorker() {
    stopEvent.SetEvent();
    WaitUntilFinished();
    CloseAllConnections();
}

void CNamedPipeWorker::AddClientConnection(CHandle connection) {
    CClientConnection* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(slotLock);
        for (CClientConnection& candidate : connections) {
            if (!candidate.pipe.IsValid()) {
                slot = &candidate;
                break;
            }
        }
        if (slot == nullptr) {
            throw AppException("CNamedPipeWorker::AddClientConnection no more empty slots");
        }
        slot->pipe = connection;
        slot->taken.store(true, std::memory_order_release);
    }
    try {
        StartRead(connection.Get(), slot->request, slot->overlapped);
    } catch (const std::exception&) {
        std::lock_guard<std::mutex> lock(slotLock);
        slot->taken.store(false, std::memory_order_release);
        ::DisconnectNamedPipe(slot->pipe.Get());
        slot->pipe.Attach(nullptr);
        throw;
    }
    connection.Close();
}

void CNamedPipeWorker::WaitUntilFinished() {
    HANDLE raw[maxThreads];
    for (DWORD i = 0; i < threadCount; ++i) {
        raw[i] = threads[i].Get();
    }
    if (::WaitForMultipleObjects(threadCount, raw, TRUE, INFINITE) >= WAIT_OBJECT_0 + threadCount) {
        throw ExWin32Error("CNamedPipeWorker::WaitUntilFinished WaitForMultipleObjects");
    }
}

bool CNamedPipeWorker::Failed() const {
    return failed.load();
}

bool CNamedPipeWorker::SlotTaken(DWORD index) {
    std::lock_guard<std::mutex> lock(slotLock);
    return connections[index].pipe.IsValid();
}

void CNamedPipeWorker::CloseAllConnections() {
    std::lock_guard<std::mutex> lock(slotLock);
    for (CClientConnection& slot : connections) {
        if (slot.pipe.IsValid()) {
            slot.taken.store(false, std::memory_order_release);
            slot.pipe.Attach(nullptr);
        }
    }
}

void CNamedPipeWorker::StartRead(HANDLE pipe, CIOBuffer& request, OVERLAPPED& overlapped) {
    request.Resize(request.defaultSize);
    request.byteCount = 0;
    // Done at once or pending alike, the read signals overlapped.hEvent; the
    // pool finishes it in CompleteRead.
    if (!::ReadFile(pipe, request.data, static_cast<DWORD>(request.size), nullptr, &overlapped)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
            throw ExWin32Error(L"Read named pipe error");
        }
    }
}

bool CNamedPipeWorker::CompleteRead(HANDLE pipe, CIOBuffer& request, OVERLAPPED& overlapped) {
    DWORD received = 0;
    if (::GetOverlappedResult(pipe, &overlapped, &received, FALSE)) {
        request.byteCount += received;
        return true;
    }
    if (::GetLastError() == ERROR_IO_INCOMPLETE) {
        return false;
    }
    if (::GetLastError() != ERROR_MORE_DATA) {
        throw ExWin32Error("Overlapped ReadFile failed.");
    }
    request.byteCount += received;

    DWORD left = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, &left)) {
        throw ExWin32Error("PeekNamedPipe failed after GetLastError() == ERROR_MORE_DATA");
    }
    // Refused before anything of it is allocated.
    const uint64_t whole = uint64_t(request.byteCount) + left;
    if (whole > protocol::maxRequestSize) {
        ::SetLastError(ERROR_MESSAGE_EXCEEDS_MAX_SIZE);
        throw ExConnectionDropped("CNamedPipeWorker::CompleteRead message of " +
                                  std::to_string(whole) + " bytes, more than " +
                                  std::to_string(protocol::maxRequestSize));
    }
    try {
        request.Resize(GrownRequestSize(request.size, left));
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("CNamedPipeWorker::CompleteRead HeapReAlloc");
    }
    // The buffer holds the whole message; the rest comes in pieces, at the
    // pace that CRestPace holds it to. Nothing is read once the buffer is
    // full: a read of nothing could take the next message instead.
    CRestPace pace(request.size - request.byteCount, CRestPace::Clock::now(), protocol::ioTimeoutMs,
                   protocol::minRestBytesPerSecond);
    while (request.byteCount < request.size) {
        const DWORD piece = static_cast<DWORD>(
            std::min<uint64_t>(request.size - request.byteCount, restChunkSize));
        OVERLAPPED restOverlapped;
        ZeroMemory(&restOverlapped, sizeof restOverlapped);
        restOverlapped.hEvent = ThreadIoEvent();
        if (!::ReadFile(pipe, request.data + request.byteCount, piece, nullptr, &restOverlapped)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
                throw ExWin32Error("ReadFile failed for remaining bytes in pipe");
            }
        }
        DWORD restReceived = 0;
        bool abandoned = false;
        const BOOL ended = AwaitOwnIo(pipe, restOverlapped, restReceived, abandoned, &pace);
        if (abandoned) {
            throw ExIoAbandoned("ReadFile failed for remaining bytes in pipe");
        }
        // More data: the piece is full, or (Linux) a cancel at the end of a
        // window found part of it in; the next piece's wait judges the window.
        if (!ended && ::GetLastError() != ERROR_MORE_DATA) {
            throw ExWin32Error("ReadFile failed for remaining bytes in pipe");
        }
        request.byteCount += restReceived;
        pace.Received(restReceived);
        if (ended) {
            return true;  // the message ended
        }
    }
    return true;
}

void CNamedPipeWorker::SendReturnMessage(HANDLE pipe, const CIOBuffer& reply) {
    if (reply.byteCount == 0) {
        return;
    }
    if (reply.byteCount > reply.size) {
        throw AppException("CNamedPipeWorker::SendReturnMessage reply larger than its buffer");
    }
    OVERLAPPED writeOverlapped;
    ZeroMemory(&writeOverlapped, sizeof writeOverlapped);
    writeOverlapped.hEvent = ThreadIoEvent();
    DWORD written = 0;
    if (!::WriteFile(pipe, reply.data, reply.byteCount, nullptr, &writeOverlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        throw ExWin32Error("CNamedPipeWorker::SendReturnMessage WriteFile");
    }
    // A client that takes no replies lets a write pend once the pipe's quota
    // is full.
    bool abandoned = false;
    if (!AwaitOwnIo(pipe, writeOverlapped, written, abandoned)) {
        if (abandoned) {
            throw ExIoAbandoned("CNamedPipeWorker::SendReturnMessage WriteFile");
        }
        throw ExWin32Error("CNamedPipeWorker::SendReturnMessage WriteFile");
    }
}

BOOL CNamedPipeWorker::AwaitOwnIo(HANDLE pipe, OVERLAPPED& overlapped, DWORD& transferred,
                                  bool& abandoned, CRestPace* pace) {
    abandoned = false;
    // Most I/O has completed at once; only what is still under way is waited for.
    const BOOL ended = ::GetOverlappedResult(pipe, &overlapped, &transferred, FALSE);
    if (ended || ::GetLastError() != ERROR_IO_INCOMPLETE) {
        return ended;
    }
    // The I/O's event comes first: an operation that has completed wins over
    // a stop set meanwhile.
    const HANDLE waits[2] = {overlapped.hEvent, stopEvent.Get()};
    DWORD woke = WAIT_TIMEOUT;
    for (;;) {
        const DWORD timeout = pace ? pace->MsLeft(CRestPace::Clock::now()) : protocol::ioTimeoutMs;
        woke = ::WaitForMultipleObjects(2, waits, FALSE, timeout);
        if (woke == WAIT_OBJECT_0) {
            return ::GetOverlappedResult(pipe, &overlapped, &transferred, FALSE);
        }
        // A window that got its share gives the same I/O the next one.
        if (woke != WAIT_TIMEOUT || pace == nullptr || !pace->NextWindow(CRestPace::Clock::now())) {
            break;
        }
    }
    DWORD reason = ERROR_OPERATION_ABORTED;
    if (woke == WAIT_TIMEOUT) {
        reason = WAIT_TIMEOUT;
    } else if (woke != WAIT_OBJECT_0 + 1) {
        reason = ::GetLastError();  // the wait failed
    }
    // Windows cancels only the I/O of the calling thread, and the buffer and
    // OVERLAPPED may be reused only once the cancelled operation has ended.
    ::CancelIo(pipe);
    if (::GetOverlappedResult(pipe, &overlapped, &transferred, TRUE)) {
        return TRUE;  // it completed before the cancel reached it
    }
    if (::GetLastError() != ERROR_OPERATION_ABORTED) {
        return FALSE;  // it ended on its own: more data, or the client went
    }
    abandoned = true;
    ::SetLastError(reason);
    return FALSE;
}

DWORD WINAPI CNamedPipeWorker::WorkerThreadFunc(LPVOID parameter) noexcept {
    CNamedPipeWorker& pool = *static_cast<CNamedPipeWorker*>(parameter);
    threadIoEvent = pool.ioEvents[pool.startedThreads++].Get();
    for (;;) {
        if (::WaitForSingleObject(pool.stopEvent.Get(), 0) == WAIT_OBJECT_0) {
            return 0;
        }
        const DWORD woke =
            ::WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, pool.waitHandles, FALSE, INFINITE);
        const DWORD index = woke - WAIT_OBJECT_0;
        if (index == slotCount) {
            return 0;
        }
        if (index > slotCount) {
            // Besides WAIT_FAILED, an infinite wait ends here only with an
            // abandoned index: a mutex's state, which the events here never
            // have, and which leaves no last error of its own.
            if (woke != WAIT_FAILED) {
                ::SetLastError(ERROR_ABANDONED_WAIT_0);
            }
            return pool.EndThroughFailure(
                "CNamedPipeWorker::WorkerThreadFunc WaitForMultipleObjects");
        }
        CClientConnection& slot = pool.connections[index];
        if (!slot.taken.load(std::memory_order_acquire)) {
            continue;  // a free slot's read, cancelled when it was released
        }
        try {
            if (!pool.CompleteRead(slot.pipe.Get(), slot.request, slot.overlapped)) {
                continue;
            }
            pool.handler(pool.context, slot.pipe, slot.request, slot.reply);
            if (!::RevertToSelf()) {
                // Serving on under a client's identity is worse than not at all.
                return pool.EndThroughFailure("CNamedPipeWorker::WorkerThreadFunc RevertToSelf");
            }
            pool.SendReturnMessage(slot.pipe.Get(), slot.reply);
            pool.StartRead(slot.pipe.Get(), slot.request, slot.overlapped);
        } catch (const ExConnectionDropped& failure) {
            // Released first: once the line is out, the slot can be taken again.
            pool.ReleaseSlot(slot);
            ReportDroppedConnection(failure);
        } catch (const std::bad_alloc&) {
            pool.ReleaseSlot(slot);
            ReportOutOfMemory("CNamedPipeWorker::WorkerThreadFunc");
        } catch (const std::exception&) {
            pool.ReleaseSlot(slot);
        }
    }
}

void CNamedPipeWorker::ReleaseSlot(CClientConnection& slot) {
    std::lock_guard<std::mutex> lock(slotLock);
    // Free before the cancel below signals the slot's event: the thread that
    // takes that signal finds the slot free and goes back to waiting.
    slot.taken.store(false, std::memory_order_release);
    ::DisconnectNamedPipe(slot.pipe.Get());
    ::CancelIo(slot.pipe.Get());
    // No I/O of the slot is under way here. A block the heap cannot shrink
    // now is shrunk by the next StartRead.
    for (CIOBuffer* buffer : {&slot.request, &slot.reply}) {
        try {
            buffer->Resize(buffer->defaultSize);
        } catch (const std::bad_alloc&) {
        }
        buffer->byteCount = 0;
    }
    slot.pipe.Attach(nullptr);
}

DWORD CNamedPipeWorker::EndThroughFailure(const char* call) noexcept {
    const DWORD code = ::GetLastError();
    failed = true;
    try {
        const ExWin32Error failure(call);
        w32::WriteLine(failure.what());
    } catch (const std::exception&) {
        // No line without memory; Failed() still tells the server.
    }
    // The other threads and serving end in order, as at a shutdown.
    ::SetEvent(stopEvent.Get());
    return code;
}

HANDLE CNamedPipeWorker::ThreadIoEvent() {
    if (threadIoEvent == nullptr) {
        throw AppException("CNamedPipeWorker::ThreadIoEvent not on a pool thread");
    }
    return threadIoEvent;
}
