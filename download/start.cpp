#include "app/config.h"
#include "app/installer.h"
#include "download/file_size.h"
#include "platform/url.h"

namespace files = platform::files;

namespace {

constexpr double requestTimeout = 30;

// Only the current part file survives among downloads: part files of other releases and complete
// images are leftovers. Anything else in the folder is not ours to judge.
void sweep(const platform::Path& workDir, const platform::Path& partURL) {
    const auto entries = files::contentsOfDirectory(workDir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.filename() == partURL.filename()) continue;
        const auto extension = entry.extension();
        if (extension == ".part" || extension == ".dmg") files::removeItem(entry);
    }
}

}  // namespace

void Installer::startDownload() {
    platform::assertMainThread(platform_.mainQueue(), "startDownload");
    if (finished) return;
    partURL = *workDir / (fileName + ".part");
    sweep(*workDir, *partURL);

    std::int64_t kept = files::exists(*partURL) ? fileSize(*partURL) : 0;
    if (fileTotal < kept || discardPart) {
        files::removeItem(*partURL);
        kept = 0;
    }
    discardPart = false;
    received = kept;
    startOffset = kept;

    setStatus((kept > 0 ? "Continuing the download of Tavrino " : "Downloading Tavrino ") + version + "…");
    showProgress(true);
    if (kept == fileTotal) {
        verify();
        return;
    }

    if (!files::exists(*partURL)) files::createFile(*partURL);
    auto opened = files::WriteHandle::forWriting(*partURL);
    if (!opened) {
        fail("Could not write to your disk. Check that it has free space.");
        return;
    }
    opened->seekToEnd();
    handle = std::move(opened);

    platform::Request request;
    request.url = platform::appendingPathComponent(baseURL, fileName);
    request.cachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    request.timeoutInterval = requestTimeout;
    if (kept > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(kept) + "-");
    session->dataTask(request);
}
