// Bandwidth adjustment: receiver-side warm-up and feedback spacing on the test
// clock, the rate algorithm's decisions with hand-computed rates, the sender
// side's round-trip time and kept values, session sequence numbers, and three
// threads (packets, feedback, readers) for ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Rtp/ZetAba.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// ZetTime counts nanoseconds: a millisecond value times kMs gives clock time, and a clock time
// divided by 1000 gives the microseconds carried in the packets.
constexpr ZetTime kMs = 1000000;
constexpr ZetTime kT0 = ZetTestClock::kStart;

struct FeedbackCall {
    ZetTime at;
    uint32_t sendTime, delay, receivedRate, loss, abaRate;
    int32_t avgDD;
    uint32_t avgArrival, kind;
};

// Each test gets a newly constructed ZetAba that reports its outgoing feedback to Record, with the
// fixture itself as the context pointer. The receiver side is driven through packetAt and checked
// in calls_; the sender side is driven with packets built by feedback.
class Aba : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_.driveMonotonicTime();
        ASSERT_NE(ZetAbaConstruct(&aba_, &Record, "video", this, allocator_), nullptr);
    }
    void TearDown() override { ZetAbaDestruct(&aba_); }

    // The library takes a plain function, so this is static and gets back to the fixture through
    // context. It adds the clock's time to the arguments, and the spacing checks in feedbackMs
    // rest on that time.
    static void Record(void *context, uint32_t sendTime, uint32_t delay, uint32_t receivedRate, uint32_t loss,
                       uint32_t abaRate, int32_t avgDD, uint32_t avgArrival, uint32_t kind) {
        auto *self = static_cast<Aba *>(context);
        self->calls_.push_back(
            {self->clock_.now(), sendTime, delay, receivedRate, loss, abaRate, avgDD, avgArrival, kind});
    }

    // A packet arriving at base_ + ms, sent at the same instant of the sender's µs clock.
    void packetAt(ZetTime ms, uint32_t rttUs, const uint32_t *seq = nullptr) {
        // The clock has to move before the call: the arrival time passed below and the time stored
        // by Record both come from it.
        clock_.set(base_ + ms * kMs);
        // The sender's clock reads 0 at kT0 and counts in µs. With base_ 10 s after kT0 and ms =
        // 1000, the send time is 10 000 000 + 1 000 000 = 11 000 000.
        const ZetAbaTfrc tfrc = {rttUs, (uint32_t)((base_ - kT0) / 1000 + ms * 1000)};
        ZetAbaRtpPacketReceived(&aba_, &tfrc, seq, clock_.now(), 1000000, nullptr);
    }
    // Times are relative to base_, so cases run at different clock times can be compared with the
    // same short lists.
    std::vector<ZetTime> feedbackMs() const {
        std::vector<ZetTime> ms;
        for (const FeedbackCall &c : calls_)
            ms.push_back((c.at - base_) / kMs);
        return ms;
    }
    // An ABA feedback whose echoed send time makes the round-trip time rttUs at the clock's now.
    ZetRtcpSubpacket feedback(uint32_t rttUs, uint32_t rate, uint32_t loss, int32_t avgDDUs, uint32_t avgArrivalUs) {
        const uint32_t delay = 5000;
        // The receiver of the feedback computes now - echoed send time - delay. For rttUs = 30 000
        // the echoed time is therefore 35 000 µs before now. The arithmetic is unsigned 32-bit, so
        // a result below zero wraps around, which the round-trip test uses.
        const uint32_t nowUs = (uint32_t)(clock_.now() / 1000);
        ZetRtcpSubpacket packet;
        // 777777 stands out from the other rates, so the log checks can tell the rate received in
        // the packet from the one computed locally.
        ZetRtcpPsfbAfbAbafbConstruct(&packet, 1, nowUs - delay - rttUs, delay, rate, loss, 777777, avgDDUs,
                                     avgArrivalUs, allocator_);
        return packet;
    }

    ZetTestClock clock_;
    ZetTestAllocator allocator_;
    ZetLogCapture log_;
    ZetAba aba_;
    std::vector<FeedbackCall> calls_;
    // Start of the current run of packets. A test that repeats its run moves this forward, so the
    // clock does not go back.
    ZetTime base_ = kT0;
};

