// Residual coding: what coefficient elimination drops and keeps, the chroma
// pattern with its low-QP DC clean-up, the transform-size cost on a block
// worked by hand, the residual layouts (vector against portable), and
// the reconstruction (skipped when nothing references it, flat blocks where
// chroma has only DC levels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264EncResidual.h"
#include "h264/ZetH264SyntaxInternal.h"

namespace {

using zet_h264_syntax::kZigZag4x4;

struct Module {
    Module() { EXPECT_TRUE(ZetH264EncoderInitialize()); }
    ~Module() { ZetH264EncoderUninitialize(); }
};

// (zigzag position, level) pairs of one 4x4 block.
using Levels = std::vector<std::pair<uint32_t, int16_t>>;

void Place(int16_t *block, int32_t stride, const Levels &levels) {
    for (const auto &[position, level] : levels)
        block[(kZigZag4x4[position] >> 4) * stride + (kZigZag4x4[position] & 15)] = level;
}

std::unique_ptr<ZetH264EncBandCtx> Band() {
    auto band = std::make_unique<ZetH264EncBandCtx>();
    memset(band.get(), 0, sizeof *band);
    band->inverseTransform4x4 = ZetH264EncSelectInverseTransform();
    return band;
}

TEST(H264EncResidual, CoefficientCostByRun) {
    struct Case {
        const char *name;
        Levels levels;
        uint32_t cost;
    };
    const Case cases[] = {
        {"two ones six zeros apart", {{0, 1}, {7, -1}}, 3},
        {"a two", {{9, 2}}, 255},
        {"a minus two", {{0, -2}, {1, 1}}, 255},
        {"three in a row", {{0, 1}, {1, 1}, {2, -1}}, 9},
        {"after one zero", {{1, 1}}, 2},
        {"after two zeros", {{2, -1}}, 2},
        {"after three zeros", {{3, 1}}, 1},
        {"after five zeros", {{5, 1}}, 1},
        {"after six zeros", {{6, 1}}, 0},
        {"last position", {{15, -1}}, 0},
        {"none", {}, 0},
    };
    for (const Case &c : cases) {
        int16_t block[16] = {};
        Place(block, 4, c.levels);
        EXPECT_EQ(ZetH264CoefficientCost(block, 1, 4), c.cost) << c.name;
    }
    // Four blocks two to a row at stride 8: each starts its own run.
    int16_t quadrant[64] = {};
    Place(quadrant, 8, {{0, 1}});          // 3
    Place(quadrant + 4, 8, {{1, -1}});     // 2
    Place(quadrant + 32, 8, {{4, 1}});     // 1
    Place(quadrant + 36, 8, {{10, 1}});    // 0
    EXPECT_EQ(ZetH264CoefficientCost(quadrant, 4, 8), 6u);
}

TEST(H264EncResidual, LumaEliminationDropsCheapBlocksAndCheapMacroblocks) {
    struct Case {
        const char *name;
        Levels quadrants[4]; // each in the quadrant's first 4x4 block
        uint8_t cbpAfter;
    };
    const Case cases[] = {
        {"two ones six zeros apart go", {{{0, 1}, {7, -1}}, {}, {}, {}}, 0},
        {"a two stays", {{{12, 2}}, {}, {}, {}}, 1},
        {"cost 5 alone: the macroblock is worth too little", {{{0, 1}, {2, 1}}, {}, {}, {}}, 0},
        {"cost 5 and 3: the 3 goes, 8 keeps the 5", {{{0, 1}, {2, 1}}, {{0, -1}}, {}, {}}, 1},
        {"a cheap block beside a two", {{{0, 1}}, {}, {}, {{0, 2}}}, 8},
        {"cost 6 in one block stays", {{{0, 1}, {1, 1}}, {}, {}, {}}, 1},
    };
    for (const Case &c : cases) {
        auto band = Band();
        for (uint32_t q = 0; q < 4; ++q) {
            Place(band->coeffLuma + 64 * q, ZET_H264_ENC_LUMA_STRIDE, c.quadrants[q]);
            if (!c.quadrants[q].empty())
                band->cbpLuma |= (uint8_t)(1u << q);
        }
        ZetH264EliminateLuma(band.get());
        EXPECT_EQ(band->cbpLuma, c.cbpAfter) << c.name;
        for (uint32_t q = 0; q < 4; ++q) {
            bool levels = false;
            for (uint32_t i = 0; i < 64; ++i)
                levels |= band->coeffLuma[64 * q + i] != 0;
            EXPECT_EQ(levels, (c.cbpAfter >> q & 1) != 0) << c.name << " quadrant " << q;
        }
    }
}

TEST(H264EncResidual, ChromaPatternWithEliminationAndTheLowQpDcCleanUp) {
    struct Case {
        const char *name;
        Levels cbAc;         // block 0 of Cb, AC positions
        int16_t dc[8];       // Cb then Cr DC levels
        int32_t qp;
        bool eliminate;
        uint8_t cbpChroma;
    };
    const Case cases[] = {
        {"AC worth 2 goes", {{1, 1}}, {}, 26, true, 0},
        {"AC worth 2 stays in intra coding", {{1, 1}}, {}, 26, false, 2},
        {"AC worth 4 stays", {{1, 1}, {3, -1}}, {}, 26, true, 2},
        {"AC with a two stays", {{14, 2}}, {}, 26, true, 2},
        {"DC left after the AC went", {{1, 1}}, {0, 1}, 26, true, 1},
        {"a lone DC 1 is cleared at QP 17", {}, {0, 0, 0, 0, -1}, 17, false, 0},
        {"and kept at QP 18", {}, {0, 0, 0, 0, -1}, 18, false, 1},
        {"DC levels adding up to 2 stay at QP 17", {}, {1, 0, -1}, 17, false, 1},
        {"nothing", {}, {}, 26, true, 0},
    };
    for (const Case &c : cases) {
        auto band = Band();
        Place(band->coeffChroma, ZET_H264_ENC_CHROMA_STRIDE, c.cbAc);
        memcpy(band->coeffChromaDc, c.dc, sizeof c.dc);
        const uint8_t acFlags[2] = {(uint8_t)(c.cbAc.empty() ? 0 : 2), 0};
        ZetH264EncChromaCbp(band.get(), c.qp, acFlags, c.eliminate ? ZET_TRUE : ZET_FALSE);
        EXPECT_EQ(band->cbpChroma, c.cbpChroma) << c.name;
        for (int16_t level : band->coeffChroma)
            EXPECT_TRUE(c.cbpChroma == 2 || level == 0) << c.name;
        for (int16_t level : band->coeffChromaDc)
            EXPECT_TRUE(c.cbpChroma != 0 || level == 0) << c.name;
    }
}

TEST(H264EncResidual, TransformSizeCostOfABlockWorkedByHand) {
    Module module;
    std::vector<uint8_t> src(16 * 16, 10), rec(16 * 16, 12);
    auto band = Band();
    // Quadrant 0: 3 at 8x8 zigzag position 0, -1 at position 5 (row 0, column 2).
    band->coeffLuma[0] = 3;
    band->coeffLuma[2] = -1;
    band->cbpLuma = 1;
    // SAD 256 x 2; s = 4, n = 2, z = 58 + 3 x 64, bits = 1.228 x 4 + 3.802 x 2 + 0.125 x (256 - 250 - 2)
    // = 13.016; lambda 7 at QP 30.
    for (ZetBool transform8x8 : {ZET_FALSE, ZET_TRUE})
        EXPECT_NEAR(ZetH264TransformSizeCost(band.get(), transform8x8, 30, src.data(), 16, rec.data(), 16),
                    512 + 13.016 * 7, 1e-9);
    band->cbpLuma = 0;
    EXPECT_NEAR(ZetH264TransformSizeCost(band.get(), ZET_TRUE, 30, src.data(), 16, rec.data(), 16), 512, 1e-9);
}

// A size x size source (stride a multiple of size) and its prediction (stride
// size) for trial `trial`: random samples, and every fourth trial the extremes,
// where each difference is +255 or -255.
struct ResidualCase {
    int32_t stride;
    std::vector<uint8_t> src, pred;
    ResidualCase(std::mt19937 &random, int trial, int32_t size)
        : stride(size * (1 + (int32_t)(random() % 4))), src((size_t)(size * stride)), pred((size_t)(size * size)) {
        const bool extreme = trial % 4 == 0;
        for (uint8_t &s : src)
            s = extreme ? (uint8_t)(trial % 8 == 0 ? 255 : 0) : (uint8_t)random();
        for (uint8_t &q : pred)
            q = extreme ? (uint8_t)(trial % 8 == 0 ? 0 : 255) : (uint8_t)random();
    }
};

// The vector routines against their portable twins, and the portable ones
// against the layouts worked out here.
TEST(H264EncResidual, ResidualLayoutsAndBlockSums) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        // Chroma: four 4x4 blocks of 16 levels, block r, row y, column x
        // holding the sample at (4 (r & 1) + x, 4 (r >> 1) + y), and their sums.
        const ResidualCase chroma(random, trial, 8);
        int16_t blocks[64], portableBlocks[64], sums[4], portableSums[4];
        ZetH264EncChromaResidualBlocks(chroma.src.data(), chroma.stride, chroma.pred.data(), blocks, sums);
        ZetH264EncChromaResidualBlocksPortable(chroma.src.data(), chroma.stride, chroma.pred.data(), portableBlocks,
                                               portableSums);
        ASSERT_EQ(memcmp(blocks, portableBlocks, sizeof blocks), 0);
        ASSERT_EQ(memcmp(sums, portableSums, sizeof sums), 0);
        for (uint32_t r = 0; r < 4; ++r) {
            int32_t sum = 0;
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 4; ++x) {
                    const int32_t px = 4 * (int32_t)(r & 1) + x, py = 4 * (int32_t)(r >> 1) + y;
                    const int32_t d =
                        chroma.src[(size_t)(py * chroma.stride + px)] - chroma.pred[(size_t)(py * 8 + px)];
                    ASSERT_EQ(portableBlocks[16 * r + 4 * (uint32_t)y + (uint32_t)x], d);
                    sum += d;
                }
            ASSERT_EQ(portableSums[r], sum);
        }
        // Luma: four 8x8 quadrants, quadrant q, row y, column x holding the
        // sample at (8 (q & 1) + x, 8 (q >> 1) + y).
        const ResidualCase luma(random, trial, 16);
        int16_t quadrants[256], portableQuadrants[256];
        ZetH264EncLumaResidualQuadrants(luma.src.data(), luma.stride, luma.pred.data(), quadrants);
        ZetH264EncLumaResidualQuadrantsPortable(luma.src.data(), luma.stride, luma.pred.data(), portableQuadrants);
        ASSERT_EQ(memcmp(quadrants, portableQuadrants, sizeof quadrants), 0);
        for (uint32_t q = 0; q < 4; ++q)
            for (int32_t y = 0; y < 8; ++y)
                for (int32_t x = 0; x < 8; ++x) {
                    const int32_t px = 8 * (int32_t)(q & 1) + x, py = 8 * (int32_t)(q >> 1) + y;
                    ASSERT_EQ(portableQuadrants[64 * q + 8 * (uint32_t)y + (uint32_t)x],
                              luma.src[(size_t)(py * luma.stride + px)] - luma.pred[(size_t)(16 * py + px)]);
                }
    }
}

