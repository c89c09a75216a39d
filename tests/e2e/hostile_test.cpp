// The real installer tried as an attacker or a crash would try it: things planted in the working
// directory and the Applications folder, servers that misbehave, and kills at each step of the
// installation. Whatever happens, nothing of the user's outside the installer's own names changes.

#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>

#include <functional>

#include "tests/e2e/fixture.h"
#include "tests/support/test_mount.h"

namespace e2e {
namespace {

// Where the cases plant things: the working directory and the user's own file and application.
struct Places {
    fs::path work, userFile, userFolder;
};

enum class Outcome { installed, restsOnScreen };

class Hostile : public EndToEnd {
public:
    Places places() const { return {work, userFile, userFolder}; }

protected:
    // The run ends as a case says: installed, with the image fetched once and whole, or at rest on
    // screen after a failure. Either way nothing of the user's has changed.
    void expectOutcome(Outcome outcome, Child& installer, const Server& server, const Release& release) {
        if (outcome == Outcome::installed) {
            expectInstalled(installer, server, release, systemApplications(), work);
            EXPECT_EQ(imageRequests(server.requests(), release), std::vector<Request>{fullRequest(release)});
        } else {
            expectRestsOnScreen(installer, server);
        }
        EXPECT_EQ(victims(), victimsBefore) << "something of the user's changed";
    }

    void SetUp() override {
        EndToEnd::SetUp();
        fs::create_directories(userFile.parent_path());
        writeRandomFile(userFile, 5000);
        installDirectly(publish({.version = "0.9"}), userFolder);
        victimsBefore = victims();
        fs::create_directories(work);
    }

    // A file and an application of the user's, outside everything the installer may change.
    std::string victims() {
        std::string state = sha256Of(userFile);
        for (const auto& [path, item] : treeOf(userFolder / "Tavrino.app")) state += "|" + path + " " + item;
        return state;
    }

