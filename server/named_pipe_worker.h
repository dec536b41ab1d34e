// The worker pool: a fixed set of threads serving up to 63 connections, all
// waiting on one array of the slots' read-completion events.
#pragma once

#include "client_connection.h"

#include <w32/buffers.h>
#include <w32/handles.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// Called once per received request, on a pool thread; puts the reply into
// reply.data and its length into reply.byteCount. pipe is the slot itself.
using MessageHandler = void (*)(void* context, w32::CHandle& pipe, w32::CIOBuffer& request,
                                w32::CIOBuffer& reply);

// A failure of one connection that the pool reports on the console, as
// "Connection dropped: " and its text, and not silently as it does a client
// that goes: a client that reads its replies and writes requests of a sane
// size at a sane pace never meets one. The codes: ERROR_MESSAGE_EXCEEDS_MAX_SIZE
// for a request longer than protocol::maxRequestSize, ERROR_NOT_ENOUGH_MEMORY
// for one that cannot be held, and those of ExIoAbandoned.
class ExConnectionDropped : public w32::ExWin32Error {
public:
    using w32::ExWin32Error::ExWin32Error;
};

// A pool thread gave up its own I/O on a connection (code WAIT_TIMEOUT): a
// reply not taken within protocol::ioTimeoutMs, or the rest of a request
// coming slower than protocol::minRestBytesPerSecond over such a window; or
// the pool stopping (ERROR_OPERATION_ABORTED). The I/O is cancelled and
// finished by then.
class ExIoAbandoned : public ExConnectionDropped {
public:
    using ExConnectionDropped::ExConnectionDropped;
};

class CRestPace;

class CNamedPipeWorker {
public:
    static constexpr DWORD slotCount = 63;  // plus stopEvent fills one wait
    static constexpr DWORD maxThreads = 16;
    static constexpr DWORD poolThreadCount = 4;
    // The rest of a long message is read in pieces of this size, so that the
    // bytes that came can be counted against its pace while it comes.
    static constexpr DWORD restChunkSize = 64 * 1024;
    static_assert(slotCount + 1 == MAXIMUM_WAIT_OBJECTS, "one wait covers every slot");
    static_assert(poolThreadCount <= maxThreads, "threads holds every pool thread");

    // Starts the pool threads at once. Throws ExWin32Error or std::bad_alloc
    // when the pool cannot be built; no thread is left running then.
    CNamedPipeWorker(MessageHandler handler, void* context);
    // Stops the pool, waits for it and closes the pipes still open. A failure
    // to stop or to wait ends the process.
    ~CNamedPipeWorker();
    CNamedPipeWorker(const CNamedPipeWorker&) = delete;
    CNamedPipeWorker& operator=(const CNamedPipeWorker&) = delete;

    // Puts a connected instance into the lowest free slot and starts its
    // first read. connection is a duplicate the call closes when it ends.
    void AddClientConnection(w32::CHandle connection);
    void WaitUntilFinished();
    // True once a pool thread has ended through a failure of its own (its
    // wait, RevertToSelf). That thread wrote the failed call's line and set
    // stopEvent, so the whole pool ends with it.
    bool Failed() const;
    // Whether slot index holds a connection, read under the slot lock.
    bool SlotTaken(DWORD index);
    // Closes every slot's pipe, without disconnecting; only once the pool
    // threads have ended.
    void CloseAllConnections();

    // The three I/O steps on one slot. CompleteRead and SendReturnMessage wait
    // for their own I/O and so run only on pool threads (see ThreadIoEvent);
    // those waits end at the time-out or at stopEvent with ExIoAbandoned.
    void StartRead(HANDLE pipe, w32::CIOBuffer& request, OVERLAPPED& overlapped);
    // False while the read is still under way: the signal that woke the
    // thread came before the read began (a released slot's cancelled read,
    // taken once the slot had its next client), and the read signals again.
    bool CompleteRead(HANDLE pipe, w32::CIOBuffer& request, OVERLAPPED& overlapped);
    void SendReturnMessage(HANDLE pipe, const w32::CIOBuffer& reply);

    static DWORD WINAPI WorkerThreadFunc(LPVOID parameter) noexcept;

    w32::CHandle threads[maxThreads];
    CClientConnection connections[slotCount];
    w32::CManualResetEvent stopEvent;  // never reset
    HANDLE waitHandles[MAXIMUM_WAIT_OBJECTS];
    MessageHandler handler;
    void* context;
    DWORD threadCount;

private:
    // Disconnects and closes the slot's pipe and marks it free, as one step
    // to AddClientConnection's search; its buffers go back to their default
    // size, so that a long request's memory is not kept for the next client.
    void ReleaseSlot(CClientConnection& slot);
    // Waits for this thread's I/O started with overlapped, as far as stopEvent
    // and the time-out let it (without pace, ioTimeoutMs; with it, as long as
    // each of its windows gets its share), and returns as GetOverlappedResult
    // does. Given up, the I/O is cancelled and waited out, abandoned is set
    // and the call fails with the reason (see ExIoAbandoned) as last error.
    BOOL AwaitOwnIo(HANDLE pipe, OVERLAPPED& overlapped, DWORD& transferred, bool& abandoned,
                    CRestPace* pace = nullptr);
    static HANDLE ThreadIoEvent();
    // The end of a pool thread through the failure of call, the thread's last
    // error: the line, the stop, the record for Failed(). Returns the code.
    DWORD EndThroughFailure(const char* call) noexcept;

    std::mutex slotLock;  // slot claim against slot release
    // One event per pool thread for the waits of its synchronous I/O: a slot's
    // own event would wake a second pool thread for the same slot.
    w32::CManualResetEvent ioEvents[poolThreadCount];
    std::atomic<DWORD> startedThreads{0};
    std::atomic<bool> failed{false};
};

// The size of a request buffer of size bytes grown by left more bytes.
// Buffer sizes and I/O counts are 32-bit, so a message whose whole length
// does not fit fails (AppException) instead of wrapping.
DWORD GrownRequestSize(uint64_t size, DWORD left);
