// Local candidates and gathering: priorities and foundations, host candidates
// on loopback interfaces, server-reflexive candidates against a scripted STUN
// server and against coturn, refreshes and the default candidate on the test clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "ZetCoturnServer.h"
#include "ZetIceTestSupport.h"
#include "support/ZetLogCapture.h"

namespace {

// Expected priorities are 2^24 * type preference + 2^8 * local preference +
// (256 - component) of RFC 8445 section 5.1.2.1, written out as numbers; the
// comment of each row gives the local preference it was worked out from.
TEST(IceGathering, PriorityTable) {
    // Each row holds the inputs of the two calls in the loop, local preference first and then the
    // whole priority. hasMode is kept apart from mode so that a row can say "no mode given"
    // without reserving a mode value for it. The UDP rows leave mode at 0.
    struct Case {
        const char *what;
        uint32_t type;
        ZetBool datagram;
        ZetBool hasMode;
        uint32_t mode;
        uint32_t j, k, component;
        uint32_t expected;
    };
    // In the UDP rows the local preference starts at 65535, and each step of j takes off 64 and
    // each step of k takes off 1: j = 2 with k = 3 gives 65535 - 128 - 3 = 65404. With j = 8 the
    // loss is 512, one more than the low nine bits can hold, so the result is 65023 and the bits
    // above them change too.
    const Case cases[] = {
        {"host UDP component 1", 126, ZET_TRUE, ZET_FALSE, 0, 0, 0, 1, 2130706431u},
        {"host UDP component 2", 126, ZET_TRUE, ZET_FALSE, 0, 0, 0, 2, 2130706430u},
        {"host UDP index 1", 126, ZET_TRUE, ZET_FALSE, 0, 0, 1, 1, 2130706175u}, // 65534
        {"server reflexive of index 1", 100, ZET_TRUE, ZET_FALSE, 0, 1, 0, 1, 1694482431u}, // 65471
        {"static mapping 2 on index 3", 90, ZET_TRUE, ZET_FALSE, 0, 2, 3, 2, 1526693118u}, // 65404
        {"TCP active", 126, ZET_FALSE, ZET_TRUE, ZET_TRANSPORT_CONNECTION_MODE_ACTIVE, 0, 2, 1, 2121006591u}, // 27645
        {"TCP passive", 126, ZET_FALSE, ZET_TRUE, ZET_TRANSPORT_CONNECTION_MODE_PASSIVE, 0, 2, 1,
         2120613375u}, // 26109
        {"TCP simultaneous open", 110, ZET_FALSE, ZET_TRUE, ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN, 0, 0, 1,
         1852833791u}, // 28671
        {"TCP without mode", 126, ZET_FALSE, ZET_FALSE, 0, 0, 0, 1, 2121269247u}, // 28671
        {"TCP unknown mode", 126, ZET_FALSE, ZET_TRUE, 9, 0, 0, 1, 2120351743u}, // 25087
        // j above 7 borrows from the direction field, unmasked.
        {"j = 8 borrows", 100, ZET_TRUE, ZET_FALSE, 0, 8, 0, 1, 1694367743u}, // 65023
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // For the server-reflexive row this works out as 100 * 16777216 = 1677721600, plus 65471 *
        // 256 = 16760576, plus 256 - 1 = 255, which makes 1694482431. The component only reaches
        // the lowest byte, so a change of component never outweighs a change of local preference.
        EXPECT_EQ(ZetIceComputePriority(c.type, ZetIceComputeLocalPreference(c.datagram, c.hasMode, c.mode, c.j, c.k),
                                        c.component),
                  c.expected);
    }
}

// Returns a std::string so that EXPECT_EQ compares the text. Two plain char pointers would be
// compared by address.
std::string Foundation(const ZetIceLocalCandidate *candidate) { return ZetIceFoundation(&candidate->address); }

// Without a STUN server each component gets one host candidate, valid and the
// default, and gathering reports done with success inside the start.
TEST(IceGathering, HostCandidatesOnOneUdpInterface) {
    // The allocator is declared first so that it is destroyed last, after the agent and the
    // network that were built on it. The other tests keep the same order.
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    IceTestStream *s = agent.addStream(2);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    // Nothing is pumped and the clock is not moved before this check, so the report must have come
    // from within startGathering itself.
    EXPECT_EQ(s->gatheringReports, 1);
    EXPECT_TRUE(s->gatheringSuccess);
    EXPECT_EQ(s->stream.gatheringState, uint32_t(ZET_ICE_STATE_DONE));
    for (uint32_t c = 1; c <= 2; ++c) {
        SCOPED_TRACE(c);
        ZetIceComponent *component = s->component(c);
        ASSERT_EQ(component->localCandidateCount, 1u);
        ZetIceLocalCandidate *host = component->localCandidates.begin[0];
        EXPECT_EQ(Foundation(host), "H0");
        // For component 1 this is 2130706431 and for component 2 it is 2130706430, the same values
        // as the first two rows of PriorityTable.
        EXPECT_EQ(host->address.priority, 2130706432u - c);
        EXPECT_EQ(host->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_VALID));
        EXPECT_EQ(component->defaultLocalCandidate, host);
        EXPECT_NE(host->address.flags & ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE, 0u);
        EXPECT_EQ(component->validCount, 1u);
    }
    // RTP on an even port, RTCP on the next.
    const uint16_t rtp = s->component(1)->localCandidates.begin[0]->address.socketAddress.port;
    // The parity is checked on component 1 alone; the next line ties component 2 to it, so the two
    // sockets have to be picked as a pair and not one by one.
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_EQ(s->component(2)->localCandidates.begin[0]->address.socketAddress.port, rtp + 1);

