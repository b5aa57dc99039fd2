// The client conference: its selection rules and serial delivery driven
// straight through its membership listener, then whole conference calls
// against a focus played by the membership stack's own server side on the
// second stack of the pair. Every exchange is carried by Pump on the test
// thread, every timer on the test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Cmcp/ZetCmcpServerMember.h"
#include "Signaling/Scip/ZetScipSession.h"
#include "client/ZetClientConference.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetRemoteParticipant.h"
#include "support/ZetLogCapture.h"
#include "support/ZetScipStackPair.h"
#include "support/ZetTestAllocator.h"
#include "ZetClientTestSupport.h"

namespace ZetClientConferenceTest {

using Events = std::vector<std::string>;

// One person as a test writes it down. People are addressed by uri, in selections and leaving
// lists, while the event lines show name. Each number in sources becomes a video source with that
// id.
struct Member {
    std::string uri;
    std::string name;
    std::vector<uint32_t> sources;
};

// Roster entries as the membership hands them over.
struct Roster {
    // Owned here and released by the destructor, so a Roster must live at least as long as the
    // call it is passed to.
    ZetVector_ZetCmcpRosterEntry entries{};
    // Builds each entry in locals, pushes it and destructs the locals at once, so the vector has
    // to hold its own entry by then. The checks are EXPECT because GoogleTest's ASSERT macros
    // return from the function and cannot be used in a constructor.
    explicit Roster(ZetAllocator *a, const std::vector<Member> &members = {}) {
        ZetVector_ZetCmcpRosterEntryConstructDefault(&entries, a);
        for (const Member &m : members) {
            ZetUri uri;
            EXPECT_NE(ZetUriConstructCStr(&uri, m.uri.c_str(), a), nullptr);
            ZetCmcpRosterEntry e;
            EXPECT_NE(ZetCmcpRosterEntryConstruct(&e, &uri, m.name.c_str(), a), nullptr);
            for (uint32_t id : m.sources) {
                ZetClientTest::Source s(a, ZET_MEDIA_TYPE_VIDEO, id);
                EXPECT_TRUE(ZetVector_ZetSourcePushBack(&e.sources, s.get()));
            }
            EXPECT_TRUE(ZetVector_ZetCmcpRosterEntryPushBack(&entries, &e));
            ZetCmcpRosterEntryDestruct(&e);
            ZetUriDestruct(&uri);
        }
    }
    ~Roster() { ZetVector_ZetCmcpRosterEntryDestruct(&entries); }
};

// The same wrapper for plain address lists, used for selections and for the people leaving. An
// empty texts gives a valid empty list, which the roster-change calls are handed when nobody
// leaves.
struct Uris {
    ZetVector_ZetUri list{};
    Uris(ZetAllocator *a, const std::vector<std::string> &texts) {
        ZetVector_ZetUriConstructDefault(&list, a);
        for (const std::string &t : texts) {
            ZetUri uri;
            EXPECT_NE(ZetUriConstructCStr(&uri, t.c_str(), a), nullptr);
            EXPECT_TRUE(ZetVector_ZetUriPushBack(&list, &uri));
            ZetUriDestruct(&uri);
        }
    }
    ~Uris() { ZetVector_ZetUriDestruct(&list); }
};

// P(3) gives "scip:p3@focus". People names the same index "p3", so a number in a selection and a
// name in the expected events refer to the same person.
std::string P(int i) { return "scip:p" + std::to_string(i) + "@focus"; }
std::string Name(const ZetRemoteParticipant *p) { return ZetStringCStr(&p->impl->name); }
// Prints the not-selected marker as a dash, so "p1 1>-" reads as p1 losing slot 1 and "p2 ->0" as
// p2 entering slot 0.
std::string Slot(uint32_t s) { return s == ZET_REMOTE_PARTICIPANT_NOT_SELECTED ? "-" : std::to_string(s); }
// Show values as the focus received them: the presence word, then preference and window size.
std::string ShowValues(const ZetShowParams &v) {
    // Presence 3 with preference 7 and a 640 by 360 window prints as "(3 7 640x360)", and zeroed
    // parameters print as "(0 0 0x0)". The frame rate is not printed.
    return "(" + std::to_string(v.presence) + " " + std::to_string(v.preference) + " " +
           std::to_string(v.windowWidth) + "x" + std::to_string(v.windowHeight) + ")";
}

// ---- The conference alone, its membership played by direct listener calls.

class ClientConference : public ZetClientTest::ModuleSuite {
  public:
    // Ties the signalling library's lifetime to a member of the fixture. SetUp checks ok before it
    // touches the stacks, and the destructor runs after TearDown has dropped the pair.
    struct Module {
        bool ok = ZetScipSignalingInitialize() != ZET_FALSE;
        ~Module() { ZetScipSignalingUninitialize(); }
    };

    // Builds from the bottom up: stacks, then the local participant, then the conference on top of
    // it. A fatal assertion leaves SetUp early but GoogleTest still runs TearDown, so lpBuilt and
    // built record how far construction came.
    void SetUp() override {
        ASSERT_TRUE(module.ok);
        pair->Start();
        uint32_t status = 99;
        ASSERT_NE(ZetLocalParticipantConstruct(&lp, "Me", pair->Interface(&pair->a), nullptr, ZET_FALSE, nullptr,
                                               pair->timers, nullptr, this, allocator, &status),
                  nullptr);
        lpBuilt = true;
        // Set on the local participant rather than on the conference, yet written to the same
        // events list. That lets a test check the order between a participant's sources going and
        // the participant itself going.
        lp.callbacks.sourceRemoved = [](ZetLocalParticipant *p, ZetRemoteParticipant *who, ZetRemoteSource *s, void *) {
            Of(p)->events.push_back(Name(who) + " source removed " + std::to_string(s->impl->source.id));
        };
        ASSERT_NE(ZetClientConferenceConstruct(&c, "conf", this, &lp, allocator), nullptr);
        built = true;
        // The handlers are lambdas without captures, since the table holds plain function
        // pointers, so they find the fixture through userData. The text starts with the number now
        // selected and then gives each changed participant as old slot, ">" and new slot.
        c.handlers.onSelectionChanged = [](ZetClientConference *c, ZetRemoteParticipant *who, const uint32_t *from,
                                           const uint32_t *to, uint32_t count, uint32_t selected, void *) {
            auto *self = static_cast<ClientConference *>(c->userData);
            std::string line = "selected " + std::to_string(selected) + ":";
            for (uint32_t i = 0; i < count; ++i)
                line += " " + Name(&who[i]) + " " + Slot(from[i]) + ">" + Slot(to[i]);
            self->events.push_back(line);
        };
        c.handlers.onParticipantAdded = [](ZetClientConference *c, ZetRemoteParticipant *who, void *) {
            static_cast<ClientConference *>(c->userData)->events.push_back(Name(who) + " added");
        };
        c.handlers.onParticipantRemoved = [](ZetClientConference *c, ZetRemoteParticipant *who, void *) {
            static_cast<ClientConference *>(c->userData)->events.push_back(Name(who) + " removed");
        };
        c.handlers.onParticipantUpdated = [](ZetClientConference *c, ZetRemoteParticipant *who, void *) {
            static_cast<ClientConference *>(c->userData)->events.push_back(Name(who) + " updated");
        };
        c.state = ZET_CONFERENCE_STATE_JOINED; // as after a join without a membership to call
    }
    // Takes things down in the reverse order of SetUp: the conference was constructed with lp and
    // so goes before it. The pump runs while both stacks still exist, so exchanges left over from
    // the destructors can still be carried.
    void TearDown() override {
        if (built)
            ZetClientConferenceDestruct(&c);
        if (lpBuilt)
            ZetLocalParticipantDestruct(&lp);
        pair->Pump();
        pair.reset();
    }
    static ClientConference *Of(ZetLocalParticipant *p) { return static_cast<ClientConference *>(p->userData); }

