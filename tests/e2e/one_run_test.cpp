// One run at a time, with the real installer: whatever stands at the working directory's path or
// happens to the folder, whatever the first run is doing, and whoever else holds the lock's name.
// A later launch hands over to a working run, replaces an ended one, or says in its window why it
// cannot run; it never runs beside another, and then it touches nothing.

#include <functional>

#include "platform/run_lock_linux.h"
#include "tests/e2e/fixture.h"
#include "tests/support/abstract_socket.h"
#include "tests/support/ordinary_user.h"

namespace e2e {
namespace {

constexpr uid_t nobody = 65534;

// What stands at a path, without following a link: kind, and content, target or mode.
std::string itemAt(const fs::path& path) {
    const auto status = fs::symlink_status(path);
    switch (status.type()) {
    case fs::file_type::not_found: return "nothing";
    case fs::file_type::symlink: return "link to " + fs::read_symlink(path).string();
    case fs::file_type::fifo: return "pipe";
    case fs::file_type::regular: return "file " + sha256Of(path);
    case fs::file_type::directory: return "folder " + std::to_string(static_cast<int>(status.permissions()));
    default: return "other";
    }
}

class OneRun : public RunningCopy {
protected:
    // The launches run as nobody from now on, in a home of nobody's own; its working directory.
    fs::path runAsNobody() {
        const fs::path nobodysHome = root / "nobody";
        const fs::path nobodysRuntime = root / "nobody-runtime";
        for (const fs::path& folder : {nobodysHome / ".local/share/Quorvel", nobodysRuntime}) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all);
        }
        for (const fs::path& folder : {nobodysHome, nobodysHome / ".local", nobodysHome / ".local/share",
                                       nobodysHome / ".local/share/Quorvel", nobodysRuntime})
            testing_support::AsOrdinaryUser::handToNobody(folder);
        fs::permissions(root.path(), fs::perms(0755));
        launcher = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                    "--clear-groups"};
        environment = {{"HOME", nobodysHome.string()}, {"XDG_RUNTIME_DIR", nobodysRuntime.string()}};
        return nobodysHome / ".local/share/Quorvel/installer";
    }

    // A later launch that hands over: it ends by itself with status 0.
    void expectHandedOver(Child& later) {
        const auto status = later.waitFor(20s);
        ASSERT_TRUE(status) << "the later launch did not end";
        EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
    }

    bool hasAWindow(const Child& launch) {
        const auto owners = display->windowOwners();
        return std::find(owners.begin(), owners.end(), launch.pid()) != owners.end();
    }

    void expectEndsOnSigterm(Child& run) {
        run.signal(SIGTERM);
        const auto status = run.waitFor(20s);
        ASSERT_TRUE(status) << "the run did not end on SIGTERM";
        EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
    }

    Environment environment;
};

struct WorkingDirectoryCase {
    const char* name;
    std::function<void(const fs::path& work)> plant;
    // The first run gets as far as the download, which is held after its first 700000 bytes; else
    // it can go no further than the manifest, which is held.
    bool downloads;
    bool asNobody;
    bool movedMidRun;
};

void PrintTo(const WorkingDirectoryCase& c, std::ostream* out) { *out << c.name; }

class AtTheWorkingDirectory : public OneRun, public ::testing::WithParamInterface<WorkingDirectoryCase> {};

