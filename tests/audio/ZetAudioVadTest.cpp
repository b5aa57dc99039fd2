// Voice activity analyser: refusals, silence, the 10 ms delay for any split of
// calls, the pitch tracker on a synthetic vowel and on noise, voice flags on
// the speech fixture over noise, full-scale inputs (for the sanitizer builds),
// and the gain control driven by the analyser's flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio/ZetAudioOldAgc.h"
#include "audio/ZetAudioSignals.h"
#include "audio/ZetAudioSupport.h"
#include "audio/ZetAudioVad.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetWavFile.h"

namespace {

using ZetAudioTest::Agc;
using ZetAudioTest::GainDb;
using ZetAudioTest::Noise;

// Owns one analyser for the length of a scope. The destructor ends it only when construction
// succeeded, so a test can try a refused configuration and just read ok(). Process keeps the
// results of its last call in the public members, and operator-> reaches the analyser's own
// fields, such as blocksSeen.
class Vad {
  public:
    Vad(uint32_t rate, uint32_t channels, uint32_t frame, ZetAllocator *allocator) {
        ok_ = ZetAudioVadConstruct(&vad_, rate, channels, frame, allocator) != nullptr;
    }
    ~Vad() {
        if (ok_)
            ZetAudioVadDestruct(&vad_);
    }
    bool ok() const { return ok_; }
    ZetAudioVad *get() { return &vad_; }
    ZetAudioVad *operator->() { return &vad_; }
    int32_t Process(int16_t *samples, uint32_t count) {
        return ZetAudioVadProcess(&vad_, samples, count, &energyDb, &anyVoice, &anyVoiced);
    }
    // Start values that no result takes: the energy is expected between -96 and 0 dB and the flags
    // are compared with 0. A test can therefore tell whether a call wrote its results.
    int32_t energyDb = 12345, anyVoice = -1, anyVoiced = -1;

  private:
    ZetAudioVad vad_;
    bool ok_ = false;
};

// Root mean square over the half-open range [from, to). The range must not be empty, since 0 / 0
// gives NaN. The sum is a double because two full-scale squares of 2^30 already overflow an int.
double Rms(const std::vector<int16_t> &x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += (double)x[i] * x[i];
    return std::sqrt(sum / (double)(to - from));
}

// A 100 Hz pulse train through formant resonators at 700 and 1200 Hz, at `rms`.
std::vector<int16_t> Vowel(uint32_t rate, size_t count, double rms) {
    std::vector<double> y(count, 0.0);
    // One pulse per 10 ms: every 80 samples at 8000 Hz, every 480 at 48000 Hz. The first falls on
    // sample 0, so the signal has energy for the scaling below however short it is.
    for (size_t i = 0; i < count; i += rate / 100)
        y[i] = 1.0;
    for (double formant : {700.0, 1200.0}) {
        // A two-pole resonator: r is the pole radius for a bandwidth of 80 Hz, about 0.969 at 8000
        // Hz, and c turns the poles to the formant's angle. r stays below 1, which keeps the
        // recursion from growing without bound.
        const double r = std::exp(-M_PI * 80.0 / rate), c = 2 * r * std::cos(2 * M_PI * formant / rate);
        double y1 = 0, y2 = 0;
        // Filtering in place makes a cascade: the 1200 Hz pass works on the output of the 700 Hz
        // pass.
        for (double &v : y) {
            const double out = v + c * y1 - r * r * y2;
            y2 = y1;
            y1 = out;
            v = out;
        }
    }
    double sum = 0;
    for (double v : y)
        sum += v * v;
    // Measured after both filters, because their gain depends on the rate. The rounded samples are
    // cast without a clamp, so rms must leave room for the peaks that follow each pulse.
    const double scale = rms / std::sqrt(sum / (double)count);
    std::vector<int16_t> x(count);
    for (size_t i = 0; i < count; ++i)
        x[i] = (int16_t)std::lround(y[i] * scale);
    return x;
}

} // namespace

