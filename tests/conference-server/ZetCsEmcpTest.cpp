// EMCP messages: the documents the endpoint writes (byte for byte where the protocol
// fixes them, and judged by xmllint and Python's ElementTree), what a manager's
// documents read as, the compatibility modes, and every builder's failure when its
// allocations fail in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ZetCsEmcpParserTestRandom.h"
#include "conference-server/ZetCsEmcp.h"
#include "conference-server/ZetCsVersion.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetGeneratedRoundTrip.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

// Start tag with the protocol's prefix and namespace. Built documents are compared with it
// character for character, so its quoting and spacing matter as much as its names.
const std::string kRootOpen =
    "<ZetCsEmcpParser:EmcpMessage xmlns:ZetCsEmcpParser=\"http://norvu.example/ZetCsEmcpParser.xsd\">";
const std::string kRootClose = "</ZetCsEmcpParser:EmcpMessage>";
// The schema path is joined to the directory macro by literal concatenation, so ZET_SCHEMA_DIR has
// to expand to a string literal.
const std::string kSchema = ZET_SCHEMA_DIR "/ZetCsEmcpParser.xsd";

// The whole document the endpoint "ep-1" sends with this content in mode 0.
std::string Sent(uint32_t messageId, const std::string &content, const std::string &version = "1.6.2") {
    // The version is a parameter because the compatibility mode changes it: mode 214 documents
    // carry 1.06 and mode 204 documents carry 1.05. The sender is fixed to the fixture's "ep-1".
    return kRootOpen + "<Version>" + version + "</Version><SenderId>ep-1</SenderId><MessageId>" +
           std::to_string(messageId) + "</MessageId>" + content + kRootClose;
}
// A manager's document, bare.
std::string Received(const std::string &content) {
    // The sender "mgr" and the number 41 are fixed here, and the getter tests expect them back.
    // The root has no prefix, which the parser accepts as well as the qualified form.
    return "<EmcpMessage><Version>1.6.2</Version><SenderId>mgr</SenderId><MessageId>41</MessageId>" + content +
           "</EmcpMessage>";
}

// Holds what the builder and parser tests share: an initialized EMCP module, a sender and one
// output string for builders to construct into. Compatibility mode and allocator are settings of
// the module and not of the fixture, so they have to be put back after a test.
class EmcpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Initialization comes before the tests use a builder or the parser. The assertion ends
        // SetUp at a failure, and GoogleTest then skips the test body.
        ASSERT_TRUE(ZetCsEmcpInitialize());
        ZetStringConstructCStr(&sender, "ep-1", allocator);
    }
    void TearDown() override {
        // A test may stop early on an ASSERT while another mode is set. Without this reset the
        // next test would see a different Version in its documents, for example 1.05 instead of
        // 1.6.2.
        ZetCsEmcpSetCompatibilityMode(ZET_CS_EMCP_MODE_CURRENT);
        // Null ends the override, so that a test allocator living on some test's stack is not used
        // by a later test.
        ZetCsEmcpSetAllocatorForTest(nullptr);
        ZetStringDestruct(&sender);
        ZetCsEmcpUninitialize();
    }

    // What a builder wrote, or "(none)".
    static std::string Built(ZetString *out) {
        // A failed builder returns null and leaves nothing to destruct. The placeholder makes the
        // comparison fail with readable text instead of reading through a null pointer.
        if (out == nullptr)
            return "(none)";
        // The text is copied first, because the C string belongs to the ZetString destructed on
        // the next line.
        std::string text = ZetStringCStr(out);
        ZetStringDestruct(out);
        return text;
    }

    // Declared before the strings that draw on it, so it is constructed before them and outlives
    // them.
    ZetTestAllocator allocator;
    ZetString sender{};
    // Builders construct into this string themselves, so it must not hold a live string when
    // passed. Built destructs it after each successful build, which is what lets the tests reuse
    // it call after call.
    ZetString out{};
};

// Joins the messages of one level from the EMCP category in the order they were logged. Comparing
// the joined text with a literal therefore checks the wording, the number and the order of the
// messages in one step.
std::string Lines(const ZetLogCapture &log, ZetLogLevel level) {
    std::string all;
    for (const ZetLogCapture::Entry &e : log.entries())
        if (e.level == level && e.category == "ZetCsEmcp")
            all += e.message + "\n";
    return all;
}

// A missing first part is the failing case: "" and ".5" return false. Parsing stops at a later
// empty part, so "1..3" gives 1,0,0,0. Letters after digits are passed over, a part without digits
// counts as 0, a fifth part is ignored, and a number too large for 32 bits becomes 0xFFFFFFFF.
TEST(EmcpVersion, SplitsDottedTexts) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t numbers[4];
    } cases[] = {
        {"", false, {0, 0, 0, 0}},          {".5", false, {0, 0, 0, 0}},      {"2", true, {2, 0, 0, 0}},
        {"1..3", true, {1, 0, 0, 0}},       {"1.0.1.0", true, {1, 0, 1, 0}},  {"1.06", true, {1, 6, 0, 0}},
        {"1.6.2", true, {1, 6, 2, 0}},      {"1.", true, {1, 0, 0, 0}},       {"1.2.3.4.5", true, {1, 2, 3, 4}},
        {"3b.4x", true, {3, 4, 0, 0}},      {"x.7", true, {0, 7, 0, 0}},
        {"99999999999.1", true, {0xFFFFFFFFu, 1, 0, 0}},
    };
    for (const Case &c : cases) {
        // The preset 9 appears in no expected result, so an output the parser leaves untouched is
        // noticed, also in the failing cases, which must write four zeros.
        uint32_t n[4] = {9, 9, 9, 9};
        EXPECT_EQ(ZetCsVersionParse(c.text, &n[0], &n[1], &n[2], &n[3]) != ZET_FALSE, c.ok) << c.text;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(n[i], c.numbers[i]) << c.text << " part " << i;
    }
    uint32_t minor = 9;
    // Null outputs are allowed and skipped, so a caller can ask for the minor number alone.
    EXPECT_TRUE(ZetCsVersionParse("4.5", nullptr, &minor, nullptr, nullptr));
    EXPECT_EQ(minor, 5u);
    // A null text fails like an empty one and still clears the outputs that were given: minor goes
    // from 5 to 0.
    EXPECT_FALSE(ZetCsVersionParse(nullptr, nullptr, &minor, nullptr, nullptr));
    EXPECT_EQ(minor, 0u);
}

TEST_F(EmcpTest, HeartbeatIsTheDocumentTheProtocolFixes) {
    // The expected text is spelled out apart from the root tag, so this check does not depend on
    // Sent. The empty element has to appear as a start and end tag, not as a self-closing one.
    EXPECT_EQ(Built(ZetCsEmcpHeartbeatNotificationConstruct(&out, 7, &sender)),
              kRootOpen +
                  "<Version>1.6.2</Version><SenderId>ep-1</SenderId><MessageId>7</MessageId>"
                  "<Notification><Heartbeat></Heartbeat></Notification></ZetCsEmcpParser:EmcpMessage>");
}

