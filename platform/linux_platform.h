#pragma once

#include <memory>
#include <string>

#include "platform.h"
#include "run_lock_linux.h"

namespace platform {

struct LinuxSettings {
    std::string caFile;  // extra trust anchors (PEM) besides the system's store; empty: none
    // The program's working directory, relative to the user's Application Support folder: the only
    // place where the platform may make a folder of its own (see the runtime folder in the source).
    // Empty: none.
    std::string privateFolder;
};

// The run lock of this user's working directory, not yet taken. Main thread, before anything else.
std::unique_ptr<SocketRunLock> makeLinuxRunLock(const LinuxSettings& settings);

// The platform of this machine: Qt 6 Widgets, libcurl, OpenSSL and POSIX. Builds the application
// object, so it is made once, on the main thread, after the run lock has been taken or refused and
// before any other thread starts. The toolkit is given programName and no command line.
//
// It keeps runLock for the life of the process, and once it is served the event loop answers the
// later launches that ask. A run that holds it gets the working directory made (the toolkit's
// runtime folder may go there while it starts); a launch that does not hold it makes none.
//
// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C) end the run through the application's
// orderly termination, from the event loop. Once the event loop has ended, by whatever path, a
// further one of them ends the process at once.
std::unique_ptr<Platform> makeLinuxPlatform(const std::string& programName, const LinuxSettings& settings,
                                            std::unique_ptr<SocketRunLock> runLock);

}  // namespace platform