// Two launches, the second while the first works: the second hands over, whatever stands at the
// working directory's path or wherever the folder has gone, so no two runs share a part file, and
// what stands there stays as it was.
TEST_P(AtTheWorkingDirectory, ASecondLaunchNeverRunsBesideTheFirst) {
    const WorkingDirectoryCase& c = GetParam();
    if (c.asNobody && !testing_support::AsOrdinaryUser::runningAsRoot()) GTEST_SKIP() << "needs root to run as nobody";
    const fs::path workDir = c.asNobody ? runAsNobody() : work;
    constexpr std::int64_t held = 700000;
    const Release release = publish({.version = "2.0"});
    json script = routes(release, json::array({image(release, {{"stall_after", held}})}));
    if (!c.downloads) script["/downloads/latest.json"][0]["stall_after"] = 0;
    FixtureServer server(root / "server", script);
    fs::create_directories(workDir.parent_path());
    if (c.plant) c.plant(workDir);
    const std::string planted = itemAt(workDir);

    auto first = startInstaller(environment);
    const fs::path movedTo = workDir.parent_path() / "moved";
    fs::path part = workDir / (release.imageName + ".part");
    if (c.downloads) {
        ASSERT_TRUE(eventually([&] { return sizeOf(part) == held; }, 60s)) << "the download did not get to the hold";
    } else {
        ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }, 60s)) << "no manifest was asked for";
    }
    if (c.movedMidRun) {
        fs::rename(workDir, movedTo);
        part = movedTo / part.filename();
    }
    // The first run notes the later launch in its own log; nothing else may change.
    const auto withoutLog = [](std::string state) {
        const auto log = state.find("|" + logName + ":");
        if (log != std::string::npos) state.erase(log, state.find('|', log + 1) - log);
        return state;
    };
    const std::string before = withoutLog(stateOf(workDir) + stateOf(movedTo));

    auto second = startInstaller(environment);
    expectHandedOver(*second);
    EXPECT_EQ(withoutLog(stateOf(workDir) + stateOf(movedTo)), before)
        << "the second launch changed the working directory";
    for (const fs::path& folder : {workDir, movedTo}) {
        if (!fs::exists(folder / logName)) continue;
        EXPECT_EQ(runLogLines(folder / logName).back(), "handover: a later launch brought this run to the front");
    }
    EXPECT_TRUE(first->running()) << "the first run did not go on";
    const std::vector<Request> asked =
        c.downloads ? std::vector<Request>{manifestRequest, fullRequest(release)} : std::vector<Request>{manifestRequest};
    EXPECT_EQ(server.requests(), asked);

    expectEndsOnSigterm(*first);
    if (c.downloads) {
        EXPECT_TRUE(testing_support::readFile(part) == testing_support::readFile(release.image).substr(0, held))
            << "the part file is not the image's first " << held << " bytes";
    }
    if (c.movedMidRun) {
        EXPECT_EQ(itemAt(workDir), "nothing") << "a working directory was made again";
    } else {
        EXPECT_EQ(itemAt(workDir), planted);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Installer, AtTheWorkingDirectory,
    ::testing::Values(
        // The folder cannot be read, only written to: a lock on the folder could not be taken.
        WorkingDirectoryCase{"ThatCannotBeRead",
                             [](const fs::path& work) {
                                 fs::create_directory(work);
                                 testing_support::AsOrdinaryUser::handToNobody(work);
                                 fs::permissions(work, fs::perms(0300));
                             },
                             true, true, false},
        WorkingDirectoryCase{"IsAPipe",
                             [](const fs::path& work) { ASSERT_EQ(::mkfifo(work.c_str(), 0600), 0); }, false,
                             false, false},
        WorkingDirectoryCase{"IsAFile", [](const fs::path& work) { testing_support::writeFile(work, "the user's"); },
                             false, false, false},
        WorkingDirectoryCase{"IsADanglingLink",
                             [](const fs::path& work) { fs::create_symlink(work.parent_path() / "nowhere", work); },
                             false, false, false},
        WorkingDirectoryCase{"IsMovedAwayMidRun", nullptr, true, false, true}),
    [](const ::testing::TestParamInfo<WorkingDirectoryCase>& param) { return std::string(param.param.name); });

// A first run that is stopped cannot answer: within a few seconds the later launch says so in a
// window of its own, and asks and writes nothing.
TEST_F(OneRun, ALaunchOverAStoppedRunSaysSoAndTouchesNothing) {
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release, {{"stall_after", 700000}})})));
    auto first = startInstaller();
    const fs::path part = work / (release.imageName + ".part");
    ASSERT_TRUE(eventually([&] { return sizeOf(part) == 700000; }, 60s)) << "the download did not get to the hold";
    first->signal(SIGSTOP);
    const std::string before = stateOf(server);
    const std::string logBefore = testing_support::readFile(work / logName);

    auto later = startInstallerOnDisplay();
    EXPECT_TRUE(eventually([&] { return hasAWindow(*later); }, 20s)) << "the later launch showed no window";
    EXPECT_TRUE(later->running()) << "the later launch did not stay to say why";
    EXPECT_EQ(stateOf(server), before);
    EXPECT_TRUE(testing_support::readFile(work / logName) == logBefore) << "the later launch wrote to the log";

    expectEndsOnSigterm(*later);
    first->signal(SIGCONT);
    expectEndsOnSigterm(*first);
    EXPECT_EQ(imageRequests(server.requests(), release), std::vector<Request>{fullRequest(release)});
}

