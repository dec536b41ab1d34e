// Events and waits: CreateEventW, SetEvent, ResetEvent, PulseEvent,
// WaitForSingleObject(Ex), WaitForMultipleObjects(Ex) and SleepEx, with the
// per-thread caches of the objects behind their handles; event sources'
// binding, and the OVERLAPPED completion helpers.
//
// One process-wide lock guards every registered wait and every signal state
// that a wait may be looking at; an object nobody waits on, and a change that
// changes nothing, take one atomic operation instead (wait_state.h). Each
// waiting thread sleeps on a condition variable or in poll of its own. A
// wait registers one node on each object it waits for; Signal() walks the
// object's nodes in arrival order and hands the signal to the first waiter
// that can take it, so an auto-reset event releases exactly one waiter per
// signal. An any-wait on events that pipe reads will signal waits in the
// array's wait set instead (wait_set.h), which registers one node per object
// for all of its threads.
#include "apc.h"
#include "completion_port.h"
#include "kernel.h"
#include "nt_status.h"
#include "wait_call.h"
#include "wait_set.h"
#include "wait_state.h"

#include <sys/epoll.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace winapi {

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

    HandleCache<Entry, 256> cache;  // a pool waits on 64 events beside its pipe handles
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

void BeginOverlapped(OVERLAPPED* ov, bool hasRoutine) {
    __atomic_store_n(&ov->Internal, STATUS_PENDING, __ATOMIC_RELEASE);
    if (!hasRoutine) {
        ResetEventHandle(OverlappedEvent(ov));
    }
}

namespace {

// Never destroyed: the I/O thread may complete I/O while static destructors run.
struct alignas(kCacheLine) Eventless {
    std::mutex mutex;
    std::condition_variable done;
};
Eventless& EventlessCompletions() {
    static auto* eventless = new Eventless;
    return *eventless;
}

void Deliver(const CompletionRoute& route, OVERLAPPED* ov, DWORD error, DWORD bytes) {
    if (std::shared_ptr<Waitable> file = route.file.lock()) {
        file->Signal();
    }
    if (route.routine != nullptr) {
        Apc apc;
        apc.routine = route.routine;
        apc.error = error;
        apc.bytes = bytes;
        apc.overlapped = ov;
        route.thread->Push(apc);  // dropped if the thread has ended, as on Windows
    }
}

void Store(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    __atomic_store_n(&ov->InternalHigh, bytes, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, StatusFromError(error), __ATOMIC_RELEASE);
}

void NotifyEventless() {
    Eventless& waiters = EventlessCompletions();
    { std::lock_guard<std::mutex> lock(waiters.mutex); }
    waiters.done.notify_all();
}

// A record that has a route: false if this one has none.
bool CompleteRouted(OVERLAPPED* ov, HANDLE event, DWORD error, DWORD bytes) {
    CompletionRoute route;
    if (!TakeRoute(ov, route)) {
        return false;
    }
    Store(ov, error, bytes);
    Deliver(route, ov, error, bytes);
    if (event == nullptr) {
        NotifyEventless();
    }
    return true;
}

}  // namespace

void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    // Read hEvent, the port and the route first: once Internal says done, the
    // owner may reuse the record.
    const HANDLE event = OverlappedEvent(ov);
    PortTarget port;
    const bool toPort = PortOpsBound() && TakePortTarget(ov, port);
    if (!(AnyRoutes() && CompleteRouted(ov, event, error, bytes))) {
        Store(ov, error, bytes);
        SignalEventHandle(event);
        if (event == nullptr) {
            NotifyEventless();
        }
    }
    if (toPort) {
        PostToPort(port, ov, error, bytes);
    }
}

