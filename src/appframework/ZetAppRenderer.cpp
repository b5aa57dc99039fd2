// The renderer's sources, the layout list and the serialised update.
#include "appframework/ZetAppRenderer.h"

#include <algorithm>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppRendererAudio.h"
#include "appframework/ZetAppRendererView.h"
#include "client/ZetRemoteParticipant.h"

namespace {

// Returns a borrowed pointer and takes neither a lock nor a reference. Both callers hold
// participantDataLock while they use the result. Null means the participant handle is empty or no
// data has been attached yet.
ZetAppParticipantData *AppRendererDataOf(const ZetRemoteParticipant *participant) {
    return participant->impl != nullptr ? static_cast<ZetAppParticipantData *>(participant->impl->appData) : nullptr;
}

// Reads the type under the source's own lock, so the caller must not already hold that lock. The
// handle must not be empty, because impl is not checked.
ZetBool IsShare(const ZetRemoteSource *source) {
    ZetMutexGuard guard(&source->impl->lock);
    return source->impl->source.type == ZET_MEDIA_TYPE_APPLICATION ? ZET_TRUE : ZET_FALSE;
}

// Compares width and height only, not position: {0,0,640,360} and {640,0,1280,360} count as the
// same size.
ZetBool SameSize(const ZetRect &a, const ZetRect &b) {
    return a.right - a.left == b.right - b.left && a.bottom - a.top == b.bottom - b.top ? ZET_TRUE : ZET_FALSE;
}

// The tile must start at the origin and match the size exactly; a tile one pixel short keeps its
// border in ZetAppRendererComputeTiles.
ZetBool IsWholeScreen(const ZetRect &tile, uint32_t width, uint32_t height) {
    return tile.left == 0 && tile.top == 0 && tile.right == int32_t(width) && tile.bottom == int32_t(height)
               ? ZET_TRUE
               : ZET_FALSE;
}

// Tiles first..first+n-1 of one screen; see ZetAppRendererComputeTiles for the fallbacks.
void LayoutScreen(ZetAppRenderer *r, uint32_t first, uint32_t n, uint32_t preferred, uint32_t width,
                  uint32_t height) {
    // The layout object is shared, so both attempts run under one hold of layoutLock. Tiles and
    // ranks go to the slots from first onwards, which lets several screens share the two arrays.
    ZetMutexGuard guard(&r->layoutLock);
    if (ZetAppRenderer2dLayoutCompute(&r->layout, n, preferred, width, height, &r->windowTile[first],
                                      &r->windowRank[first]))
        return;
    // A layout may fail only because of the preferred tiles, so it is tried once more with none.
    // If that fails too, a warning is logged and the caller is not told.
    if (preferred != 0 && ZetAppRenderer2dLayoutCompute(&r->layout, n, 0, width, height, &r->windowTile[first],
                                                        &r->windowRank[first]))
        return;
    ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "No layout for %u windows (%u preferred) in %ux%u", n, preferred,
                    width, height);
}

// Slots that were never filled are destroyed as well, which is why the constructor sets each impl
// to null.
void ClearSelected(ZetAppRenderer *r, uint32_t from) {
    for (uint32_t i = from; i < ZET_APP_RENDERER_MAX_SELECTED; ++i)
        ZetElementTraits<ZetRemoteParticipant>::destroy(&r->selected[i]);
}

} // namespace

// ---- Bindings.

ZetAppRendererSourceBinding *ZetAppRendererSourceBindingConstruct(ZetAppRendererSourceBinding *binding,
                                                                  uint32_t videoMode, ZetAllocator *allocator) {
    // Fails before any field is written, so ZetAppRendererSourceBindingNew only has to give the
    // memory back.
    if (binding == nullptr || ZetMutexConstruct(&binding->lock) == nullptr)
        return nullptr;
    binding->videoMode = videoMode;
    binding->inDynamicList = ZET_FALSE;
    // A source takes its window through one of these two indices, depending on its position in the
    // layout list. ZetAppRendererAssignWindows sets one and resets the other to
    // ZET_APP_RENDERER_NO_WINDOW.
    binding->staticWindowIndex = ZET_APP_RENDERER_NO_WINDOW;
    binding->dynamicWindowIndex = ZET_APP_RENDERER_NO_WINDOW;
    binding->floatingWindow = nullptr;
    binding->lastFrameWidth = 0;
    binding->lastFrameHeight = 0;
    // This first reference belongs to the creator, who gives it back with
    // ZetAppRendererSourceBindingRelease.
    binding->refs = 1;
    binding->allocator = allocator;
    return binding;
}

// The allocator is remembered in the binding, because the last release may happen where no
// renderer is at hand. Null means nothing was left allocated.
ZetAppRendererSourceBinding *ZetAppRendererSourceBindingNew(uint32_t videoMode, ZetAllocator *allocator) {
    auto *binding = static_cast<ZetAppRendererSourceBinding *>(
        ZetAllocatorAllocate(allocator, sizeof(ZetAppRendererSourceBinding)));
    if (binding == nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        return nullptr;
    }
    if (ZetAppRendererSourceBindingConstruct(binding, videoMode, allocator) == nullptr) {
        ZetAllocatorDeallocate(allocator, binding, sizeof(ZetAppRendererSourceBinding));
        return nullptr;
    }
    return binding;
}

