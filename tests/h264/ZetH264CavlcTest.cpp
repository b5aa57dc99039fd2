// CAVLC macroblock parsing: the standard's code tables read back, hand-built
// macroblocks for each syntax rule and refusal, and every slice of the CAVLC
// fixtures walked to exactly its trailing bits with the picture's macroblocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ZetH264SliceFixtures.h"
#include "ZetH264SliceWalker.h"
#include "h264/ZetH264Cavlc.h"
#include "support/ZetLogCapture.h"

using namespace zet_h264_test;

namespace {

// Table 9-5 as the standard prints it: code strings per (TotalCoeff, TrailingOnes),
// columns 0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8, nC = -1.
struct TokenRow {
    int totalCoeff, trailingOnes;
    const char *codes[4]; // empty: not in that column
};
const TokenRow kTable95[] = {
    {0, 0, {"1", "11", "1111", "01"}},
    {1, 0, {"000101", "001011", "001111", "000111"}},
    {1, 1, {"01", "10", "1110", "1"}},
    {2, 0, {"00000111", "000111", "001011", "000100"}},
    {2, 1, {"000100", "00111", "01111", "000110"}},
    {2, 2, {"001", "011", "1101", "001"}},
    {3, 0, {"000000111", "0000111", "001000", "000011"}},
    {3, 1, {"00000110", "001010", "01100", "0000011"}},
    {3, 2, {"0000101", "001001", "01110", "0000010"}},
    {3, 3, {"00011", "0101", "1100", "000101"}},
    {4, 0, {"0000000111", "00000111", "0001111", "000010"}},
    {4, 1, {"000000110", "000110", "01010", "00000011"}},
    {4, 2, {"00000101", "000101", "01011", "00000010"}},
    {4, 3, {"000011", "0100", "1011", "0000000"}},
    {5, 0, {"00000000111", "00000100", "0001011", ""}},
    {5, 1, {"0000000110", "0000110", "01000", ""}},
    {5, 2, {"000000101", "0000101", "01001", ""}},
    {5, 3, {"0000100", "00110", "1010", ""}},
    {6, 0, {"0000000001111", "000000111", "0001001", ""}},
    {6, 1, {"00000000110", "00000110", "001110", ""}},
    {6, 2, {"0000000101", "00000101", "001101", ""}},
    {6, 3, {"00000100", "001000", "1001", ""}},
    {7, 0, {"0000000001011", "00000001111", "0001000", ""}},
    {7, 1, {"0000000001110", "000000110", "001010", ""}},
    {7, 2, {"00000000101", "000000101", "001001", ""}},
    {7, 3, {"000000100", "000100", "1000", ""}},
    {8, 0, {"0000000001000", "00000001011", "00001111", ""}},
    {8, 1, {"0000000001010", "00000001110", "0001110", ""}},
    {8, 2, {"0000000001101", "00000001101", "0001101", ""}},
    {8, 3, {"0000000100", "0000100", "01101", ""}},
    {9, 0, {"00000000001111", "000000001111", "00001011", ""}},
    {9, 1, {"00000000001110", "00000001010", "00001110", ""}},
    {9, 2, {"0000000001001", "00000001001", "0001010", ""}},
    {9, 3, {"00000000100", "000000100", "001100", ""}},
    {10, 0, {"00000000001011", "000000001011", "000001111", ""}},
    {10, 1, {"00000000001010", "000000001110", "00001010", ""}},
    {10, 2, {"00000000001101", "000000001101", "00001101", ""}},
    {10, 3, {"0000000001100", "00000001100", "0001100", ""}},
    {11, 0, {"000000000001111", "000000001000", "000001011", ""}},
    {11, 1, {"000000000001110", "000000001010", "000001110", ""}},
    {11, 2, {"00000000001001", "000000001001", "00001001", ""}},
    {11, 3, {"00000000001100", "00000001000", "00001100", ""}},
    {12, 0, {"000000000001011", "0000000001111", "000001000", ""}},
    {12, 1, {"000000000001010", "0000000001110", "000001010", ""}},
    {12, 2, {"000000000001101", "0000000001101", "000001101", ""}},
    {12, 3, {"00000000001000", "000000001100", "00001000", ""}},
    {13, 0, {"0000000000001111", "0000000001011", "0000001101", ""}},
    {13, 1, {"000000000000001", "0000000001010", "000000111", ""}},
    {13, 2, {"000000000001001", "0000000001001", "000001001", ""}},
    {13, 3, {"000000000001100", "0000000001100", "000001100", ""}},
    {14, 0, {"0000000000001011", "0000000000111", "0000001001", ""}},
    {14, 1, {"0000000000001110", "00000000001011", "0000001100", ""}},
    {14, 2, {"0000000000001101", "0000000000110", "0000001011", ""}},
    {14, 3, {"000000000001000", "0000000001000", "0000001010", ""}},
    {15, 0, {"0000000000000111", "00000000001001", "0000000101", ""}},
    {15, 1, {"0000000000001010", "00000000001000", "0000001000", ""}},
    {15, 2, {"0000000000001001", "00000000001010", "0000000111", ""}},
    {15, 3, {"0000000000001100", "0000000000001", "0000000110", ""}},
    {16, 0, {"0000000000000100", "00000000000111", "0000000001", ""}},
    {16, 1, {"0000000000000110", "00000000000110", "0000000100", ""}},
    {16, 2, {"0000000000000101", "00000000000101", "0000000011", ""}},
    {16, 3, {"0000000000001000", "00000000000100", "0000000010", ""}},
};

// A cursor over bits given as a string of 0 and 1 (padded with zeros). The
// residual reader takes another path far from the end of its data: a long
// padding sends a block there.
constexpr size_t kShortPadding = 8, kLongPadding = 256;
struct BitString {
    Bytes bytes;
    ZetBitstream s;
    explicit BitString(const std::string &bits, size_t padding = kShortPadding)
        : bytes((bits.size() + 7) / 8 + padding, 0) {
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i] == '1')
                bytes[i / 8] |= (uint8_t)(0x80 >> (i % 8));
        ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
    }
};

