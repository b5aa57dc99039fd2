// ULP FEC receiver. A FEC packet missing two or more packets is shared by the
// FEC lists of every slot it still misses; its mask holds exactly the packets
// not yet subtracted, so whichever arrives (or is rebuilt) first completes it.
#include "Rtp/ZetUlpFecReceiver.h"

#include <algorithm>

#include "Os/ZetLog.h"
#include "Rtp/ZetMediaPayload.h"

namespace {

// Keeps a sliding window of media packets indexed by sequence number and rebuilds a lost one once
// a FEC packet lacks only that one. Media and FEC packets both reach the window through
// ZetUlpFecReceiverGetSlot, which empties the slots it moves over. An arriving media packet is
// subtracted from the FEC packets filed in its slot, while an arriving FEC packet first has the
// media packets already held subtracted and is then used or filed. A rebuilt packet goes to the
// callback and then back in as if received, so one arrival can set off a chain of recoveries.
constexpr uint16_t kHalfSpace = 32768;

unsigned long Ssrc(const ZetUlpFecReceiver *r) { return (unsigned long)r->mediaSsrc; }

ZetSizeT WindowSize(const ZetUlpFecReceiver *r) { return ZetVector_ZetUlpFecReceiverSlotSize(&r->slots); }

// Slot of a number known to lie inside the window; the window does not move.
ZetUlpFecReceiverSlot *SlotOf(ZetUlpFecReceiver *r, uint16_t sequenceNumber) {
    // The remainder needs at least one slot, so callers rule out an empty window first.
    return &r->slots.begin[sequenceNumber % WindowSize(r)];
}

// Before the window's earliest number.
bool BeforeWindow(const ZetUlpFecReceiver *r, uint16_t sequenceNumber) {
    // Unsigned 16-bit distance, so it also works across the wrap from 65535 to 0. With the
    // earliest number at 53, 52 gives 65535 and lies before the window, while 53 gives 0 and 101
    // gives 48, which do not. A number newer than the window therefore also answers false.
    return (uint16_t)(sequenceNumber - ZetUlpFecReceiverGetEarliestSeq(r)) >= kHalfSpace;
}

// For a packet still held by a raw pointer. Once a shared pointer has taken it over, its deleter
// frees it and this must not be called.
void FreePacket(ZetUlpFecReceiver *r, ZetUlpFecPacket *packet) {
    ZetUlpFecPacketDestruct(packet);
    ZetAllocatorDeallocate(r->allocator, packet, sizeof(ZetUlpFecPacket));
}

// Empties the slots of the numbers from..to, both included, before the window takes those numbers
// over. From 101 to 103 makes three steps. Without this a new number would find the media packet
// and FEC list of the old number that used the same slot.
void ClearSlots(ZetUlpFecReceiver *r, uint16_t from, uint16_t to) {
    // Past n steps every slot is empty already.
    const ZetSizeT steps = std::min<ZetSizeT>((uint16_t)(to - from) + 1u, WindowSize(r));
    for (ZetSizeT i = 0; i < steps; ++i)
        ZetUlpFecReceiverSlotReset(SlotOf(r, (uint16_t)(from + i)));
}

// Expects a packet whose mask has one bit left, so its first number is the missing one. It does
// not free the packet: that stays with the caller or with the shared pointers. A failed rebuild is
// only logged and leaves the window as it was.
void ProcessRecoveredPacket(ZetUlpFecReceiver *r, ZetUlpFecPacket *packet) {
    ZetRtpHeader header;
    ZetRtpHeaderConstruct(&header, r->allocator);
    ZetDataBuffer payload{};
    const uint16_t sequenceNumber = ZetUlpFecPacketGetFirstSeq(packet);
    if (!ZetUlpFecPacketRecoverMediaPacket(packet, r->mediaSsrc, &header, &payload)) {
        ZET_LOG_WARNING(gZetFecLogCategory,
                        "Error recovering RTP packet %u from FEC packet in media receiver %p (mediaSsrc %lu)",
                        (unsigned)sequenceNumber, (void *)r, Ssrc(r));
    } else {
        ZET_LOG_INFO(gZetFecLogCategory, "Recovered packet %u from FEC packet in ULP FEC receiver %p (media ssrc %lu).",
                     (unsigned)sequenceNumber, (void *)r, Ssrc(r));
        // The packet leaves the list of the rebuilt number before that number is filed below.
        // Otherwise it would be picked up there again and have the rebuilt packet XORed into the
        // very data it came from. A packet that comes straight from
        // ZetUlpFecReceiverFecPacketReceived was not filed yet, so the loop finds nothing to
        // erase.
        ZetList_ZetSharedPtr *list = SlotOf(r, sequenceNumber)->fecList;
        for (auto *node = ZetList_ZetSharedPtrBegin(list); node != ZetList_ZetSharedPtrEnd(list);)
            node = ZetSharedPtrGet(&node->value) == packet ? ZetList_ZetSharedPtrErase(list, node) : node->next;
        // Relaxed is enough: the reader on the other thread wants only the number, and no other
        // data is published through it.
        r->recoveredCount.fetch_add(1, std::memory_order_relaxed);
        if (r->callback != nullptr)
            r->callback(r, r->userData, &header, &payload);
        // Filing the rebuilt packet subtracts it from other waiting FEC packets and may call this
        // function again. The callback has run by then, so the packets of a chain are reported in
        // the order they are rebuilt.
        ZetUlpFecReceiverMediaPacketReceived(r, &header, &payload);
    }
    ZetRtpHeaderDestruct(&header);
    ZetDataBufferDestruct(&payload);
}

// Consumes the packet. Being too old counts as handled, hence ZET_TRUE.
ZetBool IgnoreBeforeWindow(ZetUlpFecReceiver *r, ZetUlpFecPacket *packet, uint16_t first, uint16_t last) {
    ZET_LOG_INFO(
        gZetFecLogCategory,
        "Ignoring ULP FEC packet protecting seqs %u - %u.  ULP FEC receiver %p (media ssrc %lu) has earliest seq %u.",
        (unsigned)first, (unsigned)last, (void *)r, Ssrc(r), (unsigned)ZetUlpFecReceiverGetEarliestSeq(r));
    FreePacket(r, packet);
    return ZET_TRUE;
}

// Files a packet still missing two or more: one shared pointer per missing slot.
ZetBool FileWaitingPacket(ZetUlpFecReceiver *r, ZetUlpFecPacket *packet) {
    // Takes over the packet on every path. If the shared pointer cannot be made the packet is
    // still raw and is freed here; afterwards the last reference to go frees it.
    ZetSharedPtr shared;
    if (ZetUlpFecPacketSharedPtrConstruct(&shared, packet, r->allocator) == nullptr) {
        ZET_LOG_ERROR(gZetFecLogCategory,
                      "Error constructing shared pointer to ULP FEC packet for ULP FEC receiver %p (media ssrc %lu)",
                      (void *)r, Ssrc(r));
        FreePacket(r, packet);
        return ZET_FALSE;
    }
    const uint16_t first = ZetUlpFecPacketGetFirstSeq(packet), last = ZetUlpFecPacketGetLastSeq(packet);
    ZetBool ok = ZET_TRUE;
    // Compares for inequality with last + 1 because the range may wrap: from 65534 to 1 it visits
    // 65534, 65535, 0 and 1 and stops at 2. The mask was already reduced by the packets held, so
    // only missing numbers get an entry.
    for (uint16_t s = first; ok && s != (uint16_t)(last + 1); ++s)
        if (ZetUlpFecPacketProtects(packet, s))
            ok = ZetList_ZetSharedPtrPushBack(SlotOf(r, s)->fecList, &shared);
    // Drops the local reference, leaving the slots' lists as owners. If a push failed, the entries
    // made before it stay filed.
    ZetSharedPtrReset(&shared);
    return ok;
}

} // namespace

