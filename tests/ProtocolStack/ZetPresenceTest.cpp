// Presence state and its conversion to and from the presence document: the
// shared stamp, note languages, tuples without notes or contact, and the stamp
// text against Python's datetime under fixed time zones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "ProtocolStack/ZetPresence.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

// Gives each test a fresh presence that holds only an entity, with helpers to fill it and to turn
// it into XML text.
class Presence : public ::testing::Test {
  protected:
    // The presence has to be constructed before its entity string can be assigned.
    void SetUp() override {
        ASSERT_TRUE(ZetXmlInitialize());
        ZetPresenceConstruct(&presence, allocator);
        ZetStringAssignCStr(&presence.entity, "sip:ann@example.org");
    }
    // Undoes SetUp in reverse order, so the presence is gone before the XML support is shut down.
    void TearDown() override {
        ZetPresenceDestruct(&presence);
        ZetXmlUninitialize();
    }
    // Applies one language to all the notes. The strings and the list are temporaries destructed
    // before returning, so the presence must hold its own copies by then. A failed ASSERT_NE
    // leaves only this helper, and the calling test goes on.
    void AddTuple(const char *id, ZetBool open, const char *address, uint32_t priority,
                  std::vector<const char *> notes, uint32_t language) {
        ZetString i, addr;
        ZetStringConstructCStr(&i, id, allocator);
        ZetStringConstructCStr(&addr, address, allocator);
        ZetVector_ZetString texts;
        ZetVector_ZetStringConstructDefault(&texts, allocator);
        for (const char *n : notes)
            ZetVector_ZetStringAddCStr(&texts, n, ZET_FALSE);
        ASSERT_NE(ZetPresenceAddTuple(&presence, &i, open, &addr, priority, &texts, language), nullptr);
        ZetVector_ZetStringDestruct(&texts);
        ZetStringDestruct(&i);
        ZetStringDestruct(&addr);
    }
    // Converts the presence into a new document on each call and serializes that. The conversion
    // also stores the stamp in the tuples of the presence, so this call changes the state under
    // test.
    std::string Written(ZetBool qualified) {
        ZetPresencePackagePresence document;
        ZetPresencePackagePresenceConstructDefault(&document, allocator);
        EXPECT_TRUE(ZetPresenceToPresencePackage(&presence, &document));
        ZetString out;
        ZetStringConstructDefault(&out, allocator);
        EXPECT_TRUE(ZetPresencePackageSerialize(&document, qualified, ZET_FALSE, &out));
        // The text is copied into a std::string because the C string must not be used once out is
        // destructed.
        std::string text = ZetStringCStr(&out);
        ZetStringDestruct(&out);
        ZetPresencePackagePresenceDestruct(&document);
        return text;
    }
    // Tests call failNext to make coming allocations fail, and failNext(0) to end that again.
    ZetTestAllocator allocator;
    ZetPresence presence;
};

TEST_F(Presence, DocumentCarriesOneStampForEveryTupleAndValidates) {
    // Without tuples no timestamp appears, so this text can be compared as it is.
    EXPECT_EQ(Written(ZET_FALSE), "<content entity=\"sip:ann@example.org\"></content>");
    ZetPresenceAddNoteCStr(&presence, "in a meeting", ZET_PRESENCE_LANGUAGE_ENGLISH);
    // Language 2 is written without a lang attribute, while the English note before it gets "en".
    ZetPresenceAddNoteCStr(&presence, "busy & away", 2);
    AddTuple("t1", ZET_TRUE, "sip:ann@host", 7, {"desk"}, ZET_PRESENCE_LANGUAGE_ENGLISH);
    // The barest tuple: with an empty address, priority 0 and no notes it still writes a contact
    // element with priority="0".
    AddTuple("t2", ZET_FALSE, "", 0, {}, 0);
    const std::string text = Written(ZET_FALSE);
    // Both stamps are one text of the shape "YYYY-MM-DD hh:mm:ss.mmm"; the rest is exact.
    std::string rest = text;
    std::vector<std::string> stamps;
    // Cuts out each stamp and puts a fixed word in its place, since the time differs from run to
    // run. The opening tag is 11 characters long, so the stamp starts at that offset.
    for (size_t at; (at = rest.find("<timestamp>")) != std::string::npos;) {
        const size_t end = rest.find("</timestamp>", at);
        ASSERT_NE(end, std::string::npos);
        stamps.push_back(rest.substr(at + 11, end - at - 11));
        rest.replace(at + 11, end - at - 11, "STAMP");
        // The capital T hides the tag from the case-sensitive find. Without it the search would
        // hit the same tag again and the loop would not end. The closing tag keeps its small t,
        // which is why the expected text mixes both.
        rest.replace(at, 10, "<Timestamp");
    }
    EXPECT_EQ(rest, "<content entity=\"sip:ann@example.org\"><tuple id=\"t1\"><status><basic>open</basic></status>"
                    "<contact priority=\"7\">sip:ann@host</contact><note lang=\"en\">desk</note><Timestamp>STAMP"
                    "</timestamp></tuple><tuple id=\"t2\"><status><basic>closed</basic></status><contact "
                    "priority=\"0\"></contact><Timestamp>STAMP</timestamp></tuple><note lang=\"en\">in a meeting"
                    "</note><note>busy &amp; away</note></content>");
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps[0], stamps[1]);
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    // The lengths must agree, 23 characters, before the loop indexes both strings.
    ASSERT_EQ(stamps[0].size(), shape.size()) << stamps[0];
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? isdigit(stamps[0][i]) != 0 : stamps[0][i] == shape[i]) << stamps[0];
    // AddTuple leaves the stamp empty, so this text was put into the presence by the conversion
    // itself.
    EXPECT_EQ(ZetStringCStr(&presence.tuples.begin[0].timestamp), stamps[0]);
    EXPECT_EQ(ZetStringCStr(&presence.tuples.begin[1].timestamp), stamps[0]);
    // This second conversion may stamp the tuples anew, so it comes after the comparisons with
    // stamps[0].
    auto lint = ZetRunToolOnDocuments({Written(ZET_TRUE)},
                                      "xmllint --noout --schema " ZET_SCHEMA_DIR "/ZetPresencePackage.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
}