TEST(AudioVad, ConstructionAndCallRefusals) {
    ZetAudioTest::Module module(true);
    ZetLogCapture log;
    ZetTestAllocator allocator;
    // The 16000 Hz rows put the limit at 80 ms: 16000 x 0.08 = 1280 samples pass and 1281 do not.
    // The count covers all channels, so 48000 Hz stereo may have 7680. 11025 Hz is accepted
    // although 10 ms is no whole number of samples there, so 44101 Hz is not refused merely for
    // failing to divide by 100.
    const struct {
        uint32_t rate, channels, frame;
        bool made;
    } rows[] = {{16000, 1, 1280, true}, {16000, 1, 1281, false}, {0, 1, 160, false}, {16000, 0, 160, false},
                {44101, 1, 441, false}, {48000, 2, 7680, true},  {8000, 1, 80, true}, {11025, 2, 220, true}};
    for (const auto &row : rows) {
        Vad vad(row.rate, row.channels, row.frame, allocator);
        EXPECT_EQ(vad.ok(), row.made) << row.rate << " " << row.channels << " " << row.frame;
    }
    // Vad does not destruct a refused analyser, so this also checks that a failed construction
    // gives back whatever it had taken.
    EXPECT_EQ(allocator.liveBlocks(), 0u);
    Vad vad(16000, 1, 1280, allocator);
    ASSERT_TRUE(vad.ok());
    // Nine blocks of 10 ms, one more than the 1280 samples the analyser was built for. The refusal
    // must leave the buffer as it was, without even applying the delay.
    std::vector<int16_t> x = Noise(9 * 160, 3000, 1);
    const std::vector<int16_t> before = x;
    EXPECT_EQ(vad.Process(x.data(), (uint32_t)x.size()), 0);
    EXPECT_EQ(x, before);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Voice activity analyser: 1440 samples in one call refused"), 1u);
    // Exactly the limit: 1280 samples give 8 blocks. The refused call before it has not put the
    // analyser out of use.
    EXPECT_EQ(vad.Process(x.data(), 8 * 160), 8);
}

TEST(AudioVad, DigitalSilenceIsSkippedAndDelayed) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    Vad vad(16000, 1, 160, allocator);
    ASSERT_TRUE(vad.ok());
    // The default analyser is built in the same storage, so the first one has to end here. ok_
    // stays true and the wrapper's destructor then ends the second.
    ZetAudioVadDestruct(vad.get());
    ASSERT_TRUE(ZetAudioVadConstructDefault(vad.get(), allocator) != nullptr); // 32000 Hz mono, 320 samples
    std::vector<int16_t> x(320, 0);
    for (int call = 0; call < 20; ++call) {
        // Process writes the delayed samples over its input, so each call needs a fresh copy.
        std::vector<int16_t> frame = x;
        frame[5] = 29;
        frame[6] = -29; // below the skip threshold
        EXPECT_EQ(vad.Process(frame.data(), 320), 1);
        EXPECT_EQ(vad.energyDb, -96);
        EXPECT_EQ(vad.anyVoice, 0);
        EXPECT_EQ(vad->voiceFlags[0] + vad->voicedFlags[0] + vad->possibleFlags[0], 0);
        EXPECT_EQ(frame[5], call == 0 ? 0 : 29) << "the samples come out 10 ms late";
    }
    // A skipped block counts in the return value of Process, 1 per call above, but not in
    // blocksSeen.
    EXPECT_EQ(vad->blocksSeen, 0);
}

TEST(AudioVad, AShortCallAnalysesNothingButStillDelays) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    Vad vad(16000, 1, 160, allocator);
    ASSERT_TRUE(vad.ok());
    std::vector<int16_t> in = Noise(400, 3000, 2), out;
    // The running totals are 100, 150, 159, 160, 160, 240 and 400 samples. The block ends at 160
    // and 320 are reached in the fourth and the last call, which gives the blocksSeen of 2; the
    // other 80 samples wait.
    for (uint32_t n : {100u, 50u, 9u, 1u, 0u, 80u, 160u}) {
        std::vector<int16_t> part(in.begin(), in.begin() + n);
        in.erase(in.begin(), in.begin() + n);
        // Set back before each call, so that an unchanged value proves that this call wrote no
        // energy.
        vad.energyDb = 12345;
        const int32_t blocks = vad.Process(part.data(), n);
        out.insert(out.end(), part.begin(), part.end());
        if (blocks == 0) {
            EXPECT_EQ(vad.energyDb, 12345) << n;
        } else {
            EXPECT_NE(vad.energyDb, 12345) << n;
        }
    }
    EXPECT_EQ(vad->blocksSeen, 2);
    // The loop has used up its input, so the same seed makes the signal again for the comparison.
    const std::vector<int16_t> all = Noise(400, 3000, 2);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i < 160 ? 0 : all[i - 160]) << i;
}

