#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestPki.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTransportTestHelpers.h"
#include "transport/ZetCsTlsTransport.h"
#include "transport/ZetCsUtils.h"
#include "transport/ZetTcpTransport.h"

namespace {

using Pki = ZetTestPki;
using Recorder = ZetTransportRecorder;

ZetString Text(const std::string &s, ZetAllocator *allocator) {
    ZetString z;
    ZetStringConstructCStr(&z, s.c_str(), allocator);
    return z;
}

class TlsTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetCsTlsInitialize());
        ASSERT_NE(ZetSocketEngineConstruct(&engine_, allocator_), nullptr);
        ASSERT_NE(ZetTcpTransportConstruct(&tcp_, &engine_, allocator_), nullptr);
        ASSERT_NE(ZetCsTlsTransportConstruct(&tls_, nullptr, ZetTcpTransportGetTransport(&tcp_), allocator_), nullptr);
        transport_ = ZetCsTlsTransportGetTransport(&tls_);
    }
    void TearDown() override {
        for (ZetTransportSocket *s : sockets_)
            ZetTransportDestroySocket(transport_, s);
        ZetCsTlsTransportDestruct(&tls_);
        ZetTcpTransportDestruct(&tcp_);
        ZetSocketEngineDestruct(&engine_);
        ZetCsTlsUninitialize();
    }

    // A started TLS server on 127.0.0.1 with the given certificate files.
    ZetTransportSocket *Listen(Recorder *r, const std::string &cert, const std::string &key, ZetSocketAddress *bound) {
        ZetTransportAddress address;
        EXPECT_NE(ZetTransportAddressConstructFromString(&address, transport_, "127.0.0.1:0", 11), nullptr);
        ZetString c = Text(cert, allocator_), k = Text(key, allocator_);
        EXPECT_TRUE(ZetCsTlsTransportAddressSetTlsInfo(&address, &c, &k, nullptr, nullptr, ZET_FALSE, ZET_FALSE));
        ZetStringDestruct(&c);
        ZetStringDestruct(&k);
        ZetTransportSocket *s = ZetTransportCreateSocket(transport_, &address);
        ZetTransportAddressDestruct(&address);
        EXPECT_NE(s, nullptr);
        sockets_.push_back(s);
        EXPECT_TRUE(ZetTransportSocketStart(s, r->get()));
        ZetTransportAddress mine;
        EXPECT_TRUE(ZetTransportSocketGetLocalAddress(s, &mine));
        *bound = mine.socketAddress;
        ZetTransportAddressDestruct(&mine);
        return s;
    }

    // An outgoing connection to host:port, trusting the given authority list.
    ZetTransportConnection *Connect(Recorder *r, const std::string &authority, const std::string &host,
                                    const ZetSocketAddress &to, int32_t *status) {
        ZetTransportAddress none;
        ZetTransportAddressConstructFromString(&none, transport_, "127.0.0.1:0", 11);
        ZetString ca = Text(authority, allocator_);
        EXPECT_TRUE(ZetCsTlsTransportAddressSetTlsInfo(&none, nullptr, nullptr, nullptr, &ca, ZET_FALSE, ZET_TRUE));
        ZetStringDestruct(&ca);
        ZetTransportSocket *s = ZetTransportCreateSocket(transport_, &none);
        ZetTransportAddressDestruct(&none);
        EXPECT_NE(s, nullptr);
        sockets_.push_back(s);
        EXPECT_TRUE(ZetTransportSocketStart(s, r->get()));
        ZetTransportAddress remote;
        EXPECT_NE(ZetTransportAddressConstructFromSocketAddress(&remote, transport_, &to), nullptr);
        // The name the server must prove, as a caller that resolved it sets it.
        auto *data = static_cast<ZetCsTlsTransportAddressData *>(ZetTransportAddressGetPlugInData(&remote));
        ZetStringAssignCStr(&data->hostName, host.c_str());
        ZetTransportConnection *c = ZetTransportSocketCreateConnection(s, &remote, r, status);
        ZetTransportAddressDestruct(&remote);
        clientSocket_ = s;
        return c;
    }

    template <class F> bool PumpUntil(F done) { return ZetTestPumpUntil(&engine_, done); }

    ZetTestAllocator allocator_;
    ZetSocketEngine engine_;
    ZetTcpTransport tcp_;
    ZetCsTlsTransport tls_;
    ZetTransport *transport_ = nullptr;
    std::vector<ZetTransportSocket *> sockets_;
    ZetTransportSocket *clientSocket_ = nullptr;
    Pki pki_;
};

