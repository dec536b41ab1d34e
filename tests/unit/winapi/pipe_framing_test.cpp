// Linux-only: message frames on the socket. Sizes around the reader's
// look-ahead (16 KiB) and its direct-read threshold (4 KiB) arrive whole
// whatever the read size, and payload bytes are never taken for framing.
#include "pipe_test_support.h"

#include "../../../winapi/src/pipe_wire.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace pipetest;

// Writer and reader share no message bytes: both walk sizes in order and count a seed of their own
// from 0, so Pattern yields the same message at both ends, and a lost, doubled or split message
// shows up as a mismatch at its place.
TEST(PipeFraming, MessagesAroundTheReadersBoundariesArriveWholeForEveryReadSize) {
    const size_t sizes[] = {0, 1, 7, 8, 9, 4095, 4096, 4097, 16376, 16383, 16384, 16392, 70000, 0, 3};
    const size_t chunks[] = {3, 256, 4096, 16384, 65536};
    for (size_t chunk : chunks) {
        SCOPED_TRACE("reads of " + std::to_string(chunk));
        Pair pair;
        Connect(pair);
        std::thread writer([&] {  // back to back: far more than the socket holds
            int seed = 0;
            for (size_t size : sizes) {
                const std::vector<char> message = Pattern(size, seed++);
                DWORD n = 0;
                WriteFile(pair.server, message.data(), static_cast<DWORD>(size), &n, nullptr);
            }
        });
        int seed = 0;
        for (size_t size : sizes) {
            std::vector<char> got;
            DWORD error = 0;
            ASSERT_TRUE(ReadMessage(pair.client, chunk, got, error)) << "message of " << size << ": " << error;
            EXPECT_EQ(size, got.size());
            EXPECT_TRUE(got == Pattern(size, seed++)) << "message of " << size;
        }
        // The thread holds references to pair and sizes, so it has to end before pair goes out of
        // scope with this round.
        writer.join();
    }
}

TEST(PipeFraming, PayloadThatLooksLikeADisconnectIsDataAndTheCloseIsABrokenPipe) {
    const winapi::FrameHeader disconnect{0, winapi::kFrameDisconnect};
    const char* raw = reinterpret_cast<const char*>(&disconnect);
    struct Case {
        const char* what;
        std::vector<char> payload;
    };
    // A hundred pattern bytes come first, so the look-alike starts at offset 100 and its last byte
    // is also the last byte of the message.
    std::vector<char> tail = Pattern(100, 1);
    tail.insert(tail.end(), raw, raw + sizeof disconnect);
    const Case cases[] = {
        {"exactly a disconnect frame", std::vector<char>(raw, raw + sizeof disconnect)},
        {"ending in one", tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        Connect(pair);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(pair.server, c.payload.data(), static_cast<DWORD>(c.payload.size()), &n, nullptr));
        // The peek consumes nothing but has the client look at the payload before the server
        // closes; the count covers payload bytes only, without the frame's own header.
        DWORD available = 0;
        ASSERT_TRUE(PeekNamedPipe(pair.client, nullptr, 0, nullptr, &available, nullptr));
        EXPECT_EQ(c.payload.size(), available);  // in the reader's look-ahead now
        CloseHandle(pair.server);
        pair.server = INVALID_HANDLE_VALUE;

        std::vector<char> got;
        DWORD error = 0;
        EXPECT_TRUE(ReadMessage(pair.client, 256, got, error)) << error;
        EXPECT_TRUE(got == c.payload);
        // With the payload gone the next read meets the close. The error tells the two endings
        // apart: a real disconnect gives ERROR_PIPE_NOT_CONNECTED instead.
        EXPECT_FALSE(ReadMessage(pair.client, 256, got, error));
        EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), error);
    }
}

}  // namespace