struct Macroblock {
    std::vector<uint8_t> srcY = std::vector<uint8_t>(32 * 16), srcCb = std::vector<uint8_t>(16 * 8),
                         srcCr = std::vector<uint8_t>(16 * 8);
    std::vector<uint8_t> recY = std::vector<uint8_t>(32 * 16, 77), recCb = std::vector<uint8_t>(16 * 8, 77),
                         recCr = std::vector<uint8_t>(16 * 8, 77);
    ZetH264EncMbPlanes planes{srcY.data(), srcCb.data(), srcCr.data(), 32, 16, recY.data(), recCb.data(),
                              recCr.data(), 32, 16};
};

TEST(H264EncResidual, ReconstructionFollowsTheSourceAndIsSkippedOnRequest) {
    Module module;
    std::mt19937 random(3);
    for (uint8_t transform8x8 : {0, 1})
        for (ZetBool residualPrediction : {ZET_FALSE, ZET_TRUE}) {
            Macroblock mb;
            auto band = Band();
            for (auto *plane : {&mb.srcY, &mb.srcCb, &mb.srcCr})
                for (uint8_t &s : *plane)
                    s = (uint8_t)(random() % 200 + 28);
            // Predictions near the source, as motion compensation gives them.
            const auto near = [&](uint8_t s) { return (uint8_t)std::clamp((int)s + (int)(random() % 121) - 60, 0, 255); };
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x)
                    band->predLuma[16 * y + x] = near(mb.srcY[(size_t)(32 * y + x)]);
            for (int32_t y = 0; y < 8; ++y)
                for (int32_t x = 0; x < 8; ++x) {
                    band->predCb[8 * y + x] = near(mb.srcCb[(size_t)(16 * y + x)]);
                    band->predCr[8 * y + x] = near(mb.srcCr[(size_t)(16 * y + x)]);
                }
            for (int16_t &r : band->refResidualLuma)
                r = (int16_t)((int)(random() % 41) - 20);
            for (int16_t &r : band->refResidualCb)
                r = (int16_t)((int)(random() % 41) - 20);
            for (int16_t &r : band->refResidualCr)
                r = (int16_t)((int)(random() % 41) - 20);
            const std::string what = "8x8 " + std::to_string(transform8x8) + " residual prediction " +
                                     std::to_string(residualPrediction);
            // Not reconstructed: levels and pattern, planes untouched.
            uint8_t flag = transform8x8;
            ZetH264CodeInterResidual(&mb.planes, band.get(), 0, 0, ZET_FALSE, &flag, ZET_FALSE, ZET_FALSE,
                                     residualPrediction);
            EXPECT_EQ(band->cbpLuma, 15) << what;
            EXPECT_EQ(band->cbpChroma, 2) << what;
            for (auto *plane : {&mb.recY, &mb.recCb, &mb.recCr})
                for (uint8_t r : *plane)
                    ASSERT_EQ(r, 77) << what;
            // Reconstructed at QP 0: within a step of the source.
            flag = transform8x8;
            ZetH264CodeInterResidual(&mb.planes, band.get(), 0, 0, ZET_FALSE, &flag, ZET_FALSE, ZET_TRUE,
                                     residualPrediction);
            EXPECT_EQ(flag, transform8x8) << what;
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x)
                    ASSERT_LE(std::abs(mb.recY[(size_t)(32 * y + x)] - mb.srcY[(size_t)(32 * y + x)]), 1)
                        << what << " luma " << x << ", " << y;
            for (int32_t y = 0; y < 8; ++y)
                for (int32_t x = 0; x < 8; ++x) {
                    ASSERT_LE(std::abs(mb.recCb[(size_t)(16 * y + x)] - mb.srcCb[(size_t)(16 * y + x)]), 1) << what;
                    ASSERT_LE(std::abs(mb.recCr[(size_t)(16 * y + x)] - mb.srcCr[(size_t)(16 * y + x)]), 1) << what;
                }
            // Nothing past the macroblock was written.
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 16; x < 32; ++x)
                    ASSERT_EQ(mb.recY[(size_t)(32 * y + x)], 77) << what;
        }
}

