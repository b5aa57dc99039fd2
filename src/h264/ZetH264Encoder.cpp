// The encoder object: construction and rebuilds, bands and their pool,
// setters, getters, the settings dump and the stream header writers.
// Internal helpers ending in Locked expect the encoder lock to be held.
#include "h264/ZetH264Encoder.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>

#include "Os/ZetLog.h"
#include "Os/ZetRandom.h"
#include "Os/ZetThread.h"
#include "h264/ZetH264Dpb.h"
#include "h264/ZetH264EncBitrate.h"
#include "h264/ZetH264EncHeaders.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264EncOperatingMode.h"
#include "h264/ZetH264EncSlice.h"

namespace {

// Bitrates here are in kbps, as in the setters. The kInitial values are what a new encoder holds
// until a setter or ZetH264EncoderCalculateBitrate_ replaces them.
enum : uint32_t {
    kInitialLayerBitrate = 200,
    kInitialTargetBitrate = 600,
    kInitialFrameRate = 30,
    // Exclusive bound: ZetH264EncoderSetFrameRate accepts 122 and refuses 123.
    kMaxFrameRate = 123,
    kPacketOverhead = 416,
    // A narrower QP range is still accepted; it just logs a warning in ZetH264EncoderSetQp and
    // UpdateInPlace.
    kMinQpRange = 15,
    kSemaphoreMaximum = 32768,
    // BuildBands allocates and FreeBands deallocates with this one constant, since the block's
    // size is not kept in the band.
    kBandWorkBytes = 1096,
    kBandScratchMargin = 96,
    kH264EncoderPoolQueue = 256,
    kIntraRefreshOn = 50,
    kMaxCodecVersion = 3,
    // Type of a spatial layer that has twice the width and height of the layer below it.
    kTypeDyadic = 1,
    // Size of the stack buffer in AppendUnit. It is larger than a parameter set buffer because a
    // unit is first written there and then grows in place by its escape bytes.
    kStagingBytes = 2 * ZET_H264_ENC_PARAMETER_SET_BYTES,
};

// Rounds up to an even number: 19 becomes 20, 20 stays 20.
uint32_t Even(uint32_t x) { return x + (x & 1); }

// The array ends at its first null pointer, and at most ZET_H264_ENC_MAX_SPATIAL_LAYERS entries
// are read, so a full array needs no terminator. A null array counts as 0 layers, which
// CopySLyrCfgs then refuses.
uint32_t CountSLyrCfgs(const ZetH264EncSLyrCfg *const *slyrCfgs) {
    uint32_t n = 0;
    while (slyrCfgs != nullptr && n < ZET_H264_ENC_MAX_SPATIAL_LAYERS && slyrCfgs[n] != nullptr)
        ++n;
    return n;
}

// Temporal levels a layering mode codes (entries of the scalability information).
uint32_t TemporalEntries(uint32_t mode) { return mode >= 3 ? 4 : mode == 2 ? 3 : 1; }

// Layer sizes of every spatial layer and the macroblock size of the input.
ZetH264CodecStatus ComputeSizes(ZetH264Encoder *e) {
    // Number of halvings between the top spatial layer and layer 0. The type of layer 0 is not
    // looked at, as it has nothing below it to predict from.
    uint32_t k = 0;
    for (uint32_t s = 1; s < e->spatialLayers; ++s) {
        if (e->slyr[s].type >= 2)
            return ZET_H264_ENC_BAD_STRUCTURE;
        if (e->slyr[s].type == kTypeDyadic)
            ++k;
    }
    // Every spatial layer below the top must have whole macroblocks.
    const uint32_t unit = 1u << k;
    // Rounds the macroblock count up to a multiple of 2^k so that each halving in BuildLayers is
    // exact. With k = 2 (unit 4), a height of 720 gives 735 / 16 = 45 macroblocks, then 48 / 4 * 4
    // = 48, so the layers below get 24 and 12.
    e->inputMbWidth = ((e->cfg.width + 15) / 16 + unit - 1) / unit * unit;
    e->inputMbHeight = ((e->cfg.height + 15) / 16 + unit - 1) / unit * unit;
    uint32_t w = e->cfg.width, h = e->cfg.height;
    // Walks from the top layer down, because each size is derived from the one above. The test
    // decrements s before the body, so the body sees spatialLayers - 1 down to 0 and the unsigned
    // counter stops there.
    for (uint32_t s = e->spatialLayers; s-- > 0;) {
        if (s + 1 < e->spatialLayers) {
            // Type 0 passed the first loop, but above layer 0 it is refused here, so a stack of
            // several spatial layers has to be dyadic throughout.
            if (e->slyr[s + 1].type != kTypeDyadic)
                return ZET_H264_ENC_BAD_STRUCTURE;
            w /= 2;
            h /= 2;
        }
        // Just the stored size is made even; the running w and h keep the odd value for the next
        // halving. A width of 1270 halves to 635 and stores 634, and the next layer halves 635 to
        // 317 and stores 316.
        e->slyr[s].layerWidth = w & ~1u;
        e->slyr[s].layerHeight = h & ~1u;
    }
    return ZET_H264_ENC_OK;
}

// Builds one NAL unit through the write callback in a staging buffer, escapes it there, and
// appends it to out after an optional start code. The callback returns the number of bits it
// wrote, with 0 meaning failure. The length of out moves at the very end, so a failed call leaves
// its contents as they were.
ZetH264CodecStatus AppendUnit(ZetH264Encoder *e, ZetDataBuffer *out, const auto &write) {
    std::array<uint8_t, kStagingBytes> staging{};
    ZetBitstream s;
    ZetBitstreamConstruct(&s, staging.data(), (uint32_t)staging.size(), ZET_FALSE);
    ZetBitstreamDestruct(&s);
    const uint32_t bits = write(&s);
    // The status is the SEI one whatever kind of unit failed, since parameter sets and the prefix
    // unit come through here too.
    if (bits == 0)
        return ZET_H264_ENC_SEI_FAILED;
    // Emulation prevention adds at most about one byte for two bytes of payload, so a unit that
    // fills two thirds of the staging buffer can grow to its full size. The check has to come
    // before the insertion, which works in place.
    if (bits > 8 * (staging.size() - staging.size() / 3)) // room for the escapes
        return ZET_H264_ENC_NO_ROOM;
    ZetH264BitWriterInsertEmulationPrevention(&s);
    const uint32_t startCode = e->cfg.startCodes ? 4 : 0;
    // Read after the insertion, so byteIndex already counts the escape bytes.
    const uint32_t size = startCode + s.byteIndex;
    // The whole unit has to fit behind what out already holds; nothing is copied in part.
    if (out == nullptr || ZetDataBufferGetCapacity(out) - out->length < size)
        return ZET_H264_ENC_NO_ROOM;
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    // With start codes off, startCode is 0, this copies nothing, and the unit begins with its NAL
    // header.
    std::memcpy(out->data + out->length, kStartCode, startCode);
    std::memcpy(out->data + out->length + startCode, staging.data(), s.byteIndex);
    ZetDataBufferSetLength(out, out->length + size);
    return ZET_H264_ENC_OK;
}

// The index is that of a coded layer, not of a spatial layer. BuildParameterSetBuffers calls this
// while the encoder is still being built, which works because BuildLayers sets codedLayers before
// it gets there.
ZetH264CodecStatus WriteSpsLocked(ZetH264Encoder *e, uint32_t layer, ZetDataBuffer *out) {
    if (layer >= e->codedLayers)
        return ZET_H264_ENC_BAD_CODED_LAYER;
    const ZetH264Sps *sps = &e->layers[layer].sets.sps;
    return AppendUnit(e, out, [sps](ZetBitstream *s) { return ZetH264WriteSpsNalUnit(s, sps, 0); });
}

// Writes each PPS of the layer to its own buffer, so outs must point at ppsCount buffers. The
// count may be null and is set only when every PPS was written; after a failure the earlier
// buffers keep the units already appended.
ZetH264CodecStatus WritePpsLocked(ZetH264Encoder *e, uint32_t layer, ZetDataBuffer *outs, uint32_t *count) {
    if (layer >= e->codedLayers)
        return ZET_H264_ENC_BAD_CODED_LAYER;
    const ZetH264EncLayerParameterSets *sets = &e->layers[layer].sets;
    // Bounds both the pps array read below and the ppsBuffers array that BuildParameterSetBuffers
    // passes as outs.
    if (sets->ppsCount > ZET_H264_ENC_PPS_BUFFERS)
        return ZET_H264_ENC_TOO_MANY_PPS;
    for (uint32_t i = 0; i < sets->ppsCount; ++i) {
        const ZetH264Pps *pps = &sets->pps[i];
        const ZetH264CodecStatus status =
            AppendUnit(e, &outs[i], [pps](ZetBitstream *s) { return ZetH264WritePpsNal(s, pps, 0); });
        if (status != ZET_H264_ENC_OK)
            return status;
    }
    if (count != nullptr)
        *count = sets->ppsCount;
    return ZET_H264_ENC_OK;
}

// Undoes BuildLayers, also when it stopped part way: states that were never allocated are null and
// skipped. A second call finds codedLayers at 0 and frees nothing.
void FreeLayers(ZetH264Encoder *e) {
    for (uint32_t n = 0; n < e->codedLayers; ++n) {
        ZetH264EncCodedLayer *layer = &e->layers[n];
        if (layer->state != nullptr) {
            // The state releases what it owns through the allocator before its own record is given
            // back. It also points at the SPS inside the coded layer, so it has to go before the
            // records are cleared below.
            ZetH264EncLayerStateDestruct(layer->state);
            ZetAllocatorDeallocate(e->allocator, layer->state, sizeof(ZetH264EncLayerState));
        }
        ZetDataBufferDestruct(&layer->spsBuffer);
        for (ZetDataBuffer &b : layer->ppsBuffers)
            ZetDataBufferDestruct(&b);
    }
    // Clears the rate control state and bitrates of the layers as well, so values set on a layer
    // do not survive a rebuild.
    std::memset(e->layers, 0, sizeof(e->layers));
    e->codedLayers = 0;
    e->layersReady = ZET_FALSE;
}

// Allocates the layer's SPS buffer and PPS buffers and fills them with finished units. Buffers
// made before a failure are left to FreeLayers, which BuildAll calls for any status but OK.
ZetH264CodecStatus BuildParameterSetBuffers(ZetH264Encoder *e, ZetH264EncCodedLayer *layer, uint32_t n) {
    if (ZetDataBufferConstructWithCapacity(&layer->spsBuffer, ZET_H264_ENC_PARAMETER_SET_BYTES, e->allocator) ==
        nullptr)
        return ZET_H264_ENC_NO_MEMORY;
    for (ZetDataBuffer &b : layer->ppsBuffers)
        if (ZetDataBufferConstructWithCapacity(&b, ZET_H264_ENC_PARAMETER_SET_BYTES, e->allocator) == nullptr)
            return ZET_H264_ENC_NO_MEMORY;
    ZetH264CodecStatus status = WriteSpsLocked(e, n, &layer->spsBuffer);
    uint32_t written = 0;
    if (status == ZET_H264_ENC_OK)
        status = WritePpsLocked(e, n, layer->ppsBuffers, &written);
    // The SPS plus the PPS units: a layer with 2 PPS gets 3.
    layer->parameterSetsWritten = written + 1;
    return status;
}

// The coding state of every coded layer: records first, so that each is
// built knowing the layers below and above it.
ZetH264CodecStatus BuildLayerStates(ZetH264Encoder *e) {
    for (uint32_t i = 0; i < e->codedLayers; ++i) {
        void *record = ZetAllocatorAllocate(e->allocator, sizeof(ZetH264EncLayerState));
        if (record == nullptr)
            return ZET_H264_ENC_NO_MEMORY;
        // Zeroed because FreeLayers may destruct a record that was never constructed, namely when
        // the allocation for a later layer fails.
        e->layers[i].state = static_cast<ZetH264EncLayerState *>(std::memset(record, 0, sizeof(ZetH264EncLayerState)));
    }
    for (uint32_t i = 0; i < e->codedLayers; ++i) {
        ZetH264EncCodedLayer *layer = &e->layers[i];
        ZetH264EncLayerState *state = layer->state;
        // The search method and the number of hme layers of the state come from temporal level 0,
        // whichever levels the layering mode uses.
        const ZetH264EncTLyrCfg *motion = &e->slyr[layer->spatialLayer].tLevel[0].motion;
        state->width = layer->mbWidth * 16;
        state->height = layer->mbHeight * 16;
        // Links between the states are plain pointers without ownership. The bottom layer has no
        // lowerLayer and the top layer no upperLayer; ZetH264EncSvcNalHeader and the inter-layer
        // plane getters decide by those nulls.
        state->lowerLayer = i > 0 ? e->layers[i - 1].state : nullptr;
        state->upperLayer = i + 1 < e->codedLayers ? e->layers[i + 1].state : nullptr;
        // Set on the layer that predicts, not on the one predicted from. ZetH264EncResidualPlanes
        // therefore looks at it through upperLayer to learn whether the lower layer must keep
        // residual planes.
        state->spatialBase = i > 0 && layer->interLayerPredType == kTypeDyadic ? ZET_TRUE : ZET_FALSE;
        state->dependencyId = (uint8_t)layer->spatialLayer;
        state->qualityId = (uint8_t)layer->qualityLayer;
        state->temporalLayeringMode = layer->temporalLayeringMode;
        // Points into the encoder's layer array, so a later change to these sets is seen by the
        // state at once.
        state->sps = &layer->sets.sps;
        state->meMethod = motion->meMethod;
        state->hmeLayers = motion->hme.hmeLayers;
        // Comes last: the construction works from the size, the links and the search settings
        // filled in above, and the reference count is that of the SPS, so the parameter sets must
        // exist already.
        if (ZetH264EncLayerStateConstruct(state, layer->sets.sps.max_num_ref_frames, e->allocator) == nullptr)
            return ZET_H264_ENC_NO_MEMORY;
    }
    return ZET_H264_ENC_OK;
}

// Works in passes. The coded layers are numbered from the bottom up, then sized and given
// parameter sets and rate control from the top down, then get their states and finally their
// written SPS and PPS. On failure it returns at once and leaves the clean-up to BuildAll.
ZetH264CodecStatus BuildLayers(ZetH264Encoder *e) {
    uint32_t n = 0;
    // Does not wrap, as CopySLyrCfgs refuses a configuration of 0 spatial layers before any build.
    const uint32_t topSlyr = e->spatialLayers - 1;
    for (uint32_t s = 0; s < e->spatialLayers; ++s) {
        // n runs over all quality layers of all spatial layers and stops at the size of the layers
        // array.
        for (uint32_t q = 0; q < e->slyr[s].numQLyr && n < ZET_H264_ENC_MAX_CODED_LAYERS; ++q, ++n) {
            ZetH264EncCodedLayer *layer = &e->layers[n];
            layer->spatialLayer = s;
            layer->qualityLayer = q;
            // A quality layer above the first gets type 0. The dyadic check in the next loop then
            // refuses it: with two quality layers in spatial layer 0, coded layer 1 has type 0 and
            // the build ends with ZET_H264_ENC_BAD_STRUCTURE.
            layer->interLayerPredType = q == 0 ? e->slyr[s].type : 0;
            layer->temporalLayeringMode = e->slyr[s].temporalLayeringMode;
            // Just the top spatial layer may use the 8x8 transform; the setting of a lower layer
            // is ignored.
            layer->transform8x8Mode = s == topSlyr ? e->slyr[s].transform8x8Mode : 0;
            uint8_t random[2] = {};
            ZetRandomGetBytes(random, sizeof(random));
            // Keeps 13 of the 16 random bits, giving 0 to 8191: bytes 0xFF and 0x12 form 0xFF12
            // and are cut to 0x1F12. With oneBitIdrPicId the id starts at 1, so that it fits one
            // bit.
            layer->idrPicId = e->cfg.oneBitIdrPicId ? 1 : (uint16_t)(((random[0] << 8) | random[1]) & 0x1FFF);
        }
    }
    // Set before the first check that can fail, because FreeLayers walks codedLayers entries.
    e->codedLayers = n;
    if (n == 0)
        return ZET_H264_ENC_BAD_STRUCTURE;
    // From the top down, as a layer takes half the size of the one above it: 80x48 macroblocks at
    // the top give 40x24 and then 20x12. ComputeSizes rounded the top size so that no half
    // macroblock is lost.
    for (uint32_t i = n; i-- > 0;) {
        ZetH264EncCodedLayer *layer = &e->layers[i];
        layer->frameRate = e->frameRate;
        if (i + 1 == n) {
            layer->mbWidth = e->inputMbWidth;
            layer->mbHeight = e->inputMbHeight;
        } else {
            const ZetH264EncCodedLayer *above = &e->layers[i + 1];
            // Neighbouring layers must share one temporal layering mode, which by this chain of
            // checks makes it the same in the whole stack.
            if (above->temporalLayeringMode != layer->temporalLayeringMode)
                return ZET_H264_ENC_MODE_MISMATCH;
            if (above->interLayerPredType != kTypeDyadic)
                return ZET_H264_ENC_BAD_STRUCTURE;
            layer->mbWidth = above->mbWidth / 2;
            layer->mbHeight = above->mbHeight / 2;
        }
        // The last argument is 1 as the estimate is for this layer alone; the encoder-wide getters
        // pass the number of spatial layers instead. ZetH264EncoderCalculateBitrate_ repeats both
        // estimates with the frame rate then in force.
        layer->minBitrate = ZetH264CalculateMinBitrate(layer->mbWidth * 16, layer->mbHeight * 16, e->frameRate, 1);
        layer->maxBitrate = ZetH264CalculateMaxBitrate(layer->mbWidth * 16, layer->mbHeight * 16, e->frameRate, 1);
        const ZetH264EncSLyrCfg *slyr = &e->slyr[layer->spatialLayer];
        const ZetH264EncCodedLayerShape shape{i, n, layer->qualityLayer, layer->transform8x8Mode,
                                              layer->mbWidth, layer->mbHeight, e->frameRate};
        const ZetH264CodecStatus status = ZetH264EncLayerParameterSetsInit(&layer->sets, &e->cfg, slyr, &shape);
        if (status != ZET_H264_ENC_OK)
            return status;
        const ZetH264EncQpCfg *rc = &slyr->qLyr[layer->qualityLayer].rateControl;
        // The constructor runs first and the fields below are then set over what it leaves. The
        // state was cleared by FreeLayers, so rate control starts afresh after a rebuild.
        ZetRCStateConstruct(&layer->rc, i, n);
        layer->rc.method = rc->rcMethod;
        // The running QP starts at the configured initial value, which is kept beside it.
        layer->rc.qp = layer->rc.initialQp = rc->initialQp;
        layer->rc.minQp = rc->minQp;
        layer->rc.maxQp = rc->maxQp;
        layer->rc.temporalLayeringMode = layer->temporalLayeringMode;
        layer->rc.mbCount = layer->mbWidth * layer->mbHeight;
        layer->rc.atbaEnabled = rc->atbaEnabled;
        ZetRCSetShares(&layer->rc, rc->tbaRatio0, rc->tbaRatio2, rc->tbaRatio3);
        // A start value to have rate control in a defined state; the layer's part of the target
        // comes when ZetH264EncoderCalculateBitrate_ splits it.
        ZetRCSetBitrate(&layer->rc, kInitialLayerBitrate);
        layer->nextBitrate = kInitialLayerBitrate;
    }
    // Needs the sizes and parameter sets of every layer, so it cannot move into the loop above.
    const ZetH264CodecStatus built = BuildLayerStates(e);
    if (built != ZET_H264_ENC_OK)
        return built;
    for (uint32_t i = 0; i < n; ++i) {
        const ZetH264CodecStatus status = BuildParameterSetBuffers(e, &e->layers[i], i);
        if (status != ZET_H264_ENC_OK)
            return status;
    }
    // The step has to suit the macroblock count of coded layer 0, so the value held from before a
    // rebuild is fitted again to the new size. The encoder and the layer state must hold the same
    // number.
    e->intraRefreshCycle = ZetH264EncCoprimeStep(e->layers[0].mbWidth * e->layers[0].mbHeight, e->intraRefreshCycle);
    e->layers[0].state->refreshStep = e->intraRefreshCycle;
    e->layersReady = ZET_TRUE;
    return ZET_H264_ENC_OK;
}

// Undoes BuildBands, complete or not. The pool goes first, before the band buffers are freed, and
// poolBuilt tells whether there is one: a single band runs without.
void FreeBands(ZetH264Encoder *e) {
    if (e->poolBuilt)
        ZetThreadPoolDestruct(&e->pool);
    e->poolBuilt = ZET_FALSE;
    for (ZetH264EncBand &band : e->bands) {
        // BuildBands stores scratchSize before it allocates, so the size matches even when the
        // build stopped right after. The loop covers the whole array and not bandCount, with null
        // marking what was never allocated.
        if (band.scratch != nullptr)
            ZetAllocatorDeallocate(e->allocator, band.scratch, band.scratchSize);
        if (band.work != nullptr)
            ZetAllocatorDeallocate(e->allocator, band.work, kBandWorkBytes);
    }
    // Clears the pointers too, so that a second call finds nothing to free.
    std::memset(e->bands, 0, sizeof(e->bands));
    e->bandCount = 0;
    e->bandsReady = ZET_FALSE;
}

// Splits every coded layer into the same number of bands, gives each band its buffers and starts
// the thread pool when there is more than one. Needs the layers of BuildLayers. The band count may
// end below the request.
ZetH264CodecStatus BuildBands(ZetH264Encoder *e) {
    uint32_t n = e->bandRequest;
    if (n > ZET_H264_ENC_MAX_BANDS)
        return ZET_H264_ENC_REFUSED;
    const ZetH264EncCodedLayer *base = &e->layers[0];
    // At least one band, and no more than coded layer 0, the smallest, has macroblock rows. A
    // request of 0 becomes 1.
    n = std::max(1u, std::min(n, base->mbHeight));
    // Band height in chroma lines of coded layer 0; no band may be left empty.
    const uint32_t chromaLines = base->mbHeight * 8;
    // Rounding the height up to even can leave nothing for the last band. With 15 macroblock rows,
    // 120 chroma lines, and n = 13, 120 / 13 = 9 is raised to 10 and the first 12 bands already
    // take 120 lines. The loop then goes to n = 12, where 11 bands take 110 and 10 lines remain.
    uint32_t height = Even(chromaLines / n);
    while (n > 1 && (n - 1) * height >= chromaLines)
        height = Even(chromaLines / --n);
    // The band heights below are doubled from layer to layer, which holds just for dyadic layers.
    for (uint32_t i = 1; i < e->codedLayers; ++i)
        if (e->layers[i].interLayerPredType != kTypeDyadic)
            return ZET_H264_ENC_BAD_STRUCTURE;
    e->bandCount = n;
    const int32_t middle = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    for (uint32_t k = 0; k < n; ++k) {
        ZetH264EncBand *band = &e->bands[k];
        const bool last = k + 1 == n;
        for (uint32_t i = 0; i < e->codedLayers; ++i) {
            const ZetH264EncCodedLayer *layer = &e->layers[i];
            const uint32_t mbs = layer->mbWidth * layer->mbHeight;
            // Whole macroblock rows for a band, with the remainder going to the last one. For 48
            // rows of 80 macroblocks and n = 5, rows is 9: band 1 covers macroblocks 720 to 1439
            // and the last band gets 48 - 36 = 12 rows.
            const uint32_t rows = layer->mbHeight / n;
            band->firstMb[i] = k * rows * layer->mbWidth;
            band->lastMb[i] = last ? mbs - 1 : band->firstMb[i] + rows * layer->mbWidth - 1;
            // A second split by macroblock count, not by rows, so its bands may begin inside a
            // row. The same 3840 macroblocks in 5 bands give 768 each, and band 1 starts at 768,
            // in the middle of row 9. Both splits cover the layer without gap or overlap.
            band->preFirstMb[i] = k * (mbs / n);
            band->preLastMb[i] = last ? mbs - 1 : band->preFirstMb[i] + mbs / n - 1;
            // A layer i has 2^i times the chroma lines of layer 0. With 96 lines, n = 5 and height
            // 20, the last band gets 96 - 80 = 16 lines in layer 0 and 192 - 160 = 32 in layer 1.
            // The loop above keeps this difference above 0.
            const uint32_t layerHeight = height << i;
            band->height[i] = last ? layer->mbHeight * 8 - (n - 1) * layerHeight : layerHeight;
        }
        band->priority = middle;
        band->threadIndex = k;
        band->first = k == 0 ? ZET_TRUE : ZET_FALSE;
        band->last = last ? ZET_TRUE : ZET_FALSE;
        // Four rows of the input width with a margin each: a width of 1280 gives 4 * 1376 = 5504
        // bytes.
        band->scratchSize = 4 * (e->cfg.width + kBandScratchMargin);
        band->scratch = static_cast<uint8_t *>(ZetAllocatorAllocate(e->allocator, band->scratchSize));
        band->work = static_cast<uint8_t *>(ZetAllocatorAllocate(e->allocator, kBandWorkBytes));
        // Both allocations are made before the test; whichever succeeded is recorded in the band
        // and freed by FreeBands.
        if (band->scratch == nullptr || band->work == nullptr)
            return ZET_H264_ENC_NO_MEMORY;
    }
    if (n >= 2) {
        // Window sharing gives its codec threads the lowest priority, other content the middle of
        // the system's range.
        const int32_t priority = e->cfg.windowSharing ? ZetThreadGetMinPriority() : middle;
        if (ZetThreadPoolConstruct(&e->pool, "Codec thread", priority, 0, n, kH264EncoderPoolQueue, e->allocator) ==
            nullptr)
            return ZET_H264_ENC_NO_MEMORY;
        // Set after the construction succeeded, so FreeBands never destructs a pool that was not
        // made.
        e->poolBuilt = ZET_TRUE;
    }
    e->bandsReady = ZET_TRUE;
    return ZET_H264_ENC_OK;
}

// Undoes BuildInput and the preprocessing state built last in BuildAll. The pointers are reset, so
// it may run again or after a build that stopped early.
void FreeInput(ZetH264Encoder *e) {
    ZetH264EncPreprocessingFree(e);
    for (ZetH264Picture *&picture : e->inputPictures) {
        if (picture == nullptr)
            continue;
        ZetH264PictureDestruct(picture);
        ZetAllocatorDeallocate(e->allocator, picture, sizeof(ZetH264Picture));
        picture = nullptr;
    }
    // The size passed back is computed from analysisCount, so pointer and count must change
    // together.
    if (e->analysis != nullptr)
        ZetAllocatorDeallocate(e->allocator, e->analysis, e->analysisCount * sizeof(ZetH264EncMbAnalysis));
    e->analysis = nullptr;
    e->analysisCount = 0;
}

// The pictures preprocessing works in, at the macroblock-aligned input size.
ZetH264CodecStatus BuildInput(ZetH264Encoder *e) {
    const uint32_t width = e->inputMbWidth * 16, height = e->inputMbHeight * 16;
    for (ZetH264Picture *&picture : e->inputPictures) {
        void *record = ZetAllocatorAllocate(e->allocator, sizeof(ZetH264Picture));
        if (record == nullptr)
            return ZET_H264_ENC_NO_MEMORY;
        std::memset(record, 0, sizeof(ZetH264Picture));
        picture = ZetH264PictureConstruct(static_cast<ZetH264Picture *>(record), width, height, ZET_FALSE, ZET_TRUE,
                                          e->allocator);
        // The construction overwrote picture with null, and FreeInput skips null entries, so the
        // record has to be given back here or it would be lost.
        if (picture == nullptr) {
            ZetAllocatorDeallocate(e->allocator, record, sizeof(ZetH264Picture));
            return ZET_H264_ENC_NO_MEMORY;
        }
    }
    const uint32_t count = e->inputMbWidth * e->inputMbHeight;
    void *analysis = ZetAllocatorAllocate(e->allocator, count * sizeof(ZetH264EncMbAnalysis));
    if (analysis == nullptr)
        return ZET_H264_ENC_NO_MEMORY;
    // One zeroed entry per macroblock of the aligned input, not of the configured size.
    e->analysis = static_cast<ZetH264EncMbAnalysis *>(std::memset(analysis, 0, count * sizeof(ZetH264EncMbAnalysis)));
    e->analysisCount = count;
    // The histogram belongs to the pictures just replaced, so a rebuild starts it from zero.
    std::fill(std::begin(e->sadHistogram), std::end(e->sadHistogram), 0u);
    return ZET_H264_ENC_OK;
}

// Copies the spatial-layer records (next-picture bitrates back to 200).
ZetH264CodecStatus CopySLyrCfgs(ZetH264Encoder *e, const ZetH264EncSLyrCfg *const *slyrCfgs) {
    const uint32_t count = CountSLyrCfgs(slyrCfgs);
    for (uint32_t s = 0; s < count; ++s) {
        // Refused before the copy, as numQLyr later serves as a loop bound over the qLyr array.
        if (slyrCfgs[s]->numQLyr > ZET_H264_ENC_MAX_QUALITY_LAYERS)
            return ZET_H264_ENC_BAD_QUALITY_LAYER;
        ZetH264EncSLyrCfgAssign(&e->slyr[s], slyrCfgs[s]);
        e->slyrBitrate[s][0] = e->slyrBitrate[s][1] = kInitialLayerBitrate;
    }
    e->spatialLayers = count;
    // A count of 0 is an error, so the code after a successful call can rely on at least one
    // spatial layer.
    return count == 0 ? ZET_H264_ENC_BAD_STRUCTURE : ZET_H264_ENC_OK;
}

// Sizes, layers and bands from the configuration held; undone on failure.
ZetH264CodecStatus BuildAll(ZetH264Encoder *e) {
    // The steps build on each other: the sizes feed the input pictures and layers, the layers feed
    // the bands, and preprocessing comes last. Each runs only if those before it succeeded.
    ZetH264CodecStatus status = ComputeSizes(e);
    if (status == ZET_H264_ENC_OK)
        status = BuildInput(e);
    if (status == ZET_H264_ENC_OK)
        status = BuildLayers(e);
    if (status == ZET_H264_ENC_OK)
        status = BuildBands(e);
    if (status == ZET_H264_ENC_OK)
        status = ZetH264EncPreprocessingBuild(e);
    // The three release functions cope with parts that were never built, so one clean-up serves a
    // failure at any step. Afterwards layersReady and bandsReady are both false.
    if (status != ZET_H264_ENC_OK) {
        FreeBands(e);
        FreeLayers(e);
        FreeInput(e);
    }
    e->status = status;
    return status;
}

// Brings the graceful degradation state in line with the configuration after a build. The state is
// constructed anew when the number of coded layers changed, then its QP tables are copied and the
// level limits of each layer chosen again. Expects the lock to be held.
void ResetGd(ZetH264Encoder *e) {
    const ZetH264EncGdCfg *gd = &e->cfg.gd;
    if (e->gd.layers != e->codedLayers)
        ZetGdConstruct(&e->gd, e->codedLayers);
    ZetGdResetLayers(&e->gd);
    ZetGdResizeStateInit(&e->gd);
    e->gd.enabled = gd->gdEnabled;
    e->gd.lowestTemporalLevel = gd->gdLowestTemporalLevel;
    std::copy(std::begin(gd->temporalLevelQp), std::end(gd->temporalLevelQp), e->gd.qp);
    std::copy(std::begin(gd->temporalLevelQpCeiling), std::end(gd->temporalLevelQpCeiling), e->gd.qpCeiling);
    std::copy(std::begin(gd->temporalLevelQpFloor), std::end(gd->temporalLevelQpFloor), e->gd.qpFloor);
    const uint32_t n = e->codedLayers;
    for (uint32_t i = 0; i < n; ++i) {
        // Both limits start at 0 for every layer; the choice at the end then raises at most one of
        // them, for the top layer.
        ZetH264EncoderSetGdLowestSpatialLevel_(e, i, 0);
        ZetH264EncoderSetGdHighestSpatialLevel_(e, i, 0);
    }
    // Without layers, n - 1 below would wrap around.
    if (n == 0)
        return;
    // With degradation enabled and gdTopLayerLevel at 1, the top layer gets highest level 1.
    // Otherwise its lowest level becomes 1, but just when there is a layer below it: with n = 1
    // both limits stay 0.
    if (gd->gdEnabled && e->cfg.gdTopLayerLevel == 1)
        ZetH264EncoderSetGdHighestSpatialLevel_(e, n - 1, 1);
    else if (n >= 2)
        ZetH264EncoderSetGdLowestSpatialLevel_(e, n - 1, 1);
}

// Compares the settings that are built into sizes, bands, the pool, ids or parameter sets. A
// difference in one of them makes ZetH264EncoderSetEncCfgs rebuild; a field missing here, such as
// cpuProfile, is taken over in place. A new field that shapes the build must be added here.
bool SameStructure(const ZetH264EncCfg *a, const ZetH264EncCfg *b) {
    return a->maxThreads == b->maxThreads && a->width == b->width && a->height == b->height &&
           a->windowSharing == b->windowSharing && a->secondaryMode == b->secondaryMode &&
           a->markAllAsReference == b->markAllAsReference && a->oneBitIdrPicId == b->oneBitIdrPicId &&
           a->sarWidth == b->sarWidth && a->sarHeight == b->sarHeight && a->codecVersion == b->codecVersion;
}

// The layer's counterpart of SameStructure. The quality layer count is compared first, so the loop
// may use that of a for both records. transform8x8Mode is not compared; UpdateInPlace copies it.
bool SameLayerStructure(const ZetH264EncSLyrCfg *a, const ZetH264EncSLyrCfg *b) {
    if (a->type != b->type || a->numQLyr != b->numQLyr || a->temporalLayeringMode != b->temporalLayeringMode)
        return false;
    for (uint32_t q = 0; q < a->numQLyr && q < ZET_H264_ENC_MAX_QUALITY_LAYERS; ++q)
        if (a->qLyr[q].entropyCodingMode != b->qLyr[q].entropyCodingMode)
            return false;
    return true;
}

// Takes over new settings without touching layers, bands or reference pictures, so no IDR picture
// is needed. The caller has checked that slyrCfgs holds exactly spatialLayers entries with the
// same quality layer counts, which the loops rely on.
void UpdateInPlace(ZetH264Encoder *e, const ZetH264EncCfg *cfg, const ZetH264EncSLyrCfg *const *slyrCfgs) {
    ZetH264EncCfgAssign(&e->cfg, cfg);
    for (uint32_t s = 0; s < e->spatialLayers; ++s) {
        ZetH264EncSLyrCfg *dst = &e->slyr[s];
        const ZetH264EncSLyrCfg *src = slyrCfgs[s];
        dst->transform8x8Mode = src->transform8x8Mode;
        for (uint32_t q = 0; q < dst->numQLyr; ++q) {
            const ZetH264EncQpCfg *rc = &src->qLyr[q].rateControl;
            // Just a warning, the range is stored all the same. A minimum of 20 with a maximum of
            // 30 warns, as 30 is below 35.
            if (rc->maxQp < rc->minQp + kMinQpRange)
                ZET_LOG_WARNING(gZetH264EncoderSettingsLogCategory,
                                "sLyr = %" PRIu32 " QLyr = %" PRIu32 ", maxQP - minQP = %" PRIu32 " < %" PRIu32
                                "; Graceful Degradation might not work properly.",
                                s, q, rc->maxQp - rc->minQp, (uint32_t)kMinQpRange);
            dst->qLyr[q].rateControl = *rc;
            dst->qLyr[q].subjectiveImprovement = src->qLyr[q].subjectiveImprovement;
            dst->qLyr[q].deblockOffsetByQp = src->qLyr[q].deblockOffsetByQp;
            // 0 stands for no ratio given and is replaced by the default of this spatial and
            // quality layer, after the whole rate control record was copied over.
            if (dst->qLyr[q].rateControl.bitrateRatio == 0)
                dst->qLyr[q].rateControl.bitrateRatio = ZetH264EncDefaultBitrateRatio(s, q);
        }
        const uint32_t mode = dst->temporalLayeringMode;
        // Modes 1 to 4 copy that many temporal levels from level 0 up. With another mode none is
        // copied and the levels keep their settings.
        const uint32_t levels = mode >= 1 && mode <= 4 ? mode : 0;
        for (uint32_t t = 0; t < levels; ++t)
            ZetH264EncTLevelCfgAssign(&dst->tLevel[t], &src->tLevel[t]);
    }
}

// Common path of the setters for one temporal level: checks the indices, takes the lock, applies
// the change and marks the settings as changed. The spatial index is checked against the array
// size and not against the layers in use, so a layer can be set before it exists.
template <typename F> uint32_t WithLayerLevel(ZetH264Encoder *e, uint32_t s, uint32_t t, F change) {
    if (e == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    if (s >= ZET_H264_ENC_MAX_SPATIAL_LAYERS)
        return ZET_H264_ENC_BAD_SPATIAL_LAYER;
    if (t >= ZET_H264_ENC_TEMPORAL_LEVELS)
        return ZET_H264_ENC_BAD_TEMPORAL_LEVEL;
    ZetMutexGuard guard(&e->lock);
    change(&e->slyr[s].tLevel[t]);
    e->settingsChanged = ZET_TRUE;
    return ZET_H264_ENC_OK;
}

// Adapts a one-value setter of the level record to WithLayerLevel. The setter's own result is
// dropped: the caller gets OK once the indices are valid.
template <typename V>
uint32_t SetLevelField(ZetH264Encoder *e, uint32_t s, uint32_t t, uint32_t (*setter)(ZetH264EncTLevelCfg *, V), V value) {
    return WithLayerLevel(e, s, t, [setter, value](ZetH264EncTLevelCfg *tl) { setter(tl, value); });
}

// Common path of the setters for the encoder-wide configuration. The change returns whether it
// altered something, which decides about settingsChanged and nothing else; the caller gets OK
// either way.
template <typename F> uint32_t WithCfg(ZetH264Encoder *e, F change) {
    if (e == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    ZetMutexGuard guard(&e->lock);
    if (change(&e->cfg))
        e->settingsChanged = ZET_TRUE;
    return ZET_H264_ENC_OK;
}

// Lookup with range check for the getters. It takes no lock.
const ZetH264EncCodedLayer *Layer(const ZetH264Encoder *e, uint32_t i) {
    return e != nullptr && i < e->codedLayers ? &e->layers[i] : nullptr;
}

// A field of coded layer i; 0 out of range.
template <typename T> T LayerValue(const ZetH264Encoder *e, uint32_t i, T ZetH264EncCodedLayer::*field) {
    const ZetH264EncCodedLayer *layer = Layer(e, i);
    // T{} is 0 or false, so a caller cannot tell an index out of range from a field that is 0.
    return layer == nullptr ? T{} : layer->*field;
}

const char *OnOff(uint32_t flag) { return flag ? "on" : "off"; }

} // namespace

// Constructs the encoder in memory the caller provides, down to a complete build. On failure
// whatever was made is undone and null returned, so the caller must not destruct it then.
ZetH264Encoder *ZetH264EncoderConstruct(ZetH264Encoder *encoder, const ZetH264EncCfg *cfg,
                                        const ZetH264EncSLyrCfg *const *slyrCfgs, ZetAllocator *allocator) {
    if (encoder == nullptr || cfg == nullptr || allocator == nullptr)
        return nullptr;
    // The release functions and the build decide by null pointers and cleared flags, so the object
    // has to be zero before anything else happens.
    std::memset(encoder, 0, sizeof(*encoder));
    ZetH264Encoder *e = encoder;
    e->status = ZET_H264_ENC_NO_MEMORY;
    if (ZetMutexConstruct(&e->lock) == nullptr)
        return nullptr;
    if (ZetMutexConstruct(&e->barrierLock) == nullptr) {
        ZetMutexDestruct(&e->lock);
        return nullptr;
    }
    // Counts the semaphores that were made, so that the failure path at the end destructs exactly
    // those.
    uint32_t semaphores = 0;
    for (; semaphores < ZET_H264_ENC_BAND_SEMAPHORES; ++semaphores) {
        if (ZetCountingSemaphoreConstruct(&e->semaphores[semaphores], 0) == nullptr)
            break;
        e->semaphores[semaphores].maximum = kSemaphoreMaximum;
    }
    // The encoder's own allocations go through this 16-byte aligning wrapper. As e->allocator
    // points into the encoder itself, the object must not be moved or copied once constructed.
    ZetAlignedAllocatorConstruct(&e->aligned, 16, allocator);
    e->allocator = &e->aligned.base;
    // The bands call the slice coder through this pointer.
    e->banding.encodeSlice = ZetH264EncodeSlice;
    // A missing semaphore is noted and not returned at once, so that it leaves through the same
    // clean-up as a failed build.
    ZetH264CodecStatus status = semaphores == ZET_H264_ENC_BAND_SEMAPHORES ? ZET_H264_ENC_OK : ZET_H264_ENC_NO_MEMORY;
    {
        // The guard lives in its own block: it must have released the lock before the failure path
        // below destructs the mutex.
        ZetMutexGuard guard(&e->lock);
        ZetH264EncCfgAssign(&e->cfg, cfg);
        if (status == ZET_H264_ENC_OK)
            status = CopySLyrCfgs(e, slyrCfgs);
        // Target, frame rate and band request are set before BuildAll, which reads the frame rate
        // for the bitrate estimates and the request for the number of bands.
        e->targetBitrate = kInitialTargetBitrate;
        e->frameRate = kInitialFrameRate;
        e->bandRequest = e->cfg.maxThreads;
        for (auto &row : e->packetOverhead)
            std::fill(std::begin(row), std::end(row), (uint32_t)kPacketOverhead);
        if (status == ZET_H264_ENC_OK)
            status = BuildAll(e);
        if (status == ZET_H264_ENC_OK) {
            for (ZetH264EncBand &band : e->bands)
                band.layer = 0;
            // The first picture has no reference, so it must be coded as IDR.
            e->forceIdr = ZET_TRUE;
            e->settingsChanged = ZET_TRUE;
            e->resetTl0PicIdxOnIdr = ZET_TRUE;
            ResetGd(e);
            // A new encoder starts with highest level 0 for the top layer whatever ResetGd chose.
            // A rebuild through ZetH264EncoderSetEncCfgs does not do this and keeps the choice of
            // ResetGd.
            ZetH264EncoderSetGdHighestSpatialLevel_(e, e->codedLayers - 1, 0);
        }
        e->status = status;
    }
    if (status == ZET_H264_ENC_OK)
        return e;
    ZET_LOG_WARNING(gZetH264EncoderStsLogCategory, "encoder construction failed with status %" PRIu32, status);
    // BuildAll has already freed layers, bands and input if it failed, so what is left are the
    // semaphores, the allocator and the mutexes, taken down in reverse order.
    for (uint32_t i = 0; i < semaphores; ++i)
        ZetSemaphoreDestruct(&e->semaphores[i]);
    ZetAlignedAllocatorDestruct(&e->aligned);
    ZetMutexDestruct(&e->barrierLock);
    ZetMutexDestruct(&e->lock);
    return nullptr;
}

// Releases what the encoder owns; the memory of the object itself stays with the caller. No other
// thread may use the encoder any more, since its lock is destructed at the end.
void ZetH264EncoderDestruct(ZetH264Encoder *encoder) {
    if (encoder == nullptr)
        return;
    {
        ZetMutexGuard guard(&encoder->lock);
        // The bands go first because their pool holds the threads that work on the layers and
        // pictures freed after it.
        FreeBands(encoder);
        ZetH264EncSliceWorkRelease(encoder);
        FreeLayers(encoder);
        FreeInput(encoder);
        encoder->banding.overheadCallback = nullptr;
    }
    for (ZetSemaphore &semaphore : encoder->semaphores)
        ZetSemaphoreDestruct(&semaphore);
    // After the last deallocation, as everything above was freed through this allocator.
    ZetAlignedAllocatorDestruct(&encoder->aligned);
    ZetMutexDestruct(&encoder->barrierLock);
    ZetMutexDestruct(&encoder->lock);
}

// Applies a new configuration in one of two ways: in place when the structure is unchanged,
// otherwise by freeing and building everything again. A failed rebuild leaves the encoder without
// layers and bands, so ZetH264EncoderIsReady is false until a later call succeeds. rebuilt may be
// null; it tells the caller that the next picture will be an IDR.
ZetH264CodecStatus ZetH264EncoderSetEncCfgs(ZetH264Encoder *encoder, const ZetH264EncCfg *cfg,
                                            const ZetH264EncSLyrCfg *const *slyrCfgs, ZetBool *rebuilt) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    if (cfg == nullptr)
        return ZET_H264_ENC_REFUSED;
    ZetH264Encoder *e = encoder;
    ZetMutexGuard guard(&e->lock);
    // Checked before anything is changed, so a refused version leaves the encoder as it was.
    if (cfg->codecVersion > kMaxCodecVersion)
        return ZET_H264_ENC_BAD_CODEC_VERSION;
    if (rebuilt != nullptr)
        *rebuilt = ZET_FALSE;
    const uint32_t count = CountSLyrCfgs(slyrCfgs);
    // layersReady is part of the test because after a failed build the same configuration must be
    // built again and not just copied.
    bool inPlace = e->layersReady && SameStructure(&e->cfg, cfg) && count == e->spatialLayers;
    // The index into slyrCfgs is covered by the count comparison before; the loop ends at the
    // first layer that differs.
    for (uint32_t s = 0; inPlace && s < count; ++s)
        inPlace = SameLayerStructure(&e->slyr[s], slyrCfgs[s]);
    if (inPlace) {
        UpdateInPlace(e, cfg, slyrCfgs);
        e->settingsChanged = ZET_TRUE;
        return ZET_H264_ENC_OK;
    }
    // Bands before layers, as in the destructor, so that no pool thread is left when the layers
    // go.
    FreeBands(e);
    FreeLayers(e);
    FreeInput(e);
    ZetH264EncCfgAssign(&e->cfg, cfg);
    // BuildBands reads bandRequest and not the configuration, so a new thread limit has to be
    // passed on here.
    e->bandRequest = e->cfg.maxThreads;
    ZetH264CodecStatus status = CopySLyrCfgs(e, slyrCfgs);
    if (status == ZET_H264_ENC_OK)
        status = BuildAll(e);
    e->status = status;
    if (status != ZET_H264_ENC_OK)
        return status;
    if (rebuilt != nullptr)
        *rebuilt = ZET_TRUE;
    // The rebuilt layer states hold no earlier reference pictures, so prediction has to start
    // again from an IDR picture.
    e->forceIdr = ZET_TRUE;
    ResetGd(e);
    e->settingsChanged = ZET_TRUE;
    return ZET_H264_ENC_OK;
}

void ZetH264EncoderGetEncCfg(ZetH264Encoder *encoder, ZetH264EncCfg *cfg) {
    if (encoder == nullptr || cfg == nullptr)
        return;
    ZetMutexGuard guard(&encoder->lock);
    ZetH264EncCfgAssign(cfg, &encoder->cfg);
}

// slyrCfgs must either end with a null pointer or hold at least as many records as there are
// spatial layers; the copy stops at whichever comes first.
void ZetH264EncoderGetEncSLyrCfgs(ZetH264Encoder *encoder, ZetH264EncSLyrCfg *const *slyrCfgs) {
    if (encoder == nullptr || slyrCfgs == nullptr)
        return;
    ZetMutexGuard guard(&encoder->lock);
    for (uint32_t s = 0; s < encoder->spatialLayers && slyrCfgs[s] != nullptr; ++s)
        *slyrCfgs[s] = encoder->slyr[s];
}

// Both flags are needed: layers are built before bands, so a build can stop between the two.
ZetBool ZetH264EncoderIsReady(ZetH264Encoder *encoder) {
    if (encoder == nullptr)
        return ZET_FALSE;
    ZetMutexGuard guard(&encoder->lock);
    return encoder->layersReady && encoder->bandsReady ? ZET_TRUE : ZET_FALSE;
}

// Reads the current configuration, lets the operating mode change the copy, and applies it through
// ZetH264EncoderSetEncCfgs. It does not hold the lock itself, since the getters and the setter
// take it one by one.
ZetBool ZetH264EncoderSetOperatingMode(ZetH264Encoder *encoder, const ZetH264OperatingMode *mode) {
    if (encoder == nullptr || mode == nullptr)
        return ZET_FALSE;
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    ZetH264EncoderGetEncCfg(encoder, &cfg);
    const uint32_t n = ZetH264OperatingModeGetNumSpatialLayers(mode);
    if (n == 0 || n > ZET_H264_ENC_MAX_SPATIAL_LAYERS)
        return ZET_FALSE;
    const ZetSizeT bytes = ZET_H264_ENC_MAX_SPATIAL_LAYERS * sizeof(ZetH264EncSLyrCfg);
    auto *records = static_cast<ZetH264EncSLyrCfg *>(ZetAllocatorAllocate(encoder->allocator, bytes));
    if (records == nullptr)
        return ZET_FALSE;
    // One more than the maximum, so that a null terminator fits behind a full set of layers.
    ZetH264EncSLyrCfg *pointers[ZET_H264_ENC_MAX_SPATIAL_LAYERS + 1] = {};
    // All records get defaults, also those beyond the layers in use, because the mode may ask for
    // more spatial layers than the encoder has now.
    for (uint32_t s = 0; s < ZET_H264_ENC_MAX_SPATIAL_LAYERS; ++s) {
        ZetH264EncSLyrCfgConstructDefault(&records[s]);
        pointers[s] = &records[s];
    }
    ZetH264EncoderGetEncSLyrCfgs(encoder, pointers);
    // The terminator sets the new number of spatial layers. It is placed after the getter ran,
    // which would otherwise stop there and leave records at their defaults.
    pointers[n] = nullptr;
    ZetBool result = ZetH264EncCfgSetOperatingMode(&cfg, records, mode);
    ZetBool rebuilt = ZET_FALSE;
    // A change that could be made in place counts as success too; rebuilt just decides about the
    // log line.
    if (result && ZetH264EncoderSetEncCfgs(encoder, &cfg, pointers, &rebuilt) != ZET_H264_ENC_OK)
        result = ZET_FALSE;
    if (result && rebuilt)
        ZET_LOG_INFO(gZetH264EncoderStsLogCategory,
                     "Intra frame generated due to new operating mode. OP = %1" PRIu32 " %1" PRIu32 " %1" PRIu32,
                     mode->complexity, mode->rate, mode->scalability);
    ZetAllocatorDeallocate(encoder->allocator, records, bytes);
    return result;
}

uint32_t ZetH264EncoderSetCpuProfile(ZetH264Encoder *encoder, uint32_t codingMode, uint32_t profile,
                                     ZetAllocator *allocator) {
    // The coding mode does not change the records: they keep the temporal
    // layering mode in use.
    (void)codingMode;
    // Any refusal of the arguments is reported as ZET_H264_ENC_NOT_READY, as is a failed
    // allocation or configuration further down.
    if (encoder == nullptr || allocator == nullptr || profile >= ZET_H264_ENC_CPU_PROFILES)
        return ZET_H264_ENC_NOT_READY;
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    ZetH264EncoderGetEncCfg(encoder, &cfg);
    // The profile in use is not applied again, which keeps settings made by other setters since
    // then.
    if (cfg.cpuProfile == profile)
        return ZET_H264_ENC_OK;
    const uint32_t n = encoder->spatialLayers;
    const ZetSizeT bytes = ZET_H264_ENC_MAX_SPATIAL_LAYERS * sizeof(ZetH264EncSLyrCfg);
    auto *records = static_cast<ZetH264EncSLyrCfg *>(ZetAllocatorAllocate(allocator, bytes));
    if (records == nullptr)
        return ZET_H264_ENC_NOT_READY;
    // The entries from n on stay null and end the list, so the number of spatial layers does not
    // change.
    ZetH264EncSLyrCfg *pointers[ZET_H264_ENC_MAX_SPATIAL_LAYERS + 1] = {};
    for (uint32_t s = 0; s < n; ++s) {
        ZetH264EncSLyrCfgConstructDefault(&records[s]);
        pointers[s] = &records[s];
    }
    ZetH264EncoderGetEncSLyrCfgs(encoder, pointers);
    // The profile row is laid over the current records, so what it does not touch keeps its
    // present value.
    for (uint32_t s = 0; s < n; ++s)
        ZetH264EncSLyrCfgApplyCpuProfileRow(&records[s], s, profile);
    // SameStructure does not compare cpuProfile, so this field alone does not cause a rebuild.
    cfg.cpuProfile = profile;
    const ZetH264CodecStatus status = ZetH264EncoderSetEncCfgs(encoder, &cfg, pointers, nullptr);
    ZetAllocatorDeallocate(allocator, records, bytes);
    return status == ZET_H264_ENC_OK ? ZET_H264_ENC_OK : ZET_H264_ENC_NOT_READY;
}

// Accepts 1 to 122. Just the encoder's value changes here; ZetH264EncoderCalculateBitrate_ uses it
// for the estimates and the split when it next runs.
uint32_t ZetH264EncoderSetFrameRate(ZetH264Encoder *encoder, uint32_t fps) {
    if (encoder == nullptr || fps == 0 || fps >= kMaxFrameRate)
        return ZET_H264_ENC_REFUSED;
    ZetMutexGuard guard(&encoder->lock);
    encoder->frameRate = fps;
    return ZET_H264_ENC_OK;
}

// The target covers all coded layers together. It reaches them when
// ZetH264EncoderCalculateBitrate_ next splits it.
uint32_t ZetH264EncoderSetTargetBitrate(ZetH264Encoder *encoder, uint32_t kbps) {
    if (encoder == nullptr || kbps == 0)
        return ZET_H264_ENC_REFUSED;
    ZetMutexGuard guard(&encoder->lock);
    encoder->targetBitrate = kbps;
    return ZET_H264_ENC_OK;
}

// Stores the bitrate under its spatial and quality index and passes it to the coded layer with
// that pair, if one exists. The next split in ZetH264EncoderCalculateBitrate_ overwrites the
// layer's value.
uint32_t ZetH264EncoderSetLayerBitrate(ZetH264Encoder *encoder, uint32_t s, uint32_t q, uint32_t kbps) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    if (s >= ZET_H264_ENC_MAX_SPATIAL_LAYERS)
        return ZET_H264_ENC_BAD_SPATIAL_LAYER;
    if (q >= ZET_H264_ENC_MAX_QUALITY_LAYERS)
        return ZET_H264_ENC_BAD_QUALITY_LAYER;
    if (kbps == 0)
        return ZET_H264_ENC_REFUSED;
    encoder->slyrBitrate[s][q] = kbps;
    for (uint32_t i = 0; i < encoder->codedLayers; ++i)
        if (encoder->layers[i].spatialLayer == s && encoder->layers[i].qualityLayer == q)
            encoder->layers[i].nextBitrate = kbps;
    return ZET_H264_ENC_OK;
}