// Both ends are included: Every(1000, 2100, 20) gives 56 values, from 1000 to 2100. The step must
// be positive or the loop does not end.
std::vector<ZetTime> Every(ZetTime from, ZetTime to, ZetTime step) {
    std::vector<ZetTime> ms;
    for (ZetTime t = from; t <= to; t += step)
        ms.push_back(t);
    return ms;
}

// Packets come every 20 ms for 2.1 s, and the times at which feedback leaves are compared with a
// list. The round-trip time in the packets sets the period between feedbacks, and a loss event
// cuts one period short.
TEST_F(Aba, FeedbackFollowsWarmUpRoundTripAndLossEvents) {
    struct Case {
        const char *what;
        uint32_t rttUs;
        // Given in ms from the start of the run and needs to be a multiple of 20, or no packet
        // matches it.
        ZetTime droppedMs; // a packet not delivered, -1 for none
        std::vector<ZetTime> feedbackMs;
    };
    const Case cases[] = {
        // Nothing in the first second; a period of 0 then sends on every packet.
        {"rtt 0", 0, -1, Every(1000, 2100, 20)},
        // 800 ms is limited to 500 ms, and the elapsed time must exceed it.
        {"rtt 800 ms", 800000, -1, {1000, 1520, 2040}},
        // The number lost at 1100 ms is declared when the third later packet arrives.
        {"loss event", 800000, 1100, {1000, 1160, 1680}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one ZetAba. The reset brings back the warm-up, and moving base_ by 10 s
        // puts each run well after the end of the previous one.
        ZetAbaReset(&aba_);
        calls_.clear();
        base_ += 10000 * kMs;
        uint32_t seq = 0;
        for (ZetTime ms = 0; ms <= 2100; ms += 20) {
            // The number advances for the dropped packet too, and that gap is what reveals the
            // loss. The packet at 1100 ms has number 56; numbers 57, 58 and 59 arrive at 1120,
            // 1140 and 1160 ms, so feedback leaves at 1160. The next must be more than 500 ms
            // later: 1660 is not enough, 1680 is.
            seq += 1;
            if (ms != c.droppedMs)
                packetAt(ms, c.rttUs, &seq);
        }
        EXPECT_EQ(feedbackMs(), c.feedbackMs);
        // Stops the test before calls_[0] is read from an empty vector.
        ASSERT_FALSE(calls_.empty());
        const FeedbackCall &first = calls_[0];
        // The feedback echoes the send time of the packet that triggered it, the one at 1000 ms.
        // It leaves at the instant that packet arrives, so the delay checked next is 0.
        EXPECT_EQ(first.sendTime, (uint32_t)((base_ - kT0) / 1000) + 1000u * 1000);
        EXPECT_EQ(first.delay, 0u);
        EXPECT_EQ(first.receivedRate, 1000000u);
        EXPECT_EQ(first.loss, 0u);
        EXPECT_EQ(first.kind, (uint32_t)ZET_ABA_FEEDBACK_KIND_ABA);
        if (c.droppedMs >= 0) {
            // The second call is the one the gap triggered at 1160 ms. The first left before the
            // drop and so reports no loss.
            EXPECT_GT(calls_[1].loss, 0u);
        }
    }
}

TEST_F(Aba, FeedbackLogsWhatItSends) {
    // The last of these packets, at 1000 ms, is the first to get past the warm-up, so exactly one
    // feedback is expected.
    for (ZetTime ms = 0; ms <= 1000; ms += 20)
        packetAt(ms, 0);
    ASSERT_EQ(calls_.size(), 1u);
    // In-time packets: no delay difference; the first run probes from 100 Mbit/s and keeps it.
    EXPECT_EQ(calls_[0].avgDD, 0);
    EXPECT_EQ(calls_[0].abaRate, 100000000u);
    EXPECT_EQ(ZetAbaGetReceiverRate(&aba_), 100000000u);
    char line[300];
    // The arrival spacing is copied from the recorded call, so this checks that log and callback
    // agree on it; the other numbers are fixed.
    snprintf(line, sizeof(line),
             "[video]: ABA Feedback sent with delayDifference 0 us, arrivalDifference %u us, recv data rate 1000000 "
             "bps, prev ABA data rate 100000000 bps, new ABA data rate 100000000 bps (updated)",
             calls_[0].avgArrival);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, line), 1u);
}

