// The receive path: every RTP packet and RTCP subpacket of the session's
// connections arrives here on the media loop thread, finds its receiver or
// sender by SSRC and feeds the trackers and the ABA. No session lock is held
// while a receiver, a sender or a listener runs; the decoder cache changes
// under remoteLock only, and a victim drops its decoder after the lock.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "Os/ZetTime.h"
#include "client/ZetBandwidthReallocation.h"
#include "client/ZetClient.h"
#include "client/ZetClientListenerCall.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"

namespace {

// 20 bytes of IPv4 header plus 8 of UDP, added to each packet so that the measured rate is close
// to the load on the link.
constexpr uint32_t kIpUdpBytes = 28;
// The profile value that marks the one-byte form of RTP header extensions; blocks with another
// profile are not parsed.
constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
// Lower bound in bit/s for a rate reported by the peer, so a tiny value cannot push the local rate
// down to almost nothing.
constexpr uint32_t kMinPeerLinkRate = 50000;
constexpr uint32_t kReceiveTracker = 0;

// 1 second in nanoseconds. It is atomic because Allow reads it while the setter may run on another
// thread.
std::atomic<ZetTime> gWarningInterval{1000000000};

ZetLogCategory ClientMediaSessionReceiveCategory() { return gZetClientLogCategory; }
ZetLogCategory SenderCategory() { return gZetClientSenderLogCategory; }

// Warnings that a peer can trigger at packet rate: one per text and SSRC per
// interval, the rest counted and logged at DEBUG.
enum class Warning { kUnknownSource, kNackSecondary, kNackUnknown, kFirSecondary, kFirUnknown };

// Decides per pair of warning and SSRC whether a message may go out as a WARNING. The interval
// counts from the last one let through, not from the last event: with events at 0, 0.4, 0.9 and
// 1.0 s, the first and last are warnings and the two between are counted as 1 and 2.
class WarningLimiter {
  public:
    // ZET_TRUE to log as a WARNING; otherwise *suppressed is how many were held back so far.
    bool Allow(Warning warning, uint32_t ssrc, uint32_t *suppressed) {
        const ZetTime now = ZetTimeGetCurrentMonotonicTime();
        std::lock_guard<std::mutex> lock(mutex_);
        // The peer chooses the SSRCs, so the map needs a bound. Dropping all entries is cheap and
        // costs at most an early repeat of a warning for sources seen before.
        if (last_.size() > kMaxKeys)
            last_.clear();
        // Inserts only when the key is new; for a known key the stored time and count are kept and
        // inserted is false.
        auto [it, inserted] = last_.try_emplace({warning, ssrc}, Entry{now, 0});
        if (inserted || now - it->second.time >= gWarningInterval.load()) {
            it->second = Entry{now, 0};
            return true;
        }
        *suppressed = ++it->second.suppressed;
        return false;
    }

