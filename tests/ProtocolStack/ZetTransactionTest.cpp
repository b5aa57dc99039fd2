// Transactions on the injected clock: every row of the state x event table, the
// round-trip numbers, and a silent datagram peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Os/ZetRandom.h"
#include "ProtocolStack/ZetTransactionManager.h"
#include "ZetPacket.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

constexpr ZetTime kMs = 1000000;

// Calls that take a success flag appear as two events, one for each value. Failure traces print
// the event as its position here, counted from 0, so Sent shows as 2 and Timer as 13.
enum class Ev {
    Queued, WaitConnected, Sent, SendFailed, SendAckedTrue, SendAckedFalse, ConnectTrue, ConnectFalse,
    RcvdResponse, RcvdResponseAck, NoResponse, Shutdown, RcvdRequest, Timer,
};

// The fixed byte behind the spread of retransmission timeouts.
ZetBool FixedRandom(void *context, uint8_t *buffer, ZetSizeT length) {
    // The byte is read through the pointer at each draw, so a test can change the spread between
    // two timeouts by assigning randomByte.
    for (ZetSizeT i = 0; i < length; ++i)
        buffer[i] = *static_cast<uint8_t *>(context);
    return ZET_TRUE;
}

// The fixture plays the manager's owner: Ready, Hold and Responded only count or record what the
// manager and its transactions report, and tests compare those records. SetUp creates no manager;
// each Construct needs a matching Finish, while a test of the statistics functions alone needs
// neither.
class Transaction : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(timers.constructed());
        ZetRandomSetTestSource(FixedRandom, &randomByte);
    }
    // The source holds a pointer to this fixture's randomByte and must not outlive it.
    void TearDown() override { ZetRandomSetTestSource(nullptr, nullptr); }

    // The two sets of defaults lead to different timers: after a first send, the datagram defaults
    // make the request ready again at 2 s, while the stream defaults just wait for the 30 s
    // deadline.
    void Construct(bool reliable) {
        ZetProtocolStackTransportConfig config;
        if (reliable)
            ZetProtocolStackTransportConfigConstructReliable(&config);
        else
            ZetProtocolStackTransportConfigConstructUnreliable(&config);
        // `this` is the user data that Ready and Hold cast back to the fixture.
        ASSERT_NE(ZetTransactionManagerConstruct(&manager, &config, timers, allocator, allocator, allocator, allocator,
                                                 Ready, Hold, this),
                  nullptr);
    }
    // Stop comes first and ends whatever is still in the table, which may call Responded once
    // more. The test's own reference keeps `t` valid through that and is dropped before the
    // manager is destructed. A null `t` is accepted.
    void Finish(ZetTransaction *t) {
        ZetTransactionManagerStop(&manager);
        if (t != nullptr)
            ZetTransactionRemoveReference(t);
        ZetTransactionManagerDestruct(&manager);
    }
    // Only transactions made here report to `calls`. Those on the peer's half get no response
    // callback, so their rows expect an empty list.
    ZetTransaction *Client(ZetTransactionId id = 1) {
        ZetTransaction *t = ZetTransactionManagerGetTransaction(&manager, id, ZET_TRUE, ZET_TRUE);
        EXPECT_NE(t, nullptr);
        ZetTransactionSetResponseCallback(t, Responded, this);
        return t;
    }
    // advanceMs matters to Timer alone; the other events ignore it. RcvdResponse passes the
    // fixture's `response`, which the test must have constructed before.
    void Apply(ZetTransaction *t, Ev e, ZetTime advanceMs = 0) {
        switch (e) {
        case Ev::Queued: ZetTransactionQueued(t); break;
        case Ev::WaitConnected: ZetTransactionWaitConnected(t); break;
        case Ev::Sent: ZetTransactionSent(t); break;
        case Ev::SendFailed: ZetTransactionSendFailed(t); break;
        case Ev::SendAckedTrue: ZetTransactionSendAcked(t, ZET_TRUE); break;
        case Ev::SendAckedFalse: ZetTransactionSendAcked(t, ZET_FALSE); break;
        case Ev::ConnectTrue: ZetTransactionOnConnectComplete(t, ZET_TRUE); break;
        case Ev::ConnectFalse: ZetTransactionOnConnectComplete(t, ZET_FALSE); break;
        case Ev::RcvdResponse: ZetTransactionOnRcvdResponse(t, &response); break;
        case Ev::RcvdResponseAck: ZetTransactionOnRcvdResponseAck(t); break;
        case Ev::NoResponse: ZetTransactionNoResponse(t); break;
        case Ev::Shutdown: ZetTransactionOnManagerShutdown(t); break;
        case Ev::RcvdRequest: ZetTransactionOnRcvdRequest(t); break;
        case Ev::Timer: timers.advance(advanceMs * kMs); break;
        }
    }
    // Counters that changed since `before`, as "name+n" words.
    std::string Changed(const ZetTransactionStatistics &before) {
        // Takes a second snapshot and reports differences only, so counts made while a transaction
        // was being brought to its starting state do not show up.
        ZetTransactionStatistics now;
        ZetTransactionManagerGetStatistics(&manager, &now);
        std::string s;
        // Unchanged counters add nothing, and a space goes before every word but the first. No
        // change at all gives the empty string.
        auto add = [&](const char *name, uint32_t a, uint32_t b) {
            if (a != b)
                s += std::string(s.empty() ? "" : " ") + name + "+" + std::to_string(b - a);
        };
// #m turns the field name into the printed word. Words come out in the order of the lines below,
// so an expected text must follow it: "requestsSent+1 responsesReceived+1", not the reverse.
#define ZET_COUNTER(m) add(#m, before.m, now.m)
        ZET_COUNTER(requestsSent); ZET_COUNTER(requestsResent); ZET_COUNTER(totalRequestResends);
        ZET_COUNTER(requestSendFailures); ZET_COUNTER(responsesReceived); ZET_COUNTER(requestsTimedOut);
        ZET_COUNTER(requestsReceived); ZET_COUNTER(responsesSent); ZET_COUNTER(responsesResent);
        ZET_COUNTER(totalResponseResends); ZET_COUNTER(responseSendFailures); ZET_COUNTER(responsesAcked);
        ZET_COUNTER(responsesTimedOut); ZET_COUNTER(requestsIgnored); ZET_COUNTER(noApplicationResponse);
#undef ZET_COUNTER
        return s;
    }

    static void Ready(ZetTransaction *, void *self) { ++static_cast<Transaction *>(self)->readies; }
    // Taking adds one and releasing subtracts one, so a balance of 0 after Finish shows that each
    // hold was given back.
    static void Hold(void *self, ZetBool held) { static_cast<Transaction *>(self)->holds += held ? 1 : -1; }
    // A null response means the request ended without an answer and is recorded as "null", which
    // keeps it apart from a payload.
    static void Responded(ZetTransaction *, const ZetResponse *r, void *self) {
        static_cast<Transaction *>(self)->calls.push_back(r == nullptr ? "null" : ZetResponseGetContentCStr(r));
    }

    ZetTestAllocator allocator;
    ZetTestTimerManager timers{allocator};
    ZetTransactionManager manager;
    // 0 means no spread: a repeated timeout is then exactly the old estimate. 255 stretches it to
    // the full doubled estimate.
    uint8_t randomByte = 0;
    int readies = 0;
    int holds = 0;
    std::vector<std::string> calls;
    ZetResponse response{};
};

