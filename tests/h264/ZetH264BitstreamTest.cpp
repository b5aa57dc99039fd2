// The bit layer: Exp-Golomb codes, the 40-bit window, emulation prevention,
// RBSP extraction, NAL headers and the status texts. Buffers are exactly as
// large as their content, so the sanitizer build catches any access past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "h264/ZetH264Bitstream.h"
#include "support/ZetTestAllocator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "0101 1" -> bytes, zero-padded to the byte boundary (blanks ignored).
Bytes FromBits(const std::string &bits) {
    // Bits fill each byte from the top: "0101 1" becomes 01011000, which is 0x58.
    Bytes out;
    int n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1')
            continue;
        // n counts digits alone, so blanks do not shift the packing. A fresh zero byte is opened
        // at every eighth digit, which is where the zero padding of the last byte comes from.
        if (n % 8 == 0)
            out.push_back(0);
        if (c == '1')
            out.back() |= (uint8_t)(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

// The inverse of FromBits, top bit first. There is no bounds check: count must not exceed eight
// times the size of bytes.
std::string ToBits(const Bytes &bytes, uint32_t count) {
    std::string s;
    for (uint32_t i = 0; i < count; ++i)
        s += (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

std::string Zeros(int n) { return std::string((size_t)n, '0'); }

// The cursor reads from the vector's own storage, so the vector has to outlive it and must not be
// resized meanwhile.
ZetBitstream Reader(const Bytes &bytes) {
    ZetBitstream s;
    ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
    return s;
}

// The cursor is returned after its destruct call and still writes into bytes, so the tests rely on
// that call leaving the block and its capacity attached. Writing starts at bit 0. The vector must
// stay alive and keep its size while the cursor is in use.
ZetBitstream Writer(Bytes &bytes) {
    ZetBitstream s;
    ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
    ZetBitstreamDestruct(&s);
    return s;
}

// An unsigned code is value + 1 in binary, preceded by one zero fewer than it has digits. For 255
// that is 256 = 100000000, nine digits after eight zeros, 17 bits in all. The largest value here,
// 4294967294, gives 32 ones after 31 zeros; one more would make value + 1 overflow 32 bits.
TEST(H264BitWriter, ExpGolombCodesHaveTheStandardBitPatterns) {
    // Selects one of the three writers. Values such as 0, 255 and 65535 appear under two widths,
    // so the writers are held to the same pattern.
    enum Width { kByte, k16, k32 };
    struct Case {
        Width width;
        uint32_t value;
        std::string bits;
    } cases[] = {
        {kByte, 0, "1"},
        {kByte, 1, "010"},
        {kByte, 2, "011"},
        {kByte, 3, "00100"},
        {kByte, 255, Zeros(8) + "100000000"},
        {k16, 0, "1"},
        {k16, 255, Zeros(8) + "100000000"},
        {k16, 256, Zeros(8) + "100000001"},
        {k16, 32767, Zeros(15) + "1" + Zeros(15)}, // the longest codes written as one field
        {k16, 65534, Zeros(15) + std::string(16, '1')},
        {k16, 65535, Zeros(16) + "1" + Zeros(16)},
        {k32, 65535, Zeros(16) + "1" + Zeros(16)},
        {k32, 4294967294u, Zeros(31) + std::string(32, '1')},
    };
    for (const Case &c : cases) {
        // Twelve bytes hold the longest code of 63 bits. The fill of ones makes a zero that was
        // skipped instead of written show up.
        Bytes buffer(12, 0xFF);
        ZetBitstream s = Writer(buffer);
        const uint8_t length = c.width == kByte ? ZetH264BitWriterPutUeByte(&s, (uint8_t)c.value)
                               : c.width == k16 ? ZetH264BitWriterPutUe(&s, (uint16_t)c.value)
                                                : ZetH264BitWriterPutUe32(&s, c.value);
        EXPECT_EQ(length, c.bits.size()) << c.value;
        EXPECT_EQ(s.bitPosition, c.bits.size()) << c.value;
        EXPECT_EQ(ToBits(buffer, s.bitPosition), c.bits) << c.value;
        // The cursor stores its place twice, as a bit count and as byte plus offset, and a write
        // has to move both. After the 17-bit code for 255 they read 17, 2 and 1.
        EXPECT_EQ(s.byteIndex, s.bitPosition >> 3);
        EXPECT_EQ(s.bitOffset, s.bitPosition & 7);
    }
}

TEST(H264BitWriter, ThirtyTwoBitsAtOffsetFiveSpanFiveBytesKeepingEarlierBits) {
    Bytes buffer(6, 0xFF);
    ZetBitstream s = Writer(buffer);
    // Both fields are set by hand because neither is derived from the other. byteIndex may stay 0,
    // since 5 >> 3 is 0.
    s.bitPosition = 5;
    s.bitOffset = 5;
    EXPECT_EQ(ZetH264BitWriterPutBits(&s, 0xDEADBEEF, 32), 32u);
    // 11111, then DEADBEEF, then three zero bits; the sixth byte is not touched.
    EXPECT_EQ(buffer, (Bytes{0xFE, 0xF5, 0x6D, 0xF7, 0x78, 0xFF}));
    EXPECT_EQ(s.bitPosition, 37u);

    // The single-byte writer touches only its byte and refuses to cross it.
    Bytes one(3, 0xFF);
    ZetBitstream b = Writer(one);
    // Bits 11 stay, 101 follows and the rest of the byte is cleared: 11101000 is 0xE8. The cursor
    // then stands at bit 5, where four more bits would need nine, so the next call returns 0 and
    // moves nothing.
    b.bitPosition = b.bitOffset = 2;
    EXPECT_EQ(ZetH264BitWriterPutBitsInByte(&b, 0x5, 3), 3u);
    EXPECT_EQ(one, (Bytes{0xE8, 0xFF, 0xFF}));
    EXPECT_EQ(ZetH264BitWriterPutBitsInByte(&b, 0x7, 4), 0u);
    EXPECT_EQ(b.bitPosition, 5u);
}

// Fields of every length at every offset, written up to and past the
// capacity: the bytes are the fields' bits packed one by one, whether the
// writer takes its wide path away from the end or the bytewise one near it.
TEST(H264BitWriter, FieldsPackLikeBitByBitUpToTheCapacity) {
    // The fixed seed repeats the same fields on each run, so a failure can be reproduced.
    std::mt19937 random(11);
    for (uint32_t capacity : {1u, 5u, 8u, 9u, 13u, 64u}) {
        Bytes buffer(capacity, 0xA5);
        ZetBitstream s = Writer(buffer);
        std::string expected;
        // A field that starts at the last bit inside ends at 8 * capacity + 31 at the furthest, so
        // at least one more write begins at or past the end before the loop stops.
        while (s.bitPosition < 8 * capacity + 32) {
            const uint32_t n = 1 + (uint32_t)random() % 32;
            // Shifting a 32-bit one by 32 is undefined in C++, so the full-width mask is spelled
            // out. The value has no bits above n, which keeps it equal to the digits appended to
            // expected.
            const uint32_t value = (uint32_t)random() & (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1);
            ASSERT_EQ(ZetH264BitWriterPutBits(&s, value, n), n);
            for (uint32_t i = n; i-- > 0;)
                expected += (value >> i & 1) != 0 ? '1' : '0';
            ASSERT_EQ(s.bitPosition, expected.size());
            // Past the capacity there are no bytes to compare and ToBits would read outside the
            // buffer, so the comparison is cut there while the position check above still covers
            // the whole length.
            const uint32_t kept = std::min<uint32_t>(s.bitPosition, 8 * capacity);
            ASSERT_EQ(ToBits(buffer, kept), expected.substr(0, kept)) << "capacity " << capacity;
        }
    }
}

TEST(H264BitWriter, WritesPastTheCapacityAreDroppedWhileThePositionCounts) {
    Bytes buffer(2, 0xAA);
    ZetBitstream s = Writer(buffer);
    // The return value is the length asked for, not the 16 bits that landed. At position 32 the
    // trailing bits then take a whole byte, which gives 40 against a capacity of 16 bits.
    EXPECT_EQ(ZetH264BitWriterPutBits(&s, 0x12345678, 32), 32u);
    EXPECT_EQ(buffer, (Bytes{0x12, 0x34}));
    EXPECT_EQ(ZetH264BitWriterPutTrailingBits(&s), 8u);
    EXPECT_EQ(s.bitPosition, 40u); // more than eight times the capacity: the caller sees the overflow
}

TEST(H264BitWriter, TrailingBitsAndNalHeader) {
    struct Case {
        std::string before;
        uint32_t trailing;
        std::string after;
    } cases[] = {
        {"", 8, "10000000"},
        {"101", 5, "10110000"},
        {"1010101", 1, "10101011"},
    };
    // The trailing bits are a one and then zeros up to the byte boundary, so their number is 8
    // minus the bits already used in the byte. After three bits that is 5; on a boundary it is a
    // full byte, not nothing.
    for (const Case &c : cases) {
        Bytes buffer(4, 0xFF);
        ZetBitstream s = Writer(buffer);
        for (char bit : c.before)
            ZetH264BitWriterPutBits(&s, bit == '1', 1);
        EXPECT_EQ(ZetH264BitWriterPutTrailingBits(&s), c.trailing) << c.before;
        EXPECT_EQ(ToBits(buffer, s.bitPosition), c.after) << c.before;
    }
    Bytes buffer(5, 0xFF);
    ZetBitstream s = Writer(buffer);
    // The header byte is a zero bit, two bits of reference value and five of type: 3 << 5 | 7 is
    // 0x67, and 1 << 5 | 15 is 0x2F.
    EXPECT_EQ(ZetH264BitWriterPutNalHeader(&s, 3, 7), 8u);
    EXPECT_EQ(buffer[0], 0x67);
    EXPECT_EQ(ZetH264BitWriterPutNalHeader(&s, 1, 15), 8u);
    EXPECT_EQ(buffer[1], 0x2F);
}

TEST(H264BitReader, ReadsFieldsAndExpGolombCodes) {
    // The signed value comes from the unsigned one: an odd k stands for (k + 1) / 2 and an even k
    // for -k / 2. So 3 gives 2, 4 gives -2, and 4294967294 gives -2147483647.
    struct Case {
        std::string bits;
        int32_t se;   // as se(v)
        uint32_t ue;  // as ue(v), 32-bit reader
        uint32_t length;
    } cases[] = {
        {"1", 0, 0, 1},
        {"010", 1, 1, 3},
        {"011", -1, 2, 3},
        {"00100", 2, 3, 5},
        {"00101", -2, 4, 5},
        {Zeros(16) + "1" + Zeros(16), 32768, 65535, 33},
        {Zeros(31) + std::string(32, '1'), -2147483647, 4294967294u, 63},
    };
    for (const Case &c : cases) {
        const Bytes bytes = FromBits(c.bits);
        ZetBitstream s = Reader(bytes);
        int32_t se;
        EXPECT_EQ(ZetH264BitReaderGetSe32(&s, &se), c.length) << c.bits;
        EXPECT_EQ(se, c.se) << c.bits;
        // The signed read moved the cursor, so the same bits need a new one.
        s = Reader(bytes);
        uint32_t ue;
        EXPECT_EQ(ZetH264BitReaderGetUe32(&s, &ue), c.length) << c.bits;
        EXPECT_EQ(ue, c.ue) << c.bits;
        EXPECT_EQ(s.bitPosition, c.length);
        EXPECT_FALSE(ZetH264BitReaderIsPastEnd(&s));
    }
    // The codes start at bits 0, 5 and 10, so the second one crosses from the first byte into the
    // second.
    const Bytes bytes = FromBits("00101 00101 00100");
    ZetBitstream s = Reader(bytes);
    int8_t se8;
    int16_t se16;
    uint8_t ue8;
    EXPECT_EQ(ZetH264BitReaderGetSe8(&s, &se8), 5u);
    EXPECT_EQ(se8, -2);
    EXPECT_EQ(ZetH264BitReaderGetSe16(&s, &se16), 5u);
    EXPECT_EQ(se16, -2);
    EXPECT_EQ(ZetH264BitReaderGetUeByte(&s, &ue8), 5u);
    EXPECT_EQ(ue8, 3);

    const Bytes fields = {0xDE, 0xAD, 0xBE, 0xEF, 0x5A, 0x01};
    s = Reader(fields);
    EXPECT_EQ(ZetH264BitReaderPeekBits(&s, 0), 0u);
    EXPECT_EQ(ZetH264BitReaderGetBits(&s, 4), 0xDu);
    // From bit 4 a 32-bit field touches five bytes. The peek leaves the position at 4, so the read
    // after it must return the same value.
    EXPECT_EQ(ZetH264BitReaderPeekBits(&s, 32), 0xEADBEEF5u);
    EXPECT_EQ(s.bitPosition, 4u);
    EXPECT_EQ(ZetH264BitReaderGetBits(&s, 32), 0xEADBEEF5u);
    EXPECT_EQ(ZetH264BitReaderGetBit(&s), 1u);
    // Position 37 is three bits short of the boundary, and at 40 a whole byte is skipped. The bits
    // passed over are 010 and 00000001, so the count follows from the position and not from
    // finding a stop bit.
    EXPECT_EQ(ZetH264BitReaderSkipTrailingBits(&s), 3u);
    EXPECT_EQ(ZetH264BitReaderSkipTrailingBits(&s), 8u);
}

TEST(H264BitReader, ReadsNeverLeaveTheBufferAndAZeroRunStopsAtThirtyTwo) {
    const Bytes two = {0xAB, 0xCD};
    ZetBitstream s = Reader(two);
    // Bits beyond the two bytes read as zero. After twelve bits only the last digit D is real, and
    // the read still advances by 32 to position 44, which is what marks the cursor as past its end
    // of 16 bits.
    EXPECT_EQ(ZetH264BitReaderPeekBits(&s, 32), 0xABCD0000u);
    ZetH264BitReaderGetBits(&s, 12);
    EXPECT_EQ(ZetH264BitReaderGetBits(&s, 32), 0xD0000000u);
    EXPECT_TRUE(ZetH264BitReaderIsPastEnd(&s));

    // Zero bits past the end cannot run on: the code stops after 32 zeros.
    const Bytes zeros = {0x00};
    // Eight zeros come from the buffer and 24 from beyond it. The read gives up with all ones as
    // its value, and the 16-bit read that follows runs through another 32 zeros, hence position
    // 64.
    s = Reader(zeros);
    uint32_t ue;
    EXPECT_EQ(ZetH264BitReaderGetUe32(&s, &ue), 32u);
    EXPECT_EQ(ue, 0xFFFFFFFFu);
    EXPECT_TRUE(ZetH264BitReaderIsPastEnd(&s));
    uint16_t ue16;
    ZetH264BitReaderGetUe16(&s, &ue16);
    EXPECT_EQ(ue16, 0xFFFF);
    EXPECT_EQ(s.bitPosition, 64u);

    // A capacity larger than the length: bytes between them read, as the cursor allows.
    const Bytes padded = {0x80, 0x00, 0x00};
    s = Reader(padded);
    // With bytesLeft at 1 the byte 0x80 becomes the last one, so its top bit is the stop bit and
    // no data precedes it.
    s.bytesLeft = 1;
    EXPECT_FALSE(ZetH264MoreRbspData(&s));
}

TEST(H264BitReader, MoreRbspDataSeesOnlyTheStopBitOfTheLastByte) {
    // Data remain unless the rest of the last byte is a single one followed by zeros. In 0xC0 at
    // bit 0 the first one is data and the second is the stop bit; from bit 1 just the stop bit is
    // left. A cursor already at the end reports no data.
    struct Case {
        Bytes bytes;
        uint32_t position;
        bool more;
    } cases[] = {
        {{0x80}, 0, false},
        {{0x80, 0x12}, 0, true},
        {{0x40}, 1, false},
        {{0x40}, 0, true},
        {{0xC0}, 0, true},
        {{0xC0}, 1, false},
        {{0x01}, 7, false},
        {{0x80}, 8, false},
    };
    for (const Case &c : cases) {
        ZetBitstream s = Reader(c.bytes);
        // Reading moves the cursor to the wanted bit; for position 0 it reads nothing.
        ZetH264BitReaderGetBits(&s, c.position);
        EXPECT_EQ(ZetH264MoreRbspData(&s), c.more ? ZET_TRUE : ZET_FALSE) << (int)c.bytes[0] << "@" << c.position;
    }
}

// Writes bytes, escaping after the byte counts listed in calls.
Bytes Escape(const Bytes &payload, std::vector<size_t> calls, uint32_t escapedFrom = 0) {
    // Escaping adds at most one byte for every two of the payload, so twice its size plus four
    // leaves room.
    Bytes buffer(payload.size() * 2 + 4, 0xEE);
    ZetBitstream s = Writer(buffer);
    // state[1] is the byte index where escaping begins. Bytes before it, such as a start code, are
    // left as they are.
    s.state[1] = escapedFrom;
    size_t written = 0;
    // The entries are running totals of payload bytes, not sizes of pieces. Adding the full size
    // makes the last round write the remainder and escape it; without it the tail would be
    // missing.
    calls.push_back(payload.size());
    for (size_t upTo : calls) {
        for (; written < upTo; ++written)
            ZetH264BitWriterPutBits(&s, payload[written], 8);
        EXPECT_EQ(ZetH264BitWriterInsertEmulationPrevention(&s), 0u);
    }
    // byteIndex already includes the inserted bytes, so it is the escaped length.
    return Bytes(buffer.begin(), buffer.begin() + s.byteIndex);
}

TEST(H264EmulationPrevention, ThreeBytesGoAfterEveryTwoZerosBeforeALowByte) {
    // A byte of 0 to 3 after two zeros gets a 3 before it, and the count of zeros then starts
    // again. Five zeros therefore become 0 0 3 0 0 3 0, while 0 0 4 passes unchanged.
    struct Case {
        Bytes payload;
        std::vector<size_t> calls;
        uint32_t escapedFrom;
        Bytes expected;
    } cases[] = {
        {{0, 0, 0, 0, 0}, {}, 0, {0, 0, 3, 0, 0, 3, 0}},
        {{0, 0, 1}, {}, 0, {0, 0, 3, 1}},
        {{0, 0, 2}, {}, 0, {0, 0, 3, 2}},
        {{0, 0, 3}, {}, 0, {0, 0, 3, 3}},
        {{0, 0, 4}, {}, 0, {0, 0, 4}},
        {{0xAA, 0, 0, 0, 0xBB}, {}, 0, {0xAA, 0, 0, 3, 0, 0xBB}},
        {{0, 0, 1}, {2}, 0, {0, 0, 3, 1}},       // the zero run is kept between calls
        {{0, 0, 1}, {1, 2}, 0, {0, 0, 3, 1}},
        {{0, 0, 0, 1, 0x65, 0, 0, 1}, {}, 4, {0, 0, 0, 1, 0x65, 0, 0, 3, 1}}, // start code left alone
        // A zero as the last byte of a call, in its first and in a later eight.
        {{0xA5, 0xA5, 0, 0, 1}, {3}, 0, {0xA5, 0xA5, 0, 0, 3, 1}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1}, {10}, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 3, 1}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 2},
         {17},
         0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 3, 2}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Escape(c.payload, c.calls, c.escapedFrom), c.expected);

    // Long runs without a zero between the runs to escape, split across calls.
    const Bytes plain(37, 0xA5);
    Bytes payload, expected;
    for (const Bytes &run : {plain, Bytes{0, 0, 1}, plain, Bytes{0}, plain, Bytes{0, 0}, plain, Bytes{0, 0, 2}}) {
        payload.insert(payload.end(), run.begin(), run.end());
        expected.insert(expected.end(), run.begin(), run.end());
        // Just the two runs of three bytes end in a low byte after two zeros, so the 3 goes before
        // their last byte. The runs of one and two zeros are followed by 0xA5 and need none.
        if (run.size() == 3)
            expected.insert(expected.end() - 1, 3);
    }
    EXPECT_EQ(Escape(payload, {}), expected);
    // Totals 38 and 39 split the first 0 0 1 after each of its zeros, and 155 splits the final 0 0
    // 2 after its first zero. The totals 100 and 150 fall inside stretches without zeros.
    EXPECT_EQ(Escape(payload, {38, 39, 100, 150, 155}), expected);

    // The partly filled byte moves along with the escape.
    Bytes buffer(8, 0xEE);
    ZetBitstream s = Writer(buffer);
    // 16 + 8 + 3 makes 27 bits, and the inserted byte moves the position to 35. The three open
    // bits 101 are then completed by 1 and four zeros to 10110000, which is 0xB0.
    ZetH264BitWriterPutBits(&s, 0, 16);
    ZetH264BitWriterPutBits(&s, 0, 8);
    ZetH264BitWriterPutBits(&s, 0x5, 3);
    ZetH264BitWriterInsertEmulationPrevention(&s);
    EXPECT_EQ(s.bitPosition, 35u);
    ZetH264BitWriterPutTrailingBits(&s);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{0, 0, 3, 0, 0xB0}));
}

