#pragma once

#include <sys/types.h>

#include <filesystem>

namespace testing_support {

// A child process of user that holds every kind of lock there is on a folder, as one that wants to
// keep an installer out would: a flock, a POSIX read lock and a read lock of its open file
// description, from when this is made until it is released or destroyed. Becoming another user
// needs root.
class LockHolder {
public:
    LockHolder(const std::filesystem::path& folder, uid_t user);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // True once the child holds the locks.
    bool ok() const { return ok_; }
    // Ends the child, and with it its locks, and returns once it is gone.
    void release();

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ok_ = false;
};

}  // namespace testing_support
