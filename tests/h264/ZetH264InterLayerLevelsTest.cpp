// Quality-layer DC level prediction and the encoder's transform-domain
// subtraction of the reference residual, on the slice context's coefficient
// buffers. Expected values are worked by hand from the scaling rule
// (f x level) << (d / 6) >> 12 and the three position weights.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "h264/ZetH264InterLayer.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264Picture.h"
#include "support/ZetTestAllocator.h"

namespace {

struct Context {
    ZetTestAllocator allocator;
    ZetH264SliceCtx slice;
    Context() { EXPECT_NE(ZetH264SliceCtxConstruct(&slice, allocator), nullptr); }
    ~Context() { ZetH264SliceCtxDestruct(&slice); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
};

} // namespace

TEST(H264LevelPrediction, DcLevelsGainTheScaledReferenceDc) {
    // Reference levels at sample positions: the DC of each 4x4 block at its
    // first position, other positions filled with values that must not count.
    std::vector<int16_t> luma(16 * 16, 77), cb(8 * 8, 55), cr(8 * 8, 66);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            luma[(size_t)(64 * y + 4 * x)] = (int16_t)(4 * y + x == 5 ? -100 : 100);
    for (int b = 0; b < 4; ++b) {
        cb[(size_t)(32 * (b >> 1) + 4 * (b & 1))] = (int16_t)(10 * (b + 1));
        cr[(size_t)(32 * (b >> 1) + 4 * (b & 1))] = -40;
    }
    const struct {
        int qp, referenceQp, chromaQp, referenceChromaQp;
        int16_t luma, lumaNegative; // gain of a DC of 100 and of -100
        int16_t cb[4], cr;          // gains of Cb 10, 20, 30, 40 and of Cr -40
    } cases[] = {
        {30, 30, 29, 29, 100, -100, {10, 20, 30, 40}, -40},   // d = 54: the level itself
        {24, 30, 24, 30, 200, -200, {20, 40, 60, 80}, -80},   // d = 60: twice
        {30, 31, 28, 27, 112, -113, {5, 10, 15, 20}, -20},    // d = 55 (9/8, floored); chroma d = 53 (14/32)
        {36, 30, 33, 30, 50, -50, {5, 10, 15, 20}, -20},      // d = 48: half; chroma d = 51 (11/16)
    };
    // Chroma d = 53: 14 x 2^8 / 4096 = 7/8; d = 51: 11 x 2^8 / 4096 = 11/16 (both floored).
    const int16_t chromaGain53[4] = {8, 17, 26, 35}, chromaGain51[4] = {6, 13, 20, 27};
    for (const auto &c : cases) {
        Context context;
        ZetH264SliceCtx &s = context.slice;
        for (int k = 0; k < 16; ++k)
            s.coeffLumaDc[k] = (int16_t)k;
        for (int k = 0; k < 4; ++k)
            s.coeffCbDc[k] = s.coeffCrDc[k] = 1;
        ZetH264PredictDcLevels(&s, luma.data(), cb.data(), cr.data(), 16, 8, c.qp, c.chromaQp, c.referenceQp,
                               c.referenceChromaQp);
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(s.coeffLumaDc[k], k + (k == 5 ? c.lumaNegative : c.luma)) << c.qp << " block " << k;
        const int chromaD = c.referenceChromaQp - c.chromaQp + 54;
        for (int b = 0; b < 4; ++b) {
            const int16_t expected = chromaD == 53 ? chromaGain53[b] : chromaD == 51 ? chromaGain51[b] : c.cb[b];
            EXPECT_EQ(s.coeffCbDc[b], 1 + expected) << c.qp << " Cb " << b;
        }
        const int16_t crGain = chromaD == 53 ? -35 : chromaD == 51 ? -28 : c.cr;
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(s.coeffCrDc[b], 1 + crGain) << c.qp << " Cr " << b;
    }
}

TEST(H264LevelPrediction, SubtractionWeighsTheCoLocatedReferenceResidual) {
    ZetTestAllocator allocator;
    ZetH264Picture residual;
    ASSERT_NE(ZetH264PictureConstructPadded(&residual, 32, 16, ZET_FALSE, allocator), nullptr);
    ZetH264MbData records[2] = {};
    ZetH264MbPositionTableInit(32, 16, records, residual.lumaStride, residual.chromaStride);
    // Macroblock 0 holds values that must not be read; macroblock 1 is co-located.
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 32; ++x)
            residual.wideLuma[0][y * residual.lumaStride + x] = (int16_t)(x < 16 ? 999 : (y < 8 ? 10 : -10));
    for (int16_t *plane : {residual.wideCb, residual.wideCr})
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 16; ++x)
                plane[y * residual.chromaStride + x] = (int16_t)(x < 8 ? 999 : (x % 4 == 0 && y % 4 == 0 ? 5 : 10));
    Context context;
    ZetH264SliceCtx &s = context.slice;
    s.mbAddr = 1;
    ZetH264SubtractReferenceCoefficients(&residual, records, &s);
    // r = 10: 3 (both even), 3 (one odd), 4 (both odd); r = -10: -2, -3, -4.
    const struct {
        int x, y;
        int16_t expected;
    } luma[] = {{0, 0, -3}, {1, 0, -3}, {0, 1, -3}, {1, 1, -4}, {6, 6, -3}, {7, 5, -4},
                {0, 8, 2},  {1, 8, 3},  {0, 9, 3},  {3, 9, 4},  {15, 15, 4}};
    for (const auto &c : luma)
        EXPECT_EQ(s.coeffLuma[16 * c.y + c.x], c.expected) << c.x << ", " << c.y;
    for (const int16_t *levels : {s.coeffCb, s.coeffCr}) {
        EXPECT_EQ(levels[0], 0) << "the DC position is not an AC level";
        EXPECT_EQ(levels[1], -3);
        EXPECT_EQ(levels[8 + 1], -4);
        EXPECT_EQ(levels[8 * 4 + 4], 0);
    }
    for (const int16_t *dc : {s.coeffCbDc, s.coeffCrDc})
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(dc[b], -3) << b;
    ZetH264PictureDestruct(&residual);
}
