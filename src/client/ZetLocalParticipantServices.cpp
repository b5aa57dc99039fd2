// The local participant's services beside the call: features, application
// data, bandwidth and codec settings, media connections with their local
// candidates, the remote-participant lookups and source requests, and the
// requests to a conference. Each service that needs the call holds a busy unit (and
// a session reference) while it calls out, never the participant's lock.
#include <atomic>
#include <cctype>
#include <cstring>

#include "Signaling/Scip/ZetScipSession.h"
#include "client/ZetClient.h"
#include "client/ZetClientConference.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetLocalParticipantInternal.h"
#include "client/ZetRemoteParticipant.h"
#include "transport/ZetTransport.h"

namespace {

// The state mask that the helpers below pass when taking a unit. CONNECTED is 5, so the value is 1
// << 5 = 32, and no other state matches it.
constexpr uint32_t kConnected = ZetLocalParticipantStateBit(ZET_CALL_STATE_CONNECTED);

// The context is stored before the function, so a reader that sees the function sees its context.
std::atomic<ZetNetworkInterfaceEnumerateFunction> gEnumerate{nullptr};
// Passed back to the replacement function untouched; nothing here reads it or takes ownership of
// it.
std::atomic<void *> gEnumerateContext{nullptr};

// Fills `interfaces` through the replacement function when one is set, else from the system.
// ZET_FALSE from either source becomes false, which ends candidate building.
bool ReadInterfaces(ZetVector_ZetNetworkInterface *interfaces, ZetAllocator *allocator) {
    // The pointer is loaded once, so the function that was tested for null is the one called, even
    // if another thread resets it in between.
    if (ZetNetworkInterfaceEnumerateFunction enumerate = gEnumerate.load())
        return enumerate(gEnumerateContext.load(), interfaces, allocator) != ZET_FALSE;
    return ZetNetworkInterfaceGetInterfaces(interfaces, allocator) != ZET_FALSE;
}

// Whether text may go into a feature's name or version. Null is refused, while an empty text
// passes because the loop finds nothing to object to. "x.1+b" passes; "x 1" fails at the space.
bool FeatureText(const char *text) {
    if (text == nullptr)
        return false;
    // The cast matters because isalnum is undefined for negative char values. strchr would also
    // match a terminator, but the loop stops before handing it one.
    for (const char *c = text; *c != '\0'; ++c)
        if (!isalnum((unsigned char)*c) && strchr("_.+-", *c) == nullptr)
            return false;
    return true;
}

// A unit in CONNECTED and the session with a reference, or null (nothing held).
ZetScipSessionInterface *ConnectedSession(ZetLocalParticipant *p) {
    // The state test and the unit are one step, so a call that starts ending afterwards cannot run
    // its cleanup until this unit is left.
    if (!ZetLocalParticipantTakeUnit_(p, kConnected))
        return nullptr;
    ZetScipSessionInterface *session;
    {
        // The pointer is read and its reference added under one hold of the lock, so the session
        // cannot be swapped or released between the two.
        ZetMutexGuard guard(&p->lock);
        session = p->session;
        if (session != nullptr)
            ZetProtocolRefAddReference(session->reference);
    }
    // The guard's scope has closed by now. Leaving a unit changes the busy count, which that lock
    // protects, and may run the cleanup, so it must not happen while the lock is held.
    if (session == nullptr)
        ZetLocalParticipantLeaveUnit_(p);
    return session;
}

// A unit in CONNECTED with a conference, and the conference; null holds nothing.
ZetClientConference *ConnectedConference(ZetLocalParticipant *p) {
    // No reference is taken on the conference: the unit alone keeps it alive. Callers therefore
    // must not use the pointer after leaving the unit.
    if (!ZetLocalParticipantTakeUnit_(p, kConnected))
        return nullptr;
    ZetClientConference *conference;
    {
        ZetMutexGuard guard(&p->lock);
        conference = p->conference;
    }
    if (conference == nullptr)
        ZetLocalParticipantLeaveUnit_(p);
    return conference;
}

// The call's conference with a unit when source belongs to it; a source of an
// earlier call's conference is refused. Null holds nothing.
ZetClientConference *ConferenceOf(ZetLocalParticipant *p, const ZetRemoteSource *source) {
    ZetClientConference *conference = ConnectedConference(p);
    // Compares addresses only, so the conference of an earlier call is never dereferenced. On a
    // mismatch the unit taken by ConnectedConference is given back here, because the caller sees
    // null and will not leave it.
    if (conference != nullptr && source->impl->participant.impl->conference != conference) {
        ZetLocalParticipantLeaveUnit_(p);
        return nullptr;
    }
    return conference;
}

// Undoes ConnectedSession. The reference goes first and the unit last, since leaving the last unit
// of an ending call runs the cleanup on this thread.
void ReleaseSession(ZetLocalParticipant *p, ZetScipSessionInterface *session) {
    ZetProtocolRefRemoveReference(session->reference);
    ZetLocalParticipantLeaveUnit_(p);
}

// The peer of a point-to-point call in CONNECTED, kept by a unit the caller leaves; null holds nothing.
ZetRemoteParticipant *ConnectedPeer(ZetLocalParticipant *p) {
    // Same pattern as ConnectedConference: the unit, not a reference, keeps the peer valid. A
    // caller that wants to hand the peer out must take its own reference before leaving the unit.
    if (!ZetLocalParticipantTakeUnit_(p, kConnected))
        return nullptr;
    ZetRemoteParticipant *peer;
    {
        ZetMutexGuard guard(&p->lock);
        peer = p->peer;
    }
    if (peer == nullptr)
        ZetLocalParticipantLeaveUnit_(p);
    return peer;
}

// Copies the id under the source's own lock and drops that lock on return, so callers do not hold
// it while calling the session or the conference.
uint32_t SourceId(const ZetRemoteSource *source) {
    ZetMutexGuard guard(&source->impl->lock);
    return source->impl->source.id;
}

// A source of the call's peer: the only kind this participant routes without a conference.
bool IsPeerSource(const ZetRemoteSource *source) { return source->impl->participant.impl->conference == nullptr; }

// Completion callback for application data. The sender gets its answer from the send call's return
// value, so the later outcome is dropped.
void IgnoreSent(ZetScipSessionInterface *, void *, ZetBool) {}

// Local candidates on every interface for UDP, then TCP; false when none could be built.
bool BuildCandidates(ZetLocalParticipant *p, ZetVector_ZetTransportAddress *out) {
    // Both transports are looked up before the interface vector exists, so the early return has
    // nothing to destruct.
    ZetTransportManager *manager = ZetTransportManagerGetGlobal();
    ZetTransport *udp = ZetTransportManagerGetTransport(manager, "UDP");
    ZetTransport *tcp = ZetTransportManagerGetTransport(manager, "TCP");
    if (udp == nullptr || tcp == nullptr)
        return false;
    ZetVector_ZetNetworkInterface interfaces;
    ZetVector_ZetNetworkInterfaceConstructDefault(&interfaces, p->allocator);
    // The chain stops at the first failure, so UDP addresses may already be in `out` when false is
    // returned; the caller must not use them. An interface list that yields no address at all also
    // counts as failure.
    const bool built = ReadInterfaces(&interfaces, p->allocator) &&
                       ZetTransportAddressBuildVectorFromNetworkInterfaces(out, &interfaces, udp) &&
                       ZetTransportAddressBuildVectorFromNetworkInterfaces(out, &interfaces, tcp) &&
                       !ZetVector_ZetTransportAddressEmpty(out);
    ZetVector_ZetNetworkInterfaceDestruct(&interfaces);
    return built;
}

// Gives every component without addresses the local candidates; false when there are none.
bool FillComponents(ZetLocalParticipant *p, ZetConnection *connection) {
    ZetVector_ZetTransportAddress candidates;
    ZetVector_ZetTransportAddressConstructDefault(&candidates, p->allocator);
    // The candidates are built at the first component that needs them and reused after that. With
    // three components of which the second has addresses, the first builds the list, the second is
    // skipped and the third reuses it. If all have addresses, the interfaces are never read and
    // the result is true.
    bool built = false;
    bool filled = true;
    for (ZetComponent *c = connection->components.begin; c != connection->components.end && filled; ++c) {
        if (!ZetVector_ZetTransportAddressEmpty(&c->addresses))
            continue;
        if (!built && !BuildCandidates(p, &candidates)) {
            filled = false;
            break;
        }
        built = true;
        filled = ZetComponentSetAddresses(c, &candidates) != ZET_FALSE;
    }
    ZetVector_ZetTransportAddressDestruct(&candidates);
    return filled;
}

} // namespace

