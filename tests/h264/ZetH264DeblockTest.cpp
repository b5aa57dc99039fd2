// Deblocking: boundary strengths of macroblock and inner edges (the standard's
// rules, with reference pictures compared rather than indices), the slice-edge
// rules of each idc with the second pass, the inter-layer rules for intra
// base-layer macroblocks, and the sample filters on hand-computed columns.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "h264/ZetH264Deblock.h"
#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264Picture.h"
#include "support/ZetTestAllocator.h"

namespace {

const uint8_t *const kVertical = kZetH264DeblockBlockTables[0];
const uint8_t *const kHorizontal = kZetH264DeblockBlockTables[1];

ZetH264MbData InterRecord(ZetH264MotionVector mv, const ZetH264Picture *ref) {
    ZetH264MbData r{};
    ZetH264MbDataInit(&r, 1);
    r.kind = ZET_H264_MB_P;
    r.mbType = 0;
    for (auto &v : r.mv)
        v = mv;
    for (auto &p : r.refPic)
        p = ref;
    return r;
}

TEST(H264DeblockStrength, MotionVectorDifferenceOfFourGivesOne) {
    ZetH264Picture a{};
    const ZetH264MbData q = InterRecord({0, 0}, &a);
    uint8_t bS[4];
    const struct {
        ZetH264MotionVector mv;
        uint8_t expected;
    } cases[] = {{{3, 0}, 0}, {{4, 0}, 1}, {{0, -3}, 0}, {{0, -4}, 1}, {{-3, 3}, 0}};
    for (const auto &c : cases) {
        const ZetH264MbData p = InterRecord(c.mv, &a);
        for (const uint8_t *tables : {kVertical, kHorizontal}) {
            ZetH264DeblockMbEdgeStrengths(bS, &q, &p, tables, tables == kVertical, ZET_FALSE);
            for (uint8_t v : bS)
                EXPECT_EQ(v, c.expected) << c.mv.x << ", " << c.mv.y;
        }
    }
}

TEST(H264DeblockStrength, ReferencePicturesNotIndicesDecide) {
    ZetH264Picture a{}, b{};
    ZetH264MbData q = InterRecord({0, 0}, &a), p = InterRecord({0, 0}, &a);
    q.refIdxL0[0] = 0;
    p.refIdxL0[0] = 2; // another index of the same picture
    uint8_t bS[12];
    ZetH264DeblockMbEdgeStrengths(bS, &q, &p, kVertical, ZET_TRUE, ZET_FALSE);
    EXPECT_EQ(bS[0] + bS[1] + bS[2] + bS[3], 0);
    p.refPic[0] = &b;
    ZetH264DeblockMbEdgeStrengths(bS, &q, &p, kVertical, ZET_TRUE, ZET_FALSE);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(bS[s], 1);

    // Inside an 8x16 macroblock whose two partitions use indices 0 and 2 of one picture.
    ZetH264MbData r = InterRecord({0, 0}, &a);
    r.mbType = 2;
    r.refIdxL0[1] = r.refIdxL0[3] = 2;
    ZetH264DeblockInnerEdgeStrengths(&r, kVertical, ZET_TRUE, ZET_FALSE, bS);
    for (uint8_t v : bS)
        EXPECT_EQ(v, 0);
    r.refPic[1] = r.refPic[3] = &b;
    ZetH264DeblockInnerEdgeStrengths(&r, kVertical, ZET_TRUE, ZET_FALSE, bS);
    const uint8_t expected[12] = {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}; // edge 2 separates the partitions
    EXPECT_EQ(memcmp(bS, expected, 12), 0);
}

// A neighbour of four 8x8 partitions: each segment of the edge compares its own
// blocks, and coefficients on either side win over motion.
TEST(H264DeblockStrength, PartitionedNeighbourPerSegment) {
    ZetH264Picture a{}, b{};
    const struct {
        bool vertical;
        uint32_t block;           // luma4x4BlkIdx of the neighbour's changed block
        ZetH264MotionVector mv;   // its motion vector
        uint32_t refQuadrant;     // 8x8 partition moved to another picture, 4 for none
        uint32_t codedCurrent;    // luma4x4BlkIdx of the current macroblock with coefficients, 16 for none
        uint8_t expected[4];
    } cases[] = {
        {true, 13, {0, 4}, 4, 16, {0, 0, 1, 0}},   // column 3, row 2 of the left neighbour
        {true, 13, {0, 3}, 4, 16, {0, 0, 0, 0}},
        {true, 5, {-4, 0}, 4, 2, {1, 2, 0, 0}},    // row 0 moved, row 1 of the current one coded
        {true, 0, {0, 0}, 3, 16, {0, 0, 1, 1}},    // bottom right partition on another picture
        {false, 13, {0, 4}, 4, 16, {0, 0, 0, 0}},  // not on the bottom row
        {false, 14, {-4, 0}, 4, 16, {0, 0, 1, 0}}, // bottom row, column 2
        {false, 0, {0, 0}, 2, 1, {1, 2, 0, 0}},    // bottom left partition, column 1 coded
    };
    for (const auto &c : cases) {
        ZetH264MbData q = InterRecord({0, 0}, &a), p = InterRecord({0, 0}, &a);
        p.mbType = 3;
        p.mv[c.block] = c.mv;
        if (c.refQuadrant < 4)
            p.refPic[c.refQuadrant] = &b;
        if (c.codedCurrent < 16)
            q.nonzeroLuma[c.codedCurrent] = 1;
        uint8_t bS[4];
        ZetH264DeblockMbEdgeStrengths(bS, &q, &p, c.vertical ? kVertical : kHorizontal, c.vertical, ZET_FALSE);
        EXPECT_EQ(memcmp(bS, c.expected, 4), 0)
            << c.vertical << " " << c.block << ": " << +bS[0] << +bS[1] << +bS[2] << +bS[3];
    }
}

TEST(H264DeblockStrength, CoefficientsIntraAndResidualPrediction) {
    ZetH264Picture a{};
    ZetH264MbData q = InterRecord({0, 0}, &a), p = InterRecord({0, 0}, &a);
    uint8_t bS[12];
    // Block 5 (raster row 0, column 3) of the left neighbour touches segment 0 of the vertical edge.
    p.nonzeroLuma[5] = 1;
    ZetH264DeblockMbEdgeStrengths(bS, &q, &p, kVertical, ZET_TRUE, ZET_FALSE);
    const uint8_t firstSegment[4] = {2, 0, 0, 0};
    EXPECT_EQ(memcmp(bS, firstSegment, 4), 0);
    // A predicted residual counts only with residual_prediction_flag (raster block 8: row 2, column 0).
    p.nonzeroLuma[5] = 0;
    q.residualPredNonzero[8] = 1;
    ZetH264DeblockMbEdgeStrengths(bS, &q, &p, kVertical, ZET_TRUE, ZET_FALSE);
    EXPECT_EQ(bS[2], 0);
    q.residualPredictionFlag = 1;
    ZetH264DeblockMbEdgeStrengths(bS, &q, &p, kVertical, ZET_TRUE, ZET_FALSE);
    EXPECT_EQ(bS[2], 2);

    // Intra 4x4 next to inter: 4 on the macroblock edge, 3 inside.
    ZetH264MbData intra{};
    ZetH264MbDataInit(&intra, 1);
    intra.kind = ZET_H264_MB_INTRA_4X4;
    for (const auto &[cur, nb] : {std::pair{&intra, &p}, std::pair{&p, &intra}}) {
        ZetH264DeblockMbEdgeStrengths(bS, cur, nb, kHorizontal, ZET_FALSE, ZET_FALSE);
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ(bS[s], 4);
    }
    ZetH264DeblockInnerEdgeStrengths(&intra, kHorizontal, ZET_FALSE, ZET_FALSE, bS);
    for (uint8_t v : bS)
        EXPECT_EQ(v, 3);
}

TEST(H264DeblockStrength, IntraBaseLayerRulesUnderInterLayer) {
    ZetH264Picture a{};
    ZetH264MbData base[2]{};
    ZetH264MbDataInit(base, 2);
    base[0].kind = base[1].kind = ZET_H264_MB_INTRA_BASE;
    uint8_t bS[12];
    // Two kind-10 macroblocks without coefficients: not filtered across their edge nor inside.
    ZetH264DeblockMbEdgeStrengths(bS, &base[1], &base[0], kVertical, ZET_TRUE, ZET_TRUE);
    EXPECT_EQ(bS[0] + bS[1] + bS[2] + bS[3], 0);
    ZetH264DeblockInnerEdgeStrengths(&base[1], kVertical, ZET_TRUE, ZET_TRUE, bS);
    for (uint8_t v : bS)
        EXPECT_EQ(v, 0);
    base[0].nonzeroLuma[15] = 1; // raster (3, 3): segment 3 of the vertical edge
    ZetH264DeblockMbEdgeStrengths(bS, &base[1], &base[0], kVertical, ZET_TRUE, ZET_TRUE);
    const uint8_t coefficient[4] = {0, 0, 0, 1};
    EXPECT_EQ(memcmp(bS, coefficient, 4), 0);
    // Without the inter-layer rules they are ordinary intra macroblocks.
    ZetH264DeblockMbEdgeStrengths(bS, &base[1], &base[0], kVertical, ZET_TRUE, ZET_FALSE);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(bS[s], 4);
    ZetH264DeblockInnerEdgeStrengths(&base[1], kVertical, ZET_TRUE, ZET_FALSE, bS);
    for (uint8_t v : bS)
        EXPECT_EQ(v, 3);
    // Kind 10 next to inter: 2 where the inter block has residual, else 1.
    ZetH264MbData inter = InterRecord({0, 0}, &a);
    inter.nonzeroLuma[11] = 1; // column 1 of its bottom row: segment 1 of the edge below it
    ZetH264DeblockMbEdgeStrengths(bS, &base[1], &inter, kHorizontal, ZET_FALSE, ZET_TRUE);
    const uint8_t mixed[4] = {1, 2, 1, 1};
    EXPECT_EQ(memcmp(bS, mixed, 4), 0);
}

// Luma lines across a macroblock edge: p3 p2 p1 p0 | q0 q1 q2 q3, then the
// rest of a 16-sample macroblock row.
constexpr int32_t kLineStride = 24;
struct Line {
    uint8_t samples[kLineStride * 16] = {};
    explicit Line(std::initializer_list<uint8_t> values) {
        for (int row = 0; row < 16; ++row)
            std::copy(values.begin(), values.end(), samples + kLineStride * row);
    }
};

void FilterMacroblockEdge(Line &line, uint8_t alpha, uint8_t beta, uint8_t bS, uint8_t tc0) {
    const uint8_t alphas[2] = {alpha, 0}, betas[2] = {beta, 0};
    uint8_t strengths[16] = {}, tc0s[16] = {};
    strengths[0] = bS;
    tc0s[0] = tc0;
    // Only the first segment (rows 0..3) has a strength; the inner edges are 0.
    ZetH264DeblockLumaVerticalEdges(line.samples + 4, kLineStride, alphas, betas, tc0s, strengths);
}

TEST(H264DeblockFilter, LumaNormalAndStrongFilterCases) {
    Line normal{0, 200, 100, 100, 110, 110, 0, 0};
    FilterMacroblockEdge(normal, 20, 4, 2, 2);
    const uint8_t expected[8] = {0, 200, 100, 102, 108, 110, 0, 0};
    EXPECT_EQ(memcmp(normal.samples, expected, 8), 0);
    EXPECT_EQ(memcmp(normal.samples + kLineStride * 4, Line({0, 200, 100, 100, 110, 110, 0, 0}).samples, 8),
              0); // segment 1

    Line apart{0, 0, 0, 0, 255, 255, 255, 255};
    FilterMacroblockEdge(apart, 255, 255, 2, 2);
    EXPECT_EQ(memcmp(apart.samples, Line({0, 0, 0, 0, 255, 255, 255, 255}).samples, 8), 0);

    // Strong filter threshold (13 >> 2) + 2 = 5: a step of 4 takes the strong form (p1 changes).
    Line four{100, 100, 100, 100, 104, 104, 104, 104};
    FilterMacroblockEdge(four, 13, 10, 4, 0);
    const uint8_t strong[8] = {100, 101, 101, 102, 103, 103, 104, 104};
    EXPECT_EQ(memcmp(four.samples, strong, 8), 0);
    Line five{100, 100, 100, 100, 105, 105, 105, 105};
    FilterMacroblockEdge(five, 13, 10, 4, 0);
    const uint8_t weak[8] = {100, 100, 100, 101, 104, 105, 105, 105};
    EXPECT_EQ(memcmp(five.samples, weak, 8), 0);

    // ap and aq: p1 and q1 move by at most tc0, tc grows by 2.
    Line both{90, 90, 90, 90, 100, 100, 100, 100};
    FilterMacroblockEdge(both, 40, 10, 1, 1);
    const uint8_t moved[8] = {90, 90, 91, 93, 97, 99, 100, 100};
    EXPECT_EQ(memcmp(both.samples, moved, 8), 0);
}

TEST(H264DeblockFilter, ChromaFilters) {
    uint8_t plane[16 * 8] = {};
    for (int row = 0; row < 8; ++row) {
        const uint8_t line[8] = {0, 0, 100, 100, 110, 110, 0, 0};
        memcpy(plane + 16 * row, line, 8);
    }
    const uint8_t alpha[2] = {20, 0}, beta[2] = {4, 0};
    uint8_t strengths[16] = {}, tc0[16] = {};
    strengths[0] = 2; // rows 0 and 1
    strengths[1] = 4; // rows 2 and 3
    tc0[0] = 1;
    ZetH264DeblockChromaVerticalEdges(plane + 4, 16, alpha, beta, tc0, strengths);
    // bS 2: tc = tc0 + 1 = 2, delta Clip3(-2, 2, 4) = 2. bS 4: (2 p1 + p0 + q1 + 2) >> 2.
    const uint8_t normal[8] = {0, 0, 100, 102, 108, 110, 0, 0}, strong[8] = {0, 0, 100, 103, 108, 110, 0, 0};
    EXPECT_EQ(memcmp(plane, normal, 8), 0);
    EXPECT_EQ(memcmp(plane + 16, normal, 8), 0);
    EXPECT_EQ(memcmp(plane + 32, strong, 8), 0);
    EXPECT_EQ(memcmp(plane + 48, strong, 8), 0);
    const uint8_t untouched[8] = {0, 0, 100, 100, 110, 110, 0, 0};
    for (int row = 4; row < 8; ++row)
        EXPECT_EQ(memcmp(plane + 16 * row, untouched, 8), 0);
}

// A 48x32 picture (3x2 macroblocks) of intra macroblocks at QP 36; the sample
// pattern decides which edges have a step to filter.
enum class Pattern { Checker4x4, Stripes4, FlatMacroblocks, Noise };

struct H264DeblockPicture : ::testing::Test {
    ZetTestAllocator allocator;
    ZetH264Picture picture{};
    ZetH264MbData records[6]{};
    uint8_t neighbours[6];
    std::vector<uint8_t> luma, cb, cr;

