// Sample-rate converter. `time` is the next output's position after history
// frame halfTaps, in input frames; a frame pushed into the ring moves it back
// by one, an output forward by `step`. Outputs are made while 0 <= time < 1.
#include "audio/ZetAudioResampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "audio/ZetAudio.h"
#include "audio/ZetAudioFixedPoint.h"
#include "audio/ZetAudioInternal.h"

namespace {

// Positions and steps carry 49 fraction bits, which the walk's shifts by 49 rely on. The mask
// keeps the part below one frame, the phase that selects a set of coefficients.
constexpr int64_t kOne = ZET_AUDIO_RESAMPLER_ONE;
constexpr int64_t kFractionMask = kOne - 1;
// A tag no phase can match: high word -0x20000, low word 0.
constexpr uint64_t kNoTag = (uint64_t)(uint32_t)-0x20000 << 32;
// Cutoff per quality level in Q14, relative to the band of the lower rate: 13920 is about 0.85,
// and 8704 at level 0 about 0.53. Level q pairs its entry with q + 1 zero crossings of the table.
constexpr int32_t kCutoffs[ZET_AUDIO_RESAMPLER_LEVELS] = {8704,  10240, 12288, 13920, 13920, 13920, 13920, 13920,
                                                          13920, 13920, 13920, 13920, 13920, 13920, 13920, 13920};

// Level for converters whose own quality lies outside 0..15. It is read at a converter's first
// set-up, not at construction, so a change in between still counts.
int32_t gDefaultQuality = 15;

using Filter = void (*)(const int16_t *, const int16_t *, int32_t, int32_t, int32_t *);
// The plain form serves until ZetAudioSelectResamplerFilter stores another. The atomics let that
// happen while a conversion loads them; relaxed order is enough because no other data is published
// with the pointers.
std::atomic<Filter> gFilter{ZetAudioResamplerFilterPlain};
// For converters whose coefficients keep every sum within 32 bits.
std::atomic<Filter> gNarrowFilter{ZetAudioResamplerFilterPlain};
using BatchFilter = void (*)(const int16_t *const *, const int16_t *const *, int32_t, int32_t, int32_t *);
// Many mono outputs of such converters in one call; null where the processor has no such form.
std::atomic<BatchFilter> gNarrowBatch{nullptr};

// Smallest n with 2^n >= v: 160 gives 8, 1 gives 0.
int32_t CeilLog2(uint32_t v) {
    int32_t n = 0;
    while ((uint32_t{1} << n) < v)
        ++n;
    return n;
}

// Needed whenever the cache is new or gone, or a phase could match a tag whose coefficients are no
// longer there.
void ResetTags(ZetAudioResampler *r) {
    std::fill(std::begin(r->cacheTags), std::end(r->cacheTags), kNoTag);
}

// Uses the converter's own allocator and byte count, so both must still describe this cache.
// Clearing the pointer makes a second call do nothing.
void FreeCache(ZetAudioResampler *r) {
    if (r->coefficientCache != nullptr)
        ZetAllocatorDeallocate(r->allocator, r->coefficientCache, (ZetSizeT)r->cacheBytes);
    r->coefficientCache = nullptr;
    r->cacheBytes = 0;
}

// Keeps the newest min(old, new) frames in order, silence before them.
void ResizeHistory(ZetAudioResampler *r, int32_t newTaps) {
    // The ring holds each frame twice, numTaps apart, so the frames from writeIndex on can be read
    // straight. Going from 4 to 2 taps with writeIndex 1 reads frames 3 and 4, the newest two,
    // without wrapping.
    const int32_t c = r->numChannels;
    const int32_t kept = std::min(r->numTaps, newTaps);
    int16_t newest[ZET_AUDIO_RESAMPLER_HISTORY];
    // The copy goes through a local array because the ring is cleared before the frames go back
    // in.
    memcpy(newest, r->history + (r->writeIndex + r->numTaps - kept) * c, sizeof(int16_t) * c * kept);
    memset(r->history, 0, sizeof r->history);
    memcpy(r->history + (newTaps - kept) * c, newest, sizeof(int16_t) * c * kept);
    // Restores the second copy of each frame, which Window depends on once writeIndex moves off 0.
    memcpy(r->history + newTaps * c, r->history, sizeof(int16_t) * c * newTaps);
    r->writeIndex = 0;
    r->numTaps = newTaps;
    r->halfTaps = newTaps >> 1;
}

// Filter, cache and ratio terms for a reduced rate pair.
bool SetUpRates(ZetAudioResampler *r, uint32_t in, uint32_t out) {
    // The checks and the allocation come before any field is written, so a refused pair leaves the
    // converter working at its former rates. The reduced rates must both be non-zero, and
    // numChannels must be set, since ResizeHistory uses it.
    const int32_t taps = ZetAudioResamplerFilterLength(in, out, r->zeroCrossings, r->cutoff);
    if (taps > ZET_AUDIO_RESAMPLER_MAX_TAPS) {
        ZET_LOG_ERROR(gZetAudioLogCategory,
                      "Required filter is too long - coefficients required: % 5d  Maximum coefficients allowed: % 5d",
                      taps, ZET_AUDIO_RESAMPLER_MAX_TAPS);
        return false;
    }
    // Reduced to lowest terms, the ratio's denominator is the number of distinct output phases:
    // 44100 to 48000 has divisor 300 and so 160 phases.
    const uint32_t phases = out / ZetAudioResamplerGcd(in, out);
    // The tag array has 2048 slots: a ratio with more output phases is refused.
    if (phases > ZET_AUDIO_RESAMPLER_MAX_PHASES) {
        ZET_LOG_ERROR(gZetAudioLogCategory,
                      "Not enough Coefficient Cache Entries - required: % 5d  coeffCacheEntries: % 5d", (int)phases,
                      ZET_AUDIO_RESAMPLER_MAX_PHASES);
        return false;
    }
    // Both dimensions are rounded up to powers of two so that slots are found by shifts. 160
    // phases and 38 taps give 256 entries of 64 coefficients, 32768 bytes.
    const int32_t entriesLog2 = CeilLog2(phases);
    const int32_t lengthLog2 = CeilLog2((uint32_t)taps);
    const int32_t bytes = (int32_t)(sizeof(int16_t) << (entriesLog2 + lengthLog2));
    // The new cache is had before the old one goes, so a failure changes nothing.
    auto *cache = static_cast<int16_t *>(ZetAllocatorAllocate(r->allocator, (ZetSizeT)bytes));
    if (cache == nullptr)
        return false;
    FreeCache(r);
    r->coefficientCache = cache;
    r->cacheBytes = bytes;
    r->cacheEntriesLog2 = entriesLog2;
    r->cacheEntries = 1 << entriesLog2;
    r->cacheEntryLengthLog2 = lengthLog2;
    r->cacheEntryLength = 1 << lengthLog2;
    // The top bits of the 49-bit phase pick the slot; with 256 entries the shift is 41. Having at
    // least as many slots as evenly spread phases keeps different phases of one ratio apart.
    r->phaseShift = 49 - entriesLog2;
    // 2^37 is 1/4096 of a frame. It absorbs the slow drift from the rounded step, yet stays below
    // the closest spacing of two phases, 1/2048 of a frame.
    r->tagTolerance = uint64_t{32} << 32;
    // Holds for the empty cache; CachedCoefficients clears it when a set of coefficients is too
    // large, and it stays cleared until the next set-up.
    r->narrowSums = ZET_TRUE;
    ResetTags(r);

    // When the rate falls, the filter is stretched and its gain lowered by out / in, so that it
    // cuts at the band of the output. Otherwise both factors stand for 1, in Q17 and Q15.
    int64_t r17 = 1 << 17;
    int64_t r15 = 32767;
    if (out < in) {
        r17 = (((int64_t)out << 17) + in / 2) / in;
        r15 = (((int64_t)out << 15) + in / 2) / in;
    }
    // Distance in the table between neighbouring taps, in 1/256 entries. A zero crossing spans 512
    // entries, hence 2^17 for a cutoff of 1; 13920 without rate reduction gives 111360, or 435
    // entries.
    r->phaseStep = (uint32_t)((r->cutoff * r17 + 8192) >> 14);
    r->gain = (int16_t)((r->cutoff * r15 + 8192) >> 14);
    // Rates reach 65535 after reduction, so a shift by 49 can need 65 bits and would overflow a
    // 64-bit product.
    __extension__ const unsigned __int128 scaled = (unsigned __int128)in << 49;
    r->step = (uint64_t)((scaled + out / 2) / out);
    // The time position is not reset here, and with an equal length the ring is untouched too, so
    // a stream carries on across a rate change.
    if (taps != r->numTaps)
        ResizeHistory(r, taps);
    r->inRate = in;
    r->outRate = out;
    return true;
}

// The table at position p (1/256 entries), interpolated.
inline int32_t TableAt(const int16_t *h, uint64_t p) {
    // Entry i + 1 is read as well, so p >> 8 must stay below the last index. Between entries 100
    // and 110 at fraction 64 the result is 100 + ((640 + 128) >> 8) = 103.
    const uint64_t i = p >> 8;
    return h[i] + (((h[i + 1] - h[i]) * (int32_t)(p & 255) + 128) >> 8);
}

void ComputeCoefficients(const ZetAudioResampler *r, int64_t phase, int16_t *coefficients) {
    const int32_t n = r->numTaps;
    // Taps that fall beyond the end of the table keep this zero, since both loops below stop
    // there.
    std::fill(coefficients, coefficients + n, (int16_t)0);
    const uint64_t d = r->phaseStep;
    // The phase rounded from 49 to 17 fraction bits, the scale of phaseStep, by adding its highest
    // dropped bit.
    const uint64_t phase17 = (uint64_t)(phase >> 32) + (uint64_t)((phase >> 31) & 1);
    const uint64_t last = (uint64_t)r->tableLength - 1;
    auto coefficient = [r](uint64_t p) {
        const int32_t v = TableAt(r->table, p);
        // Gain and table value multiply to Q15, and the last halving leaves Q14. A gain of 27839
        // at the table's peak of 32767 gives 27838, then 13919.
        return (int16_t)((((r->gain * v + 16384) >> 15) + 1) >> 1);
    };
    // Left wing: the output lies `phase` after frame halfTaps, so that frame is looked up at
    // distance phase and each older one a frame further out.
    uint64_t p = ((d / 2) * (phase17 >> 1) + 16384) >> 15;
    for (int32_t i = r->halfTaps; i >= 0 && (p >> 8) < last; --i, p += d)
        coefficients[i] = coefficient(p);
    // Right wing: frame halfTaps + 1 is 1 - phase away. At phase 1/4 the wings start at distances
    // 1/4 and 3/4; at phase 0 this one starts a whole frame out.
    p = ((d / 2) * (((uint64_t{1} << 17) - phase17) >> 1) + 16384) >> 15;
    for (int32_t i = r->halfTaps + 1; i < n && (p >> 8) < last; ++i, p += d)
        coefficients[i] = coefficient(p);
}

// Whether the phase's slot holds another phase and must be computed again.
bool CacheMisses(const ZetAudioResampler *r, int64_t phase) {
    // The phase must lie in 0 up to one frame, or the slot index leaves the tag array. The
    // difference below is taken larger minus smaller, as an unsigned result would wrap.
    const uint64_t tag = r->cacheTags[(uint32_t)(phase >> r->phaseShift)];
    const uint64_t distance = tag > (uint64_t)phase ? tag - (uint64_t)phase : (uint64_t)phase - tag;
    return distance > r->tagTolerance;
}

// Counts misses only; the caller counts outputs and hits for the whole call.
const int16_t *CachedCoefficients(ZetAudioResampler *r, int64_t phase) {
    const uint32_t slot = (uint32_t)(phase >> r->phaseShift);
    // The returned pointer refers to the cache itself, so its contents last until another phase
    // takes the slot or the rates are set up again.
    int16_t *coefficients = r->coefficientCache + ((size_t)slot << r->cacheEntryLengthLog2);
    if (CacheMisses(r, phase)) {
        r->cacheTags[slot] = (uint64_t)phase;
        ComputeCoefficients(r, phase, coefficients);
        // The sum of magnitudes bounds what the filter can reach with 16-bit samples. Once a set
        // reaches the limit, the whole converter leaves the 32-bit filter forms.
        int32_t magnitudes = 0;
        for (int32_t i = 0; i < r->numTaps; ++i)
            magnitudes += std::abs((int32_t)coefficients[i]);
        if (magnitudes >= ZET_AUDIO_RESAMPLER_NARROW_SUM)
            r->narrowSums = ZET_FALSE;
        ++r->cacheMisses;
    }
    return coefficients;
}

// The N frames of the ring, oldest first.
const int16_t *Window(const ZetAudioResampler *r) {
    // writeIndex names the slot to be overwritten next, which holds the oldest frame. The second
    // copy written by PushFrame keeps the following numTaps frames contiguous.
    return r->history + r->writeIndex * r->numChannels;
}

// The walk shared by every conversion: Push(k) takes input frame k into the
// ring, Output() makes one frame at the current time.
template <typename Push, typename Output>
void Walk(int64_t *time, int64_t *previousTime, uint64_t step, uint32_t inFrames, Push push, Output output) {
    uint32_t consumed = 0;
    for (;;) {
        // previousTime starts at 0 and takes a value of time only when both share the same whole
        // part, so this tests that time lies in 0 up to 1. Halving the rate gives a step of 2:
        // after an output, two frames go in before the next.
        if ((*time >> 49) == (*previousTime >> 49)) {
            // Runs before time moves, because the filtering callers take the phase from that same
            // variable.
            output();
            *previousTime = *time;
            *time += (int64_t)step;
        } else if (consumed < inFrames) {
            push(consumed++);
            *time -= kOne;
        } else {
            // Reached when the next output needs a frame that has not arrived; the position waits
            // there for the next call.
            return;
        }
    }
}

// Equal rates: the frame pushed N - halfTaps pushes ago (the output follows the push).
const int16_t *DelayedFrame(const ZetAudioResampler *r, const int16_t *window) {
    // With 38 taps this is index 18 of the window. Adding numTaps before the remainder keeps the
    // index from going negative when halfTaps is 0.
    return window + ((r->halfTaps - 1 + r->numTaps) % r->numTaps) * r->numChannels;
}

void PushFrame(ZetAudioResampler *r, const int16_t *frame) {
    const int32_t c = r->numChannels;
    // Both copies must be written together: a window starting at any writeIndex runs into the
    // second half of the ring.
    int16_t *slot = r->history + r->writeIndex * c;
    if (c == 1)
        slot[0] = slot[r->numTaps] = frame[0];
    else
        for (int32_t ch = 0; ch < c; ++ch)
            slot[ch] = slot[r->numTaps * c + ch] = frame[ch];
    if (++r->writeIndex == r->numTaps)
        r->writeIndex = 0;
}

bool FirstSetUp(ZetAudioResampler *r, uint32_t in, uint32_t out, uint32_t numChannels) {
    // Everything that depends on quality is fixed here: level 15 has 16 zero crossings and a table
    // length of 8192. Later rate changes reuse these fields.
    const int32_t q = r->quality >= 0 && r->quality < ZET_AUDIO_RESAMPLER_LEVELS ? r->quality : gDefaultQuality;
    r->table = kZetAudioResamplerTables[q];
    r->zeroCrossings = q + 1;
    r->tableLength = 512 * (q + 1);
    r->cutoff = (int16_t)kCutoffs[q];
    const int32_t taps = ZetAudioResamplerFilterLength(in, out, r->zeroCrossings, r->cutoff);
    if (numChannels < 1 || numChannels > ZET_AUDIO_RESAMPLER_MAX_CHANNELS ||
        (int64_t)numChannels * taps > ZET_AUDIO_RESAMPLER_HISTORY) {
        // Called for its log message alone; the length check refuses before anything in the
        // converter changes.
        if (taps > ZET_AUDIO_RESAMPLER_MAX_TAPS)
            SetUpRates(r, in, out); // logs the filter length
        return false;
    }
    r->numChannels = (int32_t)numChannels;
    r->outputsComputed = r->cacheHits = r->cacheMisses = r->framesRepeated = r->framesDropped = 0;
    memset(r->history, 0, sizeof r->history);
    // Zero taps make SetUpRates size the ring, with no frames to keep from before.
    r->numTaps = 0;
    r->writeIndex = 0;
    if (!SetUpRates(r, in, out))
        return false;
    // The first output waits for halfTaps frames. With 38 taps 19 go in, and the output then lies
    // exactly on the first of them, with silence before it.
    r->time = (int64_t)r->halfTaps * kOne;
    r->previousTime = 0;
    // Set last, so a failed set-up is tried again from the start on the next call.
    r->initialised = ZET_TRUE;
    return true;
}

// Checks and (re)configures for a call; false fails the call.
bool Prepare(ZetAudioResampler *r, uint32_t inRate, uint32_t outRate, uint32_t numChannels) {
    if (inRate == 0 || outRate == 0)
        return false;
    // Stored rates are reduced ones, so the comparison further down must see the reduced pair too.
    ZetAudioResamplerReduceRates(&inRate, &outRate);
    // A rate far below the other reduces to 0: no filter exists for it.
    if (inRate == 0 || outRate == 0)
        return false;
    if (!r->initialised)
        return FirstSetUp(r, inRate, outRate, numChannels);
    // The channel count is fixed by the first set-up, as the ring is laid out for it; rates may
    // change at each call.
    if ((int32_t)numChannels != r->numChannels)
        return false;
    if (inRate != r->inRate || outRate != r->outRate)
        return SetUpRates(r, inRate, outRate);
    return true;
}

constexpr uint32_t kChunk = 512; // frames a conversion reads from one straight copy

// Converts frames of silence as ZetAudioResamplerProcess would on a converter
// that has heard nothing yet: every output is zero and the ring stays silent,
// so only the walk, the cache, the ring position and the counters move.
bool PrimeWithSilence(ZetAudioResampler *r, uint32_t inRate, uint32_t outRate, uint32_t bytesPerSample,
                      uint32_t numChannels, uint32_t frames) {
    if ((bytesPerSample != 2 && bytesPerSample != 4) || !Prepare(r, inRate, outRate, numChannels))
        return false;
    const bool delayOnly = r->inRate == r->outRate;
    const uint32_t missesBefore = r->cacheMisses;
    uint64_t outputs = 0;
    uint32_t filtered = 0;
    auto emit = [&]() {
        if (!delayOnly) {
            // The coefficients are fetched for their effect on the cache: phases met here need not
            // be computed when sound arrives.
            CachedCoefficients(r, r->time & kFractionMask);
            ++filtered;
        }
        ++outputs;
    };
    // The test for 0 runs the body once even with no frames, as ZetAudioResamplerProcess does.
    for (uint32_t start = 0; start == 0 || start < frames; start += kChunk) {
        const uint32_t chunk = std::min(kChunk, frames - start);
        Walk(&r->time, &r->previousTime, r->step, chunk, [](uint32_t) {}, emit);
        // Moves as far as pushing the chunk's newest numTaps frames would. A chunk of 512 with 38
        // taps moves by 38 and so ends where it began.
        r->writeIndex = (int32_t)((r->writeIndex + std::min<uint32_t>(chunk, (uint32_t)r->numTaps)) %
                                  (uint32_t)r->numTaps);
    }
    r->outputsComputed += filtered;
    r->cacheHits += filtered - (r->cacheMisses - missesBefore);
    // Repeats the bookkeeping of 32-bit output: frames past the rounded-up target count as
    // dropped, and one missing frame of an exact ratio as repeated.
    if (bytesPerSample == 4) {
        const uint64_t scaled = (uint64_t)frames * r->outRate;
        const uint64_t target = (scaled + r->inRate - 1) / r->inRate;
        const uint64_t written = std::min(outputs, target);
        r->framesDropped += (uint32_t)(outputs - written);
        if (written + 1 == target && scaled % r->inRate == 0 && written > 0)
            ++r->framesRepeated;
    }
    return true;
}

void CopyFields(ZetAudioResampler *dst, const ZetAudioResampler *src) {
    // The destination keeps its own allocator, and the copied cache pointer is cleared because the
    // source still owns that block. History, position and counters come over, so the copy
    // continues the same stream.
    ZetAllocator *allocator = dst->allocator;
    memcpy(static_cast<void *>(dst), src, sizeof *dst);
    dst->allocator = allocator;
    dst->coefficientCache = nullptr;
    dst->cacheBytes = 0;
    // Unknown rates make the next call build a cache of its own.
    dst->inRate = dst->outRate = 0xFFFFFFFFu;
    ResetTags(dst);
}

} // namespace

