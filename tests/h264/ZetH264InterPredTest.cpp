// Sample interpolation, motion compensation and weighted prediction. The
// expected samples come from the standard's fractional sample interpolation
// written here in 32 bits in its own terms (b, h, j and the quarter samples
// a..r of its table, the centre sample from the vertical intermediates), and
// its bilinear chroma formula; the weighting cases are literal numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264MotionComp.h"
#include "h264/ZetH264Picture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Clamps to the 8-bit sample range: -3 gives 0 and 300 gives 255.
int Clip1(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Integer samples addressed relative to an origin.
struct Samples {
    // Borrowed pointer to sample (0, 0). Coordinates may be negative, so the buffer needs a margin
    // on every side that covers the widest filter reach.
    const uint8_t *origin;
    int32_t stride;
    int G(int x, int y) const { return origin[y * stride + x]; }
    // Six-tap sum for the half sample between x and x + 1, neither rounded nor clipped. It reads
    // columns x - 2 to x + 3. The weights add up to 32, and for 8-bit input the sum lies between
    // -2550 and 10710, so it can be negative.
    int B1(int x, int y) const {
        return G(x - 2, y) - 5 * G(x - 1, y) + 20 * G(x, y) + 20 * G(x + 1, y) - 5 * G(x + 2, y) + G(x + 3, y);
    }
    // The same filter down a column, reading rows y - 2 to y + 3. J uses this raw sum, so it must
    // stay unrounded.
    int H1(int x, int y) const {
        return G(x, y - 2) - 5 * G(x, y - 1) + 20 * G(x, y) + 20 * G(x, y + 1) - 5 * G(x, y + 2) + G(x, y + 3);
    }
    // Adding 16 before the shift by 5 rounds to nearest, because the filter weights sum to 32. The
    // sum can leave the sample range on either side, hence the clip.
    int B(int x, int y) const { return Clip1((B1(x, y) + 16) >> 5); }
    int H(int x, int y) const { return Clip1((H1(x, y) + 16) >> 5); }
    // j from the vertical intermediates of the six columns around it.
    int J(int x, int y) const {
        // Filters the raw column sums horizontally. Two passes scale by 32 * 32 = 1024, so
        // rounding happens once, with 512 and a shift by 10. Starting from the clipped H values
        // would lose precision and give different samples.
        const int j1 =
            H1(x - 2, y) - 5 * H1(x - 1, y) + 20 * H1(x, y) + 20 * H1(x + 1, y) - 5 * H1(x + 2, y) + H1(x + 3, y);
        return Clip1((j1 + 512) >> 10);
    }
    // The standard's luma sample at fraction (xFrac, yFrac) of integer position (x, y).
    int Luma(int x, int y, int xFrac, int yFrac) const {
        // Computes every neighbour whatever the fraction, so each call reads the full window from
        // -2 to +3 in both directions, even for a fraction that needs only one filter.
        const int g = G(x, y), b = B(x, y), h = H(x, y), j = J(x, y);
        const int m = H(x + 1, y), s = B(x, y + 1), bigH = G(x + 1, y), bigM = G(x, y + 1);
        // Quarter samples are the mean of two neighbours with halves rounded up: avg(1, 2) is 2.
        auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
        // The first index is the horizontal fraction. For example (1, 1) averages b and h, the
        // half samples above and to the left, while (3, 3) averages m and s, those to the right
        // and below.
        const int table[4][4] = {
            // [xFrac][yFrac]
            {g, avg(g, h), h, avg(bigM, h)},
            {avg(g, b), avg(b, h), avg(h, j), avg(h, s)},
            {b, avg(b, j), j, avg(j, s)},
            {avg(bigH, b), avg(b, m), avg(j, m), avg(m, s)},
        };
        return table[xFrac][yFrac];
    }
    // Fractions are in eighths, 0 to 7. The right column and the lower row are read even when
    // their weight is zero.
    int Chroma(int x, int y, int xFrac, int yFrac) const {
        // The four weights always add up to 64, which gives the 32 for rounding and the shift by
        // 6. For (5, 5) they are 9, 15, 15 and 25. No clip is needed, since a weighted mean cannot
        // leave the sample range.
        return ((8 - xFrac) * (8 - yFrac) * G(x, y) + xFrac * (8 - yFrac) * G(x + 1, y) +
                (8 - xFrac) * yFrac * G(x, y + 1) + xFrac * yFrac * G(x + 1, y + 1) + 32) >>
               6;
    }
};

// A fixed seed makes the samples the same on every run, so a failure can be reproduced.
std::vector<uint8_t> RandomArea(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> area(size);
    for (auto &v : area)
        v = (uint8_t)rng();
    return area;
}

struct Size {
    int width, height;
};

TEST(H264Interpolation, EveryLumaFractionAtEveryPartitionSizeEqualsTheStandard) {
    constexpr int32_t kStride = 40;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const std::vector<uint8_t> area = RandomArea(kStride * kStride, seed);
        // The origin sits 12 samples in from the top and left of a 40x40 area. The largest block
        // reads from -2 to 15 + 3 = 18, which is 10 to 30 in the area.
        const Samples s{area.data() + 12 * kStride + 12, kStride};
        for (const Size size : {Size{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}})
            for (int dy = 0; dy < 4; ++dy)
                for (int dx = 0; dx < 4; ++dx) {
                    // Only the 15 fractional positions are checked here. Whole-sample luma fetches
                    // are covered by the motion compensation tests that compare with memcmp.
                    if (dx == 0 && dy == 0)
                        continue;
                    uint8_t dst[20 * 20];
                    // The destination is larger than any block and filled with a marker, so a
                    // write past the right or bottom edge of the block shows up as a changed byte.
                    memset(dst, 0x5A, sizeof(dst));
                    ZetH264InterpolateLuma(s.origin, kStride, dst, 20, dx, dy, size.width, size.height);
                    for (int y = 0; y < 20; ++y)
                        for (int x = 0; x < 20; ++x) {
                            const int expected = (x < size.width && y < size.height) ? s.Luma(x, y, dx, dy) : 0x5A;
                            ASSERT_EQ(dst[y * 20 + x], expected) << size.width << "x" << size.height << " (" << dx
                                                                 << ", " << dy << ") at " << x << ", " << y;
                        }
                }
    }
}

