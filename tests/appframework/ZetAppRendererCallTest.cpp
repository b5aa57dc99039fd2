// The application renderer attached to a call: its windows on the in-memory
// window system, remote participants and sources made through the client
// library and reported through the handlers it installs on the local
// participant, and a scripted router selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZetAppRendererCallFixture.h"
#include "support/ZetTestWait.h"

namespace {

// Reports a sequence of joins, selection changes, frames and removals to one renderer, then checks
// what it leaves behind: the layout list, the binding hung on a source, the windows and the
// captured log lines. Build has to come first, since it constructs the renderer in r_ and turns
// router selection on; Join then adds sources, and Select moves participants between positions.
// Layout position and window index are separate numbers, and much of the checking is about how one
// maps to the other. The renderer's source lists are read under its sourceLock, which matters most
// in the last test, where seven threads work on it at once.
constexpr uint32_t kNone = ZET_APP_RENDERER_NO_WINDOW;
// As a "from" position it says the participant was not selected before, as a "to" position that it
// leaves the selection. kNone plays the same part for window indices and compares above the real
// ones, so "< kNone" asks whether a source has a window.
constexpr uint32_t kOut = ZET_APP_RENDERER_NOT_SELECTED;

bool SameRect(const ZetRect &a, const ZetRect &b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

using renderer_fixture::Frame;
using renderer_fixture::LastWidth;
using renderer_fixture::Party;

// The base fixture supplies r_, call_, lp_ and the joined parties. built_ records that r_ holds a
// constructed renderer, so a test that destructs r_ itself has to clear the flag before it builds
// again.
class AppRendererCall : public renderer_fixture::AppRendererFixture {
  protected:
    // A failed ASSERT here returns from Build only, not from the calling test, and leaves built_
    // false. The null before the allocator is the renderer's user data; a test whose callback
    // needs some sets r_.userData afterwards.
    void Build(uint32_t width = 1024, uint32_t height = 768, uint32_t maxParticipants = 16) {
        ASSERT_EQ(ZetAppRendererConstruct(&r_, width, height, &options_, maxParticipants, -1, nullptr, nullptr,
                                          &call_, nullptr, allocator_),
                  &r_);
        built_ = true;
        ZetAppRendererSetRouterSelection(&r_, ZET_TRUE);
    }

    // A participant joins with a camera (and a share); the local participant reports it.
    Party *Join(const std::string &name, bool withShare = false, const char *uri = nullptr) {
        // The camera is there in both cases. The share handle is filled only on request, so code
        // that walks the parties has to test share.impl before using it.
        return withShare ? AppRendererFixture::Join(name, {ZET_MEDIA_TYPE_VIDEO, ZET_MEDIA_TYPE_APPLICATION}, uri)
                         : AppRendererFixture::Join(name, {ZET_MEDIA_TYPE_VIDEO}, uri);
    }

    // One participant's move between selection positions, not between windows. {a, kOut, 0}
    // selects alice at position 0 and {a, 1, kOut} drops her from position 1.
    struct Change {
        Party *party;
        uint32_t from;
        uint32_t to;
    };
    // The router's selection changes, reported through the installed handler.
    void Select(std::vector<Change> changes, uint32_t total) {
        // The handler takes parallel arrays: entry i of each describes the same change, so the
        // three are filled together in one loop.
        std::vector<ZetRemoteParticipant> participants;
        std::vector<uint32_t> from, to;
        for (const Change &c : changes) {
            participants.push_back(c.party->participant);
            from.push_back(c.from);
            to.push_back(c.to);
        }
        // The total is the size of the router's whole selection and need not match the number of
        // changes: adding bob beside alice sends one change with a total of 2, and an empty change
        // list reports a new total alone.
        lp_->callbacks.selectionChanged(lp_, participants.data(), from.data(), to.data(), uint32_t(changes.size()),
                                        total, lp_->userData);
    }

    // Names in layout order, which is also the order of the "#n" positions in the log. They are
    // copied while the lock is held, so the result stays usable when the list changes later.
    std::vector<std::string> LayoutNames() {
        ZetMutexGuard guard(&r_.sourceLock);
        std::vector<std::string> names;
        for (const ZetRemoteSource *s = r_.layoutSources.begin; s != r_.layoutSources.end; ++s)
            names.emplace_back(ZetStringCStr(&s->impl->participant.impl->name));
        return names;
    }

    // Handles are small values that get copied into lists, so two handles to one source have
    // different addresses. Only the shared impl pointer tells whether they mean the same source.
    bool InList(const ZetVector_ZetRemoteSource *list, const ZetRemoteSource *source) {
        ZetMutexGuard guard(&r_.sourceLock);
        for (const ZetRemoteSource *s = list->begin; s != list->end; ++s)
            if (s->impl == source->impl)
                return true;
        return false;
    }
};

TEST_F(AppRendererCall, ConstructionBuildsTheConferenceWindowAndAttaches) {
    Build(1280, 720);
    EXPECT_EQ(ZetWindowMemoryGetTitle(&r_.mainWindow), "Conference");
    // The size given to the constructor is that of the client area, not of the outer window.
    const ZetRect client = ZetWindowGetClientRect(&r_.mainWindow);
    EXPECT_EQ(client.right - client.left, 1280);
    EXPECT_EQ(client.bottom - client.top, 720);
    EXPECT_TRUE(ZetWindowMemoryIsVisible(&r_.mainWindow));
    // Video windows exist from construction on but stay hidden until a layout gives them something
    // to show.
    for (const ZetWindow &w : r_.videoWindows)
        EXPECT_FALSE(ZetWindowMemoryIsVisible(&w));
    EXPECT_EQ(lp_->rendererContext, &r_);
    EXPECT_EQ(lp_->callbacks.selectionChanged, ZetAppRendererOnSelectionChange);
    // A second call cannot attach while one is; after detaching it can.
    EXPECT_FALSE(ZetAppRendererAttachParticipant(&r_, &call_));
    EXPECT_TRUE(ZetAppRendererDetachParticipant(&r_));
    EXPECT_EQ(lp_->rendererContext, nullptr);
    // Detaching clears this handler but not each of them: sourceDestroyed stays installed, as the
    // next test checks.
    EXPECT_EQ(lp_->callbacks.sourceAdded, nullptr);
    // With no call attached a detach reports failure and changes nothing that would hinder the
    // attach after it.
    EXPECT_FALSE(ZetAppRendererDetachParticipant(&r_));
    EXPECT_TRUE(ZetAppRendererAttachParticipant(&r_, &call_));
}

TEST_F(AppRendererCall, DetachingDropsTheRecordsOnParticipantsAndKeepsBindingsToTheirSources) {
    Build(1280, 720);
    Party *a = Join("alice");
    Select({{a, kOut, 0}}, 1);
    // The selection is what this test relies on to have a record on the participant; without one,
    // the null check after detaching would prove nothing.
    ASSERT_NE(a->participant.impl->appData, nullptr);
    ASSERT_TRUE(ZetAppRendererDetachParticipant(&r_));
    EXPECT_EQ(a->participant.impl->appData, nullptr);
    // The source's binding goes with the source, through the handler left installed.
    EXPECT_NE(a->video.impl->appData, nullptr);
    EXPECT_NE(lp_->callbacks.sourceDestroyed, nullptr);
    // Joining asks the router for the participant limit, through the attached call only.
    ZetLogCapture log;
    // Called directly while detached. 16 is Build's default participant limit, and the log must
    // stay without a request for it.
    ZetAppRendererOnJoined_(&r_);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Requesting selected N = 16 to NorvuRouter"), 0u);
    ASSERT_TRUE(ZetAppRendererAttachParticipant(&r_, &call_));
    ZetAppRendererOnJoined_(&r_);
    // The same capture is still running, so a count of 1 means that attaching alone logged no
    // request and that this one call logged exactly one.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Requesting selected N = 16 to NorvuRouter"), 1u);
}

TEST_F(AppRendererCall, OneWindowIn1024x768ShowsA16by9PictureWithoutBorder) {
    Build(1024, 768);
    Party *a = Join("alice");
    Select({{a, kOut, 0}}, 1);
    EXPECT_EQ(LayoutNames(), std::vector<std::string>{"alice"});
    EXPECT_EQ(Binding(&a->video)->dynamicWindowIndex, 0u);
    ZetWindow *w = &r_.videoWindows[0];
    // A camera fills its window.
    EXPECT_EQ(w->scaleMode, ZET_WINDOW_SCALE_FILL);
    EXPECT_EQ(w->colorConversionMode.load(), 0);
    EXPECT_TRUE(ZetWindowMemoryIsVisible(w));
    // The rectangle is 1280 x 720, larger than the 1024-wide client area: it hangs over by (1280 -
    // 1024) / 2 = 128 on the left and right and leaves (768 - 720) / 2 = 24 above and below. The
    // picture is cut at the sides rather than squeezed.
    EXPECT_TRUE(SameRect(ZetWindowMemoryGetWindowRect(w), ZetRect{-128, 24, 1152, 744}));
    // No border: the client area is the whole window.
    const ZetRect client = ZetWindowGetClientRect(w);
    EXPECT_EQ(client.right - client.left, 1280);
    EXPECT_EQ(client.bottom - client.top, 720);
    for (uint32_t i = 1; i < ZET_APP_RENDERER_VIDEO_WINDOWS; ++i)
        EXPECT_FALSE(ZetWindowMemoryIsVisible(&r_.videoWindows[i]));
    // A second participant: two bordered tiles, both shown.
    Party *b = Join("bob");
    // Only bob's change is sent. Alice keeps position 0 from the earlier selection, so the layout
    // has two sources although this call names one.
    Select({{b, kOut, 1}}, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const ZetRect outer = ZetWindowMemoryGetWindowRect(&r_.videoWindows[i]);
        const ZetRect inner = ZetWindowGetClientRect(&r_.videoWindows[i]);
        EXPECT_TRUE(ZetWindowMemoryIsVisible(&r_.videoWindows[i]));
        // A client area narrower than the outer rectangle is how the border shows up here.
        EXPECT_LT(inner.right - inner.left, outer.right - outer.left);
    }
}

// Sixteen cameras and three shares make 19 sources for 18 windows. The preview tile takes one of
// those windows, so one source is left out without it and two with it.
TEST_F(AppRendererCall, NineteenSelectedFillEighteenWindowsOrSeventeenBesideThePreview) {
    for (bool preview : {false, true}) {
        SCOPED_TRACE(preview ? "preview tile" : "no preview tile");
        // On the second pass the participants leave while the old renderer can still take the
        // reports, and only then is it destructed. Build constructs into the same r_, so the old
        // one has to be gone first.
        if (built_) {
            for (auto &p : parties_)
                Leave(p.get());
            parties_.clear();
            ZetAppRendererDestruct(&r_);
            built_ = false;
        }
        Build(1920, 1080);
        {
            // The flag is set before anyone joins, so each layout of this pass already counts the
            // preview tile. It is shared state and is written under its own lock.
            ZetMutexGuard guard(&r_.previewLock);
            r_.previewEnabled = preview ? ZET_TRUE : ZET_FALSE;
        }
        // 16 selected cameras and three docked shares.
        std::vector<Change> changes;
        // The first three participants also bring a share. No share callback is set, so these dock
        // on joining and need no selection; only the cameras get positions 0 to 15.
        for (uint32_t i = 0; i < 16; ++i)
            changes.push_back({Join("p" + std::to_string(i), i < 3), kOut, i});
        // Capturing starts after the joins, so the lines counted below come from the update that
        // the selection causes.
        ZetLogCapture log;
        Select(changes, 16);
        const uint32_t shown = preview ? 17 : 18;
        EXPECT_EQ(r_.layoutSourceCount, shown);
        // This count includes the preview tile, so it is 18 in both passes while the number of
        // shown sources differs.
        EXPECT_EQ(r_.windowsInUse, 18u);
        uint32_t placed = 0;
        // Docked shares sit before the selected cameras and take static windows.
        auto windowed = [this](const ZetRemoteSource *s) {
            // A source holds its window through one index or the other, depending on whether the
            // router or the application placed it. Testing both with "or" counts a source at most
            // once.
            return Binding(s)->dynamicWindowIndex < kNone || Binding(s)->staticWindowIndex < kNone ? 1u : 0u;
        };
        for (auto &p : parties_)
            placed += windowed(&p->video) + (p->share.impl != nullptr ? windowed(&p->share) : 0u);
        EXPECT_EQ(placed, shown);
        size_t notShown = 0;
        for (const std::string &line : log.lines())
            notShown += line.find("not displayed. No more windows.") != std::string::npos ? 1 : 0;
        // One line is logged for each source left without a window: 19 - 18 = 1 without the
        // preview, 19 - 17 = 2 with it.
        EXPECT_EQ(notShown, 19 - shown);
        // Every window in use is shown, the preview tile too.
        for (uint32_t i = 0; i < 18; ++i)
            EXPECT_TRUE(ZetWindowMemoryIsVisible(&r_.videoWindows[i])) << i;
    }
}

TEST_F(AppRendererCall, ALoudestSpeakerMovingToASmallTileKeepsItsWindowOnlyAtTheSameRank) {
    Build(1280, 720);
    // One preferred participant gives the layout one large tile followed by small ones, which is
    // what makes the window ranks differ.
    ASSERT_TRUE(ZetAppRendererSetNumPreferredParticipants(&r_, 1));
    Party *a = Join("alice");
    Party *b = Join("bob");
    Party *c = Join("carol");
    Select({{a, kOut, 0}, {b, kOut, 1}, {c, kOut, 2}}, 3);
    ASSERT_EQ(Binding(&a->video)->dynamicWindowIndex, 0u);
    ASSERT_EQ(Binding(&b->video)->dynamicWindowIndex, 1u);
    ASSERT_EQ(Binding(&c->video)->dynamicWindowIndex, 2u);
    // A lower rank means a larger tile. Windows 1 and 2 share a rank, and that equality is what
    // lets a source keep its window when its position changes between them.
    ASSERT_LT(r_.windowRank[0], r_.windowRank[1]);
    ASSERT_EQ(r_.windowRank[1], r_.windowRank[2]);
    // Carol speaks: she takes the big tile; alice cannot keep the big window
    // in a small tile; bob keeps his small one.
    ZetLogCapture log;
    // The positions rotate: carol goes to 0, alice to 1 and bob to 2. Bob's position changes, yet
    // his old window has the right rank, so he stays in window 1 and alice gets window 2, which
    // carol has left.
    Select({{c, 2, 0}, {a, 0, 1}, {b, 1, 2}}, 3);
    EXPECT_EQ(Binding(&c->video)->dynamicWindowIndex, 0u);
    EXPECT_EQ(Binding(&b->video)->dynamicWindowIndex, 1u);
    EXPECT_EQ(Binding(&a->video)->dynamicWindowIndex, 2u);
    // The number after "#" is the layout position, not the window. At #1 alice sits in window 2
    // and at #2 bob sits in window 1.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "#0: carol moved from window 2 to window 0"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "#1: alice moved from window 0 to window 2"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "#2: bob kept in window 1"), 1u);
}

// The message is matched as it is logged, double space included. The mask is written in hex but
// appears in the log as a decimal: 0xFF as 255 and 0x1B as 27.
struct SelectionCase {
    const char *label;
    uint32_t maxParticipants;
    uint32_t total;
    const char *message;
    uint32_t mask;
};

// The layout step is skipped only when the two shown participants fit the limit and the router's
// total is also 2. A shown count above the limit, or a total that differs from it, brings the full
// update.
TEST_F(AppRendererCall, SelectionChangesChooseTheUpdateByShownLimitAndTotal) {
    // Two participants are shown; the cases vary the limit and the router's total.
    const SelectionCase cases[] = {
        {"shown at the limit, fewer selected", 2, 1, "Calling Renderer update for all 1", 0xFF},
        {"shown at the limit, as many selected", 2, 2, "Calling Renderer update for all except layout 1", 0x1B},
        {"more shown than the limit", 1, 2, "Calling Renderer update for all 2", 0xFF},
        {"below the limit, as many selected", 3, 2, "Calling Renderer update for  except layout 2", 0x1B},
        {"below the limit, more selected", 3, 3, "Calling Renderer update for all 3", 0xFF},
    };
    Build(1280, 720);
    Party *a = Join("alice");
    Party *b = Join("bob");
    Select({{a, kOut, 0}, {b, kOut, 1}}, 2);
    ASSERT_EQ(r_.layoutSourceCount, 2u);
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The limit is changed before capturing starts, so lines that this call may log are not
        // counted for the case.
        ZetAppRendererSetMaxParticipants(&r_, c.maxParticipants);
        ZetLogCapture log;
        // No participant moves; the new total alone makes the renderer choose an update, which
        // keeps two participants shown for the cases that follow.
        Select({}, c.total);
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, c.message), 1u);
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Calling Renderer update with " + std::to_string(c.mask)), 1u);
        // Expected only where the total differs from 2: the first case goes from 2 to 1, the last
        // from 2 to 3.
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Total remote participants changed to = " + std::to_string(c.total) +
                                                    " from = 2. Max allowed = " +
                                                    std::to_string(c.maxParticipants) + ". Docked App = 0"),
                  c.total != 2 ? 1u : 0u);
    }
}

