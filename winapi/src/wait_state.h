// The state of waitable objects (wait_state.cpp): the wait lock, each
// object's signal word and queue of registered waits, and the hand-over of a
// signal to the waits that can take it. The running waits (wait_call.cpp),
// the public calls (sync.cpp) and the wait sets build on it.
#pragma once

#include "kernel.h"
#include "wait_set.h"

#include "own_line.h"

#include <condition_variable>
#include <mutex>

namespace winapi {

// The innermost lock of winapi (see WaitAccess).
inline std::mutex& WaitLock() {
    static auto* lock = new OwnLine<std::mutex>;  // outlives every static destructor
    return lock->value;
}

struct Waiter {
    std::condition_variable wake;
    int wakeFd = -1;  // a waiter sleeping in poll is woken through this eventfd instead
    bool waitAll = false;
    DWORD count = 0;
    Waitable* const* objects = nullptr;
    // The index that satisfied an any-wait (0 for a wait-all), kAlerted for
    // an alertable wait that an APC ended, -1 until then.
    long satisfiedBy = -1;
};

// Beyond every index, and WAIT_IO_COMPLETION as a wait's result.
constexpr long kAlerted = static_cast<long>(WAIT_IO_COMPLETION - WAIT_OBJECT_0);

// What an alertable wait and the queue of its thread's APCs (apc.h) share.
struct AlertSlot {
    Waiter* waiter = nullptr;  // the thread's alertable wait, while it is in one; wait lock
    // APCs queued and not yet taken to run: counted before Alert takes the
    // wait lock, so that a wait that registers later sees them.
    std::atomic<uint32_t> queued{0};
};

// Wait lock not held: ends the thread's alertable wait, if it is in one,
// with kAlerted.
void Alert(AlertSlot& slot);

// The waiter of the calling thread while it drives event sources, so that a
// read it completes itself satisfies its own wait first.
extern thread_local Waiter* drivingWaiter;

// The same for a thread of a wait set: its result, set by the Signal of a
// read it completed.
struct SetWaiter {
    WaitSet* set = nullptr;
    long result = -1;
};
extern thread_local SetWaiter* drivingSetWaiter;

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
    static void Signal(Waitable& w);

    // A set takes a signal only while it has a thread that has none: one
    // that nobody can take stays on the object, as it would on Windows. An
    // auto-reset signal is consumed for one thread, a manual-reset one goes
    // to every such thread.
    static void OfferToSet(WaitSet& set, DWORD index, Waitable& w);

    // Lock held or not. A read this thread of a wait set completed while
    // driving goes to its own wait, unless every thread left in the set has
    // a queued signal already (the driving one among them: it takes that).
    // Says whether it went; the caller consumes the signal.
    static bool GiveToDrivingSet(const Waitable& w);

    // Lock not held. That hand-over without the lock, where the signal is
    // consumed at once: an auto-reset event, of which no thread could see
    // the signal before it was taken, so it is never set. Keeps the lock out
    // of the path of every request; if it says no, Signal takes the lock.
    static bool TakeForDrivingSet(const Waitable& w) { return !w.manualReset && GiveToDrivingSet(w); }

    static void Reset(Waitable& w) { w.state.fetch_and(~kSignalled, std::memory_order_acq_rel); }

    // An event (BindEventSource finds no other object).
    static void Bind(Waitable& w, const std::shared_ptr<EventSource>& source) {
        w.binding->source = source;
        w.binding->hasInput.store(source && source->InputFd() >= 0, std::memory_order_relaxed);
        w.binding->serial.store(source ? source->serial : 0, std::memory_order_release);
        BindingGeneration().fetch_add(1, std::memory_order_acq_rel);
    }

    // Lock held or not. A read rebound to the same source changes nothing:
    // a pool slot's event stays bound to its connection's stream.
    static bool IsBoundTo(const Waitable& w, const EventSource* source) {
        return source != nullptr && w.SourceSerial() == source->serial;
    }

    static std::shared_ptr<EventSource> SourceOf(const Waitable& w) {
        return w.binding != nullptr ? w.binding->source.lock() : nullptr;
    }

    // Lock held or not: a source a wait set can watch is bound to the object.
    static bool HasInput(const Waitable& w) {
        return w.binding != nullptr && w.binding->hasInput.load(std::memory_order_relaxed);
    }
};

}  // namespace winapi