// Luma source and prediction of one value: no luma residual.
void FlatLuma(Macroblock &mb, ZetH264EncBandCtx *band, uint8_t value) {
    memset(mb.srcY.data(), value, mb.srcY.size());
    memset(band->predLuma, value, sizeof band->predLuma);
}

TEST(H264EncResidual, ChromaWithOnlyDcLevelsReconstructsFlatBlocks) {
    Module module;
    Macroblock mb;
    auto band = Band();
    FlatLuma(mb, band.get(), 90);
    // Cb: each 4x4 block one offset from a textured prediction; Cr: the prediction itself.
    const int32_t offsets[4] = {12, -7, 30, 0};
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            const uint8_t p = (uint8_t)(60 + 3 * x + 5 * y);
            band->predCb[8 * y + x] = band->predCr[8 * y + x] = p;
            mb.srcCb[(size_t)(16 * y + x)] = (uint8_t)(p + offsets[2 * (y / 4) + x / 4]);
            mb.srcCr[(size_t)(16 * y + x)] = p;
        }
    uint8_t flag = 0;
    ZetH264CodeInterResidual(&mb.planes, band.get(), 10, 10, ZET_FALSE, &flag, ZET_FALSE, ZET_TRUE, ZET_FALSE);
    EXPECT_EQ(band->cbpChroma, 1);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            const int32_t p = band->predCb[8 * y + x];
            EXPECT_NEAR(mb.recCb[(size_t)(16 * y + x)] - p, offsets[2 * (y / 4) + x / 4], 1) << x << ", " << y;
            // One value added over each block.
            const int32_t bx = x & 4, by = y & 4; // the block's first sample
            EXPECT_EQ(mb.recCb[(size_t)(16 * y + x)] - p, mb.recCb[(size_t)(16 * by + bx)] - band->predCb[8 * by + bx]);
            EXPECT_EQ(mb.recCr[(size_t)(16 * y + x)], band->predCr[8 * y + x]);
        }
    // Nothing past the 8x8 plane was written.
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 8; x < 16; ++x)
            ASSERT_EQ(mb.recCb[(size_t)(16 * y + x)], 77);
}

