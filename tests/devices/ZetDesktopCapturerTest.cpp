// The desktop capturer on the in-memory screen, the cursor overlay both
// capturers share, the display slots and the PPM reader.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ZetDesktopCapturer.h"
#include "devices/ZetPpm.h"
#include "devices/ZetScreen.h"
#include "devices/ZetWindowCapturer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"

namespace {

// Larger than any index the cursor images hold (at most 48 * 48 - 1 = 2303), so an untouched pixel
// can't be mistaken for a copied one.
constexpr uint32_t kBackground = 0xFF202020u;

// Cursor images whose pixel i holds i, so a pixel tells where it came from.
std::vector<uint32_t> IndexImage(uint32_t side) {
    std::vector<uint32_t> image((size_t)side * side);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = (uint32_t)i;
    return image;
}

// The XOR image lands as it is where the AND image is 0. Positions and stored
// indexes are worked by hand: stored rows run bottom-up.
TEST(CursorOverlay, ImagesAreReadBottomUpAndClippedAtEachEdge) {
    // Probes sit on the cursor's corners and just outside them, so a clip that is off by one pixel
    // shows up.
    struct Probe {
        int32_t x, y;  // in the capture image
        uint32_t want; // the stored cursor index, or the untouched background
    };
    // The stored index is (side - 1 - row) * side + column, with row and column counted from the
    // cursor's top left. With side 48 at left -10, top -5, capture pixel (0,0) is column 10, row
    // 5, so stored row 42 gives 42 * 48 + 10 = 2026. In the right and bottom case, pixel (39,29)
    // is column 19, row 19, giving 28 * 48 + 19 = 1363.
    struct Case {
        const char *name;
        uint32_t side;
        ZetRect capture;
        // In the same coordinates as the capture rectangle, not relative to it: left 120 in a
        // capture starting at 100 lands at image column 20.
        int32_t left, top;
        std::vector<Probe> probes;
    } cases[] = {
        {"32 inside", 32, {0, 0, 64, 64}, 10, 20, {{10, 20, 992}, {41, 51, 31}, {9, 20, kBackground}, {42, 20, kBackground}, {10, 52, kBackground}}},
        {"48 over the left and top edges", 48, {0, 0, 64, 64}, -10, -5, {{0, 0, 2026}, {37, 42, 47}, {38, 0, kBackground}, {0, 43, kBackground}}},
        {"48 over the right and bottom edges", 48, {100, 100, 140, 130}, 120, 110, {{20, 10, 2256}, {39, 29, 1363}, {19, 10, kBackground}}},
        {"48 with an offset capture", 48, {-50, -50, 14, 14}, -60, -60, {{0, 0, 37 * 48 + 10}, {37, 37, 47}}},
        {"above the capture", 32, {0, 0, 64, 64}, 0, -32, {{0, 0, kBackground}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t width = c.capture.right - c.capture.left, height = c.capture.bottom - c.capture.top;
        std::vector<uint32_t> image((size_t)width * height, kBackground);
        const std::vector<uint32_t> andImage((size_t)c.side * c.side, 0), xorImage = IndexImage(c.side);
        ZetWindowCapturerOverlayCursor(reinterpret_cast<uint8_t *>(image.data()), &c.capture, c.left, c.top,
                                       andImage.data(), xorImage.data(), c.side, c.side);
        for (const Probe &p : c.probes)
            EXPECT_EQ(image[(size_t)p.y * width + p.x], p.want) << "at " << p.x << "," << p.y;
    }
}

TEST(CursorOverlay, EachByteIsAndedThenXored) {
    // The result is (pixel & and) ^ xor, starting from bytes of 0x4C. Masking with 0xF0 leaves
    // 0x40, and XOR with 0x01 makes 0x41; a full mask with XOR 0xFF turns 0x4C into 0xB3.
    struct Case {
        uint32_t andPixel, xorPixel, want;
    } cases[] = {
        {0xFFFFFFFFu, 0x00000000u, 0x4C4C4C4Cu}, // transparent
        {0x00000000u, 0x12345678u, 0x12345678u}, // opaque
        {0xFFFFFFFFu, 0x00FF00FFu, 0x4CB34CB3u}, // inverted bytes
        {0x0F0F0F0Fu, 0x00000000u, 0x0C0C0C0Cu},
        {0xF0F0F0F0u, 0x01010101u, 0x41414141u},
    };
    for (const Case &c : cases) {
        uint32_t pixel = 0x4C4C4C4Cu;
        const ZetRect capture{0, 0, 1, 1};
        ZetWindowCapturerOverlayCursor(reinterpret_cast<uint8_t *>(&pixel), &capture, 0, 0, &c.andPixel, &c.xorPixel,
                                       1, 1);
        EXPECT_EQ(pixel, c.want) << std::hex << c.andPixel << " " << c.xorPixel;
    }
}

// The cursor's alpha decides: 128 and above is its colour, below leaves the image.
TEST(CursorOverlay, AlphaFromHalfIsOpaqueAndTheHotSpotIsThePosition) {
    static ZetScreenCursor cursor{};
    cursor.visible = ZET_TRUE;
    // Position 2 less hot spot 1 puts the 2x2 image on columns and rows 1 and 2 of the capture.
    cursor.x = cursor.y = 2;
    cursor.hotX = cursor.hotY = 1;
    cursor.width = cursor.height = 2;
    // The alphas straddle the limit: 0x80 is just drawn and 0x7F just not. Rows run top-down here,
    // unlike the AND and XOR images, so the third value belongs to the lower row.
    const uint32_t argb[4] = {0x80112233u, 0x7F445566u, 0xFFABCDEFu, 0x00000000u};
    memcpy(cursor.argb, argb, sizeof argb);
    std::vector<uint32_t> image(16, kBackground);
    const ZetRect capture{0, 0, 4, 4};
    ZetWindowCapturerImageWithCursor(reinterpret_cast<uint8_t *>(image.data()), &capture, &cursor);
    std::vector<uint32_t> want(16, kBackground);
    // The pixel is written whole, with its own alpha of 0x80, and not blended with the background.
    want[1 * 4 + 1] = 0x80112233u;
    want[2 * 4 + 1] = 0xFFABCDEFu;
    EXPECT_EQ(image, want);
    cursor.visible = ZET_FALSE;
    image.assign(16, kBackground);
    ZetWindowCapturerImageWithCursor(reinterpret_cast<uint8_t *>(image.data()), &capture, &cursor);
    EXPECT_EQ(image, std::vector<uint32_t>(16, kBackground)) << "a hidden cursor";
}

// Holds a 200x100 screen with two monitors side by side and one window on the second. Frames
// arrive while the test thread waits, so the callback and the waiting helpers share the frame
// fields under the mutex.
class DesktopCapturerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetDesktopCapturerInitialize());
        ZetScreenMemoryConstruct(&screen_);
        std::vector<uint32_t> desktop(200 * 100, kBackground);
        ZetScreenMemorySetDesktop(&screen_, 200, 100, reinterpret_cast<const uint8_t *>(desktop.data()));
        // The widths differ, 120 and 80, so the size of a frame tells which display it came from.
        const ZetRect monitors[2] = {{0, 0, 120, 100}, {120, 0, 200, 100}};
        for (const ZetRect &m : monitors)
            ZetScreenMemoryAddMonitor(&screen_, &m);
        ZetScreenMemoryWindow window{};
        // Lies wholly on the second monitor, which starts at x 120: in that display's image it
        // covers columns 30 to 59 and rows 20 to 39.
        window.info.rect = {150, 20, 180, 40};
        window.info.mapped = window.info.viewable = ZET_TRUE;
        window.colour = 0xFFCC0000u;
        ZetScreenMemoryAddWindow(&screen_, &window);
        ZetDesktopCapturerConstruct(&capturer_, allocator_, &screen_.screen);
    }
    void TearDown() override {
        // The capturer was constructed on this screen, so it goes first, while the screen still
        // exists.
        ZetDesktopCapturerDestruct(&capturer_);
        ZetScreenMemoryDestruct(&screen_);
        ZetDesktopCapturerUninitialize();
    }
    static void OnFrame(ZetDesktopCapturer *, const ZetVideoFrame *frame, void *userData) {
        auto *self = static_cast<DesktopCapturerTest *>(userData);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->width_ = frame->width;
        self->height_ = frame->height;
        // Copies the pixels out, so the tests can look at them after the callback has returned.
        // The payload size is in bytes, hence the division by 4.
        self->last_.assign(reinterpret_cast<const uint32_t *>(ZetVideoFrameGetPayload(frame)),
                           reinterpret_cast<const uint32_t *>(ZetVideoFrameGetPayload(frame)) + frame->head.payloadSize / 4);
        ++self->frames_;
    }
    // Counts frames since the fixture was set up, not since the last start. A test that starts
    // again has to add the count it had before.
    bool WaitFrames(size_t n) {
        return ZetTestWaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return frames_ >= n;
        });
    }
    std::vector<uint32_t> Last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    ZetScreenMemory screen_;
    ZetDesktopCapturer capturer_;
    std::mutex mutex_;
    size_t frames_ = 0;
    int32_t width_ = 0, height_ = 0;
    std::vector<uint32_t> last_;
};

