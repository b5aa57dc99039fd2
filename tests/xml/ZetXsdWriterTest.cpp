// The writer helpers: their exact output, and documents written with them read
// back alike by xmllint, Python's xml.etree and the binder.
#include <gtest/gtest.h>

#include <functional>

#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"
#include "xml/ZetXsdTestSchema.h"

namespace {

using namespace ZetXsdTest;

// The allocator is declared before the string so that it is built first and destroyed last; the
// string is destructed in the destructor body, while its allocator is still alive. str() copies by
// length rather than up to a terminator, so a stray zero byte in the output would show up in a
// comparison.
struct Output {
    ZetTestAllocator allocator;
    ZetString text;
    Output() { ZetStringConstructDefault(&text, allocator); }
    ~Output() { ZetStringDestruct(&text); }
    std::string str() const { return std::string(ZetStringCStr(&text), ZetStringLength(&text)); }
};

// Ties a ZetString to a scope. The allocator is only passed in, so it has to be declared before
// any Text that uses it and outlive it.
struct Text {
    ZetString s;
    Text(const char *t, ZetAllocator *a) { ZetStringConstructCStr(&s, t, a); }
    ~Text() { ZetStringDestruct(&s); }
};

TEST(XsdWriter, HelpersWriteTheirExactText) {
    ZetTestAllocator allocator;
    // Holds all five characters XML has predefined entities for. The expected rows show that only
    // the quote, ampersand and less-than sign are replaced here; the apostrophe and a lone
    // greater-than sign pass through.
    Text special("a\"b&c<d>e'f", allocator);
    const int32_t negative = -5;
    const uint32_t big = 4294967295u;
    // The lowest value has no positive counterpart in 64 bits, so a writer that negated it before
    // printing digits would overflow.
    const int64_t wide = INT64_MIN;
    const uint64_t huge = UINT64_MAX;
    const uint16_t small = 65535;
    const ZetBool yes = ZET_TRUE, no = ZET_FALSE;
    ZetDataBuffer bytes;
    // The length is given explicitly because the data starts with a zero byte. Four bytes make one
    // full base64 group, AAEC, and one left-over byte, Aw==, so padding is covered too.
    ZetDataBufferConstruct(&bytes, "\x00\x01\x02\x03", 4, allocator);
    ZetDataBuffer none;
    ZetDataBufferConstruct(&none, nullptr, 0, allocator);
    // Each row pairs a call with its exact output. An empty element name writes no tag yet still
    // succeeds, and a null prefix or an empty namespace drops both prefix and declaration. In the
    // "]]>x]>]]]>" row, a greater-than sign is escaped only right after two closing brackets, so
    // the one after "x]" stays. Many lambdas capture locals by reference, so the table must be
    // used within this test.
    const struct {
        std::function<ZetBool(ZetString *)> write;
        const char *expected;
    } cases[] = {
        {[](ZetString *o) { return ZetXsdWriteStartTag("a", "p", "urn:x", o); }, "<p:a xmlns:p=\"urn:x\">"},
        {[](ZetString *o) { return ZetXsdWriteStartTagOpen("a", "p", "urn:x", o); }, "<p:a xmlns:p=\"urn:x\""},
        {[](ZetString *o) { return ZetXsdWriteStartTag("a", "p", "", o); }, "<a>"},
        {[](ZetString *o) { return ZetXsdWriteStartTag("a", nullptr, "urn:x", o); }, "<a>"},
        {[](ZetString *o) { return ZetXsdWriteStartTag("", "p", "urn:x", o); }, ""},
        {[](ZetString *o) { return ZetXsdWriteEndTag("a", "p", o); }, "</p:a>"},
        {[](ZetString *o) { return ZetXsdWriteEndTag("a", nullptr, o); }, "</a>"},
        {[](ZetString *o) { return ZetXsdWriteEndTag("", "p", o); }, ""},
        {[&](ZetString *o) { return ZetXsdAppendEscaped(&special.s, o); }, "a&quot;b&amp;c&lt;d>e'f"},
        {[](ZetString *o) { return ZetXsdAppendEscapedCStr("]]>x]>]]]>", o); }, "]]&gt;x]>]]]&gt;"},
        {[&](ZetString *o) { return ZetStringConvC2Xml(&special.s, "s", nullptr, nullptr, ZET_FALSE, o); },
         "<s>a&quot;b&amp;c&lt;d>e'f</s>"},
        {[&](ZetString *o) { return ZetStringConvC2Xml(&special.s, "s", "p", "urn:x", ZET_TRUE, o); },
         "<p:s xmlns:p=\"urn:x\">a&quot;b&amp;c&lt;d>e'f</p:s>"},
        {[&](ZetString *o) { return ZetStringConvC2Xml(&special.s, "", nullptr, nullptr, ZET_FALSE, o); },
         "a&quot;b&amp;c&lt;d>e'f"},
        {[&](ZetString *o) { return ZetXsdWriteRawElement(&special.s, "r", nullptr, nullptr, ZET_FALSE, o); },
         "<r>a\"b&c<d>e'f</r>"},
        {[&](ZetString *o) { return ZetIntConvC2Xml(&negative, "i", nullptr, nullptr, ZET_FALSE, o); }, "<i>-5</i>"},
        {[&](ZetString *o) { return ZetUintConvC2Xml(&big, "u", nullptr, nullptr, ZET_FALSE, o); },
         "<u>4294967295</u>"},
        {[&](ZetString *o) { return ZetUint16ConvC2Xml(&small, "u", nullptr, nullptr, ZET_FALSE, o); },
         "<u>65535</u>"},
        {[&](ZetString *o) { return ZetInt64ConvC2Xml(&wide, "l", nullptr, nullptr, ZET_FALSE, o); },
         "<l>-9223372036854775808</l>"},
        {[&](ZetString *o) { return ZetUint64ConvC2Xml(&huge, "l", nullptr, nullptr, ZET_FALSE, o); },
         "<l>18446744073709551615</l>"},
        {[&](ZetString *o) { return ZetBoolConvC2Xml(&yes, "b", nullptr, nullptr, ZET_FALSE, o); }, "<b>true</b>"},
        {[&](ZetString *o) { return ZetBoolConvC2Xml(&no, "", nullptr, nullptr, ZET_FALSE, o); }, "false"},
        {[&](ZetString *o) { return ZetDataBufferConvC2Xml(&bytes, "d", nullptr, nullptr, ZET_FALSE, o); },
         "<d>AAECAw==</d>"},
        {[&](ZetString *o) { return ZetDataBufferConvC2Xml(&none, "d", nullptr, nullptr, ZET_FALSE, o); }, "<d></d>"},
        {[](ZetString *o) { return ZetXsdEnumerationAppend(&kModeFacets, 1, o); }, "slow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // A fresh output per row keeps one helper's text from reaching the next comparison. The
        // rows that expect an empty string still have to return true.
        Output out;
        EXPECT_TRUE(c.write(&out.text));
        EXPECT_EQ(out.str(), c.expected);
    }
    ZetDataBufferDestruct(&bytes);
    ZetDataBufferDestruct(&none);
}

TEST(XsdWriter, EnumerationsOutsideTheirListAreRefused) {
    EXPECT_STREQ(ZetXsdEnumerationName(&kModeFacets, 0), "fast");
    // Index 2 is just past the last entry. Looking up its name gives a placeholder, while
    // appending it below fails and leaves the output empty, so the placeholder never lands in a
    // document.
    EXPECT_STREQ(ZetXsdEnumerationName(&kModeFacets, 2), "ERROR!");
    Output out;
    EXPECT_FALSE(ZetXsdEnumerationAppend(&kModeFacets, 2, &out.text));
    EXPECT_EQ(out.str(), "");
    ZetTestAllocator allocator;
    // "Slow" differs from the listed value only in case, which is enough for it to be refused.
    Text slow("slow", allocator), other("Slow", allocator);
    // Starts at a number that neither lookup would produce, so the check after the failed lookup
    // proves that the result was left untouched.
    uint32_t value = 7;
    EXPECT_FALSE(ZetXsdEnumerationFromText(&kModeFacets, &other.s, &value));
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(ZetXsdEnumerationFromText(&kModeFacets, &slow.s, &value));
    EXPECT_EQ(value, 1u);
}

TEST(XsdWriter, VectorWritersStopAtTheFirstFailure) {
    ZetTestAllocator heap;
    ZetVector_ZetString texts;
    ZetVector_ZetStringConstructDefault(&texts, heap);
    for (const char *t : {"one", "two"})
        ASSERT_TRUE(ZetVector_ZetStringAddCStr(&texts, t, ZET_FALSE));
    Output ok;
    // The vector has no enclosing element: each entry becomes its own element, in order.
    EXPECT_TRUE(ZetVector_ZetStringConvC2Xml(&texts, "t", nullptr, nullptr, ZET_FALSE, &ok.text));
    EXPECT_EQ(ok.str(), "<t>one</t><t>two</t>");
    // An output that cannot grow fails the whole vector, not one entry silently.
    ZetAllocator refusing;
    // Every allocation request returns null and freeing does nothing, so a string built on this
    // allocator can never obtain memory.
    ZetAllocatorConstruct(
        &refusing, [](ZetAllocator *, ZetSizeT) -> void * { return nullptr; }, [](ZetAllocator *, void *, ZetSizeT) {},
        ZET_ALLOCATOR_UNLIMITED, nullptr);
    ZetString full;
    ZetStringConstructDefault(&full, &refusing);
    EXPECT_FALSE(ZetVector_ZetStringConvC2Xml(&texts, "t", nullptr, nullptr, ZET_FALSE, &full));
    // With an empty name there are no tags to write, so here the failure has to come from
    // appending the entry's text itself.
    EXPECT_FALSE(ZetVector_ZetXsdWriteRawElement(&texts, "", nullptr, nullptr, ZET_FALSE, &full));
    ZetVector_ZetStringDestruct(&texts);
}

// The tree as etree reads it: [tag, {attributes}, text, [children]], as JSON.
const char kEtreeDump[] = "python3 -c 'import json,sys,xml.etree.ElementTree as E\n"
                          "def w(e): return [e.tag, e.attrib, e.text, [w(c) for c in e]]\n"
                          "for f in sys.argv[1:]: print(json.dumps(w(E.parse(f).getroot()), sort_keys=True))'";

TEST(XsdWriter, WrittenDocumentsReadBackAlike) {
    ZetTestAllocator allocator;
    // The XML library is set up before the first parse and shut down at the end of the test, after
    // the last document is destroyed.
    ASSERT_TRUE(ZetXmlInitialize());
    // Most of these hold characters that need escaping in text or in an attribute. The last is
    // already markup and goes through the raw writer, so its entities must come out as they stand,
    // not escaped a second time.
    Text from("a\"b&c<d>e'f", allocator), via("x > y", allocator), name("n&m", allocator),
        lang("en \"GB\" & <US>", allocator), label("text ' \" & < >", allocator),
        kept("<extra a=\"1&amp;2\">t&lt;</extra>", allocator);
    ZetVector_ZetString notes;
    ZetVector_ZetStringConstructDefault(&notes, allocator);
    ASSERT_TRUE(ZetVector_ZetStringAddCStr(&notes, "first", ZET_FALSE));
    ASSERT_TRUE(ZetVector_ZetStringAddCStr(&notes, "<second>", ZET_FALSE));
    ZetVector_ZetUint32 counts;
    ZetVector_ZetUint32ConstructDefault(&counts, allocator);
    const uint32_t count = 42;
    ASSERT_TRUE(ZetVector_ZetUint32PushBack(&counts, &count));
    const int64_t size = -12;
    ZetDataBuffer data;
    // The middle byte is zero, hence the explicit length. These bytes are 0xff0010 to the binder
    // and /wAQ as base64.
    ZetDataBufferConstruct(&data, "\xff\x00\x10", 3, allocator);

    // Both grow in the same order, one entry per form, so each external tool runs once over all
    // the documents after the loop.
    std::vector<std::string> documents;
    std::string trees;
    // Bit 0 selects the short element names and bit 1 the namespace on the root: form 0 writes a
    // plain doc, 1 a plain d, 2 a prefixed doc and 3 a prefixed d.
    for (int form = 0; form < 4; ++form) {
        const bool compact = form & 1, qualified = form & 2;
        SCOPED_TRACE(form);
        const char *prefix = qualified ? "ZetTest" : nullptr;
        const char *ns = qualified ? "http://norvu.example/ns/ZetTest.xsd" : nullptr;
        const ZetBool c = compact ? ZET_TRUE : ZET_FALSE;
        Output out;
        ZetString *o = &out.text;
        // The calls run in document order and the chain stops at the first failure. Elements with
        // attributes use the open form of the start tag, which leaves off the closing bracket so
        // that attributes can be appended by hand. The lang value goes through the escaper because
        // it contains quotes. The label text is written with an empty name, since its tags are
        // already written around it. Only the root gets the prefix.
        bool ok = ZetXsdWriteStartTagOpen(compact ? "d" : "doc", prefix, ns, o) &&
                  ZetStringAppendCStr(o, " version=\"3\">") && ZetXsdWriteStartTagOpen(compact ? "h" : "header", nullptr, nullptr, o) &&
                  ZetStringAppendCStr(o, " id=\"-5\">") && ZetStringConvC2Xml(&from.s, "from", nullptr, nullptr, c, o) &&
                  ZetStringConvC2Xml(&via.s, "via", nullptr, nullptr, c, o) &&
                  ZetXsdWriteEndTag(compact ? "h" : "header", nullptr, o) &&
                  ZetXsdWriteStartTag(compact ? "i" : "item", nullptr, nullptr, o) &&
                  ZetStringConvC2Xml(&name.s, compact ? "n" : "name", nullptr, nullptr, c, o) &&
                  ZetInt64ConvC2Xml(&size, "size", nullptr, nullptr, c, o) &&
                  ZetDataBufferConvC2Xml(&data, "data", nullptr, nullptr, c, o) &&
                  ZetXsdWriteRawElement(&kept.s, "", nullptr, nullptr, c, o) &&
                  ZetXsdWriteEndTag(compact ? "i" : "item", nullptr, o) &&
                  ZetVector_ZetStringConvC2Xml(&notes, "note", nullptr, nullptr, c, o) &&
                  ZetVector_ZetUintConvC2Xml(&counts, "count", nullptr, nullptr, c, o) &&
                  ZetXsdWriteStartTagOpen("label", nullptr, nullptr, o) && ZetStringAppendCStr(o, " lang=\"") &&
                  ZetXsdAppendEscaped(&lang.s, o) && ZetStringAppendCStr(o, "\">") &&
                  ZetStringConvC2Xml(&label.s, "", nullptr, nullptr, c, o) && ZetXsdWriteEndTag("label", nullptr, o) &&
                  ZetXsdWriteEndTag(compact ? "d" : "doc", qualified ? prefix : nullptr, o);
        ASSERT_TRUE(ok);
        const std::string document = out.str();

        void *root = ZetXsdParserParseCStr(document.c_str(), &kSchema, allocator);
        // The same text is expected for all four forms: short names and the namespace must make no
        // difference to the bound tree. Escaped values come back decoded, whereas the unparsed
        // element keeps its source text, entities included.
        EXPECT_EQ(Render(root), "{@version=3;header{@id=-5;from=a\"b&c<d>e'f;via=x > y};item[{name=n&m;size=-12;"
                                "data=0xff0010;unparsed[<extra a=\"1&amp;2\">t&lt;</extra>]}];note=first;"
                                "note=<second>;count=42;label{'text ' \" & < >';@lang=en \"GB\" & <US>}}");
        DestroyDocument(root, allocator);

        documents.push_back(document);

        // etree drops the prefix and puts the namespace URI in braces before the local name. The
        // children were written without a prefix, so theirs are bare names.
        const std::string rootTag = std::string(qualified ? "{http://norvu.example/ns/ZetTest.xsd}" : "") +
                                    (compact ? "d" : "doc");
        const std::string h = compact ? "h" : "header", i = compact ? "i" : "item", n = compact ? "n" : "name";
        // One line of JSON per document, ending in the newline that print adds. Elements holding
        // only children have null text. Unlike the binder, etree leaves data as base64 and parses
        // the raw extra element, so its attribute reads 1&2 and its text t<.
        const std::string expected =
            "[\"" + rootTag + "\", {\"version\": \"3\"}, null, [[\"" + h +
            "\", {\"id\": \"-5\"}, null, [[\"from\", {}, \"a\\\"b&c<d>e'f\", []], [\"via\", {}, \"x > y\", []]]], "
            "[\"" + i + "\", {}, null, [[\"" + n + "\", {}, \"n&m\", []], [\"size\", {}, \"-12\", []], "
            "[\"data\", {}, \"/wAQ\", []], [\"extra\", {\"a\": \"1&2\"}, \"t<\", []]]], [\"note\", {}, \"first\", []], "
            "[\"note\", {}, \"<second>\", []], [\"count\", {}, \"42\", []], "
            "[\"label\", {\"lang\": \"en \\\"GB\\\" & <US>\"}, \"text ' \\\" & < >\", []]]]\n";
        trees += expected;
    }
    // Checks that each document is well formed without echoing it; the tool's output is shown only
    // if the check fails.
    auto lint = ZetRunToolOnDocuments(documents, "xmllint --noout");
    EXPECT_EQ(lint.first, 0) << lint.second;
    auto tree = ZetRunToolOnDocuments(documents, kEtreeDump);
    EXPECT_EQ(tree.first, 0);
    // Compares all trees at once, which relies on the script printing them in the order in which
    // the documents were collected.
    EXPECT_EQ(tree.second, trees);
    // These are plain objects without a scope guard, so they are released by hand while the
    // allocator declared at the top still exists.
    ZetDataBufferDestruct(&data);
    ZetVector_ZetUint32Destruct(&counts);
    ZetVector_ZetStringDestruct(&notes);
    ZetXmlUninitialize();
}

} // namespace
