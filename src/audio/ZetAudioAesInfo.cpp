// Echo analysis records: far-end analysis, near-end framing, the delay search,
// drift alignment, the coupling estimate and the sub-frame gains.
// Histories index one entry per 10 ms sub-frame and slide down by 256.
#include "audio/ZetAudioAesInfo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Os/ZetAssert.h"
#include "Os/ZetLog.h"
#include "audio/ZetAudio.h"
#include "audio/ZetAudioInternal.h"

namespace {

using CrossSums = void (*)(const double *, const double *, int32_t, int32_t, double *);
// SlidingProb loads this pointer once per search, so a switch made meanwhile takes effect with the
// next search. The pointer publishes no other data, so relaxed ordering is enough.
std::atomic<CrossSums> gCrossSums{ZetAudioAesCrossSumsPlain};

// Reset starts the histories here rather than at 0, because the coupling estimate reads up to 27
// entries back and would otherwise index below the array.
constexpr int32_t kHistStart = 256;
// The index moves on to 376 and is then set back by 256 to 120, which still leaves far more than
// the deepest look-back of 27 entries.
constexpr int32_t kHistShiftAt = 375;
constexpr float kGainLow = 0.0001f;
constexpr float kGainMid = 0.01f;
constexpr float kCoarseFound = 0.6f;
constexpr float kFullFound = 0.42f;

// The clamp comes before the cast because converting a float outside the int16_t range is
// undefined.
int16_t Saturate(float v) {
    const float r = std::round(v); // half away from zero
    return (int16_t)std::clamp(r, -32768.0f, 32767.0f);
}

int16_t Saturate(int32_t v) { return (int16_t)std::clamp(v, -32768, 32767); }

// --- the signal both records keep ---

constexpr uint32_t kWorkLength = ZET_AUDIO_AES_INFO_SCRATCH + ZET_AUDIO_AES_INFO_DS_CARRY;
constexpr uint32_t kDsOutLength = kWorkLength / 4 + 8; // 8000 Hz gives the most 2000 Hz samples

// Calls f(pointer, count) for every array of the signal.
template <typename F> void AudioAesInfoForEachArray(ZetAudioAesSignal *s, F f) {
    // The pointers are passed as lvalues, so a callback can set or clear them in the record.
    // fullLength and dsLength must be set before the first call and stay unchanged, since freeing
    // derives its byte counts from the same values as allocating.
    f(s->scratch, ZET_AUDIO_AES_INFO_SCRATCH);
    f(s->work, kWorkLength);
    f(s->dsOut, kDsOutLength);
    f(s->fullBuf, s->fullLength);
    f(s->fullDiff, s->fullLength);
    f(s->dsBuf, s->dsLength);
    f(s->dsDiff, s->dsLength);
}

// Null arrays are skipped and freed ones set to null, so this also cleans up after an allocation
// that stopped half way.
void SignalFree(ZetAudioAesSignal *s) {
    AudioAesInfoForEachArray(s, [s](auto *&p, size_t count) {
        if (p != nullptr)
            ZetAllocatorDeallocate(s->allocator, p, count * sizeof *p);
        p = nullptr;
    });
}

bool SignalConstruct(ZetAudioAesSignal *s, uint32_t rate, ZetAllocator *allocator) {
    // Zeroing first makes the array pointers null, which SignalFree relies on when an allocation
    // fails.
    memset(s, 0, sizeof *s);
    s->allocator = allocator;
    s->rate = rate;
    s->dsRate = ZET_AUDIO_AES_INFO_DS_RATE;
    // Integer division: 48000 Hz gives blocks of 24 samples, while 44100 Hz gives 22 although the
    // exact quotient is 22.05. HistoryUpdate therefore takes the converter's real output count
    // instead of assuming one sample per block.
    s->dsFactor = rate / ZET_AUDIO_AES_INFO_DS_RATE;
    // 1.6 seconds of signal, for example 76800 samples at 48000 Hz.
    s->fullLength = rate * 1600 / 1000;
    s->dsLength = ZET_AUDIO_AES_INFO_DS_LENGTH;
    // The 2000 Hz output bound above holds from 8000 Hz on; the carry holds one block up to 48000 Hz.
    if (rate < 8000 || rate > 48000)
        return false;
    bool allocated = true;
    // After the first failure nothing more is requested, and the remaining pointers stay null from
    // the memset.
    AudioAesInfoForEachArray(s, [&](auto *&p, size_t count) {
        if (allocated)
            p = static_cast<std::remove_reference_t<decltype(p)>>(ZetAllocatorAllocate(allocator, count * sizeof(*p)));
        allocated = allocated && p != nullptr;
    });
    if (!allocated) {
        SignalFree(s);
        return false;
    }
    if (ZetAudioResamplerConstructForRates(&s->downsampler, rate, s->dsRate, 2, 1, allocator) == nullptr) {
        SignalFree(s);
        return false;
    }
    return true;
}

void SignalDestruct(ZetAudioAesSignal *s) {
    SignalFree(s);
    ZetAudioResamplerDestruct(&s->downsampler);
}

void SignalReset(ZetAudioAesSignal *s) {
    std::fill_n(s->fullBuf, s->fullLength, 0);
    std::fill_n(s->fullDiff, s->fullLength, 0);
    std::fill_n(s->dsBuf, s->dsLength, 0);
    std::fill_n(s->dsDiff, s->dsLength, 0);
    // Writing starts in the middle, so windows that reach back before the first real sample find
    // zeros instead of running off the front of the buffer.
    s->fullIdx = s->fullLength / 2;
    s->dsRefBufIdx = s->dsLength / 2;
    s->fullTotal = s->dsTotal = 0;
    s->dsCarryCount = 0;
    std::fill_n(s->hpIn, 4, 0.0f);
    std::fill_n(s->hpOut, 4, 0.0f);
    s->hpOutIdx = 0;
}

// Third-order high-pass; the state runs across calls.
void HighPass(ZetAudioAesSignal *s, const int16_t *in, int16_t *out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const float x = in[i];
        // hpOut is a ring of four with hpOutIdx at the newest output; adding 3 or 2 modulo 4 steps
        // one or two outputs back without going negative. hpIn is a plain shifted line with the
        // newest input at 0.
        const float y1 = s->hpOut[s->hpOutIdx & 3], y2 = s->hpOut[(s->hpOutIdx + 3) & 3],
                    y3 = s->hpOut[(s->hpOutIdx + 2) & 3];
        // For a constant input both differences are zero, so a steady offset in the signal adds
        // nothing to the output.
        const float y = 0.9333f * (x - s->hpIn[2]) - 2.7975f * (s->hpIn[0] - s->hpIn[1]) + 2.8595f * y1 -
                        2.7311f * y2 + 0.8711f * y3;
        s->hpIn[3] = s->hpIn[2];
        s->hpIn[2] = s->hpIn[1];
        s->hpIn[1] = s->hpIn[0];
        s->hpIn[0] = x;
        s->hpOutIdx = (s->hpOutIdx + 1) & 3;
        // The unclamped value is fed back and only the copy in out is saturated, so clipping does
        // not enter the filter state.
        s->hpOut[s->hpOutIdx] = y;
        out[i] = Saturate(y);
    }
}

// Drops the older half of both histories in one go, even if only one of them is full. The totals
// stay as they are: window positions are worked out as the write index plus a difference of
// totals, so they remain right after the move.
void SignalShift(ZetAudioAesSignal *s) {
    const uint32_t fullHalf = s->fullLength / 2, dsHalf = s->dsLength / 2;
    memmove(s->fullBuf, s->fullBuf + fullHalf, (s->fullLength - fullHalf) * sizeof *s->fullBuf);
    memmove(s->fullDiff, s->fullDiff + fullHalf, (s->fullLength - fullHalf) * sizeof *s->fullDiff);
    memmove(s->dsBuf, s->dsBuf + dsHalf, (s->dsLength - dsHalf) * sizeof *s->dsBuf);
    memmove(s->dsDiff, s->dsDiff + dsHalf, (s->dsLength - dsHalf) * sizeof *s->dsDiff);
    s->fullIdx = s->fullIdx > fullHalf ? s->fullIdx - fullHalf : 0;
    s->dsRefBufIdx = s->dsRefBufIdx > dsHalf ? s->dsRefBufIdx - dsHalf : 0;
}

