// The client conference. `lock` guards the state, the participant map, both
// selection lists and the update queue; every notification and recomputation
// builds one update under it. Updates go out under `deliveryLock` only, one at
// a time, by the thread that found nobody delivering; the membership is called
// outside both locks on a reference taken under `lock`.
#include "client/ZetClientConference.h"

#include <atomic>
#include <cstddef>

#include "Os/ZetCString.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetLocalParticipantInternal.h"

namespace {

// Atomic because conferences read it under their own separate locks, so no one lock covers it.
// AddEntry tests it when a new participant arrives; lowering it puts nobody out who is already in
// a map.
std::atomic<uint32_t> gMaxParticipants{1024};

constexpr uint32_t kNotSelected = ZET_REMOTE_PARTICIPANT_NOT_SELECTED;

enum ChangeKind : uint32_t { kAdded = 0, kRemoved = 1, kUpdated = 2 };
// An update carries at most one of these results. It picks the handler that runs after the
// update's participant changes have gone out.
enum ResultKind : uint32_t { kNoResult = 0, kJoinResult = 1, kLeftResult = 2, kTerminatedResult = 3 };

// Generic data from the focus: delivered in its place among the updates, so
// that its handler too runs one at a time and never after stop.
struct GenericData {
    ZetString texts[4]; // source, destination, name, content
    // The copy of a null destination is an empty string, so this flag is what lets delivery hand
    // the handler null again and tell it apart from a destination that was really empty.
    bool toEveryone;    // no destination given
};

// What one event did to one participant. The reference and the source lists belong to the record,
// so delivery can still use them after the map has let the participant go. For a removal,
// `removed` takes over the participant's whole source list.
struct ChangeRecord {
    ZetRemoteParticipant participant; // one reference
    uint32_t kind;
    ZetVector_ZetRemoteSource added, removed, updated;
};

// One delivery unit.
struct Update {
    ZetAllocator *allocator;
    ZetVector_ZetVoidPtr changes; // ChangeRecord pointers
    // This and the two slot vectors run in parallel: index i in all three describes one slot
    // change. AddSelection keeps their lengths equal, and delivery passes their starts with a
    // single count.
    ZetVector_ZetRemoteParticipant selected; // selection entries: participant, old slot, new slot
    ZetVector_ZetUint32 oldSlots;
    ZetVector_ZetUint32 newSlots;
    // How many participants hold a slot after the recomputation, not how many changes are listed:
    // if A and B swap slots there are two changes and a count of 2, and if A then leaves its slot
    // and B stays put there is one change and a count of 1.
    uint32_t selectedCount;
    uint32_t resultKind;
    uint32_t resultValue;
    GenericData *data; // or null
};

// Works back from the embedded listener to the conference around it, so it may be given only the
// `membershipListener` field of a ZetClientConference, which is what start passes when it creates
// the membership.
ZetClientConference *ClientConferenceFromListener(ZetCmcpMembershipListener *listener) {
    return reinterpret_cast<ZetClientConference *>(reinterpret_cast<char *>(listener) -
                                                   offsetof(ZetClientConference, membershipListener));
}

void DropParticipant(ZetRemoteParticipant *participant) { ZetRemoteParticipantImplRemoveReference(participant->impl); }

Update *UpdateCreate(ZetAllocator *allocator) {
    auto *u = static_cast<Update *>(ZetAllocatorAllocate(allocator, sizeof(Update)));
    if (u == nullptr) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory for a conference update");
        return nullptr;
    }
    u->allocator = allocator;
    ZetVector_ZetVoidPtrConstructDefault(&u->changes, allocator);
    ZetVector_ZetRemoteParticipantConstructDefault(&u->selected, allocator);
    ZetVector_ZetUint32ConstructDefault(&u->oldSlots, allocator);
    ZetVector_ZetUint32ConstructDefault(&u->newSlots, allocator);
    u->selectedCount = 0;
    u->resultKind = kNoResult;
    u->resultValue = 0;
    u->data = nullptr;
    return u;
}

// `built` is how many texts, counted from the front, have been constructed; only those are
// destructed. If the third text fails, built is 2 and texts 1 and 0 go before the block is freed.
void GenericDataDestroy(ZetAllocator *allocator, GenericData *d, int built) {
    while (built > 0)
        ZetStringDestruct(&d->texts[--built]);
    ZetAllocatorDeallocate(allocator, d, sizeof *d);
}

// Copies of the four texts (a null one as empty), or null.
GenericData *GenericDataCreate(ZetAllocator *allocator, const char *const (&texts)[4]) {
    auto *d = static_cast<GenericData *>(ZetAllocatorAllocate(allocator, sizeof(GenericData)));
    if (d == nullptr)
        return nullptr;
    for (int i = 0; i < 4; ++i)
        if (ZetStringConstructCStr(&d->texts[i], texts[i] != nullptr ? texts[i] : "", allocator) == nullptr) {
            // i is the index of the text that failed and so also the number of texts built before
            // it.
            GenericDataDestroy(allocator, d, i);
            return nullptr;
        }
    // Tests the caller's pointer, since the copy can no longer tell null from empty.
    d->toEveryone = texts[1] == nullptr;
    return d;
}

// Undoes AddChange in reverse order: the source lists first, then the record's own reference to
// the participant, then the memory.
void ChangeDestroy(ZetAllocator *allocator, ChangeRecord *r) {
    ZetVector_ZetRemoteSourceDestruct(&r->updated);
    ZetVector_ZetRemoteSourceDestruct(&r->removed);
    ZetVector_ZetRemoteSourceDestruct(&r->added);
    DropParticipant(&r->participant);
    ZetAllocatorDeallocate(allocator, r, sizeof *r);
}

