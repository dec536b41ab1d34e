// pipe_roundtrip.exe under Wine.
#include "wine_bench.h"

#include "posix_error.h"
#include "child_process.h"

#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <sstream>

namespace {

constexpr int firstStartTimeoutMs = 180000;  // a new prefix is built on first start
constexpr int runTimeoutMs = 120000;

std::vector<std::string> WineEnvironment(const WineSettings& settings) {
    return {"WINEPREFIX=" + settings.prefix, "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml="};
}

std::string WineServerPath(const WineSettings& settings) {
    const size_t slash = settings.wine.rfind('/');
    return (slash == std::string::npos ? std::string() : settings.wine.substr(0, slash + 1)) +
           "wineserver";
}

void RunWineServer(const WineSettings& settings, const char* option) {
    CChildProcess server({WineServerPath(settings), option}, WineEnvironment(settings));
    server.CloseInput();
    server.Wait(firstStartTimeoutMs);
}

// Without Wine's preloader, about one start in several thousand finds the
// loader's randomized heap on the page of Wine's shared user data and ends at
// once: the program runs without address randomization where setarch may
// turn it off (as the e2e tests run Wine).
std::vector<std::string> WineCommand(const WineSettings& settings, std::vector<std::string> args) {
    static const bool fixedLayout = [] {
        if (::access("/usr/bin/setarch", X_OK) != 0) {
            return false;
        }
        CChildProcess probe({"/usr/bin/setarch", "-R", "true"}, {});
        probe.CloseInput();
        const int status = probe.Wait(runTimeoutMs);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    std::vector<std::string> command;
    if (fixedLayout) {
        command = {"/usr/bin/setarch", "-R"};
    }
    command.push_back(settings.wine);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Runs the program and collects the microseconds of each of its runs. Wine's
// own services, started by the first program of a prefix, inherit its output
// and keep it open: the lines are counted rather than read to the end.
std::vector<double> RunProgram(const WineSettings& settings, unsigned runs, unsigned warmup,
                               unsigned count, int timeoutMs) {
    CChildProcess program(WineCommand(settings, {settings.program, std::to_string(runs),
                                                 std::to_string(warmup), std::to_string(count)}),
                          WineEnvironment(settings));
    program.CloseInput();
    std::vector<double> micros;
    std::string line;
    while (micros.size() < runs && program.ReadLine(line, timeoutMs)) {
        std::istringstream words(line);
        std::string result, elapsedKey, countKey;
        double elapsed = 0, trips = 0;
        if (words >> result >> elapsedKey >> elapsed >> countKey >> trips && result == "result" &&
            elapsedKey == "elapsed_ns" && trips > 0) {
            micros.push_back(elapsed / trips / 1000.0);
        }
    }
    const int status = program.Wait(timeoutMs);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || micros.size() != runs) {
        throw BenchError("pipe_roundtrip.exe under Wine failed (wait status " +
                         std::to_string(status) + ", " + std::to_string(micros.size()) + " of " +
                         std::to_string(runs) + " runs reported)");
    }
    return micros;
}

}  // namespace

std::vector<double> WineRoundTripMicros(const WineSettings& settings, unsigned runs,
                                        unsigned warmup, unsigned count) {
    // wineserver -p needs the prefix's folder; wine fills an empty one.
    if (::mkdir(settings.prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        ThrowErrno("mkdir " + settings.prefix);
    }
    RunWineServer(settings, "-p");
    try {
        RunProgram(settings, 1, 10, 10, firstStartTimeoutMs);
        std::vector<double> micros = RunProgram(settings, runs, warmup, count, runTimeoutMs);
        RunWineServer(settings, "-k");
        return micros;
    } catch (...) {
        try {
            RunWineServer(settings, "-k");
        } catch (...) {
        }
        throw;
    }
}
