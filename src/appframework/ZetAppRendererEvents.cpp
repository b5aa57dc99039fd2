// The renderer's call side: attaching to a call, the router's selection
// changes, remote participants and sources coming and going, pinning and
// video modes, and the list queries of the application logic. Handlers run on
// the call's threads; each takes the renderer's locks briefly and calls the
// application and the windows with none of them held.
#include <algorithm>
#include <cstring>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppRenderer.h"
#include "appframework/ZetAppRendererAudio.h"
#include "client/ZetRemoteParticipant.h"

namespace {

// Window indices are tested with "<" against this value: anything below it is a real window, and
// the value itself means that the source has no window at the moment.
constexpr uint32_t kNoWindow = ZET_APP_RENDERER_NO_WINDOW;
constexpr uint32_t kNotSelected = ZET_APP_RENDERER_NOT_SELECTED;

// The type is copied out under the source's own lock, the same lock that guards the source's
// appData in AttachBinding and DetachBinding.
ZetMediaType TypeOf(const ZetRemoteSource *source) {
    ZetMutexGuard guard(&source->impl->lock);
    return source->impl->source.type;
}

const char *SourceName(const ZetRemoteSource *source) {
    // The description's name never changes after the source is announced.
    const char *name = ZetStringCStr(&source->impl->source.name);
    // A missing name and an empty one are both logged as "?", so the result can go straight into a
    // "%s".
    return name != nullptr && name[0] != '\0' ? name : "?";
}

const char *AppRendererEventsNameOf(const ZetRemoteParticipant *participant) {
    return ZetRemoteParticipantGetName(participant);
}

// The caller holds the participant-data lock.
ZetAppParticipantData *DataOf(const ZetRemoteParticipant *participant) {
    // Null covers three cases: no participant, a handle without an impl, and a participant that
    // has no renderer data attached. Callers treat them alike and skip the participant.
    return participant != nullptr && participant->impl != nullptr
               ? static_cast<ZetAppParticipantData *>(participant->impl->appData)
               : nullptr;
}

// The caller holds the source lock.
bool RemoveFrom(ZetVector_ZetRemoteSource *list, const ZetRemoteSource *source) {
    // Sources are matched by impl, so a different handle to the same source still finds its entry.
    // The search ends at the first hit: AddTo does not enter a source twice, and the erase leaves
    // the loop's pointers unusable.
    for (ZetRemoteSource *s = list->begin; s != list->end; ++s)
        if (s->impl == source->impl) {
            ZetVector_ZetRemoteSourceErase(list, s);
            return true;
        }
    // The result matters to callers that keep a count beside a list: pinnedCount and shareCount
    // are lowered only when an entry was really taken out.
    return false;
}

// The caller holds the source lock.
bool AddTo(ZetVector_ZetRemoteSource *list, const ZetRemoteSource *source) {
    // True means that the source is in the list afterwards, so finding it there already is a
    // success and adds no second entry. False is left for a failed push alone.
    for (const ZetRemoteSource *s = list->begin; s != list->end; ++s)
        if (s->impl == source->impl)
            return true;
    if (ZetVector_ZetRemoteSourcePushBack(list, source))
        return true;
    ZET_LOG_ERROR(gZetAppFrameworkLogCategory, "ZetAllocatorAllocate() returned error!");
    return false;
}

// Attaches a new binding to the source unless one is there; the source's reference.
void AttachBinding(ZetAppRenderer *r, const ZetRemoteSource *source, uint32_t mode) {
    // The binding is allocated before the source's lock is taken, which keeps that lock short. If
    // another binding got there first, the new one is released again below and the one in place,
    // with its mode, stays untouched.
    ZetAppRendererSourceBinding *b = ZetAppRendererSourceBindingNew(mode, r->allocator);
    if (b == nullptr)
        return;
    {
        ZetMutexGuard guard(&source->impl->lock);
        if (source->impl->appData == nullptr) {
            source->impl->appData = b;
            return;
        }
    }
    ZetAppRendererSourceBindingRelease(b);
}

// Takes the binding out of the source: its reference passes to the caller.
ZetAppRendererSourceBinding *DetachBinding(const ZetRemoteSource *source) {
    // Clearing appData under the lock hands the reference over exactly once: when the source dies
    // later, the sourceDestroyed callback no longer meets this binding.
    ZetMutexGuard guard(&source->impl->lock);
    auto *b = static_cast<ZetAppRendererSourceBinding *>(source->impl->appData);
    source->impl->appData = nullptr;
    return b;
}

// Unhooks the data under the lock and releases it after the lock is gone. A second call for the
// same participant finds null and only logs, so the data is released once.
void DropParticipantData(ZetAppRenderer *r, const ZetRemoteParticipant *participant) {
    ZetAppParticipantData *data;
    {
        ZetMutexGuard guard(&r->participantDataLock);
        data = DataOf(participant);
        if (data == nullptr) {
            ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "ZetAppParticipantData is already NULL");
            return;
        }
        participant->impl->appData = nullptr;
    }
    ZetAppParticipantDataRelease(r, data);
}

void InstallHandlers(ZetAppRenderer *r, ZetLocalParticipant *lp) {
    // The callbacks and the context change together under the participant's lock.
    // ZetAppRendererOf_ reads the context under the same lock, so a handler gets either this
    // renderer or null.
    ZetMutexGuard guard(&lp->lock);
    ZetLocalParticipantCallbacks *c = &lp->callbacks;
    c->mediaReceived = ZetAppRendererOnReceivedMedia;
    c->selectionChanged = ZetAppRendererOnSelectionChange;
    c->participantAdded = ZetAppRendererOnParticipantAdded;
    c->participantRemoved = ZetAppRendererOnParticipantRemoved;
    c->sourceAdded = ZetAppRendererOnRemoteSourceAdded;
    c->sourceRemoved = ZetAppRendererOnRemoteSourceRemoved;
    // Bindings go with their sources, whenever those die: this one needs no renderer.
    c->sourceDestroyed = [](ZetLocalParticipant *, ZetRemoteParticipant *, void *appData, void *) {
        ZetAppRendererSourceBindingRelease(static_cast<ZetAppRendererSourceBinding *>(appData));
    };
    lp->rendererContext = r;
}

