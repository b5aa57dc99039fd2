// Echo analysis records driven as the suppressor drives them: far frame, then
// near frame. The echo fixture is the speech recording played back 120 ms
// later at -10 dB under seeded noise, with a second voice in a stretch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Os/ZetCpu.h"
#include "audio/ZetAudioAesInfo.h"
#include "audio/ZetAudioEchoFixture.h"
#include "audio/ZetAudioInternal.h"
#include "audio/ZetAudioSignals.h"
#include "audio/ZetAudioSupport.h"
#include "audio/ZetAudioVad.h"
#include "support/ZetTestAllocator.h"

namespace {

// Both records, with the suppressor's per-frame arguments.
class Records {
  public:
    // One sub-frame is 10 ms, so s_ is rate / 100 samples, 160 at 16000. The delay starts at 50
    // ms, 800 samples at that rate, which matches the 5 sub-frames in delaySubframes. The capturer
    // record is constructed only if the renderer record was, and ok() reports whether both were.
    Records(uint32_t rate, uint32_t k) : delaySamples(rate * 50 / 1000), k_(k), s_(rate / 100) {
        ok_ = ZetAppRendererAudioInfoConstruct(&spk, rate, allocator_) != nullptr &&
              ZetAppCapturerAudioInfoConstruct(&mic, rate, s_, allocator_) != nullptr;
    }
    // The records go before allocator_, because members are destroyed only after this body has
    // run, so the allocator is still alive for both calls.
    ~Records() {
        ZetAppCapturerAudioInfoDestruct(&mic);
        ZetAppRendererAudioInfoDestruct(&spk);
    }
    bool ok() const { return ok_; }
    uint32_t frame() const { return k_ * s_; }

    // The sub-frame count comes from the length of x and not from k_, so a far frame may differ in
    // size from a near one. Flags left out become 0 and surplus ones are cut.
    void Far(const std::vector<int16_t> &x, std::vector<int32_t> a = {}, std::vector<int32_t> b = {},
             std::vector<int32_t> c = {}) {
        const uint32_t k = (uint32_t)x.size() / s_;
        a.resize(k, 0);
        b.resize(k, 0);
        c.resize(k, 0);
        ZetAppRendererAudioInfoUpdate(&spk, x.data(), (uint32_t)x.size(), a.data(), b.data(), c.data(), k);
        // The update gets c through a writable pointer and may set marks in it, so the copy is
        // taken after the call. Tests read farC to see the flags as the update left them.
        farC = c;
    }
    // Gains go back to 1 and evidence to 0 before each call, so what a test reads afterwards comes
    // from this frame alone. The two delay fields are passed by pointer and carry over from frame
    // to frame. x must hold frame() samples, since that length is passed whatever the size of x.
    void Near(const std::vector<int16_t> &x, std::vector<int32_t> a = {}, std::vector<int32_t> c = {},
              ZetBool nearOnly = ZET_FALSE, ZetBool echoPathLikely = ZET_TRUE, ZetBool farOnlyNow = ZET_FALSE,
              float level = 1e9f) {
        a.resize(k_, 0);
        c.resize(k_, 0);
        std::vector<int32_t> b(k_, 0);
        gains.assign(k_, 1.0f);
        evidence.assign(k_, 0);
        ZetAudioAesNearFrame f{a.data(), b.data(), c.data(), k_,       x.data(),     frame(), gains.data(),
                               evidence.data(), &delaySubframes, &delaySamples, echoPathLikely, farOnlyNow,
                               nearOnly, level};
        ZetAppCapturerAudioInfoDelayEstimationUpdate(&mic, &spk, &f);
    }

    ZetAppRendererAudioInfo spk;
    ZetAppCapturerAudioInfo mic;
    std::vector<float> gains;
    std::vector<int32_t> evidence, farC;
    uint32_t delaySubframes = 5, delaySamples;

