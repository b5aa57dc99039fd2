// A local source: one camera, microphone or shared window of this endpoint as
// the call sees it. A reference-counted record behind a one-pointer handle;
// its lock guards `sender` and `refs`. `sender` is set while the source is
// registered with the media session and is cleared before it is unregistered,
// so a sender reached through the source under its lock is still alive.
#pragma once

#include "Os/ZetMutex.h"
#include "Signaling/ZetMedia.h"
#include "client/ZetClientUtils.h"

struct ZetLocalParticipant;
struct ZetClientSender;
struct ZetClientSenderStatistics;

typedef struct ZetLocalSourceImpl {
    ZetMutex lock;          // sender and refs
    ZetSource description;  // number, second number, name, media type, ...
    struct ZetClientSender *sender; // while registered with the media session; no reference
    void *owner;            // the creator's record; never read here
    int32_t refs;           // 1 at construction
    struct ZetLocalParticipant *participant;
    ZetAllocator *allocator; // frees the record
    int32_t maxBitRate;      // -1: the encoder's own maximum applies
} ZetLocalSourceImpl;

typedef struct ZetLocalSource {
    ZetLocalSourceImpl *impl;
} ZetLocalSource;

// Each logs the count after the change; the last reference destroys the record.
void ZetLocalSourceImplAddReference(ZetLocalSourceImpl *source);
void ZetLocalSourceImplRemoveReference(ZetLocalSourceImpl *source);

template <>
struct ZetElementTraits<ZetLocalSource>
    : ZetHandleElementTraits<ZetLocalSource, ZetLocalSourceImpl, ZetLocalSourceImplAddReference,
                             ZetLocalSourceImplRemoveReference> {};
// Copies take a reference, destroyed elements drop one.
ZET_DECLARE_CHECKED_VECTOR(ZetLocalSource);

// A record (number 0, the type and the name) from allocator with one
// reference in *handle; null, holding nothing, on failure.
ZetLocalSource *ZetLocalSourceConstruct(ZetLocalSource *handle, ZetMediaType type, const char *name, void *owner,
                                        struct ZetLocalParticipant *participant, ZetAllocator *allocator);
ZetLocalSourceImpl *ZetLocalSourceImplConstruct(ZetLocalSourceImpl *source, const ZetSource *description, void *owner,
                                                struct ZetLocalParticipant *participant, ZetAllocator *allocator);
void ZetLocalSourceImplDestruct(ZetLocalSourceImpl *source);

// The first number (0 before the source is added to a participant).
uint32_t ZetLocalSourceGetNumber(const ZetLocalSource *source);
// The sender with a reference for the caller, or null while unregistered.
struct ZetClientSender *ZetLocalSourceGetSender(const ZetLocalSource *source);

// ZET_FALSE without a sender. The rates are read from the trackers now.
ZetBool ZetLocalSourceGetStatistics(const ZetLocalSource *source, struct ZetClientSenderStatistics *statistics);
// format (constructed by the caller) is assigned the sender's codec; ZET_FALSE without a sender.
ZetBool ZetLocalSourceGetCurrentCodec(const ZetLocalSource *source, ZetMedia *format);
void ZetLocalSourceSetFecEnabled(const ZetLocalSource *source, ZetBool enabled);
ZetBool ZetLocalSourceGetFecEnabled(const ZetLocalSource *source);
