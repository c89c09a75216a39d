#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/written_digest.h"
#include "tests/support/temp_dir.h"

namespace {

namespace files = platform::files;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::size_t MiB = 1024 * 1024;

// Computed by OpenSSL rather than by the platform's own hasher, so that a fault in that one cannot
// hide on both sides of a comparison.
platform::Sha256::Digest digestOf(const std::string& bytes) {
    platform::Sha256::Digest digest{};
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

// Repeatable bytes that depend on the seed. At index 7, seed 2 gives (917 + 2) >> 3 = 114 and seed
// 3 gives (917 + 3) >> 3 = 115; neighbouring seeds differ in one byte of eight.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<char>((index * 131 + seed) >> 3);
    return bytes;
}

// One step of a writer. write: `value` new bytes at the handle's position, in 64 KiB pieces;
// reopen: the handle is closed and the file opened again, as a resumed download does.
struct Step {
    enum Kind { write, seek, seekToEnd, truncate, reopen } kind;
    // The byte count for write, the offset for seek and the new length for truncate; the other
    // kinds ignore it.
    std::size_t value = 0;
};

struct Script {
    const char* name;
    std::size_t held;  // bytes in the file before the first handle opens it
    std::vector<Step> steps;
    bool answered;  // whether the follower can speak for the whole file afterwards
};

// Leaves the file written and its handle closed, ready for writtenDigest. A failed assertion ends
// only this function, and the calling test goes on.
void run(const Script& script, const platform::Path& file) {
    writeFile(file, pattern(script.held, 1));
    auto handle = files::WriteHandle::forWriting(file);
    ASSERT_TRUE(handle);
    // The held bytes use seed 1 and each write takes the next seed, so a rewrite does not just put
    // the old bytes back.
    unsigned seed = 2;
    for (const Step& step : script.steps) {
        switch (step.kind) {
        case Step::write: {
            const std::string bytes = pattern(step.value, seed++);
            // 5 MiB + 3, for example, makes 80 full pieces and a last one of 3 bytes.
            for (std::size_t at = 0; at < bytes.size(); at += 65536) {
                std::size_t written = 0;
                const std::size_t piece = std::min<std::size_t>(65536, bytes.size() - at);
                ASSERT_TRUE(handle->write(bytes.data() + at, piece, written));
            }
            break;
        }
        case Step::seek:
            ASSERT_TRUE(handle->seek(static_cast<std::int64_t>(step.value)));
            break;
        case Step::seekToEnd:
            ASSERT_TRUE(handle->seekToEnd());
            break;
        case Step::truncate:
            ASSERT_TRUE(handle->truncate(static_cast<std::int64_t>(step.value)));
            break;
        case Step::reopen:
            handle->synchronize();
            // The old handle is gone before the file is opened again, so the two never overlap.
            handle.reset();
            handle = files::WriteHandle::forWriting(file);
            ASSERT_TRUE(handle);
            break;
        }
    }
    handle->synchronize();
    handle->close();
}

// Whatever the writer did, an answer is the digest of the file's bytes as they are; the writer's
// ordinary paths (appending, resuming, a restart from zero) are answered.
TEST(WrittenDigest, IsAlwaysTheDigestOfTheFileAsTheWriterLeftIt) {
    using S = Step;
    // In the unanswered scripts the last write stops short of the file's end or starts beyond it:
    // 1 MiB + 1000 of 3 MiB, 1000 bytes of 2 MiB, and offset 5000 in an empty file. Rewriting from
    // 1 MiB with 2 MiB ends exactly at 3 MiB, so that one is answered.
    const std::vector<Script> scripts = {
        {"appended across windows", 0, {{S::write, 5 * MiB + 3}}, true},
        {"caught up with what the file held", 3 * MiB + 5, {{S::seekToEnd}, {S::write, 2 * MiB}}, true},
        {"nothing written", 2 * MiB + 1, {}, true},
        {"resumed by another handle", 0, {{S::write, 3 * MiB + 1}, {S::reopen}, {S::seekToEnd}, {S::write, 2 * MiB}},
         true},
        {"emptied and written again while catching up", 32 * MiB,
         {{S::seekToEnd}, {S::write, MiB}, {S::truncate, 0}, {S::seek, 0}, {S::write, 4 * MiB + 9}}, true},
        {"cut inside what was hashed", 4 * MiB, {{S::truncate, MiB + 7}, {S::seekToEnd}, {S::write, 3 * MiB}}, true},
        {"cut past what was hashed", 4 * MiB, {{S::seekToEnd}, {S::write, 100}, {S::truncate, 4 * MiB + 50}}, true},
        {"rewritten from the middle to the end", 3 * MiB, {{S::seek, MiB}, {S::write, 2 * MiB}}, true},
        {"rewritten in the middle only", 3 * MiB, {{S::seek, MiB}, {S::write, 1000}}, false},
        {"written over its start without a seek", 2 * MiB, {{S::write, 1000}}, false},
        {"a gap left by a seek forward", 0, {{S::seek, 5000}, {S::write, 100}}, false},
    };
    TempDir dir;
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        // The same path serves each script, so an answer kept from the previous one would be
        // caught.
        const platform::Path file = dir / "file";
        run(script, file);
        const auto answer = files::writtenDigest(file);
        EXPECT_EQ(answer.has_value(), script.answered);
        if (answer) {
            EXPECT_EQ(*answer, digestOf(readFile(file)));
        }
    }
}