    ZetVector_ZetTransportAddress copies;
    ZetVector_ZetTransportAddressConstructDefault(&copies, allocator);
    EXPECT_TRUE(ZetIceMediaStreamGetLocalCandidates(&s->stream, 2, &copies, ZET_TRUE));
    ASSERT_EQ(ZetVector_ZetTransportAddressSize(&copies), 1u);
    EXPECT_STREQ(ZetIceFoundation(&copies.begin[0]), "H0");
    // The stream was made with two components, so number 3 is out of range and the call has to
    // report failure. Component numbers start at 1.
    EXPECT_FALSE(ZetIceMediaStreamGetLocalCandidates(&s->stream, 3, &copies, ZET_FALSE));
    ZetVector_ZetTransportAddressDestruct(&copies);
}

// The same interface has the same host index in every stream of the call; a
// new interface gets the next index.
TEST(IceGathering, HostIndexIsSharedAcrossStreams) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    // The first stream has to gather before the second one, because that is what gives its
    // interface index 0.
    IceTestStream *first = agent.addStream(1, {network.udp()});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->startGathering());
    // A second stream on 127.0.0.2 and on 127.0.0.1.
    IceTestStream *second = agent.addStream(1, {network.udp()}, false, {"127.0.0.2:0", "127.0.0.1:0"});
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->startGathering());
    ZetIceComponent *component = second->component(1);
    ASSERT_EQ(component->localCandidateCount, 2u);
    EXPECT_EQ(Foundation(component->localCandidates.begin[0]), "H1");
    EXPECT_EQ(Foundation(component->localCandidates.begin[1]), "H0");
    EXPECT_EQ(component->localCandidates.begin[0]->address.priority, 2130706175u) << "local preference 65534";
}

// A second start must be refused without side effects: it returns false, logs one error and leaves
// the report count at the 1 from the first start.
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

// A STUN server on loopback UDP that answers Binding requests with a chosen
// mapped address (the source by default), or not at all.
class TestStunServer {
  public:
    // Opens the socket, builds an endpoint on it and then reads the bound address back, since that
    // is where the port the agents must be pointed at comes from. The endpoint gets this object as
    // its user data, which is how the static OnMessage finds its way back.
    explicit TestStunServer(IceTestNetwork &network) : network_(network) {
        ZetTransportAddress local;
        network.loopback(&local, network.udp());
        socket_ = ZetTransportCreateSocket(network.udp(), &local);
        ZetTransportAddressDestruct(&local);
        ZetStunEndpointConstruct(&endpoint_, network.udp(), socket_, ZET_TRUE, nullptr, 0, OnMessage, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, network.timers(), this, network.allocator());
        ZetTransportAddress bound;
        ZetTransportSocketGetLocalAddress(socket_, &bound);
        address = bound.socketAddress;
        ZetTransportAddressDestruct(&bound);
    }
    // The endpoint goes before the socket it was built on. Both steps use the network, so a test
    // must declare the network ahead of the server.
    ~TestStunServer() {
        ZetStunEndpointDestruct(&endpoint_);
        ZetTransportDestroySocket(network_.udp(), socket_);
    }
    // The endpoint keeps a pointer to this object as user data, and a copy would also destroy the
    // same socket twice.
    TestStunServer(const TestStunServer &) = delete;
    TestStunServer &operator=(const TestStunServer &) = delete;

