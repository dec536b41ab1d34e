// Opening a pipe as a client: connect, hello, and the server's answer.
#include "pipe_open.h"

#include "kernel.h"
#include "pipe_registry.h"
#include "pipe_wire.h"

#include <cerrno>
#include <memory>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace winapi {
namespace {

// The server's I/O thread answers at once; this only bounds a server that hangs.
constexpr int kReplyTimeoutMs = 5000;

// What came with the answer: the descriptors of an OK one.
struct Received {
    int fds[2] = {-1, -1};
    int count = 0;
    ~Received() {
        for (int i = 0; i < count; ++i) {
            ::close(fds[i]);
        }
    }
    void Take(msghdr& message) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (count < 2) {
                    fds[count++] = fd;
                } else {
                    ::close(fd);  // more than a server sends
                }
            }
        }
    }
};

DWORD ReadReply(int fd, HelloReply& reply, Received& received) {
    char bytes[sizeof reply];
    size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    while (have < sizeof bytes) {
        // Exactly the reply: what follows it is the first message.
        iovec part{bytes + have, sizeof bytes - have};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n > 0) {
            received.Take(message);
            have += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            return ERROR_FILE_NOT_FOUND;  // closed without an answer: the name went away
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno == ECONNRESET ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : ErrorFromErrno(errno);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return ERROR_PIPE_BUSY;  // there, but answering nobody
        }
        pollfd wait{fd, POLLIN, 0};
        ::poll(&wait, 1, static_cast<int>(left));
    }
    std::memcpy(&reply, bytes, sizeof reply);
    return ERROR_SUCCESS;
}

DWORD Handshake(int fd, uint16_t access, PipeConnection& connection) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return ErrorFromErrno(errno);
    }
    if (peer.uid != ::geteuid()) {
        return ERROR_ACCESS_DENIED;  // not a server of this user's
    }
    const HelloRequest hello{kPipeMagic, kPipeVersion, access};
    if (::send(fd, &hello, sizeof hello, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) {
        return ERROR_FILE_NOT_FOUND;  // the server closed the connection at once
    }
    HelloReply reply;
    Received received;
    const DWORD error = ReadReply(fd, reply, received);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (reply.magic != kPipeMagic || reply.version != kPipeVersion) {
        return ERROR_BAD_PIPE;
    }
    switch (reply.status) {
    case kHelloOk:
        if (received.count != 2) {
            return ERROR_BAD_PIPE;  // no flow link: not a server of ours
        }
        received.count = 0;  // Adopt takes them
        if (const DWORD adopted = FlowLink::Adopt(received.fds[0], received.fds[1], connection.flow);
            adopted != ERROR_SUCCESS) {
            return adopted;
        }
        connection.messageType = (reply.flags & kHelloMessageType) != 0;
        connection.writeQuota = reply.inQuota;
        connection.readQuota = reply.outQuota;
        return ERROR_SUCCESS;
    case kHelloBusy:
        return ERROR_PIPE_BUSY;
    case kHelloDenied:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_BAD_PIPE;
    }
}

// Connects to the socket file `socketName` and says hello.
DWORD ConnectAndHello(const PipeRoot& root, const char* socketName, uint16_t access, PipeConnection& connection) {
    sockaddr_un address;
    if (!root.AddressOf(socketName, address)) {
        return ERROR_FILE_NOT_FOUND;
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return ErrorFromErrno(errno);
    }
    DWORD error = ERROR_SUCCESS;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A full backlog: the server is there but cannot take anyone now.
        error = errno == EAGAIN ? static_cast<DWORD>(ERROR_PIPE_BUSY) : ErrorFromErrno(errno);
    } else {
        error = Handshake(socket, access, connection);
    }
    if (error != ERROR_SUCCESS) {
        ::close(socket);
        return error;
    }
    connection.fd = socket;
    return ERROR_SUCCESS;
}

// The listening instance that has listened longest, among the slots not yet
// excluded; -1 when none listens. A slot claimed by a client that is gone
// (its claim lock free) listens again.
int OldestListening(PipeRegistry& registry, const bool* excluded, uint64_t& word) {
    int oldest = -1;
    uint64_t oldestSince = 0;
    for (DWORD i = 0; i < kMaxSlots; ++i) {
        const int index = static_cast<int>(i);
        SharedSlot& slot = registry.Slot(index);
        uint64_t current = slot.word.load();
        if (StateOf(current) == kSlotClaimed && registry.HoldClaim(index)) {
            if (slot.word.compare_exchange_strong(current, NextWord(current, kSlotListening))) {
                current = slot.word.load();
                registry.NoteListening();
            }
            registry.ReleaseClaim(index);
        }
        if (StateOf(current) != kSlotListening || excluded[i]) {
            continue;
        }
        const uint64_t since = slot.listeningSince.load();
        if (oldest < 0 || since < oldestSince) {
            oldest = index;
            oldestSince = since;
            word = current;
        }
    }
    return oldest;
}

}  // namespace

DWORD ConnectToPipe(const PipeRoot& root, const std::string& fileName, uint16_t access,
                    PipeConnection& connection) {
    std::unique_ptr<PipeRegistry> registry;
    const DWORD opened = PipeRegistry::OpenForClient(root, fileName, registry);
    if (opened == ERROR_FILE_NOT_FOUND) {
        // No server of ours has the name (its registry comes before its
        // socket file and goes after it): whatever listens there, if anything, answers.
        return ConnectAndHello(root, fileName.c_str(), access, connection);
    }
    if (opened != ERROR_SUCCESS) {
        return opened;
    }
    connection.maxInstances = registry->Shared().maxInstances.load();
    const uint32_t self = static_cast<uint32_t>(::getpid());
    bool excluded[kMaxSlots] = {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    // Each turn takes one slot out or ends: bounded by the number of slots.
    for (DWORD turn = 0; turn <= kMaxSlots && std::chrono::steady_clock::now() < deadline; ++turn) {
        uint64_t word = 0;
        const int slot = OldestListening(*registry, excluded, word);
        if (slot < 0) {
            // Taken instances count as there: busy, as on Windows, not gone.
            return registry->OthersHaveInstances() ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
        }
        excluded[slot] = true;
        SharedSlot& record = registry->Slot(slot);
        // The claim lock first: a slot claimed without it would count as
        // left by a client that died.
        if (!registry->SlotAlive(slot) || !registry->HoldClaim(slot)) {
            continue;
        }
        const uint64_t claimed = NextWord(word, kSlotClaimed, self);
        if (!record.word.compare_exchange_strong(word, claimed)) {
            registry->ReleaseClaim(slot);
            continue;
        }
        char socketName[sizeof record.socketName];
        std::memcpy(socketName, record.socketName, sizeof socketName);
        socketName[sizeof socketName - 1] = '\0';
        // No name: the instance closed meanwhile.
        const DWORD error = socketName[0] != '\0' ? ConnectAndHello(root, socketName, access, connection)
                                                   : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
        if (error != ERROR_SUCCESS) {
            uint64_t expected = claimed;
            if (record.word.compare_exchange_strong(expected, NextWord(claimed, kSlotListening))) {
                registry->NoteListening();
            }
        }
        registry->ReleaseClaim(slot);
        // Anything but an instance that went meanwhile is the answer.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) {
            return error;
        }
    }
    return ERROR_PIPE_BUSY;
}

}  // namespace winapi
