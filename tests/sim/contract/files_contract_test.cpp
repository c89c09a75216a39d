// The file services' contract, case by case, on this program's backend: the same cases run on the
// machine's own file system and on the simulation's, so that the simulated one never answers
// otherwise than the real one does.
#include <gtest/gtest.h>

#include <functional>

#include "platform/files.h"
#include "platform/mounts.h"
#include "platform/sha256.h"
#include "platform/written_digest.h"
#include "tests/sim/contract/ground.h"

namespace {

namespace files = platform::files;
using contract::Ground;
using contract::Path;
using files::ItemKind;

// gtest builds a new fixture for each case, so a case has a ground of its own. Cases plant and
// inspect items through ground and make the calls under test through files, so a fault in one is
// not hidden by the other.
class FilesContract : public ::testing::Test {
protected:
    FilesContract() : ground(contract::makeGround()), root(ground->root()) {}

    // Declared before root, whose initialiser calls through it: members are initialised in the
    // order they are declared, not in the order the constructor lists them.
    std::unique_ptr<Ground> ground;
    const Path root;
};

// name serves as the trace text and also becomes part of the file name planted, so it must not
// contain a slash. plant gets root besides at because some traps need a second item next to the
// trap itself.
struct Planted {
    std::string name;
    std::function<void(Ground&, const Path& at, const Path& root)> plant;
};

// The traps the installer meets at its own names, each planted at `at`.
std::vector<Planted> traps() {
    // Two entries plant root / "target" with the same text. A case can therefore plant the whole
    // list under one root and read target afterwards, to see that nothing was written through a
    // link or a second name.
    return {
        {"link to a file", [](Ground& g, const Path& at, const Path& root) {
             g.file(root / "target", "target");
             g.link(at, (root / "target").string());
         }},
        {"dangling link", [](Ground& g, const Path& at, const Path& root) { g.link(at, (root / "nowhere").string()); }},
        {"pipe", [](Ground& g, const Path& at, const Path&) { g.fifo(at); }},
        {"folder", [](Ground& g, const Path& at, const Path&) { g.folder(at / "inside"); }},
        {"second name of a file", [](Ground& g, const Path& at, const Path& root) {
             // The file has to exist before it can get a second name. What then lies at `at` is a
             // regular file in every respect but its link count of 2.
             g.file(root / "target", "target");
             g.hardLink(root / "target", at);
         }},
    };
}

TEST_F(FilesContract, WhatIsAtAPathIsLookedAtWithoutFollowingALink) {
    struct Case {
        std::string name;
        std::function<void(Ground&, const Path&)> plant;
        ItemKind kind;
        // Unlike the kind, this follows the link: a dangling link is a symbolicLink that does not
        // exist.
        bool exists;
        // Left empty, the value is not compared: the size of a dangling link is left open here.
        std::optional<std::int64_t> size;
        std::optional<std::uint64_t> links;
    };
    const std::vector<Case> cases = {
        {"nothing", [](Ground&, const Path&) {}, ItemKind::none, false, std::nullopt, std::nullopt},
        {"file", [](Ground& g, const Path& at) { g.file(at, "abc"); }, ItemKind::regularFile, true, 3, 1},
        {"link to a file", [&](Ground& g, const Path& at) {
             // The size expected is that of the link's own text, not of the file behind it: with a
             // root of /r the text /r/target gives 9, while the file holds 12 bytes.
             g.file(root / "target", "target bytes");
             g.link(at, (root / "target").string());
         }, ItemKind::symbolicLink, true, static_cast<std::int64_t>((root / "target").string().size()), 1},
        {"dangling link", [&](Ground& g, const Path& at) { g.link(at, (root / "nowhere").string()); },
         ItemKind::symbolicLink, false, std::nullopt, 1},
        {"pipe", [](Ground& g, const Path& at) { g.fifo(at); }, ItemKind::other, true, 0, 1},
        {"second name of a file", [&](Ground& g, const Path& at) {
             g.file(root / "first", "abc");
             g.hardLink(root / "first", at);
         }, ItemKind::regularFile, true, 3, 2},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const Path at = root / item.name;
        item.plant(*ground, at);
        EXPECT_EQ(files::kindOf(at), item.kind);
        EXPECT_EQ(files::exists(at), item.exists);
        // The expected value is compared while still optional, so a sizeOf that answers nothing
        // fails the case and is not passed over.
        if (item.size) {
            EXPECT_EQ(files::sizeOf(at), item.size);
        }
        if (item.links) {
            EXPECT_EQ(files::linkCountOf(at), item.links);
        }
    }
    // The two lookups fail differently on a POSIX system, with ENOTDIR below a file and ENOENT
    // below a missing folder. kindOf has to answer none for both.
    ground->file(root / "file", "x");
    EXPECT_EQ(files::kindOf(root / "file" / "under"), ItemKind::none) << "a file on the way is no folder";
    EXPECT_EQ(files::kindOf(root / "missing" / "under"), ItemKind::none);
    EXPECT_FALSE(files::sizeOf(root / "missing"));
}

TEST_F(FilesContract, RemovalTakesNamesAndNeverWhatALinkLeadsTo) {
    ground->folder(root / "outside");
    ground->file(root / "outside" / "kept", "kept");
    ground->folder(root / "tree" / "a" / "b");
    ground->file(root / "tree" / "a" / "b" / "file", "x");
    // Together with the second name below, this gives the tree two ways to what lies outside it. A
    // removal that followed the link would empty outside.
    ground->link(root / "tree" / "linkToFolder", (root / "outside").string());
    ground->fifo(root / "tree" / "pipe");
    // From here on kept has two names. Removing the tree must take away just this one, which the
    // count of 1 and the unchanged text at the end show.
    ground->hardLink(root / "outside" / "kept", root / "tree" / "secondName");
    ground->link(root / "link", (root / "outside").string());

    EXPECT_TRUE(files::isRemovable(root / "tree"));
    EXPECT_FALSE(files::isRemovable(root / "missing"));
    EXPECT_TRUE(files::removeItem(root / "tree"));
    EXPECT_FALSE(ground->present(root / "tree"));
    EXPECT_TRUE(files::removeItem(root / "link"));
    EXPECT_FALSE(ground->present(root / "link"));
    EXPECT_EQ(ground->read(root / "outside" / "kept"), "kept");
    EXPECT_EQ(files::linkCountOf(root / "outside" / "kept"), 1u);
    EXPECT_FALSE(files::removeItem(root / "missing")) << "nothing removed is no success";
}

TEST_F(FilesContract, RemovalLeavesEveryMountWithTheFoldersThatLeadToIt) {
    ground->folder(root / "user");
    // Once user is bound, the letter can also be reached as tree/a/bound/letter, so a removal that
    // walked into the mount would delete the user's own file.
    ground->file(root / "user" / "letter", "letter");
    ground->folder(root / "tree" / "a" / "bound");
    ground->file(root / "tree" / "other", "x");
    if (!ground->bind(root / "user", root / "tree" / "a" / "bound")) GTEST_SKIP() << "this machine cannot mount";

    EXPECT_TRUE(files::isMountPoint(root / "tree" / "a" / "bound"));
    EXPECT_FALSE(files::isRemovable(root / "tree")) << "a tree with a mount in it";
    EXPECT_FALSE(files::isRemovable(root / "tree" / "a" / "bound"));
    EXPECT_TRUE(files::isRemovable(root / "tree" / "other"));
    EXPECT_FALSE(files::isMountPoint(root / "tree" / "a"));
    EXPECT_FALSE(files::isMountPoint(root / "missing"));
    EXPECT_FALSE(files::removeItem(root / "tree" / "a" / "bound"));
    // False does not mean that nothing happened: other is gone afterwards, while bound stays, and
    // with it a and tree, which lead to it.
    EXPECT_FALSE(files::removeItem(root / "tree"));
    EXPECT_FALSE(ground->present(root / "tree" / "other"));
    EXPECT_TRUE(ground->present(root / "tree" / "a" / "bound"));
    EXPECT_EQ(ground->read(root / "user" / "letter"), "letter");
}

TEST_F(FilesContract, AMoveNeverReplacesAndASwapNeedsBoth) {
    ground->file(root / "source", "new");
    ground->file(root / "file", "old");
    ground->folder(root / "folder");
    // files::exists says no for such a link, yet the name is taken: a move that relied on that
    // answer would replace it.
    ground->link(root / "dangling", (root / "nowhere").string());
    for (const char* taken : {"file", "folder", "dangling"}) {
        SCOPED_TRACE(taken);
        // source must outlive every refused move, since the next round and the successful move
        // below use it again.
        EXPECT_FALSE(files::moveItem(root / "source", root / taken));
        EXPECT_EQ(files::lastErrorText(), "File exists");
    }
    EXPECT_TRUE(files::moveItem(root / "source", root / "moved"));
    EXPECT_EQ(ground->read(root / "moved"), "new");
    EXPECT_FALSE(ground->present(root / "source"));

    ground->folder(root / "one");
    ground->file(root / "one" / "mark", "one");
    ground->folder(root / "two");
    ground->file(root / "two" / "mark", "two");
    // The mark inside each folder tells which of them lies at which name: after the swap, one/mark
    // reads "two".
    EXPECT_EQ(files::exchangeItems(root / "one", root / "two"), files::Exchange::exchanged);
    EXPECT_EQ(ground->read(root / "one" / "mark"), "two");
    EXPECT_EQ(ground->read(root / "two" / "mark"), "one");
    EXPECT_EQ(files::exchangeItems(root / "one", root / "missing"), files::Exchange::failed);
}

TEST_F(FilesContract, FoldersAreMadeForTheUserAloneAndFilesOnlyWhereNothingIs) {
    EXPECT_TRUE(files::createDirectory(root / "a" / "b" / "c"));
    // The folders made on the way count as much as the last one. Each must have 0700, where mkdir
    // with 0777 under a umask of 022 would give 0755.
    for (const Path& made : {root / "a", root / "a" / "b", root / "a" / "b" / "c"}) EXPECT_EQ(ground->mode(made), 0700u);
    EXPECT_TRUE(files::createDirectory(root / "a" / "b")) << "an existing folder is no error";
    ground->file(root / "file", "x");
    EXPECT_FALSE(files::createDirectory(root / "file" / "inside"));

    EXPECT_TRUE(files::createFile(root / "new"));
    EXPECT_EQ(ground->read(root / "new"), "");
    for (const Planted& trap : traps()) {
        SCOPED_TRACE(trap.name);
        const Path at = root / ("taken-" + trap.name);
        trap.plant(*ground, at, root);
        // With the dangling link, a creation that followed it would succeed by making root /
        // "nowhere", so the refusal has to come from the name itself.
        EXPECT_FALSE(files::createFile(at));
        EXPECT_EQ(files::lastErrorText(), "File exists");
    }
}

TEST_F(FilesContract, AWriteHandleOpensOnlyARegularFileWithOneName) {
    for (const Planted& trap : traps()) {
        SCOPED_TRACE(trap.name);
        const Path at = root / ("trap-" + trap.name);
        trap.plant(*ground, at, root);
        // For the pipe this also shows that opening does not wait: a plain blocking open for
        // writing would hang until a reader came.
        EXPECT_EQ(files::WriteHandle::forWriting(at), nullptr);
    }
    EXPECT_EQ(files::WriteHandle::forWriting(root / "missing"), nullptr);
    EXPECT_EQ(ground->read(root / "target"), "target") << "nothing was written through a trap";

    ground->file(root / "file", "");
    auto handle = files::WriteHandle::forWriting(root / "file");
    ASSERT_NE(handle, nullptr);
    std::size_t written = 0;
    EXPECT_TRUE(handle->write("hello", 5, written));
    EXPECT_EQ(written, 5u);
    // The position is already 5 after "hello", and the end is 5 too, so " world" fills bytes 5 to
    // 10. After the seek to 0, "J" overwrites the "h" alone and the length stays 11.
    EXPECT_TRUE(handle->seekToEnd());
    EXPECT_TRUE(handle->write(" world", 6, written));
    EXPECT_TRUE(handle->seek(0));
    EXPECT_TRUE(handle->write("J", 1, written));
    // Read while the handle is still open: what was written must be visible before synchronize or
    // close.
    EXPECT_EQ(ground->read(root / "file"), "Jello world");
    EXPECT_TRUE(handle->truncate(5));
    EXPECT_TRUE(handle->synchronize());
    handle->close();
    EXPECT_EQ(ground->read(root / "file"), "Jello");
}

TEST_F(FilesContract, TheWrittenDigestAnswersOnlyForTheFileAsItsHandleLeftIt) {
    const auto digestOf = [](const std::string& bytes) {
        platform::Sha256 hash;
        hash.update(bytes.data(), bytes.size());
        return hash.finalize();
    };
    // Each pair is an offset and the bytes to write there. The ASSERT inside leaves just this
    // lambda, not the case, and the results of seek and write are not checked: a failure there
    // shows up in the digest of the cases that expect one.
    const auto writeAll = [&](const Path& path, const std::vector<std::pair<std::int64_t, std::string>>& writes) {
        auto handle = files::WriteHandle::forWriting(path);
        ASSERT_NE(handle, nullptr);
        for (const auto& [at, bytes] : writes) {
            handle->seek(at);
            std::size_t written = 0;
            handle->write(bytes.data(), bytes.size(), written);
        }
        // Closing comes before any question about the digest, because a file whose handle may
        // still write is not answered for.
        handle->close();
    };
    ground->file(root / "download", "");
    // "first " is six bytes long, so the write at 6 joins on without a gap and the file is
    // followed from 0 to its end.
    writeAll(root / "download", {{0, "first "}, {6, "second"}});
    EXPECT_EQ(files::writtenDigest(root / "download"), digestOf("first second"));

    ground->file(root / "rewritten", "");
    // "FIRST" ends at byte 5 of 12, so the last write stops short of the end of the file, and
    // bytes 5 to 11 are not hashed again after it.
    writeAll(root / "rewritten", {{0, "first "}, {6, "second"}, {0, "FIRST"}});
    EXPECT_FALSE(files::writtenDigest(root / "rewritten")) << "the bytes after a rewrite are no longer followed";

    ground->file(root / "notWrittenHere", "bytes");
    EXPECT_FALSE(files::writtenDigest(root / "notWrittenHere"));

    ground->file(root / "gap", "");
    // Bytes 0 to 99 are never written by the handle.
    writeAll(root / "gap", {{100, "after a gap"}});
    EXPECT_FALSE(files::writtenDigest(root / "gap")) << "bytes not written from 0 on were not followed";

    ground->file(root / "moved", "");
    writeAll(root / "moved", {{0, "moved"}});
    ASSERT_TRUE(files::moveItem(root / "moved", root / "movedAgain"));
    EXPECT_FALSE(files::writtenDigest(root / "movedAgain")) << "a rename changes the file's state";
}

TEST_F(FilesContract, AReadHandleReadsOnlyARegularFileAndUpToItsSizeWhenOpened) {
    for (const Planted& trap : traps()) {
        // A second name is still a regular file, and this case makes no claim about reading one.
        // The entry is picked out by its text, so a new wording in traps() must be repeated here.
        if (trap.name == "second name of a file") continue;
        SCOPED_TRACE(trap.name);
        const Path at = root / ("trap-" + trap.name);
        trap.plant(*ground, at, root);
        EXPECT_EQ(files::ReadHandle::forReading(at), nullptr);
    }
    ground->file(root / "file", "abcdefgh");
    auto handle = files::ReadHandle::forReading(root / "file");
    ASSERT_NE(handle, nullptr);
    std::string read;
    // A chunk of length 0 marks the end. With full reads the eight bytes come as 3, 3 and 2, but
    // the case requires no more than that none exceeds 3 and that together they give the whole
    // text.
    for (auto chunk = handle->read(3); chunk.length > 0; chunk = handle->read(3)) {
        EXPECT_LE(chunk.length, 3u);
        read.append(reinterpret_cast<const char*>(chunk.bytes), chunk.length);
    }
    EXPECT_EQ(read, "abcdefgh");
}

TEST_F(FilesContract, ALogMovesOnToItsOlderNameAndIsNeverOpenedThroughATrap) {
    ground->file(root / "target", "target");
    ground->link(root / "log.1", (root / "target").string());
    auto log = files::LogFile::open(root / "log", 24, "start\n");
    ASSERT_NE(log, nullptr);
    log->append("one 456789\n");
    log->append("two 456789\n");
    EXPECT_EQ(ground->read(root / "log"), "start\ntwo 456789\n");
    EXPECT_EQ(ground->read(root / "log.1"), "start\none 456789\n") << "the link at the older name is replaced";
    EXPECT_EQ(ground->read(root / "target"), "target");
    log.reset();

    for (const Planted& trap : traps()) {
        SCOPED_TRACE(trap.name);
        const Path at = root / ("trap-" + trap.name);
        trap.plant(*ground, at, root);
        // A link at the log's own name is refused, while one at the older name was replaced above.
        EXPECT_EQ(files::LogFile::open(at, 1024), nullptr);
    }
    EXPECT_EQ(ground->read(root / "target"), "target");
}

// The same process's marks keep it out of nothing: the case takes the lock as one process.
TEST_F(FilesContract, AWritersLockIsTakenOnAFolderOrALinkToOneAndNothingElse) {
    // Time stands still and sleep returns at once, so a wait measured by this clock would never
    // run out. That is why the locks here have a patience of 0, or a stop requested beforehand.
    struct StillClock final : platform::Clock {
        double now() const override { return 0; }
        void sleep(double) override {}
    } clock;
    // The lock is a temporary, gone when the lambda returns, so one call leaves nothing held for
    // the next.
    const auto take = [&](const Path& at) { return files::WritersLock(at, clock, 0, {}, {}).state(); };
    ground->folder(root / "folder");
    ground->link(root / "linkToFolder", (root / "folder").string());
    ground->fifo(root / "pipe");
    ground->file(root / "file", "x");
    {
        // Stays held to the end of the block, so the take through the link meets a folder this
        // process has already locked, and is still given it.
        const files::WritersLock first(root / "folder", clock, 0, {}, {});
        EXPECT_EQ(first.state(), files::WritersLock::State::held);
        EXPECT_EQ(take(root / "linkToFolder"), files::WritersLock::State::held);
    }
    for (const char* other : {"pipe", "file", "missing"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(take(root / other), files::WritersLock::State::unavailable);
    }
    std::stop_source stop;
    stop.request_stop();
    // The folder is free again by now, yet the stop already requested wins over taking it, and
    // none of the 60 seconds is waited.
    EXPECT_EQ(files::WritersLock(root / "folder", clock, 60, stop.get_token(), {}).state(),
              files::WritersLock::State::stopped);
}

TEST_F(FilesContract, AFileSystemIsFlushedThroughAFolderAlone) {
    ground->folder(root / "folder");
    ground->file(root / "file", "x");
    ground->link(root / "link", (root / "folder").string());
    EXPECT_TRUE(files::synchronizeFileSystem(root / "folder"));
    // The link leads to a folder that can be flushed and is refused all the same, unlike with the
    // writers' lock, which follows such a link.
    for (const char* other : {"file", "link", "missing"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(files::synchronizeFileSystem(root / other));
    }
}

TEST_F(FilesContract, TheMountTableNamesAPathWithItsFoldersLinksResolved) {
    ground->folder(root / "real");
    ground->link(root / "linked", (root / "real").string());
    // last is never created: the folders before it are resolved, while the final name is kept as
    // given and need not exist.
    EXPECT_EQ(platform::mounts::tablePath(root / "linked" / "last"), platform::mounts::tablePath(root / "real" / "last"));
    EXPECT_EQ(platform::mounts::tablePath(root / "linked" / "last").filename(), "last");
    EXPECT_EQ(platform::mounts::tablePath(root / "nowhere" / "item"), root / "nowhere" / "item");
}

}  // namespace