// Ends an update wherever it stops: delivered, refused by its builder, not queued for want of
// memory, or left over at destruction. The vector holds bare pointers, so the change records have
// to be destroyed by hand before it goes.
void UpdateDestroy(Update *u) {
    for (ZetVoidPtr *c = u->changes.begin; c != u->changes.end; ++c)
        ChangeDestroy(u->allocator, static_cast<ChangeRecord *>(*c));
    ZetVector_ZetVoidPtrDestruct(&u->changes);
    ZetVector_ZetRemoteParticipantDestruct(&u->selected);
    ZetVector_ZetUint32Destruct(&u->oldSlots);
    ZetVector_ZetUint32Destruct(&u->newSlots);
    if (u->data != nullptr)
        GenericDataDestroy(u->allocator, u->data, 4);
    ZetAllocatorDeallocate(u->allocator, u, sizeof *u);
}

// A record of kind for participant appended to u (with its own reference), or null.
ChangeRecord *AddChange(Update *u, const ZetRemoteParticipant *participant, uint32_t kind) {
    // Callers go on when this gives null: the participant is still added or removed in the
    // conference, and just the notification is lost.
    auto *r = static_cast<ChangeRecord *>(ZetAllocatorAllocate(u->allocator, sizeof(ChangeRecord)));
    if (r == nullptr)
        return nullptr;
    // The record needs a reference of its own, because the map entry is often erased before the
    // update is delivered.
    ZetRemoteParticipantConstructFromImpl(&r->participant, participant->impl);
    r->kind = kind;
    ZetVector_ZetRemoteSourceConstructDefault(&r->added, u->allocator);
    ZetVector_ZetRemoteSourceConstructDefault(&r->removed, u->allocator);
    ZetVector_ZetRemoteSourceConstructDefault(&r->updated, u->allocator);
    ZetVoidPtr item = r;
    if (!ZetVector_ZetVoidPtrPushBack(&u->changes, &item)) {
        // The record is in no list yet, so it must be freed here; this also gives back the
        // reference taken above.
        ChangeDestroy(u->allocator, r);
        return nullptr;
    }
    return r;
}

// Adds one entry to all three parallel vectors or to none. When a later push fails, the earlier
// ones are popped again; otherwise the next change would pair a participant with another one's
// slots.
void AddSelection(Update *u, ZetRemoteParticipant *participant, uint32_t oldSlot, uint32_t newSlot) {
    if (!ZetVector_ZetRemoteParticipantPushBack(&u->selected, participant)) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory for a selection change");
    } else if (!ZetVector_ZetUint32PushBack(&u->oldSlots, &oldSlot)) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory for a selection change");
        ZetVector_ZetRemoteParticipantPopBack(&u->selected);
    } else if (!ZetVector_ZetUint32PushBack(&u->newSlots, &newSlot)) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory for a selection change");
        ZetVector_ZetRemoteParticipantPopBack(&u->selected);
        ZetVector_ZetUint32PopBack(&u->oldSlots);
    }
}

const char *ClientConferenceNameOf(const ZetRemoteParticipant *participant) {
    return ZetStringCStr(&participant->impl->name);
}

// ---- Under the lock.

// Rebuilds the user-selected list from selectionOrder, N and the policy, noting every slot change in u.
void RecomputeSelected(ZetClientConference *c, Update *u) {
    // The slot numbers inside the participants and the `userSelected` list have to change
    // together, so the whole recomputation runs under one hold of the lock.
    ZET_ASSERT_LOCKED(&c->lock);
    ZET_LOG_DEBUG(gZetClientLogCategory, "ZetClientConferenceUpdateUserSelectedList");
    ZetVector_ZetRemoteParticipant next;
    ZetVector_ZetRemoteParticipantConstructDefault(&next, c->allocator);
    // The size of the whole order, the local participant included. Policy 2 uses it to keep the
    // self view only while it stands alone: for an order of just the local one the size is 1 and
    // it gets slot 0; with B added the size is 2, the local one is skipped and B gets slot 0.
    const ZetSizeT orderSize = ZetVector_ZetRemoteParticipantSize(&c->selectionOrder);
    // A skipped local participant uses up no slot, as the limit is compared with what has been
    // taken so far. With numSelected 0 the loop takes nobody.
    for (ZetRemoteParticipant *s = c->selectionOrder.begin;
         s != c->selectionOrder.end && ZetVector_ZetRemoteParticipantSize(&next) < c->numSelected; ++s) {
        if (s->impl->isLocal &&
            (c->selfViewLoopbackPolicy == 1 || (c->selfViewLoopbackPolicy == 2 && orderSize != 1)))
            continue;
        if (!ZetVector_ZetRemoteParticipantPushBack(&next, s))
            ZET_LOG_ERROR(gZetClientLogCategory, "No memory for the selected list");
    }
    u->selectedCount = 0;
    // Indexed by old slot: true means the holder of that slot is also in the new list. The
    // selection order is built from at most ZET_CONFERENCE_MAX_SELECTED URIs, so the old list has
    // no index beyond this array.
    bool kept[ZET_CONFERENCE_MAX_SELECTED] = {};
    uint32_t i = 0;
    for (ZetRemoteParticipant *s = next.begin; s != next.end; ++s, ++i) {
        // Has to be read before the new slot is written below, since the participant itself is the
        // only record of where it stood. Example: old list A, B, C and new list C, A. C moves from
        // 2 to 0 and A from 0 to 1, which marks kept[2] and kept[0]; B at index 1 stays unmarked
        // and is released by the second loop. That makes three changes and a count of 2.
        const uint32_t old = s->impl->selectedSlot;
        if (old == kNotSelected) {
            AddSelection(u, s, kNotSelected, i);
        } else {
            if (old != i)
                AddSelection(u, s, old, i);
            // A participant that keeps its slot is marked too, although no change is listed for
            // it; without the mark the second loop would report it as dropped.
            if (old < ZET_CONFERENCE_MAX_SELECTED)
                kept[old] = true;
        }
        s->impl->selectedSlot = i;
        ZET_LOG_INFO(gZetClientLogCategory, "%s is selected. Generation = %d", ClientConferenceNameOf(s),
                     static_cast<int>(i));
        ++u->selectedCount;
    }
    i = 0;
    // Walks the old list, where the position is the old slot, and clears whoever the first loop
    // did not mark.
    for (ZetRemoteParticipant *s = c->userSelected.begin; s != c->userSelected.end; ++s, ++i) {
        if (kept[i])
            continue;
        AddSelection(u, s, i, kNotSelected);
        s->impl->selectedSlot = kNotSelected;
        ZET_LOG_INFO(gZetClientLogCategory, "%s is no longer selected.", ClientConferenceNameOf(s));
    }
    // After the swap `next` holds the old list, so destructing it lets go of the previous
    // selection. Participants that lost a slot stay reachable for delivery through the entries in
    // u.
    ZetVector_ZetRemoteParticipantSwap(&c->userSelected, &next);
    ZetVector_ZetRemoteParticipantDestruct(&next);
}