// Shared by both ways of attaching, which differ only in whether the echo suppressor is reset. A
// renderer serves one call at a time: the check for an existing call and the claim of the new one
// happen under one hold of the selection lock, so of two threads attaching at once only one
// succeeds.
ZetBool Attach(ZetAppRenderer *r, ZetAppParticipantHandle *appParticipant, bool resetEcho) {
    ZetLocalParticipant *lp = ZetAppParticipantGetLocalParticipant(appParticipant);
    if (lp == nullptr)
        return ZET_FALSE;
    {
        ZetMutexGuard guard(&r->selectionLock);
        if (r->localParticipant != nullptr)
            return ZET_FALSE;
        r->localParticipant = lp;
        r->echoSuppressor = ZetAppParticipantGetAes(appParticipant);
    }
    if (resetEcho)
        ZetAppParticipantResetAes(appParticipant, 2);
    // The renderer's resources are attached before the handlers are installed, because the call's
    // threads may deliver a source or a frame as soon as the callbacks are set.
    ZetAppRendererResourcesAttach_(r, lp->timerManager);
    InstallHandlers(r, lp);
    ZetLocalParticipantSetSelfViewLoopbackPolicy(lp, 2);
    return ZET_TRUE;
}

// Gives the call as it is at this moment, or null when none is attached. No reference is added,
// and the lock is free again when the pointer is returned.
ZetLocalParticipant *AppRendererEventsLocalOf(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->selectionLock);
    return r->localParticipant;
}

// Whether a pinned or static source with a window belongs to the participant of that URI.
bool ShownOutsideDynamic(ZetAppRenderer *r, const ZetRemoteParticipant *participant) {
    // Participants are compared by URI and not by impl, so the match also holds when the selection
    // and the source lists carry different handles for the same person.
    ZetMutexGuard guard(&r->sourceLock);
    for (const ZetVector_ZetRemoteSource *list : {&r->pinnedSources, &r->staticSources})
        for (const ZetRemoteSource *s = list->begin; s != list->end; ++s) {
            ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(s);
            if (b == nullptr)
                continue;
            uint32_t window;
            {
                ZetMutexGuard bg(&b->lock);
                // Only the static window index counts here. A pinned or static source that has not
                // been given a window yet does not match, and its participant is still treated as
                // a dynamic one.
                window = b->staticWindowIndex;
            }
            ZetAppRendererSourceBindingRelease(b);
            if (window < kNoWindow && ZetUriEqual(&s->impl->participant.impl->uri, &participant->impl->uri))
                return true;
        }
    return false;
}

} // namespace

// ---- Attaching.

ZetAppRenderer *ZetAppRendererOf_(ZetLocalParticipant *lp) {
    // Each call handler starts here and leaves quietly on null. After a detach the context is
    // null, so an event that arrives late does nothing.
    if (lp == nullptr)
        return nullptr;
    ZetMutexGuard guard(&lp->lock);
    return static_cast<ZetAppRenderer *>(lp->rendererContext);
}

ZetBool ZetAppRendererAttachParticipant(ZetAppRenderer *r, ZetAppParticipantHandle *appParticipant) {
    return r != nullptr ? Attach(r, appParticipant, true) : ZET_FALSE;
}

// Attaches like the public entry but leaves the echo suppressor's state alone. Unlike that entry
// it does not check r, which must not be null.
ZetBool ZetAppRendererAttachWithoutReset_(ZetAppRenderer *r, ZetAppParticipantHandle *appParticipant) {
    return Attach(r, appParticipant, false);
}

// Works from the outside in: the call is given up first, then its callbacks are cleared, then the
// resources, audio players, participant data and windows follow. Taking localParticipant away
// under the selection lock makes a second detach return false before it touches anything.
ZetBool ZetAppRendererDetachParticipant(ZetAppRenderer *r) {
    if (r == nullptr)
        return ZET_FALSE;
    ZetLocalParticipant *lp;
    {
        ZetMutexGuard guard(&r->selectionLock);
        lp = r->localParticipant;
        if (lp == nullptr)
            return ZET_FALSE;
        r->localParticipant = nullptr;
        r->echoSuppressor = nullptr;
    }
    {
        ZetMutexGuard guard(&lp->lock);
        // The sourceDestroyed callback is deliberately not cleared with the others: bindings stay
        // attached to sources that outlive the detach, and they are released through it when those
        // sources die.
        ZetLocalParticipantCallbacks *c = &lp->callbacks;
        c->mediaReceived = nullptr;
        c->selectionChanged = nullptr;
        c->participantAdded = nullptr;
        c->participantRemoved = nullptr;
        c->sourceAdded = nullptr;
        c->sourceRemoved = nullptr;
        lp->rendererContext = nullptr;
    }
    ZetAppRendererResourcesDetach_(r);
    ZetAppRendererDetachAudioPlayers_(r);
    // The participants stay with the call; the renderer's records on them go now.
    ZetVector_ZetRemoteParticipant participants;
    // Participants are collected from the call, from the selected slots and from the owners of the
    // listed sources, because one that has already left the call may still be held by a slot or a
    // list. The same participant can therefore appear several times.
    ZetVector_ZetRemoteParticipantConstructDefault(&participants, r->allocator);
    ZetLocalParticipantGetRemoteParticipants(lp, &participants);
    {
        ZetMutexGuard guard(&r->selectionLock);
        for (uint32_t i = 0; i < r->selectedCount; ++i)
            if (r->selected[i].impl != nullptr)
                ZetVector_ZetRemoteParticipantPushBack(&participants, &r->selected[i]);
    }
    {
        ZetMutexGuard guard(&r->sourceLock);
        for (const ZetVector_ZetRemoteSource *list : {&r->pinnedSources, &r->dynamicSources, &r->staticSources})
            for (const ZetRemoteSource *s = list->begin; s != list->end; ++s)
                ZetVector_ZetRemoteParticipantPushBack(&participants, &s->impl->participant);
    }
    for (const ZetRemoteParticipant *p = participants.begin; p != participants.end; ++p) {
        ZetMutexGuard guard(&r->participantDataLock);
        // For a participant collected more than once, the first pass releases the data and clears
        // appData. The later passes find null and move on, so duplicates need no filtering.
        ZetAppParticipantData *data = DataOf(p);
        if (data == nullptr)
            continue;
        p->impl->appData = nullptr;
        ZetAppParticipantDataRelease(r, data);
    }
    ZetVector_ZetRemoteParticipantDestruct(&participants);
    if (r->hasWindows)
        for (ZetWindow &w : r->videoWindows)
            ZetWindowClear(&w);
    return ZET_TRUE;
}

// ---- Participants.

