// A wait on one object also wakes when the peer takes what this end sent,
// so that it is awake for the reply; such a wake must end nothing.
#include "pipe_test_support.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using pipetest::Connect;
using pipetest::Pair;

constexpr DWORD kLostMs = 10000;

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

    std::atomic<bool> waitOver{false};
    std::atomic<int> taken{0};
    std::thread writerAndReader([&] {
        HANDLE written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE got = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        char message[32] = "request";
        char into[64];
        while (!waitOver.load()) {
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
        }
        CloseHandle(written);
        CloseHandle(got);
    });

    constexpr DWORD kWaitMs = 300;
    const auto start = std::chrono::steady_clock::now();
    const DWORD waited = WaitForSingleObject(read.hEvent, kWaitMs);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    waitOver.store(true);
    writerAndReader.join();

    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), waited);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), static_cast<long>(kWaitMs));
    EXPECT_GT(taken.load(), 0) << "the server took none of the client's messages during the wait";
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

}  // namespace
