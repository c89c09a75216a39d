/*
 * Answers take and ask from scripts, each indexed by its own count of earlier calls.
 */
#include "tests/support/fake_run_lock.h"

#include <algorithm>

namespace testing_support {

namespace {

template <typename T>
T nextOf(const std::vector<T>& script, std::size_t index) {
    // With two entries, indexes 0, 1, 2 pick entries 0, 1, 1.
    return script[std::min(index, script.size() - 1)];
}

}  // namespace

platform::RunLock::State FakeRunLock::take() { return nextOf(states, static_cast<std::size_t>(takes++)); }

platform::RunLock::Reply FakeRunLock::ask(double seconds) {
    askLimits.push_back(seconds);
    return nextOf(replies, askLimits.size() - 1);
}

}  // namespace testing_support
