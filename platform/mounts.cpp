/*
 * Answers questions about a list of mounts already read, comparing names only, so nothing here
 * touches the file system.
 */
#include "platform/mounts.h"

#include <algorithm>
#include <iterator>

namespace platform::mounts {

std::optional<Mount> at(const std::vector<Mount>& mounts, const Path& point) {
    // Searched backwards, so the latest of several mounts at one point is found.
    const auto found =
        std::find_if(mounts.rbegin(), mounts.rend(), [&](const Mount& mount) { return mount.point == point; });
    if (found == mounts.rend()) return std::nullopt;
    return *found;
}

bool isWithin(const Path& path, const Path& folder) {
    const Path relative = path.lexically_relative(folder);
    // Against /a, /a/b gives "b" and /a gives "."; /ab gives "../ab" and is outside. Empty means
    // no relation, as between relative and absolute paths.
    return !relative.empty() && *relative.begin() != "..";
}

std::vector<Mount> within(const std::vector<Mount>& mounts, const Path& folder) {
    std::vector<Mount> found;
    // A mount at folder itself is included.
    std::copy_if(mounts.begin(), mounts.end(), std::back_inserter(found),
                 [&](const Mount& mount) { return isWithin(mount.point, folder); });
    return found;
}

}  // namespace platform::mounts
