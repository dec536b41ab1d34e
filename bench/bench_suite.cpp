// Runs each benchmark with its baseline side by side and turns the runs into
// rows: the median of each, the spread, and the ratio against the target.
#include "bench_suite.h"

#include "bench_error.h"
#include "child_process.h"
#include "cpu_pair.h"
#include "resident_memory.h"
#include "result_line.h"
#include "roundtrip_bench.h"
#include "scratch_dir.h"
#include "system_bench.h"
#include "wine_bench.h"

#include <iostream>
#include <sstream>

namespace {

// Bounds the wait for an echo server's "ready" line. Past it ReadLine throws, so a server that
// hangs at start becomes a failure row instead of a stalled benchmark.
constexpr int startTimeoutMs = 20000;

void Progress(const std::string& what) { std::cerr << "pipe_bench: " << what << std::endl; }

// The callers choose which figure has to meet the target: the round trip judges its highest ratio,
// the pool and whole-system rows judge their median ratio.
std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

// ---- round trip -----------------------------------------------------------

// The pipe layer may cost little over the socket it runs on, in every run:
// the machine's wake-up latency switches between modes, and a median would
// hide a mode the layer handles badly.
constexpr double roundTripTarget = 1.2;

// ---- pool -----------------------------------------------------------------

// With one client the pool's hand-offs cannot overlap anything; with more,
// the four threads must keep up with four epoll threads.
double PoolTarget(unsigned clients) { return clients == 1 ? 0.95 : 0.9; }

// The pool may keep at most this many times the epoll server's bytes per
// connection.
// Bytes per connection: at most twice the epoll server's, plus the page the
// two ends of a connection share for its flow control.
constexpr double memoryTarget = 2.0;
constexpr double flowPageBytes = 4096;

// ---- whole system ---------------------------------------------------------

// Measured against the design's own schedule: what is over it is the
// server's cost, a millisecond or so per request in series.
constexpr double systemTarget = 1.01;

// ---- pool -----------------------------------------------------------------

// Bytes each connection adds to the server: from the runs with the fewest and
// the most clients, so that what the first request costs once (thread
// arenas, stacks) cancels out.
double PerConnection(const std::vector<EchoRun>& fewest, unsigned fewestCount,
                          const std::vector<EchoRun>& most, unsigned mostCount) {
    std::vector<double> low;
    std::vector<double> high;
    for (const EchoRun& run : fewest) {
        low.push_back(run.residentServed);
    }
    for (const EchoRun& run : most) {
        high.push_back(run.residentServed);
    }
    // With medians of 1,000,000 bytes at 1 client and 1,620,000 at 63, this gives 620,000 / 62 =
    // 10,000 bytes per connection. The counts are unsigned, so mostCount must be the larger one;
    // RunPoolBench checks that before it calls.
    return (Summarize(high).median - Summarize(low).median) / (mostCount - fewestCount);
}

// ---- whole system ---------------------------------------------------------

// Why the design's schedule of a run is longer than max(M, ceil(N*M/4)).
std::string ScheduleNote(const std::string& name, unsigned run, const SystemRun& result,
                         double packing) {
    // The separator goes in front of every slot but the first, so slots 0, 2 and 1 become "0,2,1".
    std::string order;
    for (unsigned slot : result.firstTaken) {
        order += (order.empty() ? "" : ",") + std::to_string(slot);
    }
    // The run index counts from 0 in the code and from 1 in the text, which matches the progress
    // lines.
    return name + ", run " + std::to_string(run + 1) + ": the schedule is " +
           FormatNumber(result.scheduleSeconds, 3) + " s, over the packing bound " +
           FormatNumber(packing, 0) + " s. Slots first taken in the order " + order +
           " (their requests' arrival): the lowest index wins each free thread, so a slot "
           "taken late keeps its requests to the end, served one at a time while threads idle.";
}

// One line per reply of the run: when it came, to which client, from which
// server thread.
void PrintTimeline(const SystemRun& run) {
    // The whole timeline is built first and written in one piece after the run, so printing does
    // not disturb the times it shows.
    std::ostringstream out;
    for (const ReplyArrival& reply : run.replies) {
        out << "  " << FormatNumber(reply.seconds, 3) << " s  client " << reply.client
            << "  thread " << reply.serverThread << "\n";
    }
    std::cerr << out.str() << std::flush;
}

}  // namespace

