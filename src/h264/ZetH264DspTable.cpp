// The codec's two routine tables and their dispatch: every slot starts with
// its portable routine; the vector records replace what the processor allows.
#include <array>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264DspSse2.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

// Every slot is filled here because this record does two jobs: it is the start value of
// ZetH264DspTable and the first entry of the records that ZetH264DspTableBuild picks from. A
// member left out of the list would silently become null, so a new slot needs its portable routine
// here first.
constexpr ZetH264DspRoutines kPortable = {
    .NonzeroBlockMap16x16 = ZetH264NonzeroBlockMap16x16,
    .InterpolateHalfSamplePlanes = ZetH264InterpolateHalfSamplePlanes,
    .WeightLuma8x8 = ZetH264WeightLuma8x8,
    .WeightChroma4x4 = ZetH264WeightChroma4x4,
    .ScaleMotionVectors2x = ZetH264ScaleMotionVectors2x,
    .UpsampleResidual8x8 = ZetH264UpsampleResidual8x8,
    .UpsampleResidual16x16 = ZetH264UpsampleResidual16x16,
    .UpsampleIntraMb2x = ZetH264UpsampleIntraMb2x,
    .ForwardTransform4x4 = ZetH264ForwardTransform4x4,
    .Quantize4x4 = ZetH264Quantize4x4,
    .ForwardTransform8x8 = ZetH264ForwardTransform8x8,
    .Quantize8x8 = ZetH264Quantize8x8,
    .QuantizeLumaDc4x4 = ZetH264QuantizeLumaDc4x4,
    .QuantizeChromaDc2x2 = ZetH264QuantizeChromaDc2x2,
    .Dequantize4x4 = ZetH264Dequantize4x4,
    .InverseTransform8x8 = ZetH264InverseTransform8x8,
    .Dequantize8x8 = ZetH264Dequantize8x8,
    .DeblockInnerEdgeStrengths = ZetH264DeblockInnerEdgeStrengths,
    .DeblockLumaVerticalEdges = ZetH264DeblockLumaVerticalEdges,
    .DeblockChromaVerticalEdges = ZetH264DeblockChromaVerticalEdges,
    .DeblockLumaHorizontalEdges = ZetH264DeblockLumaHorizontalEdges,
    .DeblockChromaHorizontalEdges = ZetH264DeblockChromaHorizontalEdges,
    .InterpolateLuma = ZetH264InterpolateLuma,
    .InterpolateChroma = ZetH264InterpolateChroma,
    .TransformQuantizeLuma4x4Blocks = ZetH264TransformQuantizeLuma4x4Blocks,
    .TransformQuantizeChroma = ZetH264TransformQuantizeChroma,
    .ThresholdChromaDc = ZetH264ThresholdChromaDc,
};

