// The alertable waits and completion routines where winapi goes beyond what
// the conformance table can check on both builds: races of an APC with the
// start of an alertable wait, alertable waits on a pending pipe read's event,
// the calls that refuse what Windows would crash on, and GetOverlappedResult
// without an event while another operation signals the handle.
#include "pipe_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

constexpr DWORD kLostMs = 10000;

std::atomic<int> apcsRun{0};
void CALLBACK CountApc(ULONG_PTR) {
    ++apcsRun;
}

struct ThreadArgs {
    std::atomic<int> waiting{-1};
    int rounds = 0;
    int woken = 0;
    HANDLE event = nullptr;
};

// Each round queues the APC the moment the waiter says it is about to wait,
// so that many rounds meet it between its look at the queue and its sleep.
// Every return must have run its round's APC: a wake meant for an APC that
// the thread had already found and run must not end its next wait.
DWORD WINAPI AlertableRoundsFunc(LPVOID parameter) {
    auto& args = *static_cast<ThreadArgs*>(parameter);
    for (int i = 0; i < args.rounds; ++i) {
        args.waiting.store(i);
        const DWORD result = args.event == nullptr ? SleepEx(kLostMs, TRUE)
                                                  : WaitForSingleObjectEx(args.event, kLostMs, TRUE);
        if (result != WAIT_IO_COMPLETION) {
            break;
        }
        ++args.woken;
    }
    args.waiting.store(args.rounds);
    return 0;
}

void RunRounds(HANDLE event) {
    ThreadArgs args;
    args.rounds = 20000;
    args.event = event;
    apcsRun = 0;
    HANDLE thread = CreateThread(nullptr, 0, AlertableRoundsFunc, &args, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    for (int i = 0; i < args.rounds; ++i) {
        while (args.waiting.load() < i) {
        }
        if (args.waiting.load() == args.rounds) {
            break;  // the waiter gave up: the count below says where
        }
        ASSERT_TRUE(QueueUserAPC(CountApc, thread, 0));
        while (apcsRun.load() <= i && args.waiting.load() != args.rounds) {
        }
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kLostMs));
    EXPECT_EQ(args.rounds, args.woken);
    EXPECT_EQ(args.rounds, apcsRun.load());
    CloseHandle(thread);
}

TEST(Apc, AnApcAsSleepExBeginsIsNotLost) {
    RunRounds(nullptr);
}

TEST(Apc, AnApcAsAnAlertableWaitBeginsIsNotLost) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    RunRounds(event);
    CloseHandle(event);
}

// An alertable wait on the event of a pending read drives the read itself
// (no wait set): an APC ends it with WAIT_IO_COMPLETION, the peer's write
// ends the next one with the event, and the read completes.
struct ReadWaiter {
    HANDLE event = nullptr;
    std::atomic<bool> waiting{false};
    std::atomic<DWORD> first{0};
    std::atomic<DWORD> second{0};
};

DWORD WINAPI AlertableOnReadFunc(LPVOID parameter) {
    auto& state = *static_cast<ReadWaiter*>(parameter);
    state.waiting = true;
    state.first = WaitForSingleObjectEx(state.event, kLostMs, TRUE);
    HANDLE both[2] = {state.event, state.event};
    state.second = WaitForMultipleObjectsEx(2, both, FALSE, kLostMs, TRUE);
    return 0;
}

TEST(Apc, AlertableWaitOnAPendingReadsEvent) {
    pipetest::Pair pair;
    pipetest::Connect(pair);
    ReadWaiter state;
    state.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = state.event;
    char buffer[64];
    ASSERT_FALSE(ReadFile(pair.client, buffer, sizeof buffer, nullptr, &ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    HANDLE waiter = CreateThread(nullptr, 0, AlertableOnReadFunc, &state, 0, nullptr);
    ASSERT_NE(nullptr, waiter);
    while (!state.waiting.load()) {
    }
    Sleep(50);
    apcsRun = 0;
    ASSERT_TRUE(QueueUserAPC(CountApc, waiter, 0));
    while (state.first.load() == 0) {
        Sleep(1);
    }
    EXPECT_EQ(WAIT_IO_COMPLETION, state.first.load());
    EXPECT_EQ(1, apcsRun.load());
    DWORD written = 0;
    OVERLAPPED wov = {};
    wov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WriteFile(pair.server, "hello", 5, &written, &wov);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, kLostMs));
    EXPECT_EQ(WAIT_OBJECT_0, state.second.load());
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(pair.client, &ov, &bytes, FALSE));
    EXPECT_EQ(5u, bytes);
    CloseHandle(waiter);
    CloseHandle(wov.hEvent);
    CloseHandle(state.event);
}

// Windows queues a null function or routine, and the thread crashes when it
// runs it; these calls refuse it, and nothing is queued or started.
TEST(Apc, NullFunctionsAreRefused) {
    SetLastError(0);
    EXPECT_EQ(0u, QueueUserAPC(nullptr, GetCurrentThread(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    pipetest::Pair pair;
    pipetest::Connect(pair);
    OVERLAPPED ov = {};
    char buffer[8];
    SetLastError(0);
    EXPECT_FALSE(ReadFileEx(pair.client, buffer, sizeof buffer, &ov, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    SetLastError(0);
    EXPECT_FALSE(WriteFileEx(pair.client, "x", 1, &ov, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(ReadFileEx(pair.client, buffer, sizeof buffer, nullptr, [](DWORD, DWORD, LPOVERLAPPED) {}));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(0u, SleepEx(0, TRUE));
    DWORD available = 1;
    ASSERT_TRUE(PeekNamedPipe(pair.server, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(0u, available);  // the refused write sent nothing
}

// Two reads without an event pend on one handle; the first completes and
// signals the handle. GetOverlappedResult(TRUE) on the second waits for the
// second, where Windows returns it, still pending, as a success with 0 bytes.
TEST(Apc, OverlappedResultWithoutEventWaitsForItsOwnRecord) {
    pipetest::Pair pair;
    pipetest::Connect(pair);
    OVERLAPPED first = {};
    OVERLAPPED second = {};
    char a[16];
    char b[16];
    ASSERT_FALSE(ReadFile(pair.client, a, sizeof a, nullptr, &first));
    ASSERT_FALSE(ReadFile(pair.client, b, sizeof b, nullptr, &second));
    OVERLAPPED wov = {};
    wov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    WriteFile(pair.server, "one", 3, &written, &wov);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pair.client, kLostMs));
    std::atomic<bool> returned{false};
    DWORD bytes = 0;
    BOOL ok = FALSE;
    std::thread waiter([&] {
        ok = GetOverlappedResult(pair.client, &second, &bytes, TRUE);
        returned = true;
    });
    Sleep(100);
    EXPECT_FALSE(returned.load());
    WriteFile(pair.server, "second", 6, &written, &wov);
    waiter.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(6u, bytes);
    EXPECT_TRUE(HasOverlappedIoCompleted(&first));
    CloseHandle(wov.hEvent);
}

}  // namespace
