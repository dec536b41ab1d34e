// A completion is done when the peer's call returns, in a loop, as a program
// written for Windows' immediate completion relies on: a read right after the
// peer's write completes within the call, and a pending read or write that
// the peer's call ended is seen done by a look without waiting. Each check
// runs on a stack OVERLAPPED, so a read that pends where it must not is
// cancelled and waited for before its frame goes: a regression is a failure,
// never memory corruption. Between processes the child is this test binary
// again, run as the writer (TransportChild below).
#include "pipe_test_support.h"
#include "wake_counts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

namespace {

using namespace pipetest;

const int kRounds = 300;
const DWORD kEventGraceMs = 5000;  // a hard limit, never a speed
const char* const kChildPipe = "TRANSPORT_CHILD_PIPE";
const char* const kChildSignal = "TRANSPORT_CHILD_SIGNAL_FD";
const char* const kChildCommands = "TRANSPORT_CHILD_COMMAND_FD";
const char* const kChildRoot = "TRANSPORT_CHILD_PIPE_ROOT";  // the parent's namespace

// HasOverlappedIoCompleted, as an atomic load: the completing thread stores
// Internal atomically.
bool Completed(const OVERLAPPED& ov) {
    return __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING;
}

uint64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A read that must complete within ReadFile. One that pends is cancelled and
// waited for before the OVERLAPPED on this frame goes.
::testing::AssertionResult ReadAtOnce(HANDLE pipe, std::vector<char>& into, DWORD expected) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    const BOOL done = ReadFile(pipe, into.data(), static_cast<DWORD>(into.size()), &n, &ov);
    const DWORD error = done ? 0 : GetLastError();
    if (!done && error == ERROR_IO_PENDING) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &ov, &n, TRUE);
    }
    CloseHandle(ov.hEvent);
    if (!done) {
        return ::testing::AssertionFailure() << "ReadFile right after the peer's write gave " << error;
    }
    if (n != expected) {
        return ::testing::AssertionFailure() << "ReadFile took " << n << " bytes, not " << expected;
    }
    return ::testing::AssertionSuccess();
}

// A pending operation that the peer's returned call has ended: done by
// GetOverlappedResult without waiting, and its event set (within
// `eventGraceMs`: between processes the thread that stores the result sets
// the event a moment later). Cancelled and waited for if it is not done,
// before `ov` goes.
::testing::AssertionResult DoneByPoll(HANDLE pipe, OVERLAPPED& ov, DWORD expected, DWORD eventGraceMs = 0) {
    DWORD n = 0;
    const BOOL done = GetOverlappedResult(pipe, &ov, &n, FALSE);
    const DWORD error = done ? 0 : GetLastError();
    const DWORD signalled = WaitForSingleObject(ov.hEvent, eventGraceMs);
    if (!done) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &ov, &n, TRUE);
        return ::testing::AssertionFailure() << "GetOverlappedResult right after the peer's call gave " << error;
    }
    if (signalled != WAIT_OBJECT_0) {
        return ::testing::AssertionFailure() << "the event of the done operation is not set";
    }
    if (n != expected) {
        return ::testing::AssertionFailure() << n << " bytes, not " << expected;
    }
    return ::testing::AssertionSuccess();
}

// The child of a test: killed and reaped if the test ends before it does.
struct Child {
    pid_t pid = 0;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// One process: a pending read is done when the write returns, whatever looks
// (HasOverlappedIoCompleted included), and a read right after a write takes it.
TEST(PipeTransport, InOneProcessCompletionsAreDoneWhenThePeersCallReturns) {
    Pair pair;
    Connect(pair);
    const std::vector<char> message = Pattern(54, 1);
    std::vector<char> buffer(256);
    for (int round = 0; round < kRounds; ++round) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_FALSE(ReadFile(pair.server, buffer.data(), 256, nullptr, &ov));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(pair.client, message.data(), 54, &n, nullptr));
        const bool internalDone = Completed(ov);
        ASSERT_TRUE(DoneByPoll(pair.server, ov, 54)) << "round " << round;
        CloseHandle(ov.hEvent);
        ASSERT_TRUE(internalDone) << "round " << round << ": Internal still pending after WriteFile returned";
        ASSERT_TRUE(WriteFile(pair.client, message.data(), 54, &n, nullptr));
        ASSERT_TRUE(ReadAtOnce(pair.server, buffer, 54)) << "round " << round;
    }
}

