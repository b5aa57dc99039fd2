// The application renderer's sources: the layout list over pinned, dynamic and
// static sources made through the client library, the screen split, and the
// serialised update that merges a request made while another update runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppRenderer.h"
#include "client/ZetRemoteParticipant.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"

namespace {

// One remote participant with one source, both carrying the renderer's records.
struct RendererParty {
    ZetRemoteParticipant participant{};
    // A second handle to the participant's one source, which Add fetches back from the
    // participant. Clear has to drop it separately from the participant.
    ZetRemoteSource source{};
};

// Fixture that fills the renderer's source lists by hand, with no conference behind them. A test
// reserves parties_, makes sources with Add, puts them in a list with Push, runs one renderer
// function and then reads the fields of r_ or the bindings.
class AppRendererSources : public ::testing::Test {
  protected:
    // The framework comes up before the renderer is built, and TearDown undoes the two in reverse
    // order.
    void SetUp() override {
        ASSERT_TRUE(ZetAppFrameworkInitialize());
        Build();
    }
    void TearDown() override {
        Clear();
        ZetAppFrameworkUninitialize();
    }

    void Build() {
        // The options start with equalGroups off, and the -1 below leaves the preferred count
        // automatic. AutoPreferredCountsPinnedSharesAndRecentSpeakers depends on that, since it
        // never switches autoPreferred on itself.
        ZetAppRenderer2dLayoutOptionsConstruct(&options_, 16, 9, 30, 0, ZET_FALSE, ZET_TRUE, ZET_TRUE);
        ASSERT_NE(ZetAppRendererConstruct_(&r_, &options_, -1, allocator_), nullptr);
    }
    // Undoes Build and every Add, and needs a constructed r_. TearDown calls it once more, so a
    // test that calls it must construct r_ again afterwards, or the renderer would be destructed
    // twice.
    void Clear() {
        for (RendererParty &p : parties_) {
            ZetAppRendererSourceBindingRelease(static_cast<ZetAppRendererSourceBinding *>(p.source.impl->appData));
            p.source.impl->appData = nullptr;
            // Releasing the participant's record needs the renderer, which is why r_ is destructed
            // after the loop and not before it.
            ZetAppParticipantDataRelease(&r_, static_cast<ZetAppParticipantData *>(p.participant.impl->appData));
            p.participant.impl->appData = nullptr;
            ZetElementTraits<ZetRemoteSource>::destroy(&p.source);
            // A participant holds its sources and each source refers back to its participant.
            // Taking the sources out into a local list and destroying that list breaks this circle
            // before the participant's own handle goes.
            ZetVector_ZetRemoteSource taken;
            ZetVector_ZetRemoteSourceConstructDefault(&taken, allocator_);
            ZetRemoteParticipantTakeSources(p.participant.impl, &taken);
            ZetVector_ZetRemoteSourceDestruct(&taken);
            ZetElementTraits<ZetRemoteParticipant>::destroy(&p.participant);
        }
        parties_.clear();
        ZetAppRendererDestruct(&r_);
    }

