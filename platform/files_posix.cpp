#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace platform::files {

namespace fs = std::filesystem;

namespace {

// An open descriptor, closed when destroyed.
class Descriptor {
public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    int get() const { return descriptor_; }
    int release() { return std::exchange(descriptor_, -1); }

private:
    int descriptor_;
};

int openRetryingInterrupts(const char* path, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

bool exists(const Path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// The size of the item itself: a link's own size, not its target's, as for any other attribute.
std::optional<std::int64_t> sizeOf(const Path& path) {
    struct stat attributes {};
    if (::lstat(path.c_str(), &attributes) != 0) return std::nullopt;
    return static_cast<std::int64_t>(attributes.st_size);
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

// Links are removed, never followed. Nothing at path counts as a failure, as nothing was removed.
bool removeItem(const Path& path) {
    std::error_code error;
    const auto removed = fs::remove_all(path, error);
    return !error && removed > 0;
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

bool createDirectory(const Path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    return !error && fs::is_directory(path, error);
}

bool createFile(const Path& path) {
    Descriptor file(openRetryingInterrupts(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return file.get() >= 0;
}

// Answers for the user this process runs as; for root it is true on any writable file system,
// whatever the folder's mode.
bool isWritable(const Path& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

// ---- WriteHandle

// The file must exist: creating it is createFile's job.
std::unique_ptr<WriteHandle> WriteHandle::forWriting(const Path& path) {
    Descriptor file(openRetryingInterrupts(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (file.get() < 0) return nullptr;
    return std::unique_ptr<WriteHandle>(new WriteHandle(file.release()));
}

WriteHandle::WriteHandle(int descriptor) : descriptor_(descriptor) {}

WriteHandle::~WriteHandle() {
    close();
}

bool WriteHandle::seekToEnd() {
    return descriptor_ >= 0 && ::lseek(descriptor_, 0, SEEK_END) >= 0;
}

bool WriteHandle::seek(std::int64_t offset) {
    return descriptor_ >= 0 && offset >= 0 && ::lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool WriteHandle::truncate(std::int64_t length) {
    return descriptor_ >= 0 && length >= 0 && ::ftruncate(descriptor_, static_cast<off_t>(length)) == 0;
}

bool WriteHandle::write(const char* bytes, std::size_t length, std::size_t& writtenBytes) {
    writtenBytes = 0;
    if (descriptor_ < 0) return false;
    while (writtenBytes < length) {
        const ssize_t written = ::write(descriptor_, bytes + writtenBytes, length - writtenBytes);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        writtenBytes += static_cast<std::size_t>(written);
    }
    return true;
}

bool WriteHandle::synchronize() {
    return descriptor_ >= 0 && ::fsync(descriptor_) == 0;
}

// Linux releases the descriptor even when close reports EINTR, so it is never retried.
void WriteHandle::close() {
    if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

// ---- ReadHandle

// A regular file is read up to the size it had when it was opened, each chunk a private read-only
// mapping of its window of the file; the file must not shrink while it is read (a mapped page past
// its end faults). Where a window cannot be mapped, and for anything that is not a regular file
// (a pipe, a device), chunks are read into one buffer that the handle keeps for its whole life,
// grown only when a larger chunk is asked for.
struct ReadHandle::State {
    explicit State(Descriptor opened) : file(std::move(opened)) {}
    ~State() { unmap(); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void unmap() {
        if (mapping) ::munmap(mapping, mappingLength);
        mapping = nullptr;
        mappingLength = 0;
    }

    Chunk mapWindow(std::size_t length) {
        const std::size_t lead = static_cast<std::size_t>(offset) % pageSize();
        const off_t start = static_cast<off_t>(offset - static_cast<std::int64_t>(lead));
        void* window = ::mmap(nullptr, lead + length, PROT_READ, MAP_PRIVATE, file.get(), start);
        if (window == MAP_FAILED) return {};
        mapping = window;
        mappingLength = lead + length;
        return {static_cast<const unsigned char*>(window) + lead, length};
    }

    Chunk readIntoBuffer(std::size_t length) {
        if (buffer.size() < length) buffer.resize(length);
        for (;;) {
            const ssize_t got = regular ? ::pread(file.get(), buffer.data(), length, static_cast<off_t>(offset))
                                        : ::read(file.get(), buffer.data(), length);
            if (got >= 0) return {buffer.data(), static_cast<std::size_t>(got)};
            if (errno != EINTR) return {};
        }
    }

    Descriptor file;
    bool regular = false;
    std::int64_t size = 0;
    std::int64_t offset = 0;
    bool failed = false;
    void* mapping = nullptr;
    std::size_t mappingLength = 0;
    std::vector<unsigned char> buffer;
};

std::unique_ptr<ReadHandle> ReadHandle::forReading(const Path& path) {
    Descriptor file(openRetryingInterrupts(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return nullptr;
    struct stat attributes {};
    if (::fstat(file.get(), &attributes) != 0) return nullptr;
    auto state = std::make_unique<State>(std::move(file));
    state->regular = S_ISREG(attributes.st_mode);
    state->size = static_cast<std::int64_t>(attributes.st_size);
    return std::unique_ptr<ReadHandle>(new ReadHandle(std::move(state)));
}

ReadHandle::ReadHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}

ReadHandle::~ReadHandle() = default;

// After a failed read every further read is empty too, so a reader's loop ends there.
ReadHandle::Chunk ReadHandle::read(std::size_t maxLength) {
    State& state = *state_;
    state.unmap();
    if (state.failed || maxLength == 0) return {};
    std::size_t length = maxLength;
    if (state.regular) {
        const auto remaining = static_cast<std::uint64_t>(std::max<std::int64_t>(state.size - state.offset, 0));
        length = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, remaining));
        if (length == 0) return {};
    }
    Chunk chunk;
    if (state.regular) chunk = state.mapWindow(length);
    if (!chunk.bytes) chunk = state.readIntoBuffer(length);
    if (!chunk.bytes) {
        state.failed = true;
        return {};
    }
    state.offset += static_cast<std::int64_t>(chunk.length);
    return chunk;
}

}  // namespace platform::files
