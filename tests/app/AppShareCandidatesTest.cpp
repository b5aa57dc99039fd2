// The share candidates over a scripted in-memory screen.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppLogicTestHarness.h"
#include "app/AppShareCandidates.h"
#include "support/ZetTestAllocator.h"

namespace {

// An in-memory screen that ZetScreenGet answers for the test's length.
class ShareCandidates : public ::testing::Test {
  protected:
    // The screen is constructed before it is made the current one, so ZetScreenGet never hands out
    // an unfinished screen.
    void SetUp() override {
        ZetScreenMemoryConstruct(&screen_);
        ZetScreenSet(&screen_.screen);
    }
    void TearDown() override {
        // The current screen is withdrawn before its memory is destroyed, otherwise ZetScreenGet
        // would still answer with the dead one.
        ZetScreenSet(nullptr);
        ZetScreenMemoryDestruct(&screen_);
    }
    // Puts a window above those added before, the order the tests below count on. The viewable
    // argument also sets mapped, so a window added here is either fully shown or hidden, and
    // snprintf cuts a title or class name that is too long for its buffer.
    ZetScreenWindow Add(const char *title, ZetRect rect, uint32_t type = ZET_SCREEN_WINDOW_NORMAL,
                        ZetBool viewable = ZET_TRUE, const char *className = "") {
        ZetScreenMemoryWindow w{};
        w.info.rect = rect;
        w.info.mapped = viewable;
        w.info.viewable = viewable;
        w.info.type = type;
        snprintf(w.title, sizeof w.title, "%s", title);
        snprintf(w.className, sizeof w.className, "%s", className);
        return ZetScreenMemoryAddWindow(&screen_, &w);
    }

