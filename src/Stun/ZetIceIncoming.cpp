// The answering side of a media stream: the peer's Binding Requests are
// checked, answered (success or one of the error codes below) and turned into
// triggered checks, learning peer-reflexive remote candidates on the way;
// requests that come before checks start are queued and replayed. Runs in the
// host candidates' endpoint callbacks under the session's lock. The local
// password keys every answer and is never logged.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Stun/ZetIceChecksInternal.h"

namespace {

// kRoleNone is zero and is the default in CheckRequest, so a request without a readable role
// attribute skips the role conflict test altogether.
enum { kRoleNone = 0, kRoleControlling = 1, kRoleControlled = 2 };

// What an accepted request carries.
struct CheckRequest {
    // An owned copy of the attribute value, made while parsing. It is valid only while hasUsername
    // is set, which is what the destructor goes by.
    ZetDataBuffer username{};
    bool hasUsername = false;
    bool hasIntegrity = false;
    bool hasPriority = false;
    uint32_t priority = 0;
    bool useCandidate = false;
    int role = kRoleNone;
    // Meaningful only when role is not kRoleNone, since both are written together from the same
    // attribute.
    uint64_t tieBreaker = 0;
    ZetDataBuffer remoteFragment{}; // view into username
    // hasUsername covers both buffers: remoteFragment is filled only after a username has been
    // stored, so without one there is nothing to release. This lets each early return in parsing
    // and in the message handler go without cleanup of its own.
    ~CheckRequest() {
        if (hasUsername) {
            ZetDataBufferDestruct(&username);
            ZetDataBufferDestruct(&remoteFragment);
        }
    }
};

// Who the answers go to and the texts of their log lines.
struct Answering {
    // The pointers are borrowed for the length of one message callback; nothing here is released
    // by this struct, so it must not be kept after the handler returns.
    ZetIceMediaStream *stream;
    ZetIceLocalCandidate *candidate;
    ZetStunConnection *connection;
    const ZetStunMessage *request;
    // Stays an empty string when neither INFO nor DEBUG logging is on, so it may be printed at any
    // time but must not be used to identify the peer.
    char source[128];
    char transaction[48];
};

const ZetString *LocalPassword(const Answering &a) { return &a.stream->session->password; }

// Builds, signs and sends one error answer. A null reason means the default text for the code, and
// a null or empty key means the answer goes out without MESSAGE-INTEGRITY. The caller keeps
// ownership of extra and destroys it afterwards, as the 420 path does with its list. The result
// says whether the answer was sent, not whether the request was acceptable.
ZetBool SendErrorResponse(const Answering &a, uint16_t code, const char *reason, ZetStunAttribute *extra,
                          const ZetString *key) {
    ZetAllocator *allocator = a.stream->allocator;
    // Needed for the log line, which takes strlen of it; the attribute below gets the original
    // reason, null included.
    const char *text = reason != nullptr ? reason : ZetStunErrorGetDefaultReason(code);
    ZET_LOG_INFO(gZetIceLogCategory, "IceMediaStream %p, IceCandidate %p: rejecting message from %s with transaction ID "
                                     "%s: %d %.*s.",
                 (void *)a.stream, (void *)a.candidate, a.source, a.transaction, (int)code, (int)std::strlen(text),
                 text);
    ZetStunAttribute error;
    if (ZetStunAttributeConstructErrorCode(&error, code, reason, reason != nullptr ? std::strlen(reason) : 0,
                                           allocator) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Error constructing STUN error code attribute");
        return ZET_FALSE;
    }
    ZetStunMessage response;
    ZetBool ok = ZET_FALSE;
    if (ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_ERROR_RESPONSE, a.request, allocator) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Error constructing STUN error response");
    } else {
        // Each step runs only if the ones before it succeeded, so a half-built answer is never
        // sent. MESSAGE-INTEGRITY has to be the last attribute added here because its HMAC covers
        // what stands before it; an attribute appended later would not be protected.
        if (!ZetStunMessageAddAttribute(&response, &error))
            ZET_LOG_ERROR(gZetIceLogCategory, "Error adding error code to STUN error response");
        else if (extra != nullptr && !ZetStunMessageAddAttribute(&response, extra))
            ZET_LOG_ERROR(gZetIceLogCategory, "Error adding extra response attributes to STUN error response");
        else if (key != nullptr && ZetStringLength(key) > 0 &&
                 !ZetStunMessageAddMessageIntegrity(&response, ZetStringCStr(key), ZetStringLength(key), ZET_FALSE,
                                                    allocator))
            ZET_LOG_ERROR(gZetIceLogCategory, "Error adding MESSAGE-INTEGRITY attribute to STUN error response");
        else if (!(ok = ZetStunEndpointSendResponse(&a.candidate->endpoint, &response, a.connection, ZET_FALSE)))
            ZET_LOG_ERROR(gZetIceLogCategory, "Error sending STUN error response");
        // Reached whether or not the sending worked, but only when the response was constructed.
        // The error attribute is destroyed separately below because it exists on both branches.
        ZetStunMessageDestruct(&response);
    }
    ZetStunAttributeDestruct(&error);
    return ok;
}

