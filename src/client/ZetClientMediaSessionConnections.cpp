// The media session's connections and its codec plug-in table. The local
// participant changes both while a call runs and senders and receivers look
// codecs up on their own threads, so every change and every lookup runs under
// tableLock and lookups hand out copies. A removed connection stays alive,
// stopped, until the session ends: a thread that read its slot may still use it.
#include <cinttypes>
#include <type_traits>

#include "client/ZetClient.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientMediaSessionBitRate.h"

namespace {

// Payload types 96 to 127 are the dynamic range of RTP. Exactly 32 numbers fit one bit each in the
// uint32_t mask that AddRtxFormatsTo builds.
constexpr uint32_t kFirstDynamicPayloadType = 96;
constexpr uint32_t kDynamicPayloadTypes = 32;
// Index of the rtcp value in a precedence row. It must match the position of rtcp in the values
// array of ZetClientMediaSessionSetMediaTypeLimits.
constexpr uint32_t kClientMediaSessionConnectionsRtcpSlot = 3;

ZetLogCategory ClientMediaSessionConnectionsCategory() { return gZetClientLogCategory; }

// Goes from media type to slot through connectionOfType, so the range check has to come before
// that index. The slot is an atomic and is read without tableLock; null means either a type out of
// range or an empty slot, and callers treat both alike.
ZetMediaConnection *ConnectionOf(ZetClientMediaSession *session, ZetMediaType mediaType) {
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return nullptr;
    return session->connections[session->connectionOfType[mediaType]].load();
}

// The entry named exactly mimeName, or null; under tableLock.
ZetClientPlugInEntry *FindEntry(ZetClientMediaSession *session, const ZetString *mimeName) {
    // The returned pointer points into the plugIns array, which may move when an entry is added,
    // so it is good only while the caller keeps tableLock.
    ZET_ASSERT_LOCKED(&session->tableLock);
    for (ZetClientPlugInEntry *e = session->plugIns.begin; e != session->plugIns.end; ++e)
        if (ZetStringEqual(&e->mimeName, mimeName))
            return e;
    return nullptr;
}

// Gets the entry for a name, adding an empty one when there is none, which keeps names unique in
// the table. Null means the name or the table could not get memory. The caller holds tableLock, as
// FindEntry asserts, and fills in the encoder or decoder side before releasing it.
ZetClientPlugInEntry *FindOrAddEntry(ZetClientMediaSession *session, const char *mimeName) {
    // The entry is built before the search because FindEntry compares ZetStrings; it is thrown
    // away again when the name is already in the table.
    ZetClientPlugInEntry fresh;
    if (ZetClientPlugInEntryConstruct(&fresh, mimeName, session->allocator) == nullptr)
        return nullptr;
    ZetClientPlugInEntry *entry = FindEntry(session, &fresh.mimeName);
    // The push may move the array, so the address is taken from the new end afterwards.
    if (entry == nullptr && ZetVector_ZetClientPlugInEntryPushBack(&session->plugIns, &fresh))
        entry = session->plugIns.end - 1;
    ZetClientPlugInEntryDestruct(&fresh);
    return entry;
}

// The first match wins if a payload type appears twice in the list.
const ZetMedia *FindPayloadType(const ZetVector_ZetMedia *list, uint32_t payloadType) {
    for (const ZetMedia *m = list->begin; m != list->end; ++m)
        if (m->payloadType == payloadType)
            return m;
    return nullptr;
}

// Offers an "rtx" format for each format whose encoder wants one; under tableLock.
void AddRtxFormatsTo(ZetClientMediaSession *session, ZetMediaConnection *connection) {
    ZetConnection *local = &connection->localDescription;
    if (!local->receiveMediaPresent)
        return;
    // Bit n stands for payload type 96 + n. With 96 and 98 in the list the mask is binary 101; a
    // static type such as 0 wraps to a huge value and fails the range test.
    uint32_t used = 0;
    for (const ZetMedia *m = local->receiveMedia.begin; m != local->receiveMedia.end; ++m)
        if (m->payloadType - kFirstDynamicPayloadType < kDynamicPayloadTypes) // wraps below 96
            used |= 1u << (m->payloadType - kFirstDynamicPayloadType);
    // New formats are gathered in a list of their own, because pushing into receiveMedia while the
    // loop walks it could move the elements under m.
    ZetVector_ZetMedia added;
    ZetVector_ZetMediaConstructDefault(&added, session->allocator);
    for (const ZetMedia *m = local->receiveMedia.begin; m != local->receiveMedia.end; ++m) {
        // Skips rtx formats, formats that refer to another one, and formats that have their rtx
        // already. The last test lets this function run again over the same connection without
        // offering a second rtx for a format.
        if (ZetStringEqualCStr(&m->name, "rtx") || m->aptPresent ||
            ZetVector_ZetMediaFindRtx(&local->receiveMedia, m->payloadType, nullptr))
            continue;
        // A codec that has no encoder registered yet gets no rtx format here. After a later
        // registration ZetClientMediaSessionAddRtxFormats has to run to pick it up.
        const ZetClientPlugInEntry *entry = FindEntry(session, &m->name);
        if (entry == nullptr || entry->encoderType == nullptr || entry->encoderType->IsScalable == nullptr ||
            !entry->encoderType->IsScalable(m))
            continue;
        // All 32 numbers are taken. This must be tested before the next step, since __builtin_ctz
        // is undefined for 0, which is what ~used would be.
        if (used == 0xFFFFFFFFu) {
            ZET_LOG_WARNING(ClientMediaSessionConnectionsCategory(),
                            "No free dynamic payload type for an rtx format of %s payload type %" PRIu32,
                            ZetStringCStr(&m->name), m->payloadType);
            continue;
        }
        // Lowest clear bit of the mask: with used at binary 101 this gives 1, so the rtx format
        // gets payload type 97.
        const uint32_t free = (uint32_t)__builtin_ctz(~used);
        ZetMedia rtx;
        bool ok = ZetMediaConstructRtx(&rtx, kFirstDynamicPayloadType + free, m->clockRate, m->payloadType,
                                       session->allocator) != nullptr;
        if (ok) {
            ok = ZetVector_ZetMediaPushBack(&added, &rtx);
            ZetMediaDestruct(&rtx);
        }
        if (!ok) {
            ZET_LOG_ERROR(ClientMediaSessionConnectionsCategory(),
                          "Unable to add an rtx format for %s payload type %" PRIu32, ZetStringCStr(&m->name),
                          m->payloadType);
            // A failure costs only this format its rtx; the loop goes on, and the number stays
            // free because its bit is set only after success.
            continue;
        }
        // Marks the number as taken so that the next format in this same pass cannot get it too.
        used |= 1u << free;
    }
    if (!ZetVector_ZetMediaEmpty(&added) &&
        !ZetVector_ZetMediaInsertRange(&local->receiveMedia, local->receiveMedia.end, added.begin, added.end))
        ZET_LOG_ERROR(ClientMediaSessionConnectionsCategory(), "Unable to add rtx formats to the %s connection",
                      ZetMediaTypeToString(local->mediaType));
    ZetVector_ZetMediaDestruct(&added);
}

// Common path of the encoder and decoder lookups: payload type to format in one of the two
// descriptions, format name to plug-in entry, then the side of the entry that Type selects. On
// success it fills format and arg; the null returns leave arg untouched.
template <class Type>
const Type *LookUp(ZetClientMediaSession *session, ZetMediaType mediaType, uint32_t payloadType, bool remote,
                   ZetMedia *format, uintptr_t *arg) {
    // The slot is read before the lock is taken. The connection may be removed in between, but it
    // then sits in retiredConnections and its descriptions can still be read.
    ZetMediaConnection *connection = ConnectionOf(session, mediaType);
    if (connection == nullptr)
        return nullptr;
    ZetMutexGuard guard(&session->tableLock);
    // A payload type number has meaning only within one description, so the caller must say whose:
    // the far side's for sending, the local one for receiving.
    const ZetConnection *description = remote ? connection->remoteDescription : &connection->localDescription;
    // No far description yet, or one without a receive list, ends the lookup without a log line,
    // unlike an unknown payload type or codec below.
    if (description == nullptr || !description->receiveMediaPresent)
        return nullptr;
    const ZetMedia *media = FindPayloadType(&description->receiveMedia, payloadType);
    if (media == nullptr) {
        ZET_LOG_ERROR(ClientMediaSessionConnectionsCategory(), "Payload type %" PRIu32 " not registered", payloadType);
        return nullptr;
    }
    const ZetClientPlugInEntry *entry = FindEntry(session, &media->name);
    const Type *type = nullptr;
    uintptr_t value = 0;
    if (entry != nullptr) {
        // Resolved at compile time, so each instance assigns from the field whose type matches its
        // own pointer type.
        if constexpr (std::is_same_v<Type, ZetEncoderPlugInType>) {
            type = entry->encoderType;
            value = entry->encoderArg;
        } else {
            type = entry->decoderType;
            value = entry->decoderArg;
        }
    }
    if (type == nullptr) {
        ZET_LOG_ERROR(ClientMediaSessionConnectionsCategory(),
                      std::is_same_v<Type, ZetEncoderPlugInType> ? "No encoder plug-in registered for codec %s"
                                                                 : "No decoder plug-in registered for codec %s",
                      ZetStringCStr(&media->name));
        return nullptr;
    }
    // The copy is made while tableLock is still held, since media points into a list that other
    // threads may change after it is released.
    if (ZetMediaAssign(format, media) == nullptr)
        return nullptr;
    *arg = value;
    return type;
}

} // namespace

