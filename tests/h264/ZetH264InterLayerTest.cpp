// Inter-layer prediction: the scaling record computed by hand for 176x144 ->
// 352x288, tables of the three inheritance rules, residual upsampling against
// the 12/4 and 144/48/48/16 weights written per case, level prediction, and
// intra upsampling (plain 4-tap / bilinear upsampling written here as a direct
// 2D sum, the left-edge construction, constrained intra resampling, flat areas
// and the mirror symmetry of the four quadrant families).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264InterLayer.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264Picture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Checks inter-layer prediction against expected values worked out apart from the routines under
// test: scaling records, inherited macroblock modes, upsampled and rebuilt residuals, predicted
// levels and upsampled intra samples. UpsampledResidual and PlainUpsampling serve as reference
// models, and ByBothDrivers runs the two whole-layer drivers against each other. The two fixtures
// keep reference pictures and macroblock records beside a slice context, whose mbX and mbY pick
// the enhancement macroblock and whose buffers receive the result. Record fields therefore have to
// be set before the call, and results read before the next one.
TEST(H264InterLayerScale, DyadicRecordForLevels30And31) {
    struct Case {
        uint32_t level;
        int32_t phaseX;
        ZetH264InterLayerScale expected;
    } cases[] = {
        {30, 0, {16, 16, 32768, 32768, 18432, 18432, 18432, 18432, 8, 8, 8, 8}},
        {30, -1, {16, 16, 32768, 32768, 18432, 18432, 10240, 18432, 8, 8, 8, 8}},
        {31, 0, {23, 23, 4194304, 4194304, 2359296, 2359296, 2359296, 2359296, 8, 8, 8, 8}},
        {31, -1, {23, 23, 4194304, 4194304, 2359296, 2359296, 1310720, 2359296, 8, 8, 8, 8}},
    };
    // The scales are one half in fixed point: 32768 of 2^16 at level 30 and 4194304 of 2^23 at
    // level 31. An offset is half the scale plus 2^(shift - 5), so 16384 + 2048 = 18432; a phase
    // of -1 halves the first part in the seventh field alone, giving 8192 + 2048 = 10240.
    for (const Case &c : cases) {
        ZetH264InterLayerScale s;
        ZetH264InterLayerScaleInit(&s, c.level, 352, 288, 176, 144, c.phaseX, 0, 0, 0);
        EXPECT_EQ(memcmp(&s, &c.expected, sizeof(s)), 0) << "level " << c.level << " phase " << c.phaseX;
        // Enhancement samples 0, 1, 2 lie at -1/4, 1/4 and 3/4 of a reference sample (sixteenths).
        EXPECT_EQ(ZetH264InterLayerLumaPositionX(&s, 0, 0), -4);
        // With the level 30 numbers, (32768 + 18432) >> 12 is 12, and taking off the delta of 8
        // leaves 4 sixteenths.
        EXPECT_EQ(ZetH264InterLayerLumaPositionX(&s, 1, 0), 4);
        EXPECT_EQ(ZetH264InterLayerLumaPositionY(&s, 2, 0), 12);
        EXPECT_EQ(ZetH264InterLayerLumaPositionX(&s, 351, 0), 175 * 16 + 4);
        EXPECT_EQ(ZetH264InterLayerChromaPositionY(&s, 1, 0), 4);
    }
    ZetH264InterLayerScale s;
    ZetH264InterLayerScaleInit(&s, 30, 352, 288, 176, 144, 0, 0, 1, 0);
    EXPECT_EQ(s.chromaDeltaX, 12); // 4 x reference phase + 8
}

// Builds a reference record whose sixteen vectors, four sub types and four reference indices all
// differ, so a value inherited from the wrong place shows up. ZetH264MbDataInit comes first
// because it sets kind itself and would undo an earlier assignment.
ZetH264MbData Reference(uint16_t kind, uint8_t mbType) {
    ZetH264MbData r{};
    ZetH264MbDataInit(&r, 1);
    r.kind = kind;
    r.mbType = mbType;
    for (int k = 0; k < 16; ++k)
        r.mv[k] = {(int16_t)(k + 1), (int16_t)(-3 * k)};
    const uint8_t sub[4] = {0, 1, 3, 2}, ref[4] = {1, 2, 3, 4};
    memcpy(r.subMbType, sub, 4);
    memcpy(r.refIdxL0, ref, 4);
    return r;
}

TEST(H264InterLayerModes, SameResolutionOverEveryKindAndType) {
    // Kinds up to 10 turn into 10 and keep their mbType; kinds from 100 turn into 110. Kind 101
    // with type 9 is the odd row: its type falls to 0 and its sub types are not passed on.
    struct Row {
        uint16_t kind;
        uint8_t mbType;
        uint16_t expectedKind;
        uint8_t expectedType;
        bool subTypes; // sub_mb_type copied
    } rows[] = {
        {0, 0, 10, 0, false},   {1, 0, 10, 0, false},   {2, 5, 10, 5, false},    {3, 25, 10, 25, false},
        {10, 0, 10, 0, false},  {100, 0, 110, 0, true}, {101, 9, 110, 0, false}, {102, 0, 110, 0, true},
        {102, 1, 110, 1, true}, {102, 2, 110, 2, true}, {102, 3, 110, 3, true},  {102, 4, 110, 4, true},
        {110, 3, 110, 3, true}, {110, 1, 110, 1, true},
    };
    for (const Row &row : rows) {
        // Both values are needed because the inherited flag depends on the pattern being nonzero:
        // 0 gives 0, 0x21 gives 1.
        for (uint8_t cbp : {0, 0x21}) {
            ZetH264MbData reference = Reference(row.kind, row.mbType), enhancement{};
            reference.codedBlockPattern = cbp;
            ZetH264MbDataInit(&enhancement, 1);
            ZetH264InheritMbSameResolution(&reference, &enhancement);
            EXPECT_EQ(enhancement.kind, row.expectedKind) << row.kind << "/" << (int)row.mbType;
            EXPECT_EQ(enhancement.mbType, row.expectedType) << row.kind << "/" << (int)row.mbType;
            EXPECT_EQ(enhancement.residualPredictionFlag, cbp ? 1 : 0);
            EXPECT_EQ(memcmp(enhancement.mv, reference.mv, sizeof(reference.mv)), 0);
            EXPECT_EQ(memcmp(enhancement.refIdxL0, reference.refIdxL0, 4), 0);
            const uint8_t zero[4] = {};
            EXPECT_EQ(memcmp(enhancement.subMbType, row.subTypes ? reference.subMbType : zero, 4), 0);
        }
    }
    // residual_prediction_flag of the reference alone passes on too.
    ZetH264MbData reference = Reference(102, 0), enhancement{};
    reference.residualPredictionFlag = 1;
    ZetH264MbDataInit(&enhancement, 1);
    ZetH264InheritMbSameResolution(&reference, &enhancement);
    EXPECT_EQ(enhancement.residualPredictionFlag, 1);
}

