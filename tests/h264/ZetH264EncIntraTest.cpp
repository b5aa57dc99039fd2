// Intra decisions: the gradient pre-selection's masks, the predicted Intra 4x4
// mode, the order and tie rules of the searches, Intra 16x16 over sixteen DC
// blocks with the corner macroblock's bias point, constrained intra prediction,
// and every 4x4 and chroma candidate against the codec's predictor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "h264/ZetH264EncIntra.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264IntraPred.h"

namespace {

struct Module {
    Module() { EXPECT_TRUE(ZetH264EncoderInitialize()); }
    ~Module() { ZetH264EncoderUninitialize(); }
};

constexpr uint32_t Bit(uint32_t mode) { return 1u << mode; }

TEST(H264EncIntra, GradientMasksAsATable) {
    struct Case {
        const char *name;
        uint8_t block[16]; // raster, stride 4
        uint32_t mask;
        uint32_t gradient;
    };
    const Case cases[] = {
        {"flat: DC only", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
         Bit(ZET_H264_INXN_DC), ZET_H264_ENC_GRADIENT_FLAT},
        {"columns", {0, 40, 80, 120, 0, 40, 80, 120, 0, 40, 80, 120, 0, 40, 80, 120},
         Bit(ZET_H264_INXN_DC) | Bit(ZET_H264_INXN_VERTICAL), ZET_H264_ENC_GRADIENT_VERTICAL},
        {"rows", {0, 0, 0, 0, 40, 40, 40, 40, 80, 80, 80, 80, 120, 120, 120, 120},
         Bit(ZET_H264_INXN_DC) | Bit(ZET_H264_INXN_HORIZONTAL), ZET_H264_ENC_GRADIENT_HORIZONTAL},
        {"down-right diagonals", {128, 140, 152, 164, 116, 128, 140, 152, 104, 116, 128, 140, 92, 104, 116, 128},
         Bit(ZET_H264_INXN_DC) | Bit(ZET_H264_INXN_DIAGONAL_DOWN_RIGHT) | Bit(ZET_H264_INXN_VERTICAL_RIGHT) |
             Bit(ZET_H264_INXN_HORIZONTAL_DOWN),
         0},
        {"down-left diagonals", {128, 140, 152, 164, 140, 152, 164, 176, 152, 164, 176, 188, 164, 176, 188, 200},
         Bit(ZET_H264_INXN_DC) | Bit(ZET_H264_INXN_DIAGONAL_DOWN_LEFT) | Bit(ZET_H264_INXN_VERTICAL_LEFT) |
             Bit(ZET_H264_INXN_HORIZONTAL_UP),
         0},
        {"no structure: all nine", {10, 200, 30, 90, 250, 0, 170, 60, 20, 110, 240, 5, 180, 70, 15, 220},
         ZET_H264_ENC_I4_ALL, 0},
        // |3 x 3 - 0| = 9 is below the threshold 10, |3 x 4 - 2| = 10 is not.
        {"9 is below the threshold", {3, 50, 50, 50, 0, 0, 50, 0, 0, 0, 50, 0, 0, 0, 50, 0},
         Bit(ZET_H264_INXN_DC) | Bit(ZET_H264_INXN_VERTICAL), ZET_H264_ENC_GRADIENT_VERTICAL},
        {"10 is not", {4, 50, 50, 50, 2, 0, 50, 0, 0, 0, 50, 0, 0, 0, 50, 0}, ZET_H264_ENC_I4_ALL, 0},
    };
    std::mt19937 random(3);
    for (const Case &c : cases) {
        uint32_t gradient = 99;
        EXPECT_EQ(ZetH264IntraGradientMask(c.block, 4, ZET_H264_ENC_GRADIENT_THRESHOLD, &gradient), c.mask) << c.name;
        EXPECT_EQ(gradient, c.gradient) << c.name;
        // The macroblock routine gives the same at each of the sixteen places (x, y) of a noisy macroblock.
        for (uint32_t place = 0; place < 16; ++place) {
            uint8_t mb[16 * 16];
            for (uint8_t &v : mb)
                v = (uint8_t)random();
            const uint32_t x = place % 4, y = place / 4;
            for (int32_t row = 0; row < 4; ++row)
                memcpy(mb + (4 * y + row) * 16 + 4 * x, c.block + 4 * row, 4);
            uint32_t masks[16], gradients[16];
            ZetH264IntraGradientMasks16x16(mb, 16, ZET_H264_ENC_GRADIENT_THRESHOLD, masks, gradients);
            // Blocks in coding order: 2x2 groups of 2x2 blocks.
            const uint32_t block = (x & 1) + 2 * (y & 1) + 4 * ((x >> 1) + 2 * (y >> 1));
            EXPECT_EQ(masks[block], c.mask) << c.name << " at " << x << ", " << y;
            EXPECT_EQ(gradients[block], c.gradient) << c.name << " at " << x << ", " << y;
        }
    }
}

// The macroblock routine against the block routine on gentle and rough
// content, for thresholds around the gradients that occur.
TEST(H264EncIntra, GradientMasksOfAMacroblockAreThoseOfItsBlocks) {
    std::mt19937 random(4);
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t range = trial % 3 == 0 ? 256 : trial % 3 == 1 ? 24 : 6;
        constexpr int32_t kStride = 19;
        uint8_t samples[16 * kStride];
        for (uint8_t &v : samples)
            v = (uint8_t)(random() % range);
        const int32_t threshold = (int32_t)(random() % 40);
        uint32_t masks[16], gradients[16];
        ZetH264IntraGradientMasks16x16(samples, kStride, threshold, masks, gradients);
        for (uint32_t block = 0; block < 16; ++block) {
            const uint32_t x = (block & 1) + ((block >> 1) & 2), y = ((block >> 1) & 1) + ((block >> 2) & 2);
            uint32_t gradient = 99;
            const uint32_t mask = ZetH264IntraGradientMask(samples + 4 * y * kStride + 4 * x, kStride, threshold, &gradient);
            ASSERT_EQ(masks[block], mask) << "trial " << trial << " block " << block;
            ASSERT_EQ(gradients[block], gradient) << "trial " << trial << " block " << block;
        }
    }
}