TEST_F(Aba, SenderSideTakesTheFeedback) {
    // The loss is a fraction of 2^32: 0x40000000 / 0x100000000 = 0.25, which the log prints as
    // 0.250000. The 30 ms delay difference is above the 20 ms limit of level 0, so the verdict is
    // congestion.
    ZetRtcpSubpacket fb = feedback(30000, 300000, 0x40000000, 30000, 300000);
    EXPECT_TRUE(ZetAbaFeedbackReceived(&aba_, &fb));
    // 300 kbit/s over 300 ms arrival spacing is 1 Mbit/s, less 30 x 110 / 300 = 11 %.
    EXPECT_EQ(ZetAbaGetLocalRate(&aba_), 890000u);
    EXPECT_EQ(ZetAbaGetRtt(&aba_), 30000u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO,
                         "[video  sender]: Congestion : sample 1, avgDD 30 ms, measured BW 1000000 bps, old BW "
                         "100000000 bps, loss rate 0.250000: new BW 890000 bps, bw lowered by 11 percent"),
              1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO,
                         "[video]: ABA Feedback received with delayDifference 30000 us, arrivalDifference 300000 "
                         "us, recv data rate 300000 bps, recv ABA data rate 777777 bps, prev local ABA data rate "
                         "100000000 bps, new local ABA data rate 890000 bps"),
              1u);

    // 300 ms later a second congestion verdict is not applied.
    clock_.set(clock_.now() + 300 * kMs);
    // The packet is built again after the clock has moved. The earlier one would now give a
    // round-trip time of 330 ms instead of 30 ms.
    fb = feedback(30000, 300000, 0, 30000, 300000);
    // Feedback that leaves the rate as it was still counts as handled: the call returns true, and
    // the log line ends in "(unchanged)".
    EXPECT_TRUE(ZetAbaFeedbackReceived(&aba_, &fb));
    EXPECT_EQ(ZetAbaGetLocalRate(&aba_), 890000u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO,
                         "[video]: ABA Feedback received with delayDifference 30000 us, arrivalDifference 300000 "
                         "us, recv data rate 300000 bps, recv ABA data rate 777777 bps, prev local ABA data rate "
                         "890000 bps, local ABA data rate 890000 bps (unchanged)"),
              1u);
}

TEST_F(Aba, FeedbackWithoutArrivalDifferenceOnlyKeepsValues) {
    // The last argument is the arrival spacing. With 0 there, the round-trip time, loss and delay
    // difference are stored, but the rate algorithm does not run: its count stays 0 and the local
    // rate stays unset. The negative delay difference also shows that the sign survives the trip
    // through the packet.
    ZetRtcpSubpacket fb = feedback(40000, 300000, 1234, -2500, 0);
    EXPECT_TRUE(ZetAbaFeedbackReceived(&aba_, &fb));
    EXPECT_EQ(ZetAbaGetRtt(&aba_), 40000u);
    EXPECT_EQ(aba_.feedbackLoss, 1234u);
    EXPECT_EQ(aba_.feedbackAvgDD, -2500);
    EXPECT_EQ(ZetAbaGetLocalRate(&aba_), ZET_ABA_RATE_UNSET);
    EXPECT_EQ(aba_.senderAlgorithm.count, 0u);
    EXPECT_FALSE(aba_.feedbackReceived);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "average_arrival_difference is zero; not using the ABA feedback"), 1u);
}