// Leaves both plug-in sides empty, to be filled by separate calls. On null nothing was
// constructed, so the entry must not be destructed.
ZetClientPlugInEntry *ZetClientPlugInEntryConstruct(ZetClientPlugInEntry *entry, const char *mimeName,
                                                    ZetAllocator *allocator) {
    if (ZetStringConstructCStr(&entry->mimeName, mimeName, allocator) == nullptr)
        return nullptr;
    entry->encoderType = nullptr;
    entry->encoderArg = 0;
    entry->decoderType = nullptr;
    entry->decoderArg = 0;
    return entry;
}

// The name is the only part that can fail, so it goes first; on null dst holds no constructed
// entry.
ZetClientPlugInEntry *ZetClientPlugInEntryConstructCopy(ZetClientPlugInEntry *dst, const ZetClientPlugInEntry *src) {
    if (ZetStringConstructCopy(&dst->mimeName, &src->mimeName) == nullptr)
        return nullptr;
    dst->encoderType = src->encoderType;
    dst->encoderArg = src->encoderArg;
    dst->decoderType = src->decoderType;
    dst->decoderArg = src->decoderArg;
    return dst;
}

// The name is assigned first, so a failure returns before the plug-in fields of dst have changed.
ZetClientPlugInEntry *ZetClientPlugInEntryAssign(ZetClientPlugInEntry *dst, const ZetClientPlugInEntry *src) {
    if (ZetStringAssign(&dst->mimeName, &src->mimeName) == nullptr)
        return nullptr;
    dst->encoderType = src->encoderType;
    dst->encoderArg = src->encoderArg;
    dst->decoderType = src->decoderType;
    dst->decoderArg = src->decoderArg;
    return dst;
}

