// What a peer sends after a valid hello, read by a server end with ReadFile
// and PeekNamedPipe: frames of any length and kind, cut anywhere.
//
// Input: one byte choosing the read size, one byte of peek flags, then the
// bytes the peer writes. The peer writes them all and closes its sending
// side before the server reads, so every read ends. What the reads deliver
// is checked against the frames the bytes spell out.
#include "pipe_wire.h"
#include "raw_socket_peer.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const wchar_t* const kPipeName = L"\\\\.\\pipe\\fuzz-frames";
std::string socketPath;

// Larger inputs would fill the socket before the server starts reading.
constexpr size_t kMaxStream = 64 * 1024;
const DWORD kReadSizes[] = {1, 2, 3, 7, 8, 64, 255, 256, 4096, 65536};

[[noreturn]] void Fail(const char* what, unsigned long a = 0, unsigned long b = 0) {
    std::fprintf(stderr, "pipe frames: %s (%lu, %lu)\n", what, a, b);
    std::abort();
}

// The frames in `stream`, as the writer meant them.
struct Expected {
    std::vector<Bytes> messages;  // every message present in full, in order
    Bytes cut;                    // the bytes present of a message cut short
    bool hasCut = false;
    bool disconnect = false;      // a disconnect frame follows the messages
};

Expected Parse(const unsigned char* stream, size_t size) {
    Expected e;
    size_t at = 0;
    while (size - at >= sizeof(winapi::FrameHeader)) {
        winapi::FrameHeader header;
        std::memcpy(&header, stream + at, sizeof header);
        at += sizeof header;
        if (header.kind == winapi::kFrameMessage) {
            if (header.length > size - at) {
                e.cut.assign(stream + at, stream + size);
                e.hasCut = true;
                break;
            }
            e.messages.emplace_back(stream + at, stream + at + header.length);
            at += header.length;
            continue;
        }
        e.disconnect = header.kind == winapi::kFrameDisconnect && header.length == 0;
        break;  // a disconnect ends the stream; any other kind is garbage
    }
    return e;
}

// One server instance with a raw peer that has said hello and been taken.
struct Connection {
    HANDLE server = INVALID_HANDLE_VALUE;
    int peer = -1;

    Connection() {
        server = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                                  256, 256, 0, nullptr);
        if (server == INVALID_HANDLE_VALUE) {
            Fail("CreateNamedPipeW", GetLastError());
        }
        peer = fuzzpeer::Connect(socketPath);
        const winapi::HelloRequest hello{winapi::kPipeMagic, winapi::kPipeVersion,
                                         winapi::kAccessRead | winapi::kAccessWrite};
        bool closed = false;
        if (!fuzzpeer::SendAll(peer, &hello, sizeof hello) ||
            fuzzpeer::Receive(peer, sizeof(winapi::HelloReply), 10000, closed).size() !=
                sizeof(winapi::HelloReply)) {
            Fail("no hello reply");
        }
        if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            Fail("ConnectNamedPipe", GetLastError());
        }
    }
    ~Connection() {
        ::close(peer);
        CloseHandle(server);
    }
};

