// Frames drawn on the software device through the window's render thread: the
// drawn back buffer against libswscale's crop and point scaling of the same
// image, hidden and empty windows, device loss, and the background around a
// small video.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Os/ZetRandom.h"
#include "ZetInMemoryWindowsTest.h"
#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestImage.h"
#include "support/ZetTestWait.h"

namespace {

// An I420 frame with a pattern in every plane: sharp, so that any shifted sample
// shows, or smooth, so that a sample one pixel off costs little and a shifted
// crop still shows.
struct DrawFrame {
    ZetYuv420Image image;
    ZetVideoFrame frame;
    DrawFrame(ZetAllocator *allocator, uint32_t width, uint32_t height, bool sharp = true) {
        ZetYuv420ImageConstruct(&image, width, height, nullptr, allocator);
        // Sharp steps change the brightness by 7 per column and 13 per row, wrapped at 220, so
        // luma stays within 16 to 235: at x 40, y 0 it is 16 + 280 % 220 = 76. Smooth steps are 1
        // each way.
        uint32_t sx = sharp ? 7 : 1;
        uint32_t sy = sharp ? 13 : 1;
        for (uint32_t y = 0; y < height; y++)
            for (uint32_t x = 0; x < width; x++)
                ZetYuv420ImageGetYData(&image)[y * ZetYuv420ImageGetYStride(&image) + x] =
                    (uint8_t)(16 + (x * sx + y * sy) % 220);
        // U changes only along x and V only along y, so swapped planes or swapped axes show up as
        // wrong colours. Both stay within 64 to 191.
        for (uint32_t y = 0; y < height / 2; y++)
            for (uint32_t x = 0; x < width / 2; x++) {
                ZetYuv420ImageGetUData(&image)[y * ZetYuv420ImageGetUStride(&image) + x] =
                    (uint8_t)(64 + (x * (sharp ? 5 : 1)) % 128);
                ZetYuv420ImageGetVData(&image)[y * ZetYuv420ImageGetVStride(&image) + x] =
                    (uint8_t)(64 + (y * (sharp ? 3 : 1)) % 128);
            }
        ZetVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, allocator);
    }
    // The frame was built on the image, so it goes first.
    ~DrawFrame() {
        ZetVideoFrameDestruct(&frame);
        ZetYuv420ImageDestruct(&image);
    }
};

// swscale's point scaling of the w x h part of an image at (left, top), an even
// offset, to BGRA of outWidth x outHeight.
std::vector<uint8_t> SwscalePointScale(const ZetYuv420Image *image, int left, int top, int w, int h, int outWidth,
                                       int outHeight) {
    std::vector<uint8_t> out((size_t)outWidth * outHeight * 4);
    SwsContext *sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, outWidth, outHeight, AV_PIX_FMT_BGRA, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    // An empty result means that swscale gave no context; callers must check for it before they
    // index the pixels.
    if (sws == nullptr)
        return {};
    // The crop is made by moving the plane pointers. Chroma has half the resolution, so its
    // offsets are halved, which is exact only for even ones: left 10 becomes chroma column 5.
    const uint8_t *planes[3] = {
        ZetYuv420ImageGetYData(image) + top * ZetYuv420ImageGetYStride(image) + left,
        ZetYuv420ImageGetUData(image) + top / 2 * ZetYuv420ImageGetUStride(image) + left / 2,
        ZetYuv420ImageGetVData(image) + top / 2 * ZetYuv420ImageGetVStride(image) + left / 2};
    const int strides[3] = {(int)ZetYuv420ImageGetYStride(image), (int)ZetYuv420ImageGetUStride(image),
                            (int)ZetYuv420ImageGetVStride(image)};
    uint8_t *planesOut[1] = {out.data()};
    const int outStride[1] = {outWidth * 4};
    // The slice starts at row 0 because the pointers already stand at the crop's first row.
    sws_scale(sws, planes, strides, 0, h, planesOut, outStride);
    sws_freeContext(sws);
    return out;
}