TEST(H264InterLayerModes, DyadicQuadrantsOverEveryKindAndType) {
    // Reference sub_mb_types by quadrant: 0, 1 (8x4), 3 (4x4), 2 (4x8).
    struct Row {
        uint16_t kind;
        uint8_t mbType;
        uint8_t quadrantTypes[4];
        uint16_t expectedKind;
    } rows[] = {
        {0, 0, {0, 0, 0, 0}, 10},    {2, 3, {0, 0, 0, 0}, 10},    {10, 0, {0, 0, 0, 0}, 10},
        {101, 9, {0, 0, 0, 0}, 110}, {102, 0, {0, 0, 0, 0}, 110}, {102, 1, {0, 0, 0, 0}, 110},
        {102, 2, {0, 0, 0, 0}, 110}, {102, 3, {0, 1, 3, 2}, 110}, {102, 4, {0, 1, 3, 2}, 110},
        {110, 3, {0, 1, 3, 2}, 110}, {100, 0, {0, 0, 0, 0}, 110},
    };
    // A quadrant of a kind 102 or 110 macroblock with type 3 or 4 takes the sub type of its
    // partition as its own mbType, hence 0, 1, 3, 2; the other rows give type 0 for all four
    // quadrants.
    for (const Row &row : rows) {
        const ZetH264MbData reference = Reference(row.kind, row.mbType);
        ZetH264MbData four[4]{};
        ZetH264MbDataInit(four, 4);
        ZetH264MbData *const pointers[4] = {&four[0], &four[1], &four[2], &four[3]};
        ZetH264InheritMbFourQuadrants(&reference, pointers);
        for (uint32_t q = 0; q < 4; ++q) {
            ZetH264MbData single{};
            ZetH264MbDataInit(&single, 1);
            // The single-quadrant routine takes the enhancement record first, the reverse of the
            // call above, and must give the same bytes as the batch form for its quadrant.
            ZetH264InheritMbQuadrant(&single, &reference, q);
            EXPECT_EQ(memcmp(&single, &four[q], sizeof(single)), 0);
            const ZetH264MbData &e = four[q];
            EXPECT_EQ(e.kind, row.expectedKind) << row.kind << " q" << q;
            EXPECT_EQ(e.mbType, row.quadrantTypes[q]) << row.kind << "/" << (int)row.mbType << " q" << q;
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(e.refIdxL0[k], reference.refIdxL0[q]);
            if (row.expectedKind == 110) {
                // Vector i of partition q doubled into the four blocks of 8x8 partition i.
                for (int k = 0; k < 16; ++k) {
                    // For q = 1 and k = 5 the source is vector 4 + 1 = 5, which is (6, -15), so
                    // (12, -30) is expected.
                    EXPECT_EQ(e.mv[k].x, 2 * reference.mv[4 * q + k / 4].x);
                    EXPECT_EQ(e.mv[k].y, 2 * reference.mv[4 * q + k / 4].y);
                }
            } else {
                // For kind 10 the first vector still comes doubled from the first of partition q,
                // while the second keeps x = 0.
                EXPECT_EQ(e.mv[0].x, 2 * reference.mv[4 * q].x);
                EXPECT_EQ(e.mv[1].x, 0);
            }
        }
        // Quadrant 2 of a P_8x8 whose partition 2 is 4x4: mb_type 3 with four 8x8 sub-partitions.
        if (row.mbType == 3 && row.kind == 102) {
            const uint8_t zero[4] = {};
            EXPECT_EQ(memcmp(four[2].subMbType, zero, 4), 0);
        }
    }
}

// Both drivers over a whole layer (by enhancement and by reference macroblock), which must agree.
std::vector<ZetH264MbData> ByBothDrivers(uint32_t relation, const ZetH264MbData *reference, uint32_t referencePerRow,
                                         uint32_t referenceRows) {
    const uint32_t scale = relation ? 2 : 1, perRow = referencePerRow * scale, n = perRow * referenceRows * scale;
    std::vector<ZetH264MbData> byEnhancement(n), byReference(n);
    // Both arrays start from the same initial state, because the final comparison covers whole
    // records, including fields that neither driver writes.
    ZetH264MbDataInit(byEnhancement.data(), n);
    ZetH264MbDataInit(byReference.data(), n);
    EXPECT_EQ(ZetH264InterLayerMbPrediction(relation, byEnhancement.data(), reference, 0, n, -1, -1, perRow,
                                            referenceRows * scale, referencePerRow),
              0u);
    // This range counts reference macroblocks, 0 to 4 for a 2x2 layer, while the first driver's 0
    // to n counts enhancement macroblocks.
    const ZetH264InterLayerRange range = {relation,        reference, byReference.data(),
                                          referencePerRow, 0,         referencePerRow * referenceRows};
    EXPECT_EQ(ZetH264InterLayerPredictRange(&range), 0u);
    EXPECT_EQ(memcmp(byEnhancement.data(), byReference.data(), n * sizeof(ZetH264MbData)), 0);
    return byEnhancement;
}

TEST(H264InterLayerModes, PredictionOverPicturesAndRefusals) {
    // A 2x2 reference layer under a 4x4 enhancement layer.
    ZetH264MbData reference[4]{};
    for (uint32_t i = 0; i < 4; ++i)
        reference[i] = Reference(i == 1 ? 0 : 102, (uint8_t)(i == 3 ? 3 : i));
    const std::vector<ZetH264MbData> byEnhancement = ByBothDrivers(1, reference, 2, 2);
    // Enhancement (3, 2) is quadrant 1 of reference (1, 1), a P_8x8 whose partition 1 is 8x4.
    EXPECT_EQ(byEnhancement[2 * 4 + 3].mbType, 1);
    EXPECT_EQ(byEnhancement[2 * 4 + 3].kind, 110);
    EXPECT_EQ(byEnhancement[2].kind, 10); // quadrant 0 of the intra reference (1, 0)
    EXPECT_EQ(byEnhancement[1].kind, 110);

    // Cropping: the last column and row are left alone.
    ZetH264MbData cropped[16]{};
    ZetH264MbDataInit(cropped, 16);
    ASSERT_EQ(ZetH264InterLayerMbPrediction(1, cropped, reference, 0, 16, 1, 1, 4, 4, 2), 0u);
    for (uint32_t mb = 0; mb < 16; ++mb)
        EXPECT_EQ(cropped[mb].kind,
                  (mb % 4 == 3 || mb / 4 == 3) ? (uint16_t)ZET_H264_MB_INTRA_16X16 : byEnhancement[mb].kind);

    // Same resolution by both drivers.
    EXPECT_EQ(ByBothDrivers(0, reference, 2, 2)[3].mbType, 3);

    ZetH264MbData records[16]{};
    const ZetH264InterLayerRange other = {2, reference, records, 2, 0, 4};
    EXPECT_EQ(ZetH264InterLayerPredictRange(&other), 42u);
    EXPECT_EQ(ZetH264InterLayerMbPrediction(2, records, reference, 0, 16, -1, -1, 4, 4, 2), 42u);
}

