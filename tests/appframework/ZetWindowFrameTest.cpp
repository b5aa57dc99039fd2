// A window's frame queue and render thread on the in-memory window system:
// admission limits, the lip-sync hold, a lowered delay, null frames, the video
// rectangle's layout and pan, the smoothness delay and answered waiters. Which
// frame was drawn is read from the render thread's log line, each test frame
// having a width of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetRandom.h"
#include "ZetInMemoryWindowsTest.h"
#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"

namespace {

// Capture times and the test clock count nanoseconds, so this is one millisecond.
constexpr int64_t kMs = 1000000;
constexpr int64_t kBase = 1000 * 1000 * kMs; // capture times far from 0

class WindowFrames : public ZetInMemoryWindowsTest {
  protected:

    // A mid-grey I420 frame of width x height taken at time.
    struct Frame {
        ZetYuv420Image image;
        ZetVideoFrame frame;
        // The optional n and d are the pixel aspect, 1 to 1 unless given; 4 and 3 widen the
        // displayed picture by a third. Chroma is filled in its own loop since it has half as many
        // rows.
        Frame(ZetAllocator *allocator, uint32_t width, uint32_t height, int64_t time, uint32_t n = 1, uint32_t d = 1) {
            ZetYuv420ImageConstruct(&image, width, height, nullptr, allocator);
            for (uint32_t y = 0; y < height; y++)
                std::memset(ZetYuv420ImageGetYData(&image) + y * ZetYuv420ImageGetYStride(&image), 128, width);
            for (uint32_t y = 0; y < height / 2; y++) {
                std::memset(ZetYuv420ImageGetUData(&image) + y * ZetYuv420ImageGetUStride(&image), 128, width / 2);
                std::memset(ZetYuv420ImageGetVData(&image) + y * ZetYuv420ImageGetVStride(&image), 128, width / 2);
            }
            ZetVideoFrameConstruct(&frame, &image, n, d, time, 0, allocator);
        }
        // The frame goes before the image it was constructed from.
        ~Frame() {
            ZetVideoFrameDestruct(&frame);
            ZetYuv420ImageDestruct(&image);
        }
    };

    // The render thread's line for a drawn frame of this width.
    static bool Drawn(const ZetLogCapture &log, const char *window, uint32_t width) {
        // The text in front of the number and the x after it pin the whole width, so 16 does not
        // match 116 or 160. The line is logged before the renderer's lock is taken, which is why
        // tests can hold that lock and still wait for it.
        std::string prefix = std::string("Rendering to window (") + window + ") ";
        std::string size = ": image " + std::to_string(width) + "x";
        for (const std::string &line : log.lines())
            if (line.find(prefix) != std::string::npos && line.find(size) != std::string::npos)
                return true;
        return false;
    }

    // The window is left hidden, so waiting for a draw reports the hidden result unless a test
    // shows it.
    ZetWindow *Make(ZetWindow *window, const char *name, uint32_t width = 320, uint32_t height = 240) {
        if (ZetWindowConstruct(window, name, width, height, nullptr, nullptr, allocator_) == nullptr)
            return nullptr;
        ZetWindowSetName(window, name);
        return window;
    }

    ZetTestAllocator allocator_;
};

TEST_F(WindowFrames, QueueLimitRefusesFramesWhileDrawingLags) {
    ZetLogCapture log;
    ZetWindow window;
    ASSERT_NE(Make(&window, "limit"), nullptr);
    Frame first(allocator_, 16, 16, kBase);
    {
        // The render thread takes the first frame and then waits for the renderer.
        ZetMutexGuard stall(&window.renderer->lock);
        ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &first.frame));
        // The first frame must have left the queue before the others are counted. If it were still
        // there, the third of the next pushes would already be over the limit.
        ASSERT_TRUE(ZetTestWaitUntil([&] { return Drawn(log, "limit", 16); }));
        // Three queued frames reach the limit, so the fourth call below is the one refused. The
        // same frame can be queued repeatedly, since each call makes an entry of its own.
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(ZetWindowRenderVideoFrame(&window, &first.frame)) << i;
        EXPECT_FALSE(ZetWindowRenderVideoFrame(&window, &first.frame));
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Dropping frame for (limit) due to queue limit of 3. Delay is 0ms."),
                  1u);
    }
    // The guard's scope has ended by now; the render thread needs the renderer's lock to finish
    // its draw before it can stop.
    ZetWindowDestruct(&window);
}

