#include <chrono>
#include <cstdlib>

#include "app/config.h"
#include "app/installer.h"
#include "build_settings.h"
#include "platform/linux_platform.h"

namespace {

// Long enough for a stopped tool's grace period and the clean-up after it.
constexpr auto installEndGrace = std::chrono::milliseconds(1500);

}  // namespace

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
    // Termination cancelled the transfer; ending the session waits for its completion, which
    // flushes and closes the part file. Termination also stopped the tool of an installation under
    // way, which then cleans up (staging copy, volume, download back to the part file): that is
    // waited for, a moment at most, and an installation that would only start now never does.
    // Other work (a hash) is not waited for: the process ends without tearing down what it uses.
    installer->session.reset();
    installer->installing.try_lock_for(installEndGrace);
    std::quick_exit(status == 0 ? EXIT_SUCCESS : status);
}
