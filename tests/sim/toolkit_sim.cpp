/*
 * Runs the application object of one simulated process on its main queue: `run` queues the launch
 * callback and enters the loop, alerts nest a further loop, and `terminate` tells the delegate and
 * then makes the loops exit. `terminating_` lets that happen once and keeps a later `run` from
 * starting. Windows are recorded rather than shown, and the status text is found among their
 * recorded labels.
 */
#include "tests/sim/toolkit_sim.h"

namespace sim {

const testing_support::RecordingLabel* statusLine(const testing_support::RecordingWindow& window) {
    std::size_t label = 0;
    for (const testing_support::RecordedControl& control : window.controls) {
        using Control = testing_support::RecordedControl::Kind;
        // Other controls have no entry in `labels`: with a label, a button and a wrapping label,
        // the last is labels[1].
        if (control.kind != Control::label && control.kind != Control::wrappingLabel) continue;
        if (control.role == platform::LabelRole::status) return window.labels[label].get();
        ++label;
    }
    return nullptr;
}

SimApplication::SimApplication(SimMainQueue& mainQueue, Misuse misuse,
                               std::function<AlertAnswer(const std::string&)> answer)
    : mainQueue_(mainQueue), misuse_(std::move(misuse)), answer_(std::move(answer)) {}

std::unique_ptr<platform::Window> SimApplication::makeWindow(double, double, const std::string&) {
    auto made = std::make_unique<testing_support::RecordingWindow>();
    window = made.get();
    return made;
}

// Modal: the loop goes on under it, as the toolkit's nested loop does, until the user answers or
// the application ends, which dismisses it.
int SimApplication::runModalAlert(const std::string& message, const std::string&, const std::vector<std::string>&) {
    if (!mainQueue_.isCurrent()) misuse_("runModalAlert off the main thread");
    const AlertAnswer answer = answer_(message);
    const double at = mainQueue_.exiting() ? 0 : answer.after;
    Scheduler* scheduler = machine().scheduler;
    const double until = scheduler->now() + at;
    mainQueue_.runLoop([&] { return scheduler->now() >= until; }, until);
    // The loop may have ended through the application's exit; the user's answer then no longer
    // counts.
    if (mainQueue_.exiting()) return 0;
    return answer.response;
}

int SimApplication::run() {
    if (terminating_) return 0;
    running_ = true;
    // Queued so that it runs inside the loop; a terminate handled before it cancels it.
    mainQueue_.async([this] {
        if (delegate_ && !terminating_) delegate_->applicationDidFinishLaunching();
    });
    mainQueue_.runLoop([] { return false; });
    running_ = false;
    mainQueue_.endLoop();
    return 0;
}

void SimApplication::terminate() {
    if (!mainQueue_.isCurrent()) misuse_("terminate off the main thread");
    if (terminating_) return;
    // Set first, so that a delegate calling back into terminate returns at the check above.
    terminating_ = true;
    if (delegate_) delegate_->applicationWillTerminate();
    mainQueue_.exitLoops();
}

void SimApplication::terminateOnSignal(const std::string& signal) {
    if (terminating_) return;
    signal_ = signal;
    terminate();
}

void SimApplication::closeWindow() {
    if (delegate_ && delegate_->applicationShouldTerminateAfterLastWindowClosed()) terminate();
}

}  // namespace sim
