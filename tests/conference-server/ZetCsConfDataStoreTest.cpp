// The conference data store: notifications applied to the camera, recorder, participant
// and router tables, the result tables they yield, the log texts, and seeded random
// operations checked against std::unordered_map models (also with allocations failing).
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "conference-server/ZetCsConfData.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestClock.h"

namespace ConfDataStoreTest {

// One row for CameraTable. The text "-" in name, status or uri leaves that element out. alt and id
// are passed on as they stand, so every row carries both.
struct Cam {
    ZetCsConfDataParserItemType type;
    std::string alt, id, name, status, uri;
};

// Fixture for all tests here. A test fills `message` with tables, Apply runs it against `store`,
// and what the store reports lands in `result` and `changed`. Tests can also call the table
// functions directly on `store.cameras`, `store.recorders` and so on, which leaves `result`
// untouched.
class Store : public ::testing::Test {
  protected:
    // The library is initialised before the store is constructed, and TearDown undoes both in the
    // reverse order. `result` is constructed here already, so that NewResult can destruct it
    // without first asking whether it exists.
    void SetUp() override {
        ASSERT_TRUE(ZetCsConfDataInitialize());
        ASSERT_NE(ZetCsConfDataConstruct(&store), nullptr);
        ZetCsConfDataMessageConstruct(&result, 0, ZetCsConfDataParserMessageTypes_Notify);
        NewMessage();
    }
    // The texts go after the messages and the store, because those were handed pointers to them.
    // Uninitialising comes last, when no object of the library is left.
    void TearDown() override {
        ZetCsConfDataMessageDestruct(&message);
        ZetCsConfDataMessageDestruct(&result);
        ZetCsConfDataDestruct(&store);
        for (ZetString &t : texts)
            ZetStringDestruct(&t);
        ZetCsConfDataUninitialize();
    }

    // Starts an empty notification. The flag `built` matters for the call from SetUp, when
    // `message` is merely zeroed and there is nothing to destruct. A test that applies a second
    // notification calls this first, or the new table would be added to a message that still has
    // the old one.
    void NewMessage() {
        if (built)
            ZetCsConfDataMessageDestruct(&message);
        ZetCsConfDataMessageConstruct(&message, 1, ZetCsConfDataParserMessageTypes_Notify);
        built = true;
    }
    void NewResult() {
        ZetCsConfDataMessageDestruct(&result);
        ZetCsConfDataMessageConstruct(&result, 0, ZetCsConfDataParserMessageTypes_Notify);
    }
    // Makes a ZetString that lives until TearDown. `texts` is a deque because emplace_back on a
    // deque leaves references to existing elements valid, so pointers returned earlier survive
    // later calls; a vector would move its elements when it grows. The default allocator is used
    // here, so making an argument cannot use up a failure that a model test has armed for the
    // store.
    ZetString *S(const std::string &t) {
        texts.emplace_back();
        ZetStringConstructCStr(&texts.back(), t.c_str(), ZetAllocatorGetDefault());
        return &texts.back();
    }
    ZetString *Opt(const std::string &t) { return t == "-" ? nullptr : S(t); }

    // A camera table for the message; "-" leaves an element out.
    void CameraTable(bool full, const std::vector<Cam> &cams, bool recorders = false) {
        // Both lists are constructed whichever table is wanted, since both are destructed at the
        // end. The one not selected by `recorders` stays empty.
        ZetCsConfDataCameraList list;
        ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&list, ZetAllocatorGetDefault());
        ZetCsConfDataRecorderList rlist;
        ZetVector_ZetCsConfDataParserRecorderTypeConstructDefault(&rlist, ZetAllocatorGetDefault());
        for (const Cam &c : cams) {
            // The single name of a row fills four text elements in a row, so a name of "-" leaves
            // out all four together. Camera and recorder rows have the same shape, which lets one
            // Cam describe either.
            if (recorders)
                ASSERT_TRUE(ZetCsConfDataMessageRecorderListAdd(&rlist, c.type, S(c.alt), S(c.id), Opt(c.name),
                                                                Opt(c.name), Opt(c.name), Opt(c.name), Opt(c.status),
                                                                Opt(c.uri)));
            else
                ASSERT_TRUE(ZetCsConfDataMessageCameraListAdd(&list, c.type, S(c.alt), S(c.id), Opt(c.name),
                                                              Opt(c.name), Opt(c.name), Opt(c.name), Opt(c.status),
                                                              Opt(c.uri)));
        }
        // An empty `cams` still adds a table to the message. That is how tests express a full
        // update with no entries, which differs from a message without the table.
        if (recorders)
            ASSERT_TRUE(ZetCsConfDataMessageAddRecorderTable(&message, full, &rlist));
        else
            ASSERT_TRUE(ZetCsConfDataMessageAddCameraTable(&message, full, &list));
        // The lists end here, while the message is read later by Apply.
        ZetVector_ZetCsConfDataParserCameraTypeDestruct(&list);
        ZetVector_ZetCsConfDataParserRecorderTypeDestruct(&rlist);
    }

    // Runs the current message against the store, with an optional focus. `changed` is preset to
    // 7, which is neither 0 nor 1, so a test that expects either value also proves that the call
    // wrote it. `result` is fresh on each call, but `message` is kept, so calling twice applies
    // the same notification twice.
    ZetBool Apply(const char *focus = nullptr) {
        NewResult();
        changed = 7;
        return ZetCsConfDataRecvdNotify(&store, &message, focus ? S(focus) : nullptr, &result, &changed);
    }

    // "Add alt/id", "Remove alt/id"... of the result's camera table.
    std::vector<std::string> CameraResult(ZetBool *full) {
        // A result without a camera table gives the single text "(none)", while a table without
        // entries gives an empty vector. Tests depend on telling these apart. After "(none)" the
        // value of `full` has no meaning and is not read.
        std::vector<std::string> out;
        if (!ZetCsConfDataMessageGetCameraTableFull(&result, full))
            return {"(none)"};
        ZetCsConfDataCameraList *list = nullptr;
        EXPECT_TRUE(ZetCsConfDataMessageGetCameraTable(&result, &list));
        for (ZetSizeT i = 0; i < ZetCsConfDataMessageCameraListGetSize(list); ++i) {
            ZetCsConfDataParserItemType type;
            const ZetString *alt, *id;
            ZetCsConfDataMessageCameraListGet(list, i, &type, &alt, &id, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
            out.push_back(std::string(ZetCsConfDataParserItemTypeName(type)) + " " + ZetStringCStr(alt) + "/" +
                          ZetStringCStr(id));
        }
        return out;
    }
    // Reads the camera table back as "alt/id" texts. A set is returned because the order in which
    // the table lists its cameras is not part of what the tests check.
    std::set<std::string> Cameras() {
        std::set<std::string> out;
        ZetCsConfDataCameraList list;
        ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&list, ZetAllocatorGetDefault());
        ZetSizeT n = ZetCsConfDataCameraDataGetList(&store.cameras, &list);
        // The list starts empty, so the returned count must equal its size.
        EXPECT_EQ(n, ZetCsConfDataMessageCameraListGetSize(&list));
        for (ZetSizeT i = 0; i < n; ++i) {
            const ZetString *alt, *id;
            ZetCsConfDataMessageCameraListGet(&list, i, &ty, &alt, &id, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
            out.insert(std::string(ZetStringCStr(alt)) + "/" + ZetStringCStr(id));
        }
        ZetVector_ZetCsConfDataParserCameraTypeDestruct(&list);
        return out;
    }
    // Puts a camera straight into the table, without a notification. The Add entry it yields goes
    // to a local list that is dropped, so a later Apply reports just its own effects. Name, status
    // and the other texts are fixed; a test varies the key, the focus and the URI.
    void AddCamera(const char *alt, const char *id, const char *focus = nullptr, const char *uri = "sip:p") {
        ZetCsConfDataCameraList list;
        ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&list, ZetAllocatorGetDefault());
        ASSERT_TRUE(ZetCsConfDataCameraDataAddWithResultList(&store.cameras, S(alt), S(id), S("n"), S("t"), S("c"),
                                                             S("s"), S("Ready"), S(uri), focus ? S(focus) : nullptr,
                                                             &list));
        ZetVector_ZetCsConfDataParserCameraTypeDestruct(&list);
    }