TEST_F(Presence, ReceivedDocumentsConvertWithTheirLanguagesAndWithoutNotelessTuples) {
    // This note is there to survive the first conversion, whose document has notes inside its
    // tuples but none of its own.
    ZetPresenceAddNoteCStr(&presence, "kept", 0);
    // Tuple a is complete, b lacks basic, contact and timestamp but has a note, and c has a
    // contact but no note. Only c is dropped: notes decide whether a tuple is kept, not the
    // contact.
    const char *text = "<content entity=\"sip:bob@x\">"
                       "<tuple id=\"a\"><status><basic>open</basic></status><contact priority=\"3\">sip:b@h</contact>"
                       "<note lang=\"en\">one</note><note lang=\"EN\">two</note><note>three</note>"
                       "<timestamp>2024-01-02 03:04:05.006</timestamp></tuple>"
                       "<tuple id=\"b\"><status/><note lang=\"fr\">no contact</note></tuple>"
                       "<tuple id=\"c\"><status><basic>open</basic></status><contact>sip:c@h</contact></tuple>"
                       "</content>";
    ZetPresencePackagePresence *document = ZetPresencePackageParseCStr(text, allocator);
    ASSERT_NE(document, nullptr);
    ASSERT_TRUE(ZetPresenceFromPresencePackage(document, &presence));
    EXPECT_STREQ(ZetPresenceGetEntityCStr(&presence), "sip:bob@x");
    ASSERT_EQ(presence.notes.end - presence.notes.begin, 1) << "a document without notes keeps the old ones";
    ASSERT_EQ(presence.tuples.end - presence.tuples.begin, 2) << "the note-less tuple is dropped";
    // This reference, like b below, points into the tuple array, so it is read before the next
    // conversion replaces the contents.
    const ZetPresenceTuple &a = presence.tuples.begin[0];
    EXPECT_TRUE(a.open);
    EXPECT_STREQ(ZetStringCStr(&a.contact.address), "sip:b@h");
    EXPECT_EQ(a.contact.priority, 3u);
    EXPECT_STREQ(ZetStringCStr(&a.timestamp), "2024-01-02 03:04:05.006");
    // The match is case-sensitive: "en" gives 1, while "EN" and a missing lang both give 0.
    const uint32_t languages[] = {1, 0, 0};
    ASSERT_EQ(a.notes.end - a.notes.begin, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a.notes.begin[i].language, languages[i]) << i;
    const ZetPresenceTuple &b = presence.tuples.begin[1];
    EXPECT_FALSE(b.open) << "no basic reads as closed";
    EXPECT_STREQ(ZetStringCStr(&b.contact.address), "");
    EXPECT_EQ(b.contact.priority, 0u);
    EXPECT_STREQ(ZetStringCStr(&b.timestamp), "");
    ZetPresencePackageDestroy(document);

    // A document without tuples empties them.
    document = ZetPresencePackageParseCStr("<content entity=\"e\"><note>n</note></content>", allocator);
    ASSERT_NE(document, nullptr);
    // Tuples and notes differ here: missing tuples clear the old ones, whereas missing notes left
    // the old note in place above.
    ASSERT_TRUE(ZetPresenceFromPresencePackage(document, &presence));
    EXPECT_EQ(presence.tuples.begin, presence.tuples.end);
    EXPECT_EQ(presence.notes.begin[0].language, 0u);
    EXPECT_FALSE(ZetPresenceFromPresencePackage(nullptr, &presence));
    EXPECT_FALSE(ZetPresenceFromPresencePackage(document, nullptr));
    EXPECT_FALSE(ZetPresenceToPresencePackage(&presence, nullptr));
    ZetPresencePackageDestroy(document);
}