// Returns false even when the error was sent, so that a parser step can end with "return
// Refuse(...)" and have its caller stop. A failure to send is only logged.
ZetBool Refuse(const Answering &a, uint16_t code, const char *reason) {
    SendErrorResponse(a, code, reason, nullptr, LocalPassword(a));
    return ZET_FALSE;
}

// Tells the peer the address its request was seen to come from. If the success answer can't be
// built, a 500 is tried instead and the result is false, so the caller takes no further action on
// the request.
ZetBool SendBindingResponse(const Answering &a, const ZetSocketAddress *source) {
    ZetAllocator *allocator = a.stream->allocator;
    const ZetString *key = LocalPassword(a);
    ZetStunMessage response;
    bool built = false;
    if (ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_SUCCESS_RESPONSE, a.request, allocator) != nullptr) {
        ZetStunAttribute mapped;
        // The transaction ID is needed because STUN masks an IPv6 address with the magic cookie
        // followed by that ID; it must therefore be the ID of the request being answered.
        if (ZetStunAttributeConstructXorMappedAddress(&mapped, source, &a.request->transactionId, allocator) !=
            nullptr) {
            // The mapped address goes in before the integrity attribute so that the HMAC covers
            // it. With an empty local password the answer counts as built without a signature.
            built = ZetStunMessageAddAttribute(&response, &mapped) &&
                    (ZetStringLength(key) == 0 || ZetStunMessageAddMessageIntegrity(&response, ZetStringCStr(key),
                                                                                   ZetStringLength(key), ZET_FALSE,
                                                                                   allocator));
            ZetStunAttributeDestruct(&mapped);
        }
        // This destroys the response only if its construction succeeded and a later step failed.
        // When construction itself fails there is nothing to destroy, and both cases meet at the
        // 500 below.
        if (!built) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Error constructing STUN binding response");
            ZetStunMessageDestruct(&response);
        }
    }
    if (!built) {
        SendErrorResponse(a, 500, nullptr, nullptr, key);
        return ZET_FALSE;
    }
    const ZetBool sent = ZetStunEndpointSendResponse(&a.candidate->endpoint, &response, a.connection, ZET_FALSE);
    if (!sent)
        ZET_LOG_ERROR(gZetIceLogCategory, "Error sending STUN binding response");
    ZetStunMessageDestruct(&response);
    return sent;
}

