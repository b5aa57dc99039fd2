// RTCP session on a test timer manager whose clock is also the media clock:
// start and bandwidth, report blocks and further RRs, abandoned feedback, the
// ABA replacement rule, stuck feedback, BYE lists, intervals and their
// randomised gaps, NACK feedback timing, the remote-member cap. Every datagram
// sent is checked to begin with an SR or RR and to parse in ours and in GStreamer.
#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetRandom.h"
#include "Rtp/ZetRtcpSession.h"
#include "ZetRtpOracle.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// ZetTime counts nanoseconds here, so a millisecond is 1000000 and the 12500000 checked further
// down is 12.5 ms.
constexpr ZetTime kMs = 1000000;
constexpr ZetTime kSecond = 1000 * kMs;
// Lies above the small remote SSRCs the tests use, so local and remote members do not collide.
constexpr uint32_t kLocal = 0x1000;

// Keeps the send time next to the bytes, because many tests check when a datagram left as well as
// what it holds.
struct Sent {
    ZetTime time;
    ZetBytes bytes;
};

// Drives one session by hand. Timers run when a test calls manager_.advance, and the callbacks
// append to the vectors below, so the timing checks can be exact to the nanosecond. A test calls
// make first, usually then starts RTCP, feeds packets in, advances the time and reads sent_.
class RtcpSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ZetGstInit();
        ZetMutexConstruct(&lock_);
        manager_.clock().driveMonotonicTime();
    }
    // The session was given the address of lock_, so it must be gone before the mutex is
    // destructed. The random source is reset here as well, in case a test stopped halfway with its
    // own still installed.
    void TearDown() override {
        unmake();
        ZetRandomSetTestSource(nullptr, nullptr);
        ZetMutexDestruct(&lock_);
    }
    // Does nothing to a session that was not made, so it can be called twice. Clearing sent_ lets
    // a loop make one session after another without mixing their datagrams.
    void unmake() {
        if (made_)
            ZetRtcpSessionDestruct(&session_);
        made_ = false;
        sent_.clear();
    }
    // Random bytes all equal to *context: a chosen seed for the interval randomisation.
    static ZetBool SeedBytes(void *context, uint8_t *buffer, ZetSizeT length) {
        std::fill(buffer, buffer + length, *static_cast<const uint8_t *>(context));
        return ZET_TRUE;
    }
    // Makes a session with one local member, kLocal, which has a CNAME and acts as the receiver
    // that reports and feedback are sent for. The fatal checks in here leave this helper but not
    // the test that called it.
    void make(uint32_t profile = ZET_RTCP_PROFILE_AVPF, uint64_t bandwidth = 64000, ZetTime interval = kSecond) {
        ASSERT_NE(ZetRtcpSessionConstruct(&session_, profile, 1, Send, Received, LocalRemoved, RemoteRemoved, manager_,
                                          interval, 90000, bandwidth, this, &lock_, allocator_),
                  nullptr);
        // Set before the remaining checks, so TearDown still destructs the session if one of them
        // fails.
        made_ = true;
        session_.abandonedFeedback = Abandoned;
        ASSERT_TRUE(ZetRtcpSessionSetLocalMemberSdesItem(&session_, kLocal, ZET_RTCP_SDES_CNAME, "me@example"));
        ASSERT_TRUE(ZetRtcpSessionSetLocalReceiver(&session_, kLocal));
    }
    // Feeds one packet in from a remote source. The first packet of an SSRC creates its member, so
    // a test calls this before it sets that member's NACK window or clock rate.
    void receiveRtp(uint32_t ssrc, uint16_t seq) {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        header.ssrc = ssrc;
        header.sequenceNumber = seq;
        // At the 90 kHz clock of make, 3000 ticks per packet are 1/30 s.
        header.timestamp = seq * 3000u;
        EXPECT_TRUE(ZetRtcpSessionRtpReceived(&session_, &header));
        ZetRtpHeaderDestruct(&header);
    }
    // Marks a local member as a sender, after which its reports are SRs and no longer RRs.
    void sendRtp(uint32_t ssrc, uint16_t seq) {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        header.ssrc = ssrc;
        header.sequenceNumber = seq;
        ZetRtcpSessionRtpSent(&session_, &header, 100, ZET_TIME_INFINITE);
        ZetRtpHeaderDestruct(&header);
    }
    void receiveRtcp(const ZetBytes &bytes) {
        ZetTestBuffer buffer(bytes, allocator_);
        ZetRtcpSessionRtcpReceived(&session_, buffer);
    }
    // The subpackets of a sent datagram, checked on the way.
    std::vector<ZetRtcpSubpacket> parse(const ZetBytes &bytes) {
        // The GStreamer function takes a non-const pointer, hence the cast on the recorded bytes.
        EXPECT_TRUE(gst_rtcp_buffer_validate_data(const_cast<uint8_t *>(bytes.data()), (guint)bytes.size()))
            << ZetHex(bytes);
        // The shortest permitted compound is an RR without blocks, which has 8 bytes.
        EXPECT_TRUE(bytes.size() >= 8 && (bytes[1] == ZET_RTCP_TYPE_SR || bytes[1] == ZET_RTCP_TYPE_RR));
        // 28 is the size of an IPv4 header plus a UDP header, so a datagram stays within 1300
        // bytes on the wire.
        EXPECT_LE(bytes.size(), 1300u - 28u);
        ZetString text;
        ZetStringConstructCStrLen(&text, reinterpret_cast<const char *>(bytes.data()), bytes.size(), allocator_);
        ZetRtcpPacket packet;
        std::vector<ZetRtcpSubpacket> out;
        if (ZetRtcpPacketConstructFromNetworkPacket(&packet, &text, allocator_) != nullptr) {
            for (ZetSizeT i = 0; i < ZetRtcpPacketGetCount(&packet); ++i) {
                out.emplace_back();
                // Deep copies, because the packet they come from is destructed below. The caller
                // owns them and hands them to Free.
                ZetRtcpSubpacketConstructCopy(&out.back(), ZetRtcpPacketAt(&packet, i));
            }
            ZetRtcpPacketDestruct(&packet);
        } else {
            // Reports a failure and returns an empty list, so the caller gets no records to
            // release.
            ADD_FAILURE() << "does not parse: " << ZetHex(bytes);
        }
        ZetStringDestruct(&text);
        return out;
    }
    static void Free(std::vector<ZetRtcpSubpacket> &subpackets) {
        for (ZetRtcpSubpacket &s : subpackets)
            ZetRtcpSubpacketDestruct(&s);
        subpackets.clear();
    }
    // The PIDs of the generic NACKs a datagram carries.
    std::vector<uint32_t> nackPids(const ZetBytes &bytes) {
        std::vector<ZetRtcpSubpacket> subpackets = parse(bytes);
        std::vector<uint32_t> pids;
        for (const ZetRtcpSubpacket &s : subpackets)
            if (s.type == ZET_RTCP_TYPE_RTPFB && s.feedback.fmt == 1)
                pids.push_back(s.nack.pid);
        Free(subpackets);
        return pids;
    }
    // Also the quick way to put a datagram through all the checks of parse, even where the result
    // is not used.
    std::vector<uint32_t> types(const ZetBytes &bytes) {
        std::vector<ZetRtcpSubpacket> subpackets = parse(bytes);
        std::vector<uint32_t> result;
        for (const ZetRtcpSubpacket &s : subpackets)
            result.push_back(s.type);
        Free(subpackets);
        return result;
    }

    // make passes the fixture as the session's owner; plain function callbacks find their way back
    // to it through that field.
    static RtcpSession *Self(ZetRtcpSession *s) { return static_cast<RtcpSession *>(s->owner); }
    // Copies the bytes out of the session's string, since the tests read them long after the
    // callback has returned.
    static void Send(ZetRtcpSession *s, const ZetString *bytes) {
        Self(s)->sent_.push_back({Self(s)->manager_.now(), ZetBytes(bytes->chars, bytes->chars + bytes->length)});
    }
    // Notes just the type; a refused datagram leaves no entry at all.
    static void Received(ZetRtcpSession *s, ZetRtcpSubpacket *subpacket) {
        Self(s)->receivedTypes_.push_back(subpacket->type);
    }
    static void LocalRemoved(ZetRtcpSession *s, uint32_t ssrc) { Self(s)->localRemoved_.push_back(ssrc); }
    static void RemoteRemoved(ZetRtcpSession *s, uint32_t ssrc) { Self(s)->remoteRemoved_.push_back(ssrc); }
    static void Abandoned(ZetRtcpSession *s, uint32_t ssrc) { Self(s)->abandoned_.push_back(ssrc); }

    ZetTestAllocator allocator_;
    ZetTestTimerManager manager_{allocator_};
    ZetMutex lock_;
    ZetRtcpSession session_;
    bool made_ = false;
    std::vector<Sent> sent_;
    std::vector<uint32_t> receivedTypes_, localRemoved_, remoteRemoved_, abandoned_;
};

