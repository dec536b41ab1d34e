// The echo server role: CPoolEchoServer or CEpollEchoServer.
#include "echo_server.h"

#include "bench_error.h"
#include "epoll_echo_server.h"
#include "pipe_ends.h"
#include "pool_echo_server.h"
#include "port_echo_bench.h"
#include "raw_socket.h"

#include <unistd.h>

#include <iostream>

namespace {

// Builds the server asked for, prints ready, accepts the given number of clients, then blocks on
// standard input while the server's threads answer them. The server is a local object, so it lives
// through that wait and is destroyed on return. The port kind is handed over whole to its own role
// function.
constexpr int acceptTimeoutMs = 20000;

void WaitForEndOfInput() {
    char ignored[64];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
}

}  // namespace

int EchoServerRole(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "port") {
        return PortEchoServerRole(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (args.size() != 3 || (args[0] != "pool" && args[0] != "epoll")) {
        throw BenchError("usage: echo-server pool|epoll|port ADDRESS CLIENTS");
    }
    const unsigned count = static_cast<unsigned>(std::stoul(args[2]));
    if (args[0] == "pool") {
        CPoolEchoServer server;
        std::cout << "ready" << std::endl;
        server.AcceptClients(PipePath(args[1]), count, acceptTimeoutMs);
        WaitForEndOfInput();
        return 0;
    }
    const int listenFd = ListenUnix(args[1]);
    CEpollEchoServer server(4);
    // Printed after the socket and the threads exist: RunEcho takes the idle size and starts the
    // clients on reading it.
    std::cout << "ready" << std::endl;
    for (unsigned i = 0; i < count; ++i) {
        server.AddConnection(AcceptUnix(listenFd, acceptTimeoutMs));
    }
    ::close(listenFd);
    WaitForEndOfInput();
    ::unlink(args[1].c_str());
    return 0;
}