// True when the request is accepted; a refusal has been answered (or, for another class, logged).
ZetBool ParseConnectivityCheckRequest(const Answering &a, const ZetDataBuffer *packet, CheckRequest *out) {
    ZetIceMediaStream *stream = a.stream;
    const ZetStunMessage *message = a.request;
    const uint16_t messageClass = ZetStunMessageGetClass(message);
    // Indications have already been dropped by the message handler, so what stops here is a
    // response class. It gets no answer, since answering a response could set two agents replying
    // to each other.
    if (messageClass != ZET_STUN_CLASS_REQUEST) {
        ZET_LOG_INFO(gZetIceLogCategory, "IceMediaStream %p, IceCandidate %p: message from %s with transaction ID %s "
                                         "is a %s, not a request: ignoring.",
                     (void *)stream, (void *)a.candidate, a.source, a.transaction, ZetStunMessageGetClassName(message));
        return ZET_FALSE;
    }
    if ((message->type & ZET_STUN_METHOD_MASK) != ZET_STUN_METHOD_BINDING)
        return Refuse(a, 400, "Unsupported request method");
    // Has to be destroyed on each way out after the loop: the memory failure, the 420 answer and
    // the normal path each do it once.
    ZetVector_ZetStunAttributeType unknown;
    ZetVector_ZetStunAttributeTypeConstructDefault(&unknown, stream->allocator);
    bool unsupported = false, memoryFailed = false;
    // The loop only collects; no answer is sent from inside it. The error code therefore depends
    // on the order of the checks below and not on the order in which the peer wrote its
    // attributes. A memory failure takes precedence over an unsupported attribute.
    for (const ZetStunAttribute &attribute : ZetIceItems(message->attributes)) {
        switch (attribute.type) {
        case ZET_STUN_ATTRIBUTE_USERNAME:
            // With repeated USERNAME attributes the last one counts. The earlier copy is released
            // first and the flag cleared, so that a failed copy leaves no stale buffer for the
            // destructor to free again.
            if (out->hasUsername) {
                ZetDataBufferDestruct(&out->username);
                ZetDataBufferDestruct(&out->remoteFragment);
                out->hasUsername = false;
            }
            if (ZetDataBufferConstructCopy(&out->username, &attribute.value) == nullptr)
                memoryFailed = true;
            else
                out->hasUsername = true;
            break;
        case ZET_STUN_ATTRIBUTE_MESSAGE_INTEGRITY:
            // Only the presence is noted here. The HMAC itself is checked further down, after the
            // username has been matched.
            out->hasIntegrity = true;
            break;
        case ZET_STUN_ATTRIBUTE_PRIORITY:
            if (out->hasPriority)
                ZET_LOG_INFO(gZetIceLogCategory, "IceMediaStream %p, IceCandidate %p: message from %s with transaction "
                                                 "ID %s has multiple PRIORITY attributes.",
                             (void *)stream, (void *)a.candidate, a.source, a.transaction);
            // A value that can't be read leaves hasPriority as it was, so a request whose only
            // PRIORITY is unreadable is refused with 400 like one that has none. Among several
            // readable ones the last wins.
            if (const uint32_t *priority = ZetStunAttributeGetPriority(&attribute)) {
                out->priority = *priority;
                out->hasPriority = true;
            }
            break;
        case ZET_STUN_ATTRIBUTE_USE_CANDIDATE:
            if (out->useCandidate)
                ZET_LOG_INFO(gZetIceLogCategory, "IceMediaStream %p, IceCandidate %p: message from %s with transaction "
                                                 "ID %s has multiple USE-CANDIDATE attributes.",
                             (void *)stream, (void *)a.candidate, a.source, a.transaction);
            out->useCandidate = true;
            break;
        case ZET_STUN_ATTRIBUTE_ICE_CONTROLLED:
        case ZET_STUN_ATTRIBUTE_ICE_CONTROLLING:
            if (out->role != kRoleNone)
                ZET_LOG_INFO(gZetIceLogCategory, "IceMediaStream %p, IceCandidate %p: message from %s with transaction "
                                                 "ID %s has multiple ICE role attributes.",
                             (void *)stream, (void *)a.candidate, a.source, a.transaction);
            // Role and tie-breaker are set together or not at all, so the conflict test never
            // compares a role with a tie-breaker from another attribute.
            if (const uint64_t *tieBreaker = ZetStunAttributeGetTieBreaker(&attribute)) {
                out->role = attribute.type == ZET_STUN_ATTRIBUTE_ICE_CONTROLLING ? kRoleControlling : kRoleControlled;
                out->tieBreaker = *tieBreaker;
            }
            break;
        default:
            if (!ZetVector_ZetStunAttributeTypePushBack(&unknown, &attribute.type))
                memoryFailed = true;
            // STUN splits attribute types at 0x8000: lower ones must be understood by the
            // receiver, higher ones may be ignored. An unknown 0x0030 thus leads to a 420 answer,
            // while an unknown 0x8030 lets the request go on.
            if (attribute.type < 0x8000) {
                ZET_LOG_INFO(gZetIceLogCategory, "IceMediaStream %p, IceCandidate %p: message from %s with transaction "
                                                 "ID %s has unknown attribute %04x.",
                             (void *)stream, (void *)a.candidate, a.source, a.transaction, (unsigned)attribute.type);
                unsupported = true;
            }
            break;
        }
    }
    if (memoryFailed) {
        ZetVector_ZetStunAttributeTypeDestruct(&unknown);
        return Refuse(a, 500, nullptr);
    }
    if (unsupported) {
        // The 420 answer carries the list of types, so it calls SendErrorResponse directly; Refuse
        // has no way to pass an extra attribute. The list is built from the vector, which is
        // destroyed only after the answer has gone.
        ZetStunAttribute list;
        if (ZetStunAttributeConstructUnknownAttributes(&list, &unknown, stream->allocator) == nullptr) {
            Refuse(a, 500, nullptr);
        } else {
            SendErrorResponse(a, 420, "Unsupported attributes", &list, LocalPassword(a));
            ZetStunAttributeDestruct(&list);
        }
        ZetVector_ZetStunAttributeTypeDestruct(&unknown);
        return ZET_FALSE;
    }
    ZetVector_ZetStunAttributeTypeDestruct(&unknown);
    if (!out->hasUsername)
        return Refuse(a, 401, "USERNAME required");
    const char *name = reinterpret_cast<const char *>(ZetDataBufferGetDataConst(&out->username));
    const ZetSizeT length = ZetDataBufferGetLength(&out->username);
    // The buffer is not treated as a C string, so the search is bounded by its length, and an
    // empty username skips memchr and is handled as one without a colon.
    const char *colon = length > 0 ? static_cast<const char *>(std::memchr(name, ':', length)) : nullptr;
    if (colon == nullptr) {
        ZetDataBufferConstructCopy(&out->remoteFragment, &out->username);
        return Refuse(a, 436, "USERNAME missing colon (not a ufrag pair)");
    }
    // The username is the receiver's fragment, a colon, then the sender's. For "abcd:wxyz" the
    // length is 9 and the colon is at 4, so localLength is 4 and the remote part starts at 5 with
    // 9 - 4 - 1 = 4 bytes. For "abcd:" the remote part has length 0.
    const ZetSizeT localLength = ZetSizeT(colon - name);
    // remoteFragment is first made a copy of the whole username and then narrowed to the part
    // after the colon. It refers to username, so the two must stay together until the request is
    // destroyed.
    if (ZetDataBufferConstructCopy(&out->remoteFragment, &out->username) == nullptr ||
        ZetDataBufferAssignRange(&out->remoteFragment, &out->username, localLength + 1, length - localLength - 1) ==
            nullptr)
        return Refuse(a, 500, nullptr);
    if (!ZetStringEqualCStrLen(&stream->session->usernameFragment, name, localLength))
        return Refuse(a, 436, "Incorrect local ufrag");
    // Before the remote description is known there is nothing to compare with, so the fragment
    // passes here and is kept with a queued request, to be compared when the queue is replayed.
    // Once the description is known, an empty remote fragment refuses every request.
    if (stream->remoteStateKnown &&
        (ZetStringLength(&stream->remoteUsernameFragment) == 0 ||
         !ZetStringEqualCStrLen(&stream->remoteUsernameFragment,
                                reinterpret_cast<const char *>(ZetDataBufferGetDataConst(&out->remoteFragment)),
                                ZetDataBufferGetLength(&out->remoteFragment))))
        return Refuse(a, 436, "Incorrect remote ufrag");
    if (!out->hasIntegrity)
        return Refuse(a, 401, "MESSAGE-INTEGRITY required");
    const ZetString *key = LocalPassword(a);
    // The raw packet is passed along with the parsed message because the HMAC is computed over the
    // bytes as received. Up to this point only the CheckRequest has been written, so a request
    // with a wrong key leaves the stream, its candidates and its role as they were.
    if (!ZetStunMessageCheckMessageIntegrity(message, packet, ZetStringCStr(key), ZetStringLength(key)))
        return Refuse(a, 431, nullptr);
    if (!out->hasPriority)
        return Refuse(a, 400, "Missing PRIORITY attribute");
    return ZET_TRUE;
}

