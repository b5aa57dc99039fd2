// Local and remote RTCP members. Time conversions are exact in 128-bit
// arithmetic, so long gaps between associations or reports never overflow.
// Every operation runs under the owning RTCP session's lock.
#include "Rtp/ZetRtcpMemberData.h"

#include <cinttypes>
#include <cstring>

#include "Os/ZetLog.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetTime.h"

namespace {

ZetNamedLogCategory gRtcpMemberDataRtcpLog("ZetRtcp");
ZetNamedLogCategory gRtpLog("ZetRtp");

constexpr uint64_t kNtpEpochOffset = 2208988800u; // seconds from 1900 to 1970
constexpr int64_t kNanoseconds = 1000000000;
// Limits on a sequence number's forward distance from the highest one seen: below 3000 counts as
// progress, fewer than 100 behind counts as late, and the span between is treated as a jump.
constexpr uint32_t kRtcpMemberDataMaxDropout = 3000;
constexpr uint32_t kRtcpMemberDataMaxMisorder = 100;
constexpr uint32_t kRtcpMemberDataSeqModulo = 65536;
// An SDES item carries its length in one octet, so longer text could not be written.
constexpr ZetSizeT kMaxSdesText = 255;

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

// Monotonic time keeps elapsed times right when the wall clock is stepped. Wall time enters only
// through the association.
ZetTime Now() { return ZetTimeGetCurrentMonotonicTime(); }

// Whole seconds and the nanoseconds' magnitude, for "%lld.%09ld".
long long SecondsOf(ZetTime t) { return (long long)(t / kNanoseconds); }
// The remainder takes the sign of t, so it is negated here and the seconds carry the sign: -1.5 s
// prints as -1.500000000.
long NanosOf(ZetTime t) { return (long)(t % kNanoseconds < 0 ? -(t % kNanoseconds) : t % kNanoseconds); }

// ticks x elapsed / 10^9, truncated, as the 32-bit RTP timestamp delta.
uint32_t TicksOf(uint32_t clockRate, ZetTime elapsed) {
    // The signed quotient is cut to its low 32 bits, so the delta wraps modulo 2^32 as RTP
    // timestamps do. At 8000 Hz, 20 ms gives 160 ticks.
    return (uint32_t)(int64_t)((Int128)clockRate * elapsed / kNanoseconds);
}

bool HasAssociation(const ZetRtcpLocalMember *m) { return m->associationTime != ZET_TIME_INFINITE; }

// Needs an association: without one, associationTime is the infinite marker and the subtraction
// means nothing.
uint64_t NtpNow(const ZetRtcpLocalMember *m, ZetTime now) {
    return m->associationNtp + ZetRtcpNtpFromDuration(now - m->associationTime);
}

// An NTP time as ns since 1970 for the trace lines.
ZetTime WallOfNtp(uint64_t ntp) {
    const int64_t seconds = (int64_t)(ntp >> 32) - (int64_t)kNtpEpochOffset;
    // The 32-bit fraction times 10^9 stays below 2^62, so 64 bits are enough. A fraction of
    // 0x80000000 gives 500000000 ns.
    return seconds * kNanoseconds + (int64_t)(((ntp & 0xFFFFFFFFu) * (uint64_t)kNanoseconds) >> 32);
}

// The text lives in the caller's buffer. A failed conversion yields an empty string, so the result
// can go straight to %s.
const char *CalendarText(ZetTime wall, char *buffer, ZetSizeT size) {
    ZetGregorianTime local;
    if (ZetTimeToLocalSystemTime(&local, wall) == nullptr || ZetGregorianTimeFormat(&local, buffer, size) == nullptr)
        return "";
    return buffer;
}

void LogSr(const ZetRtcpLocalMember *m, const ZetRtcpSr *sr, ZetTime elapsed) {
    const ZetLogCategory category = gRtcpMemberDataRtcpLog.Get();
    // Leaves before the calendar conversions, which only the trace line needs.
    if (!ZetLogIsEnabled(ZET_LOG_LEVEL_DEBUG, category))
        return;
    // Two buffers, because both texts must be alive in the same log call.
    char nowText[40];
    char recentText[40];
    const uint64_t ntpDelta = sr->ntpTimestamp - m->associationNtp;
    ZET_LOG_DEBUG(category,
                  "Sending SR for source %lu, NTP=%llu [%lld / \"%s\"], RTP=%lu, recent NTP=%llu [%lld / \"%s\"], "
                  "recent RTP=%lu, elapsed = %lld.%09ld, ntpDelta=%llu / %lx:%08lx, rtpDelta=%lu, sampleRate=%lu",
                  (unsigned long)m->ssrc, (unsigned long long)sr->ntpTimestamp, (long long)WallOfNtp(sr->ntpTimestamp),
                  CalendarText(WallOfNtp(sr->ntpTimestamp), nowText, sizeof(nowText)), (unsigned long)sr->rtpTimestamp,
                  (unsigned long long)m->associationNtp, (long long)WallOfNtp(m->associationNtp),
                  CalendarText(WallOfNtp(m->associationNtp), recentText, sizeof(recentText)),
                  (unsigned long)m->associationRtpTimestamp, SecondsOf(elapsed), NanosOf(elapsed),
                  (unsigned long long)ntpDelta, (unsigned long)(ntpDelta >> 32),
                  (unsigned long)(ntpDelta & 0xFFFFFFFFu),
                  (unsigned long)(sr->rtpTimestamp - m->associationRtpTimestamp), (unsigned long)m->clockRate);
}

// RTCP packet lengths count 32-bit words, so an extension must be a multiple of four bytes. Empty
// passes.
bool WholeWords(ZetSizeT length) { return length % 4 == 0; }

// Moves the extension into a report's and empties it; false, nothing changed, unless whole words.
bool TakeExtension(ZetRtcpLocalMember *m, ZetString *target) {
    // The copy comes before the clear, so a failed assignment leaves the pending extension in
    // place for a later report.
    if (!WholeWords(m->extension.length) || ZetStringAssign(target, &m->extension) == nullptr)
        return false;
    ZetStringClear(&m->extension);
    return true;
}

// Returns a pointer into the vector's storage, or null. Don't hold on to it across an erase or a
// push.
ZetRtcpSdesItem *FindItem(const ZetRtcpLocalMember *m, uint32_t itemType) {
    for (ZetRtcpSdesItem *item = m->sdesItems.begin; item != m->sdesItems.end; ++item)
        if (item->type == itemType)
            return item;
    return nullptr;
}

// Makes seq the base of a new count. The prior totals go to zero with it, so the next report
// interval is measured from this base. The caller counts the packet itself afterwards.
void StartSequence(ZetRtcpRemoteMember *m, uint16_t seq) {
    m->baseSeq = seq;
    m->maxSeq = seq;
    m->badSeq = ZET_RTCP_NO_BAD_SEQ;
    m->cycles = 0;
    m->received = 0;
    m->expectedPrior = 0;
    m->receivedPrior = 0;
}

void UpdateSequence(ZetRtcpRemoteMember *m, uint16_t seq) {
    // The first packet sets the base, then has distance 0 below and passes as in order.
    if (m->received == 0 && !m->receivedSinceReport)
        StartSequence(m, seq);
    // Forward distance modulo 65536. With maxSeq 65534 and seq 2 it is 4; seq is the smaller
    // number, so a wrap is added to cycles and the extended maximum becomes 65538.
    const uint32_t udelta = (uint16_t)(seq - m->maxSeq);
    if (udelta < kRtcpMemberDataMaxDropout) {
        if (seq < m->maxSeq)
            m->cycles += kRtcpMemberDataSeqModulo;
        m->maxSeq = seq;
    } else if (udelta <= kRtcpMemberDataSeqModulo - kRtcpMemberDataMaxMisorder) {
        // One stray packet must not reset the statistics, so a jump is accepted only when the next
        // number follows it. A jump to 40000 stores 40001 in badSeq; if 40001 comes next, counting
        // restarts there.
        if (seq == m->badSeq)
            StartSequence(m, seq);
        else
            m->badSeq = (seq + 1u) % kRtcpMemberDataSeqModulo;
    }
    // Reached on every path, so duplicates, late packets and jumps count too, and received can
    // exceed the number expected.
    m->received += 1;
    m->receivedSinceReport = ZET_TRUE;
}

// Arrival is measured in RTP ticks from referenceTime. That origin is arbitrary, since it cancels
// when two transit times are subtracted.
void UpdateJitter(ZetRtcpRemoteMember *m, uint32_t rtpTimestamp) {
    const uint32_t arrival = TicksOf(m->clockRate, Now() - m->referenceTime);
    const int32_t transit = (int32_t)(arrival - rtpTimestamp);
    const int32_t difference = (int32_t)((uint32_t)transit - (uint32_t)m->lastTransit);
    // Negating in 64 bits keeps the most negative 32-bit difference from overflowing.
    const uint32_t d = difference < 0 ? (uint32_t)(-(int64_t)difference) : (uint32_t)difference;
    m->lastTransit = transit;
    // jitter is kept at 16 times its value so that integer steps of 1/16 keep their precision.
    // From 0, a difference of 160 stores 160 (reported as 10); a second one adds 160 - 10 and
    // stores 310 (reported as 19).
    m->jitter += d - ((m->jitter + 8) >> 4);
}

} // namespace

