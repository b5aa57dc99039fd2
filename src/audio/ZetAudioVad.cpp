// Voice activity analyser. The call path: input into the delay ring, each
// complete 10 ms block converted to 8000 Hz and analysed, the delayed signal
// copied back. The analysis is integer throughout; products that can pass 63
// bits (autocorrelations, normalisations) are formed in 128 bits.
#include "audio/ZetAudioVad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#include "Os/ZetLog.h"
#include "audio/ZetAudio.h"

// A Kaiser window (beta 6) rounded to Q30: symmetric, 1.0 at the centre and
// 15970124 (0.0149) at both ends. Entries 0..80; the rest mirror them.
namespace {
constexpr int32_t kHalfWindow[81] = {
    15970124, 19745576, 23895278, 28433737, 33374954, 38732350, 44518707, 50746103, 57425842, 64568402,
    72183364, 80279358, 88864004, 97943856, 107524350, 117609754, 128203119, 139306236, 150919596, 163042352,
    175672285, 188805774, 202437774, 216561791, 231169869, 246252575, 261798994, 277796726, 294231888,
    311089124, 328351612, 346001089, 364017867, 382380864, 401067637, 420054419, 439316160, 458826575,
    478558198, 498482437, 518569634, 538789132, 559109345, 579497828, 599921357, 620346009, 640737242,
    661059988, 681278737, 701357629, 721260551, 740951229, 760393327, 779550543, 798386712, 816865900,
    834952507, 852611369, 869807849, 886507943, 902678374, 918286685, 933301337, 947691797, 961428627,
    974483572, 986829642, 998441190, 1009293988, 1019365303, 1028633958, 1037080399, 1044686754, 1051436883,
    1057316430, 1062312864, 1066415517, 1069615618, 1071906315, 1073282701, 1073741824
};

// Unfolds the stored half at compile time: index 80 is the centre, 81 reads entry 79 again and 160
// reads entry 0.
constexpr std::array<int32_t, ZET_AUDIO_VAD_WINDOW> MirrorWindow() {
    std::array<int32_t, ZET_AUDIO_VAD_WINDOW> w{};
    for (int i = 0; i < ZET_AUDIO_VAD_WINDOW; ++i)
        w[(size_t)i] = kHalfWindow[i <= 80 ? i : 160 - i];
    return w;
}
constexpr std::array<int32_t, ZET_AUDIO_VAD_WINDOW> kWindow = MirrorWindow();


// 1.0 in Q30, the upper bound of every normalised correlation.
constexpr int64_t kQ30 = int64_t{1} << 30;
// blocksSeen saturates here. It is compared only with 2 and the warm-up length, so larger counts
// carry no information.
constexpr int32_t kMaxBlocksSeen = 300;
// Until this many blocks were analysed, the pitch is held unstable and the spectrum stationary,
// because the histories still contain their start values.
constexpr int32_t kWarmUpBlocks = 6;

// Three second-order sections in Q29, each row ordered as the weights of x[n-2], x[n-1], x[n],
// y[n-2] and y[n-1]. The three input weights of a row nearly cancel (the first sum to 65 of 2^29),
// which removes the constant part of the signal.
constexpr int64_t kHighPass[3][5] = {{536938432, -1073809279, 536870912, 511339616, -1043558527},
                                     {536803040, -1073673919, 536870912, 469877248, -1002280191},
                                     {447465824, -894931327, 447465504, 447399136, -979901823}};
// One row per band, applied to the autocorrelation lags: the weighted sum is the band's energy, so
// no band signal has to be filtered out sample by sample.
constexpr int64_t kBandFilters[2][ZET_AUDIO_VAD_LAGS] = {
    {110819368, 142091600, -8984099, -83096272, -48842140, 787948, -7475654, -44908364, -49203568, -15725394, 12542468,
     12792029, 1864287, -595755, 3414603, 4306394, 1658288},
    {127520272, -170168560, 14701988, 52278384, -9459784, -36304612, 18655706, 22041344, -28364098, 6187092, 6879723,
     -2221379, -2851831, 1406312, 864830, -577795, 81162}};

// Limits for ten times the energy-to-noise ratio: above hi is speech, above lo undecided,
// otherwise noise. hangover is the number of further detector runs held as speech.
struct SnrRow {
    int32_t lo, hi, hangover;
};
// Indexed by the band's snrLevel 0..7. The cleaner the signal, the higher the ratio demanded and
// the shorter the hangover: level 0 calls 100 speech, level 7 needs more than 796.
constexpr SnrRow kSnrRows[8] = {{70, 90, 5},   {70, 126, 5},  {80, 170, 5}, {86, 185, 3},
                                {89, 194, 0},  {94, 209, 0},  {110, 255, 0}, {316, 796, 0}};

// Adding one half rounds to nearest for the non-negative constants used here.
constexpr int64_t Q30(double v) { return (int64_t)(v * 1073741824.0 + 0.5); }

int64_t Saturate16(int64_t v) { return std::clamp<int64_t>(v, INT16_MIN, INT16_MAX); }

// The double estimate carries only 53 significant bits, so the two loops step it down and then up
// to the exact integer floor.
uint64_t SquareRoot128(unsigned __int128 v) {
    if (v == 0)
        return 0;
    uint64_t x = (uint64_t)std::sqrt((double)v);
    while ((unsigned __int128)x * x > v)
        --x;
    while ((unsigned __int128)(x + 1) * (x + 1) <= v)
        ++x;
    return x;
}

// |corr| / sqrt(e0 e1) in Q30, 0 when either energy is 0.
int64_t NormalisedCorrelation(__int128 corr, __int128 e0, __int128 e1) {
    const uint64_t root = SquareRoot128((unsigned __int128)e0 * (unsigned __int128)e1);
    if (root == 0)
        return 0;
    // The sign is dropped, so a strong negative correlation counts like a positive one. For corr
    // -50 and both energies 100 the root is 100 and the result 2^29, or 0.5. The cap is needed
    // because the root is rounded down.
    const unsigned __int128 magnitude = (unsigned __int128)(corr < 0 ? -corr : corr);
    return (int64_t)std::min<unsigned __int128>((magnitude << 30) / root, (unsigned __int128)kQ30);
}

// ---- delay ring ----

bool RingConstruct(ZetAudioDelayRing *ring, ZetAllocator *allocator) {
    // Either pointer may be null on failure; the caller then runs RingDestruct, which releases
    // whichever one was obtained.
    ring->samples = static_cast<int16_t *>(ZetAllocatorAllocate(allocator, ZET_AUDIO_VAD_RING * sizeof(int16_t)));
    ring->scratch = static_cast<int16_t *>(ZetAllocatorAllocate(allocator, ZET_AUDIO_VAD_RING_SCRATCH * sizeof(int16_t)));
    return ring->samples != nullptr && ring->scratch != nullptr;
}

void RingDestruct(ZetAudioDelayRing *ring, ZetAllocator *allocator) {
    if (ring->samples != nullptr)
        ZetAllocatorDeallocate(allocator, ring->samples, ZET_AUDIO_VAD_RING * sizeof(int16_t));
    if (ring->scratch != nullptr)
        ZetAllocatorDeallocate(allocator, ring->scratch, ZET_AUDIO_VAD_RING_SCRATCH * sizeof(int16_t));
    // Cleared pointers turn a second call into a no-op.
    ring->samples = ring->scratch = nullptr;
}

// The delayed reader starts `delay` samples behind the writer in a zeroed ring, so the first
// `delay` samples handed back are silence. The analysis reader starts level with the writer, with
// nothing pending.
void RingReset(ZetAudioDelayRing *ring, uint32_t delay) {
    memset(ring->samples, 0, ZET_AUDIO_VAD_RING * sizeof(int16_t));
    ring->size = ZET_AUDIO_VAD_RING;
    ring->write = 0;
    ring->delay = delay;
    ring->subFrameMs = 10;
    ring->delayedRead = (ring->write + ring->size - delay) % ring->size;
    ring->analysisRead = ring->write;
}

// The size is added before subtracting so that the unsigned difference cannot wrap. Equal
// positions mean empty, which is why a completely full ring must never occur; Process refuses such
// a call.
uint32_t RingAvailable(const ZetAudioDelayRing *ring) {
    return (ring->write + ring->size - ring->analysisRead) % ring->size;
}

// Moves whichever read position is passed in, so the analysis and the delayed output advance
// independently. It doesn't check how much was written.
void RingCopy(const ZetAudioDelayRing *ring, uint32_t *position, int16_t *out, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = ring->samples[*position];
        *position = (*position + 1) % ring->size;
    }
}

