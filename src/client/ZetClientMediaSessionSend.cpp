// The media session's send path: audio goes straight to its connection, every
// other type through its rate shaper. The queue marks of a sender (queued
// intra packets, cache entries waiting in the shaper) are set under localLock
// together with the feed, so the shaper's timer thread cannot send or drop the
// packet before its mark exists; nothing is sent while a session lock is held.
#include <algorithm>
#include <cinttypes>

#include "Os/ZetTime.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientSender.h"

namespace {

// Added to every packet's size estimate. With a 12-byte RTP header and 1000 bytes of payload, the
// shaper is fed 1012 plus this constant.
constexpr uint32_t kClientMediaSessionSendIpUdpBytes = ZET_MEDIA_CONNECTION_IP_UDP_BYTES;
// The two feed priorities also tell the packets apart later: the shaper hands the priority back on
// release, and SendRtpPacket_ compares it with kRetransmission to pick the trackers.
constexpr uint32_t kNewPacket = ZET_RATE_SHAPER_PRIORITY_NORM;
constexpr uint32_t kRetransmission = ZET_RATE_SHAPER_PRIORITY_HIGH;
// Addresses the group as a whole where a media type would otherwise be the index.
constexpr uint32_t kSessionIndex = ZET_RATE_SHAPER_GROUP_ALL;

// Send-side trackers of the shaper group.
constexpr uint32_t kClientMediaSessionSendRetransmittedTracker = 1;
constexpr uint32_t kClientMediaSessionSendSentTracker = 2;
// Offered counts new packets before shaping, sent counts what the connection reported as sent. The
// session tracker is updated under kSessionIndex, the other three under the media type.
constexpr uint32_t kClientMediaSessionSendOfferedTracker = 8;
constexpr uint32_t kClientMediaSessionSendSessionSentTracker = 9;

ZetLogCategory ClientMediaSessionSendCategory() { return gZetClientSenderLogCategory; }

const char *Upper(bool value) { return value ? "TRUE" : "FALSE"; }

// The type's connection; application data rides the video connection when it has none of its own.
ZetMediaConnection *ConnectionFor(ZetClientMediaSession *session, uint32_t type) {
    // The type indexes the table unchecked, so callers must have compared it with
    // ZET_CLIENT_MEDIA_TYPES first. The result can still be null.
    ZetMediaConnection *connection = session->connections[session->connectionOfType[type]].load();
    if (connection == nullptr && type == ZET_MEDIA_TYPE_APPLICATION)
        connection = session->connections[session->connectionOfType[ZET_MEDIA_TYPE_VIDEO]].load();
    return connection;
}

// Send classes above 2 take class 2's value; the RTCP slot is never used for RTP.
int32_t PrecedenceOf(ZetClientMediaSession *session, uint32_t type, uint32_t sendClass) {
    return session->precedence[type][std::min<uint32_t>(sendClass, 2)].load();
}

// A packet counts as FEC only on the sender's secondary id; if both ids are equal, none does. The
// answer depends on fecPacketsPresent, which SendRtpPacket_ clears, so it has to be taken before
// that call and passed along.
bool IsFec(const ZetClientSender *sender, const ZetMediaConnectionPacket *packet) {
    return packet->fecPacketsPresent && sender->source.secondaryIdPresent && packet->ssrc != sender->source.id &&
           packet->ssrc == sender->source.secondaryId;
}

// Trackers take bits: 1200 bytes are recorded as 9600. A retransmission counts in both sent
// trackers and in its own as well, so the retransmitted figure is a part of the sent one, not an
// addition to it.
void CountSent(ZetClientMediaSession *session, uint32_t type, uint32_t bytes, bool retransmission, ZetTime now) {
    ZetRateShaperGroup *group = &session->rateShaperGroup;
    ZetRateShaperGroupUpdateTracker(group, type, kClientMediaSessionSendSentTracker, bytes * 8, now);
    ZetRateShaperGroupUpdateTracker(group, kSessionIndex, kClientMediaSessionSendSessionSentTracker, bytes * 8, now);
    if (retransmission)
        ZetRateShaperGroupUpdateTracker(group, type, kClientMediaSessionSendRetransmittedTracker, bytes * 8, now);
}

// Takes a released or dropped packet's marks back; under localLock.
void Unmark(ZetClientSender *sender, const ZetMediaConnectionPacket *packet, bool fec) {
    // These conditions must mirror the ones used after feeding in ZetClientMediaSessionSend;
    // otherwise the intra count drifts or a cache entry stays marked as queued.
    if (packet->intra)
        ZetClientSenderDecrementQueuedIntra(sender);
    if (!fec)
        ZetClientSenderSetQueued(sender, packet->realSequenceNumber, ZET_FALSE);
}

// Runs on release from the shaper, with localLock already given up. The packet stays the caller's
// on success and on failure, so the error returns here don't free it.
ZetBool SendRtpPacket_(ZetMediaConnectionPacket *packet, ZetClientMediaSession *session, ZetClientSender *sender,
                       ZetMediaConnection *connection, uint32_t priority, ZetTime now, uint16_t realSequenceNumber,
                       bool fec) {
    // Stamped when the intra packet leaves the shaper, not when it was queued, so time spent
    // waiting is not counted.
    if (packet->intra)
        ZetClientSenderSetLastFirTime(sender, now);
    // An infinite time is the retransmission marker, the same test ZetClientMediaSessionSend
    // applies to its sendTime.
    if (packet->sampleTime == ZET_TIME_INFINITE)
        ZetClientSenderMarkRetransmitted(sender, realSequenceNumber, now);
    if (fec) {
        // The protected packets have gone out and completed the FEC state with their final headers.
        auto *node = ZetList_ZetSharedPtrBegin(&packet->fecPackets);
        // Only the first list node is read, as the FEC state. An empty list gives null and ends in
        // the error below.
        const auto *state = node != ZetList_ZetSharedPtrEnd(&packet->fecPackets)
                                ? static_cast<const ZetUlpFecPacket *>(ZetSharedPtrGet(&node->value))
                                : nullptr;
        if (state == nullptr || !ZetUlpFecPacketWrite(state, &packet->payload, sender->allocator)) {
            ZET_LOG_ERROR(ClientMediaSessionSendCategory(), "Unable to write FEC payload of packet %u",
                          packet->header.sequenceNumber);
            return ZET_FALSE;
        }
        // The state is now written into the payload. Releasing the list and clearing the flag
        // makes the send call below pass null instead of a list that no longer exists.
        ZetList_ZetSharedPtrDestruct(&packet->fecPackets);
        packet->fecPacketsPresent = 0;
    }
    // Returns the bytes sent, with 0 meaning failure. The trackers get this number, not the
    // estimate the shaper was fed.
    const uint32_t bytes = ZetMediaConnectionSendRtp(
        connection, &packet->header, packet->extensionPresent ? &packet->extension : nullptr, &packet->payload,
        packet->sampleTime, (int32_t)packet->precedence, &session->aba,
        packet->fecPacketsPresent ? &packet->fecPackets : nullptr);
    if (bytes == 0) {
        ZET_LOG_ERROR(ClientMediaSessionSendCategory(), "Failed to send shaped RTP packet");
        return ZET_FALSE;
    }
    CountSent(session, sender->source.type, bytes, priority == kRetransmission, now);
    return ZET_TRUE;
}

} // namespace

