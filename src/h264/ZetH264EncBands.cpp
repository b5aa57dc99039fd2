// Coding a layer picture in bands. Band threads never take the encoder lock:
// the calling thread holds it while it waits, so the shared slice-start marks,
// slice counter and completion count are guarded by the band-barrier lock.
#include "h264/ZetH264EncBands.h"
#include "h264/ZetH264EncSlice.h"
#include "h264/ZetH264EncSvc.h"

#include <algorithm>
#include <cstring>

#include "Os/ZetTime.h"
#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264Deblock.h"
#include "h264/ZetH264Encoder.h"
#include "h264/ZetH264InterLayer.h"

namespace {

constexpr uint32_t kBandShare[9] = {100, 100, 60, 50, 40, 30, 20, 20, 20};
constexpr uint32_t kStartCodeBytes = 4;

ZetH264EncLayerState *LayerState(ZetH264Encoder *e, uint32_t n) { return e->layers[n].state; }

void ResetBand(ZetH264EncBandState *band, uint32_t first, uint32_t last) {
    band->bandFirstMb = first;
    band->bandLastMb = last;
    band->mbsDone = 0;
    band->bytesWritten = 0;
    band->headerBytes = 0;
    band->qpSum = 0;
    band->bits = 0;
    band->lastSliceBytes = 0;
    band->skipPicture = 0;
    band->elapsedTime = 0;
    band->status = 0;
}

ZetBool ConstrainedIntra(const ZetH264Encoder *e, uint32_t n) {
    return e->layers[n].sets.pps[0].constrained_intra_pred_flag ? ZET_TRUE : ZET_FALSE;
}

// Whether deblocking of this layer's reconstruction happens at all.
bool Deblocked(const ZetH264Encoder *e, uint32_t n) {
    const ZetH264EncLayerPicture *p = &e->banding.pictures[n];
    const bool reference = p->reconstructed != nullptr && p->nalRefIdc != 0 && (p->reconstructed->temporalType & 1) == 0;
    const bool feedsUpper = e->layers[n].state->upperLayer != nullptr && !ConstrainedIntra(e, n);
    return p->reconstructed != nullptr && ((reference && !p->gdSkip) || feedsUpper || e->banding.deblockEveryPicture);
}

// Deblocking applies the inter-layer rules (intra base macroblocks, predicted
// residual) in a layer above a spatial base, as a decoder of that layer does.
ZetBool SpatialRules(const ZetH264EncLayerState *layer) {
    return layer->lowerLayer != nullptr && layer->spatialBase ? ZET_TRUE : ZET_FALSE;
}

ZetH264LayerRelation Relation(const ZetH264EncLayerState *upper) {
    return upper->spatialBase ? ZET_H264_RELATION_DYADIC : ZET_H264_RELATION_SAME;
}

// Idc 0 from a band's first row filters across band edges: those pictures are
// deblocked after every band is done, in raster order.
bool DeblockAfterBands(uint8_t idc) { return idc == 0; }

// The idc the reconstruction uses is the one the header carries: the upper
// levels of modes 3 and 4 write 0, and plain H.264 slices never carry 3.
uint8_t BandIdc(const ZetH264Encoder *e, uint32_t n) {
    const ZetH264EncCodedLayer *layer = &e->layers[n];
    const bool upperLevels = layer->temporalLayeringMode >= 3 && layer->temporalId >= 2;
    if (layer->temporalId > 2 || upperLevels || (e->gd.enabled && e->gd.frameDropped))
        return 0;
    if (layer->state->lowerLayer != nullptr)
        return 3;
    return e->cfg.twoStageDeblocking ? 0 : 2;
}

// Stores the slice number and idc in the records of the slice's macroblocks.
void MarkSlice(ZetH264EncLayerState *layer, uint32_t first, uint32_t last, uint8_t number, uint8_t idc) {
    for (uint32_t i = first; i <= last && i < layer->mbCount; ++i) {
        layer->mbRecords[i].sliceNumber = number;
        layer->mbRecords[i].disableDeblockingFilterIdc = idc;
    }
}

// Opens the band's writer on the buffer's free space; false without room.
bool OpenWriter(ZetH264EncBandState *band, ZetDataBuffer *buffer, uint32_t *capacity) {
    const ZetSizeT total = ZetDataBufferGetCapacity(buffer);
    *capacity = total > buffer->length ? (uint32_t)(total - buffer->length) : 0;
    band->packetCapacity = *capacity;
    ZetBitstreamConstruct(&band->writer, buffer->data + buffer->length, *capacity, ZET_FALSE);
    ZetBitstreamDestruct(&band->writer);
    return *capacity > 0;
}

// Escapes the slice and moves the buffer's end past it; the slice's bytes.
uint32_t CloseWriter(ZetH264EncBandState *band, ZetDataBuffer *buffer, uint32_t capacity) {
    ZetH264BitWriterInsertEmulationPrevention(&band->writer);
    const uint32_t bytes = band->writer.byteIndex + (band->writer.bitOffset != 0 ? 1 : 0);
    if (bytes <= capacity)
        ZetDataBufferSetLength(buffer, buffer->length + bytes);
    return bytes;
}

// The half-sample planes of a new reference: built tile by tile where the
// search first reads them (static areas never reach a sub-sample search), or
// whole, one share of rows per band thread, without tiles.
void BuildHalfPlanes(ZetH264Encoder *e, ZetH264Picture *picture) {
    if (picture->half[0] == nullptr)
        return;
    if (ZetH264EncResetHalfTiles(picture)) {
        picture->halfValid = 2;
        return;
    }
    ZetH264EncRunParts(
        e, [](void *argument, uint32_t part, uint32_t parts) {
            ZetH264EncBuildHalfPlaneRows(static_cast<ZetH264Picture *>(argument), part, parts);
        },
        picture);
    picture->halfValid = 1;
}

void FinishPicture(ZetH264Encoder *e, uint32_t n, uint8_t lastIdc, bool deblockAll) {
    ZetH264EncLayerState *layer = LayerState(e, n);
    ZetH264EncLayerPicture *p = &e->banding.pictures[n];
    ZetH264Picture *picture = p->reconstructed;
    if (picture != nullptr) {
        const ZetBool interLayer = SpatialRules(layer);
        if (deblockAll && Deblocked(e, n))
            ZetH264DeblockMbRange(picture, layer->mbRecords, layer->neighbourMap, layer->mbWidth, 0,
                                  layer->mbCount - 1, interLayer);
        const bool reference = p->nalRefIdc != 0;
        if (reference) {
            // Flat layering keeps references by the standard's marking; the patterns by their roles.
            if (layer->dpb->temporalMode <= ZET_H264_TEMPORAL_FLAT)
                ZetH264DpbMarkDecodedPicture(layer->dpb, &p->marking, picture, ZET_TRUE, ZET_FALSE, ZET_FALSE);
            else
                ZetH264DpbStoreReference(layer->dpb, picture);
            if (lastIdc == 3 || lastIdc == 6)
                ZetH264DeblockSecondPass(picture, layer->mbRecords, layer->neighbourMap, layer->mbWidth,
                                         layer->mbCount, interLayer);
        }
        const bool feedsUpper = layer->upperLayer != nullptr && !ConstrainedIntra(e, n);
        // Every reference is padded: pictures of level 3 are references too when all are marked.
        const bool padded = reference || feedsUpper;
        if (padded)
            ZetH264PicturePadBorders(picture);
        if (reference)
            BuildHalfPlanes(e, picture);
        ZetH264EncSetExtended(e, n, picture, padded ? ZET_TRUE : ZET_FALSE);
    }
    ++p->pictureCount;
    if (p->nalRefIdc != 0 && layer->dpb != nullptr)
        layer->frameCounter = (layer->frameCounter + 1) % std::max(1u, layer->dpb->maxFrameNum);
}

// The layer is switched off by graceful degradation at this temporal level.
bool GdDropsLayer(const ZetH264Encoder *e, uint32_t n) {
    if (!e->gd.enabled || n == 0)
        return false;
    const uint32_t level = e->gd.level[n];
    const uint32_t t = e->layers[n].temporalId;
    const bool off = (level >= 1 && t == 3) || (level >= 2 && t == 2);
    return off && e->banding.pictures[n - 1].qp < 38;
}

// The layer above inherits the band's macroblock records (each reference
// macroblock fills the ones it covers, so bands write apart).
void PredictUpperLayer(const ZetH264EncBandJob *job) {
    // Always, also where graceful degradation keeps the top layer's level-3
    // pictures: one it does not drop is coded from what it inherits.
    const ZetH264EncLayerState *layer = job->layer;
    if (layer->upperLayer == nullptr)
        return;
    const ZetH264InterLayerRange range{Relation(layer->upperLayer),
                                       layer->mbRecords,
                                       layer->upperLayer->mbRecords,
                                       layer->mbWidth,
                                       job->band->bandFirstMb,
                                       job->band->bandLastMb + 1};
    ZetH264InterLayerPredictRange(&range);
}

// The texture the spatial layer above upsamples gets its inter-layer
// deblocking once every band is done: one pass in raster order over the
// picture, as the decoder makes it.
void UpsampleForUpperLayer(const ZetH264EncLayerState *layer) {
    ZetH264Picture *texture = ZetH264EncIntraTexture(layer);
    if (texture == nullptr || !layer->upperLayer->spatialBase || ZET_H264_ENC_INTER_LAYER_IDC == 1)
        return;
    ZetH264UpsampleBaseLayer(texture, layer->mbRecords, layer->mbWidth, layer->neighbourMap, 0, layer->mbCount - 1,
                             ZET_H264_ENC_INTER_LAYER_IDC, 0, 0, SpatialRules(layer));
}

// Macroblocks of other bands are being coded at the same time: the band's
// last ones see no neighbour to their right or below (only the band's own
// records are read, and the decisions stay the same run to run).
void BoundNeighboursByBand(ZetH264EncLayerState *layer, const ZetH264EncBandState *band) {
    constexpr uint8_t kRight = ZET_H264_NEIGHBOUR_RIGHT, kBottom = ZET_H264_NEIGHBOUR_BOTTOM;
    const uint32_t last = band->bandLastMb;
    const uint32_t from = last + 1 > layer->mbWidth ? last + 1 - layer->mbWidth : 0;
    for (uint32_t mb = std::max(from, band->bandFirstMb); mb <= last; ++mb)
        layer->neighbourMap[mb] &= (uint8_t)~(mb == last ? kRight | kBottom : kBottom);
}

void PlanRefresh(ZetH264Encoder *e, uint32_t n) {
    ZetH264EncLayerState *layer = LayerState(e, n);
    const uint32_t period = layer->refreshStep;
    if (layer->lowerLayer != nullptr || e->layers[n].temporalId != 0 || period == 0 || layer->refreshMap == nullptr ||
        e->banding.refreshDue == nullptr)
        return;
    layer->refreshIndex = (layer->mbCount + layer->refreshIndex) % period;
    ZetH264EncPlanIntraRefresh(layer->mbRecords, layer->mbCount, period, layer->refreshIndex, e->intraRefresh,
                               e->banding.refreshDue, layer->refreshMap);
}

} // namespace