// The first three calls each have one bad argument: profile 3, then 2 as the argument after the
// profile, then a clock rate of 0. A null result leaves nothing to destruct.
TEST_F(RtcpSession, ConstructionRules) {
    ZetRtcpSession s;
    EXPECT_EQ(ZetRtcpSessionConstruct(&s, 3, 1, Send, Received, LocalRemoved, RemoteRemoved, manager_, kSecond, 90000,
                                      1, this, &lock_, allocator_),
              nullptr);
    EXPECT_EQ(ZetRtcpSessionConstruct(&s, 2, 2, Send, Received, LocalRemoved, RemoteRemoved, manager_, kSecond, 90000,
                                      1, this, &lock_, allocator_),
              nullptr);
    EXPECT_EQ(ZetRtcpSessionConstruct(&s, 2, 1, Send, Received, LocalRemoved, RemoteRemoved, manager_, kSecond, 0, 1,
                                      this, &lock_, allocator_),
              nullptr);
    make(ZET_RTCP_PROFILE_AVP, 64000, kSecond);
    // One second was asked for, but under AVP the regular interval does not go below five.
    EXPECT_EQ(session_.regularInterval, 5 * kSecond);
    // Feedback requests need AVPF: refused, nothing queued or sent.
    EXPECT_FALSE(ZetRtcpSessionSendFir(&session_, 7));
    EXPECT_FALSE(ZetRtcpSessionSetNackWindow(&session_, 7, 64));
    EXPECT_FALSE(ZetRtcpSessionSendAbaFeedback(&session_, 1, 2, 3, 4, 5, 6, 7));
    EXPECT_FALSE(ZetRtcpSessionSendOldAbaFeedback(&session_, 1, 2, 3, 4, 5));
    EXPECT_FALSE(ZetRtcpSessionSendAvailableLinkBitrate(&session_, 1000));
    EXPECT_EQ(ZetVector_ZetRtcpSubpacketSize(&session_.pendingFeedback), 0u);
    // The refused requests named SSRC 7, and that must not create a member for it.
    EXPECT_EQ(ZetRtcpSessionGetRemoteMemberCount(&session_), 0u);
}

// A start with bandwidth 0 fails but is remembered: setting a bandwidth later is enough to get
// RTCP going without another start call.
TEST_F(RtcpSession, BandwidthStartsAndStopsRtcp) {
    make(ZET_RTCP_PROFILE_AVPF, 0);
    ZetLogCapture log("debug@ZetRtcp");
    EXPECT_FALSE(ZetRtcpSessionStartRtcp(&session_));
    char text[96];
    snprintf(text, sizeof(text), "Session %p: session bandwidth == 0, RTCP not started", (void *)&session_);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, text), 1u);
    manager_.advance(10 * kSecond);
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(ZetRtcpSessionSetSessionBandwidth(&session_, 64000));
    // Advancing by zero runs the timers that are already due, without moving the clock.
    manager_.advance(0);
    ASSERT_EQ(sent_.size(), 1u); // at once
    EXPECT_EQ(sent_[0].time, manager_.now());
    EXPECT_EQ(types(sent_[0].bytes), (std::vector<uint32_t>{ZET_RTCP_TYPE_RR, ZET_RTCP_TYPE_SDES}));
    // The average is held in sixteenths of a byte and includes 28 bytes of headers. The first
    // compound sets it outright, since there is no earlier value to blend with.
    EXPECT_EQ(session_.averageRtcpSize, (sent_[0].bytes.size() + 28) * 16);
    EXPECT_TRUE(ZetRtcpSessionSetSessionBandwidth(&session_, 0));
    EXPECT_FALSE(session_.running);
    manager_.advance(30 * kSecond);
    EXPECT_EQ(sent_.size(), 1u);
}

