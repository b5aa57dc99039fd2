// The ICE object graph below the stream: components, local and remote
// candidates, candidate pairs, valid pairs and queued requests, with the one
// state-change routine per kind that keeps a component's counters equal to
// its members, and the internal entry points each part calls in the others.
// Everything here runs under the session's lock unless a line says otherwise.
#pragma once

#include <span>

#include "Os/ZetDataBuffer.h"
#include "Os/ZetLog.h"
#include "Stun/ZetIce.h"
#include "Stun/ZetStunEndpoint.h"
#include "transport/ZetStreamFramer.h"

struct ZetIceLocalCandidate;
struct ZetIceRemoteCandidate;
struct ZetIceCandidatePair;
struct ZetIceValidPair;
struct ZetIcePendingRequest;

typedef struct ZetIceLocalCandidate *ZetIceLocalCandidatePtr;
typedef struct ZetIceRemoteCandidate *ZetIceRemoteCandidatePtr;
typedef struct ZetIceCandidatePair *ZetIceCandidatePairPtr;
typedef struct ZetIceValidPair *ZetIceValidPairPtr;
typedef struct ZetIcePendingRequest *ZetIcePendingRequestPtr;
ZET_DECLARE_VECTOR(ZetIceLocalCandidatePtr);
ZET_DECLARE_VECTOR(ZetIceRemoteCandidatePtr);
ZET_DECLARE_VECTOR(ZetIceCandidatePairPtr);
ZET_DECLARE_VECTOR(ZetIceValidPairPtr);
ZET_DECLARE_VECTOR(ZetIcePendingRequestPtr);

// "ZetIce", registered by ZetIceInitialize.
extern ZetLogCategory gZetIceLogCategory;

// Range-for over a vector of pointers: for (ZetIceLocalCandidate *c : ZetIceItems(component->localCandidates)).
template <class T> std::span<T> ZetIceItems(const ZetVector<T> &vector) {
    return std::span<T>(vector.begin, vector.end);
}

// Type preferences.
enum {
    ZET_ICE_TYPE_PREFERENCE_HOST = 126,
    ZET_ICE_TYPE_PREFERENCE_PEER_REFLEXIVE = 110,
    ZET_ICE_TYPE_PREFERENCE_SERVER_REFLEXIVE = 100,
    ZET_ICE_TYPE_PREFERENCE_STATIC_MAPPING = 90,
    ZET_ICE_TYPE_PREFERENCE_RELAYED = 0,
};

// Transaction tags of the request record.
enum {
    ZET_ICE_TAG_NONE = 0,
    ZET_ICE_TAG_GATHERING = 1,
    ZET_ICE_TAG_REFRESH = 2,
    ZET_ICE_TAG_CHECK = 3,
    ZET_ICE_TAG_NOMINATION = 4,
};

// Kinds of a connection context (the user data of every connection ICE opens
// or accepts). A server-reflexive candidate's context uses 0, 1 and 4 as its
// server-connection state; a pair's uses 0, 2, 3 and 4.
enum {
    ZET_ICE_CONTEXT_NONE = 0,
    ZET_ICE_CONTEXT_OPENING = 1, // server connection of a server-reflexive candidate
    ZET_ICE_CONTEXT_CHECK = 2,
    ZET_ICE_CONTEXT_DEFAULT = 3, // default connection (mode without ICE)
    ZET_ICE_CONTEXT_CLOSED = 4,
};

// Pair states.
enum {
    ZET_ICE_PAIR_NONE = 0, // closed
    ZET_ICE_PAIR_FROZEN = 1,
    ZET_ICE_PAIR_WAITING = 2,
    ZET_ICE_PAIR_WAITING_FOR_PEER = 3,
    ZET_ICE_PAIR_IN_PROGRESS = 4,
    ZET_ICE_PAIR_SUCCEEDED = 5,
    ZET_ICE_PAIR_FAILED = 6,
    ZET_ICE_PAIR_NOMINATING = 7,
    ZET_ICE_PAIR_SELECTED = 8,
};

