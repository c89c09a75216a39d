/*
 * Checks what an installer leaves behind once launched on a fake platform, and how its run ends.
 * The fixture has already launched the installer when a test body starts, so most bodies only read
 * the recorded window, menu, folder and session. Two tests launch an installer of their own,
 * because they need a second launch or a platform without a home folder. The quit tests act on the
 * launched installer and then look at the end flag and the session's count of invalidations.
 */
#include "tests/unit/harness.h"

using Kind = testing_support::RecordedControl::Kind;
using platform::LabelRole;
using platform::Rect;
using platform::TextColor;

TEST_F(InstallerTest, LaunchBuildsTheWindowWithItsControlsInOrder) {
    ASSERT_NE(platform.app.window, nullptr);
    EXPECT_EQ(window().width, 520);
    EXPECT_EQ(window().height, 226);
    EXPECT_EQ(window().title, "Install Tavrino");
    EXPECT_TRUE(window().centered);
    EXPECT_TRUE(window().shown);
    EXPECT_TRUE(platform.app.activated);

    // Font size, weight, colour, truncation and role are compared for the two label kinds only, so
    // the values in the image, bar and button rows are fillers.
    struct Expected {
        Kind kind;
        Rect frame;
        std::string text;
        double fontSize;
        bool bold;
        TextColor color;
        bool truncateTail;
        LabelRole role = LabelRole::text;
        std::string accessibilityLabel = "";
    };
    const std::string hint = "You can quit at any time. Open the installer again and it continues where it stopped.";
    // Rows are matched to controls by position. Frames count from the bottom left: the heading at
    // y 170 stands above the status line at y 144.
    const std::vector<Expected> expected = {
        {Kind::image, {24, 138, 64, 64}, "", 13, false, TextColor::standard, false},
        {Kind::label, {104, 170, 392, 26}, "Installing Tavrino", 18, true, TextColor::standard, false},
        {Kind::label, {104, 144, 392, 20}, "Starting…", 13, false, TextColor::standard, true, LabelRole::status},
        {Kind::bar, {24, 100, 472, 20}, "", 13, false, TextColor::standard, false, LabelRole::text,
         "Download progress"},
        {Kind::label, {24, 74, 472, 18}, "", 12, false, TextColor::secondary, false},
        {Kind::wrappingLabel, {24, 16, 350, 32}, hint, 11, false, TextColor::secondary, false},
        {Kind::button, {396, 14, 104, 32}, "Quit", 13, false, TextColor::standard, false},
    };
    // Stops the test on a mismatch, since the loop indexes both lists with one counter.
    ASSERT_EQ(window().controls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& control = window().controls[i];
        EXPECT_EQ(control.kind, expected[i].kind);
        EXPECT_EQ(control.frame, expected[i].frame);
        EXPECT_EQ(control.text, expected[i].text);
        if (control.kind == Kind::label || control.kind == Kind::wrappingLabel) {
            EXPECT_EQ(control.font.size, expected[i].fontSize);
            EXPECT_EQ(control.font.bold, expected[i].bold);
            EXPECT_EQ(control.color, expected[i].color);
            EXPECT_EQ(control.truncateTail, expected[i].truncateTail);
            EXPECT_EQ(control.role, expected[i].role);
        }
        EXPECT_EQ(control.accessibilityLabel, expected[i].accessibilityLabel);
    }
    EXPECT_TRUE(bar().indeterminate);
    EXPECT_TRUE(bar().animating);
    EXPECT_EQ(status(), "Starting…");
}

TEST_F(InstallerTest, LaunchMakesTheWorkingDirectoryAndTheSession) {
    EXPECT_EQ(workDir(), platform.home / ".local/share/Quorvel/installer");
    EXPECT_TRUE(std::filesystem::is_directory(workDir()));
    // One operation at a time makes this queue serial, and the session below is given the same
    // queue, so its callbacks cannot overlap.
    EXPECT_EQ(in().netQueue->maxConcurrentOperationCount(), 1);
    const auto& configuration = session().configuration;
    EXPECT_EQ(configuration.timeoutIntervalForRequest, 30);
    EXPECT_EQ(configuration.timeoutIntervalForResource, 86400);
    EXPECT_EQ(configuration.requestCachePolicy, platform::CachePolicy::reloadIgnoringLocalCacheData);
    EXPECT_EQ(session().delegate, installer.get());
    EXPECT_EQ(session().queue, in().netQueue.get());
    EXPECT_EQ(platform.httpLayer.shared.tasks.size(), 1u) << "the launch's request; making the installer asks nothing";
}

