// CAVLC macroblock parsing. The code tables are the standard's, turned into
// lookup tables at compile time: coeff_token by leading zeros then three
// bits, total_zeros and run_before by their peeked bits.
#include "h264/ZetH264Cavlc.h"

#include <array>
#include <cstdlib>
#include <span>

#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MvPred.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264Picture.h"
#include "h264/ZetH264SyntaxInternal.h"

namespace {

const char kFunction[] = "ZetGetMbDataCavlc";

// coeff_token: length and code per 4 x TotalCoeff + TrailingOnes, for the
// columns 0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8, then nC = -1.
constexpr uint8_t kTokenLength[3][68] = {
    {1,  0,  0,  0,  6,  2,  0,  0,  8,  6,  3,  0,  9,  8,  7,  5,  10, 9,  8,  6,  11, 10, 9,
     7,  13, 11, 10, 8,  13, 13, 11, 9,  13, 13, 13, 10, 14, 14, 13, 11, 14, 14, 14, 13, 15, 15,
     14, 14, 15, 15, 15, 14, 16, 15, 15, 15, 16, 16, 16, 15, 16, 16, 16, 16, 16, 16, 16, 16},
    {2,  0,  0,  0,  6,  2,  0,  0,  6,  5,  3,  0,  7,  6,  6,  4,  8,  6,  6,  4,  8,  7,  7,
     5,  9,  8,  8,  6,  11, 9,  9,  6,  11, 11, 11, 7,  12, 11, 11, 9,  12, 12, 12, 11, 12, 12,
     12, 11, 13, 13, 13, 12, 13, 13, 13, 13, 13, 14, 13, 13, 14, 14, 14, 13, 14, 14, 14, 14},
    {4, 0, 0, 0, 6, 4, 0, 0, 6, 5, 4, 0, 6, 5, 5, 4,  7, 5,  5,  4,  7,  5,  5,  4,  7,  6,  6,  4, 7,
     6, 6, 4, 8, 7, 7, 5, 8, 8, 7, 6, 9, 8, 8, 7, 9, 9, 8, 8, 9, 9, 9, 8, 10, 9, 9, 9, 10, 10, 10, 10, 10,
     10, 10, 10, 10, 10, 10, 10},
};
constexpr uint8_t kTokenCode[3][68] = {
    {1,  0, 0, 0, 5,  1,  0,  0, 7,  4,  1, 0,  7,  6,  5,  3,  7,  6,  5, 3, 7,  6,  5,
     4,  15, 6, 5, 4,  11, 14, 5, 4,  8,  10, 13, 4,  15, 14, 9,  4,  11, 10, 13, 12, 15, 14,
     9,  12, 11, 10, 13, 8, 15, 1,  9, 12, 11, 14, 13, 8, 7, 10, 9, 12, 4, 6, 5, 8},
    {3,  0,  0, 0, 11, 2,  0,  0, 7,  7,  3,  0,  7,  10, 9,  5,  7,  6,  5,  4,  4,  6,  5,
     6,  7,  6, 5, 8,  15, 6,  5, 4,  11, 14, 13, 4,  15, 10, 9,  4,  11, 14, 13, 12, 8,  10,
     9,  8,  15, 14, 13, 12, 11, 10, 9, 12, 7, 11, 6, 8, 9, 8, 10, 1, 7, 6, 5, 4},
    {15, 0,  0,  0,  15, 14, 0,  0,  11, 15, 13, 0,  8,  12, 14, 12, 15, 10, 11, 11, 11, 8,  9,
     10, 9,  14, 13, 9,  8,  10, 9,  8,  15, 14, 13, 13, 11, 14, 10, 12, 15, 10, 13, 12, 11, 14,
     9,  12, 8,  10, 13, 8,  13, 7,  9,  12, 9,  12, 11, 10, 5,  8,  7,  6,  1,  4,  3,  2},
};
constexpr uint8_t kChromaDcTokenLength[20] = {2, 0, 0, 0, 6, 1, 0, 0, 6, 6, 3, 0, 6, 7, 7, 6, 6, 8, 8, 7};
constexpr uint8_t kChromaDcTokenCode[20] = {1, 0, 0, 0, 7, 1, 0, 0, 4, 6, 1, 0, 3, 3, 2, 5, 2, 3, 2, 0};

// total_zeros per TotalCoeff 1..15 (4x4 blocks) and 1..3 (chroma DC), by value.
constexpr uint8_t kTotalZerosLength[15][16] = {
    {1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9}, {3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 6},
    {4, 3, 3, 3, 4, 4, 3, 3, 4, 5, 5, 6, 5, 6},       {5, 3, 4, 4, 3, 3, 3, 4, 3, 4, 5, 5, 5},
    {4, 4, 4, 3, 3, 3, 3, 3, 4, 5, 4, 5},             {6, 5, 3, 3, 3, 3, 3, 3, 4, 3, 6},
    {6, 5, 3, 3, 3, 2, 3, 4, 3, 6},                   {6, 4, 5, 3, 2, 2, 3, 3, 6},
    {6, 6, 4, 2, 2, 3, 2, 5},                         {5, 5, 3, 2, 2, 2, 4},
    {4, 4, 3, 3, 1, 3},                               {4, 4, 2, 1, 3},
    {3, 3, 1, 2},                                     {2, 2, 1},
    {1, 1},
};
constexpr uint8_t kTotalZerosCode[15][16] = {
    {1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1}, {7, 6, 5, 4, 3, 5, 4, 3, 2, 3, 2, 3, 2, 1, 0},
    {5, 7, 6, 5, 4, 3, 4, 3, 2, 3, 2, 1, 1, 0},       {3, 7, 5, 4, 6, 5, 4, 3, 3, 2, 2, 1, 0},
    {5, 4, 3, 7, 6, 5, 4, 3, 2, 1, 1, 0},             {1, 1, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 5, 4, 3, 3, 2, 1, 1, 0},                   {1, 1, 1, 3, 3, 2, 2, 1, 0},
    {1, 0, 1, 3, 2, 1, 1, 1},                         {1, 0, 1, 3, 2, 1, 1},
    {0, 1, 1, 2, 1, 3},                               {0, 1, 1, 1, 1},
    {0, 1, 1, 1},                                     {0, 1, 1},
    {0, 1},
};
constexpr uint8_t kChromaDcTotalZerosLength[3][4] = {{1, 2, 3, 3}, {1, 2, 2}, {1, 1}};
constexpr uint8_t kChromaDcTotalZerosCode[3][4] = {{1, 1, 1, 0}, {1, 1, 0}, {1, 0}};

// run_before per zerosLeft 1..6 and above 6 (runs 0..6 of the last row; longer
// runs are leading zeros read one by one).
constexpr uint8_t kRunLength[7][7] = {{1, 1},          {1, 2, 2},          {2, 2, 2, 2},         {2, 2, 2, 3, 3},
                                      {2, 2, 3, 3, 3, 3}, {2, 3, 3, 3, 3, 3, 3}, {3, 3, 3, 3, 3, 3, 3}};
constexpr uint8_t kRunCode[7][7] = {{1, 0},          {1, 1, 0},          {3, 2, 1, 0},         {3, 2, 1, 1, 0},
                                    {3, 2, 3, 2, 1, 0}, {3, 0, 1, 3, 2, 5, 4}, {7, 6, 5, 4, 3, 2, 1}};

struct Token {
    uint8_t totalCoeff;
    uint8_t trailingOnes;
    uint8_t length; // 0: no code
    uint8_t unused;
};

// coeff_token by the number of leading zeros, then the three bits after the
// first 1 (every code has at most three). A pattern of allZeros.length zeros
// is what the standard leaves unassigned (or, for chroma DC, the code 0000000).
struct TokenTable {
    Token rows[17][8];
    Token allZeros;
    uint32_t width; // bits peeked
};

constexpr uint32_t BitLength(uint32_t v) {
    uint32_t n = 0;
    for (; v != 0; v >>= 1)
        ++n;
    return n;
}

constexpr TokenTable BuildTokenTable(const uint8_t *length, const uint8_t *code, uint32_t count, Token allZeros,
                                     uint32_t width) {
    TokenTable t{};
    t.allZeros = allZeros;
    t.width = width;
    for (uint32_t i = 0; i < count; ++i) {
        if (length[i] == 0 || code[i] == 0)
            continue;
        const uint32_t significant = BitLength(code[i]);
        const uint32_t suffixBits = significant - 1;
        const uint32_t suffix = code[i] & ((1u << suffixBits) - 1);
        for (uint32_t j = 0; j < (1u << (3 - suffixBits)); ++j)
            t.rows[length[i] - significant][(suffix << (3 - suffixBits)) | j] =
                Token{(uint8_t)(i / 4), (uint8_t)(i % 4), length[i], 0};
    }
    return t;
}

// Classes 0, 1, 2 and chroma DC.
constexpr TokenTable kTokenTables[4] = {
    BuildTokenTable(kTokenLength[0], kTokenCode[0], 68, {13, 1, 15, 0}, 16),
    BuildTokenTable(kTokenLength[1], kTokenCode[1], 68, {15, 3, 13, 0}, 14),
    BuildTokenTable(kTokenLength[2], kTokenCode[2], 68, {16, 0, 10, 0}, 10),
    BuildTokenTable(kChromaDcTokenLength, kChromaDcTokenCode, 20, {4, 3, 7, 0}, 8),
};

// Variable-length codes looked up on W peeked bits: length << 8 | value, 0 for no code.
template <uint32_t W> using CodeTable = std::array<uint16_t, 1u << W>;

template <uint32_t W> constexpr CodeTable<W> BuildCodeTable(const uint8_t *length, const uint8_t *code, uint32_t count) {
    CodeTable<W> t{};
    for (uint32_t v = 0; v < count; ++v) {
        if (length[v] == 0 || length[v] > W)
            continue;
        for (uint32_t j = 0; j < (1u << (W - length[v])); ++j)
            t[(code[v] << (W - length[v])) | j] = (uint16_t)(length[v] << 8 | v);
    }
    return t;
}

template <uint32_t W, size_t Rows, size_t Columns>
constexpr std::array<CodeTable<W>, Rows> BuildCodeTables(const uint8_t (&length)[Rows][Columns],
                                                         const uint8_t (&code)[Rows][Columns]) {
    std::array<CodeTable<W>, Rows> tables{};
    for (size_t r = 0; r < Rows; ++r)
        tables[r] = BuildCodeTable<W>(length[r], code[r], (uint32_t)Columns);
    return tables;
}

constexpr auto kTotalZerosTables = BuildCodeTables<9>(kTotalZerosLength, kTotalZerosCode);
constexpr auto kChromaDcTotalZerosTables = BuildCodeTables<3>(kChromaDcTotalZerosLength, kChromaDcTotalZerosCode);
constexpr auto kRunTables = BuildCodeTables<3>(kRunLength, kRunCode);

// coded_block_pattern by codeNum: Intra_4x4/Intra_8x8 column, Inter column.
constexpr uint8_t kCbpIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                   16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                   8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
constexpr uint8_t kCbpInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                   14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                   17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

using namespace zet_h264_syntax;

// Looks a code up on peeked bits and consumes it; -1 when none matches.
template <uint32_t W> int32_t ReadCode(ZetBitstream *s, const CodeTable<W> &table) {
    const uint16_t entry = table[ZetH264BitReaderPeekBits(s, W)];
    if (entry == 0)
        return -1;
    Bits(s, entry >> 8);
    return entry & 0xFF;
}

int32_t ReadRunBefore(ZetBitstream *s, uint32_t zerosLeft) {
    if (zerosLeft <= 6)
        return ReadCode<3>(s, kRunTables[zerosLeft - 1]);
    if (ZetH264BitReaderPeekBits(s, 3) != 0)
        return ReadCode<3>(s, kRunTables[6]);
    // Runs 7..14: 000 then one zero per run above 7, then a 1.
    const uint32_t head = ZetH264BitReaderPeekBits(s, 11);
    if (head == 0)
        return -1;
    const uint32_t zeros = (uint32_t)__builtin_clz(head) - 21;
    Bits(s, zeros + 1);
    return (int32_t)zeros + 4;
}

// Availability bits of the block map.
constexpr uint8_t kLeft = ZET_H264_NEIGHBOUR_LEFT, kTop = ZET_H264_NEIGHBOUR_TOP;

struct MbParse {
    ZetH264SqLyrData *layer;
    ZetH264SliceCtx *context;
    ZetBitstream *s;
    ZetH264MbData *mb;
    uint32_t mbAddr;
    bool svc;
    bool predicted; // P or EP slice
    int16_t *luma;
    int32_t lumaStride;
    int16_t *chroma[2];
    int32_t chromaStride;
};

uint32_t Fail(const char *message) {
    ZET_H264_SYNTAX_LOG(kFunction, "%s", message);
    return 0;
}

// Block 0..23: the macroblocks that hold its left and top neighbours.
void NeighbourAddresses(const MbParse &p, uint32_t block, uint32_t *left, uint32_t *top) {
    uint32_t x, y;
    if (block < 16) {
        x = (block & 1) + ((block >> 1) & 2);
        y = ((block >> 1) & 1) + ((block >> 2) & 2);
    } else {
        x = (block - 16) & 1;
        y = ((block - 16) >> 1) & 1;
    }
    *left = x > 0 ? p.mbAddr : p.mbAddr - 1;
    *top = y > 0 ? p.mbAddr : p.mbAddr - p.layer->mbWidth;
}

uint32_t TokenClass(const MbParse &p, uint32_t block) {
    uint32_t left, top;
    NeighbourAddresses(p, block, &left, &top);
    return ZetH264CavlcNC(p.context->blockAvailability[block], left, top, p.layer->mbData, block);
}

uint32_t ReadRefIdx(MbParse &p, uint32_t *value) {
    const uint32_t range = p.context->sliceHeader.num_ref_idx_l0_active_minus1;
    ZetH264BitReaderGetTe(p.s, range, value);
    if (*value > range) {
        ZET_H264_SYNTAX_LOG(kFunction, "Invalid ref_idx_l0 %u", *value);
        return 0;
    }
    return 1;
}

bool MotionPredictionFlag(MbParse &p) {
    const ZetH264SliceHeader &h = p.context->sliceHeader;
    if (!p.svc)
        return false;
    return h.adaptive_motion_prediction_flag ? Bits(p.s, 1) != 0 : h.default_motion_prediction_flag != 0;
}

void SetReference(MbParse &p, uint32_t quadrant, uint32_t refIdx) {
    p.mb->refIdxL0[quadrant] = (uint8_t)refIdx;
    p.context->refCache[5 + (quadrant & 1) + 4 * (quadrant >> 1)] = (int16_t)refIdx;
}

ZetH264MotionVector Add(ZetH264MotionVector a, ZetH264MotionVector b) {
    return {(int16_t)(a.x + b.x), (int16_t)(a.y + b.y)};
}

// P_L0_16x16, P_L0_L0_16x8, P_L0_L0_8x16.
uint32_t ParsePartitions(MbParse &p, uint32_t mbType) {
    struct Partition {
        std::array<uint8_t, 4> quadrants; // the first quadrantCount
        uint8_t quadrantCount;
        uint8_t x, y, width, height; // in 4x4 blocks
        auto Quadrants() const { return std::span<const uint8_t>(quadrants.data(), quadrantCount); }
    };
    static constexpr Partition kShapes[3][2] = {
        {{{0, 1, 2, 3}, 4, 0, 0, 4, 4}, {}},
        {{{0, 1}, 2, 0, 0, 4, 2}, {{2, 3}, 2, 0, 2, 4, 2}},
        {{{0, 2}, 2, 0, 0, 2, 4}, {{1, 3}, 2, 2, 0, 2, 4}},
    };
    const uint32_t count = mbType == 0 ? 1 : 2;
    const Partition *shapes = kShapes[mbType];
    bool motionPrediction[2] = {false, false};
    for (uint32_t i = 0; i < count; ++i) {
        motionPrediction[i] = MotionPredictionFlag(p);
        for (uint8_t q : shapes[i].Quadrants())
            p.mb->motionPredictionFlagL0[q] = motionPrediction[i];
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t refIdx = p.mb->refIdxL0[shapes[i].quadrants[0]];
        if (p.context->sliceHeader.num_ref_idx_l0_active_minus1 == 0)
            refIdx = 0;
        else if (!motionPrediction[i] && !ReadRefIdx(p, &refIdx))
            return 0;
        for (uint8_t q : shapes[i].Quadrants())
            SetReference(p, q, refIdx);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Partition &shape = shapes[i];
        const uint32_t first = 4 * shape.quadrants[0];
        ZetH264MotionVector mvd;
        mvd.x = Se16(p.s);
        mvd.y = Se16(p.s);
        ZetH264MotionVector predictor = p.mb->mv[first];
        if (!motionPrediction[i]) {
            const int32_t refIdx = p.mb->refIdxL0[shape.quadrants[0]];
            if (mbType == 0)
                ZetH264PredictMotionVectorMedian(p.context->mvCache, p.context->refCache, refIdx, &predictor);
            else
                ZetH264PredictMotionVector(p.context->mvCache, p.context->refCache,
                                           mbType == 1 ? ZET_H264_PARTITION_16X8 : ZET_H264_PARTITION_8X16, refIdx,
                                           shape.quadrants[0], 0, mbType == 1 ? ZET_H264_WIDTH_16 : ZET_H264_WIDTH_8,
                                           &predictor);
        }
        p.mb->mv[first] = Add(predictor, mvd);
        p.mb->mvd[first] = mvd;
        ZetH264MvCacheFill(p.context->mvCache, shape.x, shape.y, shape.width, shape.height, p.mb->mv[first]);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const ZetH264MotionVector mv = p.mb->mv[4 * shapes[i].quadrants[0]];
        for (uint8_t q : shapes[i].Quadrants())
            for (uint32_t b = 0; b < 4; ++b)
                p.mb->mv[4 * q + b] = mv;
    }
    return 1;
}

// P_8x8 and P_8x8ref0.
uint32_t ParseSubPartitions(MbParse &p, uint32_t mbType) {
    for (uint32_t q = 0; q < 4; ++q) {
        const uint32_t subType = Ue(p.s);
        if (subType > 3)
            return Fail("Invalid sub_mb_type value");
        p.mb->subMbType[q] = (uint8_t)subType;
    }
    bool motionPrediction[4];
    for (uint32_t q = 0; q < 4; ++q) {
        motionPrediction[q] = MotionPredictionFlag(p);
        p.mb->motionPredictionFlagL0[q] = motionPrediction[q];
    }
    for (uint32_t q = 0; q < 4; ++q) {
        uint32_t refIdx = p.mb->refIdxL0[q];
        if (p.context->sliceHeader.num_ref_idx_l0_active_minus1 == 0 || mbType == 4)
            refIdx = 0;
        else if (!motionPrediction[q] && !ReadRefIdx(p, &refIdx))
            return 0;
        SetReference(p, q, refIdx);
    }
    // Per sub_mb_type: sub-partitions, their blocks' offsets in the quadrant, size, width class.
    struct SubShape {
        uint8_t count;
        uint8_t firstBlocks[4];
        uint8_t width, height;
        uint8_t widthClass;
    };
    static constexpr SubShape kSubShapes[4] = {
        {1, {0}, 2, 2, ZET_H264_WIDTH_8},
        {2, {0, 2}, 2, 1, ZET_H264_WIDTH_8},
        {2, {0, 1}, 1, 2, ZET_H264_WIDTH_4},
        {4, {0, 1, 2, 3}, 1, 1, ZET_H264_WIDTH_4},
    };
    for (uint32_t q = 0; q < 4; ++q) {
        const SubShape &shape = kSubShapes[p.mb->subMbType[q]];
        for (uint32_t j = 0; j < shape.count; ++j) {
            const uint32_t sub = shape.firstBlocks[j], block = 4 * q + sub;
            ZetH264MotionVector mvd;
            mvd.x = Se16(p.s);
            mvd.y = Se16(p.s);
            ZetH264MotionVector predictor = p.mb->mv[block];
            if (!motionPrediction[q])
                ZetH264PredictMotionVector(p.context->mvCache, p.context->refCache, ZET_H264_PARTITION_OTHER,
                                           p.mb->refIdxL0[q], q, sub, shape.widthClass, &predictor);
            const ZetH264MotionVector mv = Add(predictor, mvd);
            p.mb->mvd[block] = mvd;
            const uint32_t x = 2 * (q & 1) + (sub & 1), y = 2 * (q >> 1) + (sub >> 1);
            for (uint32_t dy = 0; dy < shape.height; ++dy)
                for (uint32_t dx = 0; dx < shape.width; ++dx)
                    p.mb->mv[4 * q + (sub + dx + 2 * dy)] = mv;
            ZetH264MvCacheFill(p.context->mvCache, x, y, shape.width, shape.height, mv);
        }
    }
    return 1;
}

uint32_t ParseIntra(MbParse &p, uint32_t type) {
    ZetH264MbData *mb = p.mb;
    ZetBitstream *s = p.s;
    if (type == 25) {
        mb->kind = ZET_H264_MB_I_PCM;
        if (s->bitOffset != 0)
            Bits(s, 8 - s->bitOffset);
        for (int16_t &sample : p.context->coeffLuma)
            sample = (int16_t)Bits(s, 8);
        for (int16_t &sample : p.context->coeffCb)
            sample = (int16_t)Bits(s, 8);
        for (int16_t &sample : p.context->coeffCr)
            sample = (int16_t)Bits(s, 8);
        return 1;
    }
    if (type == 0) {
        if (p.layer->pps->transform_8x8_mode_flag)
            mb->transformSize8x8Flag = (uint8_t)Bits(s, 1);
        mb->kind = mb->transformSize8x8Flag ? ZET_H264_MB_INTRA_8X8 : ZET_H264_MB_INTRA_4X4;
        const uint32_t count = mb->transformSize8x8Flag ? 4 : 16;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t flag = Bits(s, 1);
            mb->intraPredModes[i] = (uint8_t)(flag << 7 | (flag ? 0 : Bits(s, 3)));
        }
    } else {
        mb->kind = ZET_H264_MB_INTRA_16X16;
        mb->intraPredModes[0] = (uint8_t)((type - 1) & 3);
        p.context->cbpLuma = type <= 12 ? 0 : 15;
        p.context->cbpChroma = (uint8_t)(type <= 12 ? (type - 1) >> 2 : (type - 13) >> 2);
    }
    const uint32_t chromaMode = Ue(s);
    if (chromaMode > 3) {
        ZET_H264_SYNTAX_LOG(kFunction, "Invalid intra_chroma_pred_mode %u", chromaMode);
        return 0;
    }
    mb->intraChromaPredMode = (uint8_t)chromaMode;
    return 1;
}

