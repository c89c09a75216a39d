#include "platform/mounts_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/descriptor_posix.h"

namespace platform::mounts {
namespace {

// The kernel writes a space, tab, line break or backslash in a path as a backslash and three octal
// digits.
std::string unescaped(const std::string& field) {
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

}  // namespace

// A line: ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS. The
// mount's own options always begin with "ro" or "rw".
std::vector<Mount> parseMountInfo(std::string_view text) {
    std::vector<Mount> mounts;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string field; in >> field;) fields.push_back(field);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
        const std::string& options = fields[5];
        mounts.push_back({unescaped(fields[4]), unescaped(*(dash + 2)), unescaped(*(dash + 1)),
                          options == "ro" || options.starts_with("ro,"), fields[2]});
    }
    return mounts;
}

Path tablePath(const Path& path) {
    std::error_code error;
    Path absolute = std::filesystem::absolute(path, error).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    const Path folder = std::filesystem::canonical(absolute.parent_path(), error);
    return error ? absolute : folder / absolute.filename();
}

std::vector<Mount> current() {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    return parseMountInfo(text.str());
}

// A FUSE volume's connection is the folder of the fuse control file system named by the volume's
// device number as the kernel encodes it (MAJOR << 20 | MINOR); writing its "abort" ends it, as
// only the user who mounted the volume (or root) may.
bool cutOff(const Path& point, const Path& source) {
    const auto mount = at(current(), point);
    if (!mount || !mount->type.starts_with("fuse") || mount->source != source) return false;
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    std::istringstream device(mount->device);
    if (!(device >> major >> colon >> minor) || colon != ':') return false;
    const std::string abort =
        "/sys/fs/fuse/connections/" + std::to_string((static_cast<unsigned long>(major) << 20) | minor) + "/abort";
    const posix::Descriptor control(::open(abort.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    return control.get() >= 0 && ::write(control.get(), "1", 1) == 1;
}

}  // namespace platform::mounts