    void SetUp() override {
        ASSERT_NE(ZetH264PictureConstruct(&picture, 48, 32, ZET_FALSE, ZET_TRUE, allocator), nullptr);
        ZetH264MbDataInit(records, 6);
        ZetH264MbPositionTableInit(48, 32, records, picture.lumaStride, picture.chromaStride);
        for (auto &r : records) {
            r.kind = ZET_H264_MB_INTRA_4X4;
            r.lumaQp = r.chromaQp = r.crQp = 36;
            r.decoded = 1;
        }
        ZetH264MbNeighbourMapInit(neighbours, 3, 2);
        Fill(Pattern::Checker4x4);
    }
    void TearDown() override { ZetH264PictureDestruct(&picture); }
    static uint8_t Value(Pattern pattern, int x, int y, int block) {
        switch (pattern) {
        case Pattern::Checker4x4: return (uint8_t)(100 + 3 * ((x / 4 + y / 4) % 2));
        case Pattern::Stripes4: return (uint8_t)(100 + 3 * ((x / 4) % 2));
        // Steps of 0 to 15 between neighbours: near every threshold of QPs 20 to 40.
        case Pattern::Noise: return (uint8_t)(100 + ((uint32_t)(x * 7919 + y * 104729 + block) * 2654435761u >> 28));
        default: return (uint8_t)(100 + 3 * ((x / block + y / block) % 2));
        }
    }
    void Fill(Pattern pattern) {
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 48; ++x)
                picture.luma[y * picture.lumaStride + x] = Value(pattern, x, y, 16);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 24; ++x)
                picture.cb[y * picture.chromaStride + x] = picture.cr[y * picture.chromaStride + x] =
                    Value(pattern, x, y, 8);
        Keep();
    }
    void Keep() {
        luma = Plane(picture.luma, picture.lumaStride, 48, 32);
        cb = Plane(picture.cb, picture.chromaStride, 24, 16);
        cr = Plane(picture.cr, picture.chromaStride, 24, 16);
    }
    static std::vector<uint8_t> Plane(const uint8_t *p, int32_t stride, int w, int h) {
        std::vector<uint8_t> v;
        for (int y = 0; y < h; ++y)
            v.insert(v.end(), p + y * stride, p + y * stride + w);
        return v;
    }
    bool LumaChanged(int x, int y) const { return picture.luma[y * picture.lumaStride + x] != luma[y * 48 + x]; }
    bool LumaSame() const { return Plane(picture.luma, picture.lumaStride, 48, 32) == luma; }
    bool CbSame() const { return Plane(picture.cb, picture.chromaStride, 24, 16) == cb; }
    bool CrSame() const { return Plane(picture.cr, picture.chromaStride, 24, 16) == cr; }
    void SetIdc(uint8_t idc) {
        for (auto &r : records)
            r.disableDeblockingFilterIdc = idc;
    }
    void Reset() {
        for (auto &r : records)
            r.deblocked = 0;
    }
    // A slice starting at macroblock 4 (row 1, column 1).
    void SliceAt4() {
        neighbours[4] &= (uint8_t) ~(ZET_H264_NEIGHBOUR_LEFT | ZET_H264_NEIGHBOUR_TOP | ZET_H264_NEIGHBOUR_TOP_LEFT |
                                     ZET_H264_NEIGHBOUR_TOP_RIGHT);
        neighbours[5] &= (uint8_t) ~(ZET_H264_NEIGHBOUR_TOP | ZET_H264_NEIGHBOUR_TOP_LEFT);
    }
};

