// Remote participants and sources: construction, reference counting, the
// destruction cascade (source, then its participant reference) and the
// source list with its update rule.
#include "client/ZetRemoteParticipant.h"

#include "client/ZetClient.h"
#include "client/ZetLocalParticipant.h"

namespace {

// Builds, shares and tears down the reference-counted records of a remote participant and its
// sources. A new source takes a reference to its participant and the participant's list takes one
// to the source, so the two keep each other alive until the list is emptied. Dropping a last
// reference destroys the record and frees it with the allocator stored in it; a dying source then
// releases its participant, which may follow. Requests on a source go through the local
// participant and give ZET_FALSE without one. Updating the list matches descriptions to sources by
// id.
const char *NameText(const ZetRemoteParticipantImpl *participant) {
    return participant->name.chars != nullptr ? participant->name.chars : "";
}

// A new source from the participant's allocator, appended to every list in
// `to` (one reference each); the construction reference is dropped. The lists
// have room already, so only building the source can fail.
template <size_t N>
bool AppendNewSource(ZetRemoteParticipantImpl *participant, const ZetSource *description,
                     ZetVector_ZetRemoteSource *const (&to)[N]) {
    ZetRemoteSource source;
    if (ZetRemoteSourceConstruct(&source, description, participant, participant->allocator) == nullptr)
        return false;
    // The count starts at 1 and each list adds one: a source put in two lists reaches 3, and the
    // release below leaves 2. With one list it ends at 1.
    for (ZetVector_ZetRemoteSource *list : to)
        ZetVector_ZetRemoteSourcePushBack(list, &source);
    ZetRemoteSourceImplRemoveReference(source.impl);
    return true;
}

// Reserve takes a total, not an increase, so the current size is added: 3 entries and 2 more ask
// for 5.
bool MakeRoom(ZetVector_ZetRemoteSource *v, ZetSizeT more) {
    return ZetVector_ZetRemoteSourceReserve(v, ZetVector_ZetRemoteSourceSize(v) + more) != ZET_FALSE;
}

} // namespace

// ---- Remote sources.

ZetRemoteSourceImpl *ZetRemoteSourceImplConstruct(ZetRemoteSourceImpl *source, const ZetSource *description,
                                                  ZetRemoteParticipantImpl *participant, ZetAllocator *allocator) {
    if (ZetMutexConstruct(&source->lock) == nullptr)
        return nullptr;
    if (ZetSourceConstructCopy(&source->source, description) == nullptr) {
        ZetMutexDestruct(&source->lock);
        return nullptr;
    }
    source->participant.impl = participant;
    // Taken only after the steps that can fail, so a failed construction has no participant
    // reference to give back.
    ZetRemoteParticipantImplAddReference(participant);
    source->appData = nullptr;
    source->refs = 1;
    source->allocator = allocator;
    ZET_LOG_INFO(gZetClientLogCategory, "Created remote source %u", source->source.id);
    return source;
}

void ZetRemoteSourceImplDestruct(ZetRemoteSourceImpl *source) {
    ZET_LOG_INFO(gZetClientLogCategory, "Destroying remote source %u", source->source.id);
    // The callback must run before the participant reference is dropped: it is handed the
    // participant handle inside this dying record, and the drop may free the participant it names.
    ZetLocalParticipant *local = source->participant.impl->localParticipant;
    if (local != nullptr && local->callbacks.sourceDestroyed != nullptr)
        local->callbacks.sourceDestroyed(local, &source->participant, source->appData, local->userData);
    ZetRemoteParticipantImplRemoveReference(source->participant.impl);
    source->participant.impl = nullptr;
    ZetSourceDestruct(&source->source);
    ZetMutexDestruct(&source->lock);
}

void ZetRemoteSourceImplAddReference(ZetRemoteSourceImpl *source) {
    ZetMutexGuard guard(&source->lock);
    ++source->refs;
    ZET_LOG_DEBUG(gZetClientLogCategory, "Remote source %u refs = %d (+)", source->source.id, source->refs);
}

void ZetRemoteSourceImplRemoveReference(ZetRemoteSourceImpl *source) {
    int32_t refs;
    {
        ZetMutexGuard guard(&source->lock);
        // The new count is kept in a local, because once the lock is left another thread may
        // change refs or free the record.
        refs = --source->refs;
        ZET_LOG_DEBUG(gZetClientLogCategory, "Remote source %u refs = %d (-)", source->source.id, refs);
    }
    if (refs != 0)
        return;
    // The allocator is read out before the record is destroyed. Destruction waits until the guard
    // is gone, since it destroys the very mutex the guard has to unlock.
    ZetAllocator *allocator = source->allocator;
    ZetRemoteSourceImplDestruct(source);
    ZetAllocatorDeallocate(allocator, source, sizeof *source);
}

