/*
 * Gives tests a main queue whose clock moves only when told to, through sleep or advance, and a
 * background queue that runs blocks only in drain. Blocks wait in pending_ ordered by due time,
 * and runOneDue takes the first one that is due. Other threads may add blocks, so the mutex guards
 * the shared state, but it is released before a block runs.
 */
#include "tests/support/virtual_main_queue.h"

#include <future>

namespace testing_support {

VirtualMainQueue::VirtualMainQueue() : mainThread_(std::this_thread::get_id()) {}

void VirtualMainQueue::async(platform::Block block) {
    std::lock_guard lock(mutex_);
    // The sequence number breaks ties, so blocks due at the same time run in the order they were
    // added.
    pending_.emplace(std::make_pair(now_, sequence_++), std::move(block));
}

void VirtualMainQueue::after(double seconds, platform::Block block) {
    std::lock_guard lock(mutex_);
    delays_.push_back(seconds);
    pending_.emplace(std::make_pair(now_ + seconds, sequence_++), std::move(block));
}

void VirtualMainQueue::sync(platform::Block block) {
    // On the main thread, waiting for a queued block would never end, since that thread is the one
    // to run it. From another thread, sync returns only once the main thread has run the queue.
    if (isCurrent()) {
        block();
        return;
    }
    std::promise<void> done;
    async([&] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

bool VirtualMainQueue::isCurrent() const { return std::this_thread::get_id() == mainThread_; }

double VirtualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualMainQueue::sleep(double seconds) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
    // Moves the clock without running anything; blocks that became due wait for the next run.
    now_ += seconds;
}

bool VirtualMainQueue::runOneDue() {
    platform::Block block;
    {
        std::lock_guard lock(mutex_);
        auto first = pending_.begin();
        if (first == pending_.end() || first->first.first > now_) return false;
        // Taken out and erased under the lock, then run without it, because the block may itself
        // call async or after, which lock the same mutex.
        block = std::move(first->second);
        pending_.erase(first);
    }
    block();
    return true;
}

int VirtualMainQueue::runUntilIdle() {
    int ran = 0;
    while (runOneDue()) ++ran;
    return ran;
}

void VirtualMainQueue::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + seconds;
    }
    // Steps from one due time to the next, so each block sees the time it was due. From 0 with
    // blocks at 1 and 3, advance(2) runs the first at 1, stops at 2 and leaves the second. If the
    // first calls after(0.5), that block runs at 1.5 in the same call.
    for (;;) {
        runUntilIdle();
        std::lock_guard lock(mutex_);
        auto first = pending_.begin();
        if (first == pending_.end() || first->first.first > target) break;
        now_ = first->first.first;
    }
    {
        std::lock_guard lock(mutex_);
        // A block that slept may have taken the clock past target already, and time must not go
        // back.
        if (now_ < target) now_ = target;
    }
    runUntilIdle();
}

double VirtualMainQueue::nextDelay() const {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return -1;
    return pending_.begin()->first.first - now_;
}

std::size_t VirtualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::vector<double> VirtualMainQueue::delaysRequested() const {
    std::lock_guard lock(mutex_);
    return delays_;
}

std::vector<double> VirtualMainQueue::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void ManualQueue::async(platform::Block block) {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
}

int ManualQueue::drain() {
    int ran = 0;
    for (;;) {
        std::vector<platform::Block> batch;
        {
            std::lock_guard lock(mutex_);
            // Blocks added while a batch runs go into the next one: two blocks of which one adds a
            // third make drain return 3.
            batch.swap(blocks_);
        }
        if (batch.empty()) return ran;
        for (auto& block : batch) {
            // Marks this queue as running for the length of the block, which is what isCurrent()
            // looks at.
            const platform::RunningBlock running(this);
            block();
            ++ran;
        }
    }
}

bool ManualQueue::isCurrent() const { return platform::RunningBlock::isRunning(this); }

std::size_t ManualQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

}  // namespace testing_support
