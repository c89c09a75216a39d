/*
 * Runs the install stages in order under one lock; a stage that gives up ends the run before the
 * next starts.
 */
#include "app/installer.h"

void Installer::install() {
    platform::assertOnQueue(platform_.userInitiatedQueue(), "install");
    const std::lock_guard held(installing);
    if (finished) return;
    runLog.write("stage install");
    if (!closeRunningCopies()) return;
    const auto mount = mountAndCheck();
    if (!mount) return;
    const auto placement = place(*mount);
    if (!placement) return;
    complete(*placement);
}
