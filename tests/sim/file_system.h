#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {

using Path = std::filesystem::path;

enum class Kind { file, directory, symlink, fifo };

struct Inode;
using InodePtr = std::shared_ptr<Inode>;

// What a disk holds about its files, and what the simulation checks about them.
struct Disk {
    std::int64_t capacity = 1LL << 40;
    std::int64_t used = 0;  // bytes of file data, cached
    // The next writes the disk fails: a count of writes to let through first, then how many to fail.
    std::int64_t failAfterWrites = -1;
    int failError = 0;
    // Told of each write the disk refuses, with the error.
    std::function<void(int error)> refused;
};

// One item of the simulated file system. Files keep two versions of their bytes: what every reader
// sees (the page cache) and what is on the disk itself, which is all that a power loss leaves.
struct Inode {
    Inode(Kind kind, std::uint64_t id, int device, int owner, unsigned mode, std::shared_ptr<Disk> disk);
    ~Inode();
    Inode(const Inode&) = delete;
    Inode& operator=(const Inode&) = delete;

    const Kind kind;
    const std::uint64_t id;
    const int device;
    int owner;
    unsigned mode;
    int links = 0;
    // Bumped by every change of the bytes or the attributes: the times a file's state is judged by.
    std::uint64_t changes = 0;

    std::string data;     // a file's bytes as read
    std::string durable;  // a file's bytes on the disk
    double lastWrite = 0;
    // Bytes that differ from the image (positions past its end included): kept as the bytes change.
    std::int64_t mismatches = 0;

    std::map<std::string, InodePtr> entries;  // a folder's, in name order as readdir gives them
    std::string target;                       // a link's

    // Seen outside the installer's own places when the world was photographed: it must never change.
    bool guarded = false;
    // Written through a write handle: a download, whose bytes must be the image's.
    bool tracked = false;

    std::shared_ptr<Disk> disk;
};

// A mount: the root of a tree, on top of a folder (or a file) of another mount.
struct Mount {
    int id = 0;
    int parent = 0;                 // the mount the point lies on; 0 for the root mount
    std::uint64_t pointInode = 0;  // the item covered
    InodePtr root;
    Path point;  // as the table names it
    std::string source;
    std::string type;
    bool readOnly = false;
    // A mount the installer did not make, and must never unmount.
    bool foreign = false;
    // Answering, gone away (every request fails at once, as after a cut-off), or stopped (a request
    // would wait for ever).
    enum class Driver { answering, gone, stopped } driver = Driver::answering;
};

// The attributes of an item, as lstat or stat give them.
struct Attributes {
    Kind kind = Kind::file;
    std::int64_t size = 0;
    int links = 0;
    bool mountRoot = false;
    int mount = 0;
    int owner = 0;
    unsigned mode = 0;
    std::uint64_t inode = 0;
    std::uint64_t changes = 0;
    int device = 0;
};

// What a path leads to: the folder that holds its last name, and the item there.
struct Location {
    int error = 0;  // ENOENT when the folder is missing, ENOTDIR, ELOOP, EACCES, ENOTCONN, EIO
    InodePtr folder;
    int folderMount = 0;
    std::string name;
    InodePtr item;   // nothing when the name is free
    int mount = 0;   // the mount the item is reached on (its own mount when it is a mount's root)
    bool mountRoot = false;
    Mount* covering = nullptr;  // the mount whose root item is, when it is one
};

// The simulated machine's file systems: one tree of inodes with mounts, permissions by owner and
// others (uid 0 passes every check), per-file durable and cached bytes, a journal of the changes
// to folders that a power loss may undo, and the disk's space. Errors are errno values.
class FileSystem {
public:
    static constexpr int rootDevice = 1;

    FileSystem(const std::string& image, std::function<double()> clock);

    // Fault hooks and observers, set by the world.
    // Called before each operation that a separate system call would make: a point where the
    // thread may yield, be killed, or find the world changed.
    std::function<void()> beforeOperation;
    // Called with the invariant and what broke it: a guarded item that changes ("outside"), an
    // operation that would wait on a stopped driver ("never-waits"; it fails instead).
    std::function<void(const char* invariant, const std::string& detail)> report;
    // Told of every change to an item: who makes changes is counted.
    std::function<void()> onChange;
    // Told of every change to a folder, when set: what a traced run shows.
    std::function<void(const std::string& change)> log;
    // Whether folders can swap two names in one step (RENAME_EXCHANGE).
    bool canExchange = true;
    // Names that may change in guarded folders: the installer's own places, by folder and name.
    std::set<std::pair<std::uint64_t, std::string>> allowedEntries;

    const std::shared_ptr<Disk>& disk() const { return disk_; }
    // Bumped by every change anywhere: what a check that reads the tree can skip on.
    std::uint64_t mutations = 0;
    const std::string& image() const { return image_; }

