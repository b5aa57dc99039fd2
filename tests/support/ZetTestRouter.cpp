#include "support/ZetTestRouter.h"

#include <algorithm>
#include <mutex>

#include "Cmcp/ZetCmcpRoster.h"
#include "Cmcp/ZetCmcpServerMember.h"
#include "Cmcp/ZetCmcpServerSubscriber.h"
#include "Os/ZetTimer.h"
#include "Signaling/Scip/ZetScipSession.h"
#include "Signaling/Scip/ZetScipSignaling.h"
#include "support/ZetTestWait.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetCsTlsTransport.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetTcpTransport.h"

struct ZetTestRouter::State {
    struct SessionListener {
        ZetScipSessionListener base;
        State *state;
    };
    struct MemberListener {
        ZetCmcpServerMemberListener base;
        State *state;
    };

    ZetAllocator *allocator;
    bool tls;
    ZetTestRouter *router = nullptr;
    SessionListener sessionListener{{&kSessionOperations}, this};
    MemberListener memberListener{{&kMemberTable}, this};
    ZetCmcpServerSubscriberListener subscriberListener{&kSubscriberTable};

    bool scipUp = false;
    bool tlsUp = false;
    bool loopUp = false;
    bool tcpUp = false;
    bool tlsTransportUp = false;
    bool stackUp = false;
    bool listening = false;
    ZetSocketTimerLoop loop{};
    ZetTcpTransport tcp{};
    ZetCsTlsTransport tlsTransport{};
    ZetScipSignalingStack stack{};
    uint16_t port = 0;

    mutable std::mutex lock; // everything below
    std::vector<std::string> journal;
    std::vector<Member> roster;
    std::vector<ZetScipSessionInterface *> sessions; // one reference each, kept until the router goes
    std::vector<ZetScipSessionInterface *> live;     // answered and not ended
    std::vector<ZetCmcpServerMemberHandle *> members; // one reference each, kept until the router goes
    std::vector<ZetCmcpServerMemberHandle *> joined;
    std::vector<ZetCmcpServerMemberHandle *> rostered; // got the roster in full: later changes go as changes

    void Note(std::string line) {
        std::lock_guard<std::mutex> hold(lock);
        journal.push_back(std::move(line));
    }
    ZetScipSignalingInterface *Interface() { return ZetScipSignalingStackGetSignalingInterface(&stack); }

    // The roster as the membership sends it.
    bool Entries(const std::vector<Member> &from, ZetVector_ZetCmcpRosterEntry *out) {
        for (const Member &m : from) {
            ZetUri uri;
            if (ZetUriConstructCStr(&uri, m.uri.c_str(), allocator) == nullptr)
                return false;
            ZetCmcpRosterEntry e;
            bool ok = ZetCmcpRosterEntryConstruct(&e, &uri, m.name.c_str(), allocator) != nullptr;
            ZetUriDestruct(&uri);
            if (!ok)
                return false;
            for (const Source &s : m.sources) {
                ZetSource source;
                ok = ok && ZetSourceConstruct(&source, s.type, s.id, allocator) != nullptr;
                if (!ok)
                    break;
                ok = ZetVector_ZetSourcePushBack(&e.sources, &source);
                ZetSourceDestruct(&source);
            }
            ok = ok && ZetVector_ZetCmcpRosterEntryPushBack(out, &e);
            ZetCmcpRosterEntryDestruct(&e);
            if (!ok)
                return false;
        }
        return true;
    }

    // ---- members meeting each other ----
    struct Attendee {
        ZetCmcpServerMemberHandle *member; // held in `members`
        Member entry;
    };
    std::vector<Attendee> attendees; // under the lock