namespace {

struct PartJob {
    ZetH264Encoder *encoder;
    ZetH264EncPartRoutine routine;
    void *argument;
    uint32_t part;
    uint32_t parts;
};

void RunPart(void *argument) {
    const auto *job = static_cast<const PartJob *>(argument);
    job->routine(job->argument, job->part, job->parts);
    ZetH264EncJobDone(job->encoder, job->parts);
}

} // namespace

void ZetH264EncRunParts(ZetH264Encoder *e, ZetH264EncPartRoutine routine, void *argument) {
    const uint32_t parts = e->poolBuilt ? std::max(e->bandCount, 1u) : 1u;
    if (parts < 2) {
        routine(argument, 0, 1);
        return;
    }
    PartJob jobs[ZET_H264_ENC_MAX_THREADS];
    ZetH264EncJobsBegin(e, parts);
    for (uint32_t k = 0; k < parts; ++k)
        jobs[k] = PartJob{e, routine, argument, k, parts};
    // The calling thread takes the first part itself: it would only wait,
    // and it starts at once where a pool worker has to be woken first.
    for (uint32_t k = 1; k < parts; ++k)
        if (!ZetThreadPoolSubmit(&e->pool, RunPart, &jobs[k]))
            RunPart(&jobs[k]);
    RunPart(&jobs[0]);
    ZetH264EncJobsWait(e, parts);
}

