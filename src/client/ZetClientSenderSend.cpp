// The sender at work: codec selection with the pending encoder, raw frames,
// numbering, energy, FEC, the retransmission cache and the answers to NACKs,
// FIRs and receiver reports. The sender's lock is never held while the send
// path, a listener or an encoder call that may call back runs.
#include <algorithm>
#include <atomic>
#include <cinttypes>

#include "Os/ZetTime.h"
#include "Rtp/ZetRtpExtensionHeader.h"
#include "audio/ZetAudioTone.h"
#include "client/ZetClient.h"
#include "client/ZetClientListenerCall.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetClientSender.h"

namespace {

// ZetTime counts nanoseconds here: one millisecond is 1000000 units, so the bounds below come out
// as 50 ms, 1 s and 5 s.
constexpr ZetTime kMs = 1000000;
constexpr ZetTime kSecond = 1000 * kMs;
constexpr ZetTime kMinRtt = 50 * kMs;
constexpr ZetTime kMaxRtt = kSecond;
constexpr ZetTime kMaxPacketCacheTime = 5 * kSecond;
constexpr ZetSizeT kExtensionBlock = 32;
// Passed as the send class of packets resent for a NACK; first transmissions and FEC packets carry
// the class from the encoder's frame info instead.
constexpr uint32_t kRetransmissionClass = 2;

// Both settings are process-wide and apply to every sender. They are atomic because the setters
// take no lock and may run while senders are working.
std::atomic<ZetTime> gInfoLineInterval{kSecond};
// A percentage of the sender's target bit rate: at 100, a sender with a 1000000 bps target stops
// answering NACKs with resends once its measured retransmission rate is above 1000000 bps.
std::atomic<uint32_t> gRetransmitLimitPercent{100};

ZetLogCategory ClientSenderSendCategory() { return gZetClientSenderLogCategory; }

const char *TrueFalse(bool value) { return value ? "true" : "false"; }
const char *Tf(bool value) { return value ? "T" : "F"; }

// The session's round-trip time clamped to [50 ms, 1 s]; unknown reads as the floor.
ZetTime ClampedRtt(ZetClientMediaSession *session) {
    // The floor keeps the repeat windows built on this value from shrinking to nothing on a fast
    // link, and the ceiling keeps one bad measurement from muting requests for long. A measured 20
    // ms gives 50 ms, 80 ms stays as it is, and 3 s gives 1 s.
    const ZetTime rtt = ZetClientSenderGetRoundTripTime(session);
    return rtt == ZET_TIME_INFINITE ? kMinRtt : std::clamp(rtt, kMinRtt, kMaxRtt);
}

// INFO for the first line of a text per source and interval, DEBUG for the rest.
ZetLogLevel InfoLevel(ZetClientSender *sender, const char *text) {
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    // Several callers log through this function from inside a section that already holds the
    // sender's lock, so that lock has to allow re-entry by the same thread.
    ZetMutexGuard guard(&sender->lock);
    for (ZetClientSenderInfoLine &line : sender->infoLines) {
        // Slots fill from the front and are not freed here, so the first empty slot proves that
        // the text has not been seen before, and the search can stop there.
        if (line.text == nullptr) {
            line = {text, now, 0};
            return ZET_LOG_LEVEL_INFO;
        }
        // Texts are compared by address and not by content, so callers must pass a string literal
        // or other storage that outlives the sender. A text built in a temporary buffer would not
        // be recognised reliably.
        if (line.text != text)
            continue;
        if (now - line.lastInfo >= gInfoLineInterval.load()) {
            line.lastInfo = now;
            line.suppressed = 0;
            return ZET_LOG_LEVEL_INFO;
        }
        ++line.suppressed;
        return ZET_LOG_LEVEL_DEBUG;
    }
    // The table is full and the text has no slot. Such a line goes out at INFO each time, so it is
    // not throttled at all.
    return ZET_LOG_LEVEL_INFO;
}

#define ZET_SENDER_INFO(sender, function, text, ...)                                                                   \
    ZetLogFormatted(InfoLevel((sender), (text)), ClientSenderSendCategory(), ZET_LOG_FILE, __LINE__, (function),       \
                    (text)__VA_OPT__(, ) __VA_ARGS__)

// A format record from the allocator, copied or assigned into place.
bool KeepFormat(ZetMedia *&slot, const ZetMedia *format, ZetAllocator *allocator) {
    // An existing record is overwritten in place, so the slot's pointer stays the same. When there
    // is none, the slot is set only after the copy has succeeded, so it never points at a
    // half-built record.
    if (slot != nullptr)
        return ZetMediaAssign(slot, format) != nullptr;
    auto *copy = static_cast<ZetMedia *>(ZetAllocatorAllocate(allocator, sizeof(ZetMedia)));
    if (copy == nullptr)
        return false;
    if (ZetMediaConstructCopy(copy, format) == nullptr) {
        // The copy was not constructed, so only the raw memory is handed back and no destructor is
        // run.
        ZetAllocatorDeallocate(allocator, copy, sizeof(ZetMedia));
        return false;
    }
    slot = copy;
    return true;
}

// These four fields decide whether the running encoder can stay. A format that matches in all of
// them counts as the current one, and ZetClientSenderSelectCodec then builds no new encoder.
bool SameFormat(const ZetMedia *a, const ZetMedia *b) {
    return ZetStringEqual(&a->name, &b->name) && a->clockRate == b->clockRate && a->payloadType == b->payloadType &&
           a->channels == b->channels;
}

// Called without the sender's lock and before the encoder is installed, so the listener sees an
// encoder that is not yet reachable through the sender. The event is skipped when the listener
// call cannot be entered or no callback is set.
void RaiseEncoderCreated(ZetClientSender *sender, ZetEncoderPlugIn *encoder) {
    ZetClientMediaSession *session = sender->mediaSession;
    ZetClientListenerCall call(session);
    if (call.Entered() && call.Callbacks().encoderCreated != nullptr)
        call.Callbacks().encoderCreated(session, sender->source.id, encoder, session->userData,
                                        sender->sourceContext);
}

// Ends an encoder's life in a fixed order: stop it, tell the listener, then release it. The
// release comes last because the listener still receives the encoder pointer.
void RaiseEncoderDestroyed(ZetClientSender *sender, ZetEncoderPlugIn *encoder) {
    if (encoder->type->Stop != nullptr)
        encoder->type->Stop(encoder);
    ZetClientMediaSession *session = sender->mediaSession;
    {
        // The inner scope ends the listener call before the encoder is released, so the release
        // does not run inside it.
        ZetClientListenerCall call(session);
        if (call.Entered() && call.Callbacks().encoderDestroyed != nullptr)
            call.Callbacks().encoderDestroyed(session, sender->source.id, encoder, session->userData,
                                              sender->sourceContext);
    }
    ZetCodecRelease(encoder);
}

// The FEC and RTX formats follow the session's negotiation.
void RefreshSecondaryFormats(ZetClientSender *sender) {
    ZetClientMediaSession *session = sender->mediaSession;
    const uint32_t type = sender->source.type;
    // The type indexes the session's per-type tables below, so a value beyond them has to be
    // turned away first.
    if (type >= ZET_CLIENT_MEDIA_TYPES)
        return;
    // The negotiated formats are first copied into locals under the session's table lock and then
    // stored under the sender's lock. The two locks are therefore never held together here, and no
    // lock order between them arises.
    ZetMedia fec, rtx;
    ZetMediaConstruct(&fec, 0, "", sender->allocator);
    ZetMediaConstruct(&rtx, 0, "", sender->allocator);
    bool haveFec = false, haveRtx = false;
    uint8_t payloadType;
    {
        ZetMutexGuard guard(&sender->lock);
        payloadType = sender->payloadType;
    }
    {
        ZetMutexGuard guard(&session->tableLock);
        if (const ZetMedia *negotiated = session->fecFormat[type])
            haveFec = ZetMediaAssign(&fec, negotiated) != nullptr;
        const ZetMediaConnection *connection = session->connections[session->connectionOfType[type]].load();
        // An RTX format is looked up only when the remote side has described media it receives,
        // and it must belong to the primary payload type read above. Without a match haveRtx stays
        // false.
        if (connection != nullptr && connection->remoteDescription != nullptr &&
            connection->remoteDescription->receiveMediaPresent)
            haveRtx = ZetVector_ZetMediaFindRtx(&connection->remoteDescription->receiveMedia, payloadType, &rtx);
    }
    {
        ZetMutexGuard guard(&sender->lock);
        // A format is only added or replaced here, never cleared. If the negotiation no longer
        // yields one, the sender goes on using the record it kept earlier.
        if (haveFec && !KeepFormat(sender->fecFormat, &fec, sender->allocator))
            ZET_LOG_ERROR(ClientSenderSendCategory(), "Unable to keep the FEC format of source %" PRIu32,
                          sender->source.id);
        if (haveRtx && !KeepFormat(sender->rtxFormat, &rtx, sender->allocator))
            ZET_LOG_ERROR(ClientSenderSendCategory(), "Unable to keep the RTX format of source %" PRIu32,
                          sender->source.id);
    }
    ZetMediaDestruct(&rtx);
    ZetMediaDestruct(&fec);
}

// True only for a secondary SSRC that is present and differs from the primary one. If both were
// equal the packet would count as primary and go through caching and frame counting.
bool IsSecondary(const ZetClientSender *sender, uint32_t ssrc) {
    return ssrc != sender->source.id && sender->source.secondaryIdPresent && ssrc == sender->source.secondaryId;
}

// FEC header on the secondary template; under the sender's lock. False without a FEC format.
bool NextFecHeader(ZetClientSender *sender, ZetRtpHeader *out) {
    if (sender->fecFormat == nullptr)
        return false;
    ZetRtpHeader *h = &sender->secondaryRtpHeader.header;
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    // FEC and RTX packets draw on the same counter because both use the secondary template. The
    // number is spent even if the header copy fails afterwards, which leaves a gap and not a
    // duplicate.
    ++h->sequenceNumber;
    // The FEC timestamp follows the wall time between FEC packets and not the media timestamps.
    // With a 90000 Hz clock and 20 ms since the last one, it grows by 20000000 * 90000 /
    // 1000000000 = 1800. The first FEC packet leaves the template's timestamp unchanged.
    if (sender->lastFecTime != 0 && now > sender->lastFecTime)
        h->timestamp += (uint32_t)((uint64_t)(now - sender->lastFecTime) * sender->fecFormat->clockRate / kSecond);
    sender->lastFecTime = now;
    h->marker = 0;
    h->payloadType = (uint8_t)sender->fecFormat->payloadType;
    return ZetRtpHeaderConstructCopy(out, h) != nullptr;
}

// RTX header for a cached packet; under the sender's lock. False without an RTX format.
bool NextRtxHeader(ZetClientSender *sender, const ZetRtpHeader *original, ZetRtpHeader *out) {
    if (sender->rtxFormat == nullptr)
        return false;
    ZetRtpHeader *h = &sender->secondaryRtpHeader.header;
    ++h->sequenceNumber;
    if (ZetRtpHeaderConstructCopy(out, h) == nullptr)
        return false;
    // Marker and timestamp come from the original packet, while SSRC and sequence number come from
    // the secondary template. Only the copy is changed, so the template's own timestamp, which the
    // FEC headers build on, is not disturbed.
    out->marker = original->marker;
    out->payloadType = (uint8_t)sender->rtxFormat->payloadType;
    out->timestamp = original->timestamp;
    return true;
}

// The minimum encode rates of the session's other senders that have sent since their start.
uint64_t OthersMinBitRate(ZetClientSender *self, uint32_t ownMinimum) {
    uint64_t sum = 0;
    for (uint32_t type = 0; type < ZET_CLIENT_MEDIA_TYPES; ++type)
        sum += ZetClientMediaSessionSumMinEncodeBitRate(self->mediaSession, (ZetMediaType)type);
    // After a reset this sender may have sent already: the sums hold it then, and it counts once.
    bool sent;
    {
        ZetMutexGuard guard(&self->lock);
        sent = self->hasSent;
    }
    // The subtraction is capped at the sum, because the encoder's minimum may have changed between
    // the two readings and an unsigned result below zero would wrap to a huge rate.
    return sent ? sum - std::min<uint64_t>(sum, ownMinimum) : sum;
}

// The first packet after a start or reset raises a valid send estimate to what the sending encoders need.
void AccountBandwidth(ZetClientSender *sender, ZetBool reset) {
    {
        ZetMutexGuard guard(&sender->lock);
        // A reset clears the flag, so the estimate is checked again on this packet even though an
        // earlier one had already done it.
        if (reset)
            sender->bandwidthAccounted = ZET_FALSE;
        if (sender->bandwidthAccounted)
            return;
    }
    // The rates are gathered without the sender's lock because they call into the encoder and go
    // through the session's other senders. Another thread may finish the same work meanwhile,
    // hence the second look at the flag below.
    const uint32_t own = ZetClientSenderGetEncoderMinBitRate(sender);
    const uint64_t need = own + OthersMinBitRate(sender, own);
    ZetMutexGuard guard(&sender->lock);
    if (sender->bandwidthAccounted)
        return;
    {
        ZetAba *aba = &sender->mediaSession->aba;
        ZetMutexGuard abaGuard(&aba->lock);
        // The estimate is only ever raised: with a need of 500000, a local rate of 300000 becomes
        // 500000 and one of 800000 stays. A disabled or unset estimate is left alone, yet the
        // packet still counts as accounted.
        if (aba->sendEnabled && aba->localRate != ZET_ABA_RATE_UNSET && aba->localRate < need)
            aba->localRate = (uint32_t)std::min<uint64_t>(need, UINT32_MAX);
    }
    sender->bandwidthAccounted = ZET_TRUE;
}

// Stores a packet with its payload so that ZetClientSenderProcessNack can resend it. The caller
// holds the sender's lock. It builds a ZetMediaPayload with one entry for the payload and, if
// there are extension bytes, a second one, and destroys its own copy on the way out. A failure is
// only logged: the packet is still sent, but it gets no cache entry.
void CachePacket(ZetClientSender *sender, const ZetRtpHeader *header, const ZetDataBuffer *extension,
                 const ZetDataBuffer *payload, ZetBool streamStart) {
    const int seq = header->sequenceNumber;
    const unsigned long ts = header->timestamp;
    const uint32_t id = sender->source.id;
    ZetMediaPayload media;
    if (ZetMediaPayloadConstruct(&media, sender->allocator) == nullptr) {
        ZET_LOG_ERROR(ClientSenderSendCategory(),
                      "Unable to construct media payload for caching packet %d (ts %lu) in sender cache for source %u",
                      seq, ts, id);
        return;
    }
    bool ok = false;
    ZetMediaPayloadEntry entry;
    if (ZetMediaPayloadEntryConstructBuffer(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, payload) == nullptr) {
        ZET_LOG_ERROR(ClientSenderSendCategory(),
                      "Unable to construct media description for packet payload for caching packet %d (ts %lu) in "
                      "sender cache for source %u",
                      seq, ts, id);
    } else {
        ok = ZetMediaPayloadAddEntry(&media, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
        // The local entry is destroyed whether or not the add worked, since this function
        // constructed it. The same variable is then constructed afresh for the extension.
        ZetMediaPayloadEntryDestruct(&entry);
        if (!ok)
            ZET_LOG_ERROR(ClientSenderSendCategory(),
                          "Unable to insert media description for packet payload for caching packet %d (ts %lu) in "
                          "sender cache for source %u",
                          seq, ts, id);
    }
    // An empty extension gets no entry. On a resend the missing tag leads to a packet that is sent
    // without an extension buffer.
    if (ok && extension != nullptr && extension->length != 0) {
        if (ZetMediaPayloadEntryConstructBuffer(&entry, ZET_MEDIA_PAYLOAD_TAG_EXTENSION, extension) == nullptr) {
            ZET_LOG_ERROR(ClientSenderSendCategory(),
                          "Unable to construct media description for packet extension header for caching packet %d "
                          "(ts %lu) in sender cache for source %u",
                          seq, ts, id);
            // A packet whose extension could not be stored is not cached at all, so the cache does
            // not hold a version of the packet that lacks it.
            ok = false;
        } else {
            ok = ZetMediaPayloadAddEntry(&media, ZET_MEDIA_PAYLOAD_TAG_EXTENSION, &entry);
            ZetMediaPayloadEntryDestruct(&entry);
            if (!ok)
                ZET_LOG_ERROR(ClientSenderSendCategory(),
                              "Unable to insert media description for packet extension header for caching packet %d "
                              "(ts %lu) in sender cache for source %u",
                              seq, ts, id);
        }
    }
    if (ok) {
        if (ZetRtpPacketCacheAddEntry(&sender->packetCache, header, &media, ZET_TRUE, streamStart))
            ZET_LOG_DEBUG(ClientSenderSendCategory(),
                          "Cached packet %d (ts %lu) in sender cache for source %u, start=%s", seq, ts, id,
                          TrueFalse(streamStart));
        else
            ZET_LOG_ERROR(ClientSenderSendCategory(),
                          "Error caching packet %d (ts %lu) in sender cache for source %u, start=%s", seq, ts, id,
                          TrueFalse(streamStart));
    }
    ZetMediaPayloadDestruct(&media);
}

// Records that a packet was sent without keeping its payload. ZetClientSenderProcessNack can then
// tell a packet that was deliberately not cached, whose NACK it ignores, from an unknown one, for
// which it may ask for an intra frame. The caller holds the sender's lock.
void TrackPacket(ZetClientSender *sender, const ZetRtpHeader *header, ZetBool streamStart) {
    const int seq = header->sequenceNumber;
    const unsigned long ts = header->timestamp;
    const uint32_t id = sender->source.id;
    if (ZetRtpPacketCacheGetSize(&sender->packetCache) == 0) {
        ZET_LOG_DEBUG(ClientSenderSendCategory(),
                      "Not tracking packet %d (ts %lu) in sender cache for source %u: cache not enabled", seq, ts, id);
    } else if (ZetRtpPacketCacheContains(&sender->packetCache, header->sequenceNumber)) {
        ZET_LOG_DEBUG(ClientSenderSendCategory(),
                      "Not tracking non-cached packet %d (ts %lu): already in in sender cache for source %u", seq, ts,
                      id);
    } else if (ZetRtpPacketCacheAddEntry(&sender->packetCache, header, nullptr, ZET_FALSE, streamStart)) {
        ZET_LOG_DEBUG(ClientSenderSendCategory(),
                      "Tracked non-cached packet %d (ts %lu) in sender cache for source %u, start=%s", seq, ts, id,
                      TrueFalse(streamStart));
    } else {
        ZET_LOG_ERROR(ClientSenderSendCategory(), "Error tracking non-cached packet %d (ts %lu) in sender cache for source %u, start=%s",
                      seq, ts, id, TrueFalse(streamStart));
    }
}

// A NACK that cannot be served by a resend asks for an intra frame, at most
// once per 2 x RTT and not while one is queued.
void ForceIntraForNack(ZetClientSender *sender, ZetEncoderPlugIn *encoder) {
    // The clock and the round-trip time are read before the lock is taken. With a 80 ms round trip
    // the window is 160 ms, and a second request that comes exactly 160 ms after the first is
    // still dropped.
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    const ZetTime window = 2 * ClampedRtt(sender->mediaSession);
    {
        ZetMutexGuard guard(&sender->lock);
        if (sender->queuedIntraPackets > 0 || (sender->haveNackIntra && now - sender->nackIntraTime <= window)) {
            ZET_LOG_DEBUG(ClientSenderSendCategory(), "Intra frame for source %" PRIu32 " already requested",
                          sender->source.id);
            return;
        }
        // The time is recorded before the encoder is called, so a second NACK arriving during that
        // call already finds the request noted.
        sender->haveNackIntra = ZET_TRUE;
        sender->nackIntraTime = now;
    }
    // Called after the lock is released, because the encoder may answer by sending frames at once,
    // and that path takes the sender's lock itself.
    encoder->type->ProcessFir(encoder);
}

// These helpers split a time into whole and fractional parts for the log formats. 12345678 ns
// prints as 12.345678 ms, which is why the fraction is padded to six digits for milliseconds and
// nine for seconds.
long long Ms(ZetTime t) { return (long long)(t / kMs); }
long SubMs(ZetTime t) { return (long)(t % kMs); }
unsigned Sec(ZetTime t) { return (unsigned)(t / kSecond); }
unsigned SubSec(ZetTime t) { return (unsigned)(t % kSecond); }

// The NACK log lines use this fixed name as their function, where the other handlers pass
// __func__.
constexpr const char *kNackFunction = "ZetClientSenderProcessNack_";

// The decision is made under the sender's lock and carried out after it is released. This value
// bears the outcome across that boundary.
enum class NackAction { kNone, kIntra, kResend };

// What a newly selected encoder is told before it is installed.
struct EncoderSettings {
    uint32_t size[2];
    uint32_t frameRate;
    uint32_t bitRate;
    uint32_t packetCacheSize; // the encoder's answer
};

// The packet cache size is left out of the comparison on purpose: it is the encoder's answer and
// is 0 in a freshly read set of wanted settings, so comparing it would keep the install loop
// running.
bool SameSettings(const EncoderSettings &a, const EncoderSettings &b) {
    return a.size[0] == b.size[0] && a.size[1] == b.size[1] && a.frameRate == b.frameRate && a.bitRate == b.bitRate;
}

// Encoder calls only: the caller holds no sender lock.
EncoderSettings ConfigureEncoder(ZetEncoderPlugIn *encoder, EncoderSettings settings) {
    // Each of these entries is optional for a plug-in. If GetPacketCacheSize is missing the size
    // stays 0, and the install step then leaves the cache's size unchanged.
    if (encoder->type->SetFrameSize != nullptr)
        encoder->type->SetFrameSize(encoder, settings.size);
    if (encoder->type->SetFrameRate != nullptr)
        encoder->type->SetFrameRate(encoder, settings.frameRate);
    if (encoder->type->SetBitRate != nullptr)
        encoder->type->SetBitRate(encoder, settings.bitRate);
    if (encoder->type->GetPacketCacheSize != nullptr)
        settings.packetCacheSize = encoder->type->GetPacketCacheSize(encoder);
    return settings;
}

} // namespace

void ZetClientSenderSetInfoLineInterval(ZetTime interval) { gInfoLineInterval.store(interval); }

// A value of 0 does not block resends. It makes the computed limit 0, which
// ZetClientSenderProcessNack treats as no limit.
void ZetClientSenderSetRetransmitLimit(uint32_t percentOfTarget) { gRetransmitLimitPercent.store(percentOfTarget); }

ZetTime ZetClientSenderGetRoundTripTime(ZetClientMediaSession *session) {
    // The estimator's value is multiplied by 1000 to reach nanoseconds, so it is in microseconds:
    // 80000 becomes 80 ms. Zero means that nothing has been measured yet and is reported as
    // infinite.
    const uint32_t rtt = ZetAbaGetRtt(&session->aba);
    return rtt == 0 ? ZET_TIME_INFINITE : (ZetTime)rtt * 1000;
}

// Makes the sender use an encoder for the given format and creates one if the current one differs.
// The first caller becomes the installer and runs the loop below; a caller that arrives during a
// switch only parks its encoder and returns true before that encoder is in place. An unknown codec
// or a failed construction returns false and leaves the running encoder untouched.
ZetBool ZetClientSenderSelectCodec(ZetClientSender *sender, const ZetMedia *format) {
    bool current;
    {
        ZetMutexGuard guard(&sender->lock);
        // While a switch is under way the encoder pointer is null, so a second selection of the
        // same format does not count as current and builds another encoder.
        current = sender->encoder != nullptr && SameFormat(&sender->encoder->format, format);
    }
    if (!current) {
        const char *name = ZetStringCStr(&format->name);
        uintptr_t userValue = 0;
        const ZetEncoderPlugInType *type =
            ZetClientMediaSessionGetEncoderPlugInByMimeType(sender->mediaSession, name, &userValue);
        if (type == nullptr)
            return ZET_FALSE;
        // The new encoder is built before the old one is given up, so a failure here costs nothing
        // but this selection.
        ZetEncoderPlugIn *created = type->Construct(&sender->source, format, sender, userValue, sender->allocator);
        if (created == nullptr) {
            ZET_LOG_ERROR(ClientSenderSendCategory(), "Encoder construct failure for codec %s", name);
            return ZET_FALSE;
        }
        ZET_LOG_INFO(ClientSenderSendCategory(), "Created encoder for codec %s", name);
        ZetEncoderPlugIn *old = nullptr, *replaced = nullptr;
        bool install = false;
        {
            ZetMutexGuard guard(&sender->lock);
            if (sender->switching) {
                // Only the latest selection matters, so a parked encoder that was not yet picked
                // up is displaced by the newer one.
                replaced = sender->pendingEncoder;
                sender->pendingEncoder = created;
            } else {
                old = sender->encoder;
                // From here until the install the sender has no encoder: frames are answered with
                // NO_ENCODER, and NACKs and FIRs are dropped with a log line.
                sender->encoder = nullptr;
                sender->switching = ZET_TRUE;
                install = true;
            }
        }
        // The displaced encoder was never announced to the listener, so it is released directly,
        // without a stop or a destroyed event.
        if (replaced != nullptr)
            ZetCodecRelease(replaced);
        // Each round hands the previous encoder back, announces the next and
        // installs it unless another selection parked a newer one meanwhile.
        // The encoder is configured outside the sender's lock (its setters may
        // take the application's locks, under which the application reaches
        // this sender) and installed once the settings it got are still current.
        for (ZetEncoderPlugIn *next = created; install;) {
            if (old != nullptr)
                RaiseEncoderDestroyed(sender, old);
            RaiseEncoderCreated(sender, next);
            EncoderSettings applied{};
            bool configured = false;
            for (;;) {
                EncoderSettings wanted{};
                {
                    ZetMutexGuard guard(&sender->lock);
                    if (sender->pendingEncoder != nullptr) {
                        // This encoder was already announced as created but not installed. It
                        // becomes the old one, so the next round raises its destroyed event and
                        // the created and destroyed events stay paired.
                        old = next;
                        next = sender->pendingEncoder;
                        sender->pendingEncoder = nullptr;
                        break;
                    }
                    wanted = {{sender->width, sender->height}, sender->frameRate, sender->bitRate, 0};
                    // The first pass cannot install, since nothing has been applied yet. If the
                    // application sets the bit rate from 500000 to 800000 while the encoder is
                    // being configured, the next pass sees the difference, configures again with
                    // 800000 and installs only after a pass without change.
                    if (configured && SameSettings(wanted, applied)) {
                        sender->encoder = next;
                        // Encoder and payload type change under one lock, so a packet header
                        // cannot pair the new type with a moment in which the old encoder was
                        // still installed.
                        sender->payloadType = (uint8_t)next->format.payloadType;
                        // The new encoder has answered no FIR yet. Forgetting the last one lets a
                        // request with the same sequence number through and not be dropped as a
                        // repeat.
                        sender->haveLastFir = ZET_FALSE;
                        if (next->type->GetPacketCacheSize != nullptr &&
                            !ZetRtpPacketCacheSetSize(&sender->packetCache, applied.packetCacheSize))
                            ZET_LOG_ERROR(ClientSenderSendCategory(),
                                          "Unable to size the packet cache of source %" PRIu32, sender->source.id);
                        // Cleared in the same locked section that found no parked encoder. A later
                        // selection therefore either was seen above or starts a switch of its own,
                        // and none is left parked with nobody to install it.
                        sender->switching = ZET_FALSE;
                        install = false;
                        break;
                    }
                }
                applied = ConfigureEncoder(next, wanted);
                configured = true;
            }
        }
    }
    // Runs even when the codec did not change, so that selecting the same format again picks up
    // FEC and RTX formats that were negotiated since.
    RefreshSecondaryFormats(sender);
    return ZET_TRUE;
}

uint32_t ZetClientSenderSendFrame(ZetClientSender *sender, ZetMediaFrame *frame) {
    // Counted before any check, so the input frame rate also includes frames that are refused
    // because the sender is stopped, paused or without an encoder.
    ZetRateTrackerUpdateNow(&sender->inputFrameTracker, 1);
    {
        ZetMutexGuard guard(&sender->lock);
        if (!sender->enabled)
            return ZET_CLIENT_SEND_FRAME_NOT_STARTED;
        if (sender->paused)
            return ZET_CLIENT_SEND_FRAME_PAUSED;
    }
    // Takes a reference that keeps the encoder usable while no lock is held, even if
    // ZetClientSenderSelectCodec replaces it meanwhile. A non-null result has to be paired with
    // ZetClientSenderReleaseEncoderReference.
    ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender);
    if (encoder == nullptr)
        return ZET_CLIENT_SEND_FRAME_NO_ENCODER;
    if (frame->head.mediaKind == ZET_MEDIA_KIND_VIDEO) {
        ZetMutexGuard guard(&sender->lock);
        sender->statistics.width = frame->head.formatWord1;
        sender->statistics.height = frame->head.formatWord2;
    } else if (frame->head.mediaKind == ZET_MEDIA_KIND_AUDIO) {
        bool known = frame->energyValid;
        // Energy supplied with the frame is taken as it is. Only PCM samples can be measured here,
        // so an encoded audio frame without energy leaves the ranker and the voice flag as they
        // were.
        if (!known && ZetMediaFormatGetValue(&frame->head.format) == kZetMediaFormatPcm) {
            const auto *pcm = static_cast<const ZetPcmFrame *>(ZetMediaFrameBaseGetPayload(&frame->head));
            if (pcm != nullptr) {
                frame->energy = ZetAudioCalculateEnergy(reinterpret_cast<const int16_t *>(pcm->samples.data),
                                                        pcm->numSamples, pcm->numChannels, ZET_TRUE);
                frame->energyValid = ZET_TRUE;
                // No voice detection is done on this path; a frame whose energy was measured here
                // always counts as voiced.
                frame->voiceActive = ZET_TRUE;
                known = true;
            }
        }
        if (known) {
            {
                ZetMutexGuard guard(&sender->lock);
                sender->voice = frame->voiceActive ? 1 : 0;
            }
            ZetBool changed = ZET_FALSE;
            ZetEnergyRankerCandidateUpdate(&sender->energyCandidate, frame->energy, frame->voiceActive, &changed);
        }
    }
    const ZetBool accepted = encoder->type->SendFrame(encoder, frame);
    ZetClientSenderReleaseEncoderReference(sender, encoder);
    return accepted ? ZET_CLIENT_SEND_FRAME_OK : ZET_CLIENT_SEND_FRAME_REFUSED;
}