TEST_F(H264DeblockPicture, IdcOneLeavesThePictureAndIdcFourFiltersLumaOnly) {
    SetIdc(1);
    ZetH264DeblockMbRange(&picture, records, neighbours, 3, 0, 5, ZET_FALSE);
    EXPECT_TRUE(LumaSame() && CbSame() && CrSame());
    for (const auto &r : records)
        EXPECT_EQ(r.deblocked, 0);
    SetIdc(4);
    ZetH264DeblockMbRange(&picture, records, neighbours, 3, 0, 5, ZET_FALSE);
    EXPECT_FALSE(LumaSame());
    EXPECT_TRUE(CbSame() && CrSame());
    // Every record is marked; a second run changes nothing.
    Keep();
    ZetH264DeblockMbRange(&picture, records, neighbours, 3, 0, 5, ZET_FALSE);
    EXPECT_TRUE(LumaSame());
}

TEST_F(H264DeblockPicture, CbAndCrUseTheirOwnQp) {
    for (auto &r : records)
        r.crQp = 10; // alpha 0: nothing to filter on Cr
    ZetH264DeblockMbRange(&picture, records, neighbours, 3, 0, 5, ZET_FALSE);
    EXPECT_FALSE(CbSame());
    EXPECT_TRUE(CrSame());
}

