// The window layer on the in-memory window system: constructions, the events the
// user's input raises, sizing rules, groups, full screen and closing.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "support/ZetTestAllocator.h"

namespace {

// Found by plain lookup inside this unnamed namespace, but not from inside gtest's templates, so
// rectangles are compared within EXPECT_TRUE. A failing check therefore does not print the two
// rectangles by itself.
bool operator==(const ZetRect &a, const ZetRect &b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Margins of a titled window in the in-memory system.
constexpr int32_t kMarginWidth = 16;
// Outer size minus client size: a 640 x 480 client area has a 656 x 519 window rectangle. The
// tests add both margins to go from client to window and subtract them to go back.
constexpr int32_t kMarginHeight = 39;

// One event copied by value, so the tests can read it after the callback has returned. At most one
// of the payload members is filled, chosen by the event; the others stay zero.
struct Seen {
    ZetWindowEvent event;
    ZetWindowResizeEvent resize;
    ZetWindowMouseEvent mouse;
    ZetWindowKeyEvent key;
    bool renderStopped; // the render thread had ended when the event came
    intptr_t user;
};

// Events arrive on the loop thread; each injection returns after its events ran.
struct Recorder {
    // Has no lock: the tests touch it only between injections, when no callback is running for the
    // window. A test that injects from several threads needs its own counter, as the concurrent
    // test has.
    std::vector<Seen> seen;

    // Plain static function because the window takes a callback and a user pointer; the pointer
    // must be the Recorder handed over at construction, which has to outlive the window.
    static void Take(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData) {
        Seen s{};
        s.event = event;
        // Sampled here, inside the callback, because the closing test is about order: looking at
        // the thread after the close had returned would not show whether it ended before or after
        // the report.
        s.renderStopped = window->renderThread.state == ZET_THREAD_STATE_JOINED;
        // The event decides what the parameter points to. The mouse branch is a range test, so it
        // relies on the mouse events having consecutive values from MOUSE_DOWN to MOUSE_WHEEL. A
        // user event carries its number in the pointer itself, which must not be dereferenced.
        if (event == ZET_WINDOW_EVENT_RESIZED)
            s.resize = *static_cast<ZetWindowResizeEvent *>(parameter);
        else if (event >= ZET_WINDOW_EVENT_MOUSE_DOWN && event <= ZET_WINDOW_EVENT_MOUSE_WHEEL)
            s.mouse = *static_cast<ZetWindowMouseEvent *>(parameter);
        else if (event == ZET_WINDOW_EVENT_KEY_DOWN || event == ZET_WINDOW_EVENT_KEY_UP)
            s.key = *static_cast<ZetWindowKeyEvent *>(parameter);
        else if (event == ZET_WINDOW_EVENT_USER)
            s.user = reinterpret_cast<intptr_t>(parameter);
        // Events without a payload branch, such as DESTROYED, are recorded too, so a check on the
        // size of the list also catches events that were not expected.
        static_cast<Recorder *>(userData)->seen.push_back(s);
    }

    // Reduces the records to their kinds in order of arrival, so one comparison with a whole
    // vector checks kinds, order and count together.
    std::vector<ZetWindowEvent> events() const {
        std::vector<ZetWindowEvent> out;
        for (const Seen &s : seen)
            out.push_back(s.event);
        return out;
    }
};

// The window system is started once for the whole suite, while monitors and allocator belong to
// the single test. Windows must therefore be destructed by the test that made them.
class Window : public ::testing::Test {
  protected:
    // The display is chosen before the initialization that uses it, and the teardown goes through
    // the same two steps in reverse.
    static void SetUpTestSuite() {
        ZetWindowSelectDisplay(""); // in memory, whatever the desktop
        ASSERT_TRUE(ZetUiInitialize());
    }
    static void TearDownTestSuite() {
        ZetUiUninitialize();
        ZetWindowSelectDisplay(nullptr);
    }
    void SetUp() override {
        // Laid out anew for each test: index 0 is 1920 x 1080 at the origin, index 1 is 1280 x
        // 1024 to its right, and index 2 lies to the left with negative x coordinates.
        const ZetRect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}, {-1280, 0, 0, 720}};
        ZetWindowMemorySetMonitors(monitors, 3);
    }

