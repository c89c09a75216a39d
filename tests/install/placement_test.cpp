#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "tests/install/install_fixture.h"
#include "tests/support/fixed_item.h"
#include "tests/support/lock_holder.h"
#include "tests/support/run_log_lines.h"
#include "tests/support/test_mount.h"

namespace install_testing {
namespace {

namespace fs = std::filesystem;
using testing_support::FixedItem;
using testing_support::LockHolder;
using testing_support::readFile;
using testing_support::TestMount;
using testing_support::writeFile;

class PlacementTest : public InstallTest {
protected:
    platform::Path homeApplications() const { return platform.home / "Applications"; }

    // Every failure of this stage puts the complete download back as the part file, with the image
    // detached, no mount point and no image file left. The log names the cause, which the sentence
    // on screen may share with another.
    void expectDownloadKept(const std::string& cause) {
        EXPECT_TRUE(testing_support::holdsInOrder(logLines(), {"placement: not installed: " + cause, "failure "}));
        EXPECT_EQ(namesIn(workDir()), (std::vector<std::string>{"Tavrino-2.0.dmg.part", RunLog::fileName}));
        EXPECT_EQ(readFile(partURL()), partBytes);
        ASSERT_FALSE(toolCalls().empty());
        EXPECT_EQ(toolCalls().back(), (ToolCall{"hdiutil", {"detach", mountPoint().string(), "-force"}}));
        EXPECT_TRUE(installer.finished);
        EXPECT_EQ(detail(), supportLine);
        EXPECT_EQ(button().title(), "Quit");
    }
};

TEST_F(PlacementTest, InstallsIntoTheSystemFolderAndDeletesTheDownload) {
    runInstall();

    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), partBytes);
    EXPECT_TRUE(fs::is_directory(installedCopy(applications) / "Contents" / "MacOS"));
    EXPECT_EQ(namesIn(workDir()), std::vector<std::string>{RunLog::fileName});
    EXPECT_FALSE(fs::exists(homeApplications()));
    EXPECT_TRUE(testing_support::holdsInOrder(
        logLines(), {"placement: into " + applications.string(),
                     "placement: installed " + installedCopy(applications).string() + ", where there was none"}));
    EXPECT_EQ(toolsRun(), (std::vector<std::string>{"hdiutil attach", "codesign", "ditto", "hdiutil detach"}));
}

TEST_F(PlacementTest, ReplacesTheInstalledCopyAsAWholeAndALeftoverStagingCopy) {
    makeBundle(installedCopy(applications), "old version");
    writeFile(installedCopy(applications) / "Contents" / "only-in-the-old-version", "old");
    makeBundle(staging(applications), "left by an earlier run");
    writeFile(staging(applications) / "Contents" / "only-in-the-leftover", "stale");

    runInstall();

    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(namesIn(installedCopy(applications) / "Contents"),
              (std::vector<std::string>{"Info.plist", "MacOS", "image"}));
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), partBytes);
    EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
    EXPECT_TRUE(testing_support::holdsInOrder(
        logLines(),
        {"placement: installed " + installedCopy(applications).string() + ", swapped with the copy that was there"}));
}

// What may be planted where the installer puts its copies: only the installer's own names change,
// and nothing is ever written or removed through a link.
struct Planted {
    const char* name;
    const char* at;  // "installed" or "staging"
    std::function<void(const fs::path& at, const fs::path& userFolder)> plant;
    const char* status;
};

class PlantedTest : public PlacementTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedTest, OnlyTheInstallersOwnNamesChange) {
    const auto userFolder = sandbox / "user-folder";
    makeBundle(userFolder, "the user's own");
    const fs::path at = std::string(GetParam().at) == "installed" ? installedCopy(applications) : staging(applications);
    GetParam().plant(at, userFolder);

    runInstall();

    EXPECT_EQ(status(), GetParam().status);
    EXPECT_EQ(readFile(userFolder / "Contents" / "image"), "the user's own");
    EXPECT_EQ(namesIn(userFolder / "Contents"), (std::vector<std::string>{"Info.plist", "MacOS", "image"}));
    if (std::string(GetParam().status) == "Tavrino 2.0 is installed.") {
        EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
        EXPECT_EQ(fs::symlink_status(installedCopy(applications)).type(), fs::file_type::directory);
        EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), partBytes);
    }
}

constexpr const char* installed = "Tavrino 2.0 is installed.";

