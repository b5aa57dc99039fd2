// The local participant's sources: numbering and registration with the media
// session, the far side's show and hide requests, the choice of each source's
// codec, the accepted application-data names, generic-data handlers and the
// endpoint id. Source lists are walked as snapshots taken under `lock`.
#include <cinttypes>
#include <mutex>

#include "Os/ZetHmacSha1.h"
#include "Os/ZetRandom.h"
#include "Os/ZetTime.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetClientSender.h"
#include "client/ZetLocalParticipant.h"

namespace {

// A copy of localSources, one reference each; empty when out of memory.
void LocalParticipantSourcesSnapshot(ZetLocalParticipant *p, ZetVector_ZetLocalSource *out) {
    // Constructing `out` before the copy leaves it a valid, empty vector when the assign fails, so
    // callers walk and destruct it without checking for an error.
    ZetVector_ZetLocalSourceConstructDefault(out, p->allocator);
    ZetMutexGuard guard(&p->lock);
    // The element traits take one reference per copied handle, which locks each source while the
    // participant's lock is held. The order is participant lock first, then source lock, as in
    // ZetLocalParticipantAddLocalSource.
    if (ZetVector_ZetLocalSourceAssign(out, &p->localSources) == nullptr)
        ZET_LOG_ERROR(gZetClientLogCategory, "No memory to walk the local sources");
}

// Number and type read together under one hold of the source's lock, so a caller can go on using
// them after the lock is released.
struct SourceFacts {
    uint32_t number;
    ZetMediaType type;
};

SourceFacts Facts(const ZetLocalSource *source) {
    ZetMutexGuard guard(&source->impl->lock);
    return {source->impl->description.id, source->impl->description.type};
}

void LogMediaList(ZetMediaType type, const ZetVector_ZetMedia *list, ZetAllocator *allocator) {
    ZetString text;
    // When even the heading can't be built, the list goes unlogged; negotiation doesn't depend on
    // this text.
    if (ZetStringConstructFormatted(&text, allocator, "List of %s codecs received: ", ZetMediaTypeToString(type)) ==
        nullptr)
        return;
    // An audio entry with payload type 96, name "x", 2 channels, 48000 Hz and bindings 1 and 2
    // prints as "96/x/2/48000Hz b:1/2, ". Other media types stop after the name. The trailing
    // comma stays after the last entry.
    for (const ZetMedia *m = list->begin; m != list->end; ++m) {
        ZetStringAppendFormatted(&text, "%d/%s", (int)m->payloadType, ZetStringCStr(&m->name));
        if (type == ZET_MEDIA_TYPE_AUDIO) {
            ZetStringAppendFormatted(&text, "/%u/%uHz", m->channels, m->clockRate);
            if (m->bindingsPresent) {
                ZetStringAppendCStr(&text, " b:");
                for (const ZetInt *b = m->bindings.begin; b != m->bindings.end; ++b)
                    ZetStringAppendFormatted(&text, b == m->bindings.begin ? "%u" : "/%u", (unsigned)*b);
            }
        }
        ZetStringAppendCStr(&text, ", ");
    }
    ZET_LOG_WARNING(gZetClientLogCategory, "%s", ZetStringCStr(&text));
    ZetStringDestruct(&text);
}

// The first connection of the type wins. The result points into the caller's vector and is valid
// only as long as that vector is unchanged; null means the far side listed no such type.
const ZetConnection *FindConnection(const ZetVector_ZetConnection *connections, ZetMediaType type) {
    for (const ZetConnection *c = connections->begin; c != connections->end; ++c)
        if (c->mediaType == type)
            return c;
    return nullptr;
}

// Tries the chosen codec first, then the others in list order.
bool ChooseCodec(ZetLocalParticipant *p, const ZetLocalSource *source, uint32_t number,
                 const ZetVector_ZetMedia *codecs) {
    const uint32_t count = (uint32_t)ZetVector_ZetMediaSize(codecs);
    // `count` stands for "no choice": it is used when no callback is set, and any index the
    // callback returns at or above it is treated the same way.
    const uint32_t chosen =
        p->callbacks.chooseCodec != nullptr
            ? p->callbacks.chooseCodec(p, const_cast<ZetLocalSource *>(source), codecs, p->userData)
            : count;
    // With 3 codecs and a choice of 1 that the session refuses, the loop below tries 0 and then 2.
    // With a choice of 7, the range test fails before the list is indexed and the loop tries 0, 1
    // and 2. An empty list ends in false.
    if (chosen < count && ZetClientMediaSessionSelectCodec(&p->mediaSession, number, codecs->begin + chosen))
        return true;
    for (uint32_t i = 0; i < count; ++i)
        if (i != chosen && ZetClientMediaSessionSelectCodec(&p->mediaSession, number, codecs->begin + i))
            return true;
    return false;
}

// A key of our own per process: the id stays unique per machine without
// carrying its hardware addresses.
bool EndpointKey(uint8_t key[20]) {
    // The mutex covers both the making and the copying of the key, so concurrent first calls agree
    // on one value.
    static std::mutex mutex;
    static uint8_t stored[20];
    static bool made = false;
    std::lock_guard<std::mutex> guard(mutex);
    // A failed random read leaves `made` false, so the next call tries again. `key` is written
    // only when the function returns true.
    if (!made)
        made = ZetRandomGetBytes(stored, sizeof stored) != ZET_FALSE;
    if (made)
        std::copy(stored, stored + sizeof stored, key);
    return made;
}

} // namespace

