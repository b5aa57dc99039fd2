#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <csignal>
#include <unistd.h>
#include <vector>

#include "Os/ZetTime.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTransportTestHelpers.h"
#include "transport/ZetCsTlsTransport.h"
#include "transport/ZetCsUtils.h"
#include "transport/ZetTcpTransport.h"

namespace {

// Certificates made for the test: an authority and server certificates it signs.
struct Pki {
    std::string dir;
    EVP_PKEY *caKey = nullptr;
    X509 *ca = nullptr;

    Pki() {
        char pattern[] = "/tmp/zettlsXXXXXX";
        dir = mkdtemp(pattern);
        caKey = EVP_EC_gen("P-256");
        ca = Make("Test Authority", "", caKey, caKey, nullptr, 0, 3600, true);
        Write(dir + "/ca.pem", ca, nullptr);
    }
    ~Pki() {
        X509_free(ca);
        EVP_PKEY_free(caKey);
        std::system(("rm -rf " + dir).c_str());
    }

    static X509 *Make(const char *cn, const std::string &sans, EVP_PKEY *key, EVP_PKEY *signer, X509 *issuer,
                      long notBefore, long notAfter, bool isCa) {
        X509 *cert = X509_new();
        X509_set_version(cert, 2);
        static long serial = 1;
        ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
        X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
        X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert));
        X509_set_pubkey(cert, key);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
        auto add = [&](int nid, const char *value) {
            X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        };
        add(NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
        if (isCa)
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!sans.empty())
            add(NID_subject_alt_name, sans.c_str());
        X509_sign(cert, signer, EVP_sha256());
        return cert;
    }

    static void Write(const std::string &path, X509 *cert, EVP_PKEY *key) {
        FILE *f = fopen(path.c_str(), "w");
        if (cert != nullptr)
            PEM_write_X509(f, cert);
        if (key != nullptr)
            PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
    }

    // A server certificate and key in files named after the tag.
    void Server(const std::string &tag, const std::string &sans, long notBefore = 0, long notAfter = 3600) {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = Make("server", sans, key, caKey, ca, notBefore, notAfter, false);
        Write(dir + "/" + tag + ".pem", cert, nullptr);
        Write(dir + "/" + tag + ".key", nullptr, key);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    std::string Path(const std::string &name) const { return dir + "/" + name; }
};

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

TEST_F(TlsTransportTest, TalksToOpenSslServer) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl command not installed";
    pki_.Server("peer", "DNS:server.test");
    const uint16_t port = ZetTestFreePort();
    // -rev answers each line reversed; the peer ends when the test kills it.
    const std::string command = "openssl s_server -quiet -rev -accept 127.0.0.1:" + std::to_string(port) +
                                " -cert " + pki_.Path("peer.pem") + " -key " + pki_.Path("peer.key") +
                                " >/dev/null 2>&1 & echo $!";
    FILE *p = popen(command.c_str(), "r");
    int pid = 0;
    ASSERT_EQ(fscanf(p, "%d", &pid), 1);
    pclose(p);
    ZetSocketAddress to;
    ZetSocketAddressConstructFromString(&to, "127.0.0.1:0");
    to.port = port;
    Recorder client;
    ZetTransportConnection *c = nullptr;
    for (int attempt = 0; attempt < 100 && c == nullptr; ++attempt) {
        client.events.clear();
        int32_t status = -1;
        c = Connect(&client, pki_.Path("ca.pem"), "server.test", to, &status);
        if (c != nullptr && !PumpUntil([&] { return client.has("connected") || client.has("connect failed"); }))
            break;
        if (c != nullptr && client.has("connect failed")) {
            ZetTransportSocketDestroyConnection(clientSocket_, c);
            c = nullptr;
            usleep(20000); // the server is still starting
        }
    }
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(ZetTransportConnectionSend(c, "hello\n", 6));
    EXPECT_TRUE(PumpUntil([&] { return client.data[c] == "olleh\n"; })) << client.data[c];
    ZetTransportSocketDestroyConnection(clientSocket_, c);
    kill(pid, SIGTERM);
}

TEST_F(TlsTransportTest, ServesOpenSslClient) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl command not installed";
    pki_.Server("served", "DNS:server.test");
    Recorder server;
    ZetSocketAddress bound;
    ZetTransportSocket *listening = Listen(&server, pki_.Path("served.pem"), pki_.Path("served.key"), &bound);
    const std::string out = pki_.Path("client.out");
    const std::string command = "(echo hello; sleep 2) | timeout 10 openssl s_client -quiet -verify_return_error"
                                " -CAfile " + pki_.Path("ca.pem") + " -verify_hostname server.test -connect 127.0.0.1:" +
                                std::to_string(bound.port) + " > " + out + " 2>/dev/null &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(PumpUntil([&] { return !server.accepted.empty() && server.data[server.accepted[0]] == "hello\n"; }));
    ASSERT_TRUE(ZetTransportConnectionSend(server.accepted[0], "ack\n", 4));
    auto answered = [&] {
        FILE *f = fopen(out.c_str(), "r");
        char line[16] = "";
        if (f != nullptr) {
            if (fgets(line, sizeof line, f) == nullptr)
                line[0] = '\0';
            fclose(f);
        }
        return std::string(line) == "ack\n";
    };
    EXPECT_TRUE(PumpUntil(answered));
    ZetTransportSocketDestroyConnection(listening, server.accepted[0]);
}

} // namespace
