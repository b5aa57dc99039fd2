// A whole point-to-point call between two local participants over real
// loopback UDP: SCIP on a socket of each, ICE checks on the media components,
// libsrtp2 on the media, a camera and a microphone at each end on fake codecs.
// Everything runs on the test thread: one socket engine, every timer on the
// test clock. Chosen packets fail to unprotect, as lost ones would: FEC brings
// a single loss back, a NACK over RTCP and its RTX answer a double one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Signaling/Scip/ZetScipSignaling.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetRemoteParticipant.h"
#include "support/ZetFakeCodecPlugIn.h"
#include "support/ZetLoopbackCapture.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestSrtp.h"
#include "ZetCachingEncoder.h"
#include "ZetClientTestSupport.h"

namespace ZetPointToPointCallTest {

using namespace ZetClientTest;

constexpr uint32_t kH264 = 96, kRtx = 97, kFec = 98, kPcmu = 0;
constexpr char kPayloadMark[] = "FAKE-CODEC-PICTURE-"; // what must never cross the wire in the clear

// One end of the call: a SCIP stack listening on its own loopback port and
// the participant on it, with video and audio connections under SRTP.
struct End {
    ZetAllocator *allocator;
    Network &network;
    ZetScipSignalingStack stack{};
    bool stackBuilt = false;
    uint16_t port = 0;
    std::string uri;
    ZetLocalParticipant p{};
    bool built = false;
    ZetFakeCodecLog decoders;
    ZetLocalSource camera{}, microphone{};
    std::vector<ZetRemoteSource> remote; // the peer's sources, one reference each
    std::vector<std::string> received;   // application data: "name:content"
    bool ended = false;

    End(ZetAllocator *a, Network &n) : allocator(a), network(n) {}
    ~End() { Destroy(); }

    static End *Of(ZetLocalParticipant *p) { return static_cast<End *>(p->userData); }

