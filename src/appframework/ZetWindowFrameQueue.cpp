// A window's frame queue and its render thread: admission under the queue
// limits, the video rectangle's layout, the lip-sync hold, the smoothness delay
// and the draw through the window's renderer.
#include <algorithm>

#include "Os/ZetLog.h"
#include "Os/ZetNamedLogCategory.h"
#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetWindow.h"
#include "video/ZetVideoFormat.h"
#include "video/ZetVideoTemporalFilter.h"

namespace {

// Carries video frames from calling threads to a window's render thread. Callers build an entry,
// queue it under frameLock and release frameAvailable once; the render thread takes one count per
// pass and draws, discards or holds the frame at the front. A clear travels the same way, as an
// empty picture behind frames marked dropped. The waiting forms block on frameRendered, which is
// released for a waiting frame whether it is drawn, discarded or still queued at the stop. Queue,
// layout and current frame are shared under frameLock, while stop and the last draw result are
// atomics.
ZetNamedLogCategory gUiCategory("ZetUi");

constexpr ZetTime kMillisecond = 1000000;
// Applies whatever the render delay is; the window's own queueLimit refuses frames only while
// there is no delay.
constexpr ZetSizeT kHardQueueLimit = 16;
constexpr ZetTime kHoldSleep = 5 * kMillisecond;
constexpr ZetTime kSmoothnessSlack = 10 * kMillisecond;
constexpr ZetTime kSmoothnessMargin = 5 * kMillisecond;
constexpr ZetTime kSmoothnessPause = 1000 * kMillisecond;
// The frame rate sum in RenderOnce has this count built into its 120000, so the two must change
// together.
constexpr uint32_t kWindowFrameQueueReportEvery = 120;

const char *Name(const ZetWindow *window) { return ZetWindowGetName(window); }

// Where the video goes along one axis: centred when it fits or pan is off; after
// a size change by the alignment; otherwise the pan offset kept inside [slack, 0].
int32_t Offset(int32_t slack, bool pan, bool sizeChanged, int32_t alignment, int32_t offset) {
    // Slack is window size less video size, negative when the video overhangs. With pan off, a
    // slack of -200 gives -100, cropping both sides equally.
    if (!pan || slack >= 0)
        return slack / 2;
    if (sizeChanged)
        return alignment == 0 ? 0 : alignment == 1 ? slack / 2 : slack;
    // With a slack of -200, an offset of -250 becomes -200 and one of 30 becomes 0, so no gap
    // opens at either edge.
    return std::clamp(offset, slack, 0);
}

// The video rectangle for an image iw x ih of aspect n / d; true when the display
// size changed, so that sizing modes 2 and 3 apply it to the window. Frame lock held.
bool Layout(ZetWindow *window, uint32_t iw, uint32_t ih, uint32_t n, uint32_t d) {
    // Only the width is stretched by the pixel aspect: 704 wide at 12 / 11 shows as 768. The
    // product is taken in 64 bits so it cannot overflow, and a zero denominator gives width 0,
    // which leaves the old layout alone.
    uint32_t w = d != 0 ? (uint32_t)((uint64_t)iw * n / d) : 0;
    uint32_t h = ih;
    if (w == 0 || h == 0)
        return false;
    const ZetRect &k = window->clientRect;
    int32_t cw = k.right - k.left;
    int32_t ch = k.bottom - k.top;
    bool sizeChanged = false;
    ZetRect r = window->videoRect;
    // The rectangle's size is worked out again only for a new display size or after layoutValid
    // was cleared; otherwise the old size is kept and just the position below is refreshed. A
    // cleared layoutValid therefore also counts as a size change.
    if (!window->layoutValid || w != window->videoDisplayWidth || h != window->videoDisplayHeight) {
        window->videoDisplayWidth = w;
        window->videoDisplayHeight = h;
        switch (window->scaleMode) {
        case ZET_WINDOW_SCALE_NATIVE:
            r = ZetRect{0, 0, (int32_t)w, (int32_t)h};
            break;
        case ZET_WINDOW_SCALE_INTEGER: {
            // The largest whole factor that fits both ways: 320 x 240 in a 1000 x 700 client area
            // gives min(3, 2) = 2, so 640 x 480. A negative client size is taken as 0 before the
            // unsigned division.
            uint32_t factor = std::min((uint32_t)std::max(cw, 0) / w, (uint32_t)std::max(ch, 0) / h);
            // A video larger than the window stays at its own size and overhangs instead of
            // shrinking to nothing.
            if (factor == 0)
                factor = 1;
            r = ZetRect{0, 0, (int32_t)(factor * w), (int32_t)(factor * h)};
            break;
        }
        default:
            r = k;
            ZetRectFitAspect(&r, w, h, window->scaleMode == ZET_WINDOW_SCALE_FIT ? ZET_TRUE : ZET_FALSE);
            break;
        }
        window->layoutValid = 1;
        sizeChanged = true;
    }
    // Only the size of r matters from here on; its position is replaced by the offsets, which are
    // relative to the client area's corner.
    int32_t rw = r.right - r.left;
    int32_t rh = r.bottom - r.top;
    int32_t dx = cw - rw;
    int32_t dy = ch - rh;
    window->videoLargerThanWindow = dx < 0 || dy < 0 ? 1 : 0;
    bool pan = window->panEnabled != 0;
    int32_t x = Offset(dx, pan, sizeChanged, window->horizontalAlignment, window->pan.x.load());
    int32_t y = Offset(dy, pan, sizeChanged, window->verticalAlignment, window->pan.y.load());
    // The offsets really used are stored back, so a pan request beyond the edge does not linger
    // and the next layout starts from the visible position.
    window->pan.x.store(x);
    window->pan.y.store(y);
    window->videoRect = ZetRect{x, y, x + rw, y + rh};
    return sizeChanged;
}

// The image of a handed-in frame, sharing its planes when it is 4:2:0 already.
bool ImageOf(const ZetVideoFrame *frame, ZetYuv420Image *image, ZetAllocator *allocator) {
    // A payload in this format is taken to be a ZetYuv420Image and copied as one; other formats go
    // through the converting constructor. On true the caller owns the image and must destruct it.
    ZetMediaFormat i420;
    ZetMediaFormatConstructFromString(&i420, "*420");
    if (ZetMediaFormatEqual(&frame->head.format, &i420))
        return ZetYuv420ImageConstructCopy(image, static_cast<const ZetYuv420Image *>(ZetVideoFrameGetPayload(frame))) !=
               nullptr;
    return ZetYuv420ImageConstructUsingMediaFormat(image, &frame->head.format, ZetVideoFrameGetPayload(frame), 0,
                                                   frame->width, frame->height, nullptr, allocator) != nullptr;
}

// The queue limits, logged; frame lock held.
bool Admissible(ZetWindow *window) {
    // With a queueLimit of 3 and no delay, a fourth frame is refused. With a delay the queue may
    // grow to 16, since held frames have to pile up to make the delay.
    ZetSizeT queued = ZetDeque_ZetWindowFrameSize(&window->frames);
    if (window->renderDelay == 0 && queued >= window->queueLimit) {
        ZET_LOG_DEBUG(gUiCategory.Get(), "Dropping frame for (%s) due to queue limit of %lu. Delay is %dms.",
                      Name(window), (unsigned long)window->queueLimit, 0);
        return false;
    }
    if (queued >= kHardQueueLimit) {
        ZET_LOG_DEBUG(gUiCategory.Get(), "Dropping frame for (%s) due to queue limit of %d. Delay is %dms.",
                      Name(window), (int)kHardQueueLimit, (int)window->renderDelay);
        return false;
    }
    return true;
}

// Admission of a frame (null: the current one again); rect null keeps the
// layout, else the frame is drawn into it and the current frame stays.
bool Admit(ZetWindow *window, const ZetVideoFrame *frame, const ZetRect *rect, uint8_t wait) {
    // An early way out that saves the image work; the check that counts is the one under the lock.
    if (window->stop.load())
        return false;
    ZetWindowFrame entry;
    // The image is prepared before frameLock is taken, so a conversion does not hold up the render
    // thread.
    if (frame != nullptr) {
        ZetYuv420Image image;
        if (!ImageOf(frame, &image, window->allocator))
            return false;
        bool built = ZetWindowFrameConstruct(&entry, &image, frame->captureTime, frame->aspectNumerator,
                                             frame->aspectDenominator, wait) != nullptr;
        // The entry has its own hold on the image by now, so the local one is given up whether or
        // not the entry was built.
        ZetYuv420ImageDestruct(&image);
        if (!built)
            return false;
    }
    bool applySize = false;
    {
        ZetMutexGuard guard(&window->frameLock);
        // Checked again under the lock: the render thread sweeps waiters once it has stopped.
        bool admitted = !window->stop.load() && Admissible(window);
        if (admitted && frame == nullptr)
            admitted = ZetWindowFrameConstructCopy(&entry, &window->currentFrame) != nullptr;
        else if (!admitted && frame == nullptr)
            return false;
        if (admitted) {
            // A repeat is copied from the current frame along with that frame's flags, so both are
            // set afresh for this request.
            entry.wait = wait;
            entry.dropped = 0;
            admitted = ZetDeque_ZetWindowFramePushBack(&window->frames, &entry);
        }
        if (admitted && rect != nullptr) {
            // The caller's rectangle stands until the next ordinary admission, which must lay out
            // from scratch because layoutValid is cleared here.
            window->videoRect = *rect;
            window->layoutValid = 0;
        } else if (admitted) {
            // Kept so that a later call with a null frame can queue this picture again.
            ZetWindowFrameAssign(&window->currentFrame, &entry);
            applySize = Layout(window, ZetYuv420ImageGetWidth(&entry.image), ZetYuv420ImageGetHeight(&entry.image),
                               entry.aspectNumerator, entry.aspectDenominator);
        }
        ZetWindowFrameDestruct(&entry);
        if (!admitted)
            return false;
    }
    // Done after frameLock is released and before this frame's count is given to the render
    // thread.
    if (applySize)
        ZetWindowApplyVideoSize(window);
    // One count for each queued entry. The render loop depends on this match: a missing count
    // would leave a frame undrawn until another arrived.
    ZetSemaphoreRelease(&window->frameAvailable);
    return true;
}

// Replaces whatever is queued with an empty picture. It does not ask Admissible, so a clear gets
// in even when the queue is full.
bool QueueClear(ZetWindow *window, uint8_t wait) {
    if (window->stop.load())
        return false;
    {
        ZetMutexGuard guard(&window->frameLock);
        if (window->stop.load())
            return false;
        // Old frames are marked rather than removed because each still has its count in
        // frameAvailable; the render thread discards them one per count and answers their waiters.
        for (ZetSizeT i = 0; i < ZetDeque_ZetWindowFrameSize(&window->frames); i++)
            ZetDeque_ZetWindowFrameAt(&window->frames, i)->dropped = 1;
        ZetWindowFrame empty;
        if (ZetWindowFrameConstructDefault(&empty, window->allocator) == nullptr)
            return false;
        empty.wait = wait;
        bool pushed = ZetDeque_ZetWindowFramePushBack(&window->frames, &empty);
        ZetWindowFrameDestruct(&empty);
        if (!pushed)
            return false;
    }
    ZetSemaphoreRelease(&window->frameAvailable);
    return true;
}

// Runs one queueing form and, when admitted, waits until that frame is drawn.
template <typename Queue> int32_t AndWait(ZetWindow *window, Queue queue) {
    // One waiting caller at a time, so a release of frameRendered can only be meant for the caller
    // holding this lock. If the frame is refused there is no wait, and the value returned is that
    // of an earlier draw.
    ZetMutexGuard guard(&window->synchronousRenderLock);
    if (queue())
        ZetSemaphoreWait(&window->frameRendered, ZET_TIME_INFINITE);
    return window->lastDrawResult.load();
}

// A queued frame leaves undrawn: its waiter, if any, is answered all the same.
void Discard(ZetWindow *window) {
    // Needs frameLock held and a queue that is not empty. It leaves frameAvailable alone, so the
    // caller must have used up this frame's count or take it afterwards.
    ZetWindowFrame *head = ZetDeque_ZetWindowFrameFront(&window->frames);
    if (head->wait)
        ZetSemaphoreRelease(&window->frameRendered);
    ZetDeque_ZetWindowFramePopFront(&window->frames);
}

// Lives on the render thread's stack and is touched by no other thread, so it needs no lock.
struct RenderState {
    int64_t previousTimestamp = 0;
    ZetTime previousDraw = 0;
    uint32_t drawn = 0;
    ZetTime reportTime = 0;
};

// One semaphore count of the render loop.
void RenderOnce(ZetWindow *window, RenderState *state) {
    ZetWindowFrame frame;
    ZetRect rect;
    const ZetYuv420Image *image = nullptr;
    ZetSizeT queued = 0;
    uint32_t delay = 0;
    ZetWindowDrawResultCallback callback = nullptr;
    {
        ZetMutexGuard guard(&window->frameLock);
        queued = ZetDeque_ZetWindowFrameSize(&window->frames);
        // A count without a frame is harmless; the pass simply ends.
        if (queued == 0)
            return;
        if (ZetDeque_ZetWindowFrameFront(&window->frames)->dropped) {
            Discard(window);
            return;
        }
        delay = window->renderDelay;
        if (delay == 0) {
            // The limit may have been lowered, or a delay removed, since these frames came in.
            // With 5 queued and a limit of 2, the 3 oldest go.
            while (ZetDeque_ZetWindowFrameSize(&window->frames) > window->queueLimit) {
                Discard(window);
                // Takes the discarded frame's count without blocking. Otherwise the leftover
                // counts would wake the loop for frames that are gone.
                ZetSemaphoreWait(&window->frameAvailable, 0);
                ZET_LOG_DEBUG(gUiCategory.Get(), "Removing frame for (%s) due to queue limit. queue size is %d ",
                              Name(window), (int)queued);
            }
            // Happens when the limit is 0, as the loop above then empties the queue.
            if (ZetDeque_ZetWindowFrameEmpty(&window->frames))
                return;
        } else if ((int64_t)queued > (int64_t)kHardQueueLimit - (int64_t)window->queueLimit) {
            ZET_LOG_DEBUG(gUiCategory.Get(),
                          "Queue for (%s) is %d approaching the limit of %d with delay of %dms. Rendering now.",
                          Name(window), (int)queued, (int)kHardQueueLimit, (int)delay);
        } else {
            int64_t span = ZetDeque_ZetWindowFrameBack(&window->frames)->timestamp -
                           ZetDeque_ZetWindowFrameFront(&window->frames)->timestamp;
            // With a delay of 100 ms, frames captured at 0 and 60 ms are held; once one from 100
            // ms is queued, the span is no longer below the delay and the first is drawn.
            if (span > 0 && span < (int64_t)delay * kMillisecond) {
                // Held: the count goes back for the next look.
                ZetSemaphoreRelease(&window->frameAvailable);
                // The lock must go before the sleep, or callers could not queue the very frames
                // that end the hold.
                guard.Release();
                ZetThreadSleep(kHoldSleep);
                return;
            }
            ZET_LOG_DEBUG(gUiCategory.Get(), "Adding Lip Sync delay for (%s) of %dms. queue size is %d",
                          Name(window), (int)delay, (int)queued);
        }
        // The frame, rectangle and callback are copied out here so that the pause and the draw run
        // without frameLock. The rectangle is the window's present one, not one stored with the
        // frame.
        ZetWindowFrame *head = ZetDeque_ZetWindowFrameFront(&window->frames);
        if (ZetWindowFrameConstructCopy(&frame, head) == nullptr) {
            Discard(window);
            return;
        }
        ZetDeque_ZetWindowFramePopFront(&window->frames);
        rect = window->videoRect;
        callback = window->drawResultCallback;
        image = &frame.image;
        uint32_t width = ZetYuv420ImageGetWidth(&frame.image);
        uint32_t height = ZetYuv420ImageGetHeight(&frame.image);
        ZetYuv420Image *scratch = &window->workImages[0];
        ZetYuv420Image *sharpened = &window->workImages[1];
        if (window->sharpenLevel != 0 && !window->sharpenBypass && width != 0 && height != 0) {
            bool ready = ZetYuv420ImageGetWidth(scratch) == width && ZetYuv420ImageGetHeight(scratch) == height;
            // The work images are set up again only when the frame size changes. Assigning gives
            // them the size, and they are then made writable without copying pixels, since
            // sharpening fills them.
            if (!ready) {
                ready = ZetYuv420ImageAssign(scratch, &frame.image) != nullptr &&
                        ZetYuv420ImageAssign(sharpened, &frame.image) != nullptr &&
                        ZetYuv420ImageMakeWritableNoCopy(scratch) && ZetYuv420ImageMakeWritableNoCopy(sharpened);
            }
            // If sharpening fails, image still points at the frame's own picture and that is drawn
            // instead.
            if (ready && ZetYuv420ImageSharpen(&frame.image, ZetYuv420ImageGetYPlane(scratch), sharpened,
                                               (int32_t)window->sharpenLevel,
                                               window->allocator) == ZET_VIDEO_SHARPEN_OK)
                image = sharpened;
        }
    }
    ZetTime now = ZetTimeGetCurrentMonotonicTime();
    int64_t frameGap = frame.timestamp - state->previousTimestamp;
    ZetTime drawGap = now - state->previousDraw;
    int64_t slack = frameGap - drawGap;
    // Frames that arrive in a burst are spread out by their capture times. With captures 40 ms
    // apart and 15 ms since the last draw, the slack is 25 ms and the pause 20 ms. Gaps of a
    // second or more, as after a break in the video, are not evened out, which also bounds the
    // sleep.
    if (slack > kSmoothnessSlack && drawGap < kSmoothnessPause && frameGap < kSmoothnessPause) {
        ZetTime pause = slack - kSmoothnessMargin;
        ZET_LOG_DEBUG(gUiCategory.Get(), "Adding Smoothness delay for (%s) of %dms queue size is %d delay %dms)",
                      Name(window), (int)(pause / kMillisecond), (int)queued, (int)delay);
        ZetThreadSleep(pause);
        // Read again so that the next gap is measured from after the pause.
        now = ZetTimeGetCurrentMonotonicTime();
    }
    state->previousTimestamp = frame.timestamp;
    state->previousDraw = now;
    uint32_t width = ZetYuv420ImageGetWidth(image);
    uint32_t height = ZetYuv420ImageGetHeight(image);
    ZET_LOG_DEBUG(gUiCategory.Get(), "Rendering to window (%s) %p: image %ux%u: rect (%d,%d),(%ux%u)", Name(window),
                  (void *)window, width, height, rect.left, rect.top, (unsigned)(rect.right - rect.left),
                  (unsigned)(rect.bottom - rect.top));
    int32_t result = ZetDirectXRendererRenderImage(window->renderer, window, &rect, image);
    // Stored before frameRendered is released, so a woken waiter finds this draw's result.
    window->lastDrawResult.store(result);
    if (++state->drawn % kWindowFrameQueueReportEvery == 0) {
        // At least 1 ms, so the division below cannot be by zero. 120 frames in 4000 ms give
        // 120000 / 4000 = 30.
        ZetTime elapsed = std::max<ZetTime>((now - state->reportTime) / kMillisecond, 1);
        ZET_LOG_INFO(gUiCategory.Get(), "Rendered for (%s) FPS: %d TotalFrames: %d @ %ux%u", Name(window),
                     (int)(120000 / elapsed), (int)state->drawn, width, height);
        state->reportTime = now;
    }
    if (frame.wait)
        ZetSemaphoreRelease(&window->frameRendered);
    // Called on the render thread without frameLock, for any result other than 1, and after a
    // waiter has been released.
    if (result != 1 && callback != nullptr)
        callback(window, result);
    // Comes last because image may point into this frame until the draw and the report are done.
    ZetWindowFrameDestruct(&frame);
}

} // namespace