// Turns one encoded packet into an RTP packet: number and stamp it, add the energy element for
// audio, then send it, with or without FEC. The result is the sum of the bytes reported by the
// send path, FEC packets included, and 0 if the header or the extension buffer could not be built.
uint32_t ZetClientSenderSendEncodedFrame(ZetClientSender *sender, ZetDataBuffer *payload,
                                         const ZetEncodedFrameInfo *info, uintptr_t, ZetBool reset) {
    ZetClientMediaSession *session = sender->mediaSession;
    const auto type = (ZetMediaType)sender->source.type;
    ZetRtpHeader header;
    ZetBool fecEnabled;
    {
        ZetMutexGuard guard(&sender->lock);
        ZetRtpHeader *h = &sender->rtpHeader.header;
        // The template advances and is copied under the lock, so two packets cannot share a
        // number. The caller gets a private copy that stays valid after the lock is released.
        ++h->sequenceNumber;
        h->timestamp += info->timestampIncrement;
        h->marker = info->marker;
        h->payloadType = sender->payloadType;
        if (ZetRtpHeaderConstructCopy(&header, h) == nullptr) {
            ZET_LOG_ERROR(ClientSenderSendCategory(), "Unable to get next RTP header");
            return 0;
        }
        fecEnabled = sender->fecEnabled;
    }
    ZetDataBuffer extension;
    if (ZetDataBufferConstructWithCapacity(&extension, kExtensionBlock, sender->allocator) == nullptr) {
        ZET_LOG_ERROR(ClientSenderSendCategory(), "Unable to get next RTP header");
        ZetRtpHeaderDestruct(&header);
        return 0;
    }
    // The buffer is created with 32 bytes of room but starts out empty; the elements written later
    // extend it.
    extension.length = 0;
    if (type == ZET_MEDIA_TYPE_AUDIO) {
        const ZetMediaConnection *audio = ZetClientMediaSessionGetMediaConnection(session, ZET_MEDIA_TYPE_AUDIO);
        const uint32_t id = audio != nullptr ? audio->energyId.load() : ZET_MEDIA_CONNECTION_NO_EXTENSION_ID;
        // One-byte RTP header extensions allow the ids 1 to 14: 0 marks padding and 15 is
        // reserved. Any other value, including the one for no extension, means that no energy
        // element is written.
        if (id >= 1 && id <= 14) {
            const int32_t level = sender->energyCandidate.lastLevel;
            ZetEnergyExtensionValue value;
            // The extension carries the level as a positive number of dB below full scale, in
            // seven bits. A level of -30 is written as 30, +3 becomes 0 and -200 becomes 127.
            value.level = (uint8_t)std::clamp<int32_t>(-level, 0, 127);
            {
                ZetMutexGuard guard(&sender->lock);
                value.voice = sender->voice;
            }
            if (!ZetEnergyExtensionWrite(&value, &extension, id))
                ZET_LOG_ERROR(ClientSenderSendCategory(), "Unable to write the energy element of source %" PRIu32,
                              sender->source.id);
        }
    }
    const ZetBool intra = info->intraSlice ? ZET_TRUE : ZET_FALSE;
    const ZetBool start = info->idrStart ? ZET_TRUE : ZET_FALSE;
    const ZetBool cache = info->cache ? ZET_TRUE : ZET_FALSE;
    uint32_t bytes = 0;
    if (fecEnabled && sender->source.secondaryIdPresent && info->fecProtect == 1) {
        // This has to come before the packet is given to the FEC sender, which takes the header in
        // the state this call leaves it in.
        ZetClientMediaSessionAddDummyExtensionHeaders(session, type, &header, &extension);
        ZetList_ZetSharedPtr protecting, completed;
        ZetList_ZetSharedPtrConstructDefault(&protecting, sender->allocator);
        ZetList_ZetSharedPtrConstructDefault(&completed, sender->allocator);
        bool added;
        {
            ZetMutexGuard guard(&sender->lock);
            // Adding a packet can complete a group. The protecting list goes along with this media
            // packet, while completed receives the finished FEC packets that are sent after it.
            added = ZetUlpFecSenderAddMediaPacket(&sender->fecSender, &header, payload, info->fecGroupEnd ? 1 : 0,
                                                  &protecting, &completed);
        }
        if (!added)
            ZET_LOG_ERROR(ClientSenderSendCategory(), "Unable to protect packet %u of source %" PRIu32,
                          header.sequenceNumber, sender->source.id);
        // If protection failed the media packet is still sent, only without an FEC context.
        bytes += ZetClientSenderSend(sender, &header, &extension, payload, added ? &protecting : nullptr,
                                     info->captureTime, cache, intra, start, info->sendClass, info->priority,
                                     header.sequenceNumber, reset);
        for (auto *node = ZetList_ZetSharedPtrBegin(&completed); node != ZetList_ZetSharedPtrEnd(&completed);
             node = node->next) {
            ZetRtpHeader fecHeader;
            bool made;
            {
                ZetMutexGuard guard(&sender->lock);
                made = NextFecHeader(sender, &fecHeader);
            }
            // Without an FEC format no header was constructed, so there is nothing to destroy and
            // this FEC packet is skipped.
            if (!made)
                continue;
            auto *fec = static_cast<ZetUlpFecPacket *>(ZetSharedPtrGet(&node->value));
            ZetDataBuffer fecPayload;
            bool ready;
            const ZetList_ZetSharedPtr *context = nullptr;
            ZetList_ZetSharedPtr one;
            ZetList_ZetSharedPtrConstructDefault(&one, sender->allocator);
            if (type == ZET_MEDIA_TYPE_AUDIO) {
                ZetDataBufferConstruct(&fecPayload, nullptr, 0, sender->allocator);
                ready = ZetUlpFecPacketWrite(fec, &fecPayload, sender->allocator);
            } else {
                // Written as it leaves the shaper, once the packets it protects have their final headers.
                const ZetSizeT size = ZetUlpFecPacketGetSize(fec);
                // The buffer is only given its final size here and its content is still open. The
                // FEC packet travels along in the one-element list so that the send path can write
                // it later.
                ready = ZetDataBufferConstruct(&fecPayload, nullptr, size, sender->allocator) != nullptr &&
                        ZetList_ZetSharedPtrPushBack(&one, &node->value);
                context = &one;
            }
            if (ready)
                bytes += ZetClientSenderSend(sender, &fecHeader, &extension, &fecPayload, context, info->captureTime,
                                             ZET_FALSE, ZET_FALSE, start, info->sendClass, info->priority,
                                             fecHeader.sequenceNumber, ZET_FALSE);
            else
                ZET_LOG_ERROR(ClientSenderSendCategory(), "Unable to build FEC packet %u of source %" PRIu32,
                              fecHeader.sequenceNumber, sender->source.id);
            ZetList_ZetSharedPtrDestruct(&one);
            ZetDataBufferDestruct(&fecPayload);
            ZetRtpHeaderDestruct(&fecHeader);
        }
        ZetList_ZetSharedPtrDestruct(&completed);
        ZetList_ZetSharedPtrDestruct(&protecting);
    } else {
        bytes = ZetClientSenderSend(sender, &header, &extension, payload, nullptr, info->captureTime, cache, intra,
                                    start, info->sendClass, info->priority, header.sequenceNumber, reset);
    }
    ZET_LOG_DEBUG(ClientSenderSendCategory(),
                  "Sent %lu byte payload, seq=%d, ts=%lu, isIntra=%s, intraStart=%s, marker=%s",
                  (unsigned long)payload->length, (int)header.sequenceNumber, (unsigned long)header.timestamp,
                  Tf(intra), Tf(start), Tf(info->marker != 0));
    ZetDataBufferDestruct(&extension);
    ZetRtpHeaderDestruct(&header);
    return bytes;
}