// Appends whole 2000 Hz blocks of the filtered samples to both histories. The
// converter may return a sample more or fewer than the blocks at rates that
// are no multiple of 2000; the histories and totals take what it returned.
void HistoryUpdate(ZetAudioAesSignal *s, const int16_t *filtered, uint32_t n) {
    // The new samples are capped at the scratch size because work holds exactly that many plus a
    // full carry.
    const uint32_t have = s->dsCarryCount + std::min(n, (uint32_t)ZET_AUDIO_AES_INFO_SCRATCH);
    std::copy_n(s->dsCarry, s->dsCarryCount, s->work);
    std::copy_n(filtered, have - s->dsCarryCount, s->work + s->dsCarryCount);
    // At 44100 Hz a 10 ms input of 441 samples makes 20 blocks of 22, so 440 samples are used and
    // one waits in the carry; the next 441 then make 442, and two wait.
    const uint32_t blocks = have / s->dsFactor, used = blocks * s->dsFactor;
    uint32_t outBytes = 0;
    if (blocks > 0)
        ZetAudioResamplerProcess(&s->downsampler, s->work, s->rate, s->dsOut, s->dsRate, &outBytes, used, 2, 1);
    const uint32_t dsCount = std::min(outBytes / 2, kDsOutLength);
    // Makes room before appending; the two takes below are still limited to what fits, so neither
    // copy can run past its buffer.
    if (s->fullIdx + used > s->fullLength || s->dsRefBufIdx + dsCount > s->dsLength)
        SignalShift(s);
    const uint32_t fullTake = std::min(used, s->fullLength - s->fullIdx);
    for (uint32_t i = 0; i < fullTake; ++i) {
        const uint32_t at = s->fullIdx + i;
        s->fullBuf[at] = s->work[i];
        // The previous sample is read from the history, so the difference also runs on across
        // calls. Two 16-bit samples can differ by up to 65535, hence the saturation here; the 2000
        // Hz difference below keeps the full value.
        s->fullDiff[at] = Saturate((int32_t)s->work[i] - (at > 0 ? s->fullBuf[at - 1] : 0));
    }
    s->fullIdx += fullTake;
    s->fullTotal += fullTake;
    const uint32_t dsTake = std::min(dsCount, s->dsLength - s->dsRefBufIdx);
    for (uint32_t i = 0; i < dsTake; ++i) {
        const uint32_t at = s->dsRefBufIdx + i;
        s->dsBuf[at] = s->dsOut[i];
        s->dsDiff[at] = (int32_t)s->dsOut[i] - (at > 0 ? s->dsBuf[at - 1] : 0);
    }
    s->dsRefBufIdx += dsTake;
    s->dsTotal += dsTake;
    s->dsCarryCount = have - used;
    // Must come after both histories are filled from work; the leftover is put in front of the
    // next call's samples.
    std::copy_n(s->work + used, s->dsCarryCount, s->dsCarry);
    // Shifting early, at 7/8, leaves the history that triggered it with at least 3/8 of its
    // length, which is 600 ms at the full rate.
    if (s->dsRefBufIdx >= s->dsLength * 7 / 8 || s->fullIdx >= s->fullLength * 7 / 8)
        SignalShift(s);
}

// The sum needs 64 bits, since two full-scale squares already reach 2^31. The mean is at most 2^30
// and fits the result; an empty input gives 0.
uint32_t MeanSquare(const int16_t *x, uint32_t n) {
    int64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += (int64_t)x[i] * x[i];
    return n == 0 ? 0 : (uint32_t)(sum / n);
}

// A previous energy of 0 gives a neutral 1, so the first sound after digital silence does not
// count as a jump by itself.
float Ratio(uint32_t e, uint32_t previous) { return previous == 0 ? 1.0f : (float)e / (float)previous; }

// Multiplies up the ratios since the last fall: 2, 3 and 10 in a row after a fall give 2, 6 and
// 60, which passes the callers' limit of 50 although no single step did. A ratio below 1 sets it
// to 0, and the next rise starts again from its own ratio.
void RiseUpdate(float *riseFactor, float ratio) {
    *riseFactor = ratio < 1.0f ? 0.0f : std::max(*riseFactor * ratio, ratio);
}

// Runs a detector over one sub-frame; `starts` holds its own start condition.
void OnsetStep(ZetAudioAesOnset *o, bool starts, float ratio, uint32_t e, uint32_t frame) {
    // An onset is open while the energy holds or rises, and latestEnergy follows it up to the
    // peak. The first fall closes it and sets holdOff to 25. This detector does not count that
    // down: EchoCouplingUpdate does, once per near sub-frame, and a new onset has to wait for 0.
    if (starts && o->holdOff == 0 && !o->active) {
        o->active = ZET_TRUE;
        o->onsetEnergy = o->latestEnergy = e;
        o->onsetFrame = frame;
    } else if (o->active) {
        if (ratio >= 1.0f) {
            o->latestEnergy = e;
        } else {
            o->active = ZET_FALSE;
            o->holdOff = 25;
        }
    }
}

// The silence run is kept while voice lasts, so a caller can test for voice that follows a long
// pause: after 30 silent sub-frames, the second voiced one has silence 30 and voice 2. The first
// silent sub-frame after voice restarts the silence count at 1.
void Runs(bool voice, uint32_t previousSilence, uint32_t previousVoice, uint32_t *silence, uint32_t *voiceRun) {
    if (!voice) {
        *silence = previousVoice > 0 ? 1 : previousSilence + 1;
        *voiceRun = 0;
    } else {
        *silence = previousSilence;
        *voiceRun = previousVoice + 1;
    }
}

// Arrays that share an index have to be passed in the same call; one left out would keep its
// entries 256 places away from the others after a shift.
template <typename... Arrays> void AdvanceHistory(int32_t *idx, Arrays *...arrays) {
    ++*idx;
    if (*idx > kHistShiftAt) {
        ((void)memmove(arrays, arrays + 256, (SPK_HIST_FRAME_NUM - 256) * sizeof *arrays), ...);
        *idx -= 256;
    }
}

void SpkAdvance(ZetAppRendererAudioInfo *spk) {
    AdvanceHistory(&spk->spkVadCntIdx, spk->vadA, spk->vadB, spk->vadC, spk->silenceRun, spk->voiceRun,
                   spk->energy);
}

void MicAdvance(ZetAppCapturerAudioInfo *mic) {
    AdvanceHistory(&mic->histIdx, mic->vadA, mic->silenceRun, mic->voiceRun, mic->energy);
}

// Far-end analysis, steps 2 to 5, of n samples (the record's lock held).
void SpkAnalyse(ZetAppRendererAudioInfo *spk, const int16_t *samples, uint32_t n, const int32_t *flagsA,
                const int32_t *flagsB, int32_t *flagsC, uint32_t flagCount, bool markC) {
    ZetAudioAesSignal *s = &spk->signal;
    const uint32_t sub = s->rate / 100;
    // Bounds the filter output to the scratch buffer; samples beyond that are dropped.
    n = std::min(n, (uint32_t)ZET_AUDIO_AES_INFO_SCRATCH);
    // Whole sub-frames in the carried plus the new samples; m can be 0, in which case everything
    // goes into the carry.
    const uint32_t m = (spk->carryCount + n) / sub;
    HighPass(s, samples, s->scratch, n);
    HistoryUpdate(s, s->scratch, n);
    // Reads the carry and the new samples as one run. The carry holds samples that are already
    // filtered, so they must not go through the high-pass again.
    auto at = [&](uint32_t i) { return i < spk->carryCount ? spk->carry[i] : s->scratch[i - spk->carryCount]; };
    for (uint32_t j = 0; j < m; ++j) {
        int64_t sum = 0;
        for (uint32_t i = j * sub; i < (j + 1) * sub; ++i)
            sum += (int64_t)at(i) * at(i);
        const uint32_t e = (uint32_t)(sum / sub);
        // Read afresh for each sub-frame, because SpkAdvance may have moved the histories down.
        // The entry at the index is the next one to fill, and the newest finished one is just
        // before it.
        const int32_t idx = spk->spkVadCntIdx;
        const float ratio = Ratio(e, spk->energy[idx - 1]);
        RiseUpdate(&spk->riseFactor, ratio);
        const int32_t a = j < flagCount ? flagsA[j] : 0;
        const int32_t b = j < flagCount ? flagsB[j] : 0;
        int32_t c = j < flagCount ? flagsC[j] : 0;
        // The mark goes to the caller's array as well as to the history. A replay passes markC as
        // false and so keeps the flags it was given.
        if (markC && spk->riseFactor > 50.0f && j < flagCount)
            c = flagsC[j] = 1;
        // Starts on voice whose energy grew twentyfold in one sub-frame or over two together, such
        // as ratios of 4 and then 5.
        OnsetStep(&spk->sharp, a != 0 && (ratio >= 20.0f || ratio * spk->lastRatio >= 20.0f), ratio, e,
                  (uint32_t)spk->spkFrameIdx + j);
        spk->lastRatio = ratio;
        Runs(a != 0, spk->silenceRun[idx - 1], spk->voiceRun[idx - 1], &spk->silenceRun[idx], &spk->voiceRun[idx]);
        spk->vadA[idx] = a;
        spk->vadB[idx] = b;
        spk->vadC[idx] = c;
        spk->energy[idx] = e;
        // Needs the runs written above, so it cannot move before them. It starts on the second
        // voiced sub-frame after at least 30 silent ones, that is 300 ms.
        OnsetStep(&spk->quiet, spk->silenceRun[idx] >= 30 && spk->voiceRun[idx] == 2, ratio, e,
                  (uint32_t)spk->spkFrameIdx + j);
        SpkAdvance(spk);
    }
    const uint32_t rest = spk->carryCount + n - m * sub;
    // The rest may itself come from the carry, so it is gathered in a separate array before the
    // carry is overwritten.
    int16_t tail[ZET_AUDIO_AES_INFO_CARRY];
    for (uint32_t i = 0; i < rest; ++i)
        tail[i] = at(m * sub + i);
    std::copy_n(tail, rest, spk->carry);
    spk->carryCount = rest;
    spk->spkFrameIdx += (int32_t)m;
    // Both are counted in far sub-frames. The accumulator grows while the hang-over runs and
    // returns to 0 when it ends; Decide compares it with 100.
    spk->dBDownHangOver = std::max(0, spk->dBDownHangOver - (int32_t)m);
    spk->duckingAccumulator = spk->dBDownHangOver >= 1 ? spk->duckingAccumulator + (int32_t)m : 0;
}

