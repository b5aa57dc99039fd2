// Remote participants and sources: reference counts through construction,
// the source-list operations and the update rule, the destruction cascade,
// the log records (also those the containers write), and every allocation of
// construction and update failing in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZetClientTestSupport.h"
#include "ZetRemoteParticipantSupport.h"
#include "support/ZetFailAtAllocator.h"

namespace {

using namespace ZetRemoteTest;

// Reads the count straight from the shared record. A participant's count is its holders plus one
// for each live source; a plain struct copy of a handle, as in these by-value parameters, adds
// nothing.
int32_t Refs(const ZetRemoteParticipant &p) { return p.impl->refs; }
int32_t Refs(const ZetRemoteSource &s) { return s.impl->refs; }

// The handles copied into `h` give their references back on return, so calling this leaves the
// counts as they were.
std::vector<uint32_t> SourceIds(ZetRemoteParticipant p, ZetAllocator *a) {
    Handles h(a);
    EXPECT_TRUE(ZetRemoteParticipantGetSources(p.impl, h.get()));
    return h.ids();
}

// Takes the sources out, then drops the holder's reference, as every holder ends a participant.
void End(ZetRemoteParticipant p, ZetAllocator *a) {
    // `taken` outlives the holder's reference below, so the sources die at scope exit. With one
    // source the participant's count goes from 2 to 1 at the removal, then to 0 as that source
    // goes. With no sources the removal itself ends the participant. Either way `p` is dead
    // afterwards unless someone else holds a reference.
    Handles taken(a);
    EXPECT_TRUE(ZetRemoteParticipantTakeSources(p.impl, taken.get()));
    ZetRemoteParticipantImplRemoveReference(p.impl);
}

// `allocator_` is declared first so that it is destroyed last, after `uri_` has returned its
// memory to it.
class RemoteParticipant : public ZetClientTest::ModuleSuite {
  protected:
    ZetTestAllocator allocator_;
    ZetLogCapture log_;
    Uri uri_{"scip:ann@example.org:5060", allocator_};

