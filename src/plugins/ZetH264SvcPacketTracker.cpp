// The SVC packet tracker. Slots are addressed by their age, the ring distance
// back from the head (0 the newest, size - 1 the oldest), so every walk is a
// bounded count of steps and never leaves the ring.
#include "plugins/ZetH264SvcPacketTracker.h"

#include <cstring>

namespace {

typedef ZetH264SvcPacketTracker Tracker;
typedef ZetH264SvcPacketTrackerEntry Entry;

#define TRACKER_DEBUG(...) ZET_LOG_DEBUG(gZetH264SvcPacketTrackerLogCategory, __VA_ARGS__)
#define TRACKER_ERROR(...) ZET_LOG_ERROR(gZetH264SvcPacketTrackerLogCategory, __VA_ARGS__)

// Age and SlotAt are inverses on the ring; adding size first keeps the unsigned subtraction from
// going below zero. With size 8 and head 2, slot 7 has age (2 + 8 - 7) % 8 = 3, and age 3 leads
// back to slot 7.
uint32_t Age(const Tracker *t, uint32_t slot) { return (t->head + t->size - slot) % t->size; }
uint32_t SlotAt(const Tracker *t, uint32_t age) { return (t->head + t->size - age) % t->size; }
// The signed 16-bit difference keeps the order across the wrap: 2 against 65534 gives 4, so 2 is
// newer. Numbers exactly 32768 apart are newer in neither direction.
bool Newer(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b) > 0; }

// Dependency 1 with quality 2 gives 18, so comparing two values ranks the dependency layer before
// the quality layer.
uint8_t Dq(const Entry &e) { return (uint8_t)(e.dependencyId * 16 + e.qualityId); }
bool H264SvcPacketTrackerIsTl0(const Entry &e) { return e.temporalId == 0; }
// The S bit alone is not enough: the packet must also sit on the lowest layer of its frame. Until
// the bounds are known this answers false, which is why the rules are tried again once bounds
// arrive.
bool IsAuStart(const Entry &e) { return e.s && e.hasBounds && Dq(e) == e.startDq; }
bool IsAuEnd(const Entry &e) { return e.e && e.hasBounds && Dq(e) == e.endDq; }
bool IsMissing(const Entry &e) {
    return e.state == ZET_H264_SVC_PACKET_MISSING || e.state == ZET_H264_SVC_PACKET_TENTATIVE_MISSING;
}

void ClearEntry(Entry *e) {
    *e = Entry{};
    ZetH264LayersNotPresentConstruct(&e->layersNotPresent, 0, nullptr);
}

// Reports at most once per request, as the flag drops before the callback runs. It reads the
// entry's sequence number, so call it before the slot is cleared or reused.
void Withdraw(Tracker *t, Entry *e, uint32_t reason) {
    if (e->requested) {
        e->requested = 0;
        t->notNeeded(t, e->sequenceNumber, reason);
    }
}

// Empties the ring and forgets the SSEI. With reports set, open requests are withdrawn first,
// since ClearEntry wipes the number and the requested flag they need.
void Reset(Tracker *t, bool reports, bool destructing) {
    if (t->hasSsei) {
        ZetH264ScalabilityInfoDestruct(&t->ssei);
        t->hasSsei = 0;
    }
    t->sseiInRing = 0;
    for (uint32_t i = 0; i < t->size; ++i) {
        Entry *e = &t->ring[i];
        if (reports && e->state == ZET_H264_SVC_PACKET_MISSING)
            Withdraw(t, e, destructing ? ZET_H264_SVC_PACKET_TRACKER_DESTRUCTED : ZET_H264_SVC_PACKET_PURGED);
        else if (reports && e->state == ZET_H264_SVC_PACKET_TENTATIVE_MISSING)
            Withdraw(t, e, destructing ? ZET_H264_SVC_PACKET_TRACKER_DESTRUCTED : ZET_H264_SVC_PACKET_TENTATIVE_PURGED);
        ClearEntry(e);
    }
    t->lastCompletedValid = 0;
    t->head = 0;
    t->lastCompleted = 0;
}

