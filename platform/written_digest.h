#pragma once

#include <optional>

#include "platform/files.h"
#include "platform/sha256.h"

namespace platform::files {

// The SHA-256 of the regular file at path, worked out while this process wrote it through the
// WriteHandle closed last: waits for the hashing to reach the end of the file. Nothing when that
// handle was not this file's, when the file has changed in any way since the handle's last write,
// or when the hashing could not cover every byte of it; whoever asks then reads the file itself.
std::optional<Sha256::Digest> writtenDigest(const Path& path);

}  // namespace platform::files