// Collects the results a window reports through its draw callback. The callback takes no user
// argument, so Take finds the collecting object through the static pointer, and only one object
// can collect at a time.
struct DrawResults {
    std::mutex mutex;
    std::vector<int32_t> seen;
    static DrawResults *current;
    static void Take(ZetWindow *, int32_t result) {
        // There is no check for null: current must be set before the callback is registered and
        // stay set until the window is destructed. The lock is needed because results may arrive
        // while the test thread reads.
        std::lock_guard<std::mutex> lock(current->mutex);
        current->seen.push_back(result);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};
DrawResults *DrawResults::current = nullptr;

class RendererDraw : public ZetInMemoryWindowsTest {
  protected:

    // Returns null if the window can't be constructed. It is shown here because a hidden window
    // isn't drawn, and its name is the one that the device-loss tests look for in the log.
    ZetWindow *Make(ZetWindow *window, uint32_t width, uint32_t height) {
        if (ZetWindowConstruct(window, "draw", width, height, nullptr, nullptr, allocator_) == nullptr)
            return nullptr;
        ZetWindowSetName(window, "draw");
        ZetWindowShow(window);
        return window;
    }
    // Steps by the back buffer's own width, which can differ from the window's: a window 81 wide
    // has a buffer 80 wide. The pointer goes into the live buffer, so it shouldn't be kept across
    // a draw that may rebuild the device.
    static const uint8_t *Pixel(ZetWindow *window, uint32_t x, uint32_t y) {
        const ZetDirectXRendererDevice *device = &window->renderer->device;
        return device->backBuffer + ((size_t)y * device->backBufferWidth + x) * 4;
    }