// Overwrites the whole slot, including the bounds and any requested flag, without a report.
// Callers must have withdrawn an open request and must derive the bounds afterwards.
void AddEntry(Tracker *t, uint32_t slot, uint16_t s, const ZetH264SvcPacsiInfo *p, const ZetH264LayersNotPresent *lnp) {
    Entry *e = &t->ring[slot];
    ClearEntry(e);
    e->state = ZET_H264_SVC_PACKET_RECEIVED;
    e->sequenceNumber = s;
    e->tl0PicIdx = p->tl0PicIdx;
    e->idrPicId = p->idrPicId;
    e->s = p->s;
    e->e = p->e;
    e->temporalId = p->header.temporalId;
    e->dependencyId = p->header.dependencyId;
    e->qualityId = p->header.qualityId;
    e->idrFlag = p->header.idrFlag;
    if (lnp != nullptr) {
        ZetH264LayersNotPresentAssign(&e->layersNotPresent, lnp);
        e->hasLayersNotPresent = 1;
    }
}

// Takes the first and last layer of temporal level 0 from a table built out of the stored SSEI,
// less the layers this packet's own LNP reports absent. A level list of 0, 1, 16 gives startDq 0
// and endDq 16. On failure the entry keeps hasBounds as it was.
bool CalcDqBounds(Tracker *t, uint32_t slot) {
    Entry *e = &t->ring[slot];
    if (!t->hasSsei)
        return false;
    ZetH264DqTable table;
    if (ZetH264DqTableFromScalabilityInfo(&table, &t->ssei, e->hasLayersNotPresent ? &e->layersNotPresent : nullptr) ==
        0) {
        TRACKER_ERROR("Error constructing DQ table");
        return false;
    }
    const uint8_t n = ZetH264DqTableGetNumDq(&table, 0);
    if (n == 0) {
        TRACKER_ERROR("Zero TL0 layers");
        return false;
    }
    const uint8_t start = ZetH264DqTableGetEntry(&table, 0, 0),
                  end = ZetH264DqTableGetEntry(&table, 0, (int8_t)(n - 1));
    // 255 is treated as the table's "no such entry" answer, so it must not be stored as a bound.
    if (start == 255 || end == 255) {
        TRACKER_ERROR("Error getting start/end TL0 dq (start = %d, end = %d)", start, end);
        return false;
    }
    e->startDq = start;
    e->endDq = end;
    e->hasBounds = 1;
    return true;
}

bool InsertSsei(Tracker *t, uint32_t slot, const ZetH264ScalabilityInfo *ssei) {
    const Entry &e = t->ring[slot];
    if (!e.idrFlag) {
        TRACKER_DEBUG("Received packet %d has SSEI but is not Intra", e.sequenceNumber);
        return false;
    }
    // A late packet must not replace the SSEI of a newer one. The comparison counts only while the
    // SSEI's packet is still in the ring; after that its number is too old to compare, and the new
    // SSEI is taken.
    if (t->hasSsei && t->sseiInRing && !Newer(e.sequenceNumber, t->sseiSequenceNumber))
        return true;
    if (t->hasSsei) {
        if (ZetH264ScalabilityInfoAssign(&t->ssei, ssei) == nullptr) {
            TRACKER_ERROR("Error assigning copy of ssei");
            return false;
        }
    } else {
        // The record holds nothing yet, so it is zeroed and given its allocator before the
        // assignment. If that fails it is destructed here and hasSsei stays 0, so Reset will not
        // destruct it again.
        memset(&t->ssei, 0, sizeof t->ssei);
        t->ssei.allocator = t->allocator;
        if (ZetH264ScalabilityInfoAssign(&t->ssei, ssei) == nullptr) {
            ZetH264ScalabilityInfoDestruct(&t->ssei);
            TRACKER_ERROR("Error constructing copy of ssei");
            return false;
        }
        t->hasSsei = 1;
    }
    t->sseiSequenceNumber = e.sequenceNumber;
    t->sseiInRing = 1;
    return CalcDqBounds(t, slot);
}

// The oldest age a backward search from a slot may reach: the last-completed
// slot when it lies before it, else the whole ring.
uint32_t BackwardLimit(const Tracker *t, uint32_t slot, bool onlyValid) {
    const uint32_t lc = Age(t, t->lastCompleted);
    if ((t->lastCompletedValid || !onlyValid) && lc > Age(t, slot))
        return lc;
    return t->size - 1;
}

