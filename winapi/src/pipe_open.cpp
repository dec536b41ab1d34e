// Opening a pipe as a client: connect, hello, and the server's answer.
#include "pipe_open.h"

#include "kernel.h"
#include "pipe_wire.h"

#include <cerrno>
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

// A server of this user's: the socket's peer is checked before a byte goes out.
DWORD SendHello(int fd, uint16_t access) {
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
    return ERROR_SUCCESS;
}

DWORD Handshake(int fd, uint16_t access, PipeConnection& connection) {
    if (const DWORD sent = SendHello(fd, access); sent != ERROR_SUCCESS) {
        return sent;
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
        connection.maxInstances = reply.maxInstances;
        return ERROR_SUCCESS;
    case kHelloBusy:
        return ERROR_PIPE_BUSY;
    case kHelloDenied:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_BAD_PIPE;
    }
}

// A connected, non-blocking socket to the name's listener.
DWORD ConnectSocket(const PipeRoot& root, const std::string& fileName, int& connected) {
    sockaddr_un address;
    if (!root.AddressOf(fileName, address)) {
        return ERROR_INVALID_NAME;
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return ErrorFromErrno(errno);
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A full backlog: the server is there but cannot take anyone now.
        const DWORD error = errno == EAGAIN ? static_cast<DWORD>(ERROR_PIPE_BUSY) : ErrorFromErrno(errno);
        ::close(socket);
        return error;
    }
    connected = socket;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ConnectToPipe(const PipeRoot& root, const std::string& fileName, uint16_t access,
                    PipeConnection& connection) {
    int socket = -1;
    DWORD error = ConnectSocket(root, fileName, socket);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    error = Handshake(socket, access, connection);
    if (error != ERROR_SUCCESS) {
        ::close(socket);
        return error;
    }
    connection.fd = socket;
    return ERROR_SUCCESS;
}

DWORD QueryInstanceCount(const PipeRoot& root, const std::string& fileName, DWORD& count) {
    int socket = -1;
    DWORD error = ConnectSocket(root, fileName, socket);
    if (error == ERROR_SUCCESS) {
        error = SendHello(socket, kAccessQuery);
    }
    HelloReply reply{};
    if (error == ERROR_SUCCESS) {
        Received received;
        error = ReadReply(socket, reply, received);
    }
    if (socket >= 0) {
        ::close(socket);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (reply.magic != kPipeMagic || reply.version != kPipeVersion || reply.status != kHelloCount) {
        return ERROR_BAD_PIPE;
    }
    if (reply.instances == 0) {
        return ERROR_FILE_NOT_FOUND;  // its last instance went just now
    }
    count = reply.instances;
    return ERROR_SUCCESS;
}

}  // namespace winapi