// Overwrites the oldest samples without a check; Process has verified the space before calling.
void RingWrite(ZetAudioDelayRing *ring, const int16_t *in, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        ring->samples[ring->write] = in[i];
        ring->write = (ring->write + 1) % ring->size;
    }
}

// ---- fixed-point helpers ----

// log2(1 + 2^-k) in Q32, k = 0..31.
const std::array<int64_t, 32> &LogSteps() {
    // Built in floating point at the first use and constant afterwards; initialisation of a local
    // static runs once even with several threads.
    static const std::array<int64_t, 32> steps = [] {
        std::array<int64_t, 32> t{};
        for (int k = 0; k < 32; ++k)
            t[(size_t)k] = (int64_t)std::llround(std::log2(1.0 + std::ldexp(1.0, -k)) * 4294967296.0);
        return t;
    }();
    return steps;
}

// Levinson-Durbin: order p on lags r[0..p]; reflection coefficients held to
// +-0.999896 (Q24). Writes the predictor in Q16 with a[0] = -1; an energy that
// runs out leaves the higher coefficients 0.
void Levinson(const int64_t *r, int order, int64_t *a) {
    constexpr int64_t kOne24 = int64_t{1} << 24, kLimit = 16775487; // 0.999896 in Q24
    int64_t poly[11] = {kOne24};                                    // 1 + sum poly[i] z^-i, Q24
    __int128 error = r[0];
    // Stopping at a zero error also guards the division below: silence has r[0] = 0 and leaves a
    // predictor of a[0] alone.
    for (int i = 1; i <= order && error > 0; ++i) {
        __int128 acc = (__int128)r[i] * kOne24;
        for (int j = 1; j < i; ++j)
            acc += (__int128)poly[j] * r[i - j];
        // A reflection coefficient short of 1 in magnitude keeps the synthesis filter stable and
        // the remaining error from being used up by rounding.
        const int64_t k = (int64_t)std::clamp<__int128>(-acc / error, -kLimit, kLimit);
        // Each new coefficient needs the old value of its mirror partner i - j, so the results go
        // through a second array; updating in place would mix old and new ones.
        int64_t next[11];
        for (int j = 1; j < i; ++j)
            next[j] = poly[j] + (int64_t)(((__int128)k * poly[i - j]) >> 24);
        for (int j = 1; j < i; ++j)
            poly[j] = next[j];
        poly[i] = k;
        // The error shrinks by the factor 1 - k^2; k x k has 48 fraction bits.
        error -= (error * k * k) >> 48;
    }
    a[0] = -65536;
    for (int i = 1; i <= order; ++i)
        a[i] = -(poly[i] >> 8);
}

// Autocorrelation (lags 0..8, Q16) of the polynomial -a (Q16 predictor form).
void PolynomialAutocorrelation(const int64_t *a, int order, int64_t *out) {
    // Both factors carry the flipped sign of the predictor form, so the signs cancel. Lags above
    // the order have no terms and become 0.
    for (int l = 0; l <= 8; ++l) {
        __int128 sum = 0;
        for (int i = 0; i + l <= order; ++i)
            sum += (__int128)a[i] * a[i + l];
        out[l] = (int64_t)(sum >> 16);
    }
}