// Replays the last r far sub-frames, doubled, with their stored flags; the
// analysis moves the histories, so they are copied first.
void SpkReplay(ZetAppRendererAudioInfo *spk, int32_t r) {
    ZetAudioAesSignal *s = &spk->signal;
    const int32_t sub = (int32_t)s->rate / 100;
    // Limited to the samples in the history, to the size of the local buffer and to the stored
    // flags. With nothing to replay the call does nothing.
    r = std::min({r, (int32_t)s->fullIdx / sub, ZET_AUDIO_AES_INFO_SCRATCH / sub, spk->spkVadCntIdx - 1});
    if (r <= 0)
        return;
    int16_t doubled[ZET_AUDIO_AES_INFO_SCRATCH];
    // 80 samples are a sub-frame at 8000 Hz, the lowest rate the construction accepts, so this is
    // the largest number of sub-frames r can reach.
    int32_t flags[3][ZET_AUDIO_AES_INFO_SCRATCH / 80];
    const int16_t *from = s->fullBuf + s->fullIdx - r * sub;
    for (int32_t i = 0; i < r * sub; ++i)
        doubled[i] = Saturate(2 * (int32_t)from[i]);
    for (int32_t k = 0; k < r; ++k) {
        const int32_t entry = spk->spkVadCntIdx - r + k;
        flags[0][k] = spk->vadA[entry];
        flags[1][k] = spk->vadB[entry];
        flags[2][k] = spk->vadC[entry];
    }
    // One sub-frame per call, so each step adds one entry to the histories and one to spkFrameIdx;
    // that is how a replay moves the far side forward in DriftAlign.
    for (int32_t k = 0; k < r; ++k)
        SpkAnalyse(spk, doubled + k * sub, (uint32_t)sub, &flags[0][k], &flags[1][k], &flags[2][k], 1, false);
}

// --- probabilities ---

float Probability(double n, double sumX, double sumXX, double sumY, double sumYY, double sumXY, float *varRatio,
                  float *energyRatio, double *cov, double *varX, double *varY) {
    // The result is the size of the correlation coefficient, with both means removed. The sign is
    // dropped, so an inverted echo matches as well as an upright one.
    const double mx = sumX / n, my = sumY / n;
    *varX = sumXX / n - mx * mx;
    *varY = sumYY / n - my * my;
    *cov = sumXY / n - mx * my;
    *energyRatio = sumYY > 0 ? (float)(sumXX / sumYY) : 0.0f;
    // A constant signal has no variance, and rounding may even make it slightly negative; both end
    // here instead of in a division by zero or the root of a negative number.
    if (*varX <= 0 || *varY <= 0) {
        *varRatio = 0.0f;
        return 0.0f;
    }
    *varRatio = (float)(*varX / *varY);
    return (float)(std::fabs(*cov) / std::sqrt(*varX * *varY));
}

void LogInvalid(const char *which, float p, double cov, double varX, double varY) {
    // Rounding can lift a perfect match a little above 1, so a value is reported from 1.5 on, the
    // limit at which BestDelay also skips it.
    if (p < 0.0f || p > 1.5f)
        ZET_LOG(ZET_LOG_LEVEL_DEBUG, gZetAudioAecLogCategory, "Invalid xcorr result %s:%5.3f,%5.3f,%5.3f,%5.3f\n",
                which, (double)p, cov, varX, varY);
}

// --- histograms ---

// Enters value (bin value - lowest); the weighting of the entered bin.
float HistogramUpdate(ZetAudioAesDelayHistogram *h, int32_t bins, int32_t lowest, int32_t value) {
    // A value outside the bins changes nothing and returns 0, which MicDelayEstUpdate takes as no
    // new weighting.
    const int32_t bin = value - lowest;
    if (bin < 0 || bin >= bins)
        return 0.0f;
    ++h->counts[bin];
    // Once the window is full, windowIdx points at the oldest value; its count has to go before
    // the slot is overwritten, so that the counts describe the window's contents.
    if (h->entries >= ZET_AUDIO_AES_INFO_HIST_WINDOW) {
        const int32_t leaving = h->window[h->windowIdx] - lowest;
        if (h->counts[leaving] > 0)
            --h->counts[leaving];
    }
    h->window[h->windowIdx] = value;
    h->windowIdx = (h->windowIdx + 1) % ZET_AUDIO_AES_INFO_HIST_WINDOW;
    ++h->entries;
    if (value == h->best) {
        h->bestCount = h->counts[bin];
    } else {
        // Recounts all bins when the value is not the current best. With counts 3, 5 and 4 the
        // best becomes the second bin and the runner-up the third. The strict comparisons let the
        // lower bin win a tie.
        h->best = h->second = lowest;
        h->bestCount = h->secondCount = 0;
        for (int32_t i = 0; i < bins; ++i) {
            if (h->counts[i] > h->bestCount) {
                h->second = h->best;
                h->secondCount = h->bestCount;
                h->best = i + lowest;
                h->bestCount = h->counts[i];
            } else if (h->counts[i] > h->secondCount) {
                h->second = i + lowest;
                h->secondCount = h->counts[i];
            }
        }
    }
    // The share of the entered bin in the best one: a delay seen twice while the best was seen 8
    // times weighs 0.25, and the best delay itself weighs 1.
    return h->bestCount == 0 ? 0.0f : std::min(1.0f, (float)h->counts[bin] / (float)h->bestCount);
}

// Stores how well the new delay agrees with earlier ones. CouplingBlend reads that weighting, so
// this has to run before it.
void MicDelayEstUpdate(ZetAppCapturerAudioInfo *mic, int32_t subframes) {
    const float w = HistogramUpdate(&mic->subHist, ZET_AUDIO_AES_INFO_SUB_HIST - 5, 5, subframes);
    if (w > 0.0f)
        mic->updateWeighting = w;
}

void MicDelayEstUpdate2(ZetAppCapturerAudioInfo *mic, int32_t ms) {
    if (ms < 50 || ms >= 50 + ZET_AUDIO_AES_INFO_MS_HIST - 50)
        return;
    HistogramUpdate(&mic->msHist, ZET_AUDIO_AES_INFO_MS_HIST - 50, 50, ms);
    // With eleven values available the median of the newest eleven is used, so one stray 200 among
    // ten values of 120 still gives 120. Until then the latest value is taken as it is.
    if (mic->msHist.entries > 10) {
        int32_t last[11];
        for (uint32_t i = 0; i < 11; ++i)
            last[i] = mic->msHist.window[(mic->msHist.windowIdx + ZET_AUDIO_AES_INFO_HIST_WINDOW - 1 - i) %
                                         ZET_AUDIO_AES_INFO_HIST_WINDOW];
        std::nth_element(last, last + 5, last + 11);
        mic->medianDelayMs = last[5];
    } else {
        mic->medianDelayMs = ms;
    }
}

// --- the delay search ---

// Far window start, relative to the far write index, of a near window of
// `size` ending at the near write index with the far signal `delay` earlier.
int64_t FarStart(int64_t offset, uint64_t nearTotal, uint64_t farTotal, int64_t delay, int64_t size) {
    // The offset turns a near sample count into a far one. With offset 0, both totals 10000, a
    // delay of 200 and a size of 400, the window starts at -600 and ends 200 samples before the
    // far write index.
    return offset + (int64_t)nearTotal - delay - size - (int64_t)farTotal;
}

// A delay of -1 with p 0 means that nothing was found, either because the range was empty or
// because no window correlated.
struct Search {
    float p = 0.0f;
    int32_t delay = -1; // 2000 Hz samples
};