TEST(H264Interpolation, EveryChromaFractionEqualsTheBilinearFormula) {
    constexpr int32_t kStride = 24;
    const std::vector<uint8_t> area = RandomArea(kStride * kStride, 77);
    const Samples s{area.data() + 4 * kStride + 4, kStride};
    for (const Size size : {Size{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}})
        for (int dy = 0; dy < 8; ++dy)
            for (int dx = 0; dx < 8; ++dx) {
                uint8_t dst[10 * 10];
                memset(dst, 0x5A, sizeof(dst));
                ZetH264InterpolateChroma(s.origin, kStride, dst, 10, dx, dy, size.width, size.height);
                for (int y = 0; y < 10; ++y)
                    for (int x = 0; x < 10; ++x) {
                        const int expected = (x < size.width && y < size.height) ? s.Chroma(x, y, dx, dy) : 0x5A;
                        ASSERT_EQ(dst[y * 10 + x], expected) << "(" << dx << ", " << dy << ") at " << x << ", " << y;
                    }
            }
    // Fractions (0, 0) copy the block.
    uint8_t dst[16];
    // Unlike the loop above, this uses a tightly packed destination whose stride equals the block
    // width, and compares with the source bytes rather than the formula.
    ZetH264InterpolateChroma(s.origin, kStride, dst, 4, 0, 0, 4, 4);
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(memcmp(dst + 4 * y, s.origin + y * kStride, 4), 0);
}

TEST(H264Interpolation, HalfSamplePlanesHoldBHAndJ) {
    // The width of 20 is not a multiple of 8 or 16 and the height is odd, so code that works in
    // such groups has a remainder to get right.
    constexpr int32_t kStride = 32, kWidth = 20, kHeight = 9;
    const std::vector<uint8_t> area = RandomArea(kStride * 24, 5);
    const Samples s{area.data() + 4 * kStride + 4, kStride};
    std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(kStride * kHeight), std::vector<uint8_t>(kStride * kHeight),
                                      std::vector<uint8_t>(kStride * kHeight)};
    // Scratch space supplied by the caller, 64 entries here for rows of 20 samples.
    std::vector<int16_t> work(2 * kStride);
    ZetH264InterpolateHalfSamplePlanes(s.origin, planes[0].data(), planes[1].data(), planes[2].data(), kStride, kWidth,
                                       kHeight, work.data());
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            ASSERT_EQ(planes[0][y * kStride + x], s.B(x, y)) << x << ", " << y;
            ASSERT_EQ(planes[1][y * kStride + x], s.H(x, y)) << x << ", " << y;
            ASSERT_EQ(planes[2][y * kStride + x], s.J(x, y)) << x << ", " << y;
        }
}