TEST(H264EncIntra, PredictedModeFromTheLeftAndUpperBlocks) {
    // Three macroblocks a row; the current one is address 4 (column 1, row 1).
    ZetH264MbData records[6] = {};
    constexpr uint8_t kBoth = ZET_H264_NEIGHBOUR_LEFT | ZET_H264_NEIGHBOUR_TOP;
    struct Case {
        const char *name;
        uint16_t leftKind, topKind;
        uint8_t flags;
        uint32_t block;
        uint32_t expected;
    };
    const Case cases[] = {
        {"smaller of left block 5 (6) and upper block 10 (3)", ZET_H264_MB_INTRA_4X4, ZET_H264_MB_INTRA_4X4, kBoth, 0,
         3},
        {"an Intra 16x16 neighbour counts as DC", ZET_H264_MB_INTRA_16X16, ZET_H264_MB_INTRA_4X4, kBoth, 0, 2},
        {"an inter neighbour counts as DC", ZET_H264_MB_INTRA_4X4, ZET_H264_MB_P, kBoth, 0, 2},
        {"no left neighbour: DC", ZET_H264_MB_INTRA_4X4, ZET_H264_MB_INTRA_4X4, ZET_H264_NEIGHBOUR_TOP, 0, 2},
        {"no upper neighbour: DC", ZET_H264_MB_INTRA_4X4, ZET_H264_MB_INTRA_4X4, ZET_H264_NEIGHBOUR_LEFT, 0, 2},
        {"inside: blocks 2 (7) and 1 (8)", ZET_H264_MB_P, ZET_H264_MB_P, kBoth, 3, 7},
        {"block 4: left is block 1 (8), upper is block 14 (5)", ZET_H264_MB_P, ZET_H264_MB_INTRA_4X4, kBoth, 4, 5},
    };
    for (const Case &c : cases) {
        records[3].kind = c.leftKind;
        records[3].intraPredModes[5] = 6 | ZET_H264_ENC_MODE_IS_PREDICTED;
        records[1].kind = c.topKind;
        records[1].intraPredModes[10] = 3;
        records[1].intraPredModes[14] = 5 | ZET_H264_ENC_PREDICTED_BELOW;
        // The current macroblock's own blocks count whatever its kind says.
        records[4].kind = ZET_H264_MB_INTRA_16X16;
        records[4].intraPredModes[1] = 8 | ZET_H264_ENC_PREDICTED_BELOW;
        records[4].intraPredModes[2] = 7;
        EXPECT_EQ(ZetH264PredIntra4x4Mode(&records[4], 3, c.flags, c.block), c.expected) << c.name;
    }
}

// A 4x4 block with its neighbours in a 9-wide picture: corner at (0, 0), top
// row and top-right at (1..8, 0), left column at (0, 1..4), the block at (1, 1).
struct Neighbourhood {
    uint8_t samples[5 * 9];
    Neighbourhood(uint8_t corner, uint8_t top, uint8_t left, uint8_t block) {
        memset(samples, block, sizeof samples);
        samples[0] = corner;
        memset(samples + 1, top, 8);
        for (int y = 1; y < 5; ++y)
            samples[9 * y] = left;
    }
    // Left column 60, 70, 80, 90 and block rows repeating it.
    static Neighbourhood Rows() {
        Neighbourhood n(0, 9, 0, 0);
        for (int y = 1; y < 5; ++y)
            memset(n.samples + 9 * y, 50 + 10 * y, 5);
        return n;
    }
    // Everything 50 but the top row 40, 60, 40, 60: Vertical misses by 10 a
    // sample, DC and the left-only modes hit.
    static Neighbourhood AlternatingTop() {
        Neighbourhood n(50, 50, 50, 50);
        for (int x = 0; x < 4; ++x)
            n.samples[1 + x] = (uint8_t)(x % 2 == 0 ? 40 : 60);
        return n;
    }
    const uint8_t *Block() const { return samples + 10; }
};

