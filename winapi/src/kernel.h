// The model shared by the winapi sources: waitable objects, the event
// sources a wait can drive, and OVERLAPPED records, on top of the handle
// table and the last error (included here for every source that needs all).
// Nothing here is visible to program code, which sees only <windows.h>.
#pragma once

#include "handle_table.h"
#include "last_error.h"
#include "own_line.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace winapi {

// ---- Waitable objects (wait_state.cpp, sync.cpp) -----------------------

struct WaitNode;
class EventSource;
class WaitSet;

// Events and threads. An object nobody else may be looking at changes with
// one atomic operation; the others, and every registered wait, are guarded
// by one process-wide lock. Each waiting thread sleeps on a wake primitive
// of its own.
class Waitable : public KernelObject {
protected:
    // What ties an event to the source of the pending read that will signal
    // it (BindEventSource). Only events are bound, so the binding lives in
    // the Event, and the other objects (a pipe end, of which a server keeps
    // one per connection) carry a null pointer in place of its fields.
    struct Binding {
        std::weak_ptr<EventSource> source;  // guarded by the wait lock
        std::atomic<uint64_t> serial{0};  // the bound source's serial, written with it
        std::atomic<bool> hasInput{false};  // a wait set can watch it (EventSource::InputFd)
        // The wait set that last waited on this event while a source was
        // bound to it: a read that pends on the event is watched there
        // (wait_set.cpp).
        std::atomic<WaitSet*> waitSet{nullptr};
    };

public:
    Waitable(bool manualReset, bool signalled, Binding* binding = nullptr);
    // Manual reset: stays signalled and releases every waiter. Auto reset:
    // releases exactly one waiter (or stays signalled until one comes).
    void Signal();
    void Reset();
    // PulseEvent: releases the waits that the signal would release now, then resets.
    void Pulse();
    // Reset, and whether the object was signalled; an unsignalled object is not written.
    bool ResetIfSignalled();

private:
    friend struct WaitAccess;
    friend class WaitSet;
    friend void SteerInput(Waitable* event, const std::shared_ptr<EventSource>& source);
    // The signal bit, and what sends every change through the wait lock: a
    // sticky mark once the object has been in a wait on several objects
    // (which must see them all at one instant), and a count of registered
    // waits on it alone (which a signal must find). See WaitAccess.
    std::atomic<uint32_t> state;
    WaitNode* waiters = nullptr;  // FIFO of registered waits, guarded by the wait lock
    WaitNode* lastWaiter = nullptr;
    Binding* const binding;  // an event's own, else null
    // Last: a derived object's small fields take the rest of its word.
    const bool manualReset;
    // 0 and null for an object that nothing binds.
    uint64_t SourceSerial() const {
        return binding != nullptr ? binding->serial.load(std::memory_order_acquire) : 0;
    }
    WaitSet* BoundWaitSet(std::memory_order order = std::memory_order_seq_cst) const {
        return binding != nullptr ? binding->waitSet.load(order) : nullptr;
    }
};

class Event : public Waitable {
public:
    Event(bool manualReset, bool signalled) : Waitable(manualReset, signalled, &ownBinding) {}

private:
    Binding ownBinding;
    // A program makes its events one after another, and each is written on
    // every signal and reset, by whichever thread completes or starts the
    // I/O it stands for. A line's worth of room after the fields keeps the
    // next block on the heap off their lines: side by side, a pool's
    // per-thread events and its stop event cost every thread a miss per
    // request. (Aligning each event instead cost the pool's heap 200 bytes
    // per connection: its accept makes and frees one.)
    [[maybe_unused]] char spacing[kCacheLine] = {};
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
    // is pending any more, so that polling it is pointless. `events`: the
    // readiness that a poll or a set's epoll reported (EPOLLIN when a
    // program asked), in epoll's bits, which poll's share.
    virtual bool Drive(uint32_t events) = 0;
    // Gives the source back to the I/O thread.
    virtual void EndDrive() = 0;

