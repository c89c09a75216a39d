#include "platform/file_access_posix.h"

#include <errno.h>
#include <unistd.h>

namespace platform::files::posix_detail {

using posix::Descriptor;

int openRetryingInterrupts(const char* path, int flags, mode_t mode) {
    int descriptor;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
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

}  // namespace platform::files::posix_detail