// The lookup hands back a referenced sender, so all outcomes after it are collected in result and
// leave through the single release at the end. An early return in between would leak the
// reference.
uint32_t ZetClientMediaSessionSendFrame(ZetClientMediaSession *session, uint32_t sourceId, ZetMediaFrame *frame) {
    ZetClientSender *sender = ZetClientMediaSessionFindSender(session, sourceId);
    if (sender == nullptr)
        return ZET_CLIENT_SEND_FRAME_UNKNOWN_SOURCE;
    uint32_t result;
    // The range check must come before ConnectionFor, which indexes by type. An out-of-range type
    // is reported as having no connection.
    const ZetMediaConnection *connection =
        sender->source.type < ZET_CLIENT_MEDIA_TYPES ? ConnectionFor(session, sender->source.type) : nullptr;
    if (connection == nullptr)
        result = ZET_CLIENT_SEND_FRAME_NO_CONNECTION;
    else if (!connection->connected.load())
        result = ZET_CLIENT_SEND_FRAME_NOT_READY;
    else
        result = ZetClientSenderSendFrame(sender, frame);
    ZetClientSenderRemoveReference(sender);
    return result;
}

ZetBool ZetClientMediaSessionAddDummyExtensionHeaders(ZetClientMediaSession *session, ZetMediaType mediaType,
                                                      ZetRtpHeader *header, const ZetDataBuffer *extension) {
    ZetMediaConnection *connection = mediaType < ZET_CLIENT_MEDIA_TYPES ? ConnectionFor(session, mediaType) : nullptr;
    return connection != nullptr && ZetMediaConnectionAddDummyExtensionHeaders(connection, header, extension);
}