TEST_F(DesktopCapturerTest, ADisplayIsCapturedWithWhatTheScreenShows) {
    ASSERT_TRUE(ZetDesktopCapturerStart(&capturer_, 1, OnFrame, 0, 1000000, this));
    ASSERT_TRUE(WaitFrames(1));
    // A running capturer keeps its display.
    ASSERT_TRUE(ZetDesktopCapturerStart(&capturer_, 0, OnFrame, 0, 1000000, this));
    ASSERT_TRUE(WaitFrames(3));
    ZetDesktopCapturerStop(&capturer_);
    // Stopping a capturer that is already stopped must do no harm.
    ZetDesktopCapturerStop(&capturer_);
    // 200 - 120 = 80. Had the second start switched to display 0, the width would be 120.
    EXPECT_EQ(width_, 80);
    EXPECT_EQ(height_, 100);
    const std::vector<uint32_t> image = Last();
    ASSERT_EQ(image.size(), 8000u);
    EXPECT_EQ(image[0], kBackground);
    EXPECT_EQ(image[20 * 80 + 30], 0xFFCC0000u);
    // The window's last pixel: right and bottom edges are exclusive, so screen point (179,39) is
    // still inside and the row below is background again.
    EXPECT_EQ(image[39 * 80 + 59], 0xFFCC0000u);
    EXPECT_EQ(image[40 * 80 + 59], kBackground);
}

