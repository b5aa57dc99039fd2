// Background classification, threshold, filter strengths and the carrying of
// background flags down the layers, on small hand-made macroblock grids.
#include <gtest/gtest.h>

#include <vector>

#include "h264/ZetH264EncAnalysis.h"

namespace {

struct Grid {
    uint32_t width, height;
    std::vector<ZetH264EncPreAnalysis> pre;
    std::vector<ZetH264EncMbAnalysis> layer;
    Grid(uint32_t w, uint32_t h, uint32_t sad) : width(w), height(h), pre(w * h), layer(w * h) {
        for (auto &r : pre)
            r.sad = sad;
    }
    // The pre-analysis kernel writes the flags afresh on every picture.
    void Analyse(uint8_t flags = 0) {
        for (auto &r : pre)
            r.flags = flags;
    }
    void Classify(uint32_t phase, ZetBool persistence, uint32_t coded = 100, uint32_t threshold = 128) {
        const ZetH264EncClassifyParams p{width, height, threshold, phase, persistence, coded};
        ZetH264EncClassifyBackground(&p, pre.data(), layer.data(), 0, width * height - 1);
    }
};

TEST(ZetH264EncAnalysisTest, CornerBecomesBackgroundOnceItsQuietCountPassesThePersistence) {
    struct Case {
        ZetBool persistence;
        uint32_t firstBackground; // 1-based picture
    };
    for (const Case c : {Case{ZET_FALSE, 1}, Case{ZET_TRUE, 7}}) {
        Grid g(5, 4, 500); // every neighbour loud
        g.pre[0].sad = 10;
        g.pre[7].sad = 10; // inside: no edge grant, no quiet neighbour
        for (uint32_t picture = 1; picture <= 9; ++picture) {
            g.Classify(0, c.persistence);
            const bool expected = picture >= c.firstBackground;
            EXPECT_EQ(g.pre[0].background, expected ? 1 : 0) << c.persistence << " " << picture;
            EXPECT_EQ(g.pre[0].flags & 7, expected ? 7 : 0);
            EXPECT_EQ(g.pre[0].flags & ZET_H264_ENC_STATIC_LEVEL0, ZET_H264_ENC_STATIC_LEVEL0);
            EXPECT_EQ(g.pre[7].background, 0);
            EXPECT_EQ(g.pre[1].background, 0);
        }
    }
}

TEST(ZetH264EncAnalysisTest, QuietNeighbourhoodCountsAndHigherPhasesKeepOnlyEarnedBackground) {
    Grid g(4, 4, 100); // all quiet
    g.pre[5].sad = 200; // below 2 x threshold with 8 quiet neighbours: quiet
    g.pre[6].sad = 300; // not quiet
    g.Classify(0, ZET_FALSE);
    EXPECT_EQ(g.pre[5].background, 1);
    EXPECT_EQ(g.pre[6].background, 0);
    EXPECT_EQ(g.pre[6].sinceBackground, 1u);
    // Phase 1: under 2 x threshold keeps it; a loud one loses bit 0 but keeps the state.
    g.pre[5].sad = 255;
    g.pre[0].sad = 256;
    g.pre[6].sad = 10;
    g.Analyse();
    g.Classify(1, ZET_FALSE);
    EXPECT_EQ(g.pre[5].flags & 7, 7);
    EXPECT_EQ(g.pre[0].flags & 1, 0);
    EXPECT_EQ(g.pre[0].background, 1);
    EXPECT_EQ(g.pre[0].sinceBackground, 1u);
    EXPECT_EQ(g.pre[6].flags & 1, 0); // quiet, but not background on the last phase-0 picture
}

TEST(ZetH264EncAnalysisTest, RefreshCounterRestartsAt600AndStopsAtMinus240) {
    Grid g(3, 3, 500);
    g.pre[4].sad = 10;
    g.Classify(0, ZET_FALSE);
    EXPECT_EQ(g.layer[4].refreshCounter, 600);
    for (auto &r : g.pre)
        r.sad = 10;
    g.Classify(0, ZET_FALSE);
    EXPECT_EQ(g.layer[4].refreshCounter, 599);
    for (int i = 0; i < 838; ++i)
        g.Classify(1, ZET_FALSE);
    EXPECT_EQ(g.layer[4].refreshCounter, -239);
    g.Classify(2, ZET_FALSE);
    g.Classify(3, ZET_FALSE);
    EXPECT_EQ(g.layer[4].refreshCounter, -240);
    g.pre[4].sad = 900;
    g.Analyse();
    g.Classify(1, ZET_FALSE);
    EXPECT_EQ(g.layer[4].refreshCounter, 600);
}

TEST(ZetH264EncAnalysisTest, StaticFlagsFollowTheKernelForTheFirst24Pictures) {
    struct Case {
        uint32_t coded, phase;
        uint8_t expected;
    };
    for (const Case c : {Case{0, 0, 0x10 | 8}, Case{23, 2, 0x10}, Case{24, 0, 0x10 | 8 | 7}, Case{24, 1, 0x10}}) {
        Grid g(3, 3, 10);
        for (auto &r : g.pre)
            r.flags = ZET_H264_ENC_STATIC_FLAT;
        g.Classify(c.phase, ZET_FALSE, c.coded);
        EXPECT_EQ(g.layer[4].flags, c.expected) << c.coded << " " << c.phase;
    }
}

TEST(ZetH264EncAnalysisTest, ThresholdFromTheHistogramPeak) {
    const std::vector<ZetH264EncPreAnalysis> zeros(50); // all into bin 0
    uint32_t h[ZET_H264_ENC_HISTOGRAM_BINS] = {};
    h[0] = 1000; // bin 0 never is the peak
    h[10] = 100;
    h[11] = 90;
    h[12] = 50;
    h[13] = 20; // exactly 20 %: still above
    h[14] = 19;
    EXPECT_EQ(ZetH264EncAdaptThreshold(h, zeros.data(), 50, 20), 88u);
    EXPECT_EQ(h[10], 100u); // no division: 100 is not above twice 50 macroblocks
    uint32_t flat[ZET_H264_ENC_HISTOGRAM_BINS];
    std::fill(std::begin(flat), std::end(flat), 7u);
    EXPECT_EQ(ZetH264EncAdaptThreshold(flat, zeros.data(), 0, 20), 320u); // walk to 119: 508 capped
}

TEST(ZetH264EncAnalysisTest, HistogramBinsTheSadsAndIsDividedOnceThePeakOutgrowsThePicture) {
    std::vector<ZetH264EncPreAnalysis> pre(4);
    pre[0].sad = 0;    // bin 0 (clamped)
    pre[1].sad = 52;   // bin 10
    pre[2].sad = 55;   // bin 10
    pre[3].sad = 9000; // bin 119
    uint32_t h[ZET_H264_ENC_HISTOGRAM_BINS] = {};
    h[10] = 8;
    EXPECT_EQ(ZetH264EncAdaptThreshold(h, pre.data(), 4, 20), 76u);
    // 10 > 2 x 4: every bin divided after the threshold was taken.
    EXPECT_EQ(h[0], 0u);
    EXPECT_EQ(h[10], 2u);
    EXPECT_EQ(h[119], 0u);
    h[10] = 8;
    h[0] = 9;
    EXPECT_EQ(ZetH264EncAdaptThreshold(h, pre.data(), 4, 20), 76u);
    EXPECT_EQ(h[0], 2u); // 10 / 4
    EXPECT_EQ(h[10], 2u); // 10 / 4
}

TEST(ZetH264EncAnalysisTest, FilterStrengthFollowsTheRefreshCounter) {
    struct Case {
        int32_t counter;
        uint32_t filter, strength;
    };
    for (const Case c : {Case{600, 2, 7}, Case{300, 2, 5}, Case{180, 2, 4}, Case{1, 2, 4}, Case{0, 2, 4},
                         Case{-240, 2, 4}, Case{600, 1, 4}, Case{450, 1, 4}, Case{449, 1, 3}, Case{1, 1, 2},
                         Case{-1, 1, 2}})
        EXPECT_EQ(ZetH264EncBackgroundFilterStrength(c.counter, c.filter), c.strength) << c.counter << " " << c.filter;
}

TEST(ZetH264EncAnalysisTest, BackgroundNeighboursCountEdgesAsGranted) {
    Grid g(4, 3, 0);
    for (auto &r : g.pre)
        r.flags = 7;
    struct Case {
        uint32_t mb, expected;
    };
    for (const Case c : {Case{0, 7}, Case{1, 7}, Case{5, 8}, Case{11, 7}})
        EXPECT_EQ(ZetH264EncBackgroundNeighbours(g.pre.data(), 4, 3, c.mb), c.expected) << c.mb;
    g.pre[6].flags = 0;
    EXPECT_EQ(ZetH264EncBackgroundNeighbours(g.pre.data(), 4, 3, 5), 7u);
}

// The quiet-neighbour count behind the first picture's classification, for
// every macroblock of random grids classified whole or in bands that start
// and stop anywhere in a row: background exactly where the macroblock is quiet
// (its SAD under the threshold, or under twice it with more than six quiet
// neighbours) and more than three neighbours are quiet, edges granted.
TEST(ZetH264EncAnalysisTest, FirstPictureBackgroundFollowsTheQuietNeighbourCountInAnyBands) {
    constexpr uint32_t kWidth = 7, kHeight = 5, kThreshold = 128;
    const std::vector<std::vector<uint32_t>> bandStarts = {{0}, {0, 3, 9, 10, 24}, {0, 1, 2, 8, 15, 16, 29}};
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (uint32_t trial = 0; trial < 40; ++trial) {
        static const uint32_t kSads[] = {10, 200, 300};
        std::vector<uint32_t> sads(kWidth * kHeight);
        for (uint32_t &v : sads)
            v = kSads[next() % 3];
        const auto quiet = [&](int32_t x, int32_t y) { return sads[(uint32_t)y * kWidth + (uint32_t)x] < kThreshold; };
        for (const std::vector<uint32_t> &starts : bandStarts) {
            Grid g(kWidth, kHeight, 0);
            for (uint32_t i = 0; i < sads.size(); ++i)
                g.pre[i].sad = sads[i];
            const ZetH264EncClassifyParams p{kWidth, kHeight, kThreshold, 0, ZET_FALSE, 100};
            for (size_t b = 0; b < starts.size(); ++b) {
                const uint32_t last = b + 1 < starts.size() ? starts[b + 1] - 1 : kWidth * kHeight - 1;
                ZetH264EncClassifyBackground(&p, g.pre.data(), g.layer.data(), starts[b], last);
            }
            for (int32_t y = 0; y < (int32_t)kHeight; ++y)
                for (int32_t x = 0; x < (int32_t)kWidth; ++x) {
                    uint32_t n = (y == 0 || y + 1 == (int32_t)kHeight ? 2 : 0) +
                                 (x == 0 || x + 1 == (int32_t)kWidth ? 2 : 0);
                    for (int32_t dy = -1; dy <= 1; ++dy)
                        for (int32_t dx = -1; dx <= 1; ++dx) {
                            const int32_t nx = x + dx, ny = y + dy;
                            if ((dx != 0 || dy != 0) && nx >= 0 && ny >= 0 && nx < (int32_t)kWidth &&
                                ny < (int32_t)kHeight && quiet(nx, ny))
                                ++n;
                        }
                    const uint32_t sad = sads[(uint32_t)y * kWidth + (uint32_t)x];
                    const bool quietHere = sad < kThreshold || (sad < 2 * kThreshold && n > 6);
                    EXPECT_EQ(g.pre[(uint32_t)y * kWidth + (uint32_t)x].background, quietHere && n > 3 ? 1 : 0)
                        << "trial " << trial << " bands " << starts.size() << " at " << x << "," << y << " n " << n;
                }
        }
    }
}

// Flags as strings of B (background) and . over a grid.
std::vector<uint8_t> Flags(const char *rows) {
    std::vector<uint8_t> f;
    for (const char *c = rows; *c != 0; ++c)
        f.push_back(*c == 'B' ? 7 : 0);
    return f;
}

TEST(ZetH264EncAnalysisTest, CleanUpReadsTheSnapshotSoBandsAgree) {
    const uint32_t w = 5, h = 4;
    const std::vector<uint8_t> snapshot = Flags("BB.BB"
                                                "B.BBB"
                                                ".B.B."
                                                "BBB.B");
    // Holes with background on every existing side fill (2, 6, 10, 12, 14,
    // 18); background between two non-background sides empties (7, 11, 13).
    const std::vector<uint8_t> expected = Flags("BBBBB"
                                                "BB.BB"
                                                "B.B.B"
                                                "BBBBB");
    for (uint32_t bands : {1u, 2u, 4u, 20u}) {
        std::vector<ZetH264EncMbAnalysis> layer(w * h);
        for (uint32_t i = 0; i < w * h; ++i)
            layer[i].flags = snapshot[i];
        const uint32_t per = (w * h + bands - 1) / bands;
        for (uint32_t first = 0; first < w * h; first += per)
            ZetH264EncCleanBackground(snapshot.data(), layer.data(), w, h, first, std::min(first + per, w * h) - 1);
        for (uint32_t i = 0; i < w * h; ++i)
            EXPECT_EQ(layer[i].flags, expected[i]) << bands << " " << i;
    }
}

TEST(ZetH264EncAnalysisTest, DyadicCarryTakesFourBackgroundMacroblocksAndCountsThem) {
    for (const ZetBool phase0 : {ZET_FALSE, ZET_TRUE}) {
        // Upper 4x2 (one 3-wide case is covered by the odd size below), lower 2x1.
        std::vector<ZetH264EncMbAnalysis> upper(3 * 3), lower(2 * 2);
        for (auto &a : upper) {
            a.flags = 7 | 8 | 16;
            a.staticCount = -3;
        }
        upper[2 * 3 + 1].flags = 8; // under lower macroblock 2: not all background
        for (auto &a : lower) {
            a.flags = 1 | 8 | 16;
            a.staticCount = 5;
        }
        ZetH264EncCarryDyadic(upper.data(), 3, 3, lower.data(), 2, 0, 3, phase0);
        EXPECT_EQ(lower[0].flags, 7 | 8 | 16);
        EXPECT_EQ(lower[1].flags, 7 | 8 | 16); // its existing upper macroblocks 2 and 5
        EXPECT_EQ(lower[2].flags, 8);
        EXPECT_EQ(upper[2 * 3].flags, 8 | 16);
        EXPECT_EQ(upper[0].staticCount, phase0 ? 4 : -3);
        EXPECT_EQ(lower[0].staticCount, phase0 ? 6 : 5);
        EXPECT_EQ(upper[2 * 3].staticCount, phase0 ? 0 : -3);
        EXPECT_EQ(lower[2].staticCount, phase0 ? 0 : 5);
    }
}

TEST(ZetH264EncAnalysisTest, EqualSizeCarryCopiesThenCountsTheUpperLayer) {
    std::vector<ZetH264EncMbAnalysis> upper(2), lower(2);
    upper[0].flags = 7;
    upper[0].staticCount = -2;
    upper[1].flags = 16;
    upper[1].staticCount = 4;
    ZetH264EncCarryEqual(upper.data(), lower.data(), 0, 1, ZET_TRUE);
    EXPECT_EQ(lower[0].flags, 7);
    EXPECT_EQ(lower[0].staticCount, -2);
    EXPECT_EQ(lower[1].staticCount, 4);
    EXPECT_EQ(upper[0].staticCount, 3);
    EXPECT_EQ(upper[1].staticCount, 0);
    ZetH264EncCountStatic(lower.data(), 0, 1);
    EXPECT_EQ(lower[0].staticCount, 3);
    EXPECT_EQ(lower[1].staticCount, 0);
}

} // namespace