    const fs::path userFile = home / "Documents" / "notes.txt";
    const fs::path userFolder = home / "Projects";
    std::string victimsBefore;
};

struct PlantedCase {
    const char* name;
    std::function<void(const Places&, const Release&)> plant;
    json imageReply;
    Outcome outcome;
};

void PrintTo(const PlantedCase& planted, std::ostream* out) { *out << planted.name; }

class Planted : public Hostile, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(Planted, ChangesNothingOfTheUsers) {
    const Release release = publish({.version = "2.0"});
    GetParam().plant(places(), release);
    FixtureServer server(root / "server", routes(release, json::array({image(release, GetParam().imageReply)})));
    auto installer = startInstaller();
    expectOutcome(GetParam().outcome, *installer, server, release);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, Planted,
    ::testing::Values(
        // Measured through the link, the user's file would have been continued with a range and the
        // image appended to it (206), or emptied and overwritten (200).
        PlantedCase{"PartFileLinksToAUserFileAndTheServerHonoursRanges",
                    [](const Places& at, const Release& r) { fs::create_symlink(at.userFile, at.work / (r.imageName + ".part")); },
                    json::object(), Outcome::installed},
        PlantedCase{"PartFileLinksToAUserFileAndTheServerIgnoresRanges",
                    [](const Places& at, const Release& r) { fs::create_symlink(at.userFile, at.work / (r.imageName + ".part")); },
                    json{{"range", "ignore"}}, Outcome::installed},
        // Opening a pipe with no writer would block the window for ever.
        PlantedCase{"PartFileIsAPipe",
                    [](const Places& at, const Release& r) {
                        ASSERT_EQ(::mkfifo((at.work / (r.imageName + ".part")).c_str(), 0600), 0);
                    },
                    json::object(), Outcome::installed},
        PlantedCase{"PartFileIsAFolder",
                    [](const Places& at, const Release& r) { fs::create_directories(at.work / (r.imageName + ".part") / "x"); },
                    json::object(), Outcome::installed},
        PlantedCase{"ImageNameLinksToAUserFile",
                    [](const Places& at, const Release& r) { fs::create_symlink(at.userFile, at.work / r.imageName); },
                    json::object(), Outcome::installed},
        // A hard link shares the user's bytes: resumed into, the user's file would have grown by the
        // rest of the image. Its name is removed, and the download starts from byte 0.
        PlantedCase{"PartFileIsAHardLinkToAUserFile",
                    [](const Places& at, const Release& r) {
                        fs::create_hard_link(at.userFile, at.work / (r.imageName + ".part"));
                    },
                    json::object(), Outcome::installed},
        PlantedCase{"ImageNameIsAHardLinkToAUserFile",
                    [](const Places& at, const Release& r) { fs::create_hard_link(at.userFile, at.work / r.imageName); },
                    json::object(), Outcome::installed},
        PlantedCase{"InstalledCopyLinksToAUserApplication",
                    [](const Places& at, const Release&) {
                        fs::create_directory_symlink(at.userFolder / "Tavrino.app", systemApplications() / "Tavrino.app");
                    },
                    json::object(), Outcome::installed},
        PlantedCase{"StagingNameLinksToAUserApplication",
                    [](const Places& at, const Release&) {
                        fs::create_directory_symlink(at.userFolder / "Tavrino.app",
                                                     systemApplications() / ".Tavrino-installing.app");
                    },
                    json::object(), Outcome::installed},
        // The run log is opened as the part file is, but only ever left as it is when it is not a
        // regular file of its own: the run goes on without it.
        PlantedCase{"LogLinksToAUserFile",
                    [](const Places& at, const Release&) { fs::create_symlink(at.userFile, at.work / logName); },
                    json::object(), Outcome::installed},
        PlantedCase{"LogLinksToANewFileInAUserApplication",
                    [](const Places& at, const Release&) {
                        fs::create_symlink(at.userFolder / "Tavrino.app/Contents/log", at.work / logName);
                    },
                    json::object(), Outcome::installed},
        PlantedCase{"LogIsAHardLinkToAUserFile",
                    [](const Places& at, const Release&) { fs::create_hard_link(at.userFile, at.work / logName); },
                    json::object(), Outcome::installed},
        PlantedCase{"LogIsAPipe",
                    [](const Places& at, const Release&) { ASSERT_EQ(::mkfifo((at.work / logName).c_str(), 0600), 0); },
                    json::object(), Outcome::installed},
        PlantedCase{"LogIsAFolder",
                    [](const Places& at, const Release&) { fs::create_directories(at.work / logName / "x"); },
                    json::object(), Outcome::installed},
        // Decoded as the platform's URL loading does: the part file gets the image, not its gzip.
        PlantedCase{"ServerCompressesTheImageUnasked", [](const Places&, const Release&) {}, json{{"compress", "gzip"}},
                    Outcome::installed}),
    [](const ::testing::TestParamInfo<PlantedCase>& param) { return std::string(param.param.name); });

// Whether the user's file is planted at the older log's name as a hard link; else as a link.
class OlderLogPlanted : public Hostile, public ::testing::WithParamInterface<bool> {};

// A log at its bound is moved to the older name, whatever has that name: a link or a second name of
// the user's file loses the name, and the user's file keeps its bytes.
TEST_P(OlderLogPlanted, IsReplacedByTheFullLogAndTheUsersFileStaysAsItWas) {
    const Release release = publish({.version = "2.0"});
    std::string full;
    while (full.size() < 256 * 1024) full += "2026-12-20T08:00:00.000Z an earlier run\n";
    testing_support::writeFile(work / logName, full);
    const fs::path older = work / (logName + ".1");
    if (GetParam())
        fs::create_hard_link(userFile, older);
    else
        fs::create_symlink(userFile, older);
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    const auto status = installer->waitFor(120s);
    ASSERT_TRUE(status) << "the run did not end by itself";
    EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
    EXPECT_EQ(treeOf(systemApplications() / "Tavrino.app"), treeOf(release.bundle));
    EXPECT_EQ(victims(), victimsBefore) << "something of the user's changed";
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{logName, older.filename().string()}));
    EXPECT_EQ(fs::symlink_status(older).type(), fs::file_type::regular);
    EXPECT_EQ(fs::hard_link_count(older), 1u);
    EXPECT_TRUE(testing_support::readFile(older) == full) << "the older log is not the full one";
    const auto lines = runLogLines(work / logName);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("run: install-tavrino ")) << lines.front();
}

INSTANTIATE_TEST_SUITE_P(Installer, OlderLogPlanted, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "HardLinkToAUserFile" : "LinkToAUserFile";
                         });