// Numbers the source, registers it with the media session, then lists it and announces the new
// capabilities. Returns 0 on success, 4 when an allocation, the description copy or the list
// append fails, and otherwise the reason registration failed. Each early exit releases what was
// taken up to that point.
uint32_t ZetLocalParticipantAddLocalSource(ZetLocalParticipant *p, const ZetLocalSource *source) {
    auto *handle = static_cast<ZetLocalSource *>(ZetAllocatorAllocate(p->allocator, sizeof(ZetLocalSource)));
    if (handle == nullptr)
        return 4;
    ZetSource description;
    bool copied;
    {
        ZetMutexGuard guard(&p->lock);
        ZetMutexGuard sourceGuard(&source->impl->lock);
        // Each source uses two consecutive numbers: with the counter at 5 it gets 5 and 6, and the
        // next source starts at 7. The participant's lock keeps two concurrent adds from drawing
        // the same number, and the source's lock covers the writes to its record.
        source->impl->description.id = p->nextSourceNumber++;
        source->impl->description.secondaryId = p->nextSourceNumber++;
        source->impl->description.secondaryIdPresent = ZET_TRUE;
        // The copy lets registration run with both locks released while still seeing the numbers
        // just assigned.
        copied = ZetSourceConstructCopy(&description, &source->impl->description) != nullptr;
    }
    if (!copied) {
        ZetAllocatorDeallocate(p->allocator, handle, sizeof *handle);
        return 4;
    }
    // The heap handle carries a reference of its own, separate from the caller's handle and from
    // the one the list takes later. It is released here only if registration fails.
    handle->impl = source->impl;
    ZetLocalSourceImplAddReference(source->impl);
    uint32_t status = ZET_CLIENT_REGISTER_OK;
    ZetClientSender *sender = ZetClientMediaSessionRegisterLocalSource(&p->mediaSession, &description, handle, &status);
    if (sender == nullptr) {
        ZetSourceDestruct(&description);
        ZetLocalSourceImplRemoveReference(source->impl);
        ZetAllocatorDeallocate(p->allocator, handle, sizeof *handle);
        // A null sender with `status` still at OK is reported as NOT_BUILT, so the caller isn't
        // handed the OK code for a failed registration.
        return status != ZET_CLIENT_REGISTER_OK ? status : (uint32_t)ZET_CLIENT_REGISTER_NOT_BUILT;
    }
    ZetEnergyRankerCandidateSetName(&sender->energyCandidate, ZetStringCStr(&description.name));
    ZetSourceDestruct(&description);
    int32_t maxBitRate;
    {
        ZetMutexGuard guard(&source->impl->lock);
        // From here on ZetLocalSourceGetSender can hand out the sender. The bit rate limit is read
        // under the same lock and applied after it is released.
        source->impl->sender = sender;
        maxBitRate = source->impl->maxBitRate;
    }
    // The limit is set by source number, so it has to wait until that number is registered. A
    // negative value means no limit was stored, and the call is skipped.
    if (maxBitRate >= 0)
        ZetClientMediaSessionSetMaxEncodeBitRateSource(&p->mediaSession, ZetLocalSourceGetNumber(source),
                                                       (uint32_t)maxBitRate);
    bool appended;
    {
        ZetMutexGuard guard(&p->lock);
        // The result is kept and tested after the guard ends, because the removal below takes the
        // same lock.
        appended = ZetVector_ZetLocalSourcePushBack(&p->localSources, source) != ZET_FALSE;
    }
    if (!appended) {
        // Undoes the registration and clears the sender. The source isn't in the list yet, so the
        // removal's search finds nothing to erase.
        ZetLocalParticipantRemoveLocalSource(p, source);
        return 4;
    }
    ZetLocalParticipantSendCapabilities(p);
    return 0;
}