// One call over the range gives what a call per macroblock gives, however QPs
// and offsets change from one macroblock to the next (the parameters of one
// macroblock must never serve its successor).
TEST_F(H264DeblockPicture, ParametersFollowEveryMacroblocksQpsAndOffsets) {
    const struct {
        uint8_t lumaQp[6], chromaQp[6], crQp[6];
        int8_t offsetA[6], offsetB[6];
    } cases[] = {
        // Neighbour QPs: macroblock 3's top edge (towards QP 10) and macroblock 4's left edge.
        {{10, 36, 36, 36, 36, 22}, {36, 36, 36, 36, 36, 36}, {36, 36, 36, 36, 36, 36}, {}, {}},
        {{36, 36, 36, 36, 36, 36}, {30, 20, 20, 36, 20, 30}, {30, 20, 36, 36, 20, 10}, {}, {}}, // chroma QPs
        {{30, 30, 30, 30, 30, 30}, {30, 30, 30, 30, 30, 30}, {30, 30, 30, 30, 30, 30}, {0, -12, 0, 6, -6, 0}, {}},
        {{30, 30, 30, 30, 30, 30}, {30, 30, 30, 30, 30, 30}, {30, 30, 30, 30, 30, 30}, {}, {0, 0, -12, 6, -6, 12}},
    };
    for (const auto &c : cases) {
        for (uint32_t a = 0; a < 6; ++a) {
            records[a].lumaQp = c.lumaQp[a];
            records[a].chromaQp = c.chromaQp[a];
            records[a].crQp = c.crQp[a];
            records[a].filterOffsetA = c.offsetA[a];
            records[a].filterOffsetB = c.offsetB[a];
        }
        Fill(Pattern::Noise);
        Reset();
        for (uint32_t a = 0; a < 6; ++a)
            ZetH264DeblockMbRange(&picture, records, neighbours, 3, a, a, ZET_FALSE);
        Keep();
        const std::vector<uint8_t> byMacroblock[3] = {luma, cb, cr};
        Fill(Pattern::Noise);
        EXPECT_NE(byMacroblock[0], luma);
        Reset();
        ZetH264DeblockMbRange(&picture, records, neighbours, 3, 0, 5, ZET_FALSE);
        luma = byMacroblock[0];
        cb = byMacroblock[1];
        cr = byMacroblock[2];
        EXPECT_TRUE(LumaSame() && CbSame() && CrSame()) << c.lumaQp[2] << " " << +c.offsetA[1];
    }
}