    // The table through which a membership would report to the conference. Tests call it directly
    // and pass a null membership, so no focus and no network exchange are involved.
    const ZetCmcpMembershipListenerTable *T() { return c.membershipListener.table; }
    // Delivers a complete roster, not a change: someone known but missing from members is removed,
    // and someone known and still listed is reported as updated. The Roster dies on return, so
    // nothing may go on pointing into its entries.
    void Full(const std::vector<Member> &members) {
        Roster r(allocator, members);
        T()->onRoster(&c.membershipListener, nullptr, &r.entries);
    }
    // n participants p0..p(n-1), the one at `local` (if any) under this endpoint's own address.
    void People(int n, int local = -1) {
        // The local person keeps the name "p" plus index and differs in address alone, so expected
        // lists stay uniform. People(0) delivers an empty roster, which the selection cases use to
        // clear the conference.
        std::vector<Member> members;
        for (int i = 0; i < n; ++i)
            members.push_back({i == local ? pair->a.uri : P(i), "p" + std::to_string(i), {}});
        Full(members);
    }
    // The order of uris matters: it is the order in which the focus lists the people, and the
    // first one accepted gets slot 0. An address that belongs to nobody in the roster is allowed
    // and is passed over.
    void Select(const std::vector<std::string> &uris) {
        Uris u(allocator, uris);
        T()->onSelectedParticipants(&c.membershipListener, nullptr, u.list.begin, ZetVector_ZetUriSize(&u.list));
    }
    // Reads the conference's own list in slot order instead of the event texts, so a case is
    // judged by the state left behind and not by what was reported on the way.
    std::vector<std::string> SelectedNames() {
        std::vector<std::string> out;
        for (ZetRemoteParticipant *s = c.userSelected.begin; s != c.userSelected.end; ++s)
            out.push_back(Name(s));
        return out;
    }