// Only the name is released. The plug-in types are plain pointers that the entry does not own, so
// they must stay valid for as long as the table can hand them out.
void ZetClientPlugInEntryDestruct(ZetClientPlugInEntry *entry) { ZetStringDestruct(&entry->mimeName); }

ZetBool ZetClientPlugInEntryEqual(const ZetClientPlugInEntry *a, const ZetClientPlugInEntry *b) {
    return ZetStringEqual(&a->mimeName, &b->mimeName) && a->encoderType == b->encoderType &&
                   a->encoderArg == b->encoderArg && a->decoderType == b->decoderType && a->decoderArg == b->decoderArg
               ? ZET_TRUE
               : ZET_FALSE;
}

// Orders by name alone, while ZetClientPlugInEntryEqual compares all fields: two entries with one
// name and different plug-ins are neither less than each other nor equal.
ZetBool ZetClientPlugInEntryLess(const ZetClientPlugInEntry *a, const ZetClientPlugInEntry *b) {
    return ZetStringCompare(&a->mimeName, &b->mimeName) < 0 ? ZET_TRUE : ZET_FALSE;
}

// Builds the connection without a lock and publishes it in its slot only when complete. Null is
// returned for a type out of range, an occupied slot or lack of memory; on success the session's
// slot keeps the connection and the caller gets a plain pointer to it.
ZetMediaConnection *ZetClientMediaSessionAddMediaConnection(ZetClientMediaSession *session,
                                                            const ZetConnection *localDescription) {
    const ZetMediaType type = localDescription->mediaType;
    // An early way out that spares building a connection for an occupied slot. It decides nothing
    // for good, as another thread may fill the slot before the exchange below.
    if (type >= ZET_CLIENT_MEDIA_TYPES || ConnectionOf(session, type) != nullptr)
        return nullptr;
    auto *connection =
        static_cast<ZetMediaConnection *>(ZetAllocatorAllocate(session->allocator, sizeof(ZetMediaConnection)));
    if (connection == nullptr)
        return nullptr;
    // Types other than audio share the video RTP parameters.
    const ZetRtpSessionParams *params =
        type == ZET_MEDIA_TYPE_AUDIO ? &session->audioRtpParameters : &session->videoRtpParameters;
    if (ZetMediaConnectionConstruct(connection, params, localDescription, ZetStringCStr(&session->cname),
                                    ZetStringCStr(&session->name), 1,
                                    session->useIce ? &session->iceSession : nullptr, &session->receiveRateTracker,
                                    session, session->allocator) == nullptr) {
        // A failed construct leaves only the raw memory to give back, with the size it was
        // allocated with.
        ZetAllocatorDeallocate(session->allocator, connection, sizeof *connection);
        return nullptr;
    }
    bool stored = false;
    {
        ZetMutexGuard guard(&session->tableLock);
        ZetMediaConnection *expected = nullptr;
        // Succeeds only while the slot is still empty, so of two threads adding the same type one
        // wins and the other discards its connection.
        stored = session->connections[session->connectionOfType[type]].compare_exchange_strong(expected, connection);
        if (stored) {
            // Runs under the same lock as the store, so a lookup that finds this connection under
            // tableLock sees its rtx formats too. The other connections are gone over again as
            // well; formats that have an rtx are skipped there.
            for (auto &slot : session->connections)
                if (ZetMediaConnection *c = slot.load())
                    AddRtxFormatsTo(session, c);
        }
    }
    if (!stored) {
        // The losing connection never entered a slot, so it can be destroyed at once instead of
        // being retired.
        ZetMediaConnectionDestruct(connection);
        ZetAllocatorDeallocate(session->allocator, connection, sizeof *connection);
        return nullptr;
    }
    return connection;
}

