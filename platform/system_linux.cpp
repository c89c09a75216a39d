#include "platform/system.h"

#include <errno.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

namespace platform {

// The kernel's machine name; "arm64" is what some kernels other than Linux call it.
bool machineIsArm64() {
    struct utsname names {};
    if (::uname(&names) != 0) return false;
    return std::strcmp(names.machine, "aarch64") == 0 || std::strcmp(names.machine, "arm64") == 0;
}

int processIdentifier() {
    return static_cast<int>(::getpid());
}

// Signal 0 only asks whether the process is there; EPERM means it is, but not ours.
bool isProcessRunning(int processIdentifier) {
    if (processIdentifier <= 0) return false;
    return ::kill(static_cast<pid_t>(processIdentifier), 0) == 0 || errno == EPERM;
}

}  // namespace platform
