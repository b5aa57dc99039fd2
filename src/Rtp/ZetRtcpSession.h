// The RTCP session of an RTP session: its members, the regular and feedback
// timing (RFC 3550 intervals laid on an RFC 4585 grid), the regular, feedback
// and BYE compounds, their sending in packets of at most 1300 - overhead bytes,
// and the digest of received compounds. Every operation and both timers take
// the owner's recursive lock; timers are stopped only after it is released, and
// the subpacket-received and abandoned-feedback callbacks run without it.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetRand48.h"
#include "Os/ZetTimer.h"
#include "Os/ZetUnordered.h"
#include "Rtp/ZetRtcpMemberData.h"

#define ZET_RTCP_SESSION_DEFAULT_MAX_REMOTE_MEMBERS 1024u

typedef enum ZetRtcpProfile {
    ZET_RTCP_PROFILE_AVP = 1,
    ZET_RTCP_PROFILE_AVPF = 2,
} ZetRtcpProfile;

ZetRtcpLocalMember *ZetRtcpLocalMemberConstructCopy(ZetRtcpLocalMember *dst, ZetRtcpLocalMember *src);
ZetRtcpLocalMember *ZetRtcpLocalMemberAssign(ZetRtcpLocalMember *dst, ZetRtcpLocalMember *src);
ZetBool ZetRtcpLocalMemberEqual(ZetRtcpLocalMember *a, ZetRtcpLocalMember *b); // by SSRC
ZetBool ZetRtcpLocalMemberLess(ZetRtcpLocalMember *a, ZetRtcpLocalMember *b);
ZET_ELEMENT_RECORD(ZetRtcpLocalMember);
ZET_DECLARE_UNORDERED(ZetUint, ZetRtcpLocalMember);
ZetRtcpRemoteMember *ZetRtcpRemoteMemberConstructCopy(ZetRtcpRemoteMember *dst, ZetRtcpRemoteMember *src);
ZetRtcpRemoteMember *ZetRtcpRemoteMemberAssign(ZetRtcpRemoteMember *dst, ZetRtcpRemoteMember *src);
ZetBool ZetRtcpRemoteMemberEqual(ZetRtcpRemoteMember *a, ZetRtcpRemoteMember *b); // by SSRC
ZetBool ZetRtcpRemoteMemberLess(ZetRtcpRemoteMember *a, ZetRtcpRemoteMember *b);
ZET_ELEMENT_RECORD(ZetRtcpRemoteMember);
ZET_DECLARE_UNORDERED(ZetUint, ZetRtcpRemoteMember);

struct ZetRtcpSession;
// One network packet's bytes; called with the lock held.
typedef void (*ZetRtcpSendPacketCallback)(struct ZetRtcpSession *session, const ZetString *bytes);
// Called without the lock, once per received subpacket in order.
typedef void (*ZetRtcpSubpacketReceivedCallback)(struct ZetRtcpSession *session, ZetRtcpSubpacket *subpacket);
// Abandoned feedback: without the lock. Member removed: with the lock held.
typedef void (*ZetRtcpSsrcCallback)(struct ZetRtcpSession *session, uint32_t ssrc);

typedef struct ZetRtcpSession {
    ZetMutex *lock; // the owner's; never created or destroyed here
    ZetRtcpSendPacketCallback sendPacket;
    ZetRtcpSubpacketReceivedCallback subpacketReceived;
    ZetRtcpSsrcCallback abandonedFeedback; // may be null; set by the owner under the lock
    ZetRtcpSsrcCallback localMemberRemoved;
    ZetRtcpSsrcCallback remoteMemberRemoved;
    ZetTimerManager *timerManager;
    uint32_t defaultClockRate; // never 0
    void *owner;
    uint32_t localReceiverSsrc;
    ZetBool localReceiverSet;
    ZetTimer regularTimer;
    ZetTimer feedbackTimer;
    uint64_t sessionBandwidth; // bit/s; RTCP runs only while not 0
    uint32_t averageRtcpSize;  // bytes x 16
    ZetTime regularInterval;
    ZetRand48 random;
    ZetTime lastRegularTime;  // tp
    ZetTime nextRegularTime;  // tn
    ZetTime previousGridTime; //
    ZetTime nextFeedbackTime; // tf
    ZetRtcpPacket outgoing;
    ZetRtcpPacket incoming;
    ZetString raw;
    uint32_t headerOverhead; // lower-layer bytes per network packet
    ZetVector_ZetRtcpSubpacket pendingFeedback;
    ZetUnordered_ZetUint__ZetRtcpLocalMember localMembers;
    ZetUnordered_ZetUint__ZetRtcpRemoteMember remoteMembers;
    uint32_t profile; // ZetRtcpProfile
    ZetBool running;
    ZetBool skipNextRegular;
    uint32_t outstandingFirCount;
    uint32_t nackMemberCount;
    uint32_t maxRemoteMembers;     // members the peer may make us keep
    uint32_t refusedRemoteMembers; // refused at the cap
    ZetAllocator *allocator;
} ZetRtcpSession;