    // Filled in by the constructor from the bound socket. Tests take the port from here.
    ZetSocketAddress address{};
    // A silent server still records requests in requestTimes, so a test can count transmissions
    // that got no answer.
    bool silent = false;
    // Looked up anew for each request, so a test can change it between two requests to play a NAT
    // that has moved the binding.
    std::optional<ZetSocketAddress> mapTo;
    // One entry per request received, retransmissions included, in test clock time. The tests use
    // its size as a request counter.
    std::vector<ZetTime> requestTimes;

  private:
    static void OnMessage(ZetStunEndpoint *endpoint, ZetStunMessage *message, const ZetDataBuffer *,
                          ZetStunConnection *connection, void *, void *, const ZetSocketListenerPacketInfo *) {
        auto *self = static_cast<TestStunServer *>(endpoint->userData);
        // Anything that is not a request is dropped before it is counted, so other message classes
        // neither get an answer nor disturb requestTimes.
        if (ZetStunMessageGetClass(message) != ZET_STUN_CLASS_REQUEST)
            return;
        // Recorded before the silent check below; the other way round, the tests with a silent
        // server would count nothing.
        self->requestTimes.push_back(self->network_.now());
        if (self->silent)
            return;
        // Starts out zeroed and is then filled from the sender's address, so it has a defined
        // value even when that lookup fails.
        ZetSocketAddress mapped{};
        ZetTransportAddress source;
        if (ZetTransportConnectionGetRemoteAddress(connection->connection, &source)) {
            mapped = source.socketAddress;
            ZetTransportAddressDestruct(&source);
        }
        if (self->mapTo)
            mapped = *self->mapTo;
        ZetAllocator *allocator = self->network_.allocator();
        ZetStunMessage response;
        // Built from the request, because a STUN client matches an answer to its request by the
        // transaction ID. The same ID goes into the mapped address attribute, whose XOR encoding
        // uses it for IPv6.
        ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_SUCCESS_RESPONSE, message, allocator);
        ZetStunAttribute attribute;
        ZetStunAttributeConstructXorMappedAddress(&attribute, &mapped, &message->transactionId, allocator);
        ZetStunMessageAddAttribute(&response, &attribute);
        ZetStunAttributeDestruct(&attribute);
        ZetStunEndpointSendResponse(endpoint, &response, connection, ZET_FALSE);
        ZetStunMessageDestruct(&response);
    }

    IceTestNetwork &network_;
    ZetTransportSocket *socket_ = nullptr;
    ZetStunEndpoint endpoint_{};
};

// Takes text of the form "ip:port". A caller that only knows the IP passes port 0 and sets the
// port afterwards, as TwoMappings does.
ZetSocketAddress Address(const char *text) {
    ZetSocketAddress address;
    ZetSocketAddressConstructFromString(&address, text);
    return address;
}

// Gives "ip:port", port included, so that one string comparison covers both and a failing test
// prints something readable.
std::string Text(const ZetSocketAddress &address) {
    char text[64];
    ZetSocketAddressGetAddressAsStr(&address, text, sizeof text);
    return text;
}

// An ASSERT in a helper returns from the helper only: a failure is recorded, but the calling test
// goes on. The tests call this before startGathering, so that the server is known when candidates
// are made.
void UseServer(IceTestAgent &agent, const TestStunServer &server) {
    ASSERT_TRUE(ZetIceMultimediaSessionSetStunServer(agent.session(), "127.0.0.1", server.address.port));
}

// The component counts from 1 but the index from 0, and the index must be below the component's
// candidate count. Per interface the host candidate comes first and the one derived from it
// follows: with one interface 0 is the host and 1 the reflexive, and with two interfaces the
// reflexive ones are 1 and 3.
ZetIceLocalCandidate *Candidate(IceTestStream *s, uint32_t component, size_t index) {
    return s->component(component)->localCandidates.begin[index];
}

