// RTP session over the fake transport and real UDP sockets: destinations, the
// receive path's refusals, latching only for known sources, and SRTP checked
// against an independent libsrtp2 context keyed from the same description.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "RateShaper/ZetRateTracker.h"
#include "Rtp/ZetRtpSession.h"
#include "support/ZetTestSrtp.h"
#include "Stun/ZetIceTestSupport.h"
#include "support/ZetFakeTransport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"
#include "support/ZetTransportTestHelpers.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetTcpTransport.h"
#include "transport/ZetUdpTransport.h"

using ZetRtpTestSrtp::PolicyFor;
using ZetRtpTestSrtp::Suite;

namespace {

// Drives RTP sessions and checks what they send, deliver, refuse and log. The RtpSessionTest
// fixtures hold one session, hand it packets under a chosen source address with deliver, and
// collect its callbacks through the session's owner pointer. Peer does the same for calls between
// two sessions, where an engine or a test network runs until a condition holds. A session is made
// first and given destinations afterwards, and it has to be destroyed before the transport it
// uses. The SRTP tests protect and unprotect the far side with SrtpContext, so the session is not
// checked against its own code.
constexpr ZetTime kSecond = 1000000000;

// A libsrtp2 context: key then salt, any SSRC in one direction.
struct SrtpContext {
    srtp_t ctx = nullptr;
    // The policy points into this copy, so the caller's vector need not outlive the constructor.
    std::vector<uint8_t> key;
    SrtpContext(Suite suite, const std::vector<uint8_t> &keyAndSalt, bool outbound) : key(keyAndSalt) {
        srtp_policy_t policy;
        // Fields left unset have to be zero. The policy also holds a link to a next policy, and
        // srtp_create would follow a stray pointer there.
        std::memset(&policy, 0, sizeof policy);
        PolicyFor(suite, &policy.rtp);
        PolicyFor(suite, &policy.rtcp);
        // A wildcard policy serves whatever SSRC turns up in this direction, so one context can
        // handle both 0x51 and 0x52.
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = key.data();
        policy.window_size = 1024;
        // Lets a sending context protect the same sequence number more than once without an error.
        policy.allow_repeat_tx = outbound ? 1 : 0;
        EXPECT_EQ(srtp_create(&ctx, &policy), srtp_err_status_ok);
    }
    ~SrtpContext() {
        if (ctx != nullptr)
            srtp_dealloc(ctx);
    }
};

// Gives repeatable key material: byte i is seed + 7 * i modulo 256. Seed 200 yields 200, 207 and
// so on, and reaches 0 at i = 8.
std::vector<uint8_t> KeyBytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> k(n);
    for (size_t i = 0; i < n; ++i)
        k[i] = (uint8_t)(seed + 7 * i);
    return k;
}

// A description with keys on both components: suite plus key (then salt).
void Describe(ZetConnection *c, Suite suite, const std::vector<uint8_t> &key, const std::vector<uint8_t> &salt,
              ZetAllocator *allocator) {
    ZetConnectionConstruct(c, 1, 0, ZET_CONNECTION_PROFILE_AVPF, allocator);
    // Both components get the same algorithms, so RTP and RTCP are protected alike.
    for (uint32_t type : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
        ZetComponent component;
        ZetComponentConstruct(&component, type, nullptr, allocator);
        // The key length in bits follows the suite: 256 for kAes256Sha80 and 128 for the other
        // two.
        ZetComponentSetEncryption(&component, "AES", "CM", suite == Suite::kAes256Sha80 ? 256 : 128);
        // Only kAes128Sha32 uses the short 32-bit tag; the other suites use 80 bits.
        ZetComponentSetAuthentication(&component, "SHA-1", "HMAC", 160, suite == Suite::kAes128Sha32 ? 32 : 80);
        ZetVector_ZetComponentPushBack(&c->components, &component);
        ZetComponentDestruct(&component);
    }
    ZetSrtp srtp;
    ZetSrtpConstruct(&srtp, allocator);
    ZetMasterKey k;
    // The salt comes before the key in this call, the reverse of the key-then-salt order that
    // SrtpContext expects.
    ZetMasterKeyConstruct(&k, salt.data(), (uint32_t)salt.size(), key.data(), (uint32_t)key.size(), allocator);
    ZetSrtpAddKey(&srtp, &k);
    ZetMasterKeyDestruct(&k);
    ZetConnectionSetSrtp(c, &srtp);
    ZetSrtpDestruct(&srtp);
}

// Builds the packet that the fixture's send is expected to produce: version 2, payload type 96,
// timestamp zero and no marker, then the payload. This allows a byte-for-byte comparison with what
// the transport recorded.
std::string RtpPacket(uint32_t ssrc, uint16_t seq, const std::string &payload = "media") {
    std::string p(12, '\0');
    p[0] = char(0x80);
    p[1] = 96;
    p[2] = char(seq >> 8);
    p[3] = char(seq);
    for (int i = 0; i < 4; ++i)
        p[8 + i] = char(ssrc >> (24 - 8 * i));
    return p + payload;
}

// The shortest receiver report: no report blocks, only the sender's SSRC. Its length field counts
// 32-bit words minus one, so 8 bytes give 1.
std::string RtcpReceiverReport(uint32_t ssrc) {
    std::string p = {char(0x80), char(201), 0, 1};
    for (int i = 0; i < 4; ++i)
        p += char(ssrc >> (24 - 8 * i));
    return p;
}

