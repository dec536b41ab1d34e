// A running wait: taking what is signalled at once, registering on the
// objects and sleeping on a condition variable, in poll on the sockets of
// the reads it drives, or in the epoll of the array's wait set.
#include "wait_call.h"

#include "wait_set_watch.h"
#include "wait_state.h"
#include "wake_counts.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace winapi {
namespace {

// One eventfd per thread that ever drove a source, closed with the thread.
class ThreadWakeFd {
public:
    ~ThreadWakeFd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int Get() {
        if (fd < 0) {
            fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        }
        return fd;
    }
    void Drain() {
        uint64_t count;
        while (::read(fd, &count, sizeof count) > 0) {
        }
    }

private:
    int fd = -1;
};
thread_local ThreadWakeFd threadWakeFd;

// What a wait needs that registers on its objects or drives their sources.
// Most waits are taken at once or sleep in a wait set, and this is over 5 KB
// to build and tear down, so a WaitCall builds it on first use.
struct Sleeper {
    Waiter waiter;
    WaitNode nodes[MAXIMUM_WAIT_OBJECTS];
    std::shared_ptr<EventSource> sources[MAXIMUM_WAIT_OBJECTS];
    DWORD sourceCount = 0;
    // The claimed sources, their sockets in polls, and the wake descriptor after them.
    std::shared_ptr<EventSource> driven[MAXIMUM_WAIT_OBJECTS];
    pollfd polls[MAXIMUM_WAIT_OBJECTS + 1];
    DWORD drivenCount = 0;
};

// One call of WaitForSingleObject or WaitForMultipleObjects, in the order of
// its steps: take what is signalled now; otherwise register on every object
// and sleep until a signal is handed over or the time is up; then leave the
// queues. An any-wait on events that pending pipe reads will signal sleeps in
// poll on those reads' sockets instead and completes the reads itself, so
// that the thread the kernel wakes is the one that waits.
class WaitCall {
public:
    // A wait-all on one object is a wait on it alone. `set`: the array's wait
    // set, for an any-wait that may sleep. `alert`: the calling thread's, for
    // an alertable wait (RunAlertable).
    WaitCall(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds, WaitSet* set = nullptr,
             AlertSlot* alert = nullptr)
        : set(set),
          alert(alert),
          objects(objects),
          count(count),
          waitAll(waitAll && count > 1),
          milliseconds(milliseconds),
          // No clock for a look without a time-out (the pool's many) or a wait without end.
          deadline(milliseconds == 0 || milliseconds == INFINITE
                       ? std::chrono::steady_clock::time_point()
                       : std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}

    DWORD Run() {
        if (count == 1) {
            const long now = WaitAccess::TryWaitAlone(*objects[0], milliseconds);
            if (now >= 0) {
                return static_cast<DWORD>(now);
            }
        }
        if (set != nullptr && !waitAll && milliseconds != 0) {
            const DWORD result = WaitInSet(*set);
            NoteSetWaitEnded(*set);
            return result;
        }
        return WaitOutsideSet();
    }

    // As Run, but an APC queued to the thread, now or while it sleeps, ends
    // the wait with kAlerted unless an object is signalled first. Never in
    // the array's wait set: its threads sleep in one epoll, where none can
    // be woken alone.
    DWORD RunAlertable() {
        return WaitOutsideSet();
    }

    // A wait that sleeps on its objects' own queues: an any-wait that may
    // sleep first takes what is signalled and drives the reads bound to its
    // events; everything else waits under the wait lock.
    DWORD WaitOutsideSet() {
        if (!waitAll && milliseconds != 0) {
            {
                std::lock_guard<std::mutex> lock(WaitLock());
                const long now = WaitAccess::TakeAtOnce(objects, count, false);
                if (now >= 0) {
                    return Result(now);
                }
                CollectSources();
            }
            if (sleeper && sleeper->sourceCount > 0) {
                return DriveAndWait();
            }
        }
        return WaitOnLock();
    }

private:
    static DWORD Result(long satisfiedBy) {
        return satisfiedBy < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(satisfiedBy);
    }

    bool TimeIsUp() const {
        return milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline;
    }