// The nearest received slot before (older than) slot, or size when none.
uint32_t ReceivedBefore(const Tracker *t, uint32_t slot, uint32_t limitAge) {
    for (uint32_t age = Age(t, slot) + 1; age <= limitAge && age < t->size; ++age)
        if (t->ring[SlotAt(t, age)].state == ZET_H264_SVC_PACKET_RECEIVED)
            return SlotAt(t, age);
    return t->size;
}

// Walks from the next newer slot to the head. For the head itself the age is 0, the loop does not
// run and size is returned.
uint32_t ReceivedAfter(const Tracker *t, uint32_t slot) {
    for (uint32_t age = Age(t, slot); age-- > 0;)
        if (t->ring[SlotAt(t, age)].state == ZET_H264_SVC_PACKET_RECEIVED)
            return SlotAt(t, age);
    return t->size;
}

// Copies the bounds from the nearest older received packet when both are in the same IDR period.
// Otherwise the entry stays without bounds, and a later SetDqBoundsForward may fill them in.
void InheritBounds(Tracker *t, uint32_t slot) {
    const uint32_t before = ReceivedBefore(t, slot, BackwardLimit(t, slot, false));
    if (before == t->size)
        return;
    Entry *e = &t->ring[slot];
    const Entry &b = t->ring[before];
    if (!b.hasBounds || b.idrPicId != e->idrPicId)
        return;
    const bool sameFrame = b.tl0PicIdx == e->tl0PicIdx;
    // The next base frame may take over the bounds only if this packet visibly starts it on the
    // same lowest layer. The cast makes index 255 followed by 0 count as consecutive.
    const bool nextFrameStart =
        (uint8_t)(b.tl0PicIdx + 1) == e->tl0PicIdx && H264SvcPacketTrackerIsTl0(*e) && e->s && Dq(*e) == b.startDq;
    if (sameFrame || nextFrameStart) {
        e->startDq = b.startDq;
        e->endDq = b.endDq;
        e->hasBounds = 1;
    }
}

// q older than r, both received.
void GapRule(Tracker *t, uint32_t q, uint32_t r) {
    const Entry &a = t->ring[q], &b = t->ring[r];
    // Neighbours have nothing between them: ages 5 and 4 stop here, ages 5 and 3 leave one slot to
    // judge.
    if (Age(t, q) <= Age(t, r) + 1 || a.idrPicId != b.idrPicId)
        return;
    // A base-layer packet at the older edge must end its frame and one at the newer edge must
    // start its frame; otherwise the gap could hold the rest of that frame.
    if (!(!H264SvcPacketTrackerIsTl0(a) || IsAuEnd(a)) || !(!H264SvcPacketTrackerIsTl0(b) || IsAuStart(b)))
        return;
    // The newer packet must hang on the same base frame or be the very next one. After index 7, a
    // base packet with 8 passes, while 9 means that frame 8 was lost in the gap and is still
    // wanted.
    if (!((!H264SvcPacketTrackerIsTl0(b) && b.tl0PicIdx == a.tl0PicIdx) ||
          (H264SvcPacketTrackerIsTl0(b) && b.tl0PicIdx == (uint8_t)(a.tl0PicIdx + 1))))
        return;
    for (uint32_t age = Age(t, q) - 1; age > Age(t, r); --age) {
        Entry *e = &t->ring[SlotAt(t, age)];
        if (e->state == ZET_H264_SVC_PACKET_RECEIVED)
            continue;
        e->state = ZET_H264_SVC_PACKET_NOT_NEEDED;
        // Clearing the pending flag keeps IssuePendingRequests, which runs at the end of the same
        // TrackPacket call, from asking for a slot just ruled out.
        e->requestPending = 0;
        Withdraw(t, e, ZET_H264_SVC_PACKET_NOT_NEEDED);
    }
}

void GapRuleBackward(Tracker *t, uint32_t slot) {
    const uint32_t before = ReceivedBefore(t, slot, BackwardLimit(t, slot, true));
    if (before != t->size)
        GapRule(t, before, slot);
}

void GapRuleForward(Tracker *t, uint32_t slot) {
    const uint32_t after = ReceivedAfter(t, slot);
    if (after != t->size)
        GapRule(t, slot, after);
}