struct ExtractCase {
    Bytes source;
    ZetH264CodecStatus status;
    Bytes rbsp;
    // Tells whether another unit follows. It is 0 when the next start code lies within the last
    // four bytes of the source.
    uint8_t more;
    // The source's byteIndex afterwards. At a start code it is the first of the zeros, so the next
    // read begins with the code itself: 5 in the first case, after AA 0 0 3 1.
    uint32_t stopsAt;
};

TEST(H264Rbsp, ExtractionDropsEscapesAndTrailingZerosAndStopsAtAStartCode) {
    const ExtractCase cases[] = {
        {{0xAA, 0, 0, 3, 1, 0, 0, 1, 0x65, 0x88, 0x84, 0x21}, ZET_H264_STATUS_OK, {0xAA, 0, 0, 1}, 1, 5},
        {{0xAA, 0xBB, 0, 0, 1, 0x65}, ZET_H264_STATUS_OK, {0xAA, 0xBB}, 0, 2}, // start code in the last four bytes
        {{0x80, 0, 0}, ZET_H264_STATUS_OK, {0x80}, 0, 3},
        {{0xAA, 0, 0, 3}, ZET_H264_STATUS_OK, {0xAA}, 0, 4},
        {{0xAA, 0, 0, 3, 0xFF}, ZET_H264_STATUS_OK, {0xAA, 0, 0, 0xFF}, 0, 5},
        {{0x5A}, ZET_H264_STATUS_OK, {0x5A}, 0, 1},
        {{0, 0, 0, 0}, ZET_H264_STATUS_INCOMPLETE_NAL_UNIT, {}, 0, 4},
        {{0x11, 0, 0, 2, 0x44}, ZET_H264_STATUS_INVALID_NAL_BYTE, {0x11}, 0, 1},
    };
    for (const ExtractCase &c : cases) {
        ZetBitstream in = Reader(c.source);
        // Extraction removes bytes and adds none, so the source's size is enough room.
        Bytes out(c.source.size());
        ZetBitstream destination = Writer(out);
        // 7 is not an expected result, so a flag left unwritten fails the check, also where the
        // status is an error.
        uint8_t more = 7;
        EXPECT_EQ(ZetH264ExtractRbsp(&in, &destination, &more), c.status);
        // The destination's bytesLeft holds the length of the RBSP. On the refused 0 0 2 sequence
        // it still counts the one byte copied before it.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + destination.bytesLeft), c.rbsp);
        EXPECT_EQ(more, c.more);
        EXPECT_EQ(in.byteIndex, c.stopsAt);
    }
    // The copy stops at the destination's capacity.
    const Bytes source = {0x11, 0x22, 0x33, 0x44, 0x55};
    ZetBitstream in = Reader(source);
    Bytes small(2);
    ZetBitstream destination = Writer(small);
    uint8_t more;
    // A full destination is an error and not a shortened success; the two bytes that fit have been
    // copied all the same.
    EXPECT_EQ(ZetH264ExtractRbsp(&in, &destination, &more), ZET_H264_STATUS_BITSTREAM_TOO_LARGE);
    EXPECT_EQ(small, (Bytes{0x11, 0x22}));
}

