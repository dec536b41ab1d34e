// I/O completion ports: the port object (completion_port.cpp), a file's
// association with one and the overlapped operations bound to it on their
// way (port_ops.cpp), and what the calling thread's waits tell its port.
#pragma once

#include "kernel.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace winapi {

class ApcQueue;

// A port: a queue of packets and the threads that take them. Threads that
// wait are released last in, first out, and only while fewer of the port's
// threads run than its concurrency value allows. A thread counts as running
// from the return of its GetQueuedCompletionStatus until it calls it again,
// blocks in a winapi wait or call, or ends (see PortThread).
class CompletionPort : public KernelObject, public std::enable_shared_from_this<CompletionPort> {
public:
    // 0: as many running threads as the machine has processors.
    explicit CompletionPort(DWORD concurrency);

    // Queues a packet, or hands it to a waiting thread. A closed port drops it.
    void Post(const OVERLAPPED_ENTRY& packet);
    // For the calling thread, which joins the port: up to `max` packets, the
    // first waited for up to `ms`. Returns how many were taken; 0 with
    // `error` WAIT_TIMEOUT, or ERROR_ABANDONED_WAIT_0 once the port is closed.
    // `apcs`, the calling thread's queue, makes the wait alertable: with no
    // packet to take, an APC queued before or while it waits ends it with
    // WAIT_IO_COMPLETION, and the caller runs the APCs.
    ULONG Take(OVERLAPPED_ENTRY* out, ULONG max, DWORD ms, DWORD& error, ApcQueue* apcs = nullptr);

    // The last handle went: waiting threads end with ERROR_ABANDONED_WAIT_0
    // and queued packets go, as do those that come later.
    void OnLastHandleClosed() override;

private:
    friend class PortThread;
    // A thread in Take: it is handed one packet, and takes what else it
    // asked for from the queue once it runs.
    struct Waiter {
        std::condition_variable wake;
        OVERLAPPED_ENTRY* out;
        ULONG taken = 0;
        bool abandoned = false;
        bool alerted = false;  // an APC ended its wait
    };
    // An alertable Take while it may sleep, known to the thread's APC queue.
    class AlertableTake;

    // Lock held. Hands queued packets to waiting threads, the last come
    // first, while running threads are fewer than the concurrency value.
    void ReleaseWaiters();
    ULONG TakeQueued(OVERLAPPED_ENTRY* out, ULONG max);
    // The APC queue's lock held: ends the wait of `take`, unless it was
    // handed a packet or the port closed first.
    void EndByApc(AlertableTake& take);
    // A thread of the port stops running (it blocks or goes), or runs again.
    void ThreadStops();
    void ThreadRuns();

    const DWORD concurrency;
    std::mutex mutex;
    std::deque<OVERLAPPED_ENTRY> queue;
    std::vector<Waiter*> waiters;  // the last is released first
    DWORD running = 0;
    bool closed = false;
};

// The port the calling thread took packets from last, until it ends. Only
// the calling thread touches its own.
class PortThread {
public:
    ~PortThread();
    // Joins `port`, leaving any other (and that one's running threads).
    void Join(const std::shared_ptr<CompletionPort>& port);
    void Leave();
    // The thread blocks outside GetQueuedCompletionStatus, or runs again.
    bool Block();
    void Unblock();

private:
    std::shared_ptr<CompletionPort> port;
};

// Whether the calling thread counts as running on a port right now: its
// waits then let the port release another thread while they block. Read on
// every wait, so a plain __thread variable, which another file reads without
// the call that a thread_local one takes.
extern __thread bool runsOnPort;
inline bool ThreadRunsOnPort() {
    return runsOnPort;
}

// While it lives, the calling thread is blocked, not running, for its port.
class OffPort {
public:
    OffPort();
    ~OffPort();
    OffPort(const OffPort&) = delete;
    OffPort& operator=(const OffPort&) = delete;

private:
    bool blocked;
};

