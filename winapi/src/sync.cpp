// Events and waits: CreateEventW, SetEvent, WaitForSingleObject,
// WaitForMultipleObjects, and the OVERLAPPED completion helpers.
//
// One process-wide lock guards every registered wait and every signal state
// that a wait may be looking at; an object nobody waits on, and a change that
// changes nothing, take one atomic operation instead (see WaitAccess). Each
// waiting thread sleeps on a condition variable or in poll of its own. A
// wait registers one node on each object it waits for; Signal() walks the
// object's nodes in arrival order and hands the signal to the first waiter
// that can take it, so an auto-reset event releases exactly one waiter per
// signal. An any-wait on events that pipe reads will signal waits in the
// array's wait set instead (wait_set.h), which registers one node per object
// for all of its threads.
#include "kernel.h"
#include "nt_status.h"
#include "wait_set.h"
#include "wake_counts.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace winapi {

namespace {

std::mutex& WaitLock() {
    static std::mutex* lock = new std::mutex;  // outlives every static destructor
    return *lock;
}

}  // namespace

struct Waiter {
    std::condition_variable wake;
    int wakeFd = -1;  // a waiter sleeping in poll is woken through this eventfd instead
    bool waitAll = false;
    DWORD count = 0;
    Waitable* const* objects = nullptr;
    // The index that satisfied an any-wait (0 for a wait-all), -1 until then.
    long satisfiedBy = -1;
};

namespace {

// The waiter of the calling thread while it drives event sources, so that a
// read it completes itself satisfies its own wait first.
thread_local Waiter* drivingWaiter = nullptr;

// The same for a thread of a wait set: its result, set by the Signal of a
// read it completed.
struct SetWaiter {
    WaitSet* set = nullptr;
    long result = -1;
};
thread_local SetWaiter* drivingSetWaiter = nullptr;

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

void Wake(Waiter& waiter) {
    if (&waiter == drivingWaiter) {
        return;  // it is running right now and looks at its state next
    }
    if (waiter.wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(waiter.wakeFd, &one, sizeof one);
    } else {
        waiter.wake.notify_one();
    }
}

}  // namespace

// Signal states and the queues of registered waits.
//
// An object's state word holds its signal bit, a sticky kShared mark and the
// number of registered waits on it alone. While the word has nothing but the
// signal bit, no wait can be looking at the object: a Signal, a Reset or a
// wait on it alone then changes it with one compare-and-swap, without the
// wait lock ("alone"). Everything else happens under the wait lock:
// - A wait on several objects marks them all kShared (under the lock, for
//   good) before it looks at them, so that from then on every change to them
//   takes the lock and its look at all of them happens at one instant (the
//   lowest signalled index, wait-all all or none). A change that won its
//   compare-and-swap before the mark is seen by that look.
// - A wait on one object counts itself in before it sleeps and checks the
//   signal again after, so that a signal either lands before (and is taken)
//   or finds it registered, under the lock.
// A Signal of a signalled object changes nothing a wait could see, alone or
// not, and needs no lock either; nor does any Reset (see Waitable::Reset),
// nor the Signal of a read's completion that the thread of a wait set that
// completed it takes for itself (TakeForDrivingSet).
// The lock freezes which objects are alone: the mark and the count change
// only under it. Still, the word is only ever changed atomically, since an
// alone object may change under the lock's holder.
//
// Every function here runs with the wait lock held unless it says otherwise,
// and none takes another lock: the wait lock is the innermost lock of winapi
// (event sources are driven with it released).
struct WaitAccess {
    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kShared = 2;
    static constexpr uint32_t kOneWaiter = 4;

    static bool Alone(uint32_t state) { return (state & ~kSignalled) == 0; }

    static bool IsSignalled(const Waitable& w) {
        return (w.state.load(std::memory_order_acquire) & kSignalled) != 0;
    }

