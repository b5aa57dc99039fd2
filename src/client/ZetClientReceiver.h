// The receiving half of one remote source: its decoder (a codec plug-in
// instance, made by the first primary packet), FEC receiver, trackers, energy
// candidate, sender-report mapping and statistics. Reference-counted like the
// sender: each key of the session's receiver map holds one reference, every
// lookup one more. `lock` (re-entrant) guards the mutable fields and `refs`;
// it is taken under the session's remoteLock, never the reverse, and is never
// held while a listener or a decoder call runs.
#pragma once

#include "Os/ZetList.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "RateShaper/ZetMediaTools.h"
#include "RateShaper/ZetRateTracker.h"
#include "Rtp/ZetEnergyRanker.h"
#include "Rtp/ZetUlpFecReceiver.h"
#include "Signaling/ZetMedia.h"
#include "client/ZetCodecPlugIn.h"

struct ZetClientMediaSession;

#define ZET_CLIENT_RECEIVER_UNKNOWN_PAYLOAD_TYPE 257u // outside 0..127
#define ZET_CLIENT_RECEIVER_FEC_WINDOW 256u

typedef struct ZetClientReceiverStatistics {
    uint32_t bytesReceived;        // RTP header and payload of every packet with a payload entry
    uint32_t payloadBytesReceived;
    uint32_t packetsReceived;
    uint32_t decoderCounters[3]; // bytes per packet category, chosen by the decoder
    uint32_t firsSent;
    uint32_t nacksSent;
    uint32_t newNacks;
    uint32_t nackCounter;    // filled when read
    uint32_t framesInWindow; // filled when read
    uint32_t decodedFrameRate; // this and the five below: filled when read
    uint32_t completeFrameRate;
    uint32_t deliveredFrameRate;
    uint32_t deliveredCompleteFrameRate;
    uint32_t packetRate;
    uint32_t receiveBitRate;
    uint32_t width;
    uint32_t height;
    uint32_t lostPackets;
    uint32_t concealedPackets;
    uint32_t fecRecoveredPackets; // filled when read
    uint32_t lossFraction;        // filled when read, 32-bit fixed point
} ZetClientReceiverStatistics;

typedef struct ZetClientReceiver {
    ZetMutex lock;
    ZetSource source; // owned copy; id = primary SSRC, secondary id = FEC and RTX SSRC
    ZetClientReceiverStatistics statistics;
    ZetFrameRateTracker frameTracker;
    ZetRateTracker decodedFrameTracker; // the six trackers: 1 s each
    ZetRateTracker completeFrameTracker;
    ZetRateTracker deliveredFrameTracker;
    ZetRateTracker deliveredCompleteFrameTracker;
    ZetRateTracker packetTracker;
    ZetRateTracker bitTracker;
    ZetEnergyRankerCandidate energyCandidate;
    ZetUlpFecReceiver fecReceiver; // media SSRC = source id, window 256
    uint8_t voice;
    ZetBool energyFromExtension;
    ZetString name; // the remote participant's name; empty at construction
    ZetDecoderPlugIn *decoder; // one reference
    ZetBool switching;
    uint32_t decoderPayloadType;
    uint32_t rtxPayloadType; // ZET_CLIENT_RECEIVER_UNKNOWN_PAYLOAD_TYPE until known
    uint32_t fecPayloadType;
    int64_t senderReportTime; // ns since 1970; ZET_TIME_INFINITE without a report
    uint32_t senderReportRtpTime;
    int64_t elapsedTime; // ZET_TIME_INFINITE before the first call
    uint32_t elapsedLastTimestamp;
    ZetBool inDecoderCache;
    int32_t refs;
    struct ZetClientMediaSession *mediaSession;
    void *sourceContext;
    ZetAllocator *allocator;
    // Internal: the receiver's node in the session's decoder cache (under its
    // remoteLock), and whether its end hands the context back through remoteSourceReleased.
    ZetListNode_ZetVoidPtr *decoderCacheNode;
    ZetBool registered;
} ZetClientReceiver;

// One reference for the caller; null, with nothing left, on failure.
ZetClientReceiver *ZetClientReceiverConstruct(ZetClientReceiver *receiver, const ZetSource *source,
                                              struct ZetClientMediaSession *session, void *sourceContext,
                                              ZetAllocator *allocator);
// Releases the decoder (decoderDestroyed) and, when registered, raises remoteSourceReleased.
void ZetClientReceiverDestruct(ZetClientReceiver *receiver);
void ZetClientReceiverAddReference(ZetClientReceiver *receiver);
// ZET_TRUE when this was the last reference: the receiver is destroyed and its storage freed.
ZetBool ZetClientReceiverRemoveReference(ZetClientReceiver *receiver);
