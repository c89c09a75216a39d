#include "app/config.h"
#include "app/installer.h"
#include "install/run_tool.h"

namespace files = platform::files;

namespace {

enum class Replaced { swapped, removed, refused };

// Removes whatever is at the staging name; true when nothing is left there.
bool removeStaging(const platform::Path& staging) {
    files::removeItem(staging);
    return files::kindOf(staging) == files::ItemKind::none;
}

// Puts the staging copy in the installed copy's place. The old copy is deleted outright, not moved
// to the Trash. It is swapped with the new one in a single step first, so that the installed copy
// is the whole old copy or the whole new one at every instant, also when the run is killed; the old
// copy is then deleted under the staging name, where the next run removes what a killed run left of
// it. Where the file system cannot swap, the old copy is removed and the caller moves the new one
// in: between the two no installed copy exists.
Replaced replaceInstalledCopy(const platform::Path& staging, const platform::Path& installedCopy) {
    // The swap cannot be undone once the old copy is half deleted: a copy the user may not delete,
    // or one with something mounted in it, stays as it is.
    if (!files::isRemovable(installedCopy)) return Replaced::refused;
    switch (files::exchangeItems(staging, installedCopy)) {
    case files::Exchange::exchanged:
        removeStaging(staging);
        return Replaced::swapped;
    case files::Exchange::unsupported:
        return files::removeItem(installedCopy) ? Replaced::removed : Replaced::refused;
    case files::Exchange::failed:
        break;
    }
    return Replaced::refused;
}

std::string copyFailed(const std::string& folderName) {
    return "Could not copy Tavrino into " + folderName + ". Check the free space on your disk.";
}

std::string replaceFailed(const std::string& folderName) {
    return "Could not replace the Tavrino already in " + folderName + ". Move it to the Trash, then open the installer again.";
}

// The staging name is hidden, so the sentence says how to find what is left there.
std::string stagingStuck(const std::string& folderName, const platform::Path& staging) {
    return "An earlier copy of Tavrino could not be removed from " + folderName + ". Show the hidden items there, move " +
           staging.filename().string() + " to the Trash, then open the installer again.";
}

// How long placement waits for another installation into the same folder, one that may write there.
constexpr double folderPatience = 60;

}  // namespace

std::optional<platform::Path> Installer::destinationFolder() {
    platform::Path folder = systemApplications;
    if (!folder.has_filename()) folder = folder.parent_path();
    if (files::isWritable(folder)) return folder;
    const auto home = platform_.homeDirectory();
    if (!home) return std::nullopt;
    // A folder that cannot be made shows up as a copy that fails.
    files::createDirectory(*home / "Applications");
    return *home / "Applications";
}

// The log names the cause of a failure, which the sentence shown may share with other causes.
std::optional<Installer::Placement> Installer::place(const Mount& mount) {
    runLog.write("stage place");
    // Every failure of this stage puts the download back as the part file.
    const auto end = [&](const std::string& message, const std::string& cause) {
        runLog.write("placement: not installed: " + cause);
        cleanUp(mount, true);
        fail(message, cause);
        return std::nullopt;
    };
    const auto folder = destinationFolder();
    // Without a home folder there is nowhere to copy to: it ends as a copy that fails.
    if (!folder)
        return end(copyFailed("Applications"), "the system Applications folder is not writable and there is no home folder");
    const std::string folderName = folder->filename().string();
    runLog.write("placement: into " + folder->string());

    // Held from clearing the staging name to removing the old copy, so that two runs, of two users
    // say, never work on the same staging copy: a second one waits here for the first, a while at
    // most. Termination ends the wait as it ends a tool.
    bool waited = false;
    const files::WritersLock lock(*folder, platform_.clock(), folderPatience, toolStop.get_token(), [&] {
        waited = true;
        setStatus("Waiting for another installation into " + folderName + " to finish…", "");
    });
    switch (lock.state()) {
    case files::WritersLock::State::held:
        break;
    case files::WritersLock::State::heldElsewhere:
        return end("Another installation into " + folderName + " is under way. Open the installer again once it has finished.",
                   "another installation held the folder for " + std::to_string(static_cast<int>(folderPatience)) + " s");
    case files::WritersLock::State::stopped:
        runLog.write("placement: not installed: the run ended while another installation held the folder");
        cleanUp(mount, true);
        return std::nullopt;
    case files::WritersLock::State::unavailable:
        return end(copyFailed(folderName), "the folder cannot be locked");
    }
    if (waited) setStatus("Installing Tavrino…", "");
    const auto staging = *folder / ("." + appName + "-installing.app");
    const auto installedCopy = *folder / (appName + ".app");
    const auto installed = [&](const char* how) {
        runLog.write("placement: installed " + installedCopy.string() + ", " + how);
        cleanUp(mount, false);
        return Placement{*folder, installedCopy};
    };
    // What an earlier run left there and cannot be removed is an old copy it could not delete.
    if (!removeStaging(staging)) return end(stagingStuck(folderName, staging), "the staging name cannot be cleared");
    const auto copy =
        runLoggedTool(runLog, toolPath("ditto"), {mount.appInImage.string(), staging.string()}, toolStop.get_token());
    if (copy.status != 0) {
        removeStaging(staging);
        return end(copyFailed(folderName), "the copy failed: " + copy.ending);
    }
    // ditto leaves what it wrote in the cache: swapped in as it is, a power loss could keep the swap
    // and take back the new copy's bytes, after the old copy was deleted.
    if (!files::synchronizeFileSystem(staging)) {
        const std::string refused = files::lastErrorText();
        removeStaging(staging);
        return end(copyFailed(folderName), "the copy cannot be flushed to the disk: " + refused);
    }

    const char* how = "where there was none";
    if (files::exists(installedCopy)) {
        const Replaced replaced = replaceInstalledCopy(staging, installedCopy);
        if (replaced == Replaced::refused) {
            removeStaging(staging);
            return end(replaceFailed(folderName), "the copy already there cannot be replaced");
        }
        if (replaced == Replaced::swapped) {
            if (files::kindOf(staging) != files::ItemKind::none)
                runLog.write("placement: what is left of the old copy stays at " + staging.string());
            return installed("swapped with the copy that was there");
        }
        how = "after the copy that was there was removed";
    }
    // The staging copy stays on this path; the next run removes it before copying.
    if (!files::moveItem(staging, installedCopy))
        return end("Could not finish putting Tavrino in " + folderName + ".",
                   "the new copy cannot be moved into place: " + files::lastErrorText());
    return installed(how);
}
