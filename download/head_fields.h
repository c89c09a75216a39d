#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The fields of a response head that the transfer events read.

// A Content-Range: "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" (total unknown) or
// "bytes */TOTAL" (what a 416 names). What the text leaves out is -1.
struct ContentRange {
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t total = -1;
};

// Nothing for any other text, and for a range that ends before it starts or past its total.
std::optional<ContentRange> parseContentRange(std::string_view text);

// A Content-Length: decimal digits alone; nothing for anything else.
std::optional<std::int64_t> parseContentLength(std::string_view text);
