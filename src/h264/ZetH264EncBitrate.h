// The encoder's bitrate estimates for a picture size, frame rate and layer
// count, the automatic maximum QP, the split of a target bitrate over the
// coded layers, and the codec-version SEI payload. Plain functions on values:
// the encoder object calls them under its lock.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetBitstream.h"
#include "Os/ZetTypes.h"
#include "video/ZetVideoEncoderRecords.h"

// kbps; integer arithmetic on unsigned 32-bit values.
uint32_t ZetH264CalculateMinBitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t layers);
uint32_t ZetH264CalculateMaxBitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t layers);
// Maximum QP of the base layer when the QP range is automatic: base plus an
// offset that shrinks as the bitrate rises from the minimum to the maximum
// estimate, at most cap (48 below the minimum); all rates in kbps.
uint32_t ZetH264EncAutoMaxQp(uint32_t maxEstimate, uint32_t minEstimate, uint32_t bitrate, uint32_t base,
                             uint32_t cap);

// One coded layer as the bitrate split sees it.
typedef struct ZetH264EncBitrateLayer {
    uint32_t spatialLayer;
    ZetH264EncQpCfg *rateControl; // bitrateRatio (0 filled in here) and bitrateLimit
    uint32_t minEstimate;         // kbps, for the layer's own size and frame rate
    uint32_t bitrate;             // out: next-picture bitrate, kbps
    uint32_t unlimitedShare;      // out: its share of the target without any limit
} ZetH264EncBitrateLayer;

// Splits targetKbps over count coded layers by their ratios (each layer a
// multiple of the one below), honouring the top layer's limit as a total and
// every layer's own limit (raised to its minimum estimate, with a log line).
void ZetH264EncDistributeBitrate(ZetH264EncBitrateLayer *layers, uint32_t count, uint32_t targetKbps,
                                 uint32_t gdFrameRatePreference);

// The user-data SEI payload "NorvuCodecVerNum" with "<version>:<engine version>";
// bits written, 0 on failure.
uint32_t ZetH264EncoderPutNorvuCodecVersionNumberInSei(ZetAllocator *allocator, ZetBitstream *bitWriter,
                                                       uint32_t codecVersion);
