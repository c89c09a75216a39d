#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/config.h"
#include "app/installer.h"
#include "tests/support/session_events.h"
#include "tests/support/test_platform.h"

// An Installer on the test platform, launched: window built, working directory made, session
// created, first manifest request recorded.
class InstallerTest : public ::testing::Test {
protected:
    InstallerTest() {
        testing_support::setTestGlobals(platform.root / "tools", platform.root / "Applications");
        installer = std::make_unique<Installer>(platform);
        platform.app.setDelegate(installer.get());
        platform.app.run();
    }

    Installer& in() { return *installer; }
    // The session's events, each run on the installer's netQueue.
    testing_support::SessionEvents net() { return testing_support::SessionEvents(*installer); }
    testing_support::RecordingWindow& window() { return *platform.app.window; }
    std::string status() { return in().statusLabel->stringValue(); }
    std::string detail() { return in().detailLabel->stringValue(); }
    testing_support::RecordingBar& bar() { return *window().bar; }
    testing_support::FakeSession& session() { return *platform.httpLayer.session; }
    const platform::Path& workDir() { return *in().workDir; }

    testing_support::TestPlatform platform;
    std::unique_ptr<Installer> installer;
};