// Fixes the sizes so that the arithmetic can be followed by hand. The average starts at 178 * 16 =
// 2848 and later yields the feedback interval T.
TEST_F(RtcpSession, AverageSizeAndFeedbackInterval) {
    make();
    // 178 bytes on the wire: a 152-byte compound and 26 bytes of headers.
    ZetRtcpSessionSetHeaderOverhead(&session_, 26);
    // Taken off 152 are the RR (8), SDES header (4), SSRC (4), CNAME item (2 + 10), a final word
    // of zeros (4) and the NOTE item's own header (2), which leaves 118 characters. The items
    // already end on a word boundary, so the terminator takes a whole word.
    ASSERT_TRUE(ZetRtcpSessionSetLocalMemberSdesItem(&session_, kLocal, ZET_RTCP_SDES_NOTE,
                                                     std::string(152 - 8 - 4 - 4 - 12 - 4 - 2, 'n').c_str()));
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    manager_.advance(0);
    ASSERT_EQ(sent_.size(), 1u);
    ASSERT_EQ(sent_[0].bytes.size(), 152u);
    EXPECT_EQ(session_.averageRtcpSize, 2848u);
    // The next compound moves the average by 1/16 of its difference: 2848 + size - 178.
    for (int step = 0; step < 200 && sent_.size() < 2; ++step)
        manager_.advance(10 * kMs);
    ASSERT_EQ(sent_.size(), 2u);
    // The stored value is sixteen times the size, so moving it by a sixteenth of the difference
    // comes down to adding the plain difference in bytes.
    EXPECT_EQ(session_.averageRtcpSize, 2848u + (sent_[1].bytes.size() + 26) - 178u);
    // 1600 (100 bytes) at 64 kbit/s: T = 800 bits / 64000 = 12.5 ms.
    session_.averageRtcpSize = 1600;
    EXPECT_EQ(ZetRtcpSessionGetRtcpInterval(&session_), 12500000);
}

// A regular interval is R randomised to [R/2, 3R/2), laid on the feedback grid
// (less than 1.5 T further), counted from when the last regular compound went
// out. A low bandwidth makes T large enough to show any stretch; every seed of
// the interval randomisation is tried in turn.
TEST_F(RtcpSession, RegularGapsStayWithinTheirBounds) {
    // A compound of 32 bytes plus 28 of headers is 480 bits. T is then 7.5 ms at 64000 and 480 ms
    // at 1000, where the upper bound for a gap becomes 1.5 s + 0.72 s = 2.22 s.
    for (const uint64_t bandwidth : {64000u, 1000u}) {
        for (uint8_t seed = 0; seed < 64; ++seed) {
            SCOPED_TRACE(testing::Message() << "bandwidth " << bandwidth << " seed " << (int)seed);
            // Installed just around make, as the session takes its seed while it is being
            // constructed.
            ZetRandomSetTestSource(SeedBytes, &seed);
            make(ZET_RTCP_PROFILE_AVPF, bandwidth, kSecond);
            ZetRandomSetTestSource(nullptr, nullptr);
            ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
            manager_.advance(30 * kSecond);
            const ZetTime t = ZetRtcpSessionGetRtcpInterval(&session_);
            ASSERT_GT(t, 0);
            // If no gap exceeds the upper bound, 30 s must hold at least this many compounds: 13
            // for a bound of 2.22 s.
            ASSERT_GE(sent_.size(), (size_t)(30 * kSecond / (3 * kSecond / 2 + 3 * t / 2)));
            for (size_t i = 1; i < sent_.size(); ++i) {
                const ZetTime gap = sent_[i].time - sent_[i - 1].time;
                EXPECT_GE(gap, kSecond / 2) << i;
                EXPECT_LT(gap, 3 * kSecond / 2 + 3 * t / 2) << i;
                EXPECT_EQ(types(sent_[i].bytes)[0], (uint32_t)ZET_RTCP_TYPE_RR);
            }
            unmake();
        }
    }
}

// One more source than a report takes. The local member has sent, so its SR carries 15 blocks, and
// the sixteenth follows in an RR under the same SSRC ahead of the SDES.
TEST_F(RtcpSession, SixteenSendersGiveFifteenBlocksAndAFurtherRr) {
    make();
    sendRtp(kLocal, 1);
    for (uint32_t ssrc = 1; ssrc <= 16; ++ssrc)
        receiveRtp(ssrc, 100);
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    manager_.advance(0);
    ASSERT_EQ(sent_.size(), 1u);
    std::vector<ZetRtcpSubpacket> subpackets = parse(sent_[0].bytes);
    ASSERT_GE(subpackets.size(), 3u);
    ASSERT_EQ(subpackets[0].type, ZET_RTCP_TYPE_SR);
    EXPECT_EQ(ZetVector_ZetRtcpReportBlockSize(&subpackets[0].sr.reports), 15u);
    ASSERT_EQ(subpackets[1].type, ZET_RTCP_TYPE_RR);
    EXPECT_EQ(subpackets[1].rr.ssrc, kLocal);
    EXPECT_EQ(ZetVector_ZetRtcpReportBlockSize(&subpackets[1].rr.reports), 1u);
    EXPECT_EQ(subpackets[2].type, ZET_RTCP_TYPE_SDES);
    Free(subpackets);
}

