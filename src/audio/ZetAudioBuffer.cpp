// Adaptive audio buffer. The ring holds bytes from readPosition to
// writePosition, or, once the writer has wrapped, from readPosition to dataEnd
// and on from ringBegin; writing never reaches readPosition. Lock order: the
// buffer's lock only; the clock is read before it is taken.
#include "audio/ZetAudioBuffer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Os/ZetLog.h"
#include "Os/ZetTime.h"
#include "audio/ZetAudio.h"
#include "audio/ZetAudioTone.h"
#include "Os/ZetMutex.h"

namespace {

// Evens out the uneven arrival of audio blocks between a writer and a steady reader. A frame
// passes through CalculateDelays, which derives the fill thresholds from measured jitter, then
// ChooseSkew, which picks how far to shorten or stretch it, then WriteSamples, which converts it
// into the ring. AddSamples enters at the write with a skew chosen by its caller. GetSamples takes
// whole reads out and withholds them while the buffer charges. Both sides share the ring
// positions, bufferedBytes and the thresholds, so the helpers in the unnamed namespace expect the
// caller to hold the lock.
constexpr uint64_t kMs = 1000000;
constexpr int32_t kMaxSkewPercent = 50;

#define BUFFER_LOG(level, ...) ZET_LOG((level), gZetAudioBufferLogCategory, __VA_ARGS__)

const char *Name(const ZetAudioBuffer *b) { return ZetStringCStr(&b->name); }
unsigned long long BytesToMs(const ZetAudioBuffer *b, uint64_t bytes) { return bytes / b->bytesPerMs; }
unsigned long long NsToMs(uint64_t ns) { return ns / kMs; }
uint8_t *RingEnd(const ZetAudioBuffer *b) { return b->ringBegin + b->ringSize; }

// The product is taken in 64 bits so that a huge rate cannot wrap into the accepted range. 500 Hz
// in stereo passes with one sample per millisecond; 500 Hz in mono does not.
bool FormatAccepted(uint32_t sampleRate, uint32_t numChannels) {
    return numChannels >= 1 && numChannels <= 8 && (uint64_t)sampleRate * numChannels >= 1000;
}

// Leaves bufferedBytes alone, so it may run only when that is 0; otherwise the count would
// describe bytes the positions no longer reach.
void ResetRing(ZetAudioBuffer *b) {
    b->readPosition = b->writePosition = b->ringBegin;
    b->dataEnd = RingEnd(b);
}

// Linear crossfade over whole frames: frame f of F becomes (a (F - f) + b f) / F.
void Crossfade(int16_t *out, const int16_t *a, const int16_t *b, uint32_t frames, uint32_t channels) {
    // The output may be one of the inputs, since each place is read before it is written. With 4
    // frames, frame 1 of 100 fading to 200 is (300 + 200) / 4 = 125. No frames means no division.
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c) {
            const size_t i = (size_t)f * channels + c;
            out[i] = (int16_t)(((int64_t)a[i] * (frames - f) + (int64_t)b[i] * f) / (int64_t)frames);
        }
}

// Fades frames in from silence (up) or out to silence.
void FadeSilence(int16_t *samples, uint32_t frames, uint32_t channels, bool up) {
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c) {
            int16_t &s = samples[(size_t)f * channels + c];
            // Fading up begins at exactly 0; fading down ends at 1/frames of the level, not at 0.
            // Ten frames down end at a tenth.
            s = (int16_t)((int64_t)s * (up ? f : frames - f) / (int64_t)frames);
        }
}

// The sample k places before writePosition, among the buffered bytes.
int16_t *SampleBeforeWrite(ZetAudioBuffer *b, uint32_t k) {
    // k = 0 is the newest sample. Once the writer has wrapped, the bytes before it run back to
    // ringBegin and go on below dataEnd: with 4 bytes at the head, k = 3 reaches 8 bytes back,
    // which is 4 before dataEnd. k must stay below the number of buffered samples.
    const size_t back = 2 * ((size_t)k + 1);
    const size_t head = (size_t)(b->writePosition - b->ringBegin);
    if (b->writePosition >= b->readPosition || back <= head)
        return reinterpret_cast<int16_t *>(b->writePosition - back);
    return reinterpret_cast<int16_t *>(b->dataEnd - (back - head));
}

void UpdateStatsBuffered(ZetAudioBuffer *b) {
    // In nanoseconds: 640 bytes at 32 bytes per millisecond are 20000000. The value is kept twice
    // because GetStats overwrites the one in stats with an extrapolated figure and needs the
    // measured one to start from.
    b->statsBuffered = (uint64_t)b->bufferedBytes * kMs / b->bytesPerMs;
    b->stats.buffered = b->statsBuffered;
}

// Converts a block (already in the buffer's channel count) into the ring.
bool ResampleIntoRing(ZetAudioBuffer *b, const int16_t *samples, uint32_t frames, uint32_t rate) {
    uint32_t bytes = 0;
    // The converter writes one unbroken run at writePosition, so MakeRoom must have succeeded
    // first. An empty block skips it and counts as written; a failed conversion moves neither the
    // position nor the count.
    if (frames > 0 && !ZetAudioResamplerProcess(&b->resampler, samples, rate, b->writePosition, b->sampleRate, &bytes,
                                                frames, 2, b->numChannels)) {
        BUFFER_LOG(ZET_LOG_LEVEL_WARNING, "Unable to resample captured audio for %s", Name(b));
        return false;
    }
    b->writePosition += bytes;
    b->bufferedBytes += bytes;
    return true;
}

