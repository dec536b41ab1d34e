// Starting, killing and waiting for a second copy of the conformance program.
#include "child_process.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#else
#include <cerrno>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;
#endif

namespace conformance {

#ifdef _WIN32

ChildProcess::ChildProcess(const std::string& argument) {
    std::vector<wchar_t> path(32768);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut off. On each early return started
    // stays false, and Kill, Wait and the destructor then leave process alone.
    if (length == 0 || length >= path.size()) {
        return;
    }
    // The quotes keep a path with spaces in one piece. argument gets none and is widened character
    // by character, so it must be ASCII without spaces.
    std::wstring commandLine = L"\"" + std::wstring(path.data(), length) + L"\" " +
                               std::wstring(argument.begin(), argument.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets a modifiable buffer. FALSE keeps
    // inheritable handles out of the child.
    if (!CreateProcessW(path.data(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        return;
    }
    CloseHandle(info.hThread);
    process = info.hProcess;
    started = true;
}

ChildProcess::~ChildProcess() {
    if (started) {
        Kill();
        Wait(10000);
        CloseHandle(process);
    }
}

void ChildProcess::Kill() {
    if (started && !ended) {
        TerminateProcess(process, 1);
    }
}

bool ChildProcess::Wait(unsigned ms) {
    // Once true, ended stays true and later calls return without waiting.
    ended = ended || (started && WaitForSingleObject(process, ms) == WAIT_OBJECT_0);
    return ended;
}

#else

ChildProcess::ChildProcess(const std::string& argument) {
    std::string self = "/proc/self/exe";
    char* argv[] = {&self[0], const_cast<char*>(argument.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of this process's (its pipe ends, its registries) lives on in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // posix_spawn returns its error number directly, so 0 is success.
    started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (started) {
        Kill();
        Wait(10000);
    }
}

void ChildProcess::Kill() {
    // Once waitpid has reaped the child, its pid may go to another process, which a late signal
    // would hit.
    if (started && !ended) {
        ::kill(pid, SIGKILL);
    }
}

bool ChildProcess::Wait(unsigned ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (started && !ended) {
        int status = 0;
        // WNOHANG returns 0 while the child runs. The check comes before the deadline, so Wait(0)
        // still looks once.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is no child left to wait for, and
        // counts as ended.
        ended = done == pid || (done < 0 && errno != EINTR);
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ended;
}

#endif

}  // namespace conformance
