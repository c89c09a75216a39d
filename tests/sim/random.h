#pragma once

#include <cstdint>

namespace sim {

// A seeded generator (xoshiro256**, its state filled by splitmix64): one seed gives one sequence,
// on every machine and in every build.
class Random {
public:
    // stream tells apart the sequences one seed gives to different users (the plan, the schedule).
    explicit Random(std::uint64_t seed, std::uint64_t stream = 0);

    std::uint64_t next();
    // Uniform in [0, bound); 0 when bound is 0.
    std::uint64_t below(std::uint64_t bound);
    // Uniform in [low, high], both included.
    std::int64_t between(std::int64_t low, std::int64_t high);
    // True with probability `probability`.
    bool chance(double probability);

private:
    std::uint64_t state_[4];
};

}  // namespace sim
