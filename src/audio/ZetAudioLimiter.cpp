// Limiter arithmetic: Q30 gains in 64 bits. The knee line's slope is
// truncated, so a peak equal to the envelope may land one unit below the ceiling.
#include "audio/ZetAudioLimiter.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "audio/ZetAudioInternal.h"

namespace {

// Applies volume to 16-bit samples in two independent ways. The limiter scales by a Q30 gain,
// follows the peak with an envelope kept from call to call, and compresses whatever exceeds a knee
// along a straight line. Setting the volume chooses gain and knee and restarts the envelope, so it
// belongs before a stream rather than between its blocks unless a restart is wanted. The simpler
// percent routine only scales and saturates, through a function pointer that can be switched at
// run time.
constexpr uint64_t kAudioLimiterOne = uint64_t{1} << 30;
// The envelope never falls below this, which keeps it above the highest knee, 24000, so the
// slope's divisor stays positive and the slope stays below 1.
constexpr uint64_t kEnvelopeFloor = 32767;

struct VolumeRow {
    uint64_t upToPercent;
    uint64_t gain;
    uint64_t ceiling;
    uint64_t knee;
};

// Above 100 %: the gain rises in steps of about 1 dB, the knee moves up with it.
constexpr VolumeRow kBoostRows[] = {
    {112, 1202590842, 26000, 18000}, {126, 1352914698, 28000, 20000}, {141, 1513975971, 29000, 21000},
    {159, 1707249500, 30000, 22000}, {177, 1900523028, 31000, 23000}, {UINT64_MAX, 2136746229, 32000, 24000},
};

void Defaults(ZetAudioLimiter *limiter) {
    limiter->enabled = ZET_TRUE;
    limiter->numChannels = 1;
    limiter->gain = kAudioLimiterOne;
    limiter->envelope = kEnvelopeFloor;
    limiter->knee = 16000;
    limiter->ceiling = 24000;
    limiter->kneeWidth = 8000;
}

int16_t AudioLimiterSaturate(int64_t v) {
    return (int16_t)(v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : v);
}

// Starts at the plain form, so volume works before any selection is made.
std::atomic<void (*)(const int16_t *, int16_t *, uint32_t, uint32_t)> gApplyVolume{ZetAudioApplyVolumePlain};

} // namespace

ZetAudioLimiter *ZetAudioLimiterConstruct(ZetAudioLimiter *limiter) {
    if (limiter == nullptr)
        return nullptr;
    Defaults(limiter);
    return limiter;
}

void ZetAudioLimiterDestruct(ZetAudioLimiter *) {}

ZetAudioLimiter *ZetAudioLimiterSetVolume(ZetAudioLimiter *limiter, uint64_t percent, uint32_t numChannels) {
    // A refused call changes nothing in the limiter.
    if (limiter == nullptr || numChannels < 1 || numChannels > 2)
        return nullptr;
    if (percent <= 100) {
        limiter->gain = percent * kAudioLimiterOne / 100;
        limiter->ceiling = 24000;
        limiter->knee = 16000;
    } else {
        const VolumeRow *row = kBoostRows;
        while (percent > row->upToPercent)
            ++row;
        limiter->gain = row->gain;
        limiter->ceiling = row->ceiling;
        limiter->knee = row->knee;
    }
    limiter->kneeWidth = 8000;
    limiter->envelope = kEnvelopeFloor;
    limiter->enabled = ZET_TRUE;
    limiter->numChannels = numChannels;
    return limiter;
}

ZetAudioLimiter *ZetAudioLimiterConfigure(ZetAudioLimiter *limiter, uint64_t percent, uint32_t numChannels) {
    return ZetAudioLimiterSetVolume(limiter, percent, numChannels);
}

void ZetAudioLimiterEnable(ZetAudioLimiter *limiter) { limiter->enabled = ZET_TRUE; }
void ZetAudioLimiterDisable(ZetAudioLimiter *limiter) { limiter->enabled = ZET_FALSE; }

void ZetAudioLimiterProcess(const int16_t *source, int16_t *destination, uint32_t numSamples,
                            ZetAudioLimiter *limiter) {
    if (!limiter->enabled) {
        // memmove allows source and destination to overlap; the envelope is left as it was.
        memmove(destination, source, (size_t)numSamples * sizeof(int16_t));
        return;
    }
    const int64_t gain = (int64_t)limiter->gain;
    auto scale = [gain](int16_t s) { return (int64_t)s * gain / (int64_t)kAudioLimiterOne; };
    uint64_t peak = 0;
    // The whole block is measured before any sample is shaped, so a peak late in the block already
    // sets the slope for its start.
    for (uint32_t i = 0; i < numSamples; ++i) {
        const int64_t v = scale(source[i]);
        peak = std::max(peak, (uint64_t)(v < 0 ? -v : v));
    }
    if (peak < 32768)
        peak = kEnvelopeFloor;
    // A louder peak is taken at once, a quieter one blends in at about 0.1 to 0.9: envelope 40000
    // and peak 32767 give 39276. The weights sum to 2^30. This happens once per call, so release
    // time depends on block size.
    if (peak < limiter->envelope)
        limiter->envelope = (peak * 107374182 + limiter->envelope * 966367642) >> 30;
    else
        limiter->envelope = peak;
    // With knee 16000 and envelope 32767 the slope is 8000 / 16767, about 0.477.
    const uint64_t slope = (limiter->kneeWidth << 30) / (limiter->envelope - limiter->knee);
    // Chosen so the line gives exactly the knee at the knee, leaving no jump where compression
    // begins.
    const int64_t offset = (int64_t)((kAudioLimiterOne - slope) * limiter->knee);
    const int64_t knee = (int64_t)limiter->knee;
    for (uint32_t i = 0; i < numSamples; ++i) {
        const int64_t v = scale(source[i]);
        int64_t out = v;
        if (v > knee)
            out = ((int64_t)slope * v + offset) / (int64_t)kAudioLimiterOne;
        else if (-v > knee)
            out = ((int64_t)slope * v - offset) / (int64_t)kAudioLimiterOne;
        destination[i] = (int16_t)std::clamp<int64_t>(out, -32767, 32767);
    }
}

void ZetAudioApplyVolumePlain(const int16_t *source, int16_t *destination, uint32_t numSamples, uint32_t percent) {
    // The product is formed in 64 bits and saturated after the division: 20000 at 200 percent is
    // 40000, stored as 32767.
    for (uint32_t i = 0; i < numSamples; ++i)
        destination[i] = AudioLimiterSaturate((int64_t)source[i] * percent / 100);
}

void ZetAudioSelectVolumeRoutine(ZetBool sse2) {
    // Relaxed order is enough because no other data is published along with the pointer.
    gApplyVolume.store(sse2 ? ZetAudioApplyVolumeSse2 : ZetAudioApplyVolumePlain, std::memory_order_relaxed);
}

void ZetAudioApplyVolume(const int16_t *source, int16_t *destination, uint32_t numSamples, uint32_t percent) {
    gApplyVolume.load(std::memory_order_relaxed)(source, destination, numSamples, percent);
}