    // A source whose input a wait set can watch in place of the I/O thread,
    // so that the one thread the kernel wakes for a message is a waiting
    // thread (wait_set.cpp): its descriptor, else -1.
    virtual int InputFd() { return -1; }
    // Whether the I/O thread watches that input; it does from the start.
    virtual void WatchInputOnIoThread(bool) {}
    // A look without a time-out at a source the I/O thread watches: complete
    // now what the I/O thread would complete next.
    virtual void Poll() {}
    // The set that watches the input instead, or null. Changed only under
    // the adoption lock of wait_set.cpp; read without it to see that nothing
    // needs changing.
    std::atomic<WaitSet*> adopter{nullptr};

    // Never the same for two sources of one process, unlike an address, so
    // that an event can tell it is bound to this very source already.
    const uint64_t serial;
};

// Ties an event to the source of the pending read that will signal it, and
// has the source's input watched by the wait set that waits on the event. A
// null or non-event handle binds nothing and gives the input back to the I/O
// thread, which then completes the read.
void BindEventSource(HANDLE hEvent, const std::shared_ptr<EventSource>& source);

// For overlapped I/O: signal or reset OVERLAPPED::hEvent. A null or
// non-event handle is ignored. Set no error.
void SignalEventHandle(HANDLE hEvent);
void ResetEventHandle(HANDLE hEvent);

// ---- Overlapped records (sync.cpp) -------------------------------------

// OVERLAPPED::Internal holds STATUS_PENDING while an operation runs, then the
// NTSTATUS of its result (nt_status.h); InternalHigh holds the bytes
// transferred, and is left alone until the operation completes. Both are
// accessed atomically: the completing thread and a GetOverlappedResult
// caller may run at once.
// Pending and hEvent reset, unless the operation has a completion routine,
// which leaves hEvent to the program as on Windows.
void BeginOverlapped(OVERLAPPED* ov, bool hasRoutine = false);
// Stores the NTSTATUS of `error` and the bytes, then signals hEvent or
// follows the record's route: the one place where every completion of an
// overlapped operation goes.
void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes);
DWORD OverlappedStatus(const OVERLAPPED* ov);  // the NTSTATUS
DWORD OverlappedBytes(const OVERLAPPED* ov);

// The event an OVERLAPPED names: its low bit only tells a completion port to
// leave the completion alone (completion_port.h).
inline HANDLE OverlappedEvent(const OVERLAPPED* ov) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ov->hEvent) & ~ULONG_PTR{1});
}

class ApcQueue;

// Where a completion goes in place of hEvent (completion_routes.cpp). As on
// Windows, an operation whose hEvent is null signals the file handle
// itself; one with a completion routine (ReadFileEx, WriteFileEx) signals
// the file and queues the routine to the thread that issued it.
struct CompletionRoute {
    std::weak_ptr<Waitable> file;
    LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
    std::shared_ptr<ApcQueue> thread;  // for the routine
};
// Until the record completes, CompleteOverlapped follows `route`. Only for
// records whose hEvent is null or that have a routine: the others need none,
// and their completions cost no look-up.
void RouteCompletion(const OVERLAPPED* ov, CompletionRoute route);
// The operation failed at once and will never complete.
void DropRoute(const OVERLAPPED* ov);
// CompleteOverlapped's look-up: the route of the record, now taken off it.
bool TakeRoute(const OVERLAPPED* ov, CompletionRoute& route);
// The number of routes stored, read without a lock: while it is 0 (a
// program whose every operation has an event), a completion looks up nothing.
// A route is stored before its operation starts, and the completing thread
// learns of the operation after that.
inline std::atomic<size_t>& RouteCount() {
    static auto* count = new OwnLine<std::atomic<size_t>>{{0}};  // outlives every static destructor
    return count->value;
}
inline bool AnyRoutes() {
    return RouteCount().load(std::memory_order_acquire) != 0;
}

// Waits until a record without an event completes, or for `milliseconds`;
// true when it completed.
bool WaitForEventlessCompletion(const OVERLAPPED* ov, DWORD milliseconds);

}  // namespace winapi