    // A participant "name" at the selection position with one video source or share.
    ZetRemoteSource *Add(const std::string &name, uint32_t position, ZetMediaType type = ZET_MEDIA_TYPE_VIDEO) {
        ZetUri uri;
        // The checks in this method are EXPECT because gtest's ASSERT macros return without a
        // value and do not compile in a function that returns a pointer.
        EXPECT_NE(ZetUriConstructCStr(&uri, ("sip:" + name + "@example.org").c_str(), allocator_), nullptr);
        ZetVector_ZetSource descriptions;
        ZetVector_ZetSourceConstructDefault(&descriptions, allocator_);
        ZetSource s;
        // The source id is taken before the new party is added, so ids run from 1 in the order of
        // the Add calls.
        ZetSourceConstruct(&s, type, uint32_t(parties_.size() + 1), allocator_);
        EXPECT_TRUE(ZetVector_ZetSourcePushBack(&descriptions, &s));
        ZetSourceDestruct(&s);
        // The returned pointer points into this vector. Growing past the reserved size would move
        // the parties and leave earlier pointers dangling, so a test reserves at least as many as
        // it adds; the largest layout case adds 20 and reserves 64.
        RendererParty &p = parties_.emplace_back();
        EXPECT_NE(ZetRemoteParticipantConstruct(&p.participant, name.c_str(), &uri, &descriptions, nullptr, nullptr,
                                                allocator_),
                  nullptr);
        ZetVector_ZetSourceDestruct(&descriptions);
        ZetUriDestruct(&uri);
        ZetVector_ZetRemoteSource sources;
        ZetVector_ZetRemoteSourceConstructDefault(&sources, allocator_);
        EXPECT_TRUE(ZetRemoteParticipantGetSources(p.participant.impl, &sources));
        ZetRemoteSourceHandleAssign(&p.source, sources.begin);
        ZetVector_ZetRemoteSourceDestruct(&sources);
        ZetAppParticipantData *data = ZetAppParticipantDataNew(allocator_);
        // Position and speaking time are kept per participant, while the window indexes live in
        // the binding of the source. DataOfSource and BindingOf reach these two records again from
        // a source.
        data->selectionPosition = position;
        p.participant.impl->appData = data;
        p.source.impl->appData = ZetAppRendererSourceBindingNew(
            type == ZET_MEDIA_TYPE_APPLICATION ? ZET_APP_RENDERER_VIDEO_OFF : ZET_APP_RENDERER_VIDEO_DYNAMIC,
            allocator_);
        return &p.source;
    }

    // Takes the source lock itself. The test that already holds this lock while it adds a source
    // therefore pushes onto the vector directly.
    void Push(ZetVector_ZetRemoteSource *list, ZetRemoteSource *source) {
        ZetMutexGuard guard(&r_.sourceLock);
        ASSERT_TRUE(ZetVector_ZetRemoteSourcePushBack(list, source));
    }

    // Returns the whole list, including the overflow behind the sources that have windows, so it
    // can be longer than layoutSourceCount.
    std::vector<std::string> LayoutNames() {
        ZetMutexGuard guard(&r_.sourceLock);
        std::vector<std::string> names;
        for (const ZetRemoteSource *s = r_.layoutSources.begin; s != r_.layoutSources.end; ++s)
            names.emplace_back(ZetStringCStr(&s->impl->participant.impl->name));
        return names;
    }

    // The mode is set in both cases, so previewEnabled alone makes the difference between them.
    void SetPreviewTile(bool on) {
        ZetMutexGuard guard(&r_.previewLock);
        r_.previewEnabled = on ? ZET_TRUE : ZET_FALSE;
        r_.previewMode = 2;
    }

