#include "platform/files.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/file_access_posix.h"

namespace platform::files {

using posix::Descriptor;
using namespace posix_detail;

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
