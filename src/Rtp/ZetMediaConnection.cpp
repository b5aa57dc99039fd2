// The media connection: descriptions, keys, negotiation and the send path.
// Sends read the negotiated extension IDs and counters without a lock (atomics);
// everything else runs serialised by the media session.
#include "Rtp/ZetMediaConnection.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "Os/ZetCString.h"
#include "Os/ZetRandom.h"
#include "Os/ZetTime.h"
#include "Rtp/ZetMediaPayload.h"
#include "Rtp/ZetRtp.h"
#include "Rtp/ZetUlpFecRtp.h"

namespace {

// ZetTime counts nanoseconds: 1,000,000,000 of them make the one-second window of both bit rate
// trackers, and SendRtp divides by 1000 to get microseconds.
constexpr ZetTime kTrackerWindow = 1000000000; // 1 s
constexpr uint32_t kRoundTripTimeAtStart = 100000;
constexpr ZetSizeT kExtensionBlockSize = 32;
// Largest value a 24-bit field can hold, 16,777,215. SendRtp refuses a round-trip time or session
// sequence number above it instead of letting the upper bits be cut off.
constexpr uint32_t kMax24 = 0xFFFFFF;
// Marks a format that still needs a number. RTP payload types have seven bits, so 255 can never be
// a real one.
constexpr uint32_t kUnnumbered = 255;
// The dynamic payload types run from 96 to 127. There are 32 of them, so one uint32_t can hold a
// taken bit for each.
constexpr uint32_t kFirstDynamic = 96;
constexpr uint32_t kDynamicCount = 32;
constexpr const char *kDefaultAppFeedbackDomain = "norvu.example";

// Holds the caller's pointer, not a copy of the text, so the string must stay alive and unchanged
// while it is set. Null selects the default domain.
std::atomic<const char *> gAppFeedbackDomain{nullptr};

ZetLogCategory Category() { return gZetMediaConnectionLogCategory; }

const char *TypeName(const ZetMediaConnection *connection) {
    return ZetMediaTypeToString(connection->localDescription.mediaType);
}

// The RTP destination's text, read once per remote update.
const char *PeerText(ZetMediaConnection *connection) {
    // The text is cached until Start, Stop, SetRemote or SetDestinations clears it. Any new path
    // that changes the destination must clear it too, or the log will go on naming the old peer.
    // While no remote address can be read the text stays empty, and the next call tries again.
    if (ZetStringLength(&connection->peerText) == 0) {
        ZetTransportAddress address;
        if (ZetRtpSessionGetRtpRemoteAddress(&connection->rtpSession, &address)) {
            char text[96] = "";
            ZetTransportAddressGetAddressAsStr(&address, text, sizeof text);
            ZetStringAssignCStr(&connection->peerText, text);
            ZetTransportAddressDestruct(&address);
        }
    }
    return ZetStringCStr(&connection->peerText);
}

// Accepts the three H.264 spellings in any case. Both feedback functions use this test, so a name
// added here changes what is offered and what is negotiated together.
bool IsH264Name(const ZetString *name) {
    const char *text = ZetStringCStr(name);
    return ZetStrICmp(text, "H264-SVC") == 0 || ZetStrICmp(text, "H264") == 0 ||
           ZetStrICmp(text, "H264-SVC-Draft02") == 0;
}

// The three extensions the engine writes and reads, by URI (any case).
enum class Extension { kNone, kTfrc, kSessionSeq, kEnergy };

// Maps a URI to the engine's own enum, so that Construct can pick a parser handler and SetRemote
// can pick the ID to store. An unknown URI gives kNone, which both callers skip without failing.
Extension ExtensionOf(const ZetString *uri) {
    const char *text = ZetStringCStr(uri);
    if (ZetStrICmp(text, ZetTfrcExtensionGetUri()) == 0)
        return Extension::kTfrc;
    if (ZetStrICmp(text, ZetSessionSeqExtensionGetUri()) == 0)
        return Extension::kSessionSeq;
    if (ZetStrICmp(text, ZetEnergyExtensionGetUri()) == 0)
        return Extension::kEnergy;
    return Extension::kNone;
}

bool ValidId(uint32_t id) { return id >= ZET_RTP_EXTENSION_MIN_ID && id <= ZET_RTP_EXTENSION_MAX_ID; }

// Fills a vector of feedback messages with bare names, each with the given attributes (may be null).
bool NamedMessages(ZetVector_ZetFeedbackMessage *list, std::initializer_list<const char *> names,
                   const ZetVector_ZetProperty *attributes, ZetAllocator *allocator) {
    // The list is constructed before anything can fail, so after a false return it may hold only
    // some of the names but must still be destructed by the caller.
    ZetVector_ZetFeedbackMessageConstructDefault(list, allocator);
    for (const char *name : names) {
        ZetFeedbackMessage message;
        if (ZetFeedbackMessageConstruct(&message, name, allocator) == nullptr)
            return false;
        // The outcome is kept in a flag so that the temporary message is destructed on both paths
        // before the function returns.
        const bool ok = (attributes == nullptr || ZetFeedbackMessageSetAttributes(&message, attributes)) &&
                        ZetVector_ZetFeedbackMessagePushBack(list, &message);
        ZetFeedbackMessageDestruct(&message);
        if (!ok)
            return false;
    }
    return true;
}

// A copy of the caller's extension block, or an empty one with room for the elements.
bool StartBlock(ZetDataBuffer *block, const ZetDataBuffer *extension, ZetAllocator *allocator) {
    if (extension != nullptr)
        return ZetDataBufferConstructCopy(block, extension) != nullptr;
    if (ZetDataBufferConstructWithCapacity(block, kExtensionBlockSize, allocator) == nullptr)
        return false;
    // Length zero is what FinishBlock takes to mean that no element was written, so a new block
    // has to start there. Both positions are reset so that the first element goes to the start of
    // the buffer.
    block->length = 0;
    block->bitPos = 0;
    return true;
}

// An empty block clears the X bit; otherwise it is padded and set with the one-byte profile.
bool FinishBlock(ZetRtpHeader *header, ZetDataBuffer *block) {
    if (block->length == 0) {
        // Clearing the bit matters because the header is a copy of the caller's and may arrive
        // with X set. With the bit set and no block behind it, a receiver would read the first
        // payload bytes as an extension header.
        header->extension = 0;
        return true;
    }
    // Padding has to come before the block is set, because RTP gives the extension length in whole
    // 32-bit words. The block still belongs to the caller, which destructs it whatever the result.
    if (!ZetRtpExtensionHeaderPad(block) ||
        !ZetRtpHeaderSetExtension(header, ZET_MEDIA_CONNECTION_EXTENSION_PROFILE, block)) {
        ZET_LOG_ERROR(Category(), "Unable to add RTP extension header to RTP header");
        return false;
    }
    return true;
}

bool AddTfrc(ZetDataBuffer *block, uint32_t id, uint32_t roundTripTime, uint32_t sendTime) {
    const ZetTfrcExtensionValues values = {roundTripTime, sendTime};
    if (!ZetTfrcExtensionWrite(&values, block, id)) {
        ZET_LOG_ERROR(Category(), "Unable to add TFRC extension header to RTP extension header");
        return false;
    }
    return true;
}

bool AddSessionSeq(ZetDataBuffer *block, uint32_t id, uint32_t value) {
    if (!ZetSessionSeqExtensionWrite(value, block, id)) {
        ZET_LOG_ERROR(Category(), "Unable to add session sequence extension header to RTP extension header");
        return false;
    }
    return true;
}

// Only ever raises the size: a socket that already has a larger buffer keeps it, and if the size
// cannot be read nothing is changed. A failure is not reported, since the connection works with a
// smaller buffer too.
void RaiseReceiveBuffer(ZetMediaConnection *connection) {
    int32_t size = 0;
    if (ZetRtpSessionGetRtpReceiveBufferSize(&connection->rtpSession, &size) &&
        size < (int32_t)connection->wantedReceiveBufferSize)
        ZetRtpSessionSetRtpReceiveBufferSize(&connection->rtpSession, (int32_t)connection->wantedReceiveBufferSize);
}

// The refreshed address list of one local component, from ICE or the socket.
bool FreshAddresses(ZetMediaConnection *connection, const ZetComponent *component,
                    ZetVector_ZetTransportAddress *addresses) {
    ZetRtpSession *session = &connection->rtpSession;
    const bool rtp = component->type == ZET_COMPONENT_TYPE_RTP;
    // With ICE the candidates come from the media stream, where component 1 is RTP and 2 is RTCP,
    // as the ICE standard numbers them. Any component type other than RTP is treated as RTCP, here
    // and in the socket lookup below.
    if (session->iceMode)
        return ZetIceMediaStreamGetLocalCandidates(session->ice, rtp ? 1 : 2, addresses, ZET_TRUE) != ZET_FALSE;
    ZetTransportSocket *socket = rtp ? session->rtpSocket : session->rtcpSocket;
    ZetTransportAddress address;
    if (socket == nullptr || !ZetTransportSocketGetLocalAddress(socket, &address))
        return false;
    // An address that is not in the valid state makes the whole lookup fail, and with it
    // UpdateLocalAddresses, so it never reaches the local description.
    const bool ok = address.state == ZET_TRANSPORT_ADDRESS_STATE_VALID &&
                    ZetVector_ZetTransportAddressPushBack(addresses, &address);
    ZetTransportAddressDestruct(&address);
    return ok;
}

// Where `number` went in the renumbering: the new number of the format that had it, or -1.
int64_t MapNumber(const ZetVector_ZetMedia *before, const ZetVector_ZetMedia *after, uint32_t number) {
    // The two lists are matched by position: entry i of `after` must be the same format as entry i
    // of `before`. With numbers 96, 97 before and 100, 101 after, asking for 97 finds index 1 and
    // returns 101. The 64-bit result keeps -1 apart from every 32-bit payload type.
    for (ZetSizeT i = 0; i < ZetVector_ZetMediaSize(before); ++i)
        if (before->begin[i].payloadType == number)
            return after->begin[i].payloadType;
    return -1;
}

// Formats refer to each other by payload type, through their bindings and through apt, so a
// renumbering has to carry these references along. All lookups use the old numbers in `before`;
// `after` already has its new numbers but still holds the old references when this starts.
bool RewriteReferences(const ZetVector_ZetMedia *before, ZetVector_ZetMedia *after) {
    for (ZetMedia *format = after->begin; format != after->end; ++format) {
        if (format->bindingsPresent) {
            ZetVector_ZetInt mapped;
            ZetVector_ZetIntConstructDefault(&mapped, format->allocator);
            bool ok = true;
            for (const ZetInt *b = format->bindings.begin; ok && b != format->bindings.end; ++b) {
                const int64_t to = MapNumber(before, after, (uint32_t)*b);
                const ZetInt value = (ZetInt)to;
                // A binding to a number that no local format had is dropped, and the loop goes on.
                // Only a failed push ends it.
                ok = to < 0 || ZetVector_ZetIntPushBack(&mapped, &value);
            }
            // The finished list is swapped in as a whole, so a failed push leaves the format's
            // bindings as they were. After the swap `mapped` holds the old list, and the destruct
            // below releases that one.
            ok = ok && ZetVector_ZetIntSwap(&format->bindings, &mapped);
            ZetVector_ZetIntDestruct(&mapped);
            if (!ok)
                return false;
        }
        if (format->aptPresent) {
            const int64_t to = MapNumber(before, after, format->apt);
            // An apt that points to no known format is marked absent and zeroed, so that no stale
            // number remains. If format 96 became 100, a format with apt 96 now has apt 100.
            format->aptPresent = to >= 0 ? ZET_TRUE : ZET_FALSE;
            format->apt = to >= 0 ? (uint32_t)to : 0;
        }
    }
    return true;
}

} // namespace

