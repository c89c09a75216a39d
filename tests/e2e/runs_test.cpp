// Runs that meet: launches by one user at once, two users installing into one Applications folder
// at once, and runs ended from outside while a tool works. Whatever happens, one whole copy is
// installed, the user's own files stay as they were and no tool outlives its run.

#include <set>

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

// A folder of the user's, outside everything the installer may change.
class Runs : public RunningCopy {
protected:
    void SetUp() override {
        RunningCopy::SetUp();
        fs::create_directories(userFolder);
        writeRandomFile(userFolder / "notes.txt", 5000);
        userFolderBefore = treeOf(userFolder);
    }

    const fs::path userFolder = home / "Documents";
    Tree userFolderBefore;
};

// Whether the run with this log says that it waits for another installation to finish.
bool saysItWaits(const fs::path& log) {
    return testing_support::readFile(log).find("status \"Waiting for another installation into ") != std::string::npos;
}

class LaunchedAtOnce : public Runs, public ::testing::WithParamInterface<int> {};

// A double click twice, or five times: the first launch runs, every later one exits at once,
// before it shows a window or asks for anything.
TEST_P(LaunchedAtOnce, OneRunInstallsAndTheOthersEndAtOnce) {
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    std::vector<std::unique_ptr<Child>> launches;
    for (int launch = 0; launch < GetParam(); ++launch) launches.push_back(startInstallerOnDisplay());

    std::set<pid_t> launched;
    for (const auto& launch : launches) launched.insert(launch->pid());
    std::set<pid_t> withAWindow;
    const auto noteWindows = [&] {
        for (const pid_t owner : display->windowOwners())
            if (launched.count(owner)) withAWindow.insert(owner);
    };
    const auto stillRunning = [&] {
        noteWindows();
        return std::count_if(launches.begin(), launches.end(), [](const auto& launch) { return launch->running(); });
    };
    ASSERT_TRUE(eventually([&] { return stillRunning() <= 1; }, 20s)) << "the later launches did not end";
    const auto first = std::find_if(launches.begin(), launches.end(), [](const auto& launch) { return launch->running(); });
    ASSERT_NE(first, launches.end()) << "no launch ran";
    for (const auto& launch : launches) {
        if (launch == *first) continue;
        const auto status = launch->waitFor(0ms);
        EXPECT_TRUE(status && exitedWith(*status, 0)) << describeWaitStatus(status.value_or(-1));
    }
    Child& installer = **first;
    EXPECT_TRUE(eventually([&] {
        noteWindows();
        return withAWindow.count(installer.pid()) > 0;
    }, 20s)) << "the first launch showed no window";
    expectInstalled(installer, server, release, systemApplications(), work);
    EXPECT_EQ(withAWindow, std::set<pid_t>{installer.pid()});
    const auto lines = runLogLines(work / logName);
    const auto runs = std::count_if(lines.begin(), lines.end(), [](const auto& line) { return line.starts_with("run: "); });
    EXPECT_EQ(runs, 1) << "the log holds another run than the first";
    EXPECT_EQ(server.requests(), (std::vector<Request>{manifestRequest, fullRequest(release)}));
    EXPECT_EQ(treeOf(userFolder), userFolderBefore);
}

INSTANTIATE_TEST_SUITE_P(Installer, LaunchedAtOnce, ::testing::Values(2, 5),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::to_string(param.param) + "Launches";
                         });

// A later launch asks the run under way to come to the front, here over a window that covers it.
TEST_F(Runs, ALaterLaunchBringsTheRunUnderWayToTheFront) {
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release, {{"stall_after", 0}})})));
    auto installer = startInstallerOnDisplay();
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }, 20s)) << "the download did not start";
    const auto ownersNow = [&] { return display->windowOwners(); };
    ASSERT_TRUE(eventually([&] { return !ownersNow().empty() && ownersNow().back() == installer->pid(); }, 20s));
    display->cover();
    ASSERT_NE(ownersNow().back(), installer->pid());

    // The stalled reply's head is the last the run logs before the later launch.
    std::string logBefore;
    ASSERT_TRUE(eventually(
        [&] { return (logBefore = testing_support::readFile(work / logName)).find("image reply") != std::string::npos; },
        20s));
    auto later = startInstallerOnDisplay();
    const auto status = later->waitFor(20s);
    ASSERT_TRUE(status) << "the later launch did not end";
    EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
    // Only the run under way notes it, in its own log.
    EXPECT_EQ(testing_support::readFile(work / logName).substr(0, logBefore.size()), logBefore);
    EXPECT_EQ(runLogLines(work / logName).back(), "handover: a later launch brought this run to the front")
        << "the later launch wrote to the log";
    EXPECT_TRUE(eventually([&] { return ownersNow().back() == installer->pid(); }, 20s))
        << "the run under way did not come to the front";
    EXPECT_EQ(server.requests(), (std::vector<Request>{manifestRequest, fullRequest(release)}));

    installer->signal(SIGTERM);
    const auto ended = installer->waitFor(20s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(exitedWith(*ended, 0)) << describeWaitStatus(*ended);
    EXPECT_EQ(treeOf(userFolder), userFolderBefore);
}