  private:
    ZetTestAllocator allocator_;
    uint32_t k_, s_;
    bool ok_ = false;
};

// The phase is counted in samples. With the defaults at 16000 Hz a period is 16 samples, so each
// 160-sample sub-frame holds ten whole periods and all sub-frames have the same energy.
std::vector<int16_t> Tone(size_t n, double amplitude, uint32_t rate, double hz = 1000.0, size_t phase = 0) {
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = (int16_t)std::lround(amplitude * std::sin(2 * M_PI * hz * (double)(i + phase) / rate));
    return x;
}

std::vector<int16_t> Silence(size_t n) { return std::vector<int16_t>(n, 0); }

} // namespace

// The far update before the first near frame must leave the index and the newest energy slot at
// zero. The near call then sets started without touching gains or delay, and the next far frame
// advances the index by its four sub-frames.
TEST(AudioAesInfo, FirstNearFrameOnlyArmsTheFarAnalysis) {
    ZetAudioTest::Module module(true);
    Records r(16000, 4);
    ASSERT_TRUE(r.ok());
    r.Far(Tone(r.frame(), 8000, 16000), {1, 1, 1, 1});
    EXPECT_EQ(r.spk.spkFrameIdx, 0); // not analysed before the first near frame
    EXPECT_EQ(r.spk.energy[r.spk.spkVadCntIdx - 1], 0u);
    r.delaySamples = 800;
    r.Near(Tone(r.frame(), 8000, 16000), {1, 1, 1, 1});
    EXPECT_TRUE(r.spk.started);
    EXPECT_EQ(r.gains, std::vector<float>(4, 1.0f));
    EXPECT_EQ(r.delaySamples, 800u);
    EXPECT_EQ(r.delaySubframes, 5u);
    r.Far(Tone(r.frame(), 8000, 16000), {1, 1, 1, 1});
    EXPECT_EQ(r.spk.spkFrameIdx, 4);
}

// The threshold lies between the two cases: scaling the amplitude by 8 raises the energy 64 times
// and must set the flag, scaling by 5 raises it 25 times and must not.
TEST(AudioAesInfo, AFiftyFoldFarRiseSetsFlagC) {
    ZetAudioTest::Module module(true);
    struct Case {
        double factor;
        int32_t flag;
    };
    for (const Case c : {Case{8.0, 1}, Case{5.0, 0}}) { // 64-fold and 25-fold in energy
        Records r(16000, 4);
        ASSERT_TRUE(r.ok());
        // Without this near frame the far record is not started and the far frame below would not
        // be analysed.
        r.Near(Silence(r.frame()));
        std::vector<int16_t> x = Tone(r.frame(), 500, 16000);
        // Sample 320 is the start of sub-frame 2, so sub-frames 0 and 1 supply the quiet level
        // that the rise is measured from.
        for (size_t i = 320; i < x.size(); ++i)
            x[i] = (int16_t)std::lround(x[i] * c.factor);
        r.Far(x, {1, 1, 1, 1});
        EXPECT_EQ(r.farC[0], 0) << c.factor;
        EXPECT_EQ(r.farC[2], c.flag) << c.factor;
        // The newest of the four sub-frames, number 3, sits one slot behind the write index, so
        // sub-frame 2 sits two behind it.
        EXPECT_EQ(r.spk.vadC[r.spk.spkVadCntIdx - 2], c.flag) << c.factor; // the ring keeps the mark
    }
}

