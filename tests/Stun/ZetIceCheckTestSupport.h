// A hand-driven ICE peer for the check tests: a STUN endpoint on its own
// loopback UDP socket that sends Binding Requests built attribute by attribute
// to an agent's candidate, records every answer and every request the agent
// sends it, and answers those requests (or stays silent) as the test says.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Stun/ZetIceChecksInternal.h"
#include "ZetIceTestSupport.h"

// A STUN message as the peer saw it, copied out of the endpoint's callback.
struct IceSeenMessage {
    uint16_t messageClass = 0;
    uint16_t method = 0;
    // Raw bytes, which may include zeros, so use the size and do not treat it as C text. respond()
    // puts them back into its answer.
    std::string transactionId;
    // Stays 0 when the message carries no ERROR-CODE attribute.
    uint16_t errorCode = 0;
    std::string reason;
    // Set by XOR-MAPPED-ADDRESS and by MAPPED-ADDRESS alike, so a test cannot tell from it which
    // of the two arrived.
    bool hasMapped = false;
    ZetSocketAddress mapped{};
    std::vector<uint16_t> unknownAttributes;
    bool integrityValid = false; // keyed with the key the peer checks with
    std::string username;
    bool hasPriority = false;
    uint32_t priority = 0;
    bool useCandidate = false;
    uint16_t roleAttribute = 0; // ICE-CONTROLLING or ICE-CONTROLLED, 0 without
    uint64_t tieBreaker = 0;
    // Filled in for requests and indications; it stays zeroed in entries of `answers`.
    ZetSocketAddress source{};
};

// How the peer builds a request.
struct IceRequestPlan {
    uint16_t method = ZET_STUN_METHOD_BINDING;
    const char *username = nullptr; // null: "<agent ufrag>:<peer ufrag>"
    bool withUsername = true;
    // How many PRIORITY attributes to write: 0 leaves the attribute out, and 2 sends a duplicate
    // whose value is one higher, here 1845501695 and then 1845501696.
    int priorityCount = 1;
    uint32_t priority = 1845501695u;
    bool useCandidate = false;
    // Any value other than the two role attributes, such as 0, sends the request without a role.
    // The default fits an agent that is controlling, as IceAgentWithPeers makes it by default.
    uint16_t roleAttribute = ZET_STUN_ATTRIBUTE_ICE_CONTROLLED;
    uint64_t tieBreaker = 1;
    // Attribute types to append, each with the same four-byte value 1, 2, 3, 4; useful for types
    // the agent does not know.
    std::vector<uint16_t> extraAttributes;
    bool withIntegrity = true;
    const char *key = nullptr; // null: the agent's password
};

// Messages reach the static callbacks, which find the peer through the endpoint's userData and
// sort what arrives into the public vectors. Nothing arrives unless the network is pumped. The
// peer keeps a reference to the network, which must outlive it, and its own address is registered
// with the endpoint, so it must not move.
class IceRawPeer {
  public:
    IceRawPeer(IceTestNetwork &network, const char *fragment = "peer", const char *password = "peerpasswordpeerpasswd")
        : network_(network), fragment_(fragment), password_(password) {
        ZetTransportAddress local;
        network.loopback(&local, network.udp());
        socket_ = ZetTransportCreateSocket(network.udp(), &local);
        ZetTransportAddressDestruct(&local);
        // Leaves constructed_ false, so tests should check constructed() before they use the peer.
        if (socket_ == nullptr)
            return;
        constructed_ = ZetStunEndpointConstruct(&endpoint_, network.udp(), socket_, ZET_TRUE, nullptr, 0, OnMessage,
                                                nullptr, OnComplete, nullptr, nullptr, nullptr, network.timers(), this,
                                                network.allocator()) != nullptr;
        ZetTransportAddress bound;
        if (ZetTransportSocketGetLocalAddress(socket_, &bound)) {
            // The address is read back from the socket, so candidate() offers what the socket is
            // really bound to. It is copied out before the transport address is destructed.
            address_ = bound.socketAddress;
            ZetTransportAddressDestruct(&bound);
        }
    }
    // Tears down in reverse order of use: pending requests, then the connections opened here, then
    // the endpoint, and last the socket the endpoint was built on.
    ~IceRawPeer() {
        if (constructed_) {
            ZetStunEndpointStopAllRequests(&endpoint_);
            for (ZetStunConnection *c : connections_)
                ZetStunEndpointCloseConnection(&endpoint_, c);
            ZetStunEndpointDestruct(&endpoint_);
        }
        // Kept outside the check above, because the socket can exist even though constructing the
        // endpoint failed.
        if (socket_ != nullptr)
            ZetTransportDestroySocket(network_.udp(), socket_);
    }
    IceRawPeer(const IceRawPeer &) = delete;
    IceRawPeer &operator=(const IceRawPeer &) = delete;

