// Linux-only: the reader's look-ahead, which starts small inside the stream
// and grows up to its cap, and the first recv a read leaves out when the
// socket is known to be empty. Messages of every size around the steps
// arrive exact, peeks see what a read would take, and no read waits for a
// readiness report that was already spent.
#include "pipe_test_support.h"

#include "../../../winapi/src/pipe_stream.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace pipetest;
using winapi::kAheadInline;
using winapi::kAheadSize;
using winapi::kDirectRead;

constexpr DWORD kHeader = sizeof(winapi::FrameHeader);

// Writes each message from a thread of its own: a long one waits for the
// reader's quota, so the reader must run meanwhile.
class Writer {
public:
    Writer(HANDLE pipe, std::vector<std::vector<char>> messages)
        : thread([pipe, messages = std::move(messages)] {
              for (const std::vector<char>& message : messages) {
                  DWORD n = 0;
                  WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &n, nullptr);
              }
          }) {}
    ~Writer() { thread.join(); }

private:
    std::thread thread;
};

// Small messages first, so that the look-ahead is still its first size, then
// one past it, one that needs most of the cap, ones past the cap, and small
// ones again after the growth; read whole, in parts below and above the
// sizes the look-ahead steps through, and below and at the direct-read size.
TEST(PipeLookAhead, GrowsForTheMessagesSeenAndDeliversEveryByteInOrder) {
    std::vector<size_t> sizes;
    for (int i = 0; i < 12; ++i) {
        sizes.push_back(i % 3 == 0 ? 0 : 40 + i);  // several to one recv
    }
    const size_t growing[] = {kAheadInline - kHeader, kAheadInline - kHeader + 1, kAheadInline + 50,
                              3000, kDirectRead - 1, kAheadSize - 2 * kHeader, kAheadSize - kHeader,
                              kAheadSize, kAheadSize + 1000, 70000, 5, 0, 60, kAheadInline * 3};
    sizes.insert(sizes.end(), std::begin(growing), std::end(growing));
    const size_t chunks[] = {1, 100, kAheadInline - 1, kAheadInline + 1, 3000, kDirectRead - 1, kDirectRead,
                             kAheadSize, 100000};
    for (size_t chunk : chunks) {
        SCOPED_TRACE("reads of " + std::to_string(chunk));
        Pair pair;
        Connect(pair);
        std::vector<std::vector<char>> messages;
        for (size_t i = 0; i < sizes.size(); ++i) {
            messages.push_back(Pattern(sizes[i], static_cast<int>(i)));
        }
        Writer writer(pair.server, messages);
        for (const std::vector<char>& want : messages) {
            std::vector<char> got;
            DWORD error = 0;
            ASSERT_TRUE(ReadMessage(pair.client, chunk, got, error)) << "message of " << want.size() << ": " << error;
            ASSERT_EQ(want.size(), got.size());
            EXPECT_TRUE(got == want) << "message of " << want.size();
        }
    }
}

// A peek sees as much of a message as a look-ahead at its cap holds, however
// small the look-ahead was before, and a read after it takes the same bytes.
TEST(PipeLookAhead, PeekShowsAWholeMessageUpToTheCap) {
    const size_t sizes[] = {kAheadInline - kHeader + 1, kAheadInline * 4 + 3, 5000, kAheadSize - kHeader};
    for (size_t size : sizes) {
        SCOPED_TRACE("message of " + std::to_string(size));
        Pair pair;
        Connect(pair);
        const std::vector<char> message = Pattern(size, 3);
        Writer writer(pair.server, {Pattern(10, 1), message});
        std::vector<char> got;
        DWORD error = 0;
        ASSERT_TRUE(ReadMessage(pair.client, 64, got, error)) << error;  // the look-ahead seen so far: small
        std::vector<char> peeked(size);
        DWORD copied = 0;
        DWORD available = 0;
        DWORD left = 0;
        // The writer's bytes may still be on their way: peek until all are there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            ASSERT_TRUE(PeekNamedPipe(pair.client, peeked.data(), static_cast<DWORD>(size), &copied, &available,
                                      &left))
                << GetLastError();
            if (available >= size || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(size, available);
        EXPECT_EQ(size, copied);
        EXPECT_EQ(0u, left);
        EXPECT_TRUE(peeked == message);
        ASSERT_TRUE(ReadMessage(pair.client, size, got, error)) << error;
        EXPECT_TRUE(got == message);
    }
}

