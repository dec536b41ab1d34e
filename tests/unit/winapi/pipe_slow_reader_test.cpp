// Linux-only: a writer ahead of a slow reader waits for the socket, and what
// it waits with is its own buffer, not a copy.
#include "pipe_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace pipetest;

// One thread plays both ends: the client's overlapped write is left pending while nobody reads,
// memory growth is measured in that state, and only then does the server drain the message and let
// the write complete.
TEST(PipeSlowReader, PendingWriteSendsFromTheCallersBufferAndArrivesWhole) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = OpenClient(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));

    constexpr size_t kSize = 64u << 20;  // far beyond any socket buffer
    std::vector<char> message(kSize);
    for (size_t i = 0; i < kSize; ++i) {
        // The i / 4096 term breaks the 256-byte period of i * 7, so a shifted page shows: byte 0
        // is 0, byte 4096 is 1.
        message[i] = static_cast<char>(i * 7 + i / 4096);
    }
    // Taken after the message is filled, so its own 64 MiB are not counted as growth.
    const long residentBefore = ResidentBytes();
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(WriteFile(client, message.data(), static_cast<DWORD>(kSize), nullptr, &ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(ov.hEvent, 200));
    EXPECT_LT(ResidentBytes() - residentBefore, 16L << 20) << "the pending write was copied";

    // Allocated only after the memory check, since zero-filling it makes another 64 MiB resident.
    std::vector<char> received(kSize);
    size_t have = 0;
    DWORD n = 0;
    while (!ReadFile(server, received.data() + have, 1 << 20, &n, nullptr)) {
        ASSERT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
        have += n;
    }
    // The read that ends the message returns TRUE and leaves the loop, so its bytes are added
    // here.
    have += n;
    EXPECT_EQ(kSize, have);
    EXPECT_TRUE(received == message);
    ASSERT_TRUE(GetOverlappedResult(client, &ov, &n, TRUE)) << GetLastError();
    EXPECT_EQ(kSize, n);
    CloseHandle(ov.hEvent);
    CloseHandle(client);
    CloseHandle(server);
}

}  // namespace
