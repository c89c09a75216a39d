// Stand-in for the copying tool: copies a tree to a new place, keeping permission bits and
// symbolic links (copied as links, never followed). It stops at the first error and leaves what it
// had copied. The attach stand-in makes a volume read-only by taking every write bit away; a real
// read-only volume keeps its files' modes, so the copy gives the owner's write bit back, or the
// next upgrade could not remove it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/tool_support.h"

namespace {

using tools::Failure;
using tools::FileDescriptor;
namespace fs = tools::fs;

constexpr std::string_view usage = "ditto SRC DST";

[[noreturn]] void systemFailure(const std::string& what, const fs::path& path) {
    throw Failure(what + " " + path.string() + ": " + std::strerror(errno));
}

void copyFile(const fs::path& source, const fs::path& destination, mode_t mode) {
    const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) systemFailure("cannot open", source);
    FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) systemFailure("cannot create", destination);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) systemFailure("cannot read", source);
        if (got == 0) break;
        tools::writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)), destination);
    }
    if (::fchmod(out.get(), mode) != 0 || !out.close()) systemFailure("cannot finish", destination);
}

// Copies the item at source to destination, which must not exist. A folder gets its own mode
// only once everything in it is there, so a read-only source folder copies too.
void copyItem(const fs::path& source, const fs::path& destination) {
    struct stat status {};
    if (::lstat(source.c_str(), &status) != 0) systemFailure("cannot read", source);
    const mode_t mode = (status.st_mode & 07777) | S_IWUSR;
    if (S_ISDIR(status.st_mode)) {
        if (::mkdir(destination.c_str(), 0700) != 0) systemFailure("cannot create", destination);
        for (const auto& entry : fs::directory_iterator(source))
            copyItem(entry.path(), destination / entry.path().filename());
        if (::chmod(destination.c_str(), mode) != 0) systemFailure("cannot set the mode of", destination);
    } else if (S_ISREG(status.st_mode)) {
        copyFile(source, destination, mode);
    } else if (S_ISLNK(status.st_mode)) {
        const fs::path target = fs::read_symlink(source);
        if (::symlink(target.c_str(), destination.c_str()) != 0) systemFailure("cannot create", destination);
    } else {
        throw Failure(source.string() + " is not a folder, file or link");
    }
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runMain("ditto", usage, [&] {
        const auto arguments = tools::argumentsOf(argc, argv);
        if (arguments.size() != 2 || arguments[0].empty() || arguments[1].empty())
            throw tools::UsageError("unsupported command line");
        copyItem(arguments[0], arguments[1]);
        return 0;
    });
}
