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
std::string changeFlag(const std::filesystem::path& item, int flag, bool on) {
    const int descriptor = ::open(item.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return "cannot open " + item.string() + ": " + std::strerror(errno);
    int flags = 0;
    std::string reason;
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
        reason = "cannot read the flags of " + item.string() + ": " + std::strerror(errno);
    } else {
        flags = on ? flags | flag : flags & ~flag;
        if (::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) != 0)
            reason = "cannot change the flags of " + item.string() + ": " + std::strerror(errno);
    }
    ::close(descriptor);
    return reason;
}

int flagOf(FixedItem::Kind kind) { return kind == FixedItem::Kind::immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL; }

}  // namespace

FixedItem::FixedItem(const std::filesystem::path& item, Kind kind)
    : item_(item), reason_(changeFlag(item, flagOf(kind), true)) {}

FixedItem::~FixedItem() {
    if (ok()) changeFlag(item_, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
}

}  // namespace testing_support