// A 32x32 layer (2x2 macroblocks) with reference pictures in list 0.
struct H264MotionCompensation : ::testing::Test {
    // Declared first and therefore destroyed last, after TearDown has released the pictures
    // constructed with it.
    ZetTestAllocator allocator;
    ZetH264Picture current{}, references[2]{};
    // One record per macroblock in raster order: index 2 is the left macroblock of the second row.
    ZetH264MbData records[4]{};
    ZetH264MvRange columns[2], rows[2];
    ZetH264SqLyrData layer{};
    ZetH264SliceCtx slice{};

    // A failed ASSERT here skips the test body, but GoogleTest still runs TearDown, which then
    // sees any picture not yet constructed in its zeroed state.
    void SetUp() override {
        ASSERT_NE(ZetH264PictureConstruct(&current, 32, 32, ZET_FALSE, ZET_TRUE, allocator), nullptr);
        for (uint32_t i = 0; i < 2; ++i) {
            ASSERT_NE(ZetH264PictureConstruct(&references[i], 32, 32, ZET_FALSE, ZET_TRUE, allocator), nullptr);
            // Each picture gets its own seed, so predicting from the wrong reference gives
            // different samples.
            std::mt19937 rng(100 + i);
            Fill(references[i].luma, references[i].lumaStride, 32, 32, rng);
            Fill(references[i].cb, references[i].chromaStride, 16, 16, rng);
            Fill(references[i].cr, references[i].chromaStride, 16, 16, rng);
            // Must follow the fills, as the border takes its samples from the picture edges.
            // Several tests fetch from outside the 32x32 area.
            ZetH264PicturePadBorders(&references[i]);
        }
        ZetH264MbDataInit(records, 4);
        ZetH264MbPositionTableInit(32, 32, records, current.lumaStride, current.chromaStride);
        ZetH264MvRangeInit(32, 32, columns, rows);
        // The layer and slice only point at fixture members, so what a test changes in a record or
        // picture is what motion compensation sees.
        layer.currentPicture = &current;
        layer.mbData = records;
        layer.mbWidth = 2;
        layer.mbHeight = 2;
        layer.mvRangeHorizontal = columns;
        layer.mvRangeVertical = rows;
        slice.refPicList[0][0] = &references[0];
        slice.refPicList[0][1] = &references[1];
        slice.refPicList[0][2] = &references[0]; // a second index of the first picture
        // Makes 3 the first invalid reference index, which the refusal test relies on.
        slice.refPicCount[0] = 3;
    }
    void TearDown() override {
        ZetH264PictureDestruct(&current);
        ZetH264PictureDestruct(&references[0]);
        ZetH264PictureDestruct(&references[1]);
    }
    // Writes only the visible samples and leaves the rest of each row alone. The generator is
    // passed by reference, so successive planes continue one sequence and differ from each other.
    static void Fill(uint8_t *plane, int32_t stride, int w, int h, std::mt19937 &rng) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                plane[y * stride + x] = (uint8_t)rng();
    }
    // Prepares a record with the same vector in all 16 blocks. Reference indices and sub-partition
    // types are left as they were, so a test that needs particular values sets them itself. As the
    // tests use them, types 0 to 3 are 16x16, 16x8, 8x16 and 8x8, and 9 is a skipped macroblock.
    ZetH264MbData &Inter(uint32_t index, uint8_t mbType, ZetH264MotionVector mv) {
        ZetH264MbData &r = records[index];
        r.kind = ZET_H264_MB_P;
        r.mbType = mbType;
        for (auto &v : r.mv)
            v = mv;
        return r;
    }
};

