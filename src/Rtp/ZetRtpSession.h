// One RTP stream pair (RTP and RTCP) with one peer over a pair of plain
// transport sockets (stream connections carry RFC 4571 frames) or an ICE media
// stream of two components (1 RTP, 2 RTCP), protected by an SRTP session when the local description
// carries keys. The session's recursive lock is shared with its RTCP session;
// every callback to the owner runs after it is released.
#pragma once

#include "Os/ZetDataBuffer.h"
#include "Os/ZetMutex.h"
#include "RateShaper/ZetRateTracker.h"
#include "Rtp/ZetNackTracker.h"
#include "Rtp/ZetRtcpSession.h"
#include "Signaling/ZetConnection.h"
#include "Stun/ZetIce.h"
#include "transport/ZetTransport.h"
#include "transport/ZetStreamFramer.h"
#include "transport/ZetTransportAddress.h"

#define ZET_RTP_SESSION_SEND_HEADER_SIZE 76u // 12 fixed, 60 for CSRCs and extension data, 4 extension head
#define ZET_RTP_SESSION_SEND_DELAY_CAPACITY 60u
#define ZET_RTP_SESSION_TRANSPORT_ERROR 28
#define ZET_RTP_SESSION_IP_UDP_BITS 224u // 28 bytes of IPv4 and UDP headers

// ---- SRTP tables, filled by the SRTP plug-in.

struct SrtpFactory;
struct SrtpSession;

typedef struct SrtpSessionOperations {
    ZetBool (*setLocalCryptoData)(struct SrtpSession *session, const ZetSrtp *keys, const ZetEncryption *rtpEncryption,
                                  const ZetAuthentication *rtpAuthentication, const ZetEncryption *rtcpEncryption,
                                  const ZetAuthentication *rtcpAuthentication);
    ZetBool (*setRemoteCryptoData)(struct SrtpSession *session, const ZetSrtp *keys,
                                   const ZetEncryption *rtpEncryption, const ZetAuthentication *rtpAuthentication,
                                   const ZetEncryption *rtcpEncryption, const ZetAuthentication *rtcpAuthentication);
    ZetBool (*addLocalSource)(struct SrtpSession *session, uint32_t ssrc);
    void (*removeLocalSource)(struct SrtpSession *session, uint32_t ssrc);
    void (*removeRemoteSource)(struct SrtpSession *session, uint32_t ssrc);
    // The output buffer comes in empty and leaves holding the result.
    ZetBool (*encryptRtp)(struct SrtpSession *session, const ZetSocketBuffer *ranges, ZetSizeT count,
                          ZetDataBuffer *out, ZetAllocator *allocator);
    ZetBool (*encryptRtcp)(struct SrtpSession *session, const uint8_t *bytes, ZetSizeT length, ZetDataBuffer *out,
                           ZetAllocator *allocator);
    ZetBool (*decryptRtp)(struct SrtpSession *session, const ZetDataBuffer *in, ZetDataBuffer *out,
                          ZetAllocator *allocator);
    ZetBool (*decryptRtcp)(struct SrtpSession *session, const ZetDataBuffer *in, ZetDataBuffer *out,
                           ZetAllocator *allocator);
} SrtpSessionOperations;

typedef struct SrtpSession {
    const SrtpSessionOperations *operations;
} SrtpSession;

typedef struct SrtpFactoryOperations {
    void (*destruct)(struct SrtpFactory *factory);
    SrtpSession *(*createSession)(struct SrtpFactory *factory);
    void (*destroySession)(struct SrtpFactory *factory, SrtpSession *session);
} SrtpFactoryOperations;

typedef struct SrtpFactory {
    const SrtpFactoryOperations *operations;
} SrtpFactory;

// ---- Records.

struct ZetRtpSession;

// What the transport knew of a received packet.
typedef struct ZetRtpPacketInfo {
    ZetTime receiveTime; // ZET_TIME_INFINITE: unknown
    ZetBool hasSource;
    ZetSocketAddress source; // datagrams only
} ZetRtpPacketInfo;

