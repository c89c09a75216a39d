/*
 * Runs simulated threads as fibers, one per step, and moves virtual time when none can run. A
 * started thread waits in runnable_ until step resumes it; yield puts it back there, while block
 * leaves it to wake or to a timer. endProcess marks threads as ending and queues them in
 * unwinding_, which step serves before anything else. threads_ owns the threads while runnable_
 * and unwinding_ hold plain pointers, so a thread must leave those before it is erased.
 */
#include "tests/sim/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace sim {
namespace {

[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "simulate: %s\n", what);
    std::abort();
}

}  // namespace

Thread::Thread(std::uint64_t id, int process, std::string name, const void* queue, std::function<void()> body)
    : id_(id), process_(process), name_(std::move(name)), queue_(queue), fiber_([body = std::move(body)] {
          try {
              body();
          } catch (const Killed&) {
              // The process ended; everything on the stack has been destroyed on the way here.
          }
      }) {}

Scheduler::Scheduler(Random& choices) : choices_(choices) {}

// A suspended fiber still has live objects on its stack, so each started thread must have run to
// its end by now.
Scheduler::~Scheduler() {
    for (auto& [id, thread] : threads_) {
        if (thread->fiber_.started() && !thread->fiber_.finished()) misuse("a thread outlived the simulation");
    }
}

Thread& Scheduler::start(int process, std::string name, std::function<void()> body, const void* queue) {
    const std::uint64_t id = nextId_++;
    auto thread = std::unique_ptr<Thread>(new Thread(id, process, std::move(name), queue, std::move(body)));
    Thread& started = *thread;
    threads_.emplace(id, std::move(thread));
    runnable_.push_back(&started);
    return started;
}

void Scheduler::yield() {
    if (!current_) return;
    if (current_->ending_) {
        // An exception that leaves a destructor during unwinding would end the program, so a yield
        // made there just returns.
        if (std::uncaught_exceptions() == 0) throw Killed{};
        return;
    }
    current_->state_ = Thread::State::runnable;
    runnable_.push_back(current_);
    suspendCurrent(true);
}

bool Scheduler::suspendCurrent(bool mayThrow) {
    Thread& self = *current_;
    self.fiber_.suspend();
    if (self.ending_ && mayThrow && std::uncaught_exceptions() == 0) throw Killed{};
    return !self.ending_;
}

bool Scheduler::block(double until) {
    if (!current_) misuse("a wait outside every simulated thread");
    Thread& self = *current_;
    if (self.ending_) {
        if (std::uncaught_exceptions() == 0) throw Killed{};
        return false;
    }
    self.state_ = Thread::State::blocked;
    self.woken_ = false;
    // The timer carries this ticket. If wake comes first it raises the ticket, and the timer,
    // though still queued, no longer matches.
    ++self.ticket_;
    if (until != never) timers_.push({std::max(until, now_), nextOrder_++, self.id_, self.ticket_});
    suspendCurrent(true);
    return self.woken_;
}

bool Scheduler::blockQuietly(double until) {
    if (!current_) misuse("a wait outside every simulated thread");
    Thread& self = *current_;
    if (self.ending_) return false;
    self.state_ = Thread::State::blocked;
    self.woken_ = false;
    ++self.ticket_;
    if (until != never) timers_.push({std::max(until, now_), nextOrder_++, self.id_, self.ticket_});
    if (!suspendCurrent(false)) return false;
    return self.woken_;
}

void Scheduler::wake(Thread& thread) {
    if (thread.state_ != Thread::State::blocked || thread.ending_) return;
    thread.state_ = Thread::State::runnable;
    thread.woken_ = true;
    ++thread.ticket_;
    runnable_.push_back(&thread);
}