// Each call carries a single sub-frame, so driftDiff can be followed by hand: it grows when far
// sub-frames are missing and turns negative when the far end runs ahead. The near call before the
// loop starts the records and must not count, since 111 near calls against 110 far ones still give
// 0.
TEST(AudioAesInfo, DriftReplaysAShortFarStreamAndSkipsALongOne) {
    ZetAudioTest::Module module(true);
    Records r(16000, 1);
    ASSERT_TRUE(r.ok());
    const std::vector<int16_t> x = Tone(160, 3000, 16000);
    r.Near(x);
    for (int i = 0; i < 110; ++i) {
        r.Far(x);
        r.Near(x);
    }
    EXPECT_EQ(r.mic.driftDiff, 0);
    // The far end stops: four missing sub-frames are tolerated, from the fifth on one is replayed per frame.
    for (int missing = 1; missing <= 7; ++missing) {
        const int32_t before = r.spk.spkFrameIdx;
        r.Near(x);
        EXPECT_EQ(r.spk.spkFrameIdx - before, missing < 5 ? 0 : 1) << missing;
    }
    EXPECT_EQ(r.mic.driftDiff, 5);
    // The replays held the difference at 5; ten far frames at once put the far end 5 ahead.
    for (int i = 0; i < 10; ++i)
        r.Far(x);
    r.Near(x);
    EXPECT_EQ(r.mic.driftDiff, -5);
    EXPECT_EQ(r.spk.skipCount, 1);
    const int32_t before = r.spk.spkFrameIdx;
    // The pending skip uses up this far frame: the index stands still and skipCount falls back to
    // 0, so that the next far frame is analysed again.
    r.Far(x); // skipped
    EXPECT_EQ(r.spk.spkFrameIdx, before);
    EXPECT_EQ(r.spk.skipCount, 0);
    r.Far(x);
    EXPECT_EQ(r.spk.spkFrameIdx, before + 1);
}

namespace {

// Records past the start with a loud far history, so that a quiet near
// sub-frame reads as echo (gain 0.0001) and a loud one passes.
void Prime(Records &r) {
    // The near call comes first because it starts the records; the fields are overwritten
    // afterwards so that these values are the ones the next near frame meets. The coupling factor
    // is an energy ratio, so 0.1 means an echo 10 dB below the far signal.
    r.Near(Silence(r.frame()));
    r.mic.micFrameIdx = 60;
    r.mic.firstSpkFrameIdx = 0;
    r.mic.firstK = 0;
    std::fill(std::begin(r.spk.energy), std::end(r.spk.energy), 1000000u);
    r.mic.couplingFactor = 0.1f;
}

// Takes one entry per sub-frame, where non-zero means a tone and zero means digital silence. Each
// piece is copied from the same offset of one continuous tone, so neighbouring loud sub-frames
// join without a jump in phase.
std::vector<int16_t> Subframes(const std::vector<int> &loud, uint32_t rate) {
    const size_t s = rate / 100;
    std::vector<int16_t> x(loud.size() * s, 0);
    const std::vector<int16_t> tone = Tone(x.size(), 10000, rate);
    for (size_t j = 0; j < loud.size(); ++j)
        if (loud[j])
            std::copy_n(tone.begin() + (long)(j * s), s, x.begin() + (long)(j * s));
    return x;
}

} // namespace

TEST(AudioAesInfo, LonePassesAreSuppressedAndSilenceHoldsTheNextOne) {
    ZetAudioTest::Module module(true);
    {
        Records r(16000, 4);
        ASSERT_TRUE(r.ok());
        Prime(r);
        // Only sub-frame 1 is loud enough to pass, and with quiet neighbours on both sides it is
        // brought down to the gain of the others.
        r.Near(Subframes({0, 1, 0, 0}, 16000), {1, 1, 1, 1}, {}, ZET_TRUE);
        EXPECT_EQ(r.gains, (std::vector<float>{0.0001f, 0.0001f, 0.0001f, 0.0001f}));
    }
    {
        Records r(16000, 4);
        ASSERT_TRUE(r.ok());
        Prime(r);
        r.Near(Subframes({1, 1, 1, 1}, 16000), {1, 1, 1, 1}, {}, ZET_TRUE);
        EXPECT_EQ(r.gains, std::vector<float>(4, 1.0f)); // loud near speech passes
        // Silence is taken from the activity flags and not from the samples: the tone is as loud
        // as before, yet four cleared flags bring lastFrameGains to 4. The next active frame then
        // has its first sub-frame held down and the count returns to 0.
        r.Near(Subframes({1, 1, 1, 1}, 16000), {0, 0, 0, 0}, {}, ZET_TRUE);
        EXPECT_EQ(r.mic.lastFrameGains, 4);
        r.Near(Subframes({1, 1, 1, 1}, 16000), {1, 1, 1, 1}, {}, ZET_TRUE);
        EXPECT_FLOAT_EQ(r.gains[0], 0.0001f); // held after four silent sub-frames
        EXPECT_EQ(r.mic.lastFrameGains, 0);
    }
}

