// Encode bit rates and the send bandwidth of a media session: the started
// sources per media type, the split of a type's target bit rate among its
// senders in three rounds (borrowing, repayment, reserve), pausing encoders
// that cannot get their minimum, and the bandwidth figures of the call.
// A sum over the senders holds localLock only while it takes references on
// them; the rounds and every encoder call run without session locks, each on
// a referenced encoder, and a split of up to 16 senders allocates nothing.
#pragma once

#include "client/ZetClientMediaSession.h"

#define ZET_CLIENT_REALLOCATION_INTERVAL ((ZetTime)100000000) // ns

// The reallocation timer's callback (data is the session): one run, then again in 100 ms.
void ZetClientMediaSessionOnReallocationTimer(ZetTimer *timer, void *session);

// ---- Sources.

// Video stores the size (null: unchanged); a frame rate, when given, is stored too.
// Starting a stopped source resets its encoder's stream and counts it active.
void ZetClientMediaSessionStartLocalSource(ZetClientMediaSession *session, uint32_t sourceId,
                                           const uint32_t size[2], const uint32_t *frameRate);
void ZetClientMediaSessionStopLocalSource(ZetClientMediaSession *session, uint32_t sourceId);
// Every sender stopped, every count 0, every connection disabled and shaper stopped.
void ZetClientMediaSessionDisableAllSenders(ZetClientMediaSession *session);
// The uncalled form: one type's count 0, its connection disabled and its shaper stopped.
void ZetClientMediaSessionClearActiveSenders(ZetClientMediaSession *session, ZetMediaType mediaType);
ZetBool ZetClientMediaSessionSelectCodec(ZetClientMediaSession *session, uint32_t sourceId, const ZetMedia *format);
void ZetClientMediaSessionDropEncoder(ZetClientMediaSession *session, uint32_t sourceId);
// For a video sender addressed by its primary id; 0 or 0xFFFFFFFF leaves a limit unset.
void ZetClientMediaSessionSetPaceServerParams(ZetClientMediaSession *session, uint32_t sourceId,
                                              const uint32_t minResolution[2], const uint32_t maxResolution[2],
                                              uint32_t minFrameRate, uint32_t maxFrameRate, uint32_t minPixelRate,
                                              uint32_t maxPixelRate, uint32_t minBitRate, uint32_t maxBitRate);

// ---- Encode bit rates.

// Splits the type's total among its started senders; 0 pauses every
// non-audio sender that has sent since it was started.
void ZetClientMediaSessionSetTargetEncodeBitRate(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                 uint32_t bitRate);
void ZetClientMediaSessionSetMaxEncodeBitRateSource(ZetClientMediaSession *session, uint32_t sourceId,
                                                    uint32_t bitRate);
// The stored maximum (-1 when none; -1 also for an unknown id).
int32_t ZetClientMediaSessionGetMaxEncodeBitRateSource(ZetClientMediaSession *session, uint32_t sourceId);
// The sender's current target bit rate; 0 for an unknown id.
uint32_t ZetClientMediaSessionGetEncodeBitRateSource(ZetClientMediaSession *session, uint32_t sourceId);
// Started, not paused and sent since the start.
ZetBool ZetClientMediaSessionIsSourceSending(ZetClientMediaSession *session, uint32_t sourceId);
// Over the started senders: the configured maximum, else the encoder's (a sender without either adds 0).
uint32_t ZetClientMediaSessionSumMaxEncodeBitRate(ZetClientMediaSession *session, ZetMediaType mediaType);
// Over the senders that have sent since they were started.
uint32_t ZetClientMediaSessionSumMinEncodeBitRate(ZetClientMediaSession *session, ZetMediaType mediaType);
// Adds every encoder's range over the type's senders to *minimum and *maximum.
void ZetClientMediaSessionSumBitRateRange(ZetClientMediaSession *session, ZetMediaType mediaType, uint32_t *minimum,
                                          uint32_t *maximum);
// 0 without any encoder that reports one.
uint32_t ZetClientMediaSessionGetMaxQualityLevel(ZetClientMediaSession *session, ZetMediaType mediaType);
// Frames of the last second of the first started video sender; 0 without one.
uint32_t ZetClientMediaSessionGetVideoFrameCount(ZetClientMediaSession *session);

// ---- Bandwidth figures (bit/s).

uint32_t ZetClientMediaSessionGetMaxSendBandwidth(ZetClientMediaSession *session);
uint32_t ZetClientMediaSessionGetMaxReceiveBandwidth(ZetClientMediaSession *session);
uint32_t ZetClientMediaSessionGetRemoteReceiveLimit(ZetClientMediaSession *session);
// A new value runs the reallocation; the same value again does nothing.
void ZetClientMediaSessionSetMaxSendBandwidth(ZetClientMediaSession *session, uint32_t bitRate);
void ZetClientMediaSessionSetMaxReceiveBandwidth(ZetClientMediaSession *session, uint32_t bitRate);
void ZetClientMediaSessionSetRemoteReceiveLimit(ZetClientMediaSession *session, uint32_t bitRate);
// The ABA's estimates; 0xFFFFFFFF while there is none.
uint32_t ZetClientMediaSessionGetAvailableSendBandwidth(ZetClientMediaSession *session);
uint32_t ZetClientMediaSessionGetAvailableReceiveBandwidth(ZetClientMediaSession *session);
// Sets the send estimate only while there is none.
ZetBool ZetClientMediaSessionSetSendBandwidthIfUnset(ZetClientMediaSession *session, uint32_t bitRate);
void ZetClientMediaSessionSetAbaThreshold(ZetClientMediaSession *session, uint32_t level);
// Of the last second; type 5 is the whole session.
uint32_t ZetClientMediaSessionGetSendBitRate(ZetClientMediaSession *session, uint32_t mediaType);
uint32_t ZetClientMediaSessionGetReceiveBitRate(ZetClientMediaSession *session, uint32_t mediaType);

typedef struct ZetClientSendStatistics {
    uint32_t sentRate;
    uint32_t shaperTargetRate;
    uint32_t targetRate; // the type's last target encode bit rate
    uint32_t offeredRate;
    uint32_t retransmittedRate;
    uint32_t queueDelay; // ms, normal-priority queue
    uint32_t queuedPackets;
    uint32_t normalDrops;
    uint32_t dropLevel;
} ZetClientSendStatistics;

// One shaper queue: delay (ms, predicted, current), packets queued, packets
// dropped from the normal queue so far and the shaper's drop level.
typedef struct ZetClientQueueStatistics {
    uint32_t delay;
    uint32_t packets;
    uint32_t normalDrops;
    uint32_t dropLevel;
} ZetClientQueueStatistics;

// The queue of the type's shaper at a priority (ZET_RATE_SHAPER_PRIORITY_NORM
// for new packets, _HIGH for retransmissions); all 0 for a type without a shaper.
void ZetClientMediaSessionGetQueueStatistics(ZetClientMediaSession *session, ZetMediaType mediaType,
                                             uint32_t priority, ZetClientQueueStatistics *statistics);
// The uncalled statistics query of one media type.
void ZetClientMediaSessionGetSendStatistics(ZetClientMediaSession *session, ZetMediaType mediaType,
                                            ZetClientSendStatistics *statistics);
// The user's hint on the uplink, written into text (always terminated).
void ZetClientMediaSessionGetBandwidthHint(ZetClientMediaSession *session, char *text, size_t size);
