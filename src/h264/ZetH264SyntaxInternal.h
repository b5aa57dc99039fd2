// Internal to the decoder's syntax parsers: the short readers they share and
// how a refusal is logged (once, at DEBUG, under "ZetH264Decoder" with the
// file name "ZetH264DecSyntax").
#pragma once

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

} // namespace zet_h264_syntax
