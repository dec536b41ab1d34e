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

namespace {

void WriteStatusLine(const char* text) {
    std::cout << text << std::endl;
}

}  // namespace

int main() {
    w32::PrepareConsole();
    try {
        std::mutex consoleLock;  // outlives the server, whose handlers take it
        const std::wstring pipeName = protocol::pipeName;
        CNamedPipeServer server(pipeName, &consoleLock);

        WriteStatusLine("Make a choice:");
        WriteStatusLine("==============");
        WriteStatusLine("s: start serving");
        WriteStatusLine("q: quit");
        WriteStatusLine("");
        std::cout << "Choice: " << std::flush;

        for (;;) {
            const int key = std::getchar();
            if (key == 'q' || key == EOF) {
                break;
            }
            if (key == 's') {
                WriteStatusLine("Starting server connections");
                server.startEvent.SetEvent();
            }
        }

        WriteStatusLine("Initiating shutdown");
        server.shutdownEvent.SetEvent();
        WriteStatusLine("Waiting until everything is shutdown");
        server.WaitUntilFinished();
        WriteStatusLine("Shutdown finished");
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
    }
    return 0;
}