    ZetTestAllocator allocator_;
};

TEST_F(RendererDraw, FilledFrameMatchesSwscalesCropAndPointScale) {
    // The crops follow from filling the window at the larger of the two scales. For 160 x 160 in
    // 320 x 240 that is 2, giving 320 rows for 240; the 80 too many are 40 image rows, 20 of them
    // at the top, so 120 remain. The second case crops at row 12, an even row, so that luma and
    // chroma start together.
    struct Case {
        uint32_t clientWidth, clientHeight, width, height;
        int cropTop, cropRows; // the image rows inside the window
        int cropLeft, cropColumns;
        bool sharp;
        int maxDifference; // where both sample the same pixels: the conversions' rounding
    } cases[] = {
        {320, 240, 160, 160, 20, 120, 0, 160, true, 3}, // 2x: both sample the same pixels
        {300, 200, 176, 144, 12, 119, 0, 176, false, 255}, // 1.7x: samples may differ by one pixel
    };
    for (const Case &c : cases) {
        ZetWindow window;
        ASSERT_NE(Make(&window, c.clientWidth, c.clientHeight), nullptr);
        DrawFrame f(allocator_, c.width, c.height, c.sharp);
        ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);

        // The oracle: swscale crops by plane offsets and scales with point sampling.
        SwsContext *sws = sws_getContext(c.cropColumns, c.cropRows, AV_PIX_FMT_YUV420P, (int)c.clientWidth,
                                         (int)c.clientHeight, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        const uint8_t *planes[3] = {
            ZetYuv420ImageGetYData(&f.image) + c.cropTop * ZetYuv420ImageGetYStride(&f.image) + c.cropLeft,
            ZetYuv420ImageGetUData(&f.image) + c.cropTop / 2 * ZetYuv420ImageGetUStride(&f.image) + c.cropLeft / 2,
            ZetYuv420ImageGetVData(&f.image) + c.cropTop / 2 * ZetYuv420ImageGetVStride(&f.image) + c.cropLeft / 2};
        const int strides[3] = {(int)ZetYuv420ImageGetYStride(&f.image), (int)ZetYuv420ImageGetUStride(&f.image),
                                (int)ZetYuv420ImageGetVStride(&f.image)};
        std::vector<uint8_t> expected((size_t)c.clientWidth * c.clientHeight * 4);
        uint8_t *out[1] = {expected.data()};
        const int outStride[1] = {(int)c.clientWidth * 4};
        sws_scale(sws, planes, strides, 0, c.cropRows, out, outStride);
        sws_freeContext(sws);

        double squared = 0;
        int worst = 0;
        for (uint32_t y = 0; y < c.clientHeight; y++)
            for (uint32_t x = 0; x < c.clientWidth; x++)
                for (int k = 0; k < 3; k++) {
                    // Only the three colour bytes are compared; k never reaches the alpha byte.
                    int d = (int)Pixel(&window, x, y)[k] - expected[((size_t)y * c.clientWidth + x) * 4 + k];
                    squared += (double)d * d;
                    worst = std::max(worst, std::abs(d));
                }
        // A limit of 255 can't be exceeded by bytes, so for the 1.7x case this check is off and
        // the noise ratio below decides alone.
        EXPECT_LE(worst, c.maxDifference) << c.clientWidth << " x " << c.clientHeight;
        double mse = squared / ((double)c.clientWidth * c.clientHeight * 3);
        // Identical pictures have no error to divide by, so 99 stands for a perfect match. The
        // limit of 45 dB allows a mean squared error of about 2: 10 * log10(65025 / 2) is 45.1.
        double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
        EXPECT_GT(psnr, 45.0) << c.clientWidth << " x " << c.clientHeight;
        // Repeats the two conditions above, so that pictures are written only for a case that has
        // failed.
        if (psnr <= 45.0 || worst > c.maxDifference) {
            std::string stem = "zet-draw-" + std::to_string(c.clientWidth);
            std::string drawn = ZetTestImagePath(stem + "-drawn", "png");
            std::string oracle = ZetTestImagePath(stem + "-swscale", "png");
            // The drawn picture is passed with the back buffer's row length and the expected one
            // with the window's, as each buffer is laid out.
            ZetTestWritePng(drawn, window.renderer->device.backBuffer, c.clientWidth, c.clientHeight,
                            window.renderer->device.backBufferWidth * 4);
            ZetTestWritePng(oracle, expected.data(), c.clientWidth, c.clientHeight, c.clientWidth * 4);
            ADD_FAILURE() << "pictures: " << drawn << " " << oracle;
        }
        ZetWindowDestruct(&window);
    }
}

TEST_F(RendererDraw, SmallVideoIsSurroundedByTheBackground) {
    ZetWindow window;
    ASSERT_NE(Make(&window, 64, 48), nullptr);
    ZetWindowSetBackgroundColor(&window, 10, 20, 30);
    // Native scale keeps the image at 16 x 16 and centres it: (64 - 16) / 2 = 24 from the left and
    // (48 - 16) / 2 = 16 from the top.
    ZetWindowSetScaleMode(&window, ZET_WINDOW_SCALE_NATIVE);
    DrawFrame f(allocator_, 16, 16);
    ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);
    // The video sits at {24, 16, 40, 32}.
    struct Probe {
        uint32_t x, y;
        bool background;
    } probes[] = {{0, 0, true}, {23, 16, true}, {24, 15, true}, {24, 16, false}, {39, 31, false}, {40, 31, true},
                  {63, 47, true}};
    // The probes stand in pairs on both sides of the edges. Right and bottom are exclusive, so
    // (39, 31) is the last video pixel and (40, 31) is background again.
    for (const Probe &p : probes) {
        const uint8_t *px = Pixel(&window, p.x, p.y);
        // The colour was set as red 10, green 20, blue 30 and is read back blue first.
        bool background = px[0] == 30 && px[1] == 20 && px[2] == 10;
        EXPECT_EQ(background, p.background) << p.x << ", " << p.y;
    }
    // A clear draws the background alone.
    ASSERT_EQ(ZetWindowClearAndWait(&window), ZET_DIRECTX_RESULT_DRAWN);
    const ZetDirectXRendererDevice *device = &window.renderer->device;
    // Joins the three colour bytes of a pixel into one number, so that one comparison covers them
    // and the alpha byte stays out.
    for (uint32_t i = 0; i < device->backBufferWidth * device->backBufferHeight; i++)
        ASSERT_EQ(device->backBuffer[4 * i] | device->backBuffer[4 * i + 1] << 8 | device->backBuffer[4 * i + 2] << 16,
                  30 | 20 << 8 | 10 << 16)
            << i;
    ZetWindowDestruct(&window);
}

