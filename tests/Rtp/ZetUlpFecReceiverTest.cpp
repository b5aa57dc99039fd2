/*
 * Drives a ULP FEC receiver with media and FEC packets and checks what it rebuilds, which slots it
 * fills and what it logs. The helpers media() and fec() derive a packet's bytes from its sequence
 * number, so a test can recreate a lost packet and compare it byte for byte with the recovered
 * one. Recoveries come back through Callback, which appends them to recovered_ while the receiver
 * is still working. The fixture starts with a 256-slot receiver; a test that wants another one
 * must destruct receiver_ before calling make(), because construction happens in place.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Rtp/ZetUlpFecReceiver.h"
#include "ZetUlpFecTestSupport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// In decimal this is 287454020, the number the expected log lines contain. It also equals the
// default ssrc of ZetFecMediaShape, so rebuilt packets can match the generated wire bytes in full.
constexpr uint32_t kSsrc = 0x11223344;

// A snapshot taken inside the callback. It owns its bytes, so tests can examine it after the
// receiver has moved on or been rebuilt.
struct Recovered {
    uint16_t seq;
    ZetBytes wire;       // rebuilt header and payload
    bool slotUsedAtCall; // the callback comes before the packet is filed
    uint32_t countAtCall;
};

class UlpFecReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override { make(256); }
    void TearDown() override { ZetUlpFecReceiverDestruct(&receiver_); }

    // Constructs over receiver_ without releasing what was there, so the caller destructs first.
    // Passing this as user data lets the static callback find the fixture again.
    void make(ZetSizeT window) {
        ASSERT_NE(ZetUlpFecReceiverConstruct(&receiver_, kSsrc, window, Callback, this, allocator_), nullptr);
    }
    // Writes the header back to wire form and appends the payload, so that one comparison covers
    // both. The slot state and counter are read here because they may differ once the receiver
    // returns.
    static void Callback(ZetUlpFecReceiver *receiver, void *userData, const ZetRtpHeader *header,
                         const ZetDataBuffer *payload) {
        auto *self = static_cast<UlpFecReceiverTest *>(userData);
        EXPECT_EQ(receiver, &self->receiver_);
        ZetBytes wire(ZetRtpHeaderGetSize(header));
        ZetRtpHeaderWrite(header, wire.data());
        const ZetBytes body = ZetBytesOf(payload);
        wire.insert(wire.end(), body.begin(), body.end());
        const ZetSizeT n = ZetVector_ZetUlpFecReceiverSlotSize(&receiver->slots);
        self->recovered_.push_back({header->sequenceNumber, wire,
                                    receiver->slots.begin[header->sequenceNumber % n].used != 0,
                                    ZetUlpFecReceiverGetRecoveredCount(receiver)});
    }

    // Varies the fields with the number, so that neighbours differ in length and header and a
    // recovery that mixes them up shows. For 21: payload 20 + 21 % 13 = 28 bytes, marker set,
    // payload type 97, timestamp 153000.
    static ZetFecMediaShape shape(uint16_t seq) {
        ZetFecMediaShape s{seq, 20u + seq % 13u};
        s.marker = seq % 3 == 0;
        s.payloadType = (uint8_t)(96 + seq % 5);
        s.timestamp = 90000u + seq * 3000u;
        return s;
    }
    // True does not mean the packet was filed: the tests also get true for duplicates, for packets
    // older than the window and for a window without slots.
    bool media(uint16_t seq) {
        ZetFecMedia m(ZetFecMediaWire(shape(seq)), allocator_);
        return ZetUlpFecReceiverMediaPacketReceived(&receiver_, m.header(), m.payload()) != ZET_FALSE;
    }
    // The first number becomes the SN base, so the list must not be empty, must start with its
    // lowest number in serial order and must span at most 48 numbers.
    bool fec(const std::vector<uint16_t> &protectedSeqs) {
        std::vector<ZetBytes> wires;
        bool longMask = false;
        for (uint16_t s : protectedSeqs) {
            wires.push_back(ZetFecMediaWire(shape(s)));
            // The cast keeps the offset right across the wrap: 2 - 65534 becomes 4. From offset 16
            // on, the 16-bit mask is too short.
            longMask = longMask || (uint16_t)(s - protectedSeqs[0]) >= 16;
        }
        ZetTestBuffer payload(ZetRfc5109Payload(wires, protectedSeqs[0], longMask), allocator_);
        return ZetUlpFecReceiverFecPacketReceived(&receiver_, payload) != ZET_FALSE;
    }
    std::vector<uint16_t> recoveredSeqs() const {
        std::vector<uint16_t> seqs;
        for (const Recovered &r : recovered_)
            seqs.push_back(r.seq);
        return seqs;
    }
    // Numbers a window apart share a slot: with 256 slots both 744 and 1000 map to index 232.
    // Needs at least one slot, since the index is a remainder by the slot count.
    const ZetUlpFecReceiverSlot &slot(uint16_t seq) const {
        return receiver_.slots.begin[seq % ZetVector_ZetUlpFecReceiverSlotSize(&receiver_.slots)];
    }
    // Counts slots that hold a media packet. A slot where just a FEC packet waits does not count.
    size_t usedSlots() const {
        size_t n = 0;
        for (const ZetUlpFecReceiverSlot *s = receiver_.slots.begin; s != receiver_.slots.end; ++s)
            n += s->used ? 1 : 0;
        return n;
    }
    // Log lines name the receiver by its address, which is known at run time only, so expected
    // texts are assembled with this.
    std::string self() const {
        char text[64];
        snprintf(text, sizeof text, "%p", (const void *)&receiver_);
        return text;
    }

    ZetTestAllocator allocator_;
    ZetUlpFecReceiver receiver_;
    std::vector<Recovered> recovered_;
};

TEST_F(UlpFecReceiverTest, RebuildsTheSecondOfTwoPacketsInEitherArrivalOrder) {
    struct Case {
        const char *name;
        bool fecFirst;
    } cases[] = {{"media then FEC", false}, {"FEC then media", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZetUlpFecReceiverDestruct(&receiver_);
        make(256);
        recovered_.clear();
        for (uint16_t s = 10; s < 20; ++s)
            ASSERT_TRUE(media(s));
        if (c.fecFirst) {
            ASSERT_TRUE(fec({20, 21}));
            // With 20 and 21 both missing nothing can be rebuilt yet, so the FEC packet waits in
            // the slot of either number.
            EXPECT_TRUE(recovered_.empty());
            EXPECT_EQ(ZetList_ZetSharedPtrSize(slot(20).fecList), 1u);
            EXPECT_EQ(ZetList_ZetSharedPtrSize(slot(21).fecList), 1u);
            // Both lists must hold the same object, not two copies, so that whichever packet
            // arrives first works on the state the other slot sees.
            EXPECT_EQ(ZetSharedPtrGet(&ZetList_ZetSharedPtrBegin(slot(20).fecList)->value),
                      ZetSharedPtrGet(&ZetList_ZetSharedPtrBegin(slot(21).fecList)->value));
            ASSERT_TRUE(media(20));
        } else {
            ASSERT_TRUE(media(20));
            ASSERT_TRUE(fec({20, 21}));
        }
        ASSERT_EQ(recoveredSeqs(), std::vector<uint16_t>{21});
        EXPECT_EQ(ZetHex(recovered_[0].wire), ZetHex(ZetFecMediaWire(shape(21))));
        EXPECT_FALSE(recovered_[0].slotUsedAtCall);
        // The counter already includes the packet being reported when the callback runs.
        EXPECT_EQ(recovered_[0].countAtCall, 1u);
        EXPECT_EQ(ZetUlpFecReceiverGetRecoveredCount(&receiver_), 1u);
        EXPECT_TRUE(slot(21).used);
        EXPECT_EQ(slot(21).header.ssrc, kSsrc);
        EXPECT_EQ(ZetList_ZetSharedPtrSize(slot(21).fecList), 0u);
    }
}

TEST_F(UlpFecReceiverTest, IgnoresAFecPacketWhoseProtectedPacketsAreAllPresent) {
    ZetLogCapture capture;
    ASSERT_TRUE(media(30));
    ASSERT_TRUE(media(33));
    // 31 and 32 never arrived, but the mask names just 30 and 33, so nothing is missing. The log
    // prints the first and last number, not the protected set.
    ASSERT_TRUE(fec({30, 33}));
    EXPECT_TRUE(recovered_.empty());
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "Ignoring ULP FEC packet protecting seqs 30 - 33.  Already have all "
                                                 "protected packets in ULP FEC receiver " +
                                                     self() + " (media ssrc 287454020)."),
              1u);
    EXPECT_EQ(ZetList_ZetSharedPtrSize(slot(31).fecList), 0u);
}

// 31, 32 and 33 lost; three FEC packets wait; 30 arriving starts the chain.
TEST_F(UlpFecReceiverTest, ChainsRecoveryThroughWaitingFecPackets) {
    ZetLogCapture capture;
    ASSERT_TRUE(media(29));
    // The FEC packets arrive in the reverse of the order in which they become usable, and each
    // lacks two packets on arrival. Then 30 leaves 31 as the single loss of {30, 31}, 31 unlocks
    // 32 in {31, 32}, and 32 unlocks 33.
    ASSERT_TRUE(fec({32, 33}));
    ASSERT_TRUE(fec({31, 32}));
    ASSERT_TRUE(fec({30, 31}));
    EXPECT_EQ(
        capture.count(ZET_LOG_LEVEL_DEBUG, "Media receiver " + self() +
                                               " (mediaSsrc 287454020): FEC packet protecting packets 32 - 33 "
                                               "could not recover any media packets (multiple source packets lost)"),
        1u);
    EXPECT_TRUE(recovered_.empty());
    ASSERT_TRUE(media(30));
    EXPECT_EQ(recoveredSeqs(), (std::vector<uint16_t>{31, 32, 33}));
    for (const Recovered &r : recovered_)
        EXPECT_EQ(ZetHex(r.wire), ZetHex(ZetFecMediaWire(shape(r.seq))));
    EXPECT_EQ(ZetUlpFecReceiverGetRecoveredCount(&receiver_), 3u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, "Recovered packet 33 from FEC packet in ULP FEC receiver " + self() +
                                                    " (media ssrc 287454020)."),
              1u);
    // 29 and 30 arrived and 31 to 33 were rebuilt: recovered packets occupy slots like received
    // ones.
    EXPECT_EQ(usedSlots(), 5u);
}

// latestSeqSeen 1000 with 256 slots: the earliest number is 745.
TEST_F(UlpFecReceiverTest, UsesOnlyFecPacketsThatLieInsideTheWindow) {
    struct Case {
        const char *name;
        std::vector<uint16_t> protectedSeqs;
        bool used;
    } cases[] = {
        {"last 744", {740, 744}, false},
        {"first before the window", {744, 746}, false},
        {"last 745", {745, 746}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZetUlpFecReceiverDestruct(&receiver_);
        make(256);
        recovered_.clear();
        ZetLogCapture capture;
        // With 746 present, {744, 746} lacks a single packet and could be solved. That it yields
        // nothing shows the window check at work, not a second loss.
        ASSERT_TRUE(media(746));
        ASSERT_TRUE(media(1000));
        ASSERT_TRUE(fec(c.protectedSeqs));
        EXPECT_EQ(recoveredSeqs(), c.used ? std::vector<uint16_t>{c.protectedSeqs[0]} : std::vector<uint16_t>{});
        const std::string ignored = "Ignoring ULP FEC packet protecting seqs " + std::to_string(c.protectedSeqs[0]) +
                                    " - " + std::to_string(c.protectedSeqs[1]) + ".  ULP FEC receiver " + self() +
                                    " (media ssrc 287454020) has earliest seq 745.";
        EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, ignored), c.used ? 0u : 1u);
        // Neither an ignored FEC packet nor the recovery of 745 moves the newest number.
        EXPECT_EQ(receiver_.latestSeqSeen, 1000);
    }
}

TEST_F(UlpFecReceiverTest, ReportsDuplicatesAndKeepsTheFirstCopy) {
    ZetLogCapture capture;
    ASSERT_TRUE(media(50));
    ZetFecMediaShape other = shape(50);
    // The second copy has 3 payload bytes and the first 20 + 50 % 13 = 31, so the stored length
    // tells which one was kept.
    other.payloadSize = 3;
    ZetFecMedia duplicate(ZetFecMediaWire(other), allocator_);
    ASSERT_TRUE(ZetUlpFecReceiverMediaPacketReceived(&receiver_, duplicate.header(), duplicate.payload()));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, "Media receiver " + self() +
                                                    " (mediaSsrc 287454020): received duplicate media packet seq=50"),
              1u);
    EXPECT_EQ(slot(50).payload.length, shape(50).payloadSize);
}

TEST_F(UlpFecReceiverTest, MovesAcrossTheWrapAndAJumpBeyondTheWindowEmptiesEverySlot) {
    for (uint16_t s : {65533, 65534, 65535, 0, 1})
        ASSERT_TRUE(media(s));
    EXPECT_EQ(receiver_.latestSeqSeen, 1);
    EXPECT_EQ(usedSlots(), 5u);
    ASSERT_TRUE(fec({2, 3})); // waits in two slots
    // The FEC packet moved the newest number to 3 although neither 2 nor 3 arrived: 3 - 255 wraps
    // to 65284.
    EXPECT_EQ(ZetUlpFecReceiverGetEarliestSeq(&receiver_), 65284);
    ASSERT_TRUE(media(200)); // 197 ahead: the wrapped packets stay
    EXPECT_EQ(usedSlots(), 6u);
    // 457 is 257 ahead of 200, more than the 256 slots, so no old entry can stay and 457 alone is
    // filed.
    ASSERT_TRUE(media(200 + 257));
    EXPECT_EQ(usedSlots(), 1u);
    EXPECT_EQ(ZetList_ZetSharedPtrSize(slot(2).fecList), 0u);
    EXPECT_EQ(ZetList_ZetSharedPtrSize(slot(3).fecList), 0u);
    EXPECT_EQ(receiver_.latestSeqSeen, 457);
}

// A packet older than the window is not filed and leaves the window where it
// is, so the next packet does not empty it. 16-bit serial arithmetic: a number
// 40000 below the newest is 25536 ahead of it and moves the window forward.
TEST_F(UlpFecReceiverTest, IgnoresMediaPacketsOlderThanTheWindow) {
    struct Case {
        const char *name;
        uint16_t behind;
        bool ignored;
    } cases[] = {
        {"300 behind", 300, true},
        {"30000 behind", 30000, true},
        {"40000 behind is ahead", 40000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZetUlpFecReceiverDestruct(&receiver_);
        make(256);
        recovered_.clear();
        ASSERT_TRUE(media(50000));
        // This makes 50002 the newest number, which is why the distances below count from 50002
        // and not from 50000.
        ASSERT_TRUE(fec({50001, 50002}));
        ASSERT_TRUE(media((uint16_t)(50002 - c.behind)));
        EXPECT_EQ(receiver_.latestSeqSeen, c.ignored ? 50002 : (uint16_t)(50002 - c.behind));
        // If the window stayed, the FEC packet still waits and 50001 completes it. In the last
        // case the newest number is 10002, the waiting packet is gone, and 50001 itself now counts
        // as 25537 behind.
        ASSERT_TRUE(media(50001));
        EXPECT_EQ(recoveredSeqs(), c.ignored ? std::vector<uint16_t>{50002} : std::vector<uint16_t>{});
    }
}

TEST_F(UlpFecReceiverTest, AWindowOfNoSlotsFilesNothing) {
    ZetUlpFecReceiverDestruct(&receiver_);
    make(0);
    EXPECT_TRUE(media(1));
    EXPECT_FALSE(fec({1, 2}));
    // Asks the receiver directly, because the slot() helper would divide by zero here.
    EXPECT_EQ(ZetUlpFecReceiverGetSlot(&receiver_, 1), nullptr);
    EXPECT_FALSE(receiver_.sawSomething);
    EXPECT_TRUE(recovered_.empty());
}

TEST_F(UlpFecReceiverTest, ResizingKeepsTheNewestSlotsAndTheirWaitingFecPackets) {
    ZetLogCapture capture;
    // 300 numbers pass through 256 slots, so the window has already turned over before the resize.
    // 390 and 395 stay missing for the FEC packet below.
    for (uint16_t s = 100; s < 400; ++s)
        if (s != 390 && s != 395 && s != 200) {
            ASSERT_TRUE(media(s));
        }
    ASSERT_TRUE(fec({390, 395}));
    ASSERT_TRUE(ZetUlpFecReceiverSetFecWindow(&receiver_, 128));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "Resizing ULP FEC Receiver " + self() +
                                                     ", old size = 256, new size = 128, sawSomething = true, "
                                                     "latestSeqSeen = 399"),
              1u);
    EXPECT_EQ(ZetUlpFecReceiverGetEarliestSeq(&receiver_), 272);
    EXPECT_EQ(usedSlots(), 126u); // 272..399 without 390 and 395
    // slot() now divides by 128, so a packet may have moved: 389 goes from index 133 to index 5.
    for (uint16_t s : {272, 300, 389, 399})
        EXPECT_EQ(slot(s).header.sequenceNumber, s);
    // Recovering 395 from this arrival proves that the waiting FEC packet survived the move to the
    // new slots.
    ASSERT_TRUE(media(390));
    EXPECT_EQ(recoveredSeqs(), std::vector<uint16_t>{395});
    ASSERT_TRUE(ZetUlpFecReceiverSetFecWindow(&receiver_, 0));
    EXPECT_FALSE(receiver_.sawSomething);
}

TEST_F(UlpFecReceiverTest, RefusesBadOrEmptyFecPayloads) {
    ZetLogCapture capture;
    // One byte short of the smallest head, 12 bytes plus a 16-bit mask.
    ZetTestBuffer shortPayload(ZetBytes(13, 0), allocator_);
    EXPECT_FALSE(ZetUlpFecReceiverFecPacketReceived(&receiver_, shortPayload));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_ERROR,
                            "Error decoding ULP FEC packet for ULP FEC receiver " + self() + " (media ssrc 287454020)"),
              1u);
    // Long enough to parse, but the mask is zero, so it gets past decoding and is refused for a
    // different reason.
    ZetTestBuffer emptyMask(ZetBytes(14, 0), allocator_);
    EXPECT_FALSE(ZetUlpFecReceiverFecPacketReceived(&receiver_, emptyMask));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_ERROR, "ULP FEC packet for ULP FEC receiver " + self() +
                                                     " (media ssrc 287454020) protects no packets!"),
              1u);
}

} // namespace
