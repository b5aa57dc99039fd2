// Internal to the video library and its tests: the feature-mask seam of the
// kernel table and the portable routines. A table is built for a mask from one
// record of routines per instruction-set level; a null member means "no
// version at that level", so the slot keeps what a lower level gave it.
#pragma once

#include <cstddef>

#include "Os/ZetAssert.h"
#include "video/ZetVideoKernelTable.h"

enum ZetVideoCpuFeature : uint32_t {
    ZET_VIDEO_CPU_NONE = 0,
    ZET_VIDEO_CPU_SSE = 1,
    ZET_VIDEO_CPU_SSE2 = 2,
    ZET_VIDEO_CPU_SSSE3 = 4,
    ZET_VIDEO_CPU_AVX2 = 8,
};

// The selection rule shared by every routine table of the engine (the codec's
// tables use it too): a slot takes the highest level that the mask has, the
// slot's levels allow and whose record holds a version; else the portable one.
// `records` holds the portable, SSE, SSE2, SSSE3 and (where given) AVX2
// records (null: no record).
template <typename Table, typename Kernel, size_t N>
Kernel ZetKernelSelect(Kernel Table::*member, uint8_t slotLevels, uint32_t features, const Table *const (&records)[N]) {
    static_assert(N == 4 || N == 5);
    Kernel chosen = records[0]->*member;
    const uint32_t levelBits[4] = {ZET_VIDEO_CPU_SSE, ZET_VIDEO_CPU_SSE2, ZET_VIDEO_CPU_SSSE3, ZET_VIDEO_CPU_AVX2};
    for (size_t level = 0; level + 1 < N; ++level) {
        const Table *record = records[level + 1];
        if ((features & levelBits[level]) != 0 && (slotLevels & levelBits[level]) != 0 && record != nullptr &&
            record->*member != nullptr)
            chosen = record->*member;
    }
    return chosen;
}

// What a slot holds while its portable routine is not built: a routine that
// stops the process with Names::kText and the slot's name Names::kSlots[Index].
template <typename Names, uint32_t Index, typename Kernel> struct ZetKernelStub;
template <typename Names, uint32_t Index, typename Result, typename... Args>
struct ZetKernelStub<Names, Index, Result (*)(Args...)> {
    [[noreturn]] static Result Run(Args...) { ZetAssertFailed(Names::kText, Names::kSlots[Index], __FILE__, __LINE__); }
};

// One record per level: portable (complete), then the vector levels.
typedef struct ZetVideoKernelVersions {
    const ZetVideoKernels *portable;
    const ZetVideoKernels *sse;
    const ZetVideoKernels *sse2;
    const ZetVideoKernels *ssse3;
    const ZetVideoKernels *avx2;
} ZetVideoKernelVersions;

// The levels (ZetVideoCpuFeature bits) at which each slot takes a vector version.
extern const uint8_t kZetVideoKernelSlotLevels[ZET_VIDEO_KERNEL_SLOT_COUNT];
// "ZetVideo<member>" for each slot.
extern const char *const kZetVideoKernelSlotNames[ZET_VIDEO_KERNEL_SLOT_COUNT];

// The library's own versions (the vector records hold what is built so far).
const ZetVideoKernelVersions *ZetVideoKernelVersionsGet(void);
// The processor's features as a mask, from ZetProcessorHasSse/Sse2/Ssse3/Avx2.
uint32_t ZetVideoKernelFeaturesFromProcessor(void);
// Portable routines, then SSE, SSE2, SSSE3 and AVX2, each where the mask and
// the slot's levels allow and a version exists.
void ZetVideoKernelTableBuild(ZetVideoKernels *table, uint32_t features, const ZetVideoKernelVersions *versions);
// The installer over given versions (ZetVideoInstallSimdKernels passes the library's).
void ZetVideoInstallKernelVersions(const ZetVideoKernelVersions *versions);

