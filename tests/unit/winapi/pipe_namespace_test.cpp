// Linux-only behaviour of the pipe namespace: which names become which socket
// files, the checks on the private directory, and socket files left by others.
#include "pipe_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace pipetest;

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure of
// the call reads as "not there".
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Tells whether the file at a path is still the same one and not a replacement. 0 stands for a
// missing file, so two missing files would compare equal; callers take the first number while the
// file is known to exist.
ino_t InodeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            const std::string entryName = entry->d_name;
            if (entryName != "." && entryName != "..") {
                names.push_back(entryName);
            }
        }
        ::closedir(d);
    }
    // readdir gives no fixed order; sorting lets two listings of the directory be compared with
    // ==.
    std::sort(names.begin(), names.end());
    return names;
}

// A listening socket bound at `path` by this test, not by winapi: to winapi it
// is a server of another process.
int ForeignListener(const std::string& path) {
    // A failed socket call needs no check here: bind on -1 fails too and takes the same way out.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the file, but connects are refused until listen has run, so both must succeed
    // before the socket counts as live.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor. Closing it stops the listening but leaves the file on disk,
    // which the tests use to imitate a dead server.
    return fd;
}

TEST(PipeNames, EachNameIsAcceptedOrRefusedAsTheTableSays) {
    struct Case {
        std::wstring name;
        DWORD error;            // 0: created
        const char* fileName;   // the socket file it becomes
    };
    const std::wstring prefix = L"\\\\.\\pipe\\";
    // The length limit is 80 bytes of UTF-8, not 80 characters: 40 two-byte letters pass and 41
    // make 82 and fail. Path rules come before escaping: a/b turns into a\b and then a%5Cb, while
    // x/../y. loses "x/.." and the final dot and leaves y. The percent sign is itself escaped, so
    // 100% becomes 100%25 and cannot be confused with an escape.
    const Case cases[] = {
        {prefix + L"plain-name", 0, "plain-name"},
        {L"\\\\.\\PIPE\\Folded-CASE", 0, "folded-case"},
        {prefix + L"caf\u00e9", 0, "caf\xc3\xa9"},
        {prefix + L".hidden", 0, ".hidden"},
        {prefix + std::wstring(80, L'x'), 0, nullptr},
        {prefix + std::wstring(40, L'\u00e9'), 0, nullptr},   // 80 bytes of UTF-8
        {prefix + std::wstring(81, L'y'), ERROR_INVALID_NAME, nullptr},
        {prefix + std::wstring(41, L'\u00e8'), ERROR_INVALID_NAME, nullptr},  // 82 bytes
        {prefix, ERROR_INVALID_NAME, nullptr},
        {prefix + L".", ERROR_INVALID_NAME, nullptr},
        {prefix + L"..", ERROR_INVALID_NAME, nullptr},
        {prefix + L"../escaped", ERROR_INVALID_NAME, nullptr},
        // Read as Windows reads a path, then escaped: one file, in the directory.
        {prefix + L"a/b", 0, "a%5Cb"},
        {prefix + L"a\\b", 0, "a%5Cb"},
        {prefix + L"x/../y.", 0, "y"},
        {prefix + L"100%", 0, "100%25"},
        {prefix + L"tab\there", 0, "tab%09here"},
        {prefix + L"bad\xD800", 0, "bad%u0000D800"},
        {prefix + L"x/../..", ERROR_INVALID_NAME, nullptr},
        {L"\\\\server\\pipe\\remote", ERROR_INVALID_NAME, nullptr},
        {L"\\\\.\\pipename", ERROR_INVALID_NAME, nullptr},
        {L"C:\\temp\\file", ERROR_INVALID_NAME, nullptr},
        {L"", ERROR_INVALID_NAME, nullptr},
    };
    for (const Case& c : cases) {
        // Each wide character is cut to one byte, so names outside ASCII come out garbled; this
        // affects only the label in a failure message.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        // Clears what an earlier row left, so an old ERROR_INVALID_NAME cannot pass for the result
        // of this call.
        SetLastError(0);
        HANDLE h = CreateNamedPipeW(c.name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                    1, 256, 256, 0, nullptr);
        if (c.error != 0) {
            EXPECT_EQ(INVALID_HANDLE_VALUE, h);
            EXPECT_EQ(c.error, GetLastError());
            continue;
        }
        ASSERT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
        // Rows without a file name check only that creation succeeds.
        if (c.fileName != nullptr) {
            EXPECT_TRUE(Exists(SocketPath(c.fileName)));
        }
        // Needed before the next row: a/b and a\b lead to the same file, and each pipe allows a
        // single instance, so a server still open would make the second row fail.
        EXPECT_TRUE(CloseHandle(h));
    }
    // Looks beside the root directory, where the name with ".." would have landed had it been used
    // as a plain path.
    EXPECT_FALSE(Exists(RootPath() + "/../escaped"));
}

