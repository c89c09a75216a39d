#include "platform/mounts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/mounts_linux.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_mount.h"

namespace {

namespace fs = std::filesystem;
namespace mounts = platform::mounts;

TEST(MountTable, ReadsPointSourceTypeAndWhetherReadOnly) {
    const auto table = mounts::parseMountInfo(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "not a line of the table\n"
        "46 22 0:41 / /home/a\\040b/mount-7 ro,nosuid master:3 shared:9 - fuse.squashfuse "
        "/home/a\\040b/Tavrino\\1342.dmg ro,user_id=0\n"
        "47 46 0:42 / /home/a\\040b/mount-7 rw - tmpfs none rw\n");
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].point, "/");
    EXPECT_EQ(table[0].source, "/dev/vda1");
    EXPECT_FALSE(table[0].readOnly);
    EXPECT_EQ(table[1].point, "/home/a b/mount-7");
    EXPECT_EQ(table[1].source, "/home/a b/Tavrino\\2.dmg");
    EXPECT_EQ(table[1].type, "fuse.squashfuse");
    EXPECT_TRUE(table[1].readOnly);
    EXPECT_EQ(table[1].device, "0:41");
    // Of two mounts at one point, the later covers the earlier.
    EXPECT_EQ(mounts::at(table, "/home/a b/mount-7")->type, "tmpfs");
    EXPECT_FALSE(mounts::at(table, "/home/a b"));
    EXPECT_EQ(mounts::within(table, "/home/a b").size(), 2u);
    EXPECT_EQ(mounts::within(table, "/home/a").size(), 0u);
}

// The table names points without links; the item at the path is never looked at, a link included.
TEST(MountTable, NamesAPathAsTheTableDoes) {
    const testing_support::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    fs::create_directory_symlink(dir / "real", dir / "real" / "last");
    const fs::path real = fs::canonical(dir / "real");
    EXPECT_EQ(mounts::tablePath(dir / "linked" / "last"), real / "last");
    EXPECT_EQ(mounts::tablePath(dir / "linked" / "missing" / ".." / "item"), real / "item");
    EXPECT_EQ(mounts::tablePath(dir / "nowhere" / "item"), dir / "nowhere" / "item");
}

// The exit status of a child once it has ended, waiting ten seconds at most; nothing before.
std::optional<int> exitOf(pid_t child) {
    for (int poll = 0; poll < 1000; ++poll) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// A volume's driver that has stopped answering keeps whatever looks into the volume waiting, for
// ever: cut off from its driver, the volume answers every request at once with an error. Only a
// volume of a driver in user space with that source is cut off; it stays mounted.
TEST(MountTable, AVolumeCutOffFromItsDriverKeepsNothingWaiting) {
    const testing_support::FuseControl control;
    if (!control.ok()) GTEST_SKIP() << control.reason();
    const testing_support::TempDir dir;
    fs::create_directories(dir / "content");
    fs::create_directories(dir / "volume");
    fs::create_directories(dir / "other");
    testing_support::writeFile(dir / "content" / "file", "on the volume");
    const auto made = platform::runProcess("/usr/bin/mksquashfs",
                                           {(dir / "content").string(), (dir / "image").string(), "-quiet", "-no-progress"});
    ASSERT_TRUE(made.launched && made.terminationStatus == 0) << made.output << made.launchError;
    const fs::path image = fs::canonical(dir / "image");
    const fs::path point = fs::canonical(dir / "volume");
    const pid_t driver = ::fork();
    if (driver == 0) {
        const std::string options = "ro,fsname=" + image.string();
        ::execl("/usr/bin/squashfuse", "squashfuse", "-f", "-o", options.c_str(), image.c_str(), point.c_str(), nullptr);
        ::_exit(127);
    }
    const testing_support::TestMount other("none", dir / "other", "tmpfs", 0);
    for (int poll = 0; poll < 1000 && !mounts::at(mounts::current(), point); ++poll)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(mounts::at(mounts::current(), point)) << "squashfuse did not mount the image";

    EXPECT_FALSE(mounts::cutOff(point, dir / "another image"));
    EXPECT_FALSE(mounts::cutOff(fs::canonical(dir / "other"), "none"));
    EXPECT_FALSE(mounts::cutOff(fs::canonical(dir / "content"), image));
    ASSERT_EQ(::kill(driver, SIGSTOP), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
        std::ifstream in(point / "file");
        std::string text;
        ::_exit(std::getline(in, text) ? 0 : 1);
    }
    EXPECT_TRUE(mounts::cutOff(point, image));
    EXPECT_EQ(exitOf(reader), 1) << "the reader still waits on the stopped driver";
    EXPECT_TRUE(mounts::at(mounts::current(), point)) << "the volume was detached";

    ::kill(driver, SIGKILL);
    ::waitpid(driver, nullptr, 0);
    ::umount2(point.c_str(), MNT_DETACH);
}

}  // namespace
