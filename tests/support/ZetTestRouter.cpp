/*
 * Runs a small SCIP conference server on a loopback port, over TCP or TLS, for tests to call into.
 * Stack callbacks come back to one State object, which refuses a call, leaves it unanswered, or
 * accepts it, with media only after its candidates are ready. Members that subscribe are listed
 * and, while meeting is set, told about each other, shown each other's sources and passed each
 * other's data. Events go into a journal that tests wait on. One lock guards the lists and is let
 * go before calls into the stack, and work that Announce and Select do is run on the loop thread.
 */
#include "support/ZetTestRouter.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "Cmcp/ZetCmcpRoster.h"
#include "Cmcp/ZetCmcpServerMember.h"
#include "Cmcp/ZetCmcpServerSubscriber.h"
#include "Os/ZetTimer.h"
#include "Signaling/Scip/ZetScipSession.h"
#include "Signaling/Scip/ZetScipSignaling.h"
#include "support/ZetTestRouterMedia.h"
#include "support/ZetTestWait.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetCsTlsTransport.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetTcpTransport.h"

namespace {
// The router's receive limit, bit/s: as much as the engine assumes of a far side that states none.
constexpr uint32_t kReceiveBandwidth = 100000000;
} // namespace

struct ZetTestRouter::State {
    // base has to stay the first member: the stack hands back a pointer to it, and Of casts that
    // pointer to the whole struct to reach state.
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

    // Each flag is set once its construction step has succeeded, and the destructor undoes just
    // the steps whose flag is set. Adding a step means adding its flag and its place in the
    // teardown.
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
    // Members put here by Announce. They have no connection behind them, unlike the attendees
    // further down, and getRoster joins the two lists.
    std::vector<Member> roster;
    std::vector<ZetScipSessionInterface *> sessions; // one reference each, kept until the router goes
    // Filled by Answered, emptied by Terminated and Disconnect. CallOf searches only this list, so
    // a silent call is not found by its URI.
    std::vector<ZetScipSessionInterface *> live;     // answered and not ended
    std::vector<ZetCmcpServerMemberHandle *> members; // one reference each, kept until the router goes
    std::vector<ZetCmcpServerMemberHandle *> joined;
    // Filled by getRoster and read by Announce, which sends a change only to members found here.
    std::vector<ZetCmcpServerMemberHandle *> rostered; // got the roster in full: later changes go as changes
    std::set<ZetScipSessionInterface *> ended;          // calls whose end was reported
    std::map<ZetScipSessionInterface *, uint32_t> numbers; // answered calls, numbered from 1 (their sources' ids)
    std::map<uint32_t, std::set<ZetCmcpServerMemberHandle *>> viewers; // source id -> members that asked for it
    // Set by onDynamicAudio. A member without an entry has not asked, which Hear treats
    // differently from a count of 0.
    std::map<ZetCmcpServerMemberHandle *, uint32_t> hearing;            // member -> the voices it asked for

    std::unique_ptr<ZetTestRouterMedia> media; // built with the loop, gone before it
    // Atomic because ForwardMedia sets it from the test's thread while call handlers read it
    // without the lock.
    std::atomic<bool> forwarding{false};

    void Note(std::string line) {
        std::lock_guard<std::mutex> hold(lock);
        journal.push_back(std::move(line));
    }
    ZetScipSignalingInterface *Interface() { return ZetScipSignalingStackGetSignalingInterface(&stack); }

