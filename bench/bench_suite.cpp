// Runs each benchmark with its baseline side by side and turns the runs into
// rows: the median of each, the spread, and the ratio against the target.
#include "bench_suite.h"

#include "bench_error.h"
#include "child_process.h"
#include "pipe_ends.h"
#include "pool_echo_server.h"
#include "epoll_echo_server.h"
#include "raw_socket.h"
#include "resident_memory.h"
#include "result_line.h"
#include "roundtrip_bench.h"
#include "scratch_dir.h"
#include "system_bench.h"
#include "wine_bench.h"

#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <sstream>

namespace {

constexpr DWORD acceptTimeoutMs = 20000;

void Progress(const std::string& what) { std::cerr << "pipe_bench: " << what << std::endl; }

std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

// ---- round trip -----------------------------------------------------------

std::string RoundTripVerdict(double ratio) {
    if (ratio <= 1.5) {
        return "met";
    }
    return ratio <= 2.0 ? "over target, within 2x" : "MISSED (over 2x)";
}

// ---- pool -----------------------------------------------------------------

struct EchoRun {
    double repliesPerSecond = 0;
    double bytesPerConnection = 0;  // resident growth with the clients connected
};

// Reads the clients' result line while they keep their connections open,
// then measures this process's resident size, then lets them go.
EchoRun FinishEchoRun(CChildProcess& clients, unsigned count, uint64_t residentIdle,
                      unsigned durationMs) {
    std::vector<std::string> lines;
    std::string line;
    while (clients.ReadLine(line, static_cast<int>(durationMs) + 60000)) {
        lines.push_back(line);
        if (line.rfind("result", 0) == 0) {
            break;
        }
    }
    EchoRun run;
    const int64_t growth = static_cast<int64_t>(ResidentBytes(::getpid())) -
                           static_cast<int64_t>(residentIdle);
    run.bytesPerConnection = static_cast<double>(growth) / count;
    const std::vector<std::string> rest = FinishChild(clients, 30000);
    lines.insert(lines.end(), rest.begin(), rest.end());
    run.repliesPerSecond = ResultValue(lines, "replies") / (ResultValue(lines, "elapsed_ns") / 1e9);
    return run;
}

std::vector<std::string> ClientArgs(const char* kind, const std::string& address, unsigned count,
                                    const BenchOptions& options) {
    return {"echo-clients", kind, address, std::to_string(count),
            std::to_string(options.poolDurationMs), std::to_string(options.poolWarmup)};
}

EchoRun RunEpollEcho(unsigned count, const BenchOptions& options) {
    const std::string path = ScratchDir() + "/" + UniqueName("epoll");
    const int listenFd = ListenUnix(path);
    try {
        CEpollEchoServer server(4);
        const uint64_t idle = ResidentBytes(::getpid());
        auto clients = StartSelf(ClientArgs("raw", path, count, options));
        for (unsigned i = 0; i < count; ++i) {
            server.AddConnection(AcceptUnix(listenFd, acceptTimeoutMs));
        }
        const EchoRun run = FinishEchoRun(*clients, count, idle, options.poolDurationMs);
        ::close(listenFd);
        ::unlink(path.c_str());
        return run;
    } catch (...) {
        ::close(listenFd);
        ::unlink(path.c_str());
        throw;
    }
}

EchoRun RunPoolEcho(unsigned count, const BenchOptions& options) {
    const std::string stem = UniqueName("pool");
    CPoolEchoServer server;
    const uint64_t idle = ResidentBytes(::getpid());
    auto clients = StartSelf(ClientArgs("pipe", stem, count, options));
    server.AcceptClients(PipePath(stem), count, acceptTimeoutMs);
    return FinishEchoRun(*clients, count, idle, options.poolDurationMs);
}

std::string Thousands(const Summary& s) {
    Summary k = s;
    k.median /= 1000;
    k.low /= 1000;
    k.high /= 1000;
    return FormatSummary(k, "k/s", 1);
}

// ---- whole system ---------------------------------------------------------

std::string Kibibytes(const Summary& s) {
    Summary k = s;
    k.median /= 1024;
    k.low /= 1024;
    k.high /= 1024;
    return FormatSummary(k, "KiB", 0);
}

}  // namespace

