// HandleClientMessage: its delay, its one log line and its reply bytes.
#include "message_handler.h"

#include "protocol.h"
#include "visible_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using w32::CIOBuffer;

// Catches what the handler writes to std::wcout while it lives.
class CapturedWideOutput {
public:
    CapturedWideOutput() : previous(std::wcout.rdbuf(text.rdbuf())) {}
    ~CapturedWideOutput() { std::wcout.rdbuf(previous); }
    std::wstring Text() const { return text.str(); }

private:
    std::wostringstream text;
    std::wstreambuf* previous;
};

void PrepareBuffer(CIOBuffer& buffer, const std::vector<unsigned char>& bytes, DWORD byteCount) {
    buffer.Resize(256);
    if (!bytes.empty()) {
        std::memcpy(buffer.data, bytes.data(), bytes.size());
    }
    buffer.byteCount = byteCount;
}

TEST(HandleClientMessage, LogsOneLineAfterTheDelayAndNamesItsThreadInTheReply) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        DWORD byteCount;
        std::wstring logged;  // after "recieved: "
    };
    const std::vector<unsigned char> request = protocol::EncodeWireText(L"Message 3 from process 812");
    const Case cases[] = {
        {"request", request, static_cast<DWORD>(request.size()), L"Message 3 from process 812"},
        {"empty", {}, 0, L""},
        // Bytes past byteCount are stale and never shown.
        {"stale bytes beyond the count", {'A', 0, 'B', 0, 'C', 0, 'D', 0}, 4, L"AB"},
        {"control characters", protocol::EncodeWireText(L"a\nb\x1b[2J"), 14,
         protocol::VisibleText(L"a\nb\x1b[2J")},
    };
    std::mutex consoleLock;
    w32::CHandle unusedPipe;
    const std::wstring id = std::to_wstring(::GetCurrentThreadId());
    for (const Case& c : cases) {
        CIOBuffer in, reply;
        PrepareBuffer(in, c.bytes, c.byteCount);
        reply.Resize(256);
        CapturedWideOutput output;
        const auto start = Clock::now();
        HandleClientMessage(&consoleLock, unusedPipe, in, reply);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(protocol::handlerDelayMs)) << c.name;

        EXPECT_EQ(output.Text(), L"Thread " + id + L" recieved: " + c.logged + L"\n") << c.name;
        const std::wstring answer = L"Message answered by thread " + id;
        EXPECT_EQ(reply.byteCount, 2 * (answer.size() + 1)) << c.name;
        EXPECT_EQ(protocol::DecodeWireText(reply.data, reply.byteCount), answer) << c.name;
        EXPECT_EQ(reply.data[reply.byteCount - 1], 0) << c.name;
        EXPECT_EQ(reply.data[reply.byteCount - 2], 0) << c.name;
    }
}

TEST(HandleClientMessage, ReplyThatDoesNotFitFailsWithoutWriting) {
    std::mutex consoleLock;
    w32::CHandle unusedPipe;
    CIOBuffer in, reply;
    PrepareBuffer(in, protocol::EncodeWireText(L"x"), 4);
    reply.Resize(16);
    CapturedWideOutput output;
    EXPECT_THROW(HandleClientMessage(&consoleLock, unusedPipe, in, reply), w32::AppException);
    EXPECT_EQ(reply.byteCount, 0u);
    for (uint64_t i = 0; i < reply.size; ++i) {
        EXPECT_EQ(reply.data[i], 0) << i;
    }
}

}  // namespace