uint32_t ReadBlock(MbParse &p, int16_t *array, int32_t stride, uint32_t startIdx, uint32_t endIdx,
                   uint32_t tokenClass, uint8_t *count, bool interleave, uint32_t subBlock) {
    if (ZetH264CavlcReadResidualBlock(p.s, array, stride, startIdx, endIdx, tokenClass, count,
                                      interleave ? ZET_TRUE : ZET_FALSE, subBlock) == 0)
        return Fail("Invalid coefficient bits");
    return 1;
}

uint32_t ParseResidual(MbParse &p) {
    ZetH264MbData *mb = p.mb;
    ZetH264SliceCtx *c = p.context;
    const bool intra16x16 = mb->kind == ZET_H264_MB_INTRA_16X16 && !mb->baseModeFlag;
    uint8_t count;
    if (intra16x16 && !ReadBlock(p, c->coeffLumaDc, 4, 0, 15, TokenClass(p, 0), &count, false, 0))
        return 0;
    const uint32_t startIdx = intra16x16 ? 1 : 0;
    const bool transform8x8 = mb->transformSize8x8Flag != 0;
    for (uint32_t q = 0; q < 4; ++q) {
        uint32_t sum = 0;
        for (uint32_t sub = 0; sub < 4; ++sub) {
            const uint32_t block = 4 * q + sub;
            mb->totalCoeffLuma[block] = 0;
            mb->nonzeroLuma[block] = 0;
            if ((c->cbpLuma >> q & 1) == 0)
                continue;
            const uint32_t x = 2 * (q & 1) + (sub & 1), y = 2 * (q >> 1) + (sub >> 1);
            int16_t *origin = transform8x8 ? p.luma + 8 * (int32_t)(q >> 1) * p.lumaStride + 8 * (int32_t)(q & 1)
                                           : p.luma + 4 * (int32_t)y * p.lumaStride + 4 * (int32_t)x;
            if (!ReadBlock(p, origin, p.lumaStride, startIdx, 15, TokenClass(p, block), &count, transform8x8, sub))
                return 0;
            mb->totalCoeffLuma[block] = count;
            mb->nonzeroLuma[block] = count;
            sum += count;
        }
        if (transform8x8 && sum > 0)
            for (uint32_t sub = 0; sub < 4; ++sub)
                mb->nonzeroLuma[4 * q + sub] = 1;
    }
    int16_t *dc[2] = {c->coeffCbDc, c->coeffCrDc};
    if (c->cbpChroma != 0)
        for (int16_t *block : dc)
            if (!ReadBlock(p, block, 2, 0, 3, ZET_H264_COEFF_TOKEN_CHROMA_DC, &count, false, 0))
                return 0;
    uint8_t *counts[2] = {mb->totalCoeffCb, mb->totalCoeffCr};
    uint8_t *nonzero[2] = {mb->nonzeroCb, mb->nonzeroCr};
    for (uint32_t component = 0; component < 2; ++component)
        for (uint32_t k = 0; k < 4; ++k) {
            counts[component][k] = 0;
            nonzero[component][k] = 0;
            if (c->cbpChroma != 2)
                continue;
            int16_t *origin = p.chroma[component] + 4 * (int32_t)(k >> 1) * p.chromaStride + 4 * (int32_t)(k & 1);
            if (!ReadBlock(p, origin, p.chromaStride, 1, 15, TokenClass(p, 16 + 4 * component + k), &count, false,
                           0))
                return 0;
            counts[component][k] = count;
            nonzero[component][k] = count;
        }
    return 1;
}

