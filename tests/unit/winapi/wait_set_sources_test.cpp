// Linux-only: a wait set keeps what its epoll reports by the serial of each
// source it has taken over, and prunes the sources that have gone as their
// number grows. A source that still lives must stay findable through any
// number of sources that come and go on the set's other events, or the reads
// on it would never be completed: nobody else watches its socket meanwhile.
#include "pipe_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace pipetest;

// Bounds every wait so that a read nobody completes fails the test instead of hanging it.
constexpr DWORD kLostMs = 10000;

struct Event {
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Event() { CloseHandle(handle); }
};

bool StartRead(HANDLE pipe, char* buffer, DWORD size, OVERLAPPED& ov, HANDLE event) {
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = event;
    return !ReadFile(pipe, buffer, size, nullptr, &ov) && GetLastError() == ERROR_IO_PENDING;
}

bool Send(HANDLE pipe, const char* text) {
    DWORD written = 0;
    return WriteFile(pipe, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr) &&
           written == std::strlen(text);
}

// The pool's shape: one slot keeps its client for the whole test while the
// other serves one short connection after another, many more than the set
// keeps before it prunes (twice its 64 objects). The long-lived client's
// message must still be read by the waiting thread at the end.
TEST(WaitSetSources, ALiveSourceOutlastsManySourcesGoneOnAnotherEvent) {
    constexpr int kConnections = 300;
    Event kept;
    Event churned;
    Event stop;
    ASSERT_NE(nullptr, kept.handle);
    ASSERT_NE(nullptr, churned.handle);
    ASSERT_NE(nullptr, stop.handle);
    const HANDLE waits[] = {kept.handle, churned.handle, stop.handle};

    Pair lasting;
    ASSERT_NO_FATAL_FAILURE(Connect(lasting));
    char lastingBuffer[64];
    OVERLAPPED lastingRead;
    ASSERT_TRUE(StartRead(lasting.server, lastingBuffer, sizeof lastingBuffer, lastingRead, kept.handle));

    for (int i = 0; i < kConnections; ++i) {
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(Connect(pair));
        char buffer[64];
        OVERLAPPED read;
        ASSERT_TRUE(StartRead(pair.server, buffer, sizeof buffer, read, churned.handle)) << "connection " << i;
        ASSERT_TRUE(Send(pair.client, "short")) << "connection " << i;
        ASSERT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, waits, FALSE, kLostMs)) << "connection " << i;
        DWORD got = 0;
        ASSERT_TRUE(GetOverlappedResult(pair.server, &read, &got, FALSE)) << "connection " << i;
        ASSERT_EQ(5u, got) << "connection " << i;
    }

    ASSERT_TRUE(Send(lasting.client, "lasting"));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, waits, FALSE, kLostMs));
    DWORD got = 0;
    ASSERT_TRUE(GetOverlappedResult(lasting.server, &lastingRead, &got, FALSE));
    EXPECT_EQ(7u, got);
    EXPECT_EQ(0, std::memcmp(lastingBuffer, "lasting", 7));
}

}  // namespace
