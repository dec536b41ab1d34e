// The schedule ashgrove's own design gives a set of requests: a pool of
// threads that each take the lowest-index slot with a request waiting, a
// slot served one request at a time, every request one handler second.
// The whole-system benchmark holds the real server to it.
#pragma once

#include <vector>

struct PoolSchedule {
    double seconds = 0;  // from the first arrival's clock origin to the last reply
    // Slots in the order their first request was taken.
    std::vector<unsigned> firstTaken;
};

// arrivals[slot][k]: when request k of that slot reached the server, in
// seconds from the run's start, rising within a slot.
PoolSchedule SimulatePool(const std::vector<std::vector<double>>& arrivals, unsigned threads,
                          double serviceSeconds);
