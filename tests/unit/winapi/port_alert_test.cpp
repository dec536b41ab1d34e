// An alertable GetQueuedCompletionStatusEx racing an APC, alone or with a
// packet that arrives together with it, round after round: neither is lost
// or taken twice, and the call never ends for an APC that it does not run.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
