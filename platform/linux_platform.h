#pragma once

#include <memory>
#include <string>

#include "platform.h"

namespace platform {

struct LinuxSettings {
    std::string caFile;  // extra trust anchors (PEM) besides the system's store; empty: none
    // The program's own folder, relative to the user's Application Support folder: the only place
    // where the platform may make a folder of its own (see the runtime folder in the source).
    std::string privateFolder;
};

// The platform of this machine: Qt 6 Widgets, libcurl, OpenSSL and POSIX. Builds the application
// object, so it is made once, on the main thread, before anything else.
std::unique_ptr<Platform> makeLinuxPlatform(int& argc, char** argv, const LinuxSettings& settings);

}  // namespace platform
