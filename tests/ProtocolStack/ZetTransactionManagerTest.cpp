// The transaction manager: acknowledged ids and their expiry, both halves,
// stopping (waiting for the last transaction, counting acknowledged ids once).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetSemaphore.h"
#include "ProtocolStack/ZetTransactionManager.h"
#include "ZetPacket.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

constexpr ZetTime kS = 1000000000;

class TransactionManager : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(timers.constructed());
        ZetProtocolStackTransportConfig config;
        ZetProtocolStackTransportConfigConstructUnreliable(&config);
        ASSERT_NE(ZetTransactionManagerConstruct(&manager, &config, timers, allocator, allocator, allocator, allocator,
                                                 nullptr, Hold, this),
                  nullptr);
    }
    void TearDown() override { ZetTransactionManagerDestruct(&manager); }

    ZetTransaction *Get(ZetTransactionId id, bool request, bool create = true) {
        return ZetTransactionManagerGetTransaction(&manager, id, request ? ZET_TRUE : ZET_FALSE,
                                                   create ? ZET_TRUE : ZET_FALSE);
    }
    // A received request answered and acknowledged: its id is remembered for the keep time (30 s).
    void Acknowledged(ZetTransactionId id) {
        ZetTransaction *t = Get(id, false);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(ZetTransactionOnRcvdRequest(t));
        ZetTransactionSent(t);
        ZetTransactionOnRcvdResponseAck(t);
        EXPECT_EQ(t->state, ZET_TRANSACTION_RESPONSE_ACKED);
        ZetTransactionRemoveReference(t);
    }
    // True when the half's gate is open, counted exactly once.
    static bool GateOpenOnce(ZetTransactionManagerHalf *half) {
        const bool open = ZetSemaphoreWait(&half->idle, 0) != ZET_FALSE;
        const bool again = ZetSemaphoreWait(&half->idle, 0) != ZET_FALSE;
        if (open)
            ZetSemaphoreRelease(&half->idle);
        if (again)
            ZetSemaphoreRelease(&half->idle);
        return open && !again;
    }
    static void Hold(void *self, ZetBool held) {
        auto *s = static_cast<TransactionManager *>(self);
        (held ? s->taken : s->released)++;
    }

    ZetTestAllocator allocator;
    ZetTestTimerManager timers{allocator};
    ZetTransactionManager manager;
    std::atomic<int> taken{0};
    std::atomic<int> released{0};
};

TEST_F(TransactionManager, AcknowledgedIdsAreForgottenAfterTheirKeepTime) {
    ZetLogCapture log;
    Acknowledged(1);
    timers.advance(10 * kS);
    Acknowledged(2);
    EXPECT_EQ(manager.server.live, 2u);
    EXPECT_EQ(taken.load(), 1);
    // A repeated request finds the id without a transaction: a duplicate.
    EXPECT_EQ(Get(1, false), nullptr);
    EXPECT_EQ(Get(2, false, false), nullptr);

    timers.advance(20 * kS - 1); // 1 ns before the first id's expiry
    EXPECT_EQ(Get(1, false), nullptr);
    timers.advance(1);
    ZetTransaction *again = Get(1, false); // forgotten at this lookup: a new transaction
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->state, ZET_TRANSACTION_NEW_PEER_REQUEST);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Trans mgr removed dead response 1. (count = 1, acked = 1)"), 1u);
    EXPECT_EQ(Get(2, false), nullptr);
    EXPECT_EQ(manager.server.live, 2u);

    timers.advance(10 * kS);
    EXPECT_EQ(Get(3, false, false), nullptr); // any server lookup forgets what expired
    EXPECT_EQ(manager.server.live, 1u);
    EXPECT_TRUE(ZetTransactionOnRcvdRequest(again));
    ZetTransactionNoResponse(again); // the application declines: the entry goes
    ZetTransactionRemoveReference(again);
    EXPECT_EQ(manager.server.live, 0u);
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(released.load(), 1);
    EXPECT_TRUE(GateOpenOnce(&manager.server));
    ZetTransactionManagerStop(&manager);
}