ZetAudioResampler *ZetAudioResamplerConstructWithQuality(ZetAudioResampler *resampler, int32_t quality,
                                                         ZetAllocator *allocator) {
    if (allocator == nullptr)
        return nullptr;
    // Zero leaves the converter uninitialised and without a cache; the rates, and with them the
    // memory, come at the first conversion.
    memset(static_cast<void *>(resampler), 0, sizeof *resampler);
    // Levels above 15 are held at 15, while negative ones are stored as they are and mean the
    // default level.
    resampler->quality = quality > 15 ? 15 : quality;
    resampler->allocator = allocator;
    ResetTags(resampler);
    return resampler;
}

ZetAudioResampler *ZetAudioResamplerConstruct(ZetAudioResampler *resampler, ZetAllocator *allocator) {
    return ZetAudioResamplerConstructWithQuality(resampler, -1, allocator);
}

ZetAudioResampler *ZetAudioResamplerConstructForRates(ZetAudioResampler *resampler, uint32_t inRate,
                                                      uint32_t outRate, uint32_t bytesPerSample,
                                                      uint32_t numChannels, ZetAllocator *allocator) {
    if (ZetAudioResamplerConstruct(resampler, allocator) == nullptr)
        return nullptr;
    if (inRate == 0) {
        ZetAudioResamplerDestruct(resampler);
        return nullptr;
    }
    // The silence passes through the walk like real input, so position and counters have already
    // advanced by 1024 frames when the first sound arrives.
    const bool ok = PrimeWithSilence(resampler, inRate, outRate, bytesPerSample, numChannels, 1024);
    if (!ok) {
        ZetAudioResamplerDestruct(resampler);
        return nullptr;
    }
    return resampler;
}

