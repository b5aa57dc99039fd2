// Two protocol stacks talking over the shared fake transport on one test clock:
// batching and the aggregation timer, overflow and oversize, acknowledgements
// riding on the next packet, duplicates, connections, tunnels, stopping,
// statistics, the peer's name for us, peer identity and bounded documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolStack/ZetStackPair.h"

namespace {

std::string Q(int n) {
    return "<q n=\"" + std::to_string(n) + "\"></q>";
}

// Every content goes out at once, in its own packet.
void NoDelay(ZetProtocolStackTransportConfig *c) {
    c->aggregationDelay = 0;
}

size_t Occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string Frame(const std::string &payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    return std::string{'Z', 'E', '\0', '\0', char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
}

class ProtocolStack : public ZetStackPair {};

TEST_F(ProtocolStack, SixteenRequestsFillAPacketAndTheSeventeenthWaitsForItsTimer) {
    Build(ZetFakeTransport::Kind::kDatagram);
    ZetRemoteEntity *r = Remote(&a, &b);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 15; ++i)
        ASSERT_NE(Send(r, Q(i)), nullptr);
    EXPECT_EQ(Pump(), 0u); // the aggregation timer has not fired
    ASSERT_NE(Send(r, Q(15)), nullptr);
    // Request packet out at once, all sixteen answers back in one packet.
    EXPECT_EQ(Pump(), 2u);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(Occurrences(wire[0], "<request "), 16u);
    EXPECT_EQ(Occurrences(wire[1], "<response "), 16u);
    ASSERT_EQ(Results().size(), 16u);
    EXPECT_EQ(Results()[15], "<r>" + Q(15) + "</r>");
    // The acknowledgements wait for the next packet: the seventeenth request's, after 20 ms.
    ASSERT_NE(Send(r, Q(16)), nullptr);
    timers.advance(20 * kZetMs - 1);
    EXPECT_EQ(Pump(), 0u);
    timers.advance(1);
    EXPECT_EQ(Pump(), 1u);
    std::string acks;
    for (int i = 1; i <= 16; ++i)
        acks += "<ack>" + std::to_string(i) + "</ack>";
    EXPECT_EQ(wire[2], "<packet srcUri=\"127.0.0.1:40000\" dstUri=\"127.0.0.1:40001\" version=\"2\">" + acks +
                           "<request transactionId=\"17\">" + Q(16) + "</request></packet>");
    // Its answer waits for b's own timer.
    timers.advance(20 * kZetMs);
    EXPECT_EQ(Pump(), 1u);
    EXPECT_EQ(Results().size(), 17u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Queued request 17"), 1u);
}

TEST_F(ProtocolStack, OverflowFlushesThePendingPacketAndOversizeIsRefused) {
    // Header and trailer of a->b take 83 bytes; each request element below 45.
    Build(ZetFakeTransport::Kind::kDatagram, false,
          [](ZetProtocolStackTransportConfig *c) { c->maxPacketSize = 200; });
    ZetRemoteEntity *r = Remote(&a, &b);
    b.answer = [](const std::string &) { return "-"; };
    ASSERT_NE(Send(r, Q(1)), nullptr);
    ASSERT_NE(Send(r, Q(2)), nullptr);
    EXPECT_EQ(Pump(), 0u);
    ASSERT_NE(Send(r, Q(3)), nullptr); // 83 + 3 * 45 > 200: the first two go out now
    EXPECT_EQ(Pump(), 1u);
    EXPECT_EQ(Occurrences(wire[0], "<request "), 2u);
    EXPECT_LE(wire[0].size(), 200u);
    timers.advance(20 * kZetMs);
    EXPECT_EQ(Pump(), 1u);
    EXPECT_EQ(Occurrences(wire[1], Q(3)), 1u);
    // A request that cannot fit even alone is refused at once, without a callback.
    EXPECT_EQ(Send(r, "<big>" + std::string(200, 'x') + "</big>"), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Message exceeds maximum packet size"), 1u);
    EXPECT_EQ(Pump(), 0u);
    EXPECT_TRUE(Results().empty());
    for (size_t i = 0; i < b.held.size(); ++i)
        Answer(&b, i, "<ok/>");
    timers.advance(20 * kZetMs);
    Pump();
    EXPECT_EQ(Results().size(), 3u);
}

TEST_F(ProtocolStack, RepeatedRequestsAreAnsweredFromTheRetainedResponseThenIgnoredOnceAcked) {
    Build(ZetFakeTransport::Kind::kDatagram, false, NoDelay);
    ZetRemoteEntity *r = Remote(&a, &b);
    ASSERT_NE(Send(r, Q(1)), nullptr);
    EXPECT_EQ(Pump(), 2u);
    const std::string request = wire[0];
    // Before the acknowledgement: the same request gets the retained response again.
    fake->receivePacket(b.socket, request, "127.0.0.1:40000");
    EXPECT_EQ(b.requests.size(), 1u);
    EXPECT_EQ(Pump(), 1u);
    EXPECT_EQ(wire[2], wire[1]);
    EXPECT_EQ(Results().size(), 1u); // the client hears once
    // The acknowledgement rides on the next request; then the repeat is ignored.
    ASSERT_NE(Send(r, Q(2)), nullptr);
    Pump();
    EXPECT_EQ(Occurrences(wire[3], "<ack>1</ack>"), 1u);
    fake->receivePacket(b.socket, request, "127.0.0.1:40000");
    EXPECT_EQ(
        log.count(ZET_LOG_LEVEL_INFO, "Ignoring duplicate request 1 from 127.0.0.1:40000. Response already acked."),
        1u);
    EXPECT_EQ(b.requests.size(), 2u);
    // After the keep time the id is forgotten and the request is new again.
    timers.advance(30 * kZetS);
    fake->receivePacket(b.socket, request, "127.0.0.1:40000");
    EXPECT_EQ(b.requests.size(), 3u);
    Pump();
}

TEST_F(ProtocolStack, StreamRequestsWaitForTheConnectAndTravelFramed) {
    Build(ZetFakeTransport::Kind::kStream, false, NoDelay);
    ZetRemoteEntity *r = Remote(&a, &b);
    ASSERT_NE(Send(r, Q(1)), nullptr);
    ASSERT_NE(Send(r, Q(2)), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Request 2 waiting for connection"), 1u);
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(fake->completePending(true), 1u);
    // Each goes out in its own framed packet; each answer comes back framed on the same connection.
    EXPECT_EQ(Pump(), 4u);
    const std::vector<std::string> packets = Packets();
    EXPECT_EQ(wire[0], Frame(packets[0]));
    EXPECT_EQ(packets[0], "<packet srcUri=\"127.0.0.1:40000\" dstUri=\"127.0.0.1:40001\" version=\"2\">"
                          "<request transactionId=\"1\">" + Q(1) + "</request></packet>");
    EXPECT_EQ(Results(), (std::vector<std::string>{"<r>" + Q(1) + "</r>", "<r>" + Q(2) + "</r>"}));
    // A refused connect fails what waits for it.
    ZetRemoteEntity *c = ZetProtocolStackGetRemoteByUri(&a.stack, "127.0.0.1:40009", fake->get(), nullptr);
    ASSERT_NE(c, nullptr);
    owned.push_back(c);
    ASSERT_NE(Send(c, Q(3)), nullptr);
    EXPECT_EQ(fake->completePending(false), 1u);
    EXPECT_EQ(Results().back(), "null");
    ZetTransactionStatistics s;
    ZetTransactionManagerGetStatistics(&c->manager, &s);
    EXPECT_EQ(s.connectionFailures, 1u);
}

TEST_F(ProtocolStack, AFailedSendFailsEveryRequestOfThePacket) {
    Build(ZetFakeTransport::Kind::kDatagram);
    ZetRemoteEntity *r = Remote(&a, &b);
    ASSERT_NE(Send(r, Q(1)), nullptr);
    ASSERT_NE(Send(r, Q(2)), nullptr);
    fake->failSends(1);
    timers.advance(20 * kZetMs);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Send to 127.0.0.1:40001 failed"), 1u);
    EXPECT_EQ(Results(), (std::vector<std::string>{"null", "null"}));
    EXPECT_EQ(Pump(), 0u);
    ZetTransactionStatistics s;
    ZetTransactionManagerGetStatistics(&r->manager, &s);
    EXPECT_EQ(s.requestSendFailures, 2u);
}

TEST_F(ProtocolStack, StoppingWithRequestsInFlightCallsEachBackOnceWithNull) {
    Build(ZetFakeTransport::Kind::kDatagram);
    ZetRemoteEntity *r = Remote(&a, &b);
    b.answer = [](const std::string &) { return "-"; };
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(Send(r, Q(i)), nullptr);
    timers.advance(20 * kZetMs);
    EXPECT_EQ(Pump(), 1u);
    ASSERT_NE(Send(r, Q(3)), nullptr); // still pending: stopping sends it first
    ZetProtocolStackStop(&a.stack);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_SENT, "127.0.0.1:40000->127.0.0.1:40001:"), 2u);
    EXPECT_EQ(Results(), (std::vector<std::string>(4, "null")));
    timers.advance(60 * kZetS);
    EXPECT_EQ(Results().size(), 4u);
    ZetProtocolStackStop(&a.stack); // stopped: nothing
    for (auto [remote, t] : b.held)
        ZetRemoteEntitySendResponse(remote, t, nullptr);
    b.held.clear();
}

TEST_F(ProtocolStack, StatisticsAreLoggedInTheirExactForm) {
    Build(ZetFakeTransport::Kind::kDatagram, false, NoDelay);
    ZetRemoteEntity *r = Remote(&a, &b);
    ASSERT_NE(Send(r, Q(1)), nullptr);
    timers.advance(100 * kZetMs); // the round trip
    Pump();
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    ASSERT_TRUE(ZetRemoteEntityFormatStatistics(r, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "\n"
                                       "Entity: 127.0.0.1:40001\n"
                                       "Connections/Failures                 0          0\n"
                                       "Requests Sent                        1\n"
                                       "    Resent/Total Resends             0          0\n"
                                       "    Send Failures                    0\n"
                                       "    Got Response/Timed Out           1          0\n"
                                       "    Response Time Avg/Dev          100         50 ms\n"
                                       "Requests Received                    0\n"
                                       "    Ignored/No App Response          0          0\n"
                                       "Responses Sent                       0\n"
                                       "    Resent/Total Resends             0          0\n"
                                       "    Send Failures                    0\n"
                                       "    Acked/Timed Out                  0          0\n");
    ZetStringDestruct(&text);
    log.clear();
    ZetProtocolStackLogStatistics(&a.stack);
    size_t records = 0;
    for (const auto &e : log.entries())
        if (e.category == "ZetProtocolStackStats") {
            ++records;
            EXPECT_EQ(e.level, ZET_LOG_LEVEL_INFO);
            EXPECT_EQ(e.message.rfind("\nEntity: 127.0.0.1:40001\n", 0), 0u);
        }
    EXPECT_EQ(records, 1u);
}

TEST_F(ProtocolStack, ThePeersNameForUsIsWrittenBackEscaped) {
    Build(ZetFakeTransport::Kind::kDatagram, false, NoDelay);
    struct Shape {
        const char *dstUri;   // as the peer wrote it
        const char *srcUri;   // what b then writes
    };
    const Shape shapes[] = {
        {"sip:&quot;me&quot;&amp;&lt;x&gt;", "sip:&quot;me&quot;&amp;&lt;x>"},
        {"", "sip:&quot;me&quot;&amp;&lt;x>"},          // empty: ignored
        {"a&#10;b", "sip:&quot;me&quot;&amp;&lt;x>"},   // a control character: ignored
        {"127.0.0.1:40001", "127.0.0.1:40001"},
    };
    int id = 1;
    for (const Shape &s : shapes) {
        wire.clear();
        pump.delivered.clear();
        fake->receivePacket(b.socket,
                            std::string("<packet srcUri=\"127.0.0.1:40000\" dstUri=\"") + s.dstUri +
                                "\" version=\"2\"><request transactionId=\"" + std::to_string(id++) +
                                "\"><q/></request></packet>",
                            "127.0.0.1:40000");
        Pump();
        ASSERT_FALSE(wire.empty());
        const std::string head = wire.back().substr(0, wire.back().find(" dstUri"));
        EXPECT_EQ(head, std::string("<packet srcUri=\"") + s.srcUri + "\"") << s.dstUri;
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "127.0.0.1:40000 thinks my uri is sip:\"me\"&<x>"), 1u);
}

TEST_F(ProtocolStack, PacketsOfAnotherVersionOrUnparsableAreDropped) {
    Build(ZetFakeTransport::Kind::kDatagram);
    fake->receivePacket(b.socket,
                        "<packet srcUri=\"127.0.0.1:40000\" dstUri=\"127.0.0.1:40001\" version=\"1\">"
                        "<request transactionId=\"1\"><q/></request></packet>",
                        "127.0.0.1:40000");
    fake->receivePacket(b.socket, "<packet srcUri=\"127.0.0.1:40000\"", "127.0.0.1:40000");
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Received packet with incompatible version 1 from 127.0.0.1:40000"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Syntax Error"), 1u);
    EXPECT_TRUE(b.requests.empty());
    WaitDestructed(1); // the remote made for the first packet goes with its last reference
}