// One request per pacing tick: component 1's at the start, component 2's one
// Ta later, ahead of the stream's check work.
TEST(IceGathering, ServerReflexiveRequestsArePacedByTa) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    TestStunServer server(network);
    // Both components are given this same address, and both candidates are still expected to be
    // valid below. Equal addresses make a duplicate within one component, not across components.
    server.mapTo = Address("192.0.2.7:40000");
    IceTestAgent agent(network);
    UseServer(agent, server);
    IceTestStream *s = agent.addStream(2);
    ASSERT_NE(s, nullptr);
    // The stream claims to have check work from the start, so gathering and checks compete for
    // each pacing tick. If checks went first, component 2's request would miss the tick it is
    // expected on.
    ZetIceMultimediaSessionSetCheckWork(agent.session(), &s->stream, ZET_TRUE);
    // Taken before the start, because the first request is expected at exactly this time. It must
    // go out directly and not wait for a first tick.
    const ZetTime start = network.now();
    ASSERT_TRUE(s->startGathering());
    // Unlike gathering without a server, the start cannot finish the job here: the report has to
    // wait for the answers for both components.
    EXPECT_EQ(s->gatheringReports, 0);
    ASSERT_TRUE(network.runUntil([&] { return s->gatheringReports == 1; }));
    EXPECT_TRUE(s->gatheringSuccess);
    ASSERT_EQ(server.requestTimes.size(), 2u);
    EXPECT_EQ(server.requestTimes[0], start);
    EXPECT_EQ(server.requestTimes[1], start + ZET_ICE_PACING_INTERVAL);
    for (uint32_t c = 1; c <= 2; ++c) {
        SCOPED_TRACE(c);
        ZetIceLocalCandidate *host = Candidate(s, c, 0);
        ZetIceLocalCandidate *reflexive = Candidate(s, c, 1);
        EXPECT_EQ(Foundation(reflexive), "S0");
        EXPECT_EQ(reflexive->address.candidateType, uint32_t(ZET_TRANSPORT_ADDRESS_TYPE_SERVER_REFLEXIVE));
        EXPECT_EQ(reflexive->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_VALID));
        EXPECT_EQ(Text(reflexive->address.socketAddress), "192.0.2.7:40000");
        // The related address of a reflexive candidate is its base, which is the host candidate of
        // the same component.
        EXPECT_EQ(Text(reflexive->address.relatedAddress), Text(host->address.socketAddress));
        // 1694498816 is 100 * 2^24 + 65535 * 256 + 256, so subtracting the component number gives
        // the priority directly: 1694498815 for component 1.
        EXPECT_EQ(reflexive->address.priority, 1694498816u - c) << "local preference 65535";
        // The default moves from the host candidate to the server-reflexive one.
        EXPECT_EQ(s->component(c)->defaultLocalCandidate, reflexive);
        EXPECT_EQ(host->address.flags & ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE, 0u);
    }
    EXPECT_FALSE(s->stream.gatheringWork);
    // The check work set above would by itself keep the timer going, so it has to be withdrawn
    // before the timer can be expected to stop.
    ZetIceMultimediaSessionSetCheckWork(agent.session(), &s->stream, ZET_FALSE);
    EXPECT_FALSE(ZetTimerPending(&agent.session()->pacingTimer)) << "no work left: the pacing timer stops";
}

// Every 15 s the binding is refreshed; an answer with another address ends it.
TEST(IceGathering, RefreshKeepsTheBindingUntilTheAddressChanges) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    TestStunServer server(network);
    server.mapTo = Address("192.0.2.7:40000");
    IceTestAgent agent(network);
    UseServer(agent, server);
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    ASSERT_TRUE(network.runUntil([&] { return s->gatheringReports == 1; }));
    ZetIceLocalCandidate *reflexive = Candidate(s, 1, 1);
    ASSERT_EQ(reflexive->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_VALID));
    // Capturing starts after gathering is done, so the counts below cover the refreshes only.
    ZetLogCapture log;

    // This stops at 14 s, one second short of the refresh. The next advance goes on to 16 s and so
    // crosses the 15 s mark once. The single request counted here is the one from gathering.
    network.advance(ZET_ICE_KEEPALIVE_INTERVAL - kIceSeconds);
    EXPECT_EQ(server.requestTimes.size(), 1u) << "no refresh before 15 s";
    network.advance(2 * kIceSeconds);
    EXPECT_EQ(server.requestTimes.size(), 2u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "STUN binding keepalive successful"), 1u);
    EXPECT_EQ(reflexive->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_VALID));
    // A successful refresh has to arm the timer again, otherwise the binding would be refreshed
    // once and then lapse.
    EXPECT_TRUE(ZetTimerPending(&reflexive->refreshTimer));

    // Changing only the port is enough: the whole transport address counts as the binding, not
    // just the IP.
    server.mapTo = Address("192.0.2.7:40001");
    network.advance(ZET_ICE_KEEPALIVE_INTERVAL);
    EXPECT_EQ(server.requestTimes.size(), 3u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "STUN binding keepalive indicated changed address"), 1u);
    char expected[160];
    // The record contains the address of the stream object, which differs from run to run, so the
    // expected text has to be formatted here.
    snprintf(expected, sizeof expected, "STUN keepalive for candidate S0 of component 1 of stream %p failed",
             (void *)&s->stream);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, expected), 1u);
    EXPECT_EQ(reflexive->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_INVALID));
    EXPECT_EQ(s->component(1)->defaultLocalCandidate, reflexive) << "an invalid default stays the default";
    // Two whole intervals pass, so a timer that had been left armed after the failure would show
    // up as a fourth request.
    network.advance(2 * ZET_ICE_KEEPALIVE_INTERVAL);
    EXPECT_EQ(server.requestTimes.size(), 3u) << "no refresh after a failed one";
}

