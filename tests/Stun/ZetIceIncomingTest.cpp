// Answering the peer's Binding Requests: every refusal code, role conflicts,
// peer-reflexive learning, triggered checks and the replay of requests that
// came before checks started. A hand-driven peer sends the requests over
// loopback UDP; the agent's clock is the test clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZetIceCheckTestSupport.h"
#include "support/ZetLogCapture.h"

namespace {

// One row of the table: the plan describes the request the raw peer sends, and code and reason
// describe the answer. The reason is compared for refusals only, so the accepted row can leave it
// empty.
struct AnswerCase {
    const char *name;
    IceRequestPlan plan;
    uint16_t code; // 0: success
    const char *reason;
};

// Each row starts from a default plan, which the first row shows to be acceptable, and most rows
// change one thing, so the refusal can be put down to that change. A new row should keep to this
// unless it tests which of two faults is reported first.
std::vector<AnswerCase> AnswerCases() {
    std::vector<AnswerCase> cases;
    // The change parameter is auto because each lambda has its own type. It edits the plan inside
    // the local case before that case is copied into the table, so rows cannot affect one another.
    auto add = [&](const char *name, uint16_t code, const char *reason, auto change) {
        AnswerCase c{name, IceRequestPlan{}, code, reason};
        change(c.plan);
        cases.push_back(c);
    };
    add("accepted", 0, "", [](IceRequestPlan &) {});
    add("other method", 400, "Unsupported request method", [](IceRequestPlan &s) { s.method = 0x0003; });
    add("no priority", 400, "Missing PRIORITY attribute", [](IceRequestPlan &s) { s.priorityCount = 0; });
    add("no username", 401, "USERNAME required", [](IceRequestPlan &s) { s.withUsername = false; });
    add("no integrity", 401, "MESSAGE-INTEGRITY required", [](IceRequestPlan &s) { s.withIntegrity = false; });
    // The two types lie on either side of 0x8000, where STUN separates attributes a receiver must
    // understand from those it may ignore. The refusal is still expected to list both, in the
    // order they are given here.
    add("unknown attribute", 420, "Unsupported attributes",
        [](IceRequestPlan &s) { s.extraAttributes = {0x0042, 0x8055}; });
    add("wrong key", 431, "Integrity Check Failure", [](IceRequestPlan &s) { s.key = "not-the-agents-password"; });
    // This username fails on its form. The next row has a colon but the wrong half before it, so
    // both give 436 and only the reason tells them apart.
    add("no colon", 436, "USERNAME missing colon (not a ufrag pair)", [](IceRequestPlan &s) { s.username = "abcd"; });
    add("wrong local ufrag", 436, "Incorrect local ufrag", [](IceRequestPlan &s) { s.username = "zzzz:peer"; });
    // Two faults at once fix the order of the checks: the bad username alone gives 436, as in the
    // row above, so a 420 here means unknown attributes are looked at before the fragments.
    add("unknown attribute after a bad username", 420, "Unsupported attributes", [](IceRequestPlan &s) {
        s.username = "zzzz:peer";
        s.extraAttributes = {0x0042};
    });
    return cases;
}

class IceIncoming : public ::testing::Test {
  protected:
    // Declared before the network, which is built from it: members are constructed in this order
    // and destroyed in reverse, so the allocator outlives the network.
    ZetTestAllocator allocator_;
    IceTestNetwork network_{allocator_};
};

// Each refusal carries its code and reason and is signed with the local password.
TEST_F(IceIncoming, EachRefusalHasItsCodeAndReason) {
    // A new agent and peer for each row keep answers[0] tied to that row's request. A failing
    // ASSERT leaves the whole test, so the rows after it do not run.
    for (const AnswerCase &c : AnswerCases()) {
        SCOPED_TRACE(c.name);
        IceAgentWithPeers side(network_);
        IceRawPeer peer(network_);
        ASSERT_TRUE(peer.constructed());
        ASSERT_TRUE(side.knowPeer(peer));
        ASSERT_TRUE(peer.send(c.plan, side.host()));
        ASSERT_TRUE(peer.awaitAnswers(1));
        const IceSeenMessage &answer = peer.answers[0];
        // Checked before success and refusal part ways, so it also covers requests that came
        // without a username or integrity, or with the wrong key.
        EXPECT_TRUE(answer.integrityValid);
        if (c.code == 0) {
            EXPECT_EQ(answer.messageClass, ZET_STUN_CLASS_SUCCESS_RESPONSE);
            ASSERT_TRUE(answer.hasMapped);
            // Nothing translates addresses on loopback, so the mapped address must be exactly the
            // one the peer's socket is bound to.
            EXPECT_TRUE(ZetSocketAddressEqual(&answer.mapped, &peer.socketAddress()));
            continue;
        }
        EXPECT_EQ(answer.messageClass, ZET_STUN_CLASS_ERROR_RESPONSE);
        EXPECT_EQ(answer.errorCode, c.code);
        EXPECT_EQ(answer.reason, c.reason);
        if (c.code == 420) {
            std::vector<uint16_t> expected = c.plan.extraAttributes;
            EXPECT_EQ(answer.unknownAttributes, expected) << "every unknown type, those from 0x8000 up included";
        }
    }
}

// The stranger addresses the agent correctly but brings its own fragment, \"strn\", where \"peer\"
// was signalled. Both fragment errors carry 436, so the reason is what shows that the remote half
// was refused and the local half passed.
TEST_F(IceIncoming, RemoteFragmentMustBeTheSignalledOne) {
    IceAgentWithPeers side(network_);
    IceRawPeer peer(network_), stranger(network_, "strn");
    ASSERT_TRUE(side.knowPeer(peer));
    stranger.talkTo(side.agent.session());
    ASSERT_TRUE(stranger.send(IceRequestPlan{}, side.host()));
    ASSERT_TRUE(stranger.awaitAnswers(1));
    EXPECT_EQ(stranger.answers[0].errorCode, 436);
    EXPECT_EQ(stranger.answers[0].reason, "Incorrect remote ufrag");
}

TEST_F(IceIncoming, RepeatedPriorityIsLoggedAndTheLaterWins) {
    IceAgentWithPeers side(network_);
    IceRawPeer peer(network_);
    ASSERT_TRUE(side.knowPeer(peer));
    // Checks must be running before the request is sent: one that comes earlier is only queued,
    // and no remote candidate would be there to inspect.
    ASSERT_TRUE(side.stream->startChecking());
    ZetLogCapture log;
    IceRequestPlan plan;
    plan.priorityCount = 2; // priority, then priority + 1
    ASSERT_TRUE(peer.send(plan, side.host()));
    ASSERT_TRUE(peer.awaitAnswers(1));
    EXPECT_EQ(peer.answers[0].messageClass, ZET_STUN_CLASS_SUCCESS_RESPONSE);
    size_t repeated = 0;
    // Each line adds 0 or 1, so this counts lines holding the text wherever it stands in them.
    // Exactly one is expected for the one request with two priorities.
    for (const std::string &line : log.lines())
        repeated += line.find("has multiple PRIORITY attributes.") != std::string::npos;
    EXPECT_EQ(repeated, 1u);
    ZetIceComponent *component = side.stream->component(1);
    // No candidate has been signalled, so the single entry comes from the request's source and its
    // priority shows which of the two attributes was used.
    ASSERT_EQ(ZetVector_ZetIceRemoteCandidatePtrSize(&component->remoteCandidates), 1u);
    uint32_t priority = 0;
    ZetTransportAddressGetPriority(&component->remoteCandidates.begin[0]->address, &priority);
    EXPECT_EQ(priority, plan.priority + 1);
}

// Role conflicts: the greater (or equal) tie-breaker answers 487 and keeps its
// role; the smaller one takes the other role and answers with success.
TEST_F(IceIncoming, RoleConflictIsSettledByTheTieBreaker) {
    struct Case {
        const char *name;
        bool controlling;
        // The role attribute the peer puts in its request. A conflict arises when it names the
        // role the agent already has; 0 stands for a request that claims no role.
        uint16_t claimed;
        uint64_t peerTieBreaker; // the agent's is 100
        uint16_t code;
        bool controllingAfter;
    };
    // With the agent at 100, a peer at 99 or 100 is refused and one at 101 makes the agent switch.
    // The last two rows also use 101 but expect no switch, so a greater tie-breaker alone must not
    // change the role.
    const Case cases[] = {
        {"both controlling, agent greater", true, ZET_STUN_ATTRIBUTE_ICE_CONTROLLING, 99, 487, true},
        {"both controlling, equal", true, ZET_STUN_ATTRIBUTE_ICE_CONTROLLING, 100, 487, true},
        {"both controlling, peer greater", true, ZET_STUN_ATTRIBUTE_ICE_CONTROLLING, 101, 0, false},
        {"both controlled, agent greater", false, ZET_STUN_ATTRIBUTE_ICE_CONTROLLED, 99, 487, false},
        {"both controlled, peer greater", false, ZET_STUN_ATTRIBUTE_ICE_CONTROLLED, 101, 0, true},
        {"no conflict", true, ZET_STUN_ATTRIBUTE_ICE_CONTROLLED, 101, 0, true},
        {"no role claimed", true, 0, 101, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IceAgentWithPeers side(network_, 1, c.controlling);
        IceRawPeer peer(network_);
        ASSERT_TRUE(side.knowPeer(peer));
        // Set before the request goes out, so that the table's 99, 100 and 101 fall just below, on
        // and just above the agent's value.
        side.agent.session()->tieBreaker = 100;
        IceRequestPlan plan;
        plan.roleAttribute = c.claimed;
        plan.tieBreaker = c.peerTieBreaker;
        ASSERT_TRUE(peer.send(plan, side.host()));
        ASSERT_TRUE(peer.awaitAnswers(1));
        // Compared for the successful rows too, where the error code is expected to be 0.
        EXPECT_EQ(peer.answers[0].errorCode, c.code);
        if (c.code == 487) {
            EXPECT_EQ(peer.answers[0].reason, "Role Conflict");
        }
        EXPECT_EQ(ZetIceMediaStreamIsControlling(&side.stream->stream) != 0, c.controllingAfter);
    }
}

// A request from an unknown source teaches a peer-reflexive remote candidate
// ("*P0", then "*P1" across the session's streams) and triggers its check at once.
TEST_F(IceIncoming, UnknownSourceIsLearnedAndItsCheckStartsAtOnce) {
    IceTestAgent agent(network_);
    IceTestStream *first = agent.addStream(1);
    IceTestStream *second = agent.addStream(1);
    IceRawPeer peer(network_);
    // Both streams are given the same peer's fragment and password but no candidates, so the
    // peer's address is unknown to each of them when its request arrives.
    for (IceTestStream *s : {first, second}) {
        ASSERT_TRUE(s->startGathering());
        peer.talkTo(agent.session());
        ASSERT_TRUE(ZetIceMediaStreamSetRemoteIceState(&s->stream, peer.fragment(), peer.password(), ZET_FALSE));
        ASSERT_TRUE(s->startChecking());
    }
    const char *expected[] = {"*P0", "*P1"};
    // Runs across both streams and picks the expected foundation, the priority and the answer. The
    // peer's answers pile up in one list, so the second stream's answer is answers[1].
    int index = 0;
    for (IceTestStream *s : {first, second}) {
        SCOPED_TRACE(expected[index]);
        ZetIceComponent *component = s->component(1);
        // Each stream has its own local address, and sending there is what decides which stream
        // learns the candidate.
        ZetSocketAddress host = component->localCandidates.begin[0]->address.socketAddress;
        // Taken before sending, because the peer's request list already holds the first stream's
        // check when the second stream's turn comes.
        const size_t before = peer.requests.size();
        IceRequestPlan plan;
        // The streams get different values, 1845501000 and 1845501001, so a priority carried over
        // from the other stream's request would show.
        plan.priority = 1845501000u + uint32_t(index);
        ASSERT_TRUE(peer.send(plan, host));
        ASSERT_TRUE(peer.awaitAnswers(size_t(index) + 1));
        EXPECT_EQ(peer.answers[size_t(index)].messageClass, ZET_STUN_CLASS_SUCCESS_RESPONSE);
        ASSERT_EQ(ZetVector_ZetIceRemoteCandidatePtrSize(&component->remoteCandidates), 1u);
        ZetIceRemoteCandidate *learned = component->remoteCandidates.begin[0];
        EXPECT_TRUE(learned->learned);
        EXPECT_STREQ(ZetIceFoundation(&learned->address), expected[index]);
        uint32_t type = 0, priority = 0;
        ZetTransportAddressGetCandidateType(&learned->address, &type);
        ZetTransportAddressGetPriority(&learned->address, &priority);
        EXPECT_EQ(type, uint32_t(ZET_TRANSPORT_ADDRESS_TYPE_PEER_REFLEXIVE));
        EXPECT_EQ(priority, plan.priority);
        EXPECT_EQ(learned->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_VALID));
        ASSERT_EQ(ZetVector_ZetIceCandidatePairPtrSize(&component->checks), 1u);
        // Triggered, not paced: the check reaches the peer with the clock standing still.
        ASSERT_TRUE(peer.awaitRequests(before + 1));
        // A username names the receiver's fragment first and the sender's second, so the agent's
        // check starts with \"peer\", the reverse of the order in the requests the peer sends.
        EXPECT_EQ(peer.requests.back().username, std::string("peer:") + ZetStringCStr(&agent.session()->usernameFragment));
        EXPECT_TRUE(peer.requests.back().integrityValid);
        ++index;
    }
}

// What a request does to the pair it names, by the pair's state.
TEST_F(IceIncoming, TriggeredCheckByPairState) {
    struct Case {
        const char *name;
        uint32_t state; // forced before the request
        size_t newRequests; // checks the peer sees with the clock standing still
        // Whether the new request repeats the first check's transaction ID, which marks a
        // retransmission and not a new check. It is ignored when no new request is expected.
        bool sameTransaction;
        uint32_t stateAfter;
    };
    const Case cases[] = {
        {"frozen starts", ZET_ICE_PAIR_FROZEN, 1, false, ZET_ICE_PAIR_SUCCEEDED},
        {"waiting starts", ZET_ICE_PAIR_WAITING, 1, false, ZET_ICE_PAIR_SUCCEEDED},
        {"failed restarts", ZET_ICE_PAIR_FAILED, 1, false, ZET_ICE_PAIR_SUCCEEDED},
        {"in progress retransmits", ZET_ICE_PAIR_IN_PROGRESS, 1, true, ZET_ICE_PAIR_IN_PROGRESS},
        {"succeeded does nothing", ZET_ICE_PAIR_SUCCEEDED, 0, false, ZET_ICE_PAIR_SUCCEEDED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The agent is controlled here and the request below claims the controlling role, so no
        // role conflict disturbs the pair.
        IceAgentWithPeers side(network_, 1, false);
        IceRawPeer peer(network_);
        ASSERT_TRUE(side.knowPeer(peer));
        ASSERT_TRUE(side.signal(1, {&peer}));
        // The peer stays silent at first, so the check sent at the start is still in progress when
        // the row forces its own state.
        peer.answerRequests = false;
        ASSERT_TRUE(side.stream->startChecking()); // the first check goes out at once
        ASSERT_TRUE(peer.awaitRequests(1));
        ZetIceCandidatePair *pair = side.pair();
        ASSERT_NE(pair, nullptr);
        {
            // The test changes the pair directly, so it holds the session's lock meanwhile. The
            // inner scope releases it before the peer sends its request.
            ZetMutexGuard lock(&side.stream->stream.session->lock);
            // The in-progress row is left alone because its retransmission needs the first check's
            // transaction. The other rows stop that check before the new state is set.
            if (c.state != ZET_ICE_PAIR_IN_PROGRESS) {
                ZetIceCandidatePairStop(&side.stream->stream, pair);
                pair->context.kind = ZET_ICE_CONTEXT_CHECK;
                ZetIceCandidatePairChangeState(pair, c.state);
            }
        }
        // The in-progress row keeps the peer silent, since an answer would move the pair on from
        // the state the row expects to find.
        peer.answerRequests = c.stateAfter == ZET_ICE_PAIR_SUCCEEDED;
        IceRequestPlan plan;
        plan.roleAttribute = ZET_STUN_ATTRIBUTE_ICE_CONTROLLING;
        ASSERT_TRUE(peer.send(plan, side.host()));
        ASSERT_TRUE(peer.awaitAnswers(1));
        // The awaited answer does not prove that no check was sent, so the network is run once
        // more. The succeeded row depends on this, as it has no request to wait for.
        network_.pump();
        // The first check counts as well: a restarted pair shows two requests in all, a succeeded
        // one still just one.
        ASSERT_EQ(peer.requests.size(), 1 + c.newRequests);
        if (c.newRequests > 0) {
            EXPECT_EQ(peer.requests.back().transactionId == peer.requests.front().transactionId, c.sameTransaction);
        }
        EXPECT_EQ(pair->state, c.stateAfter);
    }
}

TEST_F(IceIncoming, RequestsBeforeChecksAreAnsweredAndReplayedWhenChecksStart) {
    IceAgentWithPeers side(network_);
    IceRawPeer peer(network_), other(network_, "othr");
    peer.talkTo(side.agent.session());
    other.talkTo(side.agent.session());
    // Before the remote state is known any remote fragment is accepted and queued.
    ASSERT_TRUE(peer.send(IceRequestPlan{}, side.host()));
    ASSERT_TRUE(other.send(IceRequestPlan{}, side.host()));
    ASSERT_TRUE(peer.awaitAnswers(1) && other.awaitAnswers(1));
    EXPECT_EQ(peer.answers[0].messageClass, ZET_STUN_CLASS_SUCCESS_RESPONSE);
    EXPECT_EQ(other.answers[0].messageClass, ZET_STUN_CLASS_SUCCESS_RESPONSE);
    ZetIceComponent *component = side.stream->component(1);
    EXPECT_EQ(ZetVector_ZetIcePendingRequestPtrSize(&component->pendingRequests), 2u);
    EXPECT_TRUE(peer.requests.empty()) << "nothing acted on yet";

    // This settles \"peer\" as the signalled fragment while both requests wait in the queue, so
    // the one from \"othr\" was accepted on arrival but no longer matches on replay.
    ASSERT_TRUE(side.knowPeer(peer));
    // The replay happens inside startChecking, so the capture has to be in place before that call.
    ZetLogCapture log;
    ASSERT_TRUE(side.stream->startChecking());
    // The queue is emptied of both requests, the ignored one included, so nothing is left to be
    // replayed a second time.
    EXPECT_EQ(ZetVector_ZetIcePendingRequestPtrSize(&component->pendingRequests), 0u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Ignoring triggered check: STUN remote uFrag was \"othr\", signaled "
                                             "remote uFrag is \"peer\"."),
              1u);
    ASSERT_TRUE(peer.awaitRequests(1)) << "the replayed request triggers its check";
    EXPECT_TRUE(other.requests.empty());
    ASSERT_EQ(ZetVector_ZetIceRemoteCandidatePtrSize(&component->remoteCandidates), 1u);
}

TEST_F(IceIncoming, UseCandidateToAControllingStreamIsIgnored) {
    IceAgentWithPeers side(network_);
    IceRawPeer peer(network_);
    ASSERT_TRUE(side.knowPeer(peer));
    ASSERT_TRUE(side.signal(1, {&peer}));
    ASSERT_TRUE(side.stream->startChecking());
    ZetLogCapture log;
    IceRequestPlan plan;
    plan.useCandidate = true;
    ASSERT_TRUE(peer.send(plan, side.host()));
    ASSERT_TRUE(peer.awaitAnswers(1));
    // The flag is dropped but the request itself stands: the peer gets a success, the log a
    // warning, and the pair no nomination.
    EXPECT_EQ(peer.answers[0].messageClass, ZET_STUN_CLASS_SUCCESS_RESPONSE);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Received USE-CANDIDATE attribute when we're the controlling agent!"),
              1u);
    EXPECT_FALSE(side.pair()->nominatedByPeer);
}

