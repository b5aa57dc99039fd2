// Slice preparation, the macroblock loops, picture completion and the layer
// record's memory. Preparation and completion run under the decoder lock; the
// loops touch only their own macroblock range, so slices of one picture may
// be decoded at once (a macroblock found decoded ends a slice with 25).
#include "h264/ZetH264SliceDecode.h"

#include <atomic>
#include <cstring>

#include "h264/ZetH264Cabac.h"
#include "h264/ZetH264Cavlc.h"
#include "h264/ZetH264Deblock.h"
#include "h264/ZetH264Decoder.h"
#include "h264/ZetH264Dpb.h"
#include "h264/ZetH264InterLayer.h"
#include "h264/ZetH264IntraPred.h"
#include "h264/ZetH264MvPred.h"
#include "h264/ZetH264SyntaxInternal.h"

#define ZET_H264_DECODE_LOG(...) ZET_LOG_DEBUG(ZetH264DecoderLogCategory(), __VA_ARGS__)

namespace {

// Hands out zeroed memory, so flag and counter arrays start as "nothing decoded". A failed
// allocation gives null, which the callers test. The size is stored nowhere: FreeArray must later
// be given the same count.
template <typename T> T *AllocateArray(ZetAllocator *allocator, size_t count) {
    T *array = (T *)ZetAllocatorAllocate(allocator, count * sizeof(T));
    if (array != nullptr)
        memset((void *)array, 0, count * sizeof(T));
    return array;
}

// The count must be the one the array was allocated with, because the allocator is told the byte
// size again. The pointer is taken by reference and cleared, so freeing twice or freeing an array
// that was never allocated does nothing.
template <typename T> void FreeArray(ZetAllocator *allocator, T *&array, size_t count) {
    if (array != nullptr)
        ZetAllocatorDeallocate(allocator, (void *)array, count * sizeof(T));
    array = nullptr;
}

// Destructs and frees a record the layer owns, and forgets it.
template <typename T, void (*Destruct)(T *)> void FreeRecord(ZetAllocator *allocator, T *&record) {
    if (record == nullptr)
        return;
    // The destructor runs first because it still needs the record's fields; afterwards only the
    // record's own bytes are left to return.
    Destruct(record);
    ZetAllocatorDeallocate(allocator, record, sizeof(T));
    record = nullptr;
}
void FreePicture(ZetAllocator *allocator, ZetH264Picture *&picture) {
    FreeRecord<ZetH264Picture, ZetH264PictureDestruct>(allocator, picture);
}
void FreeDpb(ZetAllocator *allocator, ZetH264Dpb *&dpb) { FreeRecord<ZetH264Dpb, ZetH264DpbDestruct>(allocator, dpb); }

// Allocates the picture record and constructs it in place. A constructor that fails returns null,
// and then the record itself is given back here, so the caller gets either a complete picture or
// null and has nothing to clean up. The wide form is the padded one, used for coefficients and
// residuals.
ZetH264Picture *NewPicture(ZetAllocator *allocator, uint32_t width, uint32_t height, bool wide) {
    ZetH264Picture *picture = (ZetH264Picture *)ZetAllocatorAllocate(allocator, sizeof(ZetH264Picture));
    if (picture == nullptr)
        return nullptr;
    ZetH264Picture *built = wide ? ZetH264PictureConstructPadded(picture, width, height, ZET_FALSE, allocator)
                                 : ZetH264PictureConstruct(picture, width, height, ZET_FALSE, ZET_TRUE, allocator);
    if (built == nullptr)
        ZetAllocatorDeallocate(allocator, picture, sizeof(ZetH264Picture));
    return built;
}

// What a layer owns beside its DPB: records, maps and, with an upper layer, its pictures.
bool AllocatePerLayer(ZetH264SqLyrData *layer) {
    // Needs the sizes from SizeFromSps and the upperLayer link to be set already. On failure it
    // returns false and leaves behind what it did get; the caller must then record the allocated
    // size and call ZetH264SqLyrDataRelease, which frees the partial set.
    ZetAllocator *a = layer->allocator;
    const uint32_t count = layer->mbCount;
    if (layer->upperLayer != nullptr && !ZetH264SqLyrDataAllocateInterLayerPictures(layer))
        return false;
    layer->mbData = AllocateArray<ZetH264MbData>(a, count);
    layer->neighbourTemplate = AllocateArray<uint8_t>(a, count);
    layer->neighbourMap = AllocateArray<uint8_t>(a, count);
    layer->sliceStarts = AllocateArray<uint8_t>(a, count);
    layer->mbDecoded = AllocateArray<uint8_t>(a, count);
    layer->rowDecodedMbs = AllocateArray<uint16_t>(a, layer->mbHeight);
    if (layer->mbData == nullptr || layer->neighbourTemplate == nullptr || layer->neighbourMap == nullptr ||
        layer->sliceStarts == nullptr || layer->mbDecoded == nullptr || layer->rowDecodedMbs == nullptr)
        return false;
    // The template is built once per allocation and stays unchanged. Marking slice starts alters
    // neighbourMap, so each new picture copies the template over the map instead of computing it
    // again.
    ZetH264MbNeighbourMapInit(layer->neighbourTemplate, layer->mbWidth, layer->mbHeight);
    // The DPB's bordered pictures: luma stride width + 64, chroma width / 2 + 32.
    ZetH264MbPositionTableInit(layer->width, layer->height, layer->mbData, (int32_t)layer->width + 64,
                               (int32_t)layer->width / 2 + 32);
    ZetH264MbDataInit(layer->mbData, count);
    return true;
}

// Derives the sizes from the active SPS, taking map units as macroblock rows. With
// pic_width_in_mbs_minus1 = 119 and pic_height_in_map_units_minus1 = 67 it gives 120 x 68
// macroblocks, mbCount 8160 and 1920 x 1088 samples. These sizes are also the counts used for
// freeing, so a layer that holds memory must be released before they change.
void SizeFromSps(ZetH264SqLyrData *layer) {
    layer->mbWidth = (uint16_t)(layer->sps->pic_width_in_mbs_minus1 + 1);
    layer->mbHeight = (uint16_t)(layer->sps->pic_height_in_map_units_minus1 + 1);
    layer->mbCount = (uint32_t)layer->mbWidth * layer->mbHeight;
    layer->width = 16u * layer->mbWidth;
    layer->height = 16u * layer->mbHeight;
    // A full count means "the last picture is complete", so the first slice after an activation
    // opens a new picture rather than continuing one.
    layer->decodedMbCount = layer->mbCount;
}

// Builds a DPB from the layer's current SPS and sizes, or returns null with nothing left
// allocated. It does not touch layer->dpb or the owner flag; storing the result and taking
// ownership are up to the caller.
ZetH264Dpb *NewDpb(const ZetH264SqLyrData *layer) {
    ZetH264Dpb *dpb = (ZetH264Dpb *)ZetAllocatorAllocate(layer->allocator, sizeof(ZetH264Dpb));
    if (dpb == nullptr)
        return nullptr;
    memset(dpb, 0, sizeof *dpb);
    dpb->temporalMode = ZET_H264_TEMPORAL_STANDARD;
    // frame_num wraps at this value: log2_max_frame_num_minus4 = 0 gives 16, and 4 gives 256.
    dpb->maxFrameNum = 1u << (layer->sps->log2_max_frame_num_minus4 + 4);
    if (ZetH264DpbConstruct(dpb, layer->sps->max_num_ref_frames, layer->width, layer->height, ZET_FALSE,
                            layer->allocator) == nullptr) {
        ZetAllocatorDeallocate(layer->allocator, dpb, sizeof(ZetH264Dpb));
        return nullptr;
    }
    return dpb;
}

// Makes the layer look finished without decoding anything, so that its next slice starts a new
// picture. Null is accepted.
void MarkComplete(ZetH264SqLyrData *layer) {
    if (layer != nullptr)
        layer->decodedMbCount = layer->mbCount;
}

// Every record of layer index `index` in the normal list and in each R-list buffer.
template <typename F> void ForEachCopy(ZetH264Decoder *d, uint32_t index, F f) {
    // Visits MaxDRFrames + 1 records. They share one DPB and one set of range tables but have
    // their own macroblock records, so a change to the shared pointers has to reach each of them
    // through this function.
    f(d->sqLyrDataList[index]);
    for (uint32_t b = 0; b < d->cfg.MaxDRFrames; ++b)
        f(d->sqLyrDataRListBuff[b][index]);
}

// The normal list and the R-list count their completed layers separately; any nonzero rList
// selects the second counter.
uint32_t CompletedCount(const ZetH264Decoder *d, uint8_t rList) { return d->completedLayers[rList ? 1 : 0]; }

// Records the macroblock as done after its reconstruction succeeded. The filter settings and slice
// number are stored per macroblock because deblocking runs later, by row or at picture completion,
// when this slice's header may be gone. The header carries half offsets:
// slice_alpha_c0_offset_div2 = -3 is stored as -6.
void MarkDecoded(ZetH264SqLyrData *layer, uint32_t address, const ZetH264SliceHeader &h, uint8_t sliceNumber) {
    ZetH264MbData *mb = &layer->mbData[address];
    // This byte is what the slice loops test to detect a macroblock that was sent twice; the flag
    // in the record below is kept in step with it.
    layer->mbDecoded[address] = 1;
    mb->decoded = 1;
    mb->disableDeblockingFilterIdc = h.disable_deblocking_filter_idc;
    mb->filterOffsetA = (int8_t)(2 * h.slice_alpha_c0_offset_div2);
    mb->filterOffsetB = (int8_t)(2 * h.slice_beta_offset_div2);
    mb->sliceNumber = sliceNumber;
}

// What BeginMb loads of the neighbours: all their motion (and with CABAC the
// increments), only what a skipped macroblock's vector needs, or nothing yet.
enum class NeighbourLoad { kMotion, kMotionCabac, kSkip, kNone };

// Sets the context on the macroblock and loads its neighbours' motion.
ZetH264MbData *BeginMb(ZetH264SqLyrData *layer, ZetH264SliceCtx *c, uint32_t address, NeighbourLoad load) {
    ZetH264MbData *mb = &layer->mbData[address];
    // The records of a picture leave the cache before the next one reaches
    // them: the one two macroblocks ahead is fetched for writing now.
    if (address + 2 < layer->mbCount) {
        const char *ahead = (const char *)&layer->mbData[address + 2];
        // Steps by 64 bytes, one cache line at a time, so a record of 320 bytes takes five
        // fetches. The test above keeps the address inside the array for the last two macroblocks.
        for (size_t k = 0; k < sizeof(ZetH264MbData); k += 64)
            __builtin_prefetch(ahead + k, 1);
    }
    // With recordsResetPerMb the initialisation of the whole array at picture start was skipped,
    // so the record still holds the previous picture's data until this point. The reset has to
    // come before anything is loaded or parsed into it.
    if (layer->recordsResetPerMb)
        ZetH264MbDataInit(mb, 1);
    // Availability comes from the map, which slice starts have already cut, so a neighbour in
    // another slice is not used for prediction here.
    const uint8_t neighbours = layer->neighbourMap[address];
    ZetH264SliceCtxSetMbAddr(c, address, neighbours, layer->mbWidth);
    // The CABAC loop passes kNone in P slices and loads the caches itself once the skip flag is
    // known. Any other use of kNone must also fill mvCache and refCache before predicting a
    // vector.
    switch (load) {
    case NeighbourLoad::kMotion:
        ZetH264LoadNeighbourMotion(mb, neighbours, layer->mbWidth, c->mvCache, c->refCache);
        break;
    case NeighbourLoad::kMotionCabac: ZetH264LoadNeighbourMotionCabac(mb, neighbours, layer->mbWidth, c); break;
    case NeighbourLoad::kSkip:
        ZetH264LoadSkipNeighbourMotion(mb, neighbours, layer->mbWidth, c->mvCache, c->refCache);
        break;
    case NeighbourLoad::kNone: break;
    }
    return mb;
}

// A row is filtered once it and the row below are decoded: intra prediction
// of the row below reads its unfiltered samples, and nothing decoded later
// reads them. Filtering row r reads and changes rows r - 1 and r only.
bool RowReady(ZetH264SqLyrData *layer, uint32_t row) {
    // The count is read atomically because slices on other threads may be adding to the same row.
    // A row is complete when the counts of the slices sharing it add up to mbWidth.
    const auto decoded = [layer](uint32_t r) {
        return std::atomic_ref<uint16_t>(layer->rowDecodedMbs[r]).load() == layer->mbWidth;
    };
    // In a picture of 68 rows, row 10 waits for rows 10 and 11, while row 67 waits only for
    // itself. Row 68 yields false without reading the array, which is what ends the filter loop
    // after the last row.
    return row < layer->mbHeight && decoded(row) && (row + 1u == layer->mbHeight || decoded(row + 1u));
}

// The borders beside macroblock rows first..end - 1, which no later filtering
// changes; above the picture with row 0, below it with the last row.
void PadRows(const ZetH264SqLyrData *layer, uint32_t first, uint32_t end) {
    ZetH264Picture *picture = layer->currentPicture;
    const bool top = first == 0, bottom = end == layer->mbHeight;
    const auto pad = [&](uint8_t *plane, int32_t stride, uint32_t width, uint32_t height, uint32_t lines,
                         uint32_t border) {
        const uint32_t from = first * lines, to = bottom ? height : end * lines;
        ZetH264PadPlane(plane + (ptrdiff_t)from * stride, stride, width, to - from, top ? ZET_TRUE : ZET_FALSE,
                        bottom ? ZET_TRUE : ZET_FALSE, border);
    };
    pad(picture->luma, picture->lumaStride, picture->width, picture->height, 16, ZET_H264_LUMA_BORDER);
    for (uint8_t *chroma : {picture->cb, picture->cr})
        pad(chroma, picture->chromaStride, picture->width / 2, picture->height / 2, 8, ZET_H264_CHROMA_BORDER);
}

// Counts macroblocks a slice decoded in a row, then filters the rows that
// became ready unless another thread is filtering; that thread looks again
// after it lets go (all operations sequentially consistent, so one of the two
// sees the other's count).
void PublishRowMbs(ZetH264SqLyrData *layer, uint32_t row, uint32_t count) {
    // The count must be added before the busy flag is tried. In the other order, a thread could
    // find the flag taken and leave while the filtering thread had already looked and missed the
    // completed row.
    std::atomic_ref<uint16_t>(layer->rowDecodedMbs[row]).fetch_add((uint16_t)count);
    std::atomic_ref<uint8_t> busy(layer->rowDeblockBusy);
    // Only the thread that changes the flag from 0 to 1 filters. Others return at once without
    // waiting, leaving their rows to the thread that holds it.
    while (busy.exchange(1) == 0) {
        // deblockedRows is read and advanced only under the busy flag while slices are being
        // decoded, so it needs no atomic access of its own. The old value is kept to work out
        // which borders became final in this round.
        const uint32_t before = layer->deblockedRows;
        uint32_t r = before;
        for (; RowReady(layer, r); ++r)
            ZetH264DeblockMbRange(layer->currentPicture, layer->mbData, layer->neighbourMap, layer->mbWidth,
                                  r * layer->mbWidth, r * layer->mbWidth + layer->mbWidth - 1,
                                  layer->spatial ? ZET_TRUE : ZET_FALSE);
        layer->deblockedRows = (uint16_t)r;
        // Filtering row r changes the bottom of row r - 1: a row is final once
        // the row below is filtered, the last one once it is.
        const uint32_t finalEnd = r == layer->mbHeight ? r : (r > 0 ? r - 1 : 0);
        // Padding continues where the last round stopped, one row behind the filter. In a picture
        // of 10 rows, going from 3 to 5 filtered rows pads rows 2 and 3; going from 9 to 10 pads
        // rows 8 and 9, since nothing follows the last row.
        const uint32_t finalFirst = before > 0 ? before - 1 : 0;
        if (finalEnd > finalFirst)
            PadRows(layer, finalFirst, finalEnd);
        // Another slice may complete a row after the loop's last look but before this store, and
        // its thread will have found the flag taken. Looking once more after letting go picks up
        // that row; without it the row would wait until another slice publishes or the picture is
        // completed.
        busy.store(0);
        if (!RowReady(layer, r))
            return;
    }
}

// The slice loops' count of decoded macroblocks in the current row.
struct RowProgress {
    // Macroblocks decoded since the last publication, counted locally so that the shared counter
    // is touched about once per row and not once per macroblock.
    uint32_t mbs = 0;
    void Decoded(ZetH264SqLyrData *layer, const ZetH264SliceCtx *c) {
        ++mbs;
        // In a row of 120, a slice ending after column 49 publishes 50 through End, and the one
        // starting at column 50 publishes 70 here; together they make the row complete.
        if (c->mbX + 1 == layer->mbWidth && layer->rowDeblocking) {
            PublishRowMbs(layer, c->mbY, mbs);
            mbs = 0;
        }
    }
    // At the slice's end: its part of the last row.
    void End(ZetH264SqLyrData *layer, const ZetH264SliceCtx *c) {
        // The count is zero when the slice stopped exactly at a row's end, since that row was
        // published already. The context still points at the last macroblock, so mbY names the
        // right row.
        if (mbs != 0 && layer->rowDeblocking)
            PublishRowMbs(layer, c->mbY, mbs);
    }
};

// Fills the record of a skipped P macroblock: one predicted vector for the whole macroblock,
// reference index 0 and no residual. The neighbours' motion must be in mvCache and refCache first.
// The level buffers are not touched, so they must already be zero when the macroblock is
// reconstructed.
void H264SliceDecodeMakeSkip(ZetH264SqLyrData *layer, ZetH264SliceCtx *c, ZetH264MbData *mb, uint32_t address) {
    mb->kind = ZET_H264_MB_P_SKIP;
    mb->mbType = 9;
    mb->residualPredictionFlag = 0;
    mb->transformSize8x8Flag = 0;
    ZetH264MotionVector v;
    ZetH264PredictSkipMotionVector(c->mvCache, c->refCache, layer->neighbourMap[address], &v);
    ZetH264MvFillMacroblock(mb->mv, v);
    memset(mb->refIdxL0, 0, sizeof mb->refIdxL0);
}

// Tells whether slices of this kind carry skipped macroblocks and need a reference list. Both
// slice loops and the preparation rely on the same answer.
bool Predicted(const ZetH264SliceHeader &h) { return h.sliceKind == ZET_H264_SLICE_P || h.sliceKind == ZET_H264_SLICE_EP; }

// The current picture out of the DPB's reference lists and back to free.
void DropPicture(ZetH264SqLyrData *layer) {
    // This comes before the null tests, so that even a layer without a picture or DPB starts
    // afresh with its next slice.
    MarkComplete(layer);
    layer->store_ref_base_pic_flag = 0;
    ZetH264Picture *picture = layer->currentPicture;
    ZetH264Dpb *dpb = layer->dpb;
    if (picture == nullptr || dpb == nullptr)
        return;
    // Closes the gap by moving the later entries down. With A, P, B and P removed, B moves to
    // index 1, the count becomes 2 and index 2 is cleared. The index is not advanced after a
    // removal, because the next entry has just moved into it.
    const auto remove = [picture](ZetH264Picture **list, uint32_t &count) {
        for (uint32_t k = 0; k < count;) {
            if (list[k] == picture) {
                memmove(&list[k], &list[k + 1], (count - k - 1) * sizeof list[0]);
                list[--count] = nullptr;
            } else {
                ++k;
            }
        }
    };
    remove(dpb->shortTerm, dpb->shortTermCount);
    remove(dpb->longTerm, dpb->longTermCount);
    ZetH264PictureUnmark(picture);
    // With the flag cleared, ZetH264SqLyrDataFinishPicture will not hand the dropped picture to
    // reference marking.
    layer->newPicture = 0;
}

// A free picture of the layer's DPB for its frame_num as the current picture,
// with planes nobody else holds; `none` when the DPB has none.
uint32_t TakeDecodingPicture(ZetH264SqLyrData *layer, uint8_t storeBase, uint32_t none, const char *sharedWarning) {
    // Sets layer->currentPicture itself, also to null when the DPB has nothing to give. The caller
    // chooses the status for that case, since preparation and concealment report it differently.
    ZetH264Dpb *dpb = layer->dpb;
    const uint32_t before = dpb->pictureCount;
    ZetH264Picture *picture = ZetH264DpbGetDecodingPicture(dpb, layer->frameNum, layer->nal.nal_ref_idc != 0,
                                                           storeBase ? ZET_TRUE : ZET_FALSE, layer->nal.output_flag);
    if (dpb->pictureCount != before)
        ZET_H264_DECODE_LOG("Image buffer size changed from %u to %u", before, dpb->pictureCount);
    layer->currentPicture = picture;
    layer->borrowed = 0;
    if (picture == nullptr)
        return none;
    // A picture from the DPB may still share its planes with another holder, such as an output
    // frame; writing into them would change that holder's image. Planes of its own are obtained
    // first, and if that fails the layer is left without a picture, so the next slice tries again.
    if (!ZetH264PictureIsWritable(picture)) {
        ZET_LOG_WARNING(ZetH264DecoderLogCategory(), "%s", sharedWarning);
        if (!ZetH264PictureMakeWritable(picture)) {
            layer->currentPicture = nullptr;
            return ZET_H264_STATUS_OUT_OF_MEMORY;
        }
    }
    return ZET_H264_STATUS_OK;
}

// The relation of a layer to its lower layer, set once after each SPS
// activation: as large (quality or coarse-grain: no spatial set-up) or twice
// as wide and high (spatial); anything else is 42.
uint32_t SetUpInterLayer(ZetH264Decoder *d, const ZetH264SqLyrData *layer, uint32_t index, const ZetH264SliceHeader &h) {
    const ZetH264SqLyrData *lower = layer->lowerLayer;
    // The offsets count pairs of luma samples, hence the factor 2. A layer 720 lines high over a
    // lower layer of 368 lines needs a bottom offset of -8: 720 + 16 = 736 = 2 * 368, so it counts
    // as spatial. Signed 64-bit arithmetic keeps negative offsets and results valid.
    const int64_t width = (int64_t)layer->width - 2 * (h.scaled_ref_layer_left_offset + h.scaled_ref_layer_right_offset);
    const int64_t height =
        (int64_t)layer->height - 2 * (h.scaled_ref_layer_top_offset + h.scaled_ref_layer_bottom_offset);
    uint32_t spatial = 0;
    if (width == 2 * (int64_t)lower->width && height == 2 * (int64_t)lower->height) {
        // Width and height must agree on the same relation; twice as wide but equally high is
        // refused.
        spatial = 1;
    } else if (width != lower->width || height != lower->height) {
        ZET_H264_DECODE_LOG("%s", ZetH264GetErrorString(ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY));
        return ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY;
    }
    // The relation is written to the normal and R-list records alike, since either may decode the
    // next picture. The lower layer's size is stored with it, so that slice preparation can notice
    // when that layer has changed size and set up the relation again.
    ForEachCopy(d, index, [spatial, lower](ZetH264SqLyrData *l) {
        l->spatial = spatial;
        l->intraUpsample = spatial ? ZetH264InterLayerIntraPredictMb : nullptr;
        l->relationLowerWidth = lower->width;
        l->relationLowerHeight = lower->height;
    });
    d->interLayerSetupPending = 0;
    return ZET_H264_STATUS_OK;
}

// Once per picture: the lower layer's inter-layer intra source (its intra
// macroblocks, inter-layer deblocked, for a spatial layer; its picture
// otherwise), then every macroblock's mode and motion from the lower layer.
uint32_t PrepareInterLayer(ZetH264SqLyrData *layer) {
    ZetH264SqLyrData *lower = layer->lowerLayer;
    // Prediction needs the lower layer's samples as well as its records; without either, nothing
    // in this layer is prepared.
    if (lower->currentPicture == nullptr || lower->mbData == nullptr)
        return ZET_H264_STATUS_MISSING_BASE_LAYER;
    if (lower->recordsResetPerMb) // it gained this upper layer during its picture
        ZetH264MbDataInitUndecoded(lower->mbData, lower->mbDecoded, lower->mbCount);
    // The lower layer's picture itself is the default source. It is replaced below only for a
    // spatial layer that has not switched the inter-layer filter off (value 1) and whose lower
    // layer has an intraPicture.
    lower->interLayerIntraSource = lower->currentPicture;
    if (layer->spatial && layer->disable_inter_layer_deblocking_filter_idc != 1 && lower->intraPicture != nullptr) {
        // The copy lets the filter work on intra samples without altering the picture that the
        // lower layer still owns. For a concealed lower layer the copy is not remembered as done,
        // so it is taken again at the next preparation.
        if (!lower->intraPicturePrepared) {
            ZetH264CopyIntraMbs(lower->intraPicture, lower->currentPicture, lower->mbData, lower->mbCount);
            lower->intraPicturePrepared = !lower->concealed;
        }
        // Deblocking changes the samples in place, so the flag ensures one pass per picture of the
        // lower layer.
        if (!lower->interLayerDeblocked) {
            ZetH264DeblockReferenceLayerIntra(lower->intraPicture, lower->mbData, lower->mbWidth, lower->neighbourMap,
                                              0, lower->mbCount - 1, layer->disable_inter_layer_deblocking_filter_idc,
                                              2 * layer->inter_layer_slice_alpha_c0_offset_div2,
                                              2 * layer->inter_layer_slice_beta_offset_div2,
                                              lower->spatial ? ZET_TRUE : ZET_FALSE);
            lower->interLayerDeblocked = 1;
        }
        lower->interLayerIntraSource = lower->intraPicture;
    }
    const ZetH264Sps *sps = layer->sps;
    // Fills the macroblock records of this layer, so it must run after they are initialised and
    // before the first macroblock is parsed. The sequence offsets are in pairs of luma samples, so
    // dividing by 8 gives macroblocks: 16 becomes 2, which is 32 samples.
    return ZetH264InterLayerMbPrediction(layer->spatial ? ZET_H264_RELATION_DYADIC : ZET_H264_RELATION_SAME,
                                         layer->mbData, lower->mbData, 0, layer->mbCount,
                                         sps->seq_scaled_ref_layer_right_offset / 8,
                                         sps->seq_scaled_ref_layer_bottom_offset / 8, layer->mbWidth, layer->mbHeight,
                                         lower->mbWidth);
}

// A slice whose PPS, or the SPS that PPS names, was refused fails with that
// refusal (30, 29), one whose set never arrived with 10, before its header is
// read from zeroed slots. The first three fields are the same in both header kinds.
uint32_t CheckParameterSetsReceived(const ZetH264Decoder *d, const ZetH264SqLyrData *layer, const ZetH264SliceCtx *c) {
    // Reads from a copy of the bitstream, so the header parser that follows still starts at the
    // first field.
    ZetBitstream s = c->bitstream;
    zet_h264_syntax::Ue(&s); // first_mb_in_slice
    zet_h264_syntax::Ue(&s); // slice_type
    const uint32_t ppsId = zet_h264_syntax::Ue(&s);
    if (ppsId >= ZET_H264_MAX_PPS)
        return ZET_H264_STATUS_OK; // the header parser refuses it
    const bool svc = layer->nal.dependency_id != 0 || layer->nal.quality_id != 0;
    // The remainder keeps the index inside the state arrays whatever the PPS slot holds. For a PPS
    // that never arrived, the value serves only the log line.
    const uint32_t spsId = d->ppsList[ppsId].seq_parameter_set_id % ZET_H264_MAX_SPS;
    // The SPS state is looked up only through an accepted PPS. If the PPS is absent, the SPS
    // counts as absent too and the default NO_SPS is returned; if it was refused, UNSUPPORTED_PPS
    // takes precedence over anything known about the SPS.
    const ZetH264ParameterSetState ppsState = d->ppsState[ppsId];
    const ZetH264ParameterSetState spsState = ppsState == ZET_H264_PARAMETER_SET_ACCEPTED
                                                  ? (svc ? d->subsetSpsState : d->spsState)[spsId]
                                                  : ZET_H264_PARAMETER_SET_ABSENT;
    uint32_t status = ZET_H264_STATUS_NO_SPS;
    if (ppsState == ZET_H264_PARAMETER_SET_REFUSED) {
        status = ZET_H264_STATUS_UNSUPPORTED_PPS;
    } else if (spsState == ZET_H264_PARAMETER_SET_ACCEPTED) {
        return ZET_H264_STATUS_OK;
    } else if (spsState == ZET_H264_PARAMETER_SET_REFUSED) {
        status = ZET_H264_STATUS_UNSUPPORTED_SPS;
    }
    ZET_H264_DECODE_LOG("%s: pic_parameter_set_id %u, seq_parameter_set_id %u", ZetH264GetErrorString(status), ppsId,
                        spsId);
    return status;
}

// The DPB a record of layer index `index` built (null: none, as for a quality layer).
const ZetH264Dpb *OwnedDpb(ZetH264Decoder *d, uint32_t index) {
    // Copies made by ZetH264SqLyrDataCopyGeometry hold the same pointer with owner 0, so the owner
    // flag is what tells the builder from the sharers.
    const ZetH264Dpb *dpb = nullptr;
    ForEachCopy(d, index, [&dpb](ZetH264SqLyrData *l) {
        if (l->owner && l->dpb != nullptr)
            dpb = l->dpb;
    });
    return dpb;
}

bool IndexOwnsDpb(ZetH264Decoder *d, uint32_t index) { return OwnedDpb(d, index) != nullptr; }

// Before the DPB of layer index `index` is freed: every other record that
// shares it (copies, quality layers above) forgets it, and the picture and
// range tables that came with it, so nothing points into freed memory.
void ForgetDpbOf(ZetH264Decoder *d, uint32_t index) {
    const ZetH264Dpb *dpb = OwnedDpb(d, index);
    if (dpb == nullptr)
        return;
    // All layer indices are searched, not just this one, because a quality layer on top shares the
    // DPB of the layer below.
    for (uint32_t k = 0; k < d->cfg.MaxSLyrs; ++k)
        ForEachCopy(d, k, [dpb](ZetH264SqLyrData *l) {
            // The owner keeps its pointer, as it is the one through which the DPB will be freed.
            // Calling this after the free would be too late: the sharers are found by comparing
            // with the owner's pointer.
            if (l->dpb != dpb || l->owner)
                return;
            l->dpb = nullptr;
            l->currentPicture = nullptr;
            l->borrowed = 0;
            l->interLayerIntraSource = nullptr;
            l->mvRangeHorizontal = nullptr;
            l->mvRangeVertical = nullptr;
        });
}

// A quality layer's SPS gives it its lower layer's size, and the lower
// layer has its memory: 0, else 19 or 42 (logged).
uint32_t CheckQualityGeometry(const ZetH264SqLyrData *layer, uint32_t index) {
    const ZetH264SqLyrData *lower = layer->lowerLayer;
    if (lower == nullptr || lower->dpb == nullptr || lower->allocatedWidth == 0) {
        ZET_H264_DECODE_LOG("%s: quality layer %u without its lower layer",
                            ZetH264GetErrorString(ZET_H264_STATUS_MISSING_BASE_LAYER), index);
        return ZET_H264_STATUS_MISSING_BASE_LAYER;
    }
    // The size is taken from the SPS and not from layer->mbWidth, because the layer may not have
    // been set up for this SPS yet and would still show its former size.
    const uint32_t mbWidth = layer->sps->pic_width_in_mbs_minus1 + 1u;
    const uint32_t mbHeight = layer->sps->pic_height_in_map_units_minus1 + 1u;
    if (lower->mbWidth == mbWidth && lower->mbHeight == mbHeight)
        return ZET_H264_STATUS_OK;
    ZET_H264_DECODE_LOG("%s: quality layer %u of %ux%u macroblocks over %ux%u",
                        ZetH264GetErrorString(ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY), index, mbWidth,
                        mbHeight, lower->mbWidth, lower->mbHeight);
    return ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY;
}

// The layer's role against what it holds: a quality layer shares the DPB
// (and so must have the geometry) of the layer below; any other layer has
// a DPB of its own. 0 when they agree (a quality layer that lost its shared
// DPB takes the lower layer's again), SPS_CHANGED when the layer must be
// set up anew, else the refusal.
uint32_t CheckLayerRole(ZetH264Decoder *d, ZetH264SqLyrData *layer, uint32_t index) {
    const ZetH264SqLyrData *lower = layer->lowerLayer;
    // A layer that was set up as a quality layer holds a shared DPB. When its index now arrives
    // with quality_id 0, no record owns a DPB, so it must be set up anew even though the pointer
    // is not null.
    if (layer->nal.quality_id == 0)
        return layer->dpb != nullptr && IndexOwnsDpb(d, index) ? ZET_H264_STATUS_OK : ZET_H264_STATUS_SPS_CHANGED;
    const uint32_t fits = CheckQualityGeometry(layer, index);
    if (fits != ZET_H264_STATUS_OK)
        return fits;
    // Here the SPS is known to fit the lower layer; what remains is whether the memory held
    // matches. An owned DPB left from a former role, or records of another size, calls for a new
    // set-up.
    if (IndexOwnsDpb(d, index) || lower->mbWidth != layer->mbWidth || lower->mbHeight != layer->mbHeight)
        return ZET_H264_STATUS_SPS_CHANGED;
    // The lower layer has rebuilt its DPB since. Its pointer and range tables are taken over
    // again, and the current picture is forgotten because it belonged to the old DPB; the next
    // slice therefore opens a new picture.
    if (layer->dpb != lower->dpb)
        ForEachCopy(d, index, [lower](ZetH264SqLyrData *l) {
            l->dpb = lower->dpb;
            l->mvRangeHorizontal = lower->mvRangeHorizontal;
            l->mvRangeVertical = lower->mvRangeVertical;
            l->currentPicture = nullptr;
            l->borrowed = 0;
        });
    return ZET_H264_STATUS_OK;
}

// Before layer index `index` takes memory for its SPS with `references`
// reference frames: the SPS within its level (52), a quality layer as large
// as the layer below (19, 42), and the whole decoder within its budget (3).
uint32_t CheckLayerMemory(ZetH264Decoder *d, const ZetH264SqLyrData *layer, uint32_t index, uint32_t references) {
    const ZetH264Sps *sps = layer->sps;
    const uint32_t status = ZetH264SpsCheckLevel(sps);
    if (status != ZET_H264_STATUS_OK)
        return status;
    const uint32_t mbWidth = sps->pic_width_in_mbs_minus1 + 1u, mbHeight = sps->pic_height_in_map_units_minus1 + 1u;
    const bool quality = layer->nal.quality_id > 0;
    if (quality) {
        const uint32_t fits = CheckQualityGeometry(layer, index);
        if (fits != ZET_H264_STATUS_OK)
            return fits;
    }
    // One normal record plus MaxDRFrames R-list records, the same set that ForEachCopy visits.
    const uint32_t copies = d->cfg.MaxDRFrames + 1;
    uint64_t total = 0;
    // Adds up the whole decoder as it would stand afterwards: the layer at `index` with its new
    // size, the others with what they hold now. The old memory of `index` is left out, because the
    // new set replaces it.
    for (uint32_t k = 0; k < d->cfg.MaxSLyrs; ++k) {
        const bool above = k + 1 < d->numSLyrsToDecode;
        const ZetH264SqLyrData *l = d->sqLyrDataList[k];
        if (k == index) {
            // A layer with its own DPB is charged for its references and three more pictures, so 4
            // references count as 7. A quality layer is charged for none, since it shares the
            // lower layer's DPB.
            total += ZetH264LayerBytesEstimate(mbWidth, mbHeight, copies, above ? ZET_TRUE : ZET_FALSE,
                                               quality ? 0 : references + 3);
        } else if (l->allocatedWidth != 0) {
            // For other layers the DPB's actual picture count is used, because it can grow while
            // decoding. Layers that own no DPB add no pictures, so a shared one is counted once.
            const ZetH264Dpb *owned = OwnedDpb(d, k);
            const uint32_t pictures = owned != nullptr ? owned->pictureCount : 0;
            total += ZetH264LayerBytesEstimate(l->mbWidth, l->mbHeight, copies,
                                               above || l->coefficientPicture != nullptr ? ZET_TRUE : ZET_FALSE,
                                               pictures);
        }
    }
    if (total <= d->budget.budget)
        return ZET_H264_STATUS_OK;
    ZET_H264_DECODE_LOG("%s: layer %u of %ux%u macroblocks with %u references takes the decoder to %llu bytes, "
                        "above its budget of %llu",
                        ZetH264GetErrorString(ZET_H264_STATUS_OUT_OF_MEMORY), index, mbWidth, mbHeight, references,
                        (unsigned long long)total, (unsigned long long)d->budget.budget);
    return ZET_H264_STATUS_OUT_OF_MEMORY;
}

// The picture the layer writes into has the layer's size (43 otherwise: nothing is written).
bool PictureFitsLayer(const ZetH264SqLyrData *layer) {
    const ZetH264Picture *p = layer->currentPicture;
    return p != nullptr && p->width == layer->width && p->height == layer->height && layer->mbData != nullptr;
}

} // namespace

