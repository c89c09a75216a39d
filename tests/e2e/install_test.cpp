// The real installer, built with the e2e settings, run as a child process with its home in a
// temporary folder, against local HTTPS servers and the stand-in tools. Each test checks what a user
// would find afterwards: the Applications folders, the working directory, running programs, the
// requests the server saw and how the process ended.
//
// A run that succeeds quits by itself. A run that fails stays on screen until the user quits, and
// its offscreen window cannot be read from outside; such a run counts as ended once nothing in the
// working directory, the Applications folders or the server's log has changed for longer than the
// longest retry delay, and the test then ends it with SIGTERM.

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, CleanInstallDownloadsOnceInstallsOpensTheAppAndQuits) {
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    EXPECT_EQ(server.requests(), (std::vector<Request>{manifestRequest, fullRequest(release)}));
}

TEST_F(EndToEnd, UpgradeReplacesTheInstalledCopyAndClearsLeftovers) {
    const Release old = publish({.version = "1.0"});
    installDirectly(old, systemApplications());
    testing_support::writeFile(systemApplications() / "Tavrino.app/Contents/Resources/only-in-1.0.txt", "old");
    fs::create_directories(systemApplications() / ".Tavrino-installing.app/Contents");
    // The working directory follows XDG_DATA_HOME; an earlier release's download lies in it.
    const fs::path dataHome = root / "data";
    const fs::path workDir = dataHome / "Quorvel/installer";
    fs::create_directories(workDir);
    testing_support::writeFile(workDir / "Tavrino-1.0.dmg.part", "partial");
    testing_support::writeFile(workDir / "Tavrino-1.0.dmg", "image");

    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller({{"XDG_DATA_HOME", dataHome.string()}});
    expectInstalled(*installer, server, release, systemApplications(), workDir);
    EXPECT_FALSE(fs::exists(work)) << "the working directory ignored XDG_DATA_HOME";
    EXPECT_EQ(server.requests(), (std::vector<Request>{manifestRequest, fullRequest(release)}));
}

// The upgrade as an ordinary user, over the copy that the installer itself put in place (as root,
// every removal succeeds whatever the modes, so a root run cannot show a copy it cannot replace).
TEST_F(EndToEnd, AnOrdinaryUserUpgradesTheCopyTheInstallerPutThere) {
    if (::getuid() == 0) {
        constexpr int nobody = 65534;
        fs::permissions(root.path(), fs::perms(0755));
        for (const fs::path& folder : {home, runtime, systemApplications()})
            ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0) << folder;
        launcher = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                    "--clear-groups"};
    }
    const Release first = publish({.version = "1.0"});
    {
        FixtureServer server(root / "server-1.0", routes(first, json::array({image(first)})));
        auto installer = startInstaller();
        expectInstalled(*installer, server, first, systemApplications(), work);
    }
    // The copy it opened would be a running copy for the next run.
    for (const pid_t pid : processesRunningFrom(systemApplications())) ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([] { return processesRunningFrom(systemApplications()).empty(); }, 10s));

    const Release second = publish({.version = "2.0"});
    FixtureServer server(root / "server-2.0", routes(second, json::array({image(second)})));
    auto installer = startInstaller();
    expectInstalled(*installer, server, second, systemApplications(), work);
    struct stat installed {};
    ASSERT_EQ(::stat((systemApplications() / "Tavrino.app").c_str(), &installed), 0);
    EXPECT_EQ(installed.st_uid, ::getuid() == 0 ? 65534u : ::getuid()) << "not installed by the ordinary user";
}

TEST_F(EndToEnd, UnwritableSystemApplicationsInstallsIntoTheHomeApplicationsFolder) {
    // As root every existing folder is writable, so the system folder is made absent instead.
    fs::remove_all(systemApplications());
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, home / "Applications", work);
    EXPECT_FALSE(fs::exists(systemApplications()));
}