// (A[0] R[0] + 2 sum A[l] R[l]) over lags 0..8, in 128 bits.
__int128 ModelDistance(const int64_t *model, const int64_t *r) {
    // With the autocorrelation of a predictor polynomial as model, this is the energy left after
    // filtering a signal with lags r through that polynomial. Lags other than 0 count twice
    // because both sequences are symmetric.
    __int128 sum = (__int128)model[0] * r[0];
    for (int l = 1; l <= 8; ++l)
        sum += 2 * (__int128)model[l] * r[l];
    return sum;
}

// ---- per-block stages ----

void AudioVadHighPass(ZetAudioVad *vad, const int16_t *in, int64_t *out) {
    // The factor 1024 gives the recursion ten more fraction bits; without them quiet input would
    // be lost to truncation.
    for (int n = 0; n < ZET_AUDIO_VAD_BLOCK; ++n) {
        int64_t x = (int64_t)in[n] * 1024;
        for (int s = 0; s < 3; ++s) {
            int64_t *h = vad->highPass[s];
            const int64_t *c = kHighPass[s];
            // h holds x[n-1], x[n-2], y[n-1], y[n-2] and persists between blocks. The older value
            // of each pair is overwritten first, and each section's output feeds the next.
            const int64_t y = (c[0] * h[1] + c[1] * h[0] + c[2] * x - c[3] * h[3] - c[4] * h[2]) / (int64_t{1} << 29);
            h[1] = h[0];
            h[0] = x;
            h[3] = h[2];
            h[2] = y;
            x = y;
        }
        out[n] = Saturate16(x / 1024);
    }
}

// Slides both histories by one block and puts the new samples at the end: 80 at 8000 Hz and 20 at
// 2000 Hz. The ranges of the kept part overlap, hence memmove.
void UpdateHistories(ZetAudioVad *vad, const int64_t *filtered) {
    memmove(vad->history, vad->history + ZET_AUDIO_VAD_BLOCK, (ZET_AUDIO_VAD_HISTORY - ZET_AUDIO_VAD_BLOCK) * sizeof(int64_t));
    memcpy(vad->history + ZET_AUDIO_VAD_HISTORY - ZET_AUDIO_VAD_BLOCK, filtered, ZET_AUDIO_VAD_BLOCK * sizeof(int64_t));
    memmove(vad->history2k, vad->history2k + 20, (ZET_AUDIO_VAD_HISTORY_2K - 20) * sizeof(int64_t));
    int64_t *out = vad->history2k + ZET_AUDIO_VAD_HISTORY_2K - 20;
    int64_t *d = vad->decimator; // d[n-1], d[n-2], d[n-3]
    for (int n = 0; n < ZET_AUDIO_VAD_BLOCK; ++n) {
        // The recursive half of the low-pass must run for every sample to keep its state right.
        const int64_t dn = filtered[n] - ((1050119504 * d[1] - 1228092211 * d[0] - 319921377 * d[2]) >> 29);
        // Only every fourth output is formed, at n = 3, 7 and so on up to 79. It must come before
        // the shift below, while d[0] is still the value of n - 1.
        if (n % 4 == 3)
            *out++ = dn + d[2] + (((d[0] + d[1]) * -335007449) >> 30);
        d[2] = d[1];
        d[1] = d[0];
        d[0] = dn;
    }
}

// Correlation of the newest `length` samples of h with the same span `lag` earlier.
int64_t Correlation(const int64_t *h, int end, int length, int lag) {
    // The oldest sample read is end - length - lag, which must not be negative; at 2000 Hz with
    // the largest lag it is 62 - 32 - 30 = 0.
    int64_t sum = 0;
    for (int k = end - length; k < end; ++k)
        sum += h[k] * h[k - lag];
    return sum;
}

// Best lag in [lo, hi] (ties keep the first) and its correlation.
template <typename Corr> int32_t BestLag(int32_t lo, int32_t hi, Corr corr, int64_t *best) {
    // corr is called once for each lag of the range, which must hold at least one lag.
    int32_t lag = lo;
    *best = corr(lo);
    for (int32_t l = lo + 1; l <= hi; ++l) {
        const int64_t c = corr(l);
        if (c > *best) {
            *best = c;
            lag = l;
        }
    }
    return lag;
}

// Compares each lag with its neighbour in time, not with the newest: 50 followed by 52, 54, 56 and
// 58 passes a limit of 3 although the ends lie 8 apart.
bool NeighboursClose(const int32_t *history, int32_t newest, int32_t limit) {
    int32_t previous = newest;
    for (int i = 0; i < 4; ++i) {
        if (std::abs(history[i] - previous) >= limit)
            return false;
        previous = history[i];
    }
    return true;
}

