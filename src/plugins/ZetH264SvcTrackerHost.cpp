// The decoder plug-in's side of the SVC packet tracker: what it takes from each
// packet (the PACSI at the head of a STAP-A, the SSEI and LNP of its SEI units)
// and what the tracker's reports become (NACK, NACK withdrawal, intra request).
#include "Os/ZetMutex.h"
#include "Os/ZetNamedLogCategory.h"
#include "plugins/ZetH264SvcPacketTracker.h"

namespace {

// Feeds received RTP packets to the SVC packet tracker and passes the tracker's verdicts on to the
// host's function pointers. ProcessPacketForTracker walks a STAP-A, collects the PACSI and,
// through ProcessSeiForTracker, the SEI records, and then calls the tracker under the host's lock.
// The tracker reports back through SvcPacketNeeded and SvcPacketNotNeeded, which find the host in
// its user pointer. Packets without a usable PACSI, or with an SEI or STAP-A that fails to parse,
// do not reach the tracker.
ZetNamedLogCategory gNackLog("ZetH264SvcDecoderPlugInNack");

#define NACK_DEBUG(...) ZET_LOG_DEBUG(gNackLog.Get(), __VA_ARGS__)
#define NACK_INFO(...) ZET_LOG_INFO(gNackLog.Get(), __VA_ARGS__)

constexpr uint8_t kSeiType = 6;
constexpr uint8_t kH264SvcTrackerHostPacsiType = 30;

} // namespace

// The caller fills in the host's other fields first: the allocator is read here, while the lock,
// the context and the function pointers are used later and not set here.
ZetH264SvcTrackerHost *ZetH264SvcTrackerHostConstruct(ZetH264SvcTrackerHost *host) {
    if (ZetH264SvcPacketTrackerConstruct(&host->tracker, ZET_H264_SVC_TRACKER_HOST_RING_SIZE, SvcPacketNeeded,
                                         SvcPacketNotNeeded, host, host->allocator) == nullptr)
        return nullptr;
    return host;
}

void ZetH264SvcTrackerHostDestruct(ZetH264SvcTrackerHost *host) {
    // Waits for a tracker call in progress on another thread before the tracker is taken down.
    ZetMutexGuard guard(host->lock);
    ZetH264SvcPacketTrackerDestruct(&host->tracker);
}

