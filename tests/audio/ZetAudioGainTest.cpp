// Gain controls: the digital control's slew ladder and rate table, its
// behaviour around the target, silence, the peak limit and the voice flags;
// the system volume steering's steps and decisions, as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/ZetAudioAutoGain.h"
#include "audio/ZetAudioOldAgc.h"
#include "audio/ZetAudioSignals.h"
#include "audio/ZetAudioSupport.h"
#include "support/ZetLogCapture.h"

namespace {

using ZetAudioTest::Agc;
using ZetAudioTest::GainDb;

// A square wave of amplitude a: its rms is a exactly.
std::vector<int16_t> Square(size_t count, int16_t a, uint32_t channels = 1) {
    std::vector<int16_t> x(count);
    // The sign flips once per frame, not per sample: with two channels, samples 0 and 1 are +a,
    // and 2 and 3 are -a.
    for (size_t i = 0; i < count; ++i)
        x[i] = (i / channels) % 2 == 0 ? a : (int16_t)-a;
    return x;
}

// Every level at the square's rms, noise far below, past start-up.
void Settle(Agc &agc, int16_t amplitude, double offsetDb) {
    // Levels carry 16 fractional bits, so an amplitude of 20000 is stored as 20000 << 16.
    const uint64_t rms = (uint64_t)amplitude << 16;
    agc->slowLevel = agc->mediumLevel = agc->fastLevel = agc->backgroundLevel = rms;
    agc->noiseLevel = uint64_t{10} << 16;
    agc->subFramesAnalysed = 20;
    agc->slewReady = ZET_TRUE;
    agc->speechLevel = rms;
    // A positive offset puts the target below the speech level, so the gain has to fall; a
    // negative one asks for a rise. At 0.4 dB the level is about 1.047 times the target.
    agc->targetRms = (uint64_t)std::llround((double)rms / std::pow(10.0, offsetDb / 20.0));
    // The ratio is built from the speech level and the target, so it is set last. It has the
    // gain's 23 fractional bits: at an offset of 0 and unity gain it is exactly 1 << 23.
    agc->outputRatio = agc->speechLevel * agc->gain / agc->targetRms;
}

} // namespace

TEST(AudioOldAgc, LadderAndFloorRowsAtEveryRate) {
    ZetAudioTest::Module module(true);
    const struct {
        uint32_t rate;
        // The floor is a factor per sample with 30 fractional bits. 1073741824 is exactly 1, no
        // movement at all, while 1073754701 applied 48000 times adds up to about 5 dB in a second.
        uint64_t minFactor;
    } rows[] = {{48000, 1073754701}, {44100, 1073752126}, {32000, 1073749550}, {24000, 1073746975},
                {22050, 1073744399}, {16000, 1073741824}, {11025, 1073755840}, {8000, 1073753037}};
    for (const auto &row : rows) {
        Agc agc(row.rate, 1, row.rate / 100);
        ASSERT_TRUE(agc.ok()) << row.rate;
        EXPECT_EQ(agc->minFactor, row.minFactor) << row.rate;
        EXPECT_EQ(agc->slewLadder[0], uint64_t{1} << 30);
        EXPECT_EQ(agc->maxFactor, agc->slewLadder[16]);
        for (uint32_t j = 1; j <= 16; ++j) {
            // A second of this factor is 40 (j/16)^3 dB, within the rounding of the Q30 value.
            const double dbPerSecond = 20.0 * row.rate * std::log10((double)agc->slewLadder[j] / 1073741824.0);
            // The cubic keeps the low rungs gentle: rung 8 gives 40 * 0.125 = 5 dB per second,
            // rung 16 the full 40.
            const double wanted = 40.0 * std::pow(j / 16.0, 3);
            EXPECT_NEAR(dbPerSecond, wanted, 20.0 * row.rate * std::log10(1.0 + 0.5 / 1073741824.0)) << row.rate << " " << j;
        }
    }
}