// Near and far advance by four sub-frames a round, so the loop makes 25 rounds in which dBDown
// must stay 0, and the 26th is the first that may duck. The far frames are silent with clear
// flags, and the coupling set before the loop must still decide the amount at the end.
TEST(AudioAesInfo, DuckingWaitsForAHundredSubframesOfHangOver) {
    ZetAudioTest::Module module(true);
    struct Case {
        float coupling;
        int32_t dBDown;
    };
    // 10 log10 truncated: -5 dB and -10 dB give 10; -15 dB gives 5.
    for (const Case c : {Case{0.3162f, 10}, Case{0.1f, 10}, Case{0.0316f, 5}}) {
        Records r(16000, 4);
        ASSERT_TRUE(r.ok());
        r.Near(Silence(r.frame()));
        r.mic.couplingFactor = c.coupling;
        int farSubframes = 0;
        while (farSubframes < 100) {
            r.Far(Silence(r.frame()));
            r.Near(Subframes({1, 1, 1, 1}, 16000), {1, 1, 1, 1}, {}, ZET_TRUE);
            EXPECT_EQ(r.spk.dBDownHangOver, 100);
            ASSERT_EQ(r.mic.dBDown, 0) << farSubframes;
            farSubframes += 4;
        }
        r.Far(Silence(r.frame()));
        r.Near(Subframes({1, 1, 1, 1}, 16000), {1, 1, 1, 1}, {}, ZET_TRUE);
        EXPECT_EQ(r.mic.dBDown, c.dBDown) << c.coupling;
    }
}

using CrossSums = void (*)(const double *, const double *, int32_t, int32_t, double *);
// The name marks failure messages, the kernel is called directly by the exact-sum test, and avx2
// is the argument that makes ZetAudioSelectAesCrossSums choose the same form for the sliding
// probabilities.
struct CrossSumsForm {
    const char *name;
    CrossSums kernel;
    ZetBool avx2;
};

// The delay correlation forms this processor can run.
std::vector<CrossSumsForm> CrossSumsForms() {
    std::vector<CrossSumsForm> forms = {{"plain", ZetAudioAesCrossSumsPlain, ZET_FALSE}};
    if (ZetProcessorHasAvx2())
        forms.push_back({"avx2", ZetAudioAesCrossSumsAvx2, ZET_TRUE});
    return forms;
}

TEST(AudioAesInfo, DelayCorrelationFormsGiveTheExactSums) {
    // Values as large as exactness allows (n x 2^21 x 2^21 below 2^53), lengths
    // around every block and tail size; the sums start non-zero since the forms add to them.
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> value(-(1 << 21), 1 << 21);
    for (const CrossSumsForm &form : CrossSumsForms()) {
        for (int32_t n : {1, 3, 4, 5, 80, 400, 515}) {
            for (int32_t count : {1, 7, 8, 9, 121, 401}) {
                // The last window starts at count - 1 and reads n values, so y needs n + count - 1
                // entries. Sizing it exactly leaves no spare values behind the last window.
                std::vector<int32_t> x((size_t)n), y((size_t)(n + count - 1));
                for (int32_t &v : x)
                    v = value(random);
                for (int32_t &v : y)
                    v = value(random);
                const std::vector<double> xd(x.begin(), x.end()), yd(y.begin(), y.end());
                std::vector<double> sums((size_t)count);
                for (int32_t w = 0; w < count; ++w)
                    sums[(size_t)w] = (double)(w - 3);
                form.kernel(xd.data(), yd.data(), n, count, sums.data());
                for (int32_t w = 0; w < count; ++w) {
                    int64_t exact = w - 3;
                    for (int32_t i = 0; i < n; ++i)
                        exact += (int64_t)x[(size_t)i] * y[(size_t)(w + i)];
                    // Equality is right here despite the doubles: the largest case, 515 x 2^42, is
                    // about 2^51, so every partial sum is a whole number that double holds
                    // exactly, in whatever order a form adds. Larger inputs or lengths would need
                    // the bound checked again.
                    ASSERT_EQ(sums[(size_t)w], (double)exact)
                        << form.name << " n " << n << " count " << count << " w " << w;
                }
            }
        }
    }
}

