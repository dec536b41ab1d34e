// Helpers for the Linux-only pipe tests: unique pipe names, the socket path
// behind a name, and a raw Unix socket peer that speaks bytes, not Win32.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pipetest {

inline std::string RootPath() {
    const char* root = std::getenv("WINAPI_PIPE_ROOT");
    return root != nullptr ? root : "";
}

// A name of this test's own, lower case so that it is also the socket file's name.
inline std::string UniqueName(const char* tag = "") {
    static int counter = 0;
    std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + tag +
                       "-" + std::to_string(++counter);
    for (char& c : name) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return name;
}

inline std::wstring PipeName(const std::string& name) {
    return L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
}

inline std::string SocketPath(const std::string& name) {
    return RootPath() + "/" + name;
}

inline HANDLE CreateServer(const std::string& name, DWORD maxInstances = 1,
                           DWORD access = PIPE_ACCESS_DUPLEX) {
    return CreateNamedPipeW(PipeName(name).c_str(), access | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, maxInstances, 256, 256, 0, nullptr);
}

inline HANDLE OpenClient(const std::string& name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(PipeName(name).c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

// A server end and a connected client in message mode, closed with the test.
struct Pair {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    ~Pair() {
        CloseHandle(client);
        CloseHandle(server);
    }
};

inline void Connect(Pair& pair) {
    const std::string name = UniqueName();
    pair.server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, pair.server);
    pair.client = OpenClient(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, pair.client);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(pair.client, &mode, nullptr, nullptr));
}

// Bytes that differ from message to message (by seed) and along a message,
// so that a byte lost, doubled or moved shows.
inline std::vector<char> Pattern(size_t size, int seed) {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(seed * 131 + i * 7 + i / 251);
    }
    return bytes;
}

// One whole message through reads of `chunk` bytes, ERROR_MORE_DATA between them.
inline bool ReadMessage(HANDLE pipe, size_t chunk, std::vector<char>& message, DWORD& error) {
    message.clear();
    std::vector<char> buffer(chunk);
    for (;;) {
        DWORD n = 0;
        const BOOL whole = ReadFile(pipe, buffer.data(), static_cast<DWORD>(chunk), &n, nullptr);
        error = whole ? 0 : GetLastError();
        message.insert(message.end(), buffer.begin(), buffer.begin() + n);
        if (whole) {
            return true;
        }
        if (error != ERROR_MORE_DATA) {
            return false;
        }
    }
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The scheduler state of one of this process's threads ('S': asleep).
inline char ThreadState(pid_t tid) {
    const std::string all = ReadAll("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '?';
}

// Resident memory of this process, for checks that nothing is buffered or copied.
inline long ResidentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A plain Unix socket at a pipe's socket file.
class RawPeer {
public:
    RawPeer() = default;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { Close(); }

    // errno of a failed connect, 0 on success.
    int Connect(const std::string& path) {
        Close();
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    }

    bool Send(const void* data, size_t size) {
        return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }

    // Bytes received within `ms`: `size` of them, or fewer when the peer closed
    // (`closed` set) or the time ran out.
    std::vector<char> Receive(size_t size, int ms, bool& closed) {
        std::vector<char> got;
        closed = false;
        while (got.size() < size) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, ms) <= 0) {
                break;
            }
            char chunk[256];
            const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, size - got.size()), 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    void Close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    int Fd() const { return fd; }

private:
    int fd = -1;
};

// Makes the pipe root exist (winapi creates it with the first pipe otherwise).
inline void MakeRoot() {
    ::mkdir(RootPath().c_str(), 0700);
}

}  // namespace pipetest
