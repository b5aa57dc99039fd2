// The curl stack against stand-in portals on 127.0.0.1 (tests/app/http_stub.py,
// openssl s_server): the request bytes they saw, the response record, and the
// TLS verdicts under a throw-away authority made here with openssl.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/ZetCurlHttpStack.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestPeer.h"
#include "support/ZetToolRun.h"
#include "AppHttpStub.h"

namespace {

// Each test gets one stack, one set of properties and one response record. Tests fill the
// properties with Set, run a request with Send and read the outcome from response_. The properties
// stay as they are between two Sends, so a test that needs others has to destruct and construct
// them again.
class CurlHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        stack_ = ZetCurlHttpStackConstruct(allocator_);
        ASSERT_NE(stack_, nullptr);
        ASSERT_NE(ZetHttpPropertiesConstruct(&properties_, allocator_), nullptr);
        ZetHttpResponseConstruct(&response_, allocator_);
    }
    // Runs in the reverse order of SetUp, so the log is still up while the stack is taken down.
    void TearDown() override {
        ZetHttpResponseDestruct(&response_);
        ZetHttpPropertiesDestruct(&properties_);
        ZetCurlHttpStackDestruct(stack_);
        ZetLogUninitialize();
    }
    // The ASSERT inside leaves only this helper; a test goes on after a failed Set.
    void Set(const char *name, const char *value) { ASSERT_TRUE(ZetHttpPropertiesSet(&properties_, name, value)); }
    // Takes one request through the operation tables: the base of the stack creates a session,
    // which is started, sends, and is released. The result is what sendRequest returned, and
    // several tests expect false. The record stays in response_ and is not cleared here between
    // calls.
    bool Send(const std::string &url, const char *body = "<request/>") {
        ZetHttpStack *base = ZetCurlHttpStackGetBase(stack_);
        ZetHttpSession *session = base->ops->createSession(base, url.c_str(), allocator_);
        // ASSERT cannot be used in a function that returns a value, so the null case is checked
        // and then left by hand.
        EXPECT_NE(session, nullptr);
        if (session == nullptr)
            return false;
        ZetString text;
        ZetStringConstructCStr(&text, body, allocator_);
        EXPECT_TRUE(session->ops->start(session));
        // The outcome is kept in a variable so that the text and the session are released after a
        // failed request as well.
        bool ok = session->ops->sendRequest(session, &text, &properties_, &response_);
        ZetStringDestruct(&text);
        session->ops->release(session);
        return ok;
    }
    // This and the two accessors below return copies, so a text taken from one answer survives the
    // next Send.
    std::string Body() const { return ZetStringCStr(&response_.body); }
    std::string Location() const { return ZetStringCStr(&response_.location); }
    std::string Pin() const { return ZetStringCStr(&response_.peerKeyPin); }

    ZetTestAllocator allocator_;
    ZetCurlHttpStack *stack_ = nullptr;
    ZetHttpProperties properties_;
    ZetHttpResponse response_;
};

TEST_F(CurlHttp, RegistersItsCategory) {
    ZetLogCategory id = ZetLogGetCategoryId("ZetCurlHttp");
    ASSERT_NE(id, ZET_LOG_CATEGORY_INVALID);
    EXPECT_STREQ(ZetLogGetCategoryDescription(id), "ZetHttpStack plug-in for curl");
}

// The second Set succeeds, since the helper asserts a true result, yet the value stays as first
// given. Tests that change a property between requests therefore rebuild the whole set.
TEST_F(CurlHttp, PropertiesKeepTheFirstValue) {
    Set("Connection", "Secure");
    Set("Connection", "NonSecure");
    ASSERT_NE(ZetHttpPropertiesGet(&properties_, "Connection"), nullptr);
    EXPECT_STREQ(ZetStringCStr(ZetHttpPropertiesGet(&properties_, "Connection")), "Secure");
    // A property that was never set is a null pointer, not an empty text.
    EXPECT_EQ(ZetHttpPropertiesGet(&properties_, "VerifyPeer"), nullptr);
}

