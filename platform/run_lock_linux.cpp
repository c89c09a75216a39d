#include "platform/run_lock_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/process_handle_posix.h"
#include "platform/sha256.h"

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Launches that may wait at once while the holder is busy; a later one hears no answer.
constexpr int waitingLaunches = 64;
// How often a launch tries again to reach a holder whose queue of waiting launches is full.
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

posix::Descriptor newSocket() {
    return posix::Descriptor(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != user ||
        peer.pid <= 0)
        return false;
    const posix::Descriptor process = posix::openProcess(peer.pid);
    return process.get() >= 0 && sameFile("/proc/self/exe", ("/proc/" + std::to_string(peer.pid) + "/exe").c_str()) &&
           !posix::hasEnded(process);
}

// Whether the other end has closed the connection: a launch that has stopped waiting for an answer
// (it told its user that this run does not respond) asks nothing any more.
bool hasGone(const posix::Descriptor& connection) {
    pollfd state{connection.get(), POLLRDHUP, 0};
    return ::poll(&state, 1, 0) != 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

std::string runLockName(uid_t user, const std::optional<Path>& workingDirectory) {
    const std::string folder = workingDirectory ? workingDirectory->lexically_normal().string() : "";
    Sha256 digest;
    digest.update(folder.data(), folder.size());
    return "install-tavrino/" + std::to_string(user) + "/" + toHex(digest.finalize());
}

SocketRunLock::SocketRunLock(const std::optional<Path>& workingDirectory)
    : name_(runLockName(::geteuid(), workingDirectory)), user_(::geteuid()) {}

RunLock::State SocketRunLock::take() {
    if (listening_.get() >= 0) return State::held;
    posix::Descriptor socket = newSocket();
    if (socket.get() < 0) return State::unavailable;
    const Address address = abstractAddress(name_);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
        return errno == EADDRINUSE ? State::heldElsewhere : State::unavailable;
    if (::listen(socket.get(), waitingLaunches) != 0) return State::unavailable;
    listening_.reset(socket.release());
    return State::held;
}

RunLock::Reply SocketRunLock::ask(double seconds) {
    const auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    const Address address = abstractAddress(name_);
    posix::Descriptor connection = newSocket();
    if (connection.get() < 0) return Reply::noAnswer;
    while (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
        // Nobody listens: the holder has gone, or has bound the name and not yet begun to listen.
        if (errno == ECONNREFUSED) return Reply::quitting;
        if (errno != EAGAIN || SteadyClock::now() >= deadline) return Reply::noAnswer;
        std::this_thread::sleep_for(connectRetry);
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
    if (!answer_ || listening_.get() < 0) return;
    for (;;) {
        const posix::Descriptor connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection.get() < 0) {
            if (errno == ECONNABORTED || errno == EINTR) continue;
            return;
        }
        if (!isThisProgramOf(user_, connection) || hasGone(connection)) continue;
        const char byte = answer_() == Reply::cameForward ? cameForwardByte : quittingByte;
        // The launch may have gone meanwhile.
        (void)::send(connection.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

}  // namespace platform
