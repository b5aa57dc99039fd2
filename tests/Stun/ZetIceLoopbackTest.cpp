// Two agents in one process, over real UDP and TCP sockets on 127.0.0.1, with
// the pacing, retransmission and nomination timers on the test clock: every
// component of every stream reaches a working, selected pair and carries media
// both ways. Then one agent against an ICE agent nobody on the team wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ZetIceTestSupport.h"
#include "support/ZetTestPeer.h"

namespace {

struct Call {
    ZetTestAllocator allocator;
    IceTestNetwork network{allocator};
    IceTestAgent offerer{network, true};
    IceTestAgent answerer{network, false};
    std::vector<IceTestStream *> offered, answered;

    bool setUp(uint32_t streams, uint32_t components, ZetTransport *transport) {
        if (!prepare(streams, components, transport) || !startChecking())
            return false;
        return network.runUntil([&] {
            for (size_t s = 0; s < offered.size(); ++s)
                if (offered[s]->checkingReports == 0 || answered[s]->checkingReports == 0)
                    return false;
            return true;
        });
    }

    // Streams gathered and signalled both ways, checks not started.
    bool prepare(uint32_t streams, uint32_t components, ZetTransport *transport) {
        for (uint32_t s = 0; s < streams; ++s) {
            offered.push_back(offerer.addStream(components, {transport}));
            answered.push_back(answerer.addStream(components, {transport}));
            if (offered.back() == nullptr || answered.back() == nullptr)
                return false;
            if (!offered.back()->startGathering() || !answered.back()->startGathering())
                return false;
        }
        for (uint32_t s = 0; s < streams; ++s)
            if (!IceTestAgent::Signal(offered[s], answered[s]) || !IceTestAgent::Signal(answered[s], offered[s]))
                return false;
        return true;
    }

    bool startChecking() {
        for (size_t s = 0; s < offered.size(); ++s)
            if (!offered[s]->startChecking() || !answered[s]->startChecking())
                return false;
        return true;
    }