// Best p of the near newest `size` decimated differences against the far ones
// at delays first..last (2000 Hz samples), the far windows held in the history.
Search BestDelay(ZetAppCapturerAudioInfo *mic, ZetAppRendererAudioInfo *spk, int32_t first, int32_t last,
                 int32_t size, const char *what) {
    ZetAudioAesSignal *near = &mic->signal, *far = &spk->signal;
    Search best;
    // Larger delays sit further back; the window at delay d starts at far index base - d.
    const int64_t base =
        (int64_t)far->dsRefBufIdx + FarStart(mic->dsTotalOffset, near->dsTotal, far->dsTotal, 0, size);
    // A smaller delay would need far samples that have not arrived yet. With a write index of
    // 2000, a size of 400 and base 1700, the smallest usable delay is 100.
    const int64_t lo = std::max<int64_t>(first, base - ((int64_t)far->dsRefBufIdx - size));
    // A delay above base would start before the beginning of the history.
    const int64_t hi = std::min<int64_t>(last, base);
    if (lo > hi || near->dsRefBufIdx < (uint32_t)size) {
        ZET_LOG(ZET_LOG_LEVEL_DEBUG, gZetAudioAecLogCategory, "Invalid xcorr %s search range.%d,%d,%d,%d,%d\n", what,
                first, last, (int32_t)lo, (int32_t)hi, (int32_t)far->dsRefBufIdx);
        return best;
    }
    // At most the write index minus size plus one windows remain after the clamps, so p holds them
    // all.
    const int32_t count = (int32_t)(hi - lo + 1);
    float p[ZET_AUDIO_AES_INFO_DS_LENGTH];
    // Window i starts at base - hi + i, that is delay hi - i.
    ZetAudioAesSlidingProb(near->dsDiff + near->dsRefBufIdx - size, far->dsDiff + (base - hi), size, count, p);
    // Together with the strict comparison this keeps the shortest of several equally good delays.
    for (int32_t i = count - 1; i >= 0; --i) { // smallest delay first
        if (p[i] > 1.5f)
            continue;
        if (p[i] > best.p) {
            best.p = p[i];
            best.delay = (int32_t)(hi - i);
        }
    }
    return best;
}

// Direct p and variance ratio of near and far windows of `size` at full rate
// or 2000 Hz, the near one ending `back` samples before the write index.
template <typename T>
float WindowProb(const ZetAudioAesSignal *near, const ZetAudioAesSignal *far, const T *nearBuf, const T *farBuf,
                 bool full, int64_t offset, int64_t delay, int32_t size, int32_t back, float *varRatio) {
    *varRatio = 0.0f;
    const uint32_t nearIdx = full ? near->fullIdx : near->dsRefBufIdx;
    const uint32_t farIdx = full ? far->fullIdx : far->dsRefBufIdx;
    const uint64_t nearTotal = full ? near->fullTotal : near->dsTotal;
    const uint64_t farTotal = full ? far->fullTotal : far->dsTotal;
    const int64_t start = (int64_t)farIdx + FarStart(offset, nearTotal - back, farTotal, delay, size);
    // A window that is not wholly inside both histories gives 0, the same as no correlation, and
    // leaves the variance ratio at 0.
    if (start < 0 || start + size > (int64_t)farIdx || (int64_t)nearIdx < back + size)
        return 0.0f;
    float energyRatio;
    return ZetAppCapturerAudioInfoXCorrProb2_(nearBuf + nearIdx - back - size, farBuf + start, size, varRatio,
                                              &energyRatio);
}

void XCorrDelayEst(ZetAppCapturerAudioInfo *mic, ZetAppRendererAudioInfo *spk, uint32_t k) {
    const int32_t msToDs = ZET_AUDIO_AES_INFO_DS_RATE / 1000;
    // The limits are stored as negative offsets, so they are negated and change places: the search
    // runs from 50 to 250 ms, or 100 to 500 samples at 2000 Hz.
    Search coarse = BestDelay(mic, spk, -mic->xCorrCoarseMax, -mic->xCorrCoarseMin, mic->xCorrCoarseDsFrameSize,
                              "coarse");
    mic->coarseDelayMs = -1;
    if (coarse.delay >= 0 && coarse.p > kCoarseFound) {
        mic->coarseDelayMs = coarse.delay / msToDs;
        MicDelayEstUpdate2(mic, mic->coarseDelayMs);
    }
    // Without a clear coarse match the fine search is centred on the median of earlier delays.
    // coarse.p is left as it was, so the coupling update below still sees that the match was weak.
    if (coarse.delay < 0 || coarse.p < kCoarseFound)
        coarse.delay = mic->medianDelayMs * msToDs;
    // 30 ms to either side, kept within the coarse limits: a coarse delay of 60 ms, or 120
    // samples, searches 100 to 180 rather than 60 to 180.
    const int32_t fineFirst = std::max(coarse.delay + mic->xCorrFineMin, -mic->xCorrCoarseMax);
    const int32_t fineLast = std::min(coarse.delay + mic->xCorrFineMax, -mic->xCorrCoarseMin);
    const Search fine = BestDelay(mic, spk, fineFirst, fineLast, mic->xCorrFineDsFrameSize, "fine");
    mic->coarseP = coarse.p;
    mic->fineP = fine.p;
    mic->fullP = 0.0f;
    float v;
    const ZetAudioAesSignal *near = &mic->signal, *far = &spk->signal;
    // Checks the coarse delay again on the last 200 ms at the full rate, a second opinion that the
    // 2000 Hz signal cannot give.
    if (coarse.p >= kCoarseFound)
        mic->fullP = WindowProb(near, far, near->fullDiff, far->fullDiff, true, mic->fullTotalOffset,
                                (int64_t)coarse.delay * near->rate / ZET_AUDIO_AES_INFO_DS_RATE,
                                mic->xCorrCoarseFrameSize, 0, &v);
    if (fine.delay < 0)
        return;
    // Converts the 2000 Hz delay to the full rate, for example 200 samples to 4800 at 48000 Hz.
    const int64_t fullDelay = (int64_t)fine.delay * near->rate / ZET_AUDIO_AES_INFO_DS_RATE;
    for (uint32_t j = 0; j < k; ++j) {
        // Walks the frame from its oldest sub-frame to its newest, so the newest measurement is
        // blended in last.
        const int32_t later = (int32_t)(k - 1 - j);
        float ignored;
        const float p2 = WindowProb(near, far, near->dsBuf, far->dsBuf, false, mic->dsTotalOffset, fine.delay,
                                    mic->xCorrSubDsFrameSize, later * mic->xCorrSubDsFrameSize, &ignored);
        // The 2000 Hz history lags the full rate by the converter's half length: v takes the same 10 ms as p2.
        WindowProb(near, far, near->fullBuf, far->fullBuf, true, mic->fullTotalOffset, fullDelay,
                   mic->xCorrSubFrameSize, later * mic->xCorrSubFrameSize + near->downsampler.halfTaps, &v);
        if (coarse.p >= kCoarseFound && p2 > kCoarseFound && mic->fullP >= kFullFound) {
            const float c = mic->couplingFactor;
            // The coupling falls quickly and rises slowly: from 0.4 a measured 0.2 gives 0.3, but
            // from 0.2 a measured 0.4 gives just 0.22.
            mic->couplingFactor = c >= v ? 0.5f * c + 0.5f * v : 0.9f * c + (1.0f - 0.9f) * v;
        }
    }
}

// --- coupling and gains ---

void CouplingBlend(ZetAppCapturerAudioInfo *mic, float x, float coarseP, float fineP, float fullP) {
    // Blends a measured coupling x in three stages by update count. The first five are taken
    // without confirmation, the next four steps need the correlations to agree, and from then on
    // the estimate moves in small steps. The weighting comes from how common the delay was.
    const float w = mic->updateWeighting;
    float &c = mic->couplingFactor;
    uint32_t &n = mic->couplingUpdates;
    auto blend = [&] { return (1.0f - w / 2) * c + (w / 2) * x; };
    if (n < 5) {
        c = n == 0 ? x : blend();
        ++n;
    } else if (coarseP > kCoarseFound && fineP > kCoarseFound && fullP >= kFullFound) {
        if (n < 9) {
            // The first confirmed value at count 5 replaces the unconfirmed start outright.
            // EchoCouplingUpdate sets the count back to 5 to get this fresh start again.
            c = n == 5 ? x : blend();
            ++n;
        } else if (x <= 10.0f || x / (c + 1.0f) < 5.0f) {
            // With weighting 1 a lower value moves the estimate half way, a higher one a tenth of
            // the way.
            const float a = x < c ? w / 2 : w / 10;
            c = c * (1.0f - a) + a * x;
        } else {
            // A value far above the estimate counts as an outlier and raises it by 5% only: with c
            // at 0.5, an x of 12 gives 12 / 1.5 = 8 and c becomes 0.525.
            c = 1.05f * c;
        }
    } else if (n < 9) {
        // Unconfirmed measurements move the stage on without touching the estimate.
        ++n;
    }
}

