#pragma once

#include <memory>

#include "workspace.h"

namespace platform {

// Running applications found through /proc, quit requests as SIGTERM, applications opened as
// detached processes of their own session.
std::unique_ptr<Workspace> makeLinuxWorkspace();

}  // namespace platform
