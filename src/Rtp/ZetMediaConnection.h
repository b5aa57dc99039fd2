// One negotiated media connection of a call: the local description it offers,
// a copy of the peer's, the RTP session that carries it, SRTP master keys, the
// offers and negotiation of header extensions and RTCP feedback, payload-type
// numbering and the send path that writes the tfrc and session-seq elements.
// No lock of its own: the RTP session's lock guards the transport, the ABA state
// its own counters. The media session serialises description updates and
// destruction; sends may come from the audio thread and the shaper's timer.
#pragma once

#include <atomic>

#include "Os/ZetDataBuffer.h"
#include "Os/ZetSharedPtr.h"
#include "Os/ZetString.h"
#include "RateShaper/ZetRateTracker.h"
#include "Rtp/ZetAba.h"
#include "Rtp/ZetRtpExtensionHeader.h"
#include "Rtp/ZetRtpSession.h"
#include "Signaling/ZetConnection.h"

#define ZET_MEDIA_CONNECTION_NO_EXTENSION_ID 15u // an extension that was not negotiated
#define ZET_MEDIA_CONNECTION_RECEIVE_BUFFER_SIZE 65536u
#define ZET_MEDIA_CONNECTION_SESSION_BANDWIDTH 25000u
#define ZET_MEDIA_CONNECTION_IP_UDP_BYTES 28u
#define ZET_MEDIA_CONNECTION_EXTENSION_PROFILE 0xBEDEu
#define ZET_MEDIA_CONNECTION_TFRC_OFFER_ID 6u
#define ZET_MEDIA_CONNECTION_SESSION_SEQ_OFFER_ID 7u
#define ZET_MEDIA_CONNECTION_ENERGY_OFFER_ID 8u

// Which bandwidth feedback the peer understands (ZetMediaConnectionGetAppFeedbackKind).
typedef enum ZetMediaConnectionAppFeedbackKind {
    ZET_MEDIA_CONNECTION_APP_FEEDBACK_ABA = 1,   // "abafb"
    ZET_MEDIA_CONNECTION_APP_FEEDBACK_ALBR = 2,  // "albr"
} ZetMediaConnectionAppFeedbackKind;

// What a queued packet carries; audio is never queued.
typedef enum ZetMediaConnectionSourceType {
    ZET_MEDIA_CONNECTION_SOURCE_VIDEO = 0,
    ZET_MEDIA_CONNECTION_SOURCE_DATA = 2,
} ZetMediaConnectionSourceType;

typedef struct ZetMediaConnectionStats {
    std::atomic<uint32_t> receivedPackets;
    std::atomic<uint32_t> sentPackets;
    std::atomic<uint32_t> roundTripTime; // µs; the media session copies the ABA's value in
} ZetMediaConnectionStats;

typedef struct ZetMediaConnection {
    ZetConnection localDescription; // first: the connection stands for its local description
    ZetConnection *remoteDescription; // from the allocator on the first remote update; null before
    ZetRtpSession rtpSession;
    ZetRtpExtensionHeaderParser extensionParser; // filled from the local extension list
    ZetRateTracker sentBitsTracker;     // 1 s, bytes × 8 including IP and UDP headers
    ZetRateTracker receivedBitsTracker; // 1 s, fed by the media session
    uint32_t wantedReceiveBufferSize;
    std::atomic<uint8_t> connected;
    ZetAllocator *allocator;
    ZetString cname;
    ZetString name;
    void *owner;
    std::atomic<uint8_t> enabled;
    std::atomic<uint8_t> tfrcId; // 1..14, or ZET_MEDIA_CONNECTION_NO_EXTENSION_ID
    std::atomic<uint8_t> sessionSeqId;
    std::atomic<uint8_t> energyId;
    ZetString peerText; // the RTP destination for log lines; empty until known
    ZetMediaConnectionStats stats;
} ZetMediaConnection;

