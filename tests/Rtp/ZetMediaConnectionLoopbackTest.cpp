// Two media connections over loopback UDP with libsrtp2 protecting both ways
// and every timer on the test timer manager: the extension elements under the
// offered IDs, video paced by a rate shaper, a FEC-protected packet rebuilt with
// its real extension bytes, a NACK reaching the sender, RTTs from SR/RR, and the
// send path's edge cases.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RateShaper/ZetRateShaper.h"
#include "Rtp/ZetMediaConnection.h"
#include "Rtp/ZetUlpFecReceiver.h"
#include "Rtp/ZetUlpFecRtp.h"
#include "support/ZetTestSrtp.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTransportTestHelpers.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetUdpTransport.h"

namespace {

// Each test drives two endpoints inside one process: packets leave one connection through a real
// loopback socket, and the callbacks of the other file copies of what arrived in its Side. Two
// things have to be moved by hand. Advancing the test clock fires timers such as those for
// reports, feedback and pacing, and pumping the socket engine delivers datagrams. A test therefore
// sends, advances if a timer is involved, pumps until the expected entries are there, and only
// then checks them. The fixture owns the clock, engine and transport that both endpoints share, so
// the endpoints have to be released first.
constexpr ZetTime kSecond = 1000000000;
constexpr uint32_t kPayloadType = 96;
constexpr uint32_t kFecPayloadType = 127;
constexpr ZetTime kWallTime = 1781000000 * kSecond; // a sample's wall time: the SR's NTP association

// What one received packet carried, with the elements its extension parsed into.
struct Received {
    // Header and payload are constructed copies that the destructor releases. The struct is kept
    // behind a unique_ptr, so a growing vector moves pointers and never duplicates these two
    // members.
    ZetRtpHeader header{};
    ZetDataBuffer payload{};
    std::string extension; // the raw extension data words
    // The flags tell an absent element from one whose value is zero: after a wrapped session
    // sequence number the tests expect hasSsq true and ssq 0.
    bool hasSsq = false, hasTfr = false, hasEng = false;
    uint32_t ssq = 0, tfrRtt = 0, tfrSendTime = 0;
    uint8_t engLevel = 0, engVoice = 0;
    std::string text() const { return std::string(reinterpret_cast<const char *>(payload.data), payload.length); }
    ~Received() {
        ZetRtpHeaderDestruct(&header);
        ZetDataBufferDestruct(&payload);
    }
};

// Fields of a generic NACK: pid is the first missing sequence number and blp a bit mask for the 16
// numbers after it, so pid 42 with blp 0 asks for 42 alone.
struct Nack {
    uint32_t mediaSsrc;
    uint16_t pid, blp;
};

// One endpoint with everything its callbacks recorded. Its address is handed to the connection as
// owner, so a Side must not move once make has run; the fixture keeps it on the heap for that
// reason.
struct Side {
    ZetMediaConnection connection{};
    ZetConnection description{};
    ZetAba aba{};
    // Set from the result of each construction, so the destructor tears down just the parts that
    // were built.
    bool made = false, abaMade = false;
    std::vector<std::unique_ptr<Received>> received;
    std::vector<uint32_t> rtcpTypes;
    std::vector<Nack> nacks;

    // Walks back from the session to its media connection and from there to the Side that make
    // passed as owner. It depends on that argument being the Side itself.
    static Side *Of(ZetRtpSession *s) { return static_cast<Side *>(static_cast<ZetMediaConnection *>(s->owner)->owner); }

    // Copies header and payload so that a test can read them after the callback has returned, and
    // decodes the extension with the receiving connection's own parser, which knows the negotiated
    // IDs.
    static void OnRtp(ZetRtpSession *s, const ZetRtpHeader *h, const ZetDataBuffer *payload, ZetBool,
                      const ZetRtpPacketInfo *) {
        Side *side = Of(s);
        auto r = std::make_unique<Received>();
        ZetRtpHeaderConstructCopy(&r->header, h);
        ZetDataBufferConstructCopy(&r->payload, payload);
        // Packets with no extension, or with one under another profile, are still filed, with the
        // flags false and the raw bytes empty.
        if (h->extension && h->extensionProfile == ZET_MEDIA_CONNECTION_EXTENSION_PROFILE) {
            r->extension.assign(reinterpret_cast<const char *>(h->extensionData.data), h->extensionData.length);
            ZetMediaPayload parsed;
            ZetMediaPayloadConstruct(&parsed, side->connection.allocator);
            // The entries found below belong to parsed, so their values are copied out before it
            // is destructed.
            ZetRtpExtensionHeaderParserParseExtension(&side->connection.extensionParser, &h->extensionData, &parsed);
            if (const ZetMediaPayloadEntry *e = ZetMediaPayloadGetEntry(&parsed, ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ)) {
                r->hasSsq = true;
                std::memcpy(&r->ssq, e->buffer.data, 4);
            }
            if (const ZetMediaPayloadEntry *e = ZetMediaPayloadGetEntry(&parsed, ZET_MEDIA_PAYLOAD_TAG_TFRC)) {
                r->hasTfr = true;
                // The parsed entry holds two 32-bit values, round-trip time first and send time
                // second. On the wire the element is 8 bytes: one of head, three for the
                // round-trip time and four for the send time, hence the 24-bit limit tested in
                // SendEdgeCases.
                std::memcpy(&r->tfrRtt, e->buffer.data, 4);
                std::memcpy(&r->tfrSendTime, e->buffer.data + 4, 4);
            }
            if (const ZetMediaPayloadEntry *e = ZetMediaPayloadGetEntry(&parsed, ZET_MEDIA_PAYLOAD_TAG_ENERGY)) {
                r->hasEng = true;
                // The parser spreads the element's single data byte over two: the level, then the
                // voice flag.
                r->engLevel = e->buffer.data[0];
                r->engVoice = e->buffer.data[1];
            }
            ZetMediaPayloadDestruct(&parsed);
        }
        // The count of received packets is raised here by the callback; the audio test reads it
        // back as 3 after three packets.
        ZetMediaConnectionIncrementReceived(&side->connection);
        side->received.push_back(std::move(r));
    }
    // Runs once for each subpacket, so a compound packet adds several types. Duplicates are kept,
    // which lets a test count how often a type came in.
    static void OnRtcp(ZetRtpSession *s, ZetRtcpSubpacket *sub) {
        Side *side = Of(s);
        side->rtcpTypes.push_back(sub->type);
        // Transport feedback has several formats; format 1 is the generic NACK, and the nack
        // fields are read only for that one.
        if (sub->type == ZET_RTCP_TYPE_RTPFB && sub->nack.fmt == 1)
            side->nacks.push_back({sub->nack.mediaSsrc, sub->nack.pid, sub->nack.blp});
    }