// coded_block_pattern, the 8x8 transform flag, mb_qp_delta and the residual.
uint32_t ParseTail(MbParse &p) {
    ZetH264MbData *mb = p.mb;
    ZetH264SliceCtx *c = p.context;
    const ZetH264SliceHeader &h = c->sliceHeader;
    ZetBitstream *s = p.s;
    const bool base = mb->baseModeFlag != 0;

    mb->residualPredictionFlag = 0;
    if (p.svc && h.sliceKind == ZET_H264_SLICE_EP && (base || mb->kind >= ZET_H264_MB_UNUSABLE_BASE)) {
        uint32_t flag = h.adaptive_residual_prediction_flag ? Bits(s, 1) : h.default_residual_prediction_flag;
        if (mb->kind < ZET_H264_MB_UNUSABLE_BASE)
            flag = 0;
        if (flag && p.layer->lowerLayer == nullptr)
            return Fail("Invalid set residual_prediction_flag when there is no base layer");
        mb->residualPredictionFlag = (uint8_t)flag;
    }
    if (h.scan_idx_end < h.scan_idx_start)
        return 1;

    const bool intra16x16 = mb->kind == ZET_H264_MB_INTRA_16X16 && !base;
    if (!intra16x16) {
        const uint32_t codeNum = Ue(s);
        if (codeNum > 47)
            return Fail("Invalid cbp code num");
        const bool intraColumn = !base && (mb->kind == ZET_H264_MB_INTRA_4X4 || mb->kind == ZET_H264_MB_INTRA_8X8);
        uint32_t cbp;
        if (p.svc && h.scan_idx_end - h.scan_idx_start <= 14) {
            // codeNum 0 repeats a neighbour's pattern; the others shift by one.
            const uint8_t neighbours = p.layer->neighbourMap[p.mbAddr];
            if (codeNum == 0)
                cbp = (neighbours & kLeft)  ? p.layer->mbData[p.mbAddr - 1].codedBlockPattern
                      : (neighbours & kTop) ? p.layer->mbData[p.mbAddr - p.layer->mbWidth].codedBlockPattern
                                            : 0;
            else
                cbp = intraColumn ? kCbpIntra[codeNum - 1] : kCbpInter[codeNum - 1];
        } else {
            cbp = intraColumn ? kCbpIntra[codeNum] : kCbpInter[codeNum];
        }
        c->cbpLuma = (uint8_t)(cbp & 15);
        c->cbpChroma = (uint8_t)(cbp >> 4);
        const bool smallSubPartitions =
            p.predicted && (mb->mbType == 3 || mb->mbType == 4) &&
            (mb->subMbType[0] | mb->subMbType[1] | mb->subMbType[2] | mb->subMbType[3]) != 0;
        if (c->cbpLuma != 0 && p.layer->pps->transform_8x8_mode_flag &&
            (base || (mb->kind >= ZET_H264_MB_I_PCM && !smallSubPartitions)))
            mb->transformSize8x8Flag = (uint8_t)Bits(s, 1);
        mb->codedBlockPattern = (uint8_t)cbp;
    }
    if (c->cbpLuma != 0 || c->cbpChroma != 0 || intra16x16) {
        const int32_t delta = Se(s);
        if (delta < -26 || delta > 25) {
            ZET_H264_SYNTAX_LOG(kFunction, "Invalid mb_qp_delta %d", delta);
            return 0;
        }
        mb->mbQpDelta = (int8_t)delta;
        c->qpY = (uint8_t)((c->qpY + delta + 52) % 52);
        return ParseResidual(p);
    }
    return 1;
}

} // namespace

