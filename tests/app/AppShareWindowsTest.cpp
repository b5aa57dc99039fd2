// The shareable-window filter, request 102200 and the detailed list's
// messages, over an in-memory screen.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppLogicTestHarness.h"
#include "app/AppShareWindows.h"
#include "support/ZetTestAllocator.h"

namespace {

// An out-event as the logic's callback delivered it. The parameter is copied, so tests can compare
// its bytes after the callback has returned.
struct WindowsSent {
    uint32_t event;
    std::vector<uint8_t> bytes;
};

// Puts an in-memory screen in place as the current one and builds a logic whose out-events land in
// sent_. The tests read sent_ straight after a call, without waiting or locking, so they rely on
// the callback running before that call returns.
class ShareWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        ZetScreenMemoryConstruct(&screen_);
        ZetScreenSet(&screen_.screen);
        logic_.operations = AppLogicHarness::FakeOperations();
        ASSERT_NE(AppLogicConstruct(
                      &logic_,
                      [](uint32_t event, const void *parameter, uint32_t size, void *self) {
                          const uint8_t *p = static_cast<const uint8_t *>(parameter);
                          // The two pointers form a range, so size bytes are copied and a size of
                          // 0 gives an empty vector.
                          static_cast<ShareWindows *>(self)->sent_.push_back({event, {p, p + size}});
                      },
                      this, 0, nullptr, allocator_),
                  nullptr);
    }
    void TearDown() override {
        // The logic goes first, then the screen is unset, and its memory goes last, so neither the
        // logic nor the current-screen pointer is left with a destroyed screen.
        AppLogicDestruct(&logic_);
        ZetScreenSet(nullptr);
        ZetScreenMemoryDestruct(&screen_);
    }
    // The defaults describe a window that passes the filter, so a test states just the property it
    // wants to differ.
    struct Window {
        std::string title = "Editor";
        // The last two numbers are the right and bottom edges, not a size: {3, 4, 13, 14} is 10
        // wide and 10 high.
        ZetRect rect{0, 0, 640, 480};
        std::string className = "Editor";
        uint32_t type = ZET_SCREEN_WINDOW_NORMAL;
        ZetBool mapped = ZET_TRUE, above = ZET_FALSE;
        ZetScreenWindow parent = 0;
    };
    ZetScreenWindow Add(const Window &window) {
        ZetScreenMemoryWindow w{};
        w.info.rect = window.rect;
        // One flag drives both mapped and viewable, so a hidden window here is neither.
        w.info.mapped = w.info.viewable = window.mapped;
        w.info.type = window.type;
        w.info.above = window.above;
        w.info.parent = window.parent;
        snprintf(w.title, sizeof w.title, "%s", window.title.c_str());
        snprintf(w.className, sizeof w.className, "%s", window.className.c_str());
        return ZetScreenMemoryAddWindow(&screen_, &w);
    }
    // Zeroed so that the window count starts at 0 and a name the filter leaves alone reads as an
    // empty string.
    static std::unique_ptr<NorvuClientRequestWindowsAndDesktops> EmptyRecord() {
        auto record = std::make_unique<NorvuClientRequestWindowsAndDesktops>();
        memset(record.get(), 0, sizeof *record);
        return record;
    }

    // Declared first, so it is destroyed after the members that were given it.
    ZetTestAllocator allocator_;
    ZetScreenMemory screen_;
    AppLogic logic_{};
    std::vector<WindowsSent> sent_;
};

