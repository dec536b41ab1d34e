// Linux-only: the threads that wait on one array share it. A message for a
// pending read wakes exactly one of them and not the I/O thread, and signals
// from outside reach the threads of the array once each, while threads come
// and go on time-outs. Wake-ups are counted inside winapi, not timed.
#include "pipe_test_support.h"
#include "wake_counts.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace pipetest;

// Bounds every wait so that a lost wake-up fails the test instead of hanging it.
constexpr DWORD kLostMs = 10000;

// The I/O thread of winapi, found by its name.
pid_t IoThread() {
    pid_t found = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = tasks != nullptr ? ::readdir(tasks) : nullptr) {
        if (entry->d_name[0] != '.' &&
            ReadAll(std::string("/proc/self/task/") + entry->d_name + "/comm") == "winapi io\n") {
            found = std::atoi(entry->d_name);
        }
    }
    if (tasks != nullptr) {
        ::closedir(tasks);
    }
    return found;
}

// The times these threads went to sleep: one woken for nothing counts too,
// once it sleeps again.
uint64_t Sleeps(const std::vector<pid_t>& tids) {
    uint64_t total = 0;
    for (pid_t tid : tids) {
        std::istringstream status(ReadAll("/proc/self/task/" + std::to_string(tid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

bool AllAsleep(const std::vector<std::atomic<pid_t>>& tids) {
    for (const std::atomic<pid_t>& tid : tids) {
        if (tid.load() == 0 || ThreadState(tid.load()) != 'S') {
            return false;
        }
    }
    return true;
}

// `spin`: yield between looks rather than sleep, for many short rounds.
template <typename Done>
bool Within(DWORD ms, Done done, bool spin = false) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (spin) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// Four threads wait on {event, the pending read's event, event, stop}, as the
// pool's threads wait on its slots; one message arrives. The thread the
// kernel wakes completes the read and is the one released; no other waiter
// and not the I/O thread wakes for it.
TEST(OneWake, AMessageWakesOneWaiterAndNotTheIoThread) {
    winapi::Wakes().counting = true;
    Pair pipe;
    ASSERT_NO_FATAL_FAILURE(Connect(pipe));
    const HANDLE server = pipe.server;
    const HANDLE client = pipe.client;
    HANDLE other1 = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE other2 = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Auto reset: a manual-reset event would rightly release all four.
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    char buffer[64] = {};
    ASSERT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &read));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());

    const HANDLE waits[4] = {other1, read.hEvent, other2, stop};
    constexpr int kThreads = 4;
    std::vector<std::atomic<pid_t>> tids(kThreads);
    std::vector<std::atomic<DWORD>> results(kThreads);
    std::atomic<int> returned{0};
    // A released thread stays, asleep, until the counting is over: its
    // sleeps are counted with the others'.
    std::mutex parkLock;
    std::condition_variable park;
    bool letGo = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        results[i].store(WAIT_FAILED - 1);
        threads.emplace_back([&, i] {
            tids[i].store(static_cast<pid_t>(::syscall(SYS_gettid)));
            results[i].store(WaitForMultipleObjects(4, waits, FALSE, kLostMs));
            returned.fetch_add(1);
            std::unique_lock<std::mutex> lock(parkLock);
            park.wait_for(lock, std::chrono::milliseconds(kLostMs), [&] { return letGo; });
        });
    }
    ASSERT_TRUE(Within(kLostMs, [&] { return AllAsleep(tids); })) << "the waiters never went to sleep";
    // Whatever the waits did on their way in is over before counting begins,
    // and so is the I/O thread's one-second check of the new connection's hello.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::vector<pid_t> counted;
    for (const std::atomic<pid_t>& tid : tids) {
        counted.push_back(tid.load());
    }
    counted.push_back(IoThread());
    ASSERT_NE(0, counted.back()) << "no thread named winapi io";
    winapi::WakeCounts& wakes = winapi::Wakes();
    const uint64_t waitsBefore = wakes.waits.load();
    const uint64_t ioBefore = wakes.ioThread.load();
    const uint64_t sleepsBefore = Sleeps(counted);

    const char message[] = "one message";
    DWORD written = 0;
    OVERLAPPED write{};
    write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!WriteFile(client, message, sizeof message, &written, &write)) {
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    }
    const bool released = Within(kLostMs, [&] { return returned.load() >= 1; });
    // Time for a second wake-up to show, had there been one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t waitWakes = wakes.waits.load() - waitsBefore;
    const uint64_t ioWakes = wakes.ioThread.load() - ioBefore;
    // The released thread's sleep in `park`, and nothing else: a waiter or
    // the I/O thread that the kernel woke and that found nothing counts too.
    const uint64_t sleeps = Sleeps(counted) - sleepsBefore;
    const int returnedEarly = returned.load();

    SetEvent(stop);
    {
        std::lock_guard<std::mutex> lock(parkLock);
        letGo = true;
    }
    park.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(released) << "no waiter was released by the message";
    EXPECT_EQ(1, returnedEarly) << "only the read's completion was signalled";
    EXPECT_EQ(1u, waitWakes) << "waiting threads that woke for one message";
    EXPECT_EQ(0u, ioWakes) << "the I/O thread woke for a read a waiter completes";
    EXPECT_EQ(1u, sleeps) << "threads that slept again after the message (one: the released waiter)";
    int byRead = 0;
    int byStop = 0;
    for (int i = 0; i < kThreads; ++i) {
        byRead += results[i].load() == WAIT_OBJECT_0 + 1;
        byStop += results[i].load() == WAIT_OBJECT_0 + 3;
    }
    EXPECT_EQ(1, byRead);
    EXPECT_EQ(kThreads - 1, byStop) << "a manual-reset stop releases every waiter left";
    DWORD got = 0;
    ASSERT_TRUE(GetOverlappedResult(server, &read, &got, FALSE));
    EXPECT_EQ(sizeof message, got);
    EXPECT_STREQ(message, buffer);

    for (HANDLE h : {read.hEvent, write.hEvent, other1, other2, stop}) {
        CloseHandle(h);
    }
}

