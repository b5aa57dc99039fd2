// The window capturer: its state machine, capture thread, covered and
// off-screen tests, covered image or hatch, and the cursor overlay that the
// desktop capturer shares. Callbacks run on the capture thread with no lock held.
#include "devices/ZetWindowCapturer.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetTime.h"

namespace {

ZetLogCategory gWindowCapturerCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gOverlap = ZET_LOG_CATEGORY_INVALID;
int32_t gWindowCapturerCounter = 0;

// Windows of these processes never count as covering.
const char *const kExemptProcesses[] = {"VAIO Messenger.exe"};

constexpr uint32_t kHatchColour = 0xFF7C7C7Cu;      // RGB 124, 124, 124
constexpr uint32_t kHatchBackground = 0xFF929292u; // RGB 146, 146, 146
constexpr uint32_t kFrameColour = 0xFF000000u;

// The right and bottom edges are outside: a rectangle from 0 to 100 contains 99 but not 100.
bool Contains(const ZetRect &rect, int32_t x, int32_t y) {
    return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

bool SameRect(const ZetRect &a, const ZetRect &b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// A snapshot that may be out of date as soon as the lock is released. Changes based on it go
// through MoveState, which checks again.
int32_t ReadState(ZetWindowCapturer *capturer) {
    ZetConditionMutexHold hold(&capturer->mutex);
    return capturer->state;
}

// The callback is copied under the lock and called without it, so it may use calls that take the
// mutex. Event 0 tells a new rectangle with its size, 1 that the window is gone, 2 that it was
// minimized, 3 that it is back.
void RaiseEvent(ZetWindowCapturer *capturer, uint32_t event, uint32_t width, uint32_t height) {
    ZetWindowCapturerEventCallback callback;
    void *userData;
    {
        ZetConditionMutexHold hold(&capturer->mutex);
        callback = capturer->windowEventCallback;
        userData = capturer->userData;
    }
    if (callback != nullptr)
        callback(capturer, event, width, height, userData);
}

// Moves the state only when it still is `from` (a stop may have come in between).
void MoveState(ZetWindowCapturer *capturer, int32_t from, int32_t to) {
    // Setting the state blindly would overwrite a CLOSING set during an event callback. The
    // capture would then go on, and the caller of ZetWindowCapturerStop would be left waiting.
    ZetConditionMutexHold hold(&capturer->mutex);
    if (capturer->state == from)
        capturer->state = to;
}

// Only logs; the capture goes on afterwards. It looks one level up, so a hidden window further up
// ends in the branch that calls both visible. The parent's fields are read after windowInfo has
// succeeded in filling them.
void WarnHiddenAncestor(ZetWindowCapturer *capturer, const ZetScreenWindowInfo &info) {
    ZetScreen *screen = capturer->screen;
    ZetScreenWindowInfo parent;
    if (info.parent == 0)
        ZET_LOG_WARNING(gWindowCapturerCategory,
                        "Sharing window: self window is visible. IsWindowVisible returned FALSE. Failed to "
                        "get parent window handle");
    else if (!screen->ops->windowInfo(screen->context, info.parent, &parent))
        ZET_LOG_WARNING(gWindowCapturerCategory,
                        "Sharing window: self window is visible. IsWindowVisible returned FALSE. Failed to "
                        "get parent window information");
    else if (parent.mapped)
        ZET_LOG_WARNING(gWindowCapturerCategory,
                        "Sharing window: self and parent window are visible. But IsWindowVisible returned "
                        "FALSE");
    else
        ZET_LOG_WARNING(gWindowCapturerCategory,
                        "Sharing window: self window is visible, parent is not visible. IsWindowVisible "
                        "returned FALSE");
}

// True when at least one corner, moved slightly, lies on no monitor. Corners may lie on different
// monitors. With no monitors reported, a window that is not maximized counts as off screen.
bool IsOffScreen(ZetScreen *screen, const ZetScreenWindowInfo &info) {
    if (info.maximized)
        return false;
    // Gives some tolerance at the screen edge: -8 becomes 0, 1920 becomes 1912, and 1 to 8 stay.
    // On a monitor 1920 wide, a right edge at 1927 becomes 1919 and passes, one at 1928 becomes
    // 1920 and does not. Without it a window ending exactly at 1920 would fail, since that edge is
    // exclusive.
    auto nudge = [](int32_t v) { return v <= 0 ? v + 8 : v > 8 ? v - 8 : v; };
    const ZetRect &r = info.rect;
    const int32_t corners[4][2] = {{r.left, r.top}, {r.right, r.top}, {r.left, r.bottom}, {r.right, r.bottom}};
    ZetRect monitors[ZET_SCREEN_MAX_MONITORS];
    uint32_t count = screen->ops->monitors(screen->context, monitors, ZET_SCREEN_MAX_MONITORS);
    // A window that fills a monitor exactly is on screen whatever the corner test would say.
    for (uint32_t m = 0; m < count; ++m)
        if (SameRect(monitors[m], r))
            return false;
    for (int32_t i = 0; i < 4; ++i) {
        const int32_t x = nudge(corners[i][0]), y = nudge(corners[i][1]);
        bool inside = false;
        for (uint32_t m = 0; m < count && !inside; ++m)
            inside = Contains(monitors[m], x, y);
        if (inside)
            continue;
        ZET_LOG_DEBUG(gOverlap, "Sharing window: Window point(%d) %d-%d is outside the screen area", i, x, y);
        for (uint32_t m = 0; m < count; ++m)
            ZET_LOG_DEBUG(gOverlap, "Monitor (%d) rectangle %d-%d-%d-%d", (int)m, monitors[m].left, monitors[m].top,
                          monitors[m].right, monitors[m].bottom);
        return true;
    }
    return false;
}

// localtime_r writes into a local structure, so other threads converting times do not interfere.
// The last field is the millisecond part: a wall time of 1234567890123456789 ns gives 123.
void LocalTime(char (&text)[64]) {
    ZetTime wall = ZetTimeGetCurrentWallTime();
    time_t seconds = (time_t)(wall / 1000000000);
    struct tm parts;
    localtime_r(&seconds, &parts);
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, (int)(wall / 1000000 % 1000));
}

// Collects the covered parts (relative to the window's top-left corner); clears
// drawCursor when the cursor lies on a window above. Covered, or off screen.
bool IsCovered(ZetScreen *screen, ZetScreenWindow shared, const ZetScreenWindowInfo &info,
               const ZetScreenCursor &cursor, bool *drawCursor, std::vector<ZetRect> *covered) {
    covered->clear();
    std::vector<ZetScreenWindow> windows(ZET_SCREEN_MAX_WINDOWS);
    uint32_t count = screen->ops->stacking(screen->context, windows.data(), ZET_SCREEN_MAX_WINDOWS);
    // The list runs from the top down, so the walk ends at the shared window: what lies below
    // cannot cover it. If the shared window is not in the list, each listed window is examined.
    for (uint32_t i = 0; i < count && windows[i] != shared; ++i) {
        ZetScreenWindowInfo other;
        if (!screen->ops->windowInfo(screen->context, windows[i], &other))
            continue;
        // Panels do not count against a maximized window. This comes before the cursor test, so
        // the cursor is still drawn while it is over such a panel.
        if (info.maximized && other.type == ZET_SCREEN_WINDOW_DOCK)
            continue;
        // Tested before the overlap and the exemptions, so a window that does not count as
        // covering still hides the cursor when it lies under it.
        if (Contains(other.rect, cursor.x, cursor.y))
            *drawCursor = false;
        ZetRect part;
        ZetRectIntersect(&info.rect, &other.rect, &part);
        // Both sides of the overlap must exceed the slack, so a thin strip along an edge is
        // ignored. A window whose parent is the shared one belongs to it and does not cover it.
        if (part.right - part.left <= ZET_WINDOW_CAPTURER_OVERLAP_SLACK ||
            part.bottom - part.top <= ZET_WINDOW_CAPTURER_OVERLAP_SLACK || other.parent == shared)
            continue;
        char description[2 * ZET_SCREEN_MAX_TEXT + 32];
        ZetWindowCapturerDescribeWindow(screen, windows[i], description, sizeof description);
        char now[64];
        LocalTime(now);
        ZET_LOG_DEBUG(gOverlap, "%s\t%s, Intersection: %d - %d - %d - %d window style = %x & window exstyle = %x", now,
                      description, part.left, part.top, part.right, part.bottom, other.type, other.above);
        char title[ZET_SCREEN_MAX_TEXT] = "<unknown>", process[ZET_SCREEN_MAX_TEXT] = "<unknown>";
        screen->ops->title(screen->context, windows[i], title, sizeof title);
        // Stays false when the process name cannot be read, so an unknown window counts as
        // covering. Names must match exactly, including case.
        bool exempt = false;
        if (screen->ops->processName(screen->context, windows[i], process, sizeof process))
            for (const char *name : kExemptProcesses)
                exempt = exempt || strcmp(process, name) == 0;
        if (exempt) {
            ZET_LOG_DEBUG(gOverlap,
                          "Overlapped window %s found. Process Name = %s window style = %x & window exstyle = %x is "
                          "found in exempted list",
                          title, process, other.type, other.above);
            continue;
        }
        // Both properties are needed: a toolbar that is not kept above, or another kind of window
        // that is, still covers.
        if (other.above && other.type == ZET_SCREEN_WINDOW_TOOLBAR) {
            ZET_LOG_DEBUG(gOverlap,
                          "Topmost floating toolbar window %s is found. Process Name = %s window style = %x & window "
                          "exstyle = %x",
                          title, process, other.type, other.above);
            continue;
        }
        // With the window at 100, 50 and an overlap from 150, 80 to 250, 120, the entry is 50, 30,
        // 150, 70. Being cut to the window's rectangle, it fits inside the image, which Hatch
        // depends on.
        covered->push_back({part.left - info.rect.left, part.top - info.rect.top, part.right - info.rect.left,
                            part.bottom - info.rect.top});
    }
    // A window that is off screen but not overlapped returns true with an empty list, so Hatch
    // then changes nothing.
    return !covered->empty() || IsOffScreen(screen, info);
}

// Hatches the covered parts and frames their union one pixel wide.
void Hatch(uint8_t *bgra, int32_t width, int32_t height, const std::vector<ZetRect> &covered) {
    // One byte per pixel, so overlapping parts merge into one area and no frame is drawn where
    // they meet. The rectangles must lie within width and height, because the memset does not
    // check.
    std::vector<uint8_t> mask((size_t)width * (size_t)height, 0);
    for (const ZetRect &r : covered)
        for (int32_t y = r.top; y < r.bottom; ++y)
            memset(&mask[(size_t)y * (size_t)width + (size_t)r.left], 1, (size_t)(r.right - r.left));
    // Pixels beyond the image count as uncovered, so a part that reaches the image border gets its
    // frame there too.
    auto in = [&](int32_t x, int32_t y) {
        return x >= 0 && y >= 0 && x < width && y < height && mask[(size_t)y * (size_t)width + (size_t)x] != 0;
    };
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            if (!in(x, y))
                continue;
            const bool edge = !in(x - 1, y) || !in(x + 1, y) || !in(x, y - 1) || !in(x, y + 1);
            // Draws diagonal lines eight pixels apart: (3, 4) and (4, 3) add up to 7 and get the
            // line colour, (0, 0) gets the background. The sum uses image coordinates, so the
            // lines run on across neighbouring parts.
            const uint32_t colour = edge ? kFrameColour : (x + y) % 8 == 7 ? kHatchColour : kHatchBackground;
            memcpy(bgra + ((size_t)y * (size_t)width + (size_t)x) * 4, &colour, 4);
        }
}

// The covered road: the window's own picture, else the screen with the covered parts hatched.
bool CoveredImage(ZetWindowCapturer *capturer, const ZetRect &rect, const std::vector<ZetRect> &covered) {
    // Needs capturer->image to hold width * height * 4 bytes, which Capture sees to before
    // calling.
    ZetScreen *screen = capturer->screen;
    const int32_t width = rect.right - rect.left, height = rect.bottom - rect.top;
    if ((capturer->flags & ZET_WINDOW_CAPTURER_ALWAYS_HATCH) == 0) {
        // Asks for the window's own content, which needs no hatching. When that fails, the grab
        // below overwrites whatever is in the image.
        if (screen->ops->windowPicture(screen->context, capturer->window, (uint32_t)width, (uint32_t)height,
                                       capturer->image))
            return true;
        ZET_LOG_WARNING(gWindowCapturerCategory, "getCoveredWindow: PrnitWindow() returned 0");
    }
    if (!screen->ops->grab(screen->context, &rect, capturer->image))
        return false;
    // The grab copies what is on the screen, so it contains the content of the windows on top. The
    // hatch must be drawn before the image is handed on, or that content would be shared.
    Hatch(capturer->image, width, height, covered);
    return true;
}

// One capture; true when the image holds a frame.
bool Capture(ZetWindowCapturer *capturer, std::vector<ZetRect> *covered) {
    // Runs on the capture thread. False means there is no frame this time, and the thread simply
    // tries again at its next turn. A pause and a return from it each use up a turn without a
    // frame.
    ZetScreen *screen = capturer->screen;
    ZetScreenWindowInfo info;
    if (!screen->ops->windowInfo(screen->context, capturer->window, &info)) {
        // Raised before the lock is taken, because RaiseEvent locks the same mutex and the
        // callback must run without it.
        RaiseEvent(capturer, 1, 0, 0);
        ZetConditionMutexHold hold(&capturer->mutex);
        // The window is gone, so the capture ends itself. CLOSING becomes STOPPED at the thread's
        // next turn, which is what allows a new start. If a stop came during the event, the state
        // is CLOSING already and stays so.
        if (capturer->state == ZET_WINDOW_CAPTURER_CAPTURING || capturer->state == ZET_WINDOW_CAPTURER_PAUSED)
            capturer->state = ZET_WINDOW_CAPTURER_CLOSING;
        capturer->window = 0;
        return false;
    }
    // An unmapped window gives no frame and no event. One that is mapped but hidden by something
    // else is reported in the log and captured all the same.
    if (!info.viewable) {
        if (!info.mapped)
            return false;
        WarnHiddenAncestor(capturer, info);
    }
    const int32_t state = ReadState(capturer);
    if (state == ZET_WINDOW_CAPTURER_PAUSED) {
        if (info.minimized)
            return false;
        RaiseEvent(capturer, 3, 0, 0);
        // The picture follows at the next turn, after the receiver has heard that the window is
        // back.
        MoveState(capturer, ZET_WINDOW_CAPTURER_PAUSED, ZET_WINDOW_CAPTURER_CAPTURING);
        return false;
    }
    if (info.minimized) {
        RaiseEvent(capturer, 2, 0, 0);
        MoveState(capturer, ZET_WINDOW_CAPTURER_CAPTURING, ZET_WINDOW_CAPTURER_PAUSED);
        return false;
    }
    const ZetRect rect = info.rect;
    const int32_t width = rect.right - rect.left, height = rect.bottom - rect.top;
    // An empty rectangle has no pixels to capture. It also must not reach the comparison below,
    // where an empty rectangle stands for "no image yet".
    if (width <= 0 || height <= 0)
        return false;
    // Position counts too, so moving a window without resizing it also gets a new buffer and an
    // event 0. The start value 1, 1, 1, 1 is empty and thus differs from any rectangle that gets
    // this far.
    if (!SameRect(rect, capturer->previousRect)) {
        ZetAllocatorDeallocate(capturer->allocator, capturer->image, capturer->imageSize);
        capturer->imageSize = (ZetSizeT)width * (ZetSizeT)height * 4;
        capturer->image = static_cast<uint8_t *>(ZetAllocatorAllocate(capturer->allocator, capturer->imageSize));
        // Goes back to the empty rectangle so that the next turn tries the allocation again. The
        // size is cleared to match the null image.
        if (capturer->image == nullptr) {
            capturer->imageSize = 0;
            capturer->previousRect = {1, 1, 1, 1};
            return false;
        }
        // Sent before the first frame with the new rectangle, so the receiver can prepare for its
        // size.
        RaiseEvent(capturer, 0, (uint32_t)width, (uint32_t)height);
        capturer->previousRect = rect;
    }
    ZetScreenCursor cursor;
    // Not knowing the cursor does not stop the capture; the frame just goes out without one.
    if (!screen->ops->cursor(screen->context, &cursor))
        cursor.visible = ZET_FALSE;
    bool drawCursor = true;
    const bool isCovered = IsCovered(screen, capturer->window, info, cursor, &drawCursor, covered);
    // The covered road is used for one more frame after the cover has gone. If the window was
    // covered in the last frame and is free now, this frame still comes from CoveredImage, with an
    // empty list, and the next from the plain grab.
    const bool ok = isCovered || capturer->previouslyCovered ? CoveredImage(capturer, rect, *covered)
                                                             : screen->ops->grab(screen->context, &rect, capturer->image);
    capturer->previouslyCovered = isCovered;
    if (!ok) {
        char description[2 * ZET_SCREEN_MAX_TEXT + 32];
        ZetWindowCapturerDescribeWindow(screen, capturer->window, description, sizeof description);
        ZET_LOG_WARNING(gWindowCapturerCategory, "Failed to get bitmap for window %s (%ux%u+%d+%d)", description,
                        (unsigned)width, (unsigned)height, rect.left, rect.top);
        return false;
    }
    // Tests the cursor's hot spot, not its picture: a cursor pointing just outside the window is
    // not drawn, even if part of its image reaches in.
    if (drawCursor && (capturer->flags & ZET_WINDOW_CAPTURER_DRAW_CURSOR) != 0 && Contains(rect, cursor.x, cursor.y))
        ZetWindowCapturerImageWithCursor(capturer->image, &rect, &cursor);
    return true;
}

// Reads the state again, because a stop or a pause may have come during the capture. The callback
// runs unlocked on this thread, so a slow receiver delays the next frame.
void WindowCapturerDeliver(ZetWindowCapturer *capturer, ZetTime deadline) {
    ZetWindowCapturerSampleCallback callback;
    void *userData;
    int32_t state;
    {
        ZetConditionMutexHold hold(&capturer->mutex);
        callback = capturer->sampleCallback;
        userData = capturer->userData;
        state = capturer->state;
    }
    if (callback == nullptr || state != ZET_WINDOW_CAPTURER_CAPTURING)
        return;
    ZetMediaFormat format;
    ZetMediaFormatConstructFromString(&format, "ARGB");
    // Takes its size from previousRect, which Capture has just matched to the image. The frame is
    // destructed right after the callback, so the receiver cannot keep the pointer.
    ZetVideoFrame frame;
    if (ZetVideoFrameConstructFromBuffer(&frame, capturer->image, (uint32_t)capturer->imageSize, &format,
                                         capturer->previousRect.right - capturer->previousRect.left,
                                         capturer->previousRect.bottom - capturer->previousRect.top, 1, 1, deadline,
                                         ZetTimeGetCurrentWallTime(), capturer->allocator) == nullptr)
        return;
    ZET_LOG_DEBUG(gWindowCapturerCategory, "Window capturer callback called");
    callback(capturer, &frame, userData);
    ZetVideoFrameDestruct(&frame);
}

// Lives from construction to destruction and outlasts many starts and stops. It alone turns
// CLOSING into STOPPED, so whoever waits for STOPPED knows that no capture or callback is still
// running.
int32_t WindowCapturerCaptureThread(ZetThread *, void *argument) {
    auto *capturer = static_cast<ZetWindowCapturer *>(argument);
    std::vector<ZetRect> covered;
    for (;;) {
        const ZetTime now = ZetTimeGetCurrentMonotonicTime();
        int64_t interval;
        {
            ZetConditionMutexHold hold(&capturer->mutex);
            // Checked before the state, so that a capturer being destructed leaves the loop even
            // though it is stopped.
            if (!capturer->alive)
                break;
            if (capturer->state == ZET_WINDOW_CAPTURER_CLOSING) {
                capturer->state = ZET_WINDOW_CAPTURER_STOPPED;
                ZetConditionNotify(&capturer->stopCondition);
            }
            if (capturer->state == ZET_WINDOW_CAPTURER_STOPPED) {
                // Releases the mutex while it waits. The jump back checks alive and the state
                // again, which covers a wake-up without cause, and reads the clock again, since
                // the old time would put the first deadline in the past.
                ZetConditionWait(&capturer->startCondition);
                continue;
            }
            interval = capturer->frameInterval;
        }
        // Counted from the start of the turn, so the work does not add to the interval: at
        // 333333333 ns, a capture of 50 ms leaves about 283 ms to sleep.
        const ZetTime deadline = now + interval;
        if (Capture(capturer, &covered))
            WindowCapturerDeliver(capturer, deadline);
        ZetThreadSleepUntil(deadline);
    }
    // The thread allocates the image and frees it too, so the buffer needs no lock.
    ZetAllocatorDeallocate(capturer->allocator, capturer->image, capturer->imageSize);
    capturer->image = nullptr;
    capturer->imageSize = 0;
    return 0;
}

ZetBool WindowCapturerCategoryInitialize(void) {
    gWindowCapturerCategory = ZetLogRegisterCategory("ZetWindowCapturer", "Window Capturer Logging");
    gOverlap = ZetLogRegisterCategory("ZetWindowOverlap", "Window overlap Logging");
    return gWindowCapturerCategory != ZET_LOG_CATEGORY_INVALID && gOverlap != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE
                                                                                                       : ZET_FALSE;
}
void WindowCapturerCategoryUninitialize(void) { gWindowCapturerCategory = gOverlap = ZET_LOG_CATEGORY_INVALID; }

constexpr ZetInitTableEntry kWindowCapturerRows[] = {
    {ZetOsInitialize, ZetOsUninitialize},
    {WindowCapturerCategoryInitialize, WindowCapturerCategoryUninitialize},
};

} // namespace