    bool constructed() const { return constructed_; }
    const ZetSocketAddress &socketAddress() const { return address_; }
    const char *fragment() const { return fragment_.c_str(); }
    const char *password() const { return password_.c_str(); }

    // The peer as a signalled host candidate (caller destructs).
    void candidate(ZetTransportAddress *address, const char *foundation = "R1", uint32_t priority = 2130706431u) {
        ZetTransportAddressConstructFromSocketAddress(address, network_.udp(), &address_);
        ZetTransportAddressSetFoundation(address, foundation, network_.allocator());
        ZetTransportAddressSetPriority(address, priority);
        ZetTransportAddressSetCandidateType(address, ZET_TRANSPORT_ADDRESS_TYPE_HOST);
    }

    // The agent whose requests and answers this peer checks and signs for.
    void talkTo(ZetIceMultimediaSession *session) {
        // Both credentials are copied at this moment, so call this again if the session's
        // credentials change. Without any call they stay empty, and the default username would be
        // ":peer".
        agentFragment_ = ZetStringCStr(&session->usernameFragment);
        agentPassword_ = ZetStringCStr(&session->password);
    }

    // Builds a request from the plan and sends it to the agent's address; the answer lands in `answers`.
    bool send(const IceRequestPlan &plan, const ZetSocketAddress &to) {
        ZetAllocator *allocator = network_.allocator();
        ZetStunMessage request;
        if (ZetStunMessageConstruct(&request, plan.method, ZET_STUN_CLASS_REQUEST, allocator) == nullptr)
            return false;
        // One variable serves all attributes in turn, since Add destructs it after each use.
        ZetStunAttribute a;
        // The receiver's fragment comes first, as ICE requires: with the agent's fragment "abcd"
        // and the default peer this gives "abcd:peer".
        const std::string username = plan.username != nullptr ? plan.username : agentFragment_ + ":" + fragment_;
        if (plan.withUsername)
            Add(&request, ZetStunAttributeConstructGeneric_(&a, ZET_STUN_ATTRIBUTE_USERNAME, username.data(),
                                                            username.size(), allocator));
        for (int i = 0; i < plan.priorityCount; ++i)
            Add(&request, ZetStunAttributeConstructPriority(&a, plan.priority + uint32_t(i), allocator));
        // USE-CANDIDATE has no value; its presence alone nominates the pair.
        if (plan.useCandidate)
            Add(&request,
                ZetStunAttributeConstructGeneric_(&a, ZET_STUN_ATTRIBUTE_USE_CANDIDATE, nullptr, 0, allocator));
        if (plan.roleAttribute == ZET_STUN_ATTRIBUTE_ICE_CONTROLLING)
            Add(&request, ZetStunAttributeConstructIceControlling(&a, plan.tieBreaker, allocator));
        else if (plan.roleAttribute == ZET_STUN_ATTRIBUTE_ICE_CONTROLLED)
            Add(&request, ZetStunAttributeConstructIceControlled(&a, plan.tieBreaker, allocator));
        for (uint16_t type : plan.extraAttributes) {
            const uint8_t value[4] = {1, 2, 3, 4};
            Add(&request, ZetStunAttributeConstructGeneric_(&a, type, value, sizeof value, allocator));
        }
        // A request is keyed with the password of the side that receives it, hence the agent's. A
        // plan can set another key to provoke a refusal.
        const std::string key = plan.key != nullptr ? plan.key : agentPassword_;
        // Must follow all other attributes: the integrity hash covers what comes before it, and a
        // receiver ignores ordinary attributes placed after it.
        if (plan.withIntegrity)
            ZetStunMessageAddMessageIntegrity(&request, key.data(), key.size(), ZET_FALSE, allocator);
        // True says that the endpoint took the request, not that an answer came; use
        // awaitAnswers() for that.
        const bool sent = sendMessage(&request, to);
        ZetStunMessageDestruct(&request);
        return sent;
    }

