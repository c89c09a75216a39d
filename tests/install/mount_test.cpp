#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "app/config.h"
#include "tests/install/install_fixture.h"
#include "tests/support/test_mount.h"

namespace install_testing {
namespace {

using testing_support::readFile;
using testing_support::TestMount;
using testing_support::writeFile;

constexpr const char* requirementFixedText =
    "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"";

using MountTest = InstallTest;

// The requirement names the team of the build's settings.
TEST_F(MountTest, RunsEachToolWithItsExactArgumentVector) {
    teamID = "ZX9TEAM042";
    runInstall();

    const auto mount = (workDir() / ("mount-" + std::to_string(::getpid()))).string();
    const auto bundle = mount + "/Tavrino.app";
    EXPECT_EQ(toolCalls(),
              (std::vector<ToolCall>{
                  {"hdiutil",
                   {"attach", image().string(), "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount}},
                  {"codesign",
                   {"--verify", "--deep", "--strict", "-R", std::string(requirementFixedText) + "ZX9TEAM042\"", bundle}},
                  {"ditto", {bundle, staging(applications).string()}},
                  {"hdiutil", {"detach", mount, "-force"}},
              }));
}

TEST_F(MountTest, ShowsInstallingWithAnEmptyDetailFirst) {
    runInstall();

    ASSERT_FALSE(statusHistory().empty());
    EXPECT_EQ(statusHistory().front(), "Installing Tavrino…");
    ASSERT_FALSE(detailHistory().empty());
    EXPECT_EQ(detailHistory().front(), "");
}

TEST_F(MountTest, ReplacesALeftoverImageWithTheVerifiedDownload) {
    writeFile(image(), "an older image");
    runInstall();

    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), partBytes);
    EXPECT_EQ(namesIn(workDir()), std::vector<std::string>{RunLog::fileName});
}

TEST_F(MountTest, AMissingPartFileFailsBeforeAnyToolRuns) {
    std::filesystem::remove(partURL());
    writeFile(workDir() / "notes.txt", "not ours");
    runInstall();

    EXPECT_EQ(status(), "Could not prepare the download for installing.");
    EXPECT_EQ(detail(), supportLine);
    EXPECT_TRUE(installer.finished);
    EXPECT_TRUE(toolCalls().empty());
    EXPECT_EQ(namesIn(workDir()), (std::vector<std::string>{RunLog::fileName, "notes.txt"}));
    EXPECT_TRUE(namesIn(applications).empty());
}

// The user's file bind-mounted at the image's name: the download cannot take that name, and the
// sentence says what is in the way. The mount and the part file stay as they are.
TEST_F(MountTest, AMountAtTheImagesNameIsNamedAsTheCause) {
    writeFile(sandbox / "user-file", "the user's file");
    writeFile(image(), "");
    const TestMount bound((sandbox / "user-file").string(), image(), nullptr, MS_BIND);
    if (!bound.ok()) GTEST_SKIP() << bound.reason();
    runInstall();

    EXPECT_EQ(status(), "Something else is mounted at Tavrino-2.0.dmg in the folder installer. Restart your computer, "
                        "then open the installer again.");
    EXPECT_TRUE(toolCalls().empty());
    EXPECT_EQ(readFile(partURL()), partBytes);
    EXPECT_EQ(readFile(image()), "the user's file");
}

// An identifier that no process has: a child's, once it has been reaped.
int endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A run killed while its image was attached leaves its mount point behind, and no process will
// ever detach it: the next installation does, and removes the folder, without following links.
TEST_F(MountTest, LeftoverMountPointsOfEndedProcessesAreDetachedAndRemoved) {
    const auto userFolder = sandbox / "user-folder";
    makeBundle(userFolder, "the user's own");
    const auto leftover = [&](int owner) { return workDir() / ("mount-" + std::to_string(owner)); };
    const int ended = endedProcess();
    const int alsoEnded = endedProcess();
    const int thirdEnded = endedProcess();
    makeBundle(leftover(ended) / "Tavrino.app", "left mounted");
    writeFile(leftover(alsoEnded), "a file");
    std::filesystem::create_directory_symlink(userFolder, leftover(thirdEnded));
    std::filesystem::create_directory(leftover(::getppid()));
    std::filesystem::create_directory(workDir() / "mount-notes");

    runInstall();

    EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
    EXPECT_EQ(namesIn(workDir()),
              (std::vector<std::string>{RunLog::fileName, "mount-" + std::to_string(::getppid()), "mount-notes"}));
    EXPECT_EQ(readFile(userFolder / "Contents" / "image"), "the user's own");
    EXPECT_EQ(toolsRun(), (std::vector<std::string>{"hdiutil attach", "codesign", "ditto", "hdiutil detach"}))
        << "a folder that is not a mount point is detached";
}

// The mount table alone tells which leftover holds a volume of ours: one whose source is an image
// in the working directory. Any other mount, a bind mount of the user's own folder from the same
// file system too, is not ours: it is neither detached nor entered, and stays as it is.
TEST_F(MountTest, OnlyLeftoverVolumesOfImagesOfTheWorkingDirectoryAreDetached) {
    const auto userFolder = sandbox / "user-folder";
    makeBundle(userFolder, "the user's own");
    const auto leftover = [&](int owner) { return workDir() / ("mount-" + std::to_string(owner)); };
    const int ours = endedProcess();
    const int foreign = endedProcess();
    const int bound = endedProcess();
    for (const int owner : {ours, foreign, bound}) std::filesystem::create_directory(leftover(owner));
    const TestMount ourVolume((workDir() / "Tavrino-1.0.dmg").string(), leftover(ours), "tmpfs", 0);
    if (!ourVolume.ok()) GTEST_SKIP() << ourVolume.reason();
    const TestMount foreignVolume((sandbox / "Tavrino-1.0.dmg").string(), leftover(foreign), "tmpfs", 0);
    const TestMount boundFolder(userFolder.string(), leftover(bound), nullptr, MS_BIND);
    ASSERT_TRUE(foreignVolume.ok() && boundFolder.ok()) << foreignVolume.reason() << boundFolder.reason();
    writeFile(leftover(ours) / "on our volume", "x");
    writeFile(leftover(foreign) / "on a foreign volume", "x");

    runInstall();

    EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
    EXPECT_EQ(toolCalls().front(), (ToolCall{"hdiutil", {"detach", leftover(ours).string(), "-force"}}));
    EXPECT_EQ(toolsRun(), (std::vector<std::string>{"hdiutil detach", "hdiutil attach", "codesign", "ditto",
                                                    "hdiutil detach"}));
    std::vector<std::string> left = {RunLog::fileName, leftover(foreign).filename(), leftover(bound).filename()};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(namesIn(workDir()), left);
    EXPECT_EQ(readFile(leftover(foreign) / "on a foreign volume"), "x");
    EXPECT_EQ(readFile(userFolder / "Contents" / "image"), "the user's own");
    EXPECT_EQ(readFile(leftover(bound) / "Contents" / "image"), "the user's own");
}

// A process that had this installer's identifier before it may have left something at its mount
// point; it is cleared away rather than end the run and cost the verified download.
TEST_F(MountTest, WhateverOccupiesTheMountPointIsClearedAway) {
    const auto userFolder = sandbox / "user-folder";
    makeBundle(userFolder, "the user's own");
    const std::vector<std::pair<std::string, std::function<void()>>> occupants = {
        {"file", [&] { writeFile(mountPoint(), "a file"); }},
        {"link to a user's folder", [&] { std::filesystem::create_directory_symlink(userFolder, mountPoint()); }},
        {"folder with a bundle", [&] { makeBundle(mountPoint() / "Tavrino.app", "left over"); }},
    };
    for (const auto& [name, occupy] : occupants) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(applications / "Tavrino.app");
        writeFile(partURL(), partBytes);
        installer.finished = false;
        occupy();
        runInstall();
        EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
        EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), partBytes);
        EXPECT_EQ(namesIn(workDir()), std::vector<std::string>{RunLog::fileName});
        EXPECT_EQ(readFile(userFolder / "Contents" / "image"), "the user's own");
    }
}