// Carries the bounds of a received packet towards the head, checking on the way that frames follow
// each other properly. Returns false for a break that no missing slot explains, or when a packet's
// own LNP cannot be turned into bounds.
bool SetDqBoundsForward(Tracker *t, uint32_t from) {
    const Entry &a = t->ring[from];
    uint16_t idr = a.idrPicId;
    uint8_t tl0 = a.tl0PicIdx, startDq = a.startDq, endDq = a.endDq;
    // An inconsistency fails the walk unless a gap before it explains it.
    bool gapSeen = false;
    for (uint32_t age = Age(t, from); age-- > 0;) {
        const uint32_t slot = SlotAt(t, age);
        Entry *e = &t->ring[slot];
        // Slots already ruled not needed do not count as a gap; only missing and tentatively
        // missing ones can excuse a later inconsistency.
        if (IsMissing(*e)) {
            gapSeen = true;
            continue;
        }
        if (e->state != ZET_H264_SVC_PACKET_RECEIVED)
            continue;
        bool newFrame = false;
        if (e->idrPicId == idr) {
            if (e->tl0PicIdx != tl0 && e->tl0PicIdx == (uint8_t)(tl0 + 1)) {
                newFrame = true;
                // The base index steps up with a base-layer frame, so a higher temporal packet
                // showing the new index first means that the base frame before it is absent.
                if (!H264SvcPacketTrackerIsTl0(*e)) {
                    TRACKER_DEBUG("Packet %d has tl0 %d incremented from previous tl0 %d, but is t layer %d with no "
                                  "missing packets.",
                                  e->sequenceNumber, e->tl0PicIdx, tl0, e->temporalId);
                    return gapSeen;
                }
            } else if (e->tl0PicIdx != tl0) {
                TRACKER_DEBUG("Packet %d has tl0 %d when previous tl0 was %d with no missing packets.",
                              e->sequenceNumber, e->tl0PicIdx, tl0);
                return gapSeen;
            }
        } else if (e->idrFlag) {
            newFrame = true;
        } else {
            TRACKER_DEBUG("Non-Intra packet %d has idr pic id %d when previous idr pic id was %d with no missing "
                          "packets.",
                          e->sequenceNumber, e->idrPicId, idr);
            return gapSeen;
        }
        // A packet that already has bounds ends the walk; its values are kept and not overwritten
        // by the carried ones.
        if (e->hasBounds)
            return true;
        if (newFrame && !e->s) {
            TRACKER_DEBUG("Packet %d is first with tl0 %d / idr %d, but is not start with no missing packets",
                          e->sequenceNumber, e->tl0PicIdx, e->idrPicId);
            return gapSeen;
        }
        // A packet with its own LNP may have a different set of layers, so its bounds are computed
        // afresh and carried on from here.
        if (e->hasLayersNotPresent) {
            if (!CalcDqBounds(t, slot))
                return false;
            startDq = e->startDq;
            endDq = e->endDq;
        }
        if (newFrame && Dq(*e) != startDq) {
            TRACKER_DEBUG("Packet %d is first with tl0 %d / idr %d, but its d/q layers %d/%d do not match startDq "
                          "0x%02x with no missing packets",
                          e->sequenceNumber, e->tl0PicIdx, e->idrPicId, e->dependencyId, e->qualityId, startDq);
            return gapSeen;
        }
        e->startDq = startDq;
        e->endDq = endDq;
        e->hasBounds = 1;
        idr = e->idrPicId;
        tl0 = e->tl0PicIdx;
        // Frame starts and ends can be recognised only now that the bounds are set, so gaps beside
        // this packet that could not be judged before are tried again.
        if (H264SvcPacketTrackerIsTl0(*e)) {
            if (IsAuStart(*e))
                GapRuleBackward(t, slot);
            if (IsAuEnd(*e))
                GapRuleForward(t, slot);
        }
    }
    return true;
}