// A source that has stopped sending can no longer answer, so its FIR and NACK are dropped, the
// session's counters return to zero, and the owner is told.
TEST_F(RtcpSession, SilentSourceLosesItsFeedback) {
    make();
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    manager_.advance(0);
    receiveRtp(5, 1);
    // The member has to exist first, which the packet before this line sees to. The window comes
    // before the NACK request.
    ASSERT_TRUE(ZetRtcpSessionSetNackWindow(&session_, 5, 64));
    receiveRtp(5, 2);
    ASSERT_TRUE(ZetRtcpSessionSendNack(&session_, 5, 4));
    ASSERT_TRUE(ZetRtcpSessionSendFir(&session_, 5));
    EXPECT_EQ(session_.outstandingFirCount, 1u);
    EXPECT_EQ(session_.nackMemberCount, 1u);
    // The first regular compound reports the packets; the source then stays silent.
    manager_.advance(5 * kSecond);
    EXPECT_FALSE(ZetRtcpSessionIsFirPending(&session_, 5));
    EXPECT_FALSE(ZetRtcpSessionIsNackPending(&session_, 5, 4));
    EXPECT_EQ(session_.outstandingFirCount, 0u);
    EXPECT_EQ(session_.nackMemberCount, 0u);
    // One call for the member, although both a FIR and a NACK were given up.
    EXPECT_EQ(abandoned_, (std::vector<uint32_t>{5}));
}

// Follows one request from its first early datagram through the repeats to its withdrawal.
TEST_F(RtcpSession, NackGoesOutFiveMillisecondsLaterAndRepeats) {
    make();
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    // Past the feedback grid point the first compound left: early feedback waits 5 ms.
    manager_.advance(100 * kMs);
    sent_.clear();
    receiveRtp(5, 1);
    ASSERT_TRUE(ZetRtcpSessionSetNackWindow(&session_, 5, 64));
    receiveRtp(5, 2);
    ASSERT_TRUE(ZetRtcpSessionSendNack(&session_, 5, 4));
    const ZetTime requested = manager_.now();
    receiveRtp(5, 3); // a later packet changes nothing of the timing
    // Stops one nanosecond short of the due time, so the next step shows that the delay is 5 ms
    // exactly and not merely about that.
    manager_.advance(5 * kMs - 1);
    EXPECT_TRUE(sent_.empty());
    manager_.advance(1);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].time, requested + 5 * kMs);
    std::vector<ZetRtcpSubpacket> feedback = parse(sent_[0].bytes);
    ASSERT_EQ(feedback.size(), 3u);
    EXPECT_EQ(feedback[0].type, ZET_RTCP_TYPE_RR);
    // Early feedback carries an empty RR just to satisfy the rule on the first subpacket. The
    // reports on source 5 are left to the regular compounds.
    EXPECT_EQ(ZetVector_ZetRtcpReportBlockSize(&feedback[0].rr.reports), 0u);
    EXPECT_EQ(feedback[1].type, ZET_RTCP_TYPE_SDES);
    ASSERT_EQ(ZetVector_ZetRtcpSdesChunkSize(&feedback[1].sdes.chunks), 1u);
    EXPECT_EQ(ZetVector_ZetRtcpSdesItemSize(&feedback[1].sdes.chunks.begin[0].items), 1u);
    EXPECT_EQ(feedback[2].type, ZET_RTCP_TYPE_RTPFB);
    EXPECT_EQ(feedback[2].nack.pid, 4u);
    EXPECT_EQ(feedback[2].nack.mediaSsrc, 5u);
    EXPECT_EQ(feedback[2].nack.senderSsrc, kLocal);
    Free(feedback);
    // Repeated in every compound while the source keeps sending, until cleared.
    for (int i = 0; i < 20; ++i) {
        receiveRtp(5, (uint16_t)(5 + i));
        manager_.advance(100 * kMs);
    }
    size_t withNack = 0;
    for (const Sent &s : sent_) {
        const std::vector<uint32_t> t = types(s.bytes);
        // Adds 1 when the feedback is the last subpacket, so the sum equals the number of
        // datagrams if none lacks it.
        withNack += t.back() == ZET_RTCP_TYPE_RTPFB;
    }
    EXPECT_EQ(withNack, sent_.size());
    EXPECT_TRUE(ZetRtcpSessionClearNack(&session_, 5, 4));
    EXPECT_EQ(session_.nackMemberCount, 0u);
    const size_t before = sent_.size();
    // Three more seconds of traffic without a request. The loop behind it looks at the datagrams
    // from before onward, as the earlier ones rightly hold the NACK.
    for (int i = 0; i < 30; ++i) {
        receiveRtp(5, (uint16_t)(30 + i));
        manager_.advance(100 * kMs);
    }
    for (size_t i = before; i < sent_.size(); ++i)
        EXPECT_NE(types(sent_[i].bytes).back(), (uint32_t)ZET_RTCP_TYPE_RTPFB);
}

// A NACK asked for after the source's last packet (the receiver finds the gap
// late, or the burst ended): early feedback takes it 5 ms later; it neither
// waits for a further packet nor for the next regular compound.
TEST_F(RtcpSession, NackAfterTheLastPacketGoesOutEarly) {
    make();
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    manager_.advance(100 * kMs);
    receiveRtp(5, 1);
    ASSERT_TRUE(ZetRtcpSessionSetNackWindow(&session_, 5, 64));
    receiveRtp(5, 2);
    receiveRtp(5, 4);
    manager_.advance(50 * kMs);
    // Drops what went out during the 50 ms of waiting, so the next datagram recorded is the early
    // one.
    sent_.clear();
    ASSERT_TRUE(ZetRtcpSessionSendNack(&session_, 5, 3));
    const ZetTime requested = manager_.now();
    manager_.advance(5 * kMs);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].time, requested + 5 * kMs);
    EXPECT_EQ(nackPids(sent_[0].bytes), (std::vector<uint32_t>{3}));
}

