// Events and waits: CreateEventW, SetEvent, WaitForSingleObject,
// WaitForMultipleObjects, and the OVERLAPPED completion helpers.
//
// One process-wide lock guards every signal state and every registered wait;
// each waiting thread sleeps on a condition variable of its own. A wait
// registers one node on each object it waits for; Signal() walks the object's
// nodes in arrival order and hands the signal to the first waiter that can
// take it, so an auto-reset event releases exactly one waiter per signal.
#include "kernel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace winapi {

namespace {

std::mutex& WaitLock() {
    static std::mutex* lock = new std::mutex;  // outlives every static destructor
    return *lock;
}

}  // namespace

struct Waiter {
    std::condition_variable wake;
    bool waitAll = false;
    DWORD count = 0;
    Waitable* const* objects = nullptr;
    // The index that satisfied an any-wait (0 for a wait-all), -1 until then.
    long satisfiedBy = -1;
};

struct WaitNode {
    Waiter* waiter = nullptr;
    DWORD index = 0;
    WaitNode* next = nullptr;
    WaitNode* prev = nullptr;
};

// Everything below runs with the wait lock held.
struct WaitAccess {
    static bool IsSignalled(const Waitable& w) { return w.signalled; }

    static void Consume(Waitable& w) {
        if (!w.manualReset) {
            w.signalled = false;
        }
    }

    static bool AllSignalled(const Waiter& waiter) {
        for (DWORD i = 0; i < waiter.count; ++i) {
            if (!waiter.objects[i]->signalled) {
                return false;
            }
        }
        return true;
    }

    // Wait-all takes every object at once or none.
    static void ConsumeAll(const Waiter& waiter) {
        for (DWORD i = 0; i < waiter.count; ++i) {
            Consume(*waiter.objects[i]);
        }
    }

    static void Enqueue(Waitable& w, WaitNode& node) {
        node.next = nullptr;
        node.prev = w.lastWaiter;
        if (w.lastWaiter) {
            w.lastWaiter->next = &node;
        } else {
            w.waiters = &node;
        }
        w.lastWaiter = &node;
    }

    static void Dequeue(Waitable& w, WaitNode& node) {
        (node.prev ? node.prev->next : w.waiters) = node.next;
        (node.next ? node.next->prev : w.lastWaiter) = node.prev;
        node.next = node.prev = nullptr;
    }

    static void Signal(Waitable& w) {
        w.signalled = true;
        for (WaitNode* node = w.waiters; node != nullptr && w.signalled; node = node->next) {
            Waiter& waiter = *node->waiter;
            if (waiter.satisfiedBy >= 0) {
                continue;  // already released by another object, not yet gone
            }
            if (!waiter.waitAll) {
                waiter.satisfiedBy = node->index;
                Consume(w);
                waiter.wake.notify_one();
            } else if (AllSignalled(waiter)) {
                waiter.satisfiedBy = 0;
                ConsumeAll(waiter);
                waiter.wake.notify_one();
            }
            // A manual-reset event stays signalled and goes on to every waiter.
        }
    }

    static DWORD Wait(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds) {
        std::unique_lock<std::mutex> lock(WaitLock());
        if (waitAll) {
            Waiter probe;
            probe.count = count;
            probe.objects = objects;
            if (AllSignalled(probe)) {
                ConsumeAll(probe);
                return WAIT_OBJECT_0;
            }
        } else {
            // Several already signalled: the lowest index wins.
            for (DWORD i = 0; i < count; ++i) {
                if (objects[i]->signalled) {
                    Consume(*objects[i]);
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        if (milliseconds == 0) {
            return WAIT_TIMEOUT;
        }

        Waiter waiter;
        waiter.waitAll = waitAll;
        waiter.count = count;
        waiter.objects = objects;
        WaitNode nodes[MAXIMUM_WAIT_OBJECTS];
        for (DWORD i = 0; i < count; ++i) {
            nodes[i].waiter = &waiter;
            nodes[i].index = i;
            Enqueue(*objects[i], nodes[i]);
        }

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (waiter.satisfiedBy < 0) {
            if (milliseconds == INFINITE) {
                waiter.wake.wait(lock);
            } else if (waiter.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }

        for (DWORD i = 0; i < count; ++i) {
            Dequeue(*objects[i], nodes[i]);
        }
        return waiter.satisfiedBy < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(waiter.satisfiedBy);
    }
};

Waitable::Waitable(bool manualReset, bool signalled) : manualReset(manualReset), signalled(signalled) {}

void Waitable::Signal() {
    std::lock_guard<std::mutex> lock(WaitLock());
    WaitAccess::Signal(*this);
}

void Waitable::Reset() {
    std::lock_guard<std::mutex> lock(WaitLock());
    signalled = false;
}

void SignalEventHandle(HANDLE hEvent) {
    if (auto event = LookupAs<Event>(hEvent)) {
        event->Signal();
    }
}

void ResetEventHandle(HANDLE hEvent) {
    if (auto event = LookupAs<Event>(hEvent)) {
        event->Reset();
    }
}

void BeginOverlapped(OVERLAPPED* ov) {
    __atomic_store_n(&ov->InternalHigh, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, STATUS_PENDING, __ATOMIC_RELEASE);
    ResetEventHandle(ov->hEvent);
}

void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    // Read hEvent first: once Internal says done, the owner may reuse the record.
    HANDLE event = ov->hEvent;
    __atomic_store_n(&ov->InternalHigh, bytes, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, error, __ATOMIC_RELEASE);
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
    auto event = LookupAs<Event>(hEvent);
    if (!event) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    event->Signal();
    return TRUE;
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every object alive for the whole wait, even if a
    // handle is closed meanwhile.
    std::shared_ptr<Waitable> held[MAXIMUM_WAIT_OBJECTS];
    Waitable* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) {
        held[i] = LookupAs<Waitable>(lpHandles[i]);
        if (!held[i]) {
            SetError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects[i] = held[i].get();
        if (bWaitAll) {
            for (DWORD j = 0; j < i; ++j) {
                if (objects[j] == objects[i]) {
                    SetError(ERROR_INVALID_PARAMETER);  // Windows refuses duplicates in a wait-all
                    return WAIT_FAILED;
                }
            }
        }
    }
    return WaitAccess::Wait(objects, nCount, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    auto object = LookupAs<Waitable>(hHandle);
    if (!object) {
        SetError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Waitable* objects[1] = {object.get()};
    return WaitAccess::Wait(objects, 1, false, dwMilliseconds);
}