// Works in the reverse order of adding: the sender pointer goes first, then the registration, then
// the list entry. The capabilities are sent last, with the lock released, so they are built from
// the shortened list.
void ZetLocalParticipantRemoveLocalSource(ZetLocalParticipant *p, const ZetLocalSource *source) {
    uint32_t number;
    {
        ZetMutexGuard guard(&source->impl->lock);
        source->impl->sender = nullptr;
        number = source->impl->description.id;
    }
    ZetClientMediaSessionUnregisterLocalSource(&p->mediaSession, number);
    {
        ZetMutexGuard guard(&p->lock);
        // Handles are compared by the record they point to, since the list holds its own copy of
        // the handle. Erasing invalidates the iterator, hence the immediate break.
        for (ZetLocalSource *s = p->localSources.begin; s != p->localSources.end; ++s)
            if (s->impl == source->impl) {
                ZetVector_ZetLocalSourceErase(&p->localSources, s);
                break;
            }
    }
    ZetLocalParticipantSendCapabilities(p);
}

ZetBool ZetLocalParticipantGetLocalSources(ZetLocalParticipant *p, ZetVector_ZetLocalSource *out) {
    ZetMutexGuard guard(&p->lock);
    // Appends to whatever `out` already holds, so the caller must pass a constructed vector. Each
    // added handle carries a reference that goes when the vector is destructed.
    return ZetVector_ZetLocalSourceInsertRange(out, out->end, p->localSources.begin, p->localSources.end);
}

ZetBool ZetLocalParticipantFindLocalSource(ZetLocalParticipant *p, uint32_t number, ZetLocalSource *out) {
    ZetMutexGuard guard(&p->lock);
    for (ZetLocalSource *s = p->localSources.begin; s != p->localSources.end; ++s)
        if (Facts(s).number == number) {
            // `out` is overwritten without releasing anything it held, so pass a handle that owns
            // no reference. The reference is added while the participant's lock still keeps the
            // list's own one in place; the caller must drop it later. `out` is untouched when the
            // number isn't found.
            out->impl = s->impl;
            ZetLocalSourceImplAddReference(s->impl);
            return ZET_TRUE;
        }
    return ZET_FALSE;
}