TEST(H264Cavlc, CoeffTokenTablesEqualTable95) {
    const uint32_t classes[4] = {ZET_H264_COEFF_TOKEN_NC0, ZET_H264_COEFF_TOKEN_NC2, ZET_H264_COEFF_TOKEN_NC4,
                                 ZET_H264_COEFF_TOKEN_CHROMA_DC};
    for (const TokenRow &row : kTable95)
        for (int column = 0; column < 4; ++column) {
            const std::string code = row.codes[column];
            if (code.empty())
                continue;
            SCOPED_TRACE(code);
            // Written with the bit writer, other bits behind it.
            BufferWriter w(64);
            for (char c : code)
                ZetH264BitWriterPutBits(&w.s, c == '1', 1);
            ZetH264BitWriterPutBits(&w.s, 0x5A5A5, 20);
            const Bytes bytes = w.Written();
            ZetBitstream s;
            ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
            uint8_t total = 99, ones = 99;
            EXPECT_EQ(ZetH264CavlcReadCoeffToken(classes[column], &s, &total, &ones), code.size());
            EXPECT_EQ(total, row.totalCoeff);
            EXPECT_EQ(ones, row.trailingOnes);
            EXPECT_EQ(s.bitPosition, code.size());
        }
    // The column 8 <= nC: six bits, TotalCoeff - 1 and TrailingOnes; 000011 no coefficient.
    for (const TokenRow &row : kTable95) {
        const uint32_t code = row.totalCoeff == 0 ? 3u : (uint32_t)((row.totalCoeff - 1) << 2 | row.trailingOnes);
        std::string bits;
        for (int b = 5; b >= 0; --b)
            bits += (code >> b & 1) ? '1' : '0';
        BitString in(bits);
        uint8_t total = 99, ones = 99;
        EXPECT_EQ(ZetH264CavlcReadCoeffToken(ZET_H264_COEFF_TOKEN_NC8, &in.s, &total, &ones), 6u);
        EXPECT_EQ(total, row.totalCoeff);
        EXPECT_EQ(ones, row.trailingOnes);
    }
    // The patterns the table leaves unassigned.
    struct Unassigned {
        uint32_t tokenClass;
        std::string bits;
        uint8_t total, ones;
        uint32_t length;
    };
    const Unassigned unassigned[] = {
        {ZET_H264_COEFF_TOKEN_NC0, std::string(16, '0'), 13, 1, 15},
        {ZET_H264_COEFF_TOKEN_NC2, std::string(14, '0'), 15, 3, 13},
        {ZET_H264_COEFF_TOKEN_NC4, std::string(10, '0'), 16, 0, 10},
        {ZET_H264_COEFF_TOKEN_NC8, "000010", 0, 0, 6},
        {ZET_H264_COEFF_TOKEN_NC8, "000111", 0, 0, 6},
    };
    for (const Unassigned &u : unassigned) {
        BitString in(u.bits);
        uint8_t total = 99, ones = 99;
        EXPECT_EQ(ZetH264CavlcReadCoeffToken(u.tokenClass, &in.s, &total, &ones), u.length) << u.bits;
        EXPECT_EQ(total, u.total);
        EXPECT_EQ(ones, u.ones);
    }
}

TEST(H264Cavlc, SixteenCoefficientsFillTheZigZag) {
    // TotalCoeff 16, TrailingOnes 0 (nC 0): no total_zeros. suffixLength 1; the
    // first level "1 0" is levelCode 0 + 2 = 2 -> +2, then alternately +1 ("1 0") and -1 ("1 1").
    std::string bits = "0000000000000100";
    bits += "10";
    for (int i = 1; i < 16; ++i)
        bits += i % 2 ? "11" : "10";
    BitString in(bits);
    int16_t block[16] = {};
    uint8_t total = 0;
    EXPECT_EQ(ZetH264CavlcReadResidualBlock(&in.s, block, 4, 0, 15, ZET_H264_COEFF_TOKEN_NC0, &total, ZET_FALSE, 0),
              bits.size());
    EXPECT_EQ(total, 16);
    // The i-th level read goes to scan position 15 - i; the 4x4 zig-zag of the standard.
    const int zigZag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
    for (int i = 0; i < 16; ++i) {
        const int expected = i == 0 ? 2 : i % 2 ? -1 : 1;
        EXPECT_EQ(block[zigZag[15 - i]], expected) << i;
    }
}

