// Linux-only: the write path under flow control with two threads at once, a
// writer kept waiting by the quota and a reader draining with small reads.
// Completions come in write order and every byte arrives once.
#include "pipe_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pipetest;

// Lengths from 0 to well past the 256-byte quota; a body from the sequence number.
std::vector<char> Message(DWORD sequence) {
    std::vector<char> bytes(sequence * 37 % 900);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(sequence * 131 + i);
    }
    return bytes;
}

struct Write {
    std::vector<char> bytes;
    OVERLAPPED ov{};
    Write() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Write() { CloseHandle(ov.hEvent); }
    bool Done() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
};

// Reads `count` messages in pieces of `readSize` and checks each against Message.
void ReadAll(HANDLE pipe, DWORD count, DWORD readSize, std::string& failure) {
    std::vector<char> buffer(readSize);
    for (DWORD sequence = 0; sequence < count && failure.empty(); ++sequence) {
        std::vector<char> got;
        for (;;) {
            DWORD n = 0;
            const BOOL ok = ReadFile(pipe, buffer.data(), readSize, &n, nullptr);
            if (!ok && GetLastError() != ERROR_MORE_DATA) {
                failure = "read " + std::to_string(sequence) + " failed with " + std::to_string(GetLastError());
                return;
            }
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            if (ok) {
                break;
            }
        }
        if (got != Message(sequence)) {
            failure = "message " + std::to_string(sequence) + " arrived as " + std::to_string(got.size()) +
                      " other bytes";
        }
    }
}

TEST(PipeFlow, WaitingWritesCompleteInOrderWhileTheReaderDrains) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = OpenClient(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);

    constexpr DWORD kCount = 1500;
    constexpr size_t kWindow = 12;  // overlapped writes in flight at once
    std::string readFailure;
    std::thread reader([&] { ReadAll(server, kCount, 100, readFailure); });

    std::vector<std::unique_ptr<Write>> inFlight;
    DWORD oldest = 0;
    int pended = 0;
    std::string writeFailure;
    auto completeOldest = [&] {
        // Looked at first: a later write done while the oldest is not is out of
        // order. An empty message is done at once, as on Windows, whatever waits.
        std::vector<DWORD> laterDone;
        for (size_t i = 1; i < inFlight.size(); ++i) {
            if (!inFlight[i]->bytes.empty() && inFlight[i]->Done()) {
                laterDone.push_back(oldest + static_cast<DWORD>(i));
            }
        }
        if (!laterDone.empty() && !inFlight[0]->Done() && writeFailure.empty()) {
            writeFailure = "write " + std::to_string(laterDone[0]) + " completed before write " +
                           std::to_string(oldest);
        }
        DWORD n = 0;
        if (!GetOverlappedResult(client, &inFlight[0]->ov, &n, TRUE) || n != inFlight[0]->bytes.size()) {
            writeFailure = "write " + std::to_string(oldest) + " ended with " + std::to_string(GetLastError());
        }
        inFlight.erase(inFlight.begin());
        ++oldest;
    };
    for (DWORD sequence = 0; sequence < kCount && writeFailure.empty(); ++sequence) {
        if (inFlight.size() == kWindow) {
            completeOldest();
        }
        auto write = std::make_unique<Write>();
        write->bytes = Message(sequence);
        if (!WriteFile(client, write->bytes.data(), static_cast<DWORD>(write->bytes.size()), nullptr,
                       &write->ov)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                writeFailure = "write " + std::to_string(sequence) + " failed with " + std::to_string(GetLastError());
                break;
            }
            ++pended;
        }
        inFlight.push_back(std::move(write));
    }
    while (!inFlight.empty() && writeFailure.empty()) {
        completeOldest();
    }
    if (!writeFailure.empty()) {
        CloseHandle(client);  // ends the reader, which waits for messages that will not come
        client = nullptr;
    }
    reader.join();
    EXPECT_EQ("", writeFailure);
    EXPECT_EQ("", readFailure);
    EXPECT_GT(pended, 0) << "the quota never kept a write waiting";
    if (client != nullptr) {
        CloseHandle(client);
    }
    CloseHandle(server);
}

// Without an OVERLAPPED a write that does not fit waits in WriteFile; the
// reader on another thread releases it, and the server's writes to the
// client (its out-size quota) behave alike.
TEST(PipeFlow, BlockingWritesWaitForTheReaderEachWay) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = OpenClient(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));

    constexpr DWORD kCount = 400;
    for (const bool toServer : {true, false}) {
        SCOPED_TRACE(toServer ? "client to server" : "server to client");
        HANDLE writer = toServer ? client : server;
        HANDLE readerEnd = toServer ? server : client;
        std::atomic<DWORD> written{0};
        std::string writeFailure;
        std::thread writerThread([&] {
            for (DWORD sequence = 0; sequence < kCount; ++sequence) {
                const std::vector<char> bytes = Message(sequence);
                DWORD n = 0;
                if (!WriteFile(writer, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) ||
                    n != bytes.size()) {
                    writeFailure = "write " + std::to_string(sequence) + " failed with " +
                                   std::to_string(GetLastError());
                    CloseHandle(writer);  // ends the reader, which waits for messages that will not come
                    return;
                }
                written = sequence + 1;
            }
        });
        // Messages 0 to 3 come to 222 bytes, with message 4 to 370: past the
        // quota, so the fifth write waits for the reader.
        Sleep(100);
        EXPECT_LE(written.load(), 4u) << "the writer ran ahead of an idle reader";
        std::string readFailure;
        ReadAll(readerEnd, kCount, 64, readFailure);
        writerThread.join();
        EXPECT_EQ("", writeFailure);
        EXPECT_EQ("", readFailure);
        EXPECT_EQ(kCount, written.load());
    }
    CloseHandle(client);
    CloseHandle(server);
}

// A write cancelled before any of it went out never counts against the
// quota: a later write still completes once the reader has read what was
// really sent. (The long write that was under way is not recalled.)
TEST(PipeFlow, WriteCancelledBeforeItWentOutNeverCounts) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = OpenClient(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);

    std::vector<char> longMessage(8 << 20, 'L');  // far more than the socket takes at once
    std::vector<char> cancelled(600, 'C');
    std::vector<char> last(56, 'Z');
    Write first;
    Write second;
    Write third;
    ASSERT_FALSE(WriteFile(client, longMessage.data(), static_cast<DWORD>(longMessage.size()), nullptr, &first.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_FALSE(WriteFile(client, cancelled.data(), static_cast<DWORD>(cancelled.size()), nullptr, &second.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(CancelIo(client));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(client, &second.ov, &n, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    ASSERT_FALSE(WriteFile(client, last.data(), static_cast<DWORD>(last.size()), nullptr, &third.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());

    std::vector<char> buffer(longMessage.size());
    size_t have = 0;
    while (!ReadFile(server, buffer.data() + have, 1 << 20, &n, nullptr)) {
        ASSERT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
        have += n;
    }
    EXPECT_EQ(longMessage.size(), have + n);
    ASSERT_TRUE(ReadFile(server, buffer.data(), 1024, &n, nullptr)) << GetLastError();
    EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + n), last) << "the cancelled write arrived";
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(third.ov.hEvent, 10000))
        << "the last write still counts the cancelled one";
    EXPECT_TRUE(GetOverlappedResult(client, &first.ov, &n, TRUE));
    EXPECT_EQ(longMessage.size(), n);
    CloseHandle(client);
    CloseHandle(server);
}

}  // namespace
