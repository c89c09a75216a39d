/*
 * Declares the object through which the program under test reaches its simulated surroundings. The
 * program sees the platform interfaces, while the simulation gets the concrete main queue and
 * application through main() and app(). The parts live as long as this object.
 */
#pragma once

#include <memory>
#include <optional>

#include "platform/platform.h"
#include "tests/sim/http_sim.h"
#include "tests/sim/queues_sim.h"
#include "tests/sim/toolkit_sim.h"

namespace sim {

// The platform of one simulated process: its main queue and event loop, the user-initiated queue,
// the virtual clock, the toolkit, URL loading and the workspace, and the user's folders.
class SimPlatform final : public platform::Platform {
public:
    SimPlatform(Scheduler& scheduler, Random& choices, ProcessState& process, Server& server, Traffic traffic,
                std::unique_ptr<platform::Workspace> workspace, std::unique_ptr<platform::RunLock> runLock,
                std::optional<Path> home, std::string secret, Misuse misuse,
                std::function<AlertAnswer(const std::string&)> answer);

    platform::MainQueue& mainQueue() override { return mainQueue_; }
    platform::Queue& userInitiatedQueue() override { return userInitiated_; }
    platform::Clock& clock() override { return clock_; }
    platform::Application& application() override { return application_; }
    platform::Http& http() override { return http_; }
    // Dereferenced without a check, as is the run lock below: the constructor needs a real object
    // for each.
    platform::Workspace& workspace() override { return *workspace_; }
    platform::RunLock& runLock() override { return *runLock_; }
    std::unique_ptr<platform::OperationQueue> makeOperationQueue() override;
    std::optional<Path> applicationSupportDirectory() override;
    std::optional<Path> homeDirectory() override { return home_; }

    // The concrete type, for setThread, runLoop and endLoop, which are not overrides of the
    // interface.
    SimMainQueue& main() { return mainQueue_; }
    SimApplication& app() { return application_; }

private:
    // Held by reference, so the scheduler and the process state must outlive this object.
    Scheduler& scheduler_;
    ProcessState& process_;
    // Must stay above application_, which is built with a reference to it: members are built in
    // the order of their declaration.
    SimMainQueue mainQueue_;
    SimQueue userInitiated_;
    SimClock clock_;
    SimApplication application_;
    SimHttp http_;
    std::unique_ptr<platform::Workspace> workspace_;
    std::unique_ptr<platform::RunLock> runLock_;
    std::optional<Path> home_;
};

}  // namespace sim
