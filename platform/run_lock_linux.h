#pragma once

// The run lock on this machine: a listening Unix socket with an abstract name (one that lives in no
// folder), so nothing on disk can take it, break it or keep it from being taken. Linux only; the
// stages never include this.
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

// The socket is made only by take() and held until the object is destroyed; it is closed on exec,
// so no tool or opened application ever holds it.
//
// Another user can bind any abstract name, this one too: the system gives such names no
// permissions. Each side therefore believes only the other's credentials as the system gives them
// (SO_PEERCRED): a holder counts as a run, and a launch is answered, only when it is a process of
// the lock's user that runs this very program, looked at through a process handle. Anything else
// holding the name leaves this user's launches refused (ask says notARun), never handed over and
// never asked anything.
class SocketRunLock final : public RunLock {
public:
    // For the effective user of this process.
    explicit SocketRunLock(const std::optional<Path>& workingDirectory);

    State take() override;
    // Connecting is the question; the holder's one byte is the answer.
    Reply ask(double seconds) override;
    // Keeps answer for answerWaiting.
    void serve(std::function<Reply()> answer) override;

    // While held, the listening socket, which reads ready when a later launch asks; else -1.
    int descriptor() const { return listening_.get(); }
    // Main thread, once served, when descriptor() reads ready: answers every launch of this program
    // by this user that still waits, through the answer given to serve, and closes every other
    // connection unanswered. Never waits.
    void answerWaiting();

private:
    const std::string name_;
    const uid_t user_;
    posix::Descriptor listening_;
    std::function<Reply()> answer_;
};

}  // namespace platform