    // The caller gets one reference and must finish with `end`, or an equivalent take-out and
    // release. The list built here dies on return, so the participant lives on its own copies of
    // the sources. EXPECT is used because gtest's ASSERT macros need a function returning void.
    ZetRemoteParticipant make(const std::vector<uint32_t> &ids, const char *name = "ann",
                              ZetLocalParticipant *local = nullptr) {
        Sources sources(allocator_, ids);
        ZetRemoteParticipant p{};
        EXPECT_NE(ZetRemoteParticipantConstruct(&p, name, uri_.get(), sources.get(), nullptr, local, allocator_),
                  nullptr);
        return p;
    }
    std::vector<uint32_t> ids(ZetRemoteParticipant p) { return SourceIds(p, allocator_); }
    void end(ZetRemoteParticipant p) { End(p, allocator_); }
    // `rfind` with position 0 can match only at the start, so this counts messages beginning with
    // `prefix`, each match adding 1.
    size_t messages(const std::string &prefix) {
        size_t n = 0;
        for (const auto &e : log_.entries())
            n += e.message.rfind(prefix, 0) == 0;
        return n;
    }
};

TEST_F(RemoteParticipant, ThreeSourcesHoldTheParticipantUntilTakenOut) {
    // Taken after the fixture made `uri_`, so the blocks of that URI are in both sides of the
    // final comparison.
    const size_t baseline = allocator_.liveBlocks();
    ZetRemoteParticipant p = make({1, 2, 3});
    // One reference for the holder and one from each of the three sources.
    EXPECT_EQ(Refs(p), 4);
    for (const ZetRemoteSource *s = p.impl->sources.begin; s != p.impl->sources.end; ++s)
        EXPECT_EQ(Refs(*s), 1);
    EXPECT_EQ(p.impl->selectedSlot, 24u);
    EXPECT_EQ(p.impl->isLocal, ZET_FALSE);

    ZetRemoteParticipantImplRemoveReference(p.impl); // the holder lets go: the cycle keeps all four
    // `p.impl` can still be read here without a holder's reference, because the three listed
    // sources keep the record alive.
    EXPECT_EQ(Refs(p), 3);
    EXPECT_EQ(messages("Destroying"), 0u);
    {
        Handles taken(allocator_);
        // Each source moves from the list to the vector: the vector's reference is added before
        // the list's is dropped, so a count goes 1, 2, 1 and never reaches 0 on the way.
        ASSERT_TRUE(ZetRemoteParticipantTakeSources(p.impl, taken.get()));
        EXPECT_EQ(taken.ids(), (std::vector<uint32_t>{1, 2, 3}));
        EXPECT_TRUE(ZetVector_ZetRemoteSourceEmpty(&p.impl->sources));
        for (const ZetRemoteSource *s = taken.v.begin; s != taken.v.end; ++s)
            EXPECT_EQ(Refs(*s), 1);
        EXPECT_EQ(messages("Destroying"), 0u);
    }
    // The last source took the participant with it.
    EXPECT_EQ(messages("Destroying remote source"), 3u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Destroying remote participant ann"), 1u);
    EXPECT_EQ(allocator_.liveBlocks(), baseline);
}

TEST_F(RemoteParticipant, UpdateFollowsTheNewListById) {
    // Sources match by id, and each old record can be matched once. For "an id twice", the first 2
    // finds the old record and counts as updated; the second finds none left and is added as a new
    // source, while 1 is removed.
    struct Case {
        const char *what;
        std::vector<uint32_t> before, after;
        std::vector<uint32_t> added, updated, removed;
    } cases[] = {
        {"empty list", {1, 2, 3}, {}, {}, {}, {1, 2, 3}},
        {"same list", {1, 2, 3}, {1, 2, 3}, {}, {1, 2, 3}, {}},
        {"an id twice", {1, 2}, {2, 2}, {2}, {2}, {1}},
        {"reordered, one new, one gone", {1, 2, 3}, {3, 4, 1}, {4}, {3, 1}, {2}},
        {"from none", {}, {5, 6}, {5, 6}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZetRemoteParticipant p = make(c.before);
        // Bare pointers without references, kept to tell by address whether an updated source is
        // still the same record.
        std::vector<ZetRemoteSourceImpl *> records;
        for (const ZetRemoteSource *s = p.impl->sources.begin; s != p.impl->sources.end; ++s)
            records.push_back(s->impl);
        // Every new description carries one shared name, so finding it on an old record shows that
        // the update replaced the description.
        Sources next(allocator_, c.after, "renamed");
        Handles added(allocator_), updated(allocator_), removed(allocator_);
        // An entry already in the removed vector stays there, ahead of this update's.
        ZetRemoteParticipant other = make({99});
        // Source 99 ends up held by `removed` alone, and its participant by source 99 alone. Both
        // therefore live until `removed` is cleared, after the update has been checked.
        ASSERT_TRUE(ZetRemoteParticipantTakeSources(other.impl, removed.get()));
        ZetRemoteParticipantImplRemoveReference(other.impl);

        ASSERT_TRUE(ZetRemoteParticipantUpdateSources(p.impl, next.get(), added.get(), removed.get(), updated.get()));
        const std::vector<uint32_t> allRemoved = removed.ids();
        // Must stop the test on an empty vector, since `front()` and `begin() + 1` below need at
        // least one entry.
        ASSERT_FALSE(allRemoved.empty());
        EXPECT_EQ(allRemoved.front(), 99u);
        const std::vector<uint32_t> removedNow(allRemoved.begin() + 1, allRemoved.end());
        EXPECT_EQ(added.ids(), c.added);
        EXPECT_EQ(updated.ids(), c.updated);
        EXPECT_EQ(removedNow, c.removed);
        // The list takes the order of the new one, not the old: {1, 2, 3} updated with {3, 4, 1}
        // reads back as 3, 4, 1.
        EXPECT_EQ(ids(p), c.after);
        // Updated sources are the same records with the new description.
        for (const ZetRemoteSource *s = updated.v.begin; s != updated.v.end; ++s) {
            EXPECT_NE(std::find(records.begin(), records.end(), s->impl), records.end());
            EXPECT_STREQ(s->impl->source.name.chars, "renamed");
            EXPECT_EQ(Refs(*s), 2); // the participant's list and the updated vector
        }
        for (const ZetRemoteSource *s = added.v.begin; s != added.v.end; ++s)
            EXPECT_EQ(Refs(*s), 2);
        // Every live source of this participant holds it once, beside the holder.
        EXPECT_EQ(Refs(p), int32_t(1 + c.after.size() + c.removed.size()));
        // These vectors hold extra references to sources. Clearing `removed` destroys the dropped
        // sources and, through 99, the other participant; `p` survives on the holder's reference.
        // In the "empty list" case its count falls from 4 to 1 here.
        ZetVector_ZetRemoteSourceClear(added.get());
        ZetVector_ZetRemoteSourceClear(updated.get());
        ZetVector_ZetRemoteSourceClear(removed.get());
        end(p);
    }
    // `make` names both participants "ann" by default, so each of the five cases adds two records,
    // ten in all.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Destroying remote participant ann"), 2 * std::size(cases))
        << "each case's participant and the one that filled the removed vector";
    EXPECT_EQ(messages("Created remote source"), messages("Destroying remote source"));
}

// Reached by the callback through the local participant's `userData`. `participant` holds no
// reference and is used only to compare addresses once the record is gone.
struct Destroyed {
    std::vector<std::string> order; // "source <appData>" and the participant's end, as they happen
    ZetRemoteParticipantImpl *participant = nullptr;
};

TEST_F(RemoteParticipant, LoneSourceWithTheLastReferenceTakesItsParticipantInOneCall) {
    // `local` and `destroyed` must outlive the participant, because the callback and its user data
    // are read while the source is being destroyed.
    Local local(allocator_, {"scip:me@example.org"});
    Destroyed destroyed;
    local.get()->userData = &destroyed;
    // The lambda captures nothing; its state arrives through `user`, which is the `userData` set
    // above.
    local.get()->callbacks.sourceDestroyed = [](ZetLocalParticipant *, ZetRemoteParticipant *participant,
                                                void *appData, void *user) {
        auto *d = static_cast<Destroyed *>(user);
        d->order.push_back(std::string("source ") + static_cast<const char *>(appData));
        d->participant = participant->impl;
        // The dying source still has its reference to the participant here. It drops that only
        // after the callback returns, which is why the callback may use `participant`.
        EXPECT_EQ(participant->impl->refs, 1) << "the participant is still alive during the report";
    };
    ZetRemoteParticipant p = make({7}, "ann", local.get());
    // Set on the shared record rather than on a handle, so it stays with the source after the list
    // lets go and comes back as `appData` in the callback.
    p.impl->sources.begin->impl->appData = const_cast<char *>("window");
    ZetRemoteSource last;
    {
        Handles taken(allocator_);
        ASSERT_TRUE(ZetRemoteParticipantTakeSources(p.impl, taken.get()));
        ASSERT_EQ(ZetVector_ZetRemoteSourceSize(taken.get()), 1u);
        // Fills the uninitialised `last` and adds a reference: the source has 2 while `taken`
        // lives and 1 once that vector is gone.
        ZetElementTraits<ZetRemoteSource>::copy(&last, taken.v.begin);
    }
    ZetRemoteParticipantImplRemoveReference(p.impl);
    EXPECT_EQ(Refs(last), 1);
    EXPECT_EQ(Refs(p), 1) << "held by its source alone";
    // Drops the records of setup, so the comparison below sees only what the single release
    // writes.
    log_.clear();

    ZetRemoteSourceImplRemoveReference(last.impl);
    EXPECT_EQ(destroyed.order, std::vector<std::string>{"source window"});
    EXPECT_EQ(destroyed.participant, p.impl);
    // The order shows the cascade: the source's count reaches 0, its destruction releases the
    // participant, and that count reaches 0 in turn.
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                                "DEBUG|ZetClient|Remote source 7 refs = 0 (-)",
                                "INFO|ZetClient|Destroying remote source 7",
                                "DEBUG|ZetClient|Participant ann refs = 0 (-)",
                                "INFO|ZetClient|Destroying remote participant ann",
                            }));
}