ZetWindowFrame *ZetWindowFrameConstruct(ZetWindowFrame *frame, const ZetYuv420Image *image, int64_t timestamp,
                                        uint32_t aspectNumerator, uint32_t aspectDenominator, uint8_t wait) {
    // The image comes first: when it cannot be shared, the other fields are left unset and the
    // frame must not be used.
    if (ZetYuv420ImageConstructCopy(&frame->image, image) == nullptr)
        return nullptr;
    frame->timestamp = timestamp;
    frame->aspectNumerator = aspectNumerator;
    frame->aspectDenominator = aspectDenominator;
    frame->wait = wait;
    frame->dropped = 0;
    return frame;
}

ZetWindowFrame *ZetWindowFrameConstructDefault(ZetWindowFrame *frame, ZetAllocator *allocator) {
    if (ZetYuv420ImageConstructDefault(&frame->image, allocator) == nullptr)
        return nullptr;
    frame->timestamp = 0;
    frame->aspectNumerator = frame->aspectDenominator = 1;
    frame->wait = frame->dropped = 0;
    return frame;
}

ZetWindowFrame *ZetWindowFrameConstructCopy(ZetWindowFrame *frame, const ZetWindowFrame *source) {
    if (ZetWindowFrameConstruct(frame, &source->image, source->timestamp, source->aspectNumerator,
                                source->aspectDenominator, source->wait) == nullptr)
        return nullptr;
    // The constructor above clears dropped, so the source's flag is put back here.
    frame->dropped = source->dropped;
    return frame;
}