// The events that bring a new transaction to each state (datagram defaults unless noted).
const std::vector<Ev> kPaths[] = {
    {},                                             // 0 new request
    {Ev::WaitConnected},                            // 1
    {Ev::Queued},                                   // 2
    {Ev::Sent},                                     // 3
    {Ev::ConnectTrue},                              // 4
    {},                                             // 5 new request from the peer
    {Ev::RcvdRequest},                              // 6
    {Ev::RcvdRequest, Ev::WaitConnected},           // 7
    {Ev::RcvdRequest, Ev::Queued},                  // 8
    {Ev::RcvdRequest, Ev::Sent},                    // 9
    {Ev::RcvdRequest, Ev::Sent, Ev::RcvdRequest},   // 10
    {Ev::RcvdRequest, Ev::Sent, Ev::RcvdResponseAck}, // 11
    {Ev::Sent, Ev::RcvdResponse},                   // 12
};

// Each row gets a new manager and one transaction with id 1, brought to its starting state by
// kPaths, which is indexed by state number. One event is applied; then the state, callbacks,
// timer, counters, log and table are compared with the row. Stopping the manager at the end checks
// that nothing is reported twice or left held.
TEST_F(Transaction, EveryStateAndEventDoesWhatTheTableSays) {
    // kLive: a lookup returns the transaction. kGone: the id has left the table. kAcked: the id is
    // still counted as live, so a repeat can be recognized, but a lookup returns null.
    enum Place { kLive, kGone, kAcked };
    struct Row {
        uint32_t state;
        Ev event;
        ZetTime advanceMs; // for timer rows: when the timer fires, counted from the transaction's creation
        // Selects the defaults for the whole row, including the events that lead to its starting
        // state.
        bool reliable;
        uint32_t after;
        const char *callback; // "", "null" or the response payload
        int readies;
        bool timer;           // a timer armed afterwards
        Place place;
        // Written as Changed prints it, so the words must be in that function's order.
        const char *counters; // changed statistics
        // Expects exactly one "Unexpected state" message naming the starting state; false expects
        // none. Some listed pairs warn and still finish the transaction, such as Shutdown in state
        // 6.
        bool warning;
    } rows[] = {
        {0, Ev::Queued, 0, false, 2, "", 0, false, kLive, "", false},
        {0, Ev::WaitConnected, 0, false, 1, "", 0, true, kLive, "", false},
        {0, Ev::Sent, 0, false, 3, "", 0, true, kLive, "requestsSent+1", false},
        {0, Ev::SendFailed, 0, false, 12, "", 0, false, kGone, "requestSendFailures+1", false},
        {0, Ev::ConnectTrue, 0, false, 4, "", 1, false, kLive, "", false},
        {0, Ev::ConnectFalse, 0, false, 12, "null", 0, false, kGone, "", false},
        {0, Ev::RcvdResponse, 0, false, 12, "payload", 0, false, kGone, "requestsSent+1 responsesReceived+1", false},
        {1, Ev::ConnectTrue, 0, false, 4, "", 1, false, kLive, "", false},
        {1, Ev::ConnectFalse, 0, false, 12, "null", 0, false, kGone, "", false},
        {1, Ev::RcvdResponse, 0, false, 12, "payload", 0, false, kGone, "responsesReceived+1", false},
        {2, Ev::RcvdResponse, 0, false, 12, "payload", 0, false, kGone, "responsesReceived+1", false},
        {3, Ev::RcvdResponse, 0, false, 12, "payload", 0, false, kGone, "responsesReceived+1", false},
        {4, Ev::RcvdResponse, 0, false, 12, "payload", 0, false, kGone, "responsesReceived+1", false},
        {1, Ev::Timer, 30000, false, 12, "null", 0, false, kGone, "", false},
        {3, Ev::Timer, 2000, false, 4, "", 1, false, kLive, "", false},
        {3, Ev::Timer, 30000, true, 12, "null", 0, false, kGone, "requestsTimedOut+1", false},
        {2, Ev::Sent, 0, false, 3, "", 0, true, kLive, "requestsSent+1", false},
        {4, Ev::Queued, 0, false, 2, "", 0, false, kLive, "", false},
        {4, Ev::WaitConnected, 0, false, 1, "", 0, true, kLive, "", false},
        {4, Ev::Sent, 0, false, 3, "", 0, true, kLive, "requestsSent+1", false},
        {2, Ev::SendFailed, 0, false, 12, "null", 0, false, kGone, "requestSendFailures+1", false},
        {4, Ev::SendFailed, 0, false, 12, "null", 0, false, kGone, "requestSendFailures+1", false},
        {2, Ev::SendAckedFalse, 0, false, 12, "null", 0, false, kGone, "requestSendFailures+1", false},
        {3, Ev::SendAckedFalse, 0, false, 12, "null", 0, false, kGone, "requestSendFailures+1", false},
        {4, Ev::SendAckedFalse, 0, false, 12, "null", 0, false, kGone, "requestSendFailures+1", false},
        {2, Ev::SendAckedTrue, 0, false, 2, "", 0, false, kLive, "", false},
        {3, Ev::SendAckedTrue, 0, false, 3, "", 0, true, kLive, "", false},
        {4, Ev::SendAckedTrue, 0, false, 4, "", 0, false, kLive, "", false},
        {1, Ev::Shutdown, 0, false, 12, "null", 0, false, kGone, "", false},
        {2, Ev::Shutdown, 0, false, 12, "null", 0, false, kGone, "", false},
        {3, Ev::Shutdown, 0, false, 12, "null", 0, false, kGone, "", false},
        {4, Ev::Shutdown, 0, false, 12, "null", 0, false, kGone, "", false},
        {5, Ev::RcvdRequest, 0, false, 6, "", 0, true, kLive, "requestsReceived+1", false},
        {6, Ev::Queued, 0, false, 8, "", 0, true, kLive, "", false},
        {6, Ev::Queued, 0, true, 8, "", 0, false, kLive, "", false},
        {6, Ev::WaitConnected, 0, false, 7, "", 0, true, kLive, "", false},
        {6, Ev::WaitConnected, 0, true, 7, "", 0, false, kLive, "", false},
        {6, Ev::Sent, 0, false, 9, "", 0, true, kLive, "responsesSent+1", false},
        {6, Ev::Sent, 0, true, 12, "", 0, false, kGone, "responsesSent+1", false},
        {8, Ev::Sent, 0, false, 9, "", 0, true, kLive, "responsesSent+1", false},
        {10, Ev::Sent, 0, false, 9, "", 0, true, kLive, "responsesResent+1 totalResponseResends+1", false},
        {6, Ev::SendFailed, 0, false, 12, "", 0, false, kGone, "responseSendFailures+1", false},
        {8, Ev::SendFailed, 0, false, 12, "", 0, false, kGone, "responseSendFailures+1", false},
        {10, Ev::SendFailed, 0, false, 12, "", 0, false, kGone, "responseSendFailures+1", false},
        {6, Ev::NoResponse, 0, false, 12, "", 0, false, kGone, "requestsIgnored+1", false},
        {6, Ev::Timer, 29000, false, 12, "", 0, false, kGone, "noApplicationResponse+1", false},
        {7, Ev::ConnectTrue, 0, false, 10, "", 1, true, kLive, "", false},
        {7, Ev::ConnectFalse, 0, false, 7, "", 0, true, kLive, "", false},
        {7, Ev::ConnectFalse, 0, true, 12, "", 0, false, kGone, "", false},
        {7, Ev::RcvdResponseAck, 0, false, 11, "", 0, false, kAcked, "responsesAcked+1", false},
        {8, Ev::RcvdResponseAck, 0, false, 11, "", 0, false, kAcked, "responsesAcked+1", false},
        {9, Ev::RcvdResponseAck, 0, false, 11, "", 0, false, kAcked, "responsesAcked+1", false},
        {10, Ev::RcvdResponseAck, 0, false, 11, "", 0, false, kAcked, "responsesAcked+1", false},
        {8, Ev::SendAckedTrue, 0, false, 11, "", 0, false, kAcked, "responsesAcked+1", false},
        {9, Ev::SendAckedFalse, 0, false, 11, "", 0, false, kAcked, "responsesAcked+1", false},
        {10, Ev::SendAckedTrue, 0, false, 11, "", 0, false, kAcked, "responsesAcked+1", false},
        {7, Ev::Timer, 30000, false, 12, "", 0, false, kGone, "", false},
        {8, Ev::Timer, 30000, false, 12, "", 0, false, kGone, "", false},
        {9, Ev::Timer, 30000, false, 12, "", 0, false, kGone, "responsesTimedOut+1", false},
        {10, Ev::Timer, 30000, false, 12, "", 0, false, kGone, "responsesTimedOut+1", false},
        {9, Ev::RcvdRequest, 0, false, 10, "", 1, true, kLive, "", false},
        {10, Ev::Queued, 0, false, 8, "", 0, true, kLive, "", false},
        {10, Ev::WaitConnected, 0, false, 7, "", 0, true, kLive, "", false},
        {12, Ev::SendAckedTrue, 0, false, 12, "", 0, false, kGone, "", false},
        {3, Ev::NoResponse, 0, false, 3, "", 0, true, kLive, "", false},
        {9, Ev::NoResponse, 0, false, 9, "", 0, true, kLive, "", false},
        {0, Ev::Shutdown, 0, false, 12, "", 0, false, kGone, "", true},
        {5, Ev::Shutdown, 0, false, 12, "", 0, false, kGone, "", true},
        {6, Ev::Shutdown, 0, false, 12, "", 0, false, kGone, "", true},
        {9, Ev::Shutdown, 0, false, 12, "", 0, false, kGone, "", true},
        {10, Ev::Shutdown, 0, false, 12, "", 0, false, kGone, "", true},
        // Pairs the table does not list change nothing and are logged.
        {6, Ev::RcvdRequest, 0, false, 6, "", 0, true, kLive, "", true},
        {3, Ev::Queued, 0, false, 3, "", 0, true, kLive, "", true},
        {2, Ev::RcvdResponseAck, 0, false, 2, "", 0, false, kLive, "", true},
        {5, Ev::Sent, 0, false, 5, "", 0, false, kLive, "", true},
        {12, Ev::Sent, 0, false, 12, "", 0, false, kGone, "", true},
        {11, Ev::SendFailed, 0, false, 11, "", 0, false, kAcked, "", true},
    };
    for (const Row &row : rows) {
        // States 0 to 4 belong to our own requests and 5 to 11 to the peer's. State 12 ends both
        // kinds, but its path here starts from a request of ours.
        const bool client = row.state <= 4 || row.state == 12;
        SCOPED_TRACE("state " + std::to_string(row.state) + ", event " + std::to_string(int(row.event)) +
                     (row.reliable ? " (stream defaults)" : ""));
        ZetLogCapture log;
        Construct(row.reliable);
        // Built before the path runs, because the path to state 12 already delivers it.
        ASSERT_NE(ZetResponseConstructCStr(&response, "payload", 1, allocator), nullptr);
        calls.clear();
        readies = 0;
        // The clock is not reset between rows, so timer rows measure from this moment and not from
        // zero.
        const ZetTime created = timers.now();
        ZetTransaction *t = client ? Client() : ZetTransactionManagerGetTransaction(&manager, 1, ZET_FALSE, ZET_TRUE);
        ASSERT_NE(t, nullptr);
        for (Ev e : kPaths[row.state])
            Apply(t, e);
        // Stops the test if a path no longer leads to its state; the checks below would otherwise
        // judge the wrong starting point.
        ASSERT_EQ(t->state, row.state);
        // Clears what the path itself caused: reaching state 4 raises `readies`, and reaching
        // state 12 records "payload". Only the effects of the row's event are left to compare.
        calls.clear();
        readies = 0;
        log.clear();
        ZetTransactionStatistics before;
        ZetTransactionManagerGetStatistics(&manager, &before);
        // Timer rows move the clock in two steps. For 29000 it first goes to 28999 ms after
        // creation, where the state must be unchanged, and then one millisecond further, where the
        // timer must fire.
        if (row.event == Ev::Timer) {
            // Nothing happens one millisecond early.
            timers.advance(created + (row.advanceMs - 1) * kMs - timers.now());
            EXPECT_EQ(t->state, row.state);
            Apply(t, Ev::Timer, 1);
        } else {
            Apply(t, row.event);
        }
        EXPECT_EQ(t->state, row.after);
        // An empty callback text stands for no call at all, not for a call with an empty payload.
        EXPECT_EQ(calls, row.callback[0] ? std::vector<std::string>{row.callback} : std::vector<std::string>{});
        EXPECT_EQ(readies, row.readies);
        EXPECT_EQ(t->timer != nullptr, row.timer);
        EXPECT_EQ(Changed(before), row.counters);
        // The prefix names the state the row started in, so a warning about another state is not
        // counted.
        size_t warnings = 0;
        for (const auto &e : log.entries())
            warnings += e.message.rfind("Unexpected state " + std::to_string(row.state) + " in ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(warnings, row.warning ? 1u : 0u);
        // Looks up without creating, since a new transaction would hide that the old one is gone.
        // A hit carries a reference of its own, which is given back below.
        ZetTransaction *found = ZetTransactionManagerGetTransaction(&manager, 1, client ? ZET_TRUE : ZET_FALSE, ZET_FALSE);
        EXPECT_EQ(found == t, row.place == kLive);
        if (found != nullptr)
            ZetTransactionRemoveReference(found);
        // Acknowledged ids count as live although the lookup found no transaction; only kGone rows
        // expect 0.
        EXPECT_EQ((client ? manager.client : manager.server).live, row.place == kGone ? 0u : 1u);
        // Stopping ends whatever is left; a client learns its outcome exactly once in all.
        const size_t before_stop = calls.size();
        // This drops the test's reference, so `t` must not be read afterwards; the check below
        // uses row.after instead of its state.
        Finish(t);
        if (client) {
            // A client left in state 1 to 4 hears of the stop once. Queued from state 0 ends in
            // state 2 with no call, and stopping adds "null"; RcvdResponse has already delivered
            // "payload" and ends in state 12, so stopping adds nothing.
            EXPECT_EQ(calls.size(), before_stop + (row.after >= 1 && row.after <= 4 ? 1u : 0u));
        }
        EXPECT_LE(calls.size(), 1u);
        // Checked after Finish, because a row that ends live or acknowledged still has its hold
        // until the manager stops.
        EXPECT_EQ(holds, 0);
        ZetResponseDestruct(&response);
    }
}

// The statistics functions are called directly on local objects, so no manager is constructed
// here.
TEST_F(Transaction, RoundTripEstimateFollowsTheSmoothingRule) {
    ZetTransactionStatistics s;
    ZetTransactionStatisticsConstruct(&s);
    // The first sample becomes the average as it is, and half of it becomes the deviation.
    ZetTransactionStatisticsResponseReceived(&s, ZET_TRUE, 100 * kMs);
    EXPECT_EQ(s.averageRoundTrip, 100 * kMs);
    EXPECT_EQ(s.roundTripDeviation, 50 * kMs);
    // The average moves an eighth of the way to the sample: 100 + (200 - 100) / 8 = 112.5 ms. The
    // deviation then uses the distance from the new average, 200 - 112.5 = 87.5 ms, so the average
    // has to be updated first.
    ZetTransactionStatisticsResponseReceived(&s, ZET_TRUE, 200 * kMs);
    EXPECT_EQ(s.averageRoundTrip, 112500000);   // 112.5 ms
    EXPECT_EQ(s.roundTripDeviation, 54687500);  // (7 x 50 + 87.5) / 8 = 54.6875 ms
    // A response to a request sent twice counts but teaches nothing.
    ZetTransactionStatisticsResponseReceived(&s, ZET_FALSE, 900 * kMs);
    // The third response raises this count even though the average below does not move.
    EXPECT_EQ(s.responsesReceived, 3u);
    EXPECT_EQ(s.averageRoundTrip, 112500000);

    ZetProtocolStackTransportConfig c;
    ZetProtocolStackTransportConfigConstructUnreliable(&c);
    struct Case {
        // Values going in. For a first send the timeout is the average plus four deviations; for a
        // repeat the expected values depend on the average and the random byte.
        ZetTime average, deviation;
        bool first;
        uint8_t random;
        // averageAfter is checked as well because asking for a timeout can change the estimate: a
        // repeat stores the doubled value, and an average of 0 is replaced by the initial 2 s.
        // Limiting the timeout leaves the estimate alone, so 1 ms stays 1 ms although the timeout
        // is 20 ms.
        ZetTime timeout, averageAfter;
    } cases[] = {
        {0, 0, true, 0, 2000 * kMs, 2000 * kMs},              // initial estimate
        {100 * kMs, 50 * kMs, true, 0, 300 * kMs, 100 * kMs}, // 100 + 4 x 50
        {1 * kMs, 0, true, 0, 20 * kMs, 1 * kMs},             // clamped up to 20 ms
        {2000 * kMs, 0, false, 0, 2000 * kMs, 4000 * kMs},    // doubled, no spread
        {2000 * kMs, 0, false, 255, 4000 * kMs, 4000 * kMs},  // full spread
        {2000 * kMs, 0, false, 51, 2400 * kMs, 4000 * kMs},   // 2 + 2 x 51 / 255
        {40000 * kMs, 0, false, 0, 5000 * kMs, 60000 * kMs},  // doubled estimate capped at 60 s, timeout at 5 s
    };
    for (const Case &k : cases) {
        // Starts afresh for each case, since the call under test writes to the average.
        ZetTransactionStatisticsConstruct(&s);
        s.averageRoundTrip = k.average;
        s.roundTripDeviation = k.deviation;
        // Has to be set before the call, which draws the byte while computing the timeout.
        randomByte = k.random;
        EXPECT_EQ(ZetTransactionStatisticsGetRetransTimeout(&s, &c, k.first ? ZET_TRUE : ZET_FALSE), k.timeout);
        EXPECT_EQ(s.averageRoundTrip, k.averageAfter);
    }
}

TEST_F(Transaction, ASilentDatagramPeerGetsFourSendsAndOneNullCallback) {
    ZetLogCapture log;
    Construct(false);
    randomByte = 255; // every retransmission takes the whole doubled estimate
    // The reference returned here keeps the transaction readable after it finishes, which the loop
    // condition and Finish rely on.
    ZetTransaction *t = Client(42);
    const ZetTime created = timers.now();
    std::vector<ZetTime> sends;
    // The remote entity resends whenever the transaction is ready again.
    for (int guard = 0; guard < 10 && t->state != ZET_TRANSACTION_FINISHED; ++guard) {
        // The first send is the test's own decision, as nothing has reported the new transaction
        // ready; each later one needs a call to Ready.
        if (guard == 0 || readies > 0) {
            readies = 0;
            // Stored as whole milliseconds since creation, so the list does not depend on where
            // the test clock started.
            sends.push_back((timers.now() - created) / kMs);
            // Tells the transaction that it was sent; no transport is involved, so no answer can
            // arrive.
            ZetTransactionSent(t);
        }
        // Jumps straight to the next due timer instead of stepping through time: to 2000, 6000,
        // 11000 and finally 30000 ms after creation.
        timers.advance(ZetTimerManagerRunDue(timers) - timers.now());
    }
    // 2 s, then 4 s and 8 s clamped to 5 s; the fourth send waits for the 30 s deadline.
    EXPECT_EQ(sends, (std::vector<ZetTime>{0, 2000, 6000, 11000}));
    EXPECT_EQ(timers.now() - created, 30000 * kMs);
    // The three retransmission timeouts stay silent towards the caller; only the final deadline
    // calls back, and once.
    EXPECT_EQ(calls, std::vector<std::string>{"null"});
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "No response received for request 42"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Send 4 of request 42. Next timeout at 30000 ms"), 1u);
    ZetTransactionStatistics s;
    ZetTransactionManagerGetStatistics(&manager, &s);
    // One request sent four times counts as 1 sent, 1 resent and 3 resends in total: the first two
    // count requests, the third counts repeated sends.
    EXPECT_EQ(s.requestsSent, 1u);
    EXPECT_EQ(s.requestsResent, 1u);
    EXPECT_EQ(s.totalRequestResends, 3u);
    EXPECT_EQ(s.requestsTimedOut, 1u);
    // The transaction has already finished, so what is left is to drop the test's reference and
    // destruct the manager.
    Finish(t);
}

} // namespace