// Allocates the list first, so that a failure returns before anything in the slot needs undoing.
ZetUlpFecReceiverSlot *ZetUlpFecReceiverSlotConstruct(ZetUlpFecReceiverSlot *slot, ZetAllocator *allocator) {
    void *memory = ZetAllocatorAllocate(allocator, sizeof(ZetList_ZetSharedPtr));
    if (memory == nullptr)
        return nullptr;
    slot->used = ZET_FALSE;
    ZetRtpHeaderConstruct(&slot->header, allocator);
    slot->payload = ZetDataBuffer{};
    slot->fecList = ZetList_ZetSharedPtrConstructDefault(static_cast<ZetList_ZetSharedPtr *>(memory), allocator);
    return slot;
}

// Takes the allocator from the source's header. The target must be raw memory, since it is
// constructed before the contents are assigned.
ZetUlpFecReceiverSlot *ZetUlpFecReceiverSlotConstructCopy(ZetUlpFecReceiverSlot *dst,
                                                          const ZetUlpFecReceiverSlot *src) {
    if (ZetUlpFecReceiverSlotConstruct(dst, src->header.allocator) == nullptr)
        return nullptr;
    if (ZetUlpFecReceiverSlotAssign(dst, src) == nullptr) {
        ZetUlpFecReceiverSlotDestruct(dst);
        return nullptr;
    }
    return dst;
}

