// The platform's files and folders over the simulated machine, with the contracts of
// platform/files.h and platform/written_digest.h, as the calling process's user.
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/files.h"
#include "platform/written_digest.h"
#include "tests/sim/machine.h"

namespace platform::files {
namespace {

using sim::Attributes;
using sim::InodePtr;
using sim::Kind;
using sim::Location;
using sim::Machine;
using sim::machine;

// Asked again after simulated calls as well as before them, because the calling process may die
// inside a call and must then report no success.
bool alive() { return machine().current().alive; }
int uid() { return machine().current().uid; }
// The error a call failed with, kept for lastErrorText; true when there was none.
bool ok(int error) { return machine().remember(error) == 0; }
// Keeps the error for lastErrorText and gives false, so a refusal can be returned in one
// expression; functions that return an optional put it before a comma and std::nullopt.
bool fails(int error) {
    machine().remember(error);
    return false;
}

// What an open of a regular file gives: the file and the mount it was reached on.
struct Opened {
    // Holding the inode rather than the path keeps a handle on the same file when the path is
    // later renamed or replaced.
    InodePtr file;
    // Later writes and truncations pass this along with the file, since an inode alone does not
    // tell which mount it was reached on.
    int mount = 0;
};

// openRegularFile: never through a link, never a pipe or a folder, never what a mount covers; for
// writing, only a file with no other name.
std::optional<Opened> openRegularFile(const Path& path, bool forWriting) {
    Machine& host = machine();
    if (!alive()) return std::nullopt;
    host.preempt();
    Attributes before;
    // Looks at the path itself and not at a link's target, so that a link is still seen as one
    // below.
    if (!ok(host.fs.lstat(path, uid(), before))) return std::nullopt;
    const Location location = host.fs.locate(path, false, uid());
    if (!ok(location.error)) return std::nullopt;
    const InodePtr& item = location.item;
    // As open(2) with O_NOFOLLOW and O_NONBLOCK says no, and as the checks after it do.
    if (!item) return fails(ENOENT), std::nullopt;
    // A mount root reported by either of the two lookups is enough to refuse.
    if (before.mountRoot || location.mountRoot) return fails(EBUSY), std::nullopt;
    if (item->kind == Kind::symlink) return fails(ELOOP), std::nullopt;
    // The error depends on the intent: a folder gives EISDIR to a writer and EINVAL to a reader,
    // and a pipe gives ENXIO or EINVAL in the same way.
    if (item->kind == Kind::directory) return fails(forWriting ? EISDIR : EINVAL), std::nullopt;
    if (item->kind == Kind::fifo) return fails(forWriting ? ENXIO : EINVAL), std::nullopt;
    if (forWriting && host.fs.isReadOnly(location.mount)) return fails(EROFS), std::nullopt;
    // User 0 skips the mode bits. For others only the owner's or the last three bits count, never
    // the group's: with mode 0640 the owner has 6, which contains the wanted 2, while another user
    // has 0 and gets EACCES.
    if (uid() != 0) {
        const unsigned wanted = forWriting ? 2U : 4U;
        const unsigned granted = item->owner == uid() ? (item->mode >> 6) & 7 : item->mode & 7;
        if ((granted & wanted) != wanted) return fails(EACCES), std::nullopt;
    }
    // A second hard link would let a write through this path change a file that is also known by
    // another name.
    if (forWriting && item->links != 1) return fails(EMLINK), std::nullopt;
    return Opened{item, location.mount};
}

// Handles ask about the process that opened them, by its pid, and not about the one running now. A
// pid missing from the table can still be that of the ambient process, which is kept outside it.
bool sameProcessAlive(int pid) {
    const auto found = machine().processes.find(pid);
    if (found != machine().processes.end()) return found->second->alive;
    return machine().ambient.pid == pid && machine().ambient.alive;
}

// Removes the entry name of folder (reached on mount) with everything in it, never entering another
// mount: as removeEntry of the POSIX backend, one system call at a time.
bool removeEntry(const InodePtr& folder, int mount, const std::string& name) {
    Machine& host = machine();
    const auto entry = host.fs.entryOf(folder, mount, name);
    // An entry that is already gone counts as removed, so the removal goes on when another process
    // deleted it first.
    if (!entry) return true;
    // An entry on a different mount than its folder has something mounted on it; it is left alone,
    // and so the folders above it stay too.
    if (entry->mount != mount) return fails(EBUSY);
    if (entry->item->kind != Kind::directory) {
        const int error = host.fs.removeEntry(folder, mount, name, uid(), false);
        // ENOENT is tested first, so losing a race for the entry is a success and is not kept as
        // the last error.
        return error == ENOENT || ok(error);
    }
    std::vector<std::string> names;
    if (!ok(host.fs.namesIn(entry->item, entry->mount, uid(), names))) return false;
    bool emptied = true;
    // The recursive call stands left of the &&, so the remaining entries are still tried after one
    // fails; the other way round, the first failure would leave all later ones untouched.
    for (const std::string& inner : names) emptied = removeEntry(entry->item, entry->mount, inner) && emptied;
    // A folder that could not be emptied is not tried itself, which keeps the inner error as the
    // last one.
    if (!emptied || !alive()) return false;
    // The last argument is true for a folder and false for other entries, like the two forms of
    // unlinkat.
    const int error = host.fs.removeEntry(folder, mount, name, uid(), true);
    return error == ENOENT || ok(error);
}

// As the POSIX check walks: by folder and name, never into a mount, each folder on the way one the
// user may change entries of, and the sticky rule kept.
bool mayRemove(const InodePtr& folder, int mount, const std::string& name) {
    Machine& host = machine();
    const auto entry = host.fs.entryOf(folder, mount, name);
    if (!entry || entry->mount != mount || entry->mountRoot) return false;
    // 3 is write (2) plus search (1), both needed to change the entries of a folder.
    if (host.fs.access(folder, mount, uid(), 3) != 0) return false;
    // In a sticky folder, a user other than 0 must own the folder or the entry. In a folder of
    // mode 01777 owned by user 0, user 501 may remove their own files but not those of user 502.
    if ((folder->mode & 01000) != 0 && uid() != 0 && folder->owner != uid() && entry->item->owner != uid()) return false;
    if (entry->item->kind != Kind::directory) return true;
    std::vector<std::string> names;
    // A folder whose names can't be listed counts as not removable, even if it is empty, because
    // its contents can't be checked.
    if (host.fs.namesIn(entry->item, entry->mount, uid(), names) != 0) return false;
    // An empty folder passes at once; otherwise the first entry that may not be removed ends the
    // walk.
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& inner) { return mayRemove(entry->item, entry->mount, inner); });
}

}  // namespace

