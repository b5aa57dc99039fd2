// The decoder object: configuration, the per-NAL driver with its access-unit
// bookkeeping, output, reset and the codec-version SEI. Lock rule: every
// decoder field is read and written under `lock`, except the macroblock loops
// of a slice, which run in a slice context taken (free flag cleared) under
// the lock and given back under it.
#include "h264/ZetH264Decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Os/ZetAssert.h"
#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetThread.h"
#include "Os/ZetUtils.h"
#include "h264/ZetH264CodecCommon.h"
#include "h264/ZetH264Dpb.h"
#include "h264/ZetH264FrameInterpolator.h"
#include "h264/ZetH264SliceDecode.h"
#include "h264/ZetH264SliceHeader.h"
#include "h264/ZetH264SyntaxInternal.h"
#include "video/ZetVideoCommon.h"

// Logs at debug level under the decoder's category. The macro is undefined at the end of the file,
// so it stays private to it.
#define ZET_H264_DECODER_LOG(...) ZET_LOG_DEBUG(ZetH264DecoderLogCategory(), __VA_ARGS__)

namespace {

// Handed to the counted table routines by both ZetH264DecoderInitialize and
// ZetH264DecoderUninitialize, so the two calls have to be paired.
int32_t gDecoderCounter = 0;

// Entries stand in dependency order: utilities, logging and OS before the video and codec modules,
// the decoder's own step last. That last step has no teardown counterpart, hence the null.
constexpr ZetInitTableEntry kDecoderTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetLogInitialize, ZetLogUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetVideoCommonInitialize, ZetVideoCommonUninitialize},
    {ZetH264CodecCommonInitialize, ZetH264CodecCommonUninitialize},
    {ZetH264DecoderModuleInit, nullptr},
};

constexpr uint32_t kPoolQueue = 256;
constexpr uint32_t kPoolWorkers = 2;

