// Graceful degradation. Called between pictures with the encoder lock held;
// the owner's resize callback runs on the encoder thread.
#include "h264/ZetH264EncGracefulDegradation.h"

#include <algorithm>

#include "Os/ZetLog.h"
#include "h264/ZetH264EncModule.h"

namespace {

// Adjusts encoder load by dropping input pictures and by switching off higher temporal levels of
// the top layer, and separately signals when the input size no longer suits the QP.
// ZetGdShouldDropPicture records one history entry per input picture, and
// ZetGdChargeDroppedPicture reads that history, so it must run after the drop is recorded.
// ZetGdCalculateNextLevel_ turns the base layer's buffer or QP into one step down or up, which the
// next drop decisions follow. previousTemporalLevel keeps the old pattern known while a step takes
// effect.
constexpr int32_t kCounterStart = 3;
constexpr int32_t kCounterImprove = 5;
constexpr uint32_t kDownsampleAbove = 77272;
constexpr uint32_t kUpsampleBelow = 22727;
constexpr uint32_t kMaxLevel = 2;
constexpr uint32_t kMaxTemporalLevel = 3;
constexpr uint32_t kDefaultQp[ZET_GD_LEVELS] = {37, 37, 39, 40};
constexpr uint32_t kDefaultQpCeiling[ZET_GD_LEVELS] = {44, 44, 46, 48};
constexpr uint32_t kDefaultQpFloor = 30;

// Entry `back` pictures before the newest (0 the newest).
bool Coded(const ZetGdState *gd, uint32_t back) {
    // back is reduced before the subtraction so the unsigned sum cannot wrap. With writePosition 0
    // and back 1 this reads entry (0 + 96 - 1) % 96 = 95.
    return gd->history[(gd->writePosition + ZET_GD_HISTORY - back % ZET_GD_HISTORY) % ZET_GD_HISTORY] != 0;
}

// Looks for a coded picture among the last one, two or three entries, which leaves one picture in
// two, three or four coded at levels 1, 2 and 3. When the previous level was one higher, the wider
// test of that level applies until ZetGdCalculateNextLevel_ refreshes previousTemporalLevel.
bool Drops(const ZetGdState *gd) {
    const uint32_t prev = gd->previousTemporalLevel;
    switch (gd->temporalLevel) {
    case 1:
        return Coded(gd, 0) || (prev == 2 && Coded(gd, 1));
    case 2:
        return Coded(gd, 0) || Coded(gd, 1) || (prev == 3 && Coded(gd, 2));
    case 3:
        return Coded(gd, 0) || Coded(gd, 1) || Coded(gd, 2);
    default:
        return prev == 2 ? Coded(gd, 0) || Coded(gd, 1) : prev == 1 && Coded(gd, 0);
    }
}

// One step of `level` towards `goal`.
uint32_t StepTowards(uint32_t level, uint32_t goal) {
    if (level == goal)
        return level;
    return level < goal ? level + 1 : level - 1;
}

void Signal(ZetGdState *gd, uint32_t signal, uint32_t width, uint32_t height) {
    static const char *const kText[] = {"GD - Signalling for maintaining of the current input image size",
                                        "GD - Signalling for downsample of the input image",
                                        "GD - Signalling for upsample of the input image"};
    // Stored even with no callback set, whereas firstSignalPending is cleared only on delivery, so
    // a callback installed later can still get a first signal from the middle band.
    gd->lastSignal = signal;
    if (gd->callback == nullptr)
        return;
    gd->firstSignalPending = ZET_FALSE;
    gd->signal = ZetGdSignal{signal, width, height};
    gd->callback(&gd->signal, gd->user);
    ZET_LOG_DEBUG(gZetH264EncoderStsLogCategory, "%s", kText[signal]);
}

} // namespace

void ZetGdConstruct(ZetGdState *gd, uint32_t layers) {
    *gd = ZetGdState{};
    gd->layers = std::min(layers, (uint32_t)ZET_GD_MAX_LAYERS);
    for (uint32_t i = 0; i < ZET_GD_MAX_LAYERS; ++i) {
        gd->lowestLevel[i] = 1;
        ZetGdSetLayerLevel(gd, i, 0);
    }
    gd->lowestTemporalLevel = kMaxTemporalLevel;
    std::fill(gd->history, gd->history + ZET_GD_HISTORY, (uint8_t)1);
    gd->counter = kCounterStart;
    for (uint32_t t = 0; t < ZET_GD_LEVELS; ++t)
        ZetGdSetQp(gd, t, kDefaultQp[t], kDefaultQpCeiling[t], kDefaultQpFloor);
    ZetGdResizeStateInit(gd);
}

