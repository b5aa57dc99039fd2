// The codec routine tables' choice of versions per processor, seen through
// marker routines, and the module start.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>

#include "Os/ZetAssert.h"
#include "Os/ZetCpu.h"
#include "h264/ZetH264CodecCommon.h"
#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264DspSse2.h"
#include "video/ZetVideoCommon.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

using Slot = ZetH264DspSlot;

// The primary template is declared but not defined, so a slot whose type is not a plain function
// pointer fails to compile. The specialisation takes the pointer type apart, giving Run exactly
// the signature its slot needs.
template <int Level, Slot S, typename Kernel> struct Marker;
// Markers are compared by address and not meant to be called. A call ends in ZetAssertFailed with
// level times 100 plus slot number, so SSE2 in slot 14 reports 214. Because Run does not return,
// it needs no value for Result.
template <int Level, Slot S, typename Result, typename... Args> struct Marker<Level, S, Result (*)(Args...)> {
    // Bodies differ by their constants, so no two markers share an address.
    [[noreturn]] static Result Run(Args...) { ZetAssertFailed("marker", "", "", Level * 100 + (int)S); }
};

// Fills every slot at the given level, including slots for which the codec has no version at that
// level. A build that took a routine merely because the entry is not null would therefore show up
// as a wrong level in the tests.
template <int Level> ZetH264DspRoutines MakeMarkers() {
    ZetH264DspRoutines routines{};
// The list's own level argument is ignored here; the template parameter Level, with a capital,
// decides the marker.
#define ZET_MARK_(member, type, level) routines.member = Marker<Level, Slot::member, type>::Run;
    ZET_H264_DSP_SLOTS(ZET_MARK_)
#undef ZET_MARK_
    return routines;
}

// The index is the level number, which LevelsIn relies on when it turns a matching address back
// into a level.
const ZetH264DspRoutines kMarkers[4] = {MakeMarkers<0>(), MakeMarkers<1>(), MakeMarkers<2>(), MakeMarkers<3>()};
const ZetH264DspVersions kMarkerVersions = {&kMarkers[0], &kMarkers[1], &kMarkers[2], &kMarkers[3]};

// The level (0 portable, 1 SSE, 2 SSE2, 3 AVX2) of each slot's routine; -1 for none.
std::array<int, ZET_H264_DSP_SLOT_COUNT> LevelsIn(const ZetH264DspRoutines &table) {
    std::array<int, ZET_H264_DSP_SLOT_COUNT> levels;
    // A slot that is null or holds a routine that is no marker stays at -1. The tests expect 0 or
    // more, so a slot the build forgot fails instead of passing as portable.
    levels.fill(-1);
#define ZET_LEVEL_(member, type, level)                                                                                \
    for (int l = 0; l < 4; ++l) {                                                                                      \
        if (table.member == kMarkers[l].member)                                                                        \
            levels[(uint32_t)Slot::member] = l;                                                                        \
    }
    ZET_H264_DSP_SLOTS(ZET_LEVEL_)
#undef ZET_LEVEL_
    return levels;
}

// Chroma weighting and the forward 4x4 transform have SSE versions; every
// other slot has an SSE2 version; the half-sample planes and the two
// transform-and-quantise slots an AVX2 one too.
const std::set<int> kSseSlots = {3, 8};
// Both sets hold slot numbers in list order. Reordering the slots means renumbering them, along
// with the bare indexes 3, 8, 14 and 16 used further down.
const std::set<int> kAvx2Slots = {1, 24, 25};

uint32_t gEdx = 0;
// Registers are in the order EAX, EBX, ECX, EDX. Leaf 0 gives 1 as the highest leaf, so leaf 7,
// which carries the AVX2 bit, counts as absent, and the zero ECX rules out SSSE3. Only the EDX
// bits in gEdx vary: bit 25 is SSE, bit 26 SSE2.
ZetBool FakeCpuid(uint32_t leaf, uint32_t, uint32_t registers[4]) {
    registers[0] = leaf == 0 ? 1 : 0;
    registers[1] = 0;
    registers[2] = 0;
    registers[3] = leaf == 1 ? gEdx : 0;
    return ZET_TRUE;
}

} // namespace