    ZetLogCapture log;
    ZetCsConfData store{};
    ZetCsConfDataParserMessage message{};
    ZetCsConfDataParserMessage result{};
    ZetBool changed = 0;
    bool built = false;
    // Owns the strings made by S. The container has to keep its elements in place while it grows.
    std::deque<ZetString> texts;
    // Outputs that a read needs but a test does not look at.
    ZetCsConfDataParserItemType ty = 0;
    const ZetString *al = nullptr;
};

constexpr auto kAdd = ZetCsConfDataParserItemType_Add;
constexpr auto kRemove = ZetCsConfDataParserItemType_Remove;
constexpr auto kChange = ZetCsConfDataParserItemType_Change;

// SetUp leaves `message` without any table. Applying it succeeds, yields no camera table in the
// result and turns the preset `changed` from 7 into 0.
TEST_F(Store, NotificationWithoutCameraTableLeavesTableAndResult) {
    AddCamera("a", "1");
    ASSERT_TRUE(Apply());
    ZetBool full;
    EXPECT_EQ(CameraResult(&full), std::vector<std::string>{"(none)"});
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Cameras(), (std::set<std::string>{"a/1"}));
}

// The three cameras that exist beforehand include one under a focus, and a full update without a
// focus removes that one too. The result is itself a full table: it lists the two new cameras and
// has no Remove entries for the old ones. Since the key is alt and id together, "x/1" is a new
// camera even though "a/1" had the same id.
TEST_F(Store, FullUpdateWithoutFocusReplacesWholeTable) {
    AddCamera("a", "1");
    AddCamera("b", "2", "focus");
    AddCamera("c", "3");
    CameraTable(true, {{kAdd, "x", "1", "n", "Ready", "sip:x"}, {kAdd, "y", "2", "n", "Ready", "sip:y"}});
    ASSERT_TRUE(Apply());
    // Starting from the opposite value makes the later check prove that the flag was written. The
    // next test does the same with true.
    ZetBool full = ZET_FALSE;
    EXPECT_EQ(CameraResult(&full), (std::vector<std::string>{"Add x/1", "Add y/2"}));
    EXPECT_TRUE(full);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Cameras(), (std::set<std::string>{"x/1", "y/2"}));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ConfDataCameraDataRecvdNotify: Updating 2 cameras in table (fullUpdate = 1)."),
              1u);
}

// Under a focus, a full update replaces just the cameras of that focus. With an empty table for
// "f1", a/1 and b/2 go, while c/3 of "f2" and d/4 without a focus stay. Because other cameras
// remain, the result is a partial table made of Remove entries, so `full` turns false.
TEST_F(Store, FullUpdateWithFocusRemovesOnlyThatFocus) {
    AddCamera("a", "1", "f1");
    AddCamera("b", "2", "f1");
    AddCamera("c", "3", "f2");
    AddCamera("d", "4");
    CameraTable(true, {});
    ASSERT_TRUE(Apply("f1"));
    ZetBool full = ZET_TRUE;
    std::vector<std::string> got = CameraResult(&full);
    // The removal order is left open, but a multiset still shows an entry that is reported twice.
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              (std::multiset<std::string>{"Remove a/1", "Remove b/2"}));
    EXPECT_FALSE(full);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Cameras(), (std::set<std::string>{"c/3", "d/4"}));
}

// Entries that fail do not make Apply fail. In a partial update where both entries fail, nothing
// happened, so there is no result table and `changed` is 0. In a full update the table is emptied
// first, so z/9 is gone even though the one Add fails: the result is an empty full table and
// `changed` is 1.
TEST_F(Store, EntriesThatAllFailLeaveChangedUnlessTheTableWasEmptied) {
    CameraTable(false, {{kChange, "a", "1", "n", "Ready", "sip:a"}, {kAdd, "b", "2", "n", "-", "sip:b"}});
    ASSERT_TRUE(Apply());
    ZetBool full;
    EXPECT_EQ(CameraResult(&full), std::vector<std::string>{"(none)"});
    EXPECT_EQ(changed, 0);

    NewMessage();
    // z/9 has to be in the table before the second Apply; without it there would be nothing for
    // the full update to empty.
    AddCamera("z", "9");
    CameraTable(true, {{kAdd, "b", "2", "n", "-", "sip:b"}});
    ASSERT_TRUE(Apply());
    EXPECT_EQ(CameraResult(&full), std::vector<std::string>{});
    EXPECT_TRUE(full);
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(Cameras().empty());
}

// Replacing is reported as one Add that carries the new values, not as a Remove followed by an
// Add. Reading the table back shows that the stored name and URI are the new ones.
TEST_F(Store, AddOfExistingCameraReplacesWithOneAddEntry) {
    AddCamera("a", "1");
    CameraTable(false, {{kAdd, "a", "1", "new", "Ready", "sip:q"}});
    ASSERT_TRUE(Apply());
    ZetBool full;
    EXPECT_EQ(CameraResult(&full), std::vector<std::string>{"Add a/1"});
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ZetCsConfDataCameraDataAddWithResultList: Camera already exists, replacing: a, 1."),
              1u);
    ZetCsConfDataCameraList list;
    ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&list, ZetAllocatorGetDefault());
    ASSERT_EQ(ZetCsConfDataCameraDataGetList(&store.cameras, &list), 1u);
    const ZetString *name, *uri;
    // `al` is passed for both alt and id, as neither is looked at. The list is destructed only
    // after name and uri have been compared.
    ZetCsConfDataMessageCameraListGet(&list, 0, &ty, &al, &al, &name, nullptr, nullptr, nullptr, nullptr,
                                      &uri);
    EXPECT_STREQ(ZetStringCStr(name), "new");
    EXPECT_STREQ(ZetStringCStr(uri), "sip:q");
    ZetVector_ZetCsConfDataParserCameraTypeDestruct(&list);
}

// Each round leaves out one of name, status and URI. The refusal is logged at two levels: an error
// from the add itself, and a warning from the notification loop that gives the index of the entry.
// Apply still returns true.
TEST_F(Store, AddLackingAnElementIsRefusedWithBothTexts) {
    for (int missing = 0; missing < 3; ++missing) {
        SCOPED_TRACE(missing);
        NewMessage();
        // Without clearing, the counts of the second round would include the texts of the first,
        // and the expected count of 1 would fail.
        log.clear();
        // The conditional below yields the member itself, not a copy, so the assignment overwrites
        // the chosen one: round 0 the name, round 1 the status, round 2 the URI.
        Cam c{kAdd, "a", "1", "n", "Ready", "sip:a"};
        (missing == 0 ? c.name : missing == 1 ? c.status : c.uri) = "-";
        CameraTable(false, {c});
        ASSERT_TRUE(Apply());
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR,
                            "ZetCsConfDataCameraDataAddWithResultList: Error creating camera object for: a, 1."),
                  1u);
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "ConfDataCameraDataRecvdNotify: Could not add camera 0 to table, skipping."),
                  1u);
        EXPECT_TRUE(Cameras().empty());
    }
}

// Removing a camera that is not there already has the wanted outcome, so it counts as success and
// leaves just a debug text. Changing one has nothing to act on, so it fails and adds a warning for
// entry 1, counted from zero. Neither touches the table, so `changed` is 0.
TEST_F(Store, RemoveOfAbsentSucceedsSilentlyChangeOfAbsentFails) {
    CameraTable(false, {{kRemove, "a", "1", "-", "-", "-"}, {kChange, "b", "2", "n", "-", "-"}});
    ASSERT_TRUE(Apply());
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "ConfDataCameraDataRemoveWithResultList: Camera already doesn't exist: a, 1."),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "ConfDataCameraDataChangeWithResultList: Camera info can not be changed "
                                             "because it doesn't exist: b, 2."),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                        "ConfDataCameraDataRecvdNotify: Could not change camera 1 information in table, skipping."),
              1u);
}