    // Copes with a Side that was built only in part. After a refused construction, for example,
    // made and abaMade are false and just the description is released.
    ~Side() {
        if (made)
            ZetMediaConnectionDestruct(&connection);
        if (abaMade)
            ZetAbaDestruct(&aba);
        // A description that was never constructed still has the null allocator from its zero
        // initialisation, which serves as the mark here.
        if (description.allocator != nullptr)
            ZetConnectionDestruct(&description);
    }
};

// Shared ground for the tests: one engine and one UDP transport serve both endpoints, and one
// timer manager supplies their time. The helpers that use ASSERT return void, as gtest requires.
class MediaConnectionLoopback : public ::testing::Test {
  protected:
    // libsrtp keeps process-wide state, so it is set up once for the suite and not for each test.
    static void SetUpTestSuite() { ASSERT_EQ(srtp_init(), srtp_err_status_ok); }
    static void TearDownTestSuite() { srtp_shutdown(); }
    void SetUp() override {
        clock_.driveMonotonicTime();
        ASSERT_NE(ZetSocketEngineConstruct(&engine_, allocator_), nullptr);
        // The transport is built on the engine, so the engine comes first here and goes last in
        // TearDown.
        ASSERT_NE(ZetUdpTransportConstruct(&udp_, &engine_, allocator_), nullptr);
        transport_ = ZetUdpTransportGetTransport(&udp_);
    }
    void TearDown() override {
        // Both endpoints go while transport_ and engine_ still exist, because their connections
        // and descriptions hold addresses made from that transport.
        a_.reset();
        b_.reset();
        ZetUdpTransportDestruct(&udp_);
        ZetSocketEngineDestruct(&engine_);
    }

    // A local description with SRTP parameters on both components and the engine's offers.
    void describe(Side &side, ZetMediaType type) {
        ZetConnection *c = &side.description;
        ZetConnectionConstruct(c, 1, type, ZET_CONNECTION_PROFILE_AVPF, allocator_);
        for (uint32_t componentType : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
            ZetComponent component;
            ZetComponentConstruct(&component, componentType, nullptr, allocator_);
            ZetTransportAddress a;
            // Port 0 lets the system pick a free port, so two connections on one host do not
            // collide. The port really bound is found in the connection's localDescription, which
            // is why connect hands that one to the peer and not this description. 11 is the length
            // of the text.
            ZetTransportAddressConstructFromString(&a, transport_, "127.0.0.1:0", 11);
            ZetComponentAddAddress(&component, &a);
            ZetTransportAddressDestruct(&a);
            // A 128-bit key is 16 bytes, the length LifeAndItsLogLines expects of the master key.
            // The 80-bit tag adds 10 bytes to each protected packet, which the sizes returned by a
            // send leave out.
            ZetComponentSetEncryption(&component, "AES", "CM", 128);
            ZetComponentSetAuthentication(&component, "SHA-1", "HMAC", 160, 80);
            ZetConnectionAddComponent(c, &component);
            ZetComponentDestruct(&component);
        }
        ASSERT_TRUE(ZetMediaConnectionAddExtensionHeaderCapabilities(c, allocator_));
    }
    // Describes the side first, since the connection is constructed from that description, and
    // then gives it the ZetAba that its sends pass along. The side has no peer until
    // ZetMediaConnectionSetRemote is called.
    void make(Side &side, ZetMediaType type, uint32_t localSsrc) {
        describe(side, type);
        const ZetRtpSessionParams params = {1,       Side::OnRtp, Side::OnRtcp, nullptr, nullptr, nullptr, manager_,
                                            kSecond, type == ZET_MEDIA_TYPE_VIDEO ? 90000u : 32000u,
                                            ZetRtpTestSrtpFactory(), allocator_};
        // The result is stored before the assertion can leave the function, so ~Side knows the
        // outcome either way. Passing &side as owner is what Side::Of relies on.
        side.made = ZetMediaConnectionConstruct(&side.connection, &params, &side.description, "cname@test", "Side",
                                                localSsrc, nullptr, nullptr, &side, allocator_) != nullptr;
        ASSERT_TRUE(side.made);
        side.abaMade = ZetAbaConstruct(&side.aba, nullptr, "test", nullptr, allocator_) != nullptr;
        ASSERT_TRUE(side.abaMade);
    }
    // Both connections built and pointed at each other with the peer's own description.
    void connect(ZetMediaType type) {
        // Both sides must exist before either remote is set, as each takes the other's finished
        // localDescription. The SSRCs given here are the connections' own; media is sent under
        // different ones.
        make(*a_, type, 0x1111);
        make(*b_, type, 0x2222);
        ASSERT_TRUE(ZetMediaConnectionSetRemote(&a_->connection, &b_->connection.localDescription, ZET_FALSE));
        ASSERT_TRUE(ZetMediaConnectionSetRemote(&b_->connection, &a_->connection.localDescription, ZET_FALSE));
    }
    // Builds a header that the caller must destruct. The timestamp follows the sequence number, so
    // packet 40 carries 40000 and no two packets of a stream share one.
    ZetRtpHeader header(uint32_t ssrc, uint16_t seq) {
        ZetRtpHeader h;
        ZetRtpHeaderConstruct(&h, allocator_);
        h.payloadType = kPayloadType;
        h.ssrc = ssrc;
        h.sequenceNumber = seq;
        h.timestamp = 1000u * seq;
        return h;
    }
    // Sends one packet and returns what the connection reports: the size in bytes including 28 for
    // IP and UDP, or 0 if the packet was refused. "back" with two connection elements gives 12 + 4
    // + 12 + 4 + 28 = 60. Without a sample time the packet carries no wall time.
    uint32_t send(Side &side, uint32_t ssrc, uint16_t seq, const std::string &text, const ZetDataBuffer *extension,
                  ZetAba *aba, ZetTime sampleTime = ZET_TIME_INFINITE) {
        ZetRtpHeader h = header(ssrc, seq);
        ZetDataBuffer payload;
        ZetDataBufferConstruct(&payload, text.data(), text.size(), allocator_);
        const uint32_t sent = ZetMediaConnectionSendRtp(&side.connection, &h, extension, &payload, sampleTime, -1,
                                                        aba, nullptr);
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&h);
        return sent;
    }
    // Tells whether done came true. It does not advance the test clock, so a test waiting for
    // something timer-driven has to do that itself.
    template <class F> bool pump(F done) { return ZetTestPumpUntil(&engine_, done); }