TEST(H264Cavlc, LevelPrefix16ReadsAThirteenBitSuffix) {
    // TotalCoeff 2, TrailingOnes 0: "00000111". Level 0 with suffixLength 0:
    // prefix 4 -> levelCode 4 + 2 -> +4, suffixLength becomes 2. Level 1: prefix 16,
    // 13-bit suffix 5 -> levelCode (15 << 2) + 5 + 8192 - 4096 = 4161 -> -2081.
    // total_zeros 0 for TotalCoeff 2: "111".
    const std::string bits = "00000111" "00001" "00000000000000001" "0000000000101" "111";
    for (size_t padding : {kShortPadding, kLongPadding}) {
        SCOPED_TRACE(padding);
        BitString in(bits, padding);
        int16_t block[16] = {};
        uint8_t total = 0;
        EXPECT_EQ(
            ZetH264CavlcReadResidualBlock(&in.s, block, 4, 0, 15, ZET_H264_COEFF_TOKEN_NC0, &total, ZET_FALSE, 0),
            bits.size());
        EXPECT_EQ(in.s.bitPosition, bits.size());
        EXPECT_EQ(block[0], -2081);
        EXPECT_EQ(block[1], 4);
    }
}

// Random bits read as every block shape and class, once with the data ending
// right behind them (the stream reader, zeros past the end) and once with zero
// bytes behind them (the local cursor): results, levels, counts and the
// stream position must agree, refused blocks included.
TEST(H264Cavlc, ResidualBlocksReadAlikeNearAndFarFromTheEnd) {
    std::mt19937 random(73);
    struct Shape {
        uint32_t startIdx, endIdx;
        bool interleave;
        int32_t stride;
    };
    const Shape shapes[] = {{0, 15, false, 4}, {1, 15, false, 4}, {0, 15, true, 8}, {0, 3, false, 2}};
    uint32_t refused = 0, read = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes bits(24 + random() % 40);
        // Mostly zero bits, as real codes are: long prefixes and escapes show up.
        for (uint8_t &byte : bits)
            byte = (uint8_t)(random() & random() & random());
        const Shape &shape = shapes[random() % 4];
        const uint32_t tokenClass =
            shape.endIdx == 3 ? (uint32_t)ZET_H264_COEFF_TOKEN_CHROMA_DC : (uint32_t)(random() % 4);
        int16_t blocks[2][64] = {};
        uint8_t totals[2] = {0xEE, 0xEE};
        uint32_t results[2], positions[2];
        for (int far = 0; far < 2; ++far) {
            Bytes data = bits;
            if (far)
                data.resize(bits.size() + kLongPadding, 0);
            ZetBitstream s;
            ZetBitstreamConstruct(&s, data.data(), (uint32_t)data.size(), ZET_FALSE);
            results[far] = ZetH264CavlcReadResidualBlock(&s, blocks[far], shape.stride, shape.startIdx, shape.endIdx,
                                                         tokenClass, &totals[far], shape.interleave, 3);
            positions[far] = s.bitPosition;
        }
        SCOPED_TRACE(round);
        ASSERT_EQ(results[0], results[1]);
        ASSERT_EQ(positions[0], positions[1]);
        ASSERT_EQ(totals[0], totals[1]);
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(blocks[0][i], blocks[1][i]) << i;
        ++(results[0] == 0 ? refused : read);
    }
    // Both outcomes were exercised.
    EXPECT_GT(refused, 100u);
    EXPECT_GT(read, 100u);
}

// A macroblock's blocks read from random bits, with the data ending right
// behind them (block by block through the stream reader) and with enough zero
// bytes behind them for its longest residual (one cursor for the macroblock):
// the outcome, the stream position, every level, count and nonzero flag must
// agree, refusals included, over the patterns, Intra 16x16, the 8x8 transform
// and neighbours missing, coded or I_PCM.
TEST(H264Cavlc, MacroblockResidualsReadAlikeNearAndFarFromTheEnd) {
    std::mt19937 random(91);
    constexpr size_t kMacroblockPadding = 27 * 160 + 64;
    uint32_t refused = 0, read = 0;
    for (int round = 0; round < 1500; ++round) {
        Bytes bits(32 + random() % 160);
        for (uint8_t &byte : bits)
            byte = (uint8_t)(random() & random() & random());
        ZetH264MbData neighbours[2] = {};
        ZetH264MbDataInit(neighbours, 2);
        for (ZetH264MbData &n : neighbours) {
            if (random() % 8 == 0)
                n.kind = ZET_H264_MB_I_PCM;
            for (uint8_t &count : n.totalCoeffLuma)
                count = (uint8_t)(random() % 17);
            for (int k = 0; k < 4; ++k) {
                n.totalCoeffCb[k] = (uint8_t)(random() % 17);
                n.totalCoeffCr[k] = (uint8_t)(random() % 17);
            }
        }
        const uint32_t shape = (uint32_t)random();
        const bool intra16x16 = (shape & 1) != 0, transform8x8 = !intra16x16 && (shape & 2) != 0;
        const uint8_t cbpLuma = (uint8_t)(shape >> 2 & 15), cbpChroma = (uint8_t)(shape >> 6 & 3) % 3;
        const bool hasLeft = (shape & 256) != 0, hasTop = (shape & 512) != 0;
        struct Outcome {
            bool ok;
            uint32_t position;
            ZetH264MbData mb;
            int16_t luma[16 * 16], chroma[2][8 * 8], lumaDc[16], chromaDc[2][4];
        };
        Outcome outcomes[2] = {};
        for (int far = 0; far < 2; ++far) {
            Outcome &o = outcomes[far];
            ZetH264MbDataInit(&o.mb, 1);
            o.mb.transformSize8x8Flag = transform8x8 ? 1 : 0;
            Bytes data = bits;
            if (far)
                data.resize(bits.size() + kMacroblockPadding, 0);
            ZetBitstream s;
            ZetBitstreamConstruct(&s, data.data(), (uint32_t)data.size(), ZET_FALSE);
            ZetH264CavlcMbResidual r{&o.mb,
                                     hasLeft ? &neighbours[0] : nullptr,
                                     hasTop ? &neighbours[1] : nullptr,
                                     o.luma,
                                     16,
                                     {o.chroma[0], o.chroma[1]},
                                     8,
                                     o.lumaDc,
                                     {o.chromaDc[0], o.chromaDc[1]},
                                     cbpLuma,
                                     cbpChroma,
                                     intra16x16};
            o.ok = ZetH264CavlcReadMbResidual(&s, &r);
            o.position = s.bitPosition;
        }
        SCOPED_TRACE(round);
        const Outcome &a = outcomes[0], &b = outcomes[1];
        ASSERT_EQ(a.ok, b.ok);
        ASSERT_EQ(a.position, b.position);
        ASSERT_EQ(memcmp(a.luma, b.luma, sizeof a.luma), 0);
        ASSERT_EQ(memcmp(a.chroma, b.chroma, sizeof a.chroma), 0);
        ASSERT_EQ(memcmp(a.lumaDc, b.lumaDc, sizeof a.lumaDc), 0);
        ASSERT_EQ(memcmp(a.chromaDc, b.chromaDc, sizeof a.chromaDc), 0);
        ASSERT_EQ(memcmp(a.mb.totalCoeffLuma, b.mb.totalCoeffLuma, 16), 0);
        ASSERT_EQ(memcmp(a.mb.nonzeroLuma, b.mb.nonzeroLuma, 16), 0);
        if (a.ok) {
            ASSERT_EQ(memcmp(a.mb.totalCoeffCb, b.mb.totalCoeffCb, 4), 0);
            ASSERT_EQ(memcmp(a.mb.totalCoeffCr, b.mb.totalCoeffCr, 4), 0);
            ASSERT_EQ(memcmp(a.mb.nonzeroCb, b.mb.nonzeroCb, 4), 0);
            ASSERT_EQ(memcmp(a.mb.nonzeroCr, b.mb.nonzeroCr, 4), 0);
        }
        ++(a.ok ? read : refused);
    }
    EXPECT_GT(refused, 100u);
    EXPECT_GT(read, 100u);
}