TEST_F(H264DeblockPicture, IdcTwoKeepsSliceEdgesAndIdcThreeFiltersThemInTheSecondPass) {
    // Only macroblock edges have steps. Macroblock 4 spans x 16..31, y 16..31; samples of its left
    // edge below row 18 and of its top edge left of column 29 are touched by no other edge.
    for (uint8_t idc : {2, 3}) {
        Fill(Pattern::FlatMacroblocks);
        Reset();
        SliceAt4();
        SetIdc(idc);
        ZetH264DeblockMbRange(&picture, records, neighbours, 3, 0, 5, ZET_FALSE);
        for (int k = 19; k < 29; ++k) {
            EXPECT_FALSE(LumaChanged(15, k) || LumaChanged(16, k)) << "left edge row " << k;
            EXPECT_FALSE(LumaChanged(k, 15) || LumaChanged(k, 16)) << "top edge column " << k;
        }
        EXPECT_TRUE(LumaChanged(31, 24) && LumaChanged(32, 24)); // macroblock 5's left edge, same slice
        EXPECT_TRUE(LumaChanged(8, 15) && LumaChanged(8, 16));   // macroblock 3's top edge, first slice
        if (idc == 3) {
            ZetH264DeblockSecondPass(&picture, records, neighbours, 3, 6, ZET_FALSE);
            for (int k = 19; k < 29; ++k) {
                EXPECT_TRUE(LumaChanged(15, k) && LumaChanged(16, k)) << "left edge row " << k;
                EXPECT_TRUE(LumaChanged(k, 15) && LumaChanged(k, 16)) << "top edge column " << k;
            }
        }
    }
}

