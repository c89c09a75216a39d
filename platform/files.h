#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

using Path = std::filesystem::path;

// Files and folders. None of these throws; each reports failure in its result.
namespace files {

bool exists(const Path& path);  // any item, also a dangling link
// The size attribute of the item at path; nothing when the attributes cannot be read.
std::optional<std::int64_t> sizeOf(const Path& path);
// The entries of a directory, one level deep, hidden entries included; nothing when it cannot be
// listed.
std::optional<std::vector<Path>> contentsOfDirectory(const Path& directory);
// Removes a file, a link or a whole directory tree.
bool removeItem(const Path& path);
// Renames; fails when something exists at destination.
bool moveItem(const Path& source, const Path& destination);
// Creates the directory and every missing parent; an existing directory is no error.
bool createDirectory(const Path& path);
// Creates an empty file (or empties an existing one).
bool createFile(const Path& path);
// True when the current user may create items in the directory.
bool isWritable(const Path& path);

// A file open for writing. Closed when destroyed.
class WriteHandle {
public:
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
    explicit WriteHandle(int descriptor);
    int descriptor_;
};

// A file open for reading in chunks. Each chunk is a view into the file that stays valid until the
// next read or until the handle is destroyed, so no chunk is copied.
class ReadHandle {
public:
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