// Table E-1 of the standard: sample aspect ratios of aspect_ratio_idc 1..16.
constexpr uint16_t kAspectRatios[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                           {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                           {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// Serves both the configuration and the image-info functions, which is why it takes an untyped
// pointer. It returns true for null, so callers write `if (InvalidCfg(x)) return ...`.
bool InvalidCfg(const void *record) {
    if (record != nullptr)
        return false;
    ZET_H264_DECODER_LOG("Invalid decoder");
    return true;
}

// The record is zeroed, so allocatedWidth is 0 until picture memory exists. FreeLayer,
// ZetH264DecoderReset and ZetH264DecoderSetNumSLyrsToDecode read that 0 as "nothing allocated
// yet". Returns null when the allocation fails.
ZetH264SqLyrData *NewLayer(ZetAllocator *allocator) {
    ZetH264SqLyrData *layer = (ZetH264SqLyrData *)ZetAllocatorAllocate(allocator, sizeof(ZetH264SqLyrData));
    if (layer != nullptr) {
        memset(layer, 0, sizeof *layer);
        layer->allocator = allocator;
    }
    return layer;
}

// Takes the pointer by reference and nulls it, so a second call does nothing. Teardown relies on
// the null check to walk lists that construction filled only in part.
void FreeLayer(ZetAllocator *allocator, ZetH264SqLyrData *&layer) {
    if (layer == nullptr)
        return;
    // The picture memory goes first, while the record that describes it still exists.
    if (layer->allocatedWidth != 0)
        ZetH264SqLyrDataRelease(layer);
    ZetAllocatorDeallocate(allocator, layer, sizeof *layer);
    layer = nullptr;
}

// Links count records of one list: lower to the record below, upper to the one above.
void LinkLayers(ZetH264SqLyrData **list, uint32_t count, uint32_t maxLayers) {
    // Runs over all maxLayers records, not just count, so that links left from a larger count are
    // rewritten. With count 2 of 3, record 0 points up to record 1, record 1 has no upper layer,
    // and record 2 keeps record 1 below it but also gets no upper layer.
    for (uint32_t k = 0; k < maxLayers; ++k) {
        if (list[k] == nullptr)
            continue;
        list[k]->lowerLayer = k > 0 ? list[k - 1] : nullptr;
        list[k]->upperLayer = k + 1 < count ? list[k + 1] : nullptr;
    }
}

// Either returns a fully constructed context or null with nothing left allocated; a half-built one
// is destructed before its memory is given back.
ZetH264SliceCtx *NewSliceCtx(ZetAllocator *allocator) {
    ZetH264SliceCtx *context = (ZetH264SliceCtx *)ZetAllocatorAllocate(allocator, sizeof(ZetH264SliceCtx));
    if (context != nullptr && ZetH264SliceCtxConstruct(context, allocator) == nullptr) {
        ZetH264SliceCtxDestruct(context);
        ZetAllocatorDeallocate(allocator, context, sizeof(ZetH264SliceCtx));
        return nullptr;
    }
    return context;
}

void FreeSliceCtx(ZetAllocator *allocator, ZetH264SliceCtx *&context) {
    if (context == nullptr)
        return;
    ZetH264SliceCtxDestruct(context);
    ZetAllocatorDeallocate(allocator, context, sizeof(ZetH264SliceCtx));
    context = nullptr;
}

ZetH264FrameInterpolator *NewInterpolator(ZetAllocator *allocator) {
    ZetH264FrameInterpolator *fi =
        (ZetH264FrameInterpolator *)ZetAllocatorAllocate(allocator, sizeof(ZetH264FrameInterpolator));
    if (fi != nullptr && ZetH264FrameInterpolatorConstruct(fi, allocator) == nullptr) {
        ZetAllocatorDeallocate(allocator, fi, sizeof(ZetH264FrameInterpolator));
        return nullptr;
    }
    return fi;
}

void FreeInterpolator(ZetAllocator *allocator, ZetH264FrameInterpolator *&fi) {
    if (fi == nullptr)
        return;
    ZetH264FrameInterpolatorDestruct(fi);
    ZetAllocatorDeallocate(allocator, fi, sizeof(ZetH264FrameInterpolator));
    fi = nullptr;
}

// Call with the lock held. A cleared free flag means some thread is inside ZetDecodeSlice without
// the lock, so callers that read or restructure layer records ask here first and answer
// THREADS_BUSY. The pool's own context is not part of this check.
bool AnyContextBusy(const ZetH264Decoder *d) {
    for (const ZetH264SliceCtx *c : d->sliceCtx)
        if (c != nullptr && !c->free)
            return true;
    return false;
}

// Count of layers finished in the current access unit, kept separately for the R list (index 1)
// and the other list (index 0). A finished layer n stores n + 1, so the count is also the index of
// the next layer expected.
uint32_t Completed(const ZetH264Decoder *d, uint8_t rList) { return d->completedLayers[rList ? 1 : 0]; }

// Bytes as text for a log line: printable ones as they are, others as \xNN, at most 64 bytes.
std::string Escaped(const uint8_t *bytes, uint32_t length) {
    std::string text;
    for (uint32_t k = 0; k < length && k < 64; ++k) {
        // The backslash is escaped as well, so a literal one in the data cannot be mistaken for
        // the start of a \xNN sequence.
        if (bytes[k] >= 0x20 && bytes[k] < 0x7F && bytes[k] != '\\') {
            text.push_back((char)bytes[k]);
        } else {
            // Four characters such as \x0A plus the terminator.
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02X", bytes[k]);
            text += escape;
        }
    }
    return text;
}

// Moves the cursor to an absolute bit position and keeps its three position fields in agreement:
// position 43 gives byte 5, bit 3. A position past the data is held at its end, so with 10 bytes a
// request for bit 100 lands on bit 80.
void SeekBits(ZetBitstream *s, uint64_t position) {
    const uint64_t end = 8ull * s->bytesLeft;
    s->bitPosition = (uint32_t)(position < end ? position : end);
    s->byteIndex = s->bitPosition / 8;
    s->bitOffset = s->bitPosition % 8;
}

// Access-unit bookkeeping of a slice or prefix NAL unit of layer index n: the
// layer record to decode into, or a status (0 with a null record: dropped).
uint32_t StartLayer(ZetH264Decoder *d, uint32_t n, uint8_t idr, uint32_t timestamp, ZetH264SqLyrData **out) {
    *out = nullptr;
    // DecodeNal has already set d->rList to 1 for an IDR unit, so IDR units take the R-list path
    // below whatever the caller passed.
    const uint8_t rList = d->rList;
    // An IDR base layer starts the R list afresh: every open slot is forgotten and slot 0 with
    // buffer 0 is the single one in use. Higher layers of the same IDR access unit have n > 0, go
    // to the next branch and find this slot by its timestamp.
    if (idr && n == 0) {
        d->currentRSlot = 0;
        d->rSlotsInUse = 1;
        d->rSlots[0] = {timestamp, 0};
        memset(d->rBufferInUse, 0, sizeof d->rBufferInUse);
        d->rBufferInUse[0] = 1;
    } else if (rList) {
        // Units of one access unit share a timestamp, so a match means its slot is already open.
        // The value rSlotsInUse, one past the last open slot, stands for "no match".
        uint32_t slot = d->rSlotsInUse;
        for (uint32_t k = 0; k < d->rSlotsInUse; ++k)
            if (d->rSlots[k].timestamp == timestamp)
                slot = k;
        if (slot == d->rSlotsInUse) {
            // Picks the lowest free buffer; MaxDRFrames is the "none found" value and also ends
            // the loop once a buffer has been chosen.
            uint32_t buffer = d->cfg.MaxDRFrames;
            for (uint32_t b = 0; b < d->cfg.MaxDRFrames && buffer == d->cfg.MaxDRFrames; ++b)
                if (!d->rBufferInUse[b])
                    buffer = b;
            if (d->rSlotsInUse < d->cfg.MaxDRFrames && buffer < d->cfg.MaxDRFrames) {
                for (uint32_t k = 0; k < d->rSlotsInUse; ++k)
                    ZET_ASSERT(d->rSlots[k].buffer != buffer); // one buffer never serves two open slots
                d->rSlots[slot] = {timestamp, buffer};
                d->rBufferInUse[buffer] = 1;
                ++d->rSlotsInUse;
            } else {
                // No room for another slot, so the last one is taken over. If that slot is newer
                // than this unit, the unit is dropped: status OK with *out still null. With no
                // slot open at all there is nothing to take over.
                if (d->rSlotsInUse == 0)
                    return ZET_H264_STATUS_CANNOT_CONCEAL_ANYMORE;
                slot = d->rSlotsInUse - 1;
                if (timestamp < d->rSlots[slot].timestamp)
                    return ZET_H264_STATUS_OK;
                d->rSlots[slot].timestamp = timestamp;
                // The picture that was being decoded in the taken-over buffer is abandoned.
                // Raising decodedMbCount to mbCount makes its records read as finished, since a
                // count below mbCount is what marks a picture in progress.
                for (uint32_t k = 0; k < d->cfg.MaxSLyrs; ++k) {
                    ZetH264SqLyrData *l = d->sqLyrDataRListBuff[d->rSlots[slot].buffer][k];
                    l->decodedMbCount = l->mbCount;
                }
            }
        }
        d->currentRSlot = slot;
    }
    ZetH264SqLyrData **rBuffer = d->sqLyrDataRListBuff[d->rSlots[d->currentRSlot].buffer];
    // A layer 0 unit opens the access unit: it chooses the active list, remembers in rAtStart
    // which list that was, and clears the completed count and the output flag. Upper layers lose
    // their picture from the previous access unit. Record 0 is left out of that loop because an
    // earlier slice may already have begun its picture.
    if (n == 0) {
        d->di.timestamp = timestamp;
        d->activeList = rList ? rBuffer : d->sqLyrDataList;
        d->rAtStart = rList;
        d->completedLayers[rList ? 1 : 0] = 0;
        d->outputTaken = 0;
        for (uint32_t k = 1; k < d->cfg.MaxSLyrs; ++k)
            d->activeList[k]->currentPicture = nullptr;
        *out = d->activeList[0];
        return ZET_H264_STATUS_OK;
    }
    // Upper layers use the list of their own unit, which can differ from activeList when R-list
    // layers follow a base layer of the other list.
    ZetH264SqLyrData *layer = rList ? rBuffer[n] : d->sqLyrDataList[n];
    // In that mixed case the timestamp is left alone, so the image info goes on describing the
    // access unit its base layer opened.
    if (!rList || d->rAtStart)
        d->di.timestamp = timestamp;
    // Layer n needs all n layers below it finished. With one layer completed, n = 1 may start but
    // n = 2 is refused.
    if (Completed(d, rList) < n)
        return ZET_H264_STATUS_MISSING_BASE_LAYER;
    *out = layer;
    return ZET_H264_STATUS_OK;
}

// A failed slice: the current pictures leave the reference lists, and a
// quality layer gives back the lower layer's picture it was refining.
void DropAfterFailedSlice(ZetH264Decoder *d, ZetH264SqLyrData *layer) {
    ZetH264DecoderDropCurrentPictures(d);
    // A borrowed picture belongs to the lower layer, so the pointer is simply forgotten here.
    if (layer->borrowed) {
        layer->currentPicture = nullptr;
        layer->borrowed = 0;
    }
}

// The slice path of one slice NAL unit; the guard is held on entry and on return.
uint32_t DecodeSliceNal(ZetH264Decoder *d, ZetH264SliceCtx *c, ZetH264SqLyrData *layer, uint32_t n,
                        const ZetH264NalHeader &nal, ZetMutexGuard &guard, uint32_t *progress) {
    // An extension slice brings its own full header, so all of it is stored. A plain slice carries
    // just the reference idc and the type; its output flag comes from the prefix unit before it,
    // or is 1 when there was none.
    if (nal.nal_unit_type == ZET_H264_NAL_SLICE_EXTENSION) {
        ZetH264SqLyrDataUpdateNal(layer, nal);
    } else {
        ZetH264SqLyrDataUpdate(&layer->nal.nal_ref_idc, nal.nal_ref_idc);
        ZetH264SqLyrDataUpdate(&layer->nal.nal_unit_type, nal.nal_unit_type);
        if (!d->prefixSeen)
            ZetH264SqLyrDataUpdate(&layer->nal.output_flag, (uint8_t)1);
    }
    // A prefix unit describes the one slice that follows it. Left set, the flag would let a later
    // slice without a prefix keep a stale output flag.
    d->prefixSeen = 0;
    const bool idr = nal.nal_unit_type == ZET_H264_NAL_IDR_SLICE || nal.idr_flag;
    // An IDR picture makes the stored references obsolete, so the picture buffer is flushed before
    // its first slice. The count test recognises that first slice: the previous picture is
    // complete then, while a later slice of the same IDR picture finds the count below mbCount and
    // must not flush again. Quality layers above 0 skip the flush.
    if (idr && layer->nal.quality_id == 0 && layer->allocatedWidth != 0 && layer->dpb != nullptr &&
        layer->decodedMbCount >= layer->mbCount)
        ZetH264DpbFlush(layer->dpb, nullptr);
    uint32_t status = ZetGetReadyToDecodeSlice(d, layer, n, c, d->rList);
    // A filled frame-number gap is reported once the slice is decoded.
    const uint32_t gap = status == ZET_H264_STATUS_MISSING_REFERENCE && layer->currentPicture != nullptr &&
                                 c->sliceHeader.sliceKind != ZET_H264_SLICE_P &&
                                 c->sliceHeader.sliceKind != ZET_H264_SLICE_EP
                             ? status
                             : 0;
    // The slice is decoded in spite of the gap. P and EP slices are excluded and fail with the
    // missing-reference status, as does any slice that got no picture.
    if (gap != 0)
        status = ZET_H264_STATUS_OK;
    // A duplicate slice is reported but leaves the current picture alone; every other failure
    // gives the picture up.
    if (status != ZET_H264_STATUS_OK) {
        if (status != ZET_H264_STATUS_DUPLICATE_SLICE)
            DropAfterFailedSlice(d, layer);
        return status;
    }
    // Macroblock decoding runs without the lock so that other threads can work on slices of their
    // own. The cleared free flag keeps this context reserved, and it makes ZetH264DecoderReset,
    // ZetH264DecoderGetYuv420Image and ZetH264DecoderSetNumSLyrsToDecode back off. The lock is
    // retaken before any result is stored.
    guard.Release();
    status = ZetDecodeSlice(d, layer, c);
    guard.Retake();
    if (status != ZET_H264_STATUS_OK) {
        if (status != ZET_H264_STATUS_DUPLICATE_SLICE)
            DropAfterFailedSlice(d, layer);
        return status;
    }
    // Slices add up under the lock, in whatever order they finish, and the one that reaches
    // mbCount completes the picture. A 176x144 picture has 11 x 9 = 99 macroblocks: slices of 50
    // and 49 leave the count at 50, then 99, and the second one enters the block below.
    layer->decodedMbCount += c->decodedMbs;
    if (layer->decodedMbCount >= layer->mbCount) {
        const uint8_t rList = d->rList;
        if (n < ZET_H264_DECODER_MAX_LAYERS)
            d->di.qp[n] = layer->mbData[0].lumaQp;
        *progress = n + 1;
        // A newly completed layer cancels a real image still waiting behind an interpolated one
        // from the previous output.
        d->realImagePending = 0;
        layer->concealed = 0;
        d->completedLayers[rList ? 1 : 0] = n + 1;
        const bool top = n + 1 == d->numSLyrsToDecode;
        // Other layers are not finished here. If output is later wanted from one of them because
        // the layers above never arrived, ZetH264DecoderPrepareOutput finishes it.
        if (top || (rList && !d->rAtStart))
            ZetH264SqLyrDataFinishPicture(layer, d->cfg.DecLoopMode == ZET_H264_LOOP_MULTI || rList,
                                          rList && !d->rAtStart && !idr, ZET_FALSE);
        if (rList && top) {
            const uint32_t buffer = d->rSlots[d->currentRSlot].buffer;
            if (buffer < ZET_H264_DECODER_MAX_DR_FRAMES)
                d->rBufferInUse[buffer] = 0;
            if (d->rSlotsInUse > 0)
                --d->rSlotsInUse;
        }
    }
    // Zero, or the missing-reference status held back above. The slice has been decoded and
    // counted in both cases, but ZetH264DecoderDecode stops at a non-zero status and leaves later
    // units of its buffer unread.
    return gap;
}

// One NAL unit from the input cursor, in the taken context; under the guard.
uint32_t DecodeNal(ZetH264Decoder *d, ZetH264SliceCtx *c, ZetBitstream *in, uint32_t inputLength, uint8_t *moreUnits,
                   uint32_t timestamp, uint32_t *progress, ZetMutexGuard &guard) {
    // The limit is the RBSP's (34 below): a longer unit may still shrink under it.
    constexpr uint32_t kLargestRbsp = ZET_H264_RBSP_MAX - ZET_H264_RBSP_FILLER;
    // Removing emulation prevention bytes can only shorten a unit, so the input length is enough
    // room for its RBSP.
    if (!ZetH264SliceCtxReserve(c, inputLength < kLargestRbsp ? inputLength : kLargestRbsp))
        return ZET_H264_STATUS_BUFFER_TOO_SMALL;
    ZetBitstream out;
    // The output stops short of the capacity by the filler size, which guarantees room for the
    // filler written after the payload.
    ZetBitstreamConstruct(&out, c->rbsp, c->rbspCapacity - ZET_H264_RBSP_FILLER, ZET_FALSE);
    ZetH264NalHeader nal{};
    uint32_t status = ZetH264ReadNalUnit(in, &out, &nal.nal_ref_idc, &nal.nal_unit_type, moreUnits,
                                         d->cfg.AnnexB ? 1 : 0);
    if (status != ZET_H264_STATUS_OK)
        return status;
    const uint32_t length = out.bytesLeft;
    // Added in 64 bits so that the sum cannot wrap before the comparison.
    if ((uint64_t)length + ZET_H264_RBSP_FILLER > ZET_H264_RBSP_MAX)
        return ZET_H264_STATUS_BITSTREAM_TOO_LARGE;
    // The context's buffer is reused from unit to unit; the filler overwrites whatever an earlier
    // unit left right behind this payload.
    memset(c->rbsp + length, 1, ZET_H264_RBSP_FILLER);
    ZetBitstreamConstruct(&c->bitstream, c->rbsp, c->rbspCapacity, ZET_FALSE);
    // The cursor is built over the whole buffer and then cut to the payload, so end-of-data checks
    // work on the real length and not on the filler.
    c->bitstream.bytesLeft = length;
    const uint8_t type = nal.nal_unit_type;
    // These two types carry the SVC header extension between the NAL header and the payload. It
    // has to be read first, both to move the cursor and to fill the layer ids. For other types the
    // ids stay 0 from the initialiser.
    if (type == ZET_H264_NAL_PREFIX || type == ZET_H264_NAL_SLICE_EXTENSION) {
        status = ZetH264ReadSvcNalHeaderExtension(&c->bitstream, &nal);
        if (status != ZET_H264_STATUS_OK)
            return status;
    }
    *progress = 0;
    ZetH264SqLyrData *layer = nullptr;
    uint32_t n = 0;
    const bool layered = type == ZET_H264_NAL_SLICE || type == ZET_H264_NAL_IDR_SLICE ||
                         type == ZET_H264_NAL_PREFIX || type == ZET_H264_NAL_SLICE_EXTENSION;
    if (layered) {
        // Dependency id in the upper four bits, quality id in the lower ones: dependency 1 with
        // quality 2 gives 18. Zero is the base layer.
        const uint8_t dq = (uint8_t)(nal.dependency_id * 16 + nal.quality_id);
        // An IDR unit belongs to the R list: its index counts that list's layers.
        const uint8_t idr = type == ZET_H264_NAL_IDR_SLICE || nal.idr_flag;
        if (idr)
            d->rList = 1;
        // Without scalability info there is no table entry to look up for an enhancement layer, so
        // it is taken to be the next one after those completed: with one layer done, n is 1.
        // Further slices of that layer get the same index, as the count does not move until the
        // layer is complete.
        if (!d->scalabilityInfoReceived && dq != 0)
            n = Completed(d, d->rList);
        else
            n = ZetH264DqTableFindDq(&d->dqTable, (int8_t)nal.temporal_id, dq);
        *progress = n;
        // Reached when layers above the chosen number are present in the stream, and also when the
        // index found for the unit is simply too large. *progress already holds that index.
        if (n >= d->numSLyrsToDecode) {
            ZET_H264_DECODER_LOG("%s (%u)", ZetH264GetErrorString(ZET_H264_STATUS_INVALID_LAYER), n);
            return ZET_H264_STATUS_INVALID_LAYER;
        }
        status = StartLayer(d, n, idr, timestamp, &layer);
        // A null record with status OK is a unit StartLayer dropped, and the caller sees it as
        // success.
        if (status != ZET_H264_STATUS_OK || layer == nullptr)
            return status;
        // An enhancement unit that was mapped to record 0 has no layer to predict from.
        if (dq != 0 && layer->lowerLayer == nullptr)
            return ZET_H264_STATUS_MISSING_BASE_LAYER;
    }
    switch (type) {
    case ZET_H264_NAL_SEI:
        return ZetDecodeSei(d, &c->bitstream);
    case ZET_H264_NAL_SPS:
    case ZET_H264_NAL_SUBSET_SPS: {
        const uint8_t subset = type == ZET_H264_NAL_SUBSET_SPS;
        ZetH264Sps *chosen = nullptr;
        ZetH264Sps *list = subset ? d->subsetSpsList : d->spsList;
        ZetH264ParameterSetState *state = subset ? d->subsetSpsState : d->spsState;
        // A positive result means the set was accepted, and chosen points at its list entry. The
        // entry's offset in the list is also its index in the matching state array; subset sets
        // have a list and state array of their own.
        const int32_t bits = ZetGetSpsRbspToTheList(&c->bitstream, list, &chosen, subset, d->allocator);
        if (bits > 0) {
            state[chosen - list] = ZET_H264_PARAMETER_SET_ACCEPTED;
            return ZET_H264_STATUS_OK;
        }
        // The entry was written to but refused, so it is wiped to keep later slices from using a
        // half-read set. The extension is destructed before the memset, which would otherwise lose
        // what it holds. A negative result leaves list and state as they were.
        if (bits == 0 && chosen != nullptr) {
            ZetH264SvcVuiExtDestruct(&chosen->svc_vui_ext);
            memset(chosen, 0, sizeof *chosen);
            state[chosen - list] = ZET_H264_PARAMETER_SET_REFUSED;
        }
        return ZET_H264_STATUS_UNSUPPORTED_SPS;
    }
    case ZET_H264_NAL_PPS: {
        ZetH264Pps *chosen = nullptr;
        const bool accepted = ZetGetPpsRbsp(&c->bitstream, d->ppsList, &chosen) != 0;
        // The state is recorded for accepted and refused sets alike; a refused entry is then
        // cleared below, as for sequence sets.
        if (chosen != nullptr)
            d->ppsState[chosen - d->ppsList] =
                accepted ? ZET_H264_PARAMETER_SET_ACCEPTED : ZET_H264_PARAMETER_SET_REFUSED;
        if (accepted)
            return ZET_H264_STATUS_OK;
        if (chosen != nullptr)
            memset(chosen, 0, sizeof *chosen);
        return ZET_H264_STATUS_UNSUPPORTED_PPS;
    }
    // The header is kept on the base record and prefixSeen tells the next slice that its output
    // flag is already there. The layer is non-null here because prefix units went through
    // StartLayer above.
    case ZET_H264_NAL_PREFIX:
        ZetH264SqLyrDataUpdateNal(layer, nal);
        d->prefixSeen = 1;
        return ZetGetPrefixNalUnitRbsp(&c->bitstream, layer);
    // The guard is passed along because DecodeSliceNal gives up the lock during the macroblock
    // loops.
    case ZET_H264_NAL_SLICE:
    case ZET_H264_NAL_IDR_SLICE:
    case ZET_H264_NAL_SLICE_EXTENSION:
        return DecodeSliceNal(d, c, layer, n, nal, guard, progress);
    // Type 0 is unspecified and 2 to 4 are slice data partitions. They are refused, because
    // skipping a partition silently would lose picture data.
    case 0:
    case 2:
    case 3:
    case 4:
        return ZET_H264_STATUS_UNSUPPORTED_NAL_TYPE;
    // Remaining types, such as access unit delimiters, end markers and filler data, need no action
    // and count as success.
    default:
        return ZET_H264_STATUS_OK;
    }
}

// Hands out one image per call, under the lock. The first call for an access unit prepares the
// output. With interpolation there may be two images: the interpolated one comes first with *more
// set to 1, and the next call returns the real one. After that the answer is NO_IMAGE until a new
// access unit has a completed layer.
uint32_t GetImageInline(ZetH264Decoder *d, uint32_t i, ZetYuv420Image *image, ZetH264DecodedImageInfo *info,
                        uint8_t *more) {
    *more = 0;
    const uint32_t completed = Completed(d, d->rAtStart);
    if (completed != 0 && !d->outputTaken) {
        // Set before the preparation, so an access unit is prepared once even if that fails;
        // asking again then does not repeat the concealment.
        d->outputTaken = 1;
        const uint32_t status = ZetH264DecoderPrepareOutput(d, i);
        if (status != ZET_H264_STATUS_OK)
            return status;
    } else if (!d->realImagePending) {
        return ZET_H264_STATUS_NO_IMAGE;
    }
    ZetH264FrameInterpolator *fi = d->cfg.InterpolationType != 0 ? d->fi : nullptr;
    // The interpolated image goes out before the real one. realImagePending lets the next call
    // past the test above although outputTaken is already set.
    if (fi != nullptr && ZetH264FrameInterpolatorGetPending(fi) != 0) {
        ZetH264FrameInterpolatorTakeInterpolated(fi, image, info);
        info->concealed = d->di.concealed;
        info->display = 1;
        d->realImagePending = 1;
        *more = 1;
        return ZET_H264_STATUS_OK;
    }
    const ZetH264SqLyrData *layer = d->activeList[i];
    // When the interpolator holds a previous frame, the real image and its info are taken from
    // there. A timestamp that differs from the current one is merely logged.
    if (fi != nullptr && fi->hasPrevious) {
        ZetYuv420ImageAssign(image, &fi->prevFrame);
        *info = fi->prevInfo;
        info->display = 1;
        if (d->di.timestamp != fi->prevInfo.timestamp)
            ZET_LOG_WARNING(ZetH264DecoderLogCategory(), "output prev image x->di ts = %d, x->fi->prevFrame ts = %d",
                            (int)d->di.timestamp, (int)fi->prevInfo.timestamp);
    } else {
        // The layer can be without a picture, for instance after a failed slice dropped it.
        if (layer->currentPicture == nullptr)
            return ZET_H264_STATUS_IMAGE_BUFFER_RESET;
        ZetYuv420ImageAssign(image, &layer->currentPicture->image);
        *info = d->di;
        info->display = layer->currentPicture->outputFlag;
    }
    // A concealed layer is not displayed when the layer below it was coded with a slice QP above
    // 39: 40 hides it, 39 does not. The i >= 1 test keeps the index i - 1 valid.
    if (i >= 1 && layer->concealed && d->activeList[i - 1]->sliceQp > 39)
        info->display = 0;
    d->realImagePending = 0;
    return ZET_H264_STATUS_OK;
}

// An index at or above the layers to decode: logged, true.
bool LayerOutOfRange(const ZetH264Decoder *d, uint32_t layer) {
    // Callers must stop on true, since activeList is indexed with this value next.
    if (layer < d->numSLyrsToDecode)
        return false;
    ZET_H264_DECODER_LOG("DQ layer (%u) is greater than that is supported by the decoder (%u)", layer,
                         d->numSLyrsToDecode - 1);
    return true;
}

// The layer index must already have passed LayerOutOfRange. Returns null, after logging, while no
// sequence parameter set is attached to the layer.
const ZetH264Sps *LayerSps(const ZetH264Decoder *d, uint32_t layer) {
    const ZetH264Sps *sps = d->activeList[layer]->sps;
    if (sps == nullptr)
        ZET_H264_DECODER_LOG("No SPS is available for the dependency layer (%u)", layer);
    return sps;
}

} // namespace

ZetBool ZetH264DecoderModuleInit(void) {
    ZetH264DecoderLogCategory();
    return ZET_TRUE;
}

ZetBool ZetH264DecoderInitialize(void) {
    return ZetInitTableInitializeCounted(kDecoderTable, ZET_COUNTOF(kDecoderTable), &gDecoderCounter);
}

void ZetH264DecoderUninitialize(void) {
    ZetInitTableUninitializeCounted(kDecoderTable, ZET_COUNTOF(kDecoderTable), &gDecoderCounter);
}

// The defaults are given by position, so they depend on the field order of ZetH264DecCfg; a field
// added or moved there means changing this list too.
ZetH264DecCfg *ZetH264DecCfgConstruct(ZetH264DecCfg *cfg) {
    if (InvalidCfg(cfg))
        return nullptr;
    *cfg = {1, ZET_H264_DECODER_MAX_LAYERS, ZET_H264_LOOP_SINGLE_EXCEPT_R, 0, 0, 1};
    return cfg;
}

ZetH264DecCfg *ZetH264DecCfgConstructCopy(ZetH264DecCfg *dst, const ZetH264DecCfg *src) {
    return ZetH264DecCfgAssign(dst, src);
}

ZetH264DecCfg *ZetH264DecCfgAssign(ZetH264DecCfg *dst, const ZetH264DecCfg *src) {
    if (InvalidCfg(dst) || InvalidCfg(src))
        return nullptr;
    *dst = *src;
    return dst;
}

void ZetH264DecCfgDestruct(ZetH264DecCfg *cfg) { (void)InvalidCfg(cfg); }

// The getters return 0 for a null configuration, which the caller cannot tell from a stored 0.
uint32_t ZetH264DecCfgGetMaxThreads(const ZetH264DecCfg *cfg) { return InvalidCfg(cfg) ? 0 : cfg->MaxThreads; }
uint32_t ZetH264DecCfgGetMaxSLyrs(const ZetH264DecCfg *cfg) { return InvalidCfg(cfg) ? 0 : cfg->MaxSLyrs; }
uint32_t ZetH264DecCfgGetDecLoopMode(const ZetH264DecCfg *cfg) { return InvalidCfg(cfg) ? 0 : cfg->DecLoopMode; }
ZetBool ZetH264DecCfgGetAnnexB(const ZetH264DecCfg *cfg) {
    return !InvalidCfg(cfg) && cfg->AnnexB != 0 ? ZET_TRUE : ZET_FALSE;
}
uint32_t ZetH264DecCfgGetInterpolationType(const ZetH264DecCfg *cfg) {
    return InvalidCfg(cfg) ? 0 : cfg->InterpolationType;
}
uint32_t ZetH264DecCfgGetMaxDRFrames(const ZetH264DecCfg *cfg) { return InvalidCfg(cfg) ? 0 : cfg->MaxDRFrames; }

namespace {
// A count above its maximum is logged with `format` and the old value kept.
void SetBounded(ZetH264DecCfg *cfg, uint32_t ZetH264DecCfg::*field, uint32_t count, uint32_t maximum,
                const char *format) {
    // The member pointer lets one function serve several fields with the same rule.
    if (InvalidCfg(cfg))
        return;
    if (count > maximum)
        ZET_H264_DECODER_LOG(format, count);
    else
        cfg->*field = count;
}
} // namespace

// Zero is stored here, but ZetH264DecoderConstruct accepts nothing below 1. The same holds for the
// layer count.
void ZetH264DecCfgSetMaxThreads(ZetH264DecCfg *cfg, uint32_t count) {
    SetBounded(cfg, &ZetH264DecCfg::MaxThreads, count, ZET_H264_DECODER_MAX_THREADS, "Unsupported number of threads %u");
}

void ZetH264DecCfgSetMaxSLyrs(ZetH264DecCfg *cfg, uint32_t count) {
    SetBounded(cfg, &ZetH264DecCfg::MaxSLyrs, count, ZET_H264_DECODER_MAX_LAYERS, "Unsupported number of DQ layers %u");
}

void ZetH264DecCfgSetDecLoopMode(ZetH264DecCfg *cfg, uint32_t mode) {
    if (!InvalidCfg(cfg))
        cfg->DecLoopMode = mode;
}
void ZetH264DecCfgSetAnnexB(ZetH264DecCfg *cfg, uint32_t annexB) {
    if (!InvalidCfg(cfg))
        cfg->AnnexB = annexB;
}
void ZetH264DecCfgSetInterpolationType(ZetH264DecCfg *cfg, uint32_t type) {
    if (!InvalidCfg(cfg))
        cfg->InterpolationType = type;
}

void ZetH264DecCfgSetMaxDRFrames(ZetH264DecCfg *cfg, uint32_t count) {
    if (InvalidCfg(cfg))
        return;
    // Unlike the thread and layer counts, a value too large is lowered to the maximum instead of
    // being ignored.
    if (count > ZET_H264_DECODER_MAX_DR_FRAMES) {
        ZET_H264_DECODER_LOG("Number of maximum DR Frames too large; setting to the maximum possible value!");
        count = ZET_H264_DECODER_MAX_DR_FRAMES;
    }
    cfg->MaxDRFrames = count;
}

ZetH264DecodedImageInfo *ZetH264DecodedImageInfoConstruct(ZetH264DecodedImageInfo *info, uint32_t timestamp,
                                                          uint8_t interpolated, uint8_t concealed, uint8_t display) {
    if (InvalidCfg(info))
        return nullptr;
    info->timestamp = timestamp;
    info->interpolated = interpolated;
    info->concealed = concealed;
    info->display = display;
    // 255 marks a layer without a value, and ZetH264DecodedImageInfoGetQp gives the same number
    // for an invalid layer or a null record.
    memset(info->qp, 255, sizeof info->qp);
    return info;
}

ZetH264DecodedImageInfo *ZetH264DecodedImageInfoConstructDefault(ZetH264DecodedImageInfo *info) {
    return ZetH264DecodedImageInfoConstruct(info, 0, 0, 0, 1);
}

// Nothing is freed; the record just goes back to its default values and could be used again.
void ZetH264DecodedImageInfoDestruct(ZetH264DecodedImageInfo *info) { ZetH264DecodedImageInfoConstructDefault(info); }

ZetH264DecodedImageInfo *ZetH264DecodedImageInfoConstructCopy(ZetH264DecodedImageInfo *dst,
                                                              const ZetH264DecodedImageInfo *src) {
    return ZetH264DecodedImageInfoAssign(dst, src);
}

ZetH264DecodedImageInfo *ZetH264DecodedImageInfoAssign(ZetH264DecodedImageInfo *dst,
                                                       const ZetH264DecodedImageInfo *src) {
    if (InvalidCfg(dst) || InvalidCfg(src))
        return nullptr;
    *dst = *src;
    return dst;
}

namespace {
// One setter and one getter cover the plain fields through a member pointer. Setting on a null
// record gives GENERAL_ERROR, reading from one gives 0.
template <typename T> uint32_t SetField(ZetH264DecodedImageInfo *info, T ZetH264DecodedImageInfo::*field, T value) {
    if (InvalidCfg(info))
        return ZET_H264_STATUS_GENERAL_ERROR;
    info->*field = value;
    return ZET_H264_STATUS_OK;
}
template <typename T> T GetField(const ZetH264DecodedImageInfo *info, T ZetH264DecodedImageInfo::*field) {
    return InvalidCfg(info) ? 0 : info->*field;
}
} // namespace

uint32_t ZetH264DecodedImageInfoSetTimestamp(ZetH264DecodedImageInfo *info, uint32_t timestamp) {
    return SetField(info, &ZetH264DecodedImageInfo::timestamp, timestamp);
}
uint32_t ZetH264DecodedImageInfoSetInterpolated(ZetH264DecodedImageInfo *info, uint8_t interpolated) {
    return SetField(info, &ZetH264DecodedImageInfo::interpolated, interpolated);
}
uint32_t ZetH264DecodedImageInfoSetConcealed(ZetH264DecodedImageInfo *info, uint8_t concealed) {
    return SetField(info, &ZetH264DecodedImageInfo::concealed, concealed);
}
uint32_t ZetH264DecodedImageInfoSetDisplay(ZetH264DecodedImageInfo *info, uint8_t display) {
    return SetField(info, &ZetH264DecodedImageInfo::display, display);
}
uint32_t ZetH264DecodedImageInfoSetQp(ZetH264DecodedImageInfo *info, uint32_t layer, uint8_t qp) {
    if (InvalidCfg(info))
        return ZET_H264_STATUS_GENERAL_ERROR;
    // The bound is the size of the qp array, not the number of layers a particular decoder was
    // built with.
    if (layer >= ZET_H264_DECODER_MAX_LAYERS) {
        ZET_H264_DECODER_LOG("Invalid dependency/quality layer");
        return ZET_H264_STATUS_INVALID_DQ_LAYER;
    }
    info->qp[layer] = qp;
    return ZET_H264_STATUS_OK;
}
uint32_t ZetH264DecodedImageInfoGetTimestamp(const ZetH264DecodedImageInfo *info) {
    return GetField(info, &ZetH264DecodedImageInfo::timestamp);
}
uint8_t ZetH264DecodedImageInfoGetInterpolated(const ZetH264DecodedImageInfo *info) {
    return GetField(info, &ZetH264DecodedImageInfo::interpolated);
}
uint8_t ZetH264DecodedImageInfoGetConcealed(const ZetH264DecodedImageInfo *info) {
    return GetField(info, &ZetH264DecodedImageInfo::concealed);
}
uint8_t ZetH264DecodedImageInfoGetDisplay(const ZetH264DecodedImageInfo *info) {
    return GetField(info, &ZetH264DecodedImageInfo::display);
}
uint8_t ZetH264DecodedImageInfoGetQp(const ZetH264DecodedImageInfo *info, uint32_t layer) {
    if (InvalidCfg(info) || layer >= ZET_H264_DECODER_MAX_LAYERS)
        return 255;
    return info->qp[layer];
}

namespace {

// Frees what construction built, in reverse order; the lock stays.
void Teardown(ZetH264Decoder *d, bool pool) {
    // Works on a decoder built only in part, because construction zeroes the object first and the
    // Free helpers skip null pointers. The pool flag is needed since the pool and semaphore have
    // no such null test.
    ZetAllocator *a = d->allocator;
    if (pool) {
        // The pool goes before the slice contexts and layers, so that no worker is left when the
        // memory it uses is freed.
        ZetThreadPoolDestruct(&d->pool);
        ZetSemaphoreDestruct(&d->semThread);
    }
    FreeSliceCtx(a, d->poolSliceCtx);
    FreeInterpolator(a, d->fi);
    ZetH264ScalabilityInfoDestruct(&d->scalabilityInfo);
    ZetH264DqTableDestruct(&d->dqTable);
    for (uint32_t b = 0; b < ZET_H264_DECODER_MAX_DR_FRAMES; ++b)
        for (ZetH264SqLyrData *&layer : d->sqLyrDataRListBuff[b])
            FreeLayer(a, layer);
    for (ZetH264SqLyrData *&layer : d->sqLyrDataList)
        FreeLayer(a, layer);
    for (ZetH264SliceCtx *&context : d->sliceCtx)
        FreeSliceCtx(a, context);
    // The parameter set lists are part of the decoder object; just the memory behind their
    // extensions has to be released.
    for (ZetH264Sps *list : {d->spsList, d->subsetSpsList})
        for (uint32_t k = 0; k < ZET_H264_MAX_SPS; ++k)
            ZetH264SvcVuiExtDestruct(&list[k].svc_vui_ext);
    // Comes last because everything above was allocated through this allocator.
    ZetAlignedAllocatorDestruct(&d->alignedAllocator);
}

uint32_t ConstructThreadPool(ZetH264Decoder *d) {
    // Midway between the platform's limits: with a range of 1 to 99 the priority is 50.
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadPoolConstruct(&d->pool, "decoder thread", priority, 0, kPoolWorkers, kPoolQueue, d->allocator) ==
        nullptr) {
        ZET_LOG_ERROR(ZetH264DecoderLogCategory(), "Error constructing Threadpool");
        return ZET_H264_STATUS_OUT_OF_MEMORY;
    }
    // The pool is taken down right here, because the caller treats a failure of this function as
    // "no pool" and calls Teardown with false.
    if (ZetCountingSemaphoreConstruct(&d->semThread, 0) == nullptr) {
        ZetThreadPoolDestruct(&d->pool);
        ZET_LOG_ERROR(ZetH264DecoderLogCategory(), "Error constructing semThread");
        return ZET_H264_STATUS_OUT_OF_MEMORY;
    }
    return ZET_H264_STATUS_OK;
}

} // namespace

ZetH264Decoder *ZetH264DecoderConstruct(ZetH264Decoder *d, const ZetH264DecCfg *cfg, ZetAllocator *allocator) {
    // Bad arguments are refused before the object is touched, so on these three returns there is
    // no lock to destroy and no memory to free.
    if (d == nullptr || cfg == nullptr || allocator == nullptr) {
        ZET_H264_DECODER_LOG("Decoder construct: invalid decoder pointer");
        return nullptr;
    }
    if (cfg->MaxThreads < 1 || cfg->MaxThreads > ZET_H264_DECODER_MAX_THREADS) {
        ZET_H264_DECODER_LOG("Decoder construct: invalid number of threads (%u)", cfg->MaxThreads);
        return nullptr;
    }
    if (cfg->MaxSLyrs < 1 || cfg->MaxSLyrs > ZET_H264_DECODER_MAX_LAYERS) {
        ZET_H264_DECODER_LOG("Decoder construct: invalid number of DQ layers (%u)", cfg->MaxSLyrs);
        return nullptr;
    }
    // Must come before the lock is constructed. Teardown depends on the zeroed pointers when a
    // later step fails.
    memset(d, 0, sizeof *d);
    ZetMutexConstruct(&d->lock);
    ZetMutexGuard guard(&d->lock);
    d->cfg = *cfg;
    // With a single layer there is no choice between decoding loops, so the mode is set to the
    // full one.
    if (d->cfg.MaxSLyrs == 1)
        d->cfg.DecLoopMode = ZET_H264_LOOP_MULTI;
    if (d->cfg.MaxDRFrames > ZET_H264_DECODER_MAX_DR_FRAMES)
        d->cfg.MaxDRFrames = ZET_H264_DECODER_MAX_DR_FRAMES;
    d->numSLyrsToDecode = d->cfg.MaxSLyrs;
    d->codecVersion = 2;
    // Allocations pass through a chain: the aligned allocator rounds to 16 bytes and asks the
    // budget allocator, which counts against the limit and asks the caller's allocator. The
    // decoder's parts are allocated through d->allocator and are therefore all charged to the
    // budget.
    ZetH264BudgetAllocatorConstruct(&d->budget, ZetH264DecoderGetDefaultMemoryBudget(), allocator);
    ZetAlignedAllocatorConstruct(&d->alignedAllocator, 16, &d->budget.base);
    d->allocator = &d->alignedAllocator.base;
    // Shared exit for failed steps. The guard is released before the mutex is destroyed, as a
    // mutex must not be destroyed while locked. The second argument says whether the thread pool
    // already exists.
    const auto fail = [&](const char *what, bool pool) -> ZetH264Decoder * {
        ZET_H264_DECODER_LOG("%s", what);
        Teardown(d, pool);
        guard.Release();
        ZetMutexDestruct(&d->lock);
        return nullptr;
    };
    // Just the first context is made here; ZetH264DecoderDecode creates the others when threads
    // really run in parallel.
    if ((d->sliceCtx[0] = NewSliceCtx(d->allocator)) == nullptr)
        return fail("Decoder construct: allocating memory", false);
    for (uint32_t k = 0; k < d->cfg.MaxSLyrs; ++k)
        if ((d->sqLyrDataList[k] = NewLayer(d->allocator)) == nullptr)
            return fail("Decoder construct: allocating memory", false);
    LinkLayers(d->sqLyrDataList, d->cfg.MaxSLyrs, d->cfg.MaxSLyrs);
    // At least one R-list buffer: IDR access units always open one.
    const uint32_t buffers = d->cfg.MaxDRFrames > 0 ? d->cfg.MaxDRFrames : 1;
    d->cfg.MaxDRFrames = buffers;
    for (uint32_t b = 0; b < buffers; ++b) {
        for (uint32_t k = 0; k < d->cfg.MaxSLyrs; ++k)
            if ((d->sqLyrDataRListBuff[b][k] = NewLayer(d->allocator)) == nullptr)
                return fail("Decoder construct: allocating memory", false);
        LinkLayers(d->sqLyrDataRListBuff[b], d->cfg.MaxSLyrs, d->cfg.MaxSLyrs);
    }
    if (ZetH264DqTableConstruct(&d->dqTable) == nullptr)
        return fail("Decoder construct: constructing DQ table", false);
    d->scalabilityInfo.allocator = d->allocator;
    // Gives activeList a valid value before the first access unit, since queries such as
    // ZetH264DecoderGetSLyrWidth may come earlier.
    d->activeList = d->sqLyrDataList;
    ZetH264DecodedImageInfoConstructDefault(&d->di);
    if (d->cfg.InterpolationType != 0 && (d->fi = NewInterpolator(d->allocator)) == nullptr)
        return fail("Decoder construct: allocating memory for frame interpolation", false);
    if (ConstructThreadPool(d) != ZET_H264_STATUS_OK)
        return fail("Decoder construct: constructing thread pool", false);
    d->job.decoder = d;
    // The pool exists from here on, so this failure passes true.
    if ((d->poolSliceCtx = NewSliceCtx(d->allocator)) == nullptr)
        return fail("Decoder construct: allocating memory", true);
    d->job.context = d->poolSliceCtx;
    return d;
}

void ZetH264DecoderDestruct(ZetH264Decoder *d) {
    if (d == nullptr) {
        ZET_H264_DECODER_LOG("Decoder destruct: invalid decoder pointer");
        return;
    }
    {
        // The inner scope lets the guard unlock before the mutex is destroyed below. Teardown is
        // told that a pool exists, so the decoder must have been constructed successfully.
        ZetMutexGuard guard(&d->lock);
        Teardown(d, true);
    }
    ZetMutexDestruct(&d->lock);
}

uint64_t ZetH264DecoderGetHeldBytes(ZetH264Decoder *d) {
    return d == nullptr ? 0 : ZetH264BudgetAllocatorGetHeld(&d->budget);
}

// Decodes the NAL units of a buffer one after another and stops at the first status that is not
// OK, leaving the rest unread. Several threads may call it at once, up to MaxThreads; each call
// holds one slice context per unit.
uint32_t ZetH264DecoderDecode(ZetH264Decoder *d, const ZetDataBuffer *buffer, uint8_t rList, uint32_t timestamp,
                              uint32_t *progress) {
    // progress is optional; a local stands in for it so the code below need not test for null.
    uint32_t ignored = 0;
    if (progress == nullptr)
        progress = &ignored;
    if (d == nullptr || buffer == nullptr)
        return ZET_H264_STATUS_GENERAL_ERROR;
    if (buffer->length > ZET_H264_MAX_NAL_UNIT_SIZE) {
        ZET_H264_DECODER_LOG("%s", ZetH264GetErrorString(ZET_H264_STATUS_BITSTREAM_TOO_LARGE));
        return ZET_H264_STATUS_BITSTREAM_TOO_LARGE;
    }
    ZetBitstream in;
    ZetBitstreamConstruct(&in, buffer->data, buffer->length, ZET_FALSE);
    uint32_t last = ZET_H264_STATUS_OK;
    uint8_t moreUnits = 1;
    while (moreUnits) {
        // The lock is taken anew for each unit, which lets other threads in between two units.
        ZetMutexGuard guard(&d->lock);
        // Set again for each unit because DecodeNal changes it to 1 when it meets an IDR unit.
        d->rList = rList;
        ZetH264SliceCtx *context = nullptr;
        // Takes the first free context and creates missing ones on the way. A new context is
        // reached only when those before it are busy, so a single-threaded caller stays with
        // context 0. Both a failed allocation and a full set end in THREADS_BUSY.
        for (uint32_t k = 0; k < d->cfg.MaxThreads && context == nullptr; ++k) {
            if (d->sliceCtx[k] == nullptr)
                d->sliceCtx[k] = NewSliceCtx(d->allocator);
            if (d->sliceCtx[k] == nullptr)
                break;
            if (d->sliceCtx[k]->free)
                context = d->sliceCtx[k];
        }
        if (context == nullptr)
            return ZET_H264_STATUS_THREADS_BUSY;
        // The flag is cleared and set back under the lock; in between DecodeNal may release the
        // lock, and the flag alone keeps the context reserved.
        context->free = ZET_FALSE;
        const uint32_t status = DecodeNal(d, context, &in, buffer->length, &moreUnits, timestamp, progress, guard);
        context->free = ZET_TRUE;
        if (status != ZET_H264_STATUS_OK) {
            // CANNOT_CONCEAL_ANYMORE is returned like the others but kept out of the log.
            if (status != ZET_H264_STATUS_CANNOT_CONCEAL_ANYMORE)
                ZET_H264_DECODER_LOG("%s", ZetH264GetErrorString(status));
            return status;
        }
        last = status;
    }
    return last;
}

// Brings layer i of the current access unit into a state that can be shown: finishes it, or
// conceals it if it did not arrive, and then feeds the interpolator. Needs the lock and no slice
// in flight.
uint32_t ZetH264DecoderPrepareOutput(ZetH264Decoder *d, uint32_t i) {
    const uint32_t n = d->numSLyrsToDecode;
    const uint32_t completed = Completed(d, d->rAtStart);
    if (i >= n)
        return ZET_H264_STATUS_INVALID_LAYER;
    // Below the top layer an image exists only if the lower layers were fully reconstructed.
    // Single-loop decoding does not do that; the except-R mode does it for access units that began
    // on the R list.
    if (i != n - 1 && (d->cfg.DecLoopMode == ZET_H264_LOOP_SINGLE ||
                       (d->cfg.DecLoopMode == ZET_H264_LOOP_SINGLE_EXCEPT_R && !d->rAtStart)))
        return ZET_H264_STATUS_NO_BASE_IMAGE;
    if (completed == 0)
        return ZET_H264_STATUS_MISSING_BASE_LAYER;
    const ZetBool full = d->cfg.DecLoopMode == ZET_H264_LOOP_MULTI || d->rList ? ZET_TRUE : ZET_FALSE;
    // Layer i was decoded, but the top layer is missing, so nobody has finished its picture yet.
    // With three layers, two completed and i = 1, layer 1 is finished here.
    if (i < completed && completed < n)
        ZetH264SqLyrDataFinishPicture(d->activeList[i], full, ZET_FALSE, ZET_FALSE);
    // Fills the missing layers from below, each built on the one before it. With one layer
    // completed and i = 2, layers 1 and 2 are concealed and only layer 2 is finished for output.
    if (i >= completed) {
        if (d->interLayerSetupPending)
            return ZET_H264_STATUS_SIMULCAST_CONCEAL;
        const ZetH264NalHeader &base = d->activeList[0]->nal;
        // An IDR access unit has no earlier picture to conceal from.
        if (base.nal_unit_type == ZET_H264_NAL_IDR_SLICE || base.idr_flag)
            return ZET_H264_STATUS_CANNOT_CONCEAL_IDR;
        for (uint32_t k = completed; k <= i; ++k) {
            ZetH264SqLyrData *layer = d->activeList[k];
            // The missing layer has no header of its own, so it takes over the reference idc of
            // the layer below.
            layer->nal.nal_ref_idc = d->activeList[k - 1]->nal.nal_ref_idc;
            // Borrows slice context 0, which is free because ZetH264DecoderGetYuv420Image refuses
            // to go on while any context is busy.
            const uint32_t status = ZetConcealSlice(d->sliceCtx[0], d, layer, d->rAtStart);
            if (status != ZET_H264_STATUS_OK)
                return status;
            // Outside the R list a concealed picture counts as fully decoded, so
            // ZetH264DecoderReset will not give it up as unfinished.
            if (!d->rAtStart)
                layer->decodedMbCount = layer->mbCount;
            if (k == i)
                ZetH264SqLyrDataFinishPicture(layer, full, ZET_FALSE, d->rAtStart ? ZET_TRUE : ZET_FALSE);
        }
    }
    d->di.concealed = d->activeList[i]->concealed;
    if (d->cfg.InterpolationType == 0) {
        // Interpolation can be switched off and on while running. Forgetting the old frame keeps a
        // later restart from interpolating across the gap.
        if (d->fi != nullptr)
            ZetH264FrameInterpolatorForgetPrevious(d->fi);
        return ZET_H264_STATUS_OK;
    }
    if (d->fi == nullptr)
        d->fi = NewInterpolator(d->allocator); // without it the output goes on uninterpolated
    const ZetH264Picture *picture = d->activeList[i]->currentPicture;
    if (d->fi != nullptr) {
        // Just pictures meant for output are pushed. A missing or hidden one breaks the sequence,
        // so the stored previous frame is dropped as well.
        if (picture != nullptr && picture->outputFlag)
            return ZetH264FrameInterpolatorPush(d->fi, &picture->image, &d->di);
        ZetH264FrameInterpolatorForgetPrevious(d->fi);
    }
    return ZET_H264_STATUS_OK;
}

uint32_t ZetH264DecoderGetYuv420Image(ZetH264Decoder *d, uint32_t i, ZetYuv420Image *image,
                                      ZetH264DecodedImageInfo *info, uint8_t *more) {
    if (d == nullptr || image == nullptr || info == nullptr || more == nullptr)
        return ZET_H264_STATUS_GENERAL_ERROR;
    ZetMutexGuard guard(&d->lock);
    // Checked before any output work, as that reads and may finish or conceal pictures a running
    // slice could still be writing.
    if (AnyContextBusy(d))
        return ZET_H264_STATUS_THREADS_BUSY;
    if (i >= d->numSLyrsToDecode)
        return ZET_H264_STATUS_INVALID_LAYER;
    const uint32_t status = GetImageInline(d, i, image, info, more);
    // NO_BASE_IMAGE and NO_IMAGE are ordinary answers and leave the state alone. After any other
    // failure the current pictures are given up.
    if (status != ZET_H264_STATUS_OK && status != ZET_H264_STATUS_NO_BASE_IMAGE &&
        status != ZET_H264_STATUS_NO_IMAGE) {
        ZET_H264_DECODER_LOG("%s", ZetH264GetErrorString(status));
        ZetH264DecoderDropCurrentPictures(d);
    }
    return status;
}

uint32_t ZetH264DecoderGetRYuv420Image(ZetH264Decoder *d, uint32_t layer, ZetYuv420Image *image) {
    if (d == nullptr || image == nullptr)
        return ZET_H264_STATUS_GENERAL_ERROR;
    ZetMutexGuard guard(&d->lock);
    if (LayerOutOfRange(d, layer))
        return ZET_H264_STATUS_INVALID_LAYER;
    // Without an open R slot there is no picture to return. Otherwise currentRSlot, last chosen by
    // StartLayer, selects the buffer; activeList is not used, so the result does not depend on
    // which list opened the access unit.
    if (d->rSlotsInUse == 0)
        return ZET_H264_STATUS_NO_IMAGE;
    const ZetH264SqLyrData *l = d->sqLyrDataRListBuff[d->rSlots[d->currentRSlot].buffer][layer];
    if (l->currentPicture == nullptr)
        return ZET_H264_STATUS_NO_IMAGE;
    ZetYuv420ImageAssign(image, &l->currentPicture->image);
    return ZET_H264_STATUS_OK;
}

void ZetH264DecoderDropCurrentPictures(ZetH264Decoder *d) {
    // With completed below the maximum, just the layer at that index, the one in progress, is
    // dropped. With all layers completed, every one is. For three layers, completed = 1 drops
    // layer 1, and completed = 3 drops layers 0, 1 and 2.
    const uint32_t completed = Completed(d, d->rList), maxLayers = d->cfg.MaxSLyrs;
    for (uint32_t k = completed < maxLayers ? completed : 0; k < maxLayers; ++k) {
        ZetH264DecoderDropLayerPicture(d->activeList[k]);
        if (completed < maxLayers)
            break;
    }
}

uint32_t ZetH264DecoderReset(ZetH264Decoder *d) {
    if (d == nullptr)
        return ZET_H264_STATUS_GENERAL_ERROR;
    ZetMutexGuard guard(&d->lock);
    if (AnyContextBusy(d))
        return ZET_H264_STATUS_THREADS_BUSY;
    // Only a picture still in progress is given up; a finished one may be a reference.
    const auto reset = [](ZetH264SqLyrData *layer) {
        // A record without picture memory has nothing to drop.
        if (layer->allocatedWidth != 0 && layer->decodedMbCount < layer->mbCount)
            ZetH264DecoderDropLayerPicture(layer);
    };
    reset(d->activeList[0]);
    const uint32_t completed = Completed(d, d->rList);
    // Looks at the layers above the base up to the one in progress, whose index equals the
    // completed count. A frame number different from the layer below means the record still holds
    // a picture of another access unit, so it is left alone.
    for (uint32_t k = 1; k < d->cfg.MaxSLyrs && k <= completed; ++k)
        if (d->activeList[k]->frameNum == d->activeList[k - 1]->frameNum)
            reset(d->activeList[k]);
    d->completedLayers[d->rAtStart ? 1 : 0] = 0;
    d->outputTaken = 0;
    return ZET_H264_STATUS_OK;
}

uint32_t ZetH264DecoderSetNumSLyrsToDecode(ZetH264Decoder *d, uint32_t count, uint32_t loopMode) {
    if (d == nullptr)
        return ZET_H264_STATUS_GENERAL_ERROR;
    ZetMutexGuard guard(&d->lock);
    if (count == 0 || count > d->cfg.MaxSLyrs) {
        ZET_H264_DECODER_LOG("%s (%u)", ZetH264GetErrorString(ZET_H264_STATUS_INVALID_LAYER), count);
        return ZET_H264_STATUS_INVALID_LAYER;
    }
    if (AnyContextBusy(d))
        return ZET_H264_STATUS_THREADS_BUSY;
    d->cfg.DecLoopMode = loopMode;
    // Each layer that gains a layer above it needs inter-layer pictures. Going from 1 to 3 layers
    // covers records 0 and 1; going from 3 to 2 covers none.
    for (uint32_t k = d->numSLyrsToDecode > 0 ? d->numSLyrsToDecode - 1 : 0; k + 1 < count; ++k) {
        bool ok = true;
        const auto grow = [&ok](ZetH264SqLyrData *l) {
            // Records without picture memory are passed over, as are those that do not exist.
            if (l != nullptr && l->allocatedWidth != 0 && !ZetH264SqLyrDataAllocateInterLayerPictures(l))
                ok = false;
        };
        grow(d->sqLyrDataList[k]);
        for (uint32_t b = 0; b < d->cfg.MaxDRFrames; ++b)
            grow(d->sqLyrDataRListBuff[b][k]);
        if (!ok)
            return ZET_H264_STATUS_OUT_OF_MEMORY;
    }
    // Relinked for the new count, so the new top layer has no upper layer and decoding does not
    // prepare data for one.
    LinkLayers(d->sqLyrDataList, count, d->cfg.MaxSLyrs);
    for (uint32_t b = 0; b < d->cfg.MaxDRFrames; ++b)
        LinkLayers(d->sqLyrDataRListBuff[b], count, d->cfg.MaxSLyrs);
    d->numSLyrsToDecode = count;
    return ZET_H264_STATUS_OK;
}

ZetBool ZetH264DecoderGetScalabilityInfo(ZetH264Decoder *d, ZetH264ScalabilityInfo *info) {
    ZetMutexGuard guard(&d->lock);
    if (!d->scalabilityInfoReceived)
        return ZET_FALSE;
    return ZetH264ScalabilityInfoAssign(info, &d->scalabilityInfo) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetH264DecoderGetLayersNotPresent(ZetH264Decoder *d, ZetH264LayersNotPresent *list) {
    ZetMutexGuard guard(&d->lock);
    // The same flag as for the scalability info: ZetDecodeSei sets it for either message.
    if (!d->scalabilityInfoReceived)
        return ZET_FALSE;
    return ZetH264LayersNotPresentAssign(list, &d->layersNotPresent) != nullptr ? ZET_TRUE : ZET_FALSE;
}

uint32_t ZetH264DecoderGetMaxSLyrs(ZetH264Decoder *d) {
    if (d == nullptr) {
        ZET_H264_DECODER_LOG("Invalid decoder");
        return 0;
    }
    // Read without the lock: MaxSLyrs is set during construction and no function here changes it
    // afterwards. ZetH264DecoderSetNumSLyrsToDecode changes the number decoded, not this limit.
    return d->cfg.MaxSLyrs;
}

uint32_t ZetH264DecoderSetInterpolationType(ZetH264Decoder *d, uint32_t type) {
    if (d == nullptr)
        return ZET_H264_STATUS_GENERAL_ERROR;
    ZetMutexGuard guard(&d->lock);
    // Takes effect at the next output: ZetH264DecoderPrepareOutput creates the interpolator if it
    // is missing, or forgets its previous frame when the type is 0.
    d->cfg.InterpolationType = type;
    return ZET_H264_STATUS_OK;
}

uint32_t ZetH264DecoderGetInterpolationType(ZetH264Decoder *d) {
    if (d == nullptr)
        return 0;
    ZetMutexGuard guard(&d->lock);
    return d->cfg.InterpolationType;
}

uint32_t ZetH264DecoderGetCodecVersionNumber(ZetH264Decoder *d) {
    if (d == nullptr)
        return 0;
    ZetMutexGuard guard(&d->lock);
    return d->codecVersion;
}

ZetBool ZetH264DecoderSetCodecVersionNumber(ZetH264Decoder *d, uint32_t version) {
    // Versions 0 to 3 are taken, the same upper limit ZetDecodeSei applies to a version from the
    // stream.
    if (d == nullptr || version > 3)
        return ZET_FALSE;
    ZetMutexGuard guard(&d->lock);
    d->codecVersion = version;
    return ZET_TRUE;
}

uint32_t ZetH264DecoderGetSLyrWidth(ZetH264Decoder *d, uint32_t layer) {
    if (d == nullptr)
        return 0;
    ZetMutexGuard guard(&d->lock);
    // Reads the record in the active list, so the size is that of the access unit last opened.
    // Zero also stands for a layer out of range.
    return LayerOutOfRange(d, layer) ? 0 : d->activeList[layer]->width;
}

uint32_t ZetH264DecoderGetSLyrHeight(ZetH264Decoder *d, uint32_t layer) {
    if (d == nullptr)
        return 0;
    ZetMutexGuard guard(&d->lock);
    return LayerOutOfRange(d, layer) ? 0 : d->activeList[layer]->height;
}

namespace {
// Under the lock: 6 for an index out of range, 10 without an SPS, else read(sps) and 0.
template <typename Read> uint32_t ReadLayerSps(ZetH264Decoder *d, uint32_t layer, Read read) {
    ZetMutexGuard guard(&d->lock);
    if (LayerOutOfRange(d, layer))
        return ZET_H264_STATUS_INVALID_LAYER;
    const ZetH264Sps *sps = LayerSps(d, layer);
    if (sps == nullptr)
        return ZET_H264_STATUS_NO_SPS;
    read(*sps);
    return ZET_H264_STATUS_OK;
}
} // namespace

uint32_t ZetH264DecoderGetSLyrCropOffsets(ZetH264Decoder *d, uint32_t layer, uint16_t *left, uint16_t *right,
                                          uint16_t *top, uint16_t *bottom) {
    if (d == nullptr || left == nullptr || right == nullptr || top == nullptr || bottom == nullptr)
        return ZET_H264_STATUS_GENERAL_ERROR;
    // Crop offsets count in units of two luma samples for 4:2:0 frames. A 1080-line picture is
    // coded as 1088 lines with a bottom offset of 4, which gives 8 here.
    return ReadLayerSps(d, layer, [&](const ZetH264Sps &sps) {
        *left = (uint16_t)(2 * sps.frame_crop_left_offset);
        *right = (uint16_t)(2 * sps.frame_crop_right_offset);
        *top = (uint16_t)(2 * sps.frame_crop_top_offset);
        *bottom = (uint16_t)(2 * sps.frame_crop_bottom_offset);
    });
}

uint32_t ZetH264DecoderVuiGetSampleAspectRatio(ZetH264Decoder *d, uint32_t layer, uint16_t *width,
                                               uint16_t *height) {
    if (d == nullptr || width == nullptr || height == nullptr)
        return ZET_H264_STATUS_GENERAL_ERROR;
    return ReadLayerSps(d, layer, [&](const ZetH264Sps &sps) {
        *width = *height = 0;
        const uint8_t idc = sps.vui.aspect_ratio_idc;
        // Index 2, for example, gives 12:11. Index 255 means the ratio is written out in the
        // stream. Index 0 and the reserved values leave 0 by 0, which tells the caller that the
        // ratio is unknown.
        if (idc >= 1 && idc <= 16) {
            *width = kAspectRatios[idc][0];
            *height = kAspectRatios[idc][1];
        } else if (idc == 255) {
            *width = sps.vui.sar_width;
            *height = sps.vui.sar_height;
        }
    });
}

uint32_t ZetH264DecoderGetNorvuCodecVersionNumberFromSei(ZetAllocator *allocator, ZetBitstream *rbsp,
                                                         uint64_t payloadSize, uint32_t *version) {
    ZetH264UserDataSei sei;
    ZetH264UserDataSeiConstructDefault(&sei, allocator);
    uint32_t status = ZET_H264_STATUS_UNSUPPORTED_SEI;
    const uint32_t bits = ZetH264ParseUserDataUnregisteredSei(&sei, rbsp, payloadSize);
    // Leaves out the terminator of the string constant, which is not part of the identifier in the
    // stream.
    const size_t uuidLength = sizeof(ZET_H264_CODEC_VERSION_UUID) - 1;
    // The parser must have consumed exactly the declared payload, otherwise the bytes compared
    // here could be incomplete.
    if (bits != 0 && (uint64_t)bits == 8 * payloadSize &&
        memcmp(sei.uuid_iso_iec_11578, ZET_H264_CODEC_VERSION_UUID, uuidLength) == 0) {
        // Built with an explicit length, since the payload comes from the stream and need not end
        // in a zero byte.
        const std::string text((const char *)sei.payload, sei.length);
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            // The version is the text before the first colon. Base 0 lets strtoul accept decimal
            // and 0x notation, so both "2:" and "0x2:" give 2. Text without digits gives 0, which
            // ZetDecodeSei turns into the default.
            const std::string number = text.substr(0, colon);
            *version = (uint32_t)strtoul(number.c_str(), nullptr, 0);
            ZET_H264_DECODER_LOG("Received unregistered SEI message (id %s, value: %s) from bitstream",
                                 ZET_H264_CODEC_VERSION_UUID, Escaped(sei.payload, sei.length).c_str());
            ZET_H264_DECODER_LOG("Setting codec version to %d", (int)*version);
            status = ZET_H264_STATUS_OK;
        }
    }
    // Messages with another identifier or without a colon are logged for information. With bits at
    // 0 the parse failed and there are no fields to print.
    if (status != ZET_H264_STATUS_OK && bits != 0)
        ZET_H264_DECODER_LOG("Received unregistered SEI message (id %s, value: %s) from bitstream",
                             Escaped(sei.uuid_iso_iec_11578, ZET_H264_USER_DATA_UUID_SIZE).c_str(),
                             Escaped(sei.payload, sei.length).c_str());
    ZetH264UserDataSeiDestruct(&sei);
    return status;
}

// Walks all messages of one SEI unit. Each parsed message must use exactly its declared size, and
// the first invalid or unsupported one ends the unit; what earlier messages set stays in force.
uint32_t ZetDecodeSei(ZetH264Decoder *d, ZetBitstream *s) {
    while (ZetH264MoreRbspData(s)) {
        uint64_t type = 0, size = 0;
        ZetH264SeiReadPayloadType(s, &type);
        ZetH264SeiReadPayloadSize(s, &size);
        // Checked before the size is used. Since bytesLeft bounds it, 8 * size below cannot
        // overflow.
        if (ZetH264BitReaderIsPastEnd(s) || size > s->bytesLeft)
            return ZET_H264_STATUS_INVALID_SEI;
        // A payload of 5 bytes that starts at bit 16 ends at bit 56.
        const uint64_t start = s->bitPosition, end = start + 8 * size;
        uint32_t bits = 0;
        switch (type) {
        case ZET_H264_SEI_USER_DATA_UNREGISTERED: {
            uint32_t version = 0;
            // User data that is not a version message is skipped without an error, because other
            // encoders may put anything there.
            if (ZetH264DecoderGetNorvuCodecVersionNumberFromSei(d->allocator, s, size, &version) ==
                ZET_H264_STATUS_OK) {
                if (version > 3)
                    return ZET_H264_STATUS_UNSUPPORTED_CODEC_VERSION;
                // Version 0 selects 2, the same default construction sets.
                d->codecVersion = version == 0 ? 2 : version;
            }
            break;
        }
        case ZET_H264_SEI_SCALABILITY_INFO:
            bits = ZetH264ParseScalabilityInfoSei(&d->scalabilityInfo, s);
            if ((uint64_t)bits != 8 * size) {
                // The allocator lives inside the record that is being cleared, so it is saved and
                // put back; the next scalability message needs it.
                ZetAllocator *allocator = d->scalabilityInfo.allocator;
                ZetH264ScalabilityInfoDestruct(&d->scalabilityInfo);
                memset(&d->scalabilityInfo, 0, sizeof d->scalabilityInfo);
                d->scalabilityInfo.allocator = allocator;
                ZET_H264_DECODER_LOG("Invalid ScalabilityInfo SEI");
                return ZET_H264_STATUS_INVALID_SEI;
            }
            d->scalabilityInfoReceived = 1;
            ZetH264DqTableFromScalabilityInfo(&d->dqTable, &d->scalabilityInfo, nullptr);
            // The list of absent layers referred to the previous scalability info and is cleared
            // along with it.
            memset(&d->layersNotPresent, 0, sizeof d->layersNotPresent);
            break;
        case ZET_H264_SEI_LAYERS_NOT_PRESENT:
            bits = ZetH264ParseLayersNotPresentSei(&d->layersNotPresent, s);
            if ((uint64_t)bits != 8 * size) {
                memset(&d->layersNotPresent, 0, sizeof d->layersNotPresent);
                ZET_H264_DECODER_LOG("Invalid ScalabilityInfoLyrsNotPresent SEI");
                return ZET_H264_STATUS_INVALID_SEI;
            }
            d->scalabilityInfoReceived = 1;
            // The layer table is rebuilt from the stored scalability info, this time taking the
            // absent layers into account, so DecodeNal's lookups follow the layers really sent.
            ZetH264DqTableFromScalabilityInfo(&d->dqTable, &d->scalabilityInfo, &d->layersNotPresent);
            break;
        case ZET_H264_SEI_SCALABLE_NESTING:
            bits = ZetH264ParseScalableNestingSei(&d->nesting, s);
            if ((uint64_t)bits != 8 * size) {
                memset(&d->nesting, 0, sizeof d->nesting);
                ZET_H264_DECODER_LOG("Invalid ScalableNesting SEI");
                return ZET_H264_STATUS_INVALID_SEI;
            }
            break;
        case ZET_H264_SEI_TL0_DEP_REP_INDEX:
            bits = ZetH264ParseTl0PicIdxSei(&d->tl0PicIdx, s);
            if ((uint64_t)bits != 8 * size) {
                ZET_H264_DECODER_LOG("Invalid Tl0PicIdx SEI");
                return ZET_H264_STATUS_INVALID_SEI;
            }
            break;
        default:
            // An unknown type ends the whole unit, so messages after it are not read.
            return ZET_H264_STATUS_UNSUPPORTED_SEI;
        }
        // Goes to the declared end of the message whatever its parser consumed, so the next header
        // is read from the right place. The user data case depends on this, since its bit count is
        // not checked here.
        SeekBits(s, end);
    }
    return ZET_H264_STATUS_OK;
}

#undef ZET_H264_DECODER_LOG