// A transaction id is a decimal unsignedInt; any other text refuses the packet, so no id stands for another.
TEST_F(ProtocolStack, TransactionIdsThatAreNotDecimalUnsignedIntsRefuseThePacket) {
    Build(ZetFakeTransport::Kind::kDatagram, false, NoDelay);
    b.keep = false;
    const struct {
        const char *id;
        bool taken;
    } cases[] = {
        {"0", true},     {"4294967295", true}, {" 5", true},   {"4294967296", false}, {"-1", false},
        {"99999999999999999999", false},       {"", false},    {"1e3", false},        {"0x10", false},
        {"+", false},    {"7a", false},        {"1000", true}, {"1e3", false},
    };
    size_t taken = 0, refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        fake->receivePacket(b.socket,
                            std::string("<packet srcUri=\"127.0.0.1:40000\" dstUri=\"127.0.0.1:40001\" version=\"2\">"
                                        "<request transactionId=\"") +
                                c.id + "\"><q/></request></packet>",
                            "127.0.0.1:40000");
        (c.taken ? taken : refused) += 1;
        EXPECT_EQ(b.requests.size(), taken);
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Syntax Error"), refused);
    }
}

TEST_F(ProtocolStack, ADatagramCannotSpeakForAPeerKnownAtAnotherAddress) {
    Build(ZetFakeTransport::Kind::kDatagram, false, NoDelay);
    ZetRemoteEntity *r = Remote(&a, &b);
    ASSERT_NE(Send(r, Q(1)), nullptr);
    Pump();
    fake->receivePacket(b.socket,
                        "<packet srcUri=\"127.0.0.1:40000\" dstUri=\"127.0.0.1:40001\" version=\"2\">"
                        "<request transactionId=\"9\"><q/></request></packet>",
                        "127.0.0.1:49999");
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                        "Dropped packet from 127.0.0.1:49999: 127.0.0.1:40000 is known at another address"),
              1u);
    EXPECT_EQ(b.requests.size(), 1u);
}