// The common exit for media, FEC and retransmitted packets. It tells the listener, settles the
// bandwidth account, enters primary packets into the cache, hands the packet to the session and
// then updates the counters. The caller must not hold the sender's lock, because the listener and
// the session's send path run from here.
uint32_t ZetClientSenderSend(ZetClientSender *sender, const ZetRtpHeader *header, const ZetDataBuffer *extension,
                             const ZetDataBuffer *payload, const ZetList_ZetSharedPtr *fecPackets, ZetTime sendTime,
                             ZetBool cache, ZetBool intra, ZetBool streamStart, uint32_t sendClass,
                             uint32_t dropCategory, uint16_t sequenceNumber, ZetBool reset) {
    ZetClientMediaSession *session = sender->mediaSession;
    const auto type = (ZetMediaType)sender->source.type;
    const bool secondary = IsSecondary(sender, header->ssrc);
    // FEC and RTX packets on the secondary SSRC have timestamps of their own or of old frames, so
    // they are kept out of the sent frame count.
    if (!secondary)
        ZetFrameRateTrackerUpdateWithTime(&sender->sentFrameTracker, header->timestamp,
                                          ZetTimeGetCurrentMonotonicTime());
    {
        ZetClientListenerCall call(session);
        if (call.Entered() && call.Callbacks().packetSent != nullptr)
            call.Callbacks().packetSent(session, type, header, extension, payload, sendTime, cache, intra,
                                        streamStart, dropCategory);
    }
    AccountBandwidth(sender, reset);
    {
        ZetMutexGuard guard(&sender->lock);
        sender->hasSent = ZET_TRUE;
        sender->statistics.payloadBytes += payload->length;
        // Cached before the send path sees it, so that the shaper's queue mark finds its entry.
        if (!secondary) {
            // A resend without RTX carries the primary SSRC and arrives here with cache false.
            // TrackPacket then finds the number already present and leaves the stored payload
            // intact for further NACKs.
            if (cache) {
                ++sender->statistics.packetsCached;
                CachePacket(sender, header, extension, payload, streamStart);
            } else {
                TrackPacket(sender, header, streamStart);
            }
        }
    }
    const uint32_t bytes = ZetClientMediaSessionSend(session, type, header, extension, payload, fecPackets, sendTime,
                                                     intra, sendClass, dropCategory, sequenceNumber);
    ZetMutexGuard guard(&sender->lock);
    // The tracker counts bits: a 1200-byte packet adds 9600. The size is the one returned by the
    // send path and so may differ from the payload length counted above.
    ZetRateTrackerUpdateNow(&sender->bitRateTracker, bytes * 8);
    ++sender->statistics.packetsSent;
    if (streamStart)
        ++sender->statistics.streamStartPackets;
    return bytes;
}