TEST_F(Presence, CopiesAndEqualityCoverEveryMember) {
    AddTuple("t", ZET_TRUE, "sip:x@h", 2, {"a", "b"}, 1);
    ZetPresenceAddNoteCStr(&presence, "n", 1);
    ZetPresence copy;
    ASSERT_NE(ZetPresenceConstructCopy(&copy, &presence), nullptr);
    EXPECT_TRUE(ZetPresenceEqual(&copy, &presence));
    // Changes a note two levels down in the copy. The inequality shows that Equal descends into
    // the notes of a tuple and that the copy does not share them with its source.
    copy.tuples.begin[0].notes.begin[1].language = 0;
    EXPECT_FALSE(ZetPresenceEqual(&copy, &presence));
    // Assigning onto an already filled copy must overwrite the changed language, which makes the
    // two equal again.
    ASSERT_NE(ZetPresenceAssign(&copy, &presence), nullptr);
    EXPECT_TRUE(ZetPresenceEqual(&copy, &presence));
    copy.tuples.begin[0].open = ZET_FALSE;
    EXPECT_FALSE(ZetPresenceEqual(&copy, &presence));
    ZetPresenceDestruct(&copy);
}

namespace {

// A plain form of a note. The defaulted comparison lets EXPECT_EQ compare whole vectors of rows.
struct NoteRow {
    std::string text;
    uint32_t language;
    bool operator==(const NoteRow &) const = default;
};

// Reads the notes in order through their getters and copies the texts, so the rows stay valid
// after the presence changes. An empty vector gives no rows.
std::vector<NoteRow> Notes(const ZetVector_ZetPresenceNote *notes) {
    std::vector<NoteRow> out;
    for (const ZetPresenceNote *n = notes->begin; n != notes->end; ++n)
        out.push_back({ZetStringCStr(ZetPresenceNoteGetText(n)), ZetPresenceNoteGetLanguage(n)});
    return out;
}

} // namespace

TEST_F(Presence, AccessorsReadEveryMemberAndTheStampCanBeSet) {
    AddTuple("t1", ZET_TRUE, "sip:ann@desk", 9, {"desk", "lunch"}, ZET_PRESENCE_LANGUAGE_ENGLISH);
    AddTuple("t2", ZET_FALSE, "", 0, {"away"}, 3);
    struct Row {
        const char *id;
        ZetBool open;
        const char *address;
        uint32_t priority;
        std::vector<NoteRow> notes;
        const char *stamp;
    };
    // Only the first tuple is given a stamp below, so the second must still have an empty one.
    // Language 3 has to come back as the number it was.
    const Row rows[] = {{"t1", ZET_TRUE, "sip:ann@desk", 9, {{"desk", 1}, {"lunch", 1}}, "2024-02-29 23:59:59.999"},
                        {"t2", ZET_FALSE, "", 0, {{"away", 3}}, ""}};
    ASSERT_TRUE(ZetPresenceTupleSetTimestampCStr(presence.tuples.begin, "2024-02-29 23:59:59.999"));
    EXPECT_STREQ(ZetStringCStr(ZetPresenceGetEntity(&presence)), "sip:ann@example.org");
    const ZetVector_ZetPresenceTuple *tuples = ZetPresenceGetTuples(&presence);
    // The getter hands out the member itself and not a copy, so the addresses are equal.
    ASSERT_EQ(tuples, &presence.tuples);
    ASSERT_EQ(tuples->end - tuples->begin, 2);
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(rows[k].id);
        const ZetPresenceTuple *t = &tuples->begin[k];
        EXPECT_STREQ(ZetStringCStr(ZetPresenceTupleGetId(t)), rows[k].id);
        EXPECT_EQ(ZetPresenceTupleGetOpen(t), rows[k].open);
        EXPECT_STREQ(ZetStringCStr(ZetPresenceContactGetAddress(ZetPresenceTupleGetContact(t))), rows[k].address);
        EXPECT_EQ(ZetPresenceContactGetPriority(ZetPresenceTupleGetContact(t)), rows[k].priority);
        EXPECT_EQ(Notes(ZetPresenceTupleGetNotes(t)), rows[k].notes);
        EXPECT_STREQ(ZetStringCStr(ZetPresenceTupleGetTimestamp(t)), rows[k].stamp);
    }
    // A stamp that cannot be stored (a longer text needs new storage) reports false and keeps the old one.
    allocator.failNext(1);
    // The 200 characters are far more than the 23 already held, so the existing storage cannot
    // take them.
    EXPECT_FALSE(ZetPresenceTupleSetTimestampCStr(presence.tuples.begin, std::string(200, '9').c_str()));
    allocator.failNext(0);
    EXPECT_STREQ(ZetStringCStr(ZetPresenceTupleGetTimestamp(presence.tuples.begin)), "2024-02-29 23:59:59.999");
}