TEST_F(RemoteParticipant, IsLocalOnlyForOneOfTheLocalAddresses) {
    // The second address has a transport parameter, so the same URI without it must not match,
    // though user, host and port agree.
    Local local(allocator_, {"scip:me@example.org:5060", "scip:me@192.0.2.7:5061;transport=tcp"});
    const struct {
        const char *uri;
        ZetBool isLocal;
    } cases[] = {
        {"scip:me@example.org:5060", ZET_TRUE},
        {"scip:me@192.0.2.7:5061;transport=tcp", ZET_TRUE},
        {"SCIP:me@EXAMPLE.org:5060", ZET_TRUE}, // scheme and host ignore case
        {"scip:Me@example.org:5060", ZET_FALSE},
        {"scip:me@example.org:5062", ZET_FALSE},
        {"scip:me@192.0.2.7:5061", ZET_FALSE},
        {"scip:you@example.org:5060", ZET_FALSE},
    };
    for (const auto &c : cases) {
        Uri uri(c.uri, allocator_);
        ZetRemoteParticipant p{};
        // A null source list is accepted and gives a participant without sources, so `end` finds
        // nothing to take out and its release is the last one.
        ASSERT_NE(ZetRemoteParticipantConstruct(&p, "x", uri.get(), nullptr, nullptr, local.get(), allocator_),
                  nullptr);
        EXPECT_EQ(p.impl->isLocal, c.isLocal) << c.uri;
        // The direct query must agree with the flag stored at construction.
        EXPECT_EQ(ZetLocalParticipantIsLocalAddress(local.get(), uri.get()), c.isLocal) << c.uri;
        EXPECT_EQ(p.impl->localParticipant, local.get());
        end(p);
    }
}