TEST_F(ProtocolStack, ASecondConnectionDoesNotTakeOverALiveFirstOne) {
    Build(ZetFakeTransport::Kind::kStream, false, NoDelay);
    ZetRemoteEntity *r = Remote(&a, &b);
    ASSERT_NE(Send(r, Q(1)), nullptr);
    fake->completePending(true);
    Pump();
    ZetTransportConnection *first = fake->connections()[1];
    ZetTransportConnection *second = fake->accept(b.socket, "127.0.0.1:40002");
    ASSERT_NE(second, nullptr);
    fake->receive(second, Frame("<packet srcUri=\"127.0.0.1:40000\" dstUri=\"127.0.0.1:40001\" version=\"2\">"
                                "<request transactionId=\"7\"><q/></request></packet>"));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Ignoring packet from a second connection claiming 127.0.0.1:40000"),
              1u);
    EXPECT_EQ(b.requests.size(), 1u);
    EXPECT_FALSE(fake->destroyed(first));
    // Once the first is gone, a new connection may speak for the peer.
    fake->closeFromPeer(first);
    EXPECT_TRUE(fake->destroyed(first));
    fake->receive(second, Frame("<packet srcUri=\"127.0.0.1:40000\" dstUri=\"127.0.0.1:40001\" version=\"2\">"
                                "<request transactionId=\"8\"><q/></request></packet>"));
    EXPECT_EQ(b.requests.size(), 2u);
}