    // For poll and epoll_wait: what is left of the time, rounded up.
    int TimeoutLeft() const {
        if (milliseconds == INFINITE) {
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now() + std::chrono::microseconds(999));
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    // ---- Waiting in the array's wait set ----

    // Takes what is signalled now; otherwise counts itself in and sleeps in
    // the set's epoll. A socket that wakes it is driven here, and a read
    // completed so goes to this thread (drivingSetWaiter); the set's eventfd
    // wakes it for a signal queued for the set, of which it takes one and
    // wakes the next thread if more are queued. A thread that times out with
    // signals queued takes one instead: nothing queued is left behind.
    DWORD WaitInSet(WaitSet& s) {
        s.Refresh();
        SetWaiter me;
        me.set = &s;
        {
            std::lock_guard<std::mutex> lock(WaitLock());
            const long now = WaitAccess::TakeInSet(s);
            if (now >= 0) {
                return Result(now);
            }
            s.Enter();
        }
        // Known only to a set of one object: how long its waits last.
        const auto slept = s.Count() == 1 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        const auto ended = [&](DWORD result) {
            if (s.Count() == 1) {
                s.WaitEnded(std::chrono::steady_clock::now() - slept);
            }
            return result;
        };
        for (;;) {
            // One ready item per thread: the kernel wakes one exclusive
            // waiter per item, and the other sockets are left to the others.
            // (Taking several at once measured slower: the reads of one
            // thread then wait for each other.)
            epoll_event ready{};
            const int n = ::epoll_wait(s.EpollFd(), &ready, 1, TimeoutLeft());
            const int err = errno;
            Wakes().Count(Wakes().waits);
            if (n > 0 && ready.data.u64 == 0) {
                s.DrainWake();
            } else if (n > 0 && WaitSet::OnlyOutputTaken(ready.events)) {
                // Awake ahead of the reply: back to sleep. Queued signals and
                // the time-out are seen there, as after any wake.
                continue;
            } else if (n > 0) {
                drivingSetWaiter = &me;
                s.Drive(ready.data.u64, ready.events);
                drivingSetWaiter = nullptr;
            }
            if (me.result >= 0) {
                return ended(Result(me.result));  // this thread's own Signal counted it out
            }
            const bool failed = n < 0 && err != EINTR;
            bool lastOut = false;
            long queued = -1;
            {
                std::lock_guard<std::mutex> lock(WaitLock());
                if (!s.queue.empty()) {
                    queued = s.queue.front();
                    s.queue.pop_front();
                    s.TakeQueued();
                    if (!s.queue.empty()) {
                        s.PassOn();
                    }
                } else if (!failed && !(n == 0 || TimeIsUp())) {
                    continue;
                } else {
                    lastOut = s.Leave() == 1;
                }
            }
            if (queued >= 0) {
                return ended(Result(queued));  // the set's mutex comes before the wait lock
            }
            if (failed) {
                SetError(ErrorFromErrno(err));
                return ended(WAIT_FAILED);
            }
            if (lastOut) {
                s.GiveBackAll();
            }
            return ended(WAIT_TIMEOUT);
        }
    }

    // ---- Registration (wait lock held) ----

    // From here a Signal of any of the objects may hand this wait its signal
    // and wake it; until Dequeue, the waiter and nodes must stay put.
    // A wait on one object looks once more after counting itself in: a
    // signal made alone just before is taken here (see WaitAccess).
    void Enqueue() {
        Sleeper& s = Sleeping();
        for (DWORD i = 0; i < count; ++i) {
            s.nodes[i].waiter = &s.waiter;
            s.nodes[i].index = i;
            WaitAccess::Enqueue(*objects[i], s.nodes[i], count == 1);
        }
        if (count == 1 && WaitAccess::TryConsume(*objects[0])) {
            s.waiter.satisfiedBy = 0;
        }
        if (alert != nullptr) {
            alert->waiter = &s.waiter;
            if (s.waiter.satisfiedBy < 0) {
                s.waiter.satisfiedBy = AlertNow();
            }
        }
    }

    void Dequeue() {
        for (DWORD i = 0; i < count; ++i) {
            WaitAccess::Dequeue(*objects[i], sleeper->nodes[i], count == 1);
        }
        if (alert != nullptr) {
            alert->waiter = nullptr;
        }
    }

    // Wait lock held: kAlerted when the wait is alertable and an APC is queued, else -1.
    long AlertNow() const {
        return alert != nullptr && alert->queued.load(std::memory_order_acquire) > 0 ? kAlerted : -1;
    }

    // ---- Sleeping on the condition variable ----

    // The wait without event sources: everything under the wait lock, which
    // the condition variable releases while the thread sleeps.
    DWORD WaitOnLock() {
        if (milliseconds != 0) {
            Sleeping();  // built before the lock is taken
        }
        std::unique_lock<std::mutex> lock(WaitLock());
        const long now = WaitAccess::TakeAtOnce(objects, count, waitAll);
        if (now >= 0) {
            return Result(now);
        }
        if (milliseconds == 0) {
            return Result(AlertNow());
        }
        Enqueue();
        Waiter& waiter = sleeper->waiter;
        while (waiter.satisfiedBy < 0) {
            if (milliseconds == INFINITE) {
                waiter.wake.wait(lock);
            } else if (waiter.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
                Wakes().Count(Wakes().waits);
                break;
            }
            Wakes().Count(Wakes().waits);
        }
        Dequeue();
        return Result(waiter.satisfiedBy);
    }

    // ---- Driving event sources ----

    // Wait lock held: the sources bound to the objects, referenced so that
    // they outlive the wait even if their pipe is closed meanwhile.
    void CollectSources() {
        for (DWORD i = 0; i < count; ++i) {
            if (auto source = WaitAccess::SourceOf(*objects[i])) {
                Sleeper& s = Sleeping();
                s.sources[s.sourceCount++] = std::move(source);
            }
        }
    }

    // Wait lock not held (a source takes its stream's locks). Claims every
    // source nobody else drives; false when none could be claimed.
    bool ClaimSources() {
        Sleeper& s = *sleeper;
        for (DWORD i = 0; i < s.sourceCount; ++i) {
            const int fd = s.sources[i]->BeginDrive();
            if (fd >= 0) {
                s.polls[s.drivenCount] = {fd, POLLIN | POLLRDHUP, 0};
                s.driven[s.drivenCount++] = std::move(s.sources[i]);
            }
        }
        // A source this wait does not drive must not be kept alive by it: a
        // stream closed meanwhile would keep its socket for as long as this
        // thread sleeps, and a departed client's descriptor with it.
        for (DWORD i = 0; i < s.sourceCount; ++i) {
            s.sources[i].reset();
        }
        return s.drivenCount > 0;
    }

    // Wait lock not held. Gives every source still claimed back to the I/O thread.
    void ReleaseSources() {
        Sleeper& s = *sleeper;
        for (DWORD i = 0; i < s.drivenCount; ++i) {
            if (s.driven[i]) {
                s.driven[i]->EndDrive();
                s.driven[i].reset();
            }
        }
    }

    // Wait lock not held. Sleeps in poll on the claimed sockets and the
    // thread's wake descriptor until one is ready or the time is up, and
    // completes what the sockets hold. A read completed here signals its
    // event, whose Signal gives it to this wait first (drivingWaiter).
    void PollAndDrive(int wakeFd) {
        const int timeout = TimeoutLeft();
        Sleeper& s = *sleeper;
        pollfd* const polls = s.polls;
        std::shared_ptr<EventSource>* const driven = s.driven;
        const DWORD drivenCount = s.drivenCount;
        // A count left from an earlier wait costs one spurious turn of the
        // caller's loop, less than draining it first on every wait.
        polls[drivenCount] = {wakeFd, POLLIN, 0};
        const int ready = ::poll(polls, drivenCount + 1, timeout);
        Wakes().Count(Wakes().waits);
        if (ready <= 0) {
            return;
        }
        if (polls[drivenCount].revents != 0) {
            threadWakeFd.Drain();
        }
        drivingWaiter = &s.waiter;
        for (DWORD i = 0; i < drivenCount; ++i) {
            static_assert(POLLIN == EPOLLIN && POLLRDHUP == EPOLLRDHUP && POLLHUP == EPOLLHUP && POLLERR == EPOLLERR);
            if (polls[i].revents != 0 && !driven[i]->Drive(static_cast<uint16_t>(polls[i].revents))) {
                // Nothing pending there any more: hand the source back now,
                // or the I/O thread would leave a read started later to this
                // thread, which no longer polls for it.
                driven[i]->EndDrive();
                driven[i].reset();
                polls[i].fd = -1;
            }
        }
        drivingWaiter = nullptr;
    }

    // An any-wait some of whose events a pending pipe read will signal.
    DWORD DriveAndWait() {
        const int wakeFd = threadWakeFd.Get();
        if (!ClaimSources() || wakeFd < 0) {
            ReleaseSources();
            return WaitOnLock();
        }
        Waiter& waiter = sleeper->waiter;
        waiter.wakeFd = wakeFd;
        std::unique_lock<std::mutex> lock(WaitLock());
        waiter.satisfiedBy = WaitAccess::TakeAtOnce(objects, count, false);
        if (waiter.satisfiedBy < 0) {
            Enqueue();
            // A socket that stays readable must not stretch a time-out.
            while (waiter.satisfiedBy < 0 && !TimeIsUp()) {
                lock.unlock();
                PollAndDrive(wakeFd);
                lock.lock();
            }
            Dequeue();
        }
        lock.unlock();
        ReleaseSources();
        return Result(waiter.satisfiedBy);
    }

    WaitSet* const set;
    AlertSlot* const alert;
    Waitable* const* const objects;
    const DWORD count;
    const bool waitAll;
    const DWORD milliseconds;
    const std::chrono::steady_clock::time_point deadline;
    std::optional<Sleeper> sleeper;

    Sleeper& Sleeping() {
        if (!sleeper) {
            Waiter& waiter = sleeper.emplace().waiter;
            waiter.waitAll = waitAll;
            waiter.count = count;
            waiter.objects = objects;
        }
        return *sleeper;
    }
};

}  // namespace

DWORD RunWait(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds, WaitSet* set) {
    return WaitCall(objects, count, waitAll, milliseconds, set).Run();
}

DWORD RunAlertableWait(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds, AlertSlot& alert) {
    return WaitCall(objects, count, waitAll, milliseconds, nullptr, &alert).RunAlertable();
}

}  // namespace winapi
