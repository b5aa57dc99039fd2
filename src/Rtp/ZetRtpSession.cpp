// RTP session over a plain socket pair. Received packets are outside input:
// each is unprotected and parsed under the lock before anything trusts it, and
// a peer is followed to a new address only for a source it already had.
// Connections are destroyed and callbacks run after the lock is released.
#include "Rtp/ZetRtpSession.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetTime.h"
#include "Rtp/ZetRtp.h"
#include "Rtp/ZetRtpHeader.h"
#include "transport/ZetUdpTransport.h"

namespace {

using Session = ZetRtpSession;

// Picks one half of the session's pairs of sockets, connections and framers. Where the ICE stream
// is called instead, kRtp becomes component 1 and kRtcp becomes component 2.
enum class Component { kRtp, kRtcp };

// SenderSsrcOf reads bytes 0 to 7 of a packet, so anything shorter must be turned away before it
// indexes.
constexpr uint16_t kRtcpHeaderSize = 8;
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint32_t kIpv6RtcpOverhead = 48;
// Size of the address texts in OpenReceiveSockets. It must stay large enough for the fallback text
// copied there with strcpy, which does no bounds check.
constexpr ZetSizeT kAddressText = 256;

// A macro and not a function, so that __LINE__ and __func__ name the place that logs. It is
// undefined again at the end.
#define RTP_LOG(level, category, ...)                                                                                  \
    ZetLogFormatted((level), (category), "ZetRtpSession", __LINE__, __func__, __VA_ARGS__)

// The cast yields the session only while rtcp is the first member of ZetRtpSession, at offset
// zero. Moving that member would make each RTCP hook below work on a wrong address.
Session *Of(ZetRtcpSession *rtcp) { return reinterpret_cast<Session *>(rtcp); }
// The sockets are started with &s->receiver, the address of the pointer field and not of the table
// it points to. Subtracting that field's offset leads back to the session that contains it.
Session *OfReceiver(ZetTransportReceiver *receiver) {
    return reinterpret_cast<Session *>(reinterpret_cast<char *>(receiver) - offsetof(Session, receiver));
}

// Connections (with their framers) given up under the lock, destroyed after
// it is released.
struct Doomed {
    // The socket is kept beside the connection because destroying a connection goes through the
    // socket it was created on. There is no destructor, so whoever fills a Doomed has to call
    // release, or the connection and framer leak.
    ZetTransportSocket *socket = nullptr;
    ZetTransportConnection *connection = nullptr;
    ZetRtpStreamFramer *framer = nullptr;
    ZetAllocator *allocator = nullptr;
    // Overwrites what was held before without releasing it, so one Doomed serves one component at
    // a time. That is why functions that drop both components declare two.
    void hold(ZetTransportSocket *s, ZetTransportConnection *c, ZetRtpStreamFramer *f, ZetAllocator *a) {
        socket = s;
        connection = c;
        framer = f;
        allocator = a;
    }
    // Moves ownership out of the session: both fields become null while the lock is held, so no
    // other thread can pick up a connection that is about to be destroyed. An empty slot gives a
    // Doomed whose release does nothing.
    void take(Session *s, Component component) {
        const bool rtcp = component == Component::kRtcp;
        ZetTransportConnection **c = rtcp ? &s->rtcpConnection : &s->rtpConnection;
        ZetRtpStreamFramer **f = rtcp ? &s->rtcpFramer : &s->rtpFramer;
        hold(rtcp ? s->rtcpSocket : s->rtpSocket, *c, *f, s->allocator);
        *c = nullptr;
        *f = nullptr;
    }
    // Call without the lock. The connection goes before the framer, and both pointers are then
    // cleared so that a second call has no effect.
    void release() {
        if (connection != nullptr)
            ZetTransportSocketDestroyConnection(socket, connection);
        if (framer != nullptr) {
            ZetRtpStreamFramerDestruct(framer);
            // The framer came from the session's allocator in NewFramer, so it must go back to the
            // same one. The destructor call before it frees only what the framer itself holds.
            ZetAllocatorDeallocate(allocator, framer, sizeof *framer);
        }
        connection = nullptr;
        framer = nullptr;
    }
};

// Reads through s->transport, which stays null in ICE mode, so this may be called only for a
// session with plain sockets.
ZetBool IsStream(const Session *s) { return (*s->transport)->stream != 0 ? ZET_TRUE : ZET_FALSE; }

// Null on datagram transports, and when the framer cannot be made.
ZetRtpStreamFramer *NewFramer(Session *s) {
    // Null has two meanings here, so callers pair the result with IsStream: null is normal on a
    // datagram transport and a failure on a stream one.
    if (!IsStream(s))
        return nullptr;
    auto *framer = static_cast<ZetRtpStreamFramer *>(ZetAllocatorAllocate(s->allocator, sizeof(ZetRtpStreamFramer)));
    // When construction fails there is no framer to destruct, so the raw memory is simply given
    // back.
    if (framer != nullptr && ZetRtpStreamFramerConstruct(framer, ZET_TRUE, s->allocator) == nullptr) {
        ZetAllocatorDeallocate(s->allocator, framer, sizeof *framer);
        framer = nullptr;
    }
    return framer;
}

// Output hook for the framer: Transmit passes the connection as the opaque last argument, and the
// framer hands the framed buffers back here to be written to it.
ZetBool SendThroughConnection(ZetStreamFramer *, const ZetSocketBuffer *buffers, ZetSizeT count, void *connection) {
    return ZetTransportConnectionSendMsg(static_cast<ZetTransportConnection *>(connection), buffers, count);
}

// Under the lock: one packet on a component, framed on stream connections.
ZetBool Transmit(Session *s, Component component, const ZetSocketBuffer *buffers, ZetSizeT count) {
    // Outside ICE mode the connection must not be null. This is not tested here: SendRtcp,
    // ZetRtpSessionSendRtp and ZetRtpSessionSendRawRtcp each check it first, since only they know
    // whether a missing destination deserves a log line or an error report.
    const bool rtcp = component == Component::kRtcp;
    if (s->iceMode)
        return ZetIceMediaStreamSendMsg(s->ice, rtcp ? 2 : 1, buffers, count);
    ZetTransportConnection *connection = rtcp ? s->rtcpConnection : s->rtpConnection;
    ZetRtpStreamFramer *framer = rtcp ? s->rtcpFramer : s->rtpFramer;
    // A framer exists only for a stream transport, where packet boundaries would otherwise be
    // lost. Without one the buffers go out together as one message.
    if (framer != nullptr)
        return ZetStreamFramerSendMsg(&framer->baseFramer, buffers, count, ZET_TRUE, SendThroughConnection,
                                      connection);
    return ZetTransportConnectionSendMsg(connection, buffers, count);
}

const ZetComponent *FindComponent(const ZetConnection *c, uint32_t type) { return ZetConnectionFindComponent(c, type); }

// A single encryption or authentication suite on either component is enough for true. CreateSrtp
// then makes one SRTP session that covers both RTP and RTCP.
ZetBool HasKeys(const ZetConnection *c) {
    for (uint32_t type : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
        const ZetComponent *component = FindComponent(c, type);
        if (component != nullptr && (component->encryption != nullptr || component->authentication != nullptr))
            return ZET_TRUE;
    }
    return ZET_FALSE;
}

// A null member means that the component is absent from the description or carries no such suite.
struct Suites {
    const ZetEncryption *rtpEncryption = nullptr;
    const ZetAuthentication *rtpAuthentication = nullptr;
    const ZetEncryption *rtcpEncryption = nullptr;
    const ZetAuthentication *rtcpAuthentication = nullptr;
};

// Copies pointers, not suites, so the result must not outlive the description it was read from.
// Both callers use it at once, while they hold the lock.
Suites SuitesOf(const ZetConnection *c) {
    Suites s;
    if (const ZetComponent *rtp = FindComponent(c, ZET_COMPONENT_TYPE_RTP)) {
        s.rtpEncryption = rtp->encryption;
        s.rtpAuthentication = rtp->authentication;
    }
    if (const ZetComponent *rtcp = FindComponent(c, ZET_COMPONENT_TYPE_RTCP)) {
        s.rtcpEncryption = rtcp->encryption;
        s.rtcpAuthentication = rtcp->authentication;
    }
    return s;
}

// Key sizes a peer may hand us: AES-128 or AES-256 keys with a 112-bit salt.
ZetBool RemoteKeysUsable(const ZetSrtp *srtp) {
    // The count is tested before key 0 is fetched, so an empty key list is refused without being
    // indexed. A null srtp, as when the peer sent no keys at all, is refused the same way.
    if (srtp == nullptr || ZetSrtpGetNumKeys(srtp) == 0)
        return ZET_FALSE;
    const ZetMasterKey *key = ZetSrtpGetKey(srtp, 0);
    const uint32_t keyLength = ZetMasterKeyGetKeyLength(key);
    return (keyLength == ZET_MASTER_KEY_LENGTH_128 || keyLength == ZET_MASTER_KEY_LENGTH_256) &&
                   ZetMasterKeyGetSaltLength(key) == ZET_MASTER_KEY_SALT_LENGTH
               ? ZET_TRUE
               : ZET_FALSE;
}

// Under the lock.
ZetBool CreateSrtp(Session *s) {
    // True with s->srtp still null means that no SRTP is wanted, because there is no factory or no
    // suite in the local description. False is kept for a real failure, so callers must look at
    // s->srtp to know whether media is protected.
    if (s->srtpFactory == nullptr || !HasKeys(&s->localDescription))
        return ZET_TRUE;
    SrtpSession *srtp = s->srtpFactory->operations->createSession(s->srtpFactory);
    if (srtp == nullptr) {
        RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtpLogCategory, "Unable to create SRTP session for RTP session %p", (void *)s);
        return ZET_FALSE;
    }
    const Suites suites = SuitesOf(&s->localDescription);
    if (!srtp->operations->setLocalCryptoData(srtp, ZetConnectionGetSrtp(&s->localDescription), suites.rtpEncryption,
                                              suites.rtpAuthentication, suites.rtcpEncryption,
                                              suites.rtcpAuthentication)) {
        RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtpLogCategory, "Unable to set local SRTP keys for RTP session %p", (void *)s);
        // The new session has not been stored in s->srtp yet, so it is destroyed here through its
        // factory. Storing it last means that other code sees either no SRTP session or one that
        // has its local keys.
        s->srtpFactory->operations->destroySession(s->srtpFactory, srtp);
        return ZET_FALSE;
    }
    s->srtp = srtp;
    return ZET_TRUE;
}

