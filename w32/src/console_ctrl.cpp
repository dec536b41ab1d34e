// Console control events ending the program through its own quit path.
#include "w32/console_ctrl.h"

#include "w32/handles.h"

#include <mutex>
#include <utility>

namespace w32 {
namespace {

std::mutex ctrlLock;           // held by the handler that quits, until the process ends
std::function<UINT()> ctrlQuit;  // under ctrlLock; empty: nobody to quit

void Forget() {
    std::lock_guard<std::mutex> lock(ctrlLock);
    ctrlQuit = nullptr;
}

}  // namespace

CConsoleCtrlExit::CConsoleCtrlExit(std::function<UINT()> quit) {
    {
        std::lock_guard<std::mutex> lock(ctrlLock);
        ctrlQuit = std::move(quit);
    }
    if (!::SetConsoleCtrlHandler(ConsoleCtrlHandlerFunc, TRUE)) {
        const ExWin32Error failure("SetConsoleCtrlHandler");
        Forget();
        throw failure;
    }
}

CConsoleCtrlExit::~CConsoleCtrlExit() {
    ::SetConsoleCtrlHandler(ConsoleCtrlHandlerFunc, FALSE);
    Forget();
}

BOOL WINAPI CConsoleCtrlExit::ConsoleCtrlHandlerFunc(DWORD) {
    std::unique_lock<std::mutex> lock(ctrlLock);
    if (!ctrlQuit) {
        return FALSE;  // the program is on its way out already
    }
    ::ExitProcess(ctrlQuit());
}

}  // namespace w32
