// Console control events (SetConsoleCtrlHandler) and ExitProcess.
//
// A terminal has no console control events; its signals stand in for them:
// SIGINT is Ctrl-C (CTRL_C_EVENT), SIGQUIT Ctrl-Break (CTRL_BREAK_EVENT),
// SIGHUP the console closed under the program (CTRL_CLOSE_EVENT) and SIGTERM
// the system shutting down (CTRL_SHUTDOWN_EVENT).
//
// As on Windows, the handlers run on a thread started for the event, never
// inside a signal handler, so they may take locks, wait and write lines. The
// four signals are blocked before main runs, so that every thread (each
// inherits the mask of its creator) leaves them to the one thread here that
// takes them with sigwaitinfo. A signal that the parent set to be ignored
// (nohup, a background job of a script) stays ignored. Children started with
// exec would inherit the blocked mask; these programs start none.
#include "kernel.h"
#include "standard_streams.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace winapi {
namespace {

struct CtrlSignal {
    int number;
    DWORD event;
};

constexpr CtrlSignal kCtrlSignals[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

struct CtrlHandlers {
    std::mutex lock;
    std::vector<PHANDLER_ROUTINE> routines;  // in the order added; called from the back
    bool ignoreCtrlC = false;
};

// Never destroyed: an event may still be dispatched while the process exits.
CtrlHandlers& Handlers() {
    static CtrlHandlers* const handlers = new CtrlHandlers;
    return *handlers;
}

sigset_t takenSignals;  // written once, before main, then only read

// After these the process ends once the handlers have run, also when one of
// them returned TRUE: Windows gives a program only the time to clean up.
bool EndsTheProcess(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
           event == CTRL_SHUTDOWN_EVENT;
}

// What Windows does when no handler takes the event: the process ends. Here
// it ends by the signal itself, which is how a Unix parent (a shell) learns
// that its child was interrupted.
[[noreturn]] void EndBySignal(int number) {
    FlushStandardStreams();
    ::signal(number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(number);
    ::_exit(128 + number);  // only when the signal did not end it
}

void Dispatch(CtrlSignal signal) {
    std::vector<PHANDLER_ROUTINE> routines;
    {
        CtrlHandlers& handlers = Handlers();
        std::lock_guard<std::mutex> guard(handlers.lock);
        if (signal.event == CTRL_C_EVENT && handlers.ignoreCtrlC) {
            return;
        }
        routines = handlers.routines;
    }
    // The last one added is asked first; FALSE passes the event on.
    const bool handled = std::any_of(routines.rbegin(), routines.rend(),
                                     [&](PHANDLER_ROUTINE routine) { return routine(signal.event) != FALSE; });
    if (!handled || EndsTheProcess(signal.event)) {
        EndBySignal(signal.number);
    }
}

void* TakeSignalsFunc(void*) {
    for (;;) {
        const int number = ::sigwaitinfo(&takenSignals, nullptr);
        if (number < 0) {
            continue;  // EINTR: a signal outside the set, for a handler of its own
        }
        for (const CtrlSignal& signal : kCtrlSignals) {
            if (signal.number != number) {
                continue;
            }
            // A thread of its own per event, as on Windows: a handler that
            // waits (for a shutdown to finish) never holds back the next event.
            try {
                std::thread(Dispatch, signal).detach();
            } catch (const std::system_error&) {
                Dispatch(signal);
            }
        }
    }
    return nullptr;
}

// Runs before any constructor of the program, so before any thread exists.
__attribute__((constructor(101))) void TakeConsoleSignals() {
    sigemptyset(&takenSignals);
    for (const CtrlSignal& signal : kCtrlSignals) {
        struct sigaction current {};
        if (::sigaction(signal.number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&takenSignals, signal.number);
        }
    }
    if (::pthread_sigmask(SIG_BLOCK, &takenSignals, nullptr) != 0) {
        return;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (::pthread_create(&thread, &attributes, TakeSignalsFunc, nullptr) != 0) {
        // Nobody would take them: leave the signals to their default actions.
        ::pthread_sigmask(SIG_UNBLOCK, &takenSignals, nullptr);
    }
    pthread_attr_destroy(&attributes);
}

}  // namespace
}  // namespace winapi

using namespace winapi;

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    CtrlHandlers& handlers = Handlers();
    std::lock_guard<std::mutex> guard(handlers.lock);
    if (HandlerRoutine == nullptr) {
        handlers.ignoreCtrlC = Add != FALSE;
        return TRUE;
    }
    if (Add) {
        try {
            handlers.routines.push_back(HandlerRoutine);
        } catch (const std::bad_alloc&) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        return TRUE;
    }
    auto& routines = handlers.routines;
    const auto last = std::find(routines.rbegin(), routines.rend(), HandlerRoutine);
    if (last == routines.rend()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    routines.erase(std::next(last).base());
    return TRUE;
}

void WINAPI ExitProcess(UINT uExitCode) {
    // Every other thread ends where it stands, as on Windows; only what the C
    // library still holds for the console is written out first. A thread
    // blocked in getchar holds stdin's lock, so stdin is not touched.
    FlushStandardStreams();
    ::_exit(static_cast<int>(uExitCode));  // the low 8 bits reach the parent
}