    // Lock held or not. Takes the signal if there is one (an auto-reset
    // object loses it): atomic against changes made alone.
    static bool TryConsume(Waitable& w) {
        uint32_t state = w.state.load(std::memory_order_acquire);
        while ((state & kSignalled) != 0) {
            if (w.manualReset) {
                return true;
            }
            if (w.state.compare_exchange_weak(state, state & ~kSignalled, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                return true;
            }
        }
        return false;
    }

    // Lock held or not. Sets or clears the signal bit where that needs no
    // lock, and says whether it did: the object is alone, or the bit is
    // already so, which no wait can tell from a change (a registered wait
    // that an unchanged bit would release has been released already). Even
    // then the word is written, so that a later wait that takes the object
    // sees what this thread wrote before.
    static bool TrySetWithoutLock(Waitable& w, bool signalled) {
        uint32_t state = w.state.load(std::memory_order_acquire);
        for (;;) {
            const bool already = ((state & kSignalled) != 0) == signalled;
            if (!already && !Alone(state)) {
                return false;
            }
            const uint32_t wanted = already ? state : (signalled ? kSignalled : 0);
            if (w.state.compare_exchange_weak(state, wanted, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                return true;
            }
        }
    }

    // Lock held or not. A wait on the object alone, without sleeping: the
    // result if it can be had without the lock (a read or one
    // compare-and-swap), else -1 (the caller takes the lock).
    static long TryWaitAlone(Waitable& w, DWORD milliseconds) {
        uint32_t state = w.state.load(std::memory_order_acquire);
        for (;;) {
            if ((state & kSignalled) == 0) {
                return milliseconds == 0 ? static_cast<long>(WAIT_TIMEOUT) : -1;
            }
            if (w.manualReset) {
                return WAIT_OBJECT_0;
            }
            if (!Alone(state)) {
                return -1;
            }
            if (w.state.compare_exchange_weak(state, 0, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                return WAIT_OBJECT_0;
            }
        }
    }

    static void MarkShared(Waitable* const* objects, DWORD count) {
        for (DWORD i = 0; i < count; ++i) {
            if ((objects[i]->state.load(std::memory_order_relaxed) & kShared) == 0) {
                objects[i]->state.fetch_or(kShared, std::memory_order_acq_rel);
            }
        }
    }

    // Only for objects that are not alone, whose word nothing else changes now.
    static void Consume(Waitable& w) {
        if (!w.manualReset) {
            w.state.fetch_and(~kSignalled, std::memory_order_acq_rel);
        }
    }

    static bool AllSignalled(Waitable* const* objects, DWORD count) {
        for (DWORD i = 0; i < count; ++i) {
            if (!IsSignalled(*objects[i])) {
                return false;
            }
        }
        return true;
    }

    // Wait-all takes every object at once or none.
    static void ConsumeAll(Waitable* const* objects, DWORD count) {
        for (DWORD i = 0; i < count; ++i) {
            Consume(*objects[i]);
        }
    }

    // The index that satisfies the wait right now, consumed, or -1. A wait
    // on several objects marks them shared first (see above).
    static long TakeAtOnce(Waitable* const* objects, DWORD count, bool waitAll) {
        if (count == 1) {
            return TryConsume(*objects[0]) ? 0 : -1;
        }
        MarkShared(objects, count);
        if (waitAll) {
            if (AllSignalled(objects, count)) {
                ConsumeAll(objects, count);
                return 0;
            }
            return -1;
        }
        // Several already signalled: the lowest index wins.
        for (DWORD i = 0; i < count; ++i) {
            if (IsSignalled(*objects[i])) {
                Consume(*objects[i]);
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    // TakeAtOnce for a set's array, whose objects are marked shared for the
    // set's life: only those whose bit says they may be signalled are looked
    // at, lowest index first, and a bit whose object is not signalled goes.
    static long TakeInSet(WaitSet& set) {
        Waitable* const* objects = set.Objects();
        for (uint64_t mask = set.maybeSignalled; mask != 0; mask &= mask - 1) {
            const int i = __builtin_ctzll(mask);
            Waitable& w = *objects[i];
            if (IsSignalled(w)) {
                if (!w.manualReset) {
                    Consume(w);
                    set.maybeSignalled &= ~(uint64_t{1} << i);
                }
                return i;
            }
            set.maybeSignalled &= ~(uint64_t{1} << i);
        }
        return -1;
    }

    // Arrival order: the waiter registered first is offered a signal first.
    // A wait on one object counts itself in, so that signals take the lock.
    static void Enqueue(Waitable& w, WaitNode& node, bool alone) {
        if (alone) {
            w.state.fetch_add(kOneWaiter, std::memory_order_acq_rel);
        }
        node.next = nullptr;
        node.prev = w.lastWaiter;
        if (w.lastWaiter) {
            w.lastWaiter->next = &node;
        } else {
            w.waiters = &node;
        }
        w.lastWaiter = &node;
    }

    static void Dequeue(Waitable& w, WaitNode& node, bool alone) {
        (node.prev ? node.prev->next : w.waiters) = node.next;
        (node.next ? node.next->prev : w.lastWaiter) = node.prev;
        node.next = node.prev = nullptr;
        if (alone) {
            w.state.fetch_sub(kOneWaiter, std::memory_order_acq_rel);
        }
    }

    // Sets an object that is not alone and hands the signal to registered
    // waits in arrival order, until one consumes it (auto reset) or all have
    // it (manual reset). A waiter it releases has satisfiedBy set before it is
    // woken, so the waiter's return happens after this signal has been taken
    // for it.
    static void Signal(Waitable& w) {
        w.state.fetch_or(kSignalled, std::memory_order_acq_rel);
        for (WaitNode* node = w.waiters; node != nullptr; node = node->next) {
            if (node->set != nullptr) {
                node->set->maybeSignalled |= uint64_t{1} << node->index;
            }
        }
        // A read this thread completed while driving goes to its own wait.
        if (drivingWaiter != nullptr && drivingWaiter->satisfiedBy < 0) {
            for (WaitNode* node = w.waiters; node != nullptr; node = node->next) {
                if (node->waiter == drivingWaiter) {
                    drivingWaiter->satisfiedBy = node->index;
                    Consume(w);
                    break;
                }
            }
        }
        if (GiveToDrivingSet(w)) {
            Consume(w);
        }
        for (WaitNode* node = w.waiters; node != nullptr && IsSignalled(w); node = node->next) {
            if (node->set != nullptr) {
                OfferToSet(*node->set, node->index, w);
                continue;
            }
            Waiter& waiter = *node->waiter;
            if (waiter.satisfiedBy >= 0) {
                continue;  // already released by another object, not yet gone
            }
            if (!waiter.waitAll) {
                waiter.satisfiedBy = node->index;
                Consume(w);
                Wake(waiter);
            } else if (AllSignalled(waiter.objects, waiter.count)) {
                waiter.satisfiedBy = 0;
                ConsumeAll(waiter.objects, waiter.count);
                Wake(waiter);
            }
            // A manual-reset event stays signalled and goes on to every waiter.
        }
    }

    // A set takes a signal only while it has a thread that has none: one
    // that nobody can take stays on the object, as it would on Windows. An
    // auto-reset signal is consumed for one thread, a manual-reset one goes
    // to every such thread.
    static void OfferToSet(WaitSet& set, DWORD index, Waitable& w) {
        if (!w.manualReset) {
            if (set.Reserve(1) == 1) {
                Consume(w);
                set.Push(index);
            }
            return;
        }
        const DWORD free = set.Reserve(~DWORD{0});
        for (DWORD i = 0; i < free; ++i) {
            set.queue.push_back(index);
        }
        if (free > 0) {
            set.PassOn();  // each thread that takes one passes the rest on
        }
    }

    // Lock held or not. A read this thread of a wait set completed while
    // driving goes to its own wait, unless every thread left in the set has
    // a queued signal already (the driving one among them: it takes that).
    // Says whether it went; the caller consumes the signal.
    static bool GiveToDrivingSet(const Waitable& w) {
        SetWaiter* const me = drivingSetWaiter;
        if (me == nullptr || me->result >= 0) {
            return false;
        }
        // The set's nodes lie on its objects in index order, for its life:
        // the first that is on w is the lowest index that w has in the set.
        Waitable* const* objects = me->set->Objects();
        for (DWORD i = 0; i < me->set->Count(); ++i) {
            if (objects[i] == &w) {
                if (!me->set->TakeForSelf()) {
                    return false;
                }
                me->result = static_cast<long>(i);
                return true;
            }
        }
        return false;
    }

    // Lock not held. That hand-over without the lock, where the signal is
    // consumed at once: an auto-reset event, of which no thread could see
    // the signal before it was taken, so it is never set. Keeps the lock out
    // of the path of every request; if it says no, Signal takes the lock.
    static bool TakeForDrivingSet(const Waitable& w) { return !w.manualReset && GiveToDrivingSet(w); }

    static void Reset(Waitable& w) { w.state.fetch_and(~kSignalled, std::memory_order_acq_rel); }

    static void Bind(Waitable& w, const std::shared_ptr<EventSource>& source) {
        w.source = source;
        w.sourceHasInput.store(source && source->InputFd() >= 0, std::memory_order_relaxed);
        w.sourceSerial.store(source ? source->serial : 0, std::memory_order_release);
        BindingGeneration().fetch_add(1, std::memory_order_acq_rel);
    }

    // Lock held or not. A read rebound to the same source changes nothing:
    // a pool slot's event stays bound to its connection's stream.
    static bool IsBoundTo(const Waitable& w, const EventSource* source) {
        return source != nullptr && w.sourceSerial.load(std::memory_order_acquire) == source->serial;
    }

    static std::shared_ptr<EventSource> SourceOf(const Waitable& w) { return w.source.lock(); }

    // Lock held or not: a source a wait set can watch is bound to the object.
    static bool HasInput(const Waitable& w) { return w.sourceHasInput.load(std::memory_order_relaxed); }
};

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
    // set, for an any-wait that may sleep.
    WaitCall(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds, WaitSet* set = nullptr)
        : set(set),
          objects(objects),
          count(count),
          waitAll(waitAll && count > 1),
          milliseconds(milliseconds),
          deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}

    DWORD Run() {
        if (count == 1) {
            const long now = WaitAccess::TryWaitAlone(*objects[0], milliseconds);
            if (now >= 0) {
                return static_cast<DWORD>(now);
            }
        }
        if (set != nullptr && !waitAll && milliseconds != 0) {
            return WaitInSet(*set);
        }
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
            } else if (n > 0) {
                drivingSetWaiter = &me;
                s.Drive(ready.data.u64, ready.events);
                drivingSetWaiter = nullptr;
            }
            if (me.result >= 0) {
                return Result(me.result);  // this thread's own Signal counted it out
            }
            const bool failed = n < 0 && err != EINTR;
            bool lastOut = false;
            {
                std::lock_guard<std::mutex> lock(WaitLock());
                if (!s.queue.empty()) {
                    const DWORD index = s.queue.front();
                    s.queue.pop_front();
                    s.TakeQueued();
                    if (!s.queue.empty()) {
                        s.PassOn();
                    }
                    return WAIT_OBJECT_0 + index;
                }
                if (!failed && !(n == 0 || TimeIsUp())) {
                    continue;
                }
                lastOut = s.Leave() == 1;
            }
            if (failed) {
                SetError(ErrorFromErrno(err));
                return WAIT_FAILED;
            }
            if (lastOut) {
                s.GiveBackAll();
            }
            return WAIT_TIMEOUT;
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
    }

    void Dequeue() {
        for (DWORD i = 0; i < count; ++i) {
            WaitAccess::Dequeue(*objects[i], sleeper->nodes[i], count == 1);
        }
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
        if (now >= 0 || milliseconds == 0) {
            return Result(now);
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

Waitable::Waitable(bool manualReset, bool signalled)
    : manualReset(manualReset), state(signalled ? WaitAccess::kSignalled : 0) {}

// With the lock held, an object that is alone stays alone.
void Waitable::Signal() {
    if (WaitAccess::TrySetWithoutLock(*this, true) || WaitAccess::TakeForDrivingSet(*this)) {
        return;
    }
    std::lock_guard<std::mutex> lock(WaitLock());
    if (!WaitAccess::TrySetWithoutLock(*this, true)) {
        WaitAccess::Signal(*this);
    }
}

// Never under the wait lock: clearing the bit wakes nobody, and a holder of
// the lock can only see bits go from set to clear meanwhile (setting one
// takes the lock), so what it saw set had been set since it took the lock,
// and its look still happened at one instant: the last look at a clear bit.
void Waitable::Reset() {
    WaitAccess::Reset(*this);
}

void RegisterSetNodes(WaitSet& set) {
    std::lock_guard<std::mutex> lock(WaitLock());
    WaitAccess::MarkShared(set.Objects(), set.Count());
    for (DWORD i = 0; i < set.Count(); ++i) {
        set.nodes[i].waiter = nullptr;
        set.nodes[i].set = &set;
        set.nodes[i].index = i;
        WaitAccess::Enqueue(*set.Objects()[i], set.nodes[i], false);
    }
}

void UnregisterSetNodes(WaitSet& set) {
    std::lock_guard<std::mutex> lock(WaitLock());
    for (DWORD i = 0; i < set.Count(); ++i) {
        WaitAccess::Dequeue(*set.Objects()[i], set.nodes[i], false);
    }
}

std::shared_ptr<EventSource> BoundSource(Waitable& object) {
    std::lock_guard<std::mutex> lock(WaitLock());
    return WaitAccess::SourceOf(object);
}

namespace {

// The objects a thread signals, resets and waits on one at a time (the
// events of its OVERLAPPED records, a pool thread's stop event, and on the
// I/O thread the events of every connection) are looked up once while no
// handle is closed: the same values still name the same objects. Direct
// mapped by handle value, which comes in rising multiples of 4; an entry
// keeps its object alive until it is replaced or the thread ends.
class ObjectCache {
public:
    // The waitable behind h, or null (with eventOnly, also for a non-event).
    // The pointer holds until this thread's next Find.
    Waitable* Find(HANDLE h, bool eventOnly) {
        const Entry* entry = Lookup(h);
        return entry != nullptr && (entry->isEvent || !eventOnly) ? entry->object.get() : nullptr;
    }
    // For a wait, which may signal other objects (and so Find) meanwhile.
    std::shared_ptr<Waitable> Hold(HANDLE h) {
        const Entry* entry = Lookup(h);
        return entry != nullptr ? entry->object : nullptr;
    }

private:
    struct Entry {
        HANDLE handle = nullptr;
        bool isEvent = false;
        std::shared_ptr<Waitable> object;
    };

    const Entry* Lookup(HANDLE h) {
        Entry& entry = cache.Slot(h);
        if (entry.handle == h && entry.object) {
            return &entry;
        }
        auto object = LookupAs<Waitable>(h);
        if (!object) {
            return nullptr;
        }
        entry.handle = h;
        entry.isEvent = dynamic_cast<Event*>(object.get()) != nullptr;
        entry.object = std::move(object);
        return &entry;
    }

    HandleCache<Entry, 64> cache;
};

thread_local ObjectCache objectCache;

}  // namespace

namespace {
std::atomic<uint64_t> nextSourceSerial{1};
}  // namespace

EventSource::EventSource() : serial(nextSourceSerial.fetch_add(1, std::memory_order_relaxed)) {}

void BindEventSource(HANDLE hEvent, const std::shared_ptr<EventSource>& source) {
    Waitable* event = objectCache.Find(hEvent, true);
    if (event != nullptr && !WaitAccess::IsBoundTo(*event, source.get())) {
        std::lock_guard<std::mutex> lock(WaitLock());
        WaitAccess::Bind(*event, source);
    }
    SteerInput(event, source);
}

void SignalEventHandle(HANDLE hEvent) {
    if (Waitable* event = objectCache.Find(hEvent, true)) {
        event->Signal();
    }
}

void ResetEventHandle(HANDLE hEvent) {
    if (Waitable* event = objectCache.Find(hEvent, true)) {
        event->Reset();
    }
}

void BeginOverlapped(OVERLAPPED* ov) {
    __atomic_store_n(&ov->Internal, STATUS_PENDING, __ATOMIC_RELEASE);
    ResetEventHandle(ov->hEvent);
}

void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    // Read hEvent first: once Internal says done, the owner may reuse the record.
    HANDLE event = ov->hEvent;
    __atomic_store_n(&ov->InternalHigh, bytes, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, StatusFromError(error), __ATOMIC_RELEASE);
    SignalEventHandle(event);
}

DWORD OverlappedStatus(const OVERLAPPED* ov) {
    return static_cast<DWORD>(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE));
}

DWORD OverlappedBytes(const OVERLAPPED* ov) {
    return static_cast<DWORD>(__atomic_load_n(&ov->InternalHigh, __ATOMIC_ACQUIRE));
}

}  // namespace winapi

using namespace winapi;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName) {
    if (lpName != nullptr) {
        SetError(ERROR_NOT_SUPPORTED);  // named events would be shared across processes
        return nullptr;
    }
    HANDLE h = InsertHandle(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
    if (h == nullptr) {
        SetError(ERROR_NO_SYSTEM_RESOURCES);
    }
    return h;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    Waitable* event = objectCache.Find(hEvent, true);
    if (event == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    event->Signal();
    return TRUE;
}

namespace {

// A thread that waits on the same handles again and again (a pool thread on
// its 64, and on the two of its own I/O in between) looks them up once: while
// no handle was closed, the same values still name the same objects. The
// last two arrays are kept, each with its wait set once it needs one.
struct WaitArray {
    uint64_t generation = 0;
    DWORD count = 0;
    bool waitAll = false;
    HANDLE values[MAXIMUM_WAIT_OBJECTS] = {};
    std::shared_ptr<Waitable> held[MAXIMUM_WAIT_OBJECTS];
    Waitable* objects[MAXIMUM_WAIT_OBJECTS] = {};
    std::shared_ptr<WaitSet> set;

    bool Matches(DWORD n, const HANDLE* handles, bool all) const {
        return count == n && waitAll == all && generation == HandleCloseGeneration() &&
               std::memcmp(values, handles, n * sizeof(HANDLE)) == 0;
    }

    // Looks every handle up; the error of a bad set, else ERROR_SUCCESS. The
    // set stays when the handles name the same objects as before.
    DWORD Fill(DWORD n, const HANDLE* handles, bool all) {
        const DWORD before = count;
        count = 0;
        bool same = before == n;
        const uint64_t now = HandleCloseGeneration();
        for (DWORD i = 0; i < n; ++i) {
            std::shared_ptr<Waitable> object = LookupAs<Waitable>(handles[i]);
            if (!object) {
                set.reset();
                return ERROR_INVALID_HANDLE;
            }
            same = same && object.get() == objects[i];
            held[i] = std::move(object);
            objects[i] = held[i].get();
            for (DWORD j = 0; all && j < i; ++j) {
                if (objects[j] == objects[i]) {
                    set.reset();
                    return ERROR_INVALID_PARAMETER;  // Windows refuses duplicates in a wait-all
                }
            }
        }
        for (DWORD i = n; i < MAXIMUM_WAIT_OBJECTS; ++i) {
            held[i].reset();  // nothing kept alive beyond this set
            objects[i] = nullptr;
        }
        if (!same || all) {
            set.reset();
        }
        std::memcpy(values, handles, n * sizeof(HANDLE));
        count = n;
        waitAll = all;
        generation = now;
        return ERROR_SUCCESS;
    }

    // An any-wait that may sleep on several objects waits in their set from
    // the start, even before a pipe read is bound to one of its events: a
    // thread that went to sleep outside the set would wake only for a signal,
    // and once the set's threads complete the reads they wake for (and take
    // those completions themselves) it might never get one, however many
    // requests wait meanwhile. One object waits in a set only once a read is
    // bound to it, so that an event nobody reads with keeps its signals alone.
    WaitSet* SetForWait() {
        if (!set) {
            bool input = count > 1;
            for (DWORD i = 0; i < count && !input; ++i) {
                input = WaitAccess::HasInput(*objects[i]);
            }
            if (input) {
                set = WaitSet::Find(held, count);
            }
        }
        return set.get();
    }
};

struct WaitHandleCache {
    WaitArray arrays[2];
    int last = 0;

    // The cached array for these handles, filled if neither matches (the one
    // used less recently is replaced); null with `error` set for a bad set.
    WaitArray* Get(DWORD n, const HANDLE* handles, bool all, DWORD& error) {
        if (arrays[last].Matches(n, handles, all)) {
            return &arrays[last];
        }
        last = 1 - last;
        WaitArray& other = arrays[last];
        if (!other.Matches(n, handles, all)) {
            error = other.Fill(n, handles, all);
            if (error != ERROR_SUCCESS) {
                other.count = 0;
                return nullptr;
            }
        }
        return &other;
    }
};

thread_local WaitHandleCache waitHandleCache;

// A wait that sleeps outside a set (a wait-all) cannot drive a read: the I/O
// thread watches the input of the reads bound to its events meanwhile.
void WatchInputOnIoThread(Waitable* const* objects, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (WaitAccess::HasInput(*objects[i])) {
            SteerInput(nullptr, BoundSource(*objects[i]));
        }
    }
}

// A read whose socket a wait set watches completes when a thread of the set
// looks, one the I/O thread watches when it has seen the socket: a look
// without a time-out that found nothing drives (or polls) such reads once,
// and says whether it did, so that a program that polls sees a read done as
// soon as the peer's write has returned.
bool DriveWatchedInputs(Waitable* const* objects, DWORD count) {
    bool driven = false;
    for (DWORD i = 0; i < count; ++i) {
        if (!WaitAccess::HasInput(*objects[i])) {
            continue;
        }
        std::shared_ptr<EventSource> source = BoundSource(*objects[i]);
        if (source && source->adopter.load() != nullptr) {
            source->Drive(EPOLLIN);
            driven = true;
        } else if (source) {
            source->Poll();
            driven = true;
        }
    }
    return driven;
}

DWORD WaitOnArray(DWORD nCount, const HANDLE* lpHandles, bool all, DWORD dwMilliseconds) {
    // The cache's references keep every object alive for the whole wait,
    // even if a handle is closed meanwhile.
    DWORD error = ERROR_SUCCESS;
    WaitArray* array = waitHandleCache.Get(nCount, lpHandles, all, error);
    if (array == nullptr) {
        SetError(error);
        return WAIT_FAILED;
    }
    WaitSet* set = nullptr;
    if (dwMilliseconds != 0) {
        set = all ? nullptr : array->SetForWait();
        if (set == nullptr && all) {
            WatchInputOnIoThread(array->objects, nCount);
        }
    }
    const DWORD result = WaitCall(array->objects, nCount, all, dwMilliseconds, set).Run();
    if (result == WAIT_TIMEOUT && dwMilliseconds == 0 && DriveWatchedInputs(array->objects, nCount)) {
        return WaitCall(array->objects, nCount, all, 0).Run();
    }
    return result;
}

}  // namespace

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitOnArray(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // A wait that may sleep may also drive a read, whose completion looks
    // events up in the cache: it holds its object itself. A look without a
    // time-out (a pool thread's check of its stop event) drives nothing and
    // keeps the reference count's cache line where it is.
    std::shared_ptr<Waitable> held;
    Waitable* object = nullptr;
    if (dwMilliseconds == 0) {
        object = objectCache.Find(hHandle, false);
    } else {
        held = objectCache.Hold(hHandle);
        object = held.get();
    }
    if (object == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // A pipe read's event: in its own set, which then watches the read's
    // socket (or, for a look without a time-out, drives it: WaitOnArray).
    if (WaitAccess::HasInput(*object)) {
        held.reset();
        return WaitOnArray(1, &hHandle, false, dwMilliseconds);
    }
    Waitable* objects[1] = {object};
    return WaitCall(objects, 1, false, dwMilliseconds).Run();
}
