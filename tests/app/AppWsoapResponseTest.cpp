// The portal answers against the generated AppWsoapResponse binding: a fixture
// per response tag (each also checked by xmllint against the schema file), the
// SOAP form with prefixes, faults, stored elements and the records' edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Os/ZetLog.h"
#include "app/AppWsoapResponseBody.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

// The path starts at ZET_SOURCE_DIR, a macro the build has to supply, so the schema is read from
// the source tree. EveryTagParsesToItsMember appends it to the xmllint command, which ties the
// documents used here to the same schema file.
const std::string kSchema = std::string(ZET_SOURCE_DIR) + "/src/app/AppWsoapResponse.xsd";

// Holds five child elements and no optional one. SearchKeepsThePortalTotal depends on that: it
// expects presence to be 0 and the optional getters to return null, so an optional element added
// here would break that test. The name "Ann" is compared there as well.
const std::string kEntity = "<Entity><entityID>7</entityID><EntityType>Member</EntityType><displayName>Ann</displayName>"
                            "<extension>100</extension><description>d</description></Entity>";

// Schema-valid form: the envelope in the schema's namespace, its content unqualified.
std::string Document(const std::string &element, const std::string &inner) {
    // Both arguments are pasted in as raw XML with no escaping, so a caller has to pass inner
    // already well formed, with & written as &amp;. An empty inner gives a start tag directly
    // followed by its end tag, as the GetWebcastURLResponse row does.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<tns:Envelope xmlns:tns=\"http://norvu.example/ns/AppWsoapResponse.xsd\"><Body><" +
           element + ">" + inner + "</" + element + "></Body></tns:Envelope>\n";
}

// One table row: the number the parsed choice must report, the element that selects it, and
// content that both the parser and the schema accept.
struct Fixture {
    // Compared with responses->kind. The numbers are written out as literals instead of taken from
    // the binding's constants, so a renumbering in the binding shows up as a failing test.
    uint32_t tag;
    // Used three times: as the tag in the document, as the SCOPED_TRACE text and as the expected
    // tail of the kind's name. It points to a string literal, so copying a row is harmless.
    const char *element;
    std::string inner;
};

// Builds one row for tag 1 and for each tag from 3 to 55; there is no row for 2. A new response
// element needs a row here to be covered by the parse check and the schema check, since
// EveryTagParsesToItsMember walks just this table.
std::vector<Fixture> Fixtures() {
    // The text is "done" and not "OK" because the binding takes the element's text as it comes.
    // Judging that text is left to the operations, as OkTreatments in AppWsoapRoomsTest.cpp shows.
    const std::string ok = "<OK>done</OK>";
    // The rows stay close to the least content that validates: the two with a total of 0 carry no
    // Entity, and GetWebcastURLResponse is empty. The Fault row needs a detail with a known fault
    // element inside it.
    return {
        {1, "ClientVersionResponse", "<CurrentTag>1.2</CurrentTag><InstallerURI>http://i.test/a</InstallerURI>"},
        {3, "BrowserAccessKeyResponse", "<BrowserAccessKey>k</BrowserAccessKey>"},
        {4, "JoinConferenceResponse", ok},
        {5, "JoinIPCConferenceResponse", ok},
        {6, "StartMyConferenceResponse", "<Status>s</Status>"},
        {7, "LogInResponse", "<pak>k</pak><nmaddress>a</nmaddress>"},
        {8, "LinkEndpointResponse", kEntity},
        {9, "LogInAsGuestResponse",
         "<guestID>5</guestID><isLocked>false</isLocked><hasPin>true</hasPin><un>g</un><pak>k</pak>"
         "<portal>p</portal><portalVersion>v</portalVersion>"},
        {10, "LinkEndpointToGuestResponse", ok},
        {11, "GuestJoinConferenceResponse", ok},
        {12, "Fault",
         "<faultcode>soap:Server</faultcode><faultstring>Room is full</faultstring>"
         "<detail><RoomIsFullFault><ErrorMessage>full</ErrorMessage></RoomIsFullFault></detail>"},
        {13, "SearchResponse", "<total>0</total>"},
        {14, "DirectCallResponse", ok},
        {15, "SearchMyContactsResponse", "<total>1</total>" + kEntity},
        {16, "MyAccountResponse", kEntity},
        {17, "AddToMyContactsResponse", ok},
        {18, "RemoveFromMyContactsResponse", ok},
        {19, "SearchByEntityIDResponse", "<total>1</total>" + kEntity},
        {20, "GetEntityByEntityIDResponse", "<total>1</total>" + kEntity},
        {21, "InviteToConferenceResponse", ok},
        {22, "GetParticipantsResponse", "<total>0</total>"},
        {23, "CreateRoomResponse", kEntity},
        {24, "DeleteRoomResponse", ok},
        {25, "CreateRoomPINResponse", ok},
        {26, "RemoveRoomPINResponse", ok},
        {27, "LockRoomResponse", ok},
        {28, "UnlockRoomResponse", ok},
        {29, "LogOutResponse", ok},
        {30, "LeaveConferenceResponse", ok},
        {31, "GetPortalVersionResponse", "<portalVersion>3.4</portalVersion>"},
        {32, "MuteAudioResponse", ok},
        {33, "UnmuteAudioResponse", ok},
        {34, "StartVideoResponse", ok},
        {35, "StopVideoResponse", ok},
        {36, "GetUserNameResponse", "<realUserName>ann</realUserName>"},
        {37, "GetEntityByRoomKeyResponse", kEntity},
        {38, "CreateRoomURLResponse", ok},
        {39, "RemoveRoomURLResponse", ok},
        {40, "UpdatePasswordResponse", ok},
        {41, "CreateWebcastURLResponse", ok},
        {42, "RemoveWebcastURLResponse", ok},
        {43, "GetWebcastURLResponse", ""},
        {44, "CreateWebcastPINResponse", ok},
        {45, "RemoveWebcastPINResponse", ok},
        {46, "CreateModeratorPINResponse", ok},
        {47, "RemoveModeratorPINResponse", ok},
        {48, "CreateScheduledRoomResponse",
         "<extension>1</extension><pin>2</pin><inviteContent>c</inviteContent><roomURL>http://r.test/</roomURL>"},
        {49, "GetInviteContentResponse", "<content>c</content>"},
        {50, "GetConferenceIDResponse", "<conferenceID>9</conferenceID>"},
        {51, "GenerateAuthTokenResponse", "<authToken>t</authToken>"},
        {52, "GetPortalFeaturesResponse", "<PortalFeature><feature>Guest</feature><enable>true</enable></PortalFeature>"},
        {53, "getLoginAndWelcomeBannerResponse", "<WelcomeBannerContent><LoginAttempt/></WelcomeBannerContent>"},
        {54, "GetModeratorURLWithTokenResponse", "<moderatorURL>u</moderatorURL>"},
        {55, "StartRecordingResponse", ok},
    };
}

