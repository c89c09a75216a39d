/*
 * Checks what the window tells the user: megabyte texts, status and detail, progress and the
 * failure display. The tests set the installer's fields and call its methods directly, then run
 * the main queue before reading labels or the bar, since the display changes only there. The
 * throttling tests move the virtual clock and count what was posted, so work left over from launch
 * must be run first.
 */
#include "tests/unit/harness.h"
#include "ui/megabytes.h"

TEST(Megabytes, RoundsHalvesToTheEvenNeighbour) {
    // A megabyte is 1000000 bytes here. 2.5 goes down to 2 but 3.5 up to 4, and -1.5 goes to -2.
    // The INT64_MAX row would expose a rounding that adds half a megabyte first, as that sum
    // overflows.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 MB"},          {1499999, "1 MB"},   {1500000, "2 MB"},   {2500000, "2 MB"},
        {3500000, "4 MB"},    {52400000, "52 MB"}, {104900000, "105 MB"}, {-1500000, "-2 MB"},
        {INT64_MAX, "9223372036855 MB"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(megabytes(bytes), text);
    }
}

// Leaving the detail out keeps the old one; passing an empty string clears it. The two are
// different requests.
TEST_F(InstallerTest, SetStatusKeepsOrClearsTheDetail) {
    in().setStatus("One", "first detail");
    in().setStatus("Two");
    EXPECT_EQ(status(), "Starting…") << "nothing changes before the main queue runs";
    // Queued changes run in the order posted, launch's own status first, so "Two" is what remains.
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Two");
    EXPECT_EQ(detail(), "first detail");
    in().setStatus("Three", "");
    platform.main.runUntilIdle();
    EXPECT_EQ(detail(), "");
}

TEST_F(InstallerTest, ProgressShowsTruncatedPercentages) {
    struct Case {
        std::int64_t received, total;
        std::string detail;
        double value;
    };
    // The percentage is cut after a floating-point product: 0.29 × 100 comes out just below 29,
    // hence 28%, while the bar gets the full 0.29. Cutting also keeps 99.9% from reading as 100%
    // too early. A total of 0 must give 0, not a division by zero.
    const std::vector<Case> cases = {
        {29, 100, "0 MB of 0 MB (28%)", 0.29},
        {7, 10, "0 MB of 0 MB (70%)", 0.7},
        {999, 1000, "0 MB of 0 MB (99%)", 0.999},
        {1000, 1000, "0 MB of 0 MB (100%)", 1.0},
        {0, 0, "0 MB of 0 MB (0%)", 0.0},
        {52400000, 104900000, "52 MB of 105 MB (49%)", 52400000.0 / 104900000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        in().received = c.received;
        in().fileTotal = c.total;
        // Forced, because the clock stands still between rows and an unforced call would be
        // throttled after the first.
        in().showProgress(true);
        platform.main.runUntilIdle();
        EXPECT_EQ(detail(), c.detail);
        EXPECT_DOUBLE_EQ(bar().value, c.value);
    }
}

TEST_F(InstallerTest, UnforcedProgressIsThrottledToAQuarterSecond) {
    in().fileTotal = 1000;
    in().received = 100;
    in().showProgress();  // the first goes through: lastUI starts in the distant past
    const double first = in().lastUI;
    EXPECT_EQ(first, platform.main.now());
    platform.main.runUntilIdle();
    EXPECT_EQ(detail(), "0 MB of 0 MB (10%)");

    platform.main.sleep(0.1);
    in().received = 200;
    in().showProgress();
    // A throttled call must not touch lastUI; otherwise frequent calls would keep pushing the next
    // update away.
    EXPECT_EQ(in().lastUI, first);
    EXPECT_EQ(platform.main.runUntilIdle(), 0) << "a throttled call posts nothing";

    platform.main.sleep(0.15);  // 0.25 s after the first
    // 0.1 + 0.15 s reaches the interval exactly, which is enough. It shows the 200 set before the
    // throttled call.
    in().showProgress();
    platform.main.runUntilIdle();
    EXPECT_EQ(detail(), "0 MB of 0 MB (20%)");

    platform.main.sleep(0.01);
    in().received = 300;
    in().showProgress(true);  // forced: through at once, and the interval starts again
    platform.main.runUntilIdle();
    EXPECT_EQ(detail(), "0 MB of 0 MB (30%)");
    EXPECT_EQ(in().lastUI, platform.main.now());
}

TEST_F(InstallerTest, AClockSetBackCountsAsTooSoon) {
    // Empties the queue of launch's work, so that the count of 0 below speaks for showProgress
    // alone.
    platform.main.runUntilIdle();
    // The time since the last update comes out as -60 s, which is less than a quarter second.
    in().lastUI = platform.main.now() + 60;
    in().showProgress();
    EXPECT_EQ(platform.main.runUntilIdle(), 0);
}

// Real progress must both stop the animation and leave the indeterminate state, or the value would
// not be visible.
TEST_F(InstallerTest, ProgressMakesASpinningBarDeterminate) {
    in().spin();
    platform.main.runUntilIdle();
    EXPECT_TRUE(bar().indeterminate);
    EXPECT_TRUE(bar().animating);
    in().fileTotal = 10;
    in().received = 5;
    in().showProgress(true);
    platform.main.runUntilIdle();
    EXPECT_FALSE(bar().indeterminate);
    EXPECT_FALSE(bar().animating);
    EXPECT_DOUBLE_EQ(bar().value, 0.5);
}

TEST_F(InstallerTest, FailEndsTheRunAtOnceAndShowsTheMessageLast) {
    in().setStatus("Working…", "some detail");
    // The status above is still queued at this point. The failure text is posted after it and so
    // replaces it, while finished is already set when this call returns.
    in().fail("Could not do it.");
    EXPECT_TRUE(in().finished) << "set before the display";
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Could not do it.");
    EXPECT_EQ(detail(), "If this keeps happening, write to help@quorvel.test.");
    EXPECT_FALSE(bar().indeterminate);
    EXPECT_FALSE(bar().animating);
    EXPECT_EQ(bar().value, 0);
    EXPECT_EQ(window().button->title(), "Quit");
    // Read out as an alert once it is all on screen: the message, then the support line.
    using Alert = testing_support::RecordingLabel::Alert;
    // Exactly one alert, on the status label, joins both texts; the loop below makes sure that no
    // other label announces anything as well.
    EXPECT_EQ(window().labels[1]->alerts,
              (std::vector<Alert>{{"Could not do it.", "If this keeps happening, write to help@quorvel.test."}}));
    for (const std::size_t other : {0, 2, 3}) EXPECT_EQ(window().labels[other]->alerts, std::vector<Alert>{});
}
