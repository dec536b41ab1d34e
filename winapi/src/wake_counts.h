// How often the threads that sleep inside winapi woke, for the tests that
// count wake-ups rather than time them. Relaxed counters: nothing orders by them.
#pragma once

#include <atomic>
#include <cstdint>

namespace winapi {

struct WakeCounts {
    std::atomic<uint64_t> waits{0};     // a waiting thread returned from its sleep
    std::atomic<uint64_t> ioThread{0};  // the I/O thread woke with events for its sources
};

WakeCounts& Wakes();

}  // namespace winapi