// Room for a block of samples at rate and channels, wrapping the writer when
// the end of the ring is short. The bound covers the converter's worst case
// (one frame more than the ratio) as well as the usual 10 % margin.
bool MakeRoom(ZetAudioBuffer *b, uint32_t numSamples, uint32_t rate, uint32_t channels) {
    const uint64_t frames = numSamples / channels;
    // numSamples counts all channels. 320 mono samples at 16000 Hz into 48000 Hz mono, 96 bytes
    // per millisecond, give a margin of 2112 bytes and an exact bound of 961 frames or 1922 bytes,
    // so 2112 is asked for. For a single frame the exact bound is the larger, 8 bytes against 6.
    const uint64_t margin = (uint64_t)b->bytesPerMs * numSamples * 1100 / ((uint64_t)rate * channels);
    const uint64_t exact = ((frames * b->sampleRate + rate - 1) / rate + 1) * b->numChannels * 2;
    const uint64_t needed = std::max(margin, exact);
    // An empty ring starts over at its beginning, which offers the whole of it as one run.
    if (b->bufferedBytes == 0)
        ResetRing(b);
    if (b->writePosition >= b->readPosition) {
        if ((uint64_t)(RingEnd(b) - b->writePosition) >= needed)
            return true;
        // The comparison is strict: a writer that landed on readPosition with data in the ring
        // would look like one that has not wrapped.
        if (needed < (uint64_t)(b->readPosition - b->ringBegin)) {
            // The bytes from here to the end of the ring stay unused this time round; dataEnd
            // tells the reader where to turn back.
            b->dataEnd = b->writePosition;
            b->writePosition = b->ringBegin;
            return true;
        }
        return false;
    }
    return needed < (uint64_t)(b->readPosition - b->writePosition);
}

// One write: channel adjustment, the fade at its start, room, conversion.
bool AdjustChannelsResampleAndWrite(ZetAudioBuffer *b, int16_t *samples, uint32_t numSamples, uint32_t rate,
                                    uint32_t channels, bool fade) {
    const uint32_t frames = numSamples / channels;
    const uint32_t out = b->numChannels;
    // With equal channel counts this stays the caller's own memory, and the fade from silence
    // below then alters the caller's samples in place.
    int16_t *block = samples;
    // No write goes past a scratch buffer: such a block is refused whole.
    if ((uint64_t)frames * out * 2 > ZetDataBufferGetCapacity(&b->channelScratch))
        return false;
    if (channels != out) {
        block = reinterpret_cast<int16_t *>(b->channelScratch.data);
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t j = 0; j < out; ++j) {
                // Channels are matched by number, not mixed: surplus input channels are dropped,
                // and surplus output channels are silent except that mono also fills the second.
                // Mono into four channels becomes the sample twice, then two zeros.
                const uint32_t from = j < channels ? j : (j == 1 && channels == 1 ? 0 : UINT32_MAX);
                block[(size_t)f * out + j] = from == UINT32_MAX ? 0 : samples[(size_t)f * channels + from];
            }
    }
    // The block converted fits the ring (two seconds), so its faded tenth fits the one-second fade scratch.
    if (!MakeRoom(b, frames * out, rate, out))
        return false;
    // A tenth of the block, counted in samples over all channels. For 960 stereo frames e is 192
    // and the crossfade covers 96 frames, rounded down to an even number. An empty ring has no
    // tail to fade, hence 0.
    const uint32_t e = frames * out / 10;
    const uint32_t fadeFrames = fade && b->bufferedBytes > 0 ? (e / out) & ~1u : 0;
    uint32_t skipFrames = 0;
    if (fade) {
        if (b->bufferedBytes > 0) {
            // The ring's tail crossfades into the block's first frames, converted; those are not written again.
            uint32_t bytes = 0;
            auto *material = reinterpret_cast<int16_t *>(b->fadeScratch.data);
            // If this conversion fails, skipFrames stays 0 and the block is written whole, without
            // a crossfade.
            if (fadeFrames > 0 &&
                ZetAudioResamplerProcess(&b->resampler, block, rate, material, b->sampleRate, &bytes, fadeFrames, 2,
                                         out)) {
                // The tail can be no longer than what is buffered, and is cut to whole frames so
                // that the channels stay in step.
                const uint32_t count = std::min<uint32_t>(bytes, b->bufferedBytes) / 2 / out * out;
                const uint32_t tailFrames = count / out;
                for (uint32_t f = 0; f < tailFrames; ++f)
                    for (uint32_t c = 0; c < out; ++c) {
                        // Counts down towards the newest sample: with count 192 the first pass
                        // asks for k = 191 and the last for k = 0. Going through SampleBeforeWrite
                        // lets the tail lie across the wrap.
                        int16_t *s = SampleBeforeWrite(b, count - 1 - (f * out + c));
                        const int16_t target = material[(size_t)f * out + c];
                        *s = (int16_t)(((int64_t)*s * (tailFrames - f) + (int64_t)target * f) / (int64_t)tailFrames);
                    }
                // The overlap makes the sound shorter: a block of 960 frames adds only 864 frames'
                // worth to the ring.
                skipFrames = fadeFrames;
            }
        } else if (e / out > 0) {
            // Nothing is buffered to fade from, so the first tenth of the block rises from silence
            // instead of starting with a click.
            FadeSilence(block, e / out, out, true);
        }
    }
    return ResampleIntoRing(b, block + (size_t)skipFrames * out, frames - skipFrames, rate);
}

