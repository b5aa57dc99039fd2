/*
 * Builds presence documents member by member, writes them as XML and compares the text exactly,
 * then parses text back and checks either the result or the refusal. Writes go into the fixture's
 * shared out string, and Text() reads them from there. Objects on the stack are paired with
 * Construct and Destruct calls, while a parsed document is an allocated object that ends with
 * ZetPresencePackageDestroy. The qualified form is also validated against the schema with xmllint.
 */
#include <gtest/gtest.h>

#include "ZetPresencePackage.h"
#include "ProtocolStack/ZetXmlOutputFixture.h"
#include "support/ZetToolRun.h"

namespace {

class PresencePackage : public ZetXmlOutputFixture {
  protected:
    // A failed write is recorded without stopping the test, and the text is returned either way.
    // Callers compare with a whole document, so out must hold nothing from an earlier write when
    // it is read.
    std::string Write(const ZetPresencePackagePresence *p, ZetBool qualified, ZetBool compact) {
        EXPECT_TRUE(ZetPresencePackageSerialize(p, qualified, compact, &out));
        return Text();
    }
};

TEST_F(PresencePackage, DocumentsWriteAsTheyAreBuilt) {
    ZetPresencePackagePresence presence;
    ASSERT_NE(ZetPresencePackagePresenceConstructCStr(&presence, "sip:a@example.org", allocator), nullptr);
    EXPECT_EQ(Write(&presence, ZET_FALSE, ZET_FALSE), "<content entity=\"sip:a@example.org\"></content>");
    EXPECT_EQ(Write(&presence, ZET_TRUE, ZET_FALSE),
              "<ZetPresencePackage:content xmlns:ZetPresencePackage=\"http://norvu.example/ns/ZetPresencePackage.xsd\" "
              "entity=\"sip:a@example.org\"></ZetPresencePackage:content>");

    ZetPresencePackageStatus status;
    ZetPresencePackageStatusConstructDefault(&status, allocator);
    ZetPresencePackageStatusSetBasic(&status, ZetPresencePackageBasic_open);
    ZetPresencePackageTuple tuple;
    ASSERT_NE(ZetPresencePackageTupleConstructCStr(&tuple, &status, "t1", allocator), nullptr);
    ZetPresencePackageContact contact;
    ZetPresencePackageContactConstructDefault(&contact, allocator);
    ZetPresencePackageContactSetValueCStr(&contact, "sip:a@example.org");
    ZetPresencePackageTupleSetContact(&tuple, &contact);
    ZetPresencePackageNote note;
    ZetPresencePackageNoteConstructDefault(&note, allocator);
    ZetPresencePackageNoteSetValueCStr(&note, "at <lunch> & out");
    ZetVector_ZetPresencePackageNote notes;
    ZetVector_ZetPresencePackageNoteConstructDefault(&notes, allocator);
    ASSERT_TRUE(ZetVector_ZetPresencePackageNotePushBack(&notes, &note));
    // The same object is pushed twice, with lang set in between. The expected text has lang on the
    // second note only, so PushBack must store a copy and not a link to this object.
    ZetPresencePackageNoteSetLangCStr(&note, "en");
    ASSERT_TRUE(ZetVector_ZetPresencePackageNotePushBack(&notes, &note));
    ZetPresencePackageTupleSetNote(&tuple, &notes);
    ZetVector_ZetPresencePackageTuple tuples;
    ZetVector_ZetPresencePackageTupleConstructDefault(&tuples, allocator);
    ASSERT_TRUE(ZetVector_ZetPresencePackageTuplePushBack(&tuples, &tuple));
    ZetPresencePackagePresenceSetTuple(&presence, &tuples);
    // In text the opening angle bracket and the ampersand are escaped, while the closing bracket
    // stays as it is, which XML allows here.
    const std::string expected = "<content entity=\"sip:a@example.org\"><tuple id=\"t1\"><status><basic>open</basic>"
                                 "</status><contact>sip:a@example.org</contact><note>at &lt;lunch> &amp; out</note>"
                                 "<note lang=\"en\">at &lt;lunch> &amp; out</note></tuple></content>";
    // Compact and long output are the same: the package has no compact names.
    EXPECT_EQ(Write(&presence, ZET_FALSE, ZET_FALSE), expected);
    EXPECT_EQ(Write(&presence, ZET_FALSE, ZET_TRUE), expected);

    // The schema check takes the qualified form because that is the one carrying the namespace
    // declaration.
    auto lint = ZetRunToolOnDocuments({Write(&presence, ZET_TRUE, ZET_FALSE)},
                                      "xmllint --noout --schema " ZET_SCHEMA_DIR "/ZetPresencePackage.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;

    // The round trip starts from the unqualified text, so the parser must also accept elements
    // without a namespace.
    ZetPresencePackagePresence *back = ZetPresencePackageParseCStr(expected.c_str(), allocator);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(ZetPresencePackagePresenceEqual(back, &presence));
    ZetPresencePackageDestroy(back);

    // A basic value outside its list writes an empty element and the write succeeds.
    ZetPresencePackageStatusSetBasic(&tuple.status, 2);
    // The placeholder name stays out of the document: the lookup answers "ERROR!" for 2, while the
    // serializer puts nothing between the basic tags.
    EXPECT_STREQ(ZetPresencePackageBasicName(2), "ERROR!");
    EXPECT_TRUE(ZetPresencePackageStatusSerialize(&tuple.status, "status", nullptr, nullptr, ZET_FALSE, &out));
    EXPECT_EQ(Text(), "<status><basic></basic></status>");

    ZetVector_ZetPresencePackageTupleDestruct(&tuples);
    ZetVector_ZetPresencePackageNoteDestruct(&notes);
    ZetPresencePackageNoteDestruct(&note);
    ZetPresencePackageContactDestruct(&contact);
    ZetPresencePackageTupleDestruct(&tuple);
    ZetPresencePackageStatusDestruct(&status);
    ZetPresencePackagePresenceDestruct(&presence);
}

TEST_F(PresencePackage, ParsingKeepsWhatItCannotPlaceAndRefusesWhatIsWrong) {
    const char *text = "<content entity=\"sip:a@example.org\"><tuple id=\"t\"><status><basic>closed</basic></status>"
                       "<contact priority=\"011\">sip:b@example.org</contact><future x=\"1\">y</future></tuple>"
                       "</content>";
    ZetPresencePackagePresence *p = ZetPresencePackageParseCStr(text, allocator);
    ASSERT_NE(p, nullptr);
    // The tuple belongs to the parsed document, so it may be read only until p is destroyed.
    ZetPresencePackageTuple *t = ZetVector_ZetPresencePackageTupleAt(ZetPresencePackagePresenceGetTuple(p), 0);
    // Leading zeros are read as decimal: "011" gives 11, not the octal 9. The number is kept and
    // not its spelling, so the write below gives "11".
    EXPECT_EQ(*ZetPresencePackageContactGetPriority(ZetPresencePackageTupleGetContact(t)), 11u);
    EXPECT_EQ(ZetPresencePackageTupleGetTimestamp(t), nullptr);
    // The unknown future element comes back with its attribute and text, still in its place after
    // the contact.
    EXPECT_EQ(Write(p, ZET_FALSE, ZET_FALSE),
              "<content entity=\"sip:a@example.org\"><tuple id=\"t\"><status><basic>closed</basic></status>"
              "<contact priority=\"11\">sip:b@example.org</contact><future x=\"1\">y</future></tuple></content>");
    ZetPresencePackageDestroy(p);
    // A priority that is not a decimal number refuses the document.
    std::string hex = text;
    // 0x0b is also 11, so it is the notation that is refused here and not the value.
    hex.replace(hex.find("011"), 3, "0x0b");
    EXPECT_EQ(ZetPresencePackageParseCStr(hex.c_str(), allocator), nullptr);
    // Each document breaks one rule. Unlike the unknown element above, an unknown attribute on
    // content is refused, and so is a basic word outside the list, although writing such a value
    // succeeds.
    for (const char *wrong : {
             "<content><tuple id=\"t\"><status/></tuple></content>",                       // entity missing
             "<content entity=\"e\"><tuple><status/></tuple></content>",                   // id missing
             "<content entity=\"e\" extra=\"1\"/>",                                         // no unparsedAttr here
             "<content entity=\"e\"><tuple id=\"t\"><status><basic>away</basic></status></tuple></content>",
         })
        EXPECT_EQ(ZetPresencePackageParseCStr(wrong, allocator), nullptr) << wrong;
    EXPECT_EQ(ZetPresencePackageParse(nullptr, 0, allocator), nullptr);
    EXPECT_EQ(ZetPresencePackageParseCStr(text, nullptr), nullptr);
}

} // namespace