TEST_F(EmcpTest, BuildersWriteTheirContent) {
    ZetString conference, router, empty, version, local, session, name, tag, external;
    // Holds the three characters that come out escaped (<, & and ") and a > that is written as it
    // stands.
    ZetStringConstructCStr(&conference, "conf<&\">", allocator);
    ZetStringConstructCStr(&router, "r1", allocator);
    // An empty string and a null pointer are different inputs to the builders, but both leave the
    // optional element out.
    ZetStringConstructDefault(&empty, allocator);
    ZetStringConstructCStr(&version, "9.9", allocator);
    ZetStringConstructCStr(&local, "10.0.0.2", allocator);
    ZetStringConstructCStr(&session, "s", allocator);
    ZetStringConstructCStr(&name, "Room", allocator);
    ZetStringConstructCStr(&tag, "", allocator);
    ZetStringConstructCStr(&external, "198.51.100.4", allocator);
    // In base64 these four bytes are "R2xpeA==": the first three, "Glix" without its x, give
    // "R2xp", and the single byte left over gives "eA" with two padding signs.
    const uint8_t bytes[] = {'G', 'l', 'i', 'x'};
    ZetDataBuffer data, none;
    ZetDataBufferConstruct(&data, bytes, sizeof bytes, allocator);
    // A constructed buffer of length zero, to be told apart from passing no buffer at all.
    ZetDataBufferConstruct(&none, nullptr, 0, allocator);

    EXPECT_EQ(Built(ZetCsEmcpConnectResponseConstruct(&out, 3, &sender, ZET_TRUE)),
              Sent(3, "<Response><Connect><ConnectOk>true</ConnectOk></Connect></Response>"));
    // The OK code is the default on the wire: it is expressed by leaving ResultCode out. A
    // different code, as in the next check, is written as its word.
    EXPECT_EQ(Built(ZetCsEmcpStartUpdatesResponseConstruct(&out, 4, &sender, ZetCsEmcpParserResultCodeType_OK)),
              Sent(4, "<Response><StartUpdates></StartUpdates></Response>"));
    EXPECT_EQ(Built(ZetCsEmcpStartUpdatesResponseConstruct(&out, 4, &sender, ZetCsEmcpParserResultCodeType_unknown)),
              Sent(4, "<Response><StartUpdates><ResultCode>unknown</ResultCode></StartUpdates></Response>"));
    // These seven responses share one signature and one document shape and differ in the element
    // name alone, so a table of function pointers covers them. A builder with further parameters,
    // such as AppMsg, cannot join the table.
    struct Family {
        ZetString *(*build)(ZetString *, uint32_t, const ZetString *, ZetCsEmcpParserResultCodeType);
        const char *element;
    } family[] = {{ZetCsEmcpJoinConfResponseConstruct, "JoinConf"},   {ZetCsEmcpLeaveConfResponseConstruct, "LeaveConf"},
                  {ZetCsEmcpStartRingResponseConstruct, "StartRing"}, {ZetCsEmcpStopRingResponseConstruct, "StopRing"},
                  {ZetCsEmcpStartAlertResponseConstruct, "StartAlert"},
                  {ZetCsEmcpStopAlertResponseConstruct, "StopAlert"}, {ZetCsEmcpResetResponseConstruct, "Reset"}};
    for (const Family &f : family) {
        const std::string e = f.element;
        // The element name stands on both sides of the content, so a builder wired to the wrong
        // response type fails here with the wrong name in the message.
        EXPECT_EQ(Built(f.build(&out, 5, &sender, ZetCsEmcpParserResultCodeType_unknown)),
                  Sent(5, "<Response><" + e + "><ResultCode>unknown</ResultCode></" + e + "></Response>"));
        EXPECT_EQ(Built(f.build(&out, 5, &sender, ZetCsEmcpParserResultCodeType_OK)),
                  Sent(5, "<Response><" + e + "></" + e + "></Response>"));
    }
    // The two flags are written as words even when false, while a last reason of None is left out:
    // here LastRing appears and LastAlert does not. The record sits in a lower-case "status"
    // element.
    EXPECT_EQ(Built(ZetCsEmcpEndpointStatusResponseConstruct(&out, 6, &sender, &conference, &router, ZET_TRUE,
                                                             ZetCsEmcpParserLastRingReasonType_Accepted, ZET_FALSE,
                                                             ZetCsEmcpParserLastAlertReasonType_None)),
              Sent(6, "<Response><EndpointStatus><status><ConferenceId>conf&lt;&amp;&quot;></ConferenceId>"
                      "<RouterId>r1</RouterId><Ringing>true</Ringing><LastRing>Accepted</LastRing>"
                      "<Alerting>false</Alerting></status></EndpointStatus></Response>"));
    // The same status record as in the response, but wrapped in "EndpointStatus" inside the
    // notification. The null conference and the empty router both disappear, and this time it is
    // LastRing that is None and left out.
    EXPECT_EQ(Built(ZetCsEmcpEndpointChangedNotificationConstruct(&out, 8, &sender, nullptr, &empty, ZET_FALSE,
                                                                  ZetCsEmcpParserLastRingReasonType_None, ZET_TRUE,
                                                                  ZetCsEmcpParserLastAlertReasonType_Canceled)),
              Sent(8, "<Notification><EndpointChanged><EndpointStatus><Ringing>false</Ringing><Alerting>true"
                      "</Alerting><LastAlert>Canceled</LastAlert></EndpointStatus></EndpointChanged></Notification>"));
    // Neither member: an empty AppMsg; an empty buffer writes no ResultData.
    EXPECT_EQ(Built(ZetCsEmcpAppMsgResponseConstruct(&out, 9, &sender, ZetCsEmcpParserResultCodeType_OK, nullptr)),
              Sent(9, "<Response><AppMsg></AppMsg></Response>"));
    EXPECT_EQ(Built(ZetCsEmcpAppMsgResponseConstruct(&out, 9, &sender, ZetCsEmcpParserResultCodeType_OK, &none)),
              Sent(9, "<Response><AppMsg></AppMsg></Response>"));
    // ResultCode comes before ResultData; the schema check further down depends on such element
    // order.
    EXPECT_EQ(Built(ZetCsEmcpAppMsgResponseConstruct(&out, 9, &sender, ZetCsEmcpParserResultCodeType_unknown, &data)),
              Sent(9, "<Response><AppMsg><ResultCode>unknown</ResultCode><ResultData>R2xpeA==</ResultData></AppMsg>"
                      "</Response>"));
    // Here the buffer is the message itself and is required, unlike the optional data of the
    // AppMsg response.
    EXPECT_EQ(Built(ZetCsEmcpAppEventNotificationConstruct(&out, 10, &sender, &data)),
              Sent(10, "<Notification><AppEvent><AppEventMsg>R2xpeA==</AppEventMsg></AppEvent></Notification>"));
    EXPECT_EQ(Built(ZetCsEmcpExitNotificationConstruct(&out, 11, &sender)),
              Sent(11, "<Notification><Exit></Exit></Notification>"));
    EXPECT_EQ(Built(ZetCsEmcpConnCheckNotificationConstruct(&out, 12, &sender)),
              Sent(12, "<Notification><ConnCheck></ConnCheck></Notification>"));
    // An error stands directly under the root, with no Response or Notification element around it.
    EXPECT_EQ(Built(ZetCsEmcpErrorConstruct(&out, 13, &sender, ZetCsEmcpParserMessageErrorType_BadVersion)),
              Sent(13, "<MessageError>BadVersion</MessageError>"));
    EXPECT_EQ(Built(ZetCsEmcpErrorConstruct(&out, 13, &sender, ZetCsEmcpParserMessageErrorType_SysError)),
              Sent(13, "<MessageError>SysError</MessageError>"));
    // Every member; the empty location tag is left out.
    EXPECT_EQ(Built(ZetCsEmcpJoinNotificationConstruct(&out, 14, &sender, &version, &local, &session, &name, &tag,
                                                       &external, 45)),
              Sent(14, "<Notification><Join><Version>9.9</Version><LocalAddress>10.0.0.2</LocalAddress><SessionId>s"
                       "</SessionId><EndpointName>Room</EndpointName><ExternalAddress>198.51.100.4</ExternalAddress>"
                       "<HeartbeatTimeout>45</HeartbeatTimeout></Join></Notification>"));
    // With null members and a timeout of 0 the Join shrinks to its Version. That inner Version is
    // the caller's 9.9, while the outer one comes from the current mode and stays 1.6.2.
    EXPECT_EQ(Built(ZetCsEmcpJoinNotificationConstruct(&out, 15, &sender, &version, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, 0)),
              Sent(15, "<Notification><Join><Version>9.9</Version></Join></Notification>"));

    // These strings are released here because the fixture knows nothing of them; TearDown
    // destructs just the sender.
    for (ZetString *s : {&conference, &router, &empty, &version, &local, &session, &name, &tag, &external})
        ZetStringDestruct(s);
    ZetDataBufferDestruct(&data);
    ZetDataBufferDestruct(&none);
}

// The log and the document treat missing values differently. The log tells an empty conference id
// (nothing after the colon) from a null router id ("NULL"), while the document leaves both
// elements out.
TEST_F(EmcpTest, EndpointStatusLogsAnEmptyConferenceIdAsEmptyAndLeavesItOut) {
    ZetString empty;
    ZetStringConstructDefault(&empty, allocator);
    // Capturing has to start before the builder runs, since the message is logged during
    // construction.
    ZetLogCapture log;
    EXPECT_EQ(Built(ZetCsEmcpEndpointStatusResponseConstruct(&out, 2, &sender, &empty, nullptr, ZET_FALSE,
                                                             ZetCsEmcpParserLastRingReasonType_None, ZET_FALSE,
                                                             ZetCsEmcpParserLastAlertReasonType_None)),
              Sent(2, "<Response><EndpointStatus><status><Ringing>false</Ringing><Alerting>false</Alerting>"
                      "</status></EndpointStatus></Response>"));
    // The whole line is matched, so field order and punctuation count. Flags and reasons appear as
    // numbers here, not as the words the document uses.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG,
                        "Constructing EndpointStatus Response (idNum:2, senderId:ep-1, conferenceId:, routerId:NULL, "
                        "ringing:0, lastRing:0, alerting:0, lastAlert:0)."),
              1u)
        << Lines(log, ZET_LOG_LEVEL_DEBUG);
    // Destructed within the test, while the fixture's allocator is still there to take the block
    // back.
    ZetStringDestruct(&empty);
}

