// Two media sessions over loopback UDP, straight or on the pairs ICE checked
// and selected, with libsrtp2 between them, video and audio both ways, fake codecs at both ends. Chosen packets fail to unprotect
// (the test SRTP session's drop list), as lost packets would: a single loss in
// a FEC group comes back from ULP FEC, a double one from RTX after a NACK over
// RTCP (the first retransmission lets FEC rebuild the second, whose own
// retransmission is then dropped), and every primary number reaches the far
// decoder once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "ZetCachingEncoder.h"
#include "ZetClientTestSupport.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "support/ZetFakeCodecPlugIn.h"
#include "support/ZetTestSrtp.h"

namespace ZetMediaLoopbackTest {

using namespace ZetClientTest;

constexpr uint32_t kH264 = 96, kRtx = 97, kFec = 98, kPcmu = 0;

// One end: a session with video and audio connections under SRTP, its two
// local sources (id, id + 1 secondary; id + 2 audio) and a fake decoder table.
struct End {
    ZetAllocator *allocator;
    ZetClientMediaSession session{};
    ZetFakeCodecLog decoders;
    ZetClientSender *video = nullptr, *audio = nullptr;

    End(ZetAllocator *a, Network &network, uint32_t id, bool ice, bool offering) : allocator(a) {
        EXPECT_NE(ZetClientMediaSessionConstruct(&session, "end@example.org", "End", ice ? ZET_TRUE : ZET_FALSE,
                                                 nullptr, network.timers(), ZetRtpTestSrtpFactory(), a, this),
                  nullptr);
        if (ice && !offering)
            ZetIceMultimediaSessionSetRole(&session.iceSession, ZET_FALSE, ZET_TRUE);
        for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO}) {
            ZetConnection c;
            Describe(&c, type, network.udp(), a);
            for (ZetSizeT i = 0; i < ZetVector_ZetComponentSize(&c.components); ++i) {
                ZetComponent *k = ZetVector_ZetComponentAt(&c.components, i);
                ZetComponentSetEncryption(k, "AES", "CM", 128);
                ZetComponentSetAuthentication(k, "SHA-1", "HMAC", 160, 80);
            }
            ZetVector_ZetMedia formats;
            ZetVector_ZetMediaConstructDefault(&formats, a);
            std::vector<ZetMedia> list;
            if (type == ZET_MEDIA_TYPE_VIDEO) {
                list = {MediaFormat(kH264, "H264-SVC", 90000, a), MediaFormat(kRtx, "rtx", 90000, a, kH264),
                        MediaFormat(kFec, "ulpfec", 90000, a)};
            } else {
                list = {MediaFormat(kPcmu, "PCMU", 8000, a)};
            }
            for (ZetMedia &m : list) {
                ZetVector_ZetMediaPushBack(&formats, &m);
                ZetMediaDestruct(&m);
            }
            ZetConnectionSetReceiveMedia(&c, &formats);
            ZetVector_ZetMediaDestruct(&formats);
            EXPECT_NE(ZetClientMediaSessionAddMediaConnection(&session, &c), nullptr);
            ZetConnectionDestruct(&c);
        }
        ZetMedia fec = MediaFormat(kFec, "ulpfec", 90000, a);
        EXPECT_TRUE(ZetClientMediaSessionSetFecFormat(&session, ZET_MEDIA_TYPE_VIDEO, &fec));
        ZetMediaDestruct(&fec);
        for (const char *name : {"H264-SVC", "PCMU"}) {
            EXPECT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&session, name, CachingEncoderType(), 0));
            EXPECT_TRUE(ZetClientMediaSessionSetDecoderPlugIn(&session, name, ZetFakeDecoderType(),
                                                             ZetFakeCodecUserValue(&decoders)));
        }
        decoders.nackWindow = 64;
        ZetRateShaperGroupSetTargetRate(&session.rateShaperGroup, ZET_MEDIA_TYPE_VIDEO, 20000000);
        ZetRateShaperGroupStart(&session.rateShaperGroup, ZET_MEDIA_TYPE_VIDEO);
        video = addLocal(ZET_MEDIA_TYPE_VIDEO, id, id + 1);
        audio = addLocal(ZET_MEDIA_TYPE_AUDIO, id + 2, 0);
    }
    ~End() { ZetClientMediaSessionDestruct(&session); }

    // Every connection of both media types meets a test below.
    template <class Test> bool allConnections(Test test) {
        for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO}) {
            ZetMediaConnection *c = ZetClientMediaSessionGetMediaConnection(&session, type);
            if (c == nullptr || !test(c))
                return false;
        }
        return true;
    }
    // ICE gathered: the local descriptions carry candidates and credentials.
    bool gathered() {
        return allConnections([](ZetMediaConnection *c) { return c->localDescription.usernamePresent != ZET_FALSE; });
    }
    bool connected() {
        return allConnections([](ZetMediaConnection *c) { return c->connected.load() != 0; });
    }

    ZetClientSender *addLocal(ZetMediaType type, uint32_t id, uint32_t secondary) {
        Source source(allocator, type, id, secondary, "local");
        uint32_t status = 99;
        return ZetClientMediaSessionRegisterLocalSource(&session, source.get(), nullptr, &status);
    }
    void addRemote(ZetMediaType type, uint32_t id, uint32_t secondary) {
        Source source(allocator, type, id, secondary, "far");
        EXPECT_NE(ZetClientMediaSessionRegisterRemoteSource(&session, source.get(), nullptr), nullptr);
    }
    // The far end's own descriptions become ours for it; then the codecs are chosen.
    void connectTo(End &far) {
        ZetVector_ZetConnection remotes;
        ZetVector_ZetConnectionConstructDefault(&remotes, allocator);
        ASSERT_TRUE(ZetClientMediaSessionGetConnections(&far.session, &remotes));
        ZetClientMediaSessionSetRemoteConnections(&session, &remotes, ZET_FALSE);
        ZetVector_ZetConnectionDestruct(&remotes);
        for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO})
            ZetMediaConnectionEnable(ZetClientMediaSessionGetMediaConnection(&session, type));
        for (ZetClientSender *sender : {video, audio}) {
            ZetMedia format = sender == video ? MediaFormat(kH264, "H264-SVC", 90000, allocator)
                                              : MediaFormat(kPcmu, "PCMU", 8000, allocator);
            EXPECT_TRUE(ZetClientSenderSelectCodec(sender, &format));
            ZetMediaDestruct(&format);
            ZetMutexGuard guard(&sender->lock);
            sender->enabled = ZET_TRUE;
            sender->fecEnabled = sender == video ? ZET_TRUE : ZET_FALSE; // FEC is the video encoder's choice
        }
    }
    // One packetised payload as an encoder hands it over.
    void send(ZetClientSender *sender, uint8_t fill, bool protect, bool closeFec, uint32_t increment) {
        ASSERT_TRUE(SendPayload(sender, std::string(120, (char)fill), protect, closeFec, increment, allocator));
    }
    // Sequence numbers each SSRC's decoder saw, in order.
    std::map<uint32_t, std::vector<uint16_t>> decoded() {
        std::lock_guard<std::mutex> lock(decoders.mutex);
        std::map<uint32_t, std::vector<uint16_t>> out;
        for (const auto &p : decoders.packets)
            out[p.ssrc].push_back(p.sequenceNumber);
        return out;
    }
};

