// The receive window of one remote source (which of the latest numbers
// arrived, which the receiver wants again, which requests went out) and the
// RTP session's ring of send delays. Every sequence comparison is 16-bit
// serial; the window size divides 65536. No locks: the owner serialises.
#pragma once

#include "Os/ZetVector.h"
#include "Rtp/ZetRtcpPacket.h"

typedef enum ZetNackStatus {
    ZET_NACK_STATUS_NONE = 0,
    ZET_NACK_STATUS_RECEIVED = 1,
    ZET_NACK_STATUS_REQUESTED = 2, // wanted, not sent yet
    ZET_NACK_STATUS_SENT = 3,      // sent at least once, still wanted
} ZetNackStatus;

typedef struct ZetNackTracker {
    ZetVector_ZetUint32 statuses; // ZetNackStatus of s in slot s mod size
    uint32_t outstandingCount;    // slots REQUESTED or SENT
    uint32_t receivedCount;       // slots RECEIVED
    uint32_t nackCounter;         // requests that went out for the first time
    uint16_t earliestSeq;         // first number counted for loss
    uint16_t latestSeq;           // newest number of the window
    ZetBool started;              // latestSeq is valid
    ZetBool earliestValid;        // earliestSeq is valid
} ZetNackTracker;

typedef struct ZetRtpSendDelayWindow {
    ZetAllocator *allocator;
    uint32_t capacity;
    uint32_t count;
    uint32_t next; // storage slot of the next push
    int64_t *storage;
    int64_t maximum; // largest push since construction or clear, at least 0
} ZetRtpSendDelayWindow;

// Null on allocation failure, or when the size is 0 or does not divide 65536.
ZetNackTracker *ZetNackTrackerConstruct(ZetNackTracker *tracker, uint32_t windowSize, ZetAllocator *allocator);
ZetNackTracker *ZetNackTrackerConstructCopy(ZetNackTracker *dst, const ZetNackTracker *src);
ZetNackTracker *ZetNackTrackerAssign(ZetNackTracker *dst, const ZetNackTracker *src);
void ZetNackTrackerDestruct(ZetNackTracker *tracker);

// Keeps the statuses of the most recent numbers; false, tracker unchanged, on
// allocation failure or a size that is 0 or does not divide 65536.
ZetBool ZetNackTrackerSetWindowSize(ZetNackTracker *tracker, uint32_t windowSize);
uint32_t ZetNackTrackerGetWindowSize(const ZetNackTracker *tracker);
// False only when the number is older than the window.
ZetBool ZetNackTrackerPacketReceived(ZetNackTracker *tracker, uint16_t seq);
ZetBool ZetNackTrackerSendNack(ZetNackTracker *tracker, uint16_t seq);
// Withdraw requests; always true. ClearNacks takes the half-open [first, end).
ZetBool ZetNackTrackerClearNack(ZetNackTracker *tracker, uint16_t seq);
ZetBool ZetNackTrackerClearNacks(ZetNackTracker *tracker, uint16_t first, uint16_t end);
ZetBool ZetNackTrackerClearNacksBefore(ZetNackTracker *tracker, uint16_t seq);
ZetBool ZetNackTrackerIsNackPending(const ZetNackTracker *tracker, uint16_t seq);
// Appends one generic NACK subpacket per PID/BLP entry of the outstanding requests.
ZetBool ZetNackTrackerAppendNackPackets(ZetNackTracker *tracker, uint32_t senderSsrc, uint32_t mediaSsrc,
                                        ZetVector_ZetRtcpSubpacket *subpackets);
// Fraction lost since earliestSeq, 0.32 fixed point.
uint32_t ZetNackTrackerGetLossFraction(const ZetNackTracker *tracker);
void ZetNackTrackerReset(ZetNackTracker *tracker);
// Drops the numbers before start; a start past latestSeq resets the tracker.
void ZetNackTrackerAdvanceWindow(ZetNackTracker *tracker, uint16_t start);

// Null on allocation failure or capacity 0.
ZetRtpSendDelayWindow *ZetRtpSendDelayWindowConstruct(ZetRtpSendDelayWindow *window, uint32_t capacity,
                                                      ZetAllocator *allocator);
ZetRtpSendDelayWindow *ZetRtpSendDelayWindowConstructCopy(ZetRtpSendDelayWindow *dst, const ZetRtpSendDelayWindow *src);
// False, target unchanged, when storage for another capacity cannot be made.
ZetBool ZetRtpSendDelayWindowAssign(ZetRtpSendDelayWindow *dst, const ZetRtpSendDelayWindow *src);
void ZetRtpSendDelayWindowDestruct(ZetRtpSendDelayWindow *window);
ZetBool ZetRtpSendDelayWindowPush(ZetRtpSendDelayWindow *window, int64_t value);
uint32_t ZetRtpSendDelayWindowGetCount(const ZetRtpSendDelayWindow *window);
uint32_t ZetRtpSendDelayWindowGetCapacity(const ZetRtpSendDelayWindow *window);
// The value in a storage slot; 0 for a slot past the capacity.
int64_t ZetRtpSendDelayWindowGetAt(const ZetRtpSendDelayWindow *window, uint32_t slot);
int64_t ZetRtpSendDelayWindowGetAverage(const ZetRtpSendDelayWindow *window);
int64_t ZetRtpSendDelayWindowGetMaximum(const ZetRtpSendDelayWindow *window);
void ZetRtpSendDelayWindowClear(ZetRtpSendDelayWindow *window);