TEST_F(AppRendererCall, TheLoudestSpeakerLeavingPositionZeroIsNamedAndRemembered) {
    Build(1280, 720);
    Party *a = Join("alice");
    Party *b = Join("bob");
    Select({{a, kOut, 0}, {b, kOut, 1}}, 2);
    ZetLogCapture log;
    Select({{a, 0, 1}, {b, 1, 0}}, 2);
    // The speaker named is the one who just lost position 0, not bob, who took it.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Total remote participants remain at = 2 previous = 2. Max allowed = "
                                            "16. Docked App = 0. Loudest Speaker is alice"),
              1u);
    const auto *data = static_cast<ZetAppParticipantData *>(a->participant.impl->appData);
    // Only the fact that a time was stored is checked, since its value depends on the clock.
    EXPECT_NE(data->lastLoudestTime, 0);
    EXPECT_EQ(data->selectionPosition, 1u);
    ZetVector_ZetRemoteParticipant shown;
    ZetVector_ZetRemoteParticipantConstructDefault(&shown, allocator_);
    ZetAppRendererGetShownParticipants(&r_, &shown);
    ASSERT_EQ(ZetVector_ZetRemoteParticipantSize(&shown), 2u);
    // The list follows the selection positions after the swap, so bob comes first although alice
    // joined before him.
    EXPECT_EQ(shown.begin[0].impl, b->participant.impl);
    EXPECT_EQ(shown.begin[1].impl, a->participant.impl);
    ZetVector_ZetRemoteParticipantDestruct(&shown);
    // Leaving the selection empties its window.
    const uint32_t window = Binding(&a->video)->dynamicWindowIndex;
    ASSERT_LT(window, kNone);
    log.clear();
    Select({{a, 1, kOut}}, 1);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "alice removed from window " + std::to_string(window)), 1u);
    EXPECT_EQ(Binding(&a->video)->dynamicWindowIndex, kNone);
    EXPECT_EQ(LayoutNames(), std::vector<std::string>{"bob"});
}

