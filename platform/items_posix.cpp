#include "platform/files.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/file_access_posix.h"

namespace platform::files {

using posix::Descriptor;
using namespace posix_detail;

namespace fs = std::filesystem;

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

// A rename on one file system. Where the file system cannot refuse to replace (no
// RENAME_NOREPLACE), the destination is checked first: a small window in which an item appearing
// there would be replaced.
bool moveItem(const Path& source, const Path& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (files::exists(destination)) {
        errno = EEXIST;
        return false;
    }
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

bool isMountPoint(const Path& path) {
    const auto item = attributesOf(AT_FDCWD, path.c_str());
    return item ? isMountRoot(*item) : errno == ENOTCONN;
}

}  // namespace platform::files