// While a NACK is outstanding and its source is still reported, every compound
// repeats it, a regular one included, and feedback compounds keep following at
// most a few feedback intervals apart without waiting for RTP; once the source
// stayed silent for a whole report interval the request is abandoned.
TEST_F(RtcpSession, OutstandingNackRepeatsAcrossRegularCompounds) {
    make();
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    manager_.advance(100 * kMs);
    sent_.clear();
    receiveRtp(5, 1);
    ASSERT_TRUE(ZetRtcpSessionSetNackWindow(&session_, 5, 64));
    receiveRtp(5, 2);
    receiveRtp(5, 4);
    ASSERT_TRUE(ZetRtcpSessionSendNack(&session_, 5, 3));
    manager_.advance(4 * kSecond);
    EXPECT_EQ(abandoned_, (std::vector<uint32_t>{5}));
    EXPECT_EQ(session_.nackMemberCount, 0u);
    const ZetTime t = ZetRtcpSessionGetRtcpInterval(&session_);
    std::vector<ZetTime> withNack;
    size_t regularWithNack = 0;
    for (const Sent &s : sent_) {
        // Skips the datagrams without the NACK, which are those sent after the request was
        // abandoned.
        if (nackPids(s.bytes) != std::vector<uint32_t>{3})
            continue;
        withNack.push_back(s.time);
        std::vector<ZetRtcpSubpacket> subpackets = parse(s.bytes);
        // A block count of 1 marks a regular compound, because feedback compounds carry none. The
        // source was heard in a single report interval, so exactly one is expected.
        regularWithNack += ZetVector_ZetRtcpReportBlockSize(&subpackets[0].rr.reports) == 1;
        Free(subpackets);
    }
    ASSERT_GT(withNack.size(), 2u);
    EXPECT_EQ(regularWithNack, 1u); // the one report of the source
    for (size_t i = 1; i < withNack.size(); ++i)
        EXPECT_LT(withNack[i] - withNack[i - 1], 4 * t) << i;
    // The last repeat came just before the regular compound that gave the request up.
    const auto abandonedAt = std::find_if(sent_.begin(), sent_.end(), [&](const Sent &s) {
        return s.time > withNack.back();
    });
    ASSERT_NE(abandonedAt, sent_.end());
    EXPECT_LT(abandonedAt->time - withNack.back(), 4 * t);
}

// All four requests are made before the start, so they meet in the first compound. Of the newer
// form a later message replaces the waiting one and only timestamp 2 goes out; the older form
// queues both, in order.
TEST_F(RtcpSession, AbaFeedbackIsReplacedOldFormQueued) {
    make();
    ASSERT_TRUE(ZetRtcpSessionSendAbaFeedback(&session_, 1, 10, 100, 0, 200, 0, 0));
    ASSERT_TRUE(ZetRtcpSessionSendAbaFeedback(&session_, 2, 20, 300, 0, 400, 0, 0));
    ASSERT_TRUE(ZetRtcpSessionSendOldAbaFeedback(&session_, 3, 30, 500, 0, 600));
    ASSERT_TRUE(ZetRtcpSessionSendOldAbaFeedback(&session_, 4, 40, 700, 0, 800));
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    manager_.advance(0);
    ASSERT_EQ(sent_.size(), 1u);
    std::vector<ZetRtcpSubpacket> subpackets = parse(sent_[0].bytes);
    std::vector<uint32_t> abaTimestamps, oldTimestamps;
    for (const ZetRtcpSubpacket &s : subpackets) {
        // Payload-specific feedback with format 15 is the newer form, and transport-layer feedback
        // with format 30 is the older one.
        if (s.type == ZET_RTCP_TYPE_PSFB && s.feedback.fmt == 15)
            abaTimestamps.push_back(s.abafb.timestamp);
        if (s.type == ZET_RTCP_TYPE_RTPFB && s.feedback.fmt == 30)
            oldTimestamps.push_back(s.oldAbafb.timestamp);
    }
    EXPECT_EQ(abaTimestamps, (std::vector<uint32_t>{2}));
    EXPECT_EQ(oldTimestamps, (std::vector<uint32_t>{3, 4}));
    Free(subpackets);
}

// The number waiting is looked at before the new message is added. Call 102 therefore finds 101
// and warns, call 103 finds 102 and warns again, and the calls before them are quiet.
TEST_F(RtcpSession, StuckFeedbackWarns) {
    make(ZET_RTCP_PROFILE_AVPF, 0); // not running: nothing leaves
    ZetLogCapture log("warning@ZetRtcpFeedback");
    for (int i = 0; i < 103; ++i)
        ASSERT_TRUE(ZetRtcpSessionSendOldAbaFeedback(&session_, i, 1, 2, 3, 4));
    char text[96];
    snprintf(text, sizeof(text), "Session %p: 101 pending RTCP feedback packets.  RTCP feedback stuck?",
             (void *)&session_);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, text), 1u);
    EXPECT_EQ(log.entries().size(), 2u); // at 101 and 102 pending
}

// Follows a remote member from creation to removal by received compounds alone, and checks that
// the owner hears of each subpacket in datagram order.
TEST_F(RtcpSession, ReceivedCompoundsMakeAndDropMembers) {
    make();
    // RR without blocks: no member. SR with an SDES: one member with its CNAME, then a BYE drops it.
    receiveRtcp({0x80, 201, 0, 1, 0, 0, 0, 9});
    EXPECT_EQ(ZetRtcpSessionGetRemoteMemberCount(&session_), 0u);
    // A 28-byte SR from source 9, then an SDES of 16 bytes: header and SSRC 8, item 2 + 4, and two
    // zeros that end and fill the chunk.
    receiveRtcp({0x80, 200, 0, 6, 0, 0, 0,    9,   0xE0, 0, 0, 0, 0x80, 0, 0, 0, 0,   0,   0,   1,   0, 0,
                 0,    2,   0, 0, 0, 3, 0x81, 202, 0,    3, 0, 0, 0,    9, 1, 4, 'p', 'e', 'e', 'r', 0, 0});
    EXPECT_EQ(ZetRtcpSessionGetRemoteMemberCount(&session_), 1u);
    ZetString cname;
    ZetStringConstructDefault(&cname, allocator_);
    ASSERT_TRUE(ZetRtcpSessionGetRemoteMemberCname(&session_, 9, &cname));
    EXPECT_STREQ(ZetStringCStr(&cname), "peer");
    ZetStringDestruct(&cname);
    // The BYE needs the empty RR in front of it, since a compound has to begin with a report.
    receiveRtcp({0x80, 201, 0, 1, 0, 0, 0, 9, 0x81, 203, 0, 1, 0, 0, 0, 9});
    EXPECT_EQ(ZetRtcpSessionGetRemoteMemberCount(&session_), 0u);
    EXPECT_EQ(remoteRemoved_, (std::vector<uint32_t>{9}));
    EXPECT_EQ(receivedTypes_, (std::vector<uint32_t>{201, 200, 202, 201, 203}));
    receiveRtcp({0x80, 201, 0}); // does not parse: nothing
    EXPECT_EQ(receivedTypes_.size(), 5u);
}

