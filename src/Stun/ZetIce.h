// ICE (full agent, never lite): a multimedia session holds what all streams of
// a call share (credentials, tie-breaker, STUN server, the Ta pacing timer and
// one re-entrant lock that is also every stream's lock); a media stream gathers
// candidates on the interfaces it is given, checks paths per component and
// carries media over the selected pair. Callbacks into a stream enter its guard
// before the session's lock; user callbacks run with the lock released.
#pragma once

#include "Os/ZetCallbackGuard.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetTimer.h"
#include "Os/ZetVector.h"
#include "transport/ZetTransportAddress.h"

struct ZetIceMultimediaSession;
struct ZetIceMediaStream;
struct ZetIceComponent;

typedef struct ZetIceMediaStream *ZetIceMediaStreamPtr;
ZET_DECLARE_VECTOR(ZetIceMediaStreamPtr);

// One address pair of the static-mapping table: a local interface address and
// the public address it is reachable on.
typedef struct ZetIceStaticMapping {
    ZetTransportAddress local;
    ZetTransportAddress mapped;
} ZetIceStaticMapping;
ZetIceStaticMapping *ZetIceStaticMappingConstructCopy(ZetIceStaticMapping *mapping, ZetIceStaticMapping *source);
ZetIceStaticMapping *ZetIceStaticMappingAssign(ZetIceStaticMapping *mapping, ZetIceStaticMapping *source);
void ZetIceStaticMappingDestruct(ZetIceStaticMapping *mapping);
// Mappings are never compared: both false.
ZetBool ZetIceStaticMappingEqual(ZetIceStaticMapping *a, ZetIceStaticMapping *b);
ZetBool ZetIceStaticMappingLess(ZetIceStaticMapping *a, ZetIceStaticMapping *b);
ZET_ELEMENT_RECORD(ZetIceStaticMapping);
ZET_DECLARE_VECTOR(ZetIceStaticMapping);

// Appends extra public addresses of a host candidate to `addresses`; false fails gathering.
typedef ZetBool (*ZetIceStaticMappingCallback)(const ZetTransportAddress *hostAddress,
                                               ZetVector_ZetTransportAddress *addresses, void *userData);
// Every non-STUN packet that is delivered; packetInfo is the transport's, passed through.
typedef void (*ZetIceMediaStreamReceiveCallback)(struct ZetIceMediaStream *stream, uint32_t component,
                                                 const uint8_t *data, ZetSizeT length,
                                                 const ZetSocketListenerPacketInfo *packetInfo, void *userData);
typedef void (*ZetIceMediaStreamSelectedPairClosedCallback)(struct ZetIceMediaStream *stream, uint32_t component,
                                                            void *userData);
// Called once with done true; success: every component has a valid candidate.
typedef void (*ZetIceMediaStreamGatheringCallback)(struct ZetIceMediaStream *stream, ZetBool done, ZetBool success,
                                                   void *userData);
// Called once; success: every component has a selected pair.
typedef void (*ZetIceMediaStreamCheckingCallback)(struct ZetIceMediaStream *stream, ZetBool success, void *userData);

#define ZET_ICE_PACING_INTERVAL ((ZetTime)20000000)       // Ta
#define ZET_ICE_KEEPALIVE_INTERVAL ((ZetTime)15000000000) // server-reflexive refresh and pair keepalive
#define ZET_ICE_CLOSE_DELAY ((ZetTime)10000000000)        // completion -> unselected parts closed
// Start of checks -> a stream stops waiting for the peer (its request after a
// role conflict, its nomination) and reports what it has.
#define ZET_ICE_CHECKING_TIMEOUT ((ZetTime)40000000000)
#define ZET_ICE_DEFAULT_STUN_PORT 3478
// Pairs (and learned remote candidates, queued requests) a component keeps at
// most: each request from an unknown source adds one, so a peer could
// otherwise grow the check list without limit. The session's setting overrides it.
#define ZET_ICE_DEFAULT_MAX_CHECKS_PER_COMPONENT 100u