TEST(H264DspTable, EachMaskTakesTheSlotsOfItsLevels) {
    struct Case {
        const char *name;
        uint32_t features;
        bool sse, sse2, avx2;
    } const cases[] = {
        {"none", ZET_VIDEO_CPU_NONE, false, false, false},
        {"SSE only", ZET_VIDEO_CPU_SSE, true, false, false},
        {"SSE and SSE2", ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2, true, true, false},
        {"SSE2 without SSE", ZET_VIDEO_CPU_SSE2, false, true, false},
        {"up to SSSE3", ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_SSSE3, true, true, false},
        {"AVX2 alone", ZET_VIDEO_CPU_AVX2, false, false, true},
        {"everything", ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_SSSE3 | ZET_VIDEO_CPU_AVX2, true, true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh null table for each case keeps routines from an earlier mask out of the result.
        ZetH264DspRoutines table{};
        ZetH264DspTableBuild(&table, c.features, &kMarkerVersions);
        const std::array<int, ZET_H264_DSP_SLOT_COUNT> levels = LevelsIn(table);
        int portable = 0;
        for (int s = 0; s < (int)ZET_H264_DSP_SLOT_COUNT; ++s) {
            // Later checks override earlier ones, so the highest level wins. With AVX2 alone, slot
            // 1 expects 3 and slot 3 expects 0; with SSE2 but no SSE, slots 3 and 8 stay portable,
            // since neither level stands in for the other.
            int expected = 0;
            if (kSseSlots.count(s) != 0 && c.sse)
                expected = 1;
            if (kSseSlots.count(s) == 0 && c.sse2)
                expected = 2;
            if (kAvx2Slots.count(s) != 0 && c.avx2)
                expected = 3;
            EXPECT_EQ(levels[s], expected) << "slot " << s << " " << kZetH264DspSlotNames[s];
            portable += levels[s] == 0;
        }
        // Two slots leave the portable level under SSE, so 25 remaining ones pin the list at 27
        // slots. Adding a slot means changing this number.
        if (c.features == ZET_VIDEO_CPU_SSE) {
            EXPECT_EQ(portable, 25);
        }
    }

    // The decoder's table: every slot at SSE2, nothing at SSE alone. The two
    // chroma-pair slots share a type, so their markers differ by slot number.
    using Pair = ZetH264DeblockChromaPairRoutine;
    const ZetH264DecoderRoutines markers[2] = {
        {(ZetH264AveragePicturesRoutine)Marker<0, Slot::Count, ZetH264AveragePicturesRoutine>::Run,
         (ZetH264ClearMbCoefficientsRoutine)Marker<0, Slot::Count, ZetH264ClearMbCoefficientsRoutine>::Run,
         (Pair)Marker<0, (Slot)0, Pair>::Run, (Pair)Marker<0, (Slot)1, Pair>::Run,
         (ZetH264AddResidual4x4Routine)Marker<0, Slot::Count, ZetH264AddResidual4x4Routine>::Run},
        {(ZetH264AveragePicturesRoutine)Marker<2, Slot::Count, ZetH264AveragePicturesRoutine>::Run,
         (ZetH264ClearMbCoefficientsRoutine)Marker<2, Slot::Count, ZetH264ClearMbCoefficientsRoutine>::Run,
         (Pair)Marker<2, (Slot)0, Pair>::Run, (Pair)Marker<2, (Slot)1, Pair>::Run,
         (ZetH264AddResidual4x4Routine)Marker<2, Slot::Count, ZetH264AddResidual4x4Routine>::Run},
    };
    // Index 1 is the SSE2 set here, made of level 2 markers; unlike in kMarkers, the index is not
    // the level.
    const ZetH264DecoderRoutineVersions versions = {&markers[0], &markers[1]};
    ZetH264DecoderRoutines decoder{};
    ZetH264DecoderRoutineTableBuild(&decoder, ZET_VIDEO_CPU_SSE, &versions);
    EXPECT_EQ(decoder.AveragePictures, markers[0].AveragePictures);
    EXPECT_EQ(decoder.ClearMbCoefficients, markers[0].ClearMbCoefficients);
    EXPECT_EQ(decoder.DeblockChromaPairVerticalEdges, markers[0].DeblockChromaPairVerticalEdges);
    EXPECT_EQ(decoder.DeblockChromaPairHorizontalEdges, markers[0].DeblockChromaPairHorizontalEdges);
    EXPECT_EQ(decoder.AddResidual4x4, markers[0].AddResidual4x4);
    // The table is not cleared after the SSE build, so this one has to replace all five portable
    // entries.
    ZetH264DecoderRoutineTableBuild(&decoder, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2, &versions);
    EXPECT_EQ(decoder.AveragePictures, markers[1].AveragePictures);
    EXPECT_EQ(decoder.ClearMbCoefficients, markers[1].ClearMbCoefficients);
    EXPECT_EQ(decoder.DeblockChromaPairVerticalEdges, markers[1].DeblockChromaPairVerticalEdges);
    EXPECT_EQ(decoder.DeblockChromaPairHorizontalEdges, markers[1].DeblockChromaPairHorizontalEdges);
    EXPECT_EQ(decoder.AddResidual4x4, markers[1].AddResidual4x4);
}

TEST(H264DspTable, MissingVectorVersionKeepsThePortableRoutine) {
    ZetH264DspRoutines sse = kMarkers[1], sse2 = kMarkers[2];
    sse.ForwardTransform4x4 = nullptr;
    sse2.Dequantize8x8 = nullptr;
    // The AVX2 set may be null here because the mask does not include AVX2.
    const ZetH264DspVersions versions = {&kMarkers[0], &sse, &sse2, nullptr};
    ZetH264DspRoutines table{};
    ZetH264DspTableBuild(&table, ZET_VIDEO_CPU_SSE | ZET_VIDEO_CPU_SSE2, &versions);
    const std::array<int, ZET_H264_DSP_SLOT_COUNT> levels = LevelsIn(table);
    // Falls back to 0, not 2, although the SSE2 set does hold a marker for this slot.
    EXPECT_EQ(levels[8], 0);
    EXPECT_EQ(levels[16], 0);
    // A missing entry affects its own slot alone: others of the same levels still get their vector
    // versions.
    EXPECT_EQ(levels[3], 1);
    EXPECT_EQ(levels[14], 2);
}

TEST(H264DspTable, ModuleStartRegistersTheCategoryAndDispatchesOnTheProcessor) {
    // A processor with SSE alone: the real dispatch, through the real CPUID seam.
    gEdx = 1u << 25;
    ZetProcessorSetCpuidFunction(FakeCpuid);
    // Both tables are emptied first, so the comparisons below can succeed only if the start filled
    // them.
    ZetH264DspTable = ZetH264DspRoutines{};
    ZetH264DecoderRoutineTable = ZetH264DecoderRoutines{};
    ASSERT_TRUE(ZetH264CodecCommonInitialize());
    ZetProcessorSetCpuidFunction(nullptr);
    // The decoder's table too: the deblocking an encoder alone runs reads it.
    EXPECT_EQ(memcmp(&ZetH264DecoderRoutineTable, ZetH264DecoderRoutineVersionsGet()->portable,
                     sizeof(ZetH264DecoderRoutineTable)),
              0);
    EXPECT_NE(gZetH264CodecCommonLogCategory, ZET_LOG_CATEGORY_INVALID);
    EXPECT_STREQ(ZetLogGetCategoryName(gZetH264CodecCommonLogCategory), "ZetH264CodecCommon");
    EXPECT_STREQ(ZetLogGetCategoryDescription(gZetH264CodecCommonLogCategory), "H264CodecCommon related log");
    // SSE alone: chroma weighting and the forward 4x4 transform, every other slot portable.
    EXPECT_EQ(ZetH264DspTable.WeightChroma4x4, ZetH264WeightChroma4x4Sse);
    EXPECT_EQ(ZetH264DspTable.ForwardTransform4x4, ZetH264ForwardTransform4x4Sse);
    // Putting the portable routines back into the two SSE slots of a copy lets one byte comparison
    // cover all the other slots.
    ZetH264DspRoutines rest = ZetH264DspTable;
    rest.WeightChroma4x4 = ZetH264WeightChroma4x4;
    rest.ForwardTransform4x4 = ZetH264ForwardTransform4x4;
    EXPECT_EQ(memcmp(&rest, ZetH264DspVersionsGet()->portable, sizeof(rest)), 0);
    EXPECT_NE(gZetVideoCommonLogCategory, ZET_LOG_CATEGORY_INVALID); // the video library started first

    // A second start only counts; the category keeps its number.
    const ZetLogCategory category = gZetH264CodecCommonLogCategory;
    // The null serves as a trace: a start that dispatched again would overwrite it.
    ZetH264DspTable.Dequantize4x4 = nullptr;
    ASSERT_TRUE(ZetH264CodecCommonInitialize());
    EXPECT_EQ(ZetH264DspTable.Dequantize4x4, nullptr);
    // Two starts need two stops; only after the second does the next start count as a first one.
    ZetH264CodecCommonUninitialize();
    ZetH264CodecCommonUninitialize();
    // Stopping leaves the table as it is; a new start dispatches again.
    EXPECT_EQ(ZetH264DspTable.Dequantize4x4, nullptr);
    ASSERT_TRUE(ZetH264CodecCommonInitialize());
    // The expected routine follows the features reported at this point, so the check holds with or
    // without SSE2.
    const bool sse2 = (ZetVideoKernelFeaturesFromProcessor() & ZET_VIDEO_CPU_SSE2) != 0;
    EXPECT_EQ(ZetH264DspTable.Dequantize4x4, sse2 ? ZetH264Dequantize4x4Sse2 : ZetH264Dequantize4x4);
    EXPECT_EQ(ZetH264DecoderRoutineTable.DeblockChromaPairVerticalEdges,
              sse2 ? ZetH264DeblockChromaPairVerticalEdgesSse2 : ZetH264DeblockChromaPairVerticalEdges);
    EXPECT_EQ(gZetH264CodecCommonLogCategory, category);
    ZetH264CodecCommonUninitialize();
}
