// Shares one window of the screen (ZetScreen.h): a capture thread of its own
// grabs the window's rectangle at a fixed interval, replaces what other windows
// cover by the window's own picture (or a hatch), draws the cursor and hands
// each image as an "ARGB" frame to the sample callback. Window events: 0 new
// rectangle (and the first capture), 1 gone, 2 minimised, 3 restored.
#pragma once

#include "Os/ZetCondition.h"
#include "Os/ZetLog.h"
#include "Os/ZetThread.h"
#include "devices/ZetScreen.h"
#include "video/ZetVideoFrame.h"

enum : int32_t {
    ZET_WINDOW_CAPTURER_CAPTURING = 0,
    ZET_WINDOW_CAPTURER_PAUSED = 1,
    ZET_WINDOW_CAPTURER_CLOSING = 2,
    ZET_WINDOW_CAPTURER_STOPPED = 3,
};

#define ZET_WINDOW_CAPTURER_DRAW_CURSOR 1u
#define ZET_WINDOW_CAPTURER_ALWAYS_HATCH 2u
// Overlaps of this many pixels or fewer in width or height do not cover.
#define ZET_WINDOW_CAPTURER_OVERLAP_SLACK 8

struct ZetWindowCapturer;
typedef void (*ZetWindowCapturerSampleCallback)(struct ZetWindowCapturer *capturer, const ZetVideoFrame *frame,
                                                void *userData);
typedef void (*ZetWindowCapturerEventCallback)(struct ZetWindowCapturer *capturer, uint32_t event, uint32_t width,
                                               uint32_t height, void *userData);

typedef struct ZetWindowCapturer {
    ZetAllocator *allocator;
    ZetSemaphoreMutex mutex;      // state, alive, callbacks and parameters
    ZetCondition startCondition;  // start and destruct
    ZetCondition stopCondition;   // the thread took a stop
    int32_t state;
    ZetBool alive;
    ZetScreenWindow window;
    int64_t frameInterval; // ns
    ZetWindowCapturerSampleCallback sampleCallback;
    ZetWindowCapturerEventCallback windowEventCallback;
    uint32_t flags;
    void *userData;
    ZetScreen *screen;
    ZetThread thread;
    // Capture thread only.
    ZetRect previousRect;
    ZetBool previouslyCovered;
    uint8_t *image;
    ZetSizeT imageSize;
} ZetWindowCapturer;

// The capturer on screen (null: ZetScreenGet()); its thread waits idle until a start.
ZetWindowCapturer *ZetWindowCapturerConstruct(ZetWindowCapturer *capturer, ZetAllocator *allocator,
                                              ZetScreen *screen);
void ZetWindowCapturerDestruct(ZetWindowCapturer *capturer);
// Always ZET_TRUE; starts capturing when the capturer is stopped.
ZetBool ZetWindowCapturerStart(ZetWindowCapturer *capturer, const ZetScreenWindow *window,
                               ZetWindowCapturerSampleCallback sampleCallback,
                               ZetWindowCapturerEventCallback windowEventCallback, uint32_t flags,
                               int64_t frameInterval, void *userData);
// Returns once the capture thread has taken the stop.
void ZetWindowCapturerStop(ZetWindowCapturer *capturer);

// "window <title>, process <name>", each "<unknown>" when it cannot be read.
void ZetWindowCapturerDescribeWindow(ZetScreen *screen, ZetScreenWindow window, char *text, uint32_t size);

// Draws a cursor into an image of the capture rectangle. The AND and XOR
// images are width × height pixels stored bottom-up; each byte b of an image
// pixel under the cursor becomes (AND byte & b) ^ XOR byte.
void ZetWindowCapturerOverlayCursor(uint8_t *bgra, const ZetRect *capture, int32_t cursorLeft, int32_t cursorTop,
                                    const uint32_t *andImage, const uint32_t *xorImage, uint32_t width,
                                    uint32_t height);
// The cursor (visible, with its hot spot) drawn into the image of the capture
// rectangle: its alpha >= 128 is opaque colour, below it leaves the image.
void ZetWindowCapturerImageWithCursor(uint8_t *bgra, const ZetRect *capture, const ZetScreenCursor *cursor);

// Module (counted): the categories "ZetWindowCapturer" and "ZetWindowOverlap".
ZetBool ZetWindowCapturerInitialize(void);
void ZetWindowCapturerUninitialize(void);