// An entry of unknown type costs that entry alone. The loop goes on, so camera b/2 at index 1 is
// still added.
TEST_F(Store, OtherItemTypeIsSkippedAndTheRestApplied) {
    CameraTable(false, {{ZetCsConfDataParserItemType_Other, "a", "1", "n", "Ready", "sip:a"},
                        {kAdd, "b", "2", "n", "Ready", "sip:b"}});
    ASSERT_TRUE(Apply());
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR,
                        "ConfDataCameraDataRecvdNotify: Unknown item type in camera 0 information, skipping."),
              1u);
    EXPECT_EQ(Cameras(), (std::set<std::string>{"b/2"}));
}

// If the key were alt and id joined by a dash, both cameras would have the key "a-b-c" and the
// second would replace the first. Two entries in the set prove that the key keeps the parts apart.
TEST_F(Store, KeyKeepsDashedIdsApart) {
    AddCamera("a-b", "c");
    AddCamera("a", "b-c");
    EXPECT_EQ(Cameras(), (std::set<std::string>{"a-b/c", "a/b-c"}));
}

// The first part checks how a status text becomes flags, the second that the table's counters
// follow those flags through add, change and clear.
TEST_F(Store, RecorderStatusFlagsAndCounters) {
    // Flags of several words are combined: "W" alone gives 0x4 and "Recording WebCasting" gives
    // 0x6, so Recording adds 0x2; "Rec" with "Paused" gives 0x2 + 0x8 = 0xA. Shortened words are
    // accepted and surplus spaces are ignored. "Recordings" is longer than the word it resembles
    // and does not match; its value has the low four bits clear, so it sets none of the flags
    // above.
    const struct {
        const char *text;
        uint32_t flags;
    } cases[] = {{"", 0},
                 {"Recording WebCasting", 0x6},
                 {"  Rec   Paused ", 0xA},
                 {"Error", 0x1},
                 {"Recordings", 0xFFFFFFF0u},
                 {"W", 0x4}};
    for (const auto &c : cases)
        EXPECT_EQ(ZetCsConfDataRecorderStatusParse(S(c.text)), c.flags) << c.text;

    // Recorder a counts in both counters and b in one, which gives 2 recording and 1 webcasting.
    CameraTable(false, {{kAdd, "a", "1", "n", "Recording WebCasting", "sip:a"}, {kAdd, "b", "2", "n", "Rec", "sip:b"}},
                true);
    ASSERT_TRUE(Apply());
    EXPECT_EQ(store.recorders.recordingCount, 2u);
    EXPECT_EQ(store.recorders.webcastingCount, 1u);
    NewMessage();
    // The change gives just a status. Going from "Recording WebCasting" to "Paused" must take a
    // out of both counters, so recording drops from 2 to 1 and webcasting from 1 to 0.
    CameraTable(false, {{kChange, "a", "1", "-", "Paused", "-"}}, true);
    ASSERT_TRUE(Apply());
    EXPECT_EQ(store.recorders.recordingCount, 1u);
    EXPECT_EQ(store.recorders.webcastingCount, 0u);
    NewMessage();
    // An empty full update without a focus clears the table, and clearing must count down for b as
    // well, from 1 to 0.
    CameraTable(true, {}, true);
    ASSERT_TRUE(Apply());
    EXPECT_EQ(store.recorders.recordingCount, 0u);
}

// ---- participants

class Participants : public Store {
  protected:
    // Adds a participant with fixed values except for key, endpoint, URI, focus and job. The call
    // takes the numbers by address, so they are put into fields first. The outcome is returned
    // rather than asserted, because several tests expect a refusal. Results collect in list() over
    // the whole test.
    ZetBool Add(const char *alt, const char *endpoint, const char *uri, const char *focus = nullptr,
                uint32_t job = 0) {
        clearance = 2;
        this->job = job;
        return ZetCsConfDataParticipantDataAddWithResultList(&store.participants, S(alt), S(endpoint), nullptr,
                                                             &clientType, &clearance, &this->job, &no, &no, &yes,
                                                             S(uri), focus ? S(focus) : nullptr, list());
    }
    // Constructs the result list on first use. `listBuilt` tells TearDown whether there is a list
    // to destruct, so tests that go through Apply alone need not touch it.
    ZetCsConfDataParticipantList *list() {
        if (!listBuilt) {
            ZetVector_ZetCsConfDataParserParticipantTypeConstructDefault(&results, ZetAllocatorGetDefault());
            listBuilt = true;
        }
        return &results;
    }
    // Destructs the derived fixture's list before Store::TearDown uninitialises the library.
    void TearDown() override {
        if (listBuilt)
            ZetVector_ZetCsConfDataParserParticipantTypeDestruct(&results);
        Store::TearDown();
    }
    // Looks a participant up by alt in the table's key index, whose values are untyped pointers to
    // the records. The pointer holds only until that record is replaced or removed, so tests call
    // Find again after an operation instead of keeping it.
    ZetCsConfDataParticipant *Find(const char *alt) {
        ZetCsConfDataIndexNode *n = ZetUnordered_ZetString__ZetVoidPtrFind(&store.participants.keyIndex, S(alt));
        return n == ZetUnordered_ZetString__ZetVoidPtrEnd(&store.participants.keyIndex)
                   ? nullptr
                   : static_cast<ZetCsConfDataParticipant *>(n->value.second);
    }

    uint32_t clientType = 1, clearance = 2, job = 0;
    ZetBool no = ZET_FALSE, yes = ZET_TRUE;
    ZetCsConfDataParticipantList results{};
    bool listBuilt = false;
};

// An endpoint can belong to one participant at a time. A URI has to be unique only among
// participants without a focus: c is refused because a already has "sip:u" without a focus, while
// d and e take the same URI under "f1" and "f2". The three successful adds leave three entries,
// and the refused ones leave neither entry nor record.
TEST_F(Participants, EndpointAndUriUniqueness) {
    ASSERT_TRUE(Add("a", "ep1", "sip:u"));
    EXPECT_FALSE(Add("b", "ep1", "sip:v"));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ZetCsConfDataParticipantDataAddWithResultList: Error adding participant: b."),
              1u);
    EXPECT_FALSE(Add("c", "ep3", "sip:u")); // two focus-less participants, one URI
    EXPECT_TRUE(Add("d", "ep4", "sip:u", "f1"));
    EXPECT_TRUE(Add("e", "ep5", "sip:u", "f2"));
    EXPECT_EQ(ZetCsConfDataMessageParticipantListGetSize(list()), 3u);
    EXPECT_EQ(Find("b"), nullptr);
    EXPECT_EQ(Find("c"), nullptr);
}

// The second Add of a keeps the URI "sip:u", so the check for a taken URI must not count the
// record being replaced. The endpoint index has to let go of "ep1" as well, which adding b with it
// proves.
TEST_F(Participants, AddReplacesAndChangeCarriesOnlyGivenValues) {
    ASSERT_TRUE(Add("a", "ep1", "sip:u"));
    ASSERT_TRUE(Add("a", "ep2", "sip:u", nullptr, 1));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO,
                        "ZetCsConfDataParticipantDataAddWithResultList: Participant already exists, replacing: a."),
              1u);
    EXPECT_EQ(ZetCsConfDataMessageParticipantListGetSize(list()), 2u);
    ASSERT_NE(Find("a"), nullptr);
    EXPECT_STREQ(ZetStringCStr(&Find("a")->endpointId), "ep2");
    EXPECT_TRUE(Add("b", "ep1", "sip:w")); // ep1 was freed with the replaced record

    // The change gives the job and nothing else. The record then has the new job and still the
    // clearance of 2 that Add gave it.
    uint32_t lecturer = 1;
    ASSERT_TRUE(ZetCsConfDataParticipantDataChangeWithResultList(&store.participants, S("b"), nullptr, &lecturer,
                                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                 ZET_FALSE, list()));
    EXPECT_EQ(Find("b")->job, 1u);
    EXPECT_EQ(Find("b")->clearance, 2u);
    const ZetString *endpoint, *user;
    const uint32_t *clearanceOut, *jobOut, *clientOut;
    const ZetBool *v, *a, *s;
    // Entries 0 to 2 are the Adds of a, a again and b, so the change is entry 3. It carries just
    // what the request gave: the job is set, while clearance, endpoint and the others checked here
    // come back as null.
    ASSERT_TRUE(ZetCsConfDataMessageParticipantListGet(list(), 3, &ty, &al, &endpoint, &user, &clientOut,
                                                       &clearanceOut, &jobOut, &v, &a, &s, nullptr));
    EXPECT_EQ(clearanceOut, nullptr);
    ASSERT_NE(jobOut, nullptr);
    EXPECT_EQ(*jobOut, 1u);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(endpoint, nullptr);
}

