// Receiving half of ULP FEC for one incoming stream: a window of the newest
// media packets by sequence number (number s in slot s mod n), FEC packets filed
// against the packets they protect, and lost packets rebuilt as soon as one
// FEC packet misses exactly one. No lock: one receive thread calls it, and the
// callback runs inside the call (it must not resize, reset or destruct the receiver).
#pragma once

#include <atomic>

#include "Os/ZetVector.h"
#include "Rtp/ZetUlpFecRtp.h"

typedef struct ZetUlpFecReceiverSlot {
    ZetBool used; // holds the media packet of its number (received or rebuilt)
    ZetRtpHeader header;
    ZetDataBuffer payload;         // shared with the caller's buffer
    ZetList_ZetSharedPtr *fecList; // FEC packets filed while this number was missing; held by
                                   // pointer since slots move bitwise inside the vector
} ZetUlpFecReceiverSlot;

ZetUlpFecReceiverSlot *ZetUlpFecReceiverSlotConstruct(ZetUlpFecReceiverSlot *slot, ZetAllocator *allocator);
ZetUlpFecReceiverSlot *ZetUlpFecReceiverSlotConstructCopy(ZetUlpFecReceiverSlot *dst, const ZetUlpFecReceiverSlot *src);
ZetUlpFecReceiverSlot *ZetUlpFecReceiverSlotAssign(ZetUlpFecReceiverSlot *dst, const ZetUlpFecReceiverSlot *src);
// Empties the slot: unused, fresh header, no payload, no FEC packets.
void ZetUlpFecReceiverSlotReset(ZetUlpFecReceiverSlot *slot);
void ZetUlpFecReceiverSlotDestruct(ZetUlpFecReceiverSlot *slot);
// Slots have no equality: always ZET_FALSE.
ZetBool ZetUlpFecReceiverSlotEqual(const ZetUlpFecReceiverSlot *a, const ZetUlpFecReceiverSlot *b);
ZetBool ZetUlpFecReceiverSlotLess(const ZetUlpFecReceiverSlot *a, const ZetUlpFecReceiverSlot *b);

ZET_ELEMENT_RECORD(ZetUlpFecReceiverSlot);
ZET_DECLARE_VECTOR(ZetUlpFecReceiverSlot);

struct ZetUlpFecReceiver;
// Header and payload are valid for the call only; the callee copies or shares what it keeps.
typedef void (*ZetUlpFecReceiverRecoveredPacketCallback)(struct ZetUlpFecReceiver *receiver, void *userData,
                                                         const ZetRtpHeader *header, const ZetDataBuffer *payload);

typedef struct ZetUlpFecReceiver {
    ZetVector_ZetUlpFecReceiverSlot slots; // the window; its size is the window size
    ZetBool sawSomething;                  // a packet asked for a slot since construction, reset or resize to 0
    uint16_t latestSeqSeen;                // newest number of the window
    uint32_t mediaSsrc;
    ZetUlpFecReceiverRecoveredPacketCallback callback;
    void *userData;
    std::atomic<uint32_t> recoveredCount; // read by the owner's statistics on another thread
    ZetAllocator *allocator;
} ZetUlpFecReceiver;

// Window of windowSize empty slots; null when they cannot be made.
ZetUlpFecReceiver *ZetUlpFecReceiverConstruct(ZetUlpFecReceiver *receiver, uint32_t mediaSsrc, ZetSizeT windowSize,
                                              ZetUlpFecReceiverRecoveredPacketCallback callback, void *userData,
                                              ZetAllocator *allocator);
// Frees every slot; the callback is not called.
void ZetUlpFecReceiverDestruct(ZetUlpFecReceiver *receiver);

// Files a media packet (payload shared). A packet older than the window is
// ignored. ZET_FALSE only when it cannot be copied into its slot.
ZetBool ZetUlpFecReceiverMediaPacketReceived(ZetUlpFecReceiver *receiver, const ZetRtpHeader *header,
                                             const ZetDataBuffer *payload);
// Parses and files a FEC payload, whose bytes the receiver XORs in place.
// ZET_TRUE when handled (ignored included); ZET_FALSE on a bad payload or a failure.
ZetBool ZetUlpFecReceiverFecPacketReceived(ZetUlpFecReceiver *receiver, const ZetDataBuffer *payload);
// Keeps the newest min(old, new) slots with their contents.
ZetBool ZetUlpFecReceiverSetFecWindow(ZetUlpFecReceiver *receiver, ZetSizeT windowSize);
// Empties every slot, count 0, nothing seen; latestSeqSeen kept.
void ZetUlpFecReceiverReset(ZetUlpFecReceiver *receiver);
// Moves the window to the number when it is newer (or nothing was seen) and
// returns its slot; null without slots or for a number older than the window.
ZetUlpFecReceiverSlot *ZetUlpFecReceiverGetSlot(ZetUlpFecReceiver *receiver, uint16_t sequenceNumber);
uint16_t ZetUlpFecReceiverGetEarliestSeq(const ZetUlpFecReceiver *receiver);
inline uint32_t ZetUlpFecReceiverGetRecoveredCount(const ZetUlpFecReceiver *receiver) {
    return receiver->recoveredCount.load(std::memory_order_relaxed);
}
