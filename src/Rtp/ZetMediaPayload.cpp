// Media-frame head, media-payload entries and map, and the media library's
// module table. Only block reference counts are shared across threads.
#include "Rtp/ZetMediaPayload.h"

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "Rtp/ZetRtp.h"
#include "Rtp/ZetUlpFecRtp.h"
#include "transport/ZetTransport.h"

// Keeps a media frame's payload either as a reference-counted buffer the head owns or as a plain
// pointer it only borrows, and stores tagged buffers in a hash map keyed by a 32-bit tag. The
// payload mode chosen at construction decides how copy, assign, destruct and payload access treat
// the pointer, and a null return reports failure to the caller. Copies get their own buffer record
// from the source's allocator. The log category variables start out invalid and are filled by one
// step of the module's init table, so initialisation has to come before logging through them.
ZetLogCategory gZetMediaPayloadLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetMediaConnectionLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetDelayDiffTrackerLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetAbaLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetAbaAlgorithmLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetTfrcLossLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetRedRtpLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetEnergyRankerLogCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gZetFecLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

using Map = ZetContainers::Map<ZetUint32, ZetMediaPayloadEntry>;

// Handed to both the initialise and the uninitialise call, so the two have to be paired by
// callers.
int32_t gMediaPayloadInitCount = 0;

// Ties a category variable to its log name; registration writes the new id through the pointer.
struct CategoryRow {
    ZetLogCategory *category;
    const char *name;
    const char *description;
};

// A new category needs both a variable and a row here; without the row its variable stays invalid.
constexpr CategoryRow kCategories[] = {
    {&gZetMediaPayloadLogCategory, "ZetMediaPayload", "RTP Payload Formatting"},
    {&gZetMediaConnectionLogCategory, "ZetMediaConnection", "Media Connection Management"},
    {&gZetDelayDiffTrackerLogCategory, "ZetDelayDiffTracker", "Delay Difference Calculation"},
    {&gZetAbaLogCategory, "ZetAba", "Automatic Bandwidth Adjustment Framework"},
    {&gZetAbaAlgorithmLogCategory, "ZetAbaAlgorithm", "Automatic Bandwidth Adjustment Algorithm"},
    {&gZetTfrcLossLogCategory, "ZetTfrcLoss", "TCP-Friendly Rate Control Loss Event Rate Calculation"},
    {&gZetRedRtpLogCategory, "ZetRedRtp", "RED Rtp logging"},
    {&gZetEnergyRankerLogCategory, "ZetEnergyRanker", "Energy Ranker logging"},
    {&gZetFecLogCategory, "ZetFec", "Forward Error Correction"},
};

// Goes on after a failed row, so one bad category does not keep the later ones from being
// registered, but the result is still false.
ZetBool RegisterCategories(void) {
    ZetBool ok = ZET_TRUE;
    for (const CategoryRow &row : kCategories) {
        *row.category = ZetLogRegisterCategory(row.name, row.description);
        if (*row.category == ZET_LOG_CATEGORY_INVALID)
            ok = ZET_FALSE;
    }
    return ok;
}

// Each row pairs a start step with its undo. Category registration and the FEC XOR setup have
// none, hence the null.
constexpr ZetInitTableEntry kMediaPayloadInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetRtpInitialize, ZetRtpUninitialize},
    {RegisterCategories, nullptr},
    {ZetUlpFecXorInitialize, nullptr},
};

// The mode alone is not enough: a destructed head keeps its mode but has a null payload, and must
// not be freed again.
bool IsOwned(const ZetMediaFrameBase *head) {
    return head->payloadMode == ZET_MEDIA_PAYLOAD_MODE_OWNED && head->payload != nullptr;
}

// Only the small record is new; the bytes stay in the source's reference-counted block. The result
// must go back through FreeBuffer with the same allocator.
ZetDataBuffer *NewSharedBuffer(ZetAllocator *allocator, const ZetDataBuffer *src) {
    auto *buffer = static_cast<ZetDataBuffer *>(ZetAllocatorAllocate(allocator, sizeof(ZetDataBuffer)));
    if (buffer != nullptr)
        ZetDataBufferConstructCopy(buffer, src);
    return buffer;
}

// Destructs first, since that drops the block reference held in the record which the next call
// gives back.
void FreeBuffer(ZetAllocator *allocator, ZetDataBuffer *buffer) {
    ZetDataBufferDestruct(buffer);
    ZetAllocatorDeallocate(allocator, buffer, sizeof(ZetDataBuffer));
}