TEST_F(H264DeblockPicture, SecondPassLeavesOtherIdcValuesAlone) {
    Fill(Pattern::FlatMacroblocks);
    SliceAt4();
    SetIdc(0);
    ZetH264DeblockMbRange(&picture, records, neighbours, 3, 0, 5, ZET_FALSE);
    Keep();
    ZetH264DeblockSecondPass(&picture, records, neighbours, 3, 6, ZET_FALSE);
    EXPECT_TRUE(LumaSame() && CbSame() && CrSame());
}

TEST_F(H264DeblockPicture, EightByEightTransformLeavesInnerEdgesOneAndThree) {
    // Vertical stripes of 4 columns: only vertical edges have steps.
    for (bool transform8x8 : {true, false}) {
        Fill(Pattern::Stripes4);
        Reset();
        for (auto &r : records)
            r.transformSize8x8Flag = transform8x8;
        ZetH264DeblockMbRange(&picture, records, neighbours, 3, 0, 5, ZET_FALSE);
        for (int y = 0; y < 32; ++y) {
            // Edge 1 (x 4) touches columns 2..5, edge 3 (x 12) columns 10..13; edge 2 (x 8) columns 6..9.
            EXPECT_EQ(LumaChanged(3, y) || LumaChanged(4, y), !transform8x8) << y;
            EXPECT_EQ(LumaChanged(11, y) || LumaChanged(12, y), !transform8x8) << y;
            EXPECT_TRUE(LumaChanged(7, y) && LumaChanged(8, y)) << y;
        }
    }
}