// A removed record whose removed sources are all of the participant's; out of selectionOrder.
// Returns whether it held a slot.
bool RemoveParticipant(ZetClientConference *c, Update *u, ZetRemoteParticipant *participant) {
    ChangeRecord *r = AddChange(u, participant, kRemoved);
    // The sources are taken, not copied: this empties the participant's own list, whose sources
    // hold the participant, and gives delivery each one to unregister.
    if (r != nullptr)
        ZetRemoteParticipantTakeSources(participant->impl, &r->removed);
    for (ZetRemoteParticipant *s = c->selectionOrder.begin; s != c->selectionOrder.end; ++s)
        if (s->impl == participant->impl) {
            // The erase moves the elements behind s, so the loop must not go on with it.
            ZetVector_ZetRemoteParticipantErase(&c->selectionOrder, s);
            break;
        }
    // The slot is left as it is. The caller gathers this answer over several removals and
    // recomputes once, and that recomputation reports and clears the slot.
    return participant->impl->selectedSlot != kNotSelected;
}

// Used when leaving, stopping or being terminated. RemoveParticipant leaves the map alone, so it
// can be walked here and cleared afterwards. Recomputing from the emptied order then reports each
// held slot as given up, with a count of 0.
void RemoveEveryone(ZetClientConference *c, Update *u) {
    for (auto *n = ZetUnordered_ZetUri__ZetRemoteParticipantBegin(&c->participants);
         n != ZetUnordered_ZetUri__ZetRemoteParticipantEnd(&c->participants); n = n->next)
        RemoveParticipant(c, u, &n->value.second);
    ZetUnordered_ZetUri__ZetRemoteParticipantClear(&c->participants);
    ZetVector_ZetRemoteParticipantClear(&c->selectionOrder);
    RecomputeSelected(c, u);
}

// Into the map (unless the URI is there): an added record with every source.
void AddEntry(ZetClientConference *c, Update *u, const ZetCmcpRosterEntry *entry) {
    // Also covers an entry that the focus lists twice: the first one puts the URI into the map and
    // the second finds it here and does nothing.
    if (ZetUnordered_ZetUri__ZetRemoteParticipantFind(&c->participants, &entry->uri) !=
        ZetUnordered_ZetUri__ZetRemoteParticipantEnd(&c->participants))
        return;
    // The focus's list is outside input: it must not grow our memory without end.
    if (ZetUnordered_ZetUri__ZetRemoteParticipantSize(&c->participants) >= gMaxParticipants.load()) {
        // One warning per conference, however many entries are left out, so a long list cannot
        // flood the log.
        if (!c->capWarned)
            ZET_LOG_WARNING(gZetClientLogCategory, "Leaving out conference participants beyond %u",
                            gMaxParticipants.load());
        c->capWarned = ZET_TRUE;
        return;
    }
    ZetPair_ZetUri__ZetRemoteParticipant pair;
    if (ZetRemoteParticipantConstruct(&pair.second, ZetStringCStr(&entry->displayText), &entry->uri, &entry->sources,
                                      c, c->localParticipant, c->allocator) == nullptr) {
        ZET_LOG_ERROR(gZetClientLogCategory, "Skipping a conference participant that cannot be built");
        return;
    }
    pair.first = entry->uri;
    // The URI was found absent above under the same lock, so a refused insertion here means the
    // map could not take the entry.
    const auto inserted = ZetUnordered_ZetUri__ZetRemoteParticipantInsert(&c->participants, &pair);
    if (inserted.inserted) {
        // If no record can be made the participant stays in the map, without an added
        // notification. The sources are copied here, as the participant goes on using its own
        // list.
        if (ChangeRecord *r = AddChange(u, &pair.second, kAdded))
            ZetRemoteParticipantGetSources(pair.second.impl, &r->added);
    } else {
        // Its sources hold it: only emptying the list lets it go.
        ZetVector_ZetRemoteSource sources;
        ZetVector_ZetRemoteSourceConstructDefault(&sources, c->allocator);
        ZetRemoteParticipantTakeSources(pair.second.impl, &sources);
        ZetVector_ZetRemoteSourceDestruct(&sources);
    }
    // Gives back the reference from the construction above, in both outcomes; after a successful
    // insertion the map's own remains.
    DropParticipant(&pair.second);
}

// Makes an updated record even when no source differs, so the participant's updated handler still
// runs. The record's lists receive the differences, which is why the sources are not followed when
// there is no record.
void UpdateEntry(Update *u, ZetRemoteParticipant *participant, const ZetCmcpRosterEntry *entry) {
    ChangeRecord *r = AddChange(u, participant, kUpdated);
    if (r != nullptr &&
        !ZetRemoteParticipantUpdateSources(participant->impl, &entry->sources, &r->added, &r->removed, &r->updated))
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory to follow a participant's sources");
}