TEST(H264Cavlc, RunsPlaceLevelsAndBadCodesFail) {
    struct Case {
        const char *what;
        std::string bits;
        uint32_t startIdx, endIdx;
        uint32_t tokenClass;
        bool interleave;
        uint32_t subBlock;
        int16_t stride;
        std::vector<std::pair<int, int16_t>> levels; // index, value; 0 result when empty
    };
    const std::vector<Case> cases = {
        // TotalCoeff 1, T1 1 ("01"), sign +, total_zeros 3 ("0011"): scan 3 -> raster 8.
        {"one trailing one after three zeros", "01" "0" "0011", 0, 15, 0, false, 0, 4, {{8, 1}}},
        // AC block (start 1): the same codes put the level at scan 4 -> raster 5.
        {"AC block starts at 1", "01" "0" "0011", 1, 15, 0, false, 0, 4, {{5, 1}}},
        // TotalCoeff 2, T1 2 ("001"), signs - +, total_zeros 2 ("101"), the first level's
        // run 1 ("01"): the second (+1) at scan 1, the first (-1) at scan 3.
        {"two trailing ones with a run", "001" "10" "101" "01", 0, 15, 0, false, 0, 4, {{8, -1}, {1, 1}}},
        // Chroma DC: TotalCoeff 1, T1 1 ("1"), sign -, total_zeros 2 ("001"): raster 2 of the 2x2.
        {"chroma DC", "1" "1" "001", 0, 3, ZET_H264_COEFF_TOKEN_CHROMA_DC, false, 0, 2, {{2, -1}}},
        // 8x8 interleave: a level at 4x4 scan 1 (total_zeros 1, "011") of sub-block 2
        // is 8x8 scan 6, which the 8x8 zig-zag puts at (3, 0).
        {"interleaved 8x8", "01" "0" "011", 0, 15, 0, true, 2, 8, {{3, 1}}},
        // TotalCoeff 1 with the nine zero bits of total_zeros that the table does not hold.
        {"total_zeros 000000000", "01" "0" "000000000", 0, 15, 0, false, 0, 4, {}},
        // total_zeros 15 for an AC block of 15 coefficients: more zeros than room.
        {"too many zeros", "01" "0" "000000001", 1, 15, 0, false, 0, 4, {}},
    };
    for (const Case &c : cases)
        for (size_t padding : {kShortPadding, kLongPadding}) {
            SCOPED_TRACE(std::string(c.what) + ", padding " + std::to_string(padding));
            BitString in(c.bits, padding);
            int16_t block[64] = {};
            uint8_t total = 0;
            const uint32_t bits =
                ZetH264CavlcReadResidualBlock(&in.s, block, c.stride, c.startIdx, c.endIdx, c.tokenClass, &total,
                                              c.interleave ? ZET_TRUE : ZET_FALSE, c.subBlock);
            if (c.levels.empty()) {
                EXPECT_EQ(bits, 0u);
                continue;
            }
            EXPECT_EQ(bits, c.bits.size());
            int16_t expected[64] = {};
            for (const auto &[index, value] : c.levels)
                expected[index] = value;
            for (int i = 0; i < 64; ++i)
                EXPECT_EQ(block[i], expected[i]) << i;
        }
}