TEST_F(Aba, RoundTripTimeOf2To24MicrosecondsReadsZero) {
    struct Case {
        uint32_t rttUs;
        uint32_t expected;
    };
    // The largest accepted value is 0xFFFFFF, about 16.8 s; one more reads as 0. 0xFFFFFFFF is -1
    // in 32-bit arithmetic: the echoed time plus the delay lies 1 µs after now.
    const Case cases[] = {{0, 0}, {0xFFFFFF, 0xFFFFFF}, {0x1000000, 0}, {0xFFFFFFFF, 0} /* echoed time ahead */};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rttUs);
        ZetRtcpSubpacket fb = feedback(c.rttUs, 300000, 0, 0, 20000);
        ZetAbaFeedbackReceived(&aba_, &fb);
        EXPECT_EQ(ZetAbaGetRtt(&aba_), c.expected);
        ZetRtcpSubpacket old;
        const uint32_t nowUs = (uint32_t)(clock_.now() / 1000);
        // The old format gets the same limits, here with a delay of 100 µs. Its bandwidth field,
        // 640000, becomes the local rate directly.
        ZetRtcpRtpfbOldAbafbConstruct(&old, 1, nowUs - 100 - c.rttUs, 100, 1, 2, 640000, allocator_);
        // Clears the round-trip time left by the first feedback, so the value read below can only
        // come from the old-format packet.
        ZetAbaReset(&aba_);
        EXPECT_TRUE(ZetAbaOldFeedbackReceived(&aba_, &old));
        EXPECT_EQ(ZetAbaGetRtt(&aba_), c.expected);
        EXPECT_EQ(ZetAbaGetLocalRate(&aba_), 640000u);
    }
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "[video]: Old ABA Feedback received with bandwidth 640000"), 4u);
}

TEST_F(Aba, SessionSequenceNumbersStartAtOneAndWrap) {
    EXPECT_EQ(ZetAbaNextSessionSequenceNumber(&aba_), 1u);
    EXPECT_EQ(ZetAbaNextSessionSequenceNumber(&aba_), 2u);
    ZetAbaReset(&aba_);
    EXPECT_EQ(ZetAbaNextSessionSequenceNumber(&aba_), 1u);
    // Set just below the top of the 24-bit range. The stored number is raised before it is
    // returned, so the calls give 0xFFFFFF, then 0, then 1.
    aba_.sessionSeq = 0xFFFFFE;
    EXPECT_EQ(ZetAbaNextSessionSequenceNumber(&aba_), 0xFFFFFFu);
    EXPECT_EQ(ZetAbaNextSessionSequenceNumber(&aba_), 0u);
    EXPECT_EQ(ZetAbaNextSessionSequenceNumber(&aba_), 1u);
}

TEST_F(Aba, ResetStartsOverButKeepsThresholds) {
    // Level 2 puts the upper limit at 80 ms. It differs from the 20 ms of level 0, so the checks
    // after the reset can tell a kept level from a restored default.
    ZetAbaSetThreshold(&aba_, 2);
    for (ZetTime ms = 0; ms <= 1200; ms += 20)
        packetAt(ms, 0);
    // Packets filled the receiver side; this feedback gives the sender side a rate and a
    // round-trip time, so the reset has both halves to clear.
    ZetRtcpSubpacket fb = feedback(1000, 300000, 0, 30000, 300000);
    ZetAbaFeedbackReceived(&aba_, &fb);
    ASSERT_TRUE(aba_.receiverRan);
    ZetAbaReset(&aba_);
    EXPECT_EQ(ZetAbaGetLocalRate(&aba_), ZET_ABA_RATE_UNSET);
    EXPECT_EQ(ZetAbaGetReceiverRate(&aba_), ZET_ABA_RATE_UNSET);
    EXPECT_EQ(ZetAbaGetRtt(&aba_), 0u);
    EXPECT_TRUE(aba_.warmingUp);
    EXPECT_FALSE(aba_.receiverRan);
    EXPECT_EQ(aba_.receiverAlgorithm.count, 0u);
    EXPECT_EQ(aba_.receiverAlgorithm.high, 80 * kMs);
    EXPECT_EQ(aba_.delayDiffTracker.high, 80 * kMs);
    EXPECT_EQ(aba_.delayDiffTracker.clampHigh, 1000 * kMs);
    EXPECT_EQ(aba_.delayDiffTracker.clampLow, -1000 * kMs);
    // After a reset the warm-up runs again from the next packet.
    calls_.clear();
    // With a round-trip time of 0, feedback would leave on each packet once warmed up. A single
    // one at 3000 ms, a full second after the first packet, shows that the warm-up was repeated.
    for (ZetTime ms = 2000; ms <= 3000; ms += 20)
        packetAt(ms, 0);
    EXPECT_EQ(feedbackMs(), (std::vector<ZetTime>{3000}));
}

