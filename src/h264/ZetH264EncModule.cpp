// The encoder's module table, its log categories and the kernel choice.
#include "h264/ZetH264EncModule.h"

#include <immintrin.h>

#include "Os/ZetCpu.h"
#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "h264/ZetH264CodecCommon.h"
#include "h264/ZetH264Dsp.h"
#include "video/ZetVideoCommon.h"

// Brings the encoder's libraries up and down through one ordered table, and supplies the small
// pixel kernels the encoder runs. Starting walks the table, whose last row fills the log category
// ids and points the global kernels at the widest version the processor supports. The inverse
// transform takes another path: callers ask for it and keep the pointer in their own slots. Each
// vector kernel has a portable counterpart with the same signature, so code calling through a
// pointer needs no knowledge of the choice.
ZetLogCategory gZetH264S0RateControlLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetH264EncoderStsLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetH264EncoderSettingsLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetH264EncoderAppSharingLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetH264EncAverageKernel gZetH264EncAverageKernel = ZetH264EncAverage;

namespace {

int32_t gEncoderCounter = 0;

// Row order matters: the last row registers log categories, so the log row has to come before it.
// That row has no stop function, so the category ids and kernel pointers keep their values after a
// stop until the next start overwrites them.
constexpr ZetInitTableEntry kEncoderTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetLogInitialize, ZetLogUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetVideoCommonInitialize, ZetVideoCommonUninitialize},
    {ZetH264CodecCommonInitialize, ZetH264CodecCommonUninitialize},
    {ZetH264EncoderModuleInit, nullptr},
};

// Asked at every start: the log finds a name it holds, and after a full log
// shutdown dropped the categories an id kept from before would name nothing.
void Register(ZetLogCategory *category, const char *name, const char *description) {
    *category = ZetLogRegisterCategory(name, description);
}

// One 4-point butterfly on four lanes of rows (or, after the transpose, columns).
__attribute__((target("mmx,sse"))) inline void Butterfly(__m64 &d0, __m64 &d1, __m64 &d2, __m64 &d3) {
    // All four sums are formed before any output is written, because the arguments are both input
    // and output. With d1 = 64 and the rest 0, g is 32 and h is 64, giving 64, 32, -32, -64.
    const __m64 e = _mm_add_pi16(d0, d2);
    const __m64 f = _mm_sub_pi16(d0, d2);
    const __m64 g = _mm_sub_pi16(_mm_srai_pi16(d1, 1), d3);
    const __m64 h = _mm_add_pi16(d1, _mm_srai_pi16(d3, 1));
    d0 = _mm_add_pi16(e, h);
    d1 = _mm_add_pi16(f, g);
    d2 = _mm_sub_pi16(f, g);
    d3 = _mm_sub_pi16(e, h);
}

__attribute__((target("mmx,sse"))) inline void Transpose(__m64 &r0, __m64 &r1, __m64 &r2, __m64 &r3) {
    const __m64 a = _mm_unpacklo_pi16(r0, r1); // 00 10 01 11
    const __m64 b = _mm_unpackhi_pi16(r0, r1); // 02 12 03 13
    const __m64 c = _mm_unpacklo_pi16(r2, r3); // 20 30 21 31
    const __m64 d = _mm_unpackhi_pi16(r2, r3); // 22 32 23 33
    // Pairing 32-bit halves completes the columns: the low halves of a and c give 00 10 20 30.
    r0 = _mm_unpacklo_pi32(a, c);
    r1 = _mm_unpackhi_pi32(a, c);
    r2 = _mm_unpacklo_pi32(b, d);
    r3 = _mm_unpackhi_pi32(b, d);
}

__attribute__((target("mmx,sse"))) inline __m64 Load(const int16_t *p) {
    __m64 v;
    // Copying the bytes lets p have any alignment; exactly four 16-bit values are read.
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

__attribute__((target("mmx,sse"))) inline void Store(int16_t *p, __m64 v) { __builtin_memcpy(p, &v, sizeof(v)); }

} // namespace

ZetBool ZetH264EncoderModuleInit(void) {
    Register(&gZetH264S0RateControlLogCategory, "ZetH264S0RateControl",
             "Rate control related log for the enhancement layer (spatial- or SNR-wise) of the lowest temporal layer");
    Register(&gZetH264EncoderStsLogCategory, "ZetH264EncoderSts",
             "Background detection, general rate control, and graceful degradation related log");
    Register(&gZetH264EncoderSettingsLogCategory, "ZetH264EncoderSettings", "Encoder settings related log");
    Register(&gZetH264EncoderAppSharingLogCategory, "ZetH264EncoderAppSharing", "App sharing encoder related log");
    gZetH264EncAverageKernel = ZetProcessorHasSse2() ? ZetH264EncAverageSse2 : ZetH264EncAverage;
    // The whole table is copied, widest version first. ZetH264MeSetSearchFunctions copies entries
    // out of it, so a motion search context set up before this line keeps its earlier pointers
    // until it is set up again. The averaging kernel is instead read from its global at each
    // fetch.
    gZetH264EncSadX4 = ZetProcessorHasAvx2()   ? kZetH264EncSadX4Avx2
                       : ZetProcessorHasSse2() ? kZetH264EncSadX4Sse2
                                               : kZetH264EncSadX4Portable;
    return ZET_TRUE;
}

ZetBool ZetH264EncoderInitialize(void) {
    return ZetInitTableInitializeCounted(kEncoderTable, ZET_COUNTOF(kEncoderTable), &gEncoderCounter);
}

