#pragma once

#include <string>

#include "platform/files.h"

// The SHA-256 of the file at path as 64 lower-case hexadecimal digits, read in 1 MiB chunks. A file
// that cannot be opened hashes as empty input.
std::string fileDigest(const platform::Path& path);
