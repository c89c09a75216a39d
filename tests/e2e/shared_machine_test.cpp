// A machine shared with other users, some of whom hold what the installer needs or try to: locks on
// the Applications folder, a run of another user that stops while it installs, a password in a
// proxy setting, an old copy that cannot be removed, a driver that stops answering, and mounts at
// the names the download needs. The install completes, or ends with a sentence that is true and
// whose advice works, and nothing is left behind.

#include <sys/mount.h>

#include "platform/temporary_folder.h"
#include "tests/e2e/fixture.h"
#include "tests/support/fixed_item.h"
#include "tests/support/lock_holder.h"
#include "tests/support/test_mount.h"

namespace e2e {
namespace {

constexpr uid_t nobody = 65534;

// The lines of the run log that begin with prefix.
std::vector<std::string> linesStartingWith(const fs::path& log, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : runLogLines(log))
        if (line.starts_with(prefix)) found.push_back(line);
    return found;
}

std::string failureSentence(const std::string& sentence) { return "failure \"" + sentence + "\""; }

class SharedMachine : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        fs::create_directories(userFolder);
        writeRandomFile(userFolder / "notes.txt", 5000);
        userFolderDigest = sha256Of(userFolder / "notes.txt");
    }

    // Ends a run that rests on screen with SIGTERM; true when it exits 0 within two seconds.
    static bool endsWithinTwoSeconds(Child& installer) {
        installer.signal(SIGTERM);
        const auto status = installer.waitFor(2s);
        return status && exitedWith(*status, 0);
    }

    // The run of nobody, with a home of its own, into the system folder that both may write to.
    std::unique_ptr<Child> startNobodysInstaller() {
        for (const fs::path& folder : {nobodysHome, nobodysRuntime}) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all);
            if (::chown(folder.c_str(), nobody, nobody) != 0) throw std::runtime_error("cannot hand over " + folder.string());
        }
        fs::permissions(root.path(), fs::perms(0755));
        fs::permissions(systemApplications(), fs::perms::all);
        fs::permissions(faults, fs::perms::all);
        launcher = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                    "--clear-groups"};
        auto run = startInstaller({{"HOME", nobodysHome.string()}, {"XDG_RUNTIME_DIR", nobodysRuntime.string()}});
        launcher.clear();
        return run;
    }

    const fs::path userFolder = home / "Documents";
    const fs::path nobodysHome = root / "nobody";
    const fs::path nobodysRuntime = root / "nobody-runtime";
    std::string userFolderDigest;
};

// Someone who may not write into the Applications folder holds every lock there is on it, for as
// long as the run takes: it delays nothing.
TEST_F(SharedMachine, AUserWhoCannotWriteTheFolderHoldingItDelaysNothing) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to hold the folder as nobody";
    fs::permissions(root.path(), fs::perms(0755));
    fs::permissions(systemApplications(), fs::perms(0755));
    const testing_support::LockHolder holder(systemApplications(), nobody);
    ASSERT_TRUE(holder.ok());
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    EXPECT_TRUE(linesStartingWith(work / logName, "status \"Waiting").empty());
}

// nobody's run holds the folder while it installs, and is then stopped. root's run says that it
// waits for another installation, which is true; quit meanwhile, it ends at once, detached, with
// the download kept whole. nobody's run, once it goes on, installs.
TEST_F(SharedMachine, AStoppedRunOfAnotherUserIsWaitedForWithATrueSentenceAndQuitEndsTheWait) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run one installer as nobody";
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    testing_support::writeFile(faults / "ditto.hold", "");
    auto nobodys = startNobodysInstaller();
    ASSERT_TRUE(eventually([&] { return fs::exists(faults / "ditto.holding"); }, 60s)) << "nobody's copy did not start";
    nobodys->signal(SIGSTOP);

    auto installer = startInstaller();
    ASSERT_TRUE(eventually(
        [&] {
            return !linesStartingWith(work / logName, "status \"Waiting for another installation into " +
                                                          systemApplications().filename().string() + " to finish…\"")
                        .empty();
        },
        60s))
        << "the run did not say that it waits";
    EXPECT_TRUE(endsWithinTwoSeconds(*installer)) << "the wait did not end on SIGTERM";
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{release.imageName + ".part", logName}));
    EXPECT_EQ(sha256Of(work / (release.imageName + ".part")), sha256Of(release.image));
    const fs::path mountPoint = platform::mounts::tablePath(work / ("mount-" + std::to_string(installer->pid())));
    EXPECT_FALSE(platform::mounts::at(platform::mounts::current(), mountPoint)) << "root's volume is still attached";
    EXPECT_TRUE(linesStartingWith(work / logName, "failure ").empty());

    nobodys->signal(SIGCONT);
    fs::remove(faults / "ditto.hold");
    const auto status = nobodys->waitFor(120s);
    ASSERT_TRUE(status) << "nobody's run did not end";
    EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
    EXPECT_EQ(treeOf(systemApplications() / "Tavrino.app"), treeOf(release.bundle));
    EXPECT_EQ(namesIn(systemApplications()), std::vector<std::string>{"Tavrino.app"});
    expectNothingMounted();
    EXPECT_EQ(sha256Of(userFolder / "notes.txt"), userFolderDigest);
}

