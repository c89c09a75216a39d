#include "app/config.h"
#include "app/installer.h"
#include "manifest/processor.h"
#include "manifest/requests.h"
#include "version.h"

namespace {

// The host, with its port, of an absolute URL: what lies between "://" and the next "/".
std::string hostOf(const std::string& url) {
    const auto scheme = url.find("://");
    const auto start = scheme == std::string::npos ? 0 : scheme + 3;
    return url.substr(start, url.find('/', start) - start);
}

}  // namespace

void Installer::applicationDidFinishLaunching() {
    platform::assertMainThread(platform_.mainQueue(), "applicationDidFinishLaunching");
    buildMenu();
    buildWindow();
    if (!launchRefusal.empty()) {
        fail(launchRefusal);
        return;
    }
    platform_.runLock().serve([this] { return answerLaterLaunch(); });

    // A folder that cannot be made, or a user without one, shows up when the part file cannot be
    // opened; nothing is ever written relative to the current folder.
    if (const auto support = platform_.applicationSupportDirectory()) {
        workDir = *support / workDirectory;
        platform::files::createDirectory(*workDir);
        runLog.open(*workDir, "run: install-tavrino " INSTALLER_VERSION ", processor " + processorKey() +
                                  ", download host " + hostOf(baseURL));
    }

    netQueue->setMaxConcurrentOperationCount(1);
    session = platform_.http().makeEphemeralSession(downloadSessionConfiguration(), *this, *netQueue);

    fetchManifest();
}

bool Installer::applicationShouldTerminateAfterLastWindowClosed() { return true; }

void Installer::quitClicked() { platform_.application().terminate(); }

void Installer::applicationWillTerminate() {
    platform::assertMainThread(platform_.mainQueue(), "applicationWillTerminate");
    const std::string signal = platform_.application().terminationSignal();
    endedBy = signal.empty() ? "quit by the user" : "ended by signal " + signal;
    finished = true;
    if (session) session->invalidateAndCancel();
    toolStop.request_stop();
}
