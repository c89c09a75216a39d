#include "platform/system.h"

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

}  // namespace platform
