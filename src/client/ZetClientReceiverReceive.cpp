// The receiver at work: decoder selection, RTX and FEC recovery, the NACK and
// FIR requests, statistics, the sender-report mapping and the delivery of
// decoded frames. Packets and FEC recovery come from the media loop thread,
// the host functions from the decoder's threads. `lock` is never held while a
// decoder or a listener runs, nor while a session lock is taken.
#include <cinttypes>
#include <cstdio>

#include "Os/ZetTime.h"
#include "Rtp/ZetRtpPacketCache.h"
#include "audio/ZetAudioTone.h"
#include "client/ZetClient.h"
#include "client/ZetClientListenerCall.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientReceiver.h"
#include "video/ZetVideoFrame.h"

namespace {

// Carries the RTP packets of one remote source to its decoder and the decoded frames to the
// session's listener. ZetClientReceiverReceivePacket finds or makes the decoder, sorts the packet
// into media, RTX or FEC by payload type, and passes media and unwrapped retransmissions to the
// decoder. Packets rebuilt by FEC return through ZetClientReceiverOnFecRecovered and join the same
// decode step. The decoder calls back into the host functions to request packets, report losses
// and deliver frames. Code that calls a decoder takes a reference to it under the receiver's lock
// and makes the call after the lock is dropped.
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr uint32_t kDefaultClockRate = 90000;
// An IPv4 header of 20 bytes and a UDP header of 8. It counts towards the bit rate only, not
// towards bytesReceived.
constexpr uint32_t kClientReceiverReceiveIpUdpBytes = 28;
constexpr uint32_t kUnknown = ZET_CLIENT_RECEIVER_UNKNOWN_PAYLOAD_TYPE;

ZetLogCategory Category() { return gZetClientReceiverLogCategory; }

// The result can be null and callers check for it. They fetch it before they take the receiver's
// lock, in keeping with the rule that no session lock is taken beneath that one.
ZetMediaConnection *ClientReceiverReceiveConnectionOf(ZetClientReceiver *receiver) {
    return ZetClientMediaSessionGetMediaConnection(receiver->mediaSession, receiver->source.type);
}

// One decoder reference for the caller, or null.
ZetDecoderPlugIn *TakeDecoder(ZetClientReceiver *receiver) {
    // The receiver's lock keeps the decoder from being detached and released between the read of
    // the pointer and the rise of its count. The order is receiver lock first, then the decoder's
    // own; taking them the other way round elsewhere could deadlock. The caller gives the
    // reference back with ZetCodecRelease.
    ZetMutexGuard guard(&receiver->lock);
    ZetDecoderPlugIn *decoder = receiver->decoder;
    if (decoder != nullptr) {
        ZetMutexGuard instance(&decoder->lock);
        ++decoder->refCount;
    }
    return decoder;
}

// Must be called without the receiver's lock and with a decoder reference still held, since the
// listener is handed the raw pointer. When the listener call cannot be entered, the event is
// dropped without a retry.
void RaiseDecoderEvent(ZetClientReceiver *receiver, ZetDecoderPlugIn *decoder, bool created) {
    ZetClientMediaSession *session = receiver->mediaSession;
    ZetClientListenerCall call(session);
    if (!call.Entered())
        return;
    auto listener = created ? call.Callbacks().decoderCreated : call.Callbacks().decoderDestroyed;
    if (listener != nullptr)
        listener(session, receiver->source.id, decoder, session->userData, receiver->sourceContext);
}

// The "rtx" format offered for the media payload type and the negotiated
// "ulpfec" of the source's type; kUnknown where there is none.
void LookUpSecondaryTypes(ZetClientReceiver *receiver, uint32_t mediaPayloadType, uint32_t *rtx, uint32_t *fec) {
    ZetClientMediaSession *session = receiver->mediaSession;
    ZetMediaConnection *connection = ClientReceiverReceiveConnectionOf(receiver);
    const uint32_t type = receiver->source.type;
    *rtx = *fec = kUnknown;
    // The table lock guards the session's formats while they are read. It is a session lock, so
    // the receiver's lock must not be held here; RefreshSecondaryTypes drops it before calling.
    ZetMutexGuard guard(&session->tableLock);
    if (connection != nullptr && connection->localDescription.receiveMediaPresent) {
        ZetMedia format;
        ZetMediaConstruct(&format, 0, "", session->allocator);
        if (ZetVector_ZetMediaFindRtx(&connection->localDescription.receiveMedia, mediaPayloadType, &format))
            *rtx = format.payloadType;
        ZetMediaDestruct(&format);
    }
    // The bound check comes first because type indexes the fecFormat array.
    if (type < ZET_CLIENT_MEDIA_TYPES && session->fecFormat[type] != nullptr)
        *fec = session->fecFormat[type]->payloadType;
}

// Fills in whichever of the RTX and FEC types is still unknown. While either stays unknown, the
// lookup is repeated for every packet, so a type negotiated later is still picked up. Once both
// are known, the call ends after one short locked check.
void RefreshSecondaryTypes(ZetClientReceiver *receiver, uint32_t packetPayloadType, ZetBool secondary) {
    uint32_t mediaPayloadType = packetPayloadType;
    {
        ZetMutexGuard guard(&receiver->lock);
        if (receiver->rtxPayloadType != kUnknown && receiver->fecPayloadType != kUnknown)
            return;
        // A secondary packet's own type is the RTX or FEC one: look up by the decoder's.
        if (secondary)
            mediaPayloadType = receiver->decoderPayloadType;
    }
    uint32_t rtx, fec;
    LookUpSecondaryTypes(receiver, mediaPayloadType, &rtx, &fec);
    // The lock was dropped during the lookup, so another thread may have stored a type meanwhile.
    // Each field is tested again, and a value already there is kept.
    ZetMutexGuard guard(&receiver->lock);
    if (receiver->rtxPayloadType == kUnknown)
        receiver->rtxPayloadType = rtx;
    if (receiver->fecPayloadType == kUnknown)
        receiver->fecPayloadType = fec;
}

// Asks the session which plug-in type serves this payload type, then constructs an instance with
// the receiver as its host. An unknown payload type and a failed construction both give null and
// differ only in the log. On success the caller owns the instance's first reference.
ZetDecoderPlugIn *MakeDecoder(ZetClientReceiver *receiver, uint32_t payloadType) {
    ZetClientMediaSession *session = receiver->mediaSession;
    ZetMedia format;
    ZetMediaConstruct(&format, 0, "", receiver->allocator);
    uintptr_t userValue = 0;
    const ZetDecoderPlugInType *type =
        ZetClientMediaSessionGetDecoderPlugIn(session, receiver->source.type, payloadType, &format, &userValue);
    ZetDecoderPlugIn *decoder = nullptr;
    if (type == nullptr) {
        ZET_LOG_ERROR(Category(), "Received unexpected payload type %u from source %u", payloadType,
                      receiver->source.id);
    } else if ((decoder = type->Construct(&receiver->source, &format, receiver, userValue, receiver->allocator)) ==
               nullptr) {
        ZET_LOG_ERROR(Category(), "Could not create %s decoder for source %u", ZetStringCStr(&format.name),
                      receiver->source.id);
    } else {
        ZET_LOG_INFO(Category(), "Created %s decoder for source %u", ZetStringCStr(&format.name),
                     receiver->source.id);
    }
    ZetMediaDestruct(&format);
    return decoder;
}

// Replaces the decoder in steps, since neither listeners nor decoders may run under the lock. The
// new one is made first, so when that fails the receiver is untouched and the old decoder stays in
// service for its own payload type. The old one is then detached under the lock, announced and
// released outside it, and the new one is announced and installed. The listener therefore hears
// decoderDestroyed for the old decoder before decoderCreated for the new.
ZetDecoderPlugIn *SwitchDecoder(ZetClientReceiver *receiver, uint32_t payloadType) {
    ZetDecoderPlugIn *created = MakeDecoder(receiver, payloadType);
    if (created == nullptr)
        return nullptr;
    ZetDecoderPlugIn *old;
    {
        ZetMutexGuard guard(&receiver->lock);
        if (receiver->switching) {
            // Another thread is installing one; this packet goes without.
            guard.Release();
            ZetCodecRelease(created);
            return nullptr;
        }
        old = receiver->decoder;
        // From here until the new decoder is stored, other threads find no decoder. The switching
        // flag tells a second switch that the null is temporary, so two threads cannot both
        // install one.
        receiver->decoder = nullptr;
        receiver->switching = ZET_TRUE;
    }
    if (old != nullptr) {
        RaiseDecoderEvent(receiver, old, false);
        ZetCodecRelease(old);
    }
    RaiseDecoderEvent(receiver, created, true);
    ZetMutexGuard guard(&receiver->lock);
    receiver->decoder = created;
    {
        // The reference from construction now belongs to the receiver. This second one is for the
        // caller, who may go on using the decoder even if another thread resets it.
        ZetMutexGuard instance(&created->lock);
        ++created->refCount;
    }
    receiver->decoderPayloadType = payloadType;
    // The RTX type is looked up by media payload type, so the values found for the old decoder may
    // not fit the new one. ZetClientReceiverGetDecoder calls RefreshSecondaryTypes right after the
    // switch to find them again.
    receiver->rtxPayloadType = kUnknown;
    receiver->fecPayloadType = kUnknown;
    receiver->switching = ZET_FALSE;
    return created;
}

// The operation is optional; a decoder type without it gets a window of 0.
uint32_t NackWindowOf(ZetDecoderPlugIn *decoder) {
    return decoder->type->GetNackWindowSize != nullptr ? decoder->type->GetNackWindowSize(decoder) : 0;
}

// Sets the NACK window and hands the packet to the decoder; releases the reference.
void Decode(ZetClientReceiver *receiver, ZetDecoderPlugIn *decoder, const ZetRtpHeader *header,
            ZetMediaPayload *payload) {
    // The window is read and set again for each packet, before the decoder sees it, so the
    // connection already knows the size if the decoder asks for a missing packet during the call.
    // A failure to set it is only logged, and the packet is decoded all the same.
    const uint32_t window = NackWindowOf(decoder);
    if (ZetMediaConnection *connection = ClientReceiverReceiveConnectionOf(receiver)) {
        if (!ZetMediaConnectionSetNackWindow(connection, receiver->source.id, window))
            ZET_LOG_WARNING(Category(), "Failed to set NACK window count to %" PRIu32 " for source %u", window,
                            receiver->source.id);
    }
    decoder->type->ReceivePacket(decoder, header, payload);
    // The reference came from ZetClientReceiverGetDecoder and ends here, so the caller must not
    // touch the decoder afterwards.
    ZetCodecRelease(decoder);
}

// A packet rebuilt from RTX: the header of the retransmitted packet on the
// primary SSRC, and a payload map whose "#PKT" points into the RTX block.
bool BuildRecovered(ZetClientReceiver *receiver, const ZetRtpHeader *header, const ZetMediaPayload *payload,
                    const ZetRtxPacket *rtx, uint32_t decoderPayloadType, ZetRtpHeader *outHeader,
                    ZetMediaPayload *outPayload) {
    // On success the caller owns both outputs and must destruct them; on failure neither is left
    // constructed. As an example, an RTX packet with sequence number 900 and type 97 that carries
    // original number 500, for a decoder of type 96, becomes a header with number 500, type 96 and
    // the primary SSRC. The timestamp is kept from the RTX header.
    if (ZetRtpHeaderConstructCopy(outHeader, header) == nullptr)
        return false;
    outHeader->payloadType = (uint8_t)decoderPayloadType;
    outHeader->ssrc = receiver->source.id;
    outHeader->sequenceNumber = rtx->originalSequenceNumber;
    if (ZetMediaPayloadConstructCopy(outPayload, payload) == nullptr) {
        ZetRtpHeaderDestruct(outHeader);
        return false;
    }
    // The copied map still has the RTX packet's own entry under this tag, which covers the whole
    // RTX block. It has to go before the entry with the inner payload is added.
    ZetMediaPayloadRemoveEntry(outPayload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    ZetMediaPayloadEntry entry;
    ZetMediaPayloadEntryConstructBuffer(&entry, ZET_MEDIA_PAYLOAD_TAG_PACKET, &rtx->payload);
    const ZetBool added = ZetMediaPayloadAddEntry(outPayload, ZET_MEDIA_PAYLOAD_TAG_PACKET, &entry);
    ZetMediaPayloadEntryDestruct(&entry);
    if (!added) {
        ZetMediaPayloadDestruct(outPayload);
        ZetRtpHeaderDestruct(outHeader);
        return false;
    }
    return true;
}

// The kind follows from the payload type alone; whether the packet came on the secondary SSRC is
// judged separately. On the secondary SSRC, kMedia means neither RTX nor FEC, and such a packet is
// dropped with a warning.
enum class Kind { kMedia, kRtx, kFec };

// The FEC window already holds this number (received, or rebuilt from FEC
// while its retransmission was on the way). Read-only: the window stays put.
bool InFecWindow(ZetUlpFecReceiver *fec, uint16_t sequenceNumber) {
    const ZetSizeT size = ZetVector_ZetUlpFecReceiverSlotSize(&fec->slots);
    // The size test also keeps the modulo below from dividing by zero.
    if (size == 0 || !fec->sawSomething)
        return false;
    // Numbers that differ by a multiple of the size share a slot. With 256 slots, 1000 falls in
    // slot 232, as do 744 and 1256, so the stored number has to be compared as well.
    const ZetUlpFecReceiverSlot *slot = ZetVector_ZetUlpFecReceiverSlotAt(&fec->slots, sequenceNumber % size);
    return slot->used && slot->header.sequenceNumber == sequenceNumber;
}

// "%lld.%09ld" parts and the local-time text of a wall time.
struct TimeText {
    long long seconds;
    long nanoseconds;
    char text[32];
    // Splits nanoseconds for the log, so 1500000000 becomes 1 and 500000000 and prints as
    // 1.500000000. The text is always filled: with the local time, with "Unknown" for
    // ZET_TIME_INFINITE, or with "Invalid time" when the conversion or the formatting fails.
    explicit TimeText(int64_t time) : seconds(time / kNanosecondsPerSecond), nanoseconds((long)(time % kNanosecondsPerSecond)) {
        ZetGregorianTime local;
        if (time == ZET_TIME_INFINITE)
            std::snprintf(text, sizeof text, "Unknown");
        else if (ZetTimeToLocalSystemTime(&local, time) == nullptr ||
                 ZetGregorianTimeFormat(&local, text, sizeof text) == nullptr)
            std::snprintf(text, sizeof text, "Invalid time");
    }
};

} // namespace

int64_t ZetNtpTimeToNanoseconds(int64_t *time, uint32_t fraction, uint32_t seconds) {
    // The number of seconds from the start of 1900, where NTP counts from, to the start of 1970.
    constexpr int64_t kNtpTo1970 = 2208988800LL;
    // Era 1 (RFC 5905) began 2036-02-07 06:28:16 UTC; seconds with the top bit clear belong to it.
    const int64_t eraSeconds = (seconds & 0x80000000u) != 0 ? (int64_t)seconds : (int64_t)seconds + (1LL << 32);
    // The fraction counts units of 2^-32 second, so 0x80000000 yields 500000000 ns. The product
    // stays below 2^63, so the 64-bit multiplication cannot overflow before the shift.
    const int64_t result = (eraSeconds - kNtpTo1970) * kNanosecondsPerSecond +
                           (int64_t)(((uint64_t)fraction * (uint64_t)kNanosecondsPerSecond) >> 32);
    if (time != nullptr)
        *time = result;
    return result;
}

// Returns a decoder with one reference for the caller, or null. A primary packet gets the current
// decoder only if its payload type matches, and otherwise causes a switch. A secondary packet
// takes the current decoder whatever its type, because RTX and FEC have types of their own;
// without a decoder it gets null, since its type cannot tell which codec to make.
ZetDecoderPlugIn *ZetClientReceiverGetDecoder(ZetClientReceiver *receiver, uint32_t payloadType, ZetBool secondary) {
    ZetDecoderPlugIn *decoder = nullptr;
    bool create = false;
    {
        ZetMutexGuard guard(&receiver->lock);
        if (receiver->decoder != nullptr && (secondary || payloadType == receiver->decoderPayloadType)) {
            decoder = receiver->decoder;
            ZetMutexGuard instance(&decoder->lock);
            ++decoder->refCount;
        } else if (secondary) {
            ZET_LOG_ERROR(Category(), "Received secondary packets before primary packets (payload type %u from source %u)",
                          payloadType, receiver->source.id);
        } else {
            create = true;
        }
    }
    // Held back until the lock is released, since making a decoder runs plug-in and listener code.
    if (create)
        decoder = SwitchDecoder(receiver, payloadType);
    RefreshSecondaryTypes(receiver, payloadType, secondary);
    return decoder;
}

// Only the decoder pointer is cleared, and decoderPayloadType keeps its value. The next primary
// packet still makes a new decoder, because ZetClientReceiverGetDecoder tests the pointer before
// it compares types. Detaching under the lock makes sure that one of two concurrent calls gets the
// pointer and releases it once.
void ZetClientReceiverResetDecoder(ZetClientReceiver *receiver) {
    ZetDecoderPlugIn *decoder;
    {
        ZetMutexGuard guard(&receiver->lock);
        decoder = receiver->decoder;
        receiver->decoder = nullptr;
    }
    if (decoder == nullptr)
        return;
    RaiseDecoderEvent(receiver, decoder, false);
    ZetCodecRelease(decoder);
}

void ZetClientReceiverReceivePacket(ZetClientReceiver *receiver, const ZetRtpHeader *header, ZetMediaPayload *payload) {
    const uint32_t id = receiver->source.id;
    ZetMediaPayloadEntry *packet;
    {
        ZetMutexGuard guard(&receiver->lock);
        // Counted before the entry is checked, so a packet without a payload entry raises
        // packetsReceived but none of the byte counters.
        ++receiver->statistics.packetsReceived;
        packet = ZetMediaPayloadGetEntry(payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
    }
    if (packet == nullptr) {
        ZET_LOG_ERROR(Category(), "No packet payload entry in media payload.");
        return;
    }
    const uint32_t length = packet->buffer.length;
    // A source whose secondary id equals its primary one has its packets treated as primary, which
    // the last condition ensures.
    const bool secondary =
        receiver->source.secondaryIdPresent && receiver->source.secondaryId == header->ssrc && header->ssrc != id;
    // This has to come before the packet is classified: the call may install a decoder and look up
    // the RTX and FEC types that the next step compares with. The reference it returns must be
    // used up on each path below, either by Decode or by a direct release.
    ZetDecoderPlugIn *decoder = ZetClientReceiverGetDecoder(receiver, header->payloadType, secondary);
    Kind kind;
    uint32_t decoderPayloadType, fecPayloadType;
    {
        ZetMutexGuard guard(&receiver->lock);
        // The types are copied in a single locked section, so the rest of the function works on
        // one consistent set even if another thread switches the decoder meanwhile.
        kind = header->payloadType == receiver->rtxPayloadType   ? Kind::kRtx
               : header->payloadType == receiver->fecPayloadType ? Kind::kFec
                                                                 : Kind::kMedia;
        decoderPayloadType = receiver->decoderPayloadType;
        fecPayloadType = receiver->fecPayloadType;
    }
    if (secondary)
        ZET_LOG_DEBUG(Category(),
                      "Received RTP packet seq %d ts %lu length %lu pt %u from source %u (secondary for source %u).",
                      header->sequenceNumber, (unsigned long)header->timestamp, (unsigned long)length,
                      header->payloadType, header->ssrc, id);
    else
        ZET_LOG_DEBUG(Category(), "Received RTP packet seq %d ts %lu length %lu pt %u from source %u.",
                      header->sequenceNumber, (unsigned long)header->timestamp, (unsigned long)length,
                      header->payloadType, id);

    const ZetMediaPayloadEntry *energy = ZetMediaPayloadGetEntry(payload, ZET_MEDIA_PAYLOAD_TAG_ENERGY);
    const bool hasEnergy = energy != nullptr && energy->buffer.length >= 2;
    if (hasEnergy) {
        ZetBool changed;
        // The low seven bits of the first byte hold the level as a positive number, so 0x9E gives
        // 30 and is stored as -30. The second byte is the voice flag, which is why shorter entries
        // are ignored. The update runs outside the receiver's lock, as the candidate has a lock of
        // its own.
        ZetEnergyRankerCandidateUpdate(&receiver->energyCandidate, -(int32_t)(energy->buffer.data[0] & 0x7F),
                                       energy->buffer.data[1] != 0, &changed);
    }
    {
        ZetMutexGuard guard(&receiver->lock);
        if (hasEnergy)
            receiver->voice = energy->buffer.data[1];
        // Cleared by a packet without a usable energy entry, so that ZetClientReceiverProcessMedia
        // does not go on using an old level.
        receiver->energyFromExtension = hasEnergy ? ZET_TRUE : ZET_FALSE;
        // Secondary packets are left out of the frame count. Packets that FEC rebuilds are added
        // in ZetClientReceiverOnFecRecovered.
        if (!secondary)
            ZetFrameRateTrackerUpdate(&receiver->frameTracker, header->timestamp);
        const uint32_t bytes = (uint32_t)ZetRtpHeaderGetSize(header) + length;
        const ZetTime now = ZetTimeGetCurrentMonotonicTime();
        ZetRateTrackerUpdate(&receiver->packetTracker, 1, now);
        // With a 12-byte header and 100 bytes of payload, bytesReceived grows by 112 and
        // payloadBytesReceived by 100, while the bit tracker gets 8 * (112 + 28) = 1120.
        ZetRateTrackerUpdate(&receiver->bitTracker, 8 * (bytes + kClientReceiverReceiveIpUdpBytes), now);
        receiver->statistics.bytesReceived += bytes;
        receiver->statistics.payloadBytesReceived += length;
    }

    // Plain storage until BuildRecovered succeeds. The recovered flag records that, and decides at
    // the end whether the two are destructed.
    ZetRtpHeader recoveredHeader;
    ZetMediaPayload recoveredPayload;
    bool recovered = false;
    if (secondary) {
        if (kind == Kind::kFec) {
            // Called without the receiver's lock, because packets rebuilt from this one reach
            // ZetClientReceiverOnFecRecovered, which runs the decoder.
            ZetUlpFecReceiverFecPacketReceived(&receiver->fecReceiver, &packet->buffer);
        } else if (kind == Kind::kMedia) {
            ZET_LOG_WARNING(Category(),
                            "Packet seq %d ts %lu length %lu has unsupported payload type %d for secondary source %u "
                            "(primary source %u)",
                            header->sequenceNumber, (unsigned long)header->timestamp, (unsigned long)length,
                            header->payloadType, header->ssrc, id);
        } else {
            ZetRtxPacket rtx;
            if (ZetRtxPacketConstructFromPayload(&rtx, &packet->buffer) == nullptr) {
                ZET_LOG_ERROR(Category(), "Unable to parse RTX packet seq %d ts %lu length %lu pt %u from source %u.",
                              header->sequenceNumber, (unsigned long)header->timestamp, (unsigned long)length,
                              header->payloadType, header->ssrc);
            } else if (fecPayloadType != kUnknown && InFecWindow(&receiver->fecReceiver, rtx.originalSequenceNumber)) {
                // FEC rebuilt it first: the decoder must not get the number twice.
                ZET_LOG_DEBUG(Category(), "RTX packet seq %d for packet %d of source %u: already received",
                              header->sequenceNumber, rtx.originalSequenceNumber, id);
                // The number has arrived after all, so its request is withdrawn even though this
                // copy is dropped.
                ZetClientReceiverClearNack(receiver, rtx.originalSequenceNumber);
                ZetRtxPacketDestruct(&rtx);
            } else {
                ZET_LOG_DEBUG(Category(),
                              "Recovered packet seq %d ts %lu length %lu pt %u from RTX packet seq %d for source %u pt "
                              "%u (on secondary source %u)",
                              rtx.originalSequenceNumber, (unsigned long)header->timestamp,
                              (unsigned long)rtx.payload.length, decoderPayloadType, header->sequenceNumber, id,
                              header->payloadType, header->ssrc);
                recovered = BuildRecovered(receiver, header, payload, &rtx, decoderPayloadType, &recoveredHeader,
                                           &recoveredPayload);
                ZetRtxPacketDestruct(&rtx);
                if (recovered)
                    ZetClientReceiverClearNack(receiver, recoveredHeader.sequenceNumber);
            }
        }
        // FEC packets, unsupported types, unreadable RTX and duplicates all end here. Decode will
        // not run for them, so the decoder reference is given back now.
        if (!recovered) {
            if (decoder != nullptr)
                ZetCodecRelease(decoder);
            return;
        }
        // From here on the rebuilt packet takes the same path as a primary one. Both pointers now
        // refer to locals, which must stay constructed until Decode has returned.
        header = &recoveredHeader;
        payload = &recoveredPayload;
    }
    if (fecPayloadType != kUnknown) {
        // The entry is known to exist: a primary packet was checked for it at the top, and
        // BuildRecovered succeeds only after adding one.
        const ZetMediaPayloadEntry *media = ZetMediaPayloadGetEntry(payload, ZET_MEDIA_PAYLOAD_TAG_PACKET);
        ZetUlpFecReceiverMediaPacketReceived(&receiver->fecReceiver, header, &media->buffer);
    }
    if (decoder != nullptr)
        Decode(receiver, decoder, header, payload);
    if (recovered) {
        ZetMediaPayloadDestruct(&recoveredPayload);
        ZetRtpHeaderDestruct(&recoveredHeader);
    }
}

void ZetClientReceiverOnFecRecovered(ZetUlpFecReceiver *, void *userData, const ZetRtpHeader *header,
                                     const ZetDataBuffer *bytes) {
    auto *receiver = static_cast<ZetClientReceiver *>(userData);
    // Takes a packet that FEC rebuilt through the steps a received one would go through. The
    // request for it is cleared first, since a retransmission is no longer needed. It counts
    // towards the frame tracker but not towards the packet and byte counters, as it never came
    // over the network itself.
    ZetClientReceiverClearNack(receiver, header->sequenceNumber);
    {
        ZetMutexGuard guard(&receiver->lock);
        ZetFrameRateTrackerUpdate(&receiver->frameTracker, header->timestamp);
    }
    ZetMediaPayload payload;
    if (!ZetMediaPayloadConstructFromPayload(&payload, header, bytes, ClientReceiverReceiveConnectionOf(receiver),
                                             receiver->allocator))
        return;
    // Passed as a primary packet because the rebuilt header is that of the lost media packet. It
    // can therefore cause a decoder to be made or switched, just as a received packet can.
    if (ZetDecoderPlugIn *decoder = ZetClientReceiverGetDecoder(receiver, header->payloadType, ZET_FALSE))
        Decode(receiver, decoder, header, &payload);
    ZetMediaPayloadDestruct(&payload);
}

ZetBool ZetClientReceiverSendNack(ZetClientReceiver *receiver, uint16_t sequenceNumber) {
    const uint32_t id = receiver->source.id;
    ZetMediaConnection *connection = ClientReceiverReceiveConnectionOf(receiver);
    ZetMutexGuard guard(&receiver->lock);
    // Has to be read before sending, as it is what tells a first request from a repeated one.
    // Three requests for one number that stays pending raise nacksSent by 3 but newNacks by 1. A
    // failed send raises neither counter.
    const ZetBool pending = connection != nullptr && ZetMediaConnectionIsNackPending(connection, id, sequenceNumber);
    if (connection == nullptr || !ZetMediaConnectionSendNack(connection, id, sequenceNumber)) {
        ZET_LOG_INFO(Category(), "Failure sending NACK request for packet %u of source %u", sequenceNumber, id);
        return ZET_FALSE;
    }
    ++receiver->statistics.nacksSent;
    if (pending) {
        ZET_LOG_INFO(Category(), "Sending repeated NACK request for packet %u of source %u", sequenceNumber, id);
    } else {
        ZET_LOG_INFO(Category(), "Requested new NACK request for packet %u of source %u", sequenceNumber, id);
        ++receiver->statistics.newNacks;
    }
    return ZET_TRUE;
}

ZetBool ZetClientReceiverClearNack(ZetClientReceiver *receiver, uint16_t sequenceNumber) {
    const uint32_t id = receiver->source.id;
    ZetMediaConnection *connection = ClientReceiverReceiveConnectionOf(receiver);
    ZetMutexGuard guard(&receiver->lock);
    // Only chooses the log message. Clearing a number that is not pending still returns ZET_TRUE
    // as long as the connection accepts the call, so callers can clear any number that arrives.
    const ZetBool pending = connection != nullptr && ZetMediaConnectionIsNackPending(connection, id, sequenceNumber);
    if (connection == nullptr || !ZetMediaConnectionClearNack(connection, id, sequenceNumber)) {
        ZET_LOG_INFO(Category(), "Failure clearing NACK request for packet %u of source %u", sequenceNumber, id);
        return ZET_FALSE;
    }
    if (pending)
        ZET_LOG_INFO(Category(), "Cleared NACK request for packet %u of source %u", sequenceNumber, id);
    else
        ZET_LOG_INFO(Category(),
                     "No request pending when clearing NACK request for packet %u of source %u (already received?)",
                     sequenceNumber, id);
    return ZET_TRUE;
}

ZetBool ZetClientReceiverIsNackPending(ZetClientReceiver *receiver, uint16_t sequenceNumber) {
    // Without a connection nothing can be pending, so the answer is ZET_FALSE. The receiver's lock
    // is not needed, since none of its mutable fields are read.
    ZetMediaConnection *connection = ClientReceiverReceiveConnectionOf(receiver);
    return connection != nullptr && ZetMediaConnectionIsNackPending(connection, receiver->source.id, sequenceNumber);
}

ZetBool ZetClientReceiverClearNacks(ZetClientReceiver *receiver, uint16_t first, uint16_t last) {
    const uint32_t id = receiver->source.id;
    ZetMediaConnection *connection = ClientReceiverReceiveConnectionOf(receiver);
    ZetMutexGuard guard(&receiver->lock);
    // The connection's range is half-open.
    if (connection == nullptr || !ZetMediaConnectionClearNacks(connection, id, first, (uint16_t)(last + 1))) {
        ZET_LOG_INFO(Category(), "Failure clearing NACK requests for packets %u - %u of source %u", first, last, id);
        return ZET_FALSE;
    }
    ZET_LOG_INFO(Category(), "Cleared NACK requests for packets %u - %u of source %u", first, last, id);
    return ZET_TRUE;
}

ZetBool ZetClientReceiverClearNacksBefore(ZetClientReceiver *receiver, uint16_t sequenceNumber) {
    const uint32_t id = receiver->source.id;
    ZetMediaConnection *connection = ClientReceiverReceiveConnectionOf(receiver);
    ZetMutexGuard guard(&receiver->lock);
    // The bound is passed on unchanged, unlike the end of the range in
    // ZetClientReceiverClearNacks, where one is added.
    if (connection == nullptr || !ZetMediaConnectionClearNacksBefore(connection, id, sequenceNumber)) {
        ZET_LOG_INFO(Category(), "Failure clearing NACK requests for packets before %u of source %u", sequenceNumber,
                     id);
        return ZET_FALSE;
    }
    ZET_LOG_INFO(Category(), "Cleared NACK requests for packets before %u of source %u", sequenceNumber, id);
    return ZET_TRUE;
}

// Asks the sender for a new intra frame. While a request is pending, further calls do nothing, so
// a decoder may call this for each damaged frame without flooding the sender.
void ZetClientReceiverSendFir(ZetClientReceiver *receiver) {
    ZetClientMediaSession *session = receiver->mediaSession;
    const uint32_t id = receiver->source.id;
    ZetMediaConnection *connection = ClientReceiverReceiveConnectionOf(receiver);
    bool askListener = false;
    {
        ZetMutexGuard guard(&receiver->lock);
        if (connection != nullptr && ZetMediaConnectionIsFirPending(connection, id))
            return;
        ZET_LOG_INFO(Category(), "Sending Intra request for source %u", id);
        // Counted before the connection is checked, so a request made without a connection still
        // shows in firsSent.
        ++receiver->statistics.firsSent;
        if (connection == nullptr)
            return;
        // The receiver sends the request itself only when the profile is 2 and no firRequested
        // callback is set. In the other cases the session's listener is asked.
        if (ZetMediaConnectionGetRtcpProfile(connection) == 2 && session->callbacks.firRequested == nullptr)
            ZetMediaConnectionSendFir(connection, id);
        else
            askListener = true;
    }
    // The flag carries the decision out of the locked section, because listeners must not run
    // under the lock. The callback is tested again, since this path is also taken for other
    // profiles with no callback set.
    if (askListener) {
        ZetClientListenerCall call(session);
        if (call.Entered() && call.Callbacks().firRequested != nullptr)
            call.Callbacks().firRequested(session, id);
    }
}

void ZetClientReceiverClearFir(ZetClientReceiver *receiver) {
    const uint32_t id = receiver->source.id;
    ZetMediaConnection *connection = ClientReceiverReceiveConnectionOf(receiver);
    if (connection == nullptr)
        return;
    ZetMutexGuard guard(&receiver->lock);
    // Clearing only what is pending keeps the log free of entries for requests that were never
    // made.
    if (ZetMediaConnectionIsFirPending(connection, id)) {
        ZET_LOG_INFO(Category(), "Clearing Intra request for source %u", id);
        ZetMediaConnectionClearFir(connection, id);
    }
}

// Finishes a decoded frame and delivers it: fills in missing audio energy, updates the frame
// counters and passes the frame to the mediaReceived listener. The frame is only borrowed, yet
// audio frames are changed in place, so the decoder sees the energy fields filled after the call.
void ZetClientReceiverProcessMedia(ZetClientReceiver *receiver, ZetMediaFrameBase *frame) {
    ZetClientMediaSession *session = receiver->mediaSession;
    const uint32_t id = receiver->source.id;
    const TimeText now(ZetTimeGetCurrentMonotonicTime());
    char format[5];
    ZetMediaFormatGetString(&frame->format, format);
    // Stays false for audio, so each audio frame counts as a complete one.
    bool interpolated = false;
    if (frame->mediaKind == ZET_MEDIA_KIND_VIDEO) {
        auto *video = reinterpret_cast<ZetVideoFrame *>(frame);
        interpolated = video->interpolated != 0;
        {
            ZetMutexGuard guard(&receiver->lock);
            // Holds the size of the latest video frame; a change of resolution shows here at once.
            receiver->statistics.width = (uint32_t)video->width;
            receiver->statistics.height = (uint32_t)video->height;
        }
        const TimeText elapsed(video->captureTime), presentation(video->wallClockTime);
        ZET_LOG_DEBUG(Category(),
                      "Processing received video frame for source %u: %d x %d %s frame, from %s decoder, elapsed time "
                      "%lld.%09ld, presentation time %lld.%09ld (%s).  Current monotonic time %lld.%09ld.",
                      id, video->width, video->height, format, ZetStringCStr(&video->name), elapsed.seconds,
                      elapsed.nanoseconds, presentation.seconds, presentation.nanoseconds, presentation.text,
                      now.seconds, now.nanoseconds);
    } else {
        auto *audio = reinterpret_cast<ZetMediaFrame *>(frame);
        // Energy comes from the first source that has it: the decoder's own value, then the level
        // sent with the latest packet, then a calculation over the PCM samples. If none applies,
        // energyValid stays unset and the listener gets the frame that way.
        if (!audio->energyValid) {
            ZetBool fromExtension;
            uint8_t voice;
            {
                ZetMutexGuard guard(&receiver->lock);
                fromExtension = receiver->energyFromExtension;
                voice = receiver->voice;
            }
            if (fromExtension) {
                // The receiver's lock was released above, so the two locks are held one after the
                // other and never nested here.
                ZetMutexGuard guard(&receiver->energyCandidate.lock);
                audio->energy = receiver->energyCandidate.lastLevel;
                audio->voiceActive = voice != 0;
                audio->energyValid = ZET_TRUE;
            } else if (frame->format.value == kZetMediaFormatPcm) {
                const ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(audio);
                if (pcm != nullptr) {
                    // A channel count of 0 is taken as one channel.
                    audio->energy =
                        ZetAudioCalculateEnergy(reinterpret_cast<const int16_t *>(pcm->samples.data), pcm->numSamples,
                                                pcm->numChannels != 0 ? pcm->numChannels : 1, ZET_TRUE);
                    // The samples give a level but no voice decision, so the frame is marked as
                    // active.
                    audio->voiceActive = ZET_TRUE;
                    audio->energyValid = ZET_TRUE;
                }
            }
        }
        const TimeText elapsed((int64_t)audio->captureTime), presentation((int64_t)ZetMediaFrameGetWallTime(audio));
        ZET_LOG_DEBUG(Category(),
                      "Processing received audio frame for source %u: %s frame, from %s decoder, elapsed time "
                      "%lld.%09ld, presentation time %lld.%09ld (%s).  Current monotonic time %lld.%09ld.",
                      id, format, ZetStringCStr(&audio->name), elapsed.seconds, elapsed.nanoseconds,
                      presentation.seconds, presentation.nanoseconds, presentation.text, now.seconds, now.nanoseconds);
    }
    uint32_t payloadType;
    {
        ZetMutexGuard guard(&receiver->lock);
        const ZetTime time = ZetTimeGetCurrentMonotonicTime();
        ZetRateTrackerUpdate(&receiver->decodedFrameTracker, 1, time);
        ZetRateTrackerUpdate(&receiver->deliveredFrameTracker, 1, time);
        // Interpolated frames count as decoded and delivered but not as complete. Of 30 frames
        // with 3 interpolated, the complete trackers get 27.
        if (!interpolated) {
            ZetRateTrackerUpdate(&receiver->completeFrameTracker, 1, time);
            ZetRateTrackerUpdate(&receiver->deliveredCompleteFrameTracker, 1, time);
        }
        // Copied under the lock so that the listener can be given the type after the lock is gone.
        payloadType = receiver->decoderPayloadType;
    }
    ZetClientListenerCall call(session);
    if (call.Entered() && call.Callbacks().mediaReceived != nullptr)
        call.Callbacks().mediaReceived(session, id, session->userData, receiver->sourceContext, payloadType, frame);
}

// Counts a frame as decoded but not as delivered. ZetClientReceiverProcessMedia already does both,
// so a frame reported through both functions would count twice as decoded.
void ZetClientReceiverUpdateFrameRate(ZetClientReceiver *receiver, ZetBool interpolated) {
    ZetMutexGuard guard(&receiver->lock);
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetRateTrackerUpdate(&receiver->decodedFrameTracker, 1, now);
    if (!interpolated)
        ZetRateTrackerUpdate(&receiver->completeFrameTracker, 1, now);
}

void ZetClientReceiverAddCounter(ZetClientReceiver *receiver, uint32_t index, uint32_t value) {
    // The index is unsigned, so a negative value from a decoder arrives as a large one and is
    // ignored too, which keeps the write inside the three counters.
    if (index > 2)
        return;
    ZetMutexGuard guard(&receiver->lock);
    receiver->statistics.decoderCounters[index] += value;
}

void ZetClientReceiverAddLostPackets(ZetClientReceiver *receiver, uint32_t count) {
    ZetMutexGuard guard(&receiver->lock);
    receiver->statistics.lostPackets += count;
}

void ZetClientReceiverAddConcealedPackets(ZetClientReceiver *receiver, uint32_t count) {
    ZetMutexGuard guard(&receiver->lock);
    receiver->statistics.concealedPackets += count;
}

void *ZetClientReceiverGetMediaSession(ZetClientReceiver *receiver) { return receiver->mediaSession->decoderContext; }

void ZetClientReceiverProcessSenderReport(ZetClientReceiver *receiver, uint64_t ntpTimestamp, uint32_t rtpTimestamp) {
    const uint32_t id = receiver->source.id;
    ZetMutexGuard guard(&receiver->lock);
    if (ntpTimestamp == 0) {
        // Only the time is reset. The old RTP value may stay, because
        // ZetClientReceiverRtpTimestampToTime checks the time first and does not use the other
        // field without it.
        receiver->senderReportTime = ZET_TIME_INFINITE;
        ZET_LOG_DEBUG(Category(), "Received sender report, NTP=%llu (ZetTime=ZET_TIME_INFINITE), RTP=%lu from source %u.",
                      (unsigned long long)ntpTimestamp, (unsigned long)rtpTimestamp, id);
        return;
    }
    // The upper 32 bits hold the seconds and the lower 32 the fraction. Both halves of the mapping
    // are stored under one lock, so a reader never pairs a new time with an old RTP timestamp.
    receiver->senderReportTime =
        ZetNtpTimeToNanoseconds(nullptr, (uint32_t)ntpTimestamp, (uint32_t)(ntpTimestamp >> 32));
    receiver->senderReportRtpTime = rtpTimestamp;
    const TimeText text(receiver->senderReportTime);
    ZET_LOG_DEBUG(Category(), "Received sender report, NTP=%llu (ZetTime=%lld \"%s\"), RTP=%lu from source %u.",
                  (unsigned long long)ntpTimestamp, (long long)receiver->senderReportTime, text.text,
                  (unsigned long)rtpTimestamp, id);
}

int64_t ZetClientReceiverRtpTimestampToTime(ZetClientReceiver *receiver, uint32_t rtpTimestamp) {
    ZetMutexGuard guard(&receiver->lock);
    // The clock rate belongs to the decoder, so without one there is no way to turn ticks into
    // time. A rate of 0 is turned away here before the division below.
    if (receiver->senderReportTime == ZET_TIME_INFINITE || receiver->decoder == nullptr ||
        receiver->decoder->format.clockRate == 0)
        return ZET_TIME_INFINITE;
    // The unsigned difference read as signed copes with the wrap of RTP timestamps. With a report
    // at 4294967290 and a timestamp of 10 it gives 16 ticks, and a timestamp older than the report
    // gives a negative count. At 90000 Hz, 90000 ticks move the result by one second.
    const int32_t ticks = (int32_t)(rtpTimestamp - receiver->senderReportRtpTime);
    return receiver->senderReportTime + (int64_t)ticks * kNanosecondsPerSecond / receiver->decoder->format.clockRate;
}

// The elapsed fields are read and written without the lock, which holds only because a single
// decoder thread calls this. Each call builds on the one before, so the result depends on the
// order in which timestamps are passed in.
int64_t ZetClientReceiverGetElapsedTime(ZetClientReceiver *receiver, uint32_t rtpTimestamp, uint32_t clockRate) {
    if (clockRate == 0) {
        ZET_LOG_WARNING(Category(), "Clock rate is 0 in calculation of elapsed time for RTP timestamp %lu for source %u",
                        (unsigned long)rtpTimestamp, receiver->source.id);
        // Keeps the divisions below defined; the caller's stream is then timed at 90000 Hz.
        clockRate = kDefaultClockRate;
    }
    if (receiver->elapsedTime == ZET_TIME_INFINITE) {
        // The first timestamp becomes the zero point, whatever its value.
        receiver->elapsedTime = 0;
    } else {
        // The signed difference carries a forward step across the wrap: from 4294966296 to 2000 is
        // 3000 ticks, or 33333333 ns at 90000 Hz. A small step back, as with reordered frames, is
        // negative and lowers the result.
        const int64_t ticks = (int32_t)(rtpTimestamp - receiver->elapsedLastTimestamp);
        receiver->elapsedTime += ticks * kNanosecondsPerSecond / clockRate;
        // More than two seconds back: the 32-bit timestamp wrapped.
        if (ticks < -2 * (int64_t)clockRate)
            receiver->elapsedTime += (int64_t)((1ULL << 32) * (uint64_t)kNanosecondsPerSecond / clockRate);
    }
    receiver->elapsedLastTimestamp = rtpTimestamp;
    return receiver->elapsedTime;
}

// Copies the stored counters and then fills the read-time fields in the caller's copy only, so the
// receiver's own structure keeps no stale rates. One value of now serves every tracker, which
// makes the rates refer to the same moment. Without a connection, nackCounter and lossFraction are
// 0.
void ZetClientReceiverGetStatistics(ZetClientReceiver *receiver, ZetClientReceiverStatistics *statistics) {
    ZetMediaConnection *connection = ClientReceiverReceiveConnectionOf(receiver);
    const uint32_t id = receiver->source.id;
    ZetMutexGuard guard(&receiver->lock);
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    *statistics = receiver->statistics;
    statistics->nackCounter = connection != nullptr ? ZetMediaConnectionGetSourceNackCounter(connection, id) : 0;
    statistics->framesInWindow = ZetFrameRateTrackerGetCountAt(&receiver->frameTracker, now);
    statistics->decodedFrameRate = ZetRateTrackerGetRateAt(&receiver->decodedFrameTracker, now);
    statistics->completeFrameRate = ZetRateTrackerGetRateAt(&receiver->completeFrameTracker, now);
    statistics->deliveredFrameRate = ZetRateTrackerGetRateAt(&receiver->deliveredFrameTracker, now);
    statistics->deliveredCompleteFrameRate = ZetRateTrackerGetRateAt(&receiver->deliveredCompleteFrameTracker, now);
    statistics->packetRate = ZetRateTrackerGetRateAt(&receiver->packetTracker, now);
    statistics->receiveBitRate = ZetRateTrackerGetRateAt(&receiver->bitTracker, now);
    statistics->fecRecoveredPackets = ZetUlpFecReceiverGetRecoveredCount(&receiver->fecReceiver);
    statistics->lossFraction = connection != nullptr ? ZetMediaConnectionGetSourceLossFraction(connection, id) : 0;
}

ZetBool ZetClientReceiverGetCurrentCodec(ZetClientReceiver *receiver, ZetMedia *format) {
    // The reference keeps the decoder and its format alive while the format is copied without the
    // receiver's lock. It must be released whether or not the assignment succeeds, so the result
    // is saved first.
    ZetDecoderPlugIn *decoder = TakeDecoder(receiver);
    if (decoder == nullptr)
        return ZET_FALSE;
    const ZetBool ok = ZetMediaAssign(format, &decoder->format) != nullptr;
    ZetCodecRelease(decoder);
    return ok;
}

uint32_t ZetClientReceiverGetClockRate(ZetClientReceiver *receiver) {
    // A single field is read and no decoder code runs, so holding the lock is enough and no
    // reference is taken.
    ZetMutexGuard guard(&receiver->lock);
    return receiver->decoder != nullptr ? receiver->decoder->format.clockRate : 0;
}

ZetBool ZetClientReceiverDecoderControl(ZetClientReceiver *receiver, int32_t value) {
    // A reference rather than the lock protects this call, because the operation is decoder code
    // and may call back into the host functions.
    ZetDecoderPlugIn *decoder = TakeDecoder(receiver);
    if (decoder == nullptr)
        return ZET_FALSE;
    const ZetBool result = decoder->type->Reserved3 != nullptr ? decoder->type->Reserved3(decoder, value) : ZET_FALSE;
    ZetCodecRelease(decoder);
    return result;
}

// The name is kept twice, in the receiver and in its energy candidate. If the first store fails
// the candidate is left alone; if the second fails, the receiver already has the new name although
// ZET_FALSE is returned.
ZetBool ZetClientReceiverSetName(ZetClientReceiver *receiver, const char *name) {
    ZetMutexGuard guard(&receiver->lock);
    if (ZetStringAssignCStr(&receiver->name, name) == nullptr)
        return ZET_FALSE;
    return ZetEnergyRankerCandidateSetName(&receiver->energyCandidate, name);
}

const ZetDecoderPlugInType *ZetClientReceiverGetDecoderPlugIn(ZetClientReceiver *receiver, uint32_t payloadType,
                                                              ZetMedia *format, uintptr_t *userValue) {
    // The same lookup that MakeDecoder uses, so a caller can learn which plug-in would serve a
    // payload type without making a decoder.
    return ZetClientMediaSessionGetDecoderPlugIn(receiver->mediaSession, receiver->source.type, payloadType, format,
                                                 userValue);
}
