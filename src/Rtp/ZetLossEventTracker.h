// Receiver side of the TFRC loss measurement (RFC 5348 sections 5.1 to 5.4)
// over 24-bit session sequence numbers: a packet is declared lost once three
// later numbers have arrived, losses within one round-trip time of a loss
// event's first loss join that event, and the last nine loss intervals give
// the loss event rate. No lock: the media session's receive thread feeds it.
#pragma once

#include "Os/ZetTypes.h"

#define ZET_LOSS_EVENT_TRACKER_RECENT 3u
#define ZET_LOSS_EVENT_TRACKER_INTERVALS 9u

typedef struct ZetLossEventPacket {
    uint32_t seq;   // 24-bit
    ZetTime time;   // arrival
    uint32_t rtt;   // µs, as the packet carried it
    ZetBool received; // ZET_FALSE: a hole, a number not seen yet
} ZetLossEventPacket;

// Packets from the lost one that opened it to the latest that belongs to it.
typedef struct ZetLossInterval {
    uint32_t start;
    uint32_t end;
    ZetTime lossTime; // interpolated arrival of the opening loss
} ZetLossInterval;

typedef struct ZetLossEventTracker {
    ZetLossEventPacket recent[ZET_LOSS_EVENT_TRACKER_RECENT]; // newest packets still open to reordering
    uint32_t numRecent;
    uint32_t latestRecent;          // slot of the newest record
    ZetLossEventPacket beforeRecent; // newest settled packet; `received` marks the tracker as started
    ZetLossInterval intervals[ZET_LOSS_EVENT_TRACKER_INTERVALS];
    uint32_t numIntervals;
    uint32_t currentInterval; // the open one
    uint32_t eventRtt;        // µs, of the current loss event
    // RFC 3550 appendix A.1 counts over 24-bit numbers.
    uint64_t cycles;
    uint64_t baseSeq;
    uint32_t highestSeq;
    uint64_t badSeq;
    uint64_t received;
} ZetLossEventTracker;

ZetLossEventTracker *ZetLossEventTrackerConstruct(ZetLossEventTracker *tracker);
void ZetLossEventTrackerDestruct(ZetLossEventTracker *tracker);
void ZetLossEventTrackerReset(ZetLossEventTracker *tracker);

// Feeds one received packet (rtt in µs); *newLossEvent tells whether it made
// the tracker open a new loss interval. The return value carries nothing.
uint8_t ZetLossEventTrackerUpdate(ZetLossEventTracker *tracker, uint32_t seq, uint32_t rtt, ZetTime time,
                                  ZetBool *newLossEvent);
// p x 2^32: 0 while fewer than two intervals exist, 0xFFFFFFFF when the mean interval is one packet.
uint32_t ZetLossEventTrackerGetLossEventRate(ZetLossEventTracker *tracker);
uint64_t ZetLossEventTrackerGetReceived(ZetLossEventTracker *tracker);
// 0 before any packet.
uint64_t ZetLossEventTrackerGetExpected(ZetLossEventTracker *tracker);