    // Sends one packet each way on every component and waits for all of them.
    bool exchange(const std::string &tag) {
        size_t expected = 0;
        for (size_t s = 0; s < offered.size(); ++s)
            for (uint32_t c = 1; c <= ZetIceMediaStreamGetNumComponents(&offered[s]->stream); ++c) {
                const std::string there = tag + ">" + std::to_string(s) + "/" + std::to_string(c);
                const std::string back = tag + "<" + std::to_string(s) + "/" + std::to_string(c);
                if (!ZetIceMediaStreamSend(&offered[s]->stream, c, there.data(), there.size()) ||
                    !ZetIceMediaStreamSend(&answered[s]->stream, c, back.data(), back.size()))
                    return false;
                ++expected;
            }
        auto arrived = [&](IceTestStream *to, const std::string &arrow) {
            size_t n = 0;
            for (auto &[component, bytes] : to->received)
                n += bytes.rfind(tag + arrow, 0) == 0;
            return n;
        };
        size_t got = 0;
        for (int i = 0; i < 400; ++i) {
            network.pump();
            got = 0;
            for (size_t s = 0; s < offered.size(); ++s)
                got += arrived(answered[s], ">") + arrived(offered[s], "<");
            if (got == 2 * expected)
                break;
        }
        return got == 2 * expected;
    }
};

class IceLoopback : public ::testing::TestWithParam<const char *> {
  protected:
    ZetTransport *transport(Call &call) {
        return std::string(GetParam()) == "UDP" ? call.network.udp() : call.network.tcp();
    }
};

TEST_P(IceLoopback, EveryComponentReachesASucceededPair) {
    Call call;
    ASSERT_TRUE(call.setUp(1, 2, transport(call)));
    for (IceTestStream *s : {call.offered[0], call.answered[0]}) {
        EXPECT_EQ(s->checkingReports, 1);
        EXPECT_TRUE(s->checkingSuccess);
        for (uint32_t c = 1; c <= 2; ++c) {
            SCOPED_TRACE(c);
            EXPECT_GE(s->component(c)->validOrBeyondCount, 1u);
            ASSERT_NE(s->component(c)->selectedPair, nullptr);
            EXPECT_STREQ(ZetIceTypeName(&s->component(c)->selectedPair->local->address), GetParam());
        }
    }
}

TEST_P(IceLoopback, TwoStreamsOfTwoComponentsCarryMediaBothWays) {
    Call call;
    ASSERT_TRUE(call.setUp(2, 2, transport(call)));
    for (size_t s = 0; s < 2; ++s)
        for (IceTestStream *stream : {call.offered[s], call.answered[s]}) {
            EXPECT_TRUE(stream->checkingSuccess);
            EXPECT_TRUE(stream->closedComponents.empty());
        }
    ASSERT_TRUE(call.exchange("first"));
    // Past the close delay only the selected pairs are left, and they still carry media.
    call.network.advance(ZET_ICE_CLOSE_DELAY + kIceSeconds);
    for (size_t s = 0; s < 2; ++s)
        for (uint32_t c = 1; c <= 2; ++c) {
            EXPECT_TRUE(call.offered[s]->component(c)->closed);
            EXPECT_EQ(ZetVector_ZetIceCandidatePairPtrSize(&call.offered[s]->component(c)->checks), 1u);
        }
    ASSERT_TRUE(call.exchange("later"));
    for (size_t s = 0; s < 2; ++s)
        for (auto &[component, bytes] : call.answered[s]->received)
            EXPECT_EQ(bytes.substr(bytes.size() - 3), std::to_string(s) + "/" + std::to_string(component))
                << "each packet arrives on its own stream and component";
}

// A selected TCP connection lost while the streams still check: both agents
// move that component to its other working pair, the other stream keeps its
// selection, and afterwards every component of both streams carries media. The
// offerer nominates only once a component has nothing pending, and each second
// component waits on a check to a listener that never answers, so the streams
// keep checking long enough.
TEST(IceLoopbackTcp, SelectedConnectionLostWhileCheckingIsReplaced) {
    Call call;
    call.offerer.session()->nominateAfterAllChecks = ZET_TRUE;
    ASSERT_TRUE(call.prepare(2, 2, call.network.tcp()));
    ZetSocket silent;
    ZetSocketAddress any, silentAddress;
    ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
    ASSERT_NE(ZetSocketConstructTcpListen(&silent, &any), nullptr);
    ZetSocketGetLocalAddress(&silent, &silentAddress);
    for (IceTestStream *o : call.offered) {
        ZetVector_ZetTransportAddress extra;
        ZetVector_ZetTransportAddressConstructDefault(&extra, call.allocator);
        ZetTransportAddress address;
        ZetTransportAddressConstructFromSocketAddress(&address, call.network.tcp(), &silentAddress);
        ZetTransportAddressSetFoundation(&address, "silent", call.allocator);
        ZetTransportAddressSetPriority(&address, 1);
        ZetTransportAddressSetCandidateType(&address, ZET_TRANSPORT_ADDRESS_TYPE_HOST);
        ZetTransportAddressSetConnectionMode(&address, ZET_TRANSPORT_CONNECTION_MODE_PASSIVE);
        ZetVector_ZetTransportAddressPushBack(&extra, &address);
        ZetTransportAddressDestruct(&address);
        ASSERT_TRUE(ZetIceMediaStreamSetRemoteAddresses(&o->stream, 2, &extra));
        ZetVector_ZetTransportAddressDestruct(&extra);
    }
    ASSERT_TRUE(call.startChecking());
    auto firstComponentsSelected = [&] {
        for (size_t s = 0; s < 2; ++s)
            if (call.offered[s]->component(1)->selectedPair == nullptr ||
                call.answered[s]->component(1)->selectedPair == nullptr)
                return false;
        return true;
    };
    ASSERT_TRUE(call.network.runUntil(firstComponentsSelected, 2 * kIceSeconds));
    IceTestStream *o = call.offered[0], *a = call.answered[0];
    ASSERT_EQ(o->checkingReports, 0) << "component 2 still checks";
    ZetIceCandidatePair *lost = o->component(1)->selectedPair;
    ZetIceCandidatePair *lostThere = a->component(1)->selectedPair;
    ZetIceCandidatePair *kept = call.offered[1]->component(1)->selectedPair;
    ASSERT_TRUE(ZetIceMediaStreamSend(&o->stream, 1, "before", 6));
    call.network.pump();
    ASSERT_EQ(a->received.size(), 1u);

    ZetTransportConnectionShutDown(lost->connection->connection);
    ZetTransportConnectionShutDown(lostThere->connection->connection);
    ASSERT_TRUE(call.network.runUntil([&] {
        ZetIceCandidatePair *now = o->component(1)->selectedPair, *there = a->component(1)->selectedPair;
        return now != nullptr && now != lost && there != nullptr && there != lostThere;
    }, kIceSeconds));
    EXPECT_EQ(o->closedComponents, std::vector<uint32_t>{1});
    EXPECT_EQ(a->closedComponents, std::vector<uint32_t>{1});
    EXPECT_EQ(call.offered[1]->component(1)->selectedPair, kept) << "the other stream keeps its selection";
    EXPECT_TRUE(call.offered[1]->closedComponents.empty());
    ASSERT_TRUE(ZetIceMediaStreamSend(&o->stream, 1, "after", 5));
    ASSERT_TRUE(ZetIceMediaStreamSend(&a->stream, 1, "back", 4));
    call.network.pump();
    EXPECT_EQ(a->received.back(), (std::pair<uint32_t, std::string>{1, "after"}));
    EXPECT_EQ(o->received.back(), (std::pair<uint32_t, std::string>{1, "back"}));

    // The silent checks time out; the second components are nominated and the streams complete.
    ASSERT_TRUE(call.network.runUntil([&] {
        for (size_t s = 0; s < 2; ++s)
            if (call.offered[s]->checkingReports != 1 || call.answered[s]->checkingReports != 1)
                return false;
        return true;
    }, 10 * kIceSeconds, 100 * kIceMs));
    for (size_t s = 0; s < 2; ++s) {
        EXPECT_TRUE(call.offered[s]->checkingSuccess);
        EXPECT_TRUE(call.answered[s]->checkingSuccess);
    }
    EXPECT_TRUE(call.exchange("completed"));
    ZetSocketDestruct(&silent);
}

INSTANTIATE_TEST_SUITE_P(Transports, IceLoopback, ::testing::Values("UDP", "TCP"));

// Two agents that start in the same role settle it by the tie-breaker, the
// greater keeping its role: of two controlling agents the greater stays
// controlling, of two controlled ones the smaller becomes controlling. Whoever
// checks first (and so may have its first check refused with 487), each side
// reports once, a success, with the same path selected on both sides, and
// media flows; nothing more is reported after the checking timeout.
TEST(IceRoleConflict, AgentsInTheSameRoleEachReportOneSuccess) {
    struct Case {
        const char *name;
        bool controlling;     // the role both start in
        uint64_t tieBreaker[2];
        int checksFirst;      // 0 or 1
        int controllingAfter; // the side that ends controlling
    };
    const Case cases[] = {
        {"both controlling, first checker greater", true, {200, 100}, 0, 0},
        {"both controlling, first checker smaller", true, {100, 200}, 0, 1},
        {"both controlling, second checker greater", true, {100, 200}, 1, 1},
        {"both controlling, second checker smaller", true, {200, 100}, 1, 0},
        {"both controlled, first checker greater", false, {200, 100}, 0, 1},
        {"both controlled, first checker smaller", false, {100, 200}, 0, 0},
        {"both controlled, second checker greater", false, {100, 200}, 1, 0},
        {"both controlled, second checker smaller", false, {200, 100}, 1, 1},
    };
    for (uint32_t components : {1u, 2u})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", components " + std::to_string(components));
            ZetTestAllocator allocator;
            IceTestNetwork network(allocator);
            IceTestAgent a(network, c.controlling), b(network, c.controlling);
            IceTestAgent *agents[2] = {&a, &b};
            IceTestStream *streams[2] = {a.addStream(components), b.addStream(components)};
            for (int i = 0; i < 2; ++i) {
                ASSERT_NE(streams[i], nullptr);
                agents[i]->session()->tieBreaker = c.tieBreaker[i];
                ASSERT_TRUE(streams[i]->startGathering());
            }
            ASSERT_TRUE(IceTestAgent::Signal(streams[0], streams[1]) && IceTestAgent::Signal(streams[1], streams[0]));
            // The first checker's request is answered before the other side starts.
            ASSERT_TRUE(streams[c.checksFirst]->startChecking());
            network.pump();
            ASSERT_TRUE(streams[1 - c.checksFirst]->startChecking());
            ASSERT_TRUE(network.runUntil(
                [&] { return streams[0]->checkingReports > 0 && streams[1]->checkingReports > 0; }));
            network.advance(2 * ZET_ICE_CHECKING_TIMEOUT);
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(i);
                IceTestStream *self = streams[i], *peer = streams[1 - i];
                EXPECT_EQ(self->checkingReports, 1);
                EXPECT_TRUE(self->checkingSuccess);
                EXPECT_EQ(ZetIceMediaStreamIsControlling(&self->stream) != 0, i == c.controllingAfter);
                for (uint32_t n = 1; n <= components; ++n) {
                    ZetTransportAddress local, remote;
                    ASSERT_TRUE(ZetIceMediaStreamGetSelectedLocalAddress(&self->stream, n, &local));
                    ASSERT_TRUE(ZetIceMediaStreamGetSelectedRemoteAddress(&peer->stream, n, &remote));
                    EXPECT_TRUE(ZetSocketAddressEqual(&local.socketAddress, &remote.socketAddress));
                    ZetTransportAddressDestruct(&local);
                    ZetTransportAddressDestruct(&remote);
                    const std::string text = "to " + std::to_string(1 - i) + "/" + std::to_string(n);
                    EXPECT_TRUE(ZetIceMediaStreamSend(&self->stream, n, text.data(), text.size()));
                }
            }
            network.pump();
            for (int i = 0; i < 2; ++i)
                for (uint32_t n = 1; n <= components; ++n) {
                    const std::pair<uint32_t, std::string> packet{n, "to " + std::to_string(i) + "/" +
                                                                         std::to_string(n)};
                    EXPECT_NE(std::find(streams[i]->received.begin(), streams[i]->received.end(), packet),
                              streams[i]->received.end())
                        << "side " << i << " component " << n;
                }
        }
}

