#include "tests/support/fake_workspace.h"

namespace testing_support {

std::vector<platform::RunningApplication> FakeWorkspace::runningApplications(const std::string& bundleIdentifier) {
    const std::size_t index = queriedIdentifiers.size();
    queriedIdentifiers.push_back(bundleIdentifier);
    if (runningPerQuery.empty()) return {};
    return runningPerQuery[std::min(index, runningPerQuery.size() - 1)];
}

void FakeWorkspace::terminate(const platform::RunningApplication& application) {
    terminated.push_back(application.processIdentifier);
}

void FakeWorkspace::openApplication(const platform::Path& bundle, std::function<void(bool)> completion) {
    opened.push_back(bundle);
    if (holdOpenCompletion) {
        heldCompletion = std::move(completion);
        return;
    }
    completion(openSucceeds);
}

}  // namespace testing_support
