/*
 * Tests how endRun finishes a run: it returns the status it was given, clears the session, holds
 * the installing mutex so no installation can begin, and closes the run log with one line naming
 * the outcome. Waiting is measured from the sleeps the test platform records, and the log cases
 * build a new platform and Installer each time.
 */
#include <functional>
#include <future>
#include <numeric>
#include <thread>

#include "app/ending.h"
#include "tests/support/run_log_lines.h"
#include "tests/unit/harness.h"

namespace {

class EndRunTest : public InstallerTest {
protected:
    double slept() const {
        const auto sleeps = platform.main.sleeps();
        return std::accumulate(sleeps.begin(), sleeps.end(), 0.0);
    }
};

TEST_F(EndRunTest, EndsTheSessionAndKeepsAnyInstallationFromStartingAfterIt) {
    EXPECT_EQ(endRun(in(), platform, 0), EXIT_SUCCESS);
    EXPECT_EQ(in().session, nullptr);
    EXPECT_EQ(slept(), 0) << "nothing was installing, yet the end waited";
    // The probe needs another thread because this one already owns the mutex after endRun, and a
    // thread must not call try_lock on a std::mutex it holds.
    std::async(std::launch::async, [this] {
        EXPECT_FALSE(in().installing.try_lock()) << "an installation could still start";
    }).get();
    in().installing.unlock();
}

// An installation whose clean-up does not end is waited for a moment, on the platform's clock.
TEST_F(EndRunTest, WaitsForAnInstallationThatDoesNotEndAMomentOnly) {
    std::promise<void> holding;
    std::promise<void> release;
    std::thread install([&] {
        const std::lock_guard held(in().installing);
        holding.set_value();
        release.get_future().wait();
    });
    // Without this wait endRun could take the mutex before the thread does, and no sleep would be
    // recorded.
    holding.get_future().wait();

    EXPECT_EQ(endRun(in(), platform, 3), 3);
    EXPECT_GE(slept(), 1);
    EXPECT_LE(slept(), 2);
    // Released only after endRun has returned, so the mutex stayed taken throughout the call.
    release.set_value();
    install.join();
}

// The last line says how the run ended, however it ended, and the exit status.
TEST(EndRun, EndsTheLogWithTheRunsOutcome) {
    struct Case {
        const char* name;
        std::function<void(Installer&, testing_support::TestPlatform&)> ending;
        std::string last;
    };
    const std::vector<Case> cases = {
        {"quit by the user", [](Installer& in, auto&) { in.quitClicked(); }, "end quit by the user, exit status 0"},
        {"a signal", [](Installer&, auto& at) { at.app.terminateOnSignal("SIGTERM"); },
         "end ended by signal SIGTERM, exit status 0"},
        {"a failure, then quit",
         [](Installer& in, auto& at) {
             // The first outcome wins: the later SIGHUP does not replace the failure in the last
             // line.
             in.fail("It failed.", "the cause");
             at.app.terminateOnSignal("SIGHUP");
         },
         "end failed: \"It failed.\", exit status 0"},
        {"installed", [](Installer& in, auto&) {
             in.runLog.writeInstalled("Tavrino 2.0 is installed.", "It is in your Applications folder. Opening it now…");
             in.quitClicked();
         },
         "end installed, exit status 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TestPlatform fresh;
        testing_support::setTestGlobals(fresh.root / "tools", fresh.root / "Applications");
        auto launched = std::make_unique<Installer>(fresh);
        fresh.app.setDelegate(launched.get());
        fresh.app.run();
        c.ending(*launched, fresh);
        EXPECT_EQ(endRun(*launched, fresh, 0), EXIT_SUCCESS);
        const auto lines = testing_support::runLogLines(fresh.home / ".local/share/Quorvel/installer/install.log");
        // Stops here on an empty log, since back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last);
    }
}

}  // namespace
