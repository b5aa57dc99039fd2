// The test router's media legs (see the header). A leg lives until the router
// goes: a closed one only stops its streams, so a packet being relayed never
// meets a freed stream; the relay reads the legs under the lock.
#include "support/ZetTestRouterMedia.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "Os/ZetRandom.h"
#include "Stun/ZetIce.h"
#include "support/ZetTestSrtp.h"
#include "transport/ZetUdpTransport.h"

namespace {

constexpr uint32_t kRtpComponent = 1, kRtcpComponent = 2;
constexpr size_t kMaxPacket = 4096;

uint32_t Be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// ICE numbers components from 1: RTP, then RTCP.
uint32_t ComponentNumber(uint32_t type) { return type == ZET_COMPONENT_TYPE_RTCP ? kRtcpComponent : kRtpComponent; }

// RTCP packet types 192 to 223 share the first byte's range with RTP payload types 64 to 95 (RFC 5761).
bool LooksLikeRtcp(const uint8_t *data, size_t length) {
    return length >= 8 && data[1] >= 192 && data[1] <= 223;
}

// The first component of the offer that carries security parameters.
const ZetComponent *SecuredComponent(const ZetConnection *c) {
    for (const ZetComponent *k = c->components.begin; k != c->components.end; ++k)
        if (k->encryption != nullptr)
            return k;
    return nullptr;
}

} // namespace

struct ZetTestRouterMedia::Impl {
    struct Leg;
    struct Stream {
        Leg *leg = nullptr;
        ZetConnection offered{}; // the caller's description of this connection
        bool offeredBuilt = false;
        ZetIceMediaStream ice{};
        bool built = false;
        bool gathered = false;
        bool checked = false;
        // SRTP, when the caller offered keys: in with the caller's, out with the router's.
        srtp_t in = nullptr, out = nullptr;
        std::vector<uint8_t> inKey, outKey;
        ZetSrtp *keys = nullptr; // the router's, for the answer; from the allocator
    };
    struct Leg {
        Impl *impl = nullptr;
        ZetScipSessionInterface *call = nullptr;
        uint32_t number = 0; // the high half of its sources' conference ids
        std::string peer;
        ZetIceMultimediaSession ice{};
        bool iceBuilt = false;
        std::vector<std::unique_ptr<Stream>> streams;
        Ready ready;
        bool open = true;     // under the lock
        ZetVector_ZetConnection answer{};
        bool answered = false; // the answer's vector is built
        bool complete = false; // and holds every connection
    };

    ZetTestRouterMedia *self = nullptr; // the counters
    ZetAllocator *allocator = nullptr;
    ZetTimerManager *timers = nullptr;
    Note note;
    ZetUdpTransport udp{};
    bool udpUp = false;
    bool registered = false; // ours is the process's "UDP": offers name their candidates' transport by it

    std::mutex lock;                           // open flags, closing, the list of legs
    std::vector<std::unique_ptr<Leg>> legs;    // added on the loop thread
    std::vector<std::unique_ptr<Leg>> retired; // after Stop, freed with the object
    bool closing = false;

    // Under the lock.
    Leg *Find(ZetScipSessionInterface *call) {
        for (const auto &leg : legs)
            if (leg->call == call)
                return leg.get();
        return nullptr;
    }

    // ---- building a leg ----

    bool BuildStream(Leg *leg, const ZetConnection *offered) {
        auto stream = std::make_unique<Stream>();
        stream->leg = leg;
        if (ZetConnectionConstructCopy(&stream->offered, offered) == nullptr)
            return false;
        stream->offeredBuilt = true;
        const uint32_t components = std::max<uint32_t>(1, (uint32_t)ZetVector_ZetComponentSize(&offered->components));
        ZetSocketAddress any;
        ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
        ZetTransportAddress local;
        ZetTransportAddressConstructFromSocketAddress(&local, ZetUdpTransportGetTransport(&udp), &any);
        local.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetVector_ZetTransportAddress locals;
        ZetVector_ZetTransportAddressConstructDefault(&locals, allocator);
        bool ok = ZetVector_ZetTransportAddressPushBack(&locals, &local);
        ZetTransportAddressDestruct(&local);
        ok = ok && ZetIceMediaStreamConstruct(&stream->ice, components, &leg->ice, &locals, OnReceive, OnClosed,
                                              stream.get(), allocator) != nullptr;
        ZetVector_ZetTransportAddressDestruct(&locals);
        if (!ok) {
            DropStream(stream.get());
            return false;
        }
        stream->built = true;
        ok = BuildSrtp(stream.get());
        leg->streams.push_back(std::move(stream));
        return ok;
    }

