#include "app/config.h"
#include "app/installer.h"
#include "download/mounted_name.h"
#include "install/bundle_check.h"
#include "install/run_tool.h"
#include "platform/mounts.h"
#include "platform/system.h"

namespace files = platform::files;
namespace mounts = platform::mounts;

namespace {

// Detaches the image at the mount point when asked to, then removes the folder. The removal stops
// at a mount that is still there, so it never reaches into a volume.
void releaseMountPoint(const platform::Path& mountPoint, bool detach, RunLog& log) {
    if (detach) runLoggedTool(log, toolPath("hdiutil"), detachArguments(mountPoint));
    files::removeItem(mountPoint);
}

// Whether the mount table shows an image of the working directory, the folder of the mount point,
// attached there: only such a volume is ours to detach. The mount point itself is never looked at,
// so a volume whose driver has stopped answering cannot make the run wait.
bool holdsAnImageOfOurs(const std::vector<mounts::Mount>& table, const platform::Path& mountPoint) {
    const platform::Path point = mounts::tablePath(mountPoint);
    const auto mount = mounts::at(table, point);
    return mount && mount->source.parent_path() == point.parent_path();
}

// The process named by a mount point "mount-N" of the working directory, if the name is one.
std::optional<int> mountOwner(const std::string& name) {
    constexpr std::string_view prefix = "mount-";
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9) return std::nullopt;
    int owner = 0;
    for (const char digit : name.substr(prefix.size())) {
        if (digit < '0' || digit > '9') return std::nullopt;
        owner = owner * 10 + (digit - '0');
    }
    return owner;
}

// A run that was killed while its image was attached left the mount behind; the process that
// made it is gone, so nothing else will ever detach it. Whatever has this process's own mount point
// name is a leftover of an earlier process with the same identifier. A mount of anything else is
// not ours and stays as it is, with the folder it is on.
void detachLeftoverMounts(const platform::Path& workDir, RunLog& log) {
    const auto entries = files::contentsOfDirectory(workDir);
    if (!entries) return;
    const auto table = mounts::current();
    const int self = platform::processIdentifier();
    for (const auto& entry : *entries) {
        const auto owner = mountOwner(entry.filename().string());
        if (!owner || (*owner != self && platform::isProcessRunning(*owner))) continue;
        releaseMountPoint(entry, holdsAnImageOfOurs(table, entry), log);
    }
}

}  // namespace

// The process identifier keeps two installers from sharing a mount point.
Installer::Mount Installer::mountLocations() const {
    const auto mountPoint = *workDir / ("mount-" + std::to_string(platform::processIdentifier()));
    return {*workDir / fileName, mountPoint, mountPoint / (appName + ".app")};
}

void Installer::cutOffVolume() {
    const Mount mount = mountLocations();
    if (mounts::cutOff(mounts::tablePath(mount.mountPoint), mounts::tablePath(mount.image)))
        runLog.write("the volume at " + mount.mountPoint.string() + " is cut off from its driver");
}

std::optional<Installer::Mount> Installer::mountAndCheck() {
    runLog.write("stage mountAndCheck");
    setStatus("Installing Tavrino…", "");
    const Mount mount = mountLocations();

    files::removeItem(mount.image);
    if (!files::moveItem(*partURL, mount.image)) {
        const std::string refused = files::lastErrorText();
        fail(files::isMountPoint(mount.image) ? mountedInTheWay(mount.image)
                                              : "Could not prepare the download for installing.",
             "the part file cannot take the image's name: " + refused);
        return std::nullopt;
    }
    // The image is mounted on a new, empty folder of ours, never through a link.
    detachLeftoverMounts(*workDir, runLog);
    files::createDirectory(mount.mountPoint);

    // A tool that failed because the run was terminated says nothing about the download: it is kept.
    const auto attach = runLoggedTool(runLog, toolPath("hdiutil"), attachArguments(mount.image, mount.mountPoint),
                                      toolStop.get_token());
    if (attach.status != 0) {
        cleanUp(mount, finished);
        fail("The download could not be opened.", attach.ending);
        return std::nullopt;
    }
    if (!isBundleFolder(mount.appInImage)) {
        cleanUp(mount, false);
        fail("The download does not contain Tavrino.", "no folder " + appName + ".app at the top of the volume");
        return std::nullopt;
    }
    const auto check =
        runLoggedTool(runLog, toolPath("codesign"), verifyArguments(teamID, mount.appInImage), toolStop.get_token());
    if (check.status != 0) {
        cleanUp(mount, finished);
        fail("The download could not be verified as the real Tavrino, so it was not installed.", check.ending);
        return std::nullopt;
    }
    return mount;
}

// Detaching is forced and its outcome ignored: on the attach-failure path nothing is attached.
void Installer::cleanUp(const Mount& mount, bool keepDownload) {
    releaseMountPoint(mount.mountPoint, true, runLog);
    if (keepDownload)
        files::moveItem(mount.image, *partURL);
    else
        files::removeItem(mount.image);
}