// Writes a block, shortened or stretched by skew percent of its frames.
bool WriteSamples(ZetAudioBuffer *b, int16_t *samples, uint32_t numSamples, uint32_t rate, uint32_t channels,
                  uint32_t sampleNumber, int32_t skew, bool fade) {
    const uint32_t samplesPerMs = std::max<uint32_t>(1, rate * channels / 1000);
    // AddSamplesLocked has already turned away smaller numbers, so the unsigned difference cannot
    // wrap. lastSampleNumber starts at 0, so a first block with a high number also counts as
    // following a gap and is faded.
    if (sampleNumber - b->lastSampleNumber > numSamples) {
        BUFFER_LOG(ZET_LOG_LEVEL_DEBUG, "Missing %d ms for %s",
                   (int)((sampleNumber - b->lastSampleNumber - numSamples) / samplesPerMs), Name(b));
        fade = true;
    }
    const uint32_t frames = numSamples / channels;
    // Whole frames, so that a stereo block never trades its channels.
    const uint32_t g = (uint32_t)((uint64_t)frames * (uint32_t)std::abs(skew) / 100) * channels;
    if (skew < 0 && g > 0) {
        // Samples g..2g-1 become a crossfade from the first g to themselves; the first g go.
        Crossfade(samples + g, samples, samples + g, g / channels, channels);
        return AdjustChannelsResampleAndWrite(b, samples + g, numSamples - g, rate, channels, fade);
    }
    // With 960 mono samples and a skew of 20, g is 192. Samples 0..767 go first, then 576..767
    // again, faded in from 768..959, then 768..959: 1152 in all. Both joins fall between samples
    // that were neighbours in the block, so neither clicks.
    if (skew > 0 && g > 0 && 2 * g <= numSamples) {
        // The block, with g samples more: its last g fade into the g before
        // them, then come again unfaded.
        int16_t *tail = samples + numSamples - g;
        int16_t *before = tail - g;
        // This write has to come before the crossfade, which overwrites the samples at before. If
        // a later part finds no room, the earlier ones stay in the ring although the answer is
        // false.
        if (!AdjustChannelsResampleAndWrite(b, samples, numSamples - g, rate, channels, fade))
            return false;
        Crossfade(before, tail, before, g / channels, channels);
        // Only the first part carries the caller's fade; these two continue sound that has just
        // been written.
        return AdjustChannelsResampleAndWrite(b, before, g, rate, channels, false) &&
               AdjustChannelsResampleAndWrite(b, tail, g, rate, channels, false);
    }
    return AdjustChannelsResampleAndWrite(b, samples, numSamples, rate, channels, fade);
}

bool AddSamplesLocked(ZetAudioBuffer *b, int16_t *samples, uint32_t numSamples, uint32_t rate, uint32_t channels,
                      uint32_t sampleNumber, int32_t skew, bool fade) {
    // A skew beyond half the block would crossfade past its end; a rate the
    // converter has no filter for would reach it with a zero rate.
    if (skew < -kMaxSkewPercent || skew > kMaxSkewPercent) {
        BUFFER_LOG(ZET_LOG_LEVEL_ERROR, "Audio buffer %s refuses a skew of %d%%", Name(b), skew);
        return false;
    }
    if (!ZetAudioResamplerSupportsRates(&b->resampler, rate, b->sampleRate, b->numChannels)) {
        BUFFER_LOG(ZET_LOG_LEVEL_ERROR, "Audio buffer %s refuses a block of %u Hz into %u Hz", Name(b), rate,
                   b->sampleRate);
        return false;
    }
    bool ok = true;
    // The block is refused, yet its number is still stored below. After 5000 a block numbered 100
    // is lost and one numbered 200 is taken, so a source that starts its count again loses a
    // single block.
    if (sampleNumber < b->lastSampleNumber) {
        BUFFER_LOG(ZET_LOG_LEVEL_INFO, "Receiving out of order frame for %s sample number %u", Name(b), sampleNumber);
        ok = false;
    } else if (b->discharging) {
        // A dropped block is not an error: the answer stays true and only the lost time is added
        // up. 960 mono samples at 48000 Hz add 20 ms.
        b->stats.over += (uint64_t)numSamples * kMs / std::max<uint32_t>(1, rate * channels / 1000);
        BUFFER_LOG(ZET_LOG_LEVEL_DEBUG, "Discharging %s: buf: %llu ms max: %llu ms total: %llu sd: %ld", Name(b),
                   BytesToMs(b, b->bufferedBytes), BytesToMs(b, b->maxThreshold), NsToMs(b->stats.total),
                   (long)b->loudFrames);
    } else {
        if (skew != 0)
            BUFFER_LOG(ZET_LOG_LEVEL_DEBUG, "Skew %d%% for %s buf: %lld ms high: %lld ms low: %lld ms sd: %ld", skew,
                       Name(b), (long long)BytesToMs(b, b->bufferedBytes), (long long)BytesToMs(b, b->highestThreshold),
                       (long long)BytesToMs(b, b->lowestThreshold), (long)b->loudFrames);
        ok = WriteSamples(b, samples, numSamples, rate, channels, sampleNumber, skew, fade);
        // Counts samples as they came in, before skew and conversion, and also when the write
        // found no room.
        b->samplesWritten += numSamples;
    }
    b->lastSampleNumber = sampleNumber;
    return ok;
}

uint64_t Clamp(int64_t v, uint64_t low, uint64_t high) {
    // The upper bound is raised to the lower where limits cross, since std::clamp requires them in
    // order. With limits of 50 and 100 ms the average would be held to 50..25; it becomes 50.
    return std::clamp<uint64_t>(v < 0 ? 0 : (uint64_t)v, low, std::max(low, high));
}