TEST_F(AppRendererCall, PinningASelectedParticipantAsksTheRouterForOneMore) {
    Build(1280, 720, 4);
    Party *a = Join("alice");
    Party *b = Join("bob");
    // Alice has joined but is not selected, so the pin below is the only thing that brings her
    // into the layout.
    Select({{b, kOut, 0}}, 1);
    ZetLogCapture log;
    ASSERT_TRUE(ZetAppRendererPinVideo(&r_, &a->video, ZET_APP_RENDERER_VIDEO_PINNED));
    // Asking for the mode a source already has returns false and sends nothing, which the single
    // request in the log confirms.
    EXPECT_FALSE(ZetAppRendererPinVideo(&r_, &a->video, ZET_APP_RENDERER_VIDEO_PINNED));
    // The limit is 4 and alice's pin uses up one place, which leaves 3 for the router to fill.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Requesting selected N = 3 to NorvuRouter"), 1u);
    EXPECT_EQ(LayoutNames(), (std::vector<std::string>{"alice", "bob"}));
    // Bob keeps his window (all tiles are one size); alice takes the other, as a pinned source.
    EXPECT_EQ(Binding(&b->video)->dynamicWindowIndex, 0u);
    // A pinned source holds its window through the static index, a source chosen by the router
    // through the dynamic one. The other index stays at kNone.
    EXPECT_EQ(Binding(&a->video)->staticWindowIndex, 1u);
    EXPECT_EQ(Binding(&a->video)->dynamicWindowIndex, kNone);
    // The router now selects alice as well: she stays pinned, not twice in the layout.
    log.clear();
    Select({{a, kOut, 1}}, 2);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Ignoring the pinned remote participant (name = alice & URI = "
                                            "scip:alice@example.org) from dynamic remote participant list"),
              1u);
    // One of the router's choices is now alice, who is shown by her pin anyway. Asking for 3 + 1 =
    // 4 makes up for that place, so three others can still be shown.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Requesting selected N = 4 to NorvuRouter"), 1u);
    EXPECT_FALSE(InList(&r_.dynamicSources, &a->video));
    EXPECT_EQ(LayoutNames(), (std::vector<std::string>{"alice", "bob"}));
    // Unpinned, she goes back to the router's list.
    ASSERT_TRUE(ZetAppRendererPinVideo(&r_, &a->video, ZET_APP_RENDERER_VIDEO_DYNAMIC));
    // The router still has her selected, so ending the pin moves her to the dynamic list instead
    // of dropping her from view.
    EXPECT_TRUE(InList(&r_.dynamicSources, &a->video));
    EXPECT_FALSE(InList(&r_.pinnedSources, &a->video));
    EXPECT_EQ(r_.pinnedCount, 0u);
    // Shares cannot be pinned.
    Party *c = Join("carol", true);
    EXPECT_FALSE(ZetAppRendererPinVideo(&r_, &c->share, ZET_APP_RENDERER_VIDEO_PINNED));
}

