// The decoder plug-in's instance, table, receive path and decode eligibility.
// The network thread tracks and queues; the dispatcher job and decode jobs do
// everything else under the instance lock. Sequence numbers and timestamps
// compare as signed 16- and 32-bit differences.
#include "plugins/ZetH264SvcDecoderPlugIn.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "Os/ZetLog.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "video/ZetVideoEncoderRecords.h"
#include "video/ZetVideoFrame.h"

namespace {

ZetNamedLogCategory gLog("ZetH264SvcDecoderPlugIn");

#define DEC_DEBUG(...) ZET_LOG_DEBUG(gLog.Get(), __VA_ARGS__)
#define DEC_INFO(...) ZET_LOG_INFO(gLog.Get(), __VA_ARGS__)
#define DEC_WARNING(...) ZET_LOG_WARNING(gLog.Get(), __VA_ARGS__)
#define DEC_ERROR(...) ZET_LOG_ERROR(gLog.Get(), __VA_ARGS__)

// Masking picks a slot correctly as long as the cache size is a power of two. The slot index then
// also runs on without a break when the sequence number wraps from 65535 to 0.
constexpr uint32_t kCacheMask = ZET_SVC_DECODER_CACHE_SIZE - 1;
constexpr uint32_t kClockRate = 90000;
constexpr uint32_t kQueueSize = 256;
constexpr uint32_t kMaxTemporalId = 7;
constexpr int32_t kHugeTimestampJump = 5400000; // 60 s at 90 kHz
constexpr uint32_t kAvcGap = 4;
// How far behind the newest packet a hole may lie and still hold back the next
// frame while the current one is incomplete: a frame's last packet overtaken by
// the next frame's first still completes its frame.
constexpr int32_t kReorderWindow = 4;
constexpr uint32_t kTl0CycleVideo = 450000;         // 5 s
constexpr uint32_t kTl0CycleApplication = 10800000; // 120 s
constexpr uint32_t kMediaTypeApplication = 2;
constexpr uint32_t kCodecClass = 3;

// ---- Module-wide settings.
std::atomic<uint32_t> gMaxPacketAge[4] = {0, 70, 50, 30};
// Milliseconds, indexed by whether the media type is non-zero: 350 for type 0 and 1000 for the
// others. At 90 kHz, 350 ms comes to 31500 timestamp units.
std::atomic<uint32_t> gMaxDisplayLag[2] = {350, 1000};
std::atomic<bool> gClockRateCheck{true};
// In Hertz. The default is twice the nominal 90 kHz, so a stream must run at more than double
// speed before DisplayCurrentFrame starts counting frames against it.
std::atomic<uint32_t> gClockRateLimit{180000};
std::atomic<uint32_t> gClockRateFrames{3};
std::atomic<bool> gMultipleConcealment{false};
// Tested after the tracker has seen the packet, so loss tracking and packet counting go on while
// nothing is queued or decoded.
std::atomic<bool> gBypass{false};

const ZetSvcDecoderStage *BuiltInStage();
// Null stands for the built-in stage, which is defined near the end of the file. Stage() resolves
// it on each use, so a replacement takes effect from the next packet on.
std::atomic<const ZetSvcDecoderStage *> gStage{nullptr};
const ZetSvcDecoderStage *Stage() {
    const ZetSvcDecoderStage *stage = gStage.load(std::memory_order_acquire);
    return stage != nullptr ? stage : BuiltInStage();
}

std::atomic<uint32_t> gModuleCount{0};

// The subtraction wraps in 16 bits before the sign is read, so 2 minus 65535 gives 3, not -65533.
// Two numbers exactly 32768 apart give -32768 both ways, so each counts as older than the other.
// Comparisons mean something only for numbers less than half the range apart.
int16_t SeqDiff(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }
bool SeqOlder(uint16_t a, uint16_t b) { return SeqDiff(a, b) < 0; }
int32_t TsDiff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }
unsigned long Ul(uint32_t v) { return (unsigned long)v; }

// Maps a number to its slot and says nothing about what is in it. The slot may be empty or belong
// to a number a whole cache cycle away, so callers test Holds before they rely on the content.
ZetSvcDecoderCacheEntry *Slot(ZetSvcDecoder *d, uint16_t seq) { return &d->cache[seq & kCacheMask]; }
bool Holds(const ZetSvcDecoderCacheEntry *e, uint16_t seq) { return e->valid && e->sequenceNumber == seq; }
// A packet without layer information keeps temporal id 0 from the zeroed probe in
// ValidateAndCache, so it counts as TL0 here and its loss is treated as seriously.
bool IsTl0(const ZetSvcDecoderCacheEntry *e) { return e->temporalId == 0; }

// The message tag: dependency id letter, then 'I' or the temporal id.
struct Tag {
    char d, t;
};
// From 3 upwards the letters simply continue the series: 3 gives 'U', since 'R' plus 3 follows on
// from 'T' for 2.
Tag TagOf(const ZetSvcDecoderCacheEntry *e) {
    char d;
    switch (e->dependencyId) {
    case 0: d = 'L'; break;
    case 1: d = 'S'; break;
    case 2: d = 'T'; break;
    case 255: d = '*'; break;
    default: d = (char)('R' + e->dependencyId); break;
    }
    return {d, e->isIntra ? 'I' : (char)('0' + (e->temporalId % 10))};
}
#define TAG(e) TagOf(e).d, TagOf(e).t

// Puts an empty buffer in place of the old one, so the entry can be released or destructed again
// later. The valid flag and sequence number stay as they are: the slot still answers for its
// packet, and the zero length tells TrySlot that there is nothing left to decode.
void ReleaseData(ZetSvcDecoderCacheEntry *e) {
    ZetDataBufferDestruct(&e->data);
    ZetDataBufferConstructWithCapacity(&e->data, 0, nullptr);
}

// Spatial-layer index of the packet at its temporal level; -1 when unknown.
int32_t LayerIndex(const ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *e) {
    // With no layer information read yet the level count is 0, so any packet ends here and gets
    // -1. Otherwise the index is the position in the order in which UpdateLayerInfo listed the
    // layers of that temporal level.
    if (e->temporalId >= d->temporalLevelCount)
        return -1;
    for (uint32_t i = 0; i < d->layerCount[e->temporalId]; ++i)
        if (d->layers[e->temporalId][i].dependencyId == e->dependencyId &&
            d->layers[e->temporalId][i].qualityId == e->qualityId)
            return (int32_t)i;
    return -1;
}

char NeededChar(uint32_t needed) { return needed >= ZET_SVC_DECODER_NEED_INTRA ? 'I' : (char)('0' + needed); }

// ---- Jobs.

// The guard holding the instance lock on this thread, so that the decode can run without it.
thread_local ZetMutexGuard *tHolder = nullptr;
// Publishes a guard for the length of a scope and puts the earlier one back at the end. It has to
// be declared after the guard it points to: destruction runs in reverse order, so the pointer is
// withdrawn before the guard itself goes.
struct Holding {
    ZetMutexGuard *previous;
    explicit Holding(ZetMutexGuard *guard) : previous(tHolder) { tHolder = guard; }
    ~Holding() { tHolder = previous; }
};

} // namespace

// One received packet on its way from the network thread to a dispatcher job. It owns its copies
// of header and payload until FreeReceived destroys them. The link is read and written under the
// instance lock.
struct ZetSvcDecoderReceivedPacket {
    ZetSvcDecoder *decoder;
    ZetRtpHeader header;
    ZetMediaPayload payload;
    int64_t receiveTime;
    bool isIntra;
    ZetSvcDecoderReceivedPacket *next; // the one received after it, while queued
};