// A failure on screen tells the user to open the installer again: that launch makes the ended run
// quit and installs afresh.
TEST_F(OneRun, ALaunchOverAFailureOnScreenRunsAfresh) {
    const Release release = publish({.version = "2.0"});
    const fs::path damaged = damagedImage(release, root.path());
    json replies = json::array({{{"body_file", damaged.string()}}, {{"body_file", damaged.string()}}, image(release)});
    FixtureServer server(root / "server", routes(release, replies));
    auto first = startInstaller();
    ASSERT_TRUE(eventually(
        [&] { return testing_support::readFile(work / logName).find("The download arrived damaged twice.") != std::string::npos; },
        60s))
        << "the first run did not fail";

    auto later = startInstaller();
    const auto quit = first->waitFor(20s);
    ASSERT_TRUE(quit) << "the ended run did not quit for the later launch";
    EXPECT_TRUE(exitedWith(*quit, 0)) << describeWaitStatus(*quit);
    expectInstalled(*later, server, release, systemApplications(), work);
    EXPECT_EQ(imageRequests(server.requests(), release),
              (std::vector<Request>{fullRequest(release), fullRequest(release), fullRequest(release)}));
}

// Without a window manager, the run brought forward must bring its open question above its window.
TEST_F(OneRun, ALaunchWhileTheAlertIsOpenBringsTheAlertForward) {
    installDirectly(publish({.version = "1.0"}), systemApplications());
    auto runningCopy = startDemo(systemApplications() / "Tavrino.app");
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto first = startInstallerOnDisplay();
    ASSERT_TRUE(display->awaitAlert(60s)) << "no alert asked to close the running copy";
    display->cover();
    ASSERT_FALSE(display->alertOnTop());

    auto later = startInstallerOnDisplay();
    expectHandedOver(*later);
    EXPECT_TRUE(eventually([&] { return display->alertOnTop(); }, 20s)) << "the alert stayed behind";
    EXPECT_TRUE(runningCopy->running());
    expectEndsOnSigterm(*first);
}

// A socket of another user's on the lock's abstract name can keep this user's launch from running
// only where the session names no runtime folder, and never make it hand over: that launch says in
// its window that it cannot run, and touches nothing. Where the session names one, the launch runs.
TEST_F(OneRun, AnotherUsersSocketOnTheLocksNameKeepsOutOnlyALaunchWithoutARuntimeFolder) {
    if (!testing_support::AsOrdinaryUser::runningAsRoot()) GTEST_SKIP() << "needs root to be another user";
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    const auto squatter = testing_support::listenAsAnotherUser(platform::runLockName(::geteuid(), work));
    ASSERT_GE(squatter.get(), 0);
    {
        SCOPED_TRACE("no runtime folder");
        auto launch = startInstaller(
            {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display->name()}, {"XDG_RUNTIME_DIR", std::nullopt}});
        EXPECT_TRUE(eventually([&] { return hasAWindow(*launch); }, 20s)) << "the launch showed no window";
        EXPECT_TRUE(launch->running()) << "the launch did not stay to say why";
        EXPECT_EQ(server.requests(), std::vector<Request>{});
        EXPECT_EQ(itemAt(work), "nothing") << "the launch made its working directory";
        expectEndsOnSigterm(*launch);
    }
    SCOPED_TRACE("a runtime folder");
    auto launch = startInstaller();
    expectInstalled(*launch, server, release, systemApplications(), work);
}

}  // namespace
}  // namespace e2e
