// The shared page of a connection: a memfd sealed against resizing, so that
// the peer can never make it shrink under our mapping, and the wake sockets.
#include "pipe_flow.h"

#include "kernel.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winapi {
namespace {

// Builds and owns one connection's flow link: a mapping of the shared page plus one socket of a
// wake pair. Create makes both and hands back the two descriptors meant for the client; Adopt
// takes two such descriptors, checks them and maps the same page. A mapping outlives the
// descriptor it came from, so a link keeps only the pointer and its socket, which Reset releases.
// Create and Adopt fill the link after their last step that can fail, so an error leaves the
// caller's link as it was.
constexpr size_t kPageBytes = 4096;
static_assert(sizeof(SharedFlow) <= kPageBytes, "the counters fit in one page");
// Writes stay unsealed because both ends map the page writable; F_SEAL_SEAL stops either end from
// adding seals later.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

void CloseIfOpen(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

SharedFlow* MapPage(int fd) {
    void* at = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<SharedFlow*>(at);
}

}  // namespace

FlowLink::~FlowLink() {
    Reset();
}

// Leaves the link empty, so a repeated call releases nothing twice.
void FlowLink::Reset() {
    if (page != nullptr) {
        ::munmap(page, kPageBytes);
    }
    CloseIfOpen(wake);
    page = nullptr;
    wake = -1;
}

FlowLink::FlowLink(FlowLink&& other) noexcept : page(other.page), wake(other.wake) {
    other.page = nullptr;
    other.wake = -1;
}

FlowLink& FlowLink::operator=(FlowLink&& other) noexcept {
    if (this != &other) {
        Reset();
        page = other.page;
        wake = other.wake;
        other.page = nullptr;
        other.wake = -1;
    }
    return *this;
}

DWORD FlowLink::Create(FlowLink& link, int& peerPage, int& peerWake) {
    peerPage = peerWake = -1;
    const int fd = ::memfd_create("winapi-pipe-flow", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    int pair[2];
    SharedFlow* mapped = nullptr;
    // The size must be set before F_SEAL_GROW forbids it. The socket pair comes last, so no
    // failure path has sockets to close.
    if (::ftruncate(fd, kPageBytes) != 0 || ::fcntl(fd, F_ADD_SEALS, kSeals) != 0 ||
        (mapped = MapPage(fd)) == nullptr ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        // Taken first, since munmap and close may overwrite errno.
        const DWORD error = ErrorFromErrno(errno);
        if (mapped != nullptr) {
            ::munmap(mapped, kPageBytes);
        }
        ::close(fd);
        return error;
    }
    link.Reset();
    link.page = mapped;  // a fresh memfd reads as zeros: nothing consumed, nobody waiting
    link.wake = pair[0];
    peerPage = fd;
    peerWake = pair[1];
    return ERROR_SUCCESS;
}

DWORD FlowLink::Adopt(int pageFd, int wakeFd, FlowLink& link) {
    struct stat pageStat;
    struct stat wakeStat;
    const bool valid = pageFd >= 0 && wakeFd >= 0 && ::fstat(pageFd, &pageStat) == 0 &&
                       S_ISREG(pageStat.st_mode) && pageStat.st_size >= static_cast<off_t>(kPageBytes) &&
                       (::fcntl(pageFd, F_GET_SEALS) & F_SEAL_SHRINK) != 0 &&
                       ::fstat(wakeFd, &wakeStat) == 0 && S_ISSOCK(wakeStat.st_mode);
    SharedFlow* mapped = valid ? MapPage(pageFd) : nullptr;
    // The mapping keeps the page alive, so this descriptor goes on success and failure alike.
    CloseIfOpen(pageFd);
    if (mapped == nullptr) {
        CloseIfOpen(wakeFd);
        return ERROR_BAD_PIPE;  // not the server's side of this pipe
    }
    const int flags = ::fcntl(wakeFd, F_GETFL);
    if (flags < 0 || ::fcntl(wakeFd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const DWORD error = ErrorFromErrno(errno);
        ::munmap(mapped, kPageBytes);
        ::close(wakeFd);
        return error;
    }
    link.Reset();
    link.page = mapped;
    link.wake = wakeFd;
    return ERROR_SUCCESS;
}

}  // namespace winapi