// With kLocal there are 20 members. They leave in BYEs of 15 and 5 sources, each with the full
// reason text.
TEST_F(RtcpSession, ByeListsAtMostFifteenSources) {
    make();
    for (uint32_t ssrc = kLocal + 1; ssrc <= kLocal + 19; ++ssrc)
        ASSERT_TRUE(ZetRtcpSessionSetLocalMemberSdesItem(&session_, ssrc, ZET_RTCP_SDES_CNAME, "me@example"));
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    manager_.advance(0);
    // Drops the opening compound, so sent_ holds nothing but the farewell.
    sent_.clear();
    // The BYEs leave inside this call; the test does not advance the timers afterwards. The
    // session stops as part of it.
    ASSERT_TRUE(ZetRtcpSessionRemoveAllLocalMembers(&session_, "Session closed"));
    EXPECT_FALSE(session_.running);
    ZetSizeT sources = 0;
    std::vector<size_t> perBye;
    for (const Sent &s : sent_) {
        std::vector<ZetRtcpSubpacket> subpackets = parse(s.bytes);
        for (const ZetRtcpSubpacket &p : subpackets)
            if (p.type == ZET_RTCP_TYPE_BYE) {
                perBye.push_back(ZetVector_ZetUint32Size(&p.bye.sources));
                sources += perBye.back();
                EXPECT_STREQ(ZetStringCStr(&p.bye.reason), "Session closed");
            }
        Free(subpackets);
    }
    EXPECT_EQ(sources, 20u);
    EXPECT_EQ(perBye, (std::vector<size_t>{15, 5}));
    // The callback stays quiet for members that the owner removes by its own request.
    EXPECT_TRUE(localRemoved_.empty());
}

// Packets with made-up SSRCs must not let the member table grow without end. Past the cap a new
// source is refused and counted, while the members already there stay and are reported as usual.
TEST_F(RtcpSession, RemoteMembersAreCapped) {
    make();
    ZetLogCapture log("warning@ZetRtcp");
    // A fixed seed gives the same SSRCs in each run. The exact refusal count further down depends
    // on that, because a draw that repeated a kept SSRC would not be refused.
    std::mt19937 random(7);
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    for (int i = 0; i < 5000; ++i) {
        // Setting the lowest bit rules out an SSRC of 0.
        const uint32_t ssrc = random() | 1;
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator_);
        header.ssrc = ssrc;
        header.sequenceNumber = 1;
        // Called directly, since the receiveRtp helper expects the packet to be accepted and most
        // of these are not.
        ZetRtcpSessionRtpReceived(&session_, &header);
        ZetRtpHeaderDestruct(&header);
        ASSERT_LE(ZetRtcpSessionGetRemoteMemberCount(&session_), ZET_RTCP_SESSION_DEFAULT_MAX_REMOTE_MEMBERS);
    }
    EXPECT_EQ(ZetRtcpSessionGetRemoteMemberCount(&session_), ZET_RTCP_SESSION_DEFAULT_MAX_REMOTE_MEMBERS);
    EXPECT_EQ(session_.refusedRemoteMembers, 5000u - ZET_RTCP_SESSION_DEFAULT_MAX_REMOTE_MEMBERS);
    // 3976 refusals share a single warning, so a flood of sources does not flood the log too.
    EXPECT_EQ(log.entries().size(), 1u);
    // The members kept are all reported: 1024 blocks over SR/RR packets of 15.
    manager_.advance(0);
    size_t blocks = 0;
    // 1024 blocks at 15 to a report need at least 69 RRs, which spread over several datagrams
    // because parse holds each to 1272 bytes.
    for (const Sent &s : sent_) {
        std::vector<ZetRtcpSubpacket> subpackets = parse(s.bytes);
        for (const ZetRtcpSubpacket &p : subpackets) {
            if (p.type == ZET_RTCP_TYPE_RR) {
                blocks += ZetVector_ZetRtcpReportBlockSize(&p.rr.reports);
                EXPECT_LE(ZetVector_ZetRtcpReportBlockSize(&p.rr.reports), 15u);
                // Sequence number 1 was the sole packet of each source, so any other value would
                // mean a block built from the wrong member or from stale state.
                for (const ZetRtcpReportBlock *b = p.rr.reports.begin; b != p.rr.reports.end; ++b)
                    EXPECT_EQ(b->extendedHighestSequence, 1u);
            }
        }
        Free(subpackets);
    }
    EXPECT_EQ(blocks, ZET_RTCP_SESSION_DEFAULT_MAX_REMOTE_MEMBERS);
}

} // namespace

