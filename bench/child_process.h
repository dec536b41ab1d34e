// A process the benchmark starts and talks to through its standard input and
// output: a re-executed copy of itself in another role, ashgrove, or Wine.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class CChildProcess {
public:
    // Starts args[0] (a path) with args, the environment of this process
    // with the NAME=VALUE entries of extraEnvironment put over it, and pipes
    // on its standard input and output; standard error is inherited.
    // posix_spawn, never fork: this process may run winapi threads.
    explicit CChildProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnvironment = {});
    // Ends a child still running (SIGKILL) and reaps it.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // This process's own executable, for starting another role of it.
    static std::string SelfPath();

    pid_t Pid() const { return pid; }
    void WriteInput(const std::string& text);
    void CloseInput();
    // The next line of output without its end; false at the end of output.
    // Throws when no line comes within timeoutMs.
    bool ReadLine(std::string& line, int timeoutMs);
    // Waits at most timeoutMs for the child to end; throws on time-out
    // (killing it) and returns its exit status otherwise.
    int Wait(int timeoutMs);
    void Kill();

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string pending;  // output read but not yet returned as a line
    bool outputEnded = false;
};

// Starts this executable again with roleArgs (the role first).
std::unique_ptr<CChildProcess> StartSelf(const std::vector<std::string>& roleArgs);
// Closes the child's input, reads the rest of its output, waits for it to end
// and returns the lines; throws unless it exited with 0 within timeoutMs.
std::vector<std::string> FinishChild(CChildProcess& child, int timeoutMs);
