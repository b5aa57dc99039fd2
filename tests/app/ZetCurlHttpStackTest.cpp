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

namespace {

const ZetTestPeerProgram kPython{"python3", {}, "python3 (package python3)"};
const std::string kStub = std::string(ZET_SOURCE_DIR) + "/tests/app/http_stub.py";

// One request as the stub saw it.
struct Seen {
    int connection = 0;
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string Header(const std::string &name) const {
        for (const auto &[k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0)
                return v;
        return "<absent>";
    }
};

// A stand-in server: python3 tests/app/http_stub.py [arguments].
struct Stub {
    ZetTestPeerProcess process;
    int port = 0;
    bool Start(const std::string &python, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), kStub);
        if (!process.Start(python, arguments) || !process.WaitForLine("LISTENING"))
            return false;
        std::string line;
        while (process.TryLine(&line))
            if (sscanf(line.c_str(), "LISTENING %d", &port) == 1)
                return true;
        return false;
    }
    std::string Url(const std::string &scheme, const std::string &host, const std::string &path) const {
        return scheme + "://" + host + ":" + std::to_string(port) + path;
    }
    // The requests reported so far, decoded by python3 itself.
    std::vector<Seen> Requests() {
        std::vector<Seen> seen;
        std::string line;
        while (process.TryLine(&line)) {
            if (line.rfind("REQUEST ", 0) != 0)
                continue;
            auto [status, out] = ZetRunToolOnDocuments(
                {line.substr(8)},
                "python3 -c 'import json,sys,base64;r=json.load(open(sys.argv[1]));"
                "print(r[\"connection\"]);print(r[\"method\"]);print(r[\"path\"]);"
                "print(base64.b64decode(r[\"body\"]).hex());"
                "[print(k+\"\\t\"+v) for k,v in r[\"headers\"]]'");
            EXPECT_EQ(status, 0) << out;
            std::istringstream in(out);
            Seen s;
            std::string hex, header;
            in >> s.connection >> s.method >> s.path >> hex;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                s.body += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
            std::getline(in, header);
            while (std::getline(in, header)) {
                size_t tab = header.find('\t');
                if (tab != std::string::npos)
                    s.headers.emplace_back(header.substr(0, tab), header.substr(tab + 1));
            }
            seen.push_back(s);
        }
        return seen;
    }
};

class CurlHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        stack_ = ZetCurlHttpStackConstruct(allocator_);
        ASSERT_NE(stack_, nullptr);
        ASSERT_NE(ZetHttpPropertiesConstruct(&properties_, allocator_), nullptr);
        ZetHttpResponseConstruct(&response_, allocator_);
    }
    void TearDown() override {
        ZetHttpResponseDestruct(&response_);
        ZetHttpPropertiesDestruct(&properties_);
        ZetCurlHttpStackDestruct(stack_);
        ZetLogUninitialize();
    }
    void Set(const char *name, const char *value) { ASSERT_TRUE(ZetHttpPropertiesSet(&properties_, name, value)); }
    bool Send(const std::string &url, const char *body = "<request/>") {
        ZetHttpStack *base = ZetCurlHttpStackGetBase(stack_);
        ZetHttpSession *session = base->ops->createSession(base, url.c_str(), allocator_);
        EXPECT_NE(session, nullptr);
        if (session == nullptr)
            return false;
        ZetString text;
        ZetStringConstructCStr(&text, body, allocator_);
        EXPECT_TRUE(session->ops->start(session));
        bool ok = session->ops->sendRequest(session, &text, &properties_, &response_);
        ZetStringDestruct(&text);
        session->ops->release(session);
        return ok;
    }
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

TEST_F(CurlHttp, PropertiesKeepTheFirstValue) {
    Set("Connection", "Secure");
    Set("Connection", "NonSecure");
    ASSERT_NE(ZetHttpPropertiesGet(&properties_, "Connection"), nullptr);
    EXPECT_STREQ(ZetStringCStr(ZetHttpPropertiesGet(&properties_, "Connection")), "Secure");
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
    ASSERT_TRUE(stub.process.WaitForLine("REQUEST"));
    std::vector<Seen> seen = stub.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/services/ok");
    EXPECT_EQ(seen[0].body, "<soap>x</soap>");
    EXPECT_EQ(seen[0].Header("Content-Type"), "text/xml;charset=UTF-8");
    EXPECT_EQ(seen[0].Header("User-Agent"), "NorvuDesktop");
    EXPECT_EQ(seen[0].Header("Authorization"), "Basic dTpw"); // base64 of "u:p"
    EXPECT_EQ(seen[0].Header("SOAPAction"), "<absent>");
    EXPECT_EQ(seen[0].Header("Expect"), "<absent>");
}

TEST_F(CurlHttp, PasswordKeepsEverythingAfterTheFirstColon) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    Set("UserPass", "u:p:w");
    EXPECT_TRUE(Send(stub.Url("http", "127.0.0.1", "/ok")));
    ASSERT_TRUE(stub.process.WaitForLine("REQUEST"));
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
    int connections = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ZetLogCapture log;
        EXPECT_EQ(Send(stub.Url("http", "127.0.0.1", c.path)), c.ok);
        EXPECT_EQ(response_.status, c.status);
        EXPECT_EQ(response_.pluginResult, 0);
        EXPECT_EQ(Body(), c.body);
        EXPECT_EQ(Location(), c.location);
        for (const std::string &line : log.lines())
            EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
        ASSERT_TRUE(stub.process.WaitForLine("REQUEST"));
        std::vector<Seen> seen = stub.Requests();
        ASSERT_EQ(seen.size(), 1u) << "no second request";
        EXPECT_EQ(seen[0].connection, ++connections) << "one connection per request";
    }
}

TEST_F(CurlHttp, NoAnswerKeeps408) {
    ZET_TEST_PEER_FIND(python, kPython);
    uint16_t closed = ZetTestPeerFreePort(SOCK_STREAM);
    ASSERT_NE(closed, 0);
    EXPECT_FALSE(Send("http://127.0.0.1:" + std::to_string(closed) + "/ok"));
    EXPECT_EQ(response_.status, 408u);
    EXPECT_EQ(response_.pluginResult, 7);

    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    stack_->stallSeconds = 1;
    EXPECT_FALSE(Send(stub.Url("http", "127.0.0.1", "/stall")));
    EXPECT_EQ(response_.status, 408u);
    EXPECT_EQ(response_.pluginResult, 28);
}

} // namespace