    // The roster as the membership sends it.
    bool Entries(const std::vector<Member> &from, ZetVector_ZetCmcpRosterEntry *out) {
        // Entries are appended, and those added before a failure stay in out, so the caller has to
        // destruct the vector whatever the result.
        for (const Member &m : from) {
            ZetUri uri;
            if (ZetUriConstructCStr(&uri, m.uri.c_str(), allocator) == nullptr)
                return false;
            ZetCmcpRosterEntry e;
            bool ok = ZetCmcpRosterEntryConstruct(&e, &uri, m.name.c_str(), allocator) != nullptr;
            // Released before the result is looked at, so the URI is given back on both ways on.
            ZetUriDestruct(&uri);
            if (!ok)
                return false;
            for (const Source &s : m.sources) {
                ZetSource source;
                // Once a push has failed, ok keeps the next source from being constructed, and the
                // break leaves before it would be destructed.
                ok = ok && ZetSourceConstruct(&source, s.type, s.id, allocator) != nullptr;
                if (!ok)
                    break;
                source.secondaryId = s.secondaryId;
                // A secondaryId of 0 stands for none; SourcesOf writes it that way.
                source.secondaryIdPresent = s.secondaryId != 0 ? ZET_TRUE : ZET_FALSE;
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
    // Kept in the order of joining. Selections, voices and generation slots take their order from
    // it, so it must not be re-sorted.
    std::vector<Attendee> attendees; // under the lock

    // Gives an empty string when the call has no remote URI.
    static std::string PeerOf(ZetScipSessionInterface *call, ZetAllocator *allocator) {
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        std::string uri;
        if (call->operations->getRemoteUri(call, &text))
            uri = ZetStringCStr(&text);
        ZetStringDestruct(&text);
        return uri;
    }
    // The answered call whose peer is uri, or null; held in `sessions` until the router goes.
    ZetScipSessionInterface *CallOf(const std::string &uri) {
        std::vector<ZetScipSessionInterface *> calls;
        {
            std::lock_guard<std::mutex> hold(lock);
            // A copy, so the calls are asked for their URIs without the lock held. The references
            // in sessions keep the pointers good even if a call ends meanwhile.
            calls = live;
        }
        for (ZetScipSessionInterface *call : calls)
            if (PeerOf(call, allocator) == uri)
                return call;
        return nullptr;
    }
    // The display name of the call whose peer is uri, or the URI itself.
    std::string NameOf(const std::string &uri) {
        ZetScipSessionInterface *call = CallOf(uri);
        std::string name = uri;
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        // An empty display text counts as none, so the URI is used in its place.
        if (call != nullptr && call->operations->getRemoteDisplayText(call, &text) && ZetStringLength(&text) != 0)
            name = ZetStringCStr(&text);
        ZetStringDestruct(&text);
        return name;
    }
    uint32_t NumberOf(ZetScipSessionInterface *call) {
        std::lock_guard<std::mutex> hold(lock);
        const auto found = numbers.find(call);
        // 0 stands for a call without a number, since numbering begins at 1.
        return found != numbers.end() ? found->second : 0;
    }
    // The sources the call's latest offer lists, by their ids in the conference.
    std::vector<Source> SourcesOf(ZetScipSessionInterface *call) {
        std::vector<Source> sources;
        if (call == nullptr)
            return sources;
        const uint32_t number = NumberOf(call);
        ZetCapabilities caps;
        ZetCapabilitiesConstructDefault(&caps, allocator);
        // Each id is mapped together with the call's number before it reaches other members; Show
        // maps it back with ZetTestRouterSourceLocal before speaking to the sender. A missing
        // secondary id becomes 0.
        if (call->operations->getRemoteCapabilities(call, &caps) && caps.sourcesPresent)
            for (const ZetSource *source = caps.sources.begin; source != caps.sources.end; ++source)
                sources.push_back({source->type, ZetTestRouterSourceId(number, source->id),
                                   source->secondaryIdPresent ? ZetTestRouterSourceId(number, source->secondaryId)
                                                              : 0});
        ZetCapabilitiesDestruct(&caps);
        return sources;
    }
    void Arrive(ZetCmcpServerMemberHandle *m, ZetCmcpSessionHandle *session) {
        // Without meeting the member is journalled and accepted by onMemberJoin but does not
        // become an attendee, so the other members hear nothing of it.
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
        // Built before the lock is taken: CallOf and NumberOf take the same mutex, which is not
        // recursive, so calling them inside the block below would deadlock.
        const Member entry{uri, NameOf(uri), SourcesOf(CallOf(uri))};
        std::vector<ZetCmcpServerMemberHandle *> others;
        {
            std::lock_guard<std::mutex> hold(lock);
            // Collected before the newcomer is added, so it is not told about itself. It learns of
            // the others through getRoster.
            for (const Attendee &a : attendees)
                others.push_back(a.member);
            attendees.push_back({m, entry});
        }
        // The others hear of the member first, so the selection that Reselect sends next does not
        // name someone they have not been told of.
        TellOthers(others, entry, true);
        Reselect();
    }
    // The others hear of one member, as joined or as updated.
    void TellOthers(const std::vector<ZetCmcpServerMemberHandle *> &others, const Member &entry, bool joined) {
        ZetVector_ZetCmcpRosterEntry told, none;
        ZetVector_ZetCmcpRosterEntryConstructDefault(&told, allocator);
        ZetVector_ZetCmcpRosterEntryConstructDefault(&none, allocator);
        ZetVector_ZetUri left;
        ZetVector_ZetUriConstructDefault(&left, allocator);
        // The same entry goes out as added or as updated, with the other two lists empty. If it
        // cannot be built, nobody is told.
        if (Entries({entry}, &told))
            for (ZetCmcpServerMemberHandle *other : others)
                other->operations->notifyRosterChange(other, joined ? &told : &none, joined ? &none : &told, &left);
        ZetVector_ZetUriDestruct(&left);
        ZetVector_ZetCmcpRosterEntryDestruct(&none);
        ZetVector_ZetCmcpRosterEntryDestruct(&told);
    }
    void Depart(ZetCmcpServerMemberHandle *m) {
        std::string uri;
        std::vector<ZetCmcpServerMemberHandle *> others;
        {
            std::lock_guard<std::mutex> hold(lock);
            const auto found = std::find_if(attendees.begin(), attendees.end(),
                                            [m](const Attendee &a) { return a.member == m; });
            // A member that joined while meeting was off, or had no peer URI, is not an attendee,
            // so there is nothing to announce.
            if (found == attendees.end())
                return;
            // Copied before the erase, which makes found invalid.
            uri = found->entry.uri;
            attendees.erase(found);
            // Comes after the erase, so the list holds only those who stay.
            for (const Attendee &a : attendees)
                others.push_back(a.member);
        }
        ZetVector_ZetCmcpRosterEntry none;
        ZetVector_ZetCmcpRosterEntryConstructDefault(&none, allocator);
        ZetVector_ZetUri left;
        ZetVector_ZetUriConstructDefault(&left, allocator);
        ZetUri gone;
        if (ZetUriConstructCStr(&gone, uri.c_str(), allocator) != nullptr) {
            // Only the URI is sent for a member that left, in the third list; the two entry lists
            // stay empty.
            if (ZetVector_ZetUriPushBack(&left, &gone))
                for (ZetCmcpServerMemberHandle *other : others)
                    other->operations->notifyRosterChange(other, &none, &none, &left);
            ZetUriDestruct(&gone);
        }
        ZetVector_ZetUriDestruct(&left);
        ZetVector_ZetCmcpRosterEntryDestruct(&none);
        // Slots and voices are counted over the remaining attendees, so those after the one that
        // left move up: with A, B and C, once A is gone, C sees B in slot 0.
        Reselect();
    }
    // A call's offer changed its sources: the others hear of the member as updated.
    void SourcesChanged(ZetScipSessionInterface *call) {
        if (!router->meeting.load())
            return;
        const std::string uri = PeerOf(call, allocator);
        // Read before the lock is taken, because SourcesOf takes it through NumberOf.
        const std::vector<Source> sources = SourcesOf(call);
        Member entry;
        std::vector<ZetCmcpServerMemberHandle *> others;
        {
            std::lock_guard<std::mutex> hold(lock);
            const auto found = std::find_if(attendees.begin(), attendees.end(),
                                            [&](const Attendee &a) { return a.entry.uri == uri; });
            const auto same = [](const Source &a, const Source &b) {
                return a.type == b.type && a.id == b.id && a.secondaryId == b.secondaryId;
            };
            // Given both ends of both lists, std::equal compares the lengths too, so an added or
            // removed source counts as a change. An offer that repeats the same sources is neither
            // journalled nor announced.
            if (found == attendees.end() || std::equal(sources.begin(), sources.end(), found->entry.sources.begin(),
                                                       found->entry.sources.end(), same))
                return;
            found->entry.sources = sources;
            // A copy for use after the lock is released, when attendees may already have changed.
            entry = found->entry;
            journal.push_back("sources " + uri + " " + std::to_string(sources.size()));
            for (const Attendee &a : attendees)
                if (a.member != found->member)
                    others.push_back(a.member);
        }
        TellOthers(others, entry, false);
    }
    // A member asks to see (params, or null for the router's choice) or stops
    // seeing a source: the member that sends it is told to show it, or to hide
    // it once nobody looks.
    void Show(ZetCmcpServerMemberHandle *viewer, uint32_t id, bool show, const ZetShowParams *params) {
        if (!router->meeting.load())
            return;
        std::string uri;
        {
            std::lock_guard<std::mutex> hold(lock);
            // Looks for the attendee that sends the source. The viewer's own sources are passed
            // over, so a request to see oneself, like one for an unknown id, ends without a
            // journal line.
            for (const Attendee &a : attendees)
                for (const Source &source : a.entry.sources)
                    if (source.id == id && a.member != viewer)
                        uri = a.entry.uri;
            if (uri.empty())
                return;
            std::set<ZetCmcpServerMemberHandle *> &looking = viewers[id];
            // A show goes to the sender each time, also from a viewer already in the set, so new
            // parameters get through. A hide goes out only when the last viewer leaves: with A and
            // B looking, A's hide stops here and B's is passed on. A hide from someone who was not
            // looking does nothing.
            if (show) {
                looking.insert(viewer);
            } else if (looking.erase(viewer) == 0 || !looking.empty()) {
                return;
            }
            journal.push_back((show ? "show " : "hide ") + std::to_string(id));
        }
        // Looked up after the lock is released, as CallOf takes it itself.
        ZetScipSessionInterface *call = CallOf(uri);
        if (call == nullptr)
            return;
        // The member knows the source by its own number.
        if (show)
            call->operations->showSource(call, ZetTestRouterSourceLocal(id), params);
        else
            call->operations->hideSource(call, ZetTestRouterSourceLocal(id));
    }
    // Every member sees the others, in the order they joined, as its selection.
    std::vector<std::string> SelectedFor(ZetCmcpServerMemberHandle *m) {
        std::lock_guard<std::mutex> hold(lock);
        // With A, B and C joined in that order, B gets A and C. The position in this list is the
        // slot number that ShowGenerations looks up, so both sides must use this same order.
        std::vector<std::string> selected;
        for (const Attendee &a : attendees)
            if (a.member != m)
                selected.push_back(a.entry.uri);
        return selected;
    }
    // Appends to out and stops at the first text that is not a URI, leaving the earlier ones in
    // place for the caller to destruct.
    bool Uris(const std::vector<std::string> &from, ZetVector_ZetUri *out) {
        for (const std::string &text : from) {
            ZetUri uri;
            if (ZetUriConstructCStr(&uri, text.c_str(), allocator) == nullptr)
                return false;
            const bool pushed = ZetVector_ZetUriPushBack(out, &uri);
            ZetUriDestruct(&uri);
            if (!pushed)
                return false;
        }
        return true;
    }
    // After a member came or went: each member's selection and voices again.
    void Reselect() {
        std::vector<ZetCmcpServerMemberHandle *> everyone;
        {
            std::lock_guard<std::mutex> hold(lock);
            // Only the handles are gathered under the lock, since SelectedFor and Hear take it
            // again for each member. The references in members keep the handles good.
            for (const Attendee &a : attendees)
                everyone.push_back(a.member);
        }
        for (ZetCmcpServerMemberHandle *m : everyone) {
            ZetVector_ZetUri selected;
            ZetVector_ZetUriConstructDefault(&selected, allocator);
            if (Uris(SelectedFor(m), &selected))
                m->operations->notifySelectedParticipants(m, &selected);
            ZetVector_ZetUriDestruct(&selected);
            // Voices follow the order of the attendees too, so a member that came or went can
            // change which ones fall within the count.
            Hear(m);
        }
    }
    // Dynamic audio: the member hears the voices of up to the count it asked
    // for, the others in the order they joined (nobody here is louder).
    void Hear(ZetCmcpServerMemberHandle *listener) {
        if (!router->meeting.load())
            return;
        std::vector<uint32_t> voices;
        uint32_t count = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            const auto asked = hearing.find(listener);
            // A member that has not asked for dynamic audio is left as it is; a count of 0, by
            // contrast, hides each voice.
            if (asked == hearing.end())
                return;
            count = asked->second;
            for (const Attendee &a : attendees)
                for (const Source &source : a.entry.sources)
                    if (a.member != listener && source.type == ZET_MEDIA_TYPE_AUDIO)
                        voices.push_back(source.id);
        }
        // With voices from B, C and D and a count of 2, B and C are shown and D is hidden. Hiding
        // a voice that was not shown has no effect in Show, so going through the whole list also
        // handles a lowered count.
        for (size_t i = 0; i < voices.size(); ++i)
            Show(listener, voices[i], i < count, nullptr);
    }
    // The viewer's generations stand for its selection, slot by slot: the
    // video of the member in each slot is shown with the slot's parameters.
    void ShowGenerations(ZetCmcpServerMemberHandle *viewer, const ZetVector_ZetCmcpGenerationRequest *generations) {
        if (!router->meeting.load())
            return;
        const std::vector<std::string> selected = SelectedFor(viewer);
        for (const ZetCmcpGenerationRequest *g = generations->begin; g != generations->end; ++g) {
            // Slots count from 0, so with two selected members the ids 0 and 1 are served and 2 is
            // skipped.
            if (g->id >= selected.size())
                continue;
            uint32_t video = 0;
            bool found = false;
            {
                std::lock_guard<std::mutex> hold(lock);
                // Takes the first video source the member lists, so a second one is not reachable
                // through generations. found is kept apart from the id, so no id value has to mean
                // "none".
                for (const Attendee &a : attendees)
                    if (a.entry.uri == selected[g->id])
                        for (const Source &source : a.entry.sources)
                            if (source.type == ZET_MEDIA_TYPE_VIDEO && !found) {
                                video = source.id;
                                found = true;
                            }
            }
            // Show takes the lock itself, so it is called after the block. A request that is off
            // becomes a hide and carries no parameters.
            if (found)
                Show(viewer, video, g->on != 0, g->on != 0 ? &g->params : nullptr);
        }
    }
    // The members other than m, as its roster names them.
    void AddOthers(ZetCmcpServerMemberHandle *m, std::vector<Member> *roster) {
        // Adds to what the list already holds: getRoster passes in the announced members, and the
        // attendees follow them.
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
            // Stays "?" in the journal when the sender is not an attendee; its data is passed on
            // all the same.
            std::string sender = "?";
            for (const Attendee &a : attendees)
                if (a.member == from)
                    sender = a.entry.uri;
            journal.push_back(std::string("data ") + (protocol != nullptr ? protocol : "") + " from " + sender);
            // A null destination means everyone but the sender. Otherwise only attendees whose URI
            // equals it exactly get the data, and with no match nobody does.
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

    // Decides about an incoming call. The returned value refuses it or lets it stand, and a call
    // left standing is answered separately by Answered, now or later.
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
        // rfind with position 0 only tests the start of the text, so a missing target, or one that
        // does not begin with "scip:", is refused whatever answer says.
        if (to.rfind("scip:", 0) != 0 || answer == Answer::kRefuse) {
            st->Note("refused " + to);
            return ZET_SCIP_REFUSAL_FORBIDDEN;
        }
        // The stored pointer is used by later callbacks and by the media object, so a reference is
        // held until the destructor drops it.
        ZetProtocolRefAddReference(s->reference);
        {
            std::lock_guard<std::mutex> hold(st->lock);
            st->sessions.push_back(s);
            // The right side is evaluated first, so the size does not yet count the new entry and
            // the first call gets 1. Entries are not removed when a call ends, so a number is not
            // given out twice. Silent calls use one up too.
            st->numbers[s] = (uint32_t)st->numbers.size() + 1;
            st->journal.push_back((answer == Answer::kSilent ? "silent " : "call ") + to);
        }
        // The call is kept and journalled but not accepted, so the caller goes on waiting.
        if (answer == Answer::kSilent)
            return ZET_SCIP_REFUSAL_NONE;
        // With media the answer waits for the call's candidates.
        if (st->forwarding.load() && st->OpenMedia(s))
            return ZET_SCIP_REFUSAL_NONE;
        // Also reached when forwarding is on but OpenMedia failed: the call is then accepted
        // without media.
        st->Answered(s, nullptr);
        return ZET_SCIP_REFUSAL_NONE;
    }
    bool OpenMedia(ZetScipSessionInterface *s) {
        ZetCapabilities offer;
        ZetCapabilitiesConstructDefault(&offer, allocator);
        const std::string peer = PeerOf(s, allocator);
        // Runs once the media has its connections, or with null when there are none to give; the
        // call is accepted in both cases. It keeps the bare pointer s, which the reference taken
        // in Initiated keeps good.
        const auto ready = [this, s](const ZetVector_ZetConnection *connections) {
            if (connections == nullptr)
                Note("media failed " + PeerOf(s, allocator) + ": answered without media");
            Answered(s, connections);
        };
        // Evaluated from left to right, so Open sees the offer only after the call has filled it
        // in.
        const bool opened = media != nullptr && s->operations->getRemoteCapabilities(s, &offer) &&
                            media->Open(s, NumberOf(s), peer, &offer, ready);
        ZetCapabilitiesDestruct(&offer);
        if (!opened)
            Note("media failed " + peer + ": nothing offered");
        return opened;
    }
    // The router's description (as a focus, with the media answer when there is
    // one), then the accept; nothing for a call that ended meanwhile.
    void Answered(ZetScipSessionInterface *s, const ZetVector_ZetConnection *connections) {
        {
            // The media can become ready after the caller has hung up. Terminated has put the call
            // into ended by then, and accepting it would bring a finished call back into live.
            std::lock_guard<std::mutex> hold(lock);
            if (ended.count(s) != 0)
                return;
        }
        // The description is set before the accept that answers with it. The call enters live in
        // between, so CallOf can find it from the moment it is accepted.
        Describe(s, connections);
        {
            std::lock_guard<std::mutex> hold(lock);
            live.push_back(s);
        }
        s->operations->accept(s);
    }
    void Describe(ZetScipSessionInterface *s, const ZetVector_ZetConnection *connections) {
        ZetCapabilities caps;
        ZetCapabilitiesConstructDefault(&caps, allocator);
        caps.focus = ZET_TRUE;
        caps.valid = ZET_TRUE;
        // Without connections, or when they cannot be copied, the description still names the
        // router as a focus but offers no media.
        if (connections != nullptr && ZetVector_ZetConnectionAssign(&caps.connections, connections) != nullptr) {
            caps.connectionsPresent = ZET_TRUE;
            // What it takes in: a caller sends no faster than the far side says it receives.
            caps.bandwidth = kReceiveBandwidth;
        }
        s->operations->setLocalCapabilities(s, &caps);
        ZetCapabilitiesDestruct(&caps);
    }
    static void Nothing(ZetScipSessionListener *, ZetScipSessionInterface *) {}
    static void Terminated(ZetScipSessionListener *l, ZetScipSessionInterface *s, uint32_t reason) {
        State *st = Of(l);
        {
            std::lock_guard<std::mutex> hold(st->lock);
            // Only leaves live: the reference in sessions stays, so a late callback can still use
            // the pointer.
            std::erase(st->live, s);
            st->ended.insert(s);
            st->journal.push_back("call ended " + std::to_string(reason));
        }
        // Done after the lock is released, because the media object reports through Note, which
        // takes it.
        if (st->media != nullptr)
            st->media->Close(s);
    }
    // A call with media has its re-initiates answered with the same media, and
    // the sources they list reach the other members.
    static void RemoteUpdated(ZetScipSessionListener *l, ZetScipSessionInterface *s, ZetBool offer) {
        State *st = Of(l);
        // While media is not forwarded, the update is not answered here and changed sources are
        // not announced.
        if (!st->forwarding.load())
            return;
        if (offer) {
            ZetVector_ZetConnection connections;
            ZetVector_ZetConnectionConstructDefault(&connections, st->allocator);
            // False when the media object has no answer for this call, which is then described
            // without connections.
            const bool known = st->media != nullptr && st->media->Answer(s, &connections);
            st->Describe(s, known ? &connections : nullptr);
            ZetVector_ZetConnectionDestruct(&connections);
            s->operations->acceptUpdate(s, ZET_TRUE);
        }
        // Runs for both kinds of update, and after the offer was accepted; SourcesChanged itself
        // finds out whether anything differs.
        st->SourcesChanged(s);
    }
    static void UpdateCompleted(ZetScipSessionListener *, ZetScipSessionInterface *, ZetBool) {}
    // Filled by position, so the order must follow the structure's own. Nothing stands in for
    // events that need no action, and the last three are left null.
    static constexpr ZetScipSessionListenerOperations kSessionOperations = {
        Initiated, Nothing, Terminated, Nothing, RemoteUpdated, UpdateCompleted, nullptr, nullptr, nullptr};
    static const ZetCmcpServerMemberListenerTable kMemberTable;
    // The participant package is served from the roster the member already holds.
    static constexpr ZetCmcpServerSubscriberListenerTable kSubscriberTable = {
        [](ZetCmcpServerSubscriberListener *, ZetCmcpServerSubscriberHandle *, const ZetUri *, const char *,
           const ZetVector_ZetString *) -> uint32_t { return 0; },
        nullptr};
};

// Defined outside State, yet the initialiser of one of its members, so the lambdas can use Of and
// Member by their short names. Entries not assigned below are null, because t starts out zeroed.
const ZetCmcpServerMemberListenerTable ZetTestRouter::State::kMemberTable = [] {
    ZetCmcpServerMemberListenerTable t{};
    t.onMemberJoin = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, ZetCmcpSessionHandle *session,
                        const char *conference, const char *) -> ZetBool {
        State *st = Of(l);
        // Dropped only in the destructor, so handles copied out of the lists can be used without
        // the lock even if the member ends meanwhile.
        ZetProtocolRefAddReference(m->reference);
        {
            std::lock_guard<std::mutex> hold(st->lock);
            st->members.push_back(m);
            st->joined.push_back(m);
            st->journal.push_back(std::string("join ") + conference);
        }
        // Called outside the block because Arrive takes the lock itself.
        st->Arrive(m, session);
        return m->operations->accept(m);
    };
    t.onMemberTerminated = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, uint32_t reason) {
        State *st = Of(l);
        {
            std::lock_guard<std::mutex> hold(st->lock);
            // The member stays in members, which holds its reference; only joined, the list
            // Announce, Select and joined() go by, loses it.
            std::erase(st->joined, m);
            // Taken out of each viewer set, so that a later hide by the last remaining viewer
            // still empties the set and reaches the sender.
            for (auto &[id, looking] : st->viewers)
                looking.erase(m);
            st->hearing.erase(m);
            st->journal.push_back("member ended " + std::to_string(reason));
        }
        // Comes after the cleaning up above, so the Reselect inside Depart works without this
        // member's requests.
        st->Depart(m);
    };
    t.onShowSource = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, uint32_t id,
                        const ZetShowParams *params) -> ZetBool {
        Of(l)->Show(m, id, true, params);
        return ZET_TRUE;
    };
    t.onShowGenerations = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m,
                             const ZetVector_ZetCmcpGenerationRequest *generations) -> ZetBool {
        Of(l)->ShowGenerations(m, generations);
        return ZET_TRUE;
    };
    t.onDynamicAudio = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, uint32_t count) {
        State *st = Of(l);
        {
            std::lock_guard<std::mutex> hold(st->lock);
            // Stored before Hear, which reads it back. A new count replaces the old one, and
            // Reselect uses it again when members come or go.
            st->hearing[m] = count;
        }
        st->Hear(m);
    };
    t.onAutoSource = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, uint32_t id) -> ZetBool {
        // Null parameters leave the choice to the router.
        Of(l)->Show(m, id, true, nullptr);
        return ZET_TRUE;
    };
    t.onHideSource = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, uint32_t id) -> ZetBool {
        Of(l)->Show(m, id, false, nullptr);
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
            // Marked in the same locked block that copies the roster, so a member counts as
            // rostered exactly from the announced members it was given.
            st->rostered.push_back(m);
        }
        st->AddOthers(m, &roster);
        ZetVector_ZetCmcpRosterEntryClear(out);
        return st->Entries(roster, out) ? ZET_TRUE : ZET_FALSE;
    };
    t.getSelectedParticipants = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m,
                                   ZetVector_ZetUri *selected) -> ZetBool {
        State *st = Of(l);
        // Outside a meeting there is no selection to report here; a test sends one with Select.
        if (!st->router->meeting.load())
            return ZET_FALSE;
        ZetVector_ZetUriClear(selected);
        return st->Uris(st->SelectedFor(m), selected) ? ZET_TRUE : ZET_FALSE;
    };
    t.onGenericData = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, const char *source,
                         const char *destination, const char *protocol, const char *content) {
        Of(l)->Relay(m, source, destination, protocol, content);
    };
    return t;
}();