    void Build(bool answers) {
        port = ZetTestPeerFreePort(SOCK_DGRAM);
        ASSERT_NE(port, 0);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        uri = "scip:" + address + ";transport=UDP";
        ASSERT_NE(ZetScipSignalingStackConstruct(&stack, network.timers(), allocator), nullptr);
        stackBuilt = true;
        ZetUri listenerUri;
        ASSERT_NE(ZetUriConstructCStr(&listenerUri, uri.c_str(), allocator), nullptr);
        ZetTransportAddress local;
        ASSERT_NE(ZetTransportAddressConstructFromString(&local, network.udp(), address.c_str(), address.size()),
                  nullptr);
        EXPECT_TRUE(ZetScipSignalingStackAddListener(&stack, &listenerUri, &local));
        ZetTransportAddressDestruct(&local);
        ZetUriDestruct(&listenerUri);
        ASSERT_TRUE(ZetScipSignalingStackStart(&stack));

        uint32_t status = 99;
        ASSERT_NE(ZetLocalParticipantConstruct(&p, "End", ZetScipSignalingStackGetSignalingInterface(&stack), nullptr,
                                               ZET_TRUE, nullptr, network.timers(), ZetRtpTestSrtpFactory(), this,
                                               allocator, &status),
                  nullptr);
        built = true;
        if (answers)
            p.callbacks.incomingCall = [](ZetLocalParticipant *p, ZetLocalParticipantCallRecord *call, ZetBool,
                                          void *) { EXPECT_TRUE(ZetLocalParticipantAnswerCall(p, call)); };
        p.callbacks.sourceAdded = [](ZetLocalParticipant *p, ZetRemoteParticipant *, ZetRemoteSource *s, void *) {
            ZetRemoteSourceImplAddReference(s->impl);
            Of(p)->remote.push_back(*s);
        };
        p.callbacks.callEnded = [](ZetLocalParticipant *p, uint32_t, uint32_t, void *) { Of(p)->ended = true; };
        ASSERT_TRUE(ZetLocalParticipantRegisterDataHandler(
            &p, "chat",
            [](const char *name, char *data, uint32_t length, void *self, void *) -> ZetBool {
                static_cast<End *>(self)->received.push_back(std::string(name) + ":" + std::string(data, length));
                return ZET_TRUE;
            },
            this));

        for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO}) {
            ZetConnection c;
            Describe(&c, type, network.udp(), allocator);
            for (ZetComponent *k = c.components.begin; k != c.components.end; ++k) {
                ZetComponentSetEncryption(k, "AES", "CM", 128);
                ZetComponentSetAuthentication(k, "SHA-1", "HMAC", 160, 80);
            }
            std::vector<ZetMedia> list;
            if (type == ZET_MEDIA_TYPE_VIDEO)
                list = {MediaFormat(kH264, "H264-SVC", 90000, allocator), MediaFormat(kRtx, "rtx", 90000, allocator, kH264),
                        MediaFormat(kFec, "ulpfec", 90000, allocator)};
            else
                list = {MediaFormat(kPcmu, "PCMU", 8000, allocator)};
            ZetVector_ZetMedia formats;
            ZetVector_ZetMediaConstructDefault(&formats, allocator);
            for (ZetMedia &m : list) {
                ZetVector_ZetMediaPushBack(&formats, &m);
                ZetMediaDestruct(&m);
            }
            ZetConnectionSetReceiveMedia(&c, &formats);
            ZetVector_ZetMediaDestruct(&formats);
            EXPECT_EQ(ZetLocalParticipantAddMediaConnection(&p, &c), 0u);
            ZetConnectionDestruct(&c);
        }
        for (const char *name : {"H264-SVC", "PCMU"}) {
            EXPECT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&p.mediaSession, name, CachingEncoderType(), 0));
            EXPECT_TRUE(ZetLocalParticipantSetDecoderPlugIn(&p, name, ZetFakeDecoderType(),
                                                            ZetFakeCodecUserValue(&decoders)));
        }
        decoders.nackWindow = 64;
        ASSERT_NE(ZetLocalSourceConstruct(&camera, ZET_MEDIA_TYPE_VIDEO, "camera", nullptr, &p, allocator), nullptr);
        ASSERT_NE(ZetLocalSourceConstruct(&microphone, ZET_MEDIA_TYPE_AUDIO, "microphone", nullptr, &p, allocator),
                  nullptr);
        EXPECT_EQ(ZetLocalParticipantAddLocalSource(&p, &camera), 0u);
        EXPECT_EQ(ZetLocalParticipantAddLocalSource(&p, &microphone), 0u);
    }
    void Destroy() {
        for (ZetRemoteSource &s : remote)
            ZetRemoteSourceImplRemoveReference(s.impl);
        remote.clear();
        if (built)
            ZetLocalParticipantDestruct(&p);
        built = false;
        for (ZetLocalSource *s : {&camera, &microphone})
            if (s->impl != nullptr)
                ZetLocalSourceImplRemoveReference(s->impl);
        camera.impl = microphone.impl = nullptr;
        if (stackBuilt)
            ZetScipSignalingStackDestruct(&stack);
        stackBuilt = false;
    }

    ZetMediaConnection *Connection(ZetMediaType type) {
        return ZetClientMediaSessionGetMediaConnection(&p.mediaSession, type);
    }
    template <class Test> bool AllConnections(Test test) {
        for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO})
            if (Connection(type) == nullptr || !test(Connection(type)))
                return false;
        return true;
    }
    bool Gathered() {
        return AllConnections([](ZetMediaConnection *c) { return c->localDescription.usernamePresent != ZET_FALSE; });
    }
    bool MediaConnected() {
        return AllConnections([](ZetMediaConnection *c) { return c->connected.load() != 0; });
    }
    // The local ports of every media component.
    void Ports(std::set<uint16_t> *out) {
        AllConnections([&](ZetMediaConnection *c) {
            for (const ZetComponent *k = c->localDescription.components.begin; k != c->localDescription.components.end;
                 ++k)
                for (const ZetTransportAddress *a = k->addresses.begin; a != k->addresses.end; ++a) {
                    char text[64];
                    ZetTransportAddressGetAddressAsStr(a, text, sizeof text);
                    const std::string address = text;
                    out->insert((uint16_t)std::stoul(address.substr(address.rfind(':') + 1)));
                }
            return true;
        });
    }
    const ZetRemoteSource *Remote(ZetMediaType type) {
        for (const ZetRemoteSource &s : remote)
            if (s.impl->source.type == type)
                return &s;
        return nullptr;
    }
    std::map<uint32_t, std::vector<uint16_t>> Decoded() {
        std::lock_guard<std::mutex> lock(decoders.mutex);
        std::map<uint32_t, std::vector<uint16_t>> out;
        for (const auto &packet : decoders.packets)
            out[packet.ssrc].push_back(packet.sequenceNumber);
        return out;
    }
};