TEST(AudioOldAgc, RefusalsAndTheUnsupportedRateMessage) {
    ZetAudioTest::Module module(true);
    ZetLogCapture log;
    ZetAudioOldAgc agc;
    EXPECT_EQ(ZetAudioOldAgcConstruct(&agc, 12000, 1, 480, 87), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Sampling Frequency Was Not Supported"), 1u);
    EXPECT_EQ(ZetAudioOldAgcConstruct(&agc, 16000, 0, 160, 87), nullptr);
    EXPECT_EQ(ZetAudioOldAgcConstruct(&agc, 16000, 3, 480, 87), nullptr);
    // A subframe is 10 ms, 160 samples at 16 kHz. Sixteen of them in one frame are refused, while
    // fifteen are accepted just below.
    EXPECT_EQ(ZetAudioOldAgcConstruct(&agc, 16000, 1, 16 * 160, 87), nullptr);
    ASSERT_NE(ZetAudioOldAgcConstruct(&agc, 16000, 1, 15 * 160, 87), nullptr);
    // A refused rate must leave the constructed object as it was, so the old 16000 is still there
    // afterwards.
    EXPECT_EQ(ZetAudioOldAgcInitialize(7000, 160, &agc, 1), nullptr);
    EXPECT_EQ(agc.sampleRate, 16000u);
    ZetAudioOldAgcDestruct(&agc);
    // Both calls accept a null control: the query answers false and processing returns without
    // touching the null frame.
    EXPECT_FALSE(ZetAudioOldAgcIsAgcOn(nullptr));
    ZetAudioOldAgcProcess(nullptr, nullptr);
}

// Close to the target the gain moves only by the rate's minimum factor. At 16 kHz that factor is
// 1, so the gain stays exactly at unity; at 48 kHz, 5 dB per second over six 10 ms subframes gives
// -0.3 dB.
TEST(AudioOldAgc, ErrorsNearTheTargetSlewByTheRatesFloor) {
    ZetAudioTest::Module module(true);
    const struct {
        uint32_t rate;
        double offsetDb;
        int subframes;
        double changeDb; // expected gain change
    } rows[] = {{16000, 0.4, 50, 0.0}, {16000, -0.4, 50, 0.0}, {16000, 0.0, 50, 0.0},
                {48000, 0.4, 6, -0.3},   {32000, 0.4, 6, -0.12}}; // 5 and 2 dB/s for 60 ms
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.offsetDb) + " dB");
        Agc agc(row.rate, 1, row.rate / 100);
        ASSERT_TRUE(agc.ok());
        Settle(agc, 20000, row.offsetDb);
        for (int k = 0; k < row.subframes; ++k)
            agc.Process(Square(row.rate / 100, 20000), 1);
        if (row.changeDb == 0.0)
            EXPECT_EQ(agc->gain, uint64_t{1} << 23);
        else
            EXPECT_NEAR(GainDb(agc->gain), row.changeDb, 0.01);
    }
}

TEST(AudioOldAgc, SilentSubframesPassAndDoNotCount) {
    ZetAudioTest::Module module(true);
    Agc agc(16000, 1, 480);
    ASSERT_TRUE(agc.ok());
    EXPECT_EQ(agc.Process(std::vector<int16_t>(480, 0), 1), std::vector<int16_t>(480, 0));
    EXPECT_EQ(agc->subFramesAnalysed, 0);
    EXPECT_FALSE(agc->slewReady);
    std::vector<int16_t> x = Square(480, 1000);
    // Only the middle of the three subframes is silenced, so the count rises by 2, which shows
    // that silence is judged per subframe and not per frame.
    std::fill(x.begin() + 160, x.begin() + 320, 0);
    const std::vector<int16_t> out = agc.Process(x, 1);
    EXPECT_EQ(agc->subFramesAnalysed, 2);
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 160, out.begin() + 320), std::vector<int16_t>(160, 0));
}

