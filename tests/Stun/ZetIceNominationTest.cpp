// Nomination, selection, completion and closing on the test clock, against
// hand-driven peers over loopback UDP; and the mode without ICE.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZetIceCheckTestSupport.h"
#include "support/ZetLogCapture.h"

namespace {

// Drives one agent through checking, nomination, selection and closing by scripting what raw peers
// answer, then reads its pair states, report counts and log lines. A test introduces its peers,
// signals them as remote candidates and starts checking, then either serves sockets with the clock
// frozen or moves the clock by a chosen amount. Since time moves only in such steps, timer limits
// can be tested closely. The signalling order fixes the pair index: the first peer listed becomes
// pair 0, the one with the higher priority. The last test joins two complete agents instead.
class IceNomination : public ::testing::Test {
  protected:
    // Pumps until the condition holds, with the clock standing still.
    template <class F> bool settle(F done) {
        // The 200 rounds bound the wait, so a condition that never comes true fails the caller's
        // assertion instead of hanging. Timers are not run here, so no pacing tick, retransmission
        // or nomination timer can be what fulfils it.
        for (int i = 0; i < 200 && !done(); ++i)
            network_.pump();
        return done();
    }
    // Adds each request's flag as 0 or 1: plain checks count nothing and a nomination recorded
    // twice gives 2, so comparing with 1 also rules out a repeat.
    static size_t Nominations(const IceRawPeer &peer) {
        size_t n = 0;
        for (const IceSeenMessage &request : peer.requests)
            n += request.useCandidate;
        return n;
    }