TEST_F(RemoteParticipant, LogRecordsCarryTheCountAfterEachChange) {
    // A null name is logged as empty text, hence the two spaces in "Participant  refs" and the
    // trailing space in the created and destroyed records below.
    ZetRemoteParticipant p = make({5}, nullptr);
    const ZetRemoteSource *source = p.impl->sources.begin;
    EXPECT_EQ(ZetRemoteSourceGetLocalParticipant(source), nullptr);
    ZetRemoteParticipant copy;
    // Adds a reference, so `copy` and `p` each need a release of their own.
    ZetRemoteParticipantConstructFromImpl(&copy, p.impl);
    {
        // Copies made by the containers write the same records under the same names.
        ZetVector_ZetRemoteParticipant participants;
        ZetVector_ZetRemoteParticipantConstructDefault(&participants, allocator_);
        EXPECT_TRUE(ZetVector_ZetRemoteParticipantPushBack(&participants, &copy));
        ZetUnordered_ZetUri__ZetRemoteParticipant map;
        ASSERT_NE(ZetUnordered_ZetUri__ZetRemoteParticipantConstruct(&map, ZetUriHash, 0, allocator_, allocator_),
                  nullptr);
        // `entry` borrows the URI and the handle by plain struct copy. It adds no reference and is
        // not destructed; the map node makes its own copy, which raises the count to 5.
        ZetPair_ZetUri__ZetRemoteParticipant entry{p.impl->uri, p};
        EXPECT_TRUE(ZetUnordered_ZetUri__ZetRemoteParticipantInsert(&map, &entry).inserted);
        Uri same("scip:ann@example.org:5060", allocator_);
        EXPECT_EQ(ZetUnordered_ZetUri__ZetRemoteParticipantFind(&map, same.get())->value.second.impl, p.impl);
        // The key is already present, so the insert is refused and must write no record: the count
        // stays at 5 until the erase.
        EXPECT_FALSE(ZetUnordered_ZetUri__ZetRemoteParticipantInsert(&map, &entry).inserted);
        EXPECT_EQ(ZetUnordered_ZetUri__ZetRemoteParticipantEraseKey(&map, same.get()), 1u);
        // The map is empty by now, so only the vector's destruction on the next line releases a
        // participant.
        ZetUnordered_ZetUri__ZetRemoteParticipantDestruct(&map);
        ZetVector_ZetRemoteParticipantDestruct(&participants);
    }
    ZetRemoteParticipantImplRemoveReference(copy.impl);
    end(p);

    // Starting counts of 1 are not logged, so the first record is already a change: the
    // participant goes from 1 to 2 when source 5 takes its reference.
    std::vector<std::string> expected = {
        "DEBUG|ZetClient|Participant  refs = 2 (+)", // the source's reference
        "INFO|ZetClient|Created remote source 5",
        "DEBUG|ZetClient|Remote source 5 refs = 2 (+)", // the participant's list
        "DEBUG|ZetClient|Remote source 5 refs = 1 (-)", // the construction reference
        "INFO|ZetClient|Created remote participant ",
        "DEBUG|ZetClient|Participant  refs = 3 (+)", // ConstructFromImpl
        "DEBUG|ZetClient|Participant  refs = 4 (+)", // the vector
        "DEBUG|ZetClient|Participant  refs = 5 (+)", // the map node
        "DEBUG|ZetClient|Participant  refs = 4 (-)", // EraseKey
        "DEBUG|ZetClient|Participant  refs = 3 (-)", // the vector's end
        "DEBUG|ZetClient|Participant  refs = 2 (-)", // the copy
        "DEBUG|ZetClient|Remote source 5 refs = 2 (+)", // taken out
        "DEBUG|ZetClient|Remote source 5 refs = 1 (-)",
        "DEBUG|ZetClient|Participant  refs = 1 (-)", // the holder
        "DEBUG|ZetClient|Remote source 5 refs = 0 (-)",
        "INFO|ZetClient|Destroying remote source 5",
        "DEBUG|ZetClient|Participant  refs = 0 (-)",
        "INFO|ZetClient|Destroying remote participant ",
    };
    // Which operation writes each record, by the start of its text.
    const std::pair<const char *, const char *> writers[] = {
        {"Created remote source", "ZetRemoteSourceImplConstruct"},
        {"Destroying remote source", "ZetRemoteSourceImplDestruct"},
        {"Created remote participant", "ZetRemoteParticipantImplConstruct"},
        {"Destroying remote participant", "ZetRemoteParticipantImplDestruct"},
    };
    // `entries` and `all` are walked by one index, so both must be taken with no logging in
    // between.
    const std::vector<ZetLogCapture::Entry> entries = log_.entries();
    const std::vector<std::string> all = log_.lines();
    std::vector<std::string> lines;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZetLogCapture::Entry &e = entries[i];
        if (e.category != "ZetClient")
            continue;
        lines.push_back(all[i]);
        EXPECT_EQ(e.file, "ZetRemoteParticipant.cpp");
        std::string function;
        for (const auto &[prefix, name] : writers)
            if (e.message.rfind(prefix, 0) == 0)
                function = name;
        // Count changes are not in the table, so the function's name is put together from the
        // text: "Remote source 5 refs = 2 (+)" gives ZetRemoteSourceImplAddReference.
        if (function.empty()) {
            const bool source = e.message.rfind("Remote source", 0) == 0;
            const bool up = e.message.find("(+)") != std::string::npos;
            function = std::string(source ? "ZetRemoteSourceImpl" : "ZetRemoteParticipantImpl") +
                       (up ? "AddReference" : "RemoveReference");
        }
        EXPECT_EQ(e.function, function) << e.message;
    }
    EXPECT_EQ(lines, expected);
}