void ZetAppRendererSourceBindingAddReference(ZetAppRendererSourceBinding *binding) {
    ZetMutexGuard guard(&binding->lock);
    ++binding->refs;
}

// Null is accepted. The last reference frees the binding, so the caller must not touch it
// afterwards.
void ZetAppRendererSourceBindingRelease(ZetAppRendererSourceBinding *binding) {
    if (binding == nullptr)
        return;
    {
        // The inner block ends before the mutex is destroyed: the guard has to unlock it first,
        // and it cannot do so once the memory is gone.
        ZetMutexGuard guard(&binding->lock);
        if (--binding->refs > 0)
            return;
    }
    ZetMutexDestruct(&binding->lock);
    ZetAllocatorDeallocate(binding->allocator, binding, sizeof(ZetAppRendererSourceBinding));
}

// The binding comes back with an extra reference, which the caller must release. Pointer read and
// count increase share one hold of the source's lock, so the lock order is source first, then
// binding. Null means an empty handle or a source without a binding.
ZetAppRendererSourceBinding *ZetAppRendererGetSourceBinding(const ZetRemoteSource *source) {
    if (source->impl == nullptr)
        return nullptr;
    ZetMutexGuard guard(&source->impl->lock);
    auto *binding = static_cast<ZetAppRendererSourceBinding *>(source->impl->appData);
    if (binding != nullptr)
        ZetAppRendererSourceBindingAddReference(binding);
    return binding;
}

// ---- Participant data.

ZetAppParticipantData *ZetAppParticipantDataNew(ZetAllocator *allocator) {
    auto *data =
        static_cast<ZetAppParticipantData *>(ZetAllocatorAllocate(allocator, sizeof(ZetAppParticipantData)));
    if (data == nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        return nullptr;
    }
    data->selectionPosition = ZET_APP_RENDERER_NOT_SELECTED;
    data->lastLoudestTime = 0;
    // An empty handle from the start, so that the last release can destroy videoSource even if no
    // video was ever stored.
    data->videoSource.impl = nullptr;
    data->hasVideo = ZET_FALSE;
    data->lastSyncTime = ZetTimeGetCurrentMonotonicTime();
    data->refs = 1;
    data->allocator = allocator;
    return data;
}

// The count is guarded by the renderer's participantDataLock, not by a lock in the data. Taking
// and releasing references must therefore go through the same renderer, and never while that lock
// is held.
void ZetAppParticipantDataAddReference(ZetAppRenderer *r, ZetAppParticipantData *data) {
    ZetMutexGuard guard(&r->participantDataLock);
    ++data->refs;
}

void ZetAppParticipantDataRelease(ZetAppRenderer *r, ZetAppParticipantData *data) {
    if (data == nullptr)
        return;
    {
        ZetMutexGuard guard(&r->participantDataLock);
        if (--data->refs > 0)
            return;
    }
    // Runs after participantDataLock is let go. With the count at zero no other holder is left,
    // and dropping the source handle under the lock would widen what happens inside it.
    ZetElementTraits<ZetRemoteSource>::destroy(&data->videoSource);
    ZetAllocatorDeallocate(data->allocator, data, sizeof(ZetAppParticipantData));
}

// The result is a snapshot that may be outdated as soon as the lock is released. A participant
// without data gets the same answer as one whose data is new: not selected.
uint32_t ZetAppRendererGetSelectionPosition(ZetAppRenderer *r, const ZetRemoteParticipant *participant) {
    ZetMutexGuard guard(&r->participantDataLock);
    const ZetAppParticipantData *data = AppRendererDataOf(participant);
    if (data == nullptr) {
        ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "ZetAppParticipantData is NULL");
        return ZET_APP_RENDERER_NOT_SELECTED;
    }
    return data->selectionPosition;
}

// ---- Construction.