void ZetMediaConnectionSetAppFeedbackDomain(const char *domain) { gAppFeedbackDomain.store(domain); }

const char *ZetMediaConnectionGetAppFeedbackDomain(void) {
    const char *domain = gAppFeedbackDomain.load();
    return domain != nullptr ? domain : kDefaultAppFeedbackDomain;
}

// Puts a fresh random SRTP master key and salt into the description. Construct calls it before the
// RTP session is built, and Start calls it again, so each start runs with new keys. It returns
// false if the random source or one of the later steps fails.
ZetBool ZetMediaConnectionGenerateKeys(ZetConnection *description) {
    // The first component that names an authentication method, or an encryption method with a
    // non-zero key length, decides the key length for the whole description. An encryption method
    // with key length zero does not count by itself.
    const ZetComponent *chosen = nullptr;
    for (const ZetComponent *c = description->components.begin; chosen == nullptr && c != description->components.end;
         ++c) {
        const char *authentication = ZetComponentGetAuthenticationMethodCStr(c);
        const char *encryption = ZetComponentGetEncryptionMethodCStr(c);
        if ((authentication != nullptr && *authentication != '\0') ||
            (encryption != nullptr && *encryption != '\0' && ZetComponentGetEncryptionKeyLength(c) != 0))
            chosen = c;
    }
    // No component asks for protection, so this is a success and the description is left as it is.
    if (chosen == nullptr)
        return ZET_TRUE;
    uint8_t salt[ZET_MASTER_KEY_SALT_LENGTH];
    uint8_t key[ZET_MASTER_KEY_LENGTH_256 * 8]; // any key length a description may carry
    // The description gives the length in bits: 128 becomes 16 bytes and 256 becomes 32. A
    // component chosen for authentication alone may have length 0, in which case only the salt is
    // drawn.
    const uint32_t keyLength = ZetComponentGetEncryptionKeyLength(chosen) / 8;
    // The size check must stay first, since it keeps the random bytes within the stack buffer
    // whatever length the description claims.
    if (keyLength > sizeof key || !ZetRandomGetBytes(salt, sizeof salt) ||
        (keyLength > 0 && !ZetRandomGetBytes(key, keyLength))) {
        ZET_LOG_ERROR(Category(), "Unable to generate SRTP master keys");
        return ZET_FALSE;
    }
    ZetSrtp srtp;
    ZetSrtpConstruct(&srtp, description->allocator);
    ZetMasterKey masterKey;
    bool ok = ZetMasterKeyConstruct(&masterKey, salt, sizeof salt, key, keyLength, description->allocator) != nullptr;
    if (ok) {
        // The key is added to the SRTP object before that object is set on the description. The
        // master key is destructed only in this branch, because it exists only if its construction
        // succeeded.
        ok = ZetSrtpAddKey(&srtp, &masterKey) && ZetConnectionSetSrtp(description, &srtp) != nullptr;
        ZetMasterKeyDestruct(&masterKey);
    }
    ZetSrtpDestruct(&srtp);
    explicit_bzero(key, sizeof key);  // a key never outlives its copy in the description
    return ok ? ZET_TRUE : ZET_FALSE;
}