typedef void (*ZetRtpSessionRtpReceivedCallback)(struct ZetRtpSession *session, const ZetRtpHeader *header,
                                                 const ZetDataBuffer *payload, ZetBool verdict,
                                                 const ZetRtpPacketInfo *info);
typedef void (*ZetRtpSessionRtcpReceivedCallback)(struct ZetRtpSession *session, ZetRtcpSubpacket *subpacket);
// componentFlag: 0 RTP, 1 RTCP.
typedef void (*ZetRtpSessionTransportErrorCallback)(struct ZetRtpSession *session, int32_t errorCode,
                                                    uint32_t componentFlag, uint32_t flag);
typedef void (*ZetRtpSessionResultCallback)(struct ZetRtpSession *session, ZetBool result);
typedef void (*ZetRtpSessionNackAbandonedCallback)(struct ZetRtpSession *session, uint32_t ssrc);

typedef struct ZetRtpSessionParams {
    uint32_t rtcpMode; // must be 1
    ZetRtpSessionRtpReceivedCallback rtpReceived;
    ZetRtpSessionRtcpReceivedCallback rtcpReceived;
    ZetRtpSessionTransportErrorCallback transportError;
    ZetRtpSessionResultCallback gatheringComplete;
    ZetRtpSessionResultCallback connected;
    ZetTimerManager *timerManager;
    ZetTime avpfRegularInterval;
    uint32_t defaultClockRate;
    SrtpFactory *srtpFactory; // may be null: media in the clear
    ZetAllocator *allocator;
} ZetRtpSessionParams;

typedef struct ZetRtpSession {
    ZetRtcpSession rtcp; // first: the session can stand for its RTCP session
    ZetMutex lock;
    ZetRtpHeader receiveHeader;
    ZetBool started;
    ZetBool iceMode;
    ZetIceMediaStream *ice; // ICE mode: the stream, from the allocator
    ZetBool remoteCredentialsSet;
    ZetBool checkingStarted;
    ZetBool connectivityResult; // the last result of connectivity checking
    ZetTransport *transport;    // plain mode from here to connectionAccepted
    ZetTransportSocket *rtpSocket;
    ZetTransportSocket *rtcpSocket;
    ZetTransportConnection *rtpConnection;
    ZetTransportConnection *rtcpConnection;
    ZetRtpStreamFramer *rtpFramer; // stream transports: RFC 4571 frames; null on datagrams
    ZetRtpStreamFramer *rtcpFramer;
    ZetTransportReceiverPlugIn receiverTable;
    const ZetTransportReceiverPlugIn *receiver; // points at receiverTable; handed to the sockets
    ZetBool connectionAccepted;
    ZetRtpSessionRtpReceivedCallback rtpReceived;
    ZetRtpSessionRtcpReceivedCallback rtcpReceived;
    ZetRtpSessionTransportErrorCallback transportError;
    ZetRtpSessionNackAbandonedCallback nackAbandoned;
    ZetRtpSessionResultCallback gatheringComplete;
    ZetRtpSessionResultCallback connected;
    ZetRtpSendDelayWindow sendDelays;
    SrtpFactory *srtpFactory;
    SrtpSession *srtp; // while started and keys exist
    ZetConnection localDescription;
    ZetRateTracker *receiveRateTracker; // the owner's, may be null
    ZetAllocator *allocator;
    void *owner;
} ZetRtpSession;

// ---- Construction and life.

// Plain mode (iceSession null) opens and starts the sockets; ICE mode starts
// gathering on localRtpAddresses. Null with nothing left allocated on failure.
// localRtcpAddresses may be null (RTCP on the RTP port + 1).
ZetRtpSession *ZetRtpSessionConstructFull(ZetRtpSession *session, uint32_t rtcpProfile,
                                          const ZetRtpSessionParams *params, uint64_t sessionBandwidth,
                                          const ZetVector_ZetTransportAddress *localRtpAddresses,
                                          const ZetVector_ZetTransportAddress *localRtcpAddresses,
                                          ZetIceMultimediaSession *iceSession, const ZetConnection *localDescription, ZetRateTracker *receiveRateTracker,
                                          void *owner, ZetAllocator *allocator);