// The setting is global to the process, so it applies to every participant, from the next time
// candidates are built.
void ZetLocalParticipantSetEnumerateInterfaces(ZetNetworkInterfaceEnumerateFunction enumerate, void *context) {
    gEnumerateContext.store(context);
    gEnumerate.store(enumerate);
}

ZetBool ZetLocalParticipantAddFeature(ZetLocalParticipant *p, const char *name, const char *version) {
    if (!FeatureText(name) || !FeatureText(version))
        return ZET_FALSE;
    // The identity is built before the lock is taken, so the lock covers only the push. It is
    // destructed whether or not the push succeeded.
    ZetIdentity identity;
    if (ZetIdentityConstruct(&identity, name, version, p->allocator) == nullptr)
        return ZET_FALSE;
    ZetBool added;
    {
        ZetMutexGuard guard(&p->lock);
        added = ZetVector_ZetIdentityPushBack(&p->features, &identity);
    }
    ZetIdentityDestruct(&identity);
    return added;
}

ZetBool ZetLocalParticipantGetDataHandlerNames(ZetLocalParticipant *p, ZetVector_ZetString *names) {
    ZetMutexGuard guard(&p->lock);
    return ZetGenericDataHandlerTableGetNames(&p->dataHandlers, names);
}

uint32_t ZetLocalParticipantSendApplicationData(ZetLocalParticipant *p, const char *name, const char *content,
                                                ZetSizeT length) {
    // Null covers both a call that is not CONNECTED and one without a session; nothing is held
    // then, so returning at once is correct.
    ZetScipSessionInterface *session = ConnectedSession(p);
    if (session == nullptr)
        return 2;
    // Starts as "name not accepted" and is replaced only if the session is actually asked. 0 means
    // that the session took the data, not that the far side has received it.
    uint32_t result = 1;
    if (ZetLocalParticipantIsAcceptedName(p, name))
        result = session->operations->sendGenericCommandWithResult(session, name, content, length, IgnoreSent,
                                                                   nullptr)
                     ? 0
                     : 3;
    ReleaseSession(p, session);
    return result;
}

