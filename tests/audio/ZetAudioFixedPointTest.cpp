// Fixed-point primitives against double-precision mathematics, over every
// input where the domain is 16 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/ZetAudioFixedPoint.h"

namespace {

// Measures the integer sine, logarithm and power-of-two routines against the C++ math library, and
// pins exact results for the smaller helpers. Phases are 16 bits with 65536 as one turn, so 16384
// is the positive peak. Logarithms and exponents carry 15 fractional bits, so an exponent of
// -32768 stands for -1, a halving.
constexpr double kTwoPi = 6.283185307179586;

} // namespace

TEST(AudioFixedPoint, Sin16StaysWithinTwoUnitsOfTheRoundedSineAtEveryPhase) {
    int worst = 0;
    // The counter is wider than the phase, since a uint16_t would wrap to 0 and never reach 65536.
    for (uint32_t p = 0; p < 65536; ++p) {
        const long expected = std::lround(32767.0 * std::sin(kTwoPi * p / 65536.0));
        worst = std::max(worst, (int)std::labs(ZetAudioSin16((uint16_t)p) - expected));
    }
    EXPECT_LE(worst, 2);
}

TEST(AudioFixedPoint, SineByTableStaysWithinTwoUnitsAtEveryPhase) {
    double worst = 0;
    for (int32_t p = -32768; p < 32768; ++p)
        worst = std::max(worst, std::fabs(ZetAudioSinTable((int16_t)p) - 32767.0 * std::sin(kTwoPi * p / 65536.0)));
    EXPECT_LE(worst, 2.0);
    EXPECT_EQ(ZetAudioSinTable(16384), 32767);
    EXPECT_EQ(ZetAudioSinTable(-16384), -32767);
    EXPECT_EQ(ZetAudioSinTable(-32768), 0);
}

TEST(AudioFixedPoint, ConstantTablesEqualTheirGenerators) {
    uint16_t generated[ZET_AUDIO_TABLE_SIZE];
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    ASSERT_NE(out, nullptr);
    ZetAudioLog2TableGenerate(generated, out);
    // The buffer and its length are settled only once the stream is flushed or closed, so the
    // close comes before text is read. The caller then frees the buffer.
    fclose(out);
    for (unsigned i = 0; i < ZET_AUDIO_TABLE_SIZE; ++i)
        EXPECT_EQ(generated[i], kZetAudioLog2Table[i]) << "log2 entry " << i;
    const std::string printed(text, length);
    free(text);
    EXPECT_EQ(printed.substr(0, 9), "0, 184, 3");
    EXPECT_EQ(printed.substr(printed.size() - 9), "32768, \n\n");

    ZetAudioExp2TableGenerate(generated, nullptr);
    for (unsigned i = 0; i < ZET_AUDIO_TABLE_SIZE; ++i)
        EXPECT_EQ(generated[i], kZetAudioExp2Table[i]) << "exp2 entry " << i;
    EXPECT_EQ(kZetAudioExp2Table[0], 32767);
    EXPECT_EQ(kZetAudioExp2Table[256], 16384);
    EXPECT_EQ(kZetAudioLog2Table[128], 19168); // 32768 * log2(1.5)
}

TEST(AudioFixedPoint, Log2RoundsUpToTheBitLengthAndTracksTheLogarithm) {
    for (int32_t x = 1; x < 32768; ++x) {
        const int32_t r = ZetAudioLog2((int16_t)x);
        // 0x7FFFF is 16 * 32768 - 1, so the shift gives 15 plus r rounded up to a whole power. For
        // x = 2, r = -458752 gives 65535 >> 15 = 1; an r one unit higher would give 2, so powers
        // of two leave no room upward.
        ASSERT_EQ((r + 0x7FFFF) >> 15, (int32_t)std::ceil(std::log2((double)x))) << "x = " << x;
        ASSERT_NEAR(r, 32768.0 * std::log2(x / 32768.0), 2.0) << "x = " << x;
        ASSERT_NEAR(ZetAudioLog2Coarse((int16_t)x), 32768.0 * std::log2(x / 32768.0), 32768 * 0.0861) << "x = " << x;
    }
}

// The table entry, the truncated interpolation and the added 1 stay within 2.5 units.
TEST(AudioFixedPoint, Exp2FollowsThePowerOfTwoBelowOne) {
    // The odd stride lands on different fractions from octave to octave. It ends at -2, so x = 0
    // is left to the known values below.
    for (int32_t x = -16 * 32768; x <= 0; x += 7) {
        const double exact = 32768.0 * std::exp2(x / 32768.0);
        ASSERT_NEAR(ZetAudioExp2(x), exact, 2.5) << "x = " << x;
        ASSERT_NEAR(ZetAudioExp2Coarse(x), exact, exact * 0.0615 + 1) << "x = " << x;
    }
}

TEST(AudioFixedPoint, SmallPrimitivesGiveTheirKnownValues) {
    EXPECT_EQ(ZetAudioAbsSat(-32768), 32767);
    EXPECT_EQ(ZetAudioAbsSat(-5), 5);
    EXPECT_EQ(ZetAudioAbsSat(32767), 32767);

    const struct {
        uint16_t x;
        int32_t bit;
    } bits[] = {{0, -1}, {1, 0}, {2, 1}, {255, 7}, {256, 8}, {0x4000, 14}, {0x8000, 15}, {0xFFFF, 15}};
    for (const auto &c : bits)
        EXPECT_EQ(ZetAudioHighestBit(c.x), c.bit) << c.x;

    // The result is minus the left shifts that fill the signed 16-bit range: 1 needs 14 to reach
    // 16384, and -2 needs 14 to reach -32768.
    const struct {
        int16_t x;
        int32_t shift;
    } shifts[] = {{16384, 0}, {32767, 0}, {1, -14}, {0, -15}, {-1, -15}, {-16385, 0}, {-32768, 0}, {-2, -14}};
    for (const auto &c : shifts) {
        EXPECT_EQ(ZetAudioNormShift(c.x), c.shift) << c.x;
        EXPECT_EQ(ZetAudioNormShiftNegated(c.x), -c.shift) << c.x;
    }

    // Q31 value times Q15 factor: 0.5 * 0.5, -0.5 * 0.5, 1 * (-1).
    EXPECT_EQ(ZetAudioMulQ15(1 << 30, 16384), 8192);
    EXPECT_EQ(ZetAudioMulQ15(-(1 << 30), 16384), -8192);
    EXPECT_EQ(ZetAudioMulQ15(INT32_MAX, -32768), -32768);

    EXPECT_EQ(ZetAudioInterpolateQ30(1 << 29, 100, 300), int64_t{200} << 30);
    EXPECT_EQ(ZetAudioInterpolateQ30(0, -7, 300), int64_t{-7} << 30);

    EXPECT_EQ(ZetAudioExp2(0), 32768);
    EXPECT_EQ(ZetAudioExp2(-32768), 16384);
    EXPECT_EQ(ZetAudioExp2Coarse(0), 32768);
    // The coarse form runs straight within an octave: 2^-0.5 becomes half of 1 + 0.5, so 0.75 *
    // 32768 = 24576, where the true value is about 23170.
    EXPECT_EQ(ZetAudioExp2Coarse(-16384), 24576);
    EXPECT_EQ(ZetAudioLog2Coarse(24576), -16384);
    EXPECT_EQ(ZetAudioLog2(16384), -32768);
}