TEST(AudioOldAgc, FullScaleComesOutAtThePeakLimit) {
    ZetAudioTest::Module module(true);
    for (uint32_t channels : {1u, 2u}) {
        Agc agc(16000, channels, 160 * channels);
        ASSERT_TRUE(agc.ok());
        // The limit carries the gain's 23 fractional bits; its whole part, 31622, lies about 0.3
        // dB below full scale.
        EXPECT_EQ(agc->peakLimit >> 23, 31622u);
        std::vector<int16_t> x(160 * channels);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = i % 2 == 0 ? 32767 : -32768; // stereo: the left at +, the right at - full scale
        // The first frame meets the limit; later ones are also turned down toward the target.
        for (int frame = 0; frame < 5; ++frame) {
            const std::vector<int16_t> out = agc.Process(x, 1);
            for (int16_t v : out) {
                EXPECT_LE(std::abs(v), 31622) << channels;
                if (frame == 0) {
                    EXPECT_GE(std::abs(v), 31620) << channels;
                }
            }
            // The limit is met by turning the gain itself down to about -0.31 dB, not by cutting
            // samples, so the lower gain carries over into the next frame.
            if (frame == 0) {
                EXPECT_LE(GainDb(agc->gain), 20.0 * std::log10(31622.8 / 32767.0) + 0.001);
            }
        }
    }
}

TEST(AudioOldAgc, WithoutSpeechTheGainFallsButNeverRises) {
    ZetAudioTest::Module module(true);
    const struct {
        int16_t amplitude;
        bool falls;
    } rows[] = {{30, false}, {300, false}, {3000, true}, {20000, true}};
    for (const auto &row : rows) {
        Agc agc(16000, 1, 480);
        ASSERT_TRUE(agc.ok());
        uint64_t previous = agc->gain;
        // 300 frames of 30 ms make 9 seconds, long enough for a slow rise to show against the
        // previous frame's gain.
        for (int frame = 0; frame < 300; ++frame) {
            agc.Process(Square(480, row.amplitude), 0);
            ASSERT_LE(agc->gain, previous) << row.amplitude << " frame " << frame;
            previous = agc->gain;
        }
        // For the two quiet amplitudes the only demand is that the gain does not rise; a fall
        // there would pass too.
        if (row.falls) {
            EXPECT_LT(GainDb(agc->gain), -3.0) << row.amplitude;
        }
    }
}

TEST(AudioOldAgc, NegativeFlagsHoldTheGain) {
    ZetAudioTest::Module module(true);
    Agc agc(16000, 1, 480);
    ASSERT_TRUE(agc.ok());
    for (int frame = 0; frame < 50; ++frame)
        agc.Process(Square(480, 300), 1);
    // The gain has to be away from unity first, or a hold could not be told from a reset to unity.
    const uint64_t gain = agc->gain;
    ASSERT_LT(GainDb(gain), -3.0) << "a steady tone counts as noise and is lowered";
    const std::vector<int16_t> out = agc.Process(Square(480, 1000), ZET_AUDIO_OLD_AGC_HOLD);
    EXPECT_EQ(agc->gain, gain);
    // The cast matters: 1000 times a gain near 1 << 23 is about 8.4e9, beyond 32 bits.
    EXPECT_EQ(out[0], (int16_t)(1000 * (int64_t)gain / 8388608));
    // Fifty frames of three subframes were analysed, yet the count reads 20: it stops there.
    // Settle uses the same value to stand past start-up.
    EXPECT_EQ(agc->subFramesAnalysed, 20);
}

TEST(AudioOldAgc, OffPassesTheFrameUnchanged) {
    ZetAudioTest::Module module(true);
    Agc agc(16000, 1, 160);
    ASSERT_TRUE(agc.ok());
    ZetAudioOldAgcSetAgcOff(agc.get());
    EXPECT_FALSE(ZetAudioOldAgcIsAgcOn(agc.get()));
    EXPECT_EQ(agc.Process(Square(160, 40), 1), Square(160, 40));
    // Muting is a flag of its own, and it can be switched while the control is off.
    ZetAudioOldAgcSetMuteOn(agc.get());
    EXPECT_TRUE(agc->muted);
    ZetAudioOldAgcSetMuteOff(agc.get());
    EXPECT_FALSE(agc->muted);
}

