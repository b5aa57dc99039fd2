// The desktop capturer: start, stop and the capture thread. The image buffer
// lives for one start; the callback runs on the capture thread with no lock held.
#include "devices/ZetDesktopCapturer.h"

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetTime.h"
#include "devices/ZetWindowCapturer.h"

namespace {

// Grabs one display at a steady interval on a thread of its own and hands the pictures to the
// callback given at start. Start fills in the callback, flags and rectangle under the lock and
// then creates the thread, which reads those fields without locking; they stay fixed until stop
// has joined it. The atomic running flag ends the loop, while state, under the lock, orders start
// and stop: stopped, capturing, stopping, stopped.
ZetLogCategory gDesktopCapturerCategory = ZET_LOG_CATEGORY_INVALID;
int32_t gDesktopCapturerCounter = 0;

int32_t CaptureThread(ZetThread *, void *argument) {
    auto *capturer = static_cast<ZetDesktopCapturer *>(argument);
    ZetScreen *screen = capturer->screen;
    const ZetRect rect = capturer->rect;
    const int32_t width = rect.right - rect.left, height = rect.bottom - rect.top;
    // Four bytes a pixel: 1920 by 1080 needs 8294400. A display index without a monitor leaves an
    // empty rectangle, so size is 0 and image stays null; the loop then logs a warning each round
    // and makes no callback.
    const ZetSizeT size = (ZetSizeT)width * (ZetSizeT)height * 4;
    auto *image = size > 0 ? static_cast<uint8_t *>(ZetAllocatorAllocate(capturer->allocator, size)) : nullptr;
    ZetMediaFormat format;
    ZetMediaFormatConstructFromString(&format, "ARGB");
    while (capturer->running.load()) {
        // Taken before the grab, so the time spent grabbing and in the callback counts towards the
        // interval: at 40 ms with 15 ms of work the sleep lasts 25 ms. The same value becomes the
        // frame's capture time.
        const ZetTime deadline = ZetTimeGetCurrentMonotonicTime() + capturer->frameInterval;
        ZetScreenCursor cursor;
        if (!screen->ops->cursor(screen->context, &cursor))
            cursor.visible = ZET_FALSE;
        if (image == nullptr || !screen->ops->grab(screen->context, &rect, image)) {
            ZET_LOG_WARNING(gDesktopCapturerCategory, "Failed to get bitmap for desktop %u (%ux%u+%d+%d)",
                            capturer->displayIndex, (unsigned)width, (unsigned)height, rect.left, rect.top);
        } else {
            if ((capturer->flags & ZET_DESKTOP_CAPTURER_DRAW_CURSOR) != 0 && cursor.x >= rect.left &&
                cursor.x < rect.right && cursor.y >= rect.top && cursor.y < rect.bottom)
                ZetWindowCapturerImageWithCursor(image, &rect, &cursor);
            ZetVideoFrame frame;
            if (ZetVideoFrameConstructFromBuffer(&frame, image, (uint32_t)size, &format, width, height, 1, 1, deadline,
                                                 ZetTimeGetCurrentWallTime(), capturer->allocator) != nullptr) {
                capturer->sampleCallback(capturer, &frame, capturer->userData);
                // The frame ends here, so a callback must not keep its pointer.
                ZetVideoFrameDestruct(&frame);
            }
        }
        // The running flag is looked at again after this sleep, so a stop may wait for up to a
        // full interval besides the callback's time.
        ZetThreadSleepUntil(deadline);
    }
    if (image != nullptr)
        ZetAllocatorDeallocate(capturer->allocator, image, size);
    return 0;
}

ZetBool DesktopCapturerCategoryInitialize(void) {
    gDesktopCapturerCategory = ZetLogRegisterCategory("ZetDesktopCapturer", "Desktop Capturer Logging");
    return gDesktopCapturerCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}
void DesktopCapturerCategoryUninitialize(void) { gDesktopCapturerCategory = ZET_LOG_CATEGORY_INVALID; }

constexpr ZetInitTableEntry kDesktopCapturerRows[] = {
    {ZetOsInitialize, ZetOsUninitialize},
    {DesktopCapturerCategoryInitialize, DesktopCapturerCategoryUninitialize},
};

} // namespace