void ZetH264EncJobsBegin(ZetH264Encoder *e, uint32_t n) {
    {
        ZetMutexGuard guard(&e->barrierLock);
        e->banding.finished = 1;
    }
    if (n == 0)
        ZetSemaphoreRelease(&e->semaphores[0]);
}

void ZetH264EncJobDone(ZetH264Encoder *e, uint32_t n) {
    ZetMutexGuard guard(&e->barrierLock);
    if (e->banding.finished++ == n)
        for (uint32_t i = 0; i <= n; ++i)
            ZetSemaphoreRelease(&e->semaphores[0]);
}

void ZetH264EncJobsWait(ZetH264Encoder *e, uint32_t n) {
    for (uint32_t i = 0; i <= n; ++i)
        ZetSemaphoreWait(&e->semaphores[0], ZET_TIME_INFINITE);
}

void ZetH264EncodeBand(void *argument) {
    auto *job = static_cast<ZetH264EncBandJob *>(argument);
    ZetH264Encoder *e = job->encoder;
    ZetH264EncLayerState *layer = job->layer;
    ZetH264EncBandState *band = job->band;
    ZetH264EncLayerPicture *p = &e->banding.pictures[job->layerIndex];
    const uint8_t bandIdc = BandIdc(e, job->layerIndex);
    const bool base = layer->lowerLayer == nullptr;
    const bool deblockHere = Deblocked(e, job->layerIndex) && !DeblockAfterBands(bandIdc);
    const uint32_t length = band->bandLastMb - band->bandFirstMb;
    if (e->bandCount >= 2)
        BoundNeighboursByBand(layer, band);
    while (band->mbsDone <= length && e->banding.encodeSlice != nullptr) {
        const uint32_t firstMb = band->bandFirstMb + band->mbsDone;
        uint8_t idc = bandIdc;
        // Only slices touching the band's first row keep off their upper edge.
        if (base && bandIdc != 0 && firstMb >= band->bandFirstMb + layer->mbWidth)
            idc = 0;
        band->sliceHeader.firstMbInSlice = (uint16_t)firstMb;
        band->sliceHeader.disableDeblockingFilterIdc = idc;
        job->firstSlice = band->mbsDone == 0 ? ZET_TRUE : ZET_FALSE;
        // The previous slice may have given this macroblock back, clearing what it inherited.
        if (!job->firstSlice && layer->lowerLayer != nullptr)
            ZetH264InterLayerMbPrediction(Relation(layer), layer->mbRecords, layer->lowerLayer->mbRecords, firstMb,
                                          firstMb + 1, -1, -1, layer->mbWidth, layer->mbHeight,
                                          layer->lowerLayer->mbWidth);
        {
            // Bounded by the band: what follows it belongs to another band's slices,
            // which mark themselves (and may be read by that band right now).
            ZetMutexGuard guard(&e->barrierLock);
            ZetH264MarkSliceStart(layer->neighbourMap, layer->codingMaps[0], firstMb, layer->mbWidth,
                                  band->bandLastMb + 1);
        }
        ZetDataBuffer *buffer = job->getBuffer != nullptr ? job->getBuffer(job->userData, job) : nullptr;
        uint32_t capacity = 0;
        if (buffer == nullptr || !OpenWriter(band, buffer, &capacity))
            break;
        if (job->startCode)
            band->headerBytes += kStartCodeBytes;
        uint32_t lastMb = firstMb;
        const uint32_t before = band->mbsDone;
        band->status = e->banding.encodeSlice(band, layer, e, &lastMb, capacity, job->startCode);
        if (band->status != 0)
            break;
        const uint32_t bytes = CloseWriter(band, buffer, capacity);
        band->bytesWritten += bytes;
        band->lastSliceBytes = bytes;
        if (band->mbsDone > length)
            job->bandDone = ZET_TRUE;
        if (job->sliceDone != nullptr)
            job->sliceDone(job->userData, buffer, job);
        uint8_t number = 0;
        {
            ZetMutexGuard guard(&e->barrierLock);
            number = (uint8_t)p->sliceCounter++;
        }
        MarkSlice(layer, firstMb, lastMb, number, idc);
        // A skipped picture is one slice across the bands: it is deblocked after them.
        if (deblockHere && !band->skipPicture)
            ZetH264DeblockMbRange(p->reconstructed, layer->mbRecords, layer->neighbourMap, layer->mbWidth, firstMb,
                                  std::min(lastMb, layer->mbCount - 1), SpatialRules(layer));
        if (band->mbsDone == before)
            break; // a coder that placed nothing would never finish
    }
    if (band->mbsDone > length)
        PredictUpperLayer(job);
    band->elapsedTime = ZetTimeGetCurrentMonotonicTime() - band->startTime;
    ZetH264EncJobDone(e, e->banding.jobCount);
}

