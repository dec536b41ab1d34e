// The lowest-index-first pool, simulated request by request.
#include "pool_schedule.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

PoolSchedule SimulatePool(const std::vector<std::vector<double>>& arrivals, unsigned threads,
                          double serviceSeconds) {
    if (threads == 0) {
        throw std::invalid_argument("a pool needs a thread");
    }
    const size_t slots = arrivals.size();
    std::vector<size_t> next(slots, 0);      // the slot's next request to take
    std::vector<double> doneAt(slots, 0.0);  // when the slot's last reply goes
    std::vector<bool> seen(slots, false);
    std::vector<double> freeAt(threads, 0.0);
    size_t left = 0;
    for (const auto& requests : arrivals) {
        left += requests.size();
    }
    PoolSchedule schedule;
    const double never = std::numeric_limits<double>::infinity();
    // A slot can be taken once its request is there and its previous reply has
    // gone (the thread that sends a reply starts the slot's next read itself).
    auto readyAt = [&](size_t slot) {
        return next[slot] < arrivals[slot].size() ? std::max(arrivals[slot][next[slot]], doneAt[slot])
                                                  : never;
    };
    for (; left > 0; --left) {
        // The thread free first decides first; a tie between threads does not
        // matter, as they are alike. The times it decides at never fall, since
        // what becomes ready only grows with time.
        auto thread = std::min_element(freeAt.begin(), freeAt.end());
        double earliest = never;
        for (size_t slot = 0; slot < slots; ++slot) {
            earliest = std::min(earliest, readyAt(slot));
        }
        const double at = std::max(*thread, earliest);
        size_t taken = 0;
        while (readyAt(taken) > at) {
            ++taken;  // the lowest signalled index wins
        }
        if (!seen[taken]) {
            seen[taken] = true;
            schedule.firstTaken.push_back(static_cast<unsigned>(taken));
        }
        ++next[taken];
        doneAt[taken] = at + serviceSeconds;
        *thread = doneAt[taken];
        schedule.seconds = std::max(schedule.seconds, doneAt[taken]);
    }
    return schedule;
}
