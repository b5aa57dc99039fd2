// This endpoint's side of one call: the record that the application embeds per
// call, holding the call's media session, its addresses, call state and the
// callbacks through which it reports. Remote participants and sources reach it
// for their `isLocal` flag and the `sourceDestroyed` report. Callbacks run on
// the thread that delivered the event, never under `lock`.
// The call's session, conference and peer are kept alive by busy units
// instead of references: every operation that uses them outside `lock` holds
// a unit, and cleanup runs once per call on the thread that leaves the last
// unit of an ending call. `lock` is never held while calling the session,
// the media session or a callback.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetString.h"
#include "Os/ZetUri.h"
#include "transport/ZetNetworkInterfaceManager.h"
#include "transport/ZetTransportAddress.h"
#include "ProtocolStack/ZetProtocolConverters.h"
#include "ProtocolStack/ZetProtocolMessage.h"
#include "Signaling/Scip/ZetScipSignaling.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientUtils.h"
#include "client/ZetLocalSource.h"

struct ZetLocalParticipant;
struct ZetClientConference;

typedef uint32_t ZetLocalParticipantCallState;
enum : ZetLocalParticipantCallState {
    ZET_CALL_STATE_IDLE = 0,
    ZET_CALL_STATE_AUTHORIZING = 1,
    ZET_CALL_STATE_WAIT_LOCAL_ANSWER = 2,
    ZET_CALL_STATE_DELAY_ANSWER = 3,
    ZET_CALL_STATE_CONNECTING = 4,
    ZET_CALL_STATE_CONNECTED = 5,
    ZET_CALL_STATE_DISCONNECTING = 6,
    ZET_CALL_STATE_TERMINATED = 7,
};

// Why a call ended, as callEnded reports it.
typedef uint32_t ZetLocalParticipantEndReason;
enum : ZetLocalParticipantEndReason {
    ZET_CALL_END_LOCAL_HANGUP = 0,
    ZET_CALL_END_CONNECTION_FAILURE = 1,
    ZET_CALL_END_NO_RESPONSE = 2,
    ZET_CALL_END_REMOTE_BUSY = 3,
    ZET_CALL_END_REJECTED = 4,
    ZET_CALL_END_REMOTE_TERMINATED = 5,
    ZET_CALL_END_UNKNOWN_CONFERENCE = 6,
    ZET_CALL_END_CONFERENCE_FULL = 7,
    ZET_CALL_END_OTHER = 9,
};

// Results of ZetLocalParticipantCall.
typedef uint32_t ZetLocalParticipantCallResult;
enum : ZetLocalParticipantCallResult {
    ZET_CALL_SENT = 0,
    ZET_CALL_NOT_IDLE = 1,
    ZET_CALL_NO_SESSION = 2,
    ZET_CALL_INITIATE_FAILED = 3,
    ZET_CALL_RESTART_FAILED = 4,
};

// An incoming offer as incomingCall sees it; ZetLocalParticipantAnswerCall takes it back.
typedef struct ZetLocalParticipantCallRecord {
    ZetUri remoteUri;
    ZetString remoteDisplayName;
    ZetVector_ZetString names; // the offer's names, the first naming the conference; may be empty
    ZetScipSessionInterface *session; // one reference
    uint32_t reserved; // 0
} ZetLocalParticipantCallRecord;

// Copies add a session reference, destruction drops one.
ZetLocalParticipantCallRecord *ZetLocalParticipantCallRecordConstructCopy(ZetLocalParticipantCallRecord *dst,
                                                                          const ZetLocalParticipantCallRecord *src);
ZetLocalParticipantCallRecord *ZetLocalParticipantCallRecordAssign(ZetLocalParticipantCallRecord *dst,
                                                                   const ZetLocalParticipantCallRecord *src);
void ZetLocalParticipantCallRecordDestruct(ZetLocalParticipantCallRecord *record);
ZetBool ZetLocalParticipantCallRecordEqual(const ZetLocalParticipantCallRecord *a,
                                           const ZetLocalParticipantCallRecord *b);
ZetBool ZetLocalParticipantCallRecordLess(const ZetLocalParticipantCallRecord *a,
                                          const ZetLocalParticipantCallRecord *b);
