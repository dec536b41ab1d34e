// birchwick: a console client of ashgrove's named pipe.
#include "client.h"

#include "w32/command_line.h"
#include "w32/console.h"
#include "w32/console_ctrl.h"

#include <iostream>

namespace {

// Checks the arguments, opens the pipe, starts the reader thread and then serves the menu from
// standard input on the main thread. Input and control events each have their own way to quit, and
// exceptions end up in one handler that lets the reader finish first. The exit code comes from the
// shared failure flag, so a failure on the reader thread counts too.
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

}  // namespace

int main(int argc, char* argv[]) {
    w32::PrepareConsole();
    if (const auto code = w32::CheckArguments(argc, argv, usage)) {
        return *code;
    }
    // Declared outside the try block because the handler still needs both to end the reader.
    w32::CHandle pipe;
    w32::CHandle reader;
    try {
        client::OpenPipe(pipe);
        client::StartReader(pipe, reader);
        // A control event quits as q does, but without closing the pipe
        // under the console thread, which may be writing on it.
        w32::CConsoleCtrlExit ctrlQuit([&reader] {
            client::QuitFromControlEvent(reader);
            // Evaluated after the reader was awaited, so a failure it reported on its way out is
            // included.
            return static_cast<UINT>(client::ExitCode());
        });
        client::WriteMenu();
        client::RunConsoleLoop(std::cin, pipe, reader);
    } catch (const std::exception& e) {
        client::EndReaderAfterFailure(pipe, reader);
        client::ReportFailure(e.what());
    }
    reader.Close();
    pipe.Close();
    return client::ExitCode();
}
