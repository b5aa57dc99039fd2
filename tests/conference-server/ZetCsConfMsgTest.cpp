// Conference messages: the camera Start, VISCA and text builders and readers, documents
// as a peer writes them (base-prefixed numbers, case-sensitive names, an unknown body),
// and xmllint judging every document we write against ZetCsConfMsgParser.xsd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "conference-server/ZetCsConfMsg.h"
#include "support/ZetLogCapture.h"
#include "support/ZetToolRun.h"

namespace ConfMsgTest {

// Each test takes one of two routes through the shared fixture. Messages we build go from a
// Construct call into `message`, then through Written() into a string that is compared, parsed
// back or handed to xmllint. Messages from a peer are a body set between kRoot and kEnd, given to
// Parse() and read with the Get calls. Written() also destructs `message`, so it has to follow
// every successful Construct before the next one, while a message returned by Parse() is released
// with ZetCsConfMsgDelete.
const std::string kRoot = "<ZetCsConfMsgParser:ConfMsgMessage "
                          "xmlns:ZetCsConfMsgParser=\"http://norvu.example/ZetCsConfMsgParser.xsd\">"
                          "<Version>1.0.2</Version><MessageId>9</MessageId>";
const std::string kEnd = "</ZetCsConfMsgParser:ConfMsgMessage>";

class ConfMsg : public ::testing::Test {
  protected:
    void SetUp() override {
        // GoogleTest still calls TearDown after a fatal failure here, so cameraId may then be only
        // value-initialized.
        ASSERT_TRUE(ZetCsConfMsgInitialize());
        ZetStringConstructCStr(&cameraId, "cam-1", ZetAllocatorGetDefault());
    }
    void TearDown() override {
        // Reverse order of SetUp: the string goes before the library is uninitialized.
        ZetStringDestruct(&cameraId);
        ZetCsConfMsgUninitialize();
    }
    // The written document of a message built in `message`, which is then released.
    std::string Written() {
        // Left unconstructed on purpose of the encoder, which builds it; after a failed encode it
        // is neither read nor destructed, and the result is an empty string.
        ZetString text;
        std::string out;
        if (ZetCsConfMsgEncodeToXml(&text, &message) != nullptr) {
            out = ZetStringCStr(&text);
            ZetStringDestruct(&text);
        }
        // Runs whether or not the encode worked, so call Written() only after a successful
        // Construct.
        ZetCsConfMsgDestruct(&message);
        return out;
    }
    // Returns null when the document is refused; otherwise the caller must delete the result.
    ZetCsConfMsgParserMessage *Parse(const std::string &text) {
        return ZetCsConfMsgCreateFromXml(text.data(), text.size());
    }