  private:
    static constexpr size_t kMaxKeys = 4096;
    // Time of the last WARNING let through and the number of events held back since then.
    struct Entry {
        ZetTime time;
        uint32_t suppressed;
    };
    std::mutex mutex_;
    // The warning kind is part of the key, so a flood of one kind does not silence another for the
    // same SSRC.
    std::map<std::pair<Warning, uint32_t>, Entry> last_;
};

// One limiter for the whole process, built on first use. Sessions share it, so the same SSRC in
// two sessions also shares its interval.
WarningLimiter &Limiter() {
    static WarningLimiter limiter;
    return limiter;
}

// The text must be a string literal holding one %lu, because the DEBUG form joins a suffix to it
// at compile time. The ssrc argument is evaluated more than once, so it should have no side
// effects.
#define ZET_CLIENT_PEER_WARNING(category, kind, ssrc, text)                                                          \
    do {                                                                                                               \
        uint32_t suppressed_ = 0;                                                                                      \
        if (Limiter().Allow((kind), (ssrc), &suppressed_))                                                             \
            ZET_LOG_WARNING((category), text, (unsigned long)(ssrc));                                                  \
        else                                                                                                           \
            ZET_LOG_DEBUG((category), text " (%" PRIu32 " held back)", (unsigned long)(ssrc), suppressed_);             \
    } while (0)

// Follows the owner pointers from the RTP session to its connection and on to the media session.
// It returns false if either link is null, and the callbacks then drop what they received.
bool ClientMediaSessionReceiveOwners(ZetRtpSession *rtpSession, ZetMediaConnection **connection,
                                     ZetClientMediaSession **session) {
    *connection = static_cast<ZetMediaConnection *>(rtpSession->owner);
    *session = *connection != nullptr ? static_cast<ZetClientMediaSession *>((*connection)->owner) : nullptr;
    return *session != nullptr;
}

// ZET_TRUE also covers a packet without an extension or with an unknown profile: the payload then
// simply gains no extension entries. ZET_FALSE is left for a block that could not be parsed or a
// null connection.
ZetBool ParseExtensionHeader(const ZetRtpHeader *header, ZetMediaConnection *connection, ZetMediaPayload *payload) {
    if (!header->extension) {
        ZET_LOG_INFO(ClientMediaSessionReceiveCategory(),
                     "RTP packet seq=%d ts=%lu from source %lu: no extension header.", header->sequenceNumber,
                     (unsigned long)header->timestamp, (unsigned long)header->ssrc);
        return ZET_TRUE;
    }
    if (header->extensionProfile != kOneByteExtensionProfile) {
        ZET_LOG_INFO(ClientMediaSessionReceiveCategory(),
                     "RTP packet seq=%d ts=%lu from source %lu: extension header has unknown type %x.",
                     header->sequenceNumber, (unsigned long)header->timestamp, (unsigned long)header->ssrc,
                     header->extensionProfile);
        return ZET_TRUE;
    }
    if (connection == nullptr ||
        !ZetRtpExtensionHeaderParserParseExtension(&connection->extensionParser, &header->extensionData, payload)) {
        ZET_LOG_INFO(ClientMediaSessionReceiveCategory(),
                     "RTP packet seq=%d ts=%lu from source %lu: unable to parse extension header.",
                     header->sequenceNumber, (unsigned long)header->timestamp, (unsigned long)header->ssrc);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Takes over the caller's reference and drops it at the end, so the receiver must not be used
// after this call. The type is written out for the caller's rate tracking, as it may differ from
// the connection's.
void DeliverToReceiver(ZetClientMediaSession *session, ZetClientReceiver *receiver, const ZetRtpHeader *header,
                       ZetMediaPayload *payload, uint32_t *mediaType) {
    *mediaType = receiver->source.type;
    // The cache is updated before the packet is handed over, so a decoder that has to make room is
    // dropped before this receiver works on the packet.
    ZetClientMediaSessionUpdateDecoderLruCache(session, receiver);
    ZetClientReceiverReceivePacket(receiver, header, payload);
    ZetClientReceiverRemoveReference(receiver);
}

// The sender of a feedback's SSRC, or null after the warning.
ZetClientSender *FeedbackSender(ZetClientMediaSession *session, uint32_t ssrc, Warning secondaryWarning,
                                Warning unknownWarning) {
    // A sender that is returned carries a reference which the caller must remove. A null result
    // with secondary set means that the SSRC is known, but not as a primary one.
    ZetBool secondary = ZET_FALSE;
    ZetClientSender *sender = ZetClientMediaSessionFindPrimarySender(session, ssrc, &secondary);
    if (sender != nullptr)
        return sender;
    // The macro needs literal texts, so the kind of feedback is told from the warning passed in:
    // kNackSecondary selects the NACK texts, other values the FIR texts.
    if (secondaryWarning == Warning::kNackSecondary) {
        if (secondary)
            ZET_CLIENT_PEER_WARNING(SenderCategory(), secondaryWarning, ssrc,
                                    "Received RTP FB NACK for secondary source %lu");
        else
            ZET_CLIENT_PEER_WARNING(SenderCategory(), unknownWarning, ssrc,
                                    "Received RTP FB NACK for unknown source %lu");
    } else {
        if (secondary)
            ZET_CLIENT_PEER_WARNING(SenderCategory(), secondaryWarning, ssrc, "Received PSFB FIR for secondary source %lu");
        else
            ZET_CLIENT_PEER_WARNING(SenderCategory(), unknownWarning, ssrc, "Received PSFB FIR for unknown source %lu");
    }
    return nullptr;
}

void HandleNack(ZetClientMediaSession *session, const ZetRtcpRtpfbNack *nack) {
    ZetClientSender *sender = FeedbackSender(session, nack->mediaSsrc, Warning::kNackSecondary, Warning::kNackUnknown);
    if (sender == nullptr)
        return;
    // One NACK names up to 17 packets: step 0 is pid itself, and step i stands for pid + i when
    // bit i - 1 of blp is set. With pid 65535 and blp 5 the numbers are 65535, 0 and 2, the cast
    // wrapping them to 16 bits.
    for (uint32_t i = 0; i <= 16; ++i) {
        if (i > 0 && (nack->blp & (1u << (i - 1))) == 0)
            continue;
        const uint16_t sequenceNumber = (uint16_t)(nack->pid + i);
        ZetBool handled = ZET_FALSE;
        {
            ZetClientListenerCall call(session);
            // Leaves the loop instead of returning, so that the reference on the sender is still
            // dropped below.
            if (!call.Entered())
                break;
            if (call.Callbacks().nackReceived != nullptr)
                handled = call.Callbacks().nackReceived(session, nack->mediaSsrc, sequenceNumber, session->userData);
        }
        // The listener's call has ended by now. It can claim single sequence numbers by returning
        // non-zero; the sender processes just the others.
        if (!handled)
            ZetClientSenderProcessNack(sender, sequenceNumber);
    }
    ZetClientSenderRemoveReference(sender);
}

// Each entry names its own SSRC, so senders are looked up per entry and an unknown one does not
// stop those after it.
void HandleFir(ZetClientMediaSession *session, const ZetRtcpPsfbFir *fir) {
    for (ZetSizeT i = 0; i < ZetVector_ZetRtcpFirEntrySize(&fir->entries); ++i) {
        const ZetRtcpFirEntry *entry = ZetVector_ZetRtcpFirEntryAt(&fir->entries, i);
        ZetClientSender *sender = FeedbackSender(session, entry->ssrc, Warning::kFirSecondary, Warning::kFirUnknown);
        if (sender == nullptr)
            continue;
        ZetBool handled = ZET_FALSE;
        {
            ZetClientListenerCall call(session);
            // When the listener can no longer be entered, the remaining entries are given up too;
            // the reference has to be dropped by hand before this return.
            if (!call.Entered()) {
                ZetClientSenderRemoveReference(sender);
                return;
            }
            if (call.Callbacks().firReceived != nullptr)
                handled = call.Callbacks().firReceived(session, entry->ssrc, session->userData);
        }
        if (!handled)
            ZetClientSenderProcessFir(sender, entry->sequenceNumber);
        ZetClientSenderRemoveReference(sender);
    }
}

// Serves the blocks of both sender and receiver reports; reporter is the SSRC that issued the
// report. Blocks for sources without a primary sender here are skipped silently, with no warning
// as for NACK and FIR.
void HandleReportBlocks(ZetClientMediaSession *session, uint32_t reporter, const ZetVector_ZetRtcpReportBlock *blocks) {
    for (ZetSizeT i = 0; i < ZetVector_ZetRtcpReportBlockSize(blocks); ++i) {
        const ZetRtcpReportBlock *block = ZetVector_ZetRtcpReportBlockAt(blocks, i);
        ZetBool secondary = ZET_FALSE;
        ZetClientSender *sender = ZetClientMediaSessionFindPrimarySender(session, block->ssrc, &secondary);
        if (sender == nullptr)
            continue;
        ZetClientSenderProcessReceiverReport(sender, reporter, block);
        ZetClientSenderRemoveReference(sender);
    }
}

void HandleLinkBitRate(ZetClientMediaSession *session, uint32_t bitRate) {
    // 0 and all-ones carry no rate; a peer's value is held within what this end may send.
    if (bitRate == 0 || bitRate == 0xFFFFFFFFu)
        return;
    // The ceiling is never below the floor, which std::clamp requires. With a send limit of
    // 2000000, a peer's 10000 becomes 50000 and 5000000 becomes 2000000; with a limit of 30000 the
    // result is 50000 for any rate.
    const uint32_t ceiling = std::max(session->maxSendBandwidth.load(), kMinPeerLinkRate);
    ZetMutexGuard guard(&session->aba.lock);
    session->aba.localRate = std::clamp(bitRate, kMinPeerLinkRate, ceiling);
}

} // namespace

// Applies to the whole process and takes effect with the next event, since Allow loads the value
// each time; times already stored are measured against the new interval.
void ZetClientMediaSessionSetPeerWarningInterval(ZetTime interval) { gWarningInterval.store(interval); }

// Wraps the packet buffer as the payload's first entry and then adds what the header extension
// holds. On ZET_TRUE the caller must destruct the payload; on ZET_FALSE it has been cleaned up
// already and must not be touched.
ZetBool ZetMediaPayloadConstructFromPayload(ZetMediaPayload *payload, const ZetRtpHeader *header,
                                            const ZetDataBuffer *buffer, ZetMediaConnection *connection,
                                            ZetAllocator *allocator) {
    if (ZetMediaPayloadConstruct(payload, allocator) == nullptr) {
        ZET_LOG_ERROR(ClientMediaSessionReceiveCategory(), "Unable to construct media payload for received packet");
        return ZET_FALSE;
    }
    ZetMediaPayloadEntry entry;
    if (ZetMediaPayloadEntryConstructBuffer(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, buffer) == nullptr) {
        ZET_LOG_ERROR(ClientMediaSessionReceiveCategory(), "Unable to construct media description for received packet");
        ZetMediaPayloadDestruct(payload);
        return ZET_FALSE;
    }
    const ZetBool added = ZetMediaPayloadAddEntry(payload, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
    // The local entry is destructed on both outcomes, before the result is looked at, so neither
    // path can leak it.
    ZetMediaPayloadEntryDestruct(&entry);
    if (!added) {
        ZET_LOG_ERROR(ClientMediaSessionReceiveCategory(), "Unable to insert media description for received packet");
        ZetMediaPayloadDestruct(payload);
        return ZET_FALSE;
    }
    // The result is ignored on purpose of delivery: a packet with an unreadable extension still
    // reaches its receiver, only without the extra entries.
    ParseExtensionHeader(header, connection, payload);
    return ZET_TRUE;
}

// Counts the packet, feeds the rate trackers and the ABA, then offers it to the listener and,
// unless that consumes it, to the receiver of its SSRC. The payload built here is destructed on
// each way out that follows its construction.
void ZetClientMediaSessionOnRtpReceived(ZetRtpSession *rtpSession, const ZetRtpHeader *header,
                                        const ZetDataBuffer *buffer, ZetBool verdict, const ZetRtpPacketInfo *info) {
    ZetMediaConnection *connection;
    ZetClientMediaSession *session;
    if (!ClientMediaSessionReceiveOwners(rtpSession, &connection, &session))
        return;
    // The time may be absent in two ways, a null info or an infinite value; both fall back to the
    // current time so that the trackers get a real one.
    ZetTime receiveTime = info != nullptr ? info->receiveTime : ZET_TIME_INFINITE;
    if (receiveTime == ZET_TIME_INFINITE)
        receiveTime = ZetTimeGetCurrentMonotonicTime();
    ZetMediaConnectionIncrementReceived(connection);
    ZetMediaPayload payload;
    if (!ZetMediaPayloadConstructFromPayload(&payload, header, buffer, connection, session->allocator))
        return;
    // With a 12-byte header and 1000 bytes of payload this is 8 * (12 + 1000 + 28) = 8320 bits.
    const uint32_t bits = 8 * ((uint32_t)ZetRtpHeaderGetSize(header) + buffer->length + kIpUdpBytes);
    ZetRateTrackerUpdate(&connection->receivedBitsTracker, bits, receiveTime);

    // The entry exists only if the extension parser stored it. Two 32-bit values are read from it,
    // so anything shorter than 8 bytes is ignored; memcpy avoids relying on the alignment of the
    // buffer.
    if (const ZetMediaPayloadEntry *tfrc = ZetMediaPayloadGetEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_TFRC);
        tfrc != nullptr && tfrc->buffer.length >= 2 * sizeof(uint32_t)) {
        uint32_t values[2];
        std::memcpy(values, tfrc->buffer.data, sizeof values);
        const ZetAbaTfrc tfrcValues{values[0], values[1]};
        // The session sequence number is optional: without a full 4 bytes the ABA is given a null
        // pointer rather than the 0 held in the variable.
        const ZetMediaPayloadEntry *seq = ZetMediaPayloadGetEntry(&payload, ZET_MEDIA_PAYLOAD_TAG_SESSION_SEQ);
        uint32_t sessionSeq = 0;
        const bool hasSeq = seq != nullptr && seq->buffer.length >= sizeof sessionSeq;
        if (hasSeq)
            std::memcpy(&sessionSeq, seq->buffer.data, sizeof sessionSeq);
        const ZetAbaReceiveRecord record{info != nullptr ? info->receiveTime : ZET_ABA_NO_RECEIVE_TIME};
        // Done before the listener sees the packet, so packets that it consumes still count for
        // the bandwidth estimate.
        ZetAbaRtpPacketReceived(&session->aba, &tfrcValues, hasSeq ? &sessionSeq : nullptr, receiveTime,
                                ZetRateTrackerGetRate(&session->receiveRateTracker), &record);
    }

    // Starts as the connection's type and is replaced by the receiver's own type once one is
    // found; the tracker at the end uses whichever it holds then.
    uint32_t mediaType = connection->localDescription.mediaType;
    bool consumed = false;
    {
        ZetClientListenerCall call(session);
        // If the listener cannot be entered, the packet goes no further: neither a receiver nor
        // the shaper group's tracker gets it.
        if (!call.Entered()) {
            ZetMediaPayloadDestruct(&payload);
            return;
        }
        if (call.Callbacks().packetReceived != nullptr)
            consumed = call.Callbacks().packetReceived(session, header, buffer, verdict, session->userData) != ZET_FALSE;
    }
    if (!consumed) {
        if (ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(session, header->ssrc)) {
            DeliverToReceiver(session, receiver, header, &payload, &mediaType);
        } else {
            ZetClientReceiver *late = nullptr;
            {
                ZetClientListenerCall call(session);
                // The listener may register the unknown source during this call. A non-zero answer
                // leads to a second lookup, so the packet that announced the source is delivered
                // instead of lost.
                if (call.Entered() && call.Callbacks().unknownSource != nullptr &&
                    call.Callbacks().unknownSource(session, header->ssrc, (ZetMediaType)mediaType,
                                                   header->payloadType, session->userData))
                    late = ZetClientMediaSessionFindReceiver(session, header->ssrc);
            }
            // Delivery waits until the listener's call has ended, so the receiver does not run
            // inside it.
            if (late != nullptr)
                DeliverToReceiver(session, late, header, &payload, &mediaType);
            else
                ZET_CLIENT_PEER_WARNING(ClientMediaSessionReceiveCategory(), Warning::kUnknownSource, header->ssrc,
                                        "Packet received for unknown source ID %lu");
        }
    }
    // Reached for consumed packets and unknown sources as well, since they used the link just the
    // same.
    ZetRateShaperGroupUpdateTracker(&session->rateShaperGroup, mediaType, kReceiveTracker, bits, receiveTime);
    ZetMediaPayloadDestruct(&payload);
}

void ZetClientMediaSessionOnRtcpReceived(ZetRtpSession *rtpSession, ZetRtcpSubpacket *subpacket) {
    ZetMediaConnection *connection;
    ZetClientMediaSession *session;
    if (!ClientMediaSessionReceiveOwners(rtpSession, &connection, &session))
        return;
    switch (subpacket->type) {
    case ZET_RTCP_TYPE_RTPFB:
        // In transport feedback, format 1 is the generic NACK; format 30 carries the old ABA
        // feedback.
        if (subpacket->feedback.fmt == 1) {
            HandleNack(session, &subpacket->nack);
        } else if (subpacket->feedback.fmt == 30) {
            ZetAbaOldFeedbackReceived(&session->aba, subpacket);
            // The estimate may just have changed, so bit rates are split again now instead of at
            // the next timer run.
            ZetBandwidthReallocationCalculate(session);
        }
        break;
    case ZET_RTCP_TYPE_PSFB:
        // In payload-specific feedback, format 4 is FIR and format 15 is application-layer
        // feedback, whose kind field tells the ABA report from the plain bit rate.
        if (subpacket->feedback.fmt == 4) {
            HandleFir(session, &subpacket->fir);
        } else if (subpacket->feedback.fmt == 15 && subpacket->abafb.kind == ZET_ABA_FEEDBACK_KIND_ABA) {
            ZetAbaFeedbackReceived(&session->aba, subpacket);
            ZetBandwidthReallocationCalculate(session);
        } else if (subpacket->feedback.fmt == 15 && subpacket->albr.kind == ZET_ABA_FEEDBACK_KIND_BIT_RATE) {
            HandleLinkBitRate(session, subpacket->albr.bitRate);
        }
        break;
    // A sender report has two uses: its timestamps go to the receiver of that source, and its
    // report blocks go to the local senders they describe. The blocks are handled even when no
    // receiver is found.
    case ZET_RTCP_TYPE_SR: {
        ZetBool secondary = ZET_FALSE;
        if (ZetClientReceiver *receiver =
                ZetClientMediaSessionFindPrimaryReceiver(session, subpacket->sr.ssrc, &secondary)) {
            ZetClientReceiverProcessSenderReport(receiver, subpacket->sr.ntpTimestamp, subpacket->sr.rtpTimestamp);
            ZetClientReceiverRemoveReference(receiver);
        }
        HandleReportBlocks(session, subpacket->sr.ssrc, &subpacket->sr.reports);
        break;
    }
    case ZET_RTCP_TYPE_RR:
        HandleReportBlocks(session, subpacket->rr.ssrc, &subpacket->rr.reports);
        break;
    default: // BYE unregisters nothing; the rest is not ours
        break;
    }
}

// Called with the session as its opaque context. The kind selects which figures go out: the old
// form leaves out the two averages, the bit rate form sends abaRate alone, and an unknown kind
// sends nothing.
void ZetClientMediaSessionSendAbaFeedback(void *context, uint32_t sendTime, uint32_t delay, uint32_t receivedRate,
                                          uint32_t lossEventRate, uint32_t abaRate, int32_t averageDelayDifference,
                                          uint32_t averageArrivalDifference, uint32_t feedbackKind) {
    auto *session = static_cast<ZetClientMediaSession *>(context);
    ZetMediaConnection *connection = nullptr;
    // The ABA belongs to the session and not to one media type, so the first occupied slot carries
    // the feedback; with no connection it is dropped.
    for (uint32_t i = 0; i < ZET_CLIENT_MEDIA_TYPES && connection == nullptr; ++i)
        connection = session->connections[i].load();
    if (connection == nullptr)
        return;
    ZetRtcpSession *rtcp = &connection->rtpSession.rtcp;
    switch (feedbackKind) {
    case ZET_ABA_FEEDBACK_KIND_OLD:
        ZetRtcpSessionSendOldAbaFeedback(rtcp, sendTime, delay, receivedRate, lossEventRate, abaRate);
        break;
    case ZET_ABA_FEEDBACK_KIND_ABA:
        ZetRtcpSessionSendAbaFeedback(rtcp, sendTime, delay, receivedRate, lossEventRate, abaRate,
                                      averageDelayDifference, averageArrivalDifference);
        break;
    case ZET_ABA_FEEDBACK_KIND_BIT_RATE:
        ZetRtcpSessionSendAvailableLinkBitrate(rtcp, abaRate);
        break;
    default:
        break;
    }
}

// Keeps the receivers with a decoder in order of use, the latest at the front, and evicts from the
// back. With capacity 2 and packets for A, B and then C, A loses its decoder, the list reads C, B
// and the count stays 2.
void ZetClientMediaSessionUpdateDecoderLruCache(ZetClientMediaSession *session, ZetClientReceiver *receiver) {
    // Capacity 0 turns the cache off, and only video and application sources take part. This first
    // look is made without the lock to keep the common way out cheap; the value is read again
    // under it.
    if (session->decoderCacheCapacity == 0 ||
        (receiver->source.type != ZET_MEDIA_TYPE_VIDEO && receiver->source.type != ZET_MEDIA_TYPE_APPLICATION))
        return;
    ZetClientReceiver *victim = nullptr;
    uint32_t capacity;
    {
        ZetMutexGuard guard(&session->remoteLock);
        capacity = session->decoderCacheCapacity;
        ZetList_ZetVoidPtr *list = &session->decoderCache;
        // The receiver already counts, so its node is taken out only to be put back in front.
        if (receiver->inDecoderCache) {
            ZetList_ZetVoidPtrErase(list, receiver->decoderCacheNode);
        } else if (session->decoderCacheCount >= capacity) {
            // The node before the sentinel is the least recently used one. The count stays as it
            // is, because the current receiver takes the freed place.
            ZetListNode_ZetVoidPtr *last = list->sentinel.previous;
            victim = static_cast<ZetClientReceiver *>(last->value);
            ZetList_ZetVoidPtrErase(list, last);
            victim->inDecoderCache = ZET_FALSE;
            victim->decoderCacheNode = nullptr;
            // The list holds plain pointers, so a reference is taken while the lock still protects
            // the victim; it keeps the victim alive until its decoder is dropped below.
            ZetClientReceiverAddReference(victim);
        } else {
            ++session->decoderCacheCount;
        }
        void *value = receiver;
        if (ZetList_ZetVoidPtrPushFront(list, &value)) {
            // The node is remembered so that the next packet can unlink it directly, without
            // searching the list.
            receiver->decoderCacheNode = ZetList_ZetVoidPtrBegin(list);
            receiver->inDecoderCache = ZET_TRUE;
        } else {
            receiver->decoderCacheNode = nullptr;
            receiver->inDecoderCache = ZET_FALSE;
            // In all three branches above the count included this receiver, and now it has no
            // node, so one is taken off.
            --session->decoderCacheCount;
        }
    }
    if (victim == nullptr)
        return;
    ZET_LOG_INFO(ClientMediaSessionReceiveCategory(), "Decoder cache size of %u exceeded. Destroying decoder for %s.",
                 capacity, ZetStringLength(&victim->name) != 0 ? ZetStringCStr(&victim->name) : "source");
    // Dropping a decoder may take time, so it happens after remoteLock is released and other
    // threads can go on finding receivers.
    ZetClientReceiverResetDecoder(victim);
    ZetClientReceiverRemoveReference(victim);
}

// Changes only the limit. Decoders already in the cache stay there until a later packet causes an
// eviction.
void ZetClientMediaSessionSetDecoderCacheCapacityForTest(ZetClientMediaSession *session, uint32_t capacity) {
    ZetMutexGuard guard(&session->remoteLock);
    session->decoderCacheCapacity = capacity;
}

ZetBool ZetClientMediaSessionGetRemoteSourceStatistics(ZetClientMediaSession *session, uint32_t sourceId,
                                                       ZetClientReceiverStatistics *statistics) {
    // This lookup and those in the functions below return a referenced receiver, which cannot go
    // away during the call; the reference must be removed on each path after a successful lookup.
    ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(session, sourceId);
    if (receiver == nullptr)
        return ZET_FALSE;
    ZetClientReceiverGetStatistics(receiver, statistics);
    ZetClientReceiverRemoveReference(receiver);
    return ZET_TRUE;
}

ZetBool ZetClientMediaSessionGetRemoteSourceFormat(ZetClientMediaSession *session, uint32_t sourceId,
                                                   ZetMedia *format) {
    ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(session, sourceId);
    if (receiver == nullptr)
        return ZET_FALSE;
    // The result is kept in a local so that the reference can be dropped before returning.
    const ZetBool result = ZetClientReceiverGetCurrentCodec(receiver, format);
    ZetClientReceiverRemoveReference(receiver);
    return result;
}

ZetBool ZetClientMediaSessionSetRemoteSourceDecoderOption(ZetClientMediaSession *session, uint32_t sourceId,
                                                          int32_t value) {
    ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(session, sourceId);
    if (receiver == nullptr)
        return ZET_FALSE;
    const ZetBool result = ZetClientReceiverDecoderControl(receiver, value);
    ZetClientReceiverRemoveReference(receiver);
    return result;
}

// Resets the decoder but leaves the receiver registered, so later packets for the source still
// find it. An unknown id does nothing.
void ZetClientMediaSessionReleaseRemoteDecoder(ZetClientMediaSession *session, uint32_t sourceId) {
    if (ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(session, sourceId)) {
        ZetClientReceiverResetDecoder(receiver);
        ZetClientReceiverRemoveReference(receiver);
    }
}

#undef ZET_CLIENT_PEER_WARNING
