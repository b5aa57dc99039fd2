// Local sources: the record, its reference count and the sender operations
// reached through it (each on a sender reference taken under the source's lock).
#include "client/ZetLocalSource.h"

#include "client/ZetClient.h"
#include "client/ZetClientSender.h"

// Fills in memory the caller allocated and gives the caller the first reference. On failure the
// lock is destroyed again and the memory stays the caller's to free.
ZetLocalSourceImpl *ZetLocalSourceImplConstruct(ZetLocalSourceImpl *source, const ZetSource *description, void *owner,
                                                ZetLocalParticipant *participant, ZetAllocator *allocator) {
    if (ZetMutexConstruct(&source->lock) == nullptr)
        return nullptr;
    if (ZetSourceConstructCopy(&source->description, description) == nullptr) {
        ZetMutexDestruct(&source->lock);
        return nullptr;
    }
    source->sender = nullptr;
    source->owner = owner;
    source->refs = 1;
    source->participant = participant;
    source->allocator = allocator;
    source->maxBitRate = -1;
    ZET_LOG_INFO(gZetClientLogCategory, "Created local source \"%s\"", ZetStringCStr(&source->description.name));
    return source;
}

// Ends the members but doesn't free the record itself; ZetLocalSourceImplRemoveReference does that
// afterwards. No guard on the lock may still be open, since the lock is destroyed here.
void ZetLocalSourceImplDestruct(ZetLocalSourceImpl *source) {
    ZET_LOG_INFO(gZetClientLogCategory, "Destroying local source \"%s\"", ZetStringCStr(&source->description.name));
    ZetSourceDestruct(&source->description);
    ZetMutexDestruct(&source->lock);
}

void ZetLocalSourceImplAddReference(ZetLocalSourceImpl *source) {
    ZetMutexGuard guard(&source->lock);
    ++source->refs;
    ZET_LOG_DEBUG(gZetClientLogCategory, "Local source %u refs = %d (+)", source->description.id, source->refs);
}

void ZetLocalSourceImplRemoveReference(ZetLocalSourceImpl *source) {
    // The decision rests on this local copy. Once the lock is released another thread may drop the
    // last reference and free the record, so `source->refs` can't be read again.
    int32_t refs;
    {
        ZetMutexGuard guard(&source->lock);
        refs = --source->refs;
        ZET_LOG_DEBUG(gZetClientLogCategory, "Local source %u refs = %d (-)", source->description.id, refs);
    }
    if (refs != 0)
        return;
    // The allocator pointer lives in the record, so it is read before the record is torn down.
    ZetAllocator *allocator = source->allocator;
    ZetLocalSourceImplDestruct(source);
    ZetAllocatorDeallocate(allocator, source, sizeof *source);
}

ZetLocalSource *ZetLocalSourceConstruct(ZetLocalSource *handle, ZetMediaType type, const char *name, void *owner,
                                        ZetLocalParticipant *participant, ZetAllocator *allocator) {
    ZetSource description;
    // The temporary description only carries the type, number 0 and the name into the record,
    // which makes its own copy. It is therefore destructed on success and on failure alike.
    if (ZetSourceConstruct(&description, type, 0, allocator) == nullptr)
        return nullptr;
    ZetLocalSource *result = nullptr;
    auto *source = static_cast<ZetLocalSourceImpl *>(ZetAllocatorAllocate(allocator, sizeof(ZetLocalSourceImpl)));
    if (source != nullptr && ZetStringAssignCStr(&description.name, name != nullptr ? name : "") != nullptr &&
        ZetLocalSourceImplConstruct(source, &description, owner, participant, allocator) != nullptr) {
        handle->impl = source;
        result = handle;
    } else if (source != nullptr) {
        // Only the raw memory is freed: either the record was never constructed, or
        // ZetLocalSourceImplConstruct has already undone its own work.
        ZetAllocatorDeallocate(allocator, source, sizeof *source);
    }
    ZetSourceDestruct(&description);
    return result;
}

uint32_t ZetLocalSourceGetNumber(const ZetLocalSource *source) {
    // The number is written under this lock when the source is added to a participant.
    ZetMutexGuard guard(&source->impl->lock);
    return source->impl->description.id;
}

// The caller must drop the returned reference with ZetClientSenderRemoveReference. The source's
// lock is released on return, so work on the sender never runs under it.
ZetClientSender *ZetLocalSourceGetSender(const ZetLocalSource *source) {
    ZetMutexGuard guard(&source->impl->lock);
    ZetClientSender *sender = source->impl->sender;
    if (sender != nullptr)
        ZetClientSenderAddReference(sender);
    return sender;
}

ZetBool ZetLocalSourceGetStatistics(const ZetLocalSource *source, ZetClientSenderStatistics *statistics) {
    ZetClientSender *sender = ZetLocalSourceGetSender(source);
    if (sender == nullptr)
        return ZET_FALSE;
    ZetClientSenderGetStatistics(sender, statistics);
    ZetClientSenderRemoveReference(sender);
    return ZET_TRUE;
}

ZetBool ZetLocalSourceGetCurrentCodec(const ZetLocalSource *source, ZetMedia *format) {
    ZetClientSender *sender = ZetLocalSourceGetSender(source);
    if (sender == nullptr)
        return ZET_FALSE;
    // The result is held in a local so that the reference can be dropped before returning.
    const ZetBool got = ZetClientSenderGetCurrentCodec(sender, format);
    ZetClientSenderRemoveReference(sender);
    return got;
}

void ZetLocalSourceSetFecEnabled(const ZetLocalSource *source, ZetBool enabled) {
    if (ZetClientSender *sender = ZetLocalSourceGetSender(source)) {
        {
            // The inner block ends the guard before the reference is dropped, because the lock
            // belongs to the sender and must not be touched after the sender may be gone. Without
            // a sender the setting isn't stored anywhere.
            ZetMutexGuard guard(&sender->lock);
            sender->fecEnabled = enabled;
        }
        ZetClientSenderRemoveReference(sender);
    }
}

// ZET_FALSE can mean that FEC is off or that the source has no sender.
ZetBool ZetLocalSourceGetFecEnabled(const ZetLocalSource *source) {
    ZetClientSender *sender = ZetLocalSourceGetSender(source);
    if (sender == nullptr)
        return ZET_FALSE;
    ZetBool enabled;
    {
        ZetMutexGuard guard(&sender->lock);
        enabled = sender->fecEnabled;
    }
    ZetClientSenderRemoveReference(sender);
    return enabled;
}