// A server that never answers makes the candidate invalid after the endpoint's
// retransmissions; the host candidate still makes gathering a success.
TEST(IceGathering, SilentServerLeavesTheHostCandidate) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    TestStunServer server(network);
    server.silent = true;
    IceTestAgent agent(network);
    UseServer(agent, server);
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    ZetLogCapture log;
    ASSERT_TRUE(s->startGathering());
    // The candidate fails only once all retransmissions have run out, so this wait is given 60 s
    // of test time.
    ASSERT_TRUE(network.runUntil([&] { return s->gatheringReports == 1; }, 60 * kIceSeconds, 50 * kIceMs));
    EXPECT_TRUE(s->gatheringSuccess);
    EXPECT_EQ(server.requestTimes.size(), size_t(ZET_STUN_MAX_TRANSMISSIONS));
    EXPECT_EQ(Candidate(s, 1, 1)->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_INVALID));
    // The reflexive candidate would take over as default if it became valid, as in the paced test.
    // Since it never did, the host candidate keeps that place.
    EXPECT_EQ(s->component(1)->defaultLocalCandidate, Candidate(s, 1, 0));
    char expected[160];
    snprintf(expected, sizeof expected, "ICE binding request for candidate S0 of component 1 of stream %p failed",
             (void *)&s->stream);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, expected), 1u);
}

// The session-wide timeout stops what is still outstanding and completion follows.
TEST(IceGathering, StoppingGatheringEndsOutstandingRequests) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    TestStunServer server(network);
    server.silent = true;
    IceTestAgent agent(network);
    UseServer(agent, server);
    IceTestStream *s = agent.addStream(2);
    ASSERT_NE(s, nullptr);
    ZetLogCapture log;
    ASSERT_TRUE(s->startGathering());
    network.advance(5 * kIceMs); // component 2's request is not sent yet
    // Called directly instead of waiting for a timeout. At this point component 1's request is out
    // and unanswered while component 2's is still waiting for its pacing tick, so the stop has to
    // deal with both states.
    ZetIceMediaStreamStopGathering(&s->stream);
    EXPECT_EQ(s->gatheringReports, 1);
    EXPECT_TRUE(s->gatheringSuccess);
    for (uint32_t c = 1; c <= 2; ++c)
        EXPECT_EQ(Candidate(s, c, 1)->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_INVALID));
    char expected[160];
    // A stopped request is logged as "stopped", unlike one that ran out of retransmissions, which
    // is logged as "failed".
    snprintf(expected, sizeof expected, "ICE binding request for candidate S0 of component 1 of stream %p stopped",
             (void *)&s->stream);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, expected), 1u);
    // Ten seconds is ample time for a retransmission for component 1 or the queued request of
    // component 2 to appear, if the stop had left either behind.
    network.advance(10 * kIceSeconds);
    EXPECT_EQ(server.requestTimes.size(), 1u) << "nothing is sent after the stop";
    EXPECT_EQ(s->gatheringReports, 1);
}

// Two interfaces behind one NAT: the lower-priority reflexive candidate of the
// same public address is the duplicate; the other keeps its refresh.
TEST(IceGathering, SameMappedAddressMakesTheLowerCandidateDuplicate) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    TestStunServer server(network);
    server.mapTo = Address("192.0.2.7:40000");
    IceTestAgent agent(network);
    UseServer(agent, server);
    IceTestStream *s = agent.addStream(1, {network.udp()}, false, {"127.0.0.1:0", "127.0.0.2:0"});
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    ASSERT_TRUE(network.runUntil([&] { return s->gatheringReports == 1; }));
    ZetIceLocalCandidate *first = Candidate(s, 1, 1);
    // The order is host, reflexive, host, reflexive, so index 3 is the reflexive candidate of
    // 127.0.0.2. Its interface index is 1, which puts its priority below that of the first one.
    ZetIceLocalCandidate *second = Candidate(s, 1, 3);
    EXPECT_EQ(Foundation(first), "S0");
    EXPECT_EQ(Foundation(second), "S1");
    EXPECT_EQ(first->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_VALID));
    EXPECT_TRUE(ZetTimerPending(&first->refreshTimer));
    EXPECT_EQ(second->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_DUPLICATE));
    // Four candidates exist, but a duplicate does not count as valid: two hosts and the first
    // reflexive one make 3.
    EXPECT_EQ(s->component(1)->validCount, 3u);
}

