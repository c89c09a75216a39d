#include "platform/run_lock_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/process_handle_posix.h"
#include "platform/sha256.h"

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Launches that may wait at once while the holder is busy; a later one hears no answer.
constexpr int waitingLaunches = 64;
// How often a launch tries again to reach a holder whose queue of waiting launches is full, or that
// holds the lock's file and has not made its socket yet.
constexpr auto connectRetry = std::chrono::milliseconds(20);

constexpr char cameForwardByte = 'F';
constexpr char quittingByte = 'Q';

struct Address {
    sockaddr_un address{};
    socklen_t length = 0;
};

// An abstract name: a NUL, then the name, with no NUL after it.
Address abstractAddress(const std::string& name) {
    Address result;
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path + 1, name.data(), name.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return result;
}

// A name in folder, reached through this process's own entry for the folder's descriptor: the one
// folder that was checked, whatever has been renamed since, and a path short enough for an address.
Address addressIn(const posix::Descriptor& folder, const std::string& name) {
    const std::string path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
    Address result;
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, path.c_str(), path.size() + 1);
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return result;
}

posix::Descriptor newSocket() {
    return posix::Descriptor(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool connectTo(const posix::Descriptor& socket, const Address& address) {
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
}

// A socket listening at address; -1, with errno as the call that failed left it, when it cannot be.
posix::Descriptor listenAt(const Address& address) {
    posix::Descriptor socket = newSocket();
    if (socket.get() >= 0 &&
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0 &&
        ::listen(socket.get(), waitingLaunches) == 0)
        return socket;
    const int failure = errno;
    socket.reset();
    errno = failure;
    return posix::Descriptor();
}

// The session's runtime folder, when only this user can reach it: named by an absolute path, a
// folder itself rather than a link, of user's, with no access for group or others. Else -1.
posix::Descriptor privateRuntimeFolder(uid_t user) {
    const char* named = std::getenv("XDG_RUNTIME_DIR");
    if (!named || named[0] != '/') return posix::Descriptor();
    posix::Descriptor folder(::open(named, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat attributes {};
    if (folder.get() >= 0 && ::fstat(folder.get(), &attributes) == 0 && S_ISDIR(attributes.st_mode) &&
        attributes.st_uid == user && (attributes.st_mode & 077) == 0)
        return folder;
    return posix::Descriptor();
}

// The lock's file in folder, made when missing: only a regular file of user's with no other name,
// opened without following a link or waiting on a pipe, and given the sticky bit. Else -1.
posix::Descriptor openLockFile(const posix::Descriptor& folder, const std::string& name, uid_t user) {
    posix::Descriptor file(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat attributes {};
    if (file.get() >= 0 && ::fstat(file.get(), &attributes) == 0 && S_ISREG(attributes.st_mode) &&
        attributes.st_nlink == 1 && attributes.st_uid == user && ::fchmod(file.get(), S_ISVTX | 0600) == 0)
        return file;
    return posix::Descriptor();
}

// Whether nothing holds the lock on file any more, looked at by taking it and letting it go again.
bool hasComeFree(const posix::Descriptor& file) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(file.get(), LOCK_UN);
    return true;
}

std::optional<ucred> peerOf(const posix::Descriptor& connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
    return peer;
}

// A question put to what listens at address when that is a process of user's; else -1. A name that
// has just been bound and is not listened on yet is given one short moment, as is a full queue.
posix::Descriptor askedOfUser(const Address& address, uid_t user) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(connectRetry);
        posix::Descriptor connection = newSocket();
        if (connection.get() < 0) return connection;
        if (!connectTo(connection, address)) continue;
        const auto peer = peerOf(connection);
        if (peer && peer->uid == user) return connection;
        return posix::Descriptor();
    }
    return posix::Descriptor();
}

bool sameFile(const char* one, const char* other) {
    struct stat first {};
    struct stat second {};
    return ::stat(one, &first) == 0 && ::stat(other, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Whether the process at the other end of connection is one of user's that runs this program. Its
// program is looked at with a handle on the process held: while it lives, the identifier is its own.
// A process outside this one's PID namespace has no identifier here, and does not count.
bool isThisProgramOf(uid_t user, const posix::Descriptor& connection) {
    const auto peer = peerOf(connection);
    if (!peer || peer->uid != user || peer->pid <= 0) return false;
    const posix::Descriptor process = posix::openProcess(peer->pid);
    return process.get() >= 0 &&
           sameFile("/proc/self/exe", ("/proc/" + std::to_string(peer->pid) + "/exe").c_str()) &&
           !posix::hasEnded(process);
}

// Whether the other end has closed the connection: a launch that has stopped waiting for an answer
// (it told its user that this run does not respond) asks nothing any more.
bool hasGone(const posix::Descriptor& connection) {
    pollfd state{connection.get(), POLLRDHUP, 0};
    return ::poll(&state, 1, 0) != 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string digestOf(const std::optional<Path>& workingDirectory) {
    const std::string folder = workingDirectory ? workingDirectory->lexically_normal().string() : "";
    Sha256 digest;
    digest.update(folder.data(), folder.size());
    return toHex(digest.finalize());
}

}  // namespace

std::string runLockName(uid_t user, const std::optional<Path>& workingDirectory) {
    return "install-tavrino/" + std::to_string(user) + "/" + digestOf(workingDirectory);
}

RunLockFileNames runLockFileNames(const std::optional<Path>& workingDirectory) {
    // Half the digest: the folder is this user's alone, and the socket's path must fit an address.
    const std::string stem = "install-tavrino-" + digestOf(workingDirectory).substr(0, 32);
    return {stem + ".lock", stem + ".socket"};
}

SocketRunLock::SocketRunLock(const std::optional<Path>& workingDirectory)
    : name_(runLockName(::geteuid(), workingDirectory)),
      files_(runLockFileNames(workingDirectory)),
      user_(::geteuid()),
      runtime_(privateRuntimeFolder(user_)) {}

RunLock::State SocketRunLock::take() {
    if (ready_.get() >= 0) return State::held;
    question_.reset();
    asksName_ = runtime_.get() < 0;
    if (runtime_.get() < 0) return takeName();

    if (lockFile_.get() < 0) lockFile_.reset(openLockFile(runtime_, files_.lock, user_).release());
    if (lockFile_.get() < 0) return State::unavailable;
    if (::flock(lockFile_.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? State::heldElsewhere : State::unavailable;
    const State state = takeBesideFile();
    if (state != State::held) ::flock(lockFile_.get(), LOCK_UN);
    return state;
}

RunLock::State SocketRunLock::takeName() {
    posix::Descriptor onName = listenAt(abstractAddress(name_));
    if (onName.get() < 0) return errno == EADDRINUSE ? State::heldElsewhere : State::unavailable;
    return hold(std::move(onName), posix::Descriptor());
}

// With the lock's file held: a run of this user's on the name (one whose environment names another
// runtime folder, or none) keeps it, and is asked; anything else there is passed over.
RunLock::State SocketRunLock::takeBesideFile() {
    const Address name = abstractAddress(name_);
    posix::Descriptor onName = listenAt(name);
    if (onName.get() < 0 && errno == EADDRINUSE) {
        question_.reset(askedOfUser(name, user_).release());
        if (question_.get() >= 0) {
            asksName_ = true;
            return State::heldElsewhere;
        }
    }
    // A socket left by an earlier holder that is gone: only a holder of the file ever removes one.
    ::unlinkat(runtime_.get(), files_.socket.c_str(), 0);
    posix::Descriptor beside = listenAt(addressIn(runtime_, files_.socket));
    if (beside.get() < 0) return State::unavailable;
    return hold(std::move(onName), std::move(beside));
}

RunLock::State SocketRunLock::hold(posix::Descriptor onName, posix::Descriptor beside) {
    posix::Descriptor ready(::epoll_create1(EPOLL_CLOEXEC));
    if (ready.get() < 0) return State::unavailable;
    for (const posix::Descriptor* listening : {&onName, &beside}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listening->get();
        if (listening->get() >= 0 && ::epoll_ctl(ready.get(), EPOLL_CTL_ADD, listening->get(), &event) != 0)
            return State::unavailable;
    }
    onName_.reset(onName.release());
    beside_.reset(beside.release());
    ready_.reset(ready.release());
    return State::held;
}

RunLock::Reply SocketRunLock::ask(double seconds) {
    const auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    posix::Descriptor connection(question_.release());
    if (connection.get() < 0) {
        const Address address = asksName_ ? abstractAddress(name_) : addressIn(runtime_, files_.socket);
        connection.reset(newSocket().release());
        if (connection.get() < 0) return Reply::noAnswer;
        while (!connectTo(connection, address)) {
            if (errno == ECONNREFUSED || errno == ENOENT) {
                // Nobody listens on the name: the holder has gone, or has bound it and not yet begun
                // to listen. Beside the file: the holder has gone, or has not made its socket yet.
                if (asksName_ || hasComeFree(lockFile_)) return Reply::quitting;
            } else if (errno != EAGAIN) {
                return Reply::noAnswer;
            }
            if (SteadyClock::now() >= deadline) return Reply::noAnswer;
            std::this_thread::sleep_for(connectRetry);
        }
    }
    if (!isThisProgramOf(user_, connection)) return Reply::notARun;

    pollfd answer{connection.get(), POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        const int ready = ::poll(&answer, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (ready > 0) break;
        if (ready == 0 || errno != EINTR) return Reply::noAnswer;
    }
    char byte = 0;
    // No byte: the holder closed the connection unanswered, as it does only once it has ended.
    if (::recv(connection.get(), &byte, 1, MSG_DONTWAIT) == 1 && byte == cameForwardByte) return Reply::cameForward;
    return Reply::quitting;
}

void SocketRunLock::serve(std::function<Reply()> answer) { answer_ = std::move(answer); }

void SocketRunLock::answerWaiting() {
    if (!answer_ || ready_.get() < 0) return;
    epoll_event events[2];
    const int count = ::epoll_wait(ready_.get(), events, 2, 0);
    for (int index = 0; index < count; ++index) {
        for (;;) {
            const posix::Descriptor connection(
                ::accept4(events[index].data.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (connection.get() < 0) {
                if (errno == ECONNABORTED || errno == EINTR) continue;
                break;
            }
            if (!isThisProgramOf(user_, connection) || hasGone(connection)) continue;
            const char byte = answer_() == Reply::cameForward ? cameForwardByte : quittingByte;
            // The launch may have gone meanwhile.
            (void)::send(connection.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
}

}  // namespace platform