// Moves the connection from its slot to the retired list, then stops it. A second call for the
// same type finds the slot empty and returns ZET_FALSE, so a removed connection is stopped here
// once.
ZetBool ZetClientMediaSessionRemoveMediaConnection(ZetClientMediaSession *session, ZetMediaType mediaType) {
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return ZET_FALSE;
    ZetMediaConnection *connection = nullptr;
    {
        ZetMutexGuard guard(&session->tableLock);
        auto &slot = session->connections[session->connectionOfType[mediaType]];
        if (slot.load() == nullptr)
            return ZET_FALSE;
        ZetVector_ZetMediaConnectionPtr *retired = &session->retiredConnections;
        // Room is reserved before the slot is emptied. Otherwise a failed push would leave the
        // connection in neither place, with nothing left to release it; this way a failure leaves
        // the call as it was.
        if (!ZetVector_ZetMediaConnectionPtrReserve(retired, ZetVector_ZetMediaConnectionPtrSize(retired) + 1)) {
            ZET_LOG_ERROR(ClientMediaSessionConnectionsCategory(), "No memory to retire the %s connection",
                          ZetMediaTypeToString(mediaType));
            return ZET_FALSE;
        }
        connection = slot.exchange(nullptr);
        ZetVector_ZetMediaConnectionPtrPushBack(retired, &connection);
    }
    // Stopping happens after tableLock is released, so codec lookups on other threads do not wait
    // for it.
    ZetMediaConnectionStop(connection);
    return ZET_TRUE;
}