// Returns 0 if nothing could be attempted or the audio send failed. Audio returns the bytes really
// sent; shaped types return the size estimate, which says nothing about when or whether the packet
// goes out.
uint32_t ZetClientMediaSessionSend(ZetClientMediaSession *session, ZetMediaType mediaType, const ZetRtpHeader *header,
                                   const ZetDataBuffer *extension, const ZetDataBuffer *payload,
                                   const ZetList_ZetSharedPtr *fecPackets, ZetTime sendTime, ZetBool intra,
                                   uint32_t sendClass, uint32_t dropCategory, uint16_t realSequenceNumber) {
    const uint32_t type = mediaType;
    if (type >= ZET_CLIENT_MEDIA_TYPES)
        return 0;
    const bool retransmission = sendTime == ZET_TIME_INFINITE;
    const uint32_t priority = retransmission ? kRetransmission : kNewPacket;
    const auto size = (uint32_t)(ZetRtpHeaderGetSize(header) + payload->length + kClientMediaSessionSendIpUdpBytes);
    const int32_t precedence = PrecedenceOf(session, type, sendClass);
    ZetMediaConnection *connection = ConnectionFor(session, type);
    // Checked before the sender lookup, so this return has no reference to give back.
    if (connection == nullptr) {
        ZET_LOG_DEBUG(ClientMediaSessionSendCategory(), "Media connection not found for source type %u", type);
        return 0;
    }
    ZetClientSender *sender = ZetClientMediaSessionFindSender(session, header->ssrc);
    if (sender == nullptr)
        return 0;
    // Retransmissions are left out, so a packet is offered once however often it is resent.
    // Packets the shaper later drops remain counted.
    if (!retransmission)
        ZetRateShaperGroupUpdateTracker(&session->rateShaperGroup, type, kClientMediaSessionSendOfferedTracker,
                                        size * 8, ZetTimeGetCurrentMonotonicTime());
    uint32_t result = 0;
    if (type == ZET_MEDIA_TYPE_AUDIO) {
        result = ZetMediaConnectionSendRtp(connection, header, extension, payload, sendTime, precedence,
                                           &session->aba, fecPackets);
        if (result != 0)
            CountSent(session, type, result, retransmission, ZetTimeGetCurrentMonotonicTime());
    } else {
        // Audio has been handled above, so every type other than application is treated as video
        // here.
        const uint32_t sourceType =
            type == ZET_MEDIA_TYPE_APPLICATION ? ZET_MEDIA_CONNECTION_SOURCE_DATA : ZET_MEDIA_CONNECTION_SOURCE_VIDEO;
        // The precedence travels as unsigned and is cast back to int32_t on release, so a negative
        // value survives the trip. The packet is identified by ssrc, which the shaper callbacks
        // use to find the sender again.
        ZetMediaConnectionPacket *packet = ZetMediaConnectionPacketConstruct(
            connection, sourceType, header, extension, payload, nullptr, nullptr, header->ssrc, sendTime,
            (uint32_t)precedence, intra ? 1 : 0, 0, fecPackets, realSequenceNumber, session->allocator);
        if (packet != nullptr) {
            bool fed;
            {
                ZetMutexGuard guard(&session->localLock);
                // Decided before feeding: once fed, the packet belongs to the shaper and may be
                // freed on its thread. For the same reason the lines after the feed use the
                // parameters and never the packet.
                const bool fec = IsFec(sender, packet);
                fed = ZetRateShaperGroupFeed(&session->rateShaperGroup, type, packet, size, header->timestamp,
                                             realSequenceNumber, priority, dropCategory, header->ssrc);
                if (fed) {
                    if (intra)
                        ZetClientSenderIncrementQueuedIntra(sender);
                    if (!fec)
                        ZetClientSenderSetQueued(sender, realSequenceNumber, ZET_TRUE);
                }
            }
            // A refused packet is still owned here and got no marks, so it is simply freed.
            if (!fed)
                ZetMediaConnectionPacketDestruct(packet);
            result = size;
        }
    }
    ZetClientSenderRemoveReference(sender);
    return result;
}