TEST_F(WindowFrames, DelayHoldsFramesUntilTheQueueSpansIt) {
    ZetLogCapture log;
    ZetWindow window;
    ASSERT_NE(Make(&window, "delay"), nullptr);
    ASSERT_TRUE(ZetWindowSetRenderDelay(&window, 100));
    // A frame alone spans nothing and is drawn at once; the next ones wait.
    Frame a(allocator_, 16, 16, kBase), b(allocator_, 18, 16, kBase + 33 * kMs), c(allocator_, 20, 16, kBase + 66 * kMs),
        d(allocator_, 22, 16, kBase + 99 * kMs), e(allocator_, 24, 16, kBase + 133 * kMs);
    {
        // The render thread draws the first frame and waits for the renderer while three more queue.
        ZetMutexGuard stall(&window.renderer->lock);
        ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &a.frame));
        // Frame a has been taken out at this point, so the span measured from here on starts at b.
        ASSERT_TRUE(ZetTestWaitUntil([&] { return Drawn(log, "delay", 16); }));
        // These three span 99 - 33 = 66 ms, short of the delay of 100, so none may be drawn yet.
        for (Frame *f : {&b, &c, &d})
            ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &f->frame));
    }
    // Now the queue spans 133 - 33 = 100 ms, which reaches the delay and releases b.
    ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &e.frame));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Drawn(log, "delay", 18); }));
    // Held until the fourth frame made the span 100 ms: drawn with all four queued.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Adding Lip Sync delay for (delay) of 100ms. queue size is 4"), 1u);
    // With b gone the span is 133 - 66 = 67 ms, so c stays queued.
    EXPECT_FALSE(Drawn(log, "delay", 20));
    ZetWindowDestruct(&window);

    // Equal capture times span nothing: each is drawn at once.
    ZetWindow same;
    ASSERT_NE(Make(&same, "same"), nullptr);
    ASSERT_TRUE(ZetWindowSetRenderDelay(&same, 100));
    // The widths differ so that the log tells the two frames apart; their capture times are the
    // same.
    Frame f0(allocator_, 24, 16, kBase), f1(allocator_, 26, 16, kBase);
    ASSERT_TRUE(ZetWindowRenderVideoFrame(&same, &f0.frame));
    ASSERT_TRUE(ZetWindowRenderVideoFrame(&same, &f1.frame));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return Drawn(log, "same", 24) && Drawn(log, "same", 26); }));
    ZetWindowDestruct(&same);
}

TEST_F(WindowFrames, LoweringTheDelayDropsTheOlderFramesUndrawn) {
    ZetLogCapture log;
    ZetWindow window;
    ASSERT_NE(Make(&window, "lower"), nullptr);
    // Starts at 100 ms so that the three frames queued behind the stalled draw are held, and
    // lowering the delay finds them there.
    ASSERT_TRUE(ZetWindowSetRenderDelay(&window, 100));
    Frame a(allocator_, 16, 16, kBase), b(allocator_, 18, 16, kBase + 33 * kMs), c(allocator_, 20, 16, kBase + 66 * kMs),
        d(allocator_, 22, 16, kBase + 99 * kMs), e(allocator_, 24, 16, kBase + 106 * kMs);
    {
        ZetMutexGuard stall(&window.renderer->lock);
        ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &a.frame));
        ASSERT_TRUE(ZetTestWaitUntil([&] { return Drawn(log, "lower", 16); }));
        for (Frame *f : {&b, &c, &d})
            ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &f->frame));
        // 99 - 33 is beyond 40 ms, 99 - 66 within: only the first queued frame goes.
        ASSERT_TRUE(ZetWindowSetRenderDelay(&window, 40));
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Dropping frame for (lower) due to decreased delay of 40ms."), 1u);
    // From c to e is 106 - 66 = 40 ms, exactly the lowered delay, so c becomes due.
    ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &e.frame));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Drawn(log, "lower", 20); }));
    // Frame b was discarded and never reached the renderer, although it was older than c.
    EXPECT_FALSE(Drawn(log, "lower", 18));
    ZetWindowDestruct(&window);
}