// The record of one outstanding STUN transaction; its address is the
// transaction context handed to the endpoint, so responses and failures come
// back with it. data: the candidate (tags 1, 2) or the pair (tags 3, 4).
typedef struct ZetIceRequestRecord {
    uint32_t tag; // ZET_ICE_TAG_*
    ZetDataBuffer transactionId;
    void *data;
} ZetIceRequestRecord;

// The user data of a connection: every endpoint connection callback gets it.
typedef struct ZetIceConnectionContext {
    uint32_t kind; // ZET_ICE_CONTEXT_*
    ZetBool sent;  // the check's request went out on this connection
    ZetCallbackGuard guard;
    struct ZetIceCandidatePair *pair;       // pair contexts
    struct ZetIceLocalCandidate *candidate; // a server-reflexive candidate's server connection
} ZetIceConnectionContext;

typedef struct ZetIceLocalCandidate {
    uint32_t component;
    ZetTransportAddress address; // foundation, priority, type, related address, state, default mark
    ZetIceMediaStream *stream;   // set once fully made
    ZetTransportSocket *socket;  // host: owned
    ZetStunConnection *serverConnection; // server reflexive: while open
    struct ZetIceLocalCandidate *base;   // derived candidates: the host candidate of the same socket
    ZetStunEndpoint endpoint;            // host
    ZetBool endpointConstructed;
    ZetBool requestOutstanding;
    ZetIceRequestRecord request;           // tag 1 or 2
    ZetIceConnectionContext serverContext; // kind = server-connection state; its guard is the candidate's
    ZetBool guardConstructed;
    ZetTimer refreshTimer;
    ZetBool refreshTimerPresent;
    struct ZetIceCandidatePair *discoveringPair; // peer reflexive
    uint32_t hostIndex;
    ZetBool inFlight; // pending with a request outstanding
    ZetBool defaultInterface;
} ZetIceLocalCandidate;

typedef struct ZetIceRemoteCandidate {
    uint32_t component;
    ZetTransportAddress address;
    ZetIceMediaStream *stream;
    ZetBool learned; // peer reflexive from a request or connection, not signalled
} ZetIceRemoteCandidate;

typedef struct ZetIceCandidatePair {
    uint64_t priority;
    uint32_t state; // ZET_ICE_PAIR_*; change only through ZetIceCandidatePairChangeState
    ZetStunConnection *connection;
    ZetRtpStreamFramer framer; // complete packets, for stream-transport connections
    ZetTime time;              // INFINITE, then start time, then the check's duration
    ZetIceLocalCandidate *local; // the base (a host candidate)
    ZetIceRemoteCandidate *remote;
    struct ZetIceValidPair *validPair;
    ZetIceRequestRecord request; // tag 3 or 4
    ZetIceConnectionContext context;
    ZetTimer keepaliveTimer; // callback ZetIceCandidatePairKeepaliveExpiry
    ZetBool nominatedByPeer;
    ZetBool sentRecently;
    ZetBool sentControlling; // the role the last request on this pair claimed
    ZetBool roleConflict;    // the check was answered 487: the peer's own request is awaited
    uint32_t component;
    ZetIceMediaStream *stream;
} ZetIceCandidatePair;

typedef struct ZetIceValidPair {
    uint64_t priority;
    ZetIceCandidatePair *check;
    ZetIceLocalCandidate *local; // the base or a local peer-reflexive candidate
    ZetIceRemoteCandidate *remote;
} ZetIceValidPair;

typedef struct ZetIcePendingRequest {
    ZetIceLocalCandidate *local;
    ZetTransportAddress source;
    ZetDataBuffer remoteFragment; // view into the request's buffer, kept alive with it
    uint32_t priority;
    ZetBool useCandidate;
} ZetIcePendingRequest;

