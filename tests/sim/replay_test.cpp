#include <gtest/gtest.h>

#include "tests/sim/world.h"

namespace {

sim::RunResult runTraced(const sim::Plan& plan) {
    sim::World world(plan, true);
    return world.run();
}

// Everything a seed's run decides comes from its seed: the same plan gives the same trace to the
// step, the same counts and the same outcome, also for a plan full of kills, losses and faults.
TEST(Replay, ASeedRunsTheSameEveryTime) {
    sim::applyBuildSettings();
    for (const std::uint64_t seed : {5498ULL, 1394ULL, 37ULL, 2974ULL}) {
        SCOPED_TRACE(seed);
        const sim::Plan plan = sim::makePlan(seed);
        const sim::RunResult first = runTraced(plan);
        const sim::RunResult second = runTraced(plan);
        EXPECT_GT(first.trace.size(), 20u);
        EXPECT_EQ(first.trace, second.trace);
        EXPECT_EQ(first.steps, second.steps);
        EXPECT_EQ(first.fired, second.fired);
        EXPECT_EQ(first.violation.has_value(), second.violation.has_value());
    }
}

}  // namespace