// Needs the factory that created the session, so srtpFactory may be replaced only after this call.
// Running it twice is harmless because the pointer is cleared.
void DestroySrtp(Session *s) {
    if (s->srtp != nullptr)
        s->srtpFactory->operations->destroySession(s->srtpFactory, s->srtp);
    s->srtp = nullptr;
}

// The family is tested first, so a private IPv6 address gives false and Latch leaves such a
// destination alone.
ZetBool IsPrivateIpv4(const ZetSocketAddress *a) {
    return a->family == AF_INET && ZetSocketAddressIsPrivate(a) ? ZET_TRUE : ZET_FALSE;
}

// Under the lock: the component's destination as text.
void RemoteText(Session *s, Component component, char *buffer, ZetSizeT size) {
    // In plain mode the component's connection must exist; callers come here only after a
    // successful Transmit, which proves it.
    if (!s->iceMode) {
        ZetTransportConnectionGetAddressAsStr(component == Component::kRtcp ? s->rtcpConnection : s->rtpConnection,
                                              buffer, size);
        return;
    }
    ZetTransportAddress remote;
    // Without a selected remote address the buffer is left untouched, so callers start it as an
    // empty string. On success the address was constructed for us and has to be destructed.
    if (ZetIceMediaStreamGetSelectedRemoteAddress(s->ice, component == Component::kRtcp ? 2 : 1, &remote)) {
        ZetTransportAddressGetAddressAsStr(&remote, buffer, size);
        ZetTransportAddressDestruct(&remote);
    }
}

// ---- RTCP session hooks

void SendRtcp(ZetRtcpSession *rtcp, const ZetString *bytes) {
    // Sends what the RTCP session has built. No lock is taken here; the RTCP session is given the
    // session's lock when it is constructed.
    Session *s = Of(rtcp);
    // Zeroed because it reaches ZetDataBufferDestruct at the end even when there is no SRTP and
    // nothing was written to it.
    ZetDataBuffer protectedPacket{};
    const uint8_t *data = reinterpret_cast<const uint8_t *>(bytes->chars);
    ZetSizeT length = bytes->length;
    if (s->srtp != nullptr) {
        // A packet that cannot be encrypted is dropped. Falling through would send data and length
        // as they stand, which is the unprotected RTCP.
        if (!s->srtp->operations->encryptRtcp(s->srtp, data, length, &protectedPacket, s->allocator)) {
            RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "Unable to encrypt RTCP packet in RTP session %p",
                    (void *)s);
            ZetDataBufferDestruct(&protectedPacket);
            return;
        }
        data = ZetDataBufferGetDataConst(&protectedPacket);
        length = ZetDataBufferGetLength(&protectedPacket);
    }
    if (!s->iceMode && s->rtcpConnection == nullptr) {
        RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "SendRtcp invoked when RTCP destination is unspecified.");
    } else if (const ZetSocketBuffer one = {data, length}; !Transmit(s, Component::kRtcp, &one, 1)) {
        // The third argument of transportError is 1 here for RTCP, while ZetRtpSessionSendRtp
        // passes 0 for RTP. A missing destination is only logged in the branch before and does not
        // reach the callback.
        RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtcpLogCategory, "RTP session %p: error sending to RTCP socket", (void *)s);
        if (s->transportError != nullptr)
            s->transportError(s, ZET_RTP_SESSION_TRANSPORT_ERROR, 1, 1);
    } else if (ZetLogIsEnabled(ZET_LOG_LEVEL_SENT, gZetRtcpLogCategory)) {
        char text[64] = "";
        RemoteText(s, Component::kRtcp, text, sizeof text);
        // Times are in nanoseconds, so dividing by 1000000000 gives seconds and the remainder
        // fills nine digits: 12500000000 is logged as 12.500000000.
        const ZetTime now = ZetTimeGetCurrentMonotonicTime();
        RTP_LOG(ZET_LOG_LEVEL_SENT, gZetRtcpLogCategory, "RTCP sent [%u.%09u] to %s {length=%u}",
                (unsigned)(now / 1000000000), (unsigned)(now % 1000000000), text, (unsigned)length);
    }
    ZetDataBufferDestruct(&protectedPacket);
}

// Hands each subpacket on to the session's owner. The callback comes from the construction
// parameters and may be null.
void OnRtcpSubpacket(ZetRtcpSession *rtcp, ZetRtcpSubpacket *subpacket) {
    Session *s = Of(rtcp);
    if (s->rtcpReceived != nullptr)
        s->rtcpReceived(s, subpacket);
}

// Keeps the SRTP session's sources in step with the RTCP members. The matching addLocalSource call
// is in ZetRtpSessionSendRtp, made when an SSRC is not yet a local member.
void OnLocalMemberRemoved(ZetRtcpSession *rtcp, uint32_t ssrc) {
    Session *s = Of(rtcp);
    if (s->srtp != nullptr)
        s->srtp->operations->removeLocalSource(s->srtp, ssrc);
}

// The remote counterpart: once the RTCP session forgets a peer's SSRC, the SRTP session is told to
// drop its source too.
void OnRemoteMemberRemoved(ZetRtcpSession *rtcp, uint32_t ssrc) {
    Session *s = Of(rtcp);
    if (s->srtp != nullptr)
        s->srtp->operations->removeRemoteSource(s->srtp, ssrc);
}

// Installed as rtcp.abandonedFeedback only while a callback is set, by
// ZetRtpSessionSetNackAbandonedCallback. The null test still covers a callback that was cleared in
// between.
void OnNackAbandoned(ZetRtcpSession *rtcp, uint32_t ssrc) {
    Session *s = Of(rtcp);
    if (s->nackAbandoned != nullptr)
        s->nackAbandoned(s, ssrc);
}

// ---- receiving

ZetBool IsRemoteMember(Session *s, uint32_t ssrc) {
    // The RTCP session offers no direct membership test here, so a clock rate of zero is read as
    // "not a member". ZetRtpSessionSendRtp uses the same trick for local members.
    return ZetRtcpSessionGetRemoteMemberClockRate(&s->rtcp, ssrc) != 0 ? ZET_TRUE : ZET_FALSE;
}

// Under the lock: points the component's connection at source, handing the
// old one to doomed. Only a private IPv4 destination follows a public IPv4
// source (a peer behind an address translator).
void Latch(Session *s, Component component, const ZetSocketAddress *source, Doomed *doomed) {
    ZetTransportSocket *socket = component == Component::kRtcp ? s->rtcpSocket : s->rtpSocket;
    ZetTransportConnection **connection = component == Component::kRtcp ? &s->rtcpConnection : &s->rtpConnection;
    // With no connection yet there is no destination to correct, and a stopped session must not
    // gain a new connection that Stop has already looked for.
    if (!s->started || *connection == nullptr)
        return;
    ZetTransportAddress current;
    if (!ZetTransportConnectionGetRemoteAddress(*connection, &current))
        return;
    // Must be evaluated before current is destructed, because the socket address is read out of
    // it. Since source is public, a destination that has moved once is public too and fails this
    // test, so later packets cannot move it again until a new private destination is set.
    const ZetBool follow = IsPrivateIpv4(ZetTransportAddressGetSocketAddress(&current));
    ZetTransportAddressDestruct(&current);
    if (!follow)
        return;
    ZetTransportAddress target;
    if (ZetTransportAddressConstructFromSocketAddress(&target, s->transport, source) == nullptr)
        return;
    int32_t status = ZET_TRANSPORT_CONNECTION_CLOSED;
    // The replacement is made before the old connection is given up. If creation fails, the
    // session keeps its present destination and goes on sending to it.
    ZetTransportConnection *replacement = ZetTransportSocketCreateConnection(socket, &target, s, &status);
    ZetTransportAddressDestruct(&target);
    if (replacement == nullptr)
        return;
    // take empties the slot and remembers the old connection for the caller, which destroys it
    // after unlocking. Storing the replacement first would make take hand over the new connection
    // instead.
    doomed->take(s, component);
    *connection = replacement;
    char text[64] = "";
    ZetSocketAddressGetAddressAsStr(source, text, sizeof text);
    RTP_LOG(ZET_LOG_LEVEL_INFO, component == Component::kRtcp ? gZetRtcpLogCategory : gZetRtpLogCategory,
            "RTP session %p: destination follows the peer to %s", (void *)s, text);
}

