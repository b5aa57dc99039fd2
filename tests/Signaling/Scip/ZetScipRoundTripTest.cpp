// Every generated SCIP type: random records written long and compact, read back by
// the binder, compare equal. Written documents validate with xmllint (long against
// ZetScip.xsd, compact against the generated compact schema), and xmllint's own
// reformatting of them (indentation, prefix and namespace on the root) reads back equal.
#include <gtest/gtest.h>

#include "Signaling/Scip/ZetScipDocuments.h"
#include "ZetScipTestRandom.h"
#include "support/ZetGeneratedRoundTrip.h"
#include "support/ZetTestAllocator.h"

namespace {

// The directory macro has to expand to a quoted string, because the path is formed by joining
// adjacent string literals at compile time.
const std::string kSchema = ZET_SCHEMA_DIR "/ZetScip.xsd";
const std::string kCompactSchema = ZET_GENERATED_DIR "/ZetScipCompact.xsd";

class ScipRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetScipInitialize()); }
    void TearDown() override { ZetScipUninitialize(); }

    // T is deduced from the writer function, so one helper serves both commands and replies. A
    // failed write is reported through EXPECT, and whatever text was produced is still returned.
    template <class T> std::string Write(ZetBool (*write)(const T *, ZetBool, ZetBool, ZetString *), const T *r,
                                         bool qualified, bool compact) {
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        EXPECT_TRUE(write(r, ZetBool(qualified), ZetBool(compact), &text));
        // Copied by pointer and length before the ZetString is destroyed, so the returned string
        // does not depend on its buffer.
        std::string s(ZetStringCStr(&text), ZetStringLength(&text));
        ZetStringDestruct(&text);
        return s;
    }

    // Each document, reformatted by xmllint, parses back to a record equal to `records[i]`.
    template <class T>
    void ExpectFormattedReadBack(const std::vector<std::string> &documents, const std::vector<T *> &records,
                                 T *(*parse)(const char *, ZetAllocator *), void (*release)(T *)) {
        // Documents and records are paired by index, so a caller must push both in the same order.
        // T is deduced from the records and must match the parse and release functions.
        for (size_t i = 0; i < documents.size(); ++i) {
            auto formatted = ZetRunToolOnDocuments({documents[i]}, "xmllint --format");
            // A fatal assertion here leaves this helper and not the test that called it, so the
            // caller still reaches the loop that frees its records. The text in `second` doubles
            // as parser input and failure message.
            ASSERT_EQ(formatted.first, 0) << formatted.second;
            T *back = parse(formatted.second.c_str(), allocator);
            ASSERT_NE(back, nullptr) << formatted.second;
            EXPECT_TRUE(ZetXsdGen::Value<T>::Equal(back, records[i])) << formatted.second;
            release(back);
        }
    }

    ZetTestAllocator allocator;
};

// The type name is pasted into the other names. ROUND_TRIP(ZetScipInfo) passes kZetScipInfoSchema,
// the text "ZetScipInfo" and ZetScipInfoSerialize. It names the fixture's `allocator`, so it works
// only inside a test of this fixture.
#define ROUND_TRIP(T) ZetExpectRoundTrips<T>(allocator, &ZetScipTestRandom::k##T##Schema, #T, T##Serialize, \
                                             ZetScipTestRandom::Fill, 100, 4343)

TEST_F(ScipRoundTrip, EveryCommandRecordSurvivesWriteAndParse) {
    ROUND_TRIP(ZetScipSessionInitiate);
    ROUND_TRIP(ZetScipSessionAnswer);
    ROUND_TRIP(ZetScipSessionAccept);
    ROUND_TRIP(ZetScipSessionReject);
    ROUND_TRIP(ZetScipSessionTerminate);
    ROUND_TRIP(ZetScipSessionUpdate);
    ROUND_TRIP(ZetScipInfo);
    ROUND_TRIP(ZetScipSubscribe);
    ROUND_TRIP(ZetScipUnsubscribe);
    ROUND_TRIP(ZetScipNotify);
    ROUND_TRIP(ZetScipPublish);
    ROUND_TRIP(ZetScipGenericCommand);
    ROUND_TRIP(ZetScipCommandBody);
    ROUND_TRIP(ZetScipCommand);
    ROUND_TRIP(ZetScipCommands);
}

TEST_F(ScipRoundTrip, EveryReplyRecordSurvivesWriteAndParse) {
    ROUND_TRIP(ZetScipSessionUpdateAck);
    ROUND_TRIP(ZetScipSubscribeAck);
    ROUND_TRIP(ZetScipPublishAck);
    ROUND_TRIP(ZetScipReplyBody);
    ROUND_TRIP(ZetScipReply);
    ROUND_TRIP(ZetScipRepliesContent);
    ROUND_TRIP(ZetScipReplies);
}

TEST_F(ScipRoundTrip, RandomDocumentsValidateAgainstTheSchemas) {
    ZetExpectDocumentsValidate<ZetScipCommands>(allocator, ZetScipTestRandom::Fill, ZetScipCommandsWrite, kSchema,
                                                kCompactSchema);
    ZetExpectDocumentsValidate<ZetScipReplies>(allocator, ZetScipTestRandom::Fill, ZetScipRepliesWrite, kSchema,
                                               kCompactSchema);
}