// Every missing slot strictly between the last completed one (or the oldest) and slot.
void MarkNotNeededBefore(Tracker *t, uint32_t slot) {
    const uint32_t from = t->lastCompletedValid ? Age(t, t->lastCompleted) : t->size;
    for (uint32_t age = from; age-- > Age(t, slot) + 1;) {
        Entry *e = &t->ring[SlotAt(t, age)];
        if (!IsMissing(*e))
            continue;
        e->state = ZET_H264_SVC_PACKET_NOT_NEEDED;
        e->requestPending = 0;
        Withdraw(t, e, ZET_H264_SVC_PACKET_NOT_NEEDED);
    }
}

// Moves the last-completed mark after a packet was recorded. False means that the stream cannot be
// completed from what the ring holds or can still request.
bool UpdateLastCompleted(Tracker *t, uint32_t slot) {
    if (!t->lastCompletedValid) {
        // Without a completed packet the mark follows the oldest received one. It may stand on an
        // unreceived slot after AdvanceHead moved it, and then the new packet takes it over.
        if (t->ring[t->lastCompleted].state != ZET_H264_SVC_PACKET_RECEIVED || Age(t, slot) > Age(t, t->lastCompleted))
            t->lastCompleted = slot;
        // At least one missing slot must remain older than the oldest received packet, since the
        // start of the IDR period could still arrive there. Without one, waiting is pointless and
        // the result is false.
        for (uint32_t age = Age(t, t->lastCompleted) + 1; age < t->size; ++age)
            if (IsMissing(t->ring[SlotAt(t, age)]))
                return true;
        TRACKER_DEBUG("No space for missing or tentative-missing packet found before earliest received packet %d when "
                      "no completed packets",
                      t->ring[t->lastCompleted].sequenceNumber);
        return false;
    }
    // Advances over received and not-needed slots up to the first missing one. For received, not
    // needed, received, missing, the mark lands on the second received packet.
    for (uint32_t age = Age(t, t->lastCompleted); age-- > 0;) {
        const uint32_t s = SlotAt(t, age);
        const Entry &e = t->ring[s];
        if (e.state == ZET_H264_SVC_PACKET_MISSING)
            break;
        if (e.state != ZET_H264_SVC_PACKET_RECEIVED)
            continue;
        if (!e.hasBounds) {
            TRACKER_DEBUG("Received packet %d with no earlier missing packets does not have bounding DQ info",
                          e.sequenceNumber);
            return false;
        }
        t->lastCompleted = s;
    }
    return true;
}

// Runs last in TrackPacket, after the gap rules have dropped what they can. It covers the slots
// newer than the mark and leaves out age 0, the head, which has been received.
void IssuePendingRequests(Tracker *t) {
    for (uint32_t age = Age(t, t->lastCompleted); age > 0; --age) {
        Entry *e = &t->ring[SlotAt(t, age)];
        if (!e->requestPending)
            continue;
        e->requestPending = 0;
        e->requested = 1;
        t->needed(t, e->sequenceNumber);
    }
}

// Makes slot the head; the slots passed over become missing with a request pending.
void AdvanceHead(Tracker *t, uint32_t slot, uint16_t s) {
    // Walks back from the new head to the slot after the old one. With size 8, head 2, slot 5 and
    // s 100, slot 5 is cleared for the packet, and slots 4 and 3 become missing 99 and 98.
    for (uint32_t j = slot; j != t->head; j = (j + t->size - 1) % t->size) {
        Entry *e = &t->ring[j];
        // The completed packet is about to be overwritten, so nothing is known to be complete any
        // more. The mark moves to slot + 1, the oldest slot once the head has moved, which this
        // walk does not touch.
        if (j == t->lastCompleted) {
            t->lastCompletedValid = 0;
            t->lastCompleted = (slot + 1) % t->size;
        }
        if (e->state == ZET_H264_SVC_PACKET_MISSING)
            Withdraw(t, e, ZET_H264_SVC_PACKET_PURGED);
        else if (e->state == ZET_H264_SVC_PACKET_TENTATIVE_MISSING)
            Withdraw(t, e, ZET_H264_SVC_PACKET_TENTATIVE_PURGED);
        // Only the link to the packet ends here; the SSEI copy stays in use for bounds.
        // Unmentioned slots are skipped because their cleared number 0 could match by chance.
        if (t->sseiInRing && e->state != ZET_H264_SVC_PACKET_UNMENTIONED && e->sequenceNumber == t->sseiSequenceNumber)
            t->sseiInRing = 0;
        ClearEntry(e);
        if (j != slot) {
            e->state = ZET_H264_SVC_PACKET_MISSING;
            e->requestPending = 1;
            e->sequenceNumber = (uint16_t)(s - (slot + t->size - j) % t->size);
        }
    }
    // The head moves only after the walk, whose end condition is the old head.
    t->head = slot;
}