// Sends no capabilities, unlike the receive limit below: they carry the receive bandwidth, not the
// send limit.
void ZetLocalParticipantSetMaxSendBandwidth(ZetLocalParticipant *p, uint32_t bitRate) {
    ZetClientMediaSessionSetMaxSendBandwidth(&p->mediaSession, bitRate);
}

void ZetLocalParticipantSetMaxReceiveBandwidth(ZetLocalParticipant *p, uint32_t bitRate) {
    if (ZetClientMediaSessionGetMaxReceiveBandwidth(&p->mediaSession) == bitRate)
        return;
    // Stored before the capabilities go out, because they include this value.
    ZetClientMediaSessionSetMaxReceiveBandwidth(&p->mediaSession, bitRate);
    ZetLocalParticipantSendCapabilities(p);
}

void ZetLocalParticipantSetCodecs(ZetLocalParticipant *p, const ZetMediaType *types, const ZetVector_ZetMedia *lists,
                                  uint32_t count) {
    // types and lists are parallel arrays of `count` entries. If only types[0] has a connection,
    // lists[0] is applied and lists[1] is skipped without an error. The capabilities follow once,
    // after the loop, not once per type.
    for (uint32_t i = 0; i < count; ++i)
        if (ZetClientMediaSessionGetMediaConnection(&p->mediaSession, types[i]) != nullptr)
            ZetClientMediaSessionSetPayloadFormats(&p->mediaSession, types[i], &lists[i]);
    ZetLocalParticipantSendCapabilities(p);
}

