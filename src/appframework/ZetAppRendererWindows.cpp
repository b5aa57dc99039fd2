// The renderer's windows: construction with the main window and 18 video
// windows, the default window group, moving the windows to their tiles,
// floating windows and the hand-off of received frames. Windows are called
// with no renderer lock held: the window loop raises events that take them.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppRenderer.h"
#include "appframework/ZetAppRendererAudio.h"
#include "appframework/ZetAppRendererView.h"
#include "client/ZetRemoteParticipant.h"

namespace {

// Both constructors make the main window and meet in Finish, which builds the renderer, the video
// windows and the default group, then starts the resource check and attaches the participant. From
// then on a layout step takes over a newly requested group, has the tiles computed and moves the
// video windows to them, while received frames go to the window bound to their source. Window
// groups and floating windows are reference counted, so a layout step or a frame in hand-off keeps
// its window alive while another thread lets it go. Destruction raises the closing flag first and
// takes the main window down last.
constexpr uint8_t kVideoBackground = 32;

// Both allocations are tried before either is checked, so that one branch can undo whichever
// succeeded. The window slots are not filled here: the caller must set all `count` of them before
// the group can be released, because GroupRelease destructs what it finds there. The group comes
// back with one reference.
ZetAppRendererWindowGroup *GroupNew(ZetAppRenderer *r, uint32_t count) {
    auto *group = static_cast<ZetAppRendererWindowGroup *>(
        ZetAllocatorAllocate(r->allocator, sizeof(ZetAppRendererWindowGroup)));
    auto *windows = static_cast<ZetWindow **>(ZetAllocatorAllocate(r->allocator, count * sizeof(ZetWindow *)));
    if (group == nullptr || windows == nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        if (windows != nullptr)
            ZetAllocatorDeallocate(r->allocator, windows, count * sizeof(ZetWindow *));
        if (group != nullptr)
            ZetAllocatorDeallocate(r->allocator, group, sizeof(ZetAppRendererWindowGroup));
        return nullptr;
    }
    group->refs = 1;
    group->renderer = r;
    group->windowCount = count;
    group->windows = windows;
    return group;
}

void GroupFree(ZetAppRendererWindowGroup *group) {
    ZetAllocator *allocator = group->renderer->allocator;
    // The array goes first, since its pointer and size are read from the group record.
    ZetAllocatorDeallocate(allocator, group->windows, group->windowCount * sizeof(ZetWindow *));
    ZetAllocatorDeallocate(allocator, group, sizeof(ZetAppRendererWindowGroup));
}

// Group windows other than the main window belong to the group and close with
// it, after the group lock is let go: their last events on the window loop
// take the renderer's locks. The caller does not hold the group lock.
void GroupRelease(ZetAppRenderer *r, ZetAppRendererWindowGroup *group) {
    if (group == nullptr)
        return;
    {
        ZetMutexGuard guard(&r->groupLock);
        // The release that brings the count to zero goes on alone: with 3 references the first two
        // return here.
        if (--group->refs > 0)
            return;
    }
    // The main window is a member of the renderer and has its own destruction, so closing or
    // deallocating it here would break the renderer that still uses it.
    for (uint32_t i = 0; i < group->windowCount; ++i)
        if (group->windows[i] != &r->mainWindow) {
            ZetWindowDestruct(group->windows[i]);
            ZetAllocatorDeallocate(r->allocator, group->windows[i], sizeof(ZetWindow));
        }
    GroupFree(group);
}

// Moved to the origin, so right and bottom are the size: {10, 20, 650, 500} becomes {0, 0, 640,
// 480}.
ZetRect ClientRectOf(ZetWindow *window) {
    ZetRect rect = ZetWindowGetClientRect(window);
    return ZetRect{0, 0, rect.right - rect.left, rect.bottom - rect.top};
}

// The common tail of both constructors. It expects the main window to be made already and
// destructs it on failure, so a caller can pass the null straight on.
ZetAppRenderer *Finish(ZetAppRenderer *r, const ZetAppRenderer2dLayoutOptions *options, uint32_t maxParticipants,
                       int32_t preferred, const ZetResourceMonitor *resourceMonitor,
                       ZetAppRendererLimitCallback limitCallback, ZetAppParticipantHandle *appParticipant,
                       void *userData, ZetAllocator *allocator) {
    if (ZetAppRendererConstruct_(r, options, preferred, allocator) == nullptr) {
        ZetWindowDestruct(&r->mainWindow);
        return nullptr;
    }
    if (!ZetAppRendererConstructWindows_(r)) {
        ZetAppRendererDestruct(r);
        ZetWindowDestruct(&r->mainWindow);
        return nullptr;
    }
    // Both limits start at the same value, capped at ZET_APP_RENDERER_MAX_SELECTED. They and the
    // callback are in place before the resource check starts.
    r->maxParticipants = std::min(maxParticipants, ZET_APP_RENDERER_MAX_SELECTED);
    r->participantLimit = r->maxParticipants;
    r->resourceMonitor = resourceMonitor;
    r->limitCallback = limitCallback;
    r->userData = userData;
    ZetAppRendererResourcesStart_(r, resourceMonitor);
    ZetWindowShow(&r->mainWindow);
    // The handle may be missing or empty, and the renderer then starts without a participant.
    // Attaching comes last, when the windows and limits are ready.
    if (appParticipant != nullptr && *appParticipant != nullptr)
        ZetAppRendererAttachWithoutReset_(r, appParticipant);
    return r;
}

} // namespace

