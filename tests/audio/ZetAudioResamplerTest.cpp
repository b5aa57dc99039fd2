// Sample-rate converter: tables against numpy, filter set-up numbers, block
// independence, and signal quality measured on sines (SINAD by a least-squares
// fit of the known tone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Os/ZetCpu.h"
#include "audio/ZetAudioInternal.h"
#include "audio/ZetAudioResampler.h"
#include "audio/ZetAudioSupport.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToneFit.h"
#include "support/ZetWavFile.h"

namespace {

using ZetAudioTest::RunTool;
using ZetAudioTest::ScratchDir;

// One call over the whole input; output sized generously.
std::vector<int16_t> Convert(ZetAudioResampler *r, const std::vector<int16_t> &in, uint32_t inRate, uint32_t outRate,
                             uint32_t channels) {
    // Rates and lengths count frames, one sample for each channel, while the vector counts single
    // samples.
    const uint32_t frames = (uint32_t)(in.size() / channels);
    // The product is taken in 64 bits: 96000 frames going to 88200 Hz make 8467200000, more than
    // 32 bits hold. The 2 extra frames cover rounding and what earlier calls left pending.
    std::vector<int16_t> out(((uint64_t)frames * outRate / inRate + 2) * channels);
    uint32_t bytes = 0;
    // EXPECT and not ASSERT, since a function that returns a value cannot use the fatal form. The
    // converter reports its output in bytes, at 2 bytes for each sample.
    EXPECT_TRUE(ZetAudioResamplerProcess(r, in.data(), inRate, out.data(), outRate, &bytes, frames, 2, channels));
    out.resize(bytes / 2);
    return out;
}

// The skipped start holds the filter's run-in. The vector must be longer than skip, or the
// unsigned difference wraps and the mean is meaningless.
double RmsAfter(const std::vector<int16_t> &y, size_t skip) {
    double sum = 0;
    for (size_t n = skip; n < y.size(); ++n)
        sum += (double)y[n] * y[n];
    return std::sqrt(sum / (double)(y.size() - skip));
}

struct RatePair {
    uint32_t in, out;
};
// Ratios down and up, whole and fractional, shared by the sine test and the comparison of filters.
const RatePair kPairs[] = {{48000, 32000}, {44100, 32000}, {32000, 8000},
                           {16000, 48000}, {8000, 32000},  {96000, 88200}};

} // namespace

TEST(AudioResampler, TablesEqualNumpysEvaluationOfTheFormula) {
    ZET_TEST_PEER_FIND(python, kZetTestNumpy);
    int status;
    std::istringstream lines(RunTool(python, {std::string(ZET_TESTS_DIR) + "/audio/resampler_tables_numpy.py"}, &status));
    ASSERT_EQ(status, 0) << "numpy script failed";
    std::string line;
    int level = 0;
    // One line of output for each level, in rising order.
    while (std::getline(lines, line)) {
        // rfind with position 0 matches only at the start of the line; such a line ends the test
        // and is shown in the message.
        ASSERT_NE(line.rfind("tie", 0), 0u) << line;
        // Guards the table index below against more lines than there are levels.
        ASSERT_LT(level, ZET_AUDIO_RESAMPLER_LEVELS);
        std::istringstream values(line);
        int value, j = 0, mismatches = 0;
        while (values >> value) {
            // Level L has 512 * (L + 1) entries: 512 at level 0 and 8192 at level 15.
            ASSERT_LT(j, 512 * (level + 1));
            // Mismatches are counted and not asserted one by one, so a wrong level gives one
            // number and not thousands of messages.
            mismatches += kZetAudioResamplerTables[level][j++] != value;
        }
        EXPECT_EQ(j, 512 * (level + 1)) << "level " << level;
        EXPECT_EQ(mismatches, 0) << "level " << level;
        ++level;
    }
    EXPECT_EQ(level, ZET_AUDIO_RESAMPLER_LEVELS);

    // The double-precision generator makes the level-15 table; the fixed-point one comes close.
    std::vector<int16_t> generated(8192), fixed(8192);
    char *printed = nullptr;
    size_t length = 0;
    // A stream that writes to memory; its buffer and length can be relied on only after a flush or
    // close, so the close comes before the text is read.
    FILE *out = open_memstream(&printed, &length);
    ZetAudioResamplerGenerateTable(generated.data(), out);
    fclose(out);
    // The first 40 characters: the 25 of the size line with its line break, then two entries.
    EXPECT_EQ(std::string(printed, 40), "windowSize:         8192\n 32767,  32767,");
    // The stream's buffer was allocated for the caller, who frees it.
    free(printed);
    ZetAudioResamplerGenerateTableFixed(fixed.data());
    int worst = 0;
    for (int j = 0; j < 8192; ++j) {
        EXPECT_EQ(generated[j], kZetAudioResamplerTables[15][j]) << j;
        worst = std::max(worst, std::abs(fixed[j] - generated[j]));
    }
    // At most 16 steps apart on a scale that reaches 32767.
    EXPECT_LE(worst, 16);
}

