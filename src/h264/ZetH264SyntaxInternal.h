// Internal to the decoder's syntax parsers: the short readers they share and
// how a refusal is logged (once, at DEBUG, under "ZetH264Decoder" with the
// file name "ZetH264DecSyntax").
#pragma once

#include <array>

#include "Os/ZetLog.h"
#include "h264/ZetH264Bitstream.h"

// The decoder owns the category; the parsers may run before it registered it.
inline ZetLogCategory ZetH264DecoderLogCategory() {
    const ZetLogCategory id = ZetLogGetCategoryId("ZetH264Decoder");
    return id != ZET_LOG_CATEGORY_INVALID ? id : ZetLogRegisterCategory("ZetH264Decoder", "Decoder related log");
}

#define ZET_H264_SYNTAX_LOG(function, ...)                                                                            \
    ZetLogFormatted(ZET_LOG_LEVEL_DEBUG, ZetH264DecoderLogCategory(), "ZetH264DecSyntax", __LINE__, function,        \
                    __VA_ARGS__)

// Each returns the value read; Ue and Se read 32 bits wide for range checks.
namespace zet_h264_syntax {

inline uint32_t Bits(ZetBitstream *s, uint32_t n) { return ZetH264BitReaderGetBits(s, n); }

template <typename T, uint32_t (*Read)(ZetBitstream *, T *)> T ReadAs(ZetBitstream *s) {
    T v;
    Read(s, &v);
    return v;
}

inline uint32_t Ue(ZetBitstream *s) { return ReadAs<uint32_t, ZetH264BitReaderGetUe32>(s); }
inline uint16_t Ue16(ZetBitstream *s) { return ReadAs<uint16_t, ZetH264BitReaderGetUe16>(s); }
inline int32_t Se(ZetBitstream *s) { return ReadAs<int32_t, ZetH264BitReaderGetSe32>(s); }
inline int16_t Se16(ZetBitstream *s) { return ReadAs<int16_t, ZetH264BitReaderGetSe16>(s); }
inline int8_t Se8(ZetBitstream *s) { return ReadAs<int8_t, ZetH264BitReaderGetSe8>(s); }
inline uint8_t UeByte(ZetBitstream *s) {
    uint8_t v;
    ZetH264BitReaderGetUeByte(s, &v);
    return v;
}

// Zig-zag (frame) scans as (y << 4 | x) per scan position.
template <uint32_t N> constexpr std::array<uint8_t, N * N> BuildZigZag() {
    std::array<uint8_t, N * N> scan{};
    uint32_t i = 0;
    for (uint32_t d = 0; d < 2 * N - 1; ++d)
        for (uint32_t k = 0; k <= d; ++k) {
            const uint32_t y = (d & 1) ? k : d - k, x = d - y;
            if (x < N && y < N)
                scan[i++] = (uint8_t)(y << 4 | x);
        }
    return scan;
}
inline constexpr auto kZigZag4x4 = BuildZigZag<4>();
inline constexpr auto kZigZag8x8 = BuildZigZag<8>();

enum class Scan { ZigZag4x4, ZigZag8x8, ChromaDc };

// A level at its sample position; the scan position is taken modulo the block size.
inline void PlaceLevel(int16_t *array, int32_t stride, uint32_t position, Scan scan, int16_t level) {
    uint32_t xy;
    if (scan == Scan::ZigZag8x8)
        xy = kZigZag8x8[position % 64];
    else if (scan == Scan::ChromaDc)
        xy = (position % 4 >> 1) << 4 | (position % 4 & 1);
    else
        xy = kZigZag4x4[position % 16];
    array[(int32_t)(xy >> 4) * stride + (int32_t)(xy & 15)] = level;
}

} // namespace zet_h264_syntax