void ZetH264EncoderUninitialize(void) {
    ZetInitTableUninitializeCounted(kEncoderTable, ZET_COUNTOF(kEncoderTable), &gEncoderCounter);
}

ZetH264EncInverseTransformKernel ZetH264EncSelectInverseTransform(void) {
    // Asks the processor on each call rather than reading a global that the module start fills.
    return ZetProcessorHasSse() ? ZetH264EncInverseTransform4x4Mmx : ZetH264EncInverseTransform4x4;
}

void ZetH264EncInstallInverseTransform(ZetH264EncInverseTransformKernel *slots, uint32_t count) {
    const ZetH264EncInverseTransformKernel kernel = ZetH264EncSelectInverseTransform();
    // A count of 0 leaves slots untouched.
    for (uint32_t i = 0; i < count; ++i)
        slots[i] = kernel;
}

void ZetH264EncInverseTransform4x4(const int16_t *coefficients, int32_t coefficientPitch, int16_t *residual,
                                   int32_t residualPitch) {
    ZetH264InverseTransform4x4(coefficients, coefficientPitch, residual, residualPitch);
}

__attribute__((target("mmx,sse"))) void ZetH264EncInverseTransform4x4Mmx(const int16_t *coefficients,
                                                                         int32_t coefficientPitch, int16_t *residual,
                                                                         int32_t residualPitch) {
    // All four rows are loaded before the first store, so residual may be the same buffer as
    // coefficients.
    __m64 r0 = Load(coefficients);
    __m64 r1 = Load(coefficients + coefficientPitch);
    __m64 r2 = Load(coefficients + 2 * coefficientPitch);
    __m64 r3 = Load(coefficients + 3 * coefficientPitch);
    // Rows first: transpose so each vector holds one coefficient of every row.
    Transpose(r0, r1, r2, r3);
    // The row pass has to stay first: the halving shifts drop low bits, so columns first could
    // round differently.
    Butterfly(r0, r1, r2, r3);
    // Back to row layout, so the next butterfly works down the columns and the results can be
    // stored as rows.
    Transpose(r0, r1, r2, r3);
    Butterfly(r0, r1, r2, r3);
    // 32 is half of the divisor 64, so the shift rounds to nearest: 31 gives 63 >> 6 = 0 and 32
    // gives 64 >> 6 = 1. The addition wraps at 16 bits, so values above 32735 would turn negative.
    const __m64 rounding = _mm_set1_pi16(32);
    Store(residual, _mm_srai_pi16(_mm_add_pi16(r0, rounding), 6));
    Store(residual + residualPitch, _mm_srai_pi16(_mm_add_pi16(r1, rounding), 6));
    Store(residual + 2 * residualPitch, _mm_srai_pi16(_mm_add_pi16(r2, rounding), 6));
    Store(residual + 3 * residualPitch, _mm_srai_pi16(_mm_add_pi16(r3, rounding), 6));
    // MMX registers share the x87 register stack; without this, later x87 floating-point code
    // would find it occupied.
    _mm_empty();
}

void ZetH264EncAverage(const uint8_t *first, const uint8_t *second, int32_t sourcePitch, uint8_t *destination,
                       int32_t destinationPitch, int32_t width, int32_t height) {
    // The sum is formed as int, so 255 + 255 + 1 cannot overflow before the shift. Halves round
    // up: 10 and 13 give 24 >> 1 = 12.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            destination[y * destinationPitch + x] =
                (uint8_t)((first[y * sourcePitch + x] + second[y * sourcePitch + x] + 1) >> 1);
}

__attribute__((target("sse2"))) void ZetH264EncAverageSse2(const uint8_t *first, const uint8_t *second,
                                                           int32_t sourcePitch, uint8_t *destination,
                                                           int32_t destinationPitch, int32_t width, int32_t height) {
    // The vector paths cover the widths of the motion search shapes; any other width, such as 12,
    // takes the portable loop.
    if (width != 16 && width != 8 && width != 4) {
        ZetH264EncAverage(first, second, sourcePitch, destination, destinationPitch, width, height);
        return;
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *a = first + (ptrdiff_t)y * sourcePitch;
        const uint8_t *b = second + (ptrdiff_t)y * sourcePitch;
        uint8_t *d = destination + (ptrdiff_t)y * destinationPitch;
        if (width == 16) {
            // Unaligned loads are needed because a motion vector can place a block at any sample.
            // The average instruction rounds halves up just as the portable formula does.
            const __m128i va = _mm_loadu_si128((const __m128i *)a);
            const __m128i vb = _mm_loadu_si128((const __m128i *)b);
            _mm_storeu_si128((__m128i *)d, _mm_avg_epu8(va, vb));
        } else if (width == 8) {
            const __m128i va = _mm_loadl_epi64((const __m128i *)a);
            const __m128i vb = _mm_loadl_epi64((const __m128i *)b);
            _mm_storel_epi64((__m128i *)d, _mm_avg_epu8(va, vb));
        } else {
            // Exactly four bytes are read and written per row. When a partition is predicted
            // straight into the macroblock buffer, a wider store would overwrite the samples
            // beside it.
            int32_t wa, wb;
            __builtin_memcpy(&wa, a, 4);
            __builtin_memcpy(&wb, b, 4);
            const int32_t w = _mm_cvtsi128_si32(_mm_avg_epu8(_mm_cvtsi32_si128(wa), _mm_cvtsi32_si128(wb)));
            __builtin_memcpy(d, &w, 4);
        }
    }
}
