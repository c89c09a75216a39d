/*
 * Runs the program's blocks on threads of the simulated scheduler, so that waiting costs virtual
 * time only. The main queue collects blocks and timers, and runLoop on the main thread takes them
 * out one at a time; the other two queues start threads of their own. Each thread they start is
 * tagged with its queue, which is how isCurrent knows it. Once the process is no longer alive, new
 * blocks are dropped silently.
 */
#include "tests/sim/queues_sim.h"

#include <algorithm>

namespace sim {

SimMainQueue::SimMainQueue(Scheduler& scheduler, Random& choices, ProcessState& process, Misuse misuse)
    : scheduler_(scheduler), choices_(choices), process_(process), misuse_(std::move(misuse)) {}

// Before setThread there is nobody to wake; the block then waits until the first runLoop finds it.
void SimMainQueue::post(platform::Block block) {
    blocks_.push_back(std::move(block));
    if (thread_) scheduler_.wake(*thread_);
}

void SimMainQueue::async(platform::Block block) {
    if (!process_.alive) return;
    post(std::move(block));
}

// As the toolkit's queue does it: the deadline is taken now, the timer armed when the block that
// arms it runs.
void SimMainQueue::after(double seconds, platform::Block block) {
    if (!process_.alive) return;
    // With after(2) called at 10 the deadline is 12. If the main thread gets to the posted block
    // only at 13, it runs the caller's block at once and arms no timer.
    const double deadline = scheduler_.now() + std::max(seconds, 0.0);
    post([this, deadline, block = std::move(block)]() mutable {
        if (scheduler_.now() >= deadline) {
            block();
            return;
        }
        timers_.push_back({deadline, nextOrder_++, std::move(block)});
    });
}

void SimMainQueue::sync(platform::Block block) {
    // Waiting here would never end, since only this thread could run the block. The call is
    // reported and the block is not run.
    if (isCurrent()) {
        misuse_("MainQueue::sync on the main thread");
        return;
    }
    if (ended_ || !process_.alive) return;
    // Shared with the posted block, which may still lie in the queue after sync has given up and
    // returned.
    auto call = std::make_shared<Call>();
    call->caller = scheduler_.current();
    calls_.push_back(call);
    // The caller's block is held by reference; that works because sync waits until it is done, and
    // an abandoned call returns before touching it.
    post([this, call, &block] {
        if (call->abandoned) return;
        call->started = true;
        block();
        call->done = true;
        if (call->caller) scheduler_.wake(*call->caller);
    });
    // Takes the call off the list however sync is left, by an exception too, so that endLoop does
    // not wake a caller that is gone.
    struct Forget {
        std::vector<std::shared_ptr<Call>>& calls;
        const std::shared_ptr<Call>& call;
        ~Forget() { std::erase(calls, call); }
    } forget{calls_, call};
    while (!call->done && !(ended_ && !call->started)) scheduler_.block();
    // Reached when the loop ended before the block started. A block that has started is waited for
    // even then, as it uses the caller's variables.
    if (!call->done) call->abandoned = true;
}

bool SimMainQueue::isCurrent() const {
    const Thread* running = scheduler_.current();
    return running && running->queue() == this;
}

void SimMainQueue::runLoop(const std::function<bool()>& done, double wakeAt) {
    // Nothing here clears exiting_, so nested loops all end, one after the other.
    while (!exiting_ && !done()) {
        const double now = scheduler_.now();
        auto due = timers_.end();
        for (auto timer = timers_.begin(); timer != timers_.end(); ++timer) {
            if (timer->at > now) continue;
            // The earliest deadline wins; at equal deadlines, the timer armed first.
            if (due == timers_.end() || timer->at < due->at || (timer->at == due->at && timer->order < due->order))
                due = timer;
        }
        if (!blocks_.empty() || due != timers_.end()) {
            platform::Block block;
            // The seed decides only when both kinds are ready; otherwise no random number is
            // drawn.
            if (due != timers_.end() && (blocks_.empty() || choices_.chance(0.5))) {
                // Moved out and erased before it runs, because the block may arm timers itself and
                // so invalidate the iterator.
                block = std::move(due->block);
                timers_.erase(due);
            } else {
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            block();
            scheduler_.yield();
            continue;
        }
        // Sleeps until the nearest moment of interest: with wakeAt 20 and timers at 15 and 18,
        // until 15. A post wakes it sooner.
        double next = wakeAt;
        for (const Timer& timer : timers_) next = std::min(next, timer.at);
        scheduler_.block(next);
    }
}

void SimMainQueue::exitLoops() {
    exiting_ = true;
    if (thread_) scheduler_.wake(*thread_);
}

void SimMainQueue::endLoop() {
    // Set before the wakes, so that each waiting sync sees it when it looks again.
    ended_ = true;
    for (const auto& call : calls_)
        if (call->caller) scheduler_.wake(*call->caller);
}

SimQueue::SimQueue(Scheduler& scheduler, ProcessState& process, int width)
    : scheduler_(scheduler), process_(process), width_(width) {}

void SimQueue::async(platform::Block block) {
    if (!process_.alive) return;
    pending_.push_back(std::move(block));
    pump();
}

void SimQueue::pump() {
    while (process_.alive && running_ < width_ && !pending_.empty()) {
        // Counted before the thread first runs, so this loop cannot start more than width_ blocks.
        ++running_;
        scheduler_.start(
            process_.pid, "user-initiated",
            [this, block = std::move(pending_.front())] {
                // Gives the place back even if the block throws, and starts the next waiting
                // block.
                struct Done {
                    SimQueue& queue;
                    ~Done() {
                        --queue.running_;
                        queue.pump();
                    }
                } done{*this};
                block();
            },
            this);
        pending_.pop_front();
    }
}

bool SimQueue::isCurrent() const {
    const Thread* running = scheduler_.current();
    return running && running->queue() == this;
}

SimOperationQueue::SimOperationQueue(Scheduler& scheduler, ProcessState& process)
    : scheduler_(scheduler), process_(process) {}

void SimOperationQueue::addOperation(platform::Block block) {
    if (!process_.alive) return;
    operations_.push_back(std::move(block));
    // With a limit of 2 and two workers, the operation just waits for one of them to take it. With
    // the initial -1, every operation adds a worker.
    if (limit_ >= 1 && workers_ >= limit_) return;
    ++workers_;
    scheduler_.start(process_.pid, "operation", [this] { work(); }, this);
}

void SimOperationQueue::work() {
    struct Done {
        int& workers;
        ~Done() { --workers; }
    } done{workers_};
    while (!operations_.empty() && process_.alive) {
        platform::Block operation = std::move(operations_.front());
        operations_.pop_front();
        operation();
        scheduler_.yield();
    }
}

bool SimOperationQueue::isCurrent() const {
    const Thread* running = scheduler_.current();
    return running && running->queue() == this;
}

// A negative time counts as zero and returns without waiting.
void SimClock::sleep(double seconds) {
    const double until = scheduler_.now() + std::max(seconds, 0.0);
    while (scheduler_.now() < until) scheduler_.block(until);
}

}  // namespace sim
