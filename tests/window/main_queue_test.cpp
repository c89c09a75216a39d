/*
 * Tests the queue that carries work from other threads to the GUI thread: the order of async
 * blocks, the delays of after(), and sync() waiting for its block. Posted blocks run only while
 * the GUI thread turns its event loop, which the tests do with qWaitFor or run(). Because those
 * blocks run one after another on that thread, the lists they fill need no lock.
 */
#include <QTest>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qt_fixture.h"

namespace window_tests {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// In milliseconds, as qWaitFor takes it.
constexpr int waitLimitMs = 20000;

using MainQueueTest = QtFixture;

TEST_F(MainQueueTest, AsyncRunsBlocksInSubmissionOrderAcrossThreads) {
    // Two threads take turns posting, each after the other's post returned: a global order.
    constexpr int turns = 200;
    std::vector<int> ran;
    // The number of steps posted so far, which also says whose turn it is: step 1 waits until the
    // other thread has posted step 0 and stored 1.
    std::atomic<int> posted{0};
    auto post = [&](int step) {
        queue_->async([&ran, step] { ran.push_back(step); });
        posted.store(step + 1);
        posted.notify_all();
    };
    std::thread other([&] {
        for (int step = 1; step < turns; step += 2) {
            // wait() blocks only while the value still equals the one seen, so the loop reads it
            // again and goes on once it has reached this step.
            for (int seen = posted.load(); seen < step; seen = posted.load()) posted.wait(seen);
            post(step);
        }
    });
    // The GUI thread posts the even steps and the other thread the odd ones. The event loop is not
    // turning here, so async() has to return without waiting for its block.
    for (int step = 0; step < turns; step += 2) {
        for (int seen = posted.load(); seen < step; seen = posted.load()) posted.wait(seen);
        post(step);
    }
    other.join();

    // Several producers at once: each one's blocks keep their order.
    constexpr int producers = 4;
    constexpr int perProducer = 500;
    // One list for each producer: the order between producers is left open, only the order within
    // each is checked.
    std::vector<std::vector<int>> byProducer(producers);
    std::vector<std::thread> threads;
    for (int producer = 0; producer < producers; ++producer) {
        threads.emplace_back([&, producer] {
            for (int i = 0; i < perProducer; ++i) {
                queue_->async([&byProducer, producer, i] { byProducer[producer].push_back(i); });
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // Turns the event loop until all 4 times 500 blocks and the 200 alternating ones have run.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& blocks : byProducer) {
                if (blocks.size() < perProducer) return false;
            }
            return ran.size() == turns;
        },
        waitLimitMs));
    std::vector<int> expected(turns);
    for (int step = 0; step < turns; ++step) expected[step] = step;
    EXPECT_EQ(ran, expected);
    std::vector<int> inOrder(perProducer);
    for (int i = 0; i < perProducer; ++i) inOrder[i] = i;
    for (const auto& blocks : byProducer) EXPECT_EQ(blocks, inOrder);
}

// Delays are in seconds. They are asked for in the order late, early, negative, zero, and must
// fire by due time. A negative delay counts as none, so it fires ahead of the zero one asked for
// after it.
TEST_F(MainQueueTest, AfterFromAPlainThreadFiresOnTheGuiThreadOnceItsDelayHasPassed) {
    struct Fired {
        std::string name;
        SteadyClock::duration elapsed;
        bool onMainThread;
    };
    std::vector<Fired> fired;
    std::thread caller([&] {
        const auto asked = SteadyClock::now();
        // The start time and the name are copied into the block, since it runs after the thread
        // and its locals are gone.
        auto record = [&, asked](std::string name) {
            return [&, asked, name] {
                fired.push_back({name, SteadyClock::now() - asked, queue_->isCurrent()});
            };
        };
        queue_->after(0.15, record("late"));
        queue_->after(0.03, record("early"));
        queue_->after(-1, record("negative"));
        queue_->after(0, record("zero"));
    });
    // The thread has ended before the event loop turns, so the timers cannot depend on it.
    caller.join();

    // An assertion, because the loop below indexes four entries.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired.size() == 4; }, waitLimitMs));
    const std::vector<std::pair<std::string, SteadyClock::duration>> expected = {
        {"negative", 0ms}, {"zero", 0ms}, {"early", 30ms}, {"late", 150ms}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(fired[i].name, expected[i].first);
        EXPECT_GE(fired[i].elapsed, expected[i].second);
        EXPECT_TRUE(fired[i].onMainThread);
    }
}

TEST_F(MainQueueTest, SyncFromABackgroundThreadRunsOnTheGuiThreadAndReturnsAfterIt) {
    EXPECT_TRUE(queue_->isCurrent());
    // This and the next flag start at the wrong answer, so a value that is never set fails the
    // test.
    bool callerIsCurrent = true;
    bool ranOnMainThread = false;
    int seenAfterReturn = 0;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        callerIsCurrent = queue_->isCurrent();
        int value = 0;
        queue_->sync([&] {
            ranOnMainThread = queue_->isCurrent();
            value = 42;
        });
        // Read right after sync() returns: 42 shows that the block had finished by then, 0 that
        // the call came back too early.
        seenAfterReturn = value;
        returned = true;
    });
    // Turns the event loop before joining. A join at this point would block the very thread that
    // has to run the block.
    const bool finished = QTest::qWaitFor([&] { return returned.load(); }, waitLimitMs);
    caller.join();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(callerIsCurrent);
    EXPECT_TRUE(ranOnMainThread);
    EXPECT_EQ(seenAfterReturn, 42);
}

// Ends the run while another thread is calling sync(). The block may run or be dropped, but the
// call has to return, and the block must not run on the calling thread.
TEST_F(MainQueueTest, SyncNeverHangsWhenTheEventLoopEnds) {
    RecordingDelegate delegate;
    std::atomic<bool> ranOffMainThread{false};
    std::thread waiting;
    delegate.onLaunch = [&] {
        // Local to onLaunch, which stays until the thread has set it, so the reference does not
        // outlive it.
        std::atomic<bool> calling{false};
        waiting = std::thread([&] {
            calling = true;
            queue_->sync([&] {
                if (!queue_->isCurrent()) ranOffMainThread = true;
            });
        });
        while (!calling) std::this_thread::yield();
        application_->terminate();
    };
    application_->setDelegate(&delegate);
    EXPECT_EQ(application_->run(), 0);
    // Returns only if the waiting sync() was released when the run ended.
    waiting.join();
    EXPECT_FALSE(ranOffMainThread);

    bool ranAfterTheEnd = false;
    // With the run over, sync() comes back without running its block.
    std::thread late([&] { queue_->sync([&] { ranAfterTheEnd = true; }); });
    late.join();
    EXPECT_FALSE(ranAfterTheEnd);
}

}  // namespace
}  // namespace window_tests