TEST_F(TlsTransportTest, HandshakeCarriesQueuedAndLaterBytesBothWaysAndClosesCleanly) {
    pki_.Server("good", "DNS:server.test,IP:127.0.0.1");
    Recorder server, client;
    ZetSocketAddress bound;
    Listen(&server, pki_.Path("good.pem"), pki_.Path("good.key"), &bound);
    int32_t status = -1;
    ZetTransportConnection *c = Connect(&client, pki_.Path("ca.pem"), "server.test", bound, &status);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(status, ZET_TRANSPORT_CONNECTION_CLOSED);
    // Bytes handed over before the handshake ends go out first, in order.
    ASSERT_TRUE(ZetTransportConnectionSend(c, "one,", 4));
    const ZetSocketBuffer parts[] = {{"two,", 4}, {"three", 5}};
    ASSERT_TRUE(ZetTransportConnectionSendMsg(c, parts, 2));
    ASSERT_TRUE(PumpUntil([&] { return client.has("connected") && !server.accepted.empty(); }));
    ASSERT_TRUE(ZetTransportConnectionSend(c, "|later", 6));
    ASSERT_TRUE(PumpUntil([&] { return server.data[server.accepted[0]] == "one,two,three|later"; }))
        << server.data[server.accepted[0]];
    const std::string big(100000, 'b');
    ASSERT_TRUE(ZetTransportConnectionSend(server.accepted[0], big.data(), big.size()));
    ASSERT_TRUE(PumpUntil([&] { return client.data[c].size() == big.size(); }));
    EXPECT_EQ(client.data[c], big);
    EXPECT_EQ(ZetTransportConnectionGetState(c), ZET_TRANSPORT_CONNECTION_CONNECTED);
    X509 *peer = ZetCsTlsTransportConnectionGetPeerCertificate(c, nullptr);
    EXPECT_NE(peer, nullptr);
    ZetCsTlsCertificateRelease(peer);
    ZetTransportConnectionShutDown(c);
    ASSERT_TRUE(PumpUntil([&] { return server.has("closed"); }));
    ZetTransportSocketDestroyConnection(clientSocket_, c);
    ZetTransportSocketDestroyConnection(sockets_[0], server.accepted[0]);
}

// A stopped socket only hands out no more connections: the ones its user
// holds still report their bytes and their close to it until it destroys
// them, as their TCP connections do. (The close reached a stopped socket's
// empty receiver, so a user that stopped before letting its connections go
// crashed when a peer closed first.) A user may stop the socket from inside
// the hand-over of a connection, which it then holds.
TEST_F(TlsTransportTest, ConnectionsTheUserHoldsReportToItAfterTheStop) {
    pki_.Server("good", "DNS:server.test");
    for (const bool insideHandOver : {false, true}) {
        SCOPED_TRACE(insideHandOver ? "stopped inside the hand-over" : "stopped after the hand-over");
        Recorder server, client;
        ZetSocketAddress bound;
        ZetTransportSocket *listening = Listen(&server, pki_.Path("good.pem"), pki_.Path("good.key"), &bound);
        if (insideHandOver)
            server.onNew = [&](ZetTransportConnection *) { ZetTransportSocketStop(listening); };
        int32_t status = -1;
        ZetTransportConnection *c = Connect(&client, pki_.Path("ca.pem"), "server.test", bound, &status);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return client.has("connected") && !server.accepted.empty(); }));
        if (!insideHandOver)
            ZetTransportSocketStop(listening);
        ZetTransportSocketStop(clientSocket_);
        ASSERT_TRUE(ZetTransportConnectionSend(c, "last words", 10));
        ASSERT_TRUE(PumpUntil([&] { return server.data[server.accepted[0]] == "last words"; }));
        ASSERT_TRUE(ZetTransportConnectionSend(server.accepted[0], "reply", 5));
        ASSERT_TRUE(PumpUntil([&] { return client.data[c] == "reply"; }));
        ZetTransportConnectionShutDown(c);
        ASSERT_TRUE(PumpUntil([&] { return server.has("closed"); }));
        ZetTransportSocketDestroyConnection(listening, server.accepted[0]);
        ASSERT_TRUE(PumpUntil([&] { return client.has("closed"); }));
        ZetTransportSocketDestroyConnection(clientSocket_, c);
        EXPECT_EQ(server.accepted.size(), 1u);
    }
}

