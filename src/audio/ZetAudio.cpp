// The Audio module's initialiser table. The own row has no undo; the next
// set-up registers the categories and chooses the volume routine and the
// converter's filter again (tests flip the processor seam between cycles).
#include "audio/ZetAudio.h"

#include "Os/ZetCpu.h"
#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "audio/ZetAudioInternal.h"

ZetLogCategory gZetAudioLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetAudioBufferLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetAudioAecLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetAudioOldAgcLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetAudioAutoGainLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gAudioCounter = 0;

// Registered at every set-up, not only while the id is unset: the log table
// is rebuilt when the base layer goes down, so a kept id would name another
// category. Registering a known name only returns its id.
void Register(ZetLogCategory *id, const char *name, const char *description) {
    *id = ZetLogRegisterCategory(name, description);
}

ZetBool AudioSetUp(void) {
    Register(&gZetAudioLogCategory, "ZetAudio", "Common Audio logging");
    Register(&gZetAudioBufferLogCategory, "ZetAudioBuffer", "Audio Buffer logging");
    Register(&gZetAudioAecLogCategory, "ZetAudioAec", "Acoustic Echo Cancellation Audio logging");
    Register(&gZetAudioOldAgcLogCategory, "ZetAudioOldAgc", "Audio auto gain control logging");
    Register(&gZetAudioAutoGainLogCategory, "ZetAudioAutoGain", "System audio auto gain control logging");
    ZetAudioSelectVolumeRoutine(ZetProcessorHasSse2());
    ZetAudioSelectResamplerFilter(ZetProcessorHasSse2(), ZetProcessorHasAvx2());
    ZetAudioSelectFftPasses(ZetProcessorHasSse2());
    ZetAudioSelectFftVector(ZetProcessorHasAvx2());
    ZetAudioSelectAesCrossSums(ZetProcessorHasAvx2());
    return ZET_TRUE;
}

const ZetInitTableEntry kAudioInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {AudioSetUp, nullptr},
};

} // namespace

ZetBool ZetAudioInitialize(void) {
    return ZetInitTableInitializeCounted(kAudioInitTable, ZET_COUNTOF(kAudioInitTable), &gAudioCounter);
}

void ZetAudioUninitialize(void) {
    ZetInitTableUninitializeCounted(kAudioInitTable, ZET_COUNTOF(kAudioInitTable), &gAudioCounter);
}