    ZetScreenMemory screen_;
};

// Three displays where the second mirrors the first: slots 0 and 2, ids 1 and 3, count 2.
// Seven displays: only the first five are looked at.
TEST_F(ShareCandidates, DisplaysFillTheirSlotsByIndex) {
    struct Case {
        std::vector<ZetRect> monitors;
        uint32_t count;
        std::vector<std::string> names;
        std::vector<uint32_t> ids;
    };
    // Rectangles are left, top, right and bottom edges, not sizes: {1920, 0, 3200, 1024} is 3200 -
    // 1920 = 1280 wide and so is named 1280x1024. A mirrored display leaves its slot empty and the
    // ones behind it do not move up, so its neighbour keeps slot 2 and id 3.
    const Case cases[] = {
        {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {1920, 0, 3200, 1024}},
         2,
         {"Display 1 (1920x1080)", "", "Display 3 (1280x1024)", "", ""},
         {1, 0, 3, 0, 0}},
        {{{0, 0, 800, 600},
          {800, 0, 1600, 600},
          {1600, 0, 2400, 600},
          {2400, 0, 3200, 600},
          {3200, 0, 4000, 600},
          {4000, 0, 4800, 600},
          {4800, 0, 5600, 600}},
         5,
         {"Display 1 (800x600)", "Display 2 (800x600)", "Display 3 (800x600)", "Display 4 (800x600)",
          "Display 5 (800x600)"},
         {1, 2, 3, 4, 5}},
        {{}, 0, {"", "", "", "", ""}, {0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // Monitors add up, so the screen is emptied between cases. It is rebuilt at the same
        // address, which keeps the pointer given to ZetScreenSet valid.
        ZetScreenMemoryDestruct(&screen_);
        ZetScreenMemoryConstruct(&screen_);
        for (const ZetRect &r : c.monitors)
            ZetScreenMemoryAddMonitor(&screen_, &r);
        auto record = std::make_unique<NorvuClientRequestWindowsAndDesktops>();
        // Slots that the call does not fill must read as an empty name and id 0, so the record
        // starts zeroed.
        memset(record.get(), 0, sizeof *record);
        ASSERT_TRUE(AppEnumerateDisplays(record.get()));
        EXPECT_EQ(record->numSystemDesktops, c.count);
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(std::string(record->sysDesktopName[i]), c.names[i]) << i;
            EXPECT_EQ(record->sysDesktopId[i], c.ids[i]) << i;
        }
        EXPECT_EQ(record->numApplicationWindows, 0u);
    }
}

// A filter that notes the windows it is given and stores their ids as the record's candidates. The
// callback has no context argument, hence the static fields; seen must be cleared and stopAfter
// set before a walk.
struct FilterSeen {
    static inline std::vector<ZetScreenWindow> seen;
    static inline size_t stopAfter = 0;
    static ZetBool Filter(ZetScreen *, ZetScreenWindow window, NorvuClientRequestWindowsAndDesktops *record) {
        seen.push_back(window);
        record->appWindowId[record->numApplicationWindows++] = (uint32_t)window;
        // The window is stored before the answer is formed, so the one that ends the walk still
        // counts. With stopAfter 2, the second call finds two seen, answers false, and the record
        // holds 2 windows.
        return seen.size() < stopAfter ? ZET_TRUE : ZET_FALSE;
    }
};

// The filter sees the shown top-level windows topmost first, from a window
// count of 0, and ends the walk when it answers false.
TEST_F(ShareCandidates, TopLevelWindowsGoThroughTheFilterTopmostFirst) {
    const ZetScreenWindow bottom = Add("bottom", {0, 0, 100, 100});
    Add("hidden", {0, 0, 100, 100}, ZET_SCREEN_WINDOW_NORMAL, ZET_FALSE);
    const ZetScreenWindow middle = Add("middle", {0, 0, 100, 100});
    const ZetScreenWindow top = Add("top", {0, 0, 100, 100});
    auto record = std::make_unique<NorvuClientRequestWindowsAndDesktops>();
    memset(record.get(), 0, sizeof *record);
    // A leftover count shows that the walk starts from 0 itself: the result must be 3, not 10.
    record->numApplicationWindows = 7;

    FilterSeen::seen.clear();
    // More than the windows on the screen, so this walk ends because the windows run out.
    FilterSeen::stopAfter = 100;
    ASSERT_TRUE(AppEnumerateTopLevelWindows(record.get(), FilterSeen::Filter));
    EXPECT_EQ(FilterSeen::seen, (std::vector<ZetScreenWindow>{top, middle, bottom}));
    EXPECT_EQ(record->numApplicationWindows, 3u);

    FilterSeen::seen.clear();
    FilterSeen::stopAfter = 2;
    // A walk cut short by the filter still counts as a success.
    ASSERT_TRUE(AppEnumerateTopLevelWindows(record.get(), FilterSeen::Filter));
    EXPECT_EQ(FilterSeen::seen, (std::vector<ZetScreenWindow>{top, middle}));
    EXPECT_EQ(record->numApplicationWindows, 2u);

    // Without a screen the walk answers false, although this callback would accept every window.
    EXPECT_FALSE(AppEnumWindows(nullptr, [](ZetScreen *, ZetScreenWindow, void *) { return ZET_TRUE; }, nullptr));
}

// What the filter reads of each kind of window: a floating toolbar kept above
// is the palette combination the filter skips.
TEST_F(ShareCandidates, WindowStatesBecomeStyleWords) {
    struct Case {
        uint32_t type;
        ZetBool minimized, maximized, above;
        uint32_t style, exStyle;
    };
    // A minimized window keeps its visible style. Being kept above adds the topmost style to
    // whatever the type brings: nothing for a normal window, window edge and tool window for a
    // toolbar, tool window without the edge for a dock.
    const Case cases[] = {
        {ZET_SCREEN_WINDOW_NORMAL, ZET_FALSE, ZET_FALSE, ZET_FALSE, APP_WINDOW_STYLE_VISIBLE, 0},
        {ZET_SCREEN_WINDOW_NORMAL, ZET_TRUE, ZET_FALSE, ZET_FALSE, APP_WINDOW_STYLE_VISIBLE | APP_WINDOW_STYLE_MINIMIZE,
         0},
        {ZET_SCREEN_WINDOW_NORMAL, ZET_FALSE, ZET_TRUE, ZET_TRUE, APP_WINDOW_STYLE_VISIBLE | APP_WINDOW_STYLE_MAXIMIZE,
         APP_WINDOW_EX_STYLE_TOPMOST},
        {ZET_SCREEN_WINDOW_TOOLBAR, ZET_FALSE, ZET_FALSE, ZET_TRUE, APP_WINDOW_STYLE_VISIBLE,
         APP_WINDOW_EX_STYLE_WINDOWEDGE | APP_WINDOW_EX_STYLE_TOOLWINDOW | APP_WINDOW_EX_STYLE_TOPMOST},
        {ZET_SCREEN_WINDOW_DOCK, ZET_FALSE, ZET_FALSE, ZET_TRUE, APP_WINDOW_STYLE_VISIBLE,
         APP_WINDOW_EX_STYLE_TOOLWINDOW | APP_WINDOW_EX_STYLE_TOPMOST},
    };
    for (const Case &c : cases) {
        ZetScreenMemoryWindow w{};
        // The left edge lies off the screen, so the test also shows that a negative coordinate
        // survives the read.
        w.info.rect = {-8, 10, 300, 200};
        w.info.mapped = w.info.viewable = ZET_TRUE;
        w.info.type = c.type;
        w.info.minimized = c.minimized;
        w.info.maximized = c.maximized;
        w.info.above = c.above;
        const ZetScreenWindow id = ZetScreenMemoryAddWindow(&screen_, &w);
        AppShareWindow read;
        ASSERT_TRUE(AppShareWindowRead(&screen_.screen, id, &read));
        EXPECT_EQ(read.style, c.style) << c.type;
        EXPECT_EQ(read.exStyle, c.exStyle) << c.type;
        EXPECT_EQ(read.parent, 0u);
        EXPECT_EQ(read.rect.left, -8);
        EXPECT_EQ(read.rect.bottom, 200);
        // Once the window is gone its id is stale, and the read must report failure for it, as it
        // would for a window closed between listing and reading.
        ZetScreenMemoryRemoveWindow(&screen_, id);
        EXPECT_FALSE(AppShareWindowRead(&screen_.screen, id, &read));
    }
}

// Stands in for the sender and copies the list during the call, so the test does not depend on how
// long the list lives afterwards. The call count tells an empty list that was sent from no sending
// at all.
struct SentWindows {
    static inline int calls = 0;
    static inline uint32_t requestId = 0;
    static inline std::vector<AppExtendedWindow> windows;
    static void Send(uint32_t id, AppLogic *, const ZetVector_AppExtendedWindow *list) {
        ++calls;
        requestId = id;
        windows.assign(list->begin, list->end);
    }
};

// The detailed list holds every shown top-level window, topmost first, with
// no filter; a null request sends nothing; no windows send an empty list.
TEST_F(ShareCandidates, TheDetailedListReachesTheSender) {
    // The record has a fixed size of 804 bytes; a changed field or padding stops the build here.
    static_assert(sizeof(AppExtendedWindow) == 804);
    ZetTestAllocator allocator;
    AppLogic logic{};
    logic.operations = AppLogicHarness::FakeOperations();
    ASSERT_NE(AppLogicConstruct(&logic, [](uint32_t, const void *, uint32_t, void *) {}, nullptr, 0, nullptr, allocator),
              nullptr);
    SentWindows::calls = 0;
    const NorvuClientPrivateInEventGetWindowsExt request{41};
    // No window has been added yet, so this is the case of an empty list, which is still sent.
    AppSendWindowsExt(&request, &logic, SentWindows::Send);
    EXPECT_EQ(SentWindows::calls, 1);
    EXPECT_TRUE(SentWindows::windows.empty());

    // Longer than the record can hold: 256 of the 300 characters must arrive, followed by a
    // terminator, since the comparison below reads the title as a C string.
    const std::string longTitle(300, 't');
    const ZetScreenWindow untitled = Add("", {5, 6, 15, 16});
    const ZetScreenWindow toolbar = Add(longTitle.c_str(), {-8, 20, 392, 70}, ZET_SCREEN_WINDOW_TOOLBAR, ZET_TRUE,
                                        "Palette");
    SentWindows::calls = 0;
    // There are windows on the screen now, so the missing call is due to the null request alone.
    AppSendWindowsExt(nullptr, &logic, SentWindows::Send);
    EXPECT_EQ(SentWindows::calls, 0);
    AppSendWindowsExt(&request, &logic, SentWindows::Send);
    ASSERT_EQ(SentWindows::calls, 1);
    EXPECT_EQ(SentWindows::requestId, 41u);
    ASSERT_EQ(SentWindows::windows.size(), 2u);
    // The toolbar was added last and is therefore topmost and first in the list. The id is
    // compared in 32 bits, the width of the record's field.
    const AppExtendedWindow &first = SentWindows::windows[0];
    EXPECT_EQ(first.window, (uint32_t)toolbar);
    EXPECT_EQ(first.parent, 0u);
    EXPECT_EQ(std::string(first.title), longTitle.substr(0, 256));
    EXPECT_STREQ(first.parentTitle, "");
    EXPECT_STREQ(first.className, "Palette");
    EXPECT_EQ(first.style, APP_WINDOW_STYLE_VISIBLE);
    EXPECT_EQ(first.exStyle, APP_WINDOW_EX_STYLE_WINDOWEDGE | APP_WINDOW_EX_STYLE_TOOLWINDOW);
    EXPECT_EQ(first.left, -8);
    EXPECT_EQ(first.top, 20);
    // The record carries position and size where the screen gives edges: 392 - (-8) = 400 wide and
    // 70 - 20 = 50 high.
    EXPECT_EQ(first.width, 400);
    EXPECT_EQ(first.height, 50);
    // A window without a title or class name is listed too, with empty texts.
    const AppExtendedWindow &second = SentWindows::windows[1];
    EXPECT_EQ(second.window, (uint32_t)untitled);
    EXPECT_STREQ(second.title, "");
    EXPECT_STREQ(second.className, "");
    EXPECT_EQ(second.width, 10);
    EXPECT_EQ(second.height, 10);
    AppLogicDestruct(&logic);
}

} // namespace