// What the two response detectors need about one near sub-frame. The three correlations belong to
// the whole frame and are the same for all its sub-frames; level seeds the search for the lowest
// energy.
struct SubframeInput {
    uint32_t e;
    float ratio;
    bool voice;
    float level;
    float coarseP, fineP, fullP;
};

// A near response to a far onset: starts at a near onset within 1..20
// sub-frames of the far onset's end, measures the coupling when it ends.
void Response(ZetAppCapturerAudioInfo *mic, ZetAppRendererAudioInfo *spk, ZetAudioAesResponse *resp,
              ZetAudioAesOnset *farOnset, bool starts, const SubframeInput &in, float minE, int32_t *evidence,
              float *measured, const char *text) {
    // holdOff starts at 25 and has been lowered once before this test, so 20 down to 1 means the
    // 5th to the 24th near sub-frame after the far onset closed.
    if (starts && !resp->active && farOnset->holdOff >= 1 && farOnset->holdOff <= 20) {
        resp->active = ZET_TRUE;
        resp->energy = in.e;
        resp->delay = spk->spkFrameIdx - (int32_t)farOnset->onsetFrame;
        *evidence = 1;
        return;
    }
    if (!resp->active)
        return;
    if (in.coarseP > kCoarseFound && in.fineP > kCoarseFound)
        *evidence = 1;
    if (in.ratio >= 1.0f) {
        // Follows the near energy up to its peak, to be compared with the far peak that OnsetStep
        // kept in latestEnergy.
        resp->energy = in.e;
        return;
    }
    resp->active = ZET_FALSE;
    // A response below the floor measures no coupling rather than a negative one.
    const float x = std::max(0.0f, ((float)resp->energy - minE) / ((float)farOnset->latestEnergy + 1.0f));
    *measured = x;
    // The measured value was already stored, but delays outside 50 to 240 ms change neither the
    // histogram nor the coupling. The histogram goes first because it sets the weighting used by
    // the blend.
    if (resp->delay >= 5 && resp->delay <= 24) {
        MicDelayEstUpdate(mic, resp->delay);
        CouplingBlend(mic, x, in.coarseP, in.fineP, in.fullP);
        ZET_LOG(ZET_LOG_LEVEL_INFO, gZetAudioAecLogCategory, text, (double)mic->couplingFactor);
    }
    // The far onset is used up: with holdOff at 0 it cannot start a second response, and its
    // detector is free for a new onset.
    farOnset->onsetEnergy = farOnset->latestEnergy = 0;
    farOnset->onsetFrame = 0;
    farOnset->holdOff = 0;
}

void EchoCouplingUpdate(ZetAppCapturerAudioInfo *mic, ZetAppRendererAudioInfo *spk, const SubframeInput &in,
                        ZetBool echoPathLikely, ZetBool farOnlyNow, int32_t *evidence) {
    const int32_t idx = mic->histIdx, sidx = spk->spkVadCntIdx;
    // The entries at the index are written before the loop below, which includes them in its 25
    // sub-frames.
    Runs(in.voice, mic->silenceRun[idx - 1], mic->voiceRun[idx - 1], &mic->silenceRun[idx], &mic->voiceRun[idx]);
    mic->energy[idx] = in.e;
    mic->vadA[idx] = in.voice ? 1 : 0;
    float minE = in.level;
    uint32_t maxE = 0;
    for (int32_t i = idx - 24; i <= idx; ++i) {
        minE = std::min(minE, (float)mic->energy[i]);
        maxE = std::max(maxE, mic->energy[i]);
    }
    // A ceiling for the coupling: the near peak of the last 250 ms above its floor, divided by the
    // far energy 21 entries back. An echo of that far sound can hardly have been stronger than
    // everything that was captured.
    const float m = std::max(0.0f, ((float)maxE - minE) / ((float)spk->energy[sidx - 21] + 1.0f));
    // The count-down must run before the two responses and whether or not an echo path is likely,
    // since OnsetStep waits for it.
    spk->sharp.holdOff = std::max(0, spk->sharp.holdOff - 1);
    spk->quiet.holdOff = std::max(0, spk->quiet.holdOff - 1);
    if (echoPathLikely) {
        Response(mic, spk, &mic->sharpResponse, &spk->sharp,
                 in.voice && (in.ratio >= 20.0f || in.ratio * mic->lastRatio >= 20.0f), in, minE, evidence,
                 &mic->sharpCoupling, "Echo coupling is updated to %5.6f due to SNR rise\n");
        Response(mic, spk, &mic->quietResponse, &spk->quiet, mic->silenceRun[idx] >= 30 && mic->voiceRun[idx] == 2,
                 in, minE, evidence, &mic->quietCoupling, "Echo coupling is updated to %5.6f due to VAD rise\n");
    }
    float &c = mic->couplingFactor;
    // Applies the ceiling only where the far end was loud, above an RMS of 1000, both there and a
    // little earlier; a quiet far end would say little about the coupling.
    if (m < c && spk->energy[sidx - 21] > 1000000u &&
        (spk->energy[sidx - 25] > 1000000u || spk->energy[sidx - 27] > 1000000u)) {
        const float old = c;
        // At most a fivefold drop per sub-frame: from 1.0 a ceiling of 0.01 gives 0.2 first.
        c = std::max(m, c / 5.0f);
        ZET_LOG(ZET_LOG_LEVEL_INFO, gZetAudioAecLogCategory,
                "Echo coupling is updated from %5.6f to %5.6f. due to new lower coupling bound %5.6f %5.6f\n",
                (double)old, (double)c, (double)c, (double)m);
    }
    if (!echoPathLikely && !in.voice && farOnlyNow && spk->voiceRun[sidx - 26] != 0) {
        const float old = c;
        // A lower ceiling is taken at once. Otherwise the estimate creeps towards it, by at most
        // 0.1% per sub-frame: 1% of a target that is capped at 1.1 times the estimate.
        c = m < c ? m : 0.99f * c + (1.0f - 0.99f) * std::min(m, 1.1f * c);
        mic->couplingUpdates = 5;
        *evidence = -1;
        ZET_LOG(ZET_LOG_LEVEL_INFO, gZetAudioAecLogCategory,
                "Echo coupling is updated from %5.6f to %5.6f due to NO ECHO FLAG and new low coupling bound: %5.6f\n",
                (double)old, (double)c, (double)m);
    }
    ZET_ASSERT(c >= 0.0f);
    mic->lastRatio = in.ratio;
    // Must stay last: it moves the index, and with it possibly the entries used above.
    MicAdvance(mic);
}

// The largest far energy around the two delay estimates.
float EchoSourcePower(ZetAppCapturerAudioInfo *mic, ZetAppRendererAudioInfo *spk) {
    // off plus spkFrameIdx is how many sub-frames the far side has got ahead of the near one since
    // both started. micFrameIdx grows within a frame, so later sub-frames look at newer far
    // energies.
    const int32_t off = mic->firstK - mic->micFrameIdx - mic->firstSpkFrameIdx;
    const int32_t I = spk->spkVadCntIdx;
    const int32_t lo = std::min(I, std::max(0, off + 3 + spk->spkFrameIdx));
    const int32_t hi = std::min(I, std::max(0, off + 20 + spk->spkFrameIdx));
    if (!(lo >= 0 && lo <= hi && hi <= I)) {
        ZET_LOG(ZET_LOG_LEVEL_DEBUG, gZetAudioAecLogCategory, "Invalid echo source window.%d,%d,%d\n", lo, hi, I);
        return 0.0f;
    }
    // Both estimates become distances back from the far index. With a lead of 2, a median of 120
    // ms gives 12 + 2 - 1 = 13, and the loop covers 9 to 17. Taking the maximum of both ranges
    // means that a wrong estimate on one side cannot hide a loud source on the other.
    const int32_t centres[2] = {std::clamp(mic->medianDelayMs / 10 + off + spk->spkFrameIdx - 1, lo, hi),
                                std::clamp(mic->subHist.best + off - 2 + spk->spkFrameIdx, lo, hi)};
    uint32_t p = 0;
    for (int32_t centre : centres)
        for (int32_t back = std::max(lo, centre - 4); back <= std::min(hi, centre + 4); ++back)
            p = std::max(p, spk->energy[I - back]);
    return (float)p;
}

// r is the near power above the noise relative to the expected echo. The better near and far
// correlate, the more r must exceed: at 40 the gain is 1 for correlations of 0.05, 0.01 for 0.2 if
// the pass rate is above 0.1, and 0.0001 for 0.5.
float ProbabilityRule(float coarseP, float fineP, float r, float passRate) {
    if (coarseP >= 0.3f || fineP >= 0.3f)
        return r >= 100.0f ? 1.0f : r >= 50.0f ? kGainMid : kGainLow;
    if (coarseP > 0.1f || fineP >= 0.1f)
        return r >= 50.0f ? 1.0f : (r >= 30.0f && passRate > 0.1f) ? kGainMid : kGainLow;
    return r >= 30.0f ? 1.0f : r >= 10.0f ? kGainMid : kGainLow;
}

