// The client media session: all RTP and RTCP media of one call. It owns up to
// five media connections (one per media type), the senders of the local
// sources and the receivers of the remote sources (both maps keyed by SSRC,
// a source with a secondary id under both), the codec plug-in table by RTP
// payload name and the rate shaper group, and reports upward through one
// listener table.
// Locks: tableLock (plug-in table, connection slots, descriptions, FEC
// formats) and localLock/remoteLock (the maps) are each taken alone; a
// sender's or receiver's lock may be taken under localLock or remoteLock,
// never the reverse; the ABA lock is innermost. Listener calls run without
// any session lock, inside callbackGuard held shared; destruction takes the
// guard exclusive, so once it has begun no listener is called.
#pragma once

#include <atomic>

#include "Os/ZetList.h"
#include "Os/ZetMutex.h"
#include "Os/ZetSharedLock.h"
#include "Os/ZetString.h"
#include "Os/ZetTimer.h"
#include "Os/ZetUnordered.h"
#include "Os/ZetVector.h"
#include "RateShaper/ZetRateShaperGroup.h"
#include "RateShaper/ZetRateTracker.h"
#include "Rtp/ZetAba.h"
#include "Rtp/ZetEnergyRanker.h"
#include "Rtp/ZetMediaConnection.h"
#include "Stun/ZetIce.h"
#include "client/ZetCodecPlugIn.h"

#define ZET_CLIENT_MEDIA_TYPES 5u
#define ZET_CLIENT_PRECEDENCE_SLOTS 4u // send classes 0 to 2, then RTCP
#define ZET_CLIENT_PRECEDENCE_UNCHANGED (-1)
#define ZET_CLIENT_MAX_BANDWIDTH 100000000u
#define ZET_CLIENT_MIN_RTP_SOCKET_BUFFER 65536u
#define ZET_CLIENT_DEFAULT_MAX_RECEIVERS 1024u

struct ZetClientMediaSession;
struct ZetClientSender;
struct ZetClientReceiver;

// The listener table, in slot order; any slot may stay null.
typedef struct ZetClientMediaSessionCallbacks {
    void (*encoderCreated)(struct ZetClientMediaSession *session, uint32_t sourceId, ZetEncoderPlugIn *encoder,
                           void *userData, void *sourceContext);
    void (*encoderDestroyed)(struct ZetClientMediaSession *session, uint32_t sourceId, ZetEncoderPlugIn *encoder,
                             void *userData, void *sourceContext);
    void (*decoderCreated)(struct ZetClientMediaSession *session, uint32_t sourceId, ZetDecoderPlugIn *decoder,
                           void *userData, void *sourceContext);
    void (*decoderDestroyed)(struct ZetClientMediaSession *session, uint32_t sourceId, ZetDecoderPlugIn *decoder,
                             void *userData, void *sourceContext);
    void (*mediaReceived)(struct ZetClientMediaSession *session, uint32_t sourceId, void *userData,
                          void *sourceContext, uint32_t payloadType, ZetMediaFrameBase *frame);
    void (*connectionStatus)(struct ZetClientMediaSession *session, const char *status, uint32_t component,
                             uint32_t flag, void *userData);
    // ZET_TRUE consumes the packet.
    ZetBool (*packetReceived)(struct ZetClientMediaSession *session, const ZetRtpHeader *header,
                              const ZetDataBuffer *payload, ZetBool verdict, void *userData);
    ZetBool (*nackReceived)(struct ZetClientMediaSession *session, uint32_t mediaSsrc, uint16_t sequenceNumber,
                            void *userData);
    ZetBool (*firReceived)(struct ZetClientMediaSession *session, uint32_t mediaSsrc, void *userData);
    // The owner drops the context it gave at registration.
    void (*localSourceReleased)(struct ZetClientMediaSession *session, void *sourceContext, void *userData);
    void (*remoteSourceReleased)(struct ZetClientMediaSession *session, void *sourceContext, void *userData);
    void (*packetSent)(struct ZetClientMediaSession *session, ZetMediaType mediaType, const ZetRtpHeader *header,
                       const ZetDataBuffer *extension, const ZetDataBuffer *payload, ZetTime sendTime,
                       ZetBool cache, ZetBool intra, ZetBool streamStart, uint32_t dropCategory);
    ZetBool (*firRequested)(struct ZetClientMediaSession *session, uint32_t sourceId);
    // ZET_TRUE: a receiver has now been registered for the SSRC.
    ZetBool (*unknownSource)(struct ZetClientMediaSession *session, uint32_t ssrc, ZetMediaType mediaType,
                             uint32_t payloadType, void *userData);
} ZetClientMediaSessionCallbacks;

