// Two endpoints over the real TCP and UDP transports on 127.0.0.1: a client runs a
// Binding transaction, the server answers it with the mapped address. The
// socket engine is pumped on the test thread; timers use a test clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Os/ZetTime.h"
#include "ZetCoturnServer.h"
#include "Stun/ZetStunEndpoint.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "transport/ZetTcpTransport.h"
#include "transport/ZetTransportAddress.h"
#include "transport/ZetUdpTransport.h"

namespace {

// Gathers one endpoint together with whatever its callbacks recorded. The endpoint's userData
// points back at the Side, so a Side must stay at the same address until its endpoint is
// destructed.
struct Side {
    ZetStunEndpoint endpoint;
    ZetTransportSocket *socket = nullptr;
    int requests = 0;
    int responses = 0;
    // Holds the context pointer delivered with the last response. It is compared by address with
    // the one passed to ZetStunEndpointSendRequest.
    void *responseContext = nullptr;
    ZetSocketAddress mapped{};
    int completions = 0;
    // Set by OnNewConnection and stays null when no connection was accepted, as on UDP. The test
    // has to close it itself.
    ZetStunConnection *accepted = nullptr;
    ZetAllocator *allocator = nullptr;
};

// Serves both ends: the message class decides whether this side acts as server and answers, or as
// client and records the response. A request returns early, so it never counts as a response.
void OnMessage(ZetStunEndpoint *ep, ZetStunMessage *message, const ZetDataBuffer *, ZetStunConnection *connection,
               void *, void *context, const ZetSocketListenerPacketInfo *) {
    Side *side = static_cast<Side *>(ep->userData);
    if (ZetStunMessageGetClass(message) == ZET_STUN_CLASS_REQUEST) {
        ++side->requests;
        ZetStunMessage response;
        ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_SUCCESS_RESPONSE, message, side->allocator);
        ZetTransportAddress remote;
        // Zeroed first, so a failed address lookup still yields a response, but one whose mapped
        // address cannot match the client's.
        ZetSocketAddress peer{};
        if (ZetTransportConnectionGetRemoteAddress(connection->connection, &remote)) {
            peer = remote.socketAddress;
            ZetTransportAddressDestruct(&remote);
        }
        // The transaction ID is passed in because STUN mixes it into the XOR of an IPv6 address.
        // It must therefore be the request's own ID, or the client would decode a different
        // address.
        ZetStunAttribute a;
        ZetStunAttributeConstructXorMappedAddress(&a, &peer, &message->transactionId, side->allocator);
        ZetStunMessageAddAttribute(&response, &a);
        ZetStunAttributeDestruct(&a);
        ZetStunEndpointSendResponse(ep, &response, connection, ZET_FALSE);
        ZetStunMessageDestruct(&response);
        return;
    }
    ++side->responses;
    side->responseContext = context;
    // Without the attribute, mapped keeps its zeroed value and the address comparison in the test
    // fails.
    if (const ZetStunAttribute *x = ZetStunMessageFindAttribute(message, ZET_STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS))
        side->mapped = *ZetStunAttributeGetSocketAddress(x);
}

// The endpoint keeps no list of connections: the user closes accepted ones.
void *OnNewConnection(ZetStunEndpoint *ep, ZetStunConnection *connection) {
    Side *side = static_cast<Side *>(ep->userData);
    side->accepted = connection;
    return side;
}

// Counts transactions that ended without a response, through timeout or stop. An answered one does
// not come through here.
void OnComplete(ZetStunEndpoint *ep, int32_t, void *) { ++static_cast<Side *>(ep->userData)->completions; }

