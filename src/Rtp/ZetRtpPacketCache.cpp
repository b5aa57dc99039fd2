// Packet cache and retransmission payload. The kept range is
// [lowestSeq, highestSeq] in 16-bit serial order; a slot outside it, or
// holding another number, is never handed out.
#include "Rtp/ZetRtpPacketCache.h"

#include <algorithm>
#include <tuple>

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetTime.h"
#include "Os/ZetUtils.h"
#include "Rtp/ZetRtp.h"
#include "transport/ZetTransport.h"

// Keeps recently sent RTP packets in a ring of slots so they can be found again by sequence
// number, and reads and writes retransmission payloads. Adding a packet slides the kept range
// forward and overwrites the slot its number maps to. Lookups and the per-entry getters and
// setters go through ZetRtpPacketCacheGetEntry, which checks the range, the slot's state and the
// stored number. Old packets are therefore not cleared when the range moves past them; they merely
// stop being found. The retransmission functions at the end stand apart from the cache and handle
// the 2-byte original sequence number in front of the payload.
ZetLogCategory gZetPacketCacheLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

using Cache = ZetRtpPacketCache;
using Entry = ZetRtpPacketCacheEntry;

int32_t gPacketCacheInitCount = 0;

// Runs last in the table below, so the modules listed before it are set up by then. It has no
// teardown partner.
ZetBool RegisterCategory(void) {
    gZetPacketCacheLogCategory = ZetLogRegisterCategory("ZetPacketCache", "Packet caching and tracking");
    return gZetPacketCacheLogCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}

constexpr ZetInitTableEntry kPacketCacheInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetRtpInitialize, ZetRtpUninitialize},
    {ZetMediaPayloadInitialize, ZetMediaPayloadUninitialize},
    {RegisterCategory, nullptr},
};

// Signed distance on the 16-bit circle: from 65535 to 2 it is 3, so 2 counts as newer despite the
// wrap. Numbers exactly 32768 apart give -32768 both ways, and neither is newer.
int32_t RtpPacketCacheDistance(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }
bool RtpPacketCacheNewer(uint16_t a, uint16_t b) { return RtpPacketCacheDistance(a, b) > 0; }

uint32_t RtpPacketCacheSize(const Cache *c) { return (uint32_t)ZetVector_ZetRtpPacketCacheEntrySize(&c->slots); }
// With size 100, numbers 150 and 250 both land in slot 50, so a caller must still compare the
// stored number. The size must not be 0, as the modulo would divide by it; callers check that
// first.
Entry *RtpPacketCacheSlotOf(const Cache *c, uint16_t seq) {
    return ZetVector_ZetRtpPacketCacheEntryAt(&c->slots, seq % RtpPacketCacheSize(c));
}

// The limit keeps a range at less than half the 16-bit circle, where serial comparison of its two
// ends is unambiguous. The function name is passed in so the warning names the public caller.
uint32_t Clamped(uint32_t size, const char *function, const Cache *c) {
    if (size <= ZET_RTP_PACKET_CACHE_MAX_SIZE)
        return size;
    ZetLogFormatted(ZET_LOG_LEVEL_WARNING, gZetPacketCacheLogCategory, ZET_LOG_FILE, __LINE__, function,
                    "Requested packet cache size %lu too big, setting to %d for packet cache %p", (unsigned long)size,
                    (int)ZET_RTP_PACKET_CACHE_MAX_SIZE, (const void *)c);
    return ZET_RTP_PACKET_CACHE_MAX_SIZE;
}

// Overrides the current time that ZetRtpHeaderConstruct stamps on the header, so an empty slot
// carries infinite times throughout.
void ResetFields(Entry *e) {
    e->header.time = ZET_TIME_INFINITE;
    e->state = ZET_RTP_PACKET_CACHE_ENTRY_EMPTY;
    e->sentTime = ZET_TIME_INFINITE;
    e->lastRetransmitTime = ZET_TIME_INFINITE;
    e->queued = ZET_FALSE;
    e->nacked = ZET_FALSE;
    e->isStart = ZET_FALSE;
}

