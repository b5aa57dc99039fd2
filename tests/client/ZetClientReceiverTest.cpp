// The receive path inside one session: packets handed in as the RTP session
// would, RTCP subpackets as its parser would, fake decoders recording what
// reaches them. Covers the receiver's decoder switch, RTX and FEC recovery,
// media times, requests and counters, and the session's RTCP dispatch, the
// consumed-packet bookkeeping and the decoder cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "Rtp/ZetRtpExtensionHeader.h"
#include "Rtp/ZetUlpFecRtp.h"
#include "ZetClientTestSupport.h"
#include "support/ZetFakeCodecPlugIn.h"
#include "support/ZetTestPeer.h"
#include "support/ZetToolRun.h"
#include "support/ZetText2Pcap.h"

namespace ZetReceivePathTest {

using namespace ZetClientTest;

// The fixture offers 96, 97 and 98, with 98 as the retransmission format of 96 and none for 97.
// Payload type 100 stays unoffered until withFec() is called, so a test decides by that call
// whether FEC packets are understood.
constexpr uint32_t kVideoPt = 96, kOtherPt = 97, kRtxPt = 98, kFecPt = 100;
constexpr uint32_t kRemote = 1000, kRemoteSecondary = 1001;
// The local pair is registered through registerLocal() by the test that needs a sender. The remote
// pair above is registered in SetUp.
constexpr uint32_t kLocal = 2000, kLocalSecondary = 2001;

// Record of what the session's callbacks report. The session gets its address as the user pointer,
// so the callbacks can reach it without capturing anything. It must outlive the session, whose
// destruction happens in TearDown.
struct Events {
    std::vector<std::pair<uint32_t, uint16_t>> nacks;
    std::vector<uint32_t> firs;
    // Kept for comparing identity and order. A pointer that also appears in destroyed may only be
    // compared, not dereferenced.
    std::vector<ZetDecoderPlugIn *> created, destroyed;
    // Returned by packetReceived. ZET_TRUE tells the session that the host has taken the packet,
    // which then stays away from the decoder.
    ZetBool consume = ZET_FALSE;
    ZetBool answerFeedback = ZET_TRUE;
    // Runs inside decoderDestroyed, after the pointer has been recorded. A test that captures its
    // own locals here must clear it before returning, because TearDown destroys the session after
    // those locals are gone.
    std::function<void()> onDestroyed;
};

Events *EventsOf(void *user) { return static_cast<Events *>(user); }

// Each test gets its own session with one video connection, one registered remote source and one
// fake decoder log. The C objects are built in SetUp and torn down in TearDown, while the C++
// members around them are still alive.
class ReceivePath : public ModuleSuite {
  protected:
    void SetUp() override {
        network_.clock().driveMonotonicTime();
        // The setter takes no session, so the value is shared beyond this fixture. TearDown puts
        // kSecond back so that later tests do not inherit the zero.
        ZetClientMediaSessionSetPeerWarningInterval(0);
        ASSERT_NE(ZetClientMediaSessionConstruct(&session_, "me@example.org", "Me", ZET_FALSE, nullptr,
                                                 network_.timers(), nullptr, allocator_, &events_),
                  nullptr);
        ZetConnection video;
        Describe(&video, ZET_MEDIA_TYPE_VIDEO, network_.udp(), allocator_);
        ZetVector_ZetMedia formats;
        ZetVector_ZetMediaConstructDefault(&formats, allocator_);
        ZetMedia m;
        ZetMediaConstruct(&m, kVideoPt, "H264-SVC", allocator_);
        m.clockRate = 90000;
        ZetVector_ZetMediaPushBack(&formats, &m);
        ZetMediaDestruct(&m);
        ZetMediaConstruct(&m, kOtherPt, "OTHER", allocator_);
        m.clockRate = 90000;
        ZetVector_ZetMediaPushBack(&formats, &m);
        ZetMediaDestruct(&m);
        // Ties 98 to 96. This link lets the receiver learn its retransmission type from the
        // primary payload type, and it is why a switch to 97 leaves that type unknown.
        ZetMediaConstructRtx(&m, kRtxPt, 90000, kVideoPt, allocator_);
        ZetVector_ZetMediaPushBack(&formats, &m);
        ZetMediaDestruct(&m);
        ZetConnectionSetReceiveMedia(&video, &formats);
        ZetVector_ZetMediaDestruct(&formats);
        connection_ = ZetClientMediaSessionAddMediaConnection(&session_, &video);
        ZetConnectionDestruct(&video);
        ASSERT_NE(connection_, nullptr);
        // Both formats use the same fake type and the same log, so codec_.packets holds one common
        // sequence even when the receiver changes decoders.
        ASSERT_TRUE(ZetClientMediaSessionSetDecoderPlugIn(&session_, "H264-SVC", ZetFakeDecoderType(),
                                                         ZetFakeCodecUserValue(&codec_)));
        ASSERT_TRUE(ZetClientMediaSessionSetDecoderPlugIn(&session_, "OTHER", ZetFakeDecoderType(),
                                                         ZetFakeCodecUserValue(&codec_)));
        auto &c = session_.callbacks;
        c.nackReceived = [](ZetClientMediaSession *, uint32_t ssrc, uint16_t seq, void *user) {
            EventsOf(user)->nacks.emplace_back(ssrc, seq);
            return EventsOf(user)->answerFeedback;
        };
        c.firReceived = [](ZetClientMediaSession *, uint32_t ssrc, void *user) {
            EventsOf(user)->firs.push_back(ssrc);
            return EventsOf(user)->answerFeedback;
        };
        c.packetReceived = [](ZetClientMediaSession *, const ZetRtpHeader *, const ZetDataBuffer *, ZetBool,
                              void *user) { return EventsOf(user)->consume; };
        // Pushes in order of creation, so created[0] belongs to the first source or payload type a
        // test delivers. Tests rely on these positions.
        c.decoderCreated = [](ZetClientMediaSession *, uint32_t, ZetDecoderPlugIn *d, void *user, void *) {
            EventsOf(user)->created.push_back(d);
        };
        c.decoderDestroyed = [](ZetClientMediaSession *, uint32_t, ZetDecoderPlugIn *d, void *user, void *) {
            EventsOf(user)->destroyed.push_back(d);
            if (EventsOf(user)->onDestroyed)
                EventsOf(user)->onDestroyed();
        };
        Source remote(allocator_, ZET_MEDIA_TYPE_VIDEO, kRemote, kRemoteSecondary, "far");
        // The fixture keeps this pointer without releasing it, unlike the result of
        // ZetClientMediaSessionFindReceiver, which has to be given back. It is valid while source
        // 1000 stays registered.
        receiver_ = ZetClientMediaSessionRegisterRemoteSource(&session_, remote.get(), nullptr);
        ASSERT_NE(receiver_, nullptr);
    }
    void TearDown() override {
        // Comes before the fixture's members are destroyed, because decoders that still exist
        // report to codec_ and events_ on their way out.
        ZetClientMediaSessionDestruct(&session_);
        ZetClientMediaSessionSetPeerWarningInterval(kSecond);
    }

