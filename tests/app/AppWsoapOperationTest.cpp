// The portal operation pattern, driven by a stand-in operation of the user
// service (tests/app/AppWsoapTestService.xsd): the request function's returns
// and result codes over a recording HTTP stack, the fault styles, the OK
// parsers and the envelope lines; and one exchange with the stand-in portal
// whose request xmllint validates and Python's ElementTree reads back.
#include <gtest/gtest.h>

#include <string>

#include "AppHttpStub.h"
#include "AppWsoapFakeHttp.h"
#include "AppWsoapTestService.h"
#include "app/AppWsoapOperation.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

// Runs AppWsoapRunOperation with a small echo operation and checks what it returns and what it
// writes into the job. An EchoJob carries the inputs that BuildEcho and ParseEcho read, along with
// the result fields that Run exposes to the function through pointers. A test calls Reset, adjusts
// job_ and the answer in fake_, calls Run, and then compares the job, the recorded request and the
// log. Reset has to come first, because it overwrites the job and clears the recorded requests.
// The last test swaps the fake for a real HTTP exchange with a local server.
struct EchoJob {
    AppWsoapJobHead head;
    uint32_t result;
    uint32_t faultKind;
    char text[64];
    char password[64];
    char pin[17];
    AppWsoapHead envelope;
    bool headerLine;
    AppWsoapOkTreatment ok;
};

ZetBool BuildEcho(const void *job, ZetAllocator *allocator, ZetString *request, const char *wsdlVersion) {
    const EchoJob *j = static_cast<const EchoJob *>(job);
    AppWsoapTestServiceEchoRequest r;
    if (AppWsoapTestServiceEchoRequestConstructCStr(&r, j->text, j->password, allocator) == nullptr)
        return ZET_FALSE;
    // An empty pin skips the setter, so the request carries no PIN element. A failure in either
    // step ends in ok instead of an early return, so the request is still destructed below.
    ZetBool ok = (j->pin[0] == '\0' || AppWsoapTestServiceEchoRequestSetPINCStr(&r, j->pin) != nullptr) &&
                 AppWsoapWriteRequest(request, j->envelope, wsdlVersion, j->headerLine ? ZET_TRUE : ZET_FALSE,
                                      "EchoRequest", &r, AppWsoapTestServiceEchoRequestSerialize);
    AppWsoapTestServiceEchoRequestDestruct(&r);
    return ok;
}

// Makes the build step fail; RequestFunctionReturns also compares against this function to
// recognise the row that uses it.
ZetBool BuildNothing(const void *, ZetAllocator *, ZetString *, const char *) { return ZET_FALSE; }

ZetBool ParseEcho(ZetAllocator *allocator, const char *response, void *job) {
    // The echo has no response element of its own: a LogOutResponse counts as its answer, which is
    // why kOk is built with that name. How strictly its OK text is read comes from the job, so a
    // test can vary it for each run.
    return AppWsoapParseOkResponse(allocator, response, WSOAPRESPONSES_LogOutResponse,
                                   "WsoapResponsesGetLogOutResponse", static_cast<EchoJob *>(job)->ok);
}

AppWsoapOperation Echo(AppWsoapFaultStyle style = APP_WSOAP_FAULT_STRING, bool unconditional = false) {
    // The second and third texts are the names the error log quotes, as in
    // "GenerateEchoRequestHC() returned error!", so the log checks depend on them.
    return {"Echo", "GenerateEchoRequestHC", "ParseEchoResponse", style, APP_WSOAP_RESULT_ALWAYS,
            unconditional ? ZET_TRUE : ZET_FALSE, BuildEcho, ParseEcho};
}

