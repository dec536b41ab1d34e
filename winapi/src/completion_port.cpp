// The completion port: its queue of packets, the threads waiting on it,
// released last in, first out, and the count of its running threads that
// the concurrency value limits.
//
// Windows' kernel sees every wait of a port's thread and counts the thread
// out of the running ones while it sleeps. From user space winapi sees only
// its own waits: WaitForSingleObject, WaitForMultipleObjects and Sleep that
// block, the synchronous pipe calls while they wait, and GetOverlappedResult
// while it waits without an event. A thread that blocks elsewhere (on a
// mutex of its own, in a system call winapi does not make) counts as
// running, as a thread that computes does.
//
// The port's lock is the innermost of winapi: completions are posted with a
// pipe's locks held, an APC queued to a thread ends its alertable Take with
// the queue's lock held, and nothing is called with the port's lock held.
#include "completion_port.h"

#include "apc.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace winapi {
namespace {

DWORD Processors() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<DWORD>(online) : 1;
}

thread_local PortThread portThread;

}  // namespace

// Whether portThread counts as running on its port.
__thread bool runsOnPort = false;

// Registered with the thread's APC queue before the port's lock is taken,
// so that an APC queued while the thread takes that lock is seen either by
// the Take (the queue's count) or by EndByApc (the waiter, once it sleeps).
class CompletionPort::AlertableTake final : public AlertTarget {
public:
    AlertableTake(CompletionPort& port, ApcQueue& apcs) : port(port), apcs(apcs) { apcs.SetTarget(this); }
    ~AlertableTake() { apcs.SetTarget(nullptr); }
    AlertableTake(const AlertableTake&) = delete;
    AlertableTake& operator=(const AlertableTake&) = delete;

    void Alerted() override { port.EndByApc(*this); }

    Waiter* waiter = nullptr;  // port's lock: the thread's while it sleeps in the port

private:
    CompletionPort& port;
    ApcQueue& apcs;
};

CompletionPort::CompletionPort(DWORD concurrencyValue)
    : concurrency(concurrencyValue != 0 ? concurrencyValue : Processors()) {}

void CompletionPort::Post(const OVERLAPPED_ENTRY& packet) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
        return;
    }
    queue.push_back(packet);
    ReleaseWaiters();
}

void CompletionPort::ReleaseWaiters() {
    while (!queue.empty() && !waiters.empty() && running < concurrency) {
        Waiter* waiter = waiters.back();
        waiters.pop_back();
        waiter->out[0] = queue.front();
        queue.pop_front();
        waiter->taken = 1;
        ++running;  // the released thread runs from here
        waiter->wake.notify_one();  // under the lock: the waiter lives on its thread's stack
    }
}

ULONG CompletionPort::TakeQueued(OVERLAPPED_ENTRY* out, ULONG max) {
    ULONG taken = 0;
    while (taken < max && !queue.empty()) {
        out[taken++] = queue.front();
        queue.pop_front();
    }
    return taken;
}

ULONG CompletionPort::Take(OVERLAPPED_ENTRY* out, ULONG max, DWORD ms, DWORD& error, ApcQueue* apcs) {
    portThread.Join(shared_from_this());
    std::optional<AlertableTake> alertable;
    if (apcs != nullptr && ms != 0) {
        alertable.emplace(*this, *apcs);
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (runsOnPort) {
        runsOnPort = false;  // back in the call: it takes a packet before anyone is released for it
        --running;
    }
    if (closed) {
        error = ERROR_ABANDONED_WAIT_0;
        return 0;
    }
    // A thread that comes back goes before those that wait: it is running
    // already, and on Windows too the packet goes to the thread that asks.
    // A packet at hand also goes before its APCs, which stay queued.
    if (running < concurrency) {
        const ULONG taken = TakeQueued(out, max);
        if (taken > 0) {
            ++running;
            runsOnPort = true;
            return taken;
        }
    }
    // Only the thread itself runs its APCs, so a count seen here stays until it does.
    bool alerted = apcs != nullptr && apcs->Pending();
    if (ms != 0 && !alerted) {
        Waiter waiter;
        waiter.out = out;
        waiters.push_back(&waiter);
        if (alertable) {
            alertable->waiter = &waiter;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        const auto done = [&] { return waiter.taken > 0 || waiter.abandoned || waiter.alerted; };
        if (ms == INFINITE) {
            waiter.wake.wait(lock, done);
        } else if (!waiter.wake.wait_until(lock, deadline, done)) {
            waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
        }
        if (alertable) {
            alertable->waiter = nullptr;
        }
        if (waiter.abandoned) {
            error = ERROR_ABANDONED_WAIT_0;
            return 0;
        }
        if (waiter.taken > 0) {
            // Counted as running by the thread that released it; the rest of
            // what it asked for comes from the queue as it stands.
            runsOnPort = true;
            return waiter.taken + TakeQueued(out + waiter.taken, max - waiter.taken);
        }
        alerted = waiter.alerted;
    }
    // The time is up, or an APC came: the thread runs again either way, and
    // counts as running while it runs the APCs, as Windows counts a thread
    // that its wait has released.
    ++running;
    runsOnPort = true;
    error = alerted ? WAIT_IO_COMPLETION : WAIT_TIMEOUT;
    return 0;
}

void CompletionPort::EndByApc(AlertableTake& take) {
    std::lock_guard<std::mutex> lock(mutex);
    Waiter* const waiter = take.waiter;
    if (waiter == nullptr || waiter->taken > 0 || waiter->abandoned || waiter->alerted) {
        return;  // not asleep yet (it sees the queue's count), or ended already
    }
    // Out of the port at once: a packet that comes now goes to another thread.
    waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
    waiter->alerted = true;
    waiter->wake.notify_one();  // under the lock: the waiter lives on its thread's stack
}

void CompletionPort::OnLastHandleClosed() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    queue.clear();
    for (Waiter* waiter : waiters) {
        waiter->abandoned = true;
        waiter->wake.notify_one();
    }
    waiters.clear();
}

void CompletionPort::ThreadStops() {
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    ReleaseWaiters();
}

void CompletionPort::ThreadRuns() {
    std::lock_guard<std::mutex> lock(mutex);
    ++running;
}

PortThread::~PortThread() {
    Leave();
}

void PortThread::Join(const std::shared_ptr<CompletionPort>& to) {
    if (port != to) {
        Leave();
        port = to;
    }
}

void PortThread::Leave() {
    if (port && runsOnPort) {
        runsOnPort = false;
        port->ThreadStops();
    }
    port.reset();
}

bool PortThread::Block() {
    if (!port || !runsOnPort) {
        return false;
    }
    runsOnPort = false;
    port->ThreadStops();
    return true;
}

void PortThread::Unblock() {
    // Back to running even beyond the concurrency value, as on Windows: the
    // port then releases nobody until enough threads have stopped again.
    port->ThreadRuns();
    runsOnPort = true;
}

OffPort::OffPort() : blocked(runsOnPort && portThread.Block()) {}

OffPort::~OffPort() {
    if (blocked) {
        portThread.Unblock();
    }
}

}  // namespace winapi
