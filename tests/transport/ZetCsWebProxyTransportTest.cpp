/*
 * Runs the web-proxy transport end to end over loopback sockets against proxies under the test's
 * control. A User opens a connection through the transport, which sends CONNECT to a FakeProxy;
 * the proxy's script answers each request, and after a 200 the proxy echoes whatever arrives. The
 * tests then compare the recorded requests, the user's events and data, and the captured log. The
 * fixture owns the engine, the transports and the sockets, and its teardown depends on releasing
 * them in order. Two derived fixtures replace the scripted proxy with one behind TLS and with a
 * real tinyproxy process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetBase64.h"
#include "Os/ZetTime.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTransportTestHelpers.h"
#include "transport/ZetCsWebProxyFakeNegotiate.h"
#include "transport/ZetCsWebProxyNegotiate.h"
#include "transport/ZetCsWebProxyTransport.h"
#include "transport/ZetTcpTransport.h"

namespace {

using namespace zet_fake_negotiate;

// The buffer starts zero-filled and is cut at the first NUL, so the result has the right length
// even if the size function leaves room for a terminator.
std::string Base64(const std::string &bytes) {
    std::string out(ZetBase64EncodedSize(bytes.size()), '\0');
    ZetBase64Encode(bytes.data(), bytes.size(), out.data());
    out.resize(strlen(out.c_str()));
    return out;
}

std::string Unbase64(const std::string &text) {
    std::string out(ZetBase64DecodedSize(text.size()), '\0');
    ZetSizeT length = 0;
    // The marker equals no token that a script or check compares with, so a malformed token shows
    // up as a mismatch instead of an empty one, which would mean no header at all.
    if (!ZetBase64Decode(text.c_str(), out.data(), &length))
        return "<bad base64>";
    out.resize(length);
    return out;
}

// The token of a request's Proxy-Authorization line ("" without one); the
// scheme word goes to *scheme.
std::string AuthToken(const std::string &request, std::string *scheme = nullptr) {
    const std::string name = "Proxy-Authorization: ";
    size_t at = request.find(name);
    if (at == std::string::npos)
        return "";
    // The search starts behind the 21 characters of the name, so it finds the space after the
    // scheme word and not the one after the colon. For "Proxy-Authorization: Basic X" the scheme
    // is "Basic" and the token is decoded from "X". When the line is absent the function has
    // already returned and *scheme keeps its old value.
    size_t space = request.find(' ', at + name.size());
    size_t end = request.find("\r\n", at);
    if (scheme != nullptr)
        *scheme = request.substr(at + name.size(), space - at - name.size());
    return Unbase64(request.substr(space + 1, end - space - 1));
}

// An NTLM challenge (type 2) asking for extended session security.
std::string NtlmChallenge() {
    std::string m(56, '\0');
    // Eight bytes are copied from a seven-letter literal, so its terminating NUL fills the last
    // byte of the signature. The message type follows at offset 8.
    memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    const uint32_t flags = 0x88205;
    // The flags go in with the machine's own byte order, which matches the message's little-endian
    // layout on a little-endian host.
    memcpy(&m[20], &flags, 4);
    memcpy(&m[24], "\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    return m;
}

// A TCP server driven by the test's engine: each accepted connection collects
// bytes and hands them to onData, which may answer.
struct Server {
    // This has to stay the first member, and the struct free of virtual functions, because Of()
    // turns the receiver pointer back into the Server by a plain cast.
    ZetTransportReceiver receiver = &kTable;
    ZetTransportSocket *socket = nullptr;
    // Kept in order of acceptance, and entries stay when a connection closes. FakeProxy uses the
    // position as the connection's number, and the fixture's TearDown destroys each entry through
    // the socket.
    std::vector<ZetTransportConnection *> connections;
    std::map<ZetTransportConnection *, std::string> input;
    std::function<void(ZetTransportConnection *)> onAccept;
    std::function<void(ZetTransportConnection *, std::string &)> onData;

    static Server *Of(ZetTransportReceiver *r) { return reinterpret_cast<Server *>(r); }
    static void *NewConnection(ZetTransportReceiver *r, ZetTransportSocket *, ZetTransportConnection *c,
                               ZetTransport *) {
        // The connection is recorded before onAccept runs, so it is already known when a greeting
        // is sent or data arrives.
        Of(r)->connections.push_back(c);
        if (Of(r)->onAccept)
            Of(r)->onAccept(c);
        return Of(r);
    }
    static void ConnectComplete(ZetTransportReceiver *, ZetTransportConnection *, void *, ZetBool) {}
    static void Closed(ZetTransportReceiver *, ZetTransportConnection *, void *) {}
    static void Data(ZetTransportReceiver *r, ZetTransportConnection *c, void *, const uint8_t *data, ZetSizeT length,
                     void *, const ZetSocketListenerPacketInfo *) {
        // Bytes pile up per connection until onData removes them from the buffer it gets by
        // reference. A request split over two reads is therefore seen whole on the second.
        std::string &buffer = Of(r)->input[c];
        buffer.append((const char *)data, length);
        if (Of(r)->onData)
            Of(r)->onData(c, buffer);
    }
    static void Packet(ZetTransportReceiver *, ZetTransportSocket *, const uint8_t *, ZetSizeT, ZetTransport *,
                       const ZetTransportAddress *, const ZetSocketListenerPacketInfo *) {}
    static const ZetTransportReceiverPlugIn kTable;

    static void Send(ZetTransportConnection *c, const std::string &bytes) {
        EXPECT_TRUE(ZetTransportConnectionSend(c, bytes.data(), bytes.size()));
    }
};
// The functions are listed by position, so their order has to follow the fields of the plug-in
// type.
const ZetTransportReceiverPlugIn Server::kTable = {NewConnection, ConnectComplete, Closed, Data, Packet};

// A scripted proxy: every complete request is recorded with the index of the
// connection it came on and answered by the script; after a 200 answer the
// connection echoes. The answer "close" shuts the connection down instead.
struct FakeProxy : Server {
    struct Request {
        size_t connection;
        std::string text;
    };
    std::vector<Request> requests;
    std::map<ZetTransportConnection *, bool> tunnel;
    std::function<std::string(const std::string &)> script;

    FakeProxy() {
        // The callback holds this object's address, so a FakeProxy must stay where it was
        // constructed and not be copied.
        onData = [this](ZetTransportConnection *c, std::string &buffer) {
            // Looking up a connection for the first time adds it with false, so it starts out in
            // request mode.
            if (tunnel[c]) {
                Send(c, buffer);
                buffer.clear();
                return;
            }
            // Loops because one read may bring more than one request. An incomplete remainder
            // stays in the buffer for the next read.
            for (size_t end; (end = buffer.find("\r\n\r\n")) != std::string::npos;) {
                std::string text = buffer.substr(0, end + 4);
                buffer.erase(0, end + 4);
                size_t index = 0;
                // The scan needs no bound: NewConnection stored the connection before any of its
                // data could arrive.
                while (connections[index] != c)
                    index++;
                requests.push_back({index, text});
                std::string answer = script(text);
                if (answer == "close") {
                    ZetTransportConnectionShutDown(c);
                    return;
                }
                Send(c, answer);
                // A match at position 0 is a prefix test. The version is part of it, so a script
                // that answers with an HTTP/1.1 200 would not switch the connection to echoing.
                if (answer.rfind("HTTP/1.0 200", 0) == 0) {
                    tunnel[c] = true;
                    // Bytes that came in the same read as the request already belong to the
                    // tunnel. No later call would bring them again, so they are echoed here.
                    if (!buffer.empty())
                        Send(c, buffer);
                    buffer.clear();
                    return;
                }
            }
        };
    }
};

const std::string kEstablished = "HTTP/1.0 200 Connection established\r\nProxy-agent: fake\r\n\r\n";

// Each offer must carry its own \r\n, since the next header line is appended directly. The empty
// body lets a following answer on the same connection start right after the blank line.
std::string Demand(const std::string &offers) {
    return "HTTP/1.0 407 Proxy Authentication Required\r\n" + offers + "Content-Length: 0\r\n\r\n";
}

// The user of the web-proxy transport.
struct User {
    // First member for the same reason as in Server: Of() casts the receiver's address to the
    // User.
    ZetTransportReceiver receiver = &kTable;
    std::vector<std::string> events; // "connected", "connect failed", "closed", "data"
    std::string data;
    ZetTransportSocket *socket = nullptr;
    // Needs socket to be set before the connect result arrives; Open() sets it before it creates
    // the connection.
    bool destroyOnConnect = false;
    ZetTransportConnection *incoming = nullptr;

    static User *Of(ZetTransportReceiver *r) { return reinterpret_cast<User *>(r); }
    static void *NewConnection(ZetTransportReceiver *r, ZetTransportSocket *, ZetTransportConnection *c,
                               ZetTransport *) {
        Of(r)->events.push_back("new");
        Of(r)->incoming = c;
        return Of(r);
    }
    static void ConnectComplete(ZetTransportReceiver *r, ZetTransportConnection *c, void *, ZetBool success) {
        Of(r)->events.push_back(success ? "connected" : "connect failed");
        if (Of(r)->destroyOnConnect)
            ZetTransportSocketDestroyConnection(Of(r)->socket, c);
    }
    static void Closed(ZetTransportReceiver *r, ZetTransportConnection *, void *) { Of(r)->events.push_back("closed"); }
    static void Data(ZetTransportReceiver *r, ZetTransportConnection *, void *, const uint8_t *data, ZetSizeT length,
                     void *, const ZetSocketListenerPacketInfo *) {
        // Consecutive reads are recorded as one "data" event, so the expected event lists do not
        // depend on how TCP splits the stream. The bytes themselves are all kept in data.
        if (Of(r)->events.empty() || Of(r)->events.back() != "data")
            Of(r)->events.push_back("data");
        Of(r)->data.append((const char *)data, length);
    }
    static void Packet(ZetTransportReceiver *, ZetTransportSocket *, const uint8_t *, ZetSizeT, ZetTransport *,
                       const ZetTransportAddress *, const ZetSocketListenerPacketInfo *) {}
    static const ZetTransportReceiverPlugIn kTable;
    bool has(const std::string &event) const {
        for (const std::string &e : events)
            if (e == event)
                return true;
        return false;
    }
};
const ZetTransportReceiverPlugIn User::kTable = {NewConnection, ConnectComplete, Closed, Data, Packet};

class WebProxyTransportTest : public ::testing::Test {
  protected:
    // The counters in gFake start from zero for each test because TearDown compares them with
    // zero. The fake provider is installed before the module is initialized and taken out after it
    // is uninitialized, so it covers the module's whole active time.
    void SetUp() override {
        gFake = FakePackage{};
        ZetCsWebProxyNegotiateSetProvider(&kFake);
        ASSERT_TRUE(ZetCsWebProxyInitialize());
        ASSERT_NE(ZetSocketEngineConstruct(&engine_, allocator_), nullptr);
        ASSERT_NE(ZetTcpTransportConstruct(&tcp_, &engine_, allocator_), nullptr);
        proxyPort_ = Listen(&proxy_);
    }
    void TearDown() override {
        // The accepted connections go first because destroying one needs the socket it came from,
        // and the sockets are destroyed in the next step.
        for (Server *server : servers_)
            for (ZetTransportConnection *c : server->connections)
                ZetTransportSocketDestroyConnection(server->socket, c);
        for (auto &[socket, transport] : sockets_)
            ZetTransportDestroySocket(transport, socket);
        // Some tests destruct the transport themselves or fail to construct it on purpose. The
        // flag keeps it from being destructed twice or without having been built.
        if (constructed_)
            ZetCsWebProxyTransportDestruct(&webProxy_);
        ZetTcpTransportDestruct(&tcp_);
        ZetSocketEngineDestruct(&engine_);
        ZetCsWebProxyUninitialize();
        ZetCsWebProxyNegotiateSetProvider(nullptr);
        // Checked only after uninitialization, so whatever the module held until then has had its
        // chance to be returned. A nonzero count means a credential or context was acquired and
        // not released.
        EXPECT_EQ(gFake.liveCredentials, 0);
        EXPECT_EQ(gFake.liveContexts, 0);
    }

    ZetTransport *Tcp() { return ZetTcpTransportGetTransport(&tcp_); }
    ZetTransport *Proxy() { return ZetCsWebProxyTransportGetTransport(&webProxy_); }

    // A started TCP server on 127.0.0.1; returns its port.
    uint16_t Listen(Server *server) {
        ZetTransportAddress address;
        EXPECT_NE(ZetTransportAddressConstructFromString(&address, Tcp(), "127.0.0.1:0", 11), nullptr);
        ZetTransportSocket *s = ZetTransportCreateSocket(Tcp(), &address);
        ZetTransportAddressDestruct(&address);
        EXPECT_NE(s, nullptr);
        // Server sockets go to the front and web-proxy sockets to the back. TearDown walks from
        // the front, and EndCase can take the user's socket off the back.
        sockets_.insert(sockets_.begin(), {s, Tcp()});
        server->socket = s;
        servers_.push_back(server);
        EXPECT_TRUE(ZetTransportSocketStart(s, &server->receiver));
        ZetTransportAddress bound;
        EXPECT_TRUE(ZetTransportSocketGetLocalAddress(s, &bound));
        const uint16_t port = bound.socketAddress.port;
        ZetTransportAddressDestruct(&bound);
        return port;
    }

    bool Construct(const char *authInfo, uint16_t port = 0, ZetBool useTls = ZET_FALSE) {
        // A port of 0 selects the fixture's own fake proxy; the TLS and tinyproxy tests pass
        // theirs.
        const std::string address = "127.0.0.1:" + std::to_string(port != 0 ? port : proxyPort_);
        ZetString proxyText, auth;
        ZetStringConstructCStr(&proxyText, address.c_str(), allocator_);
        ZetStringConstructCStr(&auth, authInfo, allocator_);
        constructed_ = ZetCsWebProxyTransportConstruct(&webProxy_, nullptr, Tcp(), useTls, &proxyText, &auth,
                                                       allocator_) != nullptr;
        // Both strings are released before any connection is opened, so the transport has to work
        // from what it took over during construction.
        ZetStringDestruct(&proxyText);
        ZetStringDestruct(&auth);
        return constructed_;
    }

    // A started web-proxy socket for the user and a connection to destination.
    ZetTransportConnection *Open(User *user, const std::string &destination) {
        // The first call for a user creates and starts its socket, and later calls reuse it. The
        // socket is stored in the user before any connection exists, as destroyOnConnect reads it
        // from the callback.
        if (user->socket == nullptr) {
            ZetTransportAddress local;
            EXPECT_NE(ZetTransportAddressConstructDefault(&local, Proxy()), nullptr);
            user->socket = ZetTransportCreateSocket(Proxy(), &local);
            ZetTransportAddressDestruct(&local);
            EXPECT_NE(user->socket, nullptr);
            sockets_.push_back({user->socket, Proxy()});
            EXPECT_TRUE(ZetTransportSocketStart(user->socket, &user->receiver));
        }
        ZetTransportAddress remote;
        EXPECT_NE(ZetTransportAddressConstructFromString(&remote, Proxy(), destination.data(), destination.size()),
                  nullptr);
        // Starts at -1 so that the check below proves the call wrote the status. The connection is
        // expected to be still connecting, because the proxy has not yet been asked.
        int32_t status = -1;
        ZetTransportConnection *c = ZetTransportSocketCreateConnection(user->socket, &remote, user, &status);
        ZetTransportAddressDestruct(&remote);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(status, ZET_TRANSPORT_CONNECTION_CONNECTING);
        return c;
    }

    void Close(User *user, ZetTransportConnection *c) { ZetTransportSocketDestroyConnection(user->socket, c); }

    // Ends a table case: the user's connection, socket and the transport go.
    void EndCase(User *user, ZetTransportConnection *c) {
        // The connection goes before its socket, and the socket before the transport that made it.
        // The socket must be the last one in sockets_, so a case must not add another after it.
        // The proxy's accepted connections stay until TearDown, which means connection numbers
        // keep counting up from case to case.
        Close(user, c);
        ZetTransportDestroySocket(Proxy(), user->socket);
        sockets_.pop_back();
        ZetCsWebProxyTransportDestruct(&webProxy_);
        constructed_ = false;
    }

    template <class F> bool PumpUntil(F done) { return ZetTestPumpUntil(&engine_, done, 1000); }

    // Runs one connection to the end of its attempt.
    bool Attempt(User *user, ZetTransportConnection **c, const std::string &destination = "127.0.0.1:9") {
        *c = Open(user, destination);
        return PumpUntil([&] { return user->has("connected") || user->has("connect failed"); });
    }

    bool Logged(const std::string &needle) const {
        for (const std::string &line : log_.lines())
            if (line.find(needle) != std::string::npos)
                return true;
        return false;
    }

    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    ZetSocketEngine engine_;
    ZetTcpTransport tcp_;
    ZetCsWebProxyTransport webProxy_;
    bool constructed_ = false;
    FakeProxy proxy_;
    uint16_t proxyPort_ = 0;
    // Each socket is paired with the transport that created it, since destroying a socket takes
    // both.
    std::vector<std::pair<ZetTransportSocket *, ZetTransport *>> sockets_; // destroyed in order
    std::vector<Server *> servers_; // their accepted connections are destroyed first
    // A member and not a local of the test, because servers_ keeps a pointer to it that TearDown
    // follows.
    Server echo_;
};

TEST_F(WebProxyTransportTest, TunnelCarriesQueuedDataAndBytesOfTheAnswersRead) {
    ASSERT_TRUE(Construct(""));
    // The greeting directly follows the header's blank line, so both can arrive in one read. What
    // the scanner leaves unconsumed has to reach the user as data.
    proxy_.script = [](const std::string &) { return kEstablished + "WELCOME"; };
    User user;
    ZetTransportConnection *c = Open(&user, "dest.example.com:5061");
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CONNECTING);
    // Sent while still connecting, so the transport must hold the bytes until the tunnel stands.
    // They come back behind WELCOME because the proxy cannot echo them before it has answered.
    ASSERT_TRUE(ZetTransportConnectionSend(c, "early ", 6));
    // Two buffers in one call must join without gap or reordering: "li" and "st " arrive as "list
    // ".
    const ZetSocketBuffer list[] = {{"li", 2}, {"st ", 3}};
    ASSERT_TRUE(ZetTransportConnectionSendMsg(c, list, 2));
    ASSERT_TRUE(PumpUntil([&] { return user.data.size() >= 16; }));

    ASSERT_EQ(proxy_.requests.size(), 1u);
    EXPECT_EQ(proxy_.requests[0].text,
              "CONNECT dest.example.com:5061 HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n");
    // The success report must come before the first data, even when both came from the same read.
    EXPECT_EQ(user.events, (std::vector<std::string>{"connected", "data"}));
    EXPECT_EQ(user.data, "WELCOMEearly list ");
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CONNECTED);

    ASSERT_TRUE(ZetTransportConnectionSend(c, "later", 5));
    ASSERT_TRUE(PumpUntil([&] { return user.data.size() >= 23; }));
    EXPECT_EQ(user.data, "WELCOMEearly list later");
    char text[64];
    EXPECT_GT(ZetTransportConnectionGetAddressAsStr(c, text, sizeof text), 0u);
    Close(&user, c);
}

TEST_F(WebProxyTransportTest, SendsFromAnotherThreadKeepTheirOrderAcrossEstablishment) {
    ASSERT_TRUE(Construct(""));
    proxy_.script = [](const std::string &) { return kEstablished; };
    User user;
    ZetTransportConnection *c = Open(&user, "127.0.0.1:9");
    std::string expected;
    // The pieces run from "0," to "299,", 10·2 + 90·3 + 200·4 = 1090 bytes in all. As every number
    // differs, a lost or swapped piece changes the text.
    for (int i = 0; i < 300; i++)
        expected += std::to_string(i) + ",";
    // The sends race with the pumping below, so some may be queued before the tunnel stands and
    // others go out after it. A direct send that overtook the queue would break the sequence.
    std::thread sender([c] {
        for (int i = 0; i < 300; i++) {
            const std::string piece = std::to_string(i) + ",";
            EXPECT_TRUE(ZetTransportConnectionSend(c, piece.data(), piece.size()));
        }
    });
    const bool echoed = PumpUntil([&] { return user.data.size() >= expected.size(); });
    // Joined before the assertion, because a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    sender.join();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(user.data, expected);
    Close(&user, c);
}

TEST_F(WebProxyTransportTest, UserMayDestroyTheConnectionWhenTold) {
    ASSERT_TRUE(Construct(""));
    // The extra bytes are left over from the answer at the moment the user destroys the connection
    // inside its callback. The transport must drop them and not touch the connection again.
    proxy_.script = [](const std::string &) { return kEstablished + "bytes that now have nowhere to go"; };
    User user;
    user.destroyOnConnect = true;
    ZetTransportConnection *c;
    ASSERT_TRUE(Attempt(&user, &c));
    // Neither "data" nor "closed" may follow. There is no Close() here, since the callback already
    // destroyed the connection.
    EXPECT_EQ(user.events, (std::vector<std::string>{"connected"}));
}

// A user that stops its socket still holds its connections: their data and
// the peer's close reach it.
TEST_F(WebProxyTransportTest, ConnectionsReportToTheirUserAfterTheSocketStops) {
    ASSERT_TRUE(Construct(""));
    proxy_.script = [](const std::string &) { return kEstablished; };
    User user;
    ZetTransportConnection *c;
    ASSERT_TRUE(Attempt(&user, &c));
    ASSERT_TRUE(user.has("connected"));
    ZetTransportSocketStop(user.socket);
    // The proxy's end of the only tunnel; data and shutdown are started from there to show that
    // both still travel to the user.
    ZetTransportConnection *atProxy = proxy_.connections.back();
    Server::Send(atProxy, "late");
    ASSERT_TRUE(PumpUntil([&] { return user.data == "late"; }));
    ZetTransportConnectionShutDown(atProxy);
    ASSERT_TRUE(PumpUntil([&] { return user.has("closed"); }));
    Close(&user, c);
}

TEST_F(WebProxyTransportTest, BasicCredentialsFollowTheDemandAndLeadOnceTheyWorked) {
    const std::string credentials = "DOM\\user:pa:ss";
    ASSERT_TRUE(Construct(credentials.c_str()));
    // Any request without exactly these credentials gets a 407. The whole text is compared, so the
    // domain and the second colon have to be sent unchanged.
    proxy_.script = [&](const std::string &request) {
        return AuthToken(request) == credentials ? kEstablished : Demand("Proxy-Authenticate: Basic realm=\"x\"\r\n");
    };
    User first, second;
    ZetTransportConnection *a, *b;
    ASSERT_TRUE(Attempt(&first, &a));
    EXPECT_TRUE(first.has("connected"));
    ASSERT_TRUE(Attempt(&second, &b));
    EXPECT_TRUE(second.has("connected"));

    // A new scheme opens a new proxy connection; the next connection starts with it.
    ASSERT_EQ(proxy_.requests.size(), 3u);
    std::string scheme;
    EXPECT_EQ(AuthToken(proxy_.requests[0].text), "");
    EXPECT_EQ(AuthToken(proxy_.requests[1].text, &scheme), credentials);
    EXPECT_EQ(scheme, "Basic");
    EXPECT_EQ(AuthToken(proxy_.requests[2].text), credentials);
    EXPECT_EQ((std::vector<size_t>{proxy_.requests[0].connection, proxy_.requests[1].connection,
                                   proxy_.requests[2].connection}),
              (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(Logged("trying authentication scheme 2"));
    // The header may be logged only with its value masked. Neither the password nor the encoded
    // form of the credentials, from which it could be read back, may appear.
    EXPECT_TRUE(Logged("Proxy-Authorization: ***"));
    EXPECT_FALSE(Logged("pa:ss"));
    EXPECT_FALSE(Logged(Base64(credentials)));
    Close(&first, a);
    Close(&second, b);
}

TEST_F(WebProxyTransportTest, NtlmExchangeKeepsOneProxyConnection) {
    ASSERT_TRUE(Construct("DOM\\user:secret"));
    proxy_.script = [](const std::string &request) {
        std::string scheme;
        const std::string token = AuthToken(request, &scheme);
        if (token.empty())
            return Demand("Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n");
        // Byte 8, right after the eight-byte signature, is the message type. Type 1 is answered
        // with the challenge, and the token that follows is taken as the final one.
        if (token.size() > 8 && token[8] == 1)
            return Demand("Proxy-Authenticate: NTLM " + Base64(NtlmChallenge()) + "\r\n");
        return kEstablished;
    };
    User user;
    ZetTransportConnection *c;
    ASSERT_TRUE(Attempt(&user, &c));
    EXPECT_TRUE(user.has("connected"));

    ASSERT_EQ(proxy_.requests.size(), 3u);
    std::string scheme;
    const std::string negotiate = AuthToken(proxy_.requests[1].text, &scheme);
    EXPECT_EQ(scheme, "NTLM");
    ASSERT_EQ(negotiate.size(), 32u);
    // The explicit length 9 is needed because the text contains a NUL, at which a plain literal
    // would end.
    EXPECT_EQ(negotiate.substr(0, 9), std::string("NTLMSSP\0\x01", 9));
    const std::string authenticate = AuthToken(proxy_.requests[2].text, &scheme);
    EXPECT_EQ(scheme, "NTLM");
    // Behind the first 112 bytes come the names with two bytes per character: "DOM" takes 6 and
    // "user" 8. The tail compared below is those 14 bytes.
    ASSERT_EQ(authenticate.size(), 112u + 6 + 8);
    EXPECT_EQ(authenticate.substr(0, 9), std::string("NTLMSSP\0\x03", 9));
    EXPECT_EQ(authenticate.substr(112), std::string("D\0O\0M\0u\0s\0e\0r\0", 14));
    // NTLM authenticates a connection and not a single request, so the answer must travel on the
    // connection that delivered the challenge. Connection 0 carried the request without a token.
    EXPECT_EQ(proxy_.requests[1].connection, 1u);
    EXPECT_EQ(proxy_.requests[2].connection, 1u);
    Close(&user, c);
}

TEST_F(WebProxyTransportTest, NegotiateRunsThroughTheSecurityPackage) {
    // Without credentials Basic cannot be used, so the transport has to pass over the first offer
    // and take Negotiate.
    ASSERT_TRUE(Construct(""));
    proxy_.script = [](const std::string &request) {
        const std::string token = AuthToken(request);
        if (token.empty())
            return Demand("Proxy-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: Negotiate\r\n");
        // The fake package yields "first" and, after the proxy's reply, "second". A wrong or
        // repeated token would run into the 403 and fail the attempt.
        if (token == "first")
            return Demand("Proxy-Authenticate: Negotiate " + Base64("go on") + "\r\n");
        return token == "second" ? kEstablished : std::string("HTTP/1.0 403 Forbidden\r\n\r\n");
    };
    User user;
    ZetTransportConnection *c;
    ASSERT_TRUE(Attempt(&user, &c));
    EXPECT_TRUE(user.has("connected"));
    ASSERT_EQ(proxy_.requests.size(), 3u);
    std::string scheme;
    EXPECT_EQ(AuthToken(proxy_.requests[1].text, &scheme), "first");
    EXPECT_EQ(scheme, "Negotiate");
    EXPECT_EQ(AuthToken(proxy_.requests[2].text), "second");
    EXPECT_EQ(proxy_.requests[2].connection, 1u);
    // The security context must be gone as soon as the tunnel stands, while the connection itself
    // is still open.
    EXPECT_EQ(gFake.liveContexts, 0);
    Close(&user, c);
}

TEST_F(WebProxyTransportTest, SchemeIsTheFirstUsableInTheProxysOrder) {
    // With credentials Basic and NTLM are usable and Negotiate is not; without them it is the
    // reverse. So "u:p" takes whichever of the first two the proxy names first, while "" skips
    // NTLM and takes the Negotiate that follows it, written with a lower-case header name.
    const struct {
        const char *auth;
        const char *offers;
        const char *scheme; // of the second request; "" when the attempt fails
    } cases[] = {
        {"u:p", "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n", "NTLM"},
        {"u:p", "Proxy-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: NTLM\r\n", "Basic"},
        {"u:p", "Proxy-Authenticate: Negotiate\r\n", ""},
        {"", "Proxy-Authenticate: NTLM\r\nproxy-authenticate: Negotiate\r\n", "Negotiate"},
        {"", "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n", ""},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(std::string(test.auth) + " / " + test.offers);
        ASSERT_TRUE(Construct(test.auth));
        // Only the requests are cleared; the request counts below are per case.
        proxy_.requests.clear();
        const std::string offers = test.offers;
        proxy_.script = [&](const std::string &request) {
            return AuthToken(request).empty() ? Demand(offers) : kEstablished;
        };
        User user;
        ZetTransportConnection *c;
        ASSERT_TRUE(Attempt(&user, &c));
        std::string scheme;
        if (*test.scheme != '\0') {
            EXPECT_TRUE(user.has("connected"));
            ASSERT_EQ(proxy_.requests.size(), 2u);
            AuthToken(proxy_.requests[1].text, &scheme);
        } else {
            EXPECT_TRUE(user.has("connect failed"));
            // With no usable offer the attempt must end on the first 407 and not send a second
            // request.
            EXPECT_EQ(proxy_.requests.size(), 1u);
        }
        EXPECT_EQ(scheme, test.scheme);
        EndCase(&user, c);
    }
}

TEST_F(WebProxyTransportTest, AttemptEndsWhenTheProxyKeepsRefusing) {
    // Two requests mean that the scheme was tried once and the second 407 ended the attempt: for
    // Basic the credentials were refused, for NTLM the opening message brought no challenge. The
    // other rows end on the first answer. The last one sends 70000 bytes without a blank line,
    // which runs into the scanner's limit.
    const struct {
        const char *name;
        const char *auth;
        std::function<std::string(const std::string &)> script;
        size_t requests;
        const char *record;
    } cases[] = {
        {"Basic refused", "u:p",
         [](const std::string &) { return Demand("Proxy-Authenticate: Basic realm=\"x\"\r\n"); }, 2,
         "unexpected authentication request for same scheme"},
        {"NTLM without challenge", "u:p", [](const std::string &) { return Demand("Proxy-Authenticate: NTLM\r\n"); },
         2, "unexpected authentication request for same scheme"},
        {"forbidden", "u:p", [](const std::string &) { return std::string("HTTP/1.0 403 Forbidden 1200\r\n\r\n"); },
         1, "Unexpected response: HTTP/1.0 403 Forbidden 1200"},
        {"closed before answering", "", [](const std::string &) { return std::string("close"); }, 1,
         ") closed"},
        {"header without end", "",
         [](const std::string &) { return "HTTP/1.0 200 OK\r\n" + std::string(70000, 'x'); }, 1,
         "saftey limit reached"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(Construct(test.auth));
        proxy_.requests.clear();
        proxy_.script = test.script;
        User user;
        ZetTransportConnection *c;
        ASSERT_TRUE(Attempt(&user, &c));
        // A failed attempt is reported exactly once, with no "closed" after it, even where the
        // proxy shut the connection down.
        EXPECT_EQ(user.events, (std::vector<std::string>{"connect failed"}));
        EXPECT_EQ(proxy_.requests.size(), test.requests);
        EXPECT_TRUE(Logged(test.record));
        // The user still holds the connection after the failure. It has to answer calls as closed
        // and refuse data until EndCase destroys it.
        EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CLOSED);
        EXPECT_FALSE(ZetTransportConnectionSend(c, "x", 1));
        EndCase(&user, c);
    }
}

TEST_F(WebProxyTransportTest, AuthInfoSplitsAtTheFirstColon) {
    // The colon is looked for first, and a backslash counts only in front of it. So "user:pw\x"
    // has no domain and keeps the backslash in the password. An empty password is accepted.
    const struct {
        const char *auth;
        const char *domain, *user, *password;
    } cases[] = {
        {"DOM\\user:pa:ss", "DOM", "user", "pa:ss"},
        {"user:pw\\x", "", "user", "pw\\x"},
        {"user:", "", "user", ""},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.auth);
        ASSERT_TRUE(Construct(test.auth));
        EXPECT_STREQ(ZetStringCStr(&webProxy_.domain), test.domain);
        EXPECT_STREQ(ZetStringCStr(&webProxy_.user), test.user);
        EXPECT_STREQ(ZetStringCStr(&webProxy_.password), test.password);
        EXPECT_TRUE(webProxy_.auth.ntlmUsable);
        EXPECT_FALSE(webProxy_.auth.negotiateUsable);
        EXPECT_STREQ((*Proxy())->typeName, "WebProxy");
        // Destructed here so the next row can construct into the same object; clearing the flag
        // keeps TearDown from doing it again.
        ZetCsWebProxyTransportDestruct(&webProxy_);
        constructed_ = false;
    }
    // Text without a colon cannot be split, so construction must fail. It may be a secret entered
    // in the wrong form and must not be logged.
    EXPECT_FALSE(Construct("secret-without-colon"));
    EXPECT_FALSE(Logged("secret-without-colon"));
}

TEST_F(WebProxyTransportTest, AddressTextIsTheDestinationAsGiven) {
    ASSERT_TRUE(Construct(""));
    const std::string host = "meet.example.org:443";
    ZetTransportAddress address, copy;
    ASSERT_NE(ZetTransportAddressConstructFromString(&address, Proxy(), host.data(), host.size()), nullptr);
    ASSERT_NE(ZetTransportAddressConstructCopy(&copy, &address), nullptr);
    // The original goes before the copy is read, so the copy has to own its text.
    ZetTransportAddressDestruct(&address);
    char small[5], whole[64];
    // The return value is the full length of 20 even though only "meet" and the terminating NUL
    // fit into five bytes. A caller can tell from it that the text was cut.
    EXPECT_EQ(ZetTransportAddressGetAddressAsStr(&copy, small, sizeof small), host.size());
    EXPECT_STREQ(small, "meet");
    EXPECT_EQ(ZetTransportAddressGetAddressAsStr(&copy, whole, sizeof whole), host.size());
    EXPECT_EQ(whole, host);
    ZetTransportAddressDestruct(&copy);
}

TEST_F(WebProxyTransportTest, IncomingConnectionsAreOpenAtOnce) {
    ASSERT_TRUE(Construct(""));
    ZetTransportAddress local;
    ASSERT_NE(ZetTransportAddressConstructFromString(&local, Proxy(), "127.0.0.1:0", 11), nullptr);
    User user;
    user.socket = ZetTransportCreateSocket(Proxy(), &local);
    ZetTransportAddressDestruct(&local);
    ASSERT_NE(user.socket, nullptr);
    sockets_.push_back({user.socket, Proxy()});
    ASSERT_TRUE(ZetTransportSocketStart(user.socket, &user.receiver));
    ZetTransportAddress bound;
    ASSERT_TRUE(ZetTransportSocketGetLocalAddress(user.socket, &bound));
    ZetTransportAddress target;
    // The listening address is rebuilt for plain TCP, so that the client connects straight to the
    // user's socket without any proxy.
    ASSERT_NE(ZetTransportAddressConstructFromSocketAddress(&target, Tcp(), &bound.socketAddress), nullptr);
    ZetTransportAddressDestruct(&bound);

    // Server serves here as the receiver of the connecting side. It is not entered in servers_, so
    // the test destroys its connection itself at the end.
    Server client;
    ZetTransportAddress any;
    ZetTransportAddressConstructDefault(&any, Tcp());
    ZetTransportSocket *clientSocket = ZetTransportCreateSocket(Tcp(), &any);
    ZetTransportAddressDestruct(&any);
    sockets_.insert(sockets_.begin(), {clientSocket, Tcp()});
    ASSERT_TRUE(ZetTransportSocketStart(clientSocket, &client.receiver));
    int32_t status;
    ZetTransportConnection *out = ZetTransportSocketCreateConnection(clientSocket, &target, &client, &status);
    ZetTransportAddressDestruct(&target);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return ZetTransportConnectionGetState(out) == ZET_TRANSPORT_CONNECTION_CONNECTED; }));
    Server::Send(out, "no CONNECT here");
    ASSERT_TRUE(PumpUntil([&] { return user.data.size() >= 15; }));
    // The text arrives unchanged and no "connected" is reported: an accepted connection is usable
    // from "new" on and is not checked for a CONNECT exchange.
    EXPECT_EQ(user.events, (std::vector<std::string>{"new", "data"}));
    EXPECT_EQ(user.data, "no CONNECT here");
    EXPECT_EQ(ZetTransportConnectionGetState(user.incoming), ZET_TRANSPORT_CONNECTION_CONNECTED);
    Close(&user, user.incoming);
    ZetTransportSocketDestroyConnection(clientSocket, out);
}

// A proxy that speaks TLS, with a self-signed certificate for 127.0.0.1.
class TlsProxyTest : public WebProxyTransportTest {
  protected:
    void SetUp() override {
        WebProxyTransportTest::SetUp();
        char pattern[] = "/tmp/zetwebproxytlsXXXXXX";
        // mkdtemp writes the chosen name into the array it is given, so the pattern must be
        // writable.
        dir_ = mkdtemp(pattern);
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        // The field counts from zero, so 2 means version 3, the one that allows extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago until an hour from now, so a slight clock difference does not
        // make it count as not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC, (const unsigned char *)"proxy", -1,
                                   -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, key);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // The client connects to an IP address, so the certificate must name that address; the
        // common name "proxy" would not match it.
        X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        // X509_add_ext stores a copy, so the original is still ours to free.
        X509_EXTENSION_free(san);
        // Signing comes last because the signature covers the names, dates, key and extension set
        // above.
        X509_sign(cert, key, EVP_sha256());
        FILE *f = fopen(Path("cert.pem").c_str(), "w");
        PEM_write_X509(f, cert);
        fclose(f);
        f = fopen(Path("key.pem").c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);

        ASSERT_NE(ZetCsTlsTransportConstruct(&tlsServer_, nullptr, Tcp(), allocator_), nullptr);
        ZetTransport *tls = ZetCsTlsTransportGetTransport(&tlsServer_);
        ZetTransportAddress address;
        ASSERT_NE(ZetTransportAddressConstructFromString(&address, tls, "127.0.0.1:0", 11), nullptr);
        ZetString certPath, keyPath;
        ZetStringConstructCStr(&certPath, Path("cert.pem").c_str(), allocator_);
        ZetStringConstructCStr(&keyPath, Path("key.pem").c_str(), allocator_);
        EXPECT_TRUE(ZetCsTlsTransportAddressSetTlsInfo(&address, &certPath, &keyPath, nullptr, nullptr, ZET_FALSE,
                                                       ZET_FALSE));
        ZetStringDestruct(&certPath);
        ZetStringDestruct(&keyPath);
        ZetTransportSocket *s = ZetTransportCreateSocket(tls, &address);
        ZetTransportAddressDestruct(&address);
        ASSERT_NE(s, nullptr);
        // Registering the socket and the proxy with the base fixture lets its TearDown release
        // them in the usual order.
        sockets_.insert(sockets_.begin(), {s, tls});
        tlsProxy_.socket = s;
        servers_.push_back(&tlsProxy_);
        ASSERT_TRUE(ZetTransportSocketStart(s, &tlsProxy_.receiver));
        ZetTransportAddress bound;
        ASSERT_TRUE(ZetTransportSocketGetLocalAddress(s, &bound));
        tlsPort_ = bound.socketAddress.port;
        ZetTransportAddressDestruct(&bound);
        tlsProxy_.script = [](const std::string &request) {
            return AuthToken(request) == "u:p" ? kEstablished + "over TLS"
                                               : Demand("Proxy-Authenticate: Basic realm=\"x\"\r\n");
        };
    }
    void TearDown() override {
        // The base fixture destroys the sockets and connections made by tlsServer_, so that
        // transport may be destructed only afterwards.
        WebProxyTransportTest::TearDown();
        ZetCsTlsTransportDestruct(&tlsServer_);
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string Path(const char *name) const { return dir_ + "/" + name; }

    std::string dir_;
    ZetCsTlsTransport tlsServer_;
    FakeProxy tlsProxy_;
    uint16_t tlsPort_ = 0;
};

TEST_F(TlsProxyTest, TunnelRunsInsideTlsToTheProxy) {
    ASSERT_TRUE(Construct("u:p", tlsPort_, ZET_TRUE));
    ZetString authority;
    ZetStringConstructCStr(&authority, Path("cert.pem").c_str(), allocator_);
    // The certificate is self-signed and thus its own authority. It is set before the first
    // connection, whose handshake has to verify against it.
    EXPECT_TRUE(ZetCsWebProxyTransportSetProxyAuthorityList(&webProxy_, &authority));
    ZetStringDestruct(&authority);
    User user;
    ZetTransportConnection *c;
    ASSERT_TRUE(Attempt(&user, &c, "dest.example.com:5061"));
    ASSERT_TRUE(PumpUntil([&] { return user.data.size() >= 8; }));
    EXPECT_EQ(user.events, (std::vector<std::string>{"connected", "data"}));
    EXPECT_EQ(user.data, "over TLS");
    // The 407 and the retry with credentials work inside TLS just as they do without it.
    ASSERT_EQ(tlsProxy_.requests.size(), 2u);
    EXPECT_EQ(AuthToken(tlsProxy_.requests[1].text), "u:p");
    Close(&user, c);
}

TEST_F(TlsProxyTest, ProxyCertificateIsVerified) {
    // Without the test's authority the system's are used, and they never
    // signed the proxy's certificate.
    ASSERT_TRUE(Construct("u:p", tlsPort_, ZET_TRUE));
    // Taken with a transport constructed but no connection opened. The same state is restored
    // below before the count is compared, so any difference comes from the refused connection.
    const size_t before = allocator_.liveBlocks();
    User user;
    ZetTransportConnection *c;
    ASSERT_TRUE(Attempt(&user, &c));
    EXPECT_EQ(user.events, (std::vector<std::string>{"connect failed"}));
    // The handshake must fail before CONNECT is sent, so neither the destination nor the
    // credentials reach an unverified proxy.
    EXPECT_TRUE(tlsProxy_.requests.empty());
    EndCase(&user, c);
    ASSERT_TRUE(Construct("u:p", tlsPort_, ZET_TRUE));
    // Both ends let go of the refused link.
    EXPECT_TRUE(PumpUntil([&] { return allocator_.liveBlocks() == before; }));
}

// tinyproxy, started for the test on a free loopback port with BasicAuth,
// tunnels to an echo server that greets first, so its greeting may come in the
// same read as the proxy's 200.
class TinyproxyTest : public WebProxyTransportTest {
  protected:
    void TearDown() override {
        // The process is stopped before the base fixture takes down the echo server and the
        // engine.
        StopProxy();
        WebProxyTransportTest::TearDown();
    }

    void StopProxy() {
        proxy_.Stop();
        // An empty name means that there is no directory to remove. Clearing it afterwards lets
        // this run before each start and again in TearDown.
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
        dir_.clear();
    }

    // Starts tinyproxy on a free port; the port, or 0 when it does not come up.
    uint16_t StartOnFreePort(const std::string &tinyproxy, uint16_t echoPort) {
        return ZetTestPeerStartOnFreePort(SOCK_STREAM, [&](uint16_t port) {
            // The function may be called again with another port, so the process and directory of
            // an earlier try are cleared first.
            StopProxy();
            char pattern[] = "/tmp/zetwebproxyXXXXXX";
            dir_ = mkdtemp(pattern);
            // The stream is a temporary that closes at the end of the statement, so the
            // configuration is fully written before the process reads it.
            std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                                                    << "MaxClients 4\nAllow 127.0.0.1\nBasicAuth tunnel s3cret\n"
                                                    << "ConnectPort " << echoPort << "\nLogLevel Info\n";
            // It logs to its standard output in the foreground; this line follows the bind.
            return proxy_.Start(tinyproxy, {"-d", "-c", dir_ + "/tinyproxy.conf"}) &&
                   proxy_.WaitForLine("Accepting connections");
        });
    }

    // Hides the base fixture's FakeProxy of the same name; within this class proxy_ is the
    // external process.
    ZetTestPeerProcess proxy_;
    std::string dir_;
};

TEST_F(TinyproxyTest, TunnelsBothWaysWithBasicAuth) {
    ZET_TEST_PEER_FIND(tinyproxy, kZetTestTinyproxy);
    // Both callbacks are set before Listen() starts the server, so the first connection is already
    // greeted.
    echo_.onAccept = [](ZetTransportConnection *c) { Server::Send(c, "HELLO\n"); };
    echo_.onData = [](ZetTransportConnection *c, std::string &buffer) {
        Server::Send(c, buffer);
        buffer.clear();
    };
    const uint16_t echoPort = Listen(&echo_);
    const uint16_t port = StartOnFreePort(tinyproxy, echoPort);
    ASSERT_NE(port, 0) << "tinyproxy did not come up: " << proxy_.Output();
    ASSERT_TRUE(Construct("tunnel:s3cret", port));

    User user;
    ZetTransportConnection *c = Open(&user, "127.0.0.1:" + std::to_string(echoPort));
    ASSERT_TRUE(ZetTransportConnectionSend(c, "queued;", 7));
    // The greeting has 6 bytes and the queued text 7, hence 13. The greeting comes first, as the
    // echo server sends it on accept, before it has read anything.
    ASSERT_TRUE(PumpUntil([&] { return user.data.size() >= 13; }));
    EXPECT_EQ(user.events.front(), "connected");
    EXPECT_EQ(user.data, "HELLO\nqueued;");
    EXPECT_TRUE(Logged("trying authentication scheme 2"));

    std::string big(20000, 'x');
    // The repeating alphabet makes a shifted or swapped stretch visible, which a block of equal
    // letters would hide.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + i % 26);
    ASSERT_TRUE(ZetTransportConnectionSend(c, big.data(), big.size()));
    ASSERT_TRUE(PumpUntil([&] { return user.data.size() >= 13 + big.size(); }));
    EXPECT_EQ(user.data.substr(13), big);

    // The next connection authenticates in its first request.
    User second;
    ZetTransportConnection *d;
    ASSERT_TRUE(Attempt(&second, &d, "127.0.0.1:" + std::to_string(echoPort)));
    EXPECT_TRUE(second.has("connected"));
    EXPECT_FALSE(Logged("s3cret"));
    Close(&second, d);
    Close(&user, c);
}

} // namespace