uint32_t ZetH264EncodeLayerPicture(ZetH264Encoder *e, uint32_t n, ZetH264EncGetBufferCallback getBuffer,
                                   ZetH264EncSliceDoneCallback sliceDone, void *userData, ZetBool startCode,
                                   uint32_t *bits, uint32_t *overhead) {
    ZetH264EncBanding *b = &e->banding;
    ZetH264EncLayerState *layer = LayerState(e, n);
    ZetH264EncLayerPicture *p = &b->pictures[n];
    const uint32_t count = e->bandCount;
    b->jobCount = count;
    p->sliceCounter = 0;
    p->gdSkip = ZET_FALSE;
    if (GdDropsLayer(e, n)) {
        p->gdSkip = ZET_TRUE;
        for (uint32_t k = 0; k < std::max(count, 1u); ++k)
            ResetBand(&b->bands[n][k], e->bands[k].firstMb[n], e->bands[k].lastMb[n]);
        const uint32_t status = ZetH264EncodeDroppedLayerPicture(e, n, getBuffer, sliceDone, userData, startCode);
        p->bits = b->bands[n][0].bytesWritten * 8;
        p->overhead = 0;
        if (bits != nullptr)
            *bits = p->bits;
        if (overhead != nullptr)
            *overhead = 0;
        return status;
    }
    const uint32_t jobs = std::max(count, 1u);
    if (!ZetH264EncSliceWorkEnsure(e, n, jobs))
        return ZET_H264_ENC_NO_MEMORY;
    // Intra prediction needs reconstructed neighbours even where nothing keeps the picture.
    ZetH264Picture *reconstruction = p->reconstructed;
    if (reconstruction == nullptr && (layer->extraPicture != nullptr || ZetH264EncLayerStateAllocPicture(layer)))
        reconstruction = layer->extraPicture;
    for (uint32_t k = 0; k < jobs; ++k) {
        ZetH264EncBandState *band = &b->bands[n][k];
        ResetBand(band, e->bands[k].firstMb[n], e->bands[k].lastMb[n]);
        // The reset also writes the layer state, which band threads read: all before the first job.
        ZetH264EncSliceHeaderDefaults(layer, &band->sliceHeader);
        band->sliceHeader.sliceType = p->sliceType;
        band->sliceQp = (uint8_t)p->qp;
        band->work->source = p->source;
        band->work->reconstruction = reconstruction;
        band->work->temporalId = e->layers[n].temporalId;
        band->work->residualPredictionOff = b->residualPredictionOff;
    }
    ZetH264EncJobsBegin(e, count);
    for (uint32_t k = 0; k < jobs; ++k) {
        ZetH264EncBandState *band = &b->bands[n][k];
        ZetH264EncBandJob *job = &b->jobs[k];
        *job = ZetH264EncBandJob{e, layer, band, k, n, startCode, getBuffer, sliceDone, userData, ZET_TRUE, ZET_FALSE};
        e->bands[k].layer = n;
        e->bands[k].done = ZET_FALSE;
        band->startTime = ZetTimeGetCurrentMonotonicTime();
        if (count < 2 || !e->poolBuilt || !ZetThreadPoolSubmit(&e->pool, ZetH264EncodeBand, job))
            ZetH264EncodeBand(job);
    }
    ZetH264EncJobsWait(e, count);
    for (uint32_t k = 0; k < jobs; ++k)
        e->bands[k].done = b->jobs[k].bandDone;
    for (uint32_t k = 0; k < jobs; ++k)
        if (b->bands[n][k].status == ZET_H264_ENC_NO_ROOM)
            return ZET_H264_ENC_NO_ROOM;
    for (uint32_t k = 0; k < jobs; ++k) {
        const ZetH264EncBandState *band = &b->bands[n][k];
        if (band->mbsDone != band->bandLastMb - band->bandFirstMb + 1)
            return ZET_H264_ENC_BAD_BAND;
    }
    if (count >= 2) {
        uint32_t first[ZET_H264_ENC_MAX_THREADS], last[ZET_H264_ENC_MAX_THREADS];
        ZetTime elapsed[ZET_H264_ENC_MAX_THREADS];
        for (uint32_t k = 0; k < count; ++k) {
            first[k] = e->bands[k].firstMb[n];
            last[k] = e->bands[k].lastMb[n];
            elapsed[k] = b->bands[n][k].elapsedTime;
        }
        ZetH264EncRebalanceBands(first, last, elapsed, count, layer->mbWidth, layer->mbHeight);
        for (uint32_t k = 0; k < count; ++k) {
            e->bands[k].firstMb[n] = first[k];
            e->bands[k].lastMb[n] = last[k];
        }
    }
    uint32_t bytes = 0;
    for (uint32_t k = 0; k < jobs; ++k)
        bytes += b->bands[n][k].bytesWritten;
    p->overhead = b->overheadCallback != nullptr ? b->overheadCallback(userData)
                                                 : ZetH264EstimatePacketOverhead(e, n, count, b->splitBySize);
    p->bits = bytes * 8;
    if (bits != nullptr)
        *bits = p->bits;
    if (overhead != nullptr)
        *overhead = p->overhead;
    const uint8_t lastIdc = b->bands[n][jobs - 1].sliceHeader.disableDeblockingFilterIdc;
    bool skipped = false;
    for (uint32_t k = 0; k < jobs; ++k)
        skipped = skipped || b->bands[n][k].skipPicture != 0;
    FinishPicture(e, n, lastIdc, DeblockAfterBands(BandIdc(e, n)) || skipped);
    UpsampleForUpperLayer(layer);
    PlanRefresh(e, n);
    return ZET_H264_ENC_OK;
}

