#pragma once

#include <memory>

#include "workspace.h"

namespace platform {

// Running applications: our real user's processes found through /proc, each held by a pidfd, quit
// requests as SIGTERM through it. Applications opened as detached processes of their own session.
std::unique_ptr<Workspace> makeLinuxWorkspace();

}  // namespace platform