ZetUlpFecReceiverSlot *ZetUlpFecReceiverSlotAssign(ZetUlpFecReceiverSlot *dst, const ZetUlpFecReceiverSlot *src) {
    if (dst == src)
        return dst;
    // The steps that can fail come first and the used flag last, so a failed copy does not mark an
    // empty target as filled. The list copy shares the FEC packets instead of cloning them: a
    // subtraction made through one slot shows in the other.
    if (ZetRtpHeaderAssign(&dst->header, &src->header) == nullptr ||
        ZetList_ZetSharedPtrAssign(dst->fecList, src->fecList) == nullptr)
        return nullptr;
    ZetDataBufferAssign(&dst->payload, &src->payload);
    dst->used = src->used;
    return dst;
}

void ZetUlpFecReceiverSlotReset(ZetUlpFecReceiverSlot *slot) {
    slot->used = ZET_FALSE;
    // Read before the header is destructed, since the fresh header needs the same allocator.
    ZetAllocator *allocator = slot->header.allocator;
    ZetRtpHeaderDestruct(&slot->header);
    ZetRtpHeaderConstruct(&slot->header, allocator);
    ZetDataBufferDestruct(&slot->payload);
    slot->payload = ZetDataBuffer{};
    ZetList_ZetSharedPtrClear(slot->fecList);
}

void ZetUlpFecReceiverSlotDestruct(ZetUlpFecReceiverSlot *slot) {
    ZetRtpHeaderDestruct(&slot->header);
    ZetDataBufferDestruct(&slot->payload);
    ZetList_ZetSharedPtrDestruct(slot->fecList);
    ZetAllocatorDeallocate(slot->fecList->allocator, slot->fecList, sizeof(ZetList_ZetSharedPtr));
}

ZetBool ZetUlpFecReceiverSlotEqual(const ZetUlpFecReceiverSlot *, const ZetUlpFecReceiverSlot *) { return ZET_FALSE; }
ZetBool ZetUlpFecReceiverSlotLess(const ZetUlpFecReceiverSlot *, const ZetUlpFecReceiverSlot *) { return ZET_FALSE; }

ZetUlpFecReceiver *ZetUlpFecReceiverConstruct(ZetUlpFecReceiver *receiver, uint32_t mediaSsrc, ZetSizeT windowSize,
                                              ZetUlpFecReceiverRecoveredPacketCallback callback, void *userData,
                                              ZetAllocator *allocator) {
    // A template slot that the vector copies into each place of the window. It is destructed
    // whether or not the vector could be built.
    ZetUlpFecReceiverSlot empty;
    if (ZetUlpFecReceiverSlotConstruct(&empty, allocator) == nullptr)
        return nullptr;
    const bool ok =
        ZetVector_ZetUlpFecReceiverSlotConstruct(&receiver->slots, windowSize, &empty, allocator) != nullptr;
    ZetUlpFecReceiverSlotDestruct(&empty);
    if (!ok)
        return nullptr;
    receiver->sawSomething = ZET_FALSE;
    receiver->latestSeqSeen = 0;
    receiver->mediaSsrc = mediaSsrc;
    receiver->callback = callback;
    receiver->userData = userData;
    // The receiver comes as raw memory, so the atomic is constructed in place before anything
    // loads or stores it.
    new (&receiver->recoveredCount) std::atomic<uint32_t>(0);
    receiver->allocator = allocator;
    return receiver;
}

