#include "app/config.h"
#include "app/installer.h"
#include "download/file_size.h"
#include "download/mounted_name.h"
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

// Whether the item at path can be a download of ours: a regular file with no other name. A hard
// link shares its bytes with a file elsewhere, which every write would change too.
bool isOwnFile(const platform::Path& path) {
    return files::kindOf(path) == files::ItemKind::regularFile && files::linkCountOf(path) == 1;
}

// A run that ended after the download had been given the image's name (to be mounted) left the
// whole verified image there: it becomes the part file again, so the check takes it instead of the
// sweep deleting it. Anything else at the image's name is left to the sweep.
void reclaimImage(const platform::Path& image, const platform::Path& partURL) {
    if (files::kindOf(partURL) == files::ItemKind::none && isOwnFile(image)) files::moveItem(image, partURL);
}

// The part file is only ever a regular file of ours. A link, a pipe, a folder or a hard link at its
// name is a leftover like any other, whose name is removed: writing through a link or into a hard
// link would change a file that is not ours, and opening a pipe could wait for ever.
void removeUnlessOwnFile(const platform::Path& partURL) {
    if (files::kindOf(partURL) != files::ItemKind::none && !isOwnFile(partURL)) files::removeItem(partURL);
}

}  // namespace

void Installer::startDownload() {
    platform::assertMainThread(platform_.mainQueue(), "startDownload");
    if (finished) return;
    runLog.write("stage startDownload");
    if (!workDir) {
        fail("Could not write to your disk. Check that it has free space.",
             "the user has no Application Support folder to download into");
        return;
    }
    partURL = *workDir / (fileName + ".part");
    // Something mounted at a name the download needs stays there, run after run.
    for (const platform::Path& needed : {*partURL, *workDir / fileName}) {
        if (files::isMountPoint(needed)) {
            fail(mountedInTheWay(needed));
            return;
        }
    }
    // A leftover at the part file's name goes first, so that it never keeps the image from being
    // taken back, which the sweep would then delete.
    removeUnlessOwnFile(*partURL);
    reclaimImage(*workDir / fileName, *partURL);
    sweep(*workDir, *partURL);

    std::int64_t kept = fileSize(*partURL);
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

    std::string cause;
    if (files::kindOf(*partURL) == files::ItemKind::none && !files::createFile(*partURL))
        cause = "the part file cannot be made: " + files::lastErrorText();
    auto opened = files::WriteHandle::forWriting(*partURL);
    if (!opened) {
        if (cause.empty()) cause = "the part file cannot be opened for writing: " + files::lastErrorText();
        fail("Could not write to your disk. Check that it has free space.", cause);
        return;
    }
    opened->seekToEnd();
    handle = std::move(opened);

    const platform::Request request = imageRequest(baseURL, fileName, kept);
    cancelReason.clear();
    serverRetryAfter.reset();
    runLog.write("image request " + describeRequest(request, platform_.http().proxyFor(request.url)));
    session->dataTask(request);
}