ZetWindowCapturer *ZetWindowCapturerConstruct(ZetWindowCapturer *capturer, ZetAllocator *allocator,
                                              ZetScreen *screen) {
    // The fields are filled in before the thread starts, because it reads the state at once. It
    // finds STOPPED and waits for the first start.
    capturer->allocator = allocator;
    // Null selects the shared screen. The pointer is kept, so a screen passed in has to outlive
    // the capturer.
    capturer->screen = screen != nullptr ? screen : ZetScreenGet();
    capturer->state = ZET_WINDOW_CAPTURER_STOPPED;
    capturer->alive = ZET_TRUE;
    capturer->window = 0;
    // About three frames a second; ZetWindowCapturerStart replaces it.
    capturer->frameInterval = 333333333;
    capturer->sampleCallback = nullptr;
    capturer->windowEventCallback = nullptr;
    capturer->flags = 0;
    capturer->userData = nullptr;
    capturer->previousRect = {1, 1, 1, 1};
    capturer->previouslyCovered = ZET_FALSE;
    capturer->image = nullptr;
    capturer->imageSize = 0;
    ZetConditionMutexConstruct(&capturer->mutex);
    ZetConditionConstruct(&capturer->startCondition, &capturer->mutex);
    ZetConditionConstruct(&capturer->stopCondition, &capturer->mutex);
    if (ZetThreadConstruct(&capturer->thread, "ZetWindowCapturer", 0, 0, WindowCapturerCaptureThread, capturer) ==
            nullptr ||
        !ZetThreadStart(&capturer->thread)) {
        ZET_LOG_DEBUG(gWindowCapturerCategory, "ZetWindowCapturerConstruct_ failed");
        ZetConditionDestruct(&capturer->stopCondition);
        ZetConditionDestruct(&capturer->startCondition);
        ZetConditionMutexDestruct(&capturer->mutex);
        return nullptr;
    }
    return capturer;
}

