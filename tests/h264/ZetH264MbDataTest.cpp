// Macroblock records, availability maps, slice starts, the slice context's
// buffer and transform choice, and the layer geometry tables.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "support/ZetTestAllocator.h"
#include "Os/ZetCpu.h"
#include "h264/ZetH264DspSse2.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MbData.h"

// Tests the tables and per-slice state that tell which neighbours a macroblock may use and where
// its samples lie. The neighbour byte runs through most of it: the layer code builds one for each
// macroblock, marking a slice start clears bits in it, and setting a macroblock address expands it
// into a map for the 4x4 blocks. Expected tables are written out by hand, with 8 for left, 4 for
// top, 2 for top-right and 1 for top-left. The slice context tests also cover buffer growth,
// allocation failure and the choice of inverse transform.
TEST(H264MbData, BlockAvailabilityFromNeighbourByte) {
    struct {
        const char *name;
        uint8_t neighbours;
        // Entries are in block order, not raster. With no neighbours, block 1 still has its left
        // block inside the macroblock (8) and block 2 has top and top-right (6). Block 3 gets 13
        // in every case because its top-right block comes later in the order.
        std::array<uint8_t, 16> luma;
        // The four chroma blocks form a 2x2 square, and Cb and Cr are expected to hold the same
        // values.
        std::array<uint8_t, 4> chroma;
    } const cases[] = {
        {"none", 0x00, {0, 8, 6, 13, 8, 8, 15, 13, 6, 15, 6, 13, 15, 13, 15, 13}, {0, 8, 6, 13}},
        {"all", 0x0F, {15, 15, 15, 13, 15, 15, 15, 13, 15, 15, 15, 13, 15, 13, 15, 13}, {15, 15, 15, 13}},
        {"no top-right, no top-left", 0x0C, {14, 15, 15, 13, 15, 13, 15, 13, 15, 15, 15, 13, 15, 13, 15, 13},
         {14, 13, 15, 13}},
        {"high bits ignored", 0xF0, {0, 8, 6, 13, 8, 8, 15, 13, 6, 15, 6, 13, 15, 13, 15, 13}, {0, 8, 6, 13}},
        // Left only: the top row loses top, top-right and top-left; block 0 keeps left.
        {"left only", 0x08, {8, 8, 15, 13, 8, 8, 15, 13, 15, 15, 15, 13, 15, 13, 15, 13}, {8, 8, 15, 13}},
    };
    for (const auto &c : cases) {
        uint8_t map[ZET_H264_BLOCK_MAP_SIZE];
        ZetH264BlockAvailabilityInit(map, c.neighbours);
        for (int b = 0; b < 16; ++b)
            EXPECT_EQ(map[b], c.luma[b]) << c.name << " luma " << b;
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(map[ZET_H264_BLOCK_MAP_CB + b], c.chroma[b]) << c.name << " Cb " << b;
            EXPECT_EQ(map[ZET_H264_BLOCK_MAP_CR + b], c.chroma[b]) << c.name << " Cr " << b;
        }
    }
}