// latchSource: the packet's source when it may move the destination.
void ProcessRtpPacket(Session *s, ZetDataBuffer *packet, const ZetRtpPacketInfo *info,
                      const ZetSocketAddress *latchSource) {
    // The locked block decides and the code after it acts: a replaced connection is destroyed and
    // the owner's callback is run without the lock, so the callback may call back into the
    // session.
    Doomed doomed;
    ZetDataBuffer plain{};
    ZetDataBuffer payload{};
    ZetBool deliver = ZET_FALSE;
    ZetBool verdict = ZET_FALSE;
    {
        ZetMutexGuard guard(&s->lock);
        // An infinite time means that the arrival time is unknown. The clock is read only if a
        // rate tracker needs it, and only this local copy changes: the callback still sees the
        // infinite value in info.
        ZetTime receiveTime = info->receiveTime;
        if (receiveTime == ZET_TIME_INFINITE && s->receiveRateTracker != nullptr)
            receiveTime = ZetTimeGetCurrentMonotonicTime();
        const ZetDataBuffer *clear = packet;
        if (s->srtp != nullptr) {
            // A packet that fails to decrypt is neither parsed nor delivered. Its bytes did use
            // the link, though, so they are still added to the receive rate before it is dropped.
            if (!s->srtp->operations->decryptRtp(s->srtp, packet, &plain, s->allocator)) {
                RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory, "Failure decrypting received RTP");
                if (s->receiveRateTracker != nullptr) {
                    const ZetComponent *rtp = FindComponent(&s->localDescription, ZET_COMPONENT_TYPE_RTP);
                    const uint32_t tagBits = rtp != nullptr ? ZetComponentGetAuthenticationTagLength(rtp) : 0;
                    // There is no decrypted length to count, so the authentication tag is taken
                    // off the received size. With an 80-bit tag, 172 bytes give 1376 - 80 = 1296
                    // bits, plus the IP and UDP bits. A 5-byte packet has 40 bits, fewer than the
                    // tag, and counts as 0 instead of wrapping round.
                    const uint64_t bits = (uint64_t)ZetDataBufferGetLength(packet) * 8u;
                    ZetRateTrackerUpdate(s->receiveRateTracker,
                                         (uint32_t)((bits > tagBits ? bits - tagBits : 0) + ZET_RTP_SESSION_IP_UDP_BITS),
                                         receiveTime);
                }
                // Returning from here skips the release below, which is fine because Latch has not
                // run yet and doomed is still empty.
                ZetDataBufferDestruct(&plain);
                return;
            }
            clear = &plain;
        }
        // Counted before parsing, so a packet with a malformed RTP header adds to the rate as
        // well. The length is that of the decrypted packet when SRTP is in use.
        if (s->receiveRateTracker != nullptr)
            ZetRateTrackerUpdate(s->receiveRateTracker,
                                 ZetDataBufferGetLength(clear) * 8u + ZET_RTP_SESSION_IP_UDP_BITS, receiveTime);
        // The header is parsed into a field of the session, not a local, so the next packet
        // overwrites it. A receiver that needs header values after its callback returns has to
        // copy them.
        if (!ZetRtpHeaderParse(&s->receiveHeader, clear, &payload)) {
            RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory, "Malformed RTP");
        } else {
            const ZetRtpHeader *h = &s->receiveHeader;
            if (ZetLogIsEnabled(ZET_LOG_LEVEL_RECEIVED, gZetRtpLogCategory))
                RTP_LOG(ZET_LOG_LEVEL_RECEIVED, gZetRtpLogCategory,
                        "RTP received {padding=%c extension=%c marker=%c payload=%u seq#=%u timestamp=%u ssrc=%u "
                        "length=%u}",
                        h->padding ? 'T' : 'F', h->extension ? 'T' : 'F', h->marker ? 'T' : 'F',
                        (unsigned)h->payloadType, (unsigned)h->sequenceNumber, (unsigned)h->timestamp,
                        (unsigned)h->ssrc, (unsigned)ZetDataBufferGetLength(clear));
            // Membership is tested before this packet is reported to the RTCP session, so a packet
            // cannot qualify its own, newly seen SSRC for moving the destination.
            if (latchSource != nullptr && IsRemoteMember(s, h->ssrc))
                Latch(s, Component::kRtp, latchSource, &doomed);
            // The RTCP session's answer does not decide delivery: each packet that parses is
            // delivered, and the owner gets the answer as verdict.
            verdict = ZetRtcpSessionRtpReceived(&s->rtcp, h);
            deliver = ZET_TRUE;
        }
    }
    doomed.release();
    if (deliver && s->rtpReceived != nullptr)
        s->rtpReceived(s, &s->receiveHeader, &payload, verdict, info);
    // Both buffers are kept until the callback has returned, since payload was parsed from clear,
    // which may be plain.
    ZetDataBufferDestruct(&payload);
    ZetDataBufferDestruct(&plain);
}

// The compound must open with a version-2 SR or RR that fits the packet.
ZetBool SenderSsrcOf(const ZetDataBuffer *packet, uint32_t *ssrc) {
    const uint8_t *b = ZetDataBufferGetDataConst(packet);
    const ZetSizeT length = ZetDataBufferGetLength(packet);
    // The top two bits of byte 0 are the version: 0x80 >> 6 is 2. The length test comes first so
    // that the bytes read after it exist.
    if (length < kRtcpHeaderSize || (b[0] >> 6) != 2 || (b[1] != kRtcpSenderReport && b[1] != kRtcpReceiverReport))
        return ZET_FALSE;
    // The field holds the packet's size in 32-bit words, minus one. Bytes 0 and 6 give 6, so the
    // report needs (6 + 1) * 4 = 28 bytes; inside a 24-byte packet it is refused.
    const ZetSizeT words = ((ZetSizeT)b[2] << 8) | b[3];
    if ((words + 1) * 4 > length)
        return ZET_FALSE;
    *ssrc = ((uint32_t)b[4] << 24) | ((uint32_t)b[5] << 16) | ((uint32_t)b[6] << 8) | b[7];
    return ZET_TRUE;
}

// Decrypts and, if allowed, moves the destination under the lock, then passes the compound to the
// RTCP session after unlocking. That session reports its subpackets through OnRtcpSubpacket.
void ProcessRtcpPacket(Session *s, ZetDataBuffer *packet, const ZetSocketAddress *latchSource) {
    Doomed doomed;
    ZetDataBuffer plain{};
    const ZetDataBuffer *clear = packet;
    {
        ZetMutexGuard guard(&s->lock);
        if (s->srtp != nullptr) {
            // As with RTP, a packet that fails to decrypt goes no further. Nothing is counted in
            // the receive rate here, which tracks the RTP side.
            if (!s->srtp->operations->decryptRtcp(s->srtp, packet, &plain, s->allocator)) {
                RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtcpLogCategory, "Failure decrypting received RTCP");
                ZetDataBufferDestruct(&plain);
                return;
            }
            clear = &plain;
        }
        uint32_t sender = 0;
        // The cheap test for latchSource comes first, then the SSRC is read from decrypted bytes
        // and must already belong to a member. A failure only rules out moving the destination;
        // the packet is still handed to the RTCP session.
        if (latchSource != nullptr && SenderSsrcOf(clear, &sender) && IsRemoteMember(s, sender))
            Latch(s, Component::kRtcp, latchSource, &doomed);
    }
    doomed.release();
    // Runs before plain is destructed, because clear may point to it.
    ZetRtcpSessionRtcpReceived(&s->rtcp, clear);
    if (ZetLogIsEnabled(ZET_LOG_LEVEL_RECEIVED, gZetRtcpLogCategory)) {
        const ZetTime now = ZetTimeGetCurrentMonotonicTime();
        RTP_LOG(ZET_LOG_LEVEL_RECEIVED, gZetRtcpLogCategory, "RTCP arrived [%u.%09u] {length=%u}",
                (unsigned)(now / 1000000000), (unsigned)(now % 1000000000), (unsigned)ZetDataBufferGetLength(clear));
    }
    ZetDataBufferDestruct(&plain);
}

// Makes a buffer from the session's allocator so that the packet has the type the SRTP and parsing
// calls take. On success the caller must destruct it; on failure there is nothing to destruct.
ZetBool CopyPacket(Session *s, const uint8_t *data, ZetSizeT length, ZetDataBuffer *packet) {
    if (ZetDataBufferConstruct(packet, data, length, s->allocator) == nullptr) {
        RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtpLogCategory, "Unable to allocate receive buffer");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// ---- receiver table

void *OnNewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *socket, ZetTransportConnection *connection,
                      ZetTransport *) {
    // Takes an incoming connection for the component whose socket it arrived on. Refusals return
    // null, and an accepted connection gets the session as its user pointer.
    Session *s = OfReceiver(receiver);
    ZetBool startRtcp = ZET_FALSE;
    {
        ZetMutexGuard guard(&s->lock);
        const ZetBool rtcp = socket == s->rtcpSocket ? ZET_TRUE : ZET_FALSE;
        ZetTransportConnection **slot = rtcp ? &s->rtcpConnection : &s->rtpConnection;
        // The first connection wins. Replacing it would drop the peer already being served, and
        // its framer may hold part of a packet.
        if (*slot != nullptr) {
            RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory,
                    rtcp ? "New connection for RTCP ignored, already connected"
                         : "New connection for RTP ignored, already connected");
            return nullptr;
        }
        ZetRtpStreamFramer *framer = NewFramer(s);
        // A stream without a framer could not be split into packets, so the connection is refused.
        // The slot has not been touched at this point and nothing needs undoing.
        if (IsStream(s) && framer == nullptr)
            return nullptr;
        *slot = connection;
        *(rtcp ? &s->rtcpFramer : &s->rtpFramer) = framer;
        // From now on ZetRtpSessionSetDestinations returns early with success, so it does not
        // replace a connection that the peer has opened itself.
        s->connectionAccepted = ZET_TRUE;
        // Only noted here and carried out after the guard's scope ends, so that the RTCP session
        // is started without the lock held.
        startRtcp = rtcp;
    }
    if (startRtcp)
        ZetRtcpSessionStartRtcp(&s->rtcp);
    return s;
}

ZetBool Connected(ZetTransportConnection *c) {
    return c != nullptr && ZetTransportConnectionGetState(c) == ZET_TRANSPORT_CONNECTION_CONNECTED ? ZET_TRUE
                                                                                                 : ZET_FALSE;
}