// An overlapped read whose completion is awaited without a wait on its
// event: a wait would poll the socket itself and hide a missed readiness.
class UndrivenRead {
public:
    explicit UndrivenRead(HANDLE pipe) : buffer(512) {
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        started = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, &ov) ? ERROR_SUCCESS
                                                                                           : GetLastError();
        this->pipe = pipe;
    }
    ~UndrivenRead() {
        if (!FailedAtOnce() && !Completed()) {
            CancelIo(pipe);
            while (!Completed()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        CloseHandle(ov.hEvent);
    }
    // False when the read has not ended within the time given.
    bool Ended(std::chrono::milliseconds within) {
        if (FailedAtOnce()) {
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!Completed() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Completed();
    }
    // Once ended: its error (0 on success) and what it received.
    DWORD Error() {
        if (FailedAtOnce()) {
            return started;
        }
        DWORD n = 0;
        return GetOverlappedResult(pipe, &ov, &n, FALSE) ? 0 : GetLastError();
    }
    std::vector<char> Received() {
        DWORD n = 0;  // nothing when it failed at once
        GetOverlappedResult(pipe, &ov, &n, FALSE);
        return std::vector<char>(buffer.begin(), buffer.begin() + n);
    }
    DWORD started = ERROR_SUCCESS;

private:
    // The I/O thread stores the status as it completes the read.
    bool Completed() const { return __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING; }
    // Such a failure leaves the record pending, as on Windows.
    bool FailedAtOnce() const {
        return started != ERROR_SUCCESS && started != ERROR_MORE_DATA && started != ERROR_IO_PENDING;
    }
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::vector<char> buffer;
    OVERLAPPED ov{};
};

// The first read ends with a recv that empties the socket; then the peer
// sends, closes or disconnects, and the I/O thread hears of it while no read
// is queued. The next read must not take the socket for empty and wait for a
// report that never comes again.
TEST(PipeLookAhead, AReadAfterAnEmptyingRecvSeesWhatCameMeanwhile) {
    struct Case {
        const char* what;
        void (*after)(Pair&);
        DWORD error;
        bool data;
    };
    const Case cases[] = {
        {"a message", [](Pair& p) {
             DWORD n = 0;
             WriteFile(p.server, "second", 6, &n, nullptr);
         }, 0, true},
        {"a close", [](Pair& p) {
             CloseHandle(p.server);
             p.server = INVALID_HANDLE_VALUE;
         }, ERROR_BROKEN_PIPE, false},
        {"a disconnect", [](Pair& p) { DisconnectNamedPipe(p.server); }, ERROR_PIPE_NOT_CONNECTED, false},
    };
    for (const Case& c : cases) {
        for (bool firstPends : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (firstPends ? ", first read pending" : ", first read at once"));
            Pair pair;
            Connect(pair);
            DWORD n = 0;
            if (!firstPends) {
                ASSERT_TRUE(WriteFile(pair.server, "first", 5, &n, nullptr));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its readiness comes first
            }
            {
                UndrivenRead first(pair.client);
                if (firstPends) {
                    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), first.started);
                    ASSERT_TRUE(WriteFile(pair.server, "first", 5, &n, nullptr));
                }
                ASSERT_TRUE(first.Ended(std::chrono::seconds(10)));
                EXPECT_EQ(0u, first.Error());
                EXPECT_EQ(std::vector<char>({'f', 'i', 'r', 's', 't'}), first.Received());
            }
            c.after(pair);
            // At least this long for the I/O thread to take the report with no read queued.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            UndrivenRead second(pair.client);
            ASSERT_TRUE(second.Ended(std::chrono::seconds(10))) << "the read never heard of " << c.what;
            EXPECT_EQ(c.error, second.Error());
            if (c.data) {
                EXPECT_EQ(std::vector<char>({'s', 'e', 'c', 'o', 'n', 'd'}), second.Received());
            }
        }
    }
}

// The same with the peer's close already behind the data when the first read
// takes it: a recv short of what it asked for leaves the end of the stream in
// the socket, and its readiness was reported before that recv.
TEST(PipeLookAhead, TheEndBehindTheLastMessageIsNotTakenForAnEmptySocket) {
    Pair pair;
    Connect(pair);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(pair.server, "last", 4, &n, nullptr));
    CloseHandle(pair.server);
    pair.server = INVALID_HANDLE_VALUE;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        UndrivenRead last(pair.client);
        ASSERT_TRUE(last.Ended(std::chrono::seconds(10)));
        EXPECT_EQ(0u, last.Error());
        EXPECT_EQ(std::vector<char>({'l', 'a', 's', 't'}), last.Received());
    }
    UndrivenRead after(pair.client);
    ASSERT_TRUE(after.Ended(std::chrono::seconds(10))) << "the read after the last message waits for nothing";
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), after.Error());
}

}  // namespace