// Base fixture for tests with a single session. It starts with no session; make builds one, and
// made_ tells TearDown whether there is one left to destroy. A test that destroys the session
// itself has to clear made_.
class RtpSessionTest : public ::testing::Test {
  protected:
    // libsrtp has to be initialised before a context is created. GoogleTest runs this pair once
    // for each test suite that uses this fixture or one derived from it.
    static void SetUpTestSuite() { ASSERT_EQ(srtp_init(), srtp_err_status_ok); }
    static void TearDownTestSuite() { srtp_shutdown(); }
    void SetUp() override {
        clock_.driveMonotonicTime();
        // The values are matched to the members of ZetRtpSessionParams by position, so a change in
        // the order of that struct has to be repeated here.
        params_ = {1, RtpReceived, RtcpReceived, TransportError, nullptr, Connected, manager_, kSecond, 90000, nullptr,
                   allocator_};
    }
    void TearDown() override {
        if (made_)
            ZetRtpSessionDestruct(&session_);
        // local_ and remote_ start zeroed, so a null allocator means that Describe was never
        // called on one, or that the test destroyed and reset it.
        for (ZetConnection *c : {&local_, &remote_})
            if (c->allocator != nullptr)
                ZetConnectionDestruct(c);
    }
    // Returns a vector holding one parsed address. The caller owns it and has to destruct it.
    ZetVector_ZetTransportAddress Addresses(ZetTransport *transport, const char *text) {
        ZetVector_ZetTransportAddress v;
        ZetVector_ZetTransportAddressConstructDefault(&v, allocator_);
        ZetTransportAddress a;
        EXPECT_NE(ZetTransportAddressConstructFromString(&a, transport, text, std::strlen(text)), nullptr) << text;
        ZetVector_ZetTransportAddressPushBack(&v, &a);
        ZetTransportAddressDestruct(&a);
        return v;
    }
    // Builds the session and remembers whether that worked. Port 0 lets the system choose a free
    // port on real sockets. With keys set, local_ must have been filled by Describe before, and
    // the owner argument is what later leads the callbacks back to this fixture.
    bool make(ZetTransport *transport, const char *local = "127.0.0.1:0", bool keys = false) {
        ZetVector_ZetTransportAddress v = Addresses(transport, local);
        made_ = ZetRtpSessionConstructFull(&session_, ZET_RTCP_PROFILE_AVPF, &params_, 25000, &v, nullptr, nullptr,
                                           keys ? &local_ : nullptr, tracker_, this, allocator_) != nullptr;
        ZetVector_ZetTransportAddressDestruct(&v);
        return made_;
    }
    bool destinations(ZetTransport *transport, const char *rtp, const char *rtcp = nullptr, bool keys = false) {
        ZetVector_ZetTransportAddress r = Addresses(transport, rtp);
        ZetVector_ZetTransportAddress c;
        ZetVector_ZetTransportAddressConstructDefault(&c, allocator_);
        if (rtcp != nullptr) {
            // The default vector is released before it is overwritten, so nothing it holds is
            // lost.
            ZetVector_ZetTransportAddressDestruct(&c);
            c = Addresses(transport, rtcp);
        }
        ZetBool connected = ZET_FALSE;
        const bool ok = ZetRtpSessionSetDestinations(&session_, &r, &c, keys ? &remote_ : nullptr, &connected);
        ZetVector_ZetTransportAddressDestruct(&r);
        ZetVector_ZetTransportAddressDestruct(&c);
        return ok;
    }
    // Sends one packet with the same header fields that RtpPacket writes, and returns whether the
    // session accepted it.
    bool send(uint32_t ssrc, uint16_t seq, const std::string &payload = "media") {
        ZetRtpHeader h;
        ZetRtpHeaderConstruct(&h, allocator_);
        h.payloadType = 96;
        h.ssrc = ssrc;
        h.sequenceNumber = seq;
        const bool ok = ZetRtpSessionSendRtp(&session_, &h, reinterpret_cast<const uint8_t *>(payload.data()),
                                             payload.size(), ZET_TIME_INFINITE);
        ZetRtpHeaderDestruct(&h);
        return ok;
    }
    std::string remoteOf(ZetTransportConnection *c) {
        ZetTransportAddress a;
        // A missing connection and one without a remote address both read as "none", so a failed
        // comparison prints something useful.
        if (c == nullptr || !ZetTransportConnectionGetRemoteAddress(c, &a))
            return "none";
        char text[64] = "";
        ZetSocketAddressGetAddressAsStr(ZetTransportAddressGetSocketAddress(&a), text, sizeof text);
        ZetTransportAddressDestruct(&a);
        return text;
    }
    // Calls the session's receiver entry directly instead of going through a socket. The source
    // address can therefore be chosen freely, and whatever the packet causes has happened by the
    // time this returns.
    void deliver(ZetTransport *transport, ZetTransportSocket *socket, const std::string &bytes, const char *from) {
        ZetTransportAddress source;
        ASSERT_NE(ZetTransportAddressConstructFromString(&source, transport, from, std::strlen(from)), nullptr);
        ZetRtpSessionProcessPacket(const_cast<ZetTransportReceiver *>(&session_.receiver), socket,
                                   reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), transport, &source,
                                   nullptr);
        ZetTransportAddressDestruct(&source);
    }

    size_t countContaining(ZetLogLevel level, const std::string &text) const {
        size_t n = 0;
        // The conditional applies to the whole && expression, so an entry adds 1 only if both its
        // level and its text match.
        for (const ZetLogCapture::Entry &e : log_.entries())
            n += e.level == level && e.message.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    // The owner is the pointer make passed in, so a static callback can reach the fixture it
    // belongs to.
    static RtpSessionTest *Self(ZetRtpSession *s) { return static_cast<RtpSessionTest *>(s->owner); }
    static void RtpReceived(ZetRtpSession *s, const ZetRtpHeader *h, const ZetDataBuffer *payload, ZetBool,
                            const ZetRtpPacketInfo *) {
        // Copies the bytes, because the tests look at them after the callback has returned.
        Self(s)->received_.push_back({h->ssrc, std::string(reinterpret_cast<const char *>(payload->data),
                                                            payload->length)});
    }
    static void RtcpReceived(ZetRtpSession *s, ZetRtcpSubpacket *) { ++Self(s)->rtcpReceived_; }
    static void TransportError(ZetRtpSession *s, int32_t, uint32_t, uint32_t) { ++Self(s)->errors_; }
    static void Connected(ZetRtpSession *s, ZetBool ok) { Self(s)->connected_.push_back(ok != 0); }

    ZetTestAllocator allocator_;
    // The order of these members matters: the manager uses the allocator and clock_ refers into
    // the manager, so they are initialised in this order and destroyed in reverse.
    ZetTestTimerManager manager_{allocator_};
    ZetTestClock &clock_ = manager_.clock();
    ZetLogCapture log_;
    ZetRtpSessionParams params_{};
    SrtpFactory *factory_ = ZetRtpTestSrtpFactory();
    // Read by make, so a test that wants its traffic counted has to set it before that call.
    ZetRateTracker *tracker_ = nullptr;
    ZetRtpSession session_{};
    ZetConnection local_{}, remote_{};
    bool made_ = false;
    std::vector<std::pair<uint32_t, std::string>> received_;
    int rtcpReceived_ = 0, errors_ = 0;
    std::vector<bool> connected_;
};

