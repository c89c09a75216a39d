#include "app/config.h"
#include "app/installer.h"
#include "manifest/acceptance.h"
#include "manifest/processor.h"
#include "manifest/requests.h"

namespace {

constexpr double retryDelay = 5;

}  // namespace

void Installer::fetchManifest() {
    platform::assertMainThread(platform_.mainQueue(), "fetchManifest");
    if (finished) return;
    setStatus("Checking for the newest version…");

    const platform::Request request = manifestRequest(baseURL);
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
