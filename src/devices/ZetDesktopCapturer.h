// Shares the picture of one display of the screen (ZetScreen.h): a capture
// thread, created by each start and joined by each stop, grabs the display's
// rectangle (fixed at start) at a fixed interval, draws the cursor and hands
// each image as an "ARGB" frame to the sample callback.
#pragma once

#include <atomic>

#include "Os/ZetMutex.h"
#include "Os/ZetThread.h"
#include "devices/ZetScreen.h"
#include "video/ZetVideoFrame.h"

enum : int32_t {
    ZET_DESKTOP_CAPTURER_CAPTURING = 0,
    ZET_DESKTOP_CAPTURER_STOPPING = 1,
    ZET_DESKTOP_CAPTURER_STOPPED = 2,
};

#define ZET_DESKTOP_CAPTURER_DRAW_CURSOR 1u

struct ZetDesktopCapturer;
typedef void (*ZetDesktopCapturerSampleCallback)(struct ZetDesktopCapturer *capturer, const ZetVideoFrame *frame,
                                                 void *userData);

typedef struct ZetDesktopCapturer {
    ZetAllocator *allocator;
    std::atomic<bool> running;
    int64_t frameInterval; // ns
    ZetDesktopCapturerSampleCallback sampleCallback;
    uint32_t flags;
    uint32_t displayIndex;
    ZetMutex lock; // state
    int32_t state;
    void *userData;
    ZetScreen *screen;
    ZetThread thread;
    ZetRect rect; // the display's, fixed at start; empty when it has none
} ZetDesktopCapturer;

// The capturer on screen (null: ZetScreenGet()).
ZetDesktopCapturer *ZetDesktopCapturerConstruct(ZetDesktopCapturer *capturer, ZetAllocator *allocator,
                                                ZetScreen *screen);
void ZetDesktopCapturerDestruct(ZetDesktopCapturer *capturer);
// ZET_TRUE when capturing (also when it already was); ZET_FALSE when the thread cannot start.
ZetBool ZetDesktopCapturerStart(ZetDesktopCapturer *capturer, uint32_t displayIndex,
                                ZetDesktopCapturerSampleCallback sampleCallback, uint32_t flags, int64_t frameInterval,
                                void *userData);
// Returns after the capture thread has ended.
void ZetDesktopCapturerStop(ZetDesktopCapturer *capturer);

// Module (counted): the category "ZetDesktopCapturer".
ZetBool ZetDesktopCapturerInitialize(void);
void ZetDesktopCapturerUninitialize(void);