void ZetGdReset(ZetGdState *gd) {
    gd->callback = nullptr;
    gd->user = nullptr;
    gd->lastSignal = ZET_GD_KEEP;
}

void ZetGdResetLayers(ZetGdState *gd) {
    for (auto &flags : gd->output)
        std::fill(flags, flags + ZET_GD_LEVELS, (uint8_t)1);
    gd->counter = kCounterStart;
}

void ZetGdResizeStateInit(ZetGdState *gd) {
    // Half the norm lies between the two resize thresholds, so the average starts in the band that
    // keeps the size.
    gd->resizeAverage = ZET_GD_NORM / 2;
    gd->lastSignal = ZET_GD_KEEP;
    gd->firstSignalPending = ZET_TRUE;
}

void ZetGdSetLayerLevel(ZetGdState *gd, uint32_t layer, uint32_t level) {
    if (layer >= ZET_GD_MAX_LAYERS)
        return;
    gd->level[layer] = std::min(level, kMaxLevel);
    uint8_t *flags = gd->output[layer];
    std::fill(flags, flags + ZET_GD_LEVELS, (uint8_t)1);
    if (level >= 1)
        flags[3] = 0;
    if (level >= 2)
        flags[2] = 0;
}

void ZetGdSetLowestTemporalLevel(ZetGdState *gd, uint32_t level) {
    gd->lowestTemporalLevel = std::min(level, kMaxTemporalLevel);
    gd->temporalLevel = std::min(gd->temporalLevel, gd->lowestTemporalLevel);
}

void ZetGdSetQp(ZetGdState *gd, uint32_t level, uint32_t medium, uint32_t high, uint32_t low) {
    if (level >= ZET_GD_LEVELS)
        return;
    gd->qp[level] = std::clamp(medium, 1u, 50u);
    gd->qpCeiling[level] = std::clamp(high, 1u, 50u);
    gd->qpFloor[level] = std::clamp(low, 1u, 49u);
}

uint32_t ZetGdDividedFrameRate(uint32_t rate, uint32_t level) {
    // The divisions round to nearest: a rate of 25 gives (25 + 1) >> 1 = 13, (50 + 3) / 6 = 8 and
    // (25 + 2) >> 2 = 6. The final maximum turns a rate of 0 into 1.
    const uint32_t divided = level == 1   ? (rate + 1) >> 1
                             : level == 2 ? (2 * rate + 3) / 6
                             : level == 3 ? (rate + 2) >> 2
                                          : rate;
    return std::max(divided, 1u);
}

uint32_t ZetGdFrameRate(const ZetGdState *gd, uint32_t rate) {
    return ZetGdDividedFrameRate(rate, std::min(gd->temporalLevel, gd->previousTemporalLevel));
}

ZetBool ZetGdShouldDropPicture(ZetGdState *gd) {
    // The decision must precede the write, since it reads the newest entries. From an all-coded
    // history level 2 gives drop, drop, coded and then repeats.
    const bool drop = Drops(gd);
    gd->writePosition = (gd->writePosition + 1) % ZET_GD_HISTORY;
    gd->history[gd->writePosition] = drop ? 0 : 1;
    if (gd->entries < ZET_GD_HISTORY)
        ++gd->entries;
    else
        gd->readPosition = (gd->readPosition + 1) % ZET_GD_HISTORY;
    gd->frameDropped = drop ? ZET_TRUE : ZET_FALSE;
    return gd->frameDropped;
}

uint32_t ZetGdCountCoded(const ZetGdState *gd, uint32_t k) {
    uint32_t coded = 0;
    for (uint32_t i = 0; i < std::min(k, (uint32_t)ZET_GD_HISTORY); ++i)
        coded += Coded(gd, i) ? 1 : 0;
    return coded;
}

