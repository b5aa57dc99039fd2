/*
 * Exercises a bounded first-in, first-out queue of raw pointers, both from one thread and with
 * several threads blocked in it. The blocking tests share one pattern: helper threads enter a push
 * or pop, the main thread polls the condition's waiter count until they are parked, then makes the
 * one call that should release them and joins them before checking results. Stopping is one-way in
 * these tests: pushes fail from then on, while pops still drain what is queued. The closing log
 * test runs on a single thread and compares captured debug lines with the calls that produced
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "Os/ZetQueue.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Makes a recognisable pointer out of a number. The tests only compare these values and never
// dereference them, so no storage stands behind them.
void *Item(uintptr_t n) {
    return reinterpret_cast<void *>(n);
}

struct QueueFixture : ::testing::Test {
    ZetTestAllocator allocator;
    ZetQueue queue;
    // Tells TearDown whether there is a queue to destruct. It stays false in a test that builds
    // its own local queue, and also when construction fails, because the assertion leaves Make
    // before the flag is set.
    bool made = false;

    void Make(ZetSizeT capacity) {
        ASSERT_EQ(ZetQueueConstruct(&queue, capacity, allocator), &queue);
        made = true;
    }
    void TearDown() override {
        if (made)
            ZetQueueDestruct(&queue);
    }
    // Returns once `count` threads are parked in the condition.
    void WaitForWaiters(ZetCondition *condition, int count) {
        // The count is read under the queue's own mutex because the waiting threads change it
        // under that mutex. The mutex is dropped between polls so that those threads can get in
        // and park. The comparison is exact, so the caller must pass a count that will be reached
        // and then hold still, or the loop never ends.
        for (;;) {
            ZetConditionMutexAcquire(&queue.mutex);
            int waiting = condition->waiterCount;
            ZetConditionMutexRelease(&queue.mutex);
            if (waiting == count)
                return;
            std::this_thread::yield();
        }
    }
};

// Covers the four combinations of holding an item or not and being stopped or not. Item(99) is a
// marker: where it is also the expected item, the pop must leave the caller's variable untouched.
TEST_F(QueueFixture, TryPopReportsEveryStatus) {
    struct Case {
        int queued;
        bool stop;
        ZetQueueStatus status;
        void *item;
    } cases[] = {
        {0, false, ZET_QUEUE_STATUS_EMPTY, Item(99)},
        {1, false, ZET_QUEUE_STATUS_OK, Item(1)},
        {1, true, ZET_QUEUE_STATUS_STOPPED, Item(1)},
        {0, true, ZET_QUEUE_STATUS_STOPPED_AND_EMPTY, Item(99)},
    };
    // Each row gets a fresh queue, so neither a stop nor a leftover item carries over into the
    // next row.
    for (const Case &c : cases) {
        ZetQueue q;
        ASSERT_EQ(ZetQueueConstruct(&q, 4, allocator), &q);
        for (int i = 0; i < c.queued; ++i)
            ASSERT_TRUE(ZetQueueTryPush(&q, Item(i + 1)));
        if (c.stop)
            ZetQueueStop(&q);
        void *item = Item(99);
        // STOPPED still delivers an item: with one queued and the queue stopped, the pop yields
        // Item(1). Only the two empty statuses deliver nothing.
        EXPECT_EQ(ZetQueueTryPop(&q, &item), c.status) << ZetQueueStatusGetName(c.status);
        EXPECT_EQ(item, c.item) << ZetQueueStatusGetName(c.status);
        ZetQueueDestruct(&q);
    }
}

TEST_F(QueueFixture, StoppedQueueHandsOutWhatItHoldsThenReportsStoppedAndEmpty) {
    Make(4);
    ASSERT_TRUE(ZetQueuePush(&queue, Item(1)));
    ASSERT_TRUE(ZetQueuePush(&queue, Item(2)));
    ZetQueueStop(&queue);
    EXPECT_TRUE(ZetQueueIsStopped(&queue));
    // Two of the four slots are free here, so the refusals come from the stop and not from a full
    // queue.
    EXPECT_FALSE(ZetQueuePush(&queue, Item(3)));
    EXPECT_FALSE(ZetQueueTryPush(&queue, Item(3)));
    void *item = nullptr;
    // Peeking leaves the item in place, which is why the next pop returns Item(1) again.
    EXPECT_TRUE(ZetQueuePeek(&queue, &item));
    EXPECT_EQ(item, Item(1));
    EXPECT_EQ(ZetQueuePop(&queue, &item), ZET_QUEUE_STATUS_STOPPED);
    EXPECT_EQ(item, Item(1));
    EXPECT_EQ(ZetQueuePop(&queue, &item), ZET_QUEUE_STATUS_STOPPED);
    EXPECT_EQ(item, Item(2));
    // Puts the marker back, since item still holds Item(2) and an unwanted write could otherwise
    // go unnoticed.
    item = Item(99);
    EXPECT_EQ(ZetQueuePop(&queue, &item), ZET_QUEUE_STATUS_STOPPED_AND_EMPTY);
    EXPECT_EQ(item, Item(99));
    EXPECT_FALSE(ZetQueuePeek(&queue, &item));
}

TEST_F(QueueFixture, FullQueueRefusesTryPushAndBlocksPushUntilAPop) {
    Make(2);
    EXPECT_EQ(ZetQueueGetCapacity(&queue), 2u);
    ASSERT_TRUE(ZetQueuePush(&queue, Item(1)));
    ASSERT_TRUE(ZetQueuePush(&queue, Item(2)));
    EXPECT_TRUE(ZetQueueIsFull(&queue));
    EXPECT_FALSE(ZetQueueTryPush(&queue, Item(3)));
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        EXPECT_TRUE(ZetQueuePush(&queue, Item(3)));
        pushed = true;
    });
    // Once the pusher is parked, only a pop or a stop can let it finish, so checking that pushed
    // is still false does not depend on timing.
    WaitForWaiters(&queue.notFull, 1);
    EXPECT_FALSE(pushed.load());
    void *item = nullptr;
    EXPECT_EQ(ZetQueuePop(&queue, &item), ZET_QUEUE_STATUS_OK);
    EXPECT_EQ(item, Item(1));
    pusher.join();
    // The join comes first so that the third push has landed: two items, minus one popped, plus
    // one pushed gives two again.
    EXPECT_EQ(ZetQueueGetSize(&queue), 2u);
    EXPECT_EQ(ZetQueuePop(&queue, &item), ZET_QUEUE_STATUS_OK);
    EXPECT_EQ(item, Item(2));
    EXPECT_EQ(ZetQueuePop(&queue, &item), ZET_QUEUE_STATUS_OK);
    EXPECT_EQ(item, Item(3));
}

TEST_F(QueueFixture, PopBlocksUntilAPush) {
    Make(1);
    void *item = nullptr;
    std::thread popper([&] { EXPECT_EQ(ZetQueuePop(&queue, &item), ZET_QUEUE_STATUS_OK); });
    WaitForWaiters(&queue.notEmpty, 1);
    ASSERT_TRUE(ZetQueuePush(&queue, Item(7)));
    // The popper writes to item on its own thread, and joining it orders that write before the
    // comparison below.
    popper.join();
    EXPECT_EQ(item, Item(7));
}

TEST_F(QueueFixture, StopWakesEveryBlockedPopper) {
    Make(2);
    constexpr int kPoppers = 5;
    // Starts with OK, which is not the expected result, so a popper that stored nothing would fail
    // the check. Each thread writes its own element and the vector is not resized, so the writes
    // need no lock.
    std::vector<ZetQueueStatus> statuses(kPoppers, ZET_QUEUE_STATUS_OK);
    std::vector<std::thread> poppers;
    for (int i = 0; i < kPoppers; ++i) {
        poppers.emplace_back([&, i] {
            void *item = nullptr;
            statuses[i] = ZetQueuePop(&queue, &item);
        });
    }
    // All five must be parked before the stop. A popper arriving later would find the queue
    // already stopped and return without ever having been woken, which would prove nothing about
    // the wake-up.
    WaitForWaiters(&queue.notEmpty, kPoppers);
    ZetQueueStop(&queue);
    for (std::thread &t : poppers)
        t.join();
    for (ZetQueueStatus status : statuses)
        EXPECT_EQ(status, ZET_QUEUE_STATUS_STOPPED_AND_EMPTY);
}

TEST_F(QueueFixture, StopWakesEveryBlockedPusher) {
    Make(1);
    ASSERT_TRUE(ZetQueuePush(&queue, Item(1)));
    constexpr int kPushers = 5;
    std::atomic<int> failed{0};
    std::vector<std::thread> pushers;
    for (int i = 0; i < kPushers; ++i) {
        pushers.emplace_back([&] {
            if (!ZetQueuePush(&queue, Item(2)))
                ++failed;
        });
    }
    WaitForWaiters(&queue.notFull, kPushers);
    ZetQueueStop(&queue);
    for (std::thread &t : pushers)
        t.join();
    EXPECT_EQ(failed.load(), kPushers);
    // Only the original item remains, so none of the five refused pushes slipped its item in.
    EXPECT_EQ(ZetQueueGetSize(&queue), 1u);
}

// The first round pushes three items and pops two; each later round finds one left over and pushes
// two. Ten rounds push 21 items and pop 20 through three slots, so the positions wrap many times
// while order and size must hold.
TEST_F(QueueFixture, SizeFollowsTheRingAcrossWraps) {
    Make(3);
    void *item = nullptr;
    uintptr_t next = 1, expected = 1;
    for (int round = 0; round < 10; ++round) {
        // A refused push does not advance next, so the same number is offered again in the
        // following round and the sequence has no gaps.
        while (ZetQueueTryPush(&queue, Item(next)))
            ++next;
        EXPECT_EQ(ZetQueueGetSize(&queue), 3u);
        ASSERT_EQ(ZetQueueTryPop(&queue, &item), ZET_QUEUE_STATUS_OK);
        EXPECT_EQ(item, Item(expected++));
        ASSERT_EQ(ZetQueueTryPop(&queue, &item), ZET_QUEUE_STATUS_OK);
        EXPECT_EQ(item, Item(expected++));
        EXPECT_EQ(ZetQueueGetSize(&queue), 1u);
        EXPECT_FALSE(ZetQueueIsFull(&queue));
    }
}

TEST_F(QueueFixture, ManyProducersAndConsumersDeliverEveryItemOnce) {
    Make(8);
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 1000;
    std::vector<std::vector<uintptr_t>> received(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            void *item = nullptr;
            ZetQueueStatus status;
            // STOPPED carries an item, so the loop must run on through it. Leaving at the first
            // status other than OK would drop items still queued at the stop.
            while ((status = ZetQueuePop(&queue, &item)) != ZET_QUEUE_STATUS_STOPPED_AND_EMPTY)
                received[c].push_back(reinterpret_cast<uintptr_t>(item));
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                EXPECT_TRUE(ZetQueuePush(&queue, Item((uintptr_t)p * kPerProducer + i + 1)));
        });
    }
    // Producers are joined before the stop, because a stopped queue would refuse their remaining
    // pushes. The stop then lets the consumers drain the queue and leave.
    for (std::thread &t : producers)
        t.join();
    ZetQueueStop(&queue);
    for (std::thread &t : threads)
        t.join();
    std::vector<uintptr_t> all;
    for (auto &r : received)
        all.insert(all.end(), r.begin(), r.end());
    // Arrival order across consumers is not fixed, so the values are sorted first. The right total
    // with every value equal to its index plus one rules out both a lost and a repeated item.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), (size_t)kProducers * kPerProducer);
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], i + 1);
}

TEST(Queue, ConstructFailureLeavesNothingAllocated) {
    ZetTestAllocator allocator;
    ZetQueue queue;
    // With the allocation failing, construction must return null and leave no live block, so there
    // is no queue to destruct afterwards.
    allocator.failNext(1);
    EXPECT_EQ(ZetQueueConstruct(&queue, 4, allocator), nullptr);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
    EXPECT_EQ(ZetQueueConstruct(&queue, 4, nullptr), nullptr);
}

TEST(Queue, StatusNames) {
    EXPECT_STREQ(ZetQueueStatusGetName(0), "OK");
    EXPECT_STREQ(ZetQueueStatusGetName(1), "Stopped");
    EXPECT_STREQ(ZetQueueStatusGetName(2), "Empty");
    EXPECT_STREQ(ZetQueueStatusGetName(3), "Stopped and empty");
    // A number outside the four statuses gets a fallback text instead of a null pointer.
    EXPECT_STREQ(ZetQueueStatusGetName(7), "Invalid queue status");
}

} // namespace

namespace {

// The text %p produces depends on the platform, also for null, so expected lines are built with
// the same conversion instead of being written out.
std::string Hex(const void *p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

TEST(QueueLog, OperationsWriteTheirDebugLines) {
    ASSERT_TRUE(ZetLogInitialize());
    ASSERT_NE(ZetLogRegisterCategory("ZetQueue", "Queue management"), ZET_LOG_CATEGORY_INVALID);
    ASSERT_NE(ZetLogRegisterCategory("ZetMutex", "Mutexes, semaphores, and condition variables"),
              ZET_LOG_CATEGORY_INVALID);
    {
        // The inner scope ends the capture, queue and allocator before logging is shut down.
        ZetTestAllocator allocator;
        ZetQueue queue;
        ASSERT_EQ(ZetQueueConstruct(&queue, 1, allocator), &queue);
        // Capturing starts after construction, so the expected lists begin with the first push.
        ZetLogCapture capture;
        void *item = nullptr;
        ZetQueuePush(&queue, Item(1));
        // The single slot is taken, so this push is refused and its line ends in "error".
        ZetQueueTryPush(&queue, Item(2));
        ZetQueuePeek(&queue, &item);
        ZetQueuePop(&queue, &item);
        // The variable still holds Item(1) from the pop before, yet the expected line shows null:
        // the log must not present a stale value as a delivered item.
        ZetQueueTryPop(&queue, &item);
        ZetQueuePeek(&queue, &item);
        ZetQueueStop(&queue);
        // This blocking pop has to follow the stop. On an empty queue that is still running it
        // would wait forever, as there is no second thread to push.
        ZetQueuePop(&queue, &item);
        const std::string q = Hex(&queue), one = Hex(Item(1)), two = Hex(Item(2)), none = Hex(nullptr);
        std::vector<std::string> queueLines, functions;
        for (const ZetLogCapture::Entry &e : capture.entries()) {
            if (e.category == "ZetQueue") {
                queueLines.push_back(e.message);
                functions.push_back(e.function);
            }
        }
        EXPECT_EQ(queueLines, (std::vector<std::string>{
                                  "Pushing item " + one + " onto queue " + q + ": success",
                                  "Trying to push item " + two + " onto queue " + q + ": error",
                                  "Peeking at item from queue " + q + ": ok; *item=" + one,
                                  "Popping item from queue " + q + ": OK; *item=" + one,
                                  "Trying to pop item from queue " + q + ": Empty; *item=" + none,
                                  "Peeking at item from queue " + q + ": no item; *item=" + none,
                                  "Stopping queue " + q,
                                  "Popping item from queue " + q + ": Stopped and empty; *item=" + none,
                              }));
        EXPECT_EQ(functions, (std::vector<std::string>{"ZetQueuePush", "ZetQueueTryPush", "ZetQueuePeek",
                                                       "ZetQueuePop", "ZetQueueTryPop", "ZetQueuePeek",
                                                       "ZetQueueStop", "ZetQueuePop"}));
        // The push and the pop each notified a condition; stop woke "not
        // full", then "not empty".
        size_t notifies = 0;
        std::vector<std::string> notifyAll;
        for (const ZetLogCapture::Entry &e : capture.entries()) {
            if (e.category != "ZetMutex")
                continue;
            EXPECT_EQ(e.file, "ZetConditionInline");
            EXPECT_EQ(e.level, ZET_LOG_LEVEL_DEBUG);
            notifies += e.function == "ZetConditionNotify" ? 1 : 0;
            if (e.function == "ZetConditionNotifyAll")
                notifyAll.push_back(e.message);
        }
        // Only the successful push and the successful pop count; the refused push and the pops
        // that found nothing notify nobody.
        EXPECT_EQ(notifies, 2u);
        EXPECT_EQ(notifyAll, (std::vector<std::string>{"x=" + Hex(&queue.notFull) + ", waiterCount=0",
                                                       "x=" + Hex(&queue.notEmpty) + ", waiterCount=0"}));
        ZetQueueDestruct(&queue);
    }
    ZetLogUninitialize();
}

} // namespace