// Changes the QP range of the first quality layer; any other q is refused.
uint32_t ZetH264EncoderSetQp(ZetH264Encoder *encoder, uint32_t s, uint32_t q, uint32_t minQp, uint32_t maxQp) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    if (s >= ZET_H264_ENC_MAX_SPATIAL_LAYERS)
        return ZET_H264_ENC_BAD_SPATIAL_LAYER;
    if (q != 0)
        return ZET_H264_ENC_BAD_QUALITY_LAYER;
    ZetMutexGuard guard(&encoder->lock);
    ZetH264EncQpCfg *rc = &encoder->slyr[s].qLyr[q].rateControl;
    // The initial QP is passed through unchanged, so the range setter judges the new limits
    // together with it. When it refuses, settingsChanged stays as it was.
    if (ZetH264EncQpCfgSetQpRange(rc, rc->initialQp, minQp, maxQp) != 0)
        return ZET_H264_ENC_REFUSED;
    if (maxQp < minQp + kMinQpRange)
        ZET_LOG_WARNING(gZetH264EncoderSettingsLogCategory,
                        "maxQP - minQP = %" PRIu32 " < %" PRIu32 "; Graceful Degradation might not work properly.",
                        maxQp - minQp, (uint32_t)kMinQpRange);
    encoder->settingsChanged = ZET_TRUE;
    return ZET_H264_ENC_OK;
}

