// Macroblock records, availability maps, slice starts and the slice context.
#include "h264/ZetH264MbData.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264DspSse2.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

// The two 4x4 inverse transforms a slice context chooses from, per level.
struct InverseTransforms {
    ZetH264BlockKernel rowsFirst;
    ZetH264BlockKernel columnsFirst;
};
constexpr InverseTransforms kPortableTransforms = {ZetH264InverseTransform4x4, ZetH264InverseTransform4x4ColumnsFirst};
constexpr InverseTransforms kSseTransforms = {ZetH264InverseTransform4x4Sse,
                                              ZetH264InverseTransform4x4ColumnsFirstSse};

} // namespace

// UINT32_MAX asks the processor for its features; another value replaces them. It is read at each
// selection, so contexts that have already chosen keep their kernel.
uint32_t ZetH264SliceTransformFeatures = UINT32_MAX;

void ZetH264MbDataInit(ZetH264MbData *records, uint32_t count) {
    // The SSE2 loop writes whole 16-byte steps, so any other size would make the last store run
    // past the record.
    static_assert(sizeof(ZetH264MbData) % 16 == 0);
    for (uint32_t i = 0; i < count; ++i) {
        ZetH264MbData *record = &records[i];
        int32_t kept[4] = {record->layerValues[0], record->layerValues[1], record->lumaOffset, record->chromaOffset};
#if defined(__SSE2__)
        // Plain 16-byte stores: a string store's start-up costs more than the
        // record, which is reset once per macroblock.
        uint8_t *bytes = (uint8_t *)record;
        // The stores are unaligned ones, so a record needs no 16-byte alignment.
        const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 32
        for (size_t k = 0; k < sizeof(*record); k += 16)
            _mm_storeu_si128((__m128i *)(bytes + k), zero);
#else
        memset(record, 0, sizeof(*record));
#endif
        // The clearing covered the whole record, so the layer's values and the picture offsets
        // have to be put back.
        record->layerValues[0] = kept[0];
        record->layerValues[1] = kept[1];
        record->lumaOffset = kept[2];
        record->chromaOffset = kept[3];
        // Zero would mean Intra 4x4 here, so the default kind must be written after the clearing.
        record->kind = ZET_H264_MB_INTRA_16X16;
        record->mbType = 1;
    }
}

void ZetH264MbDataInitUndecoded(ZetH264MbData *records, const uint8_t *decoded, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (!decoded[i])
            ZetH264MbDataInit(&records[i], 1);
}

// Kind, mbType, the QP values, residualPredNonzero, the deblocking fields and refPic keep their
// old contents, so whoever codes the macroblock has to set those it relies on.
void ZetH264MbRecordClear(ZetH264MbData *record) {
    memset(record->mv, 0, sizeof(record->mv));
    memset(record->mvd, 0, sizeof(record->mvd));
    memset(record->totalCoeffLuma, 0, sizeof(record->totalCoeffLuma));
    memset(record->totalCoeffCb, 0, sizeof(record->totalCoeffCb));
    memset(record->totalCoeffCr, 0, sizeof(record->totalCoeffCr));
    memset(record->nonzeroLuma, 0, sizeof(record->nonzeroLuma));
    memset(record->nonzeroCb, 0, sizeof(record->nonzeroCb));
    memset(record->nonzeroCr, 0, sizeof(record->nonzeroCr));
    memset(record->intraPredModes, 0, sizeof(record->intraPredModes));
    memset(record->codedBlockFlags, 0, sizeof(record->codedBlockFlags));
    memset(record->subMbType, 0, sizeof(record->subMbType));
    memset(record->refIdxL0, 0, sizeof(record->refIdxL0));
    record->codedBlockPattern = 0;
    record->baseModeFlag = 0;
    record->residualPredictionFlag = 0;
    record->transformSize8x8Flag = 0;
    record->intraChromaPredMode = 0;
}