    ZetTestAllocator allocator_;
    ZetTestTimerManager manager_{allocator_};
    // Refers into manager_, and manager_ is built from allocator_, so the three must stay declared
    // in this order.
    ZetTestClock &clock_ = manager_.clock();
    ZetLogCapture log_;
    ZetSocketEngine engine_;
    ZetUdpTransport udp_;
    ZetTransport *transport_ = nullptr;
    // Held by pointer so that TearDown can release them before the transport, and so that their
    // addresses stay fixed.
    std::unique_ptr<Side> a_ = std::make_unique<Side>(), b_ = std::make_unique<Side>();
};

// Audio: the sender's energy element beside the connection's tfrc and
// session-seq elements, all under the offered IDs, then SR/RR both ways.
TEST_F(MediaConnectionLoopback, AudioCarriesEnergyTfrcAndSessionSeqAndReportsGiveRtts) {
    connect(ZET_MEDIA_TYPE_AUDIO);
    // The IDs come from the capabilities added in describe; both sides offer the same list.
    EXPECT_EQ(a_->connection.tfrcId, 6);
    EXPECT_EQ(a_->connection.sessionSeqId, 7);
    EXPECT_EQ(a_->connection.energyId, 8);
    a_->aba.rtt = 12345;
    ZetDataBuffer energy{};
    const ZetEnergyExtensionValue value = {37, 1};
    ASSERT_TRUE(ZetEnergyExtensionWrite(&value, &energy, a_->connection.energyId));
    // Nanoseconds to microseconds, cut to 32 bits. The test clock stands still during the three
    // sends, so one value fits all of them.
    const uint32_t sendTime = (uint32_t)(clock_.now() / 1000);
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        // 12 fixed + 4 extension head + 16 data (2 + 8 + 4 bytes padded) + 5 payload + 28 IP/UDP.
        EXPECT_EQ(send(*a_, 0xA0A0, seq, "audio", &energy, &a_->aba, kWallTime), 65u);
    }
    // The tracker counts bits, not bytes: 3 * 65 * 8 = 1560.
    EXPECT_EQ(ZetRateTrackerGetTotal(&a_->connection.sentBitsTracker), 3u * 65 * 8);
    ASSERT_EQ(send(*b_, 0xB0B0, 1, "back", nullptr, &b_->aba, kWallTime), 12u + 4 + 12 + 4 + 28);
    ZetDataBufferDestruct(&energy);
    ASSERT_TRUE(pump([&] { return b_->received.size() == 3 && a_->received.size() == 1; }));
    for (uint32_t i = 0; i < 3; ++i) {
        const Received &r = *b_->received[i];
        EXPECT_EQ(r.text(), "audio");
        ASSERT_TRUE(r.hasSsq && r.hasTfr && r.hasEng) << i;
        // The session number is raised before it is written, so the first packet carries 1.
        EXPECT_EQ(r.ssq, i + 1);
        EXPECT_EQ(r.tfrRtt, 12345u);
        EXPECT_EQ(r.tfrSendTime, sendTime);
        EXPECT_EQ(r.engLevel, 37);
        EXPECT_EQ(r.engVoice, 1);
    }
    // Nothing was passed as extension on the way back, so only the two elements the connection
    // writes itself are present.
    EXPECT_TRUE(a_->received[0]->hasSsq && a_->received[0]->hasTfr);
    EXPECT_FALSE(a_->received[0]->hasEng);
    EXPECT_EQ(b_->connection.stats.receivedPackets, 3u);
    EXPECT_EQ(a_->connection.stats.sentPackets, 3u);

    // Regular reports on the timers while media flows: each side's SR is answered
    // in the report block of the other's next report.
    // The report blocks may ride on the peer's sender or receiver SSRC.
    auto rttKnown = [](Side &side, std::initializer_list<uint32_t> peerSsrcs) {
        ZetRtpSession *s = &side.connection.rtpSession;
        // The member table belongs to the session and is read under its lock.
        ZetMutexGuard guard(&s->lock);
        for (const ZetUint key : peerSsrcs) {
            auto *node = ZetUnordered_ZetUint__ZetRtcpRemoteMemberFind(&s->rtcp.remoteMembers, &key);
            // ZET_TIME_INFINITE marks a member with no estimate yet. The first listed SSRC that
            // has one decides the answer; the stored value is divided by eight before it is
            // compared with one second.
            if (node != nullptr && node->value.second.rttEstimate != ZET_TIME_INFINITE)
                return node->value.second.rttEstimate / 8 < kSecond;
        }
        return false;
    };
    auto both = [&] { return rttKnown(*a_, {0xB0B0, 0x2222}) && rttKnown(*b_, {0xA0A0, 0x1111}); };
    // At most 40 simulated seconds, ending as soon as both sides have an estimate. The sequence
    // numbers go on from the packets above, 4 for one side and 2 for the other, and the wall time
    // advances with the clock.
    for (uint16_t second = 0; second < 40 && !both(); ++second) {
        clock_.advance(manager_, kSecond);
        send(*a_, 0xA0A0, 4 + second, "audio", nullptr, &a_->aba, kWallTime + second * kSecond);
        send(*b_, 0xB0B0, 2 + second, "back", nullptr, &b_->aba, kWallTime + second * kSecond);
        // The result is ignored because one round need not be enough; the expectations after the
        // loop give the verdict.
        ZetTestPumpUntil(&engine_, both, 20);
    }
    EXPECT_TRUE(rttKnown(*a_, {0xB0B0, 0x2222}));
    EXPECT_TRUE(rttKnown(*b_, {0xA0A0, 0x1111}));
}