// A local source's sender, held while in scope.
class Sender {
  public:
    explicit Sender(const ZetLocalSource *source) : sender_(ZetLocalSourceGetSender(source)) {}
    ~Sender() {
        if (sender_ != nullptr)
            ZetClientSenderRemoveReference(sender_);
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;
    ZetClientSender *get() const { return sender_; }

  private:
    ZetClientSender *sender_;
};

class PointToPointCall : public ModuleSuite {
  protected:
    static void SetUpTestSuite() {
        ModuleSuite::SetUpTestSuite();
        ASSERT_TRUE(ZetScipSignalingInitialize());
        ASSERT_EQ(srtp_init(), srtp_err_status_ok);
    }
    static void TearDownTestSuite() {
        srtp_shutdown();
        ZetScipSignalingUninitialize();
        ModuleSuite::TearDownTestSuite();
    }
    void SetUp() override {
        network_.clock().driveMonotonicTime();
        ZetTestSrtpClearDrops();
        // Names in the descriptions and URIs find the loop's transport.
        ASSERT_TRUE(ZetTransportManagerRegisterTransport(ZetTransportManagerGetGlobal(), network_.udp()));
        registered_ = true;
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto &e : log_.entries())
                if (e.level <= ZET_LOG_LEVEL_WARNING || e.message.rfind("state = ", 0) == 0)
                    printf("%s: %s\n", e.function.c_str(), e.message.c_str());
        a_.Destroy();
        b_.Destroy();
        network_.advance(kSecond);
        if (registered_)
            ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), network_.udp());
        ZetTestSrtpClearDrops();
    }

    // A calls B, B answers at once; both see the other's sources and show them.
    void Connect() {
        a_.Build(false);
        b_.Build(true);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(network_.runUntil([&] { return a_.Gathered() && b_.Gathered(); }));
        ZetUri called;
        ASSERT_NE(ZetUriConstructCStr(&called, b_.uri.c_str(), allocator_), nullptr);
        EXPECT_EQ(ZetLocalParticipantCall(&a_.p, &called), ZET_CALL_SENT);
        ZetUriDestruct(&called);
        ASSERT_TRUE(network_.runUntil([&] {
            return ZetLocalParticipantGetCallState(&a_.p) == ZET_CALL_STATE_CONNECTED &&
                   ZetLocalParticipantGetCallState(&b_.p) == ZET_CALL_STATE_CONNECTED && a_.remote.size() == 2 &&
                   b_.remote.size() == 2;
        }));
        ASSERT_TRUE(network_.runUntil([&] { return a_.MediaConnected() && b_.MediaConnected(); }));
        for (End *end : {&a_, &b_}) {
            EXPECT_TRUE(end->AllConnections([](ZetMediaConnection *c) { return c->rtpSession.iceMode != 0; }));
            ZetLocalSourceSetFecEnabled(&end->camera, ZET_TRUE); // FEC is the video encoder's choice
            for (ZetMediaType type : {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_AUDIO})
                EXPECT_TRUE(ZetRemoteSourceShow(end->Remote(type), nullptr));
        }
        network_.advance(100 * kMs);
    }

    static std::string Picture(uint8_t number) {
        std::string bytes;
        while (bytes.size() < 120)
            bytes += kPayloadMark + std::to_string(number);
        return bytes.substr(0, 120);
    }

    // Video from one end to the other: a first picture, a group of four with a
    // single loss, a group of four with a double loss (FEC closes each group).
    void VideoWithLosses(End &from, End &to) {
        const uint32_t ssrc = ZetLocalSourceGetNumber(&from.camera);
        Sender sender(&from.camera);
        ASSERT_NE(sender.get(), nullptr);
        ASSERT_TRUE(SendPayload(sender.get(), Picture(0), false, false, 3000, allocator_));
        ASSERT_TRUE(network_.runUntil([&] { return to.Decoded()[ssrc].size() == 1; }));
        const uint16_t first = to.Decoded()[ssrc][0];
        for (uint16_t lost : {2, 6, 7})
            ZetTestSrtpDropRtp(ssrc, (uint16_t)(first + lost));
        for (uint8_t i = 1; i <= 8; ++i)
            ASSERT_TRUE(SendPayload(sender.get(), Picture(i), true, i % 4 == 0, 3000, allocator_));
        // The single loss comes back from FEC; the double one stays missing.
        ASSERT_TRUE(network_.runUntil([&] { return to.Decoded()[ssrc].size() == 7; }));
        network_.advance(100 * kMs);
        ASSERT_EQ(to.Decoded()[ssrc].size(), 7u);
        // The far decoder asks for both: the NACK crosses as RTCP feedback, RTX answers.
        ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(&to.p.mediaSession, ssrc);
        ASSERT_NE(receiver, nullptr);
        for (uint16_t missing : {6, 7})
            EXPECT_TRUE(ZetDecoderPlugInSendNack(receiver->decoder, (uint16_t)(first + missing)));
        ZetClientReceiverRemoveReference(receiver);
        ASSERT_TRUE(network_.runUntil([&] { return to.Decoded()[ssrc].size() >= 9; }, 100 * kMs));
        network_.advance(kSecond); // any late duplicate would show now
        std::vector<uint16_t> seen = to.Decoded()[ssrc];
        std::sort(seen.begin(), seen.end(),
                  [first](uint16_t x, uint16_t y) { return (uint16_t)(x - first) < (uint16_t)(y - first); });
        std::vector<uint16_t> expected;
        for (uint16_t i = 0; i <= 8; ++i)
            expected.push_back((uint16_t)(first + i));
        EXPECT_EQ(seen, expected); // each primary packet once, recovered ones late

        ZetClientReceiverStatistics received;
        ASSERT_TRUE(ZetRemoteSourceGetStatistics(to.Remote(ZET_MEDIA_TYPE_VIDEO), &received));
        // The single loss, then the second of the pair once RTX brought the first.
        EXPECT_EQ(received.fecRecoveredPackets, 2u);
        EXPECT_GE(received.nacksSent, 2u);
        ZetClientSenderStatistics sent;
        ASSERT_TRUE(ZetLocalSourceGetStatistics(&from.camera, &sent));
        EXPECT_GE(sent.nacksReceived, 1u);
        EXPECT_GE(sent.packetsRetransmitted, 1u);
        ZetTestSrtpClearDrops();
    }

    // The whole call: media both ways with losses, audio, application data, the hang-up.
    void RunCall() {
        Connect();
        ASSERT_FALSE(HasFatalFailure());
        VideoWithLosses(a_, b_);
        ASSERT_FALSE(HasFatalFailure());
        VideoWithLosses(b_, a_);
        ASSERT_FALSE(HasFatalFailure());
        for (uint8_t i = 0; i < 5; ++i)
            for (End *end : {&a_, &b_})
                ASSERT_TRUE(SendPayload(Sender(&end->microphone).get(), Picture(i), false, false, 160, allocator_));
        const uint32_t fromA = ZetLocalSourceGetNumber(&a_.microphone), fromB = ZetLocalSourceGetNumber(&b_.microphone);
        ASSERT_TRUE(network_.runUntil([&] { return b_.Decoded()[fromA].size() == 5 && a_.Decoded()[fromB].size() == 5; }));
        network_.advance(kSecond); // nothing twice
        EXPECT_EQ(b_.Decoded()[fromA].size(), 5u);
        EXPECT_EQ(a_.Decoded()[fromB].size(), 5u);
        EXPECT_EQ(ZetLocalParticipantSendApplicationData(&a_.p, "chat", "hello over scip", 15), 0u);
        EXPECT_EQ(ZetLocalParticipantSendApplicationData(&b_.p, "chat", "and back", 8), 0u);
        ASSERT_TRUE(network_.runUntil([&] { return !a_.received.empty() && !b_.received.empty(); }));
        EXPECT_EQ(b_.received, std::vector<std::string>{"chat:hello over scip"});
        EXPECT_EQ(a_.received, std::vector<std::string>{"chat:and back"});
        a_.Ports(&mediaPorts_);
        b_.Ports(&mediaPorts_);
        EXPECT_TRUE(ZetLocalParticipantHangUp(&a_.p));
        ASSERT_TRUE(network_.runUntil([&] {
            return ZetLocalParticipantGetCallState(&a_.p) == ZET_CALL_STATE_IDLE &&
                   ZetLocalParticipantGetCallState(&b_.p) == ZET_CALL_STATE_IDLE;
        }));
        EXPECT_TRUE(b_.ended);
    }

    ZetTestAllocator allocator_;
    Network network_{allocator_};
    ZetLogCapture log_;
    bool registered_ = false;
    End a_{allocator_, network_};
    End b_{allocator_, network_};
    std::set<uint16_t> mediaPorts_;
};

