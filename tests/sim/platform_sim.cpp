/*
 * Wires one simulated process to its queues, clock, toolkit and HTTP, which share one scheduler
 * and thus one virtual time.
 */
#include "tests/sim/platform_sim.h"

namespace sim {
namespace {

// As many threads as the platform's pool has.
constexpr int userInitiatedThreads = 4;

}  // namespace

// The callback misuse is copied and not moved, because both the main queue and the application
// need it.
SimPlatform::SimPlatform(Scheduler& scheduler, Random& choices, ProcessState& process, Server& server, Traffic traffic,
                         std::unique_ptr<platform::Workspace> workspace, std::unique_ptr<platform::RunLock> runLock,
                         std::optional<Path> home, std::string secret, Misuse misuse,
                         std::function<AlertAnswer(const std::string&)> answer)
    : scheduler_(scheduler),
      process_(process),
      mainQueue_(scheduler, choices, process, misuse),
      userInitiated_(scheduler, process, userInitiatedThreads),
      clock_(scheduler),
      application_(mainQueue_, misuse, std::move(answer)),
      http_(scheduler, process, server, std::move(traffic), std::move(secret)),
      workspace_(std::move(workspace)),
      runLock_(std::move(runLock)),
      home_(std::move(home)) {}

std::unique_ptr<platform::OperationQueue> SimPlatform::makeOperationQueue() {
    // Each call gives a new queue with its own limit and workers, owned by the caller.
    return std::make_unique<SimOperationQueue>(scheduler_, process_);
}

std::optional<Path> SimPlatform::applicationSupportDirectory() {
    // Without a home there is no such folder; /home/ada gives /home/ada/.local/share.
    if (!home_) return std::nullopt;
    return *home_ / ".local" / "share";
}

}  // namespace sim