// Jitter and noise floor from one frame; rebuilds the thresholds when the jitter maximum moved.
void CalculateDelays(ZetAudioBuffer *b, ZetTime now, uint64_t captureTime, int32_t energy) {
    ZetAudioDelayTrackerUpdate(&b->energyTracker, now, energy);
    // The minimum of the previous window is included so that the floor does not jump when a new
    // window has just begun.
    b->noiseFloor = std::min(b->energyTracker.min, b->energyTracker.previousMin);
    // Counts frames in a row above the floor plus the margin. 0 means a pause, which is where
    // ChooseSkew alters the length.
    b->loudFrames = energy <= b->noiseFloor + (int64_t)b->noiseMargin ? 0 : b->loudFrames + 1;
    if (b->lastArrivalTime != 0) {
        // Spacing on arrival minus spacing at capture: frames captured 20 ms apart that arrive 35
        // ms apart differ by 15 ms. Only differences within one clock are used, so the two clocks
        // need no common origin.
        const int64_t difference =
            (now - (int64_t)b->lastArrivalTime) - ((int64_t)captureTime - (int64_t)b->lastFrameTime);
        const uint64_t jitter = (uint64_t)(difference < 0 ? -difference : difference);
        // A gap of this size, one second unless changed, says the stream paused; letting it in
        // could raise the delay for the rest of the window and the next.
        if (jitter >= b->unusualDelay)
            BUFFER_LOG(ZET_LOG_LEVEL_WARNING, "Unusual delay detected on input: %lld ms, ignoring",
                       (long long)NsToMs(jitter));
        else
            ZetAudioDelayTrackerUpdate(&b->jitterTracker, now, (int64_t)jitter);
    } else {
        ZetAudioDelayTrackerUpdate(&b->jitterTracker, now, 0);
    }
    const ZetAudioDelayTracker &j = b->jitterTracker;
    const uint64_t jmax = Clamp(std::max(j.max, j.previousMax), b->minJitter, b->maxJitter);
    const uint64_t javg = Clamp(j.average, b->minJitter, b->maxJitter / 4);
    // Only a move of the limited maximum rebuilds the thresholds; a change of the average alone
    // waits for the next such move. currentDelay starts at 0, so with the default limits the first
    // frame builds them.
    if (jmax != b->currentDelay) {
        ZetAudioBufferStats &s = b->stats;
        BUFFER_LOG(ZET_LOG_LEVEL_INFO,
                   "Readjust %s delay: old %lld ms new %lld ms jitter: %lld ms noise: %llddBFS sd: %ld", Name(b),
                   (long long)NsToMs(b->currentDelay), (long long)NsToMs(jmax), (long long)NsToMs(javg),
                   (long long)b->noiseFloor, (long)b->loudFrames);
        BUFFER_LOG(ZET_LOG_LEVEL_INFO, "Stats %s: buf: %llu ms over: %llu ms under: %llu ms total: %llu ms", Name(b),
                   NsToMs(s.buffered), NsToMs(s.over), NsToMs(s.under), NsToMs(s.total));
        b->currentDelay = jmax;
        // With maximum and average both at 20 ms the marks are 20, 30, 90, 100 and 140 ms. The
        // wide step from low to high is the band in which blocks pass unaltered.
        s.lowest = jmax;
        s.low = jmax + javg / 2;
        s.high = s.low + 3 * javg;
        s.highest = s.high + javg / 2;
        s.max = s.highest + 2 * javg;
        auto bytes = [b](uint64_t ns) { return (uint32_t)((uint64_t)b->bytesPerMs * ns / kMs); };
        b->lowestThreshold = bytes(s.lowest);
        b->lowThreshold = bytes(s.low);
        b->highThreshold = bytes(s.high);
        b->highestThreshold = bytes(s.highest);
        b->maxThreshold = bytes(s.max);
        BUFFER_LOG(ZET_LOG_LEVEL_INFO,
                   "New thresholds %s: buf: %llu ms lowest: %llu ms low: %llu ms high: %llu ms highest: %llu ms max: "
                   "%llu ms",
                   Name(b), BytesToMs(b, b->bufferedBytes), NsToMs(s.lowest), NsToMs(s.low), NsToMs(s.high),
                   NsToMs(s.highest), NsToMs(s.max));
    }
    // Stored for a frame whose jitter was ignored as well, so that the next one is measured from
    // it and not from before the gap.
    b->lastArrivalTime = (uint64_t)now;
    b->lastFrameTime = captureTime;
    UpdateStatsBuffered(b);
}

// Shortens in pauses when full, stretches in pauses when low; drops when far too full.
int32_t ChooseSkew(ZetAudioBuffer *b) {
    const uint32_t fill = b->bufferedBytes;
    // Cleared on every call, so dropping lasts only as long as each new frame confirms it.
    // AddPcmFrame reads the old value beforehand.
    b->discharging = ZET_FALSE;
    // The tests run from the fullest mark down, and the first that fits decides. With marks of 20,
    // 30, 90, 100 and 140 ms, 145 ms drops the frame, 120 gives -20, 95 gives -10, 50 gives 0, 25
    // gives 10 and 15 gives 20.
    if (b->loudFrames == 0) {
        if (fill >= b->maxThreshold) {
            b->discharging = ZET_TRUE;
            return 0;
        }
        if (fill >= b->highestThreshold)
            return -20;
        if (fill >= b->highThreshold)
            return -10;
        // The emptier buffer takes the larger step.
        if (fill <= b->lowestThreshold)
            return 20;
        if (fill <= b->lowThreshold)
            return 10;
        return 0;
    }
    // Without a pause there is no good place to cut, so sound is dropped only after more than 250
    // loud frames in a row, five seconds of 20 ms frames.
    if (b->loudFrames > 250 && fill >= b->maxThreshold)
        b->discharging = ZET_TRUE;
    return 0;
}

// Copies bytes from the read position on, across the wrap.
void ReadRing(ZetAudioBuffer *b, uint8_t *destination, uint32_t bytes) {
    while (bytes > 0) {
        if (b->readPosition == b->dataEnd && b->dataEnd != RingEnd(b)) {
            b->readPosition = b->ringBegin;
            b->dataEnd = RingEnd(b);
        }
        // A run stops at dataEnd. Where the writer turned back short of the ring's end, a read of
        // 640 bytes with 300 left before dataEnd takes 300 here and 340 from ringBegin. The caller
        // must have checked that the ring holds enough.
        const uint32_t run = std::min<uint32_t>(bytes, (uint32_t)(b->dataEnd - b->readPosition));
        memcpy(destination, b->readPosition, run);
        destination += run;
        b->readPosition += run;
        b->bufferedBytes -= run;
        bytes -= run;
    }
    if (b->readPosition == b->dataEnd && b->dataEnd != RingEnd(b)) {
        b->readPosition = b->ringBegin;
        b->dataEnd = RingEnd(b);
    }
}

