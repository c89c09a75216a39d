#include "app/config.h"
#include "app/installer.h"
#include "manifest/acceptance.h"
#include "manifest/processor.h"
#include "platform/url.h"

namespace {

constexpr double manifestTimeout = 20;
constexpr double retryDelay = 5;
// A manifest is a few hundred bytes; anything past this is not one, and is never held in memory.
constexpr std::int64_t manifestBodyLimit = 1 << 20;

}  // namespace

void Installer::fetchManifest() {
    platform::assertMainThread(platform_.mainQueue(), "fetchManifest");
    if (finished) return;
    setStatus("Checking for the newest version…");

    platform::Request request;
    request.url = platform::appendingPathComponent(baseURL, "latest.json");
    request.cachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    request.timeoutInterval = manifestTimeout;
    request.maxBodyBytes = manifestBodyLimit;
    const std::string processorKey = isAppleSilicon() ? "arm64" : "x86_64";

    platform_.http().sharedSession().dataTask(
        request, [this, processorKey](std::optional<std::string> body, std::optional<platform::Response> response,
                                      std::optional<std::string>) {
            const auto entry = acceptManifest(response, body, processorKey);
            if (entry) {
                version = entry->version;
                fileName = entry->fileName;
                fileTotal = entry->fileTotal;
                fileHash = entry->fileHash;
            }
            const bool accepted = entry.has_value();
            platform_.mainQueue().async([this, accepted] { handOff(accepted); });
        });
}

void Installer::handOff(bool accepted) {
    if (accepted) {
        startDownload();
        return;
    }
    setStatus("Waiting for the internet connection…", "It continues by itself when the connection is back.");
    platform_.mainQueue().after(retryDelay, [this] { fetchManifest(); });
}