// coturn on loopback maps a host candidate to itself: the server-reflexive
// candidate is the host's duplicate and the host stays the default.
TEST(IceGathering, CoturnMapsLoopbackToTheHostCandidate) {
    ZET_TEST_PEER_FIND(turnserver, kZetTestTurnserver);
    ZetCoturnServer server;
    ASSERT_TRUE(server.Start(turnserver)) << "coturn did not answer: " << server.Output();

    ZetTestAllocator allocator;
    {
        IceTestNetwork network(allocator);
        IceTestAgent agent(network);
        ASSERT_TRUE(ZetIceMultimediaSessionSetStunServer(agent.session(), "127.0.0.1", server.Port()));
        IceTestStream *s = agent.addStream(2);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->startGathering());
        // Wall time passes with the clock: the answers come from another process.
        for (int i = 0; i < 20000 && s->gatheringReports == 0; ++i) {
            // Each round waits a real millisecond and then moves the test clock by the same
            // amount. Moving only the clock would run through the retransmissions before the other
            // process had a chance to answer. The loop gives up after 20000 rounds.
            network.pumpFor(kIceMs);
            network.advance(kIceMs);
        }
        ASSERT_EQ(s->gatheringReports, 1);
        EXPECT_TRUE(s->gatheringSuccess);
        for (uint32_t c = 1; c <= 2; ++c) {
            SCOPED_TRACE(c);
            ZetIceLocalCandidate *host = Candidate(s, c, 0);
            ZetIceLocalCandidate *reflexive = Candidate(s, c, 1);
            EXPECT_EQ(Foundation(reflexive), "S0");
            // The rule is the same as between two reflexive candidates: of two equal addresses the
            // one with the lower priority is the duplicate. The host has type preference 126
            // against 100, so it stays.
            EXPECT_EQ(reflexive->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_DUPLICATE));
            EXPECT_EQ(Text(reflexive->address.socketAddress), Text(host->address.socketAddress));
            EXPECT_EQ(s->component(c)->defaultLocalCandidate, host);
        }
    }
}

// A static mapping callback that appends two public addresses for each host candidate. The order
// of appending matters, since the first becomes St0 and the second St0-2, with the lower priority.
ZetBool TwoMappings(const ZetTransportAddress *host, ZetVector_ZetTransportAddress *out, void *) {
    for (const char *ip : {"198.51.100.1:0", "198.51.100.2:0"}) {
        ZetSocketAddress mapped = Address(ip);
        // The texts above carry port 0 as a placeholder; the mapping is expected to keep the port
        // of the host socket.
        mapped.port = host->socketAddress.port;
        ZetTransportAddress address;
        ZetTransportAddressConstructFromSocketAddress(&address, host->transport, &mapped);
        ZetVector_ZetTransportAddressPushBack(out, &address);
        ZetTransportAddressDestruct(&address);
    }
    return ZET_TRUE;
}

// Static mappings are valid at once, typed server reflexive with type preference 90.
TEST(IceGathering, StaticMappingCallbackAddsNumberedCandidates) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    ZetVector_ZetIceStaticMapping none;
    ZetVector_ZetIceStaticMappingConstructDefault(&none, allocator);
    // The callback is the only source of mappings here: the table passed along with it is empty.
    ASSERT_TRUE(ZetIceMultimediaSessionSetStaticMappings(agent.session(), TwoMappings, nullptr, &none));
    ZetVector_ZetIceStaticMappingDestruct(&none);
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    // Static mappings need no request to a server, so the report comes from within the start, as
    // it does with host candidates alone.
    EXPECT_EQ(s->gatheringReports, 1);
    ZetIceComponent *component = s->component(1);
    ASSERT_EQ(component->localCandidateCount, 3u);
    const char *foundations[] = {"St0", "St0-2"};
    // The first is 90 * 2^24 + 65535 * 256 + 255. The second mapping's local preference is 64
    // lower, which makes its priority 64 * 256 = 16384 lower.
    const uint32_t priorities[] = {1526726655u, 1526710271u}; // local preferences 65535, 65471
    for (uint32_t i = 0; i < 2; ++i) {
        ZetIceLocalCandidate *mapped = Candidate(s, 1, i + 1);
        EXPECT_EQ(Foundation(mapped), foundations[i]);
        EXPECT_EQ(mapped->address.candidateType, uint32_t(ZET_TRANSPORT_ADDRESS_TYPE_SERVER_REFLEXIVE));
        EXPECT_EQ(mapped->address.state, uint32_t(ZET_TRANSPORT_ADDRESS_STATE_VALID));
        EXPECT_EQ(mapped->address.priority, priorities[i]);
    }
    // The default is not simply the candidate with the highest priority: the host has type
    // preference 126 against 90 and still gives way to a mapped address.
    EXPECT_EQ(component->defaultLocalCandidate, Candidate(s, 1, 1)) << "higher priority of the two";
}