ZetTestRouter::ZetTestRouter(ZetAllocator *allocator, const std::string &certificate, const std::string &key)
    : state_(std::make_unique<State>()) {
    // Each step below returns at the first failure and leaves listening false, so a test has to
    // check started() before it uses the router.
    State &s = *state_;
    s.allocator = allocator;
    s.router = this;
    // An empty certificate means plain TCP, and the key is then not looked at.
    s.tls = !certificate.empty();
    s.scipUp = ZetScipSignalingInitialize() != ZET_FALSE;
    if (!s.scipUp)
        return;
    s.tlsUp = ZetCsTlsInitialize() != ZET_FALSE;
    if (!s.tlsUp || ZetSocketTimerLoopConstruct(&s.loop, "TestRouter", 0, allocator) == nullptr)
        return;
    s.loopUp = true;
    // The media shares the loop's sockets and timers, so it is built after the loop and must be
    // gone before it.
    s.media = std::make_unique<ZetTestRouterMedia>(ZetSocketTimerLoopGetSocketEngine(&s.loop),
                                                   ZetSocketTimerLoopGetTimerManager(&s.loop), allocator,
                                                   [&s](std::string line) { s.Note(std::move(line)); });
    if (!s.media->started())
        return;
    s.tcpUp = ZetTcpTransportConstruct(&s.tcp, ZetSocketTimerLoopGetSocketEngine(&s.loop), allocator) != nullptr;
    if (!s.tcpUp)
        return;
    // Either TCP itself or the TLS transport built on top of it. The listening address below is
    // tied to whichever is chosen, so the rest of the setup is the same for both.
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
    // Set before the stack starts, so the first call already finds its handlers.
    i->operations->setListener(i, &s.sessionListener.base, nullptr);
    i->operations->setAcceptMembers(i, &s.memberListener.base, nullptr);
    i->operations->setAcceptSubscribers(i, &s.subscriberListener, nullptr);

    ZetSocketAddress any;
    // Port 0 lets the system choose, so routers in tests running side by side do not collide. The
    // number is read back from the listening socket below.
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
    // The check of ok comes first, so uri is constructed, and later destructed, only when the TLS
    // setup worked.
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
    // Last step: only now does started() turn true.
    s.listening = ZetScipSignalingStackStart(&s.stack) != ZET_FALSE;
}

