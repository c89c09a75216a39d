#include "app/config.h"
#include "app/installer.h"
#include "manifest/requests.h"

void Installer::applicationDidFinishLaunching() {
    platform::assertMainThread(platform_.mainQueue(), "applicationDidFinishLaunching");
    buildMenu();
    buildWindow();

    // A folder that cannot be made, or a user without one, shows up when the part file cannot be
    // opened; nothing is ever written relative to the current folder.
    if (const auto support = platform_.applicationSupportDirectory()) {
        workDir = *support / workDirectory;
        platform::files::createDirectory(*workDir);
    }

    netQueue->setMaxConcurrentOperationCount(1);
    session = platform_.http().makeEphemeralSession(downloadSessionConfiguration(), *this, *netQueue);

    fetchManifest();
}

bool Installer::applicationShouldTerminateAfterLastWindowClosed() { return true; }

void Installer::quitClicked() { platform_.application().terminate(); }

void Installer::applicationWillTerminate() {
    platform::assertMainThread(platform_.mainQueue(), "applicationWillTerminate");
    finished = true;
    if (session) session->invalidateAndCancel();
    toolStop.request_stop();
}
