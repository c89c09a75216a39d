#pragma once

#include <functional>
#include <memory>

namespace platform {

using Block = std::function<void()>;

// The queue of the thread that owns the controls. Blocks run one at a time, in the order they
// were submitted, on the main thread.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Any thread. Runs block later on the main thread.
    virtual void async(Block block) = 0;
    // Any thread. Runs block on the main thread once `seconds` have passed, counted from this call
    // on the monotonic clock.
    virtual void after(double seconds, Block block) = 0;
    // Background threads only. Runs block on the main thread and returns after it has returned.
    virtual void sync(Block block) = 0;
    // True when called on the main thread.
    virtual bool isCurrent() const = 0;
};

// A concurrent queue (the global user-initiated queue).
class Queue {
public:
    virtual ~Queue() = default;
    // Any thread. Runs block later on a thread of the queue.
    virtual void async(Block block) = 0;
    // True when called from within a block that this queue runs.
    virtual bool isCurrent() const = 0;
};

// An operation queue. It runs at most maxConcurrentOperationCount operations at once; with a count
// of 1 it is serial and operations run in the order they were added.
class OperationQueue {
public:
    virtual ~OperationQueue() = default;
    virtual void setMaxConcurrentOperationCount(int count) = 0;
    virtual int maxConcurrentOperationCount() const = 0;
    // Any thread. Runs block later on a thread of the queue.
    virtual void addOperation(Block block) = 0;
    // True when called from within an operation that this queue runs.
    virtual bool isCurrent() const = 0;
};

// The sequence check: each aborts with a message when method is entered off the queue it belongs
// to, so a call from the wrong thread fails loudly in tests instead of racing quietly.
void assertMainThread(const MainQueue& queue, const char* method);
void assertOnQueue(const OperationQueue& queue, const char* method);
void assertOnQueue(const Queue& queue, const char* method);

// Marks the calling thread as running a block of one queue for as long as it lives: what the
// backends' and the test doubles' isCurrent read, for queues that are not tied to one thread.
class RunningBlock {
public:
    explicit RunningBlock(const void* queue) : previous_(current_) { current_ = queue; }
    ~RunningBlock() { current_ = previous_; }
    RunningBlock(const RunningBlock&) = delete;
    RunningBlock& operator=(const RunningBlock&) = delete;

    static bool isRunning(const void* queue) { return current_ == queue; }

private:
    const void* const previous_;
    static inline thread_local const void* current_ = nullptr;
};

// Wall-clock time and pauses of background threads.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds, double precision.
    virtual double now() const = 0;
    // Blocks the calling thread for `seconds`: a background thread, or the main thread while no
    // event loop runs (before it starts, after it has returned).
    virtual void sleep(double seconds) = 0;
};

}  // namespace platform
