#include "manifest/requests.h"

#include <algorithm>

#include "platform/url.h"
#include "version.h"

namespace {

constexpr double manifestIdleLimit = 20;
// A manifest is a few hundred bytes: one that trickles in for longer is refused like any other.
constexpr double manifestDeadline = 60;
// Anything past this is not a manifest, and is never held in memory.
constexpr std::int64_t manifestBodyLimit = 1 << 20;
constexpr double imageIdleLimit = 30;
// A head that trickles in resets no idle timer for ever: it is whole within this, or the attempt ends.
constexpr double imageHeadLimit = 30;
// What the download session allows any of its requests, whatever the request asks for.
constexpr double sessionIdleLimit = 30;
constexpr double sessionTransferLimit = 86400;
// The program's name and version, before what the platform says of the system.
constexpr const char* userAgentProduct = "install-tavrino/" INSTALLER_VERSION;

platform::Request uncached(const std::string& url) {
    platform::Request request;
    request.url = url;
    request.cachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    request.userAgent = userAgentProduct;
    return request;
}

}  // namespace

platform::Request manifestRequest(const std::string& directoryURL) {
    platform::Request request = uncached(platform::appendingPathComponent(directoryURL, "latest.json"));
    request.timeoutInterval = manifestIdleLimit;
    request.deadline = manifestDeadline;
    request.maxBodyBytes = manifestBodyLimit;
    return request;
}

platform::Request imageRequest(const std::string& directoryURL, const std::string& fileName,
                               std::int64_t rangeStart) {
    platform::Request request = uncached(platform::appendingPathComponent(directoryURL, fileName));
    request.timeoutInterval = imageIdleLimit;
    request.headDeadline = imageHeadLimit;
    if (rangeStart > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(rangeStart) + "-");
    return request;
}

double retryDelayAfter(double usualDelay, std::optional<double> serverAsked) {
    return std::clamp(serverAsked.value_or(usualDelay), usualDelay, longestRetryDelay);
}

platform::SessionConfiguration downloadSessionConfiguration() {
    platform::SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = sessionIdleLimit;
    configuration.timeoutIntervalForResource = sessionTransferLimit;
    configuration.requestCachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    return configuration;
}
