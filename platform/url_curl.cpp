#include "url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Any scheme is accepted, so that "ftp://host/" counts as absolute too.
UrlHandle parse(const std::string& text) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return nullptr;
    }
    return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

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

bool isAbsoluteURL(const std::string& text) {
    const UrlHandle url = parse(text);
    if (!url) return false;
    const auto host = part(url.get(), CURLUPART_HOST);
    return host && !host->empty();
}

std::optional<std::string> urlScheme(const std::string& text) {
    const UrlHandle url = parse(text);
    if (!url) return std::nullopt;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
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
