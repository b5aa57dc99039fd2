// The RTCP session. Everything below runs under the owner's recursive lock,
// except where a function releases it on purpose: timers are stopped, and the
// subpacket-received and abandoned-feedback callbacks called, after the guard's
// scope ends. "Now" is the timer manager's clock.
#include "Rtp/ZetRtcpSession.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetRandom.h"
#include "Os/ZetTime.h"
#include "Rtp/ZetRtp.h"

namespace {

using RtcpSessionSession = ZetRtcpSession;
using LocalNode = ZetUnorderedNode_ZetUint__ZetRtcpLocalMember;
using RemoteNode = ZetUnorderedNode_ZetUint__ZetRtcpRemoteMember;

// Times in this file are nanoseconds. With the AVP profile the constructor takes these 5 seconds
// and ignores the regularInterval it was given; AVPF uses the caller's value.
constexpr ZetTime kAvpRegularInterval = 5000000000LL;
// 5 ms between a request and its early packet, so that requests made within that window leave
// together in one compound.
constexpr ZetTime kEarlyFeedbackDelay = 5000000;
constexpr ZetTime kRtcpSessionNanoseconds = 1000000000;
// The limit includes the header overhead, which SendRtcpPacket subtracts: with the initial
// overhead of 28 a packet may hold 1272 bytes of RTCP.
constexpr uint32_t kMaxPacketSize = 1300;
// 8 bytes below kMaxPacketSize, which is the size of an empty RR (4 bytes of header and 4 of
// SSRC). An SDES at its limit can therefore still open a follow-on packet behind an RR prefix:
// with an overhead of 28, 1264 + 8 = 1272.
constexpr uint32_t kMaxSdesSize = 1292;
constexpr ZetSizeT kMaxBlocksPerReport = 15;
constexpr ZetSizeT kMaxChunksPerSdes = 15;
constexpr ZetSizeT kMaxByeSources = 15;
// Above this many local members, a regular compound carries SDES chunks for the receiver and the
// recent senders instead of for the whole map.
constexpr ZetSizeT kManyLocalMembers = 64;
// Reaching this depth causes a warning in DoSendFeedbackPacket but no refusal; the queue keeps
// growing.
constexpr ZetSizeT kStuckFeedback = 100;

#define RTCP_LOG(level, category, ...)                                                                                 \
    ZetLogFormatted((level), (category), "ZetRtcpSession", __LINE__, __func__, __VA_ARGS__)

// Seconds and Nanos split one time for the "%lld.%09ld" log formats: 5005000000 prints as
// 5.005000000. An infinite time prints as -1.000000000.
long long Seconds(ZetTime t) { return t == ZET_TIME_INFINITE ? -1 : (long long)(t / kRtcpSessionNanoseconds); }
long Nanos(ZetTime t) { return t == ZET_TIME_INFINITE ? 0 : (long)(t % kRtcpSessionNanoseconds); }

ZetTime RtcpSessionNow(const RtcpSessionSession *s) { return ZetTimerManagerGetTime(s->timerManager); }

// ---- members

ZetRtcpLocalMember *FindLocal(const RtcpSessionSession *s, uint32_t ssrc) {
    // The lookup compares with the map's end node and returns a pointer into the node itself, so
    // the result must not be used after that member has been erased or the map cleared.
    const ZetUint key = ssrc;
    LocalNode *node = ZetUnordered_ZetUint__ZetRtcpLocalMemberFind(&s->localMembers, &key);
    return node != ZetUnordered_ZetUint__ZetRtcpLocalMemberEnd(&s->localMembers) ? &node->value.second : nullptr;
}

ZetRtcpRemoteMember *FindRemote(const RtcpSessionSession *s, uint32_t ssrc) {
    const ZetUint key = ssrc;
    RemoteNode *node = ZetUnordered_ZetUint__ZetRtcpRemoteMemberFind(&s->remoteMembers, &key);
    return node != ZetUnordered_ZetUint__ZetRtcpRemoteMemberEnd(&s->remoteMembers) ? &node->value.second : nullptr;
}

ZetRtcpLocalMember *GetOrAddLocal(RtcpSessionSession *s, uint32_t ssrc) {
    if (ZetRtcpLocalMember *member = FindLocal(s, ssrc))
        return member;
    // The new member is built in a local pair and then inserted. The local copy is destructed
    // whether or not the insert worked, because the map's element is a record of its own; what is
    // returned points at that element. Null means that construction or insertion failed.
    ZetPair_ZetUint__ZetRtcpLocalMember pair;
    pair.first = ssrc;
    if (ZetRtcpLocalMemberConstruct(&pair.second, ssrc, s->defaultClockRate, s->allocator) == nullptr)
        return nullptr;
    auto result = ZetUnordered_ZetUint__ZetRtcpLocalMemberInsert(&s->localMembers, &pair);
    ZetRtcpLocalMemberDestruct(&pair.second);
    return result.node != nullptr ? &result.node->value.second : nullptr;
}

// Remote members come from the peer's packets, so their number is capped.
ZetRtcpRemoteMember *GetOrAddRemote(RtcpSessionSession *s, uint32_t ssrc) {
    if (ZetRtcpRemoteMember *member = FindRemote(s, ssrc))
        return member;
    // The cap applies to new sources alone: a member already in the map was returned above, so
    // existing sources keep working once the map is full. With a cap of 0 no remote member is ever
    // added.
    if (s->remoteMembers.size >= s->maxRemoteMembers) {
        // The counter rises at each refusal but the warning appears only when it was 0, so a flood
        // of new SSRCs gives one log line. GetOrAddRemoteLogged also reads this counter to tell a
        // refusal from a failure.
        if (s->refusedRemoteMembers++ == 0)
            RTCP_LOG(ZET_LOG_LEVEL_WARNING, gZetRtcpLogCategory,
                     "Session %p: %lu remote members reached, refusing further sources", (void *)s,
                     (unsigned long)s->maxRemoteMembers);
        return nullptr;
    }
    ZetPair_ZetUint__ZetRtcpRemoteMember pair;
    pair.first = ssrc;
    if (ZetRtcpRemoteMemberConstruct(&pair.second, ssrc, s->defaultClockRate, s->allocator) == nullptr)
        return nullptr;
    auto result = ZetUnordered_ZetUint__ZetRtcpRemoteMemberInsert(&s->remoteMembers, &pair);
    ZetRtcpRemoteMemberDestruct(&pair.second);
    return result.node != nullptr ? &result.node->value.second : nullptr;
}

// As GetOrAddRemote, with the failure logged; a refusal at the cap is only counted.
ZetRtcpRemoteMember *GetOrAddRemoteLogged(RtcpSessionSession *s, uint32_t ssrc) {
    // Read before the call: if the counter is unchanged after a null result, the cap was not the
    // cause, so construction or insertion failed and an error is logged.
    const uint32_t refused = s->refusedRemoteMembers;
    ZetRtcpRemoteMember *m = GetOrAddRemote(s, ssrc);
    if (m == nullptr && refused == s->refusedRemoteMembers)
        RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Couldn't get/add remote member");
    return m;
}

// The tracker holds a constructed object only while nackTrackingOn is set, so the flag is tested
// first. Session-wide, nackMemberCount must equal the number of remote members for which this
// returns true; code that changes a tracker compares this result before and after, and adjusts the
// count.
bool HasOutstandingNacks(const ZetRtcpRemoteMember *m) {
    return m->nackTrackingOn && m->nackTracker.started && m->nackTracker.outstandingCount != 0;
}

// Picks the local source in whose name reports and feedback are sent. An explicit choice wins;
// otherwise the first member of the map is chosen and remembered, so the SSRC stays the same from
// one packet to the next. Null when there is no local member.
ZetRtcpLocalMember *GetLocalReceiver(RtcpSessionSession *s) {
    if (s->localReceiverSet)
        return FindLocal(s, s->localReceiverSsrc);
    if (s->localMembers.size == 0) {
        RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory, "No local member available to be RTCP reciever");
        return nullptr;
    }
    ZetRtcpLocalMember *first = &ZetUnordered_ZetUint__ZetRtcpLocalMemberBegin(&s->localMembers)->value.second;
    s->localReceiverSsrc = first->ssrc;
    s->localReceiverSet = ZET_TRUE;
    return first;
}

// The member's share is taken out of both session counters before the erase, as its flags are gone
// afterwards. A FIR count left too high would keep FeedbackWanted true and the feedback timer
// repeating for a source that no longer exists.
void DropRemote(RtcpSessionSession *s, RemoteNode *node, bool notify) {
    ZetRtcpRemoteMember *m = &node->value.second;
    // Copied out now because the callback comes after the erase, when m no longer points at a live
    // record. The callback therefore finds the member already gone from the map, and it runs with
    // the session lock held.
    const uint32_t ssrc = m->ssrc;
    if (m->firPending)
        s->outstandingFirCount--;
    if (HasOutstandingNacks(m))
        s->nackMemberCount--;
    ZetUnordered_ZetUint__ZetRtcpRemoteMemberErase(&s->remoteMembers, node);
    if (notify && s->remoteMemberRemoved != nullptr)
        s->remoteMemberRemoved(s, ssrc);
}

// ---- intervals

ZetTime RandomizeInterval(RtcpSessionSession *s, ZetTime x) {
    // Spreads x so that participants do not send in step. With r from 0 to 65535 the result lies
    // between x/2 and just under 3x/2; for x = 40 ms, r = 0 gives 20 ms and r = 32768 gives 40 ms.
    // Multiplying before dividing keeps the fraction, and an x of 0 stays 0.
    const int64_t r = ZetRand48Next(&s->random) >> 16;
    return x * r / 65536 + x / 2;
}

ZetTime FeedbackInterval(RtcpSessionSession *s) {
    // averageRtcpSize holds sixteen times the average size in bytes, so adding 8 and shifting by 4
    // gives the rounded average. A stored 3200 is 200 bytes or 1600 bits; at 64000 bits per second
    // the interval is 25 ms. Before the first compound is sent the average is 0, and so is the
    // interval.
    const uint64_t avgBits = (uint64_t)((s->averageRtcpSize + 8) >> 4) * 8;
    // A bandwidth of 0 gives an interval of 0 instead of a division by zero. The product is formed
    // in 64 bits before dividing, so no precision is lost for high bandwidths.
    const ZetTime t =
        s->sessionBandwidth == 0 ? 0 : (ZetTime)(avgBits * (uint64_t)kRtcpSessionNanoseconds / s->sessionBandwidth);
    // This is reported but not corrected: when the bandwidth is too small for the packet size, the
    // longer interval is still what callers get.
    if (t > s->regularInterval)
        RTCP_LOG(ZET_LOG_LEVEL_WARNING, gZetRtcpFeedbackLogCategory,
                 "Session %p: RTCP feedback interval %lld.%09ld is greater than regular interval %lld.%09ld, "
                 "avgRtcpBits=%lu, bw=%lu",
                 (void *)s, Seconds(t), Nanos(t), Seconds(s->regularInterval), Nanos(s->regularInterval),
                 (unsigned long)avgBits, (unsigned long)s->sessionBandwidth);
    return t;
}

// Steps p by randomised T from start until it reaches limit; returns the point
// before the last step in *before. A T of 0 reaches the limit at once.
ZetTime StepGrid(RtcpSessionSession *s, ZetTime start, ZetTime limit, ZetTime t, ZetTime *before, bool atLeastOnce) {
    ZetTime p = start;
    *before = p;
    // Without this exit an interval of 0 would add nothing per step and the loop below would not
    // end.
    if (t <= 0)
        return std::max(p, limit);
    // With start 0, limit 100, T 40 and steps that happen to equal T, p goes 40, 80, 120: the
    // result is 120 and *before is 80. atLeastOnce forces one step even when start is already at
    // or past the limit, as CalcNextFeedbackTime needs.
    while (p < limit || atLeastOnce) {
        atLeastOnce = false;
        *before = p;
        p += RandomizeInterval(s, t);
    }
    return p;
}