// Meaningful only straight after a failed call, since later calls overwrite the remembered number.
std::string lastErrorText() { return std::generic_category().message(machine().errorNumber()); }

ItemKind kindOf(const Path& path) {
    Attributes attributes;
    const int error = machine().remember(machine().fs.lstat(path, uid(), attributes));
    // Only ENOENT and ENOTDIR show that nothing is there. An error such as EACCES gives other, so
    // a caller does not take an unreadable path for a free one.
    if (error) return error == ENOENT || error == ENOTDIR ? ItemKind::none : ItemKind::other;
    switch (attributes.kind) {
    case Kind::file:
        return ItemKind::regularFile;
    case Kind::directory:
        return ItemKind::directory;
    case Kind::symlink:
        return ItemKind::symbolicLink;
    case Kind::fifo:
        break;
    }
    return ItemKind::other;
}

// Follows links, unlike kindOf: a link whose target is missing does not exist here, yet kindOf
// reports it as a symbolic link.
bool exists(const Path& path) {
    Attributes attributes;
    return ok(machine().fs.stat(path, uid(), attributes));
}

// For a link this is the size of the link itself, not that of its target.
std::optional<std::int64_t> sizeOf(const Path& path) {
    Attributes attributes;
    if (!ok(machine().fs.lstat(path, uid(), attributes))) return std::nullopt;
    return attributes.size;
}

std::optional<std::uint64_t> linkCountOf(const Path& path) {
    Attributes attributes;
    if (!ok(machine().fs.lstat(path, uid(), attributes))) return std::nullopt;
    return static_cast<std::uint64_t>(attributes.links);
}

// An empty folder gives an empty list and a failure gives nothing, so callers must tell the two
// apart. The paths start with the directory just as it was passed.
std::optional<std::vector<Path>> contentsOfDirectory(const Path& directory) {
    std::vector<std::string> names;
    if (!ok(machine().fs.readFolder(directory, uid(), names))) return std::nullopt;
    std::vector<Path> entries;
    for (const std::string& name : names) entries.push_back(directory / name);
    return entries;
}

