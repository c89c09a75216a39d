#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/sim/file_system.h"

namespace sim {

// An item of a bundle, by its path inside the bundle.
struct TreeItem {
    std::string path;
    Kind kind = Kind::file;
    std::string content;  // a file's bytes, a link's target
    unsigned mode = 0644;
    bool operator==(const TreeItem&) const = default;
};
using Tree = std::vector<TreeItem>;  // in path order, the bundle's own folder first as ""

// The release every seed publishes: one disk image, the same bytes in every run, and the bundle it
// holds. A copy installed before (the old copy) is another version of the bundle.
struct Release {
    std::string version;
    std::string fileName;
    std::string image;
    std::string sha256;
    std::string team;
    Tree bundle;
    Tree oldBundle;
};
const Release& release();

// Makes a tree's inodes for a volume of its own (what an attached image shows).
InodePtr buildTree(FileSystem& fs, const Tree& tree, int device, int owner);
// Plants a tree at path through the file system's own operations, as uid.
void plantTree(FileSystem& fs, const Path& at, const Tree& tree, int uid);
// The tree at path, links not followed; nothing when no folder is there.
std::optional<Tree> readTree(FileSystem& fs, const Path& at);

}  // namespace sim
