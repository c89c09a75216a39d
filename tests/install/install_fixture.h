#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/installer.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/test_platform.h"

namespace install_testing {

using testing_support::AsOrdinaryUser;

// One run of a stand-in tool, as it saw its argument vector.
struct ToolCall {
    std::string tool;
    std::vector<std::string> arguments;
    bool operator==(const ToolCall&) const = default;
};
void PrintTo(const ToolCall& call, std::ostream* out);

// Names the cases of a parameterised test after their `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& tested) const {
        return tested.param.name;
    }
};

// What the stand-in tools do in one test.
struct ToolScript {
    int attachStatus = 0;
    // Where attach puts the bundle inside the mount point; "" leaves the volume empty.
    std::string volumeBundle = "Tavrino.app";
    // Instead of a bundle, attach can put a symbolic link at the top: to the installed copy in the
    // test's Applications folder, or to nothing.
    enum class TopLink { none, toInstalledCopy, dangling } topLink = TopLink::none;
    int codesignStatus = 0;
    bool codesignMissing = false;
    // false: ditto writes part of the copy, then exits 1, as on a full disk.
    bool dittoCopies = true;
    // Not empty: ditto writes part of the copy, writes "started" into the FIFO at this path, then
    // waits until it is stopped, as on a volume whose driver no longer answers.
    std::string dittoHangsAfterTelling;
};

// An installer launched on the test platform with a verified download at partURL, waiting for
// install(), and stand-in hdiutil, codesign and ditto of its own. The stand-ins log each argument on
// a line of its own, so spaces stay visible; attach copies the image into the bundle it puts on
// the volume, so an installed copy shows which image it came from. detach unmounts what is mounted
// at the mount point (as root a test can mount one there) and empties it.
class InstallTest : public ::testing::Test {
protected:
    InstallTest();

    void writeTools(const ToolScript& script);
    // Runs install on this thread, as the hashing job does on its queue, then shows what it posted.
    void runInstall();

    std::vector<ToolCall> toolCalls() const;
    // Each call as its tool, with hdiutil's verb.
    std::vector<std::string> toolsRun() const;
    // The names in a folder, sorted; none for a folder that is not there.
    static std::vector<std::string> namesIn(const platform::Path& folder);

    const platform::Path& workDir() const { return *installer.workDir; }
    const platform::Path& partURL() const { return *installer.partURL; }
    platform::Path image() const { return workDir() / "Tavrino-2.0.dmg"; }
    platform::Path mountPoint() const;
    platform::Path staging(const platform::Path& folder) const { return folder / ".Tavrino-installing.app"; }
    platform::Path installedCopy(const platform::Path& folder) const { return folder / "Tavrino.app"; }

    // The run log's lines, without their times.
    std::vector<std::string> logLines() const;
    std::vector<std::string> statusHistory() const;
    std::vector<std::string> detailHistory() const;
    std::string status() const { return installer.statusLabel->stringValue(); }
    std::string detail() const { return installer.detailLabel->stringValue(); }
    testing_support::RecordingBar& bar() { return *platform.app.window->bar; }
    testing_support::RecordingButton& button() { return *platform.app.window->button; }

    // A bundle as a release holds it, with a marker file that tells copies apart.
    static void makeBundle(const platform::Path& bundle, const std::string& marker);

    static constexpr const char* partBytes = "the verified disk image";
    static constexpr const char* supportLine = "If this keeps happening, write to help@quorvel.test.";

    testing_support::TempDir sandbox;
    const platform::Path tools;
    const platform::Path applications;
    const platform::Path toolLog;
    testing_support::TestPlatform platform;
    Installer installer{platform};
};
}  // namespace install_testing