// "mount-" and a number no process can have: the mount point of a run that has ended.
const std::string staleMountPoint = "mount-999999999";

struct MountedCase {
    const char* name;
    std::function<fs::path(const Places&, const Release&)> where;
    Outcome outcome;
};

void PrintTo(const MountedCase& mounted, std::ostream* out) { *out << mounted.name; }

class UserFolderMounted : public Hostile, public ::testing::WithParamInterface<MountedCase> {};

// The user's folder bind-mounted at a name the installer removes: a bind mount from the same file
// system has the device of the folder it is in, so only the kernel's mount attributes or the mount
// table tell it. Whatever the run does, it never enters the mount: the folder and the mount stay as
// they were. Where the mount holds a name the run needs, it ends with a failure instead.
TEST_P(UserFolderMounted, ChangesNothingOfTheUsers) {
    const Release release = publish({.version = "2.0"});
    const fs::path point = GetParam().where(places(), release);
    fs::create_directory(point);
    const testing_support::TestMount bound(userFolder.string(), point, nullptr, MS_BIND);
    if (!bound.ok()) GTEST_SKIP() << bound.reason();
    plantedMounts.push_back(point);
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    expectOutcome(GetParam().outcome, *installer, server, release);
    EXPECT_TRUE(platform::mounts::at(platform::mounts::current(), platform::mounts::tablePath(point)))
        << "the mount was taken away";
}

INSTANTIATE_TEST_SUITE_P(
    Installer, UserFolderMounted,
    ::testing::Values(
        MountedCase{"AtAStaleMountPoint", [](const Places& at, const Release&) { return at.work / staleMountPoint; },
                    Outcome::installed},
        MountedCase{"AtAnotherReleasesImageName",
                    [](const Places& at, const Release&) { return at.work / "Tavrino-1.0.dmg"; }, Outcome::installed},
        // The part file cannot be written: "Could not write to your disk. Check that it has free space."
        MountedCase{"AtThePartFileName",
                    [](const Places& at, const Release& r) { return at.work / (r.imageName + ".part"); },
                    Outcome::restsOnScreen},
        // The download cannot take the image's name: "Could not prepare the download for installing."
        MountedCase{"AtTheImageName", [](const Places& at, const Release& r) { return at.work / r.imageName; },
                    Outcome::restsOnScreen}),
    [](const ::testing::TestParamInfo<MountedCase>& param) { return std::string(param.param.name); });

// Whether the process is stopped, from /proc/PID/stat.
bool isStopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && line.compare(end, 4, ") T ") == 0;
}

class ForeignVolume : public Hostile, public ::testing::WithParamInterface<bool> {};

// A volume that is not the installer's at a stale mount point: a squashfuse of an image elsewhere,
// which the user mounted there, running or stopped (SIGSTOP; then any look inside the volume, its
// top folder's attributes included, would wait for ever). The run finds its source in the mount
// table, never looks inside, leaves the volume mounted and its driver as it was, and installs.
TEST_P(ForeignVolume, AtAStaleMountPointIsLeftAsItIsAndTheRunInstalls) {
    const bool stopped = GetParam();
    const Release release = publish({.version = "2.0"});
    const Release foreign = publish({.version = "1.5"});
    const std::string& reason = testing_support::privateMountNamespace();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const fs::path point = work / staleMountPoint;
    fs::create_directory(point);
    run({"/usr/bin/squashfuse", "-o", "ro", foreign.image.string(), fs::canonical(point).string()}, publishLog);
    const std::vector<pid_t> driver = tools::volume::driversBelow(fs::canonical(point));
    ASSERT_EQ(driver.size(), 1u);
    if (stopped) {
        ASSERT_EQ(::kill(driver.front(), SIGSTOP), 0);
    }
    plantedMounts.push_back(point);

    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    const auto mount = platform::mounts::at(platform::mounts::current(), platform::mounts::tablePath(point));
    ASSERT_TRUE(mount) << "the volume was detached";
    EXPECT_EQ(mount->type, "fuse.squashfuse");
    EXPECT_EQ(tools::volume::driversBelow(fs::canonical(work)), driver) << "its driver was ended";
    EXPECT_EQ(isStopped(driver.front()), stopped);
    EXPECT_EQ(victims(), victimsBefore);
}

