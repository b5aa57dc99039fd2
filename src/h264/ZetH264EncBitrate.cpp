// Bitrate estimates, the automatic maximum QP, the bitrate split over coded
// layers and the codec-version SEI payload.
#include "h264/ZetH264EncBitrate.h"

#include <algorithm>
#include <cinttypes>

#include "h264/ZetH264EncCfg.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264Sei.h"

namespace {

// Turns picture size, frame rate and layer count into a bitrate range, and a target rate into
// per-layer shares. Both public estimates run through one piecewise linear model that differs only
// in its coefficients and floor. The QP ceiling and the layer split take such estimates as inputs,
// so a caller needs them before either call. The split works in place on the caller's layer array
// and also writes default ratios into the layers' rate control settings. Nothing is kept between
// calls.
struct Line {
    uint32_t upTo; // macroblocks per second at 30 frames per second
    uint32_t minSlope;
    int64_t minOffset;
    uint32_t maxSlope;
    int64_t maxOffset;
};
// Rows must stay in ascending order of upTo, and the UINT32_MAX in the last row is what ends the
// search in Estimate.
constexpr Line kLines[] = {
    {9000, 7, 37000, 40, 140000},     {11880, 34, -203920, 59, -30920}, {36000, 4, 176000, 11, 554000},
    {108000, 9, 28000, 14, 488000},   {UINT32_MAX, 6, 442000, 14, 598000},
};

uint32_t Estimate(uint32_t width, uint32_t height, uint32_t fps, uint32_t layers, bool maximum) {
    const uint32_t x = (width * height * 30) >> 8;
    uint32_t v;
    if (x <= 2250) {
        v = (maximum ? 230000 : 50000) - ((2250 - x) / 1688) * 40000;
    } else {
        const Line *line = kLines;
        while (x > line->upTo)
            ++line;
        // The sum is done in 64 bits because an offset can be negative. For 1280x720, x is 108000,
        // which still belongs to the fourth row: 9 x 108000 + 28000 gives a minimum of 1000000, or
        // 1000 after the final division.
        v = (uint32_t)(maximum ? (int64_t)line->maxSlope * x + line->maxOffset
                               : (int64_t)line->minSlope * x + line->minOffset);
    }
    // The change is less than proportional: 60 frames per second adds half, 15 takes off 30
    // percent.
    if (fps > 30)
        v += ((fps - 30) * v + fps / 2) / fps;
    else if (fps < 30)
        v -= ((30 - fps) * v + 25) / 50;
    // Two layers are the baseline and leave the value as it is.
    if (layers > 2)
        v += (15 * v + 50) / 100;
    else if (layers < 2)
        v -= (13 * v + 50) / 100;
    return std::max(v, maximum ? 110000u : 50000u) / 1000;
}

// Re-splits total over layers [first, last] by weights that start at the
// first layer's own ratio.
void Split(ZetH264EncBitrateLayer *layers, uint32_t first, uint32_t last, uint64_t total) {
    uint64_t weights[ZET_H264_ENC_MAX_CODED_LAYERS] = {};
    uint64_t sum = 0;
    for (uint32_t i = first; i <= last; ++i) {
        const uint64_t ratio = layers[i].rateControl->bitrateRatio;
        // The first ratio only sets the scale, which cancels out; later ones are percentages of
        // the layer before. Ratios 100 and 200 split 900 into 300 and 600.
        weights[i] = i == first ? ratio : weights[i - 1] * ratio / 100;
        sum += weights[i];
    }
    for (uint32_t i = first; i <= last; ++i)
        layers[i].bitrate = sum == 0 ? 0 : (uint32_t)(weights[i] * total / sum);
}

} // namespace

uint32_t ZetH264CalculateMinBitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t layers) {
    return Estimate(width, height, fps, layers, false);
}

uint32_t ZetH264CalculateMaxBitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t layers) {
    return Estimate(width, height, fps, layers, true);
}

uint32_t ZetH264EncAutoMaxQp(uint32_t maxEstimate, uint32_t minEstimate, uint32_t bitrate, uint32_t base,
                             uint32_t cap) {
    static constexpr int32_t kSteps[] = {88, 77, 68, 60, 53, 46, 41, 36, 32, 28, 25, 22, 19, 17};
    // Signed, since the bitrate may lie under the minimum estimate.
    const int64_t below = (int64_t)bitrate - minEstimate;
    // Equal estimates would divide by zero: the rate is then below or past the range.
    const int64_t p = maxEstimate > minEstimate ? below * 100 / ((int64_t)maxEstimate - minEstimate)
                                                : (below < 0 ? -1 : 41);
    uint32_t offset;
    if (p < 0) {
        offset = 51;
        // Replaces the caller's cap; with an offset of 51 the result is then 48 for any base that
        // does not wrap.
        cap = 48;
    } else if (p > 40) {
        offset = 0;
    } else {
        // For p = 20, x is 50 - 12 = 38; the first step below that is 36 at index 7, so the offset
        // is 7. If no step is below x, as at p = 0, the offset stays 14.
        const int32_t x = (int32_t)((p * 10) >> 2) - 12;
        offset = 14;
        for (uint32_t i = 0; i < std::size(kSteps); ++i) {
            if (kSteps[i] < x) {
                offset = i;
                break;
            }
        }
    }
    return std::min(base + offset, cap);
}