ZetAudioResampler *ZetAudioResamplerConstructCopy(ZetAudioResampler *resampler, const ZetAudioResampler *source) {
    resampler->allocator = source->allocator;
    CopyFields(resampler, source);
    return resampler;
}

ZetAudioResampler *ZetAudioResamplerAssign(ZetAudioResampler *resampler, const ZetAudioResampler *source) {
    if (resampler == source)
        return resampler;
    // Must come before the copy, which overwrites the pointer and size of the old cache. The test
    // for self-assignment above keeps a converter from freeing its own cache here.
    FreeCache(resampler);
    CopyFields(resampler, source);
    return resampler;
}

void ZetAudioResamplerDestruct(ZetAudioResampler *resampler) {
    // Releases the cache alone; the storage of the structure stays with the caller.
    FreeCache(resampler);
}

ZetBool ZetAudioResamplerProcess(ZetAudioResampler *resampler, const void *input, uint32_t inRate, void *output,
                                 uint32_t outRate, uint32_t *outBytes, uint32_t inFrames, uint32_t bytesPerSample,
                                 uint32_t numChannels) {
    ZetAudioResampler *r = resampler;
    *outBytes = 0;
    if ((bytesPerSample != 2 && bytesPerSample != 4) || !Prepare(r, inRate, outRate, numChannels))
        return ZET_FALSE;
    const int32_t c = r->numChannels;
    const bool wide = bytesPerSample == 4;
    const bool delayOnly = r->inRate == r->outRate;
    // 32-bit output is held at ceil(inFrames x out / in) frames.
    const uint64_t scaled = (uint64_t)inFrames * r->outRate;
    // For 100 frames from 44100 to 48000 this is 109, from 108.84. 16-bit output has no such
    // limit, so its buffer must take whatever the walk produces.
    const uint64_t target = (scaled + r->inRate - 1) / r->inRate;
    uint64_t written = 0;
    int32_t frame[ZET_AUDIO_RESAMPLER_MAX_CHANNELS];
    // Loaded once, so a selection made during the call does not change the form between two
    // outputs.
    const Filter filter = gFilter.load(std::memory_order_relaxed);
    const Filter narrow = gNarrowFilter.load(std::memory_order_relaxed);
    // Kept in locals across the opaque filter calls, stored back at the end.
    int64_t time = r->time, previousTime = r->previousTime;
    uint32_t filtered = 0;
    const uint32_t missesBefore = r->cacheMisses;
    // Each chunk is read from a straight copy of the ring's window followed by
    // the chunk's frames, so no filter load waits on a frame just stored; the
    // ring takes the chunk's newest frames afterwards.
    int16_t linear[ZET_AUDIO_RESAMPLER_HISTORY + kChunk * ZET_AUDIO_RESAMPLER_MAX_CHANNELS];
    const int16_t *window = linear;
    auto store = [&](const int32_t *values) {
        for (int32_t ch = 0; ch < c; ++ch) {
            const size_t at = (size_t)written * c + ch;
            // 32-bit samples carry the 16-bit value in their upper half. The shift is done
            // unsigned because the value may be negative.
            if (wide)
                static_cast<int32_t *>(output)[at] = (int32_t)((uint32_t)values[ch] << 16);
            else
                static_cast<int16_t *>(output)[at] = (int16_t)values[ch];
        }
        ++written;
    };
    // Mono outputs are gathered and filtered together before the chunk's
    // window is replaced; their order and values are those of one at a time.
    const BatchFilter batch = c == 1 && !delayOnly ? gNarrowBatch.load(std::memory_order_relaxed) : nullptr;
    constexpr int32_t kBatch = 64;
    const int16_t *batchWindows[kBatch];
    const int16_t *batchCoefficients[kBatch];
    int32_t batchValues[kBatch];
    int32_t pending = 0;
    auto flush = [&]() {
        // Empties the batch in the order it was gathered, so written and the drop count move as
        // they would for single outputs.
        if (pending == 0)
            return;
        // A phase computed during the batch may have cleared the narrow flag: then all go wide.
        if (r->narrowSums)
            batch(batchWindows, batchCoefficients, pending, r->numTaps, batchValues);
        else
            for (int32_t k = 0; k < pending; ++k)
                filter(batchWindows[k], batchCoefficients[k], r->numTaps, 1, batchValues + k);
        if (wide) {
            for (int32_t k = 0; k < pending; ++k) {
                if (written >= target)
                    ++r->framesDropped;
                else
                    store(batchValues + k);
            }
        } else {
            int16_t *to = static_cast<int16_t *>(output) + written;
            for (int32_t k = 0; k < pending; ++k)
                to[k] = (int16_t)batchValues[k];
            written += (uint64_t)pending;
        }
        filtered += (uint32_t)pending;
        pending = 0;
    };
    auto emit = [&]() {
        if (batch != nullptr) {
            // A hit skips CachedCoefficients and only notes pointers; the filtering waits until 64
            // outputs are gathered, a slot must be rewritten or the chunk ends.
            const int64_t phase = time & kFractionMask;
            const int16_t *coefficients;
            if (CacheMisses(r, phase)) {
                // The slot is rewritten: outputs waiting in the batch may read it.
                flush();
                coefficients = CachedCoefficients(r, phase);
            } else {
                coefficients = r->coefficientCache + ((size_t)(phase >> r->phaseShift) << r->cacheEntryLengthLog2);
            }
            batchWindows[pending] = window;
            batchCoefficients[pending] = coefficients;
            if (++pending == kBatch)
                flush();
            return;
        }
        // Equal rates need no filter: the frame is passed on with the filter's delay, and the
        // cache counters stay still.
        if (delayOnly) {
            const int16_t *old = DelayedFrame(r, window);
            for (int32_t ch = 0; ch < c; ++ch)
                frame[ch] = old[ch];
        } else {
            // Fetched before the filter is chosen, because computing a new phase can clear
            // narrowSums.
            const int16_t *coefficients = CachedCoefficients(r, time & kFractionMask);
            (r->narrowSums ? narrow : filter)(window, coefficients, r->numTaps, c, frame);
            ++filtered;
        }
        if (wide && written >= target)
            ++r->framesDropped;
        else
            store(frame);
    };
    const size_t windowSamples = (size_t)r->numTaps * c;
    for (uint64_t start = 0; start == 0 || start < inFrames; start += kChunk) {
        const uint32_t frames = (uint32_t)std::min<uint64_t>(kChunk, inFrames - start);
        int16_t *fresh = linear + windowSamples;
        // Each pass needs the ring as the previous chunk left it, so the pushes at the end of the
        // loop come before this copy.
        memcpy(linear, Window(r), sizeof(int16_t) * windowSamples);
        if (wide) {
            const int32_t *from = static_cast<const int32_t *>(input) + (size_t)start * c;
            // 32-bit input is cut to its upper 16 bits; the lower half is dropped without
            // rounding.
            for (size_t i = 0; i < (size_t)frames * c; ++i)
                fresh[i] = (int16_t)(from[i] >> 16);
        } else if (frames > 0) {
            memcpy(fresh, static_cast<const int16_t *>(input) + (size_t)start * c, sizeof(int16_t) * frames * c);
        }
        window = linear;
        // Taking in a frame just slides the window one frame along the straight copy. The ring
        // itself is not touched during the walk.
        Walk(&time, &previousTime, r->step, frames, [&](uint32_t) { window += c; }, emit);
        flush();
        // Older frames of the chunk would be overwritten in the ring anyway.
        for (uint32_t k = frames - std::min<uint32_t>(frames, (uint32_t)r->numTaps); k < frames; ++k)
            PushFrame(r, fresh + (size_t)k * c);
    }
    r->time = time;
    r->previousTime = previousTime;
    r->outputsComputed += filtered;
    r->cacheHits += filtered - (r->cacheMisses - missesBefore);
    // An exact ratio that ends one frame short is filled by repeating the last frame: 441 frames
    // from 44100 to 48000 call for 480, so 479 become 480. A larger shortfall, as during the first
    // wait, stays.
    if (wide && written + 1 == target && scaled % r->inRate == 0 && written > 0) {
        for (int32_t ch = 0; ch < c; ++ch)
            frame[ch] = static_cast<int32_t *>(output)[(written - 1) * c + ch] >> 16;
        store(frame);
        ++r->framesRepeated;
    }
    *outBytes = (uint32_t)(written * c * bytesPerSample);
    return ZET_TRUE;
}

