/*
 * Models a Unix file system in memory: a tree of inodes, a list of mounts laid over it and a
 * journal of name and mode changes. Path calls resolve through locate(), which reports the item,
 * its folder and its mount, or an errno value. Changes check read-only mounts and permissions,
 * then go through setEntry(), which journals the old entry before replacing it. File bytes have a
 * separate durable copy, refreshed by a synchronize call or by age. losePower() joins the two: it
 * undoes the newest uncommitted journal entries and puts recent file bytes back to their durable
 * copy.
 */
#include "tests/sim/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace sim {
namespace {

// The root has no record in mounts_, so code that looks up a parent mount has to treat this id as
// present.
constexpr int rootMount = 1;
// Counted over one whole lookup, not per name: the 41st link followed gives ELOOP.
constexpr int linkLimit = 40;
// How long the system leaves dirty bytes and folder changes in memory before it writes them.
constexpr double writebackAge = 30;
// Commits fall on multiples of this many seconds, whatever the time of the change; see
// uncommittedChanges().
constexpr double commitInterval = 5;

// Counts the bytes of data in [from, to) that differ from the image; those past the image's end
// all count. With an image of 10 bytes and the range 8 to 15, bytes 8 and 9 are compared and 5
// more are added. The range must lie within data.
std::int64_t mismatchesIn(const std::string& image, const std::string& data, std::size_t from, std::size_t to) {
    std::int64_t count = 0;
    const std::size_t common = std::min(to, image.size());
    for (std::size_t i = from; i < common; ++i) count += data[i] != image[i];
    if (to > image.size()) count += static_cast<std::int64_t>(to - std::max(from, image.size()));
    return count;
}

// The leading slash goes with relative_path(), and the empty part that a trailing slash leaves is
// skipped, so /a/b/ gives a and b. The names . and .. stay for the caller to handle.
std::vector<std::string> namesOf(const Path& path) {
    std::vector<std::string> names;
    for (const Path& part : path.relative_path()) {
        const std::string name = part.string();
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// Searches the tree's own entries, the top included, and does not cross into mounts. rename() uses
// it to keep a folder from ending up inside itself.
bool holds(const InodePtr& tree, std::uint64_t id) {
    if (tree->id == id) return true;
    if (tree->kind != Kind::directory) return false;
    for (const auto& [name, entry] : tree->entries)
        if (holds(entry, id)) return true;
    return false;
}

}  // namespace

Inode::Inode(Kind k, std::uint64_t number, int dev, int own, unsigned bits, std::shared_ptr<Disk> store)
    : kind(k), id(number), device(dev), owner(own), mode(bits), disk(std::move(store)) {}

// Space is returned when the last pointer to the inode goes, not when its last name does, so a
// removed file that is still held open keeps using the disk.
Inode::~Inode() {
    if (disk) disk->used -= static_cast<std::int64_t>(data.size());
}

bool isFolder(const InodePtr& item) { return item && item->kind == Kind::directory; }

FileSystem::FileSystem(const std::string& image, std::function<double()> clock)
    : image_(image), clock_(std::move(clock)) {
    root_ = std::make_shared<Inode>(Kind::directory, 1, rootDevice, 0, 0755, disk_);
    root_->links = 2;
}

InodePtr FileSystem::newInode(Kind kind, int device, int owner, unsigned mode) {
    // Items on other devices get no Disk: their bytes are not charged to the capacity, and the
    // write failures set on the disk do not reach them.
    auto item = std::make_shared<Inode>(kind, nextInode_++, device, owner, mode,
                                        device == rootDevice ? disk_ : nullptr);
    // A folder's count stays at 2, whatever it contains; for other kinds setEntry() counts the
    // names.
    if (kind == Kind::directory) item->links = 2;
    return item;
}

std::int64_t FileSystem::countMismatches(const std::string& image, const std::string& data) {
    return mismatchesIn(image, data, 0, data.size());
}

// The result points into mounts_, so use it before the next mount or unmount. The root's id gives
// null.
Mount* FileSystem::mountWithId(int id) {
    for (Mount& mount : mounts_)
        if (mount.id == id) return &mount;
    return nullptr;
}

// An id without a record, the root's included, counts as writable.
bool FileSystem::isReadOnly(int mount) const {
    for (const Mount& entry : mounts_)
        if (entry.id == mount) return entry.readOnly;
    return false;
}

// Climbs from an item to whatever is mounted on top of it. With mount 2 on /a and then mount 3 on
// /a, mount 3 has 2 as its parent and the root of 2 as its point, so the search goes from /a to 2
// to 3. The parent must match as well as the inode, because a bind shows the same inode in more
// than one mount. An item that nothing covers comes back as it was, with mountRoot false.
std::optional<FileSystem::Entry> FileSystem::coveredBy(const InodePtr& item, int mount) {
    Entry entry{item, mount, false, nullptr};
    for (bool stacked = true; stacked;) {
        stacked = false;
        for (auto found = mounts_.rbegin(); found != mounts_.rend(); ++found) {
            if (found->parent != entry.mount || found->pointInode != entry.item->id) continue;
            entry = Entry{found->root, found->id, true, &*found};
            stacked = true;
            break;
        }
    }
    return entry;
}

std::optional<FileSystem::Entry> FileSystem::entryOf(const InodePtr& folder, int folderMount, const std::string& name) {
    const auto found = folder->entries.find(name);
    if (found == folder->entries.end()) return std::nullopt;
    return coveredBy(found->second, folderMount);
}

// There are no groups here: the owner is judged by the owner bits alone, even if the others' bits
// would grant more, and all other users by the last three bits.
bool FileSystem::maySearch(const Inode& folder, int uid) const {
    return uid == 0 || (folder.owner == uid ? (folder.mode & 0100) != 0 : (folder.mode & 0001) != 0);
}

bool FileSystem::mayChange(const Inode& folder, int uid) const {
    if (uid == 0) return true;
    // Changing names takes write and search together. In a 0755 folder the owner has both, while
    // another user has search without write and is refused.
    const unsigned needed = folder.owner == uid ? 0300U : 0003U;
    return (folder.mode & needed) == needed;
}

bool FileSystem::mayChangeEntry(const Inode& folder, const Inode& entry, int uid) const {
    if (!mayChange(folder, uid)) return false;
    // With the sticky bit, as in a 01777 folder, write permission is not enough: the user must own
    // the entry or the folder, or be root.
    return (folder.mode & 01000) == 0 || uid == 0 || uid == folder.owner || uid == entry.owner;
}

// Walks the path name by name from the root. A missing last name is no error: item stays null
// while folder and name say where it would go, which the calls that make things rely on. A missing
// name earlier in the path is ENOENT. Callers therefore check error first and then item.
Location FileSystem::locate(const Path& path, bool followLast, int uid) {
    Location location;
    std::deque<std::string> pending;
    for (std::string& name : namesOf(path)) pending.push_back(std::move(name));
    struct Step {
        InodePtr folder;
        int mount;
        bool mountRoot;
    };
    // The folders entered so far, root at the bottom. Going up pops a step, so .. leaves a mount
    // by the way it was entered, and at the root it stays there.
    std::vector<Step> stack{{root_, rootMount, true}};
    int links = 0;
    const auto here = [&] {
        location.item = stack.back().folder;
        location.mount = stack.back().mount;
        location.mountRoot = stack.back().mountRoot;
        // A path that ends in . or .. or at the root sets no name; the root has no parent folder
        // either.
        if (stack.size() > 1) {
            location.folder = stack[stack.size() - 2].folder;
            location.folderMount = stack[stack.size() - 2].mount;
        }
        return location;
    };
    if (pending.empty()) return here();
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        const bool last = pending.empty();
        if (name == "." || name == "..") {
            if (name == ".." && stack.size() > 1) stack.pop_back();
            if (last) return here();
            continue;
        }
        const Step current = stack.back();
        if (!isFolder(current.folder)) {
            location.error = ENOTDIR;
            return location;
        }
        // This tests the mount being looked into, not one that the next name may enter. The root
        // of a mount whose driver is gone can thus still be located, and callers check covering
        // for it.
        if (const Mount* mount = mountWithId(current.mount)) {
            if (mount->driver == Mount::Driver::gone) {
                location.error = ENOTCONN;
                return location;
            }
            if (mount->driver == Mount::Driver::stopped) {
                violated("never-waits", "a look into " + path.string() + ", whose driver has stopped");
                location.error = EIO;
                return location;
            }
        }
        if (!maySearch(*current.folder, uid)) {
            location.error = EACCES;
            return location;
        }
        const auto entry = entryOf(current.folder, current.mount, name);
        const bool isLink = entry && entry->item->kind == Kind::symlink;
        // A link in the middle of a path is followed in any case; followLast decides about the
        // last name only.
        if (isLink && (!last || followLast)) {
            if (++links > linkLimit) {
                location.error = ELOOP;
                return location;
            }
            const Path target = entry->item->target;
            const auto names = namesOf(target);
            // The target's names go ahead of what is left. For /a/l/x with l pointing to ../b, the
            // walk stands in /a with .., b and x to come and ends at /b/x.
            pending.insert(pending.begin(), names.begin(), names.end());
            // A relative target goes on from the folder that holds the link, an absolute one from
            // the root.
            if (target.is_absolute()) stack.resize(1);
            // Only a target without names, such as /, leaves nothing to walk when the link came
            // last.
            if (pending.empty()) return here();
            continue;
        }
        if (last) {
            location.folder = current.folder;
            location.folderMount = current.mount;
            location.name = name;
            if (entry) {
                location.item = entry->item;
                location.mount = entry->mount;
                location.mountRoot = entry->mountRoot;
                // Tells the caller which mount lies on top, so that it can refuse one whose driver
                // is gone.
                location.covering = entry->covering;
            }
            return location;
        }
        if (!entry) {
            location.error = ENOENT;
            return location;
        }
        if (!isFolder(entry->item)) {
            location.error = ENOTDIR;
            return location;
        }
        stack.push_back({entry->item, entry->mount, entry->mountRoot});
    }
    return here();
}

// Builds the path with its links replaced. Each name is looked up, so the last must exist too, and
// resolved is left alone on failure.
int FileSystem::canonical(const Path& path, int uid, Path& resolved) {
    std::deque<std::string> pending;
    for (std::string& name : namesOf(path)) pending.push_back(std::move(name));
    Path result = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // The result holds no links by now, so the textual parent is the real one; the parent
            // of / is / again.
            result = result.parent_path();
            continue;
        }
        const Path candidate = result / name;
        Attributes attributes;
        if (const int error = lstat(candidate, uid, attributes)) return error;
        if (attributes.kind != Kind::symlink) {
            result = candidate;
            continue;
        }
        if (++links > linkLimit) return ELOOP;
        // The link itself is wanted, so the last name is not followed; the lstat just above has
        // shown that it is there.
        const Location link = locate(candidate, false, uid);
        const Path target = link.item->target;
        const auto names = namesOf(target);
        pending.insert(pending.begin(), names.begin(), names.end());
        if (target.is_absolute()) result = "/";
    }
    resolved = result;
    return 0;
}