ZetAppRenderer *ZetAppRendererConstruct_(ZetAppRenderer *r, const ZetAppRenderer2dLayoutOptions *options,
                                        int32_t preferred, ZetAllocator *allocator) {
    if (r == nullptr)
        return nullptr;
    r->allocator = allocator;
    ZetMutexConstruct(&r->groupLock);
    ZetMutexConstruct(&r->drawingLock);
    ZetMutexConstruct(&r->previewLock);
    ZetMutexConstruct(&r->sourceLock);
    ZetMutexConstruct(&r->selectionLock);
    ZetMutexConstruct(&r->participantDataLock);
    ZetMutexConstruct(&r->updateLock);
    ZetMutexConstruct(&r->layoutLock);
    ZetMutexConstruct(&r->displayNameLock);
    // Shared by the failure paths below, it destroys the nine locks in the reverse of the order
    // they were made. A lock added above must be added here and in ZetAppRendererDestruct too.
    auto undoLocks = [r] {
        ZetMutexDestruct(&r->displayNameLock);
        ZetMutexDestruct(&r->layoutLock);
        ZetMutexDestruct(&r->updateLock);
        ZetMutexDestruct(&r->participantDataLock);
        ZetMutexDestruct(&r->selectionLock);
        ZetMutexDestruct(&r->sourceLock);
        ZetMutexDestruct(&r->previewLock);
        ZetMutexDestruct(&r->drawingLock);
        ZetMutexDestruct(&r->groupLock);
    };
    r->layoutOptions = *options;
    r->windowsInUse = 0;
    r->drawingState = 0;
    r->hasWindows = ZET_FALSE;
    r->maximized = ZET_FALSE;
    r->floatingWindowOpen = ZET_FALSE;
    r->defaultWindowGroup = r->requestedWindowGroup = r->appliedWindowGroup = nullptr;
    if (ZetAppRenderer2dLayoutConstruct(&r->layout, options->aspectWidth, options->aspectHeight,
                                        options->widthSqueeze, options->heightSqueeze, options->equalGroups,
                                        options->useOrientationFlags, options->preferFilling, allocator) == nullptr) {
        undoLocks();
        return nullptr;
    }
    if (ZetUnordered_ZetString__ZetStringConstruct(&r->displayNames, ZetStringHash, 0, allocator, allocator) ==
        nullptr) {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        ZetAppRenderer2dLayoutDestruct(&r->layout);
        undoLocks();
        return nullptr;
    }
    for (uint32_t i = 0; i < ZET_APP_RENDERER_VIDEO_WINDOWS; ++i) {
        r->windowTile[i] = ZetRect{0, 0, 0, 0};
        r->windowRank[i] = 0;
        r->windowScreen[i] = 0;
        r->windowBordered[i] = ZET_TRUE;
    }
    r->previewEnabled = ZET_FALSE;
    // Mode 2 is the one in which the preview takes up a tile of its own; see
    // ZetAppRendererBuildLayoutSources.
    r->previewMode = 2;
    r->previewCorner = 3;
    ZetVector_ZetRemoteSourceConstructDefault(&r->pinnedSources, allocator);
    ZetVector_ZetRemoteSourceConstructDefault(&r->dynamicSources, allocator);
    ZetVector_ZetRemoteSourceConstructDefault(&r->staticSources, allocator);
    ZetVector_ZetRemoteSourceConstructDefault(&r->layoutSources, allocator);
    ZetVector_ZetVoidPtrConstructDefault(&r->floatingWindows, allocator);
    r->shareCount = 0;
    r->dynamicStart = 0;
    r->dynamicEnd = 0;
    r->overflowStart = 0;
    r->layoutSourceCount = 0;
    for (ZetRemoteParticipant &p : r->selected)
        p.impl = nullptr;
    r->selectedCount = 0;
    r->pinnedCount = 0;
    r->pinnedAlsoSelected = ZET_FALSE;
    r->ignoredPinnedCount = 0;
    r->routerSelection = ZET_FALSE;
    // A negative count means automatic: -1 starts at 0 and lets ZetAppRendererCalcNumPreferred
    // adjust it, while 4 fixes it at four.
    r->autoPreferred = preferred < 0 ? ZET_TRUE : ZET_FALSE;
    r->preferredCount = preferred < 0 ? 0 : uint32_t(preferred);
    r->maxParticipants = ZET_APP_RENDERER_MAX_SELECTED;
    r->participantLimit = ZET_APP_RENDERER_MAX_SELECTED;
    r->resourceMonitor = nullptr;
    r->localParticipant = nullptr;
    r->echoSuppressor = nullptr;
    r->limitCallback = nullptr;
    r->resizeCallback = nullptr;
    r->participantAddedCallback = nullptr;
    r->participantRemovedCallback = nullptr;
    r->shareAddedCallback = nullptr;
    r->shareRemovedCallback = nullptr;
    r->windowEventCallback = nullptr;
    r->remoteSourceRemovedCallback = nullptr;
    r->remoteSourceAddedCallback = nullptr;
    r->userData = nullptr;
    // updating, pendingMask and closing form the state of ZetAppRendererUpdate and are used there
    // under updateLock.
    r->updating = ZET_FALSE;
    r->pendingMask = 0;
    r->closing = ZET_FALSE;
    r->audio = nullptr;
    r->view = nullptr;
    // The view is built only after the audio part succeeded. Either failure ends in the audio
    // destructor, so r->audio is set to null beforehand.
    if (!ZetAppRendererAudioConstruct_(r) || !ZetAppRendererViewConstruct_(r)) {
        ZetAppRendererAudioDestruct_(r);
        ZetVector_ZetVoidPtrDestruct(&r->floatingWindows);
        ZetVector_ZetRemoteSourceDestruct(&r->layoutSources);
        ZetVector_ZetRemoteSourceDestruct(&r->staticSources);
        ZetVector_ZetRemoteSourceDestruct(&r->dynamicSources);
        ZetVector_ZetRemoteSourceDestruct(&r->pinnedSources);
        ZetUnordered_ZetString__ZetStringDestruct(&r->displayNames);
        ZetAppRenderer2dLayoutDestruct(&r->layout);
        undoLocks();
        return nullptr;
    }
    // Comes last, when nothing further can fail, so the failure paths above have no resources to
    // undo.
    ZetAppRendererResourcesConstruct_(r, 0xFFFFFFFFu);
    return r;
}