// Session over a transport that records what is sent. TearDown runs before members are destroyed,
// so the session is gone by the time fake_ goes.
class FakeDatagramSession : public RtpSessionTest {
  protected:
    ZetFakeTransport fake_{ZetFakeTransport::Kind::kDatagram, true};
};

TEST_F(FakeDatagramSession, DestinationsNeedAStartedSessionAndAnRtcpPort) {
    ASSERT_TRUE(make(fake_.get()));
    // Port 0 cannot be sent to, and with no RTCP address given there is nothing to fall back on.
    // The failed call leaves the session able to take good destinations next.
    EXPECT_FALSE(destinations(fake_.get(), "127.0.0.1:0")); // no port, no RTCP vector
    ASSERT_TRUE(destinations(fake_.get(), "127.0.0.1:5004"));
    EXPECT_EQ(remoteOf(session_.rtpConnection), "127.0.0.1:5004");
    // No RTCP address was passed, so the session took the RTP port plus one.
    EXPECT_EQ(remoteOf(session_.rtcpConnection), "127.0.0.1:5005");
    ZetRtpSessionStop(&session_, "bye");
    // Stopping drops the connections, and new destinations are refused with one error until the
    // session is started again.
    EXPECT_FALSE(destinations(fake_.get(), "127.0.0.1:6000"));
    EXPECT_EQ(countContaining(ZET_LOG_LEVEL_ERROR, "SetDestinations called for stopped RTP session"), 1u);
    EXPECT_EQ(session_.rtpConnection, nullptr);
}

TEST_F(FakeDatagramSession, MediaInTheClearWarnsOncePerStart) {
    ASSERT_TRUE(make(fake_.get()));
    // The warning is there right after make, so constructing the session already starts it.
    EXPECT_EQ(countContaining(ZET_LOG_LEVEL_WARNING, "its media is sent and received in the clear"), 1u);
    EXPECT_TRUE(ZetRtpSessionStart(&session_, nullptr)); // already started: no second line
    ZetRtpSessionStop(&session_, "bye");
    EXPECT_TRUE(ZetRtpSessionStart(&session_, nullptr));
    // The count went up by one for the restart and not for the redundant start before it.
    EXPECT_EQ(countContaining(ZET_LOG_LEVEL_WARNING, "its media is sent and received in the clear"), 2u);
}

TEST_F(FakeDatagramSession, ReceivePathRefusesAndCounts) {
    ASSERT_TRUE(make(fake_.get()));
    ASSERT_TRUE(destinations(fake_.get(), "127.0.0.1:5004"));
    // Eleven bytes is one short of the fixed RTP header, so the packet is dropped with a debug
    // line and no callback runs.
    deliver(fake_.get(), session_.rtpSocket, RtpPacket(7, 1).substr(0, 11), "127.0.0.1:5004");
    EXPECT_TRUE(received_.empty());
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Malformed RTP"), 1u);
    // A good packet from the same source still gets through, so the refusal left no lasting
    // effect.
    deliver(fake_.get(), session_.rtpSocket, RtpPacket(7, 2, "abc"), "127.0.0.1:5004");
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].second, "abc");
}

TEST_F(FakeDatagramSession, SendsAndTheirRefusals) {
    ASSERT_TRUE(make(fake_.get()));
    EXPECT_FALSE(send(5, 1));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Unable to send RTP: no connection"), 1u);
    // Having no connection is only reported by the return value and the log; the error callback is
    // kept for failures of the transport, as the failed send below shows.
    EXPECT_EQ(errors_, 0);
    ASSERT_TRUE(destinations(fake_.get(), "127.0.0.1:5004"));
    ASSERT_TRUE(send(5, 2, "xy"));
    ASSERT_EQ(fake_.sent(session_.rtpConnection).size(), 1u);
    // Without keys the bytes on the wire are exactly the header and the payload.
    EXPECT_EQ(fake_.sent(session_.rtpConnection)[0], RtpPacket(5, 2, "xy"));
    fake_.failSends(1);
    EXPECT_FALSE(send(5, 3));
    EXPECT_EQ(errors_, 1);
    // 15 CSRCs (60 bytes) plus any extension data overflow the 76-byte header buffer.
    ZetRtpHeader h;
    ZetRtpHeaderConstruct(&h, allocator_);
    // The 12 fixed bytes plus 15 CSRCs of 4 bytes make 72, which still fits into 76. The extension
    // needs a 4-byte header and 4 bytes of data, which makes 80.
    for (uint32_t i = 0; i < 15; ++i)
        ZetRtpHeaderAddCsrc(&h, i);
    ZetDataBuffer ext;
    ZetDataBufferConstruct(&ext, "\1\2\3\4", 4, allocator_);
    ZetRtpHeaderSetExtension(&h, ZET_RTP_EXTENSION_PROFILE_ONE_BYTE, &ext);
    EXPECT_FALSE(ZetRtpSessionSendRtp(&session_, &h, nullptr, 0, ZET_TIME_INFINITE));
    // Still the one packet from the start: neither the failed send nor the oversized header left
    // anything behind.
    EXPECT_EQ(fake_.sent(session_.rtpConnection).size(), 1u);
    ZetDataBufferDestruct(&ext);
    ZetRtpHeaderDestruct(&h);
}

TEST_F(FakeDatagramSession, OptionsAndPrecedence) {
    ASSERT_TRUE(make(fake_.get()));
    int32_t value = 0;
    ASSERT_TRUE(ZetRtpSessionSetRtpPrecedence(&session_, 46));
    // A value of -1 is accepted but changes nothing, so the 46 set before is read back.
    EXPECT_TRUE(ZetRtpSessionSetRtpPrecedence(&session_, -1));
    ASSERT_TRUE(ZetRtpSessionGetRtpPrecedence(&session_, &value));
    EXPECT_EQ(value, 46);
    ASSERT_TRUE(ZetRtpSessionSetRtcpReceiveBufferSize(&session_, 1 << 20));
    ASSERT_TRUE(ZetRtpSessionGetRtcpReceiveBufferSize(&session_, &value));
    EXPECT_EQ(value, 1 << 20);
}