    // Declaration order matters, because members are destroyed from the last to the first. The
    // pair has to go before module shuts signalling down, and the allocator has to outlast them
    // both.
    ZetLogCapture log;
    ZetTestAllocator allocator;
    Module module;
    std::unique_ptr<ZetScipStackPair> pair = std::make_unique<ZetScipStackPair>(allocator);
    ZetLocalParticipant lp{};
    bool lpBuilt = false;
    ZetClientConference c{};
    bool built = false;
    Events events;
};

// Runs each case as a full cycle: fill the roster, set count and policy, deliver the selection,
// compare, then empty the roster so that the next case starts with nobody selected.
TEST_F(ClientConference, SelectedListFollowsCountPolicyAndTheFocusOrder) {
    struct Case {
        const char *what;
        int people;
        int local;                    // index with this endpoint's address, -1 none
        std::vector<int> selected;    // indices into the people; -2 names nobody known
        // Upper limit on the selected people. With n at 2 the list p3, p2, p1 yields p3 and p2,
        // and with n at 0 nobody is taken however long the list is.
        uint32_t n;
        // Decides about this endpoint's own entry: 0 treats it like any other, 1 leaves it out
        // even when it stands alone, and 2 leaves it out beside others but takes it when it is the
        // sole entry.
        uint32_t policy;
        std::vector<std::string> expected;
    };
    // The expected names for the long list: p0 to p23 without p1, so 23 names. The stranger in
    // position 1 still uses up one of the 24 places looked at, which is why p24 does not move up
    // to fill the gap.
    std::vector<std::string> first23;
    for (int i = 0; i < 24; ++i)
        if (i != 1)
            first23.push_back("p" + std::to_string(i));
    // Thirty positions with an unknown address in the second one. As n is 30 in that case, the
    // shorter result comes from the limit on the list and not from the count.
    std::vector<int> thirty;
    for (int i = 0; i < 30; ++i)
        thirty.push_back(i == 1 ? -2 : i);
    const Case cases[] = {
        {"N 0 selects nobody", 3, -1, {0, 1, 2}, 0, 2, {}},
        {"only the first 24, unknown skipped", 30, -1, thirty, 30, 0, first23},
        {"policy 0 takes self like anyone", 3, 0, {0, 1}, 2, 0, {"p0", "p1"}},
        {"policy 1 never takes self", 3, 0, {0, 1}, 2, 1, {"p1"}},
        {"policy 2 skips self beside others", 3, 0, {0, 1}, 2, 2, {"p1"}},
        {"policy 2 takes self when alone", 3, 0, {0}, 2, 2, {"p0"}},
        {"policy 1 drops self even alone", 3, 0, {0}, 2, 1, {}},
        {"N cuts the list", 4, -1, {3, 2, 1}, 2, 2, {"p3", "p2"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        People(k.people, k.local);
        // Written straight into the fields, before the selection is delivered, so the count and
        // policy are in place when Select computes the result and no setter has a selection to
        // recompute.
        c.numSelected = k.n;
        c.selfViewLoopbackPolicy = k.policy;
        // Turns indices into addresses: -2 becomes an address nobody has, the local index becomes
        // this endpoint's own address as People registered it, and the rest go through P.
        std::vector<std::string> uris;
        for (int i : k.selected)
            uris.push_back(i == -2 ? "scip:stranger@focus" : i == k.local ? pair->a.uri : P(i));
        Select(uris);
        EXPECT_EQ(SelectedNames(), k.expected);
        // Removing everyone must also empty the selection. Otherwise a participant who has left
        // would stay in userSelected and carry over into the next case.
        People(0);
        EXPECT_TRUE(SelectedNames().empty());
    }
}

// Follows one selection through entering, swapping, lowering the count and a departure. The
// expected texts build on each other, so a changed step also alters what the later ones should
// report.
TEST_F(ClientConference, MovesLoweringAndRemovalGiveOneEntryPerChangedSlot) {
    People(4);
    ZetClientConferenceSetNumSelected(&c, 3);
    events.clear();
    Select({P(0), P(1), P(2)});
    EXPECT_EQ(events, Events{"selected 3: p0 ->0 p1 ->1 p2 ->2"});
    events.clear();
    log.clear();
    Select({P(2), P(1), P(0)});
    // Slots went from p0, p1, p2 to p2, p1, p0. The two that moved are reported in the order of
    // their new slots, and the total still says 3 because it counts the selected and not the
    // changes.
    EXPECT_EQ(events, Events{"selected 3: p2 2>0 p0 0>2"});
    // p1 stayed in its slot: no entry, still logged.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "p1 is selected. Generation = 1"), 1u);
    events.clear();
    ZetClientConferenceSetNumSelected(&c, 1);
    // p2 holds slot 0 and is untouched by the lower count, while p1 and p0 lose slots 1 and 2
    // without the focus sending a new list.
    EXPECT_EQ(events, Events{"selected 1: p1 1>- p0 2>-"});
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "p0 is no longer selected."), 1u);
    events.clear();
    // Setting the value already in force must not produce a selection event, so a handler may take
    // each event as a real change.
    ZetClientConferenceSetNumSelected(&c, 1);
    EXPECT_TRUE(events.empty());
    // A selected participant leaving frees its slot after the whole notification.
    Full({{P(0), "p0", {}}, {P(1), "p1", {}}, {P(3), "p3", {}}});
    // The focus's last list was p2, p1, p0, and with p2 gone the next in that list, p1, takes slot
    // 0. The new selection is reported ahead of the updates, and the removal of p2 comes last.
    EXPECT_EQ(events, (Events{"selected 1: p1 ->0 p2 0>-", "p0 updated", "p1 updated", "p3 updated", "p2 removed"}));
}

TEST_F(ClientConference, FullListOmittingSomeoneRemovesItsSourcesFirst) {
    Full({{P(1), "p1", {11, 12}}, {P(2), "p2", {21}}});
    EXPECT_EQ(events, (Events{"p1 added", "p2 added"}));
    ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(&lp.mediaSession, 12);
    ASSERT_NE(receiver, nullptr);
    // The lookup hands out a reference that the caller must give back. Held on to, it would keep
    // the receiver alive beyond the removal tested below.
    ZetClientReceiverRemoveReference(receiver);
    events.clear();
    Full({{P(2), "p2", {21}}});
    // Those who stay are reported first. Then each source of p1 goes before p1 itself, so a source
    // callback still has a present participant to name.
    EXPECT_EQ(events, (Events{"p2 updated", "p1 source removed 11", "p1 source removed 12", "p1 removed"}));
    EXPECT_EQ(ZetClientMediaSessionFindReceiver(&lp.mediaSession, 12), nullptr);
}

TEST_F(ClientConference, NothingIsDeliveredAfterStop) {
    // Put back to joining so that the join result below would mean something. After the stop, the
    // successful result 0 must neither call the handler nor move the state away from ended.
    c.state = ZET_CONFERENCE_STATE_JOINING;
    c.handlers.onJoinResult = [](ZetClientConference *c, uint32_t, void *) {
        static_cast<ClientConference *>(c->userData)->events.push_back("join");
    };
    ZetClientConferenceStop(&c);
    T()->onJoinResult(&c.membershipListener, nullptr, 0);
    EXPECT_EQ(ZetClientConferenceGetState(&c), ZET_CONFERENCE_STATE_ENDED);
    EXPECT_TRUE(events.empty());
    People(2);
    EXPECT_TRUE(events.empty());
}

// Here the stop comes from inside a delivery on the same thread, so it must not wait for that
// delivery to end: it would be waiting for itself. The rest of the roster being delivered is
// dropped as well.
TEST_F(ClientConference, StopFromItsOwnHandlerReturnsAndNothingIsDeliveredAfter) {
    c.handlers.onParticipantAdded = [](ZetClientConference *c, ZetRemoteParticipant *who, void *) {
        auto *self = static_cast<ClientConference *>(c->userData);
        self->events.push_back(Name(who) + " added");
        if (Name(who) != "p1")
            return;
        // Queued behind this delivery before the stop: dropped with it.
        Roster late(c->allocator, {{P(9), "p9", {}}});
        c->membershipListener.table->onRoster(&c->membershipListener, nullptr, &late.entries);
        ZetClientConferenceStop(c);
        self->events.push_back("stopped");
    };
    c.handlers.onSourceAdded = [](ZetClientConference *c, ZetRemoteParticipant *who, ZetRemoteSource *s, void *) {
        static_cast<ClientConference *>(c->userData)->events.push_back(Name(who) + " source added " +
                                                                        std::to_string(s->impl->source.id));
    };
    Full({{P(0), "p0", {1}}, {P(1), "p1", {11, 12}}, {P(2), "p2", {21}}});
    // The roster is walked person by person, each followed by their sources. The stop falls
    // between p1 and source 11, so p1's sources, p2 and the queued p9 go unreported, and no
    // removals are reported either.
    EXPECT_EQ(events, (Events{"p0 added", "p0 source added 1", "p1 added", "stopped"}));
    EXPECT_EQ(ZetClientConferenceGetState(&c), ZET_CONFERENCE_STATE_ENDED);
    EXPECT_EQ(ZetClientMediaSessionFindReceiver(&lp.mediaSession, 11), nullptr);
    events.clear();
    People(2);
    ZetClientConferenceSetNumSelected(&c, 2);
    EXPECT_TRUE(events.empty());
}

TEST_F(ClientConference, GenericDataWaitsItsTurnBehindTheDeliveryInProgress) {
    c.handlers.onGenericData = [](ZetClientConference *c, const char *source, const char *destination,
                                  const char *name, const char *content, void *) {
        static_cast<ClientConference *>(c->userData)
            ->events.push_back(std::string("data ") + source + " " + (destination != nullptr ? destination : "-") +
                               " " + name + " " + content);
    };
    c.handlers.onParticipantAdded = [](ZetClientConference *c, ZetRemoteParticipant *who, void *) {
        static_cast<ClientConference *>(c->userData)->events.push_back(Name(who) + " added");
        if (Name(who) == "p0") {
            const ZetCmcpMembershipListenerTable *t = c->membershipListener.table;
            // Both messages are posted while the roster holding p0 and p1 is still being
            // delivered. They must come after "p1 added", which shows that a queued item waits for
            // the whole update and not just for the current handler.
            t->onGenericData(&c->membershipListener, nullptr, "scip:p0@focus", nullptr, "chat", "hi");
            t->onGenericData(&c->membershipListener, nullptr, "scip:p0@focus", "scip:me@here", "chat", "you");
        }
    };
    People(2);
    EXPECT_EQ(events, (Events{"p0 added", "p1 added", "data scip:p0@focus - chat hi",
                              "data scip:p0@focus scip:me@here chat you"}));
    events.clear();
    ZetClientConferenceStop(&c);
    T()->onGenericData(&c.membershipListener, nullptr, "scip:p0@focus", nullptr, "chat", "late");
    // A stop from outside a delivery still reports the people leaving, unlike the stop from a
    // handler in the test before. The message that arrives after it is dropped.
    EXPECT_EQ(events, (Events{"p0 removed", "p1 removed"}));
}

TEST_F(ClientConference, EntriesBeyondTheCapAreLeftOutWithOneWarning) {
    // The limit is set without naming a conference, so it reaches beyond this one. It is put back
    // to 1024 right after the roster is delivered, or later tests would run with room for two.
    ZetClientConferenceSetMaxParticipants(2);
    People(4);
    ZetClientConferenceSetMaxParticipants(1024);
    EXPECT_EQ(events, (Events{"p0 added", "p1 added"}));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Leaving out conference participants beyond 2"), 1u);
}

TEST_F(ClientConference, UpdatesFromThreadsAndHandlersArriveOneAtATimeInPostingOrder) {
    struct Seen {
        // Counts the handlers running at this moment. Each handler adds one on entry and takes it
        // off on exit, so a non-zero value found on entry means two deliveries overlapped.
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        // A plain vector without a lock, although deliveries may come from several threads. It
        // relies on the very rule under test, that handlers run one at a time.
        std::vector<std::string> names;
        bool postedInner = false;
    };
    static Seen *gSeen;
    Seen seen;
    gSeen = &seen;
    c.handlers.onParticipantAdded = [](ZetClientConference *c, ZetRemoteParticipant *who, void *) {
        if (gSeen->inside.fetch_add(1) != 0)
            gSeen->overlapped = true;
        gSeen->names.push_back(Name(who));
        // Posts one further update from inside the handler for t0-0, with postedInner keeping it
        // to a single time. It has to be queued, since a nested delivery would show as an overlap
        // and as a changed last name.
        if (Name(who) == "t0-0" && !gSeen->postedInner) {
            gSeen->postedInner = true;
            Roster inner(c->allocator, {{"scip:inner@focus", "inner", {}}});
            ZetVector_ZetCmcpRosterEntry none;
            ZetVector_ZetCmcpRosterEntryConstructDefault(&none, c->allocator);
            ZetVector_ZetUri left;
            ZetVector_ZetUriConstructDefault(&left, c->allocator);
            c->membershipListener.table->onRosterChange(&c->membershipListener, nullptr, &inner.entries, &none,
                                                        &left);
            // Queued behind this delivery, not delivered inside it.
            EXPECT_EQ(gSeen->names.back(), "t0-0");
            ZetVector_ZetUriDestruct(&left);
            ZetVector_ZetCmcpRosterEntryDestruct(&none);
        }
        gSeen->inside.fetch_sub(1);
    };
    constexpr int kThreads = 3, kEach = 40;
    // Holds the threads until all three have started, so that their updates really compete instead
    // of running one thread after the other.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                Roster added(allocator, {{"scip:" + name + "@focus", name, {}}});
                Roster none(allocator);
                Uris left(allocator, {});
                T()->onRosterChange(&c.membershipListener, nullptr, &added.entries, &none.entries, &left.list);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(seen.overlapped.load());
    // Three threads with 40 names each plus the inner one make 121. Nothing pumps here, so each
    // posted update must have been delivered by the time the posting threads have ended.
    ASSERT_EQ(seen.names.size(), size_t{kThreads * kEach + 1});
    // The next index expected from each thread. Names of different threads may interleave freely,
    // but within one thread t1-0 must come before t1-1. The thread is read from a single digit, so
    // kThreads must stay below 11.
    std::vector<int> next(kThreads, 0);
    bool innerSeen = false;
    for (const std::string &n : seen.names) {
        if (n == "inner") {
            innerSeen = true;
            continue;
        }
        const int t = n[1] - '0';
        EXPECT_EQ(n, "t" + std::to_string(t) + "-" + std::to_string(next[t])) << "out of order";
        ++next[t];
        if (n == "t0-0") {
            // The inner update is posted by the handler for t0-0, so it cannot have been seen
            // before that name was.
            EXPECT_FALSE(innerSeen);
        }
    }
    EXPECT_TRUE(innerSeen);
}

// Every update is computed against the participants as the updates posted
// before it left them, so a replay of the deliveries must agree with itself:
// one participant that all threads add and remove in turn is added and removed
// strictly alternately, whatever thread delivers.
TEST_F(ClientConference, UpdatesFromThreadsKeepOnePostingOrderAcrossThreads) {
    // Rebuilds the conference's membership from the deliveries alone. Contradictions are collected
    // as text in faults and checked after the threads have ended, so the handlers just record.
    struct Replay {
        std::set<std::string> present;
        std::vector<std::string> faults;
        std::vector<std::vector<int>> added; // per thread, the indices in delivery order
        uint32_t sharedChanges = 0;
    };
    static Replay *gReplay;
    constexpr int kThreads = 3, kEach = 60;
    Replay replay;
    replay.added.resize(kThreads);
    gReplay = &replay;
    c.handlers.onParticipantAdded = [](ZetClientConference *, ZetRemoteParticipant *who, void *) {
        const std::string name = Name(who);
        if (!gReplay->present.insert(name).second)
            gReplay->faults.push_back(name + " added twice");
        // A name such as t1-42 is split into thread 1 and index 42: the digit after the t, then
        // what follows the dash. This holds for single-digit thread numbers.
        if (name == "shared")
            ++gReplay->sharedChanges;
        else
            gReplay->added[name[1] - '0'].push_back(std::stoi(name.substr(3)));
    };
    c.handlers.onParticipantRemoved = [](ZetClientConference *, ZetRemoteParticipant *who, void *) {
        if (gReplay->present.erase(Name(who)) == 0)
            gReplay->faults.push_back(Name(who) + " removed while absent");
        // Needs no check of the name, because the shared participant is the one person these
        // threads ever list as leaving.
        ++gReplay->sharedChanges;
    };
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                std::vector<Member> joining = {{"scip:" + name + "@focus", name, {}}};
                std::vector<std::string> leaving;
                // Alternates joining and leaving, shifted by the thread number: at index 0,
                // threads 0 and 2 add the shared participant while thread 1 removes it. Many
                // updates thus ask for what already holds, and these must not appear as a second
                // add or a removal of someone absent.
                if ((i + t) % 2 == 0)
                    joining.push_back({"scip:shared@focus", "shared", {}});
                else
                    leaving.push_back("scip:shared@focus");
                Roster added(allocator, joining), none(allocator);
                Uris left(allocator, leaving);
                T()->onRosterChange(&c.membershipListener, nullptr, &added.entries, &none.entries, &left.list);
            }
        });
    for (std::thread &t : threads)
        t.join();
    // GoogleTest evaluates the streamed message just when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(replay.faults.empty()) << replay.faults.front();
    // Guards against a hollow pass: if the shared participant had not changed at all, the check
    // for alternation would have tested nothing.
    EXPECT_GT(replay.sharedChanges, 0u);
    std::vector<int> inOrder(kEach);
    for (int i = 0; i < kEach; ++i)
        inOrder[i] = i;
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(replay.added[t], inOrder) << "thread " << t;
    // Nothing lost: the replay ends where the conference is.
    ZetVector_ZetRemoteParticipant everyone;
    ZetVector_ZetRemoteParticipantConstructDefault(&everyone, allocator);
    ASSERT_TRUE(ZetClientConferenceGetParticipants(&c, &everyone));
    // Compares by name what the conference says it holds with what the deliveries add up to. An
    // update applied but not delivered, or the reverse, shows up as a difference between the two
    // sets.
    std::set<std::string> kept;
    for (ZetRemoteParticipant *who = everyone.begin; who != everyone.end; ++who)
        kept.insert(Name(who));
    ZetVector_ZetRemoteParticipantDestruct(&everyone);
    EXPECT_EQ(kept, replay.present);
    c.handlers = ZetClientConferenceHandlers{}; // the replay ends with this scope, the conference later
}

