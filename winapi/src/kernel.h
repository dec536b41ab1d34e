// The model shared by the winapi sources: waitable objects, the event
// sources a wait can drive, and OVERLAPPED records, on top of the handle
// table and the last error (included here for every source that needs all).
// Nothing here is visible to program code, which sees only <windows.h>.
#pragma once

#include "handle_table.h"
#include "last_error.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace winapi {

// ---- Waitable objects (sync.cpp) ---------------------------------------

struct WaitNode;
class EventSource;

// Events and threads. An object nobody else may be looking at changes with
// one atomic operation; the others, and every registered wait, are guarded
// by one process-wide lock. Each waiting thread sleeps on a wake primitive
// of its own.
class Waitable : public KernelObject {
public:
    Waitable(bool manualReset, bool signalled);
    // Manual reset: stays signalled and releases every waiter. Auto reset:
    // releases exactly one waiter (or stays signalled until one comes).
    void Signal();
    void Reset();

private:
    friend struct WaitAccess;
    const bool manualReset;
    // The signal bit, and what sends every change through the wait lock: a
    // sticky mark once the object has been in a wait on several objects
    // (which must see them all at one instant), and a count of registered
    // waits on it alone (which a signal must find). See WaitAccess.
    std::atomic<uint32_t> state;
    WaitNode* waiters = nullptr;  // FIFO of registered waits, guarded by the wait lock
    WaitNode* lastWaiter = nullptr;
    std::weak_ptr<EventSource> source;  // see BindEventSource; guarded by the wait lock
    std::atomic<uint64_t> sourceSerial{0};  // the bound source's serial, written with it
};

class Event : public Waitable {
public:
    using Waitable::Waitable;
};

// What a waiting thread can drive itself: the socket of a pending pipe read
// whose completion signals an event. A wait on that event then sleeps in poll
// on the socket and completes the read on its own thread, so that the thread
// the kernel wakes is the one that waits, with no hand-off through the I/O
// thread. One waiter drives a source at a time; the I/O thread leaves its
// reads alone meanwhile.
class EventSource {
public:
    EventSource();
    virtual ~EventSource() = default;
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;
    // Claims the source for the calling thread when a read is pending there
    // and nobody else drives it: the descriptor to poll, else -1.
    virtual int BeginDrive() = 0;
    // Completes what the socket holds for pending reads; false when no read
    // is pending any more, so that polling it is pointless.
    virtual bool Drive() = 0;
    // Gives the source back to the I/O thread.
    virtual void EndDrive() = 0;

    // Never the same for two sources of one process, unlike an address, so
    // that an event can tell it is bound to this very source already.
    const uint64_t serial;
};

// Ties an event to the source of the pending read that will signal it.
// A null or non-event handle is ignored.
void BindEventSource(HANDLE hEvent, const std::shared_ptr<EventSource>& source);

// For overlapped I/O: signal or reset OVERLAPPED::hEvent. A null or
// non-event handle is ignored. Set no error.
void SignalEventHandle(HANDLE hEvent);
void ResetEventHandle(HANDLE hEvent);

// ---- Overlapped records (sync.cpp) -------------------------------------

// OVERLAPPED::Internal holds STATUS_PENDING while an operation runs, then the
// Windows error code of its result (0 for success); InternalHigh holds the
// bytes transferred. Both are accessed atomically: the completing thread and
// a GetOverlappedResult caller may run at once.
void BeginOverlapped(OVERLAPPED* ov);  // pending, 0 bytes, hEvent reset
void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes);  // store, then signal hEvent
DWORD OverlappedStatus(const OVERLAPPED* ov);
DWORD OverlappedBytes(const OVERLAPPED* ov);

}  // namespace winapi