// Takes no lock. The pointer stays usable after a removal because the connection is only retired,
// but it may by then be stopped.
ZetMediaConnection *ZetClientMediaSessionGetMediaConnection(ZetClientMediaSession *session, ZetMediaType mediaType) {
    return ConnectionOf(session, mediaType);
}

// Appends to what the caller's list already holds: with 2 descriptions in it and 3 connections
// present, room for 5 is reserved. If a push fails after that, the ones appended before it remain
// in the list.
ZetBool ZetClientMediaSessionGetConnections(ZetClientMediaSession *session, ZetVector_ZetConnection *connections) {
    ZetMutexGuard guard(&session->tableLock);
    ZetSizeT present = 0;
    for (auto &slot : session->connections)
        present += slot.load() != nullptr;
    if (!ZetVector_ZetConnectionReserve(connections, ZetVector_ZetConnectionSize(connections) + present))
        return ZET_FALSE;
    // Goes by slot and not by media type, so a connection that serves two types is listed once.
    for (auto &slot : session->connections)
        if (ZetMediaConnection *c = slot.load())
            if (!ZetVector_ZetConnectionPushBack(connections, &c->localDescription))
                return ZET_FALSE;
    return ZET_TRUE;
}

// Hands each far description to the connection of its type, enables that connection if senders are
// already active, and finally starts the reallocation timer. An entry without a connection here is
// passed over except for its feedback kind.
void ZetClientMediaSessionSetRemoteConnections(ZetClientMediaSession *session, const ZetVector_ZetConnection *remotes,
                                               ZetBool renumber) {
    for (const ZetConnection *remote = remotes->begin; remote != remotes->end; ++remote) {
        if (ZetMediaConnection *connection = ConnectionOf(session, remote->mediaType)) {
            {
                // LookUp reads the far description under this lock. The inner block releases it
                // before localLock is taken, so the two locks are not nested here.
                ZetMutexGuard guard(&session->tableLock);
                if (!ZetMediaConnectionSetRemote(connection, remote, renumber))
                    ZET_LOG_WARNING(ClientMediaSessionConnectionsCategory(),
                                    "The %s connection did not take the far side's description",
                                    ZetMediaTypeToString(remote->mediaType));
            }
            ZetMutexGuard guard(&session->localLock);
            // Covers sources that were started before the far side's description arrived. The
            // index is in range because ConnectionOf returned a connection for this type.
            if (session->activeSenders[remote->mediaType] > 0)
                ZetMediaConnectionEnable(connection);
        }
        ZetAbaSetFeedbackKind(&session->aba, ZetMediaConnectionGetAppFeedbackKind(remote));
    }
    // Started once after the whole list, so the first run comes 100 ms later and not once per
    // description.
    ZetTimerStart(&session->reallocationTimer, ZET_CLIENT_REALLOCATION_INTERVAL);
}

// Lookups walk these formats under tableLock, so the change needs it too. AddRtxFormatsTo is not
// called from here; ZetClientMediaSessionAddRtxFormats is the separate step for that.
ZetBool ZetClientMediaSessionSetPayloadFormats(ZetClientMediaSession *session, ZetMediaType mediaType,
                                               const ZetVector_ZetMedia *formats) {
    ZetMediaConnection *connection = ConnectionOf(session, mediaType);
    if (connection == nullptr)
        return ZET_FALSE;
    ZetMutexGuard guard(&session->tableLock);
    return ZetMediaConnectionSetPayloadFormats(connection, formats);
}