// b lets go of its remote for a as soon as it has answered; the connection a
// opened stays a's to use: a request a sends on it next is answered, and only
// once a falls silent is it closed as any idle new connection is.
TEST_F(ProtocolStack, APeersConnectionOutlivesTheRemoteReleasedOnIt) {
    Build(ZetFakeTransport::Kind::kStream, false, NoDelay);
    b.keep = false;
    ZetRemoteEntity *r = Remote(&a, &b);
    ASSERT_NE(Send(r, Q(1)), nullptr);
    fake->completePending(true);
    Pump();
    WaitDestructed(1);
    ZetTransportConnection *inbound = fake->connections()[1];
    EXPECT_FALSE(fake->destroyed(inbound));
    ASSERT_NE(Send(r, Q(2)), nullptr);
    Pump();
    EXPECT_EQ(Results(), (std::vector<std::string>{"<r>" + Q(1) + "</r>", "<r>" + Q(2) + "</r>"}));
    EXPECT_EQ(b.requests.size(), 2u);
    WaitDestructed(2);
    EXPECT_EQ(fake->connections().size(), 2u); // both requests on the one connection
    timers.advance(10 * kZetS + 1);
    fake->accept(b.socket, "127.0.0.1:40009"); // an arrival looks for idle ones
    EXPECT_TRUE(fake->destroyed(inbound));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "No data received on connection from " + a.uri + ". Closing."), 1u);
}