bool FirstPacket(Tracker *t, uint16_t s, const ZetH264SvcPacsiInfo *p, const ZetH264ScalabilityInfo *ssei,
                 const ZetH264LayersNotPresent *lnp) {
    AddEntry(t, t->head, s, p, lnp);
    if (ssei != nullptr && !InsertSsei(t, t->head, ssei))
        return false;
    // An intra frame's first packet needs nothing before it, so it is complete at once and no
    // request goes out.
    if (p->header.idrFlag && IsAuStart(t->ring[t->head])) {
        t->lastCompleted = t->head;
        t->lastCompletedValid = 1;
        return true;
    }
    // Joined in the middle of a frame: ask for everything the ring can hold before it.
    t->lastCompleted = t->head;
    for (uint32_t age = 1; age < t->size; ++age) {
        Entry *e = &t->ring[SlotAt(t, age)];
        // Tentative, because it is not yet known whether these numbers belong to the current IDR
        // period. TrackPacket turns them into missing or not needed once the period's first packet
        // shows up.
        e->state = ZET_H264_SVC_PACKET_TENTATIVE_MISSING;
        e->sequenceNumber = (uint16_t)(s - age);
        // These requests go out at once instead of through requestPending; a ring of 1024 asks for
        // the 1023 numbers before s, wrapping below 0.
        e->requested = 1;
        t->needed(t, e->sequenceNumber);
    }
    return true;
}

} // namespace

const char *ZetH264SvcPacketTrackerGetReasonText(uint32_t reason) {
    // Indexed by ZetH264SvcPacketTrackerState, so the order must match the enum and a new state
    // needs its text at the same position.
    static const char *const kTexts[] = {"unmentioned", "missing", "tentative missing", "received",
                                         "not needed",  "purged",  "tentative purged",  "tracker destructed"};
    return reason < ZET_COUNTOF(kTexts) ? kTexts[reason] : "unknown reason";
}

ZetH264SvcPacketTracker *ZetH264SvcPacketTrackerConstruct(ZetH264SvcPacketTracker *tracker, uint32_t size,
                                                          ZetH264SvcPacketNeededCallback needed,
                                                          ZetH264SvcPacketNotNeededCallback notNeeded, void *user,
                                                          ZetAllocator *allocator) {
    // The upper limit keeps each distance within the ring representable in the signed 16-bit
    // difference that TrackPacket uses.
    if (size == 0 || size > ZET_H264_SVC_PACKET_TRACKER_MAX_SIZE)
        return nullptr;
    memset(tracker, 0, sizeof *tracker);
    tracker->ring = static_cast<Entry *>(ZetAllocatorAllocate(allocator, sizeof(Entry) * size));
    if (tracker->ring == nullptr)
        return nullptr;
    tracker->size = size;
    tracker->needed = needed;
    tracker->notNeeded = notNeeded;
    tracker->user = user;
    tracker->allocator = allocator;
    // Reports must be off: the ring's memory is still uninitialised, and Reset may only write to
    // it. The memset above has cleared hasSsei, so no SSEI is destructed either.
    Reset(tracker, false, false);
    return tracker;
}

void ZetH264SvcPacketTrackerDestruct(ZetH264SvcPacketTracker *tracker) {
    // Must come before the ring is freed, as the callbacks it triggers read the entries.
    Reset(tracker, true, true);
    ZetAllocatorDeallocate(tracker->allocator, tracker->ring, sizeof(Entry) * tracker->size);
    tracker->ring = nullptr;
}