TEST_F(Aba, ThresholdSetterWarnsAboutUnknownLevels) {
    // The algorithm and the tracker each choose their own fallback, so this one call leaves them
    // with different upper limits.
    ZetAbaSetThreshold(&aba_, 7);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Invalid ABA algorithm DDT leve 7"), 1u);
    EXPECT_EQ(aba_.receiverAlgorithm.high, 50 * kMs); // the algorithm takes level 1
    EXPECT_EQ(aba_.delayDiffTracker.high, 20 * kMs);  // the tracker level 0
}

// Packets on one thread, feedback on another, readers on a third.
TEST_F(Aba, ThreeThreadsShareOneState) {
    std::thread packets([&] {
        uint32_t seq = 0;
        for (ZetTime ms = 0; ms < 3000; ms += 10) {
            seq += 1;
            clock_.set(kT0 + ms * kMs);
            // The round-trip time steps through 0 to 40 ms, and the arrival is shifted by 0 to 60
            // ms against the send time, so the delay difference keeps changing while the other
            // threads run.
            const ZetAbaTfrc tfrc = {(uint32_t)(ms % 50) * 1000, (uint32_t)(ms * 1000)};
            ZetAbaRtpPacketReceived(&aba_, &tfrc, &seq, kT0 + ms * kMs + (ms % 70) * kMs, 500000, nullptr);
        }
    });
    std::thread feedbacks([&] {
        for (int i = 0; i < 300; ++i) {
            ZetRtcpSubpacket fb;
            // The delay difference runs from 0 to 39 ms, which covers the ranges where the
            // algorithm raises, holds and cuts the rate. The arrival spacing is not 0, or the
            // algorithm would be skipped.
            ZetRtcpPsfbAfbAbafbConstruct(&fb, 1, (uint32_t)i * 1000, 10, 400000 + (uint32_t)i, 0, 0, (i % 40) * 1000,
                                         20000, allocator_);
            ZetAbaFeedbackReceived(&aba_, &fb);
            ZetAbaNextSessionSequenceNumber(&aba_);
        }
    });
    std::thread readers([&] {
        // The values are thrown away; what counts is reading them while the other two threads
        // write.
        for (int i = 0; i < 300; ++i) {
            ZetAbaGetLocalRate(&aba_);
            ZetAbaGetRtt(&aba_);
            ZetAbaGetReceiverRate(&aba_);
        }
    });
    // All three must end before the last check, and before TearDown destructs the state they
    // share. Destroying a std::thread that was not joined would also end the program.
    packets.join();
    feedbacks.join();
    readers.join();
    // The final rate depends on how the threads interleave, so the check asks only that one was
    // set.
    EXPECT_NE(ZetAbaGetLocalRate(&aba_), ZET_ABA_RATE_UNSET);
}

// The rate algorithm on its own, each row a single call on a fresh state.
class AbaAlgorithm : public ::testing::Test {
  protected:
    void SetUp() override { ZetAbaAlgorithmConstruct(&a_); }
    // Returns true when a new rate was written to *rate. The algorithm does not look up the
    // current rate: the caller passes it as oldRate. The trailing 0 is the loss, which appears in
    // the log as 0.000000.
    ZetBool decide(ZetTime at, uint32_t measured, uint32_t oldRate, ZetTime avgDD, ZetTime avgArrival,
                   uint32_t *rate, const char *side = nullptr) {
        return ZetAbaAlgorithmCalculateBandwidth(&a_, measured, oldRate, "n", rate, side, at, avgDD, avgArrival, 0);
    }

    ZetLogCapture log_;
    ZetAbaAlgorithm a_;
};

