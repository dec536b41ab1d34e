// The round trip of one request and its reply between two processes: through
// the pipe layer, and through a raw Unix socket as its baseline. This process
// is the server end; a re-executed copy is the client and times the trips.
#pragma once

#include <string>
#include <vector>

// Microseconds per round trip.
double RawRoundTripMicros(unsigned warmup, unsigned count);
double PipeRoundTripMicros(unsigned warmup, unsigned count);

// The client roles: <socket path or pipe stem> <warmup> <count>.
int RawRoundTripClientRole(const std::vector<std::string>& args);
int PipeRoundTripClientRole(const std::vector<std::string>& args);
