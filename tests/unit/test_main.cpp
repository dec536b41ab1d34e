// GoogleTest entry for the unit tests: each test process gets a pipe
// namespace of its own, so that tests run in parallel never meet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <ftw.h>
#include <unistd.h>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    std::string base = "/tmp/winapi-test-XXXXXX";
    if (const char* dir = std::getenv("TMPDIR")) {
        base = std::string(dir) + "/winapi-test-XXXXXX";
    }
    if (::mkdtemp(base.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string root = base + "/pipes";
    ::setenv("WINAPI_PIPE_ROOT", root.c_str(), 1);

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    ::nftw(base.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return result;
}
