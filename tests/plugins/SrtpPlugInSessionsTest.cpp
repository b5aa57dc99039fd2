// Landed RTP sessions on real UDP sockets with the plug-in's factories: RTP
// and RTCP protected both ways, and four sessions sending on four threads
// while a loop thread unprotects (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Rtp/ZetRtpSession.h"
#include "SrtpTestSupport.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"
#include "support/ZetTransportTestHelpers.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetUdpTransport.h"

namespace {

// Runs pairs of RTP sessions over loopback UDP and checks that what one end protects the other can
// read. A peer is first made, which binds its sockets, and only then aimed, because aiming looks
// up the other peer's bound ports and hands over its description as the remote side. Packets move
// when the socket engine runs, on the test's own pumping in the first test and on a loop thread in
// the second, while RTCP reports wait for the test timer manager to be advanced. Session callbacks
// record what arrived in the receiving peer, using atomics for whatever other threads watch.
constexpr ZetTime kSecond = 1000000000;

// A description with the suite on both components and one master key.
void Describe(ZetConnection *c, const SrtpSuite &suite, const std::vector<uint8_t> &key,
              const std::vector<uint8_t> &salt, ZetAllocator *allocator) {
    ZetConnectionConstruct(c, 1, 0, ZET_CONNECTION_PROFILE_AVPF, allocator);
    // Both components get the same suite, so RTCP carries the same key and tag lengths as RTP.
    for (uint32_t type : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
        ZetComponent component;
        ZetComponentConstruct(&component, type, nullptr, allocator);
        ZetComponentSetEncryption(&component, suite.encryptionMethod, suite.encryptionMode, suite.encryptionBits);
        ZetComponentSetAuthentication(&component, suite.authenticationMethod, suite.authenticationMode,
                                      suite.authenticationBits, suite.tagBits);
        ZetVector_ZetComponentPushBack(&c->components, &component);
        ZetComponentDestruct(&component);
    }
    SrtpKeys keys(key, salt, allocator);
    ZetConnectionSetSrtp(c, keys.get());
}

// One end: a session on the plug-in's factory, keyed from its own description.
struct Peer {
    ZetRtpSession session{};
    // Zeroed, as the factory is, because the destructor reads null pointers in them to learn
    // whether make() got as far as constructing them.
    ZetConnection local{};
    SrtpPlugInFactory factory{};
    bool made = false;
    // No lock guards this, so the four-session test watches rtpCount while the loop runs and reads
    // the strings only after joining it.
    std::vector<std::string> payloads; // loop thread only
    std::atomic<size_t> rtpCount{0};
    std::atomic<size_t> reports{0}; // SR and RR
    std::atomic<size_t> byes{0};