// Answers one lost packet by resending it, by asking the encoder for an intra frame, or not at
// all. The choice falls under the sender's lock, with the packet copied out of the cache; the
// resend or the intra request follows once the lock is free. The encoder reference is held to the
// end because both the early question and the intra request need it.
void ZetClientSenderProcessNack(ZetClientSender *sender, uint16_t sequenceNumber) {
    ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender);
    const uint32_t id = sender->source.id;
    const int seq = sequenceNumber;
    if (encoder == nullptr) {
        ZET_SENDER_INFO(sender, __func__, "Received NACK prior to encoder selection");
        return;
    }
    // The encoder is asked before the lock is taken, as it may call back. A plug-in without this
    // entry is treated as always wanting the resend.
    const ZetBool useful = encoder->type->IsNackNecessary == nullptr ||
                           encoder->type->IsNackNecessary(encoder, sequenceNumber);
    const ZetTime rtt = ClampedRtt(sender->mediaSession);
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    NackAction action = NackAction::kNone;
    ZetRtpHeader header;
    ZetDataBuffer payload, extension;
    bool haveExtension = false;
    {
        ZetMutexGuard guard(&sender->lock);
        ++sender->statistics.nacksReceived;
        ZetRtpPacketCache *cache = &sender->packetCache;
        ZetRtpPacketCacheEntry *entry = ZetRtpPacketCacheGetEntry(cache, sequenceNumber);
        if (entry == nullptr) {
            const uint16_t lowest = ZetRtpPacketCacheGetLowestSeq(cache);
            const uint16_t highest = ZetRtpPacketCacheGetHighestSeq(cache);
            const auto size = (uint16_t)ZetRtpPacketCacheGetSize(cache);
            const ZetRtpPacketCacheEntry *first = ZetRtpPacketCacheGetEntry(cache, lowest);
            const bool lowestStarts = first != nullptr && first->isStart;
            // With 100 slots, highest 1000 and lowest 950, a NACK for 940 is ignored: it lies
            // below 950 but within the last 100 numbers, as 900 comes before 940. A NACK for 880
            // asks for an intra frame unless packet 950 begins a stream. The cast lets the
            // subtraction wrap like sequence numbers do.
            if (ZetRtpSequenceBefore(sequenceNumber, lowest) &&
                (ZetRtpSequenceBefore((uint16_t)(highest - size), sequenceNumber) || lowestStarts)) {
                ZET_SENDER_INFO(sender, kNackFunction,
                                "Received NACK for packet %i for source %u: before most recent stream start packet "
                                "%i.  Ignoring.",
                                seq, id, (int)lowest);
            } else {
                ZET_SENDER_INFO(sender, kNackFunction,
                                "Received NACK for packet %i for source %u: not tracked in sender cache.  Telling "
                                "encoder to send Intra.",
                                seq, id);
                action = NackAction::kIntra;
            }
        } else {
            ZET_SENDER_INFO(sender, kNackFunction, "Received NACK for packet %i for source %u", seq, id);
            const ZetTime last = entry->lastRetransmitTime;
            // The product is formed in 64 bits, since a rate of 50000000 times 100 no longer fits
            // in 32.
            const uint64_t limit = (uint64_t)sender->bitRate * gRetransmitLimitPercent.load() / 100;
            // The packet has not left the queue yet, so a resend would only double it. It is also
            // not counted as nacked.
            if (entry->queued) {
                ZET_SENDER_INFO(sender, kNackFunction,
                                "Ignoring NACK for packet %i for source %u: packet is currently in leaky bucket queue.",
                                seq, id);
            } else {
                // The flag makes packetsNacked count distinct packets, whereas nacksReceived above
                // counts every request.
                if (!entry->nacked) {
                    entry->nacked = ZET_TRUE;
                    ++sender->statistics.packetsNacked;
                }
                if (entry->state != ZET_RTP_PACKET_CACHE_ENTRY_WITH_PAYLOAD) {
                    ZET_SENDER_INFO(sender, kNackFunction,
                                    "Ignoring NACK for packet %i for source %u: packet was not cached when transmitted.",
                                    seq, id);
                } else if (!useful) {
                    ZET_SENDER_INFO(sender, kNackFunction,
                                    "Ignoring NACK for packet %i for source %u: encoder plug-in indicated NACK not "
                                    "necessary.",
                                    seq, id);
                } else if (now - entry->sentTime > kMaxPacketCacheTime) {
                    const ZetTime ago = now - entry->sentTime;
                    ZET_SENDER_INFO(sender, kNackFunction,
                                    "NACK-ed packet %i (source %u)was initially sent %lld.%06ld ms ago "
                                    "(MaxPacketCacheTime=%lld.%06ld ms). Telling encoder to send Intra.",
                                    seq, id, Ms(ago), SubMs(ago), Ms(kMaxPacketCacheTime), SubMs(kMaxPacketCacheTime));
                    action = NackAction::kIntra;
                } else if (last != ZET_TIME_INFINITE && now < last + rtt) {
                    ZET_SENDER_INFO(sender, kNackFunction,
                                    "Ignoring NACK for packet %i (source %u): Last retransmitted %lld.%06ld ms ago, rtt = "
                                    "%lld.%06ld ms",
                                    seq, id, Ms(now - last), SubMs(now - last), Ms(rtt), SubMs(rtt));
                } else if (limit != 0 && ZetRateTrackerGetRateAt(&sender->retransmitTracker, now) > limit) {
                    // A NACK storm must not push the retransmissions past what the encoder may send.
                    ZET_SENDER_INFO(sender, kNackFunction,
                                    "Ignoring NACK for packet %i (source %u): retransmissions of the last second exceed "
                                    "%lu bps",
                                    seq, id, (unsigned long)limit);
                } else {
                    const ZetMediaPayloadEntry *packet =
                        ZetMediaPayloadGetEntry(&entry->payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
                    const ZetMediaPayloadEntry *rxh =
                        ZetMediaPayloadGetEntry(&entry->payload, ZET_MEDIA_PAYLOAD_TAG_EXTENSION);
                    bool built = false;
                    // With RTX the payload is wrapped together with its original sequence number
                    // and sent under a new header on the secondary SSRC. Without it the cached
                    // packet is repeated under its own header, number included.
                    if (sender->rtxFormat != nullptr) {
                        ZetRtxPacket rtx;
                        rtx.originalSequenceNumber = sequenceNumber;
                        if (packet == nullptr || ZetDataBufferConstructCopy(&rtx.payload, &packet->buffer) == nullptr) {
                            ZET_SENDER_INFO(sender, kNackFunction,
                                            "Ignoring NACK for packet %i (source %u): Unable to construct a RTX packet",
                                            seq, id);
                        } else {
                            ZetDataBufferConstruct(&payload, nullptr, 0, sender->allocator);
                            if (!ZetRtxPacketWrite(&rtx, &payload, sender->allocator)) {
                                ZET_SENDER_INFO(sender, kNackFunction,
                                                "Ignoring NACK for packet %i (source %u): Unable to encode RTX payload",
                                                seq, id);
                                // From here on header and payload are either both constructed,
                                // with built set, or both gone. The cleanup after the resend
                                // relies on that.
                                ZetDataBufferDestruct(&payload);
                            } else if (!NextRtxHeader(sender, &entry->header, &header)) {
                                ZET_SENDER_INFO(sender, kNackFunction,
                                                "Ignoring NACK for packet %i (source %u): Unable to construct a RTX packet",
                                                seq, id);
                                ZetDataBufferDestruct(&payload);
                            } else {
                                built = true;
                            }
                            ZetRtxPacketDestruct(&rtx);
                        }
                    } else {
                        ZET_SENDER_INFO(sender, kNackFunction, "Not using RTX for sending retx packets");
                        built = packet != nullptr && ZetDataBufferConstructCopy(&payload, &packet->buffer) != nullptr;
                        if (built && ZetRtpHeaderConstructCopy(&header, &entry->header) == nullptr) {
                            ZetDataBufferDestruct(&payload);
                            built = false;
                        }
                    }
                    if (built) {
                        if (rxh != nullptr) {
                            // Everything needed is copied while the lock is held, because the
                            // cache entry may be replaced as soon as it is released. If this copy
                            // fails the packet is still resent, just without its extension.
                            haveExtension = ZetDataBufferConstructCopy(&extension, &rxh->buffer) != nullptr;
                            if (!haveExtension)
                                ZetLogFormatted(ZET_LOG_LEVEL_ERROR, ClientSenderSendCategory(), ZET_LOG_FILE, __LINE__,
                                                kNackFunction, "Error constructing extension header for cached packet");
                        }
                        if (last == ZET_TIME_INFINITE)
                            ZET_SENDER_INFO(sender, kNackFunction,
                                            "Received NACK for packet %i, source %u: not previously retransmitted.  "
                                            "Retransmitting.",
                                            seq, id);
                        else
                            ZET_SENDER_INFO(sender, kNackFunction,
                                            "Received NACK for packet %i, source %u: Last retransmitted %lld.%06ld ms ago, "
                                            "rtt = %lld.%06ld ms.  Retransmitting again.",
                                            seq, id, Ms(now - last), SubMs(now - last), Ms(rtt), SubMs(rtt));
                        action = NackAction::kResend;
                    }
                }
            }
        }
    }
    if (action == NackAction::kIntra) {
        ForceIntraForNack(sender, encoder);
    } else if (action == NackAction::kResend) {
        // The last number passed is the original one and not that of the RTX header, since the
        // cache entry is filed under it. ZetClientSenderSetQueued and
        // ZetClientSenderMarkRetransmitted look entries up by that number.
        const uint32_t bytes =
            ZetClientSenderSend(sender, &header, haveExtension ? &extension : nullptr, &payload, nullptr,
                                ZET_TIME_INFINITE, ZET_FALSE, ZET_FALSE, ZET_FALSE, kRetransmissionClass, 0,
                                sequenceNumber, ZET_FALSE);
        // Feeds the rate that is compared with the retransmission limit on the next NACK. A resend
        // is thus checked against earlier ones only, and a single packet may carry the rate past
        // the limit.
        ZetRateTrackerUpdate(&sender->retransmitTracker, bytes * 8, now);
        if (haveExtension)
            ZetDataBufferDestruct(&extension);
        ZetDataBufferDestruct(&payload);
        ZetRtpHeaderDestruct(&header);
    }
    ZetClientSenderReleaseEncoderReference(sender, encoder);
}