ZetDesktopCapturer *ZetDesktopCapturerConstruct(ZetDesktopCapturer *capturer, ZetAllocator *allocator,
                                                ZetScreen *screen) {
    capturer->allocator = allocator;
    new (&capturer->running) std::atomic<bool>(true);
    capturer->frameInterval = 333333333;
    capturer->sampleCallback = nullptr;
    capturer->flags = 0;
    capturer->displayIndex = 0;
    capturer->state = ZET_DESKTOP_CAPTURER_STOPPED;
    capturer->userData = nullptr;
    capturer->screen = screen != nullptr ? screen : ZetScreenGet();
    capturer->rect = {0, 0, 0, 0};
    ZetMutexConstruct(&capturer->lock);
    return capturer;
}

ZetBool ZetDesktopCapturerStart(ZetDesktopCapturer *capturer, uint32_t displayIndex,
                                ZetDesktopCapturerSampleCallback sampleCallback, uint32_t flags, int64_t frameInterval,
                                void *userData) {
    for (;;) {
        {
            // The guard ends with each poll, since the stop in progress needs the lock to set the
            // stopped state.
            ZetMutexGuard guard(&capturer->lock);
            if (capturer->state != ZET_DESKTOP_CAPTURER_STOPPING)
                break;
        }
        ZetThreadSleep(100000000);
        ZET_LOG_DEBUG(gDesktopCapturerCategory, "Closing state, polling for close state.");
    }
    ZetMutexGuard guard(&capturer->lock);
    // A running capturer counts as success, but it keeps its old callback, display and interval;
    // the new arguments are ignored.
    if (capturer->state != ZET_DESKTOP_CAPTURER_STOPPED)
        return ZET_TRUE;
    capturer->sampleCallback = sampleCallback;
    capturer->userData = userData;
    capturer->flags = flags;
    capturer->displayIndex = displayIndex;
    capturer->frameInterval = frameInterval;
    // Set before the thread exists: CaptureThread tests the flag on entry and would end at once on
    // false.
    capturer->running.store(true);
    ZetRect monitors[ZET_SCREEN_MAX_MONITORS];
    ZetScreen *screen = capturer->screen;
    const uint32_t count = screen->ops->monitors(screen->context, monitors, ZET_SCREEN_MAX_MONITORS);
    capturer->rect = displayIndex < count ? monitors[displayIndex] : ZetRect{0, 0, 0, 0};
    if (ZetThreadConstruct(&capturer->thread, "ZetDesktopCapturer", 0, 0, CaptureThread, capturer) == nullptr) {
        ZET_LOG_ERROR(gDesktopCapturerCategory, "CreateThread failed.");
        capturer->running.store(false);
        return ZET_FALSE;
    }
    // The thread object exists but never ran, so it is destructed here. The state is still
    // stopped, which lets a later start try again.
    if (!ZetThreadStart(&capturer->thread)) {
        ZET_LOG_ERROR(gDesktopCapturerCategory, "CreateThread failed.");
        capturer->running.store(false);
        ZetThreadDestruct(&capturer->thread);
        return ZET_FALSE;
    }
    capturer->state = ZET_DESKTOP_CAPTURER_CAPTURING;
    return ZET_TRUE;
}

void ZetDesktopCapturerStop(ZetDesktopCapturer *capturer) {
    {
        ZetMutexGuard guard(&capturer->lock);
        if (capturer->state != ZET_DESKTOP_CAPTURER_CAPTURING)
            return;
        capturer->running.store(false);
        capturer->state = ZET_DESKTOP_CAPTURER_STOPPING;
    }
    // Joined without the lock, so that a start arriving meanwhile can see the stopping state and
    // poll. The sample callback must not stop its own capturer: the thread would wait for itself.
    ZetThreadDestruct(&capturer->thread);
    ZetMutexGuard guard(&capturer->lock);
    // Cleared after the join, because the thread calls it without a null test.
    capturer->sampleCallback = nullptr;
    capturer->state = ZET_DESKTOP_CAPTURER_STOPPED;
}

void ZetDesktopCapturerDestruct(ZetDesktopCapturer *capturer) {
    // Stopping first ensures the capture thread has ended before the lock goes; a capturer already
    // stopped passes straight through.
    ZetDesktopCapturerStop(capturer);
    ZetMutexDestruct(&capturer->lock);
}

ZetBool ZetDesktopCapturerInitialize(void) {
    return ZetInitTableInitializeCounted(
        kDesktopCapturerRows, sizeof kDesktopCapturerRows / sizeof kDesktopCapturerRows[0], &gDesktopCapturerCounter);
}

void ZetDesktopCapturerUninitialize(void) {
    ZetInitTableUninitializeCounted(kDesktopCapturerRows, sizeof kDesktopCapturerRows / sizeof kDesktopCapturerRows[0],
                                    &gDesktopCapturerCounter);
}
