// Building a call's participant, and the translation of its call events.
#include "appframework/ZetAppParticipant.h"

#include <cstring>

#include "Os/ZetAllocator.h"
#include "Os/ZetMemory.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppRenderer.h"
#include "plugins/ZetH264SvcDecoderPlugIn.h"
#include "plugins/ZetH264SvcEncoderPlugIn.h"
#include "plugins/ZetPcmuPlugIn.h"

namespace {

// Steps of the construction that teardown undoes, in the order they are built.
enum Stage : int {
    // The order of the values matters: Teardown compares with >=, so reaching a stage implies all
    // those before it. A new step belongs at the place where it is built.
    kNothing,
    kStack,
    kFormats,
    kLocalParticipant,
    kStatistics,
    kStarted,
    // The last stage, and so the one ZetAppParticipantDestruct passes for a finished participant.
    kAes,
};

struct AppParticipantFormat {
    uint32_t payloadType;
    const char *name;
    uint32_t clockRate;
    int32_t binding; // both RED blocks, or -1
};

// Serves both the video and the application connection.
constexpr AppParticipantFormat kVideoFormats[] = {{96, "H264-SVC", 90000, -1}};
// Each RED entry is bound to the SPEEX entry of the same clock rate: 96 at 32000 points to 99, 97
// at 16000 to 100 and 98 at 8000 to 101. Payload type 0 is RTP's fixed number for PCMU. The 96 of
// the video list does not clash, because the lists go to separate connections.
constexpr AppParticipantFormat kAudioFormats[] = {
    {96, "RED", 32000, 99},    {97, "RED", 16000, 100},   {98, "RED", 8000, 101}, {99, "SPEEX", 32000, -1},
    {100, "SPEEX", 16000, -1}, {101, "SPEEX", 8000, -1},  {0, "PCMU", 8000, -1},
};

// Gives null both for a null handle and for one whose participant has been destructed. Functions
// that dereference the handle directly need a live participant instead.
ZetAppParticipant *From(ZetAppParticipantHandle *handle) { return handle != nullptr ? *handle : nullptr; }

// Appends one mono format per table entry. On failure the formats already added stay in the list,
// and the caller's teardown destructs them with it.
ZetBool BuildFormats(ZetVector_ZetMedia *list, const AppParticipantFormat *formats, size_t count,
                     ZetAllocator *allocator) {
    for (size_t i = 0; i < count; ++i) {
        ZetMedia media;
        if (ZetMediaConstruct(&media, formats[i].payloadType, formats[i].name, allocator) == nullptr)
            return ZET_FALSE;
        media.clockRate = formats[i].clockRate;
        media.channels = 1;
        bool ok = true;
        // A RED packet here carries two blocks, so the same payload type is pushed twice: RED 96
        // gets the bindings 99 and 99.
        if (formats[i].binding >= 0) {
            const ZetInt binding = formats[i].binding;
            ok = ZetVector_ZetIntPushBack(&media.bindings, &binding) &&
                 ZetVector_ZetIntPushBack(&media.bindings, &binding);
            media.bindingsPresent = ZET_TRUE;
        }
        // A successful push takes over the contents of media, which is why it is destructed only
        // on the failure path.
        ok = ok && ZetVector_ZetMediaPushBackTaken(list, &media);
        if (!ok) {
            ZetMediaDestruct(&media);
            return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}

// Builds a connection with its RTP and RTCP components and adds it to the participant. The local
// connection and each constructed component are destructed on success and failure alike.
ZetBool AddConnection(ZetAppParticipant *p, uint32_t id, ZetMediaType type, const ZetVector_ZetMedia *formats,
                      const ZetVector_ZetTransportAddress *mediaAddresses, bool secured, ZetAllocator *allocator) {
    ZetConnection connection;
    if (ZetConnectionConstruct(&connection, id, type, ZET_CONNECTION_PROFILE_AVPF, allocator) == nullptr)
        return ZET_FALSE;
    bool ok = ZetConnectionSetReceiveMedia(&connection, formats) != ZET_FALSE;
    for (const uint32_t componentType : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
        if (!ok)
            break;
        ZetComponent component;
        if (ZetComponentConstruct(&component, componentType, mediaAddresses, allocator) == nullptr) {
            ok = false;
            break;
        }
        // AES in counter mode with a 128-bit key, and HMAC-SHA-1 with a 160-bit key and an 80-bit
        // tag, are the default SRTP transforms. Without a factory the components get neither.
        if (secured)
            ok = ZetComponentSetEncryption(&component, "AES", "CM", 128) &&
                 ZetComponentSetAuthentication(&component, "SHA-1", "HMAC", 160, 80);
        ok = ok && ZetConnectionAddComponent(&connection, &component);
        // Reached even when a setting or the add failed, so the component does not leak; the loop
        // then ends at its check of ok.
        ZetComponentDestruct(&component);
    }
    // Zero is the success value here, unlike the ZetBool calls above.
    ok = ok && ZetLocalParticipantAddMediaConnection(&p->localParticipant, &connection) == 0;
    ZetConnectionDestruct(&connection);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// Answers a call only from the expected router, then reports it through joinAck just as Connected
// does for an outgoing call. While no router is set, each incoming call is refused.
void IncomingCall(ZetLocalParticipant *lp, ZetLocalParticipantCallRecord *call, ZetBool routerSelection,
                  void *userData) {
    // The user data is the handle and not the participant, because the application's callbacks are
    // given the handle.
    auto *handle = static_cast<ZetAppParticipantHandle *>(userData);
    ZetAppParticipant *p = *handle;
    // Only the router named for this call may pull camera and microphone into it.
    if (p->expectedRouter == nullptr || !ZetUriEqual(&call->remoteUri, p->expectedRouter)) {
        ZET_LOG_INFO(gZetAppFrameworkLogCategory, "Refusing a call from an unexpected caller");
        ZetLocalParticipantRejectCall(lp);
        return;
    }
    // When answering fails, joinAck is not called, so the application is not told of a join that
    // did not happen.
    if (!ZetLocalParticipantAnswerCall(lp, call))
        return;
    ZetLocalParticipantSetMaxReceiveBandwidth(lp, 0);
    ZetAppRendererSetRouterSelection(static_cast<ZetAppRenderer *>(lp->rendererContext), routerSelection);
    if (p->joinAck != nullptr)
        p->joinAck(handle, p->userData);
}

// The counterpart of IncomingCall for a call this side placed. There is no router check, since the
// application chose the destination in ZetAppParticipantJoin.
void Connected(ZetLocalParticipant *lp, ZetBool routerSelection, void *userData) {
    auto *handle = static_cast<ZetAppParticipantHandle *>(userData);
    ZetAppParticipant *p = *handle;
    ZetAppRendererSetRouterSelection(static_cast<ZetAppRenderer *>(lp->rendererContext), routerSelection);
    ZetLocalParticipantSetMaxReceiveBandwidth(lp, 0);
    if (p->joinAck != nullptr)
        p->joinAck(handle, p->userData);
}

// Sorts the end reasons into three callbacks: reason 0 confirms a leave, one group reports a
// failed join and another a disconnect by the remote side. Other values, such as 8, are dropped
// without a callback.
void CallEnded(ZetLocalParticipant *lp, uint32_t, uint32_t reason, void *userData) {
    auto *handle = static_cast<ZetAppParticipantHandle *>(userData);
    ZetAppParticipant *p = *handle;
    switch (reason) {
    case 0:
        if (p->leaveAck != nullptr)
            p->leaveAck(handle, p->userData);
        break;
    case 1:
    case 3:
    case 4:
    case 6:
    case 7:
        if (p->joinNAck != nullptr)
            p->joinNAck(handle, p->userData);
        break;
    case 2:
    case 5:
    case 9:
        // The renderer is told before the application. For a leave, ZetAppParticipantLeave has
        // already done this, so reason 0 needs no such call.
        ZetAppRendererOnReceiveBandwidthChange(static_cast<ZetAppRenderer *>(lp->rendererContext));
        if (p->remoteDisconnect != nullptr)
            p->remoteDisconnect(handle, reason == 5 ? 0 : 1, p->userData);
        break;
    default:
        break;
    }
}

void Status(ZetLocalParticipant *, uint32_t value, void *userData) {
    auto *handle = static_cast<ZetAppParticipantHandle *>(userData);
    ZetAppParticipant *p = *handle;
    if (p->status != nullptr)
        p->status(handle, value, p->userData);
}

void ConferenceJoined(ZetLocalParticipant *lp, void *) {
    ZetAppRendererOnJoined_(static_cast<ZetAppRenderer *>(lp->rendererContext));
}

// Audio goes out as the widest RED the flag allows; other media state no preference.
uint32_t ChooseCodec(ZetLocalParticipant *, ZetLocalSource *source, const ZetVector_ZetMedia *codecs,
                     void *userData) {
    // Returning the list's size, an index past its end, stands for no preference. It is also the
    // result when no RED format qualifies.
    const auto count = static_cast<uint32_t>(ZetVector_ZetMediaSize(codecs));
    if (source == nullptr || source->impl == nullptr || source->impl->description.type != ZET_MEDIA_TYPE_AUDIO)
        return count;
    const ZetAppParticipant *p = *static_cast<ZetAppParticipantHandle *>(userData);
    // Only the exact value 1 narrows the audio; any other value leaves the ceiling at 32000.
    const uint32_t ceiling = p->narrowAudio == 1 ? 16000 : 32000;
    uint32_t chosen = count;
    uint32_t best = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ZetMedia *m = ZetVector_ZetMediaAt(codecs, i);
        // With RED at 32000, 16000 and 8000 in that order, the normal ceiling picks index 0. With
        // narrow audio, index 0 is skipped, index 1 is taken, and index 2 loses because 8000 is
        // not above 16000. On equal rates the earlier entry stays.
        if (std::strcmp(ZetStringCStr(&m->name), "RED") == 0 && m->channels == 1 && m->clockRate <= ceiling &&
            (chosen == count || m->clockRate > best)) {
            chosen = i;
            best = m->clockRate;
        }
    }
    return chosen;
}

// Undoes the construction in reverse from the stage reached, then frees the record. It serves both
// a failed construction and the final destruct. The caller must clear its handle afterwards,
// because p is gone.
void Teardown(ZetAppParticipant *p, int stage) {
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    if (stage >= kAes && p->aes != nullptr) {
        ZetAudioAESDestruct(p->aes);
        ZetAllocatorDeallocate(allocator, p->aes, sizeof(ZetAudioAES));
    }
    // The stack is stopped before the participant goes, so that signaling does not reach a
    // destructed one, but it is destructed only later, since the participant was built on its
    // interface.
    if (stage >= kStarted)
        ZetScipSignalingStackStop(&p->stack);
    // The statistics were constructed with the participant, so they go first.
    if (stage >= kStatistics)
        ZetStatisticsWindowDestruct(&p->statistics);
    if (stage >= kLocalParticipant)
        ZetLocalParticipantDestruct(&p->localParticipant);
    if (stage >= kFormats) {
        ZetVector_ZetMediaDestruct(&p->audioFormats);
        ZetVector_ZetMediaDestruct(&p->videoFormats);
    }
    if (stage >= kStack)
        ZetScipSignalingStackDestruct(&p->stack);
    // Not tied to a stage, because the router is set after construction. In a failed construction
    // it is still null from the initial clearing.
    if (p->expectedRouter != nullptr) {
        ZetUriDestruct(p->expectedRouter);
        ZetAllocatorDeallocate(allocator, p->expectedRouter, sizeof(ZetUri));
    }
    ZetAllocatorDeallocate(allocator, p, sizeof(ZetAppParticipant));
}

} // namespace

// Builds the participant step by step and returns the handle, or null with the handle cleared. The
// framework must be up, and must stay up as long as the participant, whose timers belong to the
// framework's loop.
ZetAppParticipantHandle *ZetAppParticipantConstructEx(ZetAppParticipantHandle *handle, const char *displayName,
                                                      const ZetUri *localUri,
                                                      const ZetVector_ZetTransportAddress *signalingAddresses,
                                                      const ZetVector_ZetTransportAddress *mediaAddresses,
                                                      ZetBool useIce, const char *stunServer, uint32_t narrowAudio,
                                                      ZetBool precedenceSet, const ZetAppPrecedence *precedence,
                                                      struct SrtpFactory *srtpFactory, void *userData) {
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    ZetSocketTimerLoop *loop = ZetAppGetSocketTimerLoop();
    *handle = nullptr;
    if (loop == nullptr || (precedenceSet && precedence == nullptr))
        return nullptr;
    auto *p = static_cast<ZetAppParticipant *>(ZetAllocatorAllocate(allocator, sizeof(ZetAppParticipant)));
    if (p == nullptr)
        return nullptr;
    // Teardown and the event handlers test pointers for null, so the unset callbacks, router and
    // aes must start as zero.
    std::memset(static_cast<void *>(p), 0, sizeof(*p));
    // The handle is filled before the parts are built, because the participant's callbacks find p
    // through it.
    p->handle = handle;
    *handle = p;
    ZetTimerManager *timers = ZetSocketTimerLoopGetTimerManager(loop);

    int stage = kNothing;
    // Captures stage by reference, so each failure is undone from the stage reached at that
    // moment. Advance stage only after its step has succeeded.
    auto fail = [&]() -> ZetAppParticipantHandle * {
        Teardown(p, stage);
        *handle = nullptr;
        return nullptr;
    };

    if (ZetScipSignalingStackConstruct(&p->stack, timers, allocator) == nullptr)
        return fail();
    stage = kStack;
    if (precedenceSet)
        ZetScipSignalingStackSetPrecedence(&p->stack, precedence->signaling);
    // A null list is allowed and means no listeners.
    const size_t listeners = signalingAddresses != nullptr ? ZetVector_ZetTransportAddressSize(signalingAddresses) : 0;
    for (size_t i = 0; i < listeners; ++i) {
        const ZetTransportAddress *address = ZetVector_ZetTransportAddressAt(signalingAddresses, i);
        if (!ZetScipSignalingStackAddListener(&p->stack, localUri, address))
            return fail();
    }

    ZetVector_ZetMediaConstructDefault(&p->videoFormats, allocator);
    ZetVector_ZetMediaConstructDefault(&p->audioFormats, allocator);
    // Set before the lists are filled, so that a list left half full by a failed BuildFormats is
    // still destructed.
    stage = kFormats;
    if (!BuildFormats(&p->videoFormats, kVideoFormats, ZET_COUNTOF(kVideoFormats), allocator) ||
        !BuildFormats(&p->audioFormats, kAudioFormats, ZET_COUNTOF(kAudioFormats), allocator))
        return fail();

    uint32_t status = 0;
    ZetScipSignalingInterface *signaling = ZetScipSignalingStackGetSignalingInterface(&p->stack);
    // The handle given here comes back as userData in the call events below.
    if (ZetLocalParticipantConstruct(&p->localParticipant, displayName, signaling, localUri, useIce, stunServer, timers, srtpFactory, handle, allocator,
                                     &status) == nullptr)
        return fail();
    stage = kLocalParticipant;
    if (!ZetLocalParticipantAddFeature(&p->localParticipant, "Norvu_AppFramework", "2.0"))
        return fail();

    if (precedenceSet) {
        const struct {
            int32_t value;
            ZetMediaType type;
        } types[] = {{precedence->audio, ZET_MEDIA_TYPE_AUDIO},
                     {precedence->video, ZET_MEDIA_TYPE_VIDEO},
                     {precedence->application, ZET_MEDIA_TYPE_APPLICATION},
                     {precedence->message, ZET_MEDIA_TYPE_MESSAGE},
                     {precedence->text, ZET_MEDIA_TYPE_TEXT}};
        // A value outside 0 to 63 leaves that media type's limits untouched, so -1 can be used to
        // skip a type.
        for (const auto &t : types)
            if (t.value >= 0 && t.value <= 63)
                ZetClientMediaSessionSetMediaTypeLimits(&p->localParticipant.mediaSession, t.type, t.value, t.value,
                                                        t.value, -1);
    }

    p->userData = userData;
    p->narrowAudio = narrowAudio;

    // The presence of a factory alone decides whether the connections ask for encryption and
    // authentication.
    const bool secured = srtpFactory != nullptr;
    // Application sharing uses the video format list, as shares are sent as H264-SVC too.
    if (!AddConnection(p, 1, ZET_MEDIA_TYPE_VIDEO, &p->videoFormats, mediaAddresses, secured, allocator) ||
        !AddConnection(p, 2, ZET_MEDIA_TYPE_AUDIO, &p->audioFormats, mediaAddresses, secured, allocator) ||
        !AddConnection(p, 3, ZET_MEDIA_TYPE_APPLICATION, &p->videoFormats, mediaAddresses, secured, allocator))
        return fail();

    // Installed before the stack starts, so that the first call event already finds them.
    ZetLocalParticipantCallbacks *callbacks = &p->localParticipant.callbacks;
    callbacks->incomingCall = IncomingCall;
    callbacks->connected = Connected;
    callbacks->callEnded = CallEnded;
    callbacks->conferenceJoined = ConferenceJoined;
    callbacks->status = Status;
    callbacks->chooseCodec = ChooseCodec;

    ZetClientMediaSession *session = &p->localParticipant.mediaSession;
    // The names must match those in the format tables. RED and SPEEX get no plug-in here; one can
    // be given through the plug-in setters below.
    if (!ZetClientMediaSessionSetEncoderPlugIn(session, "H264-SVC", ZetH264SvcEncoderPlugInGetType(), 0) ||
        !ZetLocalParticipantSetDecoderPlugIn(&p->localParticipant, "H264-SVC", ZetH264SvcDecoderPlugInGetType(), 0) ||
        !ZetClientMediaSessionSetEncoderPlugIn(session, "PCMU", ZetPcmuEncoderPlugInGetType(), 0) ||
        !ZetLocalParticipantSetDecoderPlugIn(&p->localParticipant, "PCMU", ZetPcmuDecoderPlugInGetType(), 0))
        return fail();

    if (ZetStatisticsWindowConstruct(&p->statistics, &p->localParticipant, allocator) == nullptr)
        return fail();
    stage = kStatistics;
    // Started only after formats, connections and callbacks are in place, as calls can arrive from
    // here on. No router is expected yet, so they are refused until
    // ZetAppParticipantSetExpectedRouter names one.
    if (!ZetScipSignalingStackStart(&p->stack))
        return fail();
    stage = kStarted;

    p->aes = static_cast<ZetAudioAES *>(ZetAllocatorAllocate(allocator, sizeof(ZetAudioAES)));
    if (p->aes == nullptr)
        return fail();
    if (ZetAudioAESConstruct(p->aes, 1280, 32000, 1600, allocator) == nullptr) {
        // Freed here because the stage is still kStarted, at which Teardown leaves aes alone.
        ZetAllocatorDeallocate(allocator, p->aes, sizeof(ZetAudioAES));
        p->aes = nullptr;
        return fail();
    }
    stage = kAes;
    ZetAudioAesSetAesOff(p->aes);
    return handle;
}

// The cleared handle makes a second call do nothing. The handle variable itself belongs to the
// caller and is not freed.
void ZetAppParticipantDestruct(ZetAppParticipantHandle *handle) {
    ZetAppParticipant *p = From(handle);
    if (p == nullptr)
        return;
    Teardown(p, kAes);
    *handle = nullptr;
}

// The result points into the participant's own record and is valid only until
// ZetAppParticipantDestruct.
ZetLocalParticipant *ZetAppParticipantGetLocalParticipant(ZetAppParticipantHandle *handle) {
    ZetAppParticipant *p = From(handle);
    return p != nullptr ? &p->localParticipant : nullptr;
}

// Needs a live participant: unlike the getters, it does not check the handle.
ZetBool ZetAppParticipantSetEncoderPlugIn(ZetAppParticipantHandle *handle, const char *name,
                                          const ZetEncoderPlugInType *type, uintptr_t arg) {
    return ZetClientMediaSessionSetEncoderPlugIn(&(*handle)->localParticipant.mediaSession, name, type, arg);
}

ZetBool ZetAppParticipantSetDecoderPlugIn(ZetAppParticipantHandle *handle, const char *name,
                                          const ZetDecoderPlugInType *type, uintptr_t arg) {
    return ZetLocalParticipantSetDecoderPlugIn(&(*handle)->localParticipant, name, type, arg);
}

// A null callback removes the current one, since the event handlers test before calling. Events
// are not kept for later, so set the callbacks before joining.
void ZetAppParticipantSetJoinAckCallback(ZetAppParticipantHandle *handle, ZetAppParticipantCallback callback) {
    (*handle)->joinAck = callback;
}

void ZetAppParticipantSetJoinNAckCallback(ZetAppParticipantHandle *handle, ZetAppParticipantCallback callback) {
    (*handle)->joinNAck = callback;
}

void ZetAppParticipantSetRemoteDisconnectCallback(ZetAppParticipantHandle *handle,
                                                  ZetAppParticipantDisconnectCallback callback) {
    (*handle)->remoteDisconnect = callback;
}

void ZetAppParticipantSetLeaveAckCallback(ZetAppParticipantHandle *handle, ZetAppParticipantCallback callback) {
    (*handle)->leaveAck = callback;
}

void ZetAppParticipantSetStatusCallback(ZetAppParticipantHandle *handle, ZetAppParticipantStatusCallback callback) {
    (*handle)->status = callback;
}

// Replaces the router whose incoming call will be answered with a copy of the given one; null just
// clears it. The old one goes first, so if the copy fails none is set and incoming calls are
// refused.
ZetBool ZetAppParticipantSetExpectedRouter(ZetAppParticipantHandle *handle, const ZetUri *router) {
    ZetAppParticipant *p = *handle;
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    if (p->expectedRouter != nullptr) {
        ZetUriDestruct(p->expectedRouter);
        ZetAllocatorDeallocate(allocator, p->expectedRouter, sizeof(ZetUri));
        p->expectedRouter = nullptr;
    }
    if (router == nullptr)
        return ZET_TRUE;
    auto *copy = static_cast<ZetUri *>(ZetAllocatorAllocate(allocator, sizeof(ZetUri)));
    if (copy == nullptr)
        return ZET_FALSE;
    if (ZetUriConstructCopy(copy, router) == nullptr) {
        ZetAllocatorDeallocate(allocator, copy, sizeof(ZetUri));
        return ZET_FALSE;
    }
    p->expectedRouter = copy;
    return ZET_TRUE;
}

// True means only that the call was sent. The outcome comes later through joinAck or joinNAck.
ZetBool ZetAppParticipantJoin(ZetAppParticipantHandle *handle, const ZetUri *router) {
    return ZetLocalParticipantCall(&(*handle)->localParticipant, router) == ZET_CALL_SENT ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetAppParticipantLeave(ZetAppParticipantHandle *handle) {
    ZetLocalParticipant *lp = &(*handle)->localParticipant;
    // The renderer is told before the hang-up, while the call is still there; CallEnded does not
    // tell it for reason 0.
    ZetAppRendererOnReceiveBandwidthChange(static_cast<ZetAppRenderer *>(lp->rendererContext));
    return ZetLocalParticipantHangUp(lp);
}

// Null when the handle is null or its participant is gone. The functions below fetch the object
// through here on each call, so none of them keeps a pointer past the destruct.
ZetAudioAES *ZetAppParticipantGetAes(ZetAppParticipantHandle *handle) {
    ZetAppParticipant *p = From(handle);
    return p != nullptr ? p->aes : nullptr;
}

void ZetAppParticipantSetAesOn(ZetAppParticipantHandle *handle) {
    ZetAudioAesSetAesOn(ZetAppParticipantGetAes(handle));
}

void ZetAppParticipantSetAesOff(ZetAppParticipantHandle *handle) {
    ZetAudioAesSetAesOff(ZetAppParticipantGetAes(handle));
}

ZetBool ZetAppParticipantIsAesOn(ZetAppParticipantHandle *handle) {
    return ZetAudioAesIsAesOn(ZetAppParticipantGetAes(handle));
}

void ZetAppParticipantResetAes(ZetAppParticipantHandle *handle, int32_t reason) {
    ZetAudioAESReset(ZetAppParticipantGetAes(handle), reason);
}

int32_t ZetAppParticipantGetEchoCoupling(ZetAppParticipantHandle *handle) {
    return ZetAudioAesGetEchoCouplingDb(ZetAppParticipantGetAes(handle));
}