// Passes a receiver's request for a full intra frame to the encoder, unless the sender is
// disabled, intra packets are already queued or the request is a repeat. The decision and its
// record are made under the lock, the encoder call after it.
void ZetClientSenderProcessFir(ZetClientSender *sender, uint8_t sequenceNumber) {
    ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender);
    if (encoder == nullptr) {
        ZET_SENDER_INFO(sender, __func__, "Received FIR Request prior to encoder selection");
        return;
    }
    const uint32_t id = sender->source.id;
    const unsigned seq = sequenceNumber;
    const ZetTime rtt = ClampedRtt(sender->mediaSession);
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    bool act = false;
    {
        ZetMutexGuard guard(&sender->lock);
        if (!sender->enabled) {
            ZET_SENDER_INFO(sender, __func__, "Ignoring FIR Request ssrc:%u seq:%u: source is not enabled", id, seq);
        } else if (sender->queuedIntraPackets > 0) {
            ZET_SENDER_INFO(sender, __func__,
                            "Ignoring FIR Request ssrc:%u seq:%u: %lu Intra slices already queued for source", id,
                            seq, (unsigned long)sender->queuedIntraPackets);
        } else if (sender->haveLastFir && sender->lastFirSeq == sequenceNumber &&
                   now - sender->lastFirTime <= 2 * rtt) {
            ZET_SENDER_INFO(sender, __func__,
                            "Ignoring retransmission of FIR Request ssrc:%u seq:%u time:%u.%09u "
                            "lastFirTime=%u.%09u rtt:%u.%09u",
                            id, seq, Sec(now), SubSec(now), Sec(sender->lastFirTime), SubSec(sender->lastFirTime),
                            Sec(rtt), SubSec(rtt));
        } else {
            sender->haveLastFir = ZET_TRUE;
            sender->lastFirSeq = sequenceNumber;
            sender->lastFirTime = now;
            // Counts only the requests that are passed on; ignored and repeated ones do not appear
            // in the statistics.
            ++sender->statistics.firsReceived;
            act = true;
        }
    }
    if (act) {
        encoder->type->ProcessFir(encoder);
        ZET_SENDER_INFO(sender, __func__, "Received FIR Request ssrc:%u seq:%u time:%u.%09u rtt:%u.%09u", id, seq,
                        Sec(now), SubSec(now), Sec(rtt), SubSec(rtt));
    }
    ZetClientSenderReleaseEncoderReference(sender, encoder);
}

