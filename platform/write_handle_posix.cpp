#include "platform/files.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/digest_follower_posix.h"
#include "platform/file_access_posix.h"
#include "platform/written_digest.h"

namespace platform::files {

using posix::Descriptor;
using namespace posix_detail;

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
    int refused = 0;
    while (writtenBytes < length) {
        const ssize_t written = ::pwrite(state.file.get(), bytes + writtenBytes, length - writtenBytes,
                                         static_cast<off_t>(start) + static_cast<off_t>(writtenBytes));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write that lands nothing and says nothing has found the disk full.
            refused = written < 0 ? errno : ENOSPC;
            break;
        }
        writtenBytes += static_cast<std::size_t>(written);
    }
    state.position = start + static_cast<std::int64_t>(writtenBytes);
    if (state.follower) state.follower->afterWrite(start, writtenBytes);
    if (refused != 0) errno = refused;
    return refused == 0;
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

}  // namespace platform::files