// An owned payload needs at least one byte, while a referenced one may have size 0. So owned with
// 0 fails, referenced with 0 passes, and an unknown mode fails whatever the size.
bool ValidMode(uint8_t mode, uint32_t size) {
    return (mode == ZET_MEDIA_PAYLOAD_MODE_OWNED && size > 0) || mode == ZET_MEDIA_PAYLOAD_MODE_REFERENCED;
}

} // namespace

ZetBool ZetMediaPayloadInitialize(void) {
    return ZetInitTableInitializeCounted(kMediaPayloadInitTable, ZET_COUNTOF(kMediaPayloadInitTable),
                                         &gMediaPayloadInitCount);
}

void ZetMediaPayloadUninitialize(void) {
    ZetInitTableUninitializeCounted(kMediaPayloadInitTable, ZET_COUNTOF(kMediaPayloadInitTable),
                                    &gMediaPayloadInitCount);
}

// Referenced mode stores the caller's pointer as it is, so that memory must outlive the head.
// Owned mode allocates a buffer record and builds it from the payload and size. On a null return
// nothing is left to destruct.
ZetMediaFrameBase *ZetMediaFrameBaseConstruct(ZetMediaFrameBase *head, const void *payload, uint32_t size, uint8_t mode,
                                              const ZetMediaFormat *format, uint32_t mediaKind,
                                              ZetAllocator *allocator) {
    head->allocator = allocator;
    head->mediaKind = mediaKind;
    head->payloadSize = size;
    head->payloadMode = mode;
    head->payload = nullptr;
    // Built before the checks, so every failure path below has to destruct it.
    ZetMediaFormatConstructCopy(&head->format, format);
    if (!ValidMode(mode, size)) {
        ZetMediaFormatDestruct(&head->format);
        return nullptr;
    }
    if (mode == ZET_MEDIA_PAYLOAD_MODE_REFERENCED) {
        head->payload = const_cast<void *>(payload);
        return head;
    }
    auto *buffer = static_cast<ZetDataBuffer *>(ZetAllocatorAllocate(allocator, sizeof(ZetDataBuffer)));
    if (buffer == nullptr) {
        ZetMediaFormatDestruct(&head->format);
        return nullptr;
    }
    if (ZetDataBufferConstruct(buffer, payload, size, allocator) == nullptr) {
        // The buffer was never constructed, so only its record is returned, with no destruct.
        ZetAllocatorDeallocate(allocator, buffer, sizeof(ZetDataBuffer));
        ZetMediaFormatDestruct(&head->format);
        return nullptr;
    }
    head->payload = buffer;
    return head;
}

// An owned source yields a second record over the same bytes; a referenced one yields the same
// borrowed pointer, with the same lifetime duty. The target is treated as raw memory, so a live
// head needs the assign function instead.
ZetMediaFrameBase *ZetMediaFrameBaseConstructCopy(ZetMediaFrameBase *dst, const ZetMediaFrameBase *src) {
    dst->allocator = src->allocator;
    dst->mediaKind = src->mediaKind;
    dst->payloadSize = src->payloadSize;
    dst->payloadMode = src->payloadMode;
    dst->payload = nullptr;
    ZetMediaFormatConstructCopy(&dst->format, &src->format);
    if (!ValidMode(src->payloadMode, src->payloadSize)) {
        ZetMediaFormatDestruct(&dst->format);
        return nullptr;
    }
    if (src->payloadMode == ZET_MEDIA_PAYLOAD_MODE_REFERENCED) {
        dst->payload = src->payload;
        return dst;
    }
    dst->payload = NewSharedBuffer(dst->allocator, static_cast<const ZetDataBuffer *>(src->payload));
    if (dst->payload == nullptr) {
        ZetMediaFormatDestruct(&dst->format);
        return nullptr;
    }
    return dst;
}

