/*
 * Connects an installer process to the simulated copies of the application: lookups and launches
 * go to the World with the user id of the process that asks. A found copy is handed out by its
 * pid, and its quit request goes back through the World.
 */
#include "tests/sim/workspace_sim.h"

#include "app/config.h"
#include "tests/sim/world.h"

namespace sim {
namespace {

// Held from the lookup on: its quit request reaches that copy or none.
class SimRunningApplication final : public platform::RunningApplication {
public:
    SimRunningApplication(World& world, Process& asking, int pid) : world_(world), asking_(asking), pid_(pid) {}
    int processIdentifier() const override { return pid_; }
    void terminate() override { world_.quitCopy(pid_, asking_); }

private:
    World& world_;
    Process& asking_;
    const int pid_;
};

}  // namespace

std::vector<std::unique_ptr<platform::RunningApplication>> SimWorkspace::runningApplications(
    const std::string& bundleIdentifier) {
    std::vector<std::unique_ptr<platform::RunningApplication>> running;
    if (bundleIdentifier != appBundleID) return running;
    for (const int pid : world_.runningCopies(process_.state.uid))
        running.push_back(std::make_unique<SimRunningApplication>(world_, process_, pid));
    return running;
}

void SimWorkspace::openApplication(const platform::Path& bundle, std::function<void(bool)> completion) {
    // A dead process opens nothing, and its completion is not called.
    if (!process_.state.alive) return;
    const bool started = world_.openCopy(bundle, process_.state.uid);
    // The completion runs on a thread of the asking process rather than inside this call.
    world_.scheduler().start(process_.pid, "workspace", [completion = std::move(completion), started] { completion(started); });
}

}  // namespace sim