INSTANTIATE_TEST_SUITE_P(Installer, ForeignVolume, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "WithItsDriverStopped" : "WithItsDriverRunning");
                         });

// A run killed while its image was attached left the volume at its mount point, and its driver has
// since been stopped: the next run tells the volume by its source in the mount table, detaches it
// and ends the driver without ever waiting on it, and installs.
TEST_F(Hostile, ALeftoverVolumeWhoseDriverIsStoppedIsDetachedWithoutWaiting) {
    const Release release = publish({.version = "2.0"});
    const Release older = publish({.version = "1.5"});
    const std::string& reason = testing_support::privateMountNamespace();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const fs::path point = work / staleMountPoint;
    fs::create_directory(point);
    fs::copy_file(older.image, work / older.imageName);
    run({tool("hdiutil"), "attach", (work / older.imageName).string(), "-nobrowse", "-readonly", "-noautoopen",
         "-mountpoint", point.string()},
        publishLog);
    const std::vector<pid_t> driver = tools::volume::driversBelow(fs::canonical(point));
    ASSERT_EQ(driver.size(), 1u);
    ASSERT_EQ(::kill(driver.front(), SIGSTOP), 0);

    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work,
                    {"hdiutil detach 0", "hdiutil attach 0", "codesign 0", "ditto 0", "hdiutil detach 0"});
    EXPECT_EQ(victims(), victimsBefore);
}

// Under umask 000 the folders the installer makes would be open to every local user, who could plant
// the links, hard links and mounts of the cases above there. They are the user's alone, also the
// working directory made for the toolkit's private runtime folder where the session names none.
TEST_F(Hostile, UnderUmask000TheFoldersItMakesAreTheUsersAlone) {
    const Release release = publish({.version = "2.0"});
    fs::remove_all(home / ".local");
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    launcher = {"/bin/sh", "-c", "umask 000 && exec \"$0\" \"$@\""};
    auto installer = startInstaller({{"XDG_RUNTIME_DIR", std::nullopt}});
    expectInstalled(*installer, server, release, systemApplications(), work);
    for (const fs::path& folder : {home / ".local", home / ".local/share", home / ".local/share/Quorvel", work}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    }
    EXPECT_EQ(victims(), victimsBefore);
}

TEST_F(Hostile, ADanglingInstalledCopyIsLeftAsItWasWithTheNewCopyBesideIt) {
    const Release release = publish({.version = "2.0"});
    fs::create_directory_symlink(userFolder / "Gone.app", systemApplications() / "Tavrino.app");
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    expectRestsOnScreen(*installer, server);
    EXPECT_EQ(fs::read_symlink(systemApplications() / "Tavrino.app"), userFolder / "Gone.app");
    EXPECT_EQ(treeOf(systemApplications() / ".Tavrino-installing.app"), treeOf(release.bundle));
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{release.imageName + ".part", logName}));
    EXPECT_FALSE(fs::exists(userFolder / "Gone.app"));
}

// An image made by hand, with no signature at all, whose volume holds what layOut puts in it beside
// a filler that keeps it over the installer's smallest size; served with a faithful manifest.
Release handMadeRelease(const fs::path& folder, const std::function<void(const fs::path& volume)>& layOut) {
    Release release;
    release.imageName = "Tavrino-6.6.dmg";
    release.image = folder / "downloads" / release.imageName;
    release.manifest = folder / "downloads" / "latest.json";
    const fs::path volume = folder / "volume";
    fs::create_directories(volume);
    fs::create_directories(release.image.parent_path());
    writeRandomFile(volume / "filler.bin", 1500000);
    layOut(volume);
    run({"/usr/bin/mksquashfs", volume.string(), release.image.string(), "-all-root", "-noappend", "-quiet",
         "-no-progress"},
        folder / "mksquashfs.log");
    release.size = sizeOf(release.image);
    const json entry = {{"name", release.imageName}, {"size", release.size}, {"sha256", sha256Of(release.image)}};
    testing_support::writeFile(release.manifest,
                               json{{"version", "6.6"}, {"files", {{"arm64", entry}, {"x86_64", entry}}}}.dump());
    return release;
}

struct ReachingCase {
    const char* name;
    std::function<void(const fs::path& volume, const fs::path& installedCopy)> layOut;
    std::vector<std::string> toolRuns;
};