    // Answers one of the agent's requests from this peer's socket: success with
    // the mapped address, or an error code (signed with the peer's password).
    bool respond(const IceSeenMessage &request, const ZetSocketAddress &to, const ZetSocketAddress &mapped,
                 uint16_t errorCode = 0) {
        ZetAllocator *allocator = network_.allocator();
        // The received message is not kept after the callback, so a request is rebuilt here to
        // carry the recorded transaction id, which the answer has to repeat for the agent to match
        // it.
        ZetStunMessage original;
        if (ZetStunMessageConstruct(&original, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_REQUEST, allocator) == nullptr)
            return false;
        // The new message already has a transaction id buffer, which is destructed before another
        // is constructed in its place.
        ZetDataBufferDestruct(&original.transactionId);
        ZetDataBufferConstruct(&original.transactionId, request.transactionId.data(), request.transactionId.size(),
                               allocator);
        ZetStunMessage response;
        ZetStunMessageConstructResponse(&response,
                                        errorCode != 0 ? ZET_STUN_CLASS_ERROR_RESPONSE : ZET_STUN_CLASS_SUCCESS_RESPONSE,
                                        &original, allocator);
        ZetStunAttribute a;
        // An error answer carries the code without a reason text and ignores `mapped`; code 0
        // selects the success answer.
        if (errorCode != 0)
            Add(&response, ZetStunAttributeConstructErrorCode(&a, errorCode, nullptr, 0, allocator));
        else
            Add(&response, ZetStunAttributeConstructXorMappedAddress(&a, &mapped, &original.transactionId, allocator));
        // A response is keyed with the password of the side that sends it, so this is the peer's
        // own password, unlike in send().
        ZetStunMessageAddMessageIntegrity(&response, password_.data(), password_.size(), ZET_FALSE, allocator);
        ZetTransportAddress remote;
        ZetTransportAddressConstructFromSocketAddress(&remote, network_.udp(), &to);
        int32_t status = 0;
        ZetStunConnection *connection = ZetStunEndpointOpenConnection(&endpoint_, &remote, nullptr, this, &status);
        ZetTransportAddressDestruct(&remote);
        bool sent = false;
        // Without a connection the result is false, but both messages are still destructed below.
        if (connection != nullptr) {
            connections_.push_back(connection);
            sent = ZetStunEndpointSendResponse(&endpoint_, &response, connection, ZET_FALSE) != 0;
        }
        ZetStunMessageDestruct(&response);
        ZetStunMessageDestruct(&original);
        return sent;
    }

    // Pumps until `count` answers arrived (virtual time stays below one retransmission).
    bool awaitAnswers(size_t count) {
        // The limit of 200 pumps turns a missing answer into false instead of an endless loop. The
        // count is the total since construction: after one answer has arrived, wait for the next
        // with 2.
        for (int i = 0; i < 200 && answers.size() < count; ++i)
            network_.pump();
        return answers.size() >= count;
    }
    bool awaitRequests(size_t count) {
        // Counts in total as awaitAnswers() does, and includes requests the peer left unanswered.
        for (int i = 0; i < 200 && requests.size() < count; ++i)
            network_.pump();
        return requests.size() >= count;
    }

    std::vector<IceSeenMessage> answers;     // responses to the peer's own requests
    std::vector<IceSeenMessage> requests;    // the agent's checks to the peer
    std::vector<IceSeenMessage> indications; // the agent's keepalives
    bool answerRequests = true;              // answer the agent's checks with success

  private:
    // Adds a freshly constructed attribute and destructs the local one, so the caller can reuse
    // its variable. A null attribute records a test failure and returns from here alone; the
    // caller carries on without that attribute.
    static void Add(ZetStunMessage *message, ZetStunAttribute *attribute) {
        ASSERT_NE(attribute, nullptr);
        ZetStunMessageAddAttribute(message, attribute);
        ZetStunAttributeDestruct(attribute);
    }

    bool sendMessage(ZetStunMessage *request, const ZetSocketAddress &to) {
        ZetTransportAddress remote;
        ZetTransportAddressConstructFromSocketAddress(&remote, network_.udp(), &to);
        int32_t status = 0;
        ZetStunConnection *connection = ZetStunEndpointOpenConnection(&endpoint_, &remote, nullptr, this, &status);
        ZetTransportAddressDestruct(&remote);
        if (connection == nullptr)
            return false;
        // Every call opens its own connection and records it, so that the destructor can close it.
        connections_.push_back(connection);
        // The `this` handed over with the request matters: OnMessage takes a non-null context as
        // the mark of an answer to one of the peer's own requests.
        return ZetStunEndpointSendRequest(&endpoint_, request, connection, nullptr, 0, this, &status) != 0;
    }

