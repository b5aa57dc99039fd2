// RTCP members: reception statistics against the code of RFC 3550 appendix
// A.1, A.3 and A.8 compiled here, the members' own cases, NTP conversion and
// RTT against exact 128-bit arithmetic on the test clock, SDES items.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Rtp/ZetRtcpMemberData.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// Nanoseconds shifted left by 32 do not fit 64 bits: two hours is 7.2e12 ns, and times 2^32 that
// is about 3.1e22, while 64 bits end near 1.8e19. __extension__ keeps pedantic builds quiet about
// the non-standard type.
__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 I128;

// ZetTime values here are nanoseconds. At kClockRate a 20 ms packet therefore spans 1800 timestamp
// units, the step the random streams use.
constexpr ZetTime kMs = 1000000;
constexpr ZetTime kSecond = 1000000000;
constexpr uint32_t kClockRate = 90000;

// ---- RFC 3550 appendix A.1, A.3 and A.8, as printed there. The source is
// taken as valid from its first packet (no probation), so the first packet is
// init_seq'd and then counted, as the members do.
struct RfcSource {
    uint16_t max_seq;
    // Holds 65536 for each wrap, already shifted, so adding max_seq gives the extended number
    // directly.
    uint32_t cycles;
    uint32_t base_seq;
    uint32_t bad_seq;
    uint32_t received;
    uint32_t expected_prior;
    uint32_t received_prior;
    uint32_t transit;
    // Kept at 16 times the jitter so that the 1/16 gain works in integers; rfc_report shifts it
    // back.
    uint32_t jitter;
};
constexpr uint32_t RTP_SEQ_MOD = 1 << 16;

// Leaves received at 0 because the caller counts the packet afterwards. Transit and jitter are not
// touched, so a resync keeps the running jitter estimate.
void init_seq(RfcSource *s, uint16_t seq) {
    s->base_seq = seq;
    s->max_seq = seq;
    // 65537 lies outside the 16-bit range, so no sequence number can match it until a large jump
    // stores a real one.
    s->bad_seq = RTP_SEQ_MOD + 1;
    s->cycles = 0;
    s->received = 0;
    s->received_prior = 0;
    s->expected_prior = 0;
}

int update_seq(RfcSource *s, uint16_t seq) {
    // The distance is taken modulo 65536: from 65535 to 1 it is 2, a small step forward, and from
    // 200 back to 101 it is 65437.
    uint16_t udelta = seq - s->max_seq;
    const int MAX_DROPOUT = 3000;
    const int MAX_MISORDER = 100;
    if (udelta < MAX_DROPOUT) {
        // A small step forward that lands on a lower number can only have passed 65535, so one
        // cycle is added.
        if (seq < s->max_seq)
            s->cycles += RTP_SEQ_MOD;
        s->max_seq = seq;
    } else if (udelta <= RTP_SEQ_MOD - MAX_MISORDER) {
        // A large jump is accepted only when the next packet continues it. With {10, 11, 9000,
        // 9001}, 9000 stores 9001 as bad_seq, and 9001 then restarts the source with itself as
        // base and a count of 1.
        if (seq == s->bad_seq) {
            init_seq(s, seq);
        } else {
            // The mask wraps the awaited number, so a jump to 65535 waits for 0.
            s->bad_seq = (seq + 1) & (RTP_SEQ_MOD - 1);
            return 0;
        }
    }
    // Reached by packets in order, after a resync, and by duplicates or packets up to 99 back,
    // which count as received without moving max_seq.
    s->received++;
    return 1;
}

void update_jitter(RfcSource *s, uint32_t arrival, uint32_t ts) {
    int transit = (int)(arrival - ts);
    // The subtraction is done unsigned so that timestamps may wrap; the cast then gives the signed
    // change. Transit starts at 0, so the first packet contributes its whole transit time.
    int d = (int)((uint32_t)transit - s->transit);
    s->transit = (uint32_t)transit;
    if (d < 0)
        d = -d;
    // With jitter 0 and a change of 1600 the field becomes 1600, reported as 100. An unchanged
    // transit next gives 1600 - (1608 >> 4) = 1500, reported as 93.
    s->jitter += d - ((s->jitter + 8) >> 4);
}