// The next frames of the ring fade in from silence.
void FadeInRing(ZetAudioBuffer *b, uint32_t frames) {
    const uint32_t c = b->numChannels;
    // Limited to what is buffered. With nothing left this is 0, and neither the loop nor its
    // division runs.
    frames = std::min(frames, b->bufferedBytes / 2 / c);
    // Local copies walk the ring, so the samples are altered in place while the read position
    // stays where it is.
    uint8_t *p = b->readPosition;
    uint8_t *end = b->dataEnd;
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t ch = 0; ch < c; ++ch) {
            if (p == end) {
                p = b->ringBegin;
                end = RingEnd(b);
            }
            int16_t s;
            memcpy(&s, p, 2);
            s = (int16_t)((int64_t)s * f / frames);
            memcpy(p, &s, 2);
            p += 2;
        }
}

// One decoded frame: delay estimation, skew choice and the write; energy in dB.
ZetBool AddPcmFrame(ZetAudioBuffer *b, ZetPcmFrame *pcm, uint64_t captureTime, int32_t energy) {
    const uint32_t rate = ZetPcmFrameGetSampleRate(pcm);
    const uint32_t channels = ZetPcmFrameGetNumChannels(pcm);
    if (!FormatAccepted(rate, channels)) {
        BUFFER_LOG(ZET_LOG_LEVEL_ERROR, "Audio buffer %s refuses a frame of %u Hz, %u channels", Name(b), rate,
                   channels);
        return ZET_FALSE;
    }
    // captureTime is in nanoseconds, so one second at 48000 Hz gives 48000. The product needs more
    // than 64 bits: at that rate it would overflow for capture times beyond about four and a half
    // days.
    __extension__ const uint32_t sampleNumber = (uint32_t)((unsigned __int128)rate * captureTime / 1000000000u);
    CalculateDelays(b, ZetTimeGetCurrentMonotonicTime(), captureTime, energy);
    int32_t skew = 0;
    bool fade = false;
    if (b->adaptive) {
        // Has to be read before ChooseSkew, which overwrites it. The first block after a dropped
        // stretch does not continue what is buffered and therefore gets a fade, as does one that
        // enters an empty buffer.
        const bool wasDischarging = b->discharging;
        skew = ChooseSkew(b);
        fade = (wasDischarging && !b->discharging) || b->bufferedBytes == 0;
    } else {
        b->discharging = ZET_FALSE;
    }
    return AddSamplesLocked(b, ZetPcmFrameGetSamples(pcm), ZetPcmFrameGetNumSamples(pcm), rate, channels,
                            sampleNumber, skew, fade)
               ? ZET_TRUE
               : ZET_FALSE;
}

// Undoes the first parts steps of the constructor, the last one first. If the resampler could not
// be built, parts is 3 and the ring, the name and the lock are released; 7 releases all of them.
void Release(ZetAudioBuffer *b, int parts) {
    // Parts in construction order; each destructor undoes one.
    if (parts > 6)
        ZetAudioBufferStatsDestruct(&b->stats);
    if (parts > 5)
        ZetDataBufferDestruct(&b->fadeScratch);
    if (parts > 4)
        ZetDataBufferDestruct(&b->channelScratch);
    if (parts > 3)
        ZetAudioResamplerDestruct(&b->resampler);
    if (parts > 2)
        ZetDataBufferDestruct(&b->ring);
    if (parts > 1)
        ZetStringDestruct(&b->name);
    if (parts > 0)
        ZetMutexDestruct(&b->lock);
}

} // namespace

ZetAudioBuffer *ZetAudioBufferConstruct(ZetAudioBuffer *buffer, uint32_t sampleRate, uint32_t bitsPerSample,
                                        uint32_t numChannels, ZetAllocator *allocator) {
    ZetAudioBuffer *b = buffer;
    // The ring and every read are 16-bit; a format whose milliseconds hold no
    // whole sample would divide by zero.
    if (!FormatAccepted(sampleRate, numChannels) || bitsPerSample != 16) {
        BUFFER_LOG(ZET_LOG_LEVEL_ERROR, "Audio buffer refuses %u Hz, %u bits, %u channels", sampleRate,
                   bitsPerSample, numChannels);
        return nullptr;
    }
    // Later code relies on these zeros: lastArrivalTime 0 marks that no frame has come yet, and
    // currentDelay 0 makes the first frame set thresholds.
    memset(static_cast<void *>(b), 0, sizeof *b);
    b->allocator = allocator;
    b->sampleRate = sampleRate;
    b->bitsPerSample = bitsPerSample;
    b->numChannels = numChannels;
    // Rounded down to whole samples: 44100 Hz mono gives 44 samples and 88 bytes, so its ring of
    // 176000 bytes holds slightly less than two seconds.
    b->samplesPerMs = sampleRate * numChannels / 1000;
    b->bytesPerMs = b->samplesPerMs * bitsPerSample / 8;
    const uint32_t d = b->bytesPerMs;
    int parts = 0;
    // Each ++parts runs only after its step succeeded and is itself nonzero, so the chain stops at
    // the first failure with parts counting what was built.
    const bool ok =
        ZetMutexConstruct(&b->lock) != nullptr && ++parts && ZetStringConstructDefault(&b->name, allocator) &&
        ++parts && ZetDataBufferConstructWithCapacity(&b->ring, 2000 * (ZetSizeT)d, allocator) && ++parts &&
        ZetAudioResamplerConstructForRates(&b->resampler, sampleRate, sampleRate, 2, numChannels, allocator) &&
        ++parts && ZetDataBufferConstructWithCapacity(&b->channelScratch, 1000 * (ZetSizeT)d, allocator) &&
        ++parts && ZetDataBufferConstructWithCapacity(&b->fadeScratch, 1000 * (ZetSizeT)d, allocator) && ++parts &&
        ZetAudioBufferStatsConstruct(&b->stats, allocator) && ++parts;
    if (!ok) {
        Release(b, parts);
        BUFFER_LOG(ZET_LOG_LEVEL_ERROR, "Audio buffer of %u Hz, %u channels cannot be made", sampleRate,
                   numChannels);
        return nullptr;
    }
    ZetAudioDelayTrackerConstruct(&b->energyTracker, 10000 * (int64_t)kMs, allocator);
    ZetAudioDelayTrackerConstruct(&b->jitterTracker, 60000 * (int64_t)kMs, allocator);
    // These marks hold until the first frame passes through CalculateDelays. A buffer fed through
    // AddSamples alone keeps them.
    b->lowestThreshold = 40 * d;
    b->lowThreshold = 50 * d;
    b->highThreshold = 80 * d;
    b->highestThreshold = 90 * d;
    b->maxThreshold = 100 * d;
    // Starts out charging, so an adaptive buffer serves no read before the fill exceeds
    // lowThreshold.
    b->charging = ZET_TRUE;
    b->adaptive = ZET_TRUE;
    b->minJitter = 20 * kMs;
    b->maxJitter = 400 * kMs;
    b->unusualDelay = 1000 * kMs;
    b->noiseMargin = 5;
    b->ringBegin = b->ring.data;
    b->ringSize = 2000 * d;
    ResetRing(b);
    return b;
}