// Null is accepted. Participant, preview, speaker and audio are shut down first, while locks,
// lists and windows still exist; the containers go next and the locks after them.
void ZetAppRendererDestruct(ZetAppRenderer *r) {
    if (r == nullptr)
        return;
    ZetAppRendererDetachParticipant(r);
    ZetAppRendererClearPreviewWindow(r);
    ZetAppRendererStopSpeaker(r);
    ZetAppRendererAudioDestruct_(r);
    // Takes the first floating window under sourceLock but closes it with the lock released. The
    // loop relies on the close call removing the window from the list; otherwise it would find the
    // same one forever.
    for (;;) {
        void *f = nullptr;
        {
            ZetMutexGuard guard(&r->sourceLock);
            if (ZetVector_ZetVoidPtrSize(&r->floatingWindows) != 0)
                f = *ZetVector_ZetVoidPtrAt(&r->floatingWindows, 0);
        }
        if (f == nullptr)
            break;
        ZetAppRendererFloatingWindowClose_(r, static_cast<ZetAppRendererFloatingWindow *>(f));
    }
    if (r->hasWindows)
        ZetAppRendererDestructWindows_(r);
    ZetAppRendererViewDestruct_(r);
    ZetUnordered_ZetString__ZetStringDestruct(&r->displayNames);
    ClearSelected(r, 0);
    ZetVector_ZetVoidPtrDestruct(&r->floatingWindows);
    ZetVector_ZetRemoteSourceDestruct(&r->layoutSources);
    ZetVector_ZetRemoteSourceDestruct(&r->staticSources);
    ZetVector_ZetRemoteSourceDestruct(&r->dynamicSources);
    ZetVector_ZetRemoteSourceDestruct(&r->pinnedSources);
    ZetAppRenderer2dLayoutDestruct(&r->layout);
    ZetMutexDestruct(&r->displayNameLock);
    ZetMutexDestruct(&r->layoutLock);
    ZetMutexDestruct(&r->updateLock);
    ZetMutexDestruct(&r->participantDataLock);
    ZetMutexDestruct(&r->selectionLock);
    ZetMutexDestruct(&r->sourceLock);
    ZetMutexDestruct(&r->previewLock);
    ZetMutexDestruct(&r->drawingLock);
    ZetMutexDestruct(&r->groupLock);
    ZetAppRendererResourcesDestruct_(r);
}

// ---- The serialised update.

void ZetAppRendererUpdate(ZetAppRenderer *r, uint32_t mask) {
    {
        // The first caller becomes the worker. Calls that arrive meanwhile, also from within one
        // of the steps, only leave their bits and return, so they come back before their update is
        // done. If one call asks for LAYOUT and another for REQUEST during a pass, the worker does
        // both in a single extra pass.
        ZetMutexGuard guard(&r->updateLock);
        if (r->closing)
            return;
        if (r->updating) {
            // Deferred bits are kept in eight bits, so an update flag must stay below 256 to
            // survive a deferral.
            r->pendingMask = uint8_t(r->pendingMask | mask);
            ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "Deferring update");
            return;
        }
        r->updating = ZET_TRUE;
    }
    for (;;) {
        // The steps keep this order because they feed each other: building the sources sets
        // windowsInUse, which the tile computation reads, and the assignment compares the ranks
        // that computation wrote.
        if ((mask & ZET_APP_RENDERER_UPDATE_SOURCES) != 0)
            ZetAppRendererBuildLayoutSources(r);
        if ((mask & ZET_APP_RENDERER_UPDATE_SNAP) != 0)
            ZetAppRendererSnapToLayout(r);
        if ((mask & ZET_APP_RENDERER_UPDATE_LAYOUT) != 0)
            ZetAppRendererRecalcLayout(r);
        if ((mask & ZET_APP_RENDERER_UPDATE_ASSIGN) != 0)
            ZetAppRendererAssignWindows(r);
        if ((mask & ZET_APP_RENDERER_UPDATE_REQUEST) != 0)
            ZetAppRendererRequestVideo(r);
        // Checking for pending bits and clearing updating happen under one hold of the lock. Were
        // they separate, a request could be deferred in between and nobody would carry it out. The
        // guard ends with the loop body, so the next pass runs unlocked.
        ZetMutexGuard guard(&r->updateLock);
        if (r->pendingMask == 0) {
            r->updating = ZET_FALSE;
            return;
        }
        mask = r->pendingMask;
        r->pendingMask = 0;
    }
}

