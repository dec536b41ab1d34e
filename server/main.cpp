// ashgrove: the named-pipe server's console. s starts serving, q (or the end
// of standard input) shuts everything down in order.
#include "named_pipe_server.h"
#include "protocol.h"

#include <w32/console.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

int main() {
    w32::PrepareConsole();
    // 1 when a failure was reported on the console, so that a script that
    // ran the server learns it too; 0 after a clean shutdown.
    int exitCode = 0;
    try {
        std::mutex consoleLock;  // outlives the server, whose handlers take it
        const std::wstring pipeName = protocol::pipeName;
        CNamedPipeServer server(pipeName, &consoleLock);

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

        w32::WriteLine("Initiating shutdown");
        server.shutdownEvent.SetEvent();
        w32::WriteLine("Waiting until everything is shutdown");
        server.WaitUntilFinished();
        w32::WriteLine("Shutdown finished");
        if (server.ServingFailed()) {
            exitCode = 1;
        }
    } catch (const std::exception& e) {
        w32::WriteLine(e.what());
        exitCode = 1;
    }
    return exitCode;
}