struct RfcReport {
    uint32_t extended_max;
    uint32_t lost; // 24 bits
    uint8_t fraction;
    uint32_t jitter;
};

// Closes the interval as well as reading it: both prior counts move up to now. It must run exactly
// once for each block taken from the member, or the loss fractions would cover different spans.
RfcReport rfc_report(RfcSource *s) {
    uint32_t extended_max = s->cycles + s->max_seq;
    // The base packet itself is expected, hence the + 1: base 65534 and extended maximum 65537
    // make 4 packets.
    uint32_t expected = extended_max - s->base_seq + 1;
    int32_t lost = (int32_t)(expected - s->received);
    // The cumulative loss is a signed 24-bit field, so it saturates at both ends instead of
    // wrapping.
    if (lost > 0x7FFFFF)
        lost = 0x7FFFFF;
    else if (lost < -0x800000)
        lost = -0x800000;
    uint32_t expected_interval = expected - s->expected_prior;
    s->expected_prior = expected;
    uint32_t received_interval = s->received - s->received_prior;
    s->received_prior = s->received;
    // Negative when duplicates or late packets outnumber the losses of the interval.
    int32_t lost_interval = (int32_t)(expected_interval - received_interval);
    uint8_t fraction;
    // The first test also guards the division. Otherwise the result is in 1/256: 2998 lost of 3000
    // expected gives 255, rounded down.
    if (expected_interval == 0 || lost_interval <= 0)
        fraction = 0;
    else
        fraction = (uint8_t)(((uint32_t)lost_interval << 8) / expected_interval);
    // Masking keeps the two's complement form of a negative loss, so -1 becomes 0xFFFFFF.
    return {extended_max, (uint32_t)lost & 0xFFFFFF, fraction, s->jitter >> 4};
}
// ---- end of the RFC code.

class RtcpMember : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test clock has to be in charge before the members are constructed, because the
        // remote member takes its reference time from it at that point.
        clock_.driveMonotonicTime();
        ASSERT_NE(ZetRtcpRemoteMemberConstruct(&remote_, 0xAB, kClockRate, allocator_), nullptr);
        ASSERT_NE(ZetRtcpLocalMemberConstruct(&local_, 0xCD, kClockRate, allocator_), nullptr);
        ZetRtpHeaderConstruct(&header_, allocator_);
    }
    void TearDown() override {
        ZetRtpHeaderDestruct(&header_);
        ZetRtcpRemoteMemberDestruct(&remote_);
        ZetRtcpLocalMemberDestruct(&local_);
    }
    // The arrival time is not a parameter: the member reads it from the clock, so a test sets
    // clock_ before calling this.
    void receive(uint16_t seq, uint32_t timestamp = 0) {
        header_.sequenceNumber = seq;
        header_.timestamp = timestamp;
        EXPECT_TRUE(ZetRtcpRemoteMemberUpdateFromRtp(&remote_, &header_));
    }
    // Expects a block to be available, so at least one packet must have arrived since the last
    // one. Each call also ends the member's current loss interval.
    ZetRtcpReportBlock report() {
        ZetRtcpReportBlock block{};
        EXPECT_TRUE(ZetRtcpRemoteMemberPopulateReportBlock(&remote_, &block));
        return block;
    }
    // Every call stands for a payload of 100 octets and ties the timestamp and wall time to the
    // present clock time.
    void send(uint32_t timestamp, ZetTime wallTime) {
        header_.timestamp = timestamp;
        ZetRtcpLocalMemberUpdateFromRtp(&local_, &header_, 100, wallTime);
    }
    // Needs a send() since the previous SR, otherwise populating fails.
    ZetRtcpSr sr() {
        ZetRtcpSubpacket packet;
        EXPECT_NE(ZetRtcpSrConstruct(&packet, 0, 0, 0, 0, 0, allocator_), nullptr);
        EXPECT_TRUE(ZetRtcpLocalMemberPopulateSr(&local_, &packet.sr));
        ZetRtcpSr copy = packet.sr;
        ZetRtcpSubpacketDestruct(&packet);
        // The copy is shallow and the packet it came from is already destroyed, so the two members
        // that refer to its storage are cleared. Callers may use the plain fields only.
        copy.reports = {};
        copy.extension = {};
        return copy;
    }

    ZetTestAllocator allocator_;
    ZetTestClock clock_;
    // Plain storage until SetUp constructs it. A test that wants a fresh member destructs and
    // constructs it again in place, which leaves exactly one destruct for TearDown.
    ZetRtcpRemoteMember remote_;
    ZetRtcpLocalMember local_;
    ZetRtpHeader header_;
};