void ZetAppRendererOnParticipantAdded(ZetLocalParticipant *lp, ZetRemoteParticipant *participant, void *) {
    ZetAppRenderer *r = ZetAppRendererOf_(lp);
    if (r == nullptr || participant == nullptr || participant->impl == nullptr)
        return;
    // The data is created before the lock is taken and placed only if the participant has none
    // yet, so an existing record with its position and video source is not overwritten.
    ZetAppParticipantData *data = ZetAppParticipantDataNew(r->allocator);
    if (data == nullptr)
        return;
    {
        ZetMutexGuard guard(&r->participantDataLock);
        if (participant->impl->appData == nullptr) {
            participant->impl->appData = data;
            // Placing the data passes its ownership to the participant. Clearing the local pointer
            // keeps the release below from giving back the record that was just attached.
            data = nullptr;
        }
    }
    ZetAppParticipantDataRelease(r, data);
    // The application is told after the participant's data is in place and with no lock held, so
    // it may call back into the renderer from here.
    if (r->participantAddedCallback != nullptr)
        r->participantAddedCallback(r, participant, r->userData);
    ZetAppRendererReportDecodeLimit(r);
}

void ZetAppRendererOnParticipantRemoved(ZetLocalParticipant *lp, ZetRemoteParticipant *participant, void *) {
    ZetAppRenderer *r = ZetAppRendererOf_(lp);
    if (r == nullptr || participant == nullptr || participant->impl == nullptr)
        return;
    // The application hears of the departure before the data is dropped, so the renderer's record
    // of the participant still exists while the callback runs.
    if (r->participantRemovedCallback != nullptr)
        r->participantRemovedCallback(r, participant, r->userData);
    DropParticipantData(r, participant);
    ZetAppRendererReportDecodeLimit(r);
}

// ---- The router's selection.

void ZetAppRendererOnSelectionChange(ZetLocalParticipant *lp, ZetRemoteParticipant *participants,
                                     const uint32_t *oldPositions, const uint32_t *newPositions, uint32_t count,
                                     uint32_t total, void *) {
    ZetAppRenderer *r = ZetAppRendererOf_(lp);
    if (r == nullptr)
        return;
    uint32_t layoutCount, docked;
    {
        ZetMutexGuard guard(&r->sourceLock);
        layoutCount = r->layoutSourceCount;
        docked = r->shareCount > 0 ? 1 : 0;
    }
    uint32_t pinned, limit;
    {
        ZetMutexGuard guard(&r->selectionLock);
        pinned = r->pinnedCount;
        limit = r->participantLimit;
    }
    // Works out how many places of the current layout belong to the router's participants. All
    // shares together take one place: 6 laid out sources with two shares docked and 2 pinned give
    // 6 - 1 - 2 = 3. The value is signed because the subtraction can fall below zero; the log
    // lines clamp it to 0.
    const int32_t shown = int32_t(layoutCount) - int32_t(docked) - int32_t(pinned);
    if (count == 0 && int32_t(total) != shown)
        ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                     "Total remote participants changed to = %u from = %u. Max allowed = %u. Docked App = %u", total,
                     uint32_t(std::max(0, shown)), limit, docked);
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    uint32_t ignoredBefore, ignoredAfter;
    {
        // Lock order: sources, selection, participant data, a binding.
        ZetMutexGuard sourceGuard(&r->sourceLock);
        ZetMutexGuard selection(&r->selectionLock);
        ignoredBefore = r->ignoredPinnedCount;
        for (uint32_t i = 0; i < count; ++i) {
            ZetRemoteParticipant *p = &participants[i];
            const uint32_t from = oldPositions[i];
            const uint32_t to = newPositions[i];
            ZetRemoteSource video{};
            bool hasVideo = false;
            {
                ZetMutexGuard guard(&r->participantDataLock);
                ZetAppParticipantData *data = DataOf(p);
                if (data == nullptr) {
                    ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "ZetAppParticipantData is NULL");
                    continue;
                }
                // The position is stored even for a participant without a camera.
                // ZetAppRendererOnRemoteSourceAdded reads it later to decide whether a newly
                // arrived camera belongs in the dynamic list at once.
                data->selectionPosition = to;
                // An old position of 0 means that the participant held the first place until this
                // change, so the time of the change is the last moment it is known to have been
                // there.
                if (from == 0)
                    data->lastLoudestTime = now;
                if (data->hasVideo) {
                    // The video source is taken into a local handle so that the binding can be
                    // worked on after the participant-data lock is released. The destroy at the
                    // end of this pass gives the handle back.
                    ZetRemoteSourceHandleAssign(&video, &data->videoSource);
                    hasVideo = true;
                }
            }
            if (from == 0) {
                if (int32_t(total) == shown)
                    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                                 "Total remote participants remain at = %u previous = %u. Max allowed = %u. Docked "
                                 "App = %u. Loudest Speaker is %s",
                                 total, uint32_t(std::max(0, shown)), limit, docked, AppRendererEventsNameOf(p));
                else
                    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                                 "Total remote participants changed to = %u from = %u. Max allowed = %u. Docked App "
                                 "= %u. Loudest Speaker is %s",
                                 total, uint32_t(std::max(0, shown)), limit, docked, AppRendererEventsNameOf(p));
            }
            ZetAppRendererSourceBinding *b = hasVideo ? ZetAppRendererGetSourceBinding(&video) : nullptr;
            if (b != nullptr) {
                // A participant who already has a window as pinned or static must not enter the
                // dynamic list too, or the same video would be laid out twice. An unchanged
                // position needs none of this and falls through to the other branch.
                if (from != to && ShownOutsideDynamic(r, p)) {
                    ZetString uri;
                    ZetStringConstructDefault(&uri, r->allocator);
                    const bool written = ZetUriToString(&p->impl->uri, &uri) != nullptr;
                    ZET_LOG_INFO(gZetAppFrameworkLogCategory,
                                 "Ignoring the pinned remote participant (name = %s & URI = %s) from dynamic remote "
                                 "participant list",
                                 AppRendererEventsNameOf(p), written ? ZetStringCStr(&uri) : "?");
                    ZetStringDestruct(&uri);
                    // ZetAppRendererPinVideo reads this flag when a source is unpinned, to return
                    // it to the dynamic list and not hide it. As for the count below, entering the
                    // selection at position 3 raises it by one, moving from 3 to 1 leaves it
                    // alone, and dropping out lowers it again.
                    r->pinnedAlsoSelected = ZET_TRUE;
                    // Counted while it stays in the selection, so the count never runs away.
                    if (from == kNotSelected)
                        ++r->ignoredPinnedCount;
                    else if (to == kNotSelected && r->ignoredPinnedCount > 0)
                        --r->ignoredPinnedCount;
                } else {
                    // What to do is decided under the binding's lock and carried out after it is
                    // released, so the two flags and the old window index carry the decision
                    // across.
                    bool add = false, remove = false;
                    uint32_t window = kNoWindow;
                    {
                        ZetMutexGuard guard(&b->lock);
                        if (from == kNotSelected && b->videoMode != ZET_APP_RENDERER_VIDEO_OFF) {
                            // Pinned, static and floating sources have a window of their own already.
                            add = b->videoMode == ZET_APP_RENDERER_VIDEO_DYNAMIC;
                            // The flag is set for pinned, static and floating sources as well,
                            // although they are not added to the list. It lets
                            // ZetAppRendererSetVideoMode put the camera into the dynamic list if
                            // its mode becomes dynamic while the participant is still selected.
                            b->inDynamicList = ZET_TRUE;
                        } else if (to == kNotSelected && b->videoMode != ZET_APP_RENDERER_VIDEO_OFF) {
                            remove = true;
                            // The index is saved before it is cleared because the log line below
                            // still needs to name the window.
                            window = b->dynamicWindowIndex;
                            b->dynamicWindowIndex = kNoWindow;
                            b->lastFrameWidth = b->lastFrameHeight = 0;
                            b->inDynamicList = ZET_FALSE;
                        }
                    }
                    // The lists change outside the binding's lock: handles take their sources' locks.
                    if (add)
                        AddTo(&r->dynamicSources, &video);
                    if (remove) {
                        RemoveFrom(&r->dynamicSources, &video);
                        if (window < kNoWindow)
                            ZET_LOG_INFO(gZetAppFrameworkLogCategory, "%s removed from window %u",
                                         AppRendererEventsNameOf(p), window);
                    }
                }
                ZetAppRendererSourceBindingRelease(b);
            }
            ZetElementTraits<ZetRemoteSource>::destroy(&video);
            // A position at or above ZET_APP_RENDERER_MAX_SELECTED has no slot in the array. Such
            // a participant is known by the position in its data alone.
            if (to < ZET_APP_RENDERER_MAX_SELECTED)
                ZetElementTraits<ZetRemoteParticipant>::assign(&r->selected[to], p);
        }
        // Empties the slots that a shrinking selection leaves behind. Going from 5 selected to a
        // total of 3 clears slots 3 and 4; going from 5 to 7 gives an empty range and clears
        // nothing. This has to run before selectedCount is overwritten, since the old count is the
        // upper bound.
        for (uint32_t i = total; i < std::max(r->selectedCount, total) && i < ZET_APP_RENDERER_MAX_SELECTED; ++i)
            ZetElementTraits<ZetRemoteParticipant>::destroy(&r->selected[i]);
        r->selectedCount = std::min(total, ZET_APP_RENDERER_MAX_SELECTED);
        ignoredAfter = r->ignoredPinnedCount;
    }
    // An ignored pinned participant uses up one of the router's places without filling a dynamic
    // window, so one more is requested for each. With a limit of 9, 2 pinned and 1 of them
    // ignored, the request is 9 - (2 - 1) = 8 and not 7. It is repeated only when the ignored
    // count has changed.
    if (ignoredAfter != ignoredBefore)
        ZetAppRendererRequestSelected_(r, lp, int32_t(limit) - (int32_t(pinned) - int32_t(ignoredAfter)));
    // Chooses between a full update and the narrower mask for the case where the number of places
    // stays the same. With a limit of 9 and 1 pinned, 8 are allowed: showing 8 with a total of 8
    // or more gives 0x1B, and a total of 7 gives a full update. Below the limit, showing 5 with a
    // total of 5 gives 0x1B, and a total of 6 gives a full update. Showing more than allowed
    // updates everything.
    const int32_t allowed = int32_t(limit) - int32_t(pinned);
    uint32_t mask;
    if (shown == allowed) {
        mask = int32_t(total) < shown ? ZET_APP_RENDERER_UPDATE_ALL : 0x1Bu;
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, mask == ZET_APP_RENDERER_UPDATE_ALL
                                                      ? "Calling Renderer update for all 1"
                                                      : "Calling Renderer update for all except layout 1");
    } else if (shown > allowed) {
        mask = ZET_APP_RENDERER_UPDATE_ALL;
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Calling Renderer update for all 2");
    } else if (int32_t(total) == shown) {
        mask = 0x1Bu;
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Calling Renderer update for  except layout 2");
    } else {
        mask = ZET_APP_RENDERER_UPDATE_ALL;
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Calling Renderer update for all 3");
    }
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Calling Renderer update with %u", mask);
    ZetAppRendererUpdate(r, mask);
}

