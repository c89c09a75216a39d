#include "bench/child.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "bench/bench_platform.h"
#include "platform/descriptor_posix.h"

namespace bench {
namespace {

using platform::posix::Descriptor;

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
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
    return result;
}

}  // namespace bench