void BenchOptions::MakeQuick() {
    quick = true;
    roundTripRuns = 1;
    roundTripWarmup = 50;
    roundTrips = 500;
    poolRuns = 1;
    poolDurationMs = 100;
    poolWarmup = 10;
    systemCases = {{4, 1}};
    systemRuns = 1;
    wineRuns = 1;
    wineWarmup = 10;
    wineRoundTrips = 200;
}

bool BenchOptions::Runs(const std::string& bench) const {
    if (only.empty()) {
        return true;
    }
    std::istringstream names(only);
    std::string name;
    while (std::getline(names, name, ',')) {
        if (name == bench) {
            return true;
        }
    }
    return false;
}

void RunRoundTripBench(const BenchOptions& options, CReport& report,
                       std::vector<double>& rawMicros, std::vector<double>& pipeMicros) {
    const std::string name = "round trip 54/62 B, pipe layer vs raw socket";
    try {
        for (unsigned run = 0; run < options.roundTripRuns; ++run) {
            Progress("round trip, run " + std::to_string(run + 1) + " of " +
                     std::to_string(options.roundTripRuns));
            // Alternating which goes first evens out drift on a shared machine.
            if (run % 2 == 0) {
                rawMicros.push_back(RawRoundTripMicros(options.roundTripWarmup, options.roundTrips));
                pipeMicros.push_back(PipeRoundTripMicros(options.roundTripWarmup, options.roundTrips));
            } else {
                pipeMicros.push_back(PipeRoundTripMicros(options.roundTripWarmup, options.roundTrips));
                rawMicros.push_back(RawRoundTripMicros(options.roundTripWarmup, options.roundTrips));
            }
        }
        const Summary ratio = Summarize(Ratios(pipeMicros, rawMicros));
        report.Add({name, FormatSummary(Summarize(pipeMicros), "us", 1),
                    "raw " + FormatSummary(Summarize(rawMicros), "us", 1), FormatRatio(ratio),
                    "<= 1.5x (never over 2x)", RoundTripVerdict(ratio.median)});
    } catch (const std::exception& e) {
        report.AddFailure(name, e.what());
        pipeMicros.clear();  // the raw runs stay: the Wine figure can still use them
    }
}

void RunPoolBench(const BenchOptions& options, CReport& report) {
    std::vector<double> poolBytes;
    std::vector<double> epollBytes;
    const unsigned largest = options.poolClients.empty() ? 0 : options.poolClients.back();
    for (unsigned clients : options.poolClients) {
        const std::string name = "pool echo, " + std::to_string(clients) +
                                 (clients == 1 ? " client" : " clients") + ", 4 threads vs epoll";
        try {
            std::vector<double> pool;
            std::vector<double> epoll;
            for (unsigned run = 0; run < options.poolRuns; ++run) {
                Progress("pool, " + std::to_string(clients) + " clients, run " +
                         std::to_string(run + 1) + " of " + std::to_string(options.poolRuns));
                EchoRun poolRun;
                EchoRun epollRun;
                if (run % 2 == 0) {
                    epollRun = RunEpollEcho(clients, options);
                    poolRun = RunPoolEcho(clients, options);
                } else {
                    poolRun = RunPoolEcho(clients, options);
                    epollRun = RunEpollEcho(clients, options);
                }
                pool.push_back(poolRun.repliesPerSecond);
                epoll.push_back(epollRun.repliesPerSecond);
                if (clients == largest) {
                    poolBytes.push_back(poolRun.bytesPerConnection);
                    epollBytes.push_back(epollRun.bytesPerConnection);
                }
            }
            const Summary ratio = Summarize(Ratios(pool, epoll));
            const bool held = clients == 63;
            report.Add({name, Thousands(Summarize(pool)), "epoll " + Thousands(Summarize(epoll)),
                        FormatRatio(ratio), held ? ">= 0.7x" : "(scaling)",
                        held ? Verdict(ratio.median >= 0.7) : "-"});
        } catch (const std::exception& e) {
            report.AddFailure(name, e.what());
        }
    }
    if (!poolBytes.empty()) {
        const Summary pool = Summarize(poolBytes);
        const Summary epoll = Summarize(epollBytes);
        report.Add({"memory per connection, pool, " + std::to_string(largest) + " connections",
                    FormatSummary(pool, "B", 0), "epoll " + FormatSummary(epoll, "B", 0),
                    epoll.median > 0 ? FormatNumber(pool.median / epoll.median, 2) + "x" : "-",
                    "-", "-"});
    }
}