// The record setters return 0 on success, so the comparison turns that into the true that WithCfg
// expects for a change. The setters below do the same.
uint32_t ZetH264EncoderSetMultipleReferenceFrames(ZetH264Encoder *encoder, ZetBool value) {
    return WithCfg(encoder, [value](ZetH264EncCfg *c) { return ZetH264EncCfgSetMultipleReferenceFrames(c, value) == 0; });
}

uint32_t ZetH264EncoderSetToolCfg(ZetH264Encoder *encoder, const ZetVideoMbAnalysisParams *params) {
    return WithCfg(encoder, [params](ZetH264EncCfg *c) { return ZetH264EncCfgSetToolCfg(c, params) == 0; });
}

uint32_t ZetH264EncoderSetPreprocessing(ZetH264Encoder *encoder, ZetBool value) {
    return WithCfg(encoder, [value](ZetH264EncCfg *c) { return ZetH264EncCfgSetPreAnalysis(c, value) == 0; });
}

uint32_t ZetH264EncoderSetPreAnalysisThresholds(ZetH264Encoder *encoder, uint16_t lumaSad, uint16_t chromaSad,
                                                uint8_t f0, uint8_t f1, uint8_t f2, uint8_t f3) {
    return WithCfg(encoder, [=](ZetH264EncCfg *c) {
        return ZetH264EncCfgSetPreAnalysisThresholds(c, lumaSad, chromaSad, f0, f1, f2, f3) == 0;
    });
}

