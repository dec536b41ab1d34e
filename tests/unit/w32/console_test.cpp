// Narrow and wide console output on one standard output. The test binary runs
// itself as the child whose standard output is captured, so each case starts
// from a stdout that nothing has used yet.
#include "w32/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

const char childVariable[] = "W32_CONSOLE_TEST_CHILD";
constexpr int linesPerThread = 2000;

// Mixes direct stream output with the w32 writers, flushed and unflushed, because the order has to
// hold whichever route a line takes. The expected bytes are in
// NarrowAndWideLinesAppearInOrderAsUtf8.
void WriteMixedLines() {
    w32::PrepareConsole();
    std::cout << "narrow 1" << std::endl;
    w32::WriteWideLine(L"wide 2 Gr\u00fc\u00dfe \U0001F600");
    std::cout << "narrow 3\n";
    std::wcout << L"wide 4 " << 42 << L'\n';  // not flushed, still in order
    std::cout << "narrow 5 " << std::flush;
    // 0xD800 is a high surrogate with no low one after it, so it cannot be encoded; it comes out
    // as U+FFFD (ef bf bd) between b and x, and output goes on afterwards.
    w32::WriteWideLine({L'b', static_cast<wchar_t>(0xD800), L'x'});
    w32::WriteWideLine(L"after the bad one");
    w32::WriteLine("narrow 6");
}

void WriteLinesFromTwoThreads() {
    w32::PrepareConsole();
    std::atomic<int> ready{0};
    auto startTogether = [&ready] {
        ++ready;
        // Spins until both threads have counted themselves in, so that their loops overlap; if one
        // ran ahead, the lines would hardly compete.
        while (ready.load() < 2) {
        }
    };
    std::thread wide([&] {
        startTogether();
        for (int i = 0; i < linesPerThread; ++i) {
            w32::WriteWideLine(L"wide line " + std::to_wstring(i));
        }
    });
    startTogether();
    for (int i = 0; i < linesPerThread; ++i) {
        w32::WriteLine("narrow line " + std::to_string(i));
    }
    wide.join();
}

constexpr int queuedLines = 20000;  // far more than the queue and a pipe hold
constexpr int childPipeBytes = 4096;  // the child's standard output
// More than the pipe holds: the writer ends up holding a line it cannot write.
constexpr int linesWhileThePipeFills = 1000;

// Until the writer has filled the pipe, or ten seconds. Only then does the
// queue, which nothing but the writer empties, fill for good: a writer that
// the machine let run only now would otherwise still be taking lines out.
void WaitUntilStandardOutputIsFull() {
    const time_t deadline = ::time(nullptr) + 10;
    int unread = 0;
    while (::ioctl(STDOUT_FILENO, FIONREAD, &unread) == 0 && unread < childPipeBytes - 64 &&
           ::time(nullptr) < deadline) {
        ::usleep(1000);
    }
}

// Nobody reads standard output until the child says on stderr that its
// lines are queued: none of the calls may wait for the console.
void QueueLinesThatNobodyReads() {
    w32::PrepareConsole();
    w32::StartConsoleWriter();
    for (int i = 0; i < queuedLines; ++i) {
        if (i == linesWhileThePipeFills) {
            WaitUntilStandardOutputIsFull();
        }
        w32::WriteLine("line " + std::to_string(i));
    }
    const bool finished = w32::FinishConsoleOutput(100);
    std::fprintf(stderr, "queued %d\n", finished ? 1 : 0);
    std::fflush(stderr);
    if (!w32::FinishConsoleOutput(30000)) {
        ::_exit(3);
    }
    w32::WriteWideLine(L"wide after Gr\u00fc\u00dfe");
    ::_exit(w32::FinishConsoleOutput(30000) ? 0 : 4);
}

// Runs before main when this binary was started as the child.
const bool ranAsChild = [] {
    const char* mode = std::getenv(childVariable);
    if (mode == nullptr) {
        return false;
    }
    if (std::strcmp(mode, "mixed") == 0) {
        WriteMixedLines();
    } else if (std::strcmp(mode, "threads") == 0) {
        WriteLinesFromTwoThreads();
    } else if (std::strcmp(mode, "queue") == 0) {
        QueueLinesThatNobodyReads();
    }
    std::fflush(stdout);
    ::_exit(0);
}();

