/*
 * Runs the whole install on a scripted platform and checks how it treats copies of the application
 * that are already open. A test sets what each query for copies returns and how the alert is
 * answered, calls runInstall(), then reads back the recorded queries, quit requests, pauses,
 * status text and log. The first query comes before the alert; later ones are the checks of the
 * wait, so the place of a list in runningPerQuery decides which step sees it. The parameterized
 * suites cover a refusal, a wait that succeeds and a termination midway.
 */
#include <atomic>
#include <thread>

#include "tests/install/install_fixture.h"
#include "tests/support/run_log_lines.h"

namespace install_testing {
namespace {

using testing_support::holdsInOrder;
using testing_support::readFile;
// The process identifiers of the copies one query finds.
using Copies = std::vector<int>;

// The status expected after any answer but the alert's first button.
constexpr const char* refusal = "Not installed. Open the installer again when you are ready; the download is kept.";
// The status expected when a copy is still found by the wait's last check.
constexpr const char* stillOpen = "Tavrino is still open. Quit it, then open the installer again.";

using RunningCopyTest = InstallTest;

TEST_F(RunningCopyTest, NoCopyRunningGoesOnWithoutAlertOrPause) {
    runInstall();

    // Comparing the whole vector also proves that there was just one query: with no copy found,
    // there is no wait and so no further check.
    EXPECT_EQ(platform.work.queriedIdentifiers, std::vector<std::string>{"local.quorvel.launcher"});
    EXPECT_TRUE(platform.app.alerts.empty());
    EXPECT_TRUE(platform.main.sleeps().empty());
    EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
}

TEST_F(RunningCopyTest, AsksOnceWithTheAlertsTextsAndButtons) {
    // The empty second list answers the first check of the wait. With the first list alone, copy
    // 41 would be found by every check and the install would not finish.
    platform.work.runningPerQuery = {Copies{41}, Copies{}};
    runInstall();

    ASSERT_EQ(platform.app.alerts.size(), 1u);
    EXPECT_EQ(platform.app.alerts[0].message, "Tavrino is open");
    EXPECT_EQ(platform.app.alerts[0].informative,
              "It will be closed so the new version can be installed. Your archive is not affected.");
    EXPECT_EQ(platform.app.alerts[0].buttons, (std::vector<std::string>{"Close it and continue", "Not now"}));
}

// The alert is a main-queue block: from the hashing job's thread it waits for the main thread.
TEST_F(RunningCopyTest, ShowsTheAlertOnTheMainThreadWhileTheJobWaits) {
    platform.work.runningPerQuery = {Copies{41}};
    // The second button, "Not now", ends the run straight after the alert, so this test needs no
    // wait.
    platform.app.alertAnswer = platform::Application::alertFirstButtonReturn + 1;
    bool alertOnMainThread = false;
    platform.app.whileAlertOpen = [&] { alertOnMainThread = platform.main.isCurrent(); };

    // Atomic because the job's thread sets it while this thread polls it.
    std::atomic<bool> done{false};
    platform.background.async([&] { installer.install(); });
    // Draining the background queue on a second thread keeps install() off the main thread, which
    // is what makes the alert cross threads.
    std::thread job([&] {
        platform.background.drain();
        done = true;
    });
    // This thread has to keep running the main queue: the job is blocked until the alert's block
    // has run, so joining at once would deadlock.
    while (!done) {
        platform.main.runUntilIdle();
        std::this_thread::yield();
    }
    job.join();
    // The job may queue main-thread blocks after the loop's last pass and before it sets done.
    // They have to run before the status is read.
    platform.main.runUntilIdle();

    EXPECT_EQ(platform.app.alerts.size(), 1u);
    EXPECT_TRUE(alertOnMainThread);
    EXPECT_EQ(status(), refusal);
}

struct Refusal {
    const char* name;
    int answer;
};

class RefusalTest : public InstallTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, EndsTheRunWithNothingQuitAndNothingTouched) {
    platform.work.runningPerQuery = {Copies{41, 42}};
    platform.app.alertAnswer = GetParam().answer;
    // The marker text is read back at the end to show that the installed copy was not replaced.
    makeBundle(installedCopy(applications), "installed");