TEST(AudioResampler, WindowsAndHelpers) {
    const struct {
        // Position within the window from 0 to 1, and the expected height of both window shapes
        // there; they peak in the middle.
        double t, blackmanHarris, hann;
    } windows[] = {{0, 0.00006, 0}, {0.25, 0.21747, 0.5}, {0.5, 1.0, 1.0}, {0.75, 0.21747, 0.5}};
    for (const auto &w : windows) {
        EXPECT_NEAR(ZetAudioResamplerWindow(w.t), w.blackmanHarris, 1e-5) << w.t;
        EXPECT_NEAR(ZetAudioResamplerWindowHann(w.t), w.hann, 1e-12) << w.t;
        // The fixed-point form takes the position in 65536ths and answers in 32768ths: 0.25 goes
        // in as 16384 and comes out near 7126.
        EXPECT_NEAR(ZetAudioResamplerWindowFixed((uint32_t)(w.t * 65536)), 32768 * w.blackmanHarris, 3) << w.t;
    }
    EXPECT_EQ(ZetAudioResamplerGcd(44100, 32000), 100u);
    // With zero as one argument the other is the answer.
    EXPECT_EQ(ZetAudioResamplerGcd(7, 0), 7u);
    const struct {
        // Reducing is not a division by the greatest common divisor: 96000 and 88200 share 600 but
        // are only divided by 3, and 48000 and 44100 share 300 but stay as they are.
        uint32_t in, out, reducedIn, reducedOut;
    } reductions[] = {{96000, 88200, 32000, 29400}, {48000, 44100, 48000, 44100}, {192000, 8000, 48000, 2000},
                      {65536, 1000, 32768, 500}};
    for (const auto &r : reductions) {
        // The rates are reduced in place, so copies keep the row intact for the messages.
        uint32_t in = r.in, out = r.out;
        ZetAudioResamplerReduceRates(&in, &out);
        EXPECT_EQ(in, r.reducedIn) << r.in << " -> " << r.out;
        EXPECT_EQ(out, r.reducedOut) << r.in << " -> " << r.out;
    }
}

TEST(AudioResampler, SetUpNumbersForKnownRatePairs) {
    ZetTestAllocator allocator;
    const struct {
        uint32_t in, out;
        // In each row the zero crossings are the quality plus one. Taps grow with the step down in
        // rate: 38 at equal rates, 151 at four times down. Cache entries are the reduced output
        // rate raised to a power of two: 44100 to 32000 reduces to 441 and 320, hence 512, and
        // 8000 to 48000 has 6, hence 8.
        int32_t quality, zeroCrossings, cutoff, taps, cacheEntries;
    } cases[] = {
        {32000, 8000, 15, 16, 13920, 151, 1},  {8000, 8000, 15, 16, 13920, 38, 1},
        {44100, 32000, 15, 16, 13920, 52, 512}, {8000, 48000, 0, 1, 8704, 4, 8},
        {16000, 8000, 1, 2, 10240, 13, 1},      {96000, 88200, 15, 16, 13920, 41, 256},
    };
    for (const auto &c : cases) {
        ZetAudioResampler r;
        ASSERT_NE(ZetAudioResamplerConstructWithQuality(&r, c.quality, allocator), nullptr);
        // The steepest row yields six times the input, 2880 samples; the factor 7 leaves room.
        std::vector<int16_t> in(480, 0), out(480 * 7);
        uint32_t bytes = 1;
        // The constructor is given no rates, so the filter numbers can only exist after a first
        // conversion, even one of silence.
        ASSERT_TRUE(ZetAudioResamplerProcess(&r, in.data(), c.in, out.data(), c.out, &bytes, 480, 2, 1));
        EXPECT_EQ(r.zeroCrossings, c.zeroCrossings) << c.in << " -> " << c.out;
        EXPECT_EQ(r.cutoff, c.cutoff) << c.in << " -> " << c.out;
        EXPECT_EQ(r.numTaps, c.taps) << c.in << " -> " << c.out;
        EXPECT_EQ(r.halfTaps, c.taps / 2);
        EXPECT_EQ(r.cacheEntries, c.cacheEntries) << c.in << " -> " << c.out;
        // A cached coefficient set may be padded past its taps, but stays under twice their
        // number.
        EXPECT_GE(r.cacheEntryLength, r.numTaps);
        EXPECT_LT(r.cacheEntryLength, 2 * r.numTaps);
        ZetAudioResamplerDestruct(&r);
    }
}