// Keeps what a later replay needs: the local candidate, the source, the remote fragment, the
// priority and the nomination flag. The success answer has already been sent, so a failure here is
// only logged and the peer is not told.
void QueuePendingRequestActions(ZetIceMediaStream *stream, ZetIceLocalCandidate *local,
                                const ZetTransportAddress *source, const CheckRequest &request) {
    ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, local->component);
    ZetIcePendingRequest *pending = ZetIcePendingRequestCreate(stream, local, source, &request.remoteFragment,
                                                               request.priority, request.useCandidate);
    if (pending == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Unable to construct pending pair");
        return;
    }
    // Queued requests are bounded like the check list: each one becomes a pair.
    if (ZetVector_ZetIcePendingRequestPtrSize(&component->pendingRequests) >=
            ZetIceMultimediaSessionGetMaxChecksPerComponent(stream->session) ||
        !ZetVector_ZetIcePendingRequestPtrPushBack(&component->pendingRequests, &pending)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Unable to add pending pair");
        // The vector did not take the entry, so it is still owned here. Once pushed, it belongs to
        // the queue and is destroyed by the replay.
        ZetIcePendingRequestDestruct(pending, stream->allocator);
    }
}

// Pairs in these states have no check under way and no success to keep. FAILED is included because
// a triggered check would otherwise revive such a pair, which makes no sense once the component
// has a selected pair.
bool IsPassiveOrWaiting(uint32_t state) {
    return state == ZET_ICE_PAIR_FROZEN || state == ZET_ICE_PAIR_WAITING || state == ZET_ICE_PAIR_WAITING_FOR_PEER ||
           state == ZET_ICE_PAIR_FAILED;
}

} // namespace

