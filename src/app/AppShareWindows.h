// The logic's side of the share lists: which top-level windows the page may
// share (request 102200) and the detailed window list sent in pieces as
// out-event 270002 (private in-event 201600). The screen walk itself is
// AppShareCandidates'.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"
#include "app/AppShareCandidates.h"
#include "app/NorvuClient.h"

#define APP_SHARE_WINDOWS_PER_LIST 40u
#define APP_SHARE_WINDOWS_PER_MESSAGE 40u

// The filter of request 102200: lists a shown, titled, unowned top-level
// window larger than 9 x 9 that is neither a floating palette nor the desktop.
// ZET_FALSE (end of the walk) once 40 are listed or a class name cannot be read.
ZetBool AppShareWindowFilterShareable(ZetScreen *screen, ZetScreenWindow window,
                                      NorvuClientRequestWindowsAndDesktops *record);

// Sends the windows in order as out-events 270002 of at most 40 windows each;
// nothing without windows.
void AppSendWindowsExtResponse(uint32_t requestId, AppLogic *logic, const ZetVector_AppExtendedWindow *windows);

// Request 102200: 2 for a record under 22756 bytes, 8 when the windows cannot
// be listed, 16 when the displays cannot, else 0.
int32_t AppShareGetWindowsAndDesktops(void *record, uint32_t size);