typedef struct ZetIceComponent {
    uint32_t number; // from 1
    ZetIceMediaStream *stream;
    ZetVector_ZetIceLocalCandidatePtr localCandidates;
    ZetVector_ZetIceLocalCandidatePtr closedLocalCandidates;
    uint32_t localCandidateCount;
    uint32_t pendingUnsentCount;
    uint32_t inFlightCount;
    uint32_t validCount;
    ZetIceLocalCandidate *defaultLocalCandidate;
    ZetVector_ZetIceRemoteCandidatePtr remoteCandidates;
    ZetVector_ZetIceRemoteCandidatePtr closedRemoteCandidates;
    ZetIceRemoteCandidate *defaultRemoteCandidate;
    ZetVector_ZetIceCandidatePairPtr checks;
    ZetVector_ZetIceCandidatePairPtr closedChecks;
    uint32_t checkCount;
    uint32_t frozenCount;
    uint32_t waitingCount;
    uint32_t inProgressCount;
    uint32_t validOrBeyondCount; // succeeded, nominating or selected
    ZetVector_ZetIceValidPairPtr validPairs;
    uint32_t validPairCount;
    uint32_t succeededCount;
    uint32_t nominatingCount;
    uint32_t selectedCount;
    ZetVector_ZetIcePendingRequestPtr pendingRequests;
    ZetIceCandidatePair *selectedPair;
    uint32_t precedence;
    ZetBool precedenceSet;
    ZetBool closed; // unselected candidates closed: requests are answered, not acted on
} ZetIceComponent;

// ---- Records (ZetIceComponent.cpp) -----------------------------------------

// 1-based; null outside 1..componentCount.
ZetIceComponent *ZetIceMediaStreamGetComponent(ZetIceMediaStream *stream, uint32_t component);

// Component records of a stream.
ZetBool ZetIceComponentConstruct(ZetIceComponent *component, ZetIceMediaStream *stream, uint32_t number);
void ZetIceComponentDestruct(ZetIceComponent *component);

// Local candidates: a copy of the address, every other field empty, not in any list.
ZetIceLocalCandidate *ZetIceLocalCandidateCreate(ZetIceMediaStream *stream, uint32_t component,
                                                 const ZetTransportAddress *address);
// Appends to the component's list and counts it by its state.
ZetBool ZetIceComponentAppendLocalCandidate(ZetIceComponent *component, ZetIceLocalCandidate *candidate);
// Takes it out of the list (uncounted) without destroying it.
void ZetIceComponentRemoveLocalCandidate(ZetIceComponent *component, ZetIceLocalCandidate *candidate);
// Host: endpoint destructed, socket destroyed (timed); derived: STUN work stopped, guard destructed. Frees.
void ZetIceLocalCandidateDestruct(ZetIceLocalCandidate *candidate);
// The only way a local candidate's state or in-flight flag changes while it is in a
// component's list; keeps pending-unsent, in-flight and valid counts.
void ZetIceLocalCandidateChangeState(ZetIceLocalCandidate *candidate, uint32_t state, ZetBool inFlight);

// Remote candidates: a copy of the address; not in any list.
ZetIceRemoteCandidate *ZetIceRemoteCandidateCreate(ZetIceMediaStream *stream, uint32_t component,
                                                   const ZetTransportAddress *address, ZetBool learned);
void ZetIceRemoteCandidateDestruct(ZetIceRemoteCandidate *candidate);

// Pairs: guard, framer and keepalive timer made, state none, time INFINITE, not in any list.
ZetIceCandidatePair *ZetIceCandidatePairCreate(ZetIceMediaStream *stream, ZetIceLocalCandidate *local,
                                               ZetIceRemoteCandidate *remote);
