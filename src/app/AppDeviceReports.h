// What the logic does with the device managers' reports. On a manager's
// thread: a removed or suspended device the capture or render objects use is
// dropped at once, then the report is queued. On the event thread: the new
// list goes to the selection manager, the selection is applied, the page is
// told. A lost device waits in a 16-slot table for "LostDeviceReportTimer" ms
// on a report thread of its own; coming back in that time it is reported
// neither lost nor added. Report threads touch only the table (under the
// logic's deviceLock), the settings and the selection queries.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"
#include "devices/ZetVideoCapturer.h"

#define APP_LOST_DEVICE_SLOTS 16u

// The record of callback event 5: a camera suspended (0) or resumed (1).
typedef struct AppLogicCameraStateEvent {
    uint32_t state;
    void *camera;
    char name[128];
    uint8_t lostByCall;
} AppLogicCameraStateEvent;

// Construction: an empty table and no report thread.
void AppDeviceReportsInit(AppLogic *logic);
// Destruction: running report threads are stopped and joined, their records freed.
void AppDeviceReportsStop(AppLogic *logic);

// Manager thread, before a device event (kind 1, 2, 3 as the callback type) is
// queued: drops a removed device the call objects use; true when a call was using it.
ZetBool AppDeviceReportsDropRemoved(AppLogic *logic, uint32_t type, void *device);
// Manager thread: a camera reported added gets its suspend and resume callbacks.
void AppDeviceReportsWatchCamera(AppLogic *logic, ZetVideoCapturer *camera);

// Event-thread handlers of callback events 1 to 5 and internal event 16.
void AudioCapturerManagerEvent(AppLogic *logic, AppLogicEvent *event);
void AudioPlaybackManagerEvent(AppLogic *logic, AppLogicEvent *event);
void VideoCapturerManagerEvent(AppLogic *logic, AppLogicEvent *event);
void NorvuClientHandleOSDefaultDeviceChangeEvent(AppLogic *logic, AppLogicEvent *event);
void NorvuClientHandleVideoDeviceStateChangeEvent(AppLogic *logic, AppLogicEvent *event);
void AppDeviceReportsOnThreadEnd(AppLogic *logic, AppLogicEvent *event);

// The lost-device table.
ZetBool UpdateDeviceRemovedDataWithDeviceAddedBack(AppLogic *logic, uint32_t kind, const char *name);
ZetBool SendDeviceChangedEvent(AppLogic *logic, uint32_t kind, const char *name);
void SendKioskDeviceStateChangeEvent(uint32_t change, AppLogic *logic, const char *name, uint32_t kind);
// Enters the device in the table and starts its report thread.
void ReportDeviceChangeAndSelectionChange(AppLogic *logic, uint32_t kind, const char *name, ZetBool lostByCall);