TEST_F(Presence, NotesAreAddedAndReplacedWithOneLanguage) {
    // One call and the notes expected after it. A step starts from what the step before left, so
    // the order of the rows matters.
    struct Step {
        std::vector<const char *> texts; // replaces the notes; a single text with add set is appended
        bool add;
        uint32_t language;
        bool failAllocation;
        // True when the call must return the presence, false when it must return null.
        bool done;
        std::vector<NoteRow> notes;
    };
    // The notes grow to two by adding, are replaced by a, b and c, and stay at those three through
    // both failing steps. The last step sets an empty list, which succeeds and clears them.
    const Step steps[] = {
        {{"first"}, true, ZET_PRESENCE_LANGUAGE_ENGLISH, false, true, {{"first", 1}}},
        {{"second"}, true, 0, false, true, {{"first", 1}, {"second", 0}}},
        {{"a", "b", "c"}, false, 2, false, true, {{"a", 2}, {"b", 2}, {"c", 2}}},
        {{"d", "e"}, false, 1, true, false, {{"a", 2}, {"b", 2}, {"c", 2}}}, // old notes stay
        {{"f"}, true, 1, true, false, {{"a", 2}, {"b", 2}, {"c", 2}}},
        {{}, false, 1, false, true, {}},
    };
    for (size_t k = 0; k < std::size(steps); ++k) {
        SCOPED_TRACE(k);
        const Step &s = steps[k];
        ZetVector_ZetString texts;
        ZetVector_ZetStringConstructDefault(&texts, allocator);
        for (const char *t : s.texts)
            ZetVector_ZetStringAddCStr(&texts, t, ZET_FALSE);
        // Failure is switched on only after the texts are built, so it hits just the call under
        // test. The large count covers however many allocations that call tries.
        if (s.failAllocation)
            allocator.failNext(1000);
        // Adding takes a single string, so it gets the first text of the list, while setting takes
        // the whole list.
        ZetPresence *result = s.add ? ZetPresenceAddNote(&presence, texts.begin, s.language)
                                    : ZetPresenceSetNotes(&presence, &texts, s.language);
        allocator.failNext(0);
        EXPECT_EQ(result, s.done ? &presence : nullptr);
        EXPECT_EQ(Notes(&presence.notes), s.notes);
        ZetVector_ZetStringDestruct(&texts);
    }
}

// The stamp text in local time agrees with Python's datetime for the same instants.
TEST(PresenceStamp, LocalTimeTextAgreesWithPython) {
    const char *saved = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. Later on, saved
    // is only tested for null.
    const std::string old = saved ? saved : "";
    // Nanoseconds since the epoch. The values include the moment New York's clocks jump from 2 to
    // 3, a leap day with 1 ms, and a last nanosecond of a year, where .999999999 must be cut to
    // .999 and not rounded up.
    const int64_t instants[] = {0, 1700000000123456789, 1710054000999000000, 1711846799500000000, 951782400001000000,
                                4102444799999999999};
    // Two of these zones are not whole hours from UTC, and Lord Howe shifts by only half an hour
    // in summer.
    for (const char *zone : {"UTC", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"}) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ before local times are formatted.
        tzset();
        std::ostringstream input, ours;
        for (int64_t ns : instants) {
            input << ns << "\n";
            // The text needs 23 characters and a terminator, so 32 bytes leave room.
            char buffer[32];
            ASSERT_NE(ZetPresenceFormatTimestamp(ZetTime(ns), buffer, sizeof buffer), nullptr);
            ours << buffer << "\n";
        }
        // Python gets the zone through its own command line and the instants as a file. It divides
        // whole numbers, so 1700000000123456789 splits into second 1700000000 and ".123", with the
        // rest cut off.
        auto python = ZetRunToolOnDocuments(
            {input.str()},
            std::string("TZ=") + zone +
                " python3 -c 'import sys, datetime\n"
                "for line in open(sys.argv[1]):\n"
                "    ns = int(line)\n"
                "    t = datetime.datetime.fromtimestamp(ns // 10**9)\n"
                "    print(t.strftime(\"%Y-%m-%d %H:%M:%S\") + \".%03d\" % (ns % 10**9 // 10**6))'");
        ASSERT_EQ(python.first, 0) << python.second;
        EXPECT_EQ(ours.str(), python.second) << zone;
    }
    // A variable that was not set is removed again and not set to an empty text, because an empty
    // TZ does not mean the same as a missing one.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    // Without this call the C library could go on using the last zone of the loop.
    tzset();
}

} // namespace