// Shaper callback for a released packet. It owns the packet and frees it on every path; the result
// is true only if the connection sent it.
ZetBool ZetClientMediaSessionSendShaped(void *context, void *queued, uint32_t priority, uint32_t) {
    auto *session = static_cast<ZetClientMediaSession *>(context);
    auto *packet = static_cast<ZetMediaConnectionPacket *>(queued);
    ZetClientSender *sender = ZetClientMediaSessionFindSender(session, packet->ssrc);
    // The sender can disappear while its packet waits. No marks are taken back then, since there
    // is no sender to take them from.
    if (sender == nullptr) {
        ZET_LOG_INFO(ClientMediaSessionSendCategory(),
                     "Failed to find client sender when sending queued RTP packet (ssrc: %d)", (int)packet->ssrc);
        ZetMediaConnectionPacketDestruct(packet);
        return ZET_FALSE;
    }
    const bool fec = IsFec(sender, packet);
    // The connection chosen at queueing time is used, not a fresh lookup by type.
    ZetMediaConnection *connection = packet->connection;
    // Read once, so the log line and the decision to send agree even if the flag changes in
    // between.
    const bool enabled = connection->enabled.load() != 0;
    if (enabled)
        ZET_LOG_SENT(ClientMediaSessionSendCategory(),
                     "Shaper sending RTP packet seq %u (realseq %u) ssrc %u: isIntra=%s; isFec=%s",
                     (unsigned)packet->header.sequenceNumber, (unsigned)packet->realSequenceNumber, packet->ssrc,
                     Upper(packet->intra), Upper(fec));
    else
        ZET_LOG_DEBUG(ClientMediaSessionSendCategory(),
                      "Connection not enabled: not sending RTP packet seq %u (realseq %u) ssrc %u: isIntra=%s; "
                      "isFec=%s",
                      (unsigned)packet->header.sequenceNumber, (unsigned)packet->realSequenceNumber, packet->ssrc,
                      Upper(packet->intra), Upper(fec));
    {
        // The marks come off even when the connection is disabled, because the packet has left the
        // queue either way. The scope ends the lock before the send.
        ZetMutexGuard guard(&session->localLock);
        Unmark(sender, packet, fec);
    }
    ZetBool result = ZET_FALSE;
    if (enabled)
        result = SendRtpPacket_(packet, session, sender, connection, priority, ZetTimeGetCurrentMonotonicTime(),
                                packet->realSequenceNumber, fec);
    ZetClientSenderRemoveReference(sender);
    ZetMediaConnectionPacketDestruct(packet);
    return result;
}

// Shaper callback for a packet discarded unsent. It undoes the same marks as a release but touches
// no tracker.
void ZetClientMediaSessionDropShaped(void *context, void *queued) {
    auto *session = static_cast<ZetClientMediaSession *>(context);
    auto *packet = static_cast<ZetMediaConnectionPacket *>(queued);
    // During teardown the sender lookup and the marks are skipped, and only the packet is freed.
    if (!session->destroying.load()) {
        if (ZetClientSender *sender = ZetClientMediaSessionFindSender(session, packet->ssrc)) {
            const bool fec = IsFec(sender, packet);
            ZET_LOG_DEBUG(ClientMediaSessionSendCategory(),
                          "Shaper dropped RTP packet seq %u (realseq %u) ssrc %u: isIntra=%s; isFec=%s",
                          (unsigned)packet->header.sequenceNumber, (unsigned)packet->realSequenceNumber, packet->ssrc,
                          Upper(packet->intra), Upper(fec));
            {
                ZetMutexGuard guard(&session->localLock);
                Unmark(sender, packet, fec);
            }
            ZetClientSenderRemoveReference(sender);
        } else {
            ZET_LOG_DEBUG(ClientMediaSessionSendCategory(),
                          "Shaper dropped RTP packet seq %u (realseq %u) ssrc %u: send stream not found",
                          (unsigned)packet->header.sequenceNumber, (unsigned)packet->realSequenceNumber, packet->ssrc);
        }
    }
    ZetMediaConnectionPacketDestruct(packet);
}
