// The transmitting half of one local source: its RTP templates on the primary
// and secondary SSRC, its encoder (a codec plug-in instance), retransmission
// cache, FEC state, trackers and statistics. Reference-counted: each key of
// the media session's sender map holds one reference and every lookup one
// more; the last release destroys it. `lock` (re-entrant) guards the mutable
// fields and `refs`; it is taken under the session's localLock, never the
// reverse, and is never held while a listener or an encoder call runs.
#pragma once

#include "Os/ZetMutex.h"
#include "RateShaper/ZetMediaTools.h"
#include "RateShaper/ZetRateTracker.h"
#include "Rtp/ZetEnergyRanker.h"
#include "Rtp/ZetRtpHeader.h"
#include "Rtp/ZetRtpPacketCache.h"
#include "Rtp/ZetUlpFecRtp.h"
#include "Signaling/ZetMedia.h"
#include "client/ZetCodecPlugIn.h"

struct ZetClientMediaSession;

typedef struct ZetClientSenderStatistics {
    uint32_t inputFrameRate; // filled when read
    uint32_t sentFrameRate;  // filled when read
    uint32_t packetsSent;    // primary, FEC and RTX
    uint32_t cumulativeLost; // of the last report block, sign-extended from 24 bits
    uint32_t packetsCached;
    uint32_t payloadBytes;
    uint32_t sendBitRate; // filled when read
    uint32_t firsReceived;
    uint32_t nacksReceived;
    uint32_t packetsNacked;
    uint32_t packetsRetransmitted;
    uint32_t streamStartPackets;
    int64_t roundTripTime; // ns; ZET_TIME_INFINITE when unknown
    uint32_t width;
    uint32_t height;
    uint32_t fractionLost;
} ZetClientSenderStatistics;

#define ZET_CLIENT_SENDER_INFO_LINES 24u

// Results of ZetClientSenderSendFrame (and, 1, 2 and 7, of the session's SendFrame).
typedef enum ZetClientSendFrameResult {
    ZET_CLIENT_SEND_FRAME_OK = 0,
    ZET_CLIENT_SEND_FRAME_UNKNOWN_SOURCE = 1,
    ZET_CLIENT_SEND_FRAME_NOT_READY = 2,
    ZET_CLIENT_SEND_FRAME_NOT_STARTED = 3,
    ZET_CLIENT_SEND_FRAME_PAUSED = 4,
    ZET_CLIENT_SEND_FRAME_NO_ENCODER = 5,
    ZET_CLIENT_SEND_FRAME_REFUSED = 6,
    ZET_CLIENT_SEND_FRAME_NO_CONNECTION = 7,
} ZetClientSendFrameResult;

// One rate-limited INFO text of a sender: when it was last written at INFO
// and how many were written at DEBUG since.
typedef struct ZetClientSenderInfoLine {
    const char *text; // the format, compared by address
    ZetTime lastInfo;
    uint32_t suppressed;
} ZetClientSenderInfoLine;

typedef struct ZetClientSender {
    ZetMutex lock;
    ZetSource source;                     // owned copy; id = primary SSRC, secondary id = FEC and RTX SSRC
    ZetRtpSenderHeader rtpHeader;         // primary stream template
    ZetRtpSenderHeader secondaryRtpHeader; // FEC and RTX template
    ZetClientSenderStatistics statistics;
    ZetRateTracker inputFrameTracker; // 1 s, raw frames handed in
    ZetFrameRateTracker sentFrameTracker;
    ZetRateTracker bitRateTracker; // 1 s, bits sent
    ZetRtpPacketCache packetCache; // 0 slots until an encoder is installed
    ZetEnergyRankerCandidate energyCandidate;
    ZetUlpFecSender fecSender;
    int64_t lastFecTime;  // monotonic ns of the previous FEC header; 0 = none yet
    ZetMedia *fecFormat;  // owned copy or null
    ZetMedia *rtxFormat;  // owned copy or null
    uint8_t voice;
    ZetEncoderPlugIn *encoder;        // one reference
    ZetEncoderPlugIn *pendingEncoder; // chosen while a switch was in progress
    ZetBool switching;
    ZetBool enabled;
    ZetBool paused;
    ZetBool fecEnabled;
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
    uint32_t bitRate;
    int32_t maxEncodeBitRate; // -1 = none
    ZetBool hasSent;
    ZetBool bandwidthAccounted;
    uint8_t payloadType; // 255 until the first encoder is installed
    ZetBool haveLastFir;
    uint8_t lastFirSeq;
    int64_t lastFirTime;
    uint32_t queuedIntraPackets;
    int32_t refs;
    struct ZetClientMediaSession *mediaSession;
    void *sourceContext;
    ZetAllocator *allocator;
    // Internal: set once the session has registered the sender; only then
    // does its end hand the source context back through localSourceReleased.
    ZetBool registered;
    ZetRateTracker retransmitTracker; // 1 s, bits of retransmissions handed to the session
    ZetBool haveNackIntra;            // a NACK forced an intra frame at nackIntraTime
    ZetTime nackIntraTime;
    ZetClientSenderInfoLine infoLines[ZET_CLIENT_SENDER_INFO_LINES]; // NACK and FIR lines, rate-limited
} ZetClientSender;