namespace {

// Every datagram a busy session sends (regular, feedback and BYE compounds,
// follow-on packets) read by tshark: lengths add up, nothing malformed. The
// engine's application-layer feedback (PSFB 15) is left out: tshark does not
// know it (its bytes are checked against tshark in the feedback tests).
TEST_F(RtcpSession, TsharkReadsEveryDatagram) {
    make();
    // 41 local members with long names are more than two BYE lists of 15 can hold, so the farewell
    // at the end includes several BYEs.
    for (uint32_t ssrc = kLocal + 1; ssrc <= kLocal + 40; ++ssrc)
        ASSERT_TRUE(ZetRtcpSessionSetLocalMemberSdesItem(&session_, ssrc, ZET_RTCP_SDES_CNAME,
                                                         "a-rather-long-canonical-name@example.org"));
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    for (uint32_t ssrc = 1; ssrc <= 20; ++ssrc)
        receiveRtp(ssrc, 1);
    ASSERT_TRUE(ZetRtcpSessionSetNackWindow(&session_, 3, 64));
    receiveRtp(3, 2);
    ASSERT_TRUE(ZetRtcpSessionSendNack(&session_, 3, 9));
    ASSERT_TRUE(ZetRtcpSessionSendFir(&session_, 4));
    ASSERT_TRUE(ZetRtcpSessionSendOldAbaFeedback(&session_, 1, 2, 3, 4, 5));
    // Three seconds of traffic in which the local member sends and source 3 stays active. That
    // brings SRs, reports and repeated feedback into the recording.
    for (int i = 0; i < 10; ++i) {
        receiveRtp(3, (uint16_t)(3 + i));
        sendRtp(kLocal, (uint16_t)i);
        manager_.advance(300 * kMs);
    }
    ASSERT_TRUE(ZetRtcpSessionRemoveAllLocalMembers(&session_, "bye"));
    std::vector<ZetBytes> datagrams;
    for (const Sent &s : sent_) {
        types(s.bytes); // the SR/RR, GStreamer and size checks
        datagrams.push_back(s.bytes);
    }
    ASSERT_GT(datagrams.size(), 5u);
    // Tells tshark to decode port 5005 as RTCP and asks for three fields per datagram; rows keep
    // the order of the datagrams.
    const auto rows = ZetTsharkFields(datagrams, 5004, 5005, "udp.port==5005,rtcp",
                                      {"rtcp.length_check", "_ws.malformed", "_ws.expert.message"});
    ASSERT_EQ(rows.size(), datagrams.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // The length check must be present and equal 1, whereas the other two fields appear only
        // on trouble and so must be absent.
        const auto check = rows[i].find("rtcp.length_check");
        ASSERT_NE(check, rows[i].end()) << i;
        EXPECT_EQ(check->second, "1") << i << " " << ZetHex(datagrams[i]);
        EXPECT_EQ(rows[i].count("_ws.malformed"), 0u) << i;
        EXPECT_EQ(rows[i].count("_ws.expert.message"), 0u) << i << " " << ZetHex(datagrams[i]);
    }
}

// RTP hooks on one thread, feedback requests on another, timers on a real
// timer thread, starts and stops from the test thread: no deadlock, and the
// sanitizers see no race.
TEST(RtcpSessionThreads, HooksRequestsTimersAndStops) {
    ZetTestAllocator allocator;
    ZetMutex lock;
    ZetMutexConstruct(&lock);
    ZetTimerThreadPool pool;
    ASSERT_NE(ZetTimerThreadPoolConstruct(&pool, "rtcp-test", 0, 1, allocator), nullptr);
    // Static, so the lambda can reach it without a capture; a capturing lambda would not convert
    // to the plain function pointer the session takes.
    static std::atomic<int> sentCount{0};
    ZetRtcpSession session;
    // An interval of 2 ms and a high bandwidth make the timers fire often, so they overlap with
    // the hooks, the requests and the stops.
    ASSERT_NE(ZetRtcpSessionConstruct(
                  &session, ZET_RTCP_PROFILE_AVPF, 1, [](ZetRtcpSession *, const ZetString *) { sentCount++; },
                  [](ZetRtcpSession *, ZetRtcpSubpacket *) {}, [](ZetRtcpSession *, uint32_t) {},
                  [](ZetRtcpSession *, uint32_t) {}, ZetTimerThreadPoolGetTimerManager(&pool), 2 * kMs, 90000, 10000000,
                  nullptr, &lock, allocator),
              nullptr);
    ASSERT_TRUE(ZetRtcpSessionSetLocalMemberSdesItem(&session, kLocal, ZET_RTCP_SDES_CNAME, "me@example"));
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session));
    std::atomic<bool> done{false};
    std::thread hooks([&] {
        ZetRtpHeader header;
        ZetRtpHeaderConstruct(&header, allocator);
        const uint8_t rr[] = {0x80, 201, 0, 1, 0, 0, 0, 9};
        ZetDataBuffer rtcp;
        ZetDataBufferConstruct(&rtcp, rr, sizeof(rr), allocator);
        // The 16-bit counter wraps in a long run, which takes the sequence numbers across 65535 as
        // well.
        for (uint16_t i = 0; !done; ++i) {
            header.ssrc = 1 + i % 4;
            header.sequenceNumber = i;
            ZetRtcpSessionRtpReceived(&session, &header);
            header.ssrc = kLocal;
            ZetRtcpSessionRtpSent(&session, &header, 100, ZET_TIME_INFINITE);
            ZetRtcpSessionRtcpReceived(&session, &rtcp);
        }
        ZetDataBufferDestruct(&rtcp);
        ZetRtpHeaderDestruct(&header);
    });
    std::thread requests([&] {
        for (uint32_t i = 0; !done; ++i) {
            const uint32_t ssrc = 1 + i % 4;
            ZetRtcpSessionSetNackWindow(&session, ssrc, 64);
            // Asks for ever higher sequence numbers, while the next call clears the stretch from
            // 100 to 10 behind. Both are cut to 16 bits, so the range may span the wrap.
            ZetRtcpSessionSendNack(&session, ssrc, (uint16_t)(i * 7));
            ZetRtcpSessionClearNacks(&session, ssrc, (uint16_t)(i * 7 - 100), (uint16_t)(i * 7 - 10));
            ZetRtcpSessionSendFir(&session, ssrc);
            ZetRtcpSessionSendAbaFeedback(&session, i, 0, 1000, 0, 2000, 0, 0);
            ZetRtcpSessionClearFir(&session, ssrc);
        }
    });
    // Stop and start while the timers fire; the work of each round is bounded, not timed.
    for (int round = 0; round < 200; ++round) {
        const int before = sentCount.load();
        // Waits until two more datagrams have left, which proves that the restarted session sends.
        // Queuing feedback in the loop keeps something waiting to go out.
        while (sentCount.load() < before + 2)
            ZetRtcpSessionSendOldAbaFeedback(&session, 1, 2, 3, 4, 5);
        ASSERT_TRUE(ZetRtcpSessionStopRtcp(&session));
        ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session));
    }
    // Both threads use the session, so they are ended and joined before it is stopped and
    // destructed. The pool follows because the session uses its timer manager, and the lock goes
    // last.
    done = true;
    hooks.join();
    requests.join();
    ZetRtcpSessionStopRtcp(&session);
    ZetRtcpSessionDestruct(&session);
    ZetTimerThreadPoolDestruct(&pool);
    ZetMutexDestruct(&lock);
}

} // namespace