ZetBool ZetRemoteSourceImplSetSource(ZetRemoteSourceImpl *source, const ZetSource *description) {
    // Copied outside the lock, so a failed copy leaves the old description whole.
    ZetSource fresh;
    if (ZetSourceConstructCopy(&fresh, description) == nullptr)
        return ZET_FALSE;
    {
        ZetMutexGuard guard(&source->lock);
        ZetSourceSwap(&source->source, &fresh);
    }
    // After the swap fresh holds the old description, so this frees the old one, outside the lock.
    ZetSourceDestruct(&fresh);
    return ZET_TRUE;
}

ZetRemoteSource *ZetRemoteSourceConstruct(ZetRemoteSource *handle, const ZetSource *description,
                                          ZetRemoteParticipantImpl *participant, ZetAllocator *allocator) {
    auto *source = static_cast<ZetRemoteSourceImpl *>(ZetAllocatorAllocate(allocator, sizeof(ZetRemoteSourceImpl)));
    if (source == nullptr)
        return nullptr;
    if (ZetRemoteSourceImplConstruct(source, description, participant, allocator) == nullptr) {
        ZetAllocatorDeallocate(allocator, source, sizeof *source);
        return nullptr;
    }
    // The handle takes over the construction reference, so none is added. On failure the handle is
    // left as it was.
    handle->impl = source;
    return handle;
}

// The pointer is borrowed: no reference is added, and it is null when the participant was built
// without a local one.
ZetLocalParticipant *ZetRemoteSourceGetLocalParticipant(const ZetRemoteSource *source) {
    return source->impl->participant.impl->localParticipant;
}

namespace {

// SetSource swaps the whole description under this lock, so the id is read under it too. The lock
// is released on return, before the media session call that uses the id begins.
uint32_t IdOf(const ZetRemoteSource *source) {
    ZetMutexGuard guard(&source->impl->lock);
    return source->impl->source.id;
}

} // namespace

ZetBool ZetRemoteSourceShow(const ZetRemoteSource *source, const ZetShowParams *params) {
    ZetLocalParticipant *local = ZetRemoteSourceGetLocalParticipant(source);
    return local != nullptr ? ZetLocalParticipantShowRemoteSource(local, source, params) : ZET_FALSE;
}

ZetBool ZetRemoteSourceSelect(const ZetRemoteSource *source) {
    ZetLocalParticipant *local = ZetRemoteSourceGetLocalParticipant(source);
    return local != nullptr ? ZetLocalParticipantSelectRemoteSource(local, source) : ZET_FALSE;
}

ZetBool ZetRemoteSourceHide(const ZetRemoteSource *source) {
    ZetLocalParticipant *local = ZetRemoteSourceGetLocalParticipant(source);
    return local != nullptr ? ZetLocalParticipantHideRemoteSource(local, source) : ZET_FALSE;
}

ZetBool ZetRemoteSourceGetStatistics(const ZetRemoteSource *source, ZetClientReceiverStatistics *statistics) {
    ZetLocalParticipant *local = ZetRemoteSourceGetLocalParticipant(source);
    return local != nullptr
               ? ZetClientMediaSessionGetRemoteSourceStatistics(&local->mediaSession, IdOf(source), statistics)
               : ZET_FALSE;
}

ZetBool ZetRemoteSourceGetCurrentCodec(const ZetRemoteSource *source, ZetMedia *format) {
    ZetLocalParticipant *local = ZetRemoteSourceGetLocalParticipant(source);
    return local != nullptr ? ZetClientMediaSessionGetRemoteSourceFormat(&local->mediaSession, IdOf(source), format)
                            : ZET_FALSE;
}

ZetBool ZetRemoteSourceDecoderControl(const ZetRemoteSource *source, int32_t value) {
    ZetLocalParticipant *local = ZetRemoteSourceGetLocalParticipant(source);
    return local != nullptr
               ? ZetClientMediaSessionSetRemoteSourceDecoderOption(&local->mediaSession, IdOf(source), value)
               : ZET_FALSE;
}

// ---- Remote participants.