class WsoapOperation : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        ASSERT_TRUE(AppWsoapClientInitialize());
        // Installed after the client is initialized and before a test sends anything, so requests
        // end up in fake_ and not on the network.
        AppWsoapClientUseHttpStack(fake_.stack());
        ASSERT_NE(AppWsoapClientParamsConstruct(&params_, allocator_, "portal.test/services/",
                                                "NorvuPortalUserService", "walker", "s3cret", nullptr, nullptr,
                                                nullptr, nullptr, 1),
                  nullptr);
        Reset();
    }
    void TearDown() override {
        // The client is shut down before the log, in reverse of SetUp, and while fake_, whose
        // stack it was given, still exists.
        AppWsoapClientUninitialize();
        ZetLogUninitialize();
    }
    // Puts the job into its starting state: status 200, result 1001, the rest zero apart from the
    // echo's inputs. A test that expects 1001 or 200 after a failure may be seeing these values
    // left in place. The fake's answer and the WSDL version in params_ are not reset, so each row
    // has to set those it depends on.
    void Reset() {
        memset(&job_, 0, sizeof job_);
        job_.head.pluginResult = 0;
        job_.head.httpStatus = 200;
        job_.result = 1001;
        strcpy(job_.text, "hello");
        strcpy(job_.password, "pw");
        job_.envelope = APP_WSOAP_HEAD_USER_PLAIN;
        fake_.requests.clear();
        fake_.refuseSession = false;
    }
    uint32_t Run(const AppWsoapOperation &operation) {
        // The record holds pointers into job_, so what the operation writes is read back from job_
        // once this local is gone.
        AppWsoapOperationRecord record{&job_, &job_.head.pluginResult, &job_.head.httpStatus, &job_.result,
                                       &job_.faultKind, nullptr, 0};
        return AppWsoapRunOperation(&params_, &operation, &record);
    }

    ZetTestAllocator allocator_;
    AppWsoapClientParams params_;
    EchoJob job_;
    FakeHttp fake_;
};

const std::string kOk = SoapAnswer("LogOutResponse", "<OK>OK</OK>");