ZetAppRenderer *ZetAppRendererConstruct(ZetAppRenderer *r, uint32_t width, uint32_t height,
                                        const ZetAppRenderer2dLayoutOptions *options, uint32_t maxParticipants,
                                        int32_t preferred, const ZetResourceMonitor *resourceMonitor,
                                        ZetAppRendererLimitCallback limitCallback,
                                        ZetAppParticipantHandle *appParticipant, void *userData,
                                        ZetAllocator *allocator) {
    // Checked before any window exists, so there is nothing to undo.
    if (r == nullptr || options == nullptr)
        return nullptr;
    if (ZetWindowConstruct(&r->mainWindow, "Conference", width, height, ZetAppRendererOnMainWindowEvent, r,
                           allocator) == nullptr)
        return nullptr;
    r->ownsWindow = options->preferFilling;
    if (r->ownsWindow)
        ZetWindowSetSizingMode(&r->mainWindow, ZET_WINDOW_SIZING_APPLICATION);
    return Finish(r, options, maxParticipants, preferred, resourceMonitor, limitCallback, appParticipant, userData,
                  allocator);
}

ZetAppRenderer *ZetAppRendererConstructChild(ZetAppRenderer *r, void *parentWindow, const ZetRect *rect,
                                             const ZetAppRenderer2dLayoutOptions *options, uint32_t maxParticipants,
                                             int32_t preferred, const ZetResourceMonitor *resourceMonitor,
                                             ZetAppRendererLimitCallback limitCallback,
                                             ZetAppParticipantHandle *appParticipant, void *userData,
                                             ZetAllocator *allocator) {
    if (r == nullptr || options == nullptr || rect == nullptr)
        return nullptr;
    if (ZetWindowConstructChild(&r->mainWindow, parentWindow, rect, ZET_FALSE, ZetAppRendererOnMainWindowEvent, r,
                                allocator) == nullptr)
        return nullptr;
    // Set to false whatever options->preferFilling says, and the child keeps the sizing mode it
    // was constructed with.
    r->ownsWindow = ZET_FALSE;
    return Finish(r, options, maxParticipants, preferred, resourceMonitor, limitCallback, appParticipant, userData,
                  allocator);
}

// All or nothing: on failure the video windows made so far are destructed and the main window is
// left to the caller.
ZetBool ZetAppRendererConstructWindows_(ZetAppRenderer *r) {
    // The video windows start without an area and get their place in ZetAppRendererRecalcLayout.
    const ZetRect none{0, 0, 0, 0};
    uint32_t built = 0;
    for (; built < ZET_APP_RENDERER_VIDEO_WINDOWS; ++built) {
        ZetWindow *w = &r->videoWindows[built];
        if (ZetWindowConstructInWindow(w, &r->mainWindow, &none, 0, ZET_TRUE, ZetAppRendererOnVideoWindowEvent, r,
                                       r->allocator) == nullptr)
            break;
        ZetWindowSetBackgroundColor(w, kVideoBackground, kVideoBackground, kVideoBackground);
        r->videoWindowParent[built] = &r->mainWindow;
    }
    // The group is tried only when all windows were built, so a null group stands for either
    // failure.
    ZetAppRendererWindowGroup *group = built == ZET_APP_RENDERER_VIDEO_WINDOWS ? GroupNew(r, 1) : nullptr;
    if (group == nullptr) {
        // `built` is the number of finished windows. If the window at index 5 failed, this
        // destructs 4 down to 0 and leaves the failed one alone.
        while (built-- > 0)
            ZetWindowDestruct(&r->videoWindows[built]);
        return ZET_FALSE;
    }
    group->windows[0] = &r->mainWindow;
    group->refs = 3; // default, requested and applied
    r->defaultWindowGroup = r->requestedWindowGroup = r->appliedWindowGroup = group;
    const ZetRect client = ClientRectOf(&r->mainWindow);
    r->snappedWidth = uint32_t(client.right);
    r->snappedHeight = uint32_t(client.bottom);
    // Set last: the layout step and the frame hand-off test it before they touch the groups or the
    // video windows.
    r->hasWindows = ZET_TRUE;
    return ZET_TRUE;
}