    // The owner is the Peer that make() passes as this, so a Peer must stay at one address while
    // its session lives.
    static Peer *Of(ZetRtpSession *s) { return static_cast<Peer *>(s->owner); }
    bool make(ZetTransport *transport, ZetTimerManager *manager, const SrtpSuite &suite, uint32_t seed,
              ZetAllocator *allocator) {
        // A 128-bit suite gets a 16-byte key and a 256-bit one 32 bytes, with a 14-byte salt. Each
        // peer uses up seed and seed + 1, so callers space their seeds at least two apart.
        Describe(&local, suite, SrtpRandomBytes(suite.encryptionBits / 8, seed), SrtpRandomBytes(14, seed + 1),
                 allocator);
        SrtpFactoryConstruct(&factory, allocator);
        const ZetRtpSessionParams params = {
            1,
            [](ZetRtpSession *s, const ZetRtpHeader *, const ZetDataBuffer *payload, ZetBool,
               const ZetRtpPacketInfo *) {
                // Stored before the count rises, so a count of 300 means that 300 payloads are
                // already in the vector.
                Of(s)->payloads.emplace_back(reinterpret_cast<const char *>(payload->data), payload->length);
                Of(s)->rtpCount.fetch_add(1);
            },
            [](ZetRtpSession *s, ZetRtcpSubpacket *subpacket) {
                if (subpacket->type == ZET_RTCP_TYPE_SR || subpacket->type == ZET_RTCP_TYPE_RR)
                    Of(s)->reports.fetch_add(1);
                if (subpacket->type == ZET_RTCP_TYPE_BYE)
                    Of(s)->byes.fetch_add(1);
            },
            nullptr,
            nullptr,
            nullptr,
            manager,
            kSecond,
            90000,
            SrtpFactoryGetBase(&factory),
            allocator};
        ZetVector_ZetTransportAddress v;
        ZetVector_ZetTransportAddressConstructDefault(&v, allocator);
        ZetTransportAddress a;
        // Port 0 lets the system choose a free port, so peers never compete for one; aim() asks
        // for the real number later.
        ZetTransportAddressConstructFromString(&a, transport, "127.0.0.1:0", 11);
        a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetVector_ZetTransportAddressPushBack(&v, &a);
        ZetTransportAddressDestruct(&a);
        // Set before the CNAME step, so a session that was constructed is still destructed when
        // that step fails.
        made = ZetRtpSessionConstructFull(&session, ZET_RTCP_PROFILE_AVPF, &params, 25000, &v, nullptr, nullptr,
                                          &local, nullptr, this, allocator) != nullptr;
        ZetVector_ZetTransportAddressDestruct(&v);
        return made && ZetRtcpSessionSetLocalMemberSdesItem(&session.rtcp, ssrc(), ZET_RTCP_SDES_CNAME, "peer@test");
    }
    // The session goes first because it was built on the factory and the description, which are
    // released after it.
    ~Peer() {
        if (made)
            ZetRtpSessionDestruct(&session);
        if (factory.base.operations != nullptr) // made by make(), which a failed test may not reach
            SrtpFactoryDestruct(&factory);
        if (local.allocator != nullptr)
            ZetConnectionDestruct(&local);
    }
    // The low 24 bits of the address: a peer at 0x7f12345678 gets 0x345678. The value holds as
    // long as the peer is not moved, so the CNAME item and the sent headers agree.
    uint32_t ssrc() const { return (uint32_t)(uintptr_t)this & 0xFFFFFF; }
    uint16_t port(ZetTransportSocket *socket) {
        ZetTransportAddress a;
        if (!ZetTransportSocketGetLocalAddress(socket, &a))
            return 0;
        const uint16_t p = ZetTransportAddressGetSocketAddress(&a)->port;
        ZetTransportAddressDestruct(&a);
        return p;
    }
    // Sends to the other peer, keyed for what it sends.
    bool aim(ZetTransport *transport, Peer &to, ZetAllocator *allocator) {
        // Both peers must have been made by now, since port() reads the ports their sockets were
        // bound to and gives 0 if it can't.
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
        // The other end's description is the remote one here: its keys protect what that end
        // sends, so they are what this session unprotects with.
        const bool ok = ZetRtpSessionSetDestinations(&session, &rtp, &rtcp, &to.local, &connectedNow);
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

class SrtpSessions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(ZetSocketEngineConstruct(&engine_, allocator_), nullptr);
        ASSERT_NE(ZetUdpTransportConstruct(&udp_, &engine_, allocator_), nullptr);
        transport_ = ZetUdpTransportGetTransport(&udp_);
    }
    void TearDown() override {
        // Peers go before the transport and engine that their sockets run on, and those two go in
        // reverse order of construction.
        peers_.clear();
        ZetUdpTransportDestruct(&udp_);
        ZetSocketEngineDestruct(&engine_);
    }
    // Each peer has its own heap block, so growth of the vector leaves earlier references, owner
    // pointers and SSRCs valid.
    Peer &peer() { return *peers_.emplace_back(std::make_unique<Peer>()); }

