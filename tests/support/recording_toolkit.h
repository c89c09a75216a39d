#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/toolkit.h"

namespace testing_support {

class RecordingLabel final : public platform::Label {
public:
    void setStringValue(const std::string& text) override {
        text_ = text;
        history.push_back(text);
    }
    std::string stringValue() const override { return text_; }
    void presentAlert(const std::string& informative) override { alerts.push_back({text_, informative}); }

    std::string text_;
    std::vector<std::string> history;  // every text set, in order
    struct Alert {
        std::string text;
        std::string informative;
        bool operator==(const Alert&) const = default;
        friend void PrintTo(const Alert& alert, std::ostream* out) {
            *out << '"' << alert.text << "\" / \"" << alert.informative << '"';
        }
    };
    std::vector<Alert> alerts;  // every alert presented, with the text it presented
};

class RecordingBar final : public platform::ProgressBar {
public:
    bool isIndeterminate() const override { return indeterminate; }
    void setIndeterminate(bool newValue) override { indeterminate = newValue; }
    void startAnimation() override { animating = true; }
    void stopAnimation() override { animating = false; }
    void setDoubleValue(double newValue) override { value = newValue; }
    double doubleValue() const override { return value; }

    bool indeterminate = true;
    bool animating = true;
    double value = 0;
};

class RecordingButton final : public platform::Button {
public:
    void setTitle(const std::string& t) override { title_ = t; }
    std::string title() const override { return title_; }
    void click() const { action(); }

    std::string title_;
    std::function<void()> action;
};

// One control as it was added to the window.
struct RecordedControl {
    enum class Kind { image, label, wrappingLabel, bar, button } kind;
    platform::Rect frame;
    std::string text;  // the text it was created with
    platform::Font font;
    platform::TextColor color = platform::TextColor::standard;
    bool truncateTail = false;
    platform::LabelRole role = platform::LabelRole::text;
    std::string accessibilityLabel{};  // a bar's
};

class RecordingWindow final : public platform::Window {
public:
    void addImageView(platform::Rect frame) override;
    platform::Label* addLabel(platform::Rect frame, const std::string& text, platform::Font font,
                              platform::TextColor color, bool truncateTail, platform::LabelRole role) override;
    platform::Label* addWrappingLabel(platform::Rect frame, const std::string& text, platform::Font font,
                                      platform::TextColor color) override;
    platform::ProgressBar* addProgressBar(platform::Rect frame, const std::string& accessibilityLabel) override;
    platform::Button* addButton(platform::Rect frame, const std::string& title,
                                std::function<void()> action) override;
    void center() override { centered = true; }
    void makeKeyAndOrderFront() override { shown = true; }

    double width = 0, height = 0;
    std::string title;
    bool centered = false;
    bool shown = false;
    std::vector<RecordedControl> controls;
    std::vector<std::unique_ptr<RecordingLabel>> labels;
    std::unique_ptr<RecordingBar> bar;
    std::unique_ptr<RecordingButton> button;
};

struct RecordedAlert {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};

// The application object for unit tests: it records what it is asked and answers alerts from a
// script. run() calls applicationDidFinishLaunching once and returns; terminate() runs
// applicationWillTerminate once, as the real event loop does.
class RecordingApplication final : public platform::Application {
public:
    void setDelegate(platform::ApplicationDelegate* d) override { delegate = d; }
    void setActivationPolicyRegular() override { regularPolicy = true; }
    void setMainMenu(const std::vector<platform::MenuItem>& items) override { menu = items; }
    std::unique_ptr<platform::Window> makeWindow(double width, double height, const std::string& title) override;
    void activateIgnoringOtherApps() override { activated = true; }
    int runModalAlert(const std::string& message, const std::string& informative,
                      const std::vector<std::string>& buttons) override;
    int run() override;
    void terminate() override;
    void terminateOnSignal(const std::string& name) override;
    std::string terminationSignal() const override { return signal; }

    // Closing the window's close box: the application ends when its delegate says so.
    void closeWindow();

    platform::ApplicationDelegate* delegate = nullptr;
    bool regularPolicy = false;
    bool activated = false;
    std::vector<platform::MenuItem> menu;
    RecordingWindow* window = nullptr;  // the last window made; owned by whoever asked for it
    std::vector<RecordedAlert> alerts;
    int alertAnswer = platform::Application::alertFirstButtonReturn;
    std::function<void()> whileAlertOpen;  // runs inside runModalAlert, before it answers
    int terminateRequests = 0;
    int willTerminateCalls = 0;
    std::string signal;  // the signal that asked for the end, as terminateOnSignal was given it
};

}  // namespace testing_support
