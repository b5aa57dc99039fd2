// Test-only: the CAVLC slice loop without reconstruction (skip runs, parse,
// mark decoded), and a layer sized from its SPS for it to walk over, until
// slice decoding exists.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "h264/ZetH264Cabac.h"
#include "h264/ZetH264Cavlc.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MvPred.h"
#include "ZetH264SliceFixtures.h"
#include "h264/ZetH264ParameterSets.h"
#include "support/ZetTestAllocator.h"

namespace zet_h264_test {

// The layer's records and maps, owned here.
struct WalkedLayer {
    std::vector<ZetH264MbData> records;
    std::vector<uint8_t> neighbourTemplate, neighbourMap, sliceStarts;

    // Needs layer->sps set. The layer receives raw pointers into these vectors, so this object
    // must outlive the layer's use of them, and a second Size must be allowed to replace all four
    // pointers together.
    void Size(ZetH264SqLyrData *layer) {
        layer->mbWidth = (uint16_t)(layer->sps->pic_width_in_mbs_minus1 + 1);
        layer->mbHeight = (uint16_t)(layer->sps->pic_height_in_map_units_minus1 + 1);
        layer->mbCount = (uint32_t)layer->mbWidth * layer->mbHeight;
        layer->width = 16u * layer->mbWidth;
        layer->height = 16u * layer->mbHeight;
        records.assign(layer->mbCount, ZetH264MbData{});
        neighbourTemplate.assign(layer->mbCount, 0);
        neighbourMap.assign(layer->mbCount, 0);
        sliceStarts.assign(layer->mbCount, 0);
        ZetH264MbNeighbourMapInit(neighbourTemplate.data(), layer->mbWidth, layer->mbHeight);
        // The last argument is half of the one before it: a picture 2 macroblocks wide has width
        // 32 and passes 96 and 48.
        ZetH264MbPositionTableInit(layer->width, layer->height, records.data(), (int32_t)layer->width + 64,
                                   (int32_t)layer->width / 2 + 32);
        layer->mbData = records.data();
        layer->neighbourTemplate = neighbourTemplate.data();
        layer->neighbourMap = neighbourMap.data();
        layer->sliceStarts = sliceStarts.data();
        // A full count makes the next StartPictureIfNew begin a picture whatever its frame number
        // is, so the first slice after sizing needs no special case.
        layer->decodedMbCount = layer->mbCount;
    }
    // A new picture when the last is complete or the frame number changed.
    void StartPictureIfNew(ZetH264SqLyrData *layer, uint32_t frameNum) {
        // An unfinished picture with the same frame number goes on; its records, neighbour map and
        // slice starts must survive from slice to slice.
        if (layer->decodedMbCount < layer->mbCount && frameNum == layer->frameNum)
            return;
        layer->frameNum = frameNum;
        layer->decodedMbCount = 0;
        ZetH264MbDataInit(layer->mbData, layer->mbCount);
        // The walk loops hand this map and sliceStarts to ZetH264MarkSliceStart for each slice, so
        // both go back to their state for a picture without slices, one byte per macroblock.
        memcpy(layer->neighbourMap, layer->neighbourTemplate, layer->mbCount);
        memset(layer->sliceStarts, 0, layer->mbCount);
    }
};

// On a failure inside the loops, decoded counts the macroblocks finished before the one that
// stopped the walk.
struct WalkResult {
    uint32_t status;
    uint32_t decoded;
};

// The slice context holds one macroblock's coefficients at a time. Without this, levels of the
// previous macroblock would still stand at positions the next parse does not write.
inline void ClearMbState(ZetH264SliceCtx *c) {
    memset(c->coeffLuma, 0, sizeof c->coeffLuma);
    memset(c->coeffCb, 0, sizeof c->coeffCb);
    memset(c->coeffCr, 0, sizeof c->coeffCr);
    memset(c->coeffLumaDc, 0, sizeof c->coeffLumaDc);
    memset(c->coeffCbDc, 0, sizeof c->coeffCbDc);
    memset(c->coeffCrDc, 0, sizeof c->coeffCrDc);
}

// Expects a parsed header, the bitstream at the slice data and a picture started by
// StartPictureIfNew. layer->decodedMbCount grows on success alone; after an error the macroblocks
// walked so far stay marked decoded but are not added to it.
inline WalkResult WalkCavlcSlice(ZetH264SqLyrData *layer, ZetH264SliceCtx *c) {
    const ZetH264SliceHeader &h = c->sliceHeader;
    ZetBitstream *s = &c->bitstream;
    const uint32_t total = layer->mbCount, first = h.first_mb_in_slice;
    if (first >= total)
        return {ZET_H264_STATUS_INVALID_SLICE_HEADER, 0};
    ZetH264MarkSliceStart(layer->neighbourMap, layer->sliceStarts, first, layer->mbWidth, total);
    const bool predicted = h.sliceKind == ZET_H264_SLICE_P || h.sliceKind == ZET_H264_SLICE_EP;
    uint32_t address = first;
    bool more = true;
    // Run for skipped and parsed macroblocks alike, before anything reads the motion caches. It
    // reads the neighbour map, so the slice start must have been marked already.
    const auto begin = [&](uint32_t a) {
        ZetH264MbData *mb = &layer->mbData[a];
        ZetH264SliceCtxSetMbAddr(c, a, layer->neighbourMap[a], layer->mbWidth);
        ZetH264LoadNeighbourMotion(mb, layer->neighbourMap[a], layer->mbWidth, c->mvCache, c->refCache);
        return mb;
    };
    do {
        ClearMbState(c);
        if (predicted) {
            uint32_t run;
            ZetH264BitReaderGetUe32(s, &run);
            // A slice may end with a skip run. This is read before the run is applied, and the
            // test after the run then leaves the loop without parsing a macroblock.
            more = ZetH264MoreRbspData(s);
            // The sum is 64-bit because a huge run would wrap: 10 + 4294967290 is 4 in 32 bits and
            // would pass. A sum equal to total is valid, the run then reaching the end of the
            // picture.
            if ((uint64_t)address + run > total)
                return {ZET_H264_STATUS_INVALID_BITSTREAM, address - first};
            for (uint32_t i = 0; i < run; ++i, ++address) {
                // Already decoded means an earlier slice of this picture covered the macroblock.
                if (layer->mbData[address].decoded)
                    return {ZET_H264_STATUS_DUPLICATE_SLICE, address - first};
                ZetH264MbData *mb = begin(address);
                mb->kind = ZET_H264_MB_P_SKIP;
                mb->mbType = 9;
                mb->residualPredictionFlag = 0;
                ZetH264MotionVector v;
                // The prediction comes from the caches that begin has just loaded. A skipped
                // macroblock has a single vector, copied to every entry of mb->mv, and reference
                // index 0.
                ZetH264PredictSkipMotionVector(c->mvCache, c->refCache, layer->neighbourMap[address], &v);
                for (ZetH264MotionVector &m : mb->mv)
                    m = v;
                memset(mb->refIdxL0, 0, sizeof mb->refIdxL0);
                mb->decoded = 1;
            }
            // With total 4, address 2 and a run of 2 the address is now 4, one past the last
            // record, so the loop must end before indexing it.
            if (address >= total || !more)
                break;
        }
        if (layer->mbData[address].decoded)
            return {ZET_H264_STATUS_DUPLICATE_SLICE, address - first};
        ZetH264MbData *mb = begin(address);
        // A return of 0 is a parse failure; the macroblock is then neither marked decoded nor
        // counted.
        if (ZetGetMbDataCavlc(layer, c, address, 1) == 0)
            return {ZET_H264_STATUS_INVALID_BITSTREAM, address - first};
        mb->decoded = 1;
        ++address;
        more = ZetH264MoreRbspData(s);
    } while (more && address < total);
    // Moves past the stop bit and its zeros, so that the position LayerWalk::Slice compares with
    // the end of the data is right.
    ZetH264BitReaderSkipTrailingBits(s);
    layer->decodedMbCount += address - first;
    return {ZET_H264_STATUS_OK, address - first};
}

// The CABAC slice loop: alignment, engine and contexts, then per macroblock
// mb_skip_flag (P, EP), the parse and end_of_slice_flag.
inline WalkResult WalkCabacSlice(ZetH264SqLyrData *layer, ZetH264SliceCtx *c) {
    const ZetH264SliceHeader &h = c->sliceHeader;
    ZetBitstream *s = &c->bitstream;
    const uint32_t total = layer->mbCount, first = h.first_mb_in_slice;
    if (first >= total)
        return {ZET_H264_STATUS_INVALID_SLICE_HEADER, 0};
    ZetH264MarkSliceStart(layer->neighbourMap, layer->sliceStarts, first, layer->mbWidth, total);
    // With bitOffset 3, five bits are read to reach the byte boundary. At offset 0 nothing may be
    // read, since the formula would drop a whole byte.
    if (s->bitOffset != 0)
        ZetH264BitReaderGetBits(s, 8 - s->bitOffset); // cabac_alignment_one_bit
    // Must follow the alignment, because the engine takes its first bits from the stream here.
    ZetH264CabacInitEngine(&c->cabacEngine, s);
    if (!ZetH264CabacInitContexts(c->cabacContexts, h.sliceKind, c->sliceQp, h.cabac_init_idc))
        return {ZET_H264_STATUS_INVALID_BITSTREAM, 0};
    const bool predicted = h.sliceKind == ZET_H264_SLICE_P || h.sliceKind == ZET_H264_SLICE_EP;
    uint32_t address = first;
    // No test for further data is needed as in the CAVLC loop: the terminating bin after each
    // macroblock tells whether the slice goes on.
    for (;;) {
        ClearMbState(c);
        ZetH264MbData *mb = &layer->mbData[address];
        if (mb->decoded)
            return {ZET_H264_STATUS_DUPLICATE_SLICE, address - first};
        const uint8_t neighbours = layer->neighbourMap[address];
        ZetH264SliceCtxSetMbAddr(c, address, neighbours, layer->mbWidth);
        ZetH264LoadNeighbourMotionCabac(mb, neighbours, layer->mbWidth, c);
        // The skip branch below does not write this flag, so it is cleared before the branch is
        // chosen.
        mb->transformSize8x8Flag = 0;
        // Outside P and EP slices the short circuit matters: no skip bin exists there, and
        // decoding one would put the engine out of step with the stream.
        if (predicted && ZetH264CabacDecodeDecision(&c->cabacEngine, s,
                                                    &c->cabacContexts[ZET_H264_CABAC_MB_SKIP +
                                                                      c->cabacIncrements.mbSkip])) {
            mb->kind = ZET_H264_MB_P_SKIP;
            mb->mbType = 9;
            ZetH264MotionVector v;
            ZetH264PredictSkipMotionVector(c->mvCache, c->refCache, neighbours, &v);
            for (ZetH264MotionVector &m : mb->mv)
                m = v;
            memset(mb->refIdxL0, 0, sizeof mb->refIdxL0);
        } else if (ZetGetMbDataCabac(layer, c, address, 1) == 0) {
            return {ZET_H264_STATUS_INVALID_BITSTREAM, address - first};
        }
        // The arithmetic decoder can run beyond the data without the parse failing. Tested before
        // the macroblock is marked, so one built from bits past the end is not counted.
        if (ZetH264BitReaderIsPastEnd(s))
            return {ZET_H264_STATUS_INVALID_BITSTREAM, address - first};
        mb->decoded = 1;
        ++address;
        // The bin is decoded first so that it is consumed after the last macroblock of the picture
        // too; with the operands swapped, the final position would be wrong.
        if (ZetH264CabacDecodeTerminate(&c->cabacEngine, s) || address >= total)
            break;
    }
    // The terminating bin took the stop bit; alignment zeros follow.
    if (s->bitOffset != 0)
        ZetH264BitReaderGetBits(s, 8 - s->bitOffset);
    layer->decodedMbCount += address - first;
    return {ZET_H264_STATUS_OK, address - first};
}

// A 2 x 2 picture whose macroblocks 0..2 are decoded P macroblocks without
// coefficients, and a slice context of the given kind, for one macroblock's parse.
struct MbTestPicture {
    // Declared first and so destroyed last, after the destructor body has released the context
    // built with it.
    ZetTestAllocator allocator;
    ZetH264Sps sps{};
    ZetH264Pps pps{};
    ZetH264SqLyrData layer{};
    ZetH264SliceCtx context;
    WalkedLayer walked;