uint32_t ZetH264EncoderSetPreAnalysisCounts(ZetH264Encoder *encoder, uint32_t diffSumLimit, uint8_t countY,
                                            uint8_t countCb, uint8_t countCr) {
    return WithCfg(encoder, [=](ZetH264EncCfg *c) {
        return ZetH264EncCfgSetPreAnalysisCounts(c, diffSumLimit, countY, countCb, countCr) == 0;
    });
}

uint32_t ZetH264EncoderSetBkgRefreshCfg(ZetH264Encoder *encoder, const ZetH264EncModeCfg *refresh) {
    return WithCfg(encoder, [refresh](ZetH264EncCfg *c) { return ZetH264EncCfgSetBkgRefreshCfg(c, refresh) == 0; });
}

// Setting the value already in use is not a change, so it does not mark the settings as changed.
// The minimum QP and the degradation switch below follow the same rule.
uint32_t ZetH264EncoderSetBkgRefreshQpStep(ZetH264Encoder *encoder, uint32_t step) {
    return WithCfg(encoder, [step](ZetH264EncCfg *c) {
        return c->bkgRefresh.qpStep != step && ZetH264EncCfgSetBkgRefreshQpStep(c, step) == 0;
    });
}

uint32_t ZetH264EncoderSetBkgRefreshMinQp(ZetH264Encoder *encoder, uint32_t qp) {
    return WithCfg(encoder, [qp](ZetH264EncCfg *c) {
        return c->bkgRefresh.minQp != qp && ZetH264EncCfgSetBkgRefreshMinQp(c, qp) == 0;
    });
}