TEST_F(WindowFrames, NullFrameDrawsTheCurrentFrameAgain) {
    ZetLogCapture log;
    ZetWindow window;
    ASSERT_NE(Make(&window, "null"), nullptr);
    // Before any frame: the empty image. The window is hidden: result 2.
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, nullptr), ZET_DIRECTX_RESULT_HIDDEN);
    // The empty image is logged with width 0.
    EXPECT_TRUE(Drawn(log, "null", 0));
    Frame a(allocator_, 24, 16, kBase);
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &a.frame), ZET_DIRECTX_RESULT_HIDDEN);
    // Clears the line of the first draw, so the width 24 found below can come just from the null
    // frame's draw.
    log.clear();
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, nullptr), ZET_DIRECTX_RESULT_HIDDEN);
    EXPECT_TRUE(Drawn(log, "null", 24));
    ZetWindowDestruct(&window);
}

// In the integer case 500 / 160 and 400 / 120 both give 3, so the video is 480 by 360 and starts
// at (500 - 480) / 2 = 10 and (400 - 360) / 2 = 20. Fit takes the smaller ratio, 400 / 160 = 2.5,
// for 400 by 300. Fill takes the larger, 400 / 120, for 533 by 400, and half of the 133 surplus is
// cut to 66 on the left.
TEST_F(WindowFrames, LayoutPlacesTheVideoByScaleModeAspectAndAlignment) {
    struct Case {
        const char *what;
        uint32_t clientWidth, clientHeight;
        int32_t scaleMode;
        uint32_t width, height, n, d;
        // 0 places the video at the start, 1 in the centre and 2 at the end; the test uses it for
        // both axes.
        int32_t alignment;
        // In client coordinates, and may reach outside the client area: a video larger than the
        // window has a negative left or top.
        ZetRect rect;
        // The width after the pixel aspect but before scaling: 640 * 4 / 3 gives 853, while the
        // fill cases keep 160.
        uint32_t displayWidth;
    } cases[] = {
        {"native, centred", 320, 240, ZET_WINDOW_SCALE_NATIVE, 160, 120, 1, 1, 1, {80, 60, 240, 180}, 160},
        {"integer 3x", 500, 400, ZET_WINDOW_SCALE_INTEGER, 160, 120, 1, 1, 1, {10, 20, 490, 380}, 160},
        {"integer of nothing: 1x, centred", 100, 100, ZET_WINDOW_SCALE_INTEGER, 160, 120, 1, 1, 1, {-30, -10, 130, 110},
         160},
        {"fit", 400, 400, ZET_WINDOW_SCALE_FIT, 160, 120, 1, 1, 1, {0, 50, 400, 350}, 160},
        {"fill, centred", 400, 400, ZET_WINDOW_SCALE_FILL, 160, 120, 1, 1, 1, {-66, 0, 467, 400}, 160},
        {"fill, at the start", 400, 400, ZET_WINDOW_SCALE_FILL, 160, 120, 1, 1, 0, {0, 0, 533, 400}, 160},
        {"fill, at the end", 400, 400, ZET_WINDOW_SCALE_FILL, 160, 120, 1, 1, 2, {-133, 0, 400, 400}, 160},
        {"aspect 4/3 widens", 853, 480, ZET_WINDOW_SCALE_NATIVE, 640, 480, 4, 3, 1, {0, 0, 853, 480}, 853},
    };
    for (const Case &c : cases) {
        ZetWindow window;
        ASSERT_NE(Make(&window, "layout", c.clientWidth, c.clientHeight), nullptr);
        ZetWindowSetScaleMode(&window, c.scaleMode);
        window.horizontalAlignment = window.verticalAlignment = c.alignment;
        Frame f(allocator_, c.width, c.height, kBase, c.n, c.d);
        // The call does not wait for drawing, yet the rectangle can be read straight after it,
        // because the layout is done on the calling thread.
        ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &f.frame));
        EXPECT_EQ(window.videoRect.left, c.rect.left) << c.what;
        EXPECT_EQ(window.videoRect.top, c.rect.top) << c.what;
        EXPECT_EQ(window.videoRect.right, c.rect.right) << c.what;
        EXPECT_EQ(window.videoRect.bottom, c.rect.bottom) << c.what;
        EXPECT_EQ(window.videoDisplayWidth, c.displayWidth) << c.what;
        ZetWindowDestruct(&window);
    }
}