typedef struct ZetIceMultimediaSession {
    ZetMutex lock; // the session's and every stream's, their components, candidates and pairs
    ZetCallbackGuard guard; // entered by the pacing tick
    ZetString usernameFragment; // 4 characters
    ZetString password;         // 22 characters; never logged
    uint64_t tieBreaker;
    ZetTime pacingInterval;
    ZetTimer pacingTimer;
    ZetTime keepaliveInterval;
    ZetTime closeDelay;
    ZetTime checkingTimeout;
    ZetVector_ZetIceMediaStreamPtr streams; // slot = index; removed streams leave null
    uint32_t streamCount;
    uint32_t activeStreamCount; // streams with gathering or check work
    uint32_t nextStream;        // where the next pacing tick starts searching
    uint32_t remotePeerReflexiveCounter;
    ZetIceStaticMappingCallback staticMappingCallback;
    void *staticMappingUserData;
    ZetVector_ZetIceStaticMapping staticMappings;
    ZetHost ipv4Server;
    ZetHost ipv6Server;
    ZetBool ipv4ServerValid;
    ZetBool ipv6ServerValid;
    ZetBool controlling;
    ZetBool offerAnswerKnown;
    ZetBool nominateAfterAllChecks;
    uint32_t maxChecksPerComponent; // 0: ZET_ICE_DEFAULT_MAX_CHECKS_PER_COMPONENT
    ZetTimerManager *timerManager;
    ZetAllocator *allocator;
} ZetIceMultimediaSession;

// Gathering and checking states of a stream.
enum {
    ZET_ICE_STATE_NOT_STARTED = 0,
    ZET_ICE_STATE_RUNNING = 1,
    ZET_ICE_STATE_DONE = 2,
};

typedef struct ZetIceMediaStream {
    ZetVector_ZetTransportAddress localAddresses; // the first with the default mark is the default interface
    struct ZetIceComponent *components;            // componentCount records, numbered from 1
    uint32_t componentCount;
    ZetString remoteUsernameFragment;
    ZetString remotePassword; // never logged
    ZetIceMultimediaSession *session;
    uint32_t index; // slot in the session
    ZetIceMediaStreamReceiveCallback receiveCallback;
    ZetIceMediaStreamSelectedPairClosedCallback selectedPairClosedCallback;
    void *userData;
    uint32_t gatheringState; // ZET_ICE_STATE_*
    uint32_t checkingState;
    ZetIceMediaStreamGatheringCallback gatheringCallback;
    void *gatheringUserData;
    ZetIceMediaStreamCheckingCallback checkingCallback;
    void *checkingUserData;
    ZetTimer streamTimer; // nomination timer while checking, close timer after completion
    ZetTimer checkingTimer; // the session's checking timeout from the start of checks
    ZetBool checkingTimedOut;
    ZetBool controlling;
    ZetBool remoteStateKnown;
    ZetBool iceInUse;
    ZetBool remoteLite;
    ZetBool gatheringWork; // the three flags are the session's, changed through it
    ZetBool checkWork;
    ZetBool inChecks;
    ZetCallbackGuard guard;
    ZetAllocator *allocator;
} ZetIceMediaStream;

// Module: utilities, base layer, transports, STUN, then the "ZetIce" category.
ZetBool ZetIceInitialize(void);
void ZetIceUninitialize(void);

// Session. Construct draws credentials and the tie-breaker; null on failure.
ZetIceMultimediaSession *ZetIceMultimediaSessionConstruct(ZetIceMultimediaSession *session,
                                                          ZetTimerManager *timerManager, ZetAllocator *allocator);
// Every stream must have been destructed first.
void ZetIceMultimediaSessionDestruct(ZetIceMultimediaSession *session);
// Call while no stream gathers or checks; clears offer/answer known.
ZetBool ZetIceMultimediaSessionResetCredentials(ZetIceMultimediaSession *session);
// Under the lock: the default role and whether the owner knows who offered.
void ZetIceMultimediaSessionSetRole(ZetIceMultimediaSession *session, ZetBool controlling, ZetBool offerAnswerKnown);
// Once per session; port 0 means 3478; true when IPv4 or IPv6 resolved.
ZetBool ZetIceMultimediaSessionSetStunServer(ZetIceMultimediaSession *session, const char *hostName, uint16_t port);
ZetBool ZetIceMultimediaSessionSetStaticMappings(ZetIceMultimediaSession *session,
                                                 ZetIceStaticMappingCallback callback, void *userData,
                                                 const ZetVector_ZetIceStaticMapping *table);
ZetBool ZetIceMultimediaSessionAddStream(ZetIceMultimediaSession *session, ZetIceMediaStream *stream);
void ZetIceMultimediaSessionRemoveStream(ZetIceMultimediaSession *session, ZetIceMediaStream *stream);
// Block until every stream reports; not on a thread of the session's timer manager.
ZetBool ZetIceMultimediaSessionDoAddressGathering(ZetIceMultimediaSession *session, ZetTime timeout);
ZetBool ZetIceMultimediaSessionDoConnectivityChecking(ZetIceMultimediaSession *session, ZetTime timeout);
// Diagnostic (warning level): selected foundations that differ across components and streams.
void ZetIceMultimediaSessionCompareSelectedFoundations(ZetIceMultimediaSession *session, ZetIceMediaStream *stream);

