// This endpoint's side of one call: the record that the application embeds per
// call, holding the call's media session, its addresses, call state and the
// callbacks through which it reports. Remote participants and sources reach it
// for their `isLocal` flag and the `sourceDestroyed` report. Callbacks run on
// the thread that delivered the event, never under `lock`.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetString.h"
#include "Os/ZetUri.h"
#include "ProtocolStack/ZetProtocolMessage.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientUtils.h"

struct ZetLocalParticipant;
struct ZetLocalSource;
struct ZetClientConference;
struct ZetLocalParticipantCallRecord;
struct ZetScipSessionListenerOperations;
struct ZetScipSessionInterface;
struct ZetScipSignalingInterface;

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

// Each receives the participant first and `userData` last; null ones are skipped.
typedef struct ZetLocalParticipantCallbacks {
    void (*incomingCall)(struct ZetLocalParticipant *p, struct ZetLocalParticipantCallRecord *call, ZetBool focus,
                         void *userData);
    void (*connected)(struct ZetLocalParticipant *p, ZetBool focus, void *userData);
    void (*callEnded)(struct ZetLocalParticipant *p, uint32_t zero, uint32_t reason, void *userData);
    void (*conferenceJoined)(struct ZetLocalParticipant *p, void *userData);
    void *reserved1;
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
    struct {
        const struct ZetScipSessionListenerOperations *operations;
    } listener; // laid out as the signalling stack's listener record
    ZetVector<struct ZetLocalSource> localSources; // one reference each
    ZetVector_ZetIdentity features;
    ZetGenericDataHandlerTable dataHandlers;
    ZetStringSet dataNames; // accepted application-data names
    ZetLocalParticipantCallState state;
    struct ZetScipSessionInterface *session; // one reference, or null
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
    struct ZetScipSignalingInterface *signaling;
    ZetTimerManager *timerManager;
    ZetLocalParticipantCallbacks callbacks;
    void *userData;
    void *capturerContext; // the application capturer's and renderer's slots, never read here
    void *rendererContext;
} ZetLocalParticipant;

// Whether uri equals one of localAddresses (ZetUriEqual): the conference reports this endpoint itself.
ZetBool ZetLocalParticipantIsLocalAddress(const ZetLocalParticipant *participant, const ZetUri *uri);