// Takes a full list. The present map is swapped into `old`, entries named in the list move back
// one by one, and what remains in `old` has left. With A and B present and a list of B and C: B is
// updated and moved, C is added, A is removed.
void ReconcileAll(ZetClientConference *c, Update *u, const ZetVector_ZetCmcpRosterEntry *entries) {
    ZetUnordered_ZetUri__ZetRemoteParticipant old;
    if (ZetUnordered_ZetUri__ZetRemoteParticipantConstruct(&old, ZetUriHash, 0, c->allocator, c->allocator) ==
            nullptr ||
        !ZetUnordered_ZetUri__ZetRemoteParticipantSwap(&old, &c->participants)) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory to take the participant list");
        return;
    }
    for (const ZetCmcpRosterEntry *e = entries->begin; e != entries->end; ++e) {
        auto *n = ZetUnordered_ZetUri__ZetRemoteParticipantFind(&old, &e->uri);
        if (n == ZetUnordered_ZetUri__ZetRemoteParticipantEnd(&old)) {
            // The limit is measured against the map as refilled so far. Participants moved over
            // from `old` do not pass through AddEntry and are kept whatever the limit.
            AddEntry(c, u, e);
            continue;
        }
        UpdateEntry(u, &n->value.second, e);
        // A refused insertion alone does not tell a URI already present from lack of memory; the
        // second lookup does, and only a URI that is missing is logged.
        if (!ZetUnordered_ZetUri__ZetRemoteParticipantInsert(&c->participants, &n->value).inserted &&
            ZetUnordered_ZetUri__ZetRemoteParticipantFind(&c->participants, &e->uri) ==
                ZetUnordered_ZetUri__ZetRemoteParticipantEnd(&c->participants))
            ZET_LOG_ERROR(gZetClientLogCategory, "No memory to keep a participant");
        // Must come after the insertion, which reads the pair inside this node. Whatever is still
        // in `old` after the loop counts as gone.
        ZetUnordered_ZetUri__ZetRemoteParticipantErase(&old, n);
    }
    bool reselect = false;
    // The call stands to the left of the `||` on purpose: the other way round, the first
    // participant with a slot would make the rest of the removals be skipped.
    for (auto *n = ZetUnordered_ZetUri__ZetRemoteParticipantBegin(&old);
         n != ZetUnordered_ZetUri__ZetRemoteParticipantEnd(&old); n = n->next)
        reselect = RemoveParticipant(c, u, &n->value.second) || reselect;
    ZetUnordered_ZetUri__ZetRemoteParticipantDestruct(&old);
    // Once, after all removals, so the update shows the final slots and no steps between.
    // Newcomers need no recomputation, as they are not in the selection order until the focus
    // selects them.
    if (reselect)
        RecomputeSelected(c, u);
}

// Takes a partial list, in the order added, updated, left. A URI both added and left in the same
// change ends up outside the map, with an added and a removed record in the update.
void ApplyChanges(ZetClientConference *c, Update *u, const ZetVector_ZetCmcpRosterEntry *added,
                  const ZetVector_ZetCmcpRosterEntry *updated, const ZetVector_ZetUri *left) {
    for (const ZetCmcpRosterEntry *e = added->begin; e != added->end; ++e)
        AddEntry(c, u, e);
    for (const ZetCmcpRosterEntry *e = updated->begin; e != updated->end; ++e) {
        // An update for a URI that is not in the map, for instance one left out by the limit, is
        // passed over.
        auto *n = ZetUnordered_ZetUri__ZetRemoteParticipantFind(&c->participants, &e->uri);
        if (n != ZetUnordered_ZetUri__ZetRemoteParticipantEnd(&c->participants))
            UpdateEntry(u, &n->value.second, e);
    }
    bool reselect = false;
    for (const ZetUri *uri = left->begin; uri != left->end; ++uri) {
        auto *n = ZetUnordered_ZetUri__ZetRemoteParticipantFind(&c->participants, uri);
        if (n == ZetUnordered_ZetUri__ZetRemoteParticipantEnd(&c->participants))
            continue;
        // Has to run before the erase, which destroys the node that holds the participant. As in
        // ReconcileAll, the call comes first so that it is not short-circuited.
        reselect = RemoveParticipant(c, u, &n->value.second) || reselect;
        ZetUnordered_ZetUri__ZetRemoteParticipantErase(&c->participants, n);
    }
    if (reselect)
        RecomputeSelected(c, u);
}

// Replaces the whole order with the focus's ranking. The list is cut before the lookup, so an
// unknown URI uses up one of the considered places but leaves no gap: A, unknown, B gives the
// order A, B.
void RebuildSelection(ZetClientConference *c, Update *u, const ZetUri *first, ZetSizeT count) {
    ZetVector_ZetRemoteParticipantClear(&c->selectionOrder);
    const ZetSizeT considered = count < ZET_CONFERENCE_MAX_SELECTED ? count : ZET_CONFERENCE_MAX_SELECTED;
    for (ZetSizeT i = 0; i < considered; ++i) {
        auto *n = ZetUnordered_ZetUri__ZetRemoteParticipantFind(&c->participants, &first[i]);
        if (n != ZetUnordered_ZetUri__ZetRemoteParticipantEnd(&c->participants) &&
            !ZetVector_ZetRemoteParticipantPushBack(&c->selectionOrder, &n->value.second))
            ZET_LOG_ERROR(gZetClientLogCategory, "No memory for the selection order");
    }
    RecomputeSelected(c, u);
}

// Queues u, or makes the caller its deliverer (true): then call Deliver after leaving the lock.
bool Post(ZetClientConference *c, Update *u) {
    ZET_ASSERT_LOCKED(&c->lock);
    // The flag is cleared only when the queue is empty, so whoever finds it false can deliver its
    // update at once without overtaking an earlier one.
    if (!c->delivering) {
        c->delivering = ZET_TRUE;
        return true;
    }
    // Ownership of u passes to the queue, and on failure u is destroyed here; after a false return
    // the caller must not touch it. The state change that u described stays in force either way.
    ZetVoidPtr item = u;
    if (!ZetDeque_ZetVoidPtrPushBack(&c->updateQueue, &item)) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory to queue a conference update");
        UpdateDestroy(u);
    }
    return false;
}

// ---- Delivery, outside `lock`.