    // Declared before the members that allocate from it, so it is destroyed after them.
    ZetTestAllocator allocator_;
    ZetAppRenderer2dLayoutOptions options_{};
    ZetAppRenderer r_{};
    std::vector<RendererParty> parties_; // reserved: sources are held by address
};

struct LayoutCase {
    const char *label;
    uint32_t pinned;
    uint32_t shares; // docked, at the front of the dynamic list
    uint32_t dynamic; // router-selected video
    uint32_t statics;
    bool previewTile;
    // Sources that get a window. The windowsInUse field also counts the preview tile: 19 selected
    // sources with the tile on give 17 here, 18 windows in use and 19 names in the order.
    uint32_t count;
    uint32_t windowsInUse;
    // First position of the router-selected video; dynamicEnd is one past its last. Pinned sources
    // and shares come before it: 2 pinned and 1 share start it at 3, and 3 videos end it at 6.
    // Static sources fill the positions from dynamicEnd up to overflowStart.
    uint32_t dynamicStart;
    uint32_t dynamicEnd;
    uint32_t overflowStart;
    std::vector<std::string> order; // the layout list by participant name
};

// The end is exclusive, so Names("d", 15, 17) gives d15 and d16, and equal bounds give an empty
// list.
std::vector<std::string> Names(const char *prefix, uint32_t from, uint32_t to) {
    std::vector<std::string> names;
    for (uint32_t i = from; i < to; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(AppRendererSources, LayoutListOrdersAndCutsTheThreeLists) {
    const LayoutCase cases[] = {
        // 19 selected: the 19th has no window; with the preview tile the 18th neither.
        {"19 dynamic", 0, 0, 19, 0, false, 18, 18, 0, 18, 18, Names("d", 0, 19)},
        {"19 dynamic, preview tile", 0, 0, 19, 0, true, 17, 18, 0, 17, 17, Names("d", 0, 19)},
        // Pinned first, then the docked share, then selected video, then static.
        {"mixed", 2, 1, 3, 2, false, 8, 8, 3, 6, 8,
         Join({Names("p", 0, 2), Names("a", 0, 1), Names("d", 0, 3), Names("s", 0, 2)})},
        // Static sources keep their windows; the dynamic overflow goes last.
        {"overflow behind static", 1, 0, 17, 2, false, 18, 18, 1, 16, 18,
         Join({Names("p", 0, 1), Names("d", 0, 15), Names("s", 0, 2), Names("d", 15, 17)})},
        {"nothing", 0, 0, 0, 0, true, 0, 1, 0, 0, 0, {}},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.label);
        // SetUp or the previous case has left a built renderer behind. Starting again keeps lists,
        // share count and window assignments from leaking into this case.
        Clear();
        Build();
        parties_.reserve(64);
        // Selected sources are filled in reverse order: the build sorts them;
        // unselected ones keep their order.
        for (uint32_t i = 0; i < c.pinned; ++i)
            Push(&r_.pinnedSources, Add("p" + std::to_string(i), ZET_APP_RENDERER_NOT_SELECTED));
        // The unsigned index is tested before it is decremented, so 3 visits 2, 1, 0 and a count
        // of 0 skips the loop.
        for (uint32_t i = c.dynamic; i-- > 0;)
            Push(&r_.dynamicSources, Add("d" + std::to_string(i), i));
        // Shares are pushed behind the videos and get positions from 20 up, higher than any video
        // here. That a0 still comes before d0 in the mixed case can thus come neither from push
        // order nor from position.
        for (uint32_t i = c.shares; i-- > 0;)
            Push(&r_.dynamicSources, Add("a" + std::to_string(i), 20 + i, ZET_MEDIA_TYPE_APPLICATION));
        for (uint32_t i = 0; i < c.statics; ++i)
            Push(&r_.staticSources, Add("s" + std::to_string(i), ZET_APP_RENDERER_NOT_SELECTED));
        // Set by hand because the shares went straight into the list; it has to match the number
        // just pushed.
        r_.shareCount = c.shares;
        SetPreviewTile(c.previewTile);
        ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_ALL);
        EXPECT_EQ(LayoutNames(), c.order);
        EXPECT_EQ(r_.layoutSourceCount, c.count);
        EXPECT_EQ(r_.windowsInUse, c.windowsInUse);
        EXPECT_EQ(r_.dynamicStart, c.dynamicStart);
        EXPECT_EQ(r_.dynamicEnd, c.dynamicEnd);
        EXPECT_EQ(r_.overflowStart, c.overflowStart);
    }
}

TEST_F(AppRendererSources, PositionsOutsideTheDynamicRangeUseTheStaticIndex) {
    parties_.reserve(32);
    Push(&r_.pinnedSources, Add("p0", ZET_APP_RENDERER_NOT_SELECTED));
    for (uint32_t i = 0; i < 17; ++i)
        Push(&r_.dynamicSources, Add("d" + std::to_string(i), i));
    for (uint32_t i = 0; i < 2; ++i)
        Push(&r_.staticSources, Add("s" + std::to_string(i), ZET_APP_RENDERER_NOT_SELECTED));
    // One pinned, 17 dynamic and 2 static sources compete for 18 windows, which leaves 15 for the
    // dynamic ones. Position 0 is pinned, 1 to 15 are dynamic, 16 and 17 static, and 18 and 19 are
    // the dynamic overflow, which uses the dynamic index again.
    ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_SOURCES);
    std::string uses;
    for (uint32_t p = 0; p < 20; ++p)
        uses += ZetAppRendererUsesDynamicIndex(&r_, p) ? 'd' : 's';
    EXPECT_EQ(uses, "s" + std::string(15, 'd') + "ssdd");
}

ZetAppParticipantData *DataOfSource(const ZetRemoteSource *source) {
    return static_cast<ZetAppParticipantData *>(source->impl->participant.impl->appData);
}