TEST(H264Cavlc, TeAndNc) {
    uint32_t value = 9;
    BitString one("1");
    EXPECT_EQ(ZetH264BitReaderGetTe(&one.s, 1, &value), 1u);
    EXPECT_EQ(value, 0u);
    BitString zero("0");
    ZetH264BitReaderGetTe(&zero.s, 1, &value);
    EXPECT_EQ(value, 1u);
    BitString ue("011");
    EXPECT_EQ(ZetH264BitReaderGetTe(&ue.s, 2, &value), 3u);
    EXPECT_EQ(value, 2u);

    // Records 0 (left) and 1 (current): block 0's left neighbour is block 5 of record 0.
    ZetH264MbData records[3] = {};
    records[0].totalCoeffLuma[5] = 3;
    records[1].totalCoeffLuma[1] = 6;
    records[1].totalCoeffCb[0] = 5;
    struct Case {
        uint8_t availability;
        uint32_t left, top, block;
        uint32_t expected;
    };
    const Case cases[] = {
        {ZET_H264_NEIGHBOUR_LEFT, 0, 2, 0, ZET_H264_COEFF_TOKEN_NC2},             // nA 3
        {ZET_H264_NEIGHBOUR_TOP, 1, 1, 3, ZET_H264_COEFF_TOKEN_NC4},              // block 3's top is 1: nB 6
        {ZET_H264_NEIGHBOUR_LEFT | ZET_H264_NEIGHBOUR_TOP, 1, 1, 3, ZET_H264_COEFF_TOKEN_NC2}, // (0 + 6 + 1) >> 1
        {0, 0, 2, 0, ZET_H264_COEFF_TOKEN_NC0},
        {ZET_H264_NEIGHBOUR_LEFT, 1, 2, 17, ZET_H264_COEFF_TOKEN_NC4}, // Cb 1's left is Cb 0: 5
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZetH264CavlcNC(c.availability, c.left, c.top, records, c.block), c.expected) << c.block;
    records[0].kind = ZET_H264_MB_I_PCM;
    EXPECT_EQ(ZetH264CavlcNC(ZET_H264_NEIGHBOUR_LEFT, 0, 2, records, 0), (uint32_t)ZET_H264_COEFF_TOKEN_NC8);
}

// One macroblock parsed at address 3 of a 2 x 2 picture whose other macroblocks
// are decoded P macroblocks without coefficients.
struct MbBench : MbTestPicture {
    ZetH264SqLyrData lower{};
    Bytes rbsp;

    explicit MbBench(uint8_t kind = ZET_H264_SLICE_P, uint8_t references = 0) : MbTestPicture(kind, references) {}
    void Svc(uint8_t withLower) {
        layer.nal.dependency_id = 1;
        layer.lowerLayer = withLower ? &lower : nullptr;
    }
    // Parses the bits after `skip` leading ones; the cursor's data ends where they end.
    uint32_t Parse(const std::string &bits, uint32_t skip = 0) {
        rbsp.assign((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i] == '1')
                rbsp[i / 8] |= (uint8_t)(0x80 >> (i % 8));
        ZetBitstreamConstruct(&context.bitstream, rbsp.data(), (uint32_t)rbsp.size(), ZET_FALSE);
        ZetH264BitReaderGetBits(&context.bitstream, skip);
        ZetH264SliceCtxSetMbAddr(&context, 3, layer.neighbourMap[3], layer.mbWidth);
        ZetH264LoadNeighbourMotion(&layer.mbData[3], layer.neighbourMap[3], layer.mbWidth, context.mvCache,
                                   context.refCache);
        ClearMbState(&context);
        return ZetGetMbDataCavlc(&layer, &context, 3, 1);
    }
    const ZetH264MbData &Mb() const { return layer.mbData[3]; }
    uint32_t Position() const { return context.bitstream.bitPosition; }
};

std::string Ue(uint32_t v) {
    const uint32_t code = v + 1;
    int length = 0;
    while ((code >> length) > 1)
        ++length;
    std::string bits((size_t)length, '0');
    for (int b = length; b >= 0; --b)
        bits += (code >> b & 1) ? '1' : '0';
    return bits;
}
std::string Se(int32_t v) { return Ue(v > 0 ? 2 * (uint32_t)v - 1 : 2 * (uint32_t)(-v)); }
std::string Repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

// Residual of cbp 41 (quadrants 0 and 3, chroma AC) with no coefficient: luma
// and AC blocks "1" (nC 0), chroma DC "01".
const std::string kEmptyResidual41 = Se(0) + Repeat("1", 8) + "0101" + Repeat("1", 8);

TEST(H264Cavlc, PcmSamplesWithAndWithoutAlignment) {
    for (uint32_t skip : {7u, 0u}) {
        SCOPED_TRACE(skip);
        MbBench b;
        std::string bits = std::string(skip, '1') + Ue(30);
        const size_t samplesAt = (bits.size() + 7) / 8 * 8;
        EXPECT_EQ(samplesAt == bits.size(), skip == 7) << "the aligned case needs no alignment bits";
        bits.resize(samplesAt, '0');
        for (int i = 0; i < 384; ++i)
            for (int k = 7; k >= 0; --k)
                bits += ((i * 7 & 0xFF) >> k & 1) ? '1' : '0';
        ASSERT_NE(b.Parse(bits, skip), 0u);
        EXPECT_EQ(b.Mb().kind, ZET_H264_MB_I_PCM);
        EXPECT_EQ(b.Mb().mbType, 30);
        EXPECT_EQ(b.Position(), bits.size());
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(b.context.coeffLuma[i], i * 7 & 0xFF) << i;
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(b.context.coeffCb[i], (256 + i) * 7 & 0xFF) << i;
            ASSERT_EQ(b.context.coeffCr[i], (320 + i) * 7 & 0xFF) << i;
        }
    }
}