// Meant for use after encoders were registered or formats changed; repeating it is harmless, as
// formats with an rtx are skipped.
void ZetClientMediaSessionAddRtxFormats(ZetClientMediaSession *session) {
    ZetMutexGuard guard(&session->tableLock);
    for (auto &slot : session->connections)
        if (ZetMediaConnection *c = slot.load())
            AddRtxFormatsTo(session, c);
}

ZetBool ZetClientMediaSessionSetFecFormat(ZetClientMediaSession *session, ZetMediaType mediaType,
                                          const ZetMedia *format) {
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return ZET_FALSE;
    ZetMutexGuard guard(&session->tableLock);
    // A reference to the slot itself, so the assignment at the end stores into the session.
    ZetMedia *&fec = session->fecFormat[mediaType];
    if (fec != nullptr)
        return ZetMediaAssign(fec, format) != nullptr ? ZET_TRUE : ZET_FALSE;
    auto *copy = static_cast<ZetMedia *>(ZetAllocatorAllocate(session->allocator, sizeof(ZetMedia)));
    if (copy == nullptr)
        return ZET_FALSE;
    if (ZetMediaConstructCopy(copy, format) == nullptr) {
        ZetAllocatorDeallocate(session->allocator, copy, sizeof *copy);
        return ZET_FALSE;
    }
    // The slot is set only once the copy is complete; after a failure it is still null and a later
    // call can try again.
    fec = copy;
    return ZET_TRUE;
}

// Stores all four values, each atomically but not as a group, so a reader running at the same time
// may see old and new ones mixed. Only the rtcp value is also passed on to the connection here.
void ZetClientMediaSessionSetMediaTypeLimits(ZetClientMediaSession *session, ZetMediaType mediaType, int32_t class0,
                                             int32_t class1, int32_t class2, int32_t rtcp) {
    if (mediaType >= ZET_CLIENT_MEDIA_TYPES)
        return;
    // The order fixes the slot numbers: classes 0 to 2 in slots 0 to 2, rtcp in slot 3.
    const int32_t values[ZET_CLIENT_PRECEDENCE_SLOTS] = {class0, class1, class2, rtcp};
    for (uint32_t i = 0; i < ZET_CLIENT_PRECEDENCE_SLOTS; ++i)
        session->precedence[mediaType][i].store(values[i]);
    if (rtcp == ZET_CLIENT_PRECEDENCE_UNCHANGED)
        return;
    if (ZetMediaConnection *connection = ConnectionOf(session, mediaType))
        ZetRtpSessionSetRtcpPrecedence(&connection->rtpSession,
                                       session->precedence[mediaType][kClientMediaSessionConnectionsRtcpSlot].load());
}

// The clock rate functions from here on need no range check of their own: ConnectionOf returns
// null for a bad type as for an empty slot, and they answer 0 or ZET_FALSE.
uint32_t ZetClientMediaSessionGetDefaultClockRate(ZetClientMediaSession *session, ZetMediaType mediaType) {
    ZetMediaConnection *c = ConnectionOf(session, mediaType);
    return c != nullptr ? ZetRtcpSessionGetDefaultClockRate(&c->rtpSession.rtcp) : 0;
}

ZetBool ZetClientMediaSessionSetDefaultClockRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                 uint32_t clockRate) {
    ZetMediaConnection *c = ConnectionOf(session, mediaType);
    return c != nullptr ? ZetRtcpSessionSetDefaultClockRate(&c->rtpSession.rtcp, clockRate) : ZET_FALSE;
}

uint32_t ZetClientMediaSessionGetLocalMemberClockRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                      uint32_t ssrc) {
    ZetMediaConnection *c = ConnectionOf(session, mediaType);
    return c != nullptr ? ZetRtcpSessionGetLocalMemberClockRate(&c->rtpSession.rtcp, ssrc) : 0;
}

