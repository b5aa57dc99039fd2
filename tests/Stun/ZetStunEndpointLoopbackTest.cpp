// Two endpoints over the real TCP transport on 127.0.0.1: a client runs a
// Binding transaction, the server answers it with the mapped address. The
// socket engine is pumped on the test thread; timers use a test clock.
#include <gtest/gtest.h>

#include "Os/ZetTime.h"
#include "Stun/ZetStunEndpoint.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "transport/ZetTcpTransport.h"
#include "transport/ZetTransportAddress.h"

namespace {

struct Side {
    ZetStunEndpoint endpoint;
    ZetTransportSocket *socket = nullptr;
    int requests = 0;
    int responses = 0;
    void *responseContext = nullptr;
    ZetSocketAddress mapped{};
    int completions = 0;
    ZetStunConnection *accepted = nullptr;
    ZetAllocator *allocator = nullptr;
};

void OnMessage(ZetStunEndpoint *ep, ZetStunMessage *message, const ZetDataBuffer *, ZetStunConnection *connection,
               void *, void *context, const ZetSocketListenerPacketInfo *) {
    Side *side = static_cast<Side *>(ep->userData);
    if (ZetStunMessageGetClass(message) == ZET_STUN_CLASS_REQUEST) {
        ++side->requests;
        ZetStunMessage response;
        ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_SUCCESS_RESPONSE, message, side->allocator);
        ZetTransportAddress remote;
        ZetSocketAddress peer{};
        if (ZetTransportConnectionGetRemoteAddress(connection->connection, &remote)) {
            peer = remote.socketAddress;
            ZetTransportAddressDestruct(&remote);
        }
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
    if (const ZetStunAttribute *x = ZetStunMessageFindAttribute(message, ZET_STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS))
        side->mapped = *ZetStunAttributeGetSocketAddress(x);
}

// The endpoint keeps no list of connections: the user closes accepted ones.
void *OnNewConnection(ZetStunEndpoint *ep, ZetStunConnection *connection) {
    Side *side = static_cast<Side *>(ep->userData);
    side->accepted = connection;
    return side;
}

void OnComplete(ZetStunEndpoint *ep, int32_t, void *) { ++static_cast<Side *>(ep->userData)->completions; }

TEST(StunEndpointLoopback, BindingOverTcp) {
    ASSERT_TRUE(ZetTimeInitialize());
    ZetTestAllocator allocator;
    ZetTestTimerManager timers(allocator);
    ZetSocketEngine engine;
    ASSERT_NE(ZetSocketEngineConstruct(&engine, allocator), nullptr);
    ZetTcpTransport tcp;
    ASSERT_NE(ZetTcpTransportConstruct(&tcp, &engine, allocator), nullptr);
    ZetTransport *transport = ZetTcpTransportGetTransport(&tcp);

    Side server, client;
    server.allocator = client.allocator = allocator;
    ZetSocketAddress local;
    ZetSocketAddressConstructFromString(&local, "127.0.0.1:0");
    ZetTransportAddress address;
    ZetTransportAddressConstructFromSocketAddress(&address, transport, &local);
    server.socket = ZetTransportCreateSocket(transport, &address);
    ZetTransportAddressDestruct(&address);
    ZetTransportAddressConstructDefault(&address, transport);
    client.socket = ZetTransportCreateSocket(transport, &address);
    ZetTransportAddressDestruct(&address);
    ASSERT_NE(server.socket, nullptr);
    ASSERT_NE(client.socket, nullptr);
    for (Side *side : {&server, &client})
        ASSERT_NE(ZetStunEndpointConstruct(&side->endpoint, transport, side->socket, ZET_TRUE, nullptr, 0, OnMessage,
                                           nullptr, OnComplete, OnNewConnection, nullptr, nullptr, timers, side,
                                           allocator),
                  nullptr);

    ZetTransportAddress bound;
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(server.socket, &bound));
    int32_t status = -1;
    ZetStunConnection *connection = ZetStunEndpointOpenConnection(&client.endpoint, &bound, nullptr, &client, &status);
    ZetTransportAddressDestruct(&bound);
    ASSERT_NE(connection, nullptr);
    EXPECT_NE(status, ZET_TRANSPORT_CONNECTION_CLOSED);

    ZetStunMessage request;
    ASSERT_NE(ZetStunMessageConstruct(&request, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_REQUEST, allocator), nullptr);
    int context = 0;
    ASSERT_TRUE(ZetStunEndpointSendRequest(&client.endpoint, &request, connection, nullptr, 0, &context, &status));
    for (int i = 0; i < 2000 && client.responses == 0; ++i)
        ZetSocketEngineExecute(&engine, ZetTimeGetCurrentMonotonicTime() + 5000000);
    EXPECT_EQ(server.requests, 1);
    ASSERT_EQ(client.responses, 1);
    EXPECT_EQ(client.responseContext, &context);
    EXPECT_EQ(client.completions, 0);
    ZetTransportAddress clientLocal;
    ASSERT_TRUE(ZetTransportConnectionGetLocalAddress(connection->connection, &clientLocal));
    EXPECT_TRUE(ZetSocketAddressEqual(&client.mapped, &clientLocal.socketAddress));
    ZetTransportAddressDestruct(&clientLocal);

    ZetStunMessageDestruct(&request);
    ZetStunEndpointCloseConnection(&client.endpoint, connection);
    ASSERT_NE(server.accepted, nullptr);
    ZetStunEndpointCloseConnection(&server.endpoint, server.accepted);
    for (Side *side : {&client, &server}) {
        ZetStunEndpointDestruct(&side->endpoint);
        ZetTransportDestroySocket(transport, side->socket);
    }
    ZetTcpTransportDestruct(&tcp);
    ZetSocketEngineDestruct(&engine);
}

} // namespace