    // The tests that use it call it before the first packet, since the receiver learns its FEC
    // payload type when it sets up a decoder for the primary type.
    void withFec() {
        ZetMedia fec;
        ZetMediaConstructUlpfec(&fec, kFecPt, 90000, allocator_);
        ASSERT_TRUE(ZetClientMediaSessionSetFecFormat(&session_, ZET_MEDIA_TYPE_VIDEO, &fec));
        ZetMediaDestruct(&fec);
    }
    // Constructs the header in place. The caller owns it and must call ZetRtpHeaderDestruct.
    void header(ZetRtpHeader *h, uint32_t ssrc, uint16_t seq, uint32_t pt, uint32_t ts) {
        ZetRtpHeaderConstruct(h, allocator_);
        h->ssrc = ssrc;
        h->sequenceNumber = seq;
        h->payloadType = (uint8_t)pt;
        h->timestamp = ts;
    }
    // One packet as the RTP session hands it over.
    void deliver(uint32_t ssrc, uint16_t seq, uint32_t pt, const std::vector<uint8_t> &bytes, uint32_t ts = 0,
                 const ZetDataBuffer *extension = nullptr) {
        ZetRtpHeader h;
        header(&h, ssrc, seq, pt, ts);
        // 0xBEDE is the profile value that RFC 8285 gives to the one-byte form of header
        // extensions. Without an extension the header goes out bare.
        if (extension != nullptr)
            ZetRtpHeaderSetExtension(&h, 0xBEDE, extension);
        ZetDataBuffer payload;
        ZetDataBufferConstruct(&payload, bytes.data(), bytes.size(), allocator_);
        // The arrival time is the test clock's, so rates and intervals depend on
        // network_.advance() and not on how fast the machine runs.
        const ZetRtpPacketInfo info{network_.clock().now(), ZET_FALSE, {}};
        // As the RTP session does: the RTCP side learns the member first.
        const ZetBool verdict = ZetRtcpSessionRtpReceived(&connection_->rtpSession.rtcp, &h);
        // The RTCP side's verdict travels with the packet, which is why it must be computed before
        // this call.
        ZetClientMediaSessionOnRtpReceived(&connection_->rtpSession, &h, &payload, verdict, &info);
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&h);
    }
    void deliverRtx(uint16_t rtxSeq, uint16_t original, const std::vector<uint8_t> &bytes) {
        // An RTX payload starts with the original sequence number, high byte first, as RFC 4588
        // lays down. For original 11 and bytes BB CC the payload is 00 0B BB CC. The packet's own
        // number, rtxSeq, belongs to the secondary source's separate sequence.
        std::vector<uint8_t> rtx{(uint8_t)(original >> 8), (uint8_t)original};
        rtx.insert(rtx.end(), bytes.begin(), bytes.end());
        deliver(kRemoteSecondary, rtxSeq, kRtxPt, rtx);
    }
    // The subpacket stays the caller's: tests that fill its vectors and strings destruct them
    // after the call.
    void rtcp(ZetRtcpSubpacket *subpacket) { ZetClientMediaSessionOnRtcpReceived(&connection_->rtpSession, subpacket); }
    // Sequence numbers in the order the decoders received them, not sorted. A packet recovered
    // late therefore shows up late, and packets given to decoders that are already destroyed are
    // still listed.
    std::vector<uint16_t> decoded() {
        std::lock_guard<std::mutex> lock(codec_.mutex);
        std::vector<uint16_t> out;
        for (const auto &p : codec_.packets)
            out.push_back(p.sequenceNumber);
        return out;
    }
    ZetClientSender *registerLocal(uint32_t id, uint32_t secondary) {
        Source source(allocator_, ZET_MEDIA_TYPE_VIDEO, id, secondary, "camera");
        uint32_t status;
        return ZetClientMediaSessionRegisterLocalSource(&session_, source.get(), nullptr, &status);
    }

    // Declared first and so destroyed last, because network_ is built on it and the session
    // allocates from it.
    ZetTestAllocator allocator_;
    Network network_{allocator_};
    ZetLogCapture log_;
    ZetFakeCodecLog codec_;
    Events events_;
    ZetClientMediaSession session_{};
    ZetMediaConnection *connection_ = nullptr;
    ZetClientReceiver *receiver_ = nullptr;
};

// ---- The receiver (12.113's cases).

TEST_F(ReceivePath, SecondaryBeforePrimaryIsDropped) {
    // No packet from source 1000 has arrived, so there is no decoder and no primary payload type
    // to map the retransmission to. The zero construction count below shows that the packet did
    // not create a decoder either.
    deliverRtx(5, 10, {1, 2, 3});
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR,
                         "Received secondary packets before primary packets (payload type 98 from source 1000)"),
              1u);
    EXPECT_TRUE(decoded().empty());
    EXPECT_EQ(codec_.constructed.load(), 0);
}