// Sends three participants through a notification. The missing UserId of a is tolerated, but the
// missing flag of b and the missing endpoint of c each keep the participant out, and the result
// lists a alone.
TEST_F(Participants, NotifyEntriesLackingRequiredMembersAreNotAdded) {
    ZetCsConfDataParticipantList entries;
    ZetVector_ZetCsConfDataParserParticipantTypeConstructDefault(&entries, ZetAllocatorGetDefault());
    uint32_t one = 1;
    ZetBool f = ZET_FALSE;
    // Complete but without UserId: added, with an empty UserId in the result.
    ASSERT_TRUE(ZetCsConfDataMessageParticipantListAdd(&entries, kAdd, S("a"), S("ep"), nullptr, &one, &one, &one, &f,
                                                       &f, &f, S("sip:a")));
    ASSERT_TRUE(ZetCsConfDataMessageParticipantListAdd(&entries, kAdd, S("b"), S("ep2"), S("u"), &one, &one, &one, &f,
                                                       nullptr, &f, S("sip:b")));
    ASSERT_TRUE(ZetCsConfDataMessageParticipantListAdd(&entries, kAdd, S("c"), nullptr, S("u"), &one, &one, &one, &f,
                                                       &f, &f, S("sip:c")));
    ASSERT_TRUE(ZetCsConfDataMessageAddParticipantTable(&message, ZET_FALSE, &entries));
    // The local list ends before Apply reads the message.
    ZetVector_ZetCsConfDataParserParticipantTypeDestruct(&entries);
    ASSERT_TRUE(Apply());
    EXPECT_NE(Find("a"), nullptr);
    EXPECT_EQ(Find("b"), nullptr);
    EXPECT_EQ(Find("c"), nullptr);
    ZetCsConfDataParticipantList *out = nullptr;
    ASSERT_TRUE(ZetCsConfDataMessageGetParticipantTable(&result, &out));
    ASSERT_EQ(ZetCsConfDataMessageParticipantListGetSize(out), 1u);
    // The absent UserId must come back as an empty string and not as null, so the pointer is
    // checked before its text.
    const ZetString *user = nullptr;
    const uint32_t *c, *cl, *j;
    ZetCsConfDataMessageParticipantListGet(out, 0, &ty, &al, &al, &user, &c, &cl, &j, nullptr, nullptr,
                                           nullptr, nullptr);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(ZetStringCStr(user), "");
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                        "ConfDataParticipantDataRecvdNotify: Could not add participant 2 to table, skipping."),
              1u);
}

// With the direct-only flag set and no focus given, a participant that has a focus is refused.
// Naming the wrong focus is refused even without the flag. Naming the right one succeeds with the
// flag set, so the flag matters only when the request has no focus.
TEST_F(Participants, DirectOnlyRefusesIndirectParticipant) {
    ASSERT_TRUE(Add("a", "ep1", "sip:u", "f1"));
    EXPECT_FALSE(ZetCsConfDataParticipantDataRemoveWithResultList(&store.participants, S("a"), nullptr, ZET_TRUE,
                                                                  list()));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "ConfDataParticipantDataRemoveWithResultList: Participant remove request "
                                               "for indrect participant: a."),
              1u);
    EXPECT_FALSE(ZetCsConfDataParticipantDataRemoveWithResultList(&store.participants, S("a"), S("f2"), ZET_FALSE,
                                                                  list()));
    EXPECT_TRUE(ZetCsConfDataParticipantDataRemoveWithResultList(&store.participants, S("a"), S("f1"), ZET_TRUE,
                                                                 list()));
    EXPECT_EQ(Find("a"), nullptr);
}

// ---- routers

class Routers : public Participants {
  protected:
    // Monotonic time comes from the test clock from here on, so the set and receive times of rules
    // can be compared exactly instead of within a tolerance.
    void SetUp() override {
        Participants::SetUp();
        clock.driveMonotonicTime();
        ZetVector_ZetCsConfDataParserRouterTypeConstructDefault(&routerResults, ZetAllocatorGetDefault());
    }
    void TearDown() override {
        ZetVector_ZetCsConfDataParserRouterTypeDestruct(&routerResults);
        Participants::TearDown();
    }
    // Adds a router whose rules all share one indication and one age: each pair points at the same
    // two fields. This overload hides the participant Add of the base class, as Find below hides
    // the participant Find.
    ZetBool Add(const char *id, const char *focus, ZetCsConfDataParserOnJoinType indication, int64_t age) {
        for (auto &r : rulesIn) {
            ind = indication;
            ages = age;
            r = {&ind, &ages};
        }
        return ZetCsConfDataRouterDataAddWithResultList(&store.routers, S(id), rulesIn, focus ? S(focus) : nullptr,
                                                        &routerResults);
    }
    // Looks up the record in the router key index. Replacing or removing the router ends the life
    // of the pointer, so it is fetched anew after such a call.
    ZetCsConfDataRouter *Find(const char *id) {
        ZetCsConfDataIndexNode *n = ZetUnordered_ZetString__ZetVoidPtrFind(&store.routers.keyIndex, S(id));
        return n == ZetUnordered_ZetString__ZetVoidPtrEnd(&store.routers.keyIndex)
                   ? nullptr
                   : static_cast<ZetCsConfDataRouter *>(n->value.second);
    }

    ZetTestClock clock;
    ZetCsConfDataParserOnJoinType ind = ZetCsConfDataParserOnJoinType_Active;
    int64_t ages = 0;
    ZetCsConfDataRulePair rulesIn[ZET_CS_CONF_DATA_ON_JOIN_RULES] = {};
    ZetCsConfDataRouterList routerResults{};
};

// The table allows one router without a focus. r2 is refused while r1 holds that place, but r1 may
// replace itself, and r2 may join under a focus.
TEST_F(Routers, OneRouterWithoutFocus) {
    ASSERT_TRUE(Add("r1", nullptr, ZetCsConfDataParserOnJoinType_Active, 0));
    EXPECT_FALSE(Add("r2", nullptr, ZetCsConfDataParserOnJoinType_Active, 0));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ZetCsConfDataRouterDataAddWithResultList: Error adding router: r2."), 1u);
    EXPECT_TRUE(Add("r1", nullptr, ZetCsConfDataParserOnJoinType_Cleared, 0));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ZetCsConfDataRouterDataAddWithResultList: Router already exists, replacing: r1."),
              1u);
    ASSERT_NE(Find("r1"), nullptr);
    // The separate pointer to the focus-less router has to follow the replacement; left alone it
    // would point at the record that was replaced.
    EXPECT_EQ(store.routers.routerWithoutFocus, Find("r1"));
    EXPECT_EQ(Find("r1")->rules[0].indication, ZetCsConfDataParserOnJoinType_Cleared);
    EXPECT_EQ(ZetCsConfDataMessageRouterListGetSize(&routerResults), 2u);
    EXPECT_TRUE(Add("r2", "f", ZetCsConfDataParserOnJoinType_Active, 0));
}

