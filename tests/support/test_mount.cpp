/*
 * Gives tests mounts that stay inside this process's own mount namespace. Each constructor enters
 * that namespace first, and the reason text it keeps is also its state: empty means the mount is
 * usable, anything else blocks the later steps.
 */
#include "tests/support/test_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace testing_support {

const std::string& privateMountNamespace() {
    // Runs once per process, so a failure is kept too: later callers get the same text without
    // another try.
    static const std::string reason = []() -> std::string {
        if (::geteuid() != 0) return "mounting needs root";
        if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        // The new namespace copies the old one's propagation, so mounts under a shared parent
        // would still spread outside without this recursive change.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        return {};
    }();
    return reason;
}

TestMount::TestMount(const std::string& source, const std::filesystem::path& point, const char* type,
                     unsigned long flags, const std::string& data)
    : point_(point), reason_(privateMountNamespace()) {
    if (ok() && ::mount(source.c_str(), point.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        reason_ = "cannot mount " + source + " at " + point.string() + ": " + std::strerror(errno);
}

TestMount::~TestMount() {
    // Detaching works even while a file below the mount is still open, where a plain unmount would
    // fail as busy.
    if (ok()) ::umount2(point_.c_str(), MNT_DETACH);
}

FuseControl::FuseControl() : reason_(privateMountNamespace()) {
    const std::filesystem::path place = "/sys/fs/fuse/connections";
    // If the system has already mounted it, mount_ stays empty and the destructor leaves that
    // mount in place.
    if (!ok() || platform::files::isMountPoint(place)) return;
    mount_.emplace("fusectl", place, "fusectl", 0);
    reason_ = mount_->reason();
}

}  // namespace testing_support