uint32_t ZetAudioResamplerProcessDirect(ZetAudioResampler *resampler, const int16_t *input, uint32_t inFrames,
                                        int16_t *output) {
    // Works on the ring frame by frame and computes coefficients for each filtered output, leaving
    // cache and counters alone. It advances the same position as ZetAudioResamplerProcess and uses
    // the rates already set up.
    ZetAudioResampler *r = resampler;
    if (!r->initialised || r->numChannels != 1)
        return 0;
    uint32_t written = 0;
    int16_t coefficients[ZET_AUDIO_RESAMPLER_MAX_TAPS];
    auto push = [&](uint32_t k) { PushFrame(r, input + k); };
    auto emit = [&]() {
        int32_t value;
        if (r->inRate == r->outRate) {
            value = *DelayedFrame(r, Window(r));
        } else {
            ComputeCoefficients(r, r->time & kFractionMask, coefficients);
            gFilter.load(std::memory_order_relaxed)(Window(r), coefficients, r->numTaps, 1, &value);
        }
        output[written++] = (int16_t)value;
    };
    Walk(&r->time, &r->previousTime, r->step, inFrames, push, emit);
    return written;
}

uint32_t ZetAudioResamplerPendingOutputs(const ZetAudioResampler *resampler, uint32_t inFrames) {
    // Runs the walk on copies of the position, so asking changes nothing. The count holds for the
    // rates in force and depends on neither samples nor channels, which makes it fit for sizing an
    // output buffer. The converter must have been set up.
    int64_t time = resampler->time;
    int64_t previousTime = resampler->previousTime;
    uint32_t count = 0;
    Walk(&time, &previousTime, resampler->step, inFrames, [](uint32_t) {}, [&count]() { ++count; });
    return count;
}

