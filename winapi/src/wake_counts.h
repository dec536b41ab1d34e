// How often the threads that sleep inside winapi woke, for the tests that
// count wake-ups rather than time them. Relaxed counters: nothing orders by them.
#pragma once

#include <atomic>
#include <cstdint>

namespace winapi {

struct WakeCounts {
    // Off until a test turns it on: every waking thread writing one shared
    // line would cost the pool a cache miss per request. Read-only otherwise.
    alignas(64) std::atomic<bool> counting{false};
    alignas(64) std::atomic<uint64_t> waits{0};  // a waiting thread returned from its sleep
    std::atomic<uint64_t> ioThread{0};           // the I/O thread woke with events for its sources

    void Count(std::atomic<uint64_t>& counter) {
        if (counting.load(std::memory_order_relaxed)) {
            counter.fetch_add(1, std::memory_order_relaxed);
        }
    }
};

WakeCounts& Wakes();

}  // namespace winapi