void ZetUlpFecReceiverDestruct(ZetUlpFecReceiver *receiver) {
    ZetVector_ZetUlpFecReceiverSlotDestruct(&receiver->slots);
}

// Wraps like the numbers themselves: latest 10 with 48 slots gives 10 - 48 + 1 = -37, which is
// 65499.
uint16_t ZetUlpFecReceiverGetEarliestSeq(const ZetUlpFecReceiver *receiver) {
    return (uint16_t)(receiver->latestSeqSeen - WindowSize(receiver) + 1);
}

ZetUlpFecReceiverSlot *ZetUlpFecReceiverGetSlot(ZetUlpFecReceiver *receiver, uint16_t sequenceNumber) {
    if (WindowSize(receiver) == 0)
        return nullptr;
    // The first number sets the window with nothing to clear, since the slots are empty until
    // something was seen. Later a number counts as newer when the 16-bit distance back from the
    // latest is 32768 or more: with latest 100, 103 gives 65533, so slots 101 to 103 are emptied
    // and 103 becomes the latest. The emptying must come first, as the caller fills the returned
    // slot at once.
    if (!receiver->sawSomething) {
        receiver->latestSeqSeen = sequenceNumber;
    } else if ((uint16_t)(receiver->latestSeqSeen - sequenceNumber) >= kHalfSpace) {
        ClearSlots(receiver, (uint16_t)(receiver->latestSeqSeen + 1), sequenceNumber);
        receiver->latestSeqSeen = sequenceNumber;
    } else if (BeforeWindow(receiver, sequenceNumber)) {
        // Moving the window back to it would let the next packet empty every slot.
        return nullptr;
    }
    receiver->sawSomething = ZET_TRUE;
    return SlotOf(receiver, sequenceNumber);
}

ZetBool ZetUlpFecReceiverMediaPacketReceived(ZetUlpFecReceiver *receiver, const ZetRtpHeader *header,
                                             const ZetDataBuffer *payload) {
    const unsigned seq = header->sequenceNumber;
    ZetUlpFecReceiverSlot *slot = ZetUlpFecReceiverGetSlot(receiver, header->sequenceNumber);
    if (slot == nullptr)
        return ZET_TRUE;
    // A different SSRC is only logged. The packet is still filed and subtracted.
    if (header->ssrc != receiver->mediaSsrc)
        ZET_LOG_WARNING(gZetFecLogCategory,
                        "Media receiver %p has mediaSsrc %lu, but media packet (seq %u) has ssrc %lu", (void *)receiver,
                        Ssrc(receiver), seq, (unsigned long)header->ssrc);
    // Stops a number already held, received or rebuilt. FEC packets are filed only under missing
    // numbers, and those waiting here were worked through when the first copy came in.
    if (slot->used) {
        ZET_LOG_INFO(gZetFecLogCategory, "Media receiver %p (mediaSsrc %lu): received duplicate media packet seq=%u",
                     (void *)receiver, Ssrc(receiver), seq);
        return ZET_TRUE;
    }
    if (ZetRtpHeaderAssign(&slot->header, header) == nullptr)
        return ZET_FALSE;
    ZetDataBufferAssign(&slot->payload, payload);
    // Set before the loop, so a nested recovery that reaches this number again ends at the
    // duplicate test above.
    slot->used = ZET_TRUE;
    // A copy: recoveries below may change the slot's own list.
    ZetList_ZetSharedPtr waiting;
    if (ZetList_ZetSharedPtrConstructCopy(&waiting, slot->fecList) == nullptr)
        return ZET_FALSE;
    for (auto *node = ZetList_ZetSharedPtrBegin(&waiting); node != ZetList_ZetSharedPtrEnd(&waiting);
         node = node->next) {
        auto *packet = static_cast<ZetUlpFecPacket *>(ZetSharedPtrGet(&node->value));
        if (!ZetUlpFecPacketSubtractMediaPacket(packet, header, payload)) {
            ZET_LOG_ERROR(gZetFecLogCategory,
                          "Media receiver %p (mediaSsrc %lu): error subtracting media packet seq=%u from FEC packet",
                          (void *)receiver, Ssrc(receiver), seq);
            continue;
        }
        ZET_LOG_DEBUG(gZetFecLogCategory,
                      "Media receiver %p (mediaSsrc %lu): subtracted media packet seq=%u from FEC packet",
                      (void *)receiver, Ssrc(receiver), seq);
        // Example: a FEC packet protects 10, 11 and 12, and 11 and 12 were missing, so it waits in
        // both lists. When 11 comes in late the mask holds only 12, and 12 is rebuilt here. The
        // references in the copied list keep the packet alive while it is erased from a slot's
        // list.
        if (ZetUlpFecPacketIsRecoverable(packet))
            ProcessRecoveredPacket(receiver, packet);
    }
    ZetList_ZetSharedPtrDestruct(&waiting);
    return ZET_TRUE;
}