    // Width and height are those of the client area, not of the window with its margins. The
    // caller provides the storage, checks the result for null and ends with ZetWindowDestruct.
    ZetWindow *TopLevel(ZetWindow *window, uint32_t width, uint32_t height, Recorder *recorder) {
        return ZetWindowConstruct(window, "video", width, height, Recorder::Take, recorder, allocator_);
    }

    ZetTestAllocator allocator_;
};

TEST_F(Window, FourConstructionsPlaceTheirWindows) {
    Recorder recorder;
    ZetWindow top;
    ASSERT_NE(TopLevel(&top, 640, 480, &recorder), nullptr);
    // The client rectangle is relative to itself, so left and top are 0 and right and bottom are
    // the size. The window rectangle on the next line includes the margins: 656 x 519.
    EXPECT_TRUE(top.clientRect == (ZetRect{0, 0, 640, 480}));
    EXPECT_TRUE(ZetWindowMemoryGetWindowRect(&top) == (ZetRect{0, 0, 640 + kMarginWidth, 480 + kMarginHeight}));
    // Construction leaves the window hidden. Showing and hiding must also reach the renderer's own
    // flag, which is checked beside the window system's view.
    EXPECT_FALSE(ZetWindowMemoryIsVisible(&top));
    ZetWindowShow(&top);
    EXPECT_TRUE(ZetWindowMemoryIsVisible(&top));
    EXPECT_TRUE(top.renderer->visible);
    ZetWindowHide(&top);
    EXPECT_FALSE(top.renderer->visible);

    ZetWindow member;
    // Given in the parent's client coordinates and measuring 100 x 50. Without a border the
    // member's client area has exactly that size.
    ZetRect area{10, 20, 110, 70};
    ASSERT_NE(ZetWindowConstructInWindow(&member, &top, &area, ZET_WINDOW_ANCHOR_HORIZONTAL, ZET_FALSE, nullptr,
                                         nullptr, allocator_),
              nullptr);
    EXPECT_EQ(member.groupParent, &top);
    EXPECT_EQ(member.parentNative, top.native);
    EXPECT_TRUE(member.clientRect == (ZetRect{0, 0, 100, 50}));

    ZetWindow loose;
    // With anchor 0 the window is still placed inside top but does not join its group, so
    // groupParent stays null. The border turns 100 x 50 into 98 x 48.
    ASSERT_NE(ZetWindowConstructInWindow(&loose, &top, &area, 0, ZET_TRUE, nullptr, nullptr, allocator_), nullptr);
    EXPECT_EQ(loose.groupParent, nullptr);
    EXPECT_TRUE(loose.clientRect == (ZetRect{0, 0, 98, 48})) << "a border takes a pixel on each side";

    ZetWindow foreign;
    // This form takes the native handle of the parent instead of a ZetWindow, and the parent link
    // is checked through parentNative.
    ASSERT_NE(ZetWindowConstructChild(&foreign, top.native, &area, ZET_FALSE, nullptr, nullptr, allocator_), nullptr);
    EXPECT_EQ(foreign.parentNative, top.native);

    ZetWindow full;
    ZetWindow missing;
    // The monitor index counts from 0, so 1 picks the 1280 x 1024 monitor at x = 1920. The client
    // area equals the whole monitor: a full-screen window has no margins.
    ASSERT_NE(ZetWindowConstructFullScreen(&full, 1, "full", nullptr, nullptr, allocator_), nullptr);
    EXPECT_TRUE(ZetWindowMemoryGetWindowRect(&full) == (ZetRect{1920, 0, 3200, 1024}));
    EXPECT_TRUE(full.clientRect == (ZetRect{0, 0, 1280, 1024}));
    // Only indices 0 to 2 exist here. An index beyond them does not fail the construction; the
    // window comes back with an empty rectangle.
    ASSERT_NE(ZetWindowConstructFullScreen(&missing, 7, "full", nullptr, nullptr, allocator_), nullptr);
    EXPECT_TRUE(ZetWindowMemoryGetWindowRect(&missing) == (ZetRect{0, 0, 0, 0}));

    // The count falls to 0 while loose and foreign still live inside top, which shows that neither
    // of them was ever counted as a group member.
    ZetWindowDestruct(&member);
    EXPECT_EQ(ZetVector_ZetVoidPtrSize(&top.children), 0u) << "a destructed member leaves its group";
    // The order matters: the windows inside top are destructed before top itself.
    for (ZetWindow *w : {&missing, &full, &foreign, &loose, &top})
        ZetWindowDestruct(w);
}

