/*
 * Works out on whose behalf a simulated system call is made. The constructor registers the one
 * machine that machine() hands out and hooks preempt() into the file system; current() and
 * errorNumber() then pick the state of the scheduler's current thread, or the ambient state
 * outside any thread.
 */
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
    // Quiet objects are counted, so they nest: a step can end here again once the last one is
    // gone.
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

bool Machine::anotherWriterMarks(const Inode& folder, int pid) const {
    for (const auto& [handle, lock] : locks) {
        // A lock counts while its process is still alive and its user could write into the folder.
        if (!lock.held || lock.folder != folder.id || lock.pid == pid) continue;
        const auto process = processes.find(lock.pid);
        if (process == processes.end() || !process->second->alive) continue;
        if (fs.mayChange(folder, process->second->uid)) return true;
    }
    return false;
}

void Machine::releaseLocksOf(int pid) {
    for (auto lock = locks.begin(); lock != locks.end();)
        lock = lock->second.pid == pid ? locks.erase(lock) : std::next(lock);
}

const platform::Sha256::Digest& Machine::imageDigest() {
    static const std::string* hashed = nullptr;
    static platform::Sha256::Digest digest{};
    // Compares the string's address, not its bytes: as long as image() refers to the same string,
    // later calls reuse the digest.
    if (hashed != &fs.image()) {
        platform::Sha256 hash;
        hash.update(fs.image().data(), fs.image().size());
        digest = hash.finalize();
        hashed = &fs.image();
    }
    return digest;
}

}  // namespace sim