// A table entry for the host's IP maps it with the host's port; entries for
// other addresses are ignored.
TEST(IceGathering, StaticMappingTableMapsMatchingInterfaces) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    IceTestAgent agent(network);
    ZetVector_ZetIceStaticMapping table;
    ZetVector_ZetIceStaticMappingConstructDefault(&table, allocator);
    // Only the first entry matches the interface the stream uses. The second has the same public
    // address, so if it were wrongly applied the count of 2 below would be the first thing to
    // break.
    for (const char *local : {"127.0.0.1:0", "10.9.9.9:0"}) {
        ZetIceStaticMapping entry;
        network.loopback(&entry.local, network.udp(), false, local);
        network.loopback(&entry.mapped, network.udp(), false, "203.0.113.5:0");
        ZetVector_ZetIceStaticMappingPushBack(&table, &entry);
        ZetIceStaticMappingDestruct(&entry);
    }
    ASSERT_TRUE(ZetIceMultimediaSessionSetStaticMappings(agent.session(), nullptr, nullptr, &table));
    // The table is destroyed before gathering starts, yet the mapping is expected to work, so the
    // session must not depend on the caller's vector after the call above.
    ZetVector_ZetIceStaticMappingDestruct(&table);
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    ASSERT_EQ(s->component(1)->localCandidateCount, 2u);
    ZetIceLocalCandidate *mapped = Candidate(s, 1, 1);
    EXPECT_EQ(Foundation(mapped), "St0");
    // The entry was written with port 0, so the port in the expected text is read from the host
    // candidate.
    EXPECT_EQ(Text(mapped->address.socketAddress),
              "203.0.113.5:" + std::to_string(Candidate(s, 1, 0)->address.socketAddress.port));
    EXPECT_EQ(Text(mapped->address.relatedAddress), Text(Candidate(s, 1, 0)->address.socketAddress));
}

// A TCP interface without a connection mode: an active candidate on the
// discard port and a passive one; the passive one is the default only on the
// default interface.
TEST(IceGathering, TcpInterfaceGivesActiveAndPassiveCandidates) {
    for (bool defaultInterface : {true, false}) {
        SCOPED_TRACE(defaultInterface);
        ZetTestAllocator allocator;
        IceTestNetwork network(allocator);
        IceTestAgent agent(network);
        IceTestStream *s = agent.addStream(1, {network.tcp()}, defaultInterface);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->startGathering());
        ZetIceComponent *component = s->component(1);
        ASSERT_EQ(component->localCandidateCount, 2u);
        ZetIceLocalCandidate *active = Candidate(s, 1, 0);
        ZetIceLocalCandidate *passive = Candidate(s, 1, 1);
        EXPECT_EQ(active->address.connectionMode, uint32_t(ZET_TRANSPORT_CONNECTION_MODE_ACTIVE));
        // An active TCP candidate only opens connections and never accepts them, so it has no port
        // of its own to offer.
        EXPECT_EQ(active->address.socketAddress.port, 9);
        // PriorityTable has 27645 for an active candidate with k = 2; here the interface is the
        // first one, so the value is 2 higher. The passive one below differs from its row in the
        // same way.
        EXPECT_EQ(active->address.priority, 2121007103u) << "local preference 27647";
        EXPECT_EQ(passive->address.connectionMode, uint32_t(ZET_TRANSPORT_CONNECTION_MODE_PASSIVE));
        EXPECT_NE(passive->address.socketAddress.port, 9);
        EXPECT_EQ(passive->address.priority, 2120613887u) << "local preference 26111";
        EXPECT_EQ(component->defaultLocalCandidate, defaultInterface ? passive : active);
    }
}