// A 48 x 48 picture (3 x 3 macroblocks) of 100 with single samples of 200.
struct FilterPicture {
    std::vector<uint8_t> y = std::vector<uint8_t>(48 * 48, 100), u = std::vector<uint8_t>(24 * 24, 100),
                         v = std::vector<uint8_t>(24 * 24, 100);
    ZetH264Picture picture{};
    FilterPicture() {
        picture.width = picture.height = 48;
        picture.luma = y.data();
        picture.cb = u.data();
        picture.cr = v.data();
        picture.lumaStride = 48;
        picture.chromaStride = 24;
    }
};

TEST(ZetH264EncAnalysisTest, FilterSmoothsOneMacroblockAcrossItsEdgesButNotThePictures) {
    // out = (f x (sum of the 24 other samples of the 5 x 5) + (256 - 24 f) x sample + 128) >> 8.
    struct Sample {
        uint32_t x, y;
        uint8_t expected;
    };
    struct Case {
        uint32_t mbX, mbY, strength;
        std::vector<std::pair<uint32_t, uint32_t>> spikes; // luma positions of 200
        std::vector<Sample> samples;
    };
    const Case cases[] = {
        // Inside: (4 x 2400 + 160 x 200 + 128) >> 8 = 163; one step off (4 x 2500 + 160 x 100 + 128) >> 8 = 102.
        {1, 1, 4, {{20, 20}}, {{20, 20, 163}, {21, 20, 102}, {22, 22, 102}, {23, 20, 100}, {16, 16, 100}}},
        // (7 x 2400 + 88 x 200 + 128) >> 8 = 134; (7 x 2500 + 88 x 100 + 128) >> 8 = 103.
        {1, 1, 7, {{20, 20}}, {{20, 20, 134}, {21, 20, 103}}},
        // A spike in the macroblock to the left reaches two columns in.
        {1, 1, 4, {{15, 20}}, {{16, 20, 102}, {17, 20, 102}, {18, 20, 100}}},
        // The picture's first two rows and columns are copied.
        {0, 0, 4, {{1, 1}, {2, 2}}, {{1, 1, 200}, {2, 2, 164}, {0, 0, 100}, {3, 3, 103}}},
        // The last macroblock: its last two rows and columns are copied.
        {2, 2, 2, {{46, 46}, {44, 44}}, {{46, 46, 200}, {44, 44, 182}, {45, 45, 102}}},
    };
    for (const Case &c : cases) {
        FilterPicture from, to;
        std::fill(to.y.begin(), to.y.end(), 0);
        for (const auto &[x, y] : c.spikes)
            from.y[y * 48 + x] = 200;
        ZetH264EncFilterMacroblock(&from.picture, &to.picture, 3, 3, c.mbX, c.mbY, c.strength);
        for (const Sample &s : c.samples)
            EXPECT_EQ(to.y[s.y * 48 + s.x], s.expected) << c.mbX << "," << c.mbY << " at " << s.x << "," << s.y;
        // Nothing outside the macroblock is written.
        for (uint32_t y = 0; y < 48; ++y) {
            for (uint32_t x = 0; x < 48; ++x) {
                if (x / 16 != c.mbX || y / 16 != c.mbY) {
                    ASSERT_EQ(to.y[y * 48 + x], 0) << x << "," << y;
                }
            }
        }
    }
    // Chroma too, with the same strength: (2 x 2400 + 208 x 200 + 128) >> 8 = 181.
    FilterPicture from, to;
    from.u[12 * 24 + 12] = 200;
    ZetH264EncFilterMacroblock(&from.picture, &to.picture, 3, 3, 1, 1, 2);
    EXPECT_EQ(to.u[12 * 24 + 12], 181);
    EXPECT_EQ(to.u[12 * 24 + 13], 101); // (2 x 2500 + 208 x 100 + 128) >> 8
    EXPECT_EQ(to.v[12 * 24 + 12], 100);
}
