/*
 * Checks the incremental SHA-256 hasher against known digests, feeding a message in one update, in
 * two updates cut at each position, or in a thousand equal ones, since the digest must not depend
 * on how the bytes arrive.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const platform::Sha256::Digest& digest) {
    std::string text;
    for (unsigned char byte : digest) {
        // Two hex digits and the terminating null that snprintf writes.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

struct Vector {
    std::string input;
    std::string digest;
};

// FIPS 180-4 examples, fed whole and split at every position.
TEST(Sha256, KnownVectorsWholeAndSplit) {
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [input, digest] : vectors) {
        SCOPED_TRACE(input);
        platform::Sha256 whole;
        whole.update(input.data(), input.size());
        EXPECT_EQ(hex(whole.finalize()), digest);
        // At split 0 and at the full size one of the updates is empty.
        for (std::size_t split = 0; split <= input.size(); ++split) {
            platform::Sha256 parts;
            parts.update(input.data(), split);
            parts.update(input.data() + split, input.size() - split);
            EXPECT_EQ(hex(parts.finalize()), digest);
        }
    }
}

TEST(Sha256, MillionAs) {
    const std::string block(1000, 'a');
    platform::Sha256 hash;
    // 1000 bytes are 15 blocks of 64 and 40 more, so a partly filled block has to carry over
    // between updates.
    for (int i = 0; i < 1000; ++i) hash.update(block.data(), block.size());
    EXPECT_EQ(hex(hash.finalize()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