// Walks through modes 0, 214, 204 and back to 0. The steps build on each other, because the mode
// stays set between calls and the capture collects messages until it is cleared.
TEST_F(EmcpTest, CompatibilityModesSelectTheVersionAndWhatJoinCarries) {
    auto version = [] { return std::string(ZetStringCStr(ZetCsEmcpGetVersion())); };
    // Makes a temporary ZetString for each question and keeps the answer in a bool, so the string
    // can be destructed before returning.
    auto compatible = [this](const char *text) {
        ZetString v;
        ZetStringConstructCStr(&v, text, allocator);
        const bool ok = ZetCsEmcpVersionIsCompatible(&v) != ZET_FALSE;
        ZetStringDestruct(&v);
        return ok;
    };
    ZetString sysVersion, external;
    ZetStringConstructCStr(&sysVersion, "1.6.2", allocator);
    ZetStringConstructCStr(&external, "198.51.100.4", allocator);
    // Passes the same arguments in each mode: version 1.6.2, an external address and a timeout of
    // 7. Differences between the documents therefore come from the mode alone.
    auto join = [&] {
        return Built(ZetCsEmcpJoinNotificationConstruct(&out, 1, &sender, &sysVersion, nullptr, nullptr, nullptr,
                                                        nullptr, &external, 7));
    };

    EXPECT_EQ(version(), "1.6.2");
    EXPECT_TRUE(compatible("1.6.2"));
    // Parts are compared as numbers and not as text: "1.06" reads as 1 and 6, which matches 1.6.2,
    // while "1.05" reads as 1 and 5 and does not. The third part is absent here and does not stand
    // in the way.
    EXPECT_TRUE(compatible("1.06"));
    EXPECT_FALSE(compatible("1.05"));
    EXPECT_FALSE(compatible(""));
    // A null version counts as incompatible, just like an empty one.
    EXPECT_FALSE(ZetCsEmcpVersionIsCompatible(nullptr));
    // The timeout of 7 is written as 20, whereas the 45 of the earlier builder test goes out
    // unchanged and a 0 writes no element.
    EXPECT_EQ(join(), Sent(1, "<Notification><Join><Version>1.6.2</Version><ExternalAddress>198.51.100.4"
                              "</ExternalAddress><HeartbeatTimeout>20</HeartbeatTimeout></Join></Notification>"));

    ZetLogCapture log;
    // An unknown mode is refused and the current one stays in force, which the version and mode
    // checks below confirm.
    EXPECT_FALSE(ZetCsEmcpSetCompatibilityMode(5));
    EXPECT_EQ(version(), "1.6.2");
    EXPECT_EQ(ZetCsEmcpGetCompatibilityMode(), 0u);
    EXPECT_TRUE(ZetCsEmcpSetCompatibilityMode(214));
    // Setting the mode that is already active succeeds but does not log again, hence a count of 1
    // after two calls.
    EXPECT_TRUE(ZetCsEmcpSetCompatibilityMode(214));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "EMCP compatibility mode set to 214."), 1u);
    EXPECT_EQ(ZetCsEmcpGetCompatibilityMode(), 214u);
    // Mode 214 writes "1.06" but goes on accepting 1.6.2, since both have the same first two
    // numbers.
    EXPECT_EQ(version(), "1.06");
    EXPECT_TRUE(compatible("1.6.2"));
    EXPECT_FALSE(compatible("1.05"));
    EXPECT_EQ(Built(ZetCsEmcpHeartbeatNotificationConstruct(&out, 7, &sender)),
              Sent(7, "<Notification><Heartbeat></Heartbeat></Notification>", "1.06"));
    // In this mode Join leaves out ExternalAddress and HeartbeatTimeout although both were passed,
    // and its inner Version follows the mode instead of the 1.6.2 argument.
    EXPECT_EQ(join(), Sent(1, "<Notification><Join><Version>1.06</Version></Join></Notification>", "1.06"));
    EXPECT_EQ(Built(ZetCsEmcpConnCheckNotificationConstruct(&out, 2, &sender)),
              Sent(2, "<Notification><ConnCheck></ConnCheck></Notification>", "1.06"));

    EXPECT_TRUE(ZetCsEmcpSetCompatibilityMode(204));
    EXPECT_EQ(version(), "1.05");
    // "1.5" and the mode's own "1.05" are the same numbers. A manager at 1.6.2 is now
    // incompatible.
    EXPECT_TRUE(compatible("1.5"));
    EXPECT_FALSE(compatible("1.6.2"));
    EXPECT_EQ(join(), Sent(1, "<Notification><Join><Version>1.05</Version></Join></Notification>", "1.05"));
    // Drops the messages of the mode changes above, so that the emptiness check covers the two
    // ConnCheck calls alone.
    log.clear();
    // Mode 204 has no ConnCheck: the builder returns null without logging, so a caller must not
    // take null for an error in this mode. The next call shows that the mode is looked at before
    // the arguments, because even null arguments are not reported.
    EXPECT_EQ(ZetCsEmcpConnCheckNotificationConstruct(&out, 2, &sender), nullptr);
    EXPECT_EQ(ZetCsEmcpConnCheckNotificationConstruct(nullptr, 2, nullptr), nullptr);
    EXPECT_TRUE(log.lines().empty());

    // Mode 0 brings the current version back, so a mode change can be undone without initializing
    // the module again.
    EXPECT_TRUE(ZetCsEmcpSetCompatibilityMode(0));
    EXPECT_EQ(version(), "1.6.2");
    ZetStringDestruct(&sysVersion);
    ZetStringDestruct(&external);
}

// A missing required argument gives null and one error naming the builder. Optional ones are not
// reported: in the Join call the null version is the fault, not the null strings after it.
TEST_F(EmcpTest, RequiredArgumentsAreChecked) {
    ZetLogCapture log;
    EXPECT_EQ(ZetCsEmcpHeartbeatNotificationConstruct(&out, 1, nullptr), nullptr);
    // The output string is a required parameter as well; the result is not allocated for a caller
    // who passes null.
    EXPECT_EQ(ZetCsEmcpStartUpdatesResponseConstruct(nullptr, 1, &sender, 0), nullptr);
    EXPECT_EQ(ZetCsEmcpAppEventNotificationConstruct(&out, 1, &sender, nullptr), nullptr);
    EXPECT_EQ(ZetCsEmcpJoinNotificationConstruct(&out, 1, &sender, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, 30),
              nullptr);
    EXPECT_EQ(ZetCsEmcpErrorConstruct(&out, 1, nullptr, 0), nullptr);
    // One comparison covers the five calls. An extra message, a missing one or a change in their
    // order makes it fail.
    EXPECT_EQ(Lines(log, ZET_LOG_LEVEL_ERROR),
              "EmcpHeartbeatNotificationConstruct failed - required parameters missing.\n"
              "EmcpStartUpdatesResponseConstruct failed - required parameters missing.\n"
              "EmcpAppEventNotificationConstruct failed - required parameters missing.\n"
              "EmcpJoinNotificationConstruct failed - required parameters missing.\n"
              "EmcpErrorConstruct failed - required parameters missing.\n");
}

// ---- Received documents

