#pragma once

#include "platform/workspace.h"

namespace sim {

class World;
struct Process;

// The running copies of Tavrino as one process sees them, and opening one.
class SimWorkspace final : public platform::Workspace {
public:
    SimWorkspace(World& world, Process& process) : world_(world), process_(process) {}

    std::vector<std::unique_ptr<platform::RunningApplication>> runningApplications(
        const std::string& bundleIdentifier) override;
    void openApplication(const platform::Path& bundle, std::function<void(bool started)> completion) override;

private:
    World& world_;
    Process& process_;
};

}  // namespace sim