bool removeItem(const Path& path) {
    Machine& host = machine();
    if (!alive()) return false;
    // A trailing slash leaves no filename: "/a/b/" becomes "/a/b", whose parent is "/a" and whose
    // entry is "b".
    const Path item = path.has_filename() ? path : path.parent_path();
    // A bare name without a parent is looked up in the root folder.
    const Path parent = item.has_parent_path() ? item.parent_path() : Path("/");
    host.preempt();
    // Links are followed for the parent folder only; the item itself is then handled by name
    // within it, so a link is removed and not its target.
    const Location folder = host.fs.locate(parent, true, uid());
    if (!ok(folder.error)) return false;
    if (!folder.item) return fails(ENOENT);
    if (!sim::isFolder(folder.item)) return fails(ENOTDIR);
    // Opening the folder takes its read bit, the owner's or the others', and maySearch then covers
    // the search bit.
    if (uid() != 0 && !(folder.item->owner == uid() ? (folder.item->mode & 0400) : (folder.item->mode & 0004)))
        return fails(EACCES);
    if (!host.fs.maySearch(*folder.item, uid())) return fails(EACCES);
    // Reported here because removeEntry takes a missing entry for a success, while a caller asking
    // to remove an absent item must get ENOENT.
    if (!host.fs.entryOf(folder.item, folder.mount, item.filename().string())) return fails(ENOENT);
    return removeEntry(folder.item, folder.mount, item.filename().string());
}

bool moveItem(const Path& source, const Path& destination) {
    if (!alive()) return false;
    // An existing destination makes the move fail instead of being overwritten.
    return ok(machine().fs.rename(source, destination, uid(), sim::FileSystem::Rename::noReplace));
}

Exchange exchangeItems(const Path& first, const Path& second) {
    if (!alive()) return Exchange::failed;
    const int error = machine().remember(machine().fs.rename(first, second, uid(), sim::FileSystem::Rename::exchange));
    if (error == 0) return Exchange::exchanged;
    // EINVAL is read as the file system having no exchange, so the caller can choose another way;
    // other errors are plain failures.
    return error == EINVAL ? Exchange::unsupported : Exchange::failed;
}

bool createDirectory(const Path& path) {
    if (!alive()) return false;
    Path made;
    // Makes each level in turn, as mkdir -p does: for "/a/b" first "/a", then "/a/b". A failure or
    // death midway leaves the levels made so far.
    for (const Path& component : path) {
        made /= component;
        // The root can't be made, so it is only the starting point of the path.
        if (made == made.root_path()) continue;
        const int error = machine().fs.makeFolder(made, uid(), 0700);
        // EEXIST also comes from a file of that name, so it proves no folder; the stat after the
        // loop decides that for the last level.
        if (error != 0 && error != EEXIST) return fails(error);
        if (!alive()) return false;
    }
    Attributes attributes;
    if (!ok(machine().fs.stat(path, uid(), attributes))) return false;
    return attributes.kind == Kind::directory || fails(ENOTDIR);
}

bool createFile(const Path& path) {
    if (!alive()) return false;
    // The umask takes bits away from 0666: with 022 the file gets 0644.
    return ok(machine().fs.makeFile(path, uid(), 0666 & ~machine().current().umask));
}

bool isWritable(const Path& path) { return ok(machine().fs.access(path, uid(), 2)); }

// Only a forecast: it removes nothing, and another process may change the tree before removeItem
// runs.
bool isRemovable(const Path& path) {
    const Path item = path.has_filename() ? path : path.parent_path();
    const Location folder = machine().fs.locate(item.has_parent_path() ? item.parent_path() : Path("/"), true, uid());
    // An error in the lookup answers false and is not remembered for lastErrorText.
    return !folder.error && sim::isFolder(folder.item) && mayRemove(folder.item, folder.mount, item.filename().string());
}

bool synchronizeFileSystem(const Path& path) {
    if (!alive()) return false;
    const Location location = machine().fs.locate(path, false, uid());
    if (!ok(location.error)) return false;
    if (!location.item) return fails(ENOENT);
    // The last part of the path is not followed, so a link to a folder is refused rather than
    // synchronizing what it points to.
    if (location.item->kind == Kind::symlink) return fails(ELOOP);
    if (!sim::isFolder(location.item)) return fails(ENOTDIR);
    machine().fs.synchronizeAll();
    return true;
}