TEST(H264EncIntra, Intra4x4SearchOrderAndTies) {
    Module module;
    constexpr uint8_t kAll = ZET_H264_NEIGHBOUR_LEFT | ZET_H264_NEIGHBOUR_TOP | ZET_H264_NEIGHBOUR_TOP_LEFT |
                             ZET_H264_NEIGHBOUR_TOP_RIGHT;
    constexpr uint32_t kLambda = 5;
    struct Case {
        const char *name;
        Neighbourhood n;
        uint8_t flags;
        uint32_t mask, predicted;
        uint32_t mode, cost;
        uint8_t predictionSample; // every sample of the winner's prediction; 0: the block itself
    };
    const Case cases[] = {
        // Vertical, Diagonal_Down_Left and Vertical_Left all predict 50 exactly: the first stays.
        {"a tie keeps Vertical", Neighbourhood(50, 50, 200, 50), kAll, ZET_H264_ENC_I4_ALL, ZET_H264_INXN_DC,
         ZET_H264_INXN_VERTICAL, 4 * kLambda, 50},
        {"the predicted mode costs no mode bits", Neighbourhood(50, 50, 200, 50), kAll, ZET_H264_ENC_I4_ALL,
         ZET_H264_INXN_VERTICAL_LEFT, ZET_H264_INXN_VERTICAL_LEFT, 0, 50},
        // DC only allowed, yet Vertical goes first: 4 lambda beats DC's SAD 16 x 75.
        {"Vertical is tried whatever the mask", Neighbourhood(50, 50, 200, 50), kAll, Bit(ZET_H264_INXN_DC),
         ZET_H264_INXN_DC, ZET_H264_INXN_VERTICAL, 4 * kLambda, 50},
        // Horizontal is exact, DC (75) costs 16 x 10; with only DC allowed Horizontal is still tried.
        {"without the top row Horizontal goes first", Neighbourhood::Rows(), ZET_H264_NEIGHBOUR_LEFT,
         Bit(ZET_H264_INXN_DC), ZET_H264_INXN_DC, ZET_H264_INXN_HORIZONTAL, 4 * kLambda, 0},
        {"without neighbours: DC of 128", Neighbourhood(0, 0, 0, 138), 0, ZET_H264_ENC_I4_ALL, ZET_H264_INXN_DC,
         ZET_H264_INXN_DC, 160, 128},
        // Horizontal_Up (mode 8) and DC (mode 2) both hit: the one offered first stays, not the lower mode.
        {"a tie keeps the earlier offer", Neighbourhood::AlternatingTop(), kAll,
         Bit(ZET_H264_INXN_HORIZONTAL_UP) | Bit(ZET_H264_INXN_DC), ZET_H264_INXN_VERTICAL,
         ZET_H264_INXN_HORIZONTAL_UP, 4 * kLambda, 50},
    };
    for (const Case &c : cases) {
        uint8_t pred[16];
        uint32_t cost = 0;
        EXPECT_EQ(ZetH264SearchIntra4x4Mode(c.n.Block(), 9, c.n.Block(), 9, c.flags, c.mask, c.predicted, kLambda,
                                            pred, 4, &cost),
                  c.mode)
            << c.name;
        EXPECT_EQ(cost, c.cost) << c.name;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(pred[4 * y + x], c.predictionSample != 0 ? c.predictionSample : c.n.Block()[9 * y + x])
                    << c.name;
    }
}

