// Which lost packets of one received H.264-SVC RTP stream deserve a NACK. A ring
// of the newest N sequence numbers keeps a state per packet, fed by the PACSI at
// the head of every STAP-A and by the scalability (SSEI) and layers-not-present
// (LNP) SEI of intra packets; only losses in the base temporal layer of the
// current IDR period are requested. No lock of its own: the owner serialises
// calls, and both callbacks run inside TrackPacket (and Destruct).
#pragma once

#include "h264/ZetH264SeiLayers.h"
#include "plugins/ZetH264SvcRtp.h"

// Entry states; 3 to 7 are also the reasons of a not-needed report.
typedef enum ZetH264SvcPacketTrackerState {
    ZET_H264_SVC_PACKET_UNMENTIONED = 0,
    ZET_H264_SVC_PACKET_MISSING = 1,
    ZET_H264_SVC_PACKET_TENTATIVE_MISSING = 2,
    ZET_H264_SVC_PACKET_RECEIVED = 3,
    ZET_H264_SVC_PACKET_NOT_NEEDED = 4,
    ZET_H264_SVC_PACKET_PURGED = 5,
    ZET_H264_SVC_PACKET_TENTATIVE_PURGED = 6,
    ZET_H264_SVC_PACKET_TRACKER_DESTRUCTED = 7,
} ZetH264SvcPacketTrackerState;

// Largest ring.
#define ZET_H264_SVC_PACKET_TRACKER_MAX_SIZE 32767u

typedef struct ZetH264SvcPacketTrackerEntry {
    uint32_t state; // ZetH264SvcPacketTrackerState
    uint16_t sequenceNumber;
    uint8_t requestPending; // missing, no request issued yet
    uint8_t requested;      // a NACK is out and not withdrawn
    ZetH264LayersNotPresent layersNotPresent;
    uint8_t hasLayersNotPresent;
    uint8_t startDq, endDq; // dependency id x 16 + quality id
    uint8_t hasBounds;
    uint16_t idrPicId;
    uint8_t tl0PicIdx;
    uint8_t s, e;
    uint8_t temporalId, dependencyId, qualityId, idrFlag;
} ZetH264SvcPacketTrackerEntry;

struct ZetH264SvcPacketTracker;
typedef void (*ZetH264SvcPacketNeededCallback)(struct ZetH264SvcPacketTracker *tracker, uint16_t sequenceNumber);
typedef void (*ZetH264SvcPacketNotNeededCallback)(struct ZetH264SvcPacketTracker *tracker, uint16_t sequenceNumber,
                                                  uint32_t reason);

typedef struct ZetH264SvcPacketTracker {
    ZetH264SvcPacketTrackerEntry *ring; // size entries, one block
    uint32_t size;
    ZetH264SvcPacketNeededCallback needed;
    ZetH264SvcPacketNotNeededCallback notNeeded;
    ZetH264ScalabilityInfo ssei; // valid while hasSsei
    uint8_t hasSsei;
    uint16_t sseiSequenceNumber;
    uint8_t sseiInRing;
    uint32_t head;          // slot of the newest packet
    uint32_t lastCompleted; // with the flag: nothing needed is missing up to it; without: the oldest received
    uint8_t lastCompletedValid;
    void *user;
    ZetAllocator *allocator;
} ZetH264SvcPacketTracker;

// The reason texts of not-needed reports; "unknown reason" outside 0..7.
const char *ZetH264SvcPacketTrackerGetReasonText(uint32_t reason);

// Null when size is 0 or over 32767, or the ring cannot be allocated.
ZetH264SvcPacketTracker *ZetH264SvcPacketTrackerConstruct(ZetH264SvcPacketTracker *tracker, uint32_t size,
                                                          ZetH264SvcPacketNeededCallback needed,
                                                          ZetH264SvcPacketNotNeededCallback notNeeded, void *user,
                                                          ZetAllocator *allocator);
// Reports reason 7 for every open request, then frees the ring.
void ZetH264SvcPacketTrackerDestruct(ZetH264SvcPacketTracker *tracker);
// Records one received packet. False: the stream is inconsistent (ask for an
// intra frame); the packet stays recorded. *duplicate set: ignore the packet.
ZetBool ZetH264SvcPacketTrackerTrackPacket(ZetH264SvcPacketTracker *tracker, uint16_t sequenceNumber,
                                           const ZetH264SvcPacsiInfo *pacsi, const ZetH264ScalabilityInfo *ssei,
                                           const ZetH264LayersNotPresent *layersNotPresent, ZetBool *duplicate);

// The decoder plug-in's side: its tracker with what the reports become. The
// plug-in fills the lock (its instance lock, held only around TrackPacket), the
// source id for messages and the three host requests; every callback runs with
// that lock held. Messages go to the category "ZetH264SvcDecoderPlugInNack".
typedef struct ZetH264SvcTrackerHost {
    ZetH264SvcPacketTracker tracker; // 1024 slots; its user is the host
    struct ZetMutex *lock;
    uint32_t sourceId;
    void (*sendNack)(void *context, uint16_t sequenceNumber);
    void (*withdrawNack)(void *context, uint16_t sequenceNumber);
    void (*requestIntra)(void *context);
    void *context;
    ZetAllocator *allocator;
} ZetH264SvcTrackerHost;

#define ZET_H264_SVC_TRACKER_HOST_RING_SIZE 1024u

// The host record must have its lock, source id, requests, context and allocator filled.
ZetH264SvcTrackerHost *ZetH264SvcTrackerHostConstruct(ZetH264SvcTrackerHost *host);
void ZetH264SvcTrackerHostDestruct(ZetH264SvcTrackerHost *host);
// Tracks one received RTP payload when it is a STAP-A led by a PACSI with Y set;
// asks for an intra frame when the tracker finds the stream inconsistent.
// Returns the PACSI's dependency id (0 without one) for the per-layer counters.
uint8_t ProcessPacketForTracker(ZetH264SvcTrackerHost *host, uint16_t sequenceNumber, const ZetDataBuffer *payload,
                                ZetBool *duplicate);
// Takes the SSEI and LNP messages of one SEI unit (index within its STAP-A) into
// the packet's slots, replacing earlier ones; false when the unit cannot be read.
ZetBool ProcessSeiForTracker(ZetH264SvcTrackerHost *host, const ZetDataBuffer *sei, uint32_t unitIndex,
                             ZetH264ScalabilityInfo *ssei, ZetBool *hasSsei, ZetH264LayersNotPresent *lnp,
                             ZetBool *hasLnp);
void SvcPacketNeeded(ZetH264SvcPacketTracker *tracker, uint16_t sequenceNumber);
void SvcPacketNotNeeded(ZetH264SvcPacketTracker *tracker, uint16_t sequenceNumber, uint32_t reason);