// Under deliveryLock. A handler may stop the conference: nothing goes out after
// that, not even the rest of this update.
void DeliverOne(ZetClientConference *c, Update *u) {
    const ZetClientConferenceHandlers &h = c->handlers;
    ZetLocalParticipant *lp = c->localParticipant;
    // Read afresh after handlers have run. The flag is set under deliveryLock, which this thread
    // holds, so during an update only a stop made from a handler on this same thread can change
    // it.
    auto live = [c] { return c->deliveryStopped == ZET_FALSE; };
    const uint32_t selections = static_cast<uint32_t>(ZetVector_ZetRemoteParticipantSize(&u->selected));
    // Slot changes go out before the participant changes, so a participant that leaves is reported
    // as unselected before it is reported as removed.
    if (selections > 0 && h.onSelectionChanged != nullptr)
        h.onSelectionChanged(c, u->selected.begin, u->oldSlots.begin, u->newSlots.begin, selections,
                             u->selectedCount, c->userData);
    for (ZetVoidPtr *item = u->changes.begin; item != u->changes.end && live(); ++item) {
        auto *r = static_cast<ChangeRecord *>(*item);
        ZetRemoteParticipant *participant = &r->participant;
        // A participant is announced before its sources, while a removal is reported after them;
        // handlers therefore see sources only between the two.
        if (r->kind == kAdded) {
            ZetLocalParticipantReportParticipant_(lp, ZET_PARTICIPANT_REPORT_ADDED, participant);
            if (h.onParticipantAdded != nullptr)
                h.onParticipantAdded(c, participant, c->userData);
        }
        for (ZetRemoteSource *s = r->added.begin; s != r->added.end && live(); ++s) {
            ZetLocalParticipantRegisterRemoteSource_(lp, participant, s);
            if (h.onSourceAdded != nullptr)
                h.onSourceAdded(c, participant, s, c->userData);
        }
        for (ZetRemoteSource *s = r->removed.begin; s != r->removed.end && live(); ++s) {
            ZetLocalParticipantUnregisterRemoteSource_(lp, participant, s);
            if (h.onSourceRemoved != nullptr)
                h.onSourceRemoved(c, participant, s, c->userData);
        }
        if (h.onSourceUpdated != nullptr)
            for (ZetRemoteSource *s = r->updated.begin; s != r->updated.end && live(); ++s) {
                ZetLocalParticipantReportSourceUpdated_(lp, participant, s);
                h.onSourceUpdated(c, participant, s, c->userData);
            }
        // One of the source handlers may have stopped the conference, and then the closing report
        // for this participant must not go out either.
        if (!live())
            break;
        if (r->kind == kRemoved) {
            ZetLocalParticipantReportParticipant_(lp, ZET_PARTICIPANT_REPORT_REMOVED, participant);
            if (h.onParticipantRemoved != nullptr)
                h.onParticipantRemoved(c, participant, c->userData);
        } else if (r->kind == kUpdated) {
            ZetLocalParticipantReportParticipant_(lp, ZET_PARTICIPANT_REPORT_UPDATED, participant);
            if (h.onParticipantUpdated != nullptr)
                h.onParticipantUpdated(c, participant, c->userData);
        }
    }
    if (!live())
        return;
    // Comes after the changes, so on termination the handlers have seen each recorded removal
    // before onTerminated runs.
    switch (u->resultKind) {
    case kJoinResult:
        if (h.onJoinResult != nullptr)
            h.onJoinResult(c, u->resultValue, c->userData);
        break;
    case kLeftResult:
        if (h.onLeft != nullptr)
            h.onLeft(c, static_cast<uint8_t>(u->resultValue), c->userData);
        break;
    case kTerminatedResult:
        if (h.onTerminated != nullptr)
            h.onTerminated(c, u->resultValue, c->userData);
        break;
    default:
        break;
    }
    // Needs no further check for a stop: generic data travels in an update of its own, which has
    // no result, so no result handler has run just before it.
    if (u->data != nullptr && h.onGenericData != nullptr) {
        const ZetString *t = u->data->texts;
        h.onGenericData(c, ZetStringCStr(&t[0]), u->data->toEveryone ? nullptr : ZetStringCStr(&t[1]),
                        ZetStringCStr(&t[2]), ZetStringCStr(&t[3]), c->userData);
    }
}

// The deliverer's loop, starting with u: one update at a time until the queue is empty.
void Deliver(ZetClientConference *c, Update *u) {
    while (u != nullptr) {
        {
            // Released before `lock` is taken below. Handlers call back into the conference and
            // take `lock` while holding deliveryLock, so taking the two in the opposite order
            // could deadlock.
            ZetMutexGuard guard(&c->deliveryLock);
            // After a stop the loop still empties the queue, destroying the updates without
            // delivering them.
            if (!c->deliveryStopped)
                DeliverOne(c, u);
        }
        UpdateDestroy(u);
        ZetMutexGuard guard(&c->lock);
        // The test for an empty queue and the clearing of the flag need the same hold of the lock.
        // Otherwise a thread could queue an update in between, and nobody would deliver it.
        if (ZetDeque_ZetVoidPtrEmpty(&c->updateQueue)) {
            c->delivering = ZET_FALSE;
            u = nullptr;
        } else {
            u = static_cast<Update *>(*ZetDeque_ZetVoidPtrFront(&c->updateQueue));
            ZetDeque_ZetVoidPtrPopFront(&c->updateQueue);
        }
    }
}

// Builds an update under the lock with build(update) -> whether to post it, then posts and delivers.
template <typename Build> void Notify(ZetClientConference *c, Build build) {
    // Allocated before the lock and before any state is touched: without memory the builder does
    // not run at all, and a leave, for example, returns false with the state unchanged.
    Update *u = UpdateCreate(c->allocator);
    if (u == nullptr)
        return;
    bool deliver = false;
    {
        ZetMutexGuard guard(&c->lock);
        if (!build(u)) {
            UpdateDestroy(u);
            return;
        }
        // When a handler gets here on the delivering thread, the flag is already set and its
        // update is queued. It goes out after the current one, so handlers do not nest.
        deliver = Post(c, u);
    }
    if (deliver)
        Deliver(c, u);
}

// ---- The membership listener.

void OnJoinResult(ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, uint32_t code) {
    ZetClientConference *c = ClientConferenceFromListener(l);
    Notify(c, [&](Update *u) {
        // A result that arrives after a leave or a stop is dropped.
        if (c->state != ZET_CONFERENCE_STATE_JOINING)
            return false;
        // Any code other than accepted ends the conference; the handler receives the code itself
        // in both cases.
        c->state = code == ZET_CMCPJOINRESULT_ACCEPTED ? ZET_CONFERENCE_STATE_JOINED : ZET_CONFERENCE_STATE_ENDED;
        u->resultKind = kJoinResult;
        u->resultValue = code;
        return true;
    });
}