TEST_F(Window, UserInputRaisesTheEventTable) {
    Recorder recorder;
    ZetWindow window;
    ASSERT_NE(TopLevel(&window, 320, 240, &recorder), nullptr);

    // A drag reports each step as not final and the end once more as final.
    ZetWindowMemoryResize(&window, 400, 240, ZET_FALSE);
    ZetWindowMemoryResize(&window, 480, 300, ZET_FALSE);
    ZetWindowMemoryResize(&window, 480, 300, ZET_TRUE);
    // A size set by the window manager is final at once; the same size raises nothing.
    ZetWindowMemoryResize(&window, 500, 300, ZET_TRUE);
    ZetWindowMemoryResize(&window, 500, 300, ZET_TRUE);
    // Five calls give four events. The third repeats 480 x 300 but is reported because it ends the
    // drag; the fifth repeats a size that was already final and is dropped.
    ASSERT_EQ(recorder.seen.size(), 4u);
    const uint8_t finals[] = {0, 0, 1, 1};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(recorder.seen[i].event, ZET_WINDOW_EVENT_RESIZED);
        EXPECT_EQ(recorder.seen[i].resize.final, finals[i]) << i;
    }
    EXPECT_TRUE(window.clientRect == (ZetRect{0, 0, 500, 300}));
    // Emptied between the sections so that the indices below start at 0 again.
    recorder.seen.clear();

    // Action 0 is a press, 1 a release, 2 a move and 3 the wheel. Only presses carry a click
    // count; the other actions expect 0.
    struct Case {
        int32_t action, button, x, y, notches;
        // Milliseconds supplied by the test, so the double-click limit is checked without real
        // waiting. The press at 1400 comes 400 ms after the one at 1000 and counts 2; the press at
        // 2200 comes 600 ms after 1600 and counts 1.
        int64_t time;
        ZetWindowEvent event;
        int32_t clicks;
    } cases[] = {
        {0, 1, 10, 10, 0, 1000, ZET_WINDOW_EVENT_MOUSE_DOWN, 1},
        {1, 1, 10, 10, 0, 1050, ZET_WINDOW_EVENT_MOUSE_UP, 0},
        {0, 1, 13, 14, 0, 1400, ZET_WINDOW_EVENT_MOUSE_DOWN, 2}, // within 500 ms and 4 pixels
        {1, 1, 13, 14, 0, 1450, ZET_WINDOW_EVENT_MOUSE_UP, 0},
        {0, 1, 13, 14, 0, 1600, ZET_WINDOW_EVENT_MOUSE_DOWN, 1}, // a third press starts anew
        {0, 1, 13, 14, 0, 2200, ZET_WINDOW_EVENT_MOUSE_DOWN, 1}, // too late
        {0, 1, 20, 14, 0, 2300, ZET_WINDOW_EVENT_MOUSE_DOWN, 1}, // too far
        {0, 2, 20, 14, 0, 2400, ZET_WINDOW_EVENT_MOUSE_DOWN, 1}, // another button
        {0, 2, 20, 14, 0, 2500, ZET_WINDOW_EVENT_MOUSE_DOWN, 2},
        {0, 3, 5, 5, 0, 3000, ZET_WINDOW_EVENT_MOUSE_DOWN, 1},
        {2, 0, 7, 9, 0, 3100, ZET_WINDOW_EVENT_MOUSE_MOVE, 0},
        {3, 0, 7, 9, 1, 3200, ZET_WINDOW_EVENT_MOUSE_WHEEL, 0},
        {3, 0, 7, 9, -1, 3300, ZET_WINDOW_EVENT_MOUSE_WHEEL, 0},
    };
    for (const Case &c : cases)
        ZetWindowMemoryMouse(&window, c.action, c.button, c.x, c.y, c.notches, c.time);
    // Each injected action must raise exactly one event; the loop below depends on it when it
    // pairs record i with case i.
    ASSERT_EQ(recorder.seen.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Seen &s = recorder.seen[i];
        EXPECT_EQ(s.event, cases[i].event) << i;
        EXPECT_EQ(s.mouse.action, cases[i].action) << i;
        EXPECT_EQ(s.mouse.clickCount, cases[i].clicks) << i;
        EXPECT_EQ(s.mouse.button, cases[i].action >= 2 ? 0 : cases[i].button) << i;
        EXPECT_EQ(s.mouse.x, cases[i].x) << i;
        EXPECT_EQ(s.mouse.wheelNotches, cases[i].notches) << i;
    }
    recorder.seen.clear();

    ZetWindowMemoryKey(&window, ZET_TRUE, 0x41);
    ZetWindowMemoryKey(&window, ZET_FALSE, 0x41);
    ZetWindowPostUserEvent(&window, 77, ZET_TRUE);
    // Posted with the last argument false. The key press after it returns once its own event has
    // run, and events are served in order, so 78 has been recorded by the time the count is
    // checked.
    ZetWindowPostUserEvent(&window, 78, ZET_FALSE);
    ZetWindowMemoryKey(&window, ZET_TRUE, 0x0D); // served after the posted event
    ASSERT_EQ(recorder.seen.size(), 5u);
    EXPECT_EQ(recorder.seen[0].event, ZET_WINDOW_EVENT_KEY_DOWN);
    // The state field is 0 for a key going down and 1 for a key coming up.
    EXPECT_EQ(recorder.seen[0].key.state, 0);
    EXPECT_EQ(recorder.seen[0].key.virtualKey, 0x41);
    EXPECT_EQ(recorder.seen[1].event, ZET_WINDOW_EVENT_KEY_UP);
    EXPECT_EQ(recorder.seen[1].key.state, 1);
    EXPECT_EQ(recorder.seen[2].user, 77);
    EXPECT_EQ(recorder.seen[3].user, 78);
    EXPECT_EQ(recorder.seen[4].key.virtualKey, 0x0D);
    ZetWindowDestruct(&window);
}