// The pan is kept in the window between frames of one size and limited so that the video still
// covers the client area: its left edge stays between 400 - 533 = -133 and 0.
TEST_F(WindowFrames, DraggedPanSurvivesSameSizeFramesWithinBounds) {
    ZetWindow window;
    ASSERT_NE(Make(&window, "pan", 400, 400), nullptr);
    window.queueLimit = 16; // the layout is the producer's: drawing may lag
    Frame f(allocator_, 160, 120, kBase); // filled: 533 wide, 133 to spare
    ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &f.frame));
    ASSERT_EQ(window.videoRect.left, -66);
    // Each drag starts from where the last one ended: -66 + 50 = -16, a drag of 0 keeps that, -16
    // + 100 is held at 0, and 0 - 300 is held at -133.
    struct Step {
        int32_t drag; // pixels to the right
        int32_t left; // the next frame's left edge
    } steps[] = {{50, -16}, {0, -16}, {100, 0}, {-300, -133}};
    for (const Step &s : steps) {
        // One drag takes three events: the first at x 200, the other two at 200 + drag. The
        // distance between them is what moves the video.
        ZetWindowMemoryMouse(&window, 0, 1, 200, 200, 0, 0);
        ZetWindowMemoryMouse(&window, 2, 0, 200 + s.drag, 200, 0, 0);
        ZetWindowMemoryMouse(&window, 1, 1, 200 + s.drag, 200, 0, 0);
        ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &f.frame));
        EXPECT_EQ(window.videoRect.left, s.left) << s.drag;
        // Dragging moves the video and must not resize it.
        EXPECT_EQ(window.videoRect.right - window.videoRect.left, 533);
        // The filled height equals the client height, so there is no room to pan vertically.
        EXPECT_EQ(window.videoRect.top, 0);
    }
    // Without pan the video is centred again.
    window.panEnabled = 0;
    // The last drag left the edge at -133, so getting -66 here shows that the stored pan is
    // ignored and not just unchanged.
    ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &f.frame));
    EXPECT_EQ(window.videoRect.left, -66);
    ZetWindowDestruct(&window);
}

TEST_F(WindowFrames, SmoothnessDelaySpacesFramesUnlessAfterAPause) {
    ZetTestClock clock;
    // The clock stands still between calls, so the time between the two draws is exactly the step
    // set below, however long the drawing takes.
    clock.driveMonotonicTime();
    struct Case {
        // The expected delay is the capture gap less the time already passed, less 5 ms: 33 - 0 -
        // 5 = 28 and 33 - 20 - 5 = 8. With 30 ms passed just 3 are left and nothing is added.
        int64_t clockStep; // between the two draws
        int64_t frameGap;
        const char *line; // the delay logged, or null
    } cases[] = {
        {0, 33 * kMs, "Adding Smoothness delay for (smooth) of 28ms queue size is 1 delay 0ms)"},
        {20 * kMs, 33 * kMs, "Adding Smoothness delay for (smooth) of 8ms queue size is 1 delay 0ms)"},
        {30 * kMs, 33 * kMs, nullptr},    // 3 ms of slack: on time
        {2000 * kMs, 33 * kMs, nullptr},  // after a pause over 1 s
        {0, 2000 * kMs, nullptr},         // frames over 1 s apart
    };
    for (const Case &c : cases) {
        ZetLogCapture log;
        ZetWindow window;
        ASSERT_NE(Make(&window, "smooth"), nullptr);
        Frame a(allocator_, 16, 16, kBase), b(allocator_, 16, 16, kBase + c.frameGap);
        // The first draw gives the second one a time and a capture time to be measured against.
        ZetWindowRenderVideoFrameAndWait(&window, &a.frame);
        clock.set(clock.now() + c.clockStep);
        ZetWindowRenderVideoFrameAndWait(&window, &b.frame);
        size_t delays = 0;
        // Counts delay lines of whatever length, so an unexpected delay fails the test even when
        // its figure is not one listed above.
        for (const std::string &line : log.lines())
            delays += line.find("Adding Smoothness delay") != std::string::npos ? 1 : 0;
        EXPECT_EQ(delays, c.line != nullptr ? 1u : 0u) << c.clockStep << " " << c.frameGap;
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, c.line), 1u);
        }
        ZetWindowDestruct(&window);
    }
}

