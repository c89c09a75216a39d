/*
 * Sets up the folders and globals the unit tests run with. The main queue runs on virtual time,
 * but operation queues are real threaded ones, so runOn blocks the test until its operation has
 * finished.
 */
#include "tests/support/test_platform.h"

#include <future>

#include "app/config.h"
#include "platform/queues_threads.h"

namespace testing_support {

// home is built from root, which is declared before it and so already exists here.
TestPlatform::TestPlatform() : home(root.path() / "home") {
    std::filesystem::create_directories(home / ".local" / "share");
}

std::unique_ptr<platform::OperationQueue> TestPlatform::makeOperationQueue() {
    return platform::makeThreadOperationQueue();
}

void runOn(platform::OperationQueue& queue, const std::function<void()>& block) {
    std::promise<void> done;
    queue.addOperation([&] {
        block();
        done.set_value();
    });
    // The operation refers to block and done in this frame, so the frame has to last until it has
    // run.
    done.get_future().wait();
}

void setTestGlobals(const platform::Path& tools, const platform::Path& applications) {
    teamID = "QRV0000001";
    appName = "Tavrino";
    appBundleID = "local.quorvel.launcher";
    baseURL = "https://downloads.test/downloads/";
    supportEmail = "help@quorvel.test";
    toolDir = tools.string();
    systemApplications = applications.string();
}

}  // namespace testing_support
