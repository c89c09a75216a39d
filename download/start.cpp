#include "app/config.h"
#include "app/installer.h"
#include "download/file_size.h"
#include "manifest/requests.h"

namespace files = platform::files;

namespace {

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

// A run that ended after the download had been given the image's name (to be mounted) left the
// whole verified image there: it becomes the part file again, so the check takes it instead of the
// sweep deleting it.
void reclaimImage(const platform::Path& image, const platform::Path& partURL) {
    if (files::kindOf(partURL) == files::ItemKind::none && files::kindOf(image) == files::ItemKind::regularFile)
        files::moveItem(image, partURL);
}

// The part file is only ever a regular file of ours. A link, a pipe or a folder at its name is a
// leftover like any other: writing through a link would change a file that is not ours, and
// opening a pipe could wait for ever.
void removeUnlessRegularFile(const platform::Path& partURL) {
    const auto kind = files::kindOf(partURL);
    if (kind != files::ItemKind::none && kind != files::ItemKind::regularFile) files::removeItem(partURL);
}

}  // namespace

void Installer::startDownload() {
    platform::assertMainThread(platform_.mainQueue(), "startDownload");
    if (finished) return;
    if (!workDir) {
        fail("Could not write to your disk. Check that it has free space.");
        return;
    }
    partURL = *workDir / (fileName + ".part");
    reclaimImage(*workDir / fileName, *partURL);
    sweep(*workDir, *partURL);
    removeUnlessRegularFile(*partURL);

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

    session->dataTask(imageRequest(baseURL, fileName, kept));
}