// With only mode m allowed and m the predicted mode, a huge lambda makes m win
// over the modes tried whatever the mask: its prediction and SAD must be the
// codec predictor's, for every mode the neighbours allow.
TEST(H264EncIntra, Intra4x4SearchCandidatesAreThePredictorsOwn) {
    Module module;
    std::mt19937 random(5);
    constexpr uint32_t kHugeLambda = 1u << 20;
    for (int trial = 0; trial < 300; ++trial) {
        // A 9-wide picture: row 0 and column 0 the neighbours, a 4x4 block at (1, 1), top right to column 8.
        uint8_t samples[9 * 6];
        const uint32_t range = trial % 3 == 0 ? 256 : 24; // smooth edges give near ties
        const uint32_t base = (uint32_t)random() % (256 - range + 1);
        for (uint8_t &v : samples)
            v = (uint8_t)(base + random() % range);
        const uint8_t *block = samples + 10;
        uint8_t src[16];
        for (uint8_t &v : src)
            v = (uint8_t)(base + random() % range);
        const uint8_t flags = (uint8_t)(trial % 16);
        const bool top = flags & ZET_H264_NEIGHBOUR_TOP, left = flags & ZET_H264_NEIGHBOUR_LEFT,
                   corner = flags & ZET_H264_NEIGHBOUR_TOP_LEFT;
        for (uint32_t mode = 0; mode <= ZET_H264_INXN_HORIZONTAL_UP; ++mode) {
            const bool needsTop = mode == ZET_H264_INXN_VERTICAL || mode == ZET_H264_INXN_DIAGONAL_DOWN_LEFT ||
                                  mode == ZET_H264_INXN_VERTICAL_LEFT;
            const bool needsCorner = mode == ZET_H264_INXN_DIAGONAL_DOWN_RIGHT ||
                                     mode == ZET_H264_INXN_VERTICAL_RIGHT || mode == ZET_H264_INXN_HORIZONTAL_DOWN;
            const bool needsLeft = mode == ZET_H264_INXN_HORIZONTAL || mode == ZET_H264_INXN_HORIZONTAL_UP;
            if ((needsTop && !top) || (needsCorner && !(top && left && corner)) || (needsLeft && !left))
                continue;
            uint8_t pred[16], expected[16];
            uint32_t cost = 0;
            const std::string what = "trial " + std::to_string(trial) + " mode " + std::to_string(mode);
            ASSERT_EQ(ZetH264SearchIntra4x4Mode(src, 4, block, 9, flags, 1u << mode, mode, kHugeLambda, pred, 4, &cost),
                      mode)
                << what;
            ASSERT_EQ(ZetH264PredictIntra4x4(block, 9, expected, 4, flags, mode), ZET_H264_STATUS_OK) << what;
            uint32_t sad = 0;
            for (int i = 0; i < 16; ++i)
                sad += (uint32_t)std::abs(src[i] - expected[i]);
            ASSERT_EQ(memcmp(pred, expected, sizeof pred), 0) << what;
            ASSERT_EQ(cost, sad) << what;
        }
    }
}

TEST(H264EncIntra, ChromaPredictionsAreThePredictorsOwn) {
    Module module;
    std::mt19937 random(6);
    for (int trial = 0; trial < 200; ++trial) {
        // A 9-wide plane: row 0 and column 0 the neighbours of the 8x8 block at (1, 1).
        uint8_t samples[9 * 9];
        const uint32_t range = trial % 2 == 0 ? 256 : 16;
        const uint32_t base = (uint32_t)random() % (256 - range + 1);
        for (uint8_t &v : samples)
            v = (uint8_t)(base + random() % range);
        const uint8_t *block = samples + 10;
        const uint8_t flags = (uint8_t)(trial % 16);
        const bool top = flags & ZET_H264_NEIGHBOUR_TOP, left = flags & ZET_H264_NEIGHBOUR_LEFT,
                   corner = flags & ZET_H264_NEIGHBOUR_TOP_LEFT;
        for (uint32_t mode : {ZET_H264_CHROMA_DC, ZET_H264_CHROMA_HORIZONTAL, ZET_H264_CHROMA_VERTICAL,
                              ZET_H264_CHROMA_PLANE}) {
            if ((mode == ZET_H264_CHROMA_VERTICAL && !top) || (mode == ZET_H264_CHROMA_HORIZONTAL && !left) ||
                (mode == ZET_H264_CHROMA_PLANE && !(top && left && corner)))
                continue;
            uint8_t actual[64], expected[64];
            ZetH264EncPredictChroma(block, 9, flags, mode, actual);
            ASSERT_EQ(ZetH264PredictChroma(block, 9, expected, 8, flags, mode), ZET_H264_STATUS_OK);
            ASSERT_EQ(memcmp(actual, expected, sizeof actual), 0) << "trial " << trial << " mode " << mode;
        }
    }
}

