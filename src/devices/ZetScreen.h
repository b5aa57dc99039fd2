// The screen the window and desktop capturers read: windows with their
// rectangles, z-order and states, monitors, the cursor and pixels. Two
// back-ends: the X server named by DISPLAY, and an in-memory screen that tests
// script and that a headless driver fills with the PPM picture named by
// NORVU_FAKE_SCREEN_PPM. Pixels are 32-bit B, G, R, A bytes, rows top-down.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"
#include "appframework/ZetRect.h"

typedef uint64_t ZetScreenWindow; // 0 is no window

enum : uint32_t {
    ZET_SCREEN_WINDOW_NORMAL = 0,
    ZET_SCREEN_WINDOW_DOCK = 1,    // a taskbar
    ZET_SCREEN_WINDOW_TOOLBAR = 2, // a toolbar or utility window
};

#define ZET_SCREEN_MAX_WINDOWS 512u
#define ZET_SCREEN_MAX_MONITORS 16u
#define ZET_SCREEN_MAX_CURSOR 128u
#define ZET_SCREEN_MAX_TEXT 257u

typedef struct ZetScreenWindowInfo {
    ZetRect rect;           // frame included, screen coordinates
    ZetScreenWindow parent; // 0 for a top-level window
    ZetBool mapped;         // the window itself is shown
    ZetBool viewable;       // it and all its ancestors are shown
    ZetBool minimized;
    ZetBool maximized;
    ZetBool above; // kept above the others
    uint32_t type; // ZET_SCREEN_WINDOW_*
} ZetScreenWindowInfo;

typedef struct ZetScreenCursor {
    ZetBool visible;
    int32_t x, y;         // position on the screen
    int32_t hotX, hotY;   // hot spot inside the image
    uint32_t width, height; // at most ZET_SCREEN_MAX_CURSOR
    uint32_t argb[ZET_SCREEN_MAX_CURSOR * ZET_SCREEN_MAX_CURSOR]; // rows top-down, alpha in the high byte
} ZetScreenCursor;

typedef struct ZetScreenOps {
    // ZET_FALSE when the window is gone.
    ZetBool (*windowInfo)(void *context, ZetScreenWindow window, ZetScreenWindowInfo *info);
    // The viewable top-level windows, topmost first; at most capacity.
    uint32_t (*stacking)(void *context, ZetScreenWindow *windows, uint32_t capacity);
    // Texts cut to size - 1 bytes; ZET_FALSE when unknown.
    ZetBool (*title)(void *context, ZetScreenWindow window, char *text, uint32_t size);
    ZetBool (*processName)(void *context, ZetScreenWindow window, char *text, uint32_t size);
    // Monitor rectangles in display order; at most capacity.
    uint32_t (*monitors)(void *context, ZetRect *rects, uint32_t capacity);
    ZetBool (*cursor)(void *context, ZetScreenCursor *cursor);
    // The screen's pixels in rect (width × 4 bytes a row); ZET_FALSE when rect leaves the screen.
    ZetBool (*grab)(void *context, const ZetRect *rect, uint8_t *bgra);
    // The window's own picture, covered parts included, width × height of its rectangle.
    ZetBool (*windowPicture)(void *context, ZetScreenWindow window, uint32_t width, uint32_t height, uint8_t *bgra);
    // The window's class (the program's kind of window), cut like the title.
    ZetBool (*className)(void *context, ZetScreenWindow window, char *text, uint32_t size);
} ZetScreenOps;

typedef struct ZetScreen {
    const ZetScreenOps *ops;
    void *context;
} ZetScreen;

// The process's screen: one set by ZetScreenSet, else X11 when DISPLAY opens,
// else the in-memory screen (with the NORVU_FAKE_SCREEN_PPM picture as desktop).
ZetScreen *ZetScreenGet(void);
// Tests: the screen that ZetScreenGet returns from now on; null goes back to the choice above.
void ZetScreenSet(ZetScreen *screen);
// The X11 screen of the display name (null: DISPLAY); null when it cannot be opened.
ZetScreen *ZetScreenX11Open(const char *displayName);
void ZetScreenX11Close(ZetScreen *screen);

// An in-memory window; its own picture is one colour.
typedef struct ZetScreenMemoryWindow {
    ZetScreenWindowInfo info;
    uint32_t colour; // 0xAARRGGBB
    char title[ZET_SCREEN_MAX_TEXT];
    char process[ZET_SCREEN_MAX_TEXT];
    char className[ZET_SCREEN_MAX_TEXT]; // empty: unknown
} ZetScreenMemoryWindow;

typedef struct ZetScreenMemory {
    ZetScreen screen; // ops and context point at this record
    ZetMutex lock;
    void *state; // windows, monitors, cursor and desktop
} ZetScreenMemory;

ZetScreenMemory *ZetScreenMemoryConstruct(ZetScreenMemory *memory);
void ZetScreenMemoryDestruct(ZetScreenMemory *memory);
// The desktop picture (copied); its size is the screen's.
ZetBool ZetScreenMemorySetDesktop(ZetScreenMemory *memory, uint32_t width, uint32_t height, const uint8_t *bgra);
void ZetScreenMemoryAddMonitor(ZetScreenMemory *memory, const ZetRect *rect);
// Adds on top of the others; the new window's id.
ZetScreenWindow ZetScreenMemoryAddWindow(ZetScreenMemory *memory, const ZetScreenMemoryWindow *window);
ZetBool ZetScreenMemorySetWindow(ZetScreenMemory *memory, ZetScreenWindow id, const ZetScreenMemoryWindow *window);
void ZetScreenMemoryRemoveWindow(ZetScreenMemory *memory, ZetScreenWindow id);
void ZetScreenMemorySetCursor(ZetScreenMemory *memory, const ZetScreenCursor *cursor);
// How many window pictures were taken so far.
uint32_t ZetScreenMemoryPictureCount(ZetScreenMemory *memory);

// Display slots of the share-candidate list: for the monitors 0 to 4, skipping
// one whose rectangle equals an earlier one's (a mirror), slot i holds
// "Display <i+1> (<w>x<h>)" and id i + 1; the others stay empty with id 0.
typedef struct ZetScreenDisplaySlots {
    uint32_t count;
    char names[5][ZET_SCREEN_MAX_TEXT];
    uint32_t ids[5];
} ZetScreenDisplaySlots;
void ZetScreenEnumerateDisplays(ZetScreen *screen, ZetScreenDisplaySlots *slots);
