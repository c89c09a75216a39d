/*
 * Checks that a file read handle delivers the file's bytes once and in order, whatever chunk
 * lengths are asked for and whatever happens to the file meanwhile. Each test writes a file into
 * its own temporary folder, opens a handle on it and reads until a zero-length chunk marks the
 * end. What arrives is compared by digest or byte for byte with what was written. The later tests
 * append to the file, cut it, vary the chunk length between reads, and destroy the handle early.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/sha256.h"
#include "tests/support/temp_dir.h"

namespace {

namespace files = platform::files;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::size_t MiB = 1024 * 1024;

// Seeded with the size, so a given size yields the same bytes on every run and a failure can be
// repeated.
std::string randomBytes(std::size_t size) {
    std::mt19937 generator(static_cast<std::mt19937::result_type>(size));
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

platform::Sha256::Digest oneShotDigest(const std::string& bytes) {
    platform::Sha256::Digest digest{};
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

struct ReadResult {
    platform::Sha256::Digest digest;
    std::vector<std::size_t> chunkLengths;
};

// Hashes each chunk before asking for the next, so no chunk's bytes need to outlive the following
// read. maxLength must not be zero: a zero-length chunk counts as the end.
ReadResult readAll(files::ReadHandle& handle, std::size_t maxLength) {
    platform::Sha256 hash;
    ReadResult result;
    for (;;) {
        const auto chunk = handle.read(maxLength);
        if (chunk.length == 0) break;
        result.chunkLengths.push_back(chunk.length);
        hash.update(chunk.bytes, chunk.length);
    }
    result.digest = hash.finalize();
    return result;
}

struct ChunkCase {
    std::size_t size;
    std::size_t maxLength;
};

class ReadHandleChunks : public ::testing::TestWithParam<ChunkCase> {};

// Every byte once, in order, in chunks of maxLength but the last; chunks that do not start on a
// page boundary included.
TEST_P(ReadHandleChunks, CoverTheFileExactlyOnce) {
    const auto [size, maxLength] = GetParam();
    TempDir dir;
    const std::string bytes = randomBytes(size);
    writeFile(dir / "file", bytes);

    auto handle = files::ReadHandle::forReading(dir / "file");
    ASSERT_TRUE(handle);
    const ReadResult result = readAll(*handle, maxLength);

    // For 20001 bytes in chunks of 5000 this is four of 5000 and one of 1. An exact multiple adds
    // no short chunk, and an empty file expects none at all.
    std::vector<std::size_t> expected(size / maxLength, maxLength);
    if (size % maxLength) expected.push_back(size % maxLength);
    EXPECT_EQ(result.chunkLengths, expected);
    EXPECT_EQ(result.digest, oneShotDigest(bytes));
    EXPECT_EQ(handle->read(maxLength).length, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadHandleChunks,
                         ::testing::Values(ChunkCase{0, MiB}, ChunkCase{1, MiB}, ChunkCase{MiB - 1, MiB},
                                           ChunkCase{MiB, MiB}, ChunkCase{2 * MiB, MiB},
                                           ChunkCase{2 * MiB + 1, MiB}, ChunkCase{20001, 5000}),
                         [](const ::testing::TestParamInfo<ChunkCase>& test) {
                             // GoogleTest wants unique names made of letters, digits and
                             // underscores, for example size20001_chunk5000.
                             return "size" + std::to_string(test.param.size) + "_chunk" +
                                    std::to_string(test.param.maxLength);
                         });

TEST(ReadHandle, ReadsTheSizeTheFileHadWhenOpened) {
    TempDir dir;
    writeFile(dir / "file", "first");
    auto handle = files::ReadHandle::forReading(dir / "file");
    ASSERT_TRUE(handle);
    // The temporary stream is destroyed at the end of this statement, so the added bytes are in
    // the file before the first read.
    std::ofstream(dir / "file", std::ios::app) << " and more";

    const ReadResult result = readAll(*handle, MiB);
    EXPECT_EQ(result.digest, oneShotDigest("first"));
}

// A file cut by another process while it is read ends early: the bytes it still has (and a chunk
// read ahead before the cut, if any), then the end, never a fault.
TEST(ReadHandle, AFileCutWhileItIsReadEndsWithTheBytesItStillHas) {
    TempDir dir;
    const std::string bytes = randomBytes(8 * MiB);
    for (const std::size_t cut : {std::size_t{0}, 3 * MiB + 5}) {
        SCOPED_TRACE(cut);
        // Written anew on each pass, because the cut before it left the file short.
        writeFile(dir / "file", bytes);
        auto handle = files::ReadHandle::forReading(dir / "file");
        ASSERT_TRUE(handle);
        const auto first = handle->read(MiB);
        ASSERT_EQ(first.length, MiB);
        std::string read(reinterpret_cast<const char*>(first.bytes), first.length);
        ASSERT_EQ(::truncate((dir / "file").c_str(), static_cast<off_t>(cut)), 0);
        for (auto chunk = handle->read(MiB); chunk.length > 0; chunk = handle->read(MiB))
            read.append(reinterpret_cast<const char*>(chunk.bytes), chunk.length);
        // The first chunk was read before the cut, so at least that much is held. A cut at 0
        // allows 1 to 2 MiB in total; one at 3 MiB + 5 allows from there to 4 MiB + 5, the extra
        // being one chunk read ahead.
        const std::size_t held = std::max(cut, MiB);
        EXPECT_GE(read.size(), held);
        EXPECT_LE(read.size(), held + MiB);
        EXPECT_TRUE(read == bytes.substr(0, read.size())) << "not the file's first " << read.size() << " bytes";
    }
}

TEST(ReadHandle, MissingFileDoesNotOpen) {
    TempDir dir;
    EXPECT_FALSE(files::ReadHandle::forReading(dir / "missing"));
}

// A reader that changes its chunk length between reads gets the bytes it asked for each time; a
// zero-length read in between changes nothing.
TEST(ReadHandle, ChunksFollowTheLengthAskedForEachTime) {
    const std::vector<std::vector<std::size_t>> cases = {
        {MiB, MiB, 4096, 4096, MiB, 3, 2 * MiB, MiB + 1, MiB + 1, 5000},
        {1, MiB, 0, MiB, 2 * MiB, MiB - 1, 7, 3 * MiB},
        {3 * MiB, 2 * MiB, MiB, MiB / 2, 4096, 1, 1, MiB},
    };
    TempDir dir;
    const std::string bytes = randomBytes(6 * MiB + 123);
    writeFile(dir / "file", bytes);
    for (const auto& lengths : cases) {
        SCOPED_TRACE(::testing::PrintToString(lengths));
        auto handle = files::ReadHandle::forReading(dir / "file");
        ASSERT_TRUE(handle);
        std::size_t offset = 0;
        // The lengths repeat until the file is used up, so a list needs at least one that is not
        // zero. In the second list, the first seven reads reach 5 MiB + 7, and the request for 3
        // MiB then gets the remaining 1 MiB + 116.
        for (std::size_t index = 0; offset < bytes.size(); ++index) {
            const std::size_t asked = lengths[index % lengths.size()];
            const auto chunk = handle->read(asked);
            const std::size_t expected = std::min(asked, bytes.size() - offset);
            ASSERT_EQ(chunk.length, expected) << "read " << index << " at " << offset;
            // memcmp needs valid pointers even for a length of zero, so an empty chunk is not
            // compared.
            if (expected > 0) {
                ASSERT_EQ(std::memcmp(chunk.bytes, bytes.data() + offset, expected), 0) << "read " << index;
            }
            offset += expected;
        }
        EXPECT_EQ(handle->read(MiB).length, 0u);
    }
}

// How many of this process's descriptors are open on the file.
int descriptorsOn(const platform::Path& file) {
    // The links in /proc/self/fd name files by their resolved path, so the path is resolved first;
    // the file must exist.
    const auto target = std::filesystem::canonical(file);
    int count = 0;
    for (const auto& descriptor : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be gone by the time its link is read, the one listing the folder
        // included. With the error code, that gives an empty path, which matches nothing, instead
        // of an exception.
        std::error_code gone;
        if (std::filesystem::read_symlink(descriptor.path(), gone) == target) ++count;
    }
    return count;
}

// The chunk being read ahead when the handle goes is waited for, and the file is closed with it.
TEST(ReadHandle, DestroyedWithTheNextChunkInFlight) {
    TempDir dir;
    const std::string bytes = randomBytes(8 * MiB);
    writeFile(dir / "file", bytes);
    // Either length leaves part of the 8 MiB file unread, so there is still a next chunk to fetch.
    for (const std::size_t length : {MiB, 4 * MiB}) {
        auto handle = files::ReadHandle::forReading(dir / "file");
        ASSERT_TRUE(handle);
        const auto chunk = handle->read(length);
        ASSERT_EQ(chunk.length, length);
        EXPECT_EQ(std::memcmp(chunk.bytes, bytes.data(), length), 0);
        handle.reset();
        EXPECT_EQ(descriptorsOn(dir / "file"), 0);
    }
}

}  // namespace
