/*
 * Checks that it makes no difference to the tokenizer where the input is cut into pieces. Each
 * document is parsed whole first, and that trace is the reference for the same document fed in two
 * pieces, byte by byte or at random cuts. Failing samples take part too, so errors must also come
 * out the same.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/ZetTestAllocator.h"
#include "xml/ZetXmlSamples.h"
#include "xml/ZetXmlTrace.h"

namespace {

std::vector<std::string> AllSamples() {
    std::vector<std::string> all = ZetXmlSampleDocuments();
    for (const std::string &d : ZetXmlFailingSamples())
        all.push_back(d);
    return all;
}

TEST(XmlParserPieces, EverySplitPointGivesTheWholeDocumentsTrace) {
    ZetTestAllocator allocator;
    ZetXmlTraceParser parser(allocator);
    ASSERT_TRUE(parser.constructed());
    for (const std::string &document : AllSamples()) {
        SCOPED_TRACE(document);
        const ZetXmlTrace whole = parser.Parse(document);
        // Both ends are included, so one of the two pieces can be empty.
        for (size_t cut = 0; cut <= document.size(); ++cut)
            ASSERT_EQ(parser.Parse(document, {cut}), whole) << "cut at " << cut;
        EXPECT_EQ(parser.ParseByteByByte(document), whole);
    }
}

TEST(XmlParserPieces, RandomSplitsGiveTheWholeDocumentsTrace) {
    ZetTestAllocator allocator;
    ZetXmlTraceParser parser(allocator);
    ASSERT_TRUE(parser.constructed());
    std::mt19937 random(11);
    ZetXmlRandomDocument generator(12);
    std::vector<std::string> documents = AllSamples();
    for (int i = 0; i < 200; ++i)
        documents.push_back(generator.Make());
    for (const std::string &document : documents) {
        SCOPED_TRACE(document);
        const ZetXmlTrace whole = parser.Parse(document);
        for (int round = 0; round < 20; ++round) {
            std::vector<size_t> cuts;
            for (int n = std::uniform_int_distribution<int>(1, 12)(random); n > 0; --n)
                cuts.push_back(std::uniform_int_distribution<size_t>(0, document.size())(random));
            // The offsets are drawn in no order and must rise through the document. Duplicates
            // stay in, which makes empty pieces.
            std::sort(cuts.begin(), cuts.end());
            ASSERT_EQ(parser.Parse(document, cuts), whole);
        }
    }
}

TEST(XmlParserPieces, TextIsDeliveredOnceAcrossPieces) {
    ZetTestAllocator allocator;
    ZetXmlTraceParser parser(allocator);
    ASSERT_TRUE(parser.constructed());
    // The cut at 5 falls inside the text, after `<a>te`, yet one `T[text]` must come out.
    ZetXmlTrace t = parser.Parse("<a>text</a>", {5});
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.events, (std::vector<std::string>{"T[]", "S[a]", ">[a]", "T[text]", "E[a]"}));
}

} // namespace