TEST_F(InstallerTest, AnExistingWorkingDirectoryIsUsedUnchanged) {
    // Both installers share the platform and so its home folder; the file would be gone if the
    // second launch emptied or replaced the directory.
    testing_support::writeFile(workDir() / "notes.txt", "kept");
    Installer second(platform);
    platform.app.setDelegate(&second);
    second.applicationDidFinishLaunching();
    EXPECT_EQ(testing_support::readFile(workDir() / "notes.txt"), "kept");
}

// Without a home folder there is no working directory: nothing is made relative to the current
// folder, and the download ends the run as a disk that cannot be written would.
TEST(InstallerWithoutHome, WritesNothingAndEndsAtTheDownload) {
    testing_support::TestPlatform platform;
    testing_support::setTestGlobals(platform.root / "tools", platform.root / "Applications");
    // Must be cleared before the installer below is launched, as launch is when the working
    // directory is made.
    platform.hasHome = false;
    const auto here = std::filesystem::current_path();
    // An empty folder becomes the current one, so anything written to a relative path would show
    // up in it.
    const auto startedIn = platform.root / "started-in";
    std::filesystem::create_directory(startedIn);
    std::filesystem::current_path(startedIn);
    Installer homeless(platform);
    platform.app.setDelegate(&homeless);
    platform.app.run();
    // Name and size are filled in by hand, so the download can start without an answer to the
    // launch's request.
    homeless.fileName = "Tavrino-2.0.dmg";
    homeless.fileTotal = 2000000;
    homeless.startDownload();
    platform.main.runUntilIdle();
    // The current folder belongs to the whole process, so it is put back before the checks.
    std::filesystem::current_path(here);

    EXPECT_FALSE(homeless.workDir);
    EXPECT_TRUE(std::filesystem::is_empty(startedIn));
    EXPECT_TRUE(homeless.finished);
    // The run ended before the download asked the network for anything.
    EXPECT_TRUE(platform.httpLayer.session->requests.empty());
    EXPECT_EQ(homeless.statusLabel->stringValue(), "Could not write to your disk. Check that it has free space.");
}

TEST_F(InstallerTest, MenuHoldsOneQuitItem) {
    ASSERT_EQ(platform.app.menu.size(), 1u);
    EXPECT_EQ(platform.app.menu[0].title, "Quit Install Tavrino");
    EXPECT_EQ(platform.app.menu[0].keyEquivalent, 'q');
}

enum class QuitPath { button, menuItem, closeBox };

// Each value runs as a test of its own with a newly launched installer, so the counts start from
// nothing.
class QuitPathTest : public InstallerTest, public ::testing::WithParamInterface<QuitPath> {};

// Each way out ends in one orderly termination that sets the end flag and cancels the session.
TEST_P(QuitPathTest, TerminatesOnce) {
    // Shows that the flag found set below was set by quitting.
    ASSERT_FALSE(in().finished);
    switch (GetParam()) {
    case QuitPath::button: window().button->click(); break;
    case QuitPath::menuItem: platform.app.menu[0].action(); break;
    case QuitPath::closeBox: platform.app.closeWindow(); break;
    }
    EXPECT_EQ(platform.app.willTerminateCalls, 1);
    EXPECT_TRUE(in().finished);
    EXPECT_EQ(session().invalidations, 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, QuitPathTest,
                         ::testing::Values(QuitPath::button, QuitPath::menuItem, QuitPath::closeBox));

TEST_F(InstallerTest, QuittingAfterTheRunEndedStillCancelsTheSession) {
    // Failing sets the end flag first; quitting must still reach the session although the run is
    // already over.
    in().fail("Something went wrong.");
    platform.main.runUntilIdle();
    in().quitClicked();
    EXPECT_TRUE(in().finished);
    EXPECT_EQ(session().invalidations, 1);
}
