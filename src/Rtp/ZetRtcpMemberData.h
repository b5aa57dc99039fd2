// What an RTCP session keeps per synchronisation source: a local member for
// each source this endpoint sends (sender information, SDES, BYE reason) and a
// remote member for each source heard (RFC 3550 A.1 sequence state, A.3 loss,
// A.8 jitter, LSR/DLSR, RTT, CNAME, NACK window). "Now" is the media clock
// (ZetTimeGetCurrentMonotonicTime). No locks: the session's lock covers them.
#pragma once

#include "Os/ZetString.h"
#include "Rtp/ZetNackTracker.h"
#include "Rtp/ZetRtcpPacket.h"
#include "Rtp/ZetRtpHeader.h"

#define ZET_RTCP_NO_BAD_SEQ 65537u

typedef struct ZetRtcpLocalMember {
    uint32_t ssrc;
    uint32_t clockRate; // Hz
    uint32_t packetCount;
    uint32_t octetCount;
    uint64_t associationNtp;             // NTP of the latest timestamp association, 0 before one
    uint32_t associationRtpTimestamp;    // without an association: the latest packet's timestamp
    ZetTime associationTime;             // monotonic; ZET_TIME_INFINITE without an association
    ZetVector_ZetRtcpSdesItem sdesItems; // at most one per type
    ZetString byeReason;
    ZetString extension; // for the next SR or RR, a multiple of 4 bytes
    ZetBool sentSinceReport;
    ZetBool leaving;
} ZetRtcpLocalMember;

typedef struct ZetRtcpRemoteMember {
    uint32_t ssrc;
    uint32_t clockRate;    // Hz
    uint64_t lastSrNtp;    // 0 before any SR
    ZetTime lastSrTime;    // monotonic arrival of that SR, ZET_TIME_INFINITE before
    ZetTime referenceTime; // creation; the origin of jitter arrival times
    ZetTime rttEstimate;   // 8 x smoothed RTT, ZET_TIME_INFINITE before a sample
    uint32_t cycles;       // wraps x 65536
    uint32_t baseSeq;
    uint32_t badSeq; // ZET_RTCP_NO_BAD_SEQ: none
    uint32_t received;
    uint32_t expectedPrior;
    uint32_t receivedPrior;
    int32_t lastTransit;
    uint32_t jitter; // x 16, RTP timestamp units
    uint16_t maxSeq;
    ZetString cname;
    ZetNackTracker nackTracker; // exists only while nackTrackingOn
    ZetBool nackTrackingOn;
    ZetBool receivedSinceReport;
    ZetBool firPending;
    uint8_t firSequence;   // last FIR sequence number used; 255 so the first FIR carries 0
    uint32_t lossFraction; // last report interval, 0.32 fixed point
} ZetRtcpRemoteMember;

// Null only when an allocation fails.
ZetRtcpLocalMember *ZetRtcpLocalMemberConstruct(ZetRtcpLocalMember *member, uint32_t ssrc, uint32_t clockRate,
                                                ZetAllocator *allocator);
void ZetRtcpLocalMemberDestruct(ZetRtcpLocalMember *member);
ZetRtcpRemoteMember *ZetRtcpRemoteMemberConstruct(ZetRtcpRemoteMember *member, uint32_t ssrc, uint32_t clockRate,
                                                  ZetAllocator *allocator);
void ZetRtcpRemoteMemberDestruct(ZetRtcpRemoteMember *member);

// For each RTP packet sent; wallTime is when its media was sampled (ns since
// 1970) or ZET_TIME_INFINITE when unknown.
void ZetRtcpLocalMemberUpdateFromRtp(ZetRtcpLocalMember *member, const ZetRtpHeader *header, uint32_t payloadOctets,
                                     ZetTime wallTime);
// False when nothing was sent since the last SR (build an RR) or the extension is not whole words.
ZetBool ZetRtcpLocalMemberPopulateSr(ZetRtcpLocalMember *member, ZetRtcpSr *sr);
ZetBool ZetRtcpLocalMemberPopulateRr(ZetRtcpLocalMember *member, ZetRtcpRr *rr);
// False when the member has no items (no CNAME for the minimal chunk).
ZetBool ZetRtcpLocalMemberPopulateSdes(const ZetRtcpLocalMember *member, ZetRtcpSdesChunk *chunk);
ZetBool ZetRtcpLocalMemberPopulateMinimalSdes(const ZetRtcpLocalMember *member, ZetRtcpSdesChunk *chunk);
// An empty or null text removes the item; changed may be null.
ZetBool ZetRtcpLocalMemberSetSdesItem(ZetRtcpLocalMember *member, uint32_t itemType, const char *text,
                                      ZetBool *changed);
// False unless the bytes are whole words.
ZetBool ZetRtcpLocalMemberSetExtension(ZetRtcpLocalMember *member, const ZetString *bytes, ZetBool append);
ZetBool ZetRtcpLocalMemberSetExtensionData(ZetRtcpLocalMember *member, const void *bytes, ZetSizeT length,
                                           ZetBool append);
// RTT of a report block on this member's SR; ZET_TIME_INFINITE without a sample.
ZetTime ZetRtcpLocalMemberCalculateRoundTripTime(const ZetRtcpLocalMember *member, uint32_t lastSr,
                                                 uint32_t delaySinceLastSr);

// For each RTP packet received from the source; always true.
ZetBool ZetRtcpRemoteMemberUpdateFromRtp(ZetRtcpRemoteMember *member, const ZetRtpHeader *header);
// False when nothing arrived since the last block.
ZetBool ZetRtcpRemoteMemberPopulateReportBlock(ZetRtcpRemoteMember *member, ZetRtcpReportBlock *block);
void ZetRtcpRemoteMemberUpdateRoundTripTime(ZetRtcpRemoteMember *member, ZetTime rtt);
// changed and oldCname may be null.
ZetBool ZetRtcpRemoteMemberSetCname(ZetRtcpRemoteMember *member, const char *text, ZetBool *changed,
                                    ZetString *oldCname);
// 0 switches tracking off.
ZetBool ZetRtcpRemoteMemberSetNackWindow(ZetRtcpRemoteMember *member, uint32_t windowSize);

// NTP of a wall time (ns since 1970), and NTP units of a non-negative duration in ns.
uint64_t ZetRtcpNtpFromWallTime(ZetTime wallTime);
uint64_t ZetRtcpNtpFromDuration(ZetTime duration);