// ---- Conference calls: a focus on the pair's second stack, played by the
// membership stack's server side; both sides write one journal.

struct Focus {
    // The stack hands back a pointer to base, and the callbacks cast it to Session to reach the
    // focus. That works because base is the first member, so it has to stay first.
    struct Session {
        ZetScipSessionListener base;
        Focus *focus;
    };
    // Follows the same layout rule as Session: Of casts the listener pointer back to Members, so
    // base must remain the first member.
    struct Members {
        ZetCmcpServerMemberListener base;
        Focus *focus;
    };
    Session session{{&kSessionOperations}, this};
    Members members{{&kMemberTable}, this};
    ZetCmcpServerSubscriberListener subscribers{&kSubscriberTable};
    ZetAllocator *allocator = nullptr;
    Events *journal = nullptr;
    // Read at the moment a member asks to join, so a test sets it before placing the call.
    bool refuse = false;
    std::vector<Member> roster;
    // Holds one reference to each session of the test, from earlier calls too, with the newest at
    // the back. Uninstall gives them back.
    std::vector<ZetScipSessionInterface *> sessions;
    ZetCmcpServerMemberHandle *member = nullptr; // one reference

    static Focus *Of(ZetCmcpServerMemberListener *l) { return reinterpret_cast<Members *>(l)->focus; }
    // Answers an incoming call at once. The session is kept past this callback, so a reference is
    // taken first.
    static int32_t Initiated(ZetScipSessionListener *l, ZetScipSessionInterface *s, ZetBool,
                             const ZetVector_ZetString *) {
        Focus *f = reinterpret_cast<Session *>(l)->focus;
        ZetProtocolRefAddReference(s->reference);
        f->sessions.push_back(s);
        // The capabilities have to be set before accept, so that the answer can tell the caller it
        // has reached a focus. The caller's side shows this as "connected 1" in the journal.
        ZetCapabilities caps;
        ZetCapabilitiesConstructDefault(&caps, f->allocator);
        caps.focus = ZET_TRUE;
        caps.valid = ZET_TRUE;
        s->operations->setLocalCapabilities(s, &caps);
        ZetCapabilitiesDestruct(&caps);
        s->operations->accept(s);
        return 0;
    }
    static void Nothing(ZetScipSessionListener *, ZetScipSessionInterface *) {}
    static void Terminated(ZetScipSessionListener *, ZetScipSessionInterface *, uint32_t) {}
    static void Updated(ZetScipSessionListener *, ZetScipSessionInterface *, ZetBool) {}
    static constexpr ZetScipSessionListenerOperations kSessionOperations = {
        Initiated, Nothing, Terminated, Nothing, Updated, Updated, nullptr, nullptr, nullptr};
    static const ZetCmcpServerMemberListenerTable kMemberTable;
    static constexpr ZetCmcpServerSubscriberListenerTable kSubscriberTable = {
        [](ZetCmcpServerSubscriberListener *, ZetCmcpServerSubscriberHandle *, const ZetUri *, const char *,
           const ZetVector_ZetString *) -> uint32_t { return 0; },
        nullptr};