    // Flattens the message into plain values that outlive the callback. The key depends on the
    // direction, so the caller chooses it.
    static IceSeenMessage See(const ZetStunMessage *message, const ZetDataBuffer *packet, const std::string &key) {
        IceSeenMessage seen;
        seen.messageClass = ZetStunMessageGetClass(message);
        // The type field mixes class and method bits; the mask leaves the method, so a request and
        // its answer show the same one.
        seen.method = message->type & ZET_STUN_METHOD_MASK;
        seen.transactionId.assign(reinterpret_cast<const char *>(ZetDataBufferGetDataConst(&message->transactionId)),
                                  ZetDataBufferGetLength(&message->transactionId));
        // The check takes the raw packet as well as the parsed message. Its result is recorded and
        // nothing is rejected, so a test can also look at wrongly signed messages.
        seen.integrityValid =
            ZetStunMessageCheckMessageIntegrity(message, packet, key.data(), key.size()) != ZET_FALSE;
        // With repeated attributes the last one wins, so priorities 5 and 6 leave 6. Unknown
        // attribute types are collected instead of overwritten.
        for (const ZetStunAttribute *a = message->attributes.begin; a != message->attributes.end; ++a) {
            switch (a->type) {
            case ZET_STUN_ATTRIBUTE_ERROR_CODE:
                seen.errorCode = a->typed.error.code;
                seen.reason.assign(reinterpret_cast<const char *>(ZetDataBufferGetDataConst(&a->typed.error.reason)),
                                   ZetDataBufferGetLength(&a->typed.error.reason));
                break;
            case ZET_STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS:
            case ZET_STUN_ATTRIBUTE_MAPPED_ADDRESS:
                seen.hasMapped = true;
                seen.mapped = *ZetStunAttributeGetSocketAddress(a);
                break;
            case ZET_STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES:
                for (const ZetStunAttributeType *t = a->typed.unknownList.begin; t != a->typed.unknownList.end; ++t)
                    seen.unknownAttributes.push_back(*t);
                break;
            case ZET_STUN_ATTRIBUTE_USERNAME:
                seen.username.assign(reinterpret_cast<const char *>(ZetDataBufferGetDataConst(&a->value)),
                                     ZetDataBufferGetLength(&a->value));
                break;
            case ZET_STUN_ATTRIBUTE_PRIORITY:
                seen.hasPriority = true;
                seen.priority = a->typed.priority;
                break;
            case ZET_STUN_ATTRIBUTE_USE_CANDIDATE:
                seen.useCandidate = true;
                break;
            case ZET_STUN_ATTRIBUTE_ICE_CONTROLLED:
            case ZET_STUN_ATTRIBUTE_ICE_CONTROLLING:
                // Keeps the attribute type itself, so a test can tell which role the agent
                // claimed.
                seen.roleAttribute = a->type;
                seen.tieBreaker = a->typed.tieBreaker;
                break;
            default:
                break;
            }
        }
        return seen;
    }

    static void OnMessage(ZetStunEndpoint *ep, ZetStunMessage *message, const ZetDataBuffer *packet,
                          ZetStunConnection *connection, void *, void *context, const ZetSocketListenerPacketInfo *) {
        auto *self = static_cast<IceRawPeer *>(ep->userData);
        const uint16_t messageClass = ZetStunMessageGetClass(message);
        if (context != nullptr) {
            // The agent signs its answers with its own password, so talkTo() must have run before
            // they can verify.
            self->answers.push_back(See(message, packet, self->agentPassword_));
            return;
        }
        // Requests and indications are signed with the peer's own password.
        IceSeenMessage seen = See(message, packet, self->password_);
        ZetTransportAddress source;
        // If the remote address cannot be read, the source stays zeroed and the automatic answer
        // below reports that zeroed address.
        if (ZetTransportConnectionGetRemoteAddress(connection->connection, &source)) {
            seen.source = source.socketAddress;
            ZetTransportAddressDestruct(&source);
        }
        if (messageClass == ZET_STUN_CLASS_INDICATION) {
            self->indications.push_back(seen);
            return;
        }
        // Recorded before answerRequests is looked at, so a silent peer still lets awaitRequests()
        // succeed and the test can answer later through respond().
        self->requests.push_back(seen);
        if (!self->answerRequests)
            return;
        ZetAllocator *allocator = self->network_.allocator();
        ZetStunMessage response;
        ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_SUCCESS_RESPONSE, message, allocator);
        ZetStunAttribute mapped;
        // Reports the address the request came from, so the agent learns how the peer sees it. To
        // report another address, turn answerRequests off and use respond().
        Add(&response, ZetStunAttributeConstructXorMappedAddress(&mapped, &seen.source, &message->transactionId,
                                                                 allocator));
        ZetStunMessageAddMessageIntegrity(&response, self->password_.data(), self->password_.size(), ZET_FALSE,
                                          allocator);
        // Goes back over the connection the request arrived on, so nothing is added to
        // connections_.
        ZetStunEndpointSendResponse(ep, &response, connection, ZET_FALSE);
        ZetStunMessageDestruct(&response);
    }
    static void OnComplete(ZetStunEndpoint *ep, int32_t, void *) { ++static_cast<IceRawPeer *>(ep->userData)->lost; }

    IceTestNetwork &network_;
    std::string fragment_, password_;
    std::string agentFragment_, agentPassword_;
    ZetTransportSocket *socket_ = nullptr;
    ZetStunEndpoint endpoint_{};
    bool constructed_ = false;
    ZetSocketAddress address_{};
    // Connections opened by sendMessage() and respond(), closed in the destructor while the
    // endpoint still exists.
    std::vector<ZetStunConnection *> connections_;

  public:
    int lost = 0; // the peer's own requests that got no answer
};

