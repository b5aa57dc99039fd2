// The video kernel table: every pixel routine that has a processor-specific
// form is called through one process-wide record of 78 routine pointers in a
// fixed slot order. It starts out portable; ZetVideoInstallSimdKernels (run by
// the module start) overwrites slots once, and the table is read without locks.
#pragma once

#include "Os/ZetTypes.h"

// 8-bit blocks take byte pitches; 16-bit residual and coefficient blocks take
// pitches in elements. A negative height of a source picture reads it bottom-up.
typedef void (*ZetVideoPlaneKernel)(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                    int32_t width, int32_t height);
// One source plane goes out to two destination planes, each with its own pitch. Used by slots 2
// and 4, which can therefore stand in for each other at a call without any change to the
// arguments.
typedef void (*ZetVideoSplitKernel)(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU,
                                    uint8_t *dstV, int32_t pitchV, int32_t width, int32_t height);
// The plane signature with an angle added at the end. The extra parameter gives slot 5 a type of
// its own, so it cannot be filled by mistake with a plain plane routine.
typedef void (*ZetVideoRotateKernel)(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                     int32_t width, int32_t height, int32_t angle);
// Splits and rotates in a single call, so no half-finished plane has to be kept between two steps.
// Slot 6 only.
typedef void (*ZetVideoSplitRotateKernel)(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU,
                                          uint8_t *dstV, int32_t pitchV, int32_t width, int32_t height,
                                          int32_t angle);
// Destination planes come first and the packed source last, the reverse of the plane and export
// kernels. Eleven slots share this type, so the compiler cannot tell a mixed-up RGBA and BGRA
// routine apart. In the 4-byte RGB importers two source rows feed one chroma row: a height of 5
// gives two row pairs to the vector steps, and the fifth row is left to the portable walk.
typedef void (*ZetVideoImportKernel)(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                                     int32_t pitchV, const uint8_t *src, int32_t srcPitch, int32_t width,
                                     int32_t height);
// The import signature with an angle added, for slots 26 and 27. Only the two packed 4:2:2 layouts
// have this form in the table; other formats have no slot that imports and rotates in one call.
typedef void (*ZetVideoImportRotateKernel)(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU,
                                           uint8_t *dstV, int32_t pitchV, const uint8_t *src, int32_t srcPitch,
                                           int32_t width, int32_t height, int32_t angle);
// Width and height are unsigned here, unlike in the import kernels, so a negative height cannot be
// used to ask for a bottom-up picture: -480 would arrive as 4294966816. ditherLevel is part of the
// shared type, so callers of the YUYV and UYVY slots (20 and 22) must pass it as well.
typedef void (*ZetVideoExportKernel)(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU,
                                     const uint8_t *v, int32_t pitchV, uint8_t *dst, int32_t dstPitch,
                                     uint32_t width, uint32_t height, int32_t ditherLevel);
// The only kernel with writable planes and no separate source or destination: the picture is
// changed in place, so a caller that still needs the old one copies it first.
typedef void (*ZetVideoFlipKernel)(uint8_t *y, int32_t pitchY, uint8_t *u, int32_t pitchU, uint8_t *v,
                                   int32_t pitchV, int32_t width, int32_t height);
// No size is passed, because the slot fixes it; calling the wrong slot reads past a smaller block.
// The 32-bit result has room for the largest case: 16x16 samples that all differ by 255 give a SAD
// of 256 * 255 = 65280, and an SSD of 256 * 65025 = 16646400.
typedef uint32_t (*ZetVideoSumKernel)(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch);
// Takes a third, 16-bit block beside the two 8-bit ones, with its pitch in elements: a
// residualPitch of 16 moves 32 bytes per row, while a srcPitch of 16 moves 16. Slot 35 only.
typedef uint32_t (*ZetVideoSumResidualKernel)(const uint8_t *src, int32_t srcPitch, const uint8_t *pred,
                                              int32_t predPitch, const int16_t *residual, int32_t residualPitch);