// Null unless the profile is 1 or 2, the mode 1 and the clock rate not 0.
// Profile 1 uses a regular interval of 5 s whatever is given.
ZetRtcpSession *ZetRtcpSessionConstruct(ZetRtcpSession *session, uint32_t profile, uint32_t mode,
                                        ZetRtcpSendPacketCallback sendPacket,
                                        ZetRtcpSubpacketReceivedCallback subpacketReceived,
                                        ZetRtcpSsrcCallback localMemberRemoved, ZetRtcpSsrcCallback remoteMemberRemoved,
                                        ZetTimerManager *timerManager, ZetTime regularInterval,
                                        uint32_t defaultClockRate, uint64_t sessionBandwidth, void *owner,
                                        ZetMutex *lock, ZetAllocator *allocator);
// Call without the lock: it waits for running timer callbacks.
void ZetRtcpSessionDestruct(ZetRtcpSession *session);

void ZetRtcpSessionSetHeaderOverhead(ZetRtcpSession *session, uint32_t bytes);
void ZetRtcpSessionSetMaxRemoteMembers(ZetRtcpSession *session, uint32_t count);
ZetBool ZetRtcpSessionSetSessionBandwidth(ZetRtcpSession *session, uint64_t bitsPerSecond);
// Call the start and stop operations without the lock held.
ZetBool ZetRtcpSessionStartRtcp(ZetRtcpSession *session);
ZetBool ZetRtcpSessionStopRtcp(ZetRtcpSession *session);
uint32_t ZetRtcpSessionGetDefaultClockRate(ZetRtcpSession *session);
ZetBool ZetRtcpSessionSetDefaultClockRate(ZetRtcpSession *session, uint32_t clockRate);
// 0 for an unknown member; the setters refuse rate 0 and unknown members (none is made).
uint32_t ZetRtcpSessionGetLocalMemberClockRate(ZetRtcpSession *session, uint32_t ssrc);
uint32_t ZetRtcpSessionGetRemoteMemberClockRate(ZetRtcpSession *session, uint32_t ssrc);
ZetBool ZetRtcpSessionSetLocalMemberClockRate(ZetRtcpSession *session, uint32_t ssrc, uint32_t clockRate);
ZetBool ZetRtcpSessionSetRemoteMemberClockRate(ZetRtcpSession *session, uint32_t ssrc, uint32_t clockRate);

// Local sources.
ZetBool ZetRtcpSessionSetLocalMemberSdesItem(ZetRtcpSession *session, uint32_t ssrc, uint32_t itemType,
                                             const char *text);
ZetBool ZetRtcpSessionSetLocalReceiver(ZetRtcpSession *session, uint32_t ssrc);
ZetBool ZetRtcpSessionGetLocalReceiver(ZetRtcpSession *session, uint32_t *ssrc);
uint32_t ZetRtcpSessionGetLocalMemberCount(ZetRtcpSession *session);
// The next three act on existing members only; the timestamps make the member.
ZetBool ZetRtcpSessionGetLocalMemberSdesItem(ZetRtcpSession *session, uint32_t ssrc, uint32_t itemType,
                                             ZetString *text);