// Estimates the pitch lag in 8000 Hz samples. A coarse search at 2000 Hz is refined at the full
// rate, and both stages may switch to a slightly weaker peak near the tracked lag, so that the
// track doesn't jump to a multiple of the period. The outcome updates the tracked lag, the lag
// histories and the stability flag.
void TrackPitch(ZetAudioVad *vad) {
    const int64_t *h2 = vad->history2k, *h8 = vad->history;
    auto corr2k = [h2](int32_t l) { return Correlation(h2, 62, 32, l); };
    auto corr8k = [h8](int32_t l) { return Correlation(h8, ZET_AUDIO_VAD_HISTORY, 128, l); };
    int64_t best = 0;
    // Lags 5..30 at 2000 Hz stand for 20..120 at 8000 Hz, periods of 400 down to about 67 Hz.
    int32_t lag = 4 * BestLag(5, 30, corr2k, &best);
    const int32_t tracked = vad->trackedLag;
    int32_t lo = 0, hi = 0;
    if (tracked > 0) {
        // The window is a tenth of the tracked lag to either side, held to 4..6: a tracked lag of
        // 50 gives 45..55.
        const int32_t c = std::clamp(tracked / 10, 4, 6);
        lo = std::max(20, tracked - c);
        hi = std::min(120, tracked + c);
        if (lag < lo || lag > hi) {
            int64_t inWindow = 0;
            // The window in 2000 Hz lags, one lag wider above to make up for the division: 45..55
            // becomes 11..14.
            const int32_t candidate = BestLag(std::max(5, lo / 4), std::min(30, hi / 4 + 1), corr2k, &inWindow);
            // The peak near the track wins when it exceeds 54067/65536, about 0.825, of the
            // overall best.
            if ((__int128)inWindow * 65536 > (__int128)best * 54067)
                lag = 4 * candidate;
        }
    }
    int64_t refined = 0;
    // The coarse lag is exact only to a multiple of 4, so the full-rate search covers 4 lags to
    // each side.
    lag = BestLag(std::max(20, lag - 4), std::min(120, lag + 4), corr8k, &refined);
    if (tracked > 0 && (lag < lo || lag > hi)) {
        int64_t inWindow = 0;
        const int32_t candidate = BestLag(lo, hi, corr8k, &inWindow);
        // The refined lag may have left the window, so the choice is repeated at full rate. The
        // share needed drops from 0.825 to 0.78 when the recent lags form a smooth chain up to the
        // candidate.
        if ((__int128)inWindow * 65536 > (__int128)refined * 54067 ||
            ((__int128)inWindow * 65536 > (__int128)refined * 51118 && NeighboursClose(vad->lagHistory, candidate, 3))) {
            lag = candidate;
            refined = inWindow;
        }
    }
    // The newest 128 samples and the same span one lag earlier have different energies, so both
    // enter the normalisation; a change of loudness then doesn't pass for a weak pitch.
    const int64_t e0 = Correlation(h8, ZET_AUDIO_VAD_HISTORY, 128, 0);
    int64_t e1 = 0;
    for (int k = ZET_AUDIO_VAD_HISTORY - 128; k < ZET_AUDIO_VAD_HISTORY; ++k)
        e1 += h8[k - lag] * h8[k - lag];
    const int64_t rho = NormalisedCorrelation(refined, e0, e1);
    vad->pitchLag = lag;
    vad->pitchCorrelation = rho;
    // Above 0.4 the lag is accepted outright. Between 0.3 and 0.4 it is kept only if it continues
    // the recent lags; otherwise the tracked lag becomes 0, which switches the window off for the
    // next block.
    if (rho > Q30(0.4)) {
        vad->trackedLag = lag;
        vad->smoothedCorrelation = rho;
    } else {
        // The smoothed value loses at most 30 percent per block and never falls below the current
        // correlation.
        vad->smoothedCorrelation = std::max(rho, (vad->smoothedCorrelation * 7) / 10);
        vad->trackedLag = !NeighboursClose(vad->lagHistory, lag, 4) || rho < Q30(0.3) ? 0 : lag;
    }
    // Shifted only now, because the closeness tests above compare the new lag with the earlier
    // ones.
    memmove(vad->lagHistory + 1, vad->lagHistory, 3 * sizeof(int32_t));
    vad->lagHistory[0] = lag;
    // The lag track: neighbouring blocks agree when one of them was accepted and their lags are close.
    memmove(vad->trackLags + 1, vad->trackLags, 2 * sizeof(int32_t));
    memmove(vad->trackAccepted + 1, vad->trackAccepted, 2 * sizeof(int32_t));
    vad->trackLags[0] = vad->pitchLag;
    vad->trackAccepted[0] = vad->trackedLag;
    int32_t count = 0;
    // Two neighbouring pairs among the newest three lags, so the count is 0..2.
    for (int i = 0; i < 2; ++i)
        count += (vad->trackAccepted[i] != 0 || vad->trackAccepted[i + 1] != 0) &&
                 std::abs(vad->trackLags[i] - vad->trackLags[i + 1]) < 3;
    vad->stabilityCounts[1] = vad->stabilityCounts[0];
    vad->stabilityCounts[0] = count;
    // Stable means that both pairs agreed in this block and in the one before, a sum of 2 + 2.
    vad->pitchStable = vad->blocksSeen >= kWarmUpBlocks && vad->stabilityCounts[0] + vad->stabilityCounts[1] == 4;
}

