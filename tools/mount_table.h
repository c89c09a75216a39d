#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_support.h"

// The mount table as the kernel shows it to a process in /proc/self/mountinfo.
namespace tools::mounts {

struct Mount {
    fs::path point;                    // where it is mounted
    std::string type;                  // "fuse.squashfuse", "ext4", ...
    std::vector<std::string> options;  // the mount's own options: "ro" or "rw", "nosuid", ...

    bool readOnly() const;
};

// The mounts in text of the form of /proc/self/mountinfo, in its order: of two mounts at one point,
// the later covers the earlier. Lines that are not of that form are left out.
std::vector<Mount> parse(std::string_view text);

// The mounts this process sees now.
std::vector<Mount> current();

// The mount that covers point (an absolute path without links), if any.
std::optional<Mount> at(const std::vector<Mount>& mounts, const fs::path& point);

// Whether path is folder or lies below it, by their names alone (both absolute, without links).
bool isWithin(const fs::path& path, const fs::path& folder);

// The mounts whose mount point is within folder, in the table's order.
std::vector<Mount> within(const std::vector<Mount>& mounts, const fs::path& folder);

}  // namespace tools::mounts
