#include "app/one_run.h"

#include <optional>

#include "app/installer.h"

namespace {

using State = platform::RunLock::State;
using Reply = platform::RunLock::Reply;

// A working run answers as soon as its event loop runs; a stopped one never does.
constexpr double answerLimit = 5;
// A run that has ended quits at once; its process ends after the clean-up of an installation that
// was cut short, which takes two seconds at most.
constexpr double quitLimit = 10;
constexpr double retryPause = 0.05;

LaunchDecision refused(const char* sentence) { return {LaunchDecision::Kind::refused, sentence}; }

}  // namespace

LaunchDecision decideLaunch(platform::RunLock& lock, platform::Clock& clock) {
    std::optional<double> quitBy;
    for (;;) {
        switch (lock.take()) {
        case State::held:
            return {LaunchDecision::Kind::run, ""};
        case State::unavailable:
            return refused(cannotHoldSentence);
        case State::heldElsewhere:
            break;
        }
        switch (lock.ask(answerLimit)) {
        case Reply::cameForward:
            return {LaunchDecision::Kind::handedOver, ""};
        case Reply::noAnswer:
            return refused(noAnswerSentence);
        case Reply::notARun:
            return refused(cannotHoldSentence);
        case Reply::quitting:
            break;
        }
        const double now = clock.now();
        if (!quitBy) {
            quitBy = now + quitLimit;
        } else if (now >= *quitBy) {
            return refused(noAnswerSentence);
        }
        clock.sleep(retryPause);
    }
}

platform::RunLock::Reply Installer::answerLaterLaunch() {
    platform::assertMainThread(platform_.mainQueue(), "answerLaterLaunch");
    if (finished) {
        runLog.write("handover: a later launch runs afresh, so this run, which has ended, quits");
        // Once the launch has its answer.
        platform_.mainQueue().async([this] { platform_.application().terminate(); });
        return Reply::quitting;
    }
    runLog.write("handover: a later launch brought this run to the front");
    platform_.application().activateIgnoringOtherApps();
    return Reply::cameForward;
}
