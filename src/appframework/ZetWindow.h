// Video windows. One process-wide thread, "ZetWindow Message Loop", owns every
// native window: it creates them on behalf of other threads (which wait until
// served) and raises every window event. Each window draws on its own
// "ZetWindow Renderer" thread. The window system behind the loop is chosen at
// initialisation: X11 when the display opens, else memory, where tests inject
// the user's input (ZetWindowMemory* below) and read the rectangles back.
#pragma once

#include <atomic>
#include <string>

#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetString.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "Os/ZetValueContainers.h"
#include "Os/ZetVector.h"
#include "appframework/ZetRect.h"
#include "appframework/ZetUiLabel.h"
#include "appframework/ZetWindowFrame.h"
#include "video/ZetVideoFrame.h"

struct ZetDirectXRenderer;

typedef enum ZetWindowScaleMode {
    ZET_WINDOW_SCALE_NATIVE = 0,
    ZET_WINDOW_SCALE_FILL = 1,
    ZET_WINDOW_SCALE_FIT = 2,
    ZET_WINDOW_SCALE_INTEGER = 3,
} ZetWindowScaleMode;

typedef enum ZetWindowSizingMode {
    ZET_WINDOW_SIZING_FREE = 0,
    ZET_WINDOW_SIZING_FIXED = 1,
    ZET_WINDOW_SIZING_VIDEO = 2,
    ZET_WINDOW_SIZING_ASPECT = 3,
    ZET_WINDOW_SIZING_FULLSCREEN = 4,
    ZET_WINDOW_SIZING_APPLICATION = 5,
} ZetWindowSizingMode;

typedef enum ZetWindowCursor {
    ZET_WINDOW_CURSOR_ARROW = 0,
    ZET_WINDOW_CURSOR_HAND = 1,
    ZET_WINDOW_CURSOR_CROSS = 2,
    ZET_WINDOW_CURSOR_WAIT = 3,
} ZetWindowCursor;

typedef enum ZetWindowEvent {
    ZET_WINDOW_EVENT_RESIZED = 0,
    ZET_WINDOW_EVENT_SIZING = 1,
    ZET_WINDOW_EVENT_DESTROYED = 2,
    ZET_WINDOW_EVENT_KEY_DOWN = 3,
    ZET_WINDOW_EVENT_KEY_UP = 4,
    ZET_WINDOW_EVENT_MOUSE_DOWN = 5,
    ZET_WINDOW_EVENT_MOUSE_UP = 6,
    ZET_WINDOW_EVENT_MOUSE_MOVE = 7,
    ZET_WINDOW_EVENT_MOUSE_WHEEL = 8,
    ZET_WINDOW_EVENT_TICK = 10,
    ZET_WINDOW_EVENT_USER = 12,
} ZetWindowEvent;

// Anchor bits of a group member: which of the group window's size changes it follows.
enum {
    ZET_WINDOW_ANCHOR_STRETCH_VERTICAL = 1,
    ZET_WINDOW_ANCHOR_VERTICAL = 2,
    ZET_WINDOW_ANCHOR_HORIZONTAL = 4,
    ZET_WINDOW_ANCHOR_STRETCH_HORIZONTAL = 8,
};

typedef struct ZetWindowResizeEvent {
    uint8_t final;
    uint8_t maximized;
} ZetWindowResizeEvent;

// Edge kinds of a sizing step.
enum {
    ZET_WINDOW_EDGE_TOP_BOTTOM = 0,
    ZET_WINDOW_EDGE_LEFT_RIGHT = 1,
    ZET_WINDOW_EDGE_CORNER = 2,
};

typedef struct ZetWindowSizingEvent {
    ZetRect *rectangle; // the callback may change it
    int32_t edge;
    int32_t minWidth;
    int32_t minHeight;
    int32_t maxWidth;
    int32_t maxHeight;
} ZetWindowSizingEvent;

typedef struct ZetWindowKeyEvent {
    int32_t state; // 0 down, 1 up
    int32_t virtualKey;
    int32_t repeatCount;
} ZetWindowKeyEvent;

typedef struct ZetWindowMouseEvent {
    int32_t action; // 0 down, 1 up, 2 move, 3 wheel
    int32_t button; // 0 none, 1 left, 2 right, 3 middle
    int32_t clickCount;
    int32_t x;
    int32_t y;
    uint8_t shift;
    uint8_t control;
    uint8_t alt;
    uint8_t zero;
    int32_t reserved;
    int32_t wheelNotches;
    int32_t reserved2;
} ZetWindowMouseEvent;
static_assert(sizeof(ZetWindowMouseEvent) == 36, "the mouse event is 36 bytes");

struct ZetWindow;
typedef void (*ZetWindowCallback)(struct ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData);
typedef void (*ZetWindowDrawResultCallback)(struct ZetWindow *window, int32_t result);

// The pan offset: written by the loop thread, read by the render thread.
struct ZetWindowPan {
    std::atomic<int32_t> x{0};
    std::atomic<int32_t> y{0};
};