TEST(H264NalUnit, HeadersOfAnAnnexBStreamAreReadInTurn) {
    const Bytes stream = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 3, 1, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x06, 0xCC, 0x80};
    // One source cursor serves the three reads, and each goes on where the one before stopped. The
    // destination is used again too: each RBSP starts at the front of out, so it has to be
    // compared before the next read replaces it.
    ZetBitstream in = Reader(stream);
    Bytes out(stream.size());
    ZetBitstream destination = Writer(out);
    struct Unit {
        uint8_t ref, type;
        Bytes rbsp;
        uint8_t more;
    } units[] = {{3, 7, {0xAA, 0, 0, 1}, 1}, {3, 8, {0xBB}, 1}, {0, 6, {0xCC, 0x80}, 0}};
    for (const Unit &u : units) {
        uint8_t ref = 9, type = 99, more = 9;
        ASSERT_EQ(ZetH264ReadNalUnit(&in, &destination, &ref, &type, &more, 1), ZET_H264_STATUS_OK);
        EXPECT_EQ(ref, u.ref);
        EXPECT_EQ(type, u.type);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + destination.bytesLeft), u.rbsp);
        EXPECT_EQ(more, u.more);
    }

    struct Refusal {
        Bytes bytes;
        // Passed as the last argument of the header reader: 1 when the bytes must begin with a
        // start code, 0 when they begin with the header byte.
        uint8_t startCode;
        uint32_t bitPosition;
        ZetH264CodecStatus status;
    } refusals[] = {
        {{0x80, 0x11}, 0, 0, ZET_H264_STATUS_INVALID_NAL_BYTE}, // forbidden_zero_bit
        {{0, 0, 1, 0xE7, 0x11, 0x22}, 1, 0, ZET_H264_STATUS_INVALID_NAL_BYTE},
        {{0, 0, 2, 0x67, 0x11, 0x22}, 1, 0, ZET_H264_STATUS_INVALID_NAL_BYTE},
        {{0, 0, 1, 0x67}, 1, 0, ZET_H264_STATUS_INCOMPLETE_NAL_UNIT},
        {{0, 0, 0, 0, 0, 0}, 1, 0, ZET_H264_STATUS_INCOMPLETE_NAL_UNIT},
        {{}, 0, 0, ZET_H264_STATUS_INCOMPLETE_NAL_UNIT},
        {{0x67, 0x11}, 0, 3, ZET_H264_STATUS_INVALID_NAL_BYTE}, // not byte aligned
    };
    for (const Refusal &r : refusals) {
        ZetBitstream s = Reader(r.bytes);
        // Places the cursor before the read; position 3 gives the case that is not on a byte
        // boundary.
        ZetH264BitReaderGetBits(&s, r.bitPosition);
        // No case holds a reference value of 9, as the field has two bits, so finding 9 afterwards
        // proves the output was not written.
        uint8_t ref = 9, type = 99;
        EXPECT_EQ(ZetH264ReadNalHeader(&s, &ref, &type, r.startCode), r.status);
        EXPECT_EQ(ref, 9); // nothing read from a refused header
    }
}

