// The completion-port echo row: examples/port's server, four threads on one
// port, interleaved run by run with the epoll server.
#include "port_echo_bench.h"

#include "bench_error.h"
#include "pipe_ends.h"
#include "port_echo_server.h"

#include <unistd.h>

#include <iostream>

namespace {

// The row's name in RunPortEchoBench spells out "4 threads", so change both together.
constexpr DWORD portThreads = 4;

void Progress(const std::string& what) { std::cerr << "pipe_bench: " << what << std::endl; }

}  // namespace

// Each client count has its own try block: an exception drops that count's runs and becomes a
// failure row, and the next count still runs.
void RunPortEchoBench(const BenchOptions& options, CReport& report) {
    for (unsigned clients : options.poolClients) {
        const std::string name = "completion-port echo, " + std::to_string(clients) +
                                 (clients == 1 ? " client" : " clients") + ", 4 threads vs epoll";
        try {
            std::vector<double> portRate;
            std::vector<double> epollRate;
            for (unsigned run = 0; run < options.poolRuns; ++run) {
                Progress("completion port, " + std::to_string(clients) + " clients, run " +
                         std::to_string(run + 1) + " of " + std::to_string(options.poolRuns));
                // Which goes first alternates, as in the pool's row.
                if (run % 2 == 0) {
                    // Both rates are pushed in every run, whichever server goes first, so index i
                    // of the two vectors comes from the same run and Ratios can pair them.
                    epollRate.push_back(RunEcho("epoll", clients, options).repliesPerSecond);
                    portRate.push_back(RunEcho("port", clients, options).repliesPerSecond);
                } else {
                    portRate.push_back(RunEcho("port", clients, options).repliesPerSecond);
                    epollRate.push_back(RunEcho("epoll", clients, options).repliesPerSecond);
                }
            }
            // The divisor 1000 turns replies per second into k/s: 31200 prints as 31.2. The ratio
            // is port over epoll, so above 1 means the completion port was faster.
            report.Add({name, FormatSummary(Summarize(portRate), "k/s", 1, 1000),
                        "epoll " + FormatSummary(Summarize(epollRate), "k/s", 1, 1000),
                        FormatRatio(Summarize(Ratios(portRate, epollRate))), "(report only)", "-"});
        } catch (const std::exception& e) {
            report.AddFailure(name, e.what());
        }
    }
}

// Errors thrown here reach RunRole in main.cpp, which prints them and returns 1.
int PortEchoServerRole(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        throw BenchError("usage: echo-server port ADDRESS CLIENTS");
    }
    CPortEchoServer server;
    if (!server.Start(PipePath(args[0]), portThreads)) {
        throw BenchError(std::string(server.FailedCall()) + " failed with Windows error " +
                         std::to_string(server.Error()));
    }
    // Printed only once Start has succeeded, and flushed by endl so that a reader at the other end
    // of a pipe sees it at once.
    std::cout << "ready" << std::endl;
    char ignored[64];
    // Blocks this thread while the server works; input is discarded, and end of file (0) or an
    // error (-1) ends the wait.
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    server.Stop();
    return 0;
}
