// Conference data messages: the documents written (byte for byte where fixed, and
// judged by xmllint and Python's ElementTree), what a router's documents read as,
// the tables and entry lists per kind, the vocabularies, and the failure of each
// step when allocations fail in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "ZetCsConfDataParserTestRandom.h"
#include "conference-server/ZetCsConfDataMessage.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetGeneratedRoundTrip.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"
#include "xml/ZetXsdParser.h"

namespace {

// Written documents put this prefix and namespace on the root and leave the elements below it
// without a prefix. The expected texts are compared byte for byte, so a change to either breaks
// every test that builds on it. The parser also takes a root without prefix or namespace, as
// PeerTextsReadAsTheirRulesSay shows.
const std::string kOpen =
    "<ZetCsConfDataParser:ConfDataMessage xmlns:ZetCsConfDataParser=\"http://norvu.example/ZetCsConfDataParser.xsd\">";
const std::string kClose = "</ZetCsConfDataParser:ConfDataMessage>";
const std::string kConfDataSchema = ZET_SCHEMA_DIR "/ZetCsConfDataParser.xsd";

// Brings up the libraries for each test and owns the camera list and the strings the tests pass by
// pointer. Text() results stay valid until TearDown, so a test may hand them to an add call
// without freeing them.
class ConfDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs on a library
        // that did not start. The start order is utilities, system layer, XML, and TearDown undoes
        // it in reverse.
        ASSERT_TRUE(ZetUtilsInitialize());
        ASSERT_TRUE(ZetOsInitialize());
        ASSERT_TRUE(ZetXmlInitialize());
        ASSERT_NE(ZetLogRegisterCategory("ZetCsConfData", "Conference Data"), ZET_LOG_CATEGORY_INVALID);
        ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&cameras, ZetAllocatorGetDefault());
    }
    void TearDown() override {
        // The list and the strings go first because they hold memory from the default allocator,
        // which must be given back while the libraries are still up.
        ZetVector_ZetCsConfDataParserCameraTypeDestruct(&cameras);
        for (ZetString &t : texts)
            ZetStringDestruct(&t);
        ZetXmlUninitialize();
        ZetOsUninitialize();
        ZetUtilsUninitialize();
    }

    // The returned pointer refers to an element of the deque. Adding at the end of a deque does
    // not move the elements already there, which calls with several Text() arguments depend on. In
    // a std::vector a later Text() could move the strings and leave the earlier pointers dangling.
    ZetString *Text(const char *t) {
        texts.emplace_back();
        ZetStringConstructCStr(&texts.back(), t, ZetAllocatorGetDefault());
        return &texts.back();
    }
    // The encoded ZetString is copied into a std::string and destructed here, so callers have
    // nothing to free. A failed encoding comes back as "(failed)", which equals no expected
    // document and so shows up in the comparison.
    static std::string Encode(const ZetCsConfDataParserMessage *message) {
        ZetString text;
        if (ZetCsConfDataMessageEncodeToXml(&text, message) == nullptr)
            return "(failed)";
        std::string written = ZetStringCStr(&text);
        ZetStringDestruct(&text);
        return written;
    }
    // Gives null when the text is refused. Otherwise the caller owns the message and frees it with
    // ZetCsConfDataMessageDelete.
    static ZetCsConfDataParserMessage *Parse(const std::string &text) {
        return ZetCsConfDataMessageCreateFromXml(text.data(), text.size());
    }

    ZetCsConfDataCameraList cameras{};
    std::deque<ZetString> texts;

};

// The three header elements in the order they are written. The version is the one
// ZetCsConfDataMessageConstruct puts in, and the id is in decimal. For example Header(3, "Pub")
// gives a MessageId of 3 and a MessageType of Pub.
std::string Header(uint32_t id, const char *type) {
    return "<Version>1.0.1.0</Version><MessageId>" + std::to_string(id) + "</MessageId><MessageType>" + type +
           "</MessageType>";
}

TEST_F(ConfDataTest, AConstructedMessageHoldsItsHeaderOnly) {
    ZetCsConfDataParserMessage message;
    // The type is passed as a bare 1, which has to come out as Pub in the text and from the
    // getter. No table has been added, so the closing tag must follow the header directly.
    ASSERT_NE(ZetCsConfDataMessageConstruct(&message, 7, 1), nullptr);
    EXPECT_EQ(Encode(&message), kOpen + "<Version>1.0.1.0</Version><MessageId>7</MessageId><MessageType>Pub"
                                        "</MessageType>" + kClose);
    EXPECT_EQ(ZetCsConfDataMessageGetType(&message), ZetCsConfDataParserMessageTypes_Pub);
    ZetCsConfDataMessageDestruct(&message);
    // A null target is answered with null, so the result of Construct can be used as the success
    // check.
    EXPECT_EQ(ZetCsConfDataMessageConstruct(nullptr, 7, 1), nullptr);
}

