// The process's signals as a Win32 process has them: no SIGPIPE. A write to a
// pipe or socket whose reader is gone then fails with its error code (and
// winapi's calls report ERROR_NO_DATA or ERROR_BROKEN_PIPE) instead of
// ending the program, also for writes winapi does not make itself, such as
// console output to a pipe whose reader has closed it.
#include <csignal>

namespace {

struct CIgnoreBrokenPipeSignal {
    CIgnoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }
};

const CIgnoreBrokenPipeSignal ignoreBrokenPipeSignal;

}  // namespace

// Nothing calls into this file, so a program would not take it from the
// static library: the library's link options name this symbol as undefined
// (see winapi/CMakeLists.txt), which pulls the file and its initializer in.
extern "C" const int winapi_process_signals = 1;