TEST_F(ReceivePath, RtxBecomesThePrimaryPacketAndWithdrawsItsNack) {
    // Set ahead of the first packet, since that packet is what brings the decoder into being.
    codec_.nackWindow = 64;
    deliver(kRemote, 10, kVideoPt, {0xAA});
    ASSERT_TRUE(ZetClientReceiverSendNack(receiver_, 11));
    EXPECT_TRUE(ZetClientReceiverIsNackPending(receiver_, 11));
    // Retransmission number 3 carries original 11. The decoder must see it as source 1000, number
    // 11, type 96, with the two leading number bytes removed, just as if the primary packet had
    // arrived.
    deliverRtx(3, 11, {0xBB, 0xCC});
    ASSERT_EQ(codec_.packets.size(), 2u);
    const auto &recovered = codec_.packets[1];
    EXPECT_EQ(recovered.ssrc, kRemote);
    EXPECT_EQ(recovered.sequenceNumber, 11);
    EXPECT_EQ(recovered.payloadType, kVideoPt);
    EXPECT_EQ(recovered.bytes, (std::vector<uint8_t>{0xBB, 0xCC}));
    EXPECT_FALSE(ZetClientReceiverIsNackPending(receiver_, 11));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Cleared NACK request for packet 11 of source 1000"), 1u);
    ZetClientReceiverStatistics s;
    ZetClientReceiverGetStatistics(receiver_, &s);
    // Packet 10 and the recovered packet 11 make two: a retransmission counts as received.
    EXPECT_EQ(s.packetsReceived, 2u);
    EXPECT_EQ(s.nacksSent, 1u);
    EXPECT_EQ(s.newNacks, 1u);
}

TEST_F(ReceivePath, NewPayloadTypeReplacesTheDecoderAndForgetsSecondaryTypes) {
    withFec();
    // The first packet of type 96 fixes all three types at once: 96 for the decoder, 98 for
    // retransmission and 100 for FEC.
    deliver(kRemote, 1, kVideoPt, {1});
    EXPECT_EQ(receiver_->rtxPayloadType, kRtxPt);
    EXPECT_EQ(receiver_->fecPayloadType, kFecPt);
    ASSERT_EQ(events_.created.size(), 1u);
    ZetDecoderPlugIn *first = events_.created[0];
    // A different payload type on the same source forces a switch. The old decoder goes, and the
    // secondary types are looked up afresh: nothing is offered for 97, while FEC is set for the
    // media type as a whole and is found again.
    deliver(kRemote, 2, kOtherPt, {2});
    ASSERT_EQ(events_.created.size(), 2u);
    EXPECT_EQ(events_.destroyed, std::vector<ZetDecoderPlugIn *>{first});
    EXPECT_EQ(receiver_->decoderPayloadType, kOtherPt);
    EXPECT_EQ(receiver_->rtxPayloadType, ZET_CLIENT_RECEIVER_UNKNOWN_PAYLOAD_TYPE); // none offered for 97
    EXPECT_EQ(receiver_->fecPayloadType, kFecPt); // learned again
    EXPECT_EQ(codec_.constructed.load(), 2);
    // Two built and one gone: the decoder for 97 stays alive until TearDown.
    EXPECT_EQ(codec_.destructed.load(), 1);
}

TEST_F(ReceivePath, FecWithoutUlpfecIsUnsupported) {
    deliver(kRemote, 1, kVideoPt, {1});
    // Here withFec() was not called, so 100 matches nothing the receiver knows. The packet ends in
    // a warning that names both the secondary source and its primary, and the decoder still sees
    // only packet 1.
    deliver(kRemoteSecondary, 7, kFecPt, {0, 0, 0, 0});
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Packet seq 7 ts 0 length 4 has unsupported payload type 100 for "
                                                "secondary source 1001 (primary source 1000)"),
              1u);
    EXPECT_EQ(decoded(), std::vector<uint16_t>{1});
}

TEST_F(ReceivePath, FecRecoversASingleLoss) {
    withFec();
    ZetUlpFecPacket fec;
    ZetUlpFecPacketConstruct(&fec, allocator_);
    // The lengths differ on purpose of the check: 4, 3 and 2 bytes. Recovering the middle body
    // exactly means its length was restored too, not just its bytes.
    std::vector<std::vector<uint8_t>> bodies{{1, 2, 3, 4}, {5, 6, 7}, {8, 9}};
    for (uint16_t i = 0; i < 3; ++i) {
        ZetRtpHeader h;
        // Source, number, type and timestamp must match what is delivered further down. FEC
        // combines header fields as well as payloads, so a mismatch would give packet 21 wrong
        // values.
        header(&h, kRemote, (uint16_t)(20 + i), kVideoPt, 3000);
        ZetDataBuffer b;
        ZetDataBufferConstruct(&b, bodies[i].data(), bodies[i].size(), allocator_);
        ASSERT_TRUE(ZetUlpFecPacketAddMediaPacket(&fec, &h, &b));
        ZetDataBufferDestruct(&b);
        ZetRtpHeaderDestruct(&h);
    }
    ZetDataBuffer fecBytes{};
    ASSERT_TRUE(ZetUlpFecPacketWrite(&fec, &fecBytes, allocator_));
    ZetUlpFecPacketDestruct(&fec);
    deliver(kRemote, 20, kVideoPt, bodies[0], 3000);
    deliver(kRemote, 22, kVideoPt, bodies[2], 3000);
    // Parity over 20, 21 and 22 with 20 and 22 at hand leaves one unknown, which is the most this
    // parity can solve.
    deliver(kRemoteSecondary, 1, kFecPt, std::vector<uint8_t>(fecBytes.data, fecBytes.data + fecBytes.length));
    ZetDataBufferDestruct(&fecBytes);
    // Packet 21 comes last because it exists only once the FEC packet has arrived, by which time
    // 22 has already been passed on.
    EXPECT_EQ(decoded(), (std::vector<uint16_t>{20, 22, 21}));
    EXPECT_EQ(codec_.packets[2].bytes, bodies[1]);
    ZetClientReceiverStatistics s;
    ZetClientReceiverGetStatistics(receiver_, &s);
    EXPECT_EQ(s.fecRecoveredPackets, 1u);
}

