/*
 * Answers queries for running copies from the test's script and notes quits and opens. A query's
 * position among all queries picks its list, whatever bundle identifier it names, and the copies
 * handed out report terminate() into the workspace's own vector.
 */
#include "tests/support/fake_workspace.h"

namespace testing_support {

namespace {

class FakeRunningApplication final : public platform::RunningApplication {
public:
    FakeRunningApplication(int processIdentifier, std::vector<int>& terminated)
        : processIdentifier_(processIdentifier), terminated_(terminated) {}

    int processIdentifier() const override { return processIdentifier_; }
    void terminate() override { terminated_.push_back(processIdentifier_); }

private:
    const int processIdentifier_;
    std::vector<int>& terminated_;
};

}  // namespace

std::vector<std::unique_ptr<platform::RunningApplication>> FakeWorkspace::runningApplications(
    const std::string& bundleIdentifier) {
    const std::size_t index = queriedIdentifiers.size();
    queriedIdentifiers.push_back(bundleIdentifier);
    // Runs before the script is read, so the hook can still change what this query returns.
    if (whileQuerying) whileQuerying(index);
    std::vector<std::unique_ptr<platform::RunningApplication>> copies;
    if (runningPerQuery.empty()) return copies;
    // With two lists, queries 0, 1 and 2 read lists 0, 1 and 1. The empty check above keeps size()
    // - 1 from wrapping.
    for (const int identifier : runningPerQuery[std::min(index, runningPerQuery.size() - 1)])
        copies.push_back(std::make_unique<FakeRunningApplication>(identifier, terminated));
    return copies;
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
