// The logic's side of device choice: the engine managers' lists handed to the
// device selection manager, its choice applied to the capturer and renderer,
// the camera's candidate modes, camera video start, and the page's requests
// that read and set the camera. Runs on the event thread, the join thread at
// call start and the requesting thread of the device requests; the
// application objects are read under the logic's appObjLock (shared), the
// renderer's speaker is set under the speaker lock.
#pragma once

#include <stdint.h>

#include "app/AppDeviceSelectionManager.h"
#include "app/AppLogic.h"
#include "devices/ZetVideoCapturer.h"

#define APP_DEVICES_WITH_STATE_NONE 0xFFFFFFFFu

#pragma pack(push, 1)
// The record of private requests 302520 and 302521.
typedef struct AppDevicesWithStateEntry {
    char name[128];  // NUL-terminated
    uint8_t enabled; // 0: a suspended camera
} AppDevicesWithStateEntry;
typedef struct AppDevicesWithState {
    uint32_t kind; // only the camera is served
    uint32_t count;
    uint32_t selectedIndex; // APP_DEVICES_WITH_STATE_NONE for none
    AppDevicesWithStateEntry entries[DEVICE_LIST_MAX_DEVICES];
    uint8_t padding[2];
} AppDevicesWithState;
#pragma pack(pop)
static_assert(sizeof(AppDevicesWithState) == 3884, "devices-with-state record");

// Fills `record` (kind set by the caller) from the kind's engine manager: 0, or
// 2 when size is not the record's.
uint32_t GetDevicesFromManager(AppLogic *logic, DeviceListRecord *record, uint32_t size);
// The engine index of the first device of kind named `name`, or 30.
uint32_t GetSDKDeviceIndexByDeviceName(AppLogic *logic, uint32_t kind, const char *name);
// The display name at index, or null; valid while the manager keeps the device.
const char *GetSDKDeviceNameAtIndex(uint32_t kind, AppLogic *logic, uint32_t index);
// The engine index of the selection manager's choice of kind, or 30.
uint32_t LogicSelectDevice(AppLogic *logic, uint32_t kind);

// SelectCamera, SelectMic and SelectSpeaker are declared with the call objects.
uint32_t SelectAndConfigureCameraWithOptimumCapabilities(AppLogic *logic, ZetBool restart);
// The candidate modes of `camera` into `modes` (constructed by the caller);
// also sets the capturer's rate settings when the application objects exist.
void BuildCameraCapabilities(ZetVideoCapturer *camera, AppLogic *logic, ZetVector_ZetVideoCapturerCapability *modes);
// True when camera video started.
ZetBool StartVideoCapt(AppLogic *logic);
void StopAllSpeakers(AppLogic *logic);

// By index (-1 none): the new selection, as SelectCamera/SelectMic/SelectSpeaker answer.
uint32_t SetVideoCaptureDevice(int32_t index, AppLogic *logic);
uint32_t SetAudioCaptureDevice(int32_t index, AppLogic *logic, ZetBool doNotRemember);
uint32_t SetAudioPlaybackDevice(int32_t index, AppLogic *logic);

// Private requests 302520 and 302521 on the record above.
void OnGuiGetDevicesWithState(AppLogic *logic, AppDevicesWithState *record);
void OnGuiSetDevicesWithState(AppLogic *logic, const AppDevicesWithState *record);

// Internal events 18 and 19: camera video started or stopped after the delay
// of the camera timer, which then records the time.
void LogicProcessDelayedStartCamera(AppLogic *logic, AppLogicEvent *event);
void LogicProcessDelayedStopCamera(AppLogic *logic, AppLogicEvent *event);
// The self-view again after the camera changed: when a camera is selected and
// the preview mode is not 0. False when nothing was started.
ZetBool AppLogicRestartPreview(AppLogic *logic);

// Internal event 23: the camera is configured again after a failed video start.
void AppLogicOnReconfigureCamera(AppLogic *logic, AppLogicEvent *event);
// At construction: each kind's engine list handed to the selection manager,
// then the stored selections compared. True when the microphone or speaker
// choice changed (echo cancellation was fitted to the pair again).
ZetBool UpdateDeviceSelectionManager(AppLogic *logic);
// Stored lists of the older format rebuilt from the engine's; true when an
// audio list was (echo cancellation was then fitted to the pair once).
ZetBool AppLogicValidateDeviceList(AppLogic *logic);