TEST(H264Cavlc, IntraNxNInAPSliceAndIntra16x16) {
    MbBench b;
    // mb_type 5: I_NxN; block 2 "0" + rem 5, the others prev flag 1; chroma 0; cbp codeNum 3 (intra 0).
    const std::string bits = Ue(5) + "11" + "0101" + Repeat("1", 13) + Ue(0) + Ue(3);
    ASSERT_NE(b.Parse(bits), 0u);
    EXPECT_EQ(b.Mb().kind, ZET_H264_MB_INTRA_4X4);
    EXPECT_EQ(b.Mb().mbType, 5);
    EXPECT_EQ(b.Mb().intraPredModes[0], 0x80);
    EXPECT_EQ(b.Mb().intraPredModes[2], 5);
    EXPECT_EQ(b.Mb().intraPredModes[15], 0x80);
    EXPECT_EQ(b.Mb().codedBlockPattern, 0);
    EXPECT_EQ(b.Position(), bits.size());

    // Intra 16x16 (I slice mb_type 1: prediction 0, cbp 0) still reads mb_qp_delta and the DC block.
    MbBench i(ZET_H264_SLICE_I);
    const std::string i16 = Ue(1) + Ue(2) + Se(-3) + "1";
    ASSERT_NE(i.Parse(i16), 0u);
    EXPECT_EQ(i.Mb().kind, ZET_H264_MB_INTRA_16X16);
    EXPECT_EQ(i.Mb().intraChromaPredMode, 2);
    EXPECT_EQ(i.Mb().mbQpDelta, -3);
    EXPECT_EQ(i.context.qpY, 23);
    EXPECT_EQ(i.Position(), i16.size());
}

TEST(H264Cavlc, ReferenceIndexes) {
    // P_8x8ref0 reads no ref_idx even with two references.
    MbBench ref0(ZET_H264_SLICE_P, 1);
    const std::string bits = Ue(4) + Repeat(Ue(0), 4) + Repeat(Se(1) + Se(-1), 4) + Ue(0);
    ASSERT_NE(ref0.Parse(bits), 0u);
    EXPECT_EQ(ref0.Position(), bits.size());
    for (int q = 0; q < 4; ++q)
        EXPECT_EQ(ref0.Mb().refIdxL0[q], 0);
    EXPECT_EQ(ref0.Mb().mvd[0].x, 1);
    EXPECT_EQ(ref0.Mb().mvd[0].y, -1);
    EXPECT_EQ(ref0.Mb().mv[0].x, 1) << "neighbours at (0, 0)";
    EXPECT_EQ(ref0.Mb().mv[3].y, -1);

    // te(v) with range 1: bit 0 is index 1, bit 1 index 0.
    for (const auto &[bit, expected] : std::vector<std::pair<std::string, int>>{{"0", 1}, {"1", 0}}) {
        MbBench te(ZET_H264_SLICE_P, 1);
        ASSERT_NE(te.Parse(Ue(0) + bit + "11" + Ue(0)), 0u);
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(te.Mb().refIdxL0[q], expected);
        EXPECT_EQ(te.context.refCache[5], expected);
        EXPECT_EQ(te.context.refCache[10], expected);
    }
}

