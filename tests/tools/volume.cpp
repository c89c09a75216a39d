#include "tests/tools/volume.h"

#include <random>

namespace tools_test {

namespace fs = std::filesystem;

std::string randomBytes(std::size_t length) {
    std::mt19937_64 random(length);
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

Outcome attach(const fs::path& image, const fs::path& mountPoint) {
    return run(tool("hdiutil"), {"attach", image, "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mountPoint});
}

Outcome detach(const fs::path& mountPoint) {
    return run(tool("hdiutil"), {"detach", mountPoint, "-force"});
}

std::optional<tools::mounts::Mount> mountAt(const fs::path& folder) {
    return tools::mounts::at(tools::mounts::current(), fs::weakly_canonical(folder));
}

UnmountsWhenDone::~UnmountsWhenDone() {
    const fs::path below = fs::weakly_canonical(folder_);
    const auto mounts = tools::mounts::current();
    for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
        const auto relative = mount->point.lexically_relative(below);
        if (!relative.empty() && *relative.begin() != "..") run("/usr/bin/fusermount3", {"-u", "-z", mount->point});
    }
}

}  // namespace tools_test