TEST_F(Window, ChildrenNeverReportResizes) {
    Recorder parentEvents;
    Recorder childEvents;
    ZetWindow parent;
    ZetWindow child;
    ASSERT_NE(TopLevel(&parent, 320, 240, &parentEvents), nullptr);
    ZetRect area{0, 0, 100, 100};
    // The child gets a recorder of its own, so that the empty list at the end means something;
    // with a null callback it would prove nothing.
    ASSERT_NE(ZetWindowConstructInWindow(&child, &parent, &area, 0, ZET_FALSE, Recorder::Take, &childEvents,
                                         allocator_),
              nullptr);
    ZetRect moved{0, 0, 200, 150};
    ZetWindowSetRect(&child, &moved);
    // Final resize of a child, which on a top-level window would raise RESIZED. Here only
    // clientRect follows, to 50 x 50.
    ZetWindowMemoryResize(&child, 50, 50, ZET_TRUE);
    EXPECT_TRUE(child.clientRect == (ZetRect{0, 0, 50, 50}));
    EXPECT_TRUE(childEvents.seen.empty());
    ZetWindowDestruct(&child);
    ZetWindowDestruct(&parent);
}

TEST_F(Window, SizingModesShapeTheDraggedRectangle) {
    // Video 640 x 480, non-client margins 16 x 39, current rectangle {0, 0, 656, 519}.
    const ZetRect current{0, 0, 656, 519};
    // Both rectangles include the margins, whereas the aspect ratio applies to the client area.
    // For 336 wide: 336 - 16 = 320, 320 * 480 / 640 = 240, and 240 + 39 = 279.
    struct Case {
        int32_t mode, edge;
        ZetRect dragged, expected;
    } cases[] = {
        {ZET_WINDOW_SIZING_FREE, ZET_WINDOW_EDGE_CORNER, {0, 0, 900, 700}, {0, 0, 900, 700}},
        {ZET_WINDOW_SIZING_FIXED, ZET_WINDOW_EDGE_CORNER, {0, 0, 900, 700}, current},
        {ZET_WINDOW_SIZING_VIDEO, ZET_WINDOW_EDGE_LEFT_RIGHT, {0, 0, 900, 519}, current},
        // A side edge sets the height from the width: 320 wide -> 240 high.
        {ZET_WINDOW_SIZING_ASPECT, ZET_WINDOW_EDGE_LEFT_RIGHT, {0, 0, 336, 519}, {0, 0, 336, 279}},
        // The top or bottom edge sets the width from the height: 240 high -> 320 wide.
        {ZET_WINDOW_SIZING_ASPECT, ZET_WINDOW_EDGE_TOP_BOTTOM, {0, 0, 656, 279}, {0, 0, 336, 279}},
        // A corner takes the larger implied size: 800 wide beats 480 high.
        {ZET_WINDOW_SIZING_ASPECT, ZET_WINDOW_EDGE_CORNER, {0, 0, 816, 519}, {0, 0, 816, 639}},
        // 800 high beats 640 wide: 800 * 4 / 3 = 1066.
        {ZET_WINDOW_SIZING_ASPECT, ZET_WINDOW_EDGE_CORNER, {0, 0, 656, 839}, {0, 0, 1082, 839}},
        // Moved frames keep their origin.
        {ZET_WINDOW_SIZING_ASPECT, ZET_WINDOW_EDGE_LEFT_RIGHT, {100, 50, 436, 569}, {100, 50, 436, 329}},
    };
    for (const Case &c : cases) {
        // Sizing is changed in place, so each case works on a copy and the table keeps its input
        // for the comparison.
        ZetRect sizing = c.dragged;
        ZetWindowApplySizing(c.mode, c.edge, &current, kMarginWidth, kMarginHeight, 640, 480, &sizing);
        EXPECT_TRUE(sizing == c.expected) << "mode " << c.mode << " edge " << c.edge << ": " << sizing.left << ","
                                          << sizing.top << "," << sizing.right << "," << sizing.bottom;
    }

    // Through the window: the drag is applied and reported; mode 5 asks the callback.
    Recorder recorder;
    ZetWindow window;
    ASSERT_NE(TopLevel(&window, 640, 480, &recorder), nullptr);
    ZetWindowSetVideoSize(&window, 640, 480);
    ZetWindowSetSizingMode(&window, ZET_WINDOW_SIZING_ASPECT);
    ZetRect dragged{0, 0, 816, 519};
    // The width implies 800 * 3 / 4 = 600 rows, more than the 480 dragged, so the height becomes
    // 600 + 39 = 639. The helper returns the adjusted rectangle and the window takes it over.
    EXPECT_TRUE(ZetWindowMemorySizing(&window, ZET_WINDOW_EDGE_CORNER, &dragged) == (ZetRect{0, 0, 816, 639}));
    EXPECT_TRUE(window.clientRect == (ZetRect{0, 0, 800, 600}));
    // A new video size in mode 3 keeps the width; mode 2 takes the video's size.
    ZetWindowSetVideoSize(&window, 1600, 900);
    // The width of 800 is kept and the height follows the new ratio: 800 * 900 / 1600 = 450.
    EXPECT_TRUE(window.clientRect == (ZetRect{0, 0, 800, 450}));
    ZetWindowSetSizingMode(&window, ZET_WINDOW_SIZING_VIDEO);
    EXPECT_TRUE(window.clientRect == (ZetRect{0, 0, 1600, 900}));

    ZetWindowSetSizingMode(&window, ZET_WINDOW_SIZING_APPLICATION);
    recorder.seen.clear();
    // The sizing event points to the rectangle being dragged, so writing through that pointer
    // changes the result. Only the right edge is touched; the bottom of 700 must come through as
    // dragged.
    struct Application {
        static void Take(ZetWindow *, ZetWindowEvent event, void *parameter, void *) {
            if (event == ZET_WINDOW_EVENT_SIZING)
                static_cast<ZetWindowSizingEvent *>(parameter)->rectangle->right = 500;
        }
    };
    // Replaces the recorder's callback for the rest of the test. The user data still points to the
    // recorder, which this callback ignores.
    window.callback = Application::Take;
    ZetRect step{0, 0, 900, 700};
    EXPECT_TRUE(ZetWindowMemorySizing(&window, ZET_WINDOW_EDGE_CORNER, &step) == (ZetRect{0, 0, 500, 700}));
    EXPECT_TRUE(window.clientRect == (ZetRect{0, 0, 500 - kMarginWidth, 700 - kMarginHeight}));
    ZetWindowDestruct(&window);
}

