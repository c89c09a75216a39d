#include <thread>

#include "tests/install/install_fixture.h"

namespace install_testing {
namespace {

using CompletionTest = InstallTest;

TEST_F(CompletionTest, ShowsAFullStillBarTheTextsAndDone) {
    runInstall();

    EXPECT_TRUE(installer.finished);
    EXPECT_FALSE(bar().isIndeterminate());
    EXPECT_FALSE(bar().animating);
    EXPECT_EQ(bar().doubleValue(), 1.0);
    EXPECT_EQ(statusHistory(), (std::vector<std::string>{"Installing Tavrino…", "Tavrino 2.0 is installed."}));
    EXPECT_EQ(detailHistory(), (std::vector<std::string>{"", "It is in your Applications folder. Opening it now…"}));
    EXPECT_EQ(button().title(), "Done");
    // Read out as an alert once it is all on screen, as a failure is.
    using Alert = testing_support::RecordingLabel::Alert;
    EXPECT_EQ(static_cast<testing_support::RecordingLabel*>(installer.statusLabel)->alerts,
              (std::vector<Alert>{
                  {"Tavrino 2.0 is installed.", "It is in your Applications folder. Opening it now… Done"}}));
    EXPECT_EQ(platform.work.opened, std::vector<platform::Path>{installedCopy(applications)});
}

TEST_F(CompletionTest, QuitsFourSecondsAfterTheOpenRequestCompletes) {
    runInstall();
    ASSERT_EQ(platform.work.opened.size(), 1u);

    // Stopping at 3.9 s and then adding 0.1 s pins the delay from both sides.
    platform.main.advance(3.9);
    EXPECT_EQ(platform.app.terminateRequests, 0);
    platform.main.advance(0.1);
    EXPECT_EQ(platform.app.terminateRequests, 1);
    EXPECT_EQ(platform.app.willTerminateCalls, 1);
}

// The four seconds count from the completion, which may come late, on another thread, and report a
// launch that failed: the installer quits all the same, without another message.
TEST_F(CompletionTest, CountsFromALateCompletionOnAnotherThreadEvenWhenTheLaunchFailed) {
    platform.work.holdOpenCompletion = true;
    runInstall();
    // Ten seconds without a completion must not quit, which shows that the countdown does not
    // start with the open request.
    platform.main.advance(10);
    EXPECT_EQ(platform.app.terminateRequests, 0);

    // Joining makes sure the completion has been delivered before the clock moves on.
    std::thread([&] { platform.work.heldCompletion(false); }).join();
    platform.main.advance(3.9);
    EXPECT_EQ(platform.app.terminateRequests, 0);
    platform.main.advance(0.1);
    EXPECT_EQ(platform.app.terminateRequests, 1);
    EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
    EXPECT_EQ(button().title(), "Done");
}

TEST_F(CompletionTest, DoneClickedFirstQuitsAtOnceAndOnlyOnce) {
    runInstall();
    button().click();
    EXPECT_EQ(platform.app.terminateRequests, 1);
    EXPECT_EQ(platform.app.willTerminateCalls, 1);

    // This passes the moment at which the automatic exit would fall due; the termination must not
    // run a second time, nor the session be invalidated again.
    platform.main.advance(4.0);
    EXPECT_EQ(platform.app.willTerminateCalls, 1);
    EXPECT_EQ(platform.httpLayer.session->invalidations, 1);
}

}  // namespace
}  // namespace install_testing