// Looks the source up among the component's remote candidates and, if it is new, adds it as
// peer-reflexive. Returns null when the limit is reached or a step fails. Known sources are
// returned before the limit is tested, so a full component still serves the candidates it has.
// Both incoming requests and incoming connections come through here.
ZetIceRemoteCandidate *ZetIceMediaStreamFindOrLearnRemoteCandidate(ZetIceMediaStream *stream,
                                                                   ZetIceComponent *component,
                                                                   const ZetTransportAddress *source) {
    if (ZetIceRemoteCandidate *remote = ZetIceComponentFindRemoteCandidate(component, source))
        return remote;
    ZetIceMultimediaSession *session = stream->session;
    // Every unknown source adds one: bounded with the check list it feeds.
    if (ZetVector_ZetIceRemoteCandidatePtrSize(&component->remoteCandidates) >=
        ZetIceMultimediaSessionGetMaxChecksPerComponent(session)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Unable to add remote peer-reflexive candidate");
        return nullptr;
    }
    // Large enough for "*P", the 20 digits of the largest 64-bit counter and the terminator, 23
    // bytes in all.
    char foundation[32];
    std::snprintf(foundation, sizeof foundation, "*P%lu", (unsigned long)session->remotePeerReflexiveCounter);
    ZetTransportAddress address;
    ZetIceRemoteCandidate *remote = nullptr;
    // The changes below are made to a copy, since source belongs to the caller, who goes on using
    // it and destroys it.
    if (ZetTransportAddressConstructCopy(&address, source) == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct transport address for ICE remote peer-reflexive candidate");
    } else {
        if (!ZetTransportAddressSetFoundation(&address, foundation, stream->allocator)) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Could not set foundation for ICE remote peer-reflexive candidate");
        } else {
            ZetTransportAddressSetCandidateType(&address, ZET_TRANSPORT_ADDRESS_TYPE_PEER_REFLEXIVE);
            // These fields describe a signalled candidate and don't apply to one learned from a
            // packet. In particular the priority is left open, so that the request actions can
            // fill it in from the PRIORITY attribute.
            address.flags &= ~(ZET_TRANSPORT_ADDRESS_RELATED_ADDRESS | ZET_TRANSPORT_ADDRESS_PRIORITY |
                               ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE);
            remote = ZetIceComponentAppendRemoteCandidate(stream, component, &address, ZET_TRUE);
            if (remote == nullptr)
                ZET_LOG_ERROR(gZetIceLogCategory, "Could not construct ICE remote peer-reflexive candidate");
        }
        ZetTransportAddressDestruct(&address);
    }
    if (remote == nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Unable to add remote peer-reflexive candidate");
        return nullptr;
    }
    // Advanced only after the candidate was added, so failed attempts use up no number. The
    // counter belongs to the session, which keeps the foundations "*P0", "*P1" and so on distinct
    // across its streams and components.
    ++session->remotePeerReflexiveCounter;
    return remote;
}

