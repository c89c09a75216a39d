#include "platform/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_access_posix.h"

namespace platform::files {

using posix::Descriptor;
using namespace posix_detail;

namespace {

// A thread of a ReadHandle's own that reads the chunk after the one being read into a spare buffer,
// so that the copy from the page cache overlaps the reader's work on this chunk (the hashing of an
// image) instead of adding to it. The reader never waits for the thread to wake up, which on a busy
// machine can take longer than hashing a chunk: a chunk the thread has not started on is taken back,
// and the reader reads it itself.
class ReadAhead {
public:
    // Throws std::system_error when no thread can be started.
    explicit ReadAhead(int descriptor)
        : descriptor_(descriptor), thread_([this](std::stop_token stop) { run(stop); }) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Asks for the length bytes at offset to be read next, into the spare buffer.
    void prefetch(std::int64_t offset, std::size_t length) {
        {
            std::lock_guard lock(mutex_);
            if (spare_.size() < length) spare_.resize(length);
            asked_ = Chunk{offset, length};
            stage_ = Stage::asked;
        }
        work_.notify_one();
    }

    // When the chunk prefetched is the one at exactly offset and length: swaps the spare buffer,
    // which holds it, with into, and gives how many of its bytes the file had. Waits only while the
    // thread is reading it. Nothing when the thread had not started on it (the request is
    // withdrawn) or it was read for another length (it is dropped).
    std::optional<std::size_t> take(std::int64_t offset, std::size_t length, std::vector<unsigned char>& into) {
        std::unique_lock lock(mutex_);
        if (stage_ == Stage::asked) stage_ = Stage::idle;
        ready_.wait(lock, [this] { return stage_ != Stage::reading; });
        if (stage_ != Stage::ready) return std::nullopt;
        stage_ = Stage::idle;
        if (asked_.offset != offset || asked_.length != length) return std::nullopt;
        std::swap(spare_, into);
        return got_;
    }

private:
    struct Chunk {
        std::int64_t offset = 0;
        std::size_t length = 0;
    };
    enum class Stage { idle, asked, reading, ready };

    void run(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        while (work_.wait(lock, stop, [this] { return stage_ == Stage::asked; })) {
            stage_ = Stage::reading;
            const Chunk chunk = asked_;
            lock.unlock();
            const std::size_t got = readFully(descriptor_, spare_.data(), chunk.length, chunk.offset);
            lock.lock();
            got_ = got;
            stage_ = Stage::ready;
            ready_.notify_one();
        }
    }

    const int descriptor_;
    std::mutex mutex_;
    std::condition_variable_any work_;
    std::condition_variable ready_;
    Stage stage_ = Stage::idle;
    Chunk asked_;
    std::size_t got_ = 0;
    std::vector<unsigned char> spare_;  // the thread's while it reads into it
    std::jthread thread_;               // last: it starts once everything above is set, and stops first
};

}  // namespace

// The file is read up to the size it had when it was opened, each chunk with pread into a buffer
// that the handle keeps for its whole life, grown only when a larger chunk is asked for; once a
// chunk is read, the read-ahead thread reads the next one of the same length into a second buffer.
// A file that another process cuts meanwhile ends at its new end: the read comes up short, and
// nothing faults.
struct ReadHandle::State {
    explicit State(Descriptor opened) : file(std::move(opened)) {}

    // Up to maxLength of the bytes left of the size the file had when it was opened.
    std::size_t lengthLeft(std::size_t maxLength) const {
        const auto remaining = static_cast<std::uint64_t>(std::max<std::int64_t>(size - offset, 0));
        return static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, remaining));
    }

    // The chunk of length at offset into buffer: prefetched, or read now. How many bytes it has.
    std::size_t readChunk(std::size_t length) {
        if (readAhead) {
            if (const auto got = readAhead->take(offset, length, buffer)) return *got;
        }
        if (buffer.size() < length) buffer.resize(length);
        return readFully(file.get(), buffer.data(), length, offset);
    }

    // Without a thread to spare, every chunk is read when it is asked for, as the first one is.
    void prefetch(std::size_t length) {
        if (!readAhead) {
            try {
                readAhead = std::make_unique<ReadAhead>(file.get());
            } catch (const std::system_error&) {
                return;
            }
        }
        readAhead->prefetch(offset, length);
    }

    Descriptor file;
    std::int64_t size = 0;
    std::int64_t offset = 0;
    bool ended = false;
    std::vector<unsigned char> buffer;
    // Last, so that its thread is joined before the descriptor it reads is closed.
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

// After a short or failed read every further read is empty, so a reader's loop ends there.
ReadHandle::Chunk ReadHandle::read(std::size_t maxLength) {
    State& state = *state_;
    const std::size_t length = state.ended ? 0 : state.lengthLeft(maxLength);
    if (length == 0) return {};
    const std::size_t got = state.readChunk(length);
    state.offset += static_cast<std::int64_t>(got);
    if (got < length) state.ended = true;
    if (got == 0) return {};
    if (const std::size_t next = state.ended ? 0 : state.lengthLeft(maxLength)) state.prefetch(next);
    return {state.buffer.data(), got};
}

}  // namespace platform::files