void ZetClientSenderProcessReceiverReport(ZetClientSender *sender, uint32_t reporterSsrc,
                                          const ZetRtcpReportBlock *block) {
    const ZetTime rtt = ZetClientSenderGetRoundTripTime(sender->mediaSession);
    {
        ZetMutexGuard guard(&sender->lock);
        // May be ZET_TIME_INFINITE as long as no round trip has been measured. Unlike the windows
        // for NACKs and FIRs, the statistics get the unclamped value.
        sender->statistics.roundTripTime = rtt;
        sender->statistics.fractionLost = block->fractionLost;
        // 24-bit two's complement, sign-extended.
        const uint32_t lost = block->cumulativeLost & 0xFFFFFFu;
        // The count can be negative when duplicates outnumber losses. A field of 0xFFFFFE becomes
        // 0xFFFFFFFE, which is -2 when read as a signed 32-bit number.
        sender->statistics.cumulativeLost = (lost & 0x800000u) != 0 ? lost | 0xFF000000u : lost;
    }
    if (ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender)) {
        if (encoder->type->ProcessReceiverReport != nullptr)
            encoder->type->ProcessReceiverReport(encoder, reporterSsrc, block);
        ZetClientSenderReleaseEncoderReference(sender, encoder);
    }
}

// Records when a cached packet was resent; ZetClientSenderProcessNack measures its one-round-trip
// pause from this time. Returns false if the packet is no longer in the cache.
ZetBool ZetClientSenderMarkRetransmitted(ZetClientSender *sender, uint16_t sequenceNumber, ZetTime sendTime) {
    ZetMutexGuard guard(&sender->lock);
    ZetRtpPacketCacheEntry *entry = ZetRtpPacketCacheGetEntry(&sender->packetCache, sequenceNumber);
    if (entry == nullptr)
        return ZET_FALSE;
    // Tested before the time is overwritten, so a packet that is resent three times adds only one
    // to packetsRetransmitted.
    if (entry->lastRetransmitTime == ZET_TIME_INFINITE)
        ++sender->statistics.packetsRetransmitted;
    entry->lastRetransmitTime = sendTime;
    return ZET_TRUE;
}