// Stream. Null for 0 components or no local address; all callbacks required.
ZetIceMediaStream *ZetIceMediaStreamConstruct(ZetIceMediaStream *stream, uint32_t componentCount,
                                              ZetIceMultimediaSession *session,
                                              const ZetVector_ZetTransportAddress *localAddresses,
                                              ZetIceMediaStreamReceiveCallback receiveCallback,
                                              ZetIceMediaStreamSelectedPairClosedCallback selectedPairClosedCallback,
                                              void *userData, ZetAllocator *allocator);
// Not from inside one of the stream's own callbacks (stop, reset and destruct wait for them).
void ZetIceMediaStreamDestruct(ZetIceMediaStream *stream);
void ZetIceMediaStreamStop(ZetIceMediaStream *stream);
ZetBool ZetIceMediaStreamReset(ZetIceMediaStream *stream);

ZetBool ZetIceMediaStreamStartAddressGathering(ZetIceMediaStream *stream,
                                               ZetIceMediaStreamGatheringCallback callback, void *userData);
// Null fragment or password: the remote side does not do ICE.
ZetBool ZetIceMediaStreamSetRemoteIceState(ZetIceMediaStream *stream, const char *usernameFragment,
                                           const char *password, ZetBool remoteLite);
ZetBool ZetIceMediaStreamSetRemoteAddresses(ZetIceMediaStream *stream, uint32_t component,
                                            const ZetVector_ZetTransportAddress *addresses);
ZetBool ZetIceMediaStreamStartConnectivityChecking(ZetIceMediaStream *stream,
                                                   ZetIceMediaStreamCheckingCallback callback, void *userData);

uint32_t ZetIceMediaStreamGetNumComponents(ZetIceMediaStream *stream);
// Empties `addresses` and appends copies in list order.
ZetBool ZetIceMediaStreamGetLocalCandidates(ZetIceMediaStream *stream, uint32_t component,
                                            ZetVector_ZetTransportAddress *addresses, ZetBool onlyValid);
// The session's own texts, valid until its credentials are reset.
ZetBool ZetIceMediaStreamGetLocalIceState(ZetIceMediaStream *stream, const char **usernameFragment,
                                          const char **password, ZetBool *lite);
ZetBool ZetIceMediaStreamGetRemoteIceState(ZetIceMediaStream *stream, const char **usernameFragment,
                                           const char **password, ZetBool *lite);
ZetBool ZetIceMediaStreamGetRemoteCandidates(ZetIceMediaStream *stream, uint32_t component,
                                             ZetVector_ZetTransportAddress *addresses);
ZetBool ZetIceMediaStreamIsControlling(ZetIceMediaStream *stream);
// Copies into *address (constructed on success).
ZetBool ZetIceMediaStreamGetSelectedLocalAddress(ZetIceMediaStream *stream, uint32_t component,
                                                 ZetTransportAddress *address);
ZetBool ZetIceMediaStreamGetSelectedRemoteAddress(ZetIceMediaStream *stream, uint32_t component,
                                                  ZetTransportAddress *address);
// The component must exist.
ZetTransportSocket *ZetIceMediaStreamGetSelectedSocket(ZetIceMediaStream *stream, uint32_t component);
ZetTransport *ZetIceMediaStreamGetSelectedTransport(ZetIceMediaStream *stream, uint32_t component);
ZetTransportConnection *ZetIceMediaStreamGetSelectedConnection(ZetIceMediaStream *stream, uint32_t component);
ZetBool ZetIceMediaStreamSetPrecedence(ZetIceMediaStream *stream, uint32_t component, uint32_t precedence);
ZetBool ZetIceMediaStreamSetPrecedenceAll(ZetIceMediaStream *stream, uint32_t precedence);
// Over the selected pair only; nothing is queued.
ZetBool ZetIceMediaStreamSend(ZetIceMediaStream *stream, uint32_t component, const void *data, ZetSizeT length);
ZetBool ZetIceMediaStreamSendMsg(ZetIceMediaStream *stream, uint32_t component, const ZetSocketBuffer *buffers,
                                 ZetSizeT count);