TEST_F(EmcpTest, CommandsReadThroughTheirGetters) {
    // One record is reused for the whole test. After a successful construct it owns a parsed tree
    // and must be destructed before the next one, or that tree would leak.
    ZetCsEmcpMessage message{};
    // The document text is a local that is gone once the lambda returns, so what the getters hand
    // out later must not point into it.
    auto construct = [&](const std::string &content) {
        const std::string text = Received(content);
        return ZetCsEmcpMessageConstruct(&message, text.data(), text.size()) != nullptr;
    };

    ASSERT_TRUE(construct("<Command><Connect><EndpointId>ep-1</EndpointId></Connect></Command>"));
    // The getters hand out pointers into the message. The test does not destruct them and reads
    // them before ZetCsEmcpMessageDestruct, after which they no longer hold.
    const ZetString *version = nullptr, *senderId = nullptr;
    uint32_t messageId = 0, kind = 0;
    ASSERT_TRUE(ZetCsEmcpMessageGetInfo(&message, &version, &senderId, &messageId, &kind));
    EXPECT_STREQ(ZetStringCStr(version), "1.6.2");
    EXPECT_STREQ(ZetStringCStr(senderId), "mgr");
    EXPECT_EQ(messageId, 41u);
    EXPECT_EQ(kind, ZET_CS_EMCP_KIND_COMMAND);
    // The subkind is the number of the command alternative. Connect is 1; the table at the end of
    // this test pins 2, 4, 6 and 9.
    EXPECT_EQ(message.subkind, 1u);
    const ZetString *endpointId = nullptr;
    ASSERT_TRUE(ZetCsEmcpMessageGetCommandConnect(&message, &endpointId));
    EXPECT_STREQ(ZetStringCStr(endpointId), "ep-1");
    ZetCsEmcpMessageDestruct(&message);

    ASSERT_TRUE(construct("<Command><JoinConf><ConferenceId>c9</ConferenceId><DisplayName>Ann</DisplayName>"
                          "<Resume>TRUE</Resume><RouterId>r</RouterId><RouterAddress>sip:r@example.org</RouterAddress>"
                          "<AppInfo>R2xpeA==</AppInfo></JoinConf></Command>"));
    // Left without values on purpose of the contract being checked: a successful getter sets each
    // of its outputs, using null for an optional element that is absent, such as RouterInfo here.
    const ZetString *conferenceId, *displayName, *routerId, *routerAddress, *routerInfo;
    const ZetDataBuffer *appInfo;
    ZetBool resume = ZET_FALSE;
    ASSERT_TRUE(ZetCsEmcpMessageGetCommandJoinConf(&message, &conferenceId, &displayName, &resume, &routerId,
                                                   &routerAddress, &routerInfo, &appInfo));
    EXPECT_STREQ(ZetStringCStr(conferenceId), "c9");
    EXPECT_STREQ(ZetStringCStr(displayName), "Ann");
    // The document says "TRUE", so this also shows that letter case does not matter.
    EXPECT_TRUE(resume);
    EXPECT_STREQ(ZetStringCStr(routerId), "r");
    ASSERT_NE(routerAddress, nullptr);
    EXPECT_STREQ(ZetStringCStr(routerAddress), "sip:r@example.org");
    EXPECT_EQ(routerInfo, nullptr);
    ASSERT_NE(appInfo, nullptr);
    // The decoded bytes are taken with their length, since a data buffer is not a C string and may
    // hold zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(appInfo->data), appInfo->length), "Glix");
    // Not the command it holds: every other getter refuses.
    EXPECT_FALSE(ZetCsEmcpMessageGetCommandConnect(&message, &endpointId));
    EXPECT_FALSE(ZetCsEmcpMessageGetCommandLeaveConf(&message));
    EXPECT_FALSE(ZetCsEmcpMessageGetAcknowledgementExit(&message));
    ZetCsEmcpMessageDestruct(&message);

    // "Resume" is true only for "true" in any letter case.
    for (const char *text : {"1", "yes", "", "truth"}) {
        ASSERT_TRUE(construct(std::string("<Command><JoinConf><ConferenceId>c</ConferenceId><DisplayName>d"
                                          "</DisplayName><Resume>") +
                              text + "</Resume><RouterId>r</RouterId></JoinConf></Command>"));
        // Starts from the opposite value, so a getter that forgot to write the flag would be
        // caught.
        resume = ZET_TRUE;
        ASSERT_TRUE(ZetCsEmcpMessageGetCommandJoinConf(&message, &conferenceId, &displayName, &resume, &routerId,
                                                       &routerAddress, &routerInfo, &appInfo));
        EXPECT_FALSE(resume) << text;
        EXPECT_EQ(routerAddress, nullptr);
        EXPECT_EQ(appInfo, nullptr);
        ZetCsEmcpMessageDestruct(&message);
    }

    ASSERT_TRUE(construct("<Command><StartRing><Source>Bob</Source><Duration>30</Duration></StartRing></Command>"));
    const ZetString *source;
    uint32_t duration = 0;
    // Its address serves as a non-null starting value. A null ringInfo afterwards proves that the
    // getter cleared it, not that it was null all along.
    const ZetDataBuffer unset{};
    const ZetDataBuffer *ringInfo = &unset;
    ASSERT_TRUE(ZetCsEmcpMessageGetCommandStartRing(&message, &source, &duration, &ringInfo));
    EXPECT_STREQ(ZetStringCStr(source), "Bob");
    EXPECT_EQ(duration, 30u);
    EXPECT_EQ(ringInfo, nullptr);
    ZetCsEmcpMessageDestruct(&message);

    ASSERT_TRUE(construct("<Command><StartRing><Source>Bob</Source></StartRing></Command>"));
    // The preset 5 has to be overwritten: a missing Duration reads as 0 and must not leave the
    // caller's old value standing.
    duration = 5;
    ASSERT_TRUE(ZetCsEmcpMessageGetCommandStartRing(&message, &source, &duration, &ringInfo));
    EXPECT_EQ(duration, 0u);
    ZetCsEmcpMessageDestruct(&message);

    // "AA==" decodes to a single zero byte. Read as a C string it would look empty, so the length
    // is what gets checked.
    ASSERT_TRUE(construct("<Command><StartAlert><Target>t</Target><AlertInfo>AA==</AlertInfo></StartAlert></Command>"));
    const ZetString *target;
    const ZetDataBuffer *alertInfo;
    ASSERT_TRUE(ZetCsEmcpMessageGetCommandStartAlert(&message, &target, &alertInfo));
    EXPECT_STREQ(ZetStringCStr(target), "t");
    ASSERT_NE(alertInfo, nullptr);
    EXPECT_EQ(alertInfo->length, 1u);
    ZetCsEmcpMessageDestruct(&message);

    ASSERT_TRUE(construct("<Command><StopAlert><ReasonCode>Busy</ReasonCode></StopAlert></Command>"));
    ZetCsEmcpParserStopAlertReasonType reason = 0;
    ASSERT_TRUE(ZetCsEmcpMessageGetCommandStopAlert(&message, &reason));
    EXPECT_EQ(reason, ZetCsEmcpParserStopAlertReasonType_Busy);
    ZetCsEmcpMessageDestruct(&message);

    // The names repeat: the outer AppMsg is the command and the inner one is its base64 payload.
    ASSERT_TRUE(construct("<Command><AppMsg><AppMsg>R2xpeA==</AppMsg></AppMsg></Command>"));
    const ZetDataBuffer *appMsg = nullptr;
    ASSERT_TRUE(ZetCsEmcpMessageGetCommandAppMsg(&message, &appMsg));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(appMsg->data), appMsg->length), "Glix");
    ZetCsEmcpMessageDestruct(&message);

    ASSERT_TRUE(construct("<Command><Reset><ResetType>reboot</ResetType></Reset></Command>"));
    ZetCsEmcpParserResetReasonType reset = 0;
    ASSERT_TRUE(ZetCsEmcpMessageGetCommandReset(&message, &reset));
    EXPECT_EQ(reset, ZetCsEmcpParserResetReasonType_reboot);
    ZetCsEmcpMessageDestruct(&message);

    // The commands without content: their element may even be absent of any content.
    struct Empty {
        // The self-closing form is built from this name, so the parser has to accept it even
        // though the builders write a start and end tag.
        const char *element;
        uint32_t subkind;
        // These getters have no outputs; their return value just says whether the message holds
        // that command.
        ZetBool (*get)(const ZetCsEmcpMessage *);
    } empties[] = {{"StartUpdates", 2, ZetCsEmcpMessageGetCommandStartUpdates},
                   {"LeaveConf", 4, ZetCsEmcpMessageGetCommandLeaveConf},
                   {"StopRing", 6, ZetCsEmcpMessageGetCommandStopRing},
                   {"EndpointStatus", 9, ZetCsEmcpMessageGetCommandEndpointStatus}};
    for (const Empty &e : empties) {
        ASSERT_TRUE(construct(std::string("<Command><") + e.element + "/></Command>")) << e.element;
        EXPECT_EQ(message.subkind, e.subkind);
        EXPECT_TRUE(e.get(&message)) << e.element;
        // Tries the other three getters on each message, twelve refusals in all, so two getters
        // that test for the same number cannot go unnoticed.
        for (const Empty &other : empties) {
            if (&other != &e) {
                EXPECT_FALSE(other.get(&message)) << e.element << " read as " << other.element;
            }
        }
        ZetCsEmcpMessageDestruct(&message);
    }
}