// LPC comparison against the background model; also leaves the residual.
int32_t SpectralDetector(ZetAudioVad *vad) {
    // Returns 1 when the newest window departs from the background model or the hangover still
    // runs, otherwise -1. BandDetector depends on the lags and the residual written here.
    const int64_t *x = vad->history + ZET_AUDIO_VAD_HISTORY - ZET_AUDIO_VAD_WINDOW;
    int64_t windowed[ZET_AUDIO_VAD_WINDOW];
    // Shifting by 17 keeps 13 of the window's 30 fraction bits; a product of two such samples has
    // 26, which the shift by 26 below removes again.
    for (int i = 0; i < ZET_AUDIO_VAD_WINDOW; ++i)
        windowed[i] = (x[i] * kWindow[(size_t)i]) >> 17;
    // Rows 1..3 keep the lags of the three previous detector runs for the average taken below.
    memmove(vad->lags[1], vad->lags[0], 3 * sizeof(vad->lags[0]));
    int64_t *r = vad->lags[0];
    for (int l = 0; l < ZET_AUDIO_VAD_LAGS; ++l) {
        __int128 sum = 0;
        for (int i = l; i < ZET_AUDIO_VAD_WINDOW; ++i)
            sum += (__int128)windowed[i] * windowed[i - l];
        r[l] = (int64_t)(sum >> 26);
    }
    int64_t lpc[11];
    Levinson(r, 10, lpc);
    // Starts ten samples before the window, so the first residual value has its full set of
    // predictor inputs.
    const int64_t *input = vad->history + ZET_AUDIO_VAD_HISTORY - ZET_AUDIO_VAD_WINDOW - 10;
    for (int n = 0; n < ZET_AUDIO_VAD_WINDOW; ++n) {
        int64_t sum = 0;
        // lpc[0] is -65536, so the sum is the sample minus its prediction, in Q16.
        for (int i = 0; i <= 10; ++i)
            sum -= lpc[i] * input[n + 10 - i];
        vad->residual[n] = sum >> 16;
    }
    int64_t average[9], averagePoly[9], model[9];
    // The background model comes from four runs together, which evens out single windows.
    for (int l = 0; l <= 8; ++l)
        average[l] = (vad->lags[0][l] + vad->lags[1][l] + vad->lags[2][l] + vad->lags[3][l]) / 4;
    Levinson(average, 8, averagePoly);
    PolynomialAutocorrelation(averagePoly, 8, model);
    // Prediction error relative to signal energy, in Q16. The spectrum counts as stationary when
    // this moved by at most 4456, about 0.068, since the last run; silence reads 0 instead of
    // dividing by it.
    const int64_t v = average[0] == 0 ? 0 : (int64_t)(ModelDistance(model, average) / average[0]);
    vad->stationary = vad->blocksSeen < kWarmUpBlocks || std::abs(v - vad->previousDistortion) <= 4456;
    vad->previousDistortion = v;
    // What the background model leaves of the current window: small when the window resembles the
    // background.
    const int64_t d = (int64_t)(ModelDistance(vad->background, r) >> 16);
    if (r[0] > 624999) {
        const bool quiet = vad->pitchCorrelation < Q30(0.35) || (vad->stationary && !vad->pitchStable);
        // Weak pitch, or a steady spectrum without a stable pitch, marks background. Nine such
        // runs in a row are needed before the model is replaced, though the reset presets the
        // count to 9 so that learning can begin at once.
        vad->backgroundRun = quiet ? std::min(vad->backgroundRun + 1, 9) : 0;
        if (vad->backgroundRun > 8) {
            // The threshold first falls by 1/32, then climbs towards three times d by at most
            // 1/16. From 70000000 with d = 30000000 it goes to 67812500 and then to 72050781, not
            // to 90000000.
            int64_t t = vad->spectralThreshold - vad->spectralThreshold / 32;
            if (3 * d > t)
                t = std::min(3 * d, t * 17 / 16);
            vad->spectralThreshold = std::min(t, d + 81000000);
            memcpy(vad->background, model, sizeof model);
        }
    } else {
        // Too little energy to learn from: the model stays and a fixed threshold applies.
        vad->spectralThreshold = 625000;
    }
    // A hangover of 5 yields six more positive runs, because the run that finds 0 still returns 1
    // and leaves -1.
    if (d <= vad->spectralThreshold || vad->blocksSeen < 2) {
        vad->spectralRun = 0;
        if (vad->hangover < 0)
            return -1;
        --vad->hangover;
        return 1;
    }
    ++vad->spectralRun;
    // One or two runs above the threshold extend the hangover by one each; from the third on it is
    // set to 5.
    vad->hangover = vad->spectralRun >= 3 ? 5 : vad->hangover + 1;
    return 1;
}

// Steps of 5 dB above the offset, cut to a whole level in 0..7: 20 dB with an offset of 7.5 gives
// 2.5 and so level 2.
int32_t SnrLevel(int64_t tenLog10Q32, double offsetDb) {
    const double level = (std::ldexp((double)tenLog10Q32, -32) - offsetDb) / 5.0;
    return (int32_t)std::clamp(level, 0.0, 7.0);
}

// Two-band signal-to-noise test with hangover and adaptive noise estimates.
int32_t BandDetector(ZetAudioVad *vad) {
    // Works on what the preceding SpectralDetector run left, so the two can't be swapped. It
    // judges both bands first and only then adapts their noise, peak and level, so the result
    // rests on the estimates of the previous run.
    const int32_t lag = vad->pitchLag;
    __int128 corr = 0, e0 = 0, e1 = 0;
    for (int n = lag; n < ZET_AUDIO_VAD_WINDOW; ++n) {
        corr += (__int128)vad->residual[n] * vad->residual[n - lag];
        e0 += (__int128)vad->residual[n] * vad->residual[n];
        e1 += (__int128)vad->residual[n - lag] * vad->residual[n - lag];
    }
    // The correlation is measured again on the residual and can only lower the value: a pitch must
    // show in the signal and in its residual. SpectralDetector has already used the higher figure.
    vad->pitchCorrelation = std::min(vad->pitchCorrelation, NormalisedCorrelation(corr, e0, e1));
    int32_t raw = -1;
    for (int k = 0; k < 2; ++k) {
        ZetAudioVadBand *band = &vad->bands[k];
        __int128 sum = 0;
        for (int m = 0; m < ZET_AUDIO_VAD_LAGS; ++m)
            sum += (__int128)kBandFilters[k][m] * vad->lags[0][m];
        // The lower bound of 1 keeps the noise estimate and the logarithms away from zero or
        // negative energies.
        band->energy = std::max<int64_t>(1, (int64_t)(sum / (int64_t{1} << 28)));
        band->smoothedEnergy = (2 * band->energy + 3 * band->smoothedEnergy) / 5;
        // Rounded to a whole ratio before the factor 10: energy 900 over noise 100 gives 90, which
        // level 0 reads as undecided since it isn't above 90. The noise never drops below 80, so
        // the division is defined.
        const int64_t q = 10 * ((band->energy + band->noise / 2) / band->noise);
        const SnrRow &row = kSnrRows[band->snrLevel];
        // The stronger band decides.
        raw = std::max(raw, q > row.hi ? 1 : q > row.lo ? 0 : -1);
    }
    int32_t result;
    if (vad->previousResult == -1 && vad->blocksSeen < 2) {
        result = -1; // the detector's first run
    } else if (raw == 1) {
        result = 1;
        // The hangover length follows the level of the first band, whichever band triggered.
        vad->bandHangover = kSnrRows[vad->bands[0].snrLevel].hangover;
    } else if (vad->bandHangover > 0) {
        --vad->bandHangover;
        result = 1;
    } else {
        // Speech that ends passes through 0 for one run before it reads -1.
        result = vad->previousResult == 1 && raw == -1 ? 0 : raw;
    }
    // Counts loud runs without the hangover; AnalyseBlock uses it to overrule the spectral
    // detector.
    vad->speechRun = raw == 1 ? vad->speechRun + 1 : 0;
    vad->previousResult = result;

    const int64_t rho = vad->pitchCorrelation;
    // Without a clear pitch, or with a steady spectrum and a moderate one, the run counts as
    // noise.
    const bool noiseLike = rho < Q30(0.35) || (vad->stationary && !vad->pitchStable && rho < Q30(0.75));
    vad->noiseLikeRun = noiseLike ? vad->noiseLikeRun + 1 : 0;
    for (int k = 0; k < 2; ++k) {
        ZetAudioVadBand *band = &vad->bands[k];
        // After more than six noise-like runs the estimate grows by 3 percent per run. In other
        // cases it creeps up by 0.55 percent, once speech was seen at a level above 3, so a risen
        // noise floor is still followed during long speech.
        if (vad->noiseLikeRun > 6)
            band->noise += std::max<int64_t>(band->noise * 3 / 100, 1);
        else if (vad->speechSeen && band->snrLevel > 3 && band->noise < band->smoothedEnergy)
            band->noise += std::max<int64_t>(band->noise * 55 / 10000, 1);
        // The estimate drops to the smoothed energy at once but rises slowly, so it follows the
        // quietest stretches. The floor is applied last because it must hold even when the
        // smoothed energy is below it.
        band->noise = std::max(std::min({band->noise, band->smoothedEnergy, int64_t{82000000}}), k == 0 ? int64_t{160} : int64_t{80});
    }
    vad->peakRun = rho > Q30(0.45) ? vad->peakRun + 1 : 0;
    for (int k = 0; k < 2; ++k) {
        ZetAudioVadBand *band = &vad->bands[k];
        // A lasting strong pitch proves speech; speechSeen then stays set until the analysis is
        // reset. The peak decays by 3 percent per run, so that an old loud passage stops governing
        // the level.
        if (vad->peakRun > 5) {
            vad->speechSeen = ZET_TRUE;
            band->speechPeak -= band->speechPeak * 3 / 100;
        }
        band->speechPeak = std::max(band->speechPeak, band->smoothedEnergy);
        band->snrRatio = (band->speechPeak << 16) / band->noise + 0x8000;
        // With speech seen, the level comes from the peak-to-noise ratio; subtracting the
        // logarithm of 65536 removes its Q16 scale. Before that only the noise is known, and less
        // noise means a higher level: the first band's floor of 160 is about 22 dB, (58.5 - 22) /
        // 5 = 7.3 and so level 7.
        if (vad->speechSeen)
            band->snrLevel = SnrLevel(ZetAudioTenLog10((uint64_t)band->snrRatio) - ZetAudioTenLog10(65536), 7.5);
        else
            band->snrLevel = SnrLevel(-ZetAudioTenLog10((uint64_t)band->noise), k == 0 ? -58.5 : -48.5);
    }
    return result;
}

