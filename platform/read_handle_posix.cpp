#include "platform/files.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_access_posix.h"
#include "platform/mapping_posix.h"

namespace platform::files {

using posix::Descriptor;
using posix::Mapping;
using namespace posix_detail;

namespace {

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

}  // namespace platform::files
