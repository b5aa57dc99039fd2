/*
 * Feeds handwritten documents to the tokenizer and compares callback events, error texts and end
 * positions with expected values. Most tests go through the tracing wrapper, while the callback
 * failure test sets up the parser itself so that it can install its own start element callback.
 * Parsers are reused from one document to the next, so a result also depends on the previous
 * document, failed or not, leaving nothing behind. The last test first counts the allocations of a
 * full run and then repeats the run, making a different allocation fail each time.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/ZetFailAtAllocator.h"
#include "support/ZetTestAllocator.h"
#include "xml/ZetXmlTrace.h"

namespace {

using Events = std::vector<std::string>;

std::string Repeat(const std::string &s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// One input with its expected outcome. `line` and `column` are checked for failures as well as
// successes. They count from 1 and stand just past the last character read: `<a/>` has four
// characters and ends at column 5, while `<a></b>` fails on its seventh and reports column 8.
struct Case {
    std::string input;
    Events events;     // checked when the document parses
    std::string error; // empty when it parses
    uint32_t line;
    uint32_t column;
};

// Inputs, callback traces, error texts and positions worked out by hand.
std::vector<Case> EdgeCases() {
    // The names lie on either side of the length limit: 64 characters pass, 65 fail. The error
    // comes at the first character too many, so `<` plus 65 characters makes 66 read and column
    // 67.
    const std::string name64(64, 'n'), name65(65, 'n');
    // The longest text, attribute value or comment that is accepted. With `<r>` in front, one more
    // `x` is character 3 + 10240 + 1 = 10244, so the error stands at column 10245.
    const std::string text10240(10240, 'x');
    // Text is delivered whenever markup or a reference begins, even if it is empty.
    // `<r>a&amp;b</r>` gives `T[]` before the start tag, `T[a]` before the reference and `T[&b]`
    // before the end tag, since the decoded character opens the next piece. Text after the last
    // tag gives no event, as `<a/>tail` shows. The nesting limit is 128 elements: opening and
    // closing that many takes 128 * 3 + 128 * 4 = 896 characters, hence column 897.
    return {
        {"<a x='1' y='2'>hi</a>", {"T[]", "S[a]", "A[x=1]", "A[y=2]", ">[a]", "T[hi]", "E[a]"}, "", 1, 22},
        {"<a/>", {"T[]", "S[a]", ">[a]", "E[a]"}, "", 1, 5},
        {"<a x='1'/>", {"T[]", "S[a]", "A[x=1]", ">[a]", "E[a]"}, "", 1, 11},
        {"<r>a&amp;b</r>", {"T[]", "S[r]", ">[r]", "T[a]", "T[&b]", "E[r]"}, "", 1, 15},
        {"<r>&lt;&gt;&apos;&quot;</r>",
         {"T[]", "S[r]", ">[r]", "T[]", "T[<]", "T[>]", "T[']", "T[\"]", "E[r]"}, "", 1, 28},
        {"<r>&nbsp;</r>", {}, "XML: Unknown entity reference nbsp", 1, 10},
        {"<r>&#65;&#x41;</r>", {"T[]", "S[r]", ">[r]", "T[]", "T[A]", "T[A]", "E[r]"}, "", 1, 19},
        {"<r>&#X41;</r>", {}, "XML: Invalid Character Reference", 1, 10},
        {"<r>&#65a;</r>", {}, "XML: Invalid Character Reference", 1, 10},
        {"<r>&#x110000;</r>", {}, "XML: Invalid Character Reference", 1, 14},
        {"<r>&#;&#x;</r>", {"T[]", "S[r]", ">[r]", "T[]", "T[]", "T[]", "E[r]"}, "", 1, 15},
        {"<r a='&#x41;&amp;'/>", {"T[]", "S[r]", "A[a=A&]", ">[r]", "E[r]"}, "", 1, 21},
        {"<r a='&bogus;'/>", {}, "XML: Unknown entity reference bogus", 1, 14},
        {"<!DOCTYPE r><r/>", {}, "XML: Syntax error", 1, 4},
        {"<r><![cdata[x]]></r>", {}, "XML: Syntax Error", 1, 13},
        {"<r><![CDATA[a]]b]]></r>", {"T[]", "S[r]", ">[r]", "T[]", "T[a]]b]", "T[]", "E[r]"}, "", 1, 24},
        {"<r><![CDATA[x]]]></r>", {"T[]", "S[r]", ">[r]", "T[]", "T[x]]", "T[]", "E[r]"}, "", 1, 22},
        {"<r><![CDATA[<&>]]></r>", {"T[]", "S[r]", ">[r]", "T[]", "T[<&>]", "T[]", "E[r]"}, "", 1, 23},
        {"<r><!-- a -- b ---></r>", {"T[]", "S[r]", ">[r]", "T[]", "T[]", "E[r]"}, "", 1, 24},
        {"<?xml version=\"1.0\"?><r/>", {"T[]", "T[]", "S[r]", ">[r]", "E[r]"}, "", 1, 26},
        {"<?pi a?" "?><r/>", {"T[]", "T[]", "S[r]", ">[r]", "E[r]"}, "", 1, 14},
        {"<?pi?><r/>", {}, "XML: Invalid Processing Instruction", 1, 7},
        {"< a  x = '1'y=\"2\" / >", {"T[]", "S[a]", "A[x=1]", "A[y=2]", ">[a]", "E[a]"}, "", 1, 22},
        {"<a\n></ a\t>", {"T[]", "S[a]", ">[a]", "T[]", "E[a]"}, "", 2, 11},
        {"<a x='<>\"'/>", {"T[]", "S[a]", "A[x=<>\"]", ">[a]", "E[a]"}, "", 1, 13},
        {"<p:a.b-c_1 p:x='v'></p:a.b-c_1>",
         {"T[]", "S[p:a.b-c_1]", "A[p:x=v]", ">[p:a.b-c_1]", "T[]", "E[p:a.b-c_1]"}, "", 1, 32},
        {"<a>\xC3\xA9\xFF\x01</a>", {"T[]", "S[a]", ">[a]", "T[\xC3\xA9\xFF\x01]", "E[a]"}, "", 1, 12},
        {"<a/>tail", {"T[]", "S[a]", ">[a]", "E[a]"}, "", 1, 9},
        {"<a/><b/>", {"T[]", "S[a]", ">[a]", "E[a]", "T[]", "S[b]", ">[b]", "E[b]"}, "", 1, 9},
        {"<a", {"T[]"}, "", 1, 3},
        {"<a><b></b>", {}, "XML: Missing end-tag(s)", 1, 11},
        {"<a></b>", {}, "XML: Expecting End-Tag a, but found End-Tag b", 1, 8},
        {"</a>", {}, "XML: No End-Tag expected, but found End-Tag a", 1, 5},
        {"<a>\n\t<b x>", {}, "XML: Syntax error", 2, 10},
        {"<1/>", {}, "XML: Syntax error", 1, 3},
        {"<a x=1/>", {}, "XML: Syntax error", 1, 7},
        {"<a x/>", {}, "XML: Syntax error", 1, 6},
        {"<" + name64 + "/>", {"T[]", "S[" + name64 + "]", ">[" + name64 + "]", "E[" + name64 + "]"}, "", 1, 68},
        {"<" + name65 + "/>", {}, "XML: Maximum name length exceeded", 1, 67},
        {"<a " + name65 + "='1'/>", {}, "XML: Maximum name length exceeded", 1, 69},
        {"<a></" + name65 + ">", {}, "XML: Maximum name length exceeded", 1, 71},
        {"<r>" + text10240 + "</r>", {"T[]", "S[r]", ">[r]", "T[" + text10240 + "]", "E[r]"}, "", 1, 10248},
        {"<r>" + text10240 + "x</r>", {}, "XML: Maximum content length exceeded", 1, 10245},
        // The text before a reference is delivered first, so the reference starts a new piece.
        {"<r>" + text10240 + "&amp;</r>", {"T[]", "S[r]", ">[r]", "T[" + text10240 + "]", "T[&]", "E[r]"}, "", 1, 10253},
        {"<r><![CDATA[" + text10240 + "]]></r>", {"T[]", "S[r]", ">[r]", "T[]", "T[" + text10240 + "]", "T[]", "E[r]"},
         "", 1, 10260},
        {"<r><![CDATA[" + text10240 + "x]]></r>", {}, "XML: Maximum content length exceeded", 1, 10254},
        {"<r a='" + text10240 + "x'/>", {}, "XML: Maximum attribute value length exceeded", 1, 10248},
        {"<r a='" + text10240 + "&amp;'/>", {}, "XML: Maximum attribute length exceeded", 1, 10252},
        {"<r a='" + text10240 + "&#65;'/>", {}, "XML: Maximum attribute value length exceeded", 1, 10252},
        {"<!--" + text10240 + "-->", {"T[]"}, "", 1, 10248},
        {"<!--" + text10240 + "x-->", {}, "XML: Maximum comment length exceeded", 1, 10246},
        {"<?pi " + text10240 + "?>", {}, "XML: Maximum processing instruction length exceeded", 1, 10244},
        {"<r>&" + std::string(32, 'e') + ";</r>", {}, "XML: Unknown entity reference " + std::string(32, 'e'), 1, 38},
        {"<r>&" + std::string(33, 'e') + ";</r>", {}, "XML: Maximum reference name length exceeded", 1, 38},
        {"<r>&#" + std::string(29, '0') + "65;</r>", {"T[]", "S[r]", ">[r]", "T[]", "T[A]", "E[r]"}, "", 1, 42},
        {"<r>&#" + std::string(30, '0') + "65;</r>", {}, "XML: Maximum reference name length exceeded", 1, 39},
        {Repeat("<e>", 128) + Repeat("</e>", 128), {}, "", 1, 897},
        {Repeat("<e>", 129), {}, "XML: Maximum stack depth exceeded", 1, 388},
        {Repeat("<e>", 128) + "<e ", {}, "XML: Maximum stack depth exceeded", 1, 388},
        {Repeat("<e>", 128) + "<e/", {}, "XML: Maximum stack depth exceeded", 1, 388},
    };
}

// One parser runs through all cases, so each error case also checks that the following document
// starts afresh.
TEST(XmlParser, EdgeCasesGiveTheirTraceOrError) {
    ZetTestAllocator allocator;
    ZetXmlTraceParser parser(allocator);
    ASSERT_TRUE(parser.constructed());
    for (const Case &c : EdgeCases()) {
        // Some inputs are over 10000 characters long, so only the start is shown with a failure.
        SCOPED_TRACE(c.input.substr(0, 80));
        ZetXmlTrace t = parser.Parse(c.input);
        EXPECT_EQ(t.ok, c.error.empty());
        EXPECT_EQ(t.error, c.error);
        // A case that parses but lists no events has only its success and position checked. The
        // 128 level nesting case relies on this instead of spelling out its long trace.
        if (c.error.empty() && !c.events.empty()) {
            EXPECT_EQ(t.events, c.events);
        }
        EXPECT_EQ(t.line, c.line);
        EXPECT_EQ(t.column, c.column);
    }
}

// The values sit on both sides of each change in encoded length: 0x7F and 128, 0x7FF and 2048,
// 65535 and 0x10000. For 0x20AC the bits 0010 000010 101100 go into three bytes as E2 82 AC. Zero
// is expected to add no bytes, and 0xD800 is encoded like any other three byte value.
TEST(XmlParser, CharacterReferencesEncodeAsUtf8) {
    // Expected bytes from an independent UTF-8 encoder (Python's str.encode).
    const struct {
        const char *reference;
        const char *bytes;
    } cases[] = {
        {"&#65;", "\x41"},
        {"&#x7F;", "\x7F"},
        {"&#128;", "\xC2\x80"},
        {"&#xE9;", "\xC3\xA9"},
        {"&#x7FF;", "\xDF\xBF"},
        {"&#2048;", "\xE0\xA0\x80"},
        {"&#x20AC;", "\xE2\x82\xAC"},
        {"&#x20ac;", "\xE2\x82\xAC"},
        {"&#xD800;", "\xED\xA0\x80"},
        {"&#65535;", "\xEF\xBF\xBF"},
        {"&#x10000;", "\xF0\x90\x80\x80"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#128512;", "\xF0\x9F\x98\x80"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#1114111;", "\xF4\x8F\xBF\xBF"},
        {"&#0;", ""},
        {"&#x0;", ""},
    };
    ZetTestAllocator allocator;
    ZetXmlTraceParser parser(allocator);
    ASSERT_TRUE(parser.constructed());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reference);
        // Each reference is tried in content and in an attribute value, as the traces differ: in
        // content the empty text before it is a piece of its own, while a value arrives whole in
        // one event.
        ZetXmlTrace content = parser.Parse(std::string("<r>") + c.reference + "</r>");
        EXPECT_EQ(content.events, (Events{"T[]", "S[r]", ">[r]", "T[]", std::string("T[") + c.bytes + "]", "E[r]"}));
        ZetXmlTrace value = parser.Parse(std::string("<r a='") + c.reference + "'/>");
        EXPECT_EQ(value.events, (Events{"T[]", "S[r]", std::string("A[a=") + c.bytes + "]", ">[r]", "E[r]"}));
    }
    // 0x110000 and 1114112 are the same number, the first above the highest code point 0x10FFFF.
    // The run of 20 hex digits needs 80 bits, so a decoder that let its sum wrap in 64 bits could
    // take it for a valid value.
    for (const char *refused : {"&#x110000;", "&#1114112;", "&#xFFFFFFFFFFFFFFFFFFFF;", "&#-1;"}) {
        SCOPED_TRACE(refused);
        ZetXmlTrace t = parser.Parse(std::string("<r>") + refused + "</r>");
        EXPECT_FALSE(t.ok);
        // The minus sign is refused as a character that cannot stand in a reference, before there
        // is a number to judge, so it gives a different error.
        EXPECT_EQ(t.error, std::string(refused) == "&#-1;" ? "XML: Syntax error" : "XML: Invalid Character Reference");
    }
}

TEST(XmlParser, CallbackFailureReportsItsOwnTextOrSemanticError) {
    ZetTestAllocator allocator;
    ZetXmlParser parser;
    ASSERT_NE(ZetXmlParserConstruct(&parser, 4, nullptr, allocator), nullptr);
    // Static so that the callback can use it without a capture.
    static ZetString ownText;
    ZetStringConstructCStr(&ownText, "element b refused", allocator);
    // Element `b` sets an error text before it fails and `c` fails without one. These are the two
    // ways a callback can refuse, and every other name is accepted.
    ZetXmlParserSetStartElementCallback(&parser, [](ZetXmlParser *p, const ZetString *name) -> ZetBool {
        if (ZetStringEqualCStr(name, "b")) {
            ZetXmlParserSetErrorString(p, &ownText);
            return ZET_FALSE;
        }
        return ZetStringEqualCStr(name, "c") ? ZET_FALSE : ZET_TRUE;
    });
    // Each call wraps the text in a new source whose single buffer is also the end of the input.
    // The parser stays the same throughout, which is what lets the later calls check for
    // leftovers.
    auto parse = [&parser](const std::string &text) {
        ZetXmlCharSource source;
        ZetXmlCharSourceConstructBuffer(&source, text.data(), text.size(), ZET_XML_READ_END);
        return ZetXmlParserParse(&parser, &source);
    };
    EXPECT_FALSE(parse("<a><b/></a>"));
    EXPECT_STREQ(ZetStringCStr(ZetXmlParserGetErrorString(&parser)), "element b refused");
    // The callback runs once the `/` has ended the name: `<a><b/` is six characters, so the
    // position is column 7.
    EXPECT_EQ(parser.column, 7u);
    // A later callback failure that writes nothing is not blamed on the earlier text.
    EXPECT_FALSE(parse("<a>\n<c>"));
    EXPECT_STREQ(ZetStringCStr(ZetXmlParserGetErrorString(&parser)), "XML: Semantic error");
    EXPECT_EQ(parser.line, 2u);
    EXPECT_EQ(parser.column, 4u);
    // A failed document is forgotten: the next starts at line 1 with no open element.
    EXPECT_TRUE(parse("<a/>"));
    EXPECT_EQ(parser.line, 1u);
    EXPECT_EQ(parser.column, 5u);
    ZetStringDestruct(&ownText);
    ZetXmlParserDestruct(&parser);
}

// Every allocation of a full run is made to fail once. Each failure must surface as a failed
// construction or as the out of memory error, and must leave no block behind.
TEST(XmlParser, EveryFailedAllocationFailsCleanly) {
    // Names and text longer than the reserved room make the buffers grow while parsing.
    const std::string document = "<" + std::string(40, 'a') + " " + std::string(40, 'b') + "='" +
                                 std::string(300, 'v') + "'>" + std::string(300, 't') + Repeat("<e>", 20) +
                                 Repeat("</e>", 20) + "</" + std::string(40, 'a') + ">";
    // Declared outside the loop so that it outlives every parser and its final count of live
    // blocks covers all runs, including those whose construction failed.
    ZetTestAllocator heap;
    size_t total;
    {
        // This pass lets every allocation succeed, and its count, taken over construction and one
        // parse together, sets the range of the loop below.
        ZetFailAtAllocator counting(heap);
        ZetXmlTraceParser parser(counting);
        ASSERT_TRUE(parser.constructed());
        ASSERT_TRUE(parser.Parse(document).ok);
        total = counting.count();
    }
    // Guards against an empty or very short loop, which would pass without having tested much.
    ASSERT_GT(total, 5u);
    for (size_t failAt = 0; failAt < total; ++failAt) {
        SCOPED_TRACE(failAt);
        // A new allocator and parser for each round repeat the same sequence of requests up to the
        // one that fails.
        ZetFailAtAllocator failing(heap, failAt);
        ZetXmlTraceParser parser(failing);
        // The low indexes fall within construction, which leaves no parser to run. Once
        // construction has succeeded the failure is still to come, so the parse below has to fail.
        if (!parser.constructed())
            continue;
        ZetXmlTrace t = parser.Parse(document);
        EXPECT_FALSE(t.ok);
        EXPECT_EQ(t.error, "XML: Out of memory");
        // The parser works again once memory is back.
        EXPECT_TRUE(parser.Parse(document).ok);
    }
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

} // namespace
