// The SOAP client's core: what each request hands to the HTTP stack (a
// recording stack), the setters' limits, the fault texts and envelope heads,
// and the client-version requests and the download against the stand-in
// portal (tests/app/http_stub.py) through the real curl stack, the request
// bodies checked by xmllint against the envelope and service schemas.
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>

#include "AppHttpStub.h"
#include "AppWsoapFakeHttp.h"
#include "app/AppWsoapClient.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

const std::string kAppSource = std::string(ZET_SOURCE_DIR) + "/src/app/";
const std::string kEnvelopeSchema = std::string(ZET_SOURCE_DIR) + "/tests/app/AppSoapEnvelope.xsd";

// A schema that imports the envelope and one service's schema, as xmllint's --schema.
std::string EnvelopeWith(const std::string &serviceNamespace, const std::string &serviceSchema) {
    return "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
           "<xs:import namespace=\"http://schemas.xmlsoap.org/soap/envelope/\" schemaLocation=\"" +
           kEnvelopeSchema + "\"/><xs:import namespace=\"" + serviceNamespace + "\" schemaLocation=\"" +
           serviceSchema + "\"/></xs:schema>";
}

class WsoapClient : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        ASSERT_TRUE(AppWsoapClientInitialize());
        ASSERT_NE(AppWsoapClientParamsConstruct(&params_, allocator_, "portal.test/services", "NorvuLicenseService",
                                                "walker", "s3cret", nullptr, nullptr, nullptr, nullptr, 1),
                  nullptr);
        memset(&job_, 0, sizeof job_);
    }
    void TearDown() override {
        AppWsoapClientUninitialize();
        ZetLogUninitialize();
    }
    void UseFake() { AppWsoapClientUseHttpStack(fake_.stack()); }

    ZetTestAllocator allocator_;
    AppWsoapClientParams params_;
    AppWsoapClientVersionJob job_;
    FakeHttp fake_;
};

TEST_F(WsoapClient, RegistersItsCategory) {
    ZetLogCategory id = ZetLogGetCategoryId("AppWsoapClient");
    ASSERT_NE(id, ZET_LOG_CATEGORY_INVALID);
    EXPECT_STREQ(ZetLogGetCategoryDescription(id), "WSOAP Protocol Client");
}