uint32_t ZetH264EncodeDroppedLayerPicture(ZetH264Encoder *e, uint32_t n, ZetH264EncGetBufferCallback getBuffer,
                                          ZetH264EncSliceDoneCallback sliceDone, void *userData, ZetBool startCode) {
    ZetH264EncBanding *b = &e->banding;
    ZetH264EncLayerState *layer = LayerState(e, n);
    ZetH264EncLayerPicture *p = &b->pictures[n];
    ZetH264EncBandState *band = &b->bands[n][0];
    ZetH264EncBandJob *job = &b->jobs[0];
    *job = ZetH264EncBandJob{e, layer, band, 0, n, startCode, getBuffer, sliceDone, userData, ZET_TRUE, ZET_TRUE};
    ZetH264EncSliceHeaderDefaults(layer, &band->sliceHeader);
    band->sliceHeader.sliceType = p->sliceType;
    band->sliceHeader.sliceSkipFlag = 1;
    band->sliceHeader.numMbsInSliceMinus1 = (uint16_t)(layer->mbCount - 1);
    band->sliceQp = (uint8_t)p->qp;
    band->bandFirstMb = 0;
    band->bandLastMb = layer->mbCount - 1;
    // The inferred macroblocks are reconstructed: later pictures predict from them.
    if (!ZetH264EncSliceWorkEnsure(e, n, 1))
        return ZET_H264_ENC_NO_MEMORY;
    band->work->source = p->source;
    band->work->reconstruction = p->reconstructed;
    band->work->temporalId = e->layers[n].temporalId;
    band->work->residualPredictionOff = b->residualPredictionOff;
    ZetDataBuffer *buffer = getBuffer != nullptr && b->encodeSlice != nullptr ? getBuffer(userData, job) : nullptr;
    uint32_t capacity = 0;
    if (buffer == nullptr || !OpenWriter(band, buffer, &capacity))
        return ZET_H264_ENC_BAD_BAND;
    MarkSlice(layer, 0, layer->mbCount - 1, 0, 0);
    if (startCode)
        band->headerBytes += kStartCodeBytes;
    uint32_t lastMb = 0;
    const uint32_t status = b->encodeSlice(band, layer, e, &lastMb, capacity, startCode);
    if (status != 0)
        return status;
    band->bytesWritten = CloseWriter(band, buffer, capacity);
    band->lastSliceBytes = band->bytesWritten;
    band->mbsDone = layer->mbCount;
    p->sliceCounter = 1;
    if (sliceDone != nullptr)
        sliceDone(userData, buffer, job);
    FinishPicture(e, n, 0, true);
    UpsampleForUpperLayer(layer);
    return ZET_H264_ENC_OK;
}

