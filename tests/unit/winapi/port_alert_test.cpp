// An alertable GetQueuedCompletionStatusEx racing an APC, alone or with a
// packet that arrives together with it, round after round: neither is lost
// or taken twice, and the call never ends for an APC that it does not run.
// And the port's count of running threads while a thread runs its APCs.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kLostMs = 10000;
constexpr int kRounds = 20000;

std::atomic<int> apcsRun{0};
void CALLBACK CountApc(ULONG_PTR) {
    ++apcsRun;
}

struct Taker {
    HANDLE port = nullptr;
    int packetsDue = 0;
    std::atomic<int> packets{0};
    // Packets and APCs taken, as a call begins: the driver meets that call.
    std::atomic<int> takenAtCall{-1};
    std::vector<int> keysSeen = std::vector<int>(kRounds, 0);
    int alertedForNothing = 0;
    DWORD failure = 0;  // the error of a call that ended otherwise
};

DWORD WINAPI TakeAlertablyFunc(LPVOID parameter) {
    auto& taker = *static_cast<Taker*>(parameter);
    while (taker.packets.load() < taker.packetsDue || apcsRun.load() < kRounds) {
        OVERLAPPED_ENTRY entry{};
        ULONG removed = 0;
        const int ranBefore = apcsRun.load();
        taker.takenAtCall.store(taker.packets.load() + ranBefore);
        if (GetQueuedCompletionStatusEx(taker.port, &entry, 1, &removed, kLostMs, TRUE)) {
            ++taker.keysSeen[entry.lpCompletionKey];
            taker.packets.fetch_add(1);
        } else if (GetLastError() == WAIT_IO_COMPLETION) {
            taker.alertedForNothing += apcsRun.load() == ranBefore ? 1 : 0;
        } else {
            taker.failure = GetLastError();
            return 0;
        }
    }
    return 0;
}

// Each round queues an APC (and posts a packet, in turn before and after
// it) the moment the taker begins a call, so that many rounds meet it
// between its look at the port and its sleep.
void RunRounds(bool withPackets) {
    Taker taker;
    taker.port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(nullptr, taker.port);
    taker.packetsDue = withPackets ? kRounds : 0;
    const int perRound = withPackets ? 2 : 1;
    apcsRun = 0;
    HANDLE thread = CreateThread(nullptr, 0, TakeAlertablyFunc, &taker, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    for (int i = 0; i < kRounds; ++i) {
        // All of the last round taken, and the taker beginning its next call.
        while (taker.takenAtCall.load() != perRound * i && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
        }
        if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) {
            break;  // it failed: the counts below say where
        }
        if (withPackets && i % 2 == 1) {
            ASSERT_TRUE(PostQueuedCompletionStatus(taker.port, 0, i, nullptr));
        }
        ASSERT_TRUE(QueueUserAPC(CountApc, thread, 0));
        if (withPackets && i % 2 == 0) {
            ASSERT_TRUE(PostQueuedCompletionStatus(taker.port, 0, i, nullptr));
        }
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kLostMs));
    EXPECT_EQ(0u, taker.failure);
    EXPECT_EQ(taker.packetsDue, taker.packets.load());
    EXPECT_EQ(kRounds, apcsRun.load());
    EXPECT_EQ(0, taker.alertedForNothing);
    int keysNotOnce = 0;
    for (int seen : taker.keysSeen) {
        keysNotOnce += seen != (withPackets ? 1 : 0) ? 1 : 0;
    }
    EXPECT_EQ(0, keysNotOnce);
    CloseHandle(thread);
    CloseHandle(taker.port);
}

TEST(PortAlert, AnApcAsTheCallBeginsEndsIt) {
    RunRounds(false);
}

TEST(PortAlert, AnApcAndAPacketTogetherAreBothDelivered) {
    RunRounds(true);
}

// An APC that the thread runs in the call computes until the test lets it
// go (a winapi wait would count the thread out of the running ones).
std::atomic<bool> apcRunning{false};
std::atomic<bool> apcMayReturn{false};
void CALLBACK HoldingApc(ULONG_PTR) {
    apcRunning = true;
    while (!apcMayReturn.load()) {
        std::this_thread::yield();
    }
}

struct HeldTaker {
    HANDLE port = nullptr;
    std::atomic<bool> calling{false};
    DWORD alertedWith = 0;
    long long secondKey = -1;
};

DWORD WINAPI TakeAfterApcFunc(LPVOID parameter) {
    auto& taker = *static_cast<HeldTaker*>(parameter);
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    taker.calling = true;
    if (!GetQueuedCompletionStatusEx(taker.port, &entry, 1, &removed, kLostMs, TRUE)) {
        taker.alertedWith = GetLastError();
    }
    if (GetQueuedCompletionStatusEx(taker.port, &entry, 1, &removed, kLostMs, FALSE)) {
        taker.secondKey = static_cast<long long>(entry.lpCompletionKey);
    }
    return 0;
}

// A thread that an APC ends counts as running on its port while it runs the
// APC, as after any return: with a concurrency value of 1, a packet posted
// meanwhile waits for that thread to come back instead of releasing another.
TEST(PortAlert, AThreadRunningItsApcsCountsAsRunning) {
    HeldTaker taker;
    taker.port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    ASSERT_NE(nullptr, taker.port);
    apcRunning = false;
    apcMayReturn = false;
    HANDLE thread = CreateThread(nullptr, 0, TakeAfterApcFunc, &taker, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    while (!taker.calling.load()) {
    }
    Sleep(50);  // most likely asleep in the port; if not, it finds the APC queued
    std::atomic<bool> otherCalling{false};
    std::atomic<long long> otherKey{-1};
    std::thread other([&] {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        otherCalling = true;
        if (GetQueuedCompletionStatus(taker.port, &bytes, &key, &ov, kLostMs)) {
            otherKey = static_cast<long long>(key);
        }
    });
    while (!otherCalling.load()) {
    }
    Sleep(50);
    // No ASSERT from here: both threads must be waited for, and each call ends within kLostMs.
    EXPECT_TRUE(QueueUserAPC(HoldingApc, thread, 0));
    for (DWORD waited = 0; !apcRunning.load() && waited < kLostMs; ++waited) {
        Sleep(1);
    }
    EXPECT_TRUE(apcRunning.load());
    EXPECT_TRUE(PostQueuedCompletionStatus(taker.port, 0, 7, nullptr));
    Sleep(100);  // room for a wrong release of the other thread to show
    const bool otherReleasedDuringApc = otherKey != -1;
    apcMayReturn = true;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 2 * kLostMs));
    // The taker has gone: the port releases the other thread for the next packet.
    EXPECT_TRUE(PostQueuedCompletionStatus(taker.port, 0, 9, nullptr));
    other.join();
    EXPECT_FALSE(otherReleasedDuringApc);
    EXPECT_EQ(static_cast<DWORD>(WAIT_IO_COMPLETION), taker.alertedWith);
    EXPECT_EQ(7, taker.secondKey);
    EXPECT_EQ(9, otherKey.load());
    CloseHandle(thread);
    CloseHandle(taker.port);
}

}  // namespace