TEST(H264InterLayerModes, VectorDoublingWrapsIn16Bits) {
    // Doubling 20000 gives 40000, which is 40000 - 65536 = -25536 in 16 bits; -16384 and 16383 are
    // the limits that still fit. Each input fills four consecutive outputs.
    const ZetH264MotionVector in[4] = {{1, -2}, {20000, -20000}, {0, 7}, {-16384, 16383}};
    ZetH264MotionVector out[16];
    ZetH264ScaleMotionVectors2x(out, in);
    const ZetH264MotionVector expected[4] = {{2, -4}, {-25536, 25536}, {0, 14}, {-32768, 32766}};
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(out[k].x, expected[k / 4].x);
        EXPECT_EQ(out[k].y, expected[k / 4].y);
    }
}

// The Part's residual weights: corners copy, edges (12 a + 4 b + 8) >> 4, inside
// (144 a + 48 b + 48 c + 16 d + 128) >> 8, with a the nearest input.
int UpsampledResidual(const int16_t *in, int stride, int m, int x, int y) {
    // near and far pick the two inputs that bracket output i. For m = 4, outputs 3 and 4 both lie
    // between inputs 1 and 2, near being 1 for the first and 2 for the second.
    auto near = [m](int i) { return i == 0 ? 0 : i == 2 * m - 1 ? m - 1 : (i - 1) / 2 + ((i & 1) ? 0 : 1); };
    auto far = [](int i) { return (i & 1) ? (i - 1) / 2 + 1 : (i - 1) / 2; };
    // The edges have to be told apart first: at i = 2m - 1 far would give m, one past the block,
    // so it is not called for a direction that is on the edge.
    const bool edgeX = x == 0 || x == 2 * m - 1, edgeY = y == 0 || y == 2 * m - 1;
    auto at = [&](int cx, int cy) { return (int)in[cy * stride + cx]; };
    if (edgeX && edgeY)
        return at(near(x), near(y));
    // Halves round upwards, also below zero: 10 and 20 give 208 >> 4 = 13, while -10 and -20 give
    // -192 >> 4 = -12.
    if (edgeY)
        return (12 * at(near(x), near(y)) + 4 * at(far(x), near(y)) + 8) >> 4;
    if (edgeX)
        return (12 * at(near(x), near(y)) + 4 * at(near(x), far(y)) + 8) >> 4;
    // The weights are the products of 12 and 4 in each direction and add up to 256. Rounding once
    // over the full sum matters: rounding after each direction could give another result.
    return (144 * at(near(x), near(y)) + 48 * at(far(x), near(y)) + 48 * at(near(x), far(y)) + 16 * at(far(x), far(y)) +
            128) >>
           8;
}

TEST(H264InterLayerResidual, UpsamplingEqualsTheWeights) {
    for (int v : {-2048, -7, 0, 5, 2047}) {
        int16_t in[16], out[64];
        for (auto &s : in)
            s = (int16_t)v;
        ZetH264UpsampleResidual8x8(in, 4, out, 8);
        for (int16_t s : out)
            EXPECT_EQ(s, v);
    }
    std::mt19937 rng(3);
    for (int n : {8, 16}) {
        const int m = n / 2;
        // The strides of 10 and 20 are wider than the blocks, and 0x7777 marks the output columns
        // from n on so that a write past the block is caught. It lies outside the input range of
        // -2048 to 2047, so no weighted result can equal it.
        std::vector<int16_t> in(m * 10), out(n * 20, 0x7777);
        for (int trial = 0; trial < 20; ++trial) {
            for (auto &s : in)
                s = (int16_t)((int)(rng() % 4096) - 2048);
            (n == 8 ? ZetH264UpsampleResidual8x8 : ZetH264UpsampleResidual16x16)(in.data(), 10, out.data(), 20);
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < 20; ++x)
                    ASSERT_EQ(out[y * 20 + x], x < n ? UpsampledResidual(in.data(), 10, m, x, y) : 0x7777)
                        << n << " at " << x << ", " << y;
        }
    }
}

TEST(H264InterLayerResidual, MacroblockUpsamplingStaysInsideEachReferenceBlock) {
    ZetTestAllocator allocator;
    ZetH264Picture residual{};
    ASSERT_NE(ZetH264PictureConstructPadded(&residual, 32, 32, ZET_FALSE, allocator), nullptr);
    std::mt19937 rng(8);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            residual.wideLuma[0][y * residual.lumaStride + x] = (int16_t)((int)(rng() % 1000) - 500);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            residual.wideCb[y * residual.chromaStride + x] = (int16_t)((int)(rng() % 1000) - 500);
            residual.wideCr[y * residual.chromaStride + x] = (int16_t)((int)(rng() % 1000) - 500);
        }
    ZetH264MbData records[4]{};
    ZetH264MbDataInit(records, 4);
    ZetH264MbPositionTableInit(32, 32, records, residual.lumaStride, residual.chromaStride);
    ZetH264SliceCtx slice{};
    for (uint32_t mb = 0; mb < 16; ++mb) {
        slice.mbX = mb % 4;
        slice.mbY = mb / 4;
        ZetH264UpsampleMbResidual(&slice, &residual, records, 2);
        // Each 8x8 quarter comes from one reference 4x4 block alone.
        for (int b = 0; b < 4; ++b) {
            // Quarter b starts at half the enhancement position: macroblock (2, 1) with b = 3
            // begins at luma (32 + 8, 16 + 8), so its block is at (20, 12).
            const int bx = 8 * (int)slice.mbX + 4 * (b & 1), by = 8 * (int)slice.mbY + 4 * (b >> 1);
            const int16_t *block = residual.wideLuma[0] + by * residual.lumaStride + bx;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    ASSERT_EQ(slice.residualLuma[(8 * (b >> 1) + y) * 16 + 8 * (b & 1) + x],
                              UpsampledResidual(block, residual.lumaStride, 4, x, y));
        }
        // Chroma is a single 4x4 input for the whole 8x8 output, so its filter runs across the
        // macroblock without an inner boundary.
        const int cx = 4 * (int)slice.mbX, cy = 4 * (int)slice.mbY;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                ASSERT_EQ(slice.residualCb[8 * y + x],
                          UpsampledResidual(residual.wideCb + cy * residual.chromaStride + cx, residual.chromaStride, 4,
                                            x, y));
                ASSERT_EQ(slice.residualCr[8 * y + x],
                          UpsampledResidual(residual.wideCr + cy * residual.chromaStride + cx, residual.chromaStride, 4,
                                            x, y));
            }
    }
    // The encoder's gate: P_Skip or nothing to predict gives false.
    slice.mbX = slice.mbY = 0;
    records[0].kind = ZET_H264_MB_P_SKIP;
    records[0].codedBlockPattern = 1;
    EXPECT_FALSE(ZetH264InterLayerResidualForMb(&residual, records, 2, &slice));
    records[0].kind = ZET_H264_MB_P;
    records[0].codedBlockPattern = 0;
    EXPECT_FALSE(ZetH264InterLayerResidualForMb(&residual, records, 2, &slice));
    records[0].residualPredictionFlag = 1;
    // The loop above left samples in this buffer; clearing it makes sure the next check sees what
    // this call wrote.
    memset(slice.residualLuma, 0, sizeof(slice.residualLuma));
    EXPECT_TRUE(ZetH264InterLayerResidualForMb(&residual, records, 2, &slice));
    EXPECT_EQ(slice.residualLuma[0], residual.wideLuma[0][0]);
    ZetH264PictureDestruct(&residual);
}

