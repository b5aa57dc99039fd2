// Every generated CMCP and package type: random records written long and compact,
// read back by the binder, compare equal; random documents validate with xmllint
// against the schema files (long) and the generated compact schemas.
#include <gtest/gtest.h>

#include "Cmcp/ZetCmcpDocuments.h"
#include "Cmcp/ZetCmcpPackages.h"
#include "ZetCmcpTestRandom.h"
#include "ZetMeshPkgTestRandom.h"
#include "ZetPartPkgTestRandom.h"
#include "ZetSelPartPkgTestRandom.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

class CmcpRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetXmlInitialize()); }
    void TearDown() override { ZetXmlUninitialize(); }

    // Random records of T, with kept content, under T's own element; both forms.
    template <class T>
    void RoundTrip(const ZetXsdSchema *schema, const char *element,
                   ZetBool (*serialize)(const T *, const char *, const char *, const char *, ZetBool, ZetString *),
                   void (*fill)(T *, std::mt19937 &, int, bool)) {
        std::mt19937 random(4321);
        for (int i = 0; i < 100 && !HasFailure(); ++i) {
            T record;
            ZetXsdGen::Value<T>::Init(&record, allocator);
            fill(&record, random, 0, true);
            for (ZetBool compact : {ZET_FALSE, ZET_TRUE}) {
                ZetString text;
                ZetStringConstructDefault(&text, allocator);
                ASSERT_TRUE(serialize(&record, element, nullptr, nullptr, compact, &text));
                void *back = ZetXsdParserParseBuffer(ZetStringCStr(&text), ZetStringLength(&text), schema, allocator);
                EXPECT_NE(back, nullptr) << element << ": " << ZetStringCStr(&text);
                if (back != nullptr) {
                    EXPECT_TRUE(ZetXsdGen::Value<T>::Equal(static_cast<T *>(back), &record)) << ZetStringCStr(&text);
                    ZetXsdGen::Destroy<T>(back, allocator);
                }
                ZetStringDestruct(&text);
            }
            ZetXsdGen::Value<T>::Destroy(&record);
        }
    }

    // Random qualified documents without kept content (the catch-all admits only other
    // namespaces): long against the schema file, compact against the generated compact schema.
    template <class T>
    void Validate(void (*fill)(T *, std::mt19937 &, int, bool),
                  ZetBool (*write)(const T *, ZetBool, ZetBool, ZetString *), const std::string &name) {
        std::mt19937 random(77);
        std::vector<std::string> documents[2];
        for (int i = 0; i < 40; ++i) {
            T record;
            ZetXsdGen::Value<T>::Init(&record, allocator);
            fill(&record, random, 0, false);
            for (int compact = 0; compact < 2; ++compact) {
                ZetString text;
                ZetStringConstructDefault(&text, allocator);
                EXPECT_TRUE(write(&record, ZET_TRUE, ZetBool(compact), &text));
                documents[compact].push_back(ZetStringCStr(&text));
                ZetStringDestruct(&text);
            }
            ZetXsdGen::Value<T>::Destroy(&record);
        }
        auto lint = ZetRunToolOnDocuments(documents[0], "xmllint --noout --schema " ZET_SCHEMA_DIR "/" + name + ".xsd");
        EXPECT_EQ(lint.first, 0) << lint.second;
        lint = ZetRunToolOnDocuments(documents[1],
                                     "xmllint --noout --schema " ZET_GENERATED_DIR "/" + name + "Compact.xsd");
        EXPECT_EQ(lint.first, 0) << lint.second;
    }

    ZetTestAllocator allocator;
};

#define ROUND_TRIP(NS, T) RoundTrip<T>(&NS::k##T##Schema, #T, T##Serialize, NS::Fill)

TEST_F(CmcpRoundTrip, EveryCommandBodyRecordSurvivesWriteAndParse) {
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpConferenceJoin);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpConferenceAccept);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpConferenceReject);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpConferenceShow);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpGeneration);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpDynamicVideo);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpDynamicAudio);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpConferenceShowSelected);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpConferenceLeave);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpConferenceRefer);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpSubscribe);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpUnsubscribe);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpNotify);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpGenericCommand);
}

TEST_F(CmcpRoundTrip, EveryEnvelopeUnionAndRootSurvivesWriteAndParse) {
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpCommandBody);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpCommand);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpCommands);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpSubscribeAck);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpReplyBody);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpReply);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpRepliesContent);
    ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpReplies);
}

TEST_F(CmcpRoundTrip, EveryPackageRecordSurvivesWriteAndParse) {
    ROUND_TRIP(ZetPartPkgTestRandom, ZetPartPkgProperty);
    ROUND_TRIP(ZetPartPkgTestRandom, ZetPartPkgSource);
    ROUND_TRIP(ZetPartPkgTestRandom, ZetPartPkgParticipant);
    ROUND_TRIP(ZetPartPkgTestRandom, ZetPartPkgParticipantPackage);
    ROUND_TRIP(ZetSelPartPkgTestRandom, ZetSelPartPkgSelectedParticipant);
    ROUND_TRIP(ZetSelPartPkgTestRandom, ZetSelPartPkgSelectedParticipantPackage);
    ROUND_TRIP(ZetMeshPkgTestRandom, ZetMeshPkgFocus);
    ROUND_TRIP(ZetMeshPkgTestRandom, ZetMeshPkgMesh);
    ROUND_TRIP(ZetMeshPkgTestRandom, ZetMeshPkgMeshPackage);
}

TEST_F(CmcpRoundTrip, WrittenDocumentsValidateAgainstTheirSchema) {
    Validate<ZetCmcpCommands>(ZetCmcpTestRandom::Fill, ZetCmcpCommandsWrite, "ZetCmcp");
    Validate<ZetCmcpReplies>(ZetCmcpTestRandom::Fill, ZetCmcpRepliesWrite, "ZetCmcp");
    Validate<ZetPartPkgParticipantPackage>(ZetPartPkgTestRandom::Fill, ZetPartPkgWrite, "ZetPartPkg");
    Validate<ZetSelPartPkgSelectedParticipantPackage>(ZetSelPartPkgTestRandom::Fill, ZetSelPartPkgWrite,
                                                      "ZetSelPartPkg");
    Validate<ZetMeshPkgMeshPackage>(ZetMeshPkgTestRandom::Fill, ZetMeshPkgWrite, "ZetMeshPkg");
}

} // namespace
