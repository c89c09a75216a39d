#include "url.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

bool unreserved(unsigned char byte) {
    return std::isalnum(byte) != 0 || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

std::string percentEncoded(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && unreserved(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

}  // namespace

std::string appendingPathComponent(const std::string& directoryURL, const std::string& component) {
    // Text, not a parsed round trip, so the directory's own spelling stays as it is. A query or a
    // fragment of the directory stays behind the path; "?" and "#" cannot occur before the path.
    const std::size_t pathEnd = std::min(directoryURL.find_first_of("?#"), directoryURL.size());
    std::string joined = directoryURL.substr(0, pathEnd);
    if (joined.empty() || joined.back() != '/') joined += '/';
    return joined + percentEncoded(component) + directoryURL.substr(pathEnd);
}

}  // namespace platform