// Both heads must already be constructed. The one failing step, allocating a record, comes before
// any change to the target, so a null return leaves it as it was.
ZetMediaFrameBase *ZetMediaFrameBaseAssign(ZetMediaFrameBase *dst, const ZetMediaFrameBase *src) {
    if (dst == src)
        return dst;
    if (IsOwned(src)) {
        auto *from = static_cast<const ZetDataBuffer *>(src->payload);
        // The target takes over the source's allocator below and later frees its record with it.
        // The existing record can therefore be kept only when both allocators are the same.
        if (IsOwned(dst) && dst->allocator == src->allocator) {
            ZetDataBufferAssign(static_cast<ZetDataBuffer *>(dst->payload), from);
        } else {
            ZetDataBuffer *buffer = NewSharedBuffer(src->allocator, from);
            if (buffer == nullptr)
                return nullptr;
            // The old record goes back to the allocator it came from.
            if (IsOwned(dst))
                FreeBuffer(dst->allocator, static_cast<ZetDataBuffer *>(dst->payload));
            dst->payload = buffer;
        }
    } else {
        // An owned buffer the target held would otherwise leak.
        if (IsOwned(dst))
            FreeBuffer(dst->allocator, static_cast<ZetDataBuffer *>(dst->payload));
        dst->payload = src->payload;
    }
    // These fields are written last because the ownership tests and frees above still need the
    // target's old mode and allocator.
    dst->allocator = src->allocator;
    dst->mediaKind = src->mediaKind;
    dst->payloadSize = src->payloadSize;
    dst->payloadMode = src->payloadMode;
    ZetMediaFormatAssign(&dst->format, &src->format);
    return dst;
}

void ZetMediaFrameBaseDestruct(ZetMediaFrameBase *head) {
    ZetMediaFormatDestruct(&head->format);
    if (IsOwned(head))
        FreeBuffer(head->allocator, static_cast<ZetDataBuffer *>(head->payload));
    // Makes the ownership test false from here on, so the buffer cannot be released twice.
    head->payload = nullptr;
}

// Hides the mode from callers: owned gives the bytes inside the buffer, referenced gives the
// stored pointer. The head keeps ownership, so an owned result must not be freed or used after the
// head lets go of its buffer.
void *ZetMediaFrameBaseGetPayload(const ZetMediaFrameBase *head) {
    if (IsOwned(head))
        return static_cast<ZetDataBuffer *>(head->payload)->data;
    if (head->payloadMode == ZET_MEDIA_PAYLOAD_MODE_REFERENCED)
        return head->payload;
    return nullptr;
}

ZetMediaPayloadEntry *ZetMediaPayloadEntryConstruct(ZetMediaPayloadEntry *entry, uint32_t tag, ZetSizeT size,
                                                    ZetAllocator *allocator) {
    return ZetMediaPayloadEntryConstructData(entry, tag, nullptr, size, allocator);
}

ZetMediaPayloadEntry *ZetMediaPayloadEntryConstructTag(ZetMediaPayloadEntry *entry, const char tagChars[4],
                                                       ZetSizeT size, ZetAllocator *allocator) {
    // The four characters come without a terminator, so one is added before the tag is made from
    // the text.
    const char text[5] = {tagChars[0], tagChars[1], tagChars[2], tagChars[3], '\0'};
    return ZetMediaPayloadEntryConstruct(entry, ZetMediaPayloadTag(text), size, allocator);
}

// A null return means the buffer was not built, so the entry must not be destructed.
ZetMediaPayloadEntry *ZetMediaPayloadEntryConstructData(ZetMediaPayloadEntry *entry, uint32_t tag, const void *bytes,
                                                        ZetSizeT length, ZetAllocator *allocator) {
    entry->tag = tag;
    if (ZetDataBufferConstruct(&entry->buffer, bytes, length, allocator) == nullptr)
        return nullptr;
    return entry;
}

// Takes a share of an existing buffer instead of allocating a record, and has no failure result.
ZetMediaPayloadEntry *ZetMediaPayloadEntryConstructBuffer(ZetMediaPayloadEntry *entry, uint32_t tag,
                                                          const ZetDataBuffer *buffer) {
    entry->tag = tag;
    ZetDataBufferConstructCopy(&entry->buffer, buffer);
    return entry;
}

ZetMediaPayloadEntry *ZetMediaPayloadEntryConstructCopy(ZetMediaPayloadEntry *entry, ZetMediaPayloadEntry *src) {
    return ZetMediaPayloadEntryConstructBuffer(entry, src->tag, &src->buffer);
}

ZetMediaPayloadEntry *ZetMediaPayloadEntryAssign(ZetMediaPayloadEntry *entry, ZetMediaPayloadEntry *src) {
    entry->tag = src->tag;
    ZetDataBufferAssign(&entry->buffer, &src->buffer);
    return entry;
}