TEST(H264EncResidual, NoLumaLevelsLeftClearTheTransformFlag) {
    Module module;
    Macroblock mb;
    auto band = Band();
    // Source equal to the prediction but for one sample: elimination leaves no luma.
    FlatLuma(mb, band.get(), 100);
    mb.srcY[5] = 104;
    memset(mb.srcCb.data(), 50, mb.srcCb.size());
    memset(mb.srcCr.data(), 50, mb.srcCr.size());
    memset(band->predCb, 50, sizeof band->predCb);
    memset(band->predCr, 50, sizeof band->predCr);
    uint8_t flag = 1;
    ZetH264CodeInterResidual(&mb.planes, band.get(), 20, 20, ZET_FALSE, &flag, ZET_TRUE, ZET_TRUE, ZET_FALSE);
    EXPECT_EQ(band->cbpLuma, 0);
    EXPECT_EQ(band->cbpChroma, 0);
    EXPECT_EQ(flag, 0);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
            EXPECT_EQ(mb.recY[(size_t)(32 * y + x)], 100);
}

// The pair kernels (luma and chroma layouts) against the per-block portable add, on levels the quantiser
// makes from residuals up to the extremes (full-range noise, the checkerboard
// that loads the highest frequency, flat ±255) at every QP; at QP 0 the
// reconstruction is also within the quantiser's error of the source.
TEST(H264EncResidual, ResidualPairAddsAsTheDecoderDoes) {
    enum Pattern { kNoise, kCheckerboard, kFlatHigh, kFlatLow, kRamp };
    std::mt19937 random(11);
    for (Pattern pattern : {kNoise, kCheckerboard, kFlatHigh, kFlatLow, kRamp})
        for (int32_t qp = 0; qp < 52; ++qp)
            for (int32_t intra : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "pattern " << pattern << " qp " << qp << " intra " << intra);
                // The samples sit inside a wider plane.
                const int32_t stride = 24, left = 4;
                std::vector<uint8_t> source((size_t)(4 * stride)), pred((size_t)(4 * stride));
                for (uint8_t &p : pred)
                    p = (uint8_t)random();
                int16_t residual[32], levels[32];
                for (int32_t y = 0; y < 4; ++y)
                    for (int32_t x = 0; x < 8; ++x) {
                        const int32_t at = y * stride + left + x, p = pred[(size_t)at];
                        int32_t target = 0;
                        switch (pattern) {
                        case kNoise: target = (int32_t)(random() % 256); break;
                        case kCheckerboard: target = ((x ^ y) & 1) != 0 ? 255 : 0; break;
                        case kFlatHigh: target = 255; break;
                        case kFlatLow: target = 0; break;
                        case kRamp: target = 30 * x + 7 * y; break;
                        }
                        source[(size_t)at] = (uint8_t)target;
                        residual[8 * y + x] = (int16_t)(target - p);
                    }
                for (int32_t b = 0; b < 2; ++b) {
                    int16_t coefficients[16];
                    uint32_t result = 0;
                    ZetH264ForwardTransform4x4(residual + 4 * b, 8, coefficients, 4);
                    ZetH264Quantize4x4(coefficients, 4, levels + 4 * b, 8, qp, intra, &result);
                }
                std::vector<uint8_t> vector = pred, portable = pred;
                ZetH264EncAddResidualPair4x4(levels, qp, vector.data() + left, stride);
                ZetH264EncAddResidualPair4x4Portable(levels, qp, portable.data() + left, stride);
                ASSERT_EQ(vector, portable);
                // The chroma layout, its DCs handed over scaled (their levels
                // in the block replaced by noise the kernel must not read),
                // adds what the luma layout adds.
                int16_t chroma[32], dc[2];
                for (int32_t b = 0; b < 2; ++b) {
                    for (int32_t y = 0; y < 4; ++y)
                        for (int32_t x = 0; x < 4; ++x)
                            chroma[16 * b + 4 * y + x] = levels[8 * y + 4 * b + x];
                    dc[b] = (int16_t)(levels[4 * b] * kZetH264Dequant4x4[qp][0][0]);
                    chroma[16 * b] = (int16_t)(random() % 2001) - 1000;
                }
                std::vector<uint8_t> chromaVector = pred, chromaPortable = pred;
                ZetH264EncAddChromaResidualPair4x4(chroma, qp, dc, chromaVector.data() + left, stride);
                ZetH264EncAddChromaResidualPair4x4Portable(chroma, qp, dc, chromaPortable.data() + left, stride);
                ASSERT_EQ(chromaVector, chromaPortable);
                ASSERT_EQ(chromaPortable, portable);
                if (qp == 0)
                    for (int32_t y = 0; y < 4; ++y)
                        for (int32_t x = 0; x < 8; ++x) {
                            const size_t at = (size_t)(y * stride + left + x);
                            ASSERT_LE(std::abs((int32_t)portable[at] - (int32_t)source[at]), 2);
                        }
            }
}

} // namespace