// Allocates only the pictures that are missing, so it can be called again after a failure, or for
// a layer that gains an upper layer later. On failure the pictures already made stay with the
// layer and are freed by ZetH264SqLyrDataRelease.
ZetBool ZetH264SqLyrDataAllocateInterLayerPictures(ZetH264SqLyrData *layer) {
    if (layer->coefficientPicture == nullptr)
        layer->coefficientPicture = NewPicture(layer->allocator, layer->width, layer->height, true);
    if (layer->residualPicture == nullptr)
        layer->residualPicture = NewPicture(layer->allocator, layer->width, layer->height, true);
    if (layer->intraPicture == nullptr)
        layer->intraPicture = NewPicture(layer->allocator, layer->width, layer->height, false);
    return layer->coefficientPicture != nullptr && layer->residualPicture != nullptr && layer->intraPicture != nullptr
               ? ZET_TRUE
               : ZET_FALSE;
}

// Frees what the record owns and clears its pointers, so a second call finds nothing to free.
// mbCount, mbHeight and the allocated size must still be those of the allocation. A record without
// an allocator never held memory and is left alone.
void ZetH264SqLyrDataRelease(ZetH264SqLyrData *layer) {
    ZetAllocator *a = layer->allocator;
    if (a == nullptr)
        return;
    FreePicture(a, layer->coefficientPicture);
    FreePicture(a, layer->residualPicture);
    FreePicture(a, layer->intraPicture);
    FreeArray(a, layer->mbData, layer->mbCount);
    FreeArray(a, layer->neighbourTemplate, layer->mbCount);
    FreeArray(a, layer->neighbourMap, layer->mbCount);
    FreeArray(a, layer->sliceStarts, layer->mbCount);
    FreeArray(a, layer->mbDecoded, layer->mbCount);
    FreeArray(a, layer->rowDecodedMbs, layer->mbHeight);
    // What the record built it frees, whatever NAL header it saw last.
    if (layer->owner) {
        FreeDpb(a, layer->dpb);
        FreeArray(a, layer->mvRangeHorizontal, layer->allocatedWidth / 16);
        FreeArray(a, layer->mvRangeVertical, layer->allocatedHeight / 16);
    }
    // For a record that only shares the DPB and range tables, the lines below merely drop the
    // pointers; the owner frees them.
    layer->owner = 0;
    layer->borrowed = 0;
    layer->dpb = nullptr;
    layer->mvRangeHorizontal = nullptr;
    layer->mvRangeVertical = nullptr;
    layer->currentPicture = nullptr;
    layer->interLayerIntraSource = nullptr;
    // Zero width is the sign for "holds no memory" that slice preparation, concealment and the
    // allocation functions test.
    layer->allocatedWidth = 0;
    layer->allocatedHeight = 0;
}

