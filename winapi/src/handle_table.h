// Kernel objects and the process-wide handle table that names them
// (handles.cpp). Knows nothing of what the objects are: waits, pipes and
// threads build on it, never the other way round.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace winapi {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Called exactly once, when the last handle to the object is closed, with
    // no lock of the handle table held. Internal references (shared_ptr) may
    // keep the memory alive longer; the object must behave as closed from here.
    virtual void OnLastHandleClosed() {}

private:
    friend class HandleTable;
    // The handles open on the object, kept by the handle table under its
    // lock; never more than the table holds. 32 bits, so that a derived
    // object's first small field shares the word.
    uint32_t handleCount = 0;
};
using ObjectPtr = std::shared_ptr<KernelObject>;

// Handles are small multiples of 4, never null, never INVALID_HANDLE_VALUE,
// given out in rising order and reused only after all 2^28 values have been
// used once. Returns null when the table is full (the caller reports
// ERROR_NO_SYSTEM_RESOURCES).
HANDLE InsertHandle(ObjectPtr object);
// The object behind a handle, or null for an unknown or closed handle.
// Sets no error.
ObjectPtr LookupHandle(HANDLE h);

// The objects behind every open handle, one per handle. Sets no error.
std::vector<ObjectPtr> HandleObjects();

// Changes whenever any handle is closed: a lookup made while it stayed the
// same still holds for the same handle values, since only a closed value can
// name another object later.
uint64_t HandleCloseGeneration();

template <typename T>
std::shared_ptr<T> LookupAs(HANDLE h) {
    return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

// What one thread keeps of the handles it used last, an Entry per slot by
// handle value: a thread that uses the same few handles over and over then
// skips the table's shard mutex, hash and cast. Every entry is dropped once
// any handle was closed (HandleCloseGeneration).
template <typename Entry, size_t N>
class HandleCache {
public:
    // The slot for h, which may hold another handle's entry or none.
    Entry& Slot(HANDLE h) {
        // Read before any lookup: a handle closed after it shows up at the next call.
        const uint64_t now = HandleCloseGeneration();
        if (now != generation) {
            for (Entry& entry : entries) {
                entry = Entry();
            }
            generation = now;
        }
        return entries[(reinterpret_cast<uintptr_t>(h) >> 2) % N];
    }

private:
    uint64_t generation = 0;
    Entry entries[N];
};

}  // namespace winapi