ZetAudioBuffer *ZetAudioBufferAssign(ZetAudioBuffer *buffer, ZetAudioBuffer *source) {
    if (buffer == source)
        return buffer;
    ZetMutexGuard theirs(&source->lock);
    ZetMutexGuard own(&buffer->lock);
    // The scratch buffers are sized for the format: only a buffer of the same one is assigned.
    if (buffer->sampleRate != source->sampleRate || buffer->numChannels != source->numChannels ||
        !ZetStringAssign(&buffer->name, &source->name) || !ZetAudioBufferStatsAssign(&buffer->stats, &source->stats))
        return nullptr;
    // Every field after the lock is copied; the parts that own memory are kept and assigned.
    const ZetString name = buffer->name;
    const ZetAudioBufferStats stats = buffer->stats;
    const ZetDataBuffer ring = buffer->ring, channelScratch = buffer->channelScratch,
                        fadeScratch = buffer->fadeScratch;
    // The buffer's own filter cache has to go now, because the copy below overwrites the pointer
    // to it.
    ZetAudioResamplerDestruct(&buffer->resampler);
    // The copy starts at allocator and so leaves the lock, which is held at this moment,
    // untouched.
    const size_t from = offsetof(ZetAudioBuffer, allocator);
    memcpy(reinterpret_cast<uint8_t *>(buffer) + from, reinterpret_cast<const uint8_t *>(source) + from,
           sizeof *buffer - from);
    buffer->name = name;
    buffer->stats = stats;
    buffer->ring = ring;
    buffer->channelScratch = channelScratch;
    buffer->fadeScratch = fadeScratch;
    // After the copy this pointer is the source's. It is cleared so that the assignment below does
    // not take that cache for its own.
    buffer->resampler.coefficientCache = nullptr;
    buffer->resampler.cacheBytes = 0;
    ZetAudioResamplerAssign(&buffer->resampler, &source->resampler);
    // The positions copied above point into the shared block.
    ZetDataBufferAssign(&buffer->ring, &source->ring);
    return buffer;
}

// Builds an empty buffer of the source's format first, because assignment needs live parts and
// equal formats. If the assignment fails, the new buffer is destructed again and the caller has
// nothing to release.
ZetAudioBuffer *ZetAudioBufferConstructCopy(ZetAudioBuffer *buffer, ZetAudioBuffer *source) {
    if (ZetAudioBufferConstruct(buffer, source->sampleRate, source->bitsPerSample, source->numChannels,
                                source->allocator) == nullptr)
        return nullptr;
    if (ZetAudioBufferAssign(buffer, source) == nullptr) {
        ZetAudioBufferDestruct(buffer);
        return nullptr;
    }
    return buffer;
}

void ZetAudioBufferDestruct(ZetAudioBuffer *buffer) {
    ZetAudioDelayTrackerDestruct(&buffer->jitterTracker);
    ZetAudioDelayTrackerDestruct(&buffer->energyTracker);
    Release(buffer, 7);
}

ZetBool ZetAudioBufferSetName(ZetAudioBuffer *buffer, const char *name) {
    ZetMutexGuard guard(&buffer->lock);
    // The statistics carry a name of their own, so both are set; if the first assignment fails,
    // the second is not tried.
    return ZetStringAssignCStr(&buffer->name, name) && ZetStringAssignCStr(&buffer->stats.name, name);
}

void ZetAudioBufferSetAdaptive(ZetAudioBuffer *buffer, ZetBool adaptive) {
    ZetMutexGuard guard(&buffer->lock);
    // Switched off, frames are written without skew or dropping, and a read is refused only when
    // the ring holds less than it asks for.
    buffer->adaptive = adaptive;
}

void ZetAudioBufferSetDelayLimits(ZetAudioBuffer *buffer, uint64_t minJitter, uint64_t maxJitter) {
    ZetMutexGuard guard(&buffer->lock);
    // The limits are in nanoseconds and reach the thresholds with the next frame, and then only if
    // the limited maximum changes.
    buffer->minJitter = minJitter;
    buffer->maxJitter = maxJitter;
}

void ZetAudioBufferSetUserValue(ZetAudioBuffer *buffer, uint32_t value) {
    ZetMutexGuard guard(&buffer->lock);
    buffer->userValue = value;
}

uint32_t ZetAudioBufferGetUserValue(ZetAudioBuffer *buffer) {
    ZetMutexGuard guard(&buffer->lock);
    return buffer->userValue;
}