// Video through a rate shaper whose send callback is the connection's send.
TEST_F(MediaConnectionLoopback, VideoPacedByARateShaper) {
    ASSERT_TRUE(ZetRateShaperInitialize());
    connect(ZET_MEDIA_TYPE_VIDEO);
    // The lambdas below are passed as plain function pointers and cannot capture, so their state
    // travels through this struct as the first callback argument.
    struct Context {
        ZetAba *aba;
        std::vector<uint32_t> results;
    } context{&a_->aba, {}};
    // Once fed, a packet belongs to the shaper's callbacks: this one sends and destructs it, and
    // drop destructs it unsent, so either way it is released once.
    auto sendShaped = [](void *c, void *p, uint32_t, uint32_t) -> ZetBool {
        auto *packet = static_cast<ZetMediaConnectionPacket *>(p);
        const uint32_t sent = ZetMediaConnectionSendRtp(
            packet->connection, &packet->header, packet->extensionPresent ? &packet->extension : nullptr,
            &packet->payload, packet->sampleTime, (int32_t)packet->precedence, static_cast<Context *>(c)->aba,
            packet->fecPacketsPresent ? &packet->fecPackets : nullptr);
        static_cast<Context *>(c)->results.push_back(sent);
        ZetMediaConnectionPacketDestruct(packet);
        return sent != 0 ? ZET_TRUE : ZET_FALSE;
    };
    auto drop = [](void *, void *p) { ZetMediaConnectionPacketDestruct(static_cast<ZetMediaConnectionPacket *>(p)); };
    const ZetRateShaperConfig config = {64, {0, 0, 200, 150, 120, 100, 80, 60}, ZET_FALSE, 2, 2000, ZET_FALSE};
    ZetRateShaper shaper;
    ASSERT_NE(ZetRateShaperConstruct(&shaper, &config, manager_, &context, sendShaped, drop, allocator_), nullptr);
    ZetRateShaperSetRate(&shaper, 1000000);
    ZetRateShaperStart(&shaper);
    for (uint16_t seq = 10; seq < 15; ++seq) {
        ZetRtpHeader h = header(0xC0C0, seq);
        ZetDataBuffer payload;
        const std::string text = "frame " + std::to_string(seq);
        ZetDataBufferConstruct(&payload, text.data(), text.size(), allocator_);
        ZetMediaConnectionPacket *packet = ZetMediaConnectionPacketConstruct(
            &a_->connection, ZET_MEDIA_CONNECTION_SOURCE_VIDEO, &h, nullptr, &payload, nullptr, nullptr, 0xC0C0,
            ZET_TIME_INFINITE, 0, seq == 10, 0, nullptr, seq, allocator_);
        // From a successful feed on, the test must not touch the packet again; its own payload and
        // header are released separately below.
        ASSERT_NE(packet, nullptr);
        ASSERT_TRUE(ZetRateShaperFeedPacket(&shaper, packet,
                                            ZetMediaConnectionGetPacketSize(&a_->connection, &payload, &h), h.timestamp,
                                            seq, ZET_RATE_SHAPER_PRIORITY_NORM, 0, 0xC0C0));
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&h);
    }
    // The shaper runs on the timer manager, so time has to pass for it to hand packets over; the
    // pump then carries the datagrams across.
    clock_.advance(manager_, kSecond);
    ASSERT_TRUE(pump([&] { return b_->received.size() == 5; }));
    // The shaper goes before the module-wide uninitialize, and before context, which its callbacks
    // use.
    ZetRateShaperDestruct(&shaper);
    ZetRateShaperUninitialize();
    // 12 fixed + 4 extension head + 12 data (8 + 4 bytes) + 8 payload + 28 IP/UDP.
    EXPECT_EQ(context.results, std::vector<uint32_t>(5, 64));
    for (uint32_t i = 0; i < 5; ++i) {
        const Received &r = *b_->received[i];
        EXPECT_EQ(r.header.sequenceNumber, 10 + i);
        EXPECT_EQ(r.text(), "frame " + std::to_string(10 + i));
        EXPECT_TRUE(r.hasSsq && r.hasTfr);
        // The session number is assigned when the packet is sent, not when it is fed: sequence
        // numbers 10 to 14 carry 1 to 5.
        EXPECT_EQ(r.ssq, i + 1);
        EXPECT_FALSE(r.hasEng);
    }
}