// Sets up the layer for layer->sps, which must be assigned, as must the NAL header and the
// lowerLayer and upperLayer links. Returns the layer, or null with everything released. Old memory
// goes first, while the sizes still match it. Records that share its DPB must have been told by
// ForgetDpbOf beforehand.
ZetH264SqLyrData *ZetH264SqLyrDataAllocate(ZetH264SqLyrData *layer, ZetAllocator *allocator) {
    if (layer->allocatedWidth != 0)
        ZetH264SqLyrDataRelease(layer);
    layer->allocator = allocator;
    SizeFromSps(layer);
    layer->owner = 0;
    layer->newPicture = 1;
    // The allocated size is filled in before releasing because the range tables are freed by it.
    // Left at zero, their sizes would be passed to the allocator as zero.
    const auto fail = [layer]() -> ZetH264SqLyrData * {
        layer->allocatedWidth = layer->width;
        layer->allocatedHeight = layer->height;
        ZetH264SqLyrDataRelease(layer);
        return nullptr;
    };
    if (!AllocatePerLayer(layer))
        return fail();
    // A quality layer refines the pictures of the layer below and so borrows its DPB and range
    // tables. It stays a non-owner, and equal macroblock dimensions are required because both
    // write pictures of the same size.
    if (layer->nal.quality_id > 0) {
        const ZetH264SqLyrData *lower = layer->lowerLayer;
        if (lower == nullptr || lower->dpb == nullptr || lower->mbWidth != layer->mbWidth ||
            lower->mbHeight != layer->mbHeight)
            return fail();
        layer->dpb = lower->dpb;
        layer->mvRangeHorizontal = lower->mvRangeHorizontal;
        layer->mvRangeVertical = lower->mvRangeVertical;
    } else if ((layer->dpb = NewDpb(layer)) != nullptr) {
        // Set as soon as the DPB exists, so that a failure in the range tables below still frees
        // it.
        layer->owner = 1;
    } else {
        return fail();
    }
    if (layer->owner) {
        // One entry per macroblock column and one per row, so their sizes are the allocated width
        // and height divided by 16, as the release computes them.
        layer->mvRangeHorizontal = AllocateArray<ZetH264MvRange>(allocator, layer->mbWidth);
        layer->mvRangeVertical = AllocateArray<ZetH264MvRange>(allocator, layer->mbHeight);
        if (layer->mvRangeHorizontal == nullptr || layer->mvRangeVertical == nullptr)
            return fail();
        ZetH264MvRangeInit(layer->width, layer->height, layer->mvRangeHorizontal, layer->mvRangeVertical);
    }
    layer->allocatedWidth = layer->width;
    layer->allocatedHeight = layer->height;
    return layer;
}