// Same argument order as the plane kernels but without width and height, which the slot fixes.
// Source and destination pitches are separate, so a block can go from a picture into a tightly
// packed buffer and back.
typedef void (*ZetVideoBlockCopyKernel)(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch);
// Both pitches count int16_t elements, so a packed 8x8 block has pitch 8, not 16. Passing a byte
// pitch would step over every second row and run past the end of the block.
typedef void (*ZetVideoCoefCopyKernel)(const int16_t *src, int32_t srcPitch, int16_t *dst, int32_t dstPitch);
// The output is 16-bit because the difference of two 8-bit samples spans -255..255, which a byte
// cannot hold. The two inputs take byte pitches and the output an element pitch.
typedef void (*ZetVideoResidualKernel)(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                                       int16_t *out, int32_t outPitch);
// Adds a second 16-bit input, base, to the residual signature, also with its pitch in elements.
// Slot 51, the 4x4 size, is the only one in the table; there is no 8x8 or 16x16 counterpart to
// call.
typedef void (*ZetVideoResidualLessBaseKernel)(const uint8_t *src, int32_t srcPitch, const uint8_t *pred,
                                               int32_t predPitch, const int16_t *base, int32_t basePitch,
                                               int16_t *out, int32_t outPitch);
// dst may be the prediction block itself.
typedef void (*ZetVideoReconstructKernel)(const uint8_t *pred, int32_t predPitch, const int16_t *residual,
                                          int32_t residualPitch, uint8_t *dst, int32_t dstPitch);
// out may be either input.
typedef void (*ZetVideoCoefAddKernel)(const int16_t *a, int32_t aPitch, const int16_t *b, int32_t bPitch,
                                      int16_t *out, int32_t outPitch);
// The size given is that of the destination, not of the source. The two row flags exist because a
// filter needs neighbours beyond the edge rows; when a picture is handled in bands, they differ
// between the first, middle and last band. Slot 58 has this type, while the unfiltered
// DownscaleHalf takes the plain plane signature.
typedef void (*ZetVideoDownscaleFilteredKernel)(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                                int32_t dstWidth, int32_t dstHeight, ZetBool rowAboveValid,
                                                ZetBool rowBelowValid);