TEST(H264NalUnit, SvcHeaderExtensionFields) {
    // svc_extension_flag 1, idr 1, priority 5, no_inter_layer_pred 0, dependency 2,
    // quality 3, temporal 4, use_ref_base 0, discardable 1, output 1, reserved 11.
    const Bytes bytes = {0x74, 0xC5, 0x23, 0x8F};
    // 0x74 is 0 11 10100, type 20. The three bytes after it split into 1 1 000101, 0 010 0011 and
    // 100 0 1 1 11.
    ZetBitstream s = Reader(bytes);
    uint8_t ref, type;
    ASSERT_EQ(ZetH264ReadNalHeader(&s, &ref, &type, 0), ZET_H264_STATUS_OK);
    EXPECT_EQ(type, 20);
    // The zeros matter: memcmp compares the whole struct, and its first two members are expected
    // to remain 0 after the extension is read.
    ZetH264NalHeader h{};
    ASSERT_EQ(ZetH264ReadSvcNalHeaderExtension(&s, &h), ZET_H264_STATUS_OK);
    const ZetH264NalHeader expected = {0, 0, 1, 5, 0, 2, 3, 4, 0, 1, 1};
    EXPECT_EQ(memcmp(&h, &expected, sizeof h), 0);
    EXPECT_EQ(s.bitPosition, 32u);

    // The extension takes three bytes after the header byte, and two are left here.
    const Bytes shortUnit = {0x74, 0xC5, 0x23};
    s = Reader(shortUnit);
    ZetH264ReadNalHeader(&s, &ref, &type, 0);
    EXPECT_EQ(ZetH264ReadSvcNalHeaderExtension(&s, &h), ZET_H264_STATUS_INVALID_BITSTREAM);
}