// The location must hold an item; callers have to rule out a null one first.
Attributes FileSystem::attributesOf(const Location& location) const {
    Attributes attributes;
    const Inode& item = *location.item;
    attributes.kind = item.kind;
    // A link's size is the length of its target text, a folder's is a fixed 4096 and a fifo's is
    // 0.
    attributes.size = item.kind == Kind::file        ? static_cast<std::int64_t>(item.data.size())
                      : item.kind == Kind::symlink   ? static_cast<std::int64_t>(item.target.size())
                      : item.kind == Kind::directory ? 4096
                                                     : 0;
    attributes.links = item.links;
    attributes.mountRoot = location.mountRoot;
    attributes.mount = location.mount;
    attributes.owner = item.owner;
    attributes.mode = item.mode;
    attributes.inode = item.id;
    attributes.changes = item.changes;
    attributes.device = item.device;
    return attributes;
}

int FileSystem::attributesAt(const Path& path, bool followLast, int uid, Attributes& attributes) {
    const Location location = locate(path, followLast, uid);
    if (location.error) return location.error;
    if (!location.item) return ENOENT;
    // locate() reaches the root of such a mount without an error, so the refusal has to come from
    // here.
    if (location.covering && location.covering->driver == Mount::Driver::gone) return ENOTCONN;
    attributes = attributesOf(location);
    return 0;
}