TEST_F(ReceivePath, ElapsedTimeFollowsTimestamps) {
    struct Step {
        uint32_t timestamp;
        int64_t elapsed;
    };
    // 90 kHz: one second back, then three seconds back = 2^32 - 270000 ticks forward
    // (-3 s + floor(2^32 * 10^9 / 90000) ns = 47721858844444 ns).
    const uint32_t t0 = 5000000;
    // The steps share one receiver, which keeps state between calls, so their order matters. The
    // third goes back 99000 ticks from the second, 1.1 s, and is taken as a step back: 0.1 - 1.1 =
    // -1 s. The fourth goes back 270000 ticks and is taken as a wrap forward, added to that -1 s.
    const Step steps[] = {
        {t0, 0},
        {t0 + 9000, 100000000},
        {t0 - 90000, -1000000000},
        {t0 - 360000, -1000000000 - 3000000000LL + 47721858844444LL},
    };
    for (const Step &s : steps)
        EXPECT_EQ(ZetClientReceiverGetElapsedTime(receiver_, s.timestamp, 90000), s.elapsed) << s.timestamp;
}

TEST_F(ReceivePath, PresentationTimeNeedsASenderReport) {
    // The conversion takes no clock rate as an argument. This packet puts the 90000 Hz format in
    // use before any time is asked for. Without a sender report there is still no wall clock to
    // tie it to, hence the infinite result.
    deliver(kRemote, 1, kVideoPt, {1}, 90000);
    EXPECT_EQ(ZetClientReceiverRtpTimestampToTime(receiver_, 90000), ZET_TIME_INFINITE);
    // 2024-01-01 00:00:00 UTC = NTP 3913056000, fraction 2^31 = 0.5 s.
    ZetClientReceiverProcessSenderReport(receiver_, (3913056000ULL << 32) | 0x80000000u, 90000);
    // 1900 to 1970 is 2208988800 s, and 3913056000 - 2208988800 = 1704067200. The report pairs
    // this instant with RTP time 90000, so 180000 lies one second later and 0 one second earlier.
    const int64_t at = 1704067200LL * 1000000000LL + 500000000;
    EXPECT_EQ(ZetClientReceiverRtpTimestampToTime(receiver_, 90000), at);
    EXPECT_EQ(ZetClientReceiverRtpTimestampToTime(receiver_, 180000), at + 1000000000);
    EXPECT_EQ(ZetClientReceiverRtpTimestampToTime(receiver_, 0), at - 1000000000);
    // A report with zero NTP time withdraws the mapping instead of placing the stream in 1900.
    ZetClientReceiverProcessSenderReport(receiver_, 0, 0);
    EXPECT_EQ(ZetClientReceiverRtpTimestampToTime(receiver_, 90000), ZET_TIME_INFINITE);
}