// Sorts in place: shares first, then by selection position. The callers here hold sourceLock,
// which keeps the list from changing. False means memory ran out and the list keeps its old order,
// still complete.
ZetBool ZetAppRendererSortSources(ZetAppRenderer *r, ZetVector_ZetRemoteSource *list) {
    const size_t n = size_t(list->end - list->begin);
    if (n < 2)
        return ZET_TRUE;
    // Keys are read once, before sorting, so that a selection change on another
    // thread cannot make the order inconsistent halfway.
    auto *keys = static_cast<uint64_t *>(ZetAllocatorAllocate(r->allocator, n * sizeof(uint64_t)));
    auto *sorted = static_cast<ZetRemoteSource *>(ZetAllocatorAllocate(r->allocator, n * sizeof(ZetRemoteSource)));
    const ZetBool ok = keys != nullptr && sorted != nullptr ? ZET_TRUE : ZET_FALSE;
    if (ok) {
        for (size_t i = 0; i < n; ++i) {
            const ZetRemoteSource *s = &list->begin[i];
            const uint64_t share = IsShare(s) ? 0 : 1;
            const uint64_t position = ZetAppRendererGetSelectionPosition(r, &s->impl->participant);
            // The share flag sits at bit 48, the position from bit 32 and the old index in the low
            // 32 bits. A camera at position 2 and index 5 gives 1<<48 | 2<<32 | 5, behind any
            // share. The index makes keys distinct, so equal positions keep their order although
            // std::sort is not stable. A position must fit in 16 bits.
            keys[i] = share << 48 | position << 32 | i;
        }
        std::sort(keys, keys + n);
        // A permutation: every handle moves once, no reference changes.
        for (size_t i = 0; i < n; ++i)
            sorted[i] = list->begin[keys[i] & 0xFFFFFFFFu];
        std::copy(sorted, sorted + n, list->begin);
    } else {
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
    }
    // Each array is checked by itself, since one allocation may have succeeded when the other
    // failed.
    if (sorted != nullptr)
        ZetAllocatorDeallocate(r->allocator, sorted, n * sizeof(ZetRemoteSource));
    if (keys != nullptr)
        ZetAllocatorDeallocate(r->allocator, keys, n * sizeof(uint64_t));
    return ok;
}

// Rebuilds the list as pinned, shown dynamic, static, then dynamic sources without a window. With
// 10 windows and 2 pinned, 9 dynamic and 3 static sources, count is 10, overflow 4 and shown 5:
// positions 0 to 9 get windows and the last four dynamic sources wait at 10 to 13.
void ZetAppRendererBuildLayoutSources(ZetAppRenderer *r) {
    ZetBool previewTile;
    {
        ZetMutexGuard guard(&r->previewLock);
        // The preview setting is copied out first, so previewLock and sourceLock are not held
        // together.
        previewTile = r->previewEnabled && r->previewMode == 2 ? ZET_TRUE : ZET_FALSE;
    }
    ZetMutexGuard guard(&r->sourceLock);
    ZetVector_ZetRemoteSourceClear(&r->layoutSources);
    ZetAppRendererSortSources(r, &r->pinnedSources);
    ZetAppRendererSortSources(r, &r->dynamicSources);
    ZetAppRendererSortSources(r, &r->staticSources);
    const uint32_t pinned = uint32_t(r->pinnedSources.end - r->pinnedSources.begin);
    const uint32_t dynamic = uint32_t(r->dynamicSources.end - r->dynamicSources.begin);
    const uint32_t statics = uint32_t(r->staticSources.end - r->staticSources.begin);
    const uint32_t all = pinned + dynamic + statics;
    const uint32_t windows = previewTile ? ZET_APP_RENDERER_VIDEO_WINDOWS - 1 : ZET_APP_RENDERER_VIDEO_WINDOWS;
    const uint32_t count = std::min(all, windows);
    // Dynamic sources give way first. If pinned and static ones alone exceed the windows, overflow
    // stops at dynamic and the end of the static list goes without: with 10 windows, 8 pinned, 1
    // dynamic and 4 static sources, the last two static ones and the dynamic one are not shown.
    const uint32_t overflow = count < all ? std::min(all - count, dynamic) : 0;
    const uint32_t shown = dynamic - overflow;
    const ZetRemoteSource *d = r->dynamicSources.begin;
    bool ok = true;
    for (const ZetRemoteSource *s = r->pinnedSources.begin; s != r->pinnedSources.end; ++s)
        ok = ZetVector_ZetRemoteSourcePushBack(&r->layoutSources, s) && ok;
    for (uint32_t i = 0; i < shown; ++i)
        ok = ZetVector_ZetRemoteSourcePushBack(&r->layoutSources, &d[i]) && ok;
    for (const ZetRemoteSource *s = r->staticSources.begin; s != r->staticSources.end; ++s)
        ok = ZetVector_ZetRemoteSourcePushBack(&r->layoutSources, s) && ok;
    for (uint32_t i = shown; i < dynamic; ++i)
        ok = ZetVector_ZetRemoteSourcePushBack(&r->layoutSources, &d[i]) && ok;
    if (!ok) {
        // A partial list would put sources at the wrong positions: show nothing instead.
        ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
        ZetVector_ZetRemoteSourceClear(&r->layoutSources);
        r->layoutSourceCount = 0;
        r->windowsInUse = 0;
        r->dynamicStart = r->dynamicEnd = r->overflowStart = 0;
        return;
    }
    r->layoutSourceCount = count;
    // The preview tile counts as a window in use but not as a layout source; it takes the window
    // right after the last source.
    r->windowsInUse = count + (previewTile ? 1 : 0);
    // Sorting put shares at the head of the dynamic list, and the dynamic ranges leave them out.
    // In the example of 2, 9 and 3 sources with one share, the ranges are 3 to 6 and from 10 on.
    // With seven shares the first range is empty and the second starts at 12, because two shares
    // have overflowed to 10 and 11.
    const uint32_t h = std::min(count, pinned);
    r->dynamicStart = h + std::min(r->shareCount, shown);
    r->dynamicEnd = h + shown;
    r->overflowStart = all - std::min(overflow, dynamic - std::min(r->shareCount, dynamic));
}