// Expects the pair stopped (ZetIceCandidatePairStop); closes its connection
// through its local candidate's endpoint, destroys timer, framer, guard. Frees.
void ZetIceCandidatePairDestruct(ZetIceCandidatePair *pair);
// The only way a pair's state changes (ChangeCheckState): moves the counts,
// sets or clears the component's selected pair.
void ZetIceCandidatePairChangeState(ZetIceCandidatePair *pair, uint32_t state);
// Appends to the component's check list (counted) and moves it to its initial state.
ZetBool ZetIceComponentAppendCheck(ZetIceComponent *component, ZetIceCandidatePair *pair, uint32_t state);

ZetIceValidPair *ZetIceValidPairCreate(ZetIceMediaStream *stream, ZetIceCandidatePair *check,
                                       ZetIceLocalCandidate *local, ZetIceRemoteCandidate *remote);
void ZetIceValidPairDestruct(ZetIceValidPair *validPair, ZetAllocator *allocator);
// Appends to the component's valid list (counted).
ZetBool ZetIceComponentAppendValidPair(ZetIceComponent *component, ZetIceValidPair *validPair);
ZetIcePendingRequest *ZetIcePendingRequestCreate(ZetIceMediaStream *stream, ZetIceLocalCandidate *local,
                                                 const ZetTransportAddress *source,
                                                 const ZetDataBuffer *remoteFragment, uint32_t priority,
                                                 ZetBool useCandidate);
void ZetIcePendingRequestDestruct(ZetIcePendingRequest *request, ZetAllocator *allocator);

// Request record: the endpoint sent `request` (its ID is copied).
ZetBool ZetIceRequestRecordSet(ZetIceRequestRecord *record, uint32_t tag, const ZetStunMessage *request, void *data);
void ZetIceRequestRecordRelease(ZetIceRequestRecord *record);

// Texts for logs.
const char *ZetIceFoundation(const ZetTransportAddress *address); // "" when none
const char *ZetIceTypeName(const ZetTransportAddress *address);   // the transport's type name
// Same transport type name.
ZetBool ZetIceSameTransportType(const ZetTransportAddress *a, const ZetTransportAddress *b);
// Family and address bytes (and IPv6 scope) equal; the port is ignored.
ZetBool ZetIceSameIpAddress(const ZetSocketAddress *a, const ZetSocketAddress *b);

// Destroys, outside the lock, what closing moved to the components' closed lists.
void ZetIceMediaStreamDestroyClosed(ZetIceMediaStream *stream);
// Empties every component (candidates, pairs, valid pairs, queued requests); outside the lock.
void ZetIceMediaStreamEmptyComponents(ZetIceMediaStream *stream);

// ---- Session services (ZetIceMultimediaSession.cpp) --------------------------

// The pacing flags; each may start or stop the session's pacing timer. Clear
// them without the lock held: stopping the timer waits for a running tick.
void ZetIceMultimediaSessionSetGatheringWork(ZetIceMultimediaSession *session, ZetIceMediaStream *stream,
                                             ZetBool value);
void ZetIceMultimediaSessionSetCheckWork(ZetIceMultimediaSession *session, ZetIceMediaStream *stream, ZetBool value);
void ZetIceMultimediaSessionSetInChecks(ZetIceMultimediaSession *session, ZetIceMediaStream *stream, ZetBool value);
// Host index of an interface address (same transport type and IP, port ignored) across the call.
uint32_t ZetIceMultimediaSessionGetHostIndex(ZetIceMultimediaSession *session, const ZetTransportAddress *address);
// Cross-stream foundation rules; foundations compared as texts.
ZetBool ZetIceMultimediaSessionIsFirstStream(ZetIceMultimediaSession *session, ZetIceMediaStream *stream,
                                             const char *localFoundation, const char *remoteFoundation);
void ZetIceMultimediaSessionUnfreezeOthers(ZetIceMultimediaSession *session, ZetIceMediaStream *stream,
                                           const char *localFoundation, const char *remoteFoundation);

// ---- Candidates and gathering (ZetIceGathering.cpp) ---------------------------