class WsoapResponse : public ::testing::Test {
  protected:
    // A fatal assertion in SetUp makes googletest skip the test body, so no test runs without the
    // log; TearDown still runs, with body_ null.
    void SetUp() override { ASSERT_TRUE(ZetLogInitialize()); }
    // Deletes the body while the log is still up and allocator_ still exists, since members are
    // destroyed after TearDown returns. A test that never parsed, or whose last parse failed,
    // arrives here with a null body_.
    void TearDown() override {
        WsoapResponseBodyDelete(body_);
        ZetLogUninitialize();
    }
    // Parses text into a body that the fixture owns and returns the choice inside it. The previous
    // body is deleted first, so a pointer from an earlier Parse is dead after the next call. Null
    // stands for a refused document, which is how RefusesWhatTheSchemaDoesNotHold uses it.
    WsoapResponses *Parse(const std::string &text) {
        WsoapResponseBodyDelete(body_);
        body_ = WsoapResponseBodyCreateFromXml(text.c_str(), allocator_);
        return body_ != nullptr ? WsoapResponseBodyGetBody(body_) : nullptr;
    }
    ZetTestAllocator allocator_;
    // Starts as null because the first Parse hands it to WsoapResponseBodyDelete before anything
    // has been created.
    WsoapResponseBody *body_ = nullptr;
};

// Checks the table from both sides: the parser has to choose the right member for each document,
// and xmllint has to accept the same documents. That keeps the samples from drifting away from the
// schema while the parser still takes them.
TEST_F(WsoapResponse, EveryTagParsesToItsMember) {
    std::vector<std::string> documents;
    for (const Fixture &f : Fixtures()) {
        SCOPED_TRACE(f.element);
        // The documents are collected so that one xmllint run after the loop can check them
        // together, instead of one process per row.
        documents.push_back(Document(f.element, f.inner));
        WsoapResponses *responses = Parse(documents.back());
        ASSERT_NE(responses, nullptr);
        EXPECT_EQ(responses->kind, f.tag);
        // The kind's name is the element name behind a 15-character prefix. For tag 29 the name is
        // "WSOAPRESPONSES_LogOutResponse", and skipping the prefix leaves "LogOutResponse", which
        // must equal the row's element.
        EXPECT_STREQ(WsoapResponsesKindName(responses->kind) + strlen("WSOAPRESPONSES_"), f.element);
    }
    // Returns the exit status together with the tool's output. xmllint ends with 0 when the
    // documents validate; otherwise its messages are printed with the failed expectation, as they
    // name the offending element.
    auto [status, out] = ZetRunToolOnDocuments(documents, "xmllint --noout --schema " + kSchema);
    EXPECT_EQ(status, 0) << out;
}

