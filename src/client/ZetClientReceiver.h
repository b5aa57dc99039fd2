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
#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetRtcpPacket.h"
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

// ---- Receiving (the media loop thread).

// One RTP packet of the source's primary or secondary SSRC; the payload holds "#PKT".
void ZetClientReceiverReceivePacket(ZetClientReceiver *receiver, const ZetRtpHeader *header, ZetMediaPayload *payload);
// The decoder for a packet, made or replaced for a new primary payload type; one reference or null.
ZetDecoderPlugIn *ZetClientReceiverGetDecoder(ZetClientReceiver *receiver, uint32_t payloadType, ZetBool secondary);
// Drops the decoder (decoderDestroyed); the next primary packet makes a new one.
void ZetClientReceiverResetDecoder(ZetClientReceiver *receiver);
// The sender report's NTP and RTP times map RTP timestamps to presentation times; NTP 0 clears it.
void ZetClientReceiverProcessSenderReport(ZetClientReceiver *receiver, uint64_t ntpTimestamp, uint32_t rtpTimestamp);

// ---- Queries (any thread).

// The counters, with the read-time fields filled at the monotonic time now.
void ZetClientReceiverGetStatistics(ZetClientReceiver *receiver, ZetClientReceiverStatistics *statistics);
// format (constructed by the caller) is assigned the current decoder's; ZET_FALSE without decoder.
ZetBool ZetClientReceiverGetCurrentCodec(ZetClientReceiver *receiver, ZetMedia *format);
uint32_t ZetClientReceiverGetClockRate(ZetClientReceiver *receiver); // 0 without decoder
// The decoder's optional control operation; ZET_FALSE without decoder or operation.
ZetBool ZetClientReceiverDecoderControl(ZetClientReceiver *receiver, int32_t value);
ZetBool ZetClientReceiverSetName(ZetClientReceiver *receiver, const char *name);
const ZetDecoderPlugInType *ZetClientReceiverGetDecoderPlugIn(ZetClientReceiver *receiver, uint32_t payloadType,
                                                              ZetMedia *format, uintptr_t *userValue);

// ---- The decoder's host interface (the decoder's threads).

// A decoded ZetVideoFrame or audio ZetMediaFrame, borrowed for the call, to the mediaReceived listener.
void ZetClientReceiverProcessMedia(ZetClientReceiver *receiver, ZetMediaFrameBase *frame);
void ZetClientReceiverUpdateFrameRate(ZetClientReceiver *receiver, ZetBool interpolated);
void ZetClientReceiverAddCounter(ZetClientReceiver *receiver, uint32_t index, uint32_t value); // index above 2: ignored
void ZetClientReceiverAddLostPackets(ZetClientReceiver *receiver, uint32_t count);
void ZetClientReceiverAddConcealedPackets(ZetClientReceiver *receiver, uint32_t count);
void *ZetClientReceiverGetMediaSession(ZetClientReceiver *receiver); // the session's decoderContext: null
void ZetClientReceiverSendFir(ZetClientReceiver *receiver);          // nothing while one is pending
void ZetClientReceiverClearFir(ZetClientReceiver *receiver);
ZetBool ZetClientReceiverSendNack(ZetClientReceiver *receiver, uint16_t sequenceNumber);
ZetBool ZetClientReceiverClearNack(ZetClientReceiver *receiver, uint16_t sequenceNumber);
ZetBool ZetClientReceiverIsNackPending(ZetClientReceiver *receiver, uint16_t sequenceNumber);
// first to last, both included.
ZetBool ZetClientReceiverClearNacks(ZetClientReceiver *receiver, uint16_t first, uint16_t last);
ZetBool ZetClientReceiverClearNacksBefore(ZetClientReceiver *receiver, uint16_t sequenceNumber);
// ns since 1970; ZET_TIME_INFINITE without a sender report or decoder.
int64_t ZetClientReceiverRtpTimestampToTime(ZetClientReceiver *receiver, uint32_t rtpTimestamp);
// Media time from the first call's timestamp (0); the decoder's thread only.
int64_t ZetClientReceiverGetElapsedTime(ZetClientReceiver *receiver, uint32_t rtpTimestamp, uint32_t clockRate);

// NTP (seconds since 1900, RFC 5905 era 0 with the top bit set, else era 1) to ns since 1970; also stored in *time.
int64_t ZetNtpTimeToNanoseconds(int64_t *time, uint32_t fraction, uint32_t seconds);

// Internal: the FEC receiver's recovered-packet callback (userData = the receiver).
void ZetClientReceiverOnFecRecovered(ZetUlpFecReceiver *fecReceiver, void *userData, const ZetRtpHeader *header,
                                     const ZetDataBuffer *bytes);