// An energy of 0 is ignored, so digital silence does not drag the floor down. The first 50
// sub-frames use the quick start.
void NoiseFloorUpdate(ZetAppCapturerAudioInfo *mic, float e, bool quiet) {
    if (e > 0.0f)
        ZetAudioAesNoiseTrack(&mic->noiseFloor, e, mic->micFrameIdx < 50, quiet, 0.5f);
}

void Decide(ZetAppCapturerAudioInfo *mic, ZetAppRendererAudioInfo *spk, const ZetAudioAesNearFrame *f,
            const uint32_t *energies, const float *ratios, float coarseP, float fineP, float fullP) {
    const uint32_t k = f->subframes;
    uint32_t passes = 0;
    for (uint32_t j = 0; j < k; ++j) {
        const bool voice = f->flagsA[j] != 0, possible = f->flagsC[j] != 0;
        const float e = (float)energies[j];
        // A first verdict from the correlations; EchoCouplingUpdate may still set it to 1 or -1.
        f->evidence[j] = (coarseP >= kCoarseFound && fineP > kCoarseFound && voice) ? 1 : 0;
        NoiseFloorUpdate(mic, e, !voice && !possible);
        const float nf = mic->noiseFloor;
        if (!voice) {
            const float q = e / (nf + 1.0f);
            float &snr = mic->speechToNoise;
            // Follows the energy over the floor of sub-frames without voice, falling by 0.3% and
            // rising by 0.1% of the distance. Ratios below 1 are left out.
            if (q >= 1.0f)
                snr = q <= snr ? 0.997f * snr + (1.0f - 0.997f) * q : 0.999f * snr + (1.0f - 0.999f) * q;
        }
        const SubframeInput in{energies[j], ratios[j], voice, f->nearNoiseLevel, coarseP, fineP, fullP};
        EchoCouplingUpdate(mic, spk, in, f->echoPathLikely, f->farOnlyNow, &f->evidence[j]);
        // Uses the coupling just updated with this sub-frame, so the order of these two calls
        // matters.
        const float est = EchoSourcePower(mic, spk) * mic->couplingFactor;
        // At least 10 is left after removing the noise, and the small addend avoids a division by
        // zero; without an expected echo r becomes huge and the sub-frame passes.
        const float r = std::max(e - nf, 10.0f) / (est + 1e-9f);
        float g = 1.0f;
        if (mic->passRate < 0.3f || r < 5.0f || e > 4.0f * nf) {
            // A loud sub-frame whose expected echo is negligible or lies below the noise floor
            // keeps gain 1.
            if (e <= 10.0f * nf || (est >= 10.0f && est >= nf))
                g = ProbabilityRule(coarseP, fineP, r, mic->passRate);
        }
        // The counter below uses the gain from before the hold; with the held gain it would keep
        // itself up and never let voice through again.
        const float undisturbed = g;
        // Delays the opening after suppression: with the counter at 4, the first four voiced
        // sub-frames that would pass are still held at the low gain while it counts down, and the
        // fifth passes.
        if (g >= 0.1f && mic->lastFrameGains > 0)
            g = kGainLow;
        mic->lastFrameGains = (!voice || undisturbed <= 0.3f) ? std::min(mic->lastFrameGains + 1, 4)
                                                               : std::max(mic->lastFrameGains - 1, 0);
        ZET_ASSERT(mic->lastFrameGains >= 0 && mic->lastFrameGains <= 4);
        if (g >= kGainMid)
            ++passes;
        f->gains[j] = g;
        mic->passRate = 0.95f * mic->passRate + (1.0f - 0.95f) * (voice ? g : 0.0f);
        // Near speech that keeps passing, clearly above the noise, asks for the played signal to
        // be lowered, provided the coupling is above about -20 dB.
        if (mic->passRate >= 0.5f && voice && f->echoPathLikely && e > 2.0f * mic->speechToNoise * nf) {
            const int32_t d = (int32_t)(10.0f * std::log10(mic->couplingFactor + 1e-6f));
            if (d > -20) {
                if (spk->duckingAccumulator >= 100) {
                    // The stronger the coupling, the deeper the reduction: -15 dB gives 5 and -10
                    // dB or more gives 10. It is set again only after the accumulator has reached
                    // 100 far sub-frames, while the hang-over is renewed each time.
                    mic->dBDown = d < -10 ? d + 20 : 10;
                    spk->duckingAccumulator = 0;
                }
                spk->dBDownHangOver = 100;
            }
        }
        ++mic->micFrameIdx;
    }
    // Removes a lone opening inside a frame that ends closed and began closed or followed a closed
    // one. The gains of sub-frames 1 to 3 are lowered; the first is left as decided.
    if (passes == 1 && f->gains[k - 1] < 0.3f && (f->gains[0] < 0.3f || mic->previousLastGain < 0.3f))
        for (uint32_t j = 1; j < std::min(k, 4u); ++j)
            f->gains[j] = kGainLow;
    mic->previousLastGain = f->gains[k - 1];
    const int32_t rate = (int32_t)mic->signal.rate;
    // The loop has already moved micFrameIdx on by k, so adding k gives the lead of the far side
    // at the start of this frame.
    const int32_t ms = mic->medianDelayMs + 10 * (mic->firstK + spk->spkFrameIdx - mic->micFrameIdx -
                                                  mic->firstSpkFrameIdx - 1 + (int32_t)k);
    // Kept to 50 to 200 ms, or 2400 to 9600 samples at 48000 Hz. The sub-frame count below is
    // rounded to the nearest: 125 ms gives 13.
    const int32_t samples = std::clamp((int32_t)((int64_t)ms * rate / 1000), rate * 50 / 1000, rate * 200 / 1000);
    *f->delaySamples = (uint32_t)samples;
    *f->delaySubframes = (uint32_t)(((int64_t)samples * 1000 / rate + 5) / 10);
}

void DriftAlign(ZetAppCapturerAudioInfo *mic, ZetAppRendererAudioInfo *spk, uint32_t k) {
    // Near progress minus far progress since the start, in sub-frames; negative means the far side
    // is ahead. Differences of up to 4 either way are left alone.
    const int32_t diff = (mic->firstSpkFrameIdx - mic->firstK) - spk->spkFrameIdx + mic->micFrameIdx + (int32_t)k;
    mic->driftDiff = diff;
    if (diff <= -5) {
        // Brings the lead down to 4, not to 0: a difference of -7 asks for 3 far sub-frames to be
        // dropped.
        spk->skipCount += -4 - diff;
    } else if (diff >= 5) {
        const int32_t d = diff - 4;
        int32_t &s = spk->skipCount;
        if (s == 0) {
            SpkReplay(spk, d);
        } else if (s >= d) {
            s -= d;
        } else {
            // Skips that are still waiting are cancelled first and only the remainder is replayed:
            // with a difference of 9 and 2 waiting, 3 sub-frames are replayed.
            const int32_t r = d - s;
            s = 0;
            SpkReplay(spk, r);
        }
    }
}

void HistogramReset(ZetAudioAesDelayHistogram *h, uint32_t bins, int32_t best) {
    // counts must already point at its array, so the construction sets those pointers before the
    // first reset. The zeros in window are not read as delays, because entries starts at 0.
    std::fill_n(h->counts, bins, 0u);
    std::fill_n(h->window, ZET_AUDIO_AES_INFO_HIST_WINDOW, 0);
    h->windowIdx = h->entries = 0;
    h->best = best;
    h->bestCount = 0;
    h->second = 0;
    h->secondCount = 0;
}

} // namespace

// Tracks a floor that falls readily and rises slowly. Early on, a lower p is weighted by
// earlyKeep: with 0.5, a floor of 1000000 and p of 1000 give 500500. Rising needs quiet in both
// phases.
void ZetAudioAesNoiseTrack(float *floor, float p, bool early, bool quiet, float earlyKeep) {
    float &f = *floor;
    if (early) {
        if (quiet || p < f)
            f = p < f ? earlyKeep * f + (1.0f - earlyKeep) * p : 0.99f * f + (1.0f - 0.99f) * p;
    } else if (p < f) {
        f = 0.9f * f + (1.0f - 0.9f) * p;
    } else if (quiet) {
        // The cap of 2% per call stops a single loud value: a floor of 100 and p of 10000 would
        // give 149.5 but gives 102.
        f = std::min(0.995f * f + (1.0f - 0.995f) * p, 1.02f * f);
    }
}

float ZetAppCapturerAudioInfoXCorrProb_(double n, double sumX, double sumXX, double sumY, double sumYY, double sumXY,
                                        float *varRatio, float *energyRatio) {
    double cov, varX, varY;
    const float p = Probability(n, sumX, sumXX, sumY, sumYY, sumXY, varRatio, energyRatio, &cov, &varX, &varY);
    LogInvalid("A", p, cov, varX, varY);
    return p;
}

