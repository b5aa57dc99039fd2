// The kernel table, its per-level slot groups and the installer. Every slot
// has its portable routine; the vector records hold the versions built so far.
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoMbAnalysisInternal.h"

#include <array>
#include <initializer_list>

#include "Os/ZetCpu.h"

namespace {

using Slot = ZetVideoKernelSlot;

// Designated initializers must follow declaration order in C++, so this list keeps the order of
// ZET_VIDEO_KERNEL_SLOTS and a new slot goes in at the same place. A slot left out would compile
// and hold a null pointer, and there is no level below this one to fall back on. The compiler
// checks each routine's signature against its slot's type.
constexpr ZetVideoKernels kPortable = {
    .CopyPlane = ZetVideoCopyPlane,
    .AverageRowPairs = ZetVideoAverageRowPairs,
    .DeinterleaveUv = ZetVideoDeinterleaveUv,
    .MirrorPlane = ZetVideoMirrorPlane,
    .DeinterleaveUvMirrored = ZetVideoDeinterleaveUvMirrored,
    .RotatePlane = ZetVideoRotatePlane,
    .DeinterleaveUvRotated = ZetVideoDeinterleaveUvRotated,
    .RgbaToI420 = ZetVideoRgbaToI420,
    .I420ToRgba = ZetVideoI420ToRgba,
    .BgraToI420 = ZetVideoBgraToI420,
    .BgraToI420Bt709 = ZetVideoBgraToI420Bt709,
    .I420ToBgra = ZetVideoI420ToBgra,
    .I420ToBgraBt709 = ZetVideoI420ToBgraBt709,
    .ArgbToI420 = ZetVideoArgbToI420,
    .I420ToArgb = ZetVideoI420ToArgb,
    .AbgrToI420 = ZetVideoAbgrToI420,
    .I420ToAbgr = ZetVideoI420ToAbgr,
    .Rgb24ToI420 = ZetVideoRgb24ToI420,
    .Bgr24ToI420 = ZetVideoBgr24ToI420,
    .YuyvToI420 = ZetVideoYuyvToI420,
    .I420ToYuyv = ZetVideoI420ToYuyv,
    .UyvyToI420 = ZetVideoUyvyToI420,
    .I420ToUyvy = ZetVideoI420ToUyvy,
    .YuyvSignedToI420 = ZetVideoYuyvSignedToI420,
    .M420ToI420 = ZetVideoM420ToI420,
    .FlipI420 = ZetVideoFlipI420,
    .YuyvToI420Rotated = ZetVideoYuyvToI420Rotated,
    .UyvyToI420Rotated = ZetVideoUyvyToI420Rotated,
    .Sad4x4 = ZetVideoSad4x4,
    .Sad8x4 = ZetVideoSad8x4,
    .Sad4x8 = ZetVideoSad4x8,
    .Sad8x8 = ZetVideoSad8x8,
    .Sad8x16 = ZetVideoSad8x16,
    .Sad16x8 = ZetVideoSad16x8,
    .Sad16x16 = ZetVideoSad16x16,
    .SadWithResidual16x16 = ZetVideoSadWithResidual16x16,
    .Ssd4x4 = ZetVideoSsd4x4,
    .Ssd8x8 = ZetVideoSsd8x8,
    .Ssd16x16 = ZetVideoSsd16x16,
    .Copy4x4 = ZetVideoCopy4x4,
    .Copy8x4 = ZetVideoCopy8x4,
    .Copy4x8 = ZetVideoCopy4x8,
    .Copy8x8 = ZetVideoCopy8x8,
    .Copy16x8 = ZetVideoCopy16x8,
    .Copy8x16 = ZetVideoCopy8x16,
    .Copy16x16 = ZetVideoCopy16x16,
    .CopyCoefs4x4 = ZetVideoCopyCoefs4x4,
    .CopyCoefs8x8 = ZetVideoCopyCoefs8x8,
    .CopyCoefs16x16 = ZetVideoCopyCoefs16x16,
    .Residual4x4 = ZetVideoResidual4x4,
    .Residual8x8 = ZetVideoResidual8x8,
    .ResidualLessBase4x4 = ZetVideoResidualLessBase4x4,
    .Reconstruct4x4 = ZetVideoReconstruct4x4,
    .Reconstruct8x8 = ZetVideoReconstruct8x8,
    .Reconstruct16x16 = ZetVideoReconstruct16x16,
    .AddCoefs4x4 = ZetVideoAddCoefs4x4,
    .AddCoefs8x8 = ZetVideoAddCoefs8x8,
    .AddCoefs16x16 = ZetVideoAddCoefs16x16,
    .DownscaleHalfFiltered = ZetVideoDownscaleHalfFiltered,
    .DownscaleHalf = ZetVideoDownscaleHalf,
    .DownscaleQuarter = ZetVideoDownscaleQuarter,
    .DownscaleThreeQuarters = ZetVideoDownscaleThreeQuarters,
    .ScaleHorizontalBilinear = ZetVideoScaleHorizontalBilinear,
    .ScaleHorizontalBicubic = ZetVideoScaleHorizontalBicubic,
    .ScaleHorizontalBicubicTo16 = ZetVideoScaleHorizontalBicubicTo16,
    .ScaleHorizontalBicubicFrom16 = ZetVideoScaleHorizontalBicubicFrom16,
    .ScaleVerticalBilinear = ZetVideoScaleVerticalBilinear,
    .ScaleVerticalBicubic = ZetVideoScaleVerticalBicubic,
    .ScaleVerticalBicubicTo16 = ZetVideoScaleVerticalBicubicTo16,
    .ScaleVerticalBicubicFrom16 = ZetVideoScaleVerticalBicubicFrom16,
    .SmoothPlane = ZetVideoSmoothPlane,
    .BlurPlane = ZetVideoBlurPlane,
    .SmoothPlaneStrength = ZetVideoSmoothPlaneStrength,
    .SharpenPlane = ZetVideoSharpenPlane,
    .LevelAdjust16x16 = ZetVideoLevelAdjust16x16,
    .MbAnalyzeCopy = ZetVideoMbAnalyzeCopy,
    .MbAnalyzeBlend = ZetVideoMbAnalyzeBlend,
    .MbSelect = ZetVideoMbSelect,
};

// Vector versions built so far; a null member keeps the lower level's routine.
constexpr ZetVideoKernels MakeSse() {
    // Value initialization sets all 78 members to null, and the lines below fill in only the slots
    // that have a routine at this level. The 15 set here are the same slots that the first loop of
    // MakeSlotLevels marks, so the two lists change together.
    ZetVideoKernels k{};
    k.Sad4x4 = ZetVideoSad4x4Sse;
    k.Sad8x4 = ZetVideoSad8x4Sse;
    k.Sad4x8 = ZetVideoSad4x8Sse;
    k.Sad8x8 = ZetVideoSad8x8Sse;
    k.Ssd4x4 = ZetVideoSsd4x4Sse;
    k.Copy4x4 = ZetVideoCopy4x4Sse;
    k.Copy8x4 = ZetVideoCopy8x4Sse;
    k.Copy4x8 = ZetVideoCopy4x8Sse;
    k.Copy8x8 = ZetVideoCopy8x8Sse;
    k.Copy8x16 = ZetVideoCopy8x16Sse;
    k.CopyCoefs4x4 = ZetVideoCopyCoefs4x4Sse;
    k.Residual4x4 = ZetVideoResidual4x4Sse;
    k.ResidualLessBase4x4 = ZetVideoResidualLessBase4x4Sse;
    k.Reconstruct4x4 = ZetVideoReconstruct4x4Sse;
    k.AddCoefs4x4 = ZetVideoAddCoefs4x4Sse;
    return k;
}
constexpr ZetVideoKernels kSse = MakeSse();
// Covers 62 slots. The 16 left null are the two mirrors, which have no vector form, and 14 small
// block slots whose vector routine is in the SSE record. Members are assigned by name, so unlike
// in kPortable their order here is free.
constexpr ZetVideoKernels MakeSse2() {
    ZetVideoKernels k{};
    k.CopyPlane = ZetVideoCopyPlaneSse2;
    k.AverageRowPairs = ZetVideoAverageRowPairsSse2;
    k.DeinterleaveUv = ZetVideoDeinterleaveUvSse2;
    k.RotatePlane = ZetVideoRotatePlaneSse2;
    k.DeinterleaveUvRotated = ZetVideoDeinterleaveUvRotatedSse2;
    k.Sad8x8 = ZetVideoSad8x8Sse2;
    k.Sad8x16 = ZetVideoSad8x16Sse2;
    k.Sad16x8 = ZetVideoSad16x8Sse2;
    k.Sad16x16 = ZetVideoSad16x16Sse2;
    k.SadWithResidual16x16 = ZetVideoSadWithResidual16x16Sse2;
    k.Ssd8x8 = ZetVideoSsd8x8Sse2;
    k.Ssd16x16 = ZetVideoSsd16x16Sse2;
    k.Copy16x8 = ZetVideoCopy16x8Sse2;
    k.Copy16x16 = ZetVideoCopy16x16Sse2;
    k.CopyCoefs8x8 = ZetVideoCopyCoefs8x8Sse2;
    k.CopyCoefs16x16 = ZetVideoCopyCoefs16x16Sse2;
    k.Residual8x8 = ZetVideoResidual8x8Sse2;
    k.Reconstruct8x8 = ZetVideoReconstruct8x8Sse2;
    k.Reconstruct16x16 = ZetVideoReconstruct16x16Sse2;
    k.AddCoefs8x8 = ZetVideoAddCoefs8x8Sse2;
    k.AddCoefs16x16 = ZetVideoAddCoefs16x16Sse2;
    k.DownscaleHalfFiltered = ZetVideoDownscaleHalfFilteredSse2;
    k.DownscaleHalf = ZetVideoDownscaleHalfSse2;
    k.DownscaleQuarter = ZetVideoDownscaleQuarterSse2;
    k.DownscaleThreeQuarters = ZetVideoDownscaleThreeQuartersSse2;
    k.ScaleHorizontalBilinear = ZetVideoScaleHorizontalBilinearSse2;
    k.ScaleHorizontalBicubic = ZetVideoScaleHorizontalBicubicSse2;
    k.ScaleHorizontalBicubicTo16 = ZetVideoScaleHorizontalBicubicTo16Sse2;
    k.ScaleHorizontalBicubicFrom16 = ZetVideoScaleHorizontalBicubicFrom16Sse2;
    k.ScaleVerticalBilinear = ZetVideoScaleVerticalBilinearSse2;
    k.ScaleVerticalBicubic = ZetVideoScaleVerticalBicubicSse2;
    k.ScaleVerticalBicubicTo16 = ZetVideoScaleVerticalBicubicTo16Sse2;
    k.ScaleVerticalBicubicFrom16 = ZetVideoScaleVerticalBicubicFrom16Sse2;
    k.SmoothPlane = ZetVideoSmoothPlaneSse2;
    k.BlurPlane = ZetVideoBlurPlaneSse2;
    k.SmoothPlaneStrength = ZetVideoSmoothPlaneStrengthSse2;
    k.SharpenPlane = ZetVideoSharpenPlaneSse2;
    // These five importers are the wrappers of Rgb32ToI420Sse2, which finishes what its vector
    // steps leave over with the portable walk, so they take any width. For width 21, done is (2 *
    // 10) & ~7 = 16, and the portable part starts at column pair 8. Below width 8, done is 0 and
    // the portable walk converts the whole picture.
    k.RgbaToI420 = ZetVideoRgbaToI420Sse2;
    k.BgraToI420 = ZetVideoBgraToI420Sse2;
    k.BgraToI420Bt709 = ZetVideoBgraToI420Bt709Sse2;
    k.ArgbToI420 = ZetVideoArgbToI420Sse2;
    k.AbgrToI420 = ZetVideoAbgrToI420Sse2;
    k.I420ToRgba = ZetVideoI420ToRgbaSse2;
    k.I420ToBgra = ZetVideoI420ToBgraSse2;
    k.I420ToBgraBt709 = ZetVideoI420ToBgraBt709Sse2;
    k.I420ToArgb = ZetVideoI420ToArgbSse2;
    k.I420ToAbgr = ZetVideoI420ToAbgrSse2;
    k.Rgb24ToI420 = ZetVideoRgb24ToI420Sse2;
    k.Bgr24ToI420 = ZetVideoBgr24ToI420Sse2;
    k.YuyvToI420 = ZetVideoYuyvToI420Sse2;
    k.I420ToYuyv = ZetVideoI420ToYuyvSse2;
    k.UyvyToI420 = ZetVideoUyvyToI420Sse2;
    k.I420ToUyvy = ZetVideoI420ToUyvySse2;
    k.YuyvSignedToI420 = ZetVideoYuyvSignedToI420Sse2;
    k.M420ToI420 = ZetVideoM420ToI420Sse2;
    k.FlipI420 = ZetVideoFlipI420Sse2;
    k.YuyvToI420Rotated = ZetVideoYuyvToI420RotatedSse2;
    k.UyvyToI420Rotated = ZetVideoUyvyToI420RotatedSse2;
    k.LevelAdjust16x16 = ZetVideoLevelAdjust16x16Sse2;
    k.MbAnalyzeCopy = ZetVideoMbAnalyzeCopySse2;
    k.MbAnalyzeBlend = ZetVideoMbAnalyzeBlendSse2;
    k.MbSelect = ZetVideoMbSelectSse2;
    return k;
}
constexpr ZetVideoKernels kSse2 = MakeSse2();
// Each of these four slots also has an SSE2 routine, so a processor without SSSE3 still gets a
// vector version of them. The other 74 members stay null.
constexpr ZetVideoKernels MakeSsse3() {
    ZetVideoKernels k{};
    k.DeinterleaveUv = ZetVideoDeinterleaveUvSsse3;
    k.YuyvToI420 = ZetVideoYuyvToI420Ssse3;
    k.UyvyToI420 = ZetVideoUyvyToI420Ssse3;
    k.M420ToI420 = ZetVideoM420ToI420Ssse3;
    return k;
}
constexpr ZetVideoKernels kSsse3 = MakeSsse3();
// Ten slots, each with an SSE2 routine beneath it for processors without AVX2. A new entry here
// needs its slot number in the last loop of MakeSlotLevels too, since Select hands both the record
// and the slot's level bits to ZetKernelSelect.
constexpr ZetVideoKernels MakeAvx2() {
    ZetVideoKernels k{};
    k.I420ToRgba = ZetVideoI420ToRgbaAvx2;
    k.I420ToBgra = ZetVideoI420ToBgraAvx2;
    k.I420ToBgraBt709 = ZetVideoI420ToBgraBt709Avx2;
    k.I420ToArgb = ZetVideoI420ToArgbAvx2;
    k.I420ToAbgr = ZetVideoI420ToAbgrAvx2;
    k.BlurPlane = ZetVideoBlurPlaneAvx2;
    k.DownscaleHalfFiltered = ZetVideoDownscaleHalfFilteredAvx2;
    k.MbAnalyzeCopy = ZetVideoMbAnalyzeCopyAvx2;
    k.MbAnalyzeBlend = ZetVideoMbAnalyzeBlendAvx2;
    k.Sad16x16 = ZetVideoSad16x16Avx2;
    return k;
}
constexpr ZetVideoKernels kAvx2 = MakeAvx2();

// Filled by position: portable, sse, sse2, ssse3, avx2. All five pointers have the same type, so
// swapping two of them would compile and file routines under the wrong processor level.
constexpr ZetVideoKernelVersions kVersions = {&kPortable, &kSse, &kSse2, &kSsse3, &kAvx2};

// Builds, at compile time, a bit mask per slot of the levels that have a routine for it. The slots
// are written as plain numbers from the list in the header, so inserting or removing a slot there
// shifts every later number and these lists must be renumbered. An index past the table is a
// compile error, because the result initializes a constexpr array.
constexpr std::array<uint8_t, ZET_VIDEO_KERNEL_SLOT_COUNT> MakeSlotLevels() {
    std::array<uint8_t, ZET_VIDEO_KERNEL_SLOT_COUNT> levels{};
    // 64-bit-vector routines.
    for (uint32_t s : {28, 29, 30, 31, 36, 39, 40, 41, 42, 44, 46, 49, 51, 52, 55})
        levels[s] |= ZET_VIDEO_CPU_SSE;
    // 128-bit-vector routines: every other slot but the two mirrors (3, 4).
    // Slot 32 is here although its routine uses 64-bit vectors.
    for (uint32_t s = 0; s < ZET_VIDEO_KERNEL_SLOT_COUNT; ++s) {
        // A zero mask here means that the loop above did not claim the slot, so this loop must run
        // after the SSE one and before the two below. If the SSSE3 loop ran first, slot 2 would
        // already be nonzero and would lose its SSE2 bit.
        if (s != 3 && s != 4 && levels[s] == 0)
            levels[s] |= ZET_VIDEO_CPU_SSE2;
    }
    // These bits are added to the SSE2 bit, not put in its place: slot 2 ends as SSE2 | SSSE3, so
    // both versions stay on offer.
    for (uint32_t s : {2, 19, 21, 24})
        levels[s] |= ZET_VIDEO_CPU_SSSE3;
    // As above, the SSE2 bit stays set: slot 34 (Sad16x16) ends as SSE2 | AVX2, while slots 3 and
    // 4 reach the end with a mask of 0.
    for (uint32_t s : {8, 11, 12, 14, 16, 34, 58, 71, 75, 76})
        levels[s] |= ZET_VIDEO_CPU_AVX2;
    return levels;
}
constexpr std::array<uint8_t, ZET_VIDEO_KERNEL_SLOT_COUNT> kSlotLevels = MakeSlotLevels();

// Kernel is deduced both from the table slot and from the member pointer, so a slot can only be
// filled from the same kind of routine. The one member pointer then reads the matching routine out
// of each version record.
template <typename Kernel>
void Select(Kernel &slot, Kernel ZetVideoKernels::*member, uint8_t slotLevels, uint32_t features,
            const ZetVideoKernelVersions *versions) {
    // The index is the level, lowest first, with the portable record at 0. ZetKernelSelect gets a
    // bare array, so this order is all that tells it which record belongs to which level.
    const ZetVideoKernels *const records[5] = {versions->portable, versions->sse, versions->sse2, versions->ssse3,
                                               versions->avx2};
    slot = ZetKernelSelect(member, slotLevels, features, records); // one pointer store per slot
}

} // namespace

