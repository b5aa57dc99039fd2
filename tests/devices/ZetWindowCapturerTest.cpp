// The window capturer on the in-memory screen. The screen is changed from the
// capturer's own callbacks, so each change lands between two known cycles.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ZetScreen.h"
#include "devices/ZetWindowCapturer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"

namespace {

// A pixel's colour tells whose it is: the desktop's, the shared window's or the cover's.
constexpr uint32_t kDesktop = 0xFF111111u;
constexpr uint32_t kShared = 0xFFCC0000u;
constexpr uint32_t kCover = 0xFF0000CCu;
// Right and bottom are exclusive: 100 - 20 gives the width, 80 - 20 the height.
constexpr ZetRect kSharedRect{20, 20, 100, 80}; // 80 × 60

ZetScreenMemoryWindow MakeWindow(ZetRect rect, uint32_t colour, const char *title = "") {
    ZetScreenMemoryWindow window{};
    window.info.rect = rect;
    window.info.mapped = window.info.viewable = ZET_TRUE;
    window.colour = colour;
    snprintf(window.title, sizeof window.title, "%s", title);
    return window;
}

// One callback, in order: a frame (with its pixels) or a window event.
struct Entry {
    bool frame;
    // Valid only when frame is false. The tests take 0 as a new rectangle, 1 as the window gone, 2
    // as minimised and 3 as restored; a frame stores 0 too, so frame has to be looked at first.
    uint32_t event;
    uint32_t width, height;
    std::vector<uint32_t> pixels;
    uint32_t pictures; // window pictures taken so far
};

class WindowCapturerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetWindowCapturerInitialize());
        ZetScreenMemoryConstruct(&screen_);
        std::vector<uint32_t> desktop(200 * 100, kDesktop);
        ZetScreenMemorySetDesktop(&screen_, 200, 100, reinterpret_cast<const uint8_t *>(desktop.data()));
        ZetRect monitor{0, 0, 200, 100};
        ZetScreenMemoryAddMonitor(&screen_, &monitor);
        shared_ = MakeWindow(kSharedRect, kShared, "Shared");
        snprintf(shared_.process, sizeof shared_.process, "editor");
        window_ = ZetScreenMemoryAddWindow(&screen_, &shared_);
        ASSERT_NE(ZetWindowCapturerConstruct(&capturer_, allocator_, &screen_.screen), nullptr);
    }
    // The capturer goes first, since its thread still reads the screen and calls back into this
    // fixture if a test left it running.
    void TearDown() override {
        ZetWindowCapturerDestruct(&capturer_);
        ZetScreenMemoryDestruct(&screen_);
        ZetWindowCapturerUninitialize();
    }

    // Entries are not cleared, so after a second start they continue the list of the first.
    void Start(uint32_t flags) {
        ASSERT_TRUE(ZetWindowCapturerStart(&capturer_, &window_, OnFrame, OnEvent, flags, 1000000, this));
    }
    // Returns a copy, so a test can walk it without the lock while callbacks append.
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    size_t Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const Entry &e : entries_)
            n += e.frame ? 1 : 0;
        return n;
    }
    // n counts from the beginning of the test, not from the last start; a test with several starts
    // adds to the count it already had.
    bool WaitFrames(size_t n) {
        return ZetTestWaitUntil([&] { return Frames() >= n; });
    }
    bool WaitEvent(uint32_t event) {
        return ZetTestWaitUntil([&] {
            for (const Entry &e : Entries())
                if (!e.frame && e.event == event)
                    return true;
            return false;
        });
    }

    // Runs on the capturer's thread. It stores the frame under the lock, copies the action out and
    // calls it after the unlock: mutex_ is not recursive, so an action that used Entries or Frames
    // would otherwise lock itself out.
    static void OnFrame(ZetWindowCapturer *, const ZetVideoFrame *frame, void *userData) {
        auto *self = static_cast<WindowCapturerTest *>(userData);
        Entry entry{true, 0, (uint32_t)frame->width, (uint32_t)frame->height, {}, 0};
        // Four bytes a pixel and no padding between rows; the memcpy below relies on it.
        EXPECT_EQ(frame->head.payloadSize, entry.width * entry.height * 4);
        entry.pixels.resize(entry.width * entry.height);
        memcpy(entry.pixels.data(), ZetVideoFrameGetPayload(frame), frame->head.payloadSize);
        entry.pictures = ZetScreenMemoryPictureCount(&self->screen_);
        size_t index;
        std::function<void(size_t)> action;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->entries_.push_back(std::move(entry));
            index = self->Count(true) - 1;
            action = self->onFrame_;
        }
        if (action)
            action(index);
    }
    static void OnEvent(ZetWindowCapturer *, uint32_t event, uint32_t width, uint32_t height, void *userData) {
        auto *self = static_cast<WindowCapturerTest *>(userData);
        std::function<void(uint32_t)> action;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->entries_.push_back({false, event, width, height, {}, 0});
            action = self->onEvent_;
        }
        if (action)
            action(event);
    }
    // The caller must hold mutex_; OnFrame calls this inside its locked block.
    size_t Count(bool frames) const {
        size_t n = 0;
        for (const Entry &e : entries_)
            n += e.frame == frames ? 1 : 0;
        return n;
    }
    // shared_ keeps the window's present state, so changes add up: a restore after a move leaves
    // the window at its new place.
    void SetShared(const std::function<void(ZetScreenMemoryWindow &)> &change) {
        change(shared_);
        ZetScreenMemorySetWindow(&screen_, window_, &shared_);
    }

    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    ZetScreenMemory screen_;
    ZetScreenMemoryWindow shared_;
    ZetScreenWindow window_ = 0;
    ZetWindowCapturer capturer_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    // Gets the zero-based number of the frame in the whole test, across starts.
    std::function<void(size_t)> onFrame_;
    std::function<void(uint32_t)> onEvent_;
};