// One RTP payload name bound to an encoder and a decoder table with their user values.
typedef struct ZetClientPlugInEntry {
    ZetString mimeName; // compared byte for byte
    const ZetEncoderPlugInType *encoderType;
    uintptr_t encoderArg;
    const ZetDecoderPlugInType *decoderType;
    uintptr_t decoderArg;
} ZetClientPlugInEntry;

ZetClientPlugInEntry *ZetClientPlugInEntryConstruct(ZetClientPlugInEntry *entry, const char *mimeName,
                                                    ZetAllocator *allocator);
ZetClientPlugInEntry *ZetClientPlugInEntryConstructCopy(ZetClientPlugInEntry *dst, const ZetClientPlugInEntry *src);
ZetClientPlugInEntry *ZetClientPlugInEntryAssign(ZetClientPlugInEntry *dst, const ZetClientPlugInEntry *src);
void ZetClientPlugInEntryDestruct(ZetClientPlugInEntry *entry);
// Name and the four words equal; ordered by name.
ZetBool ZetClientPlugInEntryEqual(const ZetClientPlugInEntry *a, const ZetClientPlugInEntry *b);
ZetBool ZetClientPlugInEntryLess(const ZetClientPlugInEntry *a, const ZetClientPlugInEntry *b);

ZET_ELEMENT_RECORD(ZetClientPlugInEntry);
ZET_DECLARE_VECTOR(ZetClientPlugInEntry);

typedef ZetMediaConnection *ZetMediaConnectionPtr;
ZET_DECLARE_VECTOR(ZetMediaConnectionPtr);

typedef struct ZetClientMediaSession {
    ZetAllocator *allocator;
    ZetBool useIce;
    ZetIceMultimediaSession iceSession; // built only with useIce
    ZetRtpSessionParams videoRtpParameters; // every connection but audio's
    ZetRtpSessionParams audioRtpParameters;
    std::atomic<ZetMediaConnection *> connections[ZET_CLIENT_MEDIA_TYPES]; // slots change under tableLock
    uint32_t connectionOfType[ZET_CLIENT_MEDIA_TYPES]; // media type -> slot; the identity
    uint32_t activeSenders[ZET_CLIENT_MEDIA_TYPES];    // started local sources, under localLock
    // Per media type: IP precedence of send classes 0 to 2 and of RTCP; -1 leaves it unchanged.
    std::atomic<int32_t> precedence[ZET_CLIENT_MEDIA_TYPES][ZET_CLIENT_PRECEDENCE_SLOTS];
    ZetRateShaperGroup rateShaperGroup;
    ZetRateShaperConfig rateShaperConfig[ZET_RATE_SHAPER_GROUP_SLOTS];
    ZetMedia *fecFormat[ZET_CLIENT_MEDIA_TYPES]; // the negotiated "ulpfec" per type, owned; under tableLock
    ZetTimer reallocationTimer;                  // every 100 ms once the far side's descriptions are in
    std::atomic<uint32_t> reallocationState;   // the last application queue delay of the reallocation, ms
    std::atomic<uint32_t> maxSendBandwidth;    // bit/s
    std::atomic<uint32_t> maxReceiveBandwidth; // bit/s
    std::atomic<uint32_t> remoteReceiveLimit;  // bit/s
    uint32_t targetRate[ZET_CLIENT_MEDIA_TYPES];
    ZetMutex localLock;  // senders, activeSenders, targetRate, shaper start/stop, connection enable state
    ZetMutex remoteLock; // receivers, receiverCount and the decoder cache
    ZetUnordered_ZetUint__ZetVoidPtr senders;   // SSRC -> ZetClientSender, one reference per key
    ZetUnordered_ZetUint__ZetVoidPtr receivers; // SSRC -> ZetClientReceiver, one reference per key
    uint32_t receiverCount;                     // registered remote sources
    ZetList_ZetVoidPtr decoderCache;            // receivers, most recently used first
    uint32_t decoderCacheCapacity;              // 0: the cache never holds a receiver
    uint32_t decoderCacheCount;
    ZetVector_ZetClientPlugInEntry plugIns; // under tableLock
    void *decoderContext;                   // handed to decoders; stays null
    ZetString cname;
    ZetString name;
    ZetEnergyRanker localEnergyRanker;  // every sender's candidate
    ZetEnergyRanker remoteEnergyRanker; // every receiver's candidate
    uint32_t minRtpSocketBuffer;        // the RTP socket buffer is raised to this when a transport is ready
    ZetAba aba;
    ZetRateTracker receiveRateTracker; // 1 s, RTP bits received by the whole session
    ZetSharedLock callbackGuard;       // shared around each listener call; exclusive from destruction on
    ZetClientMediaSessionCallbacks callbacks;
    SrtpFactory *encryptionFactory; // may be null: media in the clear
    std::atomic<ZetBool> destroying;
    void *userData; // passed to the listeners
    // Internal.
    ZetMutex tableLock;
    ZetVector_ZetMediaConnectionPtr retiredConnections; // removed connections, stopped, kept until the end
} ZetClientMediaSession;