// Carries out a show or hide request for one source: the application's callback runs first, then
// the media session starts or stops sending. A null source or an empty handle is ignored.
void ZetLocalParticipantApplyShow(const ZetShowParams *params, ZetLocalParticipant *p, ZetBool show,
                                  const ZetLocalSource *source) {
    if (source == nullptr || source->impl == nullptr)
        return;
    ZetString name;
    {
        ZetMutexGuard guard(&source->impl->lock);
        // A copied name can be logged without holding the source's lock. If the copy fails an
        // empty string takes its place, so the later destruct is valid either way.
        if (ZetStringConstructCopy(&name, &source->impl->description.name) == nullptr)
            ZetStringConstructDefault(&name, p->allocator);
    }
    // ZetLocalSourceGetNumber takes the source's lock itself, so it is called after the block
    // above has let go of it.
    const uint32_t number = ZetLocalSourceGetNumber(source);
    auto *handle = const_cast<ZetLocalSource *>(source);
    if (!show) {
        ZET_LOG_INFO(gZetClientLogCategory, "Hiding local source \"%s\".", ZetStringCStr(&name));
        if (p->callbacks.hideLocalSource != nullptr)
            p->callbacks.hideLocalSource(p, handle, p->userData);
        ZetClientMediaSessionStopLocalSource(&p->mediaSession, number);
        ZetStringDestruct(&name);
        return;
    }
    // Unspecified values: -1, and 0 for the minimums.
    uint32_t size[2] = {UINT32_MAX, UINT32_MAX}, minSize[2] = {0, 0};
    uint32_t frameRate = UINT32_MAX, pixelRate = UINT32_MAX, bandwidth = UINT32_MAX;
    uint32_t minFrameRate = 0, minPixelRate = 0, minBandwidth = 0;
    if (params != nullptr) {
        // A field counts only when its presence bit is set. A request with just a window size of
        // 1280 by 720 changes `size` and leaves the rates at UINT32_MAX and the minimums at 0;
        // null `params` leaves every default.
        const uint32_t has = params->presence;
        if (has & ZET_SHOW_PARAMS_WINDOW_SIZE) {
            size[0] = (uint32_t)params->windowWidth;
            size[1] = (uint32_t)params->windowHeight;
        }
        if (has & ZET_SHOW_PARAMS_FRAMES_PER_SEC)
            frameRate = params->framesPerSec;
        if (has & ZET_SHOW_PARAMS_PIXEL_RATE)
            pixelRate = params->pixelRate;
        if (has & ZET_SHOW_PARAMS_BANDWIDTH)
            bandwidth = params->bandwidth;
        if (has & ZET_SHOW_PARAMS_MIN_WINDOW_SIZE) {
            minSize[0] = (uint32_t)params->minWindowWidth;
            minSize[1] = (uint32_t)params->minWindowHeight;
        }
        if (has & ZET_SHOW_PARAMS_MIN_FRAMES_PER_SEC)
            minFrameRate = params->minFramesPerSec;
        if (has & ZET_SHOW_PARAMS_MIN_PIXEL_RATE)
            minPixelRate = params->minPixelRate;
        if (has & ZET_SHOW_PARAMS_MIN_BANDWIDTH)
            minBandwidth = params->minBandwidth;
        ZET_LOG_INFO(gZetClientLogCategory, "Showing local source \"%s\". (%ux%u, %u fps)", ZetStringCStr(&name),
                     size[0], size[1], frameRate);
    } else {
        ZET_LOG_INFO(gZetClientLogCategory, "Showing local source \"%s\".", ZetStringCStr(&name));
    }
    ZetStringDestruct(&name);
    if (p->callbacks.showLocalSource != nullptr)
        p->callbacks.showLocalSource(p, handle, size[0], size[1], frameRate, p->userData);
    // A frame rate of 0 is passed as a null pointer. 30 is passed as a pointer to 30, and an
    // unspecified rate as a pointer to UINT32_MAX.
    ZetClientMediaSessionStartLocalSource(&p->mediaSession, number, size, frameRate != 0 ? &frameRate : nullptr);
    // `size` serves as the upper bound beside `minSize`, and each rate follows its own minimum in
    // the same way.
    ZetClientMediaSessionSetPaceServerParams(&p->mediaSession, number, minSize, size, minFrameRate, frameRate,
                                             minPixelRate, pixelRate, minBandwidth, bandwidth);
}

void ZetLocalParticipantShowAllLocalSources(ZetLocalParticipant *p) {
    ZetVector_ZetLocalSource sources;
    // The snapshot's references keep each source alive through its callback even if it is removed
    // meanwhile, and the callbacks run without the participant's lock.
    LocalParticipantSourcesSnapshot(p, &sources);
    const uint32_t size[2] = {0, 0};
    for (ZetLocalSource *s = sources.begin; s != sources.end; ++s) {
        if (p->callbacks.showLocalSource != nullptr)
            p->callbacks.showLocalSource(p, s, 0, 0, 0, p->userData);
        // No request stands behind this start, so the size is 0 by 0 and the frame rate pointer is
        // null.
        ZetClientMediaSessionStartLocalSource(&p->mediaSession, Facts(s).number, size, nullptr);
    }
    ZetVector_ZetLocalSourceDestruct(&sources);
}