TEST(AudioResampler, RefusedConversionsReportZeroBytes) {
    ZetTestAllocator allocator;
    // Large enough for 480 frames of nine channels, so the size of the input is not what gets the
    // call refused.
    std::vector<int16_t> in(9 * 480, 100), out(9 * 480 * 50);
    const struct {
        const char *name;
        uint32_t inRate, outRate, bytesPerSample, channels;
    } cases[] = {
        {"9 channels", 16000, 8000, 2, 9}, {"0 channels", 16000, 8000, 2, 0},
        {"1809 taps", 48000, 1000, 2, 1},  {"3-byte samples", 16000, 8000, 3, 1},
        {"input rate 0", 0, 8000, 2, 1},   {"output rate 0", 8000, 0, 2, 1},
        {"2049 phases", 2049, 2048 * 2049, 2, 1},
    };
    for (const auto &c : cases) {
        ZetAudioResampler r;
        ZetAudioResamplerConstruct(&r, allocator);
        // Preset to a value that no refusal would leave, so the zero must have been written by the
        // call.
        uint32_t bytes = 12345;
        EXPECT_FALSE(ZetAudioResamplerProcess(&r, in.data(), c.inRate, out.data(), c.outRate, &bytes, 480,
                                              c.bytesPerSample, c.channels))
            << c.name;
        EXPECT_EQ(bytes, 0u) << c.name;
        // A refused set-up must not count as done, or a later call would run with half-made
        // numbers.
        EXPECT_FALSE(r.initialised) << c.name;
        ZetAudioResamplerDestruct(&r);
        // The constructor that takes rates must refuse the same cases. It returns null, so no
        // destruct follows, and the block count shows that nothing remained.
        EXPECT_EQ(ZetAudioResamplerConstructForRates(&r, c.inRate, c.outRate, c.bytesPerSample, c.channels, allocator),
                  nullptr)
            << c.name;
        EXPECT_EQ(allocator.liveBlocks(), 0u) << c.name;
    }
    // After a stereo start, a mono call is refused.
    ZetAudioResampler r;
    ASSERT_NE(ZetAudioResamplerConstructForRates(&r, 16000, 8000, 2, 2, allocator), nullptr);
    uint32_t bytes = 1;
    // Two channels were fixed when the converter was set up; asking for one now is refused with
    // zero bytes.
    EXPECT_FALSE(ZetAudioResamplerProcess(&r, in.data(), 16000, out.data(), 8000, &bytes, 480, 2, 1));
    EXPECT_EQ(bytes, 0u);
    // The next call asks for a new output rate and needs memory for it, which this makes fail.
    allocator.failNext(1);
    EXPECT_FALSE(ZetAudioResamplerProcess(&r, in.data(), 16000, out.data(), 32000, &bytes, 480, 2, 2));
    // After the failed change the old conversion still works: 480 frames at half the rate are 240,
    // times 2 channels and 2 bytes.
    EXPECT_TRUE(ZetAudioResamplerProcess(&r, in.data(), 16000, out.data(), 8000, &bytes, 480, 2, 2));
    EXPECT_EQ(bytes, 240u * 2 * 2);
    ZetAudioResamplerDestruct(&r);
    // Without an allocator construction is refused.
    EXPECT_EQ(ZetAudioResamplerConstruct(&r, nullptr), nullptr);
}

TEST(AudioResampler, EqualRatesDelayByTheFilterHalf) {
    ZetTestAllocator allocator;
    for (uint32_t channels : {1u, 2u}) {
        ZetAudioResampler r;
        ASSERT_NE(ZetAudioResamplerConstructForRates(&r, 8000, 8000, 2, channels, allocator), nullptr);
        // 38 taps give 38 - 19 = 19 frames; for an odd number the larger half would count.
        const int32_t delay = r.numTaps - r.numTaps / 2;
        EXPECT_EQ(delay, 19);
        std::mt19937 random(5);
        std::vector<int16_t> in(1000 * channels);
        for (auto &s : in)
            s = (int16_t)random();
        const std::vector<int16_t> out = Convert(&r, in, 8000, 8000, channels);
        ASSERT_EQ(out.size(), in.size());
        // Samples are interleaved, so 19 frames are 38 values in stereo. The first ones are the
        // silence that the converter was primed with; after them the input returns bit for bit.
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i < delay * channels ? 0 : in[i - delay * channels]) << i;
        ZetAudioResamplerDestruct(&r);
    }
}