    // The path with every link on the way resolved, as realpath gives it; the item must exist.
    int canonical(const Path& path, int uid, Path& resolved);
    // Resolves path for uid: every link on the way is followed, and the last one too when
    // followLast. A relative path is taken from the root.
    Location locate(const Path& path, bool followLast, int uid);
    Attributes attributesOf(const Location& location) const;
    int lstat(const Path& path, int uid, Attributes& attributes);
    int stat(const Path& path, int uid, Attributes& attributes);
    // access(2): mask of 4 (read), 2 (write) and 1 (search), following links.
    int access(const Path& path, int uid, int mask);
    // faccessat on an open item, reached on mount.
    int access(const InodePtr& item, int mount, int uid, int mask) const;
    int readFolder(const Path& path, int uid, std::vector<std::string>& names);
    // The names in a folder reached on mount, as readdir on an open folder gives them.
    int namesIn(const InodePtr& folder, int mount, int uid, std::vector<std::string>& names);

    // Folder changes, each one system call.
    int makeFolder(const Path& path, int uid, unsigned mode);
    int makeFile(const Path& path, int uid, unsigned mode, InodePtr* made = nullptr);
    int makeLink(const Path& path, int uid, const std::string& target);
    int makeFifo(const Path& path, int uid, unsigned mode);
    int makeHardLink(const Path& existing, const Path& path, int uid);
    // mkdirat, openat(O_CREAT | O_EXCL) and symlinkat: a new item named name in an open folder,
    // reached on folderMount; made is what was made.
    int makeIn(const InodePtr& folder, int folderMount, const std::string& name, Kind kind, int uid, unsigned mode,
               const std::string& target, InodePtr& made);
    // fchmod on an open item, reached on mount.
    int changeModeOf(const InodePtr& item, int mount, int uid, unsigned mode);
    enum class Rename { replace, noReplace, exchange };
    int rename(const Path& from, const Path& to, int uid, Rename how);
    // unlinkat at a folder reached on folderMount: a file, link or fifo, or an empty folder.
    int removeEntry(const InodePtr& folder, int folderMount, const std::string& name, int uid, bool folderEntry);
    int changeMode(const Path& path, int uid, unsigned mode);
    int changeOwner(const Path& path, int owner);

    // An item's entry in a folder on a mount: the mount's root instead when a mount covers it.
    struct Entry {
        InodePtr item;
        int mount = 0;
        bool mountRoot = false;
        Mount* covering = nullptr;
    };
    std::optional<Entry> entryOf(const InodePtr& folder, int folderMount, const std::string& name);
    bool maySearch(const Inode& folder, int uid) const;
    bool mayChange(const Inode& folder, int uid) const;
    bool mayChangeEntry(const Inode& folder, const Inode& entry, int uid) const;
    bool isReadOnly(int mount) const;

    // File bytes through an open file.
    int write(const InodePtr& file, int mount, std::int64_t offset, const char* bytes, std::size_t length,
              std::size_t& written);
    int truncate(const InodePtr& file, int mount, std::int64_t length);
    // fsync: the file's bytes reach the disk, and with them every folder change so far.
    void synchronize(const InodePtr& file);
    // syncfs: every file's bytes and every folder change reach the disk.
    void synchronizeAll();

    // Mounts.
    Mount& mount(const Path& point, InodePtr root, std::string source, std::string type, bool readOnly, int uid);
    int unmount(int id);
    const std::list<Mount>& mounts() const { return mounts_; }
    std::list<Mount>& mounts() { return mounts_; }
    Mount* mountWithId(int id);
    InodePtr newInode(Kind kind, int device, int owner, unsigned mode);
    const InodePtr& root() const { return root_; }

    // Power: every system call's folder changes since the last commit are undone from the newest
    // back, but for the oldest `keptChanges` calls; every file goes back to its bytes on the disk, unless it was
    // last written long enough ago for the system to have written it back. Mounts are gone.
    std::size_t uncommittedChanges() const;
    void losePower(std::size_t keptChanges);

    // The image's bytes a file differs from the image in, as kept by every change.
    static std::int64_t countMismatches(const std::string& image, const std::string& data);

private:
    struct Undo {
        std::uint64_t operation;  // the system call it belongs to: a power loss keeps or undoes it whole
        double at;
        InodePtr folder;
        std::string name;
        InodePtr previous;  // what the name held before; nothing when it was free
        InodePtr modeOf;    // set for a change of mode
        unsigned previousMode = 0;
    };

    int attributesAt(const Path& path, bool followLast, int uid, Attributes& attributes);
    void setEntry(const InodePtr& folder, const std::string& name, InodePtr item);
    void guardFolder(const Inode& folder, const std::string& name, const char* what);
    void changed(Inode& item);
    void setData(Inode& file, std::string data);
    void recountLinks();
    std::optional<Entry> coveredBy(const InodePtr& item, int mount);
    int resolveForChange(const Path& path, int uid, Location& location);
    void operation() {
        if (beforeOperation) beforeOperation();
        ++operations_;
    }
    void violated(const char* invariant, const std::string& detail) {
        if (report) report(invariant, detail);
    }

    const std::string& image_;
    std::function<double()> clock_;
    std::shared_ptr<Disk> disk_ = std::make_shared<Disk>();
    std::uint64_t nextInode_ = 2;
    int nextMount_ = 2;
    InodePtr root_;
    std::list<Mount> mounts_;
    std::vector<Undo> journal_;
    std::uint64_t operations_ = 0;
    double lastCommit_ = 0;
};

// Helpers for readable code elsewhere.
bool isFolder(const InodePtr& item);

}  // namespace sim