// The age of a rule is taken off the current time: 2000 gives a set time of t - 2000, while the
// receive time is t. A negative age counts as 0, so -5 gives t and not a time in the future. That
// makes r2 the newest in queue 0, ahead of r1.
TEST_F(Routers, RuleAgesSetTimesAndQueues) {
    const ZetTime t = clock.now();
    ASSERT_TRUE(Add("r1", "f", ZetCsConfDataParserOnJoinType_Active, 2000));
    EXPECT_EQ(Find("r1")->rules[0].setTime, t - 2000);
    EXPECT_EQ(Find("r1")->rules[0].receiveTime, t);
    ASSERT_TRUE(Add("r2", "f", ZetCsConfDataParserOnJoinType_Active, -5));
    EXPECT_EQ(Find("r2")->rules[0].setTime, t);
    EXPECT_EQ(ZetCsConfDataRouterTableNewest(&store.routers, 0), Find("r2"));
    // A DC rule gets no queue entry, so queue 0 holds two of the three routers.
    ASSERT_TRUE(Add("r3", "f", ZetCsConfDataParserOnJoinType_DC, 0));
    EXPECT_EQ(Find("r3")->queueEntries[0], nullptr);
    EXPECT_EQ(store.routers.queues[0].size, 2u);

    // Moving the clock on separates the time of the change from the time of the adds.
    clock.set(t + 10);
    ZetCsConfDataParserOnJoinType dc = ZetCsConfDataParserOnJoinType_DC;
    ZetCsConfDataRulePair change[ZET_CS_CONF_DATA_ON_JOIN_RULES] = {};
    // The other pairs stay zeroed, which means the rule is not given. Rule 0 of r2 leaves its
    // queue, rule 1 keeps its entry, and the head of queue 0 falls back to r1.
    change[0] = {&dc, nullptr};
    ASSERT_TRUE(ZetCsConfDataRouterDataChangeWithResultList(&store.routers, S("r2"), change, S("f"), &routerResults));
    EXPECT_EQ(Find("r2")->queueEntries[0], nullptr);
    EXPECT_NE(Find("r2")->queueEntries[1], nullptr);
    EXPECT_EQ(store.routers.queues[0].size, 1u);
    EXPECT_EQ(ZetCsConfDataRouterTableNewest(&store.routers, 0), Find("r1"));
}

// A request without a focus does not reach a router that has one. Once the right focus is given,
// the removal must also take the router's entries out of every rule queue, or a queue would still
// point at a record that is gone.
TEST_F(Routers, RemoveWithoutFocusOfFocusedRouterIsRefused) {
    ASSERT_TRUE(Add("r1", "f", ZetCsConfDataParserOnJoinType_Active, 0));
    EXPECT_FALSE(ZetCsConfDataRouterDataRemoveWithResultList(&store.routers, S("r1"), nullptr, &routerResults));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                        "ConfDataRouterDataRemoveWithResultList: Router remove request with NULL focusId: r1."),
              1u);
    EXPECT_TRUE(ZetCsConfDataRouterDataRemoveWithResultList(&store.routers, S("r1"), S("f"), &routerResults));
    EXPECT_EQ(Find("r1"), nullptr);
    for (const ZetCsConfDataRuleQueue &q : store.routers.queues)
        EXPECT_EQ(q.size, 0u);
}

} // namespace ConfDataStoreTest

namespace ConfDataStoreTest {

// Seeded random operations on the camera and recorder tables, compared with a model
// after every step. With `failing`, the tables allocate through an allocator that fails
// one allocation at a random point of each operation: a failed operation must leave
// the table and its result list as they were.
struct DeviceModelRecord {
    // The expected state of one camera. An empty focus means that the camera was added without
    // one.
    std::string name, status, uri, focus;
};

// Recording and WebCasting of each status text the model uses, worked by hand.
const std::map<std::string, std::pair<int, int>> kStatusCounts = {
    {"Recording", {1, 0}}, {"WebCasting", {0, 1}}, {"Recording WebCasting", {1, 1}}, {"Paused", {0, 0}},
    {"Rec", {1, 0}},       {"Error Web", {0, 1}}};

class DeviceModel : public Store, public ::testing::WithParamInterface<bool> {};

// Each step draws one operation, runs it on the camera table and the recorder table, and carries
// it over to `model`. The outcome on the camera table decides what the model does. The camera
// table is then listed and compared in full, and the recorder counters are recounted. The
// parameter switches failing allocations on.
TEST_P(DeviceModel, TablesMatchModelAfterEveryStep) {
    const bool failing = GetParam();
    ZetFailAtAllocator allocator(ZetAllocatorGetDefault());
    // The store from SetUp is replaced by one that allocates through the test's allocator. The
    // result lists and the argument strings use the default allocator, so injected failures hit
    // the store alone.
    ZetCsConfDataDestruct(&store);
    ASSERT_NE(ZetCsConfDataConstructWithAllocator(&store, allocator), nullptr);
    // A fixed seed, and plain remainders of the generator instead of a library distribution, give
    // the same sequence on every run, so a failing step can be reproduced from its traced number.
    std::mt19937 rng(failing ? 1234 : 99);
    // Three alts and three ids make nine keys, few enough that operations often meet an existing
    // record. "a" with "b-1" and "a-b" with "1" would clash if the key were joined by a dash.
    const char *alts[] = {"a", "a-b", "b"};
    const char *ids[] = {"1", "b-1", "c"};
    const char *foci[] = {nullptr, "f1", "f2"};
    const char *uris[] = {"u1", "u2"};
    std::vector<std::string> statuses;
    for (const auto &s : kStatusCounts)
        statuses.push_back(s.first);
    auto pick = [&](auto &array) { return array[rng() % std::size(array)]; };

    std::unordered_map<std::string, DeviceModelRecord> model;
    ZetCsConfDataCameraList cameraResults;
    ZetCsConfDataRecorderList recorderResults;
    ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&cameraResults, ZetAllocatorGetDefault());
    ZetVector_ZetCsConfDataParserRecorderTypeConstructDefault(&recorderResults, ZetAllocatorGetDefault());
    size_t failures = 0;

    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        const char *alt = pick(alts);
        const char *id = pick(ids);
        const char *focus = pick(foci);
        const char *uri = pick(uris);
        const std::string name = "n" + std::to_string(rng() % 100);
        const std::string status = statuses[rng() % statuses.size()];
        const std::string key = std::string(alt) + "/" + id;
        const int op = int(rng() % (failing ? 3 : 4)); // a failed field assignment of Change keeps its entry
        // The result lists grow over the whole run, so what a step reported is measured from these
        // sizes.
        const ZetSizeT before = ZetCsConfDataMessageCameraListGetSize(&cameraResults);
        const ZetSizeT recordersBefore = ZetCsConfDataMessageRecorderListGetSize(&recorderResults);
        // The draw from 0 to 11 moves the failure to different depths of the operation. An
        // operation that needs fewer allocations finishes untouched.
        if (failing)
            allocator.failAfter(rng() % 12);
        ZetBool ok = ZET_FALSE, recOk = ZET_FALSE;
        bool cameraFailed = false;
        ZetString *f = focus ? S(focus) : nullptr;
        switch (op) {
        case 0: // Add
            ok = ZetCsConfDataCameraDataAddWithResultList(&store.cameras, S(alt), S(id), S(name), S("t"), S("c"),
                                                          S("s"), S(status), S(uri), f, &cameraResults);
            // The flag is saved here because the allocator is armed again for the recorder
            // operation, which then succeeds or fails on its own.
            cameraFailed = allocator.failed();
            if (failing)
                allocator.failAfter(rng() % 12);
            recOk = ZetCsConfDataRecorderDataAddWithResultList(&store.recorders, S(alt), S(id), S(name), S("t"),
                                                               S("c"), S("s"), S(status), S(uri), f, &recorderResults);
            break;
        case 1: // Remove
            ok = ZetCsConfDataCameraDataRemoveWithResultList(&store.cameras, S(alt), S(id), nullptr, f, &cameraResults);
            cameraFailed = allocator.failed();
            if (failing)
                allocator.failAfter(rng() % 12);
            recOk = ZetCsConfDataRecorderDataRemoveWithResultList(&store.recorders, S(alt), S(id), nullptr, f,
                                                                  &recorderResults);
            break;
        case 2: // Clear by focus, or by participant URI without one
            ok = ZetCsConfDataCameraDataClearWithResultList(&store.cameras, focus ? nullptr : S(uri), f,
                                                            &cameraResults);
            cameraFailed = allocator.failed();
            if (failing)
                allocator.failAfter(rng() % 12);
            recOk = ZetCsConfDataRecorderDataClearWithResultList(&store.recorders, focus ? nullptr : S(uri), f,
                                                                 &recorderResults);
            break;
        default: // Change
            // Gives just a name and a status; the null arguments must leave the other values as
            // they are, which the comparison of URIs below checks.
            ok = ZetCsConfDataCameraDataChangeWithResultList(&store.cameras, S(alt), S(id), S(name), nullptr, nullptr,
                                                             nullptr, S(status), nullptr, f, &cameraResults);
            cameraFailed = allocator.failed();
            recOk = ZetCsConfDataRecorderDataChangeWithResultList(&store.recorders, S(alt), S(id), S(name), nullptr,
                                                                  nullptr, nullptr, S(status), nullptr, f,
                                                                  &recorderResults);
            break;
        }
        failures += cameraFailed ? 1 : 0;