// An auto-reset event in an array whose threads share it (a pending read's
// event makes them do so) is set again each time its last signal was taken,
// while the waiters come and go on short time-outs: each signal releases
// exactly one waiter, none is lost to a thread leaving, none is taken twice.
TEST(OneWake, SignalsFromOutsideReachTheSharedWaitersOnceEach) {
    Pair pipe;
    ASSERT_NO_FATAL_FAILURE(Connect(pipe));
    const HANDLE server = pipe.server;
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buffer[16];
    ASSERT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &read));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    HANDLE signal = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE waits[2] = {read.hEvent, signal};

    constexpr int kSignals = 5000;
    constexpr int kThreads = 4;
    std::atomic<int> released{0};
    std::atomic<int> set{0};
    std::atomic<bool> done{false};
    std::atomic<int> excess{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            unsigned turn = 0;
            while (!done.load()) {
                // From a look without sleeping to a few milliseconds: threads
                // leave on time-outs while signals are under way.
                const DWORD ms = (turn++ * 7 + t) % 4;
                const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, ms);
                if (woke == WAIT_OBJECT_0 + 1) {
                    if (released.fetch_add(1) + 1 > set.load()) {
                        excess.fetch_add(1);
                    }
                } else if (woke != WAIT_TIMEOUT) {
                    failed.fetch_add(1);
                }
            }
        });
    }
    int lostAt = -1;
    for (int i = 0; i < kSignals && lostAt < 0; ++i) {
        set.fetch_add(1);
        SetEvent(signal);
        if (!Within(kLostMs, [&] { return released.load() > i; }, true)) {
            lostAt = i;
        }
    }
    done.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(-1, lostAt) << "signal " << lostAt << " released no waiter";
    EXPECT_EQ(0, excess.load()) << "a signal released more than one waiter";
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(kSignals, released.load());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(signal, 0)) << "a signal left over";
    DWORD got = 0;
    EXPECT_FALSE(GetOverlappedResult(server, &read, &got, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError()) << "the read got nothing";
    // The record lives on this stack: the read ends before the test does.
    CancelIo(server);
    EXPECT_FALSE(GetOverlappedResult(server, &read, &got, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());

    for (HANDLE h : {signal, read.hEvent}) {
        CloseHandle(h);
    }
}

// Once the threads of an array have waited on a read's event, they watch its
// socket, not the I/O thread. With none of them waiting, a message for the
// read is taken when the program asks about it: GetOverlappedResult without
// waiting, or a wait without a time-out, drives the read before it answers.
TEST(OneWake, AReadNobodyWaitsOnCompletesWhenAskedAbout) {
    enum Ask { kResult, kLookAtEvent, kLookAtArray };
    for (Ask ask : {kResult, kLookAtEvent, kLookAtArray}) {
        SCOPED_TRACE(ask);
        Pair pipe;
        ASSERT_NO_FATAL_FAILURE(Connect(pipe));
        const HANDLE server = pipe.server;
        const HANDLE client = pipe.client;
        HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        OVERLAPPED read{};
        read.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        char buffer[32] = {};
        ASSERT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &read));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        // One wait that ends by another event, not by a time-out: the array's
        // threads keep the socket while they may be back soon.
        const HANDLE waits[2] = {other, read.hEvent};
        std::thread signaller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            SetEvent(other);
        });
        EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, waits, FALSE, kLostMs));
        signaller.join();

        const char message[] = "asked about";
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(client, message, sizeof message, &written, nullptr));
        // A local socket holds the bytes once the write returns.
        if (ask == kLookAtEvent) {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(read.hEvent, 0));
        } else if (ask == kLookAtArray) {
            EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, waits, FALSE, 0));
        }
        DWORD got = 0;
        EXPECT_TRUE(GetOverlappedResult(server, &read, &got, FALSE)) << "error " << GetLastError();
        EXPECT_EQ(sizeof message, got);
        EXPECT_STREQ(message, buffer);
        if (HasOverlappedIoCompleted(&read) == FALSE) {
            CancelIo(server);
            GetOverlappedResult(server, &read, &got, TRUE);
        }
        for (HANDLE h : {read.hEvent, other}) {
            CloseHandle(h);
        }
    }
}