// Reads the mode through the pointer at the time of the call, so the test can change its variable
// between cases without installing the callback anew.
uint32_t ShareMode(ZetAppRenderer *, ZetRemoteSource *, void *userData) {
    return *static_cast<uint32_t *>(userData);
}

// callbackMode counts only when callback is set. The expected mode and the dock are separate
// results: a docked share reports the dynamic mode, and a static share is not docked.
struct ShareCase {
    const char *label;
    bool callback;
    uint32_t callbackMode;
    bool ownShare;
    uint32_t mode;
    bool docked;
};

TEST_F(AppRendererCall, SharesTakeTheModeTheApplicationGives) {
    const ShareCase cases[] = {
        {"no callback: docked", false, 0, false, ZET_APP_RENDERER_VIDEO_DYNAMIC, true},
        {"no callback, this endpoint's own share: hidden", false, 0, true, ZET_APP_RENDERER_VIDEO_OFF, false},
        {"callback says static", true, ZET_APP_RENDERER_VIDEO_STATIC, false, ZET_APP_RENDERER_VIDEO_STATIC, false},
        {"callback says hidden", true, ZET_APP_RENDERER_VIDEO_OFF, false, ZET_APP_RENDERER_VIDEO_OFF, false},
    };
    Build(1280, 720);
    uint32_t mode = 0;
    int i = 0;
    for (const ShareCase &c : cases) {
        SCOPED_TRACE(c.label);
        mode = c.callbackMode;
        r_.userData = &mode;
        // The callback has to be in place before the join, since the share's mode is settled when
        // the share is added.
        ZetAppRendererSetShareAddedCallback(&r_, c.callback ? ShareMode : nullptr);
        Party *p = Join("s" + std::to_string(i++), true, c.ownShare ? kLocalUri : nullptr);
        EXPECT_EQ(Binding(&p->share)->videoMode, c.mode);
        EXPECT_EQ(ZetAppRendererHasDock(&r_) == ZET_TRUE, c.docked);
        if (c.docked) {
            // A docked share is fitted into its window, letterboxed rather than cut.
            const uint32_t window = Binding(&p->share)->staticWindowIndex;
            ASSERT_LT(window, kNone);
            EXPECT_EQ(r_.videoWindows[window].scaleMode, ZET_WINDOW_SCALE_FIT);
            EXPECT_EQ(r_.videoWindows[window].colorConversionMode.load(), 2);
        }
        EXPECT_EQ(std::find(LayoutNames().begin(), LayoutNames().end(), "s" + std::to_string(i - 1)) !=
                      LayoutNames().end(),
                  c.mode != ZET_APP_RENDERER_VIDEO_OFF);
        // The share goes with its participant and the dock with the share, so the next case starts
        // with an empty dock.
        Leave(p);
        EXPECT_FALSE(ZetAppRendererHasDock(&r_));
    }
    ZetVector_ZetRemoteSource shares;
    ZetVector_ZetRemoteSourceConstructDefault(&shares, allocator_);
    ZetAppRendererGetApplicationSources(&r_, &shares);
    EXPECT_EQ(ZetVector_ZetRemoteSourceSize(&shares), 0u); // no conference: no participants listed
    ZetVector_ZetRemoteSourceDestruct(&shares);
}