TEST_F(RendererDraw, HiddenWindowReleasesItsDeviceOnce) {
    DrawResults results;
    // Must come before the callback is registered below.
    DrawResults::current = &results;
    ZetWindow window;
    ASSERT_NE(Make(&window, 64, 48), nullptr);
    ZetWindowSetDrawResultCallback(&window, DrawResults::Take);
    DrawFrame f(allocator_, 16, 16);
    ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);
    ASSERT_TRUE(ZetDirectXRendererDeviceHasDevice(&window.renderer->device));
    ZetWindowHide(&window);
    // The first frame after hiding does the release. It returns only when it is finished, so the
    // device can be checked right after it.
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_HIDDEN);
    EXPECT_FALSE(ZetDirectXRendererDeviceHasDevice(&window.renderer->device));
    {
        // Later hidden frames leave the factory alone: they finish while it is locked.
        ZetMutexGuard factory(&window.renderer->request.factory->lock);
        // Queued without waiting, as only the callback's results are of interest here.
        for (int i = 0; i < 2; i++)
            ASSERT_TRUE(ZetWindowRenderVideoFrame(&window, &f.frame));
        // Has to stay inside the block: only while the factory is still locked does finishing
        // prove that these frames didn't need it. Three results are expected, one from the hidden
        // frame above and two from the loop.
        EXPECT_TRUE(ZetTestWaitUntil([&] { return results.count() == 3; }));
    }
    {
        std::lock_guard<std::mutex> lock(results.mutex);
        // Four frames have been handed over, but the list holds entries for the three hidden ones
        // and none for the one that was drawn.
        EXPECT_EQ(results.seen, (std::vector<int32_t>{2, 2, 2}));
    }
    // Shown again, the next frame builds a device.
    ZetWindowShow(&window);
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);
    EXPECT_TRUE(ZetDirectXRendererDeviceHasDevice(&window.renderer->device));
    ZetWindowDestruct(&window);
    // Cleared only after the window is gone, as Take would otherwise follow a null pointer.
    DrawResults::current = nullptr;
}

TEST_F(RendererDraw, LostDeviceIsReleasedOnceAndRebuilt) {
    ZetLogCapture log;
    ZetWindow window;
    ASSERT_NE(Make(&window, 64, 48), nullptr);
    DrawFrame f(allocator_, 16, 16);
    ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);
    {
        // The render thread works on the same device, so it is marked under the renderer's lock.
        // The block ends before the next draw, which thus never waits for a lock that this thread
        // holds.
        ZetMutexGuard guard(&window.renderer->lock);
        ZetDirectXRendererDeviceMarkLost(&window.renderer->device);
    }
    // The frame that meets the lost device isn't drawn: it releases the device and reports the
    // loss. The frame after it builds a new one.
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_LOST);
    EXPECT_FALSE(ZetDirectXRendererDeviceHasDevice(&window.renderer->device));
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);
    EXPECT_TRUE(ZetDirectXRendererDeviceHasDevice(&window.renderer->device));
    // Exactly one message, although two more frames were rendered after the loss.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Device Lost for (draw)"), 1u);
    ZetWindowDestruct(&window);
}

TEST_F(RendererDraw, ZeroHeightReleasesAndGrowingRebuilds) {
    ZetWindow window;
    ASSERT_NE(Make(&window, 64, 48), nullptr);
    DrawFrame f(allocator_, 16, 16);
    ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);
    // A window without rows is treated like a hidden one: the frame reports hidden and the device
    // goes.
    ZetWindowMemoryResize(&window, 64, 0, ZET_TRUE);
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_HIDDEN);
    EXPECT_FALSE(ZetDirectXRendererDeviceHasDevice(&window.renderer->device));
    // Odd sizes are chosen on purpose: the back buffer is rounded down to even ones, from 81 x 61
    // to 80 x 60.
    ZetWindowMemoryResize(&window, 81, 61, ZET_TRUE);
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);
    EXPECT_EQ(window.renderer->device.backBufferWidth, 80u);
    EXPECT_EQ(window.renderer->device.backBufferHeight, 60u);
    ZetWindowDestruct(&window);
}

