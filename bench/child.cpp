#include "bench/child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bench/bench_platform.h"
#include "platform/descriptor_posix.h"

namespace bench {
namespace {

using platform::posix::Descriptor;

extern "C" char** environ;

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The inherited environment with the changes made, as "NAME=value" texts.
std::vector<std::string> environmentWith(const Environment& changes) {
    // A variable named in changes is dropped here whether it will be set or removed, so no name
    // appears twice. With {"HOME", "/x"}, the inherited "HOME=/root" is left out and "HOME=/x" is
    // appended below; with nullopt nothing is appended.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (!changed) entries.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) entries.push_back(name + "=" + *value);
    return entries;
}

// The pointers lead into texts, which must outlive them and stay unchanged until exec. The closing
// null is how exec finds the end of the array.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildRun runChild(const std::vector<std::string>& argv, bool captureOutput, bool quiet) {
    std::vector<char*> arguments;
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    int ends[2] = {-1, -1};
    if (captureOutput && ::pipe2(ends, O_CLOEXEC) != 0) return {};
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    const Descriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));

    ChildRun result;
    const double start = steadySeconds();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::dup2(null.get(), STDIN_FILENO);
        ::dup2(captureOutput ? writer.get() : null.get(), STDOUT_FILENO);
        if (quiet) ::dup2(null.get(), STDERR_FILENO);
        ::execvp(arguments[0], arguments.data());
        _exit(127);
    }
    writer.reset();
    if (captureOutput) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
            if (got > 0) {
                result.output.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) continue;
    result.wallSeconds = steadySeconds() - start;
    result.exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.maxRssKiB = usage.ru_maxrss;
    result.minorFaults = usage.ru_minflt;
    return result;
}

Process::Process(const std::vector<std::string>& argv, const Environment& changes, const std::string& output) {
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = environmentWith(changes);
    const std::vector<char*> argumentPointers = pointersTo(arguments);
    const std::vector<char*> environmentPointers = pointersTo(environment);
    const Descriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const Descriptor out(output.empty() ? -1 : ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    startedAt_ = steadySeconds();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv.front());
    if (pid_ == 0) {
        ::dup2(null.get(), STDIN_FILENO);
        ::dup2(out.get() >= 0 ? out.get() : null.get(), STDOUT_FILENO);
        ::execvpe(argumentPointers[0], argumentPointers.data(), environmentPointers.data());
        _exit(127);
    }
}

Process::~Process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        stop(0);
    }
}

bool Process::running() {
    if (ended_) return false;
    int status = 0;
    rusage usage{};
    const pid_t reaped = ::wait4(pid_, &status, WNOHANG, &usage);
    if (reaped != pid_) return true;
    ChildRun run;
    run.wallSeconds = steadySeconds() - startedAt_;
    run.exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.maxRssKiB = usage.ru_maxrss;
    run.minorFaults = usage.ru_minflt;
    ended_ = run;
    return false;
}

ChildRun Process::stop(double graceSeconds) {
    if (running()) ::kill(pid_, SIGTERM);
    const double deadline = steadySeconds() + graceSeconds;
    while (running() && steadySeconds() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) ::kill(pid_, SIGKILL);
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loops end when running() returns false, which happens with ended_ filled, so it can be
    // dereferenced. A process that had ended earlier gets no signal and yields its stored figures.
    return *ended_;
}

}  // namespace bench