uint32_t ZetH264EstimatePacketOverhead(ZetH264Encoder *e, uint32_t n, uint32_t bandCount, ZetBool splitBySize) {
    const ZetH264EncBanding *b = &e->banding;
    const uint32_t jobs = std::max(bandCount, 1u);
    uint32_t k = bandCount;
    if (splitBySize) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < jobs; ++i)
            sum += b->bands[n][i].lastSliceBytes;
        k = sum / std::max(1u, b->bands[n][0].packetCapacity) + 1;
    }
    const uint32_t t = std::min(e->layers[n].temporalId, (uint32_t)ZET_H264_ENC_TEMPORAL_LEVELS - 1);
    const int64_t packets = (int64_t)b->pictures[n].sliceCounter + k - bandCount;
    return packets > 0 ? (uint32_t)packets * e->packetOverhead[n][t] : 0;
}

void ZetH264EncRebalanceBands(uint32_t *first, uint32_t *last, const ZetTime *elapsed, uint32_t n, uint32_t mbWidth,
                              uint32_t mbHeight) {
    if (n < 2)
        return;
    // Band 1 counts as the faster of two equal bands.
    uint32_t slow = elapsed[0] < elapsed[1] ? 1 : 0;
    uint32_t fast = 1 - slow;
    for (uint32_t k = 2; k < n; ++k) {
        if (elapsed[k] > elapsed[slow])
            slow = k;
        if (elapsed[k] < elapsed[fast])
            fast = k;
    }
    const uint32_t halfRow = mbWidth / 2;
    const uint32_t limit = mbHeight * kBandShare[std::min(n, 8u)] * mbWidth / 100;
    if (!(halfRow < last[slow] - first[slow] && last[fast] - first[fast] < limit && elapsed[slow] > elapsed[fast]))
        return;
    if (fast < slow) {
        last[fast] += halfRow;
        for (uint32_t k = fast + 1; k < slow; ++k) {
            first[k] += halfRow;
            last[k] += halfRow;
        }
        first[slow] += halfRow;
    } else {
        last[slow] -= halfRow;
        for (uint32_t k = slow + 1; k < fast; ++k) {
            first[k] -= halfRow;
            last[k] -= halfRow;
        }
        first[fast] -= halfRow;
    }
}

void ZetH264EncPlanIntraRefresh(const ZetH264MbData *records, uint32_t count, uint32_t period, uint32_t offset,
                                ZetBool refreshOn, uint8_t *due, uint8_t *forced) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t kind = records[i].kind;
        const bool inter = kind == ZET_H264_MB_P_SKIP || kind == ZET_H264_MB_P;
        const bool onGrid = period != 0 && i >= offset && (i - offset) % period == 0;
        const bool wanted = onGrid || (refreshOn && due[i] != 0);
        forced[i] = inter && wanted ? 1 : 0;
        if (inter && wanted)
            due[i] = 0;
    }
}
