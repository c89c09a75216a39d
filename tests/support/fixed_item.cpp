/*
 * Sets an inode flag through a descriptor that stays open, and clears it through the same
 * descriptor, so no path is looked up again. An empty reason_ is what marks success.
 */
#include "tests/support/fixed_item.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

namespace {

// Adds or takes off flag; empty when it worked, else why not.
std::string changeFlag(int descriptor, int flag, bool on) {
    int flags = 0;
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0)
        return std::string("cannot read the flags: ") + std::strerror(errno);
    // FS_IOC_SETFLAGS replaces the whole set, so the item's other flags are carried over.
    flags = on ? flags | flag : flags & ~flag;
    if (::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) != 0)
        return std::string("cannot change the flags: ") + std::strerror(errno);
    return {};
}

}  // namespace

// O_NOFOLLOW makes a symbolic link fail instead of flagging its target; O_NONBLOCK keeps a FIFO
// from blocking the open.
FixedItem::FixedItem(const std::filesystem::path& item, Kind kind)
    : descriptor_(::open(item.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)) {
    if (descriptor_ < 0) {
        reason_ = "cannot open " + item.string() + ": " + std::strerror(errno);
        return;
    }
    reason_ = changeFlag(descriptor_, kind == Kind::immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL, true);
}

FixedItem::~FixedItem() {
    if (ok()) changeFlag(descriptor_, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace testing_support