TEST_F(ProtocolStack, SilentOrOversizedConnectionsAreClosed) {
    Build(ZetFakeTransport::Kind::kStream);
    ZetProtocolStackSetMaxDocumentSize(&b.stack, 256);
    ZetTransportConnection *silent = fake->accept(b.socket, "127.0.0.1:40005");
    timers.advance(10 * kZetS);
    ZetTransportConnection *big = fake->accept(b.socket, "127.0.0.1:40006");
    EXPECT_FALSE(fake->destroyed(silent)); // exactly 10 s: not yet
    timers.advance(1);
    ZetTransportConnection *third = fake->accept(b.socket, "127.0.0.1:40007");
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "No data received on connection from 127.0.0.1:40005. Closing."), 1u);
    EXPECT_TRUE(fake->destroyed(silent));
    fake->receive(big, Frame("<packet srcUri=\"x\" dstUri=\"y\" version=\"2\"><request transactionId=\"1\">" +
                             std::string(300, ' ') + "<q/></request></packet>"));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Received document exceeds 256 bytes. Resetting connection."), 1u);
    EXPECT_TRUE(fake->destroyed(big));
    EXPECT_FALSE(fake->destroyed(third));
    EXPECT_TRUE(b.requests.empty());
}

// A peer that names a new sender in every datagram: b makes remotes for it only up to the bounds.
class ProtocolStackFlood : public ProtocolStack {
  protected:
    size_t Remotes(Side *s) {
        ZetMutexGuard hold(&s->stack.lock);
        return ZetUnordered_ZetString__ZetVoidPtrSize(&s->stack.remotes);
    }
    // A request from `address` naming `sender`.
    void Inject(const std::string &sender, const std::string &address, int id = 1) {
        fake->receivePacket(b.socket,
                            "<packet srcUri=\"" + sender + "\" dstUri=\"127.0.0.1:40001\" version=\"2\">"
                            "<request transactionId=\"" + std::to_string(id) + "\"><q/></request></packet>",
                            address.c_str());
    }
    // Carries traffic between a and b; what goes to the flooding peer is lost.
    void PumpKnown() {
        pump.Run(*fake, [this](ZetTransportConnection *c, const std::string &bytes, const std::string &from,
                               const std::string &to) {
            if (sockets.count(to) != 0)
                Deliver(c, bytes, from, to);
        });
    }
    size_t Warnings(const std::string &part = "packets for want of a remote") {
        size_t n = 0;
        for (const auto &e : log.entries())
            n += e.level == ZET_LOG_LEVEL_WARNING && e.message.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    // a's request to b is answered.
    void ExpectAnExchange() {
        const size_t before = Results().size();
        ASSERT_NE(Send(Remote(&a, &b), Q(1)), nullptr);
        PumpKnown();
        ASSERT_EQ(Results().size(), before + 1);
        EXPECT_EQ(Results().back(), "<r>" + Q(1) + "</r>");
    }
};

TEST_F(ProtocolStackFlood, SendersNamedFromOneAddressAreHeldToTheBound) {
    Build(ZetFakeTransport::Kind::kDatagram, false, NoDelay);
    b.keep = false;
    const uint32_t bound = ZET_PROTOCOL_STACK_DEFAULT_MAX_REMOTES_PER_ADDRESS;
    for (int i = 0; i < 3000; ++i)
        Inject("peer" + std::to_string(i) + ".x:1", "127.0.0.9:5000");
    EXPECT_EQ(Remotes(&b), size_t(bound));
    EXPECT_EQ(b.requests.size(), size_t(bound));
    EXPECT_EQ(Warnings(), 1u); // the first drop; the rest are counted for the next
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                        "Dropped 1 packets for want of a remote; the last from 127.0.0.9:5000 naming peer16.x:1"),
              1u);
    // A known sender is still heard, and another address still reaches b.
    Inject("peer0.x:1", "127.0.0.9:5000", 2);
    EXPECT_EQ(b.requests.size(), size_t(bound) + 1);
    ExpectAnExchange();
    // Ten seconds on, the next drop is warned of with the count of those between.
    timers.advance(10 * kZetS);
    Inject("late.x:1", "127.0.0.9:5000");
    EXPECT_EQ(Warnings(), 2u);
    EXPECT_EQ(Warnings("Dropped 2984 packets for want of a remote"), 1u);
    // Once their transactions end the remotes go, and the address may name new senders.
    timers.advance(30 * kZetS);
    PumpKnown();
    EXPECT_TRUE(ZetTestWaitUntil([&] { return Remotes(&b) == 0; }));
    Inject("again.x:1", "127.0.0.9:5000");
    EXPECT_EQ(b.requests.size(), size_t(bound) + 3);
}