TEST_F(RtpSessionTest, SecondStreamConnectionIsRefused) {
    ZetFakeTransport stream(ZetFakeTransport::Kind::kStream, true);
    ASSERT_TRUE(make(stream.get()));
    ASSERT_NE(stream.accept(session_.rtpSocket, "192.0.2.1:4000"), nullptr);
    // A stream session takes one RTP connection. The second caller is turned away and the first
    // stays.
    EXPECT_EQ(stream.accept(session_.rtpSocket, "192.0.2.2:4000"), nullptr);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "New connection for RTP ignored, already connected"), 1u);
    // The transport is a local of this test and is gone before TearDown runs, so the session has
    // to be destroyed here and made_ cleared.
    ZetRtpSessionDestruct(&session_);
    made_ = false;
}

// Real UDP sockets on loopback; packets are handed to the receiver entry with
// chosen sources, so nothing leaves the host.
class UdpSession : public RtpSessionTest {
  protected:
    void SetUp() override {
        RtpSessionTest::SetUp();
        ASSERT_NE(ZetSocketEngineConstruct(&engine_, allocator_), nullptr);
        ASSERT_NE(ZetUdpTransportConstruct(&udp_, &engine_, allocator_), nullptr);
        transport_ = ZetUdpTransportGetTransport(&udp_);
    }
    void TearDown() override {
        // The base destroys the session first, because it still uses the transport; the transport
        // then goes before the engine it runs on.
        RtpSessionTest::TearDown();
        made_ = false;
        ZetUdpTransportDestruct(&udp_);
        ZetSocketEngineDestruct(&engine_);
    }
    ZetSocketEngine engine_;
    ZetUdpTransport udp_;
    ZetTransport *transport_ = nullptr;
};

TEST_F(UdpSession, LatchesOnlyForAKnownSourceFromAPublicAddress) {
    const std::vector<uint8_t> key = KeyBytes(16, 1), salt = KeyBytes(14, 50);
    Describe(&local_, Suite::kAes128Sha80, key, salt, allocator_);
    Describe(&remote_, Suite::kAes128Sha80, key, salt, allocator_);
    params_.srtpFactory = factory_;
    std::vector<uint8_t> keyAndSalt = key;
    // Key then salt in one vector, as SrtpContext takes them. Both descriptions use this key, so
    // what peer protects fits the remote keys of the session.
    keyAndSalt.insert(keyAndSalt.end(), salt.begin(), salt.end());
    SrtpContext peer(Suite::kAes128Sha80, keyAndSalt, true);
    auto protect = [&](const std::string &plain) {
        std::vector<uint8_t> b(plain.begin(), plain.end());
        // srtp_protect works in place and appends its tag, so the buffer needs spare room. It then
        // sets n to the protected length, and only that much is returned.
        b.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
        int n = (int)plain.size();
        EXPECT_EQ(srtp_protect(peer.ctx, b.data(), &n), srtp_err_status_ok);
        return std::string(b.begin(), b.begin() + n);
    };
    struct Case {
        const char *name;
        const char *from;
        bool knownSsrc;
        bool valid; // unprotects and parses
        bool moves;
    };
    // The first row meets all the conditions for moving the connection; each of the others breaks
    // exactly one of them.
    const Case cases[] = {
        {"known SSRC, public source", "203.0.113.7:7000", true, true, true},
        {"private source", "10.0.0.5:7000", true, true, false},
        {"new SSRC", "203.0.113.7:7000", false, true, false},
        {"failed unprotect", "203.0.113.7:7000", true, false, false},
    };
    // Runs on through all cases, two numbers per case from 100 to 107, so peer does not protect
    // the same number twice.
    uint16_t seq = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make(transport_, "127.0.0.1:0", true));
        ASSERT_TRUE(destinations(transport_, "192.168.1.20:5004", nullptr, true));
        // Makes 0x51 a known source. It comes from the configured address, so the connection does
        // not move yet.
        deliver(transport_, session_.rtpSocket, protect(RtpPacket(0x51, seq++)), "192.168.1.20:5004");
        ASSERT_EQ(received_.size(), 1u);
        const uint32_t ssrc = c.knownSsrc ? 0x51 : 0x52;
        std::string packet = protect(RtpPacket(ssrc, seq++));
        // Byte 14 lies behind the 12-byte header, in the encrypted payload, so flipping one bit
        // makes authentication fail while the header still reads the same.
        if (!c.valid)
            packet[14] ^= 1;
        deliver(transport_, session_.rtpSocket, packet, c.from);
        EXPECT_EQ(remoteOf(session_.rtpConnection), c.moves ? "203.0.113.7:7000" : "192.168.1.20:5004");
        // Delivery and latching are separate decisions. Packets from a private source or with a
        // new SSRC are still delivered; only the one that fails to unprotect is dropped.
        EXPECT_EQ(received_.size(), c.valid ? 2u : 1u);
        // A fresh session for each case, so that no SSRC is known in advance.
        ZetRtpSessionDestruct(&session_);
        made_ = false;
        received_.clear();
    }
    // A malformed packet in the clear never moves it either.
    ZetConnectionDestruct(&local_);
    // Zeroed after the destruct, so that TearDown does not destroy it a second time.
    local_ = {};
    params_.srtpFactory = nullptr;
    ASSERT_TRUE(make(transport_));
    ASSERT_TRUE(destinations(transport_, "192.168.1.20:5004"));
    deliver(transport_, session_.rtpSocket, RtpPacket(0x51, 1), "192.168.1.20:5004");
    // The SSRC is known and the source is public, so only the missing twelfth byte keeps the
    // connection where it is.
    deliver(transport_, session_.rtpSocket, RtpPacket(0x51, 2).substr(0, 11), "203.0.113.7:7000");
    EXPECT_EQ(remoteOf(session_.rtpConnection), "192.168.1.20:5004");
    // RTCP follows its own sender SSRC the same way.
    deliver(transport_, session_.rtcpSocket, RtcpReceiverReport(0x51), "203.0.113.7:7001");
    // No RTCP came in before this report. Its SSRC 0x51 is already known from the RTP packet
    // above, and that is enough to move the RTCP connection.
    EXPECT_EQ(remoteOf(session_.rtcpConnection), "203.0.113.7:7001");
}