// Plane prediction is computed in 16-bit lanes: the steepest neighbour edges
// (the largest gradients either way, and alternating extremes) as well as
// random ones must give the predictor's values, for luma 16x16 and chroma
// alike; and a source that is the predictor's plane makes Plane the search's
// choice at no cost.
TEST(H264EncIntra, PlanePredictionsAreThePredictorsOwnAtTheExtremes) {
    Module module;
    std::mt19937 random(8);
    using Pattern = uint8_t (*)(int32_t i, std::mt19937 &r); // i: -1 corner, 0..15 along an edge
    const struct {
        const char *name;
        Pattern top, left;
    } patterns[] = {
        {"random", [](int32_t, std::mt19937 &r) { return (uint8_t)(r() % 256); },
         [](int32_t, std::mt19937 &r) { return (uint8_t)(r() % 256); }},
        {"rising", [](int32_t i, std::mt19937 &) { return (uint8_t)(i < 8 ? 0 : 255); },
         [](int32_t i, std::mt19937 &) { return (uint8_t)(i < 8 ? 0 : 255); }},
        {"falling", [](int32_t i, std::mt19937 &) { return (uint8_t)(i < 8 ? 255 : 0); },
         [](int32_t i, std::mt19937 &) { return (uint8_t)(i < 8 ? 255 : 0); }},
        {"chroma rising", [](int32_t i, std::mt19937 &) { return (uint8_t)(i < 4 ? 0 : 255); },
         [](int32_t i, std::mt19937 &) { return (uint8_t)(i < 4 ? 0 : 255); }},
        {"chroma falling", [](int32_t i, std::mt19937 &) { return (uint8_t)(i < 4 ? 255 : 0); },
         [](int32_t i, std::mt19937 &) { return (uint8_t)(i < 4 ? 255 : 0); }},
        {"opposed", [](int32_t i, std::mt19937 &) { return (uint8_t)(i < 8 ? 0 : 255); },
         [](int32_t i, std::mt19937 &) { return (uint8_t)(i < 8 ? 255 : 0); }},
        {"alternating", [](int32_t i, std::mt19937 &) { return (uint8_t)(i % 2 != 0 ? 255 : 0); },
         [](int32_t i, std::mt19937 &) { return (uint8_t)(i % 2 == 0 ? 255 : 0); }},
    };
    constexpr int32_t kStride = 17; // row 0 and column 0 hold the neighbours of the block at (1, 1)
    const uint8_t all = ZET_H264_NEIGHBOUR_LEFT | ZET_H264_NEIGHBOUR_TOP | ZET_H264_NEIGHBOUR_TOP_LEFT;
    for (const auto &pattern : patterns)
        for (int trial = 0; trial < 20; ++trial) {
            uint8_t samples[kStride * kStride];
            for (uint8_t &v : samples)
                v = (uint8_t)(random() % 256);
            samples[0] = pattern.top(-1, random);
            for (int32_t i = 0; i < 16; ++i) {
                samples[1 + i] = pattern.top(i, random);
                samples[(1 + i) * kStride] = pattern.left(i, random);
            }
            const uint8_t *block = samples + kStride + 1;
            const std::string what = std::string(pattern.name) + " trial " + std::to_string(trial);
            uint8_t actual[256], expected[256];
            ZetH264EncPredictIntra16x16(block, kStride, all, ZET_H264_I16_PLANE, actual);
            ASSERT_EQ(ZetH264PredictIntra16x16(block, kStride, expected, 16, all, ZET_H264_I16_PLANE),
                      ZET_H264_STATUS_OK);
            ASSERT_EQ(memcmp(actual, expected, 256), 0) << what << " luma";
            uint32_t cost = 1;
            EXPECT_EQ(ZetH264SearchIntra16x16Mode(expected, 16, block, kStride, all, ZET_H264_ENC_I16_ALL, &cost),
                      (uint32_t)ZET_H264_I16_PLANE)
                << what;
            EXPECT_EQ(cost, 0u) << what;
            ZetH264EncPredictChroma(block, kStride, all, ZET_H264_CHROMA_PLANE, actual);
            ASSERT_EQ(ZetH264PredictChroma(block, kStride, expected, 8, all, ZET_H264_CHROMA_PLANE),
                      ZET_H264_STATUS_OK);
            ASSERT_EQ(memcmp(actual, expected, 64), 0) << what << " chroma";
        }
}

