// The hello on a pipe's Unix socket, from both sides: any bytes a peer sends
// to a server as its hello, and any bytes a server answers a client with
// (and the frames after that answer).
//
// Input: one byte choosing the side (even: the server reads a raw peer's
// hello; odd: CreateFileW reads a raw server's answer, which comes with flow
// descriptors as a real server's OK answer does, unless bit 1 is set too (no
// descriptors) or bit 2 (a page that is not sealed against shrinking), then
// the peer's bytes.
#include "pipe_wire.h"
#include "raw_socket_peer.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

enum class Attached { Valid, None, Unsealed };

using Bytes = std::vector<unsigned char>;

const wchar_t* const kServedName = L"\\\\.\\pipe\\fuzz-hello";
const wchar_t* const kRawServerName = L"\\\\.\\pipe\\fuzz-hello-raw";
std::string servedPath;
int rawListener = -1;

constexpr size_t kMaxInput = 64 * 1024;
constexpr int kPatienceMs = 10000;  // far longer than any answer takes

[[noreturn]] void Fail(const char* what, unsigned long a = 0, unsigned long b = 0) {
    std::fprintf(stderr, "pipe hello: %s (%lu, %lu)\n", what, a, b);
    std::abort();
}

HANDLE CreateServer() {
    HANDLE server = CreateNamedPipeW(kServedName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 256, 256, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        Fail("CreateNamedPipeW", GetLastError());
    }
    return server;
}

// Waits for the server's overlapped connect to end; false when it is still
// pending after the patience ran out.
bool ConnectEnds(HANDLE server, OVERLAPPED& ov) {
    if (ConnectNamedPipe(server, &ov)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) {
        return true;
    }
    if (error != ERROR_IO_PENDING) {
        Fail("ConnectNamedPipe", error);
    }
    return WaitForSingleObject(ov.hEvent, kPatienceMs) == WAIT_OBJECT_0;
}

