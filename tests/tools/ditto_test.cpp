#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"
#include "tests/tools/tool_process.h"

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
};

TEST_F(DittoTest, CopiesModesAndLinks) {
    fs::create_directories(source / "Contents" / "MacOS");
    fs::create_directories(source / "Contents" / "Locked");
    writeFile(source / "Contents" / "MacOS" / "Tavrino", "program");
    writeFile(source / "Contents" / "Private", "secret");
    writeFile(source / "Contents" / "Locked" / "ReadOnly", "fixed");
    fs::create_symlink(".", source / "Contents" / "current");
    fs::create_symlink("/nowhere/at/all", source / "Contents" / "dangling");
    const std::vector<std::pair<const char*, fs::perms>> modes = {
        {"Contents/MacOS/Tavrino", fs::perms(0755)}, {"Contents/Private", fs::perms(0600)},
        {"Contents/Locked/ReadOnly", fs::perms(0444)}, {"Contents/MacOS", fs::perms(0750)},
        {"Contents/Locked", fs::perms(0555)},          {"", fs::perms(0555)},
    };
    for (const auto& [item, mode] : modes) fs::permissions(source / item, mode);

    const auto copied = run(tool("ditto"), {source, copy});
    ASSERT_EQ(copied.status, 0) << copied.output;
    for (const auto& [item, mode] : modes) {
        SCOPED_TRACE(item);
        // Everything but the owner's write bit, which comes back for what a read-only volume lost.
        EXPECT_EQ(fs::symlink_status(copy / item).permissions(), mode | fs::perms::owner_write);
        if (fs::is_regular_file(source / item)) {
            EXPECT_EQ(readFile(copy / item), readFile(source / item));
        }
    }
    for (const char* link : {"Contents/current", "Contents/dangling"}) {
        SCOPED_TRACE(link);
        EXPECT_TRUE(fs::is_symlink(copy / link));
        EXPECT_EQ(fs::read_symlink(copy / link), fs::read_symlink(source / link));
    }
}

TEST_F(DittoTest, FailsWithoutTouchingAnExistingDestination) {
    fs::create_directories(source / "Contents");
    fs::create_directory(copy);
    EXPECT_NE(run(tool("ditto"), {source, copy}).status, 0);
    EXPECT_TRUE(fs::is_empty(copy));

    EXPECT_NE(run(tool("ditto"), {dir / "missing.app", dir / "other.app"}).status, 0);
    EXPECT_FALSE(fs::exists(dir / "other.app"));
}

TEST_F(DittoTest, StopsAtAnItemItCannotCopyAndLeavesThePartialCopy) {
    fs::create_directories(source / "Contents");
    ASSERT_EQ(::mkfifo((source / "Contents" / "pipe").c_str(), 0644), 0);
    const auto copied = run(tool("ditto"), {source, copy});
    EXPECT_EQ(copied.status, 1) << copied.output;
    EXPECT_TRUE(fs::is_directory(copy / "Contents"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "Contents" / "pipe")));
}

}  // namespace