TEST_F(DesktopCapturerTest, TheCursorIsDrawnWithTheFlagOnTheCapturedDisplayOnly) {
    struct Case {
        uint32_t flags;
        // The second display starts at x 120, so 130 falls on its column 10, the pixel checked
        // below, while 110 is on the first display.
        int32_t x;
        bool drawn;
    } cases[] = {{0, 130, false}, {ZET_DESKTOP_CAPTURER_DRAW_CURSOR, 130, true}, {ZET_DESKTOP_CAPTURER_DRAW_CURSOR, 110, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " x " << c.x);
        // Static, so it keeps its contents from one case to the next; each field the cases rely on
        // is set again below.
        static ZetScreenCursor cursor{};
        cursor.visible = ZET_TRUE;
        cursor.x = c.x;
        cursor.y = 10;
        cursor.width = cursor.height = 1;
        cursor.argb[0] = 0xFF00FF00u;
        ZetScreenMemorySetCursor(&screen_, &cursor);
        size_t before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The count runs on across the cases. Without waiting for one more than this, the
            // check could read the image left by the case before.
            before = frames_;
        }
        ASSERT_TRUE(ZetDesktopCapturerStart(&capturer_, 1, OnFrame, c.flags, 1000000, this));
        ASSERT_TRUE(WaitFrames(before + 1));
        ZetDesktopCapturerStop(&capturer_);
        EXPECT_EQ(Last()[10 * 80 + 10] == 0xFF00FF00u, c.drawn);
    }
}

TEST_F(DesktopCapturerTest, ADisplayThatIsNotThereWarnsEachCycle) {
    // Only displays 0 and 1 exist, yet the start succeeds: the missing display shows up later, as
    // a warning in each capture cycle. Waiting for two warnings proves that capturing goes on
    // after the first failure.
    ASSERT_TRUE(ZetDesktopCapturerStart(&capturer_, 7, OnFrame, 0, 1000000, this));
    ASSERT_TRUE(ZetTestWaitUntil(
        [&] { return log_.count(ZET_LOG_LEVEL_WARNING, "Failed to get bitmap for desktop 7 (0x0+0+0)") >= 2; }));
    ZetDesktopCapturerStop(&capturer_);
    EXPECT_EQ(frames_, 0u);
}