ZET_ELEMENT_RECORD(ZetLocalParticipantCallRecord);
ZET_DECLARE_VECTOR(ZetLocalParticipantCallRecord);

// Each receives the participant first and `userData` last; null ones are skipped.
typedef struct ZetLocalParticipantCallbacks {
    void (*incomingCall)(struct ZetLocalParticipant *p, struct ZetLocalParticipantCallRecord *call, ZetBool focus,
                         void *userData);
    void (*connected)(struct ZetLocalParticipant *p, ZetBool focus, void *userData);
    void (*callEnded)(struct ZetLocalParticipant *p, uint32_t zero, uint32_t reason, void *userData);
    void (*conferenceJoined)(struct ZetLocalParticipant *p, void *userData);
    // The owner's status handler; nothing in the participant raises it.
    void (*status)(struct ZetLocalParticipant *p, uint32_t value, void *userData);
    void (*participantAdded)(struct ZetLocalParticipant *p, ZetRemoteParticipant *participant, void *userData);
    void (*participantRemoved)(struct ZetLocalParticipant *p, ZetRemoteParticipant *participant, void *userData);
    void (*participantUpdated)(struct ZetLocalParticipant *p, ZetRemoteParticipant *participant, void *userData);
    void (*sourceAdded)(struct ZetLocalParticipant *p, ZetRemoteParticipant *participant, ZetRemoteSource *source,
                        void *userData);
    void (*sourceRemoved)(struct ZetLocalParticipant *p, ZetRemoteParticipant *participant, ZetRemoteSource *source,
                          void *userData);
    void (*sourceUpdated)(struct ZetLocalParticipant *p, ZetRemoteParticipant *participant, ZetRemoteSource *source,
                          void *userData);
    // A remote source record is being destroyed; appData is the one the application left in it.
    void (*sourceDestroyed)(struct ZetLocalParticipant *p, ZetRemoteParticipant *participant, void *appData,
                            void *userData);
    void (*showLocalSource)(struct ZetLocalParticipant *p, struct ZetLocalSource *source, uint32_t width,
                            uint32_t height, uint32_t frameRate, void *userData);
    void (*hideLocalSource)(struct ZetLocalParticipant *p, struct ZetLocalSource *source, void *userData);
    void *reserved2;
    void (*selectionChanged)(struct ZetLocalParticipant *p, ZetRemoteParticipant *participants,
                             const uint32_t *oldSlots, const uint32_t *newSlots, uint32_t count,
                             uint32_t selectedCount, void *userData);
    uint32_t (*chooseCodec)(struct ZetLocalParticipant *p, struct ZetLocalSource *source,
                            const ZetVector_ZetMedia *codecs, void *userData);
    void (*encoderCreated)(struct ZetLocalParticipant *p, uint32_t sourceId, ZetEncoderPlugIn *encoder,
                           void *userData, void *sourceContext);
    void (*encoderReleased)(struct ZetLocalParticipant *p, uint32_t sourceId, ZetEncoderPlugIn *encoder,
                            void *userData, void *sourceContext);
    void (*decoderCreated)(struct ZetLocalParticipant *p, uint32_t sourceId, ZetDecoderPlugIn *decoder,
                           void *userData, void *sourceContext);
    void (*decoderReleased)(struct ZetLocalParticipant *p, uint32_t sourceId, ZetDecoderPlugIn *decoder,
                            void *userData, void *sourceContext);
    void (*mediaReceived)(struct ZetLocalParticipant *p, uint32_t sourceId, void *userData, void *sourceContext,
                          uint32_t payloadType, ZetMediaFrameBase *frame);
    void (*transportStatus)(struct ZetLocalParticipant *p, const char *status, uint32_t component, uint32_t flag,
                            void *userData);
    // ZET_TRUE when it consumed the packet.
    ZetBool (*rtpIntercept)(struct ZetLocalParticipant *p, const ZetRtpHeader *header, const ZetDataBuffer *payload,
                            ZetBool verdict, void *userData);
    void (*conferenceData)(struct ZetLocalParticipant *p, const char *senderUri, const char *name,
                           const char *content, void *userData);
} ZetLocalParticipantCallbacks;

