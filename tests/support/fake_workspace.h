#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/workspace.h"

namespace testing_support {

// Running copies from a script: each query returns the next list of runningPerQuery (the last one
// repeats). Quit requests and open requests are recorded; an open completes at once unless
// holdOpenCompletion is set.
class FakeWorkspace final : public platform::Workspace {
public:
    std::vector<platform::RunningApplication> runningApplications(const std::string& bundleIdentifier) override;
    void terminate(const platform::RunningApplication& application) override;
    void openApplication(const platform::Path& bundle, std::function<void(bool)> completion) override;

    std::vector<std::vector<platform::RunningApplication>> runningPerQuery;
    std::vector<std::string> queriedIdentifiers;
    std::vector<int> terminated;
    std::vector<platform::Path> opened;
    bool holdOpenCompletion = false;
    bool openSucceeds = true;
    std::function<void(bool)> heldCompletion;
};

}  // namespace testing_support