TEST_F(AppRendererSources, AutoPreferredCountsPinnedSharesAndRecentSpeakers) {
    ZetTestClock clock;
    clock.driveMonotonicTime();
    ZetLogCapture log;
    parties_.reserve(8);
    Push(&r_.pinnedSources, Add("p0", ZET_APP_RENDERER_NOT_SELECTED));
    r_.shareCount = 1;
    Push(&r_.dynamicSources, Add("a0", 20, ZET_MEDIA_TYPE_APPLICATION));
    Push(&r_.dynamicSources, Add("d0", 0));
    ZetRemoteSource *d1 = Add("d1", 1);
    ZetRemoteSource *d2 = Add("d2", 2);
    Push(&r_.dynamicSources, d1);
    Push(&r_.dynamicSources, d2);
    ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_SOURCES);
    // d1 was the loudest 14.9 s ago; d2 never was.
    DataOfSource(d1)->lastLoudestTime = clock.now() - 14900000000LL;
    struct Step {
        const char *label;
        // Added to the clock before the step's calculation, in nanoseconds. The steps build on
        // each other: d1's age is 14.9 s, 14.9 s and then 15.0 s, at which it no longer counts as
        // recent.
        ZetTime advance;
        uint32_t preferred;
        bool changed;
    };
    const Step steps[] = {
        {"pinned, share, loudest, recent", 0, 4, true},
        {"unchanged", 0, 4, false},
        {"d1 no longer recent", 100000000LL, 3, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.label);
        clock.set(clock.now() + s.advance);
        // The return value tells whether the count changed, not whether it was calculated: the
        // second step gets 4 again and must return false.
        EXPECT_EQ(ZetAppRendererCalcNumPreferred(&r_) == ZET_TRUE, s.changed);
        EXPECT_EQ(r_.preferredCount, s.preferred);
    }
    // Two steps arrive at 4 but one line is expected, so a calculation that changes nothing must
    // not log.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Auto num preferred = 4"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Auto num preferred = 3"), 1u);
    // A fixed count is left alone.
    r_.autoPreferred = ZET_FALSE;
    // Moves d2 to the position that d0 was counted for above. The count must stay at 3 all the
    // same.
    DataOfSource(d2)->selectionPosition = 0;
    EXPECT_FALSE(ZetAppRendererCalcNumPreferred(&r_));
    EXPECT_EQ(r_.preferredCount, 3u);
}

TEST_F(AppRendererSources, UpdateAskedForDuringAnUpdateRunsAfterIt) {
    parties_.reserve(8);
    ZetLogCapture log;
    Push(&r_.dynamicSources, Add("d0", 0));
    std::jthread first; // joined after the source lock below is let go, even on a failed assertion
    {
        // The running update stops at the source lock that this thread holds.
        ZetMutexGuard sources(&r_.sourceLock);
        first = std::jthread([this] { ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_SOURCES); });
        // The wait must come before the requests below. If this thread asked first, its own call
        // would become the running update and block on the source lock that this same thread
        // holds.
        ASSERT_TRUE(ZetTestWaitUntil([this] {
            ZetMutexGuard guard(&r_.updateLock);
            return r_.updating == ZET_TRUE;
        }));
        // Both calls have to return without waiting for the source lock. They only leave their
        // bits in pendingMask, where the two requests are merged into one.
        ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_SOURCES);
        ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_REQUEST);
        {
            ZetMutexGuard guard(&r_.updateLock);
            EXPECT_EQ(r_.pendingMask, ZET_APP_RENDERER_UPDATE_SOURCES | ZET_APP_RENDERER_UPDATE_REQUEST);
        }
        // Only a rebuild after the running one can see this source.
        ASSERT_TRUE(ZetVector_ZetRemoteSourcePushBack(&r_.dynamicSources, Add("d1", 1)));
    }
    first.join(); // the merged rebuild has run when the first update returns
    EXPECT_EQ(LayoutNames(), (std::vector<std::string>{"d0", "d1"}));
    // One line for each of the two deferred requests, although they share a single later run.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Deferring update"), 2u);
    ZetMutexGuard guard(&r_.updateLock);
    EXPECT_FALSE(r_.updating);
    EXPECT_EQ(r_.pendingMask, 0);
}