int32_t ZetAudioResamplerSetDefaultQuality(int32_t quality) {
    // A level out of range is ignored, so the call then just reports the current default.
    if (quality >= 0 && quality < ZET_AUDIO_RESAMPLER_LEVELS)
        gDefaultQuality = quality;
    return gDefaultQuality;
}

ZetBool ZetAudioResamplerSupportsRates(const ZetAudioResampler *resampler, uint32_t inRate, uint32_t outRate,
                                       uint32_t numChannels) {
    if (resampler == nullptr || inRate == 0 || outRate == 0 || numChannels < 1 ||
        numChannels > ZET_AUDIO_RESAMPLER_MAX_CHANNELS)
        return ZET_FALSE;
    // Repeats the arithmetic of FirstSetUp and SetUpRates without touching the converter, so the
    // limits here must change together with theirs. Memory for the cache is not part of the
    // answer.
    ZetAudioResamplerReduceRates(&inRate, &outRate);
    if (inRate == 0 || outRate == 0)
        return ZET_FALSE;
    const int32_t q = resampler->quality >= 0 && resampler->quality < ZET_AUDIO_RESAMPLER_LEVELS ? resampler->quality
                                                                                               : gDefaultQuality;
    const int32_t taps = ZetAudioResamplerFilterLength(inRate, outRate, q + 1, kCutoffs[q]);
    const uint32_t phases = outRate / ZetAudioResamplerGcd(inRate, outRate);
    return taps <= ZET_AUDIO_RESAMPLER_MAX_TAPS && (int64_t)numChannels * taps <= ZET_AUDIO_RESAMPLER_HISTORY &&
                   phases <= ZET_AUDIO_RESAMPLER_MAX_PHASES
               ? ZET_TRUE
               : ZET_FALSE;
}

