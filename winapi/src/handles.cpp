// The process-wide handle table: CloseHandle, DuplicateHandle, GetCurrentProcess.
#include "handle_table.h"
#include "last_error.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace winapi {
namespace {

// The pseudo-handle of the current process is (HANDLE)-1, as on Windows.
const HANDLE currentProcess = INVALID_HANDLE_VALUE;

}  // namespace

// Lookups, one or more for every call, spread over shards so that threads
// do not queue on one lock; inserting and closing, rare by comparison, also
// keep each object's handle count (DuplicateHandle puts an object behind
// several handles, and it is closed when the last of them goes).
class HandleTable {
public:
    HANDLE Insert(ObjectPtr object) {
        std::lock_guard<std::mutex> countsLock(countsMutex);
        if (liveHandles == maxValue / 4) {
            return nullptr;
        }
        // Values come in order, so a closed one is not soon met again; once
        // they run out they start over, skipping those still open.
        for (;;) {
            const uintptr_t value = nextValue;
            nextValue = value >= maxValue ? 4 : value + 4;
            Shard& shard = ShardOf(value);
            std::lock_guard<std::mutex> lock(shard.mutex);
            auto at = shard.Find(value);
            if (at == shard.handles.end() || at->value != value) {
                shard.handles.insert(at, Entry{value, object});
                ++object->handleCount;
                ++liveHandles;
                return reinterpret_cast<HANDLE>(value);
            }
        }
    }

    std::vector<ObjectPtr> Objects() {
        std::vector<ObjectPtr> all;
        for (Shard& shard : shards) {
            std::lock_guard<std::mutex> lock(shard.mutex);
            for (const Entry& entry : shard.handles) {
                all.push_back(entry.object);
            }
        }
        return all;
    }

    uint64_t CloseGeneration() const { return closeGeneration.load(std::memory_order_acquire); }

    ObjectPtr Lookup(HANDLE h) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(h);
        Shard& shard = ShardOf(value);
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.Find(value);
        return it == shard.handles.end() || it->value != value ? nullptr : it->object;
    }

    // Removes the handle; returns the object when this was its last handle.
    bool Remove(HANDLE h, ObjectPtr& lastOf) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(h);
        ObjectPtr object;
        {
            Shard& shard = ShardOf(value);
            std::lock_guard<std::mutex> lock(shard.mutex);
            auto it = shard.Find(value);
            if (it == shard.handles.end() || it->value != value) {
                return false;
            }
            object = std::move(it->object);
            shard.handles.erase(it);
        }
        closeGeneration.fetch_add(1, std::memory_order_release);
        std::lock_guard<std::mutex> lock(countsMutex);
        --liveHandles;
        if (--object->handleCount == 0) {
            lastOf = std::move(object);
        }
        return true;
    }

private:
    struct Entry {
        uintptr_t value;
        ObjectPtr object;
    };
    // Sorted by value, in one block: values are given out in rising order,
    // so an insert goes at the end until they start over, and a handle costs
    // its entry, not a node of its own.
    struct alignas(64) Shard {
        std::mutex mutex;
        std::vector<Entry> handles;
        std::vector<Entry>::iterator Find(uintptr_t value) {
            return std::lower_bound(handles.begin(), handles.end(), value,
                                    [](const Entry& entry, uintptr_t wanted) { return entry.value < wanted; });
        }
    };
    static constexpr size_t shardCount = 16;

    Shard& ShardOf(uintptr_t value) { return shards[(value >> 2) % shardCount]; }

    static constexpr uintptr_t maxValue = 0x3FFFFFFCu;
    uintptr_t nextValue = 4;  // guarded by countsMutex, like liveHandles
    size_t liveHandles = 0;
    std::atomic<uint64_t> closeGeneration{0};
    Shard shards[shardCount];
    std::mutex countsMutex;  // and every object's handleCount
};

namespace {

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // outlives every static destructor
    return *table;
}

}  // namespace

HANDLE InsertHandle(ObjectPtr object) {
    return Table().Insert(std::move(object));
}

std::vector<ObjectPtr> HandleObjects() {
    return Table().Objects();
}

uint64_t HandleCloseGeneration() {
    return Table().CloseGeneration();
}

ObjectPtr LookupHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return Table().Lookup(h);
}

}  // namespace winapi

using namespace winapi;

HANDLE WINAPI GetCurrentProcess(void) {
    return currentProcess;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (hObject == currentProcess) {
        return TRUE;  // closing the pseudo-handle is a no-op on Windows too
    }
    ObjectPtr lastOf;
    if (hObject == nullptr || !Table().Remove(hObject, lastOf)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (lastOf) {
        lastOf->OnLastHandleClosed();
    }
    return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                            HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                            DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions) {
    // Only within this process: there is no other process whose table we could reach.
    if (hSourceProcessHandle != currentProcess || hTargetProcessHandle != currentProcess) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if ((dwOptions & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    ObjectPtr object = LookupHandle(hSourceHandle);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    HANDLE copy = nullptr;
    if (lpTargetHandle != nullptr) {
        copy = InsertHandle(object);
        if (copy == nullptr) {
            return Fail(ERROR_NO_SYSTEM_RESOURCES);
        }
        *lpTargetHandle = copy;
    }
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) {
        CloseHandle(hSourceHandle);
    }
    return TRUE;
}
