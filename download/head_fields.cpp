/*
 * Parses header text strictly into numbers for the transfer events, giving nothing rather than a
 * partial result. Both parsers rely on count, so signs, spaces and overflowing numbers are refused
 * everywhere.
 */
#include "download/head_fields.h"

#include <algorithm>
#include <charconv>

#include "platform/http.h"

namespace {

// A count of decimal digits and nothing else, within 64 bits.
std::optional<std::int64_t> count(std::string_view text) {
    // from_chars alone would accept a minus sign; refusing it here keeps -1 free to mean a missing
    // figure.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view text) {
    constexpr std::string_view unit = "bytes ";
    if (!platform::startsWithIgnoringCase(text, unit)) return std::nullopt;
    text.remove_prefix(unit.size());
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view span = text.substr(0, slash);
    const std::string_view length = text.substr(slash + 1);

    ContentRange range;
    if (length != "*") {
        const auto total = count(length);
        if (!total) return std::nullopt;
        range.total = *total;
    }
    if (span == "*") return range.total >= 0 ? std::optional(range) : std::nullopt;
    const auto dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = count(span.substr(0, dash));
    const auto last = count(span.substr(dash + 1));
    // Positions are inclusive, so last must stay below the total: "bytes 0-99/100" passes, "bytes
    // 0-100/100" does not.
    if (!first || !last || *last < *first || (range.total >= 0 && *last >= range.total)) return std::nullopt;
    range.first = *first;
    range.last = *last;
    return range;
}

std::optional<std::int64_t> parseContentLength(std::string_view text) { return count(text); }
