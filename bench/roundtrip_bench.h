// The round trip of one request and its reply between two processes: through
// the pipe layer, and through a raw Unix socket as its baseline. This process
// is the server end; a re-executed copy is the client and times the trips.
#pragma once

#include <string>
#include <vector>

// Microseconds per round trip of each, from one run in which a client takes
// them in alternating blocks.
struct RoundTripPair {
    double rawMicros;
    double pipeMicros;
};
RoundTripPair InterleavedRoundTrips(unsigned warmup, unsigned count, unsigned blocks);

// The client role: <socket path> <pipe stem> <warmup> <count> <blocks>.
int RoundTripClientRole(const std::vector<std::string>& args);