void ZetH264EncDistributeBitrate(ZetH264EncBitrateLayer *layers, uint32_t count, uint32_t targetKbps,
                                 uint32_t gdFrameRatePreference) {
    if (count == 0 || count > ZET_H264_ENC_MAX_CODED_LAYERS)
        return;
    uint64_t weights[ZET_H264_ENC_MAX_CODED_LAYERS];
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ZetH264EncQpCfg *rc = layers[i].rateControl;
        // The default is stored in the configuration, so it persists after the call. It also keeps
        // the first weight, and with it the divisor sum, above zero.
        if (rc->bitrateRatio == 0)
            rc->bitrateRatio = i == 0 ? 100 : 200;
        weights[i] = i == 0 ? rc->bitrateRatio : weights[i - 1] * rc->bitrateRatio / 100;
        sum += weights[i];
    }
    const uint32_t topLimit = layers[count - 1].rateControl->bitrateLimit;
    const uint64_t total = targetKbps;
    // A limit of 0 means none. The top layer's limit caps the whole total, while unlimitedShare is
    // still taken from the full target.
    const uint64_t limitedTotal = topLimit != 0 && topLimit < targetKbps ? topLimit : total;
    for (uint32_t i = 0; i < count; ++i) {
        layers[i].bitrate = (uint32_t)(weights[i] * limitedTotal / sum);
        layers[i].unlimitedShare = (uint32_t)(weights[i] * total / sum);
    }
    uint64_t accumulated = 0, remainder = 0;
    uint32_t rangeStart = 0;
    bool limited = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t minimum = layers[i].minEstimate;
        if (gdFrameRatePreference == 0)
            minimum += (3 * minimum + 5) / 10;
        uint32_t limit = layers[i].rateControl->bitrateLimit;
        if (limit != 0) {
            if (limit < minimum) {
                ZET_LOG_INFO(gZetH264EncoderStsLogCategory,
                             "Target layer (sLyr %" PRIu32 ") rate being limited to a bitrate value (%" PRIu32
                             "kbps) lower than the nominal rate (%" PRIu32
                             "kbps), limit being increased to the nominal rate",
                             layers[i].spatialLayer, limit, minimum);
                // Only the local copy is raised; the configured limit keeps its value.
                limit = minimum;
            }
            // A limit is tested against the running total up to this layer, not the layer's own
            // rate. With shares 100, 200, 400 and a limit of 150 on the middle layer, the first
            // two become 50 and 100.
            if (limit < accumulated + layers[i].bitrate) {
                Split(layers, rangeStart, i, limit);
                accumulated = limit;
                rangeStart = i + 1;
                limited = true;
                remainder = limitedTotal > limit ? limitedTotal - limit : 0;
            } else {
                accumulated += layers[i].bitrate;
            }
        } else if (limited && i == count - 1) {
            // The last layer, when it has no limit, shares what the latest limit left over with
            // the layers since then; in the example above it gets 700 - 150 = 550.
            Split(layers, rangeStart, i, remainder);
        } else {
            accumulated += layers[i].bitrate;
        }
    }
}

uint32_t ZetH264EncoderPutNorvuCodecVersionNumberInSei(ZetAllocator *allocator, ZetBitstream *bitWriter,
                                                       uint32_t codecVersion) {
    ZetH264UserDataSei sei{};
    if (ZetH264UserDataSeiConstructCodecVersion(&sei, codecVersion, allocator) == nullptr)
        return 0;
    // The extra zero byte ends the identifier for the %s below; the payload is printed by its
    // length instead.
    char id[ZET_H264_USER_DATA_UUID_SIZE + 1] = {};
    std::copy(sei.uuid_iso_iec_11578, sei.uuid_iso_iec_11578 + ZET_H264_USER_DATA_UUID_SIZE, id);
    ZET_LOG_DEBUG(gZetH264EncoderSettingsLogCategory, "Putting unregistered SEI message (id %s, value: %.*s) into bitstream ",
                  id, (int)sei.length, (const char *)sei.payload);
    const uint32_t bits = ZetH264WriteUserDataUnregisteredSei(&sei, bitWriter);
    // Released only after writing, because the writer reads from this structure.
    ZetH264UserDataSeiDestruct(&sei);
    return bits;
}