    runInstall();

    EXPECT_TRUE(platform.work.terminated.empty());
    EXPECT_EQ(platform.work.queriedIdentifiers.size(), 1u);
    EXPECT_TRUE(platform.main.sleeps().empty());
    EXPECT_TRUE(installer.finished);
    EXPECT_EQ(status(), refusal);
    EXPECT_EQ(detail(), supportLine);
    EXPECT_EQ(button().title(), "Quit");
    EXPECT_TRUE(toolCalls().empty());
    EXPECT_EQ(namesIn(workDir()), (std::vector<std::string>{"Tavrino-2.0.dmg.part", RunLog::fileName}));
    EXPECT_EQ(readFile(partURL()), partBytes);
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), "installed");
    EXPECT_TRUE(holdsInOrder(logLines(), {"copies: 2 found, process 41, 42",
                                          "copies: the answer is \"Not now\"", "failure "}));
}

// The value 0 belongs to neither button, so it shows that consent is the first button alone, not
// the absence of "Not now".
INSTANTIATE_TEST_SUITE_P(AnyAnswerButTheFirstButton, RefusalTest,
                         ::testing::Values(Refusal{"NotNow", platform::Application::alertFirstButtonReturn + 1},
                                           Refusal{"ClosedAnotherWay", 0}),
                         CaseName());

// Copies found by each query in turn (the last list repeats), the quit requests expected, and how
// many checks the wait makes before it goes on.
struct Waiting {
    const char* name;
    std::vector<Copies> runningPerQuery;
    std::vector<int> terminated;
    // Leaves out the query before the alert. Must be at least 1, since the test expects checks - 1
    // pauses and the unsigned subtraction would wrap at 0.
    std::size_t checks;
};

// The same copies for the first `queries` queries, none afterwards.
std::vector<Copies> foundBy(std::size_t queries, const Copies& copies) {
    std::vector<Copies> lists(queries, copies);
    // Has to come last: the final list repeats, so later queries find nothing either.
    lists.emplace_back();
    return lists;
}

class WaitingTest : public InstallTest, public ::testing::WithParamInterface<Waiting> {};

TEST_P(WaitingTest, QuitsTheListedCopiesInOrderAndGoesOnWhenACheckFindsNone) {
    platform.work.runningPerQuery = GetParam().runningPerQuery;
    runInstall();

    EXPECT_EQ(platform.app.alerts.size(), 1u);
    // Each copy is asked once, however many checks still find it: 11 and 12 are both found again
    // by the first check, yet the list stays {11, 12}.
    EXPECT_EQ(platform.work.terminated, GetParam().terminated);
    // For TwoOneSlower this is 1 + 3 = 4 queries, with two pauses between the three checks.
    EXPECT_EQ(platform.work.queriedIdentifiers.size(), 1 + GetParam().checks);
    for (const auto& identifier : platform.work.queriedIdentifiers) EXPECT_EQ(identifier, "local.quorvel.launcher");
    // A pause follows each check that still finds a copy, none the one that finds none.
    EXPECT_EQ(platform.main.sleeps(), std::vector<double>(GetParam().checks - 1, 0.5));
    EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
    const Copies& first = GetParam().runningPerQuery.front();
    std::string found = "copies: " + std::to_string(first.size()) + " found, process";
    // Only the first number follows a plain space, which gives "copies: 2 found, process 11, 12".
    for (std::size_t copy = 0; copy < first.size(); ++copy) found += (copy ? ", " : " ") + std::to_string(first[copy]);
    EXPECT_TRUE(holdsInOrder(logLines(), {found, "copies: the answer is \"Close it and continue\"",
                                          "copies: all quit", "stage mountAndCheck"}));
}