// One video or data packet waiting in the rate shaper. Buffers share their blocks with the caller.
typedef struct ZetMediaConnectionPacket {
    ZetMediaConnection *connection;
    uint32_t sourceType; // ZetMediaConnectionSourceType
    ZetRtpHeader header;
    ZetDataBuffer extension;
    ZetDataBuffer payload;
    ZetDataBuffer fecMediaBuffer;
    ZetList_ZetSharedPtr fecPackets; // ZetUlpFecPacket pointers protecting this packet
    ZetVector_ZetInt values;
    uint8_t extensionPresent;
    uint8_t fecMediaBufferPresent;
    uint8_t valuesPresent;
    uint8_t fecPacketsPresent;
    uint16_t realSequenceNumber;
    ZetTime sampleTime;
    uint32_t precedence;
    uint32_t ssrc;
    uint8_t intra;
    uint8_t secondFlag;
    ZetAllocator *allocator;
} ZetMediaConnectionPacket;

// ---- Settings.

// The domain in the "app" attribute of the "abafb" and "albr" offers. The text
// is kept, not copied: pass one that outlives every connection. Null restores the default.
void ZetMediaConnectionSetAppFeedbackDomain(const char *domain);
const char *ZetMediaConnectionGetAppFeedbackDomain(void);

// ---- Life.

// Copies the local description, gives it fresh SRTP keys and builds the RTP
// session on its RTP and RTCP components' addresses. Null on any failure.
ZetMediaConnection *ZetMediaConnectionConstruct(ZetMediaConnection *connection, const ZetRtpSessionParams *params,
                                                const ZetConnection *localDescription, const char *cname,
                                                const char *name, uint32_t localSsrc,
                                                ZetIceMultimediaSession *iceSession,
                                                ZetRateTracker *receiveRateTracker, void *owner,
                                                ZetAllocator *allocator);
// Sends BYE "Session closed" for every local source.
void ZetMediaConnectionDestruct(ZetMediaConnection *connection);
// SSRC 1 becomes the RTCP receiver, the keys are drawn again, then the RTP session starts.
ZetBool ZetMediaConnectionStart(ZetMediaConnection *connection);
void ZetMediaConnectionStop(ZetMediaConnection *connection);
void ZetMediaConnectionEnable(ZetMediaConnection *connection);
void ZetMediaConnectionDisable(ZetMediaConnection *connection);
// SRTP master keys for the first component with security parameters: a 14-byte
// salt, then the encryption key, from ZetRandomGetBytes. ZET_FALSE when no random bytes.
ZetBool ZetMediaConnectionGenerateKeys(ZetConnection *description);

// ---- Descriptions.

// Rewrites the address lists of the local components that list addresses; all or nothing.
ZetBool ZetMediaConnectionUpdateLocalAddresses(ZetMediaConnection *connection);
ZetBool ZetMediaConnectionUpdateLocalIceCredentials(ZetMediaConnection *connection);
// A failure keeps the previous connected flag and the previous remote copy.
ZetBool ZetMediaConnectionSetRemote(ZetMediaConnection *connection, const ZetConnection *remote, ZetBool renumber);
ZetBool ZetMediaConnectionSetDestinations(ZetMediaConnection *connection,
                                          const ZetVector_ZetTransportAddress *rtpAddresses,
                                          const ZetVector_ZetTransportAddress *rtcpAddresses);
ZetBool ZetMediaConnectionSetPayloadFormats(ZetMediaConnection *connection, const ZetVector_ZetMedia *formats);
ZetBool ZetMediaConnectionRenumberPayloadTypes(ZetMediaConnection *connection);
// Appends the engine's extension offers for the media type (tfrc 6, session-seq 7, audio: energy 8).
ZetBool ZetMediaConnectionBuildExtensionHeaderOffers(ZetVector_ZetRtpExtensionHeader *offers, ZetMediaType mediaType,
                                                     ZetAllocator *allocator);
