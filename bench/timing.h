// How every round-trip benchmark takes its time, so that the pipe layer and
// its raw baseline are measured alike.
#pragma once

#include <chrono>

// Runs `trip` `warmup` times untimed, then `count` times; the nanoseconds of
// the timed part.
template <typename Trip>
double TimeRepeated(unsigned warmup, unsigned count, Trip&& trip) {
    for (unsigned i = 0; i < warmup; ++i) {
        trip();
    }
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < count; ++i) {
        trip();
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}