namespace {

// Checks that getters and setters leave unknown members alone, then that the local settings turn
// up in a sent SR.
TEST_F(RtcpSession, MemberSettingsThroughTheSession) {
    make();
    // 0 stands for an unknown member, which is unambiguous because a rate of 0 is refused by the
    // setters.
    EXPECT_EQ(ZetRtcpSessionGetRemoteMemberClockRate(&session_, 5), 0u);
    EXPECT_FALSE(ZetRtcpSessionSetRemoteMemberClockRate(&session_, 5, 48000));
    EXPECT_EQ(ZetRtcpSessionGetRemoteMemberCount(&session_), 0u); // none made
    receiveRtp(5, 1);
    // A new member starts with the rate given to the session's constructor.
    EXPECT_EQ(ZetRtcpSessionGetRemoteMemberClockRate(&session_, 5), 90000u);
    EXPECT_FALSE(ZetRtcpSessionSetRemoteMemberClockRate(&session_, 5, 0));
    EXPECT_TRUE(ZetRtcpSessionSetRemoteMemberClockRate(&session_, 5, 48000));
    EXPECT_EQ(ZetRtcpSessionGetRemoteMemberClockRate(&session_, 5), 48000u);
    EXPECT_TRUE(ZetRtcpSessionSetLocalMemberClockRate(&session_, kLocal, 8000));
    EXPECT_EQ(ZetRtcpSessionGetLocalMemberClockRate(&session_, kLocal), 8000u);
    EXPECT_FALSE(ZetRtcpSessionSetDefaultClockRate(&session_, 0));

    ZetString text;
    ZetStringConstructDefault(&text, allocator_);
    EXPECT_TRUE(ZetRtcpSessionGetLocalMemberSdesItem(&session_, kLocal, ZET_RTCP_SDES_CNAME, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "me@example");
    EXPECT_FALSE(ZetRtcpSessionGetLocalMemberSdesItem(&session_, 77, ZET_RTCP_SDES_CNAME, &text));
    ZetStringDestruct(&text);
    EXPECT_FALSE(ZetRtcpSessionSetLocalMemberExtensionData(&session_, 77, "abcd", 4, ZET_FALSE));
    // Extension data must be whole 32-bit words, so three bytes are refused for a member that does
    // exist.
    EXPECT_FALSE(ZetRtcpSessionSetLocalMemberExtensionData(&session_, kLocal, "abc", 3, ZET_FALSE));
    EXPECT_TRUE(ZetRtcpSessionSetLocalMemberExtensionData(&session_, kLocal, "abcd", 4, ZET_FALSE));
    // The association: an SR 2 s later carries NTP + 2 s and RTP + 2 s at 8 kHz.
    EXPECT_TRUE(ZetRtcpSessionSetLocalMemberTimestamps(&session_, kLocal, 1000, 0xE000000000000000ull));
    // Without a sent packet the member would report with an RR, which has no timestamps to check.
    sendRtp(kLocal, 1);
    // Two seconds add 2 to the upper, seconds half of the NTP value and 2 * 8000 ticks to the RTP
    // value: 1000 + 16000 = 17000.
    manager_.clock().set(manager_.now() + 2 * kSecond);
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    manager_.advance(0);
    ASSERT_EQ(sent_.size(), 1u);
    std::vector<ZetRtcpSubpacket> subpackets = parse(sent_[0].bytes);
    ASSERT_EQ(subpackets[0].type, ZET_RTCP_TYPE_SR);
    EXPECT_EQ(subpackets[0].sr.ntpTimestamp, 0xE000000200000000ull);
    EXPECT_EQ(subpackets[0].sr.rtpTimestamp, 17000u);
    EXPECT_STREQ(ZetStringCStr(&subpackets[0].sr.extension), "abcd");
    Free(subpackets);
}

// A member that neither sends nor acts as the receiver gets no SDES chunk, so a large set of idle
// members does not swell the compounds.
TEST_F(RtcpSession, ManyLocalMembersSendOnlyActiveChunks) {
    make();
    for (uint32_t ssrc = kLocal + 1; ssrc <= kLocal + 64; ++ssrc)
        ASSERT_TRUE(ZetRtcpSessionSetLocalMemberSdesItem(&session_, ssrc, ZET_RTCP_SDES_CNAME, "x@example"));
    sendRtp(kLocal + 7, 1); // 65 members, one of them sending besides the receiver
    ASSERT_TRUE(ZetRtcpSessionStartRtcp(&session_));
    manager_.advance(0);
    // Collected over all datagrams, so a chunk that slipped into a follow-on packet, or one sent
    // twice, would show.
    std::vector<uint32_t> chunks;
    for (const Sent &s : sent_) {
        std::vector<ZetRtcpSubpacket> subpackets = parse(s.bytes);
        for (const ZetRtcpSubpacket &p : subpackets)
            if (p.type == ZET_RTCP_TYPE_SDES)
                for (const ZetRtcpSdesChunk *c = p.sdes.chunks.begin; c != p.sdes.chunks.end; ++c)
                    chunks.push_back(c->ssrc);
        Free(subpackets);
    }
    // The order of the chunks is not under test; sorting leaves just the set to compare.
    std::sort(chunks.begin(), chunks.end());
    EXPECT_EQ(chunks, (std::vector<uint32_t>{kLocal, kLocal + 7}));
}

} // namespace