TEST_F(AppRendererCall, RemovingAPinnedSourceRunsAFullUpdate) {
    Build(1280, 720);
    Party *a = Join("alice");
    Party *b = Join("bob");
    Select({{b, kOut, 0}}, 1);
    ASSERT_TRUE(ZetAppRendererPinVideo(&r_, &a->video, ZET_APP_RENDERER_VIDEO_PINNED));
    ASSERT_EQ(r_.windowsInUse, 2u);
    ZetLogCapture log;
    // The handler is called directly with a null last argument, so it has to find its renderer
    // without that argument.
    ZetAppRendererOnRemoteSourceRemoved(lp_, &a->participant, &a->video, nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Removing remote source: alice (camera)"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "alice removed from layout"), 1u);
    EXPECT_EQ(r_.pinnedCount, 0u);
    EXPECT_EQ(LayoutNames(), std::vector<std::string>{"bob"});
    // Bob alone remains, so the second window falls out of use and is hidden below. A layout that
    // was not recomputed would leave an empty tile there.
    EXPECT_EQ(r_.windowsInUse, 1u);
    // The binding is gone from the source, so nothing may look it up through this handle until the
    // source is added again.
    EXPECT_EQ(a->video.impl->appData, nullptr);
    EXPECT_FALSE(ZetWindowMemoryIsVisible(&r_.videoWindows[1]));
}

TEST_F(AppRendererCall, FloatingModeOpensANamedWindowAndLeavingItClosesIt) {
    Build(1280, 720);
    Party *a = Join("alice");
    Select({{a, kOut, 0}}, 1);
    EXPECT_FALSE(ZetAppRendererHasFloatingWindow(&r_));
    // The return value is the window that was opened. It is null when no window opens, which
    // covers both repeating the mode and going back to the dynamic one.
    ZetAppRendererFloatingWindow *f = ZetAppRendererSetVideoMode(&r_, &a->video, ZET_APP_RENDERER_VIDEO_FLOATING);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ZetWindowMemoryGetTitle(&f->window), "alice");
    const ZetRect client = ZetWindowGetClientRect(&f->window);
    EXPECT_EQ(client.right - client.left, 400);
    EXPECT_EQ(client.bottom - client.top, 300);
    EXPECT_TRUE(ZetWindowMemoryIsVisible(&f->window));
    EXPECT_TRUE(ZetAppRendererHasFloatingWindow(&r_));
    EXPECT_EQ(Binding(&a->video)->floatingWindow, f);
    // Out of the layout while floating.
    EXPECT_TRUE(LayoutNames().empty());
    EXPECT_EQ(ZetAppRendererSetVideoMode(&r_, &a->video, ZET_APP_RENDERER_VIDEO_FLOATING), nullptr);
    EXPECT_EQ(ZetAppRendererSetVideoMode(&r_, &a->video, ZET_APP_RENDERER_VIDEO_DYNAMIC), nullptr);
    EXPECT_FALSE(ZetAppRendererHasFloatingWindow(&r_));
    EXPECT_EQ(Binding(&a->video)->floatingWindow, nullptr);
    // She was never deselected, so leaving the floating mode puts her back in the layout without a
    // new report from the router.
    EXPECT_EQ(LayoutNames(), std::vector<std::string>{"alice"});
    // A source removed while floating takes its window with it.
    ASSERT_NE(ZetAppRendererSetVideoMode(&r_, &a->video, ZET_APP_RENDERER_VIDEO_FLOATING), nullptr);
    Leave(a);
    EXPECT_FALSE(ZetAppRendererHasFloatingWindow(&r_));
}

