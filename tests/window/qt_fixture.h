#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/application_qt.h"
#include "platform/dispatch.h"
#include "platform/dispatch_qt.h"
#include "platform/toolkit.h"

class QMainWindow;

namespace window_tests {

// A fresh application and main queue per test, offscreen.
class QtFixture : public testing::Test {
protected:
    std::unique_ptr<platform::Application> application_ =
        platform::makeQtApplication("window_tests");
    std::unique_ptr<platform::MainQueue> queue_ = platform::makeQtMainQueue();
};

// Counts what the application tells it; launch runs the given action.
class RecordingDelegate final : public platform::ApplicationDelegate {
public:
    std::function<void()> onLaunch;
    int launches = 0;
    int terminations = 0;

    void applicationDidFinishLaunching() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
    void applicationWillTerminate() override { ++terminations; }
};

// The installer's menu and window, built through the platform API the way launch builds them.
struct InstallerWindow {
    std::unique_ptr<platform::Window> window;
    platform::Label* statusLabel = nullptr;
    platform::ProgressBar* bar = nullptr;
    platform::Label* detailLabel = nullptr;
    platform::Button* button = nullptr;

    QMainWindow& widget() const;
};
InstallerWindow buildInstallerWindow(platform::Application& application);

}  // namespace window_tests
