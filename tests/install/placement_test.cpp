#include "app/config.h"
#include "tests/install/install_fixture.h"

namespace install_testing {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

class PlacementTest : public InstallTest {
protected:
    platform::Path homeApplications() const { return platform.home / "Applications"; }

    // Every failure of this stage puts the complete download back as the part file, with the image
    // detached, no mount point and no image file left.
    void expectDownloadKept() {
        EXPECT_EQ(namesIn(workDir()), std::vector<std::string>{"Tavrino-2.0.dmg.part"});
        EXPECT_EQ(readFile(partURL()), partBytes);
        ASSERT_FALSE(toolCalls().empty());
        EXPECT_EQ(toolCalls().back(), (ToolCall{"hdiutil", {"detach", mountPoint().string(), "-force"}}));
        EXPECT_TRUE(installer.finished);
        EXPECT_EQ(detail(), supportLine);
        EXPECT_EQ(button().title(), "Quit");
    }
};

TEST_F(PlacementTest, InstallsIntoTheSystemFolderAndDeletesTheDownload) {
    runInstall();

    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), partBytes);
    EXPECT_TRUE(fs::is_directory(installedCopy(applications) / "Contents" / "MacOS"));
    EXPECT_TRUE(namesIn(workDir()).empty());
    EXPECT_FALSE(fs::exists(homeApplications()));
    EXPECT_EQ(toolsRun(), (std::vector<std::string>{"hdiutil attach", "codesign", "ditto", "hdiutil detach"}));
}

TEST_F(PlacementTest, ReplacesTheInstalledCopyAsAWholeAndALeftoverStagingCopy) {
    makeBundle(installedCopy(applications), "old version");
    writeFile(installedCopy(applications) / "Contents" / "only-in-the-old-version", "old");
    makeBundle(staging(applications), "left by an earlier run");
    writeFile(staging(applications) / "Contents" / "only-in-the-leftover", "stale");

    runInstall();

    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(namesIn(installedCopy(applications) / "Contents"),
              (std::vector<std::string>{"Info.plist", "MacOS", "image"}));
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), partBytes);
    EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
}

struct Fallback {
    const char* name;
    // The system folder the user may not write to, relative to the sandbox, and a file to create
    // on the way to it (if any).
    const char* systemFolder;
    const char* fileInTheWay;
    bool homeFolderExists;
};

class FallbackTest : public PlacementTest, public ::testing::WithParamInterface<Fallback> {};

// As root, access(W_OK) is true for any existing directory whatever its mode, and for a regular
// file too, so the folder the user may not write to is one that is not there or whose path runs
// through a regular file.
TEST_P(FallbackTest, InstallsIntoTheHomeApplicationsFolderCreatedWhenMissing) {
    const auto& c = GetParam();
    if (c.fileInTheWay[0] != '\0') writeFile(sandbox / c.fileInTheWay, "a file");
    systemApplications = (sandbox / c.systemFolder).string();
    if (c.homeFolderExists) makeBundle(homeApplications() / "Other.app", "another application");

    runInstall();

    EXPECT_EQ(readFile(installedCopy(homeApplications()) / "Contents" / "image"), partBytes);
    EXPECT_EQ(namesIn(homeApplications()),
              c.homeFolderExists ? (std::vector<std::string>{"Other.app", "Tavrino.app"})
                                 : std::vector<std::string>{"Tavrino.app"});
    EXPECT_FALSE(fs::exists(sandbox / c.systemFolder));
    EXPECT_EQ(toolCalls().at(2), (ToolCall{"ditto", {(mountPoint() / "Tavrino.app").string(),
                                                     staging(homeApplications()).string()}}));
    EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
    EXPECT_EQ(detail(), "It is in your Applications folder. Opening it now…");
    EXPECT_EQ(platform.work.opened, std::vector<platform::Path>{installedCopy(homeApplications())});
}

INSTANTIATE_TEST_SUITE_P(UnwritableSystemFolder, FallbackTest,
                         ::testing::Values(Fallback{"Missing", "System/Applications", "", false},
                                           Fallback{"ThroughAFile", "System/Applications", "System", true}),
                         CaseName());

TEST_F(PlacementTest, AFailedCopyLeavesNoStagingCopyAndKeepsTheDownload) {
    makeBundle(installedCopy(applications), "installed");
    ToolScript script;
    script.dittoCopies = false;
    writeTools(script);

    runInstall();

    EXPECT_EQ(status(), "Could not copy Tavrino into Applications. Check the free space on your disk.");
    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), "installed");
    expectDownloadKept();
}

// An installed copy its user may not delete: its folders are read-only and, as root, the
// installation runs as nobody, so the modes hold.
TEST_F(PlacementTest, AnInstalledCopyThatCannotBeRemovedStaysAsItWas) {
    makeBundle(installedCopy(applications), "installed");
    AsOrdinaryUser::openToEveryone(sandbox.path());
    AsOrdinaryUser::openToEveryone(platform.root.path());
    for (const auto& folder : {installedCopy(applications) / "Contents" / "MacOS", installedCopy(applications) / "Contents",
                               installedCopy(applications)})
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    {
        AsOrdinaryUser user;
        if (!user.ok()) GTEST_SKIP() << user.reason();
        runInstall();
    }

    EXPECT_EQ(status(), "Could not replace the Tavrino already in Applications. Move it to the Trash, then open the "
                        "installer again.");
    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(namesIn(installedCopy(applications) / "Contents"), (std::vector<std::string>{"Info.plist", "MacOS", "image"}));
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), "installed");
    expectDownloadKept();
}

// The move into place needs the destination folder writable. Here the home folder's Applications
// is read-only for the installer, and a staging copy left by an earlier run, writable to it,
// therefore survives the removal before the copy and takes the copy.
TEST_F(PlacementTest, AFailedMoveLeavesTheStagingCopyAndNoInstalledCopy) {
    systemApplications = (sandbox / "missing").string();
    fs::create_directories(staging(homeApplications()));
    AsOrdinaryUser::openToEveryone(sandbox.path());
    AsOrdinaryUser::openToEveryone(platform.root.path());
    AsOrdinaryUser::handToNobody(staging(homeApplications()));
    fs::permissions(homeApplications(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    {
        AsOrdinaryUser user;
        if (!user.ok()) GTEST_SKIP() << user.reason();
        runInstall();
    }

    EXPECT_EQ(status(), "Could not finish putting Tavrino in Applications.");
    EXPECT_EQ(namesIn(homeApplications()), std::vector<std::string>{".Tavrino-installing.app"});
    EXPECT_EQ(readFile(staging(homeApplications()) / "Contents" / "image"), partBytes);
    expectDownloadKept();
}

}  // namespace
}  // namespace install_testing