bool isMountPoint(const Path& path) {
    Attributes attributes;
    const int error = machine().fs.lstat(path, uid(), attributes);
    // ENOTCONN is what a mount gives when the process serving it is gone, so the path still counts
    // as a mount point though its attributes can't be read.
    return error == 0 ? attributes.mountRoot : error == ENOTCONN;
}

// The lock's descriptor is its number in the machine's table of locks, where a lock marks the
// folder while it is asked for or held. Marks of processes that may not write into the folder, and
// the caller's own, keep no one out.
WritersLock::WritersLock(const Path& folder, Clock& clock, double patience, std::stop_token stop,
                         const std::function<void()>& waiting) {
    Machine& host = machine();
    if (!alive()) return;
    host.preempt();
    const Location location = host.fs.locate(folder, true, uid());
    // These early returns place no mark and leave state_ as it was initialized, so the caller sees
    // a lock that was not obtained.
    if (location.error || !sim::isFolder(location.item)) return;
    const sim::Inode& item = *location.item;
    if (uid() != 0 && !(item.owner == uid() ? (item.mode & 0400) : (item.mode & 0004))) return;
    const int pid = host.current().pid;
    descriptor_ = host.nextLock++;
    // The mark is in the table, not yet held, before the first attempt and stays there between
    // attempts; the destructor takes it out.
    host.locks[descriptor_] = {item.id, pid, false};
    const double deadline = clock.now() + patience;
    bool waited = false;
    for (int attempt = 0;; ++attempt) {
        // Checked before each attempt, the first included, so a stop asked for beforehand never
        // takes the lock.
        if (stop.stop_requested()) {
            state_ = State::stopped;
            return;
        }
        // Claims first and looks second. If two processes looked first, both could find the folder
        // free and both take it; this way at least one sees the other's mark and withdraws.
        host.locks[descriptor_].held = true;
        if (!host.anotherWriterMarks(item, pid)) {
            state_ = State::held;
            return;
        }
        host.locks[descriptor_].held = false;
        // Tested after an attempt, so a patience of 0 still gives one try.
        if (!(clock.now() < deadline)) {
            state_ = State::heldElsewhere;
            return;
        }
        // The callback runs at most once, and only when the lock was not free at the first
        // attempt.
        if (!waited && waiting) waiting();
        waited = true;
        // A pause of each process's own length, so that two that mark at once part.
        clock.sleep(0.05 + 0.05 * static_cast<double>((pid * 7 + attempt) % 11) / 11);
    }
}

WritersLock::~WritersLock() {
    // A negative descriptor means the constructor returned before it placed a mark.
    if (descriptor_ >= 0) machine().locks.erase(descriptor_);
}

// The hash behind the writes, as the POSIX follower keeps it: only the bytes known from 0 count.
struct WriteHandle::State {
    InodePtr file;
    int mount = 0;
    int pid = 0;
    std::int64_t position = 0;
    // Length of the unbroken run of bytes from offset 0 that the hash would cover. It equals the
    // file's size only when nothing was skipped or left behind an overwrite.
    std::int64_t known = 0;
    bool open = true;

    // The handle works only while the process that opened it lives, whichever process calls it.
    bool usable() const { return open && sameProcessAlive(pid); }
};

std::unique_ptr<WriteHandle> WriteHandle::forWriting(const Path& path) {
    const auto opened = openRegularFile(path, true);
    if (!opened) return nullptr;
    auto state = std::make_unique<State>();
    state->file = opened->file;
    state->mount = opened->mount;
    state->pid = machine().current().pid;
    // Bytes already in the file count as known, so opening a 100 byte file, seeking to its end and
    // appending 10 gives 110 and a whole file.
    state->known = static_cast<std::int64_t>(opened->file->data.size());
    auto& followed = machine().current().followed;
    // What the process knew of this file from an earlier handle is dropped at once; close records
    // it anew.
    if (followed && followed->inode == opened->file->id) followed.reset();
    return std::unique_ptr<WriteHandle>(new WriteHandle(std::move(state)));
}

WriteHandle::WriteHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}

WriteHandle::~WriteHandle() { close(); }

bool WriteHandle::seekToEnd() {
    if (!state_->usable()) return false;
    state_->position = static_cast<std::int64_t>(state_->file->data.size());
    return true;
}

// An offset past the end is allowed. A write there leaves a gap, so known stays where it was and
// the file is no longer whole.
bool WriteHandle::seek(std::int64_t offset) {
    if (!state_->usable() || offset < 0) return false;
    state_->position = offset;
    return true;
}

