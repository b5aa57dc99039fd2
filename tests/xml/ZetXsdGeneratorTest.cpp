// The schema generator on a toy vocabulary with every member kind: the output
// compiles (this file builds), random records survive write and parse in both
// forms, documents validate against the toy schema and its compact twin.
#include <gtest/gtest.h>

#include "ZetToyTestRandom.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

// Each record is written in the long and the compact form, read back, compared and copied. The
// texts of records filled with `kept` off are also collected, and xmllint checks them after the
// loop. The `kept` records take part in the round trip only.
TEST(XsdGenerator, ToyRecordsRoundTripAndValidate) {
    ASSERT_TRUE(ZetXmlInitialize());
    ZetTestAllocator allocator;
    // The fixed seed gives the same 200 records on every run, so a failure can be repeated.
    std::mt19937 random(5);
    // Indexed by the `compact` flag: 0 holds the long form, 1 the compact one.
    std::vector<std::string> documents[2];
    for (int i = 0; i < 200; ++i) {
        ZetToyBox box;
        ZetToyBoxConstructDefault(&box, allocator);
        const bool kept = i % 2 == 0;
        ZetToyTestRandom::Fill(&box, random, 0, kept);
        for (ZetBool compact : {ZET_FALSE, ZET_TRUE}) {
            ZetString text;
            ZetStringConstructDefault(&text, allocator);
            ASSERT_TRUE(ZetToySerialize(&box, ZET_TRUE, compact, &text));
            ZetToyBox *back = ZetToyParse(ZetStringCStr(&text), ZetStringLength(&text), allocator);
            ASSERT_NE(back, nullptr) << ZetStringCStr(&text);
            EXPECT_TRUE(ZetToyBoxEqual(back, &box)) << ZetStringCStr(&text);
            // A copy is equal too, and stays so once the original goes.
            ZetToyBox copy;
            ASSERT_NE(ZetToyBoxConstructCopy(&copy, back), nullptr);
            // The parsed record goes before the copy is compared, so a copy that still leaned on
            // its storage would show up here.
            ZetToyDestroy(back);
            EXPECT_TRUE(ZetToyBoxEqual(&copy, &box));
            ZetToyBoxDestruct(&copy);
            if (!kept)
                documents[compact].push_back(ZetStringCStr(&text));
            ZetStringDestruct(&text);
        }
        ZetToyBoxDestruct(&box);
        // EXPECT does not leave the test, so this stops at the first bad record instead of
        // reporting the same fault up to 200 times.
        if (HasFailure())
            break;
    }
    // The result pairs the tool's exit status with its output, and the output is printed only when
    // the status is not 0. Each form has its own schema, because the element names differ between
    // them.
    auto lint = ZetRunToolOnDocuments(documents[0], "xmllint --noout --schema " ZET_TOY_SCHEMA);
    EXPECT_EQ(lint.first, 0) << lint.second;
    lint = ZetRunToolOnDocuments(documents[1], "xmllint --noout --schema " ZET_GENERATED_DIR "/ZetToyCompact.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
    ZetXmlUninitialize();
}

// Covers what the random round trip cannot pin down: the exact text written when optional members
// are absent, and the refusal of documents that are wrong in a single place.
TEST(XsdGenerator, AbsentMembersAreNeitherWrittenNorReturnedAndWrongTextIsRefused) {
    ASSERT_TRUE(ZetXmlInitialize());
    ZetTestAllocator allocator;
    ZetToyBox box;
    // The constructor takes the colour, the count and the owner. The members it does not take,
    // label and shade, read as null pointers, which is how a getter reports absence.
    ASSERT_NE(ZetToyBoxConstructCStr(&box, ZetToyColor_green, -3, "me", allocator), nullptr);
    EXPECT_EQ(ZetToyBoxGetLabel(&box), nullptr);
    EXPECT_EQ(ZetToyBoxGetShade(&box), nullptr);
    EXPECT_STREQ(ZetToyBoxGetOwnerCStr(&box), "me");
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    // The third argument picks the compact form, which shortens color and count to c and n. The
    // owner attribute keeps its name in both forms, and the two absent members leave no trace in
    // the text.
    ASSERT_TRUE(ZetToySerialize(&box, ZET_FALSE, ZET_TRUE, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "<box owner=\"me\"><c>green</c><n>-3</n></box>");
    // The setter takes 7, and the writer then gives the attribute an empty text. The attribute is
    // still written, because the member is now present.
    ZetToyBoxSetShade(&box, 7);
    // The string is used again, so it is emptied first and the comparison sees only the second
    // text.
    ZetStringClear(&text);
    ASSERT_TRUE(ZetToySerialize(&box, ZET_FALSE, ZET_FALSE, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "<box owner=\"me\" shade=\"\"><color>green</color><count>-3</count></box>");
    ZetStringDestruct(&text);
    ZetToyBoxDestruct(&box);
    // Each document has one thing wrong: a colour outside the list, a shade that differs from a
    // colour name only by its capital letter, and a missing owner attribute. The rest of each is
    // complete, so nothing else explains the refusal.
    for (const char *wrong : {"<box owner=\"me\"><color>purple</color><count>1</count></box>",
                              "<box owner=\"me\" shade=\"Red\"><color>red</color><count>1</count></box>",
                              "<box><color>red</color><count>1</count></box>"})
        EXPECT_EQ(ZetToyParseCStr(wrong, allocator), nullptr) << wrong;
    ZetXmlUninitialize();
}

} // namespace

namespace {

// A choice record carries a `kind` that tells which alternative its union holds, and 0 means none.
// The test switches alternatives through the setters, writes the result in both forms, then reads
// choices from documents, one of them with an alternative the schema does not declare.
TEST(XsdGenerator, AChoiceHoldsOneAlternativeAtATime) {
    ASSERT_TRUE(ZetXmlInitialize());
    ZetTestAllocator allocator;
    ZetToyShape shape;
    ZetToyShapeConstructDefault(&shape, allocator);
    EXPECT_EQ(shape.kind, 0u);
    EXPECT_STREQ(ZetToyShapeKindName(ZETTOYSHAPE_square), "ZETTOYSHAPE_square");
    // Numbers without an alternative, here 0 and 6, give a fixed text instead of a null pointer,
    // so the name can be printed unchecked.
    EXPECT_STREQ(ZetToyShapeKindName(0), "Unknown enum");
    EXPECT_STREQ(ZetToyShapeKindName(6), "Unknown enum");
    ZetString named;
    ZetStringConstructCStr(&named, "blob & co", allocator);
    ASSERT_NE(ZetToyShapeSetNamed(&shape, &named), nullptr);
    // Setting the circle replaces the string set just before. The getter of the replaced
    // alternative then returns null, so callers can test any getter without looking at `kind`.
    ASSERT_NE(ZetToyShapeSetCircle(&shape, -5), nullptr);
    EXPECT_EQ(ZetToyShapeGetNamed(&shape), nullptr);
    EXPECT_EQ(*ZetToyShapeGetCircle(&shape), -5);
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    ASSERT_TRUE(ZetToyShapeSerialize(&shape, "shape", nullptr, nullptr, ZET_TRUE, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "<shape><ci>-5</ci></shape>");
    // Switches back from a number to a string, using the same source string a second time. The
    // test still destructs that string itself at the end.
    ZetToyShapeSetNamed(&shape, &named);
    ZetStringClear(&text);
    ASSERT_TRUE(ZetToyShapeSerialize(&shape, "shape", nullptr, nullptr, ZET_FALSE, &text));
    // The long form writes the element as named, and the ampersand is escaped on the way out.
    EXPECT_STREQ(ZetStringCStr(&text), "<shape><named>blob &amp; co</named></shape>");
    // A document with two alternatives in one choice is refused; an undeclared one is kept.
    EXPECT_EQ(ZetToyParseCStr("<box owner=\"o\"><c>red</c><n>1</n><shape><ci>1</ci><named>x</named></shape></box>",
                              allocator),
              nullptr);
    // Two shape elements give two entries in document order. The first holds an undeclared
    // element, kept as rebuilt text: the empty-element tag comes back as a start and an end tag.
    // The second is a square whose attribute and text are both read.
    ZetToyBox *box = ZetToyParseCStr("<box owner=\"o\"><c>red</c><n>1</n><shape><later a=\"1\"/></shape>"
                                     "<shape><sq weight=\"2\">s</sq></shape></box>",
                                     allocator);
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(ZetVector_ZetToyShapeSize(&box->shape), 2u);
    EXPECT_STREQ(ZetStringCStr(ZetToyShapeGetUnparsed(ZetVector_ZetToyShapeAt(&box->shape, 0))), "<later a=\"1\"></later>");
    // Reading the union directly is right only while `kind` says square, which the sq element of
    // the second shape ensures.
    EXPECT_EQ(ZetVector_ZetToyShapeAt(&box->shape, 1)->value.square.weight, 2u);
    ZetToyDestroy(box);
    ZetStringDestruct(&text);
    ZetStringDestruct(&named);
    ZetToyShapeDestruct(&shape);
    ZetXmlUninitialize();
}

} // namespace

namespace {

// The crate extends the part. Its record holds the part as a nested record, while in the document
// the children of both sit side by side in the crate element, those of the part first.
TEST(XsdGenerator, AnExtensionReadsAndWritesItsBasePartFirst) {
    ASSERT_TRUE(ZetXmlInitialize());
    ZetTestAllocator allocator;
    ZetToyBox *box = ZetToyParseCStr("<box owner=\"o\"><c>red</c><n>1</n><crate fragile=\"true\" sealed=\"false\">"
                                     "<s>5</s><t>a</t><t>b</t><lid>x</lid></crate></box>",
                                     allocator);
    ASSERT_NE(box, nullptr);
    const ZetToyCrate *crate = ZetToyBoxGetCrate(box);
    ASSERT_NE(crate, nullptr);
    // The base record is held whole, its attribute included.
    const ZetToyPart *part = ZetToyCrateGetPart(crate);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->serial, 5u);
    // The offset is not in the document, so its getter returns null, although the part that would
    // hold it is present.
    EXPECT_EQ(ZetToyPartGetOffset(part), nullptr);
    ASSERT_NE(ZetToyPartGetTag(part), nullptr);
    EXPECT_EQ(ZetVector_ZetStringSize(ZetToyPartGetTag(part)), 2u);
    // The fragile attribute stands on the crate element but belongs to the nested part. The sealed
    // attribute belongs to the crate itself.
    EXPECT_EQ(*ZetToyPartGetFragile(part), ZET_TRUE);
    EXPECT_STREQ(ZetToyCrateGetLidCStr(crate), "x");
    EXPECT_EQ(crate->sealed, ZET_FALSE);
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    // Writing gives back the input text exactly: attributes of the base part before those of the
    // crate, then the children in the same order.
    ASSERT_TRUE(ZetToyCrateSerialize(crate, "crate", nullptr, nullptr, ZET_TRUE, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "<crate fragile=\"true\" sealed=\"false\"><s>5</s><t>a</t><t>b</t><lid>x</lid></crate>");
    ZetStringDestruct(&text);
    ZetToyDestroy(box);
    // The derived part alone, and the base part without the derived one, read as well.
    for (const char *part : {"<crate sealed=\"true\"><lid>only</lid></crate>", "<crate sealed=\"true\"><s>1</s></crate>"}) {
        const std::string document = std::string("<box owner=\"o\"><c>red</c><n>1</n>") + part + "</box>";
        box = ZetToyParseCStr(document.c_str(), allocator);
        EXPECT_NE(box, nullptr) << part;
        ZetToyDestroy(box);
    }
    ZetXmlUninitialize();
}

// The finish type names matte as the value for any text it does not list. Matching is exact, so
// "Gloss" is unlisted and reads as matte, as do "shiny" and the empty text.
TEST(XsdGenerator, AnUnknownValueAnnotationReadsUnlistedTextsAsThatValue) {
    ASSERT_TRUE(ZetXmlInitialize());
    ZetTestAllocator allocator;
    const struct {
        const char *finish;
        ZetToyFinish value;
    } cases[] = {{"gloss", ZetToyFinish_gloss}, {"matte", ZetToyFinish_matte}, {"Gloss", ZetToyFinish_matte},
                 {"shiny", ZetToyFinish_matte}, {"", ZetToyFinish_matte}};
    for (const auto &c : cases) {
        const std::string document = std::string("<box owner=\"o\"><c>red</c><n>1</n><crate sealed=\"true\"><finish>") +
                                     c.finish + "</finish><rank>12</rank></crate></box>";
        ZetToyBox *box = ZetToyParseCStr(document.c_str(), allocator);
        ASSERT_NE(box, nullptr) << c.finish;
        EXPECT_EQ(*ZetToyCrateGetFinish(ZetToyBoxGetCrate(box)), c.value) << c.finish;
        // The rank follows the finish, so reading it shows that an unlisted text does not disturb
        // the elements after it.
        EXPECT_EQ(*ZetToyCrateGetRank(ZetToyBoxGetCrate(box)), 12u);
        ZetToyDestroy(box);
    }
    // Without the annotation an unlisted text still fails the document.
    EXPECT_EQ(ZetToyParseCStr("<box owner=\"o\"><c>Red</c><n>1</n></box>", allocator), nullptr);
    ZetXmlUninitialize();
}

} // namespace

namespace {

// The choices here have no element of their own: code, memo and weight stand directly in the box.
// The code goes to the lock, a single choice, while memo and weight fill a list of entries, one
// per element.
TEST(XsdGenerator, InlineChoiceGroupsFillTheirUnionFields) {
    ASSERT_TRUE(ZetXmlInitialize());
    ZetTestAllocator allocator;
    ZetToyBox *box = ZetToyParseCStr("<box owner=\"o\"><c>red</c><n>1</n><code>1234</code>"
                                     "<memo>a</memo><weight>3</weight><m>b</m></box>",
                                     allocator);
    ASSERT_NE(box, nullptr);
    ASSERT_NE(ZetToyBoxGetLock(box), nullptr);
    EXPECT_STREQ(ZetStringCStr(ZetToyLockGetCode(ZetToyBoxGetLock(box))), "1234");
    const ZetVector_ZetToyEntry *entries = ZetToyBoxGetEntries(box);
    ASSERT_NE(entries, nullptr);
    // Entries keep document order across alternatives: memo "a", weight 3, memo "b". The last was
    // written with the compact name m, which reads the same as memo.
    ASSERT_EQ(ZetVector_ZetToyEntrySize(entries), 3u);
    EXPECT_EQ(ZetVector_ZetToyEntryAt(entries, 0)->kind, uint32_t(ZETTOYENTRY_memo));
    EXPECT_EQ(*ZetToyEntryGetWeight(ZetVector_ZetToyEntryAt(entries, 1)), 3u);
    EXPECT_STREQ(ZetStringCStr(ZetToyEntryGetMemo(ZetVector_ZetToyEntryAt(entries, 2))), "b");
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    ASSERT_TRUE(ZetToySerialize(box, ZET_FALSE, ZET_TRUE, &text));
    // The input mixed long and compact names; the output uses the compact ones throughout.
    EXPECT_STREQ(ZetStringCStr(&text), "<box owner=\"o\"><c>red</c><n>1</n><code>1234</code><m>a</m><weight>3</weight>"
                                       "<m>b</m></box>");
    ZetStringDestruct(&text);
    ZetToyDestroy(box);
    // A single choice holds one alternative; a second one is undeclared content, kept by the box.
    box = ZetToyParseCStr("<box owner=\"o\"><c>red</c><n>1</n><code>1</code><code>2</code></box>", allocator);
    ASSERT_NE(box, nullptr);
    // The first code stays in the lock. The second neither replaces it nor fails the document, but
    // is kept as text in the box's list of unparsed elements.
    EXPECT_STREQ(ZetStringCStr(ZetToyLockGetCode(ZetToyBoxGetLock(box))), "1");
    ASSERT_NE(ZetToyBoxGetUnparsed(box), nullptr);
    EXPECT_STREQ(ZetStringCStr(ZetVector_ZetStringAt(ZetToyBoxGetUnparsed(box), 0)), "<code>2</code>");
    ZetToyDestroy(box);
    ZetXmlUninitialize();
}

} // namespace

namespace {

// The batch is a record whose members, lot and size, appear directly among the part's children,
// between serial and tag. The first part has them, in compact names; the second has none and uses
// long names.
TEST(XsdGenerator, ARecordGroupIsWrittenInsideItsParentWithoutAnElementOfItsOwn) {
    ASSERT_TRUE(ZetXmlInitialize());
    ZetTestAllocator allocator;
    ZetToyBox *box = ZetToyParseCStr("<box owner=\"o\"><c>red</c><n>1</n><p><s>1</s><lot>L</lot><sz>16</sz><t>a</t></p>"
                                     "<part><serial>2</serial><t>b</t></part></box>",
                                     allocator);
    ASSERT_NE(box, nullptr);
    const ZetToyPart *first = ZetVector_ZetToyPartAt(&box->part, 0), *second = ZetVector_ZetToyPartAt(&box->part, 1);
    ASSERT_NE(ZetToyPartGetBatch(first), nullptr);
    EXPECT_STREQ(ZetToyBatchGetLotCStr(ZetToyPartGetBatch(first)), "L");
    EXPECT_EQ(ZetToyPartGetBatch(first)->size, 16u);
    // With no member of the group in the document there is no batch record at all, rather than an
    // empty one.
    EXPECT_EQ(ZetToyPartGetBatch(second), nullptr);
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    // Writing the list gives one part element per entry with nothing around them, and long names
    // for both whatever form they were read in.
    ASSERT_TRUE(ZetVector_ZetToyPartSerialize(&box->part, "part", nullptr, nullptr, ZET_FALSE, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "<part><serial>1</serial><lot>L</lot><size>16</size><tag>a</tag></part>"
                                       "<part><serial>2</serial><tag>b</tag></part>");
    ZetStringDestruct(&text);
    ZetToyDestroy(box);
    ZetXmlUninitialize();
}

// One binder reads random documents one after another: the values it empties
// and keeps for the next element of their type carry nothing over, so every
// record it delivers equals the one written, and a document read again takes
// kept values instead of allocating all of them anew.
TEST(XsdGenerator, OneBinderReusesFinishedValuesWithoutCarryingTheirContents) {
    ASSERT_TRUE(ZetXmlInitialize());
    ZetTestAllocator allocator;
    std::mt19937 random(11);
    // `next` is the index of the record that the next delivered document must equal. `mismatches`
    // counts deliveries that differ and deliveries beyond the list.
    struct Expected {
        std::vector<ZetToyBox *> boxes;
        size_t next = 0;
        size_t mismatches = 0;
    } expected;
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) {
        // The box comes from the allocator rather than the stack because ZetToyDestroy() gives its
        // block back at the end.
        auto *box = static_cast<ZetToyBox *>(ZetAllocatorAllocate(allocator, sizeof(ZetToyBox)));
        ASSERT_NE(box, nullptr);
        ZetToyBoxConstructDefault(box, allocator);
        ZetToyTestRandom::Fill(box, random, 0, i % 2 == 0);
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        // `kept` alternates every two records and the form every three, so each combination of the
        // two comes up within six.
        ASSERT_TRUE(ZetToySerialize(box, ZET_TRUE, i % 3 == 0 ? ZET_TRUE : ZET_FALSE, &text));
        texts.push_back(ZetStringCStr(&text));
        ZetStringDestruct(&text);
        expected.boxes.push_back(box);
    }
    ZetXsdParser binder;
    ASSERT_NE(ZetXsdParserConstruct(&binder, ZetToyGetSchema(), allocator), nullptr);
    ZetXsdParserSetDocumentCallback(
        &binder,
        [](ZetXsdParser *, void *root, void *user) -> ZetBool {
            auto *e = static_cast<Expected *>(user);
            // The bounds test comes first, so a surplus delivery counts as a mismatch instead of
            // reading past the list. The callback accepts the document either way, and the
            // counters are checked after the run.
            if (e->next >= e->boxes.size() || !ZetToyBoxEqual(static_cast<ZetToyBox *>(root), e->boxes[e->next]))
                ++e->mismatches;
            ++e->next;
            return ZET_TRUE;
        },
        &expected);
    // Each document ends with "more later", never with the end of input, so all of them form one
    // stream to the same binder.
    auto feed = [&binder](const std::string &text) {
        ZetXmlCharSource source;
        ZetXmlCharSourceConstructBuffer(&source, text.data(), text.size(), ZET_XML_READ_MORE_LATER);
        return ZetXsdParserParse(&binder, &source) != ZET_FALSE;
    };
    for (const std::string &text : texts)
        ASSERT_TRUE(feed(text)) << text;
    // Without this check a binder that delivered nothing would pass, since it would have no
    // mismatches either.
    EXPECT_EQ(expected.next, texts.size());
    EXPECT_EQ(expected.mismatches, 0u);
    // The last document again, first through a new binder, then through this one.
    const size_t before = allocator.allocations();
    ZetToyBox *fresh = ZetToyParse(texts.back().data(), texts.back().size(), allocator);
    ASSERT_NE(fresh, nullptr);
    // The cost of reading this text without the values this binder has kept; the reuse below must
    // stay under it.
    const size_t freshAllocations = allocator.allocations() - before;
    ZetToyDestroy(fresh);
    const size_t again = allocator.allocations();
    // Points the callback back at the last record, because that document is delivered a second
    // time.
    expected.next = texts.size() - 1;
    ASSERT_TRUE(feed(texts.back()));
    EXPECT_EQ(expected.mismatches, 0u);
    EXPECT_LT(allocator.allocations() - again, freshAllocations);
    // The binder holds kept values from the allocator, so both it and the expected boxes must go
    // before the count of live blocks can be zero.
    ZetXsdParserDestruct(&binder);
    for (ZetToyBox *box : expected.boxes)
        ZetToyDestroy(box);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
    ZetXmlUninitialize();
}

} // namespace
