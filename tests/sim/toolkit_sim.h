#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/toolkit.h"
#include "tests/sim/queues_sim.h"
#include "tests/support/recording_toolkit.h"

namespace sim {

// The status line of a window the installer built: its label of the status role.
const testing_support::RecordingLabel* statusLine(const testing_support::RecordingWindow& window);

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
    void activateIgnoringOtherApps() override {}
    int runModalAlert(const std::string& message, const std::string& informative,
                      const std::vector<std::string>& buttons) override;
    int run() override;
    void terminate() override;
    void terminateOnSignal(const std::string& signal) override;
    std::string terminationSignal() const override { return signal_; }

    // The user closes the window with its close box.
    void closeWindow();

    bool terminating() const { return terminating_; }
    bool running() const { return running_; }
    testing_support::RecordingWindow* window = nullptr;  // owned by whoever asked for it
    std::vector<platform::MenuItem> menu;

private:
    SimMainQueue& mainQueue_;
    Misuse misuse_;
    std::function<AlertAnswer(const std::string&)> answer_;
    platform::ApplicationDelegate* delegate_ = nullptr;
    bool terminating_ = false;
    bool running_ = false;
    std::string signal_;
};

}  // namespace sim