// Gives another record of the same layer index its own macroblock records and maps while sharing
// the source's DPB and range tables. The source must outlive this use or be followed by
// ForgetDpbOf. Returns null, with the destination released, when memory runs out.
ZetH264SqLyrData *ZetH264SqLyrDataCopyGeometry(ZetH264SqLyrData *destination, const ZetH264SqLyrData *source) {
    if (destination->allocatedWidth != 0)
        ZetH264SqLyrDataRelease(destination);
    // The SPS has to be copied before SizeFromSps reads it; the relation to the lower layer is
    // copied too, so the copy predicts in the same way as the source.
    destination->nal = source->nal;
    destination->sps = source->sps;
    destination->pps = source->pps;
    destination->spatial = source->spatial;
    destination->intraUpsample = source->intraUpsample;
    destination->activeMaxNumRefFrames = source->activeMaxNumRefFrames;
    destination->activeLog2MaxFrameNumMinus4 = source->activeLog2MaxFrameNumMinus4;
    if (destination->allocator == nullptr)
        destination->allocator = source->allocator;
    SizeFromSps(destination);
    // Not the owner, so releasing the copy leaves the shared DPB in place. On the failure path
    // below, the DPB pointer has not been taken over yet.
    destination->owner = 0;
    destination->newPicture = 1;
    if (!AllocatePerLayer(destination)) {
        destination->allocatedWidth = destination->width;
        destination->allocatedHeight = destination->height;
        ZetH264SqLyrDataRelease(destination);
        return nullptr;
    }
    destination->dpb = source->dpb;
    destination->mvRangeHorizontal = source->mvRangeHorizontal;
    destination->mvRangeVertical = source->mvRangeVertical;
    destination->allocatedWidth = destination->width;
    destination->allocatedHeight = destination->height;
    return destination;
}

