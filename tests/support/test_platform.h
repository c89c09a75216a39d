#pragma once

#include <functional>
#include <memory>

#include "platform/platform.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_run_lock.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/recording_toolkit.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_main_queue.h"

namespace testing_support {

// The platform of the unit tests: virtual-time main queue and clock, a user-initiated queue the test
// drains, the recording toolkit, fake URL sessions, workspace and run lock, and the user's folders in
// a fresh temporary folder (home/ and home/.local/share/).
class TestPlatform final : public platform::Platform {
public:
    TestPlatform();

    platform::MainQueue& mainQueue() override { return main; }
    platform::Queue& userInitiatedQueue() override { return background; }
    platform::Clock& clock() override { return main; }
    platform::Application& application() override { return app; }
    platform::Http& http() override { return httpLayer; }
    platform::Workspace& workspace() override { return work; }
    platform::RunLock& runLock() override { return lock; }
    std::unique_ptr<platform::OperationQueue> makeOperationQueue() override;
    std::optional<platform::Path> applicationSupportDirectory() override {
        return hasHome ? std::optional(home / ".local" / "share") : std::nullopt;
    }
    std::optional<platform::Path> homeDirectory() override { return hasHome ? std::optional(home) : std::nullopt; }

    VirtualMainQueue main;
    ManualQueue background;
    RecordingApplication app;
    FakeHttp httpLayer;
    FakeWorkspace work;
    FakeRunLock lock;
    TempDir root;
    platform::Path home;
    // False: the user has no home folder that can be known, so no Application Support folder either.
    bool hasHome = true;
};

// Runs block as an operation of queue and returns once it has run: how a test feeds the events of a
// session, which run on the session's delegate queue.
void runOn(platform::OperationQueue& queue, const std::function<void()>& block);

// Sets the build-time globals to the values the unit tests are written for, with the tool folder and
// the system Applications folder given.
void setTestGlobals(const platform::Path& tools, const platform::Path& applications);

}  // namespace testing_support
