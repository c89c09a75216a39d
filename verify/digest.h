#pragma once

#include <string>

#include "platform/files.h"

// The SHA-256 of the file at path as 64 lower-case hexadecimal digits. A file this process has just
// written is hashed while it is written, so this waits only for the last of it; any other file, or
// one that has changed since, is read in 1 MiB chunks. A file that cannot be opened hashes as empty
// input.
std::string fileDigest(const platform::Path& path);
