/*
 * Exercises the RTP header functions by feeding them hand-built bytes and reading the struct's
 * fields directly. The fixture constructs one header before each test and destructs it afterwards,
 * and its helper reduces a parse to a payload length or -1, so a table of packets can be checked
 * in one loop. Other tests go the opposite way: they fill in a header, ask for its size, write it
 * and parse the result back. Allocator block counts and reference counts show who owns the CSRC
 * block and the extension bytes. The sender test replaces the random source with a fixed one and
 * has to remove it again before its local state goes away.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Os/ZetRandom.h"
#include "Rtp/ZetRtpHeader.h"
#include "ZetRtpOracle.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// A version-2 packet: byte 0, then 11 more header bytes, then `extra` bytes
// counting up from 1, whose last byte is set to `last` when given.
ZetBytes Packet(uint8_t byte0, size_t extra, int last = -1) {
    // With `extra` 0 there is no payload, so `last` would land in byte 11, the final SSRC byte;
    // callers that pass `last` also ask for payload bytes.
    ZetBytes p(12 + extra, 0);
    p[0] = byte0;
    for (size_t i = 0; i < extra; ++i)
        p[12 + i] = (uint8_t)(i + 1);
    if (last >= 0)
        p.back() = (uint8_t)last;
    return p;
}

class RtpHeaderTest : public ::testing::Test {
  protected:
    void SetUp() override { ZetRtpHeaderConstruct(&header_, allocator_); }
    void TearDown() override { ZetRtpHeaderDestruct(&header_); }

    // Parses the bytes; the payload's length, or -1 when the parse fails.
    long parse(const ZetBytes &bytes) {
        // The packet wrapper ends with this function while `header_` lives on, and a caller may
        // still read `header_.extensionData` afterwards. That works only if the parsed header
        // holds its own reference to the packet's block.
        ZetTestBuffer packet(bytes, allocator_);
        // Zeroed first because it is destructed below even when the parse fails.
        ZetDataBuffer payload{};
        const ZetBool ok = ZetRtpHeaderParse(&header_, packet, &payload);
        const long length = ok ? (long)payload.length : -1;
        ZetDataBufferDestruct(&payload);
        return length;
    }

    // Declared before the header so that it outlives it; TearDown still needs it to release the
    // header's blocks.
    ZetTestAllocator allocator_;
    ZetRtpHeader header_{};
};

TEST_F(RtpHeaderTest, ParseChecksSizeVersionCsrcsExtensionAndPadding) {
    ZetBytes extensionShort = Packet(0x90, 4 + 3);
    // Bytes 12 and 13 hold the profile, 14 and 15 the length in 32-bit words. Packet() filled them
    // with 3 and 4, which would announce 0x0304 words, so both are overwritten.
    extensionShort[14] = 0, extensionShort[15] = 1; // one word announced, three bytes follow
    ZetBytes extensionWhole = Packet(0x90, 4 + 4);
    extensionWhole[14] = 0, extensionWhole[15] = 1;
    // Sizes in the table sit on either side of a limit. CC 15 needs 15 * 4 = 60 bytes after the
    // fixed header, so 56 fail and 60 leave an empty payload. Under 0xA0 the last byte is the
    // padding count: 4 of 10 leaves 6, while a count of 0, or one that would use up the whole
    // payload, cuts nothing and the parse still succeeds.
    struct Case {
        const char *what;
        ZetBytes bytes;
        long payload; // -1: the parse fails
    } cases[] = {
        {"11 bytes", ZetBytes(11, 0x80), -1},
        {"12 bytes", Packet(0x80, 0), 0},
        {"version 1", Packet(0x40, 4), -1},
        {"version 3", Packet(0xC0, 4), -1},
        {"CC 15 with 56 bytes", Packet(0x8F, 56), -1},
        {"CC 15 with 60 bytes", Packet(0x8F, 60), 0},
        {"X without the extension head", Packet(0x90, 3), -1},
        {"extension of one word with 3 bytes", extensionShort, -1},
        {"extension of one word with 4 bytes and 2 more",
         [&] {
             // 12 header bytes, 4 of extension head, 4 of extension data and these 2 make 22, so
             // the payload length is 2.
             ZetBytes p = extensionWhole;
             p.push_back(9), p.push_back(9);
             return p;
         }(),
         2},
        {"padding 4 of a 10-byte payload", Packet(0xA0, 10, 4), 6},
        {"padding 10 of a 10-byte payload", Packet(0xA0, 10, 10), 10},
        {"padding 0", Packet(0xA0, 10, 0), 10},
    };
    // All cases go through the same `header_`, so nothing left from an earlier parse, such as
    // fifteen CSRCs, may influence a later one.
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.bytes), c.payload) << c.what;
}

TEST_F(RtpHeaderTest, ParseReadsEveryFieldAndViewsThePacket) {
    // 0xB2 is version 2 with P, X and CC 2; 0xE0 is the marker plus type 96. The fixed header ends
    // at 12, two CSRCs end at 20, the extension head at 24 and its single word at 28. Four bytes
    // remain, and the final 0x02 cuts two of them, which leaves AA BB.
    const ZetBytes bytes = {0xB2, 0xE0, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56,
                            0x78, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x0B, 0xBE, 0xDE,
                            0x00, 0x01, 0x72, 0x12, 0x34, 0x56, 0xAA, 0xBB, 0x00, 0x02};
    ZetTestBuffer packet(bytes, allocator_);
    ZetDataBuffer payload{};
    ASSERT_TRUE(ZetRtpHeaderParse(&header_, packet, &payload));
    EXPECT_EQ(header_.padding, 1);
    EXPECT_EQ(header_.extension, 1);
    EXPECT_EQ(header_.csrcCount, 2u);
    EXPECT_EQ(header_.marker, 1);
    EXPECT_EQ(header_.payloadType, 96);
    EXPECT_EQ(header_.sequenceNumber, 65535);
    EXPECT_EQ(header_.timestamp, 1u);
    EXPECT_EQ(header_.ssrc, 0x12345678u);
    ASSERT_NE(header_.csrcList, nullptr);
    EXPECT_EQ(header_.csrcList[0], 10u);
    EXPECT_EQ(header_.csrcList[1], 11u);
    EXPECT_EQ(header_.extensionProfile, 0xBEDE);
    EXPECT_EQ(ZetBytesOf(&header_.extensionData), (ZetBytes{0x72, 0x12, 0x34, 0x56}));
    EXPECT_EQ(ZetBytesOf(&payload), (ZetBytes{0xAA, 0xBB})) << "two bytes of padding cut";
    EXPECT_EQ(header_.extensionData.data, packet.get()->data + 24) << "views, not copies";
    EXPECT_EQ(payload.data, packet.get()->data + 28);
    ZetDataBufferDestruct(&payload);
}

TEST_F(RtpHeaderTest, TimeIsTakenAtConstructionAndAtEveryParse) {
    ZetTestClock clock;
    clock.driveMonotonicTime();
    // A local header is used because SetUp constructed `header_` before the test clock took over,
    // so its time is not kStart.
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, allocator_);
    EXPECT_EQ(header.time, ZetTestClock::kStart);
    clock.set(ZetTestClock::kStart + 2500000);
    ZetTestBuffer tooShort(ZetBytes(11, 0x80), allocator_);
    ZetDataBuffer payload{};
    EXPECT_FALSE(ZetRtpHeaderParse(&header, tooShort, &payload));
    EXPECT_EQ(header.time, ZetTestClock::kStart + 2500000) << "taken before any check";
    ZetRtpHeaderDestruct(&header);
}

TEST_F(RtpHeaderTest, SixteenthCsrcFailsAndChangesNothing) {
    // The CC field has four bits, so 15 is the most a header can announce. The refused call must
    // leave the count, the last entry (100 + 14) and the size (12 + 15 * 4 = 72) as they were.
    for (uint32_t i = 0; i < 15; ++i)
        ASSERT_TRUE(ZetRtpHeaderAddCsrc(&header_, 100 + i));
    EXPECT_FALSE(ZetRtpHeaderAddCsrc(&header_, 999));
    EXPECT_EQ(header_.csrcCount, 15u);
    EXPECT_EQ(header_.csrcList[14], 114u);
    EXPECT_EQ(ZetRtpHeaderGetSize(&header_), 72u);
}

TEST_F(RtpHeaderTest, ExtensionIsPaddedToWholeWordsWithoutTouchingTheCallersBytes) {
    // Header sizes are 12 fixed bytes, 4 of extension head and the padded data: 7 bytes become 8
    // and give 24, 1 byte becomes 4 and gives 20. In the second row the buffer has room for the
    // padding, yet the result must still be a separate block, since writing into the spare room
    // would alter the caller's memory.
    struct Case {
        ZetBytes bytes;
        size_t capacity; // of the caller's buffer
        ZetBytes expected;
        size_t headerSize;
        bool shared;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 7}, 7, {1, 2, 3, 4, 5, 6, 7, 0}, 24, false},
        {{1, 2, 3, 4, 5, 6, 7}, 16, {1, 2, 3, 4, 5, 6, 7, 0}, 24, false},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 24, true},
        {{9}, 1, {9, 0, 0, 0}, 20, false},
    };
    for (const Case &c : cases) {
        ZetDataBuffer buffer;
        ASSERT_NE(ZetDataBufferConstructWithCapacity(&buffer, c.capacity, allocator_), nullptr);
        // The 0xEE fill makes a zero written past the caller's length visible in the check further
        // down.
        memset(buffer.data, 0xEE, c.capacity);
        memcpy(buffer.data, c.bytes.data(), c.bytes.size());
        buffer.length = (uint32_t)c.bytes.size();
        // The same header is used for each row, so this call also has to replace the extension set
        // by the row before.
        ASSERT_TRUE(ZetRtpHeaderSetExtension(&header_, 0xBEDE, &buffer));
        EXPECT_EQ(header_.extension, 1);
        EXPECT_EQ(header_.extensionProfile, 0xBEDE);
        EXPECT_EQ(ZetBytesOf(&header_.extensionData), c.expected) << ZetHex(c.bytes);
        EXPECT_EQ(ZetRtpHeaderGetSize(&header_), c.headerSize);
        EXPECT_EQ(header_.extensionData.data == buffer.data, c.shared);
        EXPECT_EQ(buffer.length, c.bytes.size());
        if (c.capacity > c.bytes.size()) {
            EXPECT_EQ(buffer.data[c.bytes.size()], 0xEE) << "the caller's spare bytes are left alone";
        }
        ZetDataBufferDestruct(&buffer);
    }
}

TEST_F(RtpHeaderTest, WrittenHeadersParseBackToTheSameFields) {
    // The first expected byte combines the flags: 0xAF is version 2 with P and CC 15, 0x92 is
    // version 2 with X and CC 2. The second joins marker and type, so marker 1 with type 127 gives
    // 0xFF and with 96 gives 0xE0.
    struct Case {
        uint8_t padding, marker, payloadType;
        uint16_t sequence;
        uint32_t timestamp, ssrc, csrcs;
        ZetBytes extension;
        ZetBytes expectedStart;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, {}, {0x80, 0x00, 0x00, 0x00}},
        {1, 1, 127, 65535, 0xFFFFFFFF, 0xDEADBEEF, 15, {}, {0xAF, 0xFF, 0xFF, 0xFF}},
        {0, 1, 96, 0x8000, 0x80000000, 1, 2, {0x10, 0xAB, 0x22, 0x01}, {0x92, 0xE0, 0x80, 0x00}},
    };
    for (const Case &c : cases) {
        ZetRtpHeader written;
        ZetRtpHeaderConstruct(&written, allocator_);
        written.padding = c.padding, written.marker = c.marker, written.payloadType = c.payloadType;
        written.sequenceNumber = c.sequence, written.timestamp = c.timestamp, written.ssrc = c.ssrc;
        for (uint32_t i = 0; i < c.csrcs; ++i)
            ASSERT_TRUE(ZetRtpHeaderAddCsrc(&written, 0x01010101u * (i + 1)));
        if (!c.extension.empty()) {
            // This wrapper is gone before the header is written, so the header must keep the bytes
            // alive by itself.
            ZetTestBuffer extension(c.extension, allocator_);
            ASSERT_TRUE(ZetRtpHeaderSetExtension(&written, 0xBEDE, extension));
        }
        // The buffer has exactly the announced size. Write returns the position after its last
        // byte, so the next check fails if the size calculation and the writer ever disagree.
        ZetBytes bytes(ZetRtpHeaderGetSize(&written));
        EXPECT_EQ(ZetRtpHeaderWrite(&written, bytes.data()), bytes.data() + bytes.size());
        EXPECT_EQ(ZetBytes(bytes.begin(), bytes.begin() + 4), c.expectedStart);
        if (c.padding)
            bytes.push_back(1); // a count not below the payload's length keeps it whole
        // Fills the fixture's `header_`, which the checks below compare with the case. Write only
        // sets the P bit and adds no padding bytes, hence the byte appended above.
        EXPECT_EQ(parse(bytes), c.padding ? 1 : 0);
        EXPECT_EQ(header_.padding, c.padding);
        EXPECT_EQ(header_.marker, c.marker);
        EXPECT_EQ(header_.payloadType, c.payloadType);
        EXPECT_EQ(header_.sequenceNumber, c.sequence);
        EXPECT_EQ(header_.timestamp, c.timestamp);
        EXPECT_EQ(header_.ssrc, c.ssrc);
        ASSERT_EQ(header_.csrcCount, c.csrcs);
        for (uint32_t i = 0; i < c.csrcs; ++i)
            EXPECT_EQ(header_.csrcList[i], 0x01010101u * (i + 1));
        EXPECT_EQ(ZetBytesOf(&header_.extensionData), c.extension);
        ZetRtpHeaderDestruct(&written);
    }
}

TEST_F(RtpHeaderTest, CopyAndAssignManageTheCsrcBlock) {
    ASSERT_TRUE(ZetRtpHeaderAddCsrc(&header_, 7));
    ZetTestBuffer extension({1, 2, 3, 4}, allocator_);
    ASSERT_TRUE(ZetRtpHeaderSetExtension(&header_, 0x1000, extension));
    header_.time = 1234;

    ZetRtpHeader copy, plain;
    // A copy gets its own CSRC block but shares the extension's bytes, which are reference
    // counted.
    ASSERT_NE(ZetRtpHeaderConstructCopy(&copy, &header_), nullptr);
    EXPECT_NE(copy.csrcList, header_.csrcList);
    EXPECT_EQ(copy.csrcList[0], 7u);
    EXPECT_EQ(copy.extensionData.data, header_.extensionData.data);
    EXPECT_EQ(copy.time, 1234);

    ZetRtpHeaderConstruct(&plain, allocator_);
    // Taken after `plain` exists, so the difference comes from the assignment alone. The extension
    // block stays alive through `extension` and `header_`, so just the CSRC block of `copy`
    // disappears.
    const size_t before = allocator_.liveBlocks();
    ASSERT_NE(ZetRtpHeaderAssign(&copy, &plain), nullptr);
    EXPECT_EQ(copy.csrcList, nullptr) << "a source without CSRCs frees the target's block";
    EXPECT_EQ(allocator_.liveBlocks(), before - 1);
    ASSERT_NE(ZetRtpHeaderAssign(&plain, &header_), nullptr);
    EXPECT_EQ(plain.csrcCount, 1u);
    EXPECT_EQ(plain.csrcList[0], 7u);

    ZetFailingAllocator failing(allocator_, 1);
    ZetRtpHeader failed;
    // The copy allocates through its source's allocator, so the failing one is planted there. It
    // must be swapped back before TearDown, which has to free the CSRC block through the allocator
    // it came from.
    header_.allocator = &failing.base;
    EXPECT_EQ(ZetRtpHeaderConstructCopy(&failed, &header_), nullptr);
    header_.allocator = allocator_;
    // The three holders are `extension`, `header_` and `plain`; `copy` gave its reference up when
    // `plain` was assigned to it. A reference left behind by the failed copy would make this 4.
    EXPECT_EQ(extension.get()->block->refCount.load(), 3) << "the failed copy released its extension";

    ZetRtpHeaderDestruct(&copy);
    ZetRtpHeaderDestruct(&plain);
}

// Random source for tests: fills the buffer with one repeated byte and reports success or failure
// as told. The buffer is filled even on failure, so callers must go by the result.
struct RandomBytes {
    uint8_t value;
    bool fail;
    static ZetBool Fill(void *context, uint8_t *buffer, ZetSizeT length) {
        auto *self = static_cast<RandomBytes *>(context);
        memset(buffer, self->value, length);
        return self->fail ? ZET_FALSE : ZET_TRUE;
    }
};

TEST(RtpSenderHeader, RandomStartKeepsTheSequenceBelow32768AndMasksTheSsrc) {
    ZetTestAllocator allocator;
    RandomBytes random{0xFF, false};
    ZetRandomSetTestSource(RandomBytes::Fill, &random);
    ZetRtpSenderHeader sender;
    ASSERT_NE(ZetRtpSenderHeaderConstruct(&sender, allocator), nullptr);
    // All random bits are one here, so 0xFFFF shows up as 0x7FFF: the top bit is cleared for the
    // sequence number, while timestamp and SSRC keep all 32 bits.
    EXPECT_EQ(sender.header.sequenceNumber, 0x7FFF);
    EXPECT_EQ(sender.initialSequenceNumber, 0x7FFF);
    EXPECT_EQ(sender.header.timestamp, 0xFFFFFFFFu);
    EXPECT_EQ(sender.initialTimestamp, 0xFFFFFFFFu);
    EXPECT_EQ(sender.header.ssrc, 0xFFFFFFFFu);

    random.value = 0xAB;
    // Bits set in the mask come from the given value, the others from the random source: 0x1234
    // from the value, 0xABAB from the fill.
    ASSERT_TRUE(ZetRtpSenderHeaderSetSsrc(&sender, 0x12345678, 0xFFFF0000));
    EXPECT_EQ(sender.header.ssrc, 0x1234ABABu);
    random.fail = true;
    EXPECT_TRUE(ZetRtpSenderHeaderSetSsrc(&sender, 0x0BADF00D, 0xFFFFFFFF)) << "a full mask needs no random bytes";
    EXPECT_EQ(sender.header.ssrc, 0x0BADF00Du);
    EXPECT_FALSE(ZetRtpSenderHeaderSetSsrc(&sender, 1, 0));
    ZetRtpSenderHeader failed;
    EXPECT_EQ(ZetRtpSenderHeaderConstruct(&failed, allocator), nullptr);
    ZetRtpSenderHeaderDestruct(&sender);

    // The installed source points at the local `random`, so it must be removed before this
    // function returns. The loop below then checks the range with real random numbers, where an
    // uncleared top bit would show in about half the rounds.
    ZetRandomSetTestSource(nullptr, nullptr);
    for (int i = 0; i < 200; ++i) {
        ASSERT_NE(ZetRtpSenderHeaderConstruct(&sender, allocator), nullptr);
        EXPECT_LT(sender.header.sequenceNumber, 32768);
        ZetRtpSenderHeaderDestruct(&sender);
    }
}

TEST(RtpSequence, SerialOrderWrapsAt65536) {
    // The rows follow one rule: a comes before b when (b - a) modulo 65536 lies in 1 to 32767.
    // From 40000 to 100 the distance is 25636, so it is before; from 100 to 40000 it is 39900, so
    // it is not; equal numbers have distance 0.
    struct Case {
        uint16_t a, b;
        bool before;
    } cases[] = {
        {0, 1, true},     {1, 0, false},     {65535, 0, true},    {0, 65535, false},  {5, 5, false},
        {0, 32767, true}, {32767, 0, false}, {100, 40000, false}, {40000, 100, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZetRtpSequenceBefore(c.a, c.b) != 0, c.before) << c.a << " before " << c.b;
}

} // namespace
