// The tokenizer against expat on documents of the subset both read alike: the
// start tags with their attributes, the end tags and the text between tags
// must agree event for event.
#include <gtest/gtest.h>

#include <expat.h>

#include "support/ZetTestAllocator.h"
#include "xml/ZetXmlSamples.h"
#include "xml/ZetXmlTrace.h"

namespace {

using Events = std::vector<std::string>;

// Collects expat's callbacks as tagged strings. Expat may hand over one run of characters in
// several calls, so text gathers in `text` until a tag closes the run.
struct ExpatTrace {
    Events events;
    std::string text;

    void FlushText() {
        if (!text.empty())
            events.push_back("T[" + text + "]");
        text.clear();
    }
};

// Hands expat the whole document in one call, the final 1 marking it complete. Events gathered
// before an error still reach `out`, so callers must check the result first.
bool ExpatEvents(const std::string &document, Events *out) {
    XML_Parser p = XML_ParserCreate(nullptr);
    ExpatTrace trace;
    XML_SetUserData(p, &trace);
    XML_SetElementHandler(
        p,
        [](void *data, const XML_Char *name, const XML_Char **attributes) {
            auto *t = static_cast<ExpatTrace *>(data);
            t->FlushText();
            t->events.push_back(std::string("S[") + name + "]");
            // Expat passes names and values alternately and ends the array with a null name, hence
            // the step of two.
            for (int i = 0; attributes[i] != nullptr; i += 2)
                t->events.push_back(std::string("A[") + attributes[i] + "=" + attributes[i + 1] + "]");
        },
        [](void *data, const XML_Char *name) {
            auto *t = static_cast<ExpatTrace *>(data);
            t->FlushText();
            t->events.push_back(std::string("E[") + name + "]");
        });
    XML_SetCharacterDataHandler(p, [](void *data, const XML_Char *s, int length) {
        static_cast<ExpatTrace *>(data)->text.append(s, size_t(length));
    });
    bool ok = XML_Parse(p, document.data(), int(document.size()), 1) == XML_STATUS_OK;
    if (!ok)
        ADD_FAILURE() << "expat: " << XML_ErrorString(XML_GetErrorCode(p)) << " at line "
                      << XML_GetCurrentLineNumber(p) << ", column " << XML_GetCurrentColumnNumber(p);
    XML_ParserFree(p);
    *out = trace.events;
    return ok;
}

// Our trace in expat's terms: no end-of-start-tag events, the text pieces
// between two tags joined, empty text and text outside the root dropped.
Events Comparable(const ZetXmlTrace &trace) {
    Events out;
    std::string text;
    int depth = 0;
    for (const std::string &e : trace.events) {
        // Strips the tag letter and the brackets: `T[hi]` has 5 characters, so `substr(2, 2)`
        // leaves `hi`.
        const std::string body = e.substr(2, e.size() - 3);
        if (e[0] == 'T') {
            if (depth > 0)
                text += body;
            continue;
        }
        if (e[0] == '>')
            continue;
        // Pending text goes out before the tag that ends it, and `depth` changes only afterwards.
        // In `<a>x<b/>` the `x` is therefore emitted ahead of `S[b]`.
        if (!text.empty())
            out.push_back("T[" + text + "]");
        text.clear();
        if (e[0] == 'S')
            ++depth;
        else if (e[0] == 'E')
            --depth;
        out.push_back(e);
    }
    return out;
}

void ExpectSameAsExpat(ZetXmlTraceParser &parser, const std::string &document) {
    SCOPED_TRACE(document);
    Events reference;
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(ExpatEvents(document, &reference));
    ZetXmlTrace ours = parser.Parse(document);
    ASSERT_TRUE(ours.ok) << ours.error;
    EXPECT_EQ(Comparable(ours), reference);
}

TEST(XmlParserExpat, SampleDocumentsGiveExpatsEvents) {
    ZetTestAllocator allocator;
    ZetXmlTraceParser parser(allocator);
    ASSERT_TRUE(parser.constructed());
    for (const std::string &document : ZetXmlSampleDocuments())
        ExpectSameAsExpat(parser, document);
}

TEST(XmlParserExpat, RandomDocumentsGiveExpatsEvents) {
    ZetTestAllocator allocator;
    ZetXmlTraceParser parser(allocator);
    ASSERT_TRUE(parser.constructed());
    // The fixed seed makes a failing document come up again on the next run with the same standard
    // library.
    ZetXmlRandomDocument generator(2026);
    for (int i = 0; i < 2000; ++i) {
        ExpectSameAsExpat(parser, generator.Make());
        // Stops at the first document that cannot be compared. Differing events are a non-fatal
        // failure, so the loop goes on after those.
        if (HasFatalFailure())
            return;
    }
}

} // namespace