void ZetGdChargeDroppedPicture(const ZetGdState *gd, ZetRCState *const *rc, uint32_t count, uint32_t frameRate) {
    // Entry 0 is the drop itself; 1 and 2 the input pictures before it.
    const uint32_t level = gd->temporalLevel, prev = gd->previousTemporalLevel;
    const bool dropped1 = !Coded(gd, 1), dropped2 = dropped1 && !Coded(gd, 2);
    // A drop is charged only where the old level would have coded: any drop when coming from level
    // 0, a second or later one in a row from level 1, the third in a row from level 2.
    const bool charged = level > prev && (prev == 0 || (level >= 2 && prev == 1 && dropped1) ||
                                          (level == 3 && prev == 2 && dropped2));
    if (!charged)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        ZetRCState *r = rc[i];
        if (r->method == ZET_RC_SHARED) {
            ++r->accumulatedCount;
            continue;
        }
        const int64_t floor = r->negativeBound * 101 / 100;
        // Takes one picture's share off the fullness, 100000 bits for 3000000 bit/s at 30
        // pictures, but not past a floor 1 % beyond negativeBound.
        r->fullness = std::max(r->fullness - (int64_t)r->bitrate / std::max(frameRate, 1u), floor);
    }
}

void ZetGdChargeSkippedPicture(ZetRCState *const *rc, uint32_t count, uint32_t skipped, uint32_t t) {
    if (skipped >= count || count == 0)
        return;
    const ZetRCState *s = rc[skipped];
    // The skipped layer's budget is spread evenly: 12000 bits over 3 layers takes 4000 off each,
    // limited by the skipped layer's own floor.
    const int64_t share = s->budget[std::min(t, (uint32_t)ZET_RC_LEVELS - 1)] / count;
    const int64_t floor = s->negativeBound * 101 / 100;
    for (uint32_t i = 0; i < count; ++i)
        rc[i]->fullness = std::max(rc[i]->fullness - share, floor);
}

void ZetGdCalculateNextLevel_(ZetGdState *gd, const ZetRCState *base, uint32_t temporalLevel) {
    const uint32_t top = gd->layers == 0 ? 0 : gd->layers - 1;
    const uint32_t topLevel = gd->level[top], temporal = gd->temporalLevel;
    // Copied before any change, so a step counts as a transition until the next call.
    gd->previousTemporalLevel = gd->temporalLevel;
    int decision = 0; // -1 degrade, 1 improve
    if (base->method == ZET_RC_SHARED) {
        const int64_t a = (int64_t)base->bitrate / std::max(base->frameRate, 1u);
        const int64_t f = base->fullness, d = 2 * base->bound;
        // Dead band around twice the bound, one picture's bits wide on both sides. With a = 100000
        // and d = 800000 it degrades above 900000 and improves below 700000.
        decision = a + d < f ? -1 : f < d - a ? 1 : 0;
    } else {
        // QP votes move a counter that starts at 3: above the ceiling takes 2, above the medium
        // takes 1, below the floor adds 1. Pictures of all temporal levels vote but only level 0
        // acts, so two pictures over the ceiling (3, 1, -1) are enough to degrade, while improving
        // needs a count of 6.
        const uint32_t t = std::min(temporalLevel, (uint32_t)ZET_GD_LEVELS - 1);
        const uint32_t q = base->unclampedQp;
        if (q > gd->qpCeiling[t])
            gd->counter -= 2;
        else if (q > gd->qp[t])
            gd->counter -= 1;
        else if (q < gd->qpFloor[t])
            gd->counter += 1;
        if (t == 0 && gd->counter <= 0) {
            decision = -1;
            gd->counter = kCounterStart;
        } else if (t == 0 && gd->counter > kCounterImprove) {
            decision = 1;
            gd->counter = kCounterStart;
        }
    }
    if (decision == 0)
        return;
    if (decision < 0)
        ZetGdDegrade(gd);
    else
        ZetGdImprove(gd);
    if (gd->level[top] != topLevel || gd->temporalLevel != temporal)
        ZET_LOG_DEBUG(gZetH264EncoderStsLogCategory, "GD - %s level = %u/%u(Spatial/Temporal)",
                      decision < 0 ? "decreasing" : "increasing", (unsigned)gd->level[top],
                      (unsigned)gd->temporalLevel);
    if (decision < 0 && gd->temporalLevel == gd->lowestTemporalLevel)
        ZET_LOG_DEBUG(gZetH264EncoderStsLogCategory, "*********Dropping the max. number of frames**********");
}