TEST_F(AppRendererCall, ReceivedFramesGoToTheSourcesWindowUnlessSuspended) {
    Build(1280, 720);
    Party *a = Join("alice");
    Party *b = Join("bob");
    Select({{a, kOut, 0}}, 1);
    ZetWindow *w = &r_.videoWindows[Binding(&a->video)->dynamicWindowIndex];
    // The window names its dumped pictures after the participant and the source it shows.
    const auto dumpedAs = [](ZetWindow *window) {
        // The frame lock covers the title and source id as well, so both are read in one hold and
        // belong to the same source.
        ZetMutexGuard guard(&window->frameLock);
        return std::string(ZetStringCStr(&window->title)) + " " + std::to_string(window->source);
    };
    EXPECT_EQ(dumpedAs(w), "alice " + std::to_string(a->video.impl->source.id));
    // Two widths make it possible to tell from a window's last picture which of the frames reached
    // it.
    Frame small(allocator_, 16), large(allocator_, 32);
    auto deliver = [&](Party *p, Frame &f) {
        lp_->callbacks.mediaReceived(lp_, 1, lp_->userData, &p->video, 96, &f.frame.head);
    };
    deliver(a, small);
    EXPECT_EQ(LastWidth(w), 16u);
    EXPECT_EQ(Binding(&a->video)->lastFrameWidth, 16u);
    deliver(b, large); // not selected: no window, only its size noted
    EXPECT_EQ(Binding(&b->video)->lastFrameWidth, 32u);
    // Bob's frame must not turn up in a spare window either; a width of 0 means that the window
    // has received no picture.
    for (ZetWindow &other : r_.videoWindows) {
        if (&other != w) {
            EXPECT_EQ(LastWidth(&other), 0u);
        }
    }
    ZetAppRendererSuspendRendering(&r_);
    deliver(a, large);
    EXPECT_EQ(LastWidth(w), 16u);
    EXPECT_EQ(Binding(&a->video)->lastFrameWidth, 16u); // dropped before anything else
    ZetAppRendererResumeRendering(&r_);
    deliver(a, large);
    // The same frame that was dropped during the suspension now arrives, so resuming needs no new
    // selection or layout.
    EXPECT_EQ(LastWidth(w), 32u);
    // A floating source's frames go to its own window, which fits its first
    // frame and is then sized freely.
    ZetAppRendererFloatingWindow *f = ZetAppRendererSetVideoMode(&r_, &a->video, ZET_APP_RENDERER_VIDEO_FLOATING);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->window.sizingMode, ZET_WINDOW_SIZING_VIDEO);
    EXPECT_EQ(dumpedAs(&f->window), "alice " + std::to_string(a->video.impl->source.id));
    deliver(a, small);
    EXPECT_EQ(LastWidth(&f->window), 16u);
    EXPECT_EQ(f->window.sizingMode, ZET_WINDOW_SIZING_FREE);
}