    void Install(ZetScipSignalingInterface *i) {
        i->operations->setListener(i, &session.base, nullptr);
        i->operations->setAcceptMembers(i, &members.base, nullptr);
        i->operations->setAcceptSubscribers(i, &subscribers, nullptr);
    }
    // Takes the listeners away first, so that no callback comes into this object while its
    // references are being given back.
    void Uninstall(ZetScipSignalingInterface *i) {
        i->operations->setListener(i, nullptr, nullptr);
        i->operations->setAcceptMembers(i, nullptr, nullptr);
        i->operations->setAcceptSubscribers(i, nullptr, nullptr);
        DropMember();
        for (ZetScipSessionInterface *s : sessions)
            ZetProtocolRefRemoveReference(s->reference);
        sessions.clear();
    }
    // Can be called with no member held, and clears the pointer so that a second call releases
    // nothing twice.
    void DropMember() {
        if (member != nullptr)
            ZetProtocolRefRemoveReference(member->reference);
        member = nullptr;
    }
};

// Starts from a zeroed table, so entries that are not assigned here stay null. The callbacks for
// requests write one journal text each, which makes the order in which requests reach the focus
// checkable.
const ZetCmcpServerMemberListenerTable Focus::kMemberTable = [] {
    ZetCmcpServerMemberListenerTable t{};
    t.onMemberJoin = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, ZetCmcpSessionHandle *,
                        const char *conference, const char *) -> ZetBool {
        Focus *f = Of(l);
        // Written before the decision, so a refused join leaves its trace in the journal as well.
        f->journal->push_back(std::string("focus join ") + conference);
        if (f->refuse)
            return ZET_FALSE;
        // Gives up the member of the previous call before keeping the new one, so member refers to
        // the latest join and holds a single reference.
        f->DropMember();
        ZetProtocolRefAddReference(m->reference);
        f->member = m;
        EXPECT_TRUE(m->operations->accept(m));
        return ZET_TRUE;
    };
    t.onMemberTerminated = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t reason) {
        Of(l)->journal->push_back("focus member ended " + std::to_string(reason));
    };
    t.onShowSource = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t id,
                        const ZetShowParams *params) -> ZetBool {
        // The parameters may be null, in which case just the source id is journalled.
        Of(l)->journal->push_back("focus show " + std::to_string(id) + (params != nullptr ? ShowValues(*params) : ""));
        return ZET_TRUE;
    };
    t.onShowGenerations = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *,
                             const ZetVector_ZetCmcpGenerationRequest *g) -> ZetBool {
        std::string line = "focus generations";
        for (const ZetCmcpGenerationRequest *r = g->begin; r != g->end; ++r)
            line += " " + std::to_string(r->id) + (r->on ? "on" : "off") + ShowValues(r->params);
        Of(l)->journal->push_back(line);
        return ZET_TRUE;
    };
    t.onDynamicAudio = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t count) {
        Of(l)->journal->push_back("focus audio " + std::to_string(count));
    };
    t.onAutoSource = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t id) -> ZetBool {
        Of(l)->journal->push_back("focus select " + std::to_string(id));
        return ZET_TRUE;
    };
    t.onHideSource = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t id) -> ZetBool {
        Of(l)->journal->push_back("focus hide " + std::to_string(id));
        return ZET_TRUE;
    };
    t.onSelfViewPolicy = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t policy) {
        Of(l)->journal->push_back("focus self-view " + std::to_string(policy));
    };
    t.onDynamicViewPolicy = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, ZetBool show) {
        Of(l)->journal->push_back("focus view policy " + std::to_string(show));
    };
    t.getRoster = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *,
                     ZetVector_ZetCmcpRosterEntry *out) -> ZetBool {
        // Builds the entries afresh from the test's plain list on each request, so a test decides
        // what a joining member sees by setting roster before the call.
        Roster r(Of(l)->allocator, Of(l)->roster);
        return ZetVector_ZetCmcpRosterEntryAssign(out, &r.entries) != nullptr ? ZET_TRUE : ZET_FALSE;
    };
    t.onGenericData = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, const char *source,
                         const char *destination, const char *protocol, const char *content) {
        Of(l)->journal->push_back(std::string("focus data ") + source + " " +
                                  (destination != nullptr ? destination : "-") + " " + protocol + " " + content);
    };
    return t;
}();