// ---- Sources.

void ZetAppRendererOnRemoteSourceAdded(ZetLocalParticipant *lp, ZetRemoteParticipant *participant,
                                       ZetRemoteSource *source, void *) {
    ZetAppRenderer *r = ZetAppRendererOf_(lp);
    if (r == nullptr || source == nullptr || source->impl == nullptr)
        return;
    // When the call names no participant, the one recorded in the source stands in, so the code
    // below has an owner for the log, the share check and the participant data.
    const ZetRemoteParticipant *owner = participant != nullptr ? participant : &source->impl->participant;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Adding remote source: %s (%s)", AppRendererEventsNameOf(owner),
                 SourceName(source));
    const ZetMediaType type = TypeOf(source);
    // The general callback runs before any kind of source is set up here.
    // ZetAppRendererSetVideoMode gives up on a source without a binding, so the mode of a share is
    // better chosen in shareAddedCallback, which runs after the binding is attached.
    if (r->remoteSourceAddedCallback != nullptr)
        r->remoteSourceAddedCallback(r, type, source, r->userData);
    if (type == ZET_MEDIA_TYPE_AUDIO) {
        ZetAppRendererAddAudioSource(r, source);
        return;
    }
    if (type == ZET_MEDIA_TYPE_APPLICATION) {
        // The binding starts in the off mode, so a share that the callback answers with off needs
        // no further step. Any other answer goes through ZetAppRendererSetVideoMode, which sees a
        // real change of mode and updates lists and layout.
        AttachBinding(r, source, ZET_APP_RENDERER_VIDEO_OFF);
        uint32_t mode;
        if (r->shareAddedCallback != nullptr)
            mode = r->shareAddedCallback(r, source, r->userData);
        else
            mode = ZetLocalParticipantIsLocalAddress(lp, &owner->impl->uri) ? 0 : 1; // not our own share
        if (mode != ZET_APP_RENDERER_VIDEO_OFF)
            ZetAppRendererSetVideoMode(r, source, mode);
        return;
    }
    if (type != ZET_MEDIA_TYPE_VIDEO)
        return;
    AttachBinding(r, source, ZET_APP_RENDERER_VIDEO_DYNAMIC);
    ZetAppRendererProbeBandwidth(r, source);
    bool entered = false;
    {
        ZetMutexGuard guard(&r->participantDataLock);
        ZetAppParticipantData *data = DataOf(owner);
        if (data == nullptr) {
            ZET_LOG_DEBUG(gZetAppFrameworkLogCategory, "ZetAppParticipantData is NULL");
        } else if (!data->hasVideo) {
            // The participant's first camera becomes its video. A further camera gets a binding of
            // its own but leaves this choice alone until the first one is removed.
            ZetRemoteSourceHandleAssign(&data->videoSource, source);
            data->hasVideo = ZET_TRUE;
            // True when the router selected the participant before its camera appeared.
            // ZetAppRendererOnSelectionChange had no video to enter then, so entering the dynamic
            // list is made up for below.
            entered = data->selectionPosition != kNotSelected;
        }
    }
    if (entered) {
        ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(source);
        if (b != nullptr) {
            // The source lock is taken before the binding's lock, as in the other handlers, and
            // the binding's lock is released again before the list changes.
            ZetMutexGuard sources(&r->sourceLock);
            {
                ZetMutexGuard guard(&b->lock);
                b->inDynamicList = ZET_TRUE;
            }
            AddTo(&r->dynamicSources, source);
        }
        ZetAppRendererSourceBindingRelease(b);
        ZetAppRendererCalcNumPreferred(r);
        ZetAppRendererUpdate(r, ZET_APP_RENDERER_UPDATE_ALL);
    }
    // The setting is copied out because ZetAppRendererSetVideoMode takes the selection lock
    // itself. Without router selection a camera does not wait to be selected: it moves from
    // dynamic to static right after it arrives.
    bool routerSelection;
    {
        ZetMutexGuard guard(&r->selectionLock);
        routerSelection = r->routerSelection != ZET_FALSE;
    }
    if (!routerSelection)
        ZetAppRendererSetVideoMode(r, source, ZET_APP_RENDERER_VIDEO_STATIC);
}