ZetBool ZetUlpFecReceiverFecPacketReceived(ZetUlpFecReceiver *receiver, const ZetDataBuffer *payload) {
    // Refused before any slot is looked up, because the slot index is a remainder by the window
    // size.
    if (WindowSize(receiver) == 0)
        return ZET_FALSE;
    void *memory = ZetAllocatorAllocate(receiver->allocator, sizeof(ZetUlpFecPacket));
    if (memory == nullptr)
        return ZET_FALSE;
    auto *packet = static_cast<ZetUlpFecPacket *>(memory);
    if (ZetUlpFecPacketConstructFromPayload(packet, payload) == nullptr) {
        ZET_LOG_ERROR(gZetFecLogCategory, "Error decoding ULP FEC packet for ULP FEC receiver %p (media ssrc %lu)",
                      (void *)receiver, Ssrc(receiver));
        // Destructing after a failed parse is fine: the parser sets the packet to its empty state
        // before its first check.
        FreePacket(receiver, packet);
        return ZET_FALSE;
    }
    if (packet->mask == 0) {
        ZET_LOG_ERROR(gZetFecLogCategory,
                      "ULP FEC packet for ULP FEC receiver %p (media ssrc %lu) protects no packets!", (void *)receiver,
                      Ssrc(receiver));
        FreePacket(receiver, packet);
        return ZET_FALSE;
    }
    // Read once, before any subtraction. Each subtraction clears a mask bit, so asking again later
    // could give a narrower range and the loops below would miss numbers.
    const uint16_t first = ZetUlpFecPacketGetFirstSeq(packet), last = ZetUlpFecPacketGetLastSeq(packet);
    if (BeforeWindow(receiver, last))
        return IgnoreBeforeWindow(receiver, packet, first, last);
    // Called only to move the window up to the last number. That raises the earliest number, so
    // the first one is tested afterwards: with 10 slots and latest 100, a packet for 95 to 106
    // moves the window to 97..106 and is then ignored because of 95. The window stays moved.
    ZetUlpFecReceiverGetSlot(receiver, last);
    if (BeforeWindow(receiver, first))
        return IgnoreBeforeWindow(receiver, packet, first, last);
    bool missing = false;
    for (uint16_t s = first; !missing && s != (uint16_t)(last + 1); ++s)
        missing = ZetUlpFecPacketProtects(packet, s) && !SlotOf(receiver, s)->used;
    if (!missing) {
        ZET_LOG_DEBUG(gZetFecLogCategory,
                      "Ignoring ULP FEC packet protecting seqs %u - %u.  Already have all protected packets in ULP FEC "
                      "receiver %p (media ssrc %lu).",
                      (unsigned)first, (unsigned)last, (void *)receiver, Ssrc(receiver));
        FreePacket(receiver, packet);
        return ZET_TRUE;
    }
    // Takes out the packets already held. Afterwards the mask names just the missing ones, which
    // both the one-bit test and the filing below rely on.
    for (uint16_t s = first; s != (uint16_t)(last + 1); ++s) {
        const ZetUlpFecReceiverSlot *slot = SlotOf(receiver, s);
        if (!slot->used || !ZetUlpFecPacketProtects(packet, s))
            continue;
        if (!ZetUlpFecPacketSubtractMediaPacket(packet, &slot->header, &slot->payload)) {
            ZET_LOG_ERROR(gZetFecLogCategory,
                          "Media receiver %p (mediaSsrc %lu): error subtracting media packet seq=%u from FEC packet",
                          (void *)receiver, Ssrc(receiver), (unsigned)s);
            FreePacket(receiver, packet);
            return ZET_FALSE;
        }
    }
    if (ZetUlpFecPacketIsRecoverable(packet)) {
        ProcessRecoveredPacket(receiver, packet);
        // The packet was not filed anywhere, so the raw pointer is still the only owner.
        FreePacket(receiver, packet);
        return ZET_TRUE;
    }
    ZET_LOG_DEBUG(gZetFecLogCategory,
                  "Media receiver %p (mediaSsrc %lu): FEC packet protecting packets %d - %d could not recover any "
                  "media packets (multiple source packets lost)",
                  (void *)receiver, Ssrc(receiver), (int)first, (int)last);
    return FileWaitingPacket(receiver, packet);
}

