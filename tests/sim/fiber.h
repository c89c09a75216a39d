#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>

namespace sim {

// One thread of a simulated process: a stack of its own and the place it returns to. Fibers run
// only on the thread that made them, one at a time: a fiber runs from resume() until it suspends
// itself or its body returns.
class Fiber {
public:
    explicit Fiber(std::function<void()> body);
    // The stack goes back to the pool; a fiber that started must have finished.
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // From outside every fiber: runs this one until it suspends or finishes.
    void resume();
    // From within this fiber: back to where resume() was called.
    void suspend();

    bool started() const { return started_; }
    bool finished() const { return finished_; }

private:
    static void entry(unsigned high, unsigned low);
    void run();

    std::function<void()> body_;
    ucontext_t context_{};
    ucontext_t caller_{};
    char* stack_ = nullptr;
    bool started_ = false;
    bool finished_ = false;
    // The sanitizer's view of the two stacks while they take turns.
    void* fakeStack_ = nullptr;
    const void* callerBottom_ = nullptr;
    std::size_t callerSize_ = 0;
};

}  // namespace sim
