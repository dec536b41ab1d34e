// A second copy of the conformance program, for the cases that need a
// pipe's instances in two processes. The only platform code of the program:
// CreateProcessW and TerminateProcess on Windows, posix_spawn and signals on
// Linux, where winapi has no process calls.
#pragma once

#include <string>

namespace conformance {

class ChildProcess {
public:
    // Starts this program again with `argument` as its command line's only argument.
    explicit ChildProcess(const std::string& argument);
    ~ChildProcess();  // kills a child that still runs, and waits for it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return started; }
    // Ends it at once, as the system's task killer does: no code of its own runs.
    void Kill();
    // True when it has ended within ms.
    bool Wait(unsigned ms);

private:
    bool started = false;
    bool ended = false;
#ifdef _WIN32
    void* process = nullptr;
#else
    int pid = -1;
#endif
};

}  // namespace conformance
