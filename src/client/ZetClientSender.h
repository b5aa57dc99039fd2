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