bool WriteHandle::truncate(std::int64_t length) {
    if (!state_->usable() || length < 0) return false;
    // Cutting shortens the known run, but lengthening does not extend it, as the added bytes did
    // not pass through write.
    if (length < state_->known) state_->known = length;
    return ok(machine().fs.truncate(state_->file, state_->mount, length));
}

bool WriteHandle::write(const char* bytes, std::size_t length, std::size_t& writtenBytes) {
    writtenBytes = 0;
    State& state = *state_;
    if (!state.usable()) return false;
    const std::int64_t start = state.position;
    // Overwriting known bytes drops everything from start on. With 100 known bytes, a write of 10
    // at 40 gives 40 and then 50; the file still has 100, so close does not call it whole.
    if (start < state.known) state.known = start;
    state.file->tracked = true;
    const int error = machine().remember(machine().fs.write(state.file, state.mount, start, bytes, length, writtenBytes));
    // The process may have died during the write; position and known then stay behind what reached
    // the file.
    if (!state.usable()) return false;
    // A short write moves on by the bytes that were taken, so the caller can continue from there
    // using writtenBytes.
    state.position = start + static_cast<std::int64_t>(writtenBytes);
    if (start == state.known) state.known += static_cast<std::int64_t>(writtenBytes);
    return error == 0 && writtenBytes == length;
}

bool WriteHandle::synchronize() {
    if (!state_->usable()) return false;
    machine().fs.synchronize(state_->file);
    return true;
}

// May be called again, by the destructor too: only the first call records anything.
void WriteHandle::close() {
    State& state = *state_;
    if (!state.open) return;
    state.open = false;
    if (!sameProcessAlive(state.pid)) return;
    auto found = machine().processes.find(state.pid);
    // The record goes to the process that opened the file, even if another one is running now.
    sim::ProcessState& owner = found != machine().processes.end() ? *found->second : machine().ambient;
    // One record per process, so the last closed file replaces the one before. The change count
    // lets writtenDigest notice any later change to the file.
    owner.followed = sim::ProcessState::Followed{
        state.file->id, state.file->changes, state.known == static_cast<std::int64_t>(state.file->data.size())};
}

std::optional<Sha256::Digest> writtenDigest(const Path& path) {
    const auto opened = openRegularFile(path, false);
    if (!opened) return std::nullopt;
    machine().preempt();
    const auto& followed = machine().current().followed;
    const sim::Inode& file = *opened->file;
    // The last closed handle must have been for this very file, with no change since and all its
    // bytes known. Otherwise there is no digest, though the file may be readable.
    if (!followed || followed->inode != file.id || followed->changes != file.changes || !followed->whole)
        return std::nullopt;
    // A file with no mismatches and the image's length holds the image's bytes, so the digest
    // already worked out for it saves hashing them again.
    if (file.mismatches == 0 && file.data.size() == machine().fs.image().size()) return machine().imageDigest();
    Sha256 hash;
    hash.update(file.data.data(), file.data.size());
    return hash.finalize();
}

// Appended to at its end; the size counted as the log writes, the one writer of its file.
struct LogFile::State {
    Path path;
    Path older;
    std::int64_t maxBytes = 0;
    std::string preamble;
    int pid = 0;
    InodePtr file;
    int mount = 0;
    // Counts only whole writes by this handle on top of the size at opening, and it is what fits
    // compares with maxBytes.
    std::int64_t size = 0;

    // An empty log takes any record, else one longer than maxBytes could never be written. With
    // maxBytes 100 and size 90, 10 more bytes fit and 11 do not.
    bool fits(std::size_t length) const { return size == 0 || size + static_cast<std::int64_t>(length) <= maxBytes; }
    bool write(std::string_view text);
    bool moveOn();
};

namespace {

std::optional<Opened> openLog(const Path& path) {
    // The result of createFile is not needed: if it failed, the open that follows fails too and
    // gives the error.
    if (kindOf(path) == ItemKind::none) createFile(path);
    return openRegularFile(path, true);
}

}  // namespace

