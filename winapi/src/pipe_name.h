// The pipe namespace on Linux: \\.\pipe\NAME becomes a socket file in a
// directory private to the user.
#pragma once

#include <windows.h>

#include <string>

#include <sys/types.h>
#include <sys/un.h>

namespace winapi {

// Longest socket file name: "/proc/self/fd/<fd>/" plus the name must fit in sun_path.
constexpr size_t kMaxPipeFileName = 80;

enum class NameUse { Create, Open };

// Turns \\.\pipe\NAME into the socket file name (MapPipeName, pipe_name_map.h).
DWORD ParsePipeName(LPCWSTR name, NameUse use, std::string& fileName);

// $WINAPI_PIPE_ROOT, else $XDG_RUNTIME_DIR/winapi-pipes, else /tmp/winapi-pipes-<uid>.
std::string PipeRootPath();

// The checked pipe directory, held open for path lookups through /proc/self/fd,
// so that nothing can swap it between the check and the use.
class PipeRoot {
public:
    PipeRoot() = default;
    PipeRoot(const PipeRoot&) = delete;
    PipeRoot& operator=(const PipeRoot&) = delete;
    PipeRoot(PipeRoot&& other) noexcept;
    PipeRoot& operator=(PipeRoot&& other) noexcept;
    ~PipeRoot();

    // Create: make the directory (0700) when it is missing. Fails with
    // ERROR_ACCESS_DENIED unless it is a real directory of ours with mode
    // exactly 0700; without Create a missing directory is ERROR_FILE_NOT_FOUND.
    DWORD Open(NameUse use) { return Open(use, PipeRootPath()); }
    DWORD Open(NameUse use, const std::string& path);

    int Fd() const { return fd; }
    dev_t Device() const { return device; }
    ino_t Inode() const { return inode; }
    // The socket address that reaches `fileName` inside the directory, for
    // bind and connect. False when the path does not fit in sun_path.
    bool AddressOf(const std::string& fileName, sockaddr_un& address) const;

private:
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

}  // namespace winapi