// The kernels are reached here through the selected form, and each window's result is compared
// with the absolute correlation coefficient computed afresh in long double. A tolerance replaces
// equality because with values near 2^30 single products reach 2^60, beyond the 2^53 up to which
// double keeps every integer.
TEST(AudioAesInfo, SlidingProbabilitiesEqualTheDirectFormula) {
    for (const CrossSumsForm &form : CrossSumsForms()) {
        SCOPED_TRACE(form.name);
        ZetAudioSelectAesCrossSums(form.avx2);
        std::mt19937 random(5);
        // Audio-sized values, and values so large that the cross products leave double's exact integers.
        for (const int32_t top : {30000, 1 << 30}) {
            for (int n : {20, 80, 400, 600}) {
                std::uniform_int_distribution<int32_t> value(-top, top);
                const int count = 300;
                std::vector<int32_t> x(n), y(n + count);
                for (int32_t &v : x)
                    v = value(random);
                // The copy of x begins at index 150, so window 150 lines up with it. The test
                // against count / 2 comes first because the unsigned subtraction would wrap for
                // smaller i. With top at 2^30 the sum stays within 2^30 + 2^29 and still fits
                // int32_t.
                for (size_t i = 0; i < y.size(); ++i) // half a copy of x, half noise, so p spreads over 0..1
                    y[i] = (i >= (size_t)count / 2 && i - count / 2 < (size_t)n ? x[i - count / 2] : 0) +
                           value(random) / 2;
                std::vector<float> p(count);
                ZetAudioAesSlidingProb(x.data(), y.data(), n, count, p.data());
                for (int w = 0; w < count; ++w) {
                    long double sx = 0, sy = 0;
                    for (int i = 0; i < n; ++i) {
                        sx += x[i];
                        sy += y[w + i];
                    }
                    const long double mx = sx / n, my = sy / n;
                    long double cov = 0, vx = 0, vy = 0;
                    for (int i = 0; i < n; ++i) {
                        cov += (x[i] - mx) * (y[w + i] - my);
                        vx += (x[i] - mx) * (x[i] - mx);
                        vy += (y[w + i] - my) * (y[w + i] - my);
                    }
                    ASSERT_NEAR(p[w], (double)(std::fabs(cov) / std::sqrt(vx * vy)), 1e-4)
                        << top << " " << n << " " << w;
                }
                // The added noise has half the amplitude of x and so a quarter of its variance,
                // which gives 1 / sqrt(1 + 0.25), about 0.894, where the windows line up.
                EXPECT_NEAR(p[count / 2], 0.89, 0.05) << n; // the copy shows
            }
        }
    }
    // The selection outlasts the test, so it is set from the processor again instead of being left
    // to whichever form came last in the list.
    ZetAudioSelectAesCrossSums(ZetProcessorHasAvx2());
}

