/*
 * Tests the RTP header extension code in both directions: parsing a block into handler calls and
 * payload entries, and writing elements into a buffer. The fixture holds a parser and a payload
 * that start fresh for each test. Tests register handlers by ID, then run a block through parse().
 * They check either the calls logged by a recording handler or the bytes the library's own
 * handlers leave in the payload. The write tests compare whole buffers byte for byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Rtp/ZetRtpExtensionHeader.h"
#include "ZetRtpOracle.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

struct Call {
    uint32_t id;
    ZetBytes data;
};

// Passed to the parser as user data, which is how the static Handle finds its state. Several
// recorders can share one calls vector, so the order of calls across IDs is kept.
struct Recorder {
    uint32_t id;
    ZetBool result;
    std::vector<Call> *calls;
    static ZetBool Handle(ZetRtpExtensionHeaderParser *, const ZetDataBuffer *data, ZetMediaPayload *, void *user) {
        auto *self = static_cast<Recorder *>(user);
        // The bytes are copied because the block under test is a local of parse() and is gone when
        // the test looks at the calls.
        self->calls->push_back({self->id, ZetBytesOf(data)});
        return self->result;
    }
};

class RtpExtensionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZetRtpExtensionHeaderParserConstruct(&parser_);
        // A fatal failure here makes gtest skip the test body, so no test runs on a payload that
        // was not constructed.
        ASSERT_NE(ZetMediaPayloadConstruct(&payload_, allocator_), nullptr);
    }
    void TearDown() override { ZetMediaPayloadDestruct(&payload_); }

    ZetBool parse(const ZetBytes &bytes) {
        ZetTestBuffer block(bytes, allocator_);
        return ZetRtpExtensionHeaderParserParseExtension(&parser_, block, &payload_);
    }
    // A missing tag gives an empty vector, so the callers' size checks fail cleanly instead of
    // dereferencing null.
    ZetBytes entry(uint32_t tag) {
        ZetMediaPayloadEntry *e = ZetMediaPayloadGetEntry(&payload_, tag);
        return e != nullptr ? ZetBytesOf(&e->buffer) : ZetBytes{};
    }

    ZetTestAllocator allocator_;
    ZetRtpExtensionHeaderParser parser_;
    ZetMediaPayload payload_;
};

TEST_F(RtpExtensionTest, WalkStopsAtTheFirstBadElementWithItsDebugLine) {
    std::vector<Call> calls;
    // Handler 2 reports failure and handler 7 success, so the rows can tell "a handler ran" from
    // "a handler succeeded".
    Recorder two{2, ZET_FALSE, &calls}, seven{7, ZET_TRUE, &calls};
    ASSERT_TRUE(ZetRtpExtensionHeaderParserSetHandler(&parser_, 2, Recorder::Handle, &two));
    ASSERT_TRUE(ZetRtpExtensionHeaderParserSetHandler(&parser_, 7, Recorder::Handle, &seven));
    // An element starts with a byte holding the ID in its high four bits and the data length minus
    // one in its low four: 0x72 is ID 7 with three bytes. The result is true just in the rows
    // where handler 7 ran; an unknown ID or a failed handler neither sets it nor ends the walk.
    struct Case {
        const char *what;
        ZetBytes bytes;
        bool result;
        std::vector<std::string> log;  // DEBUG lines under "ZetMediaPayload"
        std::vector<uint32_t> handled; // IDs handed to handlers, in order
    } cases[] = {
        {"four zero bytes", {0, 0, 0, 0}, false, {}, {}},
        {"non-padding ID 0", {0x07}, false, {"Non-padding extension header byte 7 has ID field 0"}, {}},
        {"ID 15 before a valid element",
         {0xF0, 0x72, 0x12, 0x34, 0x56},
         false,
         {"Extension ID 15 encountered; terminating parse"},
         {}},
        {"three bytes announced, two remain",
         {0x72, 0x12, 0x34},
         false,
         {"Extension header length is wrong: field length is 2, only 2 bytes remain in compound header"},
         {}},
        {"padding around one element", {0x00, 0x72, 0x12, 0x34, 0x56, 0x00, 0x00, 0x00}, true, {}, {7}},
        {"unknown ID, then a known one",
         {0x30, 0xAA, 0x72, 0x12, 0x34, 0x56},
         true,
         {"Extension header had unknown ID 3"},
         {7}},
        {"a failed handler does not stop the walk", {0x20, 0x01, 0x72, 0x12, 0x34, 0x56}, true, {}, {2, 7}},
        {"only a failed handler", {0x20, 0x01, 0x00, 0x00}, false, {}, {2}},
    };
    for (const Case &c : cases) {
        // A new capture and an emptied calls vector for each row keep one row's results out of the
        // next.
        ZetLogCapture log;
        calls.clear();
        EXPECT_EQ(parse(c.bytes) != 0, c.result) << c.what;
        std::vector<std::string> lines;
        for (const ZetLogCapture::Entry &e : log.entries()) {
            // Lines of other categories are skipped so that they cannot upset the exact comparison
            // below.
            if (e.category != "ZetMediaPayload")
                continue;
            EXPECT_EQ(e.level, ZET_LOG_LEVEL_DEBUG) << c.what;
            EXPECT_EQ(e.function, "ZetRtpExtensionHeaderParserParseExtension");
            lines.push_back(e.message);
        }
        EXPECT_EQ(lines, c.log) << c.what;
        std::vector<uint32_t> handled;
        for (const Call &call : calls) {
            handled.push_back(call.id);
            EXPECT_EQ(call.data, (call.id == 7 ? ZetBytes{0x12, 0x34, 0x56} : ZetBytes{0x01})) << c.what;
        }
        EXPECT_EQ(handled, c.handled) << c.what;
    }
}

TEST_F(RtpExtensionTest, HandlerSlotsCoverIdsOneToFourteen) {
    std::vector<Call> calls;
    Recorder recorder{1, ZET_TRUE, &calls};
    EXPECT_FALSE(ZetRtpExtensionHeaderParserSetHandler(&parser_, 0, Recorder::Handle, &recorder));
    EXPECT_FALSE(ZetRtpExtensionHeaderParserSetHandler(&parser_, 15, Recorder::Handle, &recorder));
    EXPECT_TRUE(ZetRtpExtensionHeaderParserSetHandler(&parser_, 14, Recorder::Handle, &recorder));
    // 0xE0 is ID 14 with one data byte, 0x55; the two zeros are padding.
    EXPECT_TRUE(parse({0xE0, 0x55, 0x00, 0x00}));
    EXPECT_TRUE(ZetRtpExtensionHeaderParserSetHandler(&parser_, 14, nullptr, &recorder));
    // Slots are indexed by ID minus one, so ID 14 sits in slot 13. The recorder passed along with
    // the null handler is not kept.
    EXPECT_EQ(parser_.slots[13].userData, nullptr) << "clearing the handler clears its data";
    EXPECT_FALSE(parse({0xE0, 0x55, 0x00, 0x00}));
    // Still one call: the second parse found no handler for ID 14.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(RtpExtensionTest, ElementsAreWrittenInTheOneByteForm) {
    // This first write starts from a zeroed buffer; the later ones start from a constructed one
    // with room for 4 bytes and grow it to 10.
    ZetDataBuffer block{};
    ASSERT_TRUE(ZetSessionSeqExtensionWrite(0x123456, &block, 7));
    EXPECT_EQ(ZetBytesOf(&block), (ZetBytes{0x72, 0x12, 0x34, 0x56}));
    ZetDataBufferDestruct(&block);

    ASSERT_NE(ZetDataBufferConstructWithCapacity(&block, 4, allocator_), nullptr);
    // (1 << 24) + 1 needs 25 bits, so 00 00 01 is written. The energy level 0xFF is cut to 0x7F,
    // and the second field, 1, fills the top bit, giving 0xFF again.
    const ZetTfrcExtensionValues tfrc = {(1u << 24) + 1, 0xA1B2C3D4};
    const ZetEnergyExtensionValue energy = {0xFF, 1};
    ASSERT_TRUE(ZetTfrcExtensionWrite(&tfrc, &block, 3));
    ASSERT_TRUE(ZetEnergyExtensionWrite(&energy, &block, 12));
    EXPECT_EQ(ZetBytesOf(&block), (ZetBytes{0x36, 0x00, 0x00, 0x01, 0xA1, 0xB2, 0xC3, 0xD4, 0xC0, 0xFF}))
        << "the round-trip time keeps its low 24 bits, the level its low 7";
    ASSERT_TRUE(ZetRtpExtensionHeaderPad(&block));
    EXPECT_EQ(ZetBytesOf(&block), (ZetBytes{0x36, 0x00, 0x00, 0x01, 0xA1, 0xB2, 0xC3, 0xD4, 0xC0, 0xFF, 0x00, 0x00}));
    ASSERT_TRUE(ZetRtpExtensionHeaderPad(&block));
    EXPECT_EQ(block.length, 12u) << "a whole word needs no padding";

    const uint8_t seventeen[17] = {};
    struct Refused {
        uint32_t id;
        // The four-bit length field stores length minus one, so 1 to 16 bytes fit; IDs 0 and 15
        // are refused as well. A refused element must leave the buffer untouched.
        ZetSizeT length;
    } refused[] = {{0, 1}, {15, 1}, {1, 0}, {1, 17}};
    for (const Refused &r : refused) {
        EXPECT_FALSE(ZetRtpExtensionHeaderAddElement(&block, r.id, seventeen, r.length))
            << "ID " << r.id << " length " << r.length;
        EXPECT_EQ(block.length, 12u);
    }
    EXPECT_TRUE(ZetRtpExtensionHeaderAddElement(&block, 14, seventeen, 16));
    // 12 bytes before, one header byte and 16 data bytes make 29. The header 0xEF is ID 14 with 16
    // - 1 in the low bits.
    EXPECT_EQ(block.length, 29u);
    EXPECT_EQ(block.data[12], 0xEF);
    ZetDataBufferDestruct(&block);
}

TEST_F(RtpExtensionTest, HandlersFillThePayloadEntries) {
    ASSERT_TRUE(ZetRtpExtensionHeaderParserSetHandler(&parser_, 7, ZetSessionSeqExtensionHandler, nullptr));
    ASSERT_TRUE(ZetRtpExtensionHeaderParserSetHandler(&parser_, 3, ZetTfrcExtensionHandler, nullptr));
    ASSERT_TRUE(ZetRtpExtensionHeaderParserSetHandler(&parser_, 12, ZetEnergyExtensionHandler, nullptr));
    EXPECT_TRUE(parse({0x72, 0x12, 0x34, 0x56, 0x36, 0x00, 0x00, 0x01, 0xA1, 0xB2, 0xC3, 0xD4, 0xC0, 0x85, 0, 0}));
    uint32_t ssq = 0;
    ZetBytes bytes = entry(ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ);
    ASSERT_EQ(bytes.size(), 4u);
    // The entry holds a native uint32_t, widened from three bytes on the wire, so it is copied
    // into a variable and compared as a number.
    memcpy(&ssq, bytes.data(), 4);
    EXPECT_EQ(ssq, 0x123456u);
    uint32_t tfr[2] = {};
    bytes = entry(ZET_MEDIA_PAYLOAD_TAG_TFRC);
    ASSERT_EQ(bytes.size(), 8u);
    memcpy(tfr, bytes.data(), 8);
    EXPECT_EQ(tfr[0], 1u);
    EXPECT_EQ(tfr[1], 0xA1B2C3D4u);
    // 0x85 splits into level 5 in the low seven bits and 1 in the top bit.
    EXPECT_EQ(entry(ZET_MEDIA_PAYLOAD_TAG_ENERGY), (ZetBytes{5, 1}));

    // Present tags and elements of the wrong length add nothing.
    EXPECT_FALSE(parse({0x72, 0x65, 0x43, 0x21}));
    // The second block carried 0x654321, yet the first value stays.
    memcpy(&ssq, entry(ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ).data(), 4);
    EXPECT_EQ(ssq, 0x123456u);
    // Without this, the tags already present would be enough to refuse the next elements, and
    // their lengths would go untested.
    ZetMediaPayloadClear(&payload_);
    // Each element announces two bytes, where the handlers expect three, seven and one.
    EXPECT_FALSE(parse({0x71, 0x12, 0x34, 0x31, 0x01, 0x02, 0xC1, 0x85, 0x00}));
    EXPECT_EQ(ZetMediaPayloadGetEntryCount(&payload_), 0u);
}

TEST(RtpExtensionUris, NameTheThreeElementsOnOnePath) {
    EXPECT_NE(strstr(ZetSessionSeqExtensionGetUri(), "/022009/extheaders.htm#session-seq"), nullptr);
    EXPECT_NE(strstr(ZetTfrcExtensionGetUri(), "/022009/extheaders.htm#tfrc"), nullptr);
    EXPECT_NE(strstr(ZetEnergyExtensionGetUri(), "/022009/extheaders.htm#energy"), nullptr);
    EXPECT_EQ(strncmp(ZetEnergyExtensionGetUri(), "http://", 7), 0);
}

} // namespace