    // references goes straight into a minus1 field: 0 means one active reference, 1 means two.
    MbTestPicture(uint8_t kind, uint8_t references) {
        EXPECT_NE(ZetH264SliceCtxConstruct(&context, allocator), nullptr);
        sps.pic_width_in_mbs_minus1 = 1;
        sps.pic_height_in_map_units_minus1 = 1;
        layer.sps = &sps;
        layer.pps = &pps;
        walked.Size(&layer);
        // Must come before the kinds are set, since starting a picture initialises the records
        // again.
        walked.StartPictureIfNew(&layer, 1);
        // Macroblock 3, at row 1 and column 1, is left for the test: its left neighbour is 2, the
        // top one 1 and the top-left one 0.
        for (uint32_t a = 0; a < 3; ++a)
            layer.mbData[a].kind = ZET_H264_MB_P;
        context.sliceHeader.sliceKind = kind;
        context.sliceHeader.num_ref_idx_l0_active_minus1 = references;
        context.sliceHeader.scan_idx_end = 15;
        context.qpY = 26;
    }
    ~MbTestPicture() { ZetH264SliceCtxDestruct(&context); }
    // The layer points at sps, pps and the vectors of this very object; a copy would keep pointing
    // into its source.
    MbTestPicture(const MbTestPicture &) = delete;
    MbTestPicture &operator=(const MbTestPicture &) = delete;
};

// Walks every slice of a stream's layer; the pictures must be whole and each
// slice end at its trailing bits. Returns the pictures walked.
struct LayerWalk {
    SliceBench bench;
    WalkedLayer walked;
    size_t pictures = 0;
    size_t slices = 0;
    size_t skipped = 0;
    // Called after each walked slice, with the slice context as the walk left it.
    std::function<void(const ZetH264SliceCtx &)> afterSlice;