typedef struct ZetWindow {
    ZetAllocator *allocator;
    void *native;       // the window system's record; null until created and after destruction
    void *parentNative; // null for top-level and full-screen windows
    ZetRect clientRect;
    ZetRect windowRect; // in the parent's coordinates (the screen's for top-level windows)
    int32_t scaleMode;
    ZetMutex frameLock;
    ZetMutex synchronousRenderLock;
    ZetSemaphore frameAvailable;
    ZetSemaphore frameRendered;
    ZetThread renderThread;
    std::atomic<uint8_t> stop;
    uint8_t backgroundRed;
    uint8_t backgroundGreen;
    uint8_t backgroundBlue;
    ZetDeque_ZetWindowFrame frames; // under the frame lock, as are the current frame and the layout
    ZetWindowFrame currentFrame;    // the last frame handed in, drawn again for a null frame
    ZetRect videoRect;
    uint8_t layoutValid;
    uint32_t videoDisplayWidth;
    uint32_t videoDisplayHeight;
    int32_t sizingMode;
    uint8_t inSizeMove;
    uint8_t resizedDuringMove;
    uint8_t panEnabled;
    uint8_t videoLargerThanWindow;
    ZetWindowPan pan;
    int32_t lastMouseX;
    int32_t lastMouseY;
    int32_t horizontalAlignment; // 0 start, 1 centre, 2 end
    int32_t verticalAlignment;
    uint32_t anchor;
    ZetVector_ZetVoidPtr children; // the members of this window's group
    struct ZetWindow *groupParent;
    int32_t cursor;
    ZetMutex labelLock;
    ZetVector_ZetUiLabel labels;
    std::atomic<int32_t> colorConversionMode; // set by the window's owner, read by the render thread
    ZetWindowCallback callback;
    void *userData;
    std::atomic<int32_t> lastDrawResult;
    struct ZetDirectXRenderer *renderer;
    uint8_t sharpenBypass;
    int32_t refreshRate;
    uint32_t queueLimit;
    ZetWindowDrawResultCallback drawResultCallback;
    uint32_t renderDelay; // milliseconds
    uint32_t sharpenLevel; // 0 off, 1 to 6
    ZetYuv420Image workImages[2]; // sharpening: scratch and destination
    ZetString name;
    // What the window dump names its pictures by, under the frame lock: the
    // title (a child window has no title bar; its owner may still give it one)
    // and the source shown (0 none); sourceless windows go by their serial.
    ZetString title;
    uint32_t source;
    uint32_t serial;
    ZetTime dumpTime; // render thread: when the dump last wrote its picture, 0 never
    int64_t lastClickTime; // for double clicks: the last press, its button and point
    int32_t lastClickButton;
    int32_t lastClickX;
    int32_t lastClickY;
} ZetWindow;

// UI library rows. The window system is X11 when the display opens, else in memory.
ZetBool ZetWindowInitialize(void);
void ZetWindowUninitialize(void);
// True while the message loop runs (between initialisation and uninitialisation).
ZetBool ZetWindowIsAvailable(void);

ZetWindow *ZetWindowConstruct(ZetWindow *window, const char *title, uint32_t width, uint32_t height,
                              ZetWindowCallback callback, void *userData, ZetAllocator *allocator);
ZetWindow *ZetWindowConstructInWindow(ZetWindow *window, ZetWindow *parent, const ZetRect *rect, uint32_t anchor,
                                      ZetBool border, ZetWindowCallback callback, void *userData,
                                      ZetAllocator *allocator);
// parent: the window system's handle of a foreign window.
ZetWindow *ZetWindowConstructChild(ZetWindow *window, void *parent, const ZetRect *rect, ZetBool border,
                                   ZetWindowCallback callback, void *userData, ZetAllocator *allocator);
ZetWindow *ZetWindowConstructFullScreen(ZetWindow *window, uint32_t monitor, const char *title,
                                        ZetWindowCallback callback, void *userData, ZetAllocator *allocator);
void ZetWindowDestruct(ZetWindow *window);