// ---- Settings.

// Remote sources a session registers at most (default 1024); more are refused with a WARNING.
void ZetClientMediaSessionSetMaxReceivers(uint32_t count);
uint32_t ZetClientMediaSessionGetMaxReceivers(void);

// ---- Life.

// stunServer is "host" or "host:port" (port 0 or none: 3478), null for none;
// encryptionFactory may be null. Null, with nothing left, on failure.
ZetClientMediaSession *ZetClientMediaSessionConstruct(ZetClientMediaSession *session, const char *cname,
                                                      const char *name, ZetBool useIce, const char *stunServer,
                                                      ZetTimerManager *timerManager, SrtpFactory *encryptionFactory,
                                                      ZetAllocator *allocator, void *userData);
// Refused (ERROR) from inside one of this session's own listener calls.
void ZetClientMediaSessionDestruct(ZetClientMediaSession *session);
// Restarts every connection, then resets the ABA state; ZET_FALSE at the first that fails.
ZetBool ZetClientMediaSessionStart(ZetClientMediaSession *session);
// Ends the call's media and prepares the next: connections stopped, encoders
// released, fresh ICE credentials, connections restarted.
ZetBool ZetClientMediaSessionStop(ZetClientMediaSession *session);

// ---- Sources. The returned sender or receiver carries no reference of the caller's.

typedef enum ZetClientRegisterStatus {
    ZET_CLIENT_REGISTER_OK = 0,
    ZET_CLIENT_REGISTER_NO_CONNECTION = 1,
    ZET_CLIENT_REGISTER_ALREADY_REGISTERED = 2,
    ZET_CLIENT_REGISTER_NOT_BUILT = 3,
} ZetClientRegisterStatus;

struct ZetClientSender *ZetClientMediaSessionRegisterLocalSource(ZetClientMediaSession *session,
                                                                 const ZetSource *source, void *sourceContext,
                                                                 uint32_t *status);
void ZetClientMediaSessionUnregisterLocalSource(ZetClientMediaSession *session, uint32_t sourceId);
void ZetClientMediaSessionUnregisterAllLocalSources(ZetClientMediaSession *session);
struct ZetClientReceiver *ZetClientMediaSessionRegisterRemoteSource(ZetClientMediaSession *session,
                                                                    const ZetSource *source, void *sourceContext);
void ZetClientMediaSessionUnregisterRemoteSource(ZetClientMediaSession *session, uint32_t sourceId);
void ZetClientMediaSessionUnregisterAllRemoteSources(ZetClientMediaSession *session);

// Lookups by either id of a source; each result holds a reference the caller releases.
struct ZetClientSender *ZetClientMediaSessionFindSender(ZetClientMediaSession *session, uint32_t id);
// Null with *secondary set when id is a source's secondary id.
struct ZetClientSender *ZetClientMediaSessionFindPrimarySender(ZetClientMediaSession *session, uint32_t id,
                                                               ZetBool *secondary);
struct ZetClientReceiver *ZetClientMediaSessionFindReceiver(ZetClientMediaSession *session, uint32_t id);
struct ZetClientReceiver *ZetClientMediaSessionFindPrimaryReceiver(ZetClientMediaSession *session, uint32_t id,
                                                                   ZetBool *secondary);

// Sets the RTCP CNAME of a registered sender's primary id; a secondary or unknown id changes nothing.
void ZetClientMediaSessionSetSourceCname(ZetClientMediaSession *session, uint32_t sourceId, const char *cname);

// ---- Media connections (the session lock inside; lookups copy what they search).