bool LogFile::State::write(std::string_view text) {
    if (!file || !sameProcessAlive(pid)) return false;
    std::size_t written = 0;
    // Writes at the file's real end, not at the counted size.
    const auto end = static_cast<std::int64_t>(file->data.size());
    machine().fs.write(file, mount, end, text.data(), text.size(), written);
    if (written == text.size()) {
        size += static_cast<std::int64_t>(written);
        return true;
    }
    // A record written in part is cut off again, so the log holds whole records only. If the cut
    // fails, the file is let go and later appends do nothing.
    if (written > 0 && machine().fs.truncate(file, mount, static_cast<std::int64_t>(file->data.size() - written)) != 0)
        file.reset();
    return false;
}

bool LogFile::State::moveOn() {
    // Let go first, so that a failure in any later step leaves the log without a file instead of
    // still writing to the renamed one.
    file.reset();
    if (!sameProcessAlive(pid) ||
        machine().fs.rename(path, older, machine().current().uid, sim::FileSystem::Rename::replace) != 0)
        return false;
    const auto opened = openLog(path);
    // Starts the count afresh before the preamble, which each new file begins with.
    size = 0;
    if (!opened) return false;
    file = opened->file;
    mount = opened->mount;
    return write(preamble);
}

std::unique_ptr<LogFile> LogFile::open(const Path& path, std::int64_t maxBytes, std::string preamble) {
    const Machine::Quiet quiet(machine());
    const auto opened = openLog(path);
    if (!opened) return nullptr;
    auto state = std::make_unique<State>();
    state->path = path;
    // "app.log" moves on to "app.log.1", and each further move replaces that one older file.
    state->older = Path(path) += ".1";
    state->maxBytes = maxBytes;
    state->preamble = std::move(preamble);
    state->pid = machine().current().pid;
    state->file = opened->file;
    state->mount = opened->mount;
    state->size = static_cast<std::int64_t>(opened->file->data.size());
    // An existing log is continued with a new preamble if there is room; if not, moveOn starts a
    // new file and writes the preamble there.
    if (state->fits(state->preamble.size()))
        state->write(state->preamble);
    else
        state->moveOn();
    return std::unique_ptr<LogFile>(new LogFile(std::move(state)));
}

LogFile::LogFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

LogFile::~LogFile() = default;

void LogFile::append(std::string_view record) {
    const Machine::Quiet quiet(machine());
    State& state = *state_;
    // moveOn runs only when the record does not fit. If it fails the record is dropped without a
    // word, since append reports nothing to its caller.
    if (!state.file || !sameProcessAlive(state.pid) || (!state.fits(record.size()) && !state.moveOn())) return;
    state.write(record);
}

// Reads up to the size the file had when it was opened, each chunk a copy of its bytes into the
// handle's own buffer.
struct ReadHandle::State {
    InodePtr file;
    int pid = 0;
    std::int64_t size = 0;
    std::int64_t offset = 0;
    std::string chunk;
};

std::unique_ptr<ReadHandle> ReadHandle::forReading(const Path& path) {
    const auto opened = openRegularFile(path, false);
    if (!opened) return nullptr;
    auto state = std::make_unique<State>();
    state->file = opened->file;
    state->pid = machine().current().pid;
    // Fixed here: bytes appended to the file later are not read through this handle.
    state->size = static_cast<std::int64_t>(opened->file->data.size());
    return std::unique_ptr<ReadHandle>(new ReadHandle(std::move(state)));
}

ReadHandle::ReadHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}

ReadHandle::~ReadHandle() = default;

ReadHandle::Chunk ReadHandle::read(std::size_t maxLength) {
    State& state = *state_;
    // The chunk returned by the previous call points into this buffer, so it must be used up
    // before the next read.
    state.chunk.clear();
    // An empty chunk stands for the end, for a dead process and for a maxLength of 0 alike.
    if (!sameProcessAlive(state.pid) || maxLength == 0 || state.offset >= state.size) return {};
    machine().preempt();
    // A file cut meanwhile ends early, at its new end.
    const auto available = static_cast<std::int64_t>(state.file->data.size());
    const std::int64_t end = std::min(state.size, available);
    if (state.offset >= end) return {};
    // With size 100, offset 90 and maxLength 64 this is 10. Had the file been cut to 95 it would
    // be 5, and cut to 80 the check above would already have ended the reading.
    const auto length = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(maxLength), end - state.offset));
    state.chunk.assign(state.file->data, static_cast<std::size_t>(state.offset), length);
    state.offset += static_cast<std::int64_t>(length);
    return {reinterpret_cast<const unsigned char*>(state.chunk.data()), length};
}

}  // namespace platform::files
