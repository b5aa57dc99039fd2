// The codec core's module table and its own start row.
#include "h264/ZetH264CodecCommon.h"

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "h264/ZetH264Dsp.h"
#include "video/ZetVideoCommon.h"

ZetLogCategory gZetH264CodecCommonLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gCodecCommonCounter = 0;

constexpr ZetInitTableEntry kCodecCommonTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetLogInitialize, ZetLogUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetVideoCommonInitialize, ZetVideoCommonUninitialize},
    {ZetH264CodecCommonModuleInit, nullptr},
};

} // namespace

ZetBool ZetH264CodecCommonModuleInit(void) {
    // At every start: the id stays while the log runs, and is renewed after it restarts.
    gZetH264CodecCommonLogCategory = ZetLogRegisterCategory("ZetH264CodecCommon", "H264CodecCommon related log");
    ZetH264DspTableDispatch();
    // The deblocking both codecs share reads the decoder's table too, so an
    // encoder alone gets its vector routines, chosen before any codec runs.
    ZetH264DecoderRoutineTableDispatch();
    return ZET_TRUE;
}

ZetBool ZetH264CodecCommonInitialize(void) {
    return ZetInitTableInitializeCounted(kCodecCommonTable, ZET_COUNTOF(kCodecCommonTable), &gCodecCommonCounter);
}

void ZetH264CodecCommonUninitialize(void) {
    ZetInitTableUninitializeCounted(kCodecCommonTable, ZET_COUNTOF(kCodecCommonTable), &gCodecCommonCounter);
}