// OpenSSL's error queue is per thread and shared by every connection on it: an
// error another user left there must not turn this connection's waits for the
// peer into failures, in the handshake, reads or writes.
TEST_F(TlsTransportTest, StaleErrorOnTheThreadDoesNotFailAHealthyConnection) {
    pki_.Server("good", "DNS:server.test");
    Recorder server, client;
    ZetSocketAddress bound;
    Listen(&server, pki_.Path("good.pem"), pki_.Path("good.key"), &bound);
    auto stale = [] { ERR_raise(ERR_LIB_USER, ERR_R_INTERNAL_ERROR); };
    stale();
    int32_t status = -1;
    ZetTransportConnection *c = Connect(&client, pki_.Path("ca.pem"), "server.test", bound, &status);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(ZetTransportConnectionSend(c, "ping", 4));
    // A fresh stale error before every turn of the loop.
    EXPECT_TRUE(PumpUntil([&] {
        stale();
        return client.has("connect failed") || client.has("closed") ||
               (!server.accepted.empty() && server.data[server.accepted[0]] == "ping");
    }));
    ASSERT_TRUE(client.has("connected"));
    ASSERT_FALSE(client.has("connect failed"));
    ASSERT_EQ(server.data[server.accepted[0]], "ping");
    stale();
    ASSERT_TRUE(ZetTransportConnectionSend(server.accepted[0], "pong", 4));
    EXPECT_TRUE(PumpUntil([&] {
        stale();
        return client.has("closed") || client.data[c] == "pong";
    }));
    EXPECT_EQ(client.data[c], "pong");
    EXPECT_FALSE(client.has("closed"));
    EXPECT_FALSE(server.has("closed"));
    ERR_clear_error();
    ZetTransportSocketDestroyConnection(clientSocket_, c);
    ZetTransportSocketDestroyConnection(sockets_[0], server.accepted[0]);
}

TEST_F(TlsTransportTest, RefusedServersAreReportedAndGetNoData) {
    pki_.Server("good", "DNS:server.test");
    pki_.Server("expired", "DNS:server.test", -7200, -3600);
    Pki other; // an authority the client does not trust
    other.Server("stranger", "DNS:server.test");
    struct Case {
        const char *what;
        std::string cert, key, host;
    } cases[] = {
        {"wrong host name", pki_.Path("good.pem"), pki_.Path("good.key"), "other.test"},
        {"expired certificate", pki_.Path("expired.pem"), pki_.Path("expired.key"), "server.test"},
        {"untrusted authority", other.Path("stranger.pem"), other.Path("stranger.key"), "server.test"},
    };
    for (const Case &k : cases) {
        ZetLogCapture log;
        Recorder server, client;
        ZetSocketAddress bound;
        Listen(&server, k.cert, k.key, &bound);
        int32_t status = -1;
        ZetTransportConnection *c = Connect(&client, pki_.Path("ca.pem"), k.host, bound, &status);
        ASSERT_NE(c, nullptr) << k.what;
        ASSERT_TRUE(ZetTransportConnectionSend(c, "secret", 6));
        ASSERT_TRUE(PumpUntil([&] { return client.has("connect failed"); })) << k.what;
        EXPECT_FALSE(client.has("connected")) << k.what;
        for (int i = 0; i < 20; ++i)
            ZetSocketEngineExecute(&engine_, 0);
        for (auto &[connection, bytes] : server.data)
            EXPECT_TRUE(bytes.empty()) << k.what << ": nothing is sent before verification passes";
        if (k.host == "other.test") {
            bool logged = false;
            for (auto &line : log.lines())
                logged |= line.find("did not verify against server's certificate") != std::string::npos;
            EXPECT_TRUE(logged);
        }
        ZetTransportSocketDestroyConnection(clientSocket_, c);
        for (ZetTransportConnection *a : server.accepted)
            ZetTransportSocketDestroyConnection(sockets_[sockets_.size() - 2], a);
    }
}

