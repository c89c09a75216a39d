#include "app/config.h"
#include "app/installer.h"
#include "install/run_tool.h"

namespace files = platform::files;

std::optional<Installer::Placement> Installer::place(const Mount& mount) {
    platform::Path folder = systemApplications;
    if (!folder.has_filename()) folder = folder.parent_path();
    if (!files::isWritable(folder)) {
        folder = platform_.homeDirectory() / "Applications";
        // A folder that cannot be made shows up as a copy that fails.
        files::createDirectory(folder);
    }
    const std::string folderName = folder.filename().string();
    const auto staging = folder / ("." + appName + "-installing.app");
    const auto installedCopy = folder / (appName + ".app");

    files::removeItem(staging);
    if (runTool(toolPath("ditto"), {mount.appInImage.string(), staging.string()}).status != 0) {
        files::removeItem(staging);
        cleanUp(mount, true);
        fail("Could not copy Tavrino into " + folderName + ". Check the free space on your disk.");
        return std::nullopt;
    }
    // Deleted outright, not moved to the Trash; from here until the move no installed copy exists.
    if (files::exists(installedCopy) && !files::removeItem(installedCopy)) {
        files::removeItem(staging);
        cleanUp(mount, true);
        fail("Could not replace the Tavrino already in " + folderName +
             ". Move it to the Trash, then open the installer again.");
        return std::nullopt;
    }
    // The staging copy stays on this path; the next run removes it before copying.
    if (!files::moveItem(staging, installedCopy)) {
        cleanUp(mount, true);
        fail("Could not finish putting Tavrino in " + folderName + ".");
        return std::nullopt;
    }
    cleanUp(mount, false);
    return Placement{folder, installedCopy};
}