typedef struct ZetLocalParticipant {
    ZetAllocator *allocator;
    ZetVector_ZetUri localAddresses; // the explicit local URI, or the stack's listener addresses; never empty
    ZetBool hasLocalUri;
    ZetUri *localUri; // the first entry of localAddresses
    ZetString displayName;
    ZetMutex lock; // the state, busy count and flags, session, source and feature lists
    ZetClientMediaSession mediaSession;
    ZetScipSessionListener listener; // registered with the signalling stack
    ZetVector_ZetLocalSource localSources; // one reference each
    ZetVector_ZetIdentity features;
    ZetGenericDataHandlerTable dataHandlers;
    ZetStringSet dataNames; // accepted application-data names
    ZetLocalParticipantCallState state;
    ZetScipSessionInterface *session; // one reference, or null
    ZetString conferenceName;
    ZetString endpointId;
    struct ZetClientConference *conference;
    struct ZetClientConference *previousConference;
    ZetRemoteParticipant *peer; // the far side of a point-to-point call, or null
    uint32_t nextSourceNumber;
    ZetBool focus;
    ZetBool mediaRestartNeeded;
    int32_t busyCount;
    ZetBool conferenceBusy;
    ZetBool sessionBusy;
    ZetBool reportEnd;
    uint32_t endReason;
    ZetSemaphore cleanupSemaphore;
    ZetScipSignalingInterface *signaling;
    ZetTimerManager *timerManager;
    ZetLocalParticipantCallbacks callbacks;
    void *userData;
    void *capturerContext; // the application capturer's and renderer's slots, never read here
    void *rendererContext;
    // Internal.
    uint32_t mediaSourceCount;  // peer sources made from unannounced media this call
    ZetBool mediaSourceWarned;  // the cap on them was logged this call
    ZetBool destroyWaiting;     // destruction waits on idleSemaphore for the cleanup of another thread
    ZetSemaphore idleSemaphore; // released by that cleanup
} ZetLocalParticipant;

// ---- Settings.

// Sources a point-to-point peer may bring through unannounced media per call (default 32).
void ZetLocalParticipantSetMaxMediaSources(uint32_t count);

// ---- Life.

typedef enum ZetLocalParticipantStatus {
    ZET_LOCAL_PARTICIPANT_OK = 0,
    ZET_LOCAL_PARTICIPANT_MEDIA_FAILED = 1,
    ZET_LOCAL_PARTICIPANT_FAILED = 2,
} ZetLocalParticipantStatus;

// localUri may be null (the stack's listener addresses are used and the
// participant becomes the stack's default listener); stunServer and
// encryptionFactory may be null. Null, with nothing registered, on failure.
ZetLocalParticipant *ZetLocalParticipantConstruct(ZetLocalParticipant *participant, const char *displayName,
                                                  ZetScipSignalingInterface *signaling, const ZetUri *localUri,
                                                  ZetBool useIce, const char *stunServer,
                                                  ZetTimerManager *timerManager, SrtpFactory *encryptionFactory,
                                                  void *userData, ZetAllocator *allocator, uint32_t *status);
// Ends a call in progress and returns once its cleanup has run (on whichever thread).
void ZetLocalParticipantDestruct(ZetLocalParticipant *participant);

// ---- The call.

