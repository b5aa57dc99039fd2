// The H.264-SVC plug-in module: base library, encoder, then the decoder side
// (decoder, payload module and its categories), then the encoder's categories.
#include "plugins/ZetH264SvcPlugIn.h"

#include <iterator>

#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "h264/ZetH264EncModule.h"
#include "plugins/ZetH264SvcDecoderPlugIn.h"

namespace {

// Brings the H.264-SVC plug-in module up and down from one table of initialise and uninitialise
// pairs. Both entry points pass the same table and this same counter, so their calls have to be
// paired.
int32_t gH264SvcPlugInInitCount = 0;

// Fails if either category cannot be registered. The first name matches the one the packetiser
// looks up for its own logging, so the two must change together.
ZetBool H264SvcPlugInRegisterCategories() {
    return ZetLogRegisterCategory("ZetH264SvcEncoderPlugIn", "H.264-SVC encoder plug-in") !=
                       ZET_LOG_CATEGORY_INVALID &&
                   ZetLogRegisterCategory("ZetH264SvcEncoderPlugInFrameDrop",
                                          "Frames the H.264-SVC encoder plug-in drops") != ZET_LOG_CATEGORY_INVALID
               ? ZET_TRUE
               : ZET_FALSE;
}

// Order matters: the base library rows come before the codec rows that build on them. The
// categories row has no undo step.
constexpr ZetInitTableEntry kH264SvcPlugInInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetH264EncoderInitialize, ZetH264EncoderUninitialize},
    {ZetH264SvcDecoderPlugInInitialize, ZetH264SvcDecoderPlugInUninitialize},
    {H264SvcPlugInRegisterCategories, nullptr},
};

} // namespace

ZetBool ZetH264SvcPlugInInitialize(void) {
    return ZetInitTableInitializeCounted(kH264SvcPlugInInitTable, std::size(kH264SvcPlugInInitTable),
                                         &gH264SvcPlugInInitCount);
}

void ZetH264SvcPlugInUninitialize(void) {
    ZetInitTableUninitializeCounted(kH264SvcPlugInInitTable, std::size(kH264SvcPlugInInitTable),
                                    &gH264SvcPlugInInitCount);
}