// Null when the description's media type has a connection already or the connection cannot be built.
ZetMediaConnection *ZetClientMediaSessionAddMediaConnection(ZetClientMediaSession *session,
                                                            const ZetConnection *localDescription);
// The connection is stopped and kept until the session ends; ZET_FALSE without one.
ZetBool ZetClientMediaSessionRemoveMediaConnection(ZetClientMediaSession *session, ZetMediaType mediaType);
ZetMediaConnection *ZetClientMediaSessionGetMediaConnection(ZetClientMediaSession *session, ZetMediaType mediaType);
// Appends a copy of each present connection's local description, in connection order.
ZetBool ZetClientMediaSessionGetConnections(ZetClientMediaSession *session, ZetVector_ZetConnection *connections);
// Hands each description to the connection of its type (enabled when started
// sources use it) and sets the ABA's feedback kind from it.
void ZetClientMediaSessionSetRemoteConnections(ZetClientMediaSession *session, const ZetVector_ZetConnection *remotes,
                                               ZetBool renumber);
ZetBool ZetClientMediaSessionSetPayloadFormats(ZetClientMediaSession *session, ZetMediaType mediaType,
                                               const ZetVector_ZetMedia *formats);
// Offers an "rtx" format for every offered format whose encoder wants one.
void ZetClientMediaSessionAddRtxFormats(ZetClientMediaSession *session);
ZetBool ZetClientMediaSessionSetFecFormat(ZetClientMediaSession *session, ZetMediaType mediaType,
                                          const ZetMedia *format);
// The RTCP value, when not -1, goes to the type's connection at once; the others are used per packet.
void ZetClientMediaSessionSetMediaTypeLimits(ZetClientMediaSession *session, ZetMediaType mediaType,
                                             int32_t class0, int32_t class1, int32_t class2, int32_t rtcp);

// RTCP clock rates of the type's connection: 0 or ZET_FALSE without one.
uint32_t ZetClientMediaSessionGetDefaultClockRate(ZetClientMediaSession *session, ZetMediaType mediaType);
ZetBool ZetClientMediaSessionSetDefaultClockRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                 uint32_t clockRate);
uint32_t ZetClientMediaSessionGetLocalMemberClockRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                      uint32_t ssrc);
ZetBool ZetClientMediaSessionSetLocalMemberClockRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                     uint32_t ssrc, uint32_t clockRate);
uint32_t ZetClientMediaSessionGetRemoteMemberClockRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                       uint32_t ssrc);
ZetBool ZetClientMediaSessionSetRemoteMemberClockRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                      uint32_t ssrc, uint32_t clockRate);

// ---- Codec plug-in table (the session lock inside).

// Finds or adds the payload name's entry; ZET_FALSE when it cannot be added.
ZetBool ZetClientMediaSessionSetEncoderPlugIn(ZetClientMediaSession *session, const char *mimeName,
                                              const ZetEncoderPlugInType *type, uintptr_t arg);
ZetBool ZetClientMediaSessionSetDecoderPlugIn(ZetClientMediaSession *session, const char *mimeName,
                                              const ZetDecoderPlugInType *type, uintptr_t arg);
const ZetEncoderPlugInType *ZetClientMediaSessionGetEncoderPlugInByMimeType(ZetClientMediaSession *session,
                                                                            const char *mimeName, uintptr_t *arg);
// Encoders come from the formats the far side accepts, decoders from those
// this end offered; format (constructed by the caller) is assigned the match.
const ZetEncoderPlugInType *ZetClientMediaSessionGetEncoderPlugIn(ZetClientMediaSession *session,
                                                                  ZetMediaType mediaType, uint32_t payloadType,
                                                                  ZetMedia *format, uintptr_t *arg);
const ZetDecoderPlugInType *ZetClientMediaSessionGetDecoderPlugIn(ZetClientMediaSession *session,
                                                                  ZetMediaType mediaType, uint32_t payloadType,
                                                                  ZetMedia *format, uintptr_t *arg);

// ---- The send path.

// A raw frame for the source's encoder: ZetClientSendFrameResult (1 unknown
// source, 7 no connection, 2 connection not ready, else the sender's result).
uint32_t ZetClientMediaSessionSendFrame(ZetClientMediaSession *session, uint32_t sourceId, ZetMediaFrame *frame);
// One RTP packet of a sender, without the sender's lock: audio goes out at
// once (bytes sent), other types into their shaper (the packet size, taken or
// not). A send time of ZET_TIME_INFINITE marks a retransmission. 0 when there
// is no connection or sender or the packet cannot be built.
uint32_t ZetClientMediaSessionSend(ZetClientMediaSession *session, ZetMediaType mediaType, const ZetRtpHeader *header,
                                   const ZetDataBuffer *extension, const ZetDataBuffer *payload,
                                   const ZetList_ZetSharedPtr *fecPackets, ZetTime sendTime, ZetBool intra,
                                   uint32_t sendClass, uint32_t dropCategory, uint16_t realSequenceNumber);