// Builds the connection in dependent steps: strings, description copy, keys, RTP session, RTCP
// identity, rate trackers, extension parser. A failure undoes what was built so far and returns
// null, so the caller must not destruct the connection afterwards. An RTP component is required;
// an RTCP component may be missing here, although SetRemote insists on both in a remote
// description.
ZetMediaConnection *ZetMediaConnectionConstruct(ZetMediaConnection *connection, const ZetRtpSessionParams *params,
                                                const ZetConnection *localDescription, const char *cname,
                                                const char *name, uint32_t localSsrc,
                                                ZetIceMultimediaSession *iceSession,
                                                ZetRateTracker *receiveRateTracker, void *owner,
                                                ZetAllocator *allocator) {
    const ZetComponent *rtp = ZetConnectionFindComponent(localDescription, ZET_COMPONENT_TYPE_RTP);
    const ZetComponent *rtcp = ZetConnectionFindComponent(localDescription, ZET_COMPONENT_TYPE_RTCP);
    if (rtp == nullptr)
        return nullptr;
    connection->allocator = allocator;
    connection->owner = owner;
    // Set this early because the failure path at the end calls ZetMediaConnectionDestruct, which
    // tests the pointer to decide whether there is a description to free.
    connection->remoteDescription = nullptr;
    // The strings come first, so every later failure has to release them. The cname and name may
    // be null and are then stored as empty text.
    ZetStringConstructCStr(&connection->cname, cname != nullptr ? cname : "", allocator);
    ZetStringConstructCStr(&connection->name, name != nullptr ? name : "", allocator);
    ZetStringConstructDefault(&connection->peerText, allocator);
    auto dropStrings = [connection] {
        ZetStringDestruct(&connection->cname);
        ZetStringDestruct(&connection->name);
        ZetStringDestruct(&connection->peerText);
    };
    if (ZetConnectionConstructCopy(&connection->localDescription, localDescription) == nullptr) {
        ZET_LOG_ERROR(Category(), "ZetConnectionConstructCopy failed");
        dropStrings();
        return nullptr;
    }
    // Until SetRemote learns the peer's IDs, SendRtp finds no ID and adds neither the TFRC nor the
    // session sequence element.
    connection->tfrcId = connection->sessionSeqId = connection->energyId = ZET_MEDIA_CONNECTION_NO_EXTENSION_ID;
    // The keys must exist before the session is constructed, because the session is given the
    // local description that carries them. The RTCP profile is read from that same copy, so the
    // copy has to be in place as well.
    if (!ZetMediaConnectionGenerateKeys(&connection->localDescription) ||
        ZetRtpSessionConstructFull(&connection->rtpSession, ZetMediaConnectionGetRtcpProfile(connection), params,
                                   ZET_MEDIA_CONNECTION_SESSION_BANDWIDTH, &rtp->addresses,
                                   rtcp != nullptr ? &rtcp->addresses : nullptr, iceSession,
                                   &connection->localDescription, receiveRateTracker, connection,
                                   allocator) == nullptr) {
        ZetConnectionDestruct(&connection->localDescription);
        dropStrings();
        return nullptr;
    }
    // Replaces the configured addresses with those the sockets or ICE report, which exist only now
    // that the session is built. The result is not checked, so construction goes on if the refresh
    // fails.
    ZetMediaConnectionUpdateLocalAddresses(connection);
    ZetRtcpSession *rtcpSession = &connection->rtpSession.rtcp;
    ZetRtcpSessionSetLocalReceiver(rtcpSession, localSsrc);
    ZetRtcpSessionSetLocalMemberSdesItem(rtcpSession, localSsrc, ZET_RTCP_SDES_CNAME, ZetStringCStr(&connection->cname));
    ZetRtcpSessionSetLocalMemberSdesItem(rtcpSession, localSsrc, ZET_RTCP_SDES_NAME, ZetStringCStr(&connection->name));
    ZetRateTrackerConstruct(&connection->sentBitsTracker, kTrackerWindow, allocator);
    ZetRateTrackerConstruct(&connection->receivedBitsTracker, kTrackerWindow, allocator);

    ZetRtpExtensionHeaderParserConstruct(&connection->extensionParser);
    // The parser is keyed by our local IDs, while SendRtp writes with the IDs taken from the
    // remote description. The two sets are kept apart and may differ.
    const ZetVector_ZetRtpExtensionHeader *local = &connection->localDescription.extHeaders;
    for (const ZetRtpExtensionHeader *h = local->begin; h != local->end; ++h) {
        ZetRtpExtensionHeaderHandler handler = nullptr;
        switch (ExtensionOf(&h->uri)) {
        case Extension::kTfrc: handler = ZetTfrcExtensionHandler; break;
        case Extension::kSessionSeq: handler = ZetSessionSeqExtensionHandler; break;
        case Extension::kEnergy: handler = ZetEnergyExtensionHandler; break;
        case Extension::kNone: continue;
        }
        if (!ZetRtpExtensionHeaderParserSetHandler(&connection->extensionParser, h->id, handler, connection)) {
            ZET_LOG_ERROR(Category(), "Invalid RTP extension header ID %" PRIu32 " for %s", h->id,
                          ZetStringCStr(&h->uri));
            // By now the session, the trackers and the strings are all constructed, so the full
            // destructor is used here instead of the partial clean-up of the earlier failures.
            ZetMediaConnectionDestruct(connection);
            return nullptr;
        }
    }
    connection->enabled = 0;
    connection->connected = 0;
    connection->wantedReceiveBufferSize = ZET_MEDIA_CONNECTION_RECEIVE_BUFFER_SIZE;
    connection->stats.receivedPackets = 0;
    connection->stats.sentPackets = 0;
    connection->stats.roundTripTime = kRoundTripTimeAtStart;
    return connection;
}

// Stops the session before anything it works with is taken away. The local RTCP members are
// removed while the RTCP session still exists, since it is part of rtpSession, which is destructed
// further down. The memory of the connection itself stays with the caller; only the remote
// description was allocated here and is freed.
void ZetMediaConnectionDestruct(ZetMediaConnection *connection) {
    ZetRtpSessionStop(&connection->rtpSession, nullptr);
    ZetRateTrackerDestruct(&connection->sentBitsTracker);
    ZetRateTrackerDestruct(&connection->receivedBitsTracker);
    ZetRtcpSessionRemoveAllLocalMembers(&connection->rtpSession.rtcp, "Session closed");
    ZetConnectionDestruct(&connection->localDescription);
    if (connection->remoteDescription != nullptr) {
        ZetConnectionDestruct(connection->remoteDescription);
        // The allocator and the size must match the allocation in SetRemote, which makes this
        // block.
        ZetAllocatorDeallocate(connection->allocator, connection->remoteDescription, sizeof(ZetConnection));
        connection->remoteDescription = nullptr;
    }
    ZetRtpSessionDestruct(&connection->rtpSession);
    ZetStringDestruct(&connection->cname);
    ZetStringDestruct(&connection->name);
    ZetStringDestruct(&connection->peerText);
    connection->stats.receivedPackets = 0;
    connection->stats.sentPackets = 0;
    connection->stats.roundTripTime = 0;
    connection->owner = nullptr;
}