TEST(H264MbData, SliceStartsHideNeighboursInEarlierSlices) {
    // 10 x 3 macroblocks, slices starting at 0 and at row 1, column 5 (15).
    constexpr uint32_t kW = 10, kH = 3, kCount = kW * kH;
    std::vector<uint8_t> bytes(kCount), starts(kCount, 0);
    ZetH264MbNeighbourMapInit(bytes.data(), kW, kH);
    ZetH264MarkSliceStart(bytes.data(), starts.data(), 0, kW, kCount);
    // The new slice changes macroblocks 15 to 25, up to one row and one macroblock on. Macroblock
    // 24 keeps left and top-right (0xA) because 15 is above and to its right, and 25 loses only
    // its top-left, 14.
    ZetH264MarkSliceStart(bytes.data(), starts.data(), 15, kW, kCount);
    // Low nibbles (left 8, top 4, top-right 2, top-left 1).
    const uint8_t expected[kCount] = {
        0x0, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, // row 0: nothing above
        0x6, 0xF, 0xF, 0xF, 0xF, 0x0, 0x8, 0x8, 0x8, 0x8, // row 1: slice 1 from column 5
        0x0, 0x8, 0x8, 0x8, 0xA, 0xE, 0xF, 0xF, 0xF, 0xD, // row 2
    };
    for (uint32_t m = 0; m < kCount; ++m)
        EXPECT_EQ(bytes[m] & 0x0F, expected[m]) << "macroblock " << m;
    EXPECT_EQ(starts[15], 1);
    EXPECT_EQ(starts[0], 1);
    // Bits 4 and 5 (right, bottom) are left alone.
    EXPECT_EQ(bytes[15] & 0x30, 0x30);

    // A slice starting where the next slice starts one row later stops there,
    // and one on the last row marks nothing below.
    std::vector<uint8_t> b2(kCount, 0x0F), s2(kCount, 0);
    // Marks a later slice as already known before the earlier one is added, so slices may be
    // marked out of order.
    s2[13] = 1;
    // Marking only clears bits. Macroblock 10 keeps its left bit although it is in column 0,
    // because this map was filled with 0x0F and not built from a picture size.
    ZetH264MarkSliceStart(b2.data(), s2.data(), 8, kW, kCount);
    const uint8_t expected2[kCount] = {
        0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0x0, 0x8, //
        0x8, 0x8, 0x8, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, // stops before 13
        0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF,
    };
    for (uint32_t m = 0; m < kCount; ++m)
        EXPECT_EQ(b2[m], expected2[m]) << "macroblock " << m;
    // One row further on would be macroblock 37, past the 30 in the picture, so the marking has to
    // stop at the count.
    ZetH264MarkSliceStart(b2.data(), s2.data(), 27, kW, kCount);
    EXPECT_EQ(b2[27], 0x0);
    EXPECT_EQ(b2[28], 0x8);
    EXPECT_EQ(b2[29], 0x8);
}

TEST(H264MbData, ResetsKeepTheLayerValues) {
    ZetH264MbData records[2];
    // A nonzero pattern makes a field that the reset misses show up in the comparison.
    memset(records, 0x5A, sizeof(records));
    for (auto &r : records) {
        r.layerValues[0] = 11;
        r.layerValues[1] = -12;
        r.lumaOffset = 1300;
        r.chromaOffset = 400;
    }
    ZetH264MbDataInit(records, 2);
    for (const auto &r : records) {
        ZetH264MbData expected;
        // Cleared with memset so that padding bytes are zero too, since the comparison below
        // covers the whole record.
        memset(&expected, 0, sizeof(expected));
        expected.kind = ZET_H264_MB_INTRA_16X16;
        expected.mbType = 1;
        expected.layerValues[0] = 11;
        expected.layerValues[1] = -12;
        expected.lumaOffset = 1300;
        expected.chromaOffset = 400;
        EXPECT_EQ(memcmp(&r, &expected, sizeof(r)), 0);
    }

    // The encoder's clear leaves kind, QPs, mb_type, flags of the slice and positions.
    ZetH264MbData r;
    memset(&r, 0x11, sizeof(r));
    ZetH264MbRecordClear(&r);
    EXPECT_EQ(r.kind, 0x1111);
    EXPECT_EQ(r.lumaQp, 0x11);
    EXPECT_EQ(r.mbType, 0x11);
    EXPECT_EQ(r.lumaOffset, 0x11111111);
    EXPECT_EQ(r.sliceNumber, 0x11);
    EXPECT_EQ(r.mbQpDelta, 0x11);
    const ZetH264MbData zero = {};
    EXPECT_EQ(memcmp(r.mv, zero.mv, sizeof(r.mv)), 0);
    EXPECT_EQ(memcmp(r.mvd, zero.mvd, sizeof(r.mvd)), 0);
    // The 24 bytes run through three neighbouring arrays of 16, 4 and 4 entries, so this check
    // depends on their order in the record. The nonzero flags below are checked the same way.
    EXPECT_EQ(memcmp(r.totalCoeffLuma, zero.totalCoeffLuma, 24), 0); // luma, Cb, Cr counts
    EXPECT_EQ(memcmp(r.nonzeroLuma, zero.nonzeroLuma, 24), 0);
    EXPECT_EQ(memcmp(r.intraPredModes, zero.intraPredModes, 16), 0);
    EXPECT_EQ(memcmp(r.codedBlockFlags, zero.codedBlockFlags, sizeof(r.codedBlockFlags)), 0);
    EXPECT_EQ(memcmp(r.subMbType, zero.subMbType, 8), 0); // sub_mb_type, ref_idx_l0
    // The OR is zero only if all five fields are zero.
    EXPECT_EQ(r.codedBlockPattern | r.baseModeFlag | r.residualPredictionFlag | r.transformSize8x8Flag |
                  r.intraChromaPredMode,
              0);
}

