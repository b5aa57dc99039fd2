// What the user shows and sees in a conference: shares (a window, a monitor
// or frames fed by the page), the remote shares shown, the preview, video
// privacy by the user and by the server, the label, and the renderer's
// reports back to the page. The capturer and renderer do the work; the
// logic checks the state, keeps the flags and tells the page.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"
#include "app/NorvuClient.h"

// In-events 400, 502, 600, 601, 602, 901, 1503 and private 201600; false for others.
ZetBool AppShareOnGuiEvent(AppLogic *logic, const AppLogicEvent *event);
// Requests 100500, 100501, 100600, 102200 and 102400; false for others.
ZetBool AppShareOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size, int32_t *result);

// 0 the page-fed source, 1..5 monitor value - 1, 6 or more a window; only in a
// joined call. A failed start is reported as out-event 100 {33}.
void Share(AppLogic *logic, uint32_t value);
void Unshare(AppLogic *logic);
// Removes and releases the page-fed source when built (the call's media stop).
void AppShareReleaseApplicationSource(AppLogic *logic, struct ZetAppObj *appObj);

// The parent window of the renderer: kept; with application objects outside a
// call they are destroyed so that the next call builds them in it; refused in
// a call.
void SetGuiWindow(AppLogic *logic, uint64_t window);

// The camera start/stop timer: one thread at a time waits `delay` and posts
// internal event 18 (start) or 19 (stop); that event's handler then joins it.
// False while one runs or when the thread cannot be made. Event thread only.
ZetBool AppLogicStartCameraTimer(AppLogic *logic, ZetBool start, ZetTime delay);
// Waits for the timer thread to end and clears its running flag.
void AppLogicJoinCameraTimer(AppLogic *logic);
// Ends a waiting timer without its event (call end, logic destruction).
void AppLogicDropCameraTimer(AppLogic *logic);

// Mode 0 off, 1 and 2 on (anything else counts as 2); out-event 1400 only
// with the application objects in a joined call.
void Preview(AppLogic *logic, uint32_t mode, uint32_t position);
void PrivacyOn(AppLogic *logic);
void PrivacyOff(AppLogic *logic);
// Out-event 1502 {video muted}; nothing changes while the server mutes video.
void SetVideoPrivacy(AppLogic *logic, ZetBool mute);
// Out-event 1504 {server flag}; a user mute keeps the camera off either way.
void SetVideoMuteByServer(AppLogic *logic, ZetBool mute);

// The remote shares of request 100500/100501, numbered from 1, as the renderer
// lists them; the record is answered in place. The returned plan says which
// sources the caller sets to video mode 0 (all of them when hideAll) and which
// one (index into the list, -1 none) it shows.
typedef struct AppWindowShare {
    const char *uri;
    const char *name;
} AppWindowShare;
typedef struct AppWindowSharesPlan {
    ZetBool hideAll;
    int32_t show;
} AppWindowSharesPlan;
#define APP_WINDOW_SHARES_MAX 39u
AppWindowSharesPlan AppWindowSharesSelect(NorvuClientRequestWindowShares *record, const AppWindowShare *shares,
                                          uint32_t count);

// The renderer's reports. A share's participant URI of at most 256 characters
// goes out as private out-event 200200 (200201) and out-event 1600 (1601);
// a longer one is only logged.
void AppShareReportShare(AppLogic *logic, const char *uri, ZetBool added);
// Private out-event 200600 and out-event 1202 with the count.
void ReportParticipantsChanged(AppLogic *logic, uint32_t count);
// The count a mouse down on the video window is reported with: a second one
// within 0.5 s becomes a double click (2) until the window reports double
// clicks itself.
uint32_t AppShareMouseDownCount(uint32_t count);
// The double-click memory is one per process; tests start from a clean one.
void AppShareResetDoubleClick(void);

// Draws the kept label (request 100600) on the renderer's video.
void AppLogicApplyRendererLabel(AppLogic *logic, struct ZetAppRenderer *renderer);

// Sets the renderer's report callbacks; the renderer's user data is the logic.
// Shares and participants, size changes, keys and mouse input reach the page.
void AppShareRegisterRendererReports(struct ZetAppRenderer *renderer);