TEST_F(WindowCapturerTest, FirstCaptureReportsTheRectangleThenFramesOfTheWindow) {
    Start(0);
    ASSERT_TRUE(WaitFrames(2));
    ZetWindowCapturerStop(&capturer_);
    const std::vector<Entry> entries = Entries();
    ASSERT_FALSE(entries[0].frame);
    EXPECT_EQ(entries[0].event, 0u);
    EXPECT_EQ(entries[0].width, 80u);
    EXPECT_EQ(entries[0].height, 60u);
    ASSERT_TRUE(entries[1].frame);
    EXPECT_EQ(entries[1].width, 80u);
    EXPECT_EQ(entries[1].height, 60u);
    // Exactly the window's 4800 pixels: a single desktop pixel would show a grab that is out of
    // place.
    EXPECT_EQ(entries[1].pixels, std::vector<uint32_t>(80 * 60, kShared));
}

// A move counts as a new rectangle; minimise pauses without frames, restore
// resumes them.
TEST_F(WindowCapturerTest, MoveMinimiseAndRestoreRaiseTheirEvents) {
    // Frame 0 moves the window 10 pixels right, its size unchanged, which raises event 0 again.
    // Frame 1 minimises it, the callback of event 2 restores it, and event 3 and a frame follow.
    onFrame_ = [&](size_t index) {
        if (index == 0)
            SetShared([](ZetScreenMemoryWindow &w) { w.info.rect = {30, 20, 110, 80}; });
        if (index == 1)
            SetShared([](ZetScreenMemoryWindow &w) { w.info.minimized = ZET_TRUE; });
    };
    onEvent_ = [&](uint32_t event) {
        if (event == 2)
            SetShared([](ZetScreenMemoryWindow &w) { w.info.minimized = ZET_FALSE; });
    };
    Start(0);
    ASSERT_TRUE(WaitFrames(3));
    ZetWindowCapturerStop(&capturer_);
    std::vector<std::string> kinds;
    for (const Entry &e : Entries())
        kinds.push_back(e.frame ? "frame" : "event " + std::to_string(e.event));
    const std::vector<std::string> expected = {"event 0", "frame", "event 0", "frame", "event 2", "event 3", "frame"};
    // Further frames may come before the stop, so only the first seven entries are compared.
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 7), expected);
}

TEST_F(WindowCapturerTest, AVanishedWindowEndsCapturingAndAllowsANewStart) {
    onFrame_ = [&](size_t index) {
        if (index == 0)
            ZetScreenMemoryRemoveWindow(&screen_, window_);
    };
    Start(0);
    ASSERT_TRUE(WaitEvent(1));
    onFrame_ = nullptr;
    window_ = ZetScreenMemoryAddWindow(&screen_, &shared_);
    Start(0); // waits for the thread to finish the stop it took itself
    // The first run gave one frame, so three mean two from the new run; with the events 0 and 1
    // that makes at least five entries.
    ASSERT_TRUE(WaitFrames(3));
    ZetWindowCapturerStop(&capturer_);
    const std::vector<Entry> entries = Entries();
    ASSERT_GE(entries.size(), 5u);
    EXPECT_TRUE(!entries[2].frame && entries[2].event == 1);
    EXPECT_TRUE(entries[3].frame) << "the same rectangle is no new rectangle";
}

