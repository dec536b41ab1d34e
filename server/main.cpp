// ashgrove: the named-pipe server's console. s starts serving; q, the end of
// standard input and the console's control events (Ctrl-C, Ctrl-Break, the
// console closing; on Linux also SIGTERM) shut everything down in order.
#include "named_pipe_server.h"
#include "protocol.h"

#include <w32/command_line.h>
#include <w32/console.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

namespace {

const char usage[] =
    "Usage: ashgrove [--help | -h | /?]\n"
    "\n"
    "Serves the named pipe \\\\.\\Pipe\\NamedPipe for up to 10 birchwick clients at\n"
    "once. Each request is answered after one second with the id of the thread\n"
    "that served it, and logged on this console.\n"
    "\n"
    "Keys (type the key and Enter):\n"
    "  s   start serving\n"
    "  q   shut down in order: the connections close, the threads end\n"
    "Ctrl-C, Ctrl-Break, closing the console (on Linux also SIGTERM) and the end\n"
    "of input shut down like q.\n"
    "\n"
    "On Linux the pipe is a socket file in $XDG_RUNTIME_DIR/winapi-pipes, or in\n"
    "/tmp/winapi-pipes-<uid> without that variable; WINAPI_PIPE_ROOT moves it.\n"
    "\n"
    "Exit codes: 0 after a clean shutdown, 1 when a failure was reported,\n"
    "2 for an unknown argument.\n";

// The exit code after a failure that the program reported, so that a script
// that ran the server learns it too.
constexpr int kExitAfterFailure = 1;

// The q path. It runs once, on the thread that asks first: the console thread
// at q or at the end of its input, or a console control handler. A later
// caller waits until it has finished. Returns the program's exit code.
int ShutDown(CNamedPipeServer& server) {
    static std::once_flag once;
    static int exitCode = 0;
    std::call_once(once, [&server] {
        try {
            w32::WriteLine("Initiating shutdown");
            server.shutdownEvent.SetEvent();
            w32::WriteLine("Waiting until everything is shutdown");
            server.WaitUntilFinished();
            w32::WriteLine("Shutdown finished");
            if (server.ServingFailed()) {
                exitCode = kExitAfterFailure;
            }
        } catch (const std::exception& e) {
            w32::WriteLine(e.what());
            exitCode = kExitAfterFailure;
        }
    });
    return exitCode;
}

std::mutex ctrlLock;                          // held by the handler that shuts down
CNamedPipeServer* ctrlServer = nullptr;       // under ctrlLock

// Runs on a thread of its own for each control event. The console thread may
// still be blocked in getchar, so the handler ends the process itself once
// the shutdown has finished; it keeps ctrlLock until then, so that a second
// event waits here and the server outlives the shutdown.
BOOL WINAPI ConsoleCtrlHandlerFunc(DWORD) {
    std::unique_lock<std::mutex> lock(ctrlLock);
    if (ctrlServer == nullptr) {
        return FALSE;  // the program is on its way out already
    }
    ::ExitProcess(static_cast<UINT>(ShutDown(*ctrlServer)));
}

// Control events shut the server down while this object lives.
class CConsoleCtrlShutdown {
public:
    explicit CConsoleCtrlShutdown(CNamedPipeServer& server) {
        {
            std::lock_guard<std::mutex> lock(ctrlLock);
            ctrlServer = &server;
        }
        if (!::SetConsoleCtrlHandler(ConsoleCtrlHandlerFunc, TRUE)) {
            Forget();
            throw w32::ExWin32Error("SetConsoleCtrlHandler");
        }
    }

    ~CConsoleCtrlShutdown() {
        ::SetConsoleCtrlHandler(ConsoleCtrlHandlerFunc, FALSE);
        Forget();
    }

    CConsoleCtrlShutdown(const CConsoleCtrlShutdown&) = delete;
    CConsoleCtrlShutdown& operator=(const CConsoleCtrlShutdown&) = delete;

private:
    static void Forget() {
        std::lock_guard<std::mutex> lock(ctrlLock);
        ctrlServer = nullptr;
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    w32::PrepareConsole();
    if (const auto code = w32::CheckArguments(argc, argv, usage)) {
        return *code;
    }
    int exitCode = 0;
    try {
        std::mutex consoleLock;  // outlives the server, whose handlers take it
        const std::wstring pipeName = protocol::pipeName;
        CNamedPipeServer server(pipeName, &consoleLock);
        CConsoleCtrlShutdown ctrlShutdown(server);

        w32::WriteLine("Make a choice:");
        w32::WriteLine("==============");
        w32::WriteLine("s: start serving");
        w32::WriteLine("q: quit");
        w32::WriteLine("");
        std::cout << "Choice: " << std::flush;

        for (;;) {
            const int key = std::getchar();
            if (key == 'q' || key == EOF) {
                break;
            }
            if (key == 's') {
                w32::WriteLine("Starting server connections");
                server.startEvent.SetEvent();
            }
        }
        exitCode = ShutDown(server);
    } catch (const std::exception& e) {
        w32::WriteLine(e.what());
        exitCode = kExitAfterFailure;
    }
    return exitCode;
}
