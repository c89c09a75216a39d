#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/sha256.h"
#include "tests/support/temp_dir.h"

namespace {

namespace files = platform::files;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::size_t MiB = 1024 * 1024;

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

// Every byte once, in order, in chunks of maxLength but the last; windows that do not start on a
// page boundary included.
TEST_P(ReadHandleChunks, CoverTheFileExactlyOnce) {
    const auto [size, maxLength] = GetParam();
    TempDir dir;
    const std::string bytes = randomBytes(size);
    writeFile(dir / "file", bytes);

    auto handle = files::ReadHandle::forReading(dir / "file");
    ASSERT_TRUE(handle);
    const ReadResult result = readAll(*handle, maxLength);

    std::vector<std::size_t> expected(size / maxLength, maxLength);
    if (size % maxLength) expected.push_back(size % maxLength);
    EXPECT_EQ(result.chunkLengths, expected);
    EXPECT_EQ(result.digest, oneShotDigest(bytes));
    EXPECT_EQ(handle->read(maxLength).length, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadHandleChunks,
                         ::testing::Values(ChunkCase{0, MiB}, ChunkCase{1, MiB}, ChunkCase{MiB - 1, MiB},
                                           ChunkCase{2 * MiB, MiB}, ChunkCase{2 * MiB + 1, MiB},
                                           ChunkCase{20001, 5000}));

TEST(ReadHandle, ReadsTheSizeTheFileHadWhenOpened) {
    TempDir dir;
    writeFile(dir / "file", "first");
    auto handle = files::ReadHandle::forReading(dir / "file");
    ASSERT_TRUE(handle);
    std::ofstream(dir / "file", std::ios::app) << " and more";

    const ReadResult result = readAll(*handle, MiB);
    EXPECT_EQ(result.digest, oneShotDigest("first"));
}

TEST(ReadHandle, MissingFileDoesNotOpen) {
    TempDir dir;
    EXPECT_FALSE(files::ReadHandle::forReading(dir / "missing"));
}

// A pipe cannot be mapped: its bytes come through the handle's buffer, to the writer's end.
TEST(ReadHandle, ReadsWhatCannotBeMapped) {
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string bytes = randomBytes(3 * MiB + 7);
    std::thread writer([&] { writeFile(fifo, bytes); });

    auto handle = files::ReadHandle::forReading(fifo);
    ASSERT_TRUE(handle);
    const ReadResult result = readAll(*handle, MiB);
    writer.join();
    EXPECT_EQ(result.digest, oneShotDigest(bytes));
}

}  // namespace