// Every suite: what the session sends unprotects with an independent context
// keyed from the local description; what the peer protects is received.
TEST_F(FakeDatagramSession, SrtpMatchesAnIndependentLibsrtp) {
    for (Suite suite : {Suite::kAes128Sha80, Suite::kAes128Sha32, Suite::kAes256Sha80}) {
        SCOPED_TRACE((int)suite);
        // The two directions use different keys, so a session that mixed them up would fail to
        // unprotect here.
        const std::vector<uint8_t> localKey = KeyBytes(suite == Suite::kAes256Sha80 ? 32 : 16, 3),
                                   remoteKey = KeyBytes(suite == Suite::kAes256Sha80 ? 32 : 16, 90),
                                   salt = KeyBytes(14, 200);
        Describe(&local_, suite, localKey, salt, allocator_);
        Describe(&remote_, suite, remoteKey, salt, allocator_);
        params_.srtpFactory = factory_;
        ASSERT_TRUE(make(fake_.get(), "127.0.0.1:0", true));
        ASSERT_TRUE(destinations(fake_.get(), "127.0.0.1:5004", nullptr, true));
        // RTCP compounds have to carry a CNAME, so 0x77 gets one before it starts sending.
        ASSERT_TRUE(ZetRtcpSessionSetLocalMemberSdesItem(&session_.rtcp, 0x77, ZET_RTCP_SDES_CNAME, "me@example"));
        ASSERT_TRUE(send(0x77, 1, "secret payload"));
        std::vector<uint8_t> k = localKey;
        k.insert(k.end(), salt.begin(), salt.end());
        // An inbound context with the local key: it reads what the session sends.
        SrtpContext oracle(suite, k, false);
        const std::string wire = fake_.sent(session_.rtpConnection).at(0);
        // The payload text must not be visible on the wire; the unprotect below then shows that it
        // is there in encrypted form.
        EXPECT_EQ(wire.find("secret payload"), std::string::npos);
        std::vector<uint8_t> b(wire.begin(), wire.end());
        int n = (int)b.size();
        ASSERT_EQ(srtp_unprotect(oracle.ctx, b.data(), &n), srtp_err_status_ok);
        EXPECT_EQ(std::string(b.begin(), b.begin() + n), RtpPacket(0x77, 1, "secret payload"));
        // Stopping clears the session's connection, so the pointer is kept here to look up what
        // was sent on it.
        ZetTransportConnection *rtcpConnection = session_.rtcpConnection;
        ZetRtpSessionStop(&session_, "done");
        ASSERT_FALSE(fake_.sent(rtcpConnection).empty()) << "BYE goes out on stop";
        for (const std::string &rtcp : fake_.sent(rtcpConnection)) {
            std::vector<uint8_t> r(rtcp.begin(), rtcp.end());
            int m = (int)r.size();
            EXPECT_EQ(srtp_unprotect_rtcp(oracle.ctx, r.data(), &m), srtp_err_status_ok);
            // 200 is a sender report and 201 a receiver report. Byte 1 of the compound holds the
            // type of its first packet.
            EXPECT_TRUE(r[1] == 200 || r[1] == 201) << "a report opens the compound";
        }
        ASSERT_TRUE(ZetRtpSessionStart(&session_, nullptr));
        // The stop dropped the old destinations, so they have to be set again before packets are
        // delivered.
        ASSERT_TRUE(destinations(fake_.get(), "127.0.0.1:5004", nullptr, true));
        std::vector<uint8_t> rk = remoteKey;
        rk.insert(rk.end(), salt.begin(), salt.end());
        SrtpContext peer(suite, rk, true);
        std::string plain = RtpPacket(0x99, 4, "from peer");
        std::vector<uint8_t> p(plain.begin(), plain.end());
        p.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
        n = (int)plain.size();
        ASSERT_EQ(srtp_protect(peer.ctx, p.data(), &n), srtp_err_status_ok);
        std::string protectedPacket(p.begin(), p.begin() + n);
        std::string tampered = protectedPacket;
        // Byte 13 is the second payload byte behind the 12-byte header.
        tampered[13] ^= 0x40;
        deliver(fake_.get(), session_.rtpSocket, tampered, "127.0.0.1:5004");
        EXPECT_TRUE(received_.empty());
        // The genuine packet has the same sequence number as the tampered one. It is still
        // accepted, so a packet that fails authentication must not mark its number as seen in the
        // replay window.
        deliver(fake_.get(), session_.rtpSocket, protectedPacket, "127.0.0.1:5004");
        ASSERT_EQ(received_.size(), 1u);
        EXPECT_EQ(received_[0].second, "from peer");
        ZetRtpSessionDestruct(&session_);
        made_ = false;
        received_.clear();
        ZetConnectionDestruct(&local_);
        ZetConnectionDestruct(&remote_);
        // Reset for the next suite, and so that TearDown does not destroy the descriptions again
        // after the last one.
        local_ = {};
        remote_ = {};
    }
}

// Bits counted per received packet: 28 bytes of IPv4 and UDP headers added,
// an undecryptable packet's 80-bit tag taken off.
TEST_F(FakeDatagramSession, ReceiveRateCountsPacketsThatFailToDecrypt) {
    ASSERT_TRUE(ZetRateTrackerInitialize());
    ZetRateTracker tracker;
    ZetRateTrackerConstruct(&tracker, kSecond, allocator_);
    // Has to be set before make, which hands the tracker to the session.
    tracker_ = &tracker;
    const std::vector<uint8_t> key = KeyBytes(16, 1), salt = KeyBytes(14, 50);
    Describe(&local_, Suite::kAes128Sha80, key, salt, allocator_);
    Describe(&remote_, Suite::kAes128Sha80, key, salt, allocator_);
    params_.srtpFactory = factory_;
    ASSERT_TRUE(make(fake_.get(), "127.0.0.1:0", true));
    ASSERT_TRUE(destinations(fake_.get(), "127.0.0.1:5004", nullptr, true));
    deliver(fake_.get(), session_.rtpSocket, std::string(100, 'x'), "127.0.0.1:5004");
    EXPECT_TRUE(received_.empty());
    // 100 bytes are 800 bits; minus the 80-bit tag and plus 28 * 8 = 224 bits of headers, the
    // total is 944.
    EXPECT_EQ(ZetRateTrackerGetTotal(&tracker), 100u * 8 - 80 + 224);
    // The tracker is a local that the session refers to, so the session goes first instead of
    // waiting for TearDown.
    ZetRtpSessionDestruct(&session_);
    made_ = false;
    ZetRateTrackerDestruct(&tracker);
    ZetRateTrackerUninitialize();
}

