// Connectivity checks on the test clock: freezing by foundation within and
// across streams, pacing by Ta, what each kind of check response does to its
// pair, and keepalives on a working pair. The remote side is a hand-driven peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZetIceCheckTestSupport.h"
#include "support/ZetLogCapture.h"

namespace {

class IceChecks : public ::testing::Test {
  protected:
    ZetTestAllocator allocator_;
    IceTestNetwork network_{allocator_};
};

// Two components on one interface share their foundations: the second
// component's pair waits frozen and is checked one pacing tick later.
TEST_F(IceChecks, SameFoundationsInALaterComponentAreCheckedATickLater) {
    IceAgentWithPeers side(network_, 2, false);
    IceRawPeer rtp(network_), rtcp(network_);
    ASSERT_TRUE(side.knowPeer(rtp));
    rtcp.talkTo(side.agent.session());
    rtp.answerRequests = rtcp.answerRequests = false;
    ASSERT_TRUE(side.signal(1, {&rtp}) && side.signal(2, {&rtcp}));
    ASSERT_TRUE(side.stream->startChecking());
    EXPECT_EQ(side.pair(1)->state, uint32_t(ZET_ICE_PAIR_IN_PROGRESS)) << "the first check goes out at once";
    EXPECT_EQ(side.pair(2)->state, uint32_t(ZET_ICE_PAIR_FROZEN));
    ASSERT_TRUE(rtp.awaitRequests(1));
    network_.pump();
    EXPECT_TRUE(rtcp.requests.empty());
    network_.testTimers().advance(ZET_ICE_PACING_INTERVAL);
    EXPECT_EQ(side.pair(2)->state, uint32_t(ZET_ICE_PAIR_IN_PROGRESS));
    ASSERT_TRUE(rtcp.awaitRequests(1));
    EXPECT_EQ(rtcp.requests[0].roleAttribute, ZET_STUN_ATTRIBUTE_ICE_CONTROLLED);
    EXPECT_EQ(rtcp.requests[0].priority, ZetIceLocalCandidatePeerReflexivePriority(side.pair(2)->local))
        << "PRIORITY is what a peer-reflexive candidate of the base would have";
}

// The initial state of the second component's pair, by the foundations involved.
TEST_F(IceChecks, InitialStateFollowsFoundations) {
    struct Case {
        const char *name;
        const char *first, *second; // remote foundations of components 1 and 2
        uint32_t expected;
    };
    const Case cases[] = {
        {"same foundation", "R1", "R1", ZET_ICE_PAIR_FROZEN},
        {"other foundation", "R1", "R2", ZET_ICE_PAIR_WAITING},
        {"foundation marked '!'", "!R", "!R", ZET_ICE_PAIR_WAITING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IceAgentWithPeers side(network_, 2, false);
        IceRawPeer rtp(network_), rtcp(network_);
        ASSERT_TRUE(side.knowPeer(rtp));
        rtp.answerRequests = rtcp.answerRequests = false;
        ASSERT_TRUE(side.signal(1, {&rtp}, c.first) && side.signal(2, {&rtcp}, c.second));
        ASSERT_TRUE(side.stream->startChecking());
        EXPECT_EQ(side.pair(2)->state, c.expected);
    }
}

// A later stream whose foundations an earlier checking stream already has
// keeps that pair frozen, and checks its other pairs first.
TEST_F(IceChecks, LaterStreamWithTheSameFoundationsStartsFrozen) {
    IceTestAgent agent(network_, false);
    IceRawPeer peer(network_), other(network_);
    peer.answerRequests = other.answerRequests = false;
    peer.talkTo(agent.session());
    std::vector<IceTestStream *> streams = {agent.addStream(1), agent.addStream(1)};
    for (size_t i = 0; i < streams.size(); ++i) {
        ASSERT_TRUE(streams[i]->startGathering());
        ASSERT_TRUE(ZetIceMediaStreamSetRemoteIceState(&streams[i]->stream, peer.fragment(), peer.password(),
                                                       ZET_FALSE));
        ZetVector_ZetTransportAddress addresses;
        ZetVector_ZetTransportAddressConstructDefault(&addresses, network_.allocator());
        ZetTransportAddress address;
        peer.candidate(&address, "R1", 2130706431u);
        ZetVector_ZetTransportAddressPushBack(&addresses, &address);
        ZetTransportAddressDestruct(&address);
        if (i == 1) {
            other.candidate(&address, "R2", 1);
            ZetVector_ZetTransportAddressPushBack(&addresses, &address);
            ZetTransportAddressDestruct(&address);
        }
        ASSERT_TRUE(ZetIceMediaStreamSetRemoteAddresses(&streams[i]->stream, 1, &addresses));
        ZetVector_ZetTransportAddressDestruct(&addresses);
        ASSERT_TRUE(streams[i]->startChecking());
    }
    ZetIceComponent *later = streams[1]->component(1);
    ASSERT_EQ(ZetVector_ZetIceCandidatePairPtrSize(&later->checks), 2u);
    EXPECT_EQ(later->checks.begin[0]->state, uint32_t(ZET_ICE_PAIR_FROZEN)) << "R1 is checked by the first stream";
    EXPECT_EQ(later->checks.begin[1]->state, uint32_t(ZET_ICE_PAIR_IN_PROGRESS))
        << "a waiting pair goes before a frozen one of higher priority";
}

// What each kind of response to a check does to its pair.
TEST_F(IceChecks, CheckResponsesByKind) {
    enum Mapping { kHost, kUnknown };
    struct Case {
        const char *name;
        bool fromOtherSocket;
        uint16_t errorCode;
        Mapping mapping;
        uint32_t state;
        const char *log; // an expected record, or null
    };
    const Case cases[] = {
        {"mapped to the base", false, 0, kHost, ZET_ICE_PAIR_SUCCEEDED, nullptr},
        {"mapped elsewhere", false, 0, kUnknown, ZET_ICE_PAIR_SUCCEEDED, nullptr},
        {"from another source", true, 0, kHost, ZET_ICE_PAIR_FAILED,
         "Source of connectivity check response does not match destination of request"},
        {"role conflict", false, 487, kHost, ZET_ICE_PAIR_FAILED, "Received STUN error response: 487 Role Conflict."},
        {"other error", false, 400, kHost, ZET_ICE_PAIR_FAILED, "Received STUN error response: 400 Bad Request."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IceAgentWithPeers side(network_, 1, false);
        IceRawPeer peer(network_), elsewhere(network_);
        ASSERT_TRUE(side.knowPeer(peer));
        elsewhere.talkTo(side.agent.session());
        peer.answerRequests = false;
        ASSERT_TRUE(side.signal(1, {&peer}));
        ZetLogCapture log;
        ASSERT_TRUE(side.stream->startChecking());
        ASSERT_TRUE(peer.awaitRequests(1));
        ZetSocketAddress mapped = side.host();
        if (c.mapping == kUnknown)
            ZetSocketAddressConstructFromString(&mapped, "127.0.0.1:9");
        IceRawPeer &from = c.fromOtherSocket ? elsewhere : peer;
        ASSERT_TRUE(from.respond(peer.requests[0], side.host(), mapped, c.errorCode));
        for (int i = 0; i < 100 && side.pair()->state == ZET_ICE_PAIR_IN_PROGRESS; ++i)
            network_.pump();
        ZetIceCandidatePair *pair = side.pair();
        EXPECT_EQ(pair->state, c.state);
        if (c.log != nullptr) {
            size_t seen = 0;
            for (const std::string &line : log.lines())
                seen += line.find(c.log) != std::string::npos;
            EXPECT_EQ(seen, 1u) << c.log;
        }
        EXPECT_FALSE(ZetIceMediaStreamIsControlling(&side.stream->stream)) << "an error answer switches no role";
        if (c.state != ZET_ICE_PAIR_SUCCEEDED)
            continue;
        ASSERT_NE(pair->validPair, nullptr);
        EXPECT_EQ(pair->validPair->remote, pair->remote);
        if (c.mapping == kHost) {
            EXPECT_EQ(pair->validPair->local, pair->local);
        } else {
            ZetIceLocalCandidate *learned = pair->validPair->local;
            EXPECT_NE(learned, pair->local);
            EXPECT_STREQ(ZetIceFoundation(&learned->address), "P0-R1");
            uint32_t type = 0;
            ZetTransportAddressGetCandidateType(&learned->address, &type);
            EXPECT_EQ(type, uint32_t(ZET_TRANSPORT_ADDRESS_TYPE_PEER_REFLEXIVE));
            EXPECT_TRUE(ZetSocketAddressEqual(&learned->address.socketAddress, &mapped));
        }
    }
}

// The peer, controlling with the greater tie-breaker (the agent's is 1), sends
// its request: the agent answers with success and becomes controlled.
void ClaimControl(IceAgentWithPeers &side, IceRawPeer &peer, bool useCandidate) {
    IceRequestPlan plan;
    plan.roleAttribute = ZET_STUN_ATTRIBUTE_ICE_CONTROLLING;
    plan.tieBreaker = 2;
    plan.useCandidate = useCandidate;
    ASSERT_TRUE(peer.send(plan, side.host()));
    ASSERT_TRUE(peer.awaitAnswers(1));
    EXPECT_EQ(peer.answers[0].messageClass, ZET_STUN_CLASS_SUCCESS_RESPONSE);
    EXPECT_FALSE(ZetIceMediaStreamIsControlling(&side.stream->stream));
}

// A check that was refused by the peer can be triggered again by the peer's
// own request: two controlling agents meet this when the first check loses
// the tie-break.
TEST_F(IceChecks, PairRefusedWithRoleConflictIsTriggeredAgainByThePeer) {
    IceAgentWithPeers side(network_);
    IceRawPeer peer(network_);
    side.agent.session()->tieBreaker = 1;
    ASSERT_TRUE(side.checkSilentPeer(peer));
    ASSERT_TRUE(peer.respond(peer.requests[0], side.host(), side.host(), 487));
    for (int i = 0; i < 100 && side.pair()->state == ZET_ICE_PAIR_IN_PROGRESS; ++i)
        network_.pump();
    ASSERT_EQ(side.pair()->state, uint32_t(ZET_ICE_PAIR_FAILED));
    // The peer, controlling with the greater tie-breaker, checks the same pair.
    peer.answerRequests = true;
    ClaimControl(side, peer, true);
    ASSERT_TRUE(peer.awaitRequests(2));
    for (int i = 0; i < 100 && side.pair()->state != ZET_ICE_PAIR_SELECTED; ++i)
        network_.pump();
    EXPECT_EQ(side.pair()->state, uint32_t(ZET_ICE_PAIR_SELECTED));
}

// The peer's request can switch the role while the agent's own check is out:
// that check, refused with 487 in the old role, is the triggered check the
// request asked for, and it runs again in the new role; a nomination that
// came meanwhile then selects the pair.
TEST_F(IceChecks, CheckRefusedAfterTheRoleSwitchedRunsAgainInTheNewRole) {
    for (bool nominated : {false, true}) {
        SCOPED_TRACE(nominated ? "nominated meanwhile" : "not nominated");
        IceAgentWithPeers side(network_);
        IceRawPeer peer(network_);
        side.agent.session()->tieBreaker = 1;
        ASSERT_TRUE(side.checkSilentPeer(peer));
        ASSERT_EQ(peer.requests[0].roleAttribute, ZET_STUN_ATTRIBUTE_ICE_CONTROLLING);
        ClaimControl(side, peer, nominated);
        ASSERT_EQ(side.pair()->state, uint32_t(ZET_ICE_PAIR_IN_PROGRESS));
        peer.answerRequests = true;
        ASSERT_TRUE(peer.respond(peer.requests[0], side.host(), side.host(), 487));
        ASSERT_TRUE(peer.awaitRequests(peer.requests.size() + 1));
        EXPECT_EQ(peer.requests.back().roleAttribute, ZET_STUN_ATTRIBUTE_ICE_CONTROLLED);
        EXPECT_NE(peer.requests.back().transactionId, peer.requests[0].transactionId) << "a new transaction";
        const uint32_t expected = nominated ? ZET_ICE_PAIR_SELECTED : ZET_ICE_PAIR_SUCCEEDED;
        for (int i = 0; i < 100 && side.pair()->state != expected; ++i)
            network_.pump();
        EXPECT_EQ(side.pair()->state, expected);
        EXPECT_EQ(side.stream->checkingReports, nominated ? 1 : 0);
    }
}

// A learned remote candidate that signalling names later becomes the signalled
// one, and its pair takes the signalled priority.
TEST_F(IceChecks, SignalledCandidateReplacesTheLearnedOne) {
    IceAgentWithPeers side(network_, 1, false);
    IceRawPeer peer(network_), first(network_);
    ASSERT_TRUE(side.knowPeer(peer));
    first.talkTo(side.agent.session());
    peer.answerRequests = first.answerRequests = false;
    ASSERT_TRUE(side.signal(1, {&first}, "R0"));
    ASSERT_TRUE(side.stream->startChecking());
    IceRequestPlan plan;
    plan.roleAttribute = ZET_STUN_ATTRIBUTE_ICE_CONTROLLING;
    plan.priority = 1000;
    ASSERT_TRUE(peer.send(plan, side.host()));
    ASSERT_TRUE(peer.awaitAnswers(1));
    ZetIceComponent *component = side.stream->component(1);
    ASSERT_EQ(ZetVector_ZetIceRemoteCandidatePtrSize(&component->remoteCandidates), 2u);
    ZetIceRemoteCandidate *learned = component->remoteCandidates.begin[1];
    ASSERT_TRUE(learned->learned);
    ZetIceCandidatePair *pair = ZetIceComponentFindPair(component, side.pair()->local, learned);
    ASSERT_NE(pair, nullptr);
    const uint64_t before = pair->priority;

    ZetVector_ZetTransportAddress addresses;
    ZetVector_ZetTransportAddressConstructDefault(&addresses, network_.allocator());
    for (IceRawPeer *p : {&first, &peer}) {
        ZetTransportAddress address;
        p->candidate(&address, p == &first ? "R0" : "R1", 2000000000u);
        ZetVector_ZetTransportAddressPushBack(&addresses, &address);
        ZetTransportAddressDestruct(&address);
    }
    ASSERT_TRUE(ZetIceMediaStreamSetRemoteAddresses(&side.stream->stream, 1, &addresses));
    ZetVector_ZetTransportAddressDestruct(&addresses);
    ASSERT_EQ(ZetVector_ZetIceRemoteCandidatePtrSize(&component->remoteCandidates), 2u) << "replaced, not added";
    EXPECT_FALSE(learned->learned);
    EXPECT_STREQ(ZetIceFoundation(&learned->address), "R1");
    EXPECT_EQ(ZetVector_ZetIceCandidatePairPtrSize(&component->checks), 2u);
    EXPECT_NE(pair->priority, before);
    EXPECT_EQ(pair->priority, ZetIcePairPriority(side.agent.session(), &pair->local->address, &learned->address));
}

// Keepalives: an idle working pair sends a Binding Indication every 15 s; one
// that carried media since the last tick sends none.
TEST_F(IceChecks, KeepalivesOnlyWhenIdle) {
    IceAgentWithPeers side(network_, 1, false);
    IceRawPeer peer(network_);
    ASSERT_TRUE(side.knowPeer(peer));
    ASSERT_TRUE(side.signal(1, {&peer}));
    ASSERT_TRUE(side.stream->startChecking());
    IceRequestPlan plan;
    plan.roleAttribute = ZET_STUN_ATTRIBUTE_ICE_CONTROLLING;
    plan.useCandidate = true;
    ASSERT_TRUE(peer.send(plan, side.host()));
    ASSERT_TRUE(peer.awaitAnswers(1));
    for (int i = 0; i < 100 && side.pair()->state != ZET_ICE_PAIR_SELECTED; ++i)
        network_.pump();
    ASSERT_EQ(side.pair()->state, uint32_t(ZET_ICE_PAIR_SELECTED));

    const ZetTime step = 500 * kIceMs;
    network_.advance(ZET_ICE_KEEPALIVE_INTERVAL - step);
    ASSERT_TRUE(ZetIceMediaStreamSend(&side.stream->stream, 1, "media", 5));
    network_.advance(2 * step);
    EXPECT_TRUE(peer.indications.empty()) << "media counts as keepalive";
    network_.advance(ZET_ICE_KEEPALIVE_INTERVAL);
    ASSERT_EQ(peer.indications.size(), 1u);
    EXPECT_TRUE(peer.indications[0].hasMapped);
    EXPECT_TRUE(ZetSocketAddressEqual(&peer.indications[0].mapped, &peer.socketAddress()));
    network_.advance(ZET_ICE_KEEPALIVE_INTERVAL);
    EXPECT_EQ(peer.indications.size(), 2u);
}

} // namespace
