// The pipe information calls across processes (the other process's id, the
// instances it holds), UTF-8 names through the ANSI forms, and what the tests
// under Wine cannot show.
#include <windows.h>

#include "ansi_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks what each end of a named pipe reports about the other by placing one end in a spawned
// helper process and the other in the test. Peer starts the helper, sends it one command per line
// and reads its replies back through a second pipe. Those replies also set the pace: a test waits
// for the helper's line before making a call that depends on the helper's state. The tests from
// UserNameIntoTooSmallABufferFails on need no helper and hold both pipe ends themselves.
extern char** environ;

namespace {

// pipe_peer in a process of its own, driven through its standard input and output.
class Peer {
public:
    // A failure here is only recorded and leaves pid at -1, so a test has to check Pid() before it
    // relies on the helper.
    explicit Peer(const char* role) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The child closes the originals once they are duplicated. If it kept its copy of in[1],
        // its standard input would never reach end of file when the parent closes its own end.
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
        char* argv[] = {const_cast<char*>(PIPE_PEER_PATH), const_cast<char*>(role), nullptr};
        const int spawned = ::posix_spawn(&pid, PIPE_PEER_PATH, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
        // posix_spawn returns the error number instead of setting errno, and pid is unspecified
        // after a failure, hence the reset to -1.
        if (spawned != 0) {
            ADD_FAILURE() << "posix_spawn " << PIPE_PEER_PATH << ": " << std::strerror(spawned);
            pid = -1;
        }
    }
    ~Peer() {
        Send("exit");
        ::close(input);
        // The pid check comes first because waitpid with -1 would wait for any child. A helper
        // that outlasts about 5 s is killed and then reaped, so no zombie remains.
        if (pid > 0 && !Ended(5000)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(output);
    }
    // A copy would close the same descriptors and reap the same process a second time.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    pid_t Pid() const { return pid; }
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        // The result is dropped on purpose: a command that was lost shows up as a missing reply in
        // ReadLine.
        [[maybe_unused]] ssize_t written = ::write(input, text.data(), text.size());
    }
    // The next line it prints, or "" when none comes within 10 s.
    std::string ReadLine() {
        // One deadline covers the whole line, so text arriving in pieces does not restart the 10
        // s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // One read may bring several lines. With "connected 0\nlistening\n" in pending, end is
            // 11, 12 characters are erased, and the next call returns "listening" without polling.
            const size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count();
            pollfd wait{output, POLLIN, 0};
            char buffer[256];
            ssize_t n = 0;
            // The time left is tested before poll, which would wait forever on a negative timeout.
            // A read of 0 means the helper closed its output.
            if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0 ||
                (n = ::read(output, buffer, sizeof buffer)) <= 0) {
                return "";
            }
            pending.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    // Polls every 10 ms, so 5000 gives 500 tries. True means the process has been reaped and its
    // pid must not be waited for again.
    bool Ended(int ms) {
        for (int waited = 0; waited < ms; waited += 10) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                return true;
            }
            ::usleep(10000);
        }
        return false;
    }
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    // Bytes read from the helper but not yet returned as a line.
    std::string pending;
};

const wchar_t* const kPeerPipe = L"\\\\.\\Pipe\\NamedPipe";

TEST(PipeInfo, ClientEndNamesTheServerProcessAndCountsItsInstances) {
    Peer server("server");
    ASSERT_GT(server.Pid(), 0);
    // CreateFileW does not wait for a pipe to appear, so the instance must exist before the open.
    ASSERT_EQ("listening", server.ReadLine());
    HANDLE client = CreateFileW(kPeerPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, client) << GetLastError();
    EXPECT_EQ("connected 0", server.ReadLine());
    ULONG pid = 0;
    ASSERT_TRUE(GetNamedPipeServerProcessId(client, &pid)) << GetLastError();
    EXPECT_EQ(static_cast<ULONG>(server.Pid()), pid);
    ASSERT_TRUE(GetNamedPipeClientProcessId(client, &pid)) << GetLastError();
    EXPECT_EQ(GetCurrentProcessId(), pid);
    DWORD flags = 0;
    DWORD out = 0;
    DWORD in = 0;
    DWORD max = 0;
    ASSERT_TRUE(GetNamedPipeInfo(client, &flags, &out, &in, &max)) << GetLastError();
    // PIPE_CLIENT_END is 0, so this also checks that the server-end bit is clear.
    EXPECT_EQ(static_cast<DWORD>(PIPE_CLIENT_END | PIPE_TYPE_MESSAGE), flags);
    EXPECT_EQ(256u, out);
    EXPECT_EQ(256u, in);
    EXPECT_EQ(10u, max);
    // The peer serves one instance per client and listens on a fresh one.
    EXPECT_EQ("listening", server.ReadLine());
    DWORD instances = 0;
    ASSERT_TRUE(GetNamedPipeHandleStateW(client, nullptr, &instances, nullptr, nullptr, nullptr, 0)) << GetLastError();
    // One instance serves this client and one listens. Without waiting for the second "listening",
    // the count could still be 1.
    EXPECT_EQ(2u, instances);
    CloseHandle(client);
}

