// port_echo_server: echoes every message on a completion port served by a
// few threads (see port_echo_server.h).
//
//   port_echo_server NAME
//
// Prints "listening" once a client may open \\.\pipe\NAME. A line "q" or the
// end of standard input stops it in order: every instance closed, every
// operation back, the threads ended; then "stopped after N clients".
#include "echo_pipe.h"
#include "port_echo_server.h"

namespace {

constexpr DWORD kThreads = 4;

}  // namespace

int main(int argc, char** argv) {
    const std::wstring name = echo::PipeNameFromCommandLine(
        argc, argv, "port_echo_server", "Echoes every message, on a completion port served by four threads,");
    CPortEchoServer server;
    if (!server.Start(name, kThreads)) {
        echo::ReportError(server.FailedCall(), server.Error());
        return 1;
    }
    echo::Say("listening");
    echo::WaitForQuitCommand();
    server.Stop();
    echo::Say("stopped after " + std::to_string(server.Clients()) + " clients");
    return 0;
}
