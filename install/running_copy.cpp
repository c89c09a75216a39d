#include "app/config.h"
#include "app/installer.h"

namespace {

constexpr int maximumChecks = 30;
constexpr double checkPause = 0.5;

}  // namespace

bool Installer::closeRunningCopies() {
    auto& workspace = platform_.workspace();
    const auto running = workspace.runningApplications(appBundleID);
    if (running.empty()) return true;

    // Written on the main thread inside sync, read here after sync has returned.
    bool consent = false;
    platform_.mainQueue().sync([this, &consent] {
        const int response = platform_.application().runModalAlert(
            "Tavrino is open",
            "It will be closed so the new version can be installed. Your archive is not affected.",
            {"Close it and continue", "Not now"});
        consent = response == platform::Application::alertFirstButtonReturn;
    });
    // Terminated while the alert was open: nothing is closed for an installation that will not come.
    if (finished) return false;
    if (!consent) {
        fail("Not installed. Open the installer again when you are ready; the download is kept.");
        return false;
    }

    // Through the copies found before the alert: one that quit meanwhile gets nothing.
    for (const auto& copy : running) copy->terminate();

    // Copies started after the first query count too: each check asks afresh. Termination ends the
    // wait.
    bool stillRunning = true;
    for (int check = 0; check < maximumChecks && stillRunning && !finished; ++check) {
        stillRunning = !workspace.runningApplications(appBundleID).empty();
        if (stillRunning) platform_.clock().sleep(checkPause);
    }
    if (stillRunning) {
        fail("Tavrino is still open. Quit it, then open the installer again.");
        return false;
    }
    return true;
}
