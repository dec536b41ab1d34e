/*
 * Saves the calling thread's CPU mask, narrows it to two allowed CPUs and restores it at the end
 * of the object's life, leaving it untouched when fewer than two are allowed.
 */
#include "cpu_pair.h"

#include "posix_error.h"

#include <vector>

CCpuPair::CCpuPair() {
    if (::sched_getaffinity(0, sizeof before, &before) != 0) {
        ThrowErrno("sched_getaffinity");
    }
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            allowed.push_back(cpu);
        }
    }
    if (allowed.size() < 2) {
        return;  // nothing to choose: the scheduler's placement it is
    }
    // The same two for every run: the last two allowed.
    const int first = allowed[allowed.size() - 2];
    // With CPUs 0 to 7 allowed the pair is 6 and 7; with 1, 3 and 5 it is 3 and 5.
    const int second = allowed.back();
    cpu_set_t pair;
    CPU_ZERO(&pair);
    CPU_SET(first, &pair);
    CPU_SET(second, &pair);
    if (::sched_setaffinity(0, sizeof pair, &pair) != 0) {
        ThrowErrno("sched_setaffinity");
    }
    pinned = true;
    which = "CPUs " + std::to_string(first) + " and " + std::to_string(second);
}

CCpuPair::~CCpuPair() {
    if (pinned) {
        ::sched_setaffinity(0, sizeof before, &before);
    }
}