ZetAppRendererSourceBinding *BindingOf(const ZetRemoteSource *source) {
    return static_cast<ZetAppRendererSourceBinding *>(source->impl->appData);
}

// All sources are new, so each of the first 18 takes the window with the number of its position.
// The 19th stays in the layout list, but its binding holds the no-window value and a warning is
// logged.
TEST_F(AppRendererSources, NineteenSelectedLeaveTheLastWithoutAWindow) {
    ZetLogCapture log;
    parties_.reserve(24);
    std::vector<ZetRemoteSource *> d;
    for (uint32_t i = 0; i < 19; ++i) {
        d.push_back(Add("d" + std::to_string(i), i));
        Push(&r_.dynamicSources, d.back());
    }
    ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_ALL);
    for (uint32_t i = 0; i < 18; ++i) {
        EXPECT_EQ(BindingOf(d[i])->dynamicWindowIndex, i);
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "#" + std::to_string(i) + ": d" + std::to_string(i) +
                                                     " assigned to window " + std::to_string(i)),
                  1u);
    }
    EXPECT_EQ(BindingOf(d[18])->dynamicWindowIndex, ZET_APP_RENDERER_NO_WINDOW);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "#18: d18 not displayed. No more windows."), 1u);
}

struct AssignCase {
    const char *label;
    bool equalSizes;                // no preferred tile and equal groups
    std::vector<uint32_t> previous; // dynamic window per source d0, d1, d2
    std::vector<uint32_t> now;
    std::vector<std::string> lines;
};

// The number after # in the log is the layout position, not the window. In the third case d2 at
// position 2 keeps window 1, as both have rank 1. That comes before d1's need for a window,
// although d1 is earlier in the list, and d1 gets the free window 2.
TEST_F(AppRendererSources, SourcesKeepWindowsOfTheSameRank) {
    constexpr uint32_t kNone = ZET_APP_RENDERER_NO_WINDOW;
    const AssignCase cases[] = {
        {"new sources", false, {kNone, kNone, kNone}, {0, 1, 2},
         {"#0: d0 assigned to window 0", "#1: d1 assigned to window 1", "#2: d2 assigned to window 2"}},
        {"big and small tiles never trade", false, {1, 0, 2}, {0, 1, 2},
         {"#0: d0 moved from window 1 to window 0", "#1: d1 moved from window 0 to window 1",
          "#2: d2 kept in window 2"}},
        {"small tiles trade", false, {2, kNone, 1}, {0, 2, 1},
         {"#0: d0 moved from window 2 to window 0", "#1: d1 assigned to window 2", "#2: d2 kept in window 1"}},
        {"equal sizes keep every window", true, {1, 0, 2}, {1, 0, 2},
         {"#0: d0 kept in window 1", "#1: d1 kept in window 0", "#2: d2 kept in window 2"}},
    };
    parties_.reserve(4);
    std::vector<ZetRemoteSource *> d;
    for (uint32_t i = 0; i < 3; ++i) {
        d.push_back(Add("d" + std::to_string(i), i));
        Push(&r_.dynamicSources, d.back());
    }
    // The build and the assignment are called directly instead of through ZetAppRendererUpdate, so
    // the assignment works on the ranks and previous windows set by hand. One build serves all
    // cases because the sources don't change.
    ZetAppRendererBuildLayoutSources(&r_);
    for (const AssignCase &c : cases) {
        SCOPED_TRACE(c.label);
        r_.layoutOptions.equalGroups = c.equalSizes ? ZET_TRUE : ZET_FALSE;
        r_.autoPreferred = ZET_FALSE;
        // The ranks below stay 0, 1, 1 in the equal-sizes case too. There d0 keeps window 1 at
        // position 0 despite the different rank, so it is equalGroups with no preferred tile that
        // lifts the rank rule.
        r_.preferredCount = c.equalSizes ? 0 : 1;
        // One large tile and two small ones.
        r_.windowRank[0] = 0;
        r_.windowRank[1] = r_.windowRank[2] = 1;
        for (uint32_t i = 0; i < 3; ++i)
            BindingOf(d[i])->dynamicWindowIndex = c.previous[i];
        // Made anew for each case, so lines from earlier cases are not compared.
        ZetLogCapture log;
        ZetAppRendererAssignWindows(&r_);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(BindingOf(d[i])->dynamicWindowIndex, c.now[i]);
            EXPECT_EQ(BindingOf(d[i])->staticWindowIndex, kNone);
        }
        // Cuts off whatever precedes the # and skips lines without one, so the comparison covers
        // wording and order but no log prefix.
        std::vector<std::string> lines;
        for (const std::string &line : log.lines())
            if (line.find('#') != std::string::npos)
                lines.push_back(line.substr(line.find('#')));
        EXPECT_EQ(lines, c.lines);
    }
}

