// Linux-only: the threads of one array take the completions of the reads they
// drive without the wait lock, while signals from outside are queued for them
// under it. Every message and every signal must release exactly one waiter,
// whichever of the two gets to the set's count of threads first.
#include "pipe_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace pipetest;

// Bounds every wait so that a lost wake-up fails the test instead of hanging it.
constexpr DWORD kLostMs = 10000;

template <typename Done>
bool Within(DWORD ms, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

struct Message {
    int pipe;
    int seq;
};

// Four threads serve {six reads' events, an auto-reset event, stop} as a
// pool serves its slots: a message arrives only once its read pends, so the
// thread the socket wakes completes it and takes it for itself, while another
// thread sets the auto-reset event again as soon as its last signal is taken.
// A fifth thread waits on that event alone. A thread that served a message
// is busy until every signal set so far is taken: a signal the set takes
// while none of its threads is free to take it is never taken then, and one
// left on the event must go to the fifth thread. The waits are longer than
// the test's bounds, so that a lost wake-up fails rather than heals.
TEST(WaitSetRace, DrivenReadsAndSignalsFromOutsideReleaseOneWaiterEach) {
    constexpr int kPipes = 6;
    constexpr int kMessages = 1500;
    constexpr int kSignals = 6000;
    constexpr int kThreads = 4;
    constexpr int kReceivers = kThreads + 1;  // of the signal: the workers and the one outside
    OVERLAPPED reads[kPipes] = {};  // before the pipes: a close ends what pends on them
    Message buffers[kPipes] = {};
    Pair pipes[kPipes];
    HANDLE waits[kPipes + 2];
    for (int p = 0; p < kPipes; ++p) {
        ASSERT_NO_FATAL_FAILURE(Connect(pipes[p]));
        reads[p].hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        waits[p] = reads[p].hEvent;
    }
    const int kSignal = kPipes;
    const int kStop = kPipes + 1;
    HANDLE signal = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    waits[kSignal] = signal;
    waits[kStop] = stop;
    constexpr DWORD kCount = kPipes + 2;
    // This thread keeps the array's set alive after the workers are gone, for
    // the look at the end.
    ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(kCount, waits, FALSE, 1));

    std::atomic<int> issued[kPipes] = {};  // reads started on each pipe
    std::atomic<int> served[kPipes] = {};
    for (int p = 0; p < kPipes; ++p) {
        ASSERT_FALSE(ReadFile(pipes[p].server, &buffers[p], sizeof buffers[p], nullptr, &reads[p]));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        issued[p].store(1);
    }
    std::atomic<int> set{0};
    std::atomic<int> released{0};
    std::atomic<int> exited{0};
    std::atomic<int> excess{0};        // a signal that released a second waiter
    std::atomic<int> notComplete{0};   // a read's index returned before its read completed
    std::atomic<int> wrongMessage{0};  // a message lost, doubled or out of order
    std::atomic<int> stuck{0};         // signals not taken while the workers were busy
    std::atomic<int> failed{0};        // a wait that failed or ran out, a read that would not start
    // Signals past the first kSignals each send one receiver away.
    auto takeSignal = [&] {
        const int ordinal = released.fetch_add(1);
        if (ordinal + 1 > set.load()) {
            ++excess;
        }
        return ordinal < kSignals;
    };
    std::vector<std::thread> receivers;
    for (int t = 0; t < kThreads; ++t) {
        receivers.emplace_back([&] {
            for (;;) {
                const DWORD woke = WaitForMultipleObjects(kCount, waits, FALSE, 3 * kLostMs);
                const int i = static_cast<int>(woke - WAIT_OBJECT_0);
                if (woke >= WAIT_OBJECT_0 + kCount) {
                    ++failed;
                    break;
                }
                if (i == kStop) {
                    break;
                }
                if (i == kSignal) {
                    if (!takeSignal()) {
                        break;
                    }
                    continue;
                }
                DWORD got = 0;
                if (!GetOverlappedResult(pipes[i].server, &reads[i], &got, FALSE)) {
                    ++notComplete;
                    continue;
                }
                const int seq = served[i].load();
                if (got != sizeof(Message) || buffers[i].pipe != i || buffers[i].seq != seq) {
                    ++wrongMessage;
                }
                served[i].store(seq + 1);
                const int setSoFar = set.load();
                if (!Within(kLostMs, [&] { return released.load() >= setSoFar; })) {
                    ++stuck;
                }
                if (seq + 1 == kMessages) {
                    continue;  // the last one: no read is left pending
                }
                if (!ReadFile(pipes[i].server, &buffers[i], sizeof buffers[i], nullptr, &reads[i]) &&
                    GetLastError() != ERROR_IO_PENDING) {
                    ++failed;
                }
                issued[i].store(seq + 2);
            }
            ++exited;
        });
    }
    receivers.emplace_back([&] {
        for (;;) {
            const DWORD woke = WaitForSingleObject(signal, 3 * kLostMs);
            if (woke != WAIT_OBJECT_0) {
                ++failed;
                break;
            }
            if (!takeSignal()) {
                break;
            }
        }
        ++exited;
    });
    // Message n of a pipe goes once its read n pends, round the pipes, so that
    // several reads complete at once on the threads their sockets wake.
    int messageLostAt = -1;
    std::thread writer([&] {
        for (int n = 0; n < kMessages && messageLostAt < 0; ++n) {
            for (int p = 0; p < kPipes && messageLostAt < 0; ++p) {
                if (!Within(kLostMs, [&] { return issued[p].load() > n; })) {
                    messageLostAt = n;
                    break;
                }
                const Message message{p, n};
                DWORD written = 0;
                if (!WriteFile(pipes[p].client, &message, sizeof message, &written, nullptr)) {
                    messageLostAt = n;
                }
            }
        }
    });
    int signalLostAt = -1;
    for (int i = 0; i < kSignals && signalLostAt < 0; ++i) {
        set.fetch_add(1);
        SetEvent(signal);
        if (!Within(kLostMs, [&] { return released.load() > i; })) {
            signalLostAt = i;
        }
    }
    writer.join();
    const bool allServed = Within(kLostMs, [&] {
        for (const std::atomic<int>& count : served) {
            if (count.load() != kMessages) {
                return false;
            }
        }
        return true;
    });
    // The receivers go one signal at a time, each taken by one of them.
    int goneAt = -1;
    for (int k = 0; k < kReceivers && goneAt < 0 && exited.load() < kReceivers; ++k) {
        set.fetch_add(1);
        SetEvent(signal);
        if (!Within(kLostMs, [&] { return exited.load() > k; })) {
            goneAt = k;
        }
    }
    const bool allGone = exited.load() == kReceivers;
    if (!allGone) {
        SetEvent(stop);
        SetEvent(signal);
    }
    for (std::thread& receiver : receivers) {
        receiver.join();
    }
    EXPECT_EQ(-1, signalLostAt) << "signal " << signalLostAt << " released no waiter";
    EXPECT_EQ(-1, messageLostAt) << "message " << messageLostAt << " was not served";
    EXPECT_TRUE(allServed) << "a message released no waiter";
    EXPECT_TRUE(allGone) << "signal " << goneAt << " to go released no waiter";
    EXPECT_EQ(kSignals + kReceivers, released.load());
    EXPECT_EQ(0, excess.load()) << "a signal released more than one waiter";
    EXPECT_EQ(0, stuck.load()) << "signals not taken while the workers were busy";
    EXPECT_EQ(0, notComplete.load()) << "a read's completion released more than one waiter";
    EXPECT_EQ(0, wrongMessage.load());
    EXPECT_EQ(0, failed.load());
    if (allGone) {
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(signal, 0)) << "a signal left over";
        // With nobody in the set, a signal stays on its event: the set must
        // not take it for a thread that it still counts, but which is gone.
        SetEvent(signal);
        EXPECT_EQ(WAIT_OBJECT_0 + kSignal, WaitForMultipleObjects(kCount, waits, FALSE, 0));
    }

    for (int p = 0; p < kPipes; ++p) {
        if (served[p].load() != kMessages) {
            // Ended early: a read still pends on this stack's record, and the
            // close ends it now, whichever thread started it.
            CloseHandle(pipes[p].server);
            pipes[p].server = INVALID_HANDLE_VALUE;
        }
        CloseHandle(reads[p].hEvent);
    }
    CloseHandle(signal);
    CloseHandle(stop);
}

}  // namespace