TEST(H264NalUnit, ClassifyAndConvertBuffers) {
    ZetTestAllocator allocator;
    struct Case {
        Bytes bytes;
        ZetH264CodecStatus status;
        // The four flags and the parameter set id that classification returns. An SPS id follows
        // three bytes after the header: 0x37 begins with 00110, which is 5. In the third case
        // 00000100001 gives 33 - 1 = 32, which is refused as an SPS id but still returned. For
        // type 20 the flag idr comes from the extension: 0xC5 has that bit set, 0x85 does not.
        uint8_t idr, sps, subset, pps, id;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x37, 0x80}, 0, 0, 1, 0, 0, 5},  // id ue 00110
        {{0, 0, 1, 0x6F, 0x53, 0x80, 0x1E, 0x28}, 0, 0, 0, 1, 0, 4},     // subset, id ue 00101
        {{0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x04, 0x2C}, ZET_H264_STATUS_INVALID_SPS_ID, 0, 1, 0, 0, 32},
        {{0, 0, 1, 0x68, 0x01, 0x93}, 0, 0, 0, 0, 1, 200}, // ue 200: 7 zeros, 11001001
        {{0, 0, 1, 0x65, 0x88, 0x84}, 0, 1, 0, 0, 0, 0},
        {{0, 0, 1, 0x74, 0xC5, 0x23, 0x8F}, 0, 1, 0, 0, 0, 0},
        {{0, 0, 1, 0x74, 0x85, 0x23, 0x8F}, 0, 0, 0, 0, 0, 0},
        {{0, 0, 1, 0x67, 0x42, 0xC0}, ZET_H264_STATUS_INCOMPLETE_NAL_UNIT, 0, 1, 0, 0, 255}, // id past the end
    };
    for (const Case &c : cases) {
        ZetDataBuffer b;
        ZetDataBufferConstruct(&b, c.bytes.data(), c.bytes.size(), allocator);
        // No case expects 9, so each of the five outputs has to be written, including those of the
        // failing units.
        uint8_t idr = 9, sps = 9, subset = 9, pps = 9, id = 9;
        EXPECT_EQ(ZetH264NalUnitClassify(&b, &idr, &sps, &subset, &pps, &id, 1), c.status) << (int)c.bytes[3];
        EXPECT_EQ(idr, c.idr);
        EXPECT_EQ(sps, c.sps);
        EXPECT_EQ(subset, c.subset);
        EXPECT_EQ(pps, c.pps);
        EXPECT_EQ(id, c.id) << (int)c.bytes[3];
        ZetDataBufferDestruct(&b);
    }

    // One byte above the limit; the content does not matter, as both calls are expected to refuse
    // the size.
    Bytes large(ZET_H264_MAX_NAL_UNIT_SIZE + 1, 0x11);
    ZetDataBuffer big, rbsp;
    ZetDataBufferConstruct(&big, large.data(), large.size(), allocator);
    // The same block is handed to the refused conversion first and to the good one later, so a
    // refusal must leave it usable.
    ZetDataBufferConstructWithCapacity(&rbsp, 32, allocator);
    uint8_t a, b, c, d, e, ref, type, more;
    EXPECT_EQ(ZetH264NalUnitClassify(&big, &a, &b, &c, &d, &e, 0), ZET_H264_STATUS_BITSTREAM_TOO_LARGE);
    EXPECT_EQ(ZetH264NalUnitToRbsp(&big, &rbsp, &ref, &type, &more, 0), ZET_H264_STATUS_BITSTREAM_TOO_LARGE);

    // A unit converts into the buffer's block, whose length and bit position follow.
    const Bytes sei = {0, 0, 1, 0x06, 0x05, 0x00, 0x00, 0x03, 0x02, 0x80, 0, 0, 1, 0x65};
    ZetDataBuffer unit;
    ZetDataBufferConstruct(&unit, sei.data(), sei.size(), allocator);
    // The source bytes 05 00 00 03 02 80 lose the 03 and end at the next start code, which leaves
    // five.
    ASSERT_EQ(ZetH264NalUnitToRbsp(&unit, &rbsp, &ref, &type, &more, 1), ZET_H264_STATUS_OK);
    EXPECT_EQ(type, 6);
    EXPECT_EQ(more, 0); // the next start code lies in the last four bytes
    EXPECT_EQ(Bytes(rbsp.data, rbsp.data + rbsp.length), (Bytes{0x05, 0x00, 0x00, 0x02, 0x80}));
    EXPECT_EQ(rbsp.bitPos, 8u);

    // A block too small for the RBSP is refused, not overrun.
    ZetDataBuffer tiny;
    // Three bytes cannot take the five-byte RBSP. The length is expected to be 0, so no partial
    // unit is left for a reader of the buffer.
    ZetDataBufferConstructWithCapacity(&tiny, 3, allocator);
    EXPECT_EQ(ZetH264NalUnitToRbsp(&unit, &tiny, &ref, &type, &more, 1), ZET_H264_STATUS_BITSTREAM_TOO_LARGE);
    EXPECT_EQ(tiny.length, 0u);
    // The buffers were constructed with the allocator, which is declared first and therefore
    // outlives them.
    for (ZetDataBuffer *buffer : {&big, &rbsp, &unit, &tiny})
        ZetDataBufferDestruct(buffer);
}