namespace {

using BlockMap = std::array<uint8_t, ZET_H264_BLOCK_MAP_SIZE>;

// Each entry starts with all four neighbours (15) and loses bits by block position. The XORs clear
// a bit only because it is still set at that point; clearing the same bit in two steps would turn
// it on again. With neighbourByte 0, block 0 goes 15, 7, 1, 0.
constexpr BlockMap BuildBlockMap(uint8_t neighbourByte) {
    constexpr int kCb = ZET_H264_BLOCK_MAP_CB, kCr = ZET_H264_BLOCK_MAP_CR;
    BlockMap map{};
    for (uint8_t &b : map)
        b = 15;
    if ((neighbourByte & ZET_H264_NEIGHBOUR_LEFT) == 0) {
        // The top-left neighbour of these first blocks lies in the macroblock above and to the
        // left, so only the left bit goes.
        for (int b : {0, kCb, kCr})
            map[b] = 7;
        // Further down the left column, the top-left sample also belongs to the left macroblock,
        // so both bits go: 15 becomes 6.
        for (int b : {2, 8, 10, kCb + 2, kCr + 2})
            map[b] = 6;
    }
    if ((neighbourByte & ZET_H264_NEIGHBOUR_TOP) == 0) {
        for (int b : {1, 4})
            map[b] ^= 7;
        // A corner block keeps the bit whose neighbour lies in a diagonal macroblock: top-left
        // here, top-right for block 5 and its chroma counterparts below. The two tests after this
        // one decide those bits.
        for (int b : {0, kCb, kCr})
            map[b] ^= 6;
        for (int b : {5, kCb + 1, kCr + 1})
            map[b] ^= 5;
    }
    if ((neighbourByte & ZET_H264_NEIGHBOUR_TOP_RIGHT) == 0) {
        for (int b : {5, kCb + 1, kCr + 1})
            map[b] ^= 2;
    }
    if ((neighbourByte & ZET_H264_NEIGHBOUR_TOP_LEFT) == 0) {
        for (int b : {0, kCb, kCr})
            map[b] ^= 1;
    }
    // Their top-right block comes later in decoding order.
    for (int b : {3, 7, 11, 13, 15, kCb + 3, kCr + 3})
        map[b] ^= 2;
    return map;
}

// The map depends on the four neighbour bits above and left only: one per combination, built at compile time.
constexpr auto kBlockMaps = [] {
    std::array<BlockMap, 16> maps{};
    for (uint8_t bits = 0; bits < 16; ++bits)
        maps[bits] = BuildBlockMap(bits);
    return maps;
}();

} // namespace

void ZetH264BlockAvailabilityInit(uint8_t map[ZET_H264_BLOCK_MAP_SIZE], uint8_t neighbourByte) {
    // The mask of 15 and the literal values in BuildBlockMap rely on these bit positions; right
    // and bottom are masked off.
    static_assert(ZET_H264_NEIGHBOUR_LEFT == 8 && ZET_H264_NEIGHBOUR_TOP_LEFT == 1);
    memcpy(map, kBlockMaps[neighbourByte & 15].data(), ZET_H264_BLOCK_MAP_SIZE);
}

// Example with 4 macroblocks per row and firstMb 5: 5 loses all four earlier neighbours, 6 to 8
// lose the three above, 8 gets top-right back because that is 5 itself, and 9 loses top-left,
// which is 4.
void ZetH264MarkSliceStart(uint8_t *neighbourBytes, uint8_t *sliceStarts, uint32_t firstMb, uint32_t mbsPerRow,
                           uint32_t mbCount) {
    constexpr uint8_t kAbove = ZET_H264_NEIGHBOUR_TOP | ZET_H264_NEIGHBOUR_TOP_RIGHT | ZET_H264_NEIGHBOUR_TOP_LEFT;
    neighbourBytes[firstMb] &= 0xF0;
    sliceStarts[firstMb] = 1;
    uint32_t visited = 0;
    for (uint32_t q = firstMb + 1; visited + 1 < mbsPerRow; ++q, ++visited) {
        // A later slice start ends the walk, since the macroblocks from there on do not belong to
        // this slice.
        if (q >= mbCount || sliceStarts[q] != 0)
            break;
        neighbourBytes[q] &= (uint8_t)~kAbove;
    }
    const uint32_t below = firstMb + mbsPerRow;
    // True only when the walk covered a full row without meeting the picture's end or another
    // slice.
    if (visited + 1 == mbsPerRow && below < mbCount) {
        // A slice that starts in column 0 has nothing to restore: below - 1 is then the last
        // column, which has no top-right neighbour.
        if (firstMb % mbsPerRow != 0)
            neighbourBytes[below - 1] |= ZET_H264_NEIGHBOUR_TOP_RIGHT;
        if (sliceStarts[below] == 0)
            neighbourBytes[below] &= (uint8_t)~ZET_H264_NEIGHBOUR_TOP_LEFT;
    }
}