TEST(AudioResampler, PrimedConverterIsOneThatConvertedSilence) {
    // Set up for rates, a converter stands where converting 1024 silent frames
    // leaves it: the same state and counters, and the same output after.
    ZetTestAllocator allocator;
    // Ratios up, down and equal, in one and two channels and with both sample widths.
    const struct {
        uint32_t inRate, outRate, bytesPerSample, channels;
    } cases[] = {{16000, 48000, 2, 1}, {48000, 32000, 2, 2}, {8000, 8000, 2, 1},  {44100, 48000, 4, 1},
                 {48000, 44100, 4, 2}, {8000, 44100, 2, 1},  {48000, 8000, 2, 1}, {16000, 48000, 4, 1}};
    std::mt19937 random(3);
    for (const auto &c : cases) {
        ZetAudioResampler primed, converted;
        ASSERT_NE(ZetAudioResamplerConstructForRates(&primed, c.inRate, c.outRate, c.bytesPerSample, c.channels,
                                                     allocator),
                  nullptr);
        // The plain constructor does not prime, so this one has to convert its silence itself.
        ZetAudioResamplerConstruct(&converted, allocator);
        // Sized in 32-bit elements, which covers 4-byte samples; with 2-byte samples only half of
        // the bytes are used.
        std::vector<int32_t> silence(1024 * c.channels), out(((size_t)1024 * c.outRate / c.inRate + 2) * c.channels);
        uint32_t bytes = 0;
        ASSERT_TRUE(ZetAudioResamplerProcess(&converted, silence.data(), c.inRate, out.data(), c.outRate, &bytes, 1024,
                                             c.bytesPerSample, c.channels));
        const std::string name = std::to_string(c.inRate) + " -> " + std::to_string(c.outRate) + " x" +
                                 std::to_string(c.channels) + " " + std::to_string(c.bytesPerSample) + " bytes";
        // Counters are compared as well as positions, so priming has to account for its outputs,
        // cache hits and misses just as a real call does.
        EXPECT_EQ(primed.time, converted.time) << name;
        EXPECT_EQ(primed.previousTime, converted.previousTime) << name;
        EXPECT_EQ(primed.writeIndex, converted.writeIndex) << name;
        EXPECT_EQ(primed.outputsComputed, converted.outputsComputed) << name;
        EXPECT_EQ(primed.cacheHits, converted.cacheHits) << name;
        EXPECT_EQ(primed.cacheMisses, converted.cacheMisses) << name;
        EXPECT_EQ(primed.framesDropped, converted.framesDropped) << name;
        EXPECT_EQ(primed.framesRepeated, converted.framesRepeated) << name;
        EXPECT_EQ(primed.narrowSums, converted.narrowSums) << name;
        // The whole history array is compared, including parts that the current filter may not
        // read.
        EXPECT_EQ(memcmp(primed.history, converted.history, sizeof primed.history), 0) << name;
        std::vector<int16_t> in(777 * c.channels);
        for (auto &v : in)
            v = (int16_t)random();
        // Convert passes 2-byte samples even where the set-up was for 4, so this also shows that
        // the sample width may change between calls.
        EXPECT_EQ(Convert(&primed, in, c.inRate, c.outRate, c.channels),
                  Convert(&converted, in, c.inRate, c.outRate, c.channels))
            << name;
        ZetAudioResamplerDestruct(&primed);
        ZetAudioResamplerDestruct(&converted);
    }
}

TEST(AudioResampler, AnySplitIntoBlocksGivesTheOutputOfOneCall) {
    ZetTestAllocator allocator;
    const std::vector<int16_t> first = ZetToneFitSine(997, 44100, 12000, 44100, 2);
    const std::vector<int16_t> second = ZetToneFitSine(3001, 44100, 9000, 22050, 2);
    // One call per output rate, with the rate changing in between.
    ZetAudioResampler whole;
    ASSERT_NE(ZetAudioResamplerConstructForRates(&whole, 44100, 32000, 2, 2, allocator), nullptr);
    std::vector<int16_t> expected = Convert(&whole, first, 44100, 32000, 2);
    // The same converter goes on at another output rate, so its history has to survive the change
    // of filter.
    const std::vector<int16_t> tail = Convert(&whole, second, 44100, 16000, 2);
    expected.insert(expected.end(), tail.begin(), tail.end());

    std::mt19937 random(11);
    for (int trial = 0; trial < 4; ++trial) {
        ZetAudioResampler split;
        ASSERT_NE(ZetAudioResamplerConstructForRates(&split, 44100, 32000, 2, 2, allocator), nullptr);
        std::vector<int16_t> got;
        for (const auto *part : {&first, &second}) {
            // The part is known by its address: the first goes to 32000 Hz, the second to 16000
            // Hz, as in the reference.
            const uint32_t rate = part == &first ? 32000 : 16000;
            for (size_t at = 0; at < part->size();) {
                // Between 0 and 699 frames, cut to what is left. A block of 0 frames can occur; it
                // must succeed and add nothing.
                const size_t frames = std::min<size_t>(random() % 700, (part->size() - at) / 2);
                const std::vector<int16_t> block(part->begin() + at, part->begin() + at + 2 * frames);
                const std::vector<int16_t> out = Convert(&split, block, 44100, rate, 2);
                got.insert(got.end(), out.begin(), out.end());
                // Counts samples and not frames, so each stereo frame moves it by 2.
                at += 2 * frames;
            }
        }
        ASSERT_EQ(got, expected) << "trial " << trial;
        // A copy taken now continues exactly as its original.
        ZetAudioResampler copy;
        ZetAudioResamplerConstructCopy(&copy, &split);
        // Both start from the same state. Converting with one must not move the other, so the copy
        // needs a history and cache of its own.
        EXPECT_EQ(Convert(&copy, first, 44100, 16000, 2), Convert(&split, first, 44100, 16000, 2));
        ZetAudioResampler assigned;
        // An assignment needs a constructed target, while the copy above was made in raw storage.
        ZetAudioResamplerConstruct(&assigned, allocator);
        ZetAudioResamplerAssign(&assigned, &split);
        // A third output rate, so both must also make new coefficients from what was assigned.
        EXPECT_EQ(Convert(&assigned, second, 44100, 48000, 2), Convert(&split, second, 44100, 48000, 2));
        ZetAudioResamplerDestruct(&assigned);
        ZetAudioResamplerDestruct(&copy);
        ZetAudioResamplerDestruct(&split);
    }
    ZetAudioResamplerDestruct(&whole);
}