TEST_F(ReceivePath, FirWhilePendingSendsNothing) {
    ZetClientReceiverSendFir(receiver_);
    // The first request is still pending, so this call neither sends nor counts.
    // ZetClientReceiverClearFir ends the pending state, after which the third call raises the
    // count to 2.
    ZetClientReceiverSendFir(receiver_);
    ZetClientReceiverStatistics s;
    ZetClientReceiverGetStatistics(receiver_, &s);
    EXPECT_EQ(s.firsSent, 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Sending Intra request for source 1000"), 1u);
    ZetClientReceiverClearFir(receiver_);
    ZetClientReceiverSendFir(receiver_);
    ZetClientReceiverGetStatistics(receiver_, &s);
    EXPECT_EQ(s.firsSent, 2u);
}

TEST_F(ReceivePath, HostCountersAndCounterThreeIgnored) {
    deliver(kRemote, 1, kVideoPt, {1});
    ZetDecoderPlugIn *decoder = events_.created.at(0);
    ZetDecoderPlugInAddPacketCount(decoder, 0, 10);
    ZetDecoderPlugInAddPacketCount(decoder, 2, 7);
    // Valid counter indexes are 0 to 2. Index 3 must leave the array and its neighbours untouched,
    // which the values 10, 0, 7 and the separate lost and concealed counts below confirm.
    ZetDecoderPlugInAddPacketCount(decoder, 3, 99);
    ZetDecoderPlugInAddLostPackets(decoder, 4);
    ZetDecoderPlugInAddConcealedPackets(decoder, 2);
    EXPECT_EQ(ZetDecoderPlugInGetReceiverState(decoder), nullptr);
    ZetClientReceiverStatistics s;
    ZetClientReceiverGetStatistics(receiver_, &s);
    EXPECT_EQ(std::vector<uint32_t>(s.decoderCounters, s.decoderCounters + 3), (std::vector<uint32_t>{10, 0, 7}));
    EXPECT_EQ(s.lostPackets, 4u);
    EXPECT_EQ(s.concealedPackets, 2u);
    EXPECT_EQ(s.bytesReceived, 13u); // 12-byte header + 1
    EXPECT_EQ(s.payloadBytesReceived, 1u);
}

TEST_F(ReceivePath, RemoteSourceQueries) {
    ZetMedia format;
    // Built empty so that the failing query has a valid object to work with and the later one can
    // fill it.
    ZetMediaConstruct(&format, 0, "", allocator_);
    EXPECT_FALSE(ZetClientMediaSessionGetRemoteSourceFormat(&session_, kRemote, &format)); // no decoder yet
    deliver(kRemote, 1, kVideoPt, {1});
    ASSERT_TRUE(ZetClientMediaSessionGetRemoteSourceFormat(&session_, kRemote, &format));
    EXPECT_STREQ(ZetStringCStr(&format.name), "H264-SVC");
    EXPECT_FALSE(ZetClientMediaSessionGetRemoteSourceFormat(&session_, 77, &format));
    ZetMediaDestruct(&format);
    EXPECT_FALSE(ZetClientMediaSessionSetRemoteSourceDecoderOption(&session_, kRemote, 1)); // no such operation
    ZetClientReceiverStatistics s;
    EXPECT_TRUE(ZetClientMediaSessionGetRemoteSourceStatistics(&session_, kRemote, &s));
    EXPECT_EQ(s.packetsReceived, 1u);
    EXPECT_FALSE(ZetClientMediaSessionGetRemoteSourceStatistics(&session_, 77, &s));
    // Releases the decoder, not the source. The receiver stays registered, so the next packet
    // builds a second decoder without a new registration.
    ZetClientMediaSessionReleaseRemoteDecoder(&session_, kRemote);
    EXPECT_EQ(events_.destroyed.size(), 1u);
    deliver(kRemote, 2, kVideoPt, {2});
    EXPECT_EQ(events_.created.size(), 2u);
}

TEST_F(ReceivePath, NtpTimesAgreeWithPythonDatetime) {
    // A fixed seed yields the same 200 pairs in each run, so a mismatch can be reproduced.
    std::mt19937 random(101);
    std::ostringstream script, ours;
    script << "import datetime\nepoch = datetime.datetime(1900, 1, 1, tzinfo=datetime.timezone.utc)\n"
              "unix = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)\n";
    for (int i = 0; i < 200; ++i) {
        // The two draws happen in this order, seconds first, because each initializer is completed
        // before the next begins.
        const uint32_t seconds = random(), fraction = random();
        // Era 1 (from 2036-02-07) holds the seconds with the top bit clear.
        const uint64_t era = (seconds & 0x80000000u) != 0 ? 0 : 1;
        // The sum binds tighter than the stream operator, so (era << 32) + seconds is printed as
        // one number. The script uses integers throughout and floors the fraction, so the function
        // must round down too: fraction 2^31 gives exactly 500000000 ns.
        script << "d = epoch + datetime.timedelta(seconds=" << (era << 32) + seconds << ") - unix\n"
               << "print((d.days * 86400 + d.seconds) * 10**9 + " << fraction << " * 10**9 // 2**32)\n";
        // The fraction is passed before the seconds. Seconds from 2^31 up to 2208988800 fall
        // before 1970 and give negative results, so the sign is covered as well.
        ours << ZetNtpTimeToNanoseconds(nullptr, fraction, seconds) << "\n";
    }
    // One script holds every case, so Python starts once and the two outputs are compared as whole
    // texts.
    const auto [status, printed] = ZetRunToolOnDocuments({script.str()}, "python3");
    ASSERT_EQ(status, 0) << printed;
    EXPECT_EQ(printed, ours.str());
}

// ---- The session's dispatch (12.106's cases).

TEST_F(ReceivePath, RtcpDispatch) {
    ZetClientSender *sender = registerLocal(kLocal, kLocalSecondary);
    ASSERT_NE(sender, nullptr);
    // Baseline for the reference count. Dispatch looks the sender up and holds a reference while
    // it works. Each case must bring the count back here, including those that end in a warning.
    const int32_t refs = sender->refs;
    // One generic NACK and its expected outcome. A null warning means that no message is checked
    // for that case.
    struct Case {
        const char *name;
        std::function<void(ZetRtcpSubpacket *)> fill;
        std::vector<std::pair<uint32_t, uint16_t>> nacks;
        std::vector<uint32_t> firs;
        const char *warning;
    };
    const Case cases[] = {
        {"nack wraps",
         [](ZetRtcpSubpacket *p) {
             // The last two values are the first lost number and a bitmask of the 16 after it. Bit
             // 0 stands for 65535 + 1, which in 16 bits is 0.
             p->nack = {ZET_RTCP_TYPE_RTPFB, 1, 9, kLocal, 65535, 0x0001};
         },
         {{kLocal, 65535}, {kLocal, 0}},
         {},
         nullptr},
        {"nack bitmask",
         [](ZetRtcpSubpacket *p) {
             // 0x8002 has bits 1 and 15 set. Bit n means number + n + 1, so the list is 100, 102
             // and 116.
             p->nack = {ZET_RTCP_TYPE_RTPFB, 1, 9, kLocal, 100, 0x8002};
         },
         {{kLocal, 100}, {kLocal, 102}, {kLocal, 116}},
         {},
         nullptr},
        {"nack secondary",
         [](ZetRtcpSubpacket *p) {
             // The source is known, but only as a sender's secondary. It gets its own warning,
             // distinct from that for a stranger, and the callback is not called.
             p->nack = {ZET_RTCP_TYPE_RTPFB, 1, 9, kLocalSecondary, 1, 0};
         },
         {},
         {},
         "Received RTP FB NACK for secondary source 2001"},
        {"nack unknown",
         [](ZetRtcpSubpacket *p) {
             p->nack = {ZET_RTCP_TYPE_RTPFB, 1, 9, 4444, 1, 0};
         },
         {},
         {},
         "Received RTP FB NACK for unknown source 4444"},
    };
    for (const Case &c : cases) {
        // Cleared per case because the whole list is compared, and the log likewise because
        // warnings must number exactly one.
        events_.nacks.clear();
        log_.clear();
        ZetRtcpSubpacket p{};
        c.fill(&p);
        rtcp(&p);
        EXPECT_EQ(events_.nacks, c.nacks) << c.name;
        if (c.warning != nullptr) {
            EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, c.warning), 1u) << c.name;
        }
        EXPECT_EQ(sender->refs, refs) << c.name;
    }

    // FIR: every entry looked up, each found sender released, the strangers warned about.
    ZetRtcpSubpacket fir{};
    // FIR is payload-specific feedback of format 4. The media source field stays 0, since the
    // targets are named in the entries.
    fir.fir = {ZET_RTCP_TYPE_PSFB, 4, 9, 0, {}};
    ZetVector_ZetRtcpFirEntryConstructDefault(&fir.fir.entries, allocator_);
    // The two bad entries sit between two good ones, so a dispatch that stopped at the first
    // stranger would miss the last entry and report one request instead of two.
    for (const ZetRtcpFirEntry &e : {ZetRtcpFirEntry{kLocal, 1}, ZetRtcpFirEntry{kLocalSecondary, 2},
                                     ZetRtcpFirEntry{5555, 3}, ZetRtcpFirEntry{kLocal, 4}})
        ZetVector_ZetRtcpFirEntryPushBack(&fir.fir.entries, &e);
    log_.clear();
    rtcp(&fir);
    ZetVector_ZetRtcpFirEntryDestruct(&fir.fir.entries);
    EXPECT_EQ(events_.firs, (std::vector<uint32_t>{kLocal, kLocal}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Received PSFB FIR for secondary source 2001"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Received PSFB FIR for unknown source 5555"), 1u);
    EXPECT_EQ(sender->refs, refs);

    // RR: the primary's block arrives (cumulative loss sign-extended), the secondary's is skipped.
    ZetRtcpSubpacket rr{};
    rr.rr.type = ZET_RTCP_TYPE_RR;
    rr.rr.ssrc = 9;
    ZetVector_ZetRtcpReportBlockConstructDefault(&rr.rr.reports, allocator_);
    ZetStringConstructDefault(&rr.rr.extension, allocator_);
    // The loss count is a signed 24-bit field: 0xFFFFFE - 0x1000000 = -2. Without sign extension
    // the sender would record 16777214.
    ZetRtcpReportBlock block{kLocal, 64, 0xFFFFFE, 0, 0, 0, 0};
    ZetVector_ZetRtcpReportBlockPushBack(&rr.rr.reports, &block);
    // Follows the primary's block with different numbers. Were it applied to the same sender, the
    // checks below would find 200 and 5.
    block = {kLocalSecondary, 200, 5, 0, 0, 0, 0};
    ZetVector_ZetRtcpReportBlockPushBack(&rr.rr.reports, &block);
    rtcp(&rr);
    EXPECT_EQ(sender->statistics.fractionLost, 64u);
    EXPECT_EQ((int32_t)sender->statistics.cumulativeLost, -2);

    // SR: the receiver takes the report, then its blocks reach the senders.
    ZetRtcpSubpacket sr{};
    sr.sr.type = ZET_RTCP_TYPE_SR;
    // The reporter's source selects the receiver that takes the clock mapping, so it has to be the
    // registered one. The receiver report above can come from any source.
    sr.sr.ssrc = kRemote;
    sr.sr.ntpTimestamp = 3913056000ULL << 32;
    sr.sr.rtpTimestamp = 1234;
    ZetVector_ZetRtcpReportBlockConstructCopy(&sr.sr.reports, &rr.rr.reports);
    // Changed from 64 to 7 so that the value left by the receiver report cannot pass for the
    // effect of this one.
    ZetVector_ZetRtcpReportBlockAt(&sr.sr.reports, 0)->fractionLost = 7;
    ZetStringConstructDefault(&sr.sr.extension, allocator_);
    rtcp(&sr);
    EXPECT_EQ(receiver_->senderReportTime, 1704067200LL * 1000000000LL);
    EXPECT_EQ(receiver_->senderReportRtpTime, 1234u);
    EXPECT_EQ(sender->statistics.fractionLost, 7u);
    ZetVector_ZetRtcpReportBlockDestruct(&sr.sr.reports);
    ZetStringDestruct(&sr.sr.extension);
    ZetVector_ZetRtcpReportBlockDestruct(&rr.rr.reports);
    ZetStringDestruct(&rr.rr.extension);

    // BYE unregisters nothing.
    ZetRtcpSubpacket bye{};
    bye.bye.type = ZET_RTCP_TYPE_BYE;
    ZetVector_ZetUint32ConstructDefault(&bye.bye.sources, allocator_);
    ZetStringConstructDefault(&bye.bye.reason, allocator_);
    ZetVector_ZetUint32PushBack(&bye.bye.sources, &kRemote);
    rtcp(&bye);
    ZetVector_ZetUint32Destruct(&bye.bye.sources);
    ZetStringDestruct(&bye.bye.reason);
    // Looks the receiver up again instead of trusting receiver_, because the question is whether
    // the session still has it registered. The lookup returns a counted reference, released below.
    ZetClientReceiver *still = ZetClientMediaSessionFindReceiver(&session_, kRemote);
    EXPECT_EQ(still, receiver_);
    if (still != nullptr)
        ZetClientReceiverRemoveReference(still);
}