TEST(H264InterLayerResidual, LevelPredictionScalesForTheQpDifference) {
    // Each case uses d = refQp - qp + 54. The smallest here is 0 - 51 + 54 = 3, where 11 x 32767 =
    // 360437 and the shift by 12 leaves 87.
    struct Case {
        int32_t qp, refQp;
        int16_t level, reference, expected;
    } cases[] = {
        {30, 30, 5, 7, 12}, {30, 30, 0, -9, -9},   // d = 54: f 8, 8 << 9 >> 12 = 1
        {24, 30, 1, 7, 15}, {24, 30, 0, -3, -6},   // d = 60: doubled
        {29, 30, 0, 8, 9},  {29, 30, 0, -8, -9},   // d = 55: 9 r / 8, rounded down
        {30, 24, 0, 16, 8}, {51, 0, 0, 32767, 87}, // d = 48 halves; d = 3: (11 r) >> 12
    };
    for (const Case &c : cases) {
        int16_t luma[256], cb[64], cr[64], refLuma[256], refCb[64], refCr[64];
        // The first three planes are both input and output: the scaled reference is added to what
        // they hold, so {24, 30, 1, 7} gives 1 + 2 x 7 = 15.
        for (auto *plane : {luma, cb, cr})
            for (int i = 0; i < (plane == luma ? 256 : 64); ++i)
                plane[i] = c.level;
        for (auto *plane : {refLuma, refCb, refCr})
            for (int i = 0; i < (plane == refLuma ? 256 : 64); ++i)
                plane[i] = c.reference;
        ZetH264PredictCoefficientLevels(luma, cb, cr, 16, 8, refLuma, refCb, refCr, 16, 8, c.qp, c.qp, c.refQp,
                                        c.refQp);
        EXPECT_EQ(luma[255], c.expected) << c.qp << "/" << c.refQp << " " << c.reference;
        EXPECT_EQ(cb[0], c.expected);
        EXPECT_EQ(cr[63], c.expected);
    }
    // Chroma takes its own QP pair.
    int16_t luma[256] = {}, cb[64] = {}, cr[64] = {}, refLuma[256], refChroma[64];
    for (auto &v : refLuma)
        v = 4;
    for (auto &v : refChroma)
        v = 4;
    // The QPs go in as luma, chroma, reference luma, reference chroma. Luma has d = 54 and keeps
    // 4; chroma has 26 - 20 + 54 = 60 and doubles it to 8.
    ZetH264PredictCoefficientLevels(luma, cb, cr, 16, 8, refLuma, refChroma, refChroma, 16, 8, 30, 20, 30, 26);
    EXPECT_EQ(luma[0], 4);
    EXPECT_EQ(cb[0], 8);
}

// ---- Intra upsampling ----

// The plain dyadic upsampling of a quadrant with its neighbours, as one 2D sum
// per output sample: luma taps (-1, 8, 28, -3) at phase 12 and (-3, 28, 8, -1)
// at phase 4 of sixteenths, chroma weights (4, 12) and (12, 4).
struct Upsampled {
    uint8_t luma[256], cb[64], cr[64];
};

// w(x, y) and c(plane, x, y) give samples relative to the quadrant's top-left corner, so a caller
// can substitute constructed neighbours without touching the filter. Luma asks for -2 to 9 in each
// direction and chroma for -1 to 4.
Upsampled PlainUpsampling(const std::function<int(int, int)> &w, const std::function<int(int, int, int)> &c) {
    // Even outputs lie a quarter sample before input k and odd ones a quarter after it, so the two
    // tap sets are mirror images with 28 on the nearest input.
    static constexpr int kEven[4] = {-1, 8, 28, -3}, kOdd[4] = {-3, 28, 8, -1};
    Upsampled out;
    for (int oy = 0; oy < 16; ++oy)
        for (int ox = 0; ox < 16; ++ox) {
            const int ky = oy / 2, kx = ox / 2;
            const int *ty = (oy & 1) ? kOdd : kEven, *tx = (ox & 1) ? kOdd : kEven;
            const int y0 = (oy & 1) ? ky - 1 : ky - 2, x0 = (ox & 1) ? kx - 1 : kx - 2;
            int sum = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    sum += ty[i] * tx[j] * w(x0 + j, y0 + i);
            // The taps add up to 32 a direction, 1024 together, which the shift by 10 removes. The
            // negative taps can push the result below 0 or above 255, hence the clamp.
            out.luma[16 * oy + ox] = (uint8_t)std::clamp((sum + 512) >> 10, 0, 255);
        }
    for (int plane = 0; plane < 2; ++plane)
        for (int oy = 0; oy < 8; ++oy)
            for (int ox = 0; ox < 8; ++ox) {
                const int ky = oy / 2, kx = ox / 2;
                // Even outputs lean on input k with 12 against 4 for k - 1, odd ones on k against
                // k + 1; the product weights total 256.
                const int y0 = (oy & 1) ? ky : ky - 1, x0 = (ox & 1) ? kx : kx - 1;
                const int wy[2] = {(oy & 1) ? 12 : 4, (oy & 1) ? 4 : 12};
                const int wx[2] = {(ox & 1) ? 12 : 4, (ox & 1) ? 4 : 12};
                int sum = 0;
                for (int i = 0; i < 2; ++i)
                    for (int j = 0; j < 2; ++j)
                        sum += wy[i] * wx[j] * c(plane, x0 + j, y0 + i);
                (plane ? out.cr : out.cb)[8 * oy + ox] = (uint8_t)std::clamp((sum + 128) >> 8, 0, 255);
            }
    return out;
}