TEST(AudioResampler, SineKeepsItsSinadAcrossRatePairs) {
    ZetTestAllocator allocator;
    for (const auto &p : kPairs) {
        ZetAudioResampler r;
        ASSERT_NE(ZetAudioResamplerConstructForRates(&r, p.in, p.out, 2, 1, allocator), nullptr);
        // One second of 1 kHz at half of full scale, which leaves headroom for overshoot.
        const std::vector<int16_t> out = Convert(&r, ZetToneFitSine(1000, p.in, 16384, p.in), p.in, p.out, 1);
        // The first 2000 outputs are left out, so the onset of the tone does not count as
        // distortion.
        const ZetToneFit fit = ZetToneFitMeasure(out, 2000, 1000, p.out);
        EXPECT_GE(fit.sinadDb, 72.0) << p.in << " -> " << p.out;
        // Within 1.2 %, about 197 steps.
        EXPECT_NEAR(fit.amplitude, 16384, 16384 * 0.012) << p.in << " -> " << p.out;
        ZetAudioResamplerDestruct(&r);
    }
}

TEST(AudioResampler, PassBandEdgeAndStopBandAt48000To32000) {
    ZetTestAllocator allocator;
    const struct {
        double frequency;
        // The gain must lie between these: 10 kHz passes unchanged, while 14 kHz is already on the
        // slope of the filter.
        double lowDb, highDb;
    } tones[] = {{10000, -0.1, 0.1}, {14000, -11, -8}};
    for (const auto &t : tones) {
        ZetAudioResampler r;
        ASSERT_NE(ZetAudioResamplerConstructForRates(&r, 48000, 32000, 2, 1, allocator), nullptr);
        const std::vector<int16_t> out = Convert(&r, ZetToneFitSine(t.frequency, 48000, 16384, 48000), 48000, 32000, 1);
        // A ratio of amplitudes, hence the factor 20.
        const double db = 20 * std::log10(ZetToneFitMeasure(out, 2000, t.frequency, 32000).amplitude / 16384);
        EXPECT_GE(db, t.lowDb) << t.frequency;
        EXPECT_LE(db, t.highDb) << t.frequency;
        ZetAudioResamplerDestruct(&r);
    }
    // 18 kHz has no place below 16 kHz: what comes out is its alias and noise.
    ZetAudioResampler r;
    ASSERT_NE(ZetAudioResamplerConstructForRates(&r, 48000, 32000, 2, 1, allocator), nullptr);
    const std::vector<int16_t> out = Convert(&r, ZetToneFitSine(18000, 48000, 16384, 48000), 48000, 32000, 1);
    // Measured over everything that comes out, because what is left of the tone would lie at 32000
    // - 18000 = 14000 Hz and a fit at 18 kHz would miss it. Dividing by the square root of 2 turns
    // the sine's amplitude into its RMS.
    EXPECT_LE(20 * std::log10(RmsAfter(out, 2000) / (16384 / std::sqrt(2.0))), -75.0);
    ZetAudioResamplerDestruct(&r);
}

TEST(AudioResampler, WideSamplesAndTheUncachedVariantAgreeWithTheCachedPath) {
    ZetTestAllocator allocator;
    const std::vector<int16_t> in = ZetToneFitSine(440, 48000, 20000, 4800);
    // The same input goes through 2-byte samples, 4-byte samples and the direct form, each with
    // its own state.
    ZetAudioResampler narrow, wide, direct;
    ASSERT_NE(ZetAudioResamplerConstructForRates(&narrow, 48000, 32000, 2, 1, allocator), nullptr);
    ASSERT_NE(ZetAudioResamplerConstructForRates(&wide, 48000, 32000, 4, 1, allocator), nullptr);
    ASSERT_NE(ZetAudioResamplerConstructForRates(&direct, 48000, 32000, 2, 1, allocator), nullptr);
    for (size_t at = 0; at < in.size(); at += 480) {
        const std::vector<int16_t> block(in.begin() + at, in.begin() + at + 480);
        const std::vector<int16_t> expected = Convert(&narrow, block, 48000, 32000, 1);
        // Exactly two thirds of 480 for every block; the primed start leaves no odd frame over.
        ASSERT_EQ(expected.size(), 320u);

        std::vector<int32_t> wideIn(480), wideOut(400);
        // The narrow sample sits in the upper half and 1234 in the lower. The expected output has
        // a zero lower half, so the converter works on the upper 16 bits alone.
        for (size_t i = 0; i < 480; ++i)
            wideIn[i] = block[i] * 65536 + 1234;
        uint32_t bytes = 0;
        ASSERT_TRUE(ZetAudioResamplerProcess(&wide, wideIn.data(), 48000, wideOut.data(), 32000, &bytes, 480, 4, 1));
        ASSERT_EQ(bytes, 320u * 4);
        for (size_t i = 0; i < 320; ++i)
            ASSERT_EQ(wideOut[i], expected[i] * 65536) << i;

        // Asked before the block is processed, since the answer depends on the converter's current
        // position.
        EXPECT_EQ(ZetAudioResamplerPendingOutputs(&direct, 480), 320u);
        std::vector<int16_t> directOut(400);
        // This call is given no rates and uses those of the construction.
        ASSERT_EQ(ZetAudioResamplerProcessDirect(&direct, block.data(), 480, directOut.data()), 320u);
        // Cuts the spare room so the vectors can be compared whole.
        directOut.resize(320);
        ASSERT_EQ(directOut, expected);
    }
    // The ratio reduces to 3 to 2, so a few coefficient sets return again and again and most
    // lookups must hit.
    EXPECT_GT(narrow.cacheHits, narrow.cacheMisses);
    // Each output makes exactly one lookup, those of the priming included.
    EXPECT_EQ(narrow.outputsComputed, narrow.cacheHits + narrow.cacheMisses);
    ZetAudioResamplerDestruct(&narrow);
    ZetAudioResamplerDestruct(&wide);
    ZetAudioResamplerDestruct(&direct);
}