// Two users into the one system folder that both may write to. nobody's run copies first and holds
// its ditto at the end of the copy; root's run waits for the folder meanwhile, and then replaces
// nobody's copy (root may remove it, so both end installed).
TEST_F(Runs, TwoUsersAtOnceNeverShareTheStagingCopy) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run one installer as nobody";
    constexpr int nobody = 65534;
    const fs::path nobodysHome = root / "nobody";
    const fs::path nobodysRuntime = root / "nobody-runtime";
    for (const fs::path& folder : {nobodysHome, nobodysRuntime}) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0) << folder;
    }
    fs::permissions(root.path(), fs::perms(0755));
    fs::permissions(systemApplications(), fs::perms::all);
    fs::permissions(faults, fs::perms::all);
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    testing_support::writeFile(faults / "ditto.hold", "");

    launcher = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                "--clear-groups"};
    auto first = startInstaller({{"HOME", nobodysHome.string()}, {"XDG_RUNTIME_DIR", nobodysRuntime.string()}});
    ASSERT_TRUE(eventually([&] { return fs::exists(faults / "ditto.holding"); }, 60s)) << "nobody's copy did not start";
    launcher.clear();
    auto second = startInstaller();
    const auto secondsDitto = [&] {
        const auto runs = toolsRunBy(second->pid());
        return std::any_of(runs.begin(), runs.end(), [](const std::string& run) { return run.starts_with("ditto"); });
    };
    ASSERT_TRUE(eventually([&] { return saysItWaits(work / logName) || secondsDitto(); }, 60s));
    EXPECT_FALSE(secondsDitto()) << "root's run copied into the staging name while nobody's copy was there";

    fs::remove(faults / "ditto.hold");
    for (Child* run : {first.get(), second.get()}) {
        const auto status = run->waitFor(120s);
        ASSERT_TRUE(status) << "a run did not quit by itself";
        EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
    }
    EXPECT_EQ(treeOf(systemApplications() / "Tavrino.app"), treeOf(release.bundle));
    EXPECT_EQ(namesIn(systemApplications()), std::vector<std::string>{"Tavrino.app"});
    struct stat installed {};
    ASSERT_EQ(::stat((systemApplications() / "Tavrino.app").c_str(), &installed), 0);
    EXPECT_EQ(installed.st_uid, 0u) << "root's copy did not replace nobody's";
    EXPECT_EQ(namesIn(work), std::vector<std::string>{logName});
    EXPECT_EQ(namesIn(nobodysHome / ".local/share/Quorvel/installer"), std::vector<std::string>{logName});
    EXPECT_EQ(imageRequests(server.requests(), release), (std::vector<Request>{fullRequest(release), fullRequest(release)}));
    expectNothingMounted();
    EXPECT_EQ(treeOf(userFolder), userFolderBefore);
}

// Where a run is ended from outside while it installs, and how.
struct Ending {
    const char* name;
    const char* tool;  // the tool that runs then; none: the running-copy alert is open
    bool quit;         // Quit from the menu's key; else SIGTERM
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class EndedWhileInstalling : public Runs, public ::testing::WithParamInterface<Ending> {};

// The run ends in order within two seconds: no tool goes on, nothing is left in Applications or
// mounted, and the download is kept, so the next run installs without asking for the image again.
TEST_P(EndedWhileInstalling, StopsTheToolKeepsTheDownloadAndTheNextRunInstalls) {
    const Ending& ending = GetParam();
    std::unique_ptr<Child> runningCopy;
    std::vector<std::string> applicationsBefore;
    if (!ending.tool) {
        installDirectly(publish({.version = "1.0"}), systemApplications());
        runningCopy = startDemo(systemApplications() / "Tavrino.app");
        applicationsBefore = {"Tavrino.app"};
    }
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    const fs::path hold = faults / (std::string(ending.tool ? ending.tool : "") + ".hold");
    if (ending.tool) testing_support::writeFile(hold, "");

    auto installer = startInstallerOnDisplay();
    if (ending.tool)
        ASSERT_TRUE(eventually([&] { return fs::exists(hold.string() + "ing"); }, 60s)) << ending.tool << " did not run";
    else
        ASSERT_TRUE(display->awaitAlert(60s)) << "no alert asked to close the running copy";
    if (ending.quit)
        ASSERT_TRUE(display->pressControlKey(installer->pid(), "q"));
    else
        installer->signal(SIGTERM);
    const auto status = installer->waitFor(2s);
    ASSERT_TRUE(status) << "the installer still ran two seconds after it was ended";
    EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
    EXPECT_EQ(processesNaming(toolFolder()), std::vector<pid_t>{}) << "a tool outlived the run";
    EXPECT_EQ(namesIn(systemApplications()), applicationsBefore);
    expectNothingMounted();
    const fs::path part = work / (release.imageName + ".part");
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{part.filename().string(), logName}));
    if (fs::exists(part)) {
        EXPECT_EQ(sha256Of(part), sha256Of(release.image));
    }
    if (runningCopy) {
        EXPECT_TRUE(runningCopy->running()) << "the running copy was closed";
    }

    fs::remove(hold);
    auto next = startInstallerOnDisplay();
    if (runningCopy) {
        ASSERT_TRUE(display->pressKeyInAlert("Return", 60s)) << "no alert asked to close the running copy";
    }
    expectInstalled(*next, server, release, systemApplications(), work);
    EXPECT_EQ(imageRequests(server.requests(), release), std::vector<Request>{fullRequest(release)});
    EXPECT_EQ(treeOf(userFolder), userFolderBefore);
}

INSTANTIATE_TEST_SUITE_P(Installer, EndedWhileInstalling,
                         ::testing::Values(Ending{"QuitDuringCodesign", "codesign", true},
                                           Ending{"SIGTERMDuringCodesign", "codesign", false},
                                           Ending{"QuitDuringDitto", "ditto", true},
                                           Ending{"SIGTERMDuringDitto", "ditto", false},
                                           Ending{"SIGTERMWhileTheAlertIsOpen", nullptr, false}),
                         [](const ::testing::TestParamInfo<Ending>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace e2e
