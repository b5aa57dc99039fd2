// Noise suppressor: construction limits, silence, latency, comfort noise,
// passing speech-like bands, the attenuation depth on white noise, speech over
// noise from the fixture, and two suppressors on two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/ZetAudioNS.h"
#include "audio/ZetAudioSignals.h"
#include "audio/ZetAudioSupport.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetWavFile.h"

namespace {

// A suppressor for frames of `subframes` sub-frames, destructed at the end of the scope.
class Suppressor {
  public:
    // A sub-frame is a hundredth of a second in whole samples: 16000 Hz and 4 sub-frames give 160
    // * 4 = 640, and 11025 Hz gives 110 per sub-frame.
    Suppressor(uint32_t rate, uint32_t subframes, ZetAllocator *allocator)
        : frame_(rate / 100 * subframes), subframes_(subframes) {
        ok_ = ZetAudioNSConstruct(&ns_, frame_, rate, allocator) != nullptr;
    }
    // Only a construct that succeeded is undone, so tests may build suppressors that are meant to
    // fail.
    ~Suppressor() {
        if (ok_)
            ZetAudioNSDestruct(&ns_);
    }
    bool ok() const { return ok_; }
    ZetAudioNS *get() { return &ns_; }
    // Runs whole frames of the signal; voice flags per sub-frame (empty: none).
    std::vector<int16_t> Run(const std::vector<int16_t> &in, const std::vector<uint8_t> &voice = {}) {
        // Starts as zeros; samples after the last whole frame are not processed and stay zero.
        std::vector<int16_t> out(in.size());
        const uint32_t s = frame_ / subframes_;
        // The suppressor's state carries over from frame to frame and from one Run to the next,
        // which several tests use to teach it a noise floor first.
        for (size_t at = 0; at + frame_ <= in.size(); at += frame_) {
            std::vector<uint8_t> flags(subframes_, 0);
            // The voice list runs through the whole signal. At 16000 Hz the frame at sample 640
            // starts at 640 / 160 = 4 and takes entries 4 to 7, so a list that is not empty must
            // cover every whole frame.
            for (uint32_t k = 0; k < subframes_ && !voice.empty(); ++k)
                flags[k] = voice[at / s + k];
            ZetAudioNSProcess(&ns_, in.data() + at, flags.data(), out.data() + at);
        }
        return out;
    }

  private:
    ZetAudioNS ns_;
    uint32_t frame_, subframes_;
    bool ok_;
};

std::vector<int16_t> WhiteNoise(size_t count, double dbfs, uint32_t seed) {
    // Decibels of amplitude against full scale: -40 gives 327.68 and -30 about 1036.
    return ZetAudioTest::Noise(count, 32768.0 * std::pow(10.0, dbfs / 20.0), seed);
}

// A sum and not a mean, over [from, to): ranges compared through it must have the same length.
double Energy(const std::vector<int16_t> &x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += (double)x[i] * x[i];
    return sum;
}

// For ratios of power or energy, hence the factor 10 and not 20.
double Db(double ratio) { return 10.0 * std::log10(ratio); }

} // namespace

TEST(AudioNS, ConstructionTakesListedRatesAndOneToEightSubframes) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    struct Row {
        uint32_t rate, s, n, bands;
    };
    // In each row n is the first power of two not below 2 * s: 220 gives 256 and 882 gives 1024.
    const Row rows[] = {{8000, 80, 256, 32},   {11025, 110, 256, 32}, {16000, 160, 512, 48},
                        {22050, 220, 512, 48}, {24000, 240, 512, 48}, {32000, 320, 1024, 64},
                        {44100, 441, 1024, 64}, {48000, 480, 1024, 64}};
    for (const Row &row : rows) {
        Suppressor ns(row.rate, 4, allocator);
        ASSERT_TRUE(ns.ok()) << row.rate;
        EXPECT_EQ(ns.get()->subframeSamples, row.s);
        EXPECT_EQ(ns.get()->fftSize, row.n);
        EXPECT_EQ(ns.get()->bandCount, row.bands);
        EXPECT_EQ(ns.get()->subframesPerFrame, 4u);
        EXPECT_TRUE(ZetAudioNSIsOn(ns.get()));
    }
    struct Refused {
        uint32_t rate, frame;
    };
    // One rate outside the list, a rate and a frame of zero, frames one sample short of and past a
    // whole sub-frame, and nine sub-frames at two rates.
    for (const Refused &r : {Refused{12000, 480}, Refused{0, 160}, Refused{16000, 0}, Refused{16000, 159},
                             Refused{16000, 161}, Refused{16000, 9 * 160}, Refused{48000, 9 * 480}}) {
        ZetAudioNS ns;
        EXPECT_EQ(ZetAudioNSConstruct(&ns, r.frame, r.rate, allocator), nullptr) << r.rate << " " << r.frame;
    }
    ZetAudioNS ns;
    // Eight sub-frames are the upper limit and still accepted.
    EXPECT_NE(ZetAudioNSConstruct(&ns, 8 * 160, 16000, allocator), nullptr);
    ZetAudioNSDestruct(&ns);
    // All three calls must put up with a null suppressor; asked for its state, it counts as off.
    EXPECT_FALSE(ZetAudioNSIsOn(nullptr));
    ZetAudioNSSetOn(nullptr);
    ZetAudioNSReset(nullptr);
}

