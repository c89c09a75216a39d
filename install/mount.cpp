#include "app/config.h"
#include "app/installer.h"
#include "install/run_tool.h"
#include "platform/system.h"

namespace files = platform::files;

namespace {

// The platform's signing chain with the maker's team as the leaf's organisational unit; the
// leading "=" marks the argument as requirement text, not the path of a requirement file.
constexpr const char* requirementPrefix =
    "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"";

std::string requirement() { return requirementPrefix + teamID + "\""; }

}  // namespace

std::optional<Installer::Mount> Installer::mountAndCheck() {
    setStatus("Installing Tavrino…", "");
    // The process identifier keeps two installers from sharing a mount point.
    const auto mountPoint = *workDir / ("mount-" + std::to_string(platform::processIdentifier()));
    const Mount mount{*workDir / fileName, mountPoint, mountPoint / (appName + ".app")};

    files::removeItem(mount.image);
    if (!files::moveItem(*partURL, mount.image)) {
        fail("Could not prepare the download for installing.");
        return std::nullopt;
    }
    files::createDirectory(mount.mountPoint);

    const auto attach = runTool(toolPath("hdiutil"), {"attach", mount.image.string(), "-nobrowse", "-readonly",
                                                      "-noautoopen", "-mountpoint", mount.mountPoint.string()});
    if (attach.status != 0) {
        cleanUp(mount, false);
        fail("The download could not be opened.");
        return std::nullopt;
    }
    if (!files::exists(mount.appInImage)) {
        cleanUp(mount, false);
        fail("The download does not contain Tavrino.");
        return std::nullopt;
    }
    const auto check = runTool(toolPath("codesign"),
                               {"--verify", "--deep", "--strict", "-R", requirement(), mount.appInImage.string()});
    if (check.status != 0) {
        cleanUp(mount, false);
        fail("The download could not be verified as the real Tavrino, so it was not installed.");
        return std::nullopt;
    }
    return mount;
}

// Detaching is forced and its outcome ignored: on the attach-failure path nothing is attached.
void Installer::cleanUp(const Mount& mount, bool keepDownload) {
    runTool(toolPath("hdiutil"), {"detach", mount.mountPoint.string(), "-force"});
    files::removeItem(mount.mountPoint);
    if (keepDownload)
        files::moveItem(mount.image, *partURL);
    else
        files::removeItem(mount.image);
}