TEST_F(EmcpTest, AcknowledgementsReadWithTheirDefaults) {
    ZetCsEmcpMessage message{};
    // Adds the Acknowledgement element around the content, so the cases below state just the
    // answer inside it.
    auto construct = [&](const std::string &content) {
        const std::string text = Received("<Acknowledgement>" + content + "</Acknowledgement>");
        return ZetCsEmcpMessageConstruct(&message, text.data(), text.size()) != nullptr;
    };
    // Zero is not the OK code here, so the OK expected below can only have been written by the
    // getter.
    ZetCsEmcpParserRejectCodeType reject = 0;
    const ZetString *version, *session, *participant;

    ASSERT_TRUE(construct("<Join><Version>1.6.2</Version><SessionId>s7</SessionId></Join>"));
    // Any valid non-null address would do. The document has no ParticipantId, and the getter must
    // replace this pointer with null.
    participant = &message.root->SenderId;
    ASSERT_TRUE(ZetCsEmcpMessageGetAcknowledgementJoin(&message, &reject, &version, &session, &participant));
    EXPECT_EQ(reject, ZetCsEmcpParserRejectCodeType_OK);
    // Pins the number itself: OK is 3 in this enumeration, unlike the result codes, where OK is 0.
    // A zero-filled reject code therefore does not mean acceptance.
    EXPECT_EQ(reject, 3u);
    EXPECT_STREQ(ZetStringCStr(session), "s7");
    EXPECT_EQ(participant, nullptr);
    ZetCsEmcpMessageDestruct(&message);

    ASSERT_TRUE(construct("<Join><Version>1.6.2</Version><SessionId>s7</SessionId><ParticipantId>p</ParticipantId>"
                          "<RejectCode>WaitAuthorization</RejectCode></Join>"));
    ASSERT_TRUE(ZetCsEmcpMessageGetAcknowledgementJoin(&message, &reject, &version, &session, &participant));
    EXPECT_EQ(reject, ZetCsEmcpParserRejectCodeType_WaitAuthorization);
    ASSERT_NE(participant, nullptr);
    EXPECT_STREQ(ZetStringCStr(participant), "p");
    // A null output is refused even though the message is a Join acknowledgement, so the reject
    // code cannot be skipped by a caller.
    EXPECT_FALSE(ZetCsEmcpMessageGetAcknowledgementJoin(&message, nullptr, &version, &session, &participant));
    ZetCsEmcpMessageDestruct(&message);

    ZetCsEmcpParserHeartbeatStatusType status = 0;
    ASSERT_TRUE(construct("<Heartbeat></Heartbeat>"));
    ASSERT_TRUE(ZetCsEmcpMessageGetAcknowledgementHeartbeat(&message, &status));
    // The value a missing HeartbeatStatus reads as. It is not zero either, so the preset 0 shows
    // that the getter wrote it.
    EXPECT_EQ(status, 2u);
    ZetCsEmcpMessageDestruct(&message);
    ASSERT_TRUE(construct("<Heartbeat><HeartbeatStatus>Rejoin</HeartbeatStatus></Heartbeat>"));
    ASSERT_TRUE(ZetCsEmcpMessageGetAcknowledgementHeartbeat(&message, &status));
    EXPECT_EQ(status, ZetCsEmcpParserHeartbeatStatusType_Rejoin);
    ZetCsEmcpMessageDestruct(&message);

    // Starts at 1 because the default for a missing ResultCode is 0.
    ZetCsEmcpParserResultCodeType result = 1;
    ASSERT_TRUE(construct("<EndpointChanged/>"));
    ASSERT_TRUE(ZetCsEmcpMessageGetAcknowledgementEndpointChanged(&message, &result));
    EXPECT_EQ(result, 0u);
    // Both getters deliver the same result type, so the refusal has to come from the message's
    // subkind.
    EXPECT_FALSE(ZetCsEmcpMessageGetAcknowledgementAppEvent(&message, &result));
    ZetCsEmcpMessageDestruct(&message);
    ASSERT_TRUE(construct("<AppEvent><ResultCode>unknown</ResultCode></AppEvent>"));
    ASSERT_TRUE(ZetCsEmcpMessageGetAcknowledgementAppEvent(&message, &result));
    EXPECT_EQ(result, 1u);
    ZetCsEmcpMessageDestruct(&message);
    // Exit and ConnCheck acknowledgements carry no values, so their getters take just the message.
    ASSERT_TRUE(construct("<Exit></Exit>"));
    EXPECT_TRUE(ZetCsEmcpMessageGetAcknowledgementExit(&message));
    ZetCsEmcpMessageDestruct(&message);
    ASSERT_TRUE(construct("<ConnCheck></ConnCheck>"));
    EXPECT_TRUE(ZetCsEmcpMessageGetAcknowledgementConnCheck(&message));
    ZetCsEmcpMessageDestruct(&message);
}

TEST_F(EmcpTest, UnknownWordsAreKeptOrRefusedWhereTheyStand) {
    ZetCsEmcpMessage message{};
    ZetLogCapture log;
    auto construct = [&](const std::string &text) {
        return ZetCsEmcpMessageConstruct(&message, text.data(), text.size()) != nullptr;
    };

    // An unknown command is kept; its getters fail with their own text.
    ASSERT_TRUE(construct(Received("<Command><Dance><Steps>3</Steps></Dance></Command>")));
    // An unknown command gets the number 12, beyond the commands with a getter, and the message as
    // a whole is still accepted.
    EXPECT_EQ(message.subkind, 12u);
    // The element is kept as text, tags included, so it can still be logged or examined although
    // no getter fits it.
    EXPECT_STREQ(ZetStringCStr(ZetCsEmcpParserCommandGetUnparsed(&message.body.commands->command)),
                 "<Dance><Steps>3</Steps></Dance>");
    const ZetString *endpointId;
    EXPECT_FALSE(ZetCsEmcpMessageGetCommandConnect(&message, &endpointId));
    ZetCsEmcpMessageDestruct(&message);
    ASSERT_TRUE(construct(Received("<Acknowledgement><Later/></Acknowledgement>")));
    // Acknowledgements have their own numbering, in which an unknown one is 7. A subkind therefore
    // means something only together with the kind.
    EXPECT_EQ(message.subkind, 7u);
    EXPECT_FALSE(ZetCsEmcpMessageGetAcknowledgementExit(&message));
    ZetCsEmcpMessageDestruct(&message);
    // Responses, notifications and errors are classified; acting on them is the client's part.
    ASSERT_TRUE(construct(Received("<MessageError>SysError</MessageError>")));
    EXPECT_EQ(message.kind, ZET_CS_EMCP_KIND_MESSAGE_ERROR);
    // An error has no alternatives beneath it, so its subkind stays 0.
    EXPECT_EQ(message.subkind, 0u);
    ZetCsEmcpMessageDestruct(&message);
    ASSERT_TRUE(construct(Received("<Notification><Heartbeat/></Notification>")));
    EXPECT_EQ(message.kind, ZET_CS_EMCP_KIND_NOTIFICATION);
    EXPECT_EQ(message.subkind, 3u);
    ZetCsEmcpMessageDestruct(&message);
    // The log holds just the two refused getters. Accepting an unknown command or acknowledgement
    // is not an error in itself.
    EXPECT_EQ(Lines(log, ZET_LOG_LEVEL_ERROR), "EmcpMessageGetCommandConnect failed - wrong message type.\n"
                                               "EmcpMessageGetAcknowledgementExit failed - wrong message type.\n");
    log.clear();

    struct Refused {
        const char *what;
        // Holds the complete document and not just its content, because some cases break the
        // header or the root, which Received always writes correctly.
        std::string text;
        // The part after "EmcpMessageConstruct failed - ". It tells where the document was
        // stopped: in the parser, at the missing base information, or when the content was
        // classified.
        const char *error;
    } refused[] = {
        {"unknown content", Received("<Gossip>x</Gossip>"), "could not get message contents."},
        {"empty command", Received("<Command></Command>"), "could not get message contents."},
        {"no content", Received(""), "base information missing from message."},
        {"enumeration outside its list", Received("<MessageError>Oops</MessageError>"),
         "ZetCsEmcpParserMessageCreateFromXml failed."},
        {"Resume missing",
         Received("<Command><JoinConf><ConferenceId>c</ConferenceId><DisplayName>d</DisplayName><RouterId>r"
                  "</RouterId></JoinConf></Command>"),
         "ZetCsEmcpParserMessageCreateFromXml failed."},
        {"no MessageId", "<EmcpMessage><Version>1</Version><SenderId>m</SenderId><Notification><Exit/>"
                         "</Notification></EmcpMessage>",
         "ZetCsEmcpParserMessageCreateFromXml failed."},
        {"MessageId not a number", "<EmcpMessage><Version>1</Version><SenderId>m</SenderId><MessageId>x</MessageId>"
                                   "<Notification><Exit/></Notification></EmcpMessage>",
         "ZetCsEmcpParserMessageCreateFromXml failed."},
        {"another root", "<Emcp><Version>1</Version></Emcp>", "ZetCsEmcpParserMessageCreateFromXml failed."},
        {"not well formed", Received("<Command>"), "ZetCsEmcpParserMessageCreateFromXml failed."},
        {"empty text", "", "ZetCsEmcpParserMessageCreateFromXml failed."},
    };
    for (const Refused &r : refused) {
        log.clear();
        // A non-null marker that points to no real tree. The constructor must replace it with null
        // on failure without reading or releasing it, so that the record can be destructed or
        // reused afterwards.
        message.root = reinterpret_cast<ZetCsEmcpParserMessage *>(&message);
        EXPECT_FALSE(construct(r.text)) << r.what;
        EXPECT_EQ(message.root, nullptr) << r.what;
        const std::string errors = Lines(log, ZET_LOG_LEVEL_ERROR);
        // Equality, not a search: one refused document logs one error, with no second message from
        // a lower layer in this category.
        EXPECT_EQ(errors, std::string("EmcpMessageConstruct failed - ") + r.error + "\n") << r.what;
    }
    log.clear();
    // A null text is refused whatever length comes with it, and so is a null record in the next
    // call.
    EXPECT_EQ(ZetCsEmcpMessageConstruct(&message, nullptr, 3), nullptr);
    EXPECT_EQ(ZetCsEmcpMessageConstruct(nullptr, "x", 1), nullptr);
    EXPECT_EQ(Lines(log, ZET_LOG_LEVEL_ERROR), "EmcpMessageConstruct failed - required parameters missing.\n"
                                               "EmcpMessageConstruct failed - required parameters missing.\n");
    // An empty record is destructed without a word.
    log.clear();
    // A zero-filled record is a valid empty one: destructing it, or a null pointer, does nothing
    // and logs nothing. Cleanup code may therefore run without asking whether construction
    // succeeded.
    ZetCsEmcpMessage empty{};
    ZetCsEmcpMessageDestruct(&empty);
    ZetCsEmcpMessageDestruct(nullptr);
    EXPECT_TRUE(log.lines().empty());
}

