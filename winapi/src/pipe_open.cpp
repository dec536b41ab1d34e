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

DWORD ReadReply(int fd, HelloReply& reply) {
    char bytes[sizeof reply];
    size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    while (have < sizeof bytes) {
        // Exactly the reply: what follows it is the first message.
        const ssize_t n = ::recv(fd, bytes + have, sizeof bytes - have, MSG_DONTWAIT);
        if (n > 0) {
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

DWORD Handshake(int fd, uint16_t access, bool& messageType) {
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
    const DWORD error = ReadReply(fd, reply);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (reply.magic != kPipeMagic || reply.version != kPipeVersion) {
        return ERROR_BAD_PIPE;
    }
    switch (reply.status) {
    case kHelloOk:
        messageType = (reply.flags & kHelloMessageType) != 0;
        return ERROR_SUCCESS;
    case kHelloBusy:
        return ERROR_PIPE_BUSY;
    case kHelloDenied:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_BAD_PIPE;
    }
}

}  // namespace

DWORD ConnectToPipe(const PipeRoot& root, const std::string& fileName, uint16_t access, int& fd,
                    bool& messageType) {
    sockaddr_un address;
    if (!root.AddressOf(fileName, address)) {
        return ERROR_INVALID_NAME;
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
        error = Handshake(socket, access, messageType);
    }
    if (error != ERROR_SUCCESS) {
        ::close(socket);
        return error;
    }
    fd = socket;
    return ERROR_SUCCESS;
}

}  // namespace winapi