// Every allocation of session and stream construction and of a gathering with
// answered server-reflexive requests can fail without a leak or a stray access.
TEST(IceGathering, SurvivesEveryAllocationFailure) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    TestStunServer server(network);
    server.mapTo = Address("192.0.2.7:40000");
    // This list uses the plain allocator, so the injected failures hit the session, the stream and
    // the gathering but not the test's own set-up.
    ZetVector_ZetTransportAddress addresses;
    ZetVector_ZetTransportAddressConstructDefault(&addresses, allocator);
    ZetTransportAddress address;
    network.loopback(&address, network.udp(), true);
    ZetVector_ZetTransportAddressPushBack(&addresses, &address);
    ZetTransportAddressDestruct(&address);
    bool completed = false, reflexiveValid = false;
    // Round n makes the nth allocation fail. The walk ends with the first round that gets through
    // without reaching its failure, because by then every earlier allocation has had its turn. The
    // limit of 5000 only keeps a walk that never ends from hanging the test.
    for (long n = 1; !completed && n < 5000; ++n) {
        ZetFailingAllocator failing(allocator, n);
        ZetIceMultimediaSession session;
        if (ZetIceMultimediaSessionConstruct(&session, network.timers(), &failing.base) == nullptr)
            continue;
        // The results of this call and the next are ignored on purpose: either may be the one that
        // fails, and the session must still be usable and destructible afterwards.
        ZetIceMultimediaSessionSetRole(&session, ZET_TRUE, ZET_TRUE);
        ZetIceMultimediaSessionSetStunServer(&session, "127.0.0.1", server.address.port);
        IceTestStream s;
        if (ZetIceMediaStreamConstruct(&s.stream, 2, &session, &addresses, IceTestStream::OnReceive,
                                       IceTestStream::OnClosed, &s, &failing.base) != nullptr) {
            // A failed start is a permitted outcome. Only a start that worked is run on, so that
            // the answers arrive and the allocations made while handling them are reached too.
            if (s.startGathering())
                network.runUntil([&] { return s.gatheringReports == 1; }, kIceSeconds);
            // Overwritten in each round, so the value checked after the loop is that of the last
            // one, where nothing failed. The 2 stands for the host and the reflexive candidate of
            // component 2.
            reflexiveValid = s.component(2)->validCount == 2;
            // The stream was constructed on the session, so it has to go first.
            ZetIceMediaStreamDestruct(&s.stream);
        }
        ZetIceMultimediaSessionDestruct(&session);
        completed = !failing.failed();
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(reflexiveValid) << "the walk ends with a whole gathering";
    ZetVector_ZetTransportAddressDestruct(&addresses);
}

// The original function table, kept so that SlowDestroySocket can pass the call on. It is a global
// because the callback has no user data argument, and it must be set before the replaced table is
// put in place.
const ZetTransportPlugIn *gUdpTable = nullptr;

// The UDP transport's own teardown after a pause, as a slow system would take.
void SlowDestroySocket(ZetTransport *transport, ZetTransportSocket *socket) {
    // A real sleep, because the teardown is timed on the monotonic clock; moving the test clock
    // would not be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    gUdpTable->destroySocket(transport, socket);
}

// Host sockets are timed on the monotonic clock as they go: a slow teardown is an error record.
TEST(IceGathering, SlowHostSocketTeardownIsAnError) {
    ZetTestAllocator allocator;
    IceTestNetwork network(allocator);
    ZetTransport *udp = network.udp();
    gUdpTable = *udp;
    // The whole table is copied and one entry replaced, so all other transport calls work as
    // before. The copy is local to this test, so the original must be back in place before it goes
    // out of scope.
    ZetTransportPlugIn table = **udp;
    table.destroySocket = SlowDestroySocket;
    IceTestAgent agent(network);
    IceTestStream *s = agent.addStream(1);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->startGathering());
    ZetLogCapture log;
    *udp = &table;
    // The slow table is in place for this call only. Set-up before it and the destruction of agent
    // and network after it run on the original table.
    ASSERT_TRUE(ZetIceMediaStreamReset(&s->stream));
    *udp = gUdpTable;
    size_t errors = 0;
    // The search with position 0 is a test for a prefix. The text stops after the colon because
    // the port that follows is different in each run. One component on one interface has one host
    // socket, hence one record.
    for (const auto &line : log.lines())
        errors += line.rfind("ERROR|ZetIce|Destruct of UDP ICE host socket H0 on 127.0.0.1:", 0) == 0;
    EXPECT_EQ(errors, 1u);
}

} // namespace