TEST_F(WsoapOperation, RequestFunctionReturns) {
    // The four numbers are the return value and then the job's result, HTTP status and plugin
    // result. A run returns 0 when the answer parses, 2000 when there is no session or the builder
    // fails, 2001 when the parser refuses the answer, and otherwise the HTTP status. A 401 with
    // plugin result 0 is stored as 0xffff, while a 408 with 7 keeps the 7. An unconditional
    // operation leaves status and plugin result at 200 and 0 and lets the parser decide, so even a
    // 500 with a good body returns 0.
    struct Case {
        const char *what;
        AppWsoapOperation operation;
        FakeHttpAnswer answer;
        bool refuseSession;
        AppWsoapOkTreatment ok;
        uint32_t returned, result, status, plugin;
    } cases[] = {
        {"answered", Echo(), {200, 0, kOk, ""}, false, APP_WSOAP_OK_STRICT, 0, 1000, 200, 0},
        {"no session", Echo(), {}, true, APP_WSOAP_OK_STRICT, 2000, 1001, 0, 2000},
        {"other element", Echo(), {200, 0, SoapAnswer("LeaveConferenceResponse", "<OK>OK</OK>"), ""}, false,
         APP_WSOAP_OK_STRICT, 2001, 1001, 200, 0},
        {"strict OK refuses Done", Echo(), {200, 0, SoapAnswer("LogOutResponse", "<OK>Done</OK>"), ""}, false,
         APP_WSOAP_OK_STRICT, 2001, 1001, 200, 0},
        {"ignored OK takes Done", Echo(), {200, 0, SoapAnswer("LogOutResponse", "<OK>Done</OK>"), ""}, false,
         APP_WSOAP_OK_IGNORED, 0, 1000, 200, 0},
        {"a fault with 200", Echo(), {200, 0, SoapFault("Room is full", ""), ""}, false, APP_WSOAP_OK_STRICT, 2001,
         1001, 200, 0},
        {"HTTP status", Echo(), {401, 0, "", ""}, false, APP_WSOAP_OK_STRICT, 401, 1001, 401, 0xffff},
        {"no answer", Echo(), {408, 7, "", ""}, false, APP_WSOAP_OK_STRICT, 408, 1001, 408, 7},
        {"builder fails", {"Echo", "GenerateEchoRequestHC", "ParseEchoResponse", APP_WSOAP_FAULT_STRING,
                           APP_WSOAP_RESULT_ALWAYS, ZET_FALSE, BuildNothing, ParseEcho},
         {200, 0, kOk, ""}, false, APP_WSOAP_OK_STRICT, 2000, 1001, 200, 0},
        {"unconditional, no answer", Echo(APP_WSOAP_FAULT_STRING, true), {408, 7, "", ""}, false,
         APP_WSOAP_OK_STRICT, 2001, 1001, 200, 0},
        {"unconditional, no session", Echo(APP_WSOAP_FAULT_STRING, true), {}, true, APP_WSOAP_OK_STRICT, 2001, 1001,
         200, 0},
        {"unconditional, answered", Echo(APP_WSOAP_FAULT_STRING, true), {500, 0, kOk, ""}, false,
         APP_WSOAP_OK_STRICT, 0, 1000, 200, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Reset clears refuseSession and zeroes the job, so it must run before the row's settings
        // are applied.
        Reset();
        job_.ok = c.ok;
        fake_.answer = c.answer;
        fake_.refuseSession = c.refuseSession;
        // Created anew for each row, so the counts of 1 below cover this run alone.
        ZetLogCapture log;
        EXPECT_EQ(Run(c.operation), c.returned);
        EXPECT_EQ(job_.result, c.result);
        EXPECT_EQ(job_.head.httpStatus, c.status);
        EXPECT_EQ(job_.head.pluginResult, c.plugin);
        // Unconditional rows also reach 2001, but the log line is not checked for them.
        if (c.returned == 2001 && !c.operation.unconditional) {
            EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ParseEchoResponse() returned error!"), 1u);
        }
        if (c.operation.build == BuildNothing) {
            EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "GenerateEchoRequestHC() returned error!"), 1u);
        }
        if (c.returned == 401) {
            EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "DoSoapRequest() returned HTTP code 401 !"), 1u);
        }
    }
}

TEST_F(WsoapOperation, ResultWritesFollowTheOperation) {
    // The preset style yields 1000 even when no answer came, and a fault still replaces it: "Room
    // is full" gives 1021. The fault-only style leaves the old result after both a success and a
    // 408 without a fault, and writes 1004 for "Wrong PIN".
    struct Case {
        AppWsoapResultWrites writes;
        FakeHttpAnswer answer;
        uint32_t result;
    } cases[] = {
        {APP_WSOAP_RESULT_PRESET_OK, {408, 7, "", ""}, 1000},
        {APP_WSOAP_RESULT_PRESET_OK, {500, 0, SoapFault("Room is full", ""), ""}, 1021},
        {APP_WSOAP_RESULT_ON_FAULT_ONLY, {200, 0, kOk, ""}, 77},
        {APP_WSOAP_RESULT_ON_FAULT_ONLY, {408, 7, "", ""}, 77},
        {APP_WSOAP_RESULT_ON_FAULT_ONLY, {500, 0, SoapFault("Wrong PIN", ""), ""}, 1004},
    };
    for (const Case &c : cases) {
        Reset();
        // 77 is none of the codes expected from a write here, so finding it afterwards proves the
        // result was left alone. It must follow Reset, which stores 1001.
        job_.result = 77;
        fake_.answer = c.answer;
        AppWsoapOperation operation = Echo();
        operation.resultWrites = c.writes;
        Run(operation);
        EXPECT_EQ(job_.result, c.result) << c.writes << " " << c.answer.status;
    }
}