TEST(PipeNames, ClientFindsTheServerWhateverTheCaseAndRefusesOtherPaths) {
    HANDLE server = CreateNamedPipeW(L"\\\\.\\pipe\\MixedCaseName", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2, 256, 256, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    // The server has not called ConnectNamedPipe; an instance that was just created can already be
    // opened.
    HANDLE client = CreateFileW(L"\\\\.\\PIPE\\mixedcasename", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, client) << GetLastError();
    CloseHandle(client);

    struct Case {
        const wchar_t* name;
        DWORD error;
    };
    // Opening is judged differently from creating. "../escaped" is an invalid name for a server
    // but merely not found for a client, while an empty name and ".." are invalid for both.
    const Case refused[] = {
        {L"C:\\temp\\file", ERROR_NOT_SUPPORTED},  // no files in this winapi
        {L"\\\\.\\pipe\\", ERROR_INVALID_NAME},
        {L"\\\\.\\pipe\\a/b", ERROR_FILE_NOT_FOUND},
        {L"\\\\.\\pipe\\../escaped", ERROR_FILE_NOT_FOUND},
        {L"\\\\.\\pipe\\..", ERROR_INVALID_NAME},
        {L"\\\\.\\pipe\\nobody-serves-this", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(c.name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                    OPEN_EXISTING, 0, nullptr));
        EXPECT_EQ(c.error, GetLastError());
    }
    CloseHandle(server);
}

// Each case points WINAPI_PIPE_ROOT at a directory of its own.
class PipeRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        original = RootPath();
        // The parent of the shared root: /tmp/x/root gives /tmp/x. The roots of these tests are
        // made next to the shared one, not inside it.
        base = original.substr(0, original.rfind('/'));
    }
    // The environment belongs to the whole process, so the old value must come back for later
    // tests. TearDown also runs after a failed ASSERT.
    void TearDown() override { ::setenv("WINAPI_PIPE_ROOT", original.c_str(), 1); }
    // A root of its own for every use, also when the tests run repeatedly.
    std::string UseRoot(const std::string& leaf) {
        static int uses = 0;
        // The counter is static and outlives each fixture object. The first use with leaf
        // "refused-0" gives base/1-refused-0, and a later use of the same leaf gets a higher
        // number.
        const std::string root = base + "/" + std::to_string(++uses) + "-" + leaf;
        ::setenv("WINAPI_PIPE_ROOT", root.c_str(), 1);
        // Only the variable is set; nothing is created, so each test decides what, if anything,
        // stands at this path.
        return root;
    }
    std::string original;
    std::string base;
};

TEST_F(PipeRootTest, AnythingButOurOwnPrivateDirectoryIsRefused) {
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;  // false: cannot be set up here
    };
    const Case cases[] = {
        {"a link to a private directory", [this](const std::string& root) {
             // The target is private and ours, which leaves the link itself as the only ground for
             // refusal.
             const std::string target = base + "/link-target";
             return ::mkdir(target.c_str(), 0700) == 0 && ::symlink(target.c_str(), root.c_str()) == 0;
         }},
        {"a directory of mode 0755", [](const std::string& root) {
             // The umask can take bits away from the mode given to mkdir, so chmod sets the exact
             // one. With umask 077 a mkdir of 0755 would yield 0700, the mode that is accepted.
             return ::mkdir(root.c_str(), 0700) == 0 && ::chmod(root.c_str(), 0755) == 0;
         }},
        {"a directory of mode 0710", [](const std::string& root) {
             return ::mkdir(root.c_str(), 0700) == 0 && ::chmod(root.c_str(), 0710) == 0;
         }},
        {"a regular file", [](const std::string& root) {
             FILE* f = std::fopen(root.c_str(), "w");
             return f != nullptr && std::fclose(f) == 0;
         }},
        {"another user's directory", [](const std::string& root) {
             // Giving a directory away takes root, so for other users this case is reported as not
             // set up. The mode stays 0700, so that only the owner is wrong.
             return ::geteuid() == 0 && ::mkdir(root.c_str(), 0700) == 0 && ::chown(root.c_str(), 65534, 65534) == 0;
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = UseRoot("refused-" + std::to_string(index++));
        if (!c.make(root)) {
            std::printf("not set up here: %s\n", c.what);
            continue;
        }
        const std::string name = UniqueName();
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE, CreateServer(name));
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        // The client must fail with the same code the server just got, so without this reset the
        // second check could pass on the first call's error.
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE, OpenClient(name));
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        // lstat follows links in the leading directories, so a socket made in the target of the
        // linked root would be seen here as well.
        EXPECT_FALSE(Exists(root + "/" + name));
    }
}