using FilterKernel = void (*)(const int16_t *, const int16_t *, int32_t, int32_t, int32_t *);
struct VectorFilter {
    const char *name;
    // Arguments are window, coefficients, taps, channels and the sums, one for each channel.
    FilterKernel kernel;
};

// The vector forms this processor can run.
std::vector<VectorFilter> VectorFilters() {
    std::vector<VectorFilter> filters = {{"sse2", ZetAudioResamplerFilterSse2}};
    // Running AVX2 instructions on a processor without them would end the process, so the entry is
    // added only after the check.
    if (ZetProcessorHasAvx2())
        filters.push_back({"avx2", ZetAudioResamplerFilterAvx2});
    return filters;
}

TEST(AudioResampler, VectorFiltersEqualThePlainOneAtFullScale) {
    // Full-scale samples against the largest coefficients the converter makes
    // (below 2^14), lengths around every block and tail size.
    std::mt19937 random(5);
    std::vector<int16_t> window(2 * 1024), coefficients(1024);
    // Tap counts sit just below, on and above multiples of 8 and 16, so whole blocks, tails and
    // tails alone are all used.
    for (int32_t taps : {1, 4, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 38, 57, 151, 1023, 1024}) {
        for (int32_t channels : {1, 2}) {
            // In pattern 0 each product is 32767 * 16383 = 536821761. Four fit a signed 32-bit sum
            // and a fifth overflows it, so the filters must add in more width than that.
            for (int pattern = 0; pattern < 4; ++pattern) {
                // 0: all at the top, 1: signs matched (the largest sums), 2, 3: random.
                for (size_t i = 0; i < coefficients.size(); ++i)
                    coefficients[i] = pattern == 0 ? 16383
                                      : pattern == 1 ? (i % 3 == 0 ? -16383 : 16383)
                                                     : (int16_t)((int32_t)(random() % 32767) - 16383);
                for (size_t k = 0; k < window.size(); ++k) {
                    // The window is interleaved, so k / channels is the tap that sample k meets;
                    // in stereo samples 6 and 7 both meet coefficient 3.
                    const int16_t c = coefficients[k / channels % coefficients.size()];
                    window[k] = pattern == 0 ? 32767 : pattern == 1 ? (c < 0 ? -32768 : 32767) : (int16_t)random();
                }
                int32_t expected[2], got[2];
                // The plain form is the reference for each vector form.
                ZetAudioResamplerFilterPlain(window.data(), coefficients.data(), taps, channels, expected);
                for (const auto &f : VectorFilters()) {
                    f.kernel(window.data(), coefficients.data(), taps, channels, got);
                    for (int32_t ch = 0; ch < channels; ++ch)
                        ASSERT_EQ(got[ch], expected[ch]) << f.name << " taps " << taps << " pattern " << pattern;
                }
            }
        }
    }
}

TEST(AudioResampler, NarrowFilterEqualsThePlainOneUpToItsBound) {
    // Coefficient magnitudes summing to just below the bound against full-scale
    // samples of matched sign (the largest sums either way), and random ones.
    if (!ZetProcessorHasAvx2())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 random(9);
    std::vector<int16_t> window(1024), coefficients(1024);
    for (int32_t taps : {1, 15, 16, 17, 31, 32, 33, 37, 56, 57, 64, 151, 1024}) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            // What the remaining coefficients may still use up. Starting one below the bound keeps
            // the sum of magnitudes under it in every pattern.
            int32_t left = ZET_AUDIO_RESAMPLER_NARROW_SUM - 1;
            for (int32_t i = 0; i < taps; ++i) {
                // An even share of what is left, held to the largest coefficient; with a single
                // tap that limit keeps it from taking the whole budget.
                const int32_t share = std::min<int32_t>(left / (taps - i), 16383);
                const int32_t magnitude = pattern == 3 ? (int32_t)(random() % (share + 1)) : share;
                // Signs by pattern: 0 all positive, 1 every third negative, 2 and 3 at random.
                const bool negative = pattern == 1 ? i % 3 == 0 : pattern >= 2 && random() % 2 == 0;
                coefficients[i] = (int16_t)(negative ? -magnitude : magnitude);
                // Takes off what was really used, so when a random magnitude falls short the rest
                // goes to later taps.
                left -= magnitude;
            }
            for (int32_t i = 0; i < taps; ++i) {
                // Pattern 0 sets positive coefficients against -32768, for the most negative sum.
                // Patterns 1 and 2 match the signs, so each product is positive or zero and the
                // sum is as large as it can be.
                const bool down = pattern == 0 ? true : coefficients[i] < 0;
                window[i] = pattern == 3 ? (int16_t)random() : down ? (int16_t)-32768 : (int16_t)32767;
            }
            int32_t expected = 0, got = 0;
            ZetAudioResamplerFilterPlain(window.data(), coefficients.data(), taps, 1, &expected);
            ZetAudioResamplerFilterAvx2Narrow(window.data(), coefficients.data(), taps, 1, &got);
            ASSERT_EQ(got, expected) << "taps " << taps << " pattern " << pattern;
        }
    }
}

