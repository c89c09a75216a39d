/*
 * Makes up the release that the simulated server offers, together with an older bundle, and moves
 * such bundles in and out of the simulated file system. A bundle is a flat list of paths sorted by
 * name, with the empty path for its top. buildTree turns the list into loose inodes to mount,
 * plantTree creates it at a path as a user, and readTree makes a list of what is there, sorted
 * alike so that the two can be compared.
 */
#include "tests/sim/release.h"

#include <algorithm>
#include <cerrno>

#include "platform/sha256.h"
#include "tests/sim/random.h"

namespace sim {
namespace {

// Just over the smallest size a manifest may name.
constexpr std::size_t imageSize = 1000003;

// The same seed and length always give the same bytes. Each random word supplies eight, lowest
// byte first; for a length of 10 the second word supplies only two.
std::string bytes(std::uint64_t seed, std::size_t length) {
    Random random(seed, 99);
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; i += 8) {
        const std::uint64_t word = random.next();
        for (std::size_t k = 0; k < 8 && i + k < length; ++k) text[i + k] = static_cast<char>(word >> (8 * k));
    }
    return text;
}

// Uses the seeds from seed + 1 to seed + 3, so the seeds of two versions must lie further apart
// than that, as 100 and 200 do, or files would share their content.
Tree bundleOf(const std::string& version, std::uint64_t seed) {
    const std::string plist = "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier</key><string>"
                              "local.quorvel.launcher</string><key>CFBundleExecutable</key><string>Tavrino</string>"
                              "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n";
    Tree tree = {
        {"", Kind::directory, "", 0755},
        {"Contents", Kind::directory, "", 0755},
        {"Contents/Frameworks", Kind::directory, "", 0755},
        {"Contents/Frameworks/Core-" + version, Kind::file, bytes(seed + 1, 3000), 0644},
        {"Contents/Frameworks/Current", Kind::symlink, "Core-" + version, 0777},
        {"Contents/Info.plist", Kind::file, plist, 0644},
        {"Contents/MacOS", Kind::directory, "", 0755},
        {"Contents/MacOS/Tavrino", Kind::file, bytes(seed + 2, 5000), 0755},
        {"Contents/Resources", Kind::directory, "", 0755},
        {"Contents/Resources/Tavrino.icns", Kind::file, bytes(seed + 3, 1200), 0644},
        {"Contents/_CodeSignature", Kind::directory, "", 0755},
        {"Contents/_CodeSignature/CodeResources", Kind::file, "sealed " + version + " QRV0000001\n", 0644},
    };
    // A folder's path is a prefix of the paths in it and so sorts before them: "Contents" comes
    // before "Contents/MacOS". buildTree and plantTree rely on that.
    std::sort(tree.begin(), tree.end(), [](const TreeItem& a, const TreeItem& b) { return a.path < b.path; });
    return tree;
}

Release makeRelease() {
    Release made;
    made.version = "2.0";
    made.fileName = "Tavrino-2.0.dmg";
    // Random bytes that do not contain the bundle; image and bundle belong together only by
    // standing in the same Release.
    made.image = bytes(20, imageSize);
    platform::Sha256 hash;
    hash.update(made.image.data(), made.image.size());
    made.sha256 = platform::toHex(hash.finalize());
    // The same string ends the CodeResources text in bundleOf, so a change has to be made in both
    // places.
    made.team = "QRV0000001";
    made.bundle = bundleOf("2.0", 200);
    made.oldBundle = bundleOf("1.0", 100);
    return made;
}

}  // namespace

const Release& release() {
    // Built on the first call and kept for the rest of the program, so callers may hold on to the
    // reference.
    static const Release made = makeRelease();
    return made;
}