// Uses another envelope namespace than Document does, prefixes on the content and a Header before
// the Body. The parser must therefore go by local names and pass over the header to reach the
// response.
TEST_F(WsoapResponse, SoapAnswerWithPrefixes) {
    WsoapResponses *responses = Parse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:u=\"urn:user\">"
        "<soapenv:Header><u:session>1</u:session></soapenv:Header><soapenv:Body><u:ClientVersionResponse>"
        "<u:CurrentTag>2.0&amp;1</u:CurrentTag><u:InstallerURI/></u:ClientVersionResponse></soapenv:Body>"
        "</soapenv:Envelope>");
    ASSERT_NE(responses, nullptr);
    WsoapClientVersionResponseParam *version = WsoapResponsesGetClientVersionResponse(responses);
    ASSERT_NE(version, nullptr);
    // The entity is decoded on the way in: "2.0&amp;1" in the document is read back as "2.0&1".
    EXPECT_STREQ(WsoapClientVersionResponseParamGetCurrentTagCStr(version), "2.0&1");
    // A self-closed element is present but empty, so its getter gives an empty string and not
    // null.
    EXPECT_STREQ(WsoapClientVersionResponseParamGetInstallerURICStr(version), "");
    // Asking for a member other than the chosen one yields null, so a caller can tell a mismatched
    // answer by the getter alone, without comparing kind first.
    EXPECT_EQ(WsoapResponsesGetLogInResponse(responses), nullptr);
}

TEST_F(WsoapResponse, FaultCarriesTheDetailTag) {
    WsoapResponses *responses = Parse(Document(
        "Fault", "<faultcode>soap:Server</faultcode><faultstring>GeneralFault</faultstring>"
                 "<detail><WrongPINFault><ErrorMessage>bad pin</ErrorMessage></WrongPINFault></detail>"));
    ASSERT_NE(responses, nullptr);
    EXPECT_EQ(responses->kind, 12u);
    WsoapFaultResponseParam *fault = WsoapResponsesGetFault(responses);
    ASSERT_NE(fault, nullptr);
    EXPECT_STREQ(WsoapFaultResponseParamGetFaultcodeCStr(fault), "soap:Server");
    EXPECT_STREQ(WsoapFaultResponseParamGetFaultstringCStr(fault), "GeneralFault");
    WsoapDetailParam *detail = WsoapFaultResponseParamGetDetail(fault);
    ASSERT_NE(detail, nullptr);
    // The detail is a choice of its own with its own numbering: WrongPINFault is 7 here. The
    // faultKind that the operations report for the same element is 6 in AppWsoapSignInTest.cpp, so
    // the two numbers must not be mixed.
    EXPECT_EQ(detail->kind, 7u);
    ASSERT_NE(WsoapDetailParamGetWrongPINFault(detail), nullptr);
    EXPECT_STREQ(WsoapErrorMessageParamGetErrorMessageCStr(WsoapDetailParamGetWrongPINFault(detail)), "bad pin");
}

TEST_F(WsoapResponse, RefusesWhatTheSchemaDoesNotHold) {
    // Three ways to fail: a response element the schema doesn't know, a root that isn't Envelope,
    // and a document that ends before Body and Envelope are closed. The last must be refused even
    // though its response element is complete.
    for (const char *text : {
             "<Envelope><Body><NoSuchResponse><OK>x</OK></NoSuchResponse></Body></Envelope>",
             "<Other><Body><LogOutResponse><OK>x</OK></LogOutResponse></Body></Other>",
             "<Envelope><Body><LogOutResponse><OK>x</OK></LogOutResponse>",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Parse(text), nullptr);
    }
    // Calls the binding directly because Parse takes a std::string and so could not pass a null
    // text.
    EXPECT_EQ(WsoapResponseBodyCreateFromXml(nullptr, allocator_), nullptr);
}