ZetBool ZetH264SvcPacketTrackerTrackPacket(ZetH264SvcPacketTracker *t, uint16_t s, const ZetH264SvcPacsiInfo *p,
                                           const ZetH264ScalabilityInfo *ssei, const ZetH264LayersNotPresent *lnp,
                                           ZetBool *duplicate) {
    *duplicate = ZET_FALSE;
    // The head slot is unmentioned only while the ring is empty, so this is the first packet after
    // construction or a reset.
    if (t->ring[t->head].state == ZET_H264_SVC_PACKET_UNMENTIONED)
        return FirstPacket(t, s, p, ssei, lnp) ? ZET_TRUE : ZET_FALSE;
    // Signed distance from the newest packet, across the wrap: 3 after 65534 gives 5, a negative
    // value is a late packet.
    const int32_t d = (int16_t)(uint16_t)(s - t->ring[t->head].sequenceNumber);
    // Too old for the ring, so nothing can be recorded; it is reported as a duplicate for the
    // caller to ignore.
    if (d < 0 && -d > (int32_t)t->size - 1) {
        *duplicate = ZET_TRUE;
        return ZET_TRUE;
    }
    // The jump leaves no old slot in the ring, so tracking starts over. With size 1024, a step of
    // 1023 still advances the head and 1024 resets.
    if (d > (int32_t)t->size - 1) {
        Reset(t, true, false);
        return FirstPacket(t, s, p, ssei, lnp) ? ZET_TRUE : ZET_FALSE;
    }
    const uint32_t slot = (uint32_t)((int32_t)t->head + (int32_t)t->size + d) % t->size;
    Entry *e = &t->ring[slot];
    // A late packet that was already ruled out is only recorded; its request has been withdrawn
    // and the mark need not move for it.
    if (d < 0 && e->state == ZET_H264_SVC_PACKET_NOT_NEEDED) {
        AddEntry(t, slot, s, p, lnp);
        InheritBounds(t, slot);
        return ZET_TRUE;
    }
    if (e->state == ZET_H264_SVC_PACKET_RECEIVED && e->sequenceNumber == s) {
        *duplicate = ZET_TRUE;
        return ZET_TRUE;
    }
    // The open request is answered, and must be withdrawn before AddEntry clears the requested
    // flag.
    if (d < 0)
        Withdraw(t, e, ZET_H264_SVC_PACKET_RECEIVED);
    if (d > 0)
        AdvanceHead(t, slot, s);
    AddEntry(t, slot, s, p, lnp);
    // Bounds come from the packet's own SSEI, else from its LNP with the stored SSEI, else from an
    // older neighbour. An SSEI or LNP that yields none fails the call, while a failed inheritance
    // does not.
    if (ssei != nullptr) {
        if (!InsertSsei(t, slot, ssei))
            return ZET_FALSE;
    } else if (lnp != nullptr && t->hasSsei) {
        if (!CalcDqBounds(t, slot))
            return ZET_FALSE;
    } else {
        InheritBounds(t, slot);
    }
    if (H264SvcPacketTrackerIsTl0(*e) && e->hasBounds && !SetDqBoundsForward(t, slot))
        return ZET_FALSE;
    // The first packet of a newer IDR period makes the losses before it pointless. An older one,
    // arriving late, must not pull the mark back.
    if (e->idrFlag && IsAuStart(*e) && (!t->lastCompletedValid || Newer(s, t->ring[t->lastCompleted].sequenceNumber))) {
        const bool hadLastCompleted = t->lastCompletedValid;
        // Has to run before lastCompleted is moved to this slot, because the old mark limits how
        // far back it looks.
        MarkNotNeededBefore(t, slot);
        if (!hadLastCompleted)
            for (uint32_t age = Age(t, slot); age-- > 0;) {
                // Newer tentative slots now lie inside a known IDR period. As missing they stop
                // UpdateLastCompleted, which would step over tentative ones.
                Entry *later = &t->ring[SlotAt(t, age)];
                if (later->state == ZET_H264_SVC_PACKET_TENTATIVE_MISSING)
                    later->state = ZET_H264_SVC_PACKET_MISSING;
            }
        t->lastCompleted = slot;
        t->lastCompletedValid = 1;
    }
    GapRuleBackward(t, slot);
    GapRuleForward(t, slot);
    const bool ok = UpdateLastCompleted(t, slot);
    // Requests still go out when the update failed; the result only tells the caller that the
    // stream is inconsistent.
    IssuePendingRequests(t);
    return ok ? ZET_TRUE : ZET_FALSE;
}

#undef TRACKER_DEBUG
#undef TRACKER_ERROR