void ZetAppRendererDestructWindows_(ZetAppRenderer *r) {
    {
        ZetMutexGuard guard(&r->updateLock);
        r->closing = ZET_TRUE;
    }
    // Served on the window loop after any event handler running there: none
    // starts an update on these windows from here on.
    ZetWindowHide(&r->mainWindow);
    ZetAppRendererWindowGroup *requested, *applied;
    {
        // The pointers are taken and cleared under the lock but released after it, because
        // GroupRelease takes the same lock itself.
        ZetMutexGuard guard(&r->groupLock);
        requested = r->requestedWindowGroup;
        applied = r->appliedWindowGroup;
        r->requestedWindowGroup = r->appliedWindowGroup = nullptr;
    }
    // If both pointers still name the default group, its count goes from 3 to 1 here. If both name
    // another group, the second release closes that group's windows.
    GroupRelease(r, requested);
    GroupRelease(r, applied);
    {
        // Anything more is a group reference leaked by an operation.
        ZetMutexGuard guard(&r->groupLock);
        ZET_ASSERT(r->defaultWindowGroup->refs == 1);
    }
    // The video windows go while their main window still exists.
    for (ZetWindow &w : r->videoWindows)
        ZetWindowDestruct(&w);
    // The last reference. The default group holds just the main window, which GroupRelease skips,
    // so this frees the records alone.
    GroupRelease(r, r->defaultWindowGroup);
    r->defaultWindowGroup = nullptr;
    ZetWindowDestruct(&r->mainWindow);
}

void ZetAppRendererSuspendRendering(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->drawingLock);
    // ZetAppRendererHandOffFrame drops audio as well as video while this is 2. A frame already
    // past that check is still played or drawn.
    r->drawingState = 2;
}

void ZetAppRendererResumeRendering(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->drawingLock);
    r->drawingState = 0;
}

// ---- Layout step: tiles, then the windows moved to them.

void ZetAppRendererRecalcLayout(ZetAppRenderer *r) {
    if (!r->hasWindows)
        return;
    ZetAppRendererWindowGroup *group;
    ZetAppRendererWindowGroup *changed = nullptr;
    {
        ZetMutexGuard guard(&r->groupLock);
        // The reference of the old applied group passes to `changed` without a change of its
        // count, while the new group gains one for the applied pointer. A requested group with 1
        // reference has 2 after the swap, 3 during this call and 2 again at its end.
        if (r->requestedWindowGroup != r->appliedWindowGroup) {
            ++r->requestedWindowGroup->refs;
            changed = r->appliedWindowGroup;
            r->appliedWindowGroup = r->requestedWindowGroup;
        }
        group = r->appliedWindowGroup;
        ++group->refs; // kept while its windows are used below
    }
    if (changed != nullptr) {
        // Every video window leaves the old group's windows before they may close.
        for (uint32_t i = 0; i < ZET_APP_RENDERER_VIDEO_WINDOWS; ++i)
            if (r->videoWindowParent[i] != group->windows[0]) {
                ZetWindowSetParentWindow(&r->videoWindows[i], group->windows[0]);
                r->videoWindowParent[i] = group->windows[0];
            }
        ZetAppRendererPlacePreview_(r);
        GroupRelease(r, changed);
    }
    // Capped to the size of `rects`. A group needs at least one window, as `screens - 1` below
    // would wrap at zero.
    const uint32_t screens = std::min(group->windowCount, ZET_APP_RENDERER_VIDEO_WINDOWS);
    ZetRect rects[ZET_APP_RENDERER_VIDEO_WINDOWS];
    for (uint32_t s = 0; s < screens; ++s)
        rects[s] = ClientRectOf(group->windows[s]);
    ZetAppRendererComputeTiles(r, rects, screens);
    uint32_t used;
    {
        // The lock covers just this read and is let go before the window calls below.
        ZetMutexGuard guard(&r->sourceLock);
        used = std::min(r->windowsInUse, ZET_APP_RENDERER_VIDEO_WINDOWS);
    }
    for (uint32_t i = 0; i < ZET_APP_RENDERER_VIDEO_WINDOWS; ++i) {
        ZetWindow *w = &r->videoWindows[i];
        // The windows in use are the first ones: with `used` at 5, indexes 0 to 4 are placed and
        // the rest hidden.
        if (i >= used) {
            ZetWindowHide(w);
            continue;
        }
        // The screen index is held inside the group: a window meant for screen 2 goes to screen 1
        // when the group has two windows.
        ZetWindow *parent = group->windows[std::min(r->windowScreen[i], screens - 1)];
        // The parent changes before the place, since the tiles were computed from rectangles that
        // start at 0,0 in their own group window. The remembered parent saves a call when nothing
        // changed.
        if (r->videoWindowParent[i] != parent) {
            ZetWindowSetParentWindow(w, parent);
            r->videoWindowParent[i] = parent;
        }
        ZetWindowSetRect(w, &r->windowTile[i]);
        ZetWindowSetBorder(w, r->windowBordered[i]);
        ZetWindowShow(w);
    }
    // If another call has replaced the group meanwhile, this may be its last reference and close
    // its windows, so nothing of the group may be used after it.
    GroupRelease(r, group);
}