void Scheduler::endProcess(int process) {
    stopped_.erase(process);
    std::vector<std::uint64_t> dropped;
    for (auto& [id, thread] : threads_) {
        if (thread->process_ != process || thread->ending_) continue;
        thread->ending_ = true;
        ++thread->ticket_;
        if (!thread->fiber_.started()) {
            dropped.push_back(id);
            continue;
        }
        // The running thread can't be resumed from here; it meets Killed at its next yield or
        // block.
        if (thread.get() == current_) continue;
        if (thread->state_ == Thread::State::runnable || thread->state_ == Thread::State::blocked)
            unwinding_.push_back(thread.get());
    }
    // The map's order is unspecified; sorting by id keeps the unwinding order the same in every
    // run.
    std::sort(unwinding_.begin(), unwinding_.end(), [](Thread* a, Thread* b) { return a->id_ < b->id_; });
    const auto isEnding = [](Thread* thread) { return thread->ending_; };
    // Must come before the dropped threads are destroyed, because isEnding reads them.
    runnable_.erase(std::remove_if(runnable_.begin(), runnable_.end(), isEnding), runnable_.end());
    for (const std::uint64_t id : dropped) threads_.erase(id);
}

bool Scheduler::hasThreads(int process) const {
    return std::any_of(threads_.begin(), threads_.end(),
                       [process](const auto& entry) { return entry.second->process_ == process; });
}

void Scheduler::run(Thread& thread) {
    current_ = &thread;
    thread.state_ = Thread::State::running;
    thread.fiber_.resume();
    current_ = nullptr;
    // finish destroys the thread, so nothing may use the reference afterwards.
    if (thread.fiber_.finished()) finish(thread);
}

void Scheduler::finish(Thread& thread) {
    thread.state_ = Thread::State::finished;
    threads_.erase(thread.id_);
}

// Without this the clock could jump to a time no thread waits for any more.
void Scheduler::dropStaleTimers() {
    while (!timers_.empty()) {
        const Timer& top = timers_.top();
        const auto found = threads_.find(top.thread);
        if (found != threads_.end() && found->second->ticket_ == top.ticket &&
            found->second->state_ == Thread::State::blocked)
            return;
        timers_.pop();
    }
}

double Scheduler::nextWakeUp() {
    dropStaleTimers();
    return timers_.empty() ? never : timers_.top().at;
}

bool Scheduler::step() {
    if (current_) misuse("a step from within a thread");
    if (!unwinding_.empty()) {
        Thread* thread = unwinding_.front();
        const std::uint64_t id = thread->id_;
        unwinding_.erase(unwinding_.begin());
        run(*thread);
        // An ending thread throws or returns at a wait instead of suspending, so one resume must
        // finish it. The id was copied because run destroys the thread.
        if (threads_.count(id) != 0) misuse("an ending thread waited again");
        return true;
    }
    const auto pickable = [this] {
        return std::any_of(runnable_.begin(), runnable_.end(),
                           [this](Thread* thread) { return stopped_.count(thread->process_) == 0; });
    };
    if (!pickable()) {
        dropStaleTimers();
        if (timers_.empty()) return false;
        const double at = timers_.top().at;
        now_ = std::max(now_, at);
        // All waits due at this time end together, in the order they began: two timers for 5.0
        // with orders 3 and 4 make their threads runnable in that order.
        while (!timers_.empty() && timers_.top().at <= at) {
            const Timer timer = timers_.top();
            timers_.pop();
            const auto found = threads_.find(timer.thread);
            if (found == threads_.end()) continue;
            Thread& thread = *found->second;
            if (thread.ticket_ != timer.ticket || thread.state_ != Thread::State::blocked) continue;
            thread.state_ = Thread::State::runnable;
            ++thread.ticket_;
            runnable_.push_back(&thread);
        }
        // The woken threads may all belong to stopped processes; then the clock goes on to the
        // next timer.
        if (!pickable()) return step();
    }
    std::vector<std::size_t> candidates;
    for (std::size_t index = 0; index < runnable_.size(); ++index)
        if (stopped_.count(runnable_[index]->process_) == 0) candidates.push_back(index);
    // With three runnable threads of which the second is stopped, candidates are 0 and 2, and a
    // draw of 1 picks index 2. Erasing in place keeps the others' order, on which later picks
    // depend.
    const std::size_t index = candidates[static_cast<std::size_t>(choices_.below(candidates.size()))];
    Thread* thread = runnable_[index];
    runnable_.erase(runnable_.begin() + static_cast<std::ptrdiff_t>(index));
    ++steps_;
    run(*thread);
    return true;
}

}  // namespace sim
