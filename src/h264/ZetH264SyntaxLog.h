// Internal: how the decoder's syntax parsers log a refusal: once, at DEBUG,
// under "ZetH264Decoder" with the file name "ZetH264DecSyntax".
#pragma once

#include "Os/ZetLog.h"

// The decoder owns the category; the parsers may run before it registered it.
inline ZetLogCategory ZetH264DecoderLogCategory() {
    const ZetLogCategory id = ZetLogGetCategoryId("ZetH264Decoder");
    return id != ZET_LOG_CATEGORY_INVALID ? id : ZetLogRegisterCategory("ZetH264Decoder", "Decoder related log");
}

#define ZET_H264_SYNTAX_LOG(function, ...)                                                                            \
    ZetLogFormatted(ZET_LOG_LEVEL_DEBUG, ZetH264DecoderLogCategory(), "ZetH264DecSyntax", __LINE__, function,        \
                    __VA_ARGS__)