// A server and a client endpoint on the transport run one Binding transaction;
// the server answers with the address it saw, which must be the client's.
void BindingExchange(ZetTransport *transport, ZetSocketEngine *engine, ZetTimerManager *timers,
                     ZetAllocator *allocator) {
    Side server, client;
    server.allocator = client.allocator = allocator;
    ZetSocketAddress local;
    // Port 0 lets the system pick a free port for each socket, so runs do not collide. The price
    // is that the server's real port has to be read back before the client can connect.
    ZetSocketAddressConstructFromString(&local, "127.0.0.1:0");
    ZetTransportAddress address;
    ZetTransportAddressConstructFromSocketAddress(&address, transport, &local);
    server.socket = ZetTransportCreateSocket(transport, &address);
    ZetTransportAddressDestruct(&address);
    ZetTransportAddressConstructFromSocketAddress(&address, transport, &local);
    client.socket = ZetTransportCreateSocket(transport, &address);
    ZetTransportAddressDestruct(&address);
    ASSERT_NE(server.socket, nullptr);
    ASSERT_NE(client.socket, nullptr);
    // Both endpoints exist before any traffic starts, and each gets its own Side as userData,
    // which is how the shared callbacks tell them apart.
    for (Side *side : {&server, &client})
        ASSERT_NE(ZetStunEndpointConstruct(&side->endpoint, transport, side->socket, ZET_TRUE, nullptr, 0, OnMessage,
                                           nullptr, OnComplete, OnNewConnection, nullptr, nullptr, timers, side,
                                           allocator),
                  nullptr);

    ZetTransportAddress bound;
    // Asks the socket rather than reusing local, which still says port 0.
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(server.socket, &bound));
    int32_t status = -1;
    ZetStunConnection *connection = ZetStunEndpointOpenConnection(&client.endpoint, &bound, nullptr, &client, &status);
    ZetTransportAddressDestruct(&bound);
    ASSERT_NE(connection, nullptr);
    // A TCP connect may still be in progress at this point, so the check only rules out a closed
    // connection instead of demanding a connected one.
    EXPECT_NE(status, ZET_TRANSPORT_CONNECTION_CLOSED);

    ZetStunMessage request;
    ASSERT_NE(ZetStunMessageConstruct(&request, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_REQUEST, allocator), nullptr);
    // Only the address of this variable matters: it is the token that must come back with the
    // response.
    int context = 0;
    ASSERT_TRUE(ZetStunEndpointSendRequest(&client.endpoint, &request, connection, nullptr, 0, &context, &status));
    // Each turn may wait up to 5 ms of real time, so 2000 turns give up after about 10 seconds.
    // The test clock is not advanced here, so no retransmission falls due and the server should
    // see exactly one request.
    for (int i = 0; i < 2000 && client.responses == 0; ++i)
        ZetSocketEngineExecute(engine, ZetTimeGetCurrentMonotonicTime() + 5000000);
    EXPECT_EQ(server.requests, 1);
    ASSERT_EQ(client.responses, 1);
    EXPECT_EQ(client.responseContext, &context);
    EXPECT_EQ(client.completions, 0);
    ZetTransportAddress clientLocal;
    // Read from the connection after the exchange, when the client's real address and port are
    // settled. This is the address the server must have seen.
    ASSERT_TRUE(ZetTransportConnectionGetLocalAddress(connection->connection, &clientLocal));
    EXPECT_TRUE(ZetSocketAddressEqual(&client.mapped, &clientLocal.socketAddress));
    ZetTransportAddressDestruct(&clientLocal);

    ZetStunMessageDestruct(&request);
    // Teardown runs from the inside out: connections first, then the endpoints, and last the
    // sockets the endpoints were built on.
    ZetStunEndpointCloseConnection(&client.endpoint, connection);
    // Only a stream transport hands the server an accepted connection.
    ASSERT_EQ(server.accepted != nullptr, (*transport)->stream != 0);
    if (server.accepted != nullptr)
        ZetStunEndpointCloseConnection(&server.endpoint, server.accepted);
    for (Side *side : {&client, &server}) {
        ZetStunEndpointDestruct(&side->endpoint);
        ZetTransportDestroySocket(transport, side->socket);
    }
}

// Runs the same exchange over both transports on one shared engine. A fatal assertion in
// BindingExchange leaves only that helper, so the loop still goes on to the next transport; the
// trace names the one that failed. The transports are destructed before the engine they were built
// on.
TEST(StunEndpointLoopback, BindingOverTcpAndUdp) {
    ASSERT_TRUE(ZetTimeInitialize());
    ZetTestAllocator allocator;
    ZetTestTimerManager timers(allocator);
    ZetSocketEngine engine;
    ASSERT_NE(ZetSocketEngineConstruct(&engine, allocator), nullptr);
    ZetTcpTransport tcp;
    ASSERT_NE(ZetTcpTransportConstruct(&tcp, &engine, allocator), nullptr);
    ZetUdpTransport udp;
    ASSERT_NE(ZetUdpTransportConstruct(&udp, &engine, allocator), nullptr);
    for (ZetTransport *transport : {ZetTcpTransportGetTransport(&tcp), ZetUdpTransportGetTransport(&udp)}) {
        SCOPED_TRACE((*transport)->typeName);
        BindingExchange(transport, &engine, timers, allocator);
    }
    ZetUdpTransportDestruct(&udp);
    ZetTcpTransportDestruct(&tcp);
    ZetSocketEngineDestruct(&engine);
}