template <typename T>
float ZetAppCapturerAudioInfoXCorrProb2_(const T *x, const T *y, int32_t n, float *varRatio, float *energyRatio) {
    double sx = 0, sxx = 0, sy = 0, syy = 0, sxy = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double a = x[i], b = y[i];
        sx += a;
        sxx += a * a;
        sy += b;
        syy += b * b;
        sxy += a * b;
    }
    double cov, varX, varY;
    const float p = Probability(n, sx, sxx, sy, syy, sxy, varRatio, energyRatio, &cov, &varX, &varY);
    LogInvalid("B", p, cov, varX, varY);
    return p;
}

// The template body is in this source file, so the sample types used elsewhere have to be
// instantiated here to link.
template float ZetAppCapturerAudioInfoXCorrProb2_<int16_t>(const int16_t *, const int16_t *, int32_t, float *,
                                                           float *);
template float ZetAppCapturerAudioInfoXCorrProb2_<int32_t>(const int32_t *, const int32_t *, int32_t, float *,
                                                           float *);

// Adds to sums instead of setting them, because the caller feeds a long window in pieces; it must
// clear them first. y has to hold n + count - 1 values.
void ZetAudioAesCrossSumsPlain(const double *x, const double *y, int32_t n, int32_t count, double *sums) {
    for (int32_t w = 0; w < count; ++w) {
        // Four independent chains: the order does not matter where the sums are exact.
        double s[4] = {0, 0, 0, 0};
        int32_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (int32_t k = 0; k < 4; ++k)
                s[k] += x[i + k] * y[w + i + k];
        for (; i < n; ++i)
            s[0] += x[i] * y[w + i];
        sums[w] += (s[0] + s[1]) + (s[2] + s[3]);
    }
}

// Pass true only on a processor with AVX2, since the chosen function is then called without a
// further check.
void ZetAudioSelectAesCrossSums(ZetBool avx2) {
    gCrossSums.store(avx2 ? ZetAudioAesCrossSumsAvx2 : ZetAudioAesCrossSumsPlain, std::memory_order_relaxed);
}

void ZetAudioAesSlidingProb(const int32_t *x, const int32_t *y, int32_t n, int32_t count, float *p) {
    // The sums over x are the same for all windows; those over y are computed for the first window
    // here and then moved along one sample at a time.
    double sx = 0, sxx = 0, sy = 0, syy = 0;
    for (int32_t i = 0; i < n; ++i) {
        sx += x[i];
        sxx += (double)x[i] * x[i];
        sy += y[i];
        syy += (double)y[i] * y[i];
    }
    // Where n x max|x| x max|y| stays below 2^53 every product and partial
    // sum of the cross products is an exact integer in double, so any order
    // of summing them gives the same value.
    int64_t largestX = 0, largestY = 0;
    for (int32_t i = 0; i < n; ++i)
        largestX = std::max<int64_t>(largestX, std::abs((int64_t)x[i]));
    for (int32_t i = 0; i < n + count - 1; ++i)
        largestY = std::max<int64_t>(largestY, std::abs((int64_t)y[i]));
    // Differences of 16-bit samples reach 65535, so a window of 400 stays near 1.7e12, far below
    // 2^53 at about 9.0e15.
    const bool exact = (double)n * (double)largestX * (double)largestY < 0x1p53;
    const CrossSums crossSums = gCrossSums.load(std::memory_order_relaxed);
    // Delays and samples in blocks, converted once per block.
    constexpr int32_t kDelays = 256, kSpan = 512;
    // A block reads span + delays - 1 values of y, at most 767, which yd holds.
    double sxy[kDelays], xd[kSpan], yd[kSpan + kDelays];
    for (int32_t first = 0; first < count; first += kDelays) {
        const int32_t delays = std::min(kDelays, count - first);
        std::fill_n(sxy, delays, 0.0);
        if (exact) {
            for (int32_t at = 0; at < n; at += kSpan) {
                const int32_t span = std::min(kSpan, n - at);
                std::copy_n(x + at, span, xd);
                std::copy_n(y + first + at, span + delays - 1, yd);
                crossSums(xd, yd, span, delays, sxy);
            }
        } else {
            // Beyond the exact range the order of additions affects rounding, so this plain loop
            // is used whichever cross-sum function is selected.
            for (int32_t k = 0; k < delays; ++k)
                for (int32_t i = 0; i < n; ++i)
                    sxy[k] += (double)x[i] * y[first + k + i];
        }
        for (int32_t k = 0; k < delays; ++k) {
            const int32_t w = first + k;
            // Steps from window w - 1 to w by removing the sample that leaves and adding the one
            // that enters. This works only while w rises by one at a time, across the blocks too.
            if (w > 0) {
                const double out = y[w - 1], in = y[w + n - 1];
                sy += in - out;
                syy += in * in - out * out;
            }
            float varRatio, energyRatio;
            p[w] = ZetAppCapturerAudioInfoXCorrProb_(n, sx, sxx, sy, syy, sxy[k], &varRatio, &energyRatio);
        }
    }
}

ZetAppRendererAudioInfo *ZetAppRendererAudioInfoConstruct(ZetAppRendererAudioInfo *spk, uint32_t rate,
                                                          ZetAllocator *allocator) {
    if (spk == nullptr || allocator == nullptr)
        return nullptr;
    memset(spk, 0, sizeof *spk);
    if (!SignalConstruct(&spk->signal, rate, allocator)) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Echo analysis: cannot set up %u Hz", rate);
        return nullptr;
    }
    // The reset below takes this lock, so the mutex must exist first. A failed signal setup
    // returns earlier and leaves no mutex to destroy.
    ZetMutexConstruct(&spk->lock);
    ZetAppRendererAudioInfoReset(spk);
    return spk;
}

void ZetAppRendererAudioInfoDestruct(ZetAppRendererAudioInfo *spk) {
    if (spk == nullptr)
        return;
    {
        // The inner block releases the lock before the mutex is destroyed.
        ZetMutexGuard guard(&spk->lock);
        SignalDestruct(&spk->signal);
    }
    ZetMutexDestruct(&spk->lock);
}

void ZetAppRendererAudioInfoReset(ZetAppRendererAudioInfo *spk) {
    if (spk == nullptr)
        return;
    ZetMutexGuard guard(&spk->lock);
    for (auto *h : {spk->vadA, spk->vadB, spk->vadC})
        std::fill_n(h, SPK_HIST_FRAME_NUM, 0);
    for (auto *h : {spk->silenceRun, spk->voiceRun, spk->energy})
        std::fill_n(h, SPK_HIST_FRAME_NUM, 0u);
    spk->spkVadCntIdx = kHistStart;
    spk->spkFrameIdx = 0;
    spk->quiet = spk->sharp = ZetAudioAesOnset{};
    spk->lastRatio = spk->riseFactor = 1.0f;
    spk->dBDownHangOver = spk->duckingAccumulator = 0;
    spk->carryCount = 0;
    SignalReset(&spk->signal);
    // Far audio is ignored until the near side's first frame sets this again, and that requires
    // both frame counters to be 0. Reset both records together: with the near one still counting,
    // the analysis would not start again.
    spk->started = ZET_FALSE;
    spk->skipCount = 0;
}

ZetAppCapturerAudioInfo *ZetAppCapturerAudioInfoConstruct(ZetAppCapturerAudioInfo *mic, uint32_t rate,
                                                          uint32_t subframeSamples, ZetAllocator *allocator) {
    if (mic == nullptr || allocator == nullptr)
        return nullptr;
    memset(mic, 0, sizeof *mic);
    if (!SignalConstruct(&mic->signal, rate, allocator)) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Echo analysis: cannot set up %u Hz", rate);
        return nullptr;
    }
    mic->subframeSamples = subframeSamples;
    // These point into the record itself, so a bytewise copy would go on counting in the old
    // record unless they are set again.
    mic->subHist.counts = mic->subCounts;
    mic->msHist.counts = mic->msCounts;
    const int32_t ds = ZET_AUDIO_AES_INFO_DS_RATE / 1000;
    // At 2 samples per millisecond the limits are -500 and -100, and the windows below are 400, 80
    // and 20 samples long.
    mic->xCorrCoarseMin = -250 * ds;
    mic->xCorrCoarseMax = -50 * ds;
    mic->xCorrFineMin = -30 * ds;
    mic->xCorrFineMax = 30 * ds;
    mic->xCorrCoarseDsFrameSize = 200 * ds;
    mic->xCorrFineDsFrameSize = 40 * ds;
    mic->xCorrSubDsFrameSize = 10 * ds;
    mic->xCorrCoarseFrameSize = (int32_t)(rate * 200 / 1000);
    mic->xCorrFineFrameSize = (int32_t)(rate * 40 / 1000);
    mic->xCorrSubFrameSize = (int32_t)(rate * 10 / 1000);
    ZetMutexConstruct(&mic->lock);
    ZetAppCapturerAudioInfoReset(mic);
    return mic;
}