    // Keys of the router's own for a caller that offered SRTP, and both libsrtp2 sessions.
    bool BuildSrtp(Stream *s) {
        const ZetComponent *secured = SecuredComponent(&s->offered);
        const ZetSrtp *theirs = ZetConnectionGetSrtp(&s->offered);
        if (secured == nullptr && theirs == nullptr)
            return true;
        if (secured == nullptr || theirs == nullptr || !ZetSrtpIsValid(theirs)) {
            note("media refused " + s->leg->peer + ": SRTP offered without usable keys");
            return false;
        }
        static std::once_flag initialised;
        std::call_once(initialised, [] { srtp_init(); }); // kept for the process: the engine may share it
        uint8_t salt[ZET_MASTER_KEY_SALT_LENGTH], key[ZET_MASTER_KEY_LENGTH_256];
        const uint32_t keyLength = ZetComponentGetEncryptionKeyLength(secured) == 256 ? ZET_MASTER_KEY_LENGTH_256
                                                                                     : ZET_MASTER_KEY_LENGTH_128;
        if (!ZetRandomGetBytes(salt, sizeof salt) || !ZetRandomGetBytes(key, keyLength))
            return false;
        ZetMasterKey mine;
        if (ZetMasterKeyConstruct(&mine, salt, sizeof salt, key, keyLength, allocator) == nullptr)
            return false;
        s->keys = static_cast<ZetSrtp *>(ZetAllocatorAllocate(allocator, sizeof(ZetSrtp)));
        bool ok = s->keys != nullptr && ZetSrtpConstruct(s->keys, allocator) != nullptr;
        if (!ok && s->keys != nullptr) {
            ZetAllocatorDeallocate(allocator, s->keys, sizeof(ZetSrtp));
            s->keys = nullptr;
        }
        ok = ok && ZetSrtpAddKey(s->keys, &mine);
        ZetMasterKeyDestruct(&mine);
        const ZetEncryption *e = ZetComponentGetEncryption(secured);
        const ZetAuthentication *a = ZetComponentGetAuthentication(secured);
        return ok && ZetRtpTestSrtp::Create(&s->in, &s->inKey, theirs, e, a, false) &&
               ZetRtpTestSrtp::Create(&s->out, &s->outKey, s->keys, e, a, true);
    }

    void DropStream(Stream *s) {
        if (s->built)
            ZetIceMediaStreamDestruct(&s->ice);
        s->built = false;
        if (s->in != nullptr)
            srtp_dealloc(s->in);
        if (s->out != nullptr)
            srtp_dealloc(s->out);
        s->in = s->out = nullptr;
        if (s->keys != nullptr) {
            ZetSrtpDestruct(s->keys);
            ZetAllocatorDeallocate(allocator, s->keys, sizeof(ZetSrtp));
            s->keys = nullptr;
        }
        if (s->offeredBuilt)
            ZetConnectionDestruct(&s->offered);
        s->offeredBuilt = false;
    }

    void DropLeg(Leg *leg) {
        for (auto &s : leg->streams)
            DropStream(s.get());
        leg->streams.clear();
        if (leg->iceBuilt)
            ZetIceMultimediaSessionDestruct(&leg->ice);
        leg->iceBuilt = false;
        if (leg->answered)
            ZetVector_ZetConnectionDestruct(&leg->answer);
        leg->answered = false;
    }