// Filters and tracks the pitch for every block but runs the two detectors on every second one, as
// their window spans about two blocks. The blocks between reuse the last detector results.
void AnalyseBlock(ZetAudioVad *vad, uint32_t index) {
    int64_t filtered[ZET_AUDIO_VAD_BLOCK];
    AudioVadHighPass(vad, vad->block, filtered);
    UpdateHistories(vad, filtered);
    TrackPitch(vad);
    vad->oddBlock = !vad->oddBlock;
    if (!vad->oddBlock) {
        vad->lastSpectralDecision = SpectralDetector(vad);
        vad->lastBandDecision = BandDetector(vad);
    }
    const int32_t a = vad->lastSpectralDecision, b = vad->lastBandDecision;
    int32_t decision = 0;
    // Speech needs the band detector. If the spectral detector disagrees, the previous decision is
    // held until the band test was loud for three runs in a row.
    if (b > 0)
        decision = a <= 0 && vad->speechRun < 3 && (vad->speechRun <= 0 || vad->spectralRun <= 0) ? vad->lastDecision : 1;
    vad->lastDecision = decision;
    vad->voiceFlags[index] = (uint8_t)decision;
    vad->voicedFlags[index] = (uint8_t)(decision && vad->pitchStable);
    // The weakest flag: set as soon as either detector or the decision is positive.
    vad->possibleFlags[index] = !(a <= 0 && b <= 0 && !decision);
    vad->blocksSeen = std::min(vad->blocksSeen + 1, kMaxBlocksSeen);
}

// Puts the analysis back to its start values; the rings and the rate converter are not touched.
void ResetAnalysis(ZetAudioVad *vad) {
    vad->simpleEnergy = 40000;
    memset(vad->voiceFlags, 0, sizeof vad->voiceFlags);
    memset(vad->voicedFlags, 0, sizeof vad->voicedFlags);
    memset(vad->possibleFlags, 0, sizeof vad->possibleFlags);
    vad->maxBlocks = ZET_AUDIO_VAD_MAX_BLOCKS;
    vad->blocksSeen = vad->oddBlock = vad->blocksInCall = vad->speechRun = vad->spectralRun = vad->lastDecision = 0;
    vad->pitchLag = 50;
    vad->trackedLag = 0;
    // Neighbouring start values lie 42 or more apart, so a chain that still contains two of them
    // can't pass as a steady pitch.
    const int32_t lagHistory[4] = {119, 69, 111, 37};
    memcpy(vad->lagHistory, lagHistory, sizeof lagHistory);
    vad->stabilityCounts[0] = vad->stabilityCounts[1] = 0;
    vad->pitchStable = 0;
    vad->stationary = 1;
    vad->hangover = -1;
    vad->backgroundRun = 9;
    vad->noiseLikeRun = vad->peakRun = vad->bandHangover = 0;
    vad->spectralThreshold = 70000000;
    vad->previousDistortion = 0;
    vad->pitchCorrelation = vad->smoothedCorrelation = 0;
    vad->lastBandDecision = vad->lastSpectralDecision = vad->previousResult = -1;
    vad->speechSeen = ZET_FALSE;
    const int32_t trackLags[3] = {25, 42, 59};
    memcpy(vad->trackLags, trackLags, sizeof trackLags);
    memset(vad->trackAccepted, 0, sizeof vad->trackAccepted);
    memset(vad->highPass, 0, sizeof vad->highPass);
    memset(vad->decimator, 0, sizeof vad->decimator);
    memset(vad->history, 0, sizeof vad->history);
    memset(vad->history2k, 0, sizeof vad->history2k);
    memset(vad->lags, 0, sizeof vad->lags);
    memset(vad->background, 0, sizeof vad->background);
    // The background starts as the polynomial 1 - 2z^-1 + z^-2.
    vad->background[0] = 6 * 65536;
    // With coefficients 1, -2, 1 the lags are 1 + 4 + 1 = 6, -2 - 2 = -4 and 1, here in Q16.
    vad->background[1] = -4 * 65536;
    vad->background[2] = 65536;
    const int64_t noise = 82000000, smoothed[2] = {50000000, 5000000};
    for (int k = 0; k < 2; ++k) {
        ZetAudioVadBand *band = &vad->bands[k];
        // The noise starts at its cap and falls to the real level with the first quiet energy, so
        // a loud start isn't taken for speech.
        band->noise = noise;
        band->energy = 0;
        band->smoothedEnergy = band->speechPeak = smoothed[k];
        band->snrRatio = (band->speechPeak << 16) / band->noise + 0x8000;
        band->snrLevel = 0;
    }
    memset(vad->residual, 0, sizeof vad->residual);
}

