/*
 * Formats a byte count for display, dividing in doubles so 1600000 gives "2 MB".
 */
#include "ui/megabytes.h"

#include <cstdio>

std::string megabytes(std::int64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1000000.0);
    return text;
}