TEST_F(RendererDraw, BackBufferMethodScalesTheImageIntoTheVideoRectangle) {
    struct Case {
        uint32_t clientWidth, clientHeight, width, height;
        int32_t scaleMode;
        // May reach beyond the window. In the second case the scales are 300 / 180 and 200 / 100;
        // the larger, 2, makes the video 360 wide, so it starts at (300 - 360) / 2 = -30 and ends
        // at 330.
        ZetRect video; // worked out by hand from the scale mode
        bool sharp;
        int maxDifference; // where both sample the same pixels: the conversions' rounding
    } cases[] = {
        {320, 240, 160, 160, ZET_WINDOW_SCALE_FILL, {0, -40, 320, 280}, true, 3},  // 2x, rows cut off
        {300, 200, 180, 100, ZET_WINDOW_SCALE_FILL, {-30, 0, 330, 200}, true, 3},  // 2x, columns cut off
        {64, 48, 16, 16, ZET_WINDOW_SCALE_NATIVE, {24, 16, 40, 32}, true, 3},      // 1x, background around
        {250, 150, 150, 90, ZET_WINDOW_SCALE_FIT, {0, 0, 250, 150}, false, 255},   // 5/3x: one pixel off at most
    };
    for (const Case &c : cases) {
        ZetWindow window;
        ASSERT_NE(Make(&window, c.clientWidth, c.clientHeight), nullptr);
        ZetWindowSetBackgroundColor(&window, 10, 20, 30);
        ZetWindowSetScaleMode(&window, c.scaleMode);
        // Set before the first draw. In this mode the back buffer has the image's size and the
        // scaling happens on the way to the window, so the result is read from windowPixels.
        ASSERT_TRUE(ZetWindowSetBackBufferMode(&window, ZET_TRUE));
        DrawFrame f(allocator_, c.width, c.height, c.sharp);
        ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);
        const ZetDirectXRendererDevice *device = &window.renderer->device;
        // The back buffer holds the image at its own size.
        ASSERT_EQ(device->backBufferWidth, c.width);
        ASSERT_EQ(device->backBufferHeight, c.height);
        ASSERT_EQ(device->windowWidth, c.clientWidth);
        ASSERT_EQ(device->windowHeight, c.clientHeight);

        int vw = c.video.right - c.video.left;
        int vh = c.video.bottom - c.video.top;
        // The whole image is scaled to the whole rectangle, including parts outside the window, so
        // that sample positions agree; the loop then visits just the visible part.
        std::vector<uint8_t> expected = SwscalePointScale(&f.image, 0, 0, (int)c.width, (int)c.height, vw, vh);
        ASSERT_FALSE(expected.empty());
        double squared = 0;
        int worst = 0;
        size_t videoPixels = 0, wrongBackground = 0;
        for (int y = 0; y < (int)c.clientHeight; y++)
            for (int x = 0; x < (int)c.clientWidth; x++) {
                const uint8_t *px = device->windowPixels + ((size_t)y * c.clientWidth + x) * 4;
                if (x < c.video.left || x >= c.video.right || y < c.video.top || y >= c.video.bottom) {
                    // Adds 1 for a pixel that isn't the background colour, so one check after the
                    // loops covers them all.
                    wrongBackground += !(px[0] == 30 && px[1] == 20 && px[2] == 10);
                    continue;
                }
                videoPixels++;
                // Turns window coordinates into positions in the scaled video. In the first case,
                // with top -40, window row 0 is compared with video row 40.
                const uint8_t *e = expected.data() + ((size_t)(y - c.video.top) * vw + (x - c.video.left)) * 4;
                for (int k = 0; k < 3; k++) {
                    int d = (int)px[k] - e[k];
                    squared += (double)d * d;
                    worst = std::max(worst, std::abs(d));
                }
            }
        EXPECT_EQ(wrongBackground, 0u) << c.clientWidth << " x " << c.clientHeight;
        EXPECT_LE(worst, c.maxDifference) << c.clientWidth << " x " << c.clientHeight;
        // Divides by the video pixels actually compared; counting the background as well would
        // make the error look smaller.
        double mse = squared / ((double)videoPixels * 3);
        double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
        EXPECT_GT(psnr, 45.0) << c.clientWidth << " x " << c.clientHeight;
        if (psnr <= 45.0 || worst > c.maxDifference) {
            std::string drawn = ZetTestImagePath("zet-backbuffer-" + std::to_string(c.clientWidth) + "-drawn", "png");
            ZetTestWritePng(drawn, device->windowPixels, c.clientWidth, c.clientHeight, c.clientWidth * 4);
            ADD_FAILURE() << "picture: " << drawn;
        }
        ZetWindowDestruct(&window);
    }
}