// Reads the child's stderr until its line "queued ..." and returns it; empty
// when it does not come within a generous bound.
std::string QueuedLine(int fd) {
    std::string seen;
    const time_t deadline = ::time(nullptr) + 60;
    while (seen.find('\n') == std::string::npos && ::time(nullptr) < deadline) {
        pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        seen.append(chunk, static_cast<size_t>(n));
    }
    return seen.substr(0, seen.find('\n'));
}

// Standard output of this binary run as the child in the given mode. In
// mode "queue" the output is a small pipe that is read only once the child
// has said on stderr, in the line put into queued, that its lines are queued.
std::string RunChild(const std::string& mode, std::string* queued = nullptr) {
    int fds[2];
    int errFds[2];
    if (::pipe(fds) != 0 || ::pipe(errFds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    ::fcntl(fds[1], F_SETPIPE_SZ, childPipeBytes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    if (queued != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, errFds[1], STDERR_FILENO);
    }
    posix_spawn_file_actions_addclose(&actions, errFds[0]);
    posix_spawn_file_actions_addclose(&actions, errFds[1]);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.push_back(std::string(childVariable) + "=" + mode);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    char path[] = "/proc/self/exe";
    char* argv[] = {path, nullptr};

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(errFds[1]);
    std::string output;
    if (spawned != 0) {
        ::close(fds[0]);
        ::close(errFds[0]);
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
        return output;
    }
    if (queued != nullptr) {
        *queued = QueuedLine(errFds[0]);
        if (queued->empty()) {
            ::kill(pid, SIGKILL);  // stuck: its output is not read
        }
    }
    ::close(errFds[0]);
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
        output.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return output;
}

TEST(Console, NarrowAndWideLinesAppearInOrderAsUtf8) {
    EXPECT_EQ(RunChild("mixed"),
              "narrow 1\n"
              "wide 2 Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80\n"
              "narrow 3\n"
              "wide 4 42\n"
              "narrow 5 b\xef\xbf\xbdx\n"
              "after the bad one\n"
              "narrow 6\n");
}

TEST(Console, WriterQueuesLinesThatTheConsoleDoesNotTakeAndCountsWhatItLeavesOut) {
    std::string queued;
    std::istringstream lines(RunChild("queue", &queued));
    // Every call returned while nobody read, and the queue was not written yet.
    EXPECT_EQ(queued, "queued 0");
    // Every line is written or counted, in order: a count line stands where
    // the lines it counts would have been. (The queue may have filled for a
    // moment before the pipe did, while the writer was still catching up.)
    const std::regex written(R"(line (\d+))");
    const std::regex counted(R"(\[\.\.\. (\d+) console line(s?) left out\])");
    std::string line;
    int next = 0;         // the number of the next line written or counted
    int lastGap = 0;      // the lines counted by the last count line
    int lastWritten = 0;  // the lines written since
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, written)) {
            EXPECT_EQ(std::stoi(match[1]), next) << line;
            next = std::stoi(match[1]) + 1;
            ++lastWritten;
        } else if (std::regex_match(line, match, counted)) {
            const int number = std::stoi(match[1]);
            EXPECT_EQ(match[2] == "s", number != 1) << line;
            next += number;
            lastGap = number;
            lastWritten = 0;
        } else {
            break;
        }
    }
    EXPECT_EQ(next, queuedLines);
    // The last lines found the queue full for good: the last count line is
    // the last line before the one written once the output was read.
    EXPECT_GT(lastGap, 0);
    EXPECT_EQ(lastWritten, 0);
    EXPECT_EQ(line, "wide after Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

TEST(Console, LinesFromTwoThreadsStayWholeAndInOrder) {
    std::istringstream lines(RunChild("threads"));
    // Each counter holds the number expected next from its thread. The threads may interleave in
    // any way, but each one's own lines must come in sequence.
    int nextNarrow = 0;
    int nextWide = 0;
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "narrow line " + std::to_string(nextNarrow)) {
            ++nextNarrow;
        } else if (line == "wide line " + std::to_string(nextWide)) {
            ++nextWide;
        } else {
            // No counter moves here, so a lost or torn line also makes the later lines of that
            // thread fail.
            ADD_FAILURE() << "broken or out-of-order line: " << line;
        }
    }
    // Lines missing at the very end produce no bad line and show only in these totals.
    EXPECT_EQ(nextNarrow, linesPerThread);
    EXPECT_EQ(nextWide, linesPerThread);
}

}  // namespace
