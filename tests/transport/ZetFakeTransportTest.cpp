// The shared fake transport behaves as the layers above the transports expect
// of a real one: through the public wrappers, with the shared recorder as user.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ZetFakeTransport.h"
#include "support/ZetTransportTestHelpers.h"

namespace {

using Kind = ZetFakeTransport::Kind;
using Events = std::vector<std::string>;

// Parses text with the transport's own address code. A failed parse is reported but does not end
// the test, and the caller has to destruct the result, as Started and Connect do.
ZetTransportAddress Address(ZetTransport *t, const char *text) {
    ZetTransportAddress a;
    EXPECT_NE(ZetTransportAddressConstructFromString(&a, t, text, strlen(text)), nullptr) << text;
    return a;
}

// The local address is destructed as soon as the socket exists, so the socket must not depend on
// it afterwards. The test that calls this destroys the socket through ZetTransportDestroySocket.
ZetTransportSocket *Started(ZetFakeTransport &fake, ZetTransportRecorder &user, const char *local) {
    ZetTransportAddress a = Address(fake.get(), local);
    ZetTransportSocket *s = ZetTransportCreateSocket(fake.get(), &a);
    ZetTransportAddressDestruct(&a);
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(ZetTransportSocketStart(s, user.get()));
    return s;
}

// Returns null when the fake refuses, and leaves judging that and the status to the caller,
// because one test expects the refusal.
ZetTransportConnection *Connect(ZetFakeTransport &fake, ZetTransportSocket *s, const char *remote, int32_t *status) {
    ZetTransportAddress a = Address(fake.get(), remote);
    ZetTransportConnection *c = ZetTransportSocketCreateConnection(s, &a, nullptr, status);
    ZetTransportAddressDestruct(&a);
    return c;
}

// The packet flag follows the whole-message flag while stream and datagram follow the kind: a
// stream that keeps whole messages shows 1, 0, 1.
TEST(FakeTransport, TableFlagsFollowTheKindAndTheWholeMessageFlag) {
    struct Case {
        Kind kind;
        bool whole;
        uint8_t stream, datagram, packet;
    } cases[] = {
        {Kind::kStream, false, 1, 0, 0},
        {Kind::kStream, true, 1, 0, 1},
        {Kind::kDatagram, true, 0, 1, 1},
    };
    for (const Case &c : cases) {
        ZetFakeTransport fake(c.kind, c.whole, "FAKE");
        const ZetTransportPlugIn *table = *fake.get();
        EXPECT_EQ(table->stream, c.stream);
        EXPECT_EQ(table->datagram, c.datagram);
        EXPECT_EQ(table->packet, c.packet);
        EXPECT_STREQ(table->typeName, "FAKE");
    }
}

// A stream connect never completes inside CreateConnection: the user hears of
// it only when the test completes it, once.
TEST(FakeTransport, StreamConnectCompletesOnlyWhenTheTestSaysSo) {
    // status is what CreateConnection must write, state is what the connection must report after
    // completion. The refused row's state is not compared, since there is no connection to ask.
    struct Case {
        bool refuse;
        bool success;
        int32_t status;
        Events events;
        int32_t state;
    } cases[] = {
        {false, true, ZET_TRANSPORT_CONNECTION_CONNECTING, {"connected"}, ZET_TRANSPORT_CONNECTION_CONNECTED},
        {false, false, ZET_TRANSPORT_CONNECTION_CONNECTING, {"connect failed"},
         ZET_TRANSPORT_CONNECTION_CLOSED},
        {true, true, ZET_TRANSPORT_CONNECTION_CLOSED, {}, ZET_TRANSPORT_CONNECTION_CLOSED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.refuse ? "refused" : "accepted") + (k.success ? ", succeeds" : ", fails"));
        ZetFakeTransport fake(Kind::kStream, false);
        ZetTransportRecorder user;
        ZetTransportSocket *s = Started(fake, user, "127.0.0.1:0");
        // Set after the socket has started and before the connect, so the refusal hits the
        // connection and not the socket.
        fake.refuseConnections = k.refuse;
        int32_t status = -1;
        ZetTransportConnection *c = Connect(fake, s, "192.0.2.1:443", &status);
        EXPECT_EQ(status, k.status);
        EXPECT_TRUE(user.events.empty()) << "nothing runs inside CreateConnection";
        if (c == nullptr) {
            EXPECT_TRUE(k.refuse);
            // A refused connection leaves nothing pending, so completing finds 0 connects.
            EXPECT_EQ(fake.completePending(k.success), 0u);
        } else {
            EXPECT_FALSE(ZetTransportConnectionSend(c, "early", 5)) << "not connected yet";
            // The return value counts the connects completed, here 1. The connect is then no
            // longer pending, so completeConnect on the same connection returns false and must add
            // no second event.
            EXPECT_EQ(fake.completePending(k.success), 1u);
            EXPECT_FALSE(fake.completeConnect(c, k.success)) << "completes once";
            EXPECT_EQ(ZetTransportConnectionGetState(c), k.state);
            char text[64];
            ASSERT_GT(ZetTransportConnectionGetAddressAsStr(c, text, sizeof text), 0u);
            EXPECT_STREQ(text, "192.0.2.1:443");
            ZetTransportSocketDestroyConnection(s, c);
        }
        // Compared after the connection is destroyed, so this also shows that destroying it from
        // the user's side reports nothing: a successful connect still leaves just "connected".
        EXPECT_EQ(user.events, k.events);
        EXPECT_EQ(fake.liveConnections(), 0u);
        ZetTransportDestroySocket(fake.get(), s);
    }
}

