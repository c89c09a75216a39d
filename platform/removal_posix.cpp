#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_access_posix.h"

namespace platform::files {

using posix::Descriptor;
using namespace posix_detail;

namespace fs = std::filesystem;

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

}  // namespace

// Nothing at path counts as a failure, as nothing was removed. The folder is opened with O_PATH:
// enough to reach its entries, and a descriptor whose closing leaves this process's record locks on
// the folder in place (see WritersLock).
bool removeItem(const Path& path) {
    const Path item = path.has_filename() ? path : path.parent_path();
    const Path parent = item.has_parent_path() ? item.parent_path() : Path(".");
    const Descriptor folder(openRetryingInterrupts(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto folderAttributes = folder.get() < 0 ? std::nullopt : attributesOf(folder.get(), "", AT_EMPTY_PATH);
    if (!folderAttributes || !attributesOf(folder.get(), item.filename().c_str())) return false;
    return removeEntry(folder.get(), folderAttributes->stx_mnt_id, item.filename().c_str());
}

namespace {

// Whether the user may remove the entry at path from its folder: the folder lets the user change
// its entries and, when it is sticky, the entry or the folder is the user's own.
class RemovalCheck {
public:
    bool mayRemove(const Path& path) {
        const Path folder = path.parent_path();
        auto known = folders_.find(folder);
        if (known == folders_.end()) known = folders_.emplace(folder, folderOf(folder)).first;
        const Folder& parent = known->second;
        if (!parent.writable) return false;
        if (!parent.sticky || user_ == 0 || parent.owner == user_) return true;
        struct stat attributes {};
        return ::lstat(path.c_str(), &attributes) == 0 && attributes.st_uid == user_;
    }

private:
    struct Folder {
        bool writable = false;
        bool sticky = false;
        uid_t owner = 0;
    };

    static Folder folderOf(const Path& folder) {
        struct stat attributes {};
        Folder answer;
        answer.writable = ::access(folder.c_str(), W_OK | X_OK) == 0 && ::stat(folder.c_str(), &attributes) == 0;
        answer.sticky = (attributes.st_mode & S_ISVTX) != 0;
        answer.owner = attributes.st_uid;
        return answer;
    }

    const uid_t user_ = ::getuid();
    std::map<Path, Folder> folders_;
};

}  // namespace

bool isRemovable(const Path& path) {
    RemovalCheck check;
    if (kindOf(path) == ItemKind::none || !check.mayRemove(path)) return false;
    if (kindOf(path) != ItemKind::directory) return true;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(path, error), end; entry != end; entry.increment(error)) {
        if (error || !check.mayRemove(entry->path())) return false;
    }
    return !error;
}

}  // namespace platform::files