    // The router's description of one connection: its ICE credentials and
    // candidates, the caller's formats, feedback and header extensions taken
    // as they were offered (every member speaks them), its own SRTP keys.
    bool Describe(Stream *s, ZetConnection *a) {
        const ZetConnection *c = &s->offered;
        if (ZetConnectionConstruct(a, c->id, c->mediaType, c->profile, allocator) == nullptr)
            return false;
        const char *fragment = nullptr, *password = nullptr;
        ZetBool lite = ZET_FALSE;
        bool ok = ZetIceMediaStreamGetLocalIceState(&s->ice, &fragment, &password, &lite) &&
                  ZetStringAssignCStr(&a->username, fragment) != nullptr &&
                  ZetStringAssignCStr(&a->password, password) != nullptr;
        a->usernamePresent = a->passwordPresent = ZET_TRUE;
        a->lite = lite;
        for (const ZetComponent *k = c->components.begin; ok && k != c->components.end; ++k) {
            ZetVector_ZetTransportAddress candidates;
            ZetVector_ZetTransportAddressConstructDefault(&candidates, allocator);
            ZetComponent component;
            ok = ZetIceMediaStreamGetLocalCandidates(&s->ice, ComponentNumber(k->type), &candidates, ZET_TRUE) &&
                 ZetComponentConstruct(&component, k->type, &candidates, allocator) != nullptr;
            ZetVector_ZetTransportAddressDestruct(&candidates);
            if (!ok)
                break;
            if (const ZetEncryption *e = ZetComponentGetEncryption(k))
                ok = ZetComponentSetEncryptionFromStrings(&component, &e->method, e->modePresent ? &e->mode : nullptr,
                                                          e->keyLength);
            if (const ZetAuthentication *au = ZetComponentGetAuthentication(k); ok && au != nullptr)
                ok = ZetComponentSetAuthenticationFromStrings(&component, &au->method, &au->mode, au->keyLength,
                                                              au->tagLength);
            ok = ok && ZetConnectionAddComponent(a, &component);
            ZetComponentDestruct(&component);
        }
        if (ok && c->receiveMediaPresent)
            ok = ZetConnectionSetReceiveMedia(a, &c->receiveMedia);
        if (ok && c->feedbackMessagesPresent)
            ok = ZetConnectionSetFeedbackMessages(a, &c->feedbackMessages);
        if (ok && c->extHeadersPresent) {
            ZetVector_ZetRtpExtensionHeader headers;
            ok = ZetVector_ZetRtpExtensionHeaderConstructCopy(&headers, &c->extHeaders) != nullptr;
            if (ok) {
                ZetVector_ZetRtpExtensionHeaderNegotiate(&headers, &c->extHeaders); // directions mirrored
                ok = ZetConnectionSetExtHeaders(a, &headers);
                ZetVector_ZetRtpExtensionHeaderDestruct(&headers);
            }
        }
        if (ok && s->keys != nullptr)
            ok = ZetConnectionSetSrtp(a, s->keys) != nullptr;
        if (!ok)
            ZetConnectionDestruct(a);
        return ok;
    }

    // The caller's candidates on the router's own UDP transport (the offer
    // resolved them on whichever the process registered under that name).
    bool SetRemoteAddresses(Stream *s, const ZetComponent *k) {
        ZetTransport *mine = ZetUdpTransportGetTransport(&udp);
        ZetVector_ZetTransportAddress addresses;
        if (ZetVector_ZetTransportAddressConstructCopy(&addresses, &k->addresses) == nullptr)
            return false;
        for (ZetTransportAddress *a = addresses.begin; a != addresses.end; ++a)
            if (a->transport != nullptr && strcmp((*a->transport)->typeName, (*mine)->typeName) == 0)
                a->transport = mine;
        const bool ok = ZetIceMediaStreamSetRemoteAddresses(&s->ice, ComponentNumber(k->type), &addresses);
        ZetVector_ZetTransportAddressDestruct(&addresses);
        return ok;
    }

    // Every stream gathered: checks start towards the caller's candidates and the answer goes out.
    void Gathered(Leg *leg) {
        if (leg->answered)
            return;
        bool ok = ZetVector_ZetConnectionConstructDefault(&leg->answer, allocator) != nullptr;
        leg->answered = ok;
        for (auto &s : leg->streams) {
            if (!ok)
                break;
            const ZetConnection *c = &s->offered;
            ok = ZetIceMediaStreamSetRemoteIceState(&s->ice, c->usernamePresent ? ZetStringCStr(&c->username) : nullptr,
                                                    c->passwordPresent ? ZetStringCStr(&c->password) : nullptr,
                                                    c->lite);
            for (const ZetComponent *k = c->components.begin; ok && k != c->components.end; ++k)
                ok = SetRemoteAddresses(s.get(), k);
            ok = ok && ZetIceMediaStreamStartConnectivityChecking(&s->ice, OnChecked, s.get());
            ZetConnection description;
            ok = ok && Describe(s.get(), &description);
            if (ok) {
                ok = ZetVector_ZetConnectionPushBack(&leg->answer, &description);
                ZetConnectionDestruct(&description);
            }
        }
        leg->complete = ok;
        if (!ok)
            note("media failed " + leg->peer + ": no answer");
        Ready ready = std::move(leg->ready);
        leg->ready = nullptr;
        if (ready)
            ready(ok ? &leg->answer : nullptr);
    }