ZetTestRouter::~ZetTestRouter() {
    State &s = *state_;
    if (s.media != nullptr)
        s.media->Stop(); // its callbacks answer calls: before the stack goes
    if (s.stackUp) {
        ZetScipSignalingInterface *i = s.Interface();
        // Handlers are taken away first, so stopping the calls does not lead back into a State
        // that is being torn down.
        i->operations->setListener(i, nullptr, nullptr);
        i->operations->setAcceptMembers(i, nullptr, nullptr);
        i->operations->setAcceptSubscribers(i, nullptr, nullptr);
        // Calls that ended or were disconnected are no longer in live, so they are not stopped a
        // second time.
        for (ZetScipSessionInterface *session : s.live)
            session->operations->stop(session);
        // The references go back before the stack that the members and calls belong to is
        // destructed.
        for (ZetCmcpServerMemberHandle *m : s.members)
            ZetProtocolRefRemoveReference(m->reference);
        for (ZetScipSessionInterface *session : s.sessions)
            ZetProtocolRefRemoveReference(session->reference);
        ZetScipSignalingStackDestruct(&s.stack);
    }
    // Stopped before the media and the transports go, because the loop thread works on their
    // sockets, but destructed after them, as they were built on its socket engine.
    if (s.loopUp)
        ZetSocketTimerLoopStop(&s.loop);
    s.media.reset(); // its transport, once nothing on the loop reads it
    if (s.tlsTransportUp)
        ZetCsTlsTransportDestruct(&s.tlsTransport);
    if (s.tcpUp)
        ZetTcpTransportDestruct(&s.tcp);
    if (s.loopUp)
        ZetSocketTimerLoopDestruct(&s.loop);
    // The two library set-ups are undone last and in the reverse of the order they were made.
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

// Work for the router's loop thread, where members subscribe, and its result.
struct ZetTestRouterLoopWork {
    // Points at the caller's function, which outlives the work because RunOnLoop does not return
    // before the timer is destructed.
    const std::function<bool()> *work;
    std::atomic<int> result{-1}; // -1 pending, then 0 or 1
};

void ZetTestRouterRunWork(ZetTimer *, void *data) {
    auto *w = static_cast<ZetTestRouterLoopWork *>(data);
    // Written after the work has finished, so a waiter that sees 0 or 1 also sees what the work
    // changed.
    w->result = (*w->work)() ? 1 : 0;
}

} // namespace