// While this count is above zero, FIRs are ignored and NACKs trigger no further intra request.
// Each increment therefore needs its matching decrement, or the sender would stop answering such
// requests.
void ZetClientSenderIncrementQueuedIntra(ZetClientSender *sender) {
    ZetMutexGuard guard(&sender->lock);
    ++sender->queuedIntraPackets;
}

ZetBool ZetClientSenderDecrementQueuedIntra(ZetClientSender *sender) {
    ZetMutexGuard guard(&sender->lock);
    // The counter is unsigned, so a decrement at zero would wrap and block intra requests for
    // good. The false result tells the caller that there was nothing to take off.
    if (sender->queuedIntraPackets == 0)
        return ZET_FALSE;
    --sender->queuedIntraPackets;
    return ZET_TRUE;
}

// While the mark is set, a NACK for this packet is ignored. It has to be cleared once the packet
// leaves the queue, or the packet could not be resent.
ZetBool ZetClientSenderSetQueued(ZetClientSender *sender, uint16_t sequenceNumber, ZetBool queued) {
    ZetMutexGuard guard(&sender->lock);
    return ZetRtpPacketCacheSetQueued(&sender->packetCache, sequenceNumber, queued);
}

void ZetClientSenderSetLastFirTime(ZetClientSender *sender, ZetTime time) {
    ZetMutexGuard guard(&sender->lock);
    // Only the time moves. It matters for a repeat of the last FIR and has no effect while no FIR
    // is on record, for example just after an encoder was installed.
    sender->lastFirTime = time;
}