TEST_F(AbaAlgorithm, SingleDecisions) {
    struct Case {
        const char *what;
        uint32_t level;
        // The average starts at 0 and is updated before it is used, so a preset enters the
        // decision already averaged with the measured rate.
        int64_t longTerm; // preset, -1 for the start value
        uint32_t measured, oldRate;
        ZetTime avgDD, avgArrival;
        bool updated;
        uint32_t rate;
    };
    // More rows worked out: 30 x 110 / 900 is 3, raised to 5 %. With an old rate of 600 000 the 11
    // % comes off the smaller rate, giving 534 000. 40 000 less 25 % is 30 000, raised to 50 000.
    // Probing from 3 000 000 would add 10 %, 300 000, but may add only 200 000. 51 x 110 / 1000 is
    // 5.61, cut to a whole 5 %.
    const Case cases[] = {
        // 300 000 over 300 ms is 1 000 000 bit/s; 30 x 110 / 300 = 11 %.
        {"cut 11 % of the scaled rate", 0, -1, 300000, 2000000, 30 * kMs, 300 * kMs, true, 890000},
        // 200 x 110 / 400 = 55, limited to 25.
        {"cut limited to 25 %", 0, -1, 400000, 2000000, 200 * kMs, 400 * kMs, true, 750000},
        {"cut at least 5 %", 0, -1, 1000000, 2000000, 30 * kMs, 900 * kMs, true, 950000},
        {"slow arrivals are not scaled", 0, -1, 1000000, 2000000, 100 * kMs, 1000 * kMs, true, 890000},
        {"old rate below measured", 0, -1, 1000000, 600000, 100 * kMs, 1000 * kMs, true, 534000},
        {"arrival 0 counts as 1 s", 0, -1, 1000000, 2000000, 100 * kMs, 0, true, 890000},
        {"decrease floor", 0, -1, 40000, 2000000, 300 * kMs, 1000 * kMs, true, 50000},
        // min(1 200 000, max(1 100 000, 1 010 000), max(1 200 000, 1 000 000)).
        {"probing", 0, -1, 1000000, 1000000, 0, 20 * kMs, true, 1100000},
        {"probing limited to 200 kbit/s", 0, -1, 3000000, 3000000, 0, 20 * kMs, true, 3200000},
        // The long-term average becomes (3 100 000 + 900 000) / 2 = 2 000 000: max(1 250 000, 1 010 000).
        {"recovery", 0, 3100000, 900000, 1000000, 0, 20 * kMs, true, 1250000},
        {"dead band at low", 0, -1, 1000000, 1000000, 10 * kMs, 20 * kMs, false, 0},
        {"dead band at high", 0, -1, 1000000, 1000000, 20 * kMs, 20 * kMs, false, 0},
        {"dead band at -negative", 0, -1, 1000000, 1000000, -10 * kMs, 20 * kMs, false, 0},
        {"increase just above -negative", 0, -1, 1000000, 1000000, -9 * kMs, 20 * kMs, true, 1100000},
        {"level 1: 30 ms holds", 1, -1, 1000000, 1000000, 30 * kMs, 300 * kMs, false, 0},
        {"level 1: 51 ms cuts", 1, -1, 1000000, 1000000, 51 * kMs, 1000 * kMs, true, 950000},
        {"level 2: 79 ms holds", 2, -1, 1000000, 1000000, 79 * kMs, 1000 * kMs, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row decides at kT0, so the state must be new: a decrease in one row would block the
        // next for half a second, and the long-term average would carry over.
        ZetAbaAlgorithmConstruct(&a_);
        ZetAbaAlgorithmSetThreshold(&a_, c.level);
        if (c.longTerm >= 0)
            a_.avgLongTermBandwidth = c.longTerm;
        uint32_t rate = 0;
        EXPECT_EQ(decide(kT0, c.measured, c.oldRate, c.avgDD, c.avgArrival, &rate) != ZET_FALSE, c.updated);
        // A held decision gives no rate to compare, so only its return value counts.
        if (c.updated) {
            EXPECT_EQ(rate, c.rate);
        }
    }
    // Only the row with arrival 0 logs this error.
    EXPECT_EQ(
        log_.count(ZET_LOG_LEVEL_ERROR, "average_arrival_difference is zero!!! Error in the ABA feedback message."),
        1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG,
                         "[n ]: No congestion : sample 1, avgDD 0 ms, measured BW 1000000 bps, old BW 1000000 bps, "
                         "loss rate 0.000000: new BW 1100000 bps, avgLongTermBandwidth 1000000 bps, probing "),
              1u);
}