    // The display name of the call whose peer is uri, or the URI itself.
    std::string NameOf(const std::string &uri) {
        std::vector<ZetScipSessionInterface *> calls;
        {
            std::lock_guard<std::mutex> hold(lock);
            calls = live;
        }
        std::string name = uri;
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        for (ZetScipSessionInterface *call : calls) {
            if (!call->operations->getRemoteUri(call, &text) || uri != ZetStringCStr(&text))
                continue;
            if (call->operations->getRemoteDisplayText(call, &text) && ZetStringLength(&text) != 0)
                name = ZetStringCStr(&text);
            break;
        }
        ZetStringDestruct(&text);
        return name;
    }
    void Arrive(ZetCmcpServerMemberHandle *m, ZetCmcpSessionHandle *session) {
        if (!router->meeting.load())
            return;
        ZetString peer;
        ZetStringConstructDefault(&peer, allocator);
        const bool known = session != nullptr && session->operations->getPeerUri(session, &peer);
        const std::string uri = ZetStringCStr(&peer);
        ZetStringDestruct(&peer);
        if (!known || uri.empty()) {
            Note("no peer URI for a member");
            return;
        }
        const Member entry{uri, NameOf(uri), {}};
        std::vector<ZetCmcpServerMemberHandle *> others;
        {
            std::lock_guard<std::mutex> hold(lock);
            for (const Attendee &a : attendees)
                others.push_back(a.member);
            attendees.push_back({m, entry});
        }
        ZetVector_ZetCmcpRosterEntry added, none;
        ZetVector_ZetCmcpRosterEntryConstructDefault(&added, allocator);
        ZetVector_ZetCmcpRosterEntryConstructDefault(&none, allocator);
        ZetVector_ZetUri left;
        ZetVector_ZetUriConstructDefault(&left, allocator);
        if (Entries({entry}, &added))
            for (ZetCmcpServerMemberHandle *other : others)
                other->operations->notifyRosterChange(other, &added, &none, &left);
        ZetVector_ZetUriDestruct(&left);
        ZetVector_ZetCmcpRosterEntryDestruct(&none);
        ZetVector_ZetCmcpRosterEntryDestruct(&added);
    }
    void Depart(ZetCmcpServerMemberHandle *m) {
        std::string uri;
        std::vector<ZetCmcpServerMemberHandle *> others;
        {
            std::lock_guard<std::mutex> hold(lock);
            const auto found = std::find_if(attendees.begin(), attendees.end(),
                                            [m](const Attendee &a) { return a.member == m; });
            if (found == attendees.end())
                return;
            uri = found->entry.uri;
            attendees.erase(found);
            for (const Attendee &a : attendees)
                others.push_back(a.member);
        }
        ZetVector_ZetCmcpRosterEntry none;
        ZetVector_ZetCmcpRosterEntryConstructDefault(&none, allocator);
        ZetVector_ZetUri left;
        ZetVector_ZetUriConstructDefault(&left, allocator);
        ZetUri gone;
        if (ZetUriConstructCStr(&gone, uri.c_str(), allocator) != nullptr) {
            if (ZetVector_ZetUriPushBack(&left, &gone))
                for (ZetCmcpServerMemberHandle *other : others)
                    other->operations->notifyRosterChange(other, &none, &none, &left);
            ZetUriDestruct(&gone);
        }
        ZetVector_ZetUriDestruct(&left);
        ZetVector_ZetCmcpRosterEntryDestruct(&none);
    }
    // The members other than m, as its roster names them.
    void AddOthers(ZetCmcpServerMemberHandle *m, std::vector<Member> *roster) {
        std::lock_guard<std::mutex> hold(lock);
        for (const Attendee &a : attendees)
            if (a.member != m)
                roster->push_back(a.entry);
    }
    void Relay(ZetCmcpServerMemberHandle *from, const char *source, const char *destination, const char *protocol,
               const char *content) {
        if (!router->meeting.load())
            return;
        std::vector<ZetCmcpServerMemberHandle *> to;
        {
            std::lock_guard<std::mutex> hold(lock);
            std::string sender = "?";
            for (const Attendee &a : attendees)
                if (a.member == from)
                    sender = a.entry.uri;
            journal.push_back(std::string("data ") + (protocol != nullptr ? protocol : "") + " from " + sender);
            for (const Attendee &a : attendees)
                if (a.member != from && (destination == nullptr || a.entry.uri == destination))
                    to.push_back(a.member);
        }
        for (ZetCmcpServerMemberHandle *member : to)
            member->operations->sendGenericData(member, source, destination, protocol, content);
    }
    // ---- end of members meeting each other ----

    static State *Of(ZetScipSessionListener *l) { return reinterpret_cast<SessionListener *>(l)->state; }
    static State *Of(ZetCmcpServerMemberListener *l) { return reinterpret_cast<MemberListener *>(l)->state; }

