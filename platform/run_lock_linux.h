#pragma once

// The run lock on this machine. Where the session has a private runtime folder, a flock on a file
// of ours there, where no other user can make, open or bind anything; else a listening Unix socket
// with an abstract name (one that lives in no folder). Either way nothing in the user's folders
// can take it, break it or keep it from being taken. Linux only; the stages never include this.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/descriptor_posix.h"
#include "platform/files.h"
#include "platform/run_lock.h"

namespace platform {

// The socket's abstract name for this user and working directory (none: a user without one), with
// no leading NUL: from the user identifier and the working directory's path, so that two homes of
// one user never share it.
std::string runLockName(uid_t user, const std::optional<Path>& workingDirectory);

// The names in the runtime folder for a working directory, from its path as for runLockName: the
// lock's file, and the socket beside it on which its holder listens.
struct RunLockFileNames {
    std::string lock;
    std::string socket;
};
RunLockFileNames runLockFileNames(const std::optional<Path>& workingDirectory);

// The lock's file and the sockets are made only by take() and held until the object is destroyed;
// every descriptor is closed on exec, so no tool or opened application ever holds the lock. The
// lock's file stays in the runtime folder, with the sticky bit that keeps it from the folder's
// periodic clean-up, and so may the socket: a later holder replaces it.
//
// The runtime folder is the one $XDG_RUNTIME_DIR names when this object is made (before the
// platform names one of its own for the toolkit), if that is an absolute path to a folder itself,
// not a link, of this user's, with no access for anyone else. There the lock's file decides, and a
// later launch asks over the socket beside it. The holder also listens on the abstract name where
// it can, and a launch that holds the file defers to a process of this user on that name: so
// launches whose environments name another runtime folder, or none, still never run beside one
// another.
//
// Another user can bind any abstract name, this one too: the system gives such names no
// permissions. Without a usable runtime folder, another user's socket on the name therefore keeps
// this user's launches refused (ask says notARun); with one, it is passed over. Each side believes
// only the other's credentials as the system gives them (SO_PEERCRED): a holder counts as a run,
// and a launch is answered, only when it is a process of the lock's user that runs this very
// program, looked at through a process handle. Anything else is never handed over to and never
// asked anything.
class SocketRunLock final : public RunLock {
public:
    // For the effective user of this process.
    explicit SocketRunLock(const std::optional<Path>& workingDirectory);

    // Never waits but for a moment on a name that has just been bound and is not listened on yet.
    // Where it defers to a process of this user's on the name, it has asked it already.
    State take() override;
    // Connecting is the question; the holder's one byte is the answer. A holder of the lock's file
    // that has not made its socket yet reads as no answer for now.
    Reply ask(double seconds) override;
    // Keeps answer for answerWaiting.
    void serve(std::function<Reply()> answer) override;

    // While held, a descriptor that reads ready when a later launch asks; else -1.
    int descriptor() const { return ready_.get(); }
    // Main thread, once served, when descriptor() reads ready: answers every launch of this program
    // by this user that still waits, through the answer given to serve, and closes every other
    // connection unanswered. Never waits.
    void answerWaiting();

private:
    State takeName();
    State takeBesideFile();
    State hold(posix::Descriptor onName, posix::Descriptor beside);

    const std::string name_;
    const RunLockFileNames files_;
    const uid_t user_;
    const posix::Descriptor runtime_;
    posix::Descriptor lockFile_;
    // Where ask goes: the abstract name, or the socket beside the lock's file.
    bool asksName_ = true;
    // A question take() has already put to a process of this user's on the name.
    posix::Descriptor question_;
    posix::Descriptor onName_;
    posix::Descriptor beside_;
    posix::Descriptor ready_;
    std::function<Reply()> answer_;
};

}  // namespace platform