// Walks from the given layer down to the lowest. Each layer visited gets its missing deblocking,
// its borders and its reference marking, in that order, because later pictures predict from
// filtered samples and padded borders. A lower layer's picture is filtered only on request
// (fullReconstruction), but it can still be marked.
void ZetH264SqLyrDataFinishPicture(ZetH264SqLyrData *layer, ZetBool fullReconstruction, ZetBool deferred,
                                   ZetBool keep) {
    for (ZetH264SqLyrData *l = layer; l != nullptr;) {
        ZetH264Picture *picture = l->currentPicture;
        // Every row filtered by the slices: every record was decoded, none to reset.
        const bool allRowsFiltered = l->rowDeblocking && l->deblockedRows == l->mbHeight;
        // Records that no slice reached still hold the previous picture's data, and deblocking
        // below reads the whole array. When all rows were filtered, each record was decoded and
        // the pass can be skipped.
        if (l->recordsResetPerMb && l->mbData != nullptr && !allRowsFiltered)
            ZetH264MbDataInitUndecoded(l->mbData, l->mbDecoded, l->mbCount);
        if (picture != nullptr && (l->upperLayer == nullptr || fullReconstruction)) {
            bool padded = allRowsFiltered; // row by row, unless the second pass changes samples
            // A lower layer that received 50 of 99 macroblocks is left unfiltered and only padded.
            // A count of 0 or a full count does not fall under this, nor does the top layer.
            const bool partly = l->upperLayer != nullptr && l->decodedMbCount != 0 && l->decodedMbCount != l->mbCount;
            if (!partly) {
                // Rows the slices filtered come first in address order.
                const uint32_t first = l->rowDeblocking ? (uint32_t)l->deblockedRows * l->mbWidth : 0;
                // With 20 rows of 120 macroblocks already filtered by the slices, filtering starts
                // at macroblock 2400. Starting at 0 would filter those rows twice and change their
                // samples.
                if (first < l->mbCount)
                    ZetH264DeblockMbRange(picture, l->mbData, l->neighbourMap, l->mbWidth, first, l->mbCount - 1,
                                          l->spatial ? ZET_TRUE : ZET_FALSE);
                const uint8_t idc = l->mbData[0].disableDeblockingFilterIdc;
                // The setting of macroblock 0 stands for the whole picture; the values 3 and 6 ask
                // for a second pass. The flag limits it to once per picture even if completion
                // runs again.
                if (!keep && (idc == 3 || idc == 6) && !l->secondDeblockingDone) {
                    ZetH264DeblockSecondPass(picture, l->mbData, l->neighbourMap, l->mbWidth, l->mbCount,
                                             l->spatial ? ZET_TRUE : ZET_FALSE);
                    l->secondDeblockingDone = 1;
                    // The second pass changed samples whose borders were already copied row by
                    // row, so the borders must be made again.
                    padded = false;
                }
            }
            if (!padded)
                ZetH264PicturePadBorders(picture);
        }
        // A picture is handed to reference marking once.
        if (picture != nullptr && l->dpb != nullptr && l->nal.nal_ref_idc != 0 && !deferred && l->newPicture) {
            ZetH264DpbMarkDecodedPicture(l->dpb, &l->refPicHandling, picture, ZET_TRUE, keep, ZET_FALSE);
            // Marking the same picture twice would move the reference window twice; the next new
            // picture sets the flag again.
            l->newPicture = 0;
        }
        // Quality layers refine their base quality layer's picture in place, so one visit covers
        // the whole group. With layers 0 and 1 (quality 0, 1) under 2 and 3 (quality 0, 1),
        // starting at 3 visits 3 and then 1, and stops.
        ZetH264SqLyrData *base = l;
        while (base->nal.quality_id > 0 && base->lowerLayer != nullptr)
            base = base->lowerLayer;
        l = base->lowerLayer;
    }
}

// Zeroes the levels and DC blocks of one macroblock. Reconstruction reads them for skipped and
// base-mode macroblocks too, so whatever an earlier macroblock wrote must be gone.
void ZetH264SliceCtxClearMbState(ZetH264SliceCtx *c) {
    memset(c->coeffLuma, 0, sizeof c->coeffLuma);
    memset(c->coeffCb, 0, sizeof c->coeffCb);
    memset(c->coeffCr, 0, sizeof c->coeffCr);
    memset(c->coeffLumaDc, 0, sizeof c->coeffLumaDc);
    memset(c->coeffCbDc, 0, sizeof c->coeffCbDc);
    memset(c->coeffCrDc, 0, sizeof c->coeffCrDc);
}

// Parses the slice header and brings the layer into the state the macroblock loops expect. The
// order matters: parameter sets, role and memory, relation to the lower layer, a new picture if
// one begins, then reference list and slice start. It changes state shared by slices, so it must
// run under the decoder lock. On success the context holds its own copy of what the loops need
// from the header and reference list.
uint32_t ZetGetReadyToDecodeSlice(ZetH264Decoder *d, ZetH264SqLyrData *layer, uint32_t index, ZetH264SliceCtx *c,
                                  uint8_t rList) {
    memset(&c->sliceHeader, 0, sizeof c->sliceHeader);
    uint32_t status = CheckParameterSetsReceived(d, layer, c);
    if (status != ZET_H264_STATUS_OK)
        return status;
    uint32_t bits = 0;
    const bool svc = layer->nal.dependency_id != 0 || layer->nal.quality_id != 0;
    status = svc ? ZetGetSliceHeaderSvc(d->subsetSpsList, d->ppsList, layer, c, &bits)
                 : ZetGetSliceHeaderAvc(d->spsList, d->ppsList, layer, c, &bits);
    // Only a layer that already has memory can disagree with its role. SPS_CHANGED from here leads
    // to the same new set-up as a changed SPS.
    if (status == ZET_H264_STATUS_OK && layer->allocatedWidth != 0)
        status = CheckLayerRole(d, layer, index);
    const ZetH264SliceHeader &h = c->sliceHeader;
    const bool idr = layer->nal.nal_unit_type == ZET_H264_NAL_IDR_SLICE || layer->nal.idr_flag;
    // Tested before any activation, so an IDR picture with predicted slices costs no allocation
    // and leaves the layer's memory as it was.
    if ((status == ZET_H264_STATUS_OK || status == ZET_H264_STATUS_SPS_CHANGED) && idr &&
        h.sliceKind != ZET_H264_SLICE_I && h.sliceKind != ZET_H264_SLICE_EI) {
        ZET_H264_DECODE_LOG("%s: an IDR frame consists of unsupported slice type %d",
                            ZetH264GetErrorString(ZET_H264_STATUS_UNSUPPORTED_SLICE_TYPE), h.sliceKind);
        return ZET_H264_STATUS_UNSUPPORTED_SLICE_TYPE;
    }
    const uint8_t completed = (uint8_t)CompletedCount(d, rList);
    if (status == ZET_H264_STATUS_SPS_CHANGED) {
        // A new SPS replaces the DPB and with it the references, which later non-IDR pictures
        // would still need.
        if (!idr) {
            ZET_H264_DECODE_LOG("%s", ZetH264GetErrorString(ZET_H264_STATUS_SPS_CHANGE_OUTSIDE_IDR));
            return ZET_H264_STATUS_SPS_CHANGE_OUTSIDE_IDR;
        }
        // Computed in 64 bits directly from the SPS, since layer->mbCount still describes the old
        // size.
        const uint64_t mbs = (uint64_t)(layer->sps->pic_width_in_mbs_minus1 + 1u) *
                             (uint64_t)(layer->sps->pic_height_in_map_units_minus1 + 1u);
        // Nothing is allocated for an SPS refused here; the layer keeps what
        // it had but not the SPS, so its next slice activates again.
        if (mbs > ZET_H264_DECODER_MAX_MBS) {
            layer->sps = nullptr;
            ZET_H264_DECODE_LOG("%s", ZetH264GetErrorString(ZET_H264_STATUS_UNSUPPORTED_RESOLUTION));
            return ZET_H264_STATUS_UNSUPPORTED_RESOLUTION;
        }
        const uint32_t fits = CheckLayerMemory(d, layer, index, layer->sps->max_num_ref_frames);
        if (fits != ZET_H264_STATUS_OK) {
            // As with a refused resolution, the SPS is forgotten so that the next slice goes
            // through activation again.
            layer->sps = nullptr;
            return fits;
        }
        d->interLayerSetupPending = 1;
        // Must come before the allocation, which frees the old DPB as its first step while other
        // records may still point to it.
        ForgetDpbOf(d, index);
        if (ZetH264SqLyrDataAllocate(layer, d->allocator) == nullptr) {
            // No record of this index may keep an SPS it has no memory for,
            // nor the tables of the freed owner.
            ForEachCopy(d, index, [](ZetH264SqLyrData *l) {
                if (l->allocatedWidth != 0)
                    ZetH264SqLyrDataRelease(l);
                l->sps = nullptr;
            });
            ZET_H264_DECODE_LOG("%s: sLyrData", ZetH264GetErrorString(ZET_H264_STATUS_OUT_OF_MEMORY));
            return ZET_H264_STATUS_OUT_OF_MEMORY;
        }
        if (layer->allocatedWidth == 0 || layer->allocatedHeight == 0)
            return ZET_H264_STATUS_EMPTY_LAYER;
        uint32_t failed = 0;
        ForEachCopy(d, index, [&](ZetH264SqLyrData *copy) {
            // `layer` may itself be one of the R-list records, so it is skipped wherever it turns
            // up; copying it onto itself would release it first.
            if (copy == layer || failed)
                return;
            if (ZetH264SqLyrDataCopyGeometry(copy, layer) == nullptr) {
                ZET_H264_DECODE_LOG("%s: x->sqLyrDataList[%d]", ZetH264GetErrorString(ZET_H264_STATUS_OUT_OF_MEMORY),
                                    (int)index);
                failed = 1;
            }
        });
        if (failed) {
            // One failed copy undoes the whole index. Keeping the successful ones would leave
            // records whose shared DPB went with the owner.
            ForEachCopy(d, index, [](ZetH264SqLyrData *l) {
                if (l->allocatedWidth != 0)
                    ZetH264SqLyrDataRelease(l);
                l->sps = nullptr;
            });
            return ZET_H264_STATUS_OUT_OF_MEMORY;
        }
        // Nothing of this access unit is complete yet, so pictures the layers above still have
        // open belong to an earlier one. They are closed, and their next slices start anew.
        if (completed == 0)
            for (uint32_t k = 1; k < d->cfg.MaxSLyrs; ++k)
                ForEachCopy(d, k, [](ZetH264SqLyrData *l) { MarkComplete(l); });
    } else {
        if (status == ZET_H264_STATUS_OK && (layer->allocatedWidth == 0 || h.first_mb_in_slice >= layer->mbCount))
            status = ZET_H264_STATUS_INVALID_SLICE_HEADER;
        if (status != ZET_H264_STATUS_OK) {
            ZET_H264_DECODE_LOG("%s", ZetH264GetErrorString(status));
            return status;
        }
        // The picture size is unchanged but the SPS asks for more references than the DPB was
        // built for, for example 4 where it holds 2. Only the DPB is replaced, and only at an IDR
        // picture, where no older reference is needed.
        if (layer->dpb->maxReferences < layer->sps->max_num_ref_frames) {
            if (!idr)
                return ZET_H264_STATUS_SPS_CHANGE_OUTSIDE_IDR;
            layer->newPicture = 1;
            if (layer->nal.quality_id != 0) {
                ZET_H264_DECODE_LOG("Trying to process an MGS enhancement layer without its base layer");
                return ZET_H264_STATUS_GENERAL_ERROR;
            }
            const uint32_t fits = CheckLayerMemory(d, layer, index, layer->sps->max_num_ref_frames);
            if (fits != ZET_H264_STATUS_OK)
                return fits;
            // The new DPB is built before the old one is given up, so a failure here leaves the
            // layer with a working DPB.
            ZetH264Dpb *dpb = NewDpb(layer);
            if (dpb == nullptr) {
                ZET_H264_DECODE_LOG("Failed to construct frame list");
                return ZET_H264_STATUS_GENERAL_ERROR;
            }
            // The records that share the old DPB forget it before it is freed; afterwards the
            // copies of this index receive the new one. Quality layers above take it over in
            // CheckLayerRole when their next slice arrives.
            ForgetDpbOf(d, index);
            FreeDpb(layer->allocator, layer->dpb);
            layer->currentPicture = nullptr;
            ForEachCopy(d, index, [dpb](ZetH264SqLyrData *l) {
                l->dpb = dpb;
                l->currentPicture = nullptr;
            });
        } else {
            // The SPS may change the frame_num range without needing new memory, so the wrap value
            // is refreshed with each slice.
            layer->dpb->maxFrameNum = 1u << (layer->sps->log2_max_frame_num_minus4 + 4);
        }
    }
    const bool interLayer = layer->lowerLayer != nullptr && !layer->nal.no_inter_layer_pred_flag;
    // Set up again whenever the lower layer is no longer the size it was set up against.
    if (interLayer && (d->interLayerSetupPending || layer->relationLowerWidth != layer->lowerLayer->width ||
                       layer->relationLowerHeight != layer->lowerLayer->height)) {
        const uint32_t setUp = SetUpInterLayer(d, layer, index, h);
        if (setUp != ZET_H264_STATUS_OK)
            return setUp;
    }
    // Repeated here because after an activation mbCount is new, and the earlier test ran only on
    // the path without one. The loops read mbDecoded at this address without checking it again.
    if (h.first_mb_in_slice >= layer->mbCount) {
        ZET_H264_DECODE_LOG("%s: first_mb_in_slice is greater than total number of MBs",
                            ZetH264GetErrorString(ZET_H264_STATUS_INVALID_SLICE_HEADER));
        return ZET_H264_STATUS_INVALID_SLICE_HEADER;
    }
    ZetH264Dpb *dpb = layer->dpb;
    // A new picture starts when the last one is complete, when frame_num differs, or when there is
    // none. Otherwise the slice continues the current picture, and the maps, flags and counters
    // below must be left alone.
    if (layer->decodedMbCount >= layer->mbCount || h.frame_num != layer->frameNum || layer->currentPicture == nullptr) {
        layer->frameNum = h.frame_num;
        layer->decodedMbCount = 0;
        layer->concealed = 0;
        layer->newPicture = 1;
        // These flags each guard work done once per picture: the intra copy, the inter-layer
        // filter and the second deblocking pass.
        layer->intraPicturePrepared = layer->interLayerDeblocked = layer->secondDeblockingDone = 0;
        layer->sliceCounter = 0;
        if (idr && layer->sps->frame_cropping_flag)
            ZetH264DpbSetCrop(dpb, layer->sps->frame_crop_top_offset, layer->sps->frame_crop_bottom_offset,
                              layer->sps->frame_crop_left_offset, layer->sps->frame_crop_right_offset);
        // For the first layer of an access unit, the active layers above are closed. On the
        // R-list, a reference that a DPB kept for an earlier delayed picture is also released.
        if (completed == 0)
            for (uint32_t k = 0; k < d->cfg.MaxSLyrs; ++k) {
                ZetH264SqLyrData *l = d->activeList[k];
                if (rList && l->dpb != nullptr)
                    ZetH264DpbReleaseKeptReference(l->dpb);
                if (k != 0)
                    MarkComplete(l);
            }
        // A record of 320 bytes per macroblock: a layer whose records only its
        // own slices read resets each as its macroblock begins, while it is in cache.
        layer->recordsResetPerMb = layer->lowerLayer == nullptr && layer->upperLayer == nullptr;
        // Cleared as a whole even when the records are not: the duplicate test in the loops and
        // the later reset of undecoded records both depend on it.
        memset(layer->mbDecoded, 0, layer->mbCount);
        // With layers above or below, records may be read before this layer decodes them, so they
        // are all reset now. This has to precede PrepareInterLayer, which writes predictions into
        // them.
        if (!layer->recordsResetPerMb)
            ZetH264MbDataInit(layer->mbData, layer->mbCount);
        if (interLayer) {
            const uint32_t predicted = PrepareInterLayer(layer);
            if (predicted != ZET_H264_STATUS_OK)
                return predicted;
        }
        if (layer->nal.quality_id > 0 && !layer->store_ref_base_pic_flag && layer->lowerLayer != nullptr) {
            // A quality layer refines its base quality layer's picture in place.
            layer->currentPicture = layer->lowerLayer->currentPicture;
            // Marks that the picture belongs to the layer below, from whose DPB it came.
            layer->borrowed = 1;
            if (layer->currentPicture == nullptr)
                return ZET_H264_STATUS_NO_FREE_PICTURE;
        } else {
            const uint32_t taken =
                TakeDecodingPicture(layer, layer->store_ref_base_pic_flag && layer->nal.quality_id == 0,
                                    ZET_H264_STATUS_NO_FREE_PICTURE,
                                    "Image buffer is not exclusive; memory being reallocated for reconstructed image");
            if (taken != ZET_H264_STATUS_OK)
                return taken;
        }
        if (layer->upperLayer != nullptr && layer->coefficientPicture != nullptr) {
            // The levels of the previous picture are cleared from the luma plane and both chroma
            // planes, so a macroblock that stores none reads as zero.
            ZetH264Picture *levels = layer->coefficientPicture;
            memset(levels->wideBuffers[0], 0, levels->wideLumaBytes);
            memset(levels->wideBuffers[4], 0, levels->wideChromaBytes);
            memset(levels->wideBuffers[5], 0, levels->wideChromaBytes);
        }
        // Undoes the slice cuts made in the last picture; this picture's slices will make their
        // own.
        memcpy(layer->neighbourMap, layer->neighbourTemplate, layer->mbCount);
        memset(layer->sliceStarts, 0, layer->mbCount);
        // Only without layers above: one that arrives would read this
        // picture's samples unfiltered.
        layer->rowDeblocking = d->cfg.MaxSLyrs == 1 && layer->recordsResetPerMb;
        layer->deblockedRows = 0;
        // The atomic row counts start from zero together with deblockedRows. This is done during
        // preparation, before a slice of the new picture can publish to them.
        memset(layer->rowDecodedMbs, 0, layer->mbHeight * sizeof layer->rowDecodedMbs[0]);
    } else if (layer->decodedMbCount == 0 && layer->concealed) {
        // Concealed before its first slice came: the slice's own inter-layer fields decide.
        if (interLayer) {
            const uint32_t predicted = PrepareInterLayer(layer);
            if (predicted != ZET_H264_STATUS_OK)
                return predicted;
        }
        layer->concealed = 0;
    }
    if (!PictureFitsLayer(layer)) {
        ZET_H264_DECODE_LOG("%s: the picture of layer %u is not %ux%u",
                            ZetH264GetErrorString(ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY), index,
                            layer->width, layer->height);
        return ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY;
    }
    status = ZET_H264_STATUS_OK;
    if (Predicted(h)) {
        // A quality layer builds no list of its own: it shares the DPB with its base quality layer
        // and takes the list that layer left there.
        if (layer->nal.quality_id == 0) {
            layer->refPicHandling.num_ref_idx_l0_active_minus1 = h.num_ref_idx_l0_active_minus1;
            const int32_t built = ZetH264DpbBuildReferenceList(
                dpb, &layer->refPicHandling, layer->currentPicture, h.frame_num, 0, rList ? ZET_TRUE : ZET_FALSE,
                layer->sps->gaps_in_frame_num_value_allowed_flag ? ZET_TRUE : ZET_FALSE, ZET_FALSE, ZET_FALSE,
                layer->nal.use_ref_base_pic_flag ? ZET_TRUE : ZET_FALSE);
            if (built != ZET_H264_DPB_OK) {
                ZET_H264_DECODE_LOG("%s", ZetH264GetErrorString((uint32_t)built));
                return (uint32_t)built;
            }
            // A delayed R picture that is not at the start must predict from the reference kept
            // for it, which is exchanged into the list just built.
            if (rList && !d->rAtStart) {
                const int32_t kept = ZetH264DpbUseKeptReference(dpb);
                if (kept != ZET_H264_DPB_OK) {
                    ZET_H264_DECODE_LOG("In delayed SR decoding, frame list is corrupt");
                    return (uint32_t)kept;
                }
            }
        }
    } else if (!idr && layer->nal.quality_id == 0 && layer->decodedMbCount == 0 && layer->newPicture) {
        // A predicted slice handles missing frame numbers while its list is built. An intra slice
        // builds none, so the gap is filled here, once, before the picture's first macroblock. A
        // failure is returned only after the slice context has been completed.
        status = (uint32_t)ZetH264DpbFillFrameNumGap(dpb, layer->currentPicture);
    }
    // The context gets its own copy because preparing the next slice rebuilds dpb->list0 while
    // this slice may still be decoding.
    memcpy(c->refPicList[0], dpb->list0, sizeof dpb->list0);
    memset(c->refPicList[1], 0, sizeof c->refPicList[1]);
    c->refPicCount[0] = dpb->list0Size;
    c->refPicCount[1] = 0;
    // Cuts the neighbour map at the slice's first macroblock, so that prediction does not reach
    // into the slice before it. It must follow the copy of the template, which would erase the
    // cut.
    ZetH264MarkSliceStart(layer->neighbourMap, layer->sliceStarts, h.first_mb_in_slice, layer->mbWidth,
                          layer->mbCount);
    // Numbered here, not when decoded: slices decoded at once must not share a number.
    c->sliceNumber = layer->sliceCounter++;
    c->codecVersion = d->codecVersion;
    // Single-loop only when the reference layer's intra macroblocks stand alone (constrained intra prediction).
    const ZetH264SqLyrData *reference = layer->lowerLayer != nullptr ? layer->lowerLayer : layer;
    c->singleLoop = (d->cfg.DecLoopMode == ZET_H264_LOOP_SINGLE ||
                     (d->cfg.DecLoopMode == ZET_H264_LOOP_SINGLE_EXCEPT_R && !rList)) &&
                    reference->pps != nullptr && reference->pps->constrained_intra_pred_flag &&
                    !layer->store_ref_base_pic_flag;
    return status;
}

