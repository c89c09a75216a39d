#include <unistd.h>

#include "app/config.h"
#include "tests/install/install_fixture.h"

namespace install_testing {
namespace {

using testing_support::readFile;
using testing_support::writeFile;

constexpr const char* requirementFixedText =
    "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"";

using MountTest = InstallTest;

TEST_F(MountTest, RunsEachToolWithItsExactArgumentVector) {
    runInstall();

    const auto mount = (workDir() / ("mount-" + std::to_string(::getpid()))).string();
    const auto bundle = mount + "/Tavrino.app";
    EXPECT_EQ(toolCalls(),
              (std::vector<ToolCall>{
                  {"hdiutil",
                   {"attach", image().string(), "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount}},
                  {"codesign",
                   {"--verify", "--deep", "--strict", "-R", std::string(requirementFixedText) + "QRV0000001\"", bundle}},
                  {"ditto", {bundle, staging(applications).string()}},
                  {"hdiutil", {"detach", mount, "-force"}},
              }));
}

TEST_F(MountTest, RequirementIsItsFixedTextThenTheTeamInQuotes) {
    EXPECT_EQ(std::string(requirementFixedText).size(), 176u);
    teamID = "ZX9TEAM042";
    runInstall();

    const auto calls = toolCalls();
    ASSERT_EQ(calls.size(), 4u);
    const auto& requirement = calls[1].arguments.at(4);
    EXPECT_EQ(requirement.find('"') + 1, 176u);
    EXPECT_EQ(requirement.substr(0, 176), requirementFixedText);
    EXPECT_EQ(requirement.substr(176), "ZX9TEAM042\"");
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
    EXPECT_TRUE(namesIn(workDir()).empty());
}

TEST_F(MountTest, AMissingPartFileFailsBeforeAnyToolRuns) {
    std::filesystem::remove(partURL());
    writeFile(workDir() / "notes.txt", "not ours");
    runInstall();

    EXPECT_EQ(status(), "Could not prepare the download for installing.");
    EXPECT_EQ(detail(), supportLine);
    EXPECT_TRUE(installer.finished);
    EXPECT_TRUE(toolCalls().empty());
    EXPECT_EQ(namesIn(workDir()), std::vector<std::string>{"notes.txt"});
    EXPECT_TRUE(namesIn(applications).empty());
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
    EXPECT_TRUE(namesIn(workDir()).empty());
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
        MountFailure{"CodesignRefuses", codesignStatus(1), notVerified, {"hdiutil attach", "codesign", "hdiutil detach"}},
        MountFailure{"CodesignOtherStatus", codesignStatus(3), notVerified, {"hdiutil attach", "codesign", "hdiutil detach"}},
        // runTool's -1 for a tool that cannot be started is a failure like any other.
        MountFailure{"CodesignCannotStart", codesignMissing(), notVerified, {"hdiutil attach", "hdiutil detach"}}),
    CaseName());

}  // namespace
}  // namespace install_testing