TEST_F(WsoapOperation, FaultStyles) {
    const std::string generalNotOnline = SoapFault(
        "Status of invited member is not Online", "<GeneralFault><ErrorMessage>m</ErrorMessage></GeneralFault>");
    // Each answer is run in the three fault styles. In the detail style a specific element beats
    // the text: ConferenceLockedFault gives 1005 although the text says the room is full. General
    // and invalid-argument faults give way to a text that is recognised: 1007 and 1008 both become
    // 1009, while the kind stays 3 or 1. With no listed element the kind is 0 and the text alone
    // decides. The string style looks at the text and ignores the element.
    struct Case {
        const char *what;
        std::string answer;
        uint32_t detailKind, detailResult, stringResult;
    } cases[] = {
        {"WrongPINFault", SoapFault("x", "<WrongPINFault/>"), 6, 1004, 1001},
        {"WrongPinFault", SoapFault("x", "<WrongPinFault/>"), 6, 1004, 1001},
        {"WrongPINFault said in text", SoapFault("Wrong PIN", "<WrongPINFault/>"), 6, 1004, 1004},
        {"InvalidArgumentFault", SoapFault("x", "<InvalidArgumentFault/>"), 1, 1008, 1001},
        {"GeneralFault", SoapFault("x", "<GeneralFault/>"), 3, 1007, 1001},
        {"ConferenceLockedFault", SoapFault("Room is full", "<ConferenceLockedFault/>"), 4, 1005, 1021},
        {"ResourceNotAvailableFault", SoapFault("x", "<ResourceNotAvailableFault/>"), 7, 1017, 1001},
        {"AccessRestrictedFault", SoapFault("x", "<AccessRestrictedFault/>"), 8, 1018, 1001},
        {"EndpointNotBoundFault", SoapFault("x", "<EndpointNotBoundFault/>"), 9, 1019, 1001},
        {"RoomIsFullFault", SoapFault("x", "<RoomIsFullFault/>"), 10, 1021, 1001},
        {"none listed, text says full", SoapFault("Room is full", ""), 0, 1021, 1021},
        {"general refined by text", generalNotOnline, 3, 1009, 1009},
        {"invalid argument refined by text",
         SoapFault("Status of invited member is not Online", "<InvalidArgumentFault/>"), 1, 1009, 1009},
        {"not a fault", SoapAnswer("LogOutResponse", "<OK>OK</OK>"), 0, 1001, 1001},
        {"not XML", "<html>down</html>", 99, 1001, 1001}, // nothing parsed: the kind is not written
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        fake_.answer = {500, 0, c.answer, ""};
        // No fault yields kind 99, so it tells a kind that was not written from one written as 0.
        job_.faultKind = 99;
        EXPECT_EQ(Run(Echo(APP_WSOAP_FAULT_DETAIL)), 500u);
        EXPECT_EQ(job_.faultKind, c.detailKind);
        EXPECT_EQ(job_.result, c.detailResult);
        Reset();
        fake_.answer = {500, 0, c.answer, ""};
        job_.faultKind = 99;
        EXPECT_EQ(Run(Echo(APP_WSOAP_FAULT_STRING)), 500u);
        EXPECT_EQ(job_.faultKind, 99u) << "the fault-string style has no kind";
        EXPECT_EQ(job_.result, c.stringResult);
        Reset();
        fake_.answer = {500, 0, c.answer, ""};
        EXPECT_EQ(Run(Echo(APP_WSOAP_FAULT_NONE)), 500u);
        // Without a fault style, even a text such as "Room is full" leaves the result at 1001.
        EXPECT_EQ(job_.result, 1001u);
    }
    // Both start at 5, so the check shows that a null fault makes the function write 0 and 1001
    // and not simply return.
    uint32_t kind = 5, result = 5;
    GetResultFromFaultDetail(&kind, &result, nullptr);
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(result, 1001u);
}