ZetRemoteParticipantImpl *ZetRemoteParticipantImplConstruct(ZetRemoteParticipantImpl *participant, const char *name,
                                                            const ZetUri *uri, const ZetVector_ZetSource *sources,
                                                            ZetClientConference *conference,
                                                            ZetLocalParticipant *localParticipant,
                                                            ZetAllocator *allocator) {
    if (ZetMutexConstruct(&participant->lock) == nullptr)
        return nullptr;
    // From here on, each failure undoes the finished steps in reverse, so the caller has only the
    // raw memory to free.
    if (ZetStringConstructCStr(&participant->name, name != nullptr ? name : "", allocator) == nullptr) {
        ZetMutexDestruct(&participant->lock);
        return nullptr;
    }
    if (ZetUriConstructCopy(&participant->uri, uri) == nullptr) {
        ZetStringDestruct(&participant->name);
        ZetMutexDestruct(&participant->lock);
        return nullptr;
    }
    ZetVector_ZetRemoteSourceConstructDefault(&participant->sources, allocator);
    participant->selectedSlot = ZET_REMOTE_PARTICIPANT_NOT_SELECTED;
    participant->isLocal =
        localParticipant != nullptr ? ZetLocalParticipantIsLocalAddress(localParticipant, uri) : ZET_FALSE;
    participant->appData = nullptr;
    // Lock, name, count and allocator must all be set before the sources are built: each new
    // source adds a reference here, which locks, increments and logs the name. Three sources leave
    // refs at 1 + 3 = 4.
    participant->refs = 1;
    // This pointer and the local participant's are stored without taking a reference here, so both
    // must outlive their use through this record.
    participant->conference = conference;
    participant->localParticipant = localParticipant;
    participant->allocator = allocator;
    // Room first: a source then fails only in its own construction and is left out.
    ZetSizeT count = sources != nullptr ? ZetVector_ZetSourceSize(sources) : 0;
    // When the room cannot be had, the participant is still built, with an empty source list.
    if (MakeRoom(&participant->sources, count)) {
        ZetVector_ZetRemoteSource *const to[] = {&participant->sources};
        for (ZetSizeT i = 0; i < count; ++i)
            AppendNewSource(participant, ZetVector_ZetSourceAt(sources, i), to);
    }
    ZET_LOG_INFO(gZetClientLogCategory, "Created remote participant %s", NameText(participant));
    return participant;
}

void ZetRemoteParticipantImplDestruct(ZetRemoteParticipantImpl *participant) {
    ZET_LOG_INFO(gZetClientLogCategory, "Destroying remote participant %s", NameText(participant));
    // A source built for this participant holds a reference to it, so the count can reach zero
    // only after such sources are gone.
    ZetVector_ZetRemoteSourceDestruct(&participant->sources);
    ZetUriDestruct(&participant->uri);
    ZetStringDestruct(&participant->name);
    ZetMutexDestruct(&participant->lock);
}

void ZetRemoteParticipantImplAddReference(ZetRemoteParticipantImpl *participant) {
    ZetMutexGuard guard(&participant->lock);
    ++participant->refs;
    ZET_LOG_DEBUG(gZetClientLogCategory, "Participant %s refs = %d (+)", NameText(participant), participant->refs);
}

void ZetRemoteParticipantImplRemoveReference(ZetRemoteParticipantImpl *participant) {
    int32_t refs;
    {
        ZetMutexGuard guard(&participant->lock);
        refs = --participant->refs;
        ZET_LOG_DEBUG(gZetClientLogCategory, "Participant %s refs = %d (-)", NameText(participant), refs);
    }
    if (refs != 0)
        return;
    // Same order as for a source: save the allocator, destroy after the lock is left, then free.
    ZetAllocator *allocator = participant->allocator;
    ZetRemoteParticipantImplDestruct(participant);
    ZetAllocatorDeallocate(allocator, participant, sizeof *participant);
}

ZetRemoteParticipant *ZetRemoteParticipantConstruct(ZetRemoteParticipant *handle, const char *name, const ZetUri *uri,
                                                    const ZetVector_ZetSource *sources,
                                                    ZetClientConference *conference,
                                                    ZetLocalParticipant *localParticipant, ZetAllocator *allocator) {
    auto *participant =
        static_cast<ZetRemoteParticipantImpl *>(ZetAllocatorAllocate(allocator, sizeof(ZetRemoteParticipantImpl)));
    if (participant == nullptr)
        return nullptr;
    if (ZetRemoteParticipantImplConstruct(participant, name, uri, sources, conference, localParticipant,
                                          allocator) == nullptr) {
        ZetAllocatorDeallocate(allocator, participant, sizeof *participant);
        return nullptr;
    }
    handle->impl = participant;
    return handle;
}

