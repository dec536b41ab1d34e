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
// pipe's locks held, and nothing is called with the port's lock held.
#include "completion_port.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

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

ULONG CompletionPort::Take(OVERLAPPED_ENTRY* out, ULONG max, DWORD ms, DWORD& error) {
    portThread.Join(shared_from_this());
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
    ULONG taken = 0;
    if (running < concurrency) {
        taken = TakeQueued(out, max);
    }
    if (taken == 0 && ms != 0) {
        Waiter waiter;
        waiter.out = out;
        waiters.push_back(&waiter);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        const auto done = [&] { return waiter.taken > 0 || waiter.abandoned; };
        if (ms == INFINITE) {
            waiter.wake.wait(lock, done);
        } else if (!waiter.wake.wait_until(lock, deadline, done)) {
            waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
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
    }
    // A packet, or the time is up: the thread runs again either way.
    ++running;
    runsOnPort = true;
    if (taken == 0) {
        error = WAIT_TIMEOUT;
    }
    return taken;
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