    // ---- ICE callbacks, on the loop thread ----

    static void OnGathering(ZetIceMediaStream *, ZetBool done, ZetBool success, void *userData) {
        if (!done)
            return;
        auto *s = static_cast<Stream *>(userData);
        Leg *leg = s->leg;
        s->gathered = true;
        if (!success)
            leg->impl->note("media gathering failed " + leg->peer);
        for (const auto &other : leg->streams)
            if (!other->gathered)
                return;
        leg->impl->Gathered(leg);
    }

    static void OnChecked(ZetIceMediaStream *, ZetBool success, void *userData) {
        auto *s = static_cast<Stream *>(userData);
        Leg *leg = s->leg;
        if (!success) {
            leg->impl->note("media checks failed " + leg->peer + " " + ZetMediaTypeToString(s->offered.mediaType));
            return;
        }
        s->checked = true;
        leg->impl->note("media up " + leg->peer + " " + ZetMediaTypeToString(s->offered.mediaType));
    }

    static void OnClosed(ZetIceMediaStream *, uint32_t, void *) {}

    static void OnReceive(ZetIceMediaStream *, uint32_t component, const uint8_t *data, ZetSizeT length,
                          const ZetSocketListenerPacketInfo *, void *userData) {
        auto *s = static_cast<Stream *>(userData);
        s->leg->impl->Relay(s, component == kRtcpComponent || LooksLikeRtcp(data, length), data, length);
    }

    // ---- relaying ----

    // Each RTCP packet of a compound one, in turn: its type, count field, start and size.
    template <typename Visit> static void EachRtcp(uint8_t *packet, size_t length, Visit visit) {
        for (size_t at = 0; at + 8 <= length;) {
            const size_t size = ((size_t)(packet[at + 2] << 8 | packet[at + 3]) + 1) * 4;
            if (at + size > length)
                return;
            visit(packet[at + 1], (uint32_t)(packet[at] & 0x1F), packet + at, size);
            at += size;
        }
    }

    // The legs that the feedback in a compound packet is meant for (their sources' ids name them).
    std::set<uint32_t> Named(uint8_t *packet, size_t length) {
        std::set<uint32_t> named;
        EachRtcp(packet, length, [&](uint8_t type, uint32_t, uint8_t *p, size_t size) {
            if ((type == 205 || type == 206) && size >= 12) // transport or payload-specific feedback
                named.insert(ZetTestRouterSourceLeg(Be32(p + 8)));
        });
        return named;
    }

    // The other open legs' streams of the same media type, or only those of the legs named.
    std::vector<Stream *> Targets(const Stream *from, const std::set<uint32_t> &named) {
        std::vector<Stream *> to;
        for (const auto &leg : legs) {
            if (leg.get() == from->leg || !leg->open || (!named.empty() && named.count(leg->number) == 0))
                continue;
            for (const auto &s : leg->streams)
                if (s->offered.mediaType == from->offered.mediaType && s->built)
                    to.push_back(s.get());
        }
        return to;
    }

