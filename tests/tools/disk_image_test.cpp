/*
 * Attaches and detaches images with the hdiutil tool and checks what appears in the mount folder
 * and what is left afterwards. Images are written in the test process through
 * tools::image::Writer, so a test can pack an ordinary bundle or make entries that no ordinary
 * folder would give. Attach unpacks into the mount folder and takes the write permissions away;
 * detach empties the folder and makes it writable again. A refused image must leave that folder
 * empty and writable.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/tools/tool_process.h"
#include "tools/disk_image.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using tools_test::run;
using tools_test::tool;

// The mask 0222. Clearing it turns 0755 into 0555, 0750 into 0550 and 0600 into 0400.
const auto writeBits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;

// Gives the mode of the item itself: a link is not followed.
fs::perms modeOf(const fs::path& path) {
    return fs::symlink_status(path).permissions();
}

class DiskImageTest : public testing::Test {
protected:
    DiskImageTest() { fs::create_directory(mountPoint); }

    tools_test::Outcome attach(const fs::path& image) {
        return run(tool("hdiutil"),
                   {"attach", image, "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mountPoint});
    }
    tools_test::Outcome detach() { return run(tool("hdiutil"), {"detach", mountPoint, "-force"}); }

    // An image whose entries are written by fill, with a correct digest.
    fs::path imageOf(const std::function<void(tools::image::Writer&)>& fill) {
        // Each call uses this same name, so a test that makes several images must be done with one
        // before it makes the next.
        const fs::path image = dir / "made.dmg";
        tools::image::Writer writer(image);
        fill(writer);
        // Called here once fill has returned, so fill only adds entries and must not finish the
        // writer itself.
        writer.finish();
        return image;
    }

    // A small bundle with the kinds of item an image carries, and a few different modes.
    fs::path makeBundle() {
        const fs::path bundle = dir / "src" / "Tavrino.app";
        // A test may call this directly and again through packedBundle. The second call must
        // return the same tree, as create_symlink would throw on the link that is already there.
        if (fs::exists(bundle)) return bundle;
        fs::create_directories(bundle / "Contents" / "MacOS");
        fs::create_directories(bundle / "Contents" / "Empty");
        writeFile(bundle / "Contents" / "Info.plist", "<plist/>");
        // 200,003 bytes with a distinct end, so a copy that loses its last part doesn't compare
        // equal.
        writeFile(bundle / "Contents" / "MacOS" / "Tavrino", std::string(200000, 'x') + "end");
        writeFile(bundle / "Contents" / "Private", "secret");
        fs::create_symlink(".", bundle / "Contents" / "current");
        // Modes are set explicitly because those of newly created files depend on the umask.
        fs::permissions(bundle / "Contents" / "MacOS" / "Tavrino", fs::perms(0755));
        fs::permissions(bundle / "Contents" / "Private", fs::perms(0600));
        fs::permissions(bundle / "Contents" / "Info.plist", fs::perms(0644));
        fs::permissions(bundle / "Contents" / "Empty", fs::perms(0750));
        return bundle;
    }

    fs::path packedBundle() {
        const fs::path bundle = makeBundle();
        return imageOf([&](tools::image::Writer& writer) { tools::image::packTree(writer, bundle, "Tavrino.app"); });
    }

    // Must stay above mountPoint, whose initialiser uses it: members are initialised in the order
    // of their declaration.
    TempDir dir;
    const fs::path mountPoint = dir / "mount";
};

TEST_F(DiskImageTest, AttachUnpacksReadOnlyAndDetachEmptiesTheMountPoint) {
    const fs::path source = makeBundle();
    const fs::path image = packedBundle();

    const auto attached = attach(image);
    ASSERT_EQ(attached.status, 0) << attached.output;
    const fs::path bundle = mountPoint / "Tavrino.app";
    // The empty string stands for the bundle folder itself. The link is checked separately below,
    // by its target.
    for (const char* item : {"", "Contents", "Contents/MacOS", "Contents/Empty", "Contents/Info.plist",
                             "Contents/MacOS/Tavrino", "Contents/Private"}) {
        SCOPED_TRACE(item);
        EXPECT_EQ(modeOf(bundle / item), modeOf(source / item) & ~writeBits);
        if (fs::is_regular_file(source / item)) {
            EXPECT_EQ(readFile(bundle / item), readFile(source / item));
        }
    }
    EXPECT_TRUE(fs::is_symlink(bundle / "Contents" / "current"));
    EXPECT_EQ(fs::read_symlink(bundle / "Contents" / "current"), ".");
    // The mount folder loses its write permissions too, not just the items in it, which is why its
    // owner's write permission is checked again after detach.
    EXPECT_EQ(modeOf(mountPoint) & writeBits, fs::perms::none);

    const auto detached = detach();
    ASSERT_EQ(detached.status, 0) << detached.output;
    // ASSERT, because is_empty throws when the folder is gone.
    ASSERT_TRUE(fs::is_directory(mountPoint));
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_NE(modeOf(mountPoint) & fs::perms::owner_write, fs::perms::none);

    // A second detach finds nothing attached.
    EXPECT_NE(detach().status, 0);
}

TEST_F(DiskImageTest, DetachLeavesAFolderWithNothingAttachedAlone) {
    writeFile(mountPoint / "keep", "mine");
    // Status 1, not 2: the command line is right, but there is nothing to detach. Files that
    // attach didn't put there must survive.
    EXPECT_EQ(detach().status, 1);
    EXPECT_EQ(readFile(mountPoint / "keep"), "mine");
    EXPECT_EQ(run(tool("hdiutil"), {"detach", dir / "missing", "-force"}).status, 1);
}

TEST_F(DiskImageTest, AttachNeedsAnEmptyMountPoint) {
    // The image is a good one, so the file in the mount folder is the only reason to refuse.
    const fs::path image = packedBundle();
    writeFile(mountPoint / "keep", "mine");
    EXPECT_EQ(attach(image).status, 1);
    EXPECT_EQ(readFile(mountPoint / "keep"), "mine");
    EXPECT_FALSE(fs::exists(mountPoint / "Tavrino.app"));
}

// Changes the bytes in memory and writes the whole file again, so a change may also alter the
// length.
void alter(const fs::path& file, const std::function<void(std::string&)>& change) {
    std::string bytes = readFile(file);
    change(bytes);
    writeFile(file, bytes);
}

TEST_F(DiskImageTest, DamagedForeignAndEscapingImagesAreRefused) {
    // A sibling of the mount folder, so "../outside/escaped" seen from there is a file in this
    // folder. Anything that escapes to it shows up in the loop's check.
    const fs::path outside = dir / "outside";
    fs::create_directory(outside);
    using Writer = tools::image::Writer;
    // Each case is a function that makes its image only when the loop calls it, since most of them
    // write the same made.dmg. The first four are damaged or foreign files. The others come from
    // imageOf with a correct digest, so it is their entries that have to be refused.
    const std::vector<std::pair<const char*, std::function<fs::path()>>> cases = {
        {"a changed byte",
         [&] {
             const fs::path image = packedBundle();
             // Flipping one bit always gives a different byte, and the length stays the same.
             alter(image, [](std::string& bytes) { bytes[bytes.size() / 2] ^= 0x01; });
             return image;
         }},
        {"a cut end",
         [&] {
             const fs::path image = packedBundle();
             alter(image, [](std::string& bytes) { bytes.resize(bytes.size() - 10); });
             return image;
         }},
        {"a foreign file",
         [&] {
             writeFile(dir / "foreign.dmg", std::string(4096, 'z'));
             return dir / "foreign.dmg";
         }},
        {"an empty file",
         [&] {
             writeFile(dir / "empty.dmg", "");
             return dir / "empty.dmg";
         }},
        {"a parent component",
         [&] { return imageOf([](Writer& w) { w.file("../outside/escaped", 0644, "x"); }); }},
        {"a dot component",
         [&] {
             return imageOf([](Writer& w) {
                 // With folder "a" present, the dot is the only thing wrong with the next path.
                 w.folder("a", 0755);
                 w.file("a/./b", 0644, "x");
             });
         }},
        {"an absolute path",
         [&] { return imageOf([&](Writer& w) { w.file((outside / "escaped").string(), 0644, "x"); }); }},
        {"a path through a link",
         [&] {
             return imageOf([&](Writer& w) {
                 // The link comes first, so writing the next entry through it would create a file
                 // in outside.
                 w.link("evil", outside.string());
                 w.file("evil/escaped", 0644, "x");
             });
         }},
        {"an entry before its folder", [&] { return imageOf([](Writer& w) { w.file("a/b", 0644, "x"); }); }},
        {"an entry twice",
         [&] {
             return imageOf([](Writer& w) {
                 w.folder("a", 0755);
                 // The name is already taken by a folder, so the repeat is of another kind as
                 // well.
                 w.file("a", 0644, "x");
             });
         }},
        {"set-user-ID", [&] { return imageOf([](Writer& w) { w.file("tool", 04755, "x"); }); }},
        {"the attach marker's name",
         [&] { return imageOf([](Writer& w) { w.file(tools::image::attachedMarker, 0644, "x"); }); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        // Removes the image of the case before. Where there is none, as on the first pass, remove
        // just returns false.
        fs::remove(dir / "made.dmg");
        const auto outcome = attach(make());
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_TRUE(fs::is_empty(mountPoint));
        EXPECT_TRUE(fs::is_empty(outside));
        // A refusal must not leave the folder read-only, as a successful attach does.
        EXPECT_NE(modeOf(mountPoint) & fs::perms::owner_write, fs::perms::none);
    }
}

}  // namespace