TEST_F(CurlHttp, PostCarriesTheSoapRequestAsThePortalExpects) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    Set("User-Agent", "NorvuDesktop");
    Set("UserPass", "u:p");
    Set("SoapAction", "getClientVersion");
    EXPECT_TRUE(Send(stub.Url("http", "127.0.0.1", "/services/ok"), "<soap>x</soap>"));
    EXPECT_EQ(response_.status, 200u);
    EXPECT_EQ(response_.pluginResult, 0);
    EXPECT_EQ(Body(), "<ok/>");
    std::vector<Seen> seen = stub.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/services/ok");
    EXPECT_EQ(seen[0].body, "<soap>x</soap>");
    EXPECT_EQ(seen[0].Header("Content-Type"), "text/xml;charset=UTF-8");
    EXPECT_EQ(seen[0].Header("User-Agent"), "NorvuDesktop");
    EXPECT_EQ(seen[0].Header("Authorization"), "Basic dTpw"); // base64 of "u:p"
    // The SoapAction property set above is accepted, but it must not appear as a header on the
    // wire.
    EXPECT_EQ(seen[0].Header("SOAPAction"), "<absent>");
    // libcurl can add this header to a POST on its own, so its absence is checked.
    EXPECT_EQ(seen[0].Header("Expect"), "<absent>");
}

// The header is base64 of the whole "u:p:w". Cutting the password at the second colon would give
// "dTpw", as in the test above.
TEST_F(CurlHttp, PasswordKeepsEverythingAfterTheFirstColon) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    Set("UserPass", "u:p:w");
    EXPECT_TRUE(Send(stub.Url("http", "127.0.0.1", "/ok")));
    std::vector<Seen> seen = stub.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Authorization"), "Basic dTpwOnc=");
}

TEST_F(CurlHttp, AnswersFillTheRecord) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    struct Case {
        const char *path;
        bool ok;
        uint32_t status;
        const char *body, *location;
    } cases[] = {
        {"/ok", true, 200, "<ok/>", ""},
        {"/redirect", false, 302, "", "https://127.0.0.1/services/"},
        {"/error", false, 500, "<fault><password>hidden</password></fault>", ""},
    };
    // Runs on across the cases, as they share one stub: the connections must be numbered 1, 2 and
    // 3. A reused connection would repeat a number.
    int connections = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Capturing starts before the request, so the lines written during it are searched for the
        // password that the /error body contains.
        ZetLogCapture log;
        EXPECT_EQ(Send(stub.Url("http", "127.0.0.1", c.path)), c.ok);
        EXPECT_EQ(response_.status, c.status);
        // Still 0 for the 302 and the 500: the transfer itself worked, and only the status makes
        // Send return false.
        EXPECT_EQ(response_.pluginResult, 0);
        EXPECT_EQ(Body(), c.body);
        EXPECT_EQ(Location(), c.location);
        for (const std::string &line : log.lines())
            EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
        std::vector<Seen> seen = stub.Requests();
        // For the redirect this also shows that the stack reports the location and does not follow
        // it.
        ASSERT_EQ(seen.size(), 1u) << "no second request";
        EXPECT_EQ(seen[0].connection, ++connections) << "one connection per request";
    }
}

TEST_F(CurlHttp, NoAnswerKeeps408) {
    ZET_TEST_PEER_FIND(python, kPython);
    // Nothing listens on this port, so the connection is refused. Result 7 is libcurl's code for a
    // failed connection.
    uint16_t closed = ZetTestPeerFreePort(SOCK_STREAM);
    ASSERT_NE(closed, 0);
    EXPECT_FALSE(Send("http://127.0.0.1:" + std::to_string(closed) + "/ok"));
    EXPECT_EQ(response_.status, 408u);
    EXPECT_EQ(response_.pluginResult, 7);

    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    // Shortens the wait for a silent server to one second. The stub accepts the request but does
    // not answer, which ends in libcurl's timeout code, 28.
    stack_->stallSeconds = 1;
    EXPECT_FALSE(Send(stub.Url("http", "127.0.0.1", "/stall")));
    EXPECT_EQ(response_.status, 408u);
    EXPECT_EQ(response_.pluginResult, 28);
}