// Where sample (x, y) of a width x height plane lands when the plane is turned
// by angle degrees clockwise (0, 90, 180 or 270; other angles are not valid).
struct ZetVideoTurn {
    int32_t angle, width, height;
    bool Valid() const { return angle == 0 || angle == 90 || angle == 180 || angle == 270; }
    ptrdiff_t Offset(int32_t x, int32_t y, int32_t pitch) const {
        switch (angle) {
        case 90:
            return (ptrdiff_t)x * pitch + (height - 1 - y);
        case 180:
            return (ptrdiff_t)(height - 1 - y) * pitch + (width - 1 - x);
        case 270:
            return (ptrdiff_t)(width - 1 - x) * pitch + y;
        default:
            return (ptrdiff_t)y * pitch + x;
        }
    }
};

// Portable plane routines and conversions (slots 0 to 27).
void ZetVideoCopyPlane(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                       int32_t height);
void ZetVideoAverageRowPairs(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                             int32_t height);
void ZetVideoDeinterleaveUv(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                            int32_t pitchV, int32_t width, int32_t height);
void ZetVideoMirrorPlane(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                         int32_t height);
void ZetVideoDeinterleaveUvMirrored(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU,
                                    uint8_t *dstV, int32_t pitchV, int32_t width, int32_t height);
void ZetVideoRotatePlane(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                         int32_t height, int32_t angle);
void ZetVideoDeinterleaveUvRotated(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU,
                                   uint8_t *dstV, int32_t pitchV, int32_t width, int32_t height, int32_t angle);
#define ZET_VIDEO_IMPORT_ARGS_                                                                                         \
    uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV, const uint8_t *src,  \
        int32_t srcPitch, int32_t width, int32_t height
#define ZET_VIDEO_EXPORT_ARGS_                                                                                         \
    const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v, int32_t pitchV,             \
        uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height, int32_t ditherLevel