// Texts with markup characters, non-ASCII and nothing at all, in elements, attributes,
// kept attributes and tunnelled content.
TEST_F(ScipRoundTrip, AwkwardTextsValidateAndReadBackFromEveryForm) {
    // The fourth text already contains an entity, so a writer that left its ampersand alone would
    // read back as "a&b ]]". The fifth is a whole document, used below as texts[4] to check the
    // tunnelled content. The hex escapes are UTF-8 bytes.
    const char *texts[] = {"", "& < > \" '", "Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xe2\x82\xac", "a&amp;b ]]",
                           "<?xml version=\"1.0\"?><commands version=\"5\"><from>sip:a@x</from></commands>"};
    // documents[0] gets the qualified long form and documents[1] the qualified compact form.
    // longDocuments gets the unqualified long form, which is read back but not validated. Entry i
    // of each belongs to records[i].
    std::vector<std::string> documents[2], longDocuments;
    std::vector<ZetScipCommands *> records;
    // A fixed seed makes a failing document reproducible.
    std::mt19937 random(7);
    for (const char *text : texts) {
        ZetScipSessionInitiate initiate;
        ZetScipSessionInitiateConstructCStr(&initiate, text, allocator);
        ZetScipSessionInitiateSetEndpointIdCStr(&initiate, text);
        ZetScipSessionInitiateSetUnparsedAttrCStr(&initiate, text);
        ZetScipGenericCommand generic;
        ZetScipGenericCommandConstructCStr(&generic, text, text, allocator);
        ZetScipCommand commands[2];
        // Each command is first filled at random and its body is then replaced by the setters
        // below, so the awkward text sits among ordinary random fields. Index 0 carries the
        // session initiate, index 1 the generic command.
        for (int i = 0; i < 2; ++i) {
            ZetScipCommandConstructDefault(&commands[i], allocator);
            ZetScipTestRandom::Fill(&commands[i], random, 0, false);
        }
        ASSERT_NE(ZetScipCommandSetSessionInitiate(&commands[0], &initiate), nullptr);
        ASSERT_NE(ZetScipCommandSetGenericCommand(&commands[1], &generic), nullptr);
        // Allocated rather than local because the record outlives this iteration: it is compared
        // after all documents are written and is then handed to ZetScipCommandsFree with the same
        // allocator family.
        auto *document = static_cast<ZetScipCommands *>(ZetAllocatorAllocate(allocator, sizeof(ZetScipCommands)));
        ASSERT_NE(ZetScipCommandsConstructCStr(document, "sip:caller@example.org", commands, 2, 1, allocator), nullptr);
        ZetScipCommandsSetUnparsedAttrCStr(document, text);
        for (int compact = 0; compact < 2; ++compact)
            documents[compact].push_back(Write(ZetScipCommandsWrite, document, true, compact != 0));
        longDocuments.push_back(Write(ZetScipCommandsWrite, document, false, false));
        records.push_back(document);
        // The pieces are destroyed while the document is still needed for the later comparisons,
        // so the document must hold its own copies of them.
        for (ZetScipCommand &c : commands)
            ZetScipCommandDestruct(&c);
        ZetScipGenericCommandDestruct(&generic);
        ZetScipSessionInitiateDestruct(&initiate);
    }
    // All five documents go to one xmllint run, so exit code 0 means that every one of them
    // validated.
    auto lint = ZetRunToolOnDocuments(documents[0], "xmllint --noout --schema " + kSchema);
    EXPECT_EQ(lint.first, 0) << lint.second;
    lint = ZetRunToolOnDocuments(documents[1], "xmllint --noout --schema " + kCompactSchema);
    EXPECT_EQ(lint.first, 0) << lint.second;
    for (const auto *set : {&documents[0], &documents[1], &longDocuments})
        ExpectFormattedReadBack(*set, records, ZetScipCommandsParseString, ZetScipCommandsFree);
    // The tunnelled document comes back as the same text.
    ZetScipCommands *back = ZetScipCommandsParseString(documents[1].back().c_str(), allocator);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(ZetScipGenericCommandGetContentCStr(ZetScipCommandGetGenericCommand(&back->command.begin[1])),
                 texts[4]);
    ZetScipCommandsFree(back);
    for (ZetScipCommands *r : records)
        ZetScipCommandsFree(r);
}

// Random documents, qualified or not, long or compact, reformatted by xmllint.
TEST_F(ScipRoundTrip, ReformattedRandomDocumentsReadBackEqual) {
    std::mt19937 random(11);
    // The two low bits of `form` choose the variant: bit 0 is qualified, bit 1 is compact. Form 2,
    // for example, is written unqualified and compact.
    for (int form = 0; form < 4; ++form) {
        std::vector<std::string> commandTexts, replyTexts;
        std::vector<ZetScipCommands *> commands;
        std::vector<ZetScipReplies *> replies;
        for (int i = 0; i < 6; ++i) {
            // Create returns an untyped pointer, hence the cast. The records are kept until both
            // read-back checks are done, since each is the expected value for its document.
            auto *c = static_cast<ZetScipCommands *>(ZetXsdGen::Create<ZetScipCommands>(allocator));
            auto *r = static_cast<ZetScipReplies *>(ZetXsdGen::Create<ZetScipReplies>(allocator));
            ZetScipTestRandom::Fill(c, random, 0, false);
            ZetScipTestRandom::Fill(r, random, 0, false);
            commandTexts.push_back(Write(ZetScipCommandsWrite, c, form & 1, form & 2));
            replyTexts.push_back(Write(ZetScipRepliesWrite, r, form & 1, form & 2));
            commands.push_back(c);
            replies.push_back(r);
        }
        ExpectFormattedReadBack(commandTexts, commands, ZetScipCommandsParseString, ZetScipCommandsFree);
        ExpectFormattedReadBack(replyTexts, replies, ZetScipRepliesParseString, ZetScipRepliesFree);
        for (ZetScipCommands *c : commands)
            ZetScipCommandsFree(c);
        for (ZetScipReplies *r : replies)
            ZetScipRepliesFree(r);
    }
}

} // namespace
