#include <cstdlib>

#include "app/config.h"
#include "app/ending.h"
#include "app/installer.h"
#include "build_settings.h"
#include "platform/linux_platform.h"

// Reads no argument: the toolkit is given the program's name alone.
int main(int argc, char** argv) {
    teamID = INSTALLER_TEAM_ID;
    appName = "Tavrino";
    appBundleID = INSTALLER_BUNDLE_ID;
    baseURL = std::string("https://") + INSTALLER_DOWNLOAD_HOST + "/downloads/";
    supportEmail = INSTALLER_SUPPORT_EMAIL;
    toolDir = INSTALLER_TOOL_DIR;
    systemApplications = INSTALLER_SYSTEM_APPLICATIONS;

    // The application object comes first: the toolkit needs it before any window or queue.
    auto platform = platform::makeLinuxPlatform(argc > 0 ? argv[0] : "install-tavrino",
                                                {.caFile = INSTALLER_CA_FILE, .privateFolder = workDirectory});
    // Another run has the working directory: it was asked to come to the front instead.
    if (!platform) return EXIT_SUCCESS;
    installer = std::make_unique<Installer>(*platform);
    platform->application().setDelegate(installer.get());
    platform->application().setActivationPolicyRegular();
    const int status = platform->application().run();
    std::quick_exit(endRun(*platform, status));
}