TEST_F(RemoteParticipant, HandleAssignedToItselfKeepsItsSource) {
    ZetRemoteParticipant p = make({1, 2});
    ZetRemoteSource a, b;
    // Each copy adds a reference beside the list's. Once the sources are taken out and `taken` is
    // cleared, `a` and `b` are the sole holders of sources 1 and 2.
    ZetElementTraits<ZetRemoteSource>::copy(&a, p.impl->sources.begin);
    ZetElementTraits<ZetRemoteSource>::copy(&b, p.impl->sources.begin + 1);
    Handles taken(allocator_);
    ASSERT_TRUE(ZetRemoteParticipantTakeSources(p.impl, taken.get()));
    ZetVector_ZetRemoteSourceClear(taken.get());
    ASSERT_EQ(Refs(a), 1);

    // With a count of 1, releasing the old source before referencing the new one would destroy it
    // here, so self-assignment has to leave the record alive.
    EXPECT_EQ(ZetRemoteSourceHandleAssign(&a, &a), &a);
    EXPECT_EQ(Refs(a), 1);
    EXPECT_EQ(a.impl->source.id, 1u);
    EXPECT_EQ(messages("Destroying remote source"), 0u);

    // Source 1 loses its only reference and is destroyed, which also takes one from the
    // participant. Source 2 is now held by both handles.
    ZetRemoteSourceHandleAssign(&a, &b); // a's old source had only a
    EXPECT_EQ(a.impl, b.impl);
    EXPECT_EQ(Refs(b), 2);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Destroying remote source 1"), 1u);

    // A push onto an empty vector makes room for two.
    ZetVector_ZetRemoteSource v;
    ZetVector_ZetRemoteSourceConstructDefault(&v, allocator_);
    ASSERT_TRUE(ZetVector_ZetRemoteSourcePushBack(&v, &a));
    EXPECT_EQ(ZetVector_ZetRemoteSourceCapacity(&v), 2u);
    EXPECT_EQ(Refs(b), 3);
    ZetVector_ZetRemoteSourceDestruct(&v);
    // Source 2 goes from 2 to 1 here and to 0 on the next line. Its end leaves the participant
    // with the holder's reference alone, so the release after that is the one that destroys it.
    ZetElementTraits<ZetRemoteSource>::destroy(&a);
    ZetElementTraits<ZetRemoteSource>::destroy(&b);
    ZetRemoteParticipantImplRemoveReference(p.impl);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Destroying remote participant ann"), 1u);
}

