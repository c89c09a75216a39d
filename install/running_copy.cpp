#include "app/config.h"
#include "app/installer.h"

namespace {

constexpr int maximumChecks = 30;
constexpr double checkPause = 0.5;

}  // namespace

// Every decision is logged: the copies found, the answer, and whether they quit.
bool Installer::closeRunningCopies() {
    runLog.write("stage closeRunningCopies");
    auto& workspace = platform_.workspace();
    const auto running = workspace.runningApplications(appBundleID);
    std::string found = "copies: " + std::to_string(running.size()) + " found";
    for (std::size_t copy = 0; copy < running.size(); ++copy)
        found += (copy == 0 ? ", process " : ", ") + std::to_string(running[copy]->processIdentifier());
    runLog.write(found);
    if (running.empty()) return true;

    const std::vector<std::string> buttons = {"Close it and continue", "Not now"};
    // Written on the main thread inside sync, read here after sync has returned.
    bool consent = false;
    platform_.mainQueue().sync([this, &consent, &buttons] {
        const int response = platform_.application().runModalAlert(
            "Tavrino is open",
            "It will be closed so the new version can be installed. Your archive is not affected.", buttons);
        consent = response == platform::Application::alertFirstButtonReturn;
    });
    // Terminated while the alert was open: nothing is closed for an installation that will not come.
    if (finished) {
        runLog.write("copies: the run ended while the alert was open");
        return false;
    }
    runLog.write("copies: the answer is " + inQuotes(consent ? buttons[0] : buttons[1]));
    if (!consent) {
        fail("Not installed. Open the installer again when you are ready; the download is kept.",
             "the answer was " + inQuotes(buttons[1]));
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
        runLog.write("copies: still open after the wait");
        fail("Tavrino is still open. Quit it, then open the installer again.",
             "a copy still runs " + std::to_string(maximumChecks) + " checks after the quit requests");
        return false;
    }
    runLog.write("copies: all quit");
    return true;
}