TEST(PipeInfo, ServerEndNamesTheClientProcess) {
    HANDLE server = CreateNamedPipeW(kPeerPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 256,
                                     256, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, server) << GetLastError();
    // A nonzero start shows that the 0 below was written by the call.
    ULONG pid = 77;
    ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid)) << GetLastError();
    EXPECT_EQ(0u, pid) << "an instance that never had a client";
    Peer client("client");
    ASSERT_GT(client.Pid(), 0);
    client.Send("open");
    EXPECT_EQ("open ok", client.ReadLine());
    // The client is already in by now, which ConnectNamedPipe reports as a failure with
    // ERROR_PIPE_CONNECTED; that counts as connected.
    if (!ConnectNamedPipe(server, nullptr)) {
        ASSERT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
    }
    ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid)) << GetLastError();
    EXPECT_EQ(static_cast<ULONG>(client.Pid()), pid);
    ASSERT_TRUE(GetNamedPipeServerProcessId(server, &pid)) << GetLastError();
    EXPECT_EQ(GetCurrentProcessId(), pid);
    CloseHandle(server);
}

// Wine fills nothing and still succeeds; the call cannot give the name, so it says so.
TEST(PipeInfo, UserNameIntoTooSmallABufferFails) {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    WCHAR name[256];
    ASSERT_TRUE(GetNamedPipeHandleStateW(readEnd, nullptr, nullptr, nullptr, nullptr, name, 256)) << GetLastError();
    const DWORD length = static_cast<DWORD>(std::wcslen(name));
    ASSERT_GT(length, 0u);
    // wcslen leaves out the terminator, so a buffer of length is one short: a four-letter name
    // needs 5.
    for (DWORD size : {0u, length}) {
        WCHAR small[256];
        // The mark must survive, which shows that a failed call leaves the buffer alone.
        small[0] = L'#';
        EXPECT_FALSE(GetNamedPipeHandleStateW(readEnd, nullptr, nullptr, nullptr, nullptr, small, size));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError()) << "room for " << size;
        EXPECT_EQ(L'#', small[0]) << "room for " << size;
        char narrow[256];
        // UTF-8 takes at least one byte per wide character, so length is too small here as well.
        EXPECT_FALSE(GetNamedPipeHandleStateA(readEnd, nullptr, nullptr, nullptr, nullptr, narrow, size));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError()) << "room for " << size;
    }
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

// The ANSI code page is UTF-8: a name in it is the name of the same pipe.
TEST(AnsiForms, Utf8NamesAreTheWideNames) {
    const char* ansi = "\\\\.\\pipe\\caf\xC3\xA9-\xE2\x82\xAC";
    HANDLE server = CreateNamedPipeA(ansi, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2, 0, 0, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, server) << GetLastError();
    // The different letter case also checks that pipe names are matched without regard to case.
    HANDLE wide = CreateFileW(L"\\\\.\\PIPE\\CAF\u00E9-\u20AC", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, wide) << GetLastError();
    // Closing the client does not free the instance, which stays taken until the server
    // disconnects it.
    CloseHandle(wide);
    HANDLE narrow = CreateFileA("\\\\.\\pipe\\caf\xC3\xA9-\xE2\x82\xAC", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    // Found, and busy: its one instance is taken.
    EXPECT_EQ(INVALID_HANDLE_VALUE, narrow);
    // A name that was not found would give ERROR_FILE_NOT_FOUND instead.
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());
    CloseHandle(server);
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateEventA(nullptr, TRUE, FALSE, "named"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
}

// Bytes that are no UTF-8: CreateNamedPipeA and CreateFileA take them as
// MultiByteToWideChar does (U+FFFD, so the pipe is the wide name's), while
// WaitNamedPipeA and CallNamedPipeA refuse the name with ERROR_INVALID_NAME.
TEST(AnsiForms, InvalidUtf8IsMendedOrRefusedByCall) {
    // The bad part runs from one to four bytes, yet each tail is expected to become x and a single
    // U+FFFD.
    const char* const broken[] = {"x\x80", "x\xC0\xAF", "x\xED\xA0\x80", "x\xF4\x90\x80\x80", "x\xE2\x82"};
    for (const char* tail : broken) {
        const std::string ansi = std::string("\\\\.\\pipe\\mend-") + tail;
        HANDLE server = CreateNamedPipeA(ansi.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2, 0, 0, 0, nullptr);
        // tail + 1 skips the x and prints just the bad bytes.
        ASSERT_NE(INVALID_HANDLE_VALUE, server) << GetLastError() << " for " << tail + 1;
        HANDLE wide = CreateFileW(L"\\\\.\\pipe\\mend-x\uFFFD", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, wide) << GetLastError() << " for " << tail + 1;
        CloseHandle(wide);
        // Found, and busy: the wide open took its one instance.
        HANDLE narrow = CreateFileA(ansi.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(INVALID_HANDLE_VALUE, narrow) << tail + 1;
        EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError()) << tail + 1;
        SetLastError(0);
        EXPECT_FALSE(WaitNamedPipeA(ansi.c_str(), 0)) << tail + 1;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError()) << tail + 1;
        char reply[8];
        DWORD read = 0;
        // Without this reset, the ERROR_INVALID_NAME left by WaitNamedPipeA would satisfy the
        // check below.
        SetLastError(0);
        EXPECT_FALSE(CallNamedPipeA(ansi.c_str(), const_cast<char*>("?"), 1, reply, sizeof reply, &read, 0)) << tail + 1;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError()) << tail + 1;
        // All rounds share one wide name limited to 2 instances, so servers left open would make
        // the third create fail.
        CloseHandle(server);
    }
}

}  // namespace