// Each window alone before the filter: whether it is listed and whether the
// walk goes on.
TEST_F(ShareWindows, FilterListsOnlyShareableWindows) {
    // Stays on the screen through the whole loop and lends its id to the owned case as a parent.
    // It is not passed to the filter itself.
    const ZetScreenWindow owner = Add({});
    // listed and goesOn are separate answers: most refused windows are skipped while the walk
    // continues, and a refusal that also ends it has to be told apart.
    struct Case {
        const char *what;
        Window window;
        bool listed;
        bool goesOn;
    };
    Window w;
    // Takes the base by value, so w keeps its defaults and a row differs from a shareable window
    // just by what its lambda sets.
    const auto with = [](Window base, auto change) {
        change(base);
        return base;
    };
    // The sizes straddle the limit: 13 - 3 = 10 passes, 12 - 3 = 9 does not, and height behaves
    // alike. Class names must match whole, as Progman2 is listed. A toolbar is refused when it is
    // also above, while a dock above is listed. An empty class is the one row that stops the walk.
    const Case cases[] = {
        {"titled 10x10", with(w, [](Window &x) { x.rect = {3, 4, 13, 14}; }), true, true},
        {"9 wide", with(w, [](Window &x) { x.rect = {3, 4, 12, 14}; }), false, true},
        {"9 high", with(w, [](Window &x) { x.rect = {3, 4, 13, 13}; }), false, true},
        {"untitled", with(w, [](Window &x) { x.title = ""; }), false, true},
        {"desktop", with(w, [](Window &x) { x.className = "Progman"; }), false, true},
        {"desktop helper a", with(w, [](Window &x) { x.className = "MS-SDIa"; }), false, true},
        {"desktop helper b", with(w, [](Window &x) { x.className = "MS-SDIb"; }), false, true},
        {"class prefix only", with(w, [](Window &x) { x.className = "Progman2"; }), true, true},
        {"owned", with(w, [&](Window &x) { x.parent = owner; }), false, true},
        {"hidden", with(w, [](Window &x) { x.mapped = ZET_FALSE; }), false, true},
        {"floating palette",
         with(w,
              [](Window &x) {
                  x.type = ZET_SCREEN_WINDOW_TOOLBAR;
                  x.above = ZET_TRUE;
              }),
         false, true},
        {"toolbar not above", with(w, [](Window &x) { x.type = ZET_SCREEN_WINDOW_TOOLBAR; }), true, true},
        {"dock above",
         with(w,
              [](Window &x) {
                  x.type = ZET_SCREEN_WINDOW_DOCK;
                  x.above = ZET_TRUE;
              }),
         true, true},
        {"class unknown", with(w, [](Window &x) { x.className = ""; }), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ZetScreenWindow id = Add(c.window);
        auto record = EmptyRecord();
        // The return value says whether to go on with the next window. Whether this one was listed
        // shows in the record's count.
        EXPECT_EQ(AppShareWindowFilterShareable(&screen_.screen, id, record.get()), c.goesOn ? ZET_TRUE : ZET_FALSE);
        ASSERT_EQ(record->numApplicationWindows, c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_EQ(record->appWindowId[0], (uint32_t)id);
            // The row with class Progman2 expects Editor here too, so this field carries the
            // window's title and not its class. The other name field stays empty.
            EXPECT_STREQ(record->appWindowAppName[0], "Editor");
            EXPECT_STREQ(record->appWindowName[0], "");
        }
        // Removed so that the screen holds just the owner when the next case begins.
        ZetScreenMemoryRemoveWindow(&screen_, id);
    }
}

// Request 102200 over a whole screen: 45 shareable windows list the first 40
// topmost first, and the displays follow; short records are refused.
TEST_F(ShareWindows, RequestListsFortyWindowsAndTheDisplays) {
    std::vector<ZetScreenWindow> ids;
    Window desktop;
    desktop.className = "Progman";
    Add(desktop);
    for (int i = 0; i < 45; ++i) {
        Window window;
        window.title = "window " + std::to_string(i);
        // Inserting at the front keeps ids in the order the answer should have: ids[0] is window
        // 44 and ids[44] is window 0.
        ids.insert(ids.begin(), Add(window)); // the last added is topmost
    }
    const ZetRect monitor{0, 0, 1920, 1080};
    ZetScreenMemoryAddMonitor(&screen_, &monitor);

    auto record = EmptyRecord();
    // One byte short of the record is refused before anything is written, which the untouched
    // count shows.
    EXPECT_EQ(AppLogicOnDefaultRequest(&logic_, NORVU_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS, record.get(),
                                       sizeof *record - 1),
              NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE);
    EXPECT_EQ(record->numApplicationWindows, 0u);
    ASSERT_EQ(AppLogicOnDefaultRequest(&logic_, NORVU_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS, record.get(),
                                       sizeof *record),
              NORVU_CLIENT_REQUEST_RESULT_DONE);
    ASSERT_EQ(record->numApplicationWindows, 40u);
    // Entry 0 is window 44 and entry 39 is window 5. Windows 4 to 0, the lowest, do not fit, and
    // the desktop window beneath them is not listed either.
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(record->appWindowId[i], (uint32_t)ids[i]) << i;
        EXPECT_EQ(std::string(record->appWindowAppName[i]), "window " + std::to_string(44 - i));
    }
    EXPECT_EQ(record->numSystemDesktops, 1u);
    EXPECT_STREQ(record->sysDesktopName[0], "Display 1 (1920x1080)");

}