TEST_F(Window, GroupMembersFollowTheirAnchors) {
    // An anchor bit alone moves the member by the group's growth; together with its stretch bit
    // the near edge stays and the far edge moves. A stretch bit without its anchor has no effect,
    // as the sixth row shows.
    struct Case {
        uint32_t anchor;
        ZetRect expected; // member at {10, 20, 110, 70}; the group grows by 40 x 30
    } cases[] = {
        {0, {10, 20, 110, 70}},
        {ZET_WINDOW_ANCHOR_HORIZONTAL, {50, 20, 150, 70}},
        {ZET_WINDOW_ANCHOR_HORIZONTAL | ZET_WINDOW_ANCHOR_STRETCH_HORIZONTAL, {10, 20, 150, 70}},
        {ZET_WINDOW_ANCHOR_VERTICAL, {10, 50, 110, 100}},
        {ZET_WINDOW_ANCHOR_VERTICAL | ZET_WINDOW_ANCHOR_STRETCH_VERTICAL, {10, 20, 110, 100}},
        {ZET_WINDOW_ANCHOR_STRETCH_HORIZONTAL | ZET_WINDOW_ANCHOR_STRETCH_VERTICAL, {10, 20, 110, 70}},
        {15, {10, 20, 150, 100}},
    };
    Recorder recorder;
    ZetWindow group;
    ASSERT_NE(TopLevel(&group, 400, 300, &recorder), nullptr);
    // Sized once, before any construction: the group refers to its members by address, so a vector
    // that grew later would move them away from under it.
    std::vector<ZetWindow> members(std::size(cases));
    ZetRect area{10, 20, 110, 70};
    for (size_t i = 0; i < members.size(); i++)
        ASSERT_NE(ZetWindowConstructInWindow(&members[i], &group, &area, cases[i].anchor, ZET_FALSE, nullptr,
                                             nullptr, allocator_),
                  nullptr);
    // Grows the client area from 400 x 300 to 440 x 330. A horizontally anchored member moves from
    // x = 10 to 50, while a stretched one widens from 100 to 140.
    ZetWindowMemoryResize(&group, 440, 330, ZET_TRUE);
    for (size_t i = 0; i < members.size(); i++)
        EXPECT_TRUE(ZetWindowMemoryGetWindowRect(&members[i]) == cases[i].expected) << "anchor " << cases[i].anchor;
    // Shrinking moves them back.
    ZetWindowMemoryResize(&group, 400, 300, ZET_TRUE);
    // Each member must return to exactly its first rectangle, so moves and stretches may not leave
    // an offset behind after a round trip.
    for (size_t i = 0; i < members.size(); i++)
        EXPECT_TRUE(ZetWindowMemoryGetWindowRect(&members[i]) == area) << "anchor " << cases[i].anchor;
    for (ZetWindow &member : members)
        ZetWindowDestruct(&member);
    ZetWindowDestruct(&group);
}