TEST_F(WsoapOperation, EnvelopeLines) {
    // The head picks the prefix and the namespace. APP_WSOAP_HEAD_USER and APP_WSOAP_HEAD_GUEST
    // append the version after a slash, and with an empty version the slash goes too. The plain
    // and desktop heads leave out a version of v1_1, while APP_WSOAP_HEAD_V1 has v1_1 in its
    // namespace even when the version is empty. headerLine adds the empty Header element before
    // the Body.
    struct Case {
        AppWsoapHead head;
        const char *version;
        bool headerLine;
        const char *start;
    } cases[] = {
        {APP_WSOAP_HEAD_USER, "v1_1", false, "xmlns:user=\"http://norvu.example/portal/user/v1_1\">\n<soapenv:Body>\n<user:EchoRequest>"},
        {APP_WSOAP_HEAD_USER, "", false, "xmlns:user=\"http://norvu.example/portal/user\">\n<soapenv:Body>\n<user:EchoRequest>"},
        {APP_WSOAP_HEAD_USER_PLAIN, "v1_1", true, "xmlns:user=\"http://norvu.example/portal/user\">\n<soapenv:Header/>\n<soapenv:Body>\n<user:EchoRequest>"},
        {APP_WSOAP_HEAD_GUEST, "v1_1", false, "xmlns:gues=\"http://norvu.example/portal/guest/v1_1\">\n<soapenv:Body>\n<gues:EchoRequest>"},
        {APP_WSOAP_HEAD_GUEST_PLAIN, "v1_1", false, "xmlns:gues=\"http://norvu.example/portal/guest\">\n<soapenv:Body>\n<gues:EchoRequest>"},
        {APP_WSOAP_HEAD_V1, "", true, "xmlns:v1=\"http://norvu.example/portal/user/v1_1\">\n<soapenv:Header/>\n<soapenv:Body>\n<v1:EchoRequest>"},
        {APP_WSOAP_HEAD_DESKTOP, "v1_1", false, "xmlns:des=\"http://norvu.example/portal/desktop\">\n<soapenv:Body>\n<des:EchoRequest>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        Reset();
        job_.envelope = c.head;
        job_.headerLine = c.headerLine;
        ASSERT_TRUE(AppWsoapClientParamsSetWsdlVersion(&params_, c.version));
        fake_.answer = {200, 0, kOk, ""};
        EXPECT_EQ(Run(Echo()), 0u);
        ASSERT_EQ(fake_.requests.size(), 1u);
        const std::string &body = fake_.requests[0].body;
        // rfind with position 0 can match nowhere but at the start, so this is a test for a
        // prefix.
        EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "
                             "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" ",
                             0),
                  0u)
            << body;
        EXPECT_NE(body.find(c.start), std::string::npos) << body;
        // The search text starts at the colon, so one check fits the closing tag under each of the
        // prefixes.
        EXPECT_NE(body.find(":EchoRequest>\n</soapenv:Body>\n</soapenv:Envelope>\n"), std::string::npos) << body;
        // The action is the operation's bare name, with neither the prefix nor the Request suffix
        // of the element.
        EXPECT_EQ(fake_.Property(0, "SoapAction"), "Echo");
    }
}

TEST_F(WsoapOperation, ClientTypeLetters) {
    const char *letters[] = {"M", "V", "W", "R", "L", "S", "U", "T", "X", "A", "I"};
    for (uint32_t code = 0; code < 11; ++code)
        EXPECT_STREQ(AppWsoapClientTypeLetter(code), letters[code]);
    // 11 is the first code past the table, and the largest value would slip through a bounds check
    // done on signed numbers as -1.
    EXPECT_STREQ(AppWsoapClientTypeLetter(11), "ERROR!");
    EXPECT_STREQ(AppWsoapClientTypeLetter(0xffffffffu), "ERROR!");
}