ZetRemoteParticipant *ZetRemoteParticipantConstructFromImpl(ZetRemoteParticipant *handle,
                                                            ZetRemoteParticipantImpl *participant) {
    handle->impl = participant;
    // This handle shares an existing record, so it needs a reference of its own;
    // ZetRemoteParticipantConstruct instead hands over the construction reference.
    ZetRemoteParticipantImplAddReference(participant);
    return handle;
}

// ---- The source list.

ZetBool ZetRemoteParticipantGetSources(ZetRemoteParticipantImpl *participant, ZetVector_ZetRemoteSource *out) {
    ZetMutexGuard guard(&participant->lock);
    // Room for the whole list is taken first, so no append can stop half way and leave out with
    // part of it.
    if (!MakeRoom(out, ZetVector_ZetRemoteSourceSize(&participant->sources)))
        return ZET_FALSE;
    for (const ZetRemoteSource *s = participant->sources.begin; s != participant->sources.end; ++s)
        ZetVector_ZetRemoteSourcePushBack(out, s);
    return ZET_TRUE;
}

ZetBool ZetRemoteParticipantTakeSources(ZetRemoteParticipantImpl *participant, ZetVector_ZetRemoteSource *out) {
    ZetMutexGuard guard(&participant->lock);
    // GetSources locks the same mutex again on this thread, so this nesting relies on the lock
    // being recursive. UpdateSources adds one more level by calling here with the lock held.
    if (!ZetRemoteParticipantGetSources(participant, out))
        return ZET_FALSE;
    // out already has its own reference to each source, so clearing cannot drop a last one and no
    // sourceDestroyed callback runs from here.
    ZetVector_ZetRemoteSourceClear(&participant->sources);
    return ZET_TRUE;
}

ZetBool ZetRemoteParticipantAddSource(ZetRemoteParticipantImpl *participant, const ZetRemoteSource *source) {
    ZetMutexGuard guard(&participant->lock);
    return ZetVector_ZetRemoteSourcePushBack(&participant->sources, source);
}

ZetBool ZetRemoteParticipantUpdateSources(ZetRemoteParticipantImpl *participant,
                                          const ZetVector_ZetSource *descriptions, ZetVector_ZetRemoteSource *added,
                                          ZetVector_ZetRemoteSource *removed, ZetVector_ZetRemoteSource *updated) {
    ZetMutexGuard guard(&participant->lock);
    const ZetSizeT count = ZetVector_ZetSourceSize(descriptions);
    // All room is taken before anything moves: past this point only the
    // sources and descriptions themselves can fail to be made.
    if (!MakeRoom(removed, ZetVector_ZetRemoteSourceSize(&participant->sources)) || !MakeRoom(added, count) ||
        !MakeRoom(updated, count) || !ZetVector_ZetRemoteSourceReserve(&participant->sources, count))
        return ZET_FALSE;
    // Entries that removed held before the call must not be matched, so the search starts after
    // them. With 2 old entries and sources 5 and 6, it starts at index 2; descriptions 6 and 7
    // then leave 5 in removed, 6 in updated and 7 in added.
    const ZetSizeT earlier = ZetVector_ZetRemoteSourceSize(removed);
    // The result needs no check, as the room is already reserved. This empties the participant's
    // list, which is why count alone was reserved for it; that relies on Clear keeping the
    // capacity.
    ZetRemoteParticipantTakeSources(participant, removed);
    bool complete = true;
    for (ZetSizeT i = 0; i < count; ++i) {
        const ZetSource *description = ZetVector_ZetSourceAt(descriptions, i);
        ZetRemoteSource *found = removed->begin + earlier;
        while (found != removed->end && found->impl->source.id != description->id)
            ++found;
        if (found == removed->end) {
            ZetVector_ZetRemoteSource *const to[] = {added, &participant->sources};
            // The call stands left of && so that it runs even after an earlier failure; the other
            // way round, one failed source would keep the later ones from being built.
            complete = AppendNewSource(participant, description, to) && complete;
            continue;
        }
        // A failed copy clears complete, but the source keeps its old description and still goes
        // to updated and back into the list.
        complete = ZetRemoteSourceImplSetSource(found->impl, description) && complete;
        ZetVector_ZetRemoteSourcePushBack(updated, found);
        ZetVector_ZetRemoteSourcePushBack(&participant->sources, found);
        // Comes last because found points into removed. By now updated and the participant's list
        // hold their own references, so dropping this one cannot destroy the source.
        ZetVector_ZetRemoteSourceErase(removed, found);
    }
    return complete ? ZET_TRUE : ZET_FALSE;
}