TEST_F(PointToPointCall, MediaAndDataFlowBothWaysWithFecAndRtxOverIceAndSrtp) { RunCall(); }

// tshark reads the call on lo: RTP per SSRC and payload type (media, FEC and
// RTX), STUN checks that nominate their pair, and none of the pictures in the clear.
TEST_F(PointToPointCall, TsharkReadsTheCallOnLoopback) {
    ZET_TEST_PEER_FIND(tshark, (ZetTestPeerProgram{"tshark", {}, "tshark (package tshark)"}));
    ZET_TEST_PEER_FIND(dumpcap, (ZetTestPeerProgram{"dumpcap", {}, "dumpcap (package tshark)"}));
    ZetLoopbackCapture capture("udp");
    if (!capture.ready())
        GTEST_SKIP() << "capture on the loopback interface is not permitted here: " << capture.why();
    const uint16_t probe = ZetTestPeerFreePort(SOCK_DGRAM);
    ASSERT_TRUE(capture.Prime(probe));
    RunCall();
    ASSERT_FALSE(HasFatalFailure());
    // Sent after the hang-up: once tshark sees it, everything before is in the file.
    ASSERT_TRUE(capture.Prime(probe));
    capture.Stop();

    std::string ports;
    for (uint16_t port : mediaPorts_)
        ports += (ports.empty() ? "" : ",") + std::to_string(port);
    const std::string media = "udp.port in {" + ports + "}";
    // SSRC and payload type of every RTP packet, as tshark's own RTP heuristic finds them.
    std::map<std::string, std::set<std::string>> types; // SSRC -> payload types
    for (const auto &row : capture.Rows({"rtp.ssrc", "rtp.p_type"}, media + " && rtp && !rtcp",
                                        "--enable-heuristic rtp_udp"))
        types[row[0]].insert(row[1]);
    // Each end: camera 1 (its FEC and RTX on 2), microphone 3; both directions use the same numbers.
    EXPECT_EQ(types["0x00000001"], (std::set<std::string>{std::to_string(kH264)}));
    EXPECT_EQ(types["0x00000002"], (std::set<std::string>{std::to_string(kRtx), std::to_string(kFec)}));
    EXPECT_EQ(types["0x00000003"], (std::set<std::string>{std::to_string(kPcmu)}));

    // Binding requests that nominate (USE-CANDIDATE, 0x0025) reach the media ports.
    const auto nominations = capture.Rows({"udp.dstport"}, media + " && stun.type == 0x0001 && stun.att.type == 0x0025");
    EXPECT_FALSE(nominations.empty());

    // No picture bytes in the clear in any datagram of the call.
    size_t datagrams = 0;
    for (const auto &row : capture.Rows({"udp.payload"}, media)) {
        ++datagrams;
        std::string bytes;
        for (size_t i = 0; i + 1 < row[0].size(); i += 2)
            bytes.push_back((char)std::stoi(row[0].substr(i, 2), nullptr, 16));
        EXPECT_EQ(bytes.find(kPayloadMark), std::string::npos);
    }
    EXPECT_GT(datagrams, 20u);
}

} // namespace ZetPointToPointCallTest
