#include "dispatch_qt.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest single timer interval; a later deadline re-arms on expiry. Keeps the milliseconds in an
// int, as QTimer takes them.
constexpr auto longestInterval = std::chrono::hours(24);
// A longer delay (or one that is not a number) is taken as this; a century is "never" here.
constexpr double longestDelaySeconds = 100.0 * 365 * 24 * 3600;

// Blocks wait in our own FIFO, under our own mutex; each posted event runs the oldest one. Posting
// while holding the mutex keeps the FIFO and Qt's event queue in the same order, and the hand-over
// is visible to ThreadSanitizer, which cannot see Qt's internal locks.
class QtMainQueue final : public MainQueue {
public:
    QtMainQueue() : guiThread_(QCoreApplication::instance()->thread()), context_(*this) {
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &context_,
                         [this] { endLoop(); });
    }

    ~QtMainQueue() override { endLoop(); }

    void async(Block block) override {
        std::lock_guard guard(mutex_);
        blocks_.push_back(std::move(block));
        QCoreApplication::postEvent(&context_, new QEvent(QEvent::User));
    }

    void after(double seconds, Block block) override {
        seconds = std::min(seconds > 0 ? seconds : 0.0, longestDelaySeconds);
        const auto deadline =
            SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>(seconds));
        async([this, deadline, block = std::move(block)]() mutable {
            arm(deadline, std::move(block));
        });
    }

    void sync(Block block) override {
        if (isCurrent()) {
            std::fputs("MainQueue::sync must not be called on the main thread\n", stderr);
            std::abort();
        }
        // Shared with the posted block; the caller gives up once the loop has ended, and a block
        // that has not started by then never starts.
        struct Call {
            bool started = false;
            bool done = false;
            bool abandoned = false;
        };
        auto call = std::make_shared<Call>();
        std::unique_lock lock(mutex_);
        if (loopEnded_) return;
        blocks_.push_back([this, call, &block] {
            {
                std::lock_guard guard(mutex_);
                if (call->abandoned) return;
                call->started = true;
            }
            block();
            std::lock_guard guard(mutex_);
            call->done = true;
            finished_.notify_all();
        });
        QCoreApplication::postEvent(&context_, new QEvent(QEvent::User));
        finished_.wait(lock, [&] { return call->done || (loopEnded_ && !call->started); });
        if (!call->done) call->abandoned = true;
    }

    bool isCurrent() const override { return QThread::currentThread() == guiThread_; }

private:
    class Context final : public QObject {
    public:
        explicit Context(QtMainQueue& queue) : queue_(queue) {}

    protected:
        // Only our posted events arrive here; the event itself is not read before the lock is
        // taken, as it was made on the posting thread.
        void customEvent(QEvent*) override { queue_.runOldest(); }

    private:
        QtMainQueue& queue_;
    };

    void runOldest() {
        Block block;
        {
            std::lock_guard guard(mutex_);
            if (blocks_.empty()) return;
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        block();
    }

    // On the GUI thread: runs block at deadline, re-arming when the timer fired early or the
    // deadline lies beyond one interval.
    void arm(SteadyClock::time_point deadline, Block block) {
        const auto remaining = deadline - SteadyClock::now();
        if (remaining <= SteadyClock::duration::zero()) {
            block();
            return;
        }
        const auto interval = std::min<SteadyClock::duration>(remaining, longestInterval);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(interval);
        QTimer::singleShot(static_cast<int>(ms.count()), Qt::PreciseTimer, &context_,
                           [this, deadline, block = std::move(block)]() mutable {
                               arm(deadline, std::move(block));
                           });
    }

    void endLoop() {
        std::lock_guard guard(mutex_);
        loopEnded_ = true;
        finished_.notify_all();
    }

    QThread* const guiThread_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<Block> blocks_;
    bool loopEnded_ = false;
    Context context_;
};

}  // namespace

std::unique_ptr<MainQueue> makeQtMainQueue() { return std::make_unique<QtMainQueue>(); }

}  // namespace platform