ZetBool ZetWindowCapturerStart(ZetWindowCapturer *capturer, const ZetScreenWindow *window,
                               ZetWindowCapturerSampleCallback sampleCallback,
                               ZetWindowCapturerEventCallback windowEventCallback, uint32_t flags,
                               int64_t frameInterval, void *userData) {
    // Polls without holding the lock, because the capture thread needs it to finish closing. This
    // covers a window that vanished just before, where nobody waits on stopCondition.
    while (ReadState(capturer) == ZET_WINDOW_CAPTURER_CLOSING) {
        ZetThreadSleep(100000000);
        ZET_LOG_DEBUG(gWindowCapturerCategory, "Closing state, polling for close state.");
    }
    ZetConditionMutexHold hold(&capturer->mutex);
    // On a capturer that is already capturing or paused the arguments are ignored and the result
    // is still ZET_TRUE; changing the window takes a stop first.
    if (capturer->state == ZET_WINDOW_CAPTURER_STOPPED) {
        capturer->window = *window;
        capturer->sampleCallback = sampleCallback;
        capturer->windowEventCallback = windowEventCallback;
        capturer->flags = flags;
        capturer->userData = userData;
        capturer->frameInterval = frameInterval;
        capturer->state = ZET_WINDOW_CAPTURER_CAPTURING;
        // The settings and the state change under one lock, so the thread wakes to a complete set.
        ZetConditionNotify(&capturer->startCondition);
    }
    return ZET_TRUE;
}

