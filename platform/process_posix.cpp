#include "platform/process.h"

#include "platform/descriptor_posix.h"
#include "platform/process_handle_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

extern char** environ;

namespace platform {

namespace {

using posix::Descriptor;
using SteadyClock = std::chrono::steady_clock;

// How long a stopped child and its group have between SIGTERM and SIGKILL.
constexpr auto stopGrace = std::chrono::seconds(1);

std::string describe(int error) {
    return std::generic_category().message(error);
}

// A normal exit gives its exit status; a death by signal N gives 128 + N, as shells report it,
// so it can never read as success.
int terminationStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// A pipe, both ends closed on exec. The write end lies above the standard streams, so that the
// child's dup2 onto them can never land on it. False, with errno set, when none can be made.
bool makePipe(Descriptor& readEnd, Descriptor& writeEnd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    if (writeEnd.get() <= STDERR_FILENO) writeEnd.reset(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    return writeEnd.get() >= 0;
}

// What the child needs between vfork and exec, all of it made before the vfork.
struct Launch {
    const char* path;
    char* const* argv;
    int output;        // the write end of the output pipe
    int launchErrors;  // the write end of the pipe that takes the error of a failed start
    pid_t parent;
    bool ownGroup;
};

[[noreturn]] void reportLaunchError(int launchErrors) {
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(launchErrors, &error, sizeof error);
    ::_exit(127);
}

// The child, from vfork to exec. It shares the parent's memory until then, so it makes only
// async-signal-safe calls, allocates nothing and changes nothing of the parent's.
[[noreturn]] void becomeChild(const Launch& launch) {
    if (launch.ownGroup && ::setpgid(0, 0) != 0) reportLaunchError(launch.launchErrors);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) reportLaunchError(launch.launchErrors);
    // A parent that died before the request was made would never send the signal.
    if (::getppid() != launch.parent) ::_exit(127);
    if (::dup2(launch.output, STDOUT_FILENO) < 0 || ::dup2(launch.output, STDERR_FILENO) < 0)
        reportLaunchError(launch.launchErrors);
    // Every other descriptor closes with the exec, the one for a failed start among them.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) reportLaunchError(launch.launchErrors);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(launch.path, launch.argv, environ);
    reportLaunchError(launch.launchErrors);
}

// Starts the child; its identifier, or -1 with errno set. Every signal stays blocked on this thread
// from before the vfork until the child has reset them, so that no handler of this process runs in
// the child while the two share memory.
pid_t startChild(const Launch& launch) {
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::vfork();
    if (child == 0) becomeChild(launch);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return child;
}

// The error a failed start reported, or 0 once the child runs the program.
int launchErrorOf(const Descriptor& launchErrors) {
    int error = 0;
    ssize_t got;
    do {
        got = ::read(launchErrors.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// The child's termination status; with ending, also how it ended in words.
int reap(pid_t child, std::string* ending = nullptr) {
    int waitStatus = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &waitStatus, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) {
        if (ending) *ending = "not waited for: " + describe(errno);
        return -1;
    }
    if (ending && WIFEXITED(waitStatus)) *ending = "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    if (ending && WIFSIGNALED(waitStatus))
        *ending = "signal " + std::to_string(WTERMSIG(waitStatus)) + " (" + ::strsignal(WTERMSIG(waitStatus)) + ")";
    return terminationStatus(waitStatus);
}

// Reads the child's output to its end and waits until it has exited, without reaping it. Once wake
// is readable (a stop), the child's group gets SIGTERM, and what is left of the group is killed once
// the child has exited or the grace period is over; output still held open after that, by a process
// that left the group, is not waited for.
void collect(Descriptor& output, const Descriptor& process, int wake, pid_t group, std::string& text) {
    bool exited = false;
    bool stopping = false;
    bool killed = false;
    SteadyClock::time_point deadline;
    char buffer[65536];
    while ((output.get() >= 0 || !exited) && !(killed && exited)) {
        pollfd ready[] = {{output.get(), POLLIN, 0},
                          {exited ? -1 : process.get(), POLLIN, 0},
                          {stopping ? -1 : wake, POLLIN, 0}};
        int timeout = -1;
        if (stopping && !killed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const int count = ::poll(ready, 3, timeout);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        if (count == 0) {
            ::kill(-group, SIGKILL);
            killed = true;
            continue;
        }
        if (ready[2].revents != 0) {
            stopping = true;
            ::kill(-group, SIGTERM);
            deadline = SteadyClock::now() + stopGrace;
        }
        if (ready[1].revents != 0) exited = true;
        if (ready[0].revents != 0) {
            const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
            // Closed before the wait, so a child still writing after a read error gets EPIPE
            // instead of blocking on a full pipe.
            if (got > 0)
                text.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                output.reset();
        }
    }
    if (stopping) ::kill(-group, SIGKILL);
}

// Decodes one sequence starting at bytes[i]; its length, or 0 when it is not well-formed.
std::size_t sequenceLength(const std::string& bytes, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() - i < length) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

}  // namespace

// The parent only ever reads the pipe, and reading never raises SIGPIPE, so a child that exits
// early cannot signal this process. The child stays unreaped until its group has had its last
// signal, so that no other process can have taken over the group's identifier by then.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments,
                         std::stop_token stop) {
    ProcessResult result;
    result.terminationStatus = -1;
    if (stop.stop_requested()) {
        result.launchError = describe(ECANCELED);
        return result;
    }

    Descriptor readEnd;
    Descriptor writeEnd;
    Descriptor launchErrorsRead;
    Descriptor launchErrorsWrite;
    if (!makePipe(readEnd, writeEnd) || !makePipe(launchErrorsRead, launchErrorsWrite)) {
        result.launchError = describe(errno);
        return result;
    }
    const bool stoppable = stop.stop_possible();
    const Descriptor wake(stoppable ? ::eventfd(0, EFD_CLOEXEC) : -1);
    if (stoppable && wake.get() < 0) {
        result.launchError = describe(errno);
        return result;
    }
    // Written once and never read, so the stop stays visible to every later poll.
    const std::stop_callback onStop(stop, [&wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
    });

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t child = startChild(
        {path.c_str(), argv.data(), writeEnd.get(), launchErrorsWrite.get(), ::getpid(), stoppable});
    if (child < 0) {
        result.launchError = describe(errno);
        return result;
    }
    writeEnd.reset();
    launchErrorsWrite.reset();
    if (const int error = launchErrorOf(launchErrorsRead)) {
        reap(child);
        result.launchError = describe(error);
        return result;
    }
    const Descriptor process = posix::openProcess(child);
    if (process.get() < 0) {
        const int error = errno;
        ::kill(child, SIGKILL);
        reap(child);
        result.launchError = describe(error);
        return result;
    }
    result.launched = true;
    collect(readEnd, process, wake.get(), child, result.output);
    result.terminationStatus = reap(child, &result.ending);
    return result;
}

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace platform