// The shaper group's callbacks (its timer thread); context is the session, packet a ZetMediaConnectionPacket.
ZetBool ZetClientMediaSessionSendShaped(void *context, void *packet, uint32_t priority, uint32_t rtpTimestamp);
void ZetClientMediaSessionDropShaped(void *context, void *packet);
// The connection's dummy extension elements, so the header has its final size before FEC takes it.
ZetBool ZetClientMediaSessionAddDummyExtensionHeaders(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                      ZetRtpHeader *header, const ZetDataBuffer *extension);

// ---- Internal: the RTP sessions' callbacks (exposed for tests).

void ZetClientMediaSessionOnConnectionStatus(ZetRtpSession *rtpSession, int32_t status, uint32_t component,
                                             uint32_t flag);
void ZetClientMediaSessionOnLocalAddresses(ZetRtpSession *rtpSession, ZetBool success);
void ZetClientMediaSessionOnTransportReady(ZetRtpSession *rtpSession, ZetBool ready);

// ---- The receive path (the media loop thread).

// The RTP and RTCP callbacks of both RTP parameter sets.
void ZetClientMediaSessionOnRtpReceived(ZetRtpSession *rtpSession, const ZetRtpHeader *header,
                                        const ZetDataBuffer *payload, ZetBool verdict, const ZetRtpPacketInfo *info);
void ZetClientMediaSessionOnRtcpReceived(ZetRtpSession *rtpSession, ZetRtcpSubpacket *subpacket);
// The ABA's feedback callback (context = the session): sent on the first present connection.
void ZetClientMediaSessionSendAbaFeedback(void *context, uint32_t sendTime, uint32_t delay, uint32_t receivedRate,
                                          uint32_t lossEventRate, uint32_t abaRate, int32_t averageDelayDifference,
                                          uint32_t averageArrivalDifference, uint32_t feedbackKind);
// A received packet as a media payload: "#PKT" sharing the buffer, plus the
// connection's negotiated extension entries (connection may be null). An
// extension that cannot be parsed is only logged.
ZetBool ZetMediaPayloadConstructFromPayload(ZetMediaPayload *payload, const ZetRtpHeader *header,
                                            const ZetDataBuffer *buffer, ZetMediaConnection *connection,
                                            ZetAllocator *allocator);
// Moves a video or application receiver to the front of the decoder cache; an
// evicted receiver drops its decoder after remoteLock is left.
void ZetClientMediaSessionUpdateDecoderLruCache(ZetClientMediaSession *session, struct ZetClientReceiver *receiver);
// Warnings a peer can provoke per packet (unknown sources, NACK and FIR for
// sources not ours) log once per SSRC and text per interval (default 1 s);
// the rest go to DEBUG with a count.
void ZetClientMediaSessionSetPeerWarningInterval(ZetTime interval);
// Tests only: the cache's capacity stays 0 in the engine.
void ZetClientMediaSessionSetDecoderCacheCapacityForTest(ZetClientMediaSession *session, uint32_t capacity);

// ---- Remote sources (any thread); an unknown id gives ZET_FALSE.

struct ZetClientReceiverStatistics;
ZetBool ZetClientMediaSessionGetRemoteSourceStatistics(ZetClientMediaSession *session, uint32_t sourceId,
                                                       struct ZetClientReceiverStatistics *statistics);
// format (constructed by the caller) is assigned the current decoder's format.
ZetBool ZetClientMediaSessionGetRemoteSourceFormat(ZetClientMediaSession *session, uint32_t sourceId,
                                                   ZetMedia *format);
// The decoder's optional control operation; ZET_FALSE without receiver, decoder or operation.
ZetBool ZetClientMediaSessionSetRemoteSourceDecoderOption(ZetClientMediaSession *session, uint32_t sourceId,
                                                          int32_t value);
// The receiver drops its decoder (decoderDestroyed) until its next primary packet.
void ZetClientMediaSessionReleaseRemoteDecoder(ZetClientMediaSession *session, uint32_t sourceId);