uint32_t ZetH264BitReaderGetTe(ZetBitstream *stream, uint32_t range, uint32_t *value) {
    if (range > 1)
        return ZetH264BitReaderGetUe32(stream, value);
    *value = 1 - Bits(stream, 1);
    return 1;
}

uint32_t ZetH264CavlcReadCoeffToken(uint32_t tokenClass, ZetBitstream *stream, uint8_t *totalCoeff,
                                    uint8_t *trailingOnes) {
    Token token;
    if (tokenClass == ZET_H264_COEFF_TOKEN_NC8) {
        // Six fixed bits: TotalCoeff - 1 and TrailingOnes; 000011 is no coefficient.
        const uint32_t code = ZetH264BitReaderPeekBits(stream, 6);
        const uint32_t total = (code >> 2) + 1, ones = code & 3;
        token = code == 3 || ones > total ? Token{0, 0, 6, 0} : Token{(uint8_t)total, (uint8_t)ones, 6, 0};
    } else {
        const TokenTable &table = kTokenTables[tokenClass == ZET_H264_COEFF_TOKEN_CHROMA_DC ? 3 : tokenClass];
        const uint32_t head = ZetH264BitReaderPeekBits(stream, table.width);
        const uint32_t zeros = head == 0 ? table.width : (uint32_t)__builtin_clz(head) - (32 - table.width);
        token = zeros >= table.allZeros.length ? table.allZeros
                                               : table.rows[zeros][ZetH264BitReaderPeekBits(stream, zeros + 4) & 7];
    }
    if (token.length == 0)
        return 0;
    Bits(stream, token.length);
    *totalCoeff = token.totalCoeff;
    *trailingOnes = token.trailingOnes;
    return token.length;
}