// Joins two separate completions into one result for the owner. If RTP completes while RTCP is
// still connecting, nothing is reported; when RTCP then completes, result tells whether both are
// up. In the reverse order, RTCP starts at once and the later RTP completion makes the report.
void OnConnectComplete(ZetTransportReceiver *receiver, ZetTransportConnection *connection, void *, ZetBool success) {
    Session *s = OfReceiver(receiver);
    ZetBool report = ZET_FALSE;
    ZetBool result = ZET_FALSE;
    ZetBool startRtcp = ZET_FALSE;
    {
        ZetMutexGuard guard(&s->lock);
        // A completion that arrives after Stop is dropped, so the owner hears nothing more about
        // connecting.
        if (!s->started)
            return;
        const ZetBool isRtcp = connection == s->rtcpConnection ? ZET_TRUE : ZET_FALSE;
        const ZetBool pending =
            (s->rtpConnection != nullptr &&
             ZetTransportConnectionGetState(s->rtpConnection) == ZET_TRANSPORT_CONNECTION_CONNECTING) ||
            (s->rtcpConnection != nullptr &&
             ZetTransportConnectionGetState(s->rtcpConnection) == ZET_TRANSPORT_CONNECTION_CONNECTING);
        if (pending) {
            startRtcp = isRtcp && success;
        } else {
            // success describes only the connection that completed last. The states of both are
            // checked so that an earlier failure of the other one also gives a false result.
            result = success && Connected(s->rtpConnection) && Connected(s->rtcpConnection) ? ZET_TRUE : ZET_FALSE;
            startRtcp = isRtcp && result;
            report = ZET_TRUE;
        }
    }
    if (startRtcp)
        ZetRtcpSessionStartRtcp(&s->rtcp);
    if (report && s->connected != nullptr)
        s->connected(s, result);
}

// A connection that matches neither slot, such as one already taken by Stop or by new
// destinations, is left alone, as its owner is then another Doomed.
void OnConnectionClosed(ZetTransportReceiver *receiver, ZetTransportConnection *connection, void *) {
    Session *s = OfReceiver(receiver);
    Doomed doomed;
    {
        ZetMutexGuard guard(&s->lock);
        if (connection == s->rtpConnection)
            doomed.take(s, Component::kRtp);
        else if (connection == s->rtcpConnection)
            doomed.take(s, Component::kRtcp);
        // Cleared only when both halves are gone. ZetRtpSessionSetDestinations may then open
        // connections again instead of returning early.
        if (s->rtpConnection == nullptr && s->rtcpConnection == nullptr)
            s->connectionAccepted = ZET_FALSE;
    }
    doomed.release();
}

// Copies each frame, because the frames are used after the framer has returned and the lock has
// been released.
void CollectFrame(ZetStreamFramer *, const uint8_t *data, ZetSizeT length, ZetBool, uint32_t, void *frames) {
    static_cast<std::vector<std::string> *>(frames)->emplace_back(reinterpret_cast<const char *>(data), length);
}

// Frames are cut under the lock and processed after it.
void ProcessData(ZetTransportReceiver *receiver, ZetTransportConnection *connection, void *, const uint8_t *data,
                 ZetSizeT length, void *, const ZetSocketListenerPacketInfo *) {
    // Entry point for stream data. One call may bring part of a packet or several packets, and the
    // framer carries the remainder over to the next call.
    Session *s = OfReceiver(receiver);
    std::vector<std::string> frames;
    ZetBool rtcp;
    {
        ZetMutexGuard guard(&s->lock);
        rtcp = connection == s->rtcpConnection ? ZET_TRUE : ZET_FALSE;
        // The framer is looked up by connection under the lock. Data for a connection that has
        // been given up finds no framer and is dropped.
        ZetRtpStreamFramer *framer = rtcp ? s->rtcpFramer : connection == s->rtpConnection ? s->rtpFramer : nullptr;
        if (framer == nullptr)
            return;
        // A broken stream does not discard everything: the frames cut before the error are already
        // in the vector and are still processed below.
        if (!ZetStreamFramerDataReceived(&framer->baseFramer, data, length, 0, CollectFrame, &frames))
            RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory, "RTP session %p: broken RTP stream", (void *)s);
    }
    // No arrival time and no source are known here. The null latch source passed below also means
    // that stream data cannot move a destination.
    const ZetRtpPacketInfo info = {ZET_TIME_INFINITE, ZET_FALSE, {}};
    for (const std::string &frame : frames) {
        ZetDataBuffer packet;
        // A failed allocation gives up the remaining frames of this call as well, since each of
        // them would need a buffer of its own.
        if (!CopyPacket(s, reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), &packet))
            return;
        if (rtcp)
            ProcessRtcpPacket(s, &packet, nullptr);
        else
            ProcessRtpPacket(s, &packet, &info, nullptr);
        ZetDataBufferDestruct(&packet);
    }
}

// ---- ICE stream callbacks, without the lock

void OnIcePacketReceived(ZetIceMediaStream *, uint32_t component, const uint8_t *data, ZetSizeT length,
                         const ZetSocketListenerPacketInfo *packetInfo, void *userData) {
    // The component number decides the path: 2 is RTCP, anything else is handled as RTP. No latch
    // source is passed, because in ICE mode the stream selects the remote address itself.
    Session *s = static_cast<Session *>(userData);
    ZetDataBuffer packet;
    if (!CopyPacket(s, data, length, &packet))
        return;
    ZetRtpPacketInfo info = {ZET_TIME_INFINITE, ZET_FALSE, {}};
    // A dispatch time of zero is treated as missing, which leaves the infinite value that
    // ProcessRtpPacket understands as unknown.
    if (packetInfo != nullptr && packetInfo->dispatchTime != 0)
        info.receiveTime = packetInfo->dispatchTime;
    if (component == 2)
        ProcessRtcpPacket(s, &packet, nullptr);
    else
        ProcessRtpPacket(s, &packet, &info, nullptr);
    ZetDataBufferDestruct(&packet);
}

void OnIceComponentClosed(ZetIceMediaStream *, uint32_t component, void *userData) {
    Session *s = static_cast<Session *>(userData);
    // Losing component 2 leaves RTCP without a path, so it is stopped. Losing the RTP component is
    // only logged and RTCP goes on.
    if (component == 2) {
        RTP_LOG(ZET_LOG_LEVEL_INFO, gZetRtcpLogCategory,
                "RTP session %p: ICE component 2 (RTCP connection) closed.  Stopping RTCP.", (void *)s);
        ZetRtcpSessionStopRtcp(&s->rtcp);
    } else {
        RTP_LOG(ZET_LOG_LEVEL_INFO, gZetRtcpLogCategory, "RTP session %p: ICE component %lu closed.", (void *)s,
                (unsigned long)component);
    }
}

// started is copied under the lock and the callback runs after it, so the callback may use the
// session. Gathering that ends after Stop is not reported.
void OnIceGatheringComplete(ZetIceMediaStream *, ZetBool, ZetBool success, void *userData) {
    Session *s = static_cast<Session *>(userData);
    ZetBool started;
    {
        ZetMutexGuard guard(&s->lock);
        started = s->started;
    }
    if (started && s->gatheringComplete != nullptr)
        s->gatheringComplete(s, success);
}

void OnIceConnectivityCheckingComplete(ZetIceMediaStream *, ZetBool success, void *userData) {
    Session *s = static_cast<Session *>(userData);
    {
        ZetMutexGuard guard(&s->lock);
        if (!s->started) {
            RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory,
                    "RTP session %p: connectivity checking complete (success=%s) when !started -- race with shutdown?",
                    (void *)s, success ? "true" : "false");
            return;
        }
        // Kept for two later readers: ZetRtpSessionStop sends its goodbye only if this is true,
        // and a repeated ZetRtpSessionSetDestinations returns it in *connected.
        s->connectivityResult = success;
    }
    if (success) {
        RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory, "RTP session %p: connectivity checking complete, success=true",
                (void *)s);
        // RTCP starts before the owner is told, so it is already running when the connected
        // callback is called.
        ZetRtcpSessionStartRtcp(&s->rtcp);
    } else {
        RTP_LOG(ZET_LOG_LEVEL_WARNING, gZetRtpLogCategory,
                "RTP session %p: connectivity checking complete, success=false", (void *)s);
    }
    if (s->connected != nullptr)
        s->connected(s, success);
}

} // namespace

// Entry point for packets that arrive on the plain sockets. The socket tells RTP from RTCP, and
// the packet is copied before it goes to the matching function. It is the one receive path that
// may supply a latch source.
void ZetRtpSessionProcessPacket(ZetTransportReceiver *receiver, ZetTransportSocket *socket, const uint8_t *data,
                                ZetSizeT length, ZetTransport *transport, const ZetTransportAddress *source,
                                const ZetSocketListenerPacketInfo *packetInfo) {
    Session *s = OfReceiver(receiver);
    const ZetSocketAddress *from = source != nullptr ? ZetTransportAddressGetSocketAddress(source) : nullptr;
    ZetRtpPacketInfo info = {ZET_TIME_INFINITE, ZET_FALSE, {}};
    if (packetInfo != nullptr && packetInfo->dispatchTime != 0)
        info.receiveTime = packetInfo->dispatchTime;
    if (from != nullptr) {
        info.hasSource = ZET_TRUE;
        // The source is copied into info, and latchSource points at that copy. It therefore stays
        // valid for the whole call without relying on the transport's address object.
        info.source = *from;
    }
    const ZetBool rtcp = socket == s->rtcpSocket ? ZET_TRUE : ZET_FALSE;
    // Checked again after unprotect and parse; here only the cheap conditions.
    const ZetSocketAddress *latchSource = from != nullptr && transport != nullptr && ZetTransportIsUdp(transport) &&
                                                  from->family == AF_INET && !ZetSocketAddressIsPrivate(from)
                                              ? &info.source
                                              : nullptr;
    ZetDataBuffer packet;
    if (!CopyPacket(s, data, length, &packet))
        return;
    if (rtcp)
        ProcessRtcpPacket(s, &packet, latchSource);
    else
        ProcessRtpPacket(s, &packet, &info, latchSource);
    ZetDataBufferDestruct(&packet);
}