ZetBool ZetAudioBufferAddSamples(ZetAudioBuffer *buffer, int16_t *samples, uint32_t numSamples, uint32_t sampleRate,
                                 uint32_t numChannels, uint32_t sampleNumber, int32_t skewPercent, ZetBool fade) {
    ZetMutexGuard guard(&buffer->lock);
    // Checked before anything else, because the write divides by the rate and the channel count.
    if (!FormatAccepted(sampleRate, numChannels)) {
        BUFFER_LOG(ZET_LOG_LEVEL_ERROR, "Audio buffer %s refuses a block of %u Hz, %u channels", Name(buffer),
                   sampleRate, numChannels);
        return ZET_FALSE;
    }
    return AddSamplesLocked(buffer, samples, numSamples, sampleRate, numChannels, sampleNumber, skewPercent,
                            fade != ZET_FALSE)
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetAudioBufferGetSamples(ZetAudioBuffer *buffer, int16_t *destination, uint32_t numSamples) {
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetAudioBuffer *b = buffer;
    ZetMutexGuard guard(&b->lock);
    b->lastReadTime = (uint64_t)now;
    const uint64_t wanted = (uint64_t)numSamples * b->bitsPerSample / 8;
    bool firstOfCharge = false;
    if (b->adaptive) {
        // A charge begins while one more read may still be covered, so that this read can be
        // served and faded out. For reads of 1920 bytes it begins below 3840. The reads that
        // follow are refused until the fill passes lowThreshold.
        if (b->bufferedBytes < 2 * wanted) {
            firstOfCharge = !b->charging;
            b->charging = ZET_TRUE;
        }
        if (b->bufferedBytes > b->lowThreshold)
            b->charging = ZET_FALSE;
    } else {
        b->charging = b->bufferedBytes < wanted;
    }
    if (b->charging && !firstOfCharge) {
        // Time the reader went without sound, in nanoseconds: 960 samples at 48 per millisecond
        // add 20 ms.
        b->stats.under += (uint64_t)numSamples * kMs / b->samplesPerMs;
        BUFFER_LOG(ZET_LOG_LEVEL_DEBUG, "Charging %s: buf: %llu ms max: %llu ms total: %llu sd: %ld", Name(b),
                   BytesToMs(b, b->bufferedBytes), BytesToMs(b, b->maxThreshold), NsToMs(b->stats.total),
                   (long)b->loudFrames);
        return ZET_FALSE;
    }
    // Reached when a charge begins with less than one read buffered. The rest stays in the ring
    // and is played once the charge is over.
    if (b->bufferedBytes < wanted) {
        BUFFER_LOG(ZET_LOG_LEVEL_INFO, "Reading %s: not enough samples in the buffer", Name(b));
        return ZET_FALSE;
    }
    ReadRing(b, reinterpret_cast<uint8_t *>(destination), (uint32_t)wanted);
    if (firstOfCharge) {
        // A break in the sound: out to silence here, in from silence where it resumes.
        const uint32_t frames = numSamples / b->numChannels;
        const uint32_t tenth = frames / 10;
        if (tenth > 0) {
            // Of 480 frames the last 48 fade out. The fade back in is applied to the ring at once,
            // because its next frames are the ones heard when reading resumes.
            FadeSilence(destination + (size_t)(frames - tenth) * b->numChannels, tenth, b->numChannels, false);
            FadeInRing(b, tenth);
        }
    }
    if (b->bufferedBytes == 0)
        ResetRing(b);
    b->samplesRead += numSamples;
    // Worked out anew from the running sample count, so rounding does not add up from read to
    // read.
    b->stats.total = (uint64_t)b->samplesRead * kMs / b->samplesPerMs;
    UpdateStatsBuffered(b);
    return ZET_TRUE;
}

ZetBool ZetAudioBufferAddFrame(ZetAudioBuffer *buffer, ZetMediaFrame *frame) {
    ZetPcmFrame *pcm = frame->head.format.value == kZetMediaFormatPcm ? ZetMediaFrameGetPcmFrame(frame) : nullptr;
    if (pcm == nullptr)
        return ZET_FALSE;
    ZetMutexGuard guard(&buffer->lock);
    // The energy is stored in the frame, so a second buffer given the same frame need not measure
    // it again. It has to be taken before the write, which may fade the samples in place.
    if (!frame->energyValid) {
        frame->energy = ZetAudioCalculateEnergy(ZetPcmFrameGetSamples(pcm), ZetPcmFrameGetNumSamples(pcm),
                                                ZetPcmFrameGetNumChannels(pcm), ZET_TRUE);
        frame->energyValid = ZET_TRUE;
    }
    return AddPcmFrame(buffer, pcm, frame->captureTime, frame->energy);
}

uint32_t ZetAudioBufferGetBufferedMs(ZetAudioBuffer *buffer) {
    ZetMutexGuard guard(&buffer->lock);
    return buffer->bufferedBytes / buffer->bytesPerMs;
}

uint32_t ZetAudioBufferGetMidThresholdMs(ZetAudioBuffer *buffer) {
    ZetMutexGuard guard(&buffer->lock);
    // Half the distance is added to the lower mark; the starting marks of 50 and 80 ms give 65.
    return (buffer->lowThreshold + (buffer->highThreshold - buffer->lowThreshold) / 2) / buffer->bytesPerMs;
}

ZetAudioBufferStats *ZetAudioBufferGetStats(ZetAudioBuffer *buffer) {
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetMutexGuard guard(&buffer->lock);
    // The fill is carried forward by the whole milliseconds since the later of the last arrival
    // and the last read. It starts from statsBuffered, so repeated calls do not pile up. The
    // answer points at the buffer's own record, which later calls change.
    const uint64_t since = std::max(buffer->lastArrivalTime, buffer->lastReadTime);
    const uint64_t elapsedMs = since != 0 && (uint64_t)now > since ? ((uint64_t)now - since) / kMs : 0;
    buffer->stats.buffered = buffer->statsBuffered + elapsedMs * kMs;
    return &buffer->stats;
}

void ZetAudioMixSamples(const int16_t *const *inputs, int16_t *output, uint32_t numSamples, uint32_t numInputs) {
    if (numInputs == 0)
        return;
    // Sums in 64 bits and limits only the result, so 30000 and 10000 give 32767 and not a wrapped
    // value. The output may be one of the inputs, as all of them are read at i before it is
    // written. No inputs leave the output as it was.
    for (uint32_t i = 0; i < numSamples; ++i) {
        int64_t sum = 0;
        for (uint32_t j = 0; j < numInputs; ++j)
            sum += inputs[j][i];
        output[i] = (int16_t)std::clamp<int64_t>(sum, INT16_MIN, INT16_MAX);
    }
}

ZetAudioBufferStats *ZetAudioBufferStatsConstruct(ZetAudioBufferStats *stats, ZetAllocator *allocator) {
    memset(static_cast<void *>(stats), 0, sizeof *stats);
    return ZetStringConstructDefault(&stats->name, allocator) ? stats : nullptr;
}

ZetAudioBufferStats *ZetAudioBufferStatsConstructCopy(ZetAudioBufferStats *stats, const ZetAudioBufferStats *source) {
    *stats = *source;
    // The plain copy above also took over the source's string record; this gives the new one a
    // name constructed for itself.
    return ZetStringConstructCopy(&stats->name, &source->name) ? stats : nullptr;
}

ZetAudioBufferStats *ZetAudioBufferStatsAssign(ZetAudioBufferStats *stats, const ZetAudioBufferStats *source) {
    if (stats == source)
        return stats;
    // The name goes first: if it cannot be assigned, the figures are still the old ones. It is
    // then set aside, because the plain copy would replace it with the source's string record.
    if (!ZetStringAssign(&stats->name, &source->name))
        return nullptr;
    ZetString name = stats->name;
    *stats = *source;
    stats->name = name;
    return stats;
}

void ZetAudioBufferStatsDestruct(ZetAudioBufferStats *stats) {
    ZetStringDestruct(&stats->name);
}

// Compares the name, the fill, the maximum and the three running times; the four lower thresholds
// are left out.
ZetBool ZetAudioBufferStatsEqual(const ZetAudioBufferStats *a, const ZetAudioBufferStats *b) {
    return ZetStringEqual(&a->name, &b->name) && a->buffered == b->buffered && a->max == b->max &&
           a->total == b->total && a->under == b->under && a->over == b->over;
}

ZetBool ZetAudioBufferStatsLess(const ZetAudioBufferStats *a, const ZetAudioBufferStats *b) {
    const int byName = ZetStringCompare(&a->name, &b->name);
    if (byName != 0)
        return byName < 0;
    // The same fields as in the test for equality, so that records differing only in a lower
    // threshold are neither less nor greater.
    const uint64_t left[] = {a->buffered, a->max, a->total, a->under, a->over};
    const uint64_t right[] = {b->buffered, b->max, b->total, b->under, b->over};
    return std::lexicographical_compare(left, left + 5, right, right + 5);
}

ZetAudioDelayTracker *ZetAudioDelayTrackerConstruct(ZetAudioDelayTracker *tracker, int64_t window,
                                                    ZetAllocator *allocator) {
    *tracker = {allocator, window, ZET_AUDIO_UNSET, 0, 0, ZET_AUDIO_UNSET, ZET_AUDIO_UNSET, 0, 0, ZET_AUDIO_UNSET};
    return tracker;
}

ZetAudioDelayTracker *ZetAudioDelayTrackerConstructCopy(ZetAudioDelayTracker *tracker,
                                                        const ZetAudioDelayTracker *source) {
    *tracker = *source;
    return tracker;
}

ZetAudioDelayTracker *ZetAudioDelayTrackerAssign(ZetAudioDelayTracker *tracker, const ZetAudioDelayTracker *source) {
    *tracker = *source;
    return tracker;
}

void ZetAudioDelayTrackerDestruct(ZetAudioDelayTracker *) {}

void ZetAudioDelayTrackerUpdate(ZetAudioDelayTracker *t, int64_t now, int64_t value) {
    // The first value opens the window and sets both extremes, but leaves the average at 0.
    if (t->windowStart == ZET_AUDIO_UNSET) {
        t->max = t->min = value;
        t->windowStart = now;
        return;
    }
    // Moves a sixteenth of the way: from 100 a value of 260 leads to 110. In whole numbers a
    // difference below 16 moves nothing.
    t->average += (value - t->average) / 16;
    int64_t used = value;
    if (value > 3 * t->average) {
        t->outlierAverage =
            t->outlierAverage == ZET_AUDIO_UNSET ? value : t->outlierAverage + (value - t->outlierAverage) / 16;
        ++t->outlierCount;
        // The first three outliers of a window are replaced by the present maximum, so a lone
        // spike does not raise it. From the fourth on their smoothed average is used, as they are
        // then taken for a real change. They need not come in a row.
        used = t->outlierCount < 4 ? t->max : t->outlierAverage;
    }
    t->max = std::max(t->max, used);
    t->min = std::min(t->min, used);
    const int64_t age = now - t->windowStart;
    if (age <= t->window)
        return;
    if (age <= 2 * t->window) {
        // Readers combine the current window with the previous one, so a peak stays in effect
        // after its own window closes, until the next is closed in the same way.
        t->previousMax = t->max;
        t->previousMin = t->min;
        t->max = 0;
        t->min = ZET_AUDIO_UNSET;
        t->outlierCount = 0;
        t->outlierAverage = ZET_AUDIO_UNSET;
    }
    t->windowStart = now;
}

#undef BUFFER_LOG
