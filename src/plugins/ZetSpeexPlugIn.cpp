// The Speex plug-ins' module: its log categories, registered once.
#include "plugins/ZetSpeexPlugIn.h"

#include <iterator>

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"

// Brings up the utilities, the Os layer and three log categories behind one start count: the start
// and stop functions hand the same table and the same counter to the counted table helpers. The
// categories stay invalid until a start has run the table's last entry.
ZetLogCategory gZetSpeexPlugInLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetSpeexEncoderPlugInLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetSpeexDecoderPlugInLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gSpeexPlugInInitCount = 0;

ZetBool SpeexPlugInRegisterCategories() {
    gZetSpeexPlugInLogCategory = ZetLogRegisterCategory("ZetSpeexPlugIn", "Plug-in for Speex audio");
    gZetSpeexEncoderPlugInLogCategory =
        ZetLogRegisterCategory("ZetSpeexEncoderPlugIn", "Plug-in for Speex audio encoder");
    gZetSpeexDecoderPlugInLogCategory =
        ZetLogRegisterCategory("ZetSpeexDecoderPlugIn", "Plug-in for Speex audio decoder");
    // One failed registration fails the whole entry, even when the other two categories are valid
    // by then.
    return gZetSpeexPlugInLogCategory != ZET_LOG_CATEGORY_INVALID &&
                   gZetSpeexEncoderPlugInLogCategory != ZET_LOG_CATEGORY_INVALID &&
                   gZetSpeexDecoderPlugInLogCategory != ZET_LOG_CATEGORY_INVALID
               ? ZET_TRUE
               : ZET_FALSE;
}

// Entries depend on order: registration comes after the two layers below it. Its null second half
// means there is nothing to undo for the categories.
constexpr ZetInitTableEntry kSpeexPlugInInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {SpeexPlugInRegisterCategories, nullptr},
};

} // namespace

ZetBool ZetSpeexPlugInInitialize(void) {
    return ZetInitTableInitializeCounted(kSpeexPlugInInitTable, std::size(kSpeexPlugInInitTable),
                                         &gSpeexPlugInInitCount);
}

void ZetSpeexPlugInUninitialize(void) {
    ZetInitTableUninitializeCounted(kSpeexPlugInInitTable, std::size(kSpeexPlugInInitTable), &gSpeexPlugInInitCount);
}