// Returns once the capture thread has acknowledged, so no sample callback runs after it. It can
// take the rest of a frame interval, as the thread may be asleep. Calling it from a callback would
// block for good, because that thread is the one to acknowledge. A call while already closing
// returns without waiting.
void ZetWindowCapturerStop(ZetWindowCapturer *capturer) {
    ZetConditionMutexHold hold(&capturer->mutex);
    if (capturer->state == ZET_WINDOW_CAPTURER_STOPPED || capturer->state == ZET_WINDOW_CAPTURER_CLOSING)
        return;
    // Keeps a frame captured meanwhile from being delivered; a callback that is already running
    // finishes. The event callback stays set, so an event can still arrive during the wait.
    capturer->sampleCallback = nullptr;
    capturer->state = ZET_WINDOW_CAPTURER_CLOSING;
    while (capturer->state == ZET_WINDOW_CAPTURER_CLOSING)
        ZetConditionWait(&capturer->stopCondition);
}

void ZetWindowCapturerDestruct(ZetWindowCapturer *capturer) {
    ZetWindowCapturerStop(capturer);
    {
        ZetConditionMutexHold hold(&capturer->mutex);
        capturer->alive = ZET_FALSE;
        // After the stop the thread sits in its wait for a start and would not look at alive
        // without being woken.
        ZetConditionNotify(&capturer->startCondition);
    }
    ZetThreadDestruct(&capturer->thread);
    ZetConditionDestruct(&capturer->stopCondition);
    ZetConditionDestruct(&capturer->startCondition);
    ZetConditionMutexDestruct(&capturer->mutex);
}