// Sets nextRegularTime, and on the usual path previousGridTime, from lastRegularTime. Callers must
// have stored the time of the last compound first. It arms no timer; that is left to the caller.
void CalcNextRegularRtcpTime(RtcpSessionSession *s) {
    const ZetTime now = RtcpSessionNow(s);
    // The infinite value marks a session that has not sent since it was constructed or stopped.
    // Its first report goes out at once, and previousGridTime is left as it was.
    if (s->lastRegularTime == ZET_TIME_INFINITE) {
        s->nextRegularTime = now;
        RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory,
                 "Session %p: never sent RTCP, scheduling regular packet immediately, currentTime=%lld.%09ld",
                 (void *)s, Seconds(now), Nanos(now));
        return;
    }
    const ZetTime t = FeedbackInterval(s);
    const ZetTime randomizedRegular = RandomizeInterval(s, s->regularInterval);
    // The earliest allowed time: one randomised regular interval after the last compound, but not
    // in the past. If the session was held up and that moment has gone by, now takes its place.
    const ZetTime cutoff = std::max(now, s->lastRegularTime + randomizedRegular);
    // The grid starts two feedback intervals before the cutoff, so a few steps reach it however
    // long the regular interval is; starting at the last send could take hundreds. It never starts
    // before the last send. For a cutoff of 15 s and T = 25 ms the start is 14.950 s.
    const ZetTime start = std::max(s->lastRegularTime, cutoff - 2 * t);
    // The regular time is the first grid point at or after the cutoff, and previousGridTime the
    // one before it. Continuing with 25 ms steps, 14.950, 14.975 and 15.000 make the regular time
    // 15.000 and the previous point 14.975. CalcNextFeedbackTime needs that point to judge whether
    // early feedback came close to the regular packet.
    s->nextRegularTime = StepGrid(s, start, cutoff, t, &s->previousGridTime, false);
    RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory,
             "Session=%p: avgRtcpSize=%lu, bw=%lu, interval=%lld.%09ld, randomized=%lld.%09ld, "
             "regularInterval=%lld.%09ld, randomizedRegular=%lld.%09ld, previousTime=%lld.%09ld, "
             "currentTime=%lld.%09ld, cutoffTime=%lld.%09ld, nextTime=%lld.%09ld",
             (void *)s, (unsigned long)s->averageRtcpSize, (unsigned long)s->sessionBandwidth, Seconds(t), Nanos(t),
             Seconds(s->nextRegularTime - s->previousGridTime), Nanos(s->nextRegularTime - s->previousGridTime),
             Seconds(s->regularInterval), Nanos(s->regularInterval), Seconds(randomizedRegular),
             Nanos(randomizedRegular), Seconds(s->lastRegularTime), Nanos(s->lastRegularTime), Seconds(now), Nanos(now),
             Seconds(cutoff), Nanos(cutoff), Seconds(s->nextRegularTime), Nanos(s->nextRegularTime));
}

// Called after a compound was sent, to work out when early feedback may next go out. It reads
// nextFeedbackTime as the time of the last feedback, so it must run before ArmFeedback replaces
// that value.
void CalcNextFeedbackTime(RtcpSessionSession *s) {
    const ZetTime t = FeedbackInterval(s);
    // Feedback at or after the last grid point before the regular time used up the regular
    // packet's slot, so that packet moves one step on. With a previous point of 14.975 and a
    // regular time of 15.000, feedback at 14.980 moves the regular time to about 15.025.
    if (s->previousGridTime == ZET_TIME_INFINITE || s->nextFeedbackTime >= s->previousGridTime) {
        s->previousGridTime = s->nextRegularTime;
        s->nextRegularTime += RandomizeInterval(s, t);
        // Making both times equal closes early feedback: MaySendEarlyFeedback refuses while this
        // holds, and newly queued subpackets wait for the regular compound.
        s->nextFeedbackTime = s->nextRegularTime;
        // The regular timer is still armed for the earlier time. The flag tells SendRegularRtcp to
        // spend that firing on re-arming for the new time instead of sending.
        s->skipNextRegular = ZET_TRUE;
        return;
    }
    // Otherwise there is room for more early packets. The grid is walked from at most two
    // intervals back up to the last feedback time, with at least one step, since start can already
    // lie past that time when the last feedback is older than the last regular compound.
    const ZetTime start = std::max(s->lastRegularTime, s->nextFeedbackTime - 2 * t);
    ZetTime before;
    const ZetTime p = StepGrid(s, start, s->nextFeedbackTime, t, &before, true);
    // One further randomised interval separates two early packets: after feedback at 12.000 s with
    // T = 25 ms, the next is allowed from about 12.025 s. The minimum keeps it from falling after
    // the regular compound, which carries the queue anyway.
    s->nextFeedbackTime = std::min(p + RandomizeInterval(s, t), s->nextRegularTime);
}

// Decides whether feedback may leave ahead of the regular compound and, if so, makes sure
// nextFeedbackTime is a usable time to arm for. It changes state, so it is more than a test.
bool MaySendEarlyFeedback(RtcpSessionSession *s) {
    // The infinite value means that no feedback time has been set yet and must not be compared as
    // a time. A real time at or past the regular one means that the next regular compound has to
    // carry the feedback.
    if (s->nextFeedbackTime != ZET_TIME_INFINITE && s->nextFeedbackTime >= s->nextRegularTime)
        return false;
    const ZetTime now = RtcpSessionNow(s);
    // A time still ahead is kept, as it is the spacing CalcNextFeedbackTime asked for. One that is
    // unset or already past becomes now plus 5 ms.
    if (s->nextFeedbackTime == ZET_TIME_INFINITE || s->nextFeedbackTime < now)
        s->nextFeedbackTime = now + kEarlyFeedbackDelay;
    return true;
}

// The three sources of feedback are single queued subpackets, FIR requests and NACK requests. The
// first are sent once; the other two are counted per remote member and repeat until withdrawn or
// given up.
bool FeedbackWanted(const RtcpSessionSession *s) {
    return !ZetVector_ZetRtcpSubpacketEmpty(&s->pendingFeedback) || s->outstandingFirCount != 0 ||
           s->nackMemberCount != 0;
}

// Arms the feedback timer at tf when early feedback may go out and it is not
// pending. Its own callback counts as pending until it returns, yet must
// re-arm it there, or outstanding requests would repeat only with new RTP.
bool ArmFeedback(RtcpSessionSession *s) {
    const bool pending =
        ZetTimerPending(&s->feedbackTimer) && !ZetTimerIsRunningInCurrentThread(&s->feedbackTimer);
    // Each of these cases counts as success, since the feedback is not lost: a timer already set
    // will take it, the regular compound will, or StartLocked will find it when RTCP starts. False
    // therefore means one thing, that the timer could not be started.
    if (!s->running || pending || !MaySendEarlyFeedback(s))
        return true;
    return ZetTimerStartAbsolute(&s->feedbackTimer, s->nextFeedbackTime) != ZET_FALSE;
}

// ---- building

// A subpacket made by construct(&record), appended to the outgoing compound.
template <class Build> bool Append(ZetRtcpPacket *packet, Build build) {
    ZetRtcpSubpacket record;
    // build must either leave a complete record or, when it returns false, nothing that needs
    // destructing, because the failure path returns without cleaning up. AppendReport follows this
    // by destructing its half-filled record itself.
    if (!build(&record))
        return false;
    const bool ok = ZetRtcpPacketPushBack(packet, &record) != ZET_FALSE;
    ZetRtcpSubpacketDestruct(&record);
    return ok;
}

// The packet must not be empty, as the index is the count minus one in an unsigned type. Its
// callers have appended a subpacket before they use it.
ZetRtcpSubpacket *Last(ZetRtcpPacket *packet) { return ZetRtcpPacketAt(packet, ZetRtcpPacketGetCount(packet) - 1); }

bool AppendEmptyRr(RtcpSessionSession *s, ZetRtcpPacket *packet, uint32_t ssrc) {
    return Append(packet, [&](ZetRtcpSubpacket *r) { return ZetRtcpRrConstruct(r, ssrc, s->allocator) != nullptr; });
}

// Adds chunks to SDES packets of at most 15 chunks within 1292 - overhead bytes.
template <class Chunks> bool AppendSdes(RtcpSessionSession *s, ZetRtcpPacket *packet, Chunks forEachChunk) {
    bool open = false;
    // The overhead comes off here too, so the limit is for the SDES subpacket alone: 1264 bytes
    // with an overhead of 28.
    const ZetSizeT limit = kMaxSdesSize - s->headerOverhead;
    // The caller supplies the loop over members and calls this function with each chunk; false
    // stops the walk. One SDES stays open across calls, so chunks from different members share it
    // until it is full.
    return forEachChunk([&](ZetRtcpSdesChunk *chunk) {
        // The first attempt uses the open SDES. If that is full, the second opens a new one for
        // the same chunk, so no chunk is lost at a boundary. 40 small chunks end up as SDES
        // subpackets of 15, 15 and 10.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!open) {
                if (!Append(packet,
                            [&](ZetRtcpSubpacket *r) { return ZetRtcpSdesConstruct(r, s->allocator) != nullptr; }))
                    return false;
                open = true;
            }
            // Looked up anew on each attempt, because an append a few lines above changes which
            // subpacket is last.
            ZetRtcpSdes *sdes = &Last(packet)->sdes;
            if (ZetVector_ZetRtcpSdesChunkSize(&sdes->chunks) < kMaxChunksPerSdes) {
                if (!ZetVector_ZetRtcpSdesChunkPushBack(&sdes->chunks, chunk))
                    return false;
                // The length is known only after the chunk is in place, so it is added first,
                // measured and taken out again if the subpacket has grown too long.
                if (ZetRtcpSubpacketGetPacketLength(Last(packet)) <= limit)
                    return true;
                ZetVector_ZetRtcpSdesChunkPopBack(&sdes->chunks);
                // If the SDES is empty after the removal, the chunk was alone in it, and a fresh
                // SDES would be no larger. Trying again is pointless, so the whole append fails.
                if (ZetVector_ZetRtcpSdesChunkEmpty(&sdes->chunks))
                    return false; // a chunk that fits no packet
            }
            open = false;
        }
        return false;
    });
}

bool WithChunk(RtcpSessionSession *s, const std::function<bool(ZetRtcpSdesChunk *)> &use,
               const std::function<ZetBool(ZetRtcpSdesChunk *)> &populate) {
    ZetRtcpSdesChunk chunk;
    chunk.ssrc = 0;
    ZetVector_ZetRtcpSdesItemConstructDefault(&chunk.items, s->allocator);
    bool ok = true;
    // A populate that returns false means that there is nothing to describe, so the chunk is
    // skipped and the result remains true. Callers that cannot do without the chunk have to notice
    // this themselves, as AppendMinimalSdes does.
    if (populate(&chunk))
        ok = use(&chunk);
    ZetRtcpSdesChunkDestruct(&chunk);
    return ok;
}

bool AppendMinimalSdes(RtcpSessionSession *s, ZetRtcpPacket *packet, ZetRtcpLocalMember *receiver) {
    bool found = false;
    const bool ok = AppendSdes(s, packet, [&](auto use) {
        return WithChunk(s, use, [&](ZetRtcpSdesChunk *chunk) {
            // found carries the populate result out of the two lambdas, because WithChunk reports
            // a skipped chunk as success. A compound needs the sender's CNAME, so here a missing
            // one makes the function fail.
            found = ZetRtcpLocalMemberPopulateMinimalSdes(receiver, chunk) != ZET_FALSE;
            return (ZetBool)found;
        });
    });
    if (!found)
        RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpFeedbackLogCategory, "Local receiver does not have a CNAME");
    return ok && found;
}

bool AppendFir(RtcpSessionSession *s, ZetVector_ZetRtcpSubpacket *out) {
    ZetRtcpSubpacket fir;
    // One FIR serves all pending sources. The media source in its header is 0, and each target has
    // its own entry with SSRC and sequence number.
    if (ZetRtcpPsfbFirConstruct(&fir, s->localReceiverSsrc, 0, s->allocator) == nullptr)
        return false;
    bool ok = true;
    for (RemoteNode *n = ZetUnordered_ZetUint__ZetRtcpRemoteMemberBegin(&s->remoteMembers);
         ok && n != ZetUnordered_ZetUint__ZetRtcpRemoteMemberEnd(&s->remoteMembers); n = n->next)
        if (n->value.second.firPending)
            ok = ZetRtcpPsfbFirAddEntry(&fir, n->value.second.ssrc, n->value.second.firSequence) != ZET_FALSE;
    ok = ok && ZetVector_ZetRtcpSubpacketPushBack(out, &fir);
    ZetRtcpSubpacketDestruct(&fir);
    return ok;
}