// The client's side, run by the parent test in a child process: for each
// command, one write or read, then the time it returned on the signal pipe.
TEST(PipeTransport, TransportChild) {
    const char* name = std::getenv(kChildPipe);
    const char* signalFd = std::getenv(kChildSignal);
    const char* commandFd = std::getenv(kChildCommands);
    if (name == nullptr || signalFd == nullptr || commandFd == nullptr) {
        GTEST_SKIP() << "the client of CompletionsBetweenProcesses, run only by that test";
    }
    const int signal = std::atoi(signalFd);
    const int commands = std::atoi(commandFd);
    ASSERT_NE(nullptr, std::getenv(kChildRoot));
    ::setenv("WINAPI_PIPE_ROOT", std::getenv(kChildRoot), 1);
    HANDLE pipe = OpenClient(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));
    const std::vector<char> message = Pattern(54, 2);
    std::vector<char> buffer(256);
    for (;;) {
        // The parent's command: 'w' write one message, 'r' read one, 'q' quit.
        char command = 0;
        DWORD n = 0;
        if (::read(commands, &command, 1) != 1 || command == 'q') {
            break;
        }
        const BOOL done = command == 'w' ? WriteFile(pipe, message.data(), 54, &n, nullptr)
                                         : ReadFile(pipe, buffer.data(), 256, &n, nullptr);
        const uint64_t returned = done ? NowNs() : 0;
        ASSERT_EQ(static_cast<ssize_t>(sizeof returned), ::write(signal, &returned, sizeof returned));
    }
    CloseHandle(pipe);
}