// Vector versions; a null member keeps the portable routine.
constexpr ZetH264DspRoutines MakeSse() {
    // The empty braces set every member to null before the slots are named. Without them the
    // unnamed slots would have no defined value, and this constant could not be evaluated at
    // compile time.
    ZetH264DspRoutines r{};
    r.WeightChroma4x4 = ZetH264WeightChroma4x4Sse;
    r.ForwardTransform4x4 = ZetH264ForwardTransform4x4Sse;
    return r;
}
constexpr ZetH264DspRoutines kSse = MakeSse();
constexpr ZetH264DspRoutines MakeSse2() {
    // No slot appears both here and in MakeSse: the chroma weighting and the 4x4 forward transform
    // stay at the SSE level.
    ZetH264DspRoutines r{};
    r.NonzeroBlockMap16x16 = ZetH264NonzeroBlockMap16x16Sse2;
    r.WeightLuma8x8 = ZetH264WeightLuma8x8Sse2;
    r.ScaleMotionVectors2x = ZetH264ScaleMotionVectors2xSse2;
    r.UpsampleResidual8x8 = ZetH264UpsampleResidual8x8Sse2;
    r.UpsampleResidual16x16 = ZetH264UpsampleResidual16x16Sse2;
    r.UpsampleIntraMb2x = ZetH264UpsampleIntraMb2xSse2;
    r.Dequantize4x4 = ZetH264Dequantize4x4Sse2;
    r.InverseTransform8x8 = ZetH264InverseTransform8x8Sse2;
    r.Dequantize8x8 = ZetH264Dequantize8x8Sse2;
    r.DeblockInnerEdgeStrengths = ZetH264DeblockInnerEdgeStrengthsSse2;
    r.DeblockLumaVerticalEdges = ZetH264DeblockLumaVerticalEdgesSse2;
    r.DeblockChromaVerticalEdges = ZetH264DeblockChromaVerticalEdgesSse2;
    r.DeblockLumaHorizontalEdges = ZetH264DeblockLumaHorizontalEdgesSse2;
    r.DeblockChromaHorizontalEdges = ZetH264DeblockChromaHorizontalEdgesSse2;
    r.InterpolateLuma = ZetH264InterpolateLumaSse2;
    r.InterpolateChroma = ZetH264InterpolateChromaSse2;
    r.InterpolateHalfSamplePlanes = ZetH264InterpolateHalfSamplePlanesSse2;
    r.Quantize4x4 = ZetH264Quantize4x4Sse2;
    r.ForwardTransform8x8 = ZetH264ForwardTransform8x8Sse2;
    r.Quantize8x8 = ZetH264Quantize8x8Sse2;
    r.QuantizeLumaDc4x4 = ZetH264QuantizeLumaDc4x4Sse2;
    r.QuantizeChromaDc2x2 = ZetH264QuantizeChromaDc2x2Sse2;
    r.TransformQuantizeLuma4x4Blocks = ZetH264TransformQuantizeLuma4x4BlocksSse2;
    r.TransformQuantizeChroma = ZetH264TransformQuantizeChromaSse2;
    r.ThresholdChromaDc = ZetH264ThresholdChromaDcSse2;
    return r;
}
constexpr ZetH264DspRoutines kSse2 = MakeSse2();
// The three slots set here also have an SSE2 version in kSse2, so a processor without AVX2 still
// gets vector code for them. All other members stay null.
constexpr ZetH264DspRoutines kAvx2 = [] {
    ZetH264DspRoutines r{};
    r.InterpolateHalfSamplePlanes = ZetH264InterpolateHalfSamplePlanesAvx2;
    r.TransformQuantizeLuma4x4Blocks = ZetH264TransformQuantizeLuma4x4BlocksAvx2;
    r.TransformQuantizeChroma = ZetH264TransformQuantizeChromaAvx2;
    return r;
}();
// The records are matched by position, from portable up to AVX2, and all have the same type, so a
// swapped pair would still compile.
constexpr ZetH264DspVersions kVersions = {&kPortable, &kSse, &kSse2, &kAvx2};

// The level of a slot with an SSE2 and an AVX2 version.
constexpr uint8_t ZET_VIDEO_CPU_SSE2_AVX2 = ZET_VIDEO_CPU_SSE2 | ZET_VIDEO_CPU_AVX2;

// These entries are positional too. The vertical and horizontal chroma pair filters have the same
// signature, so exchanging them would compile and filter the wrong edges.
constexpr ZetH264DecoderRoutines kDecoderPortable = {ZetH264AveragePictures, ZetH264ClearMbCoefficients,
                                                     ZetH264DeblockChromaPairVerticalEdges,
                                                     ZetH264DeblockChromaPairHorizontalEdges, ZetH264AddResidual4x4};
constexpr ZetH264DecoderRoutines kDecoderSse2 = {ZetH264AveragePicturesSse2, ZetH264ClearMbCoefficientsSse2,
                                                 ZetH264DeblockChromaPairVerticalEdgesSse2,
                                                 ZetH264DeblockChromaPairHorizontalEdgesSse2,
                                                 ZetH264AddResidual4x4Sse2};
constexpr ZetH264DecoderRoutineVersions kDecoderVersions = {&kDecoderPortable, &kDecoderSse2};

} // namespace

// Both live tables start from compile-time constants, so a call through them works before any
// dispatch has run. The build functions then overwrite the slots one at a time with plain stores,
// so build before other threads call through the tables.
ZetH264DspRoutines ZetH264DspTable = kPortable;
ZetH264DecoderRoutines ZetH264DecoderRoutineTable = kDecoderPortable;

// The slot list expands to one mask per slot, in list order. A level written as SSE2_AVX2 pastes
// to the combined constant above, which is why that constant carries this prefix.
const uint8_t kZetH264DspSlotLevels[ZET_H264_DSP_SLOT_COUNT] = {
#define ZET_H264_LEVEL_(member, type, level) ZET_VIDEO_CPU_##level,
    ZET_H264_DSP_SLOTS(ZET_H264_LEVEL_)
#undef ZET_H264_LEVEL_
};

