/*
 * Asks for the manifest, checks the reply, and either moves on to the download or waits and asks
 * again. The reply handler writes the accepted entry into the installer's fields and only then
 * queues handOff on the main queue. A refused or lost reply leads back to fetchManifest, with no
 * limit on attempts until an entry is accepted or finished is set.
 */
#include "app/config.h"
#include "app/installer.h"
#include "manifest/acceptance.h"
#include "manifest/processor.h"
#include "manifest/requests.h"

namespace {

// In seconds, and also the shortest wait: a server asking for 2 still gets 5, one asking for 120
// gets 120, and one asking for 3600 is cut to 600.
constexpr double retryDelay = 5;

}  // namespace

void Installer::fetchManifest() {
    platform::assertMainThread(platform_.mainQueue(), "fetchManifest");
    // A retry queued by handOff is not cancelled, so it can arrive after finished was set; this
    // check ends the chain.
    if (finished) return;
    runLog.write("stage fetchManifest");
    setStatus("Checking for the newest version…");

    const platform::Request request = manifestRequest(baseURL);
    const std::string key = processorKey();

    runLog.write("manifest request " + describeRequest(request, platform_.http().proxyFor(request.url)));
    platform_.http().sharedSession().dataTask(
        request, [this, key](std::optional<std::string> body, std::optional<platform::Response> response,
                             std::optional<std::string> error) {
            // A reply that never came is no refusal: the system says why it did not.
            if (!response) {
                runLog.write("manifest ended: no reply came: " + error.value_or(""));
            } else {
                runLog.writeReply("manifest", *response);
                runLog.write(body ? "manifest ended with " + std::to_string(body->size()) + " bytes: complete"
                                  : "manifest ended: dropped: " + error.value_or(""));
            }
            const auto entry = acceptManifest(response, body, key);
            if (entry) {
                // Set before handOff is queued, so they are in place when startDownload runs.
                version = entry->version;
                fileName = entry->fileName;
                fileTotal = entry->fileTotal;
                fileHash = entry->fileHash;
                runLog.write("manifest accepted for " + key + ": version " + inQuotes(version) + ", " +
                             inQuotes(fileName) + ", " + std::to_string(fileTotal) + " bytes, sha256 " + fileHash);
            } else if (response) {
                runLog.write("manifest refused for " + key + ": " + refusalReason(response, body, key));
            }
            const bool accepted = entry.has_value();
            const auto asked = response ? platform::retryAfter(*response, platform_.clock().now()) : std::nullopt;
            const double delay = retryDelayAfter(retryDelay, asked);
            platform_.mainQueue().async([this, accepted, delay] { handOff(accepted, delay); });
        });
}

void Installer::handOff(bool accepted, double delay) {
    if (accepted) {
        startDownload();
        return;
    }
    setStatus("Waiting for the internet connection…", "It continues by itself when the connection is back.");
    platform_.mainQueue().after(delay, [this] { fetchManifest(); });
}