struct TileCase {
    const char *label;
    std::vector<ZetRect> screens;
    uint32_t windows;
    std::vector<ZetRect> tiles; // empty: not checked
    std::vector<uint32_t> ranks;
    // Index into screens for each window. The test rectangles all start at 0,0, so this is what
    // tells the screens apart.
    std::vector<uint32_t> onScreen;
    // True for windows that share their screen with another one; a window alone on its screen has
    // no border.
    std::vector<bool> bordered;
};

TEST_F(AppRendererSources, TilesOverOneOrSeveralScreens) {
    // In the first case the 1280 x 720 picture is centred on the screen: (1024 - 1280) / 2 = -128
    // at the left and (768 - 720) / 2 = 24 at the top. Rank 0 is the largest size, and a higher
    // number means a smaller tile.
    const TileCase cases[] = {
        {"1024 x 768 shows 1280 x 720 cut at the sides", {{0, 0, 1024, 768}}, 1, {{-128, 24, 1152, 744}}, {0}, {0},
         {false}},
        {"one window filling its screen", {{0, 0, 1280, 720}}, 1, {{0, 0, 1280, 720}}, {0}, {0}, {false}},
        {"two equal screens keep one rank", {{0, 0, 1280, 720}, {0, 0, 1280, 720}}, 2,
         {{0, 0, 1280, 720}, {0, 0, 1280, 720}}, {0, 0}, {0, 1}, {false, false}},
        {"a smaller second screen ranks lower", {{0, 0, 1280, 720}, {0, 0, 640, 360}}, 2,
         {{0, 0, 1280, 720}, {0, 0, 640, 360}}, {0, 1}, {0, 1}, {false, false}},
        {"two tiles on the second screen", {{0, 0, 1280, 720}, {0, 0, 1280, 720}}, 3, {}, {0, 1, 1}, {0, 1, 1},
         {false, true, true}},
    };
    for (const TileCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The tile computation takes its window count from this field, so no sources are needed.
        r_.windowsInUse = c.windows;
        ZetAppRendererComputeTiles(&r_, c.screens.data(), uint32_t(c.screens.size()));
        for (uint32_t i = 0; i < c.windows; ++i) {
            SCOPED_TRACE(i);
            if (!c.tiles.empty()) {
                EXPECT_EQ(r_.windowTile[i].left, c.tiles[i].left);
                EXPECT_EQ(r_.windowTile[i].top, c.tiles[i].top);
                EXPECT_EQ(r_.windowTile[i].right, c.tiles[i].right);
                EXPECT_EQ(r_.windowTile[i].bottom, c.tiles[i].bottom);
            }
            EXPECT_EQ(r_.windowRank[i], c.ranks[i]);
            EXPECT_EQ(r_.windowScreen[i], c.onScreen[i]);
            EXPECT_EQ(r_.windowBordered[i] == ZET_TRUE, c.bordered[i]);
        }
    }
}

