#pragma once

#include <string>
#include <vector>

namespace bench {

// What one child process cost, as wait4 reports it.
struct ChildRun {
    bool exitedCleanly = false;  // exit status 0
    double wallSeconds = 0;      // from before the fork to after the reap
    double cpuSeconds = 0;       // user plus system time of the child
    long maxRssKiB = 0;
    std::string output;  // its standard output, when captured
};

// Runs argv[0] (looked up in PATH) with argv and waits for it. Standard input is /dev/null;
// standard output is captured or sent to /dev/null; standard error is ours unless quiet.
ChildRun runChild(const std::vector<std::string>& argv, bool captureOutput, bool quiet = false);

}  // namespace bench
