// The device-manager module's table. Device modules that join later add their rows here.
#include "devices/ZetDeviceManager.h"

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "devices/ZetAudioDeviceManager.h"
#include "devices/ZetAudioFileCapturer.h"
#include "devices/ZetDesktopCapturer.h"
#include "devices/ZetFileCapturer.h"
#include "devices/ZetVideoCapturerManager.h"
#include "devices/ZetWindowCapturer.h"

namespace {

int32_t gCounter = 0;
ZetLogCategory gCategory = ZET_LOG_CATEGORY_INVALID;

ZetBool CategoryInitialize(void) {
    gCategory = ZetLogRegisterCategory("ZetDeviceManager", "Manages audio & video devices");
    return gCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}
void CategoryUninitialize(void) { gCategory = ZET_LOG_CATEGORY_INVALID; }

constexpr ZetInitTableEntry kRows[] = {
    {ZetVersionInitialize, nullptr},
    {ZetOsInitialize, ZetOsUninitialize},
    {CategoryInitialize, CategoryUninitialize},
    {ZetAudioPlaybackManagerInitialize, ZetAudioPlaybackManagerUninitialize},
    {ZetAudioCapturerManagerInitialize, ZetAudioCapturerManagerUninitialize},
    {ZetVideoCapturerManagerInitialize, ZetVideoCapturerManagerUninitialize},
    {ZetDesktopCapturerInitialize, ZetDesktopCapturerUninitialize},
    {ZetWindowCapturerInitialize, ZetWindowCapturerUninitialize},
    {ZetFileCapturerInitialize, ZetFileCapturerUninitialize},
    {ZetAudioFileCapturerInitialize, ZetAudioFileCapturerUninitialize},
};

} // namespace

ZetBool ZetDeviceManagerInitialize(void) {
    return ZetInitTableInitializeCounted(kRows, sizeof kRows / sizeof kRows[0], &gCounter);
}

void ZetDeviceManagerUninitialize(void) {
    ZetInitTableUninitializeCounted(kRows, sizeof kRows / sizeof kRows[0], &gCounter);
}

ZetLogCategory ZetDeviceManagerLogCategory(void) { return gCategory; }