// An accepted connection still in its handshake belongs to its socket (the
// user never saw it): stopping or destroying the socket frees it and closes
// its base connection, so the peer is refused and nothing is handed to the
// stopped user. (Were it kept, the allocator and the leak checker would find it
// at the end, and the peer would wait for ever.)
TEST_F(TlsTransportTest, ConnectionsStillInTheirHandshakeGoWithTheirSocket) {
    pki_.Server("good", "DNS:server.test");
    const struct Case {
        const char *what;
        bool tlsClient; // else a plain TCP peer that never says a word
        bool stop;      // else the socket is destroyed without a stop
    } cases[] = {
        {"TLS client, socket stopped", true, true},
        {"silent peer, socket stopped", false, true},
        {"silent peer, socket destroyed unstopped", false, false},
    };
    for (const Case &k : cases) {
        ZetLogCapture log;
        Recorder server, client;
        ZetSocketAddress bound;
        ZetTransportSocket *listening = Listen(&server, pki_.Path("good.pem"), pki_.Path("good.key"), &bound);
        const auto logged = [&](const char *part) {
            for (const std::string &line : log.lines())
                if (line.find(part) != std::string::npos)
                    return true;
            return false;
        };
        ZetTransportConnection *c = nullptr;
        ZetSocket peer;
        if (k.tlsClient) {
            int32_t status = -1;
            c = Connect(&client, pki_.Path("ca.pem"), "server.test", bound, &status);
            ASSERT_NE(c, nullptr) << k.what;
        } else {
            ASSERT_NE(ZetSocketConstructTcp(&peer, bound.family), nullptr) << k.what;
            ASSERT_EQ(ZetSocketConnect(&peer, &bound), ZET_SOCKET_STATUS_OK) << k.what;
        }
        ASSERT_TRUE(PumpUntil([&] { return logged("New incoming connection"); })) << k.what;
        if (k.stop) {
            ZetTransportSocketStop(listening);
        } else {
            ZetTransportDestroySocket(transport_, listening);
            sockets_.erase(std::find(sockets_.begin(), sockets_.end(), listening));
        }
        if (k.tlsClient) {
            EXPECT_TRUE(PumpUntil([&] { return client.has("connect failed"); })) << k.what;
            ZetTransportSocketDestroyConnection(clientSocket_, c);
        } else {
            ASSERT_EQ(ZetSocketSetNonBlocking(&peer), ZET_SOCKET_STATUS_OK);
            EXPECT_TRUE(PumpUntil([&] {
                char byte;
                ZetSizeT n = 0;
                return ZetSocketReceive(&peer, &byte, 1, 0, &n) != ZET_SOCKET_STATUS_WOULD_BLOCK && n == 0;
            })) << k.what << ": the peer's connection is closed";
            ZetSocketDestruct(&peer);
        }
        EXPECT_TRUE(server.accepted.empty()) << k.what;
        EXPECT_FALSE(logged("rejected new TLS connection")) << k.what;
    }
}

