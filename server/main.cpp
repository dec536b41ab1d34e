// ashgrove: the named-pipe server's console. s starts serving; q, the end of
// standard input and the console's control events (Ctrl-C, Ctrl-Break, the
// console closing; on Linux also SIGTERM) shut everything down in order.
#include "named_pipe_server.h"
#include "protocol.h"

#include <w32/command_line.h>
#include <w32/console.h>
#include <w32/console_ctrl.h>

#include <cstdio>
#include <exception>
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

// How long the end of the program waits for a console that takes nothing;
// what it has not taken by then is given up.
constexpr DWORD kConsoleGiveUpMs = 3000;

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

// The end of the program with the code its run earned. While the writer
// still holds standard output, the run time's own end (which flushes the
// streams) would wait on it for good: ExitProcess ends every thread as it
// stands instead.
int EndProgram(int exitCode) {
    if (!w32::FinishConsoleOutput(kConsoleGiveUpMs)) {
        ::ExitProcess(static_cast<UINT>(exitCode));
    }
    return exitCode;
}

}  // namespace

int main(int argc, char* argv[]) {
    w32::PrepareConsole();
    if (const auto code = w32::CheckArguments(argc, argv, usage)) {
        return *code;
    }
    int exitCode = 0;
    try {
        // From here on no console line waits for the console.
        w32::StartConsoleWriter();
        std::mutex consoleLock;  // outlives the server, whose handlers take it
        const std::wstring pipeName = protocol::pipeName;
        CNamedPipeServer server(pipeName, &consoleLock);
        // The handler's caller ends the process with ExitProcess.
        w32::CConsoleCtrlExit ctrlShutdown([&server] {
            const int code = ShutDown(server);
            w32::FinishConsoleOutput(kConsoleGiveUpMs);
            return static_cast<UINT>(code);
        });

        w32::WriteLine("Make a choice:");
        w32::WriteLine("==============");
        w32::WriteLine("s: start serving");
        w32::WriteLine("q: quit");
        w32::WriteLine("");
        w32::WriteText("Choice: ");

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
    return EndProgram(exitCode);
}