TEST_F(AppRendererCall, HandleHelpersReadTheParticipantsAndSources) {
    Build(1280, 720);
    Party *a = Join("alice", true);
    EXPECT_STREQ(ZetRemoteParticipantGetName(ZetRemoteSourceGetParticipant(&a->share)), "alice");
    EXPECT_TRUE(ZetUriEqual(ZetRemoteParticipantGetUri(&a->participant), &a->participant.impl->uri));
    EXPECT_TRUE(ZetRemoteSourceIsApplication(&a->share));
    EXPECT_FALSE(ZetRemoteSourceIsApplication(&a->video));
    // A null handle gives an empty string rather than a null pointer, so callers can print the
    // result directly.
    EXPECT_STREQ(ZetRemoteParticipantGetName(nullptr), "");
    ZetVector_ZetRemoteParticipant *list = ZetRemoteHandleListConstruct(allocator_);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(ZetVector_ZetRemoteParticipantPushBack(list, &a->participant));
    EXPECT_EQ(ZetRemoteParticipantListGetSize(list), 1u);
    // The list holds its own copy of the handle, so the comparison is by impl and not by address.
    EXPECT_EQ(ZetRemoteParticipantListAt(list, 0)->impl, a->participant.impl);
    // An index at or past the size gives null instead of reading beyond the end.
    EXPECT_EQ(ZetRemoteParticipantListAt(list, 1), nullptr);
    ZetRemoteParticipantListDelete(list);
    ZetVector_ZetRemoteSource *sources = ZetRemoteSourceListConstruct(allocator_);
    ASSERT_TRUE(ZetVector_ZetRemoteSourcePushBack(sources, &a->share));
    ZetRemoteSourceListDelete(sources);
}