TEST_F(TlsTransportTest, AddressRulesAndHostNames) {
    ZetTransportAddress a;
    ASSERT_NE(ZetTransportAddressConstructFromString(&a, transport_, "[2001:db8::1]:443", 17), nullptr);
    auto *data = static_cast<ZetCsTlsTransportAddressData *>(ZetTransportAddressGetPlugInData(&a));
    EXPECT_STREQ(ZetStringCStr(&data->hostName), "2001:db8::1");
    EXPECT_TRUE(data->verifyServerCertificate) << "verification is on by default";
    EXPECT_TRUE(data->hostNameCheck);
    ZetString cert = Text("c.pem", allocator_), key = Text("k.pem", allocator_), ca = Text("ca.pem", allocator_);
    EXPECT_FALSE(ZetCsTlsTransportAddressSetTlsInfo(&a, &cert, nullptr, nullptr, &ca, ZET_FALSE, ZET_FALSE))
        << "a certificate needs its key";
    EXPECT_FALSE(ZetCsTlsTransportAddressSetTlsInfo(&a, nullptr, nullptr, nullptr, nullptr, ZET_TRUE, ZET_FALSE))
        << "requiring a client certificate needs an authority list";
    EXPECT_TRUE(ZetCsTlsTransportAddressSetTlsInfo(&a, nullptr, nullptr, nullptr, nullptr, ZET_FALSE, ZET_TRUE))
        << "verifying the server without a list of its own trusts the system's authorities";
    EXPECT_EQ(ZetStringLength(&data->authorityList), 0u);
    EXPECT_TRUE(data->verifyServerCertificate);
    EXPECT_TRUE(ZetCsTlsTransportAddressSetTlsInfo(&a, nullptr, &key, &key, &ca, ZET_FALSE, ZET_TRUE));
    EXPECT_EQ(ZetStringLength(&data->privateKey), 0u) << "without a certificate the key is cleared";
    ZetTransportAddress copy;
    ASSERT_NE(ZetTransportAddressConstructCopy(&copy, &a), nullptr);
    auto *copied = static_cast<ZetCsTlsTransportAddressData *>(ZetTransportAddressGetPlugInData(&copy));
    EXPECT_STREQ(ZetStringCStr(&copied->authorityList), "ca.pem");
    EXPECT_STREQ(ZetStringCStr(&copied->hostName), "2001:db8::1");
    EXPECT_TRUE(ZetCsTlsTransportAddressDisableServerVerification(&copy));
    EXPECT_FALSE(copied->hostNameCheck);
    ZetTransportAddress named;
    ASSERT_NE(ZetTransportAddressConstructFromString(&named, transport_, "10.1.2.3:443", 12), nullptr);
    EXPECT_STREQ(ZetStringCStr(&static_cast<ZetCsTlsTransportAddressData *>(ZetTransportAddressGetPlugInData(&named))->hostName),
                 "10.1.2.3");
    for (ZetString *s : {&cert, &key, &ca})
        ZetStringDestruct(s);
    ZetTransportAddressDestruct(&named);
    ZetTransportAddressDestruct(&copy);
    ZetTransportAddressDestruct(&a);

    // Under another register name the address functions refuse.
    ZetCsTlsTransport renamed;
    ASSERT_NE(ZetCsTlsTransportConstruct(&renamed, "TCP", ZetTcpTransportGetTransport(&tcp_), allocator_), nullptr);
    ZetTransportAddress b;
    ASSERT_NE(ZetTransportAddressConstructDefault(&b, ZetCsTlsTransportGetTransport(&renamed)), nullptr);
    EXPECT_FALSE(ZetCsTlsTransportAddressSetTlsCipherList(&b, nullptr));
    ZetTransportAddressDestruct(&b);
    ZetCsTlsTransportDestruct(&renamed);
}

} // namespace