uint32_t ZetH264EncoderSetGdEnabled(ZetH264Encoder *encoder, ZetBool value) {
    return WithCfg(encoder, [value](ZetH264EncCfg *c) {
        return c->gd.gdEnabled != value && ZetH264EncCfgSetGdEnabled(c, value) == 0;
    });
}

uint32_t ZetH264EncoderSetComputeModeEnabled(ZetH264Encoder *encoder, uint32_t value) {
    return WithCfg(encoder, [value](ZetH264EncCfg *c) {
        // Returns false on purpose of the interface: this value is stored without marking the
        // settings as changed.
        ZetH264EncCfgSetComputeModeEnabled(c, value);
        return false;
    });
}

uint32_t ZetH264EncoderSetDeltaQp(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value) {
    return SetLevelField(encoder, s, t, ZetH264EncTLevelCfgSetDeltaQp, value);
}

uint32_t ZetH264EncoderSetIntraSkipMode(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value) {
    return SetLevelField(encoder, s, t, ZetH264EncTLevelCfgSetIntraSkipMode, value);
}

uint32_t ZetH264EncoderSetIntraCodingMode(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value) {
    return SetLevelField(encoder, s, t, ZetH264EncTLevelCfgSetIntraCodingMode, value);
}

// Writes the field directly, as no setter of the level record is involved.
uint32_t ZetH264EncoderSetMeMethod(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value) {
    return WithLayerLevel(encoder, s, t, [value](ZetH264EncTLevelCfg *tl) { tl->motion.meMethod = value; });
}