TEST_F(EndToEnd, ResumesAfterBeingKilledAtTenRandomMomentsOfTheDownload) {
    const Release release = publish({.version = "3.0", .extraBytes = 64 << 20});
    const fs::path www = root / "www";
    fs::create_directories(www / "downloads");
    fs::create_hard_link(release.image, www / "downloads" / release.imageName);
    fs::copy_file(release.manifest, www / "downloads/latest.json");
    WebServer server(WebServer::Kind::nginx, root / "nginx", www, 12'000'000);

    const unsigned seed = std::random_device()();
    RecordProperty("seed", static_cast<int>(seed));
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(50, 300);

    const fs::path part = work / (release.imageName + ".part");
    std::vector<std::int64_t> sizesAtKill;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round + 1));
        const std::int64_t before = std::max<std::int64_t>(sizeOf(part), 0);
        auto installer = startInstaller();
        ASSERT_TRUE(eventually([&] { return sizeOf(part) > before; }, 60s)) << "the download did not go on";
        std::this_thread::sleep_for(milliseconds(delay(random)));
        installer->signal(SIGKILL);
        const auto status = installer->waitFor(10s);
        ASSERT_TRUE(status && killedBy(*status, SIGKILL)) << "the installer was not killed mid-download";
        const std::int64_t size = sizeOf(part);
        ASSERT_LT(size, release.size) << "the kill came after the download had ended";
        ASSERT_GT(size, before);
        EXPECT_EQ(namesIn(work), (std::vector<std::string>{part.filename().string(), logName}));
        sizesAtKill.push_back(size);
    }

    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);

    // Every run after a kill asked for the bytes from the part file's size at that kill.
    std::vector<Request> expected{fullRequest(release)};
    for (const std::int64_t size : sizesAtKill) expected.push_back(rangeRequest(release, size));
    const auto offset = [](const Request& request) {
        return request.range ? std::stoll(request.range->substr(6)) : -1;
    };
    std::vector<Request> seen;
    ASSERT_TRUE(eventually([&] { return (seen = imageRequests(server.requests(), release)).size() >= 11; }, 20s));
    // nginx logs a request when it ends, and notices a killed client only at its next write.
    std::sort(seen.begin(), seen.end(), [&](const Request& a, const Request& b) { return offset(a) < offset(b); });
    EXPECT_EQ(seen, expected);
}

TEST_F(EndToEnd, RidesOutDroppedConnectionsRefusalsA416AndAServerThatIgnoresRange) {
    const Release release = publish({.version = "2.0"});
    ASSERT_GT(release.size, 1200000) << "every cut below must fall inside the image";
    FixtureServer server(root / "server",
                         routes(release, json::array({
                                             image(release, {{"cut_after", 700000}}),
                                             json{{"status", 503}, {"body", "busy"}},
                                             json{{"status", 416}, {"body", "range not satisfiable"}},
                                             image(release, {{"cut_after", 900000}}),
                                             image(release, {{"range", "ignore"}, {"cut_after", 1200000}}),
                                             image(release),
                                         })));
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    // A 416 throws the part file away; a 200 to a ranged request starts it again from its first
    // byte, so the last request continues from exactly what that reply delivered. A wrong part file
    // would have failed the digest and shown up as one more full download.
    EXPECT_EQ(imageRequests(server.requests(), release),
              (std::vector<Request>{fullRequest(release), rangeRequest(release, 700000), rangeRequest(release, 700000),
                                    fullRequest(release), rangeRequest(release, 900000),
                                    rangeRequest(release, 1200000)}));
}

TEST_F(EndToEnd, ADownloadDamagedOnceIsFetchedAgainAndInstalled) {
    const Release release = publish({.version = "2.0"});
    const fs::path damaged = damagedImage(release, root.path());
    FixtureServer server(root / "server",
                         routes(release, json::array({json{{"body_file", damaged.string()}}, image(release)})));
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    EXPECT_EQ(imageRequests(server.requests(), release),
              (std::vector<Request>{fullRequest(release), fullRequest(release)}));
}

TEST_F(EndToEnd, ADownloadDamagedTwiceEndsTheRunWithNothingKept) {
    const Release release = publish({.version = "2.0"});
    const fs::path damaged = damagedImage(release, root.path());
    FixtureServer server(root / "server", routes(release, json::array({json{{"body_file", damaged.string()}}})));
    auto installer = startInstaller();
    expectRestsOnScreen(*installer, server);
    EXPECT_EQ(imageRequests(server.requests(), release),
              (std::vector<Request>{fullRequest(release), fullRequest(release)}));
    EXPECT_EQ(namesIn(work), std::vector<std::string>{logName});
    EXPECT_EQ(namesIn(systemApplications()), std::vector<std::string>{});
}

// Releases that download and verify but must never be installed.
struct RefusedCase {
    const char* name;
    Recipe recipe;
    std::vector<std::string> tools;  // as toolsRunBy gives them
};

void PrintTo(const RefusedCase& refused, std::ostream* out) { *out << refused.name; }