        // What the model says: whether the operation applies, and the keys it removes.
        auto found = model.find(key);
        // Without a focus in the request, Remove and Change reach a camera under any focus; with
        // one, it has to be the camera's own.
        const bool focusMatches = found != model.end() && (!focus || found->second.focus == focus);
        std::vector<std::string> removed;
        if (op == 2) {
            // A clear by focus ignores the URI. A clear by URI takes only cameras without a focus,
            // so one with the same URI under "f1" stays.
            for (const auto &[k, r] : model)
                if ((focus && r.focus == focus) || (!focus && r.focus.empty() && r.uri == uri))
                    removed.push_back(k);
        }
        // The camera table's outcome drives the model; the recorder table must agree.
        if (!failing) {
            // With failures on, each table has its own failure point, so one may succeed where the
            // other is refused.
            ASSERT_EQ(ok, recOk);
        }
        if (op == 0) {
            // All elements are given, so a failed allocation is the one accepted reason for a
            // refusal. Replacing an existing camera still adds a single result entry.
            ASSERT_TRUE(ok || cameraFailed);
            if (ok)
                model[key] = {name, status, uri, focus ? focus : ""};
            ASSERT_EQ(ZetCsConfDataMessageCameraListGetSize(&cameraResults), before + (ok ? 1 : 0));
        } else if (op == 1) {
            // Removing an absent camera counts as success, while a focus that does not match is
            // refused. After a failed allocation a permitted removal may be refused too, but a
            // success must still be one that was permitted.
            const bool expected = found == model.end() || focusMatches;
            if (!cameraFailed) {
                ASSERT_EQ(bool(ok), expected);
            } else if (ok) {
                ASSERT_TRUE(expected);
            }
            if (ok && found != model.end())
                model.erase(found);
            // An entry appears only if a record was taken out. `focusMatches` was worked out
            // before the erase, as `found` can no longer be used after it.
            ASSERT_EQ(ZetCsConfDataMessageCameraListGetSize(&cameraResults),
                      before + (ok && focusMatches ? 1 : 0));
        } else if (op == 2) {
            // A clear reports success even when an allocation failed. The model therefore follows
            // the reported entries and not its own list of keys. Erasing exactly one record for
            // each entry shows that the camera existed and was not reported twice.
            ASSERT_TRUE(ok);
            // A record that could not be set aside stays; every one taken out is recorded.
            const ZetSizeT recorded = ZetCsConfDataMessageCameraListGetSize(&cameraResults) - before;
            if (!failing) {
                ASSERT_EQ(recorded, removed.size());
            }
            for (ZetSizeT i = before; i < before + recorded; ++i) {
                ZetCsConfDataParserItemType type;
                const ZetString *a, *c;
                ZetCsConfDataMessageCameraListGet(&cameraResults, i, &type, &a, &c, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr);
                ASSERT_EQ(type, kRemove);
                ASSERT_EQ(model.erase(std::string(ZetStringCStr(a)) + "/" + ZetStringCStr(c)), 1u);
            }
        } else {
            // Change runs only without injected failures, so the outcome must match exactly.
            // Success implies that the camera exists, which makes `found` usable below.
            ASSERT_EQ(ok, focusMatches);
            if (ok) {
                found->second.name = name;
                found->second.status = status;
            }
        }
        allocator.failAfter(ZetFailAtAllocator::kNever - allocator.count() - 1); // no failure while checking
        // The camera table against the model.
        std::unordered_map<std::string, DeviceModelRecord> table;
        ZetCsConfDataCameraList listed;
        ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&listed, ZetAllocatorGetDefault());
        ZetCsConfDataCameraDataGetList(&store.cameras, &listed);
        for (ZetSizeT i = 0; i < ZetCsConfDataMessageCameraListGetSize(&listed); ++i) {
            ZetCsConfDataParserItemType type;
            const ZetString *a, *c, *n, *s, *u;
            ZetCsConfDataMessageCameraListGet(&listed, i, &type, &a, &c, &n, nullptr, nullptr, nullptr, &s, &u);
            // The listing gives no focus here, so that field is left empty and is not compared.
            table[std::string(ZetStringCStr(a)) + "/" + ZetStringCStr(c)] = {ZetStringCStr(n), ZetStringCStr(s),
                                                                           ZetStringCStr(u), ""};
        }
        ZetVector_ZetCsConfDataParserCameraTypeDestruct(&listed);
        // Equal sizes together with every model key being found mean that the two hold the same
        // set of cameras, with nothing left over in the table.
        ASSERT_EQ(table.size(), model.size());
        for (const auto &[k, r] : model) {
            ASSERT_EQ(table.count(k), 1u) << k;
            ASSERT_EQ(table[k].name, r.name);
            ASSERT_EQ(table[k].status, r.status);
            ASSERT_EQ(table[k].uri, r.uri);
        }
        // The recorder counters against a recount of the recorder table.
        unsigned recording = 0, webcasting = 0;
        // The recount walks the recorder table itself and not the model, because with failures on
        // the recorders may differ from the cameras. `at` throws for a status text the test did
        // not write, so a damaged status shows up here as well.
        for (ZetCsConfDataIndexNode *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&store.recorders.devices.keyIndex);
             n != ZetUnordered_ZetString__ZetVoidPtrEnd(&store.recorders.devices.keyIndex); n = n->next) {
            auto *r = static_cast<ZetCsConfDataRecorder *>(n->value.second);
            const auto counts = kStatusCounts.at(ZetStringCStr(&r->device.status));
            recording += unsigned(counts.first);
            webcasting += unsigned(counts.second);
        }
        ASSERT_EQ(store.recorders.recordingCount, recording);
        ASSERT_EQ(store.recorders.webcastingCount, webcasting);
        if (!failing) {
            // Without failures the recorder table must have taken the same course as the camera
            // table, in the number of records and in the entries this step reported.
            ASSERT_EQ(ZetUnordered_ZetString__ZetVoidPtrSize(&store.recorders.devices.keyIndex), model.size());
            ASSERT_EQ(ZetCsConfDataMessageRecorderListGetSize(&recorderResults) - recordersBefore,
                      ZetCsConfDataMessageCameraListGetSize(&cameraResults) - before);
        }
    }
    if (failing) {
        // Guards the test itself: if few failures struck the camera operations, the failing run
        // would prove little.
        EXPECT_GT(failures, 200u);
    }
    ZetVector_ZetCsConfDataParserCameraTypeDestruct(&cameraResults);
    ZetVector_ZetCsConfDataParserRecorderTypeDestruct(&recorderResults);
    ZetCsConfDataDestruct(&store); // before the allocator goes
    // TearDown destructs the store once more, so a constructed one is put back, this time on the
    // default allocator.
    ASSERT_NE(ZetCsConfDataConstruct(&store), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Store, DeviceModel, ::testing::Values(false, true));

} // namespace ConfDataStoreTest