// Takes nanoseconds since 1970, not negative, and returns 32.32 fixed point since 1900. 1.5 s
// gives 2208988801 in the upper half and 0x80000000 in the lower.
uint64_t ZetRtcpNtpFromWallTime(ZetTime wallTime) {
    const uint64_t wall = (uint64_t)wallTime;
    const uint64_t seconds = wall / kNanoseconds + kNtpEpochOffset;
    // The remainder is below 2^30, so the shift by 32 fits in 64 bits.
    const uint64_t fraction = ((wall % kNanoseconds) << 32) / kNanoseconds;
    return seconds << 32 | fraction;
}

// 2^32 / 10^9 reduces to 2^23 / 1953125, so one second gives exactly 2^32. The duration is read as
// unsigned and must not be negative.
uint64_t ZetRtcpNtpFromDuration(ZetTime duration) { return (uint64_t)(((Uint128)(uint64_t)duration << 23) / 1953125u); }

ZetRtcpLocalMember *ZetRtcpLocalMemberConstruct(ZetRtcpLocalMember *member, uint32_t ssrc, uint32_t clockRate,
                                                ZetAllocator *allocator) {
    member->ssrc = ssrc;
    member->clockRate = clockRate;
    member->packetCount = 0;
    member->octetCount = 0;
    member->associationNtp = 0;
    member->associationRtpTimestamp = 0;
    // Infinite marks that no wall time has been tied to an RTP timestamp yet; HasAssociation tests
    // for it.
    member->associationTime = ZET_TIME_INFINITE;
    member->sentSinceReport = ZET_FALSE;
    member->leaving = ZET_FALSE;
    ZetVector_ZetRtcpSdesItemConstructDefault(&member->sdesItems, allocator);
    if (ZetStringConstructDefault(&member->byeReason, allocator) == nullptr)
        return nullptr;
    if (ZetStringConstructDefault(&member->extension, allocator) == nullptr) {
        // byeReason is already gone on this path, so a caller that gets null must not run the
        // destructor on the member.
        ZetStringDestruct(&member->byeReason);
        return nullptr;
    }
    return member;
}