// Prepares a first start or a restart: sets the local RTCP receiver to SSRC 1 with the stored
// cname and name, forgets the cached peer text and draws new keys. The session is started last
// because it takes its keys from the local description. If key generation fails the session is not
// started.
ZetBool ZetMediaConnectionStart(ZetMediaConnection *connection) {
    constexpr uint32_t kReceiverSsrc = 1;
    ZetRtcpSession *rtcp = &connection->rtpSession.rtcp;
    ZetRtcpSessionSetLocalReceiver(rtcp, kReceiverSsrc);
    ZetRtcpSessionSetLocalMemberSdesItem(rtcp, kReceiverSsrc, ZET_RTCP_SDES_CNAME, ZetStringCStr(&connection->cname));
    ZetRtcpSessionSetLocalMemberSdesItem(rtcp, kReceiverSsrc, ZET_RTCP_SDES_NAME, ZetStringCStr(&connection->name));
    ZetStringClear(&connection->peerText);
    if (!ZetMediaConnectionGenerateKeys(&connection->localDescription))
        return ZET_FALSE;
    return ZetRtpSessionStart(&connection->rtpSession, &connection->localDescription);
}

// Clears the enabled flag before stopping the session. The peer text is cleared only after the log
// line has used it, so that a later start reads the address again.
void ZetMediaConnectionStop(ZetMediaConnection *connection) {
    connection->enabled = 0;
    ZetRtpSessionStop(&connection->rtpSession, nullptr);
    ZET_LOG_DEBUG(Category(), "%s connection to %s has been stopped", TypeName(connection), PeerText(connection));
    ZetStringClear(&connection->peerText);
}

void ZetMediaConnectionEnable(ZetMediaConnection *connection) {
    // The exchange returns the previous value, so only the call that really changes the flag
    // writes a log line; repeated calls are harmless. SendRtp does not read this flag.
    if (connection->enabled.exchange(1) == 0)
        ZET_LOG_DEBUG(Category(), "%s connection to %s has been enabled", TypeName(connection), PeerText(connection));
}

void ZetMediaConnectionDisable(ZetMediaConnection *connection) {
    if (connection->enabled.exchange(0) != 0)
        ZET_LOG_DEBUG(Category(), "%s connection to %s has been disabled", TypeName(connection), PeerText(connection));
}