namespace {

// `openssl s_server -rev` (it answers each line reversed) with the given
// options on a free loopback port: the port, or 0 when it does not come up.
uint16_t StartOpenSslServer(ZetTestPeerProcess *peer, const std::string &openssl,
                            const std::vector<std::string> &options) {
    return ZetTestPeerStartOnFreePort(SOCK_STREAM, [&](uint16_t port) {
        std::vector<std::string> arguments{"s_server", "-rev", "-accept", "127.0.0.1:" + std::to_string(port)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // "ACCEPT" says it listens.
        return peer->Start(openssl, arguments) && peer->WaitForLine("ACCEPT");
    });
}

ZetSocketAddress Loopback(uint16_t port) {
    ZetSocketAddress to;
    ZetSocketAddressConstructFromString(&to, "127.0.0.1:0");
    to.port = port;
    return to;
}

TEST_F(TlsTransportTest, TalksToOpenSslServer) {
    ZET_TEST_PEER_FIND(openssl, kZetTestOpenssl);
    pki_.Server("peer", "DNS:server.test");
    ZetTestPeerProcess peer;
    const uint16_t port =
        StartOpenSslServer(&peer, openssl, {"-cert", pki_.Path("peer.pem"), "-key", pki_.Path("peer.key")});
    ASSERT_NE(port, 0) << peer.Output();
    const ZetSocketAddress to = Loopback(port);
    Recorder client;
    int32_t status = -1;
    ZetTransportConnection *c = Connect(&client, pki_.Path("ca.pem"), "server.test", to, &status);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return client.has("connected") || client.has("connect failed"); }));
    ASSERT_TRUE(client.has("connected")) << peer.Output();
    ASSERT_TRUE(ZetTransportConnectionSend(c, "hello\n", 6));
    EXPECT_TRUE(PumpUntil([&] { return client.data[c] == "olleh\n"; })) << client.data[c];
    ZetTransportSocketDestroyConnection(clientSocket_, c);
}