    static int32_t Initiated(ZetScipSessionListener *l, ZetScipSessionInterface *s, ZetBool,
                             const ZetVector_ZetString *) {
        State *st = Of(l);
        std::string to;
        ZetString text;
        ZetStringConstructDefault(&text, st->allocator);
        if (s->operations->getRemoteTo(s, &text))
            to = ZetStringCStr(&text);
        ZetStringDestruct(&text);
        const Answer answer = st->router->answer.load();
        if (to.rfind("scip:", 0) != 0 || answer == Answer::kRefuse) {
            st->Note("refused " + to);
            return ZET_SCIP_REFUSAL_FORBIDDEN;
        }
        ZetProtocolRefAddReference(s->reference);
        {
            std::lock_guard<std::mutex> hold(st->lock);
            st->sessions.push_back(s);
            st->journal.push_back((answer == Answer::kSilent ? "silent " : "call ") + to);
        }
        if (answer == Answer::kSilent)
            return ZET_SCIP_REFUSAL_NONE;
        ZetCapabilities caps;
        ZetCapabilitiesConstructDefault(&caps, st->allocator);
        caps.focus = ZET_TRUE;
        caps.valid = ZET_TRUE;
        s->operations->setLocalCapabilities(s, &caps);
        ZetCapabilitiesDestruct(&caps);
        {
            std::lock_guard<std::mutex> hold(st->lock);
            st->live.push_back(s);
        }
        s->operations->accept(s);
        return ZET_SCIP_REFUSAL_NONE;
    }
    static void Nothing(ZetScipSessionListener *, ZetScipSessionInterface *) {}
    static void Terminated(ZetScipSessionListener *l, ZetScipSessionInterface *s, uint32_t reason) {
        State *st = Of(l);
        std::lock_guard<std::mutex> hold(st->lock);
        std::erase(st->live, s);
        st->journal.push_back("call ended " + std::to_string(reason));
    }
    static void Updated(ZetScipSessionListener *, ZetScipSessionInterface *, ZetBool) {}
    static constexpr ZetScipSessionListenerOperations kSessionOperations = {
        Initiated, Nothing, Terminated, Nothing, Updated, Updated, nullptr, nullptr, nullptr};
    static const ZetCmcpServerMemberListenerTable kMemberTable;
    // The participant package is served from the roster the member already holds.
    static constexpr ZetCmcpServerSubscriberListenerTable kSubscriberTable = {
        [](ZetCmcpServerSubscriberListener *, ZetCmcpServerSubscriberHandle *, const ZetUri *, const char *,
           const ZetVector_ZetString *) -> uint32_t { return 0; },
        nullptr};
};

const ZetCmcpServerMemberListenerTable ZetTestRouter::State::kMemberTable = [] {
    ZetCmcpServerMemberListenerTable t{};
    t.onMemberJoin = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, ZetCmcpSessionHandle *session,
                        const char *conference, const char *) -> ZetBool {
        State *st = Of(l);
        ZetProtocolRefAddReference(m->reference);
        {
            std::lock_guard<std::mutex> hold(st->lock);
            st->members.push_back(m);
            st->joined.push_back(m);
            st->journal.push_back(std::string("join ") + conference);
        }
        st->Arrive(m, session);
        return m->operations->accept(m);
    };
    t.onMemberTerminated = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, uint32_t reason) {
        State *st = Of(l);
        {
            std::lock_guard<std::mutex> hold(st->lock);
            std::erase(st->joined, m);
            st->journal.push_back("member ended " + std::to_string(reason));
        }
        st->Depart(m);
    };
    t.onShowSource = [](ZetCmcpServerMemberListener *, ZetCmcpServerMemberHandle *, uint32_t,
                        const ZetShowParams *) -> ZetBool { return ZET_TRUE; };
    t.onShowGenerations = [](ZetCmcpServerMemberListener *, ZetCmcpServerMemberHandle *,
                             const ZetVector_ZetCmcpGenerationRequest *) -> ZetBool { return ZET_TRUE; };
    t.onDynamicAudio = [](ZetCmcpServerMemberListener *, ZetCmcpServerMemberHandle *, uint32_t) {};
    t.onAutoSource = [](ZetCmcpServerMemberListener *, ZetCmcpServerMemberHandle *, uint32_t) -> ZetBool {
        return ZET_TRUE;
    };
    t.onHideSource = [](ZetCmcpServerMemberListener *, ZetCmcpServerMemberHandle *, uint32_t) -> ZetBool {
        return ZET_TRUE;
    };
    t.onSelfViewPolicy = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t policy) {
        State *st = Of(l);
        std::lock_guard<std::mutex> hold(st->lock);
        st->journal.push_back("self view policy " + std::to_string(policy));
    };
    t.onDynamicViewPolicy = [](ZetCmcpServerMemberListener *, ZetCmcpServerMemberHandle *, ZetBool) {};
    // On the loop thread, as announcements are: the full roster goes out before any change made after it.
    t.getRoster = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m,
                     ZetVector_ZetCmcpRosterEntry *out) -> ZetBool {
        State *st = Of(l);
        std::vector<Member> roster;
        {
            std::lock_guard<std::mutex> hold(st->lock);
            roster = st->roster;
            st->rostered.push_back(m);
        }
        st->AddOthers(m, &roster);
        ZetVector_ZetCmcpRosterEntryClear(out);
        return st->Entries(roster, out) ? ZET_TRUE : ZET_FALSE;
    };
    t.onGenericData = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, const char *source,
                         const char *destination, const char *protocol, const char *content) {
        Of(l)->Relay(m, source, destination, protocol, content);
    };
    return t;
}();