    // SSRCs as the receiving leg knows them: the sender's own in the conference's
    // space, the receiver's own sources (named by their conference ids) back in its space.
    static void Put32(uint8_t *p, uint32_t v) {
        p[0] = (uint8_t)(v >> 24);
        p[1] = (uint8_t)(v >> 16);
        p[2] = (uint8_t)(v >> 8);
        p[3] = (uint8_t)v;
    }
    static void FromSender(uint8_t *p, uint32_t leg) { Put32(p, ZetTestRouterSourceId(leg, Be32(p))); }
    static void ToReceiver(uint8_t *p, uint32_t leg) {
        if (ZetTestRouterSourceLeg(Be32(p)) == leg)
            Put32(p, ZetTestRouterSourceLocal(Be32(p)));
    }
    static void Rewrite(bool rtcp, uint8_t *packet, size_t length, uint32_t fromLeg, uint32_t toLeg) {
        if (!rtcp) {
            FromSender(packet + 8, fromLeg);
            return;
        }
        EachRtcp(packet, length, [&](uint8_t type, uint32_t count, uint8_t *p, size_t size) {
            switch (type) {
            case 200: // sender report: its report blocks after the sender info
            case 201: { // receiver report
                FromSender(p + 4, fromLeg);
                for (size_t at = type == 200 ? 28 : 8, i = 0; i < count && at + 24 <= size; ++i, at += 24)
                    ToReceiver(p + at, toLeg);
                break;
            }
            case 202: { // source description: chunks of an SSRC and items up to a null, padded to words
                size_t at = 4;
                for (uint32_t i = 0; i < count && at + 4 <= size; ++i) {
                    FromSender(p + at, fromLeg);
                    at += 4;
                    while (at < size && p[at] != 0)
                        at += 2 + (at + 1 < size ? p[at + 1] : 0);
                    at = (at + 4) & ~(size_t)3;
                }
                break;
            }
            case 203: // bye
                for (size_t at = 4, i = 0; i < count && at + 4 <= size; ++i, at += 4)
                    FromSender(p + at, fromLeg);
                break;
            case 205:
            case 206:
                FromSender(p + 4, fromLeg);
                if (size >= 12)
                    ToReceiver(p + 8, toLeg);
                if (type == 206 && count == 4) // FIR: entries of an SSRC and a sequence number
                    for (size_t at = 12; at + 8 <= size; at += 8)
                        ToReceiver(p + at, toLeg);
                break;
            default:
                FromSender(p + 4, fromLeg);
                break;
            }
        });
    }

    void Relay(Stream *from, bool rtcp, const uint8_t *data, size_t length) {
        if (length < (rtcp ? 8u : 12u) || length > kMaxPacket)
            return;
        uint8_t clear[kMaxPacket + SRTP_MAX_TRAILER_LEN];
        memcpy(clear, data, length);
        int n = (int)length;
        std::lock_guard<std::mutex> hold(lock);
        if (closing || !from->leg->open)
            return;
        if (from->in == nullptr)
            ++self->unprotected;
        else if ((rtcp ? srtp_unprotect_rtcp(from->in, clear, &n) : srtp_unprotect(from->in, clear, &n)) !=
                 srtp_err_status_ok) {
            ++self->refused;
            return;
        }
        ++(rtcp ? self->rtcpIn : self->rtpIn);
        const std::set<uint32_t> named = rtcp ? Named(clear, (size_t)n) : std::set<uint32_t>{};
        for (Stream *to : Targets(from, named)) {
            uint8_t packet[kMaxPacket + SRTP_MAX_TRAILER_LEN];
            memcpy(packet, clear, (size_t)n);
            Rewrite(rtcp, packet, (size_t)n, from->leg->number, to->leg->number);
            int m = n;
            if (to->out != nullptr &&
                (rtcp ? srtp_protect_rtcp(to->out, packet, &m) : srtp_protect(to->out, packet, &m)) !=
                    srtp_err_status_ok)
                continue;
            // Over the RTP component when the leg has no RTCP one (nothing is sent before its pair is selected).
            const uint32_t component =
                rtcp && ZetIceMediaStreamGetNumComponents(&to->ice) >= kRtcpComponent ? kRtcpComponent : kRtpComponent;
            if (ZetIceMediaStreamSend(&to->ice, component, packet, (ZetSizeT)m))
                ++(rtcp ? self->rtcpOut : self->rtpOut);
        }
    }
};

ZetTestRouterMedia::ZetTestRouterMedia(ZetSocketEngine *engine, ZetTimerManager *timers, ZetAllocator *allocator,
                                       Note note)
    : impl_(std::make_unique<Impl>()) {
    Impl &m = *impl_;
    m.self = this;
    m.allocator = allocator;
    m.timers = timers;
    m.note = std::move(note);
    if (!ZetIceInitialize())
        return;
    m.udpUp = ZetUdpTransportConstruct(&m.udp, engine, allocator) != nullptr;
    if (!m.udpUp) {
        ZetIceUninitialize();
        return;
    }
}

