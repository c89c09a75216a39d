#include "platform/files.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/file_access_posix.h"

namespace platform::files {

using posix::Descriptor;
using namespace posix_detail;

// The file is read up to the size it had when it was opened, each chunk with pread into one buffer
// that the handle keeps for its whole life, grown only when a larger chunk is asked for. A file that
// another process cuts meanwhile ends at its new end: the read comes up short, and nothing faults.
struct ReadHandle::State {
    explicit State(Descriptor opened) : file(std::move(opened)) {}

    // Up to maxLength of the bytes left of the size the file had when it was opened.
    std::size_t lengthLeft(std::size_t maxLength) const {
        const auto remaining = static_cast<std::uint64_t>(std::max<std::int64_t>(size - offset, 0));
        return static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, remaining));
    }

    // As many of length bytes as the file still has at offset; nothing once a read failed.
    std::size_t readIntoBuffer(std::size_t length) {
        if (buffer.size() < length) buffer.resize(length);
        std::size_t got = 0;
        while (got < length) {
            const ssize_t read = ::pread(file.get(), buffer.data() + got, length - got,
                                         static_cast<off_t>(offset) + static_cast<off_t>(got));
            if (read < 0 && errno == EINTR) continue;
            if (read <= 0) break;
            got += static_cast<std::size_t>(read);
        }
        return got;
    }

    Descriptor file;
    std::int64_t size = 0;
    std::int64_t offset = 0;
    bool ended = false;
    std::vector<unsigned char> buffer;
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
    const std::size_t got = state.readIntoBuffer(length);
    state.offset += static_cast<std::int64_t>(got);
    if (got < length) state.ended = true;
    if (got == 0) return {};
    return {state.buffer.data(), got};
}

}  // namespace platform::files
