// Stand-in for the copying tool: copies a tree to a new place as it is, keeping permission bits,
// symbolic links (copied as links, never followed) and access and modification times. Everything is
// reached through the folder that holds it, so no link met on the way is ever followed. It stops
// at the first error and leaves what it had copied.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/descriptor_posix.h"
#include "tools/tool_support.h"

namespace {

using platform::posix::Descriptor;
using tools::Failure;
namespace fs = tools::fs;

constexpr std::string_view usage = "ditto SRC DST";
constexpr std::size_t chunkLength = 1 << 20;

[[noreturn]] void systemFailure(const std::string& what, const fs::path& path) {
    throw Failure(what + " " + path.string() + ": " + std::strerror(errno));
}

// An item by the folder that holds it and its name there, with its path for messages.
struct Place {
    int folder;
    std::string name;
    fs::path path;

    Place in(int inner, const std::string& entry) const { return {inner, entry, path / entry}; }
};

void keepTimes(int descriptor, const struct stat& status, const fs::path& path) {
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(descriptor, times) != 0) systemFailure("cannot set the times of", path);
}

// In the kernel, page cache to page cache, where both sides allow it; through a buffer otherwise.
void copyBytes(int in, int out, const Place& source, const Place& destination) {
    for (;;) {
        const ssize_t sent = ::sendfile(out, in, nullptr, chunkLength);
        if (sent > 0) continue;
        if (sent == 0) return;
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOSYS) systemFailure("cannot copy", source.path);
        break;
    }
    std::vector<char> buffer(chunkLength);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) systemFailure("cannot read", source.path);
        if (got == 0) return;
        tools::writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)), destination.path);
    }
}

void copyFile(const Place& source, const Place& destination, const struct stat& status) {
    // O_NONBLOCK: what was a regular file a moment ago may have become a pipe; fstat tells.
    const Descriptor in(::openat(source.folder, source.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) systemFailure("cannot open", source.path);
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        throw Failure(source.path.string() + " is no longer a regular file");
    Descriptor out(::openat(destination.folder, destination.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) systemFailure("cannot create", destination.path);
    copyBytes(in.get(), out.get(), source, destination);
    if (::fchmod(out.get(), status.st_mode & 07777) != 0) systemFailure("cannot set the mode of", destination.path);
    keepTimes(out.get(), status, destination.path);
    if (::close(out.release()) != 0) systemFailure("cannot finish", destination.path);
}

void copyItem(const Place& source, const Place& destination);

// The folder gets its own mode and times only once everything in it is there, so a read-only folder
// copies too and its time is not that of the copy.
void copyFolder(const Place& source, const Place& destination, const struct stat& status) {
    constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const Descriptor from(::openat(source.folder, source.name.c_str(), folderFlags));
    if (from.get() < 0) systemFailure("cannot open", source.path);
    if (::mkdirat(destination.folder, destination.name.c_str(), 0700) != 0)
        systemFailure("cannot create", destination.path);
    const Descriptor to(::openat(destination.folder, destination.name.c_str(), folderFlags));
    if (to.get() < 0) systemFailure("cannot open", destination.path);

    const int listed = ::fcntl(from.get(), F_DUPFD_CLOEXEC, 0);
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(listed < 0 ? nullptr : ::fdopendir(listed), ::closedir);
    if (!entries) {
        if (listed >= 0) ::close(listed);
        systemFailure("cannot list", source.path);
    }
    for (errno = 0; const dirent* entry = ::readdir(entries.get()); errno = 0) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        copyItem(source.in(from.get(), name), destination.in(to.get(), name));
    }
    if (errno != 0) systemFailure("cannot list", source.path);

    if (::fchmod(to.get(), status.st_mode & 07777) != 0) systemFailure("cannot set the mode of", destination.path);
    keepTimes(to.get(), status, destination.path);
}

void copyLink(const Place& source, const Place& destination, const struct stat& status) {
    // Room for the longest target there can be, and the byte that shows nothing was cut off.
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlinkat(source.folder, source.name.c_str(), target.data(), target.size());
    if (length < 0) systemFailure("cannot read", source.path);
    if (static_cast<std::size_t>(length) == target.size())
        throw Failure(source.path.string() + " has too long a target");
    target[static_cast<std::size_t>(length)] = '\0';
    if (::symlinkat(target.data(), destination.folder, destination.name.c_str()) != 0)
        systemFailure("cannot create", destination.path);
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (::utimensat(destination.folder, destination.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        systemFailure("cannot set the times of", destination.path);
}

// Copies the item at source to destination, which must not exist.
void copyItem(const Place& source, const Place& destination) {
    struct stat status {};
    if (::fstatat(source.folder, source.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        systemFailure("cannot read", source.path);
    if (S_ISDIR(status.st_mode))
        copyFolder(source, destination, status);
    else if (S_ISREG(status.st_mode))
        copyFile(source, destination, status);
    else if (S_ISLNK(status.st_mode))
        copyLink(source, destination, status);
    else
        throw Failure(source.path.string() + " is not a folder, file or link");
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runMain("ditto", usage, [&] {
        const auto arguments = tools::argumentsOf(argc, argv);
        if (arguments.size() != 2 || arguments[0].empty() || arguments[1].empty())
            throw tools::UsageError("unsupported command line");
        copyItem({AT_FDCWD, arguments[0], arguments[0]}, {AT_FDCWD, arguments[1], arguments[1]});
        return 0;
    });
}