// A STUN server nobody on the team wrote answers our Binding request.
TEST(StunEndpointLoopback, CoturnAnswersABindingRequest) {
    ZET_TEST_PEER_FIND(turnserver, kZetTestTurnserver);
    ASSERT_TRUE(ZetTimeInitialize());
    ZetTestAllocator allocator;
    ZetCoturnServer coturn;
    ASSERT_TRUE(coturn.Start(turnserver)) << "coturn did not answer: " << coturn.Output();
    ZetSocketAddress any, server;
    ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
    ZetSocketAddressConstructFromString(&server, ("127.0.0.1:" + std::to_string(coturn.Port())).c_str());

    ZetTestTimerManager timers(allocator);
    ZetSocketEngine engine;
    ASSERT_NE(ZetSocketEngineConstruct(&engine, allocator), nullptr);
    ZetUdpTransport udp;
    ASSERT_NE(ZetUdpTransportConstruct(&udp, &engine, allocator), nullptr);
    ZetTransport *transport = ZetUdpTransportGetTransport(&udp);
    Side client;
    client.allocator = allocator;
    ZetTransportAddress address;
    ZetTransportAddressConstructFromSocketAddress(&address, transport, &any);
    client.socket = ZetTransportCreateSocket(transport, &address);
    ZetTransportAddressDestruct(&address);
    ASSERT_NE(client.socket, nullptr);
    ASSERT_NE(ZetStunEndpointConstruct(&client.endpoint, transport, client.socket, ZET_TRUE, nullptr, 0, OnMessage,
                                       nullptr, OnComplete, OnNewConnection, nullptr, nullptr, timers, &client,
                                       allocator),
              nullptr);
    ZetTransportAddress remote;
    ZetTransportAddressConstructFromSocketAddress(&remote, transport, &server);
    int32_t status = -1;
    ZetStunConnection *connection = ZetStunEndpointOpenConnection(&client.endpoint, &remote, nullptr, &client, &status);
    ZetTransportAddressDestruct(&remote);
    ASSERT_NE(connection, nullptr);
    // The server may still be starting: send a fresh request until one is answered.
    for (int attempt = 0; attempt < 100 && client.responses == 0; ++attempt) {
        ZetStunMessage request;
        ASSERT_NE(ZetStunMessageConstruct(&request, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_REQUEST, allocator), nullptr);
        // The result is ignored on purpose of the retry loop: a failed send simply leads to the
        // next attempt. Ten waits of 5 ms per attempt and 100 attempts bound the whole loop to
        // about 5 seconds.
        ZetStunEndpointSendRequest(&client.endpoint, &request, connection, nullptr, 0, nullptr, &status);
        // Destructed before the response is awaited, so the transaction must not depend on the
        // caller's message after the send returns.
        ZetStunMessageDestruct(&request);
        for (int i = 0; i < 10 && client.responses == 0; ++i)
            ZetSocketEngineExecute(&engine, ZetTimeGetCurrentMonotonicTime() + 5000000);
        // Ends the unanswered transaction before the next attempt starts another. Each stop
        // reports a completion, which is why this test does not check client.completions.
        ZetStunEndpointStopAllRequests(&client.endpoint);
    }
    ASSERT_GE(client.responses, 1);
    ZetTransportAddress local;
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(client.socket, &local));
    EXPECT_EQ(client.mapped.port, local.socketAddress.port);
    EXPECT_EQ(memcmp(client.mapped.address, server.address, 4), 0) << "mapped to 127.0.0.1";
    ZetTransportAddressDestruct(&local);
    ZetStunEndpointCloseConnection(&client.endpoint, connection);
    ZetStunEndpointDestruct(&client.endpoint);
    ZetTransportDestroySocket(transport, client.socket);
    ZetUdpTransportDestruct(&udp);
    ZetSocketEngineDestruct(&engine);
}

} // namespace