int32_t ZetAudioResamplerGetDefaultQuality(void) { return gDefaultQuality; }

int32_t ZetAudioResamplerGetQuality(const ZetAudioResampler *resampler) {
    return resampler == nullptr ? -1 : resampler->quality;
}

void ZetAudioResamplerReduceRates(uint32_t *inRate, uint32_t *outRate) {
    const uint32_t largest = std::max(*inRate, *outRate);
    if (largest <= 65535)
        return;
    // In 64 bits: a rate near 2^32 would wrap the rounding to a factor of 0.
    uint64_t k = ((uint64_t)largest + 65534) / 65535;
    // The next larger divisor is preferred when it leaves no larger remainder in either rate. For
    // 96000 and 11025 the first divisor is 2, but 3 divides both and keeps the ratio exact: 32000
    // and 3675.
    if (*inRate % k >= *inRate % (k + 1) && *outRate % k >= *outRate % (k + 1))
        ++k;
    *inRate = (uint32_t)((*inRate + k / 2) / k);
    *outRate = (uint32_t)((*outRate + k / 2) / k);
}

uint32_t ZetAudioResamplerGcd(uint32_t a, uint32_t b) {
    // If a is the smaller, the first round merely swaps the two; a zero b returns a.
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

int32_t ZetAudioResamplerFilterLength(uint32_t inRate, uint32_t outRate, int32_t zeroCrossings, int32_t cutoff) {
    // Twice the zero crossings over the Q14 cutoff, rounded: 16 crossings at 13920 give 38 taps. A
    // falling rate widens this by in / out, so 48000 to 16000 needs 113.
    int64_t m = (int64_t)zeroCrossings * 32768;
    if (outRate < inRate)
        m = ((outRate / 2 + (int64_t)inRate * zeroCrossings * 2) / outRate) * 16384;
    return (int32_t)((cutoff / 2 + m) / cutoff);
}

double ZetAudioResamplerWindow(double t) {
    constexpr double kTwoPi = 6.283185307179586;
    // The four-term Blackman-Harris window over t from 0 to 1: the terms add up to 1 at the centre
    // and leave 0.00006 at the ends.
    return 0.35875 - 0.48829 * std::cos(kTwoPi * t) + 0.14128 * std::cos(2 * kTwoPi * t) -
           0.01168 * std::cos(3 * kTwoPi * t);
}

double ZetAudioResamplerWindowHann(double t) {
    return 0.5 - 0.5 * std::cos(6.283185307179586 * t);
}

int32_t ZetAudioResamplerWindowFixed(uint32_t t) {
    // cos(2 pi k t) is the sine a quarter circle on; phases wrap in 16 bits.
    auto cosine = [t](uint32_t k) { return (int32_t)ZetAudioSinTable((int16_t)(uint16_t)(k * t + 16384)); };
    // The factors of ZetAudioResamplerWindow in Q15, with t running through 65536 for the full
    // window. They add up to 32768, the centre value for ideal cosines.
    return 11756 - ((16000 * cosine(1)) >> 15) + ((4629 * cosine(2)) >> 15) - ((383 * cosine(3)) >> 15);
}

void ZetAudioResamplerGenerateTable(int16_t *table, FILE *out) {
    // The table holds one half of a symmetric windowed sinc, 512 entries per zero crossing, so the
    // caller's array must take 8192 entries.
    const int32_t length = 512 * ZET_AUDIO_RESAMPLER_LEVELS;
    if (out != nullptr)
        fprintf(out, "windowSize: % 12d\n", length);
    for (int32_t j = 0; j < length; ++j) {
        const double x = j / 512.0;
        const double sinc = j == 0 ? 1.0 : std::sin(3.141592653589793 * x) / (3.141592653589793 * x);
        // The window argument starts at its centre, 0.5, and nears 1 at the end, so the peak of
        // 32767 sits at entry 0.
        table[j] = (int16_t)std::floor(32767.0 * sinc * ZetAudioResamplerWindow(0.5 + j / (2.0 * length)) + 0.5);
        if (out != nullptr)
            fprintf(out, "% 6d, %s", table[j], j % 16 == 15 ? "\n" : "");
    }
}

void ZetAudioResamplerGenerateTableFixed(int16_t *table) {
    const int32_t length = 512 * ZET_AUDIO_RESAMPLER_LEVELS;
    for (int32_t j = 0; j < length; ++j) {
        // sin(pi j / 512) from the table (a full circle is 1024 entries apart), over pi j / 512 in Q15.
        int64_t sinc = 32767;
        if (j != 0) {
            const int32_t sine = ZetAudioSinTable((int16_t)(uint16_t)((uint32_t)j * 64));
            // 10430 is 32768 / pi, which turns the division by pi j / 512 into integers. The
            // product passes 32 bits and needs the 64-bit type.
            sinc = (int64_t)sine * 512 * 10430 / ((int64_t)j * 32768);
        }
        // With 8192 entries this is 32768 + 4j, from the window's centre to 65532.
        const uint32_t t = (uint32_t)(32768 + ((int64_t)j * 65536) / (2 * length));
        table[j] = (int16_t)((sinc * ZetAudioResamplerWindowFixed(t) + 16384) >> 15);
    }
}

void ZetAudioResamplerFilterPlain(const int16_t *window, const int16_t *coefficients, int32_t taps, int32_t channels,
                                 int32_t *frame) {
    for (int32_t ch = 0; ch < channels; ++ch) {
        // The 64-bit sum holds for coefficients of any size, which is why this form can stand in
        // for both the wide and the narrow filter.
        int64_t sum = 0;
        for (int32_t i = 0; i < taps; ++i)
            sum += (int64_t)coefficients[i] * window[i * channels + ch];
        frame[ch] = ZetAudioResamplerRound(sum);
    }
}

void ZetAudioSelectResamplerFilter(ZetBool sse2, ZetBool avx2) {
    // The flags must state what the processor can run, since the chosen form is later called
    // without another test. AVX2 takes precedence over SSE2.
    const Filter filter = avx2   ? ZetAudioResamplerFilterAvx2
                          : sse2 ? ZetAudioResamplerFilterSse2
                                 : ZetAudioResamplerFilterPlain;
    gFilter.store(filter, std::memory_order_relaxed);
    // Without AVX2 narrow sums use the same form as wide ones, and the null batch makes
    // ZetAudioResamplerProcess filter mono output one at a time.
    gNarrowFilter.store(avx2 ? ZetAudioResamplerFilterAvx2Narrow : filter, std::memory_order_relaxed);
    gNarrowBatch.store(avx2 ? ZetAudioResamplerFilterBatchAvx2Narrow : nullptr, std::memory_order_relaxed);
}