// The inodes hang on no path until the caller mounts the returned top. The list must start with
// the empty path and name each folder before its contents, since the parent is looked up without a
// check; an empty list gives null.
InodePtr buildTree(FileSystem& fs, const Tree& tree, int device, int owner) {
    InodePtr top;
    std::vector<std::pair<std::string, InodePtr>> folders;
    for (const TreeItem& item : tree) {
        InodePtr made = fs.newInode(item.kind, device, owner, item.mode);
        if (item.kind == Kind::file) {
            made->data = item.content;
            made->durable = item.content;
            // The data is set directly and not through a write, so the count against the image has
            // to be worked out here.
            made->mismatches = FileSystem::countMismatches(fs.image(), made->data);
        }
        if (item.kind == Kind::symlink) made->target = item.content;
        if (item.path.empty()) {
            top = made;
            folders.emplace_back("", made);
            continue;
        }
        // "Contents/MacOS/Tavrino" splits into "Contents/MacOS" and "Tavrino"; "Contents" has no
        // slash, so its parent is the top with the empty path.
        const auto slash = item.path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : item.path.substr(0, slash);
        const std::string name = slash == std::string::npos ? item.path : item.path.substr(slash + 1);
        const auto folder = std::find_if(folders.begin(), folders.end(), [&](const auto& entry) { return entry.first == parent; });
        if (item.kind != Kind::directory) ++made->links;
        folder->second->entries[name] = made;
        if (item.kind == Kind::directory) folders.emplace_back(item.path, made);
    }
    return top;
}

// Works in two passes: all items are made with modes that let the owner write, and the real modes
// follow. Otherwise a folder that is read-only in the list would refuse its own contents.
void plantTree(FileSystem& fs, const Path& at, const Tree& tree, int uid) {
    for (const TreeItem& item : tree) {
        const Path path = item.path.empty() ? at : at / item.path;
        switch (item.kind) {
        case Kind::directory:
            fs.makeFolder(path, uid, 0700);
            break;
        case Kind::file: {
            InodePtr made;
            // A file that cannot be made is skipped, and the rest of the tree is still planted.
            if (fs.makeFile(path, uid, 0600, &made) == 0) {
                std::size_t written = 0;
                fs.write(made, 1, 0, item.content.data(), item.content.size(), written);
                made->durable = made->data;
                made->lastWrite = -1e9;
            }
            break;
        }
        case Kind::symlink:
            fs.makeLink(path, uid, item.content);
            break;
        case Kind::fifo:
            fs.makeFifo(path, uid, item.mode);
            break;
        }
    }
    // Backwards, so that what lies in a folder gets its mode before the folder itself, which may
    // then close to its owner.
    for (auto item = tree.rbegin(); item != tree.rend(); ++item) {
        // Links are left out because chmod follows them and would change the target's mode.
        if (item->kind == Kind::symlink) continue;
        fs.changeMode(item->path.empty() ? at : at / item->path, uid, item->mode);
    }
}

// Gives nothing when the path is missing or is not a folder. Below the top it goes from inode to
// inode without looking up paths, and a link is listed with its target, not followed.
std::optional<Tree> readTree(FileSystem& fs, const Path& at) {
    const Location top = fs.locate(at, false, 0);
    if (top.error || !isFolder(top.item)) return std::nullopt;
    Tree tree;
    struct Pending {
        std::string path;
        InodePtr item;
    };
    std::vector<Pending> pending{{"", top.item}};
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        const Inode& item = *next.item;
        // A link is listed as 0777, just as bundleOf has it, and other items keep only their
        // permission bits, so a tree that was planted reads back equal.
        tree.push_back({next.path, item.kind,
                        item.kind == Kind::file ? item.data : item.kind == Kind::symlink ? item.target : "",
                        item.kind == Kind::symlink ? 0777U : item.mode & 07777U});
        for (const auto& [name, entry] : item.entries)
            pending.push_back({next.path.empty() ? name : next.path + "/" + name, entry});
    }
    // The stack hands out folders in no useful order, so sorting is what makes two trees
    // comparable.
    std::sort(tree.begin(), tree.end(), [](const TreeItem& a, const TreeItem& b) { return a.path < b.path; });
    return tree;
}

}  // namespace sim
