// The sender's cache of sent RTP packets for answering NACKs, a ring of slots
// indexed by sequence number modulo its size (at most 32767), and the RFC 4588
// retransmission payload. A slot is found only while it holds exactly the
// number asked for. No locks: the client sender locks around the cache.
#pragma once

#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetRtpHeader.h"

#define ZET_RTP_PACKET_CACHE_MAX_SIZE 32767u

typedef enum ZetRtpPacketCacheEntryState {
    ZET_RTP_PACKET_CACHE_ENTRY_EMPTY = 0,
    ZET_RTP_PACKET_CACHE_ENTRY_HEADER = 1, // the payload was not kept
    ZET_RTP_PACKET_CACHE_ENTRY_WITH_PAYLOAD = 2,
} ZetRtpPacketCacheEntryState;

typedef struct ZetRtpPacketCacheEntry {
    uint32_t state;             // ZetRtpPacketCacheEntryState
    ZetRtpHeader header;        // its sequence number names the entry; time stamp ZET_TIME_INFINITE
    ZetMediaPayload payload;    // empty unless the payload was kept
    ZetTime sentTime;           // when stored; infinite for an empty slot
    ZetTime lastRetransmitTime; // infinite until the owner records one
    ZetBool queued;
    ZetBool nacked;
    ZetBool isStart;
} ZetRtpPacketCacheEntry;

ZetRtpPacketCacheEntry *ZetRtpPacketCacheEntryConstructCopy(ZetRtpPacketCacheEntry *dst, ZetRtpPacketCacheEntry *src);
ZetRtpPacketCacheEntry *ZetRtpPacketCacheEntryAssign(ZetRtpPacketCacheEntry *dst, ZetRtpPacketCacheEntry *src);
void ZetRtpPacketCacheEntryDestruct(ZetRtpPacketCacheEntry *entry);
// Slots compare by state, sequence number and sent time.
ZetBool ZetRtpPacketCacheEntryEqual(ZetRtpPacketCacheEntry *a, ZetRtpPacketCacheEntry *b);
ZetBool ZetRtpPacketCacheEntryLess(ZetRtpPacketCacheEntry *a, ZetRtpPacketCacheEntry *b);
ZET_ELEMENT_RECORD(ZetRtpPacketCacheEntry);
ZET_DECLARE_VECTOR(ZetRtpPacketCacheEntry);

typedef struct ZetRtpPacketCache {
    ZetVector_ZetRtpPacketCacheEntry slots; // the cache size
    uint16_t lowestSeq;
    uint16_t highestSeq;
    ZetBool nonEmpty; // the two numbers are valid
    ZetAllocator *allocator;
} ZetRtpPacketCache;

typedef struct ZetRtxPacket {
    uint16_t originalSequenceNumber;
    ZetDataBuffer payload;
} ZetRtxPacket;

extern ZetLogCategory gZetPacketCacheLogCategory;

// Counted module pair: utilities, base layer, transports, RTP, media payload, then the category.
ZetBool ZetPacketCacheInitialize(void);
void ZetPacketCacheUninitialize(void);

// Sizes above 32767 are cut to 32767 with a warning. Null on allocation failure.
ZetRtpPacketCache *ZetRtpPacketCacheConstruct(ZetRtpPacketCache *cache, uint32_t size, ZetAllocator *allocator);
void ZetRtpPacketCacheDestruct(ZetRtpPacketCache *cache);
uint32_t ZetRtpPacketCacheGetSize(const ZetRtpPacketCache *cache);
// Keeps the most recent entries that fit; false, cache unchanged, on allocation failure.
ZetBool ZetRtpPacketCacheSetSize(ZetRtpPacketCache *cache, uint32_t size);

// Stores a copy of the header and, with keepPayload, of the payload map. A
// number older than the kept range is refused unless it is a start entry,
// which empties the cache first.
ZetBool ZetRtpPacketCacheAddEntry(ZetRtpPacketCache *cache, const ZetRtpHeader *header, const ZetMediaPayload *payload,
                                  ZetBool keepPayload, ZetBool isStart);
// Null unless the slot of seq holds exactly seq within the kept range.
ZetRtpPacketCacheEntry *ZetRtpPacketCacheGetEntry(const ZetRtpPacketCache *cache, uint16_t seq);
void ZetRtpPacketCacheRemoveEntry(ZetRtpPacketCache *cache, uint16_t seq);
void ZetRtpPacketCacheClear(ZetRtpPacketCache *cache);
uint16_t ZetRtpPacketCacheGetLowestSeq(const ZetRtpPacketCache *cache);
uint16_t ZetRtpPacketCacheGetHighestSeq(const ZetRtpPacketCache *cache);
ZetBool ZetRtpPacketCacheContains(const ZetRtpPacketCache *cache, uint16_t seq);
ZetBool ZetRtpPacketCacheAccepts(const ZetRtpPacketCache *cache, uint16_t seq);
void ZetRtpPacketCacheSetStart(ZetRtpPacketCache *cache, uint16_t seq);

// Per-entry values; getters give infinite or false, setters false, when no entry holds seq.
ZetTime ZetRtpPacketCacheGetSentTime(const ZetRtpPacketCache *cache, uint16_t seq);
ZetTime ZetRtpPacketCacheGetLastRetransmitTime(const ZetRtpPacketCache *cache, uint16_t seq);
ZetBool ZetRtpPacketCacheSetLastRetransmitTime(ZetRtpPacketCache *cache, uint16_t seq, ZetTime time);
ZetBool ZetRtpPacketCacheGetNacked(const ZetRtpPacketCache *cache, uint16_t seq);
ZetBool ZetRtpPacketCacheSetNacked(ZetRtpPacketCache *cache, uint16_t seq, ZetBool nacked);
ZetBool ZetRtpPacketCacheGetQueued(const ZetRtpPacketCache *cache, uint16_t seq);
ZetBool ZetRtpPacketCacheSetQueued(ZetRtpPacketCache *cache, uint16_t seq, ZetBool queued);

// Reads a received retransmission payload; the payload shares the input's
// block. Null when shorter than the 2-byte original sequence number.
ZetRtxPacket *ZetRtxPacketConstructFromPayload(ZetRtxPacket *rtx, const ZetDataBuffer *payload);
void ZetRtxPacketDestruct(ZetRtxPacket *rtx);
// Writes OSN and payload into a block of out's own (its old content dropped).
ZetBool ZetRtxPacketWrite(const ZetRtxPacket *rtx, ZetDataBuffer *out, ZetAllocator *allocator);