TEST_F(WindowFrames, WaiterOfAClearedFrameIsAnswered) {
    ZetWindow window;
    ASSERT_NE(Make(&window, "waiter"), nullptr);
    ZetLogCapture log;
    // The capture times are equal, so no frame is held back for its time; the widths tell the
    // draws apart.
    Frame a(allocator_, 16, 16, kBase), b(allocator_, 18, 16, kBase), c(allocator_, 20, 16, kBase);
    // Starts at -1, so that a value from the window can be told from no answer yet.
    std::atomic<int32_t> result{-1};
    // Declared outside the block so that it is joined after the renderer's lock is released.
    std::thread waiter;
    {
        // The render thread draws the first frame and waits for the renderer meanwhile.
        ZetMutexGuard stall(&window.renderer->lock);
        ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &a.frame));
        ASSERT_TRUE(ZetTestWaitUntil([&] { return Drawn(log, "waiter", 16); }));
        ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &b.frame));
        waiter = std::thread([&] { result.store(ZetWindowRenderVideoFrameAndWait(&window, &c.frame)); });
        // Clearing before c is queued would leave c to be drawn normally. The queue belongs to
        // frameLock, so its size is read under that lock.
        ASSERT_TRUE(ZetTestWaitUntil([&] {
            ZetMutexGuard guard(&window.frameLock);
            return ZetDeque_ZetWindowFrameSize(&window.frames) == 2;
        }));
        // Both queued frames are dropped undrawn; the waiter is answered all the same.
        ZetWindowClear(&window);
    }
    // Returns just when the dropped frame's waiter has been answered; a forgotten waiter would
    // hang the test here.
    waiter.join();
    EXPECT_FALSE(Drawn(log, "waiter", 20));
    // Nothing was drawn for c, so its waiter gets the result of the window's last draw.
    EXPECT_EQ(result.load(), window.lastDrawResult.load());
    ZetWindowDestruct(&window);
}

} // namespace

namespace {

// Three producers, delay changes and label changes while the render thread
// draws into a shown window: run under ThreadSanitizer.
TEST_F(WindowFrames, ProducersDelaysAndLabelsMeetTheRenderThread) {
    // Results inside the threads go unchecked, since frames may be refused by the queue limit at
    // moments that vary from run to run. What counts is that the calls overlap and that the window
    // still draws at the end.
    ZetWindow window;
    ASSERT_NE(Make(&window, "threads", 96, 64), nullptr);
    ZetWindowShow(&window);
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; p++)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 60; i++) {
                // Each producer has its own width, 32, 34 or 36, so the picture size keeps
                // changing under the render thread. The frame is destructed at the end of each
                // round, also after a call that did not wait, so a queued entry cannot rely on
                // this object.
                Frame f(allocator_, 32 + 2 * (uint32_t)p, 24, kBase + i * 10 * kMs);
                // Rounds 19, 39 and 59 wait for their result, which mixes blocked producers with
                // ones that only queue.
                if (i % 20 == 19)
                    ZetWindowRenderVideoFrameAndWait(&window, &f.frame);
                else
                    ZetWindowRenderVideoFrame(&window, &f.frame);
            }
        });
    std::thread changes([&] {
        for (uint32_t i = 0; !done.load(); i++) {
            // Cycles through 0, 20 and 40 ms, so the delay is both raised and lowered while frames
            // are queued.
            ZetWindowSetRenderDelay(&window, (i % 3) * 20);
            ZetUiLabel label;
            ZetUiLabelConstruct(&label, 0, 80, 100, 20, allocator_);
            label.backgroundAlpha = 128;
            ZetUiText text;
            // If the text cannot be made, the label is still set, without a caption.
            if (ZetUiTextConstruct(&text, i % 2 ? "one" : "two", nullptr, 255, 255, 255, allocator_) != nullptr) {
                ZetVector_ZetUiTextPushBack(&label.texts, &text);
                ZetUiTextDestruct(&text);
            }
            // The label is destructed straight after this call, so the window must not depend on
            // it once the call returns.
            ZetWindowSetLabels(&window, &label, 1);
            ZetUiLabelDestruct(&label);
            std::this_thread::yield();
        }
    });
    for (std::thread &t : producers)
        t.join();
    // Set after the producers are joined, so that delays and labels keep changing for as long as
    // frames arrive; the other thread loops until it sees this.
    done.store(true);
    changes.join();
    // Undoes whatever delay the changing thread set last, so that no hold is left over for the
    // final draw.
    ZetWindowSetRenderDelay(&window, 0);
    // This window is shown, so the result is drawn and not hidden. By now both kinds of thread
    // have ended, and the window can be destructed next.
    EXPECT_EQ(ZetWindowClearAndWait(&window), ZET_DIRECTX_RESULT_DRAWN);
    ZetWindowDestruct(&window);
}

} // namespace
