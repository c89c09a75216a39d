#include "app/installer.h"

void Installer::install() {
    platform::assertOnQueue(platform_.userInitiatedQueue(), "install");
    const std::lock_guard held(installing);
    if (finished) return;
    runLog.write("stage install");
    if (!closeRunningCopies()) return;
    // Termination first cuts the run's volume off from its driver, so that a tool waiting on a
    // driver that has stopped answering can end when it is stopped, as every other tool does.
    const std::stop_callback cutOff(toolStop.get_token(), [this] { cutOffVolume(); });
    const auto mount = mountAndCheck();
    if (!mount) return;
    const auto placement = place(*mount);
    if (!placement) return;
    complete(*placement);
}