INSTANTIATE_TEST_SUITE_P(
    Copies, WaitingTest,
    ::testing::Values(Waiting{"OneThatQuitsAtOnce", {Copies{7}, Copies{}}, {7}, 1},
                      Waiting{"TwoOneSlower", {Copies{11, 12}, Copies{11, 12}, Copies{12}, Copies{}}, {11, 12}, 3},
                      // Started while the alert was open: never asked to quit, but waited for.
                      Waiting{"OneStartedDuringTheAlert", {Copies{21}, Copies{22}, Copies{22}, Copies{}}, {21}, 3},
                      // The first query and 29 checks find it; the 30th check does not.
                      Waiting{"OneThatQuitsByTheLastCheck", foundBy(30, Copies{5}), {5}, 30}),
    CaseName());

TEST_F(RunningCopyTest, ACopyThatNeverQuitsEndsTheRunAfterThirtyChecksAndPauses) {
    // A single list repeats for every query, so copy 9 never goes away.
    platform.work.runningPerQuery = {Copies{9}};
    makeBundle(installedCopy(applications), "installed");
    const double start = platform.main.now();

    runInstall();

    EXPECT_EQ(platform.work.terminated, std::vector<int>{9});
    // One query before the alert and 30 checks.
    EXPECT_EQ(platform.work.queriedIdentifiers.size(), 31u);
    // Here the last check is followed by a pause too, unlike a wait that succeeds, which ends
    // without one.
    EXPECT_EQ(platform.main.sleeps(), std::vector<double>(30, 0.5));
    // 30 pauses of 0.5 give exactly 15, so nothing but the pauses may move this clock.
    EXPECT_DOUBLE_EQ(platform.main.now() - start, 15.0);
    EXPECT_TRUE(installer.finished);
    EXPECT_EQ(status(), stillOpen);
    EXPECT_EQ(detail(), supportLine);
    EXPECT_TRUE(toolCalls().empty());
    EXPECT_TRUE(holdsInOrder(logLines(), {"copies: 1 found, process 9", "copies: the answer is ",
                                          "copies: still open after the wait", "failure "}));
    EXPECT_EQ(namesIn(workDir()), (std::vector<std::string>{"Tavrino-2.0.dmg.part", RunLog::fileName}));
    EXPECT_EQ(readFile(partURL()), partBytes);
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), "installed");
}

// Termination while the alert is open or while the copies are waited for: nothing more is closed
// or waited for, and the download stays as it was.
struct Terminated {
    const char* name;
    bool duringTheAlert;  // else at the third query, the second check of the wait
    // Empty when the termination comes before the alert is answered, as quit requests follow the
    // answer.
    std::vector<int> terminated;
    std::size_t queries;
};

class TerminatedTest : public InstallTest, public ::testing::WithParamInterface<Terminated> {};

TEST_P(TerminatedTest, EndsTheStageAtOnce) {
    platform.work.runningPerQuery = {Copies{9}};
    if (GetParam().duringTheAlert)
        platform.app.whileAlertOpen = [&] { installer.applicationWillTerminate(); };
    else
        platform.work.whileQuerying = [&](std::size_t before) {
            // The argument counts the queries already made, so 2 means the one before the alert
            // and the first check are over.
            if (before == 2) installer.applicationWillTerminate();
        };

    runInstall();

    // The alert's answer is left at its default, which in WaitingTest means "Close it and
    // continue". An empty list therefore shows that termination outweighs consent.
    EXPECT_EQ(platform.work.terminated, GetParam().terminated);
    // The copy never quits, so a wait that ignored the termination would reach 31 queries instead
    // of 3.
    EXPECT_EQ(platform.work.queriedIdentifiers.size(), GetParam().queries);
    EXPECT_TRUE(toolCalls().empty());
    EXPECT_EQ(namesIn(workDir()), (std::vector<std::string>{"Tavrino-2.0.dmg.part", RunLog::fileName}));
    EXPECT_EQ(readFile(partURL()), partBytes);
    if (GetParam().duringTheAlert) {
        EXPECT_TRUE(holdsInOrder(logLines(), {"copies: the run ended while the alert was open"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Installer, TerminatedTest,
                         ::testing::Values(Terminated{"DuringTheAlert", true, {}, 1},
                                           Terminated{"DuringTheWait", false, {9}, 3}),
                         CaseName());

}  // namespace
}  // namespace install_testing