int FileSystem::lstat(const Path& path, int uid, Attributes& attributes) { return attributesAt(path, false, uid, attributes); }

int FileSystem::stat(const Path& path, int uid, Attributes& attributes) { return attributesAt(path, true, uid, attributes); }

int FileSystem::access(const Path& path, int uid, int mask) {
    const Location location = locate(path, true, uid);
    if (location.error) return location.error;
    if (!location.item) return ENOENT;
    return access(location.item, location.mount, uid, mask);
}

int FileSystem::access(const InodePtr& item, int mount, int uid, int mask) const {
    // Bit 2 of the mask asks for writing. A read-only mount refuses it before the uid is looked
    // at, so root gets EROFS too.
    if ((mask & 2) != 0 && isReadOnly(mount)) return EROFS;
    if (uid == 0) return 0;
    const auto bits = static_cast<unsigned>(mask);
    // With mode 0640 the owner is granted 6 and any other user 0. A mask of 0 asks for nothing and
    // passes.
    const unsigned granted = item->owner == uid ? (item->mode >> 6) & 7 : item->mode & 7;
    return (granted & bits) == bits ? 0 : EACCES;
}

int FileSystem::readFolder(const Path& path, int uid, std::vector<std::string>& names) {
    const Location location = locate(path, true, uid);
    if (location.error) return location.error;
    if (!location.item) return ENOENT;
    if (location.covering && location.covering->driver == Mount::Driver::gone) return ENOTCONN;
    return namesIn(location.item, location.mount, uid, names);
}

