// Child processes through posix_spawn, with pipes on standard input and output.
#include "child_process.h"

#include "posix_error.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

// Never negative, because poll takes a negative time-out as "wait for ever". Fractions are cut
// off: 0.9 ms left counts as 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// An entry without '=' is its own name, as find then gives npos and substr takes everything.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// environ with extra's entries in place of those of the same name.
std::vector<char*> Environment(const std::vector<std::string>& extra) {
    // The pointers borrow from environ and from extra, so both must stay unchanged until the spawn
    // is done.
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string name = NameOf(*entry);
        // Whole names are compared, so an extra PATH entry replaces PATH but leaves PATHEXT in
        // place.
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
            return NameOf(e) == name;
        });
        if (!replaced) {
            entries.push_back(*entry);
        }
    }
    for (const std::string& entry : extra) {
        entries.push_back(const_cast<char*>(entry.c_str()));
    }
    entries.push_back(nullptr);
    return entries;
}

}  // namespace

// A constructor that throws gets no destructor call, so each failure path closes the descriptors
// opened so far by hand. The members take them over only once the child runs.
CChildProcess::CChildProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& extraEnvironment) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of other programs this process starts; a stray copy of
    // the write end would stop CloseInput from ending the child's input. The copies dup2 makes on
    // 0 and 1 do not carry the flag.
    if (::pipe2(toChild, O_CLOEXEC) != 0) {
        ThrowErrno("pipe2");
    }
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        ThrowErrno("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // Whatever this process holds open (sockets of other runs among them)
    // must not keep a peer alive in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp = Environment(extraEnvironment);
    const int result = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The child has its own copies by now. This process must drop the child's ends: while it held
    // the write end of the output pipe, ReadLine would never see the end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (result != 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        // posix_spawn returns its error instead of setting errno. It is stored after the closes,
        // which could change errno themselves.
        errno = result;
        ThrowErrno("posix_spawn " + args[0]);
    }
    input = toChild[1];
    output = fromChild[0];
}

// The pid is above 0 only while the child has not been reaped. The check matters, since kill with
// -1 would signal every process this user may signal.
CChildProcess::~CChildProcess() {
    if (input >= 0) {
        ::close(input);
    }
    if (output >= 0) {
        ::close(output);
    }
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

std::string CChildProcess::SelfPath() {
    char path[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        ThrowErrno("readlink /proc/self/exe");
    }
    return std::string(path, static_cast<size_t>(n));
}

// Loops because a pipe may take only part of the text at once. The input must still be open.
void CChildProcess::WriteInput(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(input, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            ThrowErrno("write to child");
        }
        // An interrupted write gives -1 and adds nothing, so the same bytes are tried again.
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
}

// May be called twice. Resetting to -1 also keeps the destructor from closing a number that has
// since been given to another file.
void CChildProcess::CloseInput() {
    if (input >= 0) {
        ::close(input);
        input = -1;
    }
}

bool CChildProcess::ReadLine(std::string& line, int timeoutMs) {
    // Set once for the whole call, so output that trickles in without a newline does not extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            // Programs built for Windows may end lines with CR LF; the CR would break comparisons
            // with expected text.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            pending.erase(0, end + 1);
            return true;
        }
        if (outputEnded) {
            if (pending.empty()) {
                return false;
            }
            // Text after the last newline still counts as a line; the next call finds nothing
            // pending and returns false.
            line.swap(pending);
            pending.clear();
            return true;
        }
        pollfd ready{output, POLLIN, 0};
        const int n = ::poll(&ready, 1, MillisecondsLeft(deadline));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno("poll");
        }
        if (n == 0) {
            throw BenchError("child " + std::to_string(pid) + " printed nothing within " +
                             std::to_string(timeoutMs) + " ms");
        }
        char chunk[4096];
        const ssize_t got = ::read(output, chunk, sizeof chunk);
        if (got < 0 && errno != EINTR) {
            ThrowErrno("read from child");
        }
        // A closed pipe also wakes poll, and read then gives 0. The flag sends the next pass to
        // the branch that hands out what is left.
        if (got == 0) {
            outputEnded = true;
        } else if (got > 0) {
            pending.append(chunk, static_cast<size_t>(got));
        }
    }
}

// waitpid has no time-out, so this asks every 2 ms without blocking. The result is the raw wait
// status, to be taken apart with WIFEXITED and WEXITSTATUS. Call it only while the child is
// unreaped: a pid of -1 would mean any child.
int CChildProcess::Wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            pid = -1;
            return status;
        }
        if (done < 0 && errno != EINTR) {
            ThrowErrno("waitpid");
        }
        if (MillisecondsLeft(deadline) == 0) {
            // Kill resets pid, so the number is kept for the message.
            const pid_t stuck = pid;
            Kill();
            throw BenchError("child " + std::to_string(stuck) + " did not end within " +
                             std::to_string(timeoutMs) + " ms");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void CChildProcess::Kill() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

std::unique_ptr<CChildProcess> StartSelf(const std::vector<std::string>& roleArgs) {
    std::vector<std::string> args{CChildProcess::SelfPath()};
    args.insert(args.end(), roleArgs.begin(), roleArgs.end());
    return std::make_unique<CChildProcess>(args);
}

// Output is read to its end before waiting, because a child blocked on a full pipe could never
// exit. The time-out applies to each line and once more to the wait. The lines of a failed child
// go into the error text: an exit code of 1 shows as wait status 256.
std::vector<std::string> FinishChild(CChildProcess& child, int timeoutMs) {
    child.CloseInput();
    std::vector<std::string> lines;
    std::string line;
    while (child.ReadLine(line, timeoutMs)) {
        lines.push_back(line);
    }
    const int status = child.Wait(timeoutMs);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string said;
        for (const std::string& l : lines) {
            said += " | " + l;
        }
        throw BenchError("child process failed (wait status " + std::to_string(status) + ")" +
                         said);
    }
    return lines;
}
