// NACK tracker: the NACK entries built from requests (PID and BLP as RFC 4585
// section 6.2.1 defines them), window advance and reset, loss over the wrap,
// resizing, clearing; and the send delay window.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Rtp/ZetNackTracker.h"
#include "support/ZetTestAllocator.h"

namespace {

using Entries = std::vector<std::pair<uint16_t, uint16_t>>; // PID, BLP

// Holds one tracker that each test builds with make(). TearDown destructs it in any case, so a
// test that destructs the tracker itself has to build it again before it ends.
class NackTracker : public ::testing::Test {
  protected:
    // A failed ASSERT returns from this helper only; the calling test goes on.
    void make(uint32_t size) { ASSERT_NE(ZetNackTrackerConstruct(&t_, size, allocator_), nullptr); }
    void TearDown() override { ZetNackTrackerDestruct(&t_); }

    void receive(std::initializer_list<uint16_t> seqs) {
        for (uint16_t s : seqs)
            EXPECT_TRUE(ZetNackTrackerPacketReceived(&t_, s)) << s;
    }
    void request(std::initializer_list<uint16_t> seqs) {
        for (uint16_t s : seqs)
            EXPECT_TRUE(ZetNackTrackerSendNack(&t_, s)) << s;
    }
    // The entries of one emission, each checked to be a generic NACK of the two SSRCs.
    Entries emit() {
        ZetVector_ZetRtcpSubpacket packets;
        ZetVector_ZetRtcpSubpacketConstructDefault(&packets, allocator_);
        EXPECT_TRUE(ZetNackTrackerAppendNackPackets(&t_, 0x11, 0x22, &packets));
        Entries entries;
        for (ZetRtcpSubpacket *p = packets.begin; p != packets.end; ++p) {
            EXPECT_EQ(p->type, ZET_RTCP_TYPE_RTPFB);
            EXPECT_EQ(p->nack.fmt, 1u);
            EXPECT_EQ(p->nack.senderSsrc, 0x11u);
            EXPECT_EQ(p->nack.mediaSsrc, 0x22u);
            entries.emplace_back(p->nack.pid, p->nack.blp);
        }
        ZetVector_ZetRtcpSubpacketDestruct(&packets);
        return entries;
    }
    // A number's slot is its value modulo the window size. With a window of 8, both 4 and 12 use
    // slot 4, so the result describes a number only while it lies in the current window.
    uint32_t status(uint16_t seq) const { return t_.statuses.begin[seq % ZetNackTrackerGetWindowSize(&t_)]; }

