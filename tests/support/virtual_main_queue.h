#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch.h"

namespace testing_support {

// A main queue on virtual time, for the thread that creates it. Nothing runs until the test pumps:
// runUntilIdle() runs what is due now, advance() moves the clock and runs what falls due on the way,
// in deadline order and, for equal deadlines, in submission order. The same object is the clock, so
// pauses of background work move the same virtual time.
class VirtualMainQueue final : public platform::MainQueue, public platform::Clock {
public:
    VirtualMainQueue();

    void async(platform::Block block) override;
    void after(double seconds, platform::Block block) override;
    // On the main thread (work run inline by a test) the block runs at once; from another thread it
    // waits until the test pumps the queue.
    void sync(platform::Block block) override;
    bool isCurrent() const override;

    double now() const override;
    // Moves virtual time; the pause is recorded.
    void sleep(double seconds) override;

    // Runs every block that is due; returns how many ran.
    int runUntilIdle();
    // Moves the clock forward by seconds, running what falls due; then runs what is due.
    void advance(double seconds);
    // Seconds from now until the next pending block, or a negative number when none is pending.
    double nextDelay() const;
    std::size_t pendingCount() const;
    // The delays asked for with after(), in order, and the pauses asked for with sleep().
    std::vector<double> delaysRequested() const;
    std::vector<double> sleeps() const;

    static constexpr double startTime = 1.0e9;  // virtual wall-clock seconds at creation

private:
    bool runOneDue();

    mutable std::recursive_mutex mutex_;
    std::thread::id mainThread_;
    double now_ = startTime;
    std::uint64_t sequence_ = 0;
    std::multimap<std::pair<double, std::uint64_t>, platform::Block> pending_;
    std::vector<double> delays_;
    std::vector<double> sleeps_;
};

// A concurrent queue whose blocks run only when the test drains it, on the test's thread.
class ManualQueue final : public platform::Queue {
public:
    void async(platform::Block block) override;
    // True inside the blocks that drain runs.
    bool isCurrent() const override;
    // Runs queued blocks, also those queued while draining; returns how many ran.
    int drain();
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<platform::Block> blocks_;
};

}  // namespace testing_support