void ZetAppRendererOnRemoteSourceRemoved(ZetLocalParticipant *lp, ZetRemoteParticipant *participant,
                                         ZetRemoteSource *source, void *) {
    ZetAppRenderer *r = ZetAppRendererOf_(lp);
    if (r == nullptr || source == nullptr || source->impl == nullptr)
        return;
    const ZetRemoteParticipant *owner = participant != nullptr ? participant : &source->impl->participant;
    ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Removing remote source: %s (%s)", AppRendererEventsNameOf(owner),
                 SourceName(source));
    const ZetMediaType type = TypeOf(source);
    if (r->remoteSourceRemovedCallback != nullptr)
        r->remoteSourceRemovedCallback(r, type, source, r->userData);
    if (type == ZET_MEDIA_TYPE_AUDIO) {
        ZetAppRendererRemoveAudioSource(r, source);
        return;
    }
    if (type == ZET_MEDIA_TYPE_APPLICATION && r->shareRemovedCallback != nullptr)
        r->shareRemovedCallback(r, source, r->userData);
    if (type == ZET_MEDIA_TYPE_VIDEO) {
        // Another camera of the participant takes the place of this one.
        ZetVector_ZetRemoteSource sources;
        ZetVector_ZetRemoteSourceConstructDefault(&sources, r->allocator);
        // The owner's sources are fetched before the participant-data lock is taken, so that lock
        // is not held during the call into the participant.
        ZetRemoteParticipantGetSources(owner->impl, &sources);
        ZetMutexGuard guard(&r->participantDataLock);
        ZetAppParticipantData *data = DataOf(owner);
        // A replacement is looked for only if the source that is leaving was the one chosen as the
        // participant's video. Losing a second camera changes nothing here.
        if (data != nullptr && data->videoSource.impl == source->impl) {
            ZetElementTraits<ZetRemoteSource>::destroy(&data->videoSource);
            data->hasVideo = ZET_FALSE;
            // The source being removed may still be in the owner's list, so it is skipped by its
            // impl. The first other video source takes over, and without one hasVideo stays false.
            for (const ZetRemoteSource *s = sources.begin; s != sources.end; ++s)
                if (s->impl != source->impl && TypeOf(s) == ZET_MEDIA_TYPE_VIDEO) {
                    ZetRemoteSourceHandleAssign(&data->videoSource, s);
                    data->hasVideo = ZET_TRUE;
                    break;
                }
        }
        // The participant-data lock is let go before the vector is destroyed, so the handles in it
        // are not dropped under that lock.
        guard.Release();
        ZetVector_ZetRemoteSourceDestruct(&sources);
    }
    ZetAppRendererSourceBinding *b = DetachBinding(source);
    // Without a binding the source has no mode, window or floating window recorded, so there is
    // nothing left to undo.
    if (b == nullptr)
        return;
    ZetAppRendererFloatingWindow *floating;
    bool hadWindow, fullUpdate;
    {
        // Both locks are needed: the source lists and shareCount belong to the source lock, while
        // pinnedCount is also read under the selection lock alone and so may change only with that
        // lock held.
        ZetMutexGuard sources(&r->sourceLock);
        ZetMutexGuard selection(&r->selectionLock);
        uint32_t mode;
        bool inDynamicList;
        {
            ZetMutexGuard guard(&b->lock);
            // The old state is read first and then reset in the same hold of the lock. A thread
            // that still has a reference to the binding finds it switched off and without windows
            // from here on.
            hadWindow = b->staticWindowIndex < kNoWindow || b->dynamicWindowIndex < kNoWindow;
            mode = b->videoMode;
            inDynamicList = b->inDynamicList != ZET_FALSE;
            floating = b->floatingWindow;
            b->floatingWindow = nullptr;
            b->videoMode = ZET_APP_RENDERER_VIDEO_OFF;
            b->staticWindowIndex = b->dynamicWindowIndex = kNoWindow;
            b->inDynamicList = ZET_FALSE;
        }
        // A dynamic camera does not ask for a full update: its departure leads only to the recount
        // of preferred participants, and that only if it had a window.
        fullUpdate = type == ZET_MEDIA_TYPE_APPLICATION || mode == ZET_APP_RENDERER_VIDEO_PINNED ||
                     mode == ZET_APP_RENDERER_VIDEO_STATIC;
        if (mode == ZET_APP_RENDERER_VIDEO_PINNED && RemoveFrom(&r->pinnedSources, source)) {
            --r->pinnedCount;
        } else if (mode == ZET_APP_RENDERER_VIDEO_STATIC) {
            RemoveFrom(&r->staticSources, source);
        }
        // A share is in the dynamic list whenever its mode is dynamic, so the mode decides and
        // shareCount follows the removal. A dynamic camera is in the list only while its
        // participant is selected, so for a camera the flag decides.
        if (type == ZET_MEDIA_TYPE_APPLICATION && mode == ZET_APP_RENDERER_VIDEO_DYNAMIC &&
            RemoveFrom(&r->dynamicSources, source))
            --r->shareCount;
        else if (type == ZET_MEDIA_TYPE_VIDEO && inDynamicList)
            RemoveFrom(&r->dynamicSources, source);
    }
    ZetAppRendererSourceBindingRelease(b);
    if (hadWindow) {
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "%s removed from layout", AppRendererEventsNameOf(owner));
        ZetAppRendererCalcNumPreferred(r);
        // A static source's window is left by the update as well, not only a share's or a pinned one's.
        if (fullUpdate)
            ZetAppRendererUpdate(r, ZET_APP_RENDERER_UPDATE_ALL);
    }
    // The floating window was taken out of the binding above, so this thread alone closes it, and
    // it does so after the renderer's locks are released.
    ZetAppRendererFloatingWindowClose_(r, floating);
}