// The caller supplies the scratch memory. No size for it is passed, so the routine cannot check
// it, and a buffer that is too small is overrun without notice. As in slot 58, the size given is
// that of the destination.
typedef void (*ZetVideoDownscaleWorkKernel)(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                            uint8_t *work, int32_t dstWidth, int32_t dstHeight);
// The horizontal pass: the width goes from srcWidth to dstWidth, while a single row count serves
// both sides because the height does not change. Slots 62 and 63 share the type, so bilinear and
// bicubic can be swapped at a call site.
typedef void (*ZetVideoScaleRowsKernel)(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                        uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
// First half of a two-pass scale, with 16-bit output so that the intermediate samples are not cut
// back to bytes between the passes. Its result has the element type that the vertical From16
// kernel (slot 69) reads.
typedef void (*ZetVideoScaleRowsTo16Kernel)(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                            int16_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
// Second half when the vertical pass runs first: it reads 16-bit samples, as slot 68 writes them,
// and produces the final bytes. The differing pointer types stop an 8-bit plane from being passed
// here without a cast.
typedef void (*ZetVideoScaleRowsFrom16Kernel)(const int16_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                              uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *work);
// The vertical pass: one width serves both sides and only the height changes. Unlike the row
// kernels it takes no work buffer, so the two kinds cannot be called with the same argument list
// even though both have an 8-bit source and destination.
typedef void (*ZetVideoScaleColumnsKernel)(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                           uint8_t *dst, int32_t dstPitch, int32_t dstHeight);
// The vertical pass as the first of two, for slot 68. It pairs with slot 65, just as slot 64 pairs
// with slot 69, so a two-pass scale can run in either order.
typedef void (*ZetVideoScaleColumnsTo16Kernel)(const uint8_t *src, int32_t srcPitch, int32_t width,
                                               int32_t srcHeight, int16_t *dst, int32_t dstPitch, int32_t dstHeight);
// The vertical pass as the second of two, for slot 69. It brings the 16-bit intermediate back to
// bytes, so dst is an ordinary 8-bit plane.
typedef void (*ZetVideoScaleColumnsFrom16Kernel)(const int16_t *src, int32_t srcPitch, int32_t width,
                                                 int32_t srcHeight, uint8_t *dst, int32_t dstPitch,
                                                 int32_t dstHeight);
// Here the size comes before the destination, while the plane kernels put it last. Exchanged
// integers would still compile, as pitches, width and height are all int32_t. Slots 70 and 71
// share this type, and source and destination have the same size.
typedef void (*ZetVideoFilterPlaneKernel)(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height,
                                          uint8_t *dst, int32_t dstPitch, ZetBool rowAboveValid,
                                          ZetBool rowBelowValid);
// work must hold at least the bytes that ZetVideoSmoothPlaneStrengthScratchSize gives for the same
// width and height. That size includes the slack for alignment, so the buffer itself may start at
// any address. All four edges have a flag here, where slots 70 and 71 have only the rows above and
// below, so a plane can also be filtered in tiles side by side.
typedef void (*ZetVideoSmoothStrengthKernel)(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height,
                                             uint8_t *dst, int32_t dstPitch, void *work, ZetBool leftValid,
                                             ZetBool rightValid, ZetBool topValid, ZetBool bottomValid,
                                             uint32_t strength);
// The work area is an 8-bit plane with a pitch of its own, not an untyped block as in slot 72, so
// the scratch size function of that slot does not apply to it. Slot 73 takes no edge flags.
typedef void (*ZetVideoSharpenKernel)(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height,
                                      uint8_t *work, int32_t workPitch, uint8_t *dst, int32_t dstPitch, int32_t shift);
// min, max, offset and gain carry their value in the low byte.
typedef void (*ZetVideoLevelAdjustKernel)(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                          uint32_t min, uint32_t max, uint32_t offset, uint32_t gain);
// A declaration is enough, because the kernel type below only uses a pointer to it. Code that
// calls other slots therefore does not need the full analysis structure.
struct ZetVideoMbAnalysisParams;
// *lumaSadOut, unless null: the SAD of the prepared (level-adjusted) luma block
// against the previous one, taken before any output sample is written.
typedef uint8_t (*ZetVideoMbAnalyzeKernel)(const struct ZetVideoMbAnalysisParams *params, const uint8_t *curY,
                                           const uint8_t *curU, const uint8_t *curV, int32_t curPitchY,
                                           int32_t curPitchC, const uint8_t *prevY, const uint8_t *prevU,
                                           const uint8_t *prevV, int32_t prevPitchY, int32_t prevPitchC,
                                           uint8_t *outY, uint8_t *outU, uint8_t *outV, int32_t outPitchY,
                                           int32_t outPitchC, uint32_t *dcDiffOut, uint32_t min, uint32_t max,
                                           uint32_t offset, uint32_t gain, uint8_t *work, uint32_t *lumaSadOut);
// Two source pictures, a and b, and one output, each with one luma pitch and one chroma pitch. U
// and V of the same picture must therefore share a pitch; planes with different chroma pitches
// cannot be passed.
typedef void (*ZetVideoMbSelectKernel)(uint32_t threshold, const uint8_t *aY, const uint8_t *aU, const uint8_t *aV,
                                       int32_t aPitchY, int32_t aPitchC, const uint8_t *bY, const uint8_t *bU,
                                       const uint8_t *bV, int32_t bPitchY, int32_t bPitchC, uint8_t *outY,
                                       uint8_t *outU, uint8_t *outV, int32_t outPitchY, int32_t outPitchC,
                                       uint32_t planeMask);

// The slots in table order: X(member, routine type). Member n is the routine
// ZetVideo<member>; the sums (Sad*, Ssd*) return their value.
#define ZET_VIDEO_KERNEL_SLOTS(X)                                                                                      \
    X(CopyPlane, ZetVideoPlaneKernel)                          /*  0 */                                                \
    X(AverageRowPairs, ZetVideoPlaneKernel)                    /*  1 */                                                \
    X(DeinterleaveUv, ZetVideoSplitKernel)                     /*  2 */                                                \
    X(MirrorPlane, ZetVideoPlaneKernel)                        /*  3 */                                                \
    X(DeinterleaveUvMirrored, ZetVideoSplitKernel)             /*  4 */                                                \
    X(RotatePlane, ZetVideoRotateKernel)                       /*  5 */                                                \
    X(DeinterleaveUvRotated, ZetVideoSplitRotateKernel)        /*  6 */                                                \
    X(RgbaToI420, ZetVideoImportKernel)                        /*  7 */                                                \
    X(I420ToRgba, ZetVideoExportKernel)                        /*  8 */                                                \
    X(BgraToI420, ZetVideoImportKernel)                        /*  9 */                                                \
    X(BgraToI420Bt709, ZetVideoImportKernel)                   /* 10 */                                                \
    X(I420ToBgra, ZetVideoExportKernel)                        /* 11 */                                                \
    X(I420ToBgraBt709, ZetVideoExportKernel)                   /* 12 */                                                \
    X(ArgbToI420, ZetVideoImportKernel)                        /* 13 */                                                \
    X(I420ToArgb, ZetVideoExportKernel)                        /* 14 */                                                \
    X(AbgrToI420, ZetVideoImportKernel)                        /* 15 */                                                \
    X(I420ToAbgr, ZetVideoExportKernel)                        /* 16 */                                                \
    X(Rgb24ToI420, ZetVideoImportKernel)                       /* 17 */                                                \
    X(Bgr24ToI420, ZetVideoImportKernel)                       /* 18 */                                                \
    X(YuyvToI420, ZetVideoImportKernel)                        /* 19 */                                                \
    X(I420ToYuyv, ZetVideoExportKernel)                        /* 20 */                                                \
    X(UyvyToI420, ZetVideoImportKernel)                        /* 21 */                                                \
    X(I420ToUyvy, ZetVideoExportKernel)                        /* 22 */                                                \
    X(YuyvSignedToI420, ZetVideoImportKernel)                  /* 23 */                                                \
    X(M420ToI420, ZetVideoImportKernel)                        /* 24 */                                                \
    X(FlipI420, ZetVideoFlipKernel)                            /* 25 */                                                \
    X(YuyvToI420Rotated, ZetVideoImportRotateKernel)           /* 26 */                                                \
    X(UyvyToI420Rotated, ZetVideoImportRotateKernel)           /* 27 */                                                \
    X(Sad4x4, ZetVideoSumKernel)                               /* 28 */                                                \
    X(Sad8x4, ZetVideoSumKernel)                               /* 29 */                                                \
    X(Sad4x8, ZetVideoSumKernel)                               /* 30 */                                                \
    X(Sad8x8, ZetVideoSumKernel)                               /* 31 */                                                \
    X(Sad8x16, ZetVideoSumKernel)                              /* 32 */                                                \
    X(Sad16x8, ZetVideoSumKernel)                              /* 33 */                                                \
    X(Sad16x16, ZetVideoSumKernel)                             /* 34 */                                                \
    X(SadWithResidual16x16, ZetVideoSumResidualKernel)         /* 35 */                                                \
    X(Ssd4x4, ZetVideoSumKernel)                               /* 36 */                                                \
    X(Ssd8x8, ZetVideoSumKernel)                               /* 37 */                                                \
    X(Ssd16x16, ZetVideoSumKernel)                             /* 38 */                                                \
    X(Copy4x4, ZetVideoBlockCopyKernel)                        /* 39 */                                                \
    X(Copy8x4, ZetVideoBlockCopyKernel)                        /* 40 */                                                \
    X(Copy4x8, ZetVideoBlockCopyKernel)                        /* 41 */                                                \
    X(Copy8x8, ZetVideoBlockCopyKernel)                        /* 42 */                                                \
    X(Copy16x8, ZetVideoBlockCopyKernel)                       /* 43 */                                                \
    X(Copy8x16, ZetVideoBlockCopyKernel)                       /* 44 */                                                \
    X(Copy16x16, ZetVideoBlockCopyKernel)                      /* 45 */                                                \
    X(CopyCoefs4x4, ZetVideoCoefCopyKernel)                    /* 46 */                                                \
    X(CopyCoefs8x8, ZetVideoCoefCopyKernel)                    /* 47 */                                                \
    X(CopyCoefs16x16, ZetVideoCoefCopyKernel)                  /* 48 */                                                \
    X(Residual4x4, ZetVideoResidualKernel)                     /* 49 */                                                \
    X(Residual8x8, ZetVideoResidualKernel)                     /* 50 */                                                \
    X(ResidualLessBase4x4, ZetVideoResidualLessBaseKernel)     /* 51 */                                                \
    X(Reconstruct4x4, ZetVideoReconstructKernel)               /* 52 */                                                \
    X(Reconstruct8x8, ZetVideoReconstructKernel)               /* 53 */                                                \
    X(Reconstruct16x16, ZetVideoReconstructKernel)             /* 54 */                                                \
    X(AddCoefs4x4, ZetVideoCoefAddKernel)                      /* 55 */                                                \
    X(AddCoefs8x8, ZetVideoCoefAddKernel)                      /* 56 */                                                \
    X(AddCoefs16x16, ZetVideoCoefAddKernel)                    /* 57 */                                                \
    X(DownscaleHalfFiltered, ZetVideoDownscaleFilteredKernel)  /* 58 */                                                \
    X(DownscaleHalf, ZetVideoPlaneKernel)                      /* 59 */                                                \
    X(DownscaleQuarter, ZetVideoDownscaleWorkKernel)           /* 60 */                                                \
    X(DownscaleThreeQuarters, ZetVideoPlaneKernel)             /* 61 */                                                \
    X(ScaleHorizontalBilinear, ZetVideoScaleRowsKernel)        /* 62 */                                                \
    X(ScaleHorizontalBicubic, ZetVideoScaleRowsKernel)         /* 63 */                                                \
    X(ScaleHorizontalBicubicTo16, ZetVideoScaleRowsTo16Kernel) /* 64 */                                                \
    X(ScaleHorizontalBicubicFrom16, ZetVideoScaleRowsFrom16Kernel) /* 65 */                                            \
    X(ScaleVerticalBilinear, ZetVideoScaleColumnsKernel)       /* 66 */                                                \
    X(ScaleVerticalBicubic, ZetVideoScaleColumnsKernel)        /* 67 */                                                \
    X(ScaleVerticalBicubicTo16, ZetVideoScaleColumnsTo16Kernel) /* 68 */                                               \
    X(ScaleVerticalBicubicFrom16, ZetVideoScaleColumnsFrom16Kernel) /* 69 */                                           \
    X(SmoothPlane, ZetVideoFilterPlaneKernel)                  /* 70 */                                                \
    X(BlurPlane, ZetVideoFilterPlaneKernel)                    /* 71 */                                                \
    X(SmoothPlaneStrength, ZetVideoSmoothStrengthKernel)       /* 72 */                                                \
    X(SharpenPlane, ZetVideoSharpenKernel)                     /* 73 */                                                \
    X(LevelAdjust16x16, ZetVideoLevelAdjustKernel)             /* 74 */                                                \
    X(MbAnalyzeCopy, ZetVideoMbAnalyzeKernel)                  /* 75 */                                                \
    X(MbAnalyzeBlend, ZetVideoMbAnalyzeKernel)                 /* 76 */                                                \
    X(MbSelect, ZetVideoMbSelectKernel)                        /* 77 */

// Each use of the slot list defines a small macro, expands the list and undefines the macro again,
// so the same 78 lines yield the fields here, the enum below and the level and name arrays.
#define ZET_VIDEO_KERNEL_FIELD_(member, type) type member;
// The fields follow the slot order exactly, so field n and enumerator n name the same routine.
// Moving a line in the list moves both, but neither the numbers in its comments nor the literal
// slot numbers in MakeSlotLevels. All members are pointers, so a value-initialized record is all
// null, which the vector records rely on.
typedef struct ZetVideoKernels {
    ZET_VIDEO_KERNEL_SLOTS(ZET_VIDEO_KERNEL_FIELD_)
} ZetVideoKernels;
#undef ZET_VIDEO_KERNEL_FIELD_

// The trailing comma is part of the expansion, so Count can follow the last slot directly.
#define ZET_VIDEO_KERNEL_ENUM_(member, type) member,
// The enumerators count up from 0 in list order, so Sad16x16 is 34 and Count, one past the last
// slot, is 78. As a scoped enum it does not convert to a number by itself; array indexes need the
// cast to uint32_t.
enum class ZetVideoKernelSlot : uint32_t { ZET_VIDEO_KERNEL_SLOTS(ZET_VIDEO_KERNEL_ENUM_) Count };
#undef ZET_VIDEO_KERNEL_ENUM_

// Written as a literal so that it can size arrays and bound loops without a cast; the u suffix
// keeps comparisons with uint32_t indexes unsigned.
#define ZET_VIDEO_KERNEL_SLOT_COUNT 78u
// Stops the build when a slot is added or removed without updating the literal. It checks the
// number of slots only: two lines that change places still pass, although every list that uses
// slot numbers would then be wrong.
static_assert((uint32_t)ZetVideoKernelSlot::Count == ZET_VIDEO_KERNEL_SLOT_COUNT);

// The process-wide table. Call a slot, never a routine: ZetVideoKernelTable.Sad16x16(...).
extern ZetVideoKernels ZetVideoKernelTable;

// Bytes of the scratch area that slot 72 (SmoothPlaneStrength) needs for a
// plane of width x height samples: 16-bit sums of every row it filters and of
// two rows on each side, each row a multiple of 16 bytes, plus 15 to align.
ZetSizeT ZetVideoSmoothPlaneStrengthScratchSize(int32_t width, int32_t height);

// Fills the table for the running processor (SSE, SSE2, SSSE3, AVX2 tests of
// ZetProcessorHas*). Run by the module start; never resets the table.
void ZetVideoInstallSimdKernels(void);
