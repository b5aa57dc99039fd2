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

// Brings the device modules up and down through one table and one counter, and holds the log
// category handed out at the end.
int32_t gDeviceManagerCounter = 0;
ZetLogCategory gDeviceManagerCategory = ZET_LOG_CATEGORY_INVALID;

// An invalid handle from the registration is reported as this row's failure.
ZetBool DeviceManagerCategoryInitialize(void) {
    gDeviceManagerCategory = ZetLogRegisterCategory("ZetDeviceManager", "Manages audio & video devices");
    return gDeviceManagerCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}
void DeviceManagerCategoryUninitialize(void) { gDeviceManagerCategory = ZET_LOG_CATEGORY_INVALID; }

// The version, base layer and log category come before the device modules. The desktop and file
// capturers also list ZetOsInitialize in their own tables and keep counters of their own, so they
// can be brought up without this manager too. The version row has nothing to undo, hence its null.
constexpr ZetInitTableEntry kDeviceManagerRows[] = {
    {ZetVersionInitialize, nullptr},
    {ZetOsInitialize, ZetOsUninitialize},
    {DeviceManagerCategoryInitialize, DeviceManagerCategoryUninitialize},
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
    return ZetInitTableInitializeCounted(kDeviceManagerRows, sizeof kDeviceManagerRows / sizeof kDeviceManagerRows[0],
                                         &gDeviceManagerCounter);
}

void ZetDeviceManagerUninitialize(void) {
    ZetInitTableUninitializeCounted(kDeviceManagerRows, sizeof kDeviceManagerRows / sizeof kDeviceManagerRows[0],
                                    &gDeviceManagerCounter);
}

// Answers ZET_LOG_CATEGORY_INVALID before the module is up and again after it has been taken down.
ZetLogCategory ZetDeviceManagerLogCategory(void) { return gDeviceManagerCategory; }