// A 48x48 reference layer (3x3 intra macroblocks, one slice) with random samples.
struct H264InterLayerIntra : ::testing::Test {
    ZetTestAllocator allocator;
    ZetH264Picture reference{};
    ZetH264MbData records[9]{};
    ZetH264SliceCtx slice{};

    void SetUp() override {
        ASSERT_NE(ZetH264PictureConstruct(&reference, 48, 48, ZET_FALSE, ZET_TRUE, allocator), nullptr);
        std::mt19937 rng(21);
        // The 32 luma samples and 16 chroma samples around the picture are random as well, so a
        // prediction that wrongly reads the border differs from the expected one.
        for (int y = -32; y < 48 + 32; ++y)
            for (int x = -32; x < 48 + 32; ++x)
                reference.luma[y * reference.lumaStride + x] = (uint8_t)rng();
        for (int y = -16; y < 24 + 16; ++y)
            for (int x = -16; x < 24 + 16; ++x) {
                reference.cb[y * reference.chromaStride + x] = (uint8_t)rng();
                reference.cr[y * reference.chromaStride + x] = (uint8_t)rng();
            }
        ZetH264MbDataInit(records, 9);
        ZetH264MbPositionTableInit(48, 48, records, reference.lumaStride, reference.chromaStride);
    }
    void TearDown() override { ZetH264PictureDestruct(&reference); }
    // Samples around the quadrant of enhancement macroblock (ex, ey).
    int L(int ex, int ey, int x, int y) const {
        // An enhancement macroblock covers half its width and height in the reference, so its
        // quadrant starts at (8 ex, 8 ey) in luma and (4 ex, 4 ey) in chroma.
        return reference.luma[(8 * ey + y) * reference.lumaStride + 8 * ex + x];
    }
    int C(int ex, int ey, int plane, int x, int y) const {
        return (plane ? reference.cr : reference.cb)[(4 * ey + y) * reference.chromaStride + 4 * ex + x];
    }
    // Runs one prediction and copies the samples out of the slice context, so that results of two
    // calls can be compared although they share its buffers.
    Upsampled Predict(uint32_t ex, uint32_t ey, uint8_t constrained) {
        slice.mbX = ex;
        slice.mbY = ey;
        EXPECT_EQ(ZetH264InterLayerIntraPredictMb(&reference, records, 3, 3, &slice, constrained), 0);
        Upsampled out;
        memcpy(out.luma, slice.predLuma, 256);
        memcpy(out.cb, slice.predCb, 64);
        memcpy(out.cr, slice.predCr, 64);
        return out;
    }
    Upsampled Plain(int ex, int ey) const {
        return PlainUpsampling([&](int x, int y) { return L(ex, ey, x, y); },
                               [&](int p, int x, int y) { return C(ex, ey, p, x, y); });
    }
};

bool Same(const Upsampled &a, const Upsampled &b) {
    return memcmp(a.luma, b.luma, 256) == 0 && memcmp(a.cb, b.cb, 64) == 0 && memcmp(a.cr, b.cr, 64) == 0;
}

// The centre macroblock has eight intra neighbours in its own slice, so even constrained
// resampling has nothing to construct.
TEST_F(H264InterLayerIntra, AllNeighboursUsableGivesPlainUpsampling) {
    // The four quadrants of the centre reference macroblock.
    for (uint32_t ey = 2; ey <= 3; ++ey)
        for (uint32_t ex = 2; ex <= 3; ++ex)
            EXPECT_TRUE(Same(Predict(ex, ey, 1), Plain((int)ex, (int)ey))) << ex << ", " << ey;
}

TEST_F(H264InterLayerIntra, LeftEdgeQuadrantConstructsItsLeftColumns) {
    // Enhancement (0, 2): top-left quadrant of reference (0, 1); left, top-left and bottom-left lie outside.
    const Upsampled got = Predict(0, 2, 0);
    // Only column 0 stands in for the missing left side, so the expected values repeat it for
    // negative x, in both luma and chroma.
    const Upsampled expected = PlainUpsampling([&](int x, int y) { return L(0, 2, x < 0 ? 0 : x, y); },
                                               [&](int p, int x, int y) { return C(0, 2, p, x < 0 ? 0 : x, y); });
    EXPECT_TRUE(Same(got, expected));
    EXPECT_FALSE(Same(got, Plain(0, 2)));
}

TEST_F(H264InterLayerIntra, ConstrainedResamplingDropsIntraNeighboursOfOtherSlices) {
    // The right neighbour of reference (1, 1) is intra but in another slice.
    records[5].sliceNumber = 1;
    // Enhancement (3, 2) is the top-right quadrant of reference (1, 1), so it needs the right
    // neighbour, records[5], for its last columns.
    const Upsampled plain = Plain(3, 2);
    EXPECT_TRUE(Same(Predict(3, 2, 0), plain));
    const Upsampled constrained = Predict(3, 2, 1);
    EXPECT_FALSE(Same(constrained, plain));
    // The same as an inter neighbour.
    records[5].sliceNumber = 0;
    records[5].kind = ZET_H264_MB_P;
    EXPECT_TRUE(Same(Predict(3, 2, 0), constrained));
}

TEST_F(H264InterLayerIntra, FlatAreaStaysFlat) {
    for (int y = -32; y < 48 + 32; ++y)
        memset(reference.luma + y * reference.lumaStride - 32, 77, 48 + 64);
    for (int y = -16; y < 24 + 16; ++y) {
        memset(reference.cb + y * reference.chromaStride - 16, 140, 24 + 32);
        memset(reference.cr + y * reference.chromaStride - 16, 9, 24 + 32);
    }
    std::mt19937 rng(4);
    for (int trial = 0; trial < 40; ++trial) {
        // Neighbours become intra or inter at random, which exercises differing construction
        // cases; records[4] is then set back to intra, because the quadrant itself is predicted
        // from it.
        for (auto &r : records)
            r.kind = (rng() & 1) ? ZET_H264_MB_INTRA_4X4 : ZET_H264_MB_P;
        records[4].kind = ZET_H264_MB_INTRA_BASE;
        const Upsampled out = Predict(2 + trial % 2, 2 + (trial / 2) % 2, 0);
        // Construction averages and copies existing samples, so on flat planes the result must
        // equal the input exactly; the three different values also show a mix-up of planes.
        for (uint8_t v : out.luma)
            ASSERT_EQ(v, 77);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(out.cb[i], 140);
            ASSERT_EQ(out.cr[i], 9);
        }
    }
}