// Runs work on the loop thread through a one-shot timer and waits for it. False means that the
// loop is not up, the timer did not start, the wait ran out, or the work itself returned false. It
// must not be called from the loop thread, which would then wait for a timer it runs itself.
bool ZetTestRouter::RunOnLoop(const std::function<bool()> &work) {
    State &s = *state_;
    if (!s.loopUp)
        return false;
    ZetTestRouterLoopWork w{&work};
    ZetTimer timer;
    ZetTimerConstruct(&timer, ZetTestRouterRunWork, &w, ZetSocketTimerLoopGetTimerManager(&s.loop));
    const bool started = ZetTimerStart(&timer, 1) != ZET_FALSE;
    const bool done = started && ZetTestWaitUntil([&] { return w.result.load() >= 0; });
    // w and timer live on this stack frame, so no callback may still be using them when the
    // function returns.
    ZetTimerDestruct(&timer); // waits for a callback still running
    return done && w.result.load() == 1;
}

// A member that has not yet taken the roster in full takes these members with
// it, one that has takes them as a change after it.
bool ZetTestRouter::Announce(const std::vector<Member> &members) {
    State &s = *state_;
    return RunOnLoop([&] {
        // With A rostered and B joined but not yet served by getRoster, only A is told here; B
        // finds the new members in its first roster. Telling B now as well would give it them
        // twice.
        std::vector<ZetCmcpServerMemberHandle *> told;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            s.roster.insert(s.roster.end(), members.begin(), members.end());
            for (ZetCmcpServerMemberHandle *m : s.joined)
                if (std::find(s.rostered.begin(), s.rostered.end(), m) != s.rostered.end())
                    told.push_back(m);
        }
        ZetVector_ZetCmcpRosterEntry added, none;
        ZetVector_ZetCmcpRosterEntryConstructDefault(&added, s.allocator);
        ZetVector_ZetCmcpRosterEntryConstructDefault(&none, s.allocator);
        ZetVector_ZetUri left;
        ZetVector_ZetUriConstructDefault(&left, s.allocator);
        // One bad entry clears ok, so no member is told anything and the result is false. With
        // nobody to tell, good entries alone give true.
        bool ok = s.Entries(members, &added);
        // The members are held until the router goes, so a member that ends meanwhile is refused, not freed.
        for (ZetCmcpServerMemberHandle *m : told)
            ok = ok && m->operations->notifyRosterChange(m, &added, &none, &left);
        ZetVector_ZetUriDestruct(&left);
        ZetVector_ZetCmcpRosterEntryDestruct(&none);
        ZetVector_ZetCmcpRosterEntryDestruct(&added);
        return ok;
    });
}

