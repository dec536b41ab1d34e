// birchwick: a console client of ashgrove's named pipe.
#include "client.h"

#include "w32/command_line.h"
#include "w32/console.h"

#include <iostream>
#include <mutex>

namespace {

const char usage[] =
    "Usage: birchwick [--help | -h | /?]\n"
    "\n"
    "Sends numbered requests to ashgrove over the named pipe \\\\.\\Pipe\\NamedPipe\n"
    "and prints every reply as it arrives. Start it once the server is serving\n"
    "(s typed there); without a serving server it fails with error 2.\n"
    "\n"
    "Commands (one per line):\n"
    "  1, 5, 50   send that many requests\n"
    "  q          quit at once (Ctrl-C and Ctrl-Break do the same)\n"
    "At the end of its input it first waits for the replies still due, then quits.\n"
    "\n"
    "On Linux the pipe is a socket file in $XDG_RUNTIME_DIR/winapi-pipes, or in\n"
    "/tmp/winapi-pipes-<uid> without that variable; WINAPI_PIPE_ROOT moves it.\n"
    "\n"
    "Exit codes: 0 after q or the end of input, 1 when a failure was reported,\n"
    "2 for an unknown argument.\n";

std::mutex ctrlLock;                        // held by the handler that quits
const w32::CHandle* ctrlReader = nullptr;   // under ctrlLock

// Runs on a thread of its own for each control event. The console thread may
// be blocked reading its input, so the handler ends the process itself once
// the reader has ended; it keeps ctrlLock until then, so that a second event
// waits here and the reader's handle outlives the quit.
BOOL WINAPI ConsoleCtrlHandlerFunc(DWORD) {
    std::unique_lock<std::mutex> lock(ctrlLock);
    if (ctrlReader == nullptr) {
        return FALSE;  // the program is on its way out already
    }
    client::QuitFromControlEvent(*ctrlReader);
    ::ExitProcess(static_cast<UINT>(client::ExitCode()));
}

// Control events quit the client while this object lives.
class CConsoleCtrlQuit {
public:
    explicit CConsoleCtrlQuit(const w32::CHandle& reader) {
        {
            std::lock_guard<std::mutex> lock(ctrlLock);
            ctrlReader = &reader;
        }
        if (!::SetConsoleCtrlHandler(ConsoleCtrlHandlerFunc, TRUE)) {
            Forget();
            throw w32::ExWin32Error("SetConsoleCtrlHandler");
        }
    }

    ~CConsoleCtrlQuit() {
        ::SetConsoleCtrlHandler(ConsoleCtrlHandlerFunc, FALSE);
        Forget();
    }

    CConsoleCtrlQuit(const CConsoleCtrlQuit&) = delete;
    CConsoleCtrlQuit& operator=(const CConsoleCtrlQuit&) = delete;

private:
    static void Forget() {
        std::lock_guard<std::mutex> lock(ctrlLock);
        ctrlReader = nullptr;
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    w32::PrepareConsole();
    if (const auto code = w32::CheckArguments(argc, argv, usage)) {
        return *code;
    }
    w32::CHandle pipe;
    w32::CHandle reader;
    try {
        client::OpenPipe(pipe);
        client::StartReader(pipe, reader);
        CConsoleCtrlQuit ctrlQuit(reader);
        client::WriteMenu();
        client::RunConsoleLoop(std::cin, pipe, reader);
    } catch (const std::exception& e) {
        // The reader may still be blocked on the pipe: closing it ends that read.
        reader.Close();
        pipe.Close();
        client::ReportFailure(e.what());
    }
    reader.Close();
    pipe.Close();
    return client::ExitCode();
}