namespace {

// Picks the RTCP address when none is given. A fixed RTP port gives the next one, for example 5004
// and 5005. With port 0 there is no number to add to, so the same address is used for both and the
// ports are left to the socket pair.
ZetBool OpenReceiveSockets(Session *s, const ZetTransportAddress *rtp, const ZetTransportAddress *rtcp) {
    ZetTransportAddress derived;
    ZetBool derivedMade = ZET_FALSE;
    const ZetTransportAddress *rtcpAddress = rtcp;
    if (rtcpAddress == nullptr) {
        const ZetSocketAddress *a = ZetTransportAddressGetSocketAddress(rtp);
        if (a != nullptr && a->port != 0) {
            ZetSocketAddress next;
            if (ZetTransportAddressConstructCopy(&derived, rtp) == nullptr ||
                ZetSocketAddressCopyWithPort(&next, a, (uint16_t)(a->port + 1)) == nullptr) {
                RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtpLogCategory, "Unable to construct local RTCP transport address.");
                return ZET_FALSE;
            }
            ZetTransportAddressSetSocketAddress(&derived, &next);
            derivedMade = ZET_TRUE;
            rtcpAddress = &derived;
        } else {
            rtcpAddress = rtp;
        }
    }
    // derived has to live until this call is over, since rtcpAddress may point to it.
    const ZetBool opened = ZetTransportCreateSocketPair(s->transport, rtp, rtcpAddress, &s->rtpSocket, &s->rtcpSocket);
    if (derivedMade)
        ZetTransportAddressDestruct(&derived);
    if (!opened) {
        RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtpLogCategory, "Unable to open local RTP and RTCP sockets.");
        return ZET_FALSE;
    }
    if (ZetLogIsEnabled(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory)) {
        char texts[2][kAddressText];
        ZetTransportSocket *sockets[2] = {s->rtpSocket, s->rtcpSocket};
        for (int i = 0; i < 2; ++i) {
            ZetTransportAddress local;
            // Set before each lookup, so the log line has a text even if the local address cannot
            // be read. It is written again below when formatting returns 0, as the buffer's
            // content cannot be relied on then.
            std::strcpy(texts[i], "unknown address");
            if (ZetTransportSocketGetLocalAddress(sockets[i], &local)) {
                if (ZetTransportAddressGetAddressAsStr(&local, texts[i], kAddressText) == 0)
                    std::strcpy(texts[i], "unknown address");
                ZetTransportAddressDestruct(&local);
            }
        }
        RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory, "Opened RTP ports: RTP=%s, RTCP=%s", texts[0], texts[1]);
    }
    // The RTCP session counts per-packet header bytes, and for IPv6 its default is replaced. The
    // local RTP address decides this for the session.
    const ZetSocketAddress *a = ZetTransportAddressGetSocketAddress(rtp);
    if (a != nullptr && a->family == AF_INET6)
        ZetRtcpSessionSetHeaderOverhead(&s->rtcp, kIpv6RtcpOverhead);
    return ZET_TRUE;
}

// Undoes as much as was built, so it serves both the destructor and a constructor that failed
// halfway. In ICE mode both sockets are null, which keeps the null transport from being used.
void CloseTransport(Session *s) {
    if (s->ice != nullptr) {
        ZetIceMediaStreamDestruct(s->ice);
        ZetAllocatorDeallocate(s->allocator, s->ice, sizeof(ZetIceMediaStream));
        s->ice = nullptr;
    }
    if (s->rtcpSocket != nullptr)
        ZetTransportDestroySocket(s->transport, s->rtcpSocket);
    if (s->rtpSocket != nullptr)
        ZetTransportDestroySocket(s->transport, s->rtpSocket);
    s->rtcpSocket = nullptr;
    s->rtpSocket = nullptr;
}

// The status is preset, so it has a defined value even if the call fails without writing it.
ZetTransportConnection *Connect(Session *s, ZetTransportSocket *socket, const ZetTransportAddress *to,
                                int32_t *status) {
    *status = ZET_TRANSPORT_CONNECTION_CLOSED;
    return ZetTransportSocketCreateConnection(socket, to, s, status);
}

} // namespace

ZetRtpSession *ZetRtpSessionConstructFull(ZetRtpSession *session, uint32_t rtcpProfile,
                                          const ZetRtpSessionParams *params, uint64_t sessionBandwidth,
                                          const ZetVector_ZetTransportAddress *localRtpAddresses,
                                          const ZetVector_ZetTransportAddress *localRtcpAddresses,
                                          ZetIceMultimediaSession *iceSession, const ZetConnection *localDescription,
                                          ZetRateTracker *receiveRateTracker, void *owner, ZetAllocator *allocator) {
    Session *s = session;
    // The mutex comes first because the RTCP session receives its address in the next step. If
    // that step fails, the mutex is the only thing to undo.
    ZetMutexConstruct(&s->lock);
    if (ZetRtcpSessionConstruct(&s->rtcp, rtcpProfile, params->rtcpMode, SendRtcp, OnRtcpSubpacket,
                                OnLocalMemberRemoved, OnRemoteMemberRemoved, params->timerManager,
                                params->avpfRegularInterval, params->defaultClockRate, sessionBandwidth, s, &s->lock,
                                allocator) == nullptr) {
        ZetMutexDestruct(&s->lock);
        return nullptr;
    }
    ZetRtpHeaderConstruct(&s->receiveHeader, allocator);
    // The fields are set before the steps that can fail, because the failure path below runs
    // CloseTransport, which reads the stream and socket pointers.
    s->started = ZET_FALSE;
    // Nothing below changes iceMode again, which is why later code reads it without taking the
    // lock.
    s->iceMode = iceSession != nullptr ? ZET_TRUE : ZET_FALSE;
    s->ice = nullptr;
    s->remoteCredentialsSet = s->checkingStarted = s->connectivityResult = ZET_FALSE;
    s->transport = nullptr;
    s->rtpSocket = s->rtcpSocket = nullptr;
    s->rtpConnection = s->rtcpConnection = nullptr;
    s->rtpFramer = s->rtcpFramer = nullptr;
    // The session supplies its own handler table and then a pointer to it. The sockets are given
    // the address of that pointer, from which OfReceiver finds the session.
    ZetTransportReceiverPlugInConstruct(&s->receiverTable, OnNewConnection, OnConnectComplete, OnConnectionClosed,
                                        ProcessData, ZetRtpSessionProcessPacket);
    s->receiver = &s->receiverTable;
    s->connectionAccepted = ZET_FALSE;
    s->rtpReceived = params->rtpReceived;
    s->rtcpReceived = params->rtcpReceived;
    s->transportError = params->transportError;
    s->nackAbandoned = nullptr;
    s->gatheringComplete = params->gatheringComplete;
    s->connected = params->connected;
    s->srtpFactory = params->srtpFactory;
    s->srtp = nullptr;
    s->receiveRateTracker = receiveRateTracker;
    s->allocator = allocator;
    s->owner = owner;
    // Remembered apart from ok, because a later step may fail after the description was built, and
    // only then must it be destructed.
    const ZetBool described =
        localDescription != nullptr
            ? ZetConnectionConstructCopy(&s->localDescription, localDescription) != nullptr
            : ZetConnectionConstruct(&s->localDescription, 0, 0, ZET_CONNECTION_PROFILE_AVP, allocator) != nullptr;
    ZetBool ok = described;
    const ZetTransportAddress *rtp = nullptr;
    const ZetTransportAddress *rtcp = nullptr;
    if (ok && s->iceMode) {
        s->ice = static_cast<ZetIceMediaStream *>(ZetAllocatorAllocate(allocator, sizeof(ZetIceMediaStream)));
        if (s->ice != nullptr &&
            ZetIceMediaStreamConstruct(s->ice, 2, iceSession, localRtpAddresses, OnIcePacketReceived,
                                       OnIceComponentClosed, s, allocator) == nullptr) {
            // The memory is freed and the pointer cleared here, or CloseTransport would destruct a
            // stream that was never constructed.
            ZetAllocatorDeallocate(allocator, s->ice, sizeof(ZetIceMediaStream));
            s->ice = nullptr;
        }
        ok = s->ice != nullptr;
    } else if (ok) {
        rtp = localRtpAddresses != nullptr ? ZetVector_ZetTransportAddressFindDefault(localRtpAddresses) : nullptr;
        if (rtp == nullptr) {
            RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtpLogCategory, "No local RTP address for RTP session %p", (void *)s);
            ok = ZET_FALSE;
        }
    }
    if (ok && !s->iceMode) {
        // Three cases: a null list leaves rtcp null and OpenReceiveSockets derives the address, an
        // empty list reuses the RTP address, and a filled list supplies its own default.
        if (localRtcpAddresses != nullptr)
            rtcp = ZetVector_ZetTransportAddressEmpty(localRtcpAddresses)
                       ? rtp
                       : ZetVector_ZetTransportAddressFindDefault(localRtcpAddresses);
        // The transport comes from the RTP address and is used for both sockets, so RTCP cannot
        // run over a different one.
        s->transport = rtp->transport;
        ok = OpenReceiveSockets(s, rtp, rtcp);
    }
    if (ok)
        ok = ZetRtpSendDelayWindowConstruct(&s->sendDelays, ZET_RTP_SESSION_SEND_DELAY_CAPACITY, allocator) != nullptr;
    // Starting is the last step because callbacks can arrive from then on and need a complete
    // session. The null description keeps the copy made above.
    if (ok && !ZetRtpSessionStart(s, nullptr)) {
        ZetRtpSendDelayWindowDestruct(&s->sendDelays);
        ok = ZET_FALSE;
    }
    if (!ok) {
        // Torn down in the reverse order of construction. The delay window is not in this list: it
        // exists only if starting was the step that failed, and it was destructed there.
        CloseTransport(s);
        if (described)
            ZetConnectionDestruct(&s->localDescription);
        ZetRtpHeaderDestruct(&s->receiveHeader);
        ZetRtcpSessionDestruct(&s->rtcp);
        ZetMutexDestruct(&s->lock);
        return nullptr;
    }
    RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory, "Constructed ZetRtpSession %p", (void *)s);
    return s;
}

