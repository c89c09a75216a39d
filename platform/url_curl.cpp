/*
 * Answers questions about a URL by having libcurl parse the text into an owned handle and then
 * copying single components out of it; text that does not parse gives false or nothing.
 */
#include "url.h"

#include <curl/curl.h>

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
    // libcurl allocated value, so it is copied before curl_free releases it.
    std::string result(value);
    curl_free(value);
    return result;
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
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

}  // namespace platform
