#include "http.h"

#include <algorithm>
#include <cctype>

namespace platform {

std::optional<std::string> headerValue(const Response& response, std::string_view name) {
    const auto sameName = [name](std::string_view fieldName) {
        return fieldName.size() == name.size() &&
               std::equal(fieldName.begin(), fieldName.end(), name.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    std::optional<std::string> value;
    for (const auto& [fieldName, fieldValue] : response.headerFields) {
        if (!sameName(fieldName)) continue;
        value = value ? *value + ", " + fieldValue : fieldValue;
    }
    return value;
}

}  // namespace platform