// Between processes: a read right after the peer's write completes within the
// call; a pending read, and a write pending over the quota, that the peer's
// call ended are done for GetOverlappedResult without waiting (and the read
// for a zero time-out wait on its event). Prints how
// long Internal alone (HasOverlappedIoCompleted) trailed the peer's call.
TEST(PipeTransport, CompletionsBetweenProcesses) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    int signal[2];
    int commands[2];
    ASSERT_EQ(0, ::pipe(signal));  // inherited by the child: no O_CLOEXEC
    ASSERT_EQ(0, ::pipe(commands));
    const std::string filter = "--gtest_filter=PipeTransport.TransportChild";
    const std::string pipeVar = std::string(kChildPipe) + "=" + name;
    const std::string fdVar = std::string(kChildSignal) + "=" + std::to_string(signal[1]);
    const std::string commandVar = std::string(kChildCommands) + "=" + std::to_string(commands[0]);
    const std::string rootVar = std::string(kChildRoot) + "=" + RootPath();
    std::vector<std::string> env{pipeVar, fdVar, commandVar, rootVar};
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
    Child child;
    ASSERT_EQ(0, ::posix_spawn(&child.pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()));
    ::close(signal[1]);
    ::close(commands[0]);
    {
        OVERLAPPED connect{};
        connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!ConnectNamedPipe(server, &connect) && GetLastError() == ERROR_IO_PENDING &&
            WaitForSingleObject(connect.hEvent, 10000) != WAIT_OBJECT_0) {
            CloseHandle(server);  // ends the connect before `connect` goes
            FAIL() << "the child did not connect";
        }
        CloseHandle(connect.hEvent);
    }

    auto command = [&](char c) { return ::write(commands[1], &c, 1) == 1; };
    auto returnedAt = [&](uint64_t& at) { return ::read(signal[0], &at, sizeof at) == sizeof at && at != 0; };
    std::vector<char> buffer(256);
    std::vector<uint64_t> trails;
    uint64_t at = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A pending read, then the child's write.
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_FALSE(ReadFile(server, buffer.data(), 256, nullptr, &ov));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        ASSERT_TRUE(command('w'));
        if (!returnedAt(at)) {
            CancelIo(server);
            DWORD n = 0;
            GetOverlappedResult(server, &ov, &n, TRUE);
            FAIL() << "round " << round << ": the child's write failed";
        }
        if (round % 3 == 0) {
            // Internal alone, which only the threads that see the socket set.
            while (!Completed(ov) && NowNs() - at < 5000000000u) {
            }
            trails.push_back(NowNs() - at);
        } else if (round % 3 == 1) {
            // A look at the event without waiting, before anything else.
            const DWORD looked = WaitForSingleObject(ov.hEvent, 0);
            if (looked != WAIT_OBJECT_0) {
                CancelIo(server);
                DWORD n = 0;
                GetOverlappedResult(server, &ov, &n, TRUE);
                FAIL() << "round " << round << ": a zero time-out wait on the read's event gave " << looked;
            }
        }
        ASSERT_TRUE(DoneByPoll(server, ov, 54, kEventGraceMs)) << "round " << round;
        CloseHandle(ov.hEvent);

        // The child's write, then a read that must not pend.
        ASSERT_TRUE(command('w'));
        ASSERT_TRUE(returnedAt(at)) << "round " << round;
        ASSERT_TRUE(ReadAtOnce(server, buffer, 54)) << "round " << round;
    }
    // A wait on a pending read that timed out, its thread the last in the
    // event's wait set, handed the read's socket back to the I/O thread. The
    // next wait takes it back: the child's write wakes that waiter, which
    // completes the read itself, and the I/O thread sleeps on.
    {
        winapi::WakeCounts& wakes = winapi::Wakes();
        wakes.counting = true;
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_FALSE(ReadFile(server, buffer.data(), 256, nullptr, &ov));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(ov.hEvent, 20));
        std::atomic<pid_t> tid{0};
        std::atomic<DWORD> woke{WAIT_FAILED - 1};
        std::thread waiter([&] {
            tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            woke.store(WaitForSingleObject(ov.hEvent, kEventGraceMs));
        });
        const uint64_t deadline = NowNs() + kEventGraceMs * 1000000ull;
        while ((tid.load() == 0 || ThreadState(tid.load()) != 'S') && NowNs() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const uint64_t ioBefore = wakes.ioThread.load();
        const bool written = command('w') && returnedAt(at);
        waiter.join();
        const uint64_t ioWakes = wakes.ioThread.load() - ioBefore;
        wakes.counting = false;
        EXPECT_TRUE(written) << "the child's write failed";
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), woke.load());
        EXPECT_EQ(0u, ioWakes) << "the I/O thread completed a read that a thread was waiting on";
        ASSERT_TRUE(DoneByPoll(server, ov, 54, kEventGraceMs));
        CloseHandle(ov.hEvent);
    }

    // Writes over the quota: 4 x 56 bytes fit in 256, the fifth pends until
    // the child has read one.
    std::vector<char> request(56);
    OVERLAPPED early[4] = {};
    for (OVERLAPPED& ov : early) {
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(WriteFile(server, request.data(), 56, nullptr, &ov));
    }
    OVERLAPPED last{};
    last.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(WriteFile(server, request.data(), 56, nullptr, &last));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(command('r'));
    ASSERT_TRUE(returnedAt(at));  // the child's read of the first message
    EXPECT_TRUE(DoneByPoll(server, last, 56, kEventGraceMs));
    for (OVERLAPPED& ov : early) {
        CloseHandle(ov.hEvent);
    }
    CloseHandle(last.hEvent);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(command('r'));
        ASSERT_TRUE(returnedAt(at));
    }
    ASSERT_TRUE(command('q'));
    int status = 0;
    ASSERT_EQ(child.pid, ::waitpid(child.pid, &status, 0));
    child.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's test failed";
    ::close(signal[0]);
    ::close(commands[1]);
    CloseHandle(server);
    std::sort(trails.begin(), trails.end());
    std::printf("Internal trailed the peer's write by: median %.1f us, 90th %.1f us, max %.1f us\n",
                trails[trails.size() / 2] / 1000.0, trails[trails.size() * 9 / 10] / 1000.0,
                trails.back() / 1000.0);
}

}  // namespace