// A 16x16 P macroblock whose blocks hold no coefficient: each coeff_token is
// the empty code of the class its neighbours' counts give ("1", "11", "1111",
// "000011" for nC 0-1, 2-3, 4-7, 8 and up), so the parse ends at the bits'
// end only when every class is right. The left macroblock is 2, the upper 1.
TEST(H264Cavlc, CoeffTokenClassesFollowTheNeighbourCounts) {
    struct Case {
        const char *what;
        uint8_t dropped;   // neighbour bits cleared
        bool leftPcm;
        uint8_t left[3];   // luma block 5, Cb block 1, Cr block 1 of macroblock 2
        uint8_t top[3];    // luma block 10, Cb block 2, Cr block 2 of macroblock 1
        uint32_t cbpCode;  // inter codeNum: 2 is luma quadrant 0, 6 chroma AC alone
        std::string residual;
    };
    const std::string empty = "1";
    const Case cases[] = {
        // Block 0: (3 + 4 + 1) >> 1 = 4, rounded up into class 2; blocks 1..3 see zeros.
        {"both neighbours", 0, false, {3, 0, 0}, {4, 0, 0}, 2, "1111" + Repeat(empty, 3)},
        // Only the left count 2 (class 1), then blocks 1..3 at 0.
        {"no upper macroblock", ZET_H264_NEIGHBOUR_TOP, false, {2, 0, 0}, {9, 0, 0}, 2, "11" + Repeat(empty, 3)},
        {"no neighbour", ZET_H264_NEIGHBOUR_TOP | ZET_H264_NEIGHBOUR_LEFT, false, {9, 0, 0}, {9, 0, 0}, 2,
         Repeat(empty, 4)},
        // An I_PCM left macroblock counts 16: blocks 0 and 2 at (16 + 0 + 1) >> 1 = 8.
        {"I_PCM on the left", 0, true, {0, 0, 0}, {0, 0, 0}, 2, "000011" + empty + "000011" + empty},
        // Chroma DC "01" twice; Cb block 0 at (4 + 0 + 1) >> 1 = 2, Cr block 0 at (0 + 9 + 1) >> 1 = 5.
        {"chroma", 0, false, {0, 4, 0}, {0, 0, 9}, 6, "0101" "11" + Repeat(empty, 3) + "1111" + Repeat(empty, 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MbBench b;
        b.layer.neighbourMap[3] &= (uint8_t)~c.dropped;
        ZetH264MbData &left = b.layer.mbData[2], &top = b.layer.mbData[1];
        if (c.leftPcm)
            left.kind = ZET_H264_MB_I_PCM;
        left.totalCoeffLuma[5] = c.left[0];
        left.totalCoeffCb[1] = c.left[1];
        left.totalCoeffCr[1] = c.left[2];
        top.totalCoeffLuma[10] = c.top[0];
        top.totalCoeffCb[2] = c.top[1];
        top.totalCoeffCr[2] = c.top[2];
        const std::string bits = Ue(0) + Se(0) + Se(0) + Ue(c.cbpCode) + Se(0) + c.residual;
        ASSERT_NE(b.Parse(bits), 0u);
        EXPECT_EQ(b.Position(), bits.size());
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(b.Mb().totalCoeffLuma[k], 0) << k;
    }
}

TEST(H264Cavlc, PartitionVectorsCoverTheirBlocks) {
    // 16x16 with neighbours at (0, 0): every block takes the mvd.
    MbBench whole;
    ASSERT_NE(whole.Parse(Ue(0) + Se(3) + Se(-2) + Ue(0)), 0u);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(whole.Mb().mv[k].x, 3) << k;
        EXPECT_EQ(whole.Mb().mv[k].y, -2) << k;
    }
    // 8x16 under a top macroblock moving by (4, 4): the left partition predicts
    // from the left macroblock (0, 0), the right one from the top macroblock's
    // block left of it (no top-right macroblock in the last column).
    MbBench halves;
    for (ZetH264MotionVector &v : halves.layer.mbData[1].mv)
        v = {4, 4};
    ASSERT_NE(halves.Parse(Ue(2) + Se(1) + Se(2) + Se(-1) + Se(0) + Ue(0)), 0u);
    for (int k = 0; k < 16; ++k) {
        const bool right = (k / 4) % 2 == 1;
        EXPECT_EQ(halves.Mb().mv[k].x, right ? 3 : 1) << k;
        EXPECT_EQ(halves.Mb().mv[k].y, right ? 4 : 2) << k;
    }
    EXPECT_EQ(halves.Mb().mvd[4].x, -1);
    EXPECT_EQ(halves.Mb().mvd[5].x, 0) << "the difference stays at the partition's first block";
}

TEST(H264Cavlc, CodedBlockPatternMapping) {
    // codeNum 47 is 41 in both columns.
    MbBench inter;
    ASSERT_NE(inter.Parse(Ue(0) + "11" + Ue(47) + kEmptyResidual41), 0u);
    EXPECT_EQ(inter.Mb().codedBlockPattern, 41);
    MbBench intra(ZET_H264_SLICE_I);
    const std::string intraBits = Ue(0) + Repeat("1", 16) + Ue(0) + Ue(47) + kEmptyResidual41;
    ASSERT_NE(intra.Parse(intraBits), 0u);
    EXPECT_EQ(intra.Mb().codedBlockPattern, 41);
    EXPECT_EQ(intra.Position(), intraBits.size());

    // SVC with a partial scan: codeNum 0 repeats the left macroblock's pattern.
    MbBench svc(ZET_H264_SLICE_EP);
    svc.Svc(0);
    svc.context.sliceHeader.scan_idx_end = 7;
    svc.layer.mbData[2].codedBlockPattern = 0x21;
    const std::string copied = Ue(0) + "11" + Ue(0) + Se(0) + Repeat("1", 4) + "0101" + Repeat("1", 8);
    ASSERT_NE(svc.Parse(copied), 0u);
    EXPECT_EQ(svc.Mb().codedBlockPattern, 0x21);
    EXPECT_EQ(svc.Position(), copied.size());
    // ... and codeNum 1 is the table's 0.
    MbBench shifted(ZET_H264_SLICE_EP);
    shifted.Svc(0);
    shifted.context.sliceHeader.scan_idx_end = 7;
    ASSERT_NE(shifted.Parse(Ue(0) + "11" + Ue(1)), 0u);
    EXPECT_EQ(shifted.Mb().codedBlockPattern, 0);
    // With the full scan codeNum 0 is mapped directly: inter 0.
    MbBench full(ZET_H264_SLICE_EP);
    full.Svc(0);
    full.layer.mbData[2].codedBlockPattern = 0x21;
    const std::string direct = Ue(0) + "11" + Ue(0);
    ASSERT_NE(full.Parse(direct), 0u);
    EXPECT_EQ(full.Mb().codedBlockPattern, 0);
    EXPECT_EQ(full.Position(), direct.size());
}

TEST(H264Cavlc, QpWrapsAround) {
    struct Case {
        uint8_t qp;
        int32_t delta;
        uint8_t expected;
    };
    for (const Case &c : {Case{0, -1, 51}, Case{51, 1, 0}, Case{30, -26, 4}, Case{30, 25, 3}}) {
        MbBench b;
        b.context.qpY = c.qp;
        // codeNum 1 (inter 16: chroma DC only), then the two empty DC blocks.
        ASSERT_NE(b.Parse(Ue(0) + "11" + Ue(1) + Se(c.delta) + "0101"), 0u);
        EXPECT_EQ(b.context.qpY, c.expected);
    }
}

TEST(H264Cavlc, RefusalsAreLoggedOnce) {
    ZetLogCapture capture;
    struct Case {
        const char *what;
        uint8_t kind;
        int svc; // 0 AVC, 1 SVC without lower layer
        std::string bits;
        const char *log;
        uint8_t references;
    };
    const std::vector<Case> cases = {
        {"mb_type 26 in I", ZET_H264_SLICE_I, 0, Ue(26), "Invalid mb_type 26", 0},
        {"mb_type 31 in P", ZET_H264_SLICE_P, 0, Ue(31), "Invalid mb_type 31", 0},
        {"intra_chroma_pred_mode 4", ZET_H264_SLICE_I, 0, Ue(1) + Ue(4), "Invalid intra_chroma_pred_mode 4", 0},
        {"mb_qp_delta 26", ZET_H264_SLICE_I, 0, Ue(1) + Ue(0) + Se(26) + "1", "Invalid mb_qp_delta 26", 0},
        {"mb_qp_delta -27", ZET_H264_SLICE_I, 0, Ue(1) + Ue(0) + Se(-27) + "1", "Invalid mb_qp_delta -27", 0},
        {"sub_mb_type 4", ZET_H264_SLICE_P, 0, Ue(3) + Ue(4), "Invalid sub_mb_type value", 0},
        {"ref_idx 3 of 3", ZET_H264_SLICE_P, 0, Ue(0) + Ue(3), "Invalid ref_idx_l0 3", 2},
        {"cbp codeNum 48", ZET_H264_SLICE_P, 0, Ue(0) + "11" + Ue(48), "Invalid cbp code num", 0},
        {"total_zeros not in the table", ZET_H264_SLICE_P, 0, Ue(0) + "11" + Ue(2) + Se(0) + "01" "0" "000000000",
         "Invalid coefficient bits", 0},
        {"base_mode_flag without a base layer", ZET_H264_SLICE_EP, 1, "1",
         "Invalid set of base_mode_flag when there is no base layer", 0},
        {"residual_prediction_flag without a base layer", ZET_H264_SLICE_EP, 1, Ue(0) + "11" + "1",
         "Invalid set residual_prediction_flag when there is no base layer", 0},
        {"I_PCM cut short", ZET_H264_SLICE_I, 0, Ue(25) + "0000000" + Repeat("1", 80),
         "Invalid bitstream: the macroblock runs past the end of the slice data", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MbBench b(c.kind, c.references);
        if (c.svc) {
            b.Svc(0);
            b.context.sliceHeader.adaptive_base_mode_flag = c.bits == "1";
            b.context.sliceHeader.adaptive_residual_prediction_flag = 1;
        }
        capture.clear();
        EXPECT_EQ(b.Parse(c.bits), 0u);
        const std::vector<ZetLogCapture::Entry> entries = capture.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].message, c.log);
        EXPECT_EQ(entries[0].function, "ZetGetMbDataCavlc");
        EXPECT_EQ(entries[0].file, "ZetH264DecSyntax");
    }
}