// A block of the caller's rate to 8000 Hz, channel 0, exactly 80 samples. A
// short conversion repeats its last sample, so the analysis only reads what
// the converter wrote.
bool ConvertBlock(ZetAudioVad *vad, const int16_t *in, uint32_t blockLength) {
    // blockLength counts the samples of all channels.
    const uint32_t channels = vad->numChannels, frames = blockLength / channels;
    int16_t *out = vad->inputRing.scratch; // reused once the block has been read from it
    uint32_t produced = frames;
    if (vad->sampleRate != 8000) {
        int16_t converted[2 * (ZET_AUDIO_VAD_BLOCK + 2)]; // up to 81 stereo frames (11025 Hz: 110 in)
        uint32_t bytes = 0;
        if (!ZetAudioResamplerProcess(&vad->resampler, in, vad->sampleRate, converted, 8000, &bytes, frames, 2, channels))
            return false;
        produced = bytes / 2 / channels;
        for (uint32_t i = 0; i < produced; ++i)
            out[i] = converted[i * channels];
    } else {
        // Input and output are the same scratch buffer here; that works because the write index i
        // never passes the read index i x channels.
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = in[i * channels];
    }
    // With 79 samples produced, the last entry repeats sample 78; with none the block is silence.
    for (uint32_t i = 0; i < ZET_AUDIO_VAD_BLOCK; ++i)
        vad->block[i] = produced == 0 ? 0 : out[std::min(i, produced - 1)];
    return true;
}

} // namespace

// Scales x to m in [2^30, 2^31), then multiplies m by factors 1 + 2^-k for as long as it stays
// below 2^31. The logarithms of the factors taken add up to the distance from 2^31, so only shifts
// and additions are needed. Input 0 reads as 1, and inputs above 2^31 read as 2^31.
int64_t ZetAudioTenLog10(uint64_t x) {
    x = std::clamp<uint64_t>(x, 1, uint64_t{1} << 31);
    const int n = 63 - __builtin_clzll(x);
    uint64_t m = n <= 30 ? x << (30 - n) : x >> (n - 30); // [2^30, 2^31)
    int64_t fraction = 0;
    const std::array<int64_t, 32> &steps = LogSteps();
    for (int k = 1; k < 31; ++k) {
        const uint64_t t = m + (m >> k);
        if (t < (uint64_t{1} << 31)) {
            m = t;
            fraction += steps[(size_t)k];
        }
    }
    // n + 1 is the logarithm of the upper bound: for x = 2^31, n is 31, the factors add up to
    // nearly 1 and 31 remains, about 93.3 dB.
    const __int128 log2Q32 = ((__int128)(n + 1) << 32) - fraction;
    constexpr int64_t kTenLog10Of2 = 12929139858; // 10 log10(2) in Q32
    return (int64_t)((log2Q32 * kTenLog10Of2) >> 32);
}

const int32_t *ZetAudioVadWindow(void) { return kWindow.data(); }

// Settings are checked before the object is written, so a refused call leaves it as it was. Later
// failures release what was obtained before returning null.
ZetAudioVad *ZetAudioVadConstruct(ZetAudioVad *vad, uint32_t sampleRate, uint32_t numChannels, uint32_t frameSamples,
                                  ZetAllocator *allocator) {
    const uint64_t perSecond = (uint64_t)sampleRate * numChannels;
    // Block and delay are both 10 ms in interleaved samples: 160 for mono at 16000 Hz, 320 for
    // stereo.
    const uint32_t blockLength = (uint32_t)(perSecond / 100), delay = (uint32_t)(perSecond * 10 / 1000);
    // The per-block flags hold eight blocks; the ring must hold the delay, a frame and a partial block.
    if (sampleRate == 0 || numChannels == 0 || numChannels > 2 || (uint64_t)frameSamples * 1000 > perSecond * 80 ||
        blockLength == 0 || blockLength > ZET_AUDIO_VAD_RING_SCRATCH || delay + frameSamples + blockLength > ZET_AUDIO_VAD_RING) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioLogCategory,
                "Voice activity analyser: %u Hz, %u channels and %u samples per call are not supported", sampleRate,
                numChannels, frameSamples);
        return nullptr;
    }
    // The zeroed ring pointers matter for the failure path below: if the first ring fails, the
    // second is never constructed, yet both are destructed.
    memset(vad, 0, sizeof *vad);
    vad->analysisOn = ZET_TRUE;
    vad->frameSamples = frameSamples;
    vad->numChannels = numChannels;
    vad->allocator = allocator;
    vad->sampleRate = sampleRate;
    vad->blockSamples = (uint32_t)((uint64_t)frameSamples * 8000 / perSecond);
    if (ZetAudioResamplerConstructForRates(&vad->resampler, sampleRate, 8000, 2, numChannels, allocator) == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioLogCategory, "Voice activity analyser: no converter from %u Hz", sampleRate);
        return nullptr;
    }
    if (!RingConstruct(&vad->inputRing, allocator) || !RingConstruct(&vad->spareRing, allocator)) {
        RingDestruct(&vad->inputRing, allocator);
        RingDestruct(&vad->spareRing, allocator);
        ZetAudioResamplerDestruct(&vad->resampler);
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioLogCategory, "Voice activity analyser: out of memory");
        return nullptr;
    }
    RingReset(&vad->inputRing, delay);
    RingReset(&vad->spareRing, delay);
    ResetAnalysis(vad);
    return vad;
}

