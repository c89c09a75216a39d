/*
 * Copies bundles with the ditto tool, from an ordinary folder and from a mounted image, and
 * compares the trees through describeTree. The failing runs check what is left at the destination:
 * nothing new when the copy can't start, a partial copy when it stops midway.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tests/tools/tool_process.h"
#include "tests/tools/volume.h"
#include "tools/squashfs_image.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using tools_test::run;
using tools_test::tool;

class DittoTest : public testing::Test {
protected:
    TempDir dir;
    const fs::path source = dir / "Source.app";
    const fs::path copy = dir / "Copy.app";
    // Declared after dir and so destroyed before it, while the temporary folder still exists.
    const tools_test::UnmountsWhenDone unmount{dir.path()};
};

TEST_F(DittoTest, CopiesModesLinksAndTimesAsTheyAre) {
    const fs::path bundle = tools_test::makeVariedBundle(dir / "src");
    // utimensat takes the access time first, then the modification time. Both have a nanosecond
    // part and differ from each other, so they can't be swapped unnoticed.
    const timespec precise[2] = {{1500000000, 123456789}, {1500000001, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (bundle / "Contents" / "Private").c_str(), precise, 0), 0);
    // With a read-only top folder, an ordinary user's copy can get its final mode only after its
    // contents are in place.
    fs::permissions(bundle, fs::perms(0555));
    const auto copied = run(tool("ditto"), {bundle, copy});
    ASSERT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(tools_test::describeTree(copy), tools_test::describeTree(bundle));
}

// From a real read-only volume, whose items are root's: the copy is the copier's, and alike
// otherwise, access times too.
TEST_F(DittoTest, CopiesFromAMountedVolume) {
    const fs::path bundle = tools_test::makeVariedBundle(dir / "src");
    tools::image::make(bundle, dir / "Tavrino.dmg");
    fs::create_directory(dir / "mount");
    ASSERT_EQ(tools_test::attach(dir / "Tavrino.dmg", dir / "mount").status, 0);
    const fs::path volume = dir / "mount" / "Tavrino.app";

    const auto outcome = run(tool("ditto"), {volume, copy});
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    // Before anything reads the copy, which would move its access times on.
    for (const auto& entry : fs::recursive_directory_iterator(volume)) {
        // The path below the volume's top, used to find the same item in the copy.
        const fs::path item = entry.path().lexically_relative(volume);
        SCOPED_TRACE(item.string());
        struct stat original {};
        struct stat copied {};
        // lstat looks at links themselves, not at what they point to.
        ASSERT_EQ(::lstat(entry.path().c_str(), &original), 0);
        ASSERT_EQ(::lstat((copy / item).c_str(), &copied), 0);
        EXPECT_EQ(copied.st_atim.tv_sec, original.st_atim.tv_sec);
        EXPECT_EQ(copied.st_uid, ::getuid());
    }
    // Compared with the bundle the image was made from, so this covers the way through the image
    // as well as the copy.
    EXPECT_EQ(tools_test::describeTree(copy), tools_test::describeTree(bundle));
    EXPECT_EQ(tools_test::detach(dir / "mount").status, 0);
}

TEST_F(DittoTest, FailsWithoutTouchingAnExistingDestination) {
    // The source is a valid folder, so only the existing destination can cause the failure.
    fs::create_directories(source / "Contents");
    fs::create_directory(copy);
    EXPECT_NE(run(tool("ditto"), {source, copy}).status, 0);
    EXPECT_TRUE(fs::is_empty(copy));

    EXPECT_NE(run(tool("ditto"), {dir / "missing.app", dir / "other.app"}).status, 0);
    EXPECT_FALSE(fs::exists(dir / "other.app"));
}

TEST_F(DittoTest, StopsAtAnItemItCannotCopyAndLeavesThePartialCopy) {
    fs::create_directories(source / "Contents");
    // Opening a pipe for reading normally waits for a writer, so the tool has to refuse it by its
    // kind rather than try to read it.
    ASSERT_EQ(::mkfifo((source / "Contents" / "pipe").c_str(), 0644), 0);
    const auto copied = run(tool("ditto"), {source, copy});
    EXPECT_EQ(copied.status, 1) << copied.output;
    EXPECT_TRUE(fs::is_directory(copy / "Contents"));
    // symlink_status would also notice a dangling link left under this name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "Contents" / "pipe")));
}

}  // namespace