// A fresh server process and a process of clients; the clients keep their
// connections open after reporting until their input ends, so the server's
// size is read with every connection in place. The pool answers with the
// reply, the completion-port server echoes the request.
EchoRun RunEcho(const char* serverKind, unsigned count, const BenchOptions& options) {
    const std::string kind = serverKind;
    const bool pipe = kind != "epoll";
    const char* clientKind = kind == "port" ? "pipe-echo" : pipe ? "pipe" : "raw";
    const std::string address = pipe ? UniqueName(kind) : ScratchDir() + "/" + UniqueName("epoll");
    auto server = StartSelf({"echo-server", serverKind, address, std::to_string(count)});
    std::string line;
    if (!server->ReadLine(line, startTimeoutMs) || line != "ready") {
        throw BenchError(std::string(serverKind) + " echo server did not start: " + line);
    }
    EchoRun run;
    run.residentIdle = static_cast<double>(ResidentBytes(server->Pid()));

    auto clients = StartSelf({"echo-clients", clientKind, address,
                              std::to_string(count), std::to_string(options.poolDurationMs),
                              std::to_string(options.poolWarmup)});
    std::vector<std::string> lines;
    while (clients->ReadLine(line, static_cast<int>(options.poolDurationMs) + 60000)) {
        lines.push_back(line);
        if (line.rfind("result", 0) == 0) {
            break;
        }
    }
    run.residentServed = static_cast<double>(ResidentBytes(server->Pid()));
    const std::vector<std::string> rest = FinishChild(*clients, 30000);
    lines.insert(lines.end(), rest.begin(), rest.end());
    FinishChild(*server, 30000);
    run.repliesPerSecond = ResultValue(lines, "replies") / (ResultValue(lines, "elapsed_ns") / 1e9);
    return run;
}

// Overwrites whatever these fields held, so a count chosen by the user must be set after this call
// to have effect. The pool's client counts, the paths, the timeline flag and the benchmark
// selection are left alone. With a single run, a figure has no spread to show.
void BenchOptions::MakeQuick() {
    quick = true;
    roundTripRuns = 1;
    roundTripWarmup = 50;
    roundTrips = 500;
    roundTripBlocks = 2;
    poolRuns = 1;
    poolDurationMs = 100;
    poolWarmup = 10;
    // Replaces both default cases with one of 4 clients and 1 request, whose packing bound is
    // max(1, ceil(4*1/4)) = 1 second.
    systemCases = {{4, 1}};
    systemRuns = 1;
    wineRuns = 1;
    wineWarmup = 10;
    wineRoundTrips = 200;
}

// Names are compared whole and with their spaces: "pool,wine" selects two benchmarks, while in
// "pool, wine" the second name starts with a space and matches nothing. An unknown name is not
// reported, it just selects nothing.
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

// Appends one raw and one pipe figure per run, so entry i of both vectors comes from the same run
// and the ratios compare like with like. An exception in any run ends the whole benchmark with a
// single failure row.
void RunRoundTripBench(const BenchOptions& options, CReport& report,
                       std::vector<double>& rawMicros, std::vector<double>& pipeMicros) {
    const std::string name = "round trip 54/62 B, pipe layer vs raw socket";
    try {
        // Both processes of every run, raw and pipe alike, on the same two CPUs.
        const CCpuPair cpus;
        for (unsigned run = 0; run < options.roundTripRuns; ++run) {
            Progress("round trip, run " + std::to_string(run + 1) + " of " +
                     std::to_string(options.roundTripRuns) +
                     (cpus.Which().empty() ? "" : ", on " + cpus.Which()));
            // One call measures both sides in alternating blocks, so a slow change in the
            // machine's speed falls on raw and pipe alike instead of on whichever ran second.
            const RoundTripPair pair = InterleavedRoundTrips(
                options.roundTripWarmup, options.roundTrips, options.roundTripBlocks);
            rawMicros.push_back(pair.rawMicros);
            pipeMicros.push_back(pair.pipeMicros);
        }
        // The verdict below uses the highest ratio: runs at 1.05, 1.10 and 1.25 have a median
        // under 1.2 but are still MISSED, because one run went over.
        const Summary ratio = Summarize(Ratios(pipeMicros, rawMicros));
        report.Add({name, FormatSummary(Summarize(pipeMicros), "us", 1),
                    "raw " + FormatSummary(Summarize(rawMicros), "us", 1), FormatRatio(ratio),
                    "<= " + FormatNumber(roundTripTarget, 2) + "x in every run",
                    Verdict(ratio.high <= roundTripTarget)});
    } catch (const std::exception& e) {
        report.AddFailure(name, e.what());
        pipeMicros.clear();  // the raw runs stay: the Wine figure can still use them
    }
}