void ZetRtpSessionDestruct(ZetRtpSession *session) {
    RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory, "Destructed ZetRtpSession %p", (void *)session);
    // Stopping comes first, while the sockets, the RTCP session and the SRTP keys still exist to
    // send a goodbye. It also gives up the connections before CloseTransport destroys their
    // sockets.
    ZetRtpSessionStop(session, "Session terminated");
    ZetRtpSendDelayWindowDestruct(&session->sendDelays);
    CloseTransport(session);
    ZetConnectionDestruct(&session->localDescription);
    ZetRtpHeaderDestruct(&session->receiveHeader);
    ZetRtcpSessionDestruct(&session->rtcp);
    // The mutex goes last, because the RTCP session destructed just before it was given its
    // address.
    ZetMutexDestruct(&session->lock);
}

// May be called on a running session: the new description is then stored, but the sockets and the
// SRTP session are left as they are. Those are set up only on the change from stopped to started.
ZetBool ZetRtpSessionStart(ZetRtpSession *session, const ZetConnection *localDescription) {
    Session *s = session;
    ZetBool startSockets = ZET_FALSE;
    {
        ZetMutexGuard guard(&s->lock);
        if (localDescription != nullptr && ZetConnectionAssign(&s->localDescription, localDescription) == nullptr)
            return ZET_FALSE;
        if (!s->started) {
            s->started = ZET_TRUE;
            if (!CreateSrtp(s)) {
                s->started = ZET_FALSE;
                return ZET_FALSE;
            }
            if (s->srtp == nullptr)
                RTP_LOG(ZET_LOG_LEVEL_WARNING, gZetRtpLogCategory,
                        "RTP session %p has no SRTP keys: its media is sent and received in the clear", (void *)s);
            // A flag carries the decision out of the locked block, and only the call that changed
            // started to true goes on to start the transport.
            startSockets = ZET_TRUE;
        }
    }
    ZetBool transportStarted = ZET_TRUE;
    if (startSockets && s->iceMode) {
        // Reset and gathering wait for the stream's callbacks: outside the lock.
        transportStarted = ZetIceMediaStreamReset(s->ice) &&
                           ZetIceMediaStreamStartAddressGathering(s->ice, OnIceGatheringComplete, s);
        if (!transportStarted)
            ZetIceMediaStreamStop(s->ice);
    } else if (startSockets && (!ZetTransportSocketStart(s->rtpSocket, &s->receiver) ||
                                !ZetTransportSocketStart(s->rtcpSocket, &s->receiver))) {
        // Covers the case where the RTP socket started and the RTCP socket did not: the first must
        // not go on receiving for a session that reports failure.
        ZetTransportSocketStop(s->rtpSocket);
        transportStarted = ZET_FALSE;
    }
    if (!transportStarted) {
        ZetMutexGuard guard(&s->lock);
        // Rolls back what the locked block did, so a later Start begins from the same state as
        // this one.
        DestroySrtp(s);
        s->started = ZET_FALSE;
    }
    ZetMutexGuard guard(&s->lock);
    // Read again under the lock instead of returning transportStarted, because the lock was free
    // meanwhile and another thread may have stopped the session.
    return s->started;
}

// The order matters: mark as stopped, say goodbye, stop RTCP, then take keys and connections away.
// Sending goes through SendRtcp, which would find no destination if the connections went first.
void ZetRtpSessionStop(ZetRtpSession *session, const char *byeReason) {
    Session *s = session;
    ZetBool sendBye;
    {
        ZetMutexGuard guard(&s->lock);
        // In ICE mode the outcome of the connectivity checks tells whether the peer can be
        // reached; with plain sockets it is the existence of an RTCP connection.
        const ZetBool reachable = s->iceMode ? s->connectivityResult : s->rtcpConnection != nullptr;
        sendBye = s->started && reachable ? ZET_TRUE : ZET_FALSE;
        // Cleared before anything is torn down, so that late completions and Latch see a stopped
        // session and do nothing.
        s->started = ZET_FALSE;
    }
    if (sendBye)
        ZetRtcpSessionRemoveAllLocalMembers(&s->rtcp, byeReason);
    ZetRtcpSessionStopRtcp(&s->rtcp);
    // One Doomed for each component, filled under the lock and released after it.
    Doomed rtp, rtcp;
    {
        ZetMutexGuard guard(&s->lock);
        DestroySrtp(s);
        rtp.take(s, Component::kRtp);
        rtcp.take(s, Component::kRtcp);
        s->connectionAccepted = ZET_FALSE;
    }
    rtp.release();
    rtcp.release();
    if (s->iceMode) {
        // Called without the lock, since the stream's callbacks take that lock themselves. The
        // flags are reset afterwards, so a restarted session needs remote credentials again and
        // starts its checks anew.
        ZetIceMediaStreamStop(s->ice);
        ZetMutexGuard guard(&s->lock);
        s->remoteCredentialsSet = s->checkingStarted = s->connectivityResult = ZET_FALSE;
        return;
    }
    if (s->rtcpSocket != nullptr)
        ZetTransportSocketStop(s->rtcpSocket);
    if (s->rtpSocket != nullptr)
        ZetTransportSocketStop(s->rtpSocket);
}

ZetBool ZetRtpSessionSetDestinations(ZetRtpSession *session, const ZetVector_ZetTransportAddress *remoteRtpAddresses,
                                     const ZetVector_ZetTransportAddress *remoteRtcpAddresses,
                                     const ZetConnection *remoteDescription, ZetBool *connected) {
    Session *s = session;
    // The old pair receives connections that are replaced, and fresh receives new ones that could
    // not be completed. At most one of these groups is filled, and releasing the empty one does
    // nothing.
    Doomed oldRtp, oldRtcp, fresh[2];
    ZetBool startRtcp = ZET_FALSE;
    ZetBool startChecks = ZET_FALSE;
    ZetBool result = ZET_FALSE;
    // Set at the start so that each early return leaves a defined value for the caller.
    if (connected != nullptr)
        *connected = ZET_FALSE;
    {
        ZetMutexGuard guard(&s->lock);
        if (!s->started) {
            RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtpLogCategory, "SetDestinations called for stopped RTP session %p",
                    (void *)s);
            return ZET_FALSE;
        }
        // The peer has connected to us already, so that connection is kept and the given addresses
        // are not used.
        if (s->connectionAccepted)
            return ZET_TRUE;
        if (s->srtp != nullptr) {
            // Once local SRTP is set up, a peer without usable keys is an error, not a reason to
            // go on in the clear. Non-null keys also prove that remoteDescription is not null,
            // which SuitesOf depends on.
            const ZetSrtp *keys = remoteDescription != nullptr ? ZetConnectionGetSrtp(remoteDescription) : nullptr;
            if (!RemoteKeysUsable(keys)) {
                RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtpLogCategory,
                        "RTP session %p: remote SRTP key must be 16 or 32 bytes with a 14-byte salt", (void *)s);
                return ZET_FALSE;
            }
            const Suites suites = SuitesOf(remoteDescription);
            if (!s->srtp->operations->setRemoteCryptoData(s->srtp, keys, suites.rtpEncryption,
                                                          suites.rtpAuthentication, suites.rtcpEncryption,
                                                          suites.rtcpAuthentication))
                return ZET_FALSE;
        }
        if (s->iceMode) {
            // Credentials must be set first through ZetRtpSessionSetRemoteIceCredentials. Both
            // address lists are required, as the RTCP one is not derived in ICE mode.
            if (!s->remoteCredentialsSet || remoteRtpAddresses == nullptr || remoteRtcpAddresses == nullptr ||
                !ZetIceMediaStreamSetRemoteAddresses(s->ice, 1, remoteRtpAddresses) ||
                !ZetIceMediaStreamSetRemoteAddresses(s->ice, 2, remoteRtcpAddresses))
                return ZET_FALSE;
            // Only the first call starts the checks. Later calls just update the remote addresses
            // and report the result so far.
            startChecks = !s->checkingStarted;
            s->checkingStarted = ZET_TRUE;
            if (connected != nullptr)
                *connected = s->connectivityResult;
        }
    }
    if (startChecks &&
        !ZetIceMediaStreamStartConnectivityChecking(s->ice, OnIceConnectivityCheckingComplete, s)) {
        ZetMutexGuard guard(&s->lock);
        // Cleared so that the next call may try to start the checks again.
        s->checkingStarted = ZET_FALSE;
        return ZET_FALSE;
    }
    if (s->iceMode)
        return ZET_TRUE;
    {
        ZetMutexGuard guard(&s->lock);
        const ZetTransportAddress *rtp =
            remoteRtpAddresses != nullptr ? ZetVector_ZetTransportAddressFindDefault(remoteRtpAddresses) : nullptr;
        if (rtp == nullptr)
            return ZET_FALSE;
        const ZetTransportAddress *rtcp = remoteRtcpAddresses != nullptr
                                              ? ZetVector_ZetTransportAddressFindDefault(remoteRtcpAddresses)
                                              : nullptr;
        ZetTransportAddress derived;
        ZetBool derivedMade = ZET_FALSE;
        if (rtcp == nullptr) {
            const ZetSocketAddress *a = ZetTransportAddressGetSocketAddress(rtp);
            ZetSocketAddress next;
            // Unlike the local side, port 0 is refused: a remote port must be known before the
            // next one can be used for RTCP, as with 7000 and 7001.
            if (a == nullptr || a->port == 0 || ZetTransportAddressConstructCopy(&derived, rtp) == nullptr)
                return ZET_FALSE;
            derivedMade = ZET_TRUE;
            if (ZetSocketAddressCopyWithPort(&next, a, (uint16_t)(a->port + 1)) == nullptr) {
                ZetTransportAddressDestruct(&derived);
                return ZET_FALSE;
            }
            ZetTransportAddressSetSocketAddress(&derived, &next);
            rtcp = &derived;
        }
        // Preset because the RTCP connection is not attempted if the RTP one fails.
        int32_t rtpStatus, rtcpStatus = ZET_TRANSPORT_CONNECTION_CLOSED;
        ZetRtpStreamFramer *rtpFramer = NewFramer(s);
        ZetRtpStreamFramer *rtcpFramer = NewFramer(s);
        // On a stream transport both framers are needed before connecting; on a datagram transport
        // both are null and that is fine.
        const ZetBool framed = !IsStream(s) || (rtpFramer != nullptr && rtcpFramer != nullptr);
        ZetTransportConnection *rtpConnection = framed ? Connect(s, s->rtpSocket, rtp, &rtpStatus) : nullptr;
        ZetTransportConnection *rtcpConnection =
            rtpConnection != nullptr ? Connect(s, s->rtcpSocket, rtcp, &rtcpStatus) : nullptr;
        if (derivedMade)
            ZetTransportAddressDestruct(&derived);
        // This one test covers every earlier failure, since the RTCP connection is tried only
        // after framers and RTP connection succeeded. The new parts are handed to fresh and the
        // present destinations stay in use.
        if (rtcpConnection == nullptr) {
            fresh[0].hold(s->rtpSocket, rtpConnection, rtpFramer, s->allocator);
            fresh[1].hold(s->rtcpSocket, nullptr, rtcpFramer, s->allocator);
        } else {
            // The old pair is taken out before the fields are overwritten. Both components change
            // within one locked step, so no packet goes out to a mix of old and new destinations.
            oldRtp.take(s, Component::kRtp);
            oldRtcp.take(s, Component::kRtcp);
            s->rtpConnection = rtpConnection;
            s->rtcpConnection = rtcpConnection;
            s->rtpFramer = rtpFramer;
            s->rtcpFramer = rtcpFramer;
            // A connection that is already up can carry RTCP at once. One that is still connecting
            // gets its start from OnConnectComplete.
            startRtcp = rtcpStatus == ZET_TRANSPORT_CONNECTION_CONNECTED ? ZET_TRUE : ZET_FALSE;
            if (connected != nullptr)
                *connected = Connected(rtpConnection) && Connected(rtcpConnection) ? ZET_TRUE : ZET_FALSE;
            result = ZET_TRUE;
        }
    }
    fresh[0].release();
    fresh[1].release();
    oldRtp.release();
    oldRtcp.release();
    if (startRtcp)
        ZetRtcpSessionStartRtcp(&s->rtcp);
    return result;
}