TEST_F(PipeRootTest, MissingDirectoryIsMadePrivateByTheServerOnly) {
    // Three levels are missing, so the server has to make the parents too.
    const std::string root = UseRoot("made/by/server");
    const std::string name = UniqueName();
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenClient(name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(Exists(root));

    // The umask cuts a requested 0700 down to 0500 and 0600 down to 0400, so the exact modes
    // checked below cannot come from mkdir and bind alone. It applies to the whole process and is
    // put back before the first ASSERT that could leave the test.
    const mode_t previous = ::umask(0277);  // would leave the owner without write and search
    HANDLE server = CreateServer(name);
    ::umask(previous);
    ASSERT_NE(INVALID_HANDLE_VALUE, server) << GetLastError();
    struct stat st;
    ASSERT_EQ(0, ::lstat(root.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, ::lstat(SocketPath(name).c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    HANDLE client = OpenClient(name);
    EXPECT_NE(INVALID_HANDLE_VALUE, client) << GetLastError();
    CloseHandle(client);
    CloseHandle(server);
}

TEST(PipeSocketFile, LastInstanceRemovesItButOnlyWhileItIsStillOurs) {
    const std::string name = UniqueName();
    // Both instances share one name and one socket file, so closing the first must not take the
    // file away from the second.
    HANDLE first = CreateServer(name, 2);
    HANDLE second = CreateServer(name, 2);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    ASSERT_NE(INVALID_HANDLE_VALUE, second);
    CloseHandle(first);
    EXPECT_TRUE(Exists(SocketPath(name))) << "one instance is left";
    CloseHandle(second);
    EXPECT_FALSE(Exists(SocketPath(name)));

    // Someone put another socket in its place while our instance lived.
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    // bind fails on a path that exists, so our file has to go before the foreign socket can take
    // its place.
    ASSERT_EQ(0, ::unlink(SocketPath(name).c_str()));
    const int foreign = ForeignListener(SocketPath(name));
    ASSERT_GE(foreign, 0);
    const ino_t theirs = InodeOf(SocketPath(name));
    CloseHandle(server);
    // An equal inode shows that the foreign file was neither removed, which would give 0, nor
    // replaced.
    EXPECT_EQ(theirs, InodeOf(SocketPath(name)));
    ::close(foreign);
}

TEST(PipeSocketFile, LeftByADeadServerItIsReplaced) {
    // The foreign listener binds before any server has run here, and bind does not create
    // directories.
    MakeRoot();
    const std::string name = UniqueName();
    const int dead = ForeignListener(SocketPath(name));
    ASSERT_GE(dead, 0);
    ::close(dead);  // the file stays; nobody listens on it any more
    RawPeer probe;
    // Confirms the setup: ECONNREFUSED means the file is there without a listener, where a missing
    // file would give ENOENT.
    ASSERT_EQ(ECONNREFUSED, probe.Connect(SocketPath(name)));
    // A client finds no pipe there, as once the last instance has gone.
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenClient(name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server) << GetLastError();
    HANDLE client = OpenClient(name);
    EXPECT_NE(INVALID_HANDLE_VALUE, client) << GetLastError();
    CloseHandle(client);
    CloseHandle(server);
}

TEST(PipeSocketFile, LiveSocketOfAnotherServerIsNeitherTakenNorRemoved) {
    MakeRoot();
    const std::string name = UniqueName();
    // This listener never accepts, yet on Linux a connect succeeds once it is queued in the
    // backlog, so the socket still answers as a live one.
    const int other = ForeignListener(SocketPath(name));
    ASSERT_GE(other, 0);
    const ino_t theirs = InodeOf(SocketPath(name));

    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateServer(name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(theirs, InodeOf(SocketPath(name)));
    ::close(other);
}

// Only a socket can be left by a dead server; anything else at the pipe's
// name is not ours to delete, and the server refuses to start instead.
TEST(PipeSocketFile, AnythingButASocketAtTheNameIsLeftAlone) {
    struct Occupant {
        const char* what;
        std::function<int(const std::string&)> make;  // 0 when made
        mode_t type;
    };
    const std::vector<Occupant> occupants = {
        {"regular file", [](const std::string& p) { const int fd = ::creat(p.c_str(), 0600); return fd < 0 ? -1 : ::close(fd); },
         S_IFREG},
        {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }, S_IFIFO},
        {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }, S_IFDIR},
        {"link to a dead server's socket",
         [](const std::string& p) {
             // The link leads to a real dead socket, the very thing a server may replace. A check
             // that followed links would take the link itself for one.
             const std::string target = p + ".target";
             const int dead = ForeignListener(target);
             if (dead < 0) {
                 return -1;
             }
             ::close(dead);
             return ::symlink(target.c_str(), p.c_str());
         },
         S_IFLNK},
    };
    MakeRoot();
    for (const Occupant& occupant : occupants) {
        SCOPED_TRACE(occupant.what);
        const std::string name = UniqueName();
        const std::string path = SocketPath(name);
        ASSERT_EQ(0, occupant.make(path)) << errno;
        const ino_t before = InodeOf(path);
        SetLastError(0);
        HANDLE server = CreateServer(name);
        EXPECT_EQ(INVALID_HANDLE_VALUE, server);
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        struct stat st;
        ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << "it was removed";
        EXPECT_EQ(occupant.type, st.st_mode & S_IFMT);
        // Type and inode together also catch a file that was deleted and made again with the same
        // type.
        EXPECT_EQ(before, st.st_ino);
        if (server != INVALID_HANDLE_VALUE) {
            CloseHandle(server);
        }
    }
}

// A client that finds the socket file must find a server listening on it:
// never a file that is there before its socket listens. A connect that
// overlaps the close of the last instance may find the file and then the
// socket closed: that refusal is the pipe going away, as it should, so only
// refusals with no close under way from start to end count.
TEST(PipeSocketFile, AppearsOnlyOnceItsServerListens) {
    MakeRoot();
    const std::string name = UniqueName();
    const std::string path = SocketPath(name);
    const std::vector<std::string> before = FilesIn(RootPath());
    std::atomic<bool> done{false};
    // Example: a connect that starts at 4 and ends at 4 saw no close, so its refusal counts.
    // Starting at 5, or moving from 4 to 5, means that a close overlapped it.
    std::atomic<unsigned> closeEpoch{0};  // odd while the last instance closes
    std::atomic<int> refused{0};
    std::atomic<int> refusedWhileClosing{0};
    std::atomic<int> connected{0};
    std::thread client([&] {
        RawPeer peer;
        while (!done.load()) {
            const unsigned start = closeEpoch.load();
            const int error = peer.Connect(path);
            // The second load must come after the connect. A close that begins and ends during it
            // moves 4 to 6, which is even both times, so only comparing the values reveals it.
            const bool closing = (start & 1) != 0 || closeEpoch.load() != start;
            // Other errors, such as ENOENT between two cycles, are expected and not counted.
            if (error == ECONNREFUSED) {
                ++(closing ? refusedWhileClosing : refused);
            } else if (error == 0) {
                ++connected;
            }
        }
    });
    // An ASSERT inside the loop would return while the client thread is still joinable, and
    // destroying such a std::thread ends the process. The error is therefore kept until after
    // join.
    DWORD createError = ERROR_SUCCESS;
    for (int cycle = 0; cycle < 3000 && createError == ERROR_SUCCESS; ++cycle) {
        HANDLE server = CreateServer(name);
        if (server == INVALID_HANDLE_VALUE) {
            createError = GetLastError();  // asserted once the client thread has ended
        } else {
            // Raised before the close begins and again after it ends; in any other order a refusal
            // caused by the close could be counted as a real one.
            ++closeEpoch;
            CloseHandle(server);
            ++closeEpoch;
        }
    }
    done = true;
    client.join();
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), createError);
    EXPECT_EQ(0, refused.load()) << "of " << connected.load() << " connections ("
                                 << refusedWhileClosing.load() << " more refused while the server closed)";
    // Without a single connection, zero refusals would prove nothing.
    EXPECT_GT(connected.load(), 0);
    // Compares whole listings, so a leftover under any other name is noticed too.
    EXPECT_EQ(before, FilesIn(RootPath())) << "nothing is left behind in the pipe directory";
}

}  // namespace
