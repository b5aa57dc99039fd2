/*
 * Checks how the binder turns XML into the records of a small test schema, and how it refuses,
 * logs, limits and cleans up. Most tests are tables: Doc() puts a fragment into a document with a
 * valid header, Parse() runs it through a new binder, and the rendering is compared with what
 * Out() builds, or the error with its exact text. Others feed a binder in pieces, read whole
 * documents in one call or make allocations fail. A root returned by a whole-document call belongs
 * to the test, which destroys it with the allocator that made it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "support/ZetFailAtAllocator.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "xml/ZetXsdTestSchema.h"

namespace {

using namespace ZetXsdTest;

struct Parsed {
    std::string render; // "null" when no document came out
    std::string error;
};

// One document through a binder of the test schema: its rendering, or the error text.
Parsed Parse(const std::string &text, ZetAllocator *allocator, ZetSizeT textCap = ZET_XSD_DEFAULT_TEXT_CAP) {
    ZetXsdParser binder;
    if (ZetXsdParserConstruct(&binder, &kSchema, allocator) == nullptr)
        return {"null", "no binder"};
    // Set before any input, so the cap holds for the whole document.
    ZetXsdParserSetTextCap(&binder, textCap);
    ZetXmlCharSource source;
    ZetXmlCharSourceConstructBuffer(&source, text.data(), text.size(), ZET_XML_READ_END);
    // The failed state is the starting value: the rendering changes only when the whole parse
    // succeeds, and the error is filled only when it fails.
    Parsed out{"null", ""};
    if (ZetXsdParserParse(&binder, &source)) {
        out.render = Render(binder.result);
    } else {
        out.error = ZetStringCStr(ZetXsdParserGetErrorString(&binder));
    }
    // Both texts have been copied into `out` by now. The result and the error string are reached
    // through the binder and must not be used after this.
    ZetXsdParserDestruct(&binder);
    return out;
}

// Each test gets its own fixture object, so the allocator's counts start anew every time. As a
// member it also outlives everything the test body creates.
class XsdParser : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetXmlInitialize()); }
    void TearDown() override { ZetXmlUninitialize(); }
    ZetTestAllocator allocator;
};

// A header with its required parts: the id attribute, from and via. A doc needs it as its first
// child, so Doc() always supplies it and the table rows show only what they are about.
const std::string kHeader = "<header id=\"7\"><from>alice</from><via>v</via></header>";
const std::string kHeaderOut = "header{@id=7;from=alice;via=v}";

// `attributes` follows the version directly and must begin with a space when not empty.
std::string Doc(const std::string &attributes, const std::string &body) {
    return "<doc version=\"3\"" + attributes + ">" + kHeader + body + "</doc>";
}
// Both arguments must bring their own leading ";". Out(";@flag=true", "") gives
// "{@version=3;@flag=true;header{@id=7;from=alice;via=v}}".
std::string Out(const std::string &attributes, const std::string &body) {
    return "{@version=3" + attributes + ";" + kHeaderOut + body + "}";
}

// Each row pairs a document with the full rendering of its record, so a value that lands in the
// wrong member, or one too many, shows up as well as a missing one.
TEST_F(XsdParser, DocumentsBindToTheirRecords) {
    // Some rows fix rules that are easy to miss. A prefixed attribute such as z:mode does not
    // count as mode; its value goes to the single slot for undeclared attributes, where a later
    // one replaces an earlier one. Kept elements are rebuilt, not copied: quotes become double,
    // namespace declarations go and empty tags become pairs. In raw content the outer text is
    // unescaped, so "a&amp;b" gives "a&b", while text inside nested markup stays escaped.
    const struct {
        const char *what;
        std::string document;
        std::string expected;
    } cases[] = {
        {"minimal", Doc("", ""), Out("", "")},
        {"compact names", "<d version=\"3\"><h id=\"7\"><from>alice</from><via>v</via></h></d>", Out("", "")},
        {"prefixes and namespaces play no part",
         "<z:doc xmlns:z=\"urn:x\" xmlns=\"urn:y\" version=\"3\"><z:header id=\"7\"><z:from>alice</z:from>"
         "<z:via>v</z:via></z:header></z:doc>",
         Out("", "")},
        {"a prefixed attribute is undeclared", Doc(" z:mode=\"slow\"", ""), Out(";@unparsedAttr=slow", "")},
        {"optional attributes; a default is not applied", Doc(" flag=\"TRUE\" big=\"18446744073709551615\"", ""),
         Out(";@flag=true;@big=18446744073709551615", "")},
        {"optional attribute with a default stays absent", Doc("", "<item><name>n</name></item>"),
         Out("", ";item[{name=n}]")},
        {"repeated element, long and compact names, document order",
         Doc("", "<item kind=\"slow\"><name>a</name><size>12</size></item><i><n>b</n></i><item><name/></item>"),
         Out("", ";item[{@kind=slow;name=a;size=12},{name=b},{name=}]")},
        {"two undeclared attributes keep the second", Doc("", "<item x=\"1\" y=\"2\"><name>a</name></item>"),
         Out("", ";item[{@unparsedAttr=2;name=a}]")},
        {"undeclared child kept whole",
         Doc("", "<item><name>a</name><extra xmlns:q=\"u\" a='&quot;&lt;&amp;&gt;'>t&amp;<b/>x</extra>"
                 "<more/></item>"),
         Out("", ";item[{name=a;unparsed[<extra a=\"&quot;&lt;&amp;>\">t&amp;<b></b>x</extra>,<more></more>]}]")},
        {"undeclared element of the document", Doc("", "<zzz q=\"1\"/>"), Out("", ";unparsed[<zzz q=\"1\"></zzz>]")},
        {"repeating choice in document order", Doc("", "<note>a</note><count>5</count><note>b</note>"),
         Out("", ";note=a;count=5;note=b")},
        {"record group", Doc("", "<keyId>k</keyId><keyValue>AQID</keyValue>"), Out("", ";key{keyId=k;keyValue=0x010203}")},
        {"simple content with an attribute", Doc("", "<label lang=\"en\">La &amp; bel</label>"),
         Out("", ";label{'La & bel';@lang=en}")},
        {"extension: base part, then derived part",
         Doc("", "<ext level=\"2\"><from>f</from><via>v</via><extra>x</extra></ext>"),
         Out("", ";ext{@level=2;base{from=f;via=v};extra=x}")},
        {"raw content keeps inner markup",
         Doc("", "<payload>a&amp;b <q x=\"&lt;\" xmlns=\"u\">in&amp;<r/></q> c</payload>"),
         Out("", ";payload=a&b <q x=\"&lt;\">in&amp;<r></r></q> c")},
        {"everything in order",
         Doc(" mode=\"slow\"", "<item><name>a</name></item><note>n</note><keyId>k</keyId><keyValue>AAAA</keyValue>"
                               "<label>l</label><payload>p</payload><node><node/></node><zzz/>"),
         Out(";@mode=slow", ";item[{name=a}];note=n;key{keyId=k;keyValue=0x000000};label{'l'};payload=p;"
                            "node{node{}};unparsed[<zzz></zzz>]")},
        {"missing optional elements are skipped", Doc("", "<label>l</label>"), Out("", ";label{'l'}")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = Parse(c.document, allocator);
        EXPECT_EQ(p.render, c.expected);
        // The rendering alone would not show an error text left behind by a successful parse.
        EXPECT_EQ(p.error, "");
    }
}

// The error texts are compared in full, so rewording a message in the binder means changing it
// here. The text depends on where the fault is noticed: an item in place of the header is reported
// as an element that cannot be found, a header that skips via as too few occurrences of via.
TEST_F(XsdParser, WrongDocumentsFailWithTheirError) {
    const struct {
        const char *what;
        std::string document;
        std::string error;
    } cases[] = {
        {"required element missing before a later sibling",
         "<doc version=\"3\"><header id=\"7\"><from>a</from><to>b</to></header></doc>", "Occurrences of via < 1"},
        {"first required element missing", "<doc version=\"3\"><item/></doc>", "Could not find element item in schema"},
        {"required attribute missing", "<doc version=\"3\"><header><from>a</from><via>b</via></header></doc>",
         "XML: Semantic error"},
        {"required attribute of the root missing", "<doc>" + kHeader + "</doc>", "XML: Semantic error"},
        {"attribute not declared", Doc("", "<label bogus=\"1\">l</label>"), "Attribute \"bogus\" NOT FOUND."},
        {"attribute on raw content", Doc("", "<payload a=\"1\"/>"), "Attribute \"a\" NOT FOUND."},
        {"second root element", Doc("", "") + Doc("", ""), "Could not find element doc in schema"},
        {"unknown root element", "<other/>", "Occurrences of doc < 1"},
        {"enumeration text outside its list", Doc(" mode=\"medium\"", ""), "XML: Semantic error"},
        {"second occurrence of a single element inside a type without catch-all",
         "<doc version=\"3\"><header id=\"7\"><from>a</from><via>b</via><to>c</to><to>d</to></header></doc>",
         "Could not find element to in schema"},
        {"undeclared element nested below the catch-all's element",
         "<doc version=\"3\"><header id=\"7\"><from>a</from><via>b</via><zzz/></header></doc>",
         "Could not find element zzz in schema"},
        {"too deep for the context stack", Doc("", [] {
             // Builds 60 nested nodes from the inside out. The schema allows a node within a node,
             // so only the depth is at fault.
             std::string s;
             for (int i = 0; i < 60; ++i)
                 s = "<node>" + s + "</node>";
             return s;
         }()),
         "Maximum context depth exceeded"},
        {"tokenizer error", Doc("", "<label>&bogus;</label>"), "XML: Unknown entity reference bogus"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = Parse(c.document, allocator);
        // Holds even for the row with a second root, where the first document was already
        // complete: a failure anywhere means no result.
        EXPECT_EQ(p.render, "null");
        EXPECT_EQ(p.error, c.error);
    }
}

// One check at each end tag serves every type: what the schema requires of an element
// must be there when the element ends, wherever the content stopped.
TEST_F(XsdParser, RequiredEntriesMissingAtTheEndOfTheirParentAreRefused) {
    const struct {
        const char *what;
        std::string document;
        std::string error; // "" when the document binds
    } cases[] = {
        {"last required element", "<doc version=\"3\"><header id=\"7\"><from>alice</from></header></doc>",
         "Required element via missing at the end of header"},
        {"every child, end tag", "<doc version=\"3\"><header id=\"7\"></header></doc>",
         "Required element from missing at the end of header"},
        {"every child, empty-element tag, compact name", "<d version=\"3\"><h id=\"7\"/></d>",
         "Required element from missing at the end of h"},
        {"empty occurrence of a repeated element", Doc("", "<item><name>a</name></item><item/>"),
         "Required element name missing at the end of item"},
        {"the root's first element", "<doc version=\"3\"></doc>", "Required element header missing at the end of doc"},
        {"second element of a record group", Doc("", "<keyId>k</keyId>"),
         "Required element keyValue missing at the end of doc"},
        {"base part of an extension", Doc("", "<ext level=\"2\"><from>f</from></ext>"),
         "Required element via missing at the end of ext"},
        {"extension without children", Doc("", "<ext level=\"2\"/>"), "Required element from missing at the end of ext"},
        {"child of an element whose content does not take it",
         "<doc version=\"3\"><header id=\"7\"><from>a<via>v</via></from></header></doc>",
         "Could not find element via in schema"},
        {"required attribute", "<doc version=\"3\"><header><from>a</from><via>b</via></header></doc>",
         "XML: Semantic error"},
        {"optional elements, groups and the derived part may be absent",
         Doc("", "<ext level=\"2\"><from>f</from><via>v</via></ext><node/><label/>"), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each row keeps the count to the messages of that one document.
        ZetLogCapture log("error");
        Parsed p = Parse(c.document, allocator);
        EXPECT_EQ(p.error, c.error);
        // Ties the two results together: a row binds exactly when it expects no error.
        EXPECT_EQ(p.render == "null", !c.error.empty()) << p.render;
        if (!c.error.empty()) {
            // For a missing attribute the error string is a general one, and the log carries the
            // detail under a different text. For the other rows, log and error string agree.
            // Either way the message must come exactly once.
            const bool attribute = c.error == "XML: Semantic error";
            EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, attribute ? "Missing attributes for element <header>:" : c.error),
                      1u);
        }
    }
}

TEST_F(XsdParser, ParseBufferGivesTheRootOrNull) {
    const std::string good = Doc("", "");
    void *root = ZetXsdParserParseCStr(good.c_str(), &kSchema, allocator);
    EXPECT_EQ(Render(root), Out("", ""));
    // The root belongs to the caller once the call returns, and goes back to the allocator that
    // was passed in.
    DestroyDocument(root, allocator);
    // None of these texts completes a root element: nothing at all, bare text, a start tag that is
    // cut off, and only a comment with a processing instruction.
    for (const char *text : {"", "just text", "<doc version='1'", "<!-- c --><?pi x?>"})
        EXPECT_EQ(ZetXsdParserParseCStr(text, &kSchema, allocator), nullptr) << text;
    // A root completed before the failure is freed too.
    EXPECT_EQ(ZetXsdParserParseCStr((good + good).c_str(), &kSchema, allocator), nullptr);
    // This call and the two after it pass null for the text, the schema and the allocator in turn.
    // Each must give null rather than crash.
    EXPECT_EQ(ZetXsdParserParseCStr(nullptr, &kSchema, allocator), nullptr);
    EXPECT_EQ(ZetXsdParserParseBuffer(good.data(), good.size(), nullptr, allocator), nullptr);
    EXPECT_EQ(ZetXsdParserParseBuffer(good.data(), good.size(), &kSchema, nullptr), nullptr);
    // Both bounds are the same pointer, so the range of root elements is empty.
    const ZetXsdSchema empty = {kRoots, kRoots};
    // Opened only now, so the errors of the calls above do not enter the count.
    ZetLogCapture log("error");
    EXPECT_EQ(ZetXsdParserParseBuffer(good.data(), good.size(), &empty, allocator), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "No root element found in schema."), 1u);
}

// Whole-document reads share a binder per thread: nothing of one call reaches the next, neither
// values of the caller's allocator (each is empty once its document is destroyed) nor the state
// a failed document left (kept content half read, a schema without a root).
TEST_F(XsdParser, WholeDocumentReadsCarryNothingFromOneCallToTheNext) {
    ZetTestAllocator other;
    const ZetXsdSchema noRoot = {kRoots, kRoots};
    const std::string item = "<item kind=\"fast\"><name>a</name><size>5</size></item>";
    const std::string itemOut = ";item[{@kind=fast;name=a;size=5}]";
    // The order of the steps is the test. Each failure leaves the shared binder in a different
    // state, in the middle of an item or of kept content, or with another schema, and the step
    // after it must read as if nothing had happened. The allocator also changes between steps, so
    // a value held over from one would surface in a document of the other.
    const struct {
        const char *what;
        bool second; // read with the other allocator
        const ZetXsdSchema *schema;
        std::string document;
        std::string expected;
    } steps[] = {
        {"a document", false, &kSchema, Doc(" mode=\"slow\"", item), Out(";@mode=slow", itemOut)},
        {"another allocator, failing inside an item", true, &kSchema, Doc("", "<item><name>a</name><size>x</size></item>"),
         "null"},
        {"the same document with it", true, &kSchema, Doc(" mode=\"slow\"", item), Out(";@mode=slow", itemOut)},
        {"ended inside kept content", false, &kSchema, Doc("", "<payload>p<q>"), "null"},
        {"read after it", false, &kSchema, Doc("", "<note>n</note>"), Out("", ";note=n")},
        {"a schema without a root", true, &noRoot, Doc("", ""), "null"},
        {"the first schema again", true, &kSchema, Doc("", item + item), Out("", ";item[{@kind=fast;name=a;size=5},"
                                                                                 "{@kind=fast;name=a;size=5}]")},
    };
    // Both allocators are checked after every step, including the one the step did not use,
    // because a value left over from an earlier call would be counted there.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        ZetAllocator *heap = step.second ? other.get() : allocator.get();
        void *root = ZetXsdParserParseBuffer(step.document.data(), step.document.size(), step.schema, heap);
        EXPECT_EQ(Render(root), step.expected);
        DestroyDocument(root, heap);
        EXPECT_EQ(allocator.liveBlocks(), 0u);
        EXPECT_EQ(other.liveBlocks(), 0u);
    }
}

// Numbers have one rule, whatever their width: decimal digits with an optional sign, white space around
// them, within range; any other text refuses the whole document ("null").
TEST_F(XsdParser, NumbersAreDecimalWithinTheirRangeOrRefuseTheDocument) {
    // Limits come in pairs: 18446744073709551615 is the largest 64-bit value and one more is
    // refused, and likewise 4294967295 for 32 bits. A leading zero means nothing, so "010" is 10.
    // Flags and base64 data do not refuse: a flag is true only for the word "true" in any case, so
    // "1" reads as false, and data that is malformed or lacks its padding leaves the member
    // present but empty.
    const struct {
        const char *attributes;
        const char *body;
        const char *expected; // "null": refused
    } cases[] = {
        {" flag=\"TRUE\"", "", ";@flag=true"},
        {" flag=\"tRuE\"", "", ";@flag=true"},
        {" flag=\"1\"", "", ";@flag=false"},
        {" big=\"18446744073709551615\"", "", ";@big=18446744073709551615"},
        {" big=\"18446744073709551616\"", "", "null"},
        {" big=\"0x10\"", "", "null"},
        {" big=\"12abc\"", "", "null"},
        {"", "<count>0</count>", ";count=0"},
        {"", "<count>4294967295</count>", ";count=4294967295"},
        {"", "<count>+7</count>", ";count=7"},
        {"", "<count>010</count>", ";count=10"},
        {"", "<count> 5\n</count>", ";count=5"},
        {"", "<count>-0</count>", ";count=0"},
        {"", "<count>4294967296</count>", "null"},
        {"", "<count>99999999999999999999</count>", "null"},
        {"", "<count>-1</count>", "null"},
        {"", "<count>0x10</count>", "null"},
        {"", "<count>1e3</count>", "null"},
        {"", "<count></count>", "null"},
        {"", "<count>+</count>", "null"},
        {"", "<count>5 5</count>", "null"},
        {"", "<count>junk</count>", "null"},
        {"", "<item><name>a</name><size>-9223372036854775808</size></item>", ";item[{name=a;size=-9223372036854775808}]"},
        {"", "<item><name>a</name><size>9223372036854775807</size></item>", ";item[{name=a;size=9223372036854775807}]"},
        {"", "<item><name>a</name><size>-9223372036854775809</size></item>", "null"},
        {"", "<item><name>a</name><size>0x10</size></item>", "null"},
        {"", "<item><name>a</name><data>AAE</data></item>", ";item[{name=a;data=0x}]"},
        {"", "<item><name>a</name><data>A@==</data></item>", ";item[{name=a;data=0x}]"},
        {"", "<item><name>a</name><data>AAECAw</data></item>", ";item[{name=a;data=0x}]"},
        {"", "<item><name>a</name><data>AAECAw==</data></item>", ";item[{name=a;data=0x00010203}]"},
        {"", "<item><name>a</name><data></data></item>", ";item[{name=a;data=0x}]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.attributes) + c.body);
        // Puts the expected part where the input was: the attribute slot when the row has
        // attributes, the body slot otherwise.
        const std::string expected = std::string(c.expected) == "null" ? "null"
                                     : *c.attributes                   ? Out(c.expected, "")
                                                                       : Out("", c.expected);
        EXPECT_EQ(Parse(Doc(c.attributes, c.body), allocator).render, expected);
    }
    // Header ids are signed 32-bit, priorities unsigned 16-bit.
    const struct {
        const char *id;
        const char *prio;
        const char *expected;
    } header[] = {
        {"2147483647", "65535", "header{@id=2147483647;@prio=65535;from=a;via=b}"},
        {"-2147483648", "0", "header{@id=-2147483648;@prio=0;from=a;via=b}"},
        {"2147483648", "1", "null"},
        {"-2147483649", "1", "null"},
        {"1", "65536", "null"},
        {"1", "-1", "null"},
        {"0x7fffffff", "1", "null"},
        {"1", "0x10", "null"},
    };
    // The document is written out here because Doc() always uses a header with id 7 and no
    // priority.
    for (const auto &h : header) {
        SCOPED_TRACE(std::string(h.id) + " " + h.prio);
        const std::string document = std::string("<doc version=\"1\"><header id=\"") + h.id + "\" prio=\"" + h.prio +
                                     "\"><from>a</from><via>b</via></header></doc>";
        EXPECT_EQ(Parse(document, allocator).render,
                  std::string(h.expected) == "null" ? "null" : std::string("{@version=1;") + h.expected + "}");
    }
}

// Vocabularies that read numbers by their prefix: "0x" hexadecimal, a leading "0" octal, else decimal,
// unsigned and within 32 bits. The C library's strtoul with base 0 agrees on every text taken.
TEST_F(XsdParser, PrefixedNumbersTakeTheirBaseFromThePrefix) {
    // "037777777777" is the 32-bit maximum in octal, a 3 and ten sevens making 2 + 30 bits. "08"
    // is refused because its prefix makes it octal and 8 is no octal digit, and "0x" because no
    // digit follows. Signs are refused even before a valid number, while white space around a
    // number is accepted.
    const struct {
        const char *text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0x10", true, 16},   {"0X1f", true, 31},           {"010", true, 8},       {"10", true, 10},
        {"0", true, 0},       {" 0x7F\n", true, 127},      {"0xFFFFFFFF", true, 0xFFFFFFFFu},
        {"4294967295", true, 4294967295u},                  {"037777777777", true, 0xFFFFFFFFu},
        {"4294967296", false, 0},                           {"0x100000000", false, 0},
        {"08", false, 0},     {"0x", false, 0},             {"0xg", false, 0},      {"", false, 0},
        {"-1", false, 0},     {"+1", false, 0},             {"1 2", false, 0},      {"12abc", false, 0},
    };
    for (const auto &c : cases) {
        ZetString text;
        ZetStringConstructCStr(&text, c.text, allocator);
        // A value that no accepted row produces. Finding it unchanged after a refusal shows that
        // the conversion writes its output only on success.
        uint32_t value = 0xDEADBEEFu;
        EXPECT_EQ(ZetUintPrefixedConvXml2C(&value, &text) != ZET_FALSE, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
            char *end = nullptr;
            // The comparison is made for accepted texts only, because strtoul also takes signs and
            // stops quietly at trailing characters, which this conversion refuses.
            EXPECT_EQ(strtoul(c.text, &end, 0), c.value) << c.text;
        } else {
            EXPECT_EQ(value, 0xDEADBEEFu) << c.text;
        }
        ZetStringDestruct(&text);
    }
}

// Element text and attribute values can be keys or passwords: the debug trace names their size only.
TEST_F(XsdParser, ElementTextNeverReachesTheLog) {
    ZetLogCapture log("all");
    Parse(Doc(" big=\"4242\"", "<item><name>s3cretKeyText</name></item>"), allocator);
    // The name is 13 characters long. Finding this line shows that the debug trace was on, without
    // which the search below would pass on an empty log.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Appended [13 bytes]\n"), 1u);
    // Goes over the lines of all levels, for the element text and for the value of the big
    // attribute.
    for (const std::string &line : log.lines())
        EXPECT_TRUE(line.find("s3cretKeyText") == std::string::npos && line.find("4242") == std::string::npos)
            << line;
}

TEST_F(XsdParser, ProblemsAreLogged) {
    ZetLogCapture log("error");
    // Malformed base64 leaves an empty value and does not fail the document, so the log is where
    // the problem can be seen.
    Parse(Doc("", "<item><name>a</name><data>AAE</data></item>"), allocator);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Error while decoding base64Binary"), 1u);
    Parse("<doc version=\"3\"><header><from>a</from><via>b</via></header></doc>", allocator);
    // A missing attribute gives two lines, one naming the element and one naming the attribute.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Missing attributes for element <header>:"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "  \"id\""), 1u);
    Parse(Doc("", "<label bogus=\"1\"/>"), allocator);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Attribute \"bogus\" NOT FOUND."), 1u);
    // Passing over an optional group that cannot start is not an error.
    log.clear();
    Parse(Doc("", "<label>l</label>"), allocator);
    // The earlier errors were cleared, so the list must be empty: the label comes where the
    // optional key group could have started, and skipping that group must log nothing.
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// The cap is inclusive: 100 bytes pass and the one extra letter makes 101, which is refused.
TEST_F(XsdParser, TextOfOneElementIsCapped) {
    const std::string text(100, 'x');
    EXPECT_EQ(Parse(Doc("", "<note>" + text + "</note>"), allocator, 100).render, Out("", ";note=" + text));
    EXPECT_EQ(Parse(Doc("", "<note>" + text + "y</note>"), allocator, 100).error, "Text of element note exceeds 100 bytes");
    // Kept content counts its rebuilt markup.
    EXPECT_EQ(Parse(Doc("", "<zzz>" + text + "</zzz>"), allocator, 100).error,
              "Text of element unparsed exceeds 100 bytes");
    // The letters alone would just fit. The tags around them are part of the raw content and add 7
    // bytes, making 107.
    EXPECT_EQ(Parse(Doc("", "<payload><q>" + text + "</q></payload>"), allocator, 100).error,
              "Text of element payload exceeds 100 bytes");
    // The default cap holds whatever pieces the text comes in.
    std::string pieces;
    // Each round adds 3 bytes of text, "ab&", so the total is 1200000, above the cap of 1048576.
    // The many entity references break the text up, so a limit applied to each piece alone would
    // never be reached.
    for (int i = 0; i < 400000; ++i)
        pieces += "ab&amp;";
    EXPECT_EQ(Parse(Doc("", "<note>" + pieces + "</note>"), allocator).error,
              "Text of element note exceeds 1048576 bytes");
}

// Unlike Parse(), one binder lives through several documents here and hands each root to a
// callback. The test covers documents cut at awkward places, a callback that refuses, and recovery
// after a failure.
TEST_F(XsdParser, StreamDeliversEachDocumentToTheCallback) {
    struct Seen {
        std::vector<std::string> documents;
        bool refuse = false;
    } seen;
    ZetXsdParser binder;
    ASSERT_NE(ZetXsdParserConstruct(&binder, &kSchema, allocator), nullptr);
    ZetXsdParserSetDocumentCallback(
        &binder,
        [](ZetXsdParser *, void *root, void *user) -> ZetBool {
            auto *s = static_cast<Seen *>(user);
            // The root is rendered inside the callback and only the text is kept, so nothing
            // refers to the record afterwards. This happens before the refusal, so a refused
            // document is listed too.
            s->documents.push_back(Render(root));
            return s->refuse ? ZET_FALSE : ZET_TRUE;
        },
        &seen);
    // Sends the bytes before `cut` with "more later" and the rest with the end of input. If the
    // first piece fails, the second is not sent.
    auto feed = [&binder](const std::string &document, size_t cut) {
        ZetXmlCharSource source;
        ZetXmlCharSourceConstructBuffer(&source, document.data(), cut, ZET_XML_READ_MORE_LATER);
        if (!ZetXsdParserParse(&binder, &source))
            return false;
        ZetXmlCharSourceConstructBuffer(&source, document.data() + cut, document.size() - cut, ZET_XML_READ_END);
        return ZetXsdParserParse(&binder, &source) != ZET_FALSE;
    };
    const std::string first = Doc("", "<note>one</note>"), second = Doc(" flag=\"true\"", "");
    // Byte 40 falls inside the text "alice", after "al", and in the next call byte 7 falls inside
    // the attribute name version. Text and names must both survive the break.
    EXPECT_TRUE(feed(first, 40));
    EXPECT_TRUE(feed(second, 7));
    EXPECT_EQ(seen.documents, (std::vector<std::string>{Out("", ";note=one"), Out(";@flag=true", "")}));
    // A refused document is only logged; a failed one does not spoil the next.
    seen.documents.clear();
    // From here the callback returns false. The feed still succeeds, because a refusal is not a
    // parse error.
    seen.refuse = true;
    {
        ZetLogCapture log("error");
        EXPECT_TRUE(feed(first, 3));
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "In packet callback."), 1u);
    }
    seen.refuse = false;
    // Byte 20 lies inside the name of the first child in both failing documents, so the fault is
    // found in the second piece, with the root already open.
    EXPECT_FALSE(feed("<doc version=\"3\"><bogus/></doc>", 20));
    EXPECT_FALSE(feed("<doc version=\"3\"><header><from>a</from><via>b</via></header></doc>", 20));
    EXPECT_TRUE(feed(second, 50));
    // The first entry is the refused document, the second the one fed after the two failures. The
    // failed documents themselves never reached the callback.
    EXPECT_EQ(seen.documents, (std::vector<std::string>{Out("", ";note=one"), Out(";@flag=true", "")}));
    ZetXsdParserDestruct(&binder);
}

// First counts the allocations of a successful read, then repeats the read once for each of them
// with that one made to fail. Every time the result must be null, with no block left behind.
TEST_F(XsdParser, EveryFailedAllocationFailsTheDocumentAndLeaksNothing) {
    // Uses as many kinds of member as one document can hold: enumerations, undeclared attributes
    // and elements, binary data, a repeating choice, a record group, an extension, raw content and
    // nested nodes. A kind left out would leave its allocations untested.
    const std::string document =
        Doc(" mode=\"slow\" x=\"1\"", "<item kind=\"fast\" y=\"2\"><name>a</name><size>5</size><data>AAECAw==</data>"
                                      "<extra q=\"&amp;\">t<b/></extra></item><i><n>b</n></i><note>n</note>"
                                      "<count>3</count><keyId>k</keyId><keyValue>AAAA</keyValue><label lang=\"x\">l"
                                      "</label><ext><from>f</from><via>v</via><extra>e</extra></ext>"
                                      "<payload>p<q/></payload><node><node/></node><zzz/>");
    const std::string expected =
        Out(";@mode=slow;@unparsedAttr=1",
            ";item[{@kind=fast;@unparsedAttr=2;name=a;size=5;data=0x00010203;unparsed[<extra q=\"&amp;\">t<b></b>"
            "</extra>]},{name=b}];note=n;count=3;key{keyId=k;keyValue=0x000000};label{'l';@lang=x};"
            "ext{base{from=f;via=v};extra=e};payload=p<q></q>;node{node{}};unparsed[<zzz></zzz>]");
    size_t total;
    {
        // Made without a failure position, it only counts; `total` then bounds the loop below.
        ZetFailAtAllocator counting(allocator);
        void *root = ZetXsdParserParseCStr(document.c_str(), &kSchema, counting);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(Render(root), expected);
        DestroyDocument(root, counting);
        total = counting.count();
    }
    // Guards the loop: with a count near zero it would run hardly at all and the test would pass
    // without showing anything.
    ASSERT_GT(total, 50u);
    for (size_t failAt = 0; failAt < total; ++failAt) {
        SCOPED_TRACE(failAt);
        // Wraps the fixture's allocator, so blocks that are not returned still show in its live
        // count after this wrapper has gone.
        ZetFailAtAllocator failing(allocator, failAt);
        void *root = ZetXsdParserParseCStr(document.c_str(), &kSchema, failing);
        EXPECT_EQ(root, nullptr);
        DestroyDocument(root, failing);
        EXPECT_EQ(allocator.liveBlocks(), 0u);
    }
}

} // namespace