// kPortable is a compile-time constant, so the table is filled before any dynamic initializer
// runs. A slot can therefore be called from a static constructor, or without the installer having
// run, and reaches the portable routine.
ZetVideoKernels ZetVideoKernelTable = kPortable;

// Expanding the slot list keeps this array in table order, and indexing through the enum ties each
// entry to its member. The values are constants, so nothing has to run before they are read.
const uint8_t kZetVideoKernelSlotLevels[ZET_VIDEO_KERNEL_SLOT_COUNT] = {
#define ZET_VIDEO_LEVEL_(member, type) kSlotLevels[(uint32_t)Slot::member],
    ZET_VIDEO_KERNEL_SLOTS(ZET_VIDEO_LEVEL_)
#undef ZET_VIDEO_LEVEL_
};

// The literal prefix and the stringized member join into one name, so slot 34 reads
// "ZetVideoSad16x16". Renaming a member in the slot list renames it here as well.
const char *const kZetVideoKernelSlotNames[ZET_VIDEO_KERNEL_SLOT_COUNT] = {
#define ZET_VIDEO_NAME_(member, type) "ZetVideo" #member,
    ZET_VIDEO_KERNEL_SLOTS(ZET_VIDEO_NAME_)
#undef ZET_VIDEO_NAME_
};