uint32_t ZetH264EncoderSetMeAccuracy(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value) {
    return SetLevelField(encoder, s, t, ZetH264EncTLevelCfgSetMeAccuracy, value);
}

// The range has two values, while SetLevelField takes setters with one, so this goes to
// WithLayerLevel directly.
uint32_t ZetH264EncoderSetSearchRange(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t x, uint32_t y) {
    return WithLayerLevel(encoder, s, t, [x, y](ZetH264EncTLevelCfg *tl) { ZetH264EncTLevelCfgSetSearchRange(tl, x, y); });
}

uint32_t ZetH264EncoderSetMeEarlyExit(ZetH264Encoder *encoder, uint32_t s, uint32_t t, ZetBool value) {
    return SetLevelField(encoder, s, t, ZetH264EncTLevelCfgSetMeEarlyExit, value);
}

uint32_t ZetH264EncoderSetModeSwitchA(ZetH264Encoder *encoder, uint32_t s, uint32_t t, ZetBool value) {
    return SetLevelField(encoder, s, t, ZetH264EncTLevelCfgSetModeSwitchA, value);
}

uint32_t ZetH264EncoderSetModeSwitchB(ZetH264Encoder *encoder, uint32_t s, uint32_t t, ZetBool value) {
    return SetLevelField(encoder, s, t, ZetH264EncTLevelCfgSetModeSwitchB, value);
}

uint32_t ZetH264EncoderSetModeSwitchC(ZetH264Encoder *encoder, uint32_t s, uint32_t t, ZetBool value) {
    return SetLevelField(encoder, s, t, ZetH264EncTLevelCfgSetModeSwitchC, value);
}

uint32_t ZetH264EncoderSetNonSquareBlockMode(ZetH264Encoder *encoder, uint32_t s, uint32_t t, uint32_t value) {
    return SetLevelField(encoder, s, t, ZetH264EncTLevelCfgSetNonSquareBlockMode, value);
}

uint32_t ZetH264EncoderSetMe4x4(ZetH264Encoder *encoder, uint32_t s, uint32_t t, ZetBool value) {
    return SetLevelField(encoder, s, t, ZetH264EncTLevelCfgSetMe4x4, value);
}

// The first index is a coded layer, although a bad one is reported with the spatial layer status.
// It is checked against the array size, and a rebuild leaves the table alone, so a value may be
// set before its layer exists.
uint32_t ZetH264EncoderSetPacketOverhead(ZetH264Encoder *encoder, uint32_t layer, uint32_t t, uint32_t value) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    if (layer >= ZET_H264_ENC_MAX_CODED_LAYERS)
        return ZET_H264_ENC_BAD_SPATIAL_LAYER;
    if (t >= ZET_H264_ENC_TEMPORAL_LEVELS)
        return ZET_H264_ENC_BAD_TEMPORAL_LEVEL;
    ZetMutexGuard guard(&encoder->lock);
    encoder->packetOverhead[layer][t] = value;
    encoder->settingsChanged = ZET_TRUE;
    return ZET_H264_ENC_OK;
}

void ZetH264EncoderSetEncodedBufferCallback(ZetH264Encoder *encoder, ZetH264EncOverheadCallback callback) {
    if (encoder == nullptr)
        return;
    ZetMutexGuard guard(&encoder->lock);
    encoder->banding.overheadCallback = callback;
}

// Takes no lock, for callers that hold it already. Callback and user pointer belong together and
// are stored in two steps.
uint32_t ZetH264EncoderSetGdCallback(ZetH264Encoder *encoder, ZetH264EncGdCallback callback, void *user) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    encoder->gdCallback = callback;
    encoder->gdUser = user;
    return ZET_H264_ENC_OK;
}

// Locked means here that the function takes the lock itself, the reverse of the internal helpers,
// whose callers must hold it.
uint32_t ZetH264EncoderSetGdCallbackLocked(ZetH264Encoder *encoder, ZetH264EncGdCallback callback, void *user) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    ZetMutexGuard guard(&encoder->lock);
    return ZetH264EncoderSetGdCallback(encoder, callback, user);
}

// Two things are set: the value as given goes into the configuration, where ResetGd reads it at
// the next rebuild, and the running state gets level 0 or 1 at once.
uint32_t ZetH264EncoderSetGdTopLayerLevel(ZetH264Encoder *encoder, uint32_t value) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    ZetMutexGuard guard(&encoder->lock);
    encoder->cfg.gdTopLayerLevel = value;
    // Without coded layers, codedLayers - 1 would wrap around. The value is stored in the
    // configuration even so.
    if (encoder->codedLayers == 0) {
        ZET_LOG_WARNING(gZetH264EncoderStsLogCategory,
                        "ZetH264EncoderSetGdHighestSpatialLevel_ : value not valid sqLyr = %d, l = %d", -1,
                        value != 0 ? 1 : 0);
        return ZET_H264_ENC_REFUSED;
    }
    return ZetH264EncoderSetGdHighestSpatialLevel_(encoder, encoder->codedLayers - 1, value != 0 ? 1 : 0);
}

// The value lives in the layer's rate control state, which a rebuild clears, so it has to be set
// again after one.
uint32_t ZetH264EncoderSetLayerRcParam(ZetH264Encoder *encoder, uint32_t layer, uint32_t value) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    if (layer >= ZET_H264_ENC_MAX_CODED_LAYERS)
        return ZET_H264_ENC_BAD_CODED_LAYER;
    ZetMutexGuard guard(&encoder->lock);
    return ZetRCSetMaxBaseShare(&encoder->layers[layer].rc, value);
}

// Expects a valid encoder and the lock held by the caller. Levels run from 0 to 2, and the layer
// must be in use, not merely within the array. The limit is recorded and also handed to the
// degradation state through ZetGdSetLayerLevel.
uint32_t ZetH264EncoderSetGdHighestSpatialLevel_(ZetH264Encoder *encoder, uint32_t layer, uint32_t level) {
    if (level > 2 || layer >= encoder->codedLayers) {
        ZET_LOG_WARNING(gZetH264EncoderStsLogCategory,
                        "ZetH264EncoderSetGdHighestSpatialLevel_ : value not valid sqLyr = %d, l = %d", (int)layer,
                        (int)level);
        return ZET_H264_ENC_REFUSED;
    }
    encoder->gd.highestLevel[layer] = level;
    ZetGdSetLayerLevel(&encoder->gd, layer, level);
    return ZET_H264_ENC_OK;
}

// Same conditions as for the highest level, but the limit is just recorded.
uint32_t ZetH264EncoderSetGdLowestSpatialLevel_(ZetH264Encoder *encoder, uint32_t layer, uint32_t level) {
    if (level > 2 || layer >= encoder->codedLayers) {
        ZET_LOG_WARNING(gZetH264EncoderStsLogCategory,
                        "ZetH264EncoderSetGdLowestSpatialLevel_ : value not valid sqLyr = %d, l = %d", (int)layer,
                        (int)level);
        return ZET_H264_ENC_REFUSED;
    }
    encoder->gd.lowestLevel[layer] = level;
    return ZET_H264_ENC_OK;
}

uint32_t ZetH264EncoderSetResetTl0PicIdxOnIdr(ZetH264Encoder *encoder, ZetBool value) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    ZetMutexGuard guard(&encoder->lock);
    encoder->resetTl0PicIdxOnIdr = value;
    return ZET_H264_ENC_OK;
}

// Fits n to the macroblock count of coded layer 0 and returns the step really used, which may
// differ from n. 0 also stands for no encoder or no layers. The layer state gets the same value,
// as in BuildLayers.
uint32_t ZetH264EncoderSetIntraRefreshCycle(ZetH264Encoder *encoder, uint32_t n) {
    if (encoder == nullptr)
        return 0;
    ZetMutexGuard guard(&encoder->lock);
    if (encoder->codedLayers == 0)
        return 0;
    ZetH264EncCodedLayer *base = &encoder->layers[0];
    encoder->intraRefreshCycle = ZetH264EncCoprimeStep(base->mbWidth * base->mbHeight, n);
    base->state->refreshStep = encoder->intraRefreshCycle;
    return encoder->intraRefreshCycle;
}

uint32_t ZetH264EncoderSetIntraRefresh(ZetH264Encoder *encoder, ZetBool value) {
    if (encoder == nullptr)
        return 0;
    ZetMutexGuard guard(&encoder->lock);
    encoder->intraRefresh = value;
    // The callee takes the lock again on the same thread, so the mutex has to allow nested
    // locking. Switching on asks for a cycle of 50, switching off for 0, and the fitted step is
    // returned.
    return ZetH264EncoderSetIntraRefreshCycle(encoder, value ? (uint32_t)kIntraRefreshOn : 0u);
}

// Estimated from the configured input size and all spatial layers, while the layers' own estimates
// use their macroblock-aligned size.
uint32_t ZetH264EncoderGetMinBitrate(ZetH264Encoder *e) {
    return e == nullptr ? 0 : ZetH264CalculateMinBitrate(e->cfg.width, e->cfg.height, e->frameRate, e->spatialLayers);
}

uint32_t ZetH264EncoderGetMaxBitrate(ZetH264Encoder *e) {
    return e == nullptr ? 0 : ZetH264CalculateMaxBitrate(e->cfg.width, e->cfg.height, e->frameRate, e->spatialLayers);
}

