#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/locks_posix.h"
#include "tests/support/fixed_item.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_mount.h"

namespace {

namespace files = platform::files;
namespace fs = std::filesystem;
using testing_support::AsOrdinaryUser;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::TestMount;
using testing_support::writeFile;

class FilesTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(FilesTest, MoveRenamesOnlyOntoNothing) {
    writeFile(dir / "source", "new");
    writeFile(dir / "file", "old");
    fs::create_directory(dir / "emptyFolder");
    fs::create_directory(dir / "folder");

    // rename(2) alone would replace the file and the empty folder.
    EXPECT_FALSE(files::moveItem(dir / "source", dir / "file"));
    EXPECT_EQ(readFile(dir / "file"), "old");
    EXPECT_FALSE(files::moveItem(dir / "folder", dir / "emptyFolder"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(readFile(dir / "source"), "new");

    EXPECT_TRUE(files::moveItem(dir / "source", dir / "moved"));
    EXPECT_EQ(readFile(dir / "moved"), "new");
    EXPECT_FALSE(files::exists(dir / "source"));
    EXPECT_TRUE(files::moveItem(dir / "folder", dir / "movedFolder"));
    EXPECT_FALSE(files::moveItem(dir / "missing", dir / "elsewhere"));
}

TEST_F(FilesTest, RemoveTakesTreesAndLinksButNotWhatLinksPointAt) {
    fs::create_directories(dir / "tree" / "a" / "b");
    writeFile(dir / "tree" / "a" / "b" / "file", "x");
    writeFile(dir / "tree" / ".hidden", "x");
    fs::create_directories(dir / "target" / "inner");
    writeFile(dir / "target" / "inner" / "kept", "kept");
    fs::create_directory_symlink(dir / "target", dir / "tree" / "linkInside");
    fs::create_directory_symlink(dir / "target", dir / "link");

    EXPECT_TRUE(files::removeItem(dir / "tree"));
    EXPECT_FALSE(files::exists(dir / "tree"));
    EXPECT_TRUE(files::removeItem(dir / "link"));
    EXPECT_FALSE(files::exists(dir / "link"));
    EXPECT_EQ(readFile(dir / "target" / "inner" / "kept"), "kept");

    EXPECT_FALSE(files::removeItem(dir / "missing"));
}

// Whatever is mounted in a tree, a bind mount from the same file system too, stays as it was: the
// removal takes everything else and leaves the folders on the way to each mount.
TEST_F(FilesTest, RemoveNeverEntersAMount) {
    fs::create_directories(dir / "user" / "folder");
    writeFile(dir / "user" / "folder" / "notes", "the user's notes");
    writeFile(dir / "user" / "letter", "the user's letter");
    fs::create_directories(dir / "tree" / "a" / "bound");
    fs::create_directories(dir / "tree" / "b" / "c");
    fs::create_directory(dir / "tree" / "volume");
    writeFile(dir / "tree" / "b" / "c" / "file", "x");
    writeFile(dir / "tree" / "letter", "");
    fs::create_directory(dir / "top");
    const TestMount folder((dir / "user").string(), dir / "tree" / "a" / "bound", nullptr, MS_BIND);
    if (!folder.ok()) GTEST_SKIP() << folder.reason();
    const TestMount file((dir / "user" / "letter").string(), dir / "tree" / "letter", nullptr, MS_BIND);
    const TestMount volume("none", dir / "tree" / "volume", "tmpfs", 0);
    const TestMount top((dir / "user").string(), dir / "top", nullptr, MS_BIND);
    ASSERT_TRUE(file.ok() && volume.ok() && top.ok()) << file.reason() << volume.reason() << top.reason();
    writeFile(dir / "tree" / "volume" / "on the volume", "kept");

    EXPECT_FALSE(files::removeItem(dir / "tree"));
    EXPECT_FALSE(files::removeItem(dir / "top"));
    EXPECT_FALSE(files::removeItem(dir / "tree" / "letter"));

    EXPECT_EQ(readFile(dir / "user" / "folder" / "notes"), "the user's notes");
    EXPECT_EQ(readFile(dir / "user" / "letter"), "the user's letter");
    EXPECT_EQ(readFile(dir / "tree" / "a" / "bound" / "folder" / "notes"), "the user's notes");
    EXPECT_EQ(readFile(dir / "tree" / "letter"), "the user's letter");
    EXPECT_EQ(readFile(dir / "tree" / "volume" / "on the volume"), "kept");
    EXPECT_FALSE(fs::exists(dir / "tree" / "b"));
    EXPECT_TRUE(files::isMountPoint(dir / "tree" / "a" / "bound"));
}

TEST_F(FilesTest, ContentsIncludeHiddenEntriesOneLevelDeep) {
    writeFile(dir / "visible", "");
    writeFile(dir / ".hidden", "");
    fs::create_directories(dir / "sub" / "deeper");
    auto contents = files::contentsOfDirectory(dir.path());
    ASSERT_TRUE(contents);
    std::sort(contents->begin(), contents->end());
    EXPECT_EQ(*contents, (std::vector<platform::Path>{dir / ".hidden", dir / "sub", dir / "visible"}));

    EXPECT_FALSE(files::contentsOfDirectory(dir / "missing"));
    EXPECT_FALSE(files::contentsOfDirectory(dir / "visible"));
}

TEST_F(FilesTest, ItemsAndTheirAttributes) {
    writeFile(dir / "file", "12345");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    // What is there, looked at without following links; whether it exists, following them.
    const struct {
        const char* name;
        files::ItemKind kind;
        bool exists;
    } items[] = {
        {"file", files::ItemKind::regularFile, true},   {"folder", files::ItemKind::directory, true},
        {"link", files::ItemKind::symbolicLink, true},  {"dangling", files::ItemKind::symbolicLink, false},
        {"fifo", files::ItemKind::other, true},         {"nowhere", files::ItemKind::none, false},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(files::kindOf(dir / item.name), item.kind);
        EXPECT_EQ(files::exists(dir / item.name), item.exists);
    }
    EXPECT_EQ(files::kindOf(dir / "file" / "below"), files::ItemKind::none);

    EXPECT_EQ(files::sizeOf(dir / "file"), 5);
    EXPECT_EQ(files::sizeOf(dir / "link"), static_cast<std::int64_t>((dir / "file").string().size()));
    EXPECT_FALSE(files::sizeOf(dir / "nowhere"));
    EXPECT_EQ(files::linkCountOf(dir / "file"), 1u);
    fs::create_hard_link(dir / "file", dir / "second name");
    EXPECT_EQ(files::linkCountOf(dir / "file"), 2u);
    EXPECT_EQ(files::linkCountOf(dir / "link"), 1u);
    EXPECT_FALSE(files::linkCountOf(dir / "nowhere"));
    fs::remove(dir / "second name");

    EXPECT_TRUE(files::createFile(dir / "fresh"));
    EXPECT_EQ(files::sizeOf(dir / "fresh"), 0);
    EXPECT_FALSE(files::createFile(dir / "nowhere" / "file"));
    // Whatever is there already stays as it was, and nothing is made through a link.
    for (const char* taken : {"file", "link", "dangling", "fifo", "folder"}) {
        SCOPED_TRACE(taken);
        EXPECT_FALSE(files::createFile(dir / taken));
    }
    EXPECT_EQ(readFile(dir / "file"), "12345");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    EXPECT_TRUE(files::createDirectory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(files::createDirectory(dir / "a" / "b"));
    EXPECT_TRUE(files::createDirectory(dir / "a" / "b" / ""));
    EXPECT_FALSE(files::createDirectory(dir / "file"));
    EXPECT_FALSE(files::createDirectory(dir / "file" / "sub"));

    // Faults that hold for root too: nothing there, or not a folder on the way.
    EXPECT_TRUE(files::isWritable(dir.path()));
    EXPECT_FALSE(files::isWritable(dir / "nowhere"));
    EXPECT_FALSE(files::isWritable(dir / "file" / "sub"));
}

// Handles are opened only on regular files, and opening never waits: a pipe without a peer would
// block an ordinary open for ever. The alarm ends the test if one does.
TEST_F(FilesTest, HandlesOpenOnlyRegularFilesAndNeverWait) {
    writeFile(dir / "file", "user data");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    ::alarm(10);
    for (const char* name : {"link", "dangling", "fifo", "folder", "nowhere"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(files::WriteHandle::forWriting(dir / name));
        EXPECT_FALSE(files::ReadHandle::forReading(dir / name));
    }
    ::alarm(0);
    EXPECT_EQ(readFile(dir / "file"), "user data");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(files::WriteHandle::forWriting(dir / "file"));
    EXPECT_TRUE(files::ReadHandle::forReading(dir / "file"));
}

// A file with a second name shares its bytes with that name: a write under either name would change
// the other, so neither is opened for writing. Reading changes nothing.
TEST_F(FilesTest, WriteHandlesOpenOnlyFilesWithOneName) {
    writeFile(dir / "user file", "user data");
    fs::create_hard_link(dir / "user file", dir / "part");
    EXPECT_FALSE(files::WriteHandle::forWriting(dir / "part"));
    EXPECT_FALSE(files::WriteHandle::forWriting(dir / "user file"));
    EXPECT_TRUE(files::ReadHandle::forReading(dir / "part"));
    EXPECT_EQ(readFile(dir / "user file"), "user data");

    EXPECT_TRUE(files::removeItem(dir / "part"));
    EXPECT_EQ(readFile(dir / "user file"), "user data");
    EXPECT_TRUE(files::WriteHandle::forWriting(dir / "user file"));

    // A file mounted at a name is someone else's too.
    writeFile(dir / "mounted", "");
    const TestMount bound((dir / "user file").string(), dir / "mounted", nullptr, MS_BIND);
    if (!bound.ok()) GTEST_SKIP() << bound.reason();
    EXPECT_FALSE(files::WriteHandle::forWriting(dir / "mounted"));
    EXPECT_FALSE(files::ReadHandle::forReading(dir / "mounted"));
}

TEST_F(FilesTest, ExchangeSwapsTwoItemsOfAnyKind) {
    fs::create_directories(dir / "new" / "Contents");
    writeFile(dir / "old", "a file where a folder should be");

    EXPECT_EQ(files::exchangeItems(dir / "new", dir / "old"), files::Exchange::exchanged);
    EXPECT_TRUE(fs::is_directory(dir / "old" / "Contents"));
    EXPECT_EQ(readFile(dir / "new"), "a file where a folder should be");
    EXPECT_EQ(files::exchangeItems(dir / "new", dir / "missing"), files::Exchange::failed);
    EXPECT_EQ(readFile(dir / "new"), "a file where a folder should be");
}

// A bind mount from the same file system has the device of the folder it is in: only the kernel's
// mount root attribute tells it.
TEST_F(FilesTest, MountPointsAreToldApartFromFolders) {
    for (const char* folder : {"folder", "volume", "bound", "source"}) fs::create_directory(dir / folder);
    writeFile(dir / "file", "");
    writeFile(dir / "bound file", "");
    fs::create_symlink(dir / "volume", dir / "link");
    EXPECT_FALSE(files::isMountPoint(dir / "folder"));
    EXPECT_FALSE(files::isMountPoint(dir / "file"));
    EXPECT_FALSE(files::isMountPoint(dir / "nowhere"));
    const TestMount volume("none", dir / "volume", "tmpfs", 0);
    if (!volume.ok()) GTEST_SKIP() << volume.reason();
    const TestMount bound((dir / "source").string(), dir / "bound", nullptr, MS_BIND);
    const TestMount boundFile((dir / "file").string(), dir / "bound file", nullptr, MS_BIND);
    ASSERT_TRUE(bound.ok() && boundFile.ok()) << bound.reason() << boundFile.reason();
    EXPECT_TRUE(files::isMountPoint(dir / "volume"));
    EXPECT_TRUE(files::isMountPoint(dir / "bound"));
    EXPECT_TRUE(files::isMountPoint(dir / "bound file"));
    EXPECT_FALSE(files::isMountPoint(dir / "link"));
    EXPECT_FALSE(files::isMountPoint(dir / "source"));
}

// The working directory and the mount point are made with it: under umask 000 they would be open to
// every local user, who could plant links and hard links there.
TEST_F(FilesTest, FoldersAreMadeForTheUserAloneWhateverTheUmask) {
    fs::create_directory(dir / "existing");
    fs::permissions(dir / "existing", fs::perms(0755));
    const mode_t saved = ::umask(0);
    const bool made = files::createDirectory(dir / "existing" / "a" / "b");
    ::umask(saved);
    ASSERT_TRUE(made);
    for (const auto& [folder, mode] : std::vector<std::pair<fs::path, int>>{
             {dir / "existing", 0755}, {dir / "existing" / "a", 0700}, {dir / "existing" / "a" / "b", 0700}}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(static_cast<int>(fs::status(folder).permissions()), mode);
    }
}

// Root may remove anything, so the folders that stop a removal need an ordinary user.
TEST_F(FilesTest, RemovableWhenEveryFolderOnTheWayDownLetsTheUserRemoveEntries) {
    const auto tree = [&](const std::string& name) {
        fs::create_directories(dir / name / "Contents" / "MacOS");
        writeFile(dir / name / "Contents" / "MacOS" / "program", "");
        return dir / name;
    };
    const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    const auto plain = tree("plain");
    const auto lockedInside = tree("lockedInside");
    const auto sticky = tree("sticky");
    fs::create_symlink("/", dir / "linkToRoot");
    AsOrdinaryUser::openToEveryone(dir.path());
    fs::permissions(lockedInside / "Contents" / "MacOS", readOnly);
    fs::permissions(sticky / "Contents", fs::perms::all | fs::perms::sticky_bit);
    AsOrdinaryUser::handToNobody(plain);
    AsOrdinaryUser::handToNobody(lockedInside);
    AsOrdinaryUser::handToNobody(sticky);
    AsOrdinaryUser::handToNobody(sticky / "Contents" / "MacOS" / "program");

    AsOrdinaryUser user;
    if (!user.ok()) GTEST_SKIP() << user.reason();
    EXPECT_TRUE(files::isRemovable(plain));
    EXPECT_FALSE(files::isRemovable(lockedInside));
    // A link counts for itself: what it points at is never removed.
    EXPECT_TRUE(files::isRemovable(dir / "linkToRoot"));
    EXPECT_FALSE(files::isRemovable(dir / "nowhere"));
    if (AsOrdinaryUser::runningAsRoot()) {
        // The sticky folder and its MacOS folder are root's: nobody may not take MacOS out of it.
        EXPECT_FALSE(files::isRemovable(sticky));
    }
}

// What the kernel keeps in place stops any removal, root's too: an item that cannot be deleted or
// changed (immutable, append-only) and a mount, a bind mount from the same file system included.
// Nothing mounted is entered.
TEST_F(FilesTest, NotRemovableWithAFixedItemOrAMountInside) {
    using testing_support::FixedItem;
    fs::create_directories(dir / "user");
    writeFile(dir / "user" / "notes", "the user's notes");
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>(const fs::path& tree)> plant;
    };
    const auto fixed = [](const char* inner, FixedItem::Kind kind) {
        return [inner, kind](const fs::path& tree) -> std::shared_ptr<void> {
            auto item = std::make_shared<FixedItem>(tree / inner, kind);
            return item->ok() ? item : nullptr;
        };
    };
    const auto mounted = [&](const char* inner) {
        return [this, inner](const fs::path& tree) -> std::shared_ptr<void> {
            auto mount = std::make_shared<TestMount>((dir / "user").string(), tree / inner, nullptr, MS_BIND);
            return mount->ok() ? mount : nullptr;
        };
    };
    const std::vector<Case> cases{
        {"ImmutableFile", fixed("Contents/MacOS/program", FixedItem::Kind::immutable)},
        {"AppendOnlyFolder", fixed("Contents/MacOS", FixedItem::Kind::appendOnly)},
        {"ImmutableTop", fixed("", FixedItem::Kind::immutable)},
        {"BindMountInside", mounted("Contents/Resources")},
        {"BindMountAtTheTop", mounted("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = dir / c.name;
        fs::create_directories(tree / "Contents" / "MacOS");
        fs::create_directories(tree / "Contents" / "Resources");
        writeFile(tree / "Contents" / "MacOS" / "program", "");
        EXPECT_TRUE(files::isRemovable(tree));
        const auto planted = c.plant(tree);
        if (!planted) GTEST_SKIP() << "cannot fix or mount an item here (needs root)";
        EXPECT_FALSE(files::isRemovable(tree));
    }
    EXPECT_EQ(readFile(dir / "user" / "notes"), "the user's notes");
}

TEST_F(FilesTest, WriteHandleNeedsAnExistingFile) {
    EXPECT_FALSE(files::WriteHandle::forWriting(dir / "missing"));
    EXPECT_FALSE(files::exists(dir / "missing"));
}

TEST_F(FilesTest, WriteHandleWritesSeeksAndTruncates) {
    writeFile(dir / "file", "abc");
    auto handle = files::WriteHandle::forWriting(dir / "file");
    ASSERT_TRUE(handle);
    std::size_t written = 99;

    ASSERT_TRUE(handle->seekToEnd());
    ASSERT_TRUE(handle->write("defg", 4, written));
    EXPECT_EQ(written, 4u);
    ASSERT_TRUE(handle->seek(1));
    ASSERT_TRUE(handle->write("B", 1, written));
    ASSERT_TRUE(handle->truncate(5));
    ASSERT_TRUE(handle->seekToEnd());
    ASSERT_TRUE(handle->write("!", 1, written));
    EXPECT_TRUE(handle->synchronize());
    EXPECT_FALSE(handle->seek(-1));
    EXPECT_EQ(readFile(dir / "file"), "aBcde!");

    handle->close();
    handle->close();
    EXPECT_FALSE(handle->write("x", 1, written));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(handle->synchronize());
    EXPECT_EQ(readFile(dir / "file"), "aBcde!");
}

// Long writes, hashed and written back behind the writer as they go: what lands is still exactly
// what was written, also past a truncate and a seek back into the middle of a window.
TEST_F(FilesTest, WriteHandleWritesAcrossWritebackWindows) {
    constexpr std::size_t MiB = 1024 * 1024;
    std::string bytes(18 * MiB + 5, '\0');
    for (std::size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<char>(index * 7 / 5);
    writeFile(dir / "file", "");
    auto handle = files::WriteHandle::forWriting(dir / "file");
    ASSERT_TRUE(handle);
    const auto writeRange = [&](std::size_t from, std::size_t to, std::size_t piece) {
        for (std::size_t at = from; at < to; at += piece) {
            std::size_t written = 0;
            const std::size_t length = std::min(piece, to - at);
            ASSERT_TRUE(handle->write(bytes.data() + at, length, written));
            ASSERT_EQ(written, length);
        }
    };

    writeRange(0, 11 * MiB + 3, 64 * 1024 + 1);
    ASSERT_TRUE(handle->truncate(5 * MiB + 1));
    ASSERT_TRUE(handle->seek(5 * MiB + 1));
    writeRange(5 * MiB + 1, 9 * MiB, 16 * 1024);
    writeRange(9 * MiB, bytes.size(), 9 * MiB + 2);
    EXPECT_TRUE(handle->synchronize());
    handle->close();
    std::string landed(bytes.size() + 1, '\0');
    std::ifstream in(dir / "file", std::ios::binary);
    in.read(landed.data(), static_cast<std::streamsize>(landed.size()));
    landed.resize(static_cast<std::size_t>(in.gcount()));
    EXPECT_TRUE(landed == bytes);
}

// The file size limit stands in for a full disk: the kernel writes up to it, then refuses with
// EFBIG, as it does with ENOSPC when the disk fills mid-write.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        savedAction_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, savedAction_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t savedAction_;
};

TEST_F(FilesTest, WriteBeyondTheSizeLimitReportsTheBytesThatLanded) {
    writeFile(dir / "file", std::string(1000, 'a'));
    auto handle = files::WriteHandle::forWriting(dir / "file");
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->seekToEnd());
    const std::string bytes(200000, 'b');
    std::size_t written = 0;
    bool accepted;
    {
        FileSizeLimit limit(100000);
        accepted = handle->write(bytes.data(), bytes.size(), written);
    }
    EXPECT_FALSE(accepted);
    EXPECT_EQ(written, 99000u);
    EXPECT_EQ(files::sizeOf(dir / "file"), 100000);

    ASSERT_TRUE(handle->write("c", 1, written));
    EXPECT_EQ(written, 1u);
}

// ---- LogFile

TEST_F(FilesTest, ALogIsMadeOrAppendedToAfterWhatItHolds) {
    auto made = files::LogFile::open(dir / "new.log", 1000);
    ASSERT_TRUE(made);
    made->append("one\n");
    EXPECT_EQ(readFile(dir / "new.log"), "one\n");

    writeFile(dir / "kept.log", "an earlier run\n");
    auto kept = files::LogFile::open(dir / "kept.log", 1000, "this run\n");
    ASSERT_TRUE(kept);
    kept->append("two\n");
    EXPECT_EQ(readFile(dir / "kept.log"), "an earlier run\nthis run\ntwo\n");
}

// A record that would take the log past its bound moves the log to the older name first, replacing
// what was there; the new file starts with the preamble. Neither file ever holds more than the
// bound, nor half a record.
TEST_F(FilesTest, ALogAtItsBoundIsMovedToTheOlderNameAndBegunAfresh) {
    writeFile(dir / "run.log.1", "the oldest\n");
    auto log = files::LogFile::open(dir / "run.log", 30, "preamble\n");
    ASSERT_TRUE(log);
    log->append("record 1\n");
    log->append("record 2\n");
    EXPECT_EQ(readFile(dir / "run.log"), "preamble\nrecord 1\nrecord 2\n");
    EXPECT_EQ(readFile(dir / "run.log.1"), "the oldest\n");

    log->append("record 3\n");
    EXPECT_EQ(readFile(dir / "run.log.1"), "preamble\nrecord 1\nrecord 2\n");
    EXPECT_EQ(readFile(dir / "run.log"), "preamble\nrecord 3\n");
    log->append("record 4\n");
    log->append("record 5\n");
    EXPECT_EQ(readFile(dir / "run.log.1"), "preamble\nrecord 3\nrecord 4\n");
    EXPECT_EQ(readFile(dir / "run.log"), "preamble\nrecord 5\n");

    // One that the preamble itself would take past the bound is moved as it is opened.
    writeFile(dir / "full.log", std::string(24, 'f') + "\n");
    ASSERT_TRUE(files::LogFile::open(dir / "full.log", 30, "preamble\n"));
    EXPECT_EQ(readFile(dir / "full.log.1"), std::string(24, 'f') + "\n");
    EXPECT_EQ(readFile(dir / "full.log"), "preamble\n");
}

// Whatever is at the log's name that is not a regular file of its own is left as it is, and
// nothing is logged: nothing is written through a link or into a second name of a file, nothing is
// made where a link points, and nothing waits on a pipe. The alarm ends the test if it does.
TEST_F(FilesTest, ALogIsNeverOpenedThroughALinkAPipeOrASecondName) {
    writeFile(dir / "victim", "user data");
    writeFile(dir / "mounted.log", "");
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> planted = {
        {"link to a file", [&](const fs::path& log) { fs::create_symlink(dir / "victim", log); }},
        {"dangling link", [&](const fs::path& log) { fs::create_symlink(dir / "made through the link", log); }},
        {"hard link", [&](const fs::path& log) { fs::create_hard_link(dir / "victim", log); }},
        {"pipe", [&](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
        {"folder", [&](const fs::path& log) { fs::create_directory(log); }},
    };
    ::alarm(10);
    for (const auto& [name, plant] : planted) {
        SCOPED_TRACE(name);
        const fs::path log = dir / (name + ".log");
        plant(log);
        EXPECT_FALSE(files::LogFile::open(log, 1000));
        EXPECT_EQ(readFile(dir / "victim"), "user data");
        EXPECT_FALSE(fs::exists(dir / "made through the link"));
    }
    ::alarm(0);
    const TestMount bound((dir / "victim").string(), dir / "mounted.log", nullptr, MS_BIND);
    if (!bound.ok()) GTEST_SKIP() << bound.reason();
    EXPECT_FALSE(files::LogFile::open(dir / "mounted.log", 1000));
    EXPECT_EQ(readFile(dir / "victim"), "user data");
}

// The older name only ever loses what it held: a link or a second name of a file goes, and what
// they lead to keeps its bytes. A folder there cannot be replaced, and the log then ends, within
// its bound.
TEST_F(FilesTest, ALogMovedToTheOlderNameReplacesItWithoutFollowingIt) {
    writeFile(dir / "victim", "user data");
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> planted = {
        {"link to a file", [&](const fs::path& older) { fs::create_symlink(dir / "victim", older); }},
        {"hard link", [&](const fs::path& older) { fs::create_hard_link(dir / "victim", older); }},
        {"pipe", [&](const fs::path& older) { ASSERT_EQ(::mkfifo(older.c_str(), 0600), 0); }},
    };
    ::alarm(10);
    for (const auto& [name, plant] : planted) {
        SCOPED_TRACE(name);
        const fs::path log = dir / (name + ".log");
        const fs::path older = dir / (name + ".log.1");
        plant(older);
        auto file = files::LogFile::open(log, 10);
        ASSERT_TRUE(file);
        file->append("first\n");
        file->append("second\n");
        EXPECT_EQ(fs::symlink_status(older).type(), fs::file_type::regular);
        EXPECT_EQ(readFile(older), "first\n");
        EXPECT_EQ(readFile(log), "second\n");
        EXPECT_EQ(readFile(dir / "victim"), "user data");
    }
    ::alarm(0);

    fs::create_directories(dir / "folder.log.1" / "inside");
    auto file = files::LogFile::open(dir / "folder.log", 10);
    ASSERT_TRUE(file);
    file->append("first\n");
    file->append("second\n");
    file->append("third\n");
    EXPECT_EQ(readFile(dir / "folder.log"), "first\n");
    EXPECT_TRUE(fs::exists(dir / "folder.log.1" / "inside"));
}

// A full disk keeps none of a record, so the next one to fit starts a line of its own; a folder
// that cannot be written to gives no log at all.
TEST_F(FilesTest, ALogThatCannotBeWrittenLosesRecordsWhole) {
    writeFile(dir / "full.log", std::string(90, 'a') + "\n");
    auto log = files::LogFile::open(dir / "full.log", 1000);
    ASSERT_TRUE(log);
    {
        FileSizeLimit limit(100);
        log->append("a record longer than the space left\n");
        log->append("short\n");
    }
    log->append("after\n");
    EXPECT_EQ(readFile(dir / "full.log"), std::string(90, 'a') + "\nshort\nafter\n");

    fs::create_directory(dir / "read-only");
    AsOrdinaryUser::openToEveryone(dir.path());
    fs::permissions(dir / "read-only",
                    fs::perms::all & ~(fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write));
    AsOrdinaryUser user;
    if (!user.ok()) GTEST_SKIP() << user.reason();
    EXPECT_FALSE(files::LogFile::open(dir / "read-only" / "run.log", 1000));
    EXPECT_FALSE(fs::exists(dir / "read-only" / "run.log"));
}

// Each thread's records arrive whole and in the order it wrote them, also across moves to the
// older name, where the oldest records go.
TEST_F(FilesTest, RecordsOfManyThreadsArriveWholeAndInOrder) {
    constexpr int threads = 8;
    constexpr int records = 400;
    for (const std::int64_t bound : {std::int64_t(1) << 30, std::int64_t(16) << 10}) {
        SCOPED_TRACE(bound);
        const fs::path path = dir / ("threads-" + std::to_string(bound) + ".log");
        auto log = files::LogFile::open(path, bound, "preamble\n");
        ASSERT_TRUE(log);
        std::vector<std::thread> writers;
        for (int writer = 0; writer < threads; ++writer)
            writers.emplace_back([&log, writer] {
                for (int record = 0; record < records; ++record)
                    log->append("thread " + std::to_string(writer) + " record " + std::to_string(record) + " " +
                                std::string(static_cast<std::size_t>(record % 50), '.') + "\n");
            });
        for (std::thread& writer : writers) writer.join();

        std::vector<int> next(threads, -1);
        int lines = 0;
        const fs::path older = path.string() + ".1";
        EXPECT_EQ(fs::exists(older), bound < (std::int64_t(1) << 20));
        for (const fs::path& file : {older, path}) {
            if (!fs::exists(file)) continue;
            std::istringstream text(readFile(file));
            for (std::string line; std::getline(text, line);) {
                if (line == "preamble") continue;
                ++lines;
                int writer = -1;
                int record = -1;
                int length = -1;
                ASSERT_EQ(std::sscanf(line.c_str(), "thread %d record %d %n", &writer, &record, &length), 2) << line;
                ASSERT_TRUE(writer >= 0 && writer < threads) << line;
                EXPECT_GT(record, next[writer]) << line;
                EXPECT_EQ(line.substr(static_cast<std::size_t>(length)),
                          std::string(static_cast<std::size_t>(record % 50), '.'));
                next[writer] = record;
            }
            EXPECT_LE(fs::file_size(file), static_cast<std::uintmax_t>(bound));
        }
        // Without a move, every record is there.
        if (!fs::exists(older)) {
            EXPECT_EQ(lines, threads * records);
            for (int writer = 0; writer < threads; ++writer) EXPECT_EQ(next[writer], records - 1);
        }
    }
}

}  // namespace