TEST_F(RendererDraw, BackBufferMethodRebuildsInPlaceWithoutTheFactory) {
    ZetLogCapture log;
    ZetWindow window;
    ASSERT_NE(Make(&window, 64, 48), nullptr);
    ZetWindowSetBackgroundColor(&window, 10, 20, 30);
    ASSERT_TRUE(ZetWindowSetBackBufferMode(&window, ZET_TRUE));
    DrawFrame small(allocator_, 16, 16);
    DrawFrame odd(allocator_, 33, 21);
    // The device is part of the renderer, not a separate object, so this pointer stays good
    // through every release and rebuild below, while the sizes and pixels behind it change.
    const ZetDirectXRendererDevice *device = &window.renderer->device;
    // Checks the window's pixels, not the back buffer, and stops at the first that differs. With a
    // width or height of 0 there is nothing to differ and it returns true.
    auto allBackground = [&] {
        for (size_t i = 0; i < (size_t)device->windowWidth * device->windowHeight; i++)
            if ((device->windowPixels[4 * i] | device->windowPixels[4 * i + 1] << 8 |
                 device->windowPixels[4 * i + 2] << 16) != (30 | 20 << 8 | 10 << 16))
                return false;
        return true;
    };
    {
        // Every device of this method is built and dropped on the render thread:
        // the draws finish while the factory is locked.
        ZetMutexGuard factory(&window.renderer->request.factory->lock);
        // Each draw up to the end of this block waits for its result while this thread holds the
        // factory's lock. A draw that needed the lock could not finish, so a mistake here shows as
        // a test that hangs.
        ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &small.frame), ZET_DIRECTX_RESULT_DRAWN);
        EXPECT_EQ(device->backBufferWidth, 16u);
        // Proves that the video reached the window, so that the later check for plain background
        // means something.
        EXPECT_FALSE(allBackground());
        // A new image size rebuilds the back buffer at the even size.
        ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &odd.frame), ZET_DIRECTX_RESULT_DRAWN);
        // The image is 33 x 21, and its odd column and row are dropped.
        EXPECT_EQ(device->backBufferWidth, 32u);
        EXPECT_EQ(device->backBufferHeight, 20u);
        // The empty image paints the whole window with the background.
        ASSERT_EQ(ZetWindowClearAndWait(&window), ZET_DIRECTX_RESULT_DRAWN);
        EXPECT_TRUE(allBackground());
        // Draws the video again first, so that the loss below hits a device that is in use.
        ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &odd.frame), ZET_DIRECTX_RESULT_DRAWN);
        {
            ZetMutexGuard guard(&window.renderer->lock);
            ZetDirectXRendererDeviceMarkLost(&window.renderer->device);
        }
        EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &odd.frame), ZET_DIRECTX_RESULT_LOST);
        // Asks whether a device exists at once after the loss, before the next frame builds a new
        // one.
        EXPECT_FALSE(ZetDirectXRendererDeviceHasDevice(device));
        EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &odd.frame), ZET_DIRECTX_RESULT_DRAWN);
        ZetWindowHide(&window);
        EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &odd.frame), ZET_DIRECTX_RESULT_HIDDEN);
        EXPECT_FALSE(ZetDirectXRendererDeviceHasDevice(device));
        // A second hidden frame finds no device left to release and must report the same result.
        EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &odd.frame), ZET_DIRECTX_RESULT_HIDDEN);
        ZetWindowShow(&window);
        EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &small.frame), ZET_DIRECTX_RESULT_DRAWN);
        EXPECT_EQ(device->backBufferWidth, 16u);
        // A window of no height has nothing to paint and drops its device.
        ZetWindowMemoryResize(&window, 64, 0, ZET_TRUE);
        // With no height a clear and a video frame differ: the clear has nothing to paint and
        // still counts as drawn, while the frame reports hidden and drops the device.
        EXPECT_EQ(ZetWindowClearAndWait(&window), ZET_DIRECTX_RESULT_DRAWN);
        EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &small.frame), ZET_DIRECTX_RESULT_HIDDEN);
        EXPECT_FALSE(ZetDirectXRendererDeviceHasDevice(device));
        // The window comes back at another size, so the rebuilt device has to take the window's
        // present size and not the one it had before.
        ZetWindowMemoryResize(&window, 40, 30, ZET_TRUE);
        EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &small.frame), ZET_DIRECTX_RESULT_DRAWN);
        EXPECT_EQ(device->windowWidth, 40u);
        EXPECT_EQ(device->windowHeight, 30u);
    }
    // The device was also dropped for hiding and for the zero height, but only the loss writes
    // this message.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Device Lost for (draw)"), 1u);
    ZetWindowDestruct(&window);
}

