#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_access_posix.h"
#include "platform/locks_posix.h"

// Each process that takes the lock marks the folder with a POSIX read lock on it, then looks at the
// marks of the others in /proc/locks, and holds the lock when no other process that may write into
// the folder has one; else it takes its mark back and tries again a moment later. Two that mark at
// once both see the other and both try again, each after a pause of its own length. A directory can
// never be opened for writing, so no process can take a write lock on it and keep a mark from being
// made, and a mark names the process that holds it for as long as it holds it: one of a process that
// may not write into the folder is passed over. A flock would not do: anyone who can open the folder
// can hold one, and the process it names may have handed it on and gone.
//
// A POSIX lock is dropped when its process closes any descriptor of the folder (other than an O_PATH
// one) that it opened elsewhere, so while it holds the lock, this process looks at the folder's
// entries only through O_PATH descriptors or paths, as the file services here do.

namespace platform::files {

namespace {

constexpr double retryInterval = 0.05;

bool mark(int folder, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int marked;
    do {
        marked = ::fcntl(folder, F_SETLK, &lock);
    } while (marked != 0 && errno == EINTR);
    return marked == 0;
}

struct Credentials {
    uid_t user = 0;
    gid_t group = 0;
    std::vector<gid_t> groups;
};

// The file-system user and groups of a process, from /proc/PID/status (in this process's user
// namespace); nothing when it has gone or cannot be read.
std::optional<Credentials> credentialsOf(int process) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    Credentials found;
    bool user = false;
    bool group = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        unsigned long real = 0;
        unsigned long effective = 0;
        unsigned long saved = 0;
        unsigned long fileSystem = 0;
        fields >> name;
        if (name == "Uid:" && fields >> real >> effective >> saved >> fileSystem) {
            found.user = static_cast<uid_t>(fileSystem);
            user = true;
        } else if (name == "Gid:" && fields >> real >> effective >> saved >> fileSystem) {
            found.group = static_cast<gid_t>(fileSystem);
            group = true;
        } else if (name == "Groups:") {
            for (unsigned long id = 0; fields >> id;) found.groups.push_back(static_cast<gid_t>(id));
        }
    }
    if (!user || !group) return std::nullopt;
    return found;
}

// Whether those credentials let a process make entries in the folder, by its mode bits (an access
// control list is not read): root always may.
bool mayWriteInto(const struct stat& folder, const Credentials& process) {
    if (process.user == 0) return true;
    const auto allows = [&](mode_t write, mode_t search) { return (folder.st_mode & write) && (folder.st_mode & search); };
    if (process.user == folder.st_uid) return allows(S_IWUSR, S_IXUSR);
    if (process.group == folder.st_gid ||
        std::find(process.groups.begin(), process.groups.end(), folder.st_gid) != process.groups.end())
        return allows(S_IWGRP, S_IXGRP);
    return allows(S_IWOTH, S_IXOTH);
}

// Whether another process that may write into the folder marks it.
bool anotherWriterMarks(const struct stat& folder) {
    const int self = ::getpid();
    for (const auto& lock : posix::locksOn(folder.st_dev, folder.st_ino)) {
        if (lock.kind != "POSIX" || lock.waiting || lock.process <= 0 || lock.process == self) continue;
        const auto credentials = credentialsOf(lock.process);
        if (credentials && mayWriteInto(folder, *credentials)) return true;
    }
    return false;
}

}  // namespace

WritersLock::WritersLock(const Path& folder, Clock& clock, double patience, std::stop_token stop,
                         const std::function<void()>& waiting)
    : descriptor_(posix_detail::openRetryingInterrupts(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    struct stat attributes {};
    if (descriptor_ < 0 || ::fstat(descriptor_, &attributes) != 0) return;
    std::minstd_rand pauses(static_cast<std::minstd_rand::result_type>(::getpid()) ^
                            static_cast<std::minstd_rand::result_type>(::time(nullptr)));
    std::uniform_real_distribution<double> pause(retryInterval, 2 * retryInterval);
    const double deadline = clock.now() + patience;
    bool waited = false;
    for (;;) {
        if (stop.stop_requested()) {
            state_ = State::stopped;
            return;
        }
        if (!mark(descriptor_, F_RDLCK)) return;
        if (!anotherWriterMarks(attributes)) {
            state_ = State::held;
            return;
        }
        mark(descriptor_, F_UNLCK);
        if (!(clock.now() < deadline)) {
            state_ = State::heldElsewhere;
            return;
        }
        if (!waited && waiting) waiting();
        waited = true;
        clock.sleep(pause(pauses));
    }
}

WritersLock::~WritersLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace platform::files
