#pragma once

#include <memory>
#include <string>

#include "http.h"
#include "workspace.h"

namespace platform {

// URL loading and the workspace are built as a module of their own, beside the program, which the
// platform loads after the first window's first paint: libcurl, the TLS stack under it and libplist
// are some thirty libraries whose mapping and start-up would otherwise come before the window.
struct ServiceFactories {
    std::unique_ptr<Http> (*makeHttp)(const std::string& caFile);
    std::unique_ptr<Workspace> (*makeWorkspace)();
};

// The module's one exported symbol: a ServiceFactories. Its file name is given to the build once, in
// cmake/installer_executable.cmake (INSTALLER_SERVICES_MODULE).
inline constexpr char serviceFactoriesSymbol[] = "installerServiceFactories";

}  // namespace platform
