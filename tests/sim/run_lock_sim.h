#pragma once

#include "platform/run_lock.h"

namespace sim {

class World;
struct Process;

// One run at a time for a user and a working directory, kept by the world for every process: the
// contract of platform/run_lock.h, with the holder's answers run on its main queue.
class SimRunLock final : public platform::RunLock {
public:
    SimRunLock(World& world, Process& process) : world_(world), process_(process) {}

    State take() override;
    Reply ask(double seconds) override;
    void serve(std::function<Reply()> answer) override;

private:
    World& world_;
    Process& process_;
};

}  // namespace sim