// Works on an inode already in hand, so it tests the driver itself instead of relying on a path
// walk.
int FileSystem::namesIn(const InodePtr& folder, int mount, int uid, std::vector<std::string>& names) {
    operation();
    if (!isFolder(folder)) return ENOTDIR;
    if (const Mount* covering = mountWithId(mount)) {
        if (covering->driver == Mount::Driver::gone) return ENOTCONN;
        if (covering->driver == Mount::Driver::stopped) {
            violated("never-waits", "a listing of " + covering->point.string() + ", whose driver has stopped");
            return EIO;
        }
    }
    // Listing needs the read bit, while walking through a folder needs the search bit: a 0711
    // folder lets other users pass but not list.
    if (uid != 0 && !(folder->owner == uid ? (folder->mode & 0400) != 0 : (folder->mode & 0004) != 0)) return EACCES;
    // Cleared only once the checks have passed, so on failure the caller's list keeps what it
    // held. The names . and .. are not listed.
    names.clear();
    for (const auto& [name, entry] : folder->entries) names.push_back(name);
    return 0;
}

// Each alteration of an item has to end up here, since the counter is what attributesOf() hands
// out as changes.
void FileSystem::changed(Inode& item) {
    ++item.changes;
    ++mutations;
    if (onChange) onChange();
}

// Reports and returns; it does not refuse the change itself. Callers run it after their checks, so
// a call that fails with an error is not reported. A name can be permitted singly by its folder's
// inode number.
void FileSystem::guardFolder(const Inode& folder, const std::string& name, const char* what) {
    if (!folder.guarded || allowedEntries.count({folder.id, name}) != 0) return;
    violated("outside", std::string(what) + " \"" + name + "\" in a folder outside the installer's own");
}

// Puts item under name, or removes the name when item is null. Names are changed here by all calls
// except losePower(), which must not journal its own undoing.
void FileSystem::setEntry(const InodePtr& folder, const std::string& name, InodePtr item) {
    if (log) log("folder " + std::to_string(folder->id) + ": \"" + name + "\" -> " + (item ? std::to_string(item->id) : std::string("nothing")));
    const auto found = folder->entries.find(name);
    InodePtr previous = found == folder->entries.end() ? nullptr : found->second;
    // Recorded before the entry changes, while the old item is still known. A null previous means
    // that the name was not there, and undoing then erases it.
    journal_.push_back(Undo{operations_, clock_(), folder, name, previous, nullptr, 0});
    if (previous && previous->kind != Kind::directory) --previous->links;
    if (previous) changed(*previous);
    if (item) {
        if (item->kind != Kind::directory) ++item->links;
        folder->entries[name] = std::move(item);
    } else if (found != folder->entries.end()) {
        folder->entries.erase(found);
    }
    changed(*folder);
}

// Prepares the making of a new name. The last link is not followed, so a dangling link also counts
// as EEXIST. That answer comes before EROFS and EACCES. Only the root has no folder, and it
// exists.
int FileSystem::resolveForChange(const Path& path, int uid, Location& location) {
    location = locate(path, false, uid);
    if (location.error) return location.error;
    if (!location.folder) return location.item ? EEXIST : ENOENT;
    if (location.item) return EEXIST;
    if (isReadOnly(location.folderMount)) return EROFS;
    if (!mayChange(*location.folder, uid)) return EACCES;
    return 0;
}

int FileSystem::makeFolder(const Path& path, int uid, unsigned mode) {
    operation();
    Location location;
    if (const int error = resolveForChange(path, uid, location)) return error;
    // A folder uses no space itself but cannot be made once the disk is full. makeFile() has no
    // such test: an empty file fits on a full disk, and the failure comes with the first bytes.
    if (location.folder->device == rootDevice && disk_->used >= disk_->capacity) return ENOSPC;
    guardFolder(*location.folder, location.name, "made");
    setEntry(location.folder, location.name, newInode(Kind::directory, location.folder->device, uid, mode));
    return 0;
}

int FileSystem::makeFile(const Path& path, int uid, unsigned mode, InodePtr* made) {
    operation();
    Location location;
    if (const int error = resolveForChange(path, uid, location)) return error;
    guardFolder(*location.folder, location.name, "made");
    InodePtr file = newInode(Kind::file, location.folder->device, uid, mode);
    // Handed out as an open file would be: the caller writes to this inode even if its name
    // changes later.
    if (made) *made = file;
    setEntry(location.folder, location.name, std::move(file));
    return 0;
}