// Refused with plain sockets, where there is no ICE stream to hold the credentials. Success sets
// the flag that ZetRtpSessionSetDestinations requires.
ZetBool ZetRtpSessionSetRemoteIceCredentials(ZetRtpSession *session, const char *usernameFragment,
                                             const char *password, ZetBool remoteLite) {
    if (!session->iceMode)
        return ZET_FALSE;
    ZetMutexGuard guard(&session->lock);
    if (!ZetIceMediaStreamSetRemoteIceState(session->ice, usernameFragment, password, remoteLite))
        return ZET_FALSE;
    session->remoteCredentialsSet = ZET_TRUE;
    return ZET_TRUE;
}

// On true the caller owns the constructed address and has to destruct it. False means that no pair
// is selected yet, or that there is no connection.
ZetBool ZetRtpSessionGetRtpRemoteAddress(ZetRtpSession *session, ZetTransportAddress *address) {
    if (session->iceMode)
        return ZetIceMediaStreamGetSelectedRemoteAddress(session->ice, 1, address);
    ZetMutexGuard guard(&session->lock);
    return session->rtpConnection != nullptr && ZetTransportConnectionGetRemoteAddress(session->rtpConnection, address)
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool ZetRtpSessionSetSrtpPlugIn(ZetRtpSession *session, SrtpFactory *factory) {
    ZetMutexGuard guard(&session->lock);
    // The present SRTP session must go while srtpFactory is still the one that made it. The new
    // factory is stored after that.
    DestroySrtp(session);
    session->srtpFactory = factory;
    // A running session gets its new SRTP session at once, with the local keys; a stopped one gets
    // it at the next Start. Remote keys are applied only by ZetRtpSessionSetDestinations.
    return session->started ? CreateSrtp(session) : ZET_TRUE;
}

// Both the callback and the RTCP hook change under one lock. With a null callback the hook is
// removed too, so the RTCP session sees that nobody is listening.
void ZetRtpSessionSetNackAbandonedCallback(ZetRtpSession *session, ZetRtpSessionNackAbandonedCallback callback) {
    ZetMutexGuard guard(&session->lock);
    session->nackAbandoned = callback;
    session->rtcp.abandonedFeedback = callback != nullptr ? OnNackAbandoned : nullptr;
}

ZetBool ZetRtpSessionSendRtp(ZetRtpSession *session, const ZetRtpHeader *header, const uint8_t *payload,
                             ZetSizeT payloadLength, ZetTime sampleTime) {
    Session *s = session;
    uint8_t head[ZET_RTP_SESSION_SEND_HEADER_SIZE];
    const ZetSizeT headSize = ZetRtpHeaderGetSize(header);
    // Checked before writing, because the header's size varies and head is a fixed array on the
    // stack.
    if (headSize > sizeof head) {
        RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtpLogCategory,
                "RTP header of %u bytes (seq %u ssrc %u) exceeds the %u-byte send buffer", (unsigned)headSize,
                (unsigned)header->sequenceNumber, (unsigned)header->ssrc, ZET_RTP_SESSION_SEND_HEADER_SIZE);
        return ZET_FALSE;
    }
    ZetRtpHeaderWrite(header, head);
    // Header and payload stay in two buffers, which avoids copying the payload when no SRTP is
    // used. Encryption joins them into one packet.
    ZetSocketBuffer pieces[2] = {{head, headSize}, {payload, payloadLength}};
    const ZetSocketBuffer *list = pieces;
    ZetSizeT count = 2;
    ZetDataBuffer protectedPacket{};
    // Declared outside the SRTP block because list may point to it until the packet has been
    // transmitted.
    ZetSocketBuffer one;
    ZetBool sent = ZET_FALSE;
    ZetBool reportError = ZET_FALSE;
    {
        ZetMutexGuard guard(&s->lock);
        if (s->srtp != nullptr) {
            // The source is added when its SSRC is not yet a local member. This has to come before
            // ZetRtcpSessionRtpSent reports the packet, and before encryption, which is done for
            // that source.
            if (ZetRtcpSessionGetLocalMemberClockRate(&s->rtcp, header->ssrc) == 0)
                s->srtp->operations->addLocalSource(s->srtp, header->ssrc);
            // On failure the packet is neither sent nor counted in the RTCP statistics, and
            // transportError is not called because the transport was not involved.
            if (!s->srtp->operations->encryptRtp(s->srtp, pieces, 2, &protectedPacket, s->allocator)) {
                RTP_LOG(ZET_LOG_LEVEL_ERROR, gZetRtpLogCategory, "Unable to encrypt RTP packet seq %u ssrc %lu in RTP session %p",
                        (unsigned)header->sequenceNumber, (unsigned long)header->ssrc, (void *)s);
                ZetDataBufferDestruct(&protectedPacket);
                return ZET_FALSE;
            }
            one = {ZetDataBufferGetDataConst(&protectedPacket), ZetDataBufferGetLength(&protectedPacket)};
            list = &one;
            count = 1;
        }
        // Reported before transmitting, so a packet that the transport then refuses is counted as
        // well. The length is that of the payload alone, without header or SRTP additions.
        ZetRtcpSessionRtpSent(&s->rtcp, header, (uint32_t)payloadLength, sampleTime);
        // Records how long the packet took from header->time to this point: 5000000000 and a clock
        // at 5012000000 add 12000000 ns, or 12 ms. An infinite time means that none was set.
        if (header->time != ZET_TIME_INFINITE)
            ZetRtpSendDelayWindowPush(&s->sendDelays, ZetTimeGetCurrentMonotonicTime() - header->time);
        // Without a connection the call returns false but reports no transport error. The packet
        // has still been counted above.
        if (!s->iceMode && s->rtpConnection == nullptr) {
            RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory, "Unable to send RTP: no connection");
        } else if (!(sent = Transmit(s, Component::kRtp, list, count))) {
            RTP_LOG(ZET_LOG_LEVEL_DEBUG, gZetRtpLogCategory, "Error sending to RTP socket: %s", "Miscellaneous error");
            // Only noted under the lock; the callback runs after it is released, so the owner may
            // stop or change the session from there.
            reportError = ZET_TRUE;
        } else if (ZetLogIsEnabled(ZET_LOG_LEVEL_SENT, gZetRtpLogCategory)) {
            char to[64] = "";
            RemoteText(s, Component::kRtp, to, sizeof to);
            const ZetBool known = sampleTime != ZET_TIME_INFINITE ? ZET_TRUE : ZET_FALSE;
            char calendar[32] = "Unknown";
            ZetGregorianTime local;
            // The text stays "Unknown" without a sample time. If conversion or formatting fails it
            // is overwritten, so that no half-written date is logged.
            if (known && (ZetTimeToLocalSystemTime(&local, sampleTime) == nullptr ||
                          ZetGregorianTimeFormat(&local, calendar, sizeof calendar) == nullptr))
                std::strcpy(calendar, "Invalid time");
            RTP_LOG(ZET_LOG_LEVEL_SENT, gZetRtpLogCategory,
                    "RTP session %p: RTP sent to %s {padding=%c extension=%c marker=%c payload=%u seq#=%u "
                    "timestamp=%u ssrc=%u length=%u} sampleTime=%llu.%09lu (%s)",
                    (void *)s, to, header->padding ? 'T' : 'F', header->extension ? 'T' : 'F',
                    header->marker ? 'T' : 'F', (unsigned)header->payloadType, (unsigned)header->sequenceNumber,
                    (unsigned)header->timestamp, (unsigned)header->ssrc, (unsigned)(headSize + payloadLength),
                    known ? (unsigned long long)(sampleTime / 1000000000) : 0ull,
                    known ? (unsigned long)(sampleTime % 1000000000) : 0ul, calendar);
        }
        ZetDataBufferDestruct(&protectedPacket);
    }
    if (reportError && s->transportError != nullptr)
        s->transportError(s, ZET_RTP_SESSION_TRANSPORT_ERROR, 0, 1);
    return sent;
}