INSTANTIATE_TEST_SUITE_P(
    Applications, PlantedTest,
    ::testing::Values(
        Planted{"InstalledCopyIsALinkToAUserFolder", "installed",
                [](const fs::path& at, const fs::path& user) { fs::create_directory_symlink(user, at); }, installed},
        Planted{"InstalledCopyIsAFile", "installed", [](const fs::path& at, const fs::path&) { writeFile(at, "x"); },
                installed},
        Planted{"InstalledCopyIsAPipe", "installed",
                [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, installed},
        // A link to nothing is no installed copy, and it is not ours to remove: the move is refused.
        Planted{"InstalledCopyIsADanglingLink", "installed",
                [](const fs::path& at, const fs::path& user) { fs::create_symlink(user / "gone", at); },
                "Could not finish putting Tavrino in Applications."},
        Planted{"StagingIsALinkToAUserFolder", "staging",
                [](const fs::path& at, const fs::path& user) { fs::create_directory_symlink(user, at); }, installed},
        Planted{"StagingIsAPipe", "staging",
                [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, installed}),
    CaseName());

// Makes renameat2 with RENAME_EXCHANGE fail with error in this process and its children, as on a
// file system that cannot swap (EINVAL) or refuses to (EPERM).
void failExchanges(int error) {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(99);
}

struct RefusedExchange {
    const char* name;
    int error;
    const char* status;
    bool oldCopyKept;
    const char* logged;  // how the log says it was installed, or why not
};

class RefusedExchangeTest : public PlacementTest, public ::testing::WithParamInterface<RefusedExchange> {};

// The filter stays with a process, so the installation runs in a child; it exits 0 when the
// window showed the expected status.
TEST_P(RefusedExchangeTest, FallsBackOrEndsWithTheOldCopyInPlace) {
    makeBundle(installedCopy(applications), "old version");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        failExchanges(GetParam().error);
        runInstall();
        ::_exit(status() == GetParam().status ? 0 : 1);
    }
    int wait = 0;
    ASSERT_EQ(::waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFEXITED(wait));
    EXPECT_EQ(WEXITSTATUS(wait), 0) << "the window did not show: " << GetParam().status;
    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"),
              GetParam().oldCopyKept ? "old version" : partBytes);
    if (GetParam().oldCopyKept) {
        EXPECT_EQ(namesIn(workDir()), (std::vector<std::string>{"Tavrino-2.0.dmg.part", RunLog::fileName}));
        EXPECT_EQ(readFile(partURL()), partBytes);
    }
    const std::string placement =
        GetParam().oldCopyKept ? std::string("placement: not installed: ") + GetParam().logged
                               : "placement: installed " + installedCopy(applications).string() + ", " + GetParam().logged;
    EXPECT_TRUE(testing_support::holdsInOrder(logLines(), {placement}));
}

INSTANTIATE_TEST_SUITE_P(
    Placement, RefusedExchangeTest,
    ::testing::Values(RefusedExchange{"FileSystemCannotSwap", EINVAL, "Tavrino 2.0 is installed.", false,
                                      "after the copy that was there was removed"},
                      RefusedExchange{"SwapRefused", EPERM,
                                      "Could not replace the Tavrino already in Applications. Move it to the "
                                      "Trash, then open the installer again.",
                                      true, "the copy already there cannot be replaced"}),
    CaseName());

struct Fallback {
    const char* name;
    // The system folder the user may not write to, relative to the sandbox, and a file to create
    // on the way to it (if any).
    const char* systemFolder;
    const char* fileInTheWay;
    bool homeFolderExists;
};

class FallbackTest : public PlacementTest, public ::testing::WithParamInterface<Fallback> {};

// As root, access(W_OK) is true for any existing directory whatever its mode, and for a regular
// file too, so the folder the user may not write to is one that is not there or whose path runs
// through a regular file.
TEST_P(FallbackTest, InstallsIntoTheHomeApplicationsFolderCreatedWhenMissing) {
    const auto& c = GetParam();
    if (c.fileInTheWay[0] != '\0') writeFile(sandbox / c.fileInTheWay, "a file");
    systemApplications = (sandbox / c.systemFolder).string();
    if (c.homeFolderExists) makeBundle(homeApplications() / "Other.app", "another application");

    runInstall();

    EXPECT_EQ(readFile(installedCopy(homeApplications()) / "Contents" / "image"), partBytes);
    EXPECT_EQ(namesIn(homeApplications()),
              c.homeFolderExists ? (std::vector<std::string>{"Other.app", "Tavrino.app"})
                                 : std::vector<std::string>{"Tavrino.app"});
    EXPECT_FALSE(fs::exists(sandbox / c.systemFolder));
    EXPECT_EQ(toolCalls().at(2), (ToolCall{"ditto", {(mountPoint() / "Tavrino.app").string(),
                                                     staging(homeApplications()).string()}}));
    EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
    EXPECT_EQ(detail(), "It is in your Applications folder. Opening it now…");
    EXPECT_EQ(platform.work.opened, std::vector<platform::Path>{installedCopy(homeApplications())});
}