// One reference for the caller; null, with nothing left, on failure.
ZetClientSender *ZetClientSenderConstruct(ZetClientSender *sender, const ZetSource *source,
                                          struct ZetClientMediaSession *session, void *sourceContext,
                                          ZetAllocator *allocator);
// Releases the encoder (encoderDestroyed) and, when registered, raises localSourceReleased.
void ZetClientSenderDestruct(ZetClientSender *sender);
void ZetClientSenderAddReference(ZetClientSender *sender);
// The last reference destroys the sender and frees its storage through its allocator.
void ZetClientSenderRemoveReference(ZetClientSender *sender);

// The current encoder with a reference of the caller's, or null.
ZetEncoderPlugIn *ZetClientSenderGetEncoder(ZetClientSender *sender);
void ZetClientSenderReleaseEncoderReference(ZetClientSender *sender, ZetEncoderPlugIn *encoder);
// Gives the encoder up (unless a switch is in progress): Stop, encoderDestroyed, release.
void ZetClientSenderReleaseEncoder(ZetClientSender *sender);

// ---- Settings.

// Per source and text, NACK and FIR INFO lines are written once per interval
// (default 1 s); the others go to DEBUG.
void ZetClientSenderSetInfoLineInterval(ZetTime interval);
// Retransmissions stop while those of the last second pass this share of the
// sender's target bit rate (percent, default 100; 0 turns the limit off).
void ZetClientSenderSetRetransmitLimit(uint32_t percentOfTarget);

// ---- Codec and frames.

// Installs an encoder for the format (or keeps the current one when it matches)
// and refreshes the FEC and RTX formats. ZET_FALSE when no plug-in or instance.
ZetBool ZetClientSenderSelectCodec(ZetClientSender *sender, const ZetMedia *format);
// A raw frame for the encoder: ZetClientSendFrameResult 0, 3, 4, 5 or 6.
uint32_t ZetClientSenderSendFrame(ZetClientSender *sender, ZetMediaFrame *frame);
// One packetised payload from the encoder's thread: bytes sent or queued, 0 on failure.
uint32_t ZetClientSenderSendEncodedFrame(ZetClientSender *sender, ZetDataBuffer *payload,
                                         const ZetEncodedFrameInfo *info, uintptr_t ignored, ZetBool reset);
// One RTP packet to the send path, then the statistics and the cache.
uint32_t ZetClientSenderSend(ZetClientSender *sender, const ZetRtpHeader *header, const ZetDataBuffer *extension,
                             const ZetDataBuffer *payload, const ZetList_ZetSharedPtr *fecPackets, ZetTime sendTime,
                             ZetBool cache, ZetBool intra, ZetBool streamStart, uint32_t sendClass,
                             uint32_t dropCategory, uint16_t sequenceNumber, ZetBool reset);

// ---- Feedback (the media loop's thread).

void ZetClientSenderProcessNack(ZetClientSender *sender, uint16_t sequenceNumber);
void ZetClientSenderProcessFir(ZetClientSender *sender, uint8_t sequenceNumber);
void ZetClientSenderProcessReceiverReport(ZetClientSender *sender, uint32_t reporterSsrc,
                                          const ZetRtcpReportBlock *block);

// ---- Shaper bookkeeping (the send path, each under the sender's lock).

// ZET_FALSE when the packet is no longer cached.
ZetBool ZetClientSenderMarkRetransmitted(ZetClientSender *sender, uint16_t sequenceNumber, ZetTime sendTime);
void ZetClientSenderIncrementQueuedIntra(ZetClientSender *sender);
// ZET_FALSE when the count is already 0.
ZetBool ZetClientSenderDecrementQueuedIntra(ZetClientSender *sender);
// ZET_FALSE when the number is not in the cache.
ZetBool ZetClientSenderSetQueued(ZetClientSender *sender, uint16_t sequenceNumber, ZetBool queued);
void ZetClientSenderSetLastFirTime(ZetClientSender *sender, ZetTime time);

// ---- Queries.

ZetBool ZetClientSenderSetPacketCacheSize(ZetClientSender *sender, uint32_t slots);
uint32_t ZetClientSenderGetBitRate(ZetClientSender *sender);
int32_t ZetClientSenderGetMaxEncodeBitRate(ZetClientSender *sender);
uint32_t ZetClientSenderGetEncoderMinBitRate(ZetClientSender *sender);
uint32_t ZetClientSenderGetClockRate(ZetClientSender *sender);
// Assigns the current encoder's format to a format the caller constructed; ZET_FALSE without encoder.
ZetBool ZetClientSenderGetCurrentCodec(ZetClientSender *sender, ZetMedia *format);
const ZetEncoderPlugInType *ZetClientSenderGetEncoderPlugIn(ZetClientSender *sender, uint32_t payloadType,
                                                            ZetMedia *format, uintptr_t *userValue);
ZetBool ZetClientSenderIsActive(ZetClientSender *sender);
// A copy with the three rates filled in at now.
void ZetClientSenderGetStatistics(ZetClientSender *sender, ZetClientSenderStatistics *statistics);
// The session's round-trip time in ns; ZET_TIME_INFINITE while unknown.
ZetTime ZetClientSenderGetRoundTripTime(struct ZetClientMediaSession *session);
