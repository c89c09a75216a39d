#pragma once

#include <memory>
#include <string>

#include "platform.h"

namespace platform {

struct LinuxSettings {
    std::string caFile;  // extra trust anchors (PEM) besides the system's store; empty: none
    // The program's working directory, relative to the user's Application Support folder: the only
    // place where the platform may make a folder of its own (see the runtime folder in the source).
    // Empty: none, and nothing keeps a second run from starting.
    std::string privateFolder;
};

// The platform of this machine: Qt 6 Widgets, libcurl, OpenSSL and POSIX. Builds the application
// object, so it is made once, on the main thread, before anything else and before any other thread
// starts. The toolkit is given programName and no command line.
//
// One run at a time, as the desktop opens an application that is already running instead of
// starting a second copy: the platform makes the working directory and holds a lock on it for the
// life of the process. When another process holds it, nothing is made and nothing starts: the
// holder, if it is a run of this program by this user, is asked to bring its windows to the front,
// and the result is null; the caller then ends with status 0, changing nothing. A working directory
// that cannot be locked (none can be made, or a link is in its place) keeps no later run out.
//
// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C) end the run through the application's
// orderly termination, from the event loop. Once the event loop has ended, by whatever path, a
// further one of them ends the process at once.
std::unique_ptr<Platform> makeLinuxPlatform(const std::string& programName,
                                            const LinuxSettings& settings);

}  // namespace platform