void ZetWindowShow(ZetWindow *window);
void ZetWindowHide(ZetWindow *window);
void ZetWindowSetRect(ZetWindow *window, const ZetRect *rect);
void ZetWindowSetClientSize(ZetWindow *window, uint32_t width, uint32_t height);
void ZetWindowRaise(ZetWindow *window);
void ZetWindowSetTitle(ZetWindow *window, const char *title);
// What the window shows, which names its dumped pictures: a title (null keeps
// the one it has; a child window's is seen nowhere else) and the source (0 none).
void ZetWindowSetSource(ZetWindow *window, const char *title, uint32_t source);
void ZetWindowSetBorder(ZetWindow *window, ZetBool border);
void ZetWindowSetBackgroundColor(ZetWindow *window, uint8_t red, uint8_t green, uint8_t blue);
void ZetWindowSetScaleMode(ZetWindow *window, int32_t mode);
void ZetWindowSetSizingMode(ZetWindow *window, int32_t mode);
void ZetWindowSetParentWindow(ZetWindow *window, ZetWindow *parent);
void ZetWindowSetParentHandle(ZetWindow *window, void *parent);
void ZetWindowSetName(ZetWindow *window, const char *name);
const char *ZetWindowGetName(const ZetWindow *window);
void ZetWindowSetTimer(ZetWindow *window, uint32_t milliseconds);
void ZetWindowKillTimer(ZetWindow *window);
void ZetWindowPostUserEvent(ZetWindow *window, intptr_t value, ZetBool synchronous);
ZetBool ZetWindowSetVsync(ZetWindow *window, ZetBool vsync);
ZetBool ZetWindowSetBackBufferMode(ZetWindow *window, ZetBool backBuffer);
void ZetWindowSetDrawResultCallback(ZetWindow *window, ZetWindowDrawResultCallback callback);
uint32_t ZetWindowGetMonitorCount(void);
uint32_t ZetWindowGetPixelScale(const ZetWindow *window);
ZetBool ZetWindowGetSupportedFormats(ZetVector_ZetMediaFormat *formats);
ZetBool ZetWindowGetSupportedFormatsAll(ZetVector_ZetMediaFormat *formats);
ZetBool ZetWindowSetLabels(ZetWindow *window, const ZetUiLabel *labels, ZetSizeT count);
ZetBool ZetWindowAddLabel(ZetWindow *window, const ZetUiLabel *label);
void ZetWindowClearLabels(ZetWindow *window);
// The video's display size as the frame layout learns it; applies sizing modes 2 and 3.
void ZetWindowSetVideoSize(ZetWindow *window, uint32_t width, uint32_t height);
// False once the window is closed: its render thread has stopped and takes no frames.
ZetBool ZetWindowIsOpen(const ZetWindow *window);

// The frame queue. A frame shares its planes with the caller's; false when it is
// refused (window stopping, queue full, unconvertible format). Null redraws the
// current frame. The "and wait" forms return the draw result once it is drawn.
ZetBool ZetWindowRenderVideoFrame(ZetWindow *window, const ZetVideoFrame *frame);
ZetBool ZetWindowRenderVideoFrameToRect(ZetWindow *window, const ZetVideoFrame *frame, const ZetRect *rect);
void ZetWindowClear(ZetWindow *window); // drops what is queued, then draws background and labels
int32_t ZetWindowRenderVideoFrameAndWait(ZetWindow *window, const ZetVideoFrame *frame);
int32_t ZetWindowRenderVideoFrameToRectAndWait(ZetWindow *window, const ZetVideoFrame *frame, const ZetRect *rect);
int32_t ZetWindowClearAndWait(ZetWindow *window);
// Holds frames until the queue spans this many milliseconds (lip sync); a lower
// delay drops the queued frames that fall outside it.
ZetBool ZetWindowSetRenderDelay(ZetWindow *window, uint32_t milliseconds);
// The render thread's loop.
int32_t ZetWindowRender(ZetThread *thread, void *window);
// The client rectangle as the frame layout sees it.
ZetRect ZetWindowGetClientRect(ZetWindow *window);
// Applies sizing modes 2 and 3 for the video size the layout stored.
void ZetWindowApplyVideoSize(ZetWindow *window);

// The sizing rectangle of one user drag step in modes 1 to 3; margins are the
// non-client width and height, video the display size. Other modes leave it.
void ZetWindowApplySizing(int32_t mode, int32_t edge, const ZetRect *current, int32_t marginWidth,
                          int32_t marginHeight, uint32_t videoWidth, uint32_t videoHeight, ZetRect *sizing);

// The display the next initialisation opens: null reads DISPLAY, "" keeps
// windows in memory.
void ZetWindowSelectDisplay(const char *name);
// The X window id of a window (null in memory or once closed).
void *ZetWindowGetNativeId(const ZetWindow *window);

// The in-memory window system: the monitors and the user's input. Each call is
// served on the loop thread and returns once the events it raises have run.
void ZetWindowMemorySetMonitors(const ZetRect *monitors, uint32_t count); // the first is the primary
// A resize by the user (a drag ends with final set) or by the window manager.
void ZetWindowMemoryResize(ZetWindow *window, int32_t clientWidth, int32_t clientHeight, ZetBool final);
// A drag step on an edge or corner: the rectangle after sizing-mode rules.
ZetRect ZetWindowMemorySizing(ZetWindow *window, int32_t edge, const ZetRect *rect);
// action 0 down, 1 up, 2 move, 3 wheel; time in milliseconds for double clicks.
void ZetWindowMemoryMouse(ZetWindow *window, int32_t action, int32_t button, int32_t x, int32_t y, int32_t notches,
                          int64_t timeMs);
void ZetWindowMemoryKey(ZetWindow *window, ZetBool down, int32_t virtualKey);
void ZetWindowMemoryClose(ZetWindow *window);
ZetBool ZetWindowMemoryIsVisible(const ZetWindow *window);
ZetRect ZetWindowMemoryGetWindowRect(const ZetWindow *window); // what the window system holds
std::string ZetWindowMemoryGetTitle(const ZetWindow *window);  // "" for child windows