// Matches each local source with the far side's connection of the same media type and selects a
// codec from what that connection can receive. A source that ends up without a codec is stopped,
// not removed, so a later negotiation can select one for it.
void ZetLocalParticipantNegotiateCodecs(ZetLocalParticipant *p, const ZetVector_ZetConnection *remote) {
    ZetVector_ZetLocalSource sources;
    LocalParticipantSourcesSnapshot(p, &sources);
    for (ZetLocalSource *s = sources.begin; s != sources.end; ++s) {
        const SourceFacts facts = Facts(s);
        const ZetConnection *connection = FindConnection(remote, facts.type);
        // Either the far side has no connection of this type or it gave no receive list, so
        // nothing could be sent that it would accept.
        if (connection == nullptr || !connection->receiveMediaPresent) {
            ZetClientMediaSessionStopLocalSource(&p->mediaSession, facts.number);
            continue;
        }
        LogMediaList(facts.type, &connection->receiveMedia, p->allocator);
        ZetMedia fec; // constructed by the search when it finds one
        // The search needs the full list, because the FEC entries are stripped from the copy
        // below. The format is set per media type, so two video sources set the same one twice.
        if (ZetVector_ZetMediaFindUlpfec(&connection->receiveMedia, &fec)) {
            ZetClientMediaSessionSetFecFormat(&p->mediaSession, facts.type, &fec);
            ZetMediaDestruct(&fec);
        }
        ZetVector_ZetMedia codecs;
        bool chosen = false;
        // The remote list is const, so the stripping works on a copy. The index returned by the
        // codec callback refers to this shortened list. A failed copy leaves `chosen` false and
        // the source is stopped.
        if (ZetVector_ZetMediaConstructCopy(&codecs, &connection->receiveMedia) != nullptr) {
            ZetVector_ZetMediaRemoveFecAndRtx(&codecs);
            chosen = ChooseCodec(p, s, facts.number, &codecs);
            ZetVector_ZetMediaDestruct(&codecs);
        }
        if (!chosen)
            ZetClientMediaSessionStopLocalSource(&p->mediaSession, facts.number);
    }
    ZetVector_ZetLocalSourceDestruct(&sources);
}

void ZetLocalParticipantAddAcceptedNames(ZetLocalParticipant *p, const ZetVector_ZetString *names) {
    ZetMutexGuard guard(&p->lock);
    // Names already in the set are skipped. A name that can't be stored is logged and the loop
    // goes on, so one failure doesn't cost the names after it.
    for (const ZetString *n = names->begin; n != names->end; ++n)
        if (!ZetStringSetContains(&p->dataNames, ZetStringCStr(n)) &&
            ZetStringSetInsert(&p->dataNames, ZetStringCStr(n)) == ZET_PROTOCOL_MESSAGE_FAILED)
            ZET_LOG_ERROR(gZetClientLogCategory, "No memory to accept data named \"%s\"", ZetStringCStr(n));
}

ZetBool ZetLocalParticipantIsAcceptedName(ZetLocalParticipant *p, const char *name) {
    ZetMutexGuard guard(&p->lock);
    return ZetStringSetContains(&p->dataNames, name);
}

ZetBool ZetLocalParticipantRegisterDataHandler(ZetLocalParticipant *p, const char *name,
                                               ZetGenericDataCallback handler, void *userData) {
    ZetMutexGuard guard(&p->lock);
    ZetProtocolMessageResult result = ZetGenericDataHandlerTableAdd(&p->dataHandlers, name, handler, userData);
    // Registering a name again replaces its handler and user data. Add and replace share one hold
    // of the lock, so the entry can't change between them.
    if (result == ZET_PROTOCOL_MESSAGE_PRESENT)
        result = ZetGenericDataHandlerTableReplace(&p->dataHandlers, name, handler, userData);
    return result == ZET_PROTOCOL_MESSAGE_DONE ? ZET_TRUE : ZET_FALSE;
}