    // Must stay above network_, which takes it at construction. Members are destroyed in reverse
    // order, so the allocator outlives whatever the network still frees through it.
    ZetTestAllocator allocator_;
    IceTestNetwork network_{allocator_};
};

TEST_F(IceNomination, BestPairIsNominatedAsSoonAsItSucceeds) {
    IceAgentWithPeers side(network_);
    IceRawPeer best(network_), other(network_);
    ASSERT_TRUE(side.knowPeer(best));
    other.talkTo(side.agent.session());
    ASSERT_TRUE(side.signal(1, {&best, &other}));
    ASSERT_TRUE(side.stream->startChecking());
    // The clock has not moved, so selection needs no timer: the first check leaves inside
    // startChecking(), and its success leads straight to the nomination.
    ASSERT_TRUE(settle([&] { return side.pair(1, 0)->state == ZET_ICE_PAIR_SELECTED; }));
    EXPECT_EQ(Nominations(best), 1u);
    EXPECT_EQ(best.requests.back().roleAttribute, ZET_STUN_ATTRIBUTE_ICE_CONTROLLING);
    EXPECT_EQ(side.stream->component(1)->selectedPair, side.pair(1, 0));
    EXPECT_EQ(side.stream->component(1)->defaultRemoteCandidate, side.pair(1, 0)->remote);
    ASSERT_TRUE(settle([&] { return side.stream->checkingReports == 1; }));
    EXPECT_TRUE(side.stream->checkingSuccess);
    EXPECT_EQ(side.pair(1, 1)->state, uint32_t(ZET_ICE_PAIR_FAILED)) << "the other check stopped on selection";
}

// A lower pair that succeeds first waits for the nomination timer (at least
// 400 ms) while the better one is still in progress.
TEST_F(IceNomination, LowerPairSucceedingFirstWaitsForTheTimer) {
    IceAgentWithPeers side(network_);
    IceRawPeer best(network_), lower(network_);
    ASSERT_TRUE(side.knowPeer(best));
    lower.talkTo(side.agent.session());
    // Leaving best unanswered keeps pair 0 in progress, which is what holds back a nomination of
    // the lower pair.
    best.answerRequests = false;
    ASSERT_TRUE(side.signal(1, {&best, &lower}));
    ZetLogCapture log;
    ASSERT_TRUE(side.stream->startChecking());
    // The first check goes out at the start, the second only one pacing interval later.
    network_.advance(ZET_ICE_PACING_INTERVAL);
    ASSERT_TRUE(settle([&] { return side.pair(1, 1)->state == ZET_ICE_PAIR_SUCCEEDED; }));
    size_t timerSet = 0;
    for (const std::string &line : log.lines())
        timerSet += line.find("have a confirmed check.  Setting nomination timer to go off in 0.400 s") !=
                    std::string::npos;
    EXPECT_EQ(timerSet, 1u);
    // The timer was set while the clock stood still, so 390 ms is 10 ms short of its 400 ms, and
    // the 20 ms that follow end 10 ms past it.
    network_.advance(390 * kIceMs);
    EXPECT_EQ(Nominations(lower), 0u);
    network_.advance(20 * kIceMs);
    ASSERT_TRUE(settle([&] { return side.pair(1, 1)->state == ZET_ICE_PAIR_SELECTED; }));
    EXPECT_EQ(Nominations(lower), 1u);
    EXPECT_EQ(side.pair(1, 0)->state, uint32_t(ZET_ICE_PAIR_FAILED)) << "the check still in progress is stopped";
}

TEST_F(IceNomination, NominationAnsweredWithAnotherMappedAddressFails) {
    IceAgentWithPeers side(network_);
    IceRawPeer peer(network_);
    ASSERT_TRUE(side.checkSilentPeer(peer));
    // The last address is the mapped address put into the response. Here it is the agent's own
    // host address, so the check succeeds and a nomination follows.
    ASSERT_TRUE(peer.respond(peer.requests[0], side.host(), side.host()));
    ASSERT_TRUE(peer.awaitRequests(2));
    // This has to be the nomination and not a repeat of the first check, or the wrong address
    // below would test a different response.
    ASSERT_TRUE(peer.requests[1].useCandidate);
    ZetSocketAddress elsewhere;
    ZetSocketAddressConstructFromString(&elsewhere, "127.0.0.1:9");
    ZetLogCapture log;
    ASSERT_TRUE(peer.respond(peer.requests[1], side.host(), elsewhere));
    ASSERT_TRUE(settle([&] { return side.pair()->state != ZET_ICE_PAIR_NOMINATING; }));
    EXPECT_EQ(side.pair()->state, uint32_t(ZET_ICE_PAIR_FAILED));
    EXPECT_EQ(side.stream->component(1)->selectedPair, nullptr);
    size_t mismatch = 0;
    // rfind with position 0 matches only at the start of the line, so the level and the module are
    // compared along with the text.
    for (const std::string &line : log.lines())
        mismatch += line.rfind("WARNING|ZetIce|Mapped address 127.0.0.1:9 in nomination response does not match", 0) == 0;
    EXPECT_EQ(mismatch, 1u);
    ASSERT_TRUE(settle([&] { return side.stream->checkingReports == 1; }));
    EXPECT_FALSE(side.stream->checkingSuccess);
}

// The controlled side: a nomination for a pair whose check is still running
// selects it when the check succeeds.
TEST_F(IceNomination, ControlledSideSelectsANominatedPairWhenItsCheckSucceeds) {
    IceAgentWithPeers side(network_, 1, false);
    IceRawPeer peer(network_);
    ASSERT_TRUE(side.checkSilentPeer(peer));
    IceRequestPlan nominate;
    nominate.roleAttribute = ZET_STUN_ATTRIBUTE_ICE_CONTROLLING;
    nominate.useCandidate = true;
    ASSERT_TRUE(peer.send(nominate, side.host()));
    // The agent's answer shows that it has processed the nomination, so the pair can be examined
    // now.
    ASSERT_TRUE(peer.awaitAnswers(1));
    ZetIceCandidatePair *pair = side.pair();
    // The nomination is remembered on the pair, whose state stays unchanged until its own check is
    // answered.
    EXPECT_TRUE(pair->nominatedByPeer);
    EXPECT_EQ(pair->state, uint32_t(ZET_ICE_PAIR_IN_PROGRESS));
    ASSERT_TRUE(peer.respond(peer.requests[0], side.host(), side.host()));
    ASSERT_TRUE(settle([&] { return pair->state == ZET_ICE_PAIR_SELECTED; }));
    ASSERT_TRUE(settle([&] { return side.stream->checkingReports == 1; }));
    EXPECT_TRUE(side.stream->checkingSuccess);
}

// A later nomination of a working pair replaces the selection only with a
// higher pair priority.
TEST_F(IceNomination, ReselectionOnlyForAHigherPair) {
    struct Case {
        const char *name;
        int first, second; // peers in the order they nominate: 0 has the higher priority
    };
    // The numbers index both the peers and the pairs. With 1, 0 the selection moves from pair 1 to
    // pair 0; with 0, 1 it starts at pair 0 and stays there. Both cases end alike, so the closing
    // checks need no case distinction.
    const Case cases[] = {{"higher replaces lower", 1, 0}, {"lower leaves higher", 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IceAgentWithPeers side(network_, 1, false);
        IceRawPeer high(network_), low(network_);
        IceRawPeer *peers[] = {&high, &low};
        ASSERT_TRUE(side.knowPeer(high));
        low.talkTo(side.agent.session());
        ASSERT_TRUE(side.signal(1, {&high, &low}));
        ASSERT_TRUE(side.stream->startChecking());
        network_.advance(ZET_ICE_PACING_INTERVAL);
        // Both checks must have succeeded before the first nomination, otherwise it would only be
        // remembered until the check ends and not select at once.
        ASSERT_TRUE(settle([&] { return side.stream->component(1)->succeededCount == 2; }));
        IceRequestPlan nominate;
        nominate.roleAttribute = ZET_STUN_ATTRIBUTE_ICE_CONTROLLING;
        nominate.useCandidate = true;
        ASSERT_TRUE(peers[c.first]->send(nominate, side.host()));
        ASSERT_TRUE(peers[c.first]->awaitAnswers(1));
        EXPECT_EQ(side.stream->component(1)->selectedPair, side.pair(1, size_t(c.first)));
        ASSERT_TRUE(peers[c.second]->send(nominate, side.host()));
        ASSERT_TRUE(peers[c.second]->awaitAnswers(1));
        EXPECT_EQ(side.stream->component(1)->selectedPair, side.pair(1, 0)) << "the higher pair ends selected";
        // In the first case pair 1 falls back from selected to succeeded, in the second it was
        // never selected. The count of 1 shows that a replacement does not add to it.
        EXPECT_EQ(side.pair(1, 1)->state, uint32_t(ZET_ICE_PAIR_SUCCEEDED));
        EXPECT_EQ(side.stream->component(1)->selectedCount, 1u);
    }
}

// Ten seconds after completion only the selected pair and its candidates are
// left; a request arriving afterwards is answered but not acted on.
TEST_F(IceNomination, UnselectedPartsCloseAfterTheCloseDelay) {
    IceAgentWithPeers side(network_);
    IceRawPeer best(network_), other(network_), late(network_);
    ASSERT_TRUE(side.knowPeer(best));
    other.talkTo(side.agent.session());
    late.talkTo(side.agent.session());
    ASSERT_TRUE(side.signal(1, {&best, &other}));
    ASSERT_TRUE(side.stream->startChecking());
    ASSERT_TRUE(settle([&] { return side.stream->checkingReports == 1; }));
    ZetIceComponent *component = side.stream->component(1);
    // The losing pair is still listed although its check was stopped; removing it is left to the
    // delayed close.
    EXPECT_EQ(ZetVector_ZetIceCandidatePairPtrSize(&component->checks), 2u);
    // Ends 100 ms before the delay runs out; the following 200 ms end 100 ms after it.
    network_.advance(ZET_ICE_CLOSE_DELAY - 100 * kIceMs);
    EXPECT_FALSE(component->closed);
    network_.advance(200 * kIceMs);
    ASSERT_TRUE(component->closed);
    ASSERT_EQ(ZetVector_ZetIceCandidatePairPtrSize(&component->checks), 1u);
    EXPECT_EQ(component->checks.begin[0], component->selectedPair);
    EXPECT_EQ(ZetVector_ZetIceRemoteCandidatePtrSize(&component->remoteCandidates), 1u);
    EXPECT_EQ(ZetVector_ZetIceLocalCandidatePtrSize(&component->localCandidates), 1u);
    EXPECT_EQ(ZetVector_ZetIceValidPairPtrSize(&component->validPairs), 1u);
    EXPECT_EQ(component->checkCount, 1u);

    ZetLogCapture log;
    // late was never signalled as a candidate, so acting on its request would show up as a second
    // remote candidate. The count below must stay at 1.
    ASSERT_TRUE(late.send(IceRequestPlan{}, side.host()));
    ASSERT_TRUE(late.awaitAnswers(1));
    EXPECT_EQ(late.answers[0].messageClass, ZET_STUN_CLASS_SUCCESS_RESPONSE);
    EXPECT_EQ(ZetVector_ZetIceRemoteCandidatePtrSize(&component->remoteCandidates), 1u);
    size_t refused = 0;
    for (const std::string &line : log.lines())
        refused += line.find("unselected candidates already closed") != std::string::npos;
    EXPECT_EQ(refused, 1u);
    ASSERT_TRUE(ZetIceMediaStreamSend(&side.stream->stream, 1, "still", 5)) << "the selected pair still works";
}

// A component whose only check times out fails the stream once nothing is pending.
TEST_F(IceNomination, ComponentWithoutAWorkingPairFailsTheStream) {
    IceAgentWithPeers side(network_, 2);
    IceRawPeer rtp(network_), rtcp(network_);
    ASSERT_TRUE(side.knowPeer(rtp));
    rtcp.talkTo(side.agent.session());
    rtcp.answerRequests = false;
    ASSERT_TRUE(side.signal(1, {&rtp}) && side.signal(2, {&rtcp}, "R2"));
    ASSERT_TRUE(side.stream->startChecking());
    ASSERT_TRUE(network_.runUntil([&] { return side.stream->checkingReports > 0; }, 20 * kIceSeconds,
                                  100 * kIceMs));
    EXPECT_EQ(side.stream->checkingReports, 1);
    EXPECT_FALSE(side.stream->checkingSuccess);
    // Component 1 has found its pair, yet one component without a pair is enough to fail the whole
    // stream.
    EXPECT_NE(side.stream->component(1)->selectedPair, nullptr);
    EXPECT_EQ(side.stream->component(2)->selectedPair, nullptr);
    EXPECT_GE(network_.now() - ZetTestClock::kStart, 7 * kIceSeconds) << "only after the retransmissions ran out";
}

// A stream that waits for the peer (for its nomination, or for its request
// after the peer refused a check with 487) reports failure at the checking
// timeout, counted from the start of checks, when the peer stays silent.
TEST_F(IceNomination, WaitingForThePeerEndsAtTheCheckingTimeout) {
    struct Case {
        const char *name;
        bool controlling;
        uint16_t answer; // to the agent's check: 0 success, else the error code
        uint32_t state;  // of the pair while the stream waits
    };
    const Case cases[] = {
        {"controlled, never nominated", false, 0, ZET_ICE_PAIR_SUCCEEDED},
        {"controlling, refused with 487", true, 487, ZET_ICE_PAIR_FAILED},
        {"controlled, refused with 487", false, 487, ZET_ICE_PAIR_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IceAgentWithPeers side(network_, 1, c.controlling);
        IceRawPeer peer(network_);
        side.agent.session()->checkingTimeout = 30 * kIceSeconds;
        const ZetTime start = network_.now();
        ASSERT_TRUE(side.checkSilentPeer(peer));
        ASSERT_TRUE(peer.respond(peer.requests[0], side.host(), side.host(), c.answer));
        // In the 487 cases the pair has failed but the stream has not: no report may come yet,
        // because a request from the peer could still lead to a working pair.
        ASSERT_TRUE(settle([&] { return side.pair()->state == c.state; }));
        // After 29.999 s there must be no report, and one millisecond later exactly one. This
        // relies on the set-up and settle() leaving the clock alone, which the comparison with
        // start confirms.
        network_.advance(30 * kIceSeconds - kIceMs);
        EXPECT_EQ(side.stream->checkingReports, 0) << "still waiting just before the timeout";
        network_.advance(kIceMs);
        EXPECT_EQ(side.stream->checkingReports, 1);
        EXPECT_FALSE(side.stream->checkingSuccess);
        EXPECT_EQ(network_.now() - start, 30 * kIceSeconds);
        network_.advance(60 * kIceSeconds);
        EXPECT_EQ(side.stream->checkingReports, 1);
    }
}

// Aborting (the session-wide checking's rollback) stops pending checks and
// working pairs alike and reports the stream as failed.
TEST_F(IceNomination, AbortStopsEverythingAndReportsFailure) {
    // The agent is controlled and no peer nominates, so pair 0 stays succeeded without being
    // selected. The abort thus meets one working and one pending pair.
    IceAgentWithPeers side(network_, 1, false);
    IceRawPeer answering(network_), silent(network_);
    ASSERT_TRUE(side.knowPeer(answering));
    silent.talkTo(side.agent.session());
    silent.answerRequests = false;
    ASSERT_TRUE(side.signal(1, {&answering, &silent}));
    ASSERT_TRUE(side.stream->startChecking());
    network_.advance(ZET_ICE_PACING_INTERVAL);
    ASSERT_TRUE(settle([&] { return side.pair(1, 0)->state == ZET_ICE_PAIR_SUCCEEDED; }));
    ASSERT_EQ(side.pair(1, 1)->state, uint32_t(ZET_ICE_PAIR_IN_PROGRESS));
    // Nothing is pumped before the results are read, so the abort must fail both pairs and call
    // back before it returns.
    ZetIceMediaStreamAbortChecks(&side.stream->stream);
    EXPECT_EQ(side.pair(1, 0)->state, uint32_t(ZET_ICE_PAIR_FAILED));
    EXPECT_EQ(side.pair(1, 1)->state, uint32_t(ZET_ICE_PAIR_FAILED));
    EXPECT_EQ(side.stream->checkingReports, 1);
    EXPECT_FALSE(side.stream->checkingSuccess);
    const size_t before = silent.requests.size();
    // The count was taken after the abort, so a retransmission timer still firing within this
    // second would show as an extra request.
    network_.advance(kIceSeconds);
    EXPECT_EQ(silent.requests.size(), before) << "no retransmission of a stopped check";
}

// Without ICE the default candidates are connected and selected at once, and
// packets from other sources are still delivered.
TEST_F(IceNomination, WithoutIceTheDefaultCandidatesAreConnected) {
    IceTestAgent a(network_), b(network_, false);
    IceTestStream *sa = a.addStream(2), *sb = b.addStream(2);
    ASSERT_TRUE(sa && sb && sa->startGathering() && sb->startGathering());
    for (auto [from, to] : {std::pair{sa, sb}, std::pair{sb, sa}}) {
        // Null credentials tell the stream that the other side does not use ICE.
        ASSERT_TRUE(ZetIceMediaStreamSetRemoteIceState(&to->stream, nullptr, nullptr, ZET_FALSE));
        for (uint32_t c = 1; c <= 2; ++c) {
            ZetVector_ZetTransportAddress candidates;
            ZetVector_ZetTransportAddressConstructDefault(&candidates, network_.allocator());
            ASSERT_TRUE(ZetIceMediaStreamGetLocalCandidates(&from->stream, c, &candidates, ZET_TRUE));
            ASSERT_TRUE(ZetIceMediaStreamSetRemoteAddresses(&to->stream, c, &candidates));
            ZetVector_ZetTransportAddressDestruct(&candidates);
        }
    }
    ASSERT_TRUE(sa->startChecking() && sb->startChecking());
    // No socket or timer has been served since the start, so both reports must have come from
    // inside startChecking().
    for (IceTestStream *s : {sa, sb}) {
        EXPECT_EQ(s->checkingReports, 1);
        EXPECT_TRUE(s->checkingSuccess);
    }
    // The two directions use different components, so a mix-up of component numbers would show in
    // the received entries.
    ASSERT_TRUE(ZetIceMediaStreamSend(&sa->stream, 2, "rtcp", 4));
    ASSERT_TRUE(ZetIceMediaStreamSend(&sb->stream, 1, "rtp", 3));
    ASSERT_TRUE(settle([&] { return sa->received.size() == 1 && sb->received.size() == 1; }));
    EXPECT_EQ(sb->received[0], (std::pair<uint32_t, std::string>{2, "rtcp"}));
    EXPECT_EQ(sa->received[0], (std::pair<uint32_t, std::string>{1, "rtp"}));

    // A stranger's packet is delivered with a warning.
    ZetSocket stranger;
    ZetSocketAddress any;
    ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
    ASSERT_NE(ZetSocketConstructUdpBound(&stranger, &any), nullptr);
    ZetLogCapture log;
    ZetSizeT sent = 0;
    // The packet goes to the local address of a's selected pair, whose remote end is b. The
    // stranger has a port of its own, so its source address cannot match.
    const ZetSocketAddress target = sa->component(1)->selectedPair->local->address.socketAddress;
    ZetSocketSendTo(&stranger, "odd", 3, 0, &sent, &target);
    EXPECT_TRUE(settle([&] { return sa->received.size() == 2; }));
    ZetSocketDestruct(&stranger);
    size_t warned = 0;
    for (const std::string &line : log.lines())
        warned += line.rfind("WARNING|ZetIce|Non-STUN packet arrived from remote address", 0) == 0;
    EXPECT_EQ(warned, 1u);
}

} // namespace