// Whether the sessions run ICE over their loopback addresses.
enum class Path { Udp, Ice };

class MediaLoopback : public ModuleSuite, public ::testing::WithParamInterface<Path> {
  protected:
    static void SetUpTestSuite() {
        ModuleSuite::SetUpTestSuite();
        ASSERT_EQ(srtp_init(), srtp_err_status_ok);
    }
    static void TearDownTestSuite() {
        srtp_shutdown();
        ModuleSuite::TearDownTestSuite();
    }
    void SetUp() override {
        network_.clock().driveMonotonicTime();
        ZetTestSrtpClearDrops();
        const bool ice = GetParam() == Path::Ice;
        a_ = std::make_unique<End>(allocator_, network_, 100, ice, true);
        b_ = std::make_unique<End>(allocator_, network_, 200, ice, false);
        a_->addRemote(ZET_MEDIA_TYPE_VIDEO, 200, 201);
        a_->addRemote(ZET_MEDIA_TYPE_AUDIO, 202, 0);
        b_->addRemote(ZET_MEDIA_TYPE_VIDEO, 100, 101);
        b_->addRemote(ZET_MEDIA_TYPE_AUDIO, 102, 0);
        if (ice) {
            ASSERT_TRUE(network_.runUntil([&] { return a_->gathered() && b_->gathered(); }));
        }
        a_->connectTo(*b_);
        b_->connectTo(*a_);
        if (ice) {
            ASSERT_TRUE(network_.runUntil([&] { return a_->connected() && b_->connected(); }));
            for (End *end : {a_.get(), b_.get()})
                EXPECT_TRUE(end->allConnections([](ZetMediaConnection *c) { return c->rtpSession.iceMode != 0; }));
        }
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        ZetTestSrtpClearDrops();
    }

