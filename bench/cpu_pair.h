// Keeps the calling thread, and the threads and processes it starts, on two
// CPUs for as long as it lives, then gives back the CPUs it had. A round
// trip's figure then depends on the code, not on where the scheduler put
// its two processes: placement alone moved a run's pipe/raw ratio between
// about 0.9x and 1.4x here.
#pragma once

#include <sched.h>

#include <string>

class CCpuPair {
public:
    CCpuPair();
    ~CCpuPair();
    CCpuPair(const CCpuPair&) = delete;
    CCpuPair& operator=(const CCpuPair&) = delete;

    // "CPUs 6 and 7", or empty when fewer than two were allowed.
    const std::string& Which() const { return which; }

private:
    cpu_set_t before{};
    bool pinned = false;
    std::string which;
};
