#include "app/installer.h"
#include "verify/digest.h"

namespace {

constexpr double redownloadDelay = 2;

}  // namespace

void Installer::verify() {
    platform::assertMainThread(platform_.mainQueue(), "verify");
    if (finished) return;
    setStatus("Checking the download…", "");
    spin();
    platform_.userInitiatedQueue().async([this, path = *partURL, expected = fileHash] { hashPartFile(path, expected); });
}

void Installer::hashPartFile(const platform::Path& path, const std::string& expected) {
    if (fileDigest(path) == expected) {
        install();
        return;
    }
    arrivedDamaged(path);
}

void Installer::arrivedDamaged(const platform::Path& path) {
    platform::files::removeItem(path);
    if (hashRetried) {
        fail("The download arrived damaged twice. Try again later.");
        return;
    }
    hashRetried = true;
    setStatus("The download arrived damaged. Starting it again…");
    platform_.mainQueue().after(redownloadDelay, [this] { startDownload(); });
}