ZetBool ZetClientMediaSessionSetLocalMemberClockRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                     uint32_t ssrc, uint32_t clockRate) {
    ZetMediaConnection *c = ConnectionOf(session, mediaType);
    return c != nullptr ? ZetRtcpSessionSetLocalMemberClockRate(&c->rtpSession.rtcp, ssrc, clockRate) : ZET_FALSE;
}

uint32_t ZetClientMediaSessionGetRemoteMemberClockRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                       uint32_t ssrc) {
    ZetMediaConnection *c = ConnectionOf(session, mediaType);
    return c != nullptr ? ZetRtcpSessionGetRemoteMemberClockRate(&c->rtpSession.rtcp, ssrc) : 0;
}

ZetBool ZetClientMediaSessionSetRemoteMemberClockRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                      uint32_t ssrc, uint32_t clockRate) {
    ZetMediaConnection *c = ConnectionOf(session, mediaType);
    return c != nullptr ? ZetRtcpSessionSetRemoteMemberClockRate(&c->rtpSession.rtcp, ssrc, clockRate) : ZET_FALSE;
}

// Replaces the encoder side of the name's entry and leaves its decoder side alone. A null type
// makes later encoder lookups for the name fail as if none were registered.
ZetBool ZetClientMediaSessionSetEncoderPlugIn(ZetClientMediaSession *session, const char *mimeName,
                                              const ZetEncoderPlugInType *type, uintptr_t arg) {
    ZetMutexGuard guard(&session->tableLock);
    ZetClientPlugInEntry *entry = FindOrAddEntry(session, mimeName);
    if (entry == nullptr)
        return ZET_FALSE;
    entry->encoderType = type;
    entry->encoderArg = arg;
    return ZET_TRUE;
}

ZetBool ZetClientMediaSessionSetDecoderPlugIn(ZetClientMediaSession *session, const char *mimeName,
                                              const ZetDecoderPlugInType *type, uintptr_t arg) {
    ZetMutexGuard guard(&session->tableLock);
    ZetClientPlugInEntry *entry = FindOrAddEntry(session, mimeName);
    if (entry == nullptr)
        return ZET_FALSE;
    entry->decoderType = type;
    entry->decoderArg = arg;
    return ZET_TRUE;
}

// Needs no connection or payload type, unlike ZetClientMediaSessionGetEncoderPlugIn. The arg is
// written only when an encoder is found.
const ZetEncoderPlugInType *ZetClientMediaSessionGetEncoderPlugInByMimeType(ZetClientMediaSession *session,
                                                                            const char *mimeName, uintptr_t *arg) {
    {
        ZetMutexGuard guard(&session->tableLock);
        for (const ZetClientPlugInEntry *e = session->plugIns.begin; e != session->plugIns.end; ++e) {
            if (!ZetStringEqualCStr(&e->mimeName, mimeName))
                continue;
            if (e->encoderType != nullptr) {
                *arg = e->encoderArg;
                return e->encoderType;
            }
            // Names are unique in the table, so an entry without an encoder ends the search.
            break;
        }
    }
    ZET_LOG_ERROR(ClientMediaSessionConnectionsCategory(), "No encoder plug-in registered for codec %s", mimeName);
    return nullptr;
}

// Looks in the far side's description, since a sender must use the payload types that the
// receiving end announced. Null until that description has been set.
const ZetEncoderPlugInType *ZetClientMediaSessionGetEncoderPlugIn(ZetClientMediaSession *session,
                                                                  ZetMediaType mediaType, uint32_t payloadType,
                                                                  ZetMedia *format, uintptr_t *arg) {
    return LookUp<ZetEncoderPlugInType>(session, mediaType, payloadType, true, format, arg);
}

// Looks in the local description, because incoming packets carry the payload types that this end
// offered.
const ZetDecoderPlugInType *ZetClientMediaSessionGetDecoderPlugIn(ZetClientMediaSession *session,
                                                                  ZetMediaType mediaType, uint32_t payloadType,
                                                                  ZetMedia *format, uintptr_t *arg) {
    return LookUp<ZetDecoderPlugInType>(session, mediaType, payloadType, false, format, arg);
}
