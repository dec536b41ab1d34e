// Races of the lock-free paths of the waits: an event that only one thread
// waits on, alone, is set, reset and taken without the wait lock, until a
// wait registers on it or a wait on several objects looks at it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Bounds every wait so that a lost signal fails the test instead of hanging it.
constexpr DWORD kLostMs = 10000;

// A signal that lands while its waiter is between looking and sleeping must
// still wake it: the setter sets the event the moment the waiter says it is
// about to wait, so that many rounds meet the waiter inside the call.
TEST(WaitAlone, ASignalAsTheWaitBeginsIsNotLost) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    constexpr int rounds = 20000;
    std::atomic<int> waiting{-1};
    std::atomic<int> taken{0};
    std::thread setter([&] {
        for (int i = 0; i < rounds; ++i) {
            while (waiting.load() < i) {
            }
            SetEvent(event);
            // The next signal only once this one is taken, so that none coalesce.
            while (taken.load() <= i && waiting.load() != rounds) {
            }
        }
    });
    int i = 0;
    for (; i < rounds; ++i) {
        waiting.store(i);
        if (WaitForSingleObject(event, kLostMs) != WAIT_OBJECT_0) {
            break;
        }
        taken.store(i + 1);
    }
    waiting.store(rounds);  // lets the setter go if a round failed
    setter.join();
    EXPECT_EQ(i, rounds) << "round " << i << " lost its signal";
    // Every signal was taken by exactly one wait: none is left over.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(event);
}

// Fresh events each round, so that every round races a wait on one event
// alone against the first wait-all that looks at it: the wait-all takes both
// events or neither, and the single wait takes the first only if the
// wait-all did not.
TEST(WaitAlone, AWaitAllAndAWaitAloneNeverShareOneSignal) {
    constexpr int rounds = 3000;
    for (int round = 0; round < rounds; ++round) {
        HANDLE a = CreateEventW(nullptr, FALSE, TRUE, nullptr);
        HANDLE b = CreateEventW(nullptr, FALSE, TRUE, nullptr);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::atomic<int> ready{0};
        DWORD all = WAIT_FAILED;
        auto arrive = [&] {
            ++ready;
            while (ready.load() < 2) {
            }
        };
        std::thread waitAll([&] {
            HANDLE both[2] = {a, b};
            arrive();
            all = WaitForMultipleObjects(2, both, TRUE, 0);
        });
        arrive();
        // A delay that changes every round sweeps the single wait across the
        // wait-all's look at the two events.
        for (volatile int spin = 0; spin < round % 512; ++spin) {
        }
        const DWORD alone = WaitForSingleObject(a, 0);
        waitAll.join();
        const bool allWon = all == WAIT_OBJECT_0;
        const bool aloneWon = alone == WAIT_OBJECT_0;
        ASSERT_NE(allWon, aloneWon) << "round " << round << ": wait-all " << all << ", alone " << alone;
        // b is gone only with the wait-all.
        ASSERT_EQ(WaitForSingleObject(b, 0), static_cast<DWORD>(aloneWon ? WAIT_OBJECT_0 : WAIT_TIMEOUT))
            << "round " << round;
        CloseHandle(a);
        CloseHandle(b);
    }
}

// One auto-reset event, set again and again, taken by threads that wait on
// it alone and threads that wait on it with another event: each signal
// releases exactly one of them, whichever path it takes.
TEST(WaitAlone, MixedWaitsTakeEachSignalOnce) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(done, nullptr);
    constexpr int signals = 4000;
    std::atomic<int> released{0};
    std::atomic<bool> stop{false};
    std::atomic<int> aloneLeft{3};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            // No time-out short of kLostMs: a wake-up lost on either path shows.
            while (WaitForSingleObject(event, kLostMs) == WAIT_OBJECT_0 && !stop.load()) {
                ++released;
            }
            --aloneLeft;
        });
        threads.emplace_back([&] {
            HANDLE both[2] = {event, done};
            while (WaitForMultipleObjects(2, both, FALSE, kLostMs) == WAIT_OBJECT_0 && !stop.load()) {
                ++released;
            }
        });
    }
    // Waits for `count` releases; false once kLostMs have passed without.
    auto releasedReach = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLostMs);
        while (released.load() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    };
    int sent = 0;
    // The previous signal taken first, so that none coalesce.
    for (; sent < signals && releasedReach(sent); ++sent) {
        SetEvent(event);
    }
    const bool allTaken = sent == signals && releasedReach(signals);
    stop = true;
    SetEvent(done);
    // Signals that only end the single waits; nobody counts after stop.
    while (aloneLeft.load() > 0) {
        SetEvent(event);
        std::this_thread::yield();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(allTaken) << "signal " << sent << " was not taken";
    EXPECT_EQ(released.load(), sent);
    CloseHandle(event);
    CloseHandle(done);
}

}  // namespace
