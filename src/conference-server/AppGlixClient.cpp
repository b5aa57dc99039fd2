// The application Glix client's module pair.
#include "conference-server/AppGlixClient.h"

#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "xml/ZetXsdParser.h"

namespace {

int32_t gModuleCounter = 0;

ZetBool RegisterCategory() {
    return ZetLogRegisterCategory("AppGlix", "XML-based application protocol") != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE
                                                                                                           : ZET_FALSE;
}

constexpr ZetInitTableEntry kModules[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetXmlInitialize, ZetXmlUninitialize},
    {RegisterCategory, nullptr},
};

} // namespace

ZetBool AppGlixClientInitialize(void) {
    return ZetInitTableInitializeCounted(kModules, sizeof kModules / sizeof kModules[0], &gModuleCounter);
}

void AppGlixClientUninitialize(void) {
    ZetInitTableUninitializeCounted(kModules, sizeof kModules / sizeof kModules[0], &gModuleCounter);
}