void PrintTo(const ReachingCase& reaching, std::ostream* out) { *out << reaching.name; }

class ImageReachingOutOfItself : public Hostile, public ::testing::WithParamInterface<ReachingCase> {};

// A server could otherwise make the installer delete the installed copy: codesign would check the
// genuine copy through the link and pass, and placement would then replace the copy by a link to
// itself. Such an image is refused, and the installed copy stays as it was.
TEST_P(ImageReachingOutOfItself, IsRefusedAndTheInstalledCopyStaysAsItWas) {
    const Release old = publish({.version = "1.0"});
    installDirectly(old, systemApplications());
    const fs::path installedCopy = systemApplications() / "Tavrino.app";
    const Release release = handMadeRelease(root / "hand-made", [&](const fs::path& volume) {
        GetParam().layOut(volume, installedCopy);
    });
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    expectRestsOnScreen(*installer, server);
    EXPECT_EQ(toolsRunBy(installer->pid()), GetParam().toolRuns);
    EXPECT_EQ(fs::symlink_status(installedCopy).type(), fs::file_type::directory);
    EXPECT_EQ(treeOf(installedCopy), treeOf(old.bundle));
    EXPECT_EQ(namesIn(systemApplications()), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(namesIn(work), std::vector<std::string>{logName}) << "the refused download is not deleted";
    EXPECT_EQ(victims(), victimsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, ImageReachingOutOfItself,
    ::testing::Values(
        ReachingCase{"TopOfTheVolumeLinksToTheInstalledCopy",
                     [](const fs::path& volume, const fs::path& installed) {
                         fs::create_directory_symlink(installed, volume / "Tavrino.app");
                     },
                     {"hdiutil attach 0", "hdiutil detach 0"}},
        ReachingCase{"BundleContentsLinkToTheInstalledCopy",
                     [](const fs::path& volume, const fs::path& installed) {
                         fs::create_directory(volume / "Tavrino.app");
                         fs::create_directory_symlink(installed / "Contents", volume / "Tavrino.app" / "Contents");
                     },
                     {"hdiutil attach 0", "codesign 1", "hdiutil detach 0"}}),
    [](const ::testing::TestParamInfo<ReachingCase>& param) { return std::string(param.param.name); });

// Manifests that pass a lax reading but would break the download: the installer keeps waiting for
// an acceptable one and never asks for an image.
TEST_F(Hostile, ManifestsThatWouldBreakTheDownloadAreNeverTakenUp) {
    const Release release = publish({.version = "2.0"});
    json manifest = json::parse(testing_support::readFile(release.manifest));
    const std::string longName = std::string(247, 'n') + ".dmg";
    for (auto& [processor, entry] : manifest["files"].items()) entry["name"] = longName;
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"a name whose part file name does not fit", manifest.dump()},
        {"garbage after a NUL", testing_support::readFile(release.manifest) + std::string(1, '\0') + "garbage"},
    };
    int attempt = 0;
    for (const auto& [what, body] : bodies) {
        SCOPED_TRACE(what);
        const fs::path folder = root / ("server-" + std::to_string(++attempt));
        fs::create_directories(folder);
        testing_support::writeFile(folder / "latest.json", body);
        json script = json::object();
        script["/downloads/latest.json"] = json::array({json{{"body_file", (folder / "latest.json").string()}}});
        FixtureServer server(folder, script);
        auto installer = startInstaller();
        // Two refusals 5 s apart, and nothing else asked for.
        ASSERT_TRUE(eventually([&] { return server.requests().size() >= 2; }, 30s));
        for (const Request& request : server.requests()) EXPECT_EQ(request, manifestRequest);
        EXPECT_EQ(namesIn(work), std::vector<std::string>{logName});
        installer->signal(SIGTERM);
        ASSERT_TRUE(installer->waitFor(20s));
    }
}

// Watches every folder of a tree for the first deletion in it: the moment the old copy, wherever
// it is by then, is being deleted.
class DeletionWatch {
public:
    explicit DeletionWatch(const fs::path& tree) : watch_(::inotify_init1(IN_CLOEXEC)) {
        if (watch_ < 0) throw std::runtime_error("cannot watch " + tree.string());
        add(tree);
        for (const auto& entry : fs::recursive_directory_iterator(tree))
            if (entry.is_directory() && !entry.is_symlink()) add(entry.path());
    }
    ~DeletionWatch() { ::close(watch_); }
    DeletionWatch(const DeletionWatch&) = delete;
    DeletionWatch& operator=(const DeletionWatch&) = delete;