TEST_F(ProtocolStackFlood, RemotesInAllAreHeldToTheBound) {
    Build(ZetFakeTransport::Kind::kDatagram, false, NoDelay);
    b.keep = false;
    ZetProtocolStackSetRemoteLimits(&b.stack, 20, 16);
    for (int address = 1; address <= 3; ++address)
        for (int i = 0; i < 16; ++i)
            Inject("p" + std::to_string(address) + "-" + std::to_string(i) + ".x:1",
                   "127.0.0." + std::to_string(10 + address) + ":5000");
    EXPECT_EQ(Remotes(&b), 20u);
    EXPECT_EQ(b.requests.size(), 20u);
    // Our own remotes are not refused: a request of b's to a still goes, and a's answer comes back.
    ASSERT_NE(Send(Remote(&b, &a), Q(2)), nullptr);
    PumpKnown();
    EXPECT_EQ(Results(), std::vector<std::string>{"<r>" + Q(2) + "</r>"});
}

TEST_F(ProtocolStack, ARemoteNobodyHoldsIsDeletedWhenItsLastTransactionEnds) {
    Build(ZetFakeTransport::Kind::kDatagram, false, NoDelay);
    b.keep = false;
    ZetRemoteEntity *r = Remote(&a, &b);
    ASSERT_NE(Send(r, Q(1)), nullptr);
    Pump();
    // b's remote for a lives while b retains its response (30 s), then goes.
    timers.advance(30 * kZetS - 1);
    EXPECT_EQ(Destructed(), 0u);
    timers.advance(1);
    WaitDestructed(1);
    ZetRemoteEntity *gone = ZetProtocolStackGetRemote(&b.stack, a.uri.c_str());
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Remotes not deleted: 1"), 0u);
}