namespace {

// Owns one volume steering object for the length of a scope, so each table row starts with an
// empty decision history and no counted frames.
class AutoGain {
  public:
    AutoGain() { ZetAudioAutoGainConstruct(&ag_); }
    ~AutoGain() { ZetAudioAutoGainDestruct(&ag_); }
    ZetAudioAutoGain *get() { return &ag_; }
    // The step is the distance between measured samples, so 2 on interleaved stereo measures the
    // left channel only. The length counts the samples of both channels.
    int16_t Frame(const std::vector<int16_t> &x, int32_t vad, uint32_t step = 1) {
        return ZetAudioAutoGainAnalyzeFrame(&ag_, x.data(), (uint32_t)x.size(), step, vad);
    }
    // A decision recorded from a pushed volume and a step; returns the new volume.
    int32_t Decide(int32_t volume, int16_t step) {
        // The push has to come first, because the calculation is given only the step and works
        // from the last pushed volume.
        ZetAudioAutoGainPushLevel(&ag_, volume);
        return ZetAudioAutoGainCalculateNewGain(&ag_, step);
    }

  private:
    ZetAudioAutoGain ag_;
};

// Runs `frames` frames and returns the step of the last one (a deciding call when frames is a multiple of 5 plus 1).
int16_t Frames(AutoGain &ag, int frames, const std::vector<int16_t> &x, int32_t vad) {
    int16_t step = 0;
    for (int i = 0; i < frames; ++i)
        step = ag.Frame(x, vad);
    return step;
}

} // namespace

TEST(AudioAutoGain, VolumeStepsAsATable) {
    // A volume below 12 is lifted to 12 whatever the step. A raise is taken at 30 but not at 31, a
    // lowering at 70 but not at 69, and results stay within 12 to 100: 28 + 90 ends at 100, and 75
    // - 70 at 12.
    const struct {
        int32_t volume;
        int16_t step;
        int32_t expected;
    } rows[] = {{10, 0, 12},  {0, 0, 12},   {5, 7, 12},    {30, 7, 37},  {31, 7, 31},   {28, 90, 100},
                {70, -4, 66}, {69, -4, 69}, {100, -4, 96}, {75, -70, 12}, {50, 0, 50}, {100, 7, 100}};
    for (const auto &row : rows) {
        AutoGain ag;
        EXPECT_EQ(ag.Decide(row.volume, row.step), row.expected) << row.volume << " " << row.step;
        // The last level is the volume that was pushed, not the result: after 30 with step 7 it is
        // 30, not 37.
        EXPECT_EQ(ZetAudioAutoGainGetLastLevel(ag.get()), row.volume);
    }
}

// The sixth call decides on the five frames before it, and all five must clip to get -4. Lifting
// 10 to 12 counts as a raise, and it blocks the lowering while it is among the last 25 decisions:
// 24 holds after it still block, the 25th pushes it out.
TEST(AudioAutoGain, ClipsAskForALoweringUnlessARaiseIsRecent) {
    const std::vector<int16_t> clipped = Square(160, 32767), quiet = Square(160, 20);
    const struct {
        int clips;
        int raises, holds;
        int16_t expected;
    } rows[] = {{5, 0, 0, -4}, {4, 0, 0, 0}, {5, 1, 0, 0}, {5, 1, 24, 0}, {5, 1, 25, -4}};
    for (const auto &row : rows) {
        AutoGain ag;
        for (int i = 0; i < row.raises; ++i)
            ag.Decide(10, 0);
        for (int i = 0; i < row.holds; ++i)
            ag.Decide(50, 0);
        Frames(ag, row.clips, clipped, 0);
        EXPECT_EQ(Frames(ag, 5 - row.clips + 1, quiet, 0), row.expected)
            << row.clips << " clips, " << row.raises << " raises, " << row.holds << " holds";
    }
}