// Returns true only if the count is automatic and has changed, so a caller can tell whether a new
// layout is needed. Pinned sources and shown shares are preferred, plus each shown dynamic source
// whose participant is at position 0 or was loudest within the last 15 seconds.
ZetBool ZetAppRendererCalcNumPreferred(ZetAppRenderer *r) {
    constexpr ZetTime kRecentSpeaker = 15 * ZetTime(1000000000);
    {
        ZetMutexGuard guard(&r->selectionLock);
        if (!r->autoPreferred)
            return ZET_FALSE;
    }
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    uint32_t preferred;
    {
        ZetMutexGuard sources(&r->sourceLock);
        // Counting starts with the positions ahead of the dynamic range. With dynamicStart 3, one
        // speaker at position 0 and another who was loudest 10 seconds ago, the result is 5; had
        // it been 16 seconds ago, it would be 4.
        preferred = r->dynamicStart;
        const uint32_t end = std::min(r->dynamicEnd, uint32_t(r->layoutSources.end - r->layoutSources.begin));
        // Taken inside sourceLock, the same order in which sorting takes them. The data is read
        // directly here because ZetAppRendererGetSelectionPosition takes this lock itself.
        ZetMutexGuard data(&r->participantDataLock);
        for (uint32_t p = r->dynamicStart; p < end; ++p) {
            const ZetAppParticipantData *d = AppRendererDataOf(&r->layoutSources.begin[p].impl->participant);
            if (d == nullptr) {
                ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "ZetAppParticipantData is NULL");
                continue;
            }
            // 0 means it has never been the loudest speaker, whatever the clock reads.
            if (d->selectionPosition == 0 || (d->lastLoudestTime != 0 && now - d->lastLoudestTime < kRecentSpeaker))
                ++preferred;
        }
    }
    ZetMutexGuard guard(&r->selectionLock);
    if (preferred == r->preferredCount)
        return ZET_FALSE;
    r->preferredCount = preferred;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Auto num preferred = %u", preferred);
    return ZET_TRUE;
}

// Tells which of a binding's two window indices position p uses. Call it under sourceLock, as the
// ranges change with each rebuild of the list. Pinned sources, static ones and shares use the
// static index.
ZetBool ZetAppRendererUsesDynamicIndex(const ZetAppRenderer *r, uint32_t p) {
    return (p >= r->dynamicStart && p < r->dynamicEnd) || p >= r->overflowStart ? ZET_TRUE : ZET_FALSE;
}