// Feeds identical packets and arrival times to the member and to the RFC code, and compares all
// four report fields at random moments. The seed is fixed, and a failure prints the stream and
// step.
TEST_F(RtcpMember, RandomStreamsMatchTheRfcCode) {
    std::mt19937 random(20261216);
    for (int stream = 0; stream < 40; ++stream) {
        ZetRtcpRemoteMemberDestruct(&remote_);
        ASSERT_NE(ZetRtcpRemoteMemberConstruct(&remote_, 0xAB, kClockRate, allocator_), nullptr);
        // The member measures arrivals from its construction, so the RFC side needs the same
        // origin for its jitter to agree.
        const ZetTime origin = clock_.now();
        RfcSource rfc{};
        // Every fourth stream starts between 65500 and 65529, so it soon passes the sequence wrap.
        uint16_t seq = stream % 4 == 0 ? (uint16_t)(65500 + random() % 30) : (uint16_t)random();
        uint32_t timestamp = random();
        ZetTime time = origin;
        bool first = true;
        bool delivered = false;
        int reports = 0;
        auto deliver = [&](uint16_t s, uint32_t ts) {
            time += 20 * kMs + (ZetTime)(random() % (15 * kMs));
            // The clock moves before either side sees the packet, since receive() makes the member
            // read it.
            clock_.set(time);
            if (first)
                init_seq(&rfc, s);
            first = false;
            delivered = true;
            update_seq(&rfc, s);
            update_jitter(&rfc, (uint32_t)(uint64_t)((U128)(uint64_t)(time - origin) * kClockRate / kSecond), ts);
            receive(s, ts);
        };
        for (int i = 0; i < 3000; ++i) {
            const uint32_t kind = random() % 100;
            if (kind < 80) {
                deliver(++seq, timestamp += 1800);
            } else if (kind < 86) { // dropout below 3000
                // Steps of 2 to 2999 leave a gap yet stay under MAX_DROPOUT.
                seq = (uint16_t)(seq + 2 + random() % 2998);
                deliver(seq, timestamp += 1800 * 3);
            } else if (kind < 91) { // duplicate or late by less than 100
                // Goes back 0 to 99 numbers, the range still counted as late, and leaves seq and
                // timestamp where they were.
                deliver((uint16_t)(seq - random() % 100), timestamp - 1800 * (random() % 50));
            } else if (kind < 93) { // restart: a large jump and the next number
                // Jumps of 3000 to 65436 cover exactly the band that update_seq treats as large.
                // Both packets go out before a report can be taken: the member counts the first
                // one and the RFC code does not, and the resync on the second makes the counts
                // equal again.
                seq = (uint16_t)(seq + 3000 + random() % (65436 - 3000 + 1));
                deliver(seq, timestamp = random());
                deliver(++seq, timestamp += 1800);
            }
            // The member refuses a block when nothing has arrived since the last, so reports wait
            // for a delivery.
            if (random() % 10 == 0 && delivered) {
                delivered = false;
                const ZetRtcpReportBlock block = report();
                const RfcReport expected = rfc_report(&rfc);
                ASSERT_EQ(block.extendedHighestSequence, expected.extended_max) << stream << " " << i;
                ASSERT_EQ(block.cumulativeLost, expected.lost) << stream << " " << i;
                ASSERT_EQ(block.fractionLost, expected.fraction) << stream << " " << i;
                ASSERT_EQ(block.jitter, expected.jitter) << stream << " " << i;
                ++reports;
            }
        }
        // Guards against a run that passes because it hardly compared anything; about 300 of the
        // 3000 steps draw a report.
        EXPECT_GT(reports, 200);
    }
}

