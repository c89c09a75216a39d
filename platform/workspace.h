#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files.h"

namespace platform {

// One running application, held from the moment a lookup found it: its quit request reaches that
// very process or none, even after the process has ended and its identifier has gone to another.
class RunningApplication {
public:
    virtual ~RunningApplication() = default;
    virtual int processIdentifier() const = 0;
    // Any thread. The ordinary quit request, never forced; nothing once the application has ended.
    virtual void terminate() = 0;
};

// Running applications and opening one.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Any thread. The user's own applications running now whose bundle has this identifier.
    virtual std::vector<std::unique_ptr<RunningApplication>> runningApplications(
        const std::string& bundleIdentifier) = 0;
    // Any thread. Starts the application bundle at path; calls completion once, on a background
    // thread, with whether it started.
    virtual void openApplication(const Path& bundle, std::function<void(bool started)> completion) = 0;
};

}  // namespace platform
