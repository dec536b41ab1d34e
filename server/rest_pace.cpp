// The pace of the rest of a long request: fixed windows, each with its share.
#include "rest_pace.h"

#include <algorithm>

CRestPace::CRestPace(uint64_t rest, Clock::time_point start, DWORD windowMs, DWORD minBytesPerSecond)
    : left(rest),
      leftAtWindowStart(rest),
      windowEnd(start + std::chrono::milliseconds(windowMs)),
      windowMs(windowMs),
      bytesPerWindow(uint64_t(minBytesPerSecond) * windowMs / 1000) {}

void CRestPace::Received(uint64_t bytes) {
    cameInWindow += bytes;
    left -= std::min(left, bytes);
}

DWORD CRestPace::MsLeft(Clock::time_point now) const {
    if (now >= windowEnd) {
        return 0;
    }
    // Rounded up, so that a wait of this long ends past the window's end.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(windowEnd - now);
    return static_cast<DWORD>(remaining.count());
}

bool CRestPace::NextWindow(Clock::time_point now) {
    if (cameInWindow < NeededInWindow()) {
        return false;
    }
    cameInWindow = 0;
    leftAtWindowStart = left;
    windowEnd = now + std::chrono::milliseconds(windowMs);
    return true;
}

uint64_t CRestPace::NeededInWindow() const {
    return std::min(bytesPerWindow, leftAtWindowStart);
}