// Refreshes the addresses on a copy of the components and sets the copy only if every lookup
// succeeded, so one failing component leaves the whole old list in place. In ICE mode the
// credentials are refreshed afterwards; if only that step fails, the result is false but the new
// addresses stay.
ZetBool ZetMediaConnectionUpdateLocalAddresses(ZetMediaConnection *connection) {
    ZetConnection *local = &connection->localDescription;
    ZetVector_ZetComponent fresh;
    if (ZetVector_ZetComponentConstructCopy(&fresh, &local->components) == nullptr)
        return ZET_FALSE;
    bool ok = true;
    for (ZetComponent *c = fresh.begin; ok && c != fresh.end; ++c) {
        // A component without any address is left that way; only addresses that were already there
        // are refreshed.
        if (ZetVector_ZetTransportAddressEmpty(&c->addresses))
            continue;
        ZetVector_ZetTransportAddress addresses;
        ZetVector_ZetTransportAddressConstructDefault(&addresses, connection->allocator);
        ok = FreshAddresses(connection, c, &addresses) && ZetComponentSetAddresses(c, &addresses);
        ZetVector_ZetTransportAddressDestruct(&addresses);
    }
    ok = ok && ZetConnectionSetComponents(local, &fresh);
    ZetVector_ZetComponentDestruct(&fresh);
    if (ok && connection->rtpSession.iceMode)
        ok = ZetMediaConnectionUpdateLocalIceCredentials(connection);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// Copies the ICE user name fragment, password and lite flag from the media stream into the local
// description. Without ICE mode it returns false, which is why UpdateLocalAddresses checks the
// mode before calling.
ZetBool ZetMediaConnectionUpdateLocalIceCredentials(ZetMediaConnection *connection) {
    ZetConnection *local = &connection->localDescription;
    const char *fragment = nullptr;
    const char *password = nullptr;
    ZetBool lite = ZET_FALSE;
    if (!connection->rtpSession.iceMode ||
        !ZetIceMediaStreamGetLocalIceState(connection->rtpSession.ice, &fragment, &password, &lite) ||
        ZetStringAssignCStr(&local->username, fragment != nullptr ? fragment : "") == nullptr ||
        ZetStringAssignCStr(&local->password, password != nullptr ? password : "") == nullptr)
        return ZET_FALSE;
    // The presence flags and the lite flag are touched only after both strings were stored, so a
    // description that had no credentials never claims to have them after a failure.
    local->usernamePresent = ZET_TRUE;
    local->passwordPresent = ZET_TRUE;
    local->lite = lite;
    return ZET_TRUE;
}

// Applies a remote description in a fixed order: ICE credentials, extension IDs, destinations, the
// stored copy, and last the optional renumbering, which reads that stored copy. The steps are not
// undone as a unit: a failure late in the sequence leaves the earlier ones in force.
ZetBool ZetMediaConnectionSetRemote(ZetMediaConnection *connection, const ZetConnection *remote, ZetBool renumber) {
    ZetRtpSession *session = &connection->rtpSession;
    ZetStringClear(&connection->peerText);
    if (session->iceMode &&
        !ZetRtpSessionSetRemoteIceCredentials(session,
                                              remote->usernamePresent ? ZetStringCStr(&remote->username) : nullptr,
                                              remote->passwordPresent ? ZetStringCStr(&remote->password) : nullptr,
                                              remote->lite))
        return ZET_FALSE;
    const ZetComponent *rtp = ZetConnectionFindComponent(remote, ZET_COMPONENT_TYPE_RTP);
    const ZetComponent *rtcp = ZetConnectionFindComponent(remote, ZET_COMPONENT_TYPE_RTCP);
    // Both components are needed here, unlike in Construct. This check comes after the ICE
    // credentials were handed over but before the connected flag is touched.
    if (rtp == nullptr || rtcp == nullptr)
        return ZET_FALSE;
    // The flag is down while the destinations change. The old value is kept so that a refused
    // change can put it back.
    const uint8_t wasConnected = connection->connected.exchange(0);
    // Extension IDs are taken only from a peer that uses the AVPF profile and sent a list of
    // extensions. An entry with an ID outside the permitted range is passed over, and the rest of
    // the list is still read.
    if (remote->profile == ZET_CONNECTION_PROFILE_AVPF && remote->extHeadersPresent) {
        for (const ZetRtpExtensionHeader *h = remote->extHeaders.begin; h != remote->extHeaders.end; ++h) {
            if (!ValidId(h->id))
                continue;
            switch (ExtensionOf(&h->uri)) {
            case Extension::kTfrc: connection->tfrcId = (uint8_t)h->id; break;
            case Extension::kSessionSeq: connection->sessionSeqId = (uint8_t)h->id; break;
            case Extension::kEnergy: connection->energyId = (uint8_t)h->id; break;
            case Extension::kNone: break;
            }
        }
    }
    ZetBool transportConnected = ZET_FALSE;
    if (!ZetRtpSessionSetDestinations(session, &rtp->addresses, &rtcp->addresses, remote, &transportConnected)) {
        connection->connected = wasConnected;
        return ZET_FALSE;
    }
    // Success does not imply a connected transport. If the session reports that it is not
    // connected yet, the flag stays 0 and the receive buffer is left alone.
    if (transportConnected) {
        connection->connected = 1;
        RaiseReceiveBuffer(connection);
    }
    if (connection->remoteDescription == nullptr) {
        void *block = ZetAllocatorAllocate(connection->allocator, sizeof(ZetConnection));
        if (block == nullptr)
            return ZET_FALSE;
        auto *copy = static_cast<ZetConnection *>(block);
        if (ZetConnectionConstructCopy(copy, remote) == nullptr) {
            ZetAllocatorDeallocate(connection->allocator, block, sizeof(ZetConnection));
            return ZET_FALSE;
        }
        // The pointer is stored only after the copy was fully constructed, because Destruct and
        // the renumbering treat any non-null pointer as a complete description. On failure the raw
        // block has already been freed.
        connection->remoteDescription = copy;
    } else if (ZetConnectionAssign(connection->remoteDescription, remote) == nullptr) {
        return ZET_FALSE;
    }
    if (renumber)
        return ZetMediaConnectionRenumberPayloadTypes(connection);
    return ZET_TRUE;
}

// Changes only where packets go. In contrast to SetRemote it passes no description to the session
// and leaves the ICE credentials, extension IDs, payload types and stored remote description as
// they are. The connected flag is never lowered here, only raised.
ZetBool ZetMediaConnectionSetDestinations(ZetMediaConnection *connection,
                                          const ZetVector_ZetTransportAddress *rtpAddresses,
                                          const ZetVector_ZetTransportAddress *rtcpAddresses) {
    ZetStringClear(&connection->peerText);
    ZetBool transportConnected = ZET_FALSE;
    if (!ZetRtpSessionSetDestinations(&connection->rtpSession, rtpAddresses, rtcpAddresses, nullptr,
                                      &transportConnected))
        return ZET_FALSE;
    if (transportConnected) {
        RaiseReceiveBuffer(connection);
        connection->connected = 1;
    }
    return ZET_TRUE;
}

// Renumbering follows at once, because the new formats may carry the 255 mark or numbers that do
// not match those of a remote description already stored. If only the renumbering fails, the new
// formats remain set with the numbers they came with.
ZetBool ZetMediaConnectionSetPayloadFormats(ZetMediaConnection *connection, const ZetVector_ZetMedia *formats) {
    return ZetConnectionSetReceiveMedia(&connection->localDescription, formats) &&
                   ZetMediaConnectionRenumberPayloadTypes(connection)
               ? ZET_TRUE
               : ZET_FALSE;
}

// Gives local receive formats their payload types: the peer's number where the peer has the same
// format, else the static number, else the lowest dynamic number not marked as used. Without
// remote formats, only entries marked 255 are numbered and the others keep what they have. The
// work is done on a copy, because the untouched list is needed as the `before` side when
// references are rewritten.
ZetBool ZetMediaConnectionRenumberPayloadTypes(ZetMediaConnection *connection) {
    ZetConnection *local = &connection->localDescription;
    if (!local->receiveMediaPresent || ZetVector_ZetMediaEmpty(&local->receiveMedia))
        return ZET_TRUE;
    ZetVector_ZetMedia formats;
    if (ZetVector_ZetMediaConstructCopy(&formats, &local->receiveMedia) == nullptr)
        return ZET_FALSE;
    uint32_t used = 0; // bit n: 96 + n was taken in this pass
    bool renumbered = false;
    const ZetConnection *remote = connection->remoteDescription;
    if (remote != nullptr && remote->receiveMediaPresent && !ZetVector_ZetMediaEmpty(&remote->receiveMedia)) {
        renumbered = true;
        for (ZetMedia *format = formats.begin; format != formats.end; ++format) {
            // Once remote formats are known every local number is dropped first, so the peer's
            // numbering wins over an earlier local choice. The first remote entry with the same
            // format supplies the number.
            format->payloadType = kUnnumbered;
            for (const ZetMedia *r = remote->receiveMedia.begin; r != remote->receiveMedia.end; ++r) {
                if (ZetMediaIsSameFormat(format, r)) {
                    format->payloadType = r->payloadType;
                    if (r->payloadType >= kFirstDynamic && r->payloadType < kFirstDynamic + kDynamicCount)
                        used |= 1u << (r->payloadType - kFirstDynamic);
                    break;
                }
            }
        }
    }
    for (ZetMedia *format = formats.begin; format != formats.end; ++format) {
        if (format->payloadType != kUnnumbered)
            continue;
        renumbered = true;
        const int32_t known = ZetRtpGetStaticPayloadType(ZetStringCStr(&format->name), format->clockRate, 1);
        // Zero is a valid static payload type (PCMU at 8000 Hz has it), so only a negative result
        // means that there is none.
        if (known >= 0) {
            format->payloadType = (uint32_t)known;
            continue;
        }
        format->payloadType = UINT32_MAX; // all 32 dynamic numbers taken
        for (uint32_t n = 0; n < kDynamicCount; ++n) {
            if ((used & (1u << n)) == 0) {
                used |= 1u << n;
                format->payloadType = kFirstDynamic + n;
                break;
            }
        }
    }
    bool ok = true;
    if (renumbered)
        ok = RewriteReferences(&local->receiveMedia, &formats) && ZetConnectionSetReceiveMedia(local, &formats);
    ZetVector_ZetMediaDestruct(&formats);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// Appends our extension offers, each in direction sendrecv, to a vector the caller has
// constructed. On failure the offers added so far stay in it, and the caller destructs the vector
// either way.
ZetBool ZetMediaConnectionBuildExtensionHeaderOffers(ZetVector_ZetRtpExtensionHeader *offers, ZetMediaType mediaType,
                                                     ZetAllocator *allocator) {
    struct Offer {
        const char *uri;
        uint32_t id;
    };
    const Offer all[] = {
        {ZetTfrcExtensionGetUri(), ZET_MEDIA_CONNECTION_TFRC_OFFER_ID},
        {ZetSessionSeqExtensionGetUri(), ZET_MEDIA_CONNECTION_SESSION_SEQ_OFFER_ID},
        {ZetEnergyExtensionGetUri(), ZET_MEDIA_CONNECTION_ENERGY_OFFER_ID},
    };
    // The energy extension is for audio only. It must stay last in the table, because other media
    // types simply take the first two entries.
    const size_t count = mediaType == ZET_MEDIA_TYPE_AUDIO ? 3 : 2;
    for (size_t i = 0; i < count; ++i) {
        ZetRtpExtensionHeader offer;
        if (ZetRtpExtensionHeaderConstruct(&offer, all[i].uri, all[i].id, allocator) == nullptr)
            return ZET_FALSE;
        const bool ok = ZetRtpExtensionHeaderSetDirection(&offer, ZET_RTP_EXTENSION_DIRECTION_SENDRECV) &&
                        ZetVector_ZetRtpExtensionHeaderPushBack(offers, &offer);
        ZetRtpExtensionHeaderDestruct(&offer);
        if (!ok)
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetMediaConnectionAddExtensionHeaderCapabilities(ZetConnection *description, ZetAllocator *allocator) {
    // A description that does not allow extension headers is a normal case: it stays unchanged and
    // the call succeeds.
    if (!description->extHeadersAllowed)
        return ZET_TRUE;
    ZetVector_ZetRtpExtensionHeader offers;
    ZetVector_ZetRtpExtensionHeaderConstructDefault(&offers, allocator);
    const bool ok = ZetMediaConnectionBuildExtensionHeaderOffers(&offers, description->mediaType, allocator) &&
                    ZetConnectionSetExtHeaders(description, &offers);
    ZetVector_ZetRtpExtensionHeaderDestruct(&offers);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// Forms the answer from the peer's list: `list` starts as a copy of the remote entries and is
// negotiated in place against our own offers. If the peer sent no list it starts empty. The offers
// follow the remote media type, so energy takes part only when the peer describes audio.
ZetBool ZetMediaConnectionNegotiateExtensionHeaders(ZetConnection *description, const ZetConnection *remote) {
    ZetAllocator *allocator = description->allocator;
    ZetVector_ZetRtpExtensionHeader offers, list;
    ZetVector_ZetRtpExtensionHeaderConstructDefault(&offers, allocator);
    ZetVector_ZetRtpExtensionHeaderConstructDefault(&list, allocator);
    bool ok = ZetMediaConnectionBuildExtensionHeaderOffers(&offers, remote->mediaType, allocator) &&
              (!remote->extHeadersPresent || ZetVector_ZetRtpExtensionHeaderAssign(&list, &remote->extHeaders));
    if (ok) {
        ZetVector_ZetRtpExtensionHeaderNegotiate(&list, &offers);
        ok = ZetConnectionSetExtHeaders(description, &list);
    }
    ZetVector_ZetRtpExtensionHeaderDestruct(&offers);
    ZetVector_ZetRtpExtensionHeaderDestruct(&list);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// Fills in the feedback we offer, on two levels: the application messages for the whole
// description, and for video also nack and ccm fir on each H.264 format. Profiles other than AVPF
// are left unchanged with success, since these feedback messages belong to AVPF.
ZetBool ZetMediaConnectionAddFeedbackCapabilities(ZetConnection *description, ZetAllocator *allocator) {
    if (description->profile != ZET_CONNECTION_PROFILE_AVPF)
        return ZET_TRUE;
    ZetVector_ZetProperty app;
    ZetVector_ZetPropertyConstructDefault(&app, allocator);
    ZetProperty property;
    // Both application messages carry an "app" attribute with the current domain. It is read at
    // this moment, so a domain set later affects only descriptions filled after that.
    bool ok = ZetPropertyConstruct(&property, "app", ZetMediaConnectionGetAppFeedbackDomain(), allocator) != nullptr;
    if (ok) {
        ok = ZetVector_ZetPropertyPushBack(&app, &property);
        ZetPropertyDestruct(&property);
    }
    ZetVector_ZetFeedbackMessage messages;
    ok = ok && NamedMessages(&messages, {"abafb", "albr"}, &app, allocator) &&
         ZetConnectionSetFeedbackMessages(description, &messages);
    ZetVector_ZetFeedbackMessageDestruct(&messages);
    ZetVector_ZetPropertyDestruct(&app);
    if (ok && description->mediaType == ZET_MEDIA_TYPE_VIDEO) {
        ZetVector_ZetFeedbackMessage perFormat;
        ok = NamedMessages(&perFormat, {"nack", "ccm fir"}, nullptr, allocator);
        for (ZetMedia *m = description->receiveMedia.begin; ok && m != description->receiveMedia.end; ++m)
            if (IsH264Name(&m->name))
                ok = ZetVector_ZetFeedbackMessageAssign(&m->feedbackMessages, &perFormat) != nullptr;
        ZetVector_ZetFeedbackMessageDestruct(&perFormat);
    }
    return ok ? ZET_TRUE : ZET_FALSE;
}

// Works out the feedback both sides support, per format and for the whole description. In each
// case the peer's messages are copied first and then negotiated in place against what we support.
ZetBool ZetMediaConnectionNegotiateFeedback(ZetConnection *description, const ZetConnection *remote) {
    ZetAllocator *allocator = description->allocator;
    ZetVector_ZetFeedbackMessage h264, none, application, list;
    bool ok = NamedMessages(&h264, {"nack", "ccm fir"}, nullptr, allocator) &&
              NamedMessages(&none, {}, nullptr, allocator) &&
              NamedMessages(&application, {"abafb", "albr"}, nullptr, allocator);
    if (ok && remote->receiveMediaPresent) {
        for (const ZetMedia *r = remote->receiveMedia.begin; ok && r != remote->receiveMedia.end; ++r) {
            // There is no break after a match, so each remote entry is tried on every local
            // format. If two remote entries match the same local format, the later one decides its
            // feedback list.
            for (ZetMedia *m = description->receiveMedia.begin; ok && m != description->receiveMedia.end; ++m) {
                if (!ZetMediaIsSameFormat(m, r))
                    continue;
                ok = ZetVector_ZetFeedbackMessageAssign(&m->feedbackMessages, &r->feedbackMessages) != nullptr;
                // A format that is not H.264 is negotiated against an empty list, because nack and
                // ccm fir are supported for H.264 only. Local formats without a counterpart at the
                // peer are not visited and keep their list.
                if (ok)
                    ZetVector_ZetFeedbackMessageNegotiate(&m->feedbackMessages, IsH264Name(&m->name) ? &h264 : &none);
            }
        }
    }
    ZetVector_ZetFeedbackMessageConstructDefault(&list, allocator);
    // If the peer does not use AVPF or sent no messages, the list stays empty. It is set on the
    // description all the same, which replaces any offers that were there.
    if (ok && remote->profile == ZET_CONNECTION_PROFILE_AVPF && remote->feedbackMessagesPresent) {
        ok = ZetVector_ZetFeedbackMessageAssign(&list, &remote->feedbackMessages) != nullptr;
        if (ok)
            ZetVector_ZetFeedbackMessageNegotiate(&list, &application);
    }
    ok = ok && ZetConnectionSetFeedbackMessages(description, &list);
    for (ZetVector_ZetFeedbackMessage *v : {&h264, &none, &application, &list})
        ZetVector_ZetFeedbackMessageDestruct(v);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// The peer's order decides: the first of the two known names in its list wins. With "albr" before
// "abafb" the answer is ALBR. A null description, a missing list or a list with neither name gives
// ABA.
uint32_t ZetMediaConnectionGetAppFeedbackKind(const ZetConnection *remote) {
    if (remote != nullptr && remote->feedbackMessagesPresent) {
        for (const ZetFeedbackMessage *m = remote->feedbackMessages.begin; m != remote->feedbackMessages.end; ++m) {
            if (ZetStringEqualCStr(&m->name, "abafb"))
                return ZET_MEDIA_CONNECTION_APP_FEEDBACK_ABA;
            if (ZetStringEqualCStr(&m->name, "albr"))
                return ZET_MEDIA_CONNECTION_APP_FEEDBACK_ALBR;
        }
    }
    return ZET_MEDIA_CONNECTION_APP_FEEDBACK_ABA;
}

// Needs nothing but the local description, so Construct can call it before the RTP session exists.
uint32_t ZetMediaConnectionGetRtcpProfile(const ZetMediaConnection *connection) {
    return connection->localDescription.profile == ZET_CONNECTION_PROFILE_AVPF ? ZET_RTCP_PROFILE_AVPF
                                                                                : ZET_RTCP_PROFILE_AVP;
}

// Adds the same elements as SendRtp but with zero values. It needs no ZetAba and therefore uses up
// no session sequence number. An element is added whenever its ID is known, and the result goes
// straight into the caller's header instead of a copy.
ZetBool ZetMediaConnectionAddDummyExtensionHeaders(ZetMediaConnection *connection, ZetRtpHeader *header,
                                                   const ZetDataBuffer *extension) {
    ZetDataBuffer block;
    if (!StartBlock(&block, extension, connection->allocator)) {
        ZET_LOG_ERROR(Category(), "Unable to construct local RTP extension header");
        return ZET_FALSE;
    }
    const uint32_t tfrcId = connection->tfrcId;
    const uint32_t sessionSeqId = connection->sessionSeqId;
    const bool ok = (tfrcId == ZET_MEDIA_CONNECTION_NO_EXTENSION_ID || AddTfrc(&block, tfrcId, 0, 0)) &&
                    (sessionSeqId == ZET_MEDIA_CONNECTION_NO_EXTENSION_ID || AddSessionSeq(&block, sessionSeqId, 0)) &&
                    FinishBlock(header, &block);
    ZetDataBufferDestruct(&block);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// Sends one packet and returns its size in bytes including the IP and UDP headers, or 0 if it was
// not sent. The extension elements go into a copy, so the caller's header stays as it was. The
// order matters: build the header, bring the FEC packets in line with it, then send.
uint32_t ZetMediaConnectionSendRtp(ZetMediaConnection *connection, const ZetRtpHeader *header,
                                   const ZetDataBuffer *extension, const ZetDataBuffer *payload, ZetTime sampleTime,
                                   int32_t precedence, ZetAba *aba, const ZetList_ZetSharedPtr *fecPackets) {
    // Counted before anything can fail, so the counter holds attempts, including packets that were
    // never sent. Relaxed order is enough because no other data depends on the counter.
    connection->stats.sentPackets.fetch_add(1, std::memory_order_relaxed);
    ZetRtpHeader copy;
    if (ZetRtpHeaderConstructCopy(&copy, header) == nullptr) {
        ZET_LOG_ERROR(Category(), "Unable to construct local copy of RTP header");
        return 0;
    }
    ZetDataBuffer block;
    if (!StartBlock(&block, extension, connection->allocator)) {
        ZET_LOG_ERROR(Category(), "Unable to construct local RTP extension header");
        ZetRtpHeaderDestruct(&copy);
        return 0;
    }
    auto build = [&]() -> bool {
        // The ID is read once into a local. A change made by SetRemote on another thread therefore
        // cannot fall between the test and the write. Without a ZetAba neither element is added,
        // even if the IDs are known.
        const uint32_t tfrcId = connection->tfrcId;
        if (tfrcId != ZET_MEDIA_CONNECTION_NO_EXTENSION_ID && aba != nullptr) {
            const uint32_t roundTripTime = ZetAbaGetRtt(aba);
            if (roundTripTime > kMax24) {
                ZET_LOG_ERROR(Category(), "Unable to construct TFRC extension header");
                return false;
            }
            // Nanoseconds become microseconds, cut to the low 32 bits, so the value wraps about
            // every 71.6 minutes. At 5,000 s the count is 5,000,000,000 and 705,032,704 is sent.
            // Readers may only use differences between such times.
            const auto sendTime = (uint32_t)(uint64_t)(ZetTimeGetCurrentMonotonicTime() / 1000);
            if (!AddTfrc(&block, tfrcId, roundTripTime, sendTime))
                return false;
        }
        const uint32_t sessionSeqId = connection->sessionSeqId;
        if (sessionSeqId != ZET_MEDIA_CONNECTION_NO_EXTENSION_ID && aba != nullptr) {
            // This call takes a number from the ZetAba, so it is made only when the element will
            // really be written. The receiver counts gaps in these numbers as losses, so a number
            // drawn for a packet that is not sent looks like a lost packet.
            const uint32_t value = ZetAbaNextSessionSequenceNumber(aba);
            if (value > kMax24) {
                ZET_LOG_ERROR(Category(), "Unable to construct session sequence extension header");
                return false;
            }
            if (!AddSessionSeq(&block, sessionSeqId, value))
                return false;
        }
        return FinishBlock(&copy, &block);
    };
    uint32_t result = 0;
    if (build()) {
        // A failure to set the precedence is logged only; the packet still goes out.
        if (!ZetRtpSessionSetRtpPrecedence(&connection->rtpSession, precedence))
            ZET_LOG_ERROR(Category(), "Unable to set RTP precedence");
        // The FEC packets refer to the media header as the caller built it, but the packet leaves
        // with the extended copy. Each one is therefore told to replace the old header by the new
        // one, which is possible only after build() has finished the copy. An empty entry or a
        // failed update gives a warning and does not stop the media packet.
        if (fecPackets != nullptr) {
            for (auto *node = ZetList_ZetSharedPtrBegin(fecPackets); node != ZetList_ZetSharedPtrEnd(fecPackets);
                 node = node->next) {
                auto *fec = static_cast<ZetUlpFecPacket *>(ZetSharedPtrGet(&node->value));
                if (fec == nullptr || !ZetUlpFecPacketUpdateMediaHeader(fec, header, &copy))
                    ZET_LOG_WARNING(Category(), "Unable to update media header for FEC packet");
            }
        }
        if (ZetRtpSessionSendRtp(&connection->rtpSession, &copy, payload->data, payload->length, sampleTime)) {
            // The size is taken from the copy, so the extension elements are included. The tracker
            // counts bits, hence the factor of 8, and sees only packets that the session accepted.
            result = (uint32_t)(ZetRtpHeaderGetSize(&copy) + payload->length + ZET_MEDIA_CONNECTION_IP_UDP_BYTES);
            ZetRateTrackerUpdate(&connection->sentBitsTracker, result * 8, ZetTimeGetCurrentMonotonicTime());
        }
    }
    ZetDataBufferDestruct(&block);
    ZetRtpHeaderDestruct(&copy);
    return result;
}

// Uses the same sum as SendRtp, but on the header it is given. Extension elements count only if
// they are already in that header, for example after AddDummyExtensionHeaders.
uint32_t ZetMediaConnectionGetPacketSize(const ZetMediaConnection *, const ZetDataBuffer *payload,
                                         const ZetRtpHeader *header) {
    return (uint32_t)(ZetRtpHeaderGetSize(header) + payload->length + ZET_MEDIA_CONNECTION_IP_UDP_BYTES);
}

void ZetMediaConnectionIncrementReceived(ZetMediaConnection *connection) {
    connection->stats.receivedPackets.fetch_add(1, std::memory_order_relaxed);
}

// Bundles the arguments of a later send into one allocated object, which must be released with
// ZetMediaConnectionPacketDestruct. The optional parts each have a presence flag that tells the
// destructor what was constructed. The connection is kept as a plain pointer that the packet does
// not own.
ZetMediaConnectionPacket *ZetMediaConnectionPacketConstruct(
    ZetMediaConnection *connection, uint32_t sourceType, const ZetRtpHeader *header, const ZetDataBuffer *extension,
    const ZetDataBuffer *payload, const ZetDataBuffer *fecMediaBuffer, const ZetVector_ZetInt *values, uint32_t ssrc,
    ZetTime sampleTime, uint32_t precedence, uint8_t intra, uint8_t secondFlag, const ZetList_ZetSharedPtr *fecPackets,
    uint16_t realSequenceNumber, ZetAllocator *allocator) {
    void *block = ZetAllocatorAllocate(allocator, sizeof(ZetMediaConnectionPacket));
    if (block == nullptr)
        return nullptr;
    // The braces zero the members, so every presence flag starts as false. That is what makes it
    // possible to call the destructor on a packet that is only partly filled.
    auto *packet = new (block) ZetMediaConnectionPacket{};
    packet->allocator = allocator;
    // When the header copy fails the block is given back directly. The packet's destructor cannot
    // be used yet, because it would destruct a header and a payload that were never constructed.
    if (ZetRtpHeaderConstructCopy(&packet->header, header) == nullptr) {
        ZetAllocatorDeallocate(allocator, block, sizeof(ZetMediaConnectionPacket));
        return nullptr;
    }
    packet->connection = connection;
    packet->sourceType = sourceType;
    ZetDataBufferConstructCopy(&packet->payload, payload);
    packet->extensionPresent = extension != nullptr;
    if (extension != nullptr)
        ZetDataBufferConstructCopy(&packet->extension, extension);
    packet->fecMediaBufferPresent = fecMediaBuffer != nullptr;
    if (fecMediaBuffer != nullptr)
        ZetDataBufferConstructCopy(&packet->fecMediaBuffer, fecMediaBuffer);
    packet->realSequenceNumber = realSequenceNumber;
    packet->sampleTime = sampleTime;
    packet->precedence = precedence;
    packet->ssrc = ssrc;
    packet->intra = intra;
    packet->secondFlag = secondFlag;
    bool ok = true;
    if (values != nullptr) {
        ok = ZetVector_ZetIntConstructCopy(&packet->values, values) != nullptr;
        // The flag takes the result of the copy, so after a failure the destructor below does not
        // touch a vector that was never constructed. The FEC list follows the same pattern and is
        // skipped once the values have failed.
        packet->valuesPresent = ok;
    }
    if (ok && fecPackets != nullptr) {
        ok = ZetList_ZetSharedPtrConstructCopy(&packet->fecPackets, fecPackets) != nullptr;
        packet->fecPacketsPresent = ok;
    }
    if (!ok) {
        ZetMediaConnectionPacketDestruct(packet);
        return nullptr;
    }
    return packet;
}

void ZetMediaConnectionPacketDestruct(ZetMediaConnectionPacket *packet) {
    ZetRtpHeaderDestruct(&packet->header);
    ZetDataBufferDestruct(&packet->payload);
    if (packet->extensionPresent)
        ZetDataBufferDestruct(&packet->extension);
    if (packet->fecMediaBufferPresent)
        ZetDataBufferDestruct(&packet->fecMediaBuffer);
    if (packet->valuesPresent)
        ZetVector_ZetIntDestruct(&packet->values);
    if (packet->fecPacketsPresent)
        ZetList_ZetSharedPtrDestruct(&packet->fecPackets);
    // The allocator must be read out first: it is a member of the packet, and the packet no longer
    // exists after the destructor call on the next line.
    ZetAllocator *allocator = packet->allocator;
    packet->~ZetMediaConnectionPacket();
    ZetAllocatorDeallocate(allocator, packet, sizeof(ZetMediaConnectionPacket));
}

// Asks the source for a full intra frame (FIR, RFC 5104). While the RTCP session reports a request
// for this SSRC as pending, another call sends nothing and still returns true, so callers may
// repeat it freely.
ZetBool ZetMediaConnectionSendFir(ZetMediaConnection *connection, uint32_t ssrc) {
    ZetRtcpSession *rtcp = &connection->rtpSession.rtcp;
    if (ZetRtcpSessionIsFirPending(rtcp, ssrc)) {
        ZET_LOG_DEBUG(Category(), "mc=%p: Already sending FIR for source %lu", (void *)connection, (unsigned long)ssrc);
        return ZET_TRUE;
    }
    ZET_LOG_DEBUG(Category(), "mc=%p: Sending FIR for source %lu", (void *)connection, (unsigned long)ssrc);
    if (!ZetRtcpSessionSendFir(rtcp, ssrc)) {
        ZET_LOG_ERROR(Category(), "mc=%p: Sending FIR for source %lu failed", (void *)connection, (unsigned long)ssrc);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetMediaConnectionClearFir(ZetMediaConnection *connection, uint32_t ssrc) {
    if (!ZetRtcpSessionClearFir(&connection->rtpSession.rtcp, ssrc)) {
        ZET_LOG_ERROR(Category(), "mc=%p: Clearing FIR for source %lu failed", (void *)connection,
                      (unsigned long)ssrc);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetMediaConnectionIsFirPending(ZetMediaConnection *connection, uint32_t ssrc) {
    return ZetRtcpSessionIsFirPending(&connection->rtpSession.rtcp, ssrc);
}

// This and the NACK calls below pass straight to the RTCP session, which holds the state for each
// SSRC. The sequence numbers here are the 16-bit ones of the RTP header, not the session sequence
// numbers that SendRtp writes into the extension.
ZetBool ZetMediaConnectionSetNackWindow(ZetMediaConnection *connection, uint32_t ssrc, uint32_t windowSize) {
    return ZetRtcpSessionSetNackWindow(&connection->rtpSession.rtcp, ssrc, windowSize);
}

ZetBool ZetMediaConnectionSendNack(ZetMediaConnection *connection, uint32_t ssrc, uint16_t seq) {
    return ZetRtcpSessionSendNack(&connection->rtpSession.rtcp, ssrc, seq);
}

ZetBool ZetMediaConnectionIsNackPending(ZetMediaConnection *connection, uint32_t ssrc, uint16_t seq) {
    return ZetRtcpSessionIsNackPending(&connection->rtpSession.rtcp, ssrc, seq);
}

ZetBool ZetMediaConnectionClearNack(ZetMediaConnection *connection, uint32_t ssrc, uint16_t seq) {
    return ZetRtcpSessionClearNack(&connection->rtpSession.rtcp, ssrc, seq);
}

ZetBool ZetMediaConnectionClearNacks(ZetMediaConnection *connection, uint32_t ssrc, uint16_t first, uint16_t end) {
    return ZetRtcpSessionClearNacks(&connection->rtpSession.rtcp, ssrc, first, end);
}

ZetBool ZetMediaConnectionClearNacksBefore(ZetMediaConnection *connection, uint32_t ssrc, uint16_t seq) {
    return ZetRtcpSessionClearNacksBefore(&connection->rtpSession.rtcp, ssrc, seq);
}

uint32_t ZetMediaConnectionGetSourceNackCounter(ZetMediaConnection *connection, uint32_t ssrc) {
    return ZetRtcpSessionGetNackCounter(&connection->rtpSession.rtcp, ssrc);
}

uint32_t ZetMediaConnectionGetSourceLossFraction(ZetMediaConnection *connection, uint32_t ssrc) {
    return ZetRtcpSessionGetLossFraction(&connection->rtpSession.rtcp, ssrc);
}

ZetBool ZetMediaConnectionRemoveRemoteSource(ZetMediaConnection *connection, uint32_t ssrc) {
    return ZetRtcpSessionRemoveRemoteMember(&connection->rtpSession.rtcp, ssrc);
}

// The receiver SSRC set by Construct or Start is kept if it is the only local member, so that RTCP
// still has an identity to report under. That case returns true although nothing is removed and
// the reason goes unused. With two members the same SSRC would be removed.
ZetBool ZetMediaConnectionRemoveLocalSource(ZetMediaConnection *connection, uint32_t ssrc, const char *byeReason) {
    ZetRtcpSession *rtcp = &connection->rtpSession.rtcp;
    uint32_t receiver = 0;
    if (ZetRtcpSessionGetLocalReceiver(rtcp, &receiver) && receiver == ssrc &&
        ZetRtcpSessionGetLocalMemberCount(rtcp) == 1)
        return ZET_TRUE;
    return ZetRtcpSessionRemoveLocalMember(rtcp, ssrc, byeReason);
}