// ---- Floating windows.

ZetAppRendererFloatingWindow *ZetAppRendererFloatingWindowOpen_(ZetAppRenderer *r, const ZetRemoteSource *source,
                                                                 ZetBool share) {
    auto *f = static_cast<ZetAppRendererFloatingWindow *>(
        ZetAllocatorAllocate(r->allocator, sizeof(ZetAppRendererFloatingWindow)));
    if (f == nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        return nullptr;
    }
    // The allocator returns bare storage, so the members are constructed in place before use.
    new (f) ZetAppRendererFloatingWindow{};
    f->renderer = r;
    // The opener's reference, given back by ZetAppRendererFloatingWindowClose_.
    f->refs.store(1);
    ZetRemoteSourceHandleAssign(&f->source, source);
    const char *name = ZetRemoteParticipantGetName(ZetRemoteSourceGetParticipant(source));
    if (ZetWindowConstruct(&f->window, name, 400, 300, ZetAppRendererOnFloatingWindowEvent, f, r->allocator) ==
        nullptr) {
        // Undone by hand, because ZetAppRendererFloatingWindowRelease_ would destruct a window
        // that was not made.
        ZetElementTraits<ZetRemoteSource>::destroy(&f->source);
        f->~ZetAppRendererFloatingWindow();
        ZetAllocatorDeallocate(r->allocator, f, sizeof(ZetAppRendererFloatingWindow));
        return nullptr;
    }
    ZetWindowSetSource(&f->window, nullptr, source->impl->source.id);
    if (share)
        ZetWindowSetScaleMode(&f->window, ZET_WINDOW_SCALE_FIT);
    f->window.colorConversionMode = share ? 2 : 0;
    // The window follows the video's size until its first frame has been rendered; the frame
    // hand-off then switches it to free sizing.
    ZetWindowSetSizingMode(&f->window, ZET_WINDOW_SIZING_VIDEO);
    ZetWindowShow(&f->window);
    {
        ZetMutexGuard guard(&r->sourceLock);
        void *entry = f;
        // A failed push is just logged: the window stays open and is returned, and closing it
        // works without an entry in the list.
        if (!ZetVector_ZetVoidPtrPushBack(&r->floatingWindows, &entry))
            ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        r->floatingWindowOpen = ZET_TRUE;
    }
    return f;
}

void ZetAppRendererFloatingWindowClose_(ZetAppRenderer *r, ZetAppRendererFloatingWindow *f) {
    if (f == nullptr)
        return;
    {
        ZetMutexGuard guard(&r->sourceLock);
        for (void **entry = r->floatingWindows.begin; entry != r->floatingWindows.end; ++entry)
            if (*entry == f) {
                ZetVector_ZetVoidPtrErase(&r->floatingWindows, entry);
                break;
            }
        r->floatingWindowOpen = ZET_FALSE;
    }
    // Called after sourceLock is let go, as it may destruct the window. A frame being handed off
    // can hold another reference, and the window then lasts until that frame is done.
    ZetAppRendererFloatingWindowRelease_(f);
}