ZetBool ZetLocalParticipantSetDecoderPlugIn(ZetLocalParticipant *p, const char *codec, const ZetDecoderPlugInType *type,
                                            uintptr_t arg) {
    const ZetBool set = ZetClientMediaSessionSetDecoderPlugIn(&p->mediaSession, codec, type, arg);
    ZetLocalParticipantSendCapabilities(p);
    return set;
}

uint32_t ZetLocalParticipantAddMediaConnection(ZetLocalParticipant *p, const ZetConnection *description) {
    if (description->profile != ZET_CONNECTION_PROFILE_AVPF)
        return 2;
    // The description is const and stays the caller's, while addresses, header extensions and
    // feedback offers have to be added, so all of that happens on a copy. Failing to copy shares
    // result 4 with a refusal by the media session.
    ZetConnection copy;
    if (ZetConnectionConstructCopy(&copy, description) == nullptr)
        return 4;
    uint32_t result = 0;
    // The order matters: the copy must have its addresses and offers before the media session gets
    // it. Result 3 stands for every failure of FillComponents, including a missing UDP or TCP
    // transport.
    if (!FillComponents(p, &copy)) {
        ZET_LOG_ERROR(gZetClientLogCategory, "No network interfaces found");
        result = 3;
    } else if (!ZetMediaConnectionAddExtensionHeaderCapabilities(&copy, p->allocator) ||
               !ZetMediaConnectionAddFeedbackCapabilities(&copy, p->allocator)) {
        result = 5;
    } else if (ZetClientMediaSessionAddMediaConnection(&p->mediaSession, &copy) == nullptr) {
        result = 4;
    }
    // Reached on every path after the copy was made, so each new failure case should set `result`
    // and fall through to here instead of returning.
    ZetConnectionDestruct(&copy);
    if (result == 0)
        ZetLocalParticipantSendCapabilities(p);
    return result;
}

ZetBool ZetLocalParticipantRemoveMediaConnection(ZetLocalParticipant *p, ZetMediaType type) {
    // When no connection of that type was removed, nothing changed, so no capabilities are sent.
    if (!ZetClientMediaSessionRemoveMediaConnection(&p->mediaSession, type))
        return ZET_FALSE;
    ZetLocalParticipantSendCapabilities(p);
    return ZET_TRUE;
}

void ZetLocalParticipantSetAbaThreshold(ZetLocalParticipant *p, uint32_t level) {
    ZetClientMediaSessionSetAbaThreshold(&p->mediaSession, level);
}

ZetBool ZetLocalParticipantGetRemoteParticipants(ZetLocalParticipant *p, ZetVector_ZetRemoteParticipant *out) {
    // A conference takes precedence; the peer is tried only when there is none. Each helper takes
    // and leaves its own unit, so the two attempts never hold units together.
    if (ZetClientConference *conference = ConnectedConference(p)) {
        const ZetBool added = ZetClientConferenceGetParticipants(conference, out);
        ZetLocalParticipantLeaveUnit_(p);
        return added;
    }
    // Null here means not CONNECTED or no peer. That counts as success with nothing appended, so
    // ZET_FALSE is left for a failure to append.
    ZetRemoteParticipant *peer = ConnectedPeer(p);
    if (peer == nullptr)
        return ZET_TRUE;
    const ZetBool added = ZetVector_ZetRemoteParticipantPushBack(out, peer);
    ZetLocalParticipantLeaveUnit_(p);
    return added;
}