    void Slice(const Bytes &rbsp, bool svc, const std::string &what) {
        uint32_t status = bench.Parse(rbsp, svc);
        // A changed SPS is no failure: the records are sized anew for its dimensions and the slice
        // is then walked as usual.
        if (status == ZET_H264_STATUS_SPS_CHANGED) {
            walked.Size(&bench.layer);
            status = 0;
        }
        // B slices are not decoded: nothing to walk.
        if (status == ZET_H264_STATUS_UNSUPPORTED_SLICE_TYPE) {
            ++skipped;
            return;
        }
        ASSERT_EQ(status, 0u) << what;
        const uint32_t frameNum = bench.context.sliceHeader.frame_num;
        // The negation of the test in StartPictureIfNew. It has to run before that call, which
        // resets both the count and the frame number. A frame number that changes too early shows
        // here as an incomplete picture.
        if (bench.layer.decodedMbCount >= bench.layer.mbCount || frameNum != bench.layer.frameNum) {
            EXPECT_EQ(bench.layer.decodedMbCount, bench.layer.mbCount) << what << ": previous picture incomplete";
            ++pictures;
        }
        walked.StartPictureIfNew(&bench.layer, frameNum);
        const WalkResult result = bench.layer.pps->entropy_coding_mode_flag
                                      ? WalkCabacSlice(&bench.layer, &bench.context)
                                      : WalkCavlcSlice(&bench.layer, &bench.context);
        ASSERT_EQ(result.status, 0u) << what << ": " << result.decoded << " macroblocks";
        // Both loops consume the trailing bits, so any other position means that the parse read
        // too much or too little.
        EXPECT_EQ(bench.context.bitstream.bitPosition, 8u * bench.context.bitstream.bytesLeft) << what;
        ++slices;
        if (afterSlice)
            afterSlice(bench.context);
    }

    // Every AVC slice of an Annex B stream.
    void AvcStream(const std::string &path) {
        for (const RawNal &unit : SplitRaw(ReadBytes(path))) {
            // Parameter sets are taken first, in stream order, so that later slices find them.
            if (bench.TakeParameterSet(unit) ||
                (unit.type != ZET_H264_NAL_SLICE && unit.type != ZET_H264_NAL_IDR_SLICE))
                continue;
            bench.layer.nal = {};
            bench.layer.nal.nal_ref_idc = unit.ref;
            bench.layer.nal.nal_unit_type = unit.type;
            // The label counts slices walked so far; skipped ones do not advance it.
            Slice(unit.rbsp, false, path + " slice " + std::to_string(slices));
        }
    }
};

} // namespace zet_h264_test