// Every unknown source adds a remote candidate and a pair: a flood stops at the bound.
TEST_F(IceIncoming, LearnedCandidatesStopAtTheCheckListBound) {
    IceAgentWithPeers side(network_);
    // Lowered before checks start so that five sources are enough to pass it: three become
    // candidates with a pair each, and the last two get an answer but leave no trace in the lists.
    side.agent.session()->maxChecksPerComponent = 3;
    IceRawPeer first(network_);
    ASSERT_TRUE(side.knowPeer(first));
    ASSERT_TRUE(side.stream->startChecking());
    std::vector<std::unique_ptr<IceRawPeer>> peers;
    for (int i = 0; i < 5; ++i) {
        // Each peer has its own socket and so its own source address. The vector keeps them all
        // alive, so no port is freed and used again by a later peer, which would look like a known
        // source.
        peers.push_back(std::make_unique<IceRawPeer>(network_));
        peers.back()->talkTo(side.agent.session());
        ASSERT_TRUE(peers.back()->send(IceRequestPlan{}, side.host()));
        // Waiting for each answer before the next peer sends makes the requests arrive one at a
        // time.
        ASSERT_TRUE(peers.back()->awaitAnswers(1));
        EXPECT_EQ(peers.back()->answers[0].messageClass, ZET_STUN_CLASS_SUCCESS_RESPONSE) << "still answered";
    }
    ZetIceComponent *component = side.stream->component(1);
    EXPECT_EQ(ZetVector_ZetIceRemoteCandidatePtrSize(&component->remoteCandidates), 3u);
    EXPECT_EQ(component->checkCount, 3u);
}

