#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_access_posix.h"

namespace platform::files {

using posix::Descriptor;
using namespace posix_detail;

namespace {

// The names in an open folder, "." and ".." left out; nothing when it cannot be read to the end.
std::optional<std::vector<std::string>> namesIn(int folder) {
    const int listed = ::dup(folder);
    if (listed < 0) return std::nullopt;
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listed), ::closedir);
    if (!stream) {
        ::close(listed);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return std::nullopt;
    return names;
}

// Removes the entry name of folder with everything in it, walking by descriptors: no link is
// followed and no mount entered. An entry on another mount than folder's (a mount point, a bind
// mount from the same file system too) is left as it is, and with it the folders that lead to it.
// True when nothing of it is left.
bool removeEntry(int folder, std::uint64_t mount, const char* name) {
    const auto entry = attributesOf(folder, name);
    if (!entry) return errno == ENOENT;
    if (!isOnMount(*entry, mount)) return false;
    if (!S_ISDIR(entry->stx_mode)) return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT;
    const Descriptor inside(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Looked at again once open: something mounted on it meanwhile is not entered.
    const auto opened = inside.get() < 0 ? std::nullopt : attributesOf(inside.get(), "", AT_EMPTY_PATH);
    if (!opened || !isOnMount(*opened, mount)) return false;
    const auto names = namesIn(inside.get());
    if (!names) return false;
    bool emptied = true;
    for (const std::string& inner : *names) emptied = removeEntry(inside.get(), mount, inner.c_str()) && emptied;
    return emptied && (::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// The folder an item at path is in, as an O_PATH descriptor: enough to reach its entries, and one
// whose closing leaves this process's record locks on the folder in place (see WritersLock).
Descriptor parentOf(const Path& item) {
    const Path parent = item.has_parent_path() ? item.parent_path() : Path(".");
    return Descriptor(openRetryingInterrupts(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

Path itemAt(const Path& path) { return path.has_filename() ? path : path.parent_path(); }

}  // namespace

// Nothing at path counts as a failure, as nothing was removed.
bool removeItem(const Path& path) {
    const Path item = itemAt(path);
    const Descriptor folder = parentOf(item);
    const auto folderAttributes = folder.get() < 0 ? std::nullopt : attributesOf(folder.get(), "", AT_EMPTY_PATH);
    if (!folderAttributes || !attributesOf(folder.get(), item.filename().c_str())) return false;
    return removeEntry(folder.get(), folderAttributes->stx_mnt_id, item.filename().c_str());
}

namespace {

// An item the kernel will not let anyone delete, nor delete entries of while it is a folder.
bool isFixed(const struct statx& attributes) {
    return (attributes.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
}

// Whether the user may remove the entry name from folder, with everything in it, walking as
// removeEntry walks: an entry on another mount than the folder's, or a mount point, is not
// removable, and is never entered. The user's right to change the folder's entries is asked once
// per folder, by its caller.
class RemovalCheck {
public:
    bool mayRemove(int folder, const struct statx& folderAttributes, const char* name) {
        const auto entry = attributesOf(folder, name);
        if (!entry || !isOnMount(*entry, folderAttributes.stx_mnt_id) || isMountRoot(*entry) || isFixed(*entry))
            return false;
        if ((folderAttributes.stx_mode & S_ISVTX) && user_ != 0 && folderAttributes.stx_uid != user_ &&
            entry->stx_uid != user_)
            return false;
        if (!S_ISDIR(entry->stx_mode)) return true;
        const Descriptor inside(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Looked at again once open: something mounted on it meanwhile is not entered.
        const auto opened = inside.get() < 0 ? std::nullopt : attributesOf(inside.get(), "", AT_EMPTY_PATH);
        if (!opened || !isOnMount(*opened, folderAttributes.stx_mnt_id) || isMountRoot(*opened) || isFixed(*opened))
            return false;
        const auto names = namesIn(inside.get());
        if (!names) return false;
        if (names->empty()) return true;
        return mayChangeEntriesOf(inside.get(), *opened) &&
               std::all_of(names->begin(), names->end(),
                           [&](const std::string& inner) { return mayRemove(inside.get(), *opened, inner.c_str()); });
    }

    // The user's own right to write and search the folder, as access(2) answers it.
    static bool mayChangeEntriesOf(int folder, const struct statx& attributes) {
        return !isFixed(attributes) && ::faccessat(folder, "", W_OK | X_OK, AT_EMPTY_PATH) == 0;
    }

private:
    const uid_t user_ = ::getuid();
};

}  // namespace

bool isRemovable(const Path& path) {
    const Path item = itemAt(path);
    const Descriptor folder = parentOf(item);
    const auto folderAttributes = folder.get() < 0 ? std::nullopt : attributesOf(folder.get(), "", AT_EMPTY_PATH);
    return folderAttributes && RemovalCheck::mayChangeEntriesOf(folder.get(), *folderAttributes) &&
           RemovalCheck().mayRemove(folder.get(), *folderAttributes, item.filename().c_str());
}

}  // namespace platform::files
