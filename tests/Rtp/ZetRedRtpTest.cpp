/*
 * Encodes blocks into RED payloads and decodes payloads back into blocks, checking both against
 * header bytes written out by hand. Blocks are added oldest first, and the newest one encoded
 * becomes the primary, with a one-byte header and its data at the end. The fixture's packet owns
 * both the block list and the output buffer, so an encoded result is copied out before the packet
 * is used again. Decoding appends to the block list, which is why the helper clears the packet
 * first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetRedRtp.h"
#include "ZetRtpOracle.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Bytes count up from the given start and wrap at 256. Different starts make the blocks
// distinguishable, so data put in the wrong order shows up.
ZetBytes Filled(size_t length, uint8_t first) {
    ZetBytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = (uint8_t)(first + i);
    return bytes;
}

class RedRtpTest : public ::testing::Test {
  protected:
    void SetUp() override { ZetRedRtpPacketConstruct(&packet_, allocator_); }
    void TearDown() override { ZetRedRtpPacketDestruct(&packet_); }

    void add(uint8_t payloadType, uint16_t offset, const ZetBytes &data) {
        // This buffer goes out of scope when the helper returns, so the block must hold its own
        // share of the data.
        ZetTestBuffer buffer(data, allocator_);
        ASSERT_TRUE(ZetRedRtpPacketAddBlock(&packet_, payloadType, offset, buffer));
    }
    // A null result becomes an empty vector, so callers see a refused encode as zero bytes.
    ZetBytes encode(ZetSizeT n) {
        ZetDataBuffer *out = ZetRedRtpEncodeToBuf(&packet_, n);
        return out != nullptr ? ZetBytesOf(out) : ZetBytes{};
    }
    bool decode(const ZetBytes &payload) {
        ZetTestBuffer buffer(payload, allocator_);
        ZetRedRtpPacketClear(&packet_);
        return ZetRedRtpDecodeFromBuf(&packet_, buffer) != ZET_FALSE;
    }
    size_t blockCount() const { return ZetVector_ZetRedRtpBlockSize(&packet_.blocks); }
    const ZetRedRtpBlock &block(size_t i) const { return packet_.blocks.begin[i]; }

    ZetTestAllocator allocator_;
    ZetRedRtpPacket packet_;
};

// Asking for n blocks takes the newest n, and n = 9 with three blocks present gives the same as 3.
// A redundant header is four bytes: 0x80 | 97 = 0xE1, then 160 << 10 | 33 = 0x028021. The primary
// header is the type alone, 0x61.
TEST_F(RedRtpTest, EncodesTheLastBlocksWithTheNewestAsPrimary) {
    const ZetBytes a = Filled(33, 0x10), b = Filled(35, 0x40), c = Filled(160, 0x80);
    add(97, 320, Filled(5, 0xF0));
    add(97, 160, a);
    add(97, 0, b);
    struct Case {
        ZetSizeT n;
        ZetBytes head; // the headers
        size_t size;
    } cases[] = {
        {1, {0x61}, 1 + 35},
        {2, {0xE1, 0x02, 0x80, 0x21, 0x61}, 4 + 1 + 33 + 35}, // F | 97, offset 160 (14 bits), length 33 (10 bits)
        {3, {0xE1, 0x05, 0x00, 0x05, 0xE1, 0x02, 0x80, 0x21, 0x61}, 4 + 4 + 1 + 5 + 33 + 35},
        {9, {0xE1, 0x05, 0x00, 0x05, 0xE1, 0x02, 0x80, 0x21, 0x61}, 4 + 4 + 1 + 5 + 33 + 35},
    };
    for (const Case &k : cases) {
        const ZetBytes out = encode(k.n);
        ASSERT_EQ(out.size(), k.size) << "n = " << k.n;
        EXPECT_EQ(ZetBytes(out.begin(), out.begin() + k.head.size()), k.head) << "n = " << k.n;
        EXPECT_EQ(ZetBytes(out.end() - 35, out.end()), b) << "the primary's data come last";
    }
    ZetRedRtpPacketClear(&packet_);
    add(0, 0, c);
    const ZetBytes single = encode(1);
    ASSERT_EQ(single.size(), 161u);
    EXPECT_EQ(single[0], 0x00) << "a lone primary header is its payload type with F clear";
    EXPECT_EQ(encode(0), ZetBytes{}) << "no block, no payload";
}

// The first encode needs 101 bytes and the second 11. Clearing the packet drops the blocks but
// keeps the output storage, so the same pointer is used with a shorter length.
TEST_F(RedRtpTest, OutputStorageIsReusedWhenLargeEnough) {
    add(0, 0, Filled(100, 0));
    ASSERT_NE(ZetRedRtpEncodeToBuf(&packet_, 1), nullptr);
    const uint8_t *storage = packet_.output.data;
    ZetRedRtpPacketClear(&packet_);
    add(0, 0, Filled(10, 0));
    ASSERT_NE(ZetRedRtpEncodeToBuf(&packet_, 1), nullptr);
    EXPECT_EQ(packet_.output.data, storage);
    EXPECT_EQ(packet_.output.length, 11u);
}

// Limits are checked at two points. Adding refuses data over 1024 bytes. The narrower header
// fields matter only when a block is encoded as redundant, so a 1024-byte block works as primary
// and fails once a newer block follows it.
TEST_F(RedRtpTest, SizeLimitsOfBlocksAndFields) {
    ZetLogCapture log;
    ZetTestBuffer big(Filled(1025, 0), allocator_);
    EXPECT_FALSE(ZetRedRtpPacketAddBlock(&packet_, 0, 0, big));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "RED Data size 1025 exceeds maximum 1024 bytes"), 1u);
    EXPECT_EQ(blockCount(), 0u);

    add(0, 0, Filled(1024, 0));
    EXPECT_EQ(encode(1).size(), 1025u) << "a primary of 1024 bytes is accepted";
    add(0, 0, Filled(1, 0));
    EXPECT_EQ(ZetRedRtpEncodeToBuf(&packet_, 2), nullptr) << "a 10-bit length cannot hold 1024";

    ZetRedRtpPacketClear(&packet_);
    add(0, 0x4000, Filled(4, 0));
    add(0, 0, Filled(4, 0));
    EXPECT_EQ(ZetRedRtpEncodeToBuf(&packet_, 2), nullptr) << "a 14-bit offset cannot hold 16384";
    // 16383 is the largest value 14 bits can hold. The size is then 4 + 1 bytes of headers and 4 +
    // 4 of data.
    packet_.blocks.begin[0].timestampOffset = 0x3FFF;
    EXPECT_EQ(encode(2).size(), 13u);
}

// In the case with the warning, the payload is 14 bytes and the first header takes 4, so 10
// remain, the primary's header byte included, against a stated length of 50. The last case shows
// that a failed decode can leave blocks it had already read in the packet, so the return value has
// to be checked before the blocks are used.
TEST_F(RedRtpTest, DecodeRefusesWhatDoesNotFit) {
    struct Case {
        const char *what;
        ZetBytes payload;
        bool decodes;
        const char *warning;
        size_t blocks; // appended, also on failure
    } cases[] = {
        {"one byte", {0x00}, false, nullptr, 0},
        {"a primary header and one byte", {0x0D, 0x99}, true, nullptr, 1},
        {"a redundant header cut short", {0x80, 0x00, 0x01}, false, nullptr, 0},
        {"a block beyond the payload",
         {0x80, 0x00, 0x00, 0x32, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         false,
         "RED Block payload size 50 exceeds remaining packet size 10",
         0},
        {"no room left for the primary", {0x80, 0x00, 0x00, 0x02, 0x00, 1}, false, nullptr, 0},
        {"a second header cut short after a good block", {0x80, 0x00, 0x00, 0x01, 0x80, 0x01, 0x02}, false, nullptr, 1},
    };
    for (const Case &c : cases) {
        ZetLogCapture log;
        EXPECT_EQ(decode(c.payload), c.decodes) << c.what;
        EXPECT_EQ(blockCount(), c.blocks) << c.what;
        size_t warnings = 0;
        for (const ZetLogCapture::Entry &e : log.entries())
            if (e.category == "ZetRedRtp") {
                ++warnings;
                EXPECT_EQ(e.level, ZET_LOG_LEVEL_WARNING);
                // For a case that expects no warning, the comparison with an empty text fails and
                // prints the message that was logged.
                EXPECT_EQ(e.message, c.warning != nullptr ? c.warning : "") << c.what;
            }
        EXPECT_EQ(warnings, c.warning != nullptr ? 1u : 0u) << c.what;
    }
    ASSERT_TRUE(decode({0x0D, 0x99}));
    EXPECT_EQ(block(0).payloadType, 13);
    EXPECT_EQ(ZetBytesOf(&block(0).data), ZetBytes{0x99});
}

// The two redundant headers state lengths 3 and 2, and the primary takes what is left, 4 of the 9
// data bytes. Data follow in header order, so the blocks start at 0xA0, 0xA3 and 0xA5. The second
// header's 0x005002 is offset 20 and length 2.
TEST_F(RedRtpTest, DecodedPayloadsEncodeToTheSameBytes) {
    ZetBytes payload = {0xE1, 0x02, 0x80, 0x03, 0x80, 0x00, 0x50, 0x02, 0x08};
    for (uint8_t b : Filled(3 + 2 + 4, 0xA0))
        payload.push_back(b);
    ASSERT_TRUE(decode(payload));
    ASSERT_EQ(blockCount(), 3u);
    EXPECT_EQ(block(0).payloadType, 97);
    EXPECT_EQ(block(0).timestampOffset, 160);
    EXPECT_EQ(ZetBytesOf(&block(0).data), Filled(3, 0xA0));
    EXPECT_EQ(block(1).payloadType, 0);
    EXPECT_EQ(block(1).timestampOffset, 20);
    EXPECT_EQ(ZetBytesOf(&block(1).data), Filled(2, 0xA3));
    EXPECT_EQ(block(2).payloadType, 8);
    EXPECT_EQ(ZetBytesOf(&block(2).data), Filled(4, 0xA5));
    EXPECT_NE(block(2).data.data, nullptr);
    EXPECT_EQ(encode(3), payload);

    // Assign needs a target that is already constructed, and the copy is destructed on its own
    // although its blocks share data with the source.
    ZetRedRtpPacket copy;
    ZetRedRtpPacketConstruct(&copy, allocator_);
    ASSERT_NE(ZetRedRtpPacketAssign(&copy, &packet_), nullptr);
    ASSERT_EQ(ZetVector_ZetRedRtpBlockSize(&copy.blocks), 3u);
    EXPECT_EQ(copy.blocks.begin[1].data.data, block(1).data.data) << "blocks share their data";
    EXPECT_TRUE(ZetRedRtpBlockEqual(&copy.blocks.begin[2], &packet_.blocks.begin[2]));
    EXPECT_FALSE(ZetRedRtpBlockEqual(&copy.blocks.begin[1], &packet_.blocks.begin[2]));
    ZetRedRtpPacketDestruct(&copy);
}

} // namespace
