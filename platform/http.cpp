/*
 * Looks up header fields in any letter case; equal length turns the prefix test into one of the
 * whole name.
 */
#include "http.h"

#include <algorithm>
#include <cctype>

namespace platform {

std::optional<std::string> headerValue(const Response& response, std::string_view name) {
    std::optional<std::string> value;
    for (const auto& [fieldName, fieldValue] : response.headerFields) {
        if (fieldName.size() != name.size() || !startsWithIgnoringCase(fieldName, name)) continue;
        // "a" then "b" gives "a, b"; a lone empty field gives an empty string, not nothing.
        value = value ? *value + ", " + fieldValue : fieldValue;
    }
    return value;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // std::tolower is undefined for negative char values, hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace platform
