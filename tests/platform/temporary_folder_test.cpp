/*
 * Exercises a temporary folder from creation to destruction: its place and name, what its removal
 * may touch, and the error when it cannot be made. The removal tests hold it in an optional, so
 * that reset runs the destructor at a chosen point, and copy its path first to look at what is
 * left. A second folder stands for the surroundings that must come through unchanged.
 */
#include "platform/temporary_folder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::TemporaryFolder;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(TemporaryFolderTest, RemovesReadOnlyTreesButNothingALinkLeadsTo) {
    const TempDir outside;
    writeFile(outside / "kept", "outside");
    fs::create_directory(outside / "folder");
    writeFile(outside / "folder" / "kept", "outside");
    const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec;
    fs::permissions(outside / "folder", readOnly);
    std::optional<TemporaryFolder> folder(std::in_place, "guard", outside.path());
    const fs::path path = folder->path();
    EXPECT_EQ(path.parent_path(), outside.path());
    EXPECT_EQ(path.filename().string().rfind("guard-", 0), 0u);

    fs::create_directories(*folder / "locked" / "inner");
    writeFile(*folder / "locked" / "inner" / "file", "");
    fs::create_directory_symlink(outside / "folder", *folder / "locked" / "toFolder");
    fs::create_symlink(outside / "kept", *folder / "locked" / "toFile");
    // The tree is filled before its permissions go. For a user other than root, inner can then not
    // be listed and locked cannot lose entries until the removal widens their permissions.
    fs::permissions(*folder / "locked" / "inner", fs::perms::none);
    fs::permissions(*folder / "locked", readOnly);

    folder.reset();
    // symlink_status looks at the name itself, without following it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(readFile(outside / "kept"), "outside");
    EXPECT_EQ(readFile(outside / "folder" / "kept"), "outside");
    // Widening permissions through toFolder would show here, even if no file were lost.
    EXPECT_EQ(fs::status(outside / "folder").permissions(), readOnly);
}

// A volume left mounted inside, however deep, keeps its files, and the folder stays for whoever
// unmounts it.
TEST(TemporaryFolderTest, LeavesAVolumeStillMountedInsideAndSaysWhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    std::optional<TemporaryFolder> folder(std::in_place, "guard");
    const fs::path path = folder->path();
    const fs::path mountPoint = *folder / "work" / "mount-1";
    fs::create_directories(mountPoint);
    ASSERT_EQ(::mount("none", mountPoint.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    writeFile(mountPoint / "on the volume", "kept");
    writeFile(*folder / "beside", "");

    // The destructor has no caller to report to, so its message is taken from standard error.
    testing::internal::CaptureStderr();
    folder.reset();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(mountPoint / "on the volume"), "kept");
    // The file lies beside the mount, not on it: the folder's other contents stay too.
    EXPECT_TRUE(fs::exists(path / "beside"));
    EXPECT_NE(said.find(mountPoint.string() + " is still mounted; it is left as it is"), std::string::npos) << said;

    // Unmounting has to come first, or remove_all would delete the volume's files and then fail on
    // the busy mount point.
    ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);
    fs::remove_all(path);
}

TEST(TemporaryFolderTest, SaysWhereItCouldNotBeMade) {
    const TempDir dir;
    try {
        TemporaryFolder folder("guard", dir / "missing");
        FAIL() << "made " << folder.path();
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find((dir / "missing").string()), std::string::npos) << error.what();
    }
}

}  // namespace