// The peer script, from the tests folder (not __FILE__: a compiler cache may shorten it).
std::string AioicePeerScript() {
    return std::string(ZET_TESTS_DIR) + "/Stun/aioice_peer.py";
}

// How a call against aioice starts: each side's role, and the tie-breakers
// (none: each side draws its own).
struct AioiceCall {
    const char *name;
    bool controlling;       // ours
    const char *theirRole;  // "controlling" or "controlled"
    uint64_t ourTieBreaker; // 0: drawn
    const char *theirTieBreaker;
};

// Our agent and an aioice agent reach a selected pair over loopback UDP and
// exchange a datagram each way; ours reports once, a success.
void ExpectAioiceCall(const std::string &python, const AioiceCall &call) {
    std::vector<std::string> arguments{AioicePeerScript(), call.theirRole};
    if (call.theirTieBreaker != nullptr)
        arguments.emplace_back(call.theirTieBreaker);
    ZetTestPeerProcess peer;
    ASSERT_TRUE(peer.Start(python, arguments));

    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network, call.controlling);
    if (call.ourTieBreaker != 0)
        agent.session()->tieBreaker = call.ourTieBreaker;
    IceTestStream *stream = agent.addStream(1);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->startGathering());

    // Runs the agent (virtual time follows real time loosely) until done or 30 s pass.
    auto runUntil = [&](const std::function<bool()> &done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            network.pumpFor(2 * kIceMs);
            network.advance(5 * kIceMs);
        }
        return done();
    };
    std::string fragment, password, line;
    ZetVector_ZetTransportAddress remote;
    ZetVector_ZetTransportAddressConstructDefault(&remote, allocator);
    bool ended = false;
    ASSERT_TRUE(runUntil([&] {
        while (!ended && peer.TryLine(&line)) {
            std::istringstream words(line);
            std::string key;
            words >> key;
            if (key == "ufrag") {
                words >> fragment;
            } else if (key == "pwd") {
                words >> password;
            } else if (key == "candidate") {
                std::string foundation, protocol, host, typ, type;
                uint32_t component = 0, priority = 0;
                int port = 0;
                words >> foundation >> component >> protocol >> priority >> host >> port >> typ >> type;
                ZetSocketAddress socketAddress;
                ZetSocketAddressConstructFromString(&socketAddress, (host + ":" + std::to_string(port)).c_str());
                ZetTransportAddress address;
                ZetTransportAddressConstructFromSocketAddress(&address, network.udp(), &socketAddress);
                ZetTransportAddressSetFoundation(&address, foundation.c_str(), allocator);
                ZetTransportAddressSetPriority(&address, priority);
                ZetTransportAddressSetCandidateType(&address, ZET_TRANSPORT_ADDRESS_TYPE_HOST);
                ZetVector_ZetTransportAddressPushBack(&remote, &address);
                ZetTransportAddressDestruct(&address);
            } else if (key == "end") {
                ended = true;
            }
        }
        return ended;
    }));
    ASSERT_TRUE(ZetIceMediaStreamSetRemoteIceState(&stream->stream, fragment.c_str(), password.c_str(), ZET_FALSE));
    ASSERT_TRUE(ZetIceMediaStreamSetRemoteAddresses(&stream->stream, 1, &remote));
    ZetVector_ZetTransportAddressDestruct(&remote);

    const char *ourFragment = nullptr, *ourPassword = nullptr;
    ZetBool lite = ZET_FALSE;
    ZetIceMediaStreamGetLocalIceState(&stream->stream, &ourFragment, &ourPassword, &lite);
    std::string offer = std::string("ufrag ") + ourFragment + "\npwd " + ourPassword + "\n";
    ZetVector_ZetTransportAddress local;
    ZetVector_ZetTransportAddressConstructDefault(&local, allocator);
    ASSERT_TRUE(ZetIceMediaStreamGetLocalCandidates(&stream->stream, 1, &local, ZET_TRUE));
    for (const ZetTransportAddress &address : ZetIceItems(local)) {
        char host[64] = "";
        ZetSocketAddressGetAddressAsStr(&address.socketAddress, host, sizeof host);
        const std::string text = host;
        uint32_t priority = 0;
        ZetTransportAddressGetPriority(&address, &priority);
        offer += "candidate " + std::string(ZetIceFoundation(&address)) + " 1 udp " + std::to_string(priority) + " " +
                 text.substr(0, text.rfind(':')) + " " + std::to_string(address.socketAddress.port) + " typ host\n";
    }
    ZetVector_ZetTransportAddressDestruct(&local);
    peer.Write(offer + "end\n");
    ASSERT_TRUE(stream->startChecking());

    bool connected = false;
    std::string echoed;
    ASSERT_TRUE(runUntil([&] {
        while (peer.TryLine(&line)) {
            if (line == "connected")
                connected = true;
            else if (line.rfind("received ", 0) == 0)
                echoed = line.substr(9);
        }
        return connected && stream->checkingReports == 1 && !stream->received.empty();
    })) << "connected " << connected << ", reports " << stream->checkingReports;
    EXPECT_TRUE(stream->checkingSuccess);
    ASSERT_NE(stream->component(1)->selectedPair, nullptr);
    EXPECT_EQ(stream->received[0], (std::pair<uint32_t, std::string>{1, "from aioice"}));
    ASSERT_TRUE(ZetIceMediaStreamSend(&stream->stream, 1, "from zet", 8));
    ASSERT_TRUE(runUntil([&] {
        while (echoed.empty() && peer.TryLine(&line))
            if (line.rfind("received ", 0) == 0)
                echoed = line.substr(9);
        return !echoed.empty();
    }));
    EXPECT_EQ(echoed, "from zet");
    network.advance(2 * ZET_ICE_CHECKING_TIMEOUT);
    EXPECT_EQ(stream->checkingReports, 1);
}

// An aioice agent (controlled) and ours (controlling) reach a selected pair
// over loopback UDP and exchange a datagram each way.
TEST(IceInterop, AioiceReachesASelectedPair) {
    ZET_TEST_PEER_FIND(python, kZetTestAioice);
    ExpectAioiceCall(python, {"ours controlling, aioice controlled", true, "controlled", 0, nullptr});
}

// aioice and ours start in the same role, each holding the greater
// tie-breaker in turn; aioice settles a conflict as RFC 5245 says (a 487
// switches it), ours by the greater tie-breaker keeping its role.
TEST(IceInterop, AioiceInTheSameRoleReachesASelectedPair) {
    ZET_TEST_PEER_FIND(python, kZetTestAioice);
    const AioiceCall cases[] = {
        {"both controlling, ours greater", true, "controlling", 200, "100"},
        {"both controlling, aioice greater", true, "controlling", 100, "200"},
        {"both controlled, ours greater", false, "controlled", 200, "100"},
        {"both controlled, aioice greater", false, "controlled", 100, "200"},
    };
    for (const AioiceCall &call : cases) {
        SCOPED_TRACE(call.name);
        ExpectAioiceCall(python, call);
    }
}

} // namespace