TEST(AudioNS, EveryFailingAllocationLeavesNothingAllocated) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator heap;
    size_t total = 0;
    {
        // Given no position to fail at, this allocator only counts.
        ZetFailAtAllocator counting(heap);
        Suppressor ns(16000, 4, counting);
        ASSERT_TRUE(ns.ok());
        total = counting.count();
    }
    // Keeps the sweep below from passing because it had nothing to do.
    ASSERT_GT(total, 10u);
    for (size_t at = 0; at < total; ++at) {
        ZetFailAtAllocator failing(heap, at);
        Suppressor ns(16000, 4, failing);
        EXPECT_FALSE(ns.ok()) << "allocation " << at;
        // The suppressor is still in scope but was not built, so zero blocks means the constructor
        // itself gave back what it had already taken.
        EXPECT_EQ(heap.liveBlocks(), 0u) << "allocation " << at;
    }
}

TEST(AudioNS, DigitalSilenceComesOutSilent) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    for (uint32_t rate : {8000u, 16000u, 44100u, 48000u}) {
        Suppressor ns(rate, 4, allocator);
        ASSERT_TRUE(ns.ok());
        // One second, which is 25 whole frames at each of these rates, so no sample is left
        // unprocessed.
        const std::vector<int16_t> out = ns.Run(std::vector<int16_t>(rate, 0));
        // Every sample must be exactly zero, so no comfort noise may be added to a silent input.
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), (long)out.size()) << rate;
    }
}

TEST(AudioNS, AClickComesOutOneSubframeLater) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    struct Row {
        uint32_t rate;
        size_t at;
    };
    // The clicks fall at different places in their sub-frames: 700 is 60 samples into the one
    // starting at 640, 1000 is 40 into the one at 960.
    for (const Row &row : {Row{16000, 700}, Row{16000, 1000}, Row{48000, 2500}, Row{8000, 333}}) {
        Suppressor ns(row.rate, 4, allocator);
        ASSERT_TRUE(ns.ok());
        const size_t s = row.rate / 100;
        // A fifth of a second: five whole frames.
        std::vector<int16_t> in(row.rate / 5, 0);
        in[row.at] = 20000;
        const std::vector<int16_t> out = ns.Run(in);
        size_t peak = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (std::abs(out[i]) > std::abs(out[peak]))
                peak = i;
        // The delay is one sub-frame: at 16000 Hz a click at 700 peaks at 860.
        EXPECT_EQ(peak, row.at + s) << row.rate;
        // Nothing leaves before the output of the click's own sub-frame.
        const size_t first = row.at / s * s;
        // Integer division rounds down to the start of the sub-frame: 700 / 160 * 160 = 640, so
        // outputs 0 to 639 must be zero.
        EXPECT_EQ(std::count(out.begin(), out.begin() + (long)first, 0), (long)first) << row.rate;
    }
}

TEST(AudioNS, NoiseAtLeastTheSignalGivesPureComfortNoise) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    Suppressor ns(16000, 4, allocator);
    ASSERT_TRUE(ns.ok());
    // One second at this level teaches the suppressor its noise floor.
    ns.Run(WhiteNoise(16000, -30, 1));
    const uint32_t n = ns.get()->fftSize;
    auto spectrumIsComfortNoise = [&] {
        // If the two arrays match entry for entry, nothing of the input is left in the spectrum.
        return std::equal(ns.get()->spectrum, ns.get()->spectrum + n, ns.get()->comfortNoise);
    };
    // 640 samples are exactly one frame, so the spectrum looked at next comes from this call.
    ns.Run(WhiteNoise(640, -50, 2)); // 20 dB under the learnt floor
    EXPECT_TRUE(spectrumIsComfortNoise());
    // Rules out a match between two arrays that are mostly zero.
    EXPECT_GT(std::count_if(ns.get()->comfortNoise, ns.get()->comfortNoise + n, [](float v) { return v != 0.0f; }),
              (long)n / 2);
    ns.Run(WhiteNoise(640, -10, 3)); // 20 dB over it
    EXPECT_FALSE(spectrumIsComfortNoise());
}

