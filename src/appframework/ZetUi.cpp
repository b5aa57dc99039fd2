// The UI library's initialiser table, run counted: rows in order, undone in reverse.
#include "appframework/ZetUi.h"

#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetOs.h"
#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetUiFont.h"
#include "appframework/ZetWindow.h"
#include "video/ZetVideoCommon.h"

namespace {

// Starts and stops the layers the drawing code stands on. Both public functions hand the same
// table and the same counter to the counted runner, so nested users share one start-up and each
// successful initialise needs a matching uninitialise.
int32_t gUiInitCount = 0;

ZetBool RegisterCategory(void) {
    return ZetLogRegisterCategory("ZetUi", "User interface library") != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE
                                                                                                  : ZET_FALSE;
}

// A null second entry marks a step with nothing to undo. The category row precedes the font row
// because font start-up already logs to "ZetUi".
const ZetInitTableEntry kUiInitTable[] = {
    {ZetVersionInitialize, nullptr},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetVideoCommonInitialize, ZetVideoCommonUninitialize},
    {RegisterCategory, nullptr},
    {ZetUiFontInitialize, ZetUiFontUninitialize},
    {ZetWindowInitialize, ZetWindowUninitialize},
    {ZetDirectXRendererInitialize, ZetDirectXRendererUninitialize},
};

} // namespace

ZetBool ZetUiInitialize(void) {
    return ZetInitTableInitializeCounted(kUiInitTable, sizeof(kUiInitTable) / sizeof(kUiInitTable[0]),
                                         &gUiInitCount);
}

void ZetUiUninitialize(void) {
    ZetInitTableUninitializeCounted(kUiInitTable, sizeof(kUiInitTable) / sizeof(kUiInitTable[0]), &gUiInitCount);
}