void ZetWindowCapturerDescribeWindow(ZetScreen *screen, ZetScreenWindow window, char *text, uint32_t size) {
    char title[ZET_SCREEN_MAX_TEXT] = "<unknown>", process[ZET_SCREEN_MAX_TEXT] = "<unknown>";
    // The text is written again on failure, in case the call left something in the buffer. With
    // both texts at full length, the callers' 32 extra bytes leave room for the fixed words.
    if (!screen->ops->title(screen->context, window, title, sizeof title))
        snprintf(title, sizeof title, "<unknown>");
    if (!screen->ops->processName(screen->context, window, process, sizeof process))
        snprintf(process, sizeof process, "<unknown>");
    snprintf(text, size, "window %s, process %s", title, process);
}

void ZetWindowCapturerOverlayCursor(uint8_t *bgra, const ZetRect *capture, int32_t cursorLeft, int32_t cursorTop,
                                    const uint32_t *andImage, const uint32_t *xorImage, uint32_t width,
                                    uint32_t height) {
    // The pixels come from two images stored bottom row first: the screen pixel is ANDed with one,
    // then XORed with the other. AND of ones with XOR zero keeps the pixel, AND zero replaces it,
    // and ones in both invert it.
    const ZetRect cursorRect{cursorLeft, cursorTop, cursorLeft + (int32_t)width, cursorTop + (int32_t)height};
    ZetRect part;
    // Clipping to the capture keeps the indexes below inside both the cursor's images and the
    // frame when the cursor hangs over an edge.
    ZetRectIntersect(&cursorRect, capture, &part);
    const int32_t captureWidth = capture->right - capture->left;
    for (int32_t y = part.top; y < part.bottom; ++y) {
        // Turns the row around: for a cursor 32 high, its top line is row 31 of the images.
        const size_t sourceRow = height - 1 - (size_t)(y - cursorTop);
        for (int32_t x = part.left; x < part.right; ++x) {
            const size_t source = sourceRow * width + (size_t)(x - cursorLeft);
            uint8_t andBytes[4], xorBytes[4];
            memcpy(andBytes, &andImage[source], 4);
            memcpy(xorBytes, &xorImage[source], 4);
            uint8_t *pixel =
                bgra + ((size_t)(y - capture->top) * (size_t)captureWidth + (size_t)(x - capture->left)) * 4;
            for (int b = 0; b < 4; ++b)
                pixel[b] = (uint8_t)((andBytes[b] & pixel[b]) ^ xorBytes[b]);
        }
    }
}