bool ZetTestRouter::Select(const std::vector<std::string> &uris) {
    State &s = *state_;
    return RunOnLoop([&] {
        std::vector<ZetCmcpServerMemberHandle *> joined;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            joined = s.joined;
        }
        ZetVector_ZetUri selected;
        ZetVector_ZetUriConstructDefault(&selected, s.allocator);
        // With nobody joined there is no one to select for, so the result is false. Each joined
        // member gets the same list, and the first one that refuses it stops the round.
        bool ok = !joined.empty() && s.Uris(uris, &selected);
        for (ZetCmcpServerMemberHandle *m : joined)
            ok = ok && m->operations->notifySelectedParticipants(m, &selected);
        ZetVector_ZetUriDestruct(&selected);
        return ok;
    });
}

bool ZetTestRouter::Disconnect() {
    State &s = *state_;
    std::vector<ZetScipSessionInterface *> ending;
    {
        // Ending a call ourselves reports nothing back, so the conference empties here.
        std::lock_guard<std::mutex> hold(s.lock);
        // The swap empties live under the lock, so neither the destructor nor a second Disconnect
        // ends these calls again. Their references stay in sessions.
        ending.swap(s.live);
        s.joined.clear();
        s.journal.push_back("disconnected " + std::to_string(ending.size()));
    }
    // Done without the lock, since closing media can write to the journal through Note.
    for (ZetScipSessionInterface *session : ending) {
        session->operations->terminate(session);
        if (s.media != nullptr)
            s.media->Close(session);
    }
    // False when no call was live, although the journal then still gets "disconnected 0".
    return !ending.empty();
}