TEST(AudioVad, TheDelayIsTenMillisecondsForAnySplit) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    // A fixed seed repeats the same splits in every run, so a failure can be reproduced.
    std::mt19937 random(5);
    for (uint32_t rate : {8000u, 16000u, 32000u, 44100u, 48000u}) {
        for (uint32_t channels : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
            const uint32_t frame = rate * channels / 25; // 40 ms
            Vad vad(rate, channels, frame, allocator);
            ASSERT_TRUE(vad.ok());
            const std::vector<int16_t> in = Noise(rate * channels / 2, 2000, rate + channels);
            std::vector<int16_t> out;
            size_t at = 0;
            while (at < in.size()) {
                // Sizes from 0 to a full frame, cut to what is left. With two channels an odd size
                // ends a call between left and right, which the delay has to survive as well.
                const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(0, frame)(random), in.size() - at);
                std::vector<int16_t> part(in.begin() + (long)at, in.begin() + (long)(at + n));
                vad.Process(part.data(), (uint32_t)n);
                out.insert(out.end(), part.begin(), part.end());
                at += n;
            }
            // Counted in interleaved samples: 882 for 44100 Hz stereo, that is 441 per channel.
            const size_t delay = rate * channels / 100;
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], i < delay ? 0 : in[i - delay]) << i;
        }
    }
}

TEST(AudioVad, ASteadyVowelHasAStablePitchAndNoiseNever) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    for (uint32_t rate : {8000u, 16000u, 48000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const size_t block = rate / 100;
        const struct {
            std::vector<int16_t> signal;
            bool stable;
        } rows[] = {{Vowel(rate, 200 * block, 3000), true}, {Noise(200 * block, 3000, 7), false}};
        for (const auto &row : rows) {
            Vad vad(rate, 1, (uint32_t)block, allocator);
            ASSERT_TRUE(vad.ok());
            int firstStable = -1;
            std::vector<int16_t> x = row.signal;
            for (int b = 0; b < 200; ++b) {
                // The output lands on the block just read, so the blocks still to come keep their
                // original samples.
                vad.Process(x.data() + b * block, (uint32_t)block);
                if (vad->pitchStable && firstStable < 0)
                    firstStable = b;
            }
            if (row.stable) {
                // Block indices count from 0: a stable pitch needs at least seven blocks, 70 ms,
                // and must be there by the 27th.
                EXPECT_GE(firstStable, 6);
                EXPECT_LE(firstStable, 26);
                // The same lag at each rate: 80 samples are one 100 Hz period at 8000 Hz, so the
                // lag is counted at 8000 Hz whatever the input rate.
                EXPECT_EQ(vad->pitchLag, 80);
            } else {
                EXPECT_EQ(firstStable, -1);
            }
        }
    }
}

namespace {

// The fixture's sentences at 16000 Hz after `leadSeconds` of silence, in whole blocks.
struct Speech {
    std::vector<int16_t> clean;
    std::vector<uint8_t> words, pauses; // per 10 ms block
    double wordsRms = 0;
};

// Labels each block from the clean signal before a test adds noise or gain. A block that is
// neither word nor pause, such as a soft ending, stays unlabelled, and the tests leave it out of
// their figures.
Speech LoadSpeech(uint32_t rate, double leadSeconds) {
    Speech s;
    ZetWav wav;
    EXPECT_TRUE(ZetWavRead(std::string(ZET_AUDIO_FIXTURE_DIR) + "/speech-" + std::to_string(rate) + ".wav", &wav));
    const size_t block = rate / 100;
    s.clean.assign((size_t)(leadSeconds * rate), 0);
    s.clean.insert(s.clean.end(), wav.samples.begin(), wav.samples.end());
    // Rounds down to whole blocks and adds ten, so no speech is cut and more than 90 ms of zeros
    // follow it.
    s.clean.resize((s.clean.size() / block + 10) * block, 0);
    const size_t blocks = s.clean.size() / block;
    std::vector<double> energy(blocks);
    for (size_t b = 0; b < blocks; ++b)
        energy[b] = Rms(s.clean, b * block, (b + 1) * block);
    const double peak = *std::max_element(energy.begin(), energy.end());
    s.words.resize(blocks);
    s.pauses.resize(blocks);
    double sum = 0;
    size_t count = 0;
    for (size_t b = 0; b < blocks; ++b) {
        s.words[b] = energy[b] > peak * 0.1; // within 20 dB of the loudest block
        bool quiet = true;
        // A pause needs the block and up to three neighbours on each side to be about 50 dB under
        // the loudest block. The margin keeps word edges out; the bounds cut the window at both
        // ends of the signal.
        for (size_t n = b >= 3 ? b - 3 : 0; n < std::min(blocks, b + 4); ++n)
            quiet = quiet && energy[n] < peak * 0.003;
        s.pauses[b] = quiet;
        if (s.words[b]) {
            sum += energy[b] * energy[b];
            ++count;
        }
    }
    // The level of the words alone, without pauses or lead, so that the noise and gain figures
    // built on it do not depend on how much silence there is.
    s.wordsRms = std::sqrt(sum / (double)count);
    return s;
}

} // namespace