void ZetAppRendererFloatingWindowRelease_(ZetAppRendererFloatingWindow *f) {
    // fetch_sub returns the count before the subtraction, so the caller that sees 1 held the last
    // reference. Null is accepted because the frame hand-off passes its pointer on even when the
    // source has no floating window.
    if (f == nullptr || f->refs.fetch_sub(1) != 1)
        return;
    f->closing.store(1);
    // Read first, since `f` is gone by the time its storage is given back. The window is
    // destructed before the other members because its event handler receives `f`.
    ZetAllocator *allocator = f->renderer->allocator;
    ZetWindowDestruct(&f->window);
    ZetElementTraits<ZetRemoteSource>::destroy(&f->source);
    f->~ZetAppRendererFloatingWindow();
    ZetAllocatorDeallocate(allocator, f, sizeof(ZetAppRendererFloatingWindow));
}

// ---- Received media.

void ZetAppRendererOnReceivedMedia(ZetLocalParticipant *lp, uint32_t, void *, void *sourceContext, uint32_t,
                                   ZetMediaFrameBase *frame) {
    ZetAppRenderer *r = ZetAppRendererOf_(lp);
    if (r != nullptr && sourceContext != nullptr)
        ZetAppRendererHandOffFrame(r, static_cast<const ZetRemoteSource *>(sourceContext), frame);
}

// Audio goes to the player. Video goes to the source's floating window, else its dynamic window,
// else its static one; other kinds are dropped.
void ZetAppRendererHandOffFrame(ZetAppRenderer *r, const ZetRemoteSource *source, ZetMediaFrameBase *frame) {
    if (frame == nullptr)
        return;
    {
        ZetMutexGuard guard(&r->drawingLock);
        if (r->drawingState == 2)
            return;
    }
    ZetAppRendererCheckResourcesSoon_(r);
    if (frame->mediaKind == ZET_MEDIA_KIND_AUDIO) {
        ZetAppRendererPlayAudioFrame_(r, source, reinterpret_cast<ZetMediaFrame *>(frame));
        ZetAppRendererLipSyncAfterFrame_(r, source);
        return;
    }
    if (frame->mediaKind != ZET_MEDIA_KIND_VIDEO)
        return;
    ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(source);
    if (b == nullptr)
        return;
    const auto *video = reinterpret_cast<const ZetVideoFrame *>(frame);
    ZetWindow *window = nullptr;
    ZetAppRendererFloatingWindow *floating;
    {
        ZetMutexGuard guard(&b->lock);
        // Width and height may be negative, so a height of -720 is kept as 720. The size is
        // recorded even when no window shows the source.
        b->lastFrameWidth = uint32_t(std::abs(video->width));
        b->lastFrameHeight = uint32_t(std::abs(video->height));
        // The window is chosen and its reference taken under the binding's lock, so the pointer
        // stays valid after the unlock. An index of ZET_APP_RENDERER_VIDEO_WINDOWS or more means
        // no window: with such a dynamic index and a static index of 3, the frame goes to
        // videoWindows[3].
        floating = b->floatingWindow;
        if (floating != nullptr) {
            floating->refs.fetch_add(1); // a close meanwhile leaves the window to this hand-off
            window = &floating->window;
        } else if (r->hasWindows && b->dynamicWindowIndex < ZET_APP_RENDERER_VIDEO_WINDOWS) {
            window = &r->videoWindows[b->dynamicWindowIndex];
        } else if (r->hasWindows && b->staticWindowIndex < ZET_APP_RENDERER_VIDEO_WINDOWS) {
            window = &r->videoWindows[b->staticWindowIndex];
        }
    }
    ZetAppRendererSourceBindingRelease(b);
    // No lock held: a new video size makes the window wait for the window loop,
    // whose events take the renderer's locks.
    if (window != nullptr)
        ZetWindowRenderVideoFrame(window, video);
    // exchange lets one frame through, the first. It comes after the rendering, so the window has
    // met the video's size before free sizing begins.
    if (floating != nullptr && floating->fitted.exchange(1) == 0)
        ZetWindowSetSizingMode(window, ZET_WINDOW_SIZING_FREE);
    ZetAppRendererFloatingWindowRelease_(floating);
    ZetAppRendererLipSyncAfterFrame_(r, source);
}

// ---- Window groups, as the view part makes and releases them.

ZetAppRendererWindowGroup *ZetAppRendererWindowGroupNew_(ZetAppRenderer *r, uint32_t count) { return GroupNew(r, count); }

void ZetAppRendererWindowGroupRelease_(ZetAppRenderer *r, ZetAppRendererWindowGroup *group) { GroupRelease(r, group); }