int FileSystem::makeLink(const Path& path, int uid, const std::string& target) {
    operation();
    Location location;
    if (const int error = resolveForChange(path, uid, location)) return error;
    guardFolder(*location.folder, location.name, "made");
    InodePtr link = newInode(Kind::symlink, location.folder->device, uid, 0777);
    // Stored as given and not looked up, so the target need not exist.
    link->target = target;
    setEntry(location.folder, location.name, std::move(link));
    return 0;
}

int FileSystem::makeFifo(const Path& path, int uid, unsigned mode) {
    operation();
    Location location;
    if (const int error = resolveForChange(path, uid, location)) return error;
    guardFolder(*location.folder, location.name, "made");
    setEntry(location.folder, location.name, newInode(Kind::fifo, location.folder->device, uid, mode));
    return 0;
}

int FileSystem::makeHardLink(const Path& existing, const Path& path, int uid) {
    operation();
    // Not followed: linking to a symbolic link gives that link itself a second name.
    const Location source = locate(existing, false, uid);
    if (source.error) return source.error;
    if (!source.item) return ENOENT;
    if (isFolder(source.item)) return EPERM;
    Location location;
    if (const int error = resolveForChange(path, uid, location)) return error;
    // Compares mounts, not devices, so two binds of one file system do not accept a hard link
    // between them either.
    if (location.folderMount != source.mount) return EXDEV;
    guardFolder(*location.folder, location.name, "linked");
    setEntry(location.folder, location.name, source.item);
    // setEntry() marked the folder; the item needs its own mark because its link count rose.
    changed(*source.item);
    return 0;
}

// Makes a name in a folder held by inode, so the result does not depend on where the folder's path
// leads by now. Here EEXIST comes from the folder's own entries. The made pointer is set only once
// all checks have passed.
int FileSystem::makeIn(const InodePtr& folder, int folderMount, const std::string& name, Kind kind, int uid,
                       unsigned mode, const std::string& target, InodePtr& made) {
    operation();
    if (!isFolder(folder)) return ENOTDIR;
    if (folder->entries.count(name) != 0) return EEXIST;
    if (isReadOnly(folderMount)) return EROFS;
    if (!mayChange(*folder, uid)) return EACCES;
    if (kind == Kind::directory && folder->device == rootDevice && disk_->used >= disk_->capacity) return ENOSPC;
    guardFolder(*folder, name, "made");
    made = newInode(kind, folder->device, uid, kind == Kind::symlink ? 0777 : mode);
    made->target = target;
    setEntry(folder, name, made);
    return 0;
}

int FileSystem::changeModeOf(const InodePtr& item, int mount, int uid, unsigned mode) {
    operation();
    if (isReadOnly(mount)) return EROFS;
    if (uid != 0 && uid != item->owner) return EPERM;
    if (item->guarded) violated("outside", "the mode of an item outside the installer's own places changed");
    // A mode entry has no folder and sets modeOf, which is how losePower() tells it from a name
    // entry.
    journal_.push_back(Undo{operations_, clock_(), nullptr, {}, nullptr, item, item->mode});
    item->mode = mode;
    changed(*item);
    return 0;
}

// Neither path follows its last link, so a link is moved or replaced itself. All checks come
// before the first setEntry(), so a refused rename leaves both folders as they were.
int FileSystem::rename(const Path& from, const Path& to, int uid, Rename how) {
    operation();
    const Location source = locate(from, false, uid);
    if (source.error) return source.error;
    if (!source.item) return ENOENT;
    if (!source.folder || source.mountRoot) return EBUSY;
    const Location target = locate(to, false, uid);
    if (target.error) return target.error;
    if (!target.folder || target.mountRoot) return EBUSY;
    // As with hard links, the mounts must match, even if both show the same device.
    if (source.folderMount != target.folderMount) return EXDEV;
    if (isReadOnly(source.folderMount)) return EROFS;
    if (!mayChangeEntry(*source.folder, *source.item, uid)) return EACCES;
    if (!mayChange(*target.folder, uid) || (target.item && !mayChangeEntry(*target.folder, *target.item, uid)))
        return EACCES;
    if (how == Rename::exchange) {
        // canExchange lets a test play a file system that does not support the exchange.
        if (!canExchange) return EINVAL;
        if (!target.item) return ENOENT;
    } else if (target.item) {
        if (how == Rename::noReplace) return EEXIST;
        // Both names already lead to one inode: the call succeeds and both names stay, as POSIX
        // has it.
        if (target.item == source.item) return 0;
        if (isFolder(source.item) && !isFolder(target.item)) return ENOTDIR;
        if (!isFolder(source.item) && isFolder(target.item)) return EISDIR;
        if (isFolder(target.item) && !target.item->entries.empty()) return ENOTEMPTY;
    }
    // A folder must not move below itself: for /a to /a/b/c the target's folder b lies within a.
    // An exchange moves both items, so it is tested in both directions.
    if ((isFolder(source.item) && holds(source.item, target.folder->id)) ||
        (how == Rename::exchange && isFolder(target.item) && holds(target.item, source.folder->id)))
        return EINVAL;
    guardFolder(*source.folder, source.name, "renamed");
    guardFolder(*target.folder, target.name, "renamed over");
    const InodePtr moved = source.item;
    const InodePtr replaced = target.item;
    if (how == Rename::exchange) {
        setEntry(source.folder, source.name, replaced);
        setEntry(target.folder, target.name, moved);
        changed(*replaced);
    } else {
        // The new name is set before the old one goes, so a file's link count runs 1, 2, 1 and
        // does not touch 0. Both entries belong to one call and are undone together.
        setEntry(target.folder, target.name, moved);
        setEntry(source.folder, source.name, nullptr);
    }
    changed(*moved);
    return 0;
}