// The record set is a constant that lives as long as the program, so the caller neither frees nor
// changes it.
const ZetVideoKernelVersions *ZetVideoKernelVersionsGet(void) { return &kVersions; }

// Turns the processor tests into a mask in the same bits that MakeSlotLevels uses, so the two can
// be compared directly. Each level is tested by itself: a set AVX2 bit comes from its own test and
// does not switch on the lower ones.
uint32_t ZetVideoKernelFeaturesFromProcessor(void) {
    uint32_t features = ZET_VIDEO_CPU_NONE;
    if (ZetProcessorHasSse())
        features |= ZET_VIDEO_CPU_SSE;
    if (ZetProcessorHasSse2())
        features |= ZET_VIDEO_CPU_SSE2;
    if (ZetProcessorHasSsse3())
        features |= ZET_VIDEO_CPU_SSSE3;
    if (ZetProcessorHasAvx2())
        features |= ZET_VIDEO_CPU_AVX2;
    return features;
}

// Expands to one Select call per slot, 78 in all, in table order. The processor is not asked here:
// features comes from the caller, so a table can be built for any mix of levels and into any
// record, not only the process-wide one. Slots are stored one after another, so until the last
// store the table holds a mix of old and new pointers.
void ZetVideoKernelTableBuild(ZetVideoKernels *table, uint32_t features, const ZetVideoKernelVersions *versions) {
#define ZET_VIDEO_SELECT_(member, type)                                                                               \
    Select(table->member, &ZetVideoKernels::member, kSlotLevels[(uint32_t)Slot::member], features, versions);
    ZET_VIDEO_KERNEL_SLOTS(ZET_VIDEO_SELECT_)
#undef ZET_VIDEO_SELECT_
}

// Writes the process-wide table from the given records, using this processor's features and the
// fixed slot levels. The routine pointers are copied into the table, so the records are needed
// only during the call.
void ZetVideoInstallKernelVersions(const ZetVideoKernelVersions *versions) {
    ZetVideoKernelTableBuild(&ZetVideoKernelTable, ZetVideoKernelFeaturesFromProcessor(), versions);
}

// The usual entry: the records built in this file. Calling it again repeats the same choice, as
// the records are constant and the features come from the processor.
void ZetVideoInstallSimdKernels(void) { ZetVideoInstallKernelVersions(&kVersions); }