// The plain fields, after the header and payload were copied.
Entry *CopyFields(Entry *dst, const Entry *src) {
    dst->state = src->state;
    dst->sentTime = src->sentTime;
    dst->lastRetransmitTime = src->lastRetransmitTime;
    dst->queued = src->queued;
    dst->nacked = src->nacked;
    dst->isStart = src->isStart;
    return dst;
}

// A field of the entry of seq, or absent when none holds it.
template <class T> T GetField(const Cache *c, uint16_t seq, T Entry::*field, T absent) {
    const Entry *entry = ZetRtpPacketCacheGetEntry(c, seq);
    return entry != nullptr ? entry->*field : absent;
}

// The member pointer selects the field, so the setters share one lookup and cannot write into a
// slot that now holds a different packet.
template <class T> ZetBool SetField(Cache *c, uint16_t seq, T Entry::*field, T value) {
    Entry *entry = ZetRtpPacketCacheGetEntry(c, seq);
    if (entry == nullptr)
        return ZET_FALSE;
    entry->*field = value;
    return ZET_TRUE;
}

// An empty slot as construction makes it.
bool ConstructEmpty(Entry *e, ZetAllocator *allocator) {
    // The payload goes first because it is the step that can fail; on false there is nothing to
    // destruct.
    if (ZetMediaPayloadConstruct(&e->payload, allocator) == nullptr)
        return false;
    ZetRtpHeaderConstruct(&e->header, allocator);
    ResetFields(e);
    return true;
}

// The allocator is saved first because reconstructing needs it after the old header is gone. The
// sequence number becomes 0, which is also a valid number, so state alone marks a slot as empty.
void Empty(Entry *e) {
    ZetAllocator *allocator = e->header.allocator;
    ZetRtpHeaderDestruct(&e->header);
    ZetRtpHeaderConstruct(&e->header, allocator);
    ZetMediaPayloadClear(&e->payload);
    ResetFields(e);
}

// A vector of size fresh slots.
bool MakeSlots(ZetVector_ZetRtpPacketCacheEntry *slots, uint32_t size, ZetAllocator *allocator) {
    // Serves as the pattern the vector is filled from, and is destructed whether or not the vector
    // could be made.
    Entry fresh;
    if (!ConstructEmpty(&fresh, allocator))
        return false;
    const bool ok = ZetVector_ZetRtpPacketCacheEntryConstruct(slots, size, &fresh, allocator) != nullptr;
    ZetRtpPacketCacheEntryDestruct(&fresh);
    return ok;
}

// Ties references, so nothing is copied. Comparison goes field by field, state first, and takes
// sequence numbers as plain integers: here 65535 sorts after 0, unlike in the serial order used
// for the range.
auto EntryKey(const Entry *e) { return std::tie(e->state, e->header.sequenceNumber, e->sentTime); }

// The two range numbers keep their old values, which mean nothing until the next add sets them
// again.
void EmptyAll(Cache *c) {
    for (Entry *e = c->slots.begin; e != c->slots.end; ++e)
        if (e->state != ZET_RTP_PACKET_CACHE_ENTRY_EMPTY)
            Empty(e);
    c->nonEmpty = ZET_FALSE;
}

} // namespace

ZetBool ZetPacketCacheInitialize(void) {
    return ZetInitTableInitializeCounted(kPacketCacheInitTable, ZET_COUNTOF(kPacketCacheInitTable),
                                         &gPacketCacheInitCount);
}

void ZetPacketCacheUninitialize(void) {
    ZetInitTableUninitializeCounted(kPacketCacheInitTable, ZET_COUNTOF(kPacketCacheInitTable), &gPacketCacheInitCount);
}

