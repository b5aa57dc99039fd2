// The three event packages: the documents the focus writes (exact text, compact
// and long), what a member reads from them, versions, enumeration names, and the
// documents that are refused.
#include <gtest/gtest.h>

#include "Cmcp/ZetCmcpDocuments.h"
#include "Cmcp/ZetCmcpPackages.h"
#include "ProtocolStack/ZetXmlOutputFixture.h"
#include "support/ZetLogCapture.h"

namespace {

// Adds two builders to the base fixture, which supplies the allocator, the out sink and Text().
// The tests write into out and expect each Text() to hold just the document written last, so a
// compact write and a long write can follow each other in one test.
class CmcpPackages : public ZetXmlOutputFixture {
  protected:
    // A participant as the focus builds it: confUri "conf", duration "0", no identity.
    void Participant(ZetPartPkgParticipant *p, const char *uri, const char *name, ZetPartPkgParticipantEvent event) {
        // ASSERT_NE can only stand in a function that returns void, so the built participant goes
        // back through p.
        ASSERT_NE(ZetPartPkgParticipantConstructCStr(p, uri, name, "conf", "0", event, allocator), nullptr);
    }
    // Gives the participant a source list of one entry. The item is built first, pushed into a
    // local list, and the list is then set on the participant as a whole.
    void AddSource(ZetPartPkgParticipant *p, uint32_t id, const char *name, const char *type, bool enabled) {
        ZetPartPkgSource s;
        ZetPartPkgSourceConstructCStr(&s, id, type, allocator);
        ZetPartPkgSourceSetNameCStr(&s, name);
        // The flag is set only when true. With false it stays unset, which is not the same as a
        // stored false: the writer then leaves the enabled element out, and a reader gets null for
        // it.
        if (enabled)
            ZetPartPkgSourceSetEnabled(&s, ZET_TRUE);
        ZetVector_ZetPartPkgSource list;
        ZetVector_ZetPartPkgSourceConstructDefault(&list, allocator);
        ZetVector_ZetPartPkgSourcePushBack(&list, &s);
        ZetPartPkgParticipantSetSource(p, &list);
        // List and source end here although the participant is written later, so the helper relies
        // on PushBack and SetSource having taken their own copies.
        ZetVector_ZetPartPkgSourceDestruct(&list);
        ZetPartPkgSourceDestruct(&s);
    }
};

// Writes one full package under both name sets, then parses the compact text and compares the
// result with the package it came from.
TEST_F(CmcpPackages, ParticipantPackageIsWrittenAsTheFocusSendsIt) {
    ZetPartPkgParticipant people[2];
    Participant(&people[0], "sip:ann@x", "Ann", ZetPartPkgParticipantEvent_join);
    Participant(&people[1], "sip:bob@x", "Bob", ZetPartPkgParticipantEvent_join);
    AddSource(&people[0], 1, "cam", "video", true);
    AddSource(&people[1], 2, "mic", "audio", false);
    ZetPartPkgParticipantPackage package;
    // A count of 0 is refused with null, even with a valid array. The same storage is then
    // constructed again with no Destruct between, so a refused construct must leave nothing to
    // release.
    EXPECT_EQ(ZetPartPkgParticipantPackageConstruct(&package, people, 0, ZetPartPkgParticipantPackageStatus_full,
                                                    allocator),
              nullptr);
    ASSERT_NE(ZetPartPkgParticipantPackageConstruct(&package, people, 2, ZetPartPkgParticipantPackageStatus_full,
                                                    allocator),
              nullptr);
    // The version is optional and has to be set by hand. Taking it from ZetPartPkgGetVersion, here
    // 4, is what lets ZetPartPkgCheckVersion accept the package once it has been read back.
    ZetPartPkgParticipantPackageSetVersion(&package, int32_t(ZetPartPkgGetVersion()));
    // The last flag picks the names: ZET_TRUE writes the compact ones such as p, dt and evt,
    // ZET_FALSE the long ones such as participant, displayText and event.
    ASSERT_TRUE(ZetPartPkgWrite(&package, ZET_FALSE, ZET_TRUE, &out));
    // Kept as a copy because the parse further down needs this text after out has been used for
    // the long form.
    const std::string compact = Text();
    EXPECT_EQ(compact, "<content version=\"4\" status=\"full\">"
                       "<p><uri>sip:ann@x</uri><dt>Ann</dt><c>conf</c><dur>0</dur><evt>join</evt>"
                       "<src id=\"1\" name=\"cam\" type=\"video\"><en>true</en></src></p>"
                       "<p><uri>sip:bob@x</uri><dt>Bob</dt><c>conf</c><dur>0</dur><evt>join</evt>"
                       "<src id=\"2\" name=\"mic\" type=\"audio\"></src></p></content>");
    ASSERT_TRUE(ZetPartPkgWrite(&package, ZET_FALSE, ZET_FALSE, &out));
    EXPECT_EQ(Text(), "<content version=\"4\" status=\"full\">"
                      "<participant><participantUri>sip:ann@x</participantUri><displayText>Ann</displayText>"
                      "<confUri>conf</confUri><duration>0</duration><event>join</event>"
                      "<source id=\"1\" name=\"cam\" type=\"video\"><enabled>true</enabled></source></participant>"
                      "<participant><participantUri>sip:bob@x</participantUri><displayText>Bob</displayText>"
                      "<confUri>conf</confUri><duration>0</duration><event>join</event>"
                      "<source id=\"2\" name=\"mic\" type=\"audio\"></source></participant></content>");
    // The round trip starts from the compact text, so the parser has to map the short names back
    // to the same members for the packages to be equal.
    ZetPartPkgParticipantPackage *back = ZetPartPkgParseString(compact.c_str(), allocator);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(ZetPartPkgParticipantPackageEqual(back, &package));
    EXPECT_TRUE(ZetPartPkgCheckVersion(back));
    // Bob's source was added with enabled false and written without an en element, so the optional
    // member reads as null and not as a pointer to false.
    EXPECT_EQ(ZetPartPkgSourceGetEnabled(back->participant.begin[1].source.begin), nullptr);
    ZetPartPkgFree(back);
    ZetPartPkgParticipantPackageDestruct(&package);
    // The package was built from this array but does not own it, so the participants are released
    // separately.
    for (ZetPartPkgParticipant &p : people)
        ZetPartPkgParticipantDestruct(&p);
}

TEST_F(CmcpPackages, PartialParticipantPackagesAreReadBack) {
    ZetPartPkgParticipant left;
    // The URI doubles as the display text, so both elements carry the same value. No source is
    // added, and the document then has no src element at all.
    Participant(&left, "sip:ann@x", "sip:ann@x", ZetPartPkgParticipantEvent_leave);
    ZetPartPkgParticipantPackage package;
    ASSERT_NE(ZetPartPkgParticipantPackageConstruct(&package, &left, 1, ZetPartPkgParticipantPackageStatus_partial,
                                                    allocator),
              nullptr);
    ASSERT_TRUE(ZetPartPkgWrite(&package, ZET_FALSE, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<content status=\"partial\"><p><uri>sip:ann@x</uri><dt>sip:ann@x</dt><c>conf</c><dur>0</dur>"
                      "<evt>leave</evt></p></content>");
    // No version was set, so the attribute is absent from the text above and the check fails. An
    // absent version counts as a mismatch, not as the current one.
    EXPECT_FALSE(ZetPartPkgCheckVersion(&package));
    ZetPartPkgParticipantPackageDestruct(&package);
    ZetPartPkgParticipantDestruct(&left);

    // A long-form document holding optional parts the written ones lack: seqNo, identity,
    // secondaryId and a property. The property uses nm and val among long names, so the parser has
    // to take both name sets within one document.
    ZetPartPkgParticipantPackage *read = ZetPartPkgParseString(
        "<content status=\"partial\" seqNo=\"9\"><participant><participantUri>sip:b@x</participantUri>"
        "<displayText>B</displayText><identity><name>n</name><version>1.0</version></identity><confUri>c"
        "</confUri><duration>P1D</duration><event>update</event><source id=\"3\" type=\"video\" secondaryId=\"4\">"
        "<prop><nm>k</nm><val>v &amp; w</val></prop></source></participant></content>",
        allocator);
    ASSERT_NE(read, nullptr);
    // Status 1 is partial and, on the next line, event 1 is update; both are the numbers the
    // enumeration test pins.
    EXPECT_EQ(read->status, 1u);
    EXPECT_EQ(read->participant.begin->event, 1u);
    EXPECT_EQ(*ZetPartPkgParticipantPackageGetSeqNo(read), 9);
    // The document has a seqNo and an identity version of 1.0, but no version attribute on
    // content. Only that attribute counts for the check.
    EXPECT_FALSE(ZetPartPkgCheckVersion(read));
    const ZetPartPkgSource *source = read->participant.begin->source.begin;
    EXPECT_EQ(*ZetPartPkgSourceGetSecondaryId(source), 4u);
    EXPECT_STREQ(ZetPartPkgPropertyGetNameCStr(source->properties.begin), "k");
    // The entity is decoded while parsing: "v &amp; w" in the text becomes "v & w" in the member.
    EXPECT_STREQ(ZetPartPkgPropertyGetValueCStr(source->properties.begin), "v & w");
    EXPECT_STREQ(ZetProtocolIdentityGetVersionCStr(read->participant.begin->identity.begin), "1.0");
    ZetPartPkgFree(read);
}

// Builds three entries, checks their text under both name sets, and then parses two documents that
// leave out optional parts.
TEST_F(CmcpPackages, SelectedParticipantsAreWrittenInOrder) {
    ZetSelPartPkgSelectedParticipantPackage package;
    ASSERT_NE(ZetSelPartPkgSelectedParticipantPackageConstructCStr(&package, "sip:conf@x", allocator), nullptr);
    ZetSelPartPkgSelectedParticipantPackageSetVersion(&package, int32_t(ZetSelPartPkgGetVersion()));
    ZetVector_ZetSelPartPkgSelectedParticipant list;
    ZetVector_ZetSelPartPkgSelectedParticipantConstructDefault(&list, allocator);
    // The index serves both as generation and as part of the URI, so a swapped or lost entry shows
    // in the text: i = 1 must come out as generation="1" with sip:u1@x, in second place.
    for (uint32_t i = 0; i < 3; ++i) {
        ZetSelPartPkgSelectedParticipant p;
        ZetSelPartPkgSelectedParticipantConstruct(&p, i, allocator);
        // The temporary string is gone at the end of this statement, while the value is written
        // much later, so the setter has to keep its own copy.
        ZetSelPartPkgSelectedParticipantSetValueCStr(&p, ("sip:u" + std::to_string(i) + "@x").c_str());
        ZetSelPartPkgSelectedParticipantSetActive(&p, ZET_TRUE);
        ZetVector_ZetSelPartPkgSelectedParticipantPushBack(&list, &p);
        ZetSelPartPkgSelectedParticipantDestruct(&p);
    }
    ZetSelPartPkgSelectedParticipantPackageSetSelectedParticipant(&package, &list);
    ZetVector_ZetSelPartPkgSelectedParticipantDestruct(&list);
    ASSERT_TRUE(ZetSelPartPkgWrite(&package, ZET_FALSE, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<content version=\"2\"><c>sip:conf@x</c>"
                      "<sp active=\"true\" generation=\"0\">sip:u0@x</sp>"
                      "<sp active=\"true\" generation=\"1\">sip:u1@x</sp>"
                      "<sp active=\"true\" generation=\"2\">sip:u2@x</sp></content>");
    ASSERT_TRUE(ZetSelPartPkgWrite(&package, ZET_FALSE, ZET_FALSE, &out));
    // Only the first 80 characters are compared, which is why the expected text stops inside the
    // word active. That is enough to show the long names conference and selectedParticipant.
    EXPECT_EQ(Text().substr(0, 80),
              "<content version=\"2\"><conference>sip:conf@x</conference><selectedParticipant act");
    EXPECT_TRUE(ZetSelPartPkgCheckVersion(&package));
    ZetSelPartPkgSelectedParticipantPackageDestruct(&package);

    // Neither version nor active is present. The document still parses, the version check fails,
    // and active reads as null.
    ZetSelPartPkgSelectedParticipantPackage *read =
        ZetSelPartPkgParseString("<content><c>sip:conf@x</c><sp generation=\"5\">sip:a@x</sp></content>", allocator);
    ASSERT_NE(read, nullptr);
    EXPECT_FALSE(ZetSelPartPkgCheckVersion(read));
    EXPECT_EQ(ZetSelPartPkgSelectedParticipantGetActive(read->selectedParticipant.begin), nullptr);
    EXPECT_STREQ(ZetSelPartPkgSelectedParticipantGetValueCStr(read->selectedParticipant.begin), "sip:a@x");
    ZetSelPartPkgFree(read);
    // A conference without any selected participant is valid, unlike a participant package without
    // participants. The list is then empty, with begin equal to end, and must not be dereferenced.
    read = ZetSelPartPkgParseString("<content version=\"2\"><conference>sip:conf@x</conference></content>", allocator);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->selectedParticipant.begin, read->selectedParticipant.end);
    EXPECT_TRUE(ZetSelPartPkgCheckVersion(read));
    ZetSelPartPkgFree(read);
}

// Builds a mesh package from the inside out, checks both written forms, and then parses three
// shorter documents against a table of expected numbers.
TEST_F(CmcpPackages, MeshPackageIsWrittenAndReadAsTheFocusAndMemberUseIt) {
    ZetMeshPkgMeshPackage package;
    ZetMeshPkgMeshPackageConstruct(&package, ZetMeshPkgMeshPackageStatus_full, allocator);
    ZetMeshPkgMesh mesh;
    ZetMeshPkgMeshConstructCStr(&mesh, "m1", ZetMeshPkgMeshEvent_add, allocator);
    ZetMeshPkgMeshSetGatewayCStr(&mesh, "sip:gw@x");
    // Each level is filled completely before it is handed to the next: contact, contacts, focus,
    // foci, mesh, meshes, package. The local object is destructed after the handover, so every
    // setter and PushBack here must leave the receiver with its own copy.
    ZetVector_ZetMeshPkgFocus foci;
    ZetVector_ZetMeshPkgFocusConstructDefault(&foci, allocator);
    // The two foci differ in their id alone; display text and contact are the same, so the ids
    // show that the order is kept.
    for (const char *id : {"sip:f1@x", "sip:f2@x"}) {
        ZetMeshPkgFocus focus;
        ZetMeshPkgFocusConstructCStr(&focus, id, ZetMeshPkgFocusEvent_join, allocator);
        ZetMeshPkgFocusSetDisplayTextCStr(&focus, "F");
        ZetVector_ZetString contacts;
        ZetVector_ZetStringConstructDefault(&contacts, allocator);
        ZetString contact;
        ZetStringConstructCStr(&contact, "sip:c@x", allocator);
        ZetVector_ZetStringPushBack(&contacts, &contact);
        ZetMeshPkgFocusSetContactUri(&focus, &contacts);
        ZetStringDestruct(&contact);
        ZetVector_ZetStringDestruct(&contacts);
        ZetVector_ZetMeshPkgFocusPushBack(&foci, &focus);
        ZetMeshPkgFocusDestruct(&focus);
    }
    ZetMeshPkgMeshSetFoci(&mesh, &foci);
    ZetVector_ZetMeshPkgFocusDestruct(&foci);
    ZetVector_ZetMeshPkgMesh meshes;
    ZetVector_ZetMeshPkgMeshConstructDefault(&meshes, allocator);
    ZetVector_ZetMeshPkgMeshPushBack(&meshes, &mesh);
    ZetMeshPkgMeshPackageSetMeshes(&package, &meshes);
    ZetVector_ZetMeshPkgMeshDestruct(&meshes);
    ZetMeshPkgMeshDestruct(&mesh);
    ASSERT_TRUE(ZetMeshPkgWrite(&package, ZET_FALSE, ZET_TRUE, &out));
    // Short names depend on the package: p is a mesh here but a participant in the participant
    // package, and the display text is ref here but dt there. The mesh event is written after the
    // foci although it was given at construction.
    EXPECT_EQ(Text(), "<content status=\"full\"><p><id>m1</id><gw>sip:gw@x</gw>"
                      "<f><id>sip:f1@x</id><ref>F</ref><evt>join</evt><ct>sip:c@x</ct></f>"
                      "<f><id>sip:f2@x</id><ref>F</ref><evt>join</evt><ct>sip:c@x</ct></f><evt>add</evt></p></content>");
    ASSERT_TRUE(ZetMeshPkgWrite(&package, ZET_FALSE, ZET_FALSE, &out));
    EXPECT_EQ(Text(), "<content status=\"full\"><meshes><id>m1</id><gateway>sip:gw@x</gateway>"
                      "<foci><id>sip:f1@x</id><displayText>F</displayText><event>join</event><contactUri>sip:c@x"
                      "</contactUri></foci><foci><id>sip:f2@x</id><displayText>F</displayText><event>join</event>"
                      "<contactUri>sip:c@x</contactUri></foci><event>add</event></meshes></content>");
    // As with the participant package, an unset version fails the check.
    EXPECT_FALSE(ZetMeshPkgCheckVersion(&package));
    ZetMeshPkgMeshPackageDestruct(&package);

    // Expected values are the enumeration numbers: status 0 is full and 1 is partial, mesh event 0
    // is remove and 2 is update. The event in the second row is a filler, because that document
    // has no mesh to read it from.
    const struct {
        const char *text;
        uint32_t status, meshes, event;
    } reads[] = {
        {"<content status=\"partial\"><p><id>m2</id><evt>remove</evt></p></content>", 1, 1, 0},
        {"<content status=\"partial\"/>", 1, 0, 0},
        {"<content version=\"2\" status=\"full\"><meshes><id>m</id><foci><id>sip:f@x</id><event>leave</event>"
         "</foci><event>update</event></meshes></content>", 0, 1, 2},
    };
    for (const auto &r : reads) {
        ZetMeshPkgMeshPackage *read = ZetMeshPkgParseString(r.text, allocator);
        ASSERT_NE(read, nullptr) << r.text;
        EXPECT_EQ(read->status, r.status);
        // The list is a pair of pointers, so their difference is the number of meshes.
        EXPECT_EQ(uint32_t(read->meshes.end - read->meshes.begin), r.meshes);
        // With no mesh, begin points at no element and its event must not be read.
        if (r.meshes != 0) {
            // This is the event of the mesh, not of a focus: the third document has leave inside
            // its focus and update on the mesh, and 2 is expected.
            EXPECT_EQ(read->meshes.begin->event, r.event);
        }
        ZetMeshPkgFree(read);
    }
}

// Pins the numbers behind the names, which do not carry over from one enumeration to another:
// update is 2 for a mesh but 1 for a participant.
TEST(CmcpPackageEnumerations, ValuesAndNamesFollowTheirTables) {
    EXPECT_EQ(ZetMeshPkgMeshEvent_remove, 0u);
    EXPECT_EQ(ZetMeshPkgMeshEvent_add, 1u);
    EXPECT_EQ(ZetMeshPkgMeshEvent_update, 2u);
    EXPECT_EQ(ZetPartPkgParticipantEvent_leave, 0u);
    EXPECT_EQ(ZetPartPkgParticipantEvent_update, 1u);
    EXPECT_EQ(ZetPartPkgParticipantEvent_join, 2u);
    // The name functions answer the first value past the end with the text "ERROR!" instead of
    // null. Three participant events make that value 3; a status or a focus event has two values,
    // so there it is 2.
    EXPECT_STREQ(ZetPartPkgParticipantEventName(3), "ERROR!");
    EXPECT_STREQ(ZetPartPkgParticipantPackageStatusName(1), "partial");
    EXPECT_STREQ(ZetPartPkgParticipantPackageStatusName(2), "ERROR!");
    EXPECT_STREQ(ZetMeshPkgMeshEventName(1), "add");
    EXPECT_STREQ(ZetMeshPkgMeshEventName(3), "ERROR!");
    EXPECT_STREQ(ZetMeshPkgFocusEventName(2), "ERROR!");
    EXPECT_EQ(ZetPartPkgGetVersion(), 4u);
    EXPECT_EQ(ZetSelPartPkgGetVersion(), 2u);
    EXPECT_EQ(ZetMeshPkgGetVersion(), 2u);
    // A null package counts as a version mismatch and is not dereferenced.
    EXPECT_FALSE(ZetPartPkgCheckVersion(nullptr));
    EXPECT_FALSE(ZetSelPartPkgCheckVersion(nullptr));
    EXPECT_FALSE(ZetMeshPkgCheckVersion(nullptr));
}

// What a member answers with 471: malformed packages, missing required items and
// enumeration texts outside their lists (never left undefined).
TEST_F(CmcpPackages, PackagesTheMemberCannotUseAreRefused) {
    // Each text breaks one rule: status absent, status in the wrong case, event outside the list,
    // uri absent, source without id, source without type, and input that ends early. "Full" and
    // "joined" show that enumeration texts must match exactly, in case and in length.
    const char *participant[] = {
        "<content><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt></p></content>",
        "<content status=\"Full\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt></p></content>",
        "<content status=\"full\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>joined</evt></p></content>",
        "<content status=\"full\"><p><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt></p></content>",
        "<content status=\"full\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt>"
        "<src type=\"video\"/></p></content>",
        "<content status=\"full\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt>"
        "<src id=\"1\"/></p></content>",
        "<content status=\"full\"><p><uri>u</uri>",
    };
    for (const char *text : participant)
        EXPECT_EQ(ZetPartPkgParseString(text, allocator), nullptr) << text;
    // The first text lacks the conference, the second the generation of its entry.
    const char *selected[] = {
        "<content><sp generation=\"1\">u</sp></content>",
        "<content><c>c</c><sp>u</sp></content>",
    };
    for (const char *text : selected)
        EXPECT_EQ(ZetSelPartPkgParseString(text, allocator), nullptr) << text;
    // In turn: no status, an event in the wrong case, a focus event outside its list, and a mesh
    // without an id. "left" is refused because the focus event is spelled leave.
    const char *mesh[] = {
        "<content/>",
        "<content status=\"full\"><p><id>m</id><evt>ADD</evt></p></content>",
        "<content status=\"full\"><p><id>m</id><f><id>f</id><evt>left</evt></f><evt>add</evt></p></content>",
        "<content status=\"full\"><p><evt>add</evt></p></content>",
    };
    for (const char *text : mesh)
        EXPECT_EQ(ZetMeshPkgParseString(text, allocator), nullptr) << text;
    // Null text and, on the next line, a null allocator give null as well. The mesh text itself is
    // not the reason there, since a mesh package may be without meshes.
    EXPECT_EQ(ZetPartPkgParseString(nullptr, allocator), nullptr);
    EXPECT_EQ(ZetMeshPkgParseString("<content status=\"full\"/>", nullptr), nullptr);
}

} // namespace

namespace {

// A package or commands document that lacks its one required list at the end
// of the root is refused with a log line; the same document with one entry parses.
TEST_F(CmcpPackages, DocumentsWithoutTheirRequiredEntriesAreRefused) {
    // This entry and the command below are the smallest ones used here that parse; added to a
    // refused document they turn it into an accepted one.
    const char *person = "<p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt></p>";
    const char *command = "<command><dialogId><local>1</local></dialogId><cAcc/></command>";
    // Each kind of document has refused rows and one accepted row. The commands root without any
    // child lacks both from and command, and the reason expected in the log is the one about from.
    const struct Case {
        bool participants; // a participant package, else a commands document
        std::string text;
        const char *refusal; // the logged reason, or null when it parses
    } cases[] = {
        {true, "<content status=\"full\"/>", "Required element participant missing at the end of content"},
        {true, "<content status=\"partial\" version=\"4\"></content>",
         "Required element participant missing at the end of content"},
        {true, std::string("<content status=\"full\">") + person + "</content>", nullptr},
        {false, "<commands version=\"5\"><from>sip:a@x</from></commands>",
         "Required element command missing at the end of commands"},
        {false, "<commands version=\"5\"/>", "Required element from missing at the end of commands"},
        {false, std::string("<commands version=\"5\"><from>sip:a@x</from>") + command + "</commands>", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        // Created anew for each case, so that a reason logged by an earlier document cannot
        // satisfy a later one.
        ZetLogCapture log;
        bool parsed = false;
        if (k.participants) {
            ZetPartPkgParticipantPackage *p = ZetPartPkgParseString(k.text.c_str(), allocator);
            parsed = p != nullptr;
            // Also reached with null when the document was refused, so the test relies on the Free
            // functions accepting null.
            ZetPartPkgFree(p);
        } else {
            // Both forms of the entry point.
            ZetCmcpCommands *c = ZetCmcpCommandsParseString(k.text.c_str(), allocator);
            ZetCmcpCommands *d = ZetCmcpCommandsParse(k.text.data(), k.text.size(), allocator);
            // The text form and the length form must agree on whether the document is accepted;
            // the parsed contents are not compared.
            EXPECT_EQ(c != nullptr, d != nullptr);
            parsed = c != nullptr;
            ZetCmcpCommandsFree(c);
            ZetCmcpCommandsFree(d);
        }
        EXPECT_EQ(parsed, k.refusal == nullptr);
        bool logged = false;
        // One matching line is enough, whichever entry point logged it. The null test comes first
        // because find must not be given a null pointer; for accepted documents logged therefore
        // stays false.
        for (const std::string &line : log.lines())
            logged |= k.refusal != nullptr && line.find(k.refusal) != std::string::npos;
        EXPECT_EQ(logged, k.refusal != nullptr);
    }
}

// The binder's one required-element check also serves the generated length forms.
TEST_F(CmcpPackages, EntriesWithoutTheirEventAreRefusedByEveryEntryPoint) {
    // The reason depends on what follows the gap. A focus with a ct but no evt is reported as
    // "Occurrences of event < 1"; with nothing after its id, the gap is reported at the end of f.
    // The element is named as it stands in the text, so p appears for a mesh and for a participant
    // alike.
    const struct {
        bool mesh;
        std::string text;
        const char *refusal; // the logged reason, or null when it parses
    } cases[] = {
        {true, "<content status=\"full\"><p><id>m</id><evt>add</evt></p></content>", nullptr},
        {true, "<content status=\"full\"><p><id>m</id></p></content>", "Required element event missing at the end of p"},
        {true, "<content status=\"full\"><p><id>m</id><f><id>sip:f@x</id><ct>sip:c@x</ct></f><evt>add</evt></p>"
               "</content>",
         "Occurrences of event < 1"},
        {true, "<content status=\"full\"><p><id>m</id><f><id>sip:f@x</id></f><evt>add</evt></p></content>",
         "Required element event missing at the end of f"},
        {true, "<content status=\"full\"><p><id>m</id><f><id>sip:f@x</id><evt>join</evt></f><evt>add</evt></p>"
               "</content>",
         nullptr},
        {false, "<content status=\"full\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt></p></content>",
         nullptr},
        {false, "<content status=\"full\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur></p></content>",
         "Required element event missing at the end of p"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        ZetLogCapture log;
        // Both entry points: the generated length form and the text form.
        auto both = [&](auto parse, auto parseString, auto release) {
            // The braced list runs both parsers before the loop body starts, so both have logged
            // by the time the first result is checked. The lambda is generic because the mesh and
            // the participant parsers return different types.
            for (auto *d : {parse(k.text.data(), k.text.size(), allocator), parseString(k.text.c_str(), allocator)}) {
                EXPECT_EQ(d != nullptr, k.refusal == nullptr);
                // Refused documents arrive here as null, which the release function has to accept.
                release(d);
            }
        };
        if (k.mesh)
            both(ZetMeshPkgParse, ZetMeshPkgParseString, ZetMeshPkgFree);
        else
            both(ZetPartPkgParse, ZetPartPkgParseString, ZetPartPkgFree);
        if (k.refusal != nullptr) {
            // Exactly two error lines are expected, one from each entry point. A count of 1 would
            // mean that one of them refused without giving this reason, and a higher one that the
            // reason was logged twice for one document.
            EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, k.refusal), 2u);
        }
    }
}

} // namespace