// The expected message, written field by field at the offsets the page reads.
std::vector<uint8_t> WindowsMessage(uint32_t requestId, uint32_t messages, uint32_t number, uint32_t total,
                             const std::vector<AppExtendedWindow> &windows) {
    // Room for 40 windows whatever the number in use: a 20-byte head, three 160-byte number arrays
    // and a 10280-byte class array with a fourth number array reach 10940, then two more
    // 10280-byte texts reach 31500, and 40 rectangles of 16 bytes end at 32140.
    std::vector<uint8_t> m(32140, 0);
    const auto put32 = [&](size_t at, uint32_t v) { memcpy(&m[at], &v, 4); };
    // Copies at most 256 bytes into a 257-byte field, so the zero the buffer was filled with stays
    // as the terminator.
    const auto text = [&](size_t at, const char *s) { memcpy(&m[at], s, std::min<size_t>(strlen(s), 256)); };
    put32(0, requestId);
    put32(4, messages);
    put32(8, number);
    put32(12, total);
    put32(16, (uint32_t)windows.size());
    // The caller passes 40 windows at most. A 41st would write its style at 20 + 4 * 40 = 180,
    // over the first exStyle.
    for (size_t i = 0; i < windows.size(); ++i) {
        const AppExtendedWindow &w = windows[i];
        put32(20 + 4 * i, w.style);
        put32(180 + 4 * i, w.exStyle);
        put32(340 + 4 * i, w.parent);
        text(500 + 257 * i, w.className);
        put32(10780 + 4 * i, w.window);
        text(10940 + 257 * i, w.title);
        text(21220 + 257 * i, w.parentTitle);
        put32(31500 + 16 * i, (uint32_t)w.left);
        put32(31504 + 16 * i, (uint32_t)w.top);
        put32(31508 + 16 * i, (uint32_t)w.width);
        put32(31512 + 16 * i, (uint32_t)w.height);
    }
    return m;
}