namespace {

using ReceivedPacketInfo = ZetSvcDecoderReceivedPacket;

// Under the instance lock.
void QueueReceived(ZetSvcDecoder *d, ReceivedPacketInfo *job) {
    job->next = nullptr;
    // Head and tail are either both null or both set. Appending to an empty queue therefore has to
    // set the head as well.
    if (d->receivedTail != nullptr)
        d->receivedTail->next = job;
    else
        d->receivedHead = job;
    d->receivedTail = job;
}
// Returns null on an empty queue. Taking the last packet also clears the tail, since QueueReceived
// would otherwise append behind a packet that has already been freed.
ReceivedPacketInfo *TakeOldestReceived(ZetSvcDecoder *d) {
    ReceivedPacketInfo *job = d->receivedHead;
    if (job != nullptr && (d->receivedHead = job->next) == nullptr)
        d->receivedTail = nullptr;
    return job;
}
// A job that could not be queued costs the newest packet its place: with one
// receiving thread that is the packet itself, never one a running job took.
ReceivedPacketInfo *TakeNewestReceived(ZetSvcDecoder *d) {
    ReceivedPacketInfo *job = d->receivedTail, *previous = nullptr;
    // The list is linked in one direction, so the packet before the tail has to be found by
    // walking. With a single packet queued the walk ends at once, previous stays null and the head
    // is cleared instead.
    for (ReceivedPacketInfo *q = d->receivedHead; q != job; q = q->next)
        previous = q;
    (previous != nullptr ? previous->next : d->receivedHead) = nullptr;
    d->receivedTail = previous;
    return job;
}

// Names its packet by sequence number rather than by slot pointer. The slot may be given to
// another packet while the job waits in the pool, and DecodeJobRun detects that by checking the
// number again.
struct DecodeJob {
    ZetSvcDecoder *decoder;
    uint16_t sequenceNumber;
    bool late, idrStart;
    uint16_t lastSequenceNumber;
    ZetSizeT size;
};

std::atomic<ZetSvcDecoderReceiverStateFunction> gReceiverState{ZetDecoderPlugInGetReceiverState};

// Null means that the host offers no pool. Packets are then handled on the instance's own single
// dispatcher thread, and decodes run directly inside the scan.
ZetThreadPool *SharedPool(ZetSvcDecoder *d) {
    return static_cast<ZetThreadPool *>(gReceiverState.load(std::memory_order_acquire)(&d->base));
}

// Under the lock: the last job or task of a destruction lets it go on.
void SignalIdleIfDone(ZetSvcDecoder *d) {
    // Callers lower their counter first and then come here, still holding the lock. Outside a
    // destruction nothing is released, so the semaphore stays at zero and the wait in
    // ZetSvcDecoderDestruct really blocks until the work has drained.
    if (d->destructing && d->pendingJobs == 0 && d->decodeTasks == 0)
        ZetSemaphoreRelease(&d->idle);
}

// Reads the allocator through the instance, so it has to run while the instance still exists. That
// is why ProcessReceivedPacket calls it before lowering pendingJobs.
void FreeReceived(ReceivedPacketInfo *job) {
    ZetAllocator *allocator = job->decoder->allocator;
    ZetMediaPayloadDestruct(&job->payload);
    ZetRtpHeaderDestruct(&job->header);
    ZetAllocatorDeallocate(allocator, job, sizeof *job);
}

// ---- Validation.

bool ClassifyAndValidateSvcPayload(ZetSvcDecoder *d, const ZetDataBuffer *p, uint16_t seq, uint32_t ts,
                                   ZetSvcDecoderCacheEntry *out) {
    const int s = seq;
    const unsigned long t = Ul(ts);
    // The packet type is read from the first payload byte, so an empty payload has to be turned
    // away before the type is asked for.
    if (p->length == 0) {
        DEC_INFO("Discarding RTP packet seq=%d ts=%lu from source %u: packet has zero-length payload.", s, t,
                 d->sourceId);
        return false;
    }
    const ZetH264PacketType type = ZetH264RtpPacketGetType(p);
    out->packetType = type;
    switch (type) {
    case ZET_H264_PACKET_TYPE_SINGLE_VCL:
    case ZET_H264_PACKET_TYPE_SINGLE_NON_VCL:
        return true;
    case ZET_H264_PACKET_TYPE_FU_A: {
        ZetDataBuffer body;
        ZetBool start = ZET_FALSE, end = ZET_FALSE;
        uint8_t nalHeader = 0;
        if (!ZetH264RtpPacketParseFuA(p, &body, &start, &end, &nalHeader)) {
            DEC_INFO("Discarding FU-A RTP packet seq=%d ts=%lu from source %u: did not parse.", s, t, d->sourceId);
            return false;
        }
        // Only the two flags and the inner header are wanted here. The fragment's bytes are taken
        // from the raw cached packet later, when DefragmentAndDecode joins the unit.
        ZetDataBufferDestruct(&body);
        // A unit that fits into one packet must not be sent as a fragment, so RFC 6184 forbids
        // both flags together.
        if (start && end) {
            DEC_INFO("Discarding FU-A packet seq=%d ts=%lu from source %u: had both start and end set.", s, t,
                     d->sourceId);
            return false;
        }
        // The low five bits are the NAL unit type: 0x65 gives 5. Types 1 to 23 are single units
        // that may be fragmented. Type 0 and the aggregation and fragmentation types from 24 up
        // cannot be the content of a fragment.
        const uint8_t inner = nalHeader & 0x1F;
        if (inner < 1 || inner > 23) {
            DEC_INFO("Discarding FU-A RTP packet seq=%d ts=%lu from source %u: packet is fragmentation of unsupported "
                     "SVC packet type %d (nalHeader=0x%x).",
                     s, t, d->sourceId, inner, nalHeader);
            return false;
        }
        out->fuStart = start ? 1 : 0;
        out->fuEnd = end ? 1 : 0;
        return true;
    }
    case ZET_H264_PACKET_TYPE_STAP_A: {
        ZetDataBuffer reader, unit;
        ZetDataBufferConstructCopy(&reader, p);
        ZetBool error = ZET_FALSE;
        bool ok = true;
        // The loop ends at the last unit, on a parse error, or when a unit is refused. The first
        // two look alike from the loop's side, so the error flag is examined afterwards. Each unit
        // fetched is destructed in the same pass, including one that was refused.
        for (long index = 0; ok && ZetH264RtpPacketGetNextNalFromStapA(&reader, &unit, &error); ++index) {
            const ZetH264PacketType unitType = ZetH264RtpPacketGetType(&unit);
            // A PACSI unit is accepted in first place only. Further back it falls into the type
            // test below and the whole packet is refused. One whose y flag is not set passes but
            // leaves hasPacsi at 0, so the packet is later treated as having no TL0 index.
            if (index == 0 && unitType == ZET_H264_PACKET_TYPE_PACSI) {
                ZetH264SvcPacsiInfo pacsi;
                if (ZetH264SvcPacsiParseFromStart(&pacsi, &unit) == nullptr) {
                    DEC_INFO("Discarding STAP-A RTP packet seq=%d ts=%lu from source %u: PACSI in NAL 0 did not "
                             "parse.",
                             s, t, d->sourceId);
                    ok = false;
                } else if (pacsi.y) {
                    out->hasPacsi = 1;
                    out->pacsiStart = pacsi.s;
                    out->pacsiEnd = pacsi.e;
                    out->idrPicId = pacsi.idrPicId;
                    out->tl0PicIdx = pacsi.tl0PicIdx;
                }
            } else if (unitType != ZET_H264_PACKET_TYPE_SINGLE_VCL && unitType != ZET_H264_PACKET_TYPE_SINGLE_NON_VCL) {
                DEC_INFO("Discarding STAP-A RTP packet seq=%d ts=%lu from source %u: NAL %ld is unsupported SVC "
                         "packet type %d (nal[0]=0x%x).",
                         s, t, d->sourceId, index, (int)unitType, unit.data[0]);
                ok = false;
            }
            ZetDataBufferDestruct(&unit);
        }
        ZetDataBufferDestruct(&reader);
        if (ok && error) {
            DEC_INFO("Discarding STAP-A RTP packet seq=%d ts=%lu from source %u: did not parse.", s, t, d->sourceId);
            ok = false;
        }
        return ok;
    }
    default:
        DEC_INFO("Discarding RTP packet seq=%d ts=%lu from source %u: packet has unsupported SVC packet type %s (%d) "
                 "(payload[0]=0x%x).",
                 s, t, d->sourceId, ZetH264PacketTypeGetName(type), (int)type, p->data[0]);
        return false;
    }
}

// Releases what a slot still holds before it takes another packet.
void CheckAndPurgeCacheEntry(ZetSvcDecoder *d, ZetSvcDecoderCacheEntry *e, uint16_t current) {
    if (e->data.length != 0) {
        if (e->valid)
            DEC_DEBUG("Cache entry has not been purged after cache cycled: source %u, old %c%c packet with RTP seq %d, "
                      "current RTP seq %d",
                      d->sourceId, TAG(e), e->sequenceNumber, current);
        else
            DEC_ERROR("Invalid cache entry has data!  (current RTP seq %d for source %u)", current, d->sourceId);
        ReleaseData(e);
    }
    // Cleared even when the payload was already gone. A decoded packet keeps its slot valid so
    // that repeats are recognised, and that claim has to end when the slot passes to another
    // number.
    e->valid = 0;
    e->dispatched = 0;
}

// Decides whether the number still fits the window of cached numbers and moves the window forward,
// before the packet is stored. A false result means the packet is too old. The first packet after
// a start or a reset skips the comparisons and simply defines the window.
bool UpdateCachePosition(ZetSvcDecoder *d, uint16_t seq, uint32_t ts, bool isIntra) {
    if (d->cacheValid) {
        const int32_t jump = TsDiff(ts, d->latestTimestamp);
        if (jump > kHugeTimestampJump || jump < -kHugeTimestampJump) {
            DEC_WARNING("Huge timestamp jump for source %u: RTP seq %d has timestamp %lu, latest received timestamp "
                        "is %lu.  Resetting decoder%s.",
                        d->sourceId, seq, Ul(ts), Ul(d->latestTimestamp), isIntra ? "" : " and requesting Intra");
            // The built-in reset clears cacheValid, so the second test of it below fails and this
            // packet opens a fresh window instead of being measured against the old position. An
            // Intra packet can restart decoding by itself, so only other packets need to ask for
            // one.
            Stage()->reset(d);
            if (!isIntra)
                ZetSvcDecoderRequestIntra(d);
        }
    }
    if (d->cacheValid) {
        const int16_t ahead = SeqDiff(seq, d->latestSeq);
        // A number a full cache size behind the newest one maps to the newest one's slot, so the
        // cache has no place for it.
        if (ahead <= -(int32_t)ZET_SVC_DECODER_CACHE_SIZE) {
            DEC_INFO("Discarding RTP packet seq=%d ts=%lu from source %u: sequence number is too old for receive "
                     "cache (latest seq=%d, cache size=%lu).",
                     seq, Ul(ts), d->sourceId, d->latestSeq, (unsigned long)ZET_SVC_DECODER_CACHE_SIZE);
            return false;
        }
        // Only one cycle of slots lies between; a larger gap touches each slot once.
        const uint32_t gap = ahead > 1 ? (uint32_t)ahead - 1 : 0;
        // The numbers skipped between the newest packet and this one become holes, and what their
        // slots held from the previous cycle is released. With 100 as the newest and 104 arriving,
        // the gap is 3 and the slots of 103, 102 and 101 are purged.
        const uint32_t purge = gap < ZET_SVC_DECODER_CACHE_SIZE ? gap : ZET_SVC_DECODER_CACHE_SIZE;
        for (uint32_t i = 1; i <= purge; ++i)
            CheckAndPurgeCacheEntry(d, Slot(d, (uint16_t)(seq - i)), seq);
    }
    // An Intra start that has fallen out of the cache can no longer be scanned from. Left in
    // place, it would also seem to lie in the future once the difference passed 32767.
    if (d->intraStartValid && SeqDiff(seq, d->intraStartSeq) >= (int32_t)ZET_SVC_DECODER_CACHE_SIZE)
        d->intraStartValid = 0;
    // Both positions move forward only, so a reordered packet does not pull back the end of the
    // scan or the reference for display lag. They advance independently of each other.
    if (!d->cacheValid || SeqOlder(d->latestSeq, seq))
        d->latestSeq = seq;
    if (!d->cacheValid || TsDiff(ts, d->latestTimestamp) > 0)
        d->latestTimestamp = ts;
    d->cacheValid = 1;
    return true;
}

void LogReceivedPacket(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *e) {
    char ids[48] = "";
    if (e->hasPacsi)
        snprintf(ids, sizeof ids, "idr=%u tl0=%u ", e->idrPicId, e->tl0PicIdx);
    const char *flags = e->pacsiStart && e->pacsiEnd ? "(S, E) " : e->pacsiStart ? "(S) " : e->pacsiEnd ? "(E) " : "";
    const bool fu = e->packetType == ZET_H264_PACKET_TYPE_FU_A;
    DEC_DEBUG("Received %c%c RTP packet seq=%d %s%sts=%lu length=%lu from source %u: %s%s.", TAG(e), e->sequenceNumber,
              flags, ids, Ul(e->timestamp), (unsigned long)e->data.length, d->sourceId,
              ZetH264PacketTypeGetName((ZetH264PacketType)e->packetType),
              fu && e->fuStart ? " (start)" : fu && e->fuEnd ? " (end)" : "");
}

// Builds the entry in a local probe, runs the checks on that, and copies it into the slot after
// they have passed. Returns null both for a repeat and for a refused packet; the caller scans the
// cache in either case. Layer information is read first because the later checks and the log tags
// depend on it.
ZetSvcDecoderCacheEntry *ValidateAndCache(ZetSvcDecoder *d, ReceivedPacketInfo *job, const ZetDataBuffer *p) {
    const uint16_t seq = job->header.sequenceNumber;
    const uint32_t ts = job->header.timestamp;
    ZetSvcDecoderCacheEntry probe{};
    probe.idrPicId = 0xFFFF;
    probe.tl0PicIdx = 255;
    // The flag was set by ZetSvcDecoderProcessPacket and also covers packets carrying a parameter
    // set, so "Intra" in the checks below is wider than Intra slices.
    probe.isIntra = job->isIntra ? 1 : 0;
    probe.sequenceNumber = seq;
    probe.timestamp = ts;
    probe.receiveTime = job->receiveTime;
    uint8_t t = 0, dd = 0, q = 0;
    if (ZetH264SvcRtpPacketGetLayerInfo(p, &t, &dd, &q)) {
        probe.hasLayerInfo = 1;
        probe.temporalId = t;
        probe.dependencyId = dd;
        probe.qualityId = q;
    } else {
        DEC_INFO("RTP packet seq=%d ts=%lu from source %u: no layer information, assuming L0.", seq, Ul(ts),
                 d->sourceId);
    }
    bool failed = false, retransmission = false;
    if (probe.isIntra && probe.temporalId != 0) {
        DEC_INFO("Discarding RTP packet seq=%d ts=%lu from source %u: Intra packet temporal level %d != 0", seq, Ul(ts),
                 d->sourceId, probe.temporalId);
        failed = true;
    } else if (probe.temporalId > kMaxTemporalId) {
        DEC_INFO("Discarding RTP packet seq=%d ts=%lu from source %u: packet temporal level %d too big (max %d)", seq,
                 Ul(ts), d->sourceId, probe.temporalId, (int)kMaxTemporalId);
        failed = true;
    } else if (!ClassifyAndValidateSvcPayload(d, p, seq, ts, &probe)) {
        failed = true;
    } else if (Holds(Slot(d, seq), seq)) {
        DEC_DEBUG("Received retransmission of RTP seq %d from source %u; ignoring.", seq, d->sourceId);
        retransmission = true;
    } else {
        CheckAndPurgeCacheEntry(d, Slot(d, seq), seq);
        failed = !UpdateCachePosition(d, seq, ts, probe.isIntra);
    }
    if (retransmission)
        return nullptr;
    if (failed) {
        // Frames of every temporal level build on level 0, so losing one of its packets is
        // answered with an Intra request. A refused packet of a higher level is given up without
        // one.
        if (probe.temporalId == 0) {
            DEC_INFO("Discarded %c0 packet %d from source %u due to validation failure: requesting Intra.",
                     TagOf(&probe).d, seq, d->sourceId);
            ZetSvcDecoderRequestIntra(d);
        }
        return nullptr;
    }
    ZetSvcDecoderCacheEntry *e = Slot(d, seq);
    // The order matters. The slot's old buffer is destructed first because the assignment
    // overwrites it with the probe's blank one, and the copy of the payload is constructed last
    // for the same reason.
    ZetDataBufferDestruct(&e->data);
    *e = probe;
    ZetDataBufferConstructCopy(&e->data, p);
    e->valid = 1;
    e->dispatched = 0;
    if (e->isIntra) {
        if (!e->hasPacsi) {
            // Without PACSI flags nothing marks the first packet of an Intra frame, so the
            // earliest number seen for it is used. With 50 stored, packet 49 with the same
            // timestamp moves the start to 49 and 51 leaves it alone. For another frame, or once
            // the marked packet has left its slot, the start moves forward only.
            if (!d->intraStartValid) {
                d->intraStartValid = 1;
                d->intraStartSeq = seq;
            } else {
                const ZetSvcDecoderCacheEntry *marked = Slot(d, d->intraStartSeq);
                const bool sameFrame = Holds(marked, d->intraStartSeq) && marked->timestamp == ts;
                if (sameFrame ? SeqOlder(seq, d->intraStartSeq) : SeqOlder(d->intraStartSeq, seq))
                    d->intraStartSeq = seq;
            }
        } else if (e->dependencyId == 0 && e->qualityId == 0 && e->pacsiStart) {
            // With PACSI data the start flag of the base layer marks the first packet directly, so
            // no comparison within the frame is needed and the start only moves to a newer frame.
            if (!d->intraStartValid || SeqOlder(d->intraStartSeq, seq)) {
                d->intraStartValid = 1;
                d->intraStartSeq = seq;
            }
            // A late TL0 packet from before this Intra start need not be revisited, since decoding
            // can begin afresh from here.
            if (d->lateValid && SeqOlder(d->lateSeq, seq))
                d->lateValid = 0;
        }
    }
    LogReceivedPacket(d, e);
    return e;
}

// ---- Fragments.

bool FragmentMatch(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *ref, const ZetSvcDecoderCacheEntry *c,
                   const char *name) {
    if (c->packetType != ZET_H264_PACKET_TYPE_FU_A) {
        DEC_WARNING("Found packet seq=%d ts=%lu from source %u with non-fragment type %s when searching for "
                    "fragmentation unit %s for seq=%d.",
                    c->sequenceNumber, Ul(c->timestamp), d->sourceId,
                    ZetH264PacketTypeGetName((ZetH264PacketType)c->packetType), name, ref->sequenceNumber);
        return false;
    }
    // Layer ids are compared only if both packets carry them. A packet without them reports zeros,
    // which would look like a mismatch with any layer but the lowest.
    const bool layersKnown = ref->hasLayerInfo && c->hasLayerInfo;
    if (c->isIntra != ref->isIntra || c->timestamp != ref->timestamp ||
        (layersKnown && (c->temporalId != ref->temporalId || c->dependencyId != ref->dependencyId ||
                         c->qualityId != ref->qualityId))) {
        DEC_WARNING("Found %c%c packet seq=%d ts=%lu not matching %c%c packet seq=%d ts=%lu from source %u when "
                    "searching for fragmentation unit %s.",
                    TAG(c), c->sequenceNumber, Ul(c->timestamp), TAG(ref), ref->sequenceNumber, Ul(ref->timestamp),
                    d->sourceId, name);
        return false;
    }
    // The slot still answers for the number but its payload was released, for instance because the
    // packet was decoded or had grown too old. A unit cannot be put together from it any more.
    if (c->data.length == 0) {
        DEC_INFO("Found %c%c packet seq=%d ts=%lu from source %u with no cached data when searching for "
                 "fragmentation unit %s for seq=%d.",
                 TAG(c), c->sequenceNumber, Ul(c->timestamp), d->sourceId, name, ref->sequenceNumber);
        return false;
    }
    return true;
}

// NotFound means that the walk met a hole which a later packet may still fill, so the fragment is
// kept. Error means that a neighbour contradicts the fragment or lies outside the cache, so
// waiting would not help.
enum class Search { Found, NotFound, Error };

// Walks back from the packet itself until a fragment with the start flag turns up. The output is
// written on Found only. The distance check against the newest number ends the walk even if no
// start and no hole is met, and the 16-bit counter carries it across a wrap to 65535.
Search FindFirstFragment(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *e, uint16_t *start) {
    for (uint16_t seq = e->sequenceNumber;; --seq) {
        if (SeqDiff(d->latestSeq, seq) >= (int32_t)ZET_SVC_DECODER_CACHE_SIZE) {
            DEC_INFO("Packet seq=%d from source %u is too old for receive cache (latest seq=%d, cache size=%lu) when "
                     "searching for fragementation unit start before seq=%d.",
                     seq, d->sourceId, d->latestSeq, (unsigned long)ZET_SVC_DECODER_CACHE_SIZE, e->sequenceNumber);
            return Search::Error;
        }
        const ZetSvcDecoderCacheEntry *c = Slot(d, seq);
        if (!Holds(c, seq))
            return Search::NotFound;
        if (!FragmentMatch(d, e, c, "start"))
            return Search::Error;
        if (c->fuStart) {
            *start = seq;
            return Search::Found;
        }
    }
}

// Decides whether the unit beginning at this packet is complete and gives its last number and
// joined size. Packets that are not fragments pass with size 0. A fragment without the start flag
// fails, because a unit is dispatched through its first fragment and the scan passes over the
// rest.
bool CheckFragmentation(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *e, uint16_t *last, ZetSizeT *size) {
    if (e->packetType != ZET_H264_PACKET_TYPE_FU_A) {
        *last = e->sequenceNumber;
        *size = 0;
        return true;
    }
    if (!e->fuStart)
        return false;
    // The two leading bytes of each fragment are replaced by a single NAL header for the whole
    // unit. Fragments of 1202, 1202 and 502 bytes make 1 + 1200 + 1200 + 500 = 2901.
    // DefragmentAndDecode allocates exactly this much and counts in the same way.
    ZetSizeT total = 1;
    for (uint16_t seq = e->sequenceNumber;; ++seq) {
        const ZetSvcDecoderCacheEntry *c = Slot(d, seq);
        if (seq != e->sequenceNumber) {
            // Reaching a hole or the end of what has arrived is the normal case while a unit is
            // still coming in, so it is logged for debugging and nothing is requested.
            if (SeqOlder(d->latestSeq, seq) || !Holds(c, seq)) {
                DEC_DEBUG("Didn't find last fragment of %c%c slice ts=%lu from source %u after seq %d: ignoring",
                          TAG(e), Ul(e->timestamp), d->sourceId, e->sequenceNumber);
                return false;
            }
            if (!FragmentMatch(d, e, c, "end")) {
                const bool tl0 = IsTl0(e);
                DEC_INFO("Error searching for last fragment of %c%c slice ts=%lu from source %u after seq %d: %s.",
                         TAG(e), Ul(e->timestamp), d->sourceId, e->sequenceNumber,
                         tl0 ? "requesting Intra" : "ignoring");
                if (tl0)
                    ZetSvcDecoderRequestIntra(d);
                return false;
            }
        }
        total += c->data.length - 2;
        if (c->fuEnd) {
            *last = seq;
            *size = total;
            return true;
        }
    }
}

// ---- Eligibility.

#define NOT_DECODING_HEAD "Not decoding %c%c packet seq %d ts %lu length %lu from source %u: "
#define NOT_DECODING_ARGS(e)                                                                                           \
    TAG(e), (e)->sequenceNumber, Ul((e)->timestamp), (unsigned long)(e)->data.length, d->sourceId

bool InFlightFrameAndLayer(const ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *e) {
    return e->timestamp == d->inFlightTimestamp && e->dependencyId == d->inFlightDependencyId &&
           e->qualityId == d->inFlightQualityId;
}

// Takes the place of the usual checks while decodes are running. The only packets let through are
// those of the frame and layer already being decoded, because the state the other checks compare
// with is still changing. Refused packets stay cached and are scanned again after the last decode
// has finished.
bool CheckCurrentDecode(ZetSvcDecoder *d, ZetSvcDecoderCacheEntry *e, bool *late) {
    const bool assemblingInFlight = d->frameInProgress && d->currentTimestamp == d->inFlightTimestamp;
    *late = IsTl0(e) && e->timestamp == d->tl0Timestamp &&
            !(assemblingInFlight && e->timestamp == d->currentTimestamp) && d->temporalLevelCount > 0 &&
            LayerIndex(d, e) >= d->tl0LayersComplete;
    // Nothing joins the first packet of an IDR frame. Its decode has to end first, even for
    // packets of the same frame and layer.
    if (InFlightFrameAndLayer(d, e) && !d->idrStartInFlight)
        return true;
    // Remembers the oldest late packet turned away. By the time it may be decoded, the scan's
    // normal start can lie beyond it, so ProcessCachedPackets goes back to this number.
    if (*late && (!d->lateValid || SeqOlder(e->sequenceNumber, d->lateSeq))) {
        d->lateValid = 1;
        d->lateSeq = e->sequenceNumber;
    }
    DEC_DEBUG("Not decoding %s%c%c packet seq %d ts %lu length %lu from source %u: %lu decode tasks active of frame "
              "with ts %lu d=%u q=%u%s.",
              *late ? "late " : "", NOT_DECODING_ARGS(e), Ul(d->decodeTasks), Ul(d->inFlightTimestamp),
              d->inFlightDependencyId, d->inFlightQualityId, d->idrStartInFlight ? " (IDR start)" : "");
    return false;
}

// Checks that the TL0 frame a packet builds on is the one last decoded. It is asked for packets
// with PACSI data only, and it judges only those in the first layer of level 0, since higher
// layers are tied to their frame by CheckDQLayer. Without a stored state, or for an Intra packet,
// there is nothing to compare.
bool CheckTl0Index(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *e) {
    if (e->isIntra)
        return true;
    const bool baseOfTl0 = d->temporalLevelCount > 0 && d->layerCount[0] > 0 &&
                           d->layers[0][0].dependencyId == e->dependencyId &&
                           d->layers[0][0].qualityId == e->qualityId;
    if (!baseOfTl0)
        return true;
    if (d->targetLayers <= 0) {
        DEC_DEBUG("Not checking TL0 index of %c%c packet seq %d ts %lu length %lu from source %u: packet is SLyr %d "
                  "(%c) when only %d target layers (%d active layers).",
                  NOT_DECODING_ARGS(e), 0, TagOf(e).d, d->targetLayers, d->activeLayers);
        return true;
    }
    const ZetSvcDecoderLayerState &state = d->tl0State[0];
    if (!state.valid)
        return true;
    // The index is counted within one IDR picture's sequence, so equal or neighbouring index
    // values say nothing when the IDR ids differ.
    if (e->idrPicId != state.idrPicId) {
        DEC_DEBUG(NOT_DECODING_HEAD "packet has IDR Pic Id %d when latest %c IDR Pic Id index is %d.",
                  NOT_DECODING_ARGS(e), e->idrPicId, TagOf(e).d, state.idrPicId);
        return false;
    }
    // The same index has two good readings. A packet of a higher level refers to the last TL0
    // frame, which must then have its base layer. A TL0 packet belongs to that very frame, which
    // its timestamp has to confirm. An equal index with a different timestamp fits neither, so a
    // new Intra is requested.
    if (e->tl0PicIdx == state.tl0PicIdx) {
        if (!IsTl0(e)) {
            if (d->tl0LayersComplete > 0)
                return true;
            DEC_DEBUG(NOT_DECODING_HEAD "previous TL0 frame (index %d) has not completed its base layer.",
                      NOT_DECODING_ARGS(e), state.tl0PicIdx);
            return false;
        }
        if (e->timestamp == d->tl0Timestamp)
            return true;
        DEC_INFO(NOT_DECODING_HEAD "Packet TL0 index %d == current TL0 index, but current TL0 frame timestamp is %lu.  "
                                   "Requesting Intra.",
                 NOT_DECODING_ARGS(e), e->tl0PicIdx, Ul(d->tl0Timestamp));
        ZetSvcDecoderRequestIntra(d);
        return false;
    }
    // The sum is cut back to 8 bits because the index wraps: after 255 the next one is 0. Without
    // the cast the comparison would be with 256 and fail once per cycle.
    if (e->tl0PicIdx == (uint8_t)(state.tl0PicIdx + 1) && IsTl0(e)) {
        // Decides how complete the previous TL0 frame has to be before the next may build on it.
        // Normally all target layers must be there. With multiple concealment the base layer is
        // enough, provided that all target layers are active.
        if (gMultipleConcealment.load(std::memory_order_relaxed)) {
            if (d->tl0LayersComplete <= 0) {
                DEC_DEBUG(NOT_DECODING_HEAD "previous TL0 frame (index %d) has not completed its base layer "
                                            "(multiple concealment is enabled).",
                          NOT_DECODING_ARGS(e), state.tl0PicIdx);
                return false;
            }
            if (d->activeLayers < d->targetLayers) {
                DEC_DEBUG(NOT_DECODING_HEAD "only %d layers active (of %d target) (multiple concealment is enabled).",
                          NOT_DECODING_ARGS(e), d->activeLayers, d->targetLayers);
                return false;
            }
        } else if (d->tl0LayersComplete < d->targetLayers) {
            DEC_DEBUG(NOT_DECODING_HEAD "previous TL0 frame (index %d) has completed only %d layers (of target %d).",
                      NOT_DECODING_ARGS(e), state.tl0PicIdx, d->tl0LayersComplete, d->targetLayers);
            return false;
        }
        const bool application = d->mediaType == kMediaTypeApplication;
        const uint32_t threshold = application ? kTl0CycleApplication : kTl0CycleVideo;
        // An index one higher can also be a whole cycle of 256 frames further on. A large time
        // distance hints at that, but it is only logged and the packet is still let through.
        if (TsDiff(e->timestamp, d->tl0Timestamp) > (int32_t)threshold)
            DEC_WARNING("TL0 sequence cycle?  Previous TL0 frame (index %d) for source %u is %lu samples older (%lu vs. "
                        "%lu) than %c%c packet %d (index %d), threshold for %s is %lu samples",
                        state.tl0PicIdx, d->sourceId, Ul(e->timestamp - d->tl0Timestamp), Ul(d->tl0Timestamp),
                        Ul(e->timestamp), TAG(e), e->sequenceNumber, e->tl0PicIdx,
                        application ? "application" : "video", Ul(threshold));
        return true;
    }
    DEC_DEBUG(NOT_DECODING_HEAD "packet has TL0 index %d when latest %c TL0 index is %d.", NOT_DECODING_ARGS(e),
              e->tl0PicIdx, TagOf(e).d, state.tl0PicIdx);
    return false;
}

bool InCurrentFrame(const ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *e) {
    return d->frameInProgress && e->timestamp == d->currentTimestamp;
}

// Age counts only against packets above level 0, which other frames can do without. Intra packets,
// TL0 packets and packets without layer information pass at any age, and so does the rest of a
// frame that already has a complete layer.
bool CheckPacketAge(ZetSvcDecoder *d, ZetSvcDecoderCacheEntry *e) {
    if (e->isIntra || !e->hasLayerInfo || e->temporalId == 0)
        return true;
    if (InCurrentFrame(d, e) && d->currentLayersComplete > 0)
        return true;
    // Zero switches the limit off. That is also the answer for levels above 3, which have no
    // setting of their own.
    const uint32_t limit = ZetSvcDecoderGetMaxPacketAge(e->temporalId);
    if (limit == 0)
        return true;
    const int64_t age = ZetTimeGetCurrentMonotonicTime() - e->receiveTime;
    if (age <= (int64_t)limit * 1000000)
        return true;
    DEC_INFO(NOT_DECODING_HEAD "too long since received (%ld ms).", NOT_DECODING_ARGS(e), (long)(age / 1000000));
    // The payload is given up at once, as the packet can only get older. Packets of the frame
    // being assembled keep theirs.
    if (!InCurrentFrame(d, e))
        ReleaseData(e);
    return false;
}

// After a failed decode, holds back packets until one arrives that can be decoded without the
// damaged frame. If a level 2 frame failed, level 1 is needed: packets of level 0 and 1 pass,
// while those of level 2 are dropped. HandleDecodeSuccess lifts the restriction.
bool CheckTLayer(ZetSvcDecoder *d, ZetSvcDecoderCacheEntry *e) {
    const uint32_t needed = d->neededTemporalLayer;
    if (needed == ZET_SVC_DECODER_NEED_ANY || (needed == ZET_SVC_DECODER_NEED_INTRA && e->isIntra) ||
        (needed < ZET_SVC_DECODER_NEED_INTRA && e->temporalId <= needed))
        return true;
    // Packets above level 0 lose their payload here. Level 0 packets keep it, so a later scan can
    // still use them once what they wait for has been decoded.
    const bool discard = e->temporalId > 0;
    const bool askIntra = !e->hasPacsi && !e->isIntra && !d->anythingDecoded;
    DEC_DEBUG(NOT_DECODING_HEAD "tLayer %c is needed.  %s%s.", NOT_DECODING_ARGS(e), NeededChar(needed),
              discard ? "Discarding" : "Preserving in buffer", askIntra ? " and requesting Intra" : "");
    if (discard)
        ReleaseData(e);
    if (askIntra)
        ZetSvcDecoderRequestIntra(d);
    return false;
}

// Enforces decoding order across frames and spatial layers: a frame begins with its lowest layer
// and the others follow one at a time. The out value marks a packet that continues the last TL0
// frame although a newer frame has been started, so that its decode leaves the newer frame's state
// alone.
bool CheckDQLayer(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *e, bool *late) {
    *late = false;
    if (!d->anythingDecoded) {
        if (e->isIntra && (!e->hasLayerInfo || (e->dependencyId == 0 && e->qualityId == 0)))
            return true;
        DEC_DEBUG(NOT_DECODING_HEAD "not LI when nothing decoded.", NOT_DECODING_ARGS(e));
        return false;
    }
    // Without layer information there is no layer order to keep, so it is enough that the packet
    // is not older than the current frame.
    if (d->temporalLevelCount == 0) {
        if (TsDiff(e->timestamp, d->currentTimestamp) < 0) {
            DEC_DEBUG(NOT_DECODING_HEAD "currently decoding frame with ts %lu.", NOT_DECODING_ARGS(e),
                      Ul(d->currentTimestamp));
            return false;
        }
        return true;
    }
    const int32_t k = LayerIndex(d, e);
    if (k >= (int32_t)d->maxSLayers) {
        DEC_DEBUG(NOT_DECODING_HEAD "S layer is %d when decoder configured to support only %u layers",
                  NOT_DECODING_ARGS(e), k, d->maxSLayers);
        return false;
    }
    // True for packets of the last TL0 frame or an earlier one. A refusal of such a packet points
    // to missing state rather than to a new frame whose layers are about to be announced, which is
    // why an Intra is requested in those cases.
    const bool oldTl0 = IsTl0(e) && TsDiff(e->timestamp, d->tl0Timestamp) <= 0;
    if (!e->isIntra && k == -1) {
        DEC_DEBUG(NOT_DECODING_HEAD "d=%d q=%d is not a known S Layer for TL %d.%s", NOT_DECODING_ARGS(e),
                  e->dependencyId, e->qualityId, e->temporalId, oldTl0 ? "  Requesting Intra." : "");
        if (oldTl0)
            ZetSvcDecoderRequestIntra(d);
        return false;
    }
    if (!e->isIntra && k >= d->activeLayers) {
        const bool ask = oldTl0 && k >= d->targetLayers;
        DEC_DEBUG(NOT_DECODING_HEAD "S layer %d is not active (%d layers active, %d layers target).%s",
                  NOT_DECODING_ARGS(e), k, d->activeLayers, d->targetLayers, ask ? "  Requesting Intra." : "");
        if (ask)
            ZetSvcDecoderRequestIntra(d);
        return false;
    }
    // The packet belongs to another frame than the current one. Either it adds the next layer to
    // the last TL0 frame, or it opens a new frame, which has to begin with layer 0.
    if (e->timestamp != d->currentTimestamp) {
        if (IsTl0(e) && e->timestamp == d->tl0Timestamp) {
            if (k == d->tl0LayersComplete) {
                if (!e->isIntra && k >= d->activeLayers) {
                    DEC_DEBUG(NOT_DECODING_HEAD "layer %c (%d) is not active (%d layers active, %d layers target).",
                              NOT_DECODING_ARGS(e), TagOf(e).d, k, d->activeLayers, d->targetLayers);
                    return false;
                }
                *late = true;
                return true;
            }
            DEC_DEBUG(NOT_DECODING_HEAD "currently decoding %c0.", NOT_DECODING_ARGS(e), TagOf(e).d);
            return false;
        }
        // For most packets "new" means later than the current frame. A TL0 packet is also accepted
        // if it is later than the last TL0 frame, even when a higher-level frame with a later
        // timestamp is current.
        if ((k == 0 && TsDiff(e->timestamp, d->currentTimestamp) > 0) ||
            (IsTl0(e) && k == 0 && TsDiff(e->timestamp, d->tl0Timestamp) > 0))
            return true;
        DEC_DEBUG(NOT_DECODING_HEAD "currently decoding frame with ts %lu.", NOT_DECODING_ARGS(e),
                  Ul(d->currentTimestamp));
        return false;
    }
    // Layers are numbered from 0, so the count of finished layers is also the index of the next
    // one. After one finished layer, packets of layer 1 pass and those of layers 0 and 2 are
    // refused.
    if (k == d->currentLayersComplete)
        return true;
    DEC_DEBUG(NOT_DECODING_HEAD "currently decoding layer %d (%c).", NOT_DECODING_ARGS(e), d->currentLayersComplete,
              TagOf(e).d);
    return false;
}

// An Intra frame has to be entered at its marked first packet. The test is waived once the frame's
// TL0 timestamp has been taken up, since its later packets carry no start flag, and for packets
// without PACSI data, which have no such flag at all.
bool CheckIntra(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *e) {
    if ((d->anythingDecoded && e->timestamp == d->tl0Timestamp) || !e->hasPacsi || e->pacsiStart)
        return true;
    DEC_DEBUG(NOT_DECODING_HEAD "packet is not first packet of Intra frame.", NOT_DECODING_ARGS(e));
    return false;
}

// ---- Dispatch.

void FinishDecodeTask(ZetSvcDecoder *d, bool idrStart) {
    --d->decodeTasks;
    if (idrStart)
        d->idrStartInFlight = 0;
    SignalIdleIfDone(d);
}

void DecodeJobRun(void *argument) {
    auto *job = static_cast<DecodeJob *>(argument);
    ZetSvcDecoder *d = job->decoder;
    ZetAllocator *allocator = d->allocator; // outlives the instance, which may be gone once the lock is let go
    {
        ZetMutexGuard guard(&d->lock);
        Holding holding(&guard);
        const ZetSvcDecoderCacheEntry *slot = Slot(d, job->sequenceNumber);
        // The job may have waited for some time. If the instance is being destroyed, or another
        // packet now has the slot, nothing is decoded, but the task is still accounted for below.
        if (!d->destructing && Holds(slot, job->sequenceNumber)) {
            // The plain assignment duplicates the buffer's fields without taking a share of the
            // payload. The following line replaces them with a proper copy, which the stage can
            // use after the lock is let go and the slot is reused.
            ZetSvcDecoderCacheEntry copy = *slot;
            ZetDataBufferConstructCopy(&copy.data, &slot->data);
            Stage()->defragmentAndDecode(d, &copy, job->late, job->lastSequenceNumber, job->size);
            ZetDataBufferDestruct(&copy.data);
        }
        FinishDecodeTask(d, job->idrStart);
        // Packets refused while decodes ran are scanned again once the last one is done,
        // not only when the next packet happens to arrive.
        if (d->decodeTasks == 0 && !d->destructing && d->anythingDecoded && SeqOlder(d->lastDecodedSeq, d->latestSeq))
            ZetSvcDecoderWakeupDispatcher(d);
    }
    ZetAllocatorDeallocate(allocator, job, sizeof *job);
}

// Runs the decode in place if there is no shared pool or it has no threads, otherwise as a pool
// job. The packet is marked as dispatched before any decode starts, because the lock is let go
// during decoding and another scan could pick the same packet again. A false result ends the scan.
bool DispatchToDecoder(ZetSvcDecoder *d, ZetSvcDecoderCacheEntry *e, bool late, uint16_t last, ZetSizeT size) {
    ZetThreadPool *shared = SharedPool(d);
    if (shared == nullptr || ZetThreadPoolGetThreadCount(shared) == 0) {
        e->dispatched = 1;
        return Stage()->defragmentAndDecode(d, e, late, last, size);
    }
    auto *job = static_cast<DecodeJob *>(ZetAllocatorAllocate(d->allocator, sizeof(DecodeJob)));
    if (job == nullptr) {
        DEC_ERROR("Error allocating decode job for source %u.", d->sourceId);
        return false;
    }
    // An IDR start is the first packet of the lowest layer of an Intra frame, as marked by its
    // PACSI data. CheckCurrentDecode lets nothing join while it is in flight.
    const bool idrStart = e->isIntra && e->hasLayerInfo && e->pacsiStart && e->dependencyId == 0 && e->qualityId == 0;
    *job = {d, e->sequenceNumber, late, idrStart, last, size};
    e->dispatched = 1;
    DEC_DEBUG("Dispatching %c%c packet RTP seq %d ts %lu from source %u to decoder thread (%lu already pending).",
              TAG(e), e->sequenceNumber, Ul(e->timestamp), d->sourceId, Ul(d->decodeTasks));
    // The first task fixes the frame and layer that later ones must match in CheckCurrentDecode.
    // Further tasks have passed that test, so there is nothing to update for them.
    if (d->decodeTasks == 0) {
        d->inFlightTimestamp = e->timestamp;
        d->inFlightDependencyId = e->dependencyId;
        d->inFlightQualityId = e->qualityId;
    }
    if (d->lateValid && d->lateSeq == e->sequenceNumber)
        d->lateValid = 0;
    // Counted before submission. The job starts by taking the instance lock, which this thread
    // still holds, so it cannot finish before it has been counted.
    ++d->decodeTasks;
    if (idrStart)
        d->idrStartInFlight = 1;
    if (ZetThreadPoolTrySubmit(shared, DecodeJobRun, job))
        return true;
    DEC_WARNING("Unable to dispatch %c%c packet RTP seq %d ts %lu from source %u to decoder thread pool -- executing "
                "synchronously.",
                TAG(e), e->sequenceNumber, Ul(e->timestamp), d->sourceId);
    // The pool's queue is full, so this thread decodes instead of losing the packet. The task
    // stays counted while the lock is let go inside, so other scans still see a decode in flight.
    // The job was never queued and is freed here.
    const ZetBool result = Stage()->defragmentAndDecode(d, e, late, last, size);
    FinishDecodeTask(d, idrStart);
    ZetAllocatorDeallocate(d->allocator, job, sizeof *job);
    return result;
}

// Continue moves the scan on to the next number, whether this packet was dispatched or passed
// over. Stop ends the scan, because what follows depends on this position.
enum class Trial { Continue, Stop };

// The first hole a scan passed over.
struct Hole {
    // A separate flag is needed because 0 is a valid sequence number and cannot stand for "none".
    bool seen = false;
    uint16_t seq = 0;
};

// A packet that would start the next frame waits while the current frame is
// incomplete and a hole before it is recent enough to be a reordered packet.
bool HeldForReorder(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *e, bool late, const Hole &hole) {
    // With 105 as the newest packet and a hole at 101, the distance is 4 and the next frame waits.
    // When 106 arrives the distance is 5, the missing packet is given up and the frame may go on.
    // Late packets are exempt, as they do not end the current frame.
    if (late || !d->frameInProgress || e->timestamp == d->currentTimestamp || !hole.seen ||
        SeqDiff(d->latestSeq, hole.seq) > kReorderWindow)
        return false;
    DEC_DEBUG(NOT_DECODING_HEAD "frame with ts %lu is incomplete and packet seq %d may still complete it.",
              NOT_DECODING_ARGS(e), Ul(d->currentTimestamp), hole.seq);
    return true;
}

Trial TrySlot(ZetSvcDecoder *d, uint16_t seq, Hole *hole) {
    ZetSvcDecoderCacheEntry *e = Slot(d, seq);
    if (!Holds(e, seq)) {
        if (!hole->seen)
            *hole = {true, seq};
        // For AVC a missing packet may be part of any frame the next ones build on, so the scan
        // must not go past it. With SVC the hole may belong to a layer or level that the following
        // packets do not need.
        return d->isAvc ? Trial::Stop : Trial::Continue;
    }
    // Skips packets that are with the decoder or done with. A released payload leaves the slot
    // valid but empty, which is not a hole.
    if (e->dispatched || e->data.length == 0)
        return Trial::Continue;
    uint16_t last = seq;
    ZetSizeT size = 0;
    if (!CheckFragmentation(d, e, &last, &size))
        return Trial::Continue;
    bool late = false;
    // The eligibility checks fall into two sets. During a decode the state they read is in motion,
    // so only the match with the running frame and layer counts. Otherwise they go from the TL0
    // chain through age and level to the layer order, and CheckDQLayer settles whether the packet
    // is late before HeldForReorder asks.
    if (d->decodeTasks > 0) {
        if (!CheckCurrentDecode(d, e, &late))
            return Trial::Stop;
    } else {
        // A refused TL0 packet ends the scan because later frames build on it. A refused packet of
        // a higher level is simply passed over.
        if (e->hasPacsi && !CheckTl0Index(d, e))
            return IsTl0(e) ? Trial::Stop : Trial::Continue;
        if (!CheckPacketAge(d, e) || !CheckTLayer(d, e) || !CheckDQLayer(d, e, &late))
            return Trial::Continue;
        if (e->isIntra && !CheckIntra(d, e))
            return Trial::Stop;
        if (HeldForReorder(d, e, late, *hole))
            return Trial::Stop;
    }
    return DispatchToDecoder(d, e, late, last, size) ? Trial::Continue : Trial::Stop;
}

// Chooses where to begin and then tries each slot up to the newest number. The start given by the
// caller is the first packet of the unit that just arrived; without one the scan begins after the
// last decoded packet. Before anything has been decoded there is no such position, so a call
// without a start does nothing.
void ProcessCachedPackets(ZetSvcDecoder *d, bool haveStart, uint16_t a, const ZetSvcDecoderCacheEntry *packet) {
    if (!d->cacheValid || (!haveStart && !d->anythingDecoded))
        return;
    uint16_t start = a;
    // A packet of the frame and layer in flight can be tried directly. Going back to earlier
    // numbers would meet packets that have to wait, and the first of them would stop the scan.
    const bool joinsInFlight = d->decodeTasks > 0 && packet != nullptr && InFlightFrameAndLayer(d, packet);
    if (!joinsInFlight) {
        const uint16_t next = (uint16_t)(d->lastDecodedSeq + 1);
        if (!haveStart)
            start = next;
        else if (d->anythingDecoded && SeqOlder(next, a))
            start = next;
        if (d->lateValid && !SeqOlder(start, d->lateSeq))
            start = d->lateSeq;
    }
    // An Intra frame does not depend on anything before it, so older packets are skipped once its
    // start is known.
    if (d->intraStartValid && SeqOlder(start, d->intraStartSeq))
        start = d->intraStartSeq;
    if (SeqOlder(d->latestSeq, start))
        return;
    // At most one cache size of numbers can be looked up. If the start lies further back, packets
    // in between are lost for good: decoding then needs an Intra, and the scan covers just the
    // newest cache size of numbers.
    if ((uint16_t)(d->latestSeq - start) >= ZET_SVC_DECODER_CACHE_SIZE) {
        DEC_INFO("StartSeq - MaxSeq range is greater than cache size (start=%d, max=%d, size=%lu) for source %u.  "
                 "Requesting Intra and marking decoder as needing an I.",
                 start, d->latestSeq, (unsigned long)ZET_SVC_DECODER_CACHE_SIZE, d->sourceId);
        ZetSvcDecoderRequestIntra(d);
        d->neededTemporalLayer = ZET_SVC_DECODER_NEED_INTRA;
        start = (uint16_t)(d->latestSeq - (ZET_SVC_DECODER_CACHE_SIZE - 1));
    }
    if (packet != nullptr)
        DEC_DEBUG("Received RTP packet seq %d from source %u; processing packets from %d to %d.",
                  packet->sequenceNumber, d->sourceId, start, d->latestSeq);
    else
        DEC_DEBUG("Received decoder wakeup signal for source %u; processing packets from %d to %d.", d->sourceId,
                  start, d->latestSeq);
    uint16_t seq = start;
    bool stopped = false;
    Hole hole;
    // The end is tested by equality after the slot was tried, so the newest packet is included and
    // a wrap from 65535 to 0 does no harm. The newest number is read afresh on each pass, since it
    // may advance while a decode in this loop has let the lock go.
    for (;; ++seq) {
        if (TrySlot(d, seq, &hole) == Trial::Stop) {
            stopped = true;
            break;
        }
        if (seq == d->latestSeq)
            break;
    }
    // A stop close to the newest packet may be mere reordering. If the scan stopped at 105 and 110
    // is the newest, the distance is 5, more than the allowed 4, and the packet is taken as lost.
    if (d->isAvc && stopped && (uint16_t)(d->latestSeq - seq) > kAvcGap) {
        DEC_INFO("Seq %d failed/missing, more than %d from latest seq %d for AVC source %u.  Requesting Intra.", seq,
                 (int)kAvcGap, d->latestSeq, d->sourceId);
        ZetSvcDecoderRequestIntra(d);
    }
}

// One job per queued packet; it takes the oldest, not necessarily the one it was queued for.
void ProcessReceivedPacket(void *argument) {
    auto *d = static_cast<ZetSvcDecoder *>(argument);
    ZetMutexGuard guard(&d->lock);
    Holding holding(&guard);
    ReceivedPacketInfo *job = TakeOldestReceived(d);
    ZET_ASSERT(job != nullptr); // as many jobs as packets queued
    // Lowered before the packet is validated. Otherwise this packet would itself hold back the
    // Intra request that its own refusal may call for.
    if (job->isIntra)
        --d->pendingIntraPackets;
    const ZetMediaPayloadEntry *entry = ZetMediaPayloadGetEntry(&job->payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    const ZetSvcDecoderCacheEntry *e = entry != nullptr ? ValidateAndCache(d, job, &entry->buffer) : nullptr;
    if (e == nullptr) {
        // A refused or repeated packet still starts a scan, because earlier packets may have
        // become decodable in the meantime.
        ProcessCachedPackets(d, false, 0, nullptr);
    } else if (e->packetType == ZET_H264_PACKET_TYPE_FU_A) {
        uint16_t first = 0;
        const Search found = FindFirstFragment(d, e, &first);
        if (found == Search::Error) {
            DEC_INFO("Error searching for first fragment of %c%c slice ts=%lu from source %u before seq %d; %s.",
                     TAG(e), Ul(e->timestamp), d->sourceId, e->sequenceNumber,
                     IsTl0(e) ? "requesting Intra" : "ignoring");
            if (IsTl0(e))
                ZetSvcDecoderRequestIntra(d);
        } else if (found == Search::NotFound) {
            DEC_DEBUG("Did not find first fragment of %c%c slice ts=%lu from source %u before seq %d; preserving.",
                      TAG(e), Ul(e->timestamp), d->sourceId, e->sequenceNumber);
        }
        // If the unit's first fragment is missing, the scan falls back to the position after the
        // last decoded packet. Other packets can still be served there, while CheckFragmentation
        // passes over the incomplete unit.
        ProcessCachedPackets(d, found == Search::Found, first, e);
    } else {
        ProcessCachedPackets(d, true, e->sequenceNumber, e);
    }
    // Freed before the count drops: a waiting destruction may free the instance right after.
    FreeReceived(job);
    --d->pendingJobs;
    SignalIdleIfDone(d);
}

// The same scan without a new packet. It is started when a finished frame or decode may have made
// cached packets eligible.
void WakeupRun(void *argument) {
    auto *d = static_cast<ZetSvcDecoder *>(argument);
    ZetMutexGuard guard(&d->lock);
    Holding holding(&guard);
    ProcessCachedPackets(d, false, 0, nullptr);
    --d->pendingJobs;
    SignalIdleIfDone(d);
}

// ---- Decoding stage: reassembles and decodes dispatched packets, follows
// the layers and hands finished frames to the receiver.

uint32_t RealDecode(ZetSvcDecoder *d, const ZetDataBuffer *unit, uint8_t rList, uint32_t ts, uint32_t *progress) {
    return ZetH264DecoderDecode(&d->decoder, unit, rList, ts, progress);
}
uint32_t RealGetImage(ZetSvcDecoder *d, uint32_t layer, ZetYuv420Image *image, ZetH264DecodedImageInfo *info,
                      uint8_t *more) {
    return ZetH264DecoderGetYuv420Image(&d->decoder, layer, image, info, more);
}
uint32_t RealReset(ZetSvcDecoder *d) { return ZetH264DecoderReset(&d->decoder); }
uint32_t RealSetLayers(ZetSvcDecoder *d, uint32_t count, uint32_t mode) {
    return ZetH264DecoderSetNumSLyrsToDecode(&d->decoder, count, mode);
}
ZetBool RealReadLayers(ZetSvcDecoder *d, ZetH264ScalabilityInfo *info, ZetH264LayersNotPresent *notPresent) {
    return ZetH264DecoderGetScalabilityInfo(&d->decoder, info) && ZetH264DecoderGetLayersNotPresent(&d->decoder, notPresent)
               ? ZET_TRUE
               : ZET_FALSE;
}
constexpr ZetSvcInnerDecoder kRealInner = {RealDecode, RealGetImage, RealReset, RealSetLayers, RealReadLayers};
// Never null: ZetSvcDecoderSetInner puts the real table in place of a null argument, so callers
// use the result without a check.
std::atomic<const ZetSvcInnerDecoder *> gInner{&kRealInner};
const ZetSvcInnerDecoder *H264SvcDecoderPlugInInner() { return gInner.load(std::memory_order_acquire); }


char LevelChar(bool intra, uint8_t level) { return intra ? 'I' : (char)('0' + level % 10); }
uint8_t NalType(const ZetDataBuffer *unit) { return unit->length > 0 ? unit->data[0] & 0x1F : 0; }
// Types 1 to 5 carry slice data of the base layer and 20 is the slice extension used for the SVC
// enhancement layers. Parameter sets, SEI and prefix units are left out, so they do not change
// layer progress.
bool IsVcl(uint8_t type) { return (type >= 1 && type <= 5) || type == 20; }

// Rebuilds the layer tables from what the decoder read out of the stream. If nothing could be read
// the tables stay empty, which the checks take as "layers unknown". The per-level lists hold the
// layers actually being sent, while the TL0 list also keeps those announced but absent, so the
// receiver can be told about them.
void UpdateLayerInfo(ZetSvcDecoder *d) {
    ZetH264ScalabilityInfo info;
    ZetH264LayersNotPresent notPresent;
    memset(&info, 0, sizeof info);
    info.allocator = d->allocator;
    memset(&notPresent, 0, sizeof notPresent);
    const bool known = H264SvcDecoderPlugInInner()->readLayers(d, &info, &notPresent) != ZET_FALSE;
    for (uint32_t &count : d->layerCount)
        count = 0;
    d->temporalLevelCount = 0;
    d->tl0LayerCount = 0;
    const uint32_t layers = known ? (uint32_t)info.num_layers_minus1 + 1 : 0;
    for (uint32_t i = 0; i < layers && i < ZET_H264_MAX_SSI_LAYERS; ++i) {
        const ZetH264SsiLayer *l = info.layers[i];
        if (l == nullptr)
            continue;
        const uint8_t t = l->temporal_id, dd = l->dependency_id, q = l->quality_id;
        if (t >= ZET_SVC_DECODER_MAX_TEMPORAL_LEVELS)
            continue;
        bool present = true;
        for (uint16_t k = 0; k < notPresent.count && k < ZET_H264_MAX_SSI_LAYERS; ++k)
            if (notPresent.layer_id[k] == l->layer_id)
                present = false;
        if (present) {
            if (d->layerCount[t] >= ZET_SVC_DECODER_MAX_LAYERS_PER_LEVEL) {
                DEC_ERROR("Ignoring layer info for layer t=%d d=%d q=%d for source %u: would be sLayer %d for tId, only "
                          "%d sLayers supported per tId.",
                          t, dd, q, d->sourceId, (int)d->layerCount[t], (int)ZET_SVC_DECODER_MAX_LAYERS_PER_LEVEL);
                continue;
            }
            d->layers[t][d->layerCount[t]++] = {dd, q};
            // The level count is the highest level seen plus one, so a level without layers in
            // between is still covered and has a count of 0.
            if (d->temporalLevelCount < (uint32_t)t + 1)
                d->temporalLevelCount = t + 1;
        }
        // Sizes are given in macroblocks of 16 pixels, minus one: a stored 119 means 120 blocks or
        // 1920 pixels. Zero stands for "not stated".
        const uint32_t width = l->frm_size_info_present_flag ? ((uint32_t)l->frm_width_in_mbs_minus1 + 1) * 16 : 0;
        const uint32_t height = l->frm_size_info_present_flag ? ((uint32_t)l->frm_height_in_mbs_minus1 + 1) * 16 : 0;
        // The stream gives frames per 256 seconds. Adding 128 rounds to the nearest whole rate:
        // 7680 gives 30.
        const uint32_t rate = l->frm_rate_info_present_flag ? (l->avg_frm_rate + 128u) / 256u : 0;
        if (t == 0) {
            if (d->tl0LayerCount >= ZET_SVC_DECODER_MAX_LAYERS_PER_LEVEL) {
                DEC_ERROR("Ignoring layer info for layer t=%d d=%d q=%d for source %u: would be sLayer %d for tl0 full "
                          "layer, only %d sLayers supported.",
                          t, dd, q, d->sourceId, (int)d->tl0LayerCount, (int)ZET_SVC_DECODER_MAX_LAYERS_PER_LEVEL);
                continue;
            }
            d->tl0Layers[d->tl0LayerCount] = {width, height, rate};
            d->tl0LayerIds[d->tl0LayerCount++] = {dd, q};
            continue;
        }
        // A higher temporal level of the same spatial layer adds frames, so the layer's full rate
        // and size are the largest values over its levels. This relies on the level 0 entry having
        // been listed before; otherwise the level has nothing to be merged into and is logged.
        bool found = false;
        for (uint32_t k = 0; k < d->tl0LayerCount; ++k) {
            if (d->tl0LayerIds[k].dependencyId != dd || d->tl0LayerIds[k].qualityId != q)
                continue;
            ZetSvcDecoderTl0Layer &e = d->tl0Layers[k];
            e.width = std::max(e.width, width);
            e.height = std::max(e.height, height);
            e.frameRate = std::max(e.frameRate, rate);
            found = true;
        }
        if (!found)
            DEC_INFO("No TL0 SLyr found for tId=%d, dId=%d, qId=%d for source %u", t, dd, q, d->sourceId);
    }
    if (known)
        ZetH264ScalabilityInfoDestruct(&info);
    DEC_DEBUG("Layer info updated from SSEI for source %u: %lu temporal layers, %lu active S layers for TL0, %lu total "
              "S layers for TL0.",
              d->sourceId, Ul(d->temporalLevelCount), Ul(d->layerCount[0]), Ul(d->tl0LayerCount));
}

// Under the lock: may this frame be shown now? Also gives the display clock rate.
bool DisplayCurrentFrame(ZetSvcDecoder *d, const ZetH264DecodedImageInfo *info, int64_t now, uint32_t *rate) {
    const char *interpolated = info->interpolated ? "interpolated " : "";
    const char level = LevelChar(d->currentIsIntra, d->currentTemporalLevel);
    const unsigned long ts = Ul(info->timestamp);
    const long long seconds = (long long)(now / 1000000000);
    const long nanos = (long)(now % 1000000000);
    *rate = 0;
    if (!info->display) {
        DEC_DEBUG("Not displaying %slevel %c frame from source %u with timestamp %lu at monotonic time %lld.%09ld: "
                  "decoded image info has display == false",
                  interpolated, level, d->sourceId, ts, seconds, nanos);
        return false;
    }
    const bool application = d->mediaType == kMediaTypeApplication;
    // Application content is shown complete or not at all. Missing target layers are not covered
    // up with a lower layer as they may be for video.
    if (application && d->currentLayersComplete < d->targetLayers) {
        DEC_DEBUG("Not displaying %slevel %c frame from source %u with timestamp %lu at monotonic time %lld.%09ld: "
                  "application frame has concealment (frame has completed %d layers of %d)",
                  interpolated, level, d->sourceId, ts, seconds, nanos, d->currentLayersComplete, d->targetLayers);
        return false;
    }
    const uint32_t lagMs = ZetSvcDecoderGetMaxDisplayLag(d->mediaType);
    // Computed in 64 bits because the limit is a free setting. At 90 kHz a 32-bit product would
    // overflow from about 47.7 seconds on.
    const uint64_t lagTicks = (uint64_t)lagMs * d->clockRate / 1000;
    // The lag is measured against the newest timestamp received, not against the clock. It shows
    // how far decoding has fallen behind the stream, and a pause by the sender does not count.
    const int32_t behind = TsDiff(d->latestTimestamp, info->timestamp);
    if (behind > 0 && (uint64_t)behind > lagTicks) {
        DEC_DEBUG("Not displaying %slevel %c frame from source %u with timestamp %lu at monotonic time %lld.%09ld: "
                  "frame is %lu samples older than latest received (%lu vs. %lu), threshold for %s is %lld.%09ld s "
                  "(%lu samples at %lu samples per sec ).",
                  interpolated, level, d->sourceId, ts, seconds, nanos, Ul((uint32_t)behind), ts,
                  Ul(d->latestTimestamp), application ? "application" : "video", (long long)(lagMs / 1000),
                  (long)(lagMs % 1000) * 1000000, (unsigned long)lagTicks, Ul(d->clockRate));
        return false;
    }
    // Interpolated pictures skip the clock check and are not fed to the tracker, so they do not
    // distort the measured rate of the real frames.
    if (info->interpolated) {
        *rate = UINT32_MAX;
        return true;
    }
    const int32_t measured = ZetClockRateTrackerGetRate(&d->displayClock, info->timestamp, now);
    ZetClockRateTrackerUpdate(&d->displayClock, info->timestamp, now);
    *rate = measured > 0 ? (uint32_t)measured : 0;
    if (!ZetSvcDecoderGetClockRateCheck())
        return true;
    const uint32_t limit = ZetSvcDecoderGetClockRateLimit();
    // Counts fast frames in a row; a single one within the limit, or without a usable measurement,
    // starts again from zero. With the default cutoff of 3, two fast frames are shown and the
    // third is the first held back. A cutoff of 0 would hold back all frames that get this far.
    if (measured > 0 && (uint32_t)measured > limit)
        ++d->fastClockFrames;
    else
        d->fastClockFrames = 0;
    const uint32_t cutoff = ZetSvcDecoderGetClockRateFrames();
    if (d->fastClockFrames >= cutoff) {
        DEC_DEBUG("Not displaying %slevel %c frame from source %u with timestamp %lu at monotonic time %lld.%09ld: "
                  "measured clock rate (currently %lu) has been more than %lu for %lu frames (cutoff is %lu).",
                  interpolated, level, d->sourceId, ts, seconds, nanos, Ul(*rate), Ul(limit), Ul(d->fastClockFrames),
                  Ul(cutoff));
        return false;
    }
    return true;
}

void FillLayerInfo(ZetSvcDecoder *d, const ZetH264DecodedImageInfo *info, ZetSvcDecoderLayerInfo *out) {
    *out = ZetSvcDecoderLayerInfo{};
    out->allocator = d->allocator;
    out->activeLayers = d->activeLayers;
    out->temporalLevel = d->currentTemporalLevel;
    out->concealed = info->concealed;
    out->tl0LayerCount = d->tl0LayerCount;
    // The reported layer count may be larger than the number described, so a reader of the result
    // has to bound its loop by the size of the description array too.
    const uint32_t described = std::min<uint32_t>(d->tl0LayerCount, ZET_SVC_DECODER_LAYER_INFO_LAYERS);
    for (uint32_t i = 0; i < described; ++i) {
        ZetSvcDecoderLayerDescription &l = out->layers[i];
        const ZetSvcDecoderTl0Layer &listed = d->tl0Layers[i];
        uint16_t left = 0, right = 0, top = 0, bottom = 0;
        const uint32_t width = ZetH264DecoderGetSLyrWidth(&d->decoder, i);
        const uint32_t height = ZetH264DecoderGetSLyrHeight(&d->decoder, i);
        // Layers in use are described by what the decoder produced, less the cropped borders: a
        // height of 1088 with 8 rows cut off at the bottom is reported as 1080. Other layers fall
        // back on the announced size.
        if ((int32_t)i < d->activeLayers && width != 0 &&
            ZetH264DecoderGetSLyrCropOffsets(&d->decoder, i, &left, &right, &top, &bottom) == 0) {
            l.width = width - left - right;
            l.height = height - top - bottom;
            l.decoded = 1;
            // Compares the sizes before cropping, because the announced ones are whole macroblocks
            // as well.
            if ((width != listed.width || height != listed.height) && width != 0 && height != 0 && listed.width != 0 &&
                listed.height != 0)
                DEC_WARNING("Decoder reported source %u layer %d has resolution %d x %d, but SSEI reports resolution "
                            "%d x %d",
                            d->sourceId, (int)i, (int)width, (int)height, (int)listed.width, (int)listed.height);
        } else {
            l.width = listed.width;
            l.height = listed.height;
        }
        l.frameRate = listed.frameRate;
        l.qp = i < ZET_H264_DECODER_MAX_LAYERS ? info->qp[i] : 255;
        // A layer is marked as concealed if it is rendered but was not finished. With three active
        // layers and one finished, layers 1 and 2 are marked and layer 0 is not.
        l.concealed = (int32_t)i >= d->currentLayersComplete && (int32_t)i < d->activeLayers;
    }
}

// The decoder's pictures live in its own allocator, which goes with the
// decoder, while a window keeps the last picture it was handed until it
// closes: a shown picture leaves in planes of the plug-in's allocator.
bool CopyOut(const ZetYuv420Image *image, ZetYuv420Image *out, ZetAllocator *allocator) {
    const uint32_t width = ZetYuv420ImageGetWidth(image), height = ZetYuv420ImageGetHeight(image);
    if (ZetYuv420ImageConstruct(out, width, height, nullptr, allocator) == nullptr)
        return false;
    const ZetVideoPlane *from[3] = {ZetYuv420ImageGetYPlaneConst(image), ZetYuv420ImageGetUPlaneConst(image),
                                    ZetYuv420ImageGetVPlaneConst(image)};
    ZetVideoPlane *to[3] = {ZetYuv420ImageGetYPlane(out), ZetYuv420ImageGetUPlane(out), ZetYuv420ImageGetVPlane(out)};
    for (int p = 0; p < 3; ++p) {
        // The copy goes row by row because the two planes may have different pitches, and the
        // smaller of the two sizes keeps it within both.
        const uint32_t rows = std::min(ZetVideoPlaneGetHeight(from[p]), ZetVideoPlaneGetHeight(to[p]));
        const uint32_t bytes = std::min(ZetVideoPlaneGetWidth(from[p]), ZetVideoPlaneGetWidth(to[p]));
        for (uint32_t r = 0; r < rows; ++r)
            memcpy(ZetVideoPlaneGetData(to[p]) + (size_t)r * ZetVideoPlaneGetPitch(to[p]),
                   ZetVideoPlaneGetData(from[p]) + (size_t)r * ZetVideoPlaneGetPitch(from[p]), bytes);
    }
    return true;
}

// Copies the picture, wraps it in a video frame with its times, quality and layer description, and
// passes it to the host. Each failure just drops this picture; the decoder state is not touched.
void ShowFrame(ZetSvcDecoder *d, ZetYuv420Image *decoded, const ZetH264DecodedImageInfo *info, int64_t now,
               uint32_t rate) {
    ZetYuv420Image shown;
    if (!CopyOut(decoded, &shown, d->allocator)) {
        DEC_ERROR("Unable to copy the picture of source %u.", d->sourceId);
        return;
    }
    ZetYuv420Image *image = &shown;
    const uint32_t top = d->activeLayers > 0 ? (uint32_t)d->activeLayers - 1 : 0;
    uint16_t aspectWidth = 0, aspectHeight = 0;
    if (ZetH264DecoderVuiGetSampleAspectRatio(&d->decoder, top, &aspectWidth, &aspectHeight) != 0 ||
        aspectWidth == 0 || aspectHeight == 0) {
        DEC_DEBUG("Unable to find pixel aspect ratio in Vui, setting to 1x1");
        aspectWidth = aspectHeight = 1;
    }
    ZetSvcDecoderLayerInfo layers;
    FillLayerInfo(d, info, &layers);
    const int64_t capture = ZetDecoderPlugInGetElapsedTime(&d->base, info->timestamp);
    const int64_t wall = ZetDecoderPlugInGetPresentationTime(&d->base, info->timestamp);
    ZetVideoFrame frame;
    const bool framed =
        ZetVideoFrameConstruct(&frame, image, aspectWidth, aspectHeight, capture, wall, d->allocator) != nullptr;
    ZetYuv420ImageDestruct(&shown); // the frame holds the planes
    if (!framed) {
        DEC_ERROR("Unable to construct video frame for source %u.", d->sourceId);
        return;
    }
    frame.interpolated = info->interpolated;
    const uint8_t qp = top < ZET_H264_DECODER_MAX_LAYERS ? info->qp[top] : 255;
    frame.quality = ZetVideoQualityFromQp(qp);
    // The word points to a description on this function's stack. A receiver may read it during the
    // ZetDecoderPlugInProcessMedia call but must not keep the pointer.
    if (ZetStringAssign(&frame.name, &d->base.format.name) != nullptr)
        frame.userWord = reinterpret_cast<uintptr_t>(&layers);
    ZetDecoderPlugInProcessMedia(&d->base, &frame.head);
    ZetVideoFrameDestruct(&frame);
    DEC_DEBUG("Displaying %slevel %c frame from source %u with timestamp %lu at monotonic time %lld.%09ld: %d layers "
              "decoded, %d rendered; current display clock rate %lu.",
              info->interpolated ? "interpolated " : "", LevelChar(d->currentIsIntra, d->currentTemporalLevel),
              d->sourceId, Ul(info->timestamp), (long long)(now / 1000000000), (long)(now % 1000000000),
              d->currentLayersComplete, d->activeLayers, Ul(rate));
}

// Closes the current frame, either because it is finished or because a newer one is about to
// start. With at least one complete layer its pictures are fetched and offered for display;
// without one the inner decoder is reset to drop the partial frame. A second call does nothing
// until another unit has been decoded.
void DisplayOrResetCurrentFrame(ZetSvcDecoder *d) {
    if (!d->frameInProgress)
        return;
    const char level = LevelChar(d->currentIsIntra, d->currentTemporalLevel);
    if (d->currentLayersComplete <= 0) {
        H264SvcDecoderPlugInInner()->reset(d);
        DEC_DEBUG("Discarding level %c frame from source %u with timestamp %lu: no complete layers.", level,
                  d->sourceId, Ul(d->currentTimestamp));
    } else {
        const uint32_t layer = d->activeLayers > 0 ? (uint32_t)d->activeLayers - 1 : 0;
        // One frame can yield several pictures, such as interpolated ones. The flag is cleared
        // before each fetch, so the loop ends unless the decoder asks for another round.
        for (uint8_t more = 1; more;) {
            more = 0;
            ZetYuv420Image image;
            if (ZetYuv420ImageConstructDefault(&image, d->allocator) == nullptr) {
                DEC_ERROR("Unable to construct YUV Image object");
                break;
            }
            ZetH264DecodedImageInfo info;
            ZetH264DecodedImageInfoConstructDefault(&info);
            const uint32_t status = H264SvcDecoderPlugInInner()->getImage(d, layer, &image, &info, &more);
            if (status != 0) {
                // A failure is expected while the decoder waits for an Intra or for a lower
                // temporal level than this frame's. It is then logged as information rather than
                // as an error.
                const bool expected = (d->neededTemporalLayer == ZET_SVC_DECODER_NEED_INTRA && !d->currentIsIntra) ||
                                      d->neededTemporalLayer < d->currentTemporalLevel;
                if (expected)
                    DEC_INFO("Decoder error getting image layer %d for TL%d%s frame from source %u with timestamp %lu: "
                             "%s (Err #%d) when TLayer needed is %c",
                             (int)layer, d->currentTemporalLevel, d->currentIsIntra ? " Intra" : "", d->sourceId,
                             Ul(d->currentTimestamp), ZetH264GetErrorString((ZetH264CodecStatus)status), (int)status,
                             NeededChar(d->neededTemporalLayer));
                else
                    DEC_ERROR("Decoder error getting image layer %d for TL%d%s frame from source %u with timestamp "
                              "%lu: %s (Err #%d)",
                              (int)layer, d->currentTemporalLevel, d->currentIsIntra ? " Intra" : "", d->sourceId,
                              Ul(d->currentTimestamp), ZetH264GetErrorString((ZetH264CodecStatus)status), (int)status);
                ZetH264DecodedImageInfoDestruct(&info);
                ZetYuv420ImageDestruct(&image);
                break;
            }
            if (!info.interpolated) {
                if (info.timestamp != d->currentTimestamp)
                    DEC_WARNING("Decoded image timestamp %lu != frame timestamp %lu for frame from source %u",
                                Ul(info.timestamp), Ul(d->currentTimestamp), d->sourceId);
                // Concealment should be reported exactly when the number of rendered layers
                // differs from the number finished. A disagreement is logged but the picture is
                // still used.
                if ((info.concealed != 0) != (d->activeLayers != d->currentLayersComplete))
                    DEC_WARNING("Decoded image concealment flag %s does not match frames complete (%d layers decoded, "
                                "%d rendered) for frame with timestamp %lu from source %u",
                                info.concealed ? "true" : "false", d->currentLayersComplete, d->activeLayers,
                                Ul(d->currentTimestamp), d->sourceId);
            }
            const int64_t now = ZetTimeGetCurrentMonotonicTime();
            uint32_t rate = 0;
            if (DisplayCurrentFrame(d, &info, now, &rate))
                ShowFrame(d, &image, &info, now, rate);
            else
                ZetDecoderPlugInCountFrame(&d->base, ZET_TRUE); // the host's flag means not shown
            ZetH264DecodedImageInfoDestruct(&info);
            ZetYuv420ImageDestruct(&image);
        }
    }
    d->frameInProgress = 0;
    // currentLayersCompleteAtDecode keeps its value. HandleDecodeSuccess needs it to recognise a
    // decode of this frame that returns after the frame was closed.
    d->currentLayersComplete = 0;
}

// Everything about one decoded unit's packet the stage needs once the lock was let go.
struct UnitOf {
    ZetSvcDecoderCacheEntry e; // data not owned
    bool fragmented;
};

// Works out what has to arrive before decoding can go on, and leaves CheckTLayer to act on it. An
// SEI message that the decoder does not support carries no picture data, so it costs nothing and
// is ignored.
void HandleDecodeFailure(ZetSvcDecoder *d, const UnitOf &u, const ZetDataBuffer *unit, uint32_t status) {
    const ZetSvcDecoderCacheEntry *e = &u.e;
    const char *text = ZetH264GetErrorString((ZetH264CodecStatus)status);
    if (status == ZET_H264_STATUS_UNSUPPORTED_SEI) {
        DEC_INFO("Decode %c%c source %u length %lu RTP seq %u%s ts %lu type %u failed: %s (Err #%d).  (Ignored.)",
                 TAG(e), d->sourceId, (unsigned long)unit->length, e->sequenceNumber, u.fragmented ? "+" : "",
                 Ul(e->timestamp), NalType(unit), text, (int)status);
        return;
    }
    if (status == ZET_H264_STATUS_MISSING_REFERENCE && e->temporalId > 0)
        DEC_INFO("Decode %c%c source %u length %lu RTP seq %u%s ts %lu type %u failed: %s (Err #%d).", TAG(e),
                 d->sourceId, (unsigned long)unit->length, e->sequenceNumber, u.fragmented ? "+" : "",
                 Ul(e->timestamp), NalType(unit), text, (int)status);
    else
        DEC_ERROR("Decode %c%c source %u length %lu RTP seq %u%s ts %lu type %u failed: %s (Err #%d).", TAG(e),
                  d->sourceId, (unsigned long)unit->length, e->sequenceNumber, u.fragmented ? "+" : "",
                  Ul(e->timestamp), NalType(unit), text, (int)status);
    // A frame above level 0 is repaired by any later frame of a lower level: a failure at level 2
    // sets the needed level to 1. At level 0, or in an Intra frame, there is nothing lower to fall
    // back on, so an Intra is requested.
    if (!e->isIntra && e->temporalId > 0) {
        DEC_INFO("Marking source %u as needing a temporal level %d frame.", d->sourceId, e->temporalId - 1);
        d->neededTemporalLayer = e->temporalId - 1u;
        return;
    }
    DEC_INFO("Requesting Intra and marking source %u as needing an I.", d->sourceId);
    d->neededTemporalLayer = ZET_SVC_DECODER_NEED_INTRA;
    ZetSvcDecoderRequestIntra(d);
}

void SetLayersToDecode(ZetSvcDecoder *d) {
    const uint32_t mode = d->activeLayers == d->targetLayers ? 1 : 2;
    const uint32_t status = H264SvcDecoderPlugInInner()->setLayers(d, (uint32_t)d->targetLayers, mode);
    if (status == 0)
        DEC_DEBUG("Set num dependency layers = (%u, mode %d) (%d active layers) for frame ts %lu.",
                  (unsigned)d->targetLayers, (int)mode, d->activeLayers, Ul(d->currentTimestamp));
    else
        DEC_ERROR("Set num dependency layers = (%u, mode %d) (%d active layers) for frame ts %lu failed: %s (Err #%d).",
                  (unsigned)d->targetLayers, (int)mode, d->activeLayers, Ul(d->currentTimestamp),
                  ZetH264GetErrorString((ZetH264CodecStatus)status), (int)status);
}

// Brings the instance up to date after a decode, where n is the number of layers the decoder
// reports complete. It records the position, updates the layer tables, settles the active and
// target layer counts, and closes the frame once its last expected layer is there. For a late unit
// it leaves the current frame alone.
void HandleDecodeSuccess(ZetSvcDecoder *d, const UnitOf &u, const ZetDataBuffer *unit, bool late, int32_t n) {
    const ZetSvcDecoderCacheEntry *e = &u.e;
    const uint8_t type = NalType(unit);
    const bool vcl = IsVcl(type);
    const char *plus = u.fragmented ? "+" : "";
    DEC_INFO("Decode %c%c source %u length %lu RTP seq %u%s timestamp %lu type %u succeeded: %d layers complete.",
             TAG(e), d->sourceId, (unsigned long)unit->length, e->sequenceNumber, plus, Ul(e->timestamp), type, n);
    // Moves forward only, so a late packet does not pull the start of the next scan back over
    // numbers that were already handled.
    if (!d->anythingDecoded || SeqOlder(d->lastDecodedSeq, e->sequenceNumber))
        d->lastDecodedSeq = e->sequenceNumber;
    d->anythingDecoded = 1;
    // An SEI unit may have brought new layer information. It is read before the layer index is
    // looked up below, so that the lookup uses the new tables.
    if (type == 6 && !d->isAvc)
        UpdateLayerInfo(d);
    const int32_t k = LayerIndex(d, e);
    int32_t m = -1;
    // The number of layers this frame can have at its temporal level, capped at what the decoder
    // is set up for. It stays -1 as long as the layers are unknown.
    if (e->temporalId < d->temporalLevelCount)
        m = (int32_t)std::min<uint32_t>(d->layerCount[e->temporalId], d->maxSLayers);
    if (!late) {
        // The lock was let go during the decode, so another decode of the same frame may have
        // reported first. A smaller count than the recorded one is older news and must not turn
        // the progress back.
        if (e->timestamp == d->currentTimestamp && n < d->currentLayersCompleteAtDecode) {
            DEC_INFO("Skipping state update following decoding for %c%c source %u length %lu RTP seq %u%s timestamp "
                     "%lu type %u, due to race: frame completed %d layers, %d layers completed when this decode "
                     "finished.",
                     TAG(e), d->sourceId, (unsigned long)unit->length, e->sequenceNumber, plus, Ul(e->timestamp), type,
                     d->currentLayersCompleteAtDecode, n);
            return;
        }
        d->frameInProgress = 1;
        if (vcl)
            d->currentLayersComplete = d->currentLayersCompleteAtDecode = n;
    } else if (e->timestamp == d->tl0Timestamp && n < d->tl0LayersComplete) {
        DEC_INFO("Skipping state update following decoding for late %c%c source %u length %lu RTP seq %u%s timestamp "
                 "%lu type %u, due to race: TL0 frame completed %d layers, %d layers completed when this decode "
                 "finished.",
                 TAG(e), d->sourceId, (unsigned long)unit->length, e->sequenceNumber, plus, Ul(e->timestamp), type,
                 d->tl0LayersComplete, n);
        return;
    }
    if (IsTl0(e)) {
        if (k >= 0 && e->hasPacsi)
            d->tl0State[k] = {e->idrPicId, e->tl0PicIdx, 1};
        else if (k >= 0 && (e->timestamp != d->tl0Timestamp || k == d->tl0LayersComplete))
            d->tl0State[k].valid = 0;
        if (vcl)
            d->tl0LayersComplete = n;
    }
    // Any successful decode ends the wait for a particular level or an Intra, because the checks
    // before dispatch let through only packets that met the need.
    d->neededTemporalLayer = ZET_SVC_DECODER_NEED_ANY;
    bool changed = false;
    // An Intra frame needs no earlier picture, so each layer it completes can serve as a reference
    // from now on. It can therefore raise the number of active layers, whereas a predicted TL0
    // frame can only lower it.
    if (e->isIntra && vcl && n > 0 && n != d->activeLayers) {
        DEC_INFO("I frame of source %u has decoded %d layers; setting %d layers active (was %d).", d->sourceId, n, n,
                 d->activeLayers);
        d->activeLayers = (int8_t)n;
        changed = true;
    }
    if (IsTl0(e) && !late && m >= 0) {
        if (!e->isIntra && m < d->activeLayers) {
            DEC_INFO("TL0 frame of source %u has %d layers; setting %d layers active (was %d).", d->sourceId, m, m,
                     d->activeLayers);
            d->activeLayers = (int8_t)m;
            changed = true;
        }
        // The target drops with any TL0 frame that has fewer layers but rises with an Intra frame
        // only. With a target of 2, a predicted frame with one layer sets active and target to 1.
        // If two layers return later, the target stays at 1 until the next Intra.
        if (m < d->targetLayers || (e->isIntra && m != d->targetLayers)) {
            DEC_INFO("TL0 frame of source %u has %d layers; setting %d layers as target (was %d).", d->sourceId, m, m,
                     d->targetLayers);
            d->targetLayers = (int8_t)m;
            changed = true;
        }
        if (!e->isIntra && d->activeLayers < d->targetLayers) {
            DEC_INFO("TL0 frame of source %u has %d layers target, %d active: requesting Intra.", d->sourceId,
                     d->targetLayers, d->activeLayers);
            ZetSvcDecoderRequestIntra(d);
        }
    }
    // Called after both counts have settled, so the decoder gets one consistent setting instead of
    // one for each change. A target of 0 means that no layers are known yet.
    if (changed && d->targetLayers != 0)
        SetLayersToDecode(d);
    if (!vcl || late || (k == -1 && d->temporalLevelCount > 0))
        return;
    // Decides whether the frame is finished. An Intra frame waits for all layers of its level and
    // a predicted one for those in use. With unknown layers an Intra frame never matches here,
    // since m is -1, and it is shown when the next frame starts.
    bool ends;
    if (e->isIntra)
        ends = n == m;
    else if (d->temporalLevelCount > 0)
        ends = n == std::min<int32_t>(m, d->activeLayers);
    else
        ends = n == d->activeLayers;
    if (ends) {
        DisplayOrResetCurrentFrame(d);
        // Packets of the next frame may have been refused because this one was unfinished. The new
        // scan gives them another try without waiting for more input.
        ZetSvcDecoderWakeupDispatcher(d);
    }
}

// Sets up the frame state for one unit, decodes it with the lock let go, and passes the outcome
// on. The state has to be set beforehand, because other threads read it while the decode runs.
bool DecodeNalUnit(ZetSvcDecoder *d, const UnitOf &u, const ZetDataBuffer *unit, bool late) {
    const ZetSvcDecoderCacheEntry *e = &u.e;
    if (!late) {
        // A unit with a new timestamp means that the current frame gets no more data in order. It
        // is closed with the layers it has before its fields are overwritten.
        if (d->anythingDecoded && d->frameInProgress && e->timestamp != d->currentTimestamp)
            DisplayOrResetCurrentFrame(d);
        if (e->timestamp != d->currentTimestamp)
            d->currentLayersComplete = d->currentLayersCompleteAtDecode = 0;
        d->currentTimestamp = e->timestamp;
        d->currentIsIntra = e->isIntra;
        d->currentTemporalLevel = e->temporalId;
    }
    if (IsTl0(e)) {
        if (e->timestamp != d->tl0Timestamp)
            d->tl0LayersComplete = 0;
        d->tl0Timestamp = e->timestamp;
    }
    // The contents of a PACSI unit were read when the packet was validated. It is not picture
    // data, so the decoder is not given it.
    if (ZetH264RtpPacketGetType(unit) == ZET_H264_PACKET_TYPE_PACSI)
        return true;
    uint32_t progress = 0;
    const uint8_t rList = IsTl0(e) || !e->hasLayerInfo ? 1 : 0;
    uint32_t status;
    if (ZetMutexGuard *holder = tHolder; holder != nullptr) {
        // Decoding takes long, and without the release the network thread could not queue packets
        // meanwhile. Anything in the instance may have changed once the lock is taken again. The
        // handlers therefore work from the copy in u, and HandleDecodeSuccess checks for overtaken
        // results.
        holder->Release();
        status = H264SvcDecoderPlugInInner()->decode(d, unit, rList, e->timestamp, &progress);
        holder->Retake();
    } else {
        status = H264SvcDecoderPlugInInner()->decode(d, unit, rList, e->timestamp, &progress);
    }
    if (status != 0)
        HandleDecodeFailure(d, u, unit, status);
    else
        HandleDecodeSuccess(d, u, unit, late, (int32_t)progress);
    return true;
}

ZetBool DefragmentAndDecode(ZetSvcDecoder *d, const ZetSvcDecoderCacheEntry *slot, ZetBool late, uint16_t last,
                            ZetSizeT size) {
    // Copies the slot's fields because the slot may hold another packet by the time the decoder
    // returns. The flag also puts the "+" in the log lines, which marks a unit joined from several
    // packets.
    UnitOf u{*slot, slot->packetType == ZET_H264_PACKET_TYPE_FU_A};
    const uint16_t first = slot->sequenceNumber;
    // The payload is shared so that it outlives the slot while the lock is let go.
    ZetDataBuffer payload;
    if (ZetDataBufferConstructCopy(&payload, &slot->data) == nullptr)
        return ZET_FALSE;
    u.e.data = payload;
    ZetBool result = ZET_TRUE;
    if (u.fragmented) {
        ZetDataBuffer unit;
        if (ZetDataBufferConstructWithCapacity(&unit, size, d->allocator) == nullptr) {
            ZetDataBufferDestruct(&payload);
            return ZET_FALSE;
        }
        bool joined = true;
        for (uint16_t seq = first;; ++seq) {
            const ZetSvcDecoderCacheEntry *c = Slot(d, seq);
            // CheckFragmentation approved this run earlier, but in a pool job time has passed
            // since then. Each slot is tested again, and a fragment must have at least the two
            // bytes that are stripped below.
            if (!Holds(c, seq) || c->data.length < 2) {
                joined = false;
                break;
            }
            const ZetSizeT adds = (seq == first ? 1 : 0) + c->data.length - 2;
            if (unit.length + adds > size) {
                DEC_INFO("Fragmented NAL unit in seq=%d-%d ts=%lu from source %u is %s %lu bytes: too big for "
                         "reassembly buffer with size %lu.",
                         first, last, Ul(slot->timestamp), d->sourceId, seq == last ? "==" : ">=",
                         (unsigned long)(unit.length + adds), (unsigned long)size);
                joined = false;
                break;
            }
            // Rebuilds the original NAL header: the top three bits come from the first byte and
            // the type from the low five bits of the second. 0x7C and 0x85 give 0x60 | 0x05 =
            // 0x65.
            if (seq == first)
                unit.data[unit.length++] = (uint8_t)((c->data.data[0] & 0xE0) | (c->data.data[1] & 0x1F));
            memcpy(unit.data + unit.length, c->data.data + 2, c->data.length - 2);
            unit.length += c->data.length - 2;
            if (seq == last)
                break;
        }
        // If joining failed, nothing is decoded or marked, and the result stays true so the scan
        // moves on to other packets.
        if (joined) {
            DEC_DEBUG("Decoding fragmented %c%c NAL unit in RTP packets %d - %d ts %lu from source %u.", TAG(slot),
                      first, last, Ul(slot->timestamp), d->sourceId);
            DecodeNalUnit(d, u, &unit, late);
            ZetSvcDecoderMarkPacketDecoded(d, first, last);
        }
        ZetDataBufferDestruct(&unit);
    } else if (slot->packetType == ZET_H264_PACKET_TYPE_STAP_A) {
        ZetVector_ZetDataBuffer units;
        ZetVector_ZetDataBufferConstructDefault(&units, d->allocator);
        if (!ZetH264RtpPacketParseStapA(&payload, &units)) {
            DEC_ERROR("Error re-parsing STAP-A RTP packet");
            result = ZET_FALSE;
        } else {
            DEC_DEBUG("Decoding %ld aggregated %c%c NAL units in RTP packet %d ts %lu from source %u.",
                      (long)ZetVector_ZetDataBufferSize(&units), TAG(slot), first, Ul(slot->timestamp),
                      d->sourceId);
            // The units refer to the payload copy, not to the slot. The loop can go on after the
            // lock was let go and retaken between two units.
            for (ZetSizeT i = 0; i < ZetVector_ZetDataBufferSize(&units); ++i)
                if (!DecodeNalUnit(d, u, ZetVector_ZetDataBufferAt(&units, i), late))
                    result = ZET_FALSE;
            // The packet is marked once all its units have been handed over, including any the
            // decoder rejected, so a failed packet is not tried again.
            ZetSvcDecoderMarkPacketDecoded(d, first, first);
        }
        ZetVector_ZetDataBufferDestruct(&units);
    } else {
        DEC_DEBUG("Decoding single %c%c NAL unit in RTP packet %d ts %lu from source %u.", TAG(slot), first,
                  Ul(slot->timestamp), d->sourceId);
        DecodeNalUnit(d, u, &payload, late);
        ZetSvcDecoderMarkPacketDecoded(d, first, first);
    }
    ZetDataBufferDestruct(&payload);
    return result;
}

void DecoderReset(ZetSvcDecoder *d) {
    ZetSvcDecoderResetState(d);
}

const ZetSvcDecoderStage kBuiltInStage = {DefragmentAndDecode, DecoderReset};
const ZetSvcDecoderStage *BuiltInStage() { return &kBuiltInStage; }

// ---- Tracker requests (under the instance lock).

void TrackerSendNack(void *context, uint16_t seq) {
    ZetDecoderPlugInSendNack(&static_cast<ZetSvcDecoder *>(context)->base, seq);
}
void TrackerWithdrawNack(void *context, uint16_t seq) {
    ZetDecoderPlugInClearNack(&static_cast<ZetSvcDecoder *>(context)->base, seq);
}
void TrackerRequestIntra(void *context) {
    auto *d = static_cast<ZetSvcDecoder *>(context);
    // The request count is guarded by the instance lock. The tracker is given that same lock, so
    // the mutex has to let its holder lock it a second time.
    ZetMutexGuard guard(&d->lock);
    ZetSvcDecoderRequestIntra(d);
}

// ---- Table.

ZetDecoderPlugIn *TableConstruct(const ZetSource *source, const ZetMedia *format, ZetClientReceiver *host,
                                 uintptr_t userValue, ZetAllocator *allocator) {
    auto *d = static_cast<ZetSvcDecoder *>(ZetAllocatorAllocate(allocator, sizeof(ZetSvcDecoder)));
    if (d == nullptr) {
        DEC_ERROR("Error allocating H.264 decoder instance.");
        return nullptr;
    }
    if (ZetSvcDecoderConstruct(d, source, format, host, ZetH264SvcDecoderPlugInGetType(), userValue, allocator) ==
        nullptr) {
        ZetAllocatorDeallocate(allocator, d, sizeof *d);
        return nullptr;
    }
    // The tracker reads its lock, callbacks and allocator from these fields, so they are filled in
    // after ZetSvcDecoderConstruct has zeroed the instance and before the tracker itself is
    // constructed.
    d->tracker.lock = &d->lock;
    d->tracker.sourceId = d->sourceId;
    d->tracker.sendNack = TrackerSendNack;
    d->tracker.withdrawNack = TrackerWithdrawNack;
    d->tracker.requestIntra = TrackerRequestIntra;
    d->tracker.context = d;
    d->tracker.allocator = allocator;
    if (ZetH264SvcTrackerHostConstruct(&d->tracker) == nullptr) {
        DEC_ERROR("Error constructing SVC packet tracker for source %u.", d->sourceId);
        // ZetSvcDecoderDestruct does not touch the tracker, so it can be used to undo an instance
        // whose tracker never came up.
        ZetSvcDecoderDestruct(d);
        ZetAllocatorDeallocate(allocator, d, sizeof *d);
        return nullptr;
    }
    return &d->base;
}

void TableDestruct(ZetDecoderPlugIn *instance) {
    // The cast from the table's base pointer to the instance holds as long as base is the first
    // member of ZetSvcDecoder.
    auto *d = reinterpret_cast<ZetSvcDecoder *>(instance);
    ZetAllocator *allocator = d->allocator;
    // The tracker goes first, because it uses the instance lock and calls back into the instance.
    // The allocator was read beforehand for the final release.
    ZetH264SvcTrackerHostDestruct(&d->tracker);
    ZetSvcDecoderDestruct(d);
    ZetAllocatorDeallocate(allocator, d, sizeof *d);
}

uint32_t TableGetCodecClass(ZetDecoderPlugIn *) { return kCodecClass; }
void TableReserved5(ZetDecoderPlugIn *) {}
uint32_t TableGetNackWindowSize(ZetDecoderPlugIn *instance) {
    // Asking again for packets older than the cache would be useless, since UpdateCachePosition
    // refuses them. For AVC the window is 0.
    return reinterpret_cast<ZetSvcDecoder *>(instance)->isAvc ? 0 : ZET_SVC_DECODER_CACHE_SIZE;
}

constexpr ZetDecoderPlugInType kType = {
    TableConstruct,     TableDestruct,  ZetH264SvcDecoderPlugInDecode, nullptr,
    TableGetCodecClass, TableReserved5, TableGetNackWindowSize,
};

} // namespace

// Returns the previous table, so that a caller can put it back later. Null selects the real
// decoder again.
const ZetSvcInnerDecoder *ZetSvcDecoderSetInner(const ZetSvcInnerDecoder *inner) {
    return gInner.exchange(inner != nullptr ? inner : &kRealInner, std::memory_order_acq_rel);
}

ZetSvcDecoder *ZetH264SvcDecoderPlugInGetSvcDecoder(ZetDecoderPlugIn *instance) {
    return reinterpret_cast<ZetSvcDecoder *>(instance);
}

void ZetH264SvcDecoderPlugInSetInterpolationType(ZetDecoderPlugIn *instance, uint32_t type) {
    ZetSvcDecoder *d = ZetH264SvcDecoderPlugInGetSvcDecoder(instance);
    ZetMutexGuard guard(&d->lock);
    ZetH264DecoderSetInterpolationType(&d->decoder, type);
}

const ZetSvcDecoderStage *ZetSvcDecoderSetStage(const ZetSvcDecoderStage *stage) {
    const ZetSvcDecoderStage *previous = gStage.exchange(stage, std::memory_order_acq_rel);
    return previous != nullptr ? previous : BuiltInStage();
}

ZetSvcDecoderReceiverStateFunction ZetSvcDecoderSetReceiverState(ZetSvcDecoderReceiverStateFunction function) {
    return gReceiverState.exchange(function != nullptr ? function : ZetDecoderPlugInGetReceiverState,
                                   std::memory_order_acq_rel);
}

const ZetDecoderPlugInType *ZetH264SvcDecoderPlugInGetType(void) { return &kType; }

ZetBool ZetH264SvcDecoderPlugInInitialize(void) {
    // Calls are counted: the first one sets up the libraries and later ones only add to the count.
    // Each successful call needs one uninitialize. A failure takes its count back and undoes the
    // step that had succeeded.
    if (gModuleCount.fetch_add(1) > 0)
        return ZET_TRUE;
    if (!ZetH264PayloadInitialize()) {
        gModuleCount.fetch_sub(1);
        return ZET_FALSE;
    }
    if (!ZetH264DecoderInitialize()) {
        ZetH264PayloadUninitialize();
        gModuleCount.fetch_sub(1);
        return ZET_FALSE;
    }
    ZetLogRegisterCategory("ZetH264SvcDecoderPlugIn", "Plug-in for decoding H.264 SVC Video");
    ZetLogRegisterCategory("ZetH264SvcDecoderPlugInNack", "NACK decisions of the H.264 SVC decoder plug-in");
    return ZET_TRUE;
}

void ZetH264SvcDecoderPlugInUninitialize(void) {
    if (gModuleCount.fetch_sub(1) != 1)
        return;
    ZetH264DecoderUninitialize();
    ZetH264PayloadUninitialize();
}

ZetSvcDecoder *ZetSvcDecoderConstruct(ZetSvcDecoder *d, const ZetSource *source, const ZetMedia *format,
                                      ZetClientReceiver *host, const ZetDecoderPlugInType *type, uintptr_t userValue,
                                      ZetAllocator *allocator) {
    // Flags, counters and queue pointers all rely on starting at zero. What needs another value is
    // set explicitly afterwards.
    memset(static_cast<void *>(d), 0, sizeof *d);
    d->maxSLayers = ZET_H264_DECODER_MAX_LAYERS;
    d->mediaType = (uint32_t)source->type;
    d->sourceId = source->id;
    // Decoding cannot begin in the middle of a prediction chain, so a new instance waits for an
    // Intra.
    d->neededTemporalLayer = ZET_SVC_DECODER_NEED_INTRA;
    d->allocator = allocator;
    // The plain "H264" format is treated as AVC: one layer, no scan past holes, and no layer
    // information read from SEI.
    if (ZetStringEqualCStr(&format->name, "H264")) {
        d->isAvc = 1;
        d->maxSLayers = 1;
    }
    if (format->clockRate != kClockRate) {
        DEC_ERROR("Unsupported clock rate %u for H.264 decoder, should be 90000", format->clockRate);
        return nullptr;
    }
    d->clockRate = kClockRate;
    ZetMutexConstruct(&d->lock);
    if (ZetCountingSemaphoreConstruct(&d->idle, 0) == nullptr) {
        ZetMutexDestruct(&d->lock);
        return nullptr;
    }
    d->cache = static_cast<ZetSvcDecoderCacheEntry *>(
        ZetAllocatorAllocate(allocator, sizeof(ZetSvcDecoderCacheEntry) * ZET_SVC_DECODER_CACHE_SIZE));
    if (d->cache == nullptr) {
        DEC_ERROR("Error allocating receive cache for source %u.", d->sourceId);
        ZetSemaphoreDestruct(&d->idle);
        ZetMutexDestruct(&d->lock);
        return nullptr;
    }
    for (uint32_t i = 0; i < ZET_SVC_DECODER_CACHE_SIZE; ++i) {
        d->cache[i] = ZetSvcDecoderCacheEntry{};
        ZetDataBufferConstructWithCapacity(&d->cache[i].data, 0, nullptr);
    }
    // Undoes everything built so far, in reverse order. Later failures first take down what was
    // added after the cache and then call this.
    auto undoCache = [&] {
        for (uint32_t i = 0; i < ZET_SVC_DECODER_CACHE_SIZE; ++i)
            ZetDataBufferDestruct(&d->cache[i].data);
        ZetAllocatorDeallocate(allocator, d->cache, sizeof(ZetSvcDecoderCacheEntry) * ZET_SVC_DECODER_CACHE_SIZE);
        ZetSemaphoreDestruct(&d->idle);
        ZetMutexDestruct(&d->lock);
    };
    ZetH264DecCfg cfg;
    ZetH264DecCfgConstruct(&cfg);
    ZetH264DecCfgSetDecLoopMode(&cfg, ZET_H264_LOOP_SINGLE_EXCEPT_R);
    ZetH264DecCfgSetMaxSLyrs(&cfg, d->maxSLayers);
    // The units passed on begin directly with the NAL header byte, without Annex B start codes.
    ZetH264DecCfgSetAnnexB(&cfg, 0);
    ZetH264DecCfgSetMaxThreads(&cfg, ZET_H264_DECODER_MAX_THREADS);
    const bool decoderBuilt = ZetH264DecoderConstruct(&d->decoder, &cfg, allocator) != nullptr;
    ZetH264DecCfgDestruct(&cfg);
    if (!decoderBuilt) {
        DEC_ERROR("Error constructing H.264 decoder for source %u.", d->sourceId);
        undoCache();
        return nullptr;
    }
    char name[32];
    snprintf(name, sizeof name, "H264 Decoder (source %u)", d->sourceId);
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    // The pool is built in any case but given its thread only when work arrives and the host has
    // no shared pool.
    if (ZetThreadPoolConstruct(&d->dispatcher, name, priority, 0, 0, kQueueSize, allocator) == nullptr) {
        DEC_ERROR("Error constructing dispatcher thread pool for source %u.", d->sourceId);
        ZetH264DecoderDestruct(&d->decoder);
        undoCache();
        return nullptr;
    }
    if (ZetDecoderPlugInConstruct(&d->base, type, format, host) == nullptr) {
        DEC_ERROR("Error constructing decoder plug-in base for source %u.", d->sourceId);
        ZetThreadPoolDestruct(&d->dispatcher);
        ZetH264DecoderDestruct(&d->decoder);
        undoCache();
        return nullptr;
    }
    ZetClockRateTrackerConstruct(&d->displayClock, 8, allocator);
    d->userValue = userValue;
    return d;
}

// Marks the instance as going away, waits for queued jobs and decodes to drain, and then takes it
// apart. No more packets may be handed in by then, since a job queued afterwards would find the
// instance gone. Decode jobs still in the pool see the flag and skip their work.
void ZetSvcDecoderDestruct(ZetSvcDecoder *d) {
    bool wait;
    {
        ZetMutexGuard guard(&d->lock);
        d->destructing = 1;
        // Read under the same lock as the flag is set. Either a job is still counted here and will
        // signal, or there is none and waiting would never end.
        wait = d->decodeTasks > 0 || d->pendingJobs > 0;
    }
    if (wait) {
        ZetSemaphoreWait(&d->idle, ZET_TIME_INFINITE);
        // The last job signalled under the lock: once it is free again the job has let go of the instance.
        ZetMutexGuard settle(&d->lock);
    }
    ZetThreadPoolSetThreadCount(&d->dispatcher, 0);
    ZetThreadPoolDestruct(&d->dispatcher);
    ZetH264DecoderDestruct(&d->decoder);
    ZetClockRateTrackerDestruct(&d->displayClock);
    for (uint32_t i = 0; i < ZET_SVC_DECODER_CACHE_SIZE; ++i)
        ZetDataBufferDestruct(&d->cache[i].data);
    ZetAllocatorDeallocate(d->allocator, d->cache, sizeof(ZetSvcDecoderCacheEntry) * ZET_SVC_DECODER_CACHE_SIZE);
    ZetSemaphoreDestruct(&d->idle);
    ZetMutexDestruct(&d->lock);
    ZetDecoderPlugInDestruct(&d->base);
}

ZetBool ZetH264SvcDecoderPlugInDecode(ZetDecoderPlugIn *instance, const ZetRtpHeader *header,
                                      ZetMediaPayload *payload) {
    auto *d = reinterpret_cast<ZetSvcDecoder *>(instance);
    const ZetMediaPayloadEntry *entry = ZetMediaPayloadGetEntry(payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    if (entry == nullptr) {
        DEC_ERROR("Media payload missing packet payload");
        return ZET_FALSE;
    }
    ZetBool duplicate = ZET_FALSE;
    // The tracker sees the packet first, so its loss records are current before any decoding.
    // Repeats are included in the packet count below, but go no further and are reported as
    // handled.
    const uint8_t dependencyId = ProcessPacketForTracker(&d->tracker, header->sequenceNumber, &entry->buffer, &duplicate);
    ZetDecoderPlugInAddPacketCount(instance, dependencyId, (uint32_t)entry->buffer.length);
    if (duplicate) {
        DEC_DEBUG("RTP packet seq=%u (timestamp %lu) is a retransmission for source %u: ignoring.",
                  header->sequenceNumber, Ul(header->timestamp), d->sourceId);
        return ZET_TRUE;
    }
    return ZetSvcDecoderProcessPacket(d, header, payload);
}

ZetBool ZetSvcDecoderProcessPacket(ZetSvcDecoder *d, const ZetRtpHeader *header, ZetMediaPayload *payload) {
    if (gBypass.load(std::memory_order_relaxed))
        return ZET_TRUE;
    const ZetMediaPayloadEntry *entry = ZetMediaPayloadGetEntry(payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    if (entry == nullptr) {
        DEC_ERROR("Media payload missing packet payload");
        return ZET_FALSE;
    }
    // Header and payload are copied because the job runs later on another thread, when the
    // caller's objects may be gone.
    auto *job = static_cast<ReceivedPacketInfo *>(ZetAllocatorAllocate(d->allocator, sizeof(ReceivedPacketInfo)));
    if (job == nullptr) {
        DEC_ERROR("Error allocating received packet info");
        return ZET_FALSE;
    }
    job->decoder = d;
    if (ZetRtpHeaderConstructCopy(&job->header, header) == nullptr) {
        DEC_ERROR("Error copying RTP header");
        ZetAllocatorDeallocate(d->allocator, job, sizeof *job);
        return ZET_FALSE;
    }
    if (ZetMediaPayloadConstructCopy(&job->payload, payload) == nullptr) {
        DEC_ERROR("Error copying media payload");
        ZetRtpHeaderDestruct(&job->header);
        ZetAllocatorDeallocate(d->allocator, job, sizeof *job);
        return ZET_FALSE;
    }
    job->receiveTime = ZetTimeGetCurrentMonotonicTime();
    job->isIntra = ZetH264RtpPacketContainsIntraOrParameterSet(&entry->buffer) != ZET_FALSE;
    if (job->isIntra)
        ZetDecoderPlugInClearFir(&d->base);
    {
        // The packet is queued and counted before its job is submitted. The job may start at once,
        // and it expects to find a packet.
        ZetMutexGuard guard(&d->lock);
        ++d->pendingJobs;
        if (job->isIntra)
            ++d->pendingIntraPackets;
        QueueReceived(d, job);
    }
    bool submitted;
    if (ZetThreadPool *shared = SharedPool(d); shared != nullptr) {
        submitted = ZetThreadPoolSubmit(shared, ProcessReceivedPacket, d);
        // The host has a shared pool, so a local thread left from an earlier time without one is
        // shut down.
        if (submitted && !ZetThreadPoolSetThreadCount(&d->dispatcher, 0))
            DEC_ERROR("Error disabling plug-in-local dispatcher thread pool");
    } else {
        submitted = ZetThreadPoolGetThreadCount(&d->dispatcher) == 1 || ZetThreadPoolSetThreadCount(&d->dispatcher, 1);
        submitted = submitted && ZetThreadPoolSubmit(&d->dispatcher, ProcessReceivedPacket, d);
    }
    if (!submitted) {
        DEC_ERROR("Error dispatching recieved packet info to thread pool");
        {
            ZetMutexGuard guard(&d->lock);
            // The packet taken back may in principle be another one than was queued here, so the
            // counters and the release go by the returned job.
            job = TakeNewestReceived(d);
            --d->pendingJobs;
            if (job->isIntra)
                --d->pendingIntraPackets;
        }
        FreeReceived(job);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetSvcDecoderWakeupDispatcher(ZetSvcDecoder *d) {
    // DecodeJobRun and HandleDecodeSuccess call this with the lock already held, so the mutex has
    // to allow its holder to take it again.
    ZetMutexGuard guard(&d->lock);
    ++d->pendingJobs;
    ZetThreadPool *pool = SharedPool(d);
    if (pool == nullptr) {
        pool = &d->dispatcher;
        if (ZetThreadPoolGetThreadCount(pool) == 0)
            ZetThreadPoolSetThreadCount(pool, 1);
    }
    if (!ZetThreadPoolTrySubmit(pool, WakeupRun, d)) {
        DEC_DEBUG("Error executing wakeup action in thread pool: queue full?");
        // A lost wakeup only delays the scan: each received packet starts one of its own.
        --d->pendingJobs;
    }
}

void ZetSvcDecoderRequestIntra(ZetSvcDecoder *d) {
    // While an Intra packet is waiting in the queue it may already answer the need, so no further
    // request goes out. Callers hold the instance lock, which guards the count.
    if (d->pendingIntraPackets == 0)
        ZetDecoderPlugInSendFir(&d->base);
}

// Frees the payloads of a decoded run but leaves the slots valid. The numbers are then still
// recognised as repeats and do not look like holes to a scan. The distance limit ends the walk
// even if the last number is never met.
void ZetSvcDecoderMarkPacketDecoded(ZetSvcDecoder *d, uint16_t first, uint16_t last) {
    for (uint16_t seq = first;; ++seq) {
        ZetSvcDecoderCacheEntry *e = Slot(d, seq);
        if (Holds(e, seq)) {
            DEC_DEBUG("Marked %c%c (rtp seq %d) decoded for source %u", TAG(e), seq, d->sourceId);
            ReleaseData(e);
            e->dispatched = 0;
        }
        if (seq == last || (uint16_t)(seq - first) >= ZET_SVC_DECODER_CACHE_SIZE)
            break;
    }
}

// Returns to the state of a new instance as far as the stream is concerned. Stale positions and
// timestamps may remain, since cacheValid and anythingDecoded guard their use. The job and task
// counters are left alone, because work already queued will still lower them.
void ZetSvcDecoderResetState(ZetSvcDecoder *d) {
    H264SvcDecoderPlugInInner()->reset(d);
    for (uint32_t i = 0; i < ZET_SVC_DECODER_CACHE_SIZE; ++i) {
        ReleaseData(&d->cache[i]);
        d->cache[i].valid = 0;
        d->cache[i].dispatched = 0;
    }
    for (ZetSvcDecoderLayerState &s : d->tl0State)
        s = ZetSvcDecoderLayerState{};
    d->temporalLevelCount = 0;
    d->tl0LayerCount = 0;
    for (uint32_t &count : d->layerCount)
        count = 0;
    d->cacheValid = 0;
    d->anythingDecoded = 0;
    d->lateValid = 0;
    d->intraStartValid = 0;
    d->frameInProgress = 0;
    d->neededTemporalLayer = ZET_SVC_DECODER_NEED_INTRA;
    d->activeLayers = d->targetLayers = 0;
    d->currentLayersComplete = d->currentLayersCompleteAtDecode = d->tl0LayersComplete = 0;
    d->fastClockFrames = 0;
    ZetClockRateTrackerClear(&d->displayClock);
    DEC_INFO("Reset decoder for source %u.", d->sourceId);
}

void ZetSvcDecoderSetMaxPacketAge(uint32_t level, uint32_t ms) {
    // Level 0 has no age limit, and settings for it or for levels above 3 are ignored without
    // notice.
    if (level >= 1 && level <= 3)
        gMaxPacketAge[level].store(ms);
}
uint32_t ZetSvcDecoderGetMaxPacketAge(uint32_t level) {
    return level >= 1 && level <= 3 ? gMaxPacketAge[level].load(std::memory_order_relaxed) : 0;
}
// Any non-zero media type shares the second entry, so setting the lag for one of them changes it
// for all of them.
void ZetSvcDecoderSetMaxDisplayLag(uint32_t mediaType, uint32_t ms) { gMaxDisplayLag[mediaType != 0].store(ms); }
uint32_t ZetSvcDecoderGetMaxDisplayLag(uint32_t mediaType) { return gMaxDisplayLag[mediaType != 0].load(); }
void ZetSvcDecoderSetClockRateCheck(ZetBool on) { gClockRateCheck.store(on != ZET_FALSE); }
ZetBool ZetSvcDecoderGetClockRateCheck(void) { return gClockRateCheck.load() ? ZET_TRUE : ZET_FALSE; }
void ZetSvcDecoderSetClockRateLimit(uint32_t hertz) { gClockRateLimit.store(hertz); }
uint32_t ZetSvcDecoderGetClockRateLimit(void) { return gClockRateLimit.load(); }
void ZetSvcDecoderSetClockRateFrames(uint32_t frames) { gClockRateFrames.store(frames); }
uint32_t ZetSvcDecoderGetClockRateFrames(void) { return gClockRateFrames.load(); }
void ZetSvcDecoderSetMultipleConcealment(ZetBool on) { gMultipleConcealment.store(on != ZET_FALSE); }
ZetBool ZetSvcDecoderGetMultipleConcealment(void) { return gMultipleConcealment.load() ? ZET_TRUE : ZET_FALSE; }
void ZetSvcDecoderSetBypass(ZetBool on) { gBypass.store(on != ZET_FALSE); }

#undef DEC_DEBUG
#undef DEC_INFO
#undef DEC_WARNING
#undef DEC_ERROR
#undef TAG
#undef NOT_DECODING_HEAD
#undef NOT_DECODING_ARGS
