// The logic's side of statistics, alarms and limits: the alarm out-events go
// through the logic's callback; the call flow starts statistics at the end of
// joining and stops them at the leave; the renderer's limit reports and the
// page's receive limit land here. Callable from any thread.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"

// The alarm table's sink: one out-event without parameter.
void AppLogicSendAlarmEvent(uint32_t event, void *logic);
ZetBool RaiseAlarm(AppLogic *logic, uint32_t index, uint32_t level);
ZetBool ClearAlarm(AppLogic *logic, uint32_t index);

// From the end of joining to the leave; the source reads the call (null: only
// the system's CPU use and power are watched). Each cycle's echo coupling
// estimate goes to the logic's echo tracking.
ZetBool AppLogicStartStatistics(AppLogic *logic, const AppStatisticsSource *source);
// The echo coupling estimate of the call's microphone (a source's reader);
// false without the application objects or a microphone.
ZetBool AppLogicReadEchoCoupling(AppLogic *logic, int32_t *estimate);
void AppLogicStopStatistics(AppLogic *logic);
// At the end of joining: statistics read from the call's objects (see
// AppLogicCallStatisticsSource); a failure is logged, the call goes on.
void AppLogicStartCallStatistics(AppLogic *logic);
// What a cycle reads of the live call: the capturer's limits, the video
// session's round trip, the received video area, the three lines' values and
// the participants' received bytes, each under a shared hold on the
// application objects (AppMediaFigures.h).
AppStatisticsSource AppLogicCallStatisticsSource(AppLogic *logic);

// The renderer's limit report (kind 1): alarms 4 and 5, then private out-event
// 200400 with the shown count and out-event 1800 with both kept counts.
void OnRendererLimits(AppLogic *logic, uint32_t type, uint32_t count, uint32_t remoteParticipants);
// The renderer's limit call-back (user data: the logic): reports of kind 1 go
// to OnRendererLimits with the remote participants the renderer holds.
void AppLogicOnRendererLimit(struct ZetAppRenderer *renderer, uint32_t kind, struct ZetAppRendererLimit limit,
                             void *logic);

// The capturer's format callback (user data: the logic): the capture format
// (event 0) and the encode format (event 1, alarms 2 and 3) are kept; a share
// that ended by itself (event 2) is told to the page as private out-event 200500.
void OnCapturerReport(struct ZetAppCapturer *capturer, uint32_t event, const void *record, void *logic);
// The capturer's limitation flags and first rate pair (the periodic check's
// input); false without the application objects.
ZetBool AppLogicReadSendLimits(AppLogic *logic, uint32_t *flags, uint32_t rate[2]);

// The initial limits once the call is set up, applied to the application objects.
void SetMaxSendReceiveBandWidth(AppLogic *logic);
// The kept receive limit in kbps, -1 for none.
int32_t GetReceiveLimitKbps(AppLogic *logic);
// ZET_FALSE without the application objects.
ZetBool SetReceiveLimitKbps(AppLogic *logic, int32_t kbps);
// Request 100403: 2 for a record other than 4 bytes, 1 without the application objects, else 0.
int32_t OnGuiSetRecvMaxKbps(AppLogic *logic, const void *record, uint32_t size);

// The capturer's encoder call-back (user data: the logic), after every encoder
// configuration: on a room system the camera encoder's threads follow the
// processors and the room send controls come alive; every H.264 encoder gets
// the secondary mode, with at most two spatial layers off room systems.
void EncoderCallback(struct ZetAppCapturer *capturer, struct ZetEncoderPlugIn *encoder, ZetBool isShare,
                     void *logic);
// A room system's send preset (1 to 7, 384; others set no send limit) and its
// receive maximum; nothing until a camera encoder was configured or off room systems.
void ChangeBandwidths(AppLogic *logic, uint32_t value);
// Room systems only: the participant's send maximum opened, the capturer's
// video rate the preset less audio and overhead.
void SetMaxSendBandwidth(AppLogic *logic, uint32_t bitRate);

void OnGuiSetFeccEndpoint(AppLogic *logic, uint32_t value);
void OnGuiSetFeccController(AppLogic *logic, uint32_t value);
