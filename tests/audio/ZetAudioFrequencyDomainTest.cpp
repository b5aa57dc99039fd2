// The frequency-domain stage the suppressors share: the band table's rows, spreading
// band values to bins, and the sine window's overlap.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/ZetAudioFrequencyDomain.h"

// Checks that the bands tile the bins from 2 up to N/2 without gap or overlap, widening from 4
// bins at band 31 to 8 at band 32 and 16 at band 48, with the listed centres midway. The same
// table then drives the spreading of band values to bins, and the sine window is checked on its
// own.
TEST(AudioFrequencyDomain, BandTableRowsAndCentres) {
    ZetAudioBandTables t;
    ZetAudioBandTablesBuild(&t, 64);
    struct Row {
        uint32_t band, start, end, centre;
    };
    for (const Row &r : {Row{0, 2, 4, 3}, Row{1, 4, 8, 6}, Row{31, 124, 128, 126}, Row{32, 128, 136, 132},
                         Row{47, 248, 256, 252}, Row{48, 256, 272, 264}, Row{63, 496, 512, 504}}) {
        EXPECT_EQ(t.start[r.band], r.start) << r.band;
        EXPECT_EQ(t.end[r.band], r.end) << r.band;
        EXPECT_EQ(t.centre[r.band], r.centre) << r.band;
    }
    for (uint32_t b = 0; b + 1 < 64; ++b)
        EXPECT_EQ(t.end[b], t.start[b + 1]) << b;
}

TEST(AudioFrequencyDomain, SpreadingIsLinearBetweenCentresAndFlatAtTheEnds) {
    for (uint32_t bands : {32u, 48u, 64u}) {
        ZetAudioBandTables t;
        ZetAudioBandTablesBuild(&t, bands);
        const uint32_t half = t.end[bands - 1]; // N/2
        EXPECT_EQ(half, bands == 32 ? 128u : bands == 48 ? 256u : 512u);
        // The -1 fill marks the bins that spreading must leave alone: 0, 1 and N/2 lie outside the
        // bands.
        std::vector<float> values(bands), bins(half + 1, -1.0f);
        for (uint32_t b = 0; b < bands; ++b)
            values[b] = (float)t.centre[b]; // a line through the centres spreads to j itself
        ZetAudioBandSpread(&t, values.data(), bins.data());
        EXPECT_EQ(bins[0], -1.0f);
        EXPECT_EQ(bins[1], -1.0f);
        EXPECT_EQ(bins[half], -1.0f);
        // Bin 2 lies below the first centre, 3, so it takes band 0's value unchanged.
        EXPECT_EQ(bins[2], 3.0f);
        for (uint32_t j = 3; j <= t.centre[bands - 1]; ++j)
            EXPECT_NEAR(bins[j], (float)j, 1e-4f) << j;
        for (uint32_t j = t.centre[bands - 1]; j < half; ++j)
            EXPECT_EQ(bins[j], (float)t.centre[bands - 1]) << j;
    }
}

// The second half continues the sine a quarter turn on, so w[s + i] is the cosine of w[i]'s angle
// and the squares add to 1.
TEST(AudioFrequencyDomain, SineWindowHalvesSumToOneInPower) {
    for (uint32_t s : {80u, 441u, 480u}) {
        std::vector<float> w(2 * s + 1);
        ZetAudioSineWindowBuild(w.data(), 2 * s);
        for (uint32_t i = 0; i < s; ++i)
            EXPECT_NEAR(w[i] * w[i] + w[s + i] * w[s + i], 1.0f, 1e-6f);
        EXPECT_NEAR(w[0], std::sin(M_PI * 0.5 / (2 * s)), 1e-7);
    }
}