namespace ConfDataStoreTest {

// Seeded random Add, Change and Remove of routers in virtual time: after every step
// each rule queue holds one entry per router whose rule is not DC, and its head has
// the newest set time of the model. With `failing`, one allocation of each operation
// fails at a random point: a refused operation leaves the table, its queues and the
// result list as they were.
class RouterModel : public Routers, public ::testing::WithParamInterface<bool> {};

// Each step moves the clock, draws one operation, predicts its outcome from `model` and then
// checks the queues, their heads and every router record. The model keeps the expected set time of
// each rule, DC rules included, although those have no queue entry.
TEST_P(RouterModel, QueuesMatchModelAfterEveryStep) {
    const bool failing = GetParam();
    ZetFailAtAllocator allocator(ZetAllocatorGetDefault());
    ZetCsConfDataDestruct(&store);
    ASSERT_NE(ZetCsConfDataConstructWithAllocator(&store, allocator), nullptr);
    size_t failures = 0;
    // What the table should hold for one router: its focus, empty for none, and the indication and
    // set time of each rule.
    struct Model {
        std::string focus;
        ZetCsConfDataParserOnJoinType ind[ZET_CS_CONF_DATA_ON_JOIN_RULES];
        ZetTime set[ZET_CS_CONF_DATA_ON_JOIN_RULES];
    };
    std::unordered_map<std::string, Model> model;
    std::mt19937 rng(failing ? 31 : 7);
    const char *ids[] = {"r1", "r2", "r3", "r4", "r5", "r6"};
    const char *foci[] = {nullptr, "f1", "f2"};
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        // The clock advances by 0 to 2. When two routers share the newest time, either may be the
        // head, so the checks below compare times and not router ids.
        clock.set(clock.now() + ZetTime(rng() % 3)); // ties happen
        const std::string id = ids[rng() % 6];
        const char *focus = foci[rng() % 3];
        ZetCsConfDataParserOnJoinType inds[ZET_CS_CONF_DATA_ON_JOIN_RULES];
        int64_t ageIn[ZET_CS_CONF_DATA_ON_JOIN_RULES];
        ZetCsConfDataRulePair pairs[ZET_CS_CONF_DATA_ON_JOIN_RULES] = {};
        const int op = int(rng() % 3);
        for (int r = 0; r < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++r) {
            inds[r] = ZetCsConfDataParserOnJoinType(rng() % 3);
            // Ages run from -2 to 4, so some are negative and exercise the clamp to 0.
            ageIn[r] = int64_t(rng() % 7) - 2;
            // Add gets every rule, while a change gets about half of them, so that some rules have
            // to keep their old state. Remove takes no rules and ignores the pairs.
            if (op == 0 || rng() % 2)
                pairs[r] = {&inds[r], &ageIn[r]};
        }
        auto found = model.find(id);
        // For routers the focus has to match exactly: a request without one reaches only a router
        // without one. The cameras are more lenient, as there a missing focus matches any.
        const bool focusOk = found != model.end() && (focus ? found->second.focus == focus : found->second.focus.empty());
        const bool present = found != model.end();
        const ZetSizeT before = ZetCsConfDataMessageRouterListGetSize(&routerResults);
        ZetString *routerId = S(id), *focusText = focus ? S(focus) : nullptr;
        if (failing)
            allocator.failAfter(rng() % 10);
        ZetBool ok = ZET_FALSE;
        if (op == 0) {
            ok = ZetCsConfDataRouterDataAddWithResultList(&store.routers, routerId, pairs, focusText, &routerResults);
            bool otherWithoutFocus = false;
            // The router's own id is skipped because Add replaces it, so it may keep the
            // focus-less place it already holds.
            for (const auto &[k, m] : model)
                otherWithoutFocus |= k != id && m.focus.empty();
            const bool expected = focus != nullptr || !otherWithoutFocus;
            // Either the outcome is the predicted one, or it is a refusal with a failed allocation
            // behind it. A success that the rules forbid is not excused.
            ASSERT_TRUE(bool(ok) == expected || (!ok && allocator.failed()));
            if (ok) {
                Model m{focus ? focus : "", {}, {}};
                for (int r = 0; r < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++r) {
                    m.ind[r] = inds[r];
                    // With the clock at 100, an age of 4 gives 96 and an age of -2 gives 100.
                    m.set[r] = clock.now() - std::max<int64_t>(ageIn[r], 0);
                }
                model[id] = m;
            }
        } else if (op == 1) {
            ok = ZetCsConfDataRouterDataChangeWithResultList(&store.routers, routerId, pairs, focusText,
                                                             &routerResults);
            ASSERT_TRUE(bool(ok) == focusOk || (!ok && allocator.failed()));
            // A refused change skips the loop. A rule that was not given keeps both its indication
            // and its old set time.
            for (int r = 0; ok && r < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++r) {
                if (pairs[r].indication == nullptr)
                    continue;
                found->second.ind[r] = inds[r];
                found->second.set[r] = clock.now() - std::max<int64_t>(ageIn[r], 0);
            }
        } else {
            ok = ZetCsConfDataRouterDataRemoveWithResultList(&store.routers, routerId, focusText, &routerResults);
            // There is no allowance for a failed allocation here: a removal must succeed even
            // while a failure is armed. An absent router counts as removed.
            ASSERT_EQ(bool(ok), found == model.end() || focusOk);
            if (ok && found != model.end())
                model.erase(found);
        }
        // The flag is read before the next line arms the allocator anew.
        failures += allocator.failed() ? 1 : 0;
        allocator.failAfter(ZetFailAtAllocator::kNever - allocator.count() - 1); // no failure while checking
        // One result entry per operation that did something, none for a refused one.
        ASSERT_EQ(ZetCsConfDataMessageRouterListGetSize(&routerResults),
                  before + (ok && (op != 2 || present) ? 1 : 0));
        ASSERT_EQ(ZetUnordered_ZetString__ZetVoidPtrSize(&store.routers.keyIndex), model.size());
        for (int r = 0; r < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++r) {
            size_t active = 0;
            ZetTime newest = 0;
            for (const auto &[k, m] : model) {
                if (m.ind[r] == ZetCsConfDataParserOnJoinType_DC)
                    continue;
                // The first rule that counts sets `newest`, so its starting 0 does not take part.
                // Set times of 5 and then 9 give 5 for the first and 9 after the second.
                newest = active++ == 0 ? m.set[r] : std::max(newest, m.set[r]);
            }
            ASSERT_EQ(store.routers.queues[r].size, active);
            ZetCsConfDataRouter *head = ZetCsConfDataRouterTableNewest(&store.routers, r);
            ASSERT_EQ(head == nullptr, active == 0);
            if (head != nullptr) {
                ASSERT_EQ(head->rules[r].setTime, newest);
                // The head is looked up in the model too, so a queue headed by a router whose set
                // time is older there is caught even if the record itself claims the newest time.
                ASSERT_EQ(model.at(ZetStringCStr(&head->routerId)).set[r], newest);
            }
        }
        // Every router's own entries: present exactly for the rules that are not DC.
        for (const auto &[k, m] : model) {
            // Looked up again in every step, since an Add may have replaced the record.
            ZetCsConfDataRouter *router = Find(k.c_str());
            ASSERT_NE(router, nullptr) << k;
            ASSERT_EQ(ZetStringCStr(&router->focusId), m.focus);
            for (int r = 0; r < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++r) {
                ASSERT_EQ(router->queueEntries[r] == nullptr, m.ind[r] == ZetCsConfDataParserOnJoinType_DC);
                ASSERT_EQ(router->rules[r].setTime, m.set[r]);
            }
        }
    }
    if (failing) {
        EXPECT_GT(failures, 200u);
    }
    // The tables have to give their memory back while `allocator` still exists. The store
    // constructed next is for TearDown.
    ZetCsConfDataDestruct(&store); // before the allocator goes
    ASSERT_NE(ZetCsConfDataConstruct(&store), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Store, RouterModel, ::testing::Values(false, true));

} // namespace ConfDataStoreTest