TEST_F(H264MotionCompensation, VectorMinusThreeFiveReadsTheStandardsSamples) {
    // The negative component checks rounding towards minus infinity: -3 >> 2 is -1 with fraction
    // -3 & 3 = 1. Chroma has half the resolution, so the same vector counts eighths there: -3 >> 3
    // is -1 and -3 & 7 is 5.
    ZetH264MbData &r = Inter(3, 0, {-3, 5}); // macroblock (1, 1)
    ASSERT_EQ(ZetH264MbMotionCompensate(&layer, &slice, &r), 0u);
    // Luma from (16 - 1, 16 + 1) with fractions (1, 1); chroma from (8 - 1, 8 + 0) with (5, 5).
    const Samples luma{references[0].luma, references[0].lumaStride};
    const Samples cb{references[0].cb, references[0].chromaStride}, cr{references[0].cr, references[0].chromaStride};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(slice.predLuma[16 * y + x], luma.Luma(15 + x, 17 + y, 1, 1)) << x << ", " << y;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            ASSERT_EQ(slice.predCb[8 * y + x], cb.Chroma(7 + x, 8 + y, 5, 5));
            ASSERT_EQ(slice.predCr[8 * y + x], cr.Chroma(7 + x, 8 + y, 5, 5));
        }
    for (const ZetH264Picture *used : r.refPic)
        EXPECT_EQ(used, &references[0]);
}

TEST_F(H264MotionCompensation, PartitionsTakeTheirOwnVectorsAndPictures) {
    // P_8x8 with one sub-partition kind per quadrant; each 4x4 block has its own vector.
    ZetH264MbData &r = Inter(0, 3, {0, 0});
    // Types 0 to 3 split a quadrant into 8x8, 8x4, 4x8 and 4x4 pieces.
    const uint8_t subTypes[4] = {0, 1, 2, 3};
    const uint8_t refs[4] = {0, 1, 0, 1};
    memcpy(r.subMbType, subTypes, 4);
    memcpy(r.refIdxL0, refs, 4);
    // The x components run from -7 to 8 without repeating, so no two blocks share a vector and
    // taking one from the wrong block is visible.
    for (int k = 0; k < 16; ++k)
        r.mv[k] = {(int16_t)(k - 7), (int16_t)(3 * k % 11 - 5)};
    ASSERT_EQ(ZetH264MbMotionCompensate(&layer, &slice, &r), 0u);
    // 4x4 block k of the standard's order at (x, y): the vector of the first block of its sub-partition.
    for (int k = 0; k < 16; ++k) {
        // Blocks are numbered quadrant by quadrant, not in raster order. Block 6 lies in quadrant
        // 1 at (8, 4): its low bits 10 mean left column, lower row.
        const int q = k / 4, bx = 8 * (q & 1) + 4 * (k & 1), by = 8 * (q >> 1) + 2 * (k & 2);
        int first = k;
        if (subTypes[q] == 0)
            first = 4 * q;
        else if (subTypes[q] == 1)
            first = 4 * q + (k & 2);
        else if (subTypes[q] == 2)
            first = 4 * q + (k & 1);
        // For block 7 in the 8x4 quadrant, first is 4 + 2 = 6, so it moves with block 6 and its
        // own stored vector must have no effect.
        const ZetH264MotionVector mv = r.mv[first];
        const Samples luma{references[refs[q]].luma, references[refs[q]].lumaStride};
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                ASSERT_EQ(slice.predLuma[16 * (by + y) + bx + x],
                          luma.Luma(bx + x + (mv.x >> 2), by + y + (mv.y >> 2), mv.x & 3, mv.y & 3))
                    << "block " << k;
        const Samples cb{references[refs[q]].cb, references[refs[q]].chromaStride};
        // A 4x4 luma block covers 2x2 chroma samples, so the smallest sub-partitions are predicted
        // in chroma blocks of that size.
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                ASSERT_EQ(slice.predCb[8 * (by / 2 + y) + bx / 2 + x],
                          cb.Chroma(bx / 2 + x + (mv.x >> 3), by / 2 + y + (mv.y >> 3), mv.x & 7, mv.y & 7))
                    << "block " << k;
    }
    for (int q = 0; q < 4; ++q)
        EXPECT_EQ(r.refPic[q], &references[refs[q]]);
}

