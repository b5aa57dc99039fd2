// What the renderer asks of the window system behind the message loop.
#pragma once

#include "Os/ZetTypes.h"

struct ZetWindow;

// A window's native record, read under the lock its destruction clears it
// under: threads other than the loop's (the device factory) read it here.
void *ZetWindowSystemNativeOf(const ZetWindow *window);
// The index of the monitor that holds the centre of the native window (0 the
// primary), or -1 when it is on none.
int32_t ZetWindowSystemMonitorOf(void *native);
// The displays' refresh rate in Hz.
uint32_t ZetWindowSystemRefreshRate(void);
// The X display's name and a native window's X id; null and 0 in memory.
const char *ZetWindowSystemDisplayName(void);
unsigned long ZetWindowSystemXid(void *native);
// The code of the last X error raised on the calling thread (0 for none), cleared.
int ZetWindowSystemTakeXError(void);