namespace {

// After a coded macroblock of a single layer: only the level blocks its parse
// wrote are cleared (the 8x8 quadrants its pattern codes, the DC blocks, the
// chroma AC blocks), the others are still zero. I_PCM fills them all.
void ClearParsedLevels(ZetH264SliceCtx *c, const ZetH264MbData *mb) {
    // An I_PCM macroblock has no coded block pattern to go by, so the pattern left in the context
    // cannot be used.
    if (mb->kind == ZET_H264_MB_I_PCM) {
        ZetH264SliceCtxClearMbState(c);
        return;
    }
    for (uint32_t q = 0; q < 4; ++q)
        if (c->cbpLuma >> q & 1) {
            // The luma levels lie in rows of 16. Quadrant 3 starts at 8 * 16 + 8 = 136, which is
            // row 8, column 8; eight values are then cleared in each of eight rows.
            int16_t *quadrant = c->coeffLuma + 8 * 16 * (q >> 1) + 8 * (q & 1);
            for (uint32_t y = 0; y < 8; ++y)
                memset(quadrant + 16 * y, 0, 8 * sizeof(int16_t));
        }
    if (mb->kind == ZET_H264_MB_INTRA_16X16)
        memset(c->coeffLumaDc, 0, sizeof c->coeffLumaDc);
    // Chroma pattern 1 means DC levels only and 2 means DC and AC, so the DC blocks are cleared
    // for both values.
    if (c->cbpChroma != 0) {
        memset(c->coeffCbDc, 0, sizeof c->coeffCbDc);
        memset(c->coeffCrDc, 0, sizeof c->coeffCrDc);
    }
    if (c->cbpChroma == 2) {
        memset(c->coeffCb, 0, sizeof c->coeffCb);
        memset(c->coeffCr, 0, sizeof c->coeffCr);
    }
}

} // namespace

