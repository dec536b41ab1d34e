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

// Catches what the handler writes to std::wcout while it lives, and when
// the first of it came.
class CapturedWideOutput {
public:
    // The text member is declared before previous, so the buffer already exists when its address
    // goes to rdbuf. Swapping the two members would hand std::wcout an unconstructed buffer.
    CapturedWideOutput() : previous(std::wcout.rdbuf(&text)) {}
    // Runs before the members are destroyed, so std::wcout lets go of the buffer while it is still
    // alive.
    ~CapturedWideOutput() { std::wcout.rdbuf(previous); }
    std::wstring Text() const { return text.str(); }
    Clock::time_point FirstWrite() const { return text.first; }

private:
    // Characters can arrive as a run through xsputn or singly through overflow, so both note the
    // time before passing the text on.
    struct CTimedBuffer : std::wstringbuf {
        // max() stands for "nothing written yet". With no output at all the delay check would
        // still pass, and the comparison of the text is what fails.
        Clock::time_point first = Clock::time_point::max();
        void Mark() {
            if (first == Clock::time_point::max()) {
                first = Clock::now();
            }
        }
        std::streamsize xsputn(const wchar_t* s, std::streamsize n) override {
            Mark();
            return std::wstringbuf::xsputn(s, n);
        }
        int_type overflow(int_type c) override {
            Mark();
            return std::wstringbuf::overflow(c);
        }
    };
    CTimedBuffer text;
    std::wstreambuf* previous;
};

// Needs at most 256 bytes. The count is passed separately so that it can be smaller than what is
// copied, leaving stale bytes behind the message.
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
    // The first count takes in the terminating NUL: 26 characters make 54 bytes. The 14 of the
    // last case covers its 7 characters and leaves the NUL out; the logged text ends the same way
    // in both.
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
    // The handler runs on the calling thread, so both the log line and the reply must carry this
    // id.
    const std::wstring id = std::to_wstring(::GetCurrentThreadId());
    for (const Case& c : cases) {
        CIOBuffer in, reply;
        PrepareBuffer(in, c.bytes, c.byteCount);
        reply.Resize(256);
        CapturedWideOutput output;
        const auto start = Clock::now();
        HandleClientMessage(&consoleLock, unusedPipe, in, reply);
        // The line is written after the delay, not before it.
        EXPECT_GE(output.FirstWrite() - start, std::chrono::milliseconds(protocol::handlerDelayMs))
            << c.name;

        EXPECT_EQ(output.Text(), L"Thread " + id + L" recieved: " + c.logged + L"\n") << c.name;
        const std::wstring answer = L"Message answered by thread " + id;
        // Two bytes per character plus the NUL: a four-digit id gives 27 + 4 characters, so 64
        // bytes.
        EXPECT_EQ(reply.byteCount, 2 * (answer.size() + 1)) << c.name;
        EXPECT_EQ(protocol::DecodeWireText(reply.data, reply.byteCount), answer) << c.name;
        // Decoding also accepts text without a NUL, so the terminator is checked by its bytes.
        EXPECT_EQ(reply.data[reply.byteCount - 1], 0) << c.name;
        EXPECT_EQ(reply.data[reply.byteCount - 2], 0) << c.name;
    }
}

TEST(HandleClientMessage, LongTextIsLoggedShortenedWithTheCountLeftOutAndTheRequestStaysWhole) {
    // The limit counts characters as received, before escaping: the line feed is one of them but
    // shows as two, so the logged form is one character longer than loggedTextLimit and still
    // uncut.
    const std::wstring limit = std::wstring(loggedTextLimit - 1, L'x') + L"\n";  // fits
    struct Case {
        const char* name;
        std::wstring text;
        std::wstring logged;
    };
    const Case cases[] = {
        {"exactly the limit", limit, protocol::VisibleText(limit)},
        {"one more", limit + L"y", protocol::VisibleText(limit) + L" [... 1 more character]"},
        {"many more", limit + std::wstring(99999, L'z'),
         protocol::VisibleText(limit) + L" [... 99999 more characters]"},
    };
    std::mutex consoleLock;
    w32::CHandle unusedPipe;
    const std::wstring id = std::to_wstring(::GetCurrentThreadId());
    for (const Case& c : cases) {
        const std::vector<unsigned char> bytes = protocol::EncodeWireText(c.text);
        CIOBuffer in, reply;
        // Sized to the message, since the longest case is far beyond the 256 bytes PrepareBuffer
        // gives.
        in.Resize(bytes.size());
        std::memcpy(in.data, bytes.data(), bytes.size());
        in.byteCount = static_cast<DWORD>(bytes.size());
        reply.Resize(256);
        CapturedWideOutput output;
        HandleClientMessage(&consoleLock, unusedPipe, in, reply);

        EXPECT_EQ(output.Text(), L"Thread " + id + L" recieved: " + c.logged + L"\n") << c.name;
        // Shortening is for the log line alone; the request's count and bytes must come back
        // untouched.
        ASSERT_EQ(in.byteCount, bytes.size()) << c.name;
        EXPECT_EQ(std::memcmp(in.data, bytes.data(), bytes.size()), 0) << c.name;
        EXPECT_EQ(protocol::DecodeWireText(reply.data, reply.byteCount),
                  L"Message answered by thread " + id)
            << c.name;
    }
}

TEST(HandleClientMessage, ReplyThatDoesNotFitFailsWithoutWriting) {
    std::mutex consoleLock;
    w32::CHandle unusedPipe;
    CIOBuffer in, reply;
    PrepareBuffer(in, protocol::EncodeWireText(L"x"), 4);
    // Room for 8 characters, while the shortest possible reply needs 29 with its NUL, so it fails
    // whatever the thread id.
    reply.Resize(16);
    CapturedWideOutput output;
    EXPECT_THROW(HandleClientMessage(&consoleLock, unusedPipe, in, reply), w32::AppException);
    EXPECT_EQ(reply.byteCount, 0u);
    // Checks the whole buffer, so that a reply cut off partway would be noticed even with
    // byteCount at 0.
    for (uint64_t i = 0; i < reply.size; ++i) {
        EXPECT_EQ(reply.data[i], 0) << i;
    }
}

}  // namespace