TEST_F(WsoapClient, UrlAndPropertiesFollowThePortalAddress) {
    UseFake();
    fake_.answer.body = SoapAnswer("ClientVersionResponse", "<CurrentTag>1</CurrentTag><InstallerURI/>");
    struct Case {
        const char *portal, *user, *password, *proxy, *proxyPort, *proxyUser;
        uint8_t verifyPeer;
        const char *url, *connection, *verify, *certificate, *userPass, *proxyAuth;
    } cases[] = {
        {"portal.test/services", "walker", "s3cret", "", "", "", 1, "http://portal.test/services/NorvuLicenseService",
         "NonSecure", "<absent>", "<absent>", "walker:s3cret", "<absent>"},
        {"http://portal.test/services/", "walker", "", "", "", "", 1,
         "http://portal.test/services/NorvuLicenseService", "NonSecure", "<absent>", "<absent>", "", "<absent>"},
        {"https://portal.test/services", "", "s3cret", "proxy.test", "8080", "", 1,
         "https://portal.test/services/NorvuLicenseService", "Secure", "True", "/etc/ca.pem", "", "<absent>"},
        {"https://portal.test/services/", "walker", "s3cret", "proxy.test", "", "DOM\\p", 0,
         "https://portal.test/services/NorvuLicenseService", "Secure", "False", "/etc/ca.pem", "walker:s3cret",
         "DOM\\p:pp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.portal);
        ASSERT_NE(AppWsoapClientParamsConstruct(&params_, allocator_, c.portal, "NorvuLicenseService", c.user,
                                                c.password, c.proxy, c.proxyPort, c.proxyUser, "pp", c.verifyPeer),
                  nullptr);
        ASSERT_TRUE(AppWsoapClientParamsSetCertificate(&params_, "/etc/ca.pem"));
        fake_.requests.clear();
        uint32_t status = 0;
        EXPECT_EQ(AppWsoapGetClientVersion(&params_, &job_, &status), 0u);
        ASSERT_EQ(fake_.requests.size(), 1u);
        EXPECT_EQ(fake_.requests[0].url, c.url);
        EXPECT_EQ(fake_.Property(0, "Connection"), c.connection);
        EXPECT_EQ(fake_.Property(0, "VerifyPeer"), c.verify);
        EXPECT_EQ(fake_.Property(0, "Certificate"), c.certificate);
        EXPECT_EQ(fake_.Property(0, "UserPass"), c.userPass);
        EXPECT_EQ(fake_.Property(0, "UserName"), c.user);
        EXPECT_EQ(fake_.Property(0, "Password"), c.password);
        EXPECT_EQ(fake_.Property(0, "SoapAction"), "getClientVersion");
        EXPECT_EQ(fake_.Property(0, "User-Agent"), "NorvuDesktop");
        EXPECT_EQ(fake_.Property(0, "WebProxyAddress"), *c.proxy ? c.proxy : "<absent>");
        EXPECT_EQ(fake_.Property(0, "WebProxyPort"), *c.proxyPort ? c.proxyPort : "<absent>");
        EXPECT_EQ(fake_.Property(0, "WebProxyAuthInfo"), c.proxyAuth);
        EXPECT_EQ(fake_.Property(0, "FileDownload"), "<absent>");
    }
}

TEST_F(WsoapClient, DownloadAlwaysSendsTheColonPair) {
    UseFake();
    AppWsoapFileDownloadJob job{};
    strcpy(job.url, "https://portal.test/setup.bin");
    std::unique_ptr<FILE, int (*)(FILE *)> file(tmpfile(), fclose);
    job.file = file.get();
    ASSERT_TRUE(AppWsoapClientParamsSetConnection(&params_, "portal.test", "", "", ""));
    uint32_t status = 0;
    EXPECT_EQ(AppWsoapGetFileDownload(&params_, &job, &status), 0u);
    ASSERT_EQ(fake_.requests.size(), 1u);
    EXPECT_EQ(fake_.requests[0].url, "https://portal.test/setup.bin");
    EXPECT_EQ(fake_.requests[0].body, "");
    EXPECT_TRUE(fake_.requests[0].download);
    EXPECT_EQ(fake_.Property(0, "UserPass"), ":");
    EXPECT_EQ(fake_.Property(0, "FileDownload"), "True");
    EXPECT_EQ(fake_.Property(0, "Connection"), "Secure");
    EXPECT_EQ(fake_.Property(0, "SoapAction"), "<absent>");

    // A refused answer stores 0xffff and returns the status; a failure before any answer returns itself.
    fake_.answer.status = 404;
    EXPECT_EQ(AppWsoapGetFileDownload(&params_, &job, &status), 404u);
    EXPECT_EQ(job.head.pluginResult, 0xffffu);
    fake_.refuseSession = true;
    EXPECT_EQ(AppWsoapGetFileDownload(&params_, &job, &status), 2000u);
    EXPECT_EQ(job.head.httpStatus, 0u);
}

TEST_F(WsoapClient, RedirectIsStoredOnlyWhenAsked) {
    UseFake();
    fake_.answer = {302, 0, "", "https://portal.test/services/"};
    ZetString request, response, redirect;
    ZetStringConstructCStr(&request, "<r/>", allocator_);
    ZetStringConstructDefault(&response, allocator_);
    ZetStringConstructDefault(&redirect, allocator_);
    uint32_t status = 0;
    EXPECT_EQ(DoSoapRequest(&params_, "getPortalVersion", &request, &response, &status, nullptr), 0);
    EXPECT_EQ(status, 302u);
    EXPECT_EQ(DoSoapRequest(&params_, "getPortalVersion", &request, &response, &status, &redirect), 0);
    EXPECT_STREQ(ZetStringCStr(&redirect), "https://portal.test/services/");
    ZetStringDestruct(&request);
    ZetStringDestruct(&response);
    ZetStringDestruct(&redirect);

    EXPECT_EQ(AppWsoapGetClientVersion(&params_, &job_, &status), 302u);
    EXPECT_EQ(job_.head.httpStatus, 302u);
    EXPECT_EQ(job_.head.pluginResult, 0xffffu);
}

TEST_F(WsoapClient, ClientVersionReturns) {
    UseFake();
    struct Case {
        const char *what;
        uint32_t clientType;
        FakeHttpAnswer answer;
        bool refuseSession;
        uint32_t result, status, plugin;
        size_t sent;
    } cases[] = {
        {"answered", 3, {200, 0, SoapAnswer("ClientVersionResponse", "<CurrentTag>9.1</CurrentTag><InstallerURI>u</InstallerURI>"), ""}, false, 0, 200, 0, 1},
        {"type 11 has no letter", 11, {}, false, 2000, 0, 0, 0},
        {"other element", 0, {200, 0, SoapAnswer("LogOutResponse", "<OK>OK</OK>"), ""}, false, 2001, 200, 0, 1},
        {"not XML", 0, {200, 0, "<html>", ""}, false, 2001, 200, 0, 1},
        {"no session", 0, {}, true, 2000, 0, 2000, 0},
        {"no answer", 0, {408, 7, "", ""}, false, 408, 408, 7, 1},
        {"server error", 0, {500, 0, SoapFault("x", ""), ""}, false, 500, 500, 0xffff, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memset(&job_, 0, sizeof job_);
        job_.clientType = c.clientType;
        fake_.answer = c.answer;
        fake_.refuseSession = c.refuseSession;
        fake_.requests.clear();
        uint32_t status = 0;
        EXPECT_EQ(AppWsoapGetClientVersion(&params_, &job_, &status), c.result);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(job_.head.httpStatus, c.status);
        EXPECT_EQ(job_.head.pluginResult, c.plugin);
        EXPECT_EQ(fake_.requests.size(), c.sent);
    }
    EXPECT_STREQ(job_.version, "");
    fake_.refuseSession = false;
    fake_.answer = {200, 0, SoapAnswer("ClientVersionResponse", "<CurrentTag>9.1</CurrentTag><InstallerURI>u</InstallerURI>"), ""};
    uint32_t status = 0;
    ASSERT_EQ(AppWsoapGetClientVersion(&params_, &job_, &status), 0u);
    EXPECT_STREQ(job_.version, "9.1");
    EXPECT_STREQ(job_.installerUri, "u");
}

TEST_F(WsoapClient, SettersRefuseWhatDoesNotFit) {
    const std::string p256(256, 'p'), p257(257, 'p');
    ASSERT_TRUE(AppWsoapClientParamsSetConnection(&params_, "portal.test", "s", "walker", p256.c_str()));
    EXPECT_EQ(std::string(params_.password), p256) << "the password is not cut to 63 characters";
    {
        ZetLogCapture log;
        EXPECT_FALSE(AppWsoapClientParamsSetConnection(&params_, "other.test", "s", "walker", p257.c_str()));
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "password does not fit its field"), 1u);
    }
    EXPECT_STREQ(params_.portal, "portal.test") << "a refused call changes nothing";
    EXPECT_FALSE(AppWsoapClientParamsSetConnection(&params_, p257.c_str(), "s", "u", "p"));
    EXPECT_FALSE(AppWsoapClientParamsSetConnection(&params_, "p", "s", std::string(128, 'u').c_str(), "p"));
    EXPECT_TRUE(AppWsoapClientParamsSetConnection(&params_, "p", "s", std::string(127, 'u').c_str(), "p"));
    EXPECT_FALSE(AppWsoapClientParamsSetWebProxy(&params_, "proxy", "8080", "u", std::string(64, 'x').c_str()));
    EXPECT_TRUE(AppWsoapClientParamsSetWebProxy(&params_, "proxy", "8080", "u", std::string(63, 'x').c_str()));
    EXPECT_TRUE(AppWsoapClientParamsSetWebProxy(&params_, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(params_.webProxyAddress, "");
    EXPECT_FALSE(AppWsoapClientParamsSetWsdlVersion(&params_, "v1_1_long"));
    EXPECT_TRUE(AppWsoapClientParamsSetWsdlVersion(&params_, "v1_1"));
    EXPECT_FALSE(AppWsoapClientParamsSetCertificate(&params_, std::string(260, 'c').c_str()));
    EXPECT_FALSE(AppWsoapClientParamsSetServicePath(&params_, p257.c_str()));
    EXPECT_EQ(AppWsoapClientParamsConstruct(&params_, allocator_, p257.c_str(), "", "", "", "", "", "", "", 1),
              nullptr);
}

TEST_F(WsoapClient, FaultStringTable) {
    struct Case {
        const char *text;
        uint32_t result;
    } cases[] = {
        {"x WrongPinFault y", 1004},
        {"Wrong PIN", 1004},
        {"ConferenceLockedFault", 1005},
        {"GeneralFault", 1007},
        {"InvalidArgumentFault", 1008},
        {"Status of invited member is not Online", 1009},
        {"You are not an owner of room 4", 1010},
        {"Unexpected subelement pin", 1012},
        {"RoomDisabledFault", 1006},
        {"The endpoint reference (EPR) for the operation not found is x", 1013},
        {"Failed to place Direct Call", 1014},
        {"UserNotFoundFaultException", 1011},
        {"User not found", 1011},
        {"Federation not allowed for this tenant", 1015},
        {"All Lines in use", 1016},
        {"All Ports in use, please try later", 1016},
        {"EndpointNotBoundFault", 1019},
        {"Endpoint not bound to the user requesting the operation", 1019},
        {"Room is full", 1021},
        {"GeneralFault: Room is full", 1007}, // the first row that matches decides
        {"Wrong PIN; ConferenceLockedFault", 1004},
        {"room is full", 1001},               // texts are case-sensitive
    };
    for (const Case &c : cases) {
        uint32_t result = 1001;
        GetResultFromFaultString(c.text, &result);
        EXPECT_EQ(result, c.result) << c.text;
    }
    ZetLogCapture log;
    uint32_t result = 1001;
    GetResultFromFaultString("Something else", &result);
    EXPECT_EQ(result, 1001u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Cannot parse fault string 'Something else' !!"), 1u);
}

TEST_F(WsoapClient, EnvelopeHeadTakesTheVersion) {
    const char *tag = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "xmlns:user=\"http://portal.test/user\">";
    char head[APP_WSOAP_ENVELOPE_HEAD_SIZE];
    ASSERT_TRUE(AppWsoapMakeEnvelopeHead("v1_1", tag, head));
    EXPECT_STREQ(head, "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:user=\"http://portal.test/user/v1_1\">");
    ASSERT_TRUE(AppWsoapMakeEnvelopeHead("", tag, head));
    EXPECT_STREQ(head, tag);
    EXPECT_FALSE(AppWsoapMakeEnvelopeHead("v1_1", (std::string(510, ' ') + "\">").c_str(), head));
}

TEST_F(WsoapClient, NamespacesAreSettings) {
    char uri[APP_WSOAP_NAMESPACE_SIZE];
    AppWsoapClientGetNamespace(APP_WSOAP_SERVICE_LICENSE, uri);
    EXPECT_STREQ(uri, "http://norvu.example/portal/license");
    ASSERT_TRUE(AppWsoapClientSetNamespace(APP_WSOAP_SERVICE_LICENSE, "urn:portal:license"));
    ZetString request;
    ZetStringConstructDefault(&request, allocator_);
    ASSERT_TRUE(GenerateClientVersionRequestHC(0, &request));
    EXPECT_NE(std::string(ZetStringCStr(&request)).find("xmlns:lic=\"urn:portal:license\""), std::string::npos);
    ZetStringDestruct(&request);
    EXPECT_FALSE(AppWsoapClientSetNamespace(APP_WSOAP_SERVICE_LICENSE, "urn:\"quoted\""));
    ASSERT_TRUE(AppWsoapClientSetNamespace(APP_WSOAP_SERVICE_LICENSE, nullptr));
    AppWsoapClientGetNamespace(APP_WSOAP_SERVICE_LICENSE, uri);
    EXPECT_STREQ(uri, "http://norvu.example/portal/license");
}

TEST_F(WsoapClient, ClientVersionAgainstTheStandInPortal) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    struct Case {
        AppWsoapService service;
        const char *path, *schema, *prefix, *version, *installer;
        uint32_t (*operation)(AppWsoapClientParams *, AppWsoapClientVersionJob *, uint32_t *);
    } cases[] = {
        {APP_WSOAP_SERVICE_LICENSE, "NorvuLicenseService", "AppWsoapLicense.xsd", "lic", "3.2.1",
         "https://portal.test/setup?a=1&b=2", AppWsoapGetClientVersion},
        {APP_WSOAP_SERVICE_GUEST, "NorvuGuestService", "AppWsoapGuest.xsd", "gues", "guest-3.2", "",
         AppWsoapGetClientVersionAsGuest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(AppWsoapClientParamsSetConnection(&params_, stub.Url("http", "127.0.0.1", "/services").c_str(),
                                                      c.path, "walker", "s3cret"));
        memset(&job_, 0, sizeof job_);
        job_.clientType = 9;
        uint32_t status = 0;
        EXPECT_EQ(c.operation(&params_, &job_, &status), 0u);
        EXPECT_EQ(status, 200u);
        EXPECT_STREQ(job_.version, c.version);
        EXPECT_STREQ(job_.installerUri, c.installer);
        std::vector<Seen> seen = stub.Requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, std::string("/services/") + c.path);
        EXPECT_EQ(seen[0].Header("Authorization"), "Basic d2Fsa2VyOnMzY3JldA=="); // base64 of "walker:s3cret"
        char uri[APP_WSOAP_NAMESPACE_SIZE];
        AppWsoapClientGetNamespace(c.service, uri);
        auto [valid, out] = ZetRunToolOnDocuments({EnvelopeWith(uri, kAppSource + c.schema), seen[0].body},
                                                  "xmllint --noout --schema");
        EXPECT_EQ(valid, 0) << out << seen[0].body;
        // The lines as the portal expects them, the letter of client type 9.
        EXPECT_NE(seen[0].body.find(std::string("<soapenv:Body>\n<") + c.prefix + ":ClientVersionRequest><" +
                                    c.prefix + ":ClientType>A</" + c.prefix + ":ClientType></" + c.prefix +
                                    ":ClientVersionRequest>\n</soapenv:Body>\n</soapenv:Envelope>\n"),
                  std::string::npos)
            << seen[0].body;
        EXPECT_EQ(seen[0].body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope ", 0), 0u);
    }
}

TEST_F(WsoapClient, DownloadFromTheStandInPortal) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    std::unique_ptr<FILE, int (*)(FILE *)> file(tmpfile(), fclose);
    ASSERT_TRUE(file);
    AppWsoapFileDownloadJob job{};
    snprintf(job.url, sizeof job.url, "%s", stub.Url("http", "127.0.0.1", "/download").c_str());
    job.file = file.get();
    uint32_t status = 0;
    EXPECT_EQ(AppWsoapGetFileDownload(&params_, &job, &status), 0u);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(ftell(file.get()), 256 * 257);
    ASSERT_EQ(stub.Requests().size(), 1u);
    snprintf(job.url, sizeof job.url, "%s", stub.Url("http", "127.0.0.1", "/missing").c_str());
    EXPECT_EQ(AppWsoapGetFileDownload(&params_, &job, &status), 404u);
    EXPECT_EQ(job.head.pluginResult, 0xffffu);
}

} // namespace