ZetBool ZetRtcpSessionSetLocalMemberExtension(ZetRtcpSession *session, uint32_t ssrc, const ZetString *bytes,
                                              ZetBool append);
ZetBool ZetRtcpSessionSetLocalMemberExtensionData(ZetRtcpSession *session, uint32_t ssrc, const void *bytes,
                                                  ZetSizeT length, ZetBool append);
// Associates the RTP timestamp with the NTP time now (monotonic).
ZetBool ZetRtcpSessionSetLocalMemberTimestamps(ZetRtcpSession *session, uint32_t ssrc, uint32_t rtpTimestamp,
                                               uint64_t ntpTime);
ZetBool ZetRtcpSessionRemoveLocalMember(ZetRtcpSession *session, uint32_t ssrc, const char *reason);
ZetBool ZetRtcpSessionRemoveAllLocalMembers(ZetRtcpSession *session, const char *reason);
void ZetRtcpSessionRtpSent(ZetRtcpSession *session, const ZetRtpHeader *header, uint32_t payloadOctets,
                           ZetTime wallTime);

// Remote sources.
ZetBool ZetRtcpSessionRtpReceived(ZetRtcpSession *session, const ZetRtpHeader *header);
void ZetRtcpSessionRtcpReceived(ZetRtcpSession *session, const ZetDataBuffer *packet);
ZetBool ZetRtcpSessionGetRemoteMemberCname(ZetRtcpSession *session, uint32_t ssrc, ZetString *cname);
uint32_t ZetRtcpSessionGetRemoteMemberCount(ZetRtcpSession *session);
ZetBool ZetRtcpSessionRemoveRemoteMember(ZetRtcpSession *session, uint32_t ssrc);

// Feedback. FIR requests, NACK windows and the application feedback need AVPF.
ZetBool ZetRtcpSessionSendFir(ZetRtcpSession *session, uint32_t ssrc);
ZetBool ZetRtcpSessionClearFir(ZetRtcpSession *session, uint32_t ssrc);
ZetBool ZetRtcpSessionIsFirPending(ZetRtcpSession *session, uint32_t ssrc);
ZetBool ZetRtcpSessionSetNackWindow(ZetRtcpSession *session, uint32_t ssrc, uint32_t windowSize);
ZetBool ZetRtcpSessionSendNack(ZetRtcpSession *session, uint32_t ssrc, uint16_t seq);
ZetBool ZetRtcpSessionClearNack(ZetRtcpSession *session, uint32_t ssrc, uint16_t seq);
// The half-open [first, end).
ZetBool ZetRtcpSessionClearNacks(ZetRtcpSession *session, uint32_t ssrc, uint16_t first, uint16_t end);
ZetBool ZetRtcpSessionClearNacksBefore(ZetRtcpSession *session, uint32_t ssrc, uint16_t seq);
ZetBool ZetRtcpSessionIsNackPending(ZetRtcpSession *session, uint32_t ssrc, uint16_t seq);
uint32_t ZetRtcpSessionGetNackCounter(ZetRtcpSession *session, uint32_t ssrc);
uint32_t ZetRtcpSessionGetLossFraction(ZetRtcpSession *session, uint32_t ssrc);
ZetBool ZetRtcpSessionSendAbaFeedback(ZetRtcpSession *session, uint32_t timestamp, uint32_t delay, uint32_t rate,
                                      uint32_t loss, uint32_t abaRate, int32_t averageDelayDifference,
                                      uint32_t averageArrivalDifference);
ZetBool ZetRtcpSessionSendOldAbaFeedback(ZetRtcpSession *session, uint32_t timestamp, uint32_t delay, uint32_t rate,
                                         uint32_t loss, uint32_t abaRate);
ZetBool ZetRtcpSessionSendAvailableLinkBitrate(ZetRtcpSession *session, uint32_t bitRate);
ZetBool ZetRtcpSessionSendFeedbackPacket(ZetRtcpSession *session, ZetRtcpSubpacket *subpacket);

// ---- Internal, for tests: the feedback interval T from the average compound
// size and the session bandwidth (ns; 0 without bandwidth). Takes the lock.
ZetTime ZetRtcpSessionGetRtcpInterval(ZetRtcpSession *session);