// A packet protected by FEC while it carried zero-valued elements, then sent
// with the real ones, is rebuilt from the FEC packet with the real bytes.
TEST_F(MediaConnectionLoopback, FecRebuildsAPacketWithItsRealExtension) {
    connect(ZET_MEDIA_TYPE_VIDEO);
    a_->aba.rtt = 4321;
    ZetUlpFecSender sender;
    ASSERT_NE(ZetUlpFecSenderConstruct(&sender, allocator_), nullptr);
    ZetList_ZetSharedPtr completed;
    ZetList_ZetSharedPtrConstructDefault(&completed, allocator_);
    for (uint16_t seq = 100; seq <= 101; ++seq) {
        ZetRtpHeader h = header(0xD0D0, seq);
        // The payloads differ in length, 12 and 6 bytes, so the rebuild has to recover the length
        // as well as the contents.
        const std::string text = seq == 100 ? "first packet" : "second";
        ZetDataBuffer payload;
        ZetDataBufferConstruct(&payload, text.data(), text.size(), allocator_);
        // Reserves the elements at their final size before protection. FEC then covers a header of
        // 28 bytes, and the send fills in real values without changing the layout.
        ASSERT_TRUE(ZetMediaConnectionAddDummyExtensionHeaders(&a_->connection, &h, nullptr));
        EXPECT_EQ(ZetRtpHeaderGetSize(&h), 12u + 4 + 12);
        ZetList_ZetSharedPtr protecting;
        ZetList_ZetSharedPtrConstructDefault(&protecting, allocator_);
        // Must come before the send: it fills protecting with the FEC packets this media packet
        // went into, and the send needs that list to replace the zeros in them with the real
        // bytes. The flag is true only for 101, and the loop ends with one FEC packet in
        // completed.
        ASSERT_TRUE(ZetUlpFecSenderAddMediaPacket(&sender, &h, &payload, seq == 101, &protecting, &completed));
        // FEC is an XOR. If the zeros had stayed in it, rebuilding 100 would yield the extension
        // of 101, and with equal send times the tfrc bytes could not show that.
        clock_.advance(manager_, 3000000); // the two packets carry different send times
        EXPECT_NE(ZetMediaConnectionSendRtp(&a_->connection, &h, nullptr, &payload, ZET_TIME_INFINITE, -1, &a_->aba,
                                            &protecting),
                  0u);
        ZetList_ZetSharedPtrDestruct(&protecting);
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&h);
    }
    ASSERT_EQ(ZetList_ZetSharedPtrSize(&completed), 1u);
    ZetDataBuffer fecBytes{};
    // Written out only after both media packets were sent, because until then its extension bytes
    // are still being corrected.
    ASSERT_TRUE(ZetUlpFecPacketWrite(
        static_cast<ZetUlpFecPacket *>(ZetSharedPtrGet(&ZetList_ZetSharedPtrBegin(&completed)->value)), &fecBytes,
        allocator_));
    // The FEC data travels as the payload of an ordinary RTP packet on the same SSRC, with the
    // next sequence number and its own payload type.
    ZetRtpHeader fecHeader = header(0xD0D0, 102);
    fecHeader.payloadType = kFecPayloadType;
    ASSERT_NE(ZetMediaConnectionSendRtp(&a_->connection, &fecHeader, nullptr, &fecBytes, ZET_TIME_INFINITE, -1,
                                        nullptr, nullptr),
              0u);
    ZetRtpHeaderDestruct(&fecHeader);
    ZetDataBufferDestruct(&fecBytes);
    ZetList_ZetSharedPtrDestruct(&completed);
    ZetUlpFecSenderDestruct(&sender);
    ASSERT_TRUE(pump([&] { return b_->received.size() == 3; }));

    // The receiver lost 100: it files 101 and the FEC packet.
    const Received &lost = *b_->received[0];
    // The packet treated as lost did in fact arrive, so its true bytes are at hand to compare with
    // the rebuilt ones.
    ASSERT_TRUE(lost.hasTfr && lost.hasSsq);
    EXPECT_EQ(lost.tfrRtt, 4321u);
    EXPECT_EQ(lost.ssq, 1u);
    // Filled by the receiver's callback; count shows that the callback ran exactly once.
    struct Rebuilt {
        std::string extension, payload;
        uint16_t seq = 0;
        int count = 0;
    } rebuilt;
    ZetUlpFecReceiver receiver;
    ASSERT_NE(ZetUlpFecReceiverConstruct(
                  &receiver, 0xD0D0, 16,
                  [](ZetUlpFecReceiver *, void *user, const ZetRtpHeader *h, const ZetDataBuffer *payload) {
                      auto *out = static_cast<Rebuilt *>(user);
                      out->extension.assign(reinterpret_cast<const char *>(h->extensionData.data),
                                            h->extensionData.length);
                      out->payload.assign(reinterpret_cast<const char *>(payload->data), payload->length);
                      out->seq = h->sequenceNumber;
                      ++out->count;
                  },
                  &rebuilt, allocator_),
              nullptr);
    // Two packets were protected and one is given here, so the FEC packet that follows leaves a
    // single unknown, which XOR can solve.
    ASSERT_TRUE(ZetUlpFecReceiverMediaPacketReceived(&receiver, &b_->received[1]->header, &b_->received[1]->payload));
    ASSERT_EQ(b_->received[2]->header.payloadType, kFecPayloadType);
    ZetDataBuffer fecPayload;
    ZetDataBufferConstruct(&fecPayload, b_->received[2]->payload.data, b_->received[2]->payload.length, allocator_);
    ASSERT_TRUE(ZetUlpFecReceiverFecPacketReceived(&receiver, &fecPayload));
    ZetDataBufferDestruct(&fecPayload);
    ZetUlpFecReceiverDestruct(&receiver);
    // Only the rebuilt packet is reported; 101, which was handed in, does not come back through
    // the callback.
    ASSERT_EQ(rebuilt.count, 1);
    EXPECT_EQ(rebuilt.seq, 100);
    EXPECT_EQ(rebuilt.payload, "first packet");
    EXPECT_EQ(rebuilt.extension, lost.extension) << "the real tfrc and session-seq bytes, not the zeros";
}

