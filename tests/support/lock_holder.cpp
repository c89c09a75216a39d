/*
 * Forks a child that takes the locks, and steers it with two pipes: one byte on ready says the
 * locks are held, and end of file on release tells the child to exit.
 */
#include "tests/support/lock_holder.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

// In the child, which may only make system calls: takes the locks, says so, and holds them until
// the parent lets go of its end of release.
[[noreturn]] void hold(const std::filesystem::path& folder, uid_t user, int ready, int release) {
    // The groups go first: once the user is no longer root, they could not be changed.
    if (user != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
        ::_exit(1);
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    struct flock own = lock;
    // The two fcntl locks cover the same range for different owners, so they can coexist only as
    // read locks.
    if (descriptor < 0 || ::flock(descriptor, LOCK_EX | LOCK_NB) != 0 || ::fcntl(descriptor, F_SETLK, &lock) != 0 ||
        ::fcntl(descriptor, F_OFD_SETLK, &own) != 0)
        ::_exit(2);
    char byte = 0;
    if (::write(ready, &byte, 1) != 1) ::_exit(3);
    while (::read(release, &byte, 1) > 0) {
    }
    ::_exit(0);
}

}  // namespace

LockHolder::LockHolder(const std::filesystem::path& folder, uid_t user) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // The child has closed its own write end of release; with it open, its read would never
        // see end of file.
        hold(folder, user, ready[1], release[0]);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    // With the parent's ready[1] closed, a child that exits early makes this read return 0 instead
    // of blocking.
    ok_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
    // Closing comes before waiting, since the child exits only after this end is closed.
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace testing_support