TEST_F(WsoapResponse, UnknownElementsAreKeptInOrder) {
    WsoapResponses *responses = Parse(
        "<Envelope><Body><LogInResponse><pak>k</pak><loctag>x</loctag><later>1</later>"
        "<n:more xmlns:n=\"urn:n\">2<b/></n:more></LogInResponse></Body></Envelope>");
    ASSERT_NE(responses, nullptr);
    WsoapLogInResponseParam *login = WsoapResponsesGetLogInResponse(responses);
    ASSERT_NE(login, nullptr);
    EXPECT_STREQ(WsoapLogInResponseParamGetPakCStr(login), "k");
    EXPECT_STREQ(WsoapLogInResponseParamGetLoctagCStr(login), "x");
    // Elements without a member of their own end up here. pak and loctag have members, so only
    // later and more remain; the b inside more belongs to its parent's entry and doesn't count as
    // a third.
    ZetVector<ZetString> *kept = WsoapLogInResponseParamGetUnparsed(login);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->end - kept->begin, 2);
    // Looks for the name only and leaves the exact stored text open. The two checks by index are
    // what pin the document order.
    EXPECT_NE(std::string(ZetStringCStr(&kept->begin[0])).find("later"), std::string::npos);
    EXPECT_NE(std::string(ZetStringCStr(&kept->begin[1])).find("more"), std::string::npos);
}

// The total is the portal's own figure and need not match the entities in the answer, as with one
// page of a longer list: here 25 are reported and 10 delivered. The binding must hand on both
// numbers unchanged.
TEST_F(WsoapResponse, SearchKeepsThePortalTotal) {
    std::string entities;
    for (int i = 0; i < 10; ++i)
        entities += kEntity;
    WsoapResponses *responses = Parse(Document("SearchResponse", "<total>25</total>" + entities));
    ASSERT_NE(responses, nullptr);
    WsoapSearchResponseParam *search = WsoapResponsesGetSearchResponse(responses);
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(*WsoapSearchResponseParamGetTotal(search), 25u);
    ZetVector<WsoapEntityParam> *found = WsoapSearchResponseParamGetEntity(search);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->end - found->begin, 10);
    // Only the required elements: every optional member absent, not false.
    const WsoapEntityParam *first = found->begin;
    EXPECT_EQ(first->presence, 0u);
    EXPECT_EQ(WsoapEntityParamGetCanCallDirect(first), nullptr);
    EXPECT_EQ(WsoapEntityParamGetRoomMode(first), nullptr);
    EXPECT_STREQ(WsoapEntityParamGetDisplayNameCStr(first), "Ann");
}

// The schema has hasPIN and hasPin as separate elements. Giving them opposite values, true and
// false, makes the test fail if the parser folds the case or stores one in the other's place.
TEST_F(WsoapResponse, RoomModeKeepsBothPinSpellings) {
    WsoapResponses *responses = Parse(Document(
        "GetEntityByRoomKeyResponse",
        "<Entity><entityID>7</entityID><EntityType>Room</EntityType><displayName>R</displayName>"
        "<extension>1</extension><description>d</description><RoomMode><isLocked>true</isLocked>"
        "<hasPIN>true</hasPIN><hasPin>false</hasPin></RoomMode></Entity>"));
    ASSERT_NE(responses, nullptr);
    WsoapGetEntityByRoomKeyResponseParam *room = WsoapResponsesGetGetEntityByRoomKeyResponse(responses);
    ASSERT_NE(room, nullptr);
    WsoapRoomModeParam *mode = WsoapEntityParamGetRoomMode(WsoapGetEntityByRoomKeyResponseParamGetEntity(room));
    ASSERT_NE(mode, nullptr);
    // The getters return pointers that are null for an absent element, so presence is asserted
    // before the values are read.
    ASSERT_NE(WsoapRoomModeParamGetHasPIN(mode), nullptr);
    ASSERT_NE(WsoapRoomModeParamGetHasPin(mode), nullptr);
    EXPECT_TRUE(*WsoapRoomModeParamGetHasPIN(mode));
    EXPECT_FALSE(*WsoapRoomModeParamGetHasPin(mode));
    EXPECT_TRUE(*WsoapRoomModeParamGetIsLocked(mode));
}

TEST_F(WsoapResponse, DestructLeavesTheChoiceEmpty) {
    WsoapResponses *responses = Parse(Document("GetPortalVersionResponse", "<portalVersion>3.4</portalVersion>"));
    ASSERT_NE(responses, nullptr);
    // Destructs the choice in place while body_ still owns it. TearDown deletes that body later,
    // so the destructed choice has to be left in a state which allows this: kind 0 and no member
    // to be had.
    WsoapResponsesDestruct(responses);
    EXPECT_EQ(responses->kind, 0u);
    EXPECT_EQ(WsoapResponsesGetGetPortalVersionResponse(responses), nullptr);
}

} // namespace