TEST_F(RemoteParticipant, AddedSourceJoinsTheListWithItsOwnReference) {
    ZetRemoteParticipant p = make({});
    Sources seen(allocator_, {42});
    ZetRemoteSource source;
    // The new source takes its reference to the participant at construction but is not yet in the
    // list; `AddSource` does that separately.
    ASSERT_NE(ZetRemoteSourceConstruct(&source, seen.get()->begin, p.impl, allocator_), nullptr);
    ASSERT_TRUE(ZetRemoteParticipantAddSource(p.impl, &source));
    EXPECT_EQ(Refs(source), 2);
    // Gives up the construction reference, leaving the list as the only holder, so `end` can
    // destroy the source.
    ZetRemoteSourceImplRemoveReference(source.impl);
    EXPECT_EQ(ids(p), std::vector<uint32_t>{42});
    EXPECT_EQ(Refs(p), 2);
    end(p);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Destroying remote source 42"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Destroying remote participant ann"), 1u);
}

// Every allocation of the operation fails in turn; what was made either holds
// together (counts match its lists) or is gone, and nothing stays behind.
class RemoteParticipantAllocation : public ZetClientTest::ModuleSuite {
  protected:
    // The real allocator beneath the failing one. Its live blocks are counted, and checks that
    // must not fail themselves allocate from it directly.
    ZetTestAllocator allocator_;
};

TEST_F(RemoteParticipantAllocation, ConstructionFailingAnywhereLeavesNothingBehind) {
    const size_t baseline = allocator_.liveBlocks();
    bool sawSuccessAfterFailure = false;
    // Each pass moves the failure one allocation further on. The loop ends with the first pass
    // that completes without reaching its failure point.
    for (size_t failAt = 0;; ++failAt) {
        ZetFailAtAllocator failing(allocator_, failAt);
        {
            Uri uri("scip:ann@example.org", failing);
            Sources sources(failing, {1, 2, 3});
            // The failure hit the inputs, not the construction under test. `continue` also skips
            // the block count below, but `baseline` is fixed before the loop, so a leftover block
            // would show in a later pass.
            if (failing.failed() || !uri.ok || !sources.ok)
                continue;
            ZetRemoteParticipant p{};
            if (ZetRemoteParticipantConstruct(&p, "ann", uri.get(), sources.get(), nullptr, nullptr, failing) !=
                nullptr) {
                const ZetSizeT n = ZetVector_ZetRemoteSourceSize(&p.impl->sources);
                // Holds for a shortened list too: with one source left out, n is 2 and the count
                // must be 3.
                EXPECT_EQ(Refs(p), int32_t(1 + n)) << "fail at " << failAt;
                for (const ZetRemoteSource *s = p.impl->sources.begin; s != p.impl->sources.end; ++s)
                    EXPECT_EQ(Refs(*s), 1);
                // Success despite a failed allocation is expected only with fewer than three
                // sources; this notes that such a pass occurred.
                sawSuccessAfterFailure |= failing.failed() && n < 3;
                // Uses the real allocator, so the injected failure cannot disturb the clean-up.
                Handles taken(allocator_);
                EXPECT_TRUE(ZetRemoteParticipantTakeSources(p.impl, taken.get()));
                ZetRemoteParticipantImplRemoveReference(p.impl);
            }
        }
        // Counted after the inner block closes, when the URI, the source list and the taken
        // handles have been destroyed.
        EXPECT_EQ(allocator_.liveBlocks(), baseline) << "fail at " << failAt;
        if (!failing.failed())
            break;
    }
    EXPECT_TRUE(sawSuccessAfterFailure) << "a source left out must still give a participant";
}

