/*
 * Builds a bundle with varied items, describes a folder tree as text for comparison, and attaches,
 * finds and removes mounts. makeVariedBundle sets contents, then modes, then times, since each
 * later step would be disturbed by an earlier one done after it. describeTree gives a map that two
 * trees can be compared by.
 */
#include "tests/tools/volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <random>
#include <stdexcept>

#include "tests/support/temp_dir.h"
#include "tools/tool_support.h"

namespace tools_test {

namespace fs = std::filesystem;

std::string randomBytes(std::size_t length) {
    // Seeded with the length, so the same length gives the same bytes in every run.
    std::mt19937_64 random(length);
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

fs::path makeVariedBundle(const fs::path& folder) {
    using testing_support::writeFile;
    const fs::path bundle = folder / "Tavrino.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(bundle / "Contents" / "Empty");
    writeFile(bundle / "Contents" / "Info.plist", "<plist/>");
    writeFile(bundle / "Contents" / "MacOS" / "Tavrino", randomBytes(300000));
    writeFile(bundle / "Contents" / "Private", "secret");
    writeFile(bundle / "Contents" / "Fixed", "read only");
    fs::create_symlink(".", bundle / "Contents" / "current");
    fs::create_symlink("/nowhere/at/all", bundle / "Contents" / "dangling");
    // The modes come after the contents: without root, a file of mode 0444 could not be opened for
    // writing, nor a new item made in a folder of mode 0555.
    for (const auto& [item, mode] : std::vector<std::pair<const char*, int>>{{"Contents/MacOS/Tavrino", 0755},
                                                                             {"Contents/Private", 0600},
                                                                             {"Contents/Info.plist", 0640},
                                                                             {"Contents/Fixed", 0444},
                                                                             {"Contents/Empty", 0750},
                                                                             {"Contents/MacOS", 0555}})
        fs::permissions(bundle / item, fs::perms(mode));
    long when = 1600000000;
    // Gives each item times of its own: the first is read at 1600000000 and modified at
    // 1600003600, and the next starts from there. The link itself is dated, which also works for
    // the dangling one.
    const auto age = [&](const fs::path& path) {
        const timespec times[2] = {{when, 0}, {when += 3600, 0}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("cannot set the times of " + path.string());
    };
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) age(entry.path());
    // The iterator does not visit the folder it starts from.
    age(bundle);
    return bundle;
}

std::map<std::string, std::string> describeTree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    const auto describe = [&](const fs::path& path) {
        // lstat describes a link and not its target, so the dangling link can be read as well.
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot read " + path.string());
        std::string text = std::to_string(status.st_mode) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                           std::to_string(status.st_mtim.tv_nsec);
        if (S_ISREG(status.st_mode)) text += " file " + tools::sha256HexOfFile(path);
        if (S_ISLNK(status.st_mode)) text += " link " + fs::read_symlink(path).string();
        tree[path.lexically_relative(root).generic_string()] = text;
    };
    describe(root);
    // By default the iterator does not enter linked folders, so the link to "." causes no loop.
    for (const auto& entry : fs::recursive_directory_iterator(root)) describe(entry.path());
    return tree;
}

Outcome attach(const fs::path& image, const fs::path& mountPoint) {
    return run(tool("hdiutil"), {"attach", image, "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mountPoint});
}

Outcome detach(const fs::path& mountPoint) {
    return run(tool("hdiutil"), {"detach", mountPoint, "-force"});
}

std::optional<platform::mounts::Mount> mountAt(const fs::path& folder) {
    return platform::mounts::at(platform::mounts::current(), platform::mounts::tablePath(folder));
}

UnmountsWhenDone::~UnmountsWhenDone() {
    const auto mounts = platform::mounts::within(platform::mounts::current(), fs::weakly_canonical(folder_));
    // Goes from the last entry to the first, since a later mount can lie on or inside an earlier
    // one.
    for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
        run("/usr/bin/fusermount3", {"-u", "-z", mount->point});
}

}  // namespace tools_test
