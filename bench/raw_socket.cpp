// Unix stream sockets for the baselines: blocking, one length-prefixed
// message per write.
#include "raw_socket.h"

#include "posix_error.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// Carries length-prefixed messages over blocking Unix stream sockets. A server takes its
// descriptor from ListenUnix and then AcceptUnix, a client from ConnectUnix, and either end then
// uses WriteFrame and ReadFrame. A stream keeps no message boundaries, so a 4-byte size in the
// machine's own byte order goes first and tells the reader where the message ends. Failures are
// thrown, and the descriptors returned are the caller's to close.
sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 characters
    // passes and one of 108 throws.
    if (path.size() >= sizeof address.sun_path) {
        throw BenchError("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Reads exactly size bytes; false when the peer closed before the first one.
bool ReadExactly(int fd, unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // A stream read may return only part of what was asked for, so the loop asks for the rest
        // until size bytes are in.
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            if (done == 0) {
                return false;
            }
            throw BenchError("socket closed inside a message");
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // On a blocking socket this error means that a receive time-out set with SO_RCVTIMEO
            // has run out.
            throw BenchError("the peer sent nothing within the receive time-out");
        } else if (errno != EINTR) {
            ThrowErrno("read");
        }
    }
    return true;
}

}  // namespace

int ListenUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ThrowErrno("socket");
    }
    const sockaddr_un address = AddressOf(path);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0) {
        // close may overwrite errno, so the code is saved and put back for ThrowErrno to report.
        const int code = errno;
        ::close(fd);
        errno = code;
        ThrowErrno("bind/listen " + path);
    }
    return fd;
}

int AcceptUnix(int listenFd, int timeoutMs) {
    pollfd ready{listenFd, POLLIN, 0};
    const int n = ::poll(&ready, 1, timeoutMs);
    if (n < 0) {
        ThrowErrno("poll");
    }
    if (n == 0) {
        throw BenchError("no client connected within " + std::to_string(timeoutMs) + " ms");
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        ThrowErrno("accept4");
    }
    return fd;
}

int ConnectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ThrowErrno("socket");
    }
    const sockaddr_un address = AddressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        ThrowErrno("connect " + path);
    }
    return fd;
}

void WriteFrame(int fd, const void* data, uint32_t size) {
    unsigned char frame[4 + 256];
    // At most 256 bytes of payload fit behind the prefix; the check must come before the copy into
    // the fixed buffer.
    if (size > sizeof frame - 4) {
        throw BenchError("frame too large for the baseline");
    }
    std::memcpy(frame, &size, 4);
    std::memcpy(frame + 4, data, size);
    size_t done = 0;
    while (done < 4 + size) {
        // MSG_NOSIGNAL makes a vanished peer an EPIPE error here instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(fd, frame + done, 4 + size - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            ThrowErrno("send");
        }
    }
}

long ReadFrame(int fd, void* buffer, uint32_t capacity) {
    uint32_t size = 0;
    if (!ReadExactly(fd, reinterpret_cast<unsigned char*>(&size), 4)) {
        return -1;
    }
    if (size > capacity) {
        throw BenchError("message of " + std::to_string(size) + " bytes exceeds the buffer");
    }
    // A close right after the prefix makes ReadExactly return false, but here it cuts a message
    // short, so it throws rather than returning -1.
    if (size > 0 && !ReadExactly(fd, static_cast<unsigned char*>(buffer), size)) {
        throw BenchError("socket closed inside a message");
    }
    return static_cast<long>(size);
}