TEST_F(Window, FullScreenCoversTheMonitorAndLeavingKeepsIt) {
    Recorder recorder;
    ZetWindow window;
    ASSERT_NE(TopLevel(&window, 400, 300, &recorder), nullptr);
    // Centred on the second monitor.
    ZetRect onSecond{2000, 100, 2416, 439};
    // The rectangle is 416 x 339, the same 400 x 300 client area plus margins, so this only moves
    // the window. Its position then decides which monitor full screen covers.
    ZetWindowSetRect(&window, &onSecond);
    ZetWindowSetSizingMode(&window, ZET_WINDOW_SIZING_FULLSCREEN);
    EXPECT_TRUE(ZetWindowMemoryGetWindowRect(&window) == (ZetRect{1920, 0, 3200, 1024}));
    EXPECT_TRUE(window.clientRect == (ZetRect{0, 0, 1280, 1024}));
    // ZetWindowShow is not called in this test; entering full screen makes the window visible by
    // itself.
    EXPECT_TRUE(ZetWindowMemoryIsVisible(&window));
    ZetWindowSetSizingMode(&window, ZET_WINDOW_SIZING_FREE);
    EXPECT_TRUE(ZetWindowMemoryGetWindowRect(&window) == (ZetRect{1920, 0, 3200, 1024}));
    // Leaving brings the margins back inside the unchanged outer rectangle, so the client area
    // shrinks from 1280 x 1024 to 1264 x 985.
    EXPECT_TRUE(window.clientRect == (ZetRect{0, 0, 1280 - kMarginWidth, 1024 - kMarginHeight}));
    // Off every monitor: the first.
    ZetRect nowhere{5000, 5000, 5100, 5100};
    ZetWindowSetRect(&window, &nowhere);
    ZetWindowSetSizingMode(&window, ZET_WINDOW_SIZING_FULLSCREEN);
    EXPECT_TRUE(ZetWindowMemoryGetWindowRect(&window) == (ZetRect{0, 0, 1920, 1080}));
    ZetWindowDestruct(&window);
}