// Our client against s_server: the certificate, the host name and the
// protocol version and suites the server allows decide. TLS 1.2 is spoken only
// with forward-secret AEAD suites; an untrusted certificate, another host name
// or a TLS 1.1 server is refused, reported as a failed connect, for its reason.
TEST_F(TlsTransportTest, OpenSslServerIsUsedOrRefusedByItsTerms) {
    ZET_TEST_PEER_FIND(openssl, kZetTestOpenssl);
    pki_.Server("ec", "DNS:server.test");
    pki_.Server("rsa", "DNS:server.test", 0, 3600, true);
    Pki other; // an authority the client does not trust
    other.Server("stranger", "DNS:server.test");
    const std::string ec = pki_.Path("ec"), rsa = pki_.Path("rsa"), stranger = other.Path("stranger");
    struct Case {
        const char *what;
        std::string certificate; // path without .pem / .key
        std::vector<std::string> options;
        const char *host;
        bool connects;
        const char *logged; // a record that names the reason of a refusal, or null
    } cases[] = {
        {"TLS 1.3", ec, {}, "server.test", true, nullptr},
        {"TLS 1.2 with ChaCha20-Poly1305 only", ec, {"-no_tls1_3", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
         "server.test", true, nullptr},
        {"TLS 1.2 with AES-GCM only", rsa, {"-no_tls1_3", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "server.test",
         true, nullptr},
        {"TLS 1.2 with CBC and SHA-1 only", ec, {"-no_tls1_3", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, "server.test",
         false, "connection attempt failed"},
        {"TLS 1.2 with static RSA key exchange only", rsa, {"-no_tls1_3", "-cipher", "AES128-GCM-SHA256"},
         "server.test", false, "connection attempt failed"},
        {"untrusted certificate", stranger, {}, "server.test", false, "Certificate verification failed"},
        {"wrong host name", ec, {}, "other.test", false, "did not verify against server's certificate"},
        {"TLS 1.1 only", ec, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "server.test", false,
         "connection attempt failed"},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.what);
        k.options.insert(k.options.end(), {"-cert", k.certificate + ".pem", "-key", k.certificate + ".key"});
        ZetTestPeerProcess peer;
        const uint16_t port = StartOpenSslServer(&peer, openssl, k.options);
        ASSERT_NE(port, 0) << peer.Output();
        const ZetSocketAddress to = Loopback(port);
        ZetLogCapture log;
        Recorder client;
        int32_t status = -1;
        ZetTransportConnection *c = Connect(&client, pki_.Path("ca.pem"), k.host, to, &status);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(ZetTransportConnectionSend(c, "hello\n", 6));
        ASSERT_TRUE(PumpUntil([&] { return client.has("connected") || client.has("connect failed"); }));
        EXPECT_EQ(client.has("connected"), k.connects) << peer.Output();
        if (k.connects) {
            EXPECT_TRUE(PumpUntil([&] { return client.data[c] == "olleh\n"; })) << client.data[c];
        } else {
            EXPECT_TRUE(client.data[c].empty());
            bool logged = false;
            for (const std::string &line : log.lines())
                logged |= line.find(k.logged) != std::string::npos;
            EXPECT_TRUE(logged) << k.logged;
        }
        ZetTransportSocketDestroyConnection(clientSocket_, c);
    }
}

// The server name goes out for a host name and never for an IP literal (RFC
// 6066 section 3), as s_server sees the client's hello; the TLS 1.2 suites
// offered are the six ECDHE ones with AES-GCM or ChaCha20-Poly1305.
TEST_F(TlsTransportTest, ClientHelloCarriesServerNameOnlyForHostNames) {
    ZET_TEST_PEER_FIND(openssl, kZetTestOpenssl);
    pki_.Server("both", "DNS:server.test,IP:127.0.0.1");
    const std::set<std::string> tls12Suites = {
        "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-ECDSA-CHACHA20-POLY1305",
        "ECDHE-RSA-CHACHA20-POLY1305",   "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
    };
    const struct {
        const char *host;
        bool serverName;
    } cases[] = {{"server.test", true}, {"127.0.0.1", false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.host);
        ZetTestPeerProcess peer;
        const uint16_t port = StartOpenSslServer(
            &peer, openssl, {"-tlsextdebug", "-cert", pki_.Path("both.pem"), "-key", pki_.Path("both.key")});
        ASSERT_NE(port, 0) << peer.Output();
        const ZetSocketAddress to = Loopback(port);
        Recorder client;
        int32_t status = -1;
        ZetTransportConnection *c = Connect(&client, pki_.Path("ca.pem"), k.host, to, &status);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(ZetTransportConnectionSend(c, "hello\n", 6));
        EXPECT_TRUE(PumpUntil([&] { return client.data[c] == "olleh\n"; })) << client.data[c];
        // Its output comes through a reader thread: wait for the line rather than race it.
        ASSERT_TRUE(peer.WaitForLine("Client cipher list: ")) << peer.Output();
        const std::string hello = peer.Output();
        EXPECT_EQ(hello.find("TLS client extension \"server name\"") != std::string::npos, k.serverName) << hello;
        const size_t list = hello.find("Client cipher list: ");
        ASSERT_NE(list, std::string::npos) << hello;
        std::istringstream names(hello.substr(list + 20, hello.find('\n', list) - list - 20));
        std::set<std::string> offered;
        for (std::string name; std::getline(names, name, ':');)
            if (name.rfind("TLS_", 0) != 0)
                offered.insert(name);
        EXPECT_EQ(offered, tls12Suites);
        ZetTransportSocketDestroyConnection(clientSocket_, c);
    }
}

TEST_F(TlsTransportTest, ServesOpenSslClient) {
    ZET_TEST_PEER_FIND(openssl, kZetTestOpenssl);
    pki_.Server("served", "DNS:server.test");
    Recorder server;
    ZetSocketAddress bound;
    ZetTransportSocket *listening = Listen(&server, pki_.Path("served.pem"), pki_.Path("served.key"), &bound);
    // The client keeps its input open, so it stays until the answer is in.
    ZetTestPeerProcess peer;
    ASSERT_TRUE(peer.Start(openssl, {"s_client", "-quiet", "-verify_return_error", "-CAfile", pki_.Path("ca.pem"),
                                     "-verify_hostname", "server.test", "-connect",
                                     "127.0.0.1:" + std::to_string(bound.port)}));
    ASSERT_TRUE(peer.Write("hello\n"));
    ASSERT_TRUE(PumpUntil([&] { return !server.accepted.empty() && server.data[server.accepted[0]] == "hello\n"; }))
        << peer.Output();
    ASSERT_TRUE(ZetTransportConnectionSend(server.accepted[0], "ack\n", 4));
    bool answered = false;
    EXPECT_TRUE(PumpUntil([&] {
        for (std::string line; !answered && peer.TryLine(&line);)
            answered = line == "ack";
        return answered;
    })) << peer.Output();
    ZetTransportSocketDestroyConnection(listening, server.accepted[0]);
}

} // namespace