// Each member's tracker writes its own NACK subpackets, with the local receiver as sender and the
// member as media source. The requests remain outstanding afterwards, so that they go out again
// with the next compound.
bool AppendNacks(RtcpSessionSession *s, ZetVector_ZetRtcpSubpacket *out) {
    for (RemoteNode *n = ZetUnordered_ZetUint__ZetRtcpRemoteMemberBegin(&s->remoteMembers);
         n != ZetUnordered_ZetUint__ZetRtcpRemoteMemberEnd(&s->remoteMembers); n = n->next) {
        ZetRtcpRemoteMember *m = &n->value.second;
        if (HasOutstandingNacks(m) &&
            !ZetNackTrackerAppendNackPackets(&m->nackTracker, s->localReceiverSsrc, m->ssrc, out))
            return false;
    }
    return true;
}

bool AppendPendingFeedback(RtcpSessionSession *s, ZetRtcpPacket *packet) {
    for (ZetRtcpSubpacket *p = s->pendingFeedback.begin; p != s->pendingFeedback.end; ++p)
        if (!ZetRtcpPacketPushBack(packet, p))
            return false;
    // The queue is emptied only after each entry has been pushed. If a push fails, the entries
    // stay queued for a later compound.
    ZetVector_ZetRtcpSubpacketClear(&s->pendingFeedback);
    return true;
}

// The member's SR when it sent since its last one, else its RR.
bool AppendReport(RtcpSessionSession *s, ZetRtcpPacket *packet, ZetRtcpLocalMember *m) {
    // Read before construction, since it decides both which record is made and which union member
    // is filled. The constructors get zeros as placeholders; the populate call then fills in the
    // member's real values.
    const bool sender = m->sentSinceReport != ZET_FALSE;
    return Append(packet, [&](ZetRtcpSubpacket *r) {
        const bool made = sender ? ZetRtcpSrConstruct(r, 0, 0, 0, 0, 0, s->allocator) != nullptr
                                 : ZetRtcpRrConstruct(r, 0, s->allocator) != nullptr;
        if (!made)
            return false;
        if (sender ? ZetRtcpLocalMemberPopulateSr(m, &r->sr) : ZetRtcpLocalMemberPopulateRr(m, &r->rr))
            return true;
        // Append will not destruct a record after a false result, so the constructed one has to be
        // released here.
        ZetRtcpSubpacketDestruct(r);
        return false;
    });
}

// Builds the full compound in s->outgoing: reports first, then SDES, then feedback, the order that
// RTCP compounds require. On the way it gives up requests to silent sources and puts their SSRCs
// in *abandoned, so the caller can announce them without the lock.
bool BuildRegularRtcpPacket(RtcpSessionSession *s, std::vector<uint32_t> *abandoned) {
    ZetRtcpPacket *packet = &s->outgoing;
    // The packet object is reused between sends, so the subpackets of the last compound have to go
    // first.
    ZetRtcpPacketTruncate(packet, 0);
    ZetRtcpLocalMember *receiver = GetLocalReceiver(s);
    if (receiver == nullptr)
        return false;
    // Which members sent since their last report, before the SRs clear it.
    std::vector<uint32_t> senders;
    for (LocalNode *n = ZetUnordered_ZetUint__ZetRtcpLocalMemberBegin(&s->localMembers);
         n != ZetUnordered_ZetUint__ZetRtcpLocalMemberEnd(&s->localMembers); n = n->next)
        if (n->value.second.sentSinceReport)
            senders.push_back(n->value.second.ssrc);
    if (!AppendReport(s, packet, receiver))
        return false;
    // Index of the report that currently takes blocks. The receiver's own SR or RR is at 0 and is
    // filled first; an index is kept rather than a pointer, since appending changes the packet.
    ZetSizeT report = 0;
    unsigned long remoteSenders = 0;
    for (RemoteNode *n = ZetUnordered_ZetUint__ZetRtcpRemoteMemberBegin(&s->remoteMembers);
         n != ZetUnordered_ZetUint__ZetRtcpRemoteMemberEnd(&s->remoteMembers); n = n->next) {
        ZetRtcpRemoteMember *m = &n->value.second;
        // Nothing came from this source since the previous report, so it gets no report block, and
        // asking it for a key frame or a retransmission is given up. Both session counters go down
        // along with the member's own state.
        if (!m->receivedSinceReport) {
            bool dropped = false;
            if (m->firPending) {
                m->firPending = ZET_FALSE;
                s->outstandingFirCount--;
                dropped = true;
            }
            if (HasOutstandingNacks(m)) {
                ZetNackTrackerReset(&m->nackTracker);
                s->nackMemberCount--;
                dropped = true;
            }
            // A source with a FIR and NACKs pending is listed once, thanks to the shared flag.
            // Without a callback the list stays empty, but the requests are dropped all the same.
            if (dropped && s->abandonedFeedback != nullptr)
                abandoned->push_back(m->ssrc);
            continue;
        }
        ++remoteSenders;
        ZetRtcpSubpacket *current = ZetRtcpPacketAt(packet, report);
        ZetVector_ZetRtcpReportBlock *blocks =
            current->type == ZET_RTCP_TYPE_SR ? &current->sr.reports : &current->rr.reports;
        // A full report is followed by another RR from the same receiver, which takes the
        // remaining blocks. With 20 active sources the first report gets 15 blocks and the added
        // RR gets 5.
        if (ZetVector_ZetRtcpReportBlockSize(blocks) == kMaxBlocksPerReport) {
            if (!AppendEmptyRr(s, packet, receiver->ssrc))
                return false;
            report = ZetRtcpPacketGetCount(packet) - 1;
            current = Last(packet);
        }
        ZetRtcpReportBlock block;
        ZetRtcpRemoteMemberPopulateReportBlock(m, &block);
        if (!ZetRtcpReportAddBlock(current, &block))
            return false;
    }
    unsigned long extraSenders = 0;
    for (LocalNode *n = ZetUnordered_ZetUint__ZetRtcpLocalMemberBegin(&s->localMembers);
         n != ZetUnordered_ZetUint__ZetRtcpLocalMemberEnd(&s->localMembers); n = n->next) {
        ZetRtcpLocalMember *m = &n->value.second;
        // The receiver's report is already in the packet. Another local member gets one if it has
        // sent since its last report or has extension bytes to deliver; these extra reports get no
        // report blocks here.
        if (m == receiver || (!m->sentSinceReport && m->extension.length == 0))
            continue;
        extraSenders += m->sentSinceReport != ZET_FALSE;
        if (!AppendReport(s, packet, m))
            return false;
    }
    const bool many = s->localMembers.size > kManyLocalMembers;
    const bool sdesOk = AppendSdes(s, packet, [&](auto use) {
        for (LocalNode *n = ZetUnordered_ZetUint__ZetRtcpLocalMemberBegin(&s->localMembers);
             n != ZetUnordered_ZetUint__ZetRtcpLocalMemberEnd(&s->localMembers); n = n->next) {
            ZetRtcpLocalMember *m = &n->value.second;
            // The list made at the start is used instead of sentSinceReport, which the SRs built
            // above have cleared by now. Testing the flag here would leave out the CNAMEs of
            // exactly those members that just sent an SR.
            if (many && m != receiver && std::find(senders.begin(), senders.end(), m->ssrc) == senders.end())
                continue;
            if (!WithChunk(s, use, [&](ZetRtcpSdesChunk *c) { return ZetRtcpLocalMemberPopulateSdes(m, c); }))
                return false;
        }
        return true;
    });
    if (!sdesOk)
        return false;
    // Outstanding requests go through the pending queue, so that queued and repeated feedback
    // enter the packet by the same route. They are added after the loop above, which has already
    // removed the requests of silent sources.
    if (s->outstandingFirCount != 0 && !AppendFir(s, &s->pendingFeedback))
        return false;
    if (s->nackMemberCount != 0 && !AppendNacks(s, &s->pendingFeedback))
        return false;
    // Counted now for the log line, because the next call empties the queue.
    const unsigned long pending = (unsigned long)ZetVector_ZetRtcpSubpacketSize(&s->pendingFeedback);
    if (!AppendPendingFeedback(s, packet))
        return false;
    RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory,
             "Session=%p: Built regular RTCP packet, %lu subpackets: %lu local members (%lu extra local senders), %lu "
             "remote members (%lu remote senders), %lu outstanding FIR, %lu outstanding NACK, %lu pending feedback.",
             (void *)s, (unsigned long)ZetRtcpPacketGetCount(packet), (unsigned long)s->localMembers.size, extraSenders,
             (unsigned long)s->remoteMembers.size, remoteSenders, (unsigned long)s->outstandingFirCount,
             (unsigned long)s->nackMemberCount, pending);
    return true;
}

// Builds the small early compound: an empty RR, the receiver's CNAME and the queued feedback. It
// has no report blocks, so the statistics for the next regular report are left alone.
// SendRtcpFeedback must have put outstanding FIRs and NACKs in the queue beforehand.
bool BuildRtcpFeedbackPacket(RtcpSessionSession *s) {
    ZetRtcpPacket *packet = &s->outgoing;
    ZetRtcpPacketTruncate(packet, 0);
    ZetRtcpLocalMember *receiver = GetLocalReceiver(s);
    if (receiver == nullptr || !AppendEmptyRr(s, packet, receiver->ssrc) || !AppendMinimalSdes(s, packet, receiver))
        return false;
    const unsigned long pending = (unsigned long)ZetVector_ZetRtcpSubpacketSize(&s->pendingFeedback);
    if (!AppendPendingFeedback(s, packet))
        return false;
    RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory,
             "Session=%p: Built RTCP feedback packet, %lu subpackets: %lu outstanding FIR, %lu outstanding NACK, %lu "
             "pending feedback.",
             (void *)s, (unsigned long)ZetRtcpPacketGetCount(packet), (unsigned long)s->outstandingFirCount,
             (unsigned long)s->nackMemberCount, pending);
    return true;
}

// Announces the local members marked as leaving. They must still be in the map, with their reason
// set, because both the CNAME chunks and the BYE sources are read from there; the callers erase
// them afterwards.
bool BuildByeRtcpPacket(RtcpSessionSession *s) {
    ZetRtcpPacket *packet = &s->outgoing;
    ZetRtcpPacketTruncate(packet, 0);
    if (!AppendEmptyRr(s, packet, s->localReceiverSsrc))
        return false;
    const bool sdesOk = AppendSdes(s, packet, [&](auto use) {
        for (LocalNode *n = ZetUnordered_ZetUint__ZetRtcpLocalMemberBegin(&s->localMembers);
             n != ZetUnordered_ZetUint__ZetRtcpLocalMemberEnd(&s->localMembers); n = n->next) {
            ZetRtcpLocalMember *m = &n->value.second;
            if (m->leaving &&
                !WithChunk(s, use, [&](ZetRtcpSdesChunk *c) { return ZetRtcpLocalMemberPopulateMinimalSdes(m, c); }))
                return false;
        }
        return true;
    });
    if (!sdesOk)
        return false;
    ZetVector_ZetUint32 sources;
    ZetVector_ZetUint32ConstructDefault(&sources, s->allocator);
    const ZetString *reason = nullptr;
    bool ok = true;
    auto flush = [&]() {
        // Nothing collected means nothing to send, so the final flush adds no empty BYE.
        if (ZetVector_ZetUint32Empty(&sources))
            return true;
        const bool appended = Append(packet, [&](ZetRtcpSubpacket *r) {
            // reason points into a member's own byeReason, which is valid here since the members
            // are erased only after the packet has been built.
            return ZetRtcpByeConstructFull(r, &sources, reason, s->allocator) != nullptr;
        });
        ZetVector_ZetUint32Clear(&sources);
        return appended;
    };
    for (LocalNode *n = ZetUnordered_ZetUint__ZetRtcpLocalMemberBegin(&s->localMembers);
         ok && n != ZetUnordered_ZetUint__ZetRtcpLocalMemberEnd(&s->localMembers); n = n->next) {
        ZetRtcpLocalMember *m = &n->value.second;
        if (!m->leaving)
            continue;
        // A full BYE is appended before the next source is added: 20 leaving members make one BYE
        // with 15 sources and one with 5.
        if (ZetVector_ZetUint32Size(&sources) == kMaxByeSources)
            ok = flush();
        // A BYE has room for one reason, and the first source of each group supplies it. That is
        // enough for the callers: one removes a single member, the other gives all members the
        // same reason.
        if (ZetVector_ZetUint32Empty(&sources))
            reason = &m->byeReason;
        const ZetUint32 ssrc = m->ssrc;
        ok = ok && ZetVector_ZetUint32PushBack(&sources, &ssrc);
    }
    ok = ok && flush();
    ZetVector_ZetUint32Destruct(&sources);
    return ok;
}