ZetAudioVad *ZetAudioVadConstructDefault(ZetAudioVad *vad, ZetAllocator *allocator) {
    // 320 mono samples at 32000 Hz are 10 ms per call.
    return ZetAudioVadConstruct(vad, 32000, 1, 320, allocator);
}

void ZetAudioVadDestruct(ZetAudioVad *vad) {
    RingDestruct(&vad->inputRing, vad->allocator);
    RingDestruct(&vad->spareRing, vad->allocator);
    ZetAudioResamplerDestruct(&vad->resampler);
}

// Works in place: the samples are analysed and then replaced by the signal from 10 ms earlier.
// Returns the number of complete blocks, which index the flag arrays. Where no complete block is
// available with the analysis on, or the call is refused, *energyDb keeps its old value.
int32_t ZetAudioVadProcess(ZetAudioVad *vad, int16_t *samples, uint32_t numSamples, int32_t *energyDb,
                           int32_t *anyVoice, int32_t *anyVoiced) {
    memset(vad->voiceFlags, 0, sizeof vad->voiceFlags);
    memset(vad->voicedFlags, 0, sizeof vad->voicedFlags);
    memset(vad->possibleFlags, 0, sizeof vad->possibleFlags);
    *anyVoice = *anyVoiced = 0;
    ZetAudioDelayRing *ring = &vad->inputRing;
    const uint32_t blockLength = vad->sampleRate * vad->numChannels / 100;
    const uint32_t pending = RingAvailable(ring);
    // A partial block left from earlier calls counts too: 100 pending and 320 new samples with
    // blocks of 160 give 2 blocks and leave 100.
    const uint64_t blocks = ((uint64_t)pending + numSamples) / blockLength;
    // Refuses more blocks than the flags hold, a ring that would look empty when full, and input
    // that would overwrite delayed samples not yet returned.
    if (blocks > ZET_AUDIO_VAD_MAX_BLOCKS || (uint64_t)pending + numSamples >= ring->size ||
        (uint64_t)ring->delay + numSamples > ring->size) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioLogCategory, "Voice activity analyser: %u samples in one call refused",
                numSamples);
        vad->blocksInCall = 0;
        return 0;
    }
    vad->blocksInCall = (int32_t)blocks;
    // Written before the delayed read, which may reach into this call's own samples when the call
    // is longer than the delay.
    RingWrite(ring, samples, numSamples);
    if (!vad->analysisOn) {
        // The simple level: channel 0 of the whole call, every flag set.
        const uint32_t frames = numSamples / vad->numChannels;
        uint64_t squares = 0;
        for (uint32_t i = 0; i < frames; ++i)
            squares += (uint64_t)((int64_t)samples[i * vad->numChannels] * samples[i * vad->numChannels]);
        // Four tenths of the new mean square and six tenths of the old level.
        if (frames > 0)
            vad->simpleEnergy = (4 * (squares / frames) + 6 * vad->simpleEnergy) / 10;
        *energyDb = (int32_t)(ZetAudioTenLog10(vad->simpleEnergy) >> 32) - 96;
        memset(vad->voiceFlags, 1, sizeof vad->voiceFlags);
        memset(vad->voicedFlags, 1, sizeof vad->voicedFlags);
        memset(vad->possibleFlags, 1, sizeof vad->possibleFlags);
        *anyVoice = *anyVoiced = 1;
        // The blocks are passed over unread, so that the pending count stays below one block.
        ring->analysisRead = (ring->analysisRead + (uint32_t)blocks * blockLength) % ring->size;
        RingCopy(ring, &ring->delayedRead, samples, numSamples);
        return (int32_t)blocks;
    }
    uint64_t total = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        RingCopy(ring, &ring->analysisRead, ring->scratch, blockLength);
        // A block with all samples within -29..29 is skipped: its flags stay 0 and the filters and
        // histories don't advance.
        const bool quiet = std::all_of(ring->scratch, ring->scratch + blockLength, [](int16_t v) { return v > -30 && v < 30; });
        if (quiet)
            continue;
        // A conversion failure ends the call with the flags so far and the samples not delayed.
        if (!ConvertBlock(vad, ring->scratch, blockLength))
            return (int32_t)b;
        AnalyseBlock(vad, b);
        total += (uint64_t)(vad->bands[0].smoothedEnergy + vad->bands[1].smoothedEnergy);
        *anyVoice = std::max<int32_t>(*anyVoice, vad->voiceFlags[b]);
        *anyVoiced = std::max<int32_t>(*anyVoiced, vad->voicedFlags[b]);
    }
    // The mean covers skipped blocks as well, each adding 0. The lower clamp lets a fully quiet
    // call read as about -96.
    if (blocks > 0)
        *energyDb = (int32_t)(ZetAudioTenLog10(std::clamp<uint64_t>(total / blocks, 1, uint64_t{1} << 31)) >> 32) - 96;
    RingCopy(ring, &ring->delayedRead, samples, numSamples);
    return (int32_t)blocks;
}

// Takes all arguments from one structure; the block count is dropped.
void ZetAudioVadAnalyze(const ZetAudioVadCall *call) {
    ZetAudioVadProcess(call->vad, call->samples, call->numSamples, call->energyDb, call->anyVoice, call->anyVoiced);
}