TEST(AudioResampler, BatchFilterEqualsThePlainOnePerOutput) {
    // Outputs of one batch read overlapping windows and different coefficient
    // sets, the extremes of the narrow bound among them; batch sizes around
    // the eight outputs reduced together.
    if (!ZetProcessorHasAvx2())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 random(23);
    // The furthest output of a batch starts at most 63 * 3 + 3 = 192 samples in; with 1024 taps
    // that stays well inside 4096.
    std::vector<int16_t> window(4096);
    for (auto &v : window)
        v = (int16_t)random();
    for (int32_t taps : {1, 15, 16, 17, 31, 32, 33, 38, 48, 64, 151, 1024}) {
        std::vector<std::vector<int16_t>> sets(5, std::vector<int16_t>(taps));
        for (int32_t i = 0; i < taps; ++i) {
            // An equal part of the bound for each tap, so every set below stays under it whatever
            // its signs.
            const int16_t share = (int16_t)std::min<int32_t>((ZET_AUDIO_RESAMPLER_NARROW_SUM - 1) / taps, 16383);
            sets[0][i] = share;
            sets[1][i] = i % 2 == 0 ? share : (int16_t)-share;
            // The remainder lies in 0 to 2 * share, so the coefficient lies between -share and
            // share.
            for (size_t k = 2; k < sets.size(); ++k)
                sets[k][i] = (int16_t)((int32_t)(random() % (2 * share + 1)) - share);
        }
        // The first output of each batch: full scale against the largest coefficients.
        std::fill(window.begin(), window.begin() + taps, (int16_t)32767);
        for (int32_t count : {1, 7, 8, 9, 17, 64}) {
            std::vector<const int16_t *> windows(count), coefficients(count);
            // Preset to -1, so an output that the batch filter does not write is likely to stand
            // out.
            std::vector<int32_t> expected(count), got(count, -1);
            for (int32_t k = 0; k < count; ++k) {
                // Starts move on by 3 samples and a random 0 to 3, so neighbours overlap and are
                // mostly unaligned. Output 0 takes the full-scale stretch.
                windows[k] = window.data() + (k == 0 ? 0 : k * 3 + (int32_t)(random() % 4));
                // The five sets take turns, so outputs reduced together use different
                // coefficients; output 0 always gets the all-positive set.
                coefficients[k] = sets[k % sets.size()].data();
                ZetAudioResamplerFilterPlain(windows[k], coefficients[k], taps, 1, &expected[k]);
            }
            ZetAudioResamplerFilterBatchAvx2Narrow(windows.data(), coefficients.data(), count, taps, got.data());
            ASSERT_EQ(got, expected) << "taps " << taps << " count " << count;
        }
    }
}

TEST(AudioResampler, ConversionsAreTheSameWithEitherFilter) {
    ZetTestAllocator allocator;
    std::mt19937 random(17);
    std::vector<int16_t> in(6000);
    for (auto &v : in)
        v = (int16_t)random();
    auto convert = [&](ZetBool sse2, ZetBool avx2, int32_t quality, const RatePair &p) {
        // The choice of filter is shared by all converters, so it is made before this one is built
        // and restored at the end of the test.
        ZetAudioSelectResamplerFilter(sse2, avx2);
        ZetAudioResampler r;
        ZetAudioResamplerConstructWithQuality(&r, quality, allocator);
        std::vector<int16_t> out;
        // Ten blocks of 600, so that history and cache are carried across calls.
        for (size_t at = 0; at < in.size(); at += 600) {
            const std::vector<int16_t> block(in.begin() + at, in.begin() + at + 600);
            const std::vector<int16_t> part = Convert(&r, block, p.in, p.out, 1);
            out.insert(out.end(), part.begin(), part.end());
        }
        // Every phase the converter makes keeps its sums within 32 bits.
        EXPECT_EQ(r.narrowSums, ZET_TRUE) << "quality " << quality << " " << p.in << " -> " << p.out;
        ZetAudioResamplerDestruct(&r);
        return out;
    };
    // Where AVX2 is missing this is false, and the third conversion repeats the SSE2 one.
    const ZetBool avx2 = ZetProcessorHasAvx2();
    for (int32_t quality : {0, 3, 15}) {
        for (const auto &p : kPairs) {
            const std::vector<int16_t> plain = convert(ZET_FALSE, ZET_FALSE, quality, p);
            EXPECT_EQ(convert(ZET_TRUE, ZET_FALSE, quality, p), plain)
                << "sse2 quality " << quality << " " << p.in << " -> " << p.out;
            EXPECT_EQ(convert(ZET_TRUE, avx2, quality, p), plain)
                << "avx2 quality " << quality << " " << p.in << " -> " << p.out;
        }
    }
    // Puts back the filters that suit this processor, since later tests in the same process use
    // whatever is selected.
    ZetAudioSelectResamplerFilter(ZetProcessorHasSse2(), avx2);
}