TEST_F(ProtocolStack, DestructWaitsForAConnectionClosedStillFreeingItsConnection) {
    Build(ZetFakeTransport::Kind::kStream, false, NoDelay);
    ASSERT_NE(Send(Remote(&a, &b), Q(1)), nullptr);
    fake->completePending(true);
    Pump();
    ASSERT_EQ(b.requests.size(), 1u);
    ASSERT_EQ(owned.size(), 2u);
    ZetRemoteEntity *kept = owned.back(); // b's remote for a, held by b's handler
    owned.pop_back();
    ZetTransportConnection *inbound = fake->connections()[1];
    // The hook outlives this body (the fixture's teardown frees a's
    // connections through it), so it holds its state itself.
    struct Gate {
        std::atomic<bool> freeing{false}, release{false};
    };
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> &freeing = gate->freeing, &release = gate->release;
    std::atomic<bool> destructed{false};
    fake->onDestroyConnection = [gate, inbound](ZetTransportConnection *c) {
        if (c != inbound)
            return;
        gate->freeing = true;
        ZetTestWaitUntil([&] { return gate->release.load(); });
    };
    // The peer's close reaches b on a loop thread, held while it frees the
    // connection with a reference to b's remote in hand.
    std::thread loop([&] { fake->closeFromPeer(inbound); });
    EXPECT_TRUE(ZetTestWaitUntil([&] { return freeing.load(); }));
    ZetRemoteEntityRemoveReference(kept); // now only the callback holds it
    b.built = false;
    std::thread destructing([&] {
        ZetProtocolStackDestruct(&b.stack);
        destructed = true;
    });
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        return destructed.load() || log.count(ZET_LOG_LEVEL_DEBUG, "Waiting for transport callbacks to return: 1") == 1;
    }));
    EXPECT_FALSE(destructed.load());
    release = true;
    loop.join();
    destructing.join();
    // The reference the callback dropped last still reached the deletion thread.
    EXPECT_EQ(Destructed(), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Remotes not deleted: 1"), 0u);
}

TEST_F(ProtocolStack, IdsStartAtARandomValue) {
    randomByte = 0x11;
    Build(ZetFakeTransport::Kind::kDatagram, false, NoDelay);
    ZetTransaction *t = Send(Remote(&a, &b), Q(1));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id, 0x11111111u);
    Pump();
    EXPECT_EQ(Occurrences(wire[0], "transactionId=\"286331153\""), 1u);
}