// A request fits when count + 500 is within the capacity: 1500 fits into 2000 exactly, while 2000
// makes the buffer grow. The capacity stops at 100000, which makes 99500 the largest count. For
// 0xFFFFFFFF a 32-bit sum would wrap to 499 and seem to fit, so that case must be refused as well.
TEST(H264SliceCtx, RbspBufferGrowth) {
    ZetTestAllocator allocator;
    struct {
        const char *name;
        uint32_t first;  // reserved before, 0 for none
        uint32_t count;
        bool ok;
        // A refused count leaves the buffer as it was, so the capacity stays 2000. This differs
        // from a failed allocation, tested further down.
        uint32_t capacity;
    } const cases[] = {
        {"fits the 2000 bytes", 0, 1500, true, 2000},
        {"2000 on 2000", 0, 2000, true, 3488},
        {"99500 is the largest", 0, 99500, true, 100000},
        {"99501 is refused", 0, 99501, false, 2000},
        {"no shrinking", 20000, 100, true, 21488},
        {"largest after growth", 20000, 99500, true, 100000},
        {"huge count", 0, 0xFFFFFFFFu, false, 2000},
    };
    for (const auto &c : cases) {
        ZetH264SliceCtx context;
        ASSERT_EQ(ZetH264SliceCtxConstruct(&context, allocator), &context);
        EXPECT_EQ(context.rbspCapacity, 2000u);
        EXPECT_TRUE(context.free);
        if (c.first != 0) {
            ASSERT_TRUE(ZetH264SliceCtxReserve(&context, c.first));
        }
        EXPECT_EQ(ZetH264SliceCtxReserve(&context, c.count) != ZET_FALSE, c.ok) << c.name;
        EXPECT_EQ(context.rbspCapacity, c.capacity) << c.name;
        // The bitstream points into the buffer, so growth has to update its pointer and length or
        // it would refer to released memory.
        EXPECT_EQ(context.bitstream.data, context.rbsp) << c.name;
        EXPECT_EQ(context.bitstream.length, context.rbspCapacity) << c.name;
        if (c.ok)
            memset(context.rbsp, 0, c.count + 500); // the whole promise is usable
        ZetH264SliceCtxDestruct(&context);
        EXPECT_EQ(allocator.liveBlocks(), 0u) << c.name;
    }

    // Allocation failures: at construction, and while growing.
    ZetH264SliceCtx context;
    allocator.failNext(1);
    EXPECT_EQ(ZetH264SliceCtxConstruct(&context, allocator), nullptr);
    ASSERT_EQ(ZetH264SliceCtxConstruct(&context, allocator), &context);
    allocator.failNext(1);
    EXPECT_FALSE(ZetH264SliceCtxReserve(&context, 5000));
    // A failed growth leaves no buffer at all: the old one is gone and the capacity is 0, so
    // earlier contents cannot be relied on after a failure.
    EXPECT_EQ(context.rbspCapacity, 0u);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
    EXPECT_TRUE(ZetH264SliceCtxReserve(&context, 5000)); // a later call grows again
    // Starting again from capacity 0 gives the size for 5000 alone, rounded to a multiple of 16
    // like the other grown sizes.
    EXPECT_EQ(context.rbspCapacity, 6496u);
    ZetH264SliceCtxDestruct(&context);
}