// Gathers the two SEI records across the units of a packet, so the flags come in with what earlier
// units left. After success and failure alike, hasSsei and hasLnp tell the caller which records it
// has to destruct.
ZetBool ProcessSeiForTracker(ZetH264SvcTrackerHost *host, const ZetDataBuffer *sei, uint32_t unitIndex,
                             ZetH264ScalabilityInfo *ssei, ZetBool *hasSsei, ZetH264LayersNotPresent *lnp,
                             ZetBool *hasLnp) {
    ZetDataBuffer rbsp;
    // Removing the emulation prevention bytes only shortens the data, so the unit's own length is
    // enough room.
    if (ZetDataBufferConstructWithCapacity(&rbsp, sei->length, host->allocator) == nullptr) {
        NACK_INFO("Error constructing data buffer for RBSP for SEI %u for packet on source %u.", unitIndex,
                  host->sourceId);
        return ZET_FALSE;
    }
    uint8_t ref = 0, type = 0, more = 0;
    ZetH264CodecStatus status = ZetH264NalUnitToRbsp(sei, &rbsp, &ref, &type, &more, 0);
    if (status != ZET_H264_STATUS_OK) {
        NACK_INFO("Error constructing RBSP for SEI %u for packet on source %u: %s (Err #%d)", unitIndex, host->sourceId,
                  ZetH264GetErrorString(status), (int)status);
        ZetDataBufferDestruct(&rbsp);
        return ZET_FALSE;
    }
    ZetH264SeiMessageList list;
    status = ZetH264SeiScanMessages(&rbsp, &list);
    if (status != ZET_H264_STATUS_OK) {
        NACK_INFO("Error scanning SEI %u for packet on source %u: %s (Err #%d)", unitIndex, host->sourceId,
                  ZetH264GetErrorString(status), (int)status);
        ZetDataBufferDestruct(&rbsp);
        return ZET_FALSE;
    }
    bool ok = true;
    for (uint32_t m = 0; ok && m < list.count; ++m) {
        if (list.payloadTypes[m] == ZET_H264_SEI_SCALABILITY_INFO) {
            // A later scalability info replaces an earlier one, which has to be released first. It
            // also drops a layers-not-present record seen before it: the order LNP, SSEI keeps
            // only the SSEI, while SSEI, LNP keeps both.
            if (*hasSsei)
                ZetH264ScalabilityInfoDestruct(ssei);
            if (*hasLnp)
                ZetH264LayersNotPresentDestruct(lnp);
            *hasSsei = *hasLnp = ZET_FALSE;
            // Both flags are already cleared, so a failed construct leaves the caller nothing to
            // release.
            if (ZetH264ScalabilityInfoConstruct(ssei, 1, host->allocator) == nullptr) {
                NACK_INFO("Error constructing SSEI %u in SEI %u for packet on source %u.", m, unitIndex,
                          host->sourceId);
                ok = false;
                break;
            }
            *hasSsei = ZET_TRUE;
            // The flag is set before parsing, so a record that fails to parse is still destructed
            // by the caller.
            status = ZetH264SeiParseMessage(&rbsp, m, ZET_H264_SEI_SCALABILITY_INFO, ssei);
            if (status != ZET_H264_STATUS_OK) {
                NACK_INFO("Error parsing SSEI %u in SEI %u for packet on source %u: %s (Err #%d)", m, unitIndex,
                          host->sourceId, ZetH264GetErrorString(status), (int)status);
                ok = false;
            }
        } else if (list.payloadTypes[m] == ZET_H264_SEI_LAYERS_NOT_PRESENT) {
            // The last layers-not-present message wins.
            if (*hasLnp)
                ZetH264LayersNotPresentDestruct(lnp);
            ZetH264LayersNotPresentConstruct(lnp, 0, nullptr);
            *hasLnp = ZET_TRUE;
            status = ZetH264SeiParseMessage(&rbsp, m, ZET_H264_SEI_LAYERS_NOT_PRESENT, lnp);
            if (status != ZET_H264_STATUS_OK) {
                NACK_INFO("Error parsing LayersNotPresent SEI %u in SEI %u for packet on source %u: %s (Err #%d)", m,
                          unitIndex, host->sourceId, ZetH264GetErrorString(status), (int)status);
                ok = false;
            }
        }
    }
    // Failures inside the loop leave through here rather than returning, so the RBSP buffer is
    // released on those paths too.
    ZetDataBufferDestruct(&rbsp);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// Returns the PACSI's dependency id, or 0 for a packet that is not tracked; the caller cannot tell
// that 0 from a real id 0.
uint8_t ProcessPacketForTracker(ZetH264SvcTrackerHost *host, uint16_t sequenceNumber, const ZetDataBuffer *payload,
                                ZetBool *duplicate) {
    *duplicate = ZET_FALSE;
    const int seq = sequenceNumber;
    if (ZetH264RtpPacketGetType(payload) != ZET_H264_PACKET_TYPE_STAP_A) {
        NACK_DEBUG("Not tracking SVC packet rtpSeq %d received for source %u: not a STAP-A.", seq, host->sourceId);
        return 0;
    }
    ZetH264SvcPacsi pacsi;
    // Constructed before the walk so that the destruct at the end is valid even when no PACSI
    // turns up.
    ZetH264SvcPacsiConstruct(&pacsi, host->allocator);
    bool hasPacsi = false, seiFailed = false;
    // Both records stay unconstructed until their flag is set and must not be touched before that.
    ZetH264ScalabilityInfo ssei;
    ZetH264LayersNotPresent lnp;
    ZetBool hasSsei = ZET_FALSE, hasLnp = ZET_FALSE, error = ZET_FALSE;
    ZetDataBuffer reader, unit;
    ZetDataBufferConstructCopy(&reader, payload);
    // A failed SEI ends the walk only at the next test, after its unit has been destructed.
    for (uint32_t index = 0; !seiFailed && ZetH264RtpPacketGetNextNalFromStapA(&reader, &unit, &error); ++index) {
        const uint8_t type = unit.data[0] & 0x1F;
        // A PACSI counts only as the first unit. Without its Y bit, tl0PicIdx and idrPicId would
        // be 0 from the construct and not values that were sent, so such a packet is not tracked.
        if (index == 0 && type == kH264SvcTrackerHostPacsiType)
            hasPacsi =
                ZetH264SvcPacsiParseWithNalUnitsFromStart(&pacsi, &unit, host->allocator) != nullptr && pacsi.info.y;
        else if (type == kSeiType)
            seiFailed = !ProcessSeiForTracker(host, &unit, index, &ssei, &hasSsei, &lnp, &hasLnp);
        ZetDataBufferDestruct(&unit);
    }
    ZetDataBufferDestruct(&reader);
    uint8_t dependencyId = 0;
    // The tests run from the most specific failure down, and only the first that applies is
    // logged. An SEI failure comes first because it cuts the walk short before a PACSI or STAP-A
    // verdict is complete.
    if (seiFailed) {
        NACK_DEBUG("Not tracking SVC packet rtpSeq %d received for source %u: error parsing SEI.", seq, host->sourceId);
    } else if (error) {
        NACK_DEBUG("Not tracking SVC packet rtpSeq %d received for source %u: error parsing STAP-A.", seq,
                   host->sourceId);
    } else if (!hasPacsi) {
        NACK_DEBUG("Not tracking SVC packet rtpSeq %d received for source %u: no PACSI (or PACSI without Y bit).", seq,
                   host->sourceId);
    } else {
        const ZetH264SvcPacsiInfo &p = pacsi.info;
        // Taken before tracking, so the id is returned even when the tracker finds the packet
        // inconsistent.
        dependencyId = p.header.dependencyId;
        NACK_DEBUG("Tracking SVC packet rtpSeq %d received for source %u: t %d, d %d, q %d, idr %d, tl0 %d%s%s%s%s%s",
                   seq, host->sourceId, p.header.temporalId, p.header.dependencyId, p.header.qualityId, p.idrPicId,
                   p.tl0PicIdx, p.s ? ", S" : "", p.e ? ", E" : "", p.header.idrFlag ? ", I" : "",
                   hasSsei ? ", SSEI" : "", hasLnp ? ", LNPSEI" : "");
        ZetBool consistent;
        {
            // Covers only the tracker call. Parsing is already done, and the requestIntra below
            // runs after the lock has been released.
            ZetMutexGuard guard(host->lock);
            consistent = ZetH264SvcPacketTrackerTrackPacket(
                &host->tracker, sequenceNumber, &p, hasSsei ? &ssei : nullptr, hasLnp ? &lnp : nullptr, duplicate);
        }
        if (!consistent) {
            NACK_DEBUG("Tracker reported inconsistency while tracking SVC packet rtpSeq %d received for source %u.  "
                       "Requesting Intra.",
                       seq, host->sourceId);
            host->requestIntra(host->context);
        }
    }
    // Released only now because the tracker call was given pointers to these records.
    if (hasSsei)
        ZetH264ScalabilityInfoDestruct(&ssei);
    if (hasLnp)
        ZetH264LayersNotPresentDestruct(&lnp);
    ZetH264SvcPacsiDestruct(&pacsi);
    return dependencyId;
}

void SvcPacketNeeded(ZetH264SvcPacketTracker *tracker, uint16_t sequenceNumber) {
    // The user pointer is the host that ZetH264SvcTrackerHostConstruct handed over.
    auto *host = static_cast<ZetH264SvcTrackerHost *>(tracker->user);
    NACK_DEBUG("SVC tracker indicated RTP packet %u needed for source %u", (unsigned)sequenceNumber, host->sourceId);
    host->sendNack(host->context, sequenceNumber);
}

void SvcPacketNotNeeded(ZetH264SvcPacketTracker *tracker, uint16_t sequenceNumber, uint32_t reason) {
    auto *host = static_cast<ZetH264SvcTrackerHost *>(tracker->user);
    NACK_DEBUG("SVC tracker indicated RTP packet %u not needed for source %u: %s.%s", (unsigned)sequenceNumber,
               host->sourceId, ZetH264SvcPacketTrackerGetReasonText(reason),
               reason == ZET_H264_SVC_PACKET_PURGED ? "  Requesting Intra." : "");
    // A packet that arrived needs no withdrawal: the retransmission is done.
    if (reason != ZET_H264_SVC_PACKET_RECEIVED)
        host->withdrawNack(host->context, sequenceNumber);
    // A purged packet gets both calls, the withdrawal first and then the intra request, as it will
    // no longer be asked for and the stream needs a new starting point.
    if (reason == ZET_H264_SVC_PACKET_PURGED)
        host->requestIntra(host->context);
}

#undef NACK_DEBUG
#undef NACK_INFO