// The quieter the voice, the larger the raise: 353^2 = 124609 gives 7, 354^2 = 125316 gives 5,
// 500^2 = 250000 gives 3 and 708^2 = 501264 gives none. Below 32^2 = 1024 the signal is too faint
// to count. An earlier lowering blocks the raise for longer than a raise blocks a lowering:
// through 49 holds, until the 50th.
TEST(AudioAutoGain, QuietVoiceAsksForARaiseByItsVariance) {
    const struct {
        int16_t amplitude; // variance = amplitude^2
        int lowerings, holds;
        int16_t expected;
    } rows[] = {{353, 0, 0, 7}, {354, 0, 0, 5}, {499, 0, 0, 5}, {500, 0, 0, 3}, {707, 0, 0, 3}, {708, 0, 0, 0},
                {31, 0, 0, 0},  {32, 0, 0, 7},  {353, 1, 0, 0}, {353, 1, 49, 0}, {353, 1, 50, 7}};
    for (const auto &row : rows) {
        AutoGain ag;
        for (int i = 0; i < row.lowerings; ++i)
            ag.Decide(80, -4);
        for (int i = 0; i < row.holds; ++i)
            ag.Decide(50, 0);
        // The sixth call has only five variances and asks for nothing; the eleventh is the first
        // deciding call with ten behind it.
        EXPECT_EQ(Frames(ag, 11, Square(160, row.amplitude), 1), row.expected)
            << row.amplitude << ", " << row.lowerings << " lowerings, " << row.holds << " holds";
    }
    AutoGain few;
    EXPECT_EQ(Frames(few, 6, Square(160, 353), 1), 0) << "fewer than 10 variances";
    AutoGain unvoiced;
    EXPECT_EQ(Frames(unvoiced, 11, Square(160, 353), 0), 0) << "no voice, no variance";
}

TEST(AudioAutoGain, ResetKeepsOrDropsTheDecisions) {
    const std::vector<int16_t> clipped = Square(160, 32767);
    for (ZetBool keep : {ZET_TRUE, ZET_FALSE}) {
        AutoGain ag;
        ZetAudioAutoGainSetOn(ag.get());
        ag.Decide(10, 0); // a raise
        // Five clips are left pending without the sixth call that would judge them, so the reset
        // has a count to clear.
        Frames(ag, 5, clipped, 0);
        // The clip and variance counts go in either case. The on switch, the last level and the
        // decision history survive only when keep is true.
        ZetAudioAutoGainReset(ag.get(), keep);
        EXPECT_EQ(ag.get()->clipCount, 0u);
        EXPECT_EQ(ag.get()->varianceCount, 0u);
        EXPECT_EQ(ZetAudioAutoGainIsOn(ag.get()), keep);
        EXPECT_EQ(ZetAudioAutoGainGetLastLevel(ag.get()), keep ? 10 : 0);
        // Five clips again: a kept raise still blocks the lowering.
        Frames(ag, 5, clipped, 0);
        EXPECT_EQ(Frames(ag, 1, clipped, 0), keep ? 0 : -4);
    }
}

TEST(AudioAutoGain, EmptyMeasurementsAnswerZeroAndChannelZeroIsMeasured) {
    AutoGain ag;
    const std::vector<int16_t> x = Square(160, 32767);
    // A step of 0 or a length of 0 leaves nothing to measure: the answer is 0 and the frame is not
    // counted.
    EXPECT_EQ(ZetAudioAutoGainAnalyzeFrame(ag.get(), x.data(), 160, 0, 1), 0);
    EXPECT_EQ(ZetAudioAutoGainAnalyzeFrame(ag.get(), x.data(), 0, 1, 1), 0);
    EXPECT_EQ(ag.get()->frameCount, 0u);
    // Stereo with only the right channel clipping.
    std::vector<int16_t> stereo(320);
    for (size_t i = 0; i < stereo.size(); ++i)
        stereo[i] = i % 2 == 0 ? 100 : 32767;
    // Ten frames include a deciding call, the sixth. Had the right channel been measured, its five
    // clips would have given -4 there.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ag.Frame(stereo, 0, 2), 0);
    EXPECT_FALSE(ZetAudioAutoGainNeedsUpdate(ag.get()));
}
