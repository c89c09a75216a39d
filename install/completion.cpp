#include "app/installer.h"

namespace {

constexpr double quitDelay = 4.0;

}  // namespace

void Installer::complete(const Placement& placement) {
    finished = true;
    platform_.mainQueue().async([this, placement] {
        bar->stopAnimation();
        bar->setIndeterminate(false);
        bar->setDoubleValue(1.0);
        statusLabel->setStringValue("Tavrino " + version + " is installed.");
        detailLabel->setStringValue("It is in your " + placement.folder.filename().string() +
                                    " folder. Opening it now…");
        button->setTitle("Done");
        // A failed launch is not reported: the installer quits the same way either way.
        platform_.workspace().openApplication(placement.installedCopy, [this](bool) {
            platform_.mainQueue().after(quitDelay, [this] { platform_.application().terminate(); });
        });
    });
}