void OnLeft(ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, uint8_t succeeded) {
    ZetClientConference *c = ClientConferenceFromListener(l);
    Notify(c, [&](Update *u) {
        // Only a leave sets this state, and it has already removed everyone, so nothing but the
        // result is left to report. The conference ends whether or not the focus reports success.
        if (c->state != ZET_CONFERENCE_STATE_LEAVING)
            return false;
        c->state = ZET_CONFERENCE_STATE_ENDED;
        u->resultKind = kLeftResult;
        u->resultValue = succeeded;
        return true;
    });
}

void OnTerminated(ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, uint32_t code) {
    ZetClientConference *c = ClientConferenceFromListener(l);
    Notify(c, [&](Update *u) {
        if (c->state != ZET_CONFERENCE_STATE_JOINED)
            return false;
        c->state = ZET_CONFERENCE_STATE_ENDED;
        RemoveEveryone(c, u);
        // Done before the update is posted, so this call has already been made when onTerminated
        // runs.
        ZetClientMediaSessionDisableAllSenders(&c->localParticipant->mediaSession);
        u->resultKind = kTerminatedResult;
        u->resultValue = code;
        return true;
    });
}

void OnRoster(ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, const ZetVector_ZetCmcpRosterEntry *entries) {
    ZetClientConference *c = ClientConferenceFromListener(l);
    Notify(c, [&](Update *u) {
        if (c->state != ZET_CONFERENCE_STATE_JOINED)
            return false;
        // Posted even if the list brings nothing new, since each participant that stays gets an
        // updated record.
        ReconcileAll(c, u, entries);
        return true;
    });
}

void OnRosterChange(ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, const ZetVector_ZetCmcpRosterEntry *added,
                    const ZetVector_ZetCmcpRosterEntry *updated, const ZetVector_ZetUri *left) {
    ZetClientConference *c = ClientConferenceFromListener(l);
    Notify(c, [&](Update *u) {
        if (c->state != ZET_CONFERENCE_STATE_JOINED)
            return false;
        ApplyChanges(c, u, added, updated, left);
        return true;
    });
}

void OnSelected(ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, const ZetUri *first, ZetSizeT count) {
    ZetClientConference *c = ClientConferenceFromListener(l);
    Notify(c, [&](Update *u) {
        if (c->state != ZET_CONFERENCE_STATE_JOINED)
            return false;
        // An update without slot changes is posted as well, but then calls no handler.
        RebuildSelection(c, u, first, count);
        return true;
    });
}

void OnGenericData(ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, const char *source,
                   const char *destination, const char *protocol, const char *content) {
    ZetClientConference *c = ClientConferenceFromListener(l);
    Notify(c, [&](Update *u) {
        // Data is taken while still joining too, unlike the participant lists, which need the
        // joined state.
        if (c->state != ZET_CONFERENCE_STATE_JOINING && c->state != ZET_CONFERENCE_STATE_JOINED)
            return false;
        // The texts are copied because delivery may happen later and on another thread, after this
        // callback has returned.
        u->data = GenericDataCreate(c->allocator, {source, destination, protocol, content});
        if (u->data == nullptr)
            ZET_LOG_ERROR(gZetClientLogCategory, "No memory for conference data");
        return u->data != nullptr;
    });
}

// Filled by position, so the order has to follow the fields of the table type. The two null
// entries are callbacks this conference does not handle.
const ZetCmcpMembershipListenerTable kListenerTable = {
    OnJoinResult, OnLeft, OnTerminated, OnRoster, OnRosterChange, OnSelected, nullptr, nullptr, OnGenericData,
};

// ---- Requests.

ZetCmcpMembershipHandle *ReferencedMembership(ZetClientConference *c) {
    // Pointer and reference are taken under one hold of the lock. Stop clears the pointer under
    // the same lock before it drops the conference's reference, so the membership cannot go away
    // in between.
    ZetMutexGuard guard(&c->lock);
    if (c->membership != nullptr)
        ZetProtocolRefAddReference(c->membership->reference);
    return c->membership;
}

void DropMembership(ZetCmcpMembershipHandle *m) { ZetProtocolRefRemoveReference(m->reference); }

// Runs one operation on the membership, with a reference held around the call. Gives ZET_FALSE
// when there is no membership, that is before a start has made one and after a stop. The state is
// not tested: a conference that the focus terminated keeps its membership until it is stopped.
template <typename Call> ZetBool Request(ZetClientConference *c, Call call) {
    ZetCmcpMembershipHandle *m = ReferencedMembership(c);
    if (m == nullptr)
        return ZET_FALSE;
    const ZetBool sent = call(m);
    DropMembership(m);
    return sent;
}

uint32_t SourceNumber(const ZetRemoteSource *source) {
    ZetMutexGuard guard(&source->impl->lock);
    return source->impl->source.id;
}

} // namespace

// Applies to all conferences in the process, from the next participant added.
void ZetClientConferenceSetMaxParticipants(uint32_t count) { gMaxParticipants.store(count); }

// The two steps that can fail come first, so a failure has at most the name to undo and returns
// null with nothing left to destruct. `localParticipant` is kept without taking a reference and
// must outlive the conference, as even stopping uses it.
ZetClientConference *ZetClientConferenceConstruct(ZetClientConference *c, const char *name, void *userData,
                                                  ZetLocalParticipant *localParticipant, ZetAllocator *allocator) {
    c->allocator = allocator;
    if (ZetStringConstructCStr(&c->name, name != nullptr ? name : "", allocator) == nullptr)
        return nullptr;
    if (ZetUnordered_ZetUri__ZetRemoteParticipantConstruct(&c->participants, ZetUriHash, 0, allocator, allocator) ==
        nullptr) {
        ZetStringDestruct(&c->name);
        return nullptr;
    }
    ZetMutexConstruct(&c->lock);
    ZetMutexConstruct(&c->deliveryLock);
    c->membershipListener.table = &kListenerTable;
    ZetVector_ZetRemoteParticipantConstructDefault(&c->selectionOrder, allocator);
    ZetVector_ZetRemoteParticipantConstructDefault(&c->userSelected, allocator);
    ZetDeque_ZetVoidPtrConstructDefault(&c->updateQueue, allocator);
    c->state = ZET_CONFERENCE_STATE_IDLE;
    c->delivering = c->deliveryStopped = c->capWarned = ZET_FALSE;
    c->selfViewLoopbackPolicy = 2;
    // Nobody gets a slot until ZetClientConferenceSetNumSelected raises this, even if the focus
    // has already sent a selection.
    c->numSelected = 0;
    c->handlers = ZetClientConferenceHandlers{};
    c->userData = userData;
    c->localParticipant = localParticipant;
    c->membership = nullptr;
    return c;
}