struct ProxySetting {
    const char* name;
    std::string value;  // "PORT" stands for the port of a proxy that refuses everyone
    std::string secret;
};

void PrintTo(const ProxySetting& setting, std::ostream* out) { *out << setting.name; }

class ProxyWithCredentials : public SharedMachine, public ::testing::WithParamInterface<ProxySetting> {};

// The transport's words for a proxy it cannot use quote the setting; the log, which users send to
// support, never holds the password or the user name, on any attempt, whatever the setting looks
// like, and still says why the manifest did not come.
TEST_P(ProxyWithCredentials, NeverReachTheLog) {
    std::string setting = GetParam().value;
    std::optional<Child> proxy;
    if (const auto at = setting.find("PORT"); at != std::string::npos) {
        proxy.emplace(std::vector<std::string>{"/usr/bin/python3", E2E_REFUSING_PROXY, (root / "proxy.port").string()},
                      Environment{}, root / "proxy.log");
        ASSERT_TRUE(eventually([&] { return fs::exists(root / "proxy.port"); }, 20s)) << "the proxy did not start";
        setting.replace(at, 4, testing_support::readFile(root / "proxy.port"));
    }
    auto installer = startInstaller({{"https_proxy", setting}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
    ASSERT_TRUE(eventually([&] { return !linesStartingWith(work / logName, "manifest ended: no reply came: ").empty(); }, 30s))
        << "no attempt ended";
    ASSERT_TRUE(endsWithinTwoSeconds(*installer));

    const std::string log = testing_support::readFile(work / logName);
    EXPECT_EQ(log.find(GetParam().secret), std::string::npos) << log;
    EXPECT_EQ(log.find("alice"), std::string::npos) << log;
    for (const std::string& line : linesStartingWith(work / logName, "manifest ended: no reply came: "))
        EXPECT_GT(line.size(), std::string("manifest ended: no reply came: ").size()) << "no reason given";
}

INSTANTIATE_TEST_SUITE_P(
    Installer, ProxyWithCredentials,
    ::testing::Values(ProxySetting{"WithAnUnknownScheme", "socks6://alice:Pw-scheme@127.0.0.1:1080", "Pw-scheme"},
                      ProxySetting{"WithAPortOutOfRange", "http://alice:Pw-port@127.0.0.1:99999", "Pw-port"},
                      ProxySetting{"WithoutAScheme", "alice:Pw-bare@127.0.0.1:99999", "Pw-bare"},
                      ProxySetting{"ThatRefusesTheConnection", "http://alice:Pw-refused@127.0.0.1:1", "Pw-refused"},
                      // The credentials travel, base64-encoded, in the CONNECT request.
                      ProxySetting{"ThatAsksForOtherCredentials", "http://alice:Pw-407@127.0.0.1:PORT",
                                   "YWxpY2U6UHctNDA3"}),
    [](const ::testing::TestParamInfo<ProxySetting>& param) { return std::string(param.param.name); });

struct OldCopyCase {
    const char* name;
    // Makes the installed copy one that cannot be removed; returns what undoes it, or nothing where
    // that cannot be done here.
    std::function<std::shared_ptr<void>(const fs::path& copy, const fs::path& userFolder)> plant;
};

void PrintTo(const OldCopyCase& c, std::ostream* out) { *out << c.name; }

class UnremovableOldCopy : public SharedMachine, public ::testing::WithParamInterface<OldCopyCase> {};

// An old copy with something in it that cannot be removed stays whole and named, and the run says
// to move it to the Trash; once the user does so, the next run installs.
TEST_P(UnremovableOldCopy, StaysWholeAndTheAdviceWorks) {
    // The Trash of the folder's volume, outside the places where the checks look for mounts. It goes
    // last, once what was planted is undone.
    const platform::TemporaryFolder trash("trash", systemApplications().parent_path());
    const Release old = publish({.version = "1.0"});
    const Release release = publish({.version = "2.0"});
    installDirectly(old, systemApplications());
    const fs::path installedCopy = systemApplications() / "Tavrino.app";
    const auto planted = GetParam().plant(installedCopy, userFolder);
    if (!planted) GTEST_SKIP() << "cannot be planted here (needs root)";
    const Tree oldTree = treeOf(installedCopy);
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));

    auto installer = startInstaller();
    expectRestsOnScreen(*installer, server);
    EXPECT_FALSE(linesStartingWith(work / logName,
                                   failureSentence("Could not replace the Tavrino already in " +
                                                   systemApplications().filename().string() +
                                                   ". Move it to the Trash, then open the installer again."))
                     .empty());
    EXPECT_EQ(namesIn(systemApplications()), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(treeOf(installedCopy), oldTree);
    EXPECT_EQ(sha256Of(userFolder / "notes.txt"), userFolderDigest);

    fs::rename(installedCopy, trash / "Tavrino.app");
    auto next = startInstaller();
    expectInstalled(*next, server, release, systemApplications(), work);
    EXPECT_EQ(treeOf(trash / "Tavrino.app"), oldTree);
    EXPECT_EQ(imageRequests(server.requests(), release), std::vector<Request>{fullRequest(release)});
    // A mount moves with the folder it is in; wherever it went, it goes before the folders do.
    for (const fs::path& folder : {trash.path(), systemApplications()})
        for (const auto& mount : platform::mounts::within(platform::mounts::current(), platform::mounts::tablePath(folder)))
            ::umount2(mount.point.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, UnremovableOldCopy,
    ::testing::Values(
        OldCopyCase{"WithAnImmutableFile",
                    [](const fs::path& copy, const fs::path&) -> std::shared_ptr<void> {
                        auto item = std::make_shared<testing_support::FixedItem>(
                            copy / "Contents" / "Info.plist", testing_support::FixedItem::Kind::immutable);
                        return item->ok() ? item : nullptr;
                    }},
        OldCopyCase{"WithAUsersFolderMountedInside",
                    [](const fs::path& copy, const fs::path& userFolder) -> std::shared_ptr<void> {
                        auto mount = std::make_shared<testing_support::TestMount>(
                            userFolder.string(), copy / "Contents" / "Resources", nullptr, MS_BIND);
                        return mount->ok() ? mount : nullptr;
                    }}),
    [](const ::testing::TestParamInfo<OldCopyCase>& param) { return std::string(param.param.name); });

// The run's own driver stops in the middle of a request of ditto's, which then cannot end, not even
// killed, while the request waits. Quit then, the run cuts its volume off from the driver first, so
// ditto ends with the others: no tool is left, the volume is detached, the download is kept.
TEST_F(SharedMachine, ADriverThatStopsDuringTheCopyLeavesNoToolBehind) {
    const testing_support::FuseControl control;
    if (!control.ok()) GTEST_SKIP() << control.reason();
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    testing_support::writeFile(faults / "codesign.hold", "");
    auto installer = startInstaller();
    ASSERT_TRUE(eventually([&] { return fs::exists(faults / "codesign.holding"); }, 60s)) << "codesign did not run";
    const auto drivers = tools::volume::driversBelow(fs::canonical(work));
    ASSERT_EQ(drivers.size(), 1u);

    Child stopper({E2E_STOP_SERVING_DRIVER, std::to_string(drivers.front()), "30"}, {}, root / "stopper.log");
    fs::remove(faults / "codesign.hold");
    const auto stopped = stopper.waitFor(40s);
    if (stopped && exitedWith(*stopped, 3)) GTEST_SKIP() << "the driver cannot be traced here";
    ASSERT_TRUE(stopped && exitedWith(*stopped, 0)) << testing_support::readFile(root / "stopper.log");
    std::istringstream held(testing_support::readFile(root / "stopper.log"));
    pid_t sender = 0;
    held >> sender;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(sender) + "/exe"), toolFolder() / "real" / "ditto")
        << "the held request is not ditto's";

    EXPECT_TRUE(endsWithinTwoSeconds(*installer)) << "the run did not end within two seconds";
    EXPECT_TRUE(eventually([&] { return processesNaming(toolFolder()).empty(); }, 2s)) << "a tool outlived the run";
    expectNothingMounted();
    EXPECT_EQ(namesIn(systemApplications()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{release.imageName + ".part", logName}));
    EXPECT_EQ(sha256Of(work / (release.imageName + ".part")), sha256Of(release.image));
}