// Carries out what an accepted request asks for: finds or learns the remote candidate, brings its
// priority up to date, finds or adds the pair, starts or repeats its check and, if asked, handles
// the nomination. It runs right after the answer or later from the queue, so it tests the
// component and the local candidate afresh instead of relying on their state at arrival.
void ZetIceMediaStreamDoRequestActions(ZetIceMediaStream *stream, ZetIceLocalCandidate *local,
                                       const ZetTransportAddress *source, uint32_t priority, ZetBool useCandidate) {
    ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, local->component);
    if (component->closed) {
        ZET_LOG_INFO(gZetIceLogCategory, "Not performing request actions for connectivity check received on local "
                                         "candidate %s of component %lu of stream %p: unselected candidates already "
                                         "closed",
                     ZetIceFoundation(&local->address), (unsigned long)component->number, (void *)stream);
        return;
    }
    if (local->address.state != ZET_TRANSPORT_ADDRESS_STATE_VALID) {
        ZET_LOG_INFO(gZetIceLogCategory, "Not performing request actions for connectivity check received on local "
                                         "candidate %s of component %lu of stream %p: local candidate is in state %s",
                     ZetIceFoundation(&local->address), (unsigned long)component->number, (void *)stream,
                     ZetTransportAddressStateToString(local->address.state));
        return;
    }
    ZetIceRemoteCandidate *remote = ZetIceMediaStreamFindOrLearnRemoteCandidate(stream, component, source);
    if (remote == nullptr)
        return;
    uint32_t remotePriority = 0;
    bool priorityChanged = false;
    // A candidate without a priority takes the one from the request. A learned one follows later
    // changes, so 100 becomes 200 if a new request says 200. A signalled candidate that has a
    // priority keeps it, whatever the request claims.
    if (!ZetTransportAddressGetPriority(&remote->address, &remotePriority)) {
        ZetTransportAddressSetPriority(&remote->address, priority);
        priorityChanged = true;
    } else if (remote->learned && remotePriority != priority) {
        ZET_LOG_WARNING(gZetIceLogCategory, "Remote peer-reflexive candidate priority changed from %lu to %lu",
                        (unsigned long)remotePriority, (unsigned long)priority);
        ZetTransportAddressSetPriority(&remote->address, priority);
        priorityChanged = true;
    }
    remote->address.state = ZET_TRANSPORT_ADDRESS_STATE_VALID;
    ZetIceCandidatePair *pair = ZetIceComponentFindPair(component, local, remote);
    if (pair == nullptr) {
        // The remote priority must be settled before this call, as the new pair is built from the
        // candidate; an existing pair is instead recomputed in the branch below.
        pair = ZetIceMediaStreamAddCheck(stream, local, remote, ZET_TRUE);
        if (pair == nullptr) {
            ZET_LOG_ERROR(gZetIceLogCategory, "Unable to add candidate check");
            return;
        }
    } else if (priorityChanged) {
        pair->priority = ZetIcePairPriority(stream->session, &local->address, &remote->address);
    }
    if (pair->context.kind == ZET_ICE_CONTEXT_CLOSED) {
        ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_FAILED);
        ZET_LOG_INFO(gZetIceLogCategory,
                     "Not starting connectivity check %s/%s of component %lu of stream %p: connection already closed",
                     ZET_ICE_PAIR_LOG_ARGS(pair));
        return;
    }
    // With a selected pair in place no new check is worth starting, so an idle pair is stopped and
    // marked failed. Returning here also means that a USE-CANDIDATE on such a pair is not acted
    // on. Pairs in progress or already succeeded go on to the switch.
    if (component->selectedPair != nullptr && IsPassiveOrWaiting(pair->state)) {
        ZetIceCandidatePairStop(stream, pair);
        ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_FAILED);
        ZET_LOG_INFO(gZetIceLogCategory,
                     "Not starting connectivity check %s/%s of component %lu of stream %p: already have a selected "
                     "pair",
                     ZET_ICE_PAIR_LOG_ARGS(pair));
        return;
    }
    switch (pair->state) {
    case ZET_ICE_PAIR_IN_PROGRESS:
        // A check already under way is not started again; its outstanding request is sent once
        // more under the same transaction ID. Without a tagged request there is nothing to repeat.
        if (pair->request.tag != ZET_ICE_TAG_NONE)
            ZetStunEndpointRetransmitRequest(&local->endpoint, &pair->request.transactionId);
        break;
    case ZET_ICE_PAIR_FROZEN:
    case ZET_ICE_PAIR_WAITING_FOR_PEER:
    case ZET_ICE_PAIR_FAILED:
        // A request from the peer shows that this path may work now, so even a failed pair gets
        // another try. It must be moved to WAITING first, and then shares the start below.
        ZetIceCandidatePairChangeState(pair, ZET_ICE_PAIR_WAITING);
        [[fallthrough]];
    case ZET_ICE_PAIR_WAITING:
        ZetIceMediaStreamStartConnectivityCheck(stream, pair);
        break;
    default:
        break;
    }
    if (!useCandidate)
        return;
    if (stream->controlling) {
        ZET_LOG_WARNING(gZetIceLogCategory, "Received USE-CANDIDATE attribute when we're the controlling agent!");
        return;
    }
    ZET_LOG_DEBUG(gZetIceLogCategory,
                  "Received USE-CANDIDATE nomination for connectivity check %s/%s of component %lu of stream %p",
                  ZET_ICE_PAIR_LOG_ARGS(pair));
    // Recorded even if our own check has not succeeded yet, so the nomination isn't lost. The pair
    // is selected at once only in the states below, where the check has already shown that the
    // path works.
    pair->nominatedByPeer = ZET_TRUE;
    if (pair->state == ZET_ICE_PAIR_SUCCEEDED || pair->state == ZET_ICE_PAIR_NOMINATING ||
        pair->state == ZET_ICE_PAIR_SELECTED)
        ZetIceMediaStreamSelectNominatedPair(stream, pair);
}

