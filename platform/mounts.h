#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

// The mounts this process sees, as the system's table of mounts lists them. Nothing here looks at a
// mount point itself: a look could wait for ever on a driver that has stopped answering.
namespace mounts {

struct Mount {
    Path point;        // where it is mounted: absolute, without links
    Path source;       // what is mounted: a device, the image file its driver serves, or a name
    std::string type;  // "fuse.squashfuse", "ext4", ...
    bool readOnly = false;
    std::string device;  // the system's name of the mounted file system ("0:52", "/dev/disk4s1")
};

// The mounts this process sees now, in the order they were made: of two mounts at one point, the
// later covers the earlier. Empty when the table cannot be read.
std::vector<Mount> current();

// path as the table names it: absolute, with the links of the folder it lies in resolved. The item
// at path is never looked at; where the folder cannot be resolved, path is only made absolute.
Path tablePath(const Path& path);

// The mount that covers point (as the table names it), if any.
std::optional<Mount> at(const std::vector<Mount>& mounts, const Path& point);

// Whether path is folder or lies below it, by their names alone (both as the table names them).
bool isWithin(const Path& path, const Path& folder);

// The mounts whose mount point is within folder, in the table's order.
std::vector<Mount> within(const std::vector<Mount>& mounts, const Path& folder);

// Cuts the volume mounted at point (as the table names it) off from its driver, when the table
// shows there a volume of a driver in user space whose source is source (as the table names it):
// every request that waits for the driver's answer fails at once, and so does every later one, so
// nothing waits on the driver any more, also when it has stopped answering. The volume stays
// mounted until it is detached. Nothing else is cut off: only the table and the volume's own
// connection to its driver are looked at. True when it was cut off. Any thread.
bool cutOff(const Path& point, const Path& source);

}  // namespace mounts
}  // namespace platform