TEST(H264SliceCtx, MacroblockAddressAndInverseTransform) {
    ZetTestAllocator allocator;
    ZetH264SliceCtx context;
    ASSERT_EQ(ZetH264SliceCtxConstruct(&context, allocator), &context);
    // The vector forms on a processor with SSE, the portable ones elsewhere.
    const bool sse = ZetProcessorHasSse();
    // The expected kernels are chosen by the same processor test at run time, so this test holds
    // on either kind of machine.
    const ZetH264BlockKernel rowsFirst = sse ? ZetH264InverseTransform4x4Sse : ZetH264InverseTransform4x4;
    const ZetH264BlockKernel columnsFirst =
        sse ? ZetH264InverseTransform4x4ColumnsFirstSse : ZetH264InverseTransform4x4ColumnsFirst;
    EXPECT_EQ(context.inverseTransform4x4, rowsFirst);
    ZetH264SliceCtxSelectInverseTransform(&context, ZET_TRUE);
    EXPECT_EQ(context.inverseTransform4x4, columnsFirst);
    ZetH264SliceCtxSelectInverseTransform(&context, ZET_FALSE);
    EXPECT_EQ(context.inverseTransform4x4, rowsFirst);
    for (auto &list : context.refPicList)
        for (auto *picture : list)
            EXPECT_EQ(picture, nullptr);

    // Nonzero values first, so that the zeros checked below must come from setting the address.
    context.mbCounters[0] = 4;
    context.mbCounters[1] = 9;
    // Address 23 with 11 macroblocks per row is 2 * 11 + 1, hence column 1 of row 2.
    ZetH264SliceCtxSetMbAddr(&context, 23, 0x08, 11);
    EXPECT_EQ(context.mbAddr, 23u);
    EXPECT_EQ(context.mbX, 1u);
    EXPECT_EQ(context.mbY, 2u);
    EXPECT_EQ(context.mbCounters[0], 0u);
    EXPECT_EQ(context.mbCounters[1], 0u);
    EXPECT_TRUE(context.mbActive);
    EXPECT_EQ(context.blockAvailability[0], 8); // left only
    EXPECT_EQ(context.blockAvailability[ZET_H264_BLOCK_MAP_CR + 1], 8);
    ZetH264SliceCtxDestruct(&context);
}

// Consecutive addresses step the column and row on (wrapping at the row's
// end); a jump, another row length or a position set elsewhere divides again.
TEST(H264SliceCtx, MacroblockPositionFollowsEveryAddressSequence) {
    ZetTestAllocator allocator;
    ZetH264SliceCtx context;
    ASSERT_NE(ZetH264SliceCtxConstruct(&context, allocator), nullptr);
    struct Step {
        uint32_t address, mbsPerRow;
    };
    std::vector<Step> steps;
    for (uint32_t a = 0; a < 25; ++a)
        steps.push_back({a, 11}); // two wraps
    // 42 follows 41 but the row length changes to 4, so stepping on from the old column and row
    // would be wrong: the position is column 2, row 10. A length of 1 wraps at every address, and
    // 3 after 47 goes backwards.
    steps.insert(steps.end(), {{40, 11}, {41, 11}, {42, 4}, {43, 4}, {44, 4}, {45, 1}, {46, 1}, {47, 120}, {3, 120}});
    for (const Step &step : steps) {
        ZetH264SliceCtxSetMbAddr(&context, step.address, 0, step.mbsPerRow);
        EXPECT_EQ(context.mbX, step.address % step.mbsPerRow) << step.address << " of " << step.mbsPerRow;
        EXPECT_EQ(context.mbY, step.address / step.mbsPerRow) << step.address << " of " << step.mbsPerRow;
    }
    // Fields set by another caller: the next address starts from them only when they agree.
    context.mbAddr = 9;
    // Address 9 with 4 per row is column 1, row 2, so (0, 0) does not match it. Stepping blindly
    // would give column 1, row 0 for address 10 in place of column 2, row 2.
    context.mbX = 0;
    context.mbY = 0;
    ZetH264SliceCtxSetMbAddr(&context, 10, 0, 4);
    EXPECT_EQ(context.mbX, 2u);
    EXPECT_EQ(context.mbY, 2u);
    ZetH264SliceCtxDestruct(&context);
}