TEST_F(RemoteParticipantAllocation, UpdateFailingAnywhereKeepsCountsAndLeaksNothing) {
    const size_t baseline = allocator_.liveBlocks();
    for (size_t failAt = 0;; ++failAt) {
        // Keeps the test from running forever should no pass ever complete the update without a
        // failure.
        ASSERT_LT(failAt, 1000u);
        ZetFailAtAllocator failing(allocator_, failAt);
        bool reached = false;
        {
            Uri uri("scip:ann@example.org", failing);
            Sources before(failing, {1, 2, 3});
            // Covers all three outcomes at once: 3 and 1 are kept, 4 and 5 are new, and 2 goes.
            Sources after(failing, {3, 4, 1, 5});
            ZetRemoteParticipant p{};
            // The chain stops at the first false term, so construction runs only with complete
            // inputs and `built` means that `p` holds a participant that must be ended.
            const bool built = !failing.failed() && uri.ok && before.ok && after.ok &&
                               ZetRemoteParticipantConstruct(&p, "ann", uri.get(), before.get(), nullptr, nullptr,
                                                             failing) != nullptr;
            // A participant built despite a failure may lack sources, which would upset the lists
            // expected below, so it is only ended.
            if (built && !failing.failed()) {
                reached = true;
                // These vectors also draw on the failing allocator, so growing them is among the
                // failures tried.
                Handles added(failing), removed(failing), updated(failing);
                const ZetBool ok =
                    ZetRemoteParticipantUpdateSources(p.impl, after.get(), added.get(), removed.get(), updated.get());
                const std::vector<uint32_t> now = SourceIds(p, allocator_);
                if (ok) {
                    EXPECT_EQ(now, (std::vector<uint32_t>{3, 4, 1, 5}));
                    EXPECT_EQ(removed.ids(), std::vector<uint32_t>{2});
                } else if (ZetVector_ZetRemoteSourceEmpty(removed.get())) {
                    EXPECT_EQ(now, (std::vector<uint32_t>{1, 2, 3})) << "refused before anything moved";
                }
                // Every source record holds its participant once; each listed source was reported.
                EXPECT_EQ(Refs(p), int32_t(1 + now.size() + ZetVector_ZetRemoteSourceSize(removed.get())))
                    << "fail at " << failAt;
                if (!ZetVector_ZetRemoteSourceEmpty(removed.get())) {
                    // Once something has been removed, the list must consist of exactly the
                    // reported sources: 4 = 2 added + 2 updated after a full update.
                    EXPECT_EQ(now.size(), ZetVector_ZetRemoteSourceSize(added.get()) +
                                              ZetVector_ZetRemoteSourceSize(updated.get()));
                }
            }
            // The three result vectors are gone by now, so the list alone holds the sources and
            // `End` can bring everything down.
            if (built)
                End(p, allocator_);
        }
        EXPECT_EQ(allocator_.liveBlocks(), baseline) << "fail at " << failAt;
        // `reached` alone is not enough, since the update may have run and met the failure; the
        // last pass must run it with no allocation refused.
        if (reached && !failing.failed())
            break;
    }
}

} // namespace
