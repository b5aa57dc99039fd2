// Labels drawn over video on the software device: the background blend, the
// picture's fit and alignment, texts shrunk to fit and stale cache records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Os/ZetRandom.h"
#include "ZetInMemoryWindowsTest.h"
#include "appframework/ZetDirectXLabel.h"
#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Each test puts labels on a window, draws with one of the calls that wait for the result, and
// then looks at what the draw left behind: the pixels of the back buffer, the cache record of a
// label, or the renderer's lists and log. A draw must come before each look, because setting a
// label changes no pixels by itself. The label a test builds is its own and is destructed once it
// has been set on the window.
class RendererLabels : public ZetInMemoryWindowsTest {
  protected:

    // Returns null if the window can't be constructed, which the tests check first. The name set
    // here is the one in the log messages that the last test counts.
    ZetWindow *Make(ZetWindow *window, uint32_t width, uint32_t height) {
        if (ZetWindowConstruct(window, "labels", width, height, nullptr, nullptr, allocator_) == nullptr)
            return nullptr;
        ZetWindowSetName(window, "labels");
        ZetWindowShow(window);
        return window;
    }
    // A label over the given percentages with a background colour and alpha and the given texts.
    void Label(ZetUiLabel *label, uint32_t width, uint32_t height, uint8_t gray, uint32_t alpha,
               const std::vector<const char *> &texts) {
        ZetUiLabelConstruct(label, 0, 0, width, height, allocator_);
        label->red = label->green = label->blue = gray;
        label->backgroundAlpha = alpha;
        for (const char *t : texts) {
            // Each text is a local object that is destructed after it has been pushed, so the loop
            // leaves nothing to clean up but the label itself.
            ZetUiText text;
            ASSERT_NE(ZetUiTextConstruct(&text, t, nullptr, 255, 255, 255, allocator_), nullptr);
            ASSERT_TRUE(ZetVector_ZetUiTextPushBack(&label->texts, &text));
            ZetUiTextDestruct(&text);
        }
    }
    // Copies the pixels, so that a picture taken before a further draw can be compared with the
    // one after it. Pixels are four bytes, blue first, and rows follow each other without padding.
    static std::vector<uint8_t> BackBuffer(ZetWindow *window) {
        const ZetDirectXRendererDevice *device = &window->renderer->device;
        return std::vector<uint8_t>(device->backBuffer,
                                    device->backBuffer + (size_t)device->backBufferWidth * device->backBufferHeight * 4);
    }

    ZetTestAllocator allocator_;
};

TEST_F(RendererLabels, BackgroundBlendsOverTheVideoByItsAlpha) {
    ZetWindow window;
    ASSERT_NE(Make(&window, 64, 48), nullptr);
    ZetYuv420Image image;
    ZetYuv420ImageConstruct(&image, 64, 48, nullptr, allocator_);
    // The brightness differs from pixel to pixel but never wraps: the largest value, at x 63 and y
    // 47, is 16 + 189 + 47 = 252.
    for (uint32_t y = 0; y < 48; y++)
        for (uint32_t x = 0; x < 64; x++)
            ZetYuv420ImageGetYData(&image)[y * ZetYuv420ImageGetYStride(&image) + x] = (uint8_t)(16 + 3 * x + y);
    for (uint32_t y = 0; y < 24; y++) {
        std::memset(ZetYuv420ImageGetUData(&image) + y * ZetYuv420ImageGetUStride(&image), 100, 32);
        std::memset(ZetYuv420ImageGetVData(&image) + y * ZetYuv420ImageGetVStride(&image), 150, 32);
    }
    ZetVideoFrame frame;
    ZetVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, allocator_);
    ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &frame), ZET_DIRECTX_RESULT_DRAWN);
    // The reference for the blend: the same frame drawn with no label. The colour conversion is in
    // both pictures and thus drops out of the comparison.
    std::vector<uint8_t> video = BackBuffer(&window);
    // Alpha 0 must leave the video as it was and 255 must hide it. In between, at alpha 64, a
    // video byte of 200 becomes (64 * 50 + 191 * 200) / 255 = 162.
    for (uint32_t alpha : {0u, 64u, 255u}) {
        ZetUiLabel label;
        Label(&label, 100, 100, 50, alpha, {});
        ASSERT_TRUE(ZetWindowSetLabels(&window, &label, 1));
        ZetUiLabelDestruct(&label);
        ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &frame), ZET_DIRECTX_RESULT_DRAWN);
        std::vector<uint8_t> drawn = BackBuffer(&window);
        for (size_t i = 0; i < drawn.size(); i++) {
            // Every fourth byte is the pixel's alpha, which the blend formula doesn't describe.
            if (i % 4 == 3)
                continue;
            int expected = (int)(alpha * 50 + (255 - alpha) * video[i]) / 255;
            ASSERT_NEAR(drawn[i], expected, 1) << "alpha " << alpha << " byte " << i;
        }
    }
    ZetVideoFrameDestruct(&frame);
    ZetYuv420ImageDestruct(&image);
    ZetWindowDestruct(&window);
}