// Works in three stages: it finds each source's earlier window, trades windows so that sources
// stay put where they can, then records the result and updates the windows with sourceLock
// released. Run it after the tiles are computed, since it depends on their ranks.
void ZetAppRendererAssignWindows(ZetAppRenderer *r) {
    ZetBool equalSizes;
    {
        ZetMutexGuard guard(&r->selectionLock);
        // With no preferred tiles and equal groups, sources may keep their window whatever the
        // ranks say.
        equalSizes = r->preferredCount == 0 && r->layoutOptions.equalGroups ? ZET_TRUE : ZET_FALSE;
    }
    ZetMutexGuard sources(&r->sourceLock);
    const uint32_t all = uint32_t(r->layoutSources.end - r->layoutSources.begin);
    const uint32_t count = std::min(r->layoutSourceCount, all);
    uint32_t window[ZET_APP_RENDERER_VIDEO_WINDOWS];
    uint32_t previous[ZET_APP_RENDERER_VIDEO_WINDOWS];
    for (uint32_t p = 0; p < count; ++p) {
        window[p] = p;
        previous[p] = ZET_APP_RENDERER_NO_WINDOW;
        ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(&r->layoutSources.begin[p]);
        if (b == nullptr)
            continue;
        {
            ZetMutexGuard guard(&b->lock);
            // Only the index for the present kind of position is read. A source that moved between
            // the static and the dynamic range therefore counts as newly assigned.
            previous[p] = ZetAppRendererUsesDynamicIndex(r, p) ? b->dynamicWindowIndex : b->staticWindowIndex;
        }
        ZetAppRendererSourceBindingRelease(b);
    }
    // A source keeps its window when the window's tile is of the size its position asks for.
    for (uint32_t p = 0; p < count; ++p) {
        // An earlier window no longer in use, already held, or of another rank is not kept. If two
        // sources swapped positions 0 and 1 and both tiles have equal rank, window becomes {1, 0}
        // and neither picture moves. With ranks 0 and 1 they do move, so that each gets the size
        // its position calls for.
        const uint32_t i = previous[p];
        if (i >= count || i == window[p] || (!equalSizes && r->windowRank[i] != r->windowRank[window[p]]))
            continue;
        // Exchanging two entries keeps window a permutation of 0 to count-1, so no window is given
        // out twice.
        for (uint32_t q = 0; q < count; ++q)
            if (window[q] == i) {
                std::swap(window[p], window[q]);
                break;
            }
    }
    // Window changes wait until the source lock is let go: some wait on the window loop.
    struct Placement {
        uint32_t window;
        bool fresh; // newly assigned or moved: last source's labels and frames go
        bool share;
        ZetRemoteSource source; // held
    };
    Placement placed[ZET_APP_RENDERER_VIDEO_WINDOWS];
    uint32_t placedCount = 0;
    // Goes past count on purpose: sources without a window must have their old index cleared, or
    // the next run would take it for a window they still hold.
    for (uint32_t p = 0; p < all; ++p) {
        const ZetRemoteSource *source = &r->layoutSources.begin[p];
        const uint32_t position = ZetAppRendererGetSelectionPosition(r, &source->impl->participant);
        const char *name = ZetStringCStr(&source->impl->participant.impl->name);
        ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(source);
        if (b == nullptr)
            continue;
        {
            ZetMutexGuard guard(&b->lock);
            const ZetBool dynamic = ZetAppRendererUsesDynamicIndex(r, p);
            const uint32_t assigned = p < count ? window[p] : ZET_APP_RENDERER_NO_WINDOW;
            b->dynamicWindowIndex = dynamic ? assigned : ZET_APP_RENDERER_NO_WINDOW;
            b->staticWindowIndex = dynamic ? ZET_APP_RENDERER_NO_WINDOW : assigned;
        }
        ZetAppRendererSourceBindingRelease(b);
        if (p >= count)
            ZET_LOG_WARNING(gZetAppFrameworkLogCategory, "#%u: %s not displayed. No more windows.", position, name);
        else if (previous[p] >= ZET_APP_RENDERER_NO_WINDOW)
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "#%u: %s assigned to window %u", position, name, window[p]);
        else if (previous[p] == window[p])
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "#%u: %s kept in window %u", position, name, window[p]);
        else
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "#%u: %s moved from window %u to window %u", position, name,
                         previous[p], window[p]);
        if (p < count) {
            Placement &e = placed[placedCount++];
            e.window = window[p];
            e.fresh = previous[p] != window[p];
            e.share = IsShare(source) != ZET_FALSE;
            // Placement is plain stack storage, so the handle is emptied before the assignment
            // treats it as one.
            e.source.impl = nullptr;
            ZetRemoteSourceHandleAssign(&e.source, source);
        }
    }
    // From here on the list may change. The handles taken above keep the sources alive until the
    // loop below gives each one back.
    sources.Release();
    for (uint32_t k = 0; k < placedCount; ++k) {
        Placement &e = placed[k];
        // Without windows the drawing part is skipped, but sources other than shares still have
        // audio and video synchronised.
        if (r->hasWindows) {
            ZetWindow *w = &r->videoWindows[e.window];
            if (e.fresh) {
                ZetWindowClearLabels(w);
                ZetWindowClear(w);
            }
            ZetWindowSetScaleMode(w, e.share ? ZET_WINDOW_SCALE_FIT : ZET_WINDOW_SCALE_FILL);
            w->colorConversionMode = e.share ? 2 : 0;
            ZetWindowSetSource(w, ZetRemoteParticipantGetName(&e.source.impl->participant),
                               e.source.impl->source.id);
        }
        if (!e.share)
            ZetAppRendererSynchronizeAudioVideo(r, &e.source);
        ZetElementTraits<ZetRemoteSource>::destroy(&e.source);
    }
    // The window after the last source is the preview tile.
    if (r->hasWindows && count < ZET_APP_RENDERER_VIDEO_WINDOWS) {
        ZetWindow *w = &r->videoWindows[count];
        ZetWindowSetSource(w, "Preview", 0);
        ZetWindowSetScaleMode(w, ZET_WINDOW_SCALE_FILL);
        w->colorConversionMode = 2;
        ZetWindowSetRenderDelay(w, 0);
    }
    ZetAppRendererSetLabels(r);
}