// 0, 40 and 41 windows: no message, one, and two of 40 and 1 numbered 0 and 1,
// each byte as the page reads it.
TEST_F(ShareWindows, DetailedListGoesOutFortyWindowsAMessage) {
    std::vector<AppExtendedWindow> all;
    // Values differ from window to window, so an entry put in the wrong slot or message shows up
    // in the comparison. Every third window has a parent, and the negative left edges check that
    // signed positions survive.
    for (uint32_t i = 0; i < 41; ++i) {
        AppExtendedWindow w{};
        w.window = 0x1000 + i;
        w.parent = i % 3 == 0 ? 0x77 : 0;
        snprintf(w.title, sizeof w.title, "title %u", i);
        snprintf(w.parentTitle, sizeof w.parentTitle, "%s", i % 3 == 0 ? "owner" : "");
        snprintf(w.className, sizeof w.className, "class%u", i);
        w.style = 0x10000000u | i;
        w.exStyle = i * 8;
        w.left = -8 - (int32_t)i;
        w.top = (int32_t)i;
        w.width = 100 + (int32_t)i;
        w.height = 50 + (int32_t)i;
        all.push_back(w);
    }
    memset(all[5].title, 'x', 256); // a full field keeps its terminator

    struct Case {
        size_t windows;
        std::vector<std::pair<size_t, size_t>> messages; // first, count
    };
    // With 41 windows the second message starts at index 40 and holds one. No windows means no
    // message at all, not an empty one.
    const Case cases[] = {{0, {}}, {40, {{0, 40}}}, {41, {{0, 40}, {40, 1}}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.windows);
        ZetVector_AppExtendedWindow list;
        ZetContainers::VectorConstructDefault(&list, allocator_);
        for (size_t i = 0; i < c.windows; ++i)
            ASSERT_TRUE(ZetContainers::VectorPushBack(&list, &all[i]));
        sent_.clear();
        AppSendWindowsExtResponse(0xABCD, &logic_, &list);
        ASSERT_EQ(sent_.size(), c.messages.size());
        for (size_t m = 0; m < c.messages.size(); ++m) {
            EXPECT_EQ(sent_[m].event, (uint32_t)NORVU_CLIENT_OUT_EVENT_GET_WINDOWS_EXT);
            const auto [first, count] = c.messages[m];
            const std::vector<AppExtendedWindow> part(all.begin() + first, all.begin() + first + count);
            // Compares the whole message, so unused slots must be zero. Both messages of the 41
            // case carry 2 as the message count and 41 as the total, and differ in number and
            // content.
            EXPECT_TRUE(sent_[m].bytes == WindowsMessage(0xABCD, (uint32_t)c.messages.size(), (uint32_t)m,
                                                  (uint32_t)c.windows, part))
                << "message " << m;
        }
        ZetContainers::VectorDestruct(&list);
    }
}

// Private in-event 201600 walks the screen and answers with out-event 270002.
TEST_F(ShareWindows, InEventSendsTheScreensWindows) {
    Window window;
    window.title = "Spreadsheet";
    const ZetScreenWindow id = Add(window);
    const NorvuClientPrivateInEventGetWindowsExt request{9};
    AppLogicEvent event{APP_EVENT_SOURCE_GUI, NORVU_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT,
                        const_cast<NorvuClientPrivateInEventGetWindowsExt *>(&request), sizeof request};
    // The default handler is called directly on the test's thread, as this logic has no event
    // thread started by the fixture.
    AppLogicGetDefaultHandlers()->source[APP_EVENT_SOURCE_GUI](&logic_, &event);
    ASSERT_EQ(sent_.size(), 1u);
    NorvuClientOutEventGetWindowsExt out;
    ASSERT_EQ(sent_[0].bytes.size(), sizeof out);
    memcpy(&out, sent_[0].bytes.data(), sizeof out);
    EXPECT_EQ(out.requestId, 9u);
    EXPECT_EQ(out.numOfRecordsInThisMessage, 1u);
    EXPECT_EQ(out.windowID[0], (uint32_t)id);
    EXPECT_STREQ(out.windowName[0], "Spreadsheet");
    EXPECT_EQ(out.windowRect[0].width, 640u);
}

// The detailed list stops at its bound with an error and keeps what it has.
TEST_F(ShareWindows, DetailedListIsBounded) {
    const ZetScreenWindow id = Add({});
    ExtendedWindowsEnumrator enumerator(allocator_);
    // The same window is offered again and again: the enumerator keeps duplicates, so one window
    // is enough to fill the list.
    for (uint32_t i = 0; i < APP_EXTENDED_WINDOWS_MAX; ++i)
        ASSERT_TRUE(enumerator.OnWindow(&screen_.screen, id)) << i;
    // False ends the walk. The size check after it shows that the refused window was not added and
    // the earlier ones were not dropped.
    EXPECT_FALSE(enumerator.OnWindow(&screen_.screen, id));
    EXPECT_EQ(ZetContainers::VectorSize(enumerator.Windows()), (ZetSizeT)APP_EXTENDED_WINDOWS_MAX);
}

} // namespace
