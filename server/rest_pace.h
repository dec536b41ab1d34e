// The pace that the rest of a long request must keep while it is read.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>

// The rest is judged in windows of a fixed length from the moment the first
// piece was in: by the end of each window, the bytes that came in it must
// reach the minimum rate over the window, or all that was left of the
// message when the window began. A steady trickle fails as surely as a
// stall, however often its pieces come.
class CRestPace {
public:
    using Clock = std::chrono::steady_clock;

    CRestPace(uint64_t rest, Clock::time_point start, DWORD windowMs, DWORD minBytesPerSecond);

    void Received(uint64_t bytes);
    // Milliseconds until the current window ends; 0 once it has.
    DWORD MsLeft(Clock::time_point now) const;
    // Asked once a window is over: whether it got its share. If so, the next
    // window begins now; if not, the rest is too slow.
    bool NextWindow(Clock::time_point now);

private:
    uint64_t NeededInWindow() const;

    uint64_t left;        // of the message
    uint64_t cameInWindow = 0;
    uint64_t leftAtWindowStart;
    Clock::time_point windowEnd;
    const DWORD windowMs;
    const uint64_t bytesPerWindow;
};
