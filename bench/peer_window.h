#pragma once

#include <memory>

#include "platform/toolkit.h"

namespace bench {

// The window of the start-up benchmark's peers: the installer's window with the frames, fonts and
// texts ui/window.cpp gives it (menu, icon, labels, progress bar, button), built on the platform's
// own Qt window code at launch, as the installer builds it, and none of the installer's stages.
class PeerWindow final : public platform::ApplicationDelegate {
public:
    explicit PeerWindow(platform::Application& application) : application_(application) {}

    // Builds, shows and activates the window.
    void applicationDidFinishLaunching() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
    void applicationWillTerminate() override {}

private:
    platform::Application& application_;
    std::unique_ptr<platform::Window> window_;
};

}  // namespace bench
