#pragma once

#include <functional>
#include <vector>

#include "platform/run_lock.h"

namespace testing_support {

// A run lock from a script: take() gives the next of `states`, ask() the next of `replies` (the last
// of each repeats) and records the time limit it was given; serve keeps the answer for the test to
// call, as the event loop would for a later launch.
class FakeRunLock final : public platform::RunLock {
public:
    State take() override;
    Reply ask(double seconds) override;
    void serve(std::function<Reply()> answer) override { served = std::move(answer); }

    std::vector<State> states{State::held};
    std::vector<Reply> replies{Reply::cameForward};
    int takes = 0;
    std::vector<double> askLimits;
    std::function<Reply()> served;  // empty until serve is called
};

}  // namespace testing_support
