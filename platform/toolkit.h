#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Frames are in points, in the coordinates of the window's content view: origin at its bottom-left
// corner, y growing upwards. Backends convert.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Font {
    double size = 13;
    bool bold = false;
    bool operator==(const Font&) const = default;
};

enum class TextColor { standard, secondary };

// What a label is to assistive technology: plain text, or the window's status line, whose changes
// are offered as a status bar's changing text and whose text also describes the window, so that a
// screen reader says it with the window's title as the window becomes active.
enum class LabelRole { text, status };

class Label {
public:
    virtual ~Label() = default;
    virtual void setStringValue(const std::string& text) = 0;
    virtual std::string stringValue() const = 0;
    // Presents the label's text, followed by informative, to assistive technology as an alert: read
    // out at once, wherever the focus is. The window shows nothing more; the label's next text ends it.
    virtual void presentAlert(const std::string& informative) = 0;
};

// A horizontal bar, range 0 to 1.
class ProgressBar {
public:
    virtual ~ProgressBar() = default;
    virtual bool isIndeterminate() const = 0;
    virtual void setIndeterminate(bool indeterminate) = 0;
    virtual void startAnimation() = 0;
    virtual void stopAnimation() = 0;
    virtual void setDoubleValue(double value) = 0;
    virtual double doubleValue() const = 0;
};

class Button {
public:
    virtual ~Button() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual std::string title() const = 0;
};

// A titled, closable, miniaturizable window of fixed content size. Controls added to it live as
// long as the window; the pointers returned stay valid until then.
class Window {
public:
    virtual ~Window() = default;
    virtual void addImageView(Rect frame) = 0;  // shows the application's own icon
    virtual Label* addLabel(Rect frame, const std::string& text, Font font, TextColor color,
                            bool truncateTail, LabelRole role) = 0;
    virtual Label* addWrappingLabel(Rect frame, const std::string& text, Font font,
                                    TextColor color) = 0;
    // Indeterminate and animated at first, range 0 to 1. Assistive technology names it
    // accessibilityLabel and follows its value.
    virtual ProgressBar* addProgressBar(Rect frame, const std::string& accessibilityLabel) = 0;
    // The window's first button is its default button: Return and keypad Enter press it wherever the
    // focus is in the window.
    virtual Button* addButton(Rect frame, const std::string& title, std::function<void()> action) = 0;
    virtual void center() = 0;
    virtual void makeKeyAndOrderFront() = 0;
};

struct MenuItem {
    std::string title;
    char keyEquivalent = 0;  // with the platform's default command modifier
    std::function<void()> action;
};

// What the application tells its delegate, always on the main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
    virtual void applicationWillTerminate() = 0;
};

// The application object: delegate, event loop, menu, windows, alerts and orderly termination.
// Main thread only.
class Application {
public:
    // The response of a modal alert's first button; the second is one more, and so on.
    static constexpr int alertFirstButtonReturn = 1000;

    virtual ~Application() = default;
    virtual void setDelegate(ApplicationDelegate* delegate) = 0;
    virtual void setActivationPolicyRegular() = 0;
    // The application menu with these items.
    virtual void setMainMenu(const std::vector<MenuItem>& items) = 0;
    virtual std::unique_ptr<Window> makeWindow(double width, double height, const std::string& title) = 0;
    // Brings the application's windows to the front, above those of every other application, and
    // an open modal alert above them.
    virtual void activateIgnoringOtherApps() = 0;
    // Shows a modal alert and returns the response of the button chosen; closing it any other way
    // returns a value that is no button's.
    virtual int runModalAlert(const std::string& message, const std::string& informative,
                              const std::vector<std::string>& buttons) = 0;
    // Runs the event loop; calls applicationDidFinishLaunching once. Returns after termination.
    virtual int run() = 0;
    // Orderly end: applicationWillTerminate runs on the main thread, then run() returns.
    virtual void terminate() = 0;
    // The same orderly end, asked for from outside the application by a signal (a logout, `kill`),
    // named as the system names it ("SIGTERM"); from then on terminationSignal() says so.
    virtual void terminateOnSignal(const std::string& signal) = 0;
    // The signal that asked for the end under way; empty when none did (the user quit, or the
    // installer itself).
    virtual std::string terminationSignal() const = 0;
};

}  // namespace platform
