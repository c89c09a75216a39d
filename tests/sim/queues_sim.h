#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch.h"
#include "tests/sim/machine.h"
#include "tests/sim/random.h"
#include "tests/sim/scheduler.h"

namespace sim {

// Where a simulated queue reports a call against its contract (a sync from the main thread).
using Misuse = std::function<void(const std::string& what)>;

// The main queue of one process: its blocks run on the process's main thread, inside the event
// loop that the application object runs (runLoop), one at a time. Due delayed blocks and posted
// ones take turns as the seed picks, each kind in its own order.
class SimMainQueue final : public platform::MainQueue {
public:
    SimMainQueue(Scheduler& scheduler, Random& choices, ProcessState& process, Misuse misuse);

    void async(platform::Block block) override;
    void after(double seconds, platform::Block block) override;
    void sync(platform::Block block) override;
    bool isCurrent() const override;

    // The main thread, once it runs.
    void setThread(Thread* thread) { thread_ = thread; }
    // Main thread: runs blocks until done() holds or every loop is asked to end; done() is looked at
    // after each block and at wakeAt.
    void runLoop(const std::function<bool()>& done, double wakeAt = Scheduler::never);
    // Every loop ends after the block that runs now (what the toolkit's exit does).
    void exitLoops();
    bool exiting() const { return exiting_; }
    // The event loop has ended for good: a sync not yet started never starts.
    void endLoop();

private:
    struct Timer {
        double at;
        std::uint64_t order;
        platform::Block block;
    };
    struct Call {
        bool started = false;
        bool done = false;
        bool abandoned = false;
        Thread* caller = nullptr;
    };

    void post(platform::Block block);

    Scheduler& scheduler_;
    Random& choices_;
    ProcessState& process_;
    Misuse misuse_;
    Thread* thread_ = nullptr;
    std::deque<platform::Block> blocks_;
    std::vector<Timer> timers_;
    std::uint64_t nextOrder_ = 0;
    std::vector<std::shared_ptr<Call>> calls_;
    bool exiting_ = false;
    bool ended_ = false;
};

// The global user-initiated queue: each block on a thread of its own, at most `width` at a time.
class SimQueue final : public platform::Queue {
public:
    SimQueue(Scheduler& scheduler, ProcessState& process, int width);
    void async(platform::Block block) override;
    bool isCurrent() const override;

private:
    void pump();

    Scheduler& scheduler_;
    ProcessState& process_;
    const int width_;
    int running_ = 0;
    std::deque<platform::Block> pending_;
};

// An operation queue: operations on worker threads, at most maxConcurrentOperationCount at once (no
// limit below 1), in the order they were added.
class SimOperationQueue final : public platform::OperationQueue {
public:
    SimOperationQueue(Scheduler& scheduler, ProcessState& process);
    void setMaxConcurrentOperationCount(int count) override { limit_ = count; }
    int maxConcurrentOperationCount() const override { return limit_; }
    void addOperation(platform::Block block) override;
    bool isCurrent() const override;

private:
    void work();

    Scheduler& scheduler_;
    ProcessState& process_;
    int limit_ = -1;
    int workers_ = 0;
    std::deque<platform::Block> operations_;
};

// Wall-clock time on the virtual clock, from a fixed day; sleep waits on it.
class SimClock final : public platform::Clock {
public:
    static constexpr double epoch = 1797811200;  // 2026-12-21T00:00:00Z
    explicit SimClock(Scheduler& scheduler) : scheduler_(scheduler) {}
    double now() const override { return epoch + scheduler_.now(); }
    void sleep(double seconds) override;

private:
    Scheduler& scheduler_;
};

}  // namespace sim