ZetLocalParticipantCallResult ZetLocalParticipantCall(ZetLocalParticipant *participant, const ZetUri *called);
// Inside incomingCall the answer runs when the callback returns. ZET_FALSE for
// another call's record, or when answering failed (the call then ends, reason 9).
ZetBool ZetLocalParticipantAnswerCall(ZetLocalParticipant *participant, const ZetLocalParticipantCallRecord *call);
// Ends an offer not yet answered; no callEnded follows.
void ZetLocalParticipantRejectCall(ZetLocalParticipant *participant);
// ZET_FALSE in IDLE, DISCONNECTING and TERMINATED; else the call ends with reason 0.
ZetBool ZetLocalParticipantHangUp(ZetLocalParticipant *participant);
// In CONNECTED: whether the far side is a conference focus.
ZetBool ZetLocalParticipantIsConference(ZetLocalParticipant *participant, ZetBool *focus);
// The call's session with one reference for the caller, or null.
ZetScipSessionInterface *ZetLocalParticipantGetSession(ZetLocalParticipant *participant);
ZetLocalParticipantCallState ZetLocalParticipantGetCallState(ZetLocalParticipant *participant);
// Moves the signalling listener to uri, which becomes the first local address.
ZetBool ZetLocalParticipantSetLocalAddress(ZetLocalParticipant *participant, const ZetUri *uri);
// Sent with the next call; ZET_FALSE when it cannot be copied.
ZetBool ZetLocalParticipantSetDisplayName(ZetLocalParticipant *participant, const char *name);
// Stores and logs the state; the caller holds `lock`.
void ZetLocalParticipantSetCallState(ZetLocalParticipant *participant, ZetLocalParticipantCallState state);
// The state's log name; "?" above 7.
const char *ZetLocalParticipantCallStateToString(ZetLocalParticipantCallState state);
// Sends the local sources, connections, receive bandwidth and data names on the session; nothing without one.
void ZetLocalParticipantSendCapabilities(ZetLocalParticipant *participant);

// ---- Local sources.

// Gives the source its two numbers and registers it with the media session:
// 0, 4 without memory, else the media session's ZetClientRegisterStatus.
uint32_t ZetLocalParticipantAddLocalSource(ZetLocalParticipant *participant, const ZetLocalSource *source);
void ZetLocalParticipantRemoveLocalSource(ZetLocalParticipant *participant, const ZetLocalSource *source);
// Appends every source, one reference each; ZET_FALSE when out of memory.
ZetBool ZetLocalParticipantGetLocalSources(ZetLocalParticipant *participant, ZetVector_ZetLocalSource *out);
// The source of that first number with a reference in *out; ZET_FALSE when there is none.
ZetBool ZetLocalParticipantFindLocalSource(ZetLocalParticipant *participant, uint32_t number, ZetLocalSource *out);
// A far side's show (show set; params may be null) or hide request for the source.
void ZetLocalParticipantApplyShow(const ZetShowParams *params, ZetLocalParticipant *participant, ZetBool show,
                                  const ZetLocalSource *source);
// Raises showLocalSource for every source with 0 x 0 at 0 fps and starts its sender at that size.
void ZetLocalParticipantShowAllLocalSources(ZetLocalParticipant *participant);
// Chooses each local source's codec from the far side's connection descriptions.
void ZetLocalParticipantNegotiateCodecs(ZetLocalParticipant *participant, const ZetVector_ZetConnection *remote);
// Adds the far side's application-data names to the accepted ones.
void ZetLocalParticipantAddAcceptedNames(ZetLocalParticipant *participant, const ZetVector_ZetString *names);
ZetBool ZetLocalParticipantIsAcceptedName(ZetLocalParticipant *participant, const char *name);
// Registers, or replaces, the handler of generic data under name.
ZetBool ZetLocalParticipantRegisterDataHandler(ZetLocalParticipant *participant, const char *name,
                                               ZetGenericDataCallback handler, void *userData);
// "hex:port:time": the hex part is a keyed digest of the hardware addresses of
// interfaces (never the addresses), the port that of the stack's first
// listener or, while the stack has none, that of the participant's own URI.
ZetBool ZetLocalParticipantGenerateEndpointId(ZetLocalParticipant *participant,
                                              const ZetVector_ZetNetworkInterface *interfaces, ZetString *out);

// ---- Services.

// Both texts hold only letters, digits and "_.+-"; sent with the next call.
ZetBool ZetLocalParticipantAddFeature(ZetLocalParticipant *participant, const char *name, const char *version);
// Appends the names of the registered data handlers.
ZetBool ZetLocalParticipantGetDataHandlerNames(ZetLocalParticipant *participant, ZetVector_ZetString *names);
// Sends exactly length bytes: 0 sent, 1 a name the far side never announced,
// 2 not CONNECTED, 3 refused by the session.
uint32_t ZetLocalParticipantSendApplicationData(ZetLocalParticipant *participant, const char *name,
                                                const char *content, ZetSizeT length);