ZetRemoteParticipant *ZetLocalParticipantFindRemoteParticipant(ZetLocalParticipant *p, ZetRemoteParticipant *out,
                                                               const ZetUri *uri) {
    if (ZetClientConference *conference = ConnectedConference(p)) {
        ZetRemoteParticipant *found = ZetClientConferenceFindParticipant(conference, out, uri);
        ZetLocalParticipantLeaveUnit_(p);
        return found;
    }
    ZetRemoteParticipant *peer = ConnectedPeer(p);
    if (peer == nullptr)
        return nullptr;
    ZetRemoteParticipant *found = nullptr;
    // The result is constructed while the unit still keeps the peer alive; leaving the unit first
    // could let the cleanup release it. When the URI differs, `out` is left unconstructed.
    if (ZetUriEqual(&peer->impl->uri, uri))
        found = ZetRemoteParticipantConstructFromImpl(out, peer->impl);
    ZetLocalParticipantLeaveUnit_(p);
    return found;
}

ZetBool ZetLocalParticipantShowRemoteSource(ZetLocalParticipant *p, const ZetRemoteSource *source,
                                            const ZetShowParams *params) {
    // The source's own participant decides the route: with a conference the request goes through
    // that conference, otherwise straight over the call's session by source id.
    if (!IsPeerSource(source)) {
        ZetClientConference *conference = ConferenceOf(p, source);
        if (conference == nullptr)
            return ZET_FALSE;
        const ZetBool shown = ZetClientConferenceShowSource(conference, source, params);
        ZetLocalParticipantLeaveUnit_(p);
        return shown;
    }
    ZetScipSessionInterface *session = ConnectedSession(p);
    if (session == nullptr)
        return ZET_FALSE;
    const ZetBool shown = session->operations->showSource(session, SourceId(source), params);
    ReleaseSession(p, session);
    return shown;
}

ZetBool ZetLocalParticipantSelectRemoteSource(ZetLocalParticipant *p, const ZetRemoteSource *source) {
    // Selection is a conference's: a point-to-point peer sends what it is shown.
    if (IsPeerSource(source))
        return ZET_FALSE;
    ZetClientConference *conference = ConferenceOf(p, source);
    if (conference == nullptr)
        return ZET_FALSE;
    const ZetBool selected = ZetClientConferenceSelectSource(conference, source);
    ZetLocalParticipantLeaveUnit_(p);
    return selected;
}

ZetBool ZetLocalParticipantHideRemoteSource(ZetLocalParticipant *p, const ZetRemoteSource *source) {
    // Read up front because both routes need the id to release the decoder.
    const uint32_t id = SourceId(source);
    if (!IsPeerSource(source)) {
        ZetClientConference *conference = ConferenceOf(p, source);
        if (conference == nullptr)
            return ZET_FALSE;
        // Comes after the ConferenceOf check, so a source refused there does not cost the current
        // call a decoder.
        ZetClientMediaSessionReleaseRemoteDecoder(&p->mediaSession, id);
        const ZetBool hidden = ZetClientConferenceHideSource(conference, source);
        ZetLocalParticipantLeaveUnit_(p);
        return hidden;
    }
    ZetClientMediaSessionReleaseRemoteDecoder(&p->mediaSession, id);
    ZetScipSessionInterface *session = ConnectedSession(p);
    if (session == nullptr)
        return ZET_FALSE;
    const ZetBool hidden = session->operations->hideSource(session, id);
    ReleaseSession(p, session);
    return hidden;
}