TEST(AudioResampler, QualitySettings) {
    ZetTestAllocator allocator;
    EXPECT_EQ(ZetAudioResamplerGetDefaultQuality(), 15);
    // The setter answers with the quality now in force; 16 and -1 lie outside the range and leave
    // it at 15.
    EXPECT_EQ(ZetAudioResamplerSetDefaultQuality(16), 15);
    EXPECT_EQ(ZetAudioResamplerSetDefaultQuality(-1), 15);
    // This changes the default for the whole process, so it is set back to 15 further down.
    EXPECT_EQ(ZetAudioResamplerSetDefaultQuality(3), 3);
    ZetAudioResampler r;
    ZetAudioResamplerConstruct(&r, allocator);
    // -1 means that no quality has been chosen yet; the converter takes the default when it first
    // converts.
    EXPECT_EQ(ZetAudioResamplerGetQuality(&r), -1);
    std::vector<int16_t> in(160), out(480);
    uint32_t bytes;
    ASSERT_TRUE(ZetAudioResamplerProcess(&r, in.data(), 8000, out.data(), 16000, &bytes, 160, 2, 1));
    EXPECT_EQ(r.zeroCrossings, 4); // the default at the first call
    ZetAudioResamplerDestruct(&r);
    EXPECT_EQ(ZetAudioResamplerSetDefaultQuality(15), 15);
    ZetAudioResamplerConstructWithQuality(&r, 99, allocator);
    // A quality of 99 passed to the constructor ends as 15.
    EXPECT_EQ(ZetAudioResamplerGetQuality(&r), 15);
    EXPECT_EQ(ZetAudioResamplerGetQuality(nullptr), -1);
    // This converter never converted anything, and its destruct must cope with that.
    ZetAudioResamplerDestruct(&r);
}

TEST(AudioResampler, SpeechMatchesSoxVeryHighQualityConversion) {
    ZET_TEST_PEER_FIND(sox, kZetTestSox);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const RatePair pairs[] = {{48000, 32000}, {44100, 32000}, {32000, 8000}, {32000, 48000}};
    for (const auto &p : pairs) {
        const std::string speech = std::string(ZET_AUDIO_FIXTURE_DIR) + "/speech-" + std::to_string(p.in) + ".wav";
        ASSERT_TRUE(std::filesystem::exists(speech)) << speech << " is made by the ctest fixture audio.SpeechFixture";
        // Band-limited well inside both rates' bands, so both converters pass it whole.
        const std::string band = dir.file("band.wav");
        // 70 % of the lower rate's band: 32000 gives 16000 * 7 / 10 = 11200 Hz. The order matters,
        // as 7 / 10 on its own would be 0 in integers.
        const uint32_t edge = std::min(p.in, p.out) / 2 * 7 / 10;
        int status;
        // The -D option turns dither off, which would otherwise add noise to the comparison; a
        // frequency with a leading minus makes sinc a low-pass.
        RunTool(sox, {"-D", speech, band, "sinc", "-" + std::to_string(edge)}, &status);
        ASSERT_EQ(status, 0);
        ZetWav input;
        ASSERT_TRUE(ZetWavRead(band, &input));

        ZetTestAllocator allocator;
        ZetAudioResampler r;
        // Constructed without rates and so not primed, which is why the lag has to be searched for
        // below.
        ZetAudioResamplerConstruct(&r, allocator);
        const std::vector<int16_t> ours = Convert(&r, input.samples, p.in, p.out, 1);
        ZetAudioResamplerDestruct(&r);

        // Without priming the output lags by a whole number of input frames:
        // sox is given the same lag as leading silence, and the best one kept.
        double best = -1000;
        for (uint32_t lag = 0; lag <= 2; ++lag) {
            const std::string reference = dir.file("reference.wav");
            // The pad comes before the rate effect, so the lag is counted in input samples; -v
            // selects the very high quality setting.
            RunTool(sox, {"-D", band, "-r", std::to_string(p.out), reference, "pad", std::to_string(lag) + "s", "rate",
                      "-v"},
                &status);
            ASSERT_EQ(status, 0);
            ZetWav theirs;
            ASSERT_TRUE(ZetWavRead(reference, &theirs));
            const size_t n = std::min(ours.size(), theirs.samples.size());
            double signal = 0, noise = 0;
            // Leaves out 1000 samples at both ends, where the filters run in and out. Written as i
            // + 1000 < n because n - 1000 would wrap for a short file.
            for (size_t i = 1000; i + 1000 < n; ++i) {
                signal += (double)theirs.samples[i] * theirs.samples[i];
                // Taking the difference as noise counts every deviation from the reference, in
                // level and timing too.
                const double e = (double)ours[i] - theirs.samples[i];
                noise += e * e;
            }
            best = std::max(best, 10 * std::log10(signal / noise));
        }
        // Judged on the best lag only, since the other two compare shifted signals.
        EXPECT_GE(best, 55.0) << p.in << " -> " << p.out;
    }
}