// A wait of a thread that runs on a port: only a wait that does not end at
// once blocks, so it is first tried without waiting. `wait(ms)` makes it.
template <typename Wait>
DWORD WaitOffPort(DWORD ms, Wait wait) {
    const DWORD now = wait(0);
    if (now != WAIT_TIMEOUT) {
        return now;
    }
    OffPort off;
    return wait(ms);
}

// ---- Associations and the operations on their way (port_ops.cpp) ----

// Where the completion of one operation goes: a port and the file's key.
struct PortTarget {
    std::shared_ptr<CompletionPort> port;
    ULONG_PTR key = 0;
};

// A file's association with a port, made once, and its notification modes
// (SetFileCompletionNotificationModes), which only ever gain flags.
class PortLink {
public:
    // ERROR_INVALID_PARAMETER when the file has a port already, as on Windows.
    DWORD Associate(std::shared_ptr<CompletionPort> port, ULONG_PTR key);
    // Null before the association; then the same for the file's life.
    const PortTarget* Target() const {
        return state.load(std::memory_order_acquire) == kLinked ? &target : nullptr;
    }
    void AddModes(UCHAR flags) { modes.fetch_or(flags, std::memory_order_relaxed); }
    bool SkipsPortOnSuccess() const {
        return (modes.load(std::memory_order_relaxed) & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
    }

private:
    // Unlinked, then linking (by the one call that won the change), then
    // linked: the target is written once, before the state says so.
    static constexpr uint8_t kUnlinked = 0;
    static constexpr uint8_t kLinking = 1;
    static constexpr uint8_t kLinked = 2;
    std::atomic<uint8_t> state{kUnlinked};
    std::atomic<UCHAR> modes{0};
    PortTarget target;
};

// One overlapped operation of an associated file, bound to its port from
// before it starts until it completes: CompleteOverlapped finds the binding
// by the OVERLAPPED and queues the packet. The caller of the operation keeps
// this object while it runs; what it did not hand on is dropped at its end.
// Inline: on a file without a port it is one load and a test.
class PortOp {
public:
    // Binds `ov` when the link has a port and the event's low bit is clear
    // (the program's way to keep a completion off the port).
    PortOp(const PortLink& portLink, OVERLAPPED* ov) : link(portLink), overlapped(ov) {
        if (ov != nullptr && link.Target() != nullptr) {
            Bind();
        }
    }
    ~PortOp() {
        if (bound && !handedOn) {
            Unbind();  // it failed within the call: no packet, as on Windows
        }
    }
    PortOp(const PortOp&) = delete;
    PortOp& operator=(const PortOp&) = delete;
    // The operation is pending: its completion, wherever it happens, takes the binding.
    void Pending() { handedOn = true; }
    // It completed within the call: queued as well, unless the file skips
    // the port for that (FILE_SKIP_COMPLETION_PORT_ON_SUCCESS). Wine skips an
    // ERROR_MORE_DATA within the call too, which the call reports as well.
    void CompletesNow() {
        if (bound && link.SkipsPortOnSuccess()) {
            Unbind();
        }
        handedOn = true;
    }

private:
    void Bind();
    void Unbind();

    const PortLink& link;
    OVERLAPPED* const overlapped;
    bool bound = false;
    bool handedOn = false;
};

// Operations bound to a port and not yet completed, in the whole process.
extern std::atomic<long> portOpsBound;
inline bool PortOpsBound() {
    return portOpsBound.load(std::memory_order_relaxed) != 0;
}
// CompleteOverlapped while any operation is bound: takes the binding of
// `ov`, if it has one, into `target` (read before the record is stored: once
// Internal says done, the owner may reuse it).
bool TakePortTarget(const OVERLAPPED* ov, PortTarget& target);
// After the record is stored and its event set, so that whoever takes the
// packet finds the record complete.
void PostToPort(const PortTarget& target, OVERLAPPED* ov, DWORD error, DWORD bytes);

}  // namespace winapi