uint32_t ZetLocalParticipantSendGenericData(ZetLocalParticipant *p, const ZetRemoteParticipant *target,
                                            const char *name, const char *content) {
    ZetClientConference *conference = ConnectedConference(p);
    if (conference == nullptr)
        return 2;
    // Both strings are constructed before anything can fail, so the two destructs below are valid
    // on every path, even when `destination` was never written.
    ZetString sender, destination;
    ZetStringConstructDefault(&sender, p->allocator);
    ZetStringConstructDefault(&destination, p->allocator);
    uint32_t result = 3;
    // Each step runs only if the one before succeeded, and any failure leaves result 3, including
    // a URI that could not be turned into text. A null target skips the second conversion and
    // passes a null destination, which addresses everyone; null content is sent as an empty text.
    if (ZetUriToString(p->localUri, &sender) != nullptr &&
        (target == nullptr || ZetUriToString(&target->impl->uri, &destination) != nullptr) &&
        ZetClientConferenceSendGenericData(conference, ZetStringCStr(&sender),
                                           target != nullptr ? ZetStringCStr(&destination) : nullptr, name,
                                           content != nullptr ? content : ""))
        result = 0;
    ZetStringDestruct(&destination);
    ZetStringDestruct(&sender);
    ZetLocalParticipantLeaveUnit_(p);
    return result;
}

// Without a conference the count is dropped, not kept for a later call, so the application has to
// set it again once connected. The next two setters behave the same way.
void ZetLocalParticipantSetNumSelected(ZetLocalParticipant *p, uint32_t count) {
    if (ZetClientConference *conference = ConnectedConference(p)) {
        ZetClientConferenceSetNumSelected(conference, count);
        ZetLocalParticipantLeaveUnit_(p);
    }
}

void ZetLocalParticipantSetSelfViewLoopbackPolicy(ZetLocalParticipant *p, uint32_t policy) {
    if (ZetClientConference *conference = ConnectedConference(p)) {
        ZetClientConferenceSetSelfViewLoopbackPolicy(conference, policy);
        ZetLocalParticipantLeaveUnit_(p);
    }
}

// Goes to the conference only. The media session's own limit is set by
// ZetLocalParticipantSetMaxReceiveBandwidth and is not touched here.
void ZetLocalParticipantSetReceiveBandwidth(ZetLocalParticipant *p, uint32_t bitRate) {
    if (ZetClientConference *conference = ConnectedConference(p)) {
        ZetClientConferenceSetReceiveBandwidth(conference, bitRate);
        ZetLocalParticipantLeaveUnit_(p);
    }
}

ZetBool ZetLocalParticipantSetShowParameters(ZetLocalParticipant *p, const uint32_t *ids, const ZetBool *onFlags,
                                             ZetBool defaultOn, const ZetShowParams *params, ZetSizeT count,
                                             ZetBool markOthersOff) {
    ZetClientConference *conference = ConnectedConference(p);
    if (conference == nullptr)
        return ZET_FALSE;
    // The arrays are handed on without being read or checked here, and the unit is held until the
    // conference has returned.
    const ZetBool sent =
        ZetClientConferenceSetShowParameters(conference, ids, onFlags, defaultOn, params, count, markOthersOff);
    ZetLocalParticipantLeaveUnit_(p);
    return sent;
}

ZetBool ZetLocalParticipantSetAudioReceiveMode(ZetLocalParticipant *p, uint32_t mode) {
    ZetClientConference *conference = ConnectedConference(p);
    if (conference == nullptr)
        return ZET_FALSE;
    const ZetBool sent = ZetClientConferenceSetAudioReceiveMode(conference, mode);
    ZetLocalParticipantLeaveUnit_(p);
    return sent;
}

// Without a conference the buffer is not written at all, not even a terminator, so callers must
// check the result before reading it.
ZetBool ZetLocalParticipantGetConferenceName(ZetLocalParticipant *p, char *buffer, ZetSizeT size) {
    ZetClientConference *conference = ConnectedConference(p);
    if (conference == nullptr)
        return ZET_FALSE;
    const ZetBool copied = ZetClientConferenceGetName(conference, buffer, size);
    ZetLocalParticipantLeaveUnit_(p);
    return copied;
}
