#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sha256.h"
#include "tests/sim/file_system.h"
#include "tests/sim/scheduler.h"

namespace sim {

// What the simulated system keeps for one process.
struct ProcessState {
    int pid = 0;
    int uid = 0;
    bool alive = true;
    unsigned umask = 022;
    // The file the last write handle it closed left, as that handle hashed it behind its writes.
    struct Followed {
        std::uint64_t inode = 0;
        std::uint64_t changes = 0;
        bool whole = false;  // the hash covered every byte from 0 to the end
    };
    std::optional<Followed> followed;
};

// The simulated machine as the platform's free functions see it: its file systems, the process of
// the thread that calls, the folder locks, the mount table and the system tools. One exists at a
// time; machine() is it.
class Machine {
public:
    Machine(const std::string& image, std::function<double()> clock);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    FileSystem fs;
    // Nothing where the functions are called outside every simulated thread (the contract tests).
    Scheduler* scheduler = nullptr;
    // Whoever calls from outside every thread: the world's own checks and plantings, the tests.
    ProcessState ambient;
    std::map<int, ProcessState*> processes;

    // The process of the calling thread.
    ProcessState& current();
    // A point where the calling thread's step may end, before a system call. Throws Killed in a
    // thread whose process has ended.
    void preempt();

    // The marks of writers' locks on folders: which process marks which folder now.
    struct Lock {
        std::uint64_t folder = 0;
        int pid = 0;
        bool held = false;  // marked
    };
    std::map<int, Lock> locks;
    int nextLock = 1;
    // Whether a process other than pid that may write into folder marks it.
    bool anotherWriterMarks(const Inode& folder, int pid) const;
    void releaseLocksOf(int pid);

    // The system tools; set by the world.
    std::function<platform::ProcessResult(const std::string&, const std::vector<std::string>&, std::stop_token)> runTool;
    std::function<bool(int)> processRunning;
    bool arm64 = false;
    // The image's digest, worked out once: a file that holds exactly the image needs no hashing.
    const platform::Sha256::Digest& imageDigest();
    // Called at each preemption point with the calling thread; may end its step.
    std::function<void()> onPreempt;

    // While one lives, system calls end no step: for what the stages do under a lock of their own
    // (the run log appends under its mutex), since another fiber taking that lock would wait for
    // ever on this one OS thread.
    class Quiet {
    public:
        explicit Quiet(Machine& machine) : machine_(machine) { ++machine_.quiet_; }
        ~Quiet() { --machine_.quiet_; }
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;

    private:
        Machine& machine_;
    };

    // The calling thread's errno: where a failed files call leaves its error.
    int& errorNumber();
    // Keeps error as the calling thread's last one when it is one; returns it.
    int remember(int error) {
        if (error != 0) errorNumber() = error;
        return error;
    }

private:
    int ambientError_ = 0;
    int quiet_ = 0;
};

Machine& machine();

}  // namespace sim