TEST_F(RendererLabels, PictureFitsTheLabelAtItsAlignment) {
    std::vector<uint8_t> red(100 * 50 * 4);
    for (size_t i = 0; i < red.size(); i += 4) {
        red[i] = 255; // R, G, B, A
        red[i + 3] = 255;
    }
    struct Case {
        uint32_t alignment;
        uint32_t top; // of the 200 x 100 picture in the 200 x 200 label
    } cases[] = {{0, 100}, {1, 50}, {2, 0}};
    // The 100 x 50 picture grows by 2 until it fills the label's width, which leaves 100 rows
    // free. Alignment 0 puts them all above the picture, 1 puts 50 on each side and 2 puts them
    // all below.
    for (const Case &c : cases) {
        ZetWindow window;
        ASSERT_NE(Make(&window, 200, 200), nullptr);
        ZetUiLabel label;
        // With a background alpha of 0 only the picture can add colour.
        Label(&label, 100, 100, 0, 0, {});
        label.pictureAlignment = c.alignment;
        ASSERT_TRUE(ZetUiLabelSetPicture(&label, red.data(), 100, 50, 0));
        ASSERT_TRUE(ZetWindowSetLabels(&window, &label, 1));
        ZetUiLabelDestruct(&label);
        ASSERT_EQ(ZetWindowClearAndWait(&window), ZET_DIRECTX_RESULT_DRAWN);
        std::vector<uint8_t> drawn = BackBuffer(&window);
        // Every row is checked, so a picture one row off fails; the first, middle and last columns
        // show that it spans the full width.
        for (uint32_t y = 0; y < 200; y++)
            for (uint32_t x : {0u, 100u, 199u}) {
                const uint8_t *p = &drawn[(y * 200 + x) * 4];
                bool inside = y >= c.top && y < c.top + 100;
                // The picture is given red first but the back buffer stores blue first. Red must
                // therefore arrive in byte 2, and byte 0 would light up if the two were not
                // swapped.
                ASSERT_EQ(p[2], inside ? 255 : 0) << c.alignment << ": " << x << ", " << y;
                ASSERT_EQ(p[0], 0) << c.alignment << ": " << x << ", " << y;
            }
        ZetWindowDestruct(&window);
    }
}

TEST_F(RendererLabels, TextsShrinkToTheLargestHeightThatFits) {
    struct Case {
        std::vector<const char *> texts;
        bool fullHeight;
        int32_t inkRight; // below it, the height could have been larger
    } cases[] = {
        {{}, true, 0},
        {{"Ann"}, true, 0},
        {{"A participant with a rather long name"}, false, 150},
        // Both texts are drawn at the one origin: the longer one shows the fit.
        {{"Two texts ", "side by side, far too wide"}, false, 100},
    };
    for (const Case &c : cases) {
        ZetWindow window;
        ASSERT_NE(Make(&window, 400, 100), nullptr);
        ZetUiLabel label;
        Label(&label, 50, 50, 0, 0, c.texts); // 200 x 50 pixels
        label.textAlignment = 1;              // left
        ASSERT_TRUE(ZetWindowSetLabels(&window, &label, 1));
        ZetUiLabelDestruct(&label);
        ASSERT_EQ(ZetWindowClearAndWait(&window), ZET_DIRECTX_RESULT_DRAWN);
        int32_t height = 0;
        {
            // The record hangs on the window's copy of the label and exists only after a draw. It
            // is read under the label lock, and only the height is carried out of the block.
            ZetMutexGuard guard(&window.labelLock);
            auto *record = static_cast<ZetDirectXLabel *>(ZetVector_ZetUiLabelAt(&window.labels, 0)->cacheNode);
            ASSERT_NE(record, nullptr);
            height = record->textHeight;
        }
        if (c.fullHeight) {
            // 50 is the whole label height, half of the window's 100 rows: a text that fits, or no
            // text at all, isn't shrunk.
            EXPECT_EQ(height, 50) << c.texts.size();
        } else {
            EXPECT_LT(height, 50);
            EXPECT_GT(height, 0);
            // The ink stays inside the label's 200 columns and, at the largest
            // fitting height, takes most of them.
            std::vector<uint8_t> drawn = BackBuffer(&window);
            // Finds the rightmost column with ink by the green byte; values up to 64 are taken as
            // faint edges. With no ink it stays -1 and fails the lower bound below.
            int32_t right = -1;
            for (uint32_t y = 0; y < 100; y++)
                for (uint32_t x = 0; x < 400; x++)
                    if (drawn[(y * 400 + x) * 4 + 1] > 64)
                        right = std::max(right, (int32_t)x);
            EXPECT_LT(right, 200) << c.texts[0];
            EXPECT_GT(right, c.inkRight) << c.texts[0];
        }
        ZetWindowDestruct(&window);
    }
}

TEST_F(RendererLabels, RemovedLabelIsFreedOnTheNextFrame) {
    ZetLogCapture log;
    ZetWindow window;
    ASSERT_NE(Make(&window, 64, 48), nullptr);
    ZetUiLabel label;
    Label(&label, 50, 20, 0, 128, {"caption"});
    ASSERT_TRUE(ZetWindowSetLabels(&window, &label, 1));
    ZetUiLabelDestruct(&label);
    ASSERT_EQ(ZetWindowClearAndWait(&window), ZET_DIRECTX_RESULT_DRAWN);
    // A second frame with the same labels must find nothing stale, so records in use survive from
    // frame to frame.
    ASSERT_EQ(ZetWindowClearAndWait(&window), ZET_DIRECTX_RESULT_DRAWN);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Stale label Images detected for (labels)"), 0u);
    // Clearing the labels leaves the renderer's records in place; the next frame finds that no
    // label uses them, logs each kind once and empties both lists.
    ZetWindowClearLabels(&window);
    ASSERT_EQ(ZetWindowClearAndWait(&window), ZET_DIRECTX_RESULT_DRAWN);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Stale label Images detected for (labels)"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Stale label text detected for (labels)"), 1u);
    EXPECT_EQ(ZetVector_ZetVoidPtrSize(&window.renderer->device.labels), 0u);
    EXPECT_EQ(ZetVector_ZetVoidPtrSize(&window.renderer->device.texts), 0u);
    ZetWindowDestruct(&window);
}

} // namespace