class RefusedRelease : public EndToEnd, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRelease, IsDetachedDeletedAndNotInstalled) {
    const Release release = publish(GetParam().recipe);
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    expectRestsOnScreen(*installer, server);
    EXPECT_EQ(toolsRunBy(installer->pid()), GetParam().tools);
    if (GetParam().recipe.imageFault == ImageFault::none) expectMountedWhileInUse(installer->pid(), work);
    EXPECT_EQ(server.requests(), (std::vector<Request>{manifestRequest, fullRequest(release)}));
    // No image, no part file and no mount point left: the next run downloads from the beginning.
    EXPECT_EQ(namesIn(work), std::vector<std::string>{logName});
    EXPECT_EQ(namesIn(systemApplications()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(home / "Applications"));
}

// An image the disk tool refuses ends in "The download could not be opened.": attach fails, and the
// signature is never checked. The detach of the clean-up finds nothing attached.
const std::vector<std::string> refusedImage = {"hdiutil attach 1", "hdiutil detach 1"};
const std::vector<std::string> refusedSignature = {"hdiutil attach 0", "codesign 1", "hdiutil detach 0"};

INSTANTIATE_TEST_SUITE_P(
    Installer, RefusedRelease,
    ::testing::Values(
        RefusedCase{"NotASquashfsImage", {.version = "2.0", .imageFault = ImageFault::notASquashfsImage}, refusedImage},
        RefusedCase{"TruncatedImage", {.version = "2.0", .imageFault = ImageFault::truncated}, refusedImage},
        RefusedCase{"SignedByAnotherTeam", {.version = "2.0", .team = "ZZOTHER999"}, refusedSignature},
        RefusedCase{"ChangedAfterSigning", {.version = "2.0", .changedAfterSigning = true}, refusedSignature}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

TEST_F(EndToEnd, ACopyThatFailsKeepsTheDownloadAndLeavesNothingMounted) {
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    testing_support::writeFile(faults / "ditto", "");
    auto installer = startInstaller();
    expectRestsOnScreen(*installer, server);
    EXPECT_EQ(toolsRunBy(installer->pid()),
              (std::vector<std::string>{"hdiutil attach 0", "codesign 0", "ditto 1", "hdiutil detach 0"}));
    expectMountedWhileInUse(installer->pid(), work);
    // The complete download is back as the part file, for the next run to install without fetching.
    const fs::path part = work / (release.imageName + ".part");
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{part.filename().string(), logName}));
    EXPECT_EQ(sha256Of(part), sha256Of(release.image));
    EXPECT_EQ(namesIn(systemApplications()), std::vector<std::string>{});
}

TEST_F(RunningCopy, ThatQuitsWhenAskedIsReplacedAndTheNewCopyOpened) {
    const Release old = publish({.version = "1.0"});
    installDirectly(old, systemApplications());
    auto demo = startDemo(systemApplications() / "Tavrino.app");
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));

    auto installer = startInstallerOnDisplay();
    ASSERT_TRUE(display->pressKeyInAlert("Return", 60s)) << "no alert asked to close the running copy";
    const auto status = demo->waitFor(30s);
    ASSERT_TRUE(status) << "the running copy was not asked to quit";
    EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
    expectInstalled(*installer, server, release, systemApplications(), work);
}

TEST_F(RunningCopy, DecliningTheAlertKeepsTheDownloadAndTheRunningCopy) {
    const Release old = publish({.version = "1.0"});
    installDirectly(old, systemApplications());
    auto demo = startDemo(systemApplications() / "Tavrino.app");
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));

    auto installer = startInstallerOnDisplay();
    ASSERT_TRUE(display->pressKeyInAlert("Escape", 60s)) << "no alert asked to close the running copy";
    expectRestsOnScreen(*installer, server);
    EXPECT_TRUE(demo->running()) << "the running copy was closed although the user declined";
    EXPECT_EQ(toolsRunBy(installer->pid()), std::vector<std::string>{}) << "the image was attached all the same";
    EXPECT_EQ(treeOf(systemApplications() / "Tavrino.app"), treeOf(old.bundle));
    const fs::path part = work / (release.imageName + ".part");
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{part.filename().string(), logName}));
    EXPECT_EQ(sha256Of(part), sha256Of(release.image)) << "the complete download was not kept";
}

TEST_F(RunningCopy, ThatRefusesToQuitIsLeftRunningAndTheDownloadIsKept) {
    const Release old = publish({.version = "1.0", .ignoresQuit = true});
    installDirectly(old, systemApplications());
    auto demo = startDemo(systemApplications() / "Tavrino.app");
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));

    auto installer = startInstallerOnDisplay();
    ASSERT_TRUE(display->pressKeyInAlert("Return", 60s)) << "no alert asked to close the running copy";
    // Nothing changes while the installer waits for the copy to quit; once the wait is over (about
    // 15 s) the run has given up, so a copy that goes away after that no longer lets it install.
    ASSERT_TRUE(settles([&] { return stateOf(server); }, 20s, 120s));
    EXPECT_TRUE(demo->running()) << "the copy that refuses to quit was forced";
    demo->signal(SIGKILL);
    demo->waitFor(10s);
    expectRestsOnScreen(*installer, server);
    EXPECT_EQ(treeOf(systemApplications() / "Tavrino.app"), treeOf(old.bundle));
    const fs::path part = work / (release.imageName + ".part");
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{part.filename().string(), logName}));
    EXPECT_EQ(sha256Of(part), sha256Of(release.image)) << "the complete download was not kept";
    EXPECT_EQ(server.requests(), (std::vector<Request>{manifestRequest, fullRequest(release)}));
}

}  // namespace
}  // namespace e2e
