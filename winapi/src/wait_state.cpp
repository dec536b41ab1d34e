// Signal states and the queues of registered waits: how a signal reaches the
// waits that can take it, and the objects' own Signal and Reset (see
// wait_state.h and WaitAccess).
#include "wait_state.h"

#include <unistd.h>

namespace winapi {

thread_local Waiter* drivingWaiter = nullptr;
thread_local SetWaiter* drivingSetWaiter = nullptr;

namespace {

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

void Alert(AlertSlot& slot) {
    std::lock_guard<std::mutex> lock(WaitLock());
    Waiter* const waiter = slot.waiter;
    // Only while something is queued: the thread may have run the APC that
    // this call is for, found it in its queue without being woken, and be
    // in its next wait already, which must not end for nothing.
    if (waiter != nullptr && waiter->satisfiedBy < 0 && slot.queued.load(std::memory_order_acquire) > 0) {
        waiter->satisfiedBy = kAlerted;
        Wake(*waiter);
    }
}

void WaitAccess::Signal(Waitable& w) {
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

void WaitAccess::OfferToSet(WaitSet& set, DWORD index, Waitable& w) {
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

bool WaitAccess::GiveToDrivingSet(const Waitable& w) {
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

Waitable::Waitable(bool manualReset, bool signalled, Binding* binding)
    : state(signalled ? WaitAccess::kSignalled : 0), binding(binding), manualReset(manualReset) {}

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

// Releases what waits now, as a Signal would, and leaves the object
// unsignalled: an object without a registered wait is only reset.
void Waitable::Pulse() {
    uint32_t now = state.load(std::memory_order_acquire);
    while (WaitAccess::Alone(now)) {
        if (state.compare_exchange_weak(now, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return;
        }
    }
    std::lock_guard<std::mutex> lock(WaitLock());
    WaitAccess::Signal(*this);
    WaitAccess::Reset(*this);
}

bool Waitable::ResetIfSignalled() {
    if ((state.load(std::memory_order_relaxed) & WaitAccess::kSignalled) == 0) {
        return false;
    }
    return (state.fetch_and(~WaitAccess::kSignalled, std::memory_order_acq_rel) & WaitAccess::kSignalled) != 0;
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

}  // namespace winapi