// priority = type preference x 2^24 + local preference x 2^8 + (256 - component), unmasked.
uint32_t ZetIceComputePriority(uint32_t typePreference, uint32_t localPreference, uint32_t component);
// transport preference x 2^12 + direction x 2^9 + (7 - j) x 2^6 + (63 - k), unmasked.
uint32_t ZetIceComputeLocalPreference(ZetBool datagram, ZetBool hasMode, uint32_t connectionMode, uint32_t j,
                                      uint32_t k);
// The PRIORITY a peer-reflexive candidate of this host candidate would have (sent in checks).
uint32_t ZetIceLocalCandidatePeerReflexivePriority(const ZetIceLocalCandidate *base);
// A valid local candidate of the component with this transport type name and socket address.
ZetIceLocalCandidate *ZetIceComponentFindValidLocalCandidate(ZetIceComponent *component, const char *typeName,
                                                             const ZetSocketAddress *address);
// AddLocalPeerReflexiveCandidate; null (logged) on failure.
ZetIceLocalCandidate *ZetIceMediaStreamAddLocalPeerReflexiveCandidate(ZetIceMediaStream *stream,
                                                                      const ZetSocketAddress *mapped,
                                                                      ZetIceCandidatePair *pair);
// The default-candidate rule for a candidate that became valid.
void ZetIceComponentOfferDefaultCandidate(ZetIceComponent *component, ZetIceLocalCandidate *candidate);
// Moves the default marks (selection makes the selected pair's candidates the defaults).
void ZetIceComponentSetDefaultLocalCandidate(ZetIceComponent *component, ZetIceLocalCandidate *candidate);
void ZetIceComponentSetDefaultRemoteCandidate(ZetIceComponent *component, ZetIceRemoteCandidate *candidate);
// Stops a server-reflexive or static-mapping candidate's transaction, server connection and refresh timer.
void ZetIceLocalCandidateStopStunWork(ZetIceLocalCandidate *candidate);
// Called by the pacing tick without the lock: sends one waiting server-reflexive request.
void ZetIceMediaStreamGatheringTick(ZetIceMediaStream *stream);
// Ends all server-reflexive work and reports completion; without the lock.
void ZetIceMediaStreamStopGathering(ZetIceMediaStream *stream);
// Without the lock. tick: the callback is called only when done.
void ZetIceMediaStreamGatheringCompletionTest(ZetIceMediaStream *stream, ZetBool tick);

// ICE's STUN messages (SendBindingRequest, ParseBindingResponse): a Binding
// Request with USERNAME (when given), PRIORITY, USE-CANDIDATE and the role
// attribute (when asked) and MESSAGE-INTEGRITY (non-empty key), recorded in
// `record` with tag and data and sent through the endpoint; *status 1 means
// the first transmission failed. Failures to build are logged.
ZetBool ZetIceSendBindingRequest(ZetStunConnection *connection, ZetIceRequestRecord *record, ZetIceMediaStream *stream,
                                 ZetStunEndpoint *endpoint, uint32_t tag, void *data, const char *username,
                                 const ZetString *key, uint32_t priority, ZetBool withPriority,
                                 ZetBool withUseCandidate, ZetBool withRole, int32_t *status);
// True only for a success response with a mapped address (warnings logged otherwise).
ZetBool ZetIceParseBindingResponse(const ZetStunMessage *response, ZetSocketAddress *mapped);
// The non-STUN-packet callback of every host candidate's endpoint (media receive).
void ZetIceMediaStreamNonStunPacketReceived(ZetStunEndpoint *endpoint, const uint8_t *data, ZetSizeT length,
                                            ZetStunConnection *connection, void *connectionUserData,
                                            const ZetSocketListenerPacketInfo *packetInfo);

// ---- Checks, incoming requests, nomination (ZetIceChecks.cpp and B's files) ---
// The host candidates' endpoint callbacks (ZetIceGathering.cpp) enter the
// stream's guard and the context's guard, take the lock, hand responses with
// tags 3 and 4, failures of them, requests, and connection events to these,
// then release the lock and run the gathering completion test (when gathering),
// the checking completion test (when checking), and report a lost selected pair.
// The handlers below offer the component for nomination themselves.