// Decodes a CAVLC slice from its first macroblock to the end of its data. It expects a prepared
// context and touches only its own macroblocks, apart from the row counters. On an error it
// returns at once with decodedMbs at 0; rows already published stay filtered, and the unfinished
// one is left to picture completion.
uint32_t ZetH264DecodeSliceMbsCavlc(ZetH264SqLyrData *layer, ZetH264SliceCtx *c, uint32_t singleLoop) {
    const ZetH264SliceHeader &h = c->sliceHeader;
    ZetBitstream *s = &c->bitstream;
    const uint32_t total = layer->mbCount, first = h.first_mb_in_slice;
    const bool predicted = Predicted(h);
    uint32_t address = first;
    c->decodedMbs = 0;
    bool more = true;
    bool levelsClear = false; // skipped macroblocks leave the level buffers as they were
    // The levels of a single layer stay in the context, written only by the parse.
    const bool singleLayer = layer->lowerLayer == nullptr && layer->upperLayer == nullptr;
    const ZetH264MbData *parsed = nullptr; // the last coded macroblock
    RowProgress rows;
    do {
        if (!levelsClear) {
            // Before the first coded macroblock the buffers may hold anything from an earlier
            // slice, so they are cleared completely once. After that only the blocks the last
            // parse wrote need it.
            if (singleLayer && parsed != nullptr)
                ClearParsedLevels(c, parsed);
            else
                ZetH264SliceCtxClearMbState(c);
        }
        levelsClear = true;
        if (predicted) {
            uint32_t run = 0;
            ZetH264BitReaderGetUe32(s, &run);
            // Asked right after the run, because a slice may end with skipped macroblocks and no
            // coded one after them.
            more = ZetH264MoreRbspData(s);
            // With 99 macroblocks, a run of 10 at address 95 would end at 105 and is refused
            // before anything is written. The 64-bit sum keeps a huge run from wrapping round to a
            // small address.
            if ((uint64_t)address + run > total)
                return ZET_H264_STATUS_INVALID_BITSTREAM;
            for (uint32_t i = 0; i < run; ++i, ++address) {
                if (layer->mbDecoded[address])
                    return ZET_H264_STATUS_DUPLICATE_SLICE;
                ZetH264MbData *mb = BeginMb(layer, c, address, NeighbourLoad::kSkip);
                H264SliceDecodeMakeSkip(layer, c, mb, address);
                const uint32_t status = ZetH264ReconstructMb(c, layer, address, singleLoop);
                if (status != ZET_H264_STATUS_OK)
                    return status;
                MarkDecoded(layer, address, h, c->sliceNumber);
                rows.Decoded(layer, c);
            }
            // The run may have reached the end of the picture or of the data; in both cases there
            // is no coded macroblock to parse.
            if (address >= total || !more)
                break;
        }
        if (layer->mbDecoded[address])
            return ZET_H264_STATUS_DUPLICATE_SLICE;
        parsed = BeginMb(layer, c, address, NeighbourLoad::kMotion);
        // Set before the parse, which may write levels; the next pass then clears them.
        levelsClear = false;
        if (ZetGetMbDataCavlc(layer, c, address, singleLoop) == 0)
            return ZET_H264_STATUS_INVALID_BITSTREAM;
        const uint32_t status = ZetH264ReconstructMb(c, layer, address, singleLoop);
        if (status != ZET_H264_STATUS_OK)
            return status;
        MarkDecoded(layer, address, h, c->sliceNumber);
        rows.Decoded(layer, c);
        ++address;
        more = ZetH264MoreRbspData(s);
    } while (more && address < total);
    // The last row is often incomplete for this slice; its share is published so that the slice
    // decoding the rest can complete the row.
    rows.End(layer, c);
    ZetH264BitReaderSkipTrailingBits(s);
    c->decodedMbs = address - first;
    return ZET_H264_STATUS_OK;
}

// Decodes a CABAC slice with the same contract as the CAVLC loop. The differences are that
// skipping is a flag per macroblock instead of a run, and that the end comes from a terminating
// bin. Decoding the skip flag needs the neighbours' records, so a macroblock is begun before it is
// known to be skipped.
uint32_t ZetH264DecodeSliceMbsCabac(ZetH264SqLyrData *layer, ZetH264SliceCtx *c, uint32_t singleLoop) {
    const ZetH264SliceHeader &h = c->sliceHeader;
    ZetBitstream *s = &c->bitstream;
    const uint32_t total = layer->mbCount, first = h.first_mb_in_slice;
    c->decodedMbs = 0;
    memset(c->rbsp + s->bytesLeft, 0, 4); // the filler behind the RBSP has room for this
    // The arithmetic data starts on a byte boundary: at bit offset 3, five bits are dropped. The
    // engine must be initialised after this.
    if (s->bitOffset != 0)
        ZetH264BitReaderGetBits(s, 8 - s->bitOffset); // cabac_alignment_one_bit
    ZetH264CabacInitEngine(&c->cabacEngine, s);
    // The context states depend on the slice kind, its QP and cabac_init_idc, so each slice starts
    // from fresh ones and can be decoded independently.
    if (!ZetH264CabacInitContexts(c->cabacContexts, h.sliceKind, c->sliceQp, h.cabac_init_idc)) {
        ZET_H264_DECODE_LOG("%s: cabac_init_idc %u is not supported",
                            ZetH264GetErrorString(ZET_H264_STATUS_INVALID_BITSTREAM), h.cabac_init_idc);
        return ZET_H264_STATUS_INVALID_BITSTREAM;
    }
    const bool predicted = Predicted(h);
    uint32_t address = first;
    bool levelsClear = false; // a skipped macroblock leaves the level buffers as they were
    RowProgress rows;
    for (;;) {
        // Here the buffers are cleared completely after each coded macroblock; following skipped
        // ones keep them zero and need no clearing.
        if (!levelsClear)
            ZetH264SliceCtxClearMbState(c);
        levelsClear = true;
        if (layer->mbDecoded[address])
            return ZET_H264_STATUS_DUPLICATE_SLICE;
        // In P slices the other CABAC increments wait for the skip decision:
        // a skipped macroblock needs only the neighbours' motion.
        ZetH264MbData *mb =
            BeginMb(layer, c, address, predicted ? NeighbourLoad::kNone : NeighbourLoad::kMotionCabac);
        mb->transformSize8x8Flag = 0;
        const uint8_t neighbours = layer->neighbourMap[address];
        if (predicted &&
            ZetH264CabacDecodeDecision(&c->cabacEngine, s,
                                       &c->cabacContexts[ZET_H264_CABAC_MB_SKIP +
                                                         ZetH264CabacSkipIncrement(mb, neighbours, layer->mbWidth)])) {
            ZetH264LoadSkipNeighbourMotion(mb, neighbours, layer->mbWidth, c->mvCache, c->refCache);
            H264SliceDecodeMakeSkip(layer, c, mb, address);
        } else {
            if (predicted) {
                // The macroblock is not skipped, so the work put off by kNone is done now: the
                // full motion, then the CABAC increments, before the parse uses them.
                ZetH264LoadNeighbourMotion(mb, neighbours, layer->mbWidth, c->mvCache, c->refCache);
                ZetH264LoadNeighbourCabacContexts(mb, neighbours, layer->mbWidth, c);
            }
            levelsClear = false;
            if (ZetGetMbDataCabac(layer, c, address, singleLoop) == 0)
                return ZET_H264_STATUS_INVALID_BITSTREAM;
        }
        // The arithmetic decoder goes on producing bins after its data has run out, so the
        // position is checked for each macroblock before its result is reconstructed.
        if (ZetH264BitReaderIsPastEnd(s))
            return ZET_H264_STATUS_INVALID_BITSTREAM;
        const uint32_t status = ZetH264ReconstructMb(c, layer, address, singleLoop);
        if (status != ZET_H264_STATUS_OK)
            return status;
        MarkDecoded(layer, address, h, c->sliceNumber);
        rows.Decoded(layer, c);
        ++address;
        // The terminating bin is read after each macroblock, the last of the picture included,
        // because it stands to the left of the address test. Without that test a missing end flag
        // would lead the loop beyond the arrays.
        if (ZetH264CabacDecodeTerminate(&c->cabacEngine, s) || address >= total)
            break;
    }
    rows.End(layer, c);
    // The terminating bin took the stop bit; alignment zeros follow.
    if (s->bitOffset != 0)
        ZetH264BitReaderGetBits(s, 8 - s->bitOffset);
    c->decodedMbs = address - first;
    return ZET_H264_STATUS_OK;
}

// Decodes a range in which the slice sends no macroblock data, taking modes and motion from what
// PrepareInterLayer put into the records. The range comes from the header in the context, so
// DecodeSkippedSlice can give each half its own.
uint32_t ZetH264DecodeSkippedSliceMbs(ZetH264SliceCtx *c, ZetH264SqLyrData *layer, uint32_t singleLoop) {
    const ZetH264SliceHeader &h = c->sliceHeader;
    const uint32_t first = h.first_mb_in_slice, count = h.num_mbs_in_slice_minus1 + 1u;
    c->decodedMbs = 0;
    if ((uint64_t)first + count > layer->mbCount)
        return ZET_H264_STATUS_INVALID_BITSTREAM;
    for (uint32_t address = first; address < first + count; ++address) {
        ZetH264MbData *mb = &layer->mbData[address];
        if (layer->mbDecoded[address])
            return ZET_H264_STATUS_DUPLICATE_SLICE;
        // Everything comes from the lower layer: no neighbour motion is read,
        // so the two halves of a split slice touch no common record.
        ZetH264SliceCtxSetMbAddr(c, address, layer->neighbourMap[address], layer->mbWidth);
        ZetH264SliceCtxClearMbState(c);
        mb->baseModeFlag = 1;
        // Residual prediction applies to the inter kinds, which are numbered above
        // ZET_H264_MB_INTRA_BASE; intra kinds take samples from the lower layer instead.
        mb->residualPredictionFlag = mb->kind > ZET_H264_MB_INTRA_BASE;
        const uint32_t status = ZetH264ReconstructBaseModeMb(layer, c, address, singleLoop);
        if (status != ZET_H264_STATUS_OK)
            return status;
        MarkDecoded(layer, address, h, c->sliceNumber);
        // Counted as it goes, so after an error the caller sees how far this half came.
        ++c->decodedMbs;
    }
    return ZET_H264_STATUS_OK;
}

// Runs on a pool thread. The status is not passed on: the waiting caller detects a failure from
// the context's decodedMbs. The semaphore is released whatever the outcome, or the caller would
// wait for good.
void ZetH264DecodeSkippedSliceJob(void *argument) {
    ZetH264SkippedSliceJob *job = (ZetH264SkippedSliceJob *)argument;
    ZetH264DecodeSkippedSliceMbs(job->context, job->layer, job->singleLoop);
    ZetSemaphoreRelease(&job->decoder->semThread);
}

namespace {

// A skipped slice: the pool decodes the second half of its own range while the
// caller decodes the first. One split at a time per decoder; a skipped slice
// meanwhile, or one whose job cannot be queued, is decoded whole by the caller.
uint32_t DecodeSkippedSlice(ZetH264Decoder *d, ZetH264SqLyrData *layer, ZetH264SliceCtx *c) {
    ZetH264SliceHeader &h = c->sliceHeader;
    // A slice of 99 macroblocks is split into 49 for the caller and 50 for the pool. A slice of
    // one gives firstHalf 0 and is not split.
    const uint32_t count = h.num_mbs_in_slice_minus1 + 1u, firstHalf = count / 2;
    // The whole range is checked before splitting, because the pool's half is stored in 16-bit
    // header fields and begins in the middle.
    if ((uint64_t)h.first_mb_in_slice + count > layer->mbCount)
        return ZET_H264_STATUS_INVALID_BITSTREAM;
    bool split = false;
    if (firstHalf > 0) {
        ZetMutexGuard guard(&d->lock);
        split = !d->skippedSliceSplitting;
        d->skippedSliceSplitting = split ? 1 : d->skippedSliceSplitting;
    }
    if (split) {
        ZetH264SliceCtx *pool = d->poolSliceCtx;
        // The pool's context receives what base-mode reconstruction needs from this slice. Both
        // halves carry the same slice number, so their common edge is not taken for a slice
        // boundary.
        pool->sliceHeader = h;
        pool->sliceHeader.first_mb_in_slice = (uint16_t)(h.first_mb_in_slice + firstHalf);
        pool->sliceHeader.num_mbs_in_slice_minus1 = (uint16_t)(count - firstHalf - 1);
        memcpy(pool->refPicList, c->refPicList, sizeof c->refPicList);
        memcpy(pool->refPicCount, c->refPicCount, sizeof c->refPicCount);
        pool->codecVersion = c->codecVersion;
        pool->sliceQp = pool->qpY = c->sliceQp;
        pool->sliceNumber = c->sliceNumber;
        pool->decodedMbs = 0;
        d->job.layer = layer;
        d->job.singleLoop = c->singleLoop;
        // If the job cannot be queued, split turns false and the header stays as it is, so the
        // call below decodes the full range.
        split = ZetThreadPoolSubmit(&d->pool, ZetH264DecodeSkippedSliceJob, &d->job) != ZET_FALSE;
        if (split)
            h.num_mbs_in_slice_minus1 = (uint16_t)(firstHalf - 1);
    }
    uint32_t status = ZetH264DecodeSkippedSliceMbs(c, layer, c->singleLoop);
    // Restores the header after the caller's half, so that later users see the slice's real
    // length.
    h.num_mbs_in_slice_minus1 = (uint16_t)(count - 1);
    if (firstHalf > 0) {
        // Waits without holding the lock, since the pool's half may take long. The wait is needed
        // even when the caller's half failed, because the job still uses the layer and the pool
        // context.
        if (split)
            ZetSemaphoreWait(&d->semThread, ZET_TIME_INFINITE);
        ZetMutexGuard guard(&d->lock);
        if (split) {
            // Reading the count is valid only after the wait. A shortfall in either half turns an
            // otherwise good status into a general error.
            const uint32_t pooled = d->poolSliceCtx->decodedMbs;
            if (c->decodedMbs + pooled != count) {
                ZET_LOG_WARNING(ZetH264DecoderLogCategory(), "Multithreading skipped slice failed");
                if (status == ZET_H264_STATUS_OK)
                    status = ZET_H264_STATUS_GENERAL_ERROR;
            }
            c->decodedMbs += pooled;
        }
        d->skippedSliceSplitting = 0;
    }
    return status;
}

} // namespace

