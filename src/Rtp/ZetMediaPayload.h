// The common head of media frames, the per-packet media payload (a map from
// four-character tags to byte buffers) and the media library's module pair.
// Nothing here copies bytes except the two constructors that say so: copies
// share reference-counted blocks, so frames and payloads are cheap to pass on.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetDataBuffer.h"
#include "Os/ZetLog.h"
#include "Os/ZetMediaFormat.h"
#include "Os/ZetUnordered.h"

typedef enum ZetMediaKind {
    ZET_MEDIA_KIND_VIDEO = 0,
    ZET_MEDIA_KIND_AUDIO = 1,
} ZetMediaKind;

typedef enum ZetMediaPayloadMode {
    ZET_MEDIA_PAYLOAD_MODE_OWNED = 0,      // a copy in a ZetDataBuffer that the frame owns
    ZET_MEDIA_PAYLOAD_MODE_REFERENCED = 1, // the caller's object, never freed by the head
} ZetMediaPayloadMode;

// First member of the audio and video frames; the frame kinds own the two format words.
typedef struct ZetMediaFrameBase {
    ZetAllocator *allocator;
    uint32_t mediaKind; // ZetMediaKind
    ZetMediaFormat format;
    void *payload; // ZetDataBuffer * (owned) or the caller's object (referenced)
    uint32_t payloadSize;
    uint8_t payloadMode;  // ZetMediaPayloadMode
    uint32_t formatWord1; // video: width
    uint32_t formatWord2; // video: height
} ZetMediaFrameBase;

typedef struct ZetMediaPayloadEntry {
    uint32_t tag; // four characters, the first in the low byte
    ZetDataBuffer buffer;
} ZetMediaPayloadEntry;

ZetMediaPayloadEntry *ZetMediaPayloadEntryConstructCopy(ZetMediaPayloadEntry *entry, ZetMediaPayloadEntry *src);
ZetMediaPayloadEntry *ZetMediaPayloadEntryAssign(ZetMediaPayloadEntry *entry, ZetMediaPayloadEntry *src);
void ZetMediaPayloadEntryDestruct(ZetMediaPayloadEntry *entry);
ZetBool ZetMediaPayloadEntryEqual(ZetMediaPayloadEntry *a, ZetMediaPayloadEntry *b);
ZetBool ZetMediaPayloadEntryLess(ZetMediaPayloadEntry *a, ZetMediaPayloadEntry *b);
ZET_ELEMENT_RECORD(ZetMediaPayloadEntry);
ZET_DECLARE_UNORDERED(ZetUint32, ZetMediaPayloadEntry);

// Starts with 2 buckets and grows through the family's prime table.
typedef struct ZetMediaPayload {
    ZetAllocator *allocator; // nodes, buckets and the entries that handlers build
    ZetUnordered_ZetUint32__ZetMediaPayloadEntry entries;
} ZetMediaPayload;

// Packs four characters as a tag: tag("#PKT") has '#' in the low byte.
constexpr uint32_t ZetMediaPayloadTag(const char (&text)[5]) {
    return (uint32_t)(uint8_t)text[0] | (uint32_t)(uint8_t)text[1] << 8 | (uint32_t)(uint8_t)text[2] << 16 |
           (uint32_t)(uint8_t)text[3] << 24;
}
#define ZET_MEDIA_PAYLOAD_TAG_PACKET ZetMediaPayloadTag("#PKT")
#define ZET_MEDIA_PAYLOAD_TAG_EXTENSION ZetMediaPayloadTag("#RXH")
#define ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ ZetMediaPayloadTag("#SSQ")
#define ZET_MEDIA_PAYLOAD_TAG_TFRC ZetMediaPayloadTag("#TFR")
#define ZET_MEDIA_PAYLOAD_TAG_ENERGY ZetMediaPayloadTag("#ENG")