// Sends the bytes as given: they pass neither through encryptRtcp nor through the RTCP session, so
// the caller must supply the packet in its final form.
ZetBool ZetRtpSessionSendRawRtcp(ZetRtpSession *session, const uint8_t *bytes, ZetSizeT length) {
    ZetMutexGuard guard(&session->lock);
    const ZetSocketBuffer one = {bytes, length};
    return (session->iceMode || session->rtcpConnection != nullptr) && Transmit(session, Component::kRtcp, &one, 1) ? ZET_TRUE : ZET_FALSE;
}

namespace {

// Under the lock: ICE mode's selected pair of the component, or the plain socket and connection.
void Endpoints(Session *s, Component component, ZetTransportSocket **socket, ZetTransportConnection **connection) {
    // Either result may be null, for instance before ICE has selected a pair or before
    // destinations are set, so callers must test both.
    const bool rtcp = component == Component::kRtcp;
    if (s->iceMode) {
        *socket = ZetIceMediaStreamGetSelectedSocket(s->ice, rtcp ? 2 : 1);
        *connection = ZetIceMediaStreamGetSelectedConnection(s->ice, rtcp ? 2 : 1);
        return;
    }
    *socket = rtcp ? s->rtcpSocket : s->rtpSocket;
    *connection = rtcp ? s->rtcpConnection : s->rtpConnection;
}

// One body for setters and getters: Value is an int32_t for the former and a pointer to the result
// for the latter. The lock is held for the whole call, so the socket and connection cannot be
// destroyed meanwhile.
template <typename SocketOp, typename ConnectionOp, typename Value>
ZetBool SocketOption(Session *s, Component component, SocketOp onSocket, ConnectionOp onConnection, Value value) {
    ZetMutexGuard guard(&s->lock);
    ZetTransportSocket *socket;
    ZetTransportConnection *connection;
    Endpoints(s, component, &socket, &connection);
    // Before a pair is selected there is nothing in ICE mode to apply the option to, so the call
    // fails and the option is not remembered.
    if (s->iceMode && socket == nullptr)
        return ZET_FALSE;
    // The connection is a fallback, asked only if the socket is missing or refuses. For a getter
    // this means that the socket's value is preferred.
    if (socket != nullptr && onSocket(socket, value))
        return ZET_TRUE;
    return connection != nullptr && onConnection(connection, value) ? ZET_TRUE : ZET_FALSE;
}

// Differs from SocketOption in setting both the socket and the connection, not just the first that
// accepts. In ICE mode the stream is asked to do it instead.
ZetBool SetPrecedence(Session *s, Component component, int32_t value) {
    ZetMutexGuard guard(&s->lock);
    if (s->iceMode)
        return ZetIceMediaStreamSetPrecedence(s->ice, component == Component::kRtcp ? 2 : 1, (uint32_t)value);
    ZetTransportSocket *socket = component == Component::kRtcp ? s->rtcpSocket : s->rtpSocket;
    ZetTransportConnection *connection = component == Component::kRtcp ? s->rtcpConnection : s->rtpConnection;
    // The two results are stored separately on purpose: joining the calls with || would skip the
    // connection whenever the socket succeeded.
    const ZetBool onSocket = socket != nullptr && ZetTransportSocketSetPrecedence(socket, value);
    const ZetBool onConnection = connection != nullptr && ZetTransportConnectionSetPrecedence(connection, value);
    return onSocket || onConnection ? ZET_TRUE : ZET_FALSE;
}

} // namespace

// The wrappers from here on choose the component and a matching pair of functions, one for the
// socket and one for the connection. The two must be of the same kind, as either may end up
// answering.
ZetBool ZetRtpSessionSetRtpSendBufferSize(ZetRtpSession *session, int32_t size) {
    return SocketOption(session, Component::kRtp, ZetTransportSocketSetSendBufferSize,
                        ZetTransportConnectionSetSendBufferSize, size);
}
ZetBool ZetRtpSessionSetRtpReceiveBufferSize(ZetRtpSession *session, int32_t size) {
    return SocketOption(session, Component::kRtp, ZetTransportSocketSetReceiveBufferSize,
                        ZetTransportConnectionSetReceiveBufferSize, size);
}
ZetBool ZetRtpSessionSetRtcpSendBufferSize(ZetRtpSession *session, int32_t size) {
    return SocketOption(session, Component::kRtcp, ZetTransportSocketSetSendBufferSize,
                        ZetTransportConnectionSetSendBufferSize, size);
}
ZetBool ZetRtpSessionSetRtcpReceiveBufferSize(ZetRtpSession *session, int32_t size) {
    return SocketOption(session, Component::kRtcp, ZetTransportSocketSetReceiveBufferSize,
                        ZetTransportConnectionSetReceiveBufferSize, size);
}
// For the getters, size is written by whichever call succeeds. On false its content should not be
// used.
ZetBool ZetRtpSessionGetRtpSendBufferSize(ZetRtpSession *session, int32_t *size) {
    return SocketOption(session, Component::kRtp, ZetTransportSocketGetSendBufferSize,
                        ZetTransportConnectionGetSendBufferSize, size);
}
ZetBool ZetRtpSessionGetRtpReceiveBufferSize(ZetRtpSession *session, int32_t *size) {
    return SocketOption(session, Component::kRtp, ZetTransportSocketGetReceiveBufferSize,
                        ZetTransportConnectionGetReceiveBufferSize, size);
}
ZetBool ZetRtpSessionGetRtpPrecedence(ZetRtpSession *session, int32_t *precedence) {
    return SocketOption(session, Component::kRtp, ZetTransportSocketGetPrecedence,
                        ZetTransportConnectionGetPrecedence, precedence);
}
ZetBool ZetRtpSessionGetRtcpSendBufferSize(ZetRtpSession *session, int32_t *size) {
    return SocketOption(session, Component::kRtcp, ZetTransportSocketGetSendBufferSize,
                        ZetTransportConnectionGetSendBufferSize, size);
}
ZetBool ZetRtpSessionGetRtcpReceiveBufferSize(ZetRtpSession *session, int32_t *size) {
    return SocketOption(session, Component::kRtcp, ZetTransportSocketGetReceiveBufferSize,
                        ZetTransportConnectionGetReceiveBufferSize, size);
}
ZetBool ZetRtpSessionGetRtcpPrecedence(ZetRtpSession *session, int32_t *precedence) {
    return SocketOption(session, Component::kRtcp, ZetTransportSocketGetPrecedence,
                        ZetTransportConnectionGetPrecedence, precedence);
}
// The value -1 stands for "leave as it is" and counts as success without touching the socket or
// the connection.
ZetBool ZetRtpSessionSetRtpPrecedence(ZetRtpSession *session, int32_t precedence) {
    return precedence == -1 ? ZET_TRUE : SetPrecedence(session, Component::kRtp, precedence);
}
ZetBool ZetRtpSessionSetRtcpPrecedence(ZetRtpSession *session, int32_t precedence) {
    return SetPrecedence(session, Component::kRtcp, precedence);
}

// Averages the delays that ZetRtpSessionSendRtp pushes, in nanoseconds. Packets whose header had
// no time are not part of it.
int64_t ZetRtpSessionGetAverageSendDelay(ZetRtpSession *session) {
    ZetMutexGuard guard(&session->lock);
    return ZetRtpSendDelayWindowGetAverage(&session->sendDelays);
}
// Covers the delays held in the window, which has a fixed capacity, so this is not the maximum
// over the whole session.
int64_t ZetRtpSessionGetMaximumSendDelay(ZetRtpSession *session) {
    ZetMutexGuard guard(&session->lock);
    return ZetRtpSendDelayWindowGetMaximum(&session->sendDelays);
}
// Empties the window so that average and maximum describe only packets sent from now on. The lock
// is needed because senders push into the same window.
void ZetRtpSessionResetSendDelay(ZetRtpSession *session) {
    ZetMutexGuard guard(&session->lock);
    ZetRtpSendDelayWindowClear(&session->sendDelays);
}

#undef RTP_LOG