TEST_F(ConfDataTest, CameraEntriesWriteWhatWasGiven) {
    // The optional arguments are name, type, control, source, status and URI, in that order. Null
    // leaves the element out. An empty name is still written as an empty CameraName, while an
    // empty URI is dropped, so the expected text has no ParticipantUri for p1.
    ASSERT_TRUE(ZetCsConfDataMessageCameraListAdd(&cameras, ZetCsConfDataParserItemType_Add, Text("p1"), Text("c1"),
                                                  Text(""), nullptr, Text("pan tilt"), nullptr, Text("Ready"),
                                                  Text("")));
    ASSERT_TRUE(ZetCsConfDataMessageCameraListAdd(&cameras, ZetCsConfDataParserItemType_Remove, Text("p&2"),
                                                  Text("c2"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  Text("sip:p2@example.org")));
    EXPECT_EQ(ZetCsConfDataMessageCameraListGetSize(&cameras), 2u);
    ZetCsConfDataParserMessage message;
    ZetCsConfDataMessageConstruct(&message, 3, ZetCsConfDataParserMessageTypes_Pub);
    ASSERT_TRUE(ZetCsConfDataMessageAddCameraTable(&message, ZET_TRUE, &cameras));
    // The ampersand in "p&2" is escaped in the document only; the entry in the message keeps the
    // plain text, as the last read below confirms.
    EXPECT_EQ(Encode(&message),
              kOpen + Header(3, "Pub") +
                  "<CameraTable><Full>true</Full><Updates><Cameras><InfoType>Add</InfoType><AltId>p1</AltId>"
                  "<CameraId>c1</CameraId><CameraName></CameraName><CameraControl>pan tilt</CameraControl>"
                  "<CameraStatus>Ready</CameraStatus></Cameras><Cameras><InfoType>Remove</InfoType><AltId>p&amp;2"
                  "</AltId><CameraId>c2</CameraId><ParticipantUri>sip:p2@example.org</ParticipantUri></Cameras>"
                  "</Updates></CameraTable>" + kClose);
    // A second camera table is refused without a word; the first stays.
    ZetCsConfDataCameraList other;
    ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&other, ZetAllocatorGetDefault());
    // The bare 2 is the Add item type. Across these tests 0 is written as Remove, 1 as Change and
    // 2 as Add.
    ZetCsConfDataMessageCameraListAdd(&other, 2, Text("x"), Text("y"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
    // The capture stays active to the end of the test, so the error count further down covers
    // everything logged from here on.
    ZetLogCapture log;
    EXPECT_FALSE(ZetCsConfDataMessageAddCameraTable(&message, ZET_FALSE, &other));
    EXPECT_TRUE(log.lines().empty());
    ZetCsConfDataCameraList *inMessage = nullptr;
    ASSERT_TRUE(ZetCsConfDataMessageGetCameraTable(&message, &inMessage));
    // Two entries show that the first table is still there, since the refused one held a single
    // entry. The Full flag tells the same: it reads true although the second call passed false.
    EXPECT_EQ(ZetCsConfDataMessageCameraListGetSize(inMessage), 2u);
    ZetBool full = ZET_FALSE;
    EXPECT_TRUE(ZetCsConfDataMessageGetCameraTableFull(&message, &full));
    EXPECT_TRUE(full);
    // Other tables are absent: Full says so silently, the list getter logs.
    EXPECT_FALSE(ZetCsConfDataMessageGetRouterTableFull(&message, &full));
    ZetCsConfDataRouterList *routers = nullptr;
    EXPECT_FALSE(ZetCsConfDataMessageGetRouterTable(&message, &routers));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ConfDataMessageGetRouterTable failed - no router table in message."),
              1u);
    // Reading back what the message holds.
    ZetCsConfDataParserItemType info = 9;
    const ZetString *alt, *id, *name, *type, *control, *source, *status, *uri;
    ASSERT_TRUE(ZetCsConfDataMessageCameraListGet(inMessage, 0, &info, &alt, &id, &name, &type, &control, &source,
                                                  &status, &uri));
    EXPECT_EQ(info, ZetCsConfDataParserItemType_Add);
    EXPECT_STREQ(ZetStringCStr(id), "c1");
    // An empty name reads back as a present, empty string, while arguments that were null read
    // back as null. The URI was given as empty and still reads as null, in line with its absence
    // from the document.
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(ZetStringCStr(name), "");
    EXPECT_EQ(type, nullptr);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(uri, nullptr);
    // Index 2 is one past the two entries. The outputs after the camera id may be null when the
    // caller has no use for them.
    EXPECT_FALSE(ZetCsConfDataMessageCameraListGet(inMessage, 2, &info, &alt, &id, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr));
    EXPECT_TRUE(ZetCsConfDataMessageCameraListRemove(inMessage, 0));
    // After the first removal one entry is left, so index 1 is now out of range. The entry p&2 has
    // moved down to index 0, where the next read finds it.
    EXPECT_FALSE(ZetCsConfDataMessageCameraListRemove(inMessage, 1));
    ASSERT_TRUE(ZetCsConfDataMessageCameraListGet(inMessage, 0, &info, &alt, &id, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr));
    EXPECT_STREQ(ZetStringCStr(alt), "p&2");
    // The refused add left this list with the caller, who still has to destruct it.
    ZetVector_ZetCsConfDataParserCameraTypeDestruct(&other);
    ZetCsConfDataMessageDestruct(&message);
}

TEST_F(ConfDataTest, RecorderEntriesShareTheCameraShape) {
    ZetCsConfDataRecorderList recorders;
    ZetVector_ZetCsConfDataParserRecorderTypeConstructDefault(&recorders, ZetAllocatorGetDefault());
    // The arguments come in the same order as for cameras. Type, control and URI are null here,
    // and the expected document has no elements for them.
    ASSERT_TRUE(ZetCsConfDataMessageRecorderListAdd(&recorders, 1, Text("p"), Text("r"), Text("Rec"), nullptr,
                                                    nullptr, Text("s"), Text("Recording Paused"), nullptr));
    ZetCsConfDataParserMessage message;
    ZetCsConfDataMessageConstruct(&message, 1, ZetCsConfDataParserMessageTypes_Notify);
    ASSERT_TRUE(ZetCsConfDataMessageAddRecorderTable(&message, ZET_FALSE, &recorders));
    EXPECT_EQ(Encode(&message), kOpen + Header(1, "Notify") +
                                    "<RecorderTable><Full>false</Full><Updates><Recorders><InfoType>Change</InfoType>"
                                    "<AltId>p</AltId><RecorderId>r</RecorderId><RecorderName>Rec</RecorderName>"
                                    "<RecorderSource>s</RecorderSource><RecorderStatus>Recording Paused"
                                    "</RecorderStatus></Recorders></Updates></RecorderTable>" + kClose);
    ZetCsConfDataParserItemType info;
    const ZetString *alt, *id, *status;
    // This reads the caller's own list after its table went into the message. The entry is still
    // there, so adding a table does not empty the list it was given.
    ASSERT_TRUE(ZetCsConfDataMessageRecorderListGet(&recorders, 0, &info, &alt, &id, nullptr, nullptr, nullptr,
                                                    nullptr, &status, nullptr));
    EXPECT_STREQ(ZetStringCStr(status), "Recording Paused");
    ZetVector_ZetCsConfDataParserRecorderTypeDestruct(&recorders);
    ZetCsConfDataMessageDestruct(&message);
}

TEST_F(ConfDataTest, ParticipantVocabulariesAreWrittenAndReadByName) {
    ZetCsConfDataParticipantList participants;
    ZetVector_ZetCsConfDataParserParticipantTypeConstructDefault(&participants, ZetAllocatorGetDefault());
    // 9 lies outside the clearance vocabulary. It is still accepted and written as Unknown rather
    // than making the add fail.
    const uint32_t guest = ZET_CS_CONF_DATA_CLIENT_GUEST, clearance9 = 9, lecturer = ZET_CS_CONF_DATA_JOB_LECTURER;
    const ZetBool yes = ZET_TRUE, no = ZET_FALSE;
    // Two of the texts are empty and are treated differently: the endpoint id is dropped, while
    // the user id is written as an empty element. The URI is the last argument but comes right
    // after AltId in the document, so argument order and element order are not the same.
    ASSERT_TRUE(ZetCsConfDataMessageParticipantListAdd(&participants, 2, Text("a1"), Text(""), Text(""), &guest,
                                                       &clearance9, &lecturer, &yes, &no, nullptr, Text("sip:a")));
    ASSERT_TRUE(ZetCsConfDataMessageParticipantListAdd(&participants, 0, Text("a2"), Text("ep"), nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ZetCsConfDataParserMessage message;
    ZetCsConfDataMessageConstruct(&message, 2, ZetCsConfDataParserMessageTypes_Notify);
    ASSERT_TRUE(ZetCsConfDataMessageAddParticipantTable(&message, ZET_TRUE, &participants));
    const std::string written = Encode(&message);
    EXPECT_EQ(written, kOpen + Header(2, "Notify") +
                           "<ParticipantTable><Full>true</Full><Updates><Participants><InfoType>Add</InfoType>"
                           "<AltId>a1</AltId><ParticipantUri>sip:a</ParticipantUri><UserId></UserId><ClientType>Guest"
                           "</ClientType><Clearance>Unknown</Clearance><Job>Lecturer</Job><VideoBlocked>true"
                           "</VideoBlocked><AudioBlocked>false</AudioBlocked></Participants><Participants><InfoType>"
                           "Remove</InfoType><AltId>a2</AltId><EndpointId>ep</EndpointId></Participants></Updates>"
                           "</ParticipantTable>" + kClose);
    ZetCsConfDataMessageDestruct(&message);
    ZetVector_ZetCsConfDataParserParticipantTypeDestruct(&participants);

    // A router's text "Admin" is no client type: it reads 0, as does the unknown clearance.
    std::string text = written;
    // Both words have five letters, and the first "Guest" in the text is the client type. "Admin"
    // is a word of the clearance vocabulary, which is why it is a good test that each vocabulary
    // reads its own words only.
    text.replace(text.find("Guest"), 5, "Admin");
    ZetCsConfDataParserMessage *parsed = Parse(text);
    ASSERT_NE(parsed, nullptr);
    ZetCsConfDataParticipantList *list = nullptr;
    ASSERT_TRUE(ZetCsConfDataMessageGetParticipantTable(parsed, &list));
    ZetCsConfDataParserItemType info;
    const ZetString *alt, *endpoint, *user, *uri;
    const uint32_t *clientType, *clearance, *job;
    const ZetBool *video, *audio, *share;
    // The three vocabulary values come back as pointers to numbers. This lets the caller tell an
    // absent element, which gives null, from an unknown word, which gives a pointer to 0.
    ASSERT_TRUE(ZetCsConfDataMessageParticipantListGet(list, 0, &info, &alt, &endpoint, &user, &clientType,
                                                       &clearance, &job, &video, &audio, &share, &uri));
    EXPECT_EQ(*clientType, 0u);
    EXPECT_EQ(*clearance, 0u);
    EXPECT_EQ(*job, 1u);
    // The empty endpoint id was not written, so nothing is there to read. The empty user id was
    // written and therefore comes back as a string.
    EXPECT_EQ(endpoint, nullptr);
    ASSERT_NE(user, nullptr);
    EXPECT_TRUE(*video);
    EXPECT_FALSE(*audio);
    EXPECT_EQ(share, nullptr);
    // The second entry was added without client type, clearance and job, so their pointers must be
    // null and not point to 0.
    ASSERT_TRUE(ZetCsConfDataMessageParticipantListGet(list, 1, &info, &alt, nullptr, nullptr, &clientType,
                                                       &clearance, &job, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(clientType, nullptr);
    EXPECT_EQ(clearance, nullptr);
    EXPECT_EQ(job, nullptr);
    // Leaving out the client type output makes the read fail, though the call above passed null
    // for the endpoint, user, blocking, share and URI outputs without harm.
    EXPECT_FALSE(ZetCsConfDataMessageParticipantListGet(list, 1, &info, &alt, nullptr, nullptr, nullptr, &clearance,
                                                        &job, nullptr, nullptr, nullptr, nullptr));
    ZetCsConfDataMessageDelete(parsed);

    // One row per vocabulary: number to word, word to number, and how many numbers starting at 0
    // have to survive both directions. The count itself is the first number past the end and must
    // give "Unknown".
    struct Word {
        const char *(*toString)(uint32_t);
        const uint32_t *(*fromString)(const ZetString *);
        uint32_t count;
    } words[] = {{ZetCsConfDataClientTypeToString, ZetCsConfDataClientTypeFromString, 5},
                 {ZetCsConfDataClearanceToString, ZetCsConfDataClearanceFromString, 4},
                 {ZetCsConfDataJobToString, ZetCsConfDataJobFromString, 2}};
    for (const Word &w : words) {
        for (uint32_t n = 0; n < w.count; ++n)
            EXPECT_EQ(*w.fromString(Text(w.toString(n))), n) << w.toString(n);
        EXPECT_STREQ(w.toString(w.count), "Unknown");
        // Unknown, empty and null texts read as 0. The result is dereferenced even for null input,
        // so the function has to return a valid pointer there too.
        EXPECT_EQ(*w.fromString(Text("Unknown")), 0u);
        EXPECT_EQ(*w.fromString(Text("")), 0u);
        EXPECT_EQ(*w.fromString(nullptr), 0u);
    }
    EXPECT_STREQ(ZetCsConfDataClearanceToString(2), "Admin");
    // Words are matched with their case: "Admin" is clearance 2, but "admin" is no known word and
    // gives 0.
    EXPECT_EQ(*ZetCsConfDataClearanceFromString(Text("admin")), 0u);
}

TEST_F(ConfDataTest, CameraStatusWordsAndWordLists) {
    // Status 0 is written as an empty text and not as a word. 5 is the number for Unknown, and a
    // larger one such as 7 is written the same way.
    const struct {
        uint32_t status;
        const char *text;
    } written[] = {{0, ""}, {1, "Ready"}, {2, "Privacy"}, {3, "Locked"}, {4, "Error"}, {5, "Unknown"}, {7, "Unknown"}};
    for (const auto &w : written) {
        ZetString text;
        ASSERT_NE(ZetCsConfDataCameraStatusConstructString(&text, w.status, ZetAllocatorGetDefault()), nullptr);
        EXPECT_STREQ(ZetStringCStr(&text), w.text);
        ZetStringDestruct(&text);
    }
    EXPECT_EQ(ZetCsConfDataCameraStatusConstructString(nullptr, 1, ZetAllocatorGetDefault()), nullptr);
    // Here an unlisted word reads as 5, unlike the vocabularies above, where it reads as 0. Only a
    // missing or empty status gives 0. "ready" is unlisted because case counts.
    const struct {
        const char *text;
        uint32_t status;
    } read[] = {{"", 0}, {"Ready", 1}, {"Locked", 3}, {"Error", 4}, {"Busy", 5}, {"ready", 5}, {"Unknown", 5}};
    for (const auto &r : read)
        EXPECT_EQ(ZetCsConfDataCameraStatusFromString(Text(r.text)), r.status) << r.text;
    EXPECT_EQ(ZetCsConfDataCameraStatusFromString(nullptr), 0u);

    // The text starts empty, so the first word must go in without a leading space; each later word
    // is preceded by exactly one.
    ZetString *control = Text("");
    EXPECT_TRUE(ZetCsConfDataStringAppendWord(control, "pan"));
    EXPECT_TRUE(ZetCsConfDataStringAppendWord(control, "tilt"));
    EXPECT_TRUE(ZetCsConfDataStringAppendWord(control, "zoom"));
    EXPECT_STREQ(ZetStringCStr(control), "pan tilt zoom");
    EXPECT_FALSE(ZetCsConfDataStringAppendWord(control, nullptr));
    EXPECT_FALSE(ZetCsConfDataStringAppendWord(nullptr, "x"));
}

// Five join rules are each given or left out, which makes 32 combinations. Every one is written,
// parsed, compared as a whole message and then read rule by rule.
TEST_F(ConfDataTest, RouterRulesRoundTripInEverySubset) {
    const int64_t ages[] = {0, 2000, -5};
    for (int subset = 0; subset < 32; ++subset) {
        ZetCsConfDataRouterList routers;
        ZetVector_ZetCsConfDataParserRouterTypeConstructDefault(&routers, ZetAllocatorGetDefault());
        ZetCsConfDataParserOnJoinType indications[5];
        const ZetCsConfDataParserOnJoinType *given[5];
        for (int i = 0; i < 5; ++i) {
            indications[i] = ZetCsConfDataParserOnJoinType(i % 3);
            // Bit i of the subset decides whether rule i is given. Subset 5, binary 00101, gives
            // rules 0 and 2 and leaves out the others. The indications run 0, 1, 2, 0, 1 over the
            // five rules.
            given[i] = subset & (1 << i) ? &indications[i] : nullptr;
        }
        // Ages are passed even for rules whose indication is null, and must then be ignored. Rule
        // 2 gets no age at all, and rule 4 has 2000 in every round. For subset 5 the remainder is
        // 2, so rule 0 gets ages[2], which is -5.
        ASSERT_TRUE(ZetCsConfDataMessageRouterListAdd(&routers, 2, Text("r1"), given[0], &ages[subset % 3], given[1],
                                                      &ages[(subset + 1) % 3], given[2], nullptr, given[3],
                                                      &ages[(subset + 2) % 3], given[4], &ages[1]));
        ZetCsConfDataParserMessage message;
        ZetCsConfDataMessageConstruct(&message, 0x10, ZetCsConfDataParserMessageTypes_Notify);
        ASSERT_TRUE(ZetCsConfDataMessageAddRouterTable(&message, ZET_TRUE, &routers));
        const std::string text = Encode(&message);
        ZetCsConfDataParserMessage *back = Parse(text);
        ASSERT_NE(back, nullptr) << text;
        EXPECT_TRUE(ZetCsConfDataParserMessageEqual(back, &message)) << text;
        ZetCsConfDataRouterList *list;
        ASSERT_TRUE(ZetCsConfDataMessageGetRouterTable(back, &list));
        ZetCsConfDataParserItemType info;
        const ZetString *id;
        const ZetCsConfDataParserOnJoinType *got[5];
        const int64_t *age[5];
        ASSERT_TRUE(ZetCsConfDataMessageRouterListGet(list, 0, &info, &id, &got[0], &age[0], &got[1], &age[1],
                                                      &got[2], &age[2], &got[3], &age[3], &got[4], &age[4]));
        // The ages in rule order, chosen by the same remainders as in the add call. Rule 2 was
        // given without an age and is expected to read as 0, not as a null pointer.
        const int64_t expectedAges[] = {ages[subset % 3], ages[(subset + 1) % 3], 0, ages[(subset + 2) % 3], 2000};
        for (int i = 0; i < 5; ++i) {
            // A rule that was left out must have neither indication nor age, although an age may
            // have been passed for it. The check ends here because there is nothing to
            // dereference.
            if (given[i] == nullptr) {
                EXPECT_EQ(got[i], nullptr) << subset << " rule " << i;
                EXPECT_EQ(age[i], nullptr);
                continue;
            }
            ASSERT_NE(got[i], nullptr) << subset << " rule " << i;
            EXPECT_EQ(*got[i], indications[i]);
            EXPECT_EQ(*age[i], expectedAges[i]) << subset << " rule " << i;
        }
        ZetCsConfDataMessageDelete(back);
        ZetCsConfDataMessageDestruct(&message);
        ZetVector_ZetCsConfDataParserRouterTypeDestruct(&routers);
    }
}

TEST_F(ConfDataTest, PeerTextsReadAsTheirRulesSay) {
    const std::string camera = "<CameraTable><Full>TRUE</Full><Updates><Cameras><InfoType>Jump</InfoType><AltId>a"
                               "</AltId><CameraId>c</CameraId></Cameras></Updates></CameraTable>";
    // One document with several liberties: a root without prefix or namespace, a hexadecimal id, a
    // type and an item type outside their vocabularies, and TRUE in capitals. All are read, and
    // the two unlisted words become Other.
    ZetCsConfDataParserMessage *m =
        Parse("<ConfDataMessage><Version>1.0.1.0</Version><MessageId>0x10</MessageId><MessageType>Whisper"
              "</MessageType>" + camera + "</ConfDataMessage>");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->MessageId, 16u);
    EXPECT_EQ(ZetCsConfDataMessageGetType(m), ZetCsConfDataParserMessageTypes_Other);
    ZetBool full = ZET_FALSE;
    EXPECT_TRUE(ZetCsConfDataMessageGetCameraTableFull(m, &full));
    EXPECT_TRUE(full);
    ZetCsConfDataCameraList *list;
    ASSERT_TRUE(ZetCsConfDataMessageGetCameraTable(m, &list));
    EXPECT_EQ(list->begin->InfoType, ZetCsConfDataParserItemType_Other);
    ZetCsConfDataMessageDelete(m);

    // The id follows the C prefixes: 0x is hexadecimal and a leading 0 is octal, so "010" is 8 and
    // "08" fails because 8 is no octal digit. 0xFFFFFFFF is the largest value that fits 32 bits,
    // and 0x100000000 is one too many. A prefix without digits, a sign or an empty text fails as
    // well.
    const struct {
        const char *id;
        bool parses;
        uint32_t value;
    } ids[] = {{"0x10", true, 16}, {"010", true, 8}, {"10", true, 10}, {"0", true, 0},
               {"0XfF", true, 255}, {"0xFFFFFFFF", true, 0xFFFFFFFFu}, {"0x100000000", false, 0},
               {"08", false, 0}, {"0x", false, 0}, {"-1", false, 0}, {"", false, 0}};
    for (const auto &c : ids) {
        m = Parse(std::string("<ConfDataMessage><Version>1</Version><MessageId>") + c.id +
                  "</MessageId><MessageType>Notify</MessageType></ConfDataMessage>");
        // A bad id refuses the whole message; it does not read as 0. The row "0" shows that a real
        // zero is accepted.
        EXPECT_EQ(m != nullptr, c.parses) << c.id;
        if (m != nullptr) {
            EXPECT_EQ(m->MessageId, c.value) << c.id;
        }
        // Rows that do not parse reach this call with a null pointer, so Delete has to accept
        // null.
        ZetCsConfDataMessageDelete(m);
    }
    // "1" is no boolean truth; an unlisted Indication is "DC", no rule.
    m = Parse("<ConfDataMessage><Version>1</Version><MessageId>1</MessageId><MessageType>Notify</MessageType>"
              "<RouterTable><Full>1</Full><Updates><Routers><InfoType>Add</InfoType><RouterId>r</RouterId>"
              "<AudioOffOnJoin><Indication>Maybe</Indication><Age>-5</Age></AudioOffOnJoin></Routers></Updates>"
              "</RouterTable></ConfDataMessage>");
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(ZetCsConfDataMessageGetRouterTableFull(m, &full));
    EXPECT_FALSE(full);
    // This points into the message, so the checks on it have to come before the message is
    // deleted.
    const ZetCsConfDataParserRouterType *router = m->RouterTable.Updates.Routers.begin;
    EXPECT_EQ(router->AudioOffOnJoin.Indication, ZetCsConfDataParserOnJoinType_DC);
    EXPECT_EQ(router->AudioOffOnJoin.Age, -5);
    ZetCsConfDataMessageDelete(m);
    // A list holds one entry at least, and keeps nothing else.
    for (const char *updates : {"<Updates></Updates>", "<Updates><Cameras><InfoType>Add</InfoType><AltId>a</AltId>"
                                                       "<CameraId>c</CameraId></Cameras><X/></Updates>"}) {
        m = Parse(std::string("<ConfDataMessage><Version>1</Version><MessageId>1</MessageId><MessageType>Notify"
                              "</MessageType><CameraTable><Full>true</Full>") +
                  updates + "</CameraTable></ConfDataMessage>");
        // Both variants refuse the whole document. The second one has a valid camera, so the
        // unknown X next to it is what makes it fail, although other elements keep unknown
        // children, as the next test shows.
        EXPECT_EQ(m, nullptr) << updates;
        ZetCsConfDataMessageDelete(m);
    }
    // A null text with a length and a text with length 0 are both refused before there is anything
    // to parse.
    EXPECT_EQ(ZetCsConfDataMessageCreateFromXml(nullptr, 5), nullptr);
    EXPECT_EQ(ZetCsConfDataMessageCreateFromXml("<a/>", 0), nullptr);
}

// The unknown elements sit inside a camera, a table, a join rule, a router and the message itself.
// Each nested one follows the known children of its parent, which is where the writer puts it, so
// the encoded text can be compared with the input byte for byte.
TEST_F(ConfDataTest, UnknownChildrenSurviveAfterTheKnownOnes) {
    const std::string text =
        kOpen + Header(4, "Notify") +
        "<OtherInfo><Note>n</Note></OtherInfo><CameraTable><Full>true</Full><Updates><Cameras><InfoType>Add"
        "</InfoType><AltId>a</AltId><CameraId>c</CameraId><Zoom>2</Zoom></Cameras></Updates><TableNote>t"
        "</TableNote></CameraTable><RouterTable><Full>false</Full><Updates><Routers><InfoType>Add</InfoType>"
        "<RouterId>r</RouterId><VideoOffOnJoin><Indication>Active</Indication><Age>2000</Age><Why>w</Why>"
        "</VideoOffOnJoin><Later>l</Later></Routers></Updates></RouterTable><Tail>1</Tail>" + kClose;
    ZetCsConfDataParserMessage *m = Parse(text);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Encode(m), text);
    ZetCsConfDataMessageDelete(m);
}

TEST_F(ConfDataTest, AFailedAddLeavesListAndMessageAsTheyWere) {
    const ZetCsConfDataParserOnJoinType active = ZetCsConfDataParserOnJoinType_Active;
    const int64_t age = 7;
    // Entries: every allocation failing in turn leaves the list as it was.
    for (size_t failAt = 0;; ++failAt) {
        // The allocator fails the allocation numbered failAt, so each round gets one allocation
        // further than the last. The loop ends with the first round in which nothing failed, so it
        // needs no fixed count of allocations.
        ZetFailAtAllocator failing(ZetAllocatorGetDefault(), failAt);
        ZetCsConfDataRouterList list;
        ZetVector_ZetCsConfDataParserRouterTypeConstructDefault(&list, failing);
        // The Text() arguments use the default allocator and do not count towards failAt. Only the
        // memory taken for the list can fail here.
        const ZetBool added = ZetCsConfDataMessageRouterListAdd(&list, 2, Text("router"), &active, &age, nullptr,
                                                                nullptr, &active, nullptr, nullptr, nullptr, &active,
                                                                &age);
        // The add may succeed only when no allocation failed, and must succeed then. A failure
        // that went unreported, or a false result without one, would both be caught.
        EXPECT_EQ(added != ZET_FALSE, !failing.failed()) << failAt;
        EXPECT_EQ(ZetCsConfDataMessageRouterListGetSize(&list), added ? 1u : 0u) << failAt;
        // The list took its memory from this round's allocator, so it has to be destructed before
        // that allocator goes out of scope.
        ZetVector_ZetCsConfDataParserRouterTypeDestruct(&list);
        if (!failing.failed())
            break;
    }
    // Tables: each failing step says which, the message stays without the table and the list intact.
    ZetCsConfDataMessageCameraListAdd(&cameras, 2, Text("a"), Text("c"), Text("n"), nullptr, nullptr, nullptr,
                                      nullptr, Text("sip:a"));
    ZetCsConfDataRecorderList recorders;
    ZetVector_ZetCsConfDataParserRecorderTypeConstructDefault(&recorders, ZetAllocatorGetDefault());
    ZetCsConfDataMessageRecorderListAdd(&recorders, 2, Text("a"), Text("r"), nullptr, nullptr, nullptr, nullptr,
                                        Text("Paused"), nullptr);
    ZetCsConfDataParticipantList participants;
    ZetVector_ZetCsConfDataParserParticipantTypeConstructDefault(&participants, ZetAllocatorGetDefault());
    const uint32_t guest = 1;
    ZetCsConfDataMessageParticipantListAdd(&participants, 2, Text("a"), Text("e"), nullptr, &guest, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
    ZetCsConfDataRouterList routers;
    ZetVector_ZetCsConfDataParserRouterTypeConstructDefault(&routers, ZetAllocatorGetDefault());
    ZetCsConfDataMessageRouterListAdd(&routers, 2, Text("r"), &active, &age, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
    // Lets one loop run the same failure test for the four kinds of table. The lists are captured
    // by reference, so callerSize sees any change an add makes to them.
    struct Kind {
        const char *name;
        std::function<ZetBool(ZetCsConfDataParserMessage *)> add;
        std::function<ZetBool(const ZetCsConfDataParserMessage *)> present;
        std::function<ZetSizeT()> callerSize;
    } kinds[] = {
        {"Camera", [&](ZetCsConfDataParserMessage *m) { return ZetCsConfDataMessageAddCameraTable(m, 1, &cameras); },
         [](const ZetCsConfDataParserMessage *m) { return ZetCsConfDataMessageGetCameraTableFull(m, nullptr); },
         [&] { return ZetCsConfDataMessageCameraListGetSize(&cameras); }},
        {"Recorder",
         [&](ZetCsConfDataParserMessage *m) { return ZetCsConfDataMessageAddRecorderTable(m, 1, &recorders); },
         [](const ZetCsConfDataParserMessage *m) { return ZetCsConfDataMessageGetRecorderTableFull(m, nullptr); },
         [&] { return ZetCsConfDataMessageRecorderListGetSize(&recorders); }},
        {"Participant",
         [&](ZetCsConfDataParserMessage *m) { return ZetCsConfDataMessageAddParticipantTable(m, 0, &participants); },
         [](const ZetCsConfDataParserMessage *m) { return ZetCsConfDataMessageGetParticipantTableFull(m, nullptr); },
         [&] { return ZetCsConfDataMessageParticipantListGetSize(&participants); }},
        {"Router", [&](ZetCsConfDataParserMessage *m) { return ZetCsConfDataMessageAddRouterTable(m, 0, &routers); },
         [](const ZetCsConfDataParserMessage *m) { return ZetCsConfDataMessageGetRouterTableFull(m, nullptr); },
         [&] { return ZetCsConfDataMessageRouterListGetSize(&routers); }},
    };
    for (const Kind &k : kinds) {
        // For Camera the first message reads "ConfDataMessageAddCameraTable failed -
        // ConfDataParserCameraListTypeSetCameras failed." The steps are listed in the order they
        // run: fill the entry list, construct the table, put it into the message.
        const std::string op = std::string("ConfDataMessageAdd") + k.name + "Table failed - ConfDataParser";
        const std::vector<std::string> steps = {op + k.name + "ListTypeSet" + k.name + "s failed.",
                                                op + k.name + "TableTypeConstruct failed.",
                                                op + "MessageSet" + k.name + "Table failed."};
        std::vector<std::string> seen;
        for (size_t failAt = 0;; ++failAt) {
            ZetFailAtAllocator failing(ZetAllocatorGetDefault(), failAt);
            ZetCsConfDataParserMessage message;
            // The message is built on the failing allocator, and the table added below takes its
            // memory from there. The caller's lists use the default allocator and are not
            // affected.
            ZetCsConfDataParserMessageConstructDefault(&message, failing);
            ZetLogCapture log;
            const ZetBool added = k.add(&message);
            // Checked in failing and in successful rounds alike: the caller's list must still hold
            // its one entry either way.
            EXPECT_EQ(k.callerSize(), 1u) << k.name;
            // In the first round without a failure the table must be there. That round ends the
            // loop, so the message is destructed here and not at the bottom.
            if (!failing.failed()) {
                EXPECT_TRUE(added) << k.name;
                EXPECT_TRUE(k.present(&message)) << k.name;
                ZetCsConfDataParserMessageDestruct(&message);
                break;
            }
            EXPECT_FALSE(added) << k.name << " " << failAt;
            // The presence test uses the Full getter, which logs nothing when a table is absent.
            // The list getter would log an error of its own and upset the count of exactly one
            // error below.
            EXPECT_FALSE(k.present(&message)) << k.name << " " << failAt;
            std::vector<std::string> errors;
            for (const ZetLogCapture::Entry &e : log.entries())
                if (e.level == ZET_LOG_LEVEL_ERROR)
                    errors.push_back(e.message);
            ASSERT_EQ(errors.size(), 1u) << k.name << " " << failAt;
            EXPECT_NE(std::find(steps.begin(), steps.end(), errors[0]), steps.end()) << errors[0];
            // A step may need several allocations and then fails in several rounds with the same
            // message, which is recorded once. Were an earlier step to fail again after a later
            // one, it would be recorded a second time and the final comparison would fail.
            if (seen.empty() || seen.back() != errors[0])
                seen.push_back(errors[0]);
            ZetCsConfDataParserMessageDestruct(&message);
        }
        // The three steps fail in their order as the failing allocation moves on.
        EXPECT_EQ(seen, steps) << k.name;
    }
    // The adds did not take these lists over, so they are freed here. The camera list belongs to
    // the fixture and is freed in TearDown.
    ZetVector_ZetCsConfDataParserRecorderTypeDestruct(&recorders);
    ZetVector_ZetCsConfDataParserParticipantTypeDestruct(&participants);
    ZetVector_ZetCsConfDataParserRouterTypeDestruct(&routers);
}

TEST_F(ConfDataTest, WrittenMessagesValidateAndNameTheirRoot) {
    // The fixed seed gives the same documents on each run, so a failure can be repeated.
    std::mt19937 random(123);
    std::vector<std::string> documents;
    for (int i = 0; i < 200 && !HasFailure(); ++i) {
        auto *message =
            static_cast<ZetCsConfDataParserMessage *>(ZetXsdGen::Create<ZetCsConfDataParserMessage>(ZetAllocatorGetDefault()));
        // Every second message is filled with this flag set. Both sorts must survive writing and
        // parsing, but only documents filled without it are collected for the schema check, 100
        // out of 200 when all rounds run.
        const bool kept = i % 2 == 0;
        ZetCsConfDataParserTestRandom::Fill(message, random, -2, kept);
        const std::string text = Encode(message);
        ZetCsConfDataParserMessage *back = Parse(text);
        ASSERT_NE(back, nullptr) << text;
        EXPECT_TRUE(ZetCsConfDataParserMessageEqual(back, message)) << text;
        ZetCsConfDataMessageDelete(back);
        if (!kept)
            documents.push_back(text);
        ZetCsConfDataMessageDelete(message);
    }
    // xmllint judges the documents against the schema file itself, independently of the parser
    // under test. The pair holds the exit code first and the tool's output second, which is shown
    // when the check fails.
    auto lint = ZetRunToolOnDocuments(documents, "xmllint --noout --schema " + kConfDataSchema);
    EXPECT_EQ(lint.first, 0) << lint.second;
    // ElementTree gives the root tag as "{namespace}name". Cutting the first character and
    // splitting at the closing brace yields the two parts, which shows that another parser
    // resolves the prefix to the right namespace.
    auto python = ZetRunToolOnDocuments(
        {documents.front()},
        "python3 -c 'import sys, xml.etree.ElementTree as E\n"
        "uri, name = E.parse(sys.argv[1]).getroot().tag[1:].split(\"}\")\n"
        "assert name == \"ConfDataMessage\" and uri.endswith(\"/ZetCsConfDataParser.xsd\"), (uri, name)\n"
        "print(\"ok\")'");
    EXPECT_EQ(python.first, 0) << python.second;
}

// Builds all names from the record type, so a record can be listed only if they exist.
// ZetCsConfDataParserSubInfoType, for instance, needs kZetCsConfDataParserSubInfoTypeSchema in the
// test helper and a function ZetCsConfDataParserSubInfoTypeSerialize.
#define CONF_DATA_ROUND_TRIP(T)                                                                                       \
    ZetExpectRoundTrips<T>(ZetAllocatorGetDefault(), &ZetCsConfDataParserTestRandom::k##T##Schema, #T, T##Serialize, \
                           ZetCsConfDataParserTestRandom::Fill, 40, 1230)

// The message is tried as a whole and the table and smaller records on their own as well, so that
// a fault in one record shows under its own name.
TEST_F(ConfDataTest, EveryRecordSurvivesWriteAndParse) {
    CONF_DATA_ROUND_TRIP(ZetCsConfDataParserMessage);
    CONF_DATA_ROUND_TRIP(ZetCsConfDataParserCameraTableType);
    CONF_DATA_ROUND_TRIP(ZetCsConfDataParserRecorderTableType);
    CONF_DATA_ROUND_TRIP(ZetCsConfDataParserParticipantTableType);
    CONF_DATA_ROUND_TRIP(ZetCsConfDataParserRouterTableType);
    CONF_DATA_ROUND_TRIP(ZetCsConfDataParserOnJoinRequestType);
    CONF_DATA_ROUND_TRIP(ZetCsConfDataParserSubInfoType);
}

#undef CONF_DATA_ROUND_TRIP

} // namespace