// Categories registered by ZetMediaPayloadInitialize; ZET_LOG_CATEGORY_INVALID before.
extern ZetLogCategory gZetMediaPayloadLogCategory;
extern ZetLogCategory gZetMediaConnectionLogCategory;
extern ZetLogCategory gZetDelayDiffTrackerLogCategory;
extern ZetLogCategory gZetAbaLogCategory;
extern ZetLogCategory gZetAbaAlgorithmLogCategory;
extern ZetLogCategory gZetTfrcLossLogCategory;
extern ZetLogCategory gZetRedRtpLogCategory;
extern ZetLogCategory gZetEnergyRankerLogCategory;
extern ZetLogCategory gZetFecLogCategory;

// Counted module pair: utilities, base layer, transports, the RTP module, then the categories.
ZetBool ZetMediaPayloadInitialize(void);
void ZetMediaPayloadUninitialize(void);

// Mode 0 copies size (> 0) bytes into an owned buffer; mode 1 keeps the pointer.
// Null for mode 0 with size 0, any other mode, or a failed allocation.
ZetMediaFrameBase *ZetMediaFrameBaseConstruct(ZetMediaFrameBase *head, const void *payload, uint32_t size, uint8_t mode,
                                              const ZetMediaFormat *format, uint32_t mediaKind,
                                              ZetAllocator *allocator);
// An owned payload gets a buffer record of its own sharing the source's bytes.
ZetMediaFrameBase *ZetMediaFrameBaseConstructCopy(ZetMediaFrameBase *dst, const ZetMediaFrameBase *src);
ZetMediaFrameBase *ZetMediaFrameBaseAssign(ZetMediaFrameBase *dst, const ZetMediaFrameBase *src);
void ZetMediaFrameBaseDestruct(ZetMediaFrameBase *head);
// The owned buffer's bytes or the referenced pointer.
void *ZetMediaFrameBaseGetPayload(const ZetMediaFrameBase *head);

// A new block of `size` bytes (none for 0), length `size`.
ZetMediaPayloadEntry *ZetMediaPayloadEntryConstruct(ZetMediaPayloadEntry *entry, uint32_t tag, ZetSizeT size,
                                                    ZetAllocator *allocator);
ZetMediaPayloadEntry *ZetMediaPayloadEntryConstructTag(ZetMediaPayloadEntry *entry, const char tagChars[4],
                                                       ZetSizeT size, ZetAllocator *allocator);
// A new block holding a copy of the bytes.
ZetMediaPayloadEntry *ZetMediaPayloadEntryConstructData(ZetMediaPayloadEntry *entry, uint32_t tag, const void *bytes,
                                                        ZetSizeT length, ZetAllocator *allocator);
// Shares the buffer's block.
ZetMediaPayloadEntry *ZetMediaPayloadEntryConstructBuffer(ZetMediaPayloadEntry *entry, uint32_t tag,
                                                          const ZetDataBuffer *buffer);

ZetMediaPayload *ZetMediaPayloadConstruct(ZetMediaPayload *payload, ZetAllocator *allocator);
ZetMediaPayload *ZetMediaPayloadConstructCopy(ZetMediaPayload *dst, const ZetMediaPayload *src);
ZetMediaPayload *ZetMediaPayloadAssign(ZetMediaPayload *dst, const ZetMediaPayload *src);
void ZetMediaPayloadDestruct(ZetMediaPayload *payload);
// Null when absent or when payload is null.
ZetMediaPayloadEntry *ZetMediaPayloadGetEntry(const ZetMediaPayload *payload, uint32_t tag);
// Inserts a copy sharing the entry's block; ZET_FALSE when the tag is present
// (the present entry stays) or memory runs out.
ZetBool ZetMediaPayloadAddEntry(ZetMediaPayload *payload, uint32_t tag, ZetMediaPayloadEntry *entry);
ZetBool ZetMediaPayloadRemoveEntry(ZetMediaPayload *payload, uint32_t tag);
// Removes every entry and keeps the bucket count.
void ZetMediaPayloadClear(ZetMediaPayload *payload);
ZetSizeT ZetMediaPayloadGetEntryCount(const ZetMediaPayload *payload);
ZetSizeT ZetMediaPayloadGetBucketCount(const ZetMediaPayload *payload);
// b0 + 2·b1 + 3·b2 + 4·b3 over the tag's characters.
ZetUint32 ZetMediaPayloadTagHash(const ZetUint32 *tag);