TEST(AudioNS, ABandFarAboveItsFloorPasses) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    Suppressor ns(16000, 4, allocator);
    ASSERT_TRUE(ns.ok());
    // Two seconds without the tone, so that the floor is learnt from noise alone.
    ns.Run(WhiteNoise(32000, -40, 4));
    // 1 kHz is bin 32 of 512 at 16000 Hz: band 8 (bins 32..35).
    std::vector<int16_t> tone = WhiteNoise(16000, -40, 5);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = (int16_t)(tone[i] + std::lround(10000.0 * std::sin(2 * M_PI * 1000.0 * (double)i / 16000.0)));
    // One voice flag for each of the 100 sub-frames in the second.
    const std::vector<int16_t> out = ns.Run(tone, std::vector<uint8_t>(100, 1));
    EXPECT_GE(ns.get()->bandGain[8], 0.99f);
    // A gain of 0.1 is -20 dB; -28 dB would be about 0.04.
    EXPECT_LE(ns.get()->bandGain[40], 0.1f); // the noise's bands stay near -28 dB
    // The last half second, output one sub-frame behind.
    EXPECT_NEAR(Db(Energy(out, 8160, 16000) / Energy(tone, 8000, 15840)), 0.0, 0.5);
}

TEST(AudioNS, WhiteNoiseSettlesAtTheDepthOfItsLoudness) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    struct Row {
        uint32_t rate;
        double dbfs;
        int32_t target;
    };
    const Row rows[] = {{16000, -70, -8}, {16000, -30, -28}, {32000, -70, -8},
                        {32000, -30, -28}, {48000, -70, -8}, {48000, -30, -28}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string((int)row.dbfs) + " dBFS");
        Suppressor ns(row.rate, 4, allocator);
        ASSERT_TRUE(ns.ok());
        // Five seconds, of which four are left for settling; the rate doubles as the seed.
        const std::vector<int16_t> in = WhiteNoise(5 * row.rate, row.dbfs, row.rate);
        const std::vector<int16_t> out = ns.Run(in);
        EXPECT_NEAR(ns.get()->targetDb, (float)row.target, 0.01f);
        // Index 3 is the last of the frame's four sub-frames.
        EXPECT_NEAR(ns.get()->subframeTargetDb[3], row.target, 1);
        const size_t s = row.rate / 100, from = 4 * row.rate;
        // Output is read one sub-frame later than input, over equal lengths: at 16000 Hz 64160 to
        // 80000 against 64000 to 79840.
        const double attenuation = Db(Energy(out, from + s, in.size()) / Energy(in, from, in.size() - s));
        EXPECT_NEAR(attenuation, row.target, 3.0);
    }
}

