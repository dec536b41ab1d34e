// A wait on one object also wakes when the peer takes what this end sent,
// so that it is awake for the reply; such a wake must end nothing.
#include "pipe_test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using pipetest::Connect;
using pipetest::Pair;

constexpr DWORD kLostMs = 10000;

// How often the calling thread has gone to sleep so far.
uint64_t OwnSleeps() {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return 0;
}

// Another thread writes to the server end of `pipe` and the server reads
// every message, until stopped: each of those reads takes the client's output.
// `spacing` between rounds lets the waiting thread fall asleep again first.
class PeerTakingOurWrites {
public:
    explicit PeerTakingOurWrites(const Pair& pipe, std::chrono::milliseconds spacing = std::chrono::milliseconds(2))
        : spacing(spacing), thread([this, &pipe] { Run(pipe); }) {}
    ~PeerTakingOurWrites() { Stop(); }
    int Stop() {
        over.store(true);
        if (thread.joinable()) {
            thread.join();
        }
        return taken.load();
    }

private:
    void Run(const Pair& pipe) {
        HANDLE written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE got = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        char message[32] = "request";
        char into[64];
        while (!over.load()) {
            OVERLAPPED w{};
            w.hEvent = written;
            DWORD n = 0;
            if (!WriteFile(pipe.client, message, sizeof message, nullptr, &w) && GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            GetOverlappedResult(pipe.client, &w, &n, TRUE);
            OVERLAPPED r{};
            r.hEvent = got;
            if (!ReadFile(pipe.server, into, sizeof into, nullptr, &r) && GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            if (GetOverlappedResult(pipe.server, &r, &n, TRUE) && n == sizeof message) {
                taken.fetch_add(1);
            }
            if (spacing.count() > 0) {
                std::this_thread::sleep_for(spacing);
            }
        }
        CloseHandle(written);
        CloseHandle(got);
    }

    const std::chrono::milliseconds spacing;
    std::atomic<bool> over{false};
    std::atomic<int> taken{0};
    std::thread thread;
};

// The client waits on its pending read's event while another of its threads
// writes and the server reads every message: each read the server makes is
// an output-taken wake of the waiting thread. The wait still times out, not
// sooner than asked, with the read pending; the reply then ends it.
TEST(OutputTakenWake, PeerReadingOurWritesEndsNoWaitOnTheRead) {
    Pair pipe;
    ASSERT_NO_FATAL_FAILURE(Connect(pipe));
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char reply[64] = {};
    ASSERT_FALSE(ReadFile(pipe.client, reply, sizeof reply, nullptr, &read));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());

    // Back to back: as many output-taken wakes as the wait can get.
    PeerTakingOurWrites peer(pipe, std::chrono::milliseconds(0));

    constexpr DWORD kWaitMs = 300;
    const auto start = std::chrono::steady_clock::now();
    const DWORD waited = WaitForSingleObject(read.hEvent, kWaitMs);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const int taken = peer.Stop();

    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), waited);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), static_cast<long>(kWaitMs));
    EXPECT_GT(taken, 0) << "the server took none of the client's messages during the wait";
    EXPECT_EQ(static_cast<DWORD>(STATUS_PENDING), static_cast<DWORD>(read.Internal));

    // The reply ends the same wait at once, with its bytes.
    const char answer[] = "reply";
    DWORD n = 0;
    OVERLAPPED w{};
    w.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!WriteFile(pipe.server, answer, sizeof answer, nullptr, &w)) {
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    }
    ASSERT_TRUE(GetOverlappedResult(pipe.server, &w, &n, TRUE));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(read.hEvent, kLostMs));
    ASSERT_TRUE(GetOverlappedResult(pipe.client, &read, &n, FALSE));
    EXPECT_EQ(sizeof answer, n);
    EXPECT_STREQ(answer, reply);
    CloseHandle(w.hEvent);
    CloseHandle(read.hEvent);
}

