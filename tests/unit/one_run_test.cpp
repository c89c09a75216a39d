#include <gtest/gtest.h>

#include <numeric>

#include "app/one_run.h"
#include "tests/support/fake_run_lock.h"
#include "tests/support/virtual_main_queue.h"

namespace {

using Kind = LaunchDecision::Kind;
using Reply = platform::RunLock::Reply;
using State = platform::RunLock::State;

TEST(DecideLaunch, RunsHandsOverOrRefusesAsTheLockAndItsHolderSay) {
    const struct {
        const char* name;
        std::vector<State> states;
        std::vector<Reply> replies;
        LaunchDecision expected;
        std::size_t asks;
    } cases[] = {
        {"free", {State::held}, {}, {Kind::run, ""}, 0},
        {"cannot be held", {State::unavailable}, {}, {Kind::refused, cannotHoldSentence}, 0},
        {"a working run", {State::heldElsewhere}, {Reply::cameForward}, {Kind::handedOver, ""}, 1},
        {"a stopped run", {State::heldElsewhere}, {Reply::noAnswer}, {Kind::refused, noAnswerSentence}, 1},
        {"held by no run of ours", {State::heldElsewhere}, {Reply::notARun}, {Kind::refused, cannotHoldSentence}, 1},
        {"an ended run that quits",
         {State::heldElsewhere, State::heldElsewhere, State::heldElsewhere, State::held},
         {Reply::quitting},
         {Kind::run, ""},
         3},
        {"an ended run, then a working one",
         {State::heldElsewhere},
         {Reply::quitting, Reply::quitting, Reply::cameForward},
         {Kind::handedOver, ""},
         3},
        {"an ended run, then no lock to be had",
         {State::heldElsewhere, State::unavailable},
         {Reply::quitting},
         {Kind::refused, cannotHoldSentence},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::VirtualMainQueue clock;
        testing_support::FakeRunLock lock;
        lock.states = c.states;
        if (!c.replies.empty()) lock.replies = c.replies;

        EXPECT_EQ(decideLaunch(lock, clock), c.expected);
        EXPECT_EQ(lock.askLimits.size(), c.asks);
        for (const double limit : lock.askLimits) {
            EXPECT_GE(limit, 1);
            EXPECT_LE(limit, 5) << "a stopped run must be told within a few seconds";
        }
    }
}

// A run that has ended but keeps the lock (its clean-up hangs) is waited for a few seconds, not for
// ever, and the launch then says that the installer does not respond.
TEST(DecideLaunch, WaitsForAnEndedRunToLetGoForAFewSecondsOnly) {
    testing_support::VirtualMainQueue clock;
    testing_support::FakeRunLock lock;
    lock.states = {State::heldElsewhere};
    lock.replies = {Reply::quitting};

    EXPECT_EQ(decideLaunch(lock, clock), (LaunchDecision{Kind::refused, noAnswerSentence}));
    const auto sleeps = clock.sleeps();
    const double waited = std::accumulate(sleeps.begin(), sleeps.end(), 0.0);
    EXPECT_GE(waited, 5);
    EXPECT_LE(waited, 10.1);
    EXPECT_GT(lock.takes, 10) << "the lock was not looked at again while waiting";
}

}  // namespace