// A message that comes while no read is pending wakes a thread of the set,
// which finds nothing to complete: the next read must still look at the
// socket, though the I/O thread never saw that message arrive.
TEST(OneWake, AMessageBeforeTheReadIsFoundByTheRead) {
    winapi::Wakes().counting = true;
    Pair pipe;
    ASSERT_NO_FATAL_FAILURE(Connect(pipe));
    const HANDLE server = pipe.server;
    const HANDLE client = pipe.client;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    char buffer[32] = {};
    const char first[] = "first";
    const char second[] = "second";
    DWORD written = 0;
    // The first read pends on an empty socket, and the set takes it over.
    ASSERT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &read));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    const HANDLE waits[2] = {read.hEvent, stop};
    std::atomic<pid_t> waiterTid{0};
    std::atomic<int> phase{0};
    std::atomic<DWORD> firstWait{WAIT_FAILED};
    std::atomic<DWORD> secondWait{WAIT_FAILED};
    std::thread waiter([&] {
        waiterTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        firstWait.store(WaitForMultipleObjects(2, waits, FALSE, kLostMs));
        phase.store(1);
        // Waits again with no read pending: the second message wakes it for nothing.
        secondWait.store(WaitForMultipleObjects(2, waits, FALSE, kLostMs));
    });
    std::vector<std::atomic<pid_t>> tids(1);
    ASSERT_TRUE(Within(kLostMs, [&] { tids[0].store(waiterTid.load()); return AllAsleep(tids); }));
    ASSERT_TRUE(WriteFile(client, first, sizeof first, &written, nullptr));
    ASSERT_TRUE(Within(kLostMs, [&] { return phase.load() == 1; }));
    EXPECT_EQ(WAIT_OBJECT_0, firstWait.load());
    DWORD got = 0;
    ASSERT_TRUE(GetOverlappedResult(server, &read, &got, FALSE));
    EXPECT_STREQ(first, buffer);

    ASSERT_TRUE(Within(kLostMs, [&] { return AllAsleep(tids); }));
    const uint64_t wakesBefore = winapi::Wakes().waits.load();
    ASSERT_TRUE(WriteFile(client, second, sizeof second, &written, nullptr));
    // The waiter woke for it, found no read, and sleeps again.
    ASSERT_TRUE(Within(kLostMs, [&] { return winapi::Wakes().waits.load() > wakesBefore && AllAsleep(tids); }));
    // Nothing else looks at the socket now: the read must.
    std::memset(buffer, 0, sizeof buffer);
    const BOOL atOnce = ReadFile(server, buffer, sizeof buffer, nullptr, &read);
    EXPECT_TRUE(atOnce) << "the read pended with the message in the socket, error " << GetLastError();
    SetEvent(stop);
    waiter.join();
    if (!atOnce) {
        CancelIo(server);
    }
    GetOverlappedResult(server, &read, &got, TRUE);
    EXPECT_STREQ(second, buffer);
    // The completion signals the event, at once or not, and so releases the waiter.
    EXPECT_EQ(WAIT_OBJECT_0, secondWait.load());
    for (HANDLE h : {read.hEvent, stop}) {
        CloseHandle(h);
    }
}

}  // namespace