// The root is recognized by its local name. Neither the prefix nor the namespace address has to
// match the protocol's, as the "urn:other" and "urn:x" variants show.
TEST_F(EmcpTest, DocumentsReadTheSameWithAnyRootPrefix) {
    const std::string body = "<Version>1.6.2</Version><SenderId>m</SenderId><MessageId>3</MessageId>"
                             "<Command><Connect><EndpointId>e</EndpointId></Connect></Command>";
    const std::string plain = "<EmcpMessage>" + body + "</EmcpMessage>";
    // Calls the parser directly, without the message record around it, so the tree belongs to the
    // test and must be given back with Destroy.
    ZetCsEmcpParserMessage *bare = ZetCsEmcpParserMessageCreateFromXml(plain.data(), plain.size(), allocator);
    ASSERT_NE(bare, nullptr);
    for (const std::string &text :
         {kRootOpen + body + kRootClose, "<m:EmcpMessage xmlns:m=\"urn:other\">" + body + "</m:EmcpMessage>",
          "<EmcpMessage xmlns=\"urn:x\">" + body + "</EmcpMessage>"}) {
        ZetCsEmcpParserMessage *other = ZetCsEmcpParserMessageCreateFromXml(text.data(), text.size(), allocator);
        ASSERT_NE(other, nullptr) << text;
        // Compares the content of the two trees, so the way the root was written must leave no
        // trace in what was read.
        EXPECT_TRUE(ZetCsEmcpParserMessageEqual(bare, other)) << text;
        ZetCsEmcpParserMessageDestroy(other);
    }
    // Written back bare or qualified; compact changes nothing.
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    // The first flag chooses the qualified root and the second the compact form. The two calls use
    // opposite values of both and differ in the root tags alone.
    ASSERT_TRUE(ZetCsEmcpParserMessageEncodeRoot(bare, ZET_FALSE, ZET_TRUE, &text));
    EXPECT_EQ(std::string(ZetStringCStr(&text)), "<EmcpMessage>" + body + "</EmcpMessage>");
    // Empties the string between the two encodings, so the second comparison sees one document and
    // not the remains of the first.
    ZetStringResize(&text, 0, '\0');
    ASSERT_TRUE(ZetCsEmcpParserMessageEncodeRoot(bare, ZET_TRUE, ZET_FALSE, &text));
    EXPECT_EQ(std::string(ZetStringCStr(&text)), kRootOpen + body + kRootClose);
    ZetStringDestruct(&text);
    ZetCsEmcpParserMessageDestroy(bare);
    // No text or no allocator gives null straight away; there is no fallback allocator at this
    // level.
    EXPECT_EQ(ZetCsEmcpParserMessageCreateFromXml(nullptr, 0, allocator), nullptr);
    EXPECT_EQ(ZetCsEmcpParserMessageCreateFromXml(body.data(), body.size(), nullptr), nullptr);
}

TEST_F(EmcpTest, AnExtraChildOfConnectIsItsOneKeptElement) {
    const std::string text = Received("<Command><Connect><EndpointId>e</EndpointId><Extra a=\"1\">x<y/></Extra>"
                                      "</Connect></Command>");
    ZetCsEmcpParserMessage *message = ZetCsEmcpParserMessageCreateFromXml(text.data(), text.size(), allocator);
    ASSERT_NE(message, nullptr);
    // Goes down from the content through its command to the Connect record. These pointers lead
    // into the tree, so they end with the Destroy call below.
    const ZetCsEmcpParserConnectCom *connect =
        ZetCsEmcpParserCommandGetConnect(&ZetCsEmcpParserContentGetCommand(&message->content)->command);
    ASSERT_NE(connect, nullptr);
    const ZetVector_ZetString *kept = ZetCsEmcpParserConnectComGetUnparsed(connect);
    ASSERT_NE(kept, nullptr);
    // The extra child counts once: the <y/> inside it stays part of its text and does not become a
    // second entry.
    ASSERT_EQ(kept->end - kept->begin, 1);
    const std::string extra = ZetStringCStr(kept->begin);
    // Checks the beginning and the inner text but not the exact wording, so the kept copy may
    // write its markup differently from the source.
    EXPECT_EQ(extra.substr(0, 6), "<Extra");
    EXPECT_NE(extra.find("x"), std::string::npos);
    ZetCsEmcpParserMessageDestroy(message);
    // An unknown content parses as the sixth alternative.
    const std::string gossip = Received("<Gossip>x</Gossip>");
    message = ZetCsEmcpParserMessageCreateFromXml(gossip.data(), gossip.size(), allocator);
    ASSERT_NE(message, nullptr);
    // The parser keeps this document, while ZetCsEmcpMessageConstruct refuses the same text with
    // "could not get message contents." The strictness about unknown content lies in the upper
    // layer.
    EXPECT_EQ(message->content.kind, 6u);
    ZetCsEmcpParserMessageDestroy(message);
}

// ---- Failing allocations

struct FailureCase {
    // Names the builder in the failure messages, since the loop runs the same checks for all the
    // cases.
    const char *what;
    // Takes the output string so that the loop can hand in a fresh one for each failing
    // allocation.
    std::function<ZetString *(ZetString *)> build;
    std::vector<std::string> texts; // every text the builder may log, in its words
};