// An overlap of 8 pixels leaves the screen picture; 9 takes the window's own
// picture; with the hatch flag the covered part is hatched and framed.
TEST_F(WindowCapturerTest, OverlapsCoverFromNinePixels) {
    struct Case {
        int32_t overlap;
        uint32_t flags;
        bool picture;
    } cases[] = {{8, 0, false}, {9, 0, true}, {9, ZET_WINDOW_CAPTURER_ALWAYS_HATCH, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "overlap " << c.overlap << " flags " << c.flags);
        // The window's right edge is at 100, so the cover lies over its last 8 or 9 columns.
        ZetScreenMemoryWindow cover = MakeWindow({100 - c.overlap, 0, 150, 100}, kCover);
        const ZetScreenWindow coverId = ZetScreenMemoryAddWindow(&screen_, &cover);
        const uint32_t picturesBefore = ZetScreenMemoryPictureCount(&screen_);
        Start(c.flags);
        // Frames may already have come since the start; one more than that is surely from this
        // case.
        const size_t first = Frames();
        ASSERT_TRUE(WaitFrames(first + 1));
        ZetWindowCapturerStop(&capturer_);
        ZetScreenMemoryRemoveWindow(&screen_, coverId);
        Entry frame{};
        for (const Entry &e : Entries())
            if (e.frame)
                frame = e;
        // Compared with the value before the start, as the screen's count runs on through the
        // cases.
        EXPECT_EQ(frame.pictures > picturesBefore, c.picture);
        auto at = [&](int x, int y) { return frame.pixels[(size_t)y * 80 + (size_t)x]; };
        // The cover's left edge in image coordinates: 72 for an overlap of 8 pixels, 71 for 9.
        const int coverLeft = 80 - c.overlap;
        if (c.flags == 0) {
            EXPECT_EQ(at(coverLeft - 1, 30), kShared);
            EXPECT_EQ(at(coverLeft, 30), c.picture ? kShared : kCover);
            EXPECT_EQ(at(79, 59), c.picture ? kShared : kCover);
        } else {
            EXPECT_EQ(at(coverLeft - 1, 30), kShared);
            EXPECT_EQ(at(coverLeft, 30), 0xFF000000u) << "frame";
            EXPECT_EQ(at(79, 30), 0xFF000000u) << "frame at the image edge";
            EXPECT_EQ(at(72, 0), 0xFF000000u) << "frame at the top";
            // Row 3 lies below the top frame, and 72 + 3 = 75 is off the hatch line. The next two
            // points, 74 + 5 and 73 + 6, both give 79, so they lie on one diagonal.
            EXPECT_EQ(at(72, 3), 0xFF929292u) << "background";
            EXPECT_EQ(at(74, 5), 0xFF7C7C7Cu) << "hatch line, x + y = 79";
            EXPECT_EQ(at(73, 6), 0xFF7C7C7Cu) << "hatch line";
        }
    }
}

// The window's own picture is taken once more after the cover goes away.
TEST_F(WindowCapturerTest, PreviouslyCoveredTakesTheCoveredRoadOnceMore) {
    ZetScreenMemoryWindow cover = MakeWindow({0, 0, 40, 100}, kCover);
    const ZetScreenWindow coverId = ZetScreenMemoryAddWindow(&screen_, &cover);
    onFrame_ = [&](size_t index) {
        if (index == 0)
            ZetScreenMemoryRemoveWindow(&screen_, coverId);
    };
    Start(0);
    ASSERT_TRUE(WaitFrames(4));
    ZetWindowCapturerStop(&capturer_);
    std::vector<uint32_t> pictures;
    for (const Entry &e : Entries())
        if (e.frame && pictures.size() < 4)
            pictures.push_back(e.pictures);
    // Frame 0 is covered and takes picture 1, then its callback removes the cover. Frame 1 takes
    // picture 2 although nothing covers the window now; frames 2 and 3 come from the screen again
    // and leave the count at 2.
    EXPECT_EQ(pictures, (std::vector<uint32_t>{1, 2, 2, 2}));
}

