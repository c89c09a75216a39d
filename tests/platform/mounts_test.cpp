/*
 * Checks the parser and the lookups on a mount table given as text, so nothing has to be mounted,
 * then path naming on a real temporary directory with links in it. The second test needs the disk
 * because a link in the parent part of a path is resolved there, while the last name is kept as
 * given.
 */
#include "platform/mounts.h"

#include <gtest/gtest.h>

#include "platform/mounts_linux.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mounts = platform::mounts;

TEST(MountTable, ReadsPointSourceTypeAndWhetherReadOnly) {
    // The table escapes a space as \040 and a backslash as \134, so \1342 is a backslash followed
    // by the digit 2. The malformed second line is skipped, which leaves three entries.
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
    // Of two mounts at one point, the later covers the earlier.
    EXPECT_EQ(mounts::at(table, "/home/a b/mount-7")->type, "tmpfs");
    EXPECT_FALSE(mounts::at(table, "/home/a b"));
    EXPECT_EQ(mounts::within(table, "/home/a b").size(), 2u);
    // Whole path components count: "/home/a" is a string prefix of "/home/a b/mount-7" but not a
    // directory above it.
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

}  // namespace
