// The pace of the rest of a long request: each window must bring its share,
// the minimum rate over the window or all that was left when it began.
#include "rest_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using Clock = CRestPace::Clock;
using std::chrono::milliseconds;

constexpr DWORD windowMs = 5000;
constexpr DWORD rate = 1000;  // bytes a second: 5000 a window

struct Piece {
    int atMs;  // from the start
    uint64_t bytes;
};

// The window, counted from 1, in which the rest fails its pace, as the pool
// asks at each window's end until the whole rest is in; 0 when it all came.
int FailingWindow(uint64_t rest, const std::vector<Piece>& pieces) {
    const Clock::time_point start{};
    CRestPace pace(rest, start, windowMs, rate);
    int window = 1;
    Clock::time_point windowEnd = start + milliseconds(windowMs);
    auto askWindowsUntil = [&](Clock::time_point now) {
        while (now >= windowEnd) {
            EXPECT_EQ(pace.MsLeft(windowEnd), 0u);
            if (!pace.NextWindow(windowEnd)) {
                return false;
            }
            ++window;
            windowEnd += milliseconds(windowMs);
        }
        return true;
    };
    uint64_t received = 0;
    for (const Piece& piece : pieces) {
        const Clock::time_point at = start + milliseconds(piece.atMs);
        if (!askWindowsUntil(at)) {
            return window;
        }
        pace.Received(piece.bytes);
        received += piece.bytes;
        if (received >= rest) {
            return 0;
        }
    }
    // Nothing more comes: a window with a share due fails.
    return askWindowsUntil(windowEnd + milliseconds(10 * windowMs)) ? 0 : window;
}

TEST(RestPace, EachWindowMustBringItsShare) {
    struct Case {
        const char* name;
        uint64_t rest;
        std::vector<Piece> pieces;
        int failingWindow;
    };
    const Case cases[] = {
        {"a stall right after the first piece", 100000, {}, 1},
        {"a steady trickle far below the rate", 100000,
         {{100, 2}, {4000, 2}, {8000, 2}, {12000, 2}}, 1},
        {"one window's share, then a stall", 100000, {{4900, 5000}}, 2},
        {"just short of the share", 100000, {{1000, 4999}}, 1},
        {"the share in each of three windows", 100000,
         {{1000, 5000}, {6000, 5000}, {14000, 5000}}, 4},
        {"less left than a share: all of it is the share", 3000, {{4000, 3000}}, 0},
        {"less left than a share, not all of it came", 3000, {{4000, 2999}}, 1},
        {"the rest at once", 100000, {{10, 100000}}, 0},
        {"the last window needs only what was left", 7000, {{1000, 5000}, {9000, 2000}}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailingWindow(c.rest, c.pieces), c.failingWindow) << c.name;
    }
}

TEST(RestPace, MsLeftCountsDownToTheWindowsEndAndStartsAgainWithTheNext) {
    const Clock::time_point start{};
    CRestPace pace(100000, start, windowMs, rate);
    EXPECT_EQ(pace.MsLeft(start), windowMs);
    EXPECT_EQ(pace.MsLeft(start + milliseconds(4999)), 1u);
    // Part of a millisecond left rounds up, so that a wait that long ends past it.
    EXPECT_EQ(pace.MsLeft(start + std::chrono::microseconds(4999500)), 1u);
    EXPECT_EQ(pace.MsLeft(start + milliseconds(6000)), 0u);
    pace.Received(5000);
    const Clock::time_point asked = start + milliseconds(6000);
    ASSERT_TRUE(pace.NextWindow(asked));
    EXPECT_EQ(pace.MsLeft(asked), windowMs);
    // Nothing came in the new window.
    EXPECT_FALSE(pace.NextWindow(asked + milliseconds(windowMs)));
}

}  // namespace
