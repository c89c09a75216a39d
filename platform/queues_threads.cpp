#include "queues_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Worker threads taking blocks from one list, in order, at most `limit` at once. Asked to stop, a
// worker still runs every block already added before it ends.
class Workers {
public:
    explicit Workers(int limit) : limit_(limit) {}

    // Every worker is asked to stop first, so that they drain the list together; then each is
    // joined as the vector goes.
    ~Workers() {
        for (auto& thread : threads_) thread.request_stop();
    }

    void add(Block block) {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
        if (idle_ > 0) {
            wake_.notify_one();
        } else if (static_cast<int>(threads_.size()) < limit_) {
            threads_.emplace_back([this](std::stop_token stop) { work(stop); });
        }
    }

    void setLimit(int limit) {
        std::lock_guard lock(mutex_);
        limit_ = limit;
    }

    int limit() const {
        std::lock_guard lock(mutex_);
        return limit_;
    }

    bool isCurrent() const { return RunningBlock::isRunning(this); }

private:
    void work(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, stop, [this] { return !blocks_.empty() && running_ < limit_; });
            --idle_;
            if (blocks_.empty()) return;  // stopping, and every block has run
            Block block = std::move(blocks_.front());
            blocks_.pop_front();
            ++running_;
            lock.unlock();
            {
                const RunningBlock running(this);
                block();
                block = nullptr;
            }
            lock.lock();
            --running_;
            if (!blocks_.empty()) wake_.notify_one();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Block> blocks_;
    int limit_;
    int idle_ = 0;
    int running_ = 0;
    // Last, so that the workers are joined before the list and the lock go.
    std::vector<std::jthread> threads_;
};

class ThreadPoolQueue final : public Queue {
public:
    explicit ThreadPoolQueue(int threads) : workers_(threads) {}
    void async(Block block) override { workers_.add(std::move(block)); }
    bool isCurrent() const override { return workers_.isCurrent(); }

private:
    Workers workers_;
};

class ThreadOperationQueue final : public OperationQueue {
public:
    ThreadOperationQueue() : workers_(defaultLimit) {}
    // A count below 1 selects the default, so -1 gives 4; a limit of 0 would let no block start.
    void setMaxConcurrentOperationCount(int count) override { workers_.setLimit(count < 1 ? defaultLimit : count); }
    int maxConcurrentOperationCount() const override { return workers_.limit(); }
    void addOperation(Block block) override { workers_.add(std::move(block)); }
    bool isCurrent() const override { return workers_.isCurrent(); }

private:
    static constexpr int defaultLimit = 4;
    Workers workers_;
};

class SystemClock final : public Clock {
public:
    double now() const override {
        using namespace std::chrono;
        // Seconds with their fraction. Setting the system's clock shifts them, so a later reading
        // can be smaller than an earlier one.
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
};

}  // namespace

std::unique_ptr<Queue> makeThreadPoolQueue(int threads) { return std::make_unique<ThreadPoolQueue>(threads); }
std::unique_ptr<OperationQueue> makeThreadOperationQueue() { return std::make_unique<ThreadOperationQueue>(); }
std::unique_ptr<Clock> makeSystemClock() { return std::make_unique<SystemClock>(); }

}  // namespace platform