TEST_F(Window, LeftDragPansAndRightDragDoesNot) {
    Recorder recorder;
    ZetWindow window;
    ASSERT_NE(TopLevel(&window, 400, 300, &recorder), nullptr);
    // Button 2 is the right one. It drags by 40 x 30 between press and release, and the pan must
    // stay at 0.
    ZetWindowMemoryMouse(&window, 0, 2, 10, 10, 0, 0);
    ZetWindowMemoryMouse(&window, 2, 0, 50, 40, 0, 10);
    ZetWindowMemoryMouse(&window, 1, 2, 50, 40, 0, 20);
    EXPECT_EQ(window.pan.x.load(), 0);
    ZetWindowMemoryMouse(&window, 0, 1, 10, 10, 0, 1000);
    ZetWindowMemoryMouse(&window, 2, 0, 30, 5, 0, 1010);
    ZetWindowMemoryMouse(&window, 2, 0, 35, 0, 0, 1020);
    ZetWindowMemoryMouse(&window, 1, 1, 35, 0, 0, 1030);
    ZetWindowMemoryMouse(&window, 2, 0, 90, 90, 0, 1040); // button up: no pan
    // The pan sums the steps between moves while the left button is down: x goes 10, 30, 35,
    // giving 20 + 5 = 25, and y goes 10, 5, 0, giving -5 - 5 = -10.
    EXPECT_EQ(window.pan.x.load(), 25);
    EXPECT_EQ(window.pan.y.load(), -10);
    ZetWindowDestruct(&window);
}