void ZetRtcpLocalMemberDestruct(ZetRtcpLocalMember *member) {
    ZetVector_ZetRtcpSdesItemDestruct(&member->sdesItems);
    ZetStringDestruct(&member->byeReason);
    ZetStringDestruct(&member->extension);
}

ZetRtcpRemoteMember *ZetRtcpRemoteMemberConstruct(ZetRtcpRemoteMember *member, uint32_t ssrc, uint32_t clockRate,
                                                  ZetAllocator *allocator) {
    // Must come before the string is built, or it would wipe it. UpdateSequence relies on the
    // zeroed counters to recognise the first packet.
    memset(member, 0, sizeof(*member));
    if (ZetStringConstructDefault(&member->cname, allocator) == nullptr)
        return nullptr;
    member->ssrc = ssrc;
    member->clockRate = clockRate;
    // Infinite stands for "none yet" in both times: report blocks then carry zero SR fields, and
    // the first round-trip sample seeds the estimate.
    member->lastSrTime = ZET_TIME_INFINITE;
    member->rttEstimate = ZET_TIME_INFINITE;
    member->referenceTime = Now();
    member->badSeq = ZET_RTCP_NO_BAD_SEQ;
    member->nackTrackingOn = ZET_FALSE;
    member->firSequence = 255;
    return member;
}

