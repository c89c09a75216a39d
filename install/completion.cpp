#include "app/installer.h"

namespace {

constexpr double quitDelay = 4.0;

}  // namespace

void Installer::complete(const Placement& placement) {
    runLog.write("stage complete");
    finished = true;
    const std::string status = "Tavrino " + version + " is installed.";
    const std::string detail = "It is in your " + placement.folder.filename().string() + " folder. Opening it now…";
    runLog.writeInstalled(status, detail);
    platform_.mainQueue().async([this, placement, status, detail] {
        bar->stopAnimation();
        bar->setIndeterminate(false);
        bar->setDoubleValue(1.0);
        statusLabel->setStringValue(status);
        detailLabel->setStringValue(detail);
        button->setTitle("Done");
        // Read out at once, wherever the focus is, as a failure is, with the button's new title.
        statusLabel->presentAlert(detail + " " + button->title());
        // A failed launch is not reported: the installer quits the same way either way.
        platform_.workspace().openApplication(placement.installedCopy, [this](bool started) {
            runLog.write(started ? "launch: opened the new copy" : "launch: the new copy could not be opened");
            platform_.mainQueue().after(quitDelay, [this] { platform_.application().terminate(); });
        });
    });
}