// A NACK asked for by the receiver reaches the sender's RTCP-received callback.
TEST_F(MediaConnectionLoopback, NackReachesTheSender) {
    connect(ZET_MEDIA_TYPE_VIDEO);
    // One packet first, so that the receiver has met the SSRC it will send feedback about.
    ASSERT_NE(send(*a_, 0xE0E0, 40, "x", nullptr, &a_->aba), 0u);
    ASSERT_TRUE(pump([&] { return b_->received.size() == 1; }));
    ASSERT_TRUE(ZetMediaConnectionSetNackWindow(&b_->connection, 0xE0E0, 256));
    // 42 was never sent. The test follows the request alone and expects no retransmission.
    ASSERT_TRUE(ZetMediaConnectionSendNack(&b_->connection, 0xE0E0, 42));
    EXPECT_TRUE(ZetMediaConnectionIsNackPending(&b_->connection, 0xE0E0, 42));
    // Feedback leaves on a timer, so the clock moves in steps of 50 ms, for one second at most.
    for (int round = 0; round < 20 && a_->nacks.empty(); ++round) {
        clock_.advance(manager_, 50000000);
        pump([&] { return !a_->nacks.empty(); });
    }
    ASSERT_FALSE(a_->nacks.empty());
    EXPECT_EQ(a_->nacks[0].mediaSsrc, 0xE0E0u);
    EXPECT_EQ(a_->nacks[0].pid, 42);
    EXPECT_EQ(a_->nacks[0].blp, 0);
}