    ZetTestAllocator allocator_;
    ZetTestTimerManager manager_{allocator_};
    ZetSocketEngine engine_;
    ZetUdpTransport udp_;
    ZetTransport *transport_ = nullptr;
    std::vector<std::unique_ptr<Peer>> peers_;
};

// RTP both ways, RTCP reports on the test timers, BYE on stop: all of it
// protected by one end's plug-in and unprotected by the other's.
TEST_F(SrtpSessions, CarryRtpAndRtcpBothWays) {
    for (const SrtpSuite *suite : {&kAes128Sha80, &kAes256Sha32}) {
        SCOPED_TRACE(suite->stockName);
        Peer &a = peer(), &b = peer();
        // Seeds 10 and 20 give each direction its own key, so an end that unprotected with its
        // sending key would fail.
        ASSERT_TRUE(a.make(transport_, manager_, *suite, 10, allocator_));
        ASSERT_TRUE(b.make(transport_, manager_, *suite, 20, allocator_));
        ASSERT_TRUE(a.aim(transport_, b, allocator_));
        ASSERT_TRUE(b.aim(transport_, a, allocator_));
        // Two sessions, each with a local and a remote side, each side with an RTP and an RTCP
        // cipher: 2 x 2 x 2 = 8.
        EXPECT_GE(NorvuAesIcmGetInstanceCount(), 8) << "both sides of both sessions run our cipher";
        ASSERT_TRUE(a.send(1, "from a", allocator_));
        ASSERT_TRUE(b.send(1, "from b", allocator_));
        ASSERT_TRUE(ZetTestPumpUntil(&engine_, [&] { return !a.payloads.empty() && !b.payloads.empty(); }));
        EXPECT_EQ(a.payloads[0], "from b");
        EXPECT_EQ(b.payloads[0], "from a");
        // Reports fall due by the manager's time and not by the wall clock, so the test moves it
        // on and then pumps to deliver them.
        manager_.advance(8 * kSecond);
        ASSERT_TRUE(ZetTestPumpUntil(&engine_, [&] { return a.reports.load() > 0 && b.reports.load() > 0; }))
            << "regular reports on the timers";
        ZetRtpSessionStop(&a.session, "leaving");
        ASSERT_TRUE(ZetTestPumpUntil(&engine_, [&] { return b.byes.load() > 0; }));
        // Ends this round's sessions, so their ciphers can't help the next round reach its count
        // of 8.
        peers_.clear();
    }
}

// Two calls, four sessions, each sending on its own thread while one loop
// thread unprotects what arrives; the test thread runs the RTCP timers.
// Senders keep at most 32 packets in flight, so loopback never overflows.
TEST_F(SrtpSessions, FourSessionsOnFourThreads) {
    Peer &a = peer(), &b = peer(), &c = peer(), &d = peer();
    uint32_t seed = 100;
    // Seeds come out as 107, 114, 121 and 128, so no two peers share a key. All four are made
    // before the first is aimed.
    for (Peer *p : {&a, &b, &c, &d})
        ASSERT_TRUE(p->make(transport_, manager_, p == &c || p == &d ? kAes256Sha80 : kAes128Sha80, seed += 7,
                            allocator_));
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}, std::pair{&c, &d}, std::pair{&d, &c}})
        ASSERT_TRUE(from->aim(transport_, *to, allocator_));
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        // Each run is given a deadline 2 ms ahead, so the thread soon looks at the stop flag again
        // even when no packet arrives.
        while (!stop.load())
            ZetSocketEngineExecute(&engine_, ZetTimeGetCurrentMonotonicTime() + 2000000);
    });
    constexpr int kPackets = 300;
    std::atomic<int> failures{0};
    auto sender = [&](Peer *from, Peer *to) {
        for (int i = 0; i < kPackets; ++i) {
            // With nothing received yet, packets 0 to 31 go out and packet 32 waits for the first
            // arrival.
            ZetTestWaitUntil([&] { return (size_t)i < to->rtpCount.load() + 32; });
            // Length and letter both follow the index: packet 27 is 227 bytes of 'b'.
            failures += from->send((uint16_t)i, std::string(200 + i, char('a' + i % 26)), allocator_) ? 0 : 1;
        }
    };
    std::vector<std::thread> senders;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}, std::pair{&c, &d}, std::pair{&d, &c}})
        senders.emplace_back(sender, from, to);
    for (int i = 0; i < 8; ++i)
        manager_.advance(kSecond);
    for (std::thread &t : senders)
        t.join();
    // Joined senders have sent everything, but the last packets may still be on their way, so the
    // loop thread must keep running here.
    for (Peer *p : {&a, &b, &c, &d})
        EXPECT_TRUE(ZetTestWaitUntil([&] { return p->rtpCount.load() == (size_t)kPackets; }));
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        return a.reports.load() > 0 && b.reports.load() > 0 && c.reports.load() > 0 && d.reports.load() > 0;
    }));
    EXPECT_EQ(failures.load(), 0);
    stop = true;
    // Joining makes the loop thread's writes to the payload vectors visible here, so they can be
    // read without a lock.
    loop.join();
    for (Peer *p : {&a, &b, &c, &d}) {
        ASSERT_EQ(p->payloads.size(), (size_t)kPackets);
        // The last packet has index 299: 499 bytes of 'n', as 299 % 26 is 13.
        EXPECT_EQ(p->payloads.back(), std::string(200 + kPackets - 1, char('a' + (kPackets - 1) % 26)));
    }
}

} // namespace
