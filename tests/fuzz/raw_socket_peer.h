// The fuzz targets' side of a pipe's Unix socket: a private pipe root for
// the fuzzing process, and blocking socket helpers that never hang.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fuzzpeer {

inline std::string& PrivateBase() {
    static std::string base;
    return base;
}

// Points WINAPI_PIPE_ROOT at a fresh directory of this process, so that
// fuzzers run side by side never meet; it goes when the process exits.
// Returns the root's path.
inline std::string UsePrivatePipeRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/pipe-fuzz-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    PrivateBase() = base;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(PrivateBase(), ignored);
    });
    const std::string root = base + "/p";
    ::setenv("WINAPI_PIPE_ROOT", root.c_str(), 1);
    return root;
}

inline sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "socket path too long: %s\n", path.c_str());
        std::abort();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A connected socket, or -1.
inline int Connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::abort();
    }
    return fd;
}

inline bool SendAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Up to `size` bytes; fewer when the peer closed (`closed` set) or `ms` passed
// without any byte coming.
inline std::vector<unsigned char> Receive(int fd, size_t size, int ms, bool& closed) {
    std::vector<unsigned char> got;
    closed = false;
    while (got.size() < size) {
        // libFuzzer's once-a-second alarm interrupts the calls: try again.
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        unsigned char chunk[512];
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, size - got.size()), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            closed = true;
            break;
        }
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

}  // namespace fuzzpeer