struct MountFailure {
    const char* name;
    ToolScript tools;
    const char* message;
    std::vector<std::string> toolsRun;
};

class MountFailureTest : public InstallTest, public ::testing::WithParamInterface<MountFailure> {};

// After the image was attached, every failure detaches it, removes the mount point and deletes the
// download, so the next run downloads afresh; the Applications folder is never touched.
TEST_P(MountFailureTest, CleansUpDeletingTheDownloadThenFails) {
    makeBundle(installedCopy(applications), "installed");
    writeTools(GetParam().tools);
    runInstall();

    EXPECT_EQ(toolsRun(), GetParam().toolsRun);
    EXPECT_EQ(toolCalls().back(), (ToolCall{"hdiutil", {"detach", mountPoint().string(), "-force"}}));
    EXPECT_EQ(namesIn(workDir()), std::vector<std::string>{RunLog::fileName});
    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), "installed");
    EXPECT_TRUE(installer.finished);
    EXPECT_EQ(status(), GetParam().message);
    EXPECT_EQ(detail(), supportLine);
    EXPECT_EQ(button().title(), "Quit");
    EXPECT_FALSE(bar().animating);
    EXPECT_EQ(bar().doubleValue(), 0.0);
}

ToolScript attachFails() {
    ToolScript tools;
    tools.attachStatus = 1;
    return tools;
}
ToolScript volumeWith(const std::string& bundle) {
    ToolScript tools;
    tools.volumeBundle = bundle;
    return tools;
}
ToolScript topLink(ToolScript::TopLink link) {
    ToolScript tools;
    tools.topLink = link;
    return tools;
}
ToolScript codesignStatus(int status) {
    ToolScript tools;
    tools.codesignStatus = status;
    return tools;
}
ToolScript codesignMissing() {
    ToolScript tools;
    tools.codesignMissing = true;
    return tools;
}