void ZetRtcpRemoteMemberDestruct(ZetRtcpRemoteMember *member) {
    // The tracker is a constructed object only while the flag is set.
    if (member->nackTrackingOn)
        ZetNackTrackerDestruct(&member->nackTracker);
    member->nackTrackingOn = ZET_FALSE;
    ZetStringDestruct(&member->cname);
}

// Call once for each packet sent. An infinite wallTime means the packet brings no new wall time.
void ZetRtcpLocalMemberUpdateFromRtp(ZetRtcpLocalMember *member, const ZetRtpHeader *header, uint32_t payloadOctets,
                                     ZetTime wallTime) {
    // Only logged; the packet still counts. At rate 0, TicksOf yields 0 and the RTP time in sender
    // reports stands still.
    if (member->clockRate == 0)
        ZetLogFormatted(ZET_LOG_LEVEL_ERROR, gRtpLog.Get(), "ZetRtcpMemberDataInline", __LINE__, __func__,
                        "Sending RTP for a packet with sample rate 0");
    if (wallTime != ZET_TIME_INFINITE) {
        // These three values describe one instant and must change together, since sender reports
        // extrapolate from them.
        member->associationTime = Now();
        member->associationNtp = ZetRtcpNtpFromWallTime(wallTime);
        member->associationRtpTimestamp = header->timestamp;
    } else if (!HasAssociation(member)) {
        // Without an association the latest timestamp is kept for the report. Once there is one,
        // packets without a wall time leave it alone, or its RTP and NTP times would no longer
        // match.
        member->associationRtpTimestamp = header->timestamp;
    }
    member->packetCount += 1;
    member->octetCount += payloadOctets;
    member->sentSinceReport = ZET_TRUE;
}

// Succeeds only if RTP was sent since the last successful call, and then starts a new period.
ZetBool ZetRtcpLocalMemberPopulateSr(ZetRtcpLocalMember *member, ZetRtcpSr *sr) {
    // The extension is checked before sr is touched, so a malformed one leaves the report
    // unchanged.
    if (!member->sentSinceReport || !WholeWords(member->extension.length))
        return ZET_FALSE;
    sr->ssrc = member->ssrc;
    sr->packetCount = member->packetCount;
    sr->octetCount = member->octetCount;
    if (!HasAssociation(member)) {
        sr->ntpTimestamp = 0;
        sr->rtpTimestamp = member->associationRtpTimestamp;
        ZET_LOG_DEBUG(
            gRtcpMemberDataRtcpLog.Get(), "Sending SR for source %lu: never associated timestamps.  NTP=%llu, RTP=%lu.",
            (unsigned long)member->ssrc, (unsigned long long)sr->ntpTimestamp, (unsigned long)sr->rtpTimestamp);
    } else {
        // One elapsed value feeds both clocks, so they name the same instant. Two seconds after
        // the association at 90000 Hz, NTP has advanced by 2 << 32 and RTP by 180000.
        const ZetTime elapsed = Now() - member->associationTime;
        sr->ntpTimestamp = member->associationNtp + ZetRtcpNtpFromDuration(elapsed);
        sr->rtpTimestamp = member->associationRtpTimestamp + TicksOf(member->clockRate, elapsed);
        LogSr(member, sr, elapsed);
    }
    if (!TakeExtension(member, &sr->extension))
        return ZET_FALSE;
    // Cleared last, so a failed call can be tried again.
    member->sentSinceReport = ZET_FALSE;
    return ZET_TRUE;
}