// Lets allocation 0, 1, 2 and so on fail in each builder, until one run gets through without
// reaching the failing one. A failed run must return null, log one known error and leave no block
// behind.
TEST_F(EmcpTest, EachBuilderNamesItsFailingStep) {
    ZetString conference, version, address;
    ZetStringConstructCStr(&conference, "c", allocator);
    ZetStringConstructCStr(&version, "1.6.2", allocator);
    ZetStringConstructCStr(&address, "a", allocator);
    const uint8_t bytes[] = {1, 2, 3};
    ZetDataBuffer data;
    ZetDataBufferConstruct(&data, bytes, sizeof bytes, allocator);
    const ZetString *s = &sender;
    // Lists a builder's own steps first and then the five steps of the shared response or
    // notification path. That order is relied on at the end of the loop, which counts back from
    // the last text.
    auto tail = [](const char *op, std::vector<std::string> steps, bool notification) {
        std::vector<std::string> texts;
        for (const std::string &step : steps)
            texts.push_back(std::string(op) + " failed - " + step + " failed.");
        // The two shared paths word their steps differently: the response texts carry the ZetCs
        // prefix and the notification texts do not. They are compared letter for letter, so the
        // lists cannot be merged.
        const std::vector<std::string> common =
            notification ? std::vector<std::string>{"EmcpNotificationConstruct failed - EmcpParserNotificationsConstruct failed.",
                                                    "EmcpNotificationConstruct failed - EmcpParserContentConstructNotification failed.",
                                                    "EmcpNotificationConstruct failed - EmcpParserMessageConstructWithString_ failed.",
                                                    "EmcpNotificationConstruct failed - StringConstructDefault failed.",
                                                    "EmcpNotificationConstruct failed - EmcpParserMessageEncodeRoot failed."}
                         : std::vector<std::string>{"EmcpResponseConstruct failed - ZetCsEmcpParserResponsesConstruct failed.",
                                                    "EmcpResponseConstruct failed - ZetCsEmcpParserContentConstructResponse failed.",
                                                    "EmcpResponseConstruct failed - ZetCsEmcpParserMessageConstructWithString_ failed.",
                                                    "EmcpResponseConstruct failed - StringConstructDefault failed.",
                                                    "EmcpResponseConstruct failed - ZetCsEmcpParserMessageEncodeRoot failed."};
        texts.insert(texts.end(), common.begin(), common.end());
        return texts;
    };
    // The lambdas capture the strings and the buffer by reference, so the cases have to run before
    // those are destructed at the end of the test.
    const FailureCase cases[] = {
        {"Connect", [&](ZetString *o) { return ZetCsEmcpConnectResponseConstruct(o, 1, s, ZET_TRUE); },
         tail("EmcpConnectResponseConstruct",
              {"ZetCsEmcpParserConnectRespConstruct", "ZetCsEmcpParserResponseConstructConnect"}, false)},
        {"JoinConf", [&](ZetString *o) { return ZetCsEmcpJoinConfResponseConstruct(o, 1, s, 1); },
         tail("EmcpJoinConfResponseConstruct",
              {"ZetCsEmcpParserJoinConfRespConstruct", "ZetCsEmcpParserJoinConfRespSetResultCode",
               "ZetCsEmcpParserResponseConstructJoinConf"},
              false)},
        {"EndpointStatus",
         [&](ZetString *o) {
             // Both ids are given and both reasons are non-zero, so the setters for the optional
             // members run too and their allocations take a turn at failing.
             return ZetCsEmcpEndpointStatusResponseConstruct(o, 1, s, &conference, &conference, ZET_TRUE, 1, ZET_TRUE,
                                                             1);
         },
         tail("EmcpEndpointStatusResponseConstruct",
              {"ZetCsEmcpParserEndpointStatusTypeConstruct",
               "ZetCsEmcpParserEndpointStatusTypeSetConferenceIdWithString_",
               "ZetCsEmcpParserEndpointStatusTypeSetRouterIdWithString_", "ZetCsEmcpParserEndpointStatusTypeSetLastRing",
               "ZetCsEmcpParserEndpointStatusTypeSetLastAlert", "ZetCsEmcpParserEndpointStatusRespConstruct",
               "ZetCsEmcpParserResponseConstructEndpointStatus"},
              false)},
        {"AppMsg", [&](ZetString *o) { return ZetCsEmcpAppMsgResponseConstruct(o, 1, s, 1, &data); },
         tail("EmcpAppMsgResponseConstruct",
              {"ZetCsEmcpParserAppMsgRespConstruct", "ZetCsEmcpParserAppMsgRespSetResultCode",
               "ZetCsEmcpParserAppMsgRespSetResultData", "ZetCsEmcpParserResponseConstructAppMsg"},
              false)},
        {"Join",
         [&](ZetString *o) {
             // Each optional member is given, because a member left out would skip its setter and
             // the failure path behind it.
             return ZetCsEmcpJoinNotificationConstruct(o, 1, s, &version, &address, &address, &address, &address,
                                                       &address, 30);
         },
         tail("EmcpJoinNotificationConstruct",
              {"ZetCsEmcpParserJoinNotConstructWithString_", "ZetCsEmcpParserJoinNotSetLocalAddressWithString_",
               "ZetCsEmcpParserJoinNotSetSessionIdWithString_", "ZetCsEmcpParserJoinNotSetEndpointNameWithString_",
               "ZetCsEmcpParserJoinNotSetLocationTagWithString_",
               "ZetCsEmcpParserJoinNotSetExternalAddressWithString_", "ZetCsEmcpParserJoinNotSetHeartbeatTimeout",
               "ZetCsEmcpParserNotificationConstructJoin"},
              true)},
        {"Heartbeat", [&](ZetString *o) { return ZetCsEmcpHeartbeatNotificationConstruct(o, 1, s); },
         tail("EmcpHeartbeatNotificationConstruct",
              {"ZetCsEmcpParserHeartbeatNotConstruct", "ZetCsEmcpParserNotificationConstructHeartbeat"}, true)},
        {"EndpointChanged",
         [&](ZetString *o) {
             return ZetCsEmcpEndpointChangedNotificationConstruct(o, 1, s, &conference, &conference, ZET_FALSE, 2,
                                                                  ZET_FALSE, 0);
         },
         tail("EmcpEndpointChangedNotificationConstruct",
              {"ZetCsEmcpParserEndpointStatusTypeConstruct",
               "ZetCsEmcpParserEndpointStatusTypeSetConferenceIdWithString_",
               "ZetCsEmcpParserEndpointStatusTypeSetRouterIdWithString_", "ZetCsEmcpParserEndpointStatusTypeSetLastRing",
               "ZetCsEmcpParserEndpointStatusTypeSetLastAlert", "ZetCsEmcpParserEndpointChangedNotConstruct",
               "ZetCsEmcpParserNotificationConstructEndpointChanged"},
              true)},
        {"AppEvent", [&](ZetString *o) { return ZetCsEmcpAppEventNotificationConstruct(o, 1, s, &data); },
         tail("EmcpAppEventNotificationConstruct",
              {"ZetCsEmcpParserAppEventNotConstruct", "ZetCsEmcpParserNotificationConstructAppEvent"}, true)},
        {"Error", [&](ZetString *o) { return ZetCsEmcpErrorConstruct(o, 1, s, 7); },
         {"EmcpErrorConstruct failed - EmcpParserContentConstructMessageError failed.",
          "EmcpErrorConstruct failed - EmcpParserMessageConstructWithString_ failed.",
          "EmcpErrorConstruct failed - StringConstructDefault failed.",
          "EmcpErrorConstruct failed - EmcpParserMessageEncodeRoot failed."}},
    };
    // Taken after the inputs are built. Their blocks stay alive during the loop, so the count to
    // return to is this one and not zero.
    const size_t baseline = allocator.liveBlocks();
    for (const FailureCase &c : cases) {
        std::set<std::string> seen;
        // There is no upper limit because the number of allocations is not known. If a builder
        // makes five, runs 0 to 4 fail and run 5 succeeds and leaves the loop.
        for (size_t failAt = 0;; ++failAt) {
            // Passes requests on to the fixture's allocator, which is why that allocator's block
            // count shows what a failed build left behind.
            ZetFailAtAllocator failing(allocator, failAt);
            ZetCsEmcpSetAllocatorForTest(failing);
            ZetLogCapture log;
            ZetString written;
            ZetString *result = c.build(&written);
            // Put back before the checks: an ASSERT could leave the test from here on, and the
            // module must not keep a pointer to an allocator that lives for this pass alone.
            ZetCsEmcpSetAllocatorForTest(nullptr);
            std::vector<ZetLogCapture::Entry> entries;
            for (const ZetLogCapture::Entry &e : log.entries())
                if (e.level == ZET_LOG_LEVEL_ERROR)
                    entries.push_back(e);
            // The failing allocation was not reached, so this was an undisturbed build. It must
            // succeed without an error, and there is nothing further to try for this builder.
            if (!failing.failed()) {
                ASSERT_NE(result, nullptr) << c.what;
                // Destructed inside this pass, while the allocator the text was built with still
                // exists.
                ZetStringDestruct(&written);
                EXPECT_TRUE(entries.empty()) << c.what;
                break;
            }
            EXPECT_EQ(result, nullptr) << c.what << " with allocation " << failAt << " failing";
            // An assertion and not an expectation, because the next check reads the first entry.
            ASSERT_EQ(entries.size(), 1u) << c.what << " with allocation " << failAt << " failing";
            // Any text from the case's list will do, since which step an allocation belongs to is
            // not fixed here. A text from another builder is not accepted.
            EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), entries[0].message), c.texts.end())
                << c.what << ": " << entries[0].message;
            seen.insert(entries[0].message);
            // A failure halfway has to release what the earlier steps had built, including records
            // already moved into a larger one.
            EXPECT_EQ(allocator.liveBlocks(), baseline) << c.what << " left blocks after allocation " << failAt << " failed";
        }
        // The document's own copy and its writing always allocate.
        EXPECT_EQ(seen.count(c.texts.back()), 1u) << c.what;
        // The third text from the end is the step that constructs the message with the sender's
        // string, in the shared lists as well as in the shorter Error list. The remaining texts
        // are permitted but need not turn up.
        EXPECT_EQ(seen.count(c.texts[c.texts.size() - 3]), 1u) << c.what;
    }
    for (ZetString *str : {&conference, &version, &address})
        ZetStringDestruct(str);
    ZetDataBufferDestruct(&data);
}

// ---- Outside readers and random records

