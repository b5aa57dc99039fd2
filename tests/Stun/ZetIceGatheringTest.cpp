// Local candidates and gathering: priorities and foundations, host candidates
// on loopback interfaces, and gathering without a STUN server.
#include <gtest/gtest.h>

#include <string>

#include "ZetIceTestSupport.h"
#include "support/ZetLogCapture.h"

namespace {

constexpr uint32_t Pref(uint32_t transport, uint32_t direction, uint32_t j, uint32_t k) {
    return transport * 4096 + direction * 512 + (7 - j) * 64 + (63 - k);
}

TEST(IceGathering, PriorityTable) {
    struct Case {
        const char *what;
        uint32_t type;
        ZetBool datagram;
        ZetBool hasMode;
        uint32_t mode;
        uint32_t j, k, component;
        uint32_t expected;
    };
    const Case cases[] = {
        {"host UDP component 1", 126, ZET_TRUE, ZET_FALSE, 0, 0, 0, 1, 2130706431u},
        {"host UDP component 2", 126, ZET_TRUE, ZET_FALSE, 0, 0, 0, 2, 2130706430u},
        {"host UDP index 1", 126, ZET_TRUE, ZET_FALSE, 0, 0, 1, 1, (126u << 24) + (Pref(15, 7, 0, 1) << 8) + 255},
        {"server reflexive of index 1", 100, ZET_TRUE, ZET_FALSE, 0, 1, 0, 1,
         (100u << 24) + (Pref(15, 7, 1, 0) << 8) + 255},
        {"static mapping 2 on index 3", 90, ZET_TRUE, ZET_FALSE, 0, 2, 3, 2,
         (90u << 24) + (Pref(15, 7, 2, 3) << 8) + 254},
        {"TCP active", 126, ZET_FALSE, ZET_TRUE, ZET_TRANSPORT_CONNECTION_MODE_ACTIVE, 0, 2, 1,
         (126u << 24) + (Pref(6, 5, 0, 2) << 8) + 255},
        {"TCP passive", 126, ZET_FALSE, ZET_TRUE, ZET_TRANSPORT_CONNECTION_MODE_PASSIVE, 0, 2, 1,
         (126u << 24) + (Pref(6, 2, 0, 2) << 8) + 255},
        {"TCP simultaneous open", 110, ZET_FALSE, ZET_TRUE, ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN, 0, 0, 1,
         (110u << 24) + (Pref(6, 7, 0, 0) << 8) + 255},
        {"TCP without mode", 126, ZET_FALSE, ZET_FALSE, 0, 0, 0, 1, (126u << 24) + (Pref(6, 7, 0, 0) << 8) + 255},
        {"TCP unknown mode", 126, ZET_FALSE, ZET_TRUE, 9, 0, 0, 1, (126u << 24) + (Pref(6, 0, 0, 0) << 8) + 255},
        // j above 7 borrows from the direction field, unmasked.
        {"j = 8 borrows", 100, ZET_TRUE, ZET_FALSE, 0, 8, 0, 1, (100u << 24) + (65023u << 8) + 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ZetIceComputePriority(c.type, ZetIceComputeLocalPreference(c.datagram, c.hasMode, c.mode, c.j, c.k),
                                        c.component),
                  c.expected);
    }
}

std::string Foundation(const ZetIceLocalCandidate *candidate) { return ZetIceFoundation(&candidate->address); }

// Without a STUN server each component gets one host candidate, valid and the
// default, and gathering reports done with success inside the start.
TEST(IceGathering, HostCandidatesOnOneUdpInterface) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    IceTestStream *s = agent.addStream(2);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    EXPECT_EQ(s->gatheringReports, 1);
    EXPECT_TRUE(s->gatheringSuccess);
    EXPECT_EQ(s->stream.gatheringState, uint32_t(ZET_ICE_STATE_DONE));
    for (uint32_t c = 1; c <= 2; ++c) {
        SCOPED_TRACE(c);
        ZetIceComponent *component = s->component(c);
        ASSERT_EQ(component->localCandidateCount, 1u);
        ZetIceLocalCandidate *host = component->localCandidates.begin[0];
        EXPECT_EQ(Foundation(host), "H0");
        EXPECT_EQ(host->address.priority, 2130706432u - c);
        EXPECT_EQ(host->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_VALID));
        EXPECT_EQ(component->defaultLocalCandidate, host);
        EXPECT_NE(host->address.flags & ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE, 0u);
        EXPECT_EQ(component->validCount, 1u);
    }
    // RTP on an even port, RTCP on the next.
    const uint16_t rtp = s->component(1)->localCandidates.begin[0]->address.socketAddress.port;
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_EQ(s->component(2)->localCandidates.begin[0]->address.socketAddress.port, rtp + 1);

    ZetVector_ZetTransportAddress copies;
    ZetVector_ZetTransportAddressConstructDefault(&copies, allocator);
    EXPECT_TRUE(ZetIceMediaStreamGetLocalCandidates(&s->stream, 2, &copies, ZET_TRUE));
    ASSERT_EQ(ZetVector_ZetTransportAddressSize(&copies), 1u);
    EXPECT_STREQ(ZetIceFoundation(&copies.begin[0]), "H0");
    EXPECT_FALSE(ZetIceMediaStreamGetLocalCandidates(&s->stream, 3, &copies, ZET_FALSE));
    ZetVector_ZetTransportAddressDestruct(&copies);
}

// The same interface has the same host index in every stream of the call; a
// new interface gets the next index.
TEST(IceGathering, HostIndexIsSharedAcrossStreams) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    IceTestStream *first = agent.addStream(1, {network.udp()});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->startGathering());
    // A second stream on 127.0.0.2 and on 127.0.0.1.
    ZetVector_ZetTransportAddress addresses;
    ZetVector_ZetTransportAddressConstructDefault(&addresses, allocator);
    for (const char *ip : {"127.0.0.2:0", "127.0.0.1:0"}) {
        ZetTransportAddress address;
        network.loopback(&address, network.udp(), false, ip);
        ZetVector_ZetTransportAddressPushBack(&addresses, &address);
        ZetTransportAddressDestruct(&address);
    }
    IceTestStream second;
    ASSERT_NE(ZetIceMediaStreamConstruct(&second.stream, 1, agent.session(), &addresses, IceTestStream::OnReceive,
                                         IceTestStream::OnClosed, &second, allocator),
              nullptr);
    ZetVector_ZetTransportAddressDestruct(&addresses);
    ASSERT_TRUE(second.startGathering());
    ZetIceComponent *component = second.component(1);
    ASSERT_EQ(component->localCandidateCount, 2u);
    EXPECT_EQ(Foundation(component->localCandidates.begin[0]), "H1");
    EXPECT_EQ(Foundation(component->localCandidates.begin[1]), "H0");
    EXPECT_EQ(component->localCandidates.begin[0]->address.priority,
              (126u << 24) + (Pref(15, 7, 0, 1) << 8) + 255);
    ZetIceMediaStreamDestruct(&second.stream);
}

TEST(IceGathering, StartTwiceFails) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    ZetLogCapture log;
    EXPECT_FALSE(s->startGathering());
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Start address gathering called when not in startup state"), 1u);
    EXPECT_EQ(s->gatheringReports, 1);
}

} // namespace