TEST_F(AppRendererSources, UnarrangeablePreferredCountFallsBackToOneSize) {
    // With equal groups the engine has no arrangement of 3 tiles with 2 preferred.
    Clear();
    // The renderer was already built with the default options, so it is cleared and constructed
    // again with equal groups and a fixed preferred count of 2.
    options_.equalGroups = ZET_TRUE;
    ASSERT_NE(ZetAppRendererConstruct_(&r_, &options_, 2, allocator_), nullptr);
    std::vector<ZetRect> expected(3);
    std::vector<uint32_t> ranks(3);
    // Proves the precondition first: the engine must refuse 2 preferred of 3, or the fallback
    // would not be exercised. The successful call after it then fills both arrays with the
    // expected one-size arrangement.
    ASSERT_FALSE(ZetAppRenderer2dLayoutCompute(&r_.layout, 3, 2, 1280, 720, expected.data(), ranks.data()));
    ASSERT_TRUE(ZetAppRenderer2dLayoutCompute(&r_.layout, 3, 0, 1280, 720, expected.data(), ranks.data()));
    const ZetRect screen{0, 0, 1280, 720};
    r_.windowsInUse = 3;
    ZetAppRendererComputeTiles(&r_, &screen, 1);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r_.windowTile[i].left, expected[i].left);
        EXPECT_EQ(r_.windowTile[i].top, expected[i].top);
        EXPECT_EQ(r_.windowTile[i].right, expected[i].right);
        EXPECT_EQ(r_.windowTile[i].bottom, expected[i].bottom);
        EXPECT_EQ(r_.windowRank[i], ranks[i]);
    }
}

TEST_F(AppRendererSources, SeveralScreensAreLogged) {
    ZetLogCapture log;
    const std::vector<ZetRect> screens = {{0, 0, 1280, 720}, {0, 0, 640, 360}};
    r_.windowsInUse = 2;
    ZetAppRendererComputeTiles(&r_, screens.data(), 2);
    // One summary line, then one line per window. Each window has a screen to itself and fills it,
    // so the logged sizes are those of the screens, and the smaller one gets rank 1.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Assigning 2 windows to 2 screens:"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Window 0 -> Screen 0. Size=1280x720. Rank=0"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Window 1 -> Screen 1. Size=640x360. Rank=1"), 1u);
}

struct SplitCase {
    const char *label;
    uint32_t windows;
    uint32_t screens;
    uint32_t preferred;
    bool equalGroups;
    std::vector<uint32_t> screenWindows;
    // Preferred tiles to arrange on each screen. A screen with a single window gets 0, as there is
    // nothing to be larger than.
    std::vector<uint32_t> screenPreferred;
};

// The split works on plain numbers, so this test needs neither the framework nor a renderer.
TEST(AppRendererScreens, SplitFollowsTheFourRules) {
    // With 5 windows, 2 screens and 2 preferred, the first screen shows one preferred window alone
    // and the last gets the other 4 with the remaining 1 preferred. Equal groups put the remainder
    // in front: 7 over 3 is 3, 2, 2. The squares rows fit the largest square not above the even
    // share: 10 over 2 is 5, so 4, and the remaining 6 go last.
    const SplitCase cases[] = {
        {"more screens than windows", 2, 3, 1, false, {1, 1, 0}, {0, 0, 0}},
        {"as many screens as windows", 3, 3, 0, false, {1, 1, 1}, {0, 0, 0}},
        {"preferred on the last screen", 5, 2, 2, false, {1, 4}, {0, 1}},
        {"fewer preferred than single screens", 5, 3, 1, false, {1, 1, 3}, {0, 0, 0}},
        {"equal groups", 7, 3, 0, true, {3, 2, 2}, {0, 0, 0}},
        {"squares: one then the rest", 5, 2, 0, false, {1, 4}, {0, 0}},
        {"squares: four then six", 10, 2, 0, false, {4, 6}, {0, 0}},
        {"squares: nine and nine", 18, 2, 0, false, {9, 9}, {0, 0}},
        {"squares: three screens", 12, 3, 0, false, {4, 4, 4}, {0, 0, 0}},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Preset to 99, a value no case expects, so an entry the function fails to write shows up
        // even where 0 is expected.
        std::vector<uint32_t> windows(c.screens, 99);
        std::vector<uint32_t> preferred(c.screens, 99);
        ZetAppRendererSplitScreens(c.windows, c.screens, c.preferred, c.equalGroups ? ZET_TRUE : ZET_FALSE,
                                   windows.data(), preferred.data());
        EXPECT_EQ(windows, c.screenWindows);
        EXPECT_EQ(preferred, c.screenPreferred);
    }
}

} // namespace