    // Counts add up over a whole test until clear() is called.
    ZetLogCapture log;
    ZetString cameraId{};
    ZetCsConfMsgParserMessage message{};
};

TEST_F(ConfMsg, CameraStartWritesItsElementsInOrder) {
    const ZetCsConfMsgParserCameraPanType left = ZetCsConfMsgParserCameraPanType_Left;
    // The final 0 asks for the default timeout, which appears as 800 in the document. Null
    // directions produce no element at all.
    ASSERT_NE(ZetCsConfMsgConstructCameraStart(&message, 9, &cameraId, &left, nullptr, nullptr, nullptr, 0), nullptr);
    // The whole string is compared, so the id passed above must be the 9 fixed in kRoot.
    EXPECT_EQ(Written(), kRoot + "<Camera><CameraId>cam-1</CameraId><Command>Start</Command><Pan>Left</Pan>"
                                 "<Timeout>800</Timeout></Camera>" + kEnd);
    // Starting at 9 makes an output that was never written fail; 1, 0, 2 must also agree with the
    // Version text in kRoot.
    uint32_t major = 9, minor = 9, sub = 9;
    ZetCsConfMsgVersionNumbers(&major, &minor, &sub);
    EXPECT_EQ(std::vector<uint32_t>({major, minor, sub}), std::vector<uint32_t>({1, 0, 2}));
}

TEST_F(ConfMsg, CameraStartLimits) {
    const ZetCsConfMsgParserCameraZoomType in = ZetCsConfMsgParserCameraZoomType_In;
    // One above the limit of 800. A zoom is given, so the refusal must not log the error about
    // missing parameters.
    EXPECT_EQ(ZetCsConfMsgConstructCameraStart(&message, 1, &cameraId, nullptr, nullptr, &in, nullptr, 801), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ConfMsgConstructCameraStart failed - No parameters set."), 0u);
    ASSERT_NE(ZetCsConfMsgConstructCameraStart(&message, 1, &cameraId, nullptr, nullptr, &in, nullptr, 800), nullptr);
    // Called only to release `message` before it is constructed again.
    Written();
    // A timeout of 5 is in range, leaving the absence of any direction as the sole reason to
    // refuse.
    EXPECT_EQ(ZetCsConfMsgConstructCameraStart(&message, 1, &cameraId, nullptr, nullptr, nullptr, nullptr, 5), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ConfMsgConstructCameraStart failed - No parameters set."), 1u);
}

// Received Start bodies: (body, read succeeds, timeout, error text).
TEST_F(ConfMsg, ReceivedCameraStart) {
    // Timeouts follow C prefixes: 0x20 reads as 32 and 010 as octal 8. The value 0, which selects
    // the default when building, is out of range when received.
    const struct {
        std::string body;
        bool ok;
        uint32_t timeout;
        const char *error;
    } cases[] = {
        {"<Command>Start</Command><Tilt>Up</Tilt><Timeout>0x20</Timeout>", true, 32, nullptr},
        {"<Command>Start</Command><Tilt>Up</Tilt><Timeout>010</Timeout>", true, 8, nullptr},
        {"<Command>Start</Command><Tilt>Up</Tilt><Timeout>0</Timeout>", false, 0,
         "ConfMsgGetCameraStart failed - timeout parameter missing or out of range."},
        {"<Command>Start</Command><Tilt>Up</Tilt>", false, 0,
         "ConfMsgGetCameraStart failed - timeout parameter missing or out of range."},
        {"<Command>Start</Command><Timeout>5</Timeout>", false, 0,
         "ConfMsgGetCameraStart failed - message did not contain at least one directional parameter."},
        {"<Command>Stop</Command><Tilt>Up</Tilt><Timeout>5</Timeout>", false, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // Two neighbouring rows expect the same error text, so without this the second would count
        // it twice.
        log.clear();
        ZetCsConfMsgParserMessage *m = Parse(kRoot + "<Camera><CameraId>cam-1</CameraId>" + c.body + "</Camera>" + kEnd);
        // Parsing succeeds even for rows that fail later: the timeout range, the need for a
        // direction and the Start command are checked by ZetCsConfMsgGetCameraStart, not by the
        // parser.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(ZetCsConfMsgGetType(m), uint32_t(ZET_CS_CONF_MSG_CAMERA));
        const ZetString *id = nullptr;
        ASSERT_TRUE(ZetCsConfMsgGetCameraId(m, &id));
        EXPECT_STREQ(ZetStringCStr(id), "cam-1");
        const ZetCsConfMsgParserCameraPanType *pan = nullptr;
        const ZetCsConfMsgParserCameraTiltType *tilt = nullptr;
        const ZetCsConfMsgParserCameraZoomType *zoom = nullptr;
        const ZetCsConfMsgParserCameraFocusType *focus = nullptr;
        uint32_t timeout = 0;
        EXPECT_EQ(bool(ZetCsConfMsgGetCameraStart(m, &pan, &tilt, &zoom, &focus, &timeout)), c.ok);
        if (c.ok) {
            EXPECT_EQ(timeout, c.timeout);
            EXPECT_EQ(pan, nullptr);
            ASSERT_NE(tilt, nullptr);
            EXPECT_EQ(*tilt, ZetCsConfMsgParserCameraTiltType_Up);
        }
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, c.error ? c.error : ""), c.error ? 1u : 0u);
        ZetCsConfMsgDelete(m);
    }
}

TEST_F(ConfMsg, TextBroadcastOnlyWhenAsked) {
    ZetString text;
    // The markup characters must be escaped on writing and restored on parsing for the text to
    // compare equal.
    ZetStringConstructCStr(&text, "hello <all> & you", ZetAllocatorGetDefault());
    for (ZetBool broadcast : {ZET_FALSE, ZET_TRUE}) {
        ASSERT_NE(ZetCsConfMsgConstructText(&message, 3, &text, broadcast), nullptr);
        const std::string document = Written();
        EXPECT_EQ(document.find("<Broadcast>") != std::string::npos, broadcast == ZET_TRUE);
        ZetCsConfMsgParserMessage *m = Parse(document);
        ASSERT_NE(m, nullptr);
        const ZetString *read = nullptr;
        // The getter has to set this even when the document has no Broadcast element; a leftover 7
        // would fail the comparison below.
        ZetBool all = 7;
        ASSERT_TRUE(ZetCsConfMsgGetText(m, &read, &all));
        EXPECT_STREQ(ZetStringCStr(read), "hello <all> & you");
        EXPECT_EQ(all, broadcast);
        ZetCsConfMsgDelete(m);
    }
    ZetStringDestruct(&text);
}

TEST_F(ConfMsg, ViscaBytesSurviveWriteAndParse) {
    // The zero byte would cut the data short if it were handled as a C string. Seven bytes are two
    // groups of three plus one, hence the two padding signs in the Base64 text: 81 01 06 gives
    // gQEG, 01 00 FF gives AQD/ and 3D gives PQ==.
    const uint8_t bytes[] = {0x81, 0x01, 0x06, 0x01, 0x00, 0xFF, 0x3D};
    ZetDataBuffer data;
    ZetDataBufferConstruct(&data, bytes, sizeof bytes, ZetAllocatorGetDefault());
    ASSERT_NE(ZetCsConfMsgConstructVisca(&message, 4, &cameraId, ZetCsConfMsgParserViscaType_Command, &data), nullptr);
    // Destructed before the message is written, so the message must not depend on this buffer.
    ZetDataBufferDestruct(&data);
    const std::string document = Written();
    EXPECT_NE(document.find("<Msg>gQEGAQD/PQ==</Msg>"), std::string::npos) << document;
    ZetCsConfMsgParserMessage *m = Parse(document);
    ASSERT_NE(m, nullptr);
    const ZetString *id = nullptr;
    // Starts at a value other than the expected one, so a getter that leaves it alone is noticed.
    ZetCsConfMsgParserViscaType type = ZetCsConfMsgParserViscaType_Custom;
    const ZetDataBuffer *read = nullptr;
    ASSERT_TRUE(ZetCsConfMsgGetVisca(m, &id, &type, &read));
    EXPECT_EQ(type, ZetCsConfMsgParserViscaType_Command);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ZetDataBufferGetDataConst(read)), read->length),
              std::string(reinterpret_cast<const char *>(bytes), sizeof bytes));
    ZetCsConfMsgDelete(m);
}