// Moves a camera between the dynamic and the pinned mode; shares and other modes are refused. True
// is returned only for a real change, so pinning a source that is already pinned gives false and
// triggers no update.
ZetBool ZetAppRendererPinVideo(ZetAppRenderer *r, const ZetRemoteSource *source, uint32_t mode) {
    if (r == nullptr || source == nullptr || source->impl == nullptr || TypeOf(source) != ZET_MEDIA_TYPE_VIDEO ||
        (mode != ZET_APP_RENDERER_VIDEO_DYNAMIC && mode != ZET_APP_RENDERER_VIDEO_PINNED))
        return ZET_FALSE;
    ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(source);
    if (b == nullptr)
        return ZET_FALSE;
    bool changed = false, hide = false, select = false;
    uint32_t pinnedBefore, pinnedAfter, limit;
    {
        // The mode changes only under the source lock; the binding's own lock
        // is not held while the lists (and so the sources' locks) change.
        ZetMutexGuard sources(&r->sourceLock);
        ZetMutexGuard selection(&r->selectionLock);
        // The count is noted before and after the change, so that the router is asked for a new
        // number of participants only if the pinned count really moved.
        pinnedBefore = r->pinnedCount;
        limit = r->participantLimit;
        uint32_t from;
        {
            ZetMutexGuard guard(&b->lock);
            from = b->videoMode;
        }
        if (from != mode) {
            changed = true;
            if (from == ZET_APP_RENDERER_VIDEO_DYNAMIC) {
                RemoveFrom(&r->dynamicSources, source);
            } else if (from == ZET_APP_RENDERER_VIDEO_PINNED) {
                const bool was = RemoveFrom(&r->pinnedSources, source);
                if (was)
                    --r->pinnedCount;
                // An unpinned source that the router has also selected stays on screen as a
                // dynamic one. If it was not selected, it has no place left to be shown and is
                // hidden after the locks are released.
                hide = was && !r->pinnedAlsoSelected;
            }
            if (mode == ZET_APP_RENDERER_VIDEO_DYNAMIC) {
                // The participant was selected but ignored because of its pin. With the pin gone
                // it takes its dynamic place, so it no longer counts as ignored.
                if (r->pinnedAlsoSelected) {
                    r->pinnedAlsoSelected = ZET_FALSE;
                    if (r->ignoredPinnedCount > 0)
                        --r->ignoredPinnedCount;
                    AddTo(&r->dynamicSources, source);
                }
            } else if (AddTo(&r->pinnedSources, source)) {
                ++r->pinnedCount;
                select = true;
            }
            ZetMutexGuard guard(&b->lock);
            b->videoMode = mode;
            // The indices belong to the mode that was just left, so neither may survive into the
            // new one.
            b->staticWindowIndex = b->dynamicWindowIndex = kNoWindow;
        }
        pinnedAfter = r->pinnedCount;
    }
    ZetAppRendererSourceBindingRelease(b);
    if (!changed)
        return ZET_FALSE;
    // Hiding and selecting reach into the source, so they wait until both renderer locks are
    // released.
    if (hide)
        ZetRemoteSourceHide(source);
    if (select)
        ZetRemoteSourceSelect(source);
    ZetAppRendererCalcNumPreferred(r);
    ZetAppRendererUpdate(r, ZET_APP_RENDERER_UPDATE_ALL);
    // Each pinned source takes one place from the router's share of the limit. With a limit of 9,
    // going from 1 pinned to 2 lowers the request from 8 to 7.
    if (pinnedAfter != pinnedBefore)
        ZetAppRendererRequestSelected_(r, AppRendererEventsLocalOf(r), int32_t(limit) - int32_t(pinnedAfter));
    return ZET_TRUE;
}

