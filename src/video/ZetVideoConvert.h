// Plane routines and colour conversions that are not kernel-table slots, and
// the two tables the conversions share. They work on raw plane pointers and
// pitches: the callers allocate and size the planes. Colour conversions from
// RGB write one spare luma column and row past odd sizes (see the slots).
#pragma once

#include <array>

#include "Os/ZetTypes.h"

// Entry i + 320 holds i limited to 0..255, for i = -320..575.
#define ZET_VIDEO_CLAMP_OFFSET 320
extern const std::array<uint8_t, 896> ZetVideoClampTable;
inline uint8_t ZetVideoClamp(int32_t value) { return ZetVideoClampTable[value + ZET_VIDEO_CLAMP_OFFSET]; }

// Dither noise in -16..15, indexed modulo 16384; the first 16 entries repeat
// behind the last so that 16 consecutive reads from any index stay inside.
#define ZET_VIDEO_DITHER_TABLE_SIZE 16384
extern const int16_t ZetVideoDitherTable[ZET_VIDEO_DITHER_TABLE_SIZE + 16];

// Nine factors for the matrix conversions. Import (B, G, R, x pixels):
// rows Y, U, V, each over (R, G, B): Y = ((f0 R + f1 G + f2 B) >> 8) + 16,
// U = ((f3 R + f4 G + f5 B) >> 8) + 128, V = ((f6 R + f7 G + f8 B) >> 8) + 128,
// over the 2 x 2 averages of the fixed-factor import. Export (B, G, R, 255
// pixels): rows R, G, B, each over (Y - 16, U - 128, V - 128):
// R = clamp((f0 y + f1 u + f2 v + 128) >> 8), G from f3..f5, B from f6..f8.
typedef struct ZetVideoColorMatrix {
    int32_t factors[9];
} ZetVideoColorMatrix;

// Y (width x height) and U, V (width/2 x height/2); a height below 1 reads the
// three source planes bottom-up.
void ZetVideoCopyI420Planes(const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU, int32_t srcPitchU,
                            const uint8_t *srcV, int32_t srcPitchV, uint8_t *dstY, int32_t dstPitchY, uint8_t *dstU,
                            int32_t dstPitchU, uint8_t *dstV, int32_t dstPitchV, int32_t width, int32_t height);
// ZetVideoRotatePlane on Y (width x height) and on U, V (half sizes); a height
// below 1 reads the source planes bottom-up. Angles other than 0, 90, 180, 270 write nothing.
void ZetVideoRotateI420Planes(const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU, int32_t srcPitchU,
                              const uint8_t *srcV, int32_t srcPitchV, uint8_t *dstY, int32_t dstPitchY,
                              uint8_t *dstU, int32_t dstPitchU, uint8_t *dstV, int32_t dstPitchV, int32_t width,
                              int32_t height, int32_t angle);
void ZetVideoBgraToI420Matrix(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                              int32_t pitchV, const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height,
                              const ZetVideoColorMatrix *matrix);
// Whole 2 x 2 blocks only, with optional dither (level 0..3) before the matrix.
void ZetVideoI420ToRgbMatrix(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                             int32_t pitchV, uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height,
                             const ZetVideoColorMatrix *matrix, int32_t ditherLevel);
// Y0 Cb Y1 Cr with signed chroma (145 S - 18560) >> 7, held to -128..127.
void ZetVideoI420ToYuyvSigned(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                              int32_t pitchV, uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height);