TEST_F(AppRendererCall, SelectionSourcesFramesAndResizesMeetUnderTheLocks) {
    Build(1280, 720);
    std::vector<Party *> cameras;
    for (uint32_t i = 0; i < 4; ++i)
        cameras.push_back(Join("c" + std::to_string(i)));
    Party *coming = Join("coming");
    Select({{cameras[0], kOut, 0}, {cameras[1], kOut, 1}, {cameras[2], kOut, 2}, {cameras[3], kOut, 3}}, 4);
    constexpr int kRounds = 40;
    // Declared after the parties and the round count that the threads capture by reference. If the
    // test ends early, the vector is destroyed first and its threads are joined while those
    // variables still exist.
    std::vector<std::jthread> threads;
    // The router rotates its selection.
    threads.emplace_back([&] {
        for (int n = 0; n < kRounds; ++n) {
            std::vector<Change> changes;
            // Each round's "from" is the previous round's "to": camera 3 goes from 3 to 0 in round
            // 0 and from 0 to 1 in round 1. After 40 rounds, a multiple of 4, each camera is back
            // at its first position.
            for (uint32_t i = 0; i < 4; ++i)
                changes.push_back({cameras[i], (i + uint32_t(n)) % 4, (i + uint32_t(n) + 1) % 4});
            Select(changes, 4);
        }
    });
    // A source leaves and comes back; another is pinned and unpinned.
    threads.emplace_back([&] {
        for (int n = 0; n < kRounds; ++n) {
            ZetAppRendererOnRemoteSourceRemoved(lp_, &coming->participant, &coming->video, nullptr);
            lp_->callbacks.sourceAdded(lp_, &coming->participant, &coming->video, lp_->userData);
            // Even rounds pin and odd rounds unpin. The last round is 39, so camera 3 ends
            // unpinned while the other thread keeps moving it through the selection.
            ZetAppRendererPinVideo(&r_, &cameras[3]->video,
                                   n % 2 == 0 ? ZET_APP_RENDERER_VIDEO_PINNED : ZET_APP_RENDERER_VIDEO_DYNAMIC);
        }
    });
    // Frames on four media threads.
    for (uint32_t i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // The thread has a frame of its own, so the media threads share only the renderer. The
            // index is captured by value because the loop goes on changing it.
            Frame frame(allocator_);
            // The fourth media thread feeds the source that is being removed and added back, so
            // frames meet a binding that comes and goes.
            Party *p = i < 3 ? cameras[i] : coming;
            for (int n = 0; n < kRounds; ++n)
                lp_->callbacks.mediaReceived(lp_, 1, lp_->userData, &p->video, 96, &frame.frame.head);
        });
    // The user resizes the conference window.
    threads.emplace_back([&] {
        // Widths run from 960 to 992 and heights from 540 to 556. The cycles of 5 and 3 give 15
        // different sizes before they repeat, so the layout keeps being recomputed.
        for (int n = 0; n < kRounds; ++n)
            ZetWindowMemoryResize(&r_.mainWindow, 960 + 8 * (n % 5), 540 + 8 * (n % 3), n % 4 == 3);
    });
    threads.clear(); // joins
    // Quiet again: one more update leaves every shown source in a window of its own.
    ZetAppRendererUpdate(&r_, ZET_APP_RENDERER_UPDATE_ALL);
    std::vector<uint32_t> windows;
    {
        ZetMutexGuard guard(&r_.sourceLock);
        for (uint32_t p = 0; p < r_.layoutSourceCount; ++p) {
            // One of the two indices is kNone for a placed source, so the smaller one is its
            // window. A source without a window yields kNone and fails the check below.
            const ZetAppRendererSourceBinding *b = Binding(&r_.layoutSources.begin[p]);
            windows.push_back(std::min(b->dynamicWindowIndex, b->staticWindowIndex));
        }
    }
    std::sort(windows.begin(), windows.end());
    // Sorted indices must read 0, 1, 2 and so on. A window given out twice breaks this, as 0, 1,
    // 1, 3 fails at place 2, and so does a gap.
    for (uint32_t p = 0; p < windows.size(); ++p)
        EXPECT_EQ(windows[p], p);
}

} // namespace