// Zero to two far frames precede each near frame, one on average, so the far stream keeps running
// short and ahead at random. Only ranges are checked, since flags and levels are random too.
TEST(AudioAesInfo, RandomRunsKeepDelayCouplingAndHoldInRange) {
    ZetAudioTest::Module module(true);
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> coin(0, 1), farFrames(0, 2), subframes(1, 8);
        std::uniform_real_distribution<double> level(0.0, 4.0);
        const uint32_t rate = seed == 2 ? 48000 : 16000, k = (uint32_t)subframes(random);
        Records r(rate, k);
        ASSERT_TRUE(r.ok());
        std::vector<int16_t> history(rate, 0);
        for (int frame = 0; frame < 1500; ++frame) {
            for (int f = farFrames(random); f > 0; --f) {
                std::vector<int16_t> x = ZetAudioTest::Noise(r.frame(), std::pow(10.0, level(random)), random());
                std::vector<int32_t> a(k), c(k);
                for (uint32_t j = 0; j < k; ++j)
                    a[j] = coin(random), c[j] = coin(random);
                r.Far(x, a, a, c);
                history.insert(history.end(), x.begin(), x.end());
                // Dropping as many samples as were added keeps the history at exactly one second,
                // which the echo index below relies on.
                history.erase(history.begin(), history.begin() + (long)x.size());
            }
            std::vector<int16_t> x = ZetAudioTest::Noise(r.frame(), std::pow(10.0, level(random)), random());
            for (size_t i = 0; i < x.size(); ++i) // an echo 100 ms back
                x[i] = (int16_t)std::clamp(x[i] / 4 + history[history.size() - rate / 10 - x.size() + i] / 3, -32768,
                                           32767);
            std::vector<int32_t> a(k), c(k);
            for (uint32_t j = 0; j < k; ++j)
                a[j] = coin(random), c[j] = coin(random);
            r.Near(x, a, c, coin(random) && coin(random), (ZetBool)coin(random), (ZetBool)coin(random),
                   (float)std::pow(10.0, level(random)));
            // Both delay outputs cover the same span, 50 to 200 ms: 800 to 3200 samples at 16000
            // Hz, and 5 to 20 sub-frames of 10 ms.
            ASSERT_GE(r.delaySamples, rate * 50 / 1000);
            ASSERT_LE(r.delaySamples, rate * 200 / 1000);
            ASSERT_GE(r.delaySubframes, 5u);
            ASSERT_LE(r.delaySubframes, 20u);
            ASSERT_GE(r.mic.couplingFactor, 0.0f);
            ASSERT_GE(r.mic.lastFrameGains, 0);
            ASSERT_LE(r.mic.lastFrameGains, 4);
            for (float g : r.gains)
                ASSERT_TRUE(g == 1.0f || g == 0.01f || g == 0.0001f) << g;
        }
    }
}

// The sixteen flags have ones at positions 7 and 8. The newest is 15, so the window ends at 10 and
// covers 3 to 10, which puts the ones at entries 4 and 5.
TEST(AudioAesInfo, LatestFarFlagsEndFiveSubframesBeforeTheNewest) {
    ZetAudioTest::Module module(true);
    Records r(16000, 4);
    ASSERT_TRUE(r.ok());
    r.Near(Silence(r.frame()));
    for (int i = 0; i < 4; ++i)
        r.Far(Tone(r.frame(), 1000, 16000), {i == 2, 0, 0, i == 1});
    // Oldest first the history reads 0000 0001 1000 0000; 8 entries ending 5 before the newest.
    std::vector<int32_t> flags(8, 9);
    ZetAppRendererAudioInfoGetLatestSpkVadInfo(&r.spk, flags.data(), 8);
    EXPECT_EQ(flags, (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 0, 0}));
    // A request for 600 entries must write nothing at all; the filler 9 is neither flag value, so
    // a partial write would show.
    std::vector<int32_t> untouched(600, 9);
    ZetAppRendererAudioInfoGetLatestSpkVadInfo(&r.spk, untouched.data(), 600);
    EXPECT_EQ(untouched, std::vector<int32_t>(600, 9));
}

