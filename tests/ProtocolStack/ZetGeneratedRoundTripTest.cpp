// Every generated type: random records written long and compact, read back by
// the binder, compare equal member by member with their presence bits; random
// documents validate against their schema with xmllint.
#include <gtest/gtest.h>

#include "ZetPresencePackageTestRandom.h"
#include "ZetProtocolTestRandom.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

class GeneratedRoundTrip : public ::testing::Test {
  protected:
    // When this assertion fails, GoogleTest skips the test body but still calls TearDown.
    void SetUp() override { ASSERT_TRUE(ZetXmlInitialize()); }
    void TearDown() override { ZetXmlUninitialize(); }

    // Writes random records of T under its own element and reads them back.
    template <class T>
    void RoundTrip(const ZetXsdSchema *schema, const char *element,
                   ZetBool (*serialize)(const T *, const char *, const char *, const char *, ZetBool, ZetString *),
                   void (*fill)(T *, std::mt19937 &, int, bool)) {
        // A fixed seed, restarted for each type, so a failing record comes up again on the next
        // run whatever other types were tested before it.
        std::mt19937 random(1234);
        for (int i = 0; i < 150; ++i) {
            T record;
            // The record must be initialized with its allocator before it is filled, and it is
            // matched by the Destroy at the end of the pass.
            ZetXsdGen::Value<T>::Init(&record, allocator);
            fill(&record, random, 0, true);
            // Both forms come from the same record, so a mismatch in just one of them points at
            // that form.
            for (ZetBool compact : {ZET_FALSE, ZET_TRUE}) {
                ZetString text;
                ZetStringConstructDefault(&text, allocator);
                ASSERT_TRUE(serialize(&record, element, nullptr, nullptr, compact, &text));
                // The same schema reads both forms, with nothing telling the parser which one it
                // is given. The result is a new record that the caller has to destroy, or null
                // when the text is refused.
                void *back = ZetXsdParserParseBuffer(ZetStringCStr(&text), ZetStringLength(&text), schema, allocator);
                EXPECT_NE(back, nullptr) << ZetStringCStr(&text);
                if (back != nullptr) {
                    EXPECT_TRUE(ZetXsdGen::Value<T>::Equal(static_cast<T *>(back), &record)) << ZetStringCStr(&text);
                    ZetXsdGen::Destroy<T>(back, allocator);
                }
                ZetStringDestruct(&text);
                // Checked after the text has been destructed, and the record is destroyed before
                // the function returns. HasFailure looks at the whole test: once one type has
                // failed, a later type in the same test stops after the long form of its first
                // record.
                if (HasFailure())
                    break;
            }
            ZetXsdGen::Value<T>::Destroy(&record);
            if (HasFailure())
                return;
        }
    }

    ZetTestAllocator allocator;
};

// Builds the names from the type. For ZetProtocolDialogId it passes kZetProtocolDialogIdSchema
// from the namespace, the type name as the element name and ZetProtocolDialogIdSerialize. The fill
// function is picked by its record pointer parameter, so a type without a matching Fill does not
// compile.
#define ROUND_TRIP(NS, T) RoundTrip<T>(&NS::k##T##Schema, #T, T##Serialize, NS::Fill)

TEST_F(GeneratedRoundTrip, EveryCommonProtocolRecordSurvivesWriteAndParse) {
    ROUND_TRIP(ZetProtocolTestRandom, ZetProtocolDialogId);
    ROUND_TRIP(ZetProtocolTestRandom, ZetProtocolAuthenticationInfo);
    ROUND_TRIP(ZetProtocolTestRandom, ZetProtocolHeaderInfo);
    ROUND_TRIP(ZetProtocolTestRandom, ZetProtocolVersionMismatch);
    ROUND_TRIP(ZetProtocolTestRandom, ZetProtocolSource);
    ROUND_TRIP(ZetProtocolTestRandom, ZetProtocolIdentity);
    ROUND_TRIP(ZetProtocolTestRandom, ZetProtocolResolution);
    ROUND_TRIP(ZetProtocolTestRandom, ZetProtocolShowParameters);
}

TEST_F(GeneratedRoundTrip, EveryPresenceRecordSurvivesWriteAndParse) {
    ROUND_TRIP(ZetPresencePackageTestRandom, ZetPresencePackageStatus);
    ROUND_TRIP(ZetPresencePackageTestRandom, ZetPresencePackageContact);
    ROUND_TRIP(ZetPresencePackageTestRandom, ZetPresencePackageNote);
    ROUND_TRIP(ZetPresencePackageTestRandom, ZetPresencePackageTuple);
    ROUND_TRIP(ZetPresencePackageTestRandom, ZetPresencePackagePresence);
}

// Random qualified documents, long against the schema file and compact against the generated compact schema.
template <class T>
void ExpectDocumentsValidate(ZetAllocator *allocator, void (*fill)(T *, std::mt19937 &, int, bool),
                             ZetBool (*serialize)(const T *, ZetBool, ZetBool, ZetString *), const std::string &xsd,
                             const std::string &compactXsd) {
    std::mt19937 random(99);
    // Index 0 holds the long documents and index 1 the compact ones; the loop variable below is
    // both the index and the flag given to the serializer.
    std::vector<std::string> documents[2];
    for (int i = 0; i < 40; ++i) {
        T record;
        ZetXsdGen::Value<T>::Init(&record, allocator);
        fill(&record, random, 0, false);
        for (int compact = 0; compact < 2; ++compact) {
            ZetString text;
            ZetStringConstructDefault(&text, allocator);
            EXPECT_TRUE(serialize(&record, ZET_TRUE, ZetBool(compact), &text));
            // Copied into a standard string, because the text is destructed on the next line.
            documents[compact].push_back(ZetStringCStr(&text));
            ZetStringDestruct(&text);
        }
        ZetXsdGen::Value<T>::Destroy(&record);
    }
    // The tool is started after the loop, on all 40 documents of one form together. Its exit
    // status is the verdict, and its output is shown if that is not 0.
    auto lint = ZetRunToolOnDocuments(documents[0], "xmllint --noout --schema " + xsd);
    EXPECT_EQ(lint.first, 0) << lint.second;
    lint = ZetRunToolOnDocuments(documents[1], "xmllint --noout --schema " + compactXsd);
    EXPECT_EQ(lint.first, 0) << lint.second;
}

TEST_F(GeneratedRoundTrip, WrittenDocumentsValidateAgainstTheirSchema) {
    ExpectDocumentsValidate<ZetProtocolHeaderInfo>(allocator, ZetProtocolTestRandom::Fill, ZetProtocolSerialize,
                                                   ZET_SCHEMA_DIR "/ZetProtocol.xsd",
                                                   ZET_GENERATED_DIR "/ZetProtocolCompact.xsd");
    // The same check with the root record of the other schema; each package has a serializer of
    // its own for whole documents.
    ExpectDocumentsValidate<ZetPresencePackagePresence>(
        allocator, ZetPresencePackageTestRandom::Fill, ZetPresencePackageSerialize,
        ZET_SCHEMA_DIR "/ZetPresencePackage.xsd", ZET_GENERATED_DIR "/ZetPresencePackageCompact.xsd");
}

} // namespace