// Documents as peers send them: (body, parses, alternative).
TEST_F(ConfMsg, ReceivedBodies) {
    // The two refused rows differ from valid ones by lower-case "left" and "video". The Camera row
    // also lacks a Timeout, but ReceivedCameraStart shows that this alone does not stop parsing.
    // The type is not looked at for refused rows.
    const struct {
        std::string body;
        bool parses;
        uint32_t type;
    } cases[] = {
        {"<Wave><Hand>left</Hand></Wave>", true, ZET_CS_CONF_MSG_UNKNOWN},
        {"<MediaOff><Stream>Share</Stream><Off>true</Off></MediaOff>", true, ZET_CS_CONF_MSG_MEDIA_OFF},
        {"<BlockMedia><Stream>Audio</Stream><Block>false</Block></BlockMedia>", true, ZET_CS_CONF_MSG_BLOCK_MEDIA},
        {"<Camera><CameraId>c</CameraId><Command>Start</Command><Pan>left</Pan></Camera>", false, 0},
        {"<MediaOff><Stream>video</Stream><Off>true</Off></MediaOff>", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        ZetCsConfMsgParserMessage *m = Parse(kRoot + c.body + kEnd);
        ASSERT_EQ(m != nullptr, c.parses);
        if (m == nullptr)
            continue;
        EXPECT_EQ(ZetCsConfMsgGetType(m), c.type);
        ZetCsConfMsgParserStreamType stream = ZetCsConfMsgParserStreamType_Video;
        ZetBool off = ZET_FALSE, all = 7;
        // The getter must return false for the other alternatives, including BlockMedia, whose
        // layout is similar.
        EXPECT_EQ(bool(ZetCsConfMsgGetMediaOff(m, &stream, &off, &all)), c.type == ZET_CS_CONF_MSG_MEDIA_OFF);
        if (c.type == ZET_CS_CONF_MSG_MEDIA_OFF) {
            EXPECT_EQ(stream, ZetCsConfMsgParserStreamType_Share);
            EXPECT_TRUE(off);
            // The document carries no element for this flag, so the getter must replace the
            // initial 7 with false.
            EXPECT_FALSE(all);
        }
        // What a peer sent is written back with its unknown body kept.
        ZetString text;
        ASSERT_NE(ZetCsConfMsgEncodeToXml(&text, m), nullptr);
        // Only the opening tag is searched for: "<Wave><Hand>left</Hand></Wave>" is cut to
        // "<Wave>", so the inner elements are not compared.
        EXPECT_NE(std::string(ZetStringCStr(&text)).find(c.body.substr(0, c.body.find('>') + 1)), std::string::npos);
        ZetStringDestruct(&text);
        ZetCsConfMsgDelete(m);
    }
    EXPECT_EQ(Parse(""), nullptr);
}

// Every kind of document we build, with every optional element it can carry.
TEST_F(ConfMsg, WrittenDocumentsValidate) {
    std::vector<std::string> documents;
    const ZetCsConfMsgParserCameraPanType pan = ZetCsConfMsgParserCameraPanType_Right;
    const ZetCsConfMsgParserCameraTiltType tilt = ZetCsConfMsgParserCameraTiltType_Down;
    const ZetCsConfMsgParserCameraZoomType zoom = ZetCsConfMsgParserCameraZoomType_Out;
    const ZetCsConfMsgParserCameraFocusType focus = ZetCsConfMsgParserCameraFocusType_In;
    // All four directions are set, with 1 as the smallest explicit timeout, since 0 means the
    // default.
    ASSERT_NE(ZetCsConfMsgConstructCameraStart(&message, 1, &cameraId, &pan, &tilt, &zoom, &focus, 1), nullptr);
    documents.push_back(Written());
    const uint8_t bytes[] = {0x90, 0x50, 0xFF};
    ZetDataBuffer data;
    ZetDataBufferConstruct(&data, bytes, sizeof bytes, ZetAllocatorGetDefault());
    ASSERT_NE(ZetCsConfMsgConstructVisca(&message, 2, &cameraId, ZetCsConfMsgParserViscaType_Response, &data), nullptr);
    ZetDataBufferDestruct(&data);
    documents.push_back(Written());
    for (ZetBool broadcast : {ZET_FALSE, ZET_TRUE}) {
        // The camera id string merely serves as the text here.
        ASSERT_NE(ZetCsConfMsgConstructText(&message, 3, &cameraId, broadcast), nullptr);
        documents.push_back(Written());
    }
    // ZET_SCHEMA_DIR must expand to a string literal, because it is joined to its neighbours at
    // compile time.
    auto lint = ZetRunToolOnDocuments(documents, "xmllint --noout --schema " ZET_SCHEMA_DIR "/ZetCsConfMsgParser.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
}

} // namespace ConfMsgTest