TEST_F(RtcpMember, SequenceCases) {
    struct Shape {
        const char *name;
        std::vector<uint16_t> seqs;
        uint32_t extended;
        int32_t lost;
        uint32_t received; // member's count
        uint32_t base;
        uint8_t fraction;
    };
    // The 2999/3000 and 99/100 pairs sit on either side of the two limits. A large jump that is
    // not continued is counted but does not move the maximum, so {10, 3010} has 1 expected, 2
    // received and a loss of -1.
    const Shape shapes[] = {
        {"first 0", {0}, 0, 0, 1, 0, 0},
        {"one wrap", {65534, 65535, 0, 1}, 65537, 0, 4, 65534, 0},
        {"jump 2999 in order", {10, 3009}, 3009, 2998, 2, 10, 255},
        {"jump 3000 is large and counted", {10, 3010}, 10, -1, 2, 10, 0},
        {"99 back is late, counted", {200, 101}, 200, -1, 2, 200, 0},
        {"100 back is large and counted", {200, 100}, 200, -1, 2, 200, 0},
        {"resync on n, n+1", {10, 11, 9000, 9001}, 9001, 0, 1, 9001, 0},
        {"duplicates only", {5, 5, 5}, 5, -2, 3, 5, 0},
    };
    for (const Shape &shape : shapes) {
        ZetRtcpRemoteMemberDestruct(&remote_);
        ASSERT_NE(ZetRtcpRemoteMemberConstruct(&remote_, 0xAB, kClockRate, allocator_), nullptr);
        for (uint16_t s : shape.seqs)
            receive(s);
        EXPECT_EQ(remote_.received, shape.received) << shape.name;
        EXPECT_EQ(remote_.baseSeq, shape.base) << shape.name;
        const ZetRtcpReportBlock block = report();
        EXPECT_EQ(block.extendedHighestSequence, shape.extended) << shape.name;
        EXPECT_EQ(block.cumulativeLost, (uint32_t)shape.lost & 0xFFFFFF) << shape.name;
        EXPECT_EQ(block.fractionLost, shape.fraction) << shape.name;
        // lossFraction is the member's finer copy of the fraction, set when the block is
        // populated, so it is read after report().
        EXPECT_EQ(remote_.lossFraction == 0, shape.fraction == 0) << shape.name;
    }
    EXPECT_EQ(remote_.badSeq, ZET_RTCP_NO_BAD_SEQ);
    // The member still holds the last shape, whose maximum is 5, so 3005 is exactly 3000 ahead.
    receive(3005); // large jump from 5
    EXPECT_EQ(remote_.badSeq, 3006u);
    // Nothing arrived since: no block.
    ZetRtcpReportBlock block{};
    receive(5);
    EXPECT_TRUE(ZetRtcpRemoteMemberPopulateReportBlock(&remote_, &block));
    EXPECT_FALSE(ZetRtcpRemoteMemberPopulateReportBlock(&remote_, &block));
}