// A mirror (the rectangle of an earlier monitor) leaves its slot empty; only
// five indexes are looked at.
TEST(ScreenDisplays, SlotsSkipMirrorsAndStopAtFive) {
    ZetScreenMemory screen;
    ZetScreenMemoryConstruct(&screen);
    // Index 1 repeats the rectangle of index 0, and indexes 5 and 6 lie beyond the five slots.
    const ZetRect monitors[] = {{0, 0, 1920, 1080},    {0, 0, 1920, 1080},    {1920, 0, 3200, 1024},
                                {3200, 0, 4000, 600},   {4000, 0, 5024, 768},  {0, 1080, 800, 1680},
                                {800, 1080, 1600, 1680}};
    for (const ZetRect &m : monitors)
        ZetScreenMemoryAddMonitor(&screen, &m);
    ZetScreenDisplaySlots slots;
    ZetScreenEnumerateDisplays(&screen.screen, &slots);
    // Counts the filled slots, so it is not the end of the list: the last display sits in slot 4
    // behind the empty slot 1.
    EXPECT_EQ(slots.count, 4u);
    const char *names[5] = {"Display 1 (1920x1080)", "", "Display 3 (1280x1024)", "Display 4 (800x600)",
                            "Display 5 (1024x768)"};
    // An id is the monitor's index plus one, and 0 marks an empty slot. Displays after a mirror
    // keep their numbers instead of moving up.
    const uint32_t ids[5] = {1, 0, 3, 4, 5};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(slots.names[i], names[i]);
        EXPECT_EQ(slots.ids[i], ids[i]);
    }
    ZetScreenMemoryDestruct(&screen);
}

TEST(ScreenPpm, PicturesAreReadAndBadOnesRefused) {
    // Two RGB pixels need 2 * 1 * 3 = 6 bytes, so five are refused. The 16-bit case carries its
    // full 6 bytes, so its length gives no reason to refuse it.
    struct Case {
        const char *name;
        std::string data;
        bool ok;
    } cases[] = {
        {"two pixels", std::string("P6\n2 1\n255\n") + std::string("\x01\x02\x03\xFA\xFB\xFC", 6), true},
        {"a comment", std::string("P6 # made by hand\n2 1 255 ") + std::string("\x01\x02\x03\xFA\xFB\xFC", 6), true},
        {"short data", std::string("P6\n2 1\n255\n") + std::string("\x01\x02\x03\xFA\xFB", 5), false},
        {"16-bit samples", std::string("P6\n1 1\n65535\n") + std::string(6, '\0'), false},
        {"plain text", "P3\n1 1\n255\n1 2 3\n", false},
        {"zero width", "P6\n0 1\n255\n", false},
        {"too wide", "P6\n16385 1\n255\n", false},
        {"huge number", "P6\n99999999999999999999 1\n255\n", false},
        {"header cut", "P6\n2", false},
    };
    ZetTestAllocator allocator;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t *bgra = nullptr;
        uint32_t width = 0, height = 0;
        const ZetBool ok = ZetPpmRead(reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size(), allocator,
                                            &bgra, &width, &height);
        // Fatal on purpose of the steps below: a picture wrongly refused must not reach the
        // comparison, which reads the returned buffer.
        ASSERT_EQ(ok == ZET_TRUE, c.ok);
        if (!ok)
            continue;
        ASSERT_EQ(width, 2u);
        ASSERT_EQ(height, 1u);
        // Each RGB triple comes out as blue, green, red and an opaque alpha: 01 02 03 becomes 03
        // 02 01 FF.
        const uint8_t want[8] = {0x03, 0x02, 0x01, 0xFF, 0xFC, 0xFB, 0xFA, 0xFF};
        EXPECT_EQ(memcmp(bgra, want, 8), 0);
        // The caller owns the returned pixels and gives them back with their size, 2 * 1 * 4 = 8
        // bytes.
        ZetAllocatorDeallocate(allocator, bgra, 8);
    }
}

} // namespace
