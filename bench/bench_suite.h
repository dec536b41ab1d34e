// The benchmarks of one run, in the order they run, each adding its rows to
// the report.
#pragma once

#include "report.h"

#include <string>
#include <utility>
#include <vector>

struct BenchOptions {
    bool quick = false;
    // Round trip through the pipe layer against a raw socket.
    unsigned roundTripRuns = 9;
    unsigned roundTripWarmup = 2000;
    unsigned roundTrips = 20000;
    unsigned roundTripBlocks = 20;  // blocks of trips per run, raw and pipe in turn
    // The pool against an epoll server.
    std::vector<unsigned> poolClients{1, 4, 16, 63};
    unsigned poolRuns = 5;
    unsigned poolDurationMs = 1000;
    unsigned poolWarmup = 200;
    // The whole system: (clients, requests) cases.
    std::vector<std::pair<unsigned, unsigned>> systemCases{{8, 5}, {10, 3}};
    unsigned systemRuns = 3;
    bool timeline = false;  // print every reply's arrival on standard error
    std::string ashgrovePath;
    // The Windows build under Wine; skipped without a program.
    std::string wine = "/usr/lib/wine/wine64";
    std::string wineProgram;
    std::string winePrefix;
    unsigned wineRuns = 5;
    unsigned wineWarmup = 500;
    unsigned wineRoundTrips = 5000;
    // Empty: every benchmark; else a comma-separated subset of
    // roundtrip, long, pool, port, system, wine.
    std::string only;

    void MakeQuick();
    bool Runs(const std::string& bench) const;
};

// One echo run: a fresh server process of the kind given (pool, epoll or
// port) and a process of count clients, one request outstanding each.
struct EchoRun {
    double repliesPerSecond = 0;
    double residentIdle = 0;    // the server built, no client yet
    double residentServed = 0;  // every client connected and served, still there
};
EchoRun RunEcho(const char* serverKind, unsigned count, const BenchOptions& options);

// The raw round trips measured are kept for the Wine figure's baseline.
void RunRoundTripBench(const BenchOptions& options, CReport& report,
                       std::vector<double>& rawMicros, std::vector<double>& pipeMicros);
void RunPoolBench(const BenchOptions& options, CReport& report);
void RunSystemBench(const BenchOptions& options, CReport& report);
void RunWineBench(const BenchOptions& options, CReport& report,
                  const std::vector<double>& rawMicros, const std::vector<double>& pipeMicros);