TEST(H264InterLayerConstruction, CornerUsableBuildsTheLeftColumnsAlongDiagonals) {
    std::mt19937 rng(12);
    // Windows of 24x24 and 12x12 hold the quadrant at (8, 8) and (4, 4), leaving 8 and 4 samples
    // on each side for the neighbours.
    uint8_t luma[24 * 24], chroma[2][12 * 12];
    for (auto &v : luma)
        v = (uint8_t)rng();
    for (auto &plane : chroma)
        for (auto &v : plane)
            v = (uint8_t)rng();
    auto w = [&](int x, int y) -> int { return luma[(8 + y) * 24 + 8 + x]; };
    auto f = [](int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; };
    // The routine builds samples in place, so the expected values must come from a copy taken
    // before the call.
    std::vector<uint8_t> before(luma, luma + sizeof(luma));
    auto b = [&](int x, int y) -> int { return before[(8 + y) * 24 + 8 + x]; };
    ZetH264ConstructTopLeft(luma + 8 * 24 + 8, chroma[0] + 4 * 12 + 4, chroma[1] + 4 * 12 + 4, 24, 12,
                            ZET_H264_UNUSABLE_SIDE);
    EXPECT_EQ(w(-2, 0), f(b(-2, -1), b(-1, -1), b(0, -1)));
    EXPECT_EQ(w(-1, 0), f(b(-1, -1), b(0, -1), b(0, 0)));
    EXPECT_EQ(w(-1, 1), f(b(0, -1), b(0, 0), b(0, 1)));
    // Along the upper part a left sample is filtered from column 0 one row further up for each
    // step left: (-1, 5) centres on row 4, and so does (-2, 6).
    EXPECT_EQ(w(-1, 5), f(b(0, 3), b(0, 4), b(0, 5)));
    EXPECT_EQ(w(-2, 6), w(-1, 5));
    // Below row 7 the direction turns: (-1, 8) centres on row 9 and (-2, 9) on row 11, so the
    // values come from further down.
    EXPECT_EQ(w(-1, 8), f(b(0, 8), b(0, 9), b(0, 10)));
    EXPECT_EQ(w(-2, 9), f(b(0, 10), b(0, 11), b(0, 12)));
    EXPECT_EQ(w(0, -1), b(0, -1)); // the top row is left as it was
    EXPECT_EQ(w(5, -2), b(5, -2));
}

TEST(H264InterLayerConstruction, CornerCases) {
    std::mt19937 rng(13);
    uint8_t luma[24 * 24], chroma[2][12 * 12];
    auto fill = [&] {
        for (auto &v : luma)
            v = (uint8_t)rng();
        for (auto &plane : chroma)
            for (auto &v : plane)
                v = (uint8_t)rng();
    };
    auto w = [&](int x, int y) -> int { return luma[(8 + y) * 24 + 8 + x]; };
    auto c = [&](int x, int y) -> int { return chroma[0][(4 + y) * 12 + 4 + x]; };
    auto f = [](int a, int b, int d) { return (a + 2 * b + d + 2) >> 2; };
    auto run = [&](ZetH264ConstructRoutine routine, uint32_t unusable) {
        routine(luma + 8 * 24 + 8, chroma[0] + 4 * 12 + 4, chroma[1] + 4 * 12 + 4, 24, 12, unusable);
    };
    // Only the corner unusable: the corner samples alone are built.
    fill();
    const std::vector<uint8_t> before(luma, luma + sizeof(luma));
    auto b = [&](int x, int y) -> int { return before[(8 + y) * 24 + 8 + x]; };
    // Chroma has no saved copy, so its expected corner has to be computed before the routine
    // overwrites the window.
    const int c0 = f(c(0, -1), c(0, 0), c(-1, 0));
    run(ZetH264ConstructTopLeftNoCorner, 0);
    // The corner is filtered round the bend, from the sample above, the quadrant's first sample
    // and the one to its left; (-2, -2) on the same diagonal takes the same value.
    EXPECT_EQ(w(-1, -1), f(b(0, -1), b(0, 0), b(-1, 0)));
    EXPECT_EQ(w(-2, -2), w(-1, -1));
    EXPECT_EQ(w(-1, -2), f(b(0, -2), b(0, -1), b(0, 0)));
    EXPECT_EQ(w(-2, -1), f(b(-2, 0), b(-1, 0), b(0, 0)));
    EXPECT_EQ(c(-1, -1), c0);
    EXPECT_EQ(w(-1, 0), b(-1, 0));

    // Left and top unusable with the corner: each side is built with the sample next to the
    // corner replaced by the average of the corner and the first sample.
    fill();
    const std::vector<uint8_t> again(luma, luma + sizeof(luma));
    auto a = [&](int x, int y) -> int { return again[(8 + y) * 24 + 8 + x]; };
    run(ZetH264ConstructTopLeft, ZET_H264_UNUSABLE_SIDE | ZET_H264_UNUSABLE_VERTICAL | ZET_H264_UNUSABLE_FAR_CORNER);
    // With a first sample of 100 and a corner of 50 the average is 75, and (-1, 0) becomes (50 +
    // 150 + 100 + 2) >> 2 = 75.
    const int aboveFirst = (a(0, 0) + a(-1, -1) + 1) >> 1;
    const int left0 = f(a(-1, -1), aboveFirst, a(0, 0));
    EXPECT_EQ(w(-1, 0), left0);
    EXPECT_EQ(w(-2, 0), f(a(-2, -1), a(-1, -1), aboveFirst));
    // The same average serves the top side; each side is built from the original samples, not from
    // what was just built for the other.
    const int leftFirst = (a(0, 0) + a(-1, -1) + 1) >> 1;
    EXPECT_EQ(w(0, -1), f(a(-1, -1), leftFirst, a(0, 0)));
    EXPECT_EQ(w(1, -1), f(leftFirst, a(0, 0), a(1, 0)));
    EXPECT_EQ(w(8, -1), a(8, 0)); // top-right unusable: copied up
    EXPECT_EQ(w(9, -2), a(9, 0));
    EXPECT_EQ(w(-1, 1), f(aboveFirst, a(0, 0), a(0, 1))); // built while the average stood above column 0
}