TEST_F(WindowCapturerTest, TheCursorOverAHigherWindowIsNotDrawn) {
    ZetScreenMemoryWindow cover = MakeWindow({80, 0, 150, 100}, kCover);
    ZetScreenMemoryAddWindow(&screen_, &cover);
    struct Case {
        // The window spans 20 to 100 and the cover begins at 80: 30 is over the free part, 90 over
        // the cover, and 150 is beyond the window.
        int32_t x, y;
        bool drawn;
    } cases[] = {{30, 30, true}, {90, 30, false}, {150, 30, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor at " << c.x << "," << c.y);
        // Static, so the pointer given to the screen stays valid after the round; it is reset for
        // each case.
        static ZetScreenCursor cursor;
        cursor = ZetScreenCursor{};
        cursor.visible = ZET_TRUE;
        cursor.x = c.x;
        cursor.y = c.y;
        // Two by two pixels, so a cursor drawn whole gives exactly 4 green pixels.
        cursor.width = cursor.height = 2;
        for (int i = 0; i < 4; ++i)
            cursor.argb[i] = 0xFF00FF00u;
        ZetScreenMemorySetCursor(&screen_, &cursor);
        Start(ZET_WINDOW_CAPTURER_DRAW_CURSOR);
        const size_t first = Frames();
        ASSERT_TRUE(WaitFrames(first + 1));
        ZetWindowCapturerStop(&capturer_);
        Entry frame{};
        for (const Entry &e : Entries())
            if (e.frame)
                frame = e;
        size_t green = 0;
        for (uint32_t p : frame.pixels)
            green += p == 0xFF00FF00u ? 1 : 0;
        EXPECT_EQ(green, c.drawn ? 4u : 0u);
    }
}

// Corners are pulled 8 pixels inwards before the monitor test, so a window
// snapped 8 pixels past the left edge is on screen (its grab then fails, as
// the grab leaves the screen), and 9 pixels past it is off screen: its own
// picture is taken.
TEST_F(WindowCapturerTest, EightPixelsPastTheEdgeCountsAsOnScreen) {
    // The left edge of -8 plus 8 is 0, still on the monitor, which begins at 0.
    SetShared([](ZetScreenMemoryWindow &w) { w.info.rect = {-8, 20, 72, 80}; });
    Start(0);
    // No frame comes of a failed grab, so the test waits for the warning instead.
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        return log_.count(ZET_LOG_LEVEL_WARNING, "Failed to get bitmap for window window Shared, process editor "
                                                 "(80x60+-8+20)") > 0;
    }));
    ZetWindowCapturerStop(&capturer_);
    // A failed grab is not made up for by the window's own picture.
    EXPECT_EQ(ZetScreenMemoryPictureCount(&screen_), 0u);
    EXPECT_EQ(Frames(), 0u);

    // A left edge of -9 plus 8 is -1, off the monitor, so the window's own picture gives the
    // frame.
    SetShared([](ZetScreenMemoryWindow &w) { w.info.rect = {-9, 20, 71, 80}; });
    Start(0);
    ASSERT_TRUE(WaitFrames(1));
    ZetWindowCapturerStop(&capturer_);
    EXPECT_GE(ZetScreenMemoryPictureCount(&screen_), 1u);
}

TEST_F(WindowCapturerTest, AShownWindowUnderAHiddenParentStillGivesFrames) {
    ZetScreenMemoryWindow parent = MakeWindow({0, 0, 150, 100}, kCover);
    parent.info.mapped = parent.info.viewable = ZET_FALSE;
    const ZetScreenWindow parentId = ZetScreenMemoryAddWindow(&screen_, &parent);
    // The window itself stays mapped; only viewable, which also depends on the parent, is cleared
    // by hand.
    SetShared([&](ZetScreenMemoryWindow &w) {
        w.info.parent = parentId;
        w.info.viewable = ZET_FALSE;
    });
    Start(0);
    ASSERT_TRUE(WaitFrames(2));
    ZetWindowCapturerStop(&capturer_);
    EXPECT_GE(log_.count(ZET_LOG_LEVEL_WARNING,
                         "Sharing window: self window is visible, parent is not visible. IsWindowVisible returned FALSE"),
              2u);
}

TEST_F(WindowCapturerTest, StopAndDestructWhileCapturingReturn) {
    for (int round = 0; round < 3; ++round) {
        Start(ZET_WINDOW_CAPTURER_DRAW_CURSOR);
        // The count runs on from earlier rounds, so this may be met at once, and the stop then
        // follows close on the start.
        ASSERT_TRUE(WaitFrames((size_t)round + 1));
        ZetWindowCapturerStop(&capturer_);
        ZetWindowCapturerStop(&capturer_); // a second stop does nothing
    }
    Start(0); // destructed while capturing in TearDown
}

TEST(WindowCapturerDescription, UnknownPartsAreNamedSo) {
    ZetScreenMemory screen;
    ZetScreenMemoryConstruct(&screen);
    // MakeWindow leaves the process name empty, which the description gives as unknown.
    ZetScreenMemoryWindow window = MakeWindow({0, 0, 10, 10}, 0, "Notes");
    const ZetScreenWindow id = ZetScreenMemoryAddWindow(&screen, &window);
    char text[600];
    ZetWindowCapturerDescribeWindow(&screen.screen, id, text, sizeof text);
    EXPECT_STREQ(text, "window Notes, process <unknown>");
    // Only one window was added, so id + 1 names none, and both parts are unknown.
    ZetWindowCapturerDescribeWindow(&screen.screen, id + 1, text, sizeof text);
    EXPECT_STREQ(text, "window <unknown>, process <unknown>");
    ZetScreenMemoryDestruct(&screen);
}

} // namespace