// Whole calls between a real local participant on stack a and the Focus on stack b. Both ends
// write into one journal, so a test can check the order of events across the two sides.
class ConferenceCall : public ZetClientTest::ModuleSuite {
  public:
    struct Module {
        bool ok = ZetScipSignalingInitialize() != ZET_FALSE;
        ~Module() { ZetScipSignalingUninitialize(); }
    };
    static ConferenceCall *Of(ZetLocalParticipant *p) { return static_cast<ConferenceCall *>(p->userData); }

    void SetUp() override {
        ASSERT_TRUE(module.ok);
        pair->Start();
        focus.allocator = allocator;
        focus.journal = &journal;
        // Listening starts before the participant exists, so the focus is ready for the first call
        // a test places.
        focus.Install(pair->Interface(&pair->b));
        uint32_t status = 99;
        ASSERT_NE(ZetLocalParticipantConstruct(&p, "Me", pair->Interface(&pair->a), nullptr, ZET_FALSE, nullptr,
                                               pair->timers, nullptr, this, allocator, &status),
                  nullptr);
        built = true;
        ZetLocalParticipantCallbacks &k = p.callbacks;
        k.connected = [](ZetLocalParticipant *p, ZetBool focus, void *) {
            Of(p)->journal.push_back("connected " + std::to_string(focus));
        };
        k.conferenceJoined = [](ZetLocalParticipant *p, void *) { Of(p)->journal.push_back("conference joined"); };
        k.callEnded = [](ZetLocalParticipant *p, uint32_t, uint32_t reason, void *) {
            Of(p)->journal.push_back("ended " + std::to_string(reason));
        };
        k.participantAdded = [](ZetLocalParticipant *p, ZetRemoteParticipant *who, void *) {
            Of(p)->journal.push_back("participant added " + Name(who));
        };
        k.participantRemoved = [](ZetLocalParticipant *p, ZetRemoteParticipant *who, void *) {
            Of(p)->journal.push_back("participant removed " + Name(who));
        };
        k.sourceAdded = [](ZetLocalParticipant *p, ZetRemoteParticipant *who, ZetRemoteSource *s, void *) {
            Of(p)->journal.push_back("source added " + Name(who) + " " + std::to_string(s->impl->source.id));
        };
        k.sourceRemoved = [](ZetLocalParticipant *p, ZetRemoteParticipant *who, ZetRemoteSource *s, void *) {
            Of(p)->journal.push_back("source removed " + Name(who) + " " + std::to_string(s->impl->source.id));
        };
        k.selectionChanged = [](ZetLocalParticipant *p, ZetRemoteParticipant *who, const uint32_t *from,
                                const uint32_t *to, uint32_t count, uint32_t selected, void *) {
            std::string line = "selection " + std::to_string(selected) + ":";
            for (uint32_t i = 0; i < count; ++i)
                line += " " + Name(&who[i]) + " " + Slot(from[i]) + ">" + Slot(to[i]);
            Of(p)->journal.push_back(line);
        };
        k.conferenceData = [](ZetLocalParticipant *p, const char *sender, const char *name, const char *content,
                              void *) {
            Of(p)->journal.push_back(std::string("conference data ") + sender + " " + name + " " + content);
        };
    }
    void TearDown() override {
        // The journal is printed for a failed test alone. After that the participant goes first
        // and a pump carries its farewell, then the focus lets go of its references, and a second
        // pump runs before the stacks are destroyed.
        if (HasFailure())
            for (const std::string &j : journal)
                printf("journal: %s\n", j.c_str());
        if (built)
            ZetLocalParticipantDestruct(&p);
        pair->Pump();
        focus.Uninstall(pair->Interface(&pair->b));
        pair->Pump();
        pair.reset();
    }

    void OfferConference(const char *conference);
    ZetLocalParticipantCallState State() { return ZetLocalParticipantGetCallState(&p); }
    uint32_t Call(const char *user) {
        ZetUri uri;
        // Puts a user part in front of the second stack's address by cutting off the scheme: for
        // conf1 the result is "scip:conf1@" plus the rest. The user part arrives at the focus as
        // the conference name.
        const std::string text = "scip:" + std::string(user) + "@" + pair->b.uri.substr(strlen("scip:"));
        EXPECT_NE(ZetUriConstructCStr(&uri, text.c_str(), allocator), nullptr);
        const uint32_t result = ZetLocalParticipantCall(&p, &uri);
        ZetUriDestruct(&uri);
        return result;
    }
    // Places a call and brings it to the joined state. A failed ASSERT leaves just this helper, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void Join() {
        ASSERT_EQ(Call("conf1"), 0u);
        pair->Pump();
        ASSERT_EQ(State(), ZET_CALL_STATE_CONNECTED);
        ASSERT_NE(p.conference, nullptr);
        ASSERT_EQ(ZetClientConferenceGetState(p.conference), ZET_CONFERENCE_STATE_JOINED);
        ASSERT_NE(focus.member, nullptr);
    }
    // Runs the pair until the call is idle. Hanging up is not enough by itself, because leaving
    // the conference and ending the call are exchanges with the focus that still have to take
    // place.
    void End() {
        pair->RunWhile([&] { return State() != ZET_CALL_STATE_IDLE; });
        ASSERT_EQ(State(), ZET_CALL_STATE_IDLE);
    }
    // Gives the position of the first matching text. A missing one is recorded as a failure and
    // yields the journal's size, so the caller's comparison can still be evaluated.
    size_t At(const std::string &line) {
        for (size_t i = 0; i < journal.size(); ++i)
            if (journal[i] == line)
                return i;
        ADD_FAILURE() << "no \"" << line << "\"";
        return journal.size();
    }

    ZetLogCapture log;
    ZetTestAllocator allocator;
    Module module;
    std::unique_ptr<ZetScipStackPair> pair = std::make_unique<ZetScipStackPair>(allocator);
    Events journal;
    Focus focus;
    ZetLocalParticipant p{};
    bool built = false;
};