// folderEntry chooses between removing a folder, which must be empty, and removing anything else.
// The inode itself lives on for as long as something holds it.
int FileSystem::removeEntry(const InodePtr& folder, int folderMount, const std::string& name, int uid, bool folderEntry) {
    operation();
    const auto found = folder->entries.find(name);
    if (found == folder->entries.end()) return ENOENT;
    const InodePtr item = found->second;
    // A name with a mount on it is busy, even if the folder underneath is empty.
    if (const auto entry = coveredBy(item, folderMount); entry && entry->mountRoot) return EBUSY;
    if (isReadOnly(folderMount)) return EROFS;
    if (!mayChangeEntry(*folder, *item, uid)) return EACCES;
    if (folderEntry) {
        if (!isFolder(item)) return ENOTDIR;
        if (!item->entries.empty()) return ENOTEMPTY;
    } else if (isFolder(item)) {
        return EISDIR;
    }
    guardFolder(*folder, name, "removed");
    setEntry(folder, name, nullptr);
    return 0;
}

int FileSystem::changeMode(const Path& path, int uid, unsigned mode) {
    operation();
    // Follows the last link, so the mode of what it points to changes. changeModeOf() does the
    // same for an item already in hand.
    const Location location = locate(path, true, uid);
    if (location.error) return location.error;
    if (!location.item) return ENOENT;
    if (isReadOnly(location.mount)) return EROFS;
    if (uid != 0 && uid != location.item->owner) return EPERM;
    if (location.item->guarded) violated("outside", "the mode of " + path.string() + " changed");
    journal_.push_back(Undo{operations_, clock_(), nullptr, {}, nullptr, location.item, location.item->mode});
    location.item->mode = mode;
    changed(*location.item);
    return 0;
}

// Takes no user and checks no permission. Nothing is journalled, so losePower() does not bring the
// old owner back.
int FileSystem::changeOwner(const Path& path, int owner) {
    const Location location = locate(path, false, 0);
    if (location.error) return location.error;
    if (!location.item) return ENOENT;
    location.item->owner = owner;
    changed(*location.item);
    return 0;
}

// Replaces all bytes at once and recounts the mismatches in full. It neither tests for room nor
// sets lastWrite, so the age of the last real write still holds.
void FileSystem::setData(Inode& file, std::string data) {
    if (file.disk) file.disk->used += static_cast<std::int64_t>(data.size()) - static_cast<std::int64_t>(file.data.size());
    file.data = std::move(data);
    file.mismatches = countMismatches(image_, file.data);
    changed(file);
}