TEST_F(ReceivePath, ApplicationFeedbackKinds) {
    // Kind 2: the peer's link rate, held within [50 000, maxSendBandwidth]; 0 and all-ones carry none.
    session_.maxSendBandwidth = 2000000;
    const struct {
        uint32_t reported, expected;
    } rates[] = {{700000, 700000}, {10, 50000}, {9000000, 2000000}, {0, 2000000}, {0xFFFFFFFFu, 2000000}};
    for (const auto &r : rates) {
        ZetRtcpSubpacket p{};
        // Format 15 of payload-specific feedback is application layer feedback. The kind field
        // then decides which part of the session takes it.
        p.albr = {ZET_RTCP_TYPE_PSFB, 15, 9, 0, ZET_ABA_FEEDBACK_KIND_BIT_RATE, r.reported};
        rtcp(&p);
        EXPECT_EQ(session_.aba.localRate, r.expected) << r.reported;
    }
    // Kind 1: the ABA's sender side takes it.
    ZetRtcpSubpacket p{};
    // The rates and the loss differ from each other, so a value read from the wrong field would
    // not come out as 77.
    p.abafb = {ZET_RTCP_TYPE_PSFB, 15, 9, 0, ZET_ABA_FEEDBACK_KIND_ABA, 1, 0, 500000, 77, 400000, 0, ZET_FALSE, 0};
    rtcp(&p);
    EXPECT_EQ(session_.aba.feedbackLoss, 77u);
}

TEST_F(ReceivePath, ConsumedPacketStillFeedsTrackersAndAba) {
    // The number 3 must equal the one passed to ZetTfrcExtensionWrite below, as the parser finds
    // the handler by that number.
    ASSERT_TRUE(ZetRtpExtensionHeaderParserSetHandler(&connection_->extensionParser, 3, ZetTfrcExtensionHandler,
                                                      nullptr));
    ZetDataBuffer extension{};
    const ZetTfrcExtensionValues tfrc{20000, 123456};
    ASSERT_TRUE(ZetTfrcExtensionWrite(&tfrc, &extension, 3));
    // An RTP header extension is measured in 32-bit words, so the written element is padded before
    // it is attached.
    ASSERT_TRUE(ZetRtpExtensionHeaderPad(&extension));
    events_.consume = ZET_TRUE;
    EXPECT_EQ(session_.aba.warmUpStart, 0);
    deliver(kRemote, 1, kVideoPt, std::vector<uint8_t>(100, 1), 0, &extension);
    ZetDataBufferDestruct(&extension);
    EXPECT_TRUE(decoded().empty());
    const ZetTime now = network_.clock().now();
    EXPECT_GT(ZetRateTrackerGetRateAt(&connection_->receivedBitsTracker, now), 0u);
    EXPECT_GT(ZetRateShaperGroupGetTrackerRate(&session_.rateShaperGroup, ZET_MEDIA_TYPE_VIDEO, 0, now), 0u);
    // Was 0 before the packet. The change shows that the extension was parsed and handed on even
    // though the host took the packet and no decoder saw it.
    EXPECT_NE(session_.aba.warmUpStart, 0);
}

