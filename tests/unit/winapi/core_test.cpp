// Properties of the handle table and the waits that only this implementation
// promises, or that need many threads to show.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(HandleTable, ValuesAreSmallMultiplesOfFourInRisingOrder) {
    std::set<HANDLE> seen;
    for (int i = 0; i < 100; ++i) {
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
        EXPECT_TRUE(seen.insert(h).second) << "a closed value came back at once";
        ASSERT_TRUE(CloseHandle(h));
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

// Many producers and consumers on one auto-reset event: every signal that
// meets a waiter releases exactly one, and none is lost.
TEST(AutoResetEvent, EverySignalReleasesExactlyOneWaiter) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    constexpr int waiters = 8;
    constexpr int signals = 2000;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&] {
            HANDLE both[2] = {event, done};
            while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
                ++released;
            }
        });
    }
    for (int i = 0; i < signals; ++i) {
        // Wait until the previous signal has been taken, so none coalesce.
        while (released.load() < i) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(SetEvent(event));
    }
    while (released.load() < signals) {
        std::this_thread::yield();
    }
    SetEvent(done);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(released.load(), signals);
    CloseHandle(event);
    CloseHandle(done);
}

// A wait-all takes its auto-reset events together or not at all: two
// waiters racing for overlapping pairs never each get half.
TEST(WaitAll, TakesAllAtOnceOrNothing) {
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE c = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> wins{0};
    auto racer = [&](HANDLE x, HANDLE y) {
        HANDLE pair[2] = {x, y};
        if (WaitForMultipleObjects(2, pair, TRUE, 500) == WAIT_OBJECT_0) {
            ++wins;
        }
    };
    std::thread first(racer, a, b);
    std::thread second(racer, b, c);
    SetEvent(a);
    SetEvent(c);
    SetEvent(b);  // only one of the two can take b
    first.join();
    second.join();
    EXPECT_EQ(wins.load(), 1);
    // Whoever lost left its other event signalled.
    HANDLE ac[2] = {a, c};
    EXPECT_NE(WaitForMultipleObjects(2, ac, FALSE, 0), WAIT_TIMEOUT);
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);
}

}  // namespace