// Uses the same list as the levels, so one index means the same slot in both arrays. The text is
// the portable routine's name: WeightChroma4x4 gives "ZetH264WeightChroma4x4".
const char *const kZetH264DspSlotNames[ZET_H264_DSP_SLOT_COUNT] = {
#define ZET_H264_NAME_(member, type, level) "ZetH264" #member,
    ZET_H264_DSP_SLOTS(ZET_H264_NAME_)
#undef ZET_H264_NAME_
};

// The records behind both getters are static constants: the pointers stay valid for the whole run
// and must not be freed.
const ZetH264DspVersions *ZetH264DspVersionsGet(void) { return &kVersions; }
const ZetH264DecoderRoutineVersions *ZetH264DecoderRoutineVersionsGet(void) { return &kDecoderVersions; }

// Every listed slot is chosen afresh from the records and never from the table's old content, so a
// table can be built again with fewer features and keeps nothing from the earlier build.
void ZetH264DspTableBuild(ZetH264DspRoutines *table, uint32_t features, const ZetH264DspVersions *versions) {
    // Place matters in this array: portable is 0, SSE 1, SSE2 2 and AVX2 4. The null holds place
    // 3, for which there is no record; removing it would shift AVX2 down.
    const ZetH264DspRoutines *const records[5] = {versions->portable, versions->sse, versions->sse2, nullptr,
                                                  versions->avx2};
// The member pointer names the same slot in each record, so the macro needs only the slot's name
// and level to write its assignment.
#define ZET_H264_SELECT_(member, type, level)                                                                         \
    table->member = ZetKernelSelect(&ZetH264DspRoutines::member, (uint8_t)ZET_VIDEO_CPU_##level, features, records);
    ZET_H264_DSP_SLOTS(ZET_H264_SELECT_)
#undef ZET_H264_SELECT_
}

void ZetH264DecoderRoutineTableBuild(ZetH264DecoderRoutines *table, uint32_t features,
                                     const ZetH264DecoderRoutineVersions *versions) {
    // Null stands in for the SSE level, which has no decoder record, so that SSE2 keeps place 2 as
    // in the codec table.
    const ZetH264DecoderRoutines *const records[4] = {versions->portable, nullptr, versions->sse2, nullptr};
    table->AveragePictures =
        ZetKernelSelect(&ZetH264DecoderRoutines::AveragePictures, ZET_VIDEO_CPU_SSE2, features, records);
    table->ClearMbCoefficients =
        ZetKernelSelect(&ZetH264DecoderRoutines::ClearMbCoefficients, ZET_VIDEO_CPU_SSE2, features, records);
    table->DeblockChromaPairVerticalEdges = ZetKernelSelect(&ZetH264DecoderRoutines::DeblockChromaPairVerticalEdges,
                                                            ZET_VIDEO_CPU_SSE2, features, records);
    table->DeblockChromaPairHorizontalEdges = ZetKernelSelect(
        &ZetH264DecoderRoutines::DeblockChromaPairHorizontalEdges, ZET_VIDEO_CPU_SSE2, features, records);
    table->AddResidual4x4 =
        ZetKernelSelect(&ZetH264DecoderRoutines::AddResidual4x4, ZET_VIDEO_CPU_SSE2, features, records);
}

// Fills only the codec table; the decoder routines have their own dispatch below. A later call
// replaces whatever ZetH264DecoderTablesBuildFor has chosen.
void ZetH264DspTableDispatch(void) {
    ZetH264DspTableBuild(&ZetH264DspTable, ZetVideoKernelFeaturesFromProcessor(), &kVersions);
}

void ZetH264DecoderRoutineTableDispatch(void) {
    ZetH264DecoderRoutineTableBuild(&ZetH264DecoderRoutineTable, ZetVideoKernelFeaturesFromProcessor(),
                                    &kDecoderVersions);
}

// Puts both codec tables, the video kernel table and the slice transform setting on one feature
// set, so that they cannot disagree. The mask is passed on as given rather than read from the
// processor, so the caller must set only bits the processor supports.
void ZetH264DecoderTablesBuildFor(uint32_t features) {
    ZetH264DspTableBuild(&ZetH264DspTable, features, &kVersions);
    ZetH264DecoderRoutineTableBuild(&ZetH264DecoderRoutineTable, features, &kDecoderVersions);
    ZetVideoKernelTableBuild(&ZetVideoKernelTable, features, ZetVideoKernelVersionsGet());
    // The 4x4 inverse transforms have no slot in the tables built above, so the mask itself is
    // stored as well.
    ZetH264SliceTransformFeatures = features;
}