ZetBool ZetUlpFecReceiverSetFecWindow(ZetUlpFecReceiver *receiver, ZetSizeT windowSize) {
    const ZetSizeT n = WindowSize(receiver);
    if (windowSize == n)
        return ZET_TRUE;
    ZET_LOG_DEBUG(gZetFecLogCategory,
                  "Resizing ULP FEC Receiver %p, old size = %lu, new size = %lu, sawSomething = %s, latestSeqSeen = %d",
                  (void *)receiver, (unsigned long)n, (unsigned long)windowSize,
                  receiver->sawSomething ? "true" : "false", (int)receiver->latestSeqSeen);
    ZetUlpFecReceiverSlot empty;
    if (ZetUlpFecReceiverSlotConstruct(&empty, receiver->allocator) == nullptr)
        return ZET_FALSE;
    ZetBool ok = ZET_TRUE;
    if (windowSize > 0 && receiver->sawSomething) {
        // A slot's place is its number modulo the window size, so a new size moves it: number 20
        // sits in slot 4 of 8 but in slot 8 of 12. The kept slots are therefore copied into a
        // second vector at their new places.
        ZetVector_ZetUlpFecReceiverSlot window;
        if (ZetVector_ZetUlpFecReceiverSlotConstruct(&window, windowSize, &empty, receiver->allocator) == nullptr) {
            ZetUlpFecReceiverSlotDestruct(&empty);
            return ZET_FALSE;
        }
        // The newest kept numbers run from latest - kept + 1 to latest. If a copy fails, the
        // receiver keeps its old window and only the new vector is freed.
        const ZetSizeT kept = std::min(n, windowSize);
        for (ZetSizeT i = 0; ok && i < kept; ++i) {
            const uint16_t s = (uint16_t)(receiver->latestSeqSeen - kept + 1 + i);
            ok = ZetUlpFecReceiverSlotAssign(&window.begin[s % windowSize], SlotOf(receiver, s)) != nullptr;
        }
        if (ok)
            ok = ZetVector_ZetUlpFecReceiverSlotSwap(&receiver->slots, &window);
        ZetVector_ZetUlpFecReceiverSlotDestruct(&window);
    } else {
        // Nothing was seen, or no slot remains, so there are no contents whose place matters. With
        // size 0 the flag is cleared too, and the first packet after a later enlargement sets the
        // window anew.
        ok = ZetVector_ZetUlpFecReceiverSlotResize(&receiver->slots, windowSize, &empty);
        if (windowSize == 0)
            receiver->sawSomething = ZET_FALSE;
    }
    ZetUlpFecReceiverSlotDestruct(&empty);
    return ok;
}

void ZetUlpFecReceiverReset(ZetUlpFecReceiver *receiver) {
    for (ZetUlpFecReceiverSlot *slot = receiver->slots.begin; slot != receiver->slots.end; ++slot)
        ZetUlpFecReceiverSlotReset(slot);
    receiver->recoveredCount.store(0, std::memory_order_relaxed);
    // With the flag cleared the next number simply replaces latestSeqSeen, and needs no clearing
    // because the slots were emptied above.
    receiver->sawSomething = ZET_FALSE;
}