// Uses up the top layer's spatial steps before it lowers the frame rate, and gives the layers
// above the base their best level back with the temporal step. With two layers and the default
// limits spatial/temporal runs 0/0, 1/0, 0/1, 1/1, 0/2 and so on to 1/3, where nothing more
// changes.
void ZetGdDegrade(ZetGdState *gd) {
    if (gd->layers == 0)
        return;
    const uint32_t top = gd->layers - 1;
    if (gd->level[top] != gd->lowestLevel[top]) {
        ZetGdSetLayerLevel(gd, top, StepTowards(gd->level[top], gd->lowestLevel[top]));
        return;
    }
    if (gd->temporalLevel == gd->lowestTemporalLevel)
        return;
    gd->temporalLevel = StepTowards(gd->temporalLevel, gd->lowestTemporalLevel);
    for (uint32_t i = 1; i < gd->layers; ++i)
        ZetGdSetLayerLevel(gd, i, gd->highestLevel[i]);
}

// Walks the ladder back: first the lowest layer above the base that is off its best level, then a
// temporal step that puts those layers at their worst level. With two layers 0/1 goes to 1/0 and
// then to 0/0.
void ZetGdImprove(ZetGdState *gd) {
    for (uint32_t i = 1; i < gd->layers; ++i) {
        if (gd->level[i] != gd->highestLevel[i]) {
            ZetGdSetLayerLevel(gd, i, StepTowards(gd->level[i], gd->highestLevel[i]));
            return;
        }
    }
    if (gd->temporalLevel == gd->highestTemporalLevel)
        return;
    gd->temporalLevel = StepTowards(gd->temporalLevel, gd->highestTemporalLevel);
    for (uint32_t i = 1; i < gd->layers; ++i)
        ZetGdSetLayerLevel(gd, i, gd->lowestLevel[i]);
}

void ZetGdResolutionChangeUpdate_(ZetGdState *gd, ZetBool dropped, uint32_t temporalLevel, uint32_t qp,
                                  uint32_t minQp, uint32_t maxQp, uint32_t frameRate, uint32_t width,
                                  uint32_t height) {
    // A dropped picture counts as the worst sample; among coded ones only temporal level 0 is
    // sampled.
    uint32_t sample = ZET_GD_NORM;
    if (!dropped) {
        if (temporalLevel != 0)
            return;
        ZET_LOG_DEBUG(gZetH264EncoderStsLogCategory, "L0 QP = %u. Range = [%u, %u]", (unsigned)qp,
                      (unsigned)minQp, (unsigned)maxQp);
        if (maxQp <= minQp)
            return;
        // Position of the QP in its range: 35 in 20..40 gives 15 * 100000 / 20 = 75000.
        const uint32_t above = qp > minQp ? std::min(qp, maxQp) - minQp : 0;
        sample = (uint32_t)((uint64_t)above * ZET_GD_NORM / (maxQp - minQp));
    }
    // The average's length grows with the frame rate, about 5.4 samples for each picture per
    // second. At 30 w is 163, so a sample of 100000 moves 50000 to 50306.
    const uint64_t w = ((uint64_t)frameRate * 211 + 38) / 39;
    gd->resizeAverage = (uint32_t)((sample + (w - 1) * gd->resizeAverage) / std::max<uint64_t>(w, 1));
    ZET_LOG_DEBUG(gZetH264EncoderStsLogCategory, "Normalized L0 QP AVG = %u/%u", (unsigned)gd->resizeAverage,
                  (unsigned)ZET_GD_NORM);
    if (gd->resizeAverage > kDownsampleAbove) {
        if (gd->lastSignal != ZET_GD_DOWNSAMPLE)
            Signal(gd, ZET_GD_DOWNSAMPLE, width, height);
    } else if (gd->resizeAverage < kUpsampleBelow) {
        if (gd->lastSignal != ZET_GD_UPSAMPLE)
            Signal(gd, ZET_GD_UPSAMPLE, width, height);
    } else if (gd->lastSignal != ZET_GD_KEEP || gd->firstSignalPending) {
        Signal(gd, ZET_GD_KEEP, width, height);
    }
}