ZetWindowFrame *ZetWindowFrameAssign(ZetWindowFrame *frame, const ZetWindowFrame *source) {
    if (frame == source)
        return frame;
    // Done before the other fields, so a failure returns with the old time, aspect and flags
    // unchanged.
    if (ZetYuv420ImageAssign(&frame->image, &source->image) == nullptr)
        return nullptr;
    frame->timestamp = source->timestamp;
    frame->aspectNumerator = source->aspectNumerator;
    frame->aspectDenominator = source->aspectDenominator;
    frame->wait = source->wait;
    frame->dropped = source->dropped;
    return frame;
}

void ZetWindowFrameDestruct(ZetWindowFrame *frame) { ZetYuv420ImageDestruct(&frame->image); }
ZetBool ZetWindowFrameEqual(const ZetWindowFrame *a, const ZetWindowFrame *b) { return a == b; }
ZetBool ZetWindowFrameLess(const ZetWindowFrame *a, const ZetWindowFrame *b) { return a < b; }
int64_t ZetWindowFrameGetTimestamp(const ZetWindowFrame *frame) { return frame->timestamp; }

void ZetWindowFrameGetAspect(const ZetWindowFrame *frame, uint32_t *numerator, uint32_t *denominator) {
    *numerator = frame->aspectNumerator;
    *denominator = frame->aspectDenominator;
}

