// The renderer's windows on the in-memory window system: the preview's
// picture-in-picture corner and layout tile, labels with display-name
// overrides, floating windows closed by the user, the events passed on to the
// application, the main window's snapped sizing, window groups per monitor
// and the tiled background.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ZetAppRendererCallFixture.h"
#include "appframework/ZetAppRendererView.h"
#include "video/ZetVideoFrame.h"

// Named: the folder's tests are built as one unit.
namespace renderer_view_test {

using renderer_fixture::Frame;
using renderer_fixture::LastWidth;
using renderer_fixture::Party;

// Compares the four edges exactly, with no tolerance, so a layout that rounds one pixel
// differently fails the test.
bool SameRect(const ZetRect &a, const ZetRect &b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Serves the failure messages alone, in the order left, top, right, bottom.
std::string Text(const ZetRect &r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

// What the application was told, recorded on the window loop.
struct Forwarded {
    ZetWindowEvent event;
    // 0 for a floating window, 1 for the windows that belong to the main layout, the preview
    // included.
    uint8_t docked;
    // 1 once the window sits in a group opened across the monitors, 0 while the main window holds
    // it. windowIndex is then the position in the group's windows array.
    uint8_t inWindowGroup;
    uint32_t windowIndex;
    // The tests expect 0 for the main window, a group window or a key press, 1 for an empty tile
    // or the preview, and 2 for a window that shows a source.
    uint32_t kind;
    void *source; // the source record, for kind 2
    // Filled for mouse events alone; the other events leave both coordinates at 0.
    int32_t x;
    int32_t y;
};

// Guards gForwarded, which the window loop fills and the test thread empties.
std::mutex gForwardedLock;
std::vector<Forwarded> gForwarded;

// Matches the renderer's window event callback. It copies the fields by value during the call, so
// the checks made later never read through info or data.
void Record(ZetAppRenderer *, ZetWindowEvent event, void *data, const ZetAppRendererWindowEventInfo *info, void *) {
    Forwarded f{event, info->docked, info->inWindowGroup, info->windowIndex, info->kind, info->source.impl, 0, 0};
    // The type behind data depends on the event, so the cast must stay behind this range check. It
    // relies on the mouse events being consecutive in the enum from MOUSE_DOWN to MOUSE_WHEEL.
    if (event >= ZET_WINDOW_EVENT_MOUSE_DOWN && event <= ZET_WINDOW_EVENT_MOUSE_WHEEL && data != nullptr) {
        f.x = static_cast<const ZetWindowMouseEvent *>(data)->x;
        f.y = static_cast<const ZetWindowMouseEvent *>(data)->y;
    }
    std::lock_guard<std::mutex> guard(gForwardedLock);
    gForwarded.push_back(f);
}

// Hands over the recorded events and leaves an empty list in one locked step. Each call therefore
// returns what came since the previous one, and the size checks count just the action under test.
std::vector<Forwarded> TakeForwarded() {
    std::lock_guard<std::mutex> guard(gForwardedLock);
    return std::exchange(gForwarded, {});
}

// The text of the window's one label, "" without labels.
std::string LabelText(ZetWindow *w) {
    // Held until the function returns. The std::string result is built from the label's text
    // before the guard lets go, so the caller gets a copy and no pointer into the label.
    ZetMutexGuard guard(&w->labelLock);
    if (ZetVector_ZetUiLabelSize(&w->labels) == 0)
        return "";
    ZetUiLabel *label = ZetVector_ZetUiLabelAt(&w->labels, 0);
    // A label without texts gives "" as well, so an empty result does not tell a missing label
    // from a blank one.
    return ZetVector_ZetUiTextSize(&label->texts) != 0 ? ZetUiTextGetCStr(label->texts.begin) : "";
}

class AppRendererView : public renderer_fixture::AppRendererFixture {
  protected:
    void SetUp() override {
        AppRendererFixture::SetUp();
        // Drops what building the fixture or an earlier test may have recorded, so that a test
        // starts with an empty list.
        TakeForwarded();
    }
    void TearDown() override {
        AppRendererFixture::TearDown();
        // The monitor list is set without naming a renderer, so it is put back here for the next
        // test, after the renderer that used it has been torn down.
        ZetWindowMemorySetMonitors(nullptr, 0);
        // Comes last, because the teardown itself may close windows that are still reporting to
        // Record.
        TakeForwarded();
    }

    // Index into videoWindows for a source that is shown. The smaller of the two indices is the
    // assigned one as long as the unassigned one holds a value above the window range, so call it
    // only for a source that has a window.
    uint32_t WindowOf(const Party *p) {
        const ZetAppRendererSourceBinding *b = Binding(&p->video);
        return std::min(b->dynamicWindowIndex, b->staticWindowIndex);
    }

    // The lock covers reading the pointer, not its later use. The result holds until the test
    // changes the preview mode: mode 2 leaves null here.
    ZetAppRendererPreviewWindow *Preview() {
        ZetMutexGuard guard(&r_.previewLock);
        return r_.view->previewWindow;
    }
};

TEST(AppRendererPipRect, AFifthOfTheHostFittedTo16by9FourPixelsFromTheCorner) {
    const ZetRect host{0, 0, 1280, 720};
    // Corners run top left, top right, bottom left, bottom right. A fifth of 1280 x 720 is 256 x
    // 144, so the right-hand ones start at 1280 - 4 - 256 = 1020 and the lower ones at 720 - 4 -
    // 144 = 572.
    const ZetRect expected[] = {{4, 4, 260, 148}, {1020, 4, 1276, 148}, {4, 572, 260, 716}, {1020, 572, 1276, 716}};
    for (uint32_t corner = 0; corner < 4; ++corner) {
        const ZetRect rect = ZetAppRendererPipRect(&host, corner);
        EXPECT_TRUE(SameRect(rect, expected[corner])) << corner << ": " << Text(rect);
    }
    // A 4:3 host: 256 x 192 fitted inside is 256 x 144.
    const ZetRect square{0, 0, 1280, 960};
    // The top is 960 - 4 - 144 = 812: the fitted rectangle itself is pushed into the corner, not
    // centred in the 192 high box it was fitted to.
    EXPECT_TRUE(SameRect(ZetAppRendererPipRect(&square, 3), ZetRect{1020, 812, 1276, 956}));
}

TEST_F(AppRendererView, PictureInPicturePreviewFollowsTheMainWindowsCorner) {
    Build(1280, 720);
    ZetAppRendererEnablePreview(&r_, ZET_TRUE);
    // Mode 1 gives the preview a window of its own, which Preview() returns; without it there
    // would be no rectangle to check.
    ZetAppRendererSetPreviewMode(&r_, 1);
    ZetAppRendererPreviewWindow *p = Preview();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(ZetWindowMemoryIsVisible(&p->window));
    // No corner was chosen, and the result equals corner 3 of the table above, the bottom right.
    EXPECT_TRUE(SameRect(ZetWindowMemoryGetWindowRect(&p->window), ZetRect{1020, 572, 1276, 716}))
        << Text(ZetWindowMemoryGetWindowRect(&p->window));
    ZetWindowMemoryResize(&r_.mainWindow, 640, 360, ZET_TRUE);
    // Recomputed from the new size: a fifth is 128 x 72, which puts the left edge at 640 - 4 - 128
    // = 508 and the top at 360 - 4 - 72 = 284.
    EXPECT_TRUE(SameRect(ZetWindowMemoryGetWindowRect(&p->window), ZetRect{508, 284, 636, 356}))
        << Text(ZetWindowMemoryGetWindowRect(&p->window));
    // The width of 24 is the frame's mark: finding it as the last width in a window shows that
    // this frame got there.
    Frame frame(allocator_, 24);
    ZetAppRendererRenderPreviewFrame(&r_, &frame.frame);
    EXPECT_EQ(LastWidth(&p->window), 24u);
    ZetAppRendererEnablePreview(&r_, ZET_FALSE);
    // Disabling hides the window but keeps it, so p can still be asked here. It must not be used
    // after the switch to mode 2 below.
    EXPECT_FALSE(ZetWindowMemoryIsVisible(&p->window));
    ZetAppRendererSetPreviewMode(&r_, 2);
    EXPECT_EQ(Preview(), nullptr);
}

TEST_F(AppRendererView, ThePreviewTileFollowsTheLastSourceAndEveryTileIsLabelled) {
    Build(1280, 720);
    std::vector<std::pair<Party *, uint32_t>> selected;
    for (uint32_t i = 0; i < 16; ++i)
        selected.push_back({Join("p" + std::to_string(i)), i});
    Select(selected);
    // Joins outside the selection and gets its place by pinning, as a seventeenth source beside
    // the 16 selected ones.
    Party *pinned = Join("pinned");
    ASSERT_TRUE(ZetAppRendererPinVideo(&r_, &pinned->video, ZET_APP_RENDERER_VIDEO_PINNED));
    ZetAppRendererEnablePreview(&r_, ZET_TRUE); // mode 2: a tile of the layout
    // The preview is not counted as a source (16 + 1 = 17) yet takes a window, the eighteenth. Its
    // index is therefore 17, right behind the last source, and the checks below use that number.
    EXPECT_EQ(r_.layoutSourceCount, 17u);
    EXPECT_EQ(r_.windowsInUse, 18u);
    Frame frame(allocator_, 24);
    ZetAppRendererRenderPreviewFrame(&r_, &frame.frame);
    EXPECT_EQ(LastWidth(&r_.videoWindows[17]), 24u);
    EXPECT_EQ(LabelText(&r_.videoWindows[17]), "Self View");
    EXPECT_EQ(LabelText(&r_.videoWindows[WindowOf(pinned)]), "pinned");
    for (const auto &[party, position] : selected)
        EXPECT_EQ(LabelText(&r_.videoWindows[WindowOf(party)]), ZetRemoteParticipantGetName(&party->participant));
    {
        ZetWindow *w = &r_.videoWindows[WindowOf(pinned)];
        // The block ends this hold on the lock before the later calls that need label locks; the
        // last loop of the test reads this very window through LabelText.
        ZetMutexGuard guard(&w->labelLock);
        const ZetUiLabel *label = ZetVector_ZetUiLabelAt(&w->labels, 0);
        EXPECT_EQ(label->x, 10);
        EXPECT_EQ(label->y, 90);
        EXPECT_EQ(label->width, 80u);
        EXPECT_EQ(label->height, 8u);
        EXPECT_EQ(label->red, 50);
        EXPECT_EQ(label->backgroundAlpha, 64u);
        EXPECT_EQ(label->texts.begin[0].red, 250);
        EXPECT_EQ(label->texts.begin[0].alpha, 255);
    }
    // Display-name overrides by URI, and their removal.
    ZetWindow *first = &r_.videoWindows[WindowOf(selected[0].first)];
    ASSERT_TRUE(ZetAppRendererSetParticipantLabel(&r_, &selected[0].first->participant.impl->uri, "Chair"));
    EXPECT_EQ(LabelText(first), "Chair");
    // True because an override was there to remove; the label falls back to the participant's own
    // name. The second reset below finds nothing and returns false.
    EXPECT_TRUE(ZetAppRendererResetParticipantLabel(&r_, &selected[0].first->participant.impl->uri));
    EXPECT_EQ(LabelText(first), "p0");
    EXPECT_FALSE(ZetAppRendererResetParticipantLabel(&r_, &selected[0].first->participant.impl->uri));
    const uint8_t black[3] = {0, 0, 0}, white[3] = {255, 255, 255};
    // Both colours are valid, so the missing text alone is what gets the call refused.
    EXPECT_FALSE(ZetAppRendererSetLabel(&r_, nullptr, black, white));
    ASSERT_TRUE(ZetAppRendererSetLabel(&r_, "Me", black, white));
    // The new text shows on the preview's tile at once, without another frame being rendered.
    EXPECT_EQ(LabelText(&r_.videoWindows[17]), "Me");
    ZetAppRendererShowParticipantNames(&r_, ZET_FALSE);
    // Walks the whole array, so it covers the preview's tile and the unused windows as well as the
    // participants.
    for (ZetWindow &w : r_.videoWindows)
        EXPECT_EQ(LabelText(&w), "");
}

TEST_F(AppRendererView, ClosingAFloatingWindowDocksItsSourceAndReportsTheClose) {
    Build(1280, 720);
    ZetAppRendererSetWindowEventCallback(&r_, Record);
    Party *alice = Join("alice");
    Select({{alice, 0}});
    ZetAppRendererFloatingWindow *f = ZetAppRendererSetVideoMode(&r_, &alice->video, ZET_APP_RENDERER_VIDEO_FLOATING);
    ASSERT_NE(f, nullptr);
    // Plays the user closing the window. The renderer reacts by docking the source, so f is not
    // used from here on.
    ZetWindowMemoryClose(&f->window);
    EXPECT_EQ(Binding(&alice->video)->videoMode, uint32_t(ZET_APP_RENDERER_VIDEO_DYNAMIC));
    EXPECT_FALSE(ZetAppRendererHasFloatingWindow(&r_));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Floating window closed. Docking the source."), 1u);
    std::vector<Forwarded> seen = TakeForwarded();
    // Exactly one event: docking the source must not report the same close a second time.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, ZET_WINDOW_EVENT_DESTROYED);
    // docked describes the window that was closed, so it stays 0 although the source is back in
    // the layout by now.
    EXPECT_EQ(seen[0].docked, 0);
    EXPECT_EQ(seen[0].kind, 2u);
    EXPECT_EQ(seen[0].source, alice->video.impl);
    // Closed by the renderer (another mode): reported, not docked.
    ASSERT_NE(ZetAppRendererSetVideoMode(&r_, &alice->video, ZET_APP_RENDERER_VIDEO_FLOATING), nullptr);
    ZetAppRendererSetVideoMode(&r_, &alice->video, ZET_APP_RENDERER_VIDEO_STATIC);
    // Had the close been handled like the user's, docking would have left the mode at DYNAMIC
    // instead of the requested STATIC.
    EXPECT_EQ(Binding(&alice->video)->videoMode, uint32_t(ZET_APP_RENDERER_VIDEO_STATIC));
    seen = TakeForwarded();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, ZET_WINDOW_EVENT_DESTROYED);
    EXPECT_EQ(seen[0].kind, 2u);
}

TEST_F(AppRendererView, EveryWindowsEventsReachTheApplicationWithWhatTheyConcern) {
    Build(1280, 720);
    ZetAppRendererSetWindowEventCallback(&r_, Record);
    Party *alice = Join("alice");
    Party *bob = Join("bob");
    Select({{alice, 0}, {bob, 1}});
    ZetAppRendererEnablePreview(&r_, ZET_TRUE);
    // Mode 1 keeps the preview out of the layout, so its clicks can be told from those in a tile.
    ZetAppRendererSetPreviewMode(&r_, 1);
    Party *carol = Join("carol");
    ZetAppRendererFloatingWindow *f = ZetAppRendererSetVideoMode(&r_, &carol->video, ZET_APP_RENDERER_VIDEO_FLOATING);
    ASSERT_NE(f, nullptr);
    const uint32_t aliceWindow = WindowOf(alice);
    // Clicks in a docked window are reported in the coordinates of the window around it. A click
    // at 5, 6 in alice's tile is expected at that point plus the tile's left and top.
    const ZetRect tile = ZetWindowMemoryGetWindowRect(&r_.videoWindows[aliceWindow]);
    // A window no source was given. Its click arrives as kind 1 with a null source.
    const uint32_t empty = 5;
    // The preview's point is its corner plus the click: 1020 + 5 = 1025 and 572 + 6 = 578. The
    // floating window has no window around it and keeps 5, 6. A key press names no source, even
    // over alice's video.
    const struct {
        const char *label;
        ZetWindow *window;
        bool key;
        Forwarded expected;
    } cases[] = {
        {"main", &r_.mainWindow, false, {ZET_WINDOW_EVENT_MOUSE_DOWN, 1, 0, 0, 0, nullptr, 5, 6}},
        {"video", &r_.videoWindows[aliceWindow], false,
         {ZET_WINDOW_EVENT_MOUSE_DOWN, 1, 0, 0, 2, alice->video.impl, 5 + tile.left, 6 + tile.top}},
        {"video key", &r_.videoWindows[aliceWindow], true, {ZET_WINDOW_EVENT_KEY_DOWN, 1, 0, 0, 0, nullptr, 0, 0}},
        {"empty video", &r_.videoWindows[empty], false, {ZET_WINDOW_EVENT_MOUSE_DOWN, 1, 0, 0, 1, nullptr, 5, 6}},
        {"preview", &Preview()->window, false, {ZET_WINDOW_EVENT_MOUSE_DOWN, 1, 0, 0, 1, nullptr, 1025, 578}},
        {"floating", &f->window, false, {ZET_WINDOW_EVENT_MOUSE_DOWN, 0, 0, 0, 2, carol->video.impl, 5, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.key)
            ZetWindowMemoryKey(c.window, ZET_TRUE, 65);
        else
            ZetWindowMemoryMouse(c.window, 0, 1, 5, 6, 0, 1000);
        const std::vector<Forwarded> seen = TakeForwarded();
        // One event for one input: a click in a child window must not be reported again for its
        // parent.
        ASSERT_EQ(seen.size(), 1u);
        const Forwarded &e = c.expected;
        EXPECT_EQ(seen[0].event, e.event);
        EXPECT_EQ(seen[0].docked, e.docked);
        EXPECT_EQ(seen[0].inWindowGroup, e.inWindowGroup);
        EXPECT_EQ(seen[0].windowIndex, e.windowIndex);
        EXPECT_EQ(seen[0].kind, e.kind);
        EXPECT_EQ(seen[0].source, e.source);
        EXPECT_EQ(seen[0].x, e.x);
        EXPECT_EQ(seen[0].y, e.y);
    }
    // On two monitors the windows sit in group windows: the events say which.
    const ZetRect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
    // Has to come before the group is created, since the group opens its windows from this monitor
    // list.
    ZetWindowMemorySetMonitors(monitors, 2);
    ZetAppRendererWindowGroup *group = ZetAppRendererCreateWindowGroup(&r_, 0, nullptr);
    ASSERT_NE(group, nullptr);
    ZetWindowMemoryMouse(group->windows[1], 0, 1, 5, 6, 0, 1000);
    const uint32_t bobWindow = WindowOf(bob);
    // The test does not assume which screen bob was placed on; it reads the parent window and
    // derives the expected index from it.
    const ZetWindow *bobScreen = r_.videoWindowParent[bobWindow];
    ZetWindowMemoryMouse(&r_.videoWindows[bobWindow], 0, 1, 5, 6, 0, 1000);
    const std::vector<Forwarded> seen = TakeForwarded();
    // Both clicks were made before the list was taken, so the order of the entries is the order of
    // the clicks.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].inWindowGroup, 1);
    EXPECT_EQ(seen[0].windowIndex, 1u);
    EXPECT_EQ(seen[0].kind, 0u);
    EXPECT_EQ(seen[1].inWindowGroup, 1);
    EXPECT_EQ(seen[1].windowIndex, bobScreen == group->windows[1] ? 1u : 0u);
    EXPECT_EQ(seen[1].kind, 2u);
    EXPECT_EQ(seen[1].source, bob->video.impl);
}

TEST_F(AppRendererView, AGroupOpensOneWindowPerMonitorTitledNorvu) {
    Build(1280, 720);
    Party *alice = Join("alice");
    Party *bob = Join("bob");
    Select({{alice, 0}, {bob, 1}});
    // The second monitor begins where the first ends, at x = 1920, and is 1280 x 1024. Different
    // sizes and origins keep a swapped pair from passing.
    const ZetRect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
    ZetWindowMemorySetMonitors(monitors, 2);
    ZetAppRendererWindowGroup *group = ZetAppRendererCreateWindowGroup(&r_, 0, nullptr);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->windowCount, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ZetWindowMemoryGetTitle(group->windows[i]), "Norvu");
        EXPECT_TRUE(ZetWindowMemoryIsVisible(group->windows[i]));
        EXPECT_TRUE(SameRect(ZetWindowMemoryGetWindowRect(group->windows[i]), monitors[i]));
    }
    // The group replaces the main window on screen; going back to the default group below shows it
    // again.
    EXPECT_FALSE(ZetWindowMemoryIsVisible(&r_.mainWindow));
    // One camera per screen.
    EXPECT_NE(r_.videoWindowParent[WindowOf(alice)], r_.videoWindowParent[WindowOf(bob)]);
    ZetAppRendererChangeWindowGroup(&r_, r_.defaultWindowGroup);
    EXPECT_TRUE(ZetWindowMemoryIsVisible(&r_.mainWindow));
    // The same video windows are moved back under the main window, so both participants share one
    // parent again.
    EXPECT_EQ(r_.videoWindowParent[WindowOf(alice)], &r_.mainWindow);
    EXPECT_EQ(r_.videoWindowParent[WindowOf(bob)], &r_.mainWindow);
}

TEST_F(AppRendererView, DraggingAnEdgeKeepsItAndSnapsTheOtherSideACornerSnapsBoth) {
    Build(1280, 720, true);
    Party *alice = Join("alice");
    Select({{alice, 0}});
    const ZetRect outer = ZetWindowMemoryGetWindowRect(&r_.mainWindow);
    const ZetRect client = ZetWindowGetClientRect(&r_.mainWindow);
    // Thickness of the frame, outer size minus client size. Sizing works on outer rectangles while
    // the layout snaps the client area, so the tests convert with these two values.
    const int32_t mw = (outer.right - outer.left) - (client.right - client.left);
    const int32_t mh = (outer.bottom - outer.top) - (client.bottom - client.top);
    // Asks for a client size while the given edge is dragged and returns the client size the
    // renderer allows. The frame is added on the way in and taken off on the way out.
    auto drag = [&](int32_t edge, int32_t width, int32_t height) {
        const ZetRect rect{outer.left, outer.top, outer.left + mw + width, outer.top + mh + height};
        const ZetRect out = ZetWindowMemorySizing(&r_.mainWindow, edge, &rect);
        return std::pair<int32_t, int32_t>{out.right - out.left - mw, out.bottom - out.top - mh};
    };
    // One 16:9 tile narrowed by at most 30 %: widths from 1.24 to 1.78 times the height.
    const auto [w1, h1] = drag(ZET_WINDOW_EDGE_LEFT_RIGHT, 1600, 300);
    EXPECT_EQ(w1, 1600);
    // The width is kept and the height follows from 16:9, 1600 * 9 / 16 = 900; the requested 300
    // has no influence.
    EXPECT_EQ(h1, 900);
    const auto [w2, h2] = drag(ZET_WINDOW_EDGE_CORNER, 1000, 1000);
    // A square has the ratio 1.0, below the lower limit of 1.24. Keeping either side would be edge
    // behaviour, so both must have moved.
    EXPECT_NE(w2, 1000);
    EXPECT_NE(h2, 1000);
    // The lower limit is 16 / 9 * 0.7, about 1.244, and the upper one 16 / 9, about 1.778.
    EXPECT_GE(double(w2) / h2, 1.24);
    EXPECT_LE(double(w2) / h2, 1.78);
    // The renderer remembers the client size, without the frame.
    EXPECT_EQ(r_.snappedWidth, uint32_t(w2));
    EXPECT_EQ(r_.snappedHeight, uint32_t(h2));
}

TEST(AppRendererTileImage, EveryPixelRepeatedUntilTheWindowIsCovered) {
    ZetTestAllocator allocator;
    ZetYuv420Image image, tiled;
    ASSERT_NE(ZetYuv420ImageConstruct(&image, 2, 2, nullptr, allocator), nullptr);
    const uint8_t luma[2][2] = {{10, 20}, {30, 40}};
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            ZetYuv420ImageGetYData(&image)[y * ZetYuv420ImageGetYStride(&image) + x] = luma[y][x];
    // A 2 x 2 picture in 4:2:0 has a single U and a single V sample.
    ZetYuv420ImageGetUData(&image)[0] = 90;
    ZetYuv420ImageGetVData(&image)[0] = 160;
    // 5 x 3 needs three times the width and twice the height.
    ASSERT_TRUE(ZetAppRendererTileImage(&image, 5, 3, &tiled, allocator));
    // Whole multiples alone are used, so the result may exceed the request: 3 * 2 = 6 covers 5,
    // and 2 * 2 = 4 covers 3.
    ASSERT_EQ(ZetYuv420ImageGetWidth(&tiled), 6u);
    ASSERT_EQ(ZetYuv420ImageGetHeight(&tiled), 4u);
    // Each source pixel grows into a block of 3 x 2. Copies of the picture laid side by side would
    // give 10, 20, 10, 20 in the first row instead.
    const uint8_t expected[4][6] = {
        {10, 10, 10, 20, 20, 20}, {10, 10, 10, 20, 20, 20}, {30, 30, 30, 40, 40, 40}, {30, 30, 30, 40, 40, 40}};
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 6; ++x)
            EXPECT_EQ(ZetYuv420ImageGetYData(&tiled)[y * ZetYuv420ImageGetYStride(&tiled) + x], expected[y][x]);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) {
            // Rows are addressed by the stride, which may be larger than the width. The chroma
            // planes are half of 6 x 4, so 3 x 2 samples.
            EXPECT_EQ(ZetYuv420ImageGetUData(&tiled)[y * ZetYuv420ImageGetUStride(&tiled) + x], 90);
            EXPECT_EQ(ZetYuv420ImageGetVData(&tiled)[y * ZetYuv420ImageGetVStride(&tiled) + x], 160);
        }
    // The tiled image was constructed by the call, but destroying it falls to the caller.
    ZetYuv420ImageDestruct(&tiled);
    ZetYuv420ImageDestruct(&image);
}

} // namespace renderer_view_test
