#pragma once

#include <cstdint>

#include "platform/files.h"

// The size in bytes of the file at path; 0 when its attributes cannot be read.
std::int64_t fileSize(const platform::Path& path);
