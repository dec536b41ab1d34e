// The standard streams of the process: descriptors 0, 1 and 2 are never
// winapi's own, and the process's end does not wait on a stuck console.
//
// A program started with one of them closed would find that number taken
// by the next descriptor opened (winapi's epoll or a socket), and its
// console lines written into it. Windows has no such reuse: a program
// started without a console has no console, and writes to it go nowhere.
// So before main each closed one is opened on /dev/null.
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace winapi {
namespace {

// Before any constructor of the program or of winapi opens a descriptor.
__attribute__((constructor(101))) void OpenClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is fd itself, as the lower ones are open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void FlushUnlessTaken(FILE* stream) {
    if (::ftrylockfile(stream) != 0) {
        return;
    }
    std::fflush(stream);  // the lock is this thread's and may be taken again
    ::funlockfile(stream);
}

}  // namespace

void FlushStandardStreams() {
    FlushUnlessTaken(stdout);
    FlushUnlessTaken(stderr);
}

}  // namespace winapi

// A program that calls nothing here would not take this file, and its
// initializer, from the static library: the library's link options name this
// symbol as undefined (see winapi/CMakeLists.txt), which pulls both in.
extern "C" const int winapi_standard_streams = 1;