// A raw peer says `bytes` to a server instance: only a valid hello gets an
// answer and the instance; anything else costs nothing.
void ServerReadsHello(const unsigned char* bytes, size_t size) {
    winapi::HelloRequest hello{};
    std::memcpy(&hello, bytes, std::min(size, sizeof hello));
    const bool valid = size >= sizeof hello && hello.magic == winapi::kPipeMagic &&
                       hello.version == winapi::kPipeVersion &&
                       (hello.access & ~(winapi::kAccessRead | winapi::kAccessWrite)) == 0;

    HANDLE server = CreateServer();
    const int peer = fuzzpeer::Connect(servedPath);
    fuzzpeer::SendAll(peer, bytes, size);  // a refused peer may be cut off while it sends
    if (size < sizeof hello) {
        // Said all it will say: dropped now rather than at the hello time-out. A
        // whole hello is not followed by this, since a closed end counts as gone.
        ::shutdown(peer, SHUT_WR);
    }
    bool closed = false;
    const Bytes answer = fuzzpeer::Receive(peer, sizeof(winapi::HelloReply), kPatienceMs, closed);

    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (valid) {
        winapi::HelloReply reply{};
        if (answer.size() != sizeof reply) {
            Fail("no answer to a valid hello", answer.size());
        }
        std::memcpy(&reply, answer.data(), sizeof reply);
        if (reply.magic != winapi::kPipeMagic || reply.version != winapi::kPipeVersion ||
            reply.status != winapi::kHelloOk || reply.flags != winapi::kHelloMessageType) {
            Fail("answer to a valid hello", reply.status, reply.flags);
        }
        if (!ConnectEnds(server, ov)) {
            Fail("an accepted peer never connected the instance");
        }
    } else {
        if (!answer.empty() || !closed) {
            Fail("a bad hello was answered or kept", answer.size(), closed);
        }
        // The instance is still free for a real client.
        HANDLE client = CreateFileW(kServedName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
        if (client == INVALID_HANDLE_VALUE) {
            Fail("the instance was lost to a bad hello", GetLastError());
        }
        if (!ConnectEnds(server, ov)) {
            Fail("the real client never connected the instance");
        }
        CloseHandle(client);
    }
    ::close(peer);
    CloseHandle(ov.hEvent);
    CloseHandle(server);
}

// The error CreateFileW gives for an answer; ERROR_SUCCESS opens the pipe.
DWORD ExpectedOpenResult(const unsigned char* bytes, size_t size, Attached attached) {
    if (size < sizeof(winapi::HelloReply)) {
        return ERROR_FILE_NOT_FOUND;  // the server hung up without an answer
    }
    winapi::HelloReply reply;
    std::memcpy(&reply, bytes, sizeof reply);
    if (reply.magic != winapi::kPipeMagic || reply.version != winapi::kPipeVersion) {
        return ERROR_BAD_PIPE;
    }
    switch (reply.status) {
    case winapi::kHelloOk: return attached == Attached::Valid ? ERROR_SUCCESS : ERROR_BAD_PIPE;
    case winapi::kHelloBusy: return ERROR_PIPE_BUSY;
    case winapi::kHelloDenied: return ERROR_ACCESS_DENIED;
    default: return ERROR_BAD_PIPE;
    }
}

// The raw server's side of one open: take the client's hello, answer with
// `bytes` (with the flow descriptors attached when asked), hang up.
void RawServerAnswers(const unsigned char* bytes, size_t size, Attached attached) {
    pollfd wait{rawListener, POLLIN, 0};
    if (::poll(&wait, 1, kPatienceMs) <= 0) {
        Fail("the client never connected");
    }
    const int fd = ::accept4(rawListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        Fail("accept", errno);
    }
    bool closed = false;
    const Bytes got = fuzzpeer::Receive(fd, sizeof(winapi::HelloRequest), kPatienceMs, closed);
    winapi::HelloRequest hello{};
    std::memcpy(&hello, got.data(), std::min(got.size(), sizeof hello));
    if (got.size() != sizeof hello || hello.magic != winapi::kPipeMagic ||
        hello.version != winapi::kPipeVersion || hello.access != (winapi::kAccessRead | winapi::kAccessWrite)) {
        Fail("the client's hello", got.size(), hello.access);
    }
    size_t sent = 0;
    if (attached != Attached::None && size > 0) {
        // What a server attaches to its answer: a sealed page and a wake socket.
        // A page it could still shrink under the client's mapping is refused.
        const int page = ::memfd_create("fuzz-flow", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        const bool sealed = attached == Attached::Valid;
        int pair[2];
        if (page < 0 || ::ftruncate(page, 4096) != 0 ||
            (sealed && ::fcntl(page, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            Fail("flow descriptors", errno);
        }
        const int fds[2] = {page, pair[1]};
        iovec part{const_cast<unsigned char*>(bytes), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fds);
        std::memcpy(CMSG_DATA(c), fds, sizeof fds);
        ssize_t n;
        do {
            n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        sent = n > 0 ? static_cast<size_t>(n) : size;  // a client that hung up gets no more
        ::close(page);
        ::close(pair[0]);
        ::close(pair[1]);
    }
    fuzzpeer::SendAll(fd, bytes + sent, size - sent);
    ::close(fd);
}

void ClientReadsAnswer(const unsigned char* bytes, size_t size, Attached attached) {
    const DWORD expected = ExpectedOpenResult(bytes, size, attached);
    std::thread server(RawServerAnswers, bytes, size, attached);
    HANDLE client = CreateFileW(kRawServerName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    const DWORD error = client == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    server.join();
    if (error != expected) {
        Fail("CreateFileW's result", error, expected);
    }
    if (client == INVALID_HANDLE_VALUE) {
        return;
    }
    winapi::HelloReply reply;
    std::memcpy(&reply, bytes, sizeof reply);
    const bool messageType = (reply.flags & winapi::kHelloMessageType) != 0;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (SetNamedPipeHandleState(client, &mode, nullptr, nullptr) != (messageType ? TRUE : FALSE)) {
        Fail("message read mode on a pipe of the other type", messageType);
    }
    // What followed the answer are frames: read until the pipe ends.
    Bytes buffer(4096);
    DWORD n = 0;
    DWORD last = ERROR_SUCCESS;
    for (size_t reads = 0; reads <= size; ++reads) {
        if (!ReadFile(client, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) &&
            GetLastError() != ERROR_MORE_DATA) {
            last = GetLastError();
            break;
        }
    }
    if (last != ERROR_BROKEN_PIPE && last != ERROR_PIPE_NOT_CONNECTED) {
        Fail("end of the answered stream", last);
    }
    CloseHandle(client);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string root = fuzzpeer::UsePrivatePipeRoot();
    servedPath = root + "/fuzz-hello";
    if (::mkdir(root.c_str(), 0700) != 0) {
        Fail("mkdir", errno);
    }
    rawListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = fuzzpeer::AddressOf(root + "/fuzz-hello-raw");
    if (rawListener < 0 || ::bind(rawListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(rawListener, 8) != 0) {
        Fail("raw listener", errno);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > kMaxInput) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        ServerReadsHello(data + 1, size - 1);
    } else {
        const Attached attached = (data[0] & 2) != 0   ? Attached::None
                                  : (data[0] & 4) != 0 ? Attached::Unsealed
                                                       : Attached::Valid;
        ClientReadsAnswer(data + 1, size - 1, attached);
    }
    return 0;
}