// The send path's refusals: each returns 0 and counts nothing sent.
TEST_F(MediaConnectionLoopback, SendEdgeCases) {
    make(*a_, ZET_MEDIA_TYPE_VIDEO, 0x1111);
    // The side is made but has no remote yet.
    EXPECT_EQ(send(*a_, 1, 1, "early", nullptr, &a_->aba), 0u) << "no connection yet";
    EXPECT_EQ(ZetRateTrackerGetTotal(&a_->connection.sentBitsTracker), 0u);

    make(*b_, ZET_MEDIA_TYPE_VIDEO, 0x2222);
    // The peer lists tfrc under ID 0: the connection keeps 15 and writes no tfrc element.
    ZetConnection remote;
    // Works on a copy, so the peer's own description keeps its tfrc ID. Only one direction loses
    // the element, and the last part of the test needs the other one intact.
    ZetConnectionConstructCopy(&remote, &b_->connection.localDescription);
    for (ZetRtpExtensionHeader *h = remote.extHeaders.begin; h != remote.extHeaders.end; ++h)
        if (ZetStringEqualCStr(&h->uri, ZetTfrcExtensionGetUri()))
            h->id = 0;
    ASSERT_TRUE(ZetMediaConnectionSetRemote(&a_->connection, &remote, ZET_FALSE));
    ZetConnectionDestruct(&remote);
    ASSERT_TRUE(ZetMediaConnectionSetRemote(&b_->connection, &a_->connection.localDescription, ZET_FALSE));
    EXPECT_EQ(a_->connection.tfrcId, ZET_MEDIA_CONNECTION_NO_EXTENSION_ID);
    EXPECT_EQ(a_->connection.sessionSeqId, 7);

    // The largest 24-bit value: the next number wraps to 0.
    a_->aba.sessionSeq = 0xFFFFFF;
    // Only the 4-byte session-seq element is left, so 12 + 4 + 4 + 4 + 28 = 52.
    EXPECT_EQ(send(*a_, 1, 2, "wrap", nullptr, &a_->aba), 12u + 4 + 4 + 4 + 28);
    ASSERT_TRUE(pump([&] { return b_->received.size() == 1; }));
    EXPECT_TRUE(b_->received[0]->hasSsq);
    EXPECT_EQ(b_->received[0]->ssq, 0u);
    EXPECT_FALSE(b_->received[0]->hasTfr);

    // A round-trip time past 24 bits fails the send where tfrc is negotiated.
    b_->aba.rtt = 16777216;
    log_.clear();
    EXPECT_EQ(send(*b_, 2, 1, "late", nullptr, &b_->aba), 0u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Unable to construct TFRC extension header"), 1u);
    EXPECT_EQ(ZetRateTrackerGetTotal(&b_->connection.sentBitsTracker), 0u);
    // 2^24 - 1, the largest value that fits, so the same side can send again right after the
    // refusal.
    b_->aba.rtt = 16777215;
    EXPECT_NE(send(*b_, 2, 2, "fits", nullptr, &b_->aba), 0u);
}

// Enable and disable log only a change; stop clears enabled; a new start draws
// new keys and makes SSRC 1 the RTCP receiver.
TEST_F(MediaConnectionLoopback, LifeAndItsLogLines) {
    connect(ZET_MEDIA_TYPE_VIDEO);
    // The log lines name the peer's address, so its port picks out the lines about this
    // connection.
    const ZetComponent *peerRtp = ZetConnectionFindComponent(&b_->connection.localDescription, ZET_COMPONENT_TYPE_RTP);
    const std::string port = std::to_string(ZetTransportAddressGetSocketAddress(peerRtp->addresses.begin)->port);
    // Counts the debug entries that begin with the connection prefix, contain the port and end in
    // the suffix. The size test comes before the compare, as the subtraction would wrap for a
    // message shorter than the suffix.
    auto lines = [&](const std::string &suffix) {
        size_t n = 0;
        for (const ZetLogCapture::Entry &e : log_.entries())
            n += e.level == ZET_LOG_LEVEL_DEBUG && e.message.rfind("video connection to ", 0) == 0 &&
                         e.message.find(port) != std::string::npos &&
                         e.message.size() > suffix.size() &&
                         e.message.compare(e.message.size() - suffix.size(), suffix.size(), suffix) == 0
                     ? 1
                     : 0;
        return n;
    };
    EXPECT_EQ(a_->connection.enabled, 0) << "a new connection is disabled";
    log_.clear();
    ZetMediaConnectionEnable(&a_->connection);
    ZetMediaConnectionEnable(&a_->connection);
    EXPECT_EQ(lines(" has been enabled"), 1u);
    ZetMediaConnectionDisable(&a_->connection);
    ZetMediaConnectionDisable(&a_->connection);
    EXPECT_EQ(lines(" has been disabled"), 1u);
    // Enabled again so that the stop has something to clear.
    ZetMediaConnectionEnable(&a_->connection);
    ZetMediaConnectionStop(&a_->connection);
    EXPECT_EQ(a_->connection.enabled, 0);
    EXPECT_EQ(lines(" has been stopped"), 1u);

    std::vector<uint8_t> oldKey(16);
    const ZetMasterKey *k = ZetSrtpGetKey(ZetConnectionGetSrtp(&a_->connection.localDescription), 0);
    // The bytes are copied out because the start below replaces the key, and k is fetched afresh
    // afterwards.
    oldKey.assign(ZetMasterKeyGetKey(k), ZetMasterKeyGetKey(k) + ZetMasterKeyGetKeyLength(k));
    ASSERT_TRUE(ZetMediaConnectionStart(&a_->connection));
    k = ZetSrtpGetKey(ZetConnectionGetSrtp(&a_->connection.localDescription), 0);
    EXPECT_EQ(ZetMasterKeyGetKeyLength(k), 16u);
    EXPECT_NE(std::vector<uint8_t>(ZetMasterKeyGetKey(k), ZetMasterKeyGetKey(k) + 16), oldKey);
    uint32_t receiver = 0;
    ASSERT_TRUE(ZetRtcpSessionGetLocalReceiver(&a_->connection.rtpSession.rtcp, &receiver));
    // The new receiver is SSRC 1, not the 0x1111 that make passed in.
    EXPECT_EQ(receiver, 1u);
    // The receiver as the only local source is kept.
    const uint32_t members = ZetRtcpSessionGetLocalMemberCount(&a_->connection.rtpSession.rtcp);
    // The call reports success although the member count stays the same.
    EXPECT_TRUE(ZetMediaConnectionRemoveLocalSource(&a_->connection, 1, "gone"));
    EXPECT_EQ(ZetRtcpSessionGetLocalMemberCount(&a_->connection.rtpSession.rtcp), members);
}

// A repeated FIR request for the same source is accepted but logged differently, and the pending
// state ends when the receiver clears it.
TEST_F(MediaConnectionLoopback, FirRequestsAndTheirLogLines) {
    connect(ZET_MEDIA_TYPE_VIDEO);
    ASSERT_NE(send(*a_, 0xF0F0, 1, "intra", nullptr, &a_->aba), 0u);
    ASSERT_TRUE(pump([&] { return b_->received.size() == 1; }));
    char text[128];
    log_.clear();
    ASSERT_TRUE(ZetMediaConnectionSendFir(&b_->connection, 0xF0F0));
    EXPECT_TRUE(ZetMediaConnectionIsFirPending(&b_->connection, 0xF0F0));
    ASSERT_TRUE(ZetMediaConnectionSendFir(&b_->connection, 0xF0F0));
    // The expected text is built at run time because it holds the connection's address. The SSRC
    // is printed in decimal, 0xF0F0 as 61680.
    std::snprintf(text, sizeof text, "mc=%p: Sending FIR for source %lu", (void *)&b_->connection, 0xF0F0ul);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, text), 1u);
    std::snprintf(text, sizeof text, "mc=%p: Already sending FIR for source %lu", (void *)&b_->connection, 0xF0F0ul);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, text), 1u);
    for (int round = 0; round < 20 && std::count(a_->rtcpTypes.begin(), a_->rtcpTypes.end(), ZET_RTCP_TYPE_PSFB) == 0;
         ++round) {
        clock_.advance(manager_, 50000000);
        // The condition is never true, so this pump uses up its whole allowance, and the loop head
        // looks for the feedback. FIR travels as payload-specific feedback, the type counted
        // there.
        ZetTestPumpUntil(&engine_, [] { return false; }, 5);
    }
    EXPECT_GT(std::count(a_->rtcpTypes.begin(), a_->rtcpTypes.end(), ZET_RTCP_TYPE_PSFB), 0) << "the FIR reached the sender";
    ASSERT_TRUE(ZetMediaConnectionClearFir(&b_->connection, 0xF0F0));
    EXPECT_FALSE(ZetMediaConnectionIsFirPending(&b_->connection, 0xF0F0));
}