TEST_F(ReceivePath, UnknownSourceWarnsAndCountsOnTheConnectionType) {
    // The source has no receiver, but its bytes used the link all the same. They count under the
    // connection's media type, video, since there is no source to take a type from.
    deliver(3333, 1, kVideoPt, std::vector<uint8_t>(50, 0));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Packet received for unknown source ID 3333"), 1u);
    EXPECT_GT(ZetRateShaperGroupGetTrackerRate(&session_.rateShaperGroup, ZET_MEDIA_TYPE_VIDEO, 0,
                                               network_.clock().now()),
              0u);
    // A listener that registers the source lets the packet through.
    session_.callbacks.unknownSource = [](ZetClientMediaSession *s, uint32_t ssrc, ZetMediaType type, uint32_t,
                                          void *) {
        ZetSource source;
        ZetSourceConstruct(&source, type, ssrc, s->allocator);
        const bool ok = ZetClientMediaSessionRegisterRemoteSource(s, &source, nullptr) != nullptr;
        ZetSourceDestruct(&source);
        return ok ? ZET_TRUE : ZET_FALSE;
    };
    deliver(3333, 2, kVideoPt, {1});
    // Only packet 2 is there. Packet 1 was dropped before the listener existed and is not kept for
    // later.
    EXPECT_EQ(decoded(), std::vector<uint16_t>{2});
}

TEST_F(ReceivePath, PeerWarningsAreLimitedPerSourceAndSecond) {
    ZetClientMediaSessionSetPeerWarningInterval(kSecond);
    // The two sources alternate, so one shared limit would silence 6002 altogether. For each
    // source the first of five packets warns and the other four are held back, which gives the
    // count in the debug message.
    for (int i = 0; i < 5; ++i) {
        deliver(6001, (uint16_t)i, kVideoPt, {1});
        deliver(6002, (uint16_t)i, kVideoPt, {1});
    }
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Packet received for unknown source ID 6001"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Packet received for unknown source ID 6002"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Packet received for unknown source ID 6001 (4 held back)"), 1u);
    // A full interval passes, so the next packet from 6001 warns again. The log was not cleared,
    // hence a total of 2.
    network_.advance(kSecond);
    deliver(6001, 9, kVideoPt, {1});
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Packet received for unknown source ID 6001"), 2u);
}

