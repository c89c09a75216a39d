#include "app/ending.h"

#include <cstdlib>

#include "app/installer.h"

namespace {

// Long enough for a stopped tool's grace period and the clean-up after it.
constexpr double installEndGrace = 1.5;
constexpr int graceSteps = 75;

}  // namespace

int endRun(Installer& installer, platform::Platform& platform, int loopStatus) {
    installer.session.reset();
    // Once taken, `installing` is kept: no installation starts after this.
    bool installEnded = installer.installing.try_lock();
    for (int step = 0; !installEnded && step < graceSteps; ++step) {
        platform.clock().sleep(installEndGrace / graceSteps);
        installEnded = installer.installing.try_lock();
    }
    const int status = loopStatus == 0 ? EXIT_SUCCESS : loopStatus;
    installer.runLog.writeEnd(installer.endedBy.empty() ? "quit by the user" : installer.endedBy, status);
    return status;
}
