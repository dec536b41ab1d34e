// Linux-only: peers that connect to a pipe's socket without being winapi
// clients. They cost nothing, or only the instance they were given, and
// real clients go on being served.
#include "pipe_test_support.h"

#include "../../../winapi/src/pipe_wire.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <linux/sockios.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace pipetest;
using winapi::FrameHeader;
using winapi::HelloReply;
using winapi::HelloRequest;

const HelloRequest kValidHello{winapi::kPipeMagic, winapi::kPipeVersion,
                               winapi::kAccessRead | winapi::kAccessWrite};

// The single instance is still free: a real client gets it, and the server's
// ConnectNamedPipe sees that client.
void ExpectInstanceStillFree(HANDLE server, const std::string& name) {
    HANDLE client = OpenClient(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, client) << "the instance was taken: " << GetLastError();
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
    const char request[] = "ping";
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(client, request, sizeof request, &n, nullptr));
    char got[16] = {};
    EXPECT_TRUE(ReadFile(server, got, sizeof got, &n, nullptr)) << GetLastError();
    EXPECT_EQ(sizeof request, n);
    EXPECT_STREQ(request, got);
    CloseHandle(client);
}

// The peer says a valid hello and takes the answer: it is the client of
// `server`'s instance, which ConnectNamedPipe reports connected.
void ConnectAsClient(RawPeer& peer, HANDLE server, const std::string& name) {
    ASSERT_EQ(0, peer.Connect(SocketPath(name)));
    ASSERT_TRUE(peer.Send(&kValidHello, sizeof kValidHello));
    bool closed = false;
    ASSERT_EQ(sizeof(HelloReply), peer.Receive(sizeof(HelloReply), 10000, closed).size());
    ASSERT_FALSE(ConnectNamedPipe(server, nullptr));
    ASSERT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
}

TEST(PipeRawPeer, BadHellosAreDroppedWithoutAnAnswerOrAnInstance) {
    struct Case {
        const char* what;
        std::vector<char> bytes;
    };
    auto hello = [](HelloRequest h) {
        const char* raw = reinterpret_cast<const char*>(&h);
        return std::vector<char>(raw, raw + sizeof h);
    };
    HelloRequest wrongMagic = kValidHello;
    wrongMagic.magic ^= 0x01000000;
    HelloRequest wrongVersion = kValidHello;
    wrongVersion.version = 99;
    HelloRequest unknownAccess = kValidHello;
    unknownAccess.access = 0x80;
    const Case cases[] = {
        {"wrong magic", hello(wrongMagic)},
        {"wrong version", hello(wrongVersion)},
        {"unknown access bits", hello(unknownAccess)},
        {"text", std::vector<char>{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = UniqueName();
        HANDLE server = CreateServer(name);
        ASSERT_NE(INVALID_HANDLE_VALUE, server);
        RawPeer peer;
        ASSERT_EQ(0, peer.Connect(SocketPath(name)));
        ASSERT_TRUE(peer.Send(c.bytes.data(), c.bytes.size()));
        bool closed = false;
        EXPECT_TRUE(peer.Receive(sizeof(HelloReply), 10000, closed).empty());
        EXPECT_TRUE(closed);
        ExpectInstanceStillFree(server, name);
        CloseHandle(server);
    }
}

TEST(PipeRawPeer, SilentPeerIsDroppedLaterAndNeverHoldsTheInstance) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    RawPeer silent;
    RawPeer halfHello;
    ASSERT_EQ(0, silent.Connect(SocketPath(name)));
    ASSERT_EQ(0, halfHello.Connect(SocketPath(name)));
    ASSERT_TRUE(halfHello.Send(&kValidHello, 5));
    const auto start = std::chrono::steady_clock::now();
    ExpectInstanceStillFree(server, name);  // while both are still connected

    for (RawPeer* peer : {&silent, &halfHello}) {
        bool closed = false;
        EXPECT_TRUE(peer->Receive(sizeof(HelloReply), 10000, closed).empty());
        EXPECT_TRUE(closed) << "dropped within ten seconds";
    }
    // A peer gets a moment to say hello: it is not cut off at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    CloseHandle(server);
}

// More silent peers than the server keeps between accept and hello: the
// rest wait in the backlog, and a real client behind them is served, later.
TEST(PipeRawPeer, CrowdOfSilentPeersOnlyDelaysARealClient) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    std::vector<RawPeer> crowd(80);
    for (RawPeer& peer : crowd) {
        ASSERT_EQ(0, peer.Connect(SocketPath(name)));
    }
    ExpectInstanceStillFree(server, name);
    CloseHandle(server);
}