void ZetAppCapturerAudioInfoDestruct(ZetAppCapturerAudioInfo *mic) {
    if (mic == nullptr)
        return;
    {
        ZetMutexGuard guard(&mic->lock);
        SignalDestruct(&mic->signal);
    }
    ZetMutexDestruct(&mic->lock);
}

void ZetAppCapturerAudioInfoReset(ZetAppCapturerAudioInfo *mic) {
    if (mic == nullptr)
        return;
    ZetMutexGuard guard(&mic->lock);
    std::fill_n(mic->vadA, SPK_HIST_FRAME_NUM, 0);
    for (auto *h : {mic->silenceRun, mic->voiceRun, mic->energy})
        std::fill_n(h, SPK_HIST_FRAME_NUM, 0u);
    mic->histIdx = kHistStart;
    mic->micFrameIdx = 0;
    mic->quietCoupling = 1.0f;
    mic->couplingFactor = 0.1f;
    HistogramReset(&mic->subHist, ZET_AUDIO_AES_INFO_SUB_HIST, 5);
    mic->quietResponse = mic->sharpResponse = ZetAudioAesResponse{};
    mic->updateWeighting = 1.0f;
    mic->sharpCoupling = 1.0f;
    HistogramReset(&mic->msHist, ZET_AUDIO_AES_INFO_MS_HIST, 5);
    mic->medianDelayMs = 50;
    mic->lastRatio = mic->riseFactor = 1.0f;
    mic->couplingUpdates = 0;
    mic->passRate = 1.0f;
    mic->previousLastGain = 1.0f;
    mic->lastFrameGains = 0;
    mic->speechToNoise = 1.0f;
    // Starts high on purpose: the early phase of the noise tracking halves the distance to any
    // lower energy, while rising from a floor set too low would take far longer.
    mic->noiseFloor = 1000000.0f;
    mic->dBDown = 0;
    mic->firstSpkFrameIdx = mic->firstK = mic->driftDiff = 0;
    SignalReset(&mic->signal);
    mic->dsTotalOffset = mic->fullTotalOffset = 0;
    mic->offsetsKept = ZET_FALSE;
    mic->coarseP = mic->fineP = mic->fullP = 0.0f;
    mic->coarseDelayMs = -1;
}

void ZetAppRendererAudioInfoUpdate(ZetAppRendererAudioInfo *spk, const int16_t *samples, uint32_t n,
                                   int32_t *flagsA, const int32_t *flagsB, int32_t *flagsC, uint32_t flagCount) {
    if (spk == nullptr || samples == nullptr || flagsA == nullptr || flagsB == nullptr || flagsC == nullptr)
        return;
    ZetMutexGuard guard(&spk->lock);
    if (!spk->started)
        return;
    const uint32_t m = (spk->carryCount + std::min(n, (uint32_t)ZET_AUDIO_AES_INFO_SCRATCH)) /
                       (spk->signal.rate / 100);
    // Drops the whole call to let the near side catch up: neither the histories nor spkFrameIdx
    // move. The count goes down by all of the call's sub-frames and may end below 0.
    if (spk->skipCount > 0) {
        spk->skipCount -= (int32_t)m;
        return;
    }
    SpkAnalyse(spk, samples, n, flagsA, flagsB, flagsC, flagCount, true);
}

void ZetAppRendererAudioInfoGetLatestSpkVadInfo(ZetAppRendererAudioInfo *spk, int32_t *flags, int32_t n) {
    if (spk == nullptr || flags == nullptr)
        return;
    ZetMutexGuard guard(&spk->lock);
    // Leaves out the newest five entries: with the index at 300 and n of 10, entries 285 to 294
    // are returned. If the range does not fit the history, flags is left untouched.
    const int32_t firstFrame = spk->spkVadCntIdx - n - 5;
    if (n <= 0 || firstFrame < 0 || firstFrame >= SPK_HIST_FRAME_NUM - n) {
        ZET_LOG(ZET_LOG_LEVEL_DEBUG, gZetAudioAecLogCategory, "Far-end flags out of the history.%d,%d\n", firstFrame,
                n);
        return;
    }
    std::copy_n(spk->vadA + firstFrame, n, flags);
}

void ZetAppCapturerAudioInfoDelayEstimationUpdate(ZetAppCapturerAudioInfo *mic, ZetAppRendererAudioInfo *spk,
                                                  const ZetAudioAesNearFrame *f) {
    if (mic == nullptr || spk == nullptr || f == nullptr || f->samples == nullptr || f->gains == nullptr ||
        f->evidence == nullptr || f->flagsA == nullptr || f->flagsC == nullptr || f->delaySamples == nullptr ||
        f->delaySubframes == nullptr)
        return;
    const uint32_t k = f->subframes, s = mic->subframeSamples;
    if (k == 0 || k > ZET_AUDIO_AES_INFO_MAX_SUBFRAMES || f->frameSamples != k * s ||
        f->frameSamples > ZET_AUDIO_AES_INFO_SCRATCH) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gZetAudioAecLogCategory, "Echo analysis: a frame of %u samples is not %u sub-frames",
                f->frameSamples, k);
        return;
    }
    // Near record before far record; the far-end update takes the far lock alone, so the two paths
    // cannot block each other.
    ZetMutexGuard micGuard(&mic->lock);
    ZetMutexGuard spkGuard(&spk->lock);
    ZetAudioAesSignal *sig = &mic->signal;
    // Runs even before the start, so the filter has settled by the time its output is used.
    HighPass(sig, f->samples, sig->scratch, f->frameSamples);
    if (!spk->started) {
        // The first near frame just opens the far side and returns. Gains, evidence and delays are
        // not written on this path, so the caller has to preset them.
        if (mic->micFrameIdx == 0 && spk->spkFrameIdx == 0) {
            spk->started = ZET_TRUE;
            sig->fullTotal = sig->dsTotal = spk->signal.fullTotal = spk->signal.dsTotal = 0;
            mic->micFrameIdx = spk->spkFrameIdx = 0;
        }
        return;
    }
    if (!mic->offsetsKept) {
        mic->offsetsKept = ZET_TRUE;
        // The near total is still 0 here, and this frame is added further down. With 960 far
        // samples and a frame of 480 the offset is 480, so after the update the near end, 480 +
        // 480, falls on the far end.
        mic->fullTotalOffset = (int64_t)spk->signal.fullTotal - f->frameSamples;
        mic->dsTotalOffset = (int64_t)spk->signal.dsTotal - f->frameSamples / sig->dsFactor;
    }
    if (mic->micFrameIdx == 0) {
        mic->firstSpkFrameIdx = spk->spkFrameIdx;
        mic->firstK = (int32_t)k;
    }
    // Waits about a second before correcting drift. It has to run before the search, since a
    // replay appends to the far history and moves spkFrameIdx.
    if (mic->micFrameIdx >= 101)
        DriftAlign(mic, spk, k);
    uint32_t energies[ZET_AUDIO_AES_INFO_MAX_SUBFRAMES];
    float ratios[ZET_AUDIO_AES_INFO_MAX_SUBFRAMES];
    bool anyC = false;
    for (uint32_t j = 0; j < k; ++j) {
        energies[j] = MeanSquare(sig->scratch + j * s, s);
        // The first sub-frame is compared with the last one of the previous frame, which is still
        // the newest history entry because Decide has not run yet.
        ratios[j] = Ratio(energies[j], j == 0 ? mic->energy[mic->histIdx - 1] : energies[j - 1]);
        RiseUpdate(&mic->riseFactor, ratios[j]);
        // A fast rise, or energy 100 times the floor, marks possible voice. That starts the delay
        // search below and stops Decide from raising the noise floor on this sub-frame.
        if (mic->riseFactor > 50.0f || (float)energies[j] > 100.0f * mic->noiseFloor)
            f->flagsC[j] = 1;
        anyC = anyC || f->flagsC[j] != 0;
    }
    HistoryUpdate(sig, sig->scratch, f->frameSamples);
    float coarseP = 0.0f, fineP = 0.0f, fullP = 0.0f;
    // 450 ms cover the longest coarse delay of 250 ms plus its 200 ms window. When the search is
    // left out the correlations stay 0, so the mildest row of ProbabilityRule applies and coupling
    // measurements count as unconfirmed.
    if (sig->dsTotal > 450u * ZET_AUDIO_AES_INFO_DS_RATE / 1000 && anyC && !f->nearOnly) {
        XCorrDelayEst(mic, spk, k);
        coarseP = mic->coarseP;
        fineP = mic->fineP;
        fullP = mic->fullP;
    }
    Decide(mic, spk, f, energies, ratios, coarseP, fineP, fullP);
}