TEST_F(FakeDatagramSession, RemoteKeysOfTheWrongSizeFailDestinations) {
    const std::vector<uint8_t> key = KeyBytes(16, 1), salt = KeyBytes(14, 50);
    Describe(&local_, Suite::kAes128Sha80, key, salt, allocator_);
    // Twenty key bytes do not fit a suite that takes sixteen. The local description is good, so
    // make succeeds and the mismatch shows only when destinations are set.
    Describe(&remote_, Suite::kAes128Sha80, KeyBytes(20, 1), salt, allocator_);
    params_.srtpFactory = factory_;
    ASSERT_TRUE(make(fake_.get(), "127.0.0.1:0", true));
    EXPECT_FALSE(destinations(fake_.get(), "127.0.0.1:5004", nullptr, true));
    // The refusal comes without leaving a half-configured connection behind.
    EXPECT_EQ(session_.rtpConnection, nullptr);
}

// One end of a two-session call over real sockets; its engine is pumped on
// the test's thread, so every callback runs there.
struct Peer {
    ZetRtpSession session{};
    bool made = false;
    std::vector<std::string> payloads;
    std::vector<uint32_t> rtcpTypes;
    std::vector<bool> connected;
    int gathered = 0;
    // Grows by one with each entry in payloads. The threaded test polls this atomic from other
    // threads, because payloads itself has no lock.
    std::atomic<size_t> rtpCount{0};

    static Peer *Of(ZetRtpSession *s) { return static_cast<Peer *>(s->owner); }
    bool make(ZetTransport *transport, ZetTimerManager *manager, ZetAllocator *allocator,
              ZetIceMultimediaSession *ice = nullptr) {
        // Filled by position like the fixture's parameters. The lambdas capture nothing, so they
        // convert to plain function pointers and find their Peer through the session's owner.
        const ZetRtpSessionParams params = {
            1,
            [](ZetRtpSession *s, const ZetRtpHeader *, const ZetDataBuffer *payload, ZetBool, const ZetRtpPacketInfo *) {
                Of(s)->payloads.emplace_back(reinterpret_cast<const char *>(payload->data), payload->length);
                // Counted after the payload is stored, so a count of n means n payloads are
                // complete.
                Of(s)->rtpCount.fetch_add(1);
            },
            [](ZetRtpSession *s, ZetRtcpSubpacket *subpacket) { Of(s)->rtcpTypes.push_back(subpacket->type); },
            nullptr,
            [](ZetRtpSession *s, ZetBool) { ++Of(s)->gathered; },
            [](ZetRtpSession *s, ZetBool ok) { Of(s)->connected.push_back(ok != 0); },
            manager,
            kSecond,
            90000,
            nullptr,
            allocator};
        ZetVector_ZetTransportAddress v;
        ZetVector_ZetTransportAddressConstructDefault(&v, allocator);
        ZetTransportAddress a;
        ZetTransportAddressConstructFromString(&a, transport, "127.0.0.1:0", 11);
        // Set before the push, since the session gets its addresses from the vector and not from
        // this local.
        a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetVector_ZetTransportAddressPushBack(&v, &a);
        ZetTransportAddressDestruct(&a);
        made = ZetRtpSessionConstructFull(&session, ZET_RTCP_PROFILE_AVPF, &params, 25000, &v, nullptr, ice,
                                          nullptr, nullptr, this, allocator) != nullptr;
        ZetVector_ZetTransportAddressDestruct(&v);
        // If only the CNAME fails, the result is false but made stays true, so the destructor
        // still cleans up the session.
        return made && ZetRtcpSessionSetLocalMemberSdesItem(&session.rtcp, ssrc(), ZET_RTCP_SDES_CNAME, "peer@test");
    }
    ~Peer() {
        if (made)
            ZetRtpSessionDestruct(&session);
    }
    // The low 24 bits of the object's address. The value holds only as long as the peer stays
    // where it is, so a Peer must not be moved or copied.
    uint32_t ssrc() const { return (uint32_t)(uintptr_t)this & 0xFFFFFF; }
    // Asks the socket which port it really got, since it was bound to port 0. Returns 0 if there
    // is no address to read.
    uint16_t port(ZetTransportSocket *socket) {
        ZetTransportAddress a;
        if (!ZetTransportSocketGetLocalAddress(socket, &a))
            return 0;
        const uint16_t p = ZetTransportAddressGetSocketAddress(&a)->port;
        ZetTransportAddressDestruct(&a);
        return p;
    }
    // Points this session at the sockets of the other peer, which must have been made before
    // because its ports are read here. RTCP gets an address of its own, as ports chosen by the
    // system need not be neighbours.
    bool aim(ZetTransport *transport, Peer &to, ZetAllocator *allocator) {
        ZetVector_ZetTransportAddress rtp, rtcp;
        ZetVector_ZetTransportAddressConstructDefault(&rtp, allocator);
        ZetVector_ZetTransportAddressConstructDefault(&rtcp, allocator);
        for (auto [vector, socket] : {std::pair{&rtp, to.session.rtpSocket}, std::pair{&rtcp, to.session.rtcpSocket}}) {
            const std::string text = "127.0.0.1:" + std::to_string(to.port(socket));
            ZetTransportAddress a;
            ZetTransportAddressConstructFromString(&a, transport, text.c_str(), text.size());
            ZetVector_ZetTransportAddressPushBack(vector, &a);
            ZetTransportAddressDestruct(&a);
        }
        ZetBool connectedNow = ZET_FALSE;
        const bool ok = ZetRtpSessionSetDestinations(&session, &rtp, &rtcp, nullptr, &connectedNow);
        ZetVector_ZetTransportAddressDestruct(&rtp);
        ZetVector_ZetTransportAddressDestruct(&rtcp);
        return ok;
    }
    bool send(uint16_t seq, const std::string &payload, ZetAllocator *allocator) {
        ZetRtpHeader h;
        ZetRtpHeaderConstruct(&h, allocator);
        h.payloadType = 96;
        h.ssrc = ssrc();
        h.sequenceNumber = seq;
        const bool ok = ZetRtpSessionSendRtp(&session, &h, reinterpret_cast<const uint8_t *>(payload.data()),
                                             payload.size(), ZET_TIME_INFINITE);
        ZetRtpHeaderDestruct(&h);
        return ok;
    }
};