uint32_t ZetH264CavlcReadResidualBlock(ZetBitstream *stream, int16_t *array, int32_t stride, uint32_t startIdx,
                                       uint32_t endIdx, uint32_t tokenClass, uint8_t *totalCoeff, ZetBool interleave,
                                       uint32_t subBlock) {
    ZetBitstream *s = stream;
    const uint32_t start = s->bitPosition;
    const uint32_t maxNumCoeff = endIdx - startIdx + 1;
    uint8_t total, trailingOnes;
    if (ZetH264CavlcReadCoeffToken(tokenClass, s, &total, &trailingOnes) == 0)
        return 0;
    *totalCoeff = total;
    if (total > maxNumCoeff)
        total = (uint8_t)maxNumCoeff;
    if (trailingOnes > total)
        trailingOnes = total;
    if (total == 0)
        return s->bitPosition - start;

    int32_t levels[16];
    const uint32_t signs = trailingOnes > 0 ? Bits(s, trailingOnes) : 0;
    for (uint32_t i = 0; i < trailingOnes; ++i)
        levels[i] = (signs >> (trailingOnes - 1 - i)) & 1 ? -1 : 1;
    uint32_t suffixLength = total > 10 && trailingOnes < 3 ? 1 : 0;
    for (uint32_t i = trailingOnes; i < total; ++i) {
        const uint32_t head = ZetH264BitReaderPeekBits(s, 32);
        if (head == 0)
            return 0;
        const uint32_t prefix = (uint32_t)__builtin_clz(head);
        Bits(s, prefix + 1);
        const uint32_t suffixSize = prefix == 14 && suffixLength == 0 ? 4 : prefix >= 15 ? prefix - 3 : suffixLength;
        int64_t levelCode = ((int64_t)(prefix < 15 ? prefix : 15) << suffixLength) +
                            (suffixSize > 0 ? Bits(s, suffixSize) : 0);
        if (prefix >= 15 && suffixLength == 0)
            levelCode += 15;
        if (prefix >= 16)
            levelCode += ((int64_t)1 << (prefix - 3)) - 4096;
        if (i == trailingOnes && trailingOnes < 3)
            levelCode += 2;
        const int64_t level = (levelCode & 1) == 0 ? (levelCode + 2) >> 1 : (-levelCode - 1) >> 1;
        levels[i] = (int32_t)level;
        if (suffixLength == 0)
            suffixLength = 1;
        if (std::llabs(level) > (3ll << (suffixLength - 1)) && suffixLength < 6)
            ++suffixLength;
    }

    uint32_t totalZeros = 0;
    if (total < maxNumCoeff) {
        const int32_t code = endIdx == 3 ? ReadCode<3>(s, kChromaDcTotalZerosTables[total - 1])
                                         : ReadCode<9>(s, kTotalZerosTables[total - 1]);
        if (code < 0)
            return 0;
        totalZeros = (uint32_t)code;
    }
    // More zeros than the block has room for would wrap levels onto other positions.
    if (total + totalZeros > maxNumCoeff)
        return 0;
    uint32_t runs[16];
    uint32_t zerosLeft = totalZeros;
    for (uint32_t i = 0; i + 1 < total; ++i) {
        runs[i] = 0;
        if (zerosLeft == 0)
            continue;
        const int32_t run = ReadRunBefore(s, zerosLeft);
        if (run < 0 || (uint32_t)run > zerosLeft)
            return 0;
        runs[i] = (uint32_t)run;
        zerosLeft -= (uint32_t)run;
    }
    runs[total - 1] = zerosLeft;
    uint32_t coeffNum = startIdx - 1;
    for (uint32_t i = total; i-- > 0;) {
        coeffNum += runs[i] + 1;
        if (interleave)
            PlaceLevel(array, stride, 4 * coeffNum + subBlock, Scan::ZigZag8x8, (int16_t)levels[i]);
        else
            PlaceLevel(array, stride, coeffNum, endIdx == 3 ? Scan::ChromaDc : Scan::ZigZag4x4, (int16_t)levels[i]);
    }
    return s->bitPosition - start;
}