void RunPoolBench(const BenchOptions& options, CReport& report) {
    // Per client count: the pool's runs and the epoll server's.
    std::vector<std::pair<unsigned, std::pair<std::vector<EchoRun>, std::vector<EchoRun>>>> all;
    for (unsigned clients : options.poolClients) {
        const std::string name = "pool echo, " + std::to_string(clients) +
                                 (clients == 1 ? " client" : " clients") + ", 4 threads vs epoll";
        try {
            std::vector<EchoRun> pool;
            std::vector<EchoRun> epoll;
            for (unsigned run = 0; run < options.poolRuns; ++run) {
                Progress("pool, " + std::to_string(clients) + " clients, run " +
                         std::to_string(run + 1) + " of " + std::to_string(options.poolRuns));
                if (run % 2 == 0) {
                    epoll.push_back(RunEcho("epoll", clients, options));
                    pool.push_back(RunEcho("pool", clients, options));
                } else {
                    pool.push_back(RunEcho("pool", clients, options));
                    epoll.push_back(RunEcho("epoll", clients, options));
                }
            }
            std::vector<double> poolRate;
            std::vector<double> epollRate;
            for (size_t i = 0; i < pool.size(); ++i) {
                poolRate.push_back(pool[i].repliesPerSecond);
                epollRate.push_back(epoll[i].repliesPerSecond);
            }
            const Summary ratio = Summarize(Ratios(poolRate, epollRate));
            const double target = PoolTarget(clients);
            report.Add({name, FormatSummary(Summarize(poolRate), "k/s", 1, 1000),
                        "epoll " + FormatSummary(Summarize(epollRate), "k/s", 1, 1000), FormatRatio(ratio),
                        ">= " + FormatNumber(target, 2) + "x", Verdict(ratio.median >= target)});
            all.push_back({clients, {pool, epoll}});
        } catch (const std::exception& e) {
            report.AddFailure(name, e.what());
        }
    }
    if (all.empty()) {
        return;
    }
    std::vector<double> poolIdle;
    std::vector<double> epollIdle;
    for (const auto& [clients, runs] : all) {
        for (const EchoRun& run : runs.first) {
            poolIdle.push_back(run.residentIdle);
        }
        for (const EchoRun& run : runs.second) {
            epollIdle.push_back(run.residentIdle);
        }
    }
    report.Add({"pool server resident, idle (own process)",
                FormatSummary(Summarize(poolIdle), "KiB", 0, 1024),
                "epoll " + FormatSummary(Summarize(epollIdle), "KiB", 0, 1024), "-", "-", "-"});
    const auto& fewest = all.front();
    const auto& most = all.back();
    if (most.first > fewest.first) {
        const double pool =
            PerConnection(fewest.second.first, fewest.first, most.second.first, most.first);
        const double epoll =
            PerConnection(fewest.second.second, fewest.first, most.second.second, most.first);
        // Medians of sizes, not pairs of runs: one ratio, no spread.
        const double ratio = epoll > 0 ? pool / epoll : 0;
        report.Add({"pool server per connection, " + std::to_string(most.first) + " vs " +
                        std::to_string(fewest.first) + " connections",
                    FormatNumber(pool, 0) + " B", "epoll " + FormatNumber(epoll, 0) + " B",
                    epoll > 0 ? FormatNumber(ratio, 2) + "x" : "-",
                    "<= " + FormatNumber(memoryTarget, 1) + "x epoll + 4096 B",
                    Verdict(epoll > 0 && pool <= memoryTarget * epoll + flowPageBytes)});
    }
}

