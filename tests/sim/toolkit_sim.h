#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/toolkit.h"
#include "tests/sim/queues_sim.h"

namespace sim {

class SimLabel final : public platform::Label {
public:
    void setStringValue(const std::string& text) override { text_ = text; }
    std::string stringValue() const override { return text_; }
    void presentAlert(const std::string& informative) override { alerted = text_ + " " + informative; }

    std::string alerted;

private:
    std::string text_;
};

class SimBar final : public platform::ProgressBar {
public:
    bool isIndeterminate() const override { return indeterminate_; }
    void setIndeterminate(bool indeterminate) override { indeterminate_ = indeterminate; }
    void startAnimation() override {}
    void stopAnimation() override {}
    void setDoubleValue(double value) override { value_ = value; }
    double doubleValue() const override { return value_; }

private:
    bool indeterminate_ = true;
    double value_ = 0;
};

class SimButton final : public platform::Button {
public:
    void setTitle(const std::string& title) override { title_ = title; }
    std::string title() const override { return title_; }

    std::function<void()> action;

private:
    std::string title_;
};

// The window as the user would read it: its labels in the order they were added, the bar and the
// button.
class SimWindow final : public platform::Window {
public:
    void addImageView(platform::Rect) override {}
    platform::Label* addLabel(platform::Rect, const std::string& text, platform::Font, platform::TextColor, bool,
                              platform::LabelRole role) override;
    platform::Label* addWrappingLabel(platform::Rect, const std::string& text, platform::Font,
                                      platform::TextColor) override;
    platform::ProgressBar* addProgressBar(platform::Rect, const std::string&) override;
    platform::Button* addButton(platform::Rect, const std::string& title, std::function<void()> action) override;
    void center() override {}
    void makeKeyAndOrderFront() override {}

    SimLabel* status = nullptr;  // the status line
    std::vector<std::unique_ptr<SimLabel>> labels;
    std::unique_ptr<SimBar> bar;
    std::unique_ptr<SimButton> button;
};

// How the user answers an alert: the button's response, and after how many seconds.
struct AlertAnswer {
    int response = platform::Application::alertFirstButtonReturn;
    double after = 1;
};

// The application object of one simulated process: its event loop is the main queue's loop, its
// alerts are answered by the simulated user, and termination runs as the toolkit's does: the
// delegate's applicationWillTerminate, then every loop ends.
class SimApplication final : public platform::Application {
public:
    SimApplication(SimMainQueue& mainQueue, Misuse misuse, std::function<AlertAnswer(const std::string&)> answer);

    void setDelegate(platform::ApplicationDelegate* delegate) override { delegate_ = delegate; }
    void setActivationPolicyRegular() override {}
    void setMainMenu(const std::vector<platform::MenuItem>& items) override { menu = items; }
    std::unique_ptr<platform::Window> makeWindow(double width, double height, const std::string& title) override;
    void activateIgnoringOtherApps() override { ++broughtForward; }
    int runModalAlert(const std::string& message, const std::string& informative,
                      const std::vector<std::string>& buttons) override;
    int run() override;
    void terminate() override;

    // The user closes the window with its close box.
    void closeWindow();

    bool terminating() const { return terminating_; }
    bool running() const { return running_; }
    SimWindow* window = nullptr;  // owned by whoever asked for it
    std::vector<platform::MenuItem> menu;
    int broughtForward = 0;
    int alertsShown = 0;
    bool alertOpen = false;

private:
    SimMainQueue& mainQueue_;
    Misuse misuse_;
    std::function<AlertAnswer(const std::string&)> answer_;
    platform::ApplicationDelegate* delegate_ = nullptr;
    bool terminating_ = false;
    bool running_ = false;
};

}  // namespace sim
