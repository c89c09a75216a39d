#include "verify/digest.h"

#include "platform/sha256.h"

namespace {

constexpr std::size_t chunkSize = 1048576;

}  // namespace

std::string fileDigest(const platform::Path& path) {
    platform::Sha256 hash;
    if (auto file = platform::files::ReadHandle::forReading(path)) {
        // Each chunk is a window onto the file, released by the next read, so memory stays at one
        // chunk whatever the image's size.
        for (auto chunk = file->read(chunkSize); chunk.length > 0; chunk = file->read(chunkSize))
            hash.update(chunk.bytes, chunk.length);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const unsigned char byte : hash.finalize()) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 0x0f]);
    }
    return text;
}