// A read cancelled after it took part of a message ends with what it holds
// and ERROR_MORE_DATA, as a read into too small a buffer does: the canceller
// is not held up by a writer that never sends the rest, no byte is lost, and
// the next read takes the rest of the same message.
TEST(PipeRawPeer, CancelEndsAReadThatHasTakenBytesWithTheRestLeftForTheNextRead) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectAsClient(peer, server, name));

    std::vector<char> message(10000);
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<char>(i * 13);
    }
    std::vector<char> buffer(16 * 1024);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(ReadFile(server, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    const FrameHeader header{static_cast<uint32_t>(message.size()), winapi::kFrameMessage};
    ASSERT_TRUE(peer.Send(&header, sizeof header));
    ASSERT_TRUE(peer.Send(message.data(), 5000));
    // Taken once nothing of it is left unread in the socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int unread = -1;
    while ((::ioctl(peer.Fd(), SIOCOUTQ, &unread) != 0 || unread > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        Sleep(1);
    }
    ASSERT_EQ(0, unread);
    ASSERT_TRUE(CancelIo(server));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov.hEvent, 10000)) << "the cancelled read did not end";
    DWORD first = 0;
    ASSERT_FALSE(GetOverlappedResult(server, &ov, &first, FALSE));
    ASSERT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, message.size());

    ASSERT_TRUE(peer.Send(message.data() + 5000, message.size() - 5000));
    OVERLAPPED restOv{};
    restOv.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ReadFile(server, buffer.data() + first, static_cast<DWORD>(buffer.size() - first), nullptr, &restOv)) {
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    }
    DWORD rest = 0;
    ASSERT_TRUE(GetOverlappedResult(server, &restOv, &rest, TRUE)) << GetLastError();
    EXPECT_EQ(message, std::vector<char>(buffer.begin(), buffer.begin() + first + rest));
    CloseHandle(restOv.hEvent);
    CloseHandle(ov.hEvent);
    CloseHandle(server);
}

// One send of `size` bytes with `descriptor` attached; as sendmsg returns.
ssize_t SendWithDescriptor(int fd, const void* data, size_t size, int descriptor) {
    iovec part{const_cast<void*>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof descriptor)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* attached = CMSG_FIRSTHDR(&message);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    attached->cmsg_len = CMSG_LEN(sizeof descriptor);
    std::memcpy(CMSG_DATA(attached), &descriptor, sizeof descriptor);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

// A recv stops short after a part that carried descriptors. A message
// behind such a part is still read: the kernel refuses the descriptors
// where it can (EPERM), and the part is read, without them, where it cannot.
TEST(PipeRawPeer, MessageAfterOneSentWithDescriptorsIsStillRead) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectAsClient(peer, server, name));

    // The second round comes after reads have found the socket empty, when
    // it is read with a plain recv.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char got[64];
    DWORD n = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const char first[] = "first";
        const char second[] = "second";
        const FrameHeader firstHeader{sizeof first, winapi::kFrameMessage};
        char framed[sizeof firstHeader + sizeof first];
        std::memcpy(framed, &firstHeader, sizeof firstHeader);
        std::memcpy(framed + sizeof firstHeader, first, sizeof first);
        const ssize_t sent = SendWithDescriptor(peer.Fd(), framed, sizeof framed, peer.Fd());
        if (sent < 0) {
            ASSERT_EQ(EPERM, errno);
            ASSERT_TRUE(peer.Send(framed, sizeof framed));
        } else {
            ASSERT_EQ(static_cast<ssize_t>(sizeof framed), sent);
        }
        const FrameHeader secondHeader{sizeof second, winapi::kFrameMessage};
        ASSERT_TRUE(peer.Send(&secondHeader, sizeof secondHeader));
        ASSERT_TRUE(peer.Send(second, sizeof second));
        // Both parts are in before the first read looks.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int unread = -1;
        while ((::ioctl(peer.Fd(), SIOCOUTQ, &unread) != 0 || unread < static_cast<int>(sizeof framed)) &&
               std::chrono::steady_clock::now() < deadline) {
            Sleep(1);
        }
        for (const char* expected : {first, second}) {
            ResetEvent(ov.hEvent);
            if (!ReadFile(server, got, sizeof got, nullptr, &ov)) {
                ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
            }
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov.hEvent, 10000)) << expected << " was not read";
            ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE)) << GetLastError();
            EXPECT_EQ(std::string(expected), std::string(got, n - 1));
        }
    }
    CloseHandle(ov.hEvent);
    CloseHandle(server);
}

