// pipe_bench: every benchmark of the pipe layer, the pool and the whole
// system, one after the other in this process, each beside a baseline
// measured in the same run; prints one table of figures, baselines and
// ratios. Absolute times on a shared machine are noise; the ratios are the
// result.
//
//   pipe_bench [--quick] [--only LIST] [--pool-clients LIST] [--timeline]
//              [--ashgrove PATH] [--wine-exe PATH] [--wine PATH] [--wine-prefix PATH]
//
// --timeline prints when each reply of the whole-system runs arrived and
// which server thread sent it.
//
// --quick (or BENCH_QUICK=1) runs each benchmark once, briefly, to keep them
// working; its figures mean little. The second process of each benchmark is
// this program again, started with a role as its first argument.
#include "bench_error.h"
#include "bench_suite.h"
#include "echo_clients.h"
#include "echo_server.h"
#include "long_message_bench.h"
#include "port_echo_bench.h"
#include "report.h"
#include "roundtrip_bench.h"
#include "scratch_dir.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Role = std::function<int(const std::vector<std::string>&)>;

const std::map<std::string, Role>& Roles() {
    static const std::map<std::string, Role> roles{
        {"roundtrip-client", RoundTripClientRole},
        {"echo-clients", EchoClientsRole},
        {"echo-server", EchoServerRole},
        {"raw-long-writer", RawLongWriterRole},
        {"pipe-long-writer", PipeLongWriterRole},
    };
    return roles;
}

[[noreturn]] void Usage(const std::string& problem) {
    std::cerr << "pipe_bench: " << problem << "\n"
              << "usage: pipe_bench [--quick] [--only roundtrip,long,pool,port,system,wine]\n"
              << "                  [--pool-clients 1,4,16,63] [--timeline]\n"
              << "                  [--ashgrove PATH] [--wine-exe PATH] [--wine PATH]\n"
              << "                  [--wine-prefix PATH]\n";
    std::exit(2);
}

BenchOptions ParseOptions(int argc, char** argv) {
    BenchOptions options;
    options.ashgrovePath = ASHGROVE_PATH;
    const char* quick = std::getenv("BENCH_QUICK");
    bool makeQuick = quick != nullptr && std::strcmp(quick, "") != 0 && std::strcmp(quick, "0") != 0;
    std::string poolClients;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--quick") {
            makeQuick = true;
        } else if (arg == "--only") {
            options.only = value();
        } else if (arg == "--timeline") {
            options.timeline = true;
        } else if (arg == "--pool-clients") {
            poolClients = value();
        } else if (arg == "--ashgrove") {
            options.ashgrovePath = value();
        } else if (arg == "--wine-exe") {
            options.wineProgram = value();
        } else if (arg == "--wine") {
            options.wine = value();
        } else if (arg == "--wine-prefix") {
            options.winePrefix = value();
        } else {
            Usage("unknown argument " + arg);
        }
    }
    if (makeQuick) {
        options.MakeQuick();
    }
    if (!poolClients.empty()) {
        options.poolClients.clear();
        std::istringstream counts(poolClients);
        std::string count;
        while (std::getline(counts, count, ',')) {
            const unsigned long n = std::strtoul(count.c_str(), nullptr, 10);
            if (n == 0 || n > 63) {
                Usage("--pool-clients takes counts from 1 to 63");
            }
            options.poolClients.push_back(static_cast<unsigned>(n));
        }
    }
    return options;
}

int RunRole(const Role& role, int argc, char** argv) {
    try {
        return role(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "pipe_bench " << argv[1] << ": " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Writes to a child that has gone fail with EPIPE instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2) {
        const auto role = Roles().find(argv[1]);
        if (role != Roles().end()) {
            return RunRole(role->second, argc, argv);
        }
    }
    const BenchOptions options = ParseOptions(argc, argv);

    CReport report;
    try {
        // Every pipe of this run, ashgrove's among them, lives in a namespace
        // of its own, so a run never meets another server.
        ::setenv("WINAPI_PIPE_ROOT", (ScratchDir() + "/pipes").c_str(), 1);
        BenchOptions settled = options;
        if (settled.winePrefix.empty()) {
            settled.winePrefix = ScratchDir() + "/wine-prefix";
        }
        std::vector<double> rawMicros;
        std::vector<double> pipeMicros;
        if (settled.Runs("roundtrip") || settled.Runs("wine")) {
            RunRoundTripBench(settled, report, rawMicros, pipeMicros);
        }
        if (settled.Runs("long")) {
            RunLongMessageBench(settled, report);
        }
        if (settled.Runs("pool")) {
            RunPoolBench(settled, report);
        }
        if (settled.Runs("port")) {
            RunPortEchoBench(settled, report);
        }
        if (settled.Runs("system")) {
            RunSystemBench(settled, report);
        }
        if (settled.Runs("wine")) {
            RunWineBench(settled, report, rawMicros, pipeMicros);
        }
    } catch (const std::exception& e) {
        report.AddFailure("benchmark run", e.what());
    }
    if (options.quick) {
        report.AddNote("Quick mode: one brief run each, to keep the benchmarks working; "
                       "the figures mean little.");
    }
    report.Print(std::cout);
    RemoveScratchDir();
    return report.HasFailures() ? 1 : 0;
}
