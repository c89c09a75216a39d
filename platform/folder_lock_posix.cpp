#include "platform/files.h"

#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file_access_posix.h"

namespace platform::files {

using namespace posix_detail;

FolderLock::FolderLock(const Path& folder, bool wait)
    : descriptor_(openRetryingInterrupts(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (descriptor_ < 0) return;
    int locked;
    do {
        locked = ::flock(descriptor_, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    if (locked == 0)
        state_ = State::held;
    else if (errno == EWOULDBLOCK)
        state_ = State::heldElsewhere;
}

FolderLock::~FolderLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace platform::files