// The prefix a follow-on packet starting with `first` needs.
enum class Prefix { None, Rr, RrAndSdes };

// A compound split over several network packets must still begin each one with a report and
// contain a CNAME. A report can open a packet by itself, an SDES needs an RR in front, and
// feedback or a BYE needs both.
Prefix PrefixFor(const ZetRtcpSubpacket *first) {
    if (first->type == ZET_RTCP_TYPE_SR || first->type == ZET_RTCP_TYPE_RR)
        return Prefix::None;
    return first->type == ZET_RTCP_TYPE_SDES ? Prefix::Rr : Prefix::RrAndSdes;
}

// Splits s->outgoing into network packets that fit the size limit and passes each to sendPacket
// with the lock held. It then updates the average size that FeedbackInterval is based on. On
// failure, packets already handed over stay sent, but the average is not touched.
bool SendRtcpPacket(RtcpSessionSession *s) {
    const ZetRtcpPacket *packet = &s->outgoing;
    const ZetSizeT maxSize = kMaxPacketSize - s->headerOverhead;
    ZetRtcpPacket prefix;
    ZetRtcpPacketConstruct(&prefix, s->allocator);
    Prefix built = Prefix::None;
    uint64_t size = 0;
    bool ok = true;
    for (ZetSizeT start = 0; ok && start < ZetRtcpPacketGetCount(packet);) {
        // The first packet needs no prefix, as the builders always start the compound with a
        // report.
        const Prefix wanted = start == 0 ? Prefix::None : PrefixFor(ZetRtcpPacketAt(packet, start));
        // built remembers which prefix is ready, so consecutive follow-on packets of the same kind
        // share it. It is rebuilt only when the need changes, for example from a continued SDES to
        // a continued run of feedback.
        if (wanted != built && wanted != Prefix::None) {
            ZetRtcpPacketTruncate(&prefix, 0);
            ZetRtcpLocalMember *receiver = GetLocalReceiver(s);
            if (!AppendEmptyRr(s, &prefix, s->localReceiverSsrc) ||
                (wanted == Prefix::RrAndSdes && (receiver == nullptr || !AppendMinimalSdes(s, &prefix, receiver)))) {
                RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory,
                         "Couldn't build prefix subpackets for followon RTCP packet");
                ok = false;
                break;
            }
            built = wanted;
        }
        // next starts out equal to start, so a call that takes in no subpacket can be recognised.
        // A subpacket too large for a packet would otherwise make this loop repeat without
        // progress.
        ZetSizeT next = start;
        const bool written = ZetRtcpPacketGetPartialNetworkPacket(packet, &s->raw, start, maxSize,
                                                                  wanted == Prefix::None ? nullptr : &prefix, &next);
        if (!written || next == start) {
            RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory,
                     start == 0 ? "Couldn't build network packet for RTCP packet"
                                : "Couldn't build network packet for followon RTCP packet");
            ok = false;
            break;
        }
        // The buffer is overwritten by the following packet and by received ones, so the callback
        // has these bytes only until it returns.
        s->sendPacket(s, &s->raw);
        // The whole compound counts as one sample, with the overhead added for each network packet
        // it took: two packets of 1000 and 300 bytes at an overhead of 28 count as 1356.
        size += s->raw.length + s->headerOverhead;
        start = next;
    }
    ZetRtcpPacketDestruct(&prefix);
    if (!ok)
        return false;
    // The first compound sets the average directly, scaled by 16, so that it does not have to
    // climb from 0. Later ones move it a sixteenth of the way: at 3200 (200 bytes), a compound of
    // 360 bytes gives 3200 + 360 - 200 = 3360, or 210 bytes. The unsigned arithmetic also comes
    // out right when the size is below the average.
    if (s->averageRtcpSize == 0)
        s->averageRtcpSize = (uint32_t)(size * 16);
    else
        s->averageRtcpSize += (uint32_t)size - ((s->averageRtcpSize + 8) >> 4);
    return true;
}

// ---- start and stop

// Arms the timers a start decided on; without the lock.
bool ArmAfterStart(RtcpSessionSession *s, ZetTime regular, ZetTime feedback) {
    // Both timers are tried even if the first one fails; the result is true only if no start
    // failed. A feedback timer that is already pending keeps its time.
    bool ok = ZetTimerStartAbsolute(&s->regularTimer, regular) != ZET_FALSE;
    if (feedback != ZET_TIME_INFINITE && !ZetTimerPending(&s->feedbackTimer))
        ok = ZetTimerStartAbsolute(&s->feedbackTimer, feedback) != ZET_FALSE && ok;
    return ok;
}

// Under the lock: the state of a stop. The caller stops the timers after releasing it.
void StopLocked(RtcpSessionSession *s) {
    s->running = ZET_FALSE;
    // Remote members are cleared without calling remoteMemberRemoved. Both request counters
    // describe those members, so they must return to 0 together with the map. Local members and
    // the pending queue stay for a later start.
    ZetUnordered_ZetUint__ZetRtcpRemoteMemberClear(&s->remoteMembers);
    // With the last send time unset, the next start counts as a first one and sends its report at
    // once.
    s->lastRegularTime = s->nextRegularTime = s->previousGridTime = s->nextFeedbackTime = ZET_TIME_INFINITE;
    s->outstandingFirCount = 0;
    s->nackMemberCount = 0;
    s->averageRtcpSize = 0;
}

// Both timer callbacks take the session lock, so a stop that waits for a running callback could
// not finish if the caller still held it.
void StopTimers(RtcpSessionSession *s) {
    ZetTimerStop(&s->feedbackTimer);
    ZetTimerStop(&s->regularTimer);
}

// Under the lock: decides a start; *regular is infinite when nothing is to be armed.
bool StartLocked(RtcpSessionSession *s, ZetTime *regular, ZetTime *feedback) {
    *regular = *feedback = ZET_TIME_INFINITE;
    // A session without bandwidth cannot start. Setting a bandwidth later starts it, through
    // ZetRtcpSessionSetSessionBandwidth.
    if (s->sessionBandwidth == 0) {
        RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory, "Session %p: session bandwidth == 0, RTCP not started",
                 (void *)s);
        return false;
    }
    if (s->running)
        return true;
    s->running = ZET_TRUE;
    // This has to come before the feedback decision, because MaySendEarlyFeedback compares against
    // nextRegularTime.
    CalcNextRegularRtcpTime(s);
    RTCP_LOG(ZET_LOG_LEVEL_INFO, gZetRtcpLogCategory, "Session %p: RTCP started, next regular RTCP=%lld.%09ld",
             (void *)s, Seconds(s->nextRegularTime), Nanos(s->nextRegularTime));
    // Feedback requested while RTCP was stopped is picked up here, since ArmFeedback arms nothing
    // in a session that is not running.
    if (FeedbackWanted(s) && MaySendEarlyFeedback(s))
        *feedback = s->nextFeedbackTime;
    *regular = s->nextRegularTime;
    return true;
}

// ---- timers

void SendRegularRtcp(ZetTimer *, void *data) {
    // The regular timer's callback. It builds and sends a compound, works out the next feedback
    // and regular times, re-arms itself and finally reports abandoned requests with the lock
    // released.
    RtcpSessionSession *s = static_cast<RtcpSessionSession *>(data);
    std::vector<uint32_t> abandoned;
    {
        ZetMutexGuard guard(s->lock);
        // Early feedback took this slot and moved nextRegularTime, while the timer still fired at
        // the old time. This firing just re-arms for the new time, and with the flag cleared the
        // next one sends.
        if (s->skipNextRegular) {
            if (!ZetTimerStartAbsolute(&s->regularTimer, s->nextRegularTime))
                RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Timer reset failed");
            s->skipNextRegular = ZET_FALSE;
            return;
        }
        if (!s->running)
            return;
        // A failed build or send does not stop the schedule: the steps below run in either case,
        // so the next report gets its chance one interval later.
        if (BuildRegularRtcpPacket(s, &abandoned))
            SendRtcpPacket(s);
        else
            RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Couldn't build RTCP packet");
        // A grid step CalcNextFeedbackTime takes here only delays the next early
        // feedback: the next regular interval still counts from when this
        // compound left, and no regular compound is skipped for it.
        const ZetTime sentAt = s->nextRegularTime;
        // sentAt has to be read before this call, which can move nextRegularTime. The call also
        // reopens early feedback. If both times were 15.025, they become about 15.050; the regular
        // time is then recalculated to about 20 s, and feedback at 15.050 lies ahead of it again.
        CalcNextFeedbackTime(s);
        s->skipNextRegular = ZET_FALSE;
        // The scheduled time is stored rather than the current clock, so small delays of the timer
        // do not add up from one interval to the next.
        s->lastRegularTime = sentAt;
        CalcNextRegularRtcpTime(s);
        if (!ZetTimerStartAbsolute(&s->regularTimer, s->nextRegularTime))
            RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Timer reset failed");
        // Armed against the new regular time, so outstanding requests repeat before it.
        if ((s->outstandingFirCount != 0 || s->nackMemberCount != 0) && !ArmFeedback(s))
            RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpFeedbackLogCategory, "Timer reset failed for feedback");
    }
    // With the lock released, the owner can call back into the session from here or take locks of
    // its own. The SSRCs were copied into the vector, so it does not matter if a member has been
    // removed in the meantime.
    if (s->abandonedFeedback != nullptr)
        for (uint32_t ssrc : abandoned)
            s->abandonedFeedback(s, ssrc);
}

void SendRtcpFeedback(ZetTimer *, void *data) {
    RtcpSessionSession *s = static_cast<RtcpSessionSession *>(data);
    ZetMutexGuard guard(s->lock);
    // The timer is not cancelled when requests are withdrawn or when a regular compound has
    // already carried them, so it can fire with nothing left to send.
    if (!s->running || !FeedbackWanted(s))
        return;
    // FIRs and NACKs are added to the queue first, because BuildRtcpFeedbackPacket packs just what
    // the queue holds.
    if (s->outstandingFirCount != 0 && !AppendFir(s, &s->pendingFeedback)) {
        RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpFeedbackLogCategory, "Couldn't add outstanding FIR packets");
        return;
    }
    if (s->nackMemberCount != 0 && !AppendNacks(s, &s->pendingFeedback)) {
        RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpFeedbackLogCategory, "Couldn't add outstanding NACK packets");
        return;
    }
    if (!BuildRtcpFeedbackPacket(s)) {
        RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Couldn't build RTCP packet");
        return;
    }
    SendRtcpPacket(s);
    // The spacing must be worked out before re-arming, as ArmFeedback uses nextFeedbackTime. The
    // timer is set again only for requests that repeat; single subpackets were sent with this
    // compound and are done.
    CalcNextFeedbackTime(s);
    if ((s->outstandingFirCount != 0 || s->nackMemberCount != 0) && !ArmFeedback(s))
        RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpFeedbackLogCategory, "Timer reset failed for feedback");
}

// ---- feedback requests