// Entry point for messages on a host candidate. The order is parse, remote address, role, answer,
// then actions: nothing is learned or started for a request that was refused. The destructor of
// CheckRequest and the explicit destruction of source cover the early returns.
void ZetIceConnectivityCheckMessageReceived(ZetIceMediaStream *stream, ZetIceLocalCandidate *candidate,
                                            ZetStunConnection *connection, ZetStunMessage *message,
                                            const ZetDataBuffer *packet) {
    if (ZetStunMessageGetClass(message) == ZET_STUN_CLASS_INDICATION)
        return;
    ZetIceMultimediaSession *session = stream->session;
    if (!session->offerAnswerKnown)
        ZET_LOG_WARNING(gZetIceLogCategory, "Connectivity check request received before Offer/Answer state set");
    Answering a{stream, candidate, connection, message, "", ""};
    // Formatting the address and ID is skipped when nobody will see them; the strings then remain
    // empty but are still valid for the log calls.
    if (ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, gZetIceLogCategory) ||
        ZetLogIsEnabled(ZET_LOG_LEVEL_DEBUG, gZetIceLogCategory)) {
        ZetTransportConnectionGetAddressAsStr(connection->connection, a.source, sizeof a.source);
        ZetStunMessagePrintTransactionId(&message->transactionId, a.transaction, sizeof a.transaction);
    }
    CheckRequest request;
    if (!ParseConnectivityCheckRequest(a, packet, &request))
        return;
    ZetTransportAddress source;
    if (!ZetIceConnectionRemoteAddress(connection, &source)) {
        Refuse(a, 400, "No remote IP address associated with transport");
        return;
    }
    // A conflict means that both sides claim the same role, hence the comparison for equality:
    // controlling against controlling, or controlled against controlled. A request without a role
    // can't conflict, and before the offer and answer are known our own role is not compared.
    if (request.role != kRoleNone && session->offerAnswerKnown &&
        (request.role == kRoleControlling) == (stream->controlling != ZET_FALSE)) {
        // The greater tie-breaker keeps its role whichever role both claim.
        if (session->tieBreaker >= request.tieBreaker) {
            SendErrorResponse(a, 487, nullptr, nullptr, LocalPassword(a));
            ZetTransportAddressDestruct(&source);
            return;
        }
        stream->controlling = request.role == kRoleControlling ? ZET_FALSE : ZET_TRUE;
        ZET_LOG_DEBUG(gZetIceLogCategory, "Role conflict: switching to %s role",
                      stream->controlling ? "controlling" : "controlled");
    }
    // The answer goes out before any check of our own, and if it can't be sent the request has no
    // further effect. Requests that arrive before checking starts are answered just the same; only
    // their actions are put off.
    if (SendBindingResponse(a, &source.socketAddress)) {
        if (stream->checkingState != ZET_ICE_STATE_NOT_STARTED)
            ZetIceMediaStreamDoRequestActions(stream, candidate, &source, request.priority,
                                              request.useCandidate ? ZET_TRUE : ZET_FALSE);
        else
            QueuePendingRequestActions(stream, candidate, &source, request);
    }
    ZetTransportAddressDestruct(&source);
    // The state is read again here because the request actions above may have changed it. This
    // runs after the actions so that it sees the pair they added or updated.
    if (stream->checkingState == ZET_ICE_STATE_RUNNING)
        ZetIceMediaStreamOfferForNomination(stream, ZetIceMediaStreamGetComponent(stream, candidate->component),
                                            ZET_FALSE);
}

// Replays the queued requests of each component, in the order they arrived, through the same
// actions as live ones. The remote fragment must have been set before the call: while it is empty,
// the entries are dropped rather than kept for later.
void ZetIceMediaStreamProcessPendingTriggeredChecks(ZetIceMediaStream *stream) {
    const ZetString *signalled = &stream->remoteUsernameFragment;
    for (uint32_t n = 1; n <= stream->componentCount; ++n) {
        ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, n);
        // The storage is taken over by this local and the member is made an empty vector again. A
        // request queued while the loop runs then goes into the new vector and can't disturb the
        // one being walked.
        ZetVector_ZetIcePendingRequestPtr queued = component->pendingRequests;
        ZetVector_ZetIcePendingRequestPtrConstructDefault(&component->pendingRequests, stream->allocator);
        for (ZetIcePendingRequest *pending : ZetIceItems(queued)) {
            const char *fragment = reinterpret_cast<const char *>(ZetDataBufferGetDataConst(&pending->remoteFragment));
            const ZetSizeT length = ZetDataBufferGetLength(&pending->remoteFragment);
            // Done here because the fragment could not be compared when the request came in
            // without a known remote description. Entries that differ from the signalled fragment
            // don't belong to this peer's current description.
            if (ZetStringLength(signalled) > 0 && ZetStringEqualCStrLen(signalled, fragment, length))
                ZetIceMediaStreamDoRequestActions(stream, pending->local, &pending->source, pending->priority,
                                                  pending->useCandidate);
            else
                ZET_LOG_DEBUG(gZetIceLogCategory,
                              "Ignoring triggered check: STUN remote uFrag was \"%.*s\", signaled remote uFrag is "
                              "\"%s\".",
                              (int)length, fragment, ZetStringCStr(signalled));
            // Matched or not, each entry is destroyed after its turn; the vector's own destruction
            // below frees the storage for the pointers.
            ZetIcePendingRequestDestruct(pending, stream->allocator);
        }
        ZetVector_ZetIcePendingRequestPtrDestruct(&queued);
    }
}