uint32_t ZetH264EncoderGetCodecVersionNumber(ZetH264Encoder *e) { return e == nullptr ? 0 : e->cfg.codecVersion; }
uint32_t ZetH264EncoderGetTemporalLayeringMode(ZetH264Encoder *e) {
    const ZetH264EncCodedLayer *layer = Layer(e, 0);
    return layer == nullptr ? 0 : layer->temporalLayeringMode;
}
ZetBool ZetH264EncoderGetGdFrameDropped(ZetH264Encoder *e) { return e == nullptr ? ZET_FALSE : e->gd.frameDropped; }
uint32_t ZetH264EncoderGetIntraRefreshCycle(ZetH264Encoder *e) { return e == nullptr ? 0 : e->intraRefreshCycle; }
ZetBool ZetH264EncoderIsIntraRefreshOn(ZetH264Encoder *e) {
    // The switch alone is not enough: a cycle of 0 also means off.
    return e != nullptr && e->intraRefreshCycle != 0 && e->intraRefresh ? ZET_TRUE : ZET_FALSE;
}
uint32_t ZetH264EncoderGetNumCodedLayers(ZetH264Encoder *e) { return e == nullptr ? 0 : e->codedLayers; }
uint32_t ZetH264EncoderGetNumBands(ZetH264Encoder *e) { return e == nullptr ? 0 : e->bandCount; }

uint32_t ZetH264EncoderGetLayerDependencyId(ZetH264Encoder *e, uint32_t i) {
    return LayerValue(e, i, &ZetH264EncCodedLayer::spatialLayer);
}
uint32_t ZetH264EncoderGetLayerQualityId(ZetH264Encoder *e, uint32_t i) {
    return LayerValue(e, i, &ZetH264EncCodedLayer::qualityLayer);
}
uint32_t ZetH264EncoderGetLayerTemporalId(ZetH264Encoder *e, uint32_t i) {
    return LayerValue(e, i, &ZetH264EncCodedLayer::temporalId);
}
ZetBool ZetH264EncoderIsLayerIdr(ZetH264Encoder *e, uint32_t i) { return LayerValue(e, i, &ZetH264EncCodedLayer::idr); }
uint32_t ZetH264EncoderGetLayerTl0PicIdx(ZetH264Encoder *e, uint32_t i) {
    return LayerValue(e, i, &ZetH264EncCodedLayer::tl0PicIdx);
}
uint16_t ZetH264EncoderGetLayerIdrPicId(ZetH264Encoder *e, uint32_t i) {
    return LayerValue(e, i, &ZetH264EncCodedLayer::idrPicId);
}
uint32_t ZetH264EncoderGetLayerQp(ZetH264Encoder *e, uint32_t i) {
    const ZetH264EncCodedLayer *layer = Layer(e, i);
    // The QP sits inside the nested rate control state, which the member pointer of LayerValue
    // cannot name.
    return layer == nullptr ? 0 : layer->rc.qp;
}
uint32_t ZetH264EncoderGetLayerBitrate(ZetH264Encoder *e, uint32_t i) {
    return LayerValue(e, i, &ZetH264EncCodedLayer::nextBitrate);
}
ZetBool ZetH264EncoderIsThreadBandDone(ZetH264Encoder *e, uint32_t i) {
    // An index without a band reads as not done.
    return e != nullptr && i < e->bandCount ? e->bands[i].done : ZET_FALSE;
}
uint32_t ZetH264EncoderGetThreadLayer(ZetH264Encoder *e, uint32_t i) {
    return e != nullptr && i < e->bandCount ? e->bands[i].layer : 0;
}
ZetVideoMbAnalysisParams *ZetH264EncCfgGetToolCfg(ZetH264EncCfg *cfg) {
    // The pointer leads into the given record, so a write through it changes cfg itself.
    return cfg == nullptr ? nullptr : &cfg->preAnalysis;
}

// Splits the target bitrate among the coded layers and leaves each part as the layer's next
// bitrate. The lock must be held by the caller. The split looks at all layers together, so its
// input is filled completely before the call and the results are copied back after it.
void ZetH264EncoderCalculateBitrate_(ZetH264Encoder *e) {
    ZetH264EncBitrateLayer split[ZET_H264_ENC_MAX_CODED_LAYERS] = {};
    for (uint32_t i = 0; i < e->codedLayers; ++i) {
        ZetH264EncCodedLayer *layer = &e->layers[i];
        // Computed again because the frame rate may have changed since the layers were built.
        layer->minBitrate = ZetH264CalculateMinBitrate(layer->mbWidth * 16, layer->mbHeight * 16, e->frameRate, 1);
        layer->maxBitrate = ZetH264CalculateMaxBitrate(layer->mbWidth * 16, layer->mbHeight * 16, e->frameRate, 1);
        split[i].spatialLayer = layer->spatialLayer;
        // A pointer into the configuration, so the split sees the ratios and limits as last set.
        split[i].rateControl = &e->slyr[layer->spatialLayer].qLyr[layer->qualityLayer].rateControl;
        split[i].minEstimate = layer->minBitrate;
    }
    ZetH264EncDistributeBitrate(split, e->codedLayers, e->targetBitrate, e->cfg.gd.gdFrameRatePreference);
    for (uint32_t i = 0; i < e->codedLayers; ++i) {
        e->layers[i].nextBitrate = split[i].bitrate;
        e->layers[i].unlimitedShare = split[i].unlimitedShare;
    }
}

// Logs the configuration and the state of each coded layer. Expects the lock to be held and reads
// the structures directly.
void ZetH264EncoderOutputSettings_(ZetH264Encoder *e) {
    ZetLogCategory &c = gZetH264EncoderSettingsLogCategory;
    const ZetH264EncCfg *cfg = &e->cfg;
    ZET_LOG_INFO(c, "****** Encoder Settings ******");
    ZET_LOG_INFO(c, "num spatial+quality layers     : %" PRIu32, e->codedLayers);
    ZET_LOG_INFO(c, "maximum number of threads      : %" PRIu32, cfg->maxThreads);
    ZET_LOG_INFO(c, "width and height of the input  : %" PRIu32 "x%" PRIu32, cfg->width, cfg->height);
    ZET_LOG_INFO(c, "%s", cfg->windowSharing ? "synthetic image coding (window sharing mode)"
                                             : "encoding input from the camera (NOT window sharing mode)");
    for (uint32_t i = 0; i < e->codedLayers; ++i) {
        const ZetH264EncCodedLayer *l = &e->layers[i];
        const ZetH264EncSLyrCfg *slyr = &e->slyr[l->spatialLayer];
        const ZetH264EncQLyrCfg *q = &slyr->qLyr[l->qualityLayer];
        ZET_LOG_INFO(c, "*----- Spatial Layer %" PRIu32 " Quality Layer %" PRIu32 " Settings -----* \n",
                     l->spatialLayer, l->qualityLayer);
        ZET_LOG_INFO(c, "resolution                             :   %" PRIu32 "x%" PRIu32, l->mbWidth * 16,
                     l->mbHeight * 16);
        ZET_LOG_INFO(c, "entropy coding mode(0:cavlc/1:cabac)   :   %" PRIu32, q->entropyCodingMode);
        ZET_LOG_INFO(c, "temporal layering mode                 :   %" PRIu32, l->temporalLayeringMode);
        ZET_LOG_INFO(c, "multiple reference frames              :   %s", OnOff(cfg->multipleReferenceFrames));
        ZET_LOG_INFO(c, "mark all frames as reference frames    :   %s", OnOff(cfg->markAllAsReference));
        ZET_LOG_INFO(c, "use 1 bit for idr_pic_id               :   %s", OnOff(cfg->oneBitIdrPicId));
        ZET_LOG_INFO(c, "background refresh qp step             :   %" PRIu32, cfg->bkgRefresh.qpStep);
        ZET_LOG_INFO(c, "background refresh min. qp             :   %" PRIu32 "\n", cfg->bkgRefresh.minQp);
        ZET_LOG_INFO(c, "rc method(0:fixed qp/1:normal/2:hme RC):   %" PRIu32, l->rc.method);
        ZET_LOG_INFO(c, "fps                                    :   %" PRIu32, l->frameRate);
        ZET_LOG_INFO(c, "bitrate(kbps)(current/next frame)      :   %" PRIu32 "/%" PRIu32, l->rc.currentBitrate,
                     l->nextBitrate);
        ZET_LOG_INFO(c, "initial qp                             :   %" PRIu32, l->rc.qp);
        ZET_LOG_INFO(c, "min. qp                                :   %" PRIu32, l->rc.minQp);
        ZET_LOG_INFO(c, "max. qp                                :   %" PRIu32, l->rc.maxQp);
        ZET_LOG_INFO(c, "enhance layer rc                       :   %s", OnOff(l->rc.method));
        ZET_LOG_INFO(c, "temporal layer 2 delta qp              :   %" PRIu32, slyr->tLevel[2].deltaQp);
        ZET_LOG_INFO(c, "temporal layer 3 delta qp              :   %" PRIu32, slyr->tLevel[3].deltaQp);
        ZET_LOG_INFO(c, "ATBA on                                :   %" PRIu32, (uint32_t)q->rateControl.atbaEnabled);
        // The shares are fixed-point numbers with 20 fraction bits, shown in hundredths: 524288 *
        // 100 >> 20 = 50, printed as 0.50.
        ZET_LOG_INFO(c, "temporal bit allocation ratio          :   0.%d 0.%d 0.%d",
                     (int)((uint64_t)l->rc.fractions[0] * 100 >> 20), (int)((uint64_t)l->rc.fractions[1] * 100 >> 20),
                     (int)((uint64_t)l->rc.fractions[2] * 100 >> 20));
        // There is no separate switch: a delta QP other than 0 means on.
        ZET_LOG_INFO(c, "subjective improvement 1               :   %s", OnOff(q->subjectiveImprovement.siDeltaQp));
        ZET_LOG_INFO(c, "subjective improvement 1 delta qp      :   %" PRIu32, q->subjectiveImprovement.siDeltaQp);
        ZET_LOG_INFO(c, "subjective improvement 2(dblk offset)  :   %s\n", OnOff(q->deblockOffsetByQp));
        ZET_LOG_INFO(c,
                     "*------ Temporal Layer Settings (for spatial layer %" PRIu32 ", quality layer %" PRIu32
                     ") -----* \n",
                     l->spatialLayer, l->qualityLayer);
        ZET_LOG_INFO(c, "        Layer                   : 0 / 1 / 2 / 3");
        // Four temporal levels are printed whatever the layering mode, so levels that are not
        // coded show their stored settings.
        const ZetH264EncTLevelCfg *t = slyr->tLevel;
        ZET_LOG_INFO(c, "intra skip mode(0~4)            : %" PRIu32 " / %" PRIu32 " / %" PRIu32 " / %" PRIu32,
                     t[0].intraSkipMode, t[1].intraSkipMode, t[2].intraSkipMode, t[3].intraSkipMode);
        ZET_LOG_INFO(c, "intra coding mode               : %" PRIu32 " / %" PRIu32 " / %" PRIu32 " / %" PRIu32,
                     t[0].intraCodingMode, t[1].intraCodingMode, t[2].intraCodingMode, t[3].intraCodingMode);
        ZET_LOG_INFO(c, "me method(0:full/1:dia/2:hme)   : %" PRIu32 " / %" PRIu32 " / %" PRIu32 " / %" PRIu32,
                     t[0].motion.meMethod, t[1].motion.meMethod, t[2].motion.meMethod, t[3].motion.meMethod);
        ZET_LOG_INFO(c, "me accuracy(0:int/1:half/2:qrtr): %" PRIu32 " / %" PRIu32 " / %" PRIu32 " / %" PRIu32,
                     t[0].motion.meAccuracy, t[1].motion.meAccuracy, t[2].motion.meAccuracy, t[3].motion.meAccuracy);
        ZET_LOG_INFO(c,
                     "search range(x,y)               : (%2" PRIu32 ",%2" PRIu32 ") / (%2" PRIu32 ",%2" PRIu32
                     ") / (%2" PRIu32 ",%2" PRIu32 ") / (%2" PRIu32 ",%2" PRIu32 ")",
                     t[0].motion.searchRangeX, t[0].motion.searchRangeY, t[1].motion.searchRangeX,
                     t[1].motion.searchRangeY, t[2].motion.searchRangeX, t[2].motion.searchRangeY,
                     t[3].motion.searchRangeX, t[3].motion.searchRangeY);
        ZET_LOG_INFO(c, "me early exit                   : %s / %s / %s / %s", OnOff(t[0].motion.meEarlyExit),
                     OnOff(t[1].motion.meEarlyExit), OnOff(t[2].motion.meEarlyExit), OnOff(t[3].motion.meEarlyExit));
        ZET_LOG_INFO(c, "non-sq. block mode              : %" PRIu32 " / %" PRIu32 " / %" PRIu32 " / %" PRIu32,
                     t[0].motion.nonSquareBlockMode, t[1].motion.nonSquareBlockMode, t[2].motion.nonSquareBlockMode,
                     t[3].motion.nonSquareBlockMode);
        ZET_LOG_INFO(c, "4x4 me                          : %s / %s / %s / %s", OnOff(t[0].motion.me4x4),
                     OnOff(t[1].motion.me4x4), OnOff(t[2].motion.me4x4), OnOff(t[3].motion.me4x4));
        ZET_LOG_INFO(c, "hme - number of layers          : %" PRIu32 " / %" PRIu32 " / %" PRIu32 " / %" PRIu32,
                     t[0].motion.hme.hmeLayers, t[1].motion.hme.hmeLayers, t[2].motion.hme.hmeLayers,
                     t[3].motion.hme.hmeLayers);
        ZET_LOG_INFO(c,
                     "hme - bottom layer search range : (%2" PRIu32 ",%2" PRIu32 ") / (%2" PRIu32 ",%2" PRIu32
                     ") / (%2" PRIu32 ",%2" PRIu32 ") / (%2" PRIu32 ",%2" PRIu32 ")",
                     t[0].motion.hme.hmeBottomRangeX, t[0].motion.hme.hmeBottomRangeY, t[1].motion.hme.hmeBottomRangeX,
                     t[1].motion.hme.hmeBottomRangeY, t[2].motion.hme.hmeBottomRangeX, t[2].motion.hme.hmeBottomRangeY,
                     t[3].motion.hme.hmeBottomRangeX, t[3].motion.hme.hmeBottomRangeY);
        ZET_LOG_INFO(c,
                     "hme - bottom layer sparse level : (%2" PRIu32 ",%2" PRIu32 ") / (%2" PRIu32 ",%2" PRIu32
                     ") / (%2" PRIu32 ",%2" PRIu32 ") / (%2" PRIu32 ",%2" PRIu32 ")\n",
                     t[0].motion.hme.hmeSparseX, t[0].motion.hme.hmeSparseY, t[1].motion.hme.hmeSparseX,
                     t[1].motion.hme.hmeSparseY, t[2].motion.hme.hmeSparseX, t[2].motion.hme.hmeSparseY,
                     t[3].motion.hme.hmeSparseX, t[3].motion.hme.hmeSparseY);
    }
    // Marks the present settings as reported; the setters raise the flag again with the next
    // change.
    e->settingsChanged = ZET_FALSE;
}