void RunSystemBench(const BenchOptions& options, CReport& report) {
    std::vector<double> idle;
    std::vector<double> connected;
    std::vector<double> served;
    unsigned memoryClients = 0;
    for (const auto& [clients, requests] : options.systemCases) {
        const std::string name = "ashgrove, " + std::to_string(clients) + " clients x " +
                                 std::to_string(requests) + " requests";
        try {
            std::vector<double> seconds;
            std::vector<double> ratios;
            const double limit = SystemLimitSeconds(clients, requests);
            // The case with the most clients gives the memory figures.
            const bool memory = clients >= memoryClients;
            if (memory) {
                idle.clear();
                connected.clear();
                served.clear();
                memoryClients = clients;
            }
            for (unsigned run = 0; run < options.systemRuns; ++run) {
                Progress(name + ", run " + std::to_string(run + 1) + " of " +
                         std::to_string(options.systemRuns) + " (about " +
                         FormatNumber(limit, 0) + " s)");
                const SystemRun result = RunSystem(options.ashgrovePath, clients, requests);
                seconds.push_back(result.seconds);
                ratios.push_back(result.seconds / result.limitSeconds);
                if (memory) {
                    idle.push_back(static_cast<double>(result.residentIdle));
                    connected.push_back(
                        (static_cast<double>(result.residentConnected) - result.residentIdle) /
                        clients);
                    served.push_back(
                        (static_cast<double>(result.residentServed) - result.residentIdle) /
                        clients);
                }
            }
            const Summary ratio = Summarize(ratios);
            report.Add({name, FormatSummary(Summarize(seconds), "s", 3),
                        "limit " + FormatNumber(limit, 0) + " s", FormatRatio(ratio), "<= 1.01x",
                        Verdict(ratio.median <= 1.01)});
        } catch (const std::exception& e) {
            report.AddFailure(name, e.what());
        }
    }
    if (!idle.empty()) {
        const std::string n = std::to_string(memoryClients);
        report.Add({"ashgrove resident, idle after s", Kibibytes(Summarize(idle)), "-", "-", "-",
                    "-"});
        report.Add({"ashgrove per connection, " + n + " connected", FormatSummary(Summarize(connected), "B", 0),
                    "-", "-", "-", "-"});
        report.Add({"ashgrove per connection, " + n + " connected, served",
                    FormatSummary(Summarize(served), "B", 0), "-", "-", "-", "-"});
    }
}

void RunWineBench(const BenchOptions& options, CReport& report,
                  const std::vector<double>& rawMicros, const std::vector<double>& pipeMicros) {
    const std::string name = "round trip, Windows build under Wine vs raw socket";
    if (options.wineProgram.empty()) {
        report.AddNote("Wine: not run (no pipe_roundtrip.exe given; bench/run.sh builds one "
                       "when mingw-w64 and Wine are installed).");
        return;
    }
    try {
        Progress("round trip under Wine");
        const WineSettings settings{options.wine, options.wineProgram, options.winePrefix};
        const std::vector<double> wine = WineRoundTripMicros(
            settings, options.wineRuns, options.wineWarmup, options.wineRoundTrips);
        if (rawMicros.empty()) {
            throw BenchError("no raw round trip of this run to compare with");
        }
        report.Add({name, FormatSummary(Summarize(wine), "us", 1),
                    "raw " + FormatSummary(Summarize(rawMicros), "us", 1),
                    FormatRatio(Summarize(Ratios(wine, rawMicros))), "(peer figure)", "-"});
        if (!pipeMicros.empty()) {
            report.Add({"round trip, Windows build under Wine vs pipe layer",
                        FormatSummary(Summarize(wine), "us", 1),
                        "pipe layer " + FormatSummary(Summarize(pipeMicros), "us", 1),
                        FormatRatio(Summarize(Ratios(wine, pipeMicros))), "(peer figure)", "-"});
        }
    } catch (const std::exception& e) {
        report.AddFailure(name, e.what());
    }
}