TEST(AudioNS, SpeechOverNoiseKeepsItsLevelAndTheNoiseIsLowered) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    for (uint32_t rate : {16000u, 48000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        ZetWav speech;
        ASSERT_TRUE(ZetWavRead(std::string(ZET_AUDIO_FIXTURE_DIR) + "/speech-" + std::to_string(rate) + ".wav", &speech));
        const size_t s = rate / 100;
        // One second of noise first, then the sentences, in whole frames of four sub-frames.
        std::vector<int16_t> clean(rate, 0);
        clean.insert(clean.end(), speech.samples.begin(), speech.samples.end());
        // Rounds down to whole frames, so at most the tail of the last sentence is cut and Run
        // leaves nothing unprocessed.
        clean.resize(clean.size() / (4 * s) * (4 * s), 0);
        const size_t subframes = clean.size() / s;
        double peak = 0;
        for (size_t k = 0; k < subframes; ++k)
            peak = std::max(peak, Energy(clean, k * s, (k + 1) * s));
        std::vector<uint8_t> voice(subframes);
        double speechEnergy = 0;
        size_t speechSubframes = 0;
        for (size_t k = 0; k < subframes; ++k) {
            // Voiced means more than 1e-4 of the loudest sub-frame's energy, so within 40 dB of
            // it. The leading second of zeros is never voiced.
            voice[k] = Energy(clean, k * s, (k + 1) * s) > peak * 1e-4;
            if (voice[k]) {
                speechEnergy += Energy(clean, k * s, (k + 1) * s);
                ++speechSubframes;
            }
        }
        // More than half a second of speech, enough to take a mean level from.
        ASSERT_GT(speechSubframes, 50u);
        // Noise 15 dB under the speech's mean level where it speaks.
        const double speechDbfs = Db(speechEnergy / (double)(speechSubframes * s) / (32768.0 * 32768.0));
        const std::vector<int16_t> noise = WhiteNoise(clean.size(), speechDbfs - 15, 99);
        std::vector<int16_t> in(clean.size());
        // The sum is formed as an int and limited before the cast; otherwise a loud peak would
        // wrap to the other sign.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = (int16_t)std::clamp(clean[i] + noise[i], -32768, 32767);
        Suppressor ns(rate, 4, allocator);
        ASSERT_TRUE(ns.ok());
        const std::vector<int16_t> out = ns.Run(in, voice);
        // Sub-frame k of the input comes out as sub-frame k + 1.
        double speechIn = 0, speechOut = 0, noiseIn = 0, noiseOut = 0;
        // Starts after the leading second, in which the floor is learnt. The upper limit keeps
        // both voice[k + 2] and the output of sub-frame k + 1 inside their arrays.
        for (size_t k = 100; k + 3 < subframes; ++k) {
            // Quiet needs five unvoiced sub-frames in a row. Those next to speech count for
            // neither side, since the suppressor may still be opening or closing there.
            const bool speaking = voice[k], quiet = !voice[k - 2] && !voice[k - 1] && !voice[k] && !voice[k + 1] &&
                                                    !voice[k + 2];
            const double e = Energy(in, k * s, (k + 1) * s), o = Energy(out, (k + 1) * s, (k + 2) * s);
            if (speaking) {
                speechIn += e;
                speechOut += o;
            } else if (quiet) {
                noiseIn += e;
                noiseOut += o;
            }
        }
        EXPECT_NEAR(Db(speechOut / speechIn), 0.0, 2.0);
        // A lower figure is stronger suppression: at least 6 dB must go.
        EXPECT_LE(Db(noiseOut / noiseIn), -6.0);
    }
}

TEST(AudioNS, ResetStartsOverAndNothingIsAllocatedPerFrame) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    Suppressor ns(32000, 4, allocator);
    ASSERT_TRUE(ns.ok());
    // Taken after construction, so it holds the set-up's allocations and anything later would
    // raise it.
    const size_t allocations = allocator.allocations();
    const std::vector<int16_t> in = WhiteNoise(32000, -40, 8);
    const std::vector<int16_t> first = ns.Run(in);
    ZetAudioNSReset(ns.get());
    // Equality is sample for sample, comfort noise included, so the reset must also restore
    // whatever state that noise is drawn from.
    EXPECT_EQ(ns.Run(in), first);
    EXPECT_EQ(allocator.allocations(), allocations);
}

TEST(AudioNS, TwoSuppressorsOnTwoThreadsGiveWhatEachGivesAlone) {
    ZetAudioTest::Module module(true);
    ZetTestAllocator allocator;
    const std::vector<int16_t> low = WhiteNoise(3 * 16000, -40, 10), high = WhiteNoise(3 * 48000, -40, 11);
    std::vector<int16_t> lowAlone, highAlone, lowShared, highShared;
    {
        Suppressor a(16000, 4, allocator), b(48000, 4, allocator);
        // The two run one after the other here, giving the reference outputs.
        lowAlone = a.Run(low);
        highAlone = b.Run(high);
    }
    // New suppressors, because those above have already learnt from the signals.
    Suppressor a(16000, 4, allocator), b(48000, 4, allocator);
    // Each thread has its own suppressor and its own output vector. A working buffer shared
    // between suppressors could make the results differ from those made alone.
    std::thread one([&] { lowShared = a.Run(low); });
    std::thread two([&] { highShared = b.Run(high); });
    // Both joins come before the comparisons, which read what the threads wrote.
    one.join();
    two.join();
    EXPECT_EQ(lowShared, lowAlone);
    EXPECT_EQ(highShared, highAlone);
}
