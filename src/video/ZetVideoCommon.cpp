// The video library's module table and its own set-up row.
#include "video/ZetVideoCommon.h"

#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetString.h"
#include "Os/ZetUtils.h"
#include "video/ZetVideoKernelTable.h"

// Starts and stops the video library through one table of initialiser pairs and one use counter,
// which both entry points hand to the counted table helpers. The set-up row stands last because it
// registers its categories with the log that an earlier row starts. The version text and the
// default allocator do not touch that counter.
ZetLogCategory gZetVideoCommonLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetVideoBufferLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gVideoCommonCounter = 0;

constexpr ZetInitTableEntry kVideoCommonTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetLogInitialize, ZetLogUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetVideoCommonSetUp, nullptr},
};

} // namespace

ZetBool ZetVideoCommonSetUp(void) {
    // At every start: the ids stay while the log runs, and are renewed after it restarts.
    gZetVideoCommonLogCategory = ZetLogRegisterCategory("ZetVideoCommon", "VideoCommon related log");
    gZetVideoBufferLogCategory = ZetLogRegisterCategory("ZetVideoBuffer", "Video Buffer logging");
    ZetVideoInstallSimdKernels();
    return ZET_TRUE;
}

ZetBool ZetVideoCommonInitialize(void) {
    return ZetInitTableInitializeCounted(kVideoCommonTable, ZET_COUNTOF(kVideoCommonTable), &gVideoCommonCounter);
}

void ZetVideoCommonUninitialize(void) {
    ZetInitTableUninitializeCounted(kVideoCommonTable, ZET_COUNTOF(kVideoCommonTable), &gVideoCommonCounter);
}

ZetString *ZetVideoCommonGetVersionString(ZetString *string) {
    const uint32_t version = ZetVersionGet();
    // Inserting at the current length appends, so text already in the string stays in front. The
    // version packs one part per byte, highest first: 0x01020304 reads as 1.2.3.4.
    return ZetStringInsertFormatted(string, ZetStringLength(string), "%d.%d.%d.%d", (int)(version >> 24),
                                    (int)((version >> 16) & 0xFF), (int)((version >> 8) & 0xFF), (int)(version & 0xFF));
}

ZetAllocator *ZetVideoCommonGetDefaultAllocator(void) { return ZetMallocAllocatorGetDefault(); }