TEST(PipeRawPeer, ValidHelloWithoutFreeInstanceIsToldBusy) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = OpenClient(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);

    RawPeer peer;
    ASSERT_EQ(0, peer.Connect(SocketPath(name)));
    ASSERT_TRUE(peer.Send(&kValidHello, sizeof kValidHello));
    bool closed = false;
    const std::vector<char> got = peer.Receive(sizeof(HelloReply) + 1, 10000, closed);
    ASSERT_EQ(sizeof(HelloReply), got.size());
    HelloReply reply;
    std::memcpy(&reply, got.data(), sizeof reply);
    EXPECT_EQ(winapi::kPipeMagic, reply.magic);
    EXPECT_EQ(winapi::kHelloBusy, reply.status);
    EXPECT_TRUE(closed);
    CloseHandle(client);
    CloseHandle(server);
}

TEST(PipeRawPeer, PipeDirectionRefusesAClientWithoutTakingAnInstance) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name, 1, PIPE_ACCESS_INBOUND);  // the server only reads
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenClient(name, GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    HANDLE writer = OpenClient(name, GENERIC_WRITE);
    EXPECT_NE(INVALID_HANDLE_VALUE, writer) << GetLastError();
    CloseHandle(writer);
    CloseHandle(server);
}

TEST(PipeRawPeer, PeerOfAnotherUserIsDropped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    const std::string path = SocketPath(name);
    const pid_t child = ::fork();
    if (child == 0) {
        // Another user by its effective id (what SO_PEERCRED reports), still
        // able to reach the socket in root's private directory.
        if (::setegid(65534) != 0 || ::seteuid(65534) != 0) {
            ::_exit(10);
        }
        ::setfsuid(0);
        RawPeer peer;
        if (peer.Connect(path) != 0) {
            ::_exit(11);
        }
        peer.Send(&kValidHello, sizeof kValidHello);
        bool closed = false;
        const bool answered = !peer.Receive(sizeof(HelloReply), 10000, closed).empty();
        ::_exit(answered ? 12 : closed ? 0 : 13);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10/11: setup failed, 12: answered, 13: not dropped";
    ExpectInstanceStillFree(server, name);
    CloseHandle(server);
}

// A peer that announces a message of almost 4 GiB, sends a little and stalls.
TEST(PipeRawPeer, HugeAnnouncedMessageIsReadAsItArrivesAndCostsOnlyItsInstance) {
    const std::string name = UniqueName();
    HANDLE stalled = CreateServer(name, 2);
    HANDLE other = CreateServer(name, 2);
    ASSERT_NE(INVALID_HANDLE_VALUE, stalled);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);

    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectAsClient(peer, stalled, name));

    const long residentBefore = ResidentBytes();
    const FrameHeader header{0xFFFFFFF0u, winapi::kFrameMessage};
    std::vector<char> start(300, 'h');
    ASSERT_TRUE(peer.Send(&header, sizeof header));
    ASSERT_TRUE(peer.Send(start.data(), start.size()));

    char first[256];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(stalled, first, sizeof first, &n, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(sizeof first, n);
    DWORD left = 0;
    ASSERT_TRUE(PeekNamedPipe(stalled, nullptr, 0, nullptr, nullptr, &left));
    EXPECT_EQ(0xFFFFFFF0u - sizeof first, left);

    // The rest pends: it has the 44 bytes that came, and waits for more.
    std::vector<char> rest(1 << 20);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(stalled, rest.data(), static_cast<DWORD>(rest.size()), nullptr, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_FALSE(GetOverlappedResult(stalled, &ov, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    EXPECT_LT(ResidentBytes() - residentBefore, 64L << 20) << "nothing sized by the announced length";

    ExpectInstanceStillFree(other, name);

    peer.Close();  // gone in the middle of the message
    EXPECT_FALSE(GetOverlappedResult(stalled, &ov, &n, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    CloseHandle(ov.hEvent);
    CloseHandle(stalled);
    CloseHandle(other);
}

}  // namespace
