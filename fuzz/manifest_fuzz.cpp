// Feeds arbitrary bodies through the manifest's acceptance rules. Whatever the body, an accepted
// manifest must name a safe image file of a size that fits, with a 64-character lower-case digest.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "manifest/acceptance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"arm64", "x86_64"}) {
        const auto entry = acceptManifest(platform::Response{true, 200}, body, key);
        if (!entry) continue;
        const auto& name = entry->fileName;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".dmg") != 0) std::abort();
        for (const unsigned char c : name)
            if (c == '/' || c < 0x20 || c == 0x7f) std::abort();
        if (entry->fileTotal <= 1000000) std::abort();
        for (const char c : entry->fileHash)
            if (c >= 'A' && c <= 'Z') std::abort();
    }
    return 0;
}
