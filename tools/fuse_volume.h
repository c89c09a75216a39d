#pragma once

#include <sys/types.h>

#include <vector>

#include "tools/tool_support.h"

// Disk images attached as the hdiutil stand-in attaches them: a squashfs image mounted read-only with
// squashfuse, by and for the user who attaches it, and unmounted with fusermount3.
namespace tools::volume {

// Mounts image read-only at mountPoint (a folder, not a link, with nothing mounted on it) and returns
// once mountPoint is a mount point; the mount table names the image (its path without links) as the
// volume's source. Throws Failure with the driver's own reason when it refuses the image, the folder
// or /dev/fuse; nothing is mounted then.
void attach(const fs::path& image, const fs::path& mountPoint);

// Unmounts the image attached at mountPoint; a busy volume is unmounted lazily: it leaves the tree at
// once and goes away when its last open file is closed. Returns once mountPoint is no longer a mount
// point and, after an unmount that was not lazy, the driver has exited; a driver kept alive by a copy
// of the volume in another mount namespace, or stopped, is ended. Only the drivers of that image at
// that mount point are: a driver of another image is never signalled. Throws Failure when no image is
// attached there or the unmount fails.
void detach(const fs::path& mountPoint);

// The running drivers of the volumes attached at or below folder (absolute, without links): the
// squashfuse processes that attach started, known by their command lines, which end with the image
// and the mount point. A driver that has exited is not among them, even before its parent has reaped
// it.
std::vector<pid_t> driversBelow(const fs::path& folder);

}  // namespace tools::volume