TEST(AudioVad, VoiceFlagsFollowTheSpeechOverNoise) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    for (uint32_t rate : {16000u, 48000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const Speech speech = LoadSpeech(rate, 3.0);
        const size_t block = rate / 100, blocks = speech.words.size();
        const std::vector<int16_t> noise = Noise(speech.clean.size(), speech.wordsRms / 10.0, 11); // 20 dB under
        std::vector<int16_t> x(speech.clean.size());
        // The sum is formed as an int, so it can pass 16 bits and be clamped instead of wrapping.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = (int16_t)std::clamp(speech.clean[i] + noise[i], -32768, 32767);
        Vad vad(rate, 1, (uint32_t)block, allocator);
        ASSERT_TRUE(vad.ok());
        size_t wordBlocks = 0, wordHits = 0, pauseBlocks = 0, pauseHits = 0;
        for (size_t b = 0; b < blocks; ++b) {
            ASSERT_EQ(vad.Process(x.data() + b * block, (uint32_t)block), 1);
            // The 3 s lead is 300 blocks of noise alone: the analyser hears them to settle, but
            // they are not scored.
            if (b < 300)
                continue;
            const bool flag = vad->voiceFlags[0] != 0;
            if (speech.words[b]) {
                ++wordBlocks;
                wordHits += flag;
            } else if (speech.pauses[b]) {
                ++pauseBlocks;
                pauseHits += flag;
            }
        }
        // These counts also keep the divisors from being 0. With 11 to 19 pause blocks a single
        // false alarm already breaks the 5 % limit, since 1 / 19 is 0.053.
        ASSERT_GT(wordBlocks, 50u);
        ASSERT_GT(pauseBlocks, 10u);
        const double hit = (double)wordHits / (double)wordBlocks, falseAlarm = (double)pauseHits / (double)pauseBlocks;
        RecordProperty("words_" + std::to_string(rate), std::to_string(hit));
        RecordProperty("pauses_" + std::to_string(rate), std::to_string(falseAlarm));
        EXPECT_GE(hit, 0.8) << "inside words";
        EXPECT_LE(falseAlarm, 0.05) << "noise only";
    }
}

TEST(AudioVad, FullScaleInputsAtEveryRate) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u}) {
        for (uint32_t channels : {1u, 2u}) {
            const uint32_t frame = rate / 100 * channels * 4;
            std::mt19937 random(rate);
            std::vector<int16_t> randomFull(frame), square(frame), alternating(frame);
            for (uint32_t i = 0; i < frame; ++i) {
                randomFull[i] = (int16_t)std::uniform_int_distribution<int>(-32768, 32767)(random);
                // Changes sign every 20 samples of a channel. Dividing by channels first gives
                // left and right the same value.
                square[i] = (i / channels / 20) % 2 ? 32767 : -32768;
                alternating[i] = (i / channels) % 2 ? 32767 : -32768;
            }
            for (const std::vector<int16_t> *signal : {&randomFull, &square, &alternating}) {
                Vad vad(rate, channels, frame, allocator);
                ASSERT_TRUE(vad.ok()) << rate;
                Agc agc(rate, channels, frame);
                ASSERT_TRUE(agc.ok()) << rate;
                for (int call = 0; call < 30; ++call) {
                    std::vector<int16_t> x = *signal;
                    vad.Process(x.data(), frame);
                    // The gain control takes a fixed number of flags. The first eight come from
                    // the analyser and the rest are cleared.
                    std::vector<int32_t> flags(ZET_AUDIO_OLD_AGC_FLAGS);
                    for (size_t k = 0; k < flags.size(); ++k)
                        flags[k] = k < 8 ? vad->voiceFlags[k] : 0;
                    ZetAudioOldAgcSetVadFlags(agc.get(), flags.data());
                    ZetAudioOldAgcProcess(agc.get(), x.data());
                    for (int16_t v : x)
                        ASSERT_LE(std::abs(v), 31622);
                }
                EXPECT_GE(vad.energyDb, -96);
                EXPECT_LE(vad.energyDb, 0);
            }
        }
    }
}