ZetBool ZetMediaConnectionAddExtensionHeaderCapabilities(ZetConnection *description, ZetAllocator *allocator);
ZetBool ZetMediaConnectionNegotiateExtensionHeaders(ZetConnection *description, const ZetConnection *remote);
ZetBool ZetMediaConnectionAddFeedbackCapabilities(ZetConnection *description, ZetAllocator *allocator);
ZetBool ZetMediaConnectionNegotiateFeedback(ZetConnection *description, const ZetConnection *remote);
// ZetMediaConnectionAppFeedbackKind of whichever of "abafb" and "albr" the peer lists first.
uint32_t ZetMediaConnectionGetAppFeedbackKind(const ZetConnection *remote);
// ZET_RTCP_PROFILE_AVPF for profile word 2, else ZET_RTCP_PROFILE_AVP.
uint32_t ZetMediaConnectionGetRtcpProfile(const ZetMediaConnection *connection);

// ---- Sending.

// Zero-valued tfrc and session-seq elements, so the header has its final size before FEC takes it.
ZetBool ZetMediaConnectionAddDummyExtensionHeaders(ZetMediaConnection *connection, ZetRtpHeader *header,
                                                   const ZetDataBuffer *extension);
// Bytes sent including 28 of IP and UDP headers, or 0. extension, aba and fecPackets may be null.
uint32_t ZetMediaConnectionSendRtp(ZetMediaConnection *connection, const ZetRtpHeader *header,
                                   const ZetDataBuffer *extension, const ZetDataBuffer *payload, ZetTime sampleTime,
                                   int32_t precedence, ZetAba *aba, const ZetList_ZetSharedPtr *fecPackets);
uint32_t ZetMediaConnectionGetPacketSize(const ZetMediaConnection *connection, const ZetDataBuffer *payload,
                                         const ZetRtpHeader *header);
void ZetMediaConnectionIncrementReceived(ZetMediaConnection *connection);

// Null when the record cannot be allocated or filled. extension, fecMediaBuffer, values and fecPackets may be null.
ZetMediaConnectionPacket *ZetMediaConnectionPacketConstruct(
    ZetMediaConnection *connection, uint32_t sourceType, const ZetRtpHeader *header, const ZetDataBuffer *extension,
    const ZetDataBuffer *payload, const ZetDataBuffer *fecMediaBuffer, const ZetVector_ZetInt *values, uint32_t ssrc,
    ZetTime sampleTime, uint32_t precedence, uint8_t intra, uint8_t secondFlag, const ZetList_ZetSharedPtr *fecPackets,
    uint16_t realSequenceNumber, ZetAllocator *allocator);
void ZetMediaConnectionPacketDestruct(ZetMediaConnectionPacket *packet);

// ---- RTCP requests, forwarded to the RTCP session.

ZetBool ZetMediaConnectionSendFir(ZetMediaConnection *connection, uint32_t ssrc);
ZetBool ZetMediaConnectionClearFir(ZetMediaConnection *connection, uint32_t ssrc);
ZetBool ZetMediaConnectionIsFirPending(ZetMediaConnection *connection, uint32_t ssrc);
ZetBool ZetMediaConnectionSetNackWindow(ZetMediaConnection *connection, uint32_t ssrc, uint32_t windowSize);
ZetBool ZetMediaConnectionSendNack(ZetMediaConnection *connection, uint32_t ssrc, uint16_t seq);
ZetBool ZetMediaConnectionIsNackPending(ZetMediaConnection *connection, uint32_t ssrc, uint16_t seq);
ZetBool ZetMediaConnectionClearNack(ZetMediaConnection *connection, uint32_t ssrc, uint16_t seq);
ZetBool ZetMediaConnectionClearNacks(ZetMediaConnection *connection, uint32_t ssrc, uint16_t first, uint16_t end);
ZetBool ZetMediaConnectionClearNacksBefore(ZetMediaConnection *connection, uint32_t ssrc, uint16_t seq);
uint32_t ZetMediaConnectionGetSourceNackCounter(ZetMediaConnection *connection, uint32_t ssrc);
uint32_t ZetMediaConnectionGetSourceLossFraction(ZetMediaConnection *connection, uint32_t ssrc);
ZetBool ZetMediaConnectionRemoveRemoteSource(ZetMediaConnection *connection, uint32_t ssrc);
// Nothing to do for the RTCP receiver when it is the only local source.
ZetBool ZetMediaConnectionRemoveLocalSource(ZetMediaConnection *connection, uint32_t ssrc, const char *byeReason);
