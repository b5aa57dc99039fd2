// The RED plug-ins' module: its log categories, registered once.
#include "plugins/ZetRedPlugIn.h"

#include <iterator>

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"

// Holds the log categories shared by the RED plug-ins and the counted start and stop around them.
// Initialize and Uninitialize pass the same table and the same counter, so the two calls must be
// paired. Until the table's last entry has run, the categories are ZET_LOG_CATEGORY_INVALID.
ZetLogCategory gZetRedPlugInLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetRedEncoderPlugInLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetRedDecoderPlugInLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gRedPlugInInitCount = 0;

ZetBool RedPlugInRegisterCategories() {
    gZetRedPlugInLogCategory = ZetLogRegisterCategory("ZetRedPlugIn", "Redundant (RED) plug-in");
    gZetRedEncoderPlugInLogCategory =
        ZetLogRegisterCategory("ZetRedEncoderPlugIn", "Redundant (RED) Encoder plug-in");
    gZetRedDecoderPlugInLogCategory =
        ZetLogRegisterCategory("ZetRedDecoderPlugIn", "Redundant (RED) Decoder plug-in");
    // All three registrations are attempted before any is checked, so one failure still leaves the
    // others with their categories.
    return gZetRedPlugInLogCategory != ZET_LOG_CATEGORY_INVALID &&
                   gZetRedEncoderPlugInLogCategory != ZET_LOG_CATEGORY_INVALID &&
                   gZetRedDecoderPlugInLogCategory != ZET_LOG_CATEGORY_INVALID
               ? ZET_TRUE
               : ZET_FALSE;
}

// Registration stands after the Utils and Os entries and has no undo, hence the null.
constexpr ZetInitTableEntry kRedPlugInInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {RedPlugInRegisterCategories, nullptr},
};

} // namespace

ZetBool ZetRedPlugInInitialize(void) {
    return ZetInitTableInitializeCounted(kRedPlugInInitTable, std::size(kRedPlugInInitTable),
                                         &gRedPlugInInitCount);
}

void ZetRedPlugInUninitialize(void) {
    ZetInitTableUninitializeCounted(kRedPlugInInitTable, std::size(kRedPlugInInitTable), &gRedPlugInInitCount);
}
