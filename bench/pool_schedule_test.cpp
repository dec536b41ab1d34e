// The lowest-index-first schedule on cases whose answer is known by hand.
#include "pool_schedule.h"

#include <gtest/gtest.h>

namespace {

// n slots, m requests each, all sent at the times given per slot.
std::vector<std::vector<double>> Sent(const std::vector<double>& firstSent, unsigned m) {
    std::vector<std::vector<double>> arrivals;
    for (double at : firstSent) {
        arrivals.push_back(std::vector<double>(m, at));
    }
    return arrivals;
}

TEST(PoolScheduleTest, LowestIndexFirstGivesTheDesignsLengths) {
    struct Case {
        const char* what;
        std::vector<double> firstSent;
        unsigned requests;
        double seconds;
        std::vector<unsigned> firstTaken;
    };
    const double u = 1e-6;
    const Case cases[] = {
        // In index order: slots 0-3 to the end, then 4-7: the packing bound.
        {"8 x 5 in order", {0, u, 2 * u, 3 * u, 4 * u, 5 * u, 6 * u, 7 * u}, 5, 10 + 3 * u,
         {0, 1, 2, 3, 4, 5, 6, 7}},
        // 0-3, then 4-7, then 8 and 9 alone: a second over ceil(30/4) = 8.
        {"10 x 3 in order", {0, u, 2 * u, 3 * u, 4 * u, 5 * u, 6 * u, 7 * u, 8 * u, 9 * u}, 3,
         9 + u, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Slot 5 in before slot 3: 0-2 and 5 first, then 0-3 hold the threads;
        // 4, 6 and 7 start behind and 7 ends alone, a second late.
        {"8 x 5, slot 5 before slot 3", {0, u, 2 * u, 4 * u, 5 * u, 3 * u, 6 * u, 7 * u}, 5,
         11 + 3 * u, {0, 1, 2, 5, 3, 4, 6, 7}},
        // One slot is served one request at a time, whatever the threads.
        {"1 x 5", {0}, 5, 5, {0}},
    };
    for (const Case& c : cases) {
        const PoolSchedule schedule = SimulatePool(Sent(c.firstSent, c.requests), 4, 1.0);
        EXPECT_NEAR(schedule.seconds, c.seconds, 1e-9) << c.what;
        EXPECT_EQ(schedule.firstTaken, c.firstTaken) << c.what;
    }
}

TEST(PoolScheduleTest, AThreadWaitsForARequestStillOnItsWay) {
    // Slot 1's second request is sent at 3 s: the pool idles until then.
    const PoolSchedule schedule = SimulatePool({{0, 0}, {0, 3}}, 4, 1.0);
    EXPECT_DOUBLE_EQ(schedule.seconds, 4.0);
}

}  // namespace