// Ties an incoming connection to a candidate pair, learning the remote candidate and adding the
// pair where needed. Unlike a request, a connection that arrives before the offer and answer are
// known is turned down, not queued. A null result means that the pair did not take the connection.
ZetIceCandidatePair *ZetIceMediaStreamPairForConnection(ZetIceMediaStream *stream, ZetIceLocalCandidate *candidate,
                                                       ZetStunConnection *connection, uint32_t kind) {
    const bool byDefault = kind == ZET_ICE_CONTEXT_DEFAULT;
    if (!stream->session->offerAnswerKnown) {
        ZET_LOG_WARNING(gZetIceLogCategory, byDefault ? "Default connection received before Offer/Answer state set"
                                                      : "Connectivity check connection received before Offer/Answer "
                                                        "state set");
        return nullptr;
    }
    ZetTransportAddress source;
    if (!ZetIceConnectionRemoteAddress(connection, &source)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "No remote IP address associated with transport");
        return nullptr;
    }
    uint32_t localMode = 0, remoteMode = 0;
    // Applies only if the local candidate has a connection mode and the source has none. The peer
    // opened this connection, so it is marked active, unless our side uses simultaneous open,
    // where both ends have the same mode. It is set before the lookup so that the search and a
    // newly learned candidate both see it.
    if (ZetTransportAddressGetConnectionMode(&candidate->address, &localMode) &&
        !ZetTransportAddressGetConnectionMode(&source, &remoteMode))
        ZetTransportAddressSetConnectionMode(&source, localMode == ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN
                                                          ? ZET_TRANSPORT_CONNECTION_MODE_SIMULTANEOUS_OPEN
                                                          : ZET_TRANSPORT_CONNECTION_MODE_ACTIVE);
    ZetIceComponent *component = ZetIceMediaStreamGetComponent(stream, candidate->component);
    ZetIceRemoteCandidate *remote = ZetIceMediaStreamFindOrLearnRemoteCandidate(stream, component, &source);
    ZetTransportAddressDestruct(&source);
    if (remote == nullptr)
        return nullptr;
    // A connection alone does not prove the candidate; an accepted request from the same source
    // later moves it to VALID.
    remote->address.state = ZET_TRANSPORT_ADDRESS_STATE_PENDING;
    ZetIceCandidatePair *pair = ZetIceComponentFindPair(component, candidate, remote);
    if (pair == nullptr)
        pair = ZetIceMediaStreamAddCheck(stream, candidate, remote, ZET_TRUE);
    // One connection per pair: taking a second one would leak the first.
    if (pair == nullptr || pair->connection != nullptr) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Unable to add candidate check");
        return nullptr;
    }
    pair->context.kind = kind;
    if (!byDefault)
        pair->context.sent = ZET_TRUE;
    // The pair's own framer is installed before the connection is stored, so on failure the pair
    // is marked failed while its connection field is still null.
    if (!ZetStunEndpointSetConnectionFramer(&candidate->endpoint, connection, &pair->framer.baseFramer)) {
        ZET_LOG_ERROR(gZetIceLogCategory, "Unable to set connection framer");
        ZetIceCandidatePairFail(pair, "failed");
        return nullptr;
    }
    pair->connection = connection;
    ZetIceComponentApplyPrecedence(component, connection);
    char text[128] = "";
    ZetTransportConnectionGetAddressAsStr(connection->connection, text, sizeof text);
    if (byDefault)
        ZET_LOG_DEBUG(gZetIceLogCategory, "New connection from %s for default connection of component %lu of stream %p",
                      text, (unsigned long)component->number, (void *)stream);
    else
        ZET_LOG_DEBUG(gZetIceLogCategory, "New connection from %s for check %s/%s of component %lu of stream %p", text,
                      ZET_ICE_PAIR_LOG_ARGS(pair));
    return pair;
}

// Chooses how a new connection is treated. Only when the remote description is known and does not
// use ICE does it go the default way; as long as the description is unknown, it is taken as an ICE
// check.
ZetIceConnectionContext *ZetIceMediaStreamNewConnection(ZetIceMediaStream *stream, ZetIceLocalCandidate *candidate,
                                                        ZetStunConnection *connection) {
    if (stream->remoteStateKnown && !stream->iceInUse)
        return ZetIceMediaStreamDefaultNewConnection(stream, candidate, connection);
    ZetIceCandidatePair *pair =
        ZetIceMediaStreamPairForConnection(stream, candidate, connection, ZET_ICE_CONTEXT_CHECK);
    // The context is a member of the pair, so the returned pointer is valid only as long as the
    // pair exists.
    return pair != nullptr ? &pair->context : nullptr;
}
