/*
 * Turns the kernel's mount list into records and answers questions about them. The table's order
 * is kept throughout, because the lookup of a single point relies on it. Paths are compared by
 * their text alone, without touching the file system.
 */
#include "tools/mount_table.h"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace tools::mounts {
namespace {

// The kernel writes a space, tab, line break or backslash in a path as a backslash and three octal
// digits.
std::string unescaped(const std::string& field) {
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            // For example, \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. Skipping 3 here and 1 in
            // the loop passes the whole sequence.
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

}  // namespace

bool Mount::readOnly() const {
    return std::find(options.begin(), options.end(), "ro") != options.end();
}

// A line: ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS
std::vector<Mount> parse(std::string_view text) {
    std::vector<Mount> mounts;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string field; in >> field;) fields.push_back(field);
        // The number of optional fields varies, so the type is found from the dash: in "36 35 98:0
        // / /mnt ro shared:1 - ext4 /dev/sda1 rw" the dash is field 7 and the type field 8.
        // Without a dash the distance to the end is 0 and the line is skipped.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
        mounts.push_back({unescaped(fields[4]), *(dash + 1), split(fields[5], ',')});
    }
    return mounts;
}

std::vector<Mount> current() {
    return parse(readFile("/proc/self/mountinfo"));
}

std::optional<Mount> at(const std::vector<Mount>& mounts, const fs::path& point) {
    // The search runs backwards so that the latest mount at a point wins.
    const auto found =
        std::find_if(mounts.rbegin(), mounts.rend(), [&](const Mount& mount) { return mount.point == point; });
    if (found == mounts.rend()) return std::nullopt;
    return *found;
}

bool isWithin(const fs::path& path, const fs::path& folder) {
    // Seen from /a, the path /a gives ".", /a/b gives "b" and /ab gives "../ab", so a shared name
    // prefix does not count as being within.
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

std::vector<Mount> within(const std::vector<Mount>& mounts, const fs::path& folder) {
    std::vector<Mount> found;
    std::copy_if(mounts.begin(), mounts.end(), std::back_inserter(found),
                 [&](const Mount& mount) { return isWithin(mount.point, folder); });
    return found;
}

}  // namespace tools::mounts
