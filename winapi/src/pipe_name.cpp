// Pipe names and the private directory that holds their socket files.
#include "pipe_name.h"

#include "pipe_name_map.h"

#include "kernel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winapi {
namespace {

// mkdir -p: missing parents are made private too; only the last one is checked.
DWORD MakeDirectory(const std::string& path, bool& created) {
    // The search starts at 1 so that the leading '/' is not taken for a parent. For
    // "/run/user/1000/winapi-pipes" the loop tries "/run", "/run/user" and "/run/user/1000"; the
    // last component is left to the mkdir after it.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            return errno == ENOENT ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : ErrorFromErrno(errno);
        }
    }
    if (::mkdir(path.c_str(), 0700) == 0) {
        // Stays false when another process made the directory first, so Open then judges its mode
        // instead of setting it.
        created = true;
    } else if (errno != EEXIST) {
        return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ParsePipeName(LPCWSTR name, NameUse use, std::string& fileName) {
    return MapPipeName(name, use, fileName);
}

std::string PipeRootPath() {
    const char* root = std::getenv("WINAPI_PIPE_ROOT");
    // A variable that is set but empty counts as unset.
    if (root != nullptr && root[0] != '\0') {
        return root;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
        return std::string(runtime) + "/winapi-pipes";
    }
    return "/tmp/winapi-pipes-" + std::to_string(::geteuid());
}

PipeRoot::PipeRoot(PipeRoot&& other) noexcept
    : fd(other.fd), device(other.device), inode(other.inode) {
    // Only one object may own the descriptor, or both destructors would close it.
    other.fd = -1;
}

PipeRoot& PipeRoot::operator=(PipeRoot&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = other.fd;
        device = other.device;
        inode = other.inode;
        other.fd = -1;
    }
    return *this;
}

PipeRoot::~PipeRoot() {
    if (fd >= 0) {
        ::close(fd);
    }
}

DWORD PipeRoot::Open(NameUse use, const std::string& path) {
    struct stat before;
    bool created = false;
    // lstat, so that a link as the last component is seen as itself and refused below.
    if (::lstat(path.c_str(), &before) != 0) {
        if (errno != ENOENT) {
            return ErrorFromErrno(errno);
        }
        if (use == NameUse::Open) {
            return ERROR_FILE_NOT_FOUND;  // no directory, so no pipe
        }
        const DWORD error = MakeDirectory(path, created);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (::lstat(path.c_str(), &before) != 0) {
            return ErrorFromErrno(errno);
        }
    }
    if (!S_ISDIR(before.st_mode) || before.st_uid != ::geteuid()) {
        return ERROR_ACCESS_DENIED;  // a link, a file, or someone else's directory
    }
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        // On Linux a link put there after the lstat gives ENOTDIR with these flags, so it is
        // refused like the ones above.
        return errno == ENOTDIR ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : ErrorFromErrno(errno);
    }
    struct stat opened;
    // Device and inode together identify the directory, so the type and owner checked by path hold
    // for the descriptor too.
    if (::fstat(dir, &opened) != 0 || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        ::close(dir);
        return ERROR_ACCESS_DENIED;  // swapped between the check and the open
    }
    // A umask of 0277 would leave 0500, and a set-group-ID parent can add that bit. An existing
    // directory is never changed, only refused below.
    if (created && (opened.st_mode & 07777) != 0700) {
        if (::fchmod(dir, 0700) != 0) {  // the umask may have taken bits we need
            // Saved because close may overwrite errno.
            const int err = errno;
            ::close(dir);
            return ErrorFromErrno(err);
        }
        opened.st_mode = (opened.st_mode & ~07777) | 0700;
    }
    if ((opened.st_mode & 07777) != 0700) {
        ::close(dir);
        return ERROR_ACCESS_DENIED;
    }
    // The old descriptor goes only after every check has passed, so a failed Open leaves the
    // object as it was.
    if (fd >= 0) {
        ::close(fd);
    }
    fd = dir;
    device = opened.st_dev;
    inode = opened.st_ino;
    return ERROR_SUCCESS;
}

bool PipeRoot::AddressOf(const std::string& fileName, sockaddr_un& address) const {
    // With fd 5 and the file "demo" this is "/proc/self/fd/5/demo", which reaches the open
    // directory even if its path has been renamed. A ten-digit fd and an 80-byte name make 14 + 10
    // + 1 + 80 = 105 bytes, within Linux's 108.
    const std::string path = "/proc/self/fd/" + std::to_string(fd) + "/" + fileName;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // An equal size is refused too, as the terminating null needs a byte.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace winapi
