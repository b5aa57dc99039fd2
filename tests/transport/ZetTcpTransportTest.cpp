/*
 * Exercises the TCP transport over real loopback connections, checking what reaches the peer,
 * which events the callbacks report and when connection records are freed. The fixture joins one
 * transport to one socket engine that runs only when a test pumps it, so a test decides when I/O
 * progresses, and a settable clock decides when timeouts fall due. Two tests outside the fixture
 * cover engine choice and load decay with hand-set numbers. The last one runs the engine on its
 * own thread, to race destruction of the transport against the freeing of a connection.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "Os/ZetTime.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"
#include "support/ZetTransportTestHelpers.h"
#include "Os/ZetThread.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetTcpTransport.h"
#include "ZetTransportTestSupport.h"

namespace {

// Time source whose value moves only when a test changes now. The transport gets Read together
// with a pointer to this object, so the object must outlive the transport's use of it.
struct FakeClock {
    ZetTime now = 1000000000;
    static ZetTime Read(void *context) { return static_cast<FakeClock *>(context)->now; }
};

// The shared recorder with the socket it was started on, for destroying from a callback.
struct Recorder : ZetTransportRecorder {
    ZetTransportSocket *socket = nullptr;
};

// Nothing here runs engine_ in the background: callbacks arrive on the test's thread, while it
// pumps or calls ZetSocketEngineExecute. That is why tests read and change recorders without
// locking.
class TcpTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The engine comes first because the transport is built on top of it. ASSERT stops the
        // set-up at the first failure, so a later step does not run on a half-built object.
        ASSERT_NE(ZetSocketEngineConstruct(&engine_, allocator_), nullptr);
        ASSERT_NE(ZetTcpTransportConstruct(&tcp_, &engine_, allocator_), nullptr);
        ZetTcpTransportSetClock(&tcp_, FakeClock::Read, &clock_);
        transport_ = ZetTcpTransportGetTransport(&tcp_);
    }
    void TearDown() override {
        // Tear-down runs in reverse order of construction: sockets, then the transport that made
        // them, then the engine underneath.
        for (ZetTransportSocket *s : sockets_)
            ZetTransportDestroySocket(transport_, s);
        ZetTcpTransportDestruct(&tcp_);
        ZetSocketEngineDestruct(&engine_);
    }

    // A started listening socket on 127.0.0.1 and its address.
    ZetTransportSocket *Listen(Recorder *receiver, ZetSocketAddress *bound) {
        ZetSocketAddress local;
        // Port 0 asks the system for a free port, so parallel runs do not collide. The real port
        // is known only after binding, which is why the address is read back from the socket
        // below.
        ZetSocketAddressConstructFromString(&local, "127.0.0.1:0");
        ZetTransportAddress address;
        ZetTransportAddressConstructFromSocketAddress(&address, transport_, &local);
        ZetTransportSocket *s = ZetTransportCreateSocket(transport_, &address);
        ZetTransportAddressDestruct(&address);
        EXPECT_NE(s, nullptr);
        // Registering the socket hands it to TearDown. A test that destroyed it as well would
        // destroy it twice.
        sockets_.push_back(s);
        EXPECT_TRUE(ZetTransportSocketStart(s, receiver->get()));
        receiver->socket = s;
        ZetTransportAddress mine;
        EXPECT_TRUE(ZetTransportSocketGetLocalAddress(s, &mine));
        *bound = mine.socketAddress;
        ZetTransportAddressDestruct(&mine);
        return s;
    }

    // Makes a started socket from a default address, which carries no socket address and so binds
    // no listening port. Like those from Listen, it is registered for TearDown, and the receiver
    // must outlive its callbacks.
    ZetTransportSocket *Outgoing(Recorder *receiver) {
        ZetTransportAddress none;
        ZetTransportAddressConstructDefault(&none, transport_);
        ZetTransportSocket *s = ZetTransportCreateSocket(transport_, &none);
        ZetTransportAddressDestruct(&none);
        EXPECT_NE(s, nullptr);
        sockets_.push_back(s);
        EXPECT_TRUE(ZetTransportSocketStart(s, receiver->get()));
        receiver->socket = s;
        return s;
    }

    // Starts a connection attempt and returns without waiting for it. The result is null when the
    // transport refuses the attempt outright; otherwise status holds the state at return, and
    // success or failure arrives later through the recorder.
    ZetTransportConnection *Connect(ZetTransportSocket *s, const ZetSocketAddress *to, int32_t *status) {
        ZetTransportAddress remote;
        ZetTransportAddressConstructFromSocketAddress(&remote, transport_, to);
        ZetTransportConnection *c = ZetTransportSocketCreateConnection(s, &remote, this, status);
        ZetTransportAddressDestruct(&remote);
        return c;
    }

    // Gives the engine turns until done() holds, and returns false if it never came true. Wrap it
    // in ASSERT_TRUE, since later steps usually rely on the condition.
    template <class F> bool PumpUntil(F done) { return ZetTestPumpUntil(&engine_, done); }

    // Reads the record of engine 0, the sole engine of this fixture's transport. Client and
    // accepted connections both count, as do those already destroyed by their user but still
    // waiting for the peer to close.
    int32_t Connections() const { return tcp_.engines[0].connectionCount; }

    // A connected pair: client (outgoing) and the connection the server accepted.
    void ConnectPair(Recorder *server, Recorder *client, ZetTransportConnection **clientSide,
                     ZetTransportConnection **serverSide) {
        ZetSocketAddress bound;
        Listen(server, &bound);
        ZetTransportSocket *out = Outgoing(client);
        int32_t status = -1;
        *clientSide = Connect(out, &bound, &status);
        ASSERT_NE(*clientSide, nullptr);
        // The attempt may be finished or still under way at this point, so the check rules out
        // only a closed connection.
        EXPECT_NE(status, ZET_TRANSPORT_CONNECTION_CLOSED);
        // Both conditions are needed: the client can learn that it is connected before the
        // server's accept callback has run, and accepted[0] is read next.
        ASSERT_TRUE(PumpUntil([&] { return client->connectResult == 1 && server->accepted.size() == 1; }));
        *serverSide = server->accepted[0];
    }

    ZetTestAllocator allocator_;
    FakeClock clock_;
    ZetSocketEngine engine_;
    ZetTcpTransport tcp_;
    ZetTransport *transport_ = nullptr;
    std::vector<ZetTransportSocket *> sockets_;
};

TEST_F(TcpTransportTest, ConnectAcceptSendAndReceiveBothWays) {
    Recorder server, client;
    ZetTransportConnection *c = nullptr, *s = nullptr;
    ConnectPair(&server, &client, &c, &s);
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CONNECTED);
    EXPECT_EQ(ZetTransportConnectionGetState(s), ZET_TRANSPORT_CONNECTION_CONNECTED);

    std::string big(100000, 'x');
    for (ZetSizeT i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    ASSERT_TRUE(ZetTransportConnectionSend(c, big.data(), big.size()));
    // Two pieces go out in one gathered send and must arrive joined as "ping", in array order.
    const ZetSocketBuffer parts[] = {{"pi", 2}, {"ng", 2}};
    ASSERT_TRUE(ZetTransportConnectionSendMsg(s, parts, 2));
    ASSERT_TRUE(PumpUntil([&] { return server.data[s].size() == big.size() && client.data[c] == "ping"; }));
    EXPECT_EQ(server.data[s], big);

    char text[64];
    ZetTransportConnectionGetAddressAsStr(s, text, sizeof(text));
    // rfind with position 0 is a prefix test. The port is chosen by the system, so only the text
    // before it can be compared.
    EXPECT_EQ(std::string(text).rfind("127.0.0.1:", 0), 0u) << text;
    ZetBool noDelay = ZET_FALSE;
    // The test never sets this option, so a true result shows that the transport turns it on by
    // itself.
    EXPECT_TRUE(ZetTransportConnectionGetNoDelay(c, &noDelay));
    EXPECT_TRUE(noDelay);
    ZetTransportAddress remote;
    ASSERT_TRUE(ZetTransportConnectionGetRemoteAddress(c, &remote));
    ZetTransportAddress local;
    ASSERT_TRUE(ZetTransportConnectionGetLocalAddress(s, &local));
    // The address the client dialled must be the one the accepted connection reports as its own.
    EXPECT_TRUE(ZetSocketAddressEqual(&remote.socketAddress, &local.socketAddress));
    ZetTransportAddressDestruct(&remote);
    ZetTransportAddressDestruct(&local);

    EXPECT_EQ(Connections(), 2);
    // Destroying ends the user's interest but does not free the record yet, as the peer is still
    // open. That is what lets the next line still ask c for its state.
    ZetTransportSocketDestroyConnection(client.socket, c);
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CLOSED);
    ASSERT_TRUE(PumpUntil([&] { return server.events.back() == "closed"; }));
    ZetTransportSocketDestroyConnection(server.socket, s);
    // The count reaches zero only after both sides have been destroyed and each has seen the other
    // close, which takes further engine turns.
    ASSERT_TRUE(PumpUntil([&] { return Connections() == 0; }));
    // The client has no "closed" event because it closed the connection itself; only the side that
    // did not start the close is told.
    EXPECT_EQ(client.events, (std::vector<std::string>{"connected"}));
    EXPECT_EQ(server.events, (std::vector<std::string>{"new", "closed"}));
}

TEST_F(TcpTransportTest, BytesQueuedWhileEarlierOnesAreHalfWrittenArriveInOrder) {
    Recorder server, client;
    ZetTransportConnection *c = nullptr, *s = nullptr;
    ConnectPair(&server, &client, &c, &s);
    // Small socket buffers, so the writes are partial, and every chunk
    // numbered, so a lost or repeated byte range shows.
    ASSERT_TRUE(ZetTransportConnectionSetSendBufferSize(c, 65536));
    ASSERT_TRUE(ZetTransportConnectionSetReceiveBufferSize(s, 65536));
    constexpr ZetSizeT kChunk = 65536, kFirst = 24, kLater = 24;
    std::string expected;
    for (ZetSizeT i = 0; i < kFirst + kLater; ++i) {
        std::string chunk(kChunk, char('A' + i % 26));
        // Writes eight digits and a terminating zero over the start of the chunk. Chunk 3 becomes
        // "00000003", a zero byte, then 'D' to the end. The zero byte is ordinary payload, since
        // lengths are passed explicitly.
        snprintf(chunk.data(), 16, "%08zu", i);
        expected += chunk;
    }
    // The first block goes out in uneven gathered pieces: the part the socket
    // takes at once ends inside one of them, and the rest is queued from there.
    const ZetSizeT cuts[] = {0, 1, 9, 4000, 70000, 70001, 200000, 900000, 900007, 1200000, kFirst * kChunk};
    // Neighbouring offsets bound one piece, so 11 cuts give 10 pieces. The second runs from 1 to 9
    // and has 8 bytes; the last runs from 1200000 to 1572864, the end of the 24 first chunks.
    ZetSocketBuffer pieces[std::size(cuts) - 1];
    for (size_t i = 0; i + 1 < std::size(cuts); ++i)
        pieces[i] = {expected.data() + cuts[i], cuts[i + 1] - cuts[i]};
    ASSERT_TRUE(ZetTransportConnectionSendMsg(c, pieces, std::size(pieces)));
    for (ZetSizeT i = kFirst; i < kFirst + kLater; ++i) {
        // One engine turn before each send lets the queue drain partly, so new bytes are appended
        // behind a half-written remainder. All 48 chunks total 3145728 bytes, under the 10485760
        // queue limit, so no send may be refused.
        ZetSocketEngineExecute(&engine_, 0);
        ASSERT_TRUE(ZetTransportConnectionSend(c, expected.data() + i * kChunk, kChunk)) << i;
    }
    // Waiting for at least the expected size, not exactly it, lets a stream with repeated bytes
    // end the wait and fail the comparison below, where the cause is clearer than in a timeout.
    ASSERT_TRUE(PumpUntil([&] { return server.data[s].size() >= expected.size(); })) << server.data[s].size();
    EXPECT_TRUE(server.data[s] == expected) << "the received stream differs from the sent one";
    ZetTransportSocketDestroyConnection(client.socket, c);
    ASSERT_TRUE(PumpUntil([&] { return server.events.back() == "closed"; }));
    ZetTransportSocketDestroyConnection(server.socket, s);
    ASSERT_TRUE(PumpUntil([&] { return Connections() == 0; }));
}

TEST_F(TcpTransportTest, SendQueueStopsAtTenMebibytes) {
    ZetLogCapture log;
    ZetTransportModuleUp module;
    Recorder client;
    ZetSocketAddress bound;
    Recorder server;
    Listen(&server, &bound);
    int32_t status = 0;
    // Not pumped: the connection never becomes writable, so nothing drains.
    ZetTransportConnection *c = Connect(Outgoing(&client), &bound, &status);
    ASSERT_NE(c, nullptr);
    // Leaves room for exactly 10 bytes: 10485760 - 10 = 10485750 are queued.
    std::string block(ZET_ASYNC_SENDER_MAX_QUEUE - 10, 'q');
    ASSERT_TRUE(ZetTransportConnectionSend(c, block.data(), block.size()));
    // 10485750 + 11 = 10485761 is one byte over the limit. The send is refused whole, and the
    // queue stays as it was, which the 10-byte send further down proves by still fitting.
    EXPECT_FALSE(ZetTransportConnectionSend(c, "01234567890", 11));
    bool logged = false;
    for (const std::string &line : log.lines())
        logged = logged || (line.rfind("ERROR|ZetTransport|Send failed. Send buffer for async sender ", 0) == 0 &&
                            line.find(" full: requested send capacity 10485761 (10485750 old + 11 new) > max buffer "
                                      "size 10485760.") != std::string::npos);
    EXPECT_TRUE(logged);
    // Fills the queue to exactly 10485760, showing that the limit itself is allowed. After that
    // even a single byte is refused.
    EXPECT_TRUE(ZetTransportConnectionSend(c, "0123456789", 10));
    EXPECT_FALSE(ZetTransportConnectionSend(c, "x", 1));
    ZetTransportSocketDestroyConnection(client.socket, c);
}

// An idle connection writes on the caller's thread: a plain blocking peer
// receives every byte while the engine is not run. (Were the bytes only
// queued for the loop, the receive below would never return.)
TEST_F(TcpTransportTest, SendOnAnIdleConnectionReachesThePeerWithoutTheLoop) {
    Recorder server;
    ZetSocketAddress bound;
    Listen(&server, &bound);
    ZetSocket peer;
    ASSERT_NE(ZetSocketConstructTcp(&peer, bound.family), nullptr);
    ASSERT_EQ(ZetSocketConnect(&peer, &bound), ZET_SOCKET_STATUS_OK);
    // The peer's connect can complete in the system's backlog before the transport has accepted
    // anything, so the engine must run here once more. From then on it stays idle until the bytes
    // have been read.
    ASSERT_TRUE(PumpUntil([&] { return server.accepted.size() == 1; }));
    ZetTransportConnection *s = server.accepted[0];
    ASSERT_TRUE(ZetTransportConnectionSend(s, "hello ", 6));
    // The empty middle piece must add nothing and must not cut the message short.
    const ZetSocketBuffer parts[] = {{"wor", 3}, {"", 0}, {"ld", 2}};
    ASSERT_TRUE(ZetTransportConnectionSendMsg(s, parts, 3));
    std::string received;
    char buffer[64];
    // TCP keeps no message boundaries, so the two sends may arrive in any split. The loop gathers
    // until all 6 + 5 = 11 bytes are there.
    while (received.size() < 11) {
        ZetSizeT n = 0;
        ASSERT_EQ(ZetSocketReceive(&peer, buffer, sizeof(buffer), 0, &n), ZET_SOCKET_STATUS_OK);
        // A receive that succeeds with zero bytes adds nothing to the total, so without this check
        // the loop could spin forever.
        ASSERT_NE(n, 0u);
        received.append(buffer, n);
    }
    EXPECT_EQ(received, "hello world");
    ZetSocketDestruct(&peer);
    ASSERT_TRUE(PumpUntil([&] { return server.events.back() == "closed"; }));
    ZetTransportSocketDestroyConnection(server.socket, s);
    ASSERT_TRUE(PumpUntil([&] { return Connections() == 0; }));
}

TEST_F(TcpTransportTest, DestroyInsideOwnDataCallbackStopsCallbacksAndFreesAfterBothClose) {
    Recorder server, client;
    ZetTransportConnection *c = nullptr, *s = nullptr;
    ConnectPair(&server, &client, &c, &s);
    // Destroys the connection from inside the callback that is delivering its data, so the
    // transport has to keep the record valid until that callback returns.
    server.onData = [&](ZetTransportConnection *connection) {
        server.events.push_back("destroy in data");
        ZetTransportSocketDestroyConnection(server.socket, connection);
    };
    ASSERT_TRUE(ZetTransportConnectionSend(c, "first", 5));
    ASSERT_TRUE(PumpUntil([&] { return !server.events.empty() && server.events.back() == "destroy in data"; }));
    // The result is deliberately left unchecked. What counts is that these bytes never show up in
    // server.data, because the server's user has already let go of the connection.
    ZetTransportConnectionSend(c, "second", 6);
    // The destroyed side shut its sending half: the client sees the end.
    ASSERT_TRUE(PumpUntil([&] { return client.events.back() == "closed"; }));
    EXPECT_EQ(server.data[s], "first");
    EXPECT_EQ(server.events, (std::vector<std::string>{"new", "destroy in data"}));
    // Both records are still alive: the server's waits for the client to close, and the client's
    // has not been destroyed by its user yet.
    EXPECT_EQ(Connections(), 2);
    ZetTransportSocketDestroyConnection(client.socket, c);
    ASSERT_TRUE(PumpUntil([&] { return Connections() == 0; }));
}

TEST_F(TcpTransportTest, PeerThatNeverClosesExpiresAfterTenSecondsAtNextConnect) {
    ZetLogCapture log;
    ZetTransportModuleUp module;
    Recorder server, client;
    ZetTransportConnection *c = nullptr, *s = nullptr;
    ConnectPair(&server, &client, &c, &s);
    ZetTransportSocketDestroyConnection(client.socket, c);
    ASSERT_TRUE(PumpUntil([&] { return server.events.back() == "closed"; }));
    EXPECT_EQ(Connections(), 2); // waits for the server to close

    ZetSocketAddress bound;
    ZetTransportAddress serverAddress;
    ASSERT_TRUE(ZetTransportConnectionGetLocalAddress(s, &serverAddress));
    bound = serverAddress.socketAddress;
    ZetTransportAddressDestruct(&serverAddress);
    int32_t status = 0;
    // Moves the clock to exactly the limit after the destroy. Overdue connections are looked for
    // when a new one is created, so the Connect below triggers the check. Its count of 3 is the
    // waiting first, the server's and the second.
    clock_.now += ZET_TCP_GRACEFUL_CLOSE_LIMIT;
    ZetTransportConnection *second = Connect(client.socket, &bound, &status);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Connections(), 3); // exactly 10 s is not yet expired
    // Given up before it connected: nothing to wait for, it goes at once.
    ZetTransportSocketDestroyConnection(client.socket, second);
    EXPECT_EQ(Connections(), 2);

    // One unit past the limit is enough to expire the first connection, so the comparison is
    // strictly greater than.
    clock_.now += 1;
    log.clear();
    ZetTransportConnection *third = Connect(client.socket, &bound, &status);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(Connections(), 2); // the server's and the third: the first expired
    char expected[160];
    // The warning prints the connection's pointer. By now c has been freed, so only its value may
    // be used here; it must not be passed to the transport again.
    snprintf(expected, sizeof(expected),
             "WARNING|ZetTransport|Graceful shutdown with 127.0.0.1:%u failed. Remote end left open. Closing "
             "connection %p.",
             unsigned(bound.port), (void *)c);
    bool logged = false;
    for (const std::string &line : log.lines())
        logged = logged || line == expected;
    EXPECT_TRUE(logged) << expected;
    ZetTransportSocketDestroyConnection(client.socket, third);
    ZetTransportSocketDestroyConnection(server.socket, s);
}

TEST_F(TcpTransportTest, RefusedConnectionReportsFailureAndFreesAtOnceOnDestroy) {
    // Finds a port that refuses connections: bind a listener to a free port, note its address,
    // then close it. Nothing listens there when the client dials.
    ZetSocket probe;
    ZetSocketAddress loopback;
    ZetSocketAddressConstructFromString(&loopback, "127.0.0.1:0");
    ASSERT_NE(ZetSocketConstructTcpListen(&probe, &loopback), nullptr);
    ZetSocketAddress closed;
    ZetSocketGetLocalAddress(&probe, &closed);
    ZetSocketDestruct(&probe);

    Recorder client;
    int32_t status = -1;
    ZetTransportConnection *c = Connect(Outgoing(&client), &closed, &status);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return client.connectResult == 0; }));
    // A few more engine turns give a repeated failure or a stray "closed" event the chance to show
    // up before the list is compared.
    for (int i = 0; i < 3; ++i)
        ZetSocketEngineExecute(&engine_, 0);
    EXPECT_EQ(client.events, (std::vector<std::string>{"connect failed"}));
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CLOSED);
    ZetTransportSocketDestroyConnection(client.socket, c);
    // No pumping is needed, since a connection that was never established has no peer to wait for.
    EXPECT_EQ(Connections(), 0);
}

TEST_F(TcpTransportTest, RejectedConnectionIsClosedByTheTransport) {
    Recorder server, client;
    server.reject = true;
    ZetSocketAddress bound;
    Listen(&server, &bound);
    int32_t status = 0;
    ZetTransportConnection *c = Connect(Outgoing(&client), &bound, &status);
    // The client sees "connected" first because the TCP handshake is complete before the server's
    // callback can turn the connection down. The server gets no "closed" and has nothing to
    // destroy.
    ASSERT_TRUE(PumpUntil([&] { return client.events.size() == 2; }));
    EXPECT_EQ(client.events, (std::vector<std::string>{"connected", "closed"}));
    EXPECT_EQ(server.events, (std::vector<std::string>{"new"}));
    ZetTransportSocketDestroyConnection(client.socket, c);
}

TEST_F(TcpTransportTest, SocketAddressesPrecedenceAndCompatibility) {
    Recorder r;
    ZetSocketAddress bound;
    ZetTransportSocket *listening = Listen(&r, &bound);
    EXPECT_NE(bound.port, 0);
    ZetTransportSocket *outgoing = Outgoing(&r);
    ZetTransportAddress local;
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(outgoing, &local));
    uint32_t mode = 0;
    EXPECT_TRUE(ZetTransportAddressGetConnectionMode(&local, &mode));
    EXPECT_EQ(mode, uint32_t(ZET_TRANSPORT_CONNECTION_MODE_ACTIVE));
    EXPECT_EQ(ZetTransportAddressGetSocketAddress(&local), nullptr);
    ZetTransportAddressDestruct(&local);

    int32_t precedence = -1;
    // Until a precedence has been set, the getter reports failure instead of a default value.
    EXPECT_FALSE(ZetTransportSocketGetPrecedence(outgoing, &precedence));
    EXPECT_TRUE(ZetTransportSocketSetPrecedence(outgoing, 46));
    EXPECT_TRUE(ZetTransportSocketGetPrecedence(outgoing, &precedence));
    EXPECT_EQ(precedence, 46);

    ZetSocketAddress v6;
    ZetSocketAddressConstructFromString(&v6, "[::1]:80");
    ZetTransportAddress to6, none;
    ZetTransportAddressConstructFromSocketAddress(&to6, transport_, &v6);
    ZetTransportAddressConstructDefault(&none, transport_);
    // A socket bound to an IPv4 address cannot serve an IPv6 one. An address without a socket
    // address fits it, and the unbound outgoing socket takes either family.
    EXPECT_FALSE(ZetTransportSocketIsAddressCompatible(listening, &to6));
    EXPECT_TRUE(ZetTransportSocketIsAddressCompatible(listening, &none));
    EXPECT_TRUE(ZetTransportSocketIsAddressCompatible(outgoing, &to6));
    // Starts at 1 so that the check below proves the failing call wrote the status itself. The
    // call fails because an address without a socket address names no destination.
    int32_t status = 1;
    EXPECT_EQ(ZetTransportSocketCreateConnection(outgoing, &none, nullptr, &status), nullptr);
    EXPECT_EQ(status, ZET_TRANSPORT_CONNECTION_CLOSED);
    ZetTransportAddressDestruct(&to6);
    ZetTransportAddressDestruct(&none);
}

TEST_F(TcpTransportTest, AddressFromStringResolvesTheFirstAddress) {
    ZetTransportAddress a;
    const char text[] = "127.0.0.1:5060";
    // The length leaves out the terminating zero of the array, giving 14 characters.
    ASSERT_NE(ZetTransportAddressConstructFromString(&a, transport_, text, sizeof(text) - 1), nullptr);
    EXPECT_EQ(a.flags, 0x181u);
    EXPECT_EQ(a.socketAddress.port, 5060);
    ZetTransportAddressDestruct(&a);
    // The port is not a number, so construction fails. Nothing was built, and so there is no
    // matching destruct.
    EXPECT_EQ(ZetTransportAddressConstructFromString(&a, transport_, "localhost:x", 11), nullptr);
}

TEST(TcpTransportEngines, LeastLoadedEngineIsPicked) {
    ZetTestAllocator allocator;
    ZetSocketEngine engines[2];
    ZetSocketEngine *list[2] = {&engines[0], &engines[1]};
    ASSERT_NE(ZetSocketEngineConstruct(&engines[0], allocator), nullptr);
    ASSERT_NE(ZetSocketEngineConstruct(&engines[1], allocator), nullptr);
    ZetTcpTransport tcp;
    // An empty engine list is refused, and tcp can then be constructed properly.
    EXPECT_EQ(ZetTcpTransportConstructMultiEngine(&tcp, list, 0, allocator), nullptr);
    ASSERT_NE(ZetTcpTransportConstructMultiEngine(&tcp, list, 2, allocator), nullptr);
    FakeClock clock;
    ZetTcpTransportSetClock(&tcp, FakeClock::Read, &clock);
    // Loads are compared by bytes, then connections, then listeners, and the lower index wins a
    // full tie. With bytes equal, connections {1, 0} select engine 1 even though it has 3
    // listeners against none.
    struct Case {
        uint32_t bytes[2];
        int32_t connections[2];
        int32_t listeners[2];
        int picked;
    };
    const Case cases[] = {
        {{0, 0}, {0, 0}, {0, 0}, 0},              // all equal: the first
        {{0, 0}, {0, 0}, {1, 0}, 1},    // fewer listeners
        {{0, 0}, {1, 0}, {0, 3}, 1},    // fewer connections first
        {{10, 9}, {0, 5}, {0, 5}, 1},   // fewer bytes first
        {{9, 9}, {2, 2}, {1, 1}, 0},    // equal in all three: the first
    };
    for (const Case &c : cases) {
        // Overwrites each engine's counters with the case's numbers. The last decay time and the
        // receive buffer are carried over, because replacing the whole record would otherwise lose
        // them.
        for (int i = 0; i < 2; ++i)
            tcp.engines[i] = {&engines[i], c.listeners[i], c.connections[i], 0, c.bytes[i],
                              tcp.engines[i].lastDecay, tcp.engines[i].receiveBuffer};
        ZetTransportAddress none;
        ZetTransportAddressConstructDefault(&none, &tcp.table);
        ZetTransportSocket *s = ZetTransportCreateSocket(&tcp.table, &none);
        ZetTransportAddressDestruct(&none);
        ASSERT_NE(s, nullptr);
        // The cast holds only because this socket came from the TCP transport. Comparing engine
        // record addresses shows directly which one was picked.
        EXPECT_EQ(reinterpret_cast<ZetTcpSocket *>(s)->engine, &tcp.engines[c.picked]) << c.bytes[0] << " " << c.bytes[1];
        ZetTransportDestroySocket(&tcp.table, s);
    }
    ZetTcpTransportDestruct(&tcp);
    ZetSocketEngineDestruct(&engines[0]);
    ZetSocketEngineDestruct(&engines[1]);
}

TEST(TcpTransportEngines, LoadDecaysByWholePeriods) {
    // Load halves once per whole period, and the last decay time advances by whole periods only.
    // After 3 periods and 7 units, 1000 becomes 500, 250, 125 and the 7 units count towards the
    // next halving. Forty periods must give 0, although shifting a 32-bit value by 40 is undefined
    // in C++.
    struct Case {
        ZetTime elapsed;
        uint32_t bytes;
        ZetTime remainder;
    };
    const ZetTime period = ZET_TRANSPORT_LOAD_DECAY_PERIOD;
    for (const Case &c : {Case{period - 1, 1000, period - 1}, Case{period, 500, 0}, Case{3 * period + 7, 125, 7},
                          Case{40 * period, 0, 0}}) {
        uint32_t packets = 1000, bytes = 1000;
        ZetTime last = 100;
        ZetTransportDecayLoad(&packets, &bytes, &last, 100 + c.elapsed);
        EXPECT_EQ(bytes, c.bytes) << c.elapsed;
        EXPECT_EQ(packets, c.bytes) << c.elapsed;
        EXPECT_EQ(100 + c.elapsed - last, c.remainder) << c.elapsed;
    }
}

// A connection destroyed by its user waits in the closing list for its peer;
// when the peer closes, the loop thread frees it. Destroying the transport at
// that moment must wait for the loop thread instead of freeing the engine
// records under it.
TEST(TcpTransportOnLoop, DestructionWaitsForAConnectionItsLoopIsFreeing) {
    ZetTestAllocator allocator;
    // This loop runs the engine on its own thread, so the test waits for events where the others
    // pump.
    ZetSocketTimerLoop loop;
    ASSERT_NE(ZetSocketTimerLoopConstruct(&loop, "Socket/Timer loop", ZetThreadGetMaxPriority(), allocator), nullptr);
    // The peer is a plain system socket outside the transport, so the test alone decides when it
    // closes, and the live block count covers only the client side.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    char text[32];
    snprintf(text, sizeof(text), "127.0.0.1:%u", unsigned(ntohs(address.sin_port)));
    ZetSocketAddress peer;
    ASSERT_TRUE(ZetSocketAddressConstructFromString(&peer, text));

    // Taken after the loop has been built, so that its own allocations are part of the baseline
    // and do not look like leaks.
    const size_t baseline = allocator.liveBlocks();
    // Which thread gets ahead varies from run to run, so the race is repeated to meet different
    // interleavings.
    for (int round = 0; round < 20; ++round) {
        ZetTcpTransport tcp;
        ASSERT_NE(ZetTcpTransportConstruct(&tcp, ZetSocketTimerLoopGetSocketEngine(&loop), allocator), nullptr);
        ZetTransport *transport = ZetTcpTransportGetTransport(&tcp);
        ZetTransportRecorder recorder;
        ZetTransportAddress none, remote;
        ZetTransportAddressConstructDefault(&none, transport);
        ZetTransportSocket *s = ZetTransportCreateSocket(transport, &none);
        ZetTransportAddressDestruct(&none);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(ZetTransportSocketStart(s, recorder.get()));
        ZetTransportAddressConstructFromSocketAddress(&remote, transport, &peer);
        int32_t status = 0;
        ZetTransportConnection *c = ZetTransportSocketCreateConnection(s, &remote, nullptr, &status);
        ZetTransportAddressDestruct(&remote);
        ASSERT_NE(c, nullptr);
        const int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        // The connection must be established before it is destroyed. Otherwise it would be freed
        // at once and never wait for its peer, and the race would not occur.
        ASSERT_TRUE(ZetTestWaitUntil([&] { return recorder.has("connected"); }));
        ZetTransportSocketDestroyConnection(s, c);
        ZetTransportDestroySocket(transport, s);
        // Closing the peer is what makes the loop thread free the waiting connection. The
        // transport is destroyed straight afterwards, with no wait in between, so that both happen
        // together; a pause here would defeat the test.
        close(accepted);
        ZetTcpTransportDestruct(&tcp);
        // Destruct has to return with the connection already freed, so the count is exact at this
        // point and needs no waiting.
        EXPECT_EQ(allocator.liveBlocks(), baseline) << "round " << round;
    }
    close(listener);
    // The loop goes last because it owns the engine that each round's transport used.
    ZetSocketTimerLoopDestruct(&loop);
}

} // namespace
