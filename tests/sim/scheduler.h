#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/sim/fiber.h"
#include "tests/sim/random.h"

namespace sim {

// Thrown where a thread of an ended process waits, so that its stack unwinds and every object on
// it is destroyed; the thread's own entry catches it.
struct Killed {};

// One thread of a simulated process: a fiber, the queue whose blocks it runs, and its place in the
// schedule.
class Thread {
public:
    int process() const { return process_; }
    const std::string& name() const { return name_; }
    // The queue object whose blocks this thread runs (nothing for a thread of no queue): what the
    // queues' isCurrent reads.
    const void* queue() const { return queue_; }
    // Its process has ended: the thread unwinds at its next wait.
    bool ending() const { return ending_; }
    // The error of the last files call that failed on this thread, as errno keeps it.
    int errorNumber = 0;

private:
    friend class Scheduler;
    enum class State { runnable, running, blocked, finished };
    Thread(std::uint64_t id, int process, std::string name, const void* queue, std::function<void()> body);

    const std::uint64_t id_;
    const int process_;
    const std::string name_;
    const void* const queue_;
    Fiber fiber_;
    State state_ = State::runnable;
    std::uint64_t ticket_ = 0;  // the timer entry that may wake it: older entries are stale
    bool woken_ = false;
    bool ending_ = false;
};

// Every thread of every simulated process on this one OS thread, with a virtual clock. A step runs
// one runnable thread, picked by the seeded generator, until it yields or blocks; when none is
// runnable, the clock moves on to the next time a thread waits for. No real time passes anywhere.
class Scheduler {
public:
    static constexpr double never = std::numeric_limits<double>::infinity();

    explicit Scheduler(Random& choices);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // A new thread of process, runnable now; body runs on a fiber of its own.
    Thread& start(int process, std::string name, std::function<void()> body, const void* queue = nullptr);

    // Seconds of virtual time since the simulation began.
    double now() const { return now_; }
    // The thread running now; nothing outside every thread.
    Thread* current() const { return current_; }
    std::uint64_t steps() const { return steps_; }

    // In a thread: a point where another thread may run first; the step ends here. Outside every
    // thread it does nothing.
    void yield();
    // In a thread: waits until wake() or until the clock reaches `until`; true when woken. Throws
    // Killed once the thread's process has ended, unless a stack is unwinding already.
    bool block(double until = never);
    // block() for destructors and other places that must not throw: returns false at once in a
    // thread that is ending.
    bool blockQuietly(double until = never);
    // Makes a blocked thread runnable; nothing for one that is not blocked.
    void wake(Thread& thread);
    // Ends every thread of process: threads that never ran are dropped, the others unwind from where
    // they wait, first thing at the next step.
    void endProcess(int process);
    // True while the process has a thread that has not finished.
    bool hasThreads(int process) const;
    // SIGSTOP and SIGCONT: none of a stopped process's threads runs, though its waits still end.
    void stopProcess(int process) { stopped_.insert(process); }
    void continueProcess(int process) { stopped_.erase(process); }

    // One step; false when nothing will ever run again (no thread runnable, none waiting for a time).
    bool step();
    // The next time a waiting thread is due; never when none waits for a time.
    double nextWakeUp();

private:
    struct Timer {
        double at;
        std::uint64_t order;
        std::uint64_t thread;
        std::uint64_t ticket;
        bool operator>(const Timer& other) const { return at != other.at ? at > other.at : order > other.order; }
    };

    void run(Thread& thread);
    void finish(Thread& thread);
    void dropStaleTimers();
    bool suspendCurrent(bool mayThrow);

    Random& choices_;
    double now_ = 0;
    std::uint64_t steps_ = 0;
    std::uint64_t nextId_ = 1;
    std::uint64_t nextOrder_ = 0;
    Thread* current_ = nullptr;
    std::unordered_map<std::uint64_t, std::unique_ptr<Thread>> threads_;
    std::vector<Thread*> runnable_;
    std::set<int> stopped_;
    std::vector<Thread*> unwinding_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
};

}  // namespace sim