void ZetVideoRgbaToI420(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoI420ToRgba(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoBgraToI420(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoBgraToI420Bt709(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoI420ToBgra(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoI420ToBgraBt709(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoArgbToI420(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoI420ToArgb(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoAbgrToI420(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoI420ToAbgr(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoRgb24ToI420(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoBgr24ToI420(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoYuyvToI420(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoI420ToYuyv(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoUyvyToI420(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoI420ToUyvy(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoYuyvSignedToI420(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoM420ToI420(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoYuyvToI420Rotated(ZET_VIDEO_IMPORT_ARGS_, int32_t angle);
void ZetVideoUyvyToI420Rotated(ZET_VIDEO_IMPORT_ARGS_, int32_t angle);

// SSE2 versions of the conversions, flip and rotating imports (same bytes).
void ZetVideoI420ToRgbaSse2(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoI420ToBgraSse2(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoI420ToBgraBt709Sse2(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoI420ToArgbSse2(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoI420ToAbgrSse2(ZET_VIDEO_EXPORT_ARGS_);
// AVX2 versions of the exports to 32-bit RGB (same bytes).
void ZetVideoI420ToRgbaAvx2(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoI420ToBgraAvx2(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoI420ToBgraBt709Avx2(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoI420ToArgbAvx2(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoI420ToAbgrAvx2(ZET_VIDEO_EXPORT_ARGS_);
// SSSE3 versions (byte shuffles) of the packed 4:2:2 and M420 imports.
void ZetVideoYuyvToI420Ssse3(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoUyvyToI420Ssse3(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoM420ToI420Ssse3(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoRgbaToI420Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoBgraToI420Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoBgraToI420Bt709Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoArgbToI420Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoAbgrToI420Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoRgb24ToI420Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoBgr24ToI420Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoYuyvToI420Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoI420ToYuyvSse2(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoUyvyToI420Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoI420ToUyvySse2(ZET_VIDEO_EXPORT_ARGS_);
void ZetVideoYuyvSignedToI420Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoM420ToI420Sse2(ZET_VIDEO_IMPORT_ARGS_);
void ZetVideoFlipI420Sse2(uint8_t *y, int32_t pitchY, uint8_t *u, int32_t pitchU, uint8_t *v, int32_t pitchV,
                          int32_t width, int32_t height);
void ZetVideoYuyvToI420RotatedSse2(ZET_VIDEO_IMPORT_ARGS_, int32_t angle);
void ZetVideoUyvyToI420RotatedSse2(ZET_VIDEO_IMPORT_ARGS_, int32_t angle);
#undef ZET_VIDEO_IMPORT_ARGS_
#undef ZET_VIDEO_EXPORT_ARGS_

// Portable codec primitives.
uint32_t ZetVideoSad4x4(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetVideoSad8x4(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetVideoSad4x8(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetVideoSad8x8(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetVideoSad8x16(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetVideoSad16x8(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetVideoSad16x16(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetVideoSadWithResidual16x16(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                                      const int16_t *residual, int32_t residualPitch);
uint32_t ZetVideoSsd4x4(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetVideoSsd8x8(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
uint32_t ZetVideoSsd16x16(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
void ZetVideoCopy4x4(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch);
void ZetVideoCopy8x4(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch);
void ZetVideoCopy4x8(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch);
void ZetVideoCopy8x8(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch);
void ZetVideoCopy16x8(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch);
void ZetVideoCopy8x16(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch);
void ZetVideoCopy16x16(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch);
void ZetVideoCopyCoefs4x4(const int16_t *src, int32_t srcPitch, int16_t *dst, int32_t dstPitch);
void ZetVideoCopyCoefs8x8(const int16_t *src, int32_t srcPitch, int16_t *dst, int32_t dstPitch);
void ZetVideoCopyCoefs16x16(const int16_t *src, int32_t srcPitch, int16_t *dst, int32_t dstPitch);
void ZetVideoResidual4x4(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch, int16_t *out,
                         int32_t outPitch);
void ZetVideoResidual8x8(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch, int16_t *out,
                         int32_t outPitch);
void ZetVideoResidualLessBase4x4(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                                 const int16_t *base, int32_t basePitch, int16_t *out, int32_t outPitch);
void ZetVideoReconstruct4x4(const uint8_t *pred, int32_t predPitch, const int16_t *residual, int32_t residualPitch,
                            uint8_t *dst, int32_t dstPitch);
void ZetVideoReconstruct8x8(const uint8_t *pred, int32_t predPitch, const int16_t *residual, int32_t residualPitch,
                            uint8_t *dst, int32_t dstPitch);
void ZetVideoReconstruct16x16(const uint8_t *pred, int32_t predPitch, const int16_t *residual,
                              int32_t residualPitch, uint8_t *dst, int32_t dstPitch);
void ZetVideoAddCoefs4x4(const int16_t *a, int32_t aPitch, const int16_t *b, int32_t bPitch, int16_t *out,
                         int32_t outPitch);
void ZetVideoAddCoefs8x8(const int16_t *a, int32_t aPitch, const int16_t *b, int32_t bPitch, int16_t *out,
                         int32_t outPitch);
void ZetVideoAddCoefs16x16(const int16_t *a, int32_t aPitch, const int16_t *b, int32_t bPitch, int16_t *out,
                           int32_t outPitch);
void ZetVideoDownscaleHalfFiltered(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                   int32_t dstWidth, int32_t dstHeight, ZetBool rowAboveValid, ZetBool rowBelowValid);
void ZetVideoDownscaleHalf(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t dstWidth,
                           int32_t dstHeight);
// The filtered 2:1 downscale's four source rows of output row r and one output
// sample, shared by its portable and vector forms.
void ZetVideoDownscaleHalfFilteredRows(const uint8_t *src, int32_t srcPitch, int32_t r, int32_t dstHeight,
                                       ZetBool rowAboveValid, ZetBool rowBelowValid, const uint8_t *rows[4]);
uint8_t ZetVideoDownscaleHalfFilteredSample(const uint8_t *const rows[4], int32_t k, int32_t dstWidth);
void ZetVideoDownscaleQuarter(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, uint8_t *work,
                              int32_t dstWidth, int32_t dstHeight);
void ZetVideoDownscaleThreeQuarters(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                    int32_t dstWidth, int32_t dstHeight);
// One 4x4 source tile to its 3x3 destination tile, shared by both forms.
void ZetVideoDownscaleThreeQuartersTile(const uint8_t *tile, int32_t srcPitch, uint8_t *dst, int32_t dstPitch);
// Portable 16-phase scalers (slots 62 to 69); the scratch argument is unused.
void ZetVideoScaleHorizontalBilinear(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                     uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
void ZetVideoScaleHorizontalBicubic(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                    uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
void ZetVideoScaleHorizontalBicubicTo16(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                        int16_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
void ZetVideoScaleHorizontalBicubicFrom16(const int16_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                          uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
void ZetVideoScaleVerticalBilinear(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                   uint8_t *dst, int32_t dstPitch, int32_t dstHeight);
void ZetVideoScaleVerticalBicubic(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                  uint8_t *dst, int32_t dstPitch, int32_t dstHeight);
void ZetVideoScaleVerticalBicubicTo16(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                      int16_t *dst, int32_t dstPitch, int32_t dstHeight);
void ZetVideoScaleVerticalBicubicFrom16(const int16_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                        uint8_t *dst, int32_t dstPitch, int32_t dstHeight);
// Portable smoothing, blur and sharpening (slots 70 to 73).
void ZetVideoSmoothPlane(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                         int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid);
void ZetVideoBlurPlane(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                       int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid);
void ZetVideoSmoothPlaneStrength(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                                 int32_t dstPitch, void *work, ZetBool leftValid, ZetBool rightValid,
                                 ZetBool topValid, ZetBool bottomValid, uint32_t strength);
void ZetVideoSharpenPlane(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *work,
                          int32_t workPitch, uint8_t *dst, int32_t dstPitch, int32_t shift);
// SSE2 horizontal scalers: with a work area of 8 bytes per destination column
// (null: the portable routine runs). Slot 65 reads two elements beyond each
// row end, which the rows of slot 68 carry.
void ZetVideoScaleHorizontalBilinearSse2(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                         uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
void ZetVideoScaleHorizontalBicubicSse2(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                        uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
void ZetVideoScaleHorizontalBicubicTo16Sse2(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                            int16_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
void ZetVideoScaleHorizontalBicubicFrom16Sse2(const int16_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                              uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
// SSE2 vertical scalers and 4:1 downscale (same bytes).
void ZetVideoScaleVerticalBilinearSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                       uint8_t *dst, int32_t dstPitch, int32_t dstHeight);
void ZetVideoScaleVerticalBicubicSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                      uint8_t *dst, int32_t dstPitch, int32_t dstHeight);
void ZetVideoScaleVerticalBicubicTo16Sse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                          int16_t *dst, int32_t dstPitch, int32_t dstHeight);
void ZetVideoScaleVerticalBicubicFrom16Sse2(const int16_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                            uint8_t *dst, int32_t dstPitch, int32_t dstHeight);
void ZetVideoDownscaleThreeQuartersSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                        int32_t dstWidth, int32_t dstHeight);
void ZetVideoDownscaleQuarterSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                  uint8_t *work, int32_t dstWidth, int32_t dstHeight);
// The smoothing's edge rules, shared by its portable and vector forms: a first
// or last row whose outer neighbour is missing (inward: the pitch towards the
// plane), and the first and last columns of a row with both neighbours.
void ZetVideoSmoothEdgeRow(const uint8_t *s, uint8_t *d, int32_t width, ptrdiff_t inward);
void ZetVideoSmoothEdgeColumns(const uint8_t *s, ptrdiff_t pitch, uint8_t *d, int32_t width);
// The smoothing's row walk (at least 2 x 2 samples): edge rows by their rule,
// other rows by `inner` (columns 1 .. width - 2) and the edge-column rule.
typedef void (*ZetVideoSmoothInnerColumns)(const uint8_t *s, ptrdiff_t pitch, uint8_t *d, int32_t width);
void ZetVideoSmoothPlaneRows(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                             int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid,
                             ZetVideoSmoothInnerColumns inner);
// SSE2 filters (same bytes; small planes go to the portable routines).
void ZetVideoSmoothPlaneSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                             int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid);
void ZetVideoBlurPlaneSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                           int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid);
void ZetVideoSmoothPlaneStrengthSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height,
                                     uint8_t *dst, int32_t dstPitch, void *work, ZetBool leftValid,
                                     ZetBool rightValid, ZetBool topValid, ZetBool bottomValid, uint32_t strength);
void ZetVideoSharpenPlaneSse2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *work,
                              int32_t workPitch, uint8_t *dst, int32_t dstPitch, int32_t shift);
// The vector blurs' row walk: edge rows copied unless the row beyond is valid,
// other rows by `inner` (columns 1 .. width - 2) with their end samples
// copied; planes under 16 x 3 go to the portable routine.
void ZetVideoBlurPlaneWith(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                           int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid,
                           ZetVideoSmoothInnerColumns inner);
// The SSE2 blur of columns x .. width - 2 of the row at s (x >= 1), for the
// tails of wider versions.
void ZetVideoBlurColumnsFromSse2(const uint8_t *s, ptrdiff_t pitch, uint8_t *d, int32_t width, int32_t x);
// AVX2 blur (same bytes).
void ZetVideoBlurPlaneAvx2(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                           int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid);
void ZetVideoFlipI420(uint8_t *y, int32_t pitchY, uint8_t *u, int32_t pitchU, uint8_t *v, int32_t pitchV,
                      int32_t width, int32_t height);

// Vector versions of the plane routines and codec primitives (same bytes and
// results; reconstruction and the SAD with residual wrap above 32767).
void ZetVideoCopyPlaneSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                           int32_t height);
void ZetVideoAverageRowPairsSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                 int32_t width, int32_t height);
void ZetVideoDeinterleaveUvSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                                int32_t pitchV, int32_t width, int32_t height);
void ZetVideoDeinterleaveUvSsse3(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                                 int32_t pitchV, int32_t width, int32_t height);
void ZetVideoRotatePlaneSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                             int32_t height, int32_t angle);
void ZetVideoDeinterleaveUvRotatedSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU,
                                       uint8_t *dstV, int32_t pitchV, int32_t width, int32_t height, int32_t angle);
void ZetVideoDownscaleHalfSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                               int32_t dstWidth, int32_t dstHeight);
void ZetVideoDownscaleHalfFilteredSse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                       int32_t dstWidth, int32_t dstHeight, ZetBool rowAboveValid,
                                       ZetBool rowBelowValid);
// AVX2 filtered 2:1 downscale (same bytes).
void ZetVideoDownscaleHalfFilteredAvx2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                       int32_t dstWidth, int32_t dstHeight, ZetBool rowAboveValid,
                                       ZetBool rowBelowValid);
#define ZET_VIDEO_SUM_ARGS_ const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch
uint32_t ZetVideoSad4x4Sse(ZET_VIDEO_SUM_ARGS_);
uint32_t ZetVideoSad8x4Sse(ZET_VIDEO_SUM_ARGS_);
uint32_t ZetVideoSad4x8Sse(ZET_VIDEO_SUM_ARGS_);
uint32_t ZetVideoSad8x8Sse(ZET_VIDEO_SUM_ARGS_);
uint32_t ZetVideoSad8x8Sse2(ZET_VIDEO_SUM_ARGS_);
uint32_t ZetVideoSad8x16Sse2(ZET_VIDEO_SUM_ARGS_);
uint32_t ZetVideoSad16x8Sse2(ZET_VIDEO_SUM_ARGS_);
uint32_t ZetVideoSad16x16Sse2(ZET_VIDEO_SUM_ARGS_);
uint32_t ZetVideoSsd4x4Sse(ZET_VIDEO_SUM_ARGS_);
uint32_t ZetVideoSsd8x8Sse2(ZET_VIDEO_SUM_ARGS_);
uint32_t ZetVideoSsd16x16Sse2(ZET_VIDEO_SUM_ARGS_);
// AVX2 16x16 SAD: two rows per vector (same sum).
uint32_t ZetVideoSad16x16Avx2(ZET_VIDEO_SUM_ARGS_);
#undef ZET_VIDEO_SUM_ARGS_
uint32_t ZetVideoSadWithResidual16x16Sse2(const uint8_t *src, int32_t srcPitch, const uint8_t *pred,
                                          int32_t predPitch, const int16_t *residual, int32_t residualPitch);
#define ZET_VIDEO_COPY_ARGS_ const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch
void ZetVideoCopy4x4Sse(ZET_VIDEO_COPY_ARGS_);
void ZetVideoCopy8x4Sse(ZET_VIDEO_COPY_ARGS_);
void ZetVideoCopy4x8Sse(ZET_VIDEO_COPY_ARGS_);
void ZetVideoCopy8x8Sse(ZET_VIDEO_COPY_ARGS_);
void ZetVideoCopy8x16Sse(ZET_VIDEO_COPY_ARGS_);
void ZetVideoCopy16x8Sse2(ZET_VIDEO_COPY_ARGS_);
void ZetVideoCopy16x16Sse2(ZET_VIDEO_COPY_ARGS_);
#undef ZET_VIDEO_COPY_ARGS_
void ZetVideoCopyCoefs4x4Sse(const int16_t *src, int32_t srcPitch, int16_t *dst, int32_t dstPitch);
void ZetVideoCopyCoefs8x8Sse2(const int16_t *src, int32_t srcPitch, int16_t *dst, int32_t dstPitch);
void ZetVideoCopyCoefs16x16Sse2(const int16_t *src, int32_t srcPitch, int16_t *dst, int32_t dstPitch);
void ZetVideoResidual4x4Sse(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                            int16_t *out, int32_t outPitch);
void ZetVideoResidual8x8Sse2(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                             int16_t *out, int32_t outPitch);
void ZetVideoResidualLessBase4x4Sse(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                                    const int16_t *base, int32_t basePitch, int16_t *out, int32_t outPitch);
#define ZET_VIDEO_RECONSTRUCT_ARGS_                                                                                    \
    const uint8_t *pred, int32_t predPitch, const int16_t *residual, int32_t residualPitch, uint8_t *dst,              \
        int32_t dstPitch
void ZetVideoReconstruct4x4Sse(ZET_VIDEO_RECONSTRUCT_ARGS_);
void ZetVideoReconstruct8x8Sse2(ZET_VIDEO_RECONSTRUCT_ARGS_);
void ZetVideoReconstruct16x16Sse2(ZET_VIDEO_RECONSTRUCT_ARGS_);
#undef ZET_VIDEO_RECONSTRUCT_ARGS_
#define ZET_VIDEO_ADD_ARGS_                                                                                            \
    const int16_t *a, int32_t aPitch, const int16_t *b, int32_t bPitch, int16_t *out, int32_t outPitch
void ZetVideoAddCoefs4x4Sse(ZET_VIDEO_ADD_ARGS_);
void ZetVideoAddCoefs8x8Sse2(ZET_VIDEO_ADD_ARGS_);
void ZetVideoAddCoefs16x16Sse2(ZET_VIDEO_ADD_ARGS_);
#undef ZET_VIDEO_ADD_ARGS_