bool DoSendFeedbackPacket(RtcpSessionSession *s, ZetRtcpSubpacket *subpacket) {
    const ZetSizeT pending = ZetVector_ZetRtcpSubpacketSize(&s->pendingFeedback);
    if (pending > kStuckFeedback)
        RTCP_LOG(ZET_LOG_LEVEL_WARNING, gZetRtcpFeedbackLogCategory,
                 "Session %p: %lu pending RTCP feedback packets.  RTCP feedback stuck?", (void *)s,
                 (unsigned long)pending);
    // The subpacket is queued whatever the state of the session. If arming fails below, the result
    // is false but the subpacket remains queued and goes out with the next compound.
    if (!ZetVector_ZetRtcpSubpacketPushBack(&s->pendingFeedback, subpacket))
        return false;
    const ZetTime now = RtcpSessionNow(s);
    RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory,
             "Session %p: feedback timer %s pending, %lu pending feedback packets, %lu outstanding FIR requests, %lu "
             "members with outstanding NACK requests, now=%lld.%09ld, nextFeedback=%lld.%09ld, nextRegular=%lld.%09ld",
             (void *)s, ZetTimerPending(&s->feedbackTimer) ? "is" : "is not", (unsigned long)(pending + 1),
             (unsigned long)s->outstandingFirCount, (unsigned long)s->nackMemberCount, Seconds(now), Nanos(now),
             Seconds(s->nextFeedbackTime), Nanos(s->nextFeedbackTime), Seconds(s->nextRegularTime),
             Nanos(s->nextRegularTime));
    return ArmFeedback(s);
}

// A pending subpacket of the same application-feedback kind, or null.
ZetRtcpSubpacket *PendingAfb(RtcpSessionSession *s, uint32_t kind) {
    for (ZetRtcpSubpacket *p = s->pendingFeedback.begin; p != s->pendingFeedback.end; ++p)
        if (p->type == ZET_RTCP_TYPE_PSFB && p->feedback.fmt == ZET_RTCP_PSFB_FMT_AFB && p->afbUnknown.kind == kind)
            return p;
    return nullptr;
}

bool ReplaceOrQueue(RtcpSessionSession *s, ZetRtcpSubpacket *subpacket, uint32_t kind) {
    // A newer measurement makes an unsent older one worthless, so it is overwritten in place and
    // the queue does not grow. No arming is needed, as sending was already arranged when the older
    // one was queued.
    if (ZetRtcpSubpacket *pending = PendingAfb(s, kind))
        return ZetRtcpSubpacketAssign(pending, subpacket) != nullptr;
    return DoSendFeedbackPacket(s, subpacket);
}

bool IsAvpf(const RtcpSessionSession *s) { return s->profile == ZET_RTCP_PROFILE_AVPF; }

// Runs op on the remote member of ssrc under the lock; false for an unknown source.
template <class Op> ZetBool WithRemote(RtcpSessionSession *s, uint32_t ssrc, Op op) {
    ZetMutexGuard guard(s->lock);
    // The member is looked up but never created, so asking about an unknown source does not use up
    // a place under the cap. op runs with the lock held and its result becomes the return value.
    ZetRtcpRemoteMember *m = FindRemote(s, ssrc);
    return m != nullptr && op(m) ? ZET_TRUE : ZET_FALSE;
}

// A NACK withdrawal; keeps nackMemberCount in step.
template <class Clear> ZetBool ClearNacksOf(RtcpSessionSession *s, uint32_t ssrc, Clear clear) {
    return WithRemote(s, ssrc, [&](ZetRtcpRemoteMember *m) {
        // Withdrawing a request that does not exist is a success, as the caller's aim is already
        // met; false is left for an unknown source.
        if (!HasOutstandingNacks(m)) {
            RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpNackLogCategory, "Session %p: No active NACKs for source %lu",
                     (void *)s, (unsigned long)ssrc);
            return true;
        }
        clear(m);
        // The count is of members, not packets. With packets 5 and 6 outstanding, clearing 5
        // leaves the count alone and clearing 6 lowers it by one.
        if (!HasOutstandingNacks(m))
            s->nackMemberCount--;
        return true;
    });
}

// ---- receiving

void HandleReports(RtcpSessionSession *s, const ZetRtcpSubpacket *sub, ZetRtcpRemoteMember *sender) {
    const ZetVector_ZetRtcpReportBlock *blocks = sub->type == ZET_RTCP_TYPE_SR ? &sub->sr.reports : &sub->rr.reports;
    for (const ZetRtcpReportBlock *b = blocks->begin; b != blocks->end; ++b)
        if (const ZetRtcpLocalMember *local = FindLocal(s, b->ssrc))
            ZetRtcpRemoteMemberUpdateRoundTripTime(
                sender, ZetRtcpLocalMemberCalculateRoundTripTime(local, b->lastSr, b->delaySinceLastSr));
}

void HandleSdes(RtcpSessionSession *s, const ZetRtcpSdes *sdes) {
    for (const ZetRtcpSdesChunk *c = sdes->chunks.begin; c != sdes->chunks.end; ++c) {
        // A source is registered as soon as a chunk names it, even if it has sent no RTP yet. At
        // the member cap the chunk is skipped, while chunks of known sources are still handled.
        ZetRtcpRemoteMember *m = GetOrAddRemoteLogged(s, c->ssrc);
        if (m == nullptr)
            continue;
        for (const ZetRtcpSdesItem *item = c->items.begin; item != c->items.end; ++item) {
            if (item->type != ZET_RTCP_SDES_CNAME)
                continue;
            ZetString old;
            if (ZetStringConstructDefault(&old, s->allocator) == nullptr) {
                RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Couldn't construct ZetString for old Cname");
                return;
            }
            ZetBool changed = ZET_FALSE;
            // The call returns the previous name in old and whether it changed. A different CNAME
            // for the same SSRC is accepted and only logged, so the latest name counts.
            if (!ZetRtcpRemoteMemberSetCname(m, ZetStringCStr(&item->value), &changed, &old))
                RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Couldn't set remote member SDES");
            else if (changed)
                RTCP_LOG(ZET_LOG_LEVEL_WARNING, gZetRtcpLogCategory,
                         "Remote member %lu changed CNAMEs (was %s, now %s) -- SSRC collision?", (unsigned long)m->ssrc,
                         ZetStringCStr(&old), ZetStringCStr(&m->cname));
            ZetStringDestruct(&old);
        }
    }
}

// Updates the session's own view of the remote sources. Owner callbacks for received subpackets
// are separate and come later, in ZetRtcpSessionRtcpReceived.
void HandleSubpacket(RtcpSessionSession *s, const ZetRtcpSubpacket *sub) {
    switch (sub->type) {
    case ZET_RTCP_TYPE_SR: {
        ZetRtcpRemoteMember *m = GetOrAddRemoteLogged(s, sub->sr.ssrc);
        if (m == nullptr)
            return;
        // The sender's NTP time and the local time of arrival are stored as a pair. The local time
        // comes from the monotonic clock here, not from the timer manager.
        m->lastSrNtp = sub->sr.ntpTimestamp;
        m->lastSrTime = ZetTimeGetCurrentMonotonicTime();
        HandleReports(s, sub, m);
        return;
    }
    case ZET_RTCP_TYPE_RR: {
        // An RR without blocks says nothing about our sources, and early feedback compounds begin
        // with one. Returning here avoids creating a member for a peer that merely receives.
        if (ZetVector_ZetRtcpReportBlockEmpty(&sub->rr.reports))
            return;
        ZetRtcpRemoteMember *m = GetOrAddRemoteLogged(s, sub->rr.ssrc);
        if (m == nullptr)
            return;
        HandleReports(s, sub, m);
        return;
    }
    case ZET_RTCP_TYPE_SDES:
        HandleSdes(s, &sub->sdes);
        return;
    case ZET_RTCP_TYPE_BYE:
        for (const ZetUint32 *ssrc = sub->bye.sources.begin; ssrc != sub->bye.sources.end; ++ssrc) {
            // Each source in the list leaves separately, and unknown ones are passed over, so a
            // BYE never creates a member.
            const ZetUint key = *ssrc;
            RemoteNode *node = ZetUnordered_ZetUint__ZetRtcpRemoteMemberFind(&s->remoteMembers, &key);
            if (node != ZetUnordered_ZetUint__ZetRtcpRemoteMemberEnd(&s->remoteMembers))
                DropRemote(s, node, true);
        }
        return;
    // Feedback and other types change nothing in the session; they reach the owner through
    // subpacketReceived.
    default:
        return;
    }
}

} // namespace

// ---- member records as map elements

ZetRtcpLocalMember *ZetRtcpLocalMemberConstructCopy(ZetRtcpLocalMember *dst, ZetRtcpLocalMember *src) {
    // Assign needs a constructed target, so dst is first built with the source's SSRC, clock rate
    // and allocator. If the assignment then fails, dst is destructed again and the caller has
    // nothing to release.
    if (ZetRtcpLocalMemberConstruct(dst, src->ssrc, src->clockRate, src->sdesItems.allocator) == nullptr)
        return nullptr;
    if (ZetRtcpLocalMemberAssign(dst, src) == nullptr) {
        ZetRtcpLocalMemberDestruct(dst);
        return nullptr;
    }
    return dst;
}

ZetRtcpLocalMember *ZetRtcpLocalMemberAssign(ZetRtcpLocalMember *dst, ZetRtcpLocalMember *src) {
    if (dst == src)
        return dst;
    // The copies that can fail come first. After a failure the plain fields below are unchanged,
    // though a container copied before the failing one already has its new content.
    if (ZetVector_ZetRtcpSdesItemAssign(&dst->sdesItems, &src->sdesItems) == nullptr ||
        ZetStringAssign(&dst->byeReason, &src->byeReason) == nullptr ||
        ZetStringAssign(&dst->extension, &src->extension) == nullptr)
        return nullptr;
    dst->ssrc = src->ssrc;
    dst->clockRate = src->clockRate;
    dst->packetCount = src->packetCount;
    dst->octetCount = src->octetCount;
    dst->associationNtp = src->associationNtp;
    dst->associationRtpTimestamp = src->associationRtpTimestamp;
    dst->associationTime = src->associationTime;
    dst->sentSinceReport = src->sentSinceReport;
    dst->leaving = src->leaving;
    return dst;
}

// Members are compared by SSRC alone, for equality and for order; counters and texts play no part.
ZetBool ZetRtcpLocalMemberEqual(ZetRtcpLocalMember *a, ZetRtcpLocalMember *b) {
    return a->ssrc == b->ssrc ? ZET_TRUE : ZET_FALSE;
}
ZetBool ZetRtcpLocalMemberLess(ZetRtcpLocalMember *a, ZetRtcpLocalMember *b) {
    return a->ssrc < b->ssrc ? ZET_TRUE : ZET_FALSE;
}

ZetRtcpRemoteMember *ZetRtcpRemoteMemberConstructCopy(ZetRtcpRemoteMember *dst, ZetRtcpRemoteMember *src) {
    if (ZetRtcpRemoteMemberConstruct(dst, src->ssrc, src->clockRate, src->cname.allocator) == nullptr)
        return nullptr;
    if (ZetRtcpRemoteMemberAssign(dst, src) == nullptr) {
        ZetRtcpRemoteMemberDestruct(dst);
        return nullptr;
    }
    return dst;
}

ZetRtcpRemoteMember *ZetRtcpRemoteMemberAssign(ZetRtcpRemoteMember *dst, ZetRtcpRemoteMember *src) {
    if (dst == src)
        return dst;
    if (ZetStringAssign(&dst->cname, &src->cname) == nullptr)
        return nullptr;
    // nackTrackingOn says whether nackTracker is a live object, which gives four cases: both on
    // assigns, only the source on constructs, only the target on destructs, and both off does
    // nothing. Assigning to a tracker that was never constructed would work on meaningless memory.
    if (src->nackTrackingOn) {
        const bool ok = dst->nackTrackingOn
                            ? ZetNackTrackerAssign(&dst->nackTracker, &src->nackTracker) != nullptr
                            : ZetNackTrackerConstructCopy(&dst->nackTracker, &src->nackTracker) != nullptr;
        if (!ok)
            return nullptr;
    } else if (dst->nackTrackingOn) {
        ZetNackTrackerDestruct(&dst->nackTracker);
    }
    // The struct assignment below copies the source's cname and tracker bit for bit, which would
    // leave two members owning the same memory. The target's own two are therefore set aside and
    // put back; the other fields, nackTrackingOn included, come from the source.
    const ZetString cname = dst->cname;
    const ZetNackTracker tracker = dst->nackTracker;
    *dst = *src;
    dst->cname = cname;
    dst->nackTracker = tracker;
    return dst;
}