// The Intra 16x16 search against the codec's predictor: for every set of
// neighbours and modes allowed, the cost is the least SAD of the allowed
// modes' predictions (absent neighbours read as 128) and the mode the first
// of Vertical, Horizontal, Plane, DC to reach it.
TEST(H264EncIntra, Intra16x16SearchCostsThePredictorsOwnCandidates) {
    Module module;
    std::mt19937 random(12);
    constexpr int32_t kStride = 17; // row 0 and column 0 hold the neighbours of the block at (1, 1)
    for (int trial = 0; trial < 400; ++trial) {
        const uint32_t range = trial % 3 == 0 ? 256 : 8;
        const uint32_t base = (uint32_t)random() % (256 - range + 1);
        uint8_t samples[kStride * kStride], source[256];
        for (uint8_t &v : samples)
            v = (uint8_t)(base + random() % range);
        for (uint8_t &v : source)
            v = (uint8_t)(base + random() % range);
        const uint8_t flags = (uint8_t)(random() % 16);
        const uint32_t mask = trial % 5 == 0 ? (uint32_t)random() % 16 : (uint32_t)ZET_H264_ENC_I16_ALL;
        const bool top = flags & ZET_H264_NEIGHBOUR_TOP, left = flags & ZET_H264_NEIGHBOUR_LEFT,
                   corner = flags & ZET_H264_NEIGHBOUR_TOP_LEFT;
        uint8_t seen[kStride * kStride];
        memcpy(seen, samples, sizeof seen);
        for (int32_t i = 0; i < kStride; ++i) {
            if (!top && i > 0)
                seen[i] = 128;
            if (!left && i > 0)
                seen[i * kStride] = 128;
        }
        if (!corner)
            seen[0] = 128;
        // Half the trials put DC's sum halfway between two values, where its rounding decides.
        if (trial % 2 == 0 && (top || left)) {
            uint32_t sum = 0;
            for (int32_t i = 1; i <= 16; ++i)
                sum += (top ? seen[i] : 0u) + (left ? seen[i * kStride] : 0u);
            const uint32_t unit = top && left ? 32 : 16;
            uint8_t &edge = top ? samples[1] : samples[kStride];
            const int32_t moved = (int32_t)edge + (int32_t)((unit / 2 + unit - sum % unit) % unit);
            edge = (uint8_t)(moved > 255 ? moved - (int32_t)unit : moved);
            (top ? seen[1] : seen[kStride]) = edge;
        }
        const uint32_t order[] = {ZET_H264_I16_VERTICAL, ZET_H264_I16_HORIZONTAL, ZET_H264_I16_PLANE, ZET_H264_I16_DC};
        // A third of the sources are one mode's prediction, which that mode then costs nothing.
        if (trial % 3 == 1) {
            const uint32_t mode = order[(trial / 3) % 4];
            if (ZetH264PredictIntra16x16(seen + kStride + 1, kStride, source, 16, flags, mode) != ZET_H264_STATUS_OK)
                memset(source, 128, sizeof source);
        }
        // The first allowed mode is tried whatever the mask says.
        uint32_t expectedCost = UINT32_MAX, expectedMode = 0;
        bool first = true;
        for (uint32_t mode : order) {
            const bool allowed = mode == ZET_H264_I16_VERTICAL     ? top
                                 : mode == ZET_H264_I16_HORIZONTAL ? left
                                 : mode == ZET_H264_I16_PLANE      ? top && left && corner
                                                                   : true;
            if (!allowed || (!first && (mask >> mode & 1) == 0)) {
                first = first && !allowed;
                continue;
            }
            first = false;
            uint8_t pred[256];
            ASSERT_EQ(ZetH264PredictIntra16x16(seen + kStride + 1, kStride, pred, 16, flags, mode), ZET_H264_STATUS_OK);
            uint32_t sad = 0;
            for (int i = 0; i < 256; ++i)
                sad += (uint32_t)std::abs(source[i] - pred[i]);
            if (sad < expectedCost) {
                expectedCost = sad;
                expectedMode = mode;
            }
        }
        uint32_t cost = 0;
        const uint32_t mode = ZetH264SearchIntra16x16Mode(source, 16, samples + kStride + 1, kStride, flags, mask, &cost);
        ASSERT_EQ(cost, expectedCost) << "trial " << trial;
        ASSERT_EQ(mode, expectedMode) << "trial " << trial;
    }
}

// The chroma search against the codec's predictor: the cost is the least
// of Cb and Cr SADs plus lambda times the mode's ue(v) length (1, 3, 3, 5 for
// DC, Horizontal, Vertical, Plane), over the modes the neighbours allow, the
// first of Vertical, Horizontal, Plane, DC to reach it winning.
TEST(H264EncIntra, ChromaSearchCostsThePredictorsOwnCandidates) {
    Module module;
    std::mt19937 random(14);
    constexpr int32_t kStride = 9; // row 0 and column 0 hold the neighbours of the block at (1, 1)
    constexpr uint32_t kModeBits[4] = {1, 3, 3, 5};
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t range = trial % 3 == 0 ? 256 : 8;
        const uint32_t base = (uint32_t)random() % (256 - range + 1);
        uint8_t planes[2][kStride * kStride], sources[2][64];
        for (int p = 0; p < 2; ++p) {
            for (uint8_t &v : planes[p])
                v = (uint8_t)(base + random() % range);
            for (uint8_t &v : sources[p])
                v = (uint8_t)(base + random() % range);
        }
        const uint8_t flags = (uint8_t)(random() % 16);
        const uint32_t lambda = (uint32_t)random() % 8;
        const bool top = flags & ZET_H264_NEIGHBOUR_TOP, left = flags & ZET_H264_NEIGHBOUR_LEFT,
                   corner = flags & ZET_H264_NEIGHBOUR_TOP_LEFT;
        uint32_t expectedCost = UINT32_MAX, expectedMode = 0;
        for (uint32_t mode : {ZET_H264_CHROMA_VERTICAL, ZET_H264_CHROMA_HORIZONTAL, ZET_H264_CHROMA_PLANE,
                              ZET_H264_CHROMA_DC}) {
            if ((mode == ZET_H264_CHROMA_VERTICAL && !top) || (mode == ZET_H264_CHROMA_HORIZONTAL && !left) ||
                (mode == ZET_H264_CHROMA_PLANE && !(top && left && corner)))
                continue;
            uint32_t cost = lambda * kModeBits[mode];
            for (int p = 0; p < 2; ++p) {
                uint8_t pred[64];
                ASSERT_EQ(ZetH264PredictChroma(planes[p] + kStride + 1, kStride, pred, 8, flags, mode),
                          ZET_H264_STATUS_OK);
                for (int i = 0; i < 64; ++i)
                    cost += (uint32_t)std::abs(sources[p][i] - pred[i]);
            }
            if (cost < expectedCost) {
                expectedCost = cost;
                expectedMode = mode;
            }
        }
        uint32_t cost = 0;
        const uint32_t mode = ZetH264SearchIntraChromaMode(sources[0], sources[1], 8, planes[0] + kStride + 1,
                                                           planes[1] + kStride + 1, kStride, flags, lambda, &cost);
        ASSERT_EQ(cost, expectedCost) << "trial " << trial;
        ASSERT_EQ(mode, expectedMode) << "trial " << trial;
    }
}