constexpr const char* notOpened = "The download could not be opened.";
constexpr const char* noBundle = "The download does not contain Tavrino.";
constexpr const char* notVerified = "The download could not be verified as the real Tavrino, so it was not installed.";

INSTANTIATE_TEST_SUITE_P(
    Rows, MountFailureTest,
    ::testing::Values(
        MountFailure{"AttachFails", attachFails(), notOpened, {"hdiutil attach", "hdiutil detach"}},
        MountFailure{"EmptyVolume", volumeWith(""), noBundle, {"hdiutil attach", "hdiutil detach"}},
        MountFailure{"BundleUnderAnotherName", volumeWith("Tavrino 2.app"), noBundle, {"hdiutil attach", "hdiutil detach"}},
        MountFailure{"BundleInASubfolder", volumeWith("Tavrino/Tavrino.app"), noBundle, {"hdiutil attach", "hdiutil detach"}},
        // A link at the top could point anywhere, the installed copy included; codesign never sees it.
        MountFailure{"LinkToTheInstalledCopy", topLink(ToolScript::TopLink::toInstalledCopy), noBundle,
                     {"hdiutil attach", "hdiutil detach"}},
        MountFailure{"DanglingLink", topLink(ToolScript::TopLink::dangling), noBundle, {"hdiutil attach", "hdiutil detach"}},
        MountFailure{"CodesignRefuses", codesignStatus(1), notVerified, {"hdiutil attach", "codesign", "hdiutil detach"}},
        MountFailure{"CodesignOtherStatus", codesignStatus(3), notVerified, {"hdiutil attach", "codesign", "hdiutil detach"}},
        // runTool's -1 for a tool that cannot be started is a failure like any other.
        MountFailure{"CodesignCannotStart", codesignMissing(), notVerified, {"hdiutil attach", "hdiutil detach"}}),
    CaseName());

}  // namespace
}  // namespace install_testing