bool Has(const std::vector<uint32_t> &types, uint32_t type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Runs the same call over UDP and over TCP. Only the transport named by the parameter is
// constructed, and TearDown has to take the same branch to destroy it.
class LoopbackSessions : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        clock_.driveMonotonicTime();
        ASSERT_NE(ZetSocketEngineConstruct(&engine_, allocator_), nullptr);
        if (std::string(GetParam()) == "UDP") {
            ASSERT_NE(ZetUdpTransportConstruct(&udp_, &engine_, allocator_), nullptr);
            transport_ = ZetUdpTransportGetTransport(&udp_);
        } else {
            ASSERT_NE(ZetTcpTransportConstruct(&tcp_, &engine_, allocator_), nullptr);
            transport_ = ZetTcpTransportGetTransport(&tcp_);
        }
    }
    void TearDown() override {
        // The peers are destroyed before the transport they use. They live in unique_ptrs so that
        // this can happen here, ahead of the destruction of members.
        a_.reset();
        b_.reset();
        if (std::string(GetParam()) == "UDP") {
            ZetUdpTransportDestruct(&udp_);
        } else {
            // With the peers gone, the remaining connections are expired before the transport
            // itself is destructed.
            ZetTcpTransportExpireConnections(&tcp_, ZET_TRUE);
            ZetTcpTransportDestruct(&tcp_);
        }
        ZetSocketEngineDestruct(&engine_);
    }
    // Runs the engine on the calling thread until done returns true, so callbacks need no locking
    // in these tests.
    template <class F> bool pump(F done) { return ZetTestPumpUntil(&engine_, done); }

    ZetTestAllocator allocator_;
    ZetTestTimerManager manager_{allocator_};
    ZetTestClock &clock_ = manager_.clock();
    ZetSocketEngine engine_;
    ZetUdpTransport udp_;
    ZetTcpTransport tcp_;
    ZetTransport *transport_ = nullptr;
    std::unique_ptr<Peer> a_ = std::make_unique<Peer>(), b_ = std::make_unique<Peer>();
};

