#include <cstdlib>

#include "app/config.h"
#include "app/ending.h"
#include "app/installer.h"
#include "app/one_run.h"
#include "build_settings.h"
#include "platform/linux_platform.h"
#include "platform/queues_threads.h"

// Reads no argument: the toolkit is given the program's name alone.
int main(int argc, char** argv) {
    teamID = INSTALLER_TEAM_ID;
    appName = "Tavrino";
    appBundleID = INSTALLER_BUNDLE_ID;
    baseURL = std::string("https://") + INSTALLER_DOWNLOAD_HOST + "/downloads/";
    supportEmail = INSTALLER_SUPPORT_EMAIL;
    toolDir = INSTALLER_TOOL_DIR;
    systemApplications = INSTALLER_SYSTEM_APPLICATIONS;

    // One run at a time, settled before the toolkit starts: a launch handed over to the run under
    // way ends here, having shown and written nothing.
    const platform::LinuxSettings settings{.caFile = INSTALLER_CA_FILE, .privateFolder = workDirectory};
    auto runLock = platform::makeLinuxRunLock(settings);
    const LaunchDecision launch = decideLaunch(*runLock, *platform::makeSystemClock());
    if (launch.kind == LaunchDecision::Kind::handedOver) return EXIT_SUCCESS;

    // The application object comes first: the toolkit needs it before any window or queue.
    auto platform = platform::makeLinuxPlatform(argc > 0 ? argv[0] : "install-tavrino", settings, std::move(runLock));
    installer = std::make_unique<Installer>(*platform);
    installer->launchRefusal = launch.sentence;
    platform->application().setDelegate(installer.get());
    platform->application().setActivationPolicyRegular();
    const int status = platform->application().run();
    std::quick_exit(endRun(*installer, *platform, status));
}