TEST_F(TransactionManager, OneIdLivesOnceOnEachHalf) {
    ZetTransaction *mine = Get(7, true);
    ZetTransaction *theirs = Get(7, false);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(mine, theirs);
    EXPECT_TRUE(mine->isRequest);
    EXPECT_FALSE(theirs->isRequest);
    ZetTransaction *same = Get(7, true);
    EXPECT_EQ(same, mine); // the second lookup hands out the same transaction
    ZetTransactionRemoveReference(same);
    EXPECT_EQ(taken.load(), 2); // one per half

    ZetTransactionSendFailed(mine); // finished and removed from the client half only
    EXPECT_EQ(Get(7, true, false), nullptr);
    ZetTransaction *still = Get(7, false, false);
    EXPECT_EQ(still, theirs);
    ZetTransactionRemoveReference(still);
    EXPECT_EQ(manager.client.live, 0u);
    EXPECT_EQ(manager.server.live, 1u);
    EXPECT_EQ(released.load(), 1);
    ZetTransactionRemoveReference(mine);

    ZetTransactionManagerStop(&manager);
    EXPECT_EQ(Get(8, true), nullptr); // a stopped manager creates nothing
    ZetTransactionRemoveReference(theirs);
    EXPECT_EQ(released.load(), 2);
}

struct Outcome {
    std::mutex lock;
    std::vector<std::string> events;
    void Add(const std::string &e) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(e);
    }
};

TEST_F(TransactionManager, StopWaitsForTheLastTransactionToLeave) {
    struct Blocker {
        ZetSemaphore inside, leave;
        Outcome outcome;
    } b;
    ZetSemaphoreConstruct(&b.inside);
    ZetSemaphoreConstruct(&b.leave);
    ZetTransaction *t = Get(3, true);
    ASSERT_NE(t, nullptr);
    // The response callback runs on another thread and holds the transaction in the table.
    ZetTransactionSetResponseCallback(
        t,
        [](ZetTransaction *, const ZetResponse *, void *data) {
            auto *blocker = static_cast<Blocker *>(data);
            ZetSemaphoreRelease(&blocker->inside);
            ZetSemaphoreWait(&blocker->leave, ZET_TIME_INFINITE);
            blocker->outcome.Add("callback returned");
        },
        &b);
    ZetTransactionSent(t);
    ZetResponse response;
    ASSERT_NE(ZetResponseConstructCStr(&response, "<ok></ok>", 3, allocator), nullptr);
    std::thread receiver([&] { ZetTransactionOnRcvdResponse(t, &response); });
    ZetSemaphoreWait(&b.inside, ZET_TIME_INFINITE);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        ZetTransactionManagerStop(&manager);
        stopped = true;
        b.outcome.Add("stop returned");
    });
    EXPECT_FALSE(stopped.load()); // the gate cannot open while the transaction is still in the table
    ZetSemaphoreRelease(&b.leave);
    receiver.join();
    stopper.join();
    EXPECT_EQ(b.outcome.events, (std::vector<std::string>{"callback returned", "stop returned"}));
    EXPECT_EQ(manager.client.live, 0u);
    ZetTransactionRemoveReference(t);
    ZetResponseDestruct(&response);
    ZetSemaphoreDestruct(&b.inside);
    ZetSemaphoreDestruct(&b.leave);
}

TEST_F(TransactionManager, StopCountsAcknowledgedIdsOutOnce) {
    std::vector<std::string> calls;
    Acknowledged(4);
    ZetTransaction *pending[2] = {Get(10, true), Get(11, true)};
    for (ZetTransaction *t : pending) {
        ZetTransactionSetResponseCallback(
            t, [](ZetTransaction *tr, const ZetResponse *r, void *c) {
                static_cast<std::vector<std::string> *>(c)->push_back(std::to_string(tr->id) + (r ? " response" : " null"));
            }, &calls);
        ZetTransactionSent(t);
    }
    EXPECT_EQ(taken.load(), 2);
    ZetTransactionManagerStop(&manager);
    // Each client learns of the stop before Stop returns; the acknowledged id is gone at once.
    EXPECT_EQ(calls, (std::vector<std::string>{"10 null", "11 null"}));
    EXPECT_EQ(manager.server.live, 0u);
    EXPECT_EQ(released.load(), 2);
    EXPECT_TRUE(GateOpenOnce(&manager.server));

    // The peer repeats the request after the keep time: nothing is counted out again.
    timers.advance(31 * kS);
    EXPECT_EQ(Get(4, false), nullptr);
    EXPECT_EQ(manager.server.live, 0u);
    EXPECT_EQ(released.load(), 2);
    EXPECT_TRUE(GateOpenOnce(&manager.server));
    for (ZetTransaction *t : pending)
        ZetTransactionRemoveReference(t);
}

} // namespace
