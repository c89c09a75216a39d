#include "platform/file_access_posix.h"

#include <errno.h>
#include <unistd.h>

#include <system_error>

namespace platform::files {

// Every failing call leaves its errno as the system call that failed set it, or sets one itself for
// what no system call refused (a file with a second name, say).
std::string lastErrorText() { return std::generic_category().message(errno); }

}  // namespace platform::files

namespace platform::files::posix_detail {

using posix::Descriptor;

int openRetryingInterrupts(const char* path, int flags, mode_t mode) {
    int descriptor;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

std::size_t readFully(int descriptor, unsigned char* into, std::size_t length, std::int64_t offset) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t read = ::pread(descriptor, into + got, length - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
    }
    return got;
}

std::optional<struct statx> attributesOf(int folder, const char* name, int flags) {
    struct statx attributes {};
    if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_UID | STATX_NLINK | STATX_SIZE | STATX_MNT_ID, &attributes) != 0)
        return std::nullopt;
    return attributes;
}

bool isMountRoot(const struct statx& attributes) {
    return (attributes.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool isOnMount(const struct statx& attributes, std::uint64_t mount) {
    return (attributes.stx_mask & STATX_MNT_ID) != 0 && attributes.stx_mnt_id == mount;
}

// What is refused without a system call refusing it gets an errno of its own: a mount point is
// busy, anything but a regular file is not one (a folder is one), and a file with a second name has
// too many links for writing.
Descriptor openRegularFile(const Path& path, int access) {
    const auto before = attributesOf(AT_FDCWD, path.c_str());
    if (before && isMountRoot(*before)) errno = EBUSY;
    if (!before || isMountRoot(*before)) return Descriptor();
    Descriptor file(openRetryingInterrupts(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return file;
    const auto opened = attributesOf(file.get(), "", AT_EMPTY_PATH);
    const int flags = ::fcntl(file.get(), F_GETFL);
    int refused = 0;
    if (!opened || flags < 0)
        refused = errno;
    else if (S_ISDIR(opened->stx_mode))
        refused = EISDIR;
    else if (!S_ISREG(opened->stx_mode))
        refused = EINVAL;
    else if (isMountRoot(*opened))
        refused = EBUSY;
    else if (access != O_RDONLY && opened->stx_nlink != 1)
        refused = EMLINK;
    else if (::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        refused = errno;
    if (refused != 0) {
        file.reset();
        errno = refused;
    }
    return file;
}

}  // namespace platform::files::posix_detail