// Draws on the same pending extension as the sender report, so whichever is filled first takes it.
ZetBool ZetRtcpLocalMemberPopulateRr(ZetRtcpLocalMember *member, ZetRtcpRr *rr) {
    rr->ssrc = member->ssrc;
    return TakeExtension(member, &rr->extension) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpLocalMemberPopulateSdes(const ZetRtcpLocalMember *member, ZetRtcpSdesChunk *chunk) {
    if (ZetVector_ZetRtcpSdesItemEmpty(&member->sdesItems))
        return ZET_FALSE;
    chunk->ssrc = member->ssrc;
    return ZetVector_ZetRtcpSdesItemAssign(&chunk->items, &member->sdesItems) != nullptr ? ZET_TRUE : ZET_FALSE;
}

// Offers the CNAME alone, replacing items already in the chunk. Without a CNAME it returns false
// and leaves the chunk untouched.
ZetBool ZetRtcpLocalMemberPopulateMinimalSdes(const ZetRtcpLocalMember *member, ZetRtcpSdesChunk *chunk) {
    const ZetRtcpSdesItem *cname = FindItem(member, ZET_RTCP_SDES_CNAME);
    if (cname == nullptr)
        return ZET_FALSE;
    chunk->ssrc = member->ssrc;
    ZetVector_ZetRtcpSdesItemClear(&chunk->items);
    return ZetVector_ZetRtcpSdesItemPushBack(&chunk->items, cname);
}

// Null or empty text removes the item. changed is true only if the list was altered, so success
// with changed false means there was nothing to do.
ZetBool ZetRtcpLocalMemberSetSdesItem(ZetRtcpLocalMember *member, uint32_t itemType, const char *text,
                                      ZetBool *changed) {
    ZetBool dummy;
    if (changed == nullptr)
        changed = &dummy;
    *changed = ZET_FALSE;
    const bool empty = text == nullptr || text[0] == '\0';
    const ZetSizeT length = empty ? 0 : strlen(text);
    // Types are kept modulo 256, so that a type names one item.
    itemType %= 256;
    ZetRtcpSdesItem *item = FindItem(member, itemType);
    if (item != nullptr && empty) {
        ZetVector_ZetRtcpSdesItemErase(&member->sdesItems, item);
        *changed = ZET_TRUE;
        return ZET_TRUE;
    }
    if (empty)
        return ZET_TRUE;
    if (item != nullptr && ZetStringEqualCStr(&item->value, text))
        return ZET_TRUE;
    // Checked before any write, so text that is too long leaves the old item standing.
    if (length > kMaxSdesText)
        return ZET_FALSE;
    if (item != nullptr) {
        if (ZetStringAssignCStr(&item->value, text) == nullptr)
            return ZET_FALSE;
    } else {
        ZetRtcpSdesItem fresh;
        fresh.type = itemType;
        if (ZetStringConstructCStr(&fresh.value, text, member->sdesItems.allocator) == nullptr)
            return ZET_FALSE;
        const ZetBool added = ZetVector_ZetRtcpSdesItemPushBack(&member->sdesItems, &fresh);
        // Released whether or not the push worked, so the list has to own a separate copy of the
        // text.
        ZetStringDestruct(&fresh.value);
        if (!added)
            return ZET_FALSE;
    }
    *changed = ZET_TRUE;
    return ZET_TRUE;
}

// Replaces the pending extension, or adds to it when append is set. Each piece must be whole
// words, which keeps the sum whole: 8 bytes plus 4 make 12.
ZetBool ZetRtcpLocalMemberSetExtensionData(ZetRtcpLocalMember *member, const void *bytes, ZetSizeT length,
                                           ZetBool append) {
    if (!WholeWords(length))
        return ZET_FALSE;
    const char *chars = static_cast<const char *>(bytes);
    if (append)
        return ZetStringAppendCStrLen(&member->extension, chars, length) != nullptr ? ZET_TRUE : ZET_FALSE;
    return ZetStringAssignCStrLen(&member->extension, chars, length) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetRtcpLocalMemberSetExtension(ZetRtcpLocalMember *member, const ZetString *bytes, ZetBool append) {
    return ZetRtcpLocalMemberSetExtensionData(member, bytes->chars, bytes->length, append);
}

// Computes now - delay - lastSr in NTP units. lastSr is the middle 32 bits of an NTP time, and the
// delay is in 1/65536 s. Infinite means no measurement is possible.
ZetTime ZetRtcpLocalMemberCalculateRoundTripTime(const ZetRtcpLocalMember *member, uint32_t lastSr,
                                                 uint32_t delaySinceLastSr) {
    if (lastSr == 0 || delaySinceLastSr == 0 || !HasAssociation(member))
        return ZET_TIME_INFINITE;
    const int64_t recentSeconds = (int64_t)(member->associationNtp >> 32);
    // Only 16 bits of the seconds came back, so the upper bits are borrowed from the association
    // and corrected to the nearest match. If the association's low half is 0x0002 and lastSr has
    // 0xFFFF, subtracting 0x10000 puts the report 3 s before it.
    int64_t seconds = (recentSeconds & 0xFFFF0000) | (lastSr >> 16);
    if (seconds - recentSeconds >= 0x8000)
        seconds -= 0x10000;
    else if (recentSeconds - seconds > 0x8000)
        seconds += 0x10000;
    const uint64_t lastSrFull = (uint64_t)seconds << 32 | (uint64_t)(lastSr & 0xFFFF) << 16;
    const uint64_t nowNtp = NtpNow(member, Now());
    // Read as signed, so clock error can give a small negative result, which is returned as it is.
    const int64_t rttNtp = (int64_t)(nowNtp - ((uint64_t)delaySinceLastSr << 16) - lastSrFull);
    // Inverse of ZetRtcpNtpFromDuration: 0x40000000, a quarter second, becomes 250000000 ns. The
    // product can exceed 64 bits.
    const ZetTime rtt = (ZetTime)(((Int128)rttNtp * 1953125) >> 23);
    ZET_LOG_DEBUG(gRtcpMemberDataRtcpLog.Get(),
                  "Calculated RTT for stream from member %p: lsr = %lx, dlsr = %lx, lastSrFull=%lx:%08lx, "
                  "recentNtp=%lx:%08lx, nowNtp=%lx:%08lx, rttNtp=%lx:%08lx, rtt=%lld.%09ld",
                  (const void *)member, (unsigned long)lastSr, (unsigned long)delaySinceLastSr,
                  (unsigned long)(lastSrFull >> 32), (unsigned long)(lastSrFull & 0xFFFFFFFFu),
                  (unsigned long)(member->associationNtp >> 32), (unsigned long)(member->associationNtp & 0xFFFFFFFFu),
                  (unsigned long)(nowNtp >> 32), (unsigned long)(nowNtp & 0xFFFFFFFFu),
                  (unsigned long)((uint64_t)rttNtp >> 32), (unsigned long)((uint64_t)rttNtp & 0xFFFFFFFFu),
                  SecondsOf(rtt), NanosOf(rtt));
    return rtt;
}

ZetBool ZetRtcpRemoteMemberUpdateFromRtp(ZetRtcpRemoteMember *member, const ZetRtpHeader *header) {
    UpdateSequence(member, header->sequenceNumber);
    UpdateJitter(member, header->timestamp);
    if (member->nackTrackingOn)
        ZetNackTrackerPacketReceived(&member->nackTracker, header->sequenceNumber);
    return ZET_TRUE;
}

// Each successful call closes a reporting interval, so calling it twice for one report would lose
// data. It returns false if no packet has arrived since the last one.
ZetBool ZetRtcpRemoteMemberPopulateReportBlock(ZetRtcpRemoteMember *member, ZetRtcpReportBlock *block) {
    if (!member->receivedSinceReport)
        return ZET_FALSE;
    const uint32_t extended = member->cycles + member->maxSeq;
    // With base 10 and highest 19, 10 packets were expected. If 8 arrived in this first interval,
    // 2 are lost and fractionLost is 2 * 256 / 10 = 51.
    const uint32_t expected = extended - member->baseSeq + 1;
    const uint32_t expectedInterval = expected - member->expectedPrior;
    const uint32_t receivedInterval = member->received - member->receivedPrior;
    member->expectedPrior = expected;
    member->receivedPrior = member->received;
    // Signed, because duplicates can make the received count larger than the expected one. Such an
    // interval is reported as no loss.
    const int32_t lostInterval = (int32_t)(expectedInterval - receivedInterval);
    block->fractionLost = 0;
    member->lossFraction = 0;
    if (expectedInterval != 0 && lostInterval > 0) {
        block->fractionLost = (uint8_t)(((uint32_t)lostInterval << 8) / expectedInterval);
        // The same ratio with 32 fraction bits, kept in the member at finer precision than the
        // report's eight bits.
        const uint64_t fraction = ((uint64_t)lostInterval << 32) / expectedInterval;
        member->lossFraction = fraction > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)fraction;
    }
    block->ssrc = member->ssrc;
    ZetRtcpReportBlockSetCumulativeLost(block, (int32_t)(expected - member->received));
    block->extendedHighestSequence = extended;
    // Removes the factor of 16 that UpdateJitter keeps.
    block->jitter = member->jitter >> 4;
    block->lastSr = 0;
    block->delaySinceLastSr = 0;
    if (member->lastSrTime != ZET_TIME_INFINITE) {
        block->lastSr = (uint32_t)(member->lastSrNtp >> 16);
        // Delay in 1/65536 s: 250 ms becomes 16384.
        block->delaySinceLastSr = (uint32_t)((Int128)(Now() - member->lastSrTime) * 65536 / kNanoseconds);
    }
    member->receivedSinceReport = ZET_FALSE;
    return ZET_TRUE;
}

void ZetRtcpRemoteMemberUpdateRoundTripTime(ZetRtcpRemoteMember *member, ZetTime rtt) {
    if (rtt == ZET_TIME_INFINITE)
        return;
    // The field holds eight times the smoothed value, so each sample moves the estimate by 1/8 of
    // the difference. After 100 ms it holds 800; a sample of 180 makes it 800 + 180 - 100 = 880,
    // an estimate of 110 ms.
    if (member->rttEstimate == ZET_TIME_INFINITE)
        member->rttEstimate = 8 * rtt;
    else
        member->rttEstimate += rtt - member->rttEstimate / 8;
    const ZetTime estimate = member->rttEstimate / 8;
    ZET_LOG_DEBUG(gRtcpMemberDataRtcpLog.Get(),
                  "Updating round-trip time for member %p: new = %lld.%09ld, est = %lld.%09ld", (void *)member,
                  SecondsOf(rtt), NanosOf(rtt), SecondsOf(estimate), NanosOf(estimate));
}

// changed reports the replacement of an existing name. Setting the first name succeeds with
// changed false.
ZetBool ZetRtcpRemoteMemberSetCname(ZetRtcpRemoteMember *member, const char *text, ZetBool *changed,
                                    ZetString *oldCname) {
    ZetBool dummy;
    if (changed == nullptr)
        changed = &dummy;
    *changed = ZET_FALSE;
    if (text == nullptr)
        text = "";
    if (member->cname.length != 0) {
        if (ZetStringEqualCStr(&member->cname, text))
            return ZET_TRUE;
        // The old name is saved before it is overwritten. If saving fails, the member keeps its
        // name.
        if (oldCname != nullptr && ZetStringAssign(oldCname, &member->cname) == nullptr)
            return ZET_FALSE;
        *changed = ZET_TRUE;
    }
    if (ZetStringAssignCStr(&member->cname, text) == nullptr) {
        *changed = ZET_FALSE;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// A window of zero turns tracking off; any other value starts it or resizes the running tracker.
ZetBool ZetRtcpRemoteMemberSetNackWindow(ZetRtcpRemoteMember *member, uint32_t windowSize) {
    if (!member->nackTrackingOn) {
        if (windowSize == 0)
            return ZET_TRUE;
        if (ZetNackTrackerConstruct(&member->nackTracker, windowSize, member->cname.allocator) == nullptr)
            return ZET_FALSE;
        // Set only after construction succeeds, because the destructor and the receive path trust
        // this flag.
        member->nackTrackingOn = ZET_TRUE;
        return ZET_TRUE;
    }
    if (windowSize != 0)
        return ZetNackTrackerSetWindowSize(&member->nackTracker, windowSize);
    // Drops the tracker's state, so a later nonzero window begins with a new one.
    ZetNackTrackerDestruct(&member->nackTracker);
    member->nackTrackingOn = ZET_FALSE;
    return ZET_TRUE;
}
