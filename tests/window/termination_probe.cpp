// The Linux platform's application under a delegate that reports, for the termination tests:
//
//     termination_probe [--quit]
//
// Prints "launched" at launch and "terminating" in applicationWillTerminate, each on a line of its
// own. With --quit it quits by itself at launch, as the button does. Once the event loop has
// returned it prints "ended STATUS" and waits for ever, as the installer does while its session
// ends, so a test can send a signal into the end of the process.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/linux_platform.h"

namespace {

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

class ReportingDelegate final : public platform::ApplicationDelegate {
public:
    ReportingDelegate(platform::Application& application, bool quit)
        : application_(application), quit_(quit) {}

    void applicationDidFinishLaunching() override {
        say("launched");
        if (quit_) application_.terminate();
    }
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
    void applicationWillTerminate() override { say("terminating"); }

private:
    platform::Application& application_;
    const bool quit_;
};

}  // namespace

int main(int argc, char** argv) {
    const bool quit = argc > 1 && std::strcmp(argv[1], "--quit") == 0;
    const auto platform = platform::makeLinuxPlatform(argv[0], {}, platform::makeLinuxRunLock({}));
    ReportingDelegate delegate(platform->application(), quit);
    platform->application().setDelegate(&delegate);
    const int status = platform->application().run();
    std::printf("ended %d\n", status);
    std::fflush(stdout);
    for (;;) ::pause();
}