void ZetRtpSessionDestruct(ZetRtpSession *session);
// localDescription may be null; returns the started flag.
ZetBool ZetRtpSessionStart(ZetRtpSession *session, const ZetConnection *localDescription);
void ZetRtpSessionStop(ZetRtpSession *session, const char *byeReason);
// remoteRtcpAddresses may be null or empty (RTCP to the RTP port + 1).
ZetBool ZetRtpSessionSetDestinations(ZetRtpSession *session, const ZetVector_ZetTransportAddress *remoteRtpAddresses,
                                     const ZetVector_ZetTransportAddress *remoteRtcpAddresses,
                                     const ZetConnection *remoteDescription, ZetBool *connected);
// ICE mode only.
ZetBool ZetRtpSessionSetRemoteIceCredentials(ZetRtpSession *session, const char *usernameFragment,
                                             const char *password, ZetBool remoteLite);
// Constructs *address on success.
ZetBool ZetRtpSessionGetRtpRemoteAddress(ZetRtpSession *session, ZetTransportAddress *address);
ZetBool ZetRtpSessionSetSrtpPlugIn(ZetRtpSession *session, SrtpFactory *factory);
void ZetRtpSessionSetNackAbandonedCallback(ZetRtpSession *session, ZetRtpSessionNackAbandonedCallback callback);

// ---- Sending.

ZetBool ZetRtpSessionSendRtp(ZetRtpSession *session, const ZetRtpHeader *header, const uint8_t *payload,
                             ZetSizeT payloadLength, ZetTime sampleTime);
ZetBool ZetRtpSessionSendRawRtcp(ZetRtpSession *session, const uint8_t *bytes, ZetSizeT length);

// ---- Socket options: true when the socket or, failing that, the connection took it.

ZetBool ZetRtpSessionSetRtpSendBufferSize(ZetRtpSession *session, int32_t size);
ZetBool ZetRtpSessionSetRtpReceiveBufferSize(ZetRtpSession *session, int32_t size);
ZetBool ZetRtpSessionSetRtcpSendBufferSize(ZetRtpSession *session, int32_t size);
ZetBool ZetRtpSessionSetRtcpReceiveBufferSize(ZetRtpSession *session, int32_t size);
ZetBool ZetRtpSessionGetRtpSendBufferSize(ZetRtpSession *session, int32_t *size);
ZetBool ZetRtpSessionGetRtpReceiveBufferSize(ZetRtpSession *session, int32_t *size);
ZetBool ZetRtpSessionGetRtpPrecedence(ZetRtpSession *session, int32_t *precedence);
ZetBool ZetRtpSessionGetRtcpSendBufferSize(ZetRtpSession *session, int32_t *size);
ZetBool ZetRtpSessionGetRtcpReceiveBufferSize(ZetRtpSession *session, int32_t *size);
ZetBool ZetRtpSessionGetRtcpPrecedence(ZetRtpSession *session, int32_t *precedence);
// On the socket and the connection; either succeeding is success. RTP -1: unchanged, true.
ZetBool ZetRtpSessionSetRtpPrecedence(ZetRtpSession *session, int32_t precedence);
ZetBool ZetRtpSessionSetRtcpPrecedence(ZetRtpSession *session, int32_t precedence);

// ---- Send delays (ns).

int64_t ZetRtpSessionGetAverageSendDelay(ZetRtpSession *session);
int64_t ZetRtpSessionGetMaximumSendDelay(ZetRtpSession *session);
void ZetRtpSessionResetSendDelay(ZetRtpSession *session);

// ---- Internal: the datagram receiver entry, exposed so tests can hand it
// packets with chosen sources.
void ZetRtpSessionProcessPacket(ZetTransportReceiver *receiver, ZetTransportSocket *socket, const uint8_t *data,
                                ZetSizeT length, ZetTransport *transport, const ZetTransportAddress *source,
                                const ZetSocketListenerPacketInfo *packetInfo);