ZetTestRouter::ZetTestRouter(ZetAllocator *allocator, const std::string &certificate, const std::string &key)
    : state_(std::make_unique<State>()) {
    State &s = *state_;
    s.allocator = allocator;
    s.router = this;
    s.tls = !certificate.empty();
    s.scipUp = ZetScipSignalingInitialize() != ZET_FALSE;
    if (!s.scipUp)
        return;
    s.tlsUp = ZetCsTlsInitialize() != ZET_FALSE;
    if (!s.tlsUp || ZetSocketTimerLoopConstruct(&s.loop, "TestRouter", 0, allocator) == nullptr)
        return;
    s.loopUp = true;
    s.tcpUp = ZetTcpTransportConstruct(&s.tcp, ZetSocketTimerLoopGetSocketEngine(&s.loop), allocator) != nullptr;
    if (!s.tcpUp)
        return;
    ZetTransport *transport = ZetTcpTransportGetTransport(&s.tcp);
    if (s.tls) {
        s.tlsTransportUp = ZetCsTlsTransportConstruct(&s.tlsTransport, nullptr, transport, allocator) != nullptr;
        if (!s.tlsTransportUp)
            return;
        transport = ZetCsTlsTransportGetTransport(&s.tlsTransport);
    }
    s.stackUp =
        ZetScipSignalingStackConstruct(&s.stack, ZetSocketTimerLoopGetTimerManager(&s.loop), allocator) != nullptr;
    if (!s.stackUp)
        return;
    ZetScipSignalingInterface *i = s.Interface();
    i->operations->setListener(i, &s.sessionListener.base, nullptr);
    i->operations->setAcceptMembers(i, &s.memberListener.base, nullptr);
    i->operations->setAcceptSubscribers(i, &s.subscriberListener, nullptr);

    ZetSocketAddress any;
    ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
    ZetTransportAddress local;
    ZetTransportAddressConstructFromSocketAddress(&local, transport, &any);
    bool ok = true;
    if (s.tls) {
        ZetString cert, secret;
        ZetStringConstructCStr(&cert, certificate.c_str(), allocator);
        ZetStringConstructCStr(&secret, key.c_str(), allocator);
        ok = ZetCsTlsTransportAddressSetTlsInfo(&local, &cert, &secret, nullptr, &cert, ZET_FALSE, ZET_TRUE);
        ZetStringDestruct(&cert);
        ZetStringDestruct(&secret);
    }
    ZetUri uri;
    const std::string self = std::string("scip:router.test;transport=") + (s.tls ? "TLS" : "TCP");
    ok = ok && ZetUriConstructCStr(&uri, self.c_str(), allocator) != nullptr;
    if (ok) {
        ok = ZetScipSignalingStackAddListener(&s.stack, &uri, &local);
        ZetUriDestruct(&uri);
    }
    ZetTransportAddressDestruct(&local);
    if (!ok)
        return;
    ZetTransportAddress bound;
    if (!ZetTransportSocketGetLocalAddress((*s.stack.protocolStack.listeners.begin)->socket, &bound))
        return;
    s.port = bound.socketAddress.port;
    ZetTransportAddressDestruct(&bound);
    s.listening = ZetScipSignalingStackStart(&s.stack) != ZET_FALSE;
}