ZetBool ZetRtcpRemoteMemberEqual(ZetRtcpRemoteMember *a, ZetRtcpRemoteMember *b) {
    return a->ssrc == b->ssrc ? ZET_TRUE : ZET_FALSE;
}
ZetBool ZetRtcpRemoteMemberLess(ZetRtcpRemoteMember *a, ZetRtcpRemoteMember *b) {
    return a->ssrc < b->ssrc ? ZET_TRUE : ZET_FALSE;
}

// ---- construction

ZetRtcpSession *ZetRtcpSessionConstruct(ZetRtcpSession *s, uint32_t profile, uint32_t mode,
                                        ZetRtcpSendPacketCallback sendPacket,
                                        ZetRtcpSubpacketReceivedCallback subpacketReceived,
                                        ZetRtcpSsrcCallback localMemberRemoved, ZetRtcpSsrcCallback remoteMemberRemoved,
                                        ZetTimerManager *timerManager, ZetTime regularInterval,
                                        uint32_t defaultClockRate, uint64_t sessionBandwidth, void *owner,
                                        ZetMutex *lock, ZetAllocator *allocator) {
    // Arguments and random seed are checked before anything is constructed, so these early returns
    // leave nothing to destruct.
    if ((profile != ZET_RTCP_PROFILE_AVP && profile != ZET_RTCP_PROFILE_AVPF) || mode != 1 || defaultClockRate == 0)
        return nullptr;
    // The interval randomisation is seeded from the engine's random source.
    uint32_t seed[2] = {0, 0};
    if (!ZetRandomGetBytes(seed, sizeof(seed)))
        return nullptr;
    if (ZetUnordered_ZetUint__ZetRtcpLocalMemberConstruct(&s->localMembers, ZetUintHash, 2, allocator, allocator) ==
        nullptr)
        return nullptr;
    if (ZetUnordered_ZetUint__ZetRtcpRemoteMemberConstruct(&s->remoteMembers, ZetUintHash, 2, allocator, allocator) ==
        nullptr) {
        // The local map is the one object that exists at this point, so it is released by hand;
        // ZetRtcpSessionDestruct would touch fields that are not yet set.
        ZetUnordered_ZetUint__ZetRtcpLocalMemberDestruct(&s->localMembers);
        return nullptr;
    }
    s->lock = lock;
    s->sendPacket = sendPacket;
    s->subpacketReceived = subpacketReceived;
    // There is no constructor parameter for this callback. While it is null, requests to silent
    // sources are dropped without notice.
    s->abandonedFeedback = nullptr;
    s->localMemberRemoved = localMemberRemoved;
    s->remoteMemberRemoved = remoteMemberRemoved;
    s->timerManager = timerManager;
    s->defaultClockRate = defaultClockRate;
    s->owner = owner;
    s->localReceiverSsrc = 0;
    // While this is false, localReceiverSsrc has no meaning as a choice; GetLocalReceiver picks a
    // member on first use.
    s->localReceiverSet = ZET_FALSE;
    s->sessionBandwidth = sessionBandwidth;
    s->averageRtcpSize = 0;
    s->regularInterval = profile == ZET_RTCP_PROFILE_AVP ? kAvpRegularInterval : regularInterval;
    ZetRand48Construct(&s->random, seed[0], seed[1]);
    // Infinite stands for "not set" in all four times, and the scheduling functions test for it
    // before using them.
    s->lastRegularTime = s->nextRegularTime = s->previousGridTime = s->nextFeedbackTime = ZET_TIME_INFINITE;
    ZetRtcpPacketConstruct(&s->outgoing, allocator);
    ZetRtcpPacketConstruct(&s->incoming, allocator);
    ZetStringConstructDefault(&s->raw, allocator);
    s->headerOverhead = 28;
    ZetVector_ZetRtcpSubpacketConstructDefault(&s->pendingFeedback, allocator);
    s->profile = profile;
    s->running = ZET_FALSE;
    s->skipNextRegular = ZET_FALSE;
    s->outstandingFirCount = 0;
    s->nackMemberCount = 0;
    s->maxRemoteMembers = ZET_RTCP_SESSION_DEFAULT_MAX_REMOTE_MEMBERS;
    s->refusedRemoteMembers = 0;
    s->allocator = allocator;
    // The timers get the session as callback data and come last, when the fields their callbacks
    // read are in place. Neither is armed here; that happens when RTCP starts.
    ZetTimerConstruct(&s->regularTimer, SendRegularRtcp, s, timerManager);
    ZetTimerConstruct(&s->feedbackTimer, SendRtcpFeedback, s, timerManager);
    return s;
}

void ZetRtcpSessionDestruct(ZetRtcpSession *s) {
    // The timers go first, as their callbacks use the maps, packets and random state destroyed
    // below. The lock, the timer manager and the allocator were passed in and are not released.
    ZetTimerDestruct(&s->feedbackTimer);
    ZetTimerDestruct(&s->regularTimer);
    ZetUnordered_ZetUint__ZetRtcpLocalMemberDestruct(&s->localMembers);
    ZetUnordered_ZetUint__ZetRtcpRemoteMemberDestruct(&s->remoteMembers);
    ZetVector_ZetRtcpSubpacketDestruct(&s->pendingFeedback);
    ZetRtcpPacketDestruct(&s->outgoing);
    ZetRtcpPacketDestruct(&s->incoming);
    ZetStringDestruct(&s->raw);
    ZetRand48Destruct(&s->random);
}

// Capped at 646, half of kMaxSdesSize, so the subtractions from 1292 and 1300 cannot wrap below
// zero: at least 646 bytes remain for an SDES and 654 for a packet.
void ZetRtcpSessionSetHeaderOverhead(ZetRtcpSession *s, uint32_t bytes) {
    ZetMutexGuard guard(s->lock);
    // A packet must keep room for its reports.
    s->headerOverhead = std::min(bytes, kMaxSdesSize / 2);
}

void ZetRtcpSessionSetMaxRemoteMembers(ZetRtcpSession *s, uint32_t count) {
    ZetMutexGuard guard(s->lock);
    // Lowering the cap below the present number removes nobody; it only keeps new sources out
    // until enough have left.
    s->maxRemoteMembers = count;
}