// A throw-away authority and a leaf for "localhost" that it signed, in a
// temporary folder; pin is the leaf key's SHA-256 pin as openssl computes it.
struct Authority {
    std::string dir, pin;
    bool made = false;
    // When the folder or a command fails, made stays false; the tests assert it before they use
    // the files.
    Authority() {
        char path[] = "/tmp/zet_http_ca_XXXXXX";
        if (mkdtemp(path) == nullptr)
            return;
        dir = path;
        const std::string d = dir + "/";
        auto [status, out] = ZetRunToolOnDocuments(
            {}, "cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                "-subj /CN=ThrowAwayCA -keyout ca.key -out ca.pem && "
                "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
                "-keyout leaf.key -out leaf.csr && printf 'subjectAltName=DNS:localhost\\n' > ext && "
                "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
                "-out leaf.pem && openssl x509 -in leaf.pem -pubkey -noout | openssl pkey -pubin -outform der | "
                "openssl dgst -sha256 -binary | base64 > pin && true");
        made = status == 0;
        EXPECT_TRUE(made) << out;
        std::ifstream in(d + "pin");
        // Reading a line drops the newline that base64 writes, so the pin can be compared with the
        // reported one directly.
        std::getline(in, pin);
    }
    ~Authority() {
        // dir is empty when no folder was made, and then there is nothing to remove.
        if (!dir.empty())
            ZetRunToolOnDocuments({}, "rm -rf " + dir);
    }
    std::string File(const char *name) const { return dir + "/" + name; }
};

// Success needs a trusted bundle or a matching pin, and the right host name in both cases. Setting
// VerifyPeer to False does not open the connection by itself: without a pin the result is still
// 60.
TEST_F(CurlHttp, TlsTrustsOnlyTheBundleOrThePinnedKey) {
    ZET_TEST_PEER_FIND(python, kPython);
    Authority ca;
    ASSERT_TRUE(ca.made);
    ASSERT_FALSE(ca.pin.empty());
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {"--tls", ca.File("leaf.pem"), ca.File("leaf.key")})) << stub.process.Output();
    const std::string good = stub.Url("https", "localhost", "/ok");
    // The same server under a name that its certificate does not cover.
    const std::string wrongHost = stub.Url("https", "127.0.0.1", "/ok");
    const std::string bundle = ca.File("ca.pem");
    // A null field leaves its property unset. pinReported false means that the pin is not looked
    // at, not that it must be empty. Results 60 and 90 are libcurl's codes for a certificate that
    // failed verification and for a pinned key that does not match.
    struct Case {
        const char *what;
        std::string url;
        const char *certificate, *verifyPeer, *pinnedKey;
        bool ok;
        int32_t result;
        bool pinReported;
    } cases[] = {
        {"untrusted authority", good, nullptr, nullptr, nullptr, false, 60, true},
        {"bundle trusted", good, bundle.c_str(), "True", nullptr, true, 0, false},
        {"pin accepted", good, nullptr, "False", ca.pin.c_str(), true, 0, false},
        {"no pin, no trust", good, nullptr, "False", nullptr, false, 60, true},
        {"other pin", good, nullptr, "False", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false, 90, false},
        {"wrong host with bundle", wrongHost, bundle.c_str(), "True", nullptr, false, 60, false},
        {"wrong host with pin", wrongHost, nullptr, "False", ca.pin.c_str(), false, 60, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first value of a property wins, so without a new set the bundle of one case would
        // still hold in the next.
        ZetHttpPropertiesDestruct(&properties_);
        ASSERT_NE(ZetHttpPropertiesConstruct(&properties_, allocator_), nullptr);
        Set("Connection", "Secure");
        // An empty bundle path keeps the system's authorities, which do not know ours.
        if (c.certificate != nullptr)
            Set("Certificate", c.certificate);
        if (c.verifyPeer != nullptr)
            Set("VerifyPeer", c.verifyPeer);
        if (c.pinnedKey != nullptr)
            Set("PinnedKey", c.pinnedKey);
        EXPECT_EQ(Send(c.url), c.ok);
        EXPECT_EQ(response_.pluginResult, c.result);
        // A refused handshake brings no HTTP answer, so the status is 408 as in the test without
        // an answer.
        EXPECT_EQ(response_.status, c.ok ? 200u : 408u);
        if (c.pinReported) {
            // On these refusals the response names the key that the server showed, in the same
            // form that openssl computed.
            EXPECT_EQ(Pin(), ca.pin);
        }
    }
}