TEST(H264Cavlc, EveryFixtureSliceParsesToItsTrailingBits) {
    const std::vector<std::string> streams = {
        SliceFixture("slices_baseline.264"),  SliceFixture("slices_maxsize.264"),
        SliceFixture("slices_ref4.264"),      SliceFixture("slices_crop.264"),
        SliceFixture("slices_cavlc8x8.264"),  SliceFixture("slices_ltrmark.264"),
        FixtureDir() + "/x264_baseline.264",
        FixtureDir() + "/openh264_ltr.264",   FixtureDir() + "/openh264_slices.264",
        FixtureDir() + "/openh264_temporal.264",
    };
    for (const std::string &path : streams) {
        SCOPED_TRACE(path);
        LayerWalk walk;
        walk.AvcStream(path);
        EXPECT_GE(walk.pictures, 8u);
        EXPECT_EQ(walk.bench.layer.decodedMbCount, walk.bench.layer.mbCount);
    }
}

TEST(H264Cavlc, BothLayersOfTheScalableStreamParse) {
    LayerWalk base, enhancement;
    for (const RawNal &unit : SplitRaw(ReadBytes(FixtureDir() + "/openh264_svc.264"))) {
        const bool parameterSet = base.bench.TakeParameterSet(unit);
        enhancement.bench.TakeParameterSet(unit);
        if (parameterSet)
            continue;
        if (unit.type == ZET_H264_NAL_SLICE || unit.type == ZET_H264_NAL_IDR_SLICE) {
            base.bench.layer.nal = {};
            base.bench.layer.nal.nal_ref_idc = unit.ref;
            base.bench.layer.nal.nal_unit_type = unit.type;
            base.Slice(unit.rbsp, false, "base slice " + std::to_string(base.slices));
        } else if (unit.type == ZET_H264_NAL_SLICE_EXTENSION) {
            ZetH264NalHeader &nal = enhancement.bench.layer.nal;
            nal = {};
            nal.nal_ref_idc = unit.ref;
            nal.nal_unit_type = unit.type;
            ZetBitstream s;
            ZetBitstreamConstruct(&s, unit.rbsp.data(), (uint32_t)unit.rbsp.size(), ZET_FALSE);
            ASSERT_EQ(ZetH264ReadSvcNalHeaderExtension(&s, &nal), 0u);
            enhancement.Slice(Bytes(unit.rbsp.begin() + 3, unit.rbsp.end()), true,
                              "enhancement slice " + std::to_string(enhancement.slices));
        }
    }
    EXPECT_GE(base.pictures, 8u);
    EXPECT_EQ(base.pictures, enhancement.pictures);
    EXPECT_EQ(enhancement.bench.layer.mbCount, 396u);
    EXPECT_EQ(enhancement.bench.layer.decodedMbCount, 396u);
}

} // namespace
