/*
 * Turns a seed and a stream into a repeatable sequence using integer arithmetic of fixed width.
 * The other draws are all built on next(), one step each at most, so an added draw shifts all
 * later ones.
 */
#include "tests/sim/random.h"

namespace sim {
namespace {

std::uint64_t splitMix(std::uint64_t& state) {
    std::uint64_t value = (state += 0x9e3779b97f4a7c15ULL);
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// Bits must be from 1 to 63: a shift by 64 would be undefined.
std::uint64_t rotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

}  // namespace

Random::Random(std::uint64_t seed, std::uint64_t stream) {
    std::uint64_t mixed = seed * 0x2545f4914f6cdd1dULL + stream * 0x9e3779b97f4a7c15ULL + stream;
    for (std::uint64_t& word : state_) word = splitMix(mixed);
}

std::uint64_t Random::next() {
    const std::uint64_t result = rotate(state_[1] * 5, 7) * 9;
    const std::uint64_t shifted = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= shifted;
    state_[3] = rotate(state_[3], 45);
    return result;
}

// Multiply-and-shift: no division, and a bias far below anything a simulation could notice.
std::uint64_t Random::below(std::uint64_t bound) {
    // Returns without a step of the generator. Otherwise, a draw of 2^63 with bound 10 gives 5.
    if (bound == 0) return 0;
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint64_t>((static_cast<Wide>(next()) * bound) >> 64);
}

std::int64_t Random::between(std::int64_t low, std::int64_t high) {
    if (high <= low) return low;
    // For 3 to 5, below(3) gives 0 to 2.
    return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low) + 1));
}

bool Random::chance(double probability) {
    // The top 53 bits become a number in [0, 1), so 0 never holds and 1 always does.
    return static_cast<double>(next() >> 11) * 0x1.0p-53 < probability;
}

}  // namespace sim