// Progress calls as the download saw them; cancels at the first when asked.
struct Progress {
    std::vector<std::pair<double, double>> calls;
    bool cancel = false;
    // Static, so that it fits a plain function pointer; the Progress object travels through the
    // user pointer. A return value other than 0 stops the transfer.
    static int Take(void *user, double total, double now, double, double) {
        Progress *p = static_cast<Progress *>(user);
        p->calls.emplace_back(total, now);
        return p->cancel ? 1 : 0;
    }
};

// The content the stub is expected to serve: 257 rounds of the 256 byte values, 65792 bytes in
// all. With zero bytes and newlines in it, a download treated as text would come out different.
std::string Expected() {
    std::string bytes;
    for (int i = 0; i < 257; ++i)
        for (int b = 0; b < 256; ++b)
            bytes += (char)b;
    return bytes;
}

std::string ReadAll(FILE *file) {
    std::string bytes;
    // The download leaves the file position behind the last byte written, so reading has to go
    // back to the start first.
    rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, n);
    return bytes;
}

// Covers a body of known length, a chunked one and a transfer cancelled from the progress call,
// which ends with libcurl's code 42.
TEST_F(CurlHttp, DownloadsIntoTheFile) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    struct Case {
        const char *path;
        bool cancel, withLength;
        int32_t result;
    } cases[] = {
        {"/download", false, true, 0},
        {"/chunked", false, false, 0},
        {"/download", true, true, 42},
    };
    const std::string expected = Expected();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + std::string(c.cancel ? " cancelled" : ""));
        std::unique_ptr<FILE, int (*)(FILE *)> file(tmpfile(), fclose);
        ASSERT_TRUE(file);
        Progress progress;
        progress.cancel = c.cancel;
        // Rebuilding also drops the file and progress pointers of the case before, whose objects
        // no longer exist.
        ZetHttpPropertiesDestruct(&properties_);
        ASSERT_NE(ZetHttpPropertiesConstruct(&properties_, allocator_), nullptr);
        Set("FileDownload", "True");
        Set("UserPass", "u:p");
        properties_.progress = Progress::Take;
        properties_.progressUserData = &progress;
        properties_.file = file.get();
        EXPECT_EQ(Send(stub.Url("http", "127.0.0.1", c.path), ""), c.result == 0);
        EXPECT_EQ(response_.pluginResult, c.result);
        std::vector<Seen> seen = stub.Requests();
        ASSERT_EQ(seen.size(), 1u);
        // A download sends no body, and the UserPass set above must not reach the server.
        EXPECT_EQ(seen[0].body, "");
        EXPECT_EQ(seen[0].Header("Authorization"), "<absent>");
        // The first call asks to stop, so no second one may follow. The partly written file is not
        // compared.
        if (c.cancel) {
            EXPECT_EQ(progress.calls.size(), 1u);
            continue;
        }
        EXPECT_EQ(ReadAll(file.get()), expected);
        // Without an announced length there is no total to report, so the callback must not be
        // called at all.
        if (!c.withLength) {
            EXPECT_TRUE(progress.calls.empty());
            continue;
        }
        ASSERT_FALSE(progress.calls.empty());
        // The last call has to show the transfer complete: 65792 of 65792 bytes.
        EXPECT_EQ(progress.calls.back(), std::make_pair((double)expected.size(), (double)expected.size()));
        for (const auto &[total, now] : progress.calls)
            EXPECT_EQ(total, (double)expected.size());
    }
}

TEST_F(CurlHttp, DownloadThatCannotBeWrittenFails) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    // This Linux device opens normally but fails writes as if the disk were full, so the error
    // comes only once data arrives.
    std::unique_ptr<FILE, int (*)(FILE *)> full(fopen("/dev/full", "wb"), fclose);
    ASSERT_TRUE(full);
    Set("FileDownload", "True");
    properties_.file = full.get();
    EXPECT_FALSE(Send(stub.Url("http", "127.0.0.1", "/download"), ""));
    // libcurl's code for a failed write. The server did answer, but a 200 would make the lost file
    // look like a success.
    EXPECT_EQ(response_.pluginResult, 23);
    EXPECT_NE(response_.status, 200u);
}

