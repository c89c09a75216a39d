#include "verify/digest.h"

#include "platform/sha256.h"
#include "platform/written_digest.h"

namespace {

constexpr std::size_t chunkSize = 1048576;

platform::Sha256::Digest readDigest(const platform::Path& path) {
    platform::Sha256 hash;
    if (auto file = platform::files::ReadHandle::forReading(path)) {
        // Each chunk is a window onto the file, released by the next read, so memory stays at one
        // chunk whatever the image's size.
        for (auto chunk = file->read(chunkSize); chunk.length > 0; chunk = file->read(chunkSize))
            hash.update(chunk.bytes, chunk.length);
    }
    return hash.finalize();
}

}  // namespace

// The download was hashed as it was written; only when that digest is not provably of the file as
// it is now is the file read again.
std::string fileDigest(const platform::Path& path) {
    if (const auto written = platform::files::writtenDigest(path)) return platform::toHex(*written);
    return platform::toHex(readDigest(path));
}