TEST(H264Layer, NeighbourTemplate) {
    struct {
        uint32_t width, height;
        // The high nibble holds 0x10 for a right and 0x20 for a bottom neighbour. The centre of
        // 3x3 has all six bits (0x3F), and the lower-right corner has left, top and top-left
        // (0x0D).
        std::vector<uint8_t> expected;
    } const cases[] = {
        {1, 3, {0x20, 0x24, 0x04}},
        {3, 1, {0x10, 0x18, 0x08}},
        {1, 1, {0x00}},
        {3, 2, {0x30, 0x38, 0x28, 0x16, 0x1F, 0x0D}},
        {3, 3, {0x30, 0x38, 0x28, 0x36, 0x3F, 0x2D, 0x16, 0x1F, 0x0D}},
    };
    for (const auto &c : cases) {
        // One extra byte behind the map shows whether the initialisation writes past width *
        // height.
        std::vector<uint8_t> map(c.expected.size() + 1, 0xEE);
        ZetH264MbNeighbourMapInit(map.data(), c.width, c.height);
        for (size_t m = 0; m < c.expected.size(); ++m)
            EXPECT_EQ(map[m], c.expected[m]) << c.width << "x" << c.height << " macroblock " << m;
        EXPECT_EQ(map.back(), 0xEE);
    }
}

TEST(H264Layer, PositionsAndMotionVectorRanges) {
    // 48 x 32: 3 x 2 macroblocks, strides 48 + 64 and 24 + 32.
    ZetH264MbData records[6];
    ZetH264MbDataInit(records, 6);
    ZetH264MbPositionTableInit(48, 32, records, 48 + 64, 48 / 2 + 32);
    // The second row starts 16 lines down, at 16 * 112 = 1792 for luma, and 8 lines down, at 8 *
    // 56 = 448 for chroma.
    const int32_t luma[6] = {0, 16, 32, 1792, 1808, 1824};
    const int32_t chroma[6] = {0, 8, 16, 448, 456, 464};
    for (int m = 0; m < 6; ++m) {
        EXPECT_EQ(records[m].lumaOffset, luma[m]) << m;
        EXPECT_EQ(records[m].chromaOffset, chroma[m]) << m;
    }

    // 176 x 144 in quarter samples: column b from -64b - 72 to 4 x 176 - 64b + 8.
    ZetH264MvRange horizontal[12], vertical[10];
    // Both arrays have one entry more than the picture needs, and the fill pattern shows whether
    // it is left alone.
    memset(horizontal, 0x7E, sizeof(horizontal));
    memset(vertical, 0x7E, sizeof(vertical));
    ZetH264MvRangeInit(176, 144, horizontal, vertical);
    EXPECT_EQ(horizontal[0].min, -72);
    EXPECT_EQ(horizontal[0].max, 712);
    // Column 10 gives -640 - 72 = -712 and 704 - 640 + 8 = 72, the first column's range mirrored.
    EXPECT_EQ(horizontal[10].min, -712);
    EXPECT_EQ(horizontal[10].max, 72);
    // Rows follow the same rule with the height: 4 * 144 + 8 = 584 at the top, and -64 * 8 - 72 =
    // -584 in row 8.
    EXPECT_EQ(vertical[0].min, -72);
    EXPECT_EQ(vertical[0].max, 584);
    EXPECT_EQ(vertical[8].min, -584);
    EXPECT_EQ(vertical[8].max, 72);
    EXPECT_EQ(horizontal[11].min, 0x7E7E); // 11 columns only
    EXPECT_EQ(vertical[9].min, 0x7E7E);    // 9 rows only
}