TEST_F(CurlHttp, ProxyAuthenticatesWithNtlm) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub proxy;
    ASSERT_TRUE(proxy.Start(python, {"--proxy"})) << proxy.process.Output();
    Set("WebProxyAddress", "127.0.0.1");
    Set("WebProxyPort", std::to_string(proxy.port).c_str());
    Set("WebProxyAuthInfo", "DOMAIN\\walker:proxy-secret");
    ZetLogCapture log;
    // The host name need not resolve here: the proxy receives the full URL and answers in the
    // portal's place.
    EXPECT_TRUE(Send("http://portal.test/services/ok", "<soap/>"));
    EXPECT_EQ(Body(), "<proxied/>");
    // NTLM takes two requests, the first to obtain the challenge and the second to answer it.
    std::vector<Seen> seen = proxy.Requests(2);
    ASSERT_EQ(seen.size(), 2u);
    // Type 1 ("NTLMSSP\0" then 1), then type 3 carrying the request body.
    EXPECT_EQ(seen[0].Header("Proxy-Authorization").rfind("NTLM TlRMTVNTUAAB", 0), 0u);
    // Only the start is compared, since the rest of the message depends on the challenge.
    EXPECT_EQ(seen[1].Header("Proxy-Authorization").rfind("NTLM TlRMTVNTUAAD", 0), 0u);
    EXPECT_EQ(seen[1].path, "http://portal.test/services/ok");
    EXPECT_EQ(seen[1].body, "<soap/>");
    // NTLM authenticates a connection, not a single request, so the second message must arrive on
    // the same one.
    EXPECT_EQ(seen[0].connection, seen[1].connection);
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("proxy-secret"), std::string::npos) << line;
}

// Runs under tests/app/openssl_tls11.cnf (set by the test's environment), so
// OpenSSL itself would talk TLS 1.1: the refusal must come from the stack.
TEST_F(CurlHttp, RefusesTls11) {
    const char *conf = getenv("OPENSSL_CONF");
    if (conf == nullptr || std::string(conf).find("openssl_tls11.cnf") == std::string::npos)
        GTEST_SKIP() << "needs OPENSSL_CONF=tests/app/openssl_tls11.cnf (ctest sets it)";
    ZET_TEST_PEER_FIND(openssl, kZetTestOpenssl);
    Authority ca;
    ASSERT_TRUE(ca.made);
    // Limited to TLS 1.1, with the security level lowered to 0, because newer OpenSSL versions
    // refuse that protocol at higher levels.
    ZetTestPeerProcess server;
    // The server counts as started only after it prints ACCEPT, so the requests below do not
    // arrive before it listens.
    uint16_t port = ZetTestPeerStartOnFreePort(SOCK_STREAM, [&](uint16_t p) {
        return server.Start(openssl, {"s_server", "-www", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-accept",
                                      "127.0.0.1:" + std::to_string(p), "-cert", ca.File("leaf.pem"), "-key",
                                      ca.File("leaf.key")}) &&
               server.WaitForLine("ACCEPT");
    });
    ASSERT_NE(port, 0);
    const std::string url = "https://localhost:" + std::to_string(port) + "/";
    // Without the stack's floor the same server is reachable.
    auto [status, out] = ZetRunToolOnDocuments({}, "curl -s -o /dev/null --cacert " + ca.File("ca.pem") + " " + url);
    EXPECT_EQ(status, 0) << out;
    Set("Connection", "Secure");
    Set("Certificate", ca.File("ca.pem").c_str());
    EXPECT_FALSE(Send(url));
    // Result 35 is a failed handshake. A certificate that was not trusted would give 60, so this
    // tells the refused protocol from a refused authority.
    EXPECT_EQ(response_.pluginResult, 35);
    EXPECT_EQ(response_.status, 408u);
}

} // namespace
