#pragma once

#include <cstdint>
#include <string>

// A byte count as decimal megabytes, "%.0f MB" (halves to the even neighbour): 2500000 -> "2 MB".
std::string megabytes(std::int64_t bytes);