TEST_F(ReceivePath, DecoderCacheEvictsTheLeastRecentAfterLeavingTheLock) {
    ZetClientMediaSessionSetDecoderCacheCapacityForTest(&session_, 2);
    // With source 1000 from SetUp there are now three sources for two cache places.
    for (uint32_t id : {1100u, 1200u}) {
        Source s(allocator_, ZET_MEDIA_TYPE_VIDEO, id);
        ASSERT_NE(ZetClientMediaSessionRegisterRemoteSource(&session_, s.get(), nullptr), nullptr);
    }
    bool lockFree = false;
    events_.onDestroyed = [&] {
        // The lock is tried from another thread because a recursive mutex would let its owner in
        // and hide the fact that it is held. Joining before the callback returns ensures lockFree
        // is written by the time it is read.
        std::thread other([&] {
            const int r = pthread_mutex_trylock(&session_.remoteLock.mutex);
            lockFree = r == 0;
            if (r == 0)
                pthread_mutex_unlock(&session_.remoteLock.mutex);
        });
        other.join();
    };
    deliver(kRemote, 1, kVideoPt, {1});
    // created now holds the decoder of 1000 at index 0 and that of 1100 at index 1. The next
    // packet for 1000 reuses its decoder and only renews its place in the cache.
    deliver(1100, 1, kVideoPt, {1});
    deliver(kRemote, 2, kVideoPt, {1}); // 1100 is now the least recent
    ASSERT_EQ(events_.created.size(), 2u);
    EXPECT_TRUE(events_.destroyed.empty());
    // A third decoder exceeds the capacity of 2. Source 1100 was used longest ago, so created[1]
    // is the one destroyed, although 1000's decoder is older.
    deliver(1200, 1, kVideoPt, {1});
    ASSERT_EQ(events_.destroyed.size(), 1u);
    EXPECT_EQ(events_.destroyed[0], events_.created[1]);
    events_.onDestroyed = nullptr; // it writes to this body's stack
    EXPECT_TRUE(lockFree);
    EXPECT_EQ(session_.decoderCacheCount, 2u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Decoder cache size of 2 exceeded. Destroying decoder for source."), 1u);
    // Unregistering also removes the source's cache entry, leaving only that of 1200.
    ZetClientMediaSessionUnregisterRemoteSource(&session_, kRemote);
    EXPECT_EQ(session_.decoderCacheCount, 1u);
}

TEST_F(ReceivePath, CapacityZeroNeverDrops) {
    // No capacity is set in this test. Twenty sources keep twenty decoders, and the cache count of
    // 0 shows that they are not tracked at all.
    for (uint16_t i = 0; i < 20; ++i) {
        Source s(allocator_, ZET_MEDIA_TYPE_VIDEO, 3000u + i);
        ZetClientMediaSessionRegisterRemoteSource(&session_, s.get(), nullptr);
        deliver(3000u + i, i, kVideoPt, {1});
    }
    EXPECT_EQ(events_.created.size(), 20u);
    EXPECT_TRUE(events_.destroyed.empty());
    EXPECT_EQ(session_.decoderCacheCount, 0u);
}

// ---- On the wire, read by tshark.

// A plain UDP socket on 127.0.0.1 catching what the session sends to the far side.
class Catcher {
  public:
    Catcher() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one. getsockname then reads back
        // which, so parallel runs do not collide on a fixed port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        // Makes recv return at once when nothing is queued, which is how take() knows it is done.
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Catcher() { close(fd_); }
    // A copy would close the same descriptor a second time.
    Catcher(const Catcher &) = delete;
    Catcher &operator=(const Catcher &) = delete;
    uint16_t port() const { return port_; }
    // Appends to the vector, one element per datagram, so repeated calls gather packets in order
    // of arrival.
    void take(std::vector<std::vector<uint8_t>> *out) {
        uint8_t buffer[2048];
        for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            out->emplace_back(buffer, buffer + n);
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The receiver's NACK (PID 65535 with bit 0: 65535 and 0), its FIR, and the
// receiver report of a stream with duplicates (cumulative loss -2), as tshark reads them.
TEST_F(ReceivePath, TsharkReadsNackFirAndNegativeLoss) {
    ZET_TEST_PEER_FIND(tshark, (ZetTestPeerProgram{"tshark", {}, "tshark (package tshark)"}));
    ZET_TEST_PEER_FIND(text2pcap, (ZetTestPeerProgram{"text2pcap", {}, "text2pcap (package wireshark-common)"}));
    // RTP and RTCP are separate components with separate addresses, so each needs a socket. Only
    // the RTCP one is read.
    Catcher rtp, rtcpCatcher;
    ZetVector_ZetConnection remotes;
    ZetVector_ZetConnectionConstructDefault(&remotes, allocator_);
    ZetConnection far;
    // The AVPF profile is the one that allows RTCP feedback such as NACK and FIR.
    ZetConnectionConstruct(&far, 1, ZET_MEDIA_TYPE_VIDEO, ZET_CONNECTION_PROFILE_AVPF, allocator_);
    for (uint32_t component : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
        ZetComponent k;
        ZetComponentConstruct(&k, component, nullptr, allocator_);
        const std::string text =
            "127.0.0.1:" + std::to_string(component == ZET_COMPONENT_TYPE_RTP ? rtp.port() : rtcpCatcher.port());
        ZetTransportAddress a;
        ZetTransportAddressConstructFromString(&a, network_.udp(), text.c_str(), (uint32_t)text.size());
        a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetComponentAddAddress(&k, &a);
        ZetTransportAddressDestruct(&a);
        ZetConnectionAddComponent(&far, &k);
        ZetComponentDestruct(&k);
    }
    ZetVector_ZetConnectionPushBack(&remotes, &far);
    ZetConnectionDestruct(&far);
    ZetClientMediaSessionSetRemoteConnections(&session_, &remotes, ZET_FALSE);
    ZetVector_ZetConnectionDestruct(&remotes);
    // Enabled after the remote addresses are in place, so that what the session sends has
    // somewhere to go.
    ZetMediaConnectionEnable(connection_);

    codec_.nackWindow = 64;
    // 65530 to 65534, 65533 three times: five expected, seven received.
    for (uint16_t seq : {65530, 65531, 65532, 65533, 65533, 65533, 65534})
        deliver(kRemote, seq, kVideoPt, {1, 2, 3}, 9000u * (uint16_t)(seq - 65530));
    // 65535 and 0 are neighbours across the wrap, so they fit into one entry: first number 65535,
    // bitmask 0x0001.
    ASSERT_TRUE(ZetClientReceiverSendNack(receiver_, 65535));
    ASSERT_TRUE(ZetClientReceiverSendNack(receiver_, 0));
    ZetClientReceiverSendFir(receiver_);
    std::vector<std::vector<uint8_t>> wire;
    // Sending is driven by the test clock, so time is moved in one-second steps. The loop ends at
    // three datagrams or after 20 s of test time, as several messages may share a datagram.
    for (int i = 0; i < 20 && wire.size() < 3; ++i) {
        network_.advance(kSecond);
        rtcpCatcher.take(&wire);
    }
    ASSERT_FALSE(wire.empty());

    // The shell takes the first word after the script as $0, here the file with the dump.
    // text2pcap wraps the payloads in UDP to port 5005, and tshark has to be told that this port
    // carries RTCP. The exit status is saved before the temporary file is removed, so that rm
    // cannot hide a failure.
    const std::string command =
        "sh -c 'p=$(mktemp) && " + text2pcap + " -q -u 4001,5005 \"$0\" \"$p\" >/dev/null 2>&1 && " + tshark +
        " -r \"$p\" -d udp.port==5005,rtcp -T fields -E separator=/t -E occurrence=a -E aggregator=,"
        " -e rtcp.rtpfb.nack_pid -e rtcp.rtpfb.nack_blp -e rtcp.psfb.fir.fci.ssrc -e rtcp.psfb.fir.fci.csn"
        " -e rtcp.ssrc.identifier -e rtcp.ssrc.cum_nr 2>/dev/null; s=$?; rm -f \"$p\"; exit $s'";
    const auto [status, output] = ZetRunToolOnDocuments({ZetText2PcapDump(wire)}, command);
    ASSERT_EQ(status, 0) << output;
    bool nack = false, fir = false, report = false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            f.push_back(cell);
        // Splitting with getline yields no cell for an empty last column. Padding to six keeps the
        // indexes below valid, in the order of the -e options.
        f.resize(6);
        // 4.0.17 shows the number after 65535 as 65536: we read the raw PID and BLP.
        if (f[0].find("65535") != std::string::npos) {
            nack = true;
            EXPECT_NE(f[1].find("0x0001"), std::string::npos) << line;
        }
        if (!f[2].empty()) {
            fir = true;
            EXPECT_NE(f[2].find("0x000003e8"), std::string::npos) << line; // 1000
            EXPECT_FALSE(f[3].empty()) << line;
        }
        // Column 4 is the source a report block is about, 1000 or 0x3e8, and column 5 its
        // cumulative loss.
        if (f[4].find("0x000003e8") != std::string::npos) {
            report = true;
            EXPECT_NE(f[5].find("-2"), std::string::npos) << line;
        }
    }
    // The three messages may sit on different lines, so each sets its own flag. Without these
    // final checks, output in which nothing matched would pass.
    EXPECT_TRUE(nack) << output;
    EXPECT_TRUE(fir) << output;
    EXPECT_TRUE(report) << output;
}

} // namespace ZetReceivePathTest