// Mirror x (columns) of a 24x24 luma and two 12x12 chroma windows whose quadrant starts at (8, 8) / (4, 4).
struct Windows {
    uint8_t luma[24 * 24];
    uint8_t chroma[2][12 * 12];
    // The quadrant lies in the middle of the window, columns 8 to 15 of 24 and 4 to 7 of 12, so
    // mirroring maps it onto itself and Run can keep the same origin. Mirroring twice gives the
    // original back.
    Windows Mirrored(bool x, bool y) const {
        Windows m;
        for (int r = 0; r < 24; ++r)
            for (int c = 0; c < 24; ++c)
                m.luma[r * 24 + c] = luma[(y ? 23 - r : r) * 24 + (x ? 23 - c : c)];
        for (int p = 0; p < 2; ++p)
            for (int r = 0; r < 12; ++r)
                for (int c = 0; c < 12; ++c)
                    m.chroma[p][r * 12 + c] = chroma[p][(y ? 11 - r : r) * 12 + (x ? 11 - c : c)];
        return m;
    }
    void Run(ZetH264ConstructRoutine routine, uint32_t unusable) {
        routine(luma + 8 * 24 + 8, chroma[0] + 4 * 12 + 4, chroma[1] + 4 * 12 + 4, 24, 12, unusable);
    }
    // Comparing raw bytes is exact because the struct consists of byte arrays alone; the 576 + 288
    // bytes include the surroundings, so stray writes count too.
    bool operator==(const Windows &o) const { return memcmp(this, &o, sizeof(*this)) == 0; }
};

TEST(H264InterLayerConstruction, QuadrantFamiliesAreMirrorImagesOfTheTopLeft) {
    struct Family {
        ZetH264ConstructRoutine corner, noCorner;
        bool mirrorX, mirrorY;
    } families[] = {
        {ZetH264ConstructTopRight, ZetH264ConstructTopRightNoCorner, true, false},
        {ZetH264ConstructBottomLeft, ZetH264ConstructBottomLeftNoCorner, false, true},
        {ZetH264ConstructBottomRight, ZetH264ConstructBottomRightNoCorner, true, true},
    };
    std::mt19937 rng(31);
    for (int trial = 0; trial < 200; ++trial) {
        Windows original;
        for (auto &v : original.luma)
            v = (uint8_t)rng();
        for (auto &plane : original.chroma)
            for (auto &v : plane)
                v = (uint8_t)rng();
        // The same mask goes to all families, so its bits refer to the sides a quadrant touches,
        // not to fixed directions such as left or top.
        const uint32_t unusable = rng() % 16;
        for (const bool corner : {true, false}) {
            Windows topLeft = original;
            topLeft.Run(corner ? ZetH264ConstructTopLeft : ZetH264ConstructTopLeftNoCorner, unusable);
            // With the corner usable and both low bits clear, the routine may have nothing to
            // change, so a difference is asked for only in the other cases.
            if ((unusable & 3) || !corner) {
                EXPECT_FALSE(topLeft == original) << unusable;
            }
            for (const Family &family : families) {
                Windows mirrored = original.Mirrored(family.mirrorX, family.mirrorY);
                mirrored.Run(corner ? family.corner : family.noCorner, unusable);
                ASSERT_TRUE(mirrored.Mirrored(family.mirrorX, family.mirrorY) == topLeft)
                    << "trial " << trial << " unusable " << unusable << " corner " << corner;
            }
        }
    }
}

} // namespace

namespace {

// Residual prediction over three layers: E (16x16) under R (32x32) under the
// current 64x64 layer, all at QP 28, where a lone DC level L of a 4x4 block
// dequantises to 256 L and transforms to a flat block of 4 L, and a stored
// chroma DC of 64 k transforms to a flat block of k.
struct H264InterLayerResidualPrediction : ::testing::Test {
    struct Layer {
        ZetH264Picture levels{}, residual{};
        std::vector<ZetH264MbData> records;
        uint32_t mbsPerRow = 0;
    };
    ZetTestAllocator allocator;
    Layer e, r;
    ZetH264SliceCtx slice{};

    void Make(Layer &layer, uint32_t size) {
        ASSERT_NE(ZetH264PictureConstructPadded(&layer.levels, size, size, ZET_FALSE, allocator), nullptr);
        ASSERT_NE(ZetH264PictureConstructPadded(&layer.residual, size, size, ZET_FALSE, allocator), nullptr);
        // Rows are cleared one by one at the picture's width: samples take two bytes, so a luma
        // row is 2 x size bytes and a chroma row, half as wide, is size bytes.
        for (ZetH264Picture *p : {&layer.levels, &layer.residual}) {
            for (uint32_t y = 0; y < size; ++y)
                memset(p->wideLuma[0] + y * p->lumaStride, 0, 2 * size);
            for (uint32_t y = 0; y < size / 2; ++y) {
                memset(p->wideCb + y * p->chromaStride, 0, size);
                memset(p->wideCr + y * p->chromaStride, 0, size);
            }
        }
        layer.mbsPerRow = size / 16;
        layer.records.assign(layer.mbsPerRow * layer.mbsPerRow, ZetH264MbData{});
        ZetH264MbDataInit(layer.records.data(), (uint32_t)layer.records.size());
        // The strides of levels serve both pictures, which holds because they were constructed
        // with the same size; the tests index either one with the same lumaOffset and
        // chromaOffset.
        ZetH264MbPositionTableInit(size, size, layer.records.data(), layer.levels.lumaStride,
                                   layer.levels.chromaStride);
        for (auto &m : layer.records) {
            m.kind = ZET_H264_MB_P;
            m.mbType = 0;
            m.lumaQp = m.chromaQp = m.crQp = 28;
        }
    }
    void SetUp() override {
        Make(e, 16);
        Make(r, 32);
        // The slice context is only zeroed, not constructed, so the transform used for rebuilding
        // has to be set by hand.
        slice.inverseTransform4x4 = ZetH264InverseTransform4x4;
        slice.mbX = 3; // reference macroblock (1, 0), quadrant (1, 1); E's block (3, 1)
        slice.mbY = 1;
        // E: DC level 1 + bx + 4 by in every luma block; chroma DC 128 (Cb) and 256 (Cr) in block (1, 0).
        for (int by = 0; by < 4; ++by)
            for (int bx = 0; bx < 4; ++bx)
                e.levels.wideLuma[0][4 * by * e.levels.lumaStride + 4 * bx] = (int16_t)(1 + bx + 4 * by);
        e.residual.wideCb[4] = 128;
        e.residual.wideCr[4] = 256;
        e.records[0].codedBlockPattern = 1;
        // R macroblock 1: DC levels 1..4 in the quadrant's blocks, chroma DC 192 and 320 in its chroma block.
        ZetH264MbData &m = r.records[1];
        for (int b = 0; b < 4; ++b)
            r.levels.wideLuma[0][m.lumaOffset + (8 + 4 * (b >> 1)) * r.levels.lumaStride + 8 + 4 * (b & 1)] =
                (int16_t)(1 + b);
        r.residual.wideCb[m.chromaOffset + 4 * r.residual.chromaStride + 4] = 192;
        r.residual.wideCr[m.chromaOffset + 4 * r.residual.chromaStride + 4] = 320;
    }
    void TearDown() override {
        for (Layer *l : {&e, &r}) {
            ZetH264PictureDestruct(&l->levels);
            ZetH264PictureDestruct(&l->residual);
        }
    }
    ZetH264ResidualLayerSet Set(uint32_t count) {
        // layers[0] is the layer directly under the current one and layers[1] the one below that;
        // count decides how many take part. The set holds pointers into the fixture, so it must be
        // made again after SetUp has rebuilt the layers.
        ZetH264ResidualLayerSet set{};
        set.layers[0] = {&r.levels, &r.residual, r.records.data(), r.mbsPerRow, ZET_FALSE};
        set.layers[1] = {&e.levels, &e.residual, e.records.data(), e.mbsPerRow, ZET_FALSE};
        set.count = count;
        return set;
    }
    // Each 8x8 quarter of the luma buffer flat at its value, both chroma buffers flat.
    void ExpectFlat(const int quarters[4], int cb, int cr) {
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(slice.residualLuma[16 * y + x], quarters[2 * (y / 8) + x / 8]) << x << ", " << y;
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(slice.residualCb[i], cb);
            ASSERT_EQ(slice.residualCr[i], cr);
        }
    }
};

