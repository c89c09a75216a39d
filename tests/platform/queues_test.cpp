// The thread queues know their own blocks: what the stages' queue checks stand on.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "platform/queues_threads.h"

namespace {

TEST(QueuesTest, EachQueueIsCurrentOnlyInsideItsOwnBlocks) {
    const auto pool = platform::makeThreadPoolQueue(2);
    const auto operations = platform::makeThreadOperationQueue();
    operations->setMaxConcurrentOperationCount(1);
    EXPECT_FALSE(pool->isCurrent());
    EXPECT_FALSE(operations->isCurrent());

    std::promise<std::pair<bool, bool>> inPool;
    // Each block asks its own queue first and the other second. A check that merely recognised any
    // worker thread would give true twice and fail.
    pool->async([&] { inPool.set_value({pool->isCurrent(), operations->isCurrent()}); });
    // get() waits until the block has run, so the locals it captured by reference are still alive
    // when it uses them.
    EXPECT_EQ(inPool.get_future().get(), std::make_pair(true, false));

    std::promise<std::pair<bool, bool>> inOperation;
    operations->addOperation([&] { inOperation.set_value({operations->isCurrent(), pool->isCurrent()}); });
    EXPECT_EQ(inOperation.get_future().get(), std::make_pair(true, false));
}

// A queue that goes away still runs, in order, every block already handed to it: the session's
// last events and the completion of a transfer cancelled at the end.
TEST(QueuesTest, ADestroyedQueueRunsEveryBlockAlreadyAdded) {
    for (const int limit : {1, 4}) {
        SCOPED_TRACE(limit);
        std::vector<int> order;
        std::atomic<int> ran{0};
        {
            const auto operations = platform::makeThreadOperationQueue();
            operations->setMaxConcurrentOperationCount(limit);
            for (int index = 0; index < 200; ++index) {
                operations->addOperation([&, index] {
                    if (limit == 1) order.push_back(index);
                    ++ran;
                });
            }
        }
        EXPECT_EQ(ran, 200);
        if (limit == 1) {
            ASSERT_EQ(order.size(), 200u);
            for (int index = 0; index < 200; ++index) EXPECT_EQ(order[static_cast<std::size_t>(index)], index);
        }
    }
}

}  // namespace