// Can do part of the work: with ENOSPC, written may be above 0, and those bytes are in the file.
// Callers must look at both results.
int FileSystem::write(const InodePtr& file, int mount, std::int64_t offset, const char* bytes, std::size_t length,
                      std::size_t& written) {
    operation();
    written = 0;
    if (isReadOnly(mount)) return EROFS;
    Disk* store = file->disk.get();
    int error = 0;
    std::size_t landing = length;
    // A counter of 2 lets two writes pass and fails the third with failError. It then goes to -1,
    // which means no failure is set, so the next write works again.
    if (store && store->failAfterWrites == 0) {
        store->failAfterWrites = -1;
        error = store->failError;
        landing = 0;
    } else if (store && store->failAfterWrites > 0) {
        --store->failAfterWrites;
    }
    const auto size = static_cast<std::int64_t>(file->data.size());
    if (store && landing > 0) {
        const std::int64_t end = offset + static_cast<std::int64_t>(length);
        // Counts only what makes the file longer, a gap before offset included. With 10 bytes,
        // offset 12 and length 4, that is 4 for the data and 2 for the gap.
        const std::int64_t growth = std::max<std::int64_t>(0, end - std::max(size, offset)) + std::max<std::int64_t>(0, offset - size);
        const std::int64_t room = store->capacity - store->used;
        if (growth > room) {
            // Bytes that overwrite old ones need no room. With 10 bytes, offset 6, length 8 and
            // room for 1, 4 land inside and 1 beyond: 5 are written, along with ENOSPC.
            const std::int64_t inside = std::clamp<std::int64_t>(size - offset, 0, static_cast<std::int64_t>(length));
            landing = static_cast<std::size_t>(std::clamp<std::int64_t>(inside + std::max<std::int64_t>(room, 0), 0,
                                                                        static_cast<std::int64_t>(length)));
            error = ENOSPC;
        }
    }
    if (error && store && store->refused) store->refused(error);
    // Also the way out for a write of length 0, which changes nothing and returns 0.
    if (landing == 0) return error;
    const auto start = static_cast<std::size_t>(offset);
    const std::size_t oldSize = file->data.size();
    const std::size_t end = start + landing;
    // When the write starts past the end, the zeros of the gap join the file too, so the count
    // begins at the old end.
    const std::size_t from = std::min(start, oldSize);
    // Only the touched range is compared, before and after, which spares a pass over the whole
    // file at each write. This has to run while the old bytes are still there.
    std::int64_t before = mismatchesIn(image_, file->data, from, std::min(end, oldSize));
    if (end > oldSize) file->data.resize(end, '\0');
    std::memcpy(file->data.data() + start, bytes, landing);
    file->mismatches += mismatchesIn(image_, file->data, from, end) - before;
    if (store) store->used += static_cast<std::int64_t>(file->data.size() - oldSize);
    // Each write starts the wait for writeback anew, for the whole file.
    file->lastWrite = clock_();
    changed(*file);
    if (file->guarded) violated("outside", "a file seen outside the installer's own places was written");
    written = landing;
    return error;
}

// The length must not be negative, as it is cast to an unsigned size. Growth is filled with zeros
// and is refused as a whole if it does not fit, where write() would do a part.
int FileSystem::truncate(const InodePtr& file, int mount, std::int64_t length) {
    operation();
    if (isReadOnly(mount)) return EROFS;
    const auto target = static_cast<std::size_t>(length);
    const std::size_t oldSize = file->data.size();
    if (target > oldSize && file->disk &&
        static_cast<std::int64_t>(target - oldSize) > file->disk->capacity - file->disk->used)
        return ENOSPC;
    if (target < oldSize) {
        // Counted before the resize, since the bytes cut off can no longer be compared afterwards.
        file->mismatches -= mismatchesIn(image_, file->data, target, oldSize);
        file->data.resize(target);
    } else if (target > oldSize) {
        file->data.resize(target, '\0');
        file->mismatches += mismatchesIn(image_, file->data, oldSize, target);
    }
    if (file->disk) file->disk->used += static_cast<std::int64_t>(target) - static_cast<std::int64_t>(oldSize);
    file->lastWrite = clock_();
    changed(*file);
    if (file->guarded) violated("outside", "a file seen outside the installer's own places was truncated");
    return 0;
}

// Saves the bytes of this file alone, but commits the names and modes of the whole file system:
// with the journal empty, losePower() has nothing to undo. Other files' recent bytes can still be
// lost.
void FileSystem::synchronize(const InodePtr& file) {
    operation();
    file->durable = file->data;
    journal_.clear();
    lastCommit_ = clock_();
}

void FileSystem::synchronizeAll() {
    operation();
    std::vector<Inode*> pending{root_.get()};
    std::unordered_map<std::uint64_t, bool> seen;
    while (!pending.empty()) {
        Inode* item = pending.back();
        pending.pop_back();
        // A file with several names is met once for each and handled once. Items on another device
        // are left out, together with all below them.
        if (!seen.emplace(item->id, true).second || item->device != rootDevice) continue;
        if (item->kind == Kind::file) item->durable = item->data;
        for (const auto& [name, entry] : item->entries) pending.push_back(entry.get());
    }
    journal_.clear();
    lastCommit_ = clock_();
}

Mount& FileSystem::mount(const Path& point, InodePtr root, std::string source, std::string type, bool readOnly, int uid) {
    // Links are followed and mounts already there are climbed, so a second mount on the same point
    // gets the first as its parent. coveredBy() depends on this.
    const Location location = locate(point, true, uid);
    Mount made;
    made.id = nextMount_++;
    made.parent = location.mount;
    made.pointInode = location.item ? location.item->id : 0;
    made.root = std::move(root);
    made.point = point;
    made.source = std::move(source);
    made.type = std::move(type);
    made.readOnly = readOnly;
    mounts_.push_back(std::move(made));
    ++mutations;
    return mounts_.back();
}

