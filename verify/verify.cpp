/*
 * Compares the downloaded file's digest with the expected one away from the main thread. A match
 * goes straight on to install on that queue; a mismatch deletes the file and starts the download
 * again, once.
 */
#include "app/installer.h"
#include "verify/digest.h"

namespace {

constexpr double redownloadDelay = 2;

}  // namespace

void Installer::verify() {
    platform::assertMainThread(platform_.mainQueue(), "verify");
    if (finished) return;
    runLog.write("stage verify");
    setStatus("Checking the download…", "");
    spin();
    // Path and hash are copied here, on the main thread, so the hashing does not read those
    // members from another queue.
    platform_.userInitiatedQueue().async([this, path = *partURL, expected = fileHash] { hashPartFile(path, expected); });
}

void Installer::hashPartFile(const platform::Path& path, const std::string& expected) {
    const std::string found = fileDigest(path);
    // A file that cannot be opened has the digest of empty input, so it counts as damaged.
    if (found == expected) {
        runLog.write("digest matches the manifest's");
        install();
        return;
    }
    runLog.write("digest expected " + expected + ", found " + found);
    arrivedDamaged(path, "its SHA-256 is not the manifest's");
}

void Installer::arrivedDamaged(const platform::Path& path, const std::string& why) {
    runLog.write("image damaged: " + why);
    platform::files::removeItem(path);
    if (hashRetried) {
        fail("The download arrived damaged twice. Try again later.", "the second download too: " + why);
        return;
    }
    hashRetried = true;
    setStatus("The download arrived damaged. Starting it again…");
    // Runs back on the main queue, after two seconds.
    platform_.mainQueue().after(redownloadDelay, [this] { startDownload(); });
}