TEST_F(ProtocolStack, ListenersAndStartFollowTheStackState) {
    Build(ZetFakeTransport::Kind::kDatagram);
    EXPECT_FALSE(ZetProtocolStackStart(&a.stack));
    ZetProtocolStackTransportConfig config;
    ZetProtocolStackTransportConfigConstructUnreliable(&config);
    EXPECT_FALSE(ZetProtocolStackAddTransport(&a.stack, fake->get(), &config));
    EXPECT_EQ(ZetProtocolStackAddListener(&a.stack, "x", fake->get(), nullptr), nullptr);
    EXPECT_EQ(ZetProtocolStackGetRemoteByTunnel(&a.stack, "t", nullptr), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Cannot create remote: Tunnel mode not configured"), 1u);
    ZetFakeTransport other(ZetFakeTransport::Kind::kDatagram, false, "OTHER");
    EXPECT_EQ(ZetProtocolStackGetRemoteByUri(&a.stack, "127.0.0.1:1", other.get(), nullptr), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Cannot create remote: No listener found for OTHER"), 1u);
    EXPECT_EQ(ZetProtocolStackGetRemoteByUri(&a.stack, "not an address", fake->get(), nullptr), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Could not create address: not an address"), 1u);
}

// A tunnel between the two stacks: sends are queued and carried by Carry(),
// which delivers each packet and then reports it sent, as the tunnel's protocol would.
class Tunnel : public ZetStackPair {
  protected:
    struct Object {
        ZetRemoteTunnel table;
        ZetRemoteEntity *remote;
        Tunnel *net;
        Side *side;
    };
    struct Message {
        Side *from;
        std::string text;
        ZetRemoteEntity *remote;
        ZetVector<ZetTransactionPtr> *sent;
    };
    void BuildTunnels() {
        ZetProtocolStackTransportConfig config;
        ZetProtocolStackTransportConfigConstructReliable(&config);
        config.aggregationDelay = 0;
        for (Side *s : {&a, &b}) {
            s->pair = this;
            s->uri = s == &a ? "sip:a@tunnel" : "sip:b@tunnel";
            ASSERT_NE(ZetProtocolStackConstruct(&s->stack, timers, s, allocator), nullptr);
            s->built = true;
            ZetProtocolStackSetRequestHandler(&s->stack, Handle);
            ASSERT_TRUE(ZetProtocolStackAddTunnel(&s->stack, s == &a ? "tunnel-a" : "tunnel-b", &config, Make));
            ASSERT_TRUE(ZetProtocolStackStart(&s->stack));
        }
    }
    size_t Carry(bool success = true) {
        size_t n = 0;
        while (!queue.empty()) {
            Message m = queue.front();
            queue.erase(queue.begin());
            Side *to = m.from == &a ? &b : &a;
            if (success)
                ZetProtocolStackProcessPacketFromTunnel(&to->stack, m.text.data(), m.text.size(), to);
            ZetRemoteEntityNotifyTransactionsSent(m.remote, success ? ZET_TRUE : ZET_FALSE, m.sent);
            carried.push_back(m.text);
            ++n;
        }
        return n;
    }
    static ZetRemoteTunnel *Make(ZetRemoteEntity *remote, void *context, ZetAllocator *) {
        auto *side = static_cast<Side *>(context);
        auto *self = static_cast<Tunnel *>(side->pair);
        if (self->refuseTunnels)
            return nullptr;
        return &(new Object{&kTable, remote, self, side})->table;
    }
    static ZetBool SendThrough(ZetRemoteTunnel *tunnel, const char *text, ZetSizeT length,
                               ZetVector<ZetTransactionPtr> *sent) {
        auto *o = reinterpret_cast<Object *>(tunnel);
        if (o->net->refuseSends)
            return ZET_FALSE;
        o->net->queue.push_back(Message{o->side, std::string(text, length), o->remote, sent});
        return ZET_TRUE;
    }
    static void Destroy(ZetRemoteTunnel *tunnel) { delete reinterpret_cast<Object *>(tunnel); }
    static constexpr ZetRemoteTunnelPlugIn kTable = {SendThrough, Destroy};

    std::vector<Message> queue;
    std::vector<std::string> carried;
    bool refuseSends = false;
    bool refuseTunnels = false;
};

TEST_F(Tunnel, RequestsAndResponsesTravelThroughTheTunnelOnePacketEach) {
    BuildTunnels();
    ZetRemoteEntity *r = ZetProtocolStackGetRemoteByTunnel(&a.stack, b.uri.c_str(), &a);
    ASSERT_NE(r, nullptr);
    owned.push_back(r);
    ASSERT_NE(Send(r, Q(1)), nullptr);
    ASSERT_NE(Send(r, Q(2)), nullptr);
    EXPECT_EQ(Carry(), 4u);
    EXPECT_EQ(carried[0], "<packet srcUri=\"tunnel-a\" dstUri=\"sip:b@tunnel\" version=\"2\">"
                          "<request transactionId=\"1\">" + Q(1) + "</request></packet>");
    // b names a by its packets' srcUri and answers under the name a gave it.
    EXPECT_EQ(carried[2].substr(0, 60), "<packet srcUri=\"sip:b@tunnel\" dstUri=\"tunnel-a\" version=\"2\">");
    EXPECT_EQ(Results(), (std::vector<std::string>{"<r>" + Q(1) + "</r>", "<r>" + Q(2) + "</r>"}));
    // A refused tunnel send and a packet the tunnel could not deliver both fail their request once.
    refuseSends = true;
    EXPECT_EQ(Send(r, Q(3)), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Send to sip:b@tunnel failed"), 1u);
    refuseSends = false;
    ASSERT_NE(Send(r, Q(4)), nullptr);
    EXPECT_EQ(Carry(false), 1u);
    EXPECT_EQ(Results().size(), 3u);
    EXPECT_EQ(Results().back(), "null");
    // No tunnel object, no remote.
    refuseTunnels = true;
    EXPECT_EQ(ZetProtocolStackGetRemoteByTunnel(&a.stack, "sip:c@tunnel", &a), nullptr);
}

#ifndef NDEBUG
TEST_F(ProtocolStack, DestroyingAStackWhoseRemoteIsStillHeldIsAProgrammingError) {
    // The stacks' threads may hold a lock at fork time; a fresh process cannot inherit it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Build(ZetFakeTransport::Kind::kDatagram);
    ASSERT_NE(Remote(&a, &b), nullptr);
    EXPECT_DEATH(ZetProtocolStackDestruct(&a.stack), "");
}
#endif

} // namespace