    // Kills the process as soon as something is deleted; false when nothing was within timeout.
    bool killOnDeletion(Child& process, milliseconds timeout) {
        pollfd ready{watch_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
        process.signal(SIGKILL);
        return true;
    }

private:
    void add(const fs::path& folder) {
        if (::inotify_add_watch(watch_, folder.c_str(), IN_DELETE) < 0)
            throw std::runtime_error("cannot watch " + folder.string());
    }

    int watch_;
};

enum class Moment { afterAttach, afterCopy, whileTheOldCopyIsDeleted };

struct KillCase {
    const char* name;
    Moment moment;
};

void PrintTo(const KillCase& kill, std::ostream* out) { *out << kill.name; }

class KilledWhileInstalling : public Hostile, public ::testing::WithParamInterface<KillCase> {};

// The old copy is large, so that deleting it takes long enough to be killed in the middle of.
TEST_P(KilledWhileInstalling, LeavesAWholeCopyAndTheNextRunInstallsWithoutDownloadingAgain) {
    const Release old = publish({.version = "1.0"});
    installDirectly(old, systemApplications());
    const fs::path many = systemApplications() / "Tavrino.app" / "Contents" / "Resources" / "many";
    for (int folder = 0; folder < 40; ++folder) {
        fs::create_directories(many / std::to_string(folder));
        for (int file = 0; file < 500; ++file)
            testing_support::writeFile(many / std::to_string(folder) / std::to_string(file), "x");
    }
    const Tree oldTree = treeOf(systemApplications() / "Tavrino.app");
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));

    const Moment moment = GetParam().moment;
    // The probes of the tools kill the installer once the tool has done its work.
    if (moment == Moment::afterAttach) testing_support::writeFile(faults / "hdiutil.kill", "attach");
    if (moment == Moment::afterCopy) testing_support::writeFile(faults / "ditto.kill", "");
    {
        DeletionWatch deletions(systemApplications() / "Tavrino.app");
        auto first = startInstaller();
        if (moment == Moment::whileTheOldCopyIsDeleted) {
            ASSERT_TRUE(deletions.killOnDeletion(*first, 120s)) << "the old copy was never deleted";
        }
        const auto status = first->waitFor(120s);
        ASSERT_TRUE(status && killedBy(*status, SIGKILL)) << "the first run was not killed while installing";
    }
    // At every instant the installed copy is one whole copy: the new one once the old one is being
    // deleted, and what is left of the old one lies under the staging name.
    const Tree installedNow = treeOf(systemApplications() / "Tavrino.app");
    if (moment == Moment::whileTheOldCopyIsDeleted) {
        EXPECT_EQ(installedNow, treeOf(release.bundle));
        EXPECT_TRUE(fs::exists(systemApplications() / ".Tavrino-installing.app" / "Contents"))
            << "the kill came after the old copy had been deleted";
    } else {
        EXPECT_EQ(installedNow, oldTree);
    }
    fs::remove(faults / "hdiutil.kill");
    fs::remove(faults / "ditto.kill");

    // The second run first detaches the volume that the killed one left attached.
    auto second = startInstaller();
    expectInstalled(*second, server, release, systemApplications(), work,
                    {"hdiutil detach 0", "hdiutil attach 0", "codesign 0", "ditto 0", "hdiutil detach 0"});
    EXPECT_EQ(imageRequests(server.requests(), release), std::vector<Request>{fullRequest(release)})
        << "the download was fetched again";
    EXPECT_EQ(victims(), victimsBefore);
}

INSTANTIATE_TEST_SUITE_P(Installer, KilledWhileInstalling,
                         ::testing::Values(KillCase{"AfterAttach", Moment::afterAttach},
                                           KillCase{"AfterCopy", Moment::afterCopy},
                                           KillCase{"WhileTheOldCopyIsDeleted", Moment::whileTheOldCopyIsDeleted}),
                         [](const ::testing::TestParamInfo<KillCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace e2e