ZetBool ZetWindowFrameIsDropped(const ZetWindowFrame *frame) { return frame->dropped ? ZET_TRUE : ZET_FALSE; }
void ZetWindowFrameSetDropped(ZetWindowFrame *frame, ZetBool dropped) { frame->dropped = dropped ? 1 : 0; }

ZetBool ZetWindowRenderVideoFrame(ZetWindow *window, const ZetVideoFrame *frame) {
    return Admit(window, frame, nullptr, 0) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetWindowRenderVideoFrameToRect(ZetWindow *window, const ZetVideoFrame *frame, const ZetRect *rect) {
    return Admit(window, frame, rect, 0) ? ZET_TRUE : ZET_FALSE;
}

void ZetWindowClear(ZetWindow *window) { QueueClear(window, 0); }

int32_t ZetWindowRenderVideoFrameAndWait(ZetWindow *window, const ZetVideoFrame *frame) {
    return AndWait(window, [&] { return Admit(window, frame, nullptr, 1); });
}

int32_t ZetWindowRenderVideoFrameToRectAndWait(ZetWindow *window, const ZetVideoFrame *frame, const ZetRect *rect) {
    return AndWait(window, [&] { return Admit(window, frame, rect, 1); });
}

int32_t ZetWindowClearAndWait(ZetWindow *window) {
    return AndWait(window, [&] { return QueueClear(window, 1); });
}

// Sets the hold used by RenderOnce and thins out a queue that is now too long. Frames already
// older than the new delay are only marked; the render thread removes them, one count each.
ZetBool ZetWindowSetRenderDelay(ZetWindow *window, uint32_t milliseconds) {
    ZetMutexGuard guard(&window->frameLock);
    window->renderDelay = milliseconds;
    ZetSizeT queued = ZetDeque_ZetWindowFrameSize(&window->frames);
    if (queued == 0)
        return ZET_TRUE;
    int64_t newest = ZetDeque_ZetWindowFrameBack(&window->frames)->timestamp;
    for (ZetSizeT i = 0; i < queued; i++) {
        ZetWindowFrame *entry = ZetDeque_ZetWindowFrameAt(&window->frames, i);
        // The queue is taken to run from oldest to newest, so the first frame within the delay
        // ends the search. For 100 ms and frames at 0, 50 and 200 ms, the first two are dropped
        // and the last stays.
        if (newest - entry->timestamp <= (int64_t)milliseconds * kMillisecond)
            break;
        entry->dropped = 1;
        ZET_LOG_DEBUG(gUiCategory.Get(), "Dropping frame for (%s) due to decreased delay of %dms.", Name(window),
                      (int)milliseconds);
    }
    return ZET_TRUE;
}

// The render thread's body. It sleeps whenever frameAvailable is at zero, so ending it takes both
// steps: stop set, then a release of that semaphore to wake it.
int32_t ZetWindowRender(ZetThread *, void *argument) {
    ZetWindow *window = static_cast<ZetWindow *>(argument);
    RenderState state;
    state.reportTime = ZetTimeGetCurrentMonotonicTime();
    ZetSemaphoreWait(&window->frameAvailable, ZET_TIME_INFINITE);
    while (!window->stop.load()) {
        RenderOnce(window, &state);
        ZetSemaphoreWait(&window->frameAvailable, ZET_TIME_INFINITE);
    }
    // Stopped: frames still queued are never drawn, and their waiters are answered.
    ZetMutexGuard guard(&window->frameLock);
    // Admission looks at stop under this same lock, so no waiter can join the queue after this
    // sweep. The entries themselves stay in the queue.
    for (ZetSizeT i = 0; i < ZetDeque_ZetWindowFrameSize(&window->frames); i++) {
        ZetWindowFrame *entry = ZetDeque_ZetWindowFrameAt(&window->frames, i);
        if (entry->wait) {
            // Cleared so that this waiter cannot be answered a second time.
            entry->wait = 0;
            ZetSemaphoreRelease(&window->frameRendered);
        }
    }
    return 0;
}
