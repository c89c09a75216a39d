#pragma once

#include <functional>
#include <string>
#include <vector>

#include "files.h"

namespace platform {

struct RunningApplication {
    int processIdentifier = 0;
};

// Running applications and opening one.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Any thread. The applications running now whose bundle has this identifier.
    virtual std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) = 0;
    // Any thread. The ordinary quit request; never forced.
    virtual void terminate(const RunningApplication& application) = 0;
    // Any thread. Starts the application bundle at path; calls completion once, on a background
    // thread, with whether it started.
    virtual void openApplication(const Path& bundle, std::function<void(bool started)> completion) = 0;
};

}  // namespace platform
