/*
 * Stands in for the toolkit by storing what each call was given and handing back controls that the
 * window itself owns. A record in controls keeps a control as it was created, while the returned
 * object follows its later changes. The application passes launch and termination on to its
 * delegate directly, within the call that asked for them.
 */
#include "tests/support/recording_toolkit.h"

namespace testing_support {

void RecordingWindow::addImageView(platform::Rect frame) {
    controls.push_back({RecordedControl::Kind::image, frame, "", {}, platform::TextColor::standard, false});
}

platform::Label* RecordingWindow::addLabel(platform::Rect frame, const std::string& text, platform::Font font,
                                           platform::TextColor color, bool truncateTail, platform::LabelRole role) {
    controls.push_back({RecordedControl::Kind::label, frame, text, font, color, truncateTail, role, ""});
    // Each label has its own allocation, so pointers handed out earlier stay valid when the vector
    // grows.
    labels.push_back(std::make_unique<RecordingLabel>());
    // The first text is set directly, not through setStringValue, so history holds only later
    // changes.
    labels.back()->text_ = text;
    return labels.back().get();
}

platform::Label* RecordingWindow::addWrappingLabel(platform::Rect frame, const std::string& text,
                                                   platform::Font font, platform::TextColor color) {
    controls.push_back({RecordedControl::Kind::wrappingLabel, frame, text, font, color, false});
    labels.push_back(std::make_unique<RecordingLabel>());
    labels.back()->text_ = text;
    return labels.back().get();
}

platform::ProgressBar* RecordingWindow::addProgressBar(platform::Rect frame, const std::string& accessibilityLabel) {
    controls.push_back({RecordedControl::Kind::bar, frame, "", {}, platform::TextColor::standard, false,
                        platform::LabelRole::text, accessibilityLabel});
    // Only the latest bar is kept: adding another destroys the one before, and its pointer with
    // it.
    bar = std::make_unique<RecordingBar>();
    return bar.get();
}

platform::Button* RecordingWindow::addButton(platform::Rect frame, const std::string& buttonTitle,
                                             std::function<void()> action) {
    controls.push_back({RecordedControl::Kind::button, frame, buttonTitle, {}, platform::TextColor::standard, false});
    button = std::make_unique<RecordingButton>();
    button->title_ = buttonTitle;
    button->action = std::move(action);
    return button.get();
}

std::unique_ptr<platform::Window> RecordingApplication::makeWindow(double contentWidth, double contentHeight,
                                                                   const std::string& windowTitle) {
    auto made = std::make_unique<RecordingWindow>();
    made->width = contentWidth;
    made->height = contentHeight;
    made->title = windowTitle;
    window = made.get();
    return made;
}

int RecordingApplication::runModalAlert(const std::string& message, const std::string& informative,
                                        const std::vector<std::string>& buttons) {
    alerts.push_back({message, informative, buttons});
    // The alert is already recorded when the hook runs, and alertAnswer is read afterwards, so the
    // hook can inspect the one and choose the other.
    if (whileAlertOpen) whileAlertOpen();
    return alertAnswer;
}

int RecordingApplication::run() {
    if (delegate) delegate->applicationDidFinishLaunching();
    return 0;
}

void RecordingApplication::terminate() {
    ++terminateRequests;
    if (willTerminateCalls > 0) return;
    // Counted before the delegate is called, so a terminate from inside applicationWillTerminate
    // returns above. Two calls leave terminateRequests at 2 and willTerminateCalls at 1.
    ++willTerminateCalls;
    if (delegate) delegate->applicationWillTerminate();
}

void RecordingApplication::terminateOnSignal(const std::string& name) {
    // Stored before terminate, so the delegate can read it in applicationWillTerminate; a signal
    // that comes after the end has begun does not replace it.
    if (willTerminateCalls == 0) signal = name;
    terminate();
}

void RecordingApplication::closeWindow() {
    if (delegate && delegate->applicationShouldTerminateAfterLastWindowClosed()) terminate();
}

}  // namespace testing_support