ZetH264SliceCtx *ZetH264SliceCtxConstruct(ZetH264SliceCtx *context, ZetAllocator *allocator) {
    memset(context, 0, sizeof(*context));
    context->allocator = allocator;
    context->rbsp = (uint8_t *)ZetAllocatorAllocate(allocator, ZET_H264_RBSP_INITIAL);
    // The context is already zeroed here, so ZetH264SliceCtxDestruct finds a null buffer and frees
    // nothing.
    if (context->rbsp == nullptr)
        return nullptr;
    context->rbspCapacity = ZET_H264_RBSP_INITIAL;
    ZetBitstreamConstruct(&context->bitstream, context->rbsp, context->rbspCapacity, ZET_FALSE);
    context->free = ZET_TRUE;
    ZetH264SliceCtxSelectInverseTransform(context, ZET_FALSE);
    return context;
}

void ZetH264SliceCtxDestruct(ZetH264SliceCtx *context) {
    if (context->rbsp != nullptr)
        ZetAllocatorDeallocate(context->allocator, context->rbsp, context->rbspCapacity);
    // Clearing the pointer makes a second call harmless. The context's own memory is not released
    // here.
    context->rbsp = nullptr;
    context->rbspCapacity = 0;
}

void ZetH264SliceCtxSetMbAddr(ZetH264SliceCtx *context, uint32_t mbAddr, uint8_t neighbourByte, uint32_t mbsPerRow) {
    // The next macroblock of a consistent position steps on without a division.
    if (mbAddr == context->mbAddr + 1 && context->mbX < mbsPerRow &&
        context->mbY * mbsPerRow + context->mbX == context->mbAddr) {
        // With 4 macroblocks per row, going from 7 at (3, 1) to 8 wraps to (0, 2). The test above
        // also compares the stored position with mbAddr, so a changed row width falls back to the
        // division.
        const bool wrap = context->mbX + 1 == mbsPerRow;
        context->mbX = wrap ? 0 : context->mbX + 1;
        context->mbY += wrap ? 1 : 0;
    } else {
        context->mbX = mbAddr % mbsPerRow;
        context->mbY = mbAddr / mbsPerRow;
    }
    context->mbAddr = mbAddr;
    ZetH264BlockAvailabilityInit(context->blockAvailability, neighbourByte);
    context->mbCounters[0] = 0;
    context->mbCounters[1] = 0;
    context->mbActive = ZET_TRUE;
}

ZetBool ZetH264SliceCtxReserve(ZetH264SliceCtx *context, uint32_t byteCount) {
    // The sum is 64-bit because a byteCount near the 32-bit limit would wrap and pass the size
    // test.
    const uint64_t needed = (uint64_t)byteCount + ZET_H264_RBSP_FILLER;
    if (needed > ZET_H264_RBSP_MAX)
        return ZET_FALSE;
    if (context->rbspCapacity >= needed)
        return ZET_TRUE;
    // Grows by at least 985 bytes more than needed, unless capped: 3000 bytes need 3500 and get
    // 4496. The cap still suffices because larger needs were refused above.
    const uint32_t capacity =
        std::min<uint32_t>((uint32_t)((byteCount + 1500u) & ~15u), (uint32_t)ZET_H264_RBSP_MAX);
    // The old buffer is freed before the new one is allocated and its contents are not carried
    // over, so reserve before copying data in.
    if (context->rbsp != nullptr)
        ZetAllocatorDeallocate(context->allocator, context->rbsp, context->rbspCapacity);
    context->rbsp = (uint8_t *)ZetAllocatorAllocate(context->allocator, capacity);
    context->rbspCapacity = context->rbsp != nullptr ? capacity : 0;
    // The bitstream pointed into the freed buffer, so it is rebuilt even when the allocation
    // failed.
    ZetBitstreamConstruct(&context->bitstream, context->rbsp, context->rbspCapacity, ZET_FALSE);
    return context->rbsp != nullptr ? ZET_TRUE : ZET_FALSE;
}

void ZetH264SliceCtxSelectInverseTransform(ZetH264SliceCtx *context, ZetBool columnsFirst) {
    // One entry per feature level, lowest first; the two highest levels bring no transforms of
    // their own.
    const InverseTransforms *const records[4] = {&kPortableTransforms, &kSseTransforms, nullptr, nullptr};
    const uint32_t features = ZetH264SliceTransformFeatures == UINT32_MAX ? ZetVideoKernelFeaturesFromProcessor()
                                                                          : ZetH264SliceTransformFeatures;
    context->inverseTransform4x4 =
        columnsFirst ? ZetKernelSelect(&InverseTransforms::columnsFirst, ZET_VIDEO_CPU_SSE, features, records)
                     : ZetKernelSelect(&InverseTransforms::rowsFirst, ZET_VIDEO_CPU_SSE, features, records);
}