TEST_F(ConferenceCall, JoinsFollowsTheRosterAndLeavesBeforeTheCallEnds) {
    focus.roster = {{P(1), "p1", {11, 12}}};
    ASSERT_NO_FATAL_FAILURE(Join());
    EXPECT_EQ(journal, (Events{"focus join conf1", "connected 1", "conference joined", "participant added p1",
                               "source added p1 11", "source added p1 12"}));
    ZetClientReceiver *receiver = ZetClientMediaSessionFindReceiver(&p.mediaSession, 12);
    ASSERT_NE(receiver, nullptr);
    ZetClientReceiverRemoveReference(receiver);

    journal.clear();
    Roster joined(allocator, {{P(2), "p2", {21}}}), none(allocator);
    Uris left(allocator, {P(1)});
    ASSERT_TRUE(ZetCmcpServerMemberNotifyRosterChange(focus.member, &joined.entries, &none.entries, &left.list));
    pair->Pump();
    // Within one roster change the newcomers are reported before those leaving, and the sources of
    // p1 go before p1 does.
    EXPECT_EQ(journal, (Events{"participant added p2", "source added p2 21", "source removed p1 11",
                               "source removed p1 12", "participant removed p1"}));
    EXPECT_EQ(ZetClientMediaSessionFindReceiver(&p.mediaSession, 12), nullptr);

    journal.clear();
    ZetLocalParticipantSetNumSelected(&p, 2);
    // P(1) has already left, so although two may be selected the result holds p2 alone and the
    // total says 1.
    Uris selected(allocator, {P(2), P(1)});
    ASSERT_TRUE(ZetCmcpServerMemberNotifySelectedParticipants(focus.member, &selected.list));
    pair->Pump();
    EXPECT_EQ(journal, (Events{"selection 1: p2 ->0"}));

    journal.clear();
    EXPECT_TRUE(ZetLocalParticipantHangUp(&p));
    ASSERT_NO_FATAL_FAILURE(End());
    // Checks the order of leaving: the people go on this side first, then the focus learns that
    // its member has ended, and the end of the call is reported last.
    EXPECT_LT(At("participant removed p2"), At("focus member ended 3"));
    EXPECT_LT(At("focus member ended 3"), At("ended 0"));
    EXPECT_EQ(journal.back(), "ended 0");
}

TEST_F(ConferenceCall, RequestsAndGenericDataReachTheFocus) {
    focus.roster = {{P(1), "p1", {11}}};
    ASSERT_NO_FATAL_FAILURE(Join());
    ZetUri uri;
    ASSERT_NE(ZetUriConstructCStr(&uri, P(1).c_str(), allocator), nullptr);
    ZetRemoteParticipant who;
    ASSERT_NE(ZetLocalParticipantFindRemoteParticipant(&p, &who, &uri), nullptr);
    ZetUriDestruct(&uri);
    ZetRemoteSource source;
    // source is declared without a value, and Assign works on an existing handle. The inner
    // assignment gives it a null impl first, so no stray pointer is taken for a held reference.
    ZetRemoteSourceHandleAssign(&(source = ZetRemoteSource{nullptr}), who.impl->sources.begin);
    journal.clear();
    // Only flagged values travel: the frame rate has no bit and stays behind.
    ZetShowParams params{};
    params.presence = ZET_SHOW_PARAMS_PREFERENCE | ZET_SHOW_PARAMS_WINDOW_SIZE;
    params.preference = 7;
    params.windowWidth = 640;
    params.windowHeight = 360;
    params.framesPerSec = 30;
    EXPECT_TRUE(ZetLocalParticipantShowRemoteSource(&p, &source, &params));
    EXPECT_TRUE(ZetLocalParticipantSelectRemoteSource(&p, &source));
    EXPECT_TRUE(ZetLocalParticipantHideRemoteSource(&p, &source));
    EXPECT_TRUE(ZetLocalParticipantSetAudioReceiveMode(&p, 3));
    // Source 5 is switched on and 6 off, both with the same parameters. The focus receives zeros
    // for 6, because the values of a source that is off do not travel.
    const uint32_t ids[] = {5, 6};
    const ZetBool on[] = {ZET_TRUE, ZET_FALSE};
    ZetShowParams shows[2] = {params, params};
    EXPECT_TRUE(ZetLocalParticipantSetShowParameters(&p, ids, on, ZET_FALSE, shows, 2, ZET_FALSE));
    ZetLocalParticipantSetSelfViewLoopbackPolicy(&p, 1);
    ZetLocalParticipantSetReceiveBandwidth(&p, 500000);
    EXPECT_EQ(ZetLocalParticipantSendGenericData(&p, &who, "chat", "hi"), 0u);
    EXPECT_EQ(ZetLocalParticipantSendGenericData(&p, nullptr, "chat", "all"), 0u);
    // Lets the requests reach the focus before it sends its own message, which fixes "conference
    // data" as the last entry of the journal.
    pair->Pump();
    EXPECT_TRUE(ZetCmcpServerMemberSendGenericData(focus.member, "scip:p1@focus", nullptr, "chat", "back"));
    pair->Pump();
    EXPECT_EQ(journal, (Events{"focus show 11(3 7 640x360)", "focus select 11", "focus hide 11", "focus audio 3",
                               "focus generations 5on(3 7 640x360) 6off(0 0 0x0)", "focus self-view 1",
                               "focus view policy 1",
                               "focus data " + pair->a.uri + " " + P(1) + " chat hi",
                               "focus data " + pair->a.uri + " - chat all", "conference data scip:p1@focus chat back"}));
    // Five bytes are one too few for "conf1" and its terminator. The name is cut to "conf", still
    // terminated, and the call counts as successful.
    char name[5];
    EXPECT_TRUE(ZetLocalParticipantGetConferenceName(&p, name, sizeof name));
    EXPECT_STREQ(name, "conf");

    EXPECT_TRUE(ZetLocalParticipantHangUp(&p));
    ASSERT_NO_FATAL_FAILURE(End());
    // Without a conference the requests fail by their return values: 2 for the data, false for the
    // other two. The source handle is still valid here because its reference is given back just
    // below.
    EXPECT_EQ(ZetLocalParticipantSendGenericData(&p, nullptr, "chat", "late"), 2u);
    EXPECT_FALSE(ZetLocalParticipantSelectRemoteSource(&p, &source));
    EXPECT_FALSE(ZetLocalParticipantGetConferenceName(&p, name, sizeof name));
    ZetRemoteSourceImplRemoveReference(source.impl);
    ZetRemoteParticipantImplRemoveReference(who.impl);
}

TEST_F(ConferenceCall, ConferenceStoppedInsideTheMembershipsNotificationEndsCleanly) {
    ASSERT_NO_FATAL_FAILURE(Join());
    // Stopping closes the membership from inside its own notification.
    p.conference->handlers.onParticipantAdded = [](ZetClientConference *c, ZetRemoteParticipant *, void *) {
        ZetClientConferenceStop(c);
    };
    journal.clear();
    Roster joined(allocator, {{P(2), "p2", {21}}, {P(3), "p3", {31}}}), none(allocator);
    Uris left(allocator, {});
    ASSERT_TRUE(ZetCmcpServerMemberNotifyRosterChange(focus.member, &joined.entries, &none.entries, &left.list));
    pair->Pump();
    EXPECT_EQ(journal, Events{"participant added p2"});
    EXPECT_EQ(ZetClientConferenceGetState(p.conference), ZET_CONFERENCE_STATE_ENDED);
    EXPECT_EQ(p.conference->membership, nullptr);
    // A selection the focus still sends reaches nobody.
    Uris selected(allocator, {P(2)});
    // The result is left unchecked, since the membership has been closed from the other side and
    // the focus may no longer be able to send.
    ZetCmcpServerMemberNotifySelectedParticipants(focus.member, &selected.list);
    pair->Pump();
    EXPECT_EQ(journal, Events{"participant added p2"});
    // Stopping the conference does not end the call, so the hang-up still finds a call to end and
    // the usual closing report follows.
    EXPECT_TRUE(ZetLocalParticipantHangUp(&p));
    ASSERT_NO_FATAL_FAILURE(End());
    EXPECT_EQ(journal.back(), "ended 0");
}

