/*
 * Builds the installer's window offscreen for the tests and hands back the window with pointers to
 * the controls that change during a run. Both the menu item and the button end the application
 * through a captured reference, so the application must outlive the window.
 */
#include "qt_fixture.h"

#include "platform/window_qt.h"

namespace window_tests {

void RecordingDelegate::applicationDidFinishLaunching() {
    ++launches;
    if (onLaunch) onLaunch();
}

// Throws std::bad_cast when the window is not a Qt one; a window must have been built first.
QMainWindow& InstallerWindow::widget() const {
    return dynamic_cast<platform::QtWindow&>(*window).widget();
}

InstallerWindow buildInstallerWindow(platform::Application& application) {
    using platform::LabelRole;
    using platform::TextColor;
    application.setMainMenu(
        {{"Quit Install Tavrino", 'q', [&application] { application.terminate(); }}});
    InstallerWindow result;
    result.window = application.makeWindow(520, 226, "Install Tavrino");
    platform::Window& window = *result.window;
    window.addImageView({24, 138, 64, 64});
    window.addLabel({104, 170, 392, 26}, "Installing Tavrino", {18, true}, TextColor::standard,
                    false, LabelRole::text);
    // The frames count from the bottom left, and the order of these calls is the order in which
    // the tests index the controls.
    result.statusLabel = window.addLabel({104, 144, 392, 20}, "Starting\u2026", {13, false},
                                         TextColor::standard, true, LabelRole::status);
    result.bar = window.addProgressBar({24, 100, 472, 20}, "Download progress");
    result.detailLabel = window.addLabel({24, 74, 472, 18}, "", {12, false}, TextColor::secondary,
                                         false, LabelRole::text);
    window.addWrappingLabel(
        {24, 16, 350, 32},
        "You can quit at any time. Open the installer again and it continues where it stopped.",
        {11, false}, TextColor::secondary);
    result.button =
        window.addButton({396, 14, 104, 32}, "Quit", [&application] { application.terminate(); });
    window.center();
    window.makeKeyAndOrderFront();
    application.activateIgnoringOtherApps();
    return result;
}

}  // namespace window_tests
