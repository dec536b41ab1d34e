// The run's private directory, made with mkdtemp (mode 0700).
#include "scratch_dir.h"

#include "posix_error.h"

#include <ftw.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Keeps one temporary directory for the process, made on the first ScratchDir call and deleted
// with its contents by RemoveScratchDir. The path kept here is the shared state: empty means that
// no directory exists.
std::string& Path() {
    static std::string path;
    return path;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    std::remove(path);  // a leftover in /tmp is harmless: go on with the rest
    return 0;
}

}  // namespace

const std::string& ScratchDir() {
    std::string& path = Path();
    if (path.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/pipe-bench-XXXXXX";
        // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            ThrowErrno("mkdtemp " + pattern);
        }
        path = pattern;
    }
    return path;
}

std::string UniqueName(const std::string& stem) {
    // The process id separates processes, the atomic counter separates calls and threads within
    // one.
    static std::atomic<unsigned> serial{0};
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

void RemoveScratchDir() {
    std::string& path = Path();
    if (!path.empty()) {
        ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        // A later ScratchDir call then makes a new directory instead of returning the deleted one.
        path.clear();
    }
}