// Builds an id of three parts: a digest of the interface addresses, a port and the current time,
// joined by colons. `out` is assigned only as the last step, so an earlier failure leaves it as it
// was.
ZetBool ZetLocalParticipantGenerateEndpointId(ZetLocalParticipant *p, const ZetVector_ZetNetworkInterface *interfaces,
                                              ZetString *out) {
    if (ZetVector_ZetNetworkInterfaceEmpty(interfaces)) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No network interfaces found. Can't create local id");
        return ZET_FALSE;
    }
    // The bytes of every interface up to the first with one that is not 0.
    uint8_t bytes[64];
    ZetSizeT count = 0;
    bool unique = false;
    // `unique` ends the outer loop only, so the interface that sets it is still read to its end.
    // If the first interface has six zero bytes and the second has a nonzero one among its six, 12
    // bytes are collected and a third isn't read. Bytes beyond 64 are no longer stored but still
    // count for `unique`.
    for (const ZetNetworkInterface *i = interfaces->begin; i != interfaces->end && !unique; ++i)
        for (uint32_t b = 0; b < i->hardwareAddressLength && b < ZET_NETWORK_INTERFACE_HARDWARE_ADDRESS_SIZE; ++b) {
            if (count < sizeof bytes)
                bytes[count++] = i->hardwareAddress[b];
            unique = unique || i->hardwareAddress[b] != 0;
        }
    ZetString id;
    ZetStringConstructDefault(&id, p->allocator);
    bool ok = true;
    if (unique) {
        // The digest, not the addresses, leaves the machine.
        uint8_t key[20], mac[6];
        ZetHmacSha1 hmac;
        // The && order matters: the HMAC is constructed only with a key in hand, and it is
        // destructed below only if construction succeeded, even when the update or the final step
        // fails.
        ok = EndpointKey(key) && ZetHmacSha1Construct(&hmac, key, sizeof key) != nullptr;
        if (ok) {
            ok = ZetHmacSha1Update(&hmac, bytes, count) && ZetHmacSha1Final(&hmac, mac, sizeof mac);
            ZetHmacSha1Destruct(&hmac);
        }
        for (ZetSizeT b = 0; ok && b < sizeof mac; ++b)
            ok = ZetStringAppendFormatted(&id, "%X", mac[b]) != nullptr;
        if (!ok)
            ZET_LOG_ERROR(gZetClientLogCategory, "Can't digest the interface addresses. Can't create local id");
    } else {
        ZET_LOG_WARNING(gZetClientLogCategory, "No unique interface addresses found. Local id may not be unique.");
        // One "0" for each byte collected: a single interface with six zero bytes gives "000000".
        for (ZetSizeT b = 0; ok && b < count; ++b)
            ok = ZetStringAppendCStr(&id, "0") != nullptr;
    }
    ZetVector_ZetUri listeners;
    ZetVector_ZetUriConstructDefault(&listeners, p->allocator);
    // After an earlier failure the listeners aren't asked for, and the test of `ok` below keeps a
    // second, misleading error out of the log.
    const bool read = ok && p->signaling->operations->getLocalAddresses(p->signaling, &listeners);
    // A participant built before any listener is named after its own URI,
    // which construction guarantees.
    const ZetUri *named = !ZetVector_ZetUriEmpty(&listeners) ? listeners.begin : p->localUri;
    if (ok && (!read || named == nullptr)) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No signaling stack lsteners found. Can't create local id");
        ok = false;
    }
    // With a first part of "000000", port 5060 and a time of 1700000000, the id is
    // "000000:5060:1700000000".
    if (ok)
        ok = ZetStringAppendFormatted(&id, ":%u:%lld", named->port, (long long)ZetTimeGetCurrentWallTime()) !=
                 nullptr &&
             ZetStringAssign(out, &id) != nullptr;
    // `named` may point into this vector, so it is destructed only after the port has been read.
    ZetVector_ZetUriDestruct(&listeners);
    ZetStringDestruct(&id);
    if (ok)
        ZET_LOG_INFO(gZetClientLogCategory, "Local Participant Endpoint id is %s", ZetStringCStr(out));
    return ok ? ZET_TRUE : ZET_FALSE;
}