bool WaitForEventlessCompletion(const OVERLAPPED* ov, DWORD milliseconds) {
    Eventless& waiters = EventlessCompletions();
    std::unique_lock<std::mutex> lock(waiters.mutex);
    const auto done = [ov] { return OverlappedStatus(ov) != STATUS_PENDING; };
    if (milliseconds == INFINITE) {
        waiters.done.wait(lock, done);
        return true;
    }
    return waiters.done.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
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

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    Waitable* event = objectCache.Find(hEvent, true);
    if (event == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    event->Reset();
    return TRUE;
}

BOOL WINAPI PulseEvent(HANDLE hEvent) {
    Waitable* event = objectCache.Find(hEvent, true);
    if (event == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    event->Pulse();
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
    const DWORD result = RunWait(array->objects, nCount, all, dwMilliseconds, set);
    if (result == WAIT_TIMEOUT && dwMilliseconds == 0 && DriveWatchedInputs(array->objects, nCount)) {
        return RunWait(array->objects, nCount, all, 0);
    }
    return result;
}

// An alertable wait on an array: outside any wait set (see RunAlertableWait),
// so that the I/O thread watches the inputs of a wait-all, and an any-wait
// drives the reads bound to its events itself.
DWORD AlertableWaitOnArray(DWORD nCount, const HANDLE* lpHandles, bool all, DWORD dwMilliseconds) {
    DWORD error = ERROR_SUCCESS;
    WaitArray* array = waitHandleCache.Get(nCount, lpHandles, all, error);
    if (array == nullptr) {
        SetError(error);
        return WAIT_FAILED;
    }
    if (dwMilliseconds != 0 && all) {
        WatchInputOnIoThread(array->objects, nCount);
    }
    const DWORD result = AlertableWait(array->objects, nCount, all, dwMilliseconds);
    if (result == WAIT_TIMEOUT && dwMilliseconds == 0 && DriveWatchedInputs(array->objects, nCount)) {
        return AlertableWait(array->objects, nCount, all, 0);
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
    if (dwMilliseconds != 0 && ThreadRunsOnPort()) {
        return WaitOffPort(dwMilliseconds,
                           [&](DWORD ms) { return WaitForMultipleObjects(nCount, lpHandles, bWaitAll, ms); });
    }
    return WaitOnArray(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    if (dwMilliseconds != 0 && ThreadRunsOnPort()) {
        return WaitOffPort(dwMilliseconds, [&](DWORD ms) { return WaitForSingleObject(hHandle, ms); });
    }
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
    return QuickWait(objects, 1, false, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable) {
    if (!bAlertable) {
        return WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
    }
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (dwMilliseconds != 0 && ThreadRunsOnPort()) {
        return WaitOffPort(dwMilliseconds, [&](DWORD ms) {
            return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, ms, bAlertable);
        });
    }
    return AlertableWaitOnArray(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    if (!bAlertable) {
        return WaitForSingleObject(hHandle, dwMilliseconds);
    }
    if (dwMilliseconds != 0 && ThreadRunsOnPort()) {
        return WaitOffPort(dwMilliseconds,
                           [&](DWORD ms) { return WaitForSingleObjectEx(hHandle, ms, bAlertable); });
    }
    // Held: the APCs that run after the wait may close the handle.
    std::shared_ptr<Waitable> held = objectCache.Hold(hHandle);
    if (!held) {
        SetError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Waitable* objects[1] = {held.get()};
    const DWORD result = AlertableWait(objects, 1, false, dwMilliseconds);
    if (result == WAIT_TIMEOUT && dwMilliseconds == 0 && DriveWatchedInputs(objects, 1)) {
        return AlertableWait(objects, 1, false, 0);
    }
    return result;
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    if (!bAlertable) {
        Sleep(dwMilliseconds);
        return 0;
    }
    DWORD result;
    if (dwMilliseconds != 0 && ThreadRunsOnPort()) {
        // WAIT_TIMEOUT is what an alertable sleep that ran nothing gives.
        result = WaitOffPort(dwMilliseconds, [](DWORD ms) { return AlertableWait(nullptr, 0, false, ms); });
    } else {
        result = AlertableWait(nullptr, 0, false, dwMilliseconds);
    }
    return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}
