// The pipe round trip of the Windows build under Wine: pipe_roundtrip.exe
// against itself, in a private Wine prefix.
#pragma once

#include <string>
#include <vector>

struct WineSettings {
    std::string wine;        // the wine64 loader
    std::string program;     // pipe_roundtrip.exe
    std::string prefix;      // WINEPREFIX, created on first use
};

// Microseconds per round trip of each run. Keeps the prefix's wineserver
// alive for the runs and ends it afterwards.
std::vector<double> WineRoundTripMicros(const WineSettings& settings, unsigned runs,
                                        unsigned warmup, unsigned count);
