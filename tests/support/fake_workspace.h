#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/workspace.h"

namespace testing_support {

// Running copies from a script: each query returns copies with the process identifiers of the next
// list of runningPerQuery (the last one repeats). Quit requests, by the identifier of the copy they
// went to, and open requests are recorded; an open completes at once unless holdOpenCompletion is
// set. The copies must not outlive the workspace.
class FakeWorkspace final : public platform::Workspace {
public:
    std::vector<std::unique_ptr<platform::RunningApplication>> runningApplications(
        const std::string& bundleIdentifier) override;
    void openApplication(const platform::Path& bundle, std::function<void(bool)> completion) override;

    std::vector<std::vector<int>> runningPerQuery;
    std::vector<std::string> queriedIdentifiers;
    std::vector<int> terminated;
    std::vector<platform::Path> opened;
    // Runs at each query before it answers, with the number of queries made before it.
    std::function<void(std::size_t)> whileQuerying;
    bool holdOpenCompletion = false;
    bool openSucceeds = true;
    std::function<void(bool)> heldCompletion;
};

}  // namespace testing_support