namespace ConfDataStoreTest {

// Seeded random Add, Remove, Change and Clear of participants, checked after every step
// against a std::unordered_map model: the records, and each index holding exactly the
// records it should (endpoints unique, URIs unique among participants without focus).
// With `failing`, one allocation of each operation fails at a random point.
class ParticipantModel : public Participants, public ::testing::WithParamInterface<bool> {};

// Each step draws one of four operations, checks its outcome against the rules for endpoint, URI
// and focus, and updates `model`. Then every record is compared, and all four indexes are checked
// by their sizes, two of them also by looking up each record.
TEST_P(ParticipantModel, TableMatchesModelAfterEveryStep) {
    struct Model {
        std::string endpoint, uri, focus;
        uint32_t job, clearance;
    };
    const bool failing = GetParam();
    ZetFailAtAllocator allocator(ZetAllocatorGetDefault());
    ZetCsConfDataDestruct(&store);
    ASSERT_NE(ZetCsConfDataConstructWithAllocator(&store, allocator), nullptr);
    std::mt19937 rng(failing ? 5 : 11);
    // The pools are small to force conflicts. With three unique endpoints, at most three of the
    // four participants can exist at once, and with two URIs at most two of them can be without a
    // focus.
    const char *alts[] = {"a", "b", "c", "d"};
    const char *endpoints[] = {"e1", "e2", "e3"};
    const char *uris[] = {"u1", "u2"};
    const char *foci[] = {nullptr, "f1", "f2"};
    auto pick = [&](auto &array) { return array[rng() % std::size(array)]; };
    std::unordered_map<std::string, Model> model;
    size_t failures = 0;
    ZetCsConfDataParticipantList *results = list();

    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        const std::string alt = pick(alts), endpoint = pick(endpoints), uri = pick(uris);
        const char *focus = pick(foci);
        const uint32_t newJob = rng() % 3, newClearance = rng() % 3;
        const ZetBool directOnly = rng() % 2 ? ZET_TRUE : ZET_FALSE;
        const int op = int(rng() % 4);
        ZetString *altText = S(alt), *endpointText = S(endpoint), *uriText = S(uri);
        ZetString *focusText = focus ? S(focus) : nullptr;
        auto found = model.find(alt);
        const bool present = found != model.end();
        // A focus in the request has to match. Without one, a participant under "f1" is reached
        // when `directOnly` is off and refused when it is on, while a participant without a focus
        // is reached either way.
        const bool reachable = present && (focus ? found->second.focus == focus
                                                 : !directOnly || found->second.focus.empty());
        const ZetSizeT before = ZetCsConfDataMessageParticipantListGetSize(results);
        if (failing)
            allocator.failAfter(rng() % 10);
        ZetBool ok = ZET_FALSE;
        switch (op) {
        case 0: {
            ok = ZetCsConfDataParticipantDataAddWithResultList(&store.participants, altText, endpointText, nullptr,
                                                               &clientType, &newClearance, &newJob, &no, &no, &no,
                                                               uriText, focusText, results);
            bool taken = false;
            // Add is refused if another participant has the endpoint, whatever its focus, or if
            // both are without a focus and share the URI. The record under the same alt is left
            // out, as it is about to be replaced.
            for (const auto &[k, m] : model)
                taken |= k != alt && (m.endpoint == endpoint || (!focus && m.focus.empty() && m.uri == uri));
            // A refusal is right if the endpoint or URI was taken, or if an allocation failed; a
            // success despite a conflict fails the test.
            ASSERT_TRUE(bool(ok) == !taken || (!ok && allocator.failed()));
            if (ok)
                model[alt] = {endpoint, uri, focus ? focus : "", newJob, newClearance};
            ASSERT_EQ(ZetCsConfDataMessageParticipantListGetSize(results), before + (ok ? 1 : 0));
            break;
        }
        case 1:
            ok = ZetCsConfDataParticipantDataRemoveWithResultList(&store.participants, altText, focusText, directOnly,
                                                                  results);
            // Remove, like the job change below, has to give the predicted outcome even with a
            // failure armed. An absent participant counts as removed but adds no entry.
            ASSERT_EQ(bool(ok), !present || reachable);
            if (ok && present)
                model.erase(found);
            ASSERT_EQ(ZetCsConfDataMessageParticipantListGetSize(results), before + (ok && present ? 1 : 0));
            break;
        case 2:
            ok = ZetCsConfDataParticipantDataChangeWithResultList(&store.participants, altText, nullptr, &newJob,
                                                                  nullptr, nullptr, nullptr, nullptr, focusText,
                                                                  directOnly, results);
            // Unlike Remove, a change of an absent participant is refused.
            ASSERT_EQ(bool(ok), reachable);
            if (ok)
                found->second.job = newJob;
            ASSERT_EQ(ZetCsConfDataMessageParticipantListGetSize(results), before + (ok ? 1 : 0));
            break;
        default: { // Clear by focus, or by participant URI without one
            ASSERT_TRUE(ZetCsConfDataParticipantDataClearWithResultList(&store.participants, focus ? nullptr : uriText,
                                                                        focusText, results));
            size_t expected = 0;
            // By focus, every participant under it goes. By URI, just the one without a focus
            // goes, as that URI is unique among them.
            for (const auto &[k, m] : model)
                expected += (focus ? m.focus == focus : m.focus.empty() && m.uri == uri) ? 1 : 0;
            // A record that could not be set aside stays; every one taken out is recorded.
            const ZetSizeT recorded = ZetCsConfDataMessageParticipantListGetSize(results) - before;
            if (!allocator.failed()) {
                ASSERT_EQ(recorded, expected);
            }
            // The entries of this step drive the model. Each must name a participant that is still
            // in it and that fits the focus or URI asked for, so a clear that took out the wrong
            // record fails here.
            for (ZetSizeT i = before; i < before + recorded; ++i) {
                ZetCsConfDataParserItemType type;
                const ZetString *a;
                const uint32_t *c, *cl, *j;
                ASSERT_TRUE(ZetCsConfDataMessageParticipantListGet(results, i, &type, &a, nullptr, nullptr, &c, &cl,
                                                                   &j, nullptr, nullptr, nullptr, nullptr));
                ASSERT_EQ(type, kRemove);
                auto removed = model.find(ZetStringCStr(a));
                ASSERT_NE(removed, model.end());
                ASSERT_EQ(focus ? removed->second.focus : removed->second.uri, focus ? focus : uri);
                model.erase(removed);
            }
            break;
        }
        }
        failures += allocator.failed() ? 1 : 0;
        allocator.failAfter(ZetFailAtAllocator::kNever - allocator.count() - 1); // no failure while checking

        size_t withoutFocus = 0;
        for (const auto &[k, m] : model) {
            ZetCsConfDataParticipant *p = Find(k.c_str());
            ASSERT_NE(p, nullptr) << k;
            ASSERT_EQ(ZetStringCStr(&p->endpointId), m.endpoint);
            ASSERT_EQ(ZetStringCStr(&p->participantUri), m.uri);
            ASSERT_EQ(ZetStringCStr(&p->focusId), m.focus);
            ASSERT_EQ(p->job, m.job);
            ASSERT_EQ(p->clearance, m.clearance);
            // Comparing the pointer and not just the presence of an entry catches an index that
            // still refers to a record since replaced.
            ASSERT_EQ(ZetUnordered_ZetString__ZetVoidPtrFind(&store.participants.endpointIndex, S(m.endpoint))
                          ->value.second,
                      p);
            // The URI index covers only participants without a focus, so the lookup is made for
            // those alone.
            if (m.focus.empty()) {
                ++withoutFocus;
                ASSERT_EQ(ZetUnordered_ZetString__ZetVoidPtrFind(&store.participants.participantIndex, S(m.uri))
                              ->value.second,
                          p);
            }
        }
        // Every record was found above, so matching sizes leave no room for stale entries in the
        // key, endpoint and URI indexes. The focus index has one entry per participant with a
        // focus: two participants under "f1" count as two.
        ASSERT_EQ(ZetUnordered_ZetString__ZetVoidPtrSize(&store.participants.keyIndex), model.size());
        ASSERT_EQ(ZetUnordered_ZetString__ZetVoidPtrSize(&store.participants.endpointIndex), model.size());
        ASSERT_EQ(ZetUnordered_ZetString__ZetVoidPtrSize(&store.participants.participantIndex), withoutFocus);
        ASSERT_EQ(ZetUnordered_ZetString__ZetVoidPtrSize(&store.participants.focusIndex), model.size() - withoutFocus);
    }
    if (failing) {
        EXPECT_GT(failures, 200u);
    }
    // Same order as in the other model tests: the store leaves before its allocator, and a new one
    // takes its place for TearDown.
    ZetCsConfDataDestruct(&store); // before the allocator goes
    ASSERT_NE(ZetCsConfDataConstruct(&store), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Store, ParticipantModel, ::testing::Values(false, true));

} // namespace ConfDataStoreTest
