// Events and waits: CreateEventW, SetEvent, WaitForSingleObject,
// WaitForMultipleObjects, and the OVERLAPPED completion helpers.
//
// One process-wide lock guards every signal state and every registered wait;
// each waiting thread sleeps on a condition variable of its own. A wait
// registers one node on each object it waits for; Signal() walks the object's
// nodes in arrival order and hands the signal to the first waiter that can
// take it, so an auto-reset event releases exactly one waiter per signal.
#include "kernel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
        for (WaitNode* node = w.waiters; node != nullptr && w.signalled; node = node->next) {
            Waiter& waiter = *node->waiter;
            if (waiter.satisfiedBy >= 0) {
                continue;  // already released by another object, not yet gone
            }
            if (!waiter.waitAll) {
                waiter.satisfiedBy = node->index;
                Consume(w);
                Wake(waiter);
            } else if (AllSignalled(waiter)) {
                waiter.satisfiedBy = 0;
                ConsumeAll(waiter);
                Wake(waiter);
            }
            // A manual-reset event stays signalled and goes on to every waiter.
        }
    }

    static void Bind(Waitable& w, const std::shared_ptr<EventSource>& source) {
        std::lock_guard<std::mutex> lock(WaitLock());
        w.source = source;
    }

    // Returns the index that satisfied the wait at once, or -1.
    static long TakeAtOnce(Waitable* const* objects, DWORD count, bool waitAll) {
        if (waitAll) {
            Waiter probe;
            probe.count = count;
            probe.objects = objects;
            if (AllSignalled(probe)) {
                ConsumeAll(probe);
                return 0;
            }
            return -1;
        }
        // Several already signalled: the lowest index wins.
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->signalled) {
                Consume(*objects[i]);
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    static DWORD Result(long satisfiedBy) {
        return satisfiedBy < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(satisfiedBy);
    }

    static void Register(Waiter& waiter, WaitNode* nodes) {
        for (DWORD i = 0; i < waiter.count; ++i) {
            nodes[i].waiter = &waiter;
            nodes[i].index = i;
            Enqueue(*waiter.objects[i], nodes[i]);
        }
    }

    static void Unregister(Waiter& waiter, WaitNode* nodes) {
        for (DWORD i = 0; i < waiter.count; ++i) {
            Dequeue(*waiter.objects[i], nodes[i]);
        }
    }

    // An any-wait some of whose events a pending pipe read will signal:
    // sleep in poll on those sockets and complete the reads here.
    static DWORD DriveAndWait(Waitable* const* objects, DWORD count, DWORD milliseconds,
                              std::shared_ptr<EventSource>* sources, DWORD sourceCount) {
        pollfd polls[MAXIMUM_WAIT_OBJECTS + 1];
        std::shared_ptr<EventSource> driven[MAXIMUM_WAIT_OBJECTS];
        DWORD drivenCount = 0;
        for (DWORD i = 0; i < sourceCount; ++i) {
            const int fd = sources[i]->BeginDrive();
            if (fd >= 0) {
                polls[drivenCount] = {fd, POLLIN | POLLRDHUP, 0};
                driven[drivenCount++] = std::move(sources[i]);
            }
        }
        // A source this wait does not drive must not be kept alive by it: a
        // stream closed meanwhile would keep its socket for as long as this
        // thread sleeps, and a departed client's descriptor with it.
        for (DWORD i = 0; i < sourceCount; ++i) {
            sources[i].reset();
        }
        const int wakeFd = threadWakeFd.Get();
        if (drivenCount == 0 || wakeFd < 0) {
            for (DWORD i = 0; i < drivenCount; ++i) {
                driven[i]->EndDrive();
                driven[i].reset();
            }
            return WaitOnLock(objects, count, false, milliseconds);
        }
        // A count left from an earlier wait costs one spurious turn of the
        // loop below, less than draining it first on every wait.
        polls[drivenCount] = {wakeFd, POLLIN, 0};

        Waiter waiter;
        waiter.count = count;
        waiter.objects = objects;
        waiter.wakeFd = wakeFd;
        WaitNode nodes[MAXIMUM_WAIT_OBJECTS];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        std::unique_lock<std::mutex> lock(WaitLock());
        waiter.satisfiedBy = TakeAtOnce(objects, count, false);
        if (waiter.satisfiedBy < 0) {
            Register(waiter, nodes);
            for (;;) {
                lock.unlock();
                int timeout = -1;
                if (milliseconds != INFINITE) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now() + std::chrono::microseconds(999));
                    timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
                }
                const int ready = ::poll(polls, drivenCount + 1, timeout);
                if (ready > 0) {
                    if (polls[drivenCount].revents != 0) {
                        threadWakeFd.Drain();
                    }
                    drivingWaiter = &waiter;
                    for (DWORD i = 0; i < drivenCount; ++i) {
                        if (polls[i].revents != 0 && !driven[i]->Drive()) {
                            // Nothing pending there any more: hand the source
                            // back now, or the I/O thread would leave a read
                            // started later to this thread, which no longer
                            // polls for it.
                            driven[i]->EndDrive();
                            driven[i].reset();
                            polls[i].fd = -1;
                        }
                    }
                    drivingWaiter = nullptr;
                }
                lock.lock();
                // A socket that stays readable must not stretch a time-out.
                if (waiter.satisfiedBy >= 0 ||
                    (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline)) {
                    break;
                }
            }
            Unregister(waiter, nodes);
        }
        lock.unlock();
        for (DWORD i = 0; i < drivenCount; ++i) {
            if (driven[i]) {
                driven[i]->EndDrive();
            }
        }
        return Result(waiter.satisfiedBy);
    }

    static DWORD Wait(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds) {
        if (!waitAll && milliseconds != 0) {
            std::shared_ptr<EventSource> sources[MAXIMUM_WAIT_OBJECTS];
            DWORD sourceCount = 0;
            {
                std::lock_guard<std::mutex> lock(WaitLock());
                const long now = TakeAtOnce(objects, count, false);
                if (now >= 0) {
                    return Result(now);
                }
                for (DWORD i = 0; i < count; ++i) {
                    if (auto source = objects[i]->source.lock()) {
                        sources[sourceCount++] = std::move(source);
                    }
                }
            }
            if (sourceCount > 0) {
                return DriveAndWait(objects, count, milliseconds, sources, sourceCount);
            }
        }
        return WaitOnLock(objects, count, waitAll, milliseconds);
    }

    static DWORD WaitOnLock(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds) {
        std::unique_lock<std::mutex> lock(WaitLock());
        const long now = TakeAtOnce(objects, count, waitAll);
        if (now >= 0 || milliseconds == 0) {
            return Result(now);
        }

        Waiter waiter;
        waiter.waitAll = waitAll;
        waiter.count = count;
        waiter.objects = objects;
        WaitNode nodes[MAXIMUM_WAIT_OBJECTS];
        Register(waiter, nodes);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (waiter.satisfiedBy < 0) {
            if (milliseconds == INFINITE) {
                waiter.wake.wait(lock);
            } else if (waiter.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        Unregister(waiter, nodes);
        return Result(waiter.satisfiedBy);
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

void BindEventSource(HANDLE hEvent, const std::shared_ptr<EventSource>& source) {
    if (auto event = LookupAs<Event>(hEvent)) {
        WaitAccess::Bind(*event, source);
    }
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

namespace {

// A thread that waits on the same handles again and again (a pool thread on
// its 64) looks them up once: while no handle was closed, the same values
// still name the same objects.
struct WaitHandleCache {
    uint64_t generation = 0;
    DWORD count = 0;
    bool waitAll = false;
    HANDLE values[MAXIMUM_WAIT_OBJECTS] = {};
    std::shared_ptr<Waitable> held[MAXIMUM_WAIT_OBJECTS];
    Waitable* objects[MAXIMUM_WAIT_OBJECTS] = {};

    bool Matches(DWORD n, const HANDLE* handles, bool all) const {
        return count == n && waitAll == all && generation == HandleCloseGeneration() &&
               std::memcmp(values, handles, n * sizeof(HANDLE)) == 0;
    }

    // Looks every handle up; the error of a bad set, else ERROR_SUCCESS.
    DWORD Fill(DWORD n, const HANDLE* handles, bool all) {
        count = 0;
        const uint64_t now = HandleCloseGeneration();
        for (DWORD i = 0; i < n; ++i) {
            held[i] = LookupAs<Waitable>(handles[i]);
            if (!held[i]) {
                return ERROR_INVALID_HANDLE;
            }
            objects[i] = held[i].get();
            for (DWORD j = 0; all && j < i; ++j) {
                if (objects[j] == objects[i]) {
                    return ERROR_INVALID_PARAMETER;  // Windows refuses duplicates in a wait-all
                }
            }
        }
        for (DWORD i = n; i < MAXIMUM_WAIT_OBJECTS; ++i) {
            held[i].reset();  // nothing kept alive beyond this set
        }
        std::memcpy(values, handles, n * sizeof(HANDLE));
        count = n;
        waitAll = all;
        generation = now;
        return ERROR_SUCCESS;
    }
};

thread_local WaitHandleCache waitHandleCache;

}  // namespace

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The cache's references keep every object alive for the whole wait,
    // even if a handle is closed meanwhile.
    WaitHandleCache& cache = waitHandleCache;
    const bool all = bWaitAll != FALSE;
    if (!cache.Matches(nCount, lpHandles, all)) {
        const DWORD error = cache.Fill(nCount, lpHandles, all);
        if (error != ERROR_SUCCESS) {
            cache.count = 0;
            SetError(error);
            return WAIT_FAILED;
        }
    }
    return WaitAccess::Wait(cache.objects, nCount, all, dwMilliseconds);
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