TEST_F(RendererDraw, ImageLargerThanTheTextureLimitIsDrawnFromItsTopLeftPart) {
    ZetWindow window;
    ASSERT_NE(Make(&window, 64, 32), nullptr);
    ZetWindowSetScaleMode(&window, ZET_WINDOW_SCALE_NATIVE);
    DrawFrame f(allocator_, 32, 16);
    // Builds the device first, because the limits set below are fields of the existing one.
    ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);
    {
        // A device that takes at most 16 x 8: the video rectangle {16, 8, 48, 24} shows
        // the image's top-left 16 x 8 part at twice its size.
        ZetMutexGuard guard(&window.renderer->lock);
        window.renderer->device.maxTextureWidth = 16;
        window.renderer->device.maxTextureHeight = 8;
    }
    ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &f.frame), ZET_DIRECTX_RESULT_DRAWN);
    // Shows that the second frame kept the device: a rebuilt one could have brought its own limit
    // back, and the comparison below would then test nothing.
    ASSERT_EQ(window.renderer->device.maxTextureWidth, 16u);
    // The 32 x 16 video rectangle is filled from a 16 x 8 part, so each image pixel covers 2 x 2
    // window pixels.
    std::vector<uint8_t> expected = SwscalePointScale(&f.image, 0, 0, 16, 8, 32, 16);
    ASSERT_FALSE(expected.empty());
    int worst = 0;
    // Starts at (16, 8), the corner of the centred rectangle: (64 - 32) / 2 = 16 and (32 - 16) / 2
    // = 8.
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 32; x++)
            for (int k = 0; k < 3; k++)
                worst = std::max(worst, std::abs((int)Pixel(&window, 16 + x, 8 + y)[k] -
                                                 expected[((size_t)y * 32 + x) * 4 + k]));
    // The scale is a whole number, so both sides sample the same pixels and only the rounding of
    // the colour conversion may differ.
    EXPECT_LE(worst, 3);
    ZetWindowDestruct(&window);
}

TEST_F(RendererDraw, DitherFollowsTheConversionModeAndSize) {
    // The level comes from the arguments alone, so no window is needed. Mode 1 gives 2 even for a
    // small picture, while mode 0 depends on the size: 1280 x 720 gives 2 and one column less
    // gives 0. Modes 2 and 7 give 0 even at 1920 x 1080, so the size alone never turns dithering
    // on.
    struct Case {
        int32_t mode;
        uint32_t width, height;
        int32_t dither;
    } cases[] = {{1, 320, 240, 2}, {0, 1280, 720, 2}, {0, 1279, 720, 0}, {2, 1920, 1080, 0}, {7, 1920, 1080, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(ZetDirectXRendererDitherLevel(c.mode, c.width, c.height), c.dither) << c.mode << " " << c.width;
}

} // namespace