// Tag 3 / tag 4 responses (the record is still set; the handler releases it).
void ZetIceConnectivityCheckResponseReceived(ZetIceMediaStream *stream, ZetIceCandidatePair *pair,
                                             ZetStunMessage *response, ZetStunConnection *connection);
void ZetIceNominationResponseReceived(ZetIceMediaStream *stream, ZetIceCandidatePair *pair, ZetStunMessage *response,
                                      ZetStunConnection *connection);
// Tag 3 / tag 4 transactions that ended without a response: ZET_STUN_REQUEST_*.
void ZetIceConnectivityCheckFailed(ZetIceMediaStream *stream, ZetIceCandidatePair *pair, int32_t status);
void ZetIceNominationFailed(ZetIceMediaStream *stream, ZetIceCandidatePair *pair, int32_t status);
// A STUN message that answers no transaction of ours, on a host candidate's endpoint.
void ZetIceConnectivityCheckMessageReceived(ZetIceMediaStream *stream, ZetIceLocalCandidate *candidate,
                                            ZetStunConnection *connection, ZetStunMessage *message,
                                            const ZetDataBuffer *packet);
// A connection the peer opened to a host candidate; returns its context or null to refuse.
ZetIceConnectionContext *ZetIceMediaStreamNewConnection(ZetIceMediaStream *stream, ZetIceLocalCandidate *candidate,
                                                        ZetStunConnection *connection);
// A pair context's connect-complete.
void ZetIceMediaStreamConnectComplete(ZetIceMediaStream *stream, ZetIceConnectionContext *context, ZetBool success);
// A pair context's connection closed; returns the component whose selected pair it was (0: none).
uint32_t ZetIceMediaStreamConnectionClosed(ZetIceMediaStream *stream, ZetIceConnectionContext *context);

// Called by the pacing tick without the lock: starts one check, then the completion test.
void ZetIceMediaStreamCheckTick(ZetIceMediaStream *stream);
// Storing or updating remote candidates of one component (false fails the call).
ZetBool ZetIceMediaStreamStoreRemoteAddresses(ZetIceMediaStream *stream, ZetIceComponent *component,
                                              const ZetVector_ZetTransportAddress *addresses);
// Starting checks with ICE: form the list (false fails the start), handle queued requests, start the first check.
ZetBool ZetIceMediaStreamFormCheckList(ZetIceMediaStream *stream);
void ZetIceMediaStreamProcessPendingTriggeredChecks(ZetIceMediaStream *stream);
void ZetIceMediaStreamStartNextCheck(ZetIceMediaStream *stream);
// Starting checks without ICE: connect the default candidates of every component.
ZetBool ZetIceMediaStreamConnectDefaultCandidates(ZetIceMediaStream *stream);
// Without the lock; reports once through the checking callback.
void ZetIceMediaStreamCheckingCompletionTest(ZetIceMediaStream *stream);
// The checking timeout (the stream's own or the session-wide run's) and the
// session-wide rollback; without the lock.
void ZetIceMediaStreamCheckingTimeout(ZetIceMediaStream *stream);
void ZetIceMediaStreamAbortChecks(ZetIceMediaStream *stream);
// Keepalive timer stopped, transaction stopped (reported as stopped), context closed.
void ZetIceCandidatePairStop(ZetIceMediaStream *stream, ZetIceCandidatePair *pair);
// Timer callbacks (timer-manager threads): the stream timer, the checking timer and a pair's keepalive.
void ZetIceMediaStreamTimerExpiry(ZetTimer *timer, void *data);
void ZetIceMediaStreamCheckingTimerExpiry(ZetTimer *timer, void *data);
void ZetIceCandidatePairKeepaliveExpiry(ZetTimer *timer, void *data);