void ZetTestRouterMedia::Stop() {
    Impl &m = *impl_;
    std::vector<Impl::Leg *> legs;
    {
        std::lock_guard<std::mutex> hold(m.lock);
        m.closing = true;
        for (auto &leg : m.legs) {
            legs.push_back(leg.get());
            m.retired.push_back(std::move(leg));
        }
        m.legs.clear();
    }
    // Destruction waits for each stream's callbacks; none relays any more.
    for (Impl::Leg *leg : legs)
        m.DropLeg(leg);
}

ZetTestRouterMedia::~ZetTestRouterMedia() {
    Impl &m = *impl_;
    Stop();
    if (m.registered)
        ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), ZetUdpTransportGetTransport(&m.udp));
    if (m.udpUp) {
        ZetUdpTransportDestruct(&m.udp);
        ZetIceUninitialize();
    }
}

bool ZetTestRouterMedia::started() const { return impl_->udpUp; }

bool ZetTestRouterMedia::Register() {
    Impl &m = *impl_;
    if (!m.udpUp)
        return false;
    ZetTransport *udp = ZetUdpTransportGetTransport(&m.udp);
    ZetTransportManager *global = ZetTransportManagerGetGlobal();
    if (!m.registered && ZetTransportManagerGetTransport(global, (*udp)->typeName) == nullptr)
        m.registered = ZetTransportManagerRegisterTransport(global, udp) != ZET_FALSE;
    return ZetTransportManagerGetTransport(global, (*udp)->typeName) != nullptr;
}

bool ZetTestRouterMedia::Open(ZetScipSessionInterface *call, uint32_t number, const std::string &peer,
                              const ZetCapabilities *offer, Ready ready) {
    Impl &m = *impl_;
    if (!m.udpUp || !offer->connectionsPresent || ZetVector_ZetConnectionEmpty(&offer->connections))
        return false;
    auto leg = std::make_unique<Impl::Leg>();
    Impl::Leg *l = leg.get();
    l->impl = &m;
    l->call = call;
    l->number = number;
    l->peer = peer;
    l->ready = std::move(ready);
    l->iceBuilt = ZetIceMultimediaSessionConstruct(&l->ice, m.timers, m.allocator) != nullptr;
    if (!l->iceBuilt)
        return false;
    // The caller offered: it controls.
    ZetIceMultimediaSessionSetRole(&l->ice, ZET_FALSE, ZET_TRUE);
    bool ok = true;
    for (const ZetConnection *c = offer->connections.begin; ok && c != offer->connections.end; ++c)
        ok = m.BuildStream(l, c);
    if (!ok) {
        m.DropLeg(l);
        return false;
    }
    {
        // Held while gathering starts, so that Stop cannot take the leg meanwhile;
        // a stream may report at once, and every stream is listed before the first starts.
        std::lock_guard<std::mutex> hold(m.lock);
        if (m.closing) {
            m.DropLeg(l);
            return false;
        }
        m.legs.push_back(std::move(leg));
        for (size_t i = 0; ok && i < l->streams.size(); ++i)
            ok = ZetIceMediaStreamStartAddressGathering(&l->streams[i]->ice, Impl::OnGathering, l->streams[i].get());
    }
    if (!ok) {
        m.note("media gathering refused " + peer);
        Close(call);
        Ready none = std::move(l->ready);
        l->ready = nullptr;
        if (none)
            none(nullptr);
    }
    return true;
}

bool ZetTestRouterMedia::Answer(ZetScipSessionInterface *call, ZetVector_ZetConnection *out) {
    std::lock_guard<std::mutex> hold(impl_->lock);
    Impl::Leg *leg = impl_->Find(call);
    if (leg == nullptr || !leg->complete)
        return false;
    return ZetVector_ZetConnectionAssign(out, &leg->answer) != nullptr;
}

void ZetTestRouterMedia::Close(ZetScipSessionInterface *call) {
    // Its streams go with the others at Stop: stopping one here, on whichever
    // thread ends the call, would wait for a relay that waits for the lock.
    std::lock_guard<std::mutex> hold(impl_->lock);
    if (Impl::Leg *leg = impl_->Find(call))
        leg->open = false;
}