// Two threads wait on {A's read event, B's read event, stop} from before any
// read is pending, as the pool's threads wait before the first client comes.
// Once one of them is held by B's request, A's next request must still be
// served by the other, although the reads' sockets have moved to the waiters'
// set meanwhile and the held thread is the one that moved them.
TEST(OneWake, AWaiterFromBeforeTheFirstReadServesWhileTheOtherIsHeld) {
    Pair pipes[2];
    for (Pair& pair : pipes) {
        ASSERT_NO_FATAL_FAILURE(Connect(pair));
    }
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED reads[2] = {};
    char buffers[2][32] = {};
    for (OVERLAPPED& read : reads) {
        read.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    const HANDLE waits[3] = {reads[0].hEvent, reads[1].hEvent, stop};
    // Who started each read: only that thread's CancelIo ends it.
    std::atomic<int> issuer[2] = {{-1}, {-1}};
    auto startRead = [&](int i, int me) {
        issuer[i].store(me);
        return ReadFile(pipes[i].server, buffers[i], sizeof buffers[i], nullptr, &reads[i]) ||
               GetLastError() == ERROR_IO_PENDING;
    };
    auto endOwnReads = [&](int me) {
        for (int i = 0; i < 2; ++i) {
            if (issuer[i].load() == me) {
                DWORD got = 0;
                CancelIo(pipes[i].server);
                GetOverlappedResult(pipes[i].server, &reads[i], &got, TRUE);
            }
        }
    };
    std::atomic<int> served[2] = {{0}, {0}};
    std::atomic<int> failures{0};
    std::atomic<bool> holdB{true};
    std::vector<std::atomic<pid_t>> tids(2);
    auto worker = [&](int me) {
        tids[me].store(static_cast<pid_t>(::syscall(SYS_gettid)));
        for (;;) {
            // Longer than the test's own bounds, which then fail first and say why.
            const DWORD woke = WaitForMultipleObjects(3, waits, FALSE, 3 * kLostMs);
            if (woke == WAIT_OBJECT_0 + 2) {
                endOwnReads(me);
                return;
            }
            const int i = static_cast<int>(woke - WAIT_OBJECT_0);
            DWORD got = 0;
            const bool completed =
                (i == 0 || i == 1) && GetOverlappedResult(pipes[i].server, &reads[i], &got, FALSE);
            if (!completed && GetLastError() == ERROR_OPERATION_ABORTED &&
                WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
                endOwnReads(me);  // the other thread, ending, cancelled a read it had started
                return;
            }
            if (!completed) {
                ++failures;
                endOwnReads(me);
                return;
            }
            ++served[i];
            if (i == 1 && !Within(3 * kLostMs, [&] { return !holdB.load(); })) {
                ++failures;
            }
            if (!startRead(i, me)) {
                ++failures;
                endOwnReads(me);
                return;
            }
        }
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    ASSERT_TRUE(Within(kLostMs, [&] { return AllAsleep(tids); })) << "the waiters never went to sleep";
    ASSERT_TRUE(startRead(0, -1));
    ASSERT_TRUE(startRead(1, -1));
    DWORD written = 0;
    const char request[] = "request";
    // One waiter serves A and waits again, now with both reads bound.
    ASSERT_TRUE(WriteFile(pipes[0].client, request, sizeof request, &written, nullptr));
    ASSERT_TRUE(Within(kLostMs, [&] { return served[0].load() == 1 && AllAsleep(tids); }));
    // One waiter takes B and is held there.
    ASSERT_TRUE(WriteFile(pipes[1].client, request, sizeof request, &written, nullptr));
    ASSERT_TRUE(Within(kLostMs, [&] { return served[1].load() == 1; }));
    // The other one must serve A.
    ASSERT_TRUE(WriteFile(pipes[0].client, request, sizeof request, &written, nullptr));
    EXPECT_TRUE(Within(kLostMs, [&] { return served[0].load() == 2; }))
        << "A's second request waited for the held thread";
    holdB.store(false);
    SetEvent(stop);
    first.join();
    second.join();
    EXPECT_EQ(0, failures.load());
    endOwnReads(-1);
    for (OVERLAPPED& read : reads) {
        CloseHandle(read.hEvent);
    }
    CloseHandle(stop);
}
