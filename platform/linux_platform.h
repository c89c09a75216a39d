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
// object, so it is made once, on the main thread, before anything else and before any other thread
// starts. The toolkit is given programName and no command line.
//
// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C) end the run through the application's
// orderly termination, from the event loop. Once the event loop has ended, by whatever path, a
// further one of them ends the process at once.
std::unique_ptr<Platform> makeLinuxPlatform(const std::string& programName,
                                            const LinuxSettings& settings);

}  // namespace platform