TEST_F(ConferenceCall, FocusEndingsAndCodesMapToCallEndReasons) {
    // The focus sends the member away.
    ASSERT_NO_FATAL_FAILURE(Join());
    ASSERT_TRUE(ZetCmcpServerMemberLeave(focus.member));
    ASSERT_NO_FATAL_FAILURE(End());
    EXPECT_EQ(journal.back(), "ended 5");
    // The focus ends the call itself: the conference still leaves first.
    journal.clear();
    ASSERT_NO_FATAL_FAILURE(Join());
    // The session of the first call is still in the list, so the current call's session is the one
    // at the back.
    ZetScipSessionInterface *last = focus.sessions.back();
    ASSERT_TRUE(last->operations->terminate(last));
    ASSERT_NO_FATAL_FAILURE(End());
    EXPECT_EQ(journal.back(), "ended 5");
    // The focus refuses the join.
    journal.clear();
    focus.refuse = true;
    // Uses Call instead of Join, because Join insists on a connected call. A refusal ends it
    // before "connected" is reported, so the journal holds just the join attempt and the end.
    ASSERT_EQ(Call("conf1"), 0u);
    ASSERT_NO_FATAL_FAILURE(End());
    EXPECT_EQ(journal, (Events{"focus join conf1", "ended 4"}));
    focus.refuse = false;
    // Codes this focus never sends, handed to the participant's handlers.
    struct Case {
        // Chooses the handler that gets the code: the join result or the termination. The same
        // number can map differently by route: join code 3 ends with 4, as the real refusal above
        // did, and termination code 2 ends with 5.
        bool join;
        uint32_t code;
        uint32_t ended;
    };
    for (const Case &k : {Case{true, 1, 2}, Case{true, 3, 4}, Case{true, 4, 6}, Case{true, 5, 7}, Case{true, 6, 9},
                          Case{true, 7, 9}, Case{false, 0, 2}, Case{false, 2, 5}, Case{false, 7, 9}}) {
        SCOPED_TRACE(std::to_string(k.join) + " " + std::to_string(k.code));
        // Each case needs a call of its own, since the code ends it. Even the failed join results
        // are therefore handed to a conference that has already joined.
        ASSERT_NO_FATAL_FAILURE(Join());
        ZetClientConference *c = p.conference;
        if (k.join)
            c->handlers.onJoinResult(c, k.code, c->userData);
        else
            c->handlers.onTerminated(c, k.code, c->userData);
        ASSERT_NO_FATAL_FAILURE(End());
        EXPECT_EQ(journal.back(), "ended " + std::to_string(k.ended));
    }
}

// The focus calls this endpoint with an offer naming the conference; the answer is given at once.
void ConferenceCall::OfferConference(const char *conference) {
    p.callbacks.incomingCall = [](ZetLocalParticipant *p, ZetLocalParticipantCallRecord *call, ZetBool focus,
                                  void *) {
        // Answers from inside the callback. The journalled value tells whether the caller
        // presented itself as a focus, which the capabilities set below bring about.
        Of(p)->journal.push_back("incoming " + std::to_string(focus));
        EXPECT_TRUE(ZetLocalParticipantAnswerCall(p, call));
    };
    ZetScipSignalingInterface *b = pair->Interface(&pair->b);
    ZetUri uri;
    ASSERT_NE(ZetUriConstructCStr(&uri, pair->a.uri.c_str(), allocator), nullptr);
    auto *session = static_cast<ZetScipSessionInterface *>(
        b->operations->createSession(b, &uri, nullptr, &focus.session.base));
    ZetUriDestruct(&uri);
    ASSERT_NE(session, nullptr);
    // The reference that comes with the created session passes to the list, so none is added here,
    // unlike for an incoming session in Initiated.
    focus.sessions.push_back(session);
    ZetCapabilities caps;
    ZetCapabilitiesConstructDefault(&caps, allocator);
    caps.focus = ZET_TRUE;
    caps.valid = ZET_TRUE;
    session->operations->setLocalCapabilities(session, &caps);
    ZetCapabilitiesDestruct(&caps);
    // The offer carries the conference's name in this list, and the answering side joins by it:
    // "room7" here comes back to the focus as "focus join room7".
    ZetVector_ZetString names;
    ZetVector_ZetStringConstructDefault(&names, allocator);
    ZetString name;
    ZetStringConstructCStr(&name, conference, allocator);
    EXPECT_TRUE(ZetVector_ZetStringPushBack(&names, &name));
    ZetStringDestruct(&name);
    EXPECT_TRUE(session->operations->initiate(session, &names));
    ZetVector_ZetStringDestruct(&names);
    // Carries the offer, the answer and the join that follows, so the caller can check the journal
    // straight away.
    pair->Pump();
}

TEST_F(ConferenceCall, AnsweredCallNamingAConferenceJoinsWithoutConnected) {
    focus.roster = {{P(1), "p1", {11}}};
    ASSERT_NO_FATAL_FAILURE(OfferConference("room7"));
    // The list is compared as a whole, so it also proves the absence of a "connected" entry, which
    // a call placed with Join does show.
    EXPECT_EQ(journal, (Events{"incoming 1", "focus join room7", "conference joined", "participant added p1",
                               "source added p1 11"}));
    char text[16];
    EXPECT_TRUE(ZetLocalParticipantGetConferenceName(&p, text, sizeof text));
    EXPECT_STREQ(text, "room7");
    EXPECT_TRUE(ZetLocalParticipantHangUp(&p));
    ASSERT_NO_FATAL_FAILURE(End());
    EXPECT_EQ(journal.back(), "ended 0");
}

TEST_F(ConferenceCall, AnsweredCallWhoseJoinIsRefusedEndsAndFreesTheParticipant) {
    focus.refuse = true;
    focus.roster = {{P(1), "p1", {11}}};
    ASSERT_NO_FATAL_FAILURE(OfferConference("room7"));
    ASSERT_NO_FATAL_FAILURE(End());
    EXPECT_EQ(journal, (Events{"incoming 1", "focus join room7", "ended 4"}));
    // After the call has ended, the conference is found under previousConference, where its final
    // state can still be read.
    EXPECT_EQ(ZetClientConferenceGetState(p.previousConference), ZET_CONFERENCE_STATE_ENDED);
    // Nothing of the refused call holds the participant: the next call joins.
    focus.refuse = false;
    journal.clear();
    ASSERT_NO_FATAL_FAILURE(Join());
    EXPECT_EQ(journal, (Events{"focus join conf1", "connected 1", "conference joined", "participant added p1",
                               "source added p1 11"}));
}

} // namespace ZetClientConferenceTest