    ZetTestAllocator allocator_;
    ZetNackTracker t_{};
};

// Bit i of the BLP stands for PID + 1 + i, so one entry covers the PID and the 16 numbers after
// it. For 10, 11 and 30, number 11 sets bit 0, while 30 is 20 past the PID and opens its own
// entry. Across the wrap, 0 and 1 are 2 and 3 past 65534, which sets bits 1 and 2: 0x0006.
TEST_F(NackTracker, EmissionsFollowTheRequests) {
    struct Shape {
        uint32_t window;
        std::vector<uint16_t> received;
        std::vector<uint16_t> requested;
        Entries entries;
    };
    const Shape shapes[] = {
        {8, {1, 4}, {2, 3}, {{2, 0x0001}}},         {64, {}, {10, 11, 30}, {{10, 0x0001}, {30, 0}}},
        {64, {}, {100, 116}, {{100, 0x8000}}},      // 16 after the PID: bit 15
        {64, {}, {100, 117}, {{100, 0}, {117, 0}}}, // 17 after: a new entry
        {64, {}, {65534, 0, 1}, {{65534, 0x0006}}}, // across the wrap
        {1024, {5}, {1, 2, 3, 4}, {{1, 0x0007}}},
    };
    for (const Shape &shape : shapes) {
        // A new tracker for each shape, so the counter checked below starts from zero.
        make(shape.window);
        for (uint16_t s : shape.received)
            ASSERT_TRUE(ZetNackTrackerPacketReceived(&t_, s));
        for (uint16_t s : shape.requested)
            ASSERT_TRUE(ZetNackTrackerSendNack(&t_, s));
        EXPECT_EQ(emit(), shape.entries) << shape.window;
        // The counter counts requested numbers and not entries: 10, 11 and 30 make two entries but
        // count as 3.
        EXPECT_EQ(t_.nackCounter, shape.requested.size());
        for (uint16_t s : shape.requested)
            EXPECT_EQ(status(s), (uint32_t)ZET_NACK_STATUS_SENT);
        // Requests stay until withdrawn: the next emission repeats them without counting again.
        EXPECT_EQ(emit(), shape.entries);
        EXPECT_EQ(t_.nackCounter, shape.requested.size());
        ZetNackTrackerDestruct(&t_);
    }
    // The loop destructed its last tracker, and TearDown needs a constructed one.
    make(8);
}

// A number that arrives after it was requested moves from outstanding to received, and a second
// arrival changes no count. Once the window has moved on, numbers behind it are refused both as
// arrivals and as requests.
TEST_F(NackTracker, ArrivalsAnswerRequestsAndOldNumbersAreRefused) {
    make(8);
    receive({1, 4});
    request({2, 3});
    EXPECT_EQ(t_.outstandingCount, 2u);
    receive({3});
    EXPECT_EQ(t_.outstandingCount, 1u);
    EXPECT_EQ(status(3), (uint32_t)ZET_NACK_STATUS_RECEIVED);
    EXPECT_TRUE(ZetNackTrackerIsNackPending(&t_, 2));
    EXPECT_FALSE(ZetNackTrackerIsNackPending(&t_, 3));
    EXPECT_EQ(t_.receivedCount, 3u);
    receive({3}); // duplicate
    EXPECT_EQ(t_.receivedCount, 3u);
    // With 8 slots, latest number 12 leaves 5 as the oldest one accepted. The received 1, 3 and 4
    // and the open request for 2 fall out, so only 12 itself is counted.
    receive({12}); // window 5..12: 1..4 dropped
    EXPECT_EQ(t_.outstandingCount, 0u);
    EXPECT_EQ(t_.receivedCount, 1u);
    EXPECT_FALSE(ZetNackTrackerPacketReceived(&t_, 4));
    EXPECT_FALSE(ZetNackTrackerSendNack(&t_, 4));
    EXPECT_TRUE(ZetNackTrackerPacketReceived(&t_, 5));
}

// When a new number is at least a whole window past the latest, no old slot remains valid and the
// tracker starts over, the NACK counter included. Here a request causes it, which shows that
// requests move the latest number just as arrivals do.
TEST_F(NackTracker, WholeWindowAheadResetsEveryCounter) {
    make(8);
    receive({1, 2});
    request({3, 4});
    emit();
    ASSERT_EQ(t_.nackCounter, 2u);
    request({12}); // 12 - 4 = 8: the whole window is obsolete
    EXPECT_EQ(t_.nackCounter, 0u);
    EXPECT_EQ(t_.receivedCount, 0u);
    EXPECT_EQ(t_.outstandingCount, 1u);
    EXPECT_EQ(t_.latestSeq, 12u);
    EXPECT_EQ(emit(), (Entries{{12, 0}}));
    receive({100});
    EXPECT_EQ(t_.outstandingCount, 0u);
    EXPECT_EQ(t_.receivedCount, 1u);
    EXPECT_EQ(t_.nackCounter, 0u);
}

// Loss is a 32-bit binary fraction: missing numbers times 2^32, divided by the numbers from the
// earliest received to the latest. Two of 10 give 858993459, about 0.2. The span must be computed
// modulo 65536, since the latest number, 3, is smaller than the earliest, 65530.
TEST_F(NackTracker, LossCountsAcrossTheWrap) {
    make(16);
    // 65530 .. 3 is 10 numbers; 65533 and 1 are missing.
    receive({65530, 65531, 65532, 65534, 65535, 0, 2, 3});
    EXPECT_EQ(t_.earliestSeq, 65530u);
    EXPECT_EQ(ZetNackTrackerGetLossFraction(&t_), (uint32_t)((2ull << 32) / 10));
    receive({1});
    EXPECT_EQ(ZetNackTrackerGetLossFraction(&t_), (uint32_t)((1ull << 32) / 10));
    // After a reset there is no span to divide by, and the result is 0.
    ZetNackTrackerReset(&t_);
    EXPECT_EQ(ZetNackTrackerGetLossFraction(&t_), 0u);
}

// Slots depend on the window size, so resizing has to move statuses and not just extend the array:
// 12 sits in slot 0 of 4 but in slot 4 of 8.
TEST_F(NackTracker, ResizingKeepsTheMostRecentNumbers) {
    make(4);
    receive({9, 10, 12});
    request({11});
    ASSERT_TRUE(ZetNackTrackerSetWindowSize(&t_, 8));
    EXPECT_EQ(ZetNackTrackerGetWindowSize(&t_), 8u);
    EXPECT_EQ(status(9), (uint32_t)ZET_NACK_STATUS_RECEIVED);
    EXPECT_EQ(status(11), (uint32_t)ZET_NACK_STATUS_REQUESTED);
    EXPECT_EQ(status(12), (uint32_t)ZET_NACK_STATUS_RECEIVED);
    // The larger window now reaches back to 5, and the slots it gained must read as neither
    // requested nor received.
    for (uint16_t s = 5; s <= 8; ++s)
        EXPECT_EQ(status(s), (uint32_t)ZET_NACK_STATUS_NONE) << s;
    EXPECT_EQ(t_.receivedCount, 3u);
    EXPECT_EQ(t_.outstandingCount, 1u);
    EXPECT_EQ(t_.earliestSeq, 9u);
    // Shrinking keeps the last two; 9 and 10 drop out of the counts.
    ASSERT_TRUE(ZetNackTrackerSetWindowSize(&t_, 2));
    // Window 11..12 holds the request for 11 and the arrival of 12. The earliest number is 12
    // because it follows arrivals; a number that was only requested does not count.
    EXPECT_EQ(t_.receivedCount, 1u);
    EXPECT_EQ(t_.outstandingCount, 1u);
    EXPECT_EQ(t_.earliestSeq, 12u);
    // Sizes that do not divide 65536 would mix numbers across the wrap; 0 would divide by zero.
    EXPECT_FALSE(ZetNackTrackerSetWindowSize(&t_, 1000));
    EXPECT_FALSE(ZetNackTrackerSetWindowSize(&t_, 0));
    EXPECT_EQ(ZetNackTrackerGetWindowSize(&t_), 2u);
    ZetNackTracker other;
    // The constructor refuses size 0 as well, and a tracker that failed to construct is not
    // destructed.
    EXPECT_EQ(ZetNackTrackerConstruct(&other, 0, allocator_), nullptr);
    // Allocation failure leaves the tracker as it was.
    allocator_.failNext(1);
    EXPECT_FALSE(ZetNackTrackerSetWindowSize(&t_, 16));
    EXPECT_EQ(ZetNackTrackerGetWindowSize(&t_), 2u);
    EXPECT_EQ(status(11), (uint32_t)ZET_NACK_STATUS_REQUESTED);
}

// Ranges are half-open, and an end past the latest number is taken as the latest. With 14 as
// latest, clearing 12..40 withdraws 12 and 13 only. What remains is PID 10 with 11 in bit 0 and 14
// in bit 3, which gives 0x0009.
TEST_F(NackTracker, ClearingWithdrawsRequests) {
    make(16);
    request({10, 11, 12, 13, 14});
    // The end is beyond the latest number: the latest number's own request stays.
    EXPECT_TRUE(ZetNackTrackerClearNacks(&t_, 12, 40));
    EXPECT_EQ(emit(), (Entries{{10, 0x0009}}));         // 10, 11 and 14 remain
    EXPECT_TRUE(ZetNackTrackerClearNacks(&t_, 11, 11)); // empty range
    EXPECT_TRUE(ZetNackTrackerIsNackPending(&t_, 10));
    // The emission above has already marked 10 as sent; a sent request can be withdrawn just like
    // a new one.
    EXPECT_TRUE(ZetNackTrackerClearNack(&t_, 10));
    EXPECT_TRUE(ZetNackTrackerClearNack(&t_, 500)); // outside: ignored
    EXPECT_EQ(t_.outstandingCount, 2u);
    EXPECT_TRUE(ZetNackTrackerClearNacksBefore(&t_, 1000)); // taken as the latest: 14 stays
    EXPECT_EQ(emit(), (Entries{{14, 0}}));
    EXPECT_TRUE(ZetNackTrackerClearNacks(&t_, 0, 15)); // again the end is taken as 14
    EXPECT_EQ(t_.outstandingCount, 1u);
    // The range calls left 14 standing each time; naming the number itself withdraws it.
    EXPECT_TRUE(ZetNackTrackerClearNack(&t_, 14));
    EXPECT_EQ(t_.outstandingCount, 0u);
    EXPECT_EQ(emit(), Entries{});
}

// The copy has its own status array, so a later request on the source does not reach it until
// Assign brings the new state over.
TEST_F(NackTracker, CopiesAreIndependent) {
    make(8);
    receive({1});
    request({2});
    ZetNackTracker copy;
    ASSERT_NE(ZetNackTrackerConstructCopy(&copy, &t_), nullptr);
    request({3});
    EXPECT_EQ(copy.outstandingCount, 1u);
    ASSERT_NE(ZetNackTrackerAssign(&copy, &t_), nullptr);
    EXPECT_EQ(copy.outstandingCount, 2u);
    EXPECT_EQ(copy.statuses.begin[3], (uint32_t)ZET_NACK_STATUS_REQUESTED);
    ZetNackTrackerDestruct(&copy);
}

// A ring of the last 3 delays. The average is taken over the values held, while the maximum is
// kept separately and starts from 0, which is why a lone -5 still reports 0.
TEST(RtpSendDelayWindow, AverageMaximumAndClear) {
    ZetTestAllocator allocator;
    ZetRtpSendDelayWindow w;
    EXPECT_EQ(ZetRtpSendDelayWindowConstruct(&w, 0, allocator), nullptr);
    ASSERT_NE(ZetRtpSendDelayWindowConstruct(&w, 3, allocator), nullptr);
    EXPECT_EQ(ZetRtpSendDelayWindowGetAverage(&w), 0);
    EXPECT_EQ(ZetRtpSendDelayWindowGetMaximum(&w), 0);
    ZetRtpSendDelayWindowPush(&w, -5); // a negative maximum never shows
    EXPECT_EQ(ZetRtpSendDelayWindowGetMaximum(&w), 0);
    ZetRtpSendDelayWindowPush(&w, 10);
    EXPECT_EQ(ZetRtpSendDelayWindowGetAverage(&w), 2); // 5 / 2, truncated
    ZetRtpSendDelayWindowPush(&w, 40);
    ZetRtpSendDelayWindowPush(&w, 7); // replaces -5
    EXPECT_EQ(ZetRtpSendDelayWindowGetCount(&w), 3u);
    // The index is a position in the ring and not an age: the newest value, 7, sits at 0 because
    // it took the place of -5.
    EXPECT_EQ(ZetRtpSendDelayWindowGetAt(&w, 0), 7);
    EXPECT_EQ(ZetRtpSendDelayWindowGetAverage(&w), 19); // 57 / 3
    EXPECT_EQ(ZetRtpSendDelayWindowGetMaximum(&w), 40);
    // This push lands in position 1 and replaces 10. The ring then holds 7, 1 and 40, so the
    // average is 48 / 3 = 16 and the maximum is still 40.
    ZetRtpSendDelayWindowPush(&w, 1); // 40 leaves the ring, the maximum stays
    EXPECT_EQ(ZetRtpSendDelayWindowGetMaximum(&w), 40);
    ZetRtpSendDelayWindow copy;
    ASSERT_NE(ZetRtpSendDelayWindowConstructCopy(&copy, &w), nullptr);
    // The copy was taken first, so clearing the source must leave the copy's values, average and
    // maximum in place.
    ZetRtpSendDelayWindowClear(&w);
    EXPECT_EQ(ZetRtpSendDelayWindowGetCount(&w), 0u);
    EXPECT_EQ(ZetRtpSendDelayWindowGetAverage(&w), 0);
    EXPECT_EQ(ZetRtpSendDelayWindowGetMaximum(&w), 0);
    EXPECT_EQ(ZetRtpSendDelayWindowGetAverage(&copy), 16); // 7 + 1 + 40
    EXPECT_EQ(ZetRtpSendDelayWindowGetMaximum(&copy), 40);
    ZetRtpSendDelayWindowDestruct(&copy);
    ZetRtpSendDelayWindowDestruct(&w);
}

} // namespace