// Each case gets its own row or failure row. Two kinds of figures outlive a case: the reply steps,
// gathered from every case, and the memory figures, which belong to one case only.
void RunSystemBench(const BenchOptions& options, CReport& report) {
    std::vector<double> idle;
    std::vector<double> connected;
    std::vector<double> served;
    std::vector<double> steps;
    unsigned memoryClients = 0;
    for (const auto& [clients, requests] : options.systemCases) {
        const std::string name = "ashgrove, " + std::to_string(clients) + " clients x " +
                                 std::to_string(requests) + " requests";
        try {
            std::vector<double> seconds;
            std::vector<double> schedules;
            std::vector<double> ratios;
            const double packing = SystemPackingSeconds(clients, requests);
            // The case with the most clients gives the memory figures.
            const bool memory = clients >= memoryClients;
            // A case at least as large as the largest so far throws away the smaller one's
            // figures, so sizes divided by different client counts never mix. With the cases 8x5
            // and 10x3, the first fills the lists and the second empties and refills them.
            if (memory) {
                idle.clear();
                connected.clear();
                served.clear();
                memoryClients = clients;
            }
            for (unsigned run = 0; run < options.systemRuns; ++run) {
                Progress(name + ", run " + std::to_string(run + 1) + " of " +
                         std::to_string(options.systemRuns) + " (about " +
                         FormatNumber(packing, 0) + " s)");
                const SystemRun result = RunSystem(options.ashgrovePath, clients, requests);
                if (options.timeline) {
                    PrintTimeline(result);
                }
                seconds.push_back(result.seconds);
                schedules.push_back(result.scheduleSeconds);
                // Steps of all runs and cases go into one list, because the handler's time they
                // are compared with is the same in each.
                steps.insert(steps.end(), result.stepSeconds.begin(), result.stepSeconds.end());
                // Each run is divided by its own schedule, which depends on the order its requests
                // arrived in; one schedule for all runs would blame the server for an unlucky
                // order.
                ratios.push_back(result.seconds / result.scheduleSeconds);
                // The half second keeps small differences quiet: for 10 clients x 3 requests the
                // bound is max(3, ceil(30/4)) = 8 s, so a schedule of 9 s gets a note and one of
                // 8.2 s does not.
                if (result.scheduleSeconds > packing + 0.5) {
                    report.AddNote(ScheduleNote(name, run, result, packing));
                }
                if (memory) {
                    idle.push_back(static_cast<double>(result.residentIdle));
                    // The subtraction is done in double, so a size that fell below the idle one
                    // gives a negative figure instead of wrapping round.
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
                        "schedule " + FormatSummary(Summarize(schedules), "s", 3) + ", packing " +
                            FormatNumber(packing, 0) + " s",
                        FormatRatio(ratio, 3), "<= " + FormatNumber(systemTarget, 2) + "x schedule",
                        Verdict(ratio.median <= systemTarget)});
        } catch (const std::exception& e) {
            report.AddFailure(name, e.what());
        }
    }
    if (!steps.empty()) {
        std::vector<double> milliseconds;
        for (double step : steps) {
            milliseconds.push_back(step * 1000);
        }
        const Summary step = Summarize(milliseconds);
        Summary ratio = step;
        // The steps are in milliseconds and the handler takes 1000 ms, so dividing the summary by
        // 1000 turns it into the ratio: 1002.5 ms becomes 1.0025x. Four decimals are printed
        // because two would hide the server's share.
        ratio.median /= 1000;
        ratio.low /= 1000;
        ratio.high /= 1000;
        report.Add({"ashgrove, reply to next reply of one connection", FormatSummary(step, "ms", 2),
                    "handler 1000 ms", FormatRatio(ratio, 4), "-", "-"});
    }
    // Empty when the largest case failed before its first run was recorded; the figures of a
    // smaller case are not shown in its place.
    if (!idle.empty()) {
        const std::string n = std::to_string(memoryClients);
        report.Add({"ashgrove resident, idle after s", FormatSummary(Summarize(idle), "KiB", 0, 1024),
                    "-", "-", "-", "-"});
        report.Add({"ashgrove per connection, " + n + " connected", FormatSummary(Summarize(connected), "B", 0),
                    "-", "-", "-", "-"});
        report.Add({"ashgrove per connection, " + n + " connected, served",
                    FormatSummary(Summarize(served), "B", 0), "-", "-", "-", "-"});
    }
}

// Runs after the round trip benchmark, whose results it takes as baselines. A missing program is a
// note, not a failure, since Wine is optional.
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
        // CCpuPair picks the same two CPUs each time as long as the allowed set is unchanged, so
        // these figures can be compared with the earlier ones.
        const CCpuPair cpus;  // where the raw and pipe round trips ran
        const WineSettings settings{options.wine, options.wineProgram, options.winePrefix};
        const std::vector<double> wine = WineRoundTripMicros(
            settings, options.wineRuns, options.wineWarmup, options.wineRoundTrips);
        // Thrown to the handler below, so a missing baseline shows as a failure row and not as a
        // row without a ratio.
        if (rawMicros.empty()) {
            throw BenchError("no raw round trip of this run to compare with");
        }
        report.Add({name, FormatSummary(Summarize(wine), "us", 1),
                    "raw " + FormatSummary(Summarize(rawMicros), "us", 1),
                    FormatRatio(Summarize(Ratios(wine, rawMicros))), "(peer figure)", "-"});
        // Empty when the pipe layer's benchmark failed, as it clears its figures then; the
        // comparison with the raw socket above still stands.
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