ZetTestRouter::~ZetTestRouter() {
    State &s = *state_;
    if (s.stackUp) {
        ZetScipSignalingInterface *i = s.Interface();
        i->operations->setListener(i, nullptr, nullptr);
        i->operations->setAcceptMembers(i, nullptr, nullptr);
        i->operations->setAcceptSubscribers(i, nullptr, nullptr);
        for (ZetScipSessionInterface *session : s.live)
            session->operations->stop(session);
        for (ZetCmcpServerMemberHandle *m : s.members)
            ZetProtocolRefRemoveReference(m->reference);
        for (ZetScipSessionInterface *session : s.sessions)
            ZetProtocolRefRemoveReference(session->reference);
        ZetScipSignalingStackDestruct(&s.stack);
    }
    if (s.loopUp)
        ZetSocketTimerLoopStop(&s.loop);
    if (s.tlsTransportUp)
        ZetCsTlsTransportDestruct(&s.tlsTransport);
    if (s.tcpUp)
        ZetTcpTransportDestruct(&s.tcp);
    if (s.loopUp)
        ZetSocketTimerLoopDestruct(&s.loop);
    if (s.tlsUp)
        ZetCsTlsUninitialize();
    if (s.scipUp)
        ZetScipSignalingUninitialize();
}

bool ZetTestRouter::started() const { return state_->listening; }
uint16_t ZetTestRouter::port() const { return state_->port; }

std::string ZetTestRouter::Uri(const std::string &conference) const {
    return "scip:" + conference + "@" + address() + ";transport=" + (state_->tls ? "TLS" : "TCP");
}

namespace {

// Runs on the router's loop thread, where members subscribe: a member that has not yet taken the
// roster in full takes these members with it, one that has takes them as a change after it.
struct ZetTestRouterAnnouncement {
    ZetTestRouter::State *state;
    const std::vector<ZetTestRouter::Member> *members;
    std::atomic<int> result{-1}; // -1 pending, then 0 or 1
};

void ZetTestRouterAnnounceOnLoop(ZetTimer *, void *data) {
    auto *a = static_cast<ZetTestRouterAnnouncement *>(data);
    ZetTestRouter::State &s = *a->state;
    std::vector<ZetCmcpServerMemberHandle *> told;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.roster.insert(s.roster.end(), a->members->begin(), a->members->end());
        for (ZetCmcpServerMemberHandle *m : s.joined)
            if (std::find(s.rostered.begin(), s.rostered.end(), m) != s.rostered.end())
                told.push_back(m);
    }
    ZetVector_ZetCmcpRosterEntry added, none;
    ZetVector_ZetCmcpRosterEntryConstructDefault(&added, s.allocator);
    ZetVector_ZetCmcpRosterEntryConstructDefault(&none, s.allocator);
    ZetVector_ZetUri left;
    ZetVector_ZetUriConstructDefault(&left, s.allocator);
    bool ok = s.Entries(*a->members, &added);
    // The members are held until the router goes, so a member that ends meanwhile is refused, not freed.
    for (ZetCmcpServerMemberHandle *m : told)
        ok = ok && m->operations->notifyRosterChange(m, &added, &none, &left);
    ZetVector_ZetUriDestruct(&left);
    ZetVector_ZetCmcpRosterEntryDestruct(&none);
    ZetVector_ZetCmcpRosterEntryDestruct(&added);
    a->result = ok ? 1 : 0;
}

} // namespace

bool ZetTestRouter::Announce(const std::vector<Member> &members) {
    State &s = *state_;
    if (!s.loopUp)
        return false;
    ZetTestRouterAnnouncement a{&s, &members};
    ZetTimer timer;
    ZetTimerConstruct(&timer, ZetTestRouterAnnounceOnLoop, &a, ZetSocketTimerLoopGetTimerManager(&s.loop));
    const bool started = ZetTimerStart(&timer, 1) != ZET_FALSE;
    const bool done = started && ZetTestWaitUntil([&] { return a.result.load() >= 0; });
    ZetTimerDestruct(&timer); // waits for a callback still running
    return done && a.result.load() == 1;
}

bool ZetTestRouter::Disconnect() {
    State &s = *state_;
    std::vector<ZetScipSessionInterface *> ending;
    {
        // Ending a call ourselves reports nothing back, so the conference empties here.
        std::lock_guard<std::mutex> hold(s.lock);
        ending.swap(s.live);
        s.joined.clear();
        s.journal.push_back("disconnected " + std::to_string(ending.size()));
    }
    for (ZetScipSessionInterface *session : ending)
        session->operations->terminate(session);
    return !ending.empty();
}

size_t ZetTestRouter::joined() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->joined.size();
}

std::vector<std::string> ZetTestRouter::journal() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->journal;
}

bool ZetTestRouter::WaitUntil(const std::function<bool(const std::vector<std::string> &)> &done) const {
    return ZetTestWaitUntil([&] { return done(journal()); });
}

bool ZetTestRouter::WaitFor(const std::string &line) const {
    return WaitUntil([&](const std::vector<std::string> &j) { return std::find(j.begin(), j.end(), line) != j.end(); });
}