std::vector<std::string> EveryBuiltDocument(ZetString *sender) {
    std::vector<std::string> documents;
    ZetString out, text;
    // Characters that need escaping, so the outside readers would stumble over a builder that
    // wrote them raw.
    ZetStringConstructCStr(&text, "a&b<c>\"d\"", sender->allocator);
    // Bytes that are not text, among them 0 and 255. As base64 they are "AP8H", three bytes
    // filling four characters without padding.
    const uint8_t bytes[] = {0, 255, 7};
    ZetDataBuffer data;
    ZetDataBufferConstruct(&data, bytes, sizeof bytes, sender->allocator);
    // Copies the text and destructs the string, so the one output can serve the next builder. A
    // null result is recorded as a failure and skipped, and the other documents are still
    // collected.
    auto keep = [&](ZetString *built) {
        EXPECT_NE(built, nullptr);
        if (built != nullptr) {
            documents.push_back(ZetStringCStr(built));
            ZetStringDestruct(built);
        }
    };
    keep(ZetCsEmcpConnectResponseConstruct(&out, 1, sender, ZET_FALSE));
    // Code 0 gives the form without ResultCode and code 1 the form with it, so the schema is tried
    // on both. The AppMsg response adds its data in the second round.
    for (uint32_t code : {0u, 1u}) {
        keep(ZetCsEmcpStartUpdatesResponseConstruct(&out, 2, sender, code));
        keep(ZetCsEmcpJoinConfResponseConstruct(&out, 2, sender, code));
        keep(ZetCsEmcpLeaveConfResponseConstruct(&out, 2, sender, code));
        keep(ZetCsEmcpStartRingResponseConstruct(&out, 2, sender, code));
        keep(ZetCsEmcpStopRingResponseConstruct(&out, 2, sender, code));
        keep(ZetCsEmcpStartAlertResponseConstruct(&out, 2, sender, code));
        keep(ZetCsEmcpStopAlertResponseConstruct(&out, 2, sender, code));
        keep(ZetCsEmcpResetResponseConstruct(&out, 2, sender, code));
        keep(ZetCsEmcpAppMsgResponseConstruct(&out, 3, sender, code, code ? &data : nullptr));
    }
    keep(ZetCsEmcpEndpointStatusResponseConstruct(&out, 4, sender, &text, &text, ZET_TRUE, 4, ZET_TRUE, 1));
    keep(ZetCsEmcpEndpointStatusResponseConstruct(&out, 4, sender, nullptr, nullptr, ZET_FALSE, 0, ZET_FALSE, 0));
    keep(ZetCsEmcpJoinNotificationConstruct(&out, 5, sender, &text, &text, &text, &text, &text, &text, 3));
    keep(ZetCsEmcpExitNotificationConstruct(&out, 6, sender));
    keep(ZetCsEmcpHeartbeatNotificationConstruct(&out, 7, sender));
    // Depends on the compatibility mode: in mode 204 this builder returns null and keep would
    // report it.
    keep(ZetCsEmcpConnCheckNotificationConstruct(&out, 8, sender));
    keep(ZetCsEmcpEndpointChangedNotificationConstruct(&out, 9, sender, &text, nullptr, ZET_TRUE, 2, ZET_FALSE, 0));
    keep(ZetCsEmcpAppEventNotificationConstruct(&out, 10, sender, &data));
    // Covers the error values 0 to 8, nine documents, so each word written for them is checked
    // against the schema's list.
    for (uint32_t error = 0; error <= 8; ++error)
        keep(ZetCsEmcpErrorConstruct(&out, 11, sender, error));
    ZetStringDestruct(&text);
    ZetDataBufferDestruct(&data);
    return documents;
}

TEST_F(EmcpTest, EveryBuiltDocumentValidatesAndIsOneLine) {
    const std::vector<std::string> documents = EveryBuiltDocument(&sender);
    for (const std::string &d : documents) {
        // Holds although the inputs contain markup characters and binary data: neither escaping
        // nor base64 may break a line.
        EXPECT_EQ(d.find('\n'), std::string::npos) << d;
        EXPECT_EQ(d.find("/>"), std::string::npos) << d;
        // A search backwards from position 0 can match at the start alone, so this asks whether
        // the document begins with the root tag.
        EXPECT_EQ(d.rfind(kRootOpen, 0), 0u) << d;
    }
    // The first half of the result is the tool's exit status and the second its output, which is
    // shown when the check fails.
    auto lint = ZetRunToolOnDocuments(documents, "xmllint --noout --schema " + kSchema);
    EXPECT_EQ(lint.first, 0) << lint.second;
    // The checker is not lenient: a document without its MessageId fails it.
    lint = ZetRunToolOnDocuments({kRootOpen + "<Version>1</Version><SenderId>e</SenderId><Notification><Exit></Exit>"
                                              "</Notification>" + kRootClose},
                                 "xmllint --noout --schema " + kSchema);
    // If this passed with status 0, the success above would prove nothing, for instance because
    // the schema was not applied.
    EXPECT_NE(lint.first, 0) << lint.second;
    // Python's reader sees the root's local name in our namespace.
    auto python = ZetRunToolOnDocuments(
        documents,
        "python3 -c 'import sys, xml.etree.ElementTree as E\n"
        "for p in sys.argv[1:]:\n"
        "    uri, name = E.parse(p).getroot().tag[1:].split(\"}\")\n"
        "    assert name == \"EmcpMessage\" and uri.endswith(\"/ZetCsEmcpParser.xsd\"), (uri, name)\n"
        "print(\"ok\", len(sys.argv) - 1)'");
    // ElementTree gives a qualified name as {uri}name. The script drops the first brace and splits
    // at the second, and a failed assertion there ends Python with a non-zero status.
    EXPECT_EQ(python.first, 0) << python.second;
    // The count is part of the check: the first argument is Python's own "-c", so one is taken
    // off, and 36 documents must print "ok 36". A reader that was given no files would be noticed.
    EXPECT_EQ(python.second, "ok " + std::to_string(documents.size()) + "\n");
}

// The test fill stops adding optional members three levels down; EMCP records sit
// five deep under the root, so whole messages are filled from further up.
constexpr int kWholeEmcpMessage = -3;

TEST_F(EmcpTest, RandomMessagesSurviveWriteAndParse) {
    // A fixed seed repeats the same engine sequence in each run, so a failing message can be
    // produced again.
    std::mt19937 random(117);
    std::vector<std::string> documents;
    // Stops after the first failing message, because later ones would mostly bury the document
    // that matters.
    for (int i = 0; i < 300 && !HasFailure(); ++i) {
        auto *message = static_cast<ZetCsEmcpParserMessage *>(ZetXsdGen::Create<ZetCsEmcpParserMessage>(allocator));
        const bool kept = i % 2 == 0;
        ZetCsEmcpParserTestRandom::Fill(message, random, kWholeEmcpMessage, kept);
        // The same record is written with the bare and with the qualified root, and both texts
        // must parse back to an equal one.
        for (ZetBool qualified : {ZET_FALSE, ZET_TRUE}) {
            ZetString text;
            ZetStringConstructDefault(&text, allocator);
            ASSERT_TRUE(ZetCsEmcpParserMessageEncodeRoot(message, qualified, ZET_FALSE, &text));
            ZetCsEmcpParserMessage *back =
                ZetCsEmcpParserMessageCreateFromXml(ZetStringCStr(&text), ZetStringLength(&text), allocator);
            ASSERT_NE(back, nullptr) << ZetStringCStr(&text);
            // Equality is judged on the records and not on the text, so a member lost in writing
            // or in parsing shows up either way.
            EXPECT_TRUE(ZetCsEmcpParserMessageEqual(back, message)) << ZetStringCStr(&text);
            ZetCsEmcpParserMessageDestroy(back);
            // The schema is tried on messages filled with the flag off and written with the
            // qualified root. That is the odd passes, 150 documents when the loop runs to its end.
            if (qualified && !kept)
                documents.push_back(ZetStringCStr(&text));
            ZetStringDestruct(&text);
        }
        ZetCsEmcpParserMessageDestroy(message);
    }
    auto lint = ZetRunToolOnDocuments(documents, "xmllint --noout --schema " + kSchema);
    EXPECT_EQ(lint.first, 0) << lint.second;
}

// Pastes the record's name into its schema constant and its Serialize function and passes the name
// as text for messages. The record needs both, along with a Fill that accepts it, and the macro
// works inside EmcpTest tests only, since it uses the fixture's allocator.
#define EMCP_ROUND_TRIP(T)                                                                                                 \
    ZetExpectRoundTrips<T>(allocator, &ZetCsEmcpParserTestRandom::k##T##Schema, #T, T##Serialize,                  \
                           ZetCsEmcpParserTestRandom::Fill, 40, 1170)

TEST_F(EmcpTest, EveryRecordSurvivesWriteAndParse) {
    // Starts with the whole message and goes on to single records. Filled as roots of their own,
    // these get their optional members without the depth limit that matters for whole messages.
    EMCP_ROUND_TRIP(ZetCsEmcpParserMessage);
    EMCP_ROUND_TRIP(ZetCsEmcpParserCommands);
    EMCP_ROUND_TRIP(ZetCsEmcpParserResponses);
    EMCP_ROUND_TRIP(ZetCsEmcpParserNotifications);
    EMCP_ROUND_TRIP(ZetCsEmcpParserAcknowledgements);
    EMCP_ROUND_TRIP(ZetCsEmcpParserJoinConfCom);
    EMCP_ROUND_TRIP(ZetCsEmcpParserStartRingCom);
    EMCP_ROUND_TRIP(ZetCsEmcpParserStartAlertCom);
    EMCP_ROUND_TRIP(ZetCsEmcpParserEndpointStatusType);
    EMCP_ROUND_TRIP(ZetCsEmcpParserAppMsgResp);
    EMCP_ROUND_TRIP(ZetCsEmcpParserJoinNot);
    EMCP_ROUND_TRIP(ZetCsEmcpParserJoinAck);
    EMCP_ROUND_TRIP(ZetCsEmcpParserHeartbeatAck);
}

#undef EMCP_ROUND_TRIP

} // namespace