// Nothing the follower saw is taken for the file once anything may have changed it.
TEST(WrittenDigest, AFileChangedSinceItsHandleClosedIsNotAnswered) {
    const std::vector<std::pair<const char*, void (*)(const platform::Path&)>> changes = {
        {"a byte appended", [](const platform::Path& file) { std::ofstream(file, std::ios::app) << 'x'; }},
        {"a byte rewritten in place",
         [](const platform::Path& file) {
             std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
             // The size stays the same and only one byte changes. It was (3 * 131 + 2) >> 3 = 49,
             // as the pattern repeats every 2048 bytes, so '!', which is 33, does alter it.
             stream.seekp(MiB + 3);
             stream.put('!');
         }},
        {"replaced by a copy",
         [](const platform::Path& file) {
             // The copy has the same bytes, so the old digest would even be right; but it is
             // another file under the name, and no answer may carry over to it.
             writeFile(file.string() + ".copy", readFile(file));
             std::rename((file.string() + ".copy").c_str(), file.c_str());
         }},
    };
    TempDir dir;
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const platform::Path file = dir / "file";
        run({name, 0, {{Step::write, 2 * MiB}}, true}, file);
        // Shows that an answer was there to lose, so its absence below comes from the change.
        ASSERT_TRUE(files::writtenDigest(file));
        change(file);
        EXPECT_FALSE(files::writtenDigest(file));
    }
}

TEST(WrittenDigest, OnlyAClosedHandleAnswersAndOnlyForItsOwnFile) {
    TempDir dir;
    writeFile(dir / "other", pattern(MiB, 3));
    // The file exists, but no handle wrote it; a missing file likewise gives no answer instead of
    // an error.
    EXPECT_FALSE(files::writtenDigest(dir / "other"));
    EXPECT_FALSE(files::writtenDigest(dir / "missing"));

    writeFile(dir / "file", "");
    auto handle = files::WriteHandle::forWriting(dir / "file");
    ASSERT_TRUE(handle);
    std::size_t written = 0;
    ASSERT_TRUE(handle->write("abc", 3, written));
    EXPECT_FALSE(files::writtenDigest(dir / "file")) << "the handle may still write";
    handle->close();
    // An absent answer compares unequal to a digest, so this also checks that there is one.
    EXPECT_EQ(files::writtenDigest(dir / "file"), digestOf("abc"));
    EXPECT_FALSE(files::writtenDigest(dir / "other"));
}

// Another process of the user cuts the part file while the follower reads back what it held: the
// reads come up short, the process lives on, and the cut file is not answered for.
TEST(WrittenDigest, AFileCutByAnotherProcessWhileItIsReadBackIsNotAnswered) {
    TempDir dir;
    for (const std::size_t cut : {std::size_t{0}, 5 * MiB + 3}) {
        SCOPED_TRACE(cut);
        const platform::Path file = dir / "part";
        writeFile(file, pattern(64 * MiB, 5));
        auto handle = files::WriteHandle::forWriting(file);
        ASSERT_TRUE(handle);
        ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(cut)), 0);
        handle->close();
        EXPECT_FALSE(files::writtenDigest(file));
    }
}

// A damaged download is removed once it has been checked; the follower, which kept it open to read
// it back, must not keep its disk space taken while the image is fetched again.
TEST(WrittenDigest, TheFileIsNotHeldOpenOnceItsDigestIsKnown) {
    TempDir dir;
    writeFile(dir / "part", "");
    auto handle = files::WriteHandle::forWriting(dir / "part");
    ASSERT_TRUE(handle);
    const std::string bytes = pattern(3 * MiB, 4);
    std::size_t written = 0;
    ASSERT_TRUE(handle->write(bytes.data(), bytes.size(), written));
    handle->close();
    // Asking first makes sure that the digest is known before the descriptors are examined.
    ASSERT_EQ(files::writtenDigest(dir / "part"), digestOf(bytes));

    // The links in /proc/self/fd show resolved paths, so the path is resolved as well before
    // comparing.
    const auto part = std::filesystem::canonical(dir / "part");
    for (const auto& descriptor : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Takes the error of a link that cannot be read; the path is then empty and matches
        // nothing.
        std::error_code gone;
        EXPECT_NE(std::filesystem::read_symlink(descriptor.path(), gone), part) << "still open: " << descriptor.path();
    }
}

}  // namespace
