#include "tools/squashfs_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"

namespace tools::image {
namespace {

constexpr const char* mksquashfs = "/usr/bin/mksquashfs";

}  // namespace

void make(const fs::path& bundle, const fs::path& image, std::string_view compressor) {
    if (!fs::is_directory(fs::symlink_status(bundle))) throw Failure(bundle.string() + " is not a folder");
    // Made here first, so that mksquashfs writes into a new regular file and never through a link.
    const int created = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (created < 0) throw Failure("cannot create " + image.string() + ": " + std::strerror(errno));
    ::close(created);

    // -keep-as-directory puts the bundle itself, not its contents, at the top of the volume; the top
    // folder it makes for the volume would be open to everyone without -root-mode.
    const auto made = platform::runProcess(
        mksquashfs, {bundle.string(), image.string(), "-keep-as-directory", "-root-mode", "0755", "-all-root",
                     "-no-xattrs", "-comp", std::string(compressor), "-noappend", "-quiet", "-no-progress"});
    if (made.launched && made.terminationStatus == 0) return;
    std::error_code ignored;
    fs::remove(image, ignored);
    if (!made.launched) throw Failure(std::string("cannot run ") + mksquashfs + ": " + made.launchError);
    throw Failure("mksquashfs could not make " + image.string() + ": " + trimmed(made.output));
}

}  // namespace tools::image