ZetRtpPacketCacheEntry *ZetRtpPacketCacheEntryConstructCopy(ZetRtpPacketCacheEntry *dst, ZetRtpPacketCacheEntry *src) {
    if (ZetRtpHeaderConstructCopy(&dst->header, &src->header) == nullptr)
        return nullptr;
    if (ZetMediaPayloadConstructCopy(&dst->payload, &src->payload) == nullptr) {
        // Undoes the header copy, so a failed copy owns nothing and must not be destructed.
        ZetRtpHeaderDestruct(&dst->header);
        return nullptr;
    }
    return CopyFields(dst, src);
}

ZetRtpPacketCacheEntry *ZetRtpPacketCacheEntryAssign(ZetRtpPacketCacheEntry *dst, ZetRtpPacketCacheEntry *src) {
    if (dst == src)
        return dst;
    // A null return can come after the header was already replaced, so the target is then a mix of
    // old and new. ZetRtpPacketCacheSetSize answers this by discarding the whole new vector.
    if (ZetRtpHeaderAssign(&dst->header, &src->header) == nullptr ||
        ZetMediaPayloadAssign(&dst->payload, &src->payload) == nullptr)
        return nullptr;
    return CopyFields(dst, src);
}

ZetBool ZetRtpPacketCacheEntryEqual(ZetRtpPacketCacheEntry *a, ZetRtpPacketCacheEntry *b) {
    return EntryKey(a) == EntryKey(b) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtpPacketCacheEntryLess(ZetRtpPacketCacheEntry *a, ZetRtpPacketCacheEntry *b) {
    return EntryKey(a) < EntryKey(b) ? ZET_TRUE : ZET_FALSE;
}

void ZetRtpPacketCacheEntryDestruct(ZetRtpPacketCacheEntry *entry) {
    ZetRtpHeaderDestruct(&entry->header);
    ZetMediaPayloadDestruct(&entry->payload);
}

// A size of 0 is accepted and gives a cache that refuses every add.
ZetRtpPacketCache *ZetRtpPacketCacheConstruct(ZetRtpPacketCache *cache, uint32_t size, ZetAllocator *allocator) {
    size = Clamped(size, __func__, cache);
    cache->allocator = allocator;
    cache->lowestSeq = 0;
    cache->highestSeq = 0;
    cache->nonEmpty = ZET_FALSE;
    return MakeSlots(&cache->slots, size, allocator) ? cache : nullptr;
}

void ZetRtpPacketCacheDestruct(ZetRtpPacketCache *cache) { ZetVector_ZetRtpPacketCacheEntryDestruct(&cache->slots); }

uint32_t ZetRtpPacketCacheGetSize(const ZetRtpPacketCache *cache) { return RtpPacketCacheSize(cache); }

ZetBool ZetRtpPacketCacheSetSize(ZetRtpPacketCache *cache, uint32_t size) {
    if (size == RtpPacketCacheSize(cache))
        return ZET_TRUE;
    size = Clamped(size, "ZetRtpPacketCacheSetSize", cache);
    // Checked again after the cut: asking for 40000 on a cache of 32767 ends here without a
    // rebuild.
    if (size == RtpPacketCacheSize(cache))
        return ZET_TRUE;
    // A slot's payload map points into itself, so slots never move: a new size is a new vector.
    ZetVector_ZetRtpPacketCacheEntry slots;
    // The new vector is built and filled beside the old one, which stays untouched until nothing
    // more can fail.
    if (!MakeSlots(&slots, size, cache->allocator))
        return ZET_FALSE;
    // Walks the most recent numbers, oldest first: with highest 1000, old size 200 and new size
    // 100 it covers 901 to 1000. The casts let the walk cross the wrap, so highest 5 with 10 kept
    // starts at 65532.
    const uint32_t kept = cache->nonEmpty ? std::min(RtpPacketCacheSize(cache), size) : 0;
    uint16_t seq = (uint16_t)(cache->highestSeq - kept + 1);
    for (uint32_t i = 0; i < kept; ++i, ++seq) {
        Entry *entry = ZetRtpPacketCacheGetEntry(cache, seq);
        // Gaps and numbers below the range give null and are skipped. The slot is computed with
        // the new size, so an entry usually lands at another index.
        if (entry != nullptr &&
            ZetRtpPacketCacheEntryAssign(ZetVector_ZetRtpPacketCacheEntryAt(&slots, seq % size), entry) == nullptr) {
            ZetVector_ZetRtpPacketCacheEntryDestruct(&slots);
            return ZET_FALSE;
        }
    }
    ZetVector_ZetRtpPacketCacheEntryDestruct(&cache->slots);
    // Copies the vector record, not its slots; they stay at their addresses, so the pointers
    // inside them remain valid.
    cache->slots = slots;
    if (size == 0)
        cache->nonEmpty = ZET_FALSE;
    return ZET_TRUE;
}

ZetBool ZetRtpPacketCacheAddEntry(ZetRtpPacketCache *cache, const ZetRtpHeader *header, const ZetMediaPayload *payload,
                                  ZetBool keepPayload, ZetBool isStart) {
    const uint16_t seq = header->sequenceNumber;
    const ZetLogCategory log = gZetPacketCacheLogCategory;
    // Has to come before any slot lookup, which takes the number modulo the size.
    if (RtpPacketCacheSize(cache) == 0) {
        ZET_LOG_DEBUG(log, "Not adding entry, c=%p, seq=%d: cacheSize == %lu", (void *)cache, (int)seq, 0ul);
        return ZET_FALSE;
    }
    // Being newer than the highest is tested too, because a jump ahead can look old from the
    // lowest end. With a range of 0 to 32800 - 800 = 32000, number 32800 is 800 ahead of the
    // highest, yet seems older than 0 in serial order.
    if (cache->nonEmpty && !RtpPacketCacheNewer(seq, cache->highestSeq) && RtpPacketCacheNewer(cache->lowestSeq, seq)) {
        if (!isStart) {
            ZET_LOG_DEBUG(log, "Not adding entry, c=%p, seq=%d: not in range from seq=%d to seq=%d", (void *)cache,
                          (int)seq, (int)cache->lowestSeq, (int)cache->highestSeq);
            return ZET_FALSE;
        }
        ZET_LOG_DEBUG(log, "Resetting cache: start entry c=%p, seq=%d not in range from seq=%d to seq=%d",
                      (void *)cache, (int)seq, (int)cache->lowestSeq, (int)cache->highestSeq);
        // Leaves the range invalid, so the code below starts a new one at seq.
        EmptyAll(cache);
    }
    Entry *slot = ZetRtpPacketCacheGetEntry(cache, seq);
    // A repeat reuses its own slot and does not move the upper end of the range.
    if (slot != nullptr) {
        ZET_LOG_DEBUG(log, "Updating repeated entry, c=%p, seq=%d", (void *)cache, (int)seq);
    } else {
        if (!cache->nonEmpty || RtpPacketCacheNewer(seq, cache->highestSeq)) {
            // The range spans as many numbers as there are slots: with size 100, adding 1000 makes
            // the lowest 901. A first packet numbered 10 gives 65447, so slightly older packets
            // arriving late still fit.
            const uint16_t lowest = (uint16_t)(seq - RtpPacketCacheSize(cache) + 1);
            // The lower end only moves forward here once the cache is in use. After a start entry
            // at 950, adding 1001 computes 902, and 950 stays.
            if (!cache->nonEmpty || RtpPacketCacheNewer(lowest, cache->lowestSeq))
                cache->lowestSeq = lowest;
            cache->highestSeq = seq;
            cache->nonEmpty = ZET_TRUE;
        }
        ZET_LOG_DEBUG(log, "Adding entry, c=%p, seq=%d", (void *)cache, (int)seq);
        slot = RtpPacketCacheSlotOf(cache, seq);
    }
    // Packets before a start entry drop out of the range, though their slots stay filled until
    // overwritten or cleared.
    if (isStart && RtpPacketCacheNewer(seq, cache->lowestSeq))
        cache->lowestSeq = seq;
    slot->isStart = isStart ? ZET_TRUE : ZET_FALSE;
    if (ZetRtpHeaderAssign(&slot->header, header) == nullptr) {
        ZET_LOG_ERROR(log, "Error adding RTP Header to cache entry, c=%p, seq=%d", (void *)cache, (int)seq);
        // The slot may mix old and new contents, so it is emptied rather than left to be found.
        // Whatever it held before is lost too.
        Empty(slot);
        return ZET_FALSE;
    }
    if (keepPayload) {
        if (ZetMediaPayloadAssign(&slot->payload, payload) == nullptr) {
            ZET_LOG_ERROR(log, "Error adding entry, c=%p, seq=%d", (void *)cache, (int)seq);
            Empty(slot);
            return ZET_FALSE;
        }
        slot->state = ZET_RTP_PACKET_CACHE_ENTRY_WITH_PAYLOAD;
    } else {
        // Drops a payload left by the slot's previous packet; the payload argument is not read in
        // this case.
        ZetMediaPayloadClear(&slot->payload);
        slot->state = ZET_RTP_PACKET_CACHE_ENTRY_HEADER;
    }
    // A repeated packet also gets a fresh sent time and loses its retransmit time and its queued
    // and nacked marks.
    slot->sentTime = ZetTimeGetCurrentMonotonicTime();
    slot->lastRetransmitTime = ZET_TIME_INFINITE;
    slot->queued = ZET_FALSE;
    slot->nacked = ZET_FALSE;
    // The assignment above copied the caller's header time; stored entries carry infinity there
    // and keep their time in sentTime.
    slot->header.time = ZET_TIME_INFINITE;
    return ZET_TRUE;
}

ZetRtpPacketCacheEntry *ZetRtpPacketCacheGetEntry(const ZetRtpPacketCache *cache, uint16_t seq) {
    if (!ZetRtpPacketCacheContains(cache, seq) || RtpPacketCacheSize(cache) == 0)
        return nullptr;
    Entry *slot = RtpPacketCacheSlotOf(cache, seq);
    // A slot can still hold a packet from an earlier turn of the ring: with size 100, slot 50 may
    // hold 150 when 250 is asked for.
    if (slot->state == ZET_RTP_PACKET_CACHE_ENTRY_EMPTY || slot->header.sequenceNumber != seq)
        return nullptr;
    return slot;
}

// The range does not shrink, so ZetRtpPacketCacheContains still returns true for a removed number
// that lies within it.
void ZetRtpPacketCacheRemoveEntry(ZetRtpPacketCache *cache, uint16_t seq) {
    Entry *entry = ZetRtpPacketCacheGetEntry(cache, seq);
    if (entry != nullptr)
        Empty(entry);
}

void ZetRtpPacketCacheClear(ZetRtpPacketCache *cache) { EmptyAll(cache); }

uint16_t ZetRtpPacketCacheGetLowestSeq(const ZetRtpPacketCache *cache) { return cache->lowestSeq; }
uint16_t ZetRtpPacketCacheGetHighestSeq(const ZetRtpPacketCache *cache) { return cache->highestSeq; }

// Tests the range alone, not the slot; a number that was never stored or was removed can pass. Use
// ZetRtpPacketCacheGetEntry to learn whether a packet is held.
ZetBool ZetRtpPacketCacheContains(const ZetRtpPacketCache *cache, uint16_t seq) {
    return cache->nonEmpty && !RtpPacketCacheNewer(cache->lowestSeq, seq) &&
                   !RtpPacketCacheNewer(seq, cache->highestSeq)
               ? ZET_TRUE
               : ZET_FALSE;
}

// Sets no upper limit beyond the serial order itself: with lowest 901, 5000 is accepted and 900 is
// not.
ZetBool ZetRtpPacketCacheAccepts(const ZetRtpPacketCache *cache, uint16_t seq) {
    if (RtpPacketCacheSize(cache) == 0)
        return ZET_FALSE;
    return !cache->nonEmpty || !RtpPacketCacheNewer(cache->lowestSeq, seq) ? ZET_TRUE : ZET_FALSE;
}

void ZetRtpPacketCacheSetStart(ZetRtpPacketCache *cache, uint16_t seq) {
    if (!cache->nonEmpty || RtpPacketCacheNewer(seq, cache->lowestSeq))
        cache->lowestSeq = seq;
}

ZetTime ZetRtpPacketCacheGetSentTime(const ZetRtpPacketCache *cache, uint16_t seq) {
    return GetField(cache, seq, &Entry::sentTime, ZET_TIME_INFINITE);
}

ZetTime ZetRtpPacketCacheGetLastRetransmitTime(const ZetRtpPacketCache *cache, uint16_t seq) {
    return GetField(cache, seq, &Entry::lastRetransmitTime, ZET_TIME_INFINITE);
}

ZetBool ZetRtpPacketCacheSetLastRetransmitTime(ZetRtpPacketCache *cache, uint16_t seq, ZetTime time) {
    return SetField(cache, seq, &Entry::lastRetransmitTime, time);
}

ZetBool ZetRtpPacketCacheGetNacked(const ZetRtpPacketCache *cache, uint16_t seq) {
    // The template type is deduced from both the field and the fallback, so the cast gives the
    // fallback the field's exact type.
    return GetField(cache, seq, &Entry::nacked, (ZetBool)ZET_FALSE);
}

ZetBool ZetRtpPacketCacheSetNacked(ZetRtpPacketCache *cache, uint16_t seq, ZetBool nacked) {
    return SetField(cache, seq, &Entry::nacked, nacked);
}

ZetBool ZetRtpPacketCacheGetQueued(const ZetRtpPacketCache *cache, uint16_t seq) {
    return GetField(cache, seq, &Entry::queued, (ZetBool)ZET_FALSE);
}

ZetBool ZetRtpPacketCacheSetQueued(ZetRtpPacketCache *cache, uint16_t seq, ZetBool queued) {
    return SetField(cache, seq, &Entry::queued, queued);
}

ZetRtxPacket *ZetRtxPacketConstructFromPayload(ZetRtxPacket *rtx, const ZetDataBuffer *payload) {
    const ZetSizeT length = ZetDataBufferGetLength(payload);
    if (length < 2)
        return nullptr;
    const uint8_t *bytes = ZetDataBufferGetDataConst(payload);
    // High byte first: 0x12 0x34 gives 0x1234.
    rtx->originalSequenceNumber = (uint16_t)(bytes[0] << 8 | bytes[1]);
    // Turns the raw member into a constructed buffer before the next call narrows it to the bytes
    // after the number. An input of exactly 2 bytes leaves an empty payload.
    ZetDataBufferConstructCopy(&rtx->payload, payload);
    if (ZetDataBufferAssignRange(&rtx->payload, payload, 2, length - 2) == nullptr) {
        ZetDataBufferDestruct(&rtx->payload);
        return nullptr;
    }
    return rtx;
}

void ZetRtxPacketDestruct(ZetRtxPacket *rtx) { ZetDataBufferDestruct(&rtx->payload); }

ZetBool ZetRtxPacketWrite(const ZetRtxPacket *rtx, ZetDataBuffer *out, ZetAllocator *allocator) {
    const ZetSizeT length = ZetDataBufferGetLength(&rtx->payload);
    // Reserves the whole size up front, so both writes below fit in one block.
    if (!ZetDataBufferReserveNoCopy(out, length + 2, allocator))
        return ZET_FALSE;
    const uint8_t osn[2] = {(uint8_t)(rtx->originalSequenceNumber >> 8), (uint8_t)rtx->originalSequenceNumber};
    if (!ZetDataBufferWriteBytes(out, osn, 2))
        return ZET_FALSE;
    // An empty payload is complete once the number is written. If this last write fails, out
    // already holds the 2 bytes, so its content must not be used after a false return.
    return length == 0 ? ZET_TRUE : ZetDataBufferWriteBytes(out, ZetDataBufferGetDataConst(&rtx->payload), length);
}
