#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// What one child process cost, as wait4 reports it.
struct ChildRun {
    bool exitedCleanly = false;  // exit status 0
    double wallSeconds = 0;      // from before the fork to after the reap
    double cpuSeconds = 0;       // user plus system time of the child
    long maxRssKiB = 0;
    long minorFaults = 0;
    std::string output;  // its standard output, when captured
};

// Runs argv[0] (looked up in PATH) with argv and waits for it. Standard input is /dev/null;
// standard output is captured or sent to /dev/null; standard error is ours unless quiet.
ChildRun runChild(const std::vector<std::string>& argv, bool captureOutput, bool quiet = false);

// Changes to the inherited environment: a value sets the variable, nothing removes it.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A program running beside the bench: standard input on /dev/null, standard output on /dev/null or
// appended to the file named output, standard error ours. Killed (SIGKILL) and reaped when
// destroyed while it still runs.
class Process {
public:
    Process(const std::vector<std::string>& argv, const Environment& changes, const std::string& output = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Steady-clock seconds just before it was started.
    double startedAt() const { return startedAt_; }
    bool running();
    // Asks it to end (SIGTERM), kills it after graceSeconds, and reaps it.
    ChildRun stop(double graceSeconds);

private:
    pid_t pid_ = -1;
    double startedAt_ = 0;
    std::optional<ChildRun> ended_;
};

}  // namespace bench