// Injected failures send nothing; a send of several buffers is one message.
TEST(FakeTransport, SendsRecordWholeMessagesAndFailOnDemand) {
    ZetFakeTransport fake(Kind::kDatagram, true);
    ZetTransportRecorder user;
    ZetTransportSocket *s = Started(fake, user, "127.0.0.1:5004");
    int32_t status = -1;
    ZetTransportConnection *c = Connect(fake, s, "192.0.2.9:6000", &status);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(status, ZET_TRANSPORT_CONNECTION_CONNECTED) << "a datagram connection needs no connect";
    // The next two sends fail whichever call makes them. In the table below, one Send and one
    // SendMsg use up the failures, then a SendMsg and a Send succeed.
    fake.failSends(2);
    // The empty middle buffer must neither end the message nor add to it: "ab", "" and "cde" are
    // recorded as the single message "abcde".
    const ZetSocketBuffer parts[] = {{"ab", 2}, {"", 0}, {"cde", 3}};
    const struct {
        bool many;
        bool result;
    } sends[] = {{false, false}, {true, false}, {true, true}, {false, true}};
    for (const auto &send : sends) {
        const ZetBool result =
            send.many ? ZetTransportConnectionSendMsg(c, parts, 3) : ZetTransportConnectionSend(c, "xy", 2);
        EXPECT_EQ(result != 0, send.result);
    }
    // Two messages for four attempts: the failed ones leave no trace in the messages or in the
    // bytes, which are 5 + 2 = 7.
    EXPECT_EQ(fake.sent(c), (Events{"abcde", "xy"}));
    EXPECT_EQ(fake.sentBytes(c), "abcdexy");
    ZetTransportAddress local;
    ASSERT_TRUE(ZetTransportConnectionGetLocalAddress(c, &local));
    // The connection reports the port its socket was created with.
    EXPECT_EQ(local.socketAddress.port, 5004);
    ZetTransportAddressDestruct(&local);
    ZetTransportSocketDestroyConnection(s, c);
    ZetTransportDestroySocket(fake.get(), s);
}

// The far end opens, talks, sends datagrams and closes; a refusing user gets no connection.
TEST(FakeTransport, TheFarEndReachesTheUser) {
    ZetFakeTransport fake(Kind::kStream, true);
    ZetTransportRecorder user;
    ZetTransportSocket *s = Started(fake, user, "127.0.0.1:0");
    // The user has already accepted the connection when this returns, so the recorder can be
    // checked without completing anything first.
    ZetTransportConnection *c = fake.accept(s, "198.51.100.4:7000");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(user.accepted, std::vector<ZetTransportConnection *>{c});
    fake.receive(c, "hello ");
    fake.receive(c, "there");
    // The recorder appends what arrives on one connection, so two receives read as one text.
    EXPECT_EQ(user.data[c], "hello there");
    ASSERT_TRUE(ZetTransportConnectionSend(c, "answer", 6));
    EXPECT_EQ(fake.sent(c), Events{"answer"});
    // Shutting down is recorded by the fake but brings the user no event; the "closed" checked
    // below comes from closeFromPeer.
    ZetTransportConnectionShutDown(c);
    EXPECT_TRUE(fake.shutDown(c));
    // Closing from the far end leaves the connection object in place: its state can still be read
    // and a send fails, until the user's side destroys it.
    fake.closeFromPeer(c);
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CLOSED);
    EXPECT_FALSE(ZetTransportConnectionSend(c, "late", 4));
    // Datagrams belong to the socket and not to a connection, so one still arrives after the
    // connection has closed.
    fake.receivePacket(s, "datagram", "203.0.113.5:9");
    EXPECT_EQ(user.datagrams, Events{"203.0.113.5:9|datagram|numeric"});
    EXPECT_EQ(user.events, (Events{"new", "closed"}));
    ZetTransportSocketDestroyConnection(s, c);

    user.reject = true;
    // The rejected connection is gone by the time accept returns, which the live count of 0
    // confirms.
    EXPECT_EQ(fake.accept(s, "198.51.100.4:7001"), nullptr);
    EXPECT_EQ(fake.liveConnections(), 0u);
    ZetTransportDestroySocket(fake.get(), s);
    EXPECT_EQ(fake.liveSockets(), 0u);
}

} // namespace
