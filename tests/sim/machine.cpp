#include "tests/sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

Machine* theMachine = nullptr;

}  // namespace

Machine::Machine(const std::string& image, std::function<double()> clock) : fs(image, std::move(clock)) {
    if (theMachine) {
        std::fputs("simulate: one machine at a time\n", stderr);
        std::abort();
    }
    theMachine = this;
    fs.beforeOperation = [this] { preempt(); };
}

Machine::~Machine() { theMachine = nullptr; }

Machine& machine() {
    if (!theMachine) {
        std::fputs("simulate: the platform was called with no machine\n", stderr);
        std::abort();
    }
    return *theMachine;
}

ProcessState& Machine::current() {
    if (scheduler && scheduler->current()) {
        const auto found = processes.find(scheduler->current()->process());
        if (found != processes.end()) return *found->second;
    }
    return ambient;
}

void Machine::preempt() {
    if (!scheduler || !scheduler->current() || quiet_ > 0) return;
    if (onPreempt)
        onPreempt();
    else
        scheduler->yield();
}

int& Machine::errorNumber() {
    if (scheduler && scheduler->current()) return scheduler->current()->errorNumber;
    return ambientError_;
}

bool Machine::isLocked(std::uint64_t folder) const {
    return std::any_of(locks.begin(), locks.end(),
                       [folder](const auto& entry) { return entry.second.held && entry.second.folder == folder; });
}

void Machine::releaseLocksOf(int pid) {
    bool released = false;
    for (auto lock = locks.begin(); lock != locks.end();) {
        if (lock->second.pid != pid) {
            ++lock;
            continue;
        }
        released = released || lock->second.held;
        lock = locks.erase(lock);
    }
    if (!released || !scheduler) return;
    for (Thread* waiter : lockWaiters) scheduler->wake(*waiter);
}

// Every seed serves the same image, so its digest is worked out once per program.
const platform::Sha256::Digest& Machine::imageDigest() {
    static const std::string* hashed = nullptr;
    static platform::Sha256::Digest digest{};
    if (hashed != &fs.image()) {
        platform::Sha256 hash;
        hash.update(fs.image().data(), fs.image().size());
        digest = hash.finalize();
        hashed = &fs.image();
    }
    return digest;
}

}  // namespace sim