uint32_t ZetH264CavlcNC(uint8_t availability, uint32_t leftMbAddr, uint32_t topMbAddr, const ZetH264MbData *records,
                        uint32_t block) {
    // The neighbour block's index in its macroblock: the column (row) wraps to the far side.
    uint32_t leftBlock, topBlock;
    const uint8_t *leftCounts, *topCounts;
    const ZetH264MbData *left = &records[leftMbAddr], *top = &records[topMbAddr];
    if (block < 16) {
        const uint32_t x = (block & 1) + ((block >> 1) & 2), y = ((block >> 1) & 1) + ((block >> 2) & 2);
        const auto index = [](uint32_t bx, uint32_t by) { return (bx & 1) + 2 * (by & 1) + 4 * ((bx >> 1) + 2 * (by >> 1)); };
        leftBlock = index((x + 3) & 3, y);
        topBlock = index(x, (y + 3) & 3);
        leftCounts = left->totalCoeffLuma;
        topCounts = top->totalCoeffLuma;
    } else {
        const uint32_t k = (block - 16) & 3;
        leftBlock = k ^ 1;
        topBlock = k ^ 2;
        const bool cb = block < 20;
        leftCounts = cb ? left->totalCoeffCb : left->totalCoeffCr;
        topCounts = cb ? top->totalCoeffCb : top->totalCoeffCr;
    }
    const bool hasLeft = (availability & kLeft) != 0, hasTop = (availability & kTop) != 0;
    const uint32_t nA = hasLeft ? (left->kind == ZET_H264_MB_I_PCM ? 16u : leftCounts[leftBlock]) : 0;
    const uint32_t nB = hasTop ? (top->kind == ZET_H264_MB_I_PCM ? 16u : topCounts[topBlock]) : 0;
    const uint32_t nC = hasLeft && hasTop ? (nA + nB + 1) >> 1 : nA + nB;
    return nC < 2 ? ZET_H264_COEFF_TOKEN_NC0 : nC < 4 ? ZET_H264_COEFF_TOKEN_NC2 : nC < 8 ? ZET_H264_COEFF_TOKEN_NC4
                                                                                       : ZET_H264_COEFF_TOKEN_NC8;
}