// One picture of mbWidth x mbHeight macroblocks with the coding state around it.
struct IntraBench {
    uint32_t mbWidth, mbHeight;
    std::vector<uint8_t> src, rec;
    std::vector<ZetH264MbData> records;
    std::vector<uint8_t> neighbours;
    ZetH264Pps pps{};
    ZetH264EncLayerState layer{};
    std::unique_ptr<ZetH264EncBandCtx> band = std::make_unique<ZetH264EncBandCtx>();

    IntraBench(uint32_t w, uint32_t h, uint32_t codingMode)
        : mbWidth(w), mbHeight(h), src(256 * w * h), rec(256 * w * h), records(w * h), neighbours(w * h) {
        ZetH264MbDataInit(records.data(), w * h);
        ZetH264MbNeighbourMapInit(neighbours.data(), w, h);
        layer.mbWidth = w;
        layer.mbHeight = h;
        layer.mbCount = w * h;
        layer.mbRecords = records.data();
        layer.neighbourMap = neighbours.data();
        layer.pps = &pps;
        layer.intraCodingMode = codingMode;
        memset(band.get(), 0, sizeof *band);
        band->inverseTransform4x4 = ZetH264EncSelectInverseTransform();
    }
    int32_t Stride() const { return 16 * (int32_t)mbWidth; }
    uint8_t *At(std::vector<uint8_t> &plane, uint32_t a) {
        return plane.data() + 16 * (a / mbWidth) * (uint32_t)Stride() + 16 * (a % mbWidth);
    }
    void Decide(uint32_t a, uint8_t qp, uint32_t *cost, uint32_t *kind) {
        records[a].lumaQp = qp;
        ZetH264EncodeDecideIntraLuma(band.get(), At(src, a), &layer, &records[a], neighbours[a], Stride(), At(rec, a),
                                     Stride(), cost, kind);
    }
};

TEST(H264EncIntra, SixteenDcBlocksBecomeIntra16x16WithTheCornerBiasPoint) {
    Module module;
    IntraBench bench(1, 1, 0);
    // Flat blocks rising by 16 to the right and falling by 16 downwards: each
    // block's DC (128 alone in the corner, else the mean of its neighbours)
    // beats Vertical and Horizontal, so all sixteen choose DC.
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
            bench.src[(size_t)(16 * y + x)] = (uint8_t)(100 + 16 * (x / 4) - 16 * (y / 4));
    uint32_t cost, kind;
    bench.Decide(0, 10, &cost, &kind);
    for (uint32_t block = 1; block < 16; ++block)
        EXPECT_EQ(bench.records[0].intraPredModes[block] & 15, ZET_H264_INXN_DC) << block;
    EXPECT_EQ(kind, (uint32_t)ZET_H264_MB_INTRA_16X16);
    EXPECT_EQ(bench.records[0].intraPredModes[0], ZET_H264_I16_DC);
    // DC 128 against the blocks: 16 x (76 + 2 x 60 + 3 x 44 + 4 x 28 + 3 x 12 + 2 x 4 + 20) = 8064, less a quarter.
    EXPECT_EQ(cost, 8064u - 2016u);
}

