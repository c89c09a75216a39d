#include <filesystem>
#include <functional>
#include <numeric>

#include "app/one_run.h"
#include "tests/unit/harness.h"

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

struct LaterLaunch {
    const char* name;
    std::function<void(Installer&)> before;
    Reply reply;
    bool cameForward;
    bool quit;
};

void PrintTo(const LaterLaunch& launch, std::ostream* out) { *out << launch.name; }

class AnswerTest : public InstallerTest, public ::testing::WithParamInterface<LaterLaunch> {};

// Launch serves the lock; a later launch finds a working run in front and staying, and an ended one
// quitting once it has its answer.
TEST_P(AnswerTest, AWorkingRunComesForwardAndAnEndedOneQuits) {
    ASSERT_TRUE(platform.lock.served) << "launch did not serve the lock";
    GetParam().before(in());
    platform.main.runUntilIdle();
    platform.app.activated = false;

    EXPECT_EQ(platform.lock.served(), GetParam().reply);
    EXPECT_EQ(platform.app.activated, GetParam().cameForward);
    EXPECT_EQ(platform.app.willTerminateCalls, 0) << "it quit before the launch had its answer";
    platform.main.runUntilIdle();
    EXPECT_EQ(platform.app.willTerminateCalls, GetParam().quit ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AnswerTest,
    ::testing::Values(LaterLaunch{"Working", [](Installer&) {}, Reply::cameForward, true, false},
                      LaterLaunch{"FailureOnScreen", [](Installer& run) { run.fail("Could not do it."); },
                                  Reply::quitting, false, true}),
    [](const ::testing::TestParamInfo<LaterLaunch>& param) { return std::string(param.param.name); });

// A launch that cannot be the run shows why in its window, as a failure, and makes, asks and writes
// nothing: no working directory, no log, no session, no request, no lock served.
TEST(RefusedLaunch, ShowsWhyAndTouchesNothing) {
    testing_support::TestPlatform platform;
    testing_support::setTestGlobals(platform.root / "tools", platform.root / "Applications");
    Installer refused(platform);
    refused.launchRefusal = noAnswerSentence;
    platform.app.setDelegate(&refused);
    platform.app.run();
    platform.main.runUntilIdle();

    ASSERT_NE(platform.app.window, nullptr);
    EXPECT_TRUE(platform.app.window->shown);
    EXPECT_TRUE(platform.app.activated);
    EXPECT_EQ(refused.statusLabel->stringValue(), noAnswerSentence);
    EXPECT_EQ(refused.detailLabel->stringValue(), "If this keeps happening, write to help@quorvel.test.");
    EXPECT_EQ(static_cast<testing_support::RecordingLabel*>(refused.statusLabel)->alerts.size(), 1u)
        << "the failure was not presented";
    EXPECT_TRUE(refused.finished);
    EXPECT_TRUE(std::filesystem::is_empty(platform.home / ".local/share"));
    EXPECT_EQ(platform.httpLayer.session, nullptr);
    EXPECT_TRUE(platform.httpLayer.shared.tasks.empty());
    EXPECT_FALSE(platform.lock.served);

    refused.quitClicked();
    EXPECT_EQ(platform.app.willTerminateCalls, 1);
}

}  // namespace