void ZetLocalParticipantSetMaxSendBandwidth(ZetLocalParticipant *participant, uint32_t bitRate);
// Sends the capabilities only when the value changes.
void ZetLocalParticipantSetMaxReceiveBandwidth(ZetLocalParticipant *participant, uint32_t bitRate);
// lists[i] goes to the connection of types[i]; types without one are skipped.
void ZetLocalParticipantSetCodecs(ZetLocalParticipant *participant, const ZetMediaType *types,
                                  const ZetVector_ZetMedia *lists, uint32_t count);
ZetBool ZetLocalParticipantSetDecoderPlugIn(ZetLocalParticipant *participant, const char *codec,
                                            const ZetDecoderPlugInType *type, uintptr_t arg);
// Components without addresses get the local candidates (UDP, then TCP, on
// every interface that is up and not loopback): 0 added, 2 not the AVPF
// profile, 3 no candidates, 4 the media session refused it, 5 its offers failed.
uint32_t ZetLocalParticipantAddMediaConnection(ZetLocalParticipant *participant, const ZetConnection *description);
// The connection stays stopped until the session ends; ZET_FALSE when there was none.
ZetBool ZetLocalParticipantRemoveMediaConnection(ZetLocalParticipant *participant, ZetMediaType type);
void ZetLocalParticipantSetAbaThreshold(ZetLocalParticipant *participant, uint32_t level);
// In CONNECTED appends the far side's participants, one reference each; nothing otherwise.
ZetBool ZetLocalParticipantGetRemoteParticipants(ZetLocalParticipant *participant,
                                                 ZetVector_ZetRemoteParticipant *out);
// The far side's participant of that URI in out with a reference, or null.
ZetRemoteParticipant *ZetLocalParticipantFindRemoteParticipant(ZetLocalParticipant *participant,
                                                               ZetRemoteParticipant *out, const ZetUri *uri);
// Asks the far side to send (show) or stop (hide, which drops our decoder
// first) the source; ZET_FALSE outside CONNECTED.
ZetBool ZetLocalParticipantShowRemoteSource(ZetLocalParticipant *participant, const ZetRemoteSource *source,
                                            const ZetShowParams *params);
ZetBool ZetLocalParticipantHideRemoteSource(ZetLocalParticipant *participant, const ZetRemoteSource *source);
// ZET_FALSE without a conference.
ZetBool ZetLocalParticipantSelectRemoteSource(ZetLocalParticipant *participant, const ZetRemoteSource *source);
// ---- Conference services: nothing (ZET_FALSE) unless CONNECTED with a conference.

// Generic data through the conference to target (null: everyone): 0 sent,
// 2 not CONNECTED with a conference, 3 refused.
uint32_t ZetLocalParticipantSendGenericData(ZetLocalParticipant *participant, const ZetRemoteParticipant *target,
                                            const char *name, const char *content);
// How many of the focus's selected participants this client shows.
void ZetLocalParticipantSetNumSelected(ZetLocalParticipant *participant, uint32_t count);
// 0 self like anyone, 1 never self, 2 self only when the focus selects nobody else.
void ZetLocalParticipantSetSelfViewLoopbackPolicy(ZetLocalParticipant *participant, uint32_t policy);
void ZetLocalParticipantSetReceiveBandwidth(ZetLocalParticipant *participant, uint32_t bitRate);
// The six show values pass through unchanged.
ZetBool ZetLocalParticipantSetShowParameters(ZetLocalParticipant *participant, const uint32_t *ids,
                                             const ZetBool *onFlags, ZetBool defaultOn, const ZetShowParams *params,
                                             ZetSizeT count, ZetBool markOthersOff);
ZetBool ZetLocalParticipantSetAudioReceiveMode(ZetLocalParticipant *participant, uint32_t mode);
// The conference's name cut to size.
ZetBool ZetLocalParticipantGetConferenceName(ZetLocalParticipant *participant, char *buffer, ZetSizeT size);
// Test seam: where the local candidates' interfaces come from; null restores the system's.
void ZetLocalParticipantSetEnumerateInterfaces(ZetNetworkInterfaceEnumerateFunction enumerate, void *context);

// Whether uri equals one of localAddresses (ZetUriEqual): the conference reports this endpoint itself.
ZetBool ZetLocalParticipantIsLocalAddress(const ZetLocalParticipant *participant, const ZetUri *uri);