TEST_F(H264MotionCompensation, FarVectorStaysInsideTheBorderAndTheRecordKeepsIt) {
    ZetH264MbData &r = Inter(0, 0, {-30000, 30000});
    ASSERT_EQ(ZetH264MbMotionCompensate(&layer, &slice, &r), 0u);
    // The limit applies to the fetch alone. The standard predicts the vectors of neighbouring
    // blocks from the decoded value, so overwriting it would spoil later macroblocks.
    EXPECT_EQ(r.mv[0].x, -30000);
    EXPECT_EQ(r.mv[0].y, 30000);
    // Limited to (-72, 136) quarter samples: an integer fetch at (-18, 34), inside the 32-sample border.
    for (int y = 0; y < 16; ++y)
        ASSERT_EQ(memcmp(slice.predLuma + 16 * y, references[0].luma + (34 + y) * references[0].lumaStride - 18, 16),
                  0);
    // The same for a 16x8 partition at the bottom of the last macroblock (offset 8 rows).
    ZetH264MbData &s = Inter(3, 1, {30000, 30000});
    ASSERT_EQ(ZetH264MbMotionCompensate(&layer, &slice, &s), 0u);
    // Both limits let a block start at most 2 samples beyond the picture. For the macroblock at
    // 16, maxX is 72 / 4 = 18, giving column 34. The lower partition already starts 8 rows (32
    // quarter samples) down, so maxY is 40 / 4 = 10, and 16 + 8 + 10 is again row 34.
    const int32_t maxX = (4 * 32 - 64 + 8) / 4, maxY = (4 * 32 - 64 + 8 - 32) / 4;
    for (int y = 0; y < 8; ++y)
        ASSERT_EQ(memcmp(slice.predLuma + 16 * (8 + y),
                         references[0].luma + (16 + 8 + maxY + y) * references[0].lumaStride + 16 + maxX, 16),
                  0);
}

TEST_F(H264MotionCompensation, RefusalsAndSkip) {
    ZetH264MbData &r = Inter(1, 1, {0, 0});
    // In a 16x8 macroblock the second partition takes its index from quadrant 2.
    r.refIdxL0[2] = 3; // the list has 3 entries
    EXPECT_EQ(ZetH264MbMotionCompensate(&layer, &slice, &r), 33u);
    // Partitions are handled in order, so a refusal can leave the record partly updated.
    EXPECT_EQ(r.refPic[0], &references[0]); // the first partition was predicted
    // Restores a valid index, so that the next refusals can come only from the type fields.
    r.refIdxL0[2] = 0;
    r.mbType = 5;
    EXPECT_EQ(ZetH264MbMotionCompensate(&layer, &slice, &r), 54u);
    r.mbType = 3;
    // Sub-partition types end at 3. An unknown one gives the same code as an unknown macroblock
    // type.
    r.subMbType[1] = 4;
    EXPECT_EQ(ZetH264MbMotionCompensate(&layer, &slice, &r), 54u);

    // P_Skip predicts straight into the picture and becomes kind 101.
    ZetH264MbData &skip = Inter(2, 9, {4, 8}); // macroblock (0, 1), vector (1, 2) samples
    ASSERT_EQ(ZetH264MbMotionCompensate(&layer, &slice, &skip), 0u);
    // The call itself changes the kind from the P value set by Inter.
    EXPECT_EQ(skip.kind, ZET_H264_MB_P_SKIP);
    // A whole-sample vector makes the prediction a plain copy. The source starts at row 16 + 2 =
    // 18 and runs to row 33, so its last two rows come from the padded border.
    for (int y = 0; y < 16; ++y)
        ASSERT_EQ(memcmp(current.luma + (16 + y) * current.lumaStride,
                         references[0].luma + (18 + y) * references[0].lumaStride + 1, 16),
                  0);
}

TEST_F(H264MotionCompensation, TwoIndicesOfOnePictureRecordThatPicture) {
    ZetH264MbData &r = Inter(0, 2, {0, 0}); // 8x16: quadrants 0 and 1 give the indices
    r.refIdxL0[0] = 0;
    r.refIdxL0[1] = 2;
    ASSERT_EQ(ZetH264MbMotionCompensate(&layer, &slice, &r), 0u);
    // The record identifies pictures, not list indices. The standard's deblocking compares
    // reference pictures, so blocks using indices 0 and 2 must count as having the same reference.
    for (int q = 0; q < 4; ++q)
        EXPECT_EQ(r.refPic[q], &references[0]);
}