ZetBool ZetRtcpSessionStartRtcp(ZetRtcpSession *s) {
    ZetTime regular, feedback;
    {
        ZetMutexGuard guard(s->lock);
        // StartLocked returns true for a running session too, but with both times infinite.
        // Remembering the earlier state prevents the timers from being armed with those values.
        const bool wasRunning = s->running != ZET_FALSE;
        if (!StartLocked(s, &regular, &feedback))
            return ZET_FALSE;
        if (wasRunning)
            return ZET_TRUE;
    }
    return ArmAfterStart(s, regular, feedback) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpSessionStopRtcp(ZetRtcpSession *s) {
    {
        ZetMutexGuard guard(s->lock);
        // Stopping a stopped session succeeds and does nothing, so the call may be repeated.
        if (!s->running)
            return ZET_TRUE;
        StopLocked(s);
    }
    StopTimers(s);
    return ZET_TRUE;
}

// Going from 0 to a real bandwidth starts RTCP, even if ZetRtcpSessionStartRtcp was not called,
// and going to 0 stops a running session. A change between two other values leaves the armed
// timers alone and takes effect the next time an interval is calculated.
ZetBool ZetRtcpSessionSetSessionBandwidth(ZetRtcpSession *s, uint64_t bitsPerSecond) {
    bool start = false;
    bool stop = false;
    {
        ZetMutexGuard guard(s->lock);
        const uint64_t old = s->sessionBandwidth;
        if (old == bitsPerSecond)
            return ZET_TRUE;
        s->sessionBandwidth = bitsPerSecond;
        if (old == 0) {
            RTCP_LOG(ZET_LOG_LEVEL_INFO, gZetRtcpLogCategory,
                     "Starting RTCP session %p due to bandwidth change, old bw=%lu, new bw=%lu", (void *)s,
                     (unsigned long)old, (unsigned long)bitsPerSecond);
            start = true;
        } else if (bitsPerSecond == 0 && s->running) {
            RTCP_LOG(ZET_LOG_LEVEL_INFO, gZetRtcpLogCategory,
                     "Stopping RTCP session %p due to bandwidth change, old bw=%lu, new bw=%lu", (void *)s,
                     (unsigned long)old, (unsigned long)bitsPerSecond);
            StopLocked(s);
            stop = true;
        }
    }
    if (stop)
        StopTimers(s);
    // Starting is done after the guard's scope because ArmAfterStart must run without the lock;
    // ZetRtcpSessionStartRtcp takes it again for its own part.
    return start ? ZetRtcpSessionStartRtcp(s) : ZET_TRUE;
}

uint32_t ZetRtcpSessionGetDefaultClockRate(ZetRtcpSession *s) {
    ZetMutexGuard guard(s->lock);
    return s->defaultClockRate;
}

ZetBool ZetRtcpSessionSetDefaultClockRate(ZetRtcpSession *s, uint32_t clockRate) {
    if (clockRate == 0)
        return ZET_FALSE;
    ZetMutexGuard guard(s->lock);
    // Members take this rate when they are created, so those already in the maps keep theirs and
    // need the per-member setters.
    s->defaultClockRate = clockRate;
    return ZET_TRUE;
}

// A member's clock rate: 0 when unknown; a rate of 0 or an unknown member is refused.
template <class Find> uint32_t GetClockRate(ZetRtcpSession *s, Find find) {
    ZetMutexGuard guard(s->lock);
    // find is called after the guard is in place, so the lookup and the read of the member happen
    // under the same lock.
    const auto *m = find();
    return m != nullptr ? m->clockRate : 0;
}
template <class Find> ZetBool SetClockRate(ZetRtcpSession *s, uint32_t clockRate, Find find) {
    if (clockRate == 0)
        return ZET_FALSE;
    ZetMutexGuard guard(s->lock);
    auto *m = find();
    if (m == nullptr)
        return ZET_FALSE;
    m->clockRate = clockRate;
    return ZET_TRUE;
}

uint32_t ZetRtcpSessionGetLocalMemberClockRate(ZetRtcpSession *s, uint32_t ssrc) {
    return GetClockRate(s, [&] { return FindLocal(s, ssrc); });
}
uint32_t ZetRtcpSessionGetRemoteMemberClockRate(ZetRtcpSession *s, uint32_t ssrc) {
    return GetClockRate(s, [&] { return FindRemote(s, ssrc); });
}
ZetBool ZetRtcpSessionSetLocalMemberClockRate(ZetRtcpSession *s, uint32_t ssrc, uint32_t clockRate) {
    return SetClockRate(s, clockRate, [&] { return FindLocal(s, ssrc); });
}
ZetBool ZetRtcpSessionSetRemoteMemberClockRate(ZetRtcpSession *s, uint32_t ssrc, uint32_t clockRate) {
    return SetClockRate(s, clockRate, [&] { return FindRemote(s, ssrc); });
}

// ---- local sources

ZetBool ZetRtcpSessionGetLocalMemberSdesItem(ZetRtcpSession *s, uint32_t ssrc, uint32_t itemType, ZetString *text) {
    ZetMutexGuard guard(s->lock);
    const ZetRtcpLocalMember *m = FindLocal(s, ssrc);
    if (m == nullptr)
        return ZET_FALSE;
    // An SDES type is one octet, so larger values are reduced: 257 reads the same item as 1. A
    // missing item gives an empty text and still returns true; false means an unknown member or a
    // failed assignment.
    const char *value = ZetRtcpSdesChunkFindItem(&m->sdesItems, itemType % 256);
    return ZetStringAssignCStr(text, value != nullptr ? value : "") != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpSessionSetLocalMemberExtension(ZetRtcpSession *s, uint32_t ssrc, const ZetString *bytes,
                                              ZetBool append) {
    ZetMutexGuard guard(s->lock);
    ZetRtcpLocalMember *m = FindLocal(s, ssrc);
    // Unlike the timestamp and SDES setters, this one does not create the member. Non-empty
    // extension bytes have a side effect in BuildRegularRtcpPacket: the member gets a report even
    // if it has sent nothing.
    return m != nullptr ? ZetRtcpLocalMemberSetExtension(m, bytes, append) : ZET_FALSE;
}

ZetBool ZetRtcpSessionSetLocalMemberExtensionData(ZetRtcpSession *s, uint32_t ssrc, const void *bytes, ZetSizeT length,
                                                  ZetBool append) {
    ZetMutexGuard guard(s->lock);
    ZetRtcpLocalMember *m = FindLocal(s, ssrc);
    return m != nullptr ? ZetRtcpLocalMemberSetExtensionData(m, bytes, length, append) : ZET_FALSE;
}

ZetBool ZetRtcpSessionSetLocalMemberTimestamps(ZetRtcpSession *s, uint32_t ssrc, uint32_t rtpTimestamp,
                                               uint64_t ntpTime) {
    ZetMutexGuard guard(s->lock);
    ZetRtcpLocalMember *m = GetOrAddLocal(s, ssrc);
    if (m == nullptr)
        return ZET_FALSE;
    m->associationRtpTimestamp = rtpTimestamp;
    m->associationNtp = ntpTime;
    // The RTP and NTP values describe the same instant, and this records when they were supplied
    // on the monotonic clock.
    m->associationTime = ZetTimeGetCurrentMonotonicTime();
    return ZET_TRUE;
}

ZetBool ZetRtcpSessionSetLocalMemberSdesItem(ZetRtcpSession *s, uint32_t ssrc, uint32_t itemType, const char *text) {
    ZetString old;
    if (ZetStringConstructDefault(&old, s->allocator) == nullptr) {
        RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Couldn't construct ZetString for old Cname");
        return ZET_FALSE;
    }
    ZetBool ok = ZET_FALSE;
    ZetBool changed = ZET_FALSE;
    {
        ZetMutexGuard guard(s->lock);
        ZetRtcpLocalMember *m = GetOrAddLocal(s, ssrc);
        if (m != nullptr) {
            const bool cname = itemType % 256 == ZET_RTCP_SDES_CNAME;
            // Only a CNAME change is worth a warning, so the old value is fetched for that type
            // alone. It points into the member's own items and must be copied before
            // ZetRtcpLocalMemberSetSdesItem replaces them.
            const char *previous = cname ? ZetRtcpSdesChunkFindItem(&m->sdesItems, ZET_RTCP_SDES_CNAME) : nullptr;
            if (previous != nullptr && ZetStringAssignCStr(&old, previous) == nullptr) {
                RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Couldn't construct ZetString for old Cname");
            } else {
                ok = ZetRtcpLocalMemberSetSdesItem(m, itemType, text, &changed);
            }
        }
    }
    // Setting the first CNAME or clearing it is normal use; the warning is for one non-empty name
    // replaced by another.
    if (ok && changed && old.length != 0 && text != nullptr && text[0] != '\0')
        RTCP_LOG(ZET_LOG_LEVEL_WARNING, gZetRtcpLogCategory,
                 "RTCP session %p: local source %lu changed CNAME (was %s, now %s)", (void *)s, (unsigned long)ssrc,
                 ZetStringCStr(&old), text);
    ZetStringDestruct(&old);
    return ok;
}

ZetBool ZetRtcpSessionSetLocalReceiver(ZetRtcpSession *s, uint32_t ssrc) {
    ZetMutexGuard guard(s->lock);
    // The receiver need not have sent anything: an unknown SSRC is added as a local member, so
    // later lookups of the chosen receiver succeed.
    if (GetOrAddLocal(s, ssrc) == nullptr)
        return ZET_FALSE;
    s->localReceiverSsrc = ssrc;
    s->localReceiverSet = ZET_TRUE;
    return ZET_TRUE;
}

ZetBool ZetRtcpSessionGetLocalReceiver(ZetRtcpSession *s, uint32_t *ssrc) {
    ZetMutexGuard guard(s->lock);
    // With no receiver chosen so far, this call makes the choice permanent as a side effect, so
    // that the SSRC returned is the one later packets use.
    const ZetRtcpLocalMember *m = GetLocalReceiver(s);
    if (m == nullptr)
        return ZET_FALSE;
    *ssrc = m->ssrc;
    return ZET_TRUE;
}

uint32_t ZetRtcpSessionGetLocalMemberCount(ZetRtcpSession *s) {
    ZetMutexGuard guard(s->lock);
    return (uint32_t)s->localMembers.size;
}

ZetBool ZetRtcpSessionRemoveLocalMember(ZetRtcpSession *s, uint32_t ssrc, const char *reason) {
    bool stop = false;
    {
        ZetMutexGuard guard(s->lock);
        const ZetUint key = ssrc;
        LocalNode *node = ZetUnordered_ZetUint__ZetRtcpLocalMemberFind(&s->localMembers, &key);
        if (node == ZetUnordered_ZetUint__ZetRtcpLocalMemberEnd(&s->localMembers))
            return ZET_FALSE;
        ZetRtcpLocalMember *m = &node->value.second;
        // If the reason cannot be stored it is left empty, and the BYE still goes out.
        if (ZetStringAssignCStr(&m->byeReason, reason != nullptr ? reason : "") == nullptr)
            ZetStringClear(&m->byeReason);
        m->leaving = ZET_TRUE;
        // The BYE is built and sent while the member is still in the map and the receiver choice
        // still stands, since the packet draws on both. A session that is not running sends none.
        if (s->running && BuildByeRtcpPacket(s))
            SendRtcpPacket(s);
        // Clearing the choice lets GetLocalReceiver pick one of the remaining members; keeping it
        // would make each later lookup fail.
        if (s->localReceiverSet && s->localReceiverSsrc == ssrc)
            s->localReceiverSet = ZET_FALSE;
        ZetUnordered_ZetUint__ZetRtcpLocalMemberErase(&s->localMembers, node);
        if (s->localMemberRemoved != nullptr)
            s->localMemberRemoved(s, ssrc);
        // Without local members there is nobody to report for, so RTCP stops. Adding a member
        // later does not start it again.
        if (s->localMembers.size == 0 && s->running) {
            StopLocked(s);
            stop = true;
        }
    }
    if (stop)
        StopTimers(s);
    return ZET_TRUE;
}

ZetBool ZetRtcpSessionRemoveAllLocalMembers(ZetRtcpSession *s, const char *reason) {
    bool stop = false;
    {
        ZetMutexGuard guard(s->lock);
        if (s->localMembers.size == 0)
            return ZET_FALSE;
        // All members are marked before anything is built, so one compound announces them
        // together, with a BYE for each group of 15.
        for (LocalNode *n = ZetUnordered_ZetUint__ZetRtcpLocalMemberBegin(&s->localMembers);
             n != ZetUnordered_ZetUint__ZetRtcpLocalMemberEnd(&s->localMembers); n = n->next) {
            if (ZetStringAssignCStr(&n->value.second.byeReason, reason != nullptr ? reason : "") == nullptr)
                ZetStringClear(&n->value.second.byeReason);
            n->value.second.leaving = ZET_TRUE;
        }
        if (s->running && BuildByeRtcpPacket(s))
            SendRtcpPacket(s);
        // The map is cleared in one go, and localMemberRemoved is not called for these members as
        // it is in ZetRtcpSessionRemoveLocalMember.
        ZetUnordered_ZetUint__ZetRtcpLocalMemberClear(&s->localMembers);
        s->localReceiverSet = ZET_FALSE;
        if (s->running) {
            StopLocked(s);
            stop = true;
        }
    }
    if (stop)
        StopTimers(s);
    return ZET_TRUE;
}

void ZetRtcpSessionRtpSent(ZetRtcpSession *s, const ZetRtpHeader *header, uint32_t payloadOctets, ZetTime wallTime) {
    ZetMutexGuard guard(s->lock);
    // The first packet sent from an SSRC creates its local member, so no registration is needed
    // beforehand.
    ZetRtcpLocalMember *m = GetOrAddLocal(s, header->ssrc);
    if (m == nullptr) {
        RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Couldn't get/add local member");
        return;
    }
    ZetRtcpLocalMemberUpdateFromRtp(m, header, payloadOctets, wallTime);
}

// ---- remote sources

ZetBool ZetRtcpSessionRtpReceived(ZetRtcpSession *s, const ZetRtpHeader *header) {
    ZetMutexGuard guard(s->lock);
    ZetRtcpRemoteMember *m = GetOrAddRemoteLogged(s, header->ssrc);
    if (m == nullptr)
        return ZET_FALSE;
    // A packet can reveal a gap or fill the last one, so the member may start or stop having
    // outstanding NACKs. The comparison moves nackMemberCount by one in the right direction, or
    // not at all.
    const bool before = HasOutstandingNacks(m);
    ZetRtcpRemoteMemberUpdateFromRtp(m, header);
    const bool after = HasOutstandingNacks(m);
    if (before != after)
        after ? s->nackMemberCount++ : s->nackMemberCount--;
    // Armed whenever some member has NACKs outstanding, not just this one. A failed arm is not
    // reported, as the next received packet tries again.
    if (s->nackMemberCount != 0)
        ArmFeedback(s);
    return ZET_TRUE;
}

void ZetRtcpSessionRtcpReceived(ZetRtcpSession *s, const ZetDataBuffer *packet) {
    ZetRtcpPacket received;
    ZetRtcpPacketConstruct(&received, s->allocator);
    {
        ZetMutexGuard guard(s->lock);
        // s->raw also holds outgoing packets and s->incoming is reused for each parse, so both are
        // touched only under the lock.
        if (ZetStringAssignCStrLen(&s->raw, reinterpret_cast<const char *>(packet->data), packet->length) == nullptr) {
            RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory, "Couldn't assign RTCP packet string.");
        } else if (!ZetRtcpPacketAssignFromNetworkPacket(&s->incoming, &s->raw)) {
            RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory, "RTCP packet failed to parse.");
        } else {
            // The session handles the whole compound before the owner sees any of it, so in the
            // callbacks a source that said BYE is already gone. If the copy fails it is emptied,
            // so the owner gets no partial list.
            for (ZetSizeT i = 0; i < ZetRtcpPacketGetCount(&s->incoming); ++i)
                HandleSubpacket(s, ZetRtcpPacketAt(&s->incoming, i));
            // The callbacks run without the lock, so they get a copy the next parse cannot touch.
            if (s->subpacketReceived != nullptr && !ZetRtcpPacketAssign(&received, &s->incoming))
                ZetRtcpPacketTruncate(&received, 0);
        }
    }
    if (s->subpacketReceived != nullptr)
        for (ZetSizeT i = 0; i < ZetRtcpPacketGetCount(&received); ++i)
            s->subpacketReceived(s, ZetRtcpPacketAt(&received, i));
    ZetRtcpPacketDestruct(&received);
}

ZetBool ZetRtcpSessionGetRemoteMemberCname(ZetRtcpSession *s, uint32_t ssrc, ZetString *cname) {
    return WithRemote(s, ssrc, [&](ZetRtcpRemoteMember *m) { return ZetStringAssign(cname, &m->cname) != nullptr; });
}

uint32_t ZetRtcpSessionGetRemoteMemberCount(ZetRtcpSession *s) {
    ZetMutexGuard guard(s->lock);
    return (uint32_t)s->remoteMembers.size;
}

ZetBool ZetRtcpSessionRemoveRemoteMember(ZetRtcpSession *s, uint32_t ssrc) {
    ZetMutexGuard guard(s->lock);
    const ZetUint key = ssrc;
    RemoteNode *node = ZetUnordered_ZetUint__ZetRtcpRemoteMemberFind(&s->remoteMembers, &key);
    if (node != ZetUnordered_ZetUint__ZetRtcpRemoteMemberEnd(&s->remoteMembers))
        DropRemote(s, node, true);
    // Removing an unknown source also returns true, since the outcome is the same.
    return ZET_TRUE;
}

// ---- feedback