// A remote description without an RTCP component is refused and changes nothing.
TEST_F(MediaConnectionLoopback, RefusedRemoteKeepsThePreviousOne) {
    connect(ZET_MEDIA_TYPE_VIDEO);
    ZetConnection *before = a_->connection.remoteDescription;
    ASSERT_NE(before, nullptr);
    const uint8_t connected = a_->connection.connected;
    ZetConnection broken;
    ZetConnectionConstructCopy(&broken, &b_->connection.localDescription);
    // describe adds RTP first and RTCP second, so dropping the last component removes RTCP.
    ZetVector_ZetComponentPopBack(&broken.components);
    // Differs from the ID 1 given in describe, so a partly applied update would show in the check
    // of the remote's ID.
    broken.id = 99;
    EXPECT_FALSE(ZetMediaConnectionSetRemote(&a_->connection, &broken, ZET_FALSE));
    ZetConnectionDestruct(&broken);
    EXPECT_EQ(a_->connection.remoteDescription, before);
    EXPECT_EQ(a_->connection.remoteDescription->id, b_->connection.localDescription.id);
    EXPECT_EQ(a_->connection.connected, connected);
    // The earlier remote is not just still stored but still usable for sending.
    EXPECT_NE(send(*a_, 0xABCD, 1, "still", nullptr, &a_->aba), 0u);
}

// A remote update with renumbering gives the local formats the peer's numbers.
TEST_F(MediaConnectionLoopback, RemoteUpdateRenumbersTheLocalFormats) {
    make(*a_, ZET_MEDIA_TYPE_VIDEO, 0x1111);
    make(*b_, ZET_MEDIA_TYPE_VIDEO, 0x2222);
    // Returns a constructed vector that the caller has to destruct.
    auto formats = [&](std::initializer_list<std::pair<const char *, uint32_t>> list) {
        ZetVector_ZetMedia v;
        ZetVector_ZetMediaConstructDefault(&v, allocator_);
        for (auto [name, pt] : list) {
            ZetMedia m;
            ZetMediaConstruct(&m, pt, name, allocator_);
            m.clockRate = 90000;
            ZetVector_ZetMediaPushBack(&v, &m);
            ZetMediaDestruct(&m);
        }
        return v;
    };
    ZetVector_ZetMedia local = formats({{"H264-SVC", 122}, {"ulpfec", 123}});
    ZetVector_ZetMedia peer = formats({{"H264-SVC", 100}});
    ASSERT_TRUE(ZetMediaConnectionSetPayloadFormats(&a_->connection, &local));
    // The peer's formats are put into its local description, the one that is handed over as the
    // remote below.
    ASSERT_TRUE(ZetConnectionSetReceiveMedia(&b_->connection.localDescription, &peer));
    ZetVector_ZetMediaDestruct(&local);
    ZetVector_ZetMediaDestruct(&peer);
    EXPECT_EQ(a_->connection.localDescription.receiveMedia.begin[0].payloadType, 122u) << "no peer yet: kept";
    // The last argument asks for renumbering; the other tests pass ZET_FALSE.
    ASSERT_TRUE(ZetMediaConnectionSetRemote(&a_->connection, &b_->connection.localDescription, ZET_TRUE));
    EXPECT_EQ(a_->connection.localDescription.receiveMedia.begin[0].payloadType, 100u);
    // H264-SVC takes the peer's 100. The peer does not list ulpfec, which moves from 123 to 96,
    // the first number of the dynamic range.
    EXPECT_EQ(a_->connection.localDescription.receiveMedia.begin[1].payloadType, 96u);
}

// A local extension list naming one of the engine's URIs under an ID the
// one-byte form cannot carry makes construction fail.
TEST_F(MediaConnectionLoopback, ConstructionRefusesAnUnusableLocalExtensionId) {
    describe(*a_, ZET_MEDIA_TYPE_AUDIO);
    // The one-byte form reserves 15, leaving 1 to 14 for elements.
    a_->description.extHeaders.begin[2].id = 15;
    const ZetRtpSessionParams params = {1, Side::OnRtp, Side::OnRtcp, nullptr, nullptr, nullptr, manager_, kSecond,
                                        32000, ZetRtpTestSrtpFactory(), allocator_};
    // made is never set here, so ~Side releases only the description.
    EXPECT_EQ(ZetMediaConnectionConstruct(&a_->connection, &params, &a_->description, "c", "n", 7, nullptr, nullptr,
                                          a_.get(), allocator_),
              nullptr);
}

} // namespace