TEST(H264Status, TextsOfTheStatusAndSpsRefusalCodes) {
    // The texts are compared character for character, so changing one in the library means
    // changing it here. The codes above the last known one check the fallback text.
    const struct {
        uint32_t code;
        const char *text;
    } status[] = {
        {0, "Ok"},
        {20, "Incomplete NAL unit"},
        {34, "Bitstream too large"},
        {59, "Cannot conceal the enhancement layer of simulcast stream"},
        {60, "Unknown error"},
        {61, "Resolution in configuration does not match the input picture resolution"},
        {62, "Unknown error"},
        {0xFFFFFFFFu, "Unknown error"},
    }, sps[] = {
        {0, "Ok"},
        {6, "Scaling matix not supported"},
        {8, "Field coding is not supported"},
        {12, "General error"},
        {13, "Unknown error"},
    };
    for (const auto &c : status)
        EXPECT_STREQ(ZetH264GetErrorString(c.code), c.text) << c.code;
    for (const auto &c : sps)
        EXPECT_STREQ(ZetH264SpsParseErrorGetString(c.code), c.text) << c.code;
}

// Random Exp-Golomb values and zero-heavy payload bytes survive writing,
// escaping, extraction and reading.
TEST(H264BitLayer, RandomValuesRoundTripThroughEscapeAndExtraction) {
    std::mt19937 random(20261216);
    for (int round = 0; round < 200; ++round) {
        struct Item {
            int kind; // 0 ue32, 1 se32, 2 byte, 3 bits
            uint32_t value;
            // Used by kind 3 alone.
            uint32_t n;
        };
        std::vector<Item> items;
        const int count = 1 + (int)(random() % 60);
        for (int i = 0; i < count; ++i) {
            const int kind = (int)(random() % 4);
            // A random shift spreads the values over all magnitudes, so short and long codes both
            // occur; unshifted numbers would nearly always give long ones.
            const uint32_t shift = random() % 32;
            uint32_t value = (uint32_t)random() >> shift;
            if (random() % 3 == 0)
                value = 0; // runs of zero bytes
            // 0xFFFFFFFF has no 32-bit code, because value + 1 would overflow. Signed items need
            // no such limit, as they are halved before coding.
            if (kind == 0 && value == 0xFFFFFFFFu)
                value = 0xFFFFFFFEu;
            const uint32_t n = 1 + (uint32_t)(random() % 32);
            // The value is cut to the bits that will be written, since the reader's result is
            // compared with it directly.
            items.push_back({kind, kind == 2 ? (value & 0xFF) : kind == 3 ? value & (n == 32 ? ~0u : (1u << n) - 1) : value,
                             n});
        }
        // The longest item has 63 bits, under 8 bytes, and escaping adds at most half of that, so
        // 16 bytes per item suffice. The other 8 cover the start code, the header and the trailing
        // bits.
        Bytes buffer(8 + count * 16);
        ZetBitstream w = Writer(buffer);
        for (uint8_t b : {0, 0, 0, 1})
            ZetH264BitWriterPutBits(&w, b, 8);
        // The start code fills bytes 0 to 3. Escaping has to begin at 4, or it would put a 3 into
        // the start code.
        w.state[1] = 4;
        ZetH264BitWriterPutNalHeader(&w, 2, 1);
        for (const Item &it : items) {
            if (it.kind == 0) {
                ZetH264BitWriterPutUe32(&w, it.value);
            } else if (it.kind == 1) {
                // The low bit chooses the sign and the other bits give the size: 6 becomes 3 and 7
                // becomes -3. Halving first keeps the negation within 32 bits.
                const int32_t v = (int32_t)it.value >> 1;
                const int32_t signedValue = (it.value & 1) ? -v : v;
                // The signed mapping turned round: 3 is written as 2 * 3 - 1 = 5 and -3 as 2 * 3 =
                // 6.
                ZetH264BitWriterPutUe32(&w, signedValue > 0 ? 2u * (uint32_t)signedValue - 1 : 2u * (uint32_t)-(int64_t)signedValue);
            } else if (it.kind == 2) {
                ZetH264BitWriterPutBits(&w, it.value, 8);
            } else {
                ZetH264BitWriterPutBits(&w, it.value, it.n);
            }
        }
        // Must come before the escaping and the use of byteIndex: it completes the last byte, and
        // its one bit keeps that byte from being zero, so extraction cannot drop it as a trailing
        // zero.
        ZetH264BitWriterPutTrailingBits(&w);
        ZetH264BitWriterInsertEmulationPrevention(&w);
        // The position goes on counting past the capacity, so this check has to pass before the
        // length is used to copy the buffer.
        ASSERT_LE(w.byteIndex, buffer.size());
        const Bytes escaped(buffer.begin(), buffer.begin() + w.byteIndex);
        // The scan starts behind the start code, whose own 0 0 1 would fail it. A 3 after two
        // zeros is allowed, since that is the escape itself.
        for (size_t i = 6; i + 2 < escaped.size(); ++i)
            ASSERT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] < 3) << round << " at " << i;

        ZetBitstream in = Reader(escaped);
        Bytes rbsp(escaped.size());
        ZetBitstream r = Writer(rbsp);
        uint8_t ref, type, more;
        ASSERT_EQ(ZetH264ReadNalUnit(&in, &r, &ref, &type, &more, 1), ZET_H264_STATUS_OK);
        EXPECT_EQ(ref, 2);
        EXPECT_EQ(type, 1);
        const Bytes payload(rbsp.begin(), rbsp.begin() + r.bytesLeft);
        ZetBitstream s = Reader(payload);
        // The items carry no marks in the stream, so they must be read in the order and with the
        // lengths they were written; one wrong length shifts all that follow.
        for (const Item &it : items) {
            if (it.kind == 0) {
                uint32_t v;
                ZetH264BitReaderGetUe32(&s, &v);
                ASSERT_EQ(v, it.value) << round;
            } else if (it.kind == 1) {
                // Repeats the derivation used when writing, so both sides agree on the signed
                // value.
                const int32_t v = (int32_t)it.value >> 1;
                int32_t got;
                ZetH264BitReaderGetSe32(&s, &got);
                ASSERT_EQ(got, (it.value & 1) ? -v : v) << round;
            } else if (it.kind == 2) {
                ASSERT_EQ(ZetH264BitReaderGetBits(&s, 8), it.value) << round;
            } else {
                ASSERT_EQ(ZetH264BitReaderGetBits(&s, it.n), it.value) << round;
            }
        }
        // With the items consumed, the stop bit and its zeros should be what is left, and skipping
        // them has to end exactly on the last byte's boundary.
        EXPECT_FALSE(ZetH264MoreRbspData(&s)) << round;
        ZetH264BitReaderSkipTrailingBits(&s);
        EXPECT_EQ(s.bitPosition, payload.size() * 8) << round;
    }
}

} // namespace