// Stops first, which closes the membership and waits for a handler running on another thread. No
// other thread may still be inside the conference, and no handler of its own may call this,
// because the locks and lists are destroyed here.
void ZetClientConferenceDestruct(ZetClientConference *c) {
    ZetClientConferenceStop(c);
    // The queue holds bare pointers, so updates left in it must be destroyed one by one; they hold
    // references to participants.
    while (!ZetDeque_ZetVoidPtrEmpty(&c->updateQueue)) {
        UpdateDestroy(static_cast<Update *>(*ZetDeque_ZetVoidPtrFront(&c->updateQueue)));
        ZetDeque_ZetVoidPtrPopFront(&c->updateQueue);
    }
    ZetDeque_ZetVoidPtrDestruct(&c->updateQueue);
    ZetVector_ZetRemoteParticipantDestruct(&c->userSelected);
    ZetVector_ZetRemoteParticipantDestruct(&c->selectionOrder);
    ZetUnordered_ZetUri__ZetRemoteParticipantDestruct(&c->participants);
    ZetMutexDestruct(&c->deliveryLock);
    ZetMutexDestruct(&c->lock);
    ZetStringDestruct(&c->name);
}

ZetBool ZetClientConferenceStart(ZetClientConference *c) {
    {
        ZetMutexGuard guard(&c->lock);
        // A conference starts once: no path leads back to idle, so a second start fails, also
        // after a stop.
        if (c->state != ZET_CONFERENCE_STATE_IDLE)
            return ZET_FALSE;
        // Lets the membership be created without holding the lock. If a stop comes in meanwhile it
        // changes this state, and that is how the second half notices it.
        c->state = ZET_CONFERENCE_STATE_CREATING;
    }
    ZetCmcpMembershipHandle *m =
        ZetLocalParticipantCreateMembership_(c->localParticipant, ZetStringCStr(&c->name), &c->membershipListener);
    bool stopped = false;
    {
        ZetMutexGuard guard(&c->lock);
        if (m == nullptr) {
            c->state = ZET_CONFERENCE_STATE_ENDED;
            return ZET_FALSE;
        }
        // The stop found no membership to close, since it was not stored yet, so closing it falls
        // to this thread.
        stopped = c->state != ZET_CONFERENCE_STATE_CREATING;
        if (!stopped) {
            // Set before the join is sent: the result may arrive before join returns, and
            // OnJoinResult ignores it in any other state.
            c->state = ZET_CONFERENCE_STATE_JOINING;
            c->membership = m;
            // The reference from creation now belongs to `c->membership`. This second one keeps m
            // alive through the join even if a stop drops the first.
            ZetProtocolRefAddReference(m->reference); // ours, for the join below
        }
    }
    if (stopped) {
        m->operations->close(m);
        DropMembership(m);
        // Being stopped midway does not count as a failed start.
        return ZET_TRUE;
    }
    const ZetBool joined = m->operations->join(m);
    DropMembership(m);
    if (!joined) {
        ZetMutexGuard guard(&c->lock);
        // The membership stays stored after a failed join; a later stop closes and drops it.
        c->state = ZET_CONFERENCE_STATE_ENDED;
    }
    return joined;
}

// Removes everyone at once without waiting for the focus, whose later lists are then ignored
// because the state is no longer joined. ZET_TRUE means the request went out, and the outcome
// follows through onLeft.
ZetBool ZetClientConferenceLeave(ZetClientConference *c) {
    bool left = false;
    Notify(c, [&](Update *u) {
        if (c->state != ZET_CONFERENCE_STATE_JOINING && c->state != ZET_CONFERENCE_STATE_JOINED)
            return false;
        c->state = ZET_CONFERENCE_STATE_LEAVING;
        RemoveEveryone(c, u);
        // The builder runs inside Notify, before it returns, so the flag is settled when it is
        // tested below.
        left = true;
        return true;
    });
    if (!left)
        return ZET_FALSE;
    ZetClientMediaSessionDisableAllSenders(&c->localParticipant->mediaSession);
    if (Request(c, [](ZetCmcpMembershipHandle *m) { return m->operations->leave(m); }))
        return ZET_TRUE;
    // No answer will come to a request that was not sent, so the conference is ended here and
    // onLeft is not called.
    ZetMutexGuard guard(&c->lock);
    c->state = ZET_CONFERENCE_STATE_ENDED;
    return ZET_FALSE;
}

// May be called in any state and more than once. On the delivering thread's own path the removals
// go out before delivery is shut off; if another thread is delivering they are just queued, and
// are discarded if the shut-off comes first.
void ZetClientConferenceStop(ZetClientConference *c) {
    bool removed = false;
    Notify(c, [&](Update *u) {
        // Already ended, by the focus or a failed join: nobody is left to remove, but the
        // membership below still has to be closed.
        if (c->state == ZET_CONFERENCE_STATE_ENDED)
            return false;
        c->state = ZET_CONFERENCE_STATE_ENDED;
        RemoveEveryone(c, u);
        removed = true;
        return true;
    });
    if (removed)
        ZetClientMediaSessionDisableAllSenders(&c->localParticipant->mediaSession);
    ZetCmcpMembershipHandle *m;
    {
        ZetMutexGuard guard(&c->lock);
        // Repeated because Notify skips its builder when it has no memory, and a stop has to take
        // effect even then.
        c->state = ZET_CONFERENCE_STATE_ENDED;
        m = c->membership;
        // Cleared together with the read, so of two stops at the same time only one gets the
        // pointer and closes it.
        c->membership = nullptr;
    }
    if (m != nullptr) {
        m->operations->close(m);
        DropMembership(m);
    }
    // Re-entrant: a handler stopping its own conference does not wait for itself.
    ZetMutexGuard guard(&c->deliveryLock);
    // Taking the lock waits for an update being delivered on another thread. Once this is set and
    // the lock released, no further handler starts.
    c->deliveryStopped = ZET_TRUE;
}