    // Video from one end to the other: a first packet, a group of four with a
    // single loss, a group of four with a double loss (FEC closes each group).
    void videoWithLosses(End &from, End &to, uint32_t ssrc) {
        from.send(from.video, 0, false, false, 3000);
        ASSERT_TRUE(network_.runUntil([&] { return to.decoded()[ssrc].size() == 1; }));
        const uint16_t first = to.decoded()[ssrc][0];
        for (uint16_t lost : {2, 6, 7})
            ZetTestSrtpDropRtp(ssrc, (uint16_t)(first + lost));
        for (uint8_t i = 1; i <= 8; ++i)
            from.send(from.video, i, true, i % 4 == 0, 3000);
        // The single loss comes back from FEC; the double one stays missing.
        ASSERT_TRUE(network_.runUntil([&] { return to.decoded()[ssrc].size() == 7; }));
        network_.advance(100 * kMs);
        ASSERT_EQ(to.decoded()[ssrc].size(), 7u);
        // The decoder asks for both after the burst ended: early RTCP feedback
        // carries the NACK to the far sender, which answers with RTX, all well
        // before any regular report would.
        ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(&to.session, ssrc);
        ASSERT_NE(receiver, nullptr);
        for (uint16_t missing : {6, 7})
            EXPECT_TRUE(ZetDecoderPlugInSendNack(receiver->decoder, (uint16_t)(first + missing)));
        ZetClientReceiverRemoveReference(receiver);
        ASSERT_TRUE(network_.runUntil([&] { return to.decoded()[ssrc].size() >= 9; }, 100 * kMs));
        network_.advance(kSecond); // any late duplicate would show now
        std::vector<uint16_t> seen = to.decoded()[ssrc];
        std::vector<uint16_t> expected;
        for (uint16_t i = 0; i <= 8; ++i)
            expected.push_back((uint16_t)(first + i));
        // Recovered packets come late; each number exactly once.
        std::sort(seen.begin(), seen.end(),
                  [first](uint16_t x, uint16_t y) { return (uint16_t)(x - first) < (uint16_t)(y - first); });
        EXPECT_EQ(seen, expected);
        ZetClientReceiverStatistics s;
        ASSERT_TRUE(ZetClientMediaSessionGetRemoteSourceStatistics(&to.session, ssrc, &s));
        // The single loss, then the second of the pair once RTX brought the first.
        EXPECT_EQ(s.fecRecoveredPackets, 2u);
        EXPECT_GE(s.nacksSent, 2u);
    }

    ZetTestAllocator allocator_;
    Network network_{allocator_};
    ZetLogCapture log_;
    std::unique_ptr<End> a_, b_;
};

TEST_P(MediaLoopback, LossesComeBackFromFecAndRtxBothWays) {
    videoWithLosses(*a_, *b_, 100);
    videoWithLosses(*b_, *a_, 200);
    EXPECT_EQ(ZetTestSrtpDroppedCount() >= 6, true);
    // Audio both ways, straight to the decoders.
    for (uint8_t i = 0; i < 5; ++i) {
        a_->send(a_->audio, i, false, false, 160);
        b_->send(b_->audio, i, false, false, 160);
    }
    ASSERT_TRUE(network_.runUntil([&] { return b_->decoded()[102].size() == 5 && a_->decoded()[202].size() == 5; }));
}

// Video held back by a slow shaper shows in its normal queue, not in the
// retransmission queue, and the queue empties as the shaper sends; the far
// end's receive figures then count what arrived.
TEST_P(MediaLoopback, QueueFiguresFollowTheShaper) {
    ZetClientMediaSession *session = &a_->session;
    ZetRateShaperGroupSetTargetRate(&session->rateShaperGroup, ZET_MEDIA_TYPE_VIDEO, 16000);
    for (uint8_t i = 0; i < 6; ++i)
        a_->send(a_->video, i, false, false, 3000);
    ZetClientQueueStatistics normal, retransmission, audio;
    ZetClientMediaSessionGetQueueStatistics(session, ZET_MEDIA_TYPE_VIDEO, ZET_RATE_SHAPER_PRIORITY_NORM, &normal);
    ZetClientMediaSessionGetQueueStatistics(session, ZET_MEDIA_TYPE_VIDEO, ZET_RATE_SHAPER_PRIORITY_HIGH,
                                            &retransmission);
    ZetClientMediaSessionGetQueueStatistics(session, ZET_MEDIA_TYPE_AUDIO, ZET_RATE_SHAPER_PRIORITY_NORM, &audio);
    EXPECT_GE(normal.packets, 3u);
    EXPECT_GT(normal.delay, 0u);
    EXPECT_EQ(retransmission.packets, 0u);
    EXPECT_EQ(audio.packets, 0u);
    ZetClientSendStatistics send;
    ZetClientMediaSessionGetSendStatistics(session, ZET_MEDIA_TYPE_VIDEO, &send);
    EXPECT_EQ(send.queuedPackets, normal.packets);

    ASSERT_TRUE(network_.runUntil([&] { return b_->decoded()[100].size() == 6; }));
    ZetClientMediaSessionGetQueueStatistics(session, ZET_MEDIA_TYPE_VIDEO, ZET_RATE_SHAPER_PRIORITY_NORM, &normal);
    EXPECT_EQ(normal.packets, 0u);
    ZetClientReceiverStatistics received;
    ASSERT_TRUE(ZetClientMediaSessionGetRemoteSourceStatistics(&b_->session, 100, &received));
    EXPECT_EQ(received.packetsReceived, 6u);
    EXPECT_GE(received.bytesReceived, 6u * 120u);
}

INSTANTIATE_TEST_SUITE_P(Paths, MediaLoopback, ::testing::Values(Path::Udp, Path::Ice),
                         [](const ::testing::TestParamInfo<Path> &info) {
                             return info.param == Path::Ice ? std::string("Ice") : std::string("Udp");
                         });

} // namespace ZetMediaLoopbackTest