TEST(AudioVad, GainControlOnQuietSpeechWithTheAnalysersFlags) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    const uint32_t rate = 16000, block = 160;
    const Speech speech = LoadSpeech(rate, 0.5);
    const double scale = 327.68 / speech.wordsRms; // words at -40 dBFS
    std::vector<int16_t> x(speech.clean.size());
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (int16_t)std::lround(speech.clean[i] * scale);
    Vad vad(rate, 1, block, allocator);
    Agc agc(rate, 1, block);
    ASSERT_TRUE(vad.ok() && agc.ok());
    double loudestPauseDb = -1000;
    bool spoken = false; // the levels start at 2000 (66 dB): pauses count once speech has begun
    for (size_t b = 0; b < speech.words.size(); ++b) {
        int16_t *frame = x.data() + b * block;
        vad.Process(frame, block); // frame now holds block b - 1
        // The flag belongs to block b while the samples are those of block b - 1, so the gain
        // control learns of speech 10 ms before it arrives.
        const int32_t flags[ZET_AUDIO_OLD_AGC_FLAGS] = {vad->voiceFlags[0]};
        ZetAudioOldAgcSetVadFlags(agc.get(), flags);
        ZetAudioOldAgcProcess(agc.get(), frame);
        for (uint32_t i = 0; i < block; ++i)
            ASSERT_LE(std::abs(frame[i]), 31622);
        spoken = spoken || (b >= 1 && speech.words[b - 1]);
        // spoken can only be true from b = 1 on, so the index b - 1 does not wrap. The noise level
        // is divided by 2^16 and the gain by 2^23 to get plain factors, whose product is the noise
        // level after the gain.
        if (spoken && speech.pauses[b - 1])
            loudestPauseDb = std::max(loudestPauseDb, 20.0 * std::log10((double)agc->noiseLevel / 65536.0 *
                                                                        (double)agc->gain / 8388608.0));
    }
    EXPECT_LE(loudestPauseDb, 45.5);
    EXPECT_GT(GainDb(agc->gain), 6.0) << "quiet speech is raised";
    RecordProperty("loudest_pause_db", std::to_string(loudestPauseDb));
    RecordProperty("gain_db", std::to_string(GainDb(agc->gain)));
}

TEST(AudioVad, WindowAndFixedPointLogarithm) {
    // 161 entries, symmetric about index 80, where the value 2^30 stands for 1.0. With the mirror
    // check, the strict rise over the first half also proves a strict fall over the second.
    const int32_t *w = ZetAudioVadWindow();
    EXPECT_EQ(w[0], 15970124);
    EXPECT_EQ(w[160], 15970124);
    EXPECT_EQ(w[80], 1 << 30);
    for (int i = 0; i < 80; ++i) {
        EXPECT_EQ(w[i], w[160 - i]) << i;
        EXPECT_LT(w[i], w[i + 1]) << i;
    }
    // The logarithm has 32 fraction bits, so an input of 10 gives about 10 x 2^32 and ldexp brings
    // it back to 10.0.
    for (uint64_t x : {1ull, 2ull, 3ull, 10ull, 1000ull, 65536ull, 123456789ull, 1ull << 31}) {
        EXPECT_NEAR(std::ldexp((double)ZetAudioTenLog10(x), -32), 10.0 * std::log10((double)x), 1e-6) << x;
    }
    // Inputs above 2^31 give the result for 2^31, about 93.3 dB, and 0 counts as 1, so neither end
    // fails.
    EXPECT_EQ(ZetAudioTenLog10(uint64_t{1} << 40), ZetAudioTenLog10(uint64_t{1} << 31));
    EXPECT_EQ(ZetAudioTenLog10(0), ZetAudioTenLog10(1));
}
