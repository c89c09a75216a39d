#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"

namespace platform {

using Path = std::filesystem::path;

// Files and folders. None of these throws; each reports failure in its result. The attributes of an
// item (kindOf, sizeOf, linkCountOf, isMountPoint) are read without asking the driver of a mount, so
// a driver that has stopped answering never makes them wait.
namespace files {

// The system's own words for why the call of this namespace that failed last on this thread failed
// ("No space left on device", "Permission denied"): for support's log, read right after the call.
std::string lastErrorText();

// What is at a path, looked at without following a link there.
enum class ItemKind { none, regularFile, directory, symbolicLink, other };
ItemKind kindOf(const Path& path);

// True when an item is at path, following a link there: a dangling link is absent.
bool exists(const Path& path);
// The size attribute of the item at path (a link's own, not its target's); nothing when the
// attributes cannot be read.
std::optional<std::int64_t> sizeOf(const Path& path);
// How many names the item at path has (its hard links; a link's own count, not its target's);
// nothing when the attributes cannot be read.
std::optional<std::uint64_t> linkCountOf(const Path& path);
// The entries of a directory, one level deep, hidden entries included; nothing when it cannot be
// listed.
std::optional<std::vector<Path>> contentsOfDirectory(const Path& directory);
// Removes a file, a link or a whole directory tree. A link is removed, never followed, and no mount
// is entered: a mount point in the tree, or at path itself, is left as it is, with the folders that
// lead to it, also a bind mount from the same file system. True when nothing of the item is left.
bool removeItem(const Path& path);
// Renames; fails when something exists at destination.
bool moveItem(const Path& source, const Path& destination);
enum class Exchange { exchanged, unsupported, failed };
// Swaps the items at first and second in one step, so that at every instant each name holds one
// of the two whole items. unsupported where the file system cannot swap.
Exchange exchangeItems(const Path& first, const Path& second);
// Creates the directory and every missing parent, each for the current user alone (mode 0700),
// whatever the umask; an existing directory is no error and keeps its mode.
bool createDirectory(const Path& path);
// Creates a new empty file; fails when anything, even a dangling link, is at path.
bool createFile(const Path& path);
// True when the current user may create items in the directory.
bool isWritable(const Path& path);
// True when the current user may delete the item at path with everything in it: every folder on
// the way down lets the user remove entries, none of them keeps entries of other users (a sticky
// folder), no item is one that cannot be deleted or changed (immutable or append-only), and nothing
// is mounted in it or at path, a bind mount from the same file system included. Links are not
// followed, and no mount is entered, so a driver that has stopped answering cannot make it wait. An
// answer for now; the removal itself still decides.
bool isRemovable(const Path& path);
// True when something is mounted at path (a folder, or a file bind-mounted there), a bind mount from
// the same file system too, also one whose driver has gone away. Links are not followed.
bool isMountPoint(const Path& path);
// Flushes the folder at path, with everything in it and the changes to the folders that hold it, to
// stable storage: what a power loss would otherwise take back from the cache. A copy that a tool
// made without flushing is whole on the disk once this is true. The folder is not reached through a
// link at path.
bool synchronizeFileSystem(const Path& path);

// A lock on a folder that several users may put items into (the system Applications folder), for
// those who may write into it: they hold it one at a time, from when it is made until it is
// destroyed. A process that may not write into the folder can neither hold it nor keep anyone
// waiting for it, whatever it does to the folder or with it. The system drops it when the process
// ends, however it ends, and none passes to a child process.
//
// Made on a background thread, which it blocks while another process that may write into the
// folder holds the lock: then waiting is called once, on that thread, and the lock is asked for
// again every short while (clock's sleeps) until it is free (held), until patience seconds have
// passed on clock (heldElsewhere) or until stop is requested (stopped). Nothing else is ever waited
// for: a link to a folder locks that folder, and a pipe in its place is no folder.
class WritersLock {
public:
    enum class State { held, heldElsewhere, unavailable, stopped };
    WritersLock(const Path& folder, Clock& clock, double patience, std::stop_token stop,
                const std::function<void()>& waiting);
    ~WritersLock();
    WritersLock(const WritersLock&) = delete;
    WritersLock& operator=(const WritersLock&) = delete;

    State state() const { return state_; }

private:
    int descriptor_ = -1;
    State state_ = State::unavailable;
};

// A file open for writing. Closed when destroyed.
//
// While it is open, the file's SHA-256 is worked out behind the writes on a thread of the handle's
// own, from the file's bytes as they land (those it held when it was opened first); writtenDigest
// gives it once the handle is closed (platform/written_digest.h: its thread, its rules, and what
// it does when the file changes under it).
class WriteHandle {
public:
    // Opens the regular file at path, positioned at its start, when it has no other name (one link)
    // and nothing is mounted on it; nothing for anything else (a link, a pipe, a folder, a hard link
    // to a file elsewhere) and never waits for one.
    static std::unique_ptr<WriteHandle> forWriting(const Path& path);
    ~WriteHandle();
    WriteHandle(const WriteHandle&) = delete;
    WriteHandle& operator=(const WriteHandle&) = delete;

    bool seekToEnd();
    bool seek(std::int64_t offset);
    bool truncate(std::int64_t length);
    // Writes every byte at the current position; false when the disk refused any of them, in which
    // case writtenBytes tells how many of them did land.
    bool write(const char* bytes, std::size_t length, std::size_t& writtenBytes);
    // Flushes the file to stable storage.
    bool synchronize();
    void close();

private:
    struct State;
    explicit WriteHandle(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A log, appended to one record at a time from any thread and kept within a bound. Its file is
// opened as WriteHandle opens one: only a regular file with no other name and nothing mounted on
// it, never through a link and never waiting; it is made where nothing is at its path.
class LogFile {
public:
    // The log at path, appended to after what it already holds, starting with preamble; nothing
    // when it cannot be opened or made. A record that would take it past maxBytes first moves it
    // to path + ".1", replacing whatever has that name (a link, a pipe or a second name of a file
    // is replaced, never followed or opened), and begins a new file at path with preamble.
    static std::unique_ptr<LogFile> open(const Path& path, std::int64_t maxBytes, std::string preamble = {});
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Any thread. Appends record in one write, so records of different threads never mix and each
    // thread's land in the order it wrote them. A record the disk refuses leaves nothing of itself
    // behind. Once the log could not be moved or begun again, nothing more is written.
    void append(std::string_view record);

private:
    struct State;
    explicit LogFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A file open for reading in chunks, up to the size it had when it was opened. Each chunk lies in a
// buffer of the handle's own that stays valid until the next read or until the handle is
// destroyed; memory stays at one chunk whatever the file's size. A file cut meanwhile ends early,
// at its new end.
class ReadHandle {
public:
    // Opens the regular file at path, when nothing is mounted on it; nothing for anything else (a
    // link, a pipe, a folder) and never waits for one.
    static std::unique_ptr<ReadHandle> forReading(const Path& path);
    ~ReadHandle();
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;

    struct Chunk {
        const unsigned char* bytes = nullptr;
        std::size_t length = 0;  // 0 at the end of the file or after a failed read
    };
    // Up to maxLength bytes from the current position; the previous chunk is released first.
    Chunk read(std::size_t maxLength);

private:
    struct State;
    explicit ReadHandle(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace files
}  // namespace platform