// RTP both ways, RTCP on the test timers, BYE on stop, buffer sizes.
TEST_P(LoopbackSessions, CarryRtpAndRtcpBothWays) {
    ASSERT_TRUE(a_->make(transport_, manager_, allocator_));
    ASSERT_TRUE(b_->make(transport_, manager_, allocator_));
    // Both peers were made first, because aim reads the ports of the other one. Over TCP this is
    // the only connecting side.
    ASSERT_TRUE(b_->aim(transport_, *a_, allocator_));
    const bool udp = std::string(GetParam()) == "UDP";
    if (udp) {
        ASSERT_TRUE(a_->aim(transport_, *b_, allocator_));
    } else {
        // With TCP, a has nothing to send on until it has accepted the connections from b, so the
        // test waits for both ends before it sends.
        ASSERT_TRUE(pump([&] { return !b_->connected.empty() && a_->session.rtcpConnection != nullptr; }));
        // One callback for the session as a whole, not one for RTP and another for RTCP.
        EXPECT_EQ(b_->connected, std::vector<bool>{true});
    }
    ASSERT_TRUE(a_->send(1, "from a", allocator_));
    ASSERT_TRUE(b_->send(1, "from b", allocator_));
    ASSERT_TRUE(pump([&] { return !a_->payloads.empty() && !b_->payloads.empty(); }));
    EXPECT_EQ(a_->payloads[0], "from b");
    EXPECT_EQ(b_->payloads[0], "from a");
    // Moves the test clock 8 seconds on so that the report timers fire without a real wait.
    clock_.advance(manager_, 8 * kSecond);
    ASSERT_TRUE(pump([&] { return Has(a_->rtcpTypes, ZET_RTCP_TYPE_SR) && Has(b_->rtcpTypes, ZET_RTCP_TYPE_SR); }))
        << "regular reports on the timers";
    ASSERT_TRUE(ZetRtpSessionSetRtpReceiveBufferSize(&a_->session, 262144));
    int32_t size = 0;
    ASSERT_TRUE(ZetRtpSessionGetRtpReceiveBufferSize(&a_->session, &size));
    // The system may round the size up, and Linux reports twice the requested value, so only the
    // lower bound is checked.
    EXPECT_GE(size, 262144);
    ZetRtpSessionStop(&a_->session, "leaving");
    // The BYE is sent during the stop but arrives only when the engine is pumped.
    ASSERT_TRUE(pump([&] { return Has(b_->rtcpTypes, ZET_RTCP_TYPE_BYE); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, LoopbackSessions, ::testing::Values("UDP", "TCP"));

// Two threads send on one session while its loop thread delivers the peer's
// packets (run under ThreadSanitizer). Senders keep at most 32 packets in
// flight, so loopback never overflows a socket buffer.
TEST(ThreadedSessions, SendFromTwoThreadsWhilePacketsArrive) {
    ZetTestAllocator allocator;
    ZetTestTimerManager manager{allocator};
    ZetSocketEngine engine;
    ASSERT_NE(ZetSocketEngineConstruct(&engine, allocator), nullptr);
    ZetUdpTransport udp;
    ASSERT_NE(ZetUdpTransportConstruct(&udp, &engine, allocator), nullptr);
    ZetTransport *transport = ZetUdpTransportGetTransport(&udp);
    {
        // The inner block destroys both peers before the transport and the engine below it.
        Peer a, b;
        ASSERT_TRUE(a.make(transport, manager, allocator));
        ASSERT_TRUE(b.make(transport, manager, allocator));
        ASSERT_TRUE(a.aim(transport, b, allocator));
        ASSERT_TRUE(b.aim(transport, a, allocator));
        std::atomic<bool> stop{false};
        // This thread delivers the packets for both peers. Each run of the engine ends after 2 ms,
        // given in nanoseconds, so the stop flag is seen soon.
        std::thread loop([&] {
            while (!stop.load())
                ZetSocketEngineExecute(&engine, ZetTimeGetCurrentMonotonicTime() + 2000000);
        });
        constexpr int kPerThread = 300;
        std::atomic<int> sentByA{0}, failures{0};
        auto sender = [&](uint16_t base) {
            for (int i = 0; i < kPerThread; ++i) {
                // Both threads share one window, measured against what b has received: with
                // nothing received yet, a sender waits once sentByA has reached 32.
                ZetTestWaitUntil([&] { return (size_t)sentByA.load() < b.rtpCount.load() + 32; });
                failures += a.send((uint16_t)(base + i), "threaded", allocator) ? 0 : 1;
                // Counted whether or not the send worked; failures are tracked apart and checked
                // at the end.
                ++sentByA;
            }
        };
        // The threads use sequence numbers 0 to 299 and 1000 to 1299, so the same number is not
        // sent twice on this SSRC.
        std::thread first(sender, 0), second(sender, 1000);
        // Meanwhile the test's own thread sends from b, so a receives while two threads are
        // sending on it. Here i is the number of packets already sent.
        for (int i = 0; i < kPerThread; ++i) {
            ZetTestWaitUntil([&] { return (size_t)i < a.rtpCount.load() + 32; });
            failures += b.send((uint16_t)i, "back", allocator) ? 0 : 1;
        }
        first.join();
        second.join();
        // All 600 packets from a and all 300 from b have to arrive. The loop thread must still be
        // running here, because it does the delivering.
        EXPECT_TRUE(ZetTestWaitUntil([&] { return b.rtpCount.load() == 2u * kPerThread; }));
        EXPECT_TRUE(ZetTestWaitUntil([&] { return a.rtpCount.load() == (size_t)kPerThread; }));
        EXPECT_EQ(failures.load(), 0);
        stop = true;
        // Joined inside the block, so no callback can reach a or b once they are being destroyed.
        loop.join();
    }
    ZetUdpTransportDestruct(&udp);
    ZetSocketEngineDestruct(&engine);
}

// Two landed ICE agents on loopback: gathering, credentials and candidates
// signalled both ways, checks, then RTP and RTCP on components 1 and 2.
TEST(IceSessions, CarryRtpAndRtcpOnTheSelectedPairs) {
    ZetTestAllocator allocator;
    IceTestNetwork network{allocator};
    IceTestAgent offerer{network, true}, answerer{network, false};
    Peer a, b;
    ASSERT_TRUE(a.make(network.udp(), network.timers(), allocator, offerer.session()));
    ASSERT_TRUE(b.make(network.udp(), network.timers(), allocator, answerer.session()));
    // Each agent has to finish gathering exactly once before its candidates can be signalled.
    ASSERT_TRUE(network.runUntil([&] { return a.gathered == 1 && b.gathered == 1; }));
    // Plays the signalling channel in one direction: copies the credentials of one peer to the
    // other, then its candidates for both components. It returns false at the first step that
    // fails.
    auto signal = [&](Peer &from, Peer &to) {
        const char *fragment = nullptr, *password = nullptr;
        ZetBool lite = ZET_FALSE;
        if (!ZetIceMediaStreamGetLocalIceState(from.session.ice, &fragment, &password, &lite) ||
            !ZetRtpSessionSetRemoteIceCredentials(&to.session, fragment, password, lite))
            return false;
        ZetVector_ZetTransportAddress rtp, rtcp;
        ZetVector_ZetTransportAddressConstructDefault(&rtp, allocator);
        ZetVector_ZetTransportAddressConstructDefault(&rtcp, allocator);
        ZetBool connectedNow = ZET_FALSE;
        // The && chain stops at the first failure, but both vectors are constructed by then and
        // are released below in either case.
        const bool ok = ZetIceMediaStreamGetLocalCandidates(from.session.ice, 1, &rtp, ZET_TRUE) &&
                        ZetIceMediaStreamGetLocalCandidates(from.session.ice, 2, &rtcp, ZET_TRUE) &&
                        ZetRtpSessionSetDestinations(&to.session, &rtp, &rtcp, nullptr, &connectedNow);
        ZetVector_ZetTransportAddressDestruct(&rtp);
        ZetVector_ZetTransportAddressDestruct(&rtcp);
        return ok;
    };
    ZetVector_ZetTransportAddress none;
    ZetVector_ZetTransportAddressConstructDefault(&none, allocator);
    // Before the remote credentials are known, setting destinations is refused, which is why
    // signal passes them first.
    EXPECT_FALSE(ZetRtpSessionSetDestinations(&a.session, &none, &none, nullptr, nullptr)) << "credentials first";
    ZetVector_ZetTransportAddressDestruct(&none);
    ASSERT_TRUE(signal(a, b));
    ASSERT_TRUE(signal(b, a));
    // Waits for the connectivity checks to report on both sides; the exact comparison below also
    // catches a repeated or failed result.
    ASSERT_TRUE(network.runUntil([&] { return !a.connected.empty() && !b.connected.empty(); }));
    EXPECT_EQ(a.connected, std::vector<bool>{true});
    EXPECT_EQ(b.connected, std::vector<bool>{true});
    ASSERT_TRUE(a.send(1, "over ice a", allocator));
    ASSERT_TRUE(b.send(1, "over ice b", allocator));
    ASSERT_TRUE(network.runUntil([&] { return !a.payloads.empty() && !b.payloads.empty(); }));
    EXPECT_EQ(a.payloads[0], "over ice b");
    EXPECT_EQ(b.payloads[0], "over ice a");
    ASSERT_TRUE(network.runUntil(
        [&] { return Has(a.rtcpTypes, ZET_RTCP_TYPE_SR) && Has(b.rtcpTypes, ZET_RTCP_TYPE_SR); }));
    ZetTransportAddress remote;
    // Once a pair is selected the remote address can be read. The caller gets its own address
    // object and has to destruct it.
    ASSERT_TRUE(ZetRtpSessionGetRtpRemoteAddress(&a.session, &remote));
    ZetTransportAddressDestruct(&remote);
    ZetRtpSessionStop(&a.session, "leaving");
    ASSERT_TRUE(network.runUntil([&] { return Has(b.rtcpTypes, ZET_RTCP_TYPE_BYE); }));
    // Both sessions are destroyed while the agents and the network still exist.
    ZetRtpSessionDestruct(&a.session);
    ZetRtpSessionDestruct(&b.session);
    // Keeps the destructor of Peer from destroying the sessions a second time.
    a.made = b.made = false;
}

} // namespace