TEST_F(WsoapOperation, ValuesAndSecretsAgainstTheStandInPortal) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    // Takes the fake out, so the request really travels over HTTP to the stub on the local host.
    AppWsoapClientUseHttpStack(nullptr);
    ASSERT_TRUE(AppWsoapClientParamsSetConnection(&params_, stub.Url("http", "127.0.0.1", "/services").c_str(),
                                                  "NorvuPortalUserService", "walker", "s3cret"));
    // Holds the five characters XML reserves, an &amp; that must be escaped once more to come back
    // as typed, and the sequence ]]>, which may not appear raw in element text.
    const std::string text = "a&b<c>d\"e'f &amp; ]]>";
    strcpy(job_.text, text.c_str());
    strcpy(job_.password, "hunter<2>");
    // Without a pin BuildEcho would leave out the PIN element, and both the read-back and the
    // masking check below need it.
    strcpy(job_.pin, "4711");
    ZetLogCapture log;
    EXPECT_EQ(Run(Echo()), 0u);
    EXPECT_EQ(job_.result, 1000u);
    std::vector<Seen> seen = stub.Requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string schema = std::string(ZET_SOURCE_DIR) + "/tests/app/AppWsoapTestService.xsd";
    // xmllint takes one schema, so this small driver imports the envelope's schema and the
    // service's, one for each namespace in the request.
    const std::string driver = "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                               "<xs:import namespace=\"http://schemas.xmlsoap.org/soap/envelope/\" schemaLocation=\"" +
                               std::string(ZET_SOURCE_DIR) +
                               "/tests/app/AppSoapEnvelope.xsd\"/><xs:import namespace=\"http://norvu.example/portal/user\" "
                               "schemaLocation=\"" + schema + "\"/></xs:schema>";
    // The order of the documents matters: the first serves as the argument of --schema and the
    // second is the request to validate.
    auto [valid, out] = ZetRunToolOnDocuments({driver, seen[0].body}, "xmllint --noout --schema");
    EXPECT_EQ(valid, 0) << out << seen[0].body;
    // Python reads the element texts back, each printed as hex.
    auto [read, texts] = ZetRunToolOnDocuments(
        {seen[0].body},
        "python3 -c \"import sys, xml.etree.ElementTree as E; n='{http://norvu.example/portal/user}'; "
        "r=E.parse(sys.argv[1]).getroot().find('.//'+n+'EchoRequest'); "
        "print(' '.join(r.find(n+k).text.encode().hex() for k in ('text','password','PIN')))\"");
    // Comparing in hex keeps quotes, spaces and markup in the texts from being confused with the
    // separators in the printed line. The unsigned char keeps bytes above 0x7f from being
    // sign-extended, and b has room for two digits and the terminator.
    auto hex = [](const std::string &s) {
        std::string h;
        for (unsigned char ch : s) {
            char b[3];
            snprintf(b, sizeof b, "%02x", ch);
            h += b;
        }
        return h;
    };
    EXPECT_EQ(read, 0) << texts;
    // The order is that of the names in the Python command, and the newline is the one print adds.
    EXPECT_EQ(texts, hex(text) + " " + hex("hunter<2>") + " " + hex("4711") + "\n");
    // The trace shows the request with its secrets masked, and no secret anywhere.
    bool traced = false;
    for (const ZetLogCapture::Entry &e : log.entries()) {
        // The masks are required just in the client's trace of what it sent; the searches for
        // secrets below apply to entries of all levels and categories.
        if (e.level == ZET_LOG_LEVEL_SENT && e.category == "AppWsoapClient") {
            traced = true;
            EXPECT_NE(e.message.find("<user:password>***</user:password>"), std::string::npos) << e.message;
            EXPECT_NE(e.message.find("<user:PIN>***</user:PIN>"), std::string::npos) << e.message;
        }
        // The search stops before the < of the password, so it would find it both raw and escaped.
        EXPECT_EQ(e.message.find("hunter"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("4711"), std::string::npos) << e.message;
        // This is the connection's password, given through the client parameters and not part of
        // the echo request.
        EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
    }
    // Without this, the mask checks would pass unnoticed if the request had never been traced.
    EXPECT_TRUE(traced);
}

} // namespace