class MountedAtADownloadName : public SharedMachine, public ::testing::WithParamInterface<bool> {};

// A user's file bind-mounted at the part file's name or the image's: the run ends before it asks
// for the image, saying what is in the way and what clears it, and leaves the working directory,
// the file and the mount as they were, so every later run says the same.
TEST_P(MountedAtADownloadName, IsNamedAsTheCause) {
    const Release release = publish({.version = "2.0"});
    const std::string name = GetParam() ? release.imageName + ".part" : release.imageName;
    fs::create_directories(work);
    const fs::path point = work / name;
    testing_support::writeFile(point, "");
    const testing_support::TestMount bound((userFolder / "notes.txt").string(), point, nullptr, MS_BIND);
    if (!bound.ok()) GTEST_SKIP() << bound.reason();
    plantedMounts.push_back(point);
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    expectRestsOnScreen(*installer, server);
    EXPECT_FALSE(linesStartingWith(work / logName,
                                   failureSentence("Something else is mounted at " + name +
                                                   " in the folder installer. Restart your computer, then open the "
                                                   "installer again."))
                     .empty());
    EXPECT_EQ(imageRequests(server.requests(), release), std::vector<Request>{});
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{name, logName}));
    EXPECT_EQ(sha256Of(point), userFolderDigest);
    EXPECT_EQ(sha256Of(userFolder / "notes.txt"), userFolderDigest);
}

INSTANTIATE_TEST_SUITE_P(Installer, MountedAtADownloadName, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "AtThePartFilesName" : "AtTheImagesName");
                         });

}  // namespace
}  // namespace e2e