int FileSystem::unmount(int id) {
    ++mutations;
    const auto found = std::find_if(mounts_.begin(), mounts_.end(), [id](const Mount& mount) { return mount.id == id; });
    if (found == mounts_.end()) return EINVAL;
    mounts_.erase(found);
    // Mounts inside the removed one go with it. Each removal can orphan others, and erasing upsets
    // the iterator, so the scan starts over: with 3 in 2 and 4 in 3, removing 2 takes 3 and then
    // 4.
    for (bool removed = true; removed;) {
        removed = false;
        for (auto mount = mounts_.begin(); mount != mounts_.end(); ++mount) {
            if (mount->parent == rootMount || mountWithId(mount->parent)) continue;
            mounts_.erase(mount);
            removed = true;
            break;
        }
    }
    return 0;
}

std::size_t FileSystem::uncommittedChanges() const {
    // The later of the last explicit commit and the last multiple of 5 seconds. At 13, with a
    // commit at 6, the boundary is 10: a change made at 10 is committed, one made at 11 is not.
    const double boundary = std::max(lastCommit_, std::floor(clock_() / commitInterval) * commitInterval);
    std::size_t calls = 0;
    std::uint64_t last = 0;
    for (const Undo& undo : journal_) {
        // A rename leaves two entries with one operation number; they lie side by side in the
        // journal and count as one call.
        if (undo.at <= boundary || undo.operation == last) continue;
        last = undo.operation;
        ++calls;
    }
    return calls;
}

// Leaves the file system as a sudden stop would. keptChanges is how many of the uncommitted calls
// still reached the disk, oldest first; a number above the total keeps them all.
void FileSystem::losePower(std::size_t keptChanges) {
    const double now = clock_();
    const std::size_t uncommitted = uncommittedChanges();
    // With 5 uncommitted calls and 2 kept, the newest 3 are undone. Committed calls are older, so
    // the loop does not reach them.
    std::size_t undone = uncommitted - std::min(keptChanges, uncommitted);
    while (undone > 0 && !journal_.empty()) {
        const std::uint64_t call = journal_.back().operation;
        // All entries of one call go back together, newest first, so a rename is never left half
        // undone.
        while (!journal_.empty() && journal_.back().operation == call) {
            const Undo undo = journal_.back();
            journal_.pop_back();
            if (undo.modeOf) {
                undo.modeOf->mode = undo.previousMode;
                continue;
            }
            if (undo.previous)
                undo.folder->entries[undo.name] = undo.previous;
            else
                undo.folder->entries.erase(undo.name);
        }
        --undone;
    }
    journal_.clear();
    lastCommit_ = now;
    // Mounts live in memory only; the folders they covered show their own entries again.
    mounts_.clear();
    std::vector<Inode*> pending{root_.get()};
    std::unordered_map<std::uint64_t, bool> seen;
    while (!pending.empty()) {
        Inode* item = pending.back();
        pending.pop_back();
        if (!seen.emplace(item->id, true).second) continue;
        // Bytes last written 30 seconds ago or more count as written back. At 100, a file written
        // at 70 keeps its bytes, while one written at 71 returns to its durable copy. setData()
        // corrects the disk use and the mismatch count along the way.
        if (item->kind == Kind::file) {
            if (item->lastWrite <= now - writebackAge)
                item->durable = item->data;
            else
                setData(*item, item->durable);
        }
        for (const auto& [name, entry] : item->entries) pending.push_back(entry.get());
    }
    // The undoing above put entries back directly, past the link counting in setEntry().
    recountLinks();
}

// Counts the names that lead to each item from the root. Folders keep their fixed count and need
// no guard against a second visit, since hard links to them are refused.
void FileSystem::recountLinks() {
    std::unordered_map<std::uint64_t, int> counts;
    std::vector<Inode*> pending{root_.get()};
    std::vector<Inode*> all;
    while (!pending.empty()) {
        Inode* item = pending.back();
        pending.pop_back();
        for (const auto& [name, entry] : item->entries) {
            if (entry->kind == Kind::directory) {
                pending.push_back(entry.get());
                continue;
            }
            // The first name met puts the item on the list, so a file with two names is listed
            // once and ends with 2 links.
            if (counts[entry->id]++ == 0) all.push_back(entry.get());
        }
    }
    for (Inode* item : all) item->links = counts[item->id];
}

}  // namespace sim