TEST_F(RtcpMember, LossFractionOfAnInterval) {
    for (uint16_t s : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
        receive(s);
    // Closes the first interval without loss. Without it the fraction would be 6 lost of 20, or
    // 76.
    report();
    for (uint16_t s : {11, 14, 15, 20}) // 10 expected, 4 received
        receive(s);
    const ZetRtcpReportBlock block = report();
    EXPECT_EQ(block.fractionLost, 153u); // 6 x 256 / 10
    // The same 6/10 scaled by 2^32 instead of 256.
    EXPECT_EQ(remote_.lossFraction, (uint32_t)((6ull << 32) / 10));
    EXPECT_EQ(block.cumulativeLost, 6u);
}

TEST_F(RtcpMember, LastSrAndDelaySinceIt) {
    receive(1);
    ZetRtcpReportBlock block = report();
    EXPECT_EQ(block.lastSr, 0u);
    EXPECT_EQ(block.delaySinceLastSr, 0u);
    // Without a sent packet there is no NTP association to measure against. After the send below,
    // a zero in either field is still enough to give no result.
    EXPECT_EQ(ZetRtcpLocalMemberCalculateRoundTripTime(&local_, 0, 5), ZET_TIME_INFINITE);
    send(1000, 1700000000LL * kSecond);
    EXPECT_EQ(ZetRtcpLocalMemberCalculateRoundTripTime(&local_, 5, 0), ZET_TIME_INFINITE);
    EXPECT_EQ(ZetRtcpLocalMemberCalculateRoundTripTime(&local_, 0, 5), ZET_TIME_INFINITE);

    // The SR's arrival is set by hand. lastSr is the middle 32 bits of the NTP time, so the outer
    // 0x1234 and 0xCDEF drop out.
    remote_.lastSrNtp = 0x1234567890ABCDEFull;
    remote_.lastSrTime = clock_.now();
    // The extra 7 ns is far below one unit of 1/65536 s, about 15 µs, and must vanish in the
    // rounding.
    clock_.set(clock_.now() + 1500 * kMs + 7);
    // A new packet is needed before the member will give another block.
    receive(2);
    block = report();
    EXPECT_EQ(block.lastSr, 0x567890ABu);
    EXPECT_EQ(block.delaySinceLastSr, 98304u); // 1.5 s in 1/65536 s
}

TEST_F(RtcpMember, SrBeforeAnyWallTimeHasNtpZero) {
    send(4321, ZET_TIME_INFINITE);
    send(5000, ZET_TIME_INFINITE);
    ZetRtcpSr report = sr();
    EXPECT_EQ(report.ntpTimestamp, 0u);
    // The clock has not moved since the second send, so the SR carries that packet's timestamp
    // unchanged.
    EXPECT_EQ(report.rtpTimestamp, 5000u);
    EXPECT_EQ(report.packetCount, 2u);
    EXPECT_EQ(report.octetCount, 200u);
    EXPECT_EQ(report.ssrc, 0xCDu);
    // Nothing sent since: the caller builds an RR.
    ZetRtcpSubpacket packet;
    ASSERT_NE(ZetRtcpSrConstruct(&packet, 0, 0, 0, 0, 0, allocator_), nullptr);
    EXPECT_FALSE(ZetRtcpLocalMemberPopulateSr(&local_, &packet.sr));
    ZetRtcpSubpacketDestruct(&packet);
}

// Each send replaces the association of wall time, clock and timestamp; the SR must then
// extrapolate both of its times by the elapsed clock time.
TEST_F(RtcpMember, NtpAndRtpOfAnSrMatchExactArithmetic) {
    struct Shape {
        ZetTime wall;
        ZetTime elapsed;
    };
    const Shape shapes[] = {
        {1700000000LL * kSecond + 123456789, 3500 * kMs + 7},
        {1700000000LL * kSecond + 999999999, 0},
        {2000000000LL * kSecond + 1, 2 * 3600 * kSecond + 5}, // 64-bit elapsed x 2^23 would overflow here
        {0, 1},
    };
    // Only 4096 units below 2^32, so the first SR, 315000 units later, checks that the RTP
    // timestamp wraps.
    uint32_t timestamp = 0xFFFFF000u;
    for (const Shape &shape : shapes) {
        send(timestamp, shape.wall);
        clock_.set(clock_.now() + shape.elapsed);
        const uint64_t wall = (uint64_t)shape.wall;
        // NTP counts seconds from 1900, 2208988800 before the Unix epoch, in the upper half; the
        // lower half is the fraction in 1/2^32 s.
        const uint64_t association =
            (wall / 1000000000 + 2208988800ull) << 32 | (uint64_t)(((U128)(wall % 1000000000) << 32) / 1000000000);
        EXPECT_EQ(ZetRtcpNtpFromWallTime(shape.wall), association);
        const ZetRtcpSr report = sr();
        // The elapsed time is converted and rounded down separately before being added, as one
        // combined conversion could differ in the last bit. In the last shape 1 ns becomes 4
        // units.
        EXPECT_EQ(report.ntpTimestamp, association + (uint64_t)(((U128)shape.elapsed << 32) / 1000000000));
        EXPECT_EQ(report.rtpTimestamp, (uint32_t)(timestamp + (uint64_t)((U128)shape.elapsed * kClockRate / kSecond)));
        timestamp += 12345;
    }
}

TEST_F(RtcpMember, RoundTripTimeFromLsrAndDlsr) {
    send(0, 1700000000LL * kSecond + 250 * kMs);
    clock_.set(clock_.now() + 40 * kMs);
    const uint64_t srNtp = sr().ntpTimestamp;
    const uint32_t lsr = (uint32_t)(srNtp >> 16);
    // The peer holds the SR 1.25 s; its report arrives 80 ms of network time later.
    const uint32_t dlsr = 81920;
    clock_.set(clock_.now() + 1250 * kMs + 80 * kMs);
    const uint64_t nowNtp =
        local_.associationNtp + (uint64_t)(((U128)(uint64_t)(clock_.now() - local_.associationTime) << 32) / kSecond);
    // LSR lacks the upper 16 bits of the seconds, so they are put back from the SR that was really
    // sent.
    const uint64_t lsrFull = (srNtp >> 48 << 48) | (uint64_t)lsr << 16;
    const I128 rttNtp = (I128)(nowNtp - ((uint64_t)dlsr << 16) - lsrFull);
    // Turns 1/2^32 s into nanoseconds. The product would leave a signed 64-bit value for round
    // trips above about 2.1 s.
    const ZetTime expected = (ZetTime)(rttNtp * kSecond >> 32);
    const ZetTime rtt = ZetRtcpLocalMemberCalculateRoundTripTime(&local_, lsr, dlsr);
    EXPECT_EQ(rtt, expected);
    // The bits cut from LSR make the SR look slightly older, so the error can only lengthen the
    // result.
    EXPECT_GE(rtt, 80 * kMs);
    EXPECT_LT(rtt, 80 * kMs + 20000); // LSR drops the low 16 bits of the fraction: at most 15.3 µs

    // Smoothing with gain 1/8 on 8 x RTT.
    ZetRtcpRemoteMemberUpdateRoundTripTime(&remote_, ZET_TIME_INFINITE);
    EXPECT_EQ(remote_.rttEstimate, ZET_TIME_INFINITE);
    // The first real sample is taken whole, stored as 8 x 80 ms.
    ZetRtcpRemoteMemberUpdateRoundTripTime(&remote_, 80 * kMs);
    EXPECT_EQ(remote_.rttEstimate, 640 * kMs);
    // 640 - 640/8 + 160 = 720 ms, which is 8 x 90 ms.
    ZetRtcpRemoteMemberUpdateRoundTripTime(&remote_, 160 * kMs);
    EXPECT_EQ(remote_.rttEstimate / 8, 90 * kMs);
}

TEST_F(RtcpMember, RoundTripTimeAcrossTheLsrSecondsWrap) {
    // The association's seconds end in 0x0000; the SR was sent just before, at ...FFFF.
    const ZetTime wall = (0xE0010000LL - 2208988800LL) * kSecond; // NTP seconds 0xE0010000
    send(0, wall);
    // Taking the missing upper seconds from the present time would give 0xE001FFFF, far in the
    // future, so the member has to step back to 0xE000. Then 1.5 s since the SR less 1 s held
    // leaves 0.5 s.
    const uint32_t lsr = 0xFFFF8000; // seconds ...FFFF, fraction 0.5
    clock_.set(clock_.now() + kSecond);
    // The SR left at 0xE000FFFF.8; now is 0xE0010001.0; the peer held it 1 s.
    EXPECT_EQ(ZetRtcpLocalMemberCalculateRoundTripTime(&local_, lsr, 0x10000), 500 * kMs);
}

TEST_F(RtcpMember, SdesItems) {
    // Starts as true so that the checks below prove the call writes false. Empty or null text for
    // an item that is not set succeeds and changes nothing.
    ZetBool changed = ZET_TRUE;
    EXPECT_TRUE(ZetRtcpLocalMemberSetSdesItem(&local_, ZET_RTCP_SDES_NAME, "", &changed));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(ZetRtcpLocalMemberSetSdesItem(&local_, ZET_RTCP_SDES_NAME, nullptr, &changed));
    EXPECT_FALSE(changed);
    ZetRtcpSdesChunk chunk{};
    ZetVector_ZetRtcpSdesItemConstructDefault(&chunk.items, allocator_);
    EXPECT_FALSE(ZetRtcpLocalMemberPopulateSdes(&local_, &chunk));
    EXPECT_TRUE(ZetRtcpLocalMemberSetSdesItem(&local_, ZET_RTCP_SDES_TOOL, "tool", &changed));
    EXPECT_TRUE(changed);
    // The minimal form consists of the CNAME alone, so a TOOL item is not enough.
    EXPECT_FALSE(ZetRtcpLocalMemberPopulateMinimalSdes(&local_, &chunk));
    EXPECT_TRUE(ZetRtcpLocalMemberSetSdesItem(&local_, ZET_RTCP_SDES_CNAME, "me@host", &changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(ZetRtcpLocalMemberSetSdesItem(&local_, ZET_RTCP_SDES_CNAME, "me@host", &changed));
    EXPECT_FALSE(changed);
    // Types are taken modulo 256: 257 is the CNAME again.
    EXPECT_TRUE(ZetRtcpLocalMemberSetSdesItem(&local_, ZET_RTCP_SDES_CNAME + 256, "other@host", &changed));
    EXPECT_TRUE(changed);
    // An SDES item stores its length in one octet, so 255 characters is the limit; skipping the
    // first of these 256 gives the longest text accepted.
    const std::string longText(256, 'x');
    EXPECT_FALSE(ZetRtcpLocalMemberSetSdesItem(&local_, ZET_RTCP_SDES_NOTE, longText.c_str(), &changed));
    EXPECT_TRUE(ZetRtcpLocalMemberSetSdesItem(&local_, ZET_RTCP_SDES_NOTE, longText.c_str() + 1, &changed));

    // Items come out in the order they were first set. The second CNAME replaced the text in
    // place, so it is still at index 1.
    ASSERT_TRUE(ZetRtcpLocalMemberPopulateSdes(&local_, &chunk));
    EXPECT_EQ(chunk.ssrc, 0xCDu);
    ASSERT_EQ(ZetVector_ZetRtcpSdesItemSize(&chunk.items), 3u);
    EXPECT_EQ(chunk.items.begin[0].type, (uint32_t)ZET_RTCP_SDES_TOOL);
    EXPECT_EQ(chunk.items.begin[1].type, (uint32_t)ZET_RTCP_SDES_CNAME);
    EXPECT_STREQ(ZetStringCStr(&chunk.items.begin[1].value), "other@host");
    EXPECT_EQ(chunk.items.begin[2].value.length, 255u);
    // The chunk is used again without being emptied; populating it replaces the three earlier
    // items.
    ASSERT_TRUE(ZetRtcpLocalMemberPopulateMinimalSdes(&local_, &chunk));
    ASSERT_EQ(ZetVector_ZetRtcpSdesItemSize(&chunk.items), 1u);
    EXPECT_STREQ(ZetStringCStr(&chunk.items.begin[0].value), "other@host");
    // Empty text removes an item that exists, and that does count as a change.
    EXPECT_TRUE(ZetRtcpLocalMemberSetSdesItem(&local_, ZET_RTCP_SDES_TOOL, "", &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(ZetVector_ZetRtcpSdesItemSize(&local_.sdesItems), 2u);
    ZetVector_ZetRtcpSdesItemDestruct(&chunk.items);
}

TEST_F(RtcpMember, ExtensionsAreWholeWordsAndGoWithTheNextReport) {
    // RTCP lengths count 32-bit words, so three bytes are refused. The last argument selects
    // appending, which is why the report below carries both pieces.
    EXPECT_FALSE(ZetRtcpLocalMemberSetExtensionData(&local_, "abc", 3, ZET_FALSE));
    EXPECT_TRUE(ZetRtcpLocalMemberSetExtensionData(&local_, "abcd", 4, ZET_FALSE));
    EXPECT_TRUE(ZetRtcpLocalMemberSetExtensionData(&local_, "efgh", 4, ZET_TRUE));
    ZetRtcpSubpacket packet;
    ASSERT_NE(ZetRtcpRrConstruct(&packet, 0, allocator_), nullptr);
    EXPECT_TRUE(ZetRtcpLocalMemberPopulateRr(&local_, &packet.rr));
    EXPECT_STREQ(ZetStringCStr(&packet.rr.extension), "abcdefgh");
    // Populating a report hands the data over, so it is sent once and not repeated in the next
    // report.
    EXPECT_EQ(local_.extension.length, 0u);
    ZetRtcpSubpacketDestruct(&packet);
}

TEST_F(RtcpMember, CnameAndNackWindow) {
    ZetBool changed = ZET_TRUE;
    ZetString old;
    ZetStringConstructDefault(&old, allocator_);
    EXPECT_TRUE(ZetRtcpRemoteMemberSetCname(&remote_, "a@b", &changed, &old));
    EXPECT_FALSE(changed); // the first CNAME is no change
    EXPECT_TRUE(ZetRtcpRemoteMemberSetCname(&remote_, "a@b", &changed, &old));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(ZetRtcpRemoteMemberSetCname(&remote_, "c@d", &changed, &old));
    EXPECT_TRUE(changed);
    // On a real change the replaced name is handed back through the last argument.
    EXPECT_STREQ(ZetStringCStr(&old), "a@b");
    ZetStringDestruct(&old);

    // A window of 0 means tracking is off, and turning it off twice is accepted.
    EXPECT_TRUE(ZetRtcpRemoteMemberSetNackWindow(&remote_, 0));
    EXPECT_FALSE(remote_.nackTrackingOn);
    EXPECT_TRUE(ZetRtcpRemoteMemberSetNackWindow(&remote_, 64));
    ASSERT_TRUE(remote_.nackTrackingOn);
    receive(10);
    receive(12);
    EXPECT_EQ(remote_.nackTracker.latestSeq, 12u);
    EXPECT_EQ(remote_.nackTracker.receivedCount, 2u);
    // Resizing keeps what has been tracked: the two packets received so far are still counted.
    EXPECT_TRUE(ZetRtcpRemoteMemberSetNackWindow(&remote_, 1024));
    EXPECT_EQ(ZetNackTrackerGetWindowSize(&remote_.nackTracker), 1024u);
    EXPECT_EQ(remote_.nackTracker.receivedCount, 2u);
    EXPECT_TRUE(ZetRtcpRemoteMemberSetNackWindow(&remote_, 0));
    EXPECT_FALSE(remote_.nackTrackingOn);
}

TEST_F(RtcpMember, FreshRemoteMember) {
    EXPECT_EQ(remote_.firSequence, 255u);
    // Holds because the clock has not moved since SetUp. The infinite times below stand for events
    // that have not happened yet.
    EXPECT_EQ(remote_.referenceTime, clock_.now());
    EXPECT_EQ(remote_.lastSrTime, ZET_TIME_INFINITE);
    EXPECT_EQ(remote_.rttEstimate, ZET_TIME_INFINITE);
    EXPECT_EQ(local_.associationTime, ZET_TIME_INFINITE);
    ZetRtcpReportBlock block{};
    EXPECT_FALSE(ZetRtcpRemoteMemberPopulateReportBlock(&remote_, &block));
}

} // namespace