// An agent with one gathered stream that talks to raw peers: the peers'
// credentials are its remote ICE state.
struct IceAgentWithPeers {
    IceTestNetwork &network;
    IceTestAgent agent;
    IceTestStream *stream = nullptr;

    IceAgentWithPeers(IceTestNetwork &n, uint32_t components = 1, bool controlling = true)
        : network(n), agent(n, controlling) {
        stream = agent.addStream(components);
        // Only gathering is guarded here. The other methods use `stream` unchecked, so a test
        // should make sure it is not null first.
        if (stream != nullptr)
            stream->startGathering();
    }
    // The remote ICE state of the peer; false when the stream refused it.
    bool knowPeer(IceRawPeer &peer) {
        // Credentials go both ways: the peer learns the agent's, and the agent's stream is given
        // the peer's. Each further peer needs its own talkTo() to sign requests and check answers.
        peer.talkTo(agent.session());
        return ZetIceMediaStreamSetRemoteIceState(&stream->stream, peer.fragment(), peer.password(), ZET_FALSE) != 0;
    }
    // Signals the peers as remote candidates of a component, with falling priorities.
    bool signal(uint32_t component, const std::vector<IceRawPeer *> &peers, const char *foundation = "R1") {
        ZetVector_ZetTransportAddress addresses;
        ZetVector_ZetTransportAddressConstructDefault(&addresses, network.allocator());
        // The first peer gets the highest priority: three peers get 2130706431, 2130705431 and
        // 2130704431. All of them share the one foundation passed in.
        uint32_t priority = 2130706431u;
        for (IceRawPeer *peer : peers) {
            ZetTransportAddress address;
            peer->candidate(&address, foundation, priority);
            priority -= 1000;
            ZetVector_ZetTransportAddressPushBack(&addresses, &address);
            ZetTransportAddressDestruct(&address);
        }
        const bool ok = ZetIceMediaStreamSetRemoteAddresses(&stream->stream, component, &addresses) != 0;
        ZetVector_ZetTransportAddressDestruct(&addresses);
        return ok;
    }
    // Checks component 1 against a peer that stays silent until the test answers;
    // true once the first check reached it.
    bool checkSilentPeer(IceRawPeer &peer) {
        // Set before checking starts, so that even the first check goes unanswered. The chain
        // below stops at the first step that fails, and its order matters: credentials,
        // candidates, checks, then the wait.
        peer.answerRequests = false;
        return knowPeer(peer) && signal(1, {&peer}) && stream->startChecking() && peer.awaitRequests(1);
    }
    // The socket address of the component's host candidate.
    ZetSocketAddress host(uint32_t component = 1) {
        ZetIceComponent *c = stream->component(component);
        for (ZetIceLocalCandidate *candidate : ZetIceItems(c->localCandidates)) {
            uint32_t type = 0;
            // `type` is compared only when the getter succeeded, so a candidate without a type is
            // passed over.
            if (ZetTransportAddressGetCandidateType(&candidate->address, &type) &&
                type == ZET_TRANSPORT_ADDRESS_TYPE_HOST)
                return candidate->address.socketAddress;
        }
        // A zeroed address means that the component has no host candidate, for instance because
        // gathering has not produced one yet.
        return ZetSocketAddress{};
    }
    ZetIceCandidatePair *pair(uint32_t component = 1, size_t index = 0) {
        ZetIceComponent *c = stream->component(component);
        // An index past the end gives null instead of reading beyond the list. The pair still
        // belongs to the component, so the caller must not free it.
        return index < ZetVector_ZetIceCandidatePairPtrSize(&c->checks) ? c->checks.begin[index] : nullptr;
    }
};