void ZetWindowCapturerImageWithCursor(uint8_t *bgra, const ZetRect *capture, const ZetScreenCursor *cursor) {
    // An invisible, empty or oversized cursor leaves the frame as it is. The size check also
    // bounds the reads from cursor->argb below.
    if (!cursor->visible || cursor->width == 0 || cursor->height == 0 || cursor->width > ZET_SCREEN_MAX_CURSOR ||
        cursor->height > ZET_SCREEN_MAX_CURSOR)
        return;
    const uint32_t w = cursor->width, h = cursor->height;
    std::vector<uint32_t> andImage((size_t)w * h), xorImage((size_t)w * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t argb = cursor->argb[(size_t)y * w + x];
            // Stores the rows bottom first, because ZetWindowCapturerOverlayCursor reads them that
            // way.
            const size_t at = (size_t)(h - 1 - y) * w + x;
            // The two-image form knows no partial transparency, so alpha is cut at the middle: 127
            // leaves the screen pixel alone, 128 replaces it completely.
            const bool opaque = (argb >> 24) >= 128;
            andImage[at] = opaque ? 0 : 0xFFFFFFFFu;
            xorImage[at] = opaque ? argb : 0;
        }
    // The position is that of the hot spot, so its offset is taken off to find the picture's
    // corner: x 500 with a hot spot at 4 starts at 496.
    ZetWindowCapturerOverlayCursor(bgra, capture, cursor->x - cursor->hotX, cursor->y - cursor->hotY,
                                   andImage.data(), xorImage.data(), w, h);
}

// Shares its rows and its counter with ZetWindowCapturerUninitialize, so the calls have to be
// balanced. The log categories used throughout are registered here, which makes this the first
// call to make.
ZetBool ZetWindowCapturerInitialize(void) {
    return ZetInitTableInitializeCounted(
        kWindowCapturerRows, sizeof kWindowCapturerRows / sizeof kWindowCapturerRows[0], &gWindowCapturerCounter);
}

void ZetWindowCapturerUninitialize(void) {
    ZetInitTableUninitializeCounted(kWindowCapturerRows, sizeof kWindowCapturerRows / sizeof kWindowCapturerRows[0],
                                    &gWindowCapturerCounter);
}