ZetClientConferenceState ZetClientConferenceGetState(ZetClientConference *c) {
    ZetMutexGuard guard(&c->lock);
    return c->state;
}

// Appends to `out` in the map's order, not by selection. On ZET_FALSE it keeps the participants
// appended before memory ran out.
ZetBool ZetClientConferenceGetParticipants(ZetClientConference *c, ZetVector_ZetRemoteParticipant *out) {
    ZetMutexGuard guard(&c->lock);
    for (auto *n = ZetUnordered_ZetUri__ZetRemoteParticipantBegin(&c->participants);
         n != ZetUnordered_ZetUri__ZetRemoteParticipantEnd(&c->participants); n = n->next)
        if (!ZetVector_ZetRemoteParticipantPushBack(out, &n->value.second))
            return ZET_FALSE;
    return ZET_TRUE;
}

ZetRemoteParticipant *ZetClientConferenceFindParticipant(ZetClientConference *c, ZetRemoteParticipant *out,
                                                         const ZetUri *uri) {
    ZetMutexGuard guard(&c->lock);
    auto *n = ZetUnordered_ZetUri__ZetRemoteParticipantFind(&c->participants, uri);
    if (n == ZetUnordered_ZetUri__ZetRemoteParticipantEnd(&c->participants))
        return nullptr;
    // Built under the lock, so the participant cannot be removed before `out` has its reference,
    // which the caller then has to release. When the URI is unknown, `out` is not touched.
    return ZetRemoteParticipantConstructFromImpl(out, n->value.second.impl);
}

ZetBool ZetClientConferenceGetName(ZetClientConference *c, char *buffer, ZetSizeT size) {
    if (buffer == nullptr || size == 0)
        return ZET_FALSE;
    // No lock is needed, as the name does not change between construction and destruction.
    ZetStrLCpy(buffer, ZetStringCStr(&c->name), size);
    return ZET_TRUE;
}

void ZetClientConferenceSetNumSelected(ZetClientConference *c, uint32_t count) {
    Notify(c, [&](Update *u) {
        // Stored even when nothing is recomputed, because it limits later selections. With 2
        // selected under a limit of 4, setting 2 changes no slot now but stops a third one later.
        c->numSelected = count;
        if (count == ZetVector_ZetRemoteParticipantSize(&c->userSelected))
            return false;
        RecomputeSelected(c, u);
        return true;
    });
}

void ZetClientConferenceSetSelfViewLoopbackPolicy(ZetClientConference *c, uint32_t policy) {
    Notify(c, [&](Update *u) {
        c->selfViewLoopbackPolicy = policy;
        // Always recomputed, since a changed policy can bring in or drop the local participant and
        // so shift the slots behind it.
        RecomputeSelected(c, u);
        return true;
    });
    // The result is ignored: without a membership the policy still applies to the list kept here.
    Request(c, [policy](ZetCmcpMembershipHandle *m) { return m->operations->setSelfViewPolicy(m, policy); });
}

ZetBool ZetClientConferenceShowSource(ZetClientConference *c, const ZetRemoteSource *source,
                                      const ZetShowParams *params) {
    // Read before the request, so the source's own lock is released again before the membership is
    // called.
    const uint32_t number = SourceNumber(source);
    return Request(c, [&](ZetCmcpMembershipHandle *m) { return m->operations->showSource(m, number, params); });
}

ZetBool ZetClientConferenceSelectSource(ZetClientConference *c, const ZetRemoteSource *source) {
    const uint32_t number = SourceNumber(source);
    return Request(c, [&](ZetCmcpMembershipHandle *m) { return m->operations->autoSource(m, number); });
}

ZetBool ZetClientConferenceHideSource(ZetClientConference *c, const ZetRemoteSource *source) {
    const uint32_t number = SourceNumber(source);
    return Request(c, [&](ZetCmcpMembershipHandle *m) { return m->operations->hideSource(m, number); });
}

ZetBool ZetClientConferenceSetShowParameters(ZetClientConference *c, const uint32_t *ids, const ZetBool *onFlags,
                                             ZetBool defaultOn, const ZetShowParams *params, ZetSizeT count,
                                             ZetBool markOthersOff) {
    return Request(c, [&](ZetCmcpMembershipHandle *m) {
        return m->operations->setGenerations(m, ids, onFlags, defaultOn, params, count, markOthersOff);
    });
}

ZetBool ZetClientConferenceSetAudioReceiveMode(ZetClientConference *c, uint32_t mode) {
    return Request(c, [&](ZetCmcpMembershipHandle *m) { return m->operations->setDynamicAudio(m, mode); });
}

ZetBool ZetClientConferenceSetReceiveBandwidth(ZetClientConference *c, uint32_t bitRate) {
    // Only whether the rate is zero is passed on: 500000 becomes ZET_TRUE and 0 becomes ZET_FALSE.
    const ZetBool value = bitRate != 0 ? ZET_TRUE : ZET_FALSE;
    return Request(c, [&](ZetCmcpMembershipHandle *m) { return m->operations->setDynamicViewPolicy(m, value); });
}

ZetBool ZetClientConferenceSendGenericData(ZetClientConference *c, const char *source, const char *destination,
                                           const char *name, const char *content) {
    // Outgoing data goes straight to the membership and not through the update queue, so it has no
    // fixed order relative to the notifications.
    return Request(c, [&](ZetCmcpMembershipHandle *m) {
        return m->operations->sendGenericData(m, source, destination, name, content);
    });
}