// Fills tile, rank, screen and border for the windows in use; later entries are left as they were.
// Each tile is relative to its own screen, whose index goes to windowScreen.
void ZetAppRendererComputeTiles(ZetAppRenderer *r, const ZetRect *screens, uint32_t screenCount) {
    uint32_t used;
    {
        ZetMutexGuard guard(&r->sourceLock);
        used = std::min(r->windowsInUse, ZET_APP_RENDERER_VIDEO_WINDOWS);
    }
    uint32_t preferred;
    {
        ZetMutexGuard guard(&r->selectionLock);
        // There cannot be more preferred tiles than windows, for instance after sources left since
        // the count was last worked out.
        preferred = std::min(r->preferredCount, used);
    }
    for (uint32_t i = 0; i < used; ++i) {
        r->windowBordered[i] = ZET_TRUE;
        r->windowScreen[i] = 0;
    }
    if (used == 0 || screenCount == 0)
        return;
    if (screenCount < 2) {
        // An inverted rectangle gives 0; cast straight to unsigned it would become a huge size.
        const uint32_t width = uint32_t(std::max(0, screens[0].right - screens[0].left));
        const uint32_t height = uint32_t(std::max(0, screens[0].bottom - screens[0].top));
        // The tile is centred: (1024 - 1280) / 2 = -128 and (768 - 720) / 2 = 24. So 128 pixels
        // are cut off at each side and 24 stay free above and below.
        if (used == 1 && width == 1024 && height == 768) {
            // A 1280 x 720 picture, wider than the window, fills its height better than letterboxing.
            r->windowTile[0] = ZetRect{-128, 24, 1152, 744};
            r->windowRank[0] = 0;
            r->windowBordered[0] = ZET_FALSE;
            return;
        }
        LayoutScreen(r, 0, used, preferred, width, height);
        if (used == 1 && IsWholeScreen(r->windowTile[0], width, height))
            r->windowBordered[0] = ZET_FALSE;
        return;
    }
    // The limit keeps the split within the two arrays below, which have one entry per video
    // window.
    const uint32_t n = std::min(screenCount, ZET_APP_RENDERER_VIDEO_WINDOWS);
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Assigning %u window%s to %u screen%s:", used, used == 1 ? "" : "s",
                 n, n == 1 ? "" : "s");
    uint32_t screenWindows[ZET_APP_RENDERER_VIDEO_WINDOWS];
    uint32_t screenPreferred[ZET_APP_RENDERER_VIDEO_WINDOWS];
    ZetAppRendererSplitScreens(used, n, preferred, r->layoutOptions.equalGroups, screenWindows, screenPreferred);
    uint32_t k = 0;
    for (uint32_t s = 0; s < n && k < used; ++s) {
        // Limits the split to the windows still unplaced, so the indices stay below used.
        const uint32_t count = std::min(screenWindows[s], used - k);
        if (count == 0)
            continue;
        const uint32_t width = uint32_t(std::max(0, screens[s].right - screens[s].left));
        const uint32_t height = uint32_t(std::max(0, screens[s].bottom - screens[s].top));
        LayoutScreen(r, k, count, screenPreferred[s], width, height);
        if (k > 0) {
            // Ranks continue across screens so that equal rank also means equal size there. If the
            // previous screen ended at rank 2 and this one starts with a tile of that size, its
            // rank 0 becomes 2; with another size it becomes 3. Sources can then keep windows on a
            // different screen.
            const uint32_t offset =
                r->windowRank[k - 1] + (SameSize(r->windowTile[k], r->windowTile[k - 1]) ? 0 : 1);
            for (uint32_t i = k; i < k + count; ++i)
                r->windowRank[i] += offset;
        }
        if (count == 1 && IsWholeScreen(r->windowTile[k], width, height))
            r->windowBordered[k] = ZET_FALSE;
        for (uint32_t i = k; i < k + count; ++i) {
            r->windowScreen[i] = s;
            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Window %u -> Screen %u. Size=%ux%u. Rank=%u", i, s,
                         uint32_t(r->windowTile[i].right - r->windowTile[i].left),
                         uint32_t(r->windowTile[i].bottom - r->windowTile[i].top), r->windowRank[i]);
        }
        k += count;
    }
}

// ---- Several screens.

void ZetAppRendererSplitScreens(uint32_t windows, uint32_t screens, uint32_t preferred, ZetBool equalGroups,
                                uint32_t *screenWindows, uint32_t *screenPreferred) {
    if (screens == 0)
        return;
    for (uint32_t i = 0; i < screens; ++i) {
        screenWindows[i] = 0;
        screenPreferred[i] = 0;
    }
    const uint32_t n = screens;
    // With no more windows than screens, each window gets a screen to itself and the remaining
    // screens stay at 0. No tile needs to be preferred then.
    if (n >= windows) {
        for (uint32_t i = 0; i < windows; ++i)
            screenWindows[i] = 1;
    } else if (preferred > 0) {
        // The leading screens show one window each and the last takes the rest. Seven windows on
        // three screens with four preferred give 1, 1, 5, and two of the five are preferred.
        for (uint32_t i = 0; i + 1 < n; ++i)
            screenWindows[i] = 1;
        screenWindows[n - 1] = windows - (n - 1);
        // Fewer preferred tiles than one-window screens leaves the last screen none.
        screenPreferred[n - 1] = preferred > n - 1 ? preferred - (n - 1) : 0;
    } else if (equalGroups) {
        // Rounds (windows - j) / n up, so the counts differ by at most one and earlier screens get
        // the extra: seven windows on three screens give 3, 2, 2.
        for (uint32_t j = 0; j < n; ++j)
            screenWindows[j] = (n + windows - j - 1) / n;
    } else {
        uint32_t remaining = windows;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t left = n - i;
            if (left == 1) {
                screenWindows[i] = remaining;
                break;
            }
            uint32_t b = 2;
            // Looks for the largest square grid that the screens still left could nearly all fill,
            // allowing 2 * (b - 1) windows too few. Ten windows on two screens: b = 2 needs 6 and
            // passes, b = 3 needs 14 and fails, so this screen gets 2 x 2 = 4 and the last one 6.
            // Five windows give 1 and 4.
            while (b * b * left - 2 * (b - 1) <= remaining)
                ++b;
            screenWindows[i] = std::min((b - 1) * (b - 1), remaining);
            remaining -= screenWindows[i];
        }
    }
}

// ---- Call events.

void ZetAppRendererSetRouterSelection(ZetAppRenderer *r, ZetBool routerSelection) {
    if (r == nullptr)
        return;
    {
        ZetMutexGuard guard(&r->selectionLock);
        r->routerSelection = routerSelection;
    }
    ZetAppRendererRestartCpuMeasure_(r);
}