// The reads' view of one message: its pieces joined, and whether it ended.
struct Delivered {
    Bytes bytes;
    bool whole = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    socketPath = fuzzpeer::UsePrivatePipeRoot() + "/fuzz-frames";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size - 2 > kMaxStream) {
        return 0;
    }
    const DWORD readSize = kReadSizes[data[0] % (sizeof kReadSizes / sizeof kReadSizes[0])];
    const bool peekFirst = (data[1] & 1) != 0;
    const bool peekWithBuffer = (data[1] & 2) != 0;
    const unsigned char* stream = data + 2;
    const size_t streamSize = size - 2;
    const Expected expected = Parse(stream, streamSize);

    Connection c;
    if (!fuzzpeer::SendAll(c.peer, stream, streamSize)) {
        Fail("peer send");
    }
    ::shutdown(c.peer, SHUT_WR);

    std::vector<Delivered> got(1);
    Bytes buffer(readSize);
    Bytes peeked(readSize);
    DWORD endError = ERROR_SUCCESS;
    // Each read takes at least one byte of the stream or ends it.
    for (size_t reads = 0; reads <= streamSize + 2 && endError == ERROR_SUCCESS; ++reads) {
        DWORD peekCopied = 0;
        DWORD peekLeft = 0;
        DWORD peekError = ERROR_SUCCESS;
        if (peekFirst) {
            DWORD available = 0;
            if (!PeekNamedPipe(c.server, peekWithBuffer ? peeked.data() : nullptr, readSize, &peekCopied,
                               &available, &peekLeft)) {
                peekError = GetLastError();
            } else if (peekCopied > readSize || peekCopied > available || (!peekWithBuffer && peekCopied != 0)) {
                Fail("peek counts", peekCopied, available);
            }
        }
        DWORD n = 0;
        const BOOL ok = ReadFile(c.server, buffer.data(), readSize, &n, nullptr);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (peekError != ERROR_SUCCESS && error != peekError) {
            Fail("read after a failed peek", peekError, error);
        }
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
            endError = error;
            break;
        }
        if (n > readSize || (error == ERROR_MORE_DATA && n != readSize)) {
            Fail("read count", n, error);
        }
        if (peekFirst && peekError == ERROR_SUCCESS) {
            // The peek showed what this read then took.
            if (peekWithBuffer && std::memcmp(peeked.data(), buffer.data(), std::min(n, peekCopied)) != 0) {
                Fail("peeked bytes differ from the read");
            }
            // Left is what remains of the message past the bytes peeked.
            if (ok && n != peekCopied + peekLeft) {
                Fail("peek's left of message", peekCopied + peekLeft, n);
            }
        }
        got.back().bytes.insert(got.back().bytes.end(), buffer.begin(), buffer.begin() + n);
        if (ok) {
            got.back().whole = true;
            got.emplace_back();
        }
    }
    if (endError == ERROR_SUCCESS) {
        Fail("reads never ended");
    }
    // An ended pipe stays ended.
    DWORD n = 0;
    if (ReadFile(c.server, buffer.data(), readSize, &n, nullptr) || GetLastError() != endError) {
        Fail("a read after the end", endError, GetLastError());
    }

    if (!got.back().whole && got.back().bytes.empty()) {
        got.pop_back();
    }
    // Whole messages in order; with a disconnect, the unread rest may be gone.
    const size_t count = got.size();
    if (endError == ERROR_PIPE_NOT_CONNECTED) {
        if (!expected.disconnect || count > expected.messages.size()) {
            Fail("disconnect seen", count, expected.messages.size());
        }
    } else if (endError != ERROR_BROKEN_PIPE || expected.disconnect) {
        Fail("end of the stream", endError, expected.disconnect);
    } else if (count < expected.messages.size() || count > expected.messages.size() + 1) {
        Fail("message count", count, expected.messages.size());
    }
    for (size_t i = 0; i < count; ++i) {
        const Bytes& want = i < expected.messages.size() ? expected.messages[i] : expected.cut;
        const bool wantWhole = i < expected.messages.size();
        if (i == expected.messages.size() && !expected.hasCut) {
            Fail("a message that was never sent", i);
        }
        if (got[i].whole ? (!wantWhole || got[i].bytes != want)
                         : (got[i].bytes.size() > want.size() ||
                            !std::equal(got[i].bytes.begin(), got[i].bytes.end(), want.begin()))) {
            Fail("message bytes", i, got[i].bytes.size());
        }
        // Only the last one may be cut short, and only by the end of the stream.
        if (!got[i].whole && i + 1 != count) {
            Fail("a message cut in the middle", i);
        }
        if (!got[i].whole && endError == ERROR_BROKEN_PIPE && wantWhole) {
            Fail("a whole message delivered in part", i);
        }
    }
    return 0;
}