TEST_F(AbaAlgorithm, DecreaseWaitsHalfASecondAfterADecreaseOnly) {
    uint32_t rate = 0;
    EXPECT_TRUE(decide(kT0, 1000000, 2000000, 100 * kMs, 1000 * kMs, &rate));
    EXPECT_FALSE(decide(kT0 + 300 * kMs, 1000000, 890000, 100 * kMs, 1000 * kMs, &rate));
    // Exactly 500 ms is still too early; 501 ms passes. The refused calls do not restart the wait,
    // or the one at 501 ms would come only 1 ms after the last.
    EXPECT_FALSE(decide(kT0 + 500 * kMs, 1000000, 890000, 100 * kMs, 1000 * kMs, &rate));
    EXPECT_TRUE(decide(kT0 + 501 * kMs, 1000000, 890000, 100 * kMs, 1000 * kMs, &rate));
    // 11 % off the old rate of 890 000, which is below the measured 1 000 000.
    EXPECT_EQ(rate, 792100u);
    // An increase waits too, then a decrease may follow it at once.
    EXPECT_FALSE(decide(kT0 + 900 * kMs, 1000000, 792100, 0, 20 * kMs, &rate));
    EXPECT_TRUE(decide(kT0 + 1100 * kMs, 1000000, 792100, 0, 20 * kMs, &rate));
    EXPECT_TRUE(a_.lastWasIncrease);
    // Only 300 ms have passed since the last change, too few after a decrease, but that change was
    // an increase. The old rate is passed by value, so using the same variable for the result is
    // fine.
    EXPECT_TRUE(decide(kT0 + 1400 * kMs, 1000000, rate, 100 * kMs, 1000 * kMs, &rate));
    EXPECT_FALSE(a_.lastWasIncrease);
}

TEST_F(AbaAlgorithm, LongTermAverageHalvesForNineCallsThenSpansTwentySeconds) {
    // Starting from 0, each step is (average + 1 000 000) / 2 with the fraction dropped: (984 375
    // + 1 000 000) / 2 = 992 187.5 becomes 992 187.
    const int64_t expected[] = {500000, 750000, 875000, 937500, 968750, 984375, 992187, 996093, 998046};
    uint32_t rate = 0;
    ZetTime at = kT0;
    for (int64_t value : expected) {
        decide(at, 1000000, 1000000, 15 * kMs, 20 * kMs, &rate); // dead band: no decision
        EXPECT_EQ(ZetAbaAlgorithmGetAvgLongTermBandwidth(&a_), value);
        at += 100 * kMs;
    }
    // 100 ms apart: N = 200, (199 x 998 046 + 100 + 1 000 000) / 200.
    decide(at, 1000000, 1000000, 15 * kMs, 20 * kMs, &rate);
    // N is 20 s / 100 ms = 200, and the added 100 is N / 2, which rounds to the nearest: 199 611
    // 254 / 200 = 998 056.27. The delay difference below is also kept although no decision was
    // made.
    EXPECT_EQ(ZetAbaAlgorithmGetAvgLongTermBandwidth(&a_), 998056);
    EXPECT_EQ(ZetAbaAlgorithmGetLastAvgDD(&a_), 15 * kMs);

    ZetAbaAlgorithmConstruct(&a_);
    // Halving would give (0 + 100 000) / 2 = 50 000, but a rate this low leaves the average at 250
    // 000.
    decide(kT0, 100000, 100000, 15 * kMs, 20 * kMs, &rate);
    EXPECT_EQ(ZetAbaAlgorithmGetAvgLongTermBandwidth(&a_), 250000);
}

} // namespace