// A size of 0 turns tracking off, as TrackPacket checks for it. A later codec switch may set the
// size again from the new encoder's answer.
ZetBool ZetClientSenderSetPacketCacheSize(ZetClientSender *sender, uint32_t slots) {
    ZetMutexGuard guard(&sender->lock);
    return ZetRtpPacketCacheSetSize(&sender->packetCache, slots);
}

uint32_t ZetClientSenderGetBitRate(ZetClientSender *sender) { return ZetRateTrackerGetRate(&sender->bitRateTracker); }

int32_t ZetClientSenderGetMaxEncodeBitRate(ZetClientSender *sender) {
    {
        ZetMutexGuard guard(&sender->lock);
        // The value -1 stands for not set. A limit set on the sender wins over the encoder's own,
        // and -1 is also the result when neither gives one.
        if (sender->maxEncodeBitRate != -1)
            return sender->maxEncodeBitRate;
    }
    int32_t result = -1;
    if (ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender)) {
        // The encoder reports an unsigned rate, so it is capped before the conversion; a very
        // large value would otherwise turn negative and could be mistaken for not set.
        if (encoder->type->GetMaxBitRate != nullptr)
            result = (int32_t)std::min<uint32_t>(encoder->type->GetMaxBitRate(encoder), INT32_MAX);
        ZetClientSenderReleaseEncoderReference(sender, encoder);
    }
    return result;
}

// Gives 0 when there is no encoder or it states no minimum, so such a sender adds nothing to the
// need computed in AccountBandwidth.
uint32_t ZetClientSenderGetEncoderMinBitRate(ZetClientSender *sender) {
    uint32_t result = 0;
    if (ZetEncoderPlugIn *encoder = ZetClientSenderGetEncoder(sender)) {
        if (encoder->type->GetMinBitRate != nullptr)
            result = encoder->type->GetMinBitRate(encoder);
        ZetClientSenderReleaseEncoderReference(sender, encoder);
    }
    return result;
}

uint32_t ZetClientSenderGetClockRate(ZetClientSender *sender) {
    ZetMutexGuard guard(&sender->lock);
    // No reference is taken, because the pointer is used only while the lock is held, and
    // ZetClientSenderSelectCodec takes the encoder out of the sender under the same lock before
    // releasing it.
    return sender->encoder != nullptr ? sender->encoder->format.clockRate : 0;
}

ZetBool ZetClientSenderGetCurrentCodec(ZetClientSender *sender, ZetMedia *format) {
    ZetMutexGuard guard(&sender->lock);
    // False during a codec switch too, since no encoder is installed then, and false if the format
    // could not be copied.
    return sender->encoder != nullptr && ZetMediaAssign(format, &sender->encoder->format) != nullptr;
}

const ZetEncoderPlugInType *ZetClientSenderGetEncoderPlugIn(ZetClientSender *sender, uint32_t payloadType,
                                                            ZetMedia *format, uintptr_t *userValue) {
    return ZetClientMediaSessionGetEncoderPlugIn(sender->mediaSession, (ZetMediaType)sender->source.type,
                                                 payloadType, format, userValue);
}

ZetBool ZetClientSenderIsActive(ZetClientSender *sender) {
    ZetMutexGuard guard(&sender->lock);
    // Being enabled is not enough: a sender that was started but has not yet sent a packet is not
    // active.
    return sender->enabled && !sender->paused && sender->hasSent;
}

void ZetClientSenderGetStatistics(ZetClientSender *sender, ZetClientSenderStatistics *statistics) {
    // One time is used for all three rates, so they describe the same moment. The counters are
    // copied under the lock and the rates are then filled into the caller's copy, not into the
    // sender's own statistics.
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetMutexGuard guard(&sender->lock);
    *statistics = sender->statistics;
    statistics->inputFrameRate = ZetRateTrackerGetRateAt(&sender->inputFrameTracker, now);
    statistics->sentFrameRate = ZetFrameRateTrackerGetCountAt(&sender->sentFrameTracker, now);
    statistics->sendBitRate = ZetRateTrackerGetRateAt(&sender->bitRateTracker, now);
}

#undef ZET_SENDER_INFO