INSTANTIATE_TEST_SUITE_P(UnwritableSystemFolder, FallbackTest,
                         ::testing::Values(Fallback{"Missing", "System/Applications", "", false},
                                           Fallback{"ThroughAFile", "System/Applications", "System", true}),
                         CaseName());

// A user whose home folder cannot be known has no Applications folder of their own to fall back on.
TEST_F(PlacementTest, WithoutAWritableSystemFolderOrAHomeFolderNothingIsCopied) {
    systemApplications = (sandbox / "missing").string();
    platform.hasHome = false;
    runInstall();

    EXPECT_EQ(status(), "Could not copy Tavrino into Applications. Check the free space on your disk.");
    EXPECT_EQ(toolsRun(), (std::vector<std::string>{"hdiutil attach", "codesign", "hdiutil detach"}));
    EXPECT_FALSE(fs::exists(sandbox / "missing"));
    expectDownloadKept("the system Applications folder is not writable and there is no home folder");
}

TEST_F(PlacementTest, AFailedCopyLeavesNoStagingCopyAndKeepsTheDownload) {
    makeBundle(installedCopy(applications), "installed");
    ToolScript script;
    script.dittoCopies = false;
    writeTools(script);

    runInstall();

    EXPECT_EQ(status(), "Could not copy Tavrino into Applications. Check the free space on your disk.");
    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), "installed");
    expectDownloadKept("the copy failed");
}

// Termination stops the copy under way, as it stops every tool: the copy ends, and with it the
// stage, with the download kept and nothing half copied left.
TEST_F(PlacementTest, TerminationStopsTheCopyUnderWayAndKeepsTheDownload) {
    makeBundle(installedCopy(applications), "installed");
    const fs::path started = sandbox / "ditto-started";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    ToolScript script;
    script.dittoHangsAfterTelling = started.string();
    writeTools(script);

    // Once ditto says it has started, the run is ended as applicationWillTerminate ends it.
    std::jthread terminator([&] {
        std::ifstream told(started);
        std::string word;
        told >> word;
        if (word != "started") return;
        installer.finished = true;
        installer.toolStop.request_stop();
    });
    runInstall();
    // Should ditto never have started, this lets the terminator go.
    ::close(::open(started.c_str(), O_RDWR));
    terminator.join();

    EXPECT_TRUE(installer.toolStop.stop_requested());
    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), "installed");
    expectDownloadKept("the copy failed: ditto: signal 15 (Terminated)");
}

// The move into place refuses to replace what has taken the installed copy's name meanwhile: here a
// link to nothing, which is no installed copy either.
TEST_F(PlacementTest, AFailedMoveLeavesTheStagingCopyAndNoInstalledCopy) {
    fs::create_symlink(sandbox / "gone", installedCopy(applications));

    runInstall();

    EXPECT_EQ(status(), "Could not finish putting Tavrino in Applications.");
    EXPECT_EQ(namesIn(applications), (std::vector<std::string>{".Tavrino-installing.app", "Tavrino.app"}));
    EXPECT_EQ(fs::read_symlink(installedCopy(applications)), sandbox / "gone");
    EXPECT_EQ(readFile(staging(applications) / "Contents" / "image"), partBytes);
    expectDownloadKept("the new copy cannot be moved into place");
}

// What keeps an item from being removed, planted in a copy: a folder its user may not change (the
// installation then runs as nobody, as root may change any folder), an immutable file, or a user's
// folder bind-mounted inside. Each returns what undoes it when the test ends, or nothing where it
// cannot be planted here.
struct Unremovable {
    const char* name;
    bool asNobody;
    std::function<std::shared_ptr<void>(const fs::path& copy, const fs::path& userFolder)> plant;
};

const std::vector<Unremovable> unremovables{
    {"ReadOnlyFolder", true,
     [](const fs::path& copy, const fs::path&) -> std::shared_ptr<void> {
         fs::permissions(copy / "Contents", fs::perms(0555));
         return std::make_shared<int>(0);
     }},
    {"ImmutableFile", false,
     [](const fs::path& copy, const fs::path&) -> std::shared_ptr<void> {
         auto item = std::make_shared<FixedItem>(copy / "Contents" / "image", FixedItem::Kind::immutable);
         return item->ok() ? item : nullptr;
     }},
    {"MountInside", false,
     [](const fs::path& copy, const fs::path& userFolder) -> std::shared_ptr<void> {
         auto mount = std::make_shared<TestMount>(userFolder.string(), copy / "Contents" / "MacOS", nullptr, MS_BIND);
         return mount->ok() ? mount : nullptr;
     }},
};

