// Reads arbitrary bytes as a retransmission payload (which must write back to
// the same bytes), then as a run of 3-byte steps (operation, sequence number)
// driving a remote member with its NACK window and a packet cache, the way
// numbers from the wire reach them. The tracker's counts must match its slots.
#include <cstdlib>
#include <cstring>

#include "Rtp/ZetRtcpMemberData.h"
#include "Rtp/ZetRtpPacketCache.h"
#include "ZetFuzzHeap.h"

namespace {

// A retransmission payload starts with the two-byte original sequence number, so an input of 0 or
// 1 byte may be refused, while refusing 2 bytes or more aborts.
void RtxRoundTrip(const ZetDataBuffer *input, ZetAllocator *heap) {
    ZetRtxPacket rtx;
    if (ZetRtxPacketConstructFromPayload(&rtx, input) == nullptr) {
        if (input->length >= 2)
            abort();
        return;
    }
    // Zeroed first, so that it can be destructed even when the write fails; a failed write is
    // tolerated, a differing one is not.
    ZetDataBuffer out{};
    if (ZetRtxPacketWrite(&rtx, &out, heap) &&
        (out.length != input->length || memcmp(out.data, input->data, input->length) != 0))
        abort();
    ZetDataBufferDestruct(&out);
    ZetRtxPacketDestruct(&rtx);
}

// Recounts the slots from scratch and compares with the tracker's running totals. Requested and
// sent slots both count as outstanding.
void CheckCounts(const ZetNackTracker *t) {
    uint32_t received = 0;
    uint32_t outstanding = 0;
    for (const ZetUint32 *s = t->statuses.begin; s != t->statuses.end; ++s) {
        received += *s == ZET_NACK_STATUS_RECEIVED;
        outstanding += *s == ZET_NACK_STATUS_REQUESTED || *s == ZET_NACK_STATUS_SENT;
    }
    if (received != t->receivedCount || outstanding != t->outstandingCount)
        abort();
}

// The member and the cache live through the whole run, so each step acts on the state left by
// earlier ones. Leftover bytes are ignored: 8 bytes give steps at 0 and 3 only.
void Drive(const uint8_t *data, size_t size, ZetAllocator *heap) {
    ZetRtcpRemoteMember member;
    ZetRtpPacketCache cache;
    ZetMediaPayload payload;
    ZetRtpHeader header;
    ZetVector_ZetRtcpSubpacket nacks;
    if (ZetRtcpRemoteMemberConstruct(&member, 1, 90000, heap) == nullptr)
        return;
    ZetRtpPacketCacheConstruct(&cache, 16, heap);
    ZetMediaPayloadConstruct(&payload, heap);
    ZetRtpHeaderConstruct(&header, heap);
    ZetVector_ZetRtcpSubpacketConstructDefault(&nacks, heap);
    for (size_t i = 0; i + 3 <= size; i += 3) {
        const uint8_t op = data[i];
        const uint16_t seq = (uint16_t)(data[i + 1] << 8 | data[i + 2]);
        header.sequenceNumber = seq;
        header.timestamp = seq * 3000u;
        ZetRtcpReportBlock block;
        // The remainder picks the operation, and several cases use other bits of the same byte as
        // their argument. Tracker calls are made only while nackTrackingOn is set.
        switch (op % 10) {
        case 0:
        case 1:
            ZetRtcpRemoteMemberUpdateFromRtp(&member, &header);
            break;
        case 2:
            if (member.nackTrackingOn)
                ZetNackTrackerSendNack(&member.nackTracker, seq);
            break;
        case 3:
            // The end of the range wraps at 16 bits: sequence number 65530 with operation 13
            // clears up to 7.
            if (member.nackTrackingOn)
                ZetNackTrackerClearNacks(&member.nackTracker, seq, (uint16_t)(seq + op));
            break;
        // Operation 244 gives 244 >> 4 = 15, and sequence number 8 shifts that by 8 places, for a
        // window of 3840; operation 4 gives 0.
        case 4:
            // Window sizes from 0 to 4096, valid or not.
            ZetRtcpRemoteMemberSetNackWindow(&member, (uint32_t)(op >> 4) << (seq % 9));
            break;
        case 5:
            if (member.nackTrackingOn) {
                ZetNackTrackerAppendNackPackets(&member.nackTracker, 1, 2, &nacks);
                // Emptied after each use, so packets do not pile up over a long run.
                ZetVector_ZetRtcpSubpacketClear(&nacks);
                ZetNackTrackerGetLossFraction(&member.nackTracker);
            }
            break;
        case 6:
            ZetRtcpRemoteMemberPopulateReportBlock(&member, &block);
            break;
        case 7:
            ZetRtpPacketCacheAddEntry(&cache, &header, &payload, (ZetBool)(op & 1), (ZetBool)(op >> 7));
            break;
        // Operation 8 asks for size 1 and 248 for 31, so the cache both shrinks below and grows
        // beyond its initial 16, with entries in it.
        case 8:
            ZetRtpPacketCacheSetSize(&cache, op >> 3);
            break;
        default:
            // A miss is fine, but an entry that is found must carry the number asked for.
            if (ZetRtpPacketCacheGetEntry(&cache, seq) != nullptr &&
                ZetRtpPacketCacheGetEntry(&cache, seq)->header.sequenceNumber != seq)
                abort();
            break;
        }
        // Checked after every step, so a wrong total is caught at the operation that caused it.
        if (member.nackTrackingOn)
            CheckCounts(&member.nackTracker);
    }
    ZetVector_ZetRtcpSubpacketDestruct(&nacks);
    ZetRtpHeaderDestruct(&header);
    ZetMediaPayloadDestruct(&payload);
    ZetRtpPacketCacheDestruct(&cache);
    ZetRtcpRemoteMemberDestruct(&member);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetPacketCacheInitialize() != ZET_FALSE;
    if (!up)
        return 0;
    ZetAllocator *heap = ZetFuzzCountingHeap();
    ZetDataBuffer input;
    if (ZetDataBufferConstruct(&input, data, size, heap) == nullptr)
        return 0;
    RtxRoundTrip(&input, heap);
    ZetDataBufferDestruct(&input);
    // Reads the same bytes again from the start, this time as steps; the buffer of the first
    // reading is already freed.
    Drive(data, size, heap);
    if (gZetFuzzLiveBlocks != 0)
        abort();
    return 0;
}