namespace {

struct EchoResult {
    std::vector<int32_t> coarse; // coarse delays found, ms
    int32_t median = 0;
    uint32_t entries = 0;
    std::vector<double> couplingDb; // after every echo-only frame from 2 s on
};

EchoResult RunEchoFixture(uint32_t rate, int32_t delayMs) {
    EchoResult result;
    ZetAudioTest::EchoFixture e = ZetAudioTest::MakeEchoFixture(rate, delayMs);
    Records r(rate, e.subframes);
    // EXPECT is used because ASSERT needs a function returning void, and this one returns a
    // result.
    EXPECT_TRUE(r.ok());
    for (size_t f = 0; f < e.farA.size(); ++f) {
        const size_t at = f * e.frame;
        r.Far(std::vector<int16_t>(e.far.begin() + (long)at, e.far.begin() + (long)(at + e.frame)), e.farA[f],
              e.farB[f], e.farC[f]);
        // The level passed is the echo's mean square divided by 10000, which is 40 dB below the
        // echo.
        r.Near(std::vector<int16_t>(e.near.begin() + (long)at, e.near.begin() + (long)(at + e.frame)), e.nearA[f],
               e.nearC[f], ZET_FALSE, ZET_TRUE, ZET_FALSE, (float)(e.echoRms * e.echoRms / 10000.0));
        // A negative coarse delay means that none was found, so only real findings enter the share
        // checked later.
        if (r.mic.coarseDelayMs >= 0)
            result.coarse.push_back(r.mic.coarseDelayMs);
        // Echo only: not in the second voice's stretch nor the second after it.
        if (at >= 2 * rate && (at + e.frame <= e.voiceFrom || at >= e.voiceTo + rate))
            result.couplingDb.push_back(10.0 * std::log10(r.mic.couplingFactor));
    }
    result.median = r.mic.medianDelayMs;
    result.entries = r.mic.msHist.entries;
    return result;
}

} // namespace

TEST(AudioAesInfo, EchoFixtureFindsTheDelayAndTheCoupling) {
    ZetAudioTest::Module module(true);
    for (uint32_t rate : {16000u, 32000u, 48000u}) {
        const EchoResult e = RunEchoFixture(rate, 120);
        ASSERT_GT(e.entries, 10u) << rate;
        const size_t near120 = (size_t)std::count_if(e.coarse.begin(), e.coarse.end(),
                                                     [](int32_t ms) { return std::abs(ms - 120) <= 2; });
        // Integer form of "at least 80 percent": with 50 findings, 40 must lie within 2 ms of 120.
        EXPECT_GE(near120 * 10, e.coarse.size() * 8) << rate << ": " << near120 << " of " << e.coarse.size();
        EXPECT_NEAR(e.median, 120, 2) << rate;
        // Settled: the median within 3 dB, and most frames. A far window that is nearly digital
        // silence at a word's edge throws it up for a few frames until the next matched sub-frames
        // or the lower bound pull it back (measured: 87 to 97 % of the frames within 3 dB).
        const size_t settled = (size_t)std::count_if(e.couplingDb.begin(), e.couplingDb.end(),
                                                     [](double db) { return std::fabs(db + 10.0) <= 3.0; });
        std::vector<double> sorted = e.couplingDb;
        std::nth_element(sorted.begin(), sorted.begin() + (long)sorted.size() / 2, sorted.end());
        EXPECT_NEAR(sorted[sorted.size() / 2], -10.0, 3.0) << rate;
        EXPECT_GE(settled * 100, e.couplingDb.size() * 80) << rate << ": " << settled << " of " << e.couplingDb.size();
    }
    // These delays lie close to the two ends of the 50 to 200 ms range that the delay outputs keep
    // to.
    for (int32_t delay : {60, 180}) {
        const EchoResult e = RunEchoFixture(16000, delay);
        ASSERT_GT(e.entries, 10u) << delay;
        EXPECT_NEAR(e.median, delay, 2) << delay;
    }
}

// At 11025 Hz a 2000 Hz block would be 5.5 samples, at 22050 Hz 11.025 and at 44100 Hz 22.05. The
// test asks only that delays still enter the histogram, not that they are accurate.
TEST(AudioAesInfo, EchoFixtureRunsAtRatesWithoutWhole2000HzBlocks) {
    ZetAudioTest::Module module(true);
    for (uint32_t rate : {11025u, 22050u, 44100u}) {
        const EchoResult e = RunEchoFixture(rate, 120);
        EXPECT_GT(e.entries, 0u) << rate;
    }
}
