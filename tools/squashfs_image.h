#pragma once

#include <string_view>

#include "tools/tool_support.h"

// The disk images of this machine: squashfs file systems made by mksquashfs, with one bundle at the
// top of the volume. Every item is owned by root; modes, symbolic links (never followed) and times
// are kept as the bundle has them.
namespace tools::image {

// What publish-release compresses with: the README gives the measurements behind the choice.
inline constexpr std::string_view defaultCompressor = "zstd";

// Makes image, which must not exist yet, holding the folder bundle (not a link to one) under its own
// name at the top of the volume, compressed by compressor (one that mksquashfs knows: "zstd", "xz",
// "gzip"). Throws Failure with mksquashfs's own reason when it refuses; no image is left then.
void make(const fs::path& bundle, const fs::path& image, std::string_view compressor = defaultCompressor);

}  // namespace tools::image
