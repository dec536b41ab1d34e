// Console control events (Ctrl-C, Ctrl-Break, the console closing, a system
// shutdown) turned into a program's own orderly quit.
#pragma once

#include <windows.h>

#include <functional>

namespace w32 {

// While it lives, a console control event runs `quit` on the handler's own
// thread and then ends the process with the exit code `quit` returns. The
// console thread may be blocked reading its input, so the handler ends the
// process itself. It holds a lock from the start of `quit` until the process
// ends: a second event waits there and changes nothing, and whatever `quit`
// works on outlives it, since this object's destructor waits for that lock.
// One at a time per process. Throws ExWin32Error "SetConsoleCtrlHandler".
class CConsoleCtrlExit {
public:
    explicit CConsoleCtrlExit(std::function<UINT()> quit);
    ~CConsoleCtrlExit();
    CConsoleCtrlExit(const CConsoleCtrlExit&) = delete;
    CConsoleCtrlExit& operator=(const CConsoleCtrlExit&) = delete;

private:
    static BOOL WINAPI ConsoleCtrlHandlerFunc(DWORD ctrlType);
};

}  // namespace w32