TEST_F(H264DeblockPicture, ReferenceLayerIntraFiltersOnlyIntraMacroblocks) {
    Fill(Pattern::Stripes4);
    records[1].kind = ZET_H264_MB_P; // x 16..31, y 0..15
    ZetH264DeblockReferenceLayerIntra(&picture, records, 3, neighbours, 0, 5, 1, 0, 0, ZET_FALSE);
    EXPECT_TRUE(LumaSame());
    ZetH264DeblockReferenceLayerIntra(&picture, records, 3, neighbours, 0, 5, 0, 0, 0, ZET_FALSE);
    // The inter macroblock and its edges with intra neighbours are untouched.
    for (int y = 0; y < 16; ++y)
        for (int x = 14; x <= 33; ++x)
            ASSERT_FALSE(LumaChanged(x, y)) << x << ", " << y;
    EXPECT_TRUE(LumaChanged(4, 5));
    EXPECT_TRUE(LumaChanged(16, 20)); // between intra macroblocks 3 and 4
    EXPECT_FALSE(CbSame());
    for (const auto &r : records)
        EXPECT_EQ(r.deblocked, 0);
    // Luma only with idc 4.
    Fill(Pattern::Stripes4);
    ZetH264DeblockReferenceLayerIntra(&picture, records, 3, neighbours, 0, 5, 4, 0, 0, ZET_FALSE);
    EXPECT_FALSE(LumaSame());
    EXPECT_TRUE(CbSame() && CrSame());
}

} // namespace
