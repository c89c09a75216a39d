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

std::string displayedURL(const std::string& url) {
    std::string shown;
    std::size_t pathStart = 0;
    if (const std::size_t scheme = url.find("://"); scheme != std::string::npos) {
        const std::size_t authority = scheme + 3;
        pathStart = std::min(url.find_first_of("/?#", authority), url.size());
        // The user information ends at the authority's last "@".
        const std::size_t at = url.substr(authority, pathStart - authority).rfind('@');
        const std::size_t host = at == std::string::npos ? authority : authority + at + 1;
        shown = url.substr(0, authority) + url.substr(host, pathStart - host);
    }
    const std::size_t pathEnd = std::min(url.find_first_of("?#", pathStart), url.size());
    return shown + url.substr(pathStart, pathEnd - pathStart);
}

std::string appendingPathComponent(const std::string& directoryURL, const std::string& component) {
    // Text, not a parsed round trip, so the directory's own spelling stays as it is. A query or a
    // fragment of the directory stays behind the path; "?" and "#" cannot occur before the path.
    const std::size_t pathEnd = std::min(directoryURL.find_first_of("?#"), directoryURL.size());
    std::string joined = directoryURL.substr(0, pathEnd);
    if (joined.empty() || joined.back() != '/') joined += '/';
    return joined + percentEncoded(component) + directoryURL.substr(pathEnd);
}

}  // namespace platform