// Whether a wait on one object wakes for output taken follows how long its
// waits last: after a run of waits of milliseconds (a peer busy with others)
// the peer's reads leave it asleep; after a run of short ones they wake it
// again, and a pause or two between bursts leaves it so.
// Counted by the waiting thread's own sleeps, not timed.
void WakesOnlyWhileTheWaitsAreShort() {
    Pair pipe;
    ASSERT_NO_FATAL_FAILURE(Connect(pipe));
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char reply[64] = {};
    const char answer[] = "reply";
    HANDLE replied = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto readPending = [&] {
        if (!ReadFile(pipe.client, reply, sizeof reply, nullptr, &read)) {
            ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        }
    };
    const auto sendReply = [&] {
        OVERLAPPED w{};
        w.hEvent = replied;
        DWORD n = 0;
        if (WriteFile(pipe.server, answer, sizeof answer, nullptr, &w) || GetLastError() == ERROR_IO_PENDING) {
            GetOverlappedResult(pipe.server, &w, &n, TRUE);
        }
    };
    // A wait for the reply to the pending read, which the server sends after
    // `delay` (0: before the wait), then the next read pending.
    const auto waitForReply = [&](std::chrono::milliseconds delay) {
        std::thread server;
        if (delay.count() == 0) {
            sendReply();
        } else {
            server = std::thread([&] {
                std::this_thread::sleep_for(delay);
                sendReply();
            });
        }
        const DWORD waited = WaitForSingleObject(read.hEvent, kLostMs);
        if (server.joinable()) {
            server.join();
        }
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), waited);
        DWORD n = 0;
        ASSERT_TRUE(GetOverlappedResult(pipe.client, &read, &n, FALSE));
        ASSERT_NO_FATAL_FAILURE(readPending());
    };
    // Sleeps of this thread during one wait of 200 ms while the peer takes
    // what another thread writes, and how many messages it took.
    const auto sleepsWhileTaken = [&](int& taken) {
        PeerTakingOurWrites peer(pipe);
        const uint64_t before = OwnSleeps();
        const DWORD waited = WaitForSingleObject(read.hEvent, 200);
        const uint64_t sleeps = OwnSleeps() - before;
        taken = peer.Stop();
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), waited);
        return sleeps;
    };

    ASSERT_NO_FATAL_FAILURE(readPending());
    int taken = 0;
    const uint64_t fresh = sleepsWhileTaken(taken);
    ASSERT_GE(taken, 10);
    EXPECT_GE(fresh, 5u) << "a wait on one object slept through " << taken << " messages taken";
    ASSERT_NO_FATAL_FAILURE(waitForReply(std::chrono::milliseconds(0)));

    // A run of replies that take 5 ms: the waits are long.
    for (int i = 0; i < 8; ++i) {
        ASSERT_NO_FATAL_FAILURE(waitForReply(std::chrono::milliseconds(5)));
    }
    const uint64_t afterLong = sleepsWhileTaken(taken);
    ASSERT_GE(taken, 10);
    EXPECT_LE(afterLong, 3u) << "waits of milliseconds still woke for " << taken << " messages taken";
    ASSERT_NO_FATAL_FAILURE(waitForReply(std::chrono::milliseconds(0)));

    // Replies at once, many times over: the waits are short again.
    for (int i = 0; i < 200; ++i) {
        ASSERT_NO_FATAL_FAILURE(waitForReply(std::chrono::milliseconds(0)));
    }
    const uint64_t afterShort = sleepsWhileTaken(taken);
    ASSERT_GE(taken, 10);
    EXPECT_GE(afterShort, 5u) << "short waits again, yet it slept through " << taken << " messages taken";

    // A pause or two between bursts (that wait, and one more) leaves it on.
    ASSERT_NO_FATAL_FAILURE(waitForReply(std::chrono::milliseconds(0)));
    ASSERT_NO_FATAL_FAILURE(waitForReply(std::chrono::milliseconds(5)));
    const uint64_t afterPauses = sleepsWhileTaken(taken);
    ASSERT_GE(taken, 10);
    EXPECT_GE(afterPauses, 5u) << "two pauses made it sleep through " << taken << " messages taken";

    ASSERT_NO_FATAL_FAILURE(waitForReply(std::chrono::milliseconds(0)));
    CloseHandle(replied);
    CloseHandle(read.hEvent);
}

TEST(OutputTakenWake, OnlyWhileTheWaitsAreShort) {
    // On a thread of its own: a thread that has waited on a completion port
    // (in another test of this process) first looks at its objects without a
    // time-out, and takes a reply at hand without the sleep that a wait of
    // this test is counted by.
    std::thread([] { WakesOnlyWhileTheWaitsAreShort(); }).join();
}

}  // namespace