// Returns the floating window that this call opened. Null is therefore also the normal result of a
// successful change to another mode, and of asking for floating when the source already floats, so
// it must not be read as a failure.
ZetAppRendererFloatingWindow *ZetAppRendererSetVideoMode(ZetAppRenderer *r, const ZetRemoteSource *source,
                                                         uint32_t mode) {
    if (r == nullptr || source == nullptr || source->impl == nullptr || mode > ZET_APP_RENDERER_VIDEO_FLOATING)
        return nullptr;
    ZetAppRendererSourceBinding *b = ZetAppRendererGetSourceBinding(source);
    if (b == nullptr)
        return nullptr;
    const bool share = TypeOf(source) == ZET_MEDIA_TYPE_APPLICATION;
    ZetAppRendererFloatingWindow *opened = nullptr;
    // The window is opened before the renderer's locks are taken, because opening it calls out of
    // the renderer. The first check only avoids needless work; the binding is checked again below,
    // where the window is stored.
    if (mode == ZET_APP_RENDERER_VIDEO_FLOATING) {
        bool floating;
        {
            ZetMutexGuard guard(&b->lock);
            floating = b->floatingWindow != nullptr;
        }
        if (!floating)
            opened = ZetAppRendererFloatingWindowOpen_(r, source, share ? ZET_TRUE : ZET_FALSE);
    }
    // One variable is enough for both windows that may need closing: a surplus new window exists
    // only when the requested mode is floating, and an old one is taken out only when floating is
    // being left.
    ZetAppRendererFloatingWindow *closed = nullptr;
    bool changed = false, hide = false, show = false;
    {
        ZetMutexGuard sources(&r->sourceLock);
        ZetMutexGuard selection(&r->selectionLock);
        uint32_t from;
        bool inDynamicList;
        {
            ZetMutexGuard guard(&b->lock);
            if (opened != nullptr && b->floatingWindow == nullptr) {
                b->floatingWindow = opened;
            } else if (opened != nullptr) {
                closed = opened; // another thread opened one first
                opened = nullptr;
            }
            from = b->videoMode;
            inDynamicList = b->inDynamicList != ZET_FALSE;
            if (from != mode) {
                b->videoMode = mode;
                if (from == ZET_APP_RENDERER_VIDEO_FLOATING) {
                    closed = b->floatingWindow;
                    b->floatingWindow = nullptr;
                }
                // Window indices from the old mode are dropped along with it. When the mode stays
                // the same they are kept, and no update follows.
                b->staticWindowIndex = b->dynamicWindowIndex = kNoWindow;
            }
        }
        if (from != mode) {
            changed = true;
            // Takes the source out of the list that belonged to the old mode. The counts go down
            // only when an entry was found, so they stay in step with their lists.
            if (from == ZET_APP_RENDERER_VIDEO_PINNED && RemoveFrom(&r->pinnedSources, source))
                --r->pinnedCount;
            else if (from == ZET_APP_RENDERER_VIDEO_STATIC)
                RemoveFrom(&r->staticSources, source);
            else if (from == ZET_APP_RENDERER_VIDEO_DYNAMIC && share && RemoveFrom(&r->dynamicSources, source)) {
                --r->shareCount;
                // The share leaves the current layout at once and does not wait for the update at
                // the end.
                RemoveFrom(&r->layoutSources, source);
            }
            if (mode == ZET_APP_RENDERER_VIDEO_OFF) {
                hide = true;
            } else if (mode == ZET_APP_RENDERER_VIDEO_DYNAMIC) {
                if (share && AddTo(&r->dynamicSources, source))
                    ++r->shareCount;
                // Only a camera is selected again when it becomes dynamic. A share is entered in
                // the dynamic list and counted as docked.
                show = !share;
            } else if (mode == ZET_APP_RENDERER_VIDEO_PINNED) {
                if (AddTo(&r->pinnedSources, source))
                    ++r->pinnedCount;
            } else if (mode == ZET_APP_RENDERER_VIDEO_STATIC) {
                AddTo(&r->staticSources, source);
            }
            // A camera enters or leaves the dynamic list only if its participant is in the
            // router's selection. The flag itself is not changed here, so a camera that is
            // switched off or made static goes back into the list when its mode returns to
            // dynamic.
            if (!share && inDynamicList) {
                if (mode == ZET_APP_RENDERER_VIDEO_DYNAMIC)
                    AddTo(&r->dynamicSources, source);
                else
                    RemoveFrom(&r->dynamicSources, source);
            }
        }
    }
    ZetAppRendererSourceBindingRelease(b);
    // Closing the window and the calls on the source follow after the locks are released, as these
    // too lead out of the renderer.
    ZetAppRendererFloatingWindowClose_(r, closed);
    if (hide)
        ZetRemoteSourceHide(source);
    if (show)
        ZetRemoteSourceSelect(source);
    if (changed) {
        ZetAppRendererCalcNumPreferred(r);
        ZetAppRendererUpdate(r, ZET_APP_RENDERER_UPDATE_ALL);
    }
    return opened;
}

// A negative n hands the choice to the automatic calculation; zero and above set a fixed number.
// Asking for 4 while automatic counts as a change, and asking for 4 a second time does not and
// causes no update.
ZetBool ZetAppRendererSetNumPreferredParticipants(ZetAppRenderer *r, int32_t n) {
    if (r == nullptr)
        return ZET_FALSE;
    bool changed;
    {
        ZetMutexGuard guard(&r->selectionLock);
        const bool automatic = n < 0;
        changed = automatic != (r->autoPreferred != ZET_FALSE) || (!automatic && uint32_t(n) != r->preferredCount);
        r->autoPreferred = automatic ? ZET_TRUE : ZET_FALSE;
        if (!automatic)
            r->preferredCount = uint32_t(n);
    }
    // The calculation stands first in the expression so that it always runs. With the operands
    // swapped, a change already found above would skip it, and the switch to automatic would keep
    // the old number.
    if (n < 0)
        changed = ZetAppRendererCalcNumPreferred(r) || changed;
    if (changed)
        ZetAppRendererUpdate(r, 0x1E);
    return ZET_TRUE;
}

// ---- Lists.

void ZetAppRendererGetApplicationSources(ZetAppRenderer *r, ZetVector_ZetRemoteSource *list) {
    // The caller's list must already be constructed: it is emptied here, and its allocator also
    // serves the temporary lists of participants and sources. Without a call the result is simply
    // empty.
    ZetVector_ZetRemoteSourceClear(list);
    ZetVector_ZetRemoteParticipant participants;
    ZetVector_ZetRemoteParticipantConstructDefault(&participants, list->allocator);
    ZetAppRendererGetRemoteParticipants(r, &participants);
    for (const ZetRemoteParticipant *p = participants.begin; p != participants.end; ++p) {
        ZetVector_ZetRemoteSource sources;
        ZetVector_ZetRemoteSourceConstructDefault(&sources, list->allocator);
        ZetRemoteParticipantGetSources(p->impl, &sources);
        for (const ZetRemoteSource *s = sources.begin; s != sources.end; ++s)
            if (TypeOf(s) == ZET_MEDIA_TYPE_APPLICATION)
                ZetVector_ZetRemoteSourcePushBack(list, s);
        ZetVector_ZetRemoteSourceDestruct(&sources);
    }
    ZetVector_ZetRemoteParticipantDestruct(&participants);
}

void ZetAppRendererGetRemoteParticipants(ZetAppRenderer *r, ZetVector_ZetRemoteParticipant *list) {
    ZetVector_ZetRemoteParticipantClear(list);
    // The pointer is copied out first, so the selection lock is not held while the call fills the
    // list.
    ZetLocalParticipant *lp = AppRendererEventsLocalOf(r);
    if (lp != nullptr)
        ZetLocalParticipantGetRemoteParticipants(lp, list);
}

void ZetAppRendererGetShownParticipants(ZetAppRenderer *r, ZetVector_ZetRemoteParticipant *list) {
    ZetVector_ZetRemoteParticipantClear(list);
    ZetMutexGuard guard(&r->selectionLock);
    // Walks the slots in order of position but leaves out empty ones. An index in the result can
    // therefore be lower than the participant's position in the selection.
    for (uint32_t i = 0; i < r->selectedCount; ++i)
        if (r->selected[i].impl != nullptr)
            ZetVector_ZetRemoteParticipantPushBack(list, &r->selected[i]);
}

// The count behind this covers shares in the dynamic mode only. A share that is pinned, static,
// floating or off does not make a dock.
ZetBool ZetAppRendererHasDock(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->sourceLock);
    return r->shareCount > 0 ? ZET_TRUE : ZET_FALSE;
}

uint32_t ZetAppRendererGetDockCount(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->sourceLock);
    return r->shareCount;
}