// Each result is ((in * weight + rounding) >> denom) + offset, clipped to 0..255, where rounding
// is half the divisor and absent for denom 0. Case two: (303 + 1) >> 1 = 152. The case with weight
// -128 needs a shift that rounds down: (-128 + 64) >> 7 is -1, and -1 + 127 = 126, whereas
// truncating division would give 127.
TEST(H264WeightedPrediction, SampleCases) {
    struct Case {
        uint16_t denom;
        int16_t weight, offset;
        uint8_t in, out;
    } cases[] = {
        {0, 2, -10, 100, 190}, {1, 3, 0, 101, 152},    {0, 1, -20, 10, 0}, {0, 2, 100, 200, 255},
        {5, 32, 0, 77, 77},    {7, -128, 127, 1, 126}, {2, 5, -3, 9, 8},
    };
    for (const Case &c : cases) {
        ZetH264PredWeightTable table{};
        table.luma_log2_weight_denom = c.denom;
        table.chroma_log2_weight_denom = c.denom;
        // Only entry 4 is filled and the flags stay zero, yet weighting is expected: these block
        // functions apply the entry they are given without consulting the flags.
        table.luma_weight_l0[4] = c.weight;
        table.luma_offset_l0[4] = c.offset;
        table.chroma_weight_l0[4][1] = c.weight;
        table.chroma_offset_l0[4][1] = c.offset;
        // With offset 0 this weight returns each input unchanged, so Cb must keep its value while
        // Cr changes. That catches a mix-up of the two chroma entries.
        table.chroma_weight_l0[4][0] = 1 << c.denom; // unit weight on Cb
        // The strides are one more than the block widths, leaving a spare column that must keep
        // its input value.
        uint8_t luma[8 * 9], cb[4 * 5], cr[4 * 5];
        memset(luma, c.in, sizeof(luma));
        memset(cb, c.in, sizeof(cb));
        memset(cr, c.in, sizeof(cr));
        ZetH264WeightLuma8x8(&table, 4, luma, 9);
        ZetH264WeightChroma4x4(&table, 4, cb, cr, 5);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 9; ++x)
                ASSERT_EQ(luma[9 * y + x], x < 8 ? c.out : c.in) << c.in << " -> " << c.out;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) {
                ASSERT_EQ(cr[5 * y + x], x < 4 ? c.out : c.in);
                ASSERT_EQ(cb[5 * y + x], c.in);
            }
    }
}

TEST(H264WeightedPrediction, MacroblockWeightsTheQuadrantsWhoseIndexHasWeights) {
    ZetH264PredWeightTable table{};
    // Index 1 has only the luma flag and index 2 only the chroma flag. Weights not set here are
    // zero, so ignoring a flag would turn those samples from 50 to 0.
    table.luma_weight_l0_flag[1] = 1;
    table.luma_weight_l0[1] = 2;
    table.chroma_weight_l0_flag[2] = 1;
    table.chroma_weight_l0[2][0] = 1;
    table.chroma_offset_l0[2][0] = 5;
    table.chroma_weight_l0[2][1] = 1;
    table.chroma_offset_l0[2][1] = -5;
    uint8_t luma[256], cb[64], cr[64];
    memset(luma, 50, sizeof(luma));
    memset(cb, 50, sizeof(cb));
    memset(cr, 50, sizeof(cr));
    const uint8_t refIdx[4] = {0, 1, 2, 16}; // index 16 (the 17th list entry) has no weights
    ZetH264MbWeightedPrediction(&table, refIdx, luma, 16, cb, cr, 8);
    // Quadrant 1, the upper right, uses index 1: 50 * 2 = 100. The other quadrants stay at 50.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(luma[16 * y + x], (x >= 8 && y < 8) ? 100 : 50) << x << ", " << y;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            // Quadrant 2 is the lower left 4x4 block of each chroma plane. Its weight is 1 with
            // denom 0, so only the offsets act: 50 + 5 and 50 - 5.
            const bool q2 = x < 4 && y >= 4;
            ASSERT_EQ(cb[8 * y + x], q2 ? 55 : 50);
            ASSERT_EQ(cr[8 * y + x], q2 ? 45 : 50);
        }
}

} // namespace