// Candidates signalled while checks run are kept when the list is full; the
// update still succeeds and the pairs that do not fit are logged.
TEST_F(IceIncoming, SignalledCandidatesBeyondTheBoundAreKeptUnpaired) {
    IceAgentWithPeers side(network_);
    side.agent.session()->maxChecksPerComponent = 2;
    IceRawPeer first(network_);
    ASSERT_TRUE(side.knowPeer(first));
    ASSERT_TRUE(side.signal(1, {&first}));
    ASSERT_TRUE(side.stream->startChecking());
    std::vector<std::unique_ptr<IceRawPeer>> peers;
    // Plain pointers for the signal call; the vector above owns the peers and must outlive their
    // use here.
    std::vector<IceRawPeer *> later;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<IceRawPeer>(network_));
        later.push_back(peers.back().get());
    }
    ZetLogCapture log;
    EXPECT_TRUE(side.signal(1, later, "R2"));
    ZetIceComponent *component = side.stream->component(1);
    // One candidate from the first signal and three from the second are all kept, unlike learned
    // ones, which stop at the bound. The first already has a pair, so one more fits under the
    // bound of 2 and the other two each log a line.
    EXPECT_EQ(ZetVector_ZetIceRemoteCandidatePtrSize(&component->remoteCandidates), 4u);
    EXPECT_EQ(component->checkCount, 2u);
    size_t full = 0;
    for (const std::string &line : log.lines())
        full += line.find("is full (2 pairs); not adding") != std::string::npos;
    EXPECT_EQ(full, 2u);
}

} // namespace
