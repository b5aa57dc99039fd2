// The page's configuration requests: one fixed record (15100 bytes, or 26800
// with two names per device) that joins the device lists of the selection
// manager, the settings store and the system proxy settings. A get fills it;
// a set applies only the fields that differ from a get taken first and reacts
// to each change. The caller's bytes are copied into an aligned record after
// the size check, so a short or unaligned record is never read past its size.
// Stored secrets are write-only: a get leaves both passwords empty and a set
// takes an empty password as "unchanged". Sets run one at a time (the logic's
// configuration lock); what sign-in owns (the manager connection, the mirrored
// sign-in texts) is changed on the event thread through an internal event.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"
#include "app/NorvuClient.h"

// The set result mask.
enum : uint32_t {
    APP_CONFIGURATION_RESULT_MICROPHONE_INDEX = 8,
    APP_CONFIGURATION_RESULT_MICROPHONE = 16,
    APP_CONFIGURATION_RESULT_SPEAKER_INDEX = 32,
    APP_CONFIGURATION_RESULT_SPEAKER = 64,
    APP_CONFIGURATION_RESULT_CAMERA_INDEX = 128,
    APP_CONFIGURATION_RESULT_CAMERA = 256,
    APP_CONFIGURATION_RESULT_USER_ID = 512,
    APP_CONFIGURATION_RESULT_PASSWORD = 1024,
    APP_CONFIGURATION_RESULT_SERVER_ADDRESS = 2048,
    APP_CONFIGURATION_RESULT_SERVER_PORT = 4096,
    APP_CONFIGURATION_RESULT_MEDIA_LOW_PORT = 0x2000,
    APP_CONFIGURATION_RESULT_MEDIA_HIGH_PORT = 0x4000,
    APP_CONFIGURATION_RESULT_LOGGING = 0x8000,
    APP_CONFIGURATION_RESULT_AUTO_ANSWER = 0x10000,
    APP_CONFIGURATION_RESULT_LOG_WINDOW = 0x40000,
    APP_CONFIGURATION_RESULT_ENTRY_TONE = 0x80000,
    APP_CONFIGURATION_RESULT_VIDEO_PREFERENCES = 0x100000,
    APP_CONFIGURATION_RESULT_SELF_VIEW_LOOPBACK_POLICY = 0x200000,
};

// 2 when size is not 15100, else the record is filled and 0 returned.
int32_t OnGuiGetConfigurationRequest(AppLogic *logic, void *record, uint32_t size);
// 2 when size is not 15100, else the result mask. Writes back into the
// caller's record the stored proxy settings and a refused selection method.
int32_t OnGuiSetConfigurationRequest(AppLogic *logic, void *record, uint32_t size);
// The same on the 26800-byte extended record (any alignment); the envelope's
// size is checked by the caller.
int32_t OnGuiGetConfigurationRequestEx(AppLogic *logic, void *record);
int32_t OnGuiSetConfigurationRequestEx(AppLogic *logic, void *record);

// Leaving the kiosk method empties the three kiosk devices.
void LogicControlKioskDeviceSelectionMethod(AppLogic *logic, ZetBool enable);
// Draws text as the renderer's own label, when the application objects exist.
void AppLogicApplyRendererLabel(AppLogic *logic, const char *text);

// Requests 100100 and 100101: true when handled, with the result.
ZetBool AppConfigurationRequestsOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size,
                                          int32_t *result);
// Private requests 302522 and 302523 from the envelope: true when handled.
// A data size other than 26800 leaves the record as it was.
ZetBool AppConfigurationRequestsOnPrivateRequest(AppLogic *logic, const NorvuClientPrivateRequest *envelope);
// In-events 200700 (answered by out-event 200800) and 200701: true when handled.
ZetBool AppConfigurationRequestsOnGuiEvent(AppLogic *logic, const AppLogicEvent *event);
// Internal event of a set: mirrors the sign-in texts again and resets the
// manager connection when asked (at once when idle, else the path choice).
void AppConfigurationRequestsOnChanged(AppLogic *logic, AppLogicEvent *event);