ZetBool ZetRtcpSessionSendFir(ZetRtcpSession *s, uint32_t ssrc) {
    // The profile is read before taking the lock; within this code it is set at construction.
    // Under AVP feedback requests are refused.
    if (!IsAvpf(s))
        return ZET_FALSE;
    ZetMutexGuard guard(s->lock);
    RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpFeedbackLogCategory,
             "Session %p: sending FIR for source %lu, feedback timer %s pending, %lu pending feedback packets, %lu "
             "outstanding FIR requests, %lu members with outstanding NACK requests, nextFeedback=%lld.%09ld",
             (void *)s, (unsigned long)ssrc, ZetTimerPending(&s->feedbackTimer) ? "is" : "is not",
             (unsigned long)ZetVector_ZetRtcpSubpacketSize(&s->pendingFeedback), (unsigned long)s->outstandingFirCount,
             (unsigned long)s->nackMemberCount, Seconds(s->nextFeedbackTime), Nanos(s->nextFeedbackTime));
    // A FIR may name a source from which nothing has arrived yet, so the member is created if
    // needed, subject to the cap.
    ZetRtcpRemoteMember *m = GetOrAddRemoteLogged(s, ssrc);
    if (m == nullptr)
        return ZET_FALSE;
    // The count goes up once per member, however often the FIR is repeated by the caller. The
    // sequence number does advance on each call, which marks a new request, and wraps from 255 to
    // 0.
    if (!m->firPending)
        s->outstandingFirCount++;
    m->firSequence = (uint8_t)(m->firSequence + 1);
    m->firPending = ZET_TRUE;
    return ArmFeedback(s) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpSessionClearFir(ZetRtcpSession *s, uint32_t ssrc) {
    WithRemote(s, ssrc, [&](ZetRtcpRemoteMember *m) {
        if (m->firPending) {
            RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory, "Session %p: Got Intra, stopping FIR for source %lu",
                     (void *)s, (unsigned long)ssrc);
            // The feedback timer is left running; if nothing else is wanted, SendRtcpFeedback
            // returns without sending.
            m->firPending = ZET_FALSE;
            s->outstandingFirCount--;
        } else {
            RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory, "Session %p: Got Intra, no FIR pending for source %lu",
                     (void *)s, (unsigned long)ssrc);
        }
        return true;
    });
    return ZET_TRUE;
}

ZetBool ZetRtcpSessionIsFirPending(ZetRtcpSession *s, uint32_t ssrc) {
    return WithRemote(s, ssrc, [](ZetRtcpRemoteMember *m) { return m->firPending != ZET_FALSE; });
}

ZetBool ZetRtcpSessionSetNackWindow(ZetRtcpSession *s, uint32_t ssrc, uint32_t windowSize) {
    if (!IsAvpf(s))
        return ZET_FALSE;
    return WithRemote(s, ssrc, [&](ZetRtcpRemoteMember *m) {
        // Changing the window can alter what the tracker holds, so the count is corrected in both
        // directions, even if the call reports failure.
        const bool before = HasOutstandingNacks(m);
        const bool ok = ZetRtcpRemoteMemberSetNackWindow(m, windowSize) != ZET_FALSE;
        const bool after = HasOutstandingNacks(m);
        if (before != after)
            after ? s->nackMemberCount++ : s->nackMemberCount--;
        return ok;
    });
}

ZetBool ZetRtcpSessionSendNack(ZetRtcpSession *s, uint32_t ssrc, uint16_t seq) {
    return WithRemote(s, ssrc, [&](ZetRtcpRemoteMember *m) {
        RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpNackLogCategory, "Session %p: Sending NACKs for source %lu packet %d",
                 (void *)s, (unsigned long)ssrc, (int)seq);
        // Without a window set through ZetRtcpSessionSetNackWindow there may be no tracker, and
        // the request is refused.
        if (!m->nackTrackingOn)
            return false;
        const bool before = HasOutstandingNacks(m);
        const bool ok = ZetNackTrackerSendNack(&m->nackTracker, seq) != ZET_FALSE;
        // A member that already had requests outstanding is already counted, so further packets of
        // the same source add nothing.
        if (!before && HasOutstandingNacks(m))
            s->nackMemberCount++;
        // Early feedback now: a request made after the source's last packet
        // would otherwise wait for the next regular compound, which gives it
        // up when the source has gone quiet since the previous report.
        if (HasOutstandingNacks(m) && !ArmFeedback(s))
            RTCP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpFeedbackLogCategory, "Timer reset failed for feedback");
        return ok;
    });
}

ZetBool ZetRtcpSessionClearNack(ZetRtcpSession *s, uint32_t ssrc, uint16_t seq) {
    return ClearNacksOf(s, ssrc, [&](ZetRtcpRemoteMember *m) {
        RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpNackLogCategory, "Session %p: Clearing NACKs for source %lu packet %d",
                 (void *)s, (unsigned long)ssrc, (int)seq);
        ZetNackTrackerClearNack(&m->nackTracker, seq);
    });
}

ZetBool ZetRtcpSessionClearNacks(ZetRtcpSession *s, uint32_t ssrc, uint16_t first, uint16_t end) {
    return ClearNacksOf(s, ssrc, [&](ZetRtcpRemoteMember *m) {
        RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpNackLogCategory,
                 "Session %p: Clearing NACKs for source %lu packets [%d-%d)", (void *)s, (unsigned long)ssrc,
                 (int)first, (int)end);
        ZetNackTrackerClearNacks(&m->nackTracker, first, end);
    });
}

ZetBool ZetRtcpSessionClearNacksBefore(ZetRtcpSession *s, uint32_t ssrc, uint16_t seq) {
    return ClearNacksOf(s, ssrc, [&](ZetRtcpRemoteMember *m) {
        RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpNackLogCategory,
                 "Session %p: Clearing NACKs for source %lu packets before %d", (void *)s, (unsigned long)ssrc,
                 (int)seq);
        ZetNackTrackerClearNacksBefore(&m->nackTracker, seq);
    });
}

ZetBool ZetRtcpSessionIsNackPending(ZetRtcpSession *s, uint32_t ssrc, uint16_t seq) {
    return WithRemote(s, ssrc, [&](ZetRtcpRemoteMember *m) {
        // The flag is tested first, as the tracker may be read only while tracking is on.
        return m->nackTrackingOn && ZetNackTrackerIsNackPending(&m->nackTracker, seq);
    });
}

uint32_t ZetRtcpSessionGetNackCounter(ZetRtcpSession *s, uint32_t ssrc) {
    uint32_t counter = 0;
    WithRemote(s, ssrc, [&](ZetRtcpRemoteMember *m) {
        // 0 is returned for an unknown source and for one without tracking, so the caller cannot
        // tell these from a count of zero.
        counter = m->nackTrackingOn ? m->nackTracker.nackCounter : 0;
        return true;
    });
    return counter;
}

uint32_t ZetRtcpSessionGetLossFraction(ZetRtcpSession *s, uint32_t ssrc) {
    uint32_t fraction = 0;
    WithRemote(s, ssrc, [&](ZetRtcpRemoteMember *m) {
        // With tracking on, the tracker's own loss figure is used; otherwise the member's stored
        // one. An unknown source gives 0.
        fraction = m->nackTrackingOn ? ZetNackTrackerGetLossFraction(&m->nackTracker) : m->lossFraction;
        return true;
    });
    return fraction;
}

ZetBool ZetRtcpSessionSendAbaFeedback(ZetRtcpSession *s, uint32_t timestamp, uint32_t delay, uint32_t rate,
                                      uint32_t loss, uint32_t abaRate, int32_t averageDelayDifference,
                                      uint32_t averageArrivalDifference) {
    if (!IsAvpf(s))
        return ZET_FALSE;
    ZetMutexGuard guard(s->lock);
    RTCP_LOG(
        ZET_LOG_LEVEL_DEBUG, gZetRtcpFeedbackLogCategory,
        "Session %p: sending ABAFB ts:%lu delay:%lu rate:%lu loss:%lu aba rate:%lu avg dd:%ld avg_arrival_diff:%lu",
        (void *)s, (unsigned long)timestamp, (unsigned long)delay, (unsigned long)rate, (unsigned long)loss,
        (unsigned long)abaRate, (long)averageDelayDifference, (unsigned long)averageArrivalDifference);
    ZetRtcpSubpacket aba;
    // A delay of 0 means that the caller has none to give; the record then gets the current
    // monotonic time as its receive time instead of a delay.
    const bool built = (delay == 0 ? ZetRtcpPsfbAfbAbafbConstructWithReceiveTime(
                                         &aba, s->localReceiverSsrc, timestamp, ZetTimeGetCurrentMonotonicTime(), rate,
                                         loss, abaRate, averageDelayDifference, averageArrivalDifference, s->allocator)
                                   : ZetRtcpPsfbAfbAbafbConstruct(&aba, s->localReceiverSsrc, timestamp, delay, rate,
                                                                  loss, abaRate, averageDelayDifference,
                                                                  averageArrivalDifference, s->allocator)) != nullptr;
    if (!built)
        return ZET_FALSE;
    // The last argument must be the kind this record carries, since PendingAfb compares it with
    // queued entries. An ABAFB still waiting is replaced, while an ALBR, passed as 2, is left
    // alone.
    const bool ok = ReplaceOrQueue(s, &aba, 1);
    ZetRtcpSubpacketDestruct(&aba);
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpSessionSendOldAbaFeedback(ZetRtcpSession *s, uint32_t timestamp, uint32_t delay, uint32_t rate,
                                         uint32_t loss, uint32_t abaRate) {
    if (!IsAvpf(s))
        return ZET_FALSE;
    ZetMutexGuard guard(s->lock);
    RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpFeedbackLogCategory,
             "Session %p: sending Old ABAFB ts:%lu delay:%lu rate:%lu loss:%lu", (void *)s, (unsigned long)timestamp,
             (unsigned long)delay, (unsigned long)rate, (unsigned long)loss);
    ZetRtcpSubpacket aba;
    const bool built = (delay == 0 ? ZetRtcpRtpfbOldAbafbConstructWithReceiveTime(&aba, s->localReceiverSsrc, timestamp,
                                                                                  ZetTimeGetCurrentMonotonicTime(),
                                                                                  rate, loss, abaRate, s->allocator)
                                   : ZetRtcpRtpfbOldAbafbConstruct(&aba, s->localReceiverSsrc, timestamp, delay, rate,
                                                                   loss, abaRate, s->allocator)) != nullptr;
    if (!built)
        return ZET_FALSE;
    // These are queued one after another, unlike the newer form above, which replaces a waiting
    // one.
    const bool ok = DoSendFeedbackPacket(s, &aba);
    ZetRtcpSubpacketDestruct(&aba);
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpSessionSendAvailableLinkBitrate(ZetRtcpSession *s, uint32_t bitRate) {
    if (!IsAvpf(s))
        return ZET_FALSE;
    ZetMutexGuard guard(s->lock);
    RTCP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpFeedbackLogCategory, "Session %p: sending ALBR br:%lu", (void *)s,
             (unsigned long)bitRate);
    ZetRtcpSubpacket albr;
    if (ZetRtcpPsfbAfbAlbrConstruct(&albr, s->localReceiverSsrc, bitRate, s->allocator) == nullptr)
        return ZET_FALSE;
    const bool ok = ReplaceOrQueue(s, &albr, 2);
    ZetRtcpSubpacketDestruct(&albr);
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpSessionSendFeedbackPacket(ZetRtcpSession *s, ZetRtcpSubpacket *subpacket) {
    if (!IsAvpf(s))
        return ZET_FALSE;
    ZetMutexGuard guard(s->lock);
    // The record is the caller's own and is not destructed here, in contrast to the functions
    // above, which release the ones they build.
    return DoSendFeedbackPacket(s, subpacket) ? ZET_TRUE : ZET_FALSE;
}

ZetTime ZetRtcpSessionGetRtcpInterval(ZetRtcpSession *s) {
    ZetMutexGuard guard(s->lock);
    // The interval before randomisation, so actual gaps differ from it. It is 0 while nothing has
    // been sent or the bandwidth is 0.
    return FeedbackInterval(s);
}

#undef RTCP_LOG
