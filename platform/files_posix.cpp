#include "platform/files.h"

#include "platform/descriptor_posix.h"
#include "platform/digest_follower_posix.h"
#include "platform/mapping_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace platform::files {

namespace fs = std::filesystem;

namespace {

using posix::Descriptor;
using posix::Mapping;

int openRetryingInterrupts(const char* path, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// The attributes of the item at name in folder (a descriptor, or AT_FDCWD for a path), without
// following a link there. They come from what the kernel holds: the driver of a mount is never
// asked, so one that has stopped answering cannot make this wait. Nothing, with errno set, when
// they cannot be read.
std::optional<struct statx> attributesOf(int folder, const char* name, int flags = 0) {
    struct statx attributes {};
    if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_SIZE | STATX_MNT_ID, &attributes) != 0)
        return std::nullopt;
    return attributes;
}

bool isMountRoot(const struct statx& attributes) {
    return (attributes.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether the item lies on the mount with this identifier; never where the kernel does not say.
bool isOnMount(const struct statx& attributes, std::uint64_t mount) {
    return (attributes.stx_mask & STATX_MNT_ID) != 0 && attributes.stx_mnt_id == mount;
}

// Opens only a regular file, and never waits: without following a link at path, without blocking
// on a pipe with no writer or reader at the other end, and without opening a file mounted at path,
// whose driver could keep the open waiting. For writing, only a file with no other name: the writes
// would change it under that name too. Negative for anything else.
Descriptor openRegularFile(const Path& path, int access) {
    const auto before = attributesOf(AT_FDCWD, path.c_str());
    if (!before || isMountRoot(*before)) return Descriptor();
    Descriptor file(openRetryingInterrupts(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return file;
    const auto opened = attributesOf(file.get(), "", AT_EMPTY_PATH);
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (!opened || !S_ISREG(opened->stx_mode) || isMountRoot(*opened) ||
        (access != O_RDONLY && opened->stx_nlink != 1) || flags < 0 ||
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        file.reset();
    return file;
}

// A thread of a ReadHandle's own that maps and populates the window after the one being read, and
// unmaps the one read before it: the page-table work of the next window overlaps the reader's work
// on this one (the hashing of an image) instead of stalling it on every chunk. The reader never
// waits for the thread to wake up, which on a busy machine can take longer than hashing a window:
// a window the thread has not started on is taken back, and the reader maps it itself. At most
// three windows are mapped at a time: the one being read, the next, and the last one, being
// unmapped.
class ReadAhead {
public:
    // Throws std::system_error when no thread can be started.
    explicit ReadAhead(int descriptor) : descriptor_(descriptor), thread_([this] { run(); }) {}
    // Waits for the window being mapped, if any; unmaps every window still held.
    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Hands over the window just read, to be unmapped, and asks for the window at offset and
    // length to be mapped next: one wake-up of the thread per window.
    void prefetch(Mapping used, std::int64_t offset, std::size_t length) {
        {
            std::lock_guard lock(mutex_);
            wanted_ = Window{offset, length};
            std::swap(used_, used);
        }
        work_.notify_one();
    }

    // The window prefetched when it is the one at exactly offset and length, waited for only while
    // the thread is mapping it. Empty when the thread has not started on it yet (the request is
    // withdrawn) or it was prepared for another length (it is dropped).
    Mapping take(std::int64_t offset, std::size_t length) {
        std::unique_lock lock(mutex_);
        wanted_.reset();
        ready_.wait(lock, [this] { return !mapping_; });
        Mapping window = std::move(prepared_);
        lock.unlock();
        return window.isWindow(offset, length) ? std::move(window) : Mapping();
    }

private:
    struct Window {
        std::int64_t offset;
        std::size_t length;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stopping_ || wanted_ || used_; });
            if (stopping_) return;
            const std::optional<Window> wanted = std::exchange(wanted_, std::nullopt);
            Mapping used = std::move(used_);
            mapping_ = wanted.has_value();
            lock.unlock();
            if (wanted) {
                Mapping window(descriptor_, wanted->offset, wanted->length, true);
                lock.lock();
                prepared_ = std::move(window);
                mapping_ = false;
                lock.unlock();
                ready_.notify_one();
            }
            // Unmapped only once the reader has the next window: it waits for that, not for this.
            used = Mapping();
            lock.lock();
        }
    }

    const int descriptor_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ready_;
    std::optional<Window> wanted_;
    Mapping used_;
    bool mapping_ = false;  // the thread is mapping the window asked for
    Mapping prepared_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

ItemKind kindOf(const Path& path) {
    const auto attributes = attributesOf(AT_FDCWD, path.c_str());
    if (!attributes) {
        // Anything else, such as the mount point of a driver that has gone away, is something.
        return errno == ENOENT || errno == ENOTDIR ? ItemKind::none : ItemKind::other;
    }
    if (S_ISREG(attributes->stx_mode)) return ItemKind::regularFile;
    if (S_ISDIR(attributes->stx_mode)) return ItemKind::directory;
    if (S_ISLNK(attributes->stx_mode)) return ItemKind::symbolicLink;
    return ItemKind::other;
}

bool exists(const Path& path) {
    struct stat attributes {};
    return ::stat(path.c_str(), &attributes) == 0;
}

// The size of the item itself: a link's own size, not its target's, as for any other attribute.
std::optional<std::int64_t> sizeOf(const Path& path) {
    const auto attributes = attributesOf(AT_FDCWD, path.c_str());
    if (!attributes) return std::nullopt;
    return static_cast<std::int64_t>(attributes->stx_size);
}

std::optional<std::uint64_t> linkCountOf(const Path& path) {
    const auto attributes = attributesOf(AT_FDCWD, path.c_str());
    if (!attributes) return std::nullopt;
    return attributes->stx_nlink;
}

std::optional<std::vector<Path>> contentsOfDirectory(const Path& directory) {
    std::error_code error;
    fs::directory_iterator entry(directory, error);
    if (error) return std::nullopt;
    std::vector<Path> entries;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        if (error) return std::nullopt;
        entries.push_back(entry->path());
    }
    if (error) return std::nullopt;
    return entries;
}

namespace {

// The names in an open folder, "." and ".." left out; nothing when it cannot be read to the end.
std::optional<std::vector<std::string>> namesIn(int folder) {
    const int listed = ::dup(folder);
    if (listed < 0) return std::nullopt;
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listed), ::closedir);
    if (!stream) {
        ::close(listed);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return std::nullopt;
    return names;
}

// Removes the entry name of folder with everything in it, walking by descriptors: no link is
// followed and no mount entered. An entry on another mount than folder's (a mount point, a bind
// mount from the same file system too) is left as it is, and with it the folders that lead to it.
// True when nothing of it is left.
bool removeEntry(int folder, std::uint64_t mount, const char* name) {
    const auto entry = attributesOf(folder, name);
    if (!entry) return errno == ENOENT;
    if (!isOnMount(*entry, mount)) return false;
    if (!S_ISDIR(entry->stx_mode)) return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT;
    const Descriptor inside(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Looked at again once open: something mounted on it meanwhile is not entered.
    const auto opened = inside.get() < 0 ? std::nullopt : attributesOf(inside.get(), "", AT_EMPTY_PATH);
    if (!opened || !isOnMount(*opened, mount)) return false;
    const auto names = namesIn(inside.get());
    if (!names) return false;
    bool emptied = true;
    for (const std::string& inner : *names) emptied = removeEntry(inside.get(), mount, inner.c_str()) && emptied;
    return emptied && (::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace

// Nothing at path counts as a failure, as nothing was removed.
bool removeItem(const Path& path) {
    const Path item = path.has_filename() ? path : path.parent_path();
    const Path parent = item.has_parent_path() ? item.parent_path() : Path(".");
    const Descriptor folder(openRetryingInterrupts(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto folderAttributes = folder.get() < 0 ? std::nullopt : attributesOf(folder.get(), "", AT_EMPTY_PATH);
    if (!folderAttributes || !attributesOf(folder.get(), item.filename().c_str())) return false;
    return removeEntry(folder.get(), folderAttributes->stx_mnt_id, item.filename().c_str());
}

// A rename on one file system. Where the file system cannot refuse to replace (no
// RENAME_NOREPLACE), the destination is checked first: a small window in which an item appearing
// there would be replaced.
bool moveItem(const Path& source, const Path& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (files::exists(destination)) return false;
    return ::rename(source.c_str(), destination.c_str()) == 0;
}

Exchange exchangeItems(const Path& first, const Path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0)
        return Exchange::exchanged;
    return errno == EINVAL || errno == ENOSYS ? Exchange::unsupported : Exchange::failed;
}

// Each folder made is for the user alone, whatever the umask, as the user's Library folder is on the
// target.
bool createDirectory(const Path& path) {
    Path made;
    for (const Path& component : path) {
        made /= component;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    std::error_code error;
    return fs::is_directory(path, error);
}

// O_EXCL: whatever is at path, a link or a pipe too, is left alone and makes this fail.
bool createFile(const Path& path) {
    Descriptor file(openRetryingInterrupts(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    return file.get() >= 0;
}

// Answers for the user this process runs as; for root it is true on any writable file system,
// whatever the folder's mode.
bool isWritable(const Path& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

namespace {

// Whether the user may remove the entry at path from its folder: the folder lets the user change
// its entries and, when it is sticky, the entry or the folder is the user's own.
class RemovalCheck {
public:
    bool mayRemove(const Path& path) {
        const Path folder = path.parent_path();
        auto known = folders_.find(folder);
        if (known == folders_.end()) known = folders_.emplace(folder, folderOf(folder)).first;
        const Folder& parent = known->second;
        if (!parent.writable) return false;
        if (!parent.sticky || user_ == 0 || parent.owner == user_) return true;
        struct stat attributes {};
        return ::lstat(path.c_str(), &attributes) == 0 && attributes.st_uid == user_;
    }

private:
    struct Folder {
        bool writable = false;
        bool sticky = false;
        uid_t owner = 0;
    };

    static Folder folderOf(const Path& folder) {
        struct stat attributes {};
        Folder answer;
        answer.writable = ::access(folder.c_str(), W_OK | X_OK) == 0 && ::stat(folder.c_str(), &attributes) == 0;
        answer.sticky = (attributes.st_mode & S_ISVTX) != 0;
        answer.owner = attributes.st_uid;
        return answer;
    }

    const uid_t user_ = ::getuid();
    std::map<Path, Folder> folders_;
};

}  // namespace

bool isRemovable(const Path& path) {
    RemovalCheck check;
    if (kindOf(path) == ItemKind::none || !check.mayRemove(path)) return false;
    if (kindOf(path) != ItemKind::directory) return true;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(path, error), end; entry != end; entry.increment(error)) {
        if (error || !check.mayRemove(entry->path())) return false;
    }
    return !error;
}

bool isMountPoint(const Path& path) {
    const auto item = attributesOf(AT_FDCWD, path.c_str());
    return item ? isMountRoot(*item) : errno == ENOTCONN;
}

FolderLock::FolderLock(const Path& folder, bool wait)
    : descriptor_(openRetryingInterrupts(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (descriptor_ < 0) return;
    int locked;
    do {
        locked = ::flock(descriptor_, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    if (locked == 0)
        state_ = State::held;
    else if (errno == EWOULDBLOCK)
        state_ = State::heldElsewhere;
}

FolderLock::~FolderLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// ---- WriteHandle

// The writes go to the handle's own position (pwrite), so that none needs a seek of the descriptor.
// The follower reads the file through a descriptor of its own: the writer's is write-only.
struct WriteHandle::State {
    explicit State(Descriptor opened) : file(std::move(opened)) {}

    Descriptor file;
    std::int64_t position = 0;
    // None when the file cannot be read back or no thread can be started: then nothing is hashed
    // behind the writes, and the file is read whole when its digest is wanted.
    std::shared_ptr<posix::DigestFollower> follower;
};

namespace {

std::shared_ptr<posix::DigestFollower> followerOf(const Path& path, int writer) {
    const auto written = posix::FileState::of(writer);
    if (!written) return nullptr;
    posix::forgetFollower(*written);
    Descriptor reader = openRegularFile(path, O_RDONLY);
    if (reader.get() < 0) return nullptr;
    const auto read = posix::FileState::of(reader.get());
    if (!read || !read->isSameItem(*written)) return nullptr;
    try {
        return std::make_shared<posix::DigestFollower>(std::move(reader), static_cast<std::int64_t>(read->size));
    } catch (const std::system_error&) {
        return nullptr;
    }
}

}  // namespace

// The file must exist: creating it is createFile's job.
std::unique_ptr<WriteHandle> WriteHandle::forWriting(const Path& path) {
    Descriptor file = openRegularFile(path, O_WRONLY);
    if (file.get() < 0) return nullptr;
    auto state = std::make_unique<State>(std::move(file));
    state->follower = followerOf(path, state->file.get());
    return std::unique_ptr<WriteHandle>(new WriteHandle(std::move(state)));
}

WriteHandle::WriteHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}

WriteHandle::~WriteHandle() {
    close();
}

bool WriteHandle::seekToEnd() {
    if (state_->file.get() < 0) return false;
    const auto file = posix::FileState::of(state_->file.get());
    if (!file) return false;
    state_->position = static_cast<std::int64_t>(file->size);
    return true;
}

bool WriteHandle::seek(std::int64_t offset) {
    if (state_->file.get() < 0 || offset < 0) return false;
    state_->position = offset;
    return true;
}

bool WriteHandle::truncate(std::int64_t length) {
    if (state_->file.get() < 0 || length < 0) return false;
    if (state_->follower) state_->follower->beforeTruncate(length);
    return ::ftruncate(state_->file.get(), static_cast<off_t>(length)) == 0;
}

bool WriteHandle::write(const char* bytes, std::size_t length, std::size_t& writtenBytes) {
    writtenBytes = 0;
    State& state = *state_;
    if (state.file.get() < 0) return false;
    const std::int64_t start = state.position;
    if (state.follower) state.follower->beforeWrite(start);
    bool accepted = true;
    while (writtenBytes < length) {
        const ssize_t written = ::pwrite(state.file.get(), bytes + writtenBytes, length - writtenBytes,
                                         static_cast<off_t>(start) + static_cast<off_t>(writtenBytes));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            accepted = false;
            break;
        }
        writtenBytes += static_cast<std::size_t>(written);
    }
    state.position = start + static_cast<std::int64_t>(writtenBytes);
    if (state.follower) state.follower->afterWrite(start, writtenBytes);
    return accepted;
}

bool WriteHandle::synchronize() {
    return state_->file.get() >= 0 && ::fsync(state_->file.get()) == 0;
}

// The follower is kept to answer for the file as this handle leaves it. Linux releases the
// descriptor even when close reports EINTR, so it is never retried.
void WriteHandle::close() {
    State& state = *state_;
    if (state.file.get() < 0) return;
    if (auto follower = std::move(state.follower)) {
        if (const auto left = posix::FileState::of(state.file.get())) {
            follower->close(*left);
            posix::keepFollower(std::move(follower), *left);
        }
    }
    state.file.reset();
}

std::optional<Sha256::Digest> writtenDigest(const Path& path) {
    const Descriptor file = openRegularFile(path, O_RDONLY);
    if (file.get() < 0) return std::nullopt;
    const auto now = posix::FileState::of(file.get());
    return now ? posix::followedDigest(*now) : std::nullopt;
}

// ---- ReadHandle

// The file is read up to the size it had when it was opened, each chunk a private read-only mapping
// of its window of the file; the file must not shrink while it is read (a mapped page past its end
// faults). Once a window is mapped, the read-ahead thread prepares the next one of the same length.
// Where a window cannot be mapped, chunks are read into one buffer that the handle keeps for its
// whole life, grown only when a larger chunk is asked for.
struct ReadHandle::State {
    explicit State(Descriptor opened) : file(std::move(opened)) {}

    // Up to maxLength of the bytes left of the size the file had when it was opened.
    std::size_t lengthLeft(std::size_t maxLength) const {
        const auto remaining = static_cast<std::uint64_t>(std::max<std::int64_t>(size - offset, 0));
        return static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, remaining));
    }

    Chunk mapWindow(std::size_t length) {
        Mapping mapped = readAhead ? readAhead->take(offset, length) : Mapping();
        if (!mapped) mapped = Mapping(file.get(), offset, length, false);
        if (!mapped) return {};
        window = std::move(mapped);
        return {window.bytes(), length};
    }

    // Without a thread to spare, every window is mapped when it is read, as the first one is.
    void prefetch(Mapping used, std::size_t length) {
        if (!readAhead) {
            try {
                readAhead = std::make_unique<ReadAhead>(file.get());
            } catch (const std::system_error&) {
                return;
            }
        }
        readAhead->prefetch(std::move(used), offset, length);
    }

    Chunk readIntoBuffer(std::size_t length) {
        if (buffer.size() < length) buffer.resize(length);
        for (;;) {
            const ssize_t got = ::pread(file.get(), buffer.data(), length, static_cast<off_t>(offset));
            if (got >= 0) return {buffer.data(), static_cast<std::size_t>(got)};
            if (errno != EINTR) return {};
        }
    }

    Descriptor file;
    std::int64_t size = 0;
    std::int64_t offset = 0;
    bool failed = false;
    Mapping window;
    std::vector<unsigned char> buffer;
    // Last, so that its thread is joined before the descriptor it maps is closed.
    std::unique_ptr<ReadAhead> readAhead;
};

std::unique_ptr<ReadHandle> ReadHandle::forReading(const Path& path) {
    Descriptor file = openRegularFile(path, O_RDONLY);
    if (file.get() < 0) return nullptr;
    struct stat attributes {};
    if (::fstat(file.get(), &attributes) != 0) return nullptr;
    auto state = std::make_unique<State>(std::move(file));
    state->size = static_cast<std::int64_t>(attributes.st_size);
    return std::unique_ptr<ReadHandle>(new ReadHandle(std::move(state)));
}

ReadHandle::ReadHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}

ReadHandle::~ReadHandle() = default;

// After a failed read every further read is empty too, so a reader's loop ends there.
ReadHandle::Chunk ReadHandle::read(std::size_t maxLength) {
    State& state = *state_;
    // The previous chunk is gone for the caller; its window is unmapped on the way out, or by the
    // read-ahead thread once the next window is asked for.
    Mapping used = std::move(state.window);
    if (state.failed || maxLength == 0) return {};
    const std::size_t length = state.lengthLeft(maxLength);
    if (length == 0) return {};
    Chunk chunk = state.mapWindow(length);
    if (!chunk.bytes) chunk = state.readIntoBuffer(length);
    if (!chunk.bytes) {
        state.failed = true;
        return {};
    }
    state.offset += static_cast<std::int64_t>(chunk.length);
    if (state.window) {
        if (const std::size_t next = state.lengthLeft(maxLength)) state.prefetch(std::move(used), next);
    }
    return chunk;
}

// ---- LogFile

// The size is counted as the log writes, the one writer of its file.
struct LogFile::State {
    State(const Path& logPath, std::int64_t bound, std::string start, Descriptor opened, std::int64_t length)
        : path(logPath), older(Path(logPath) += ".1"), maxBytes(bound), preamble(std::move(start)),
          file(std::move(opened)), size(length) {}

    // Anything fits into an empty file.
    bool fits(std::size_t length) const { return size == 0 || size + static_cast<std::int64_t>(length) <= maxBytes; }
    // Writes the whole of text; false when the disk refused any of it, which is then taken back.
    bool write(std::string_view text);
    // Moves the file to the older name and begins a new one with the preamble; false when nothing
    // more can be written.
    bool moveOn();

    const Path path;
    const Path older;
    const std::int64_t maxBytes;
    const std::string preamble;
    std::mutex mutex;
    Descriptor file;
    std::int64_t size;
};

namespace {

Descriptor openLog(const Path& path) {
    if (kindOf(path) == ItemKind::none) createFile(path);
    return openRegularFile(path, O_WRONLY | O_APPEND);
}

}  // namespace

bool LogFile::State::write(std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t wrote = ::write(file.get(), text.data() + written, text.size() - written);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        written += static_cast<std::size_t>(wrote);
    }
    if (written == text.size()) {
        size += static_cast<std::int64_t>(written);
        return true;
    }
    // What landed is taken back, so that the next record starts a line; where it cannot be,
    // nothing more is written.
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (written > 0 && (end < 0 || ::ftruncate(file.get(), end - static_cast<off_t>(written)) != 0)) file.reset();
    return false;
}

// By name alone: what had the older name goes, and is never opened.
bool LogFile::State::moveOn() {
    file.reset();
    if (::rename(path.c_str(), older.c_str()) != 0) return false;
    file.reset(openLog(path).release());
    size = 0;
    return file.get() >= 0 && write(preamble);
}

std::unique_ptr<LogFile> LogFile::open(const Path& path, std::int64_t maxBytes, std::string preamble) {
    Descriptor file = openLog(path);
    const auto attributes = file.get() < 0 ? std::nullopt : attributesOf(file.get(), "", AT_EMPTY_PATH);
    if (!attributes) return nullptr;
    const auto size = static_cast<std::int64_t>(attributes->stx_size);
    auto state = std::make_unique<State>(path, maxBytes, std::move(preamble), std::move(file), size);
    if (state->fits(state->preamble.size()))
        state->write(state->preamble);
    else
        state->moveOn();
    return std::unique_ptr<LogFile>(new LogFile(std::move(state)));
}

LogFile::LogFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

LogFile::~LogFile() = default;

void LogFile::append(std::string_view record) {
    State& state = *state_;
    const std::lock_guard lock(state.mutex);
    if (state.file.get() < 0 || (!state.fits(record.size()) && !state.moveOn())) return;
    state.write(record);
}

}  // namespace platform::files