ZetBool ZetAppRendererHasFloatingWindow(ZetAppRenderer *r) {
    ZetMutexGuard guard(&r->sourceLock);
    return r->floatingWindowOpen;
}

// ---- Handle helpers.

ZetVector_ZetRemoteParticipant *ZetRemoteHandleListConstruct(ZetAllocator *allocator) {
    // The list structure and its contents come from the same allocator, which the list remembers,
    // so the matching delete function needs only the list. Null is returned when out of memory.
    auto *list = static_cast<ZetVector_ZetRemoteParticipant *>(
        ZetAllocatorAllocate(allocator, sizeof(ZetVector_ZetRemoteParticipant)));
    if (list != nullptr)
        ZetVector_ZetRemoteParticipantConstructDefault(list, allocator);
    return list;
}

ZetVector_ZetRemoteSource *ZetRemoteSourceListConstruct(ZetAllocator *allocator) {
    auto *list =
        static_cast<ZetVector_ZetRemoteSource *>(ZetAllocatorAllocate(allocator, sizeof(ZetVector_ZetRemoteSource)));
    if (list != nullptr)
        ZetVector_ZetRemoteSourceConstructDefault(list, allocator);
    return list;
}

void ZetRemoteParticipantListDelete(ZetVector_ZetRemoteParticipant *list) {
    if (list == nullptr)
        return;
    // The allocator is read out before the destructor runs, because it is still needed to give
    // back the memory of the list itself.
    ZetAllocator *allocator = list->allocator;
    ZetVector_ZetRemoteParticipantDestruct(list);
    ZetAllocatorDeallocate(allocator, list, sizeof(*list));
}

void ZetRemoteSourceListDelete(ZetVector_ZetRemoteSource *list) {
    if (list == nullptr)
        return;
    ZetAllocator *allocator = list->allocator;
    ZetVector_ZetRemoteSourceDestruct(list);
    ZetAllocatorDeallocate(allocator, list, sizeof(*list));
}

uint32_t ZetRemoteParticipantListGetSize(const ZetVector_ZetRemoteParticipant *list) {
    return list != nullptr ? uint32_t(ZetVector_ZetRemoteParticipantSize(list)) : 0;
}

ZetRemoteParticipant *ZetRemoteParticipantListAt(ZetVector_ZetRemoteParticipant *list, uint32_t index) {
    // A null list has size 0, so it and an index past the end both give null through the same
    // test. The returned pointer leads into the list and must not be used once the list changes or
    // is deleted.
    return index < ZetRemoteParticipantListGetSize(list) ? ZetVector_ZetRemoteParticipantAt(list, index) : nullptr;
}

// The URI is not copied: the pointer leads into the participant and is good only as long as the
// participant lives. The caller has to hold a handle meanwhile.
const ZetUri *ZetRemoteParticipantGetUri(const ZetRemoteParticipant *participant) {
    return participant != nullptr && participant->impl != nullptr ? &participant->impl->uri : nullptr;
}

// Never returns null: a missing participant or name gives an empty string, which is why the log
// lines above can pass the result directly to "%s".
const char *ZetRemoteParticipantGetName(const ZetRemoteParticipant *participant) {
    if (participant == nullptr || participant->impl == nullptr)
        return "";
    const char *name = ZetStringCStr(&participant->impl->name);
    return name != nullptr ? name : "";
}

// Points at the handle stored in the source, so it stays valid only while the source does.
const ZetRemoteParticipant *ZetRemoteSourceGetParticipant(const ZetRemoteSource *source) {
    return source != nullptr && source->impl != nullptr ? &source->impl->participant : nullptr;
}

ZetBool ZetRemoteSourceIsApplication(const ZetRemoteSource *source) {
    return source != nullptr && source->impl != nullptr && TypeOf(source) == ZET_MEDIA_TYPE_APPLICATION ? ZET_TRUE
                                                                                                        : ZET_FALSE;
}

// ---- Callback setters.

void ZetAppRendererSetResizeCallback(ZetAppRenderer *r, ZetAppRendererResizeCallback callback) {
    // None of these setters takes a lock, and the handlers test the pointer and then call it in
    // two separate reads. Set the callbacks before the renderer is attached to a call, and do not
    // change them while events can arrive.
    r->resizeCallback = callback;
}
void ZetAppRendererSetParticipantAddedCallback(ZetAppRenderer *r, ZetAppRendererParticipantCallback callback) {
    r->participantAddedCallback = callback;
}
void ZetAppRendererSetParticipantRemovedCallback(ZetAppRenderer *r, ZetAppRendererParticipantCallback callback) {
    r->participantRemovedCallback = callback;
}
void ZetAppRendererSetShareAddedCallback(ZetAppRenderer *r, ZetAppRendererShareAddedCallback callback) {
    r->shareAddedCallback = callback;
}
void ZetAppRendererSetShareRemovedCallback(ZetAppRenderer *r, ZetAppRendererShareRemovedCallback callback) {
    r->shareRemovedCallback = callback;
}
void ZetAppRendererSetRemoteSourceAddedCallback(ZetAppRenderer *r, ZetAppRendererSourceCallback callback) {
    r->remoteSourceAddedCallback = callback;
}
void ZetAppRendererSetRemoteSourceRemovedCallback(ZetAppRenderer *r, ZetAppRendererSourceCallback callback) {
    r->remoteSourceRemovedCallback = callback;
}
void ZetAppRendererSetWindowEventCallback(ZetAppRenderer *r, ZetAppRendererWindowEventCallback callback) {
    r->windowEventCallback = callback;
}

// ---- Call events.

void ZetAppRendererOnJoined_(ZetAppRenderer *r) {
    if (r == nullptr)
        return;
    ZetLocalParticipant *lp;
    uint32_t limit, pinned;
    {
        // The three values are read together under one hold of the lock, so the limit and the
        // pinned count belong to the same moment. The calls below then run without it.
        ZetMutexGuard guard(&r->selectionLock);
        lp = r->localParticipant;
        limit = r->participantLimit;
        pinned = r->pinnedCount;
    }
    if (lp == nullptr)
        return;
    char name[256];
    // The title changes only when the call supplies a name; otherwise the main window keeps the
    // one it has.
    if (r->hasWindows && ZetLocalParticipantGetConferenceName(lp, name, sizeof name))
        ZetWindowSetTitle(&r->mainWindow, name);
    // Pinned sources have places of their own, so the router is asked for the rest: a limit of 9
    // with 2 pinned requests 7.
    ZetAppRendererRequestSelected_(r, lp, int32_t(limit) - int32_t(pinned));
    ZetLocalParticipantSetAudioReceiveMode(lp, 3);
}