uint32_t ZetDecodeSlice(ZetH264Decoder *d, ZetH264SqLyrData *layer, ZetH264SliceCtx *c) {
    // Tested first, because a skipped slice carries no macroblock data and the entropy coding mode
    // does not matter for it.
    if (c->sliceHeader.slice_skip_flag)
        return DecodeSkippedSlice(d, layer, c);
    return layer->pps->entropy_coding_mode_flag ? ZetH264DecodeSliceMbsCabac(layer, c, c->singleLoop)
                                                : ZetH264DecodeSliceMbsCavlc(layer, c, c->singleLoop);
}

namespace {

// Concealment predicts from this layer's references with the lower layer's
// motion: the picture the lower layer refers to first must be held here too.
bool HoldsLowerReference(const ZetH264Dpb *dpb, const ZetH264Dpb *lowerDpb) {
    // With a shared DPB the reference is held by definition, and with an empty lower list there is
    // nothing to look for.
    if (lowerDpb == nullptr || lowerDpb == dpb || lowerDpb->list0Size == 0)
        return true;
    const ZetH264Picture *wanted = lowerDpb->list0[0];
    // Long-term pictures are matched by their index and short-term ones by frame number, because
    // the two layers hold different picture objects for the same moment. Placeholders for missing
    // frames do not count, as they hold no decoded image.
    if (wanted->longTerm) {
        for (uint32_t k = 0; k < dpb->longTermCount; ++k)
            if (dpb->longTerm[k]->longTermFrameIdx == wanted->longTermFrameIdx)
                return true;
        return false;
    }
    for (uint32_t k = 0; k < dpb->shortTermCount; ++k)
        if (!dpb->shortTerm[k]->nonExisting && dpb->shortTerm[k]->frameNum == wanted->frameNum)
            return true;
    return false;
}

} // namespace

// Fills the macroblocks no slice delivered by predicting them from the lower layer, opening a
// picture first if the layer has none under way. Macroblocks already decoded are kept. It needs a
// lower layer with a current picture and the relation found at set-up; otherwise it returns a
// status and reconstructs nothing.
uint32_t ZetConcealSlice(ZetH264SliceCtx *c, ZetH264Decoder *d, ZetH264SqLyrData *layer, uint8_t rAtStart) {
    if (layer == nullptr || layer->spatial > 1)
        return ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY;
    ZetH264SqLyrData *lower = layer->lowerLayer;
    // Base-mode prediction reads the lower layer as the relation set up
    // against it: as large, or the size it had when found twice as small.
    const bool related = lower != nullptr && (layer->spatial ? layer->relationLowerWidth == lower->width &&
                                                                   layer->relationLowerHeight == lower->height
                                                             : layer->mbWidth == lower->mbWidth &&
                                                                   layer->mbHeight == lower->mbHeight);
    // Twice the width and height means at most four macroblocks for each one below, which bounds
    // what the lower layer's records can describe.
    if (!related || layer->sps == nullptr || layer->allocatedWidth == 0 || layer->mbCount > 4 * lower->mbCount ||
        lower->currentPicture == nullptr || lower->mbData == nullptr) {
        ZET_H264_DECODE_LOG("%s", ZetH264GetErrorString(ZET_H264_STATUS_CANNOT_CONCEAL));
        return ZET_H264_STATUS_CANNOT_CONCEAL;
    }
    const uint32_t singleLoop =
        d->cfg.DecLoopMode == ZET_H264_LOOP_SINGLE || (d->cfg.DecLoopMode == ZET_H264_LOOP_SINGLE_EXCEPT_R && !rAtStart);
    ZetH264Dpb *dpb = layer->dpb;
    if (dpb == nullptr)
        return ZET_H264_STATUS_MISSING_REFERENCE;
    // Uses the same signs of a finished or missing picture as slice preparation, but without
    // comparing frame_num, since no header of this layer was read.
    const bool fresh = layer->decodedMbCount >= layer->mbCount || layer->currentPicture == nullptr;
    // Once real macroblocks are in the picture its references are settled, so the test applies
    // only before the first of them.
    if ((fresh || layer->decodedMbCount == 0) && !HoldsLowerReference(dpb, lower->dpb)) {
        ZET_H264_DECODE_LOG("%s", ZetH264GetErrorString(ZET_H264_STATUS_MISSING_REFERENCE));
        return ZET_H264_STATUS_MISSING_REFERENCE;
    }
    if (fresh) {
        // With no slice header to read, frame number, reference marking and output flag are taken
        // from the lower layer, so that this DPB moves on in step with the one below.
        layer->frameNum = lower->frameNum;
        layer->decodedMbCount = 0;
        layer->concealed = 0;
        layer->newPicture = 1;
        layer->intraPicturePrepared = layer->interLayerDeblocked = layer->secondDeblockingDone = 0;
        layer->refPicHandling = lower->refPicHandling;
        layer->nal.nal_ref_idc = lower->nal.nal_ref_idc;
        layer->nal.output_flag = lower->nal.output_flag;
        const uint32_t taken =
            TakeDecodingPicture(layer, 0, ZET_H264_STATUS_MISSING_REFERENCE,
                                "Image buffer is not exclusive. Memory being reallocated for reconstructed image.");
        if (taken != ZET_H264_STATUS_OK)
            return taken;
        if (!PictureFitsLayer(layer)) {
            // Forgetting the picture makes the next slice or concealment start again with a new
            // one.
            layer->currentPicture = nullptr;
            ZET_H264_DECODE_LOG("%s", ZetH264GetErrorString(ZET_H264_STATUS_CANNOT_CONCEAL));
            return ZET_H264_STATUS_CANNOT_CONCEAL;
        }
        ZetH264MbDataInit(layer->mbData, layer->mbCount);
        memset(layer->mbDecoded, 0, layer->mbCount);
        const uint32_t predicted = PrepareInterLayer(layer);
        if (predicted != ZET_H264_STATUS_OK)
            return predicted;
        memcpy(layer->neighbourMap, layer->neighbourTemplate, layer->mbCount);
        memset(layer->sliceStarts, 0, layer->mbCount);
        // No slice loop counts rows here, so completion does the deblocking of the entire picture.
        layer->rowDeblocking = 0;
        layer->deblockedRows = 0;
    } else if (!PictureFitsLayer(layer)) {
        ZET_H264_DECODE_LOG("%s", ZetH264GetErrorString(ZET_H264_STATUS_CANNOT_CONCEAL));
        return ZET_H264_STATUS_CANNOT_CONCEAL;
    }
    if (layer->nal.quality_id == 0) {
        // Concealed macroblocks predict from a list with a single active reference.
        layer->refPicHandling.num_ref_idx_l0_active_minus1 = 0;
        const int32_t built = ZetH264DpbBuildReferenceList(dpb, &layer->refPicHandling, layer->currentPicture,
                                                           layer->frameNum, 0, rAtStart ? ZET_TRUE : ZET_FALSE,
                                                           layer->sps->gaps_in_frame_num_value_allowed_flag
                                                               ? ZET_TRUE
                                                               : ZET_FALSE,
                                                           ZET_FALSE, ZET_FALSE, ZET_FALSE);
        if (built != ZET_H264_DPB_OK)
            return (uint32_t)built;
        if (dpb->list0Size == 0)
            return ZET_H264_STATUS_MISSING_REFERENCE;
    }
    memcpy(c->refPicList[0], dpb->list0, sizeof dpb->list0);
    c->refPicCount[0] = dpb->list0Size;
    // The zeroed header also supplies MarkDecoded with filter mode 0 and zero offsets. The EP kind
    // lets macroblocks with inter motion from below be predicted.
    memset(&c->sliceHeader, 0, sizeof c->sliceHeader);
    c->sliceHeader.sliceKind = ZET_H264_SLICE_EP;
    c->sliceQp = c->qpY = (uint8_t)lower->sliceQp;
    c->codecVersion = d->codecVersion;
    uint32_t status = ZET_H264_STATUS_OK;
    bool previousDecoded = false;
    for (uint32_t address = 0; address < layer->mbCount && status == ZET_H264_STATUS_OK; ++address) {
        ZetH264MbData *mb = &layer->mbData[address];
        if (layer->mbDecoded[address]) {
            previousDecoded = true;
            continue;
        }
        // Where a gap begins after received macroblocks, say address 10 after 0 to 9, a slice
        // start is marked, so the concealed run does not take decoded data as its neighbours.
        if (previousDecoded)
            ZetH264MarkSliceStart(layer->neighbourMap, layer->sliceStarts, address, layer->mbWidth, layer->mbCount);
        previousDecoded = false;
        ZetH264SliceCtxSetMbAddr(c, address, layer->neighbourMap[address], layer->mbWidth);
        ZetH264SliceCtxClearMbState(c);
        mb->baseModeFlag = 1;
        mb->residualPredictionFlag = mb->kind > ZET_H264_MB_INTRA_BASE;
        status = ZetH264ReconstructBaseModeMb(layer, c, address, singleLoop);
        MarkDecoded(layer, address, c->sliceHeader, 0);
        // MarkDecoded is used for the filter settings only. With both flags cleared again, a slice
        // that arrives later can overwrite the macroblock without failing as a duplicate.
        mb->decoded = layer->mbDecoded[address] = 0; // a real slice may still arrive for this picture
        // Macroblocks concealed at an R start are not counted. If no slice had come,
        // decodedMbCount stays 0 with concealed set, and the first real slice then repeats the
        // inter-layer preparation in the same picture. Otherwise the count rises, and a fully
        // concealed picture is complete.
        if (rAtStart)
            mb->disableDeblockingFilterIdc = 2;
        else
            ++layer->decodedMbCount;
    }
    layer->concealed = 1;
    return status;
}

void ZetH264DecoderDropLayerPicture(ZetH264SqLyrData *layer) { DropPicture(layer); }

#undef ZET_H264_DECODE_LOG