TEST_F(H264InterLayerResidualPrediction, NothingToPredict) {
    const ZetH264ResidualLayerSet set = Set(1);
    ZetH264MbData &m = r.records[1];
    for (uint16_t kind : {ZET_H264_MB_P_SKIP, ZET_H264_MB_INTRA_16X16, ZET_H264_MB_INTRA_BASE}) {
        m.kind = kind;
        m.codedBlockPattern = 1;
        EXPECT_FALSE(ZetH264InterLayerResidualPrediction(&set, &slice, ZET_FALSE, ZET_TRUE, ZET_FALSE)) << kind;
    }
    m.kind = ZET_H264_MB_P;
    m.codedBlockPattern = 0;
    EXPECT_FALSE(ZetH264InterLayerResidualPrediction(&set, &slice, ZET_FALSE, ZET_TRUE, ZET_FALSE));
    // Residual prediction alone with no layer below: nothing to rebuild.
    m.residualPredictionFlag = 1;
    EXPECT_FALSE(ZetH264InterLayerResidualPrediction(&set, &slice, ZET_FALSE, ZET_TRUE, ZET_FALSE));
    // Without rebuilding, what the residual picture holds is upsampled.
    r.residual.wideLuma[0][m.lumaOffset + 8 * r.residual.lumaStride + 8] = 7;
    EXPECT_TRUE(ZetH264InterLayerResidualPrediction(&set, &slice, ZET_FALSE, ZET_FALSE, ZET_FALSE));
    // Sample (8, 8) is the quadrant's corner, and corners are copied without weighting, so 7
    // arrives unchanged.
    EXPECT_EQ(slice.residualLuma[0], 7);
    EXPECT_TRUE(ZetH264InterLayerResidualPrediction(&set, &slice, ZET_FALSE, ZET_TRUE, ZET_TRUE));
}

TEST_F(H264InterLayerResidualPrediction, RebuildsTheReferenceQuadrant) {
    // R's residualPredictionFlag is not raised here, so E contributes nothing although the set
    // contains it: levels 1 to 4 give 4, 8, 12 and 16.
    r.records[1].codedBlockPattern = 1;
    const ZetH264ResidualLayerSet set = Set(2);
    ASSERT_TRUE(ZetH264InterLayerResidualPrediction(&set, &slice, ZET_FALSE, ZET_TRUE, ZET_FALSE));
    const int quarters[4] = {4, 8, 12, 16};
    ExpectFlat(quarters, 3, 5);
    // The residual picture now holds the quadrant's residual.
    const ZetH264MbData &m = r.records[1];
    // Sample (15, 15) belongs to block 3, with level 4, so 4 x 4 = 16 has been written back into
    // the reference picture.
    EXPECT_EQ(r.residual.wideLuma[0][m.lumaOffset + 15 * r.residual.lumaStride + 15], 16);
}

TEST_F(H264InterLayerResidualPrediction, AddsTheLayerBelowAcrossTwoLevels) {
    auto run = [&] {
        const ZetH264ResidualLayerSet set = Set(2);
        return ZetH264InterLayerResidualPrediction(&set, &slice, ZET_FALSE, ZET_TRUE, ZET_FALSE);
    };
    // A run writes its result into R's residual picture, so each case starts from new layers. The
    // flag is set last because SetUp clears the records.
    auto fresh = [&] {
        TearDown();
        SetUp();
        r.records[1].residualPredictionFlag = 1;
    };
    // Without coefficients of its own, R's quadrant is E's block (3, 1) alone: 4 x 8.
    fresh();
    ASSERT_TRUE(run());
    // Block (3, 1) of E has level 1 + 3 + 4 = 8, and one 4x4 block of E covers the whole quadrant,
    // so four equal quarters result.
    const int lower[4] = {32, 32, 32, 32};
    ExpectFlat(lower, 2, 4);
    // With them, the sum.
    fresh();
    r.records[1].codedBlockPattern = 1;
    ASSERT_TRUE(run());
    const int both[4] = {36, 40, 44, 48};
    ExpectFlat(both, 5, 9);
    // E without residual adds nothing.
    fresh();
    r.records[1].codedBlockPattern = 1;
    // E keeps its nonzero pattern; being P_Skip is enough to leave it out.
    e.records[0].kind = ZET_H264_MB_P_SKIP;
    ASSERT_TRUE(run());
    const int own[4] = {4, 8, 12, 16};
    ExpectFlat(own, 3, 5);
}

TEST_F(H264InterLayerResidualPrediction, TwoLevelDecodingTransformsAccumulatedCoefficients) {
    ZetH264MbData &m = r.records[1];
    m.residualPredictionFlag = 1;
    m.codedBlockPattern = 1;
    // Accumulated coefficients: DC 64 k per luma block, 64 x 6 in each chroma block.
    for (int b = 0; b < 4; ++b)
        r.residual.wideLuma[0][m.lumaOffset + (8 + 4 * (b >> 1)) * r.residual.lumaStride + 8 + 4 * (b & 1)] =
            (int16_t)(64 * (b + 2));
    r.residual.wideCb[m.chromaOffset + 4 * r.residual.chromaStride + 4] = 384;
    r.residual.wideCr[m.chromaOffset + 4 * r.residual.chromaStride + 4] = 384;
    const ZetH264ResidualLayerSet set = Set(1);
    // The residual picture holds coefficients that are already dequantised, so they go straight to
    // the transform: 64 x 2 gives 2, and the levels 1 to 4 still stored in R play no part.
    ASSERT_TRUE(ZetH264InterLayerResidualPrediction(&set, &slice, ZET_TRUE, ZET_TRUE, ZET_FALSE));
    const int quarters[4] = {2, 3, 4, 5};
    ExpectFlat(quarters, 6, 6);
}

} // namespace