bool ZetTestRouter::ForwardMedia() {
    State &s = *state_;
    if (s.media == nullptr || !s.media->Register())
        return false;
    // Set only after Register has succeeded, because from here on Initiated opens media for new
    // calls. Calls that came in earlier stay without it.
    s.forwarding = true;
    return true;
}

ZetTestRouter::MediaCounts ZetTestRouter::mediaCounts() const {
    const ZetTestRouterMedia *m = state_->media.get();
    if (m == nullptr)
        return {};
    // The counters are read one after another while media may be flowing, so they need not add up
    // to one moment; compare them once the traffic has settled.
    return {m->rtpIn.load(), m->rtpOut.load(), m->rtcpIn.load(), m->rtcpOut.load(), m->refused.load(), m->unprotected.load()};
}

size_t ZetTestRouter::joined() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    // Counts members, not calls: a call that has not subscribed, or whose member has ended, is not
    // in it.
    return state_->joined.size();
}

std::vector<std::string> ZetTestRouter::journal() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    // Returned by value, so the caller can go through it while the router goes on writing.
    return state_->journal;
}

bool ZetTestRouter::WaitUntil(const std::function<bool(const std::vector<std::string> &)> &done) const {
    // done gets a fresh copy on each try and runs without the lock, so it may call other methods
    // of the router.
    return ZetTestWaitUntil([&] { return done(journal()); });
}

bool ZetTestRouter::WaitFor(const std::string &line) const {
    // The whole line has to be equal: waiting for "call ended" does not match "call ended 0". A
    // line written before the call counts too, so one that can occur twice needs WaitUntil with a
    // count.
    return WaitUntil([&](const std::vector<std::string> &j) { return std::find(j.begin(), j.end(), line) != j.end(); });
}