namespace {

// One entry per coded temporal level of every coded layer.
ZetH264CodecStatus FillScalabilityInfo(const ZetH264Encoder *e, ZetH264ScalabilityInfo *info) {
    // The entries are counted first because the record is constructed for a fixed number. Two
    // layers with mode 3 give 4 + 4 = 8. The loops below must visit the same layers and levels, or
    // k would not match.
    uint32_t entries = 0;
    for (uint32_t n = 0; n < e->codedLayers; ++n)
        entries += TemporalEntries(e->layers[n].temporalLayeringMode);
    if (ZetH264ScalabilityInfoConstruct(info, entries, e->allocator) == nullptr)
        return ZET_H264_ENC_SEI_FAILED;
    uint32_t k = 0;
    for (uint32_t n = 0; n < e->codedLayers; ++n) {
        const ZetH264EncCodedLayer *layer = &e->layers[n];
        const uint32_t count = TemporalEntries(layer->temporalLayeringMode);
        // The layer identifier of scalable H.264: dependency id times 16 plus quality id. Spatial
        // layer 1 with quality 0 gives 16.
        const uint32_t dqId = 16 * layer->spatialLayer + layer->qualityLayer;
        const uint32_t fps = layer->frameRate;
        for (uint32_t j = 0; j < count; ++j, ++k) {
            ZetH264SsiLayer *l = info->layers[k];
            // Eight ids are set aside for the temporal levels of a layer; j is at most 3, so ids
            // cannot collide. Layer identifier 16 with level 2 gives 130.
            l->layer_id = (uint16_t)(dqId * 8 + j);
            l->temporal_id = (uint8_t)j;
            l->dependency_id = (uint8_t)layer->spatialLayer;
            l->quality_id = (uint8_t)layer->qualityLayer;
            l->frm_rate_info_present_flag = 1;
            l->constant_frm_rate_idc = 1;
            // The unit is frames per 256 seconds. At 30 fps with 4 levels the table holds 1920,
            // 1920, 3840 and 7680, that is 7.5, 7.5, 15 and 30 fps. The highest accepted rate
            // gives 122 * 256 = 31232, which fits 16 bits.
            const uint32_t rates[4] = {fps * 256 / count, fps * 256 / (count == 4 ? 4 : 1), fps * 512 / count,
                                       fps * 256};
            l->avg_frm_rate = (uint16_t)rates[j];
            l->frm_size_info_present_flag = 1;
            // H.264 codes these sizes minus 1; the build guarantees at least one macroblock for a
            // configured size above 0.
            l->frm_width_in_mbs_minus1 = (uint16_t)(layer->mbWidth - 1);
            l->frm_height_in_mbs_minus1 = (uint16_t)(layer->mbHeight - 1);
            l->layer_dependency_info_present_flag = 1;
            uint16_t deps = 0;
            // A temporal level above 0 depends on the one before it in the same layer. The ids
            // differ by 1, stored minus 1 as 0.
            if (j > 0)
                l->directly_dependent_layer_id_delta_minus1[deps++] = 0;
            if (n > 0) {
                const ZetH264EncCodedLayer *lower = &e->layers[n - 1];
                const uint32_t lowerDqId = 16 * lower->spatialLayer + lower->qualityLayer;
                l->directly_dependent_layer_id_delta_minus1[deps++] = (uint16_t)(dqId - lowerDqId - 1);
            }
            l->num_directly_dependent_layers = deps;
            l->parameter_sets_info_present_flag = 1;
            l->seq_parameter_set_id_delta[0] = (uint16_t)n;
            l->subset_seq_parameter_set_id_delta[0] = (uint16_t)n;
            l->pic_parameter_set_id_delta[0] = layer->sets.pps[0].pic_parameter_set_id;
        }
    }
    return ZET_H264_ENC_OK;
}

} // namespace

// Takes the lock and leaves the work to the variant below, which code already holding the lock can
// call directly. The prefix unit has the same pair.
ZetH264CodecStatus ZetH264EncoderWriteSeiNalUnit(ZetH264Encoder *encoder, uint32_t payloadType,
                                                 ZetDataBuffer *dataBuffer) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    ZetMutexGuard guard(&encoder->lock);
    return ZetH264EncoderWriteSeiNalUnitLocked_(encoder, payloadType, dataBuffer);
}

// Writes one SEI unit with one message, either the scalability information or the codec version as
// unregistered user data. Other payload types are refused before anything is written.
ZetH264CodecStatus ZetH264EncoderWriteSeiNalUnitLocked_(ZetH264Encoder *encoder, uint32_t payloadType,
                                                        ZetDataBuffer *dataBuffer) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    ZetH264Encoder *e = encoder;
    ZetH264ScalabilityInfo info{};
    if (payloadType == ZET_H264_SEI_SCALABILITY_INFO) {
        // When this fails there is no info to release, so returning at once skips the destruction
        // at the end.
        if (FillScalabilityInfo(e, &info) != ZET_H264_ENC_OK)
            return ZET_H264_ENC_SEI_FAILED;
    } else if (payloadType != ZET_H264_SEI_USER_DATA_UNREGISTERED) {
        // Layers-not-present and nesting payloads need graceful degradation.
        return ZET_H264_ENC_REFUSED;
    }
    const ZetH264CodecStatus status = AppendUnit(e, dataBuffer, [&](ZetBitstream *s) -> uint32_t {
        uint32_t bits = ZetH264BitWriterPutNalHeader(s, 0, ZET_H264_NAL_SEI);
        // One byte is enough for the type, as both accepted types are below 255, where H.264 would
        // need a second byte.
        bits += ZetH264BitWriterPutBits(s, payloadType, 8);
        const uint32_t payload = payloadType == ZET_H264_SEI_SCALABILITY_INFO
                                     ? ZetH264WriteScalabilityInfoSei(s, &info)
                                     : ZetH264EncoderPutNorvuCodecVersionNumberInSei(e->allocator, s, e->cfg.codecVersion);
        // A payload of 0 bits means its writer failed. Passing the 0 on makes AppendUnit report
        // the failure and leave the caller's buffer untouched.
        return payload == 0 ? 0 : bits + payload + ZetH264BitWriterPutTrailingBits(s);
    });
    // Reached whether or not the unit fitted, so the information is released after a failure as
    // well. It must outlive the callback, which writes from it.
    if (payloadType == ZET_H264_SEI_SCALABILITY_INFO)
        ZetH264ScalabilityInfoDestruct(&info);
    return status;
}

ZetH264CodecStatus ZetH264EncoderWritePrefixNalUnit(ZetH264Encoder *encoder, ZetDataBuffer *dataBuffer) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    ZetMutexGuard guard(&encoder->lock);
    return ZetH264EncoderWritePrefixNalUnitLocked_(encoder, dataBuffer);
}

// Writes the prefix unit that carries the scalable header fields for the plain H.264 slices of
// coded layer 0. It describes the picture by the layer's temporalId and idr, so these must already
// be those of the picture it precedes.
ZetH264CodecStatus ZetH264EncoderWritePrefixNalUnitLocked_(ZetH264Encoder *encoder, ZetDataBuffer *dataBuffer) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    const ZetH264EncCodedLayer *base = Layer(encoder, 0);
    if (base == nullptr)
        return ZET_H264_ENC_BAD_CODED_LAYER;
    // Zero-initialised, so dependency and quality id are 0, as they must be for the base layer.
    ZetH264EncPrefixHeader header{};
    // A picture counts as reference when it is on temporal level 0 or when all pictures are marked
    // as references; otherwise the value is 0.
    header.nal.nal_ref_idc = base->temporalId == 0 || encoder->cfg.markAllAsReference ? 1 : 0;
    header.nal.idr_flag = base->idr ? 1 : 0;
    // The base layer has nothing below it, the same rule ZetH264EncSvcNalHeader applies to a layer
    // without a lower one.
    header.nal.no_inter_layer_pred_flag = 1;
    header.nal.temporal_id = (uint8_t)base->temporalId;
    header.nal.output_flag = 1;
    return AppendUnit(encoder, dataBuffer, [&header](ZetBitstream *s) { return ZetH264WritePrefixNal(s, &header, 0); });
}

// Appends to what the buffer already holds, so parameter sets of several layers can be collected
// in one buffer by repeated calls.
ZetH264CodecStatus ZetH264EncoderWriteSpsNalUnit(ZetH264Encoder *encoder, uint32_t layer, ZetDataBuffer *dataBuffer) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    ZetMutexGuard guard(&encoder->lock);
    return WriteSpsLocked(encoder, layer, dataBuffer);
}

// dataBuffers is an array with one buffer for each PPS of the layer, not a single buffer; count
// reports how many were filled and may be null.
ZetH264CodecStatus ZetH264EncoderWritePpsNalUnits(ZetH264Encoder *encoder, uint32_t layer, ZetDataBuffer *dataBuffers,
                                                  uint32_t *count) {
    if (encoder == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    ZetMutexGuard guard(&encoder->lock);
    return WritePpsLocked(encoder, layer, dataBuffers, count);
}