TEST_F(Window, ClosingStopsTheRenderThreadBeforeReporting) {
    Recorder parentEvents;
    Recorder childEvents;
    ZetWindow parent;
    ZetWindow child;
    ASSERT_NE(TopLevel(&parent, 400, 300, &parentEvents), nullptr);
    ZetRect area{0, 0, 100, 100};
    // The anchor makes the child a group member, with a callback of its own, so that its closing
    // is reported apart from the parent's.
    ASSERT_NE(ZetWindowConstructInWindow(&child, &parent, &area, ZET_WINDOW_ANCHOR_VERTICAL, ZET_FALSE,
                                         Recorder::Take, &childEvents, allocator_),
              nullptr);
    EXPECT_TRUE(ZetWindowIsOpen(&parent));
    // Closes as the user would, not through ZetWindowDestruct. The ZetWindow storage remains and
    // must still be destructed below.
    ZetWindowMemoryClose(&parent);
    // The user's close takes the children with it.
    ASSERT_EQ(parentEvents.events(), std::vector<ZetWindowEvent>{ZET_WINDOW_EVENT_DESTROYED});
    ASSERT_EQ(childEvents.events(), std::vector<ZetWindowEvent>{ZET_WINDOW_EVENT_DESTROYED});
    EXPECT_TRUE(parentEvents.seen[0].renderStopped);
    EXPECT_TRUE(childEvents.seen[0].renderStopped);
    EXPECT_FALSE(ZetWindowIsOpen(&parent));
    EXPECT_FALSE(ZetWindowIsOpen(&child));
    EXPECT_EQ(parent.native, nullptr);
    // Operations on a closed window do nothing, and its storage still destructs.
    ZetWindowMemoryKey(&parent, ZET_TRUE, 0x41);
    ZetWindowSetClientSize(&parent, 10, 10);
    // Still only the DESTROYED event: neither the key nor the size change on the closed window may
    // call back.
    EXPECT_EQ(parentEvents.seen.size(), 1u);
    ZetWindowDestruct(&child);
    ZetWindowDestruct(&parent);
}

TEST_F(Window, ConcurrentWindowsWhileTheLoopDispatches) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 8;
    std::vector<std::thread> threads;
    // Atomic because the four threads' windows share this one counter as user data.
    std::atomic<int> destroyed{0};
    struct Counter {
        static void Take(ZetWindow *, ZetWindowEvent event, void *, void *userData) {
            if (event == ZET_WINDOW_EVENT_DESTROYED)
                static_cast<std::atomic<int> *>(userData)->fetch_add(1);
        }
    };
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value, since the loop changes t while the threads are
        // already running.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                ZetWindow window;
                // Within the lambda a failed assertion leaves only this thread. Its remaining
                // rounds then do not run, and the total at the end falls short as well.
                ASSERT_NE(ZetWindowConstruct(&window, "busy", 64 + t, 48, Counter::Take, &destroyed, allocator_),
                          nullptr);
                ZetWindowShow(&window);
                ZetWindowMemoryResize(&window, 80 + round, 60, ZET_TRUE);
                ZetWindowMemoryMouse(&window, 0, 1, round, round, 0, round);
                // Not waited for, so the event may still be queued when the window is destructed
                // two calls later. The window is a local of this round, so nothing may use it
                // after that call returns.
                ZetWindowPostUserEvent(&window, round, ZET_FALSE);
                ZetWindowSetBackgroundColor(&window, 1, 2, 3);
                ZetWindowDestruct(&window);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // 4 threads times 8 rounds make 32. The sum can be checked right after the joins only because
    // each destruct returns after its DESTROYED event has been delivered.
    EXPECT_EQ(destroyed.load(), kThreads * kRounds);
}

} // namespace
