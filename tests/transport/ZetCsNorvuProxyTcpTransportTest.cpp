/*
 * Runs the relay TCP transport against a proxy server inside the test, over real loopback sockets.
 * An outgoing connection links to the proxy, names its target in a 2001 message, waits for the
 * 20010 answer and then carries the stream in data messages, while accepted connections bypass the
 * proxy. The fixture stacks the relay on a plain TCP transport and a socket engine that the tests
 * pump by hand, so a test acts, pumps until a condition holds and then looks. Results are read
 * from three sides: the events and stream of the recorder, the messages the server saw, and the
 * log.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetTime.h"
#include "support/ZetCsNorvuProxyTestServer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"
#include "support/ZetTransportTestHelpers.h"
#include "transport/ZetCsNorvuProxy.h"
#include "transport/ZetCsNorvuProxyTcpTransport.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetTcpTransport.h"

namespace {

// What the relay transport reports to its user, in order.
using Upper = ZetTransportRecorder;

// A loopback TCP listener standing for the far end the proxy opens.
struct Target {
    int listener = -1;
    // Stays -1 until Accept, which tells the destructor whether there is a stream to close.
    int peer = -1;
    uint16_t port = 0;
    Target() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, and getsockname reads it back below, so tests
        // do not collide over a fixed number.
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener, 4);
        socklen_t length = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Target() {
        if (peer >= 0)
            close(peer);
        close(listener);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // Blocks until a connection is queued. The tests call it after "connected" was reported, when
    // the proxy has already reached this listener.
    void Accept() { peer = accept(listener, nullptr, nullptr); }
    std::string received;
    // What arrived so far, without waiting.
    const std::string &Poll() {
        char b[256];
        // Ends at -1 when nothing is waiting and at 0 when the stream has ended. Bytes are
        // appended, so "he" and "llo" read by separate calls still become "hello".
        for (ssize_t n; (n = recv(peer, b, sizeof b, MSG_DONTWAIT)) > 0;)
            received.append(b, (size_t)n);
        return received;
    }
};

// Holds the whole stack for one test. The log capture and the allocator are declared first and so
// are destroyed last, after the members that may still use them.
class NorvuProxyTcpTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetCsNorvuProxyInitialize());
        ASSERT_NE(ZetSocketEngineConstruct(&engine_, allocator_), nullptr);
        ASSERT_NE(ZetTcpTransportConstruct(&tcp_, &engine_, allocator_), nullptr);
        ZetString proxy;
        ZetStringConstructCStr(&proxy, server_.address().c_str(), allocator_);
        // ZET_FALSE selects a link without TLS. The proxy string is released right after
        // construction, so the relay cannot go on reading it.
        ASSERT_NE(ZetCsNorvuProxyTcpTransportConstruct(&relay_, "TCP", ZetTcpTransportGetTransport(&tcp_), ZET_FALSE,
                                                       &proxy, allocator_),
                  nullptr);
        ZetStringDestruct(&proxy);
        transport_ = ZetCsNorvuProxyTcpTransportGetTransport(&relay_);
    }
    void TearDown() override {
        // Tests that destroy their socket themselves reset the pointer, or it would be destroyed
        // twice here.
        if (socket_ != nullptr)
            ZetTransportDestroySocket(transport_, socket_);
        // A condition that is never met makes this run its two rounds, which gives delayed
        // destruction a chance to finish while the engine still exists.
        Pump([] { return false; }, 2);
        // The reverse of SetUp: the relay uses the TCP transport, which in turn uses the engine.
        ZetCsNorvuProxyTcpTransportDestruct(&relay_);
        ZetTcpTransportDestruct(&tcp_);
        ZetSocketEngineDestruct(&engine_);
        ZetCsNorvuProxyUninitialize();
    }

    // The round limit turns an event that never comes into a false result that the caller asserts
    // on, instead of a hang.
    template <class F> bool Pump(F done, int rounds = 2000) { return ZetTestPumpUntil(&engine_, done, rounds); }

    // The caller owns the returned address and has to destruct it.
    ZetTransportAddress Address(const std::string &text) {
        ZetTransportAddress a;
        EXPECT_NE(ZetTransportAddressConstructFromString(&a, transport_, text.data(), text.size()), nullptr);
        return a;
    }

    // An outgoing connection from a new started socket to the target text.
    ZetTransportConnection *Connect(const std::string &target, int32_t *status) {
        ZetTransportAddress local;
        ZetTransportAddressConstructDefault(&local, transport_);
        // Overwrites the fixture's only socket pointer, so a test that connects again must first
        // destroy the previous socket, or TearDown will miss it.
        socket_ = ZetTransportCreateSocket(transport_, &local);
        ZetTransportAddressDestruct(&local);
        EXPECT_NE(socket_, nullptr);
        // The socket is started with the recorder before the connection is made, so no event can
        // come before there is someone to take it.
        EXPECT_TRUE(ZetTransportSocketStart(socket_, upper_.get()));
        ZetTransportAddress remote = Address(target);
        ZetTransportConnection *c = ZetTransportSocketCreateConnection(socket_, &remote, &upper_, status);
        ZetTransportAddressDestruct(&remote);
        return c;
    }

    // Looks through all events so far. An event from an earlier round would satisfy it too, which
    // is why a test that loops on the shared recorder clears the list first.
    bool Has(const std::string &event) const {
        for (const std::string &e : upper_.events)
            if (e == event)
                return true;
        return false;
    }

    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    NorvuProxyTestServer server_;
    ZetSocketEngine engine_{};
    ZetTcpTransport tcp_{};
    ZetCsNorvuProxyTcpTransport relay_{};
    ZetTransport *transport_ = nullptr;
    ZetTransportSocket *socket_ = nullptr;
    Upper upper_;
};

TEST_F(NorvuProxyTcpTransportTest, AddressesKeepTheTargetTextForTheProxy) {
    struct Case {
        std::string text;
        bool numeric;
    };
    for (const Case &c : {Case{"10.0.0.5:443", true}, Case{"conference.example:5060", false}}) {
        SCOPED_TRACE(c.text);
        ZetTransportAddress a = Address(c.text);
        char buffer[64];
        EXPECT_EQ(ZetTransportAddressGetAddressAsStr(&a, buffer, sizeof buffer), c.text.size());
        EXPECT_EQ(std::string(buffer), c.text);
        // A host name has no socket address on this side. Its text is kept whole and left for the
        // proxy to resolve.
        EXPECT_EQ(ZetTransportAddressGetSocketAddress(&a) != nullptr, c.numeric);
        ZetTransportAddress copy;
        ASSERT_NE(ZetTransportAddressConstructCopy(&copy, &a), nullptr);
        EXPECT_EQ(ZetTransportAddressGetAddressAsStr(&copy, buffer, sizeof buffer), c.text.size());
        EXPECT_EQ(std::string(buffer), c.text);
        ZetTransportAddressDestruct(&copy);
        ZetTransportAddressDestruct(&a);
    }
    EXPECT_STREQ((*transport_)->typeName, "TCP");
}

TEST_F(NorvuProxyTcpTransportTest, DataSentBeforeTheOpenAnswerReachesTheProxyInOrderBeforeConnectComplete) {
    // With the automatic answer off, the test decides when the open completes.
    server_.answerOpen = false;
    // Sends from within the connect callback. "four" must line up behind everything queued earlier
    // and not overtake it.
    upper_.onConnect = [](ZetTransportConnection *c) { ZetTransportConnectionSend(c, "four", 4); };
    int32_t status = -1;
    ZetTransportConnection *c = Connect("127.0.0.1:9", &status);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(status, ZET_TRANSPORT_CONNECTION_CONNECTING);
    // Accepted and queued although the link to the proxy may not be up yet.
    EXPECT_TRUE(ZetTransportConnectionSend(c, "one", 3));
    ASSERT_TRUE(Pump([&] { return !server_.messagesOfType(2001).empty(); }));
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CONNECTING);
    const ZetSocketBuffer two[] = {{"two", 3}, {"three", 5}};
    EXPECT_TRUE(ZetTransportConnectionSendMsg(c, two, 2));
    // The open request has arrived but its answer has not, so no data message may have left.
    EXPECT_TRUE(server_.messagesOfType(2002).empty());

    // The first argument is the server's number for the connection, counted from 1 in order of
    // arrival.
    server_.send(1, 20010, 0);
    ASSERT_TRUE(Pump([&] { return Has("connected"); }));
    // One message each for "one", "two", "three" and "four", because the two buffers of the
    // SendMsg call travel separately.
    ASSERT_TRUE(Pump([&] { return server_.messagesOfType(2002).size() >= 4; }));
    std::vector<std::string> seen;
    for (const auto &m : server_.messages())
        seen.push_back(std::to_string(m.type) + ":" + m.body);
    // Compares the full list rather than picking messages out, so an additional or misplaced one
    // fails as well.
    EXPECT_EQ(seen, (std::vector<std::string>{"2001:127.0.0.1:9", "2002:one", "2002:two", "2002:three", "2002:four"}));
    ZetTransportSocketDestroyConnection(socket_, c);
}

TEST_F(NorvuProxyTcpTransportTest, RelaysAStreamBothWaysUntilTheTargetCloses) {
    Target target;
    int32_t status = -1;
    ZetTransportConnection *c = Connect(target.address(), &status);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(Pump([&] { return Has("connected"); }));
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CONNECTED);
    target.Accept();
    const ZetSocketBuffer parts[] = {{"he", 2}, {"llo", 3}};
    EXPECT_TRUE(ZetTransportConnectionSendMsg(c, parts, 2));
    // The far end sees one joined stream, no matter how the buffers were split into messages on
    // the way.
    EXPECT_TRUE(Pump([&] { return target.Poll() == "hello"; }));
    ASSERT_TRUE(Pump([&] { return server_.messagesOfType(2002).size() >= 2; })); // one message per buffer
    EXPECT_EQ(send(target.peer, "world", 5, 0), 5);
    ASSERT_TRUE(Pump([&] { return upper_.stream == "world"; }));
    // Ends only the target's sending side. The proxy passes that on, and the connection is
    // reported closed to its user.
    shutdown(target.peer, SHUT_WR);
    ASSERT_TRUE(Pump([&] { return Has("closed"); }));
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CLOSED);
    // A closed connection refuses data instead of queueing it for a stream that will not come
    // back.
    EXPECT_FALSE(ZetTransportConnectionSend(c, "late", 4));
    ZetTransportSocketDestroyConnection(socket_, c);
}

// Before the open has succeeded, a failure must produce the single event "connect failed", with no
// "closed" after it, whatever the cause was.
TEST_F(NorvuProxyTcpTransportTest, AFailedOpenIsReportedOnlyThroughConnectComplete) {
    struct Case {
        const char *name;
        std::function<void(NorvuProxyTestServer &)> answer;
    };
    const Case cases[] = {
        {"open failed", [](NorvuProxyTestServer &s) { s.send(1, 20011, 0); }},
        {"unexpected answer", [](NorvuProxyTestServer &s) { s.send(1, 20092, 0); }},
        {"proxy closed", [](NorvuProxyTestServer &s) { s.drop(1); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A server and relay of its own for each case, so that the connection is number 1 again,
        // as the answers above assume.
        NorvuProxyTestServer server;
        server.answerOpen = false;
        ZetString proxy;
        ZetStringConstructCStr(&proxy, server.address().c_str(), allocator_);
        ZetCsNorvuProxyTcpTransport relay;
        // Without a name the type name falls back to "NorvuProxyTCP". The fixture passes "TCP" and
        // gets that back.
        ASSERT_NE(ZetCsNorvuProxyTcpTransportConstruct(&relay, nullptr, ZetTcpTransportGetTransport(&tcp_), ZET_FALSE,
                                                       &proxy, allocator_),
                  nullptr);
        ZetStringDestruct(&proxy);
        ZetTransport *t = ZetCsNorvuProxyTcpTransportGetTransport(&relay);
        EXPECT_STREQ((*t)->typeName, "NorvuProxyTCP");
        Upper upper;
        ZetTransportAddress local, remote;
        ZetTransportAddressConstructDefault(&local, t);
        ZetTransportAddressConstructFromString(&remote, t, "127.0.0.1:9", 11);
        ZetTransportSocket *s = ZetTransportCreateSocket(t, &local);
        ASSERT_NE(s, nullptr);
        ZetTransportSocketStart(s, upper.get());
        int32_t status;
        ZetTransportConnection *c = ZetTransportSocketCreateConnection(s, &remote, &upper, &status);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(ZetTransportConnectionSend(c, "queued", 6));
        ASSERT_TRUE(Pump([&] { return server.messagesOfType(2001).size() >= 1; }));
        k.answer(server);
        ASSERT_TRUE(Pump([&] { return !upper.events.empty(); }));
        // Five more rounds after the first event, so that a second report would show up in the
        // comparison below.
        Pump([] { return false; }, 5);
        EXPECT_EQ(upper.events, std::vector<std::string>{"connect failed"});
        EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CLOSED);
        // The data queued before the failure is discarded and never reaches the proxy.
        EXPECT_TRUE(server.messagesOfType(2002).empty());
        ZetTransportSocketDestroyConnection(s, c);
        ZetTransportDestroySocket(t, s);
        ZetTransportAddressDestruct(&local);
        ZetTransportAddressDestruct(&remote);
        ZetCsNorvuProxyTcpTransportDestruct(&relay);
    }
}

TEST_F(NorvuProxyTcpTransportTest, BadMessagesOnAnOpenStreamCloseIt) {
    struct Case {
        const char *name;
        std::string bytes;
    };
    // Type 20040 answers a UDP creation and has no place on a TCP stream. The last case is a
    // well-formed frame whose content, at 15 bytes, is one short of a message header, so the
    // message is rejected and not the frame.
    const Case cases[] = {
        {"data without a body", NorvuProxyTestServer::Frame(NorvuProxyTestServer::Encode(20020, 0, ""))},
        {"unexpected type", NorvuProxyTestServer::Frame(NorvuProxyTestServer::Encode(20040, 0, "x"))},
        {"proxy closed the stream", NorvuProxyTestServer::Frame(NorvuProxyTestServer::Encode(20032, 0, ""))},
        {"message shorter than a header", NorvuProxyTestServer::Frame(std::string(15, '\0'))},
    };
    // The cases share the fixture's server, which goes on numbering, so the connection of the
    // third case is number 3.
    int connection = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Without this, "connected" and "closed" from the previous case would end the waits below
        // at once.
        upper_.events.clear();
        Target target;
        int32_t status;
        ZetTransportConnection *c = Connect(target.address(), &status);
        ++connection;
        ASSERT_TRUE(Pump([&] { return Has("connected"); }));
        server_.sendRaw(connection, k.bytes);
        ASSERT_TRUE(Pump([&] { return Has("closed"); }));
        EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CLOSED);
        ZetTransportSocketDestroyConnection(socket_, c);
        ZetTransportDestroySocket(transport_, socket_);
        // The socket is gone. The next case creates another, and TearDown must not see this one.
        socket_ = nullptr;
    }
}

TEST_F(NorvuProxyTcpTransportTest, AMalformedFrameHeaderIsDroppedWithAWarning) {
    Target target;
    int32_t status;
    ZetTransportConnection *c = Connect(target.address(), &status);
    ASSERT_TRUE(Pump([&] { return Has("connected"); }));
    server_.sendRaw(1, "XY\x00\x00\x00\x00\x00\x10" + std::string(16, '\0'));
    // The test has no event to wait for here, so it pumps until the framer's warning appears in
    // the log.
    ASSERT_TRUE(Pump([&] {
        for (const std::string &line : log_.lines())
            if (line.find("StreamFramer error, data probably invalid or corrupted.") != std::string::npos)
                return true;
        return false;
    }));
    // None of the bad input was handed to the user as stream data.
    EXPECT_TRUE(upper_.stream.empty());
    ZetTransportSocketDestroyConnection(socket_, c);
}

TEST_F(NorvuProxyTcpTransportTest, DestroyingFromInsideProcessDataCompletesAfterTheCallback) {
    Target target;
    int32_t status;
    ZetTransportConnection *c = Connect(target.address(), &status);
    ASSERT_TRUE(Pump([&] { return Has("connected"); }));
    target.Accept();
    bool destroyed = false;
    // Runs inside the receive pass of the very connection it destroys. Freeing it on the spot
    // would pull the memory from under the code that called back, so the actual release has to
    // wait until the pass has unwound.
    upper_.onData = [&](ZetTransportConnection *connection) {
        ZetTransportSocketDestroyConnection(socket_, connection);
        ZetTransportDestroySocket(transport_, socket_);
        socket_ = nullptr;
        destroyed = true;
    };
    EXPECT_EQ(send(target.peer, "a", 1, 0), 1);
    // From here on the connection is gone, and the test looks only at the recorder and the log.
    ASSERT_TRUE(Pump([&] { return destroyed; }));
    EXPECT_EQ(upper_.stream, "a");
    const auto lines = log_.lines();
    auto has = [&](const std::string &text) {
        for (const std::string &line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    // One line comes from destroying the connection, the other from destroying the socket, which
    // has to outlive that connection.
    EXPECT_TRUE(has("delayed until end of framer callback"));
    EXPECT_TRUE(has("delayed waiting for connection in framer"));
    (void)c;
}

// A destroy from another thread while a receive pass runs returns only once
// the pass has ended: its caller frees what the pass's callbacks still read.
TEST_F(NorvuProxyTcpTransportTest, DestroyFromAnotherThreadWaitsForTheReceivePass) {
    Target target;
    int32_t status;
    ZetTransportConnection *c = Connect(target.address(), &status);
    ASSERT_TRUE(Pump([&] { return Has("connected"); }));
    target.Accept();
    std::atomic<bool> returned{false};
    // Starts as true so that the final check also fails if the callback never got as far as
    // sampling it.
    bool returnedDuringPass = true;
    std::thread destroyer;
    upper_.onData = [&](ZetTransportConnection *connection) {
        // The connection is captured by value because it is a parameter of the callback and may be
        // gone before the thread reads it. The other captures are locals of the test, which joins
        // the thread before it ends.
        destroyer = std::thread([&, connection] {
            ZetTransportSocketDestroyConnection(socket_, connection);
            returned = true;
        });
        // Ends when the log shows the destroyer waiting, or early if it has already returned, in
        // which case there is nothing left to wait for.
        EXPECT_TRUE(ZetTestWaitUntil([&] {
            for (const std::string &line : log_.lines())
                if (line.find("waits for a framer pass on another thread") != std::string::npos)
                    return true;
            return returned.load();
        }));
        // Sampled while the callback is still on the stack, so the receive pass has certainly not
        // ended yet.
        returnedDuringPass = returned;
    };
    EXPECT_EQ(send(target.peer, "a", 1, 0), 1);
    ASSERT_TRUE(Pump([&] { return destroyer.joinable(); }));
    // By now Pump has returned and the pass is over, which lets the waiting destroy finish. A
    // thread that is still joinable at the end of its scope would terminate the program.
    destroyer.join();
    EXPECT_FALSE(returnedDuringPass);
    EXPECT_EQ(upper_.stream, "a");
    (void)c;
}

TEST_F(NorvuProxyTcpTransportTest, AcceptedConnectionsPassBytesUnchanged) {
    ZetTransportAddress local = Address("127.0.0.1:0");
    socket_ = ZetTransportCreateSocket(transport_, &local);
    ZetTransportAddressDestruct(&local);
    ASSERT_NE(socket_, nullptr);
    ASSERT_TRUE(ZetTransportSocketStart(socket_, upper_.get()));
    ZetTransportAddress bound;
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(socket_, &bound));
    const ZetSocketAddress *endpoint = ZetTransportAddressGetSocketAddress(&bound);
    ASSERT_NE(endpoint, nullptr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The endpoint belongs to the bound address, so the port is copied out before that address is
    // destructed.
    to.sin_port = htons(endpoint->port);
    ZetTransportAddressDestruct(&bound);
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    // Succeeds although nobody has accepted yet: the kernel completes the handshake for a
    // listening socket, and the pumping afterwards picks the connection up.
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(Pump([&] { return !upper_.accepted.empty(); }));
    EXPECT_EQ(send(peer, "raw", 3, 0), 3);
    ASSERT_TRUE(Pump([&] { return upper_.stream == "raw"; }));
    ZetTransportConnection *c = upper_.accepted[0];
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CONNECTED);
    EXPECT_TRUE(ZetTransportConnectionSend(c, "back", 4));
    char buffer[8] = {};
    ASSERT_TRUE(Pump([&] { return recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) == 4; }));
    EXPECT_EQ(std::string(buffer), "back");
    // Bytes on an accepted connection go straight through, without proxy messages around them and
    // without a link to the proxy.
    EXPECT_TRUE(server_.messages().empty());
    close(peer);
    ZetTransportSocketDestroyConnection(socket_, c);
}

TEST_F(NorvuProxyTcpTransportTest, TheTlsLinkVerifiesTheProxyBeforeAnythingIsSent) {
    ZET_TEST_PEER_FIND(openssl, kZetTestOpenssl);
    ASSERT_TRUE(ZetCsTlsInitialize());
    NorvuProxyTestCertificate pki(openssl);
    ASSERT_TRUE(pki.made);
    // The same server certificate is checked twice, once with that certificate given as authority
    // and once against the system's list, which does not contain the freshly made one.
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "own authority list" : "system authorities");
        NorvuProxyTestServer server(pki.certificate, pki.key);
        ZetString proxy, authority;
        ZetStringConstructCStr(&proxy, server.address().c_str(), allocator_);
        ZetStringConstructCStr(&authority, pki.certificate.c_str(), allocator_);
        ZetCsNorvuProxyTcpTransport relay;
        ASSERT_NE(ZetCsNorvuProxyTcpTransportConstruct(&relay, nullptr, ZetTcpTransportGetTransport(&tcp_), ZET_TRUE,
                                                       &proxy, allocator_),
                  nullptr);
        if (trusted) {
            // Set before the socket and connection are made, so that the first handshake already
            // uses it.
            EXPECT_TRUE(ZetCsNorvuProxyTcpTransportSetAuthorityList(&relay, &authority));
        }
        ZetStringDestruct(&proxy);
        ZetStringDestruct(&authority);
        ZetTransport *t = ZetCsNorvuProxyTcpTransportGetTransport(&relay);
        Target target;
        Upper upper;
        ZetTransportAddress local, remote;
        ZetTransportAddressConstructDefault(&local, t);
        ZetTransportAddressConstructFromString(&remote, t, target.address().c_str(), target.address().size());
        ZetTransportSocket *s = ZetTransportCreateSocket(t, &local);
        ASSERT_NE(s, nullptr);
        ZetTransportSocketStart(s, upper.get());
        int32_t status;
        ZetTransportConnection *c = ZetTransportSocketCreateConnection(s, &remote, &upper, &status);
        ASSERT_NE(c, nullptr);
        // Queued before the handshake has ended. It has to arrive after a good verification and
        // must not leave at all after a failed one.
        EXPECT_TRUE(ZetTransportConnectionSend(c, "early", 5));
        ASSERT_TRUE(Pump([&] { return !upper.events.empty(); }));
        if (trusted) {
            EXPECT_EQ(upper.events, std::vector<std::string>{"connected"});
            target.Accept();
            EXPECT_TRUE(Pump([&] { return target.Poll() == "early"; }));
        } else {
            EXPECT_EQ(upper.events, std::vector<std::string>{"connect failed"});
            // Not even the open request was sent, so the proxy that failed verification has not
            // learned the target's address.
            EXPECT_TRUE(server.messages().empty());
            bool refused = false;
            for (const std::string &line : log_.lines())
                refused = refused || line.find("Certificate verification failed") != std::string::npos;
            // Confirms that the connect failed because of the certificate and not for some
            // unrelated reason.
            EXPECT_TRUE(refused);
        }
        ZetTransportSocketDestroyConnection(s, c);
        ZetTransportDestroySocket(t, s);
        Pump([] { return false; }, 10); // lets the close reach the proxy
        ZetTransportAddressDestruct(&local);
        ZetTransportAddressDestruct(&remote);
        ZetCsNorvuProxyTcpTransportDestruct(&relay);
    }
    ZetCsTlsUninitialize();
}

} // namespace