void PrintTo(const Unremovable& unremovable, std::ostream* out) { *out << unremovable.name; }

class UnremovableTest : public PlacementTest, public ::testing::WithParamInterface<Unremovable> {
protected:
    // Plants the case in copy, then runs the installation; false when the case cannot be planted.
    bool plantAndInstall(const fs::path& copy) {
        const fs::path userFolder = sandbox / "user-folder";
        fs::create_directories(userFolder);
        writeFile(userFolder / "notes", "the user's notes");
        makeBundle(copy, "old version");
        if (GetParam().asNobody) {
            AsOrdinaryUser::openToEveryone(sandbox.path());
            AsOrdinaryUser::openToEveryone(platform.root.path());
        }
        const auto planted = GetParam().plant(copy, userFolder);
        if (!planted) return false;
        if (GetParam().asNobody) {
            AsOrdinaryUser user;
            if (!user.ok()) return false;
            runInstall();
        } else {
            runInstall();
        }
        EXPECT_EQ(readFile(userFolder / "notes"), "the user's notes");
        return true;
    }
};

// An installed copy that cannot be removed as a whole is never swapped out: it stays whole under its
// name, and the advice to move it to the Trash works, as a folder with such an item in it can be
// moved.
TEST_P(UnremovableTest, AnInstalledCopyStaysWholeUnderItsName) {
    if (!plantAndInstall(installedCopy(applications))) GTEST_SKIP() << "cannot be planted here (needs root)";
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), "old version");
    EXPECT_EQ(namesIn(installedCopy(applications) / "Contents"), (std::vector<std::string>{"Info.plist", "MacOS", "image"}));
    EXPECT_EQ(status(), "Could not replace the Tavrino already in Applications. Move it to the Trash, then open the "
                        "installer again.");
    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
    expectDownloadKept("the copy already there cannot be replaced");
}

// An old copy that an earlier run swapped out but could not delete stays under the staging name. The
// run names it as the cause, not the disk, with what the user can do about a hidden item, and
// copies nothing.
TEST_P(UnremovableTest, AnOldCopyLeftUnderTheStagingNameIsNamedAsTheCause) {
    if (!plantAndInstall(staging(applications))) GTEST_SKIP() << "cannot be planted here (needs root)";
    EXPECT_EQ(status(), "An earlier copy of Tavrino could not be removed from Applications. Show the hidden items "
                        "there, move .Tavrino-installing.app to the Trash, then open the installer again.");
    EXPECT_EQ(toolsRun(), (std::vector<std::string>{"hdiutil attach", "codesign", "hdiutil detach"}));
    expectDownloadKept("the staging name cannot be cleared");
}

INSTANTIATE_TEST_SUITE_P(Placement, UnremovableTest, ::testing::ValuesIn(unremovables), CaseName());

// Another installation into the folder, by a user who may write there too, is waited for, a minute at
// most (on the virtual clock); the window says so meanwhile, then what to do.
TEST_F(PlacementTest, AnotherInstallationIntoTheFolderIsWaitedForAMinuteAtMost) {
    const LockHolder another(applications, ::getuid());
    ASSERT_TRUE(another.ok());
    const double start = platform.main.now();
    runInstall();

    EXPECT_EQ(status(), "Another installation into Applications is under way. Open the installer again once it has "
                        "finished.");
    EXPECT_TRUE(testing_support::holdsInOrder(
        statusHistory(), {"Installing Tavrino…", "Waiting for another installation into Applications to finish…"}));
    EXPECT_GE(platform.main.now() - start, 60);
    EXPECT_EQ(toolsRun(), (std::vector<std::string>{"hdiutil attach", "codesign", "hdiutil detach"}));
    EXPECT_EQ(namesIn(applications), std::vector<std::string>{});
    expectDownloadKept("another installation held the folder for 60 s");
}

// Someone who may not write into the folder, holding every lock there is on it, delays nothing.
TEST_F(PlacementTest, AHolderWhoMayNotWriteIntoTheFolderDelaysNothing) {
    if (!AsOrdinaryUser::runningAsRoot()) GTEST_SKIP() << "needs root to hold the folder as nobody";
    AsOrdinaryUser::openToEveryone(sandbox.path());
    fs::permissions(applications, fs::perms(0755));
    const LockHolder nobody(applications, 65534);
    ASSERT_TRUE(nobody.ok());
    runInstall();

    EXPECT_EQ(status(), "Tavrino 2.0 is installed.");
    EXPECT_EQ(readFile(installedCopy(applications) / "Contents" / "image"), partBytes);
    for (const std::string& shown : statusHistory()) EXPECT_FALSE(shown.starts_with("Waiting")) << shown;
}

}  // namespace
}  // namespace install_testing