void ZetMediaPayloadEntryDestruct(ZetMediaPayloadEntry *entry) { ZetDataBufferDestruct(&entry->buffer); }

ZetBool ZetMediaPayloadEntryEqual(ZetMediaPayloadEntry *a, ZetMediaPayloadEntry *b) {
    return a->tag == b->tag && ZetDataBufferEqual(&a->buffer, &b->buffer) ? ZET_TRUE : ZET_FALSE;
}

// Orders by the numeric tag first; the buffers decide only between equal tags. Tag 1 thus sorts
// before tag 2 whatever their bytes.
ZetBool ZetMediaPayloadEntryLess(ZetMediaPayloadEntry *a, ZetMediaPayloadEntry *b) {
    if (a->tag != b->tag)
        return a->tag < b->tag ? ZET_TRUE : ZET_FALSE;
    return ZetDataBufferLess(&a->buffer, &b->buffer);
}

// Weights the bytes 1 to 4 from lowest to highest, so swapping two different bytes changes the
// result. Tag 0x04030201 gives 1 + 4 + 9 + 16 = 30. Different tags can still collide: 0x00000002
// and 0x00000100 both give 2. The largest value is 255 × 10 = 2550.
ZetUint32 ZetMediaPayloadTagHash(const ZetUint32 *tag) {
    const uint32_t t = *tag;
    return (t & 0xFF) + 2 * ((t >> 8) & 0xFF) + 3 * ((t >> 16) & 0xFF) + 4 * (t >> 24);
}

ZetMediaPayload *ZetMediaPayloadConstruct(ZetMediaPayload *payload, ZetAllocator *allocator) {
    payload->allocator = allocator;
    // A failed construction has allocated nothing.
    return Map::construct(&payload->entries, ZetMediaPayloadTagHash, 2, allocator, allocator) != nullptr ? payload
                                                                                                         : nullptr;
}

ZetMediaPayload *ZetMediaPayloadConstructCopy(ZetMediaPayload *dst, const ZetMediaPayload *src) {
    dst->allocator = src->allocator;
    return Map::constructCopy(&dst->entries, &src->entries) != nullptr ? dst : nullptr;
}

// Replaces the entries only; the target must be constructed already and keeps its own allocator
// field.
ZetMediaPayload *ZetMediaPayloadAssign(ZetMediaPayload *dst, const ZetMediaPayload *src) {
    return Map::assign(&dst->entries, &src->entries) != nullptr ? dst : nullptr;
}

void ZetMediaPayloadDestruct(ZetMediaPayload *payload) { Map::destruct(&payload->entries); }

// Accepts a null map and treats it like a missing tag. The result points into the map's own node,
// so it is not the caller's to free and is gone once that entry is removed or the map cleared.
ZetMediaPayloadEntry *ZetMediaPayloadGetEntry(const ZetMediaPayload *payload, uint32_t tag) {
    if (payload == nullptr)
        return nullptr;
    auto *node = Map::find(&payload->entries, &tag);
    return node != Map::end(&payload->entries) ? &node->value.second : nullptr;
}

// The map key is the tag argument; the tag inside the entry is neither compared with it nor
// changed, so lookups go by the argument. The caller still owns its entry and has to destruct it.
ZetBool ZetMediaPayloadAddEntry(ZetMediaPayload *payload, uint32_t tag, ZetMediaPayloadEntry *entry) {
    ZetPair<ZetUint32, ZetMediaPayloadEntry> pair = {tag, *entry}; // a bitwise view, copied by the insert
    return Map::insert(&payload->entries, &pair).inserted;
}

// False means that no entry had this tag.
ZetBool ZetMediaPayloadRemoveEntry(ZetMediaPayload *payload, uint32_t tag) {
    return Map::eraseKey(&payload->entries, &tag) > 0 ? ZET_TRUE : ZET_FALSE;
}

void ZetMediaPayloadClear(ZetMediaPayload *payload) { Map::clear(&payload->entries); }

ZetSizeT ZetMediaPayloadGetEntryCount(const ZetMediaPayload *payload) { return payload->entries.size; }

ZetSizeT ZetMediaPayloadGetBucketCount(const ZetMediaPayload *payload) { return Map::bucketCount(&payload->entries); }
