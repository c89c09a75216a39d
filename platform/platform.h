#pragma once

#include <memory>
#include <optional>

#include "dispatch.h"
#include "files.h"
#include "http.h"
#include "run_lock.h"
#include "toolkit.h"
#include "workspace.h"

namespace platform {

// Everything the installer runs on that is not a free function: queues, clock, the application
// object, URL loading, the workspace, the run lock and the user's folders.
class Platform {
public:
    virtual ~Platform() = default;
    virtual MainQueue& mainQueue() = 0;
    virtual Queue& userInitiatedQueue() = 0;
    virtual Clock& clock() = 0;
    virtual Application& application() = 0;
    virtual Http& http() = 0;
    virtual Workspace& workspace() = 0;
    // The lock this launch took, or found held, before the platform was made.
    virtual RunLock& runLock() = 0;
    virtual std::unique_ptr<OperationQueue> makeOperationQueue() = 0;
    // The user's Application Support folder and home folder, always absolute; nothing when the
    // user has none that can be known.
    virtual std::optional<Path> applicationSupportDirectory() = 0;
    virtual std::optional<Path> homeDirectory() = 0;
};

}  // namespace platform