TEST(H264EncIntra, ConstrainedIntraLeavesInterNeighboursOut) {
    Module module;
    for (uint8_t constrained : {0, 1}) {
        IntraBench bench(2, 1, 2);
        bench.pps.constrained_intra_pred_flag = constrained;
        bench.records[0].kind = ZET_H264_MB_P;
        // Rows continuing the left macroblock's reconstructed edge.
        for (int32_t y = 0; y < 16; ++y) {
            bench.rec[(size_t)(32 * y + 15)] = (uint8_t)(10 * y);
            for (int32_t x = 16; x < 32; ++x)
                bench.src[(size_t)(32 * y + x)] = (uint8_t)(10 * y);
        }
        uint32_t cost, kind;
        bench.Decide(1, 26, &cost, &kind);
        EXPECT_EQ(kind, (uint32_t)ZET_H264_MB_INTRA_16X16);
        EXPECT_EQ(bench.records[1].intraPredModes[0], constrained ? ZET_H264_I16_DC : ZET_H264_I16_HORIZONTAL);
        // Constrained: no neighbour left, DC 128 against rows 0, 10, .. 150: 16 x 920, less the bias quarter.
        EXPECT_EQ(cost, constrained ? 14720u - 3680u : 0u)
            << "constrained " << (int)constrained;
    }
}

} // namespace

namespace {

TEST(H264EncIntra, FastPathIntra4x4CostCarriesThePenaltyOfItsQp) {
    Module module;
    struct Case {
        uint8_t qp;
        uint32_t cost; // 24 lambda + the penalty
    };
    const Case cases[] = {{51, 24 * 58 + 5000}, {50, 24 * 54 + 3000}, {20, 24 * 2 + 80}};
    for (const Case &c : cases) {
        IntraBench bench(2, 2, 1);
        // Down-right diagonals of slope 3 (not flat, vertical or horizontal for the
        // pre-selection): Diagonal_Down_Right predicts every block from the source
        // exactly, and it is every block's predicted mode, so the blocks cost 0.
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 32; ++x)
                bench.src[(size_t)(32 * y + x)] = (uint8_t)(128 + 3 * (x - y));
        for (uint32_t a = 0; a < 3; ++a) {
            bench.records[a].kind = ZET_H264_MB_INTRA_4X4;
            memset(bench.records[a].intraPredModes, ZET_H264_INXN_DIAGONAL_DOWN_RIGHT, 16);
        }
        // Intra 16x16 predicts from the reconstruction, all 0 here: far worse.
        uint32_t cost, kind;
        bench.Decide(3, c.qp, &cost, &kind);
        EXPECT_EQ(kind, (uint32_t)ZET_H264_MB_INTRA_4X4) << (int)c.qp;
        EXPECT_EQ(cost, c.cost) << (int)c.qp;
        for (uint8_t mode : bench.records[3].intraPredModes)
            EXPECT_EQ(mode, (uint32_t)ZET_H264_INXN_DIAGONAL_DOWN_RIGHT | ZET_H264_ENC_MODE_IS_PREDICTED) << (int)c.qp;
    }
}

} // namespace

namespace {

TEST(H264EncIntra, EqualCostsKeepIntra16x16) {
    Module module;
    // The fast-path bench at QP 50: Intra 4x4 costs 24 x 54 + 3000 = 4296. A top
    // row (found offline) gives Intra 16x16 Vertical a SAD of exactly 4296; its
    // other modes read a left column of 0 and cost more. One step lower in the
    // first column adds 4 to Vertical's SAD.
    const uint8_t top[16] = {100, 100, 100, 100, 100, 100, 100, 100, 100, 113, 130, 136, 140, 143, 146, 149};
    struct Case {
        int32_t firstColumnStep;
        uint32_t kind, cost;
    };
    const Case cases[] = {{0, ZET_H264_MB_INTRA_16X16, 4296}, {-1, ZET_H264_MB_INTRA_4X4, 4296}};
    for (const Case &c : cases) {
        IntraBench bench(2, 2, 1);
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 32; ++x)
                bench.src[(size_t)(32 * y + x)] = (uint8_t)(128 + 3 * (x - y));
        for (uint32_t a = 0; a < 3; ++a) {
            bench.records[a].kind = ZET_H264_MB_INTRA_4X4;
            memset(bench.records[a].intraPredModes, ZET_H264_INXN_DIAGONAL_DOWN_RIGHT, 16);
        }
        memcpy(bench.rec.data() + 32 * 15 + 16, top, 16);
        bench.rec[32 * 15 + 16] = (uint8_t)(top[0] + c.firstColumnStep);
        uint32_t cost, kind;
        bench.Decide(3, 50, &cost, &kind);
        EXPECT_EQ(kind, c.kind) << c.firstColumnStep;
        EXPECT_EQ(cost, c.cost) << c.firstColumnStep;
        if (kind == ZET_H264_MB_INTRA_16X16) {
            EXPECT_EQ(bench.records[3].intraPredModes[0], ZET_H264_I16_VERTICAL);
        }
    }
}

} // namespace