namespace {

uint32_t ParseMacroblock(ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t mbAddr) {
    MbParse p{};
    p.layer = layer;
    p.context = context;
    p.s = &context->bitstream;
    p.mb = &layer->mbData[mbAddr];
    p.mbAddr = mbAddr;
    p.svc = layer->nal.dependency_id != 0 || layer->nal.quality_id != 0;
    const ZetH264SliceHeader &h = context->sliceHeader;
    p.predicted = h.sliceKind == ZET_H264_SLICE_P || h.sliceKind == ZET_H264_SLICE_EP;
    const ZetH264Picture *levels = layer->upperLayer != nullptr ? layer->coefficientPicture : nullptr;
    if (levels != nullptr) {
        p.luma = levels->wideLuma[0] + p.mb->lumaOffset;
        p.lumaStride = levels->lumaStride;
        p.chroma[0] = levels->wideCb + p.mb->chromaOffset;
        p.chroma[1] = levels->wideCr + p.mb->chromaOffset;
        p.chromaStride = levels->chromaStride;
    } else {
        p.luma = context->coeffLuma;
        p.lumaStride = 16;
        p.chroma[0] = context->coeffCb;
        p.chroma[1] = context->coeffCr;
        p.chromaStride = 8;
    }
    ZetH264MbData *mb = p.mb;
    ZetBitstream *s = p.s;
    mb->baseModeFlag = 0;
    mb->transformSize8x8Flag = 0;
    context->cbpLuma = 0;
    context->cbpChroma = 0;

    uint8_t baseMode = p.svc ? h.default_base_mode_flag : 0;
    if (p.svc && h.adaptive_base_mode_flag)
        baseMode = (uint8_t)Bits(s, 1);
    if (baseMode) {
        if (layer->lowerLayer == nullptr)
            return Fail("Invalid set of base_mode_flag when there is no base layer");
        mb->baseModeFlag = 1;
        for (uint8_t &flag : mb->motionPredictionFlagL0)
            flag = 1;
        return ParseTail(p);
    }
    const uint32_t mbType = Ue(s);
    if (mbType > (p.predicted ? 30u : 25u)) {
        ZET_H264_SYNTAX_LOG(kFunction, "Invalid mb_type %u", mbType);
        return 0;
    }
    mb->mbType = (uint8_t)mbType;
    if (p.predicted && mbType < 5) {
        mb->kind = ZET_H264_MB_P;
        const uint32_t parsed = mbType < 3 ? ParsePartitions(p, mbType) : ParseSubPartitions(p, mbType);
        return parsed ? ParseTail(p) : 0;
    }
    const uint32_t type = p.predicted ? mbType - 5 : mbType;
    if (!ParseIntra(p, type))
        return 0;
    return type == 25 ? 1 : ParseTail(p);
}

} // namespace

uint32_t ZetGetMbDataCavlc(ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t mbAddr, uint32_t) {
    if (ParseMacroblock(layer, context, mbAddr) == 0)
        return 0;
    // What was read from past the data is not the macroblock.
    if (ZetH264BitReaderIsPastEnd(&context->bitstream))
        return Fail("Invalid bitstream: the macroblock runs past the end of the slice data");
    return 1;
}
