// Every generated type: random records written long and compact, read back by
// the binder, compare equal member by member with their presence bits; random
// documents validate against their schema with xmllint.
#include <gtest/gtest.h>

#include "ZetPresencePackageTestRandom.h"
#include "ZetProtocolTestRandom.h"
#include "support/ZetGeneratedRoundTrip.h"
#include "support/ZetTestAllocator.h"

namespace {

class GeneratedRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetXmlInitialize()); }
    void TearDown() override { ZetXmlUninitialize(); }

    ZetTestAllocator allocator;
};

#define ROUND_TRIP(NS, T) ZetExpectRoundTrips<T>(allocator, &NS::k##T##Schema, #T, T##Serialize, NS::Fill, 150, 1234)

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

TEST_F(GeneratedRoundTrip, WrittenDocumentsValidateAgainstTheirSchema) {
    ZetExpectDocumentsValidate<ZetProtocolHeaderInfo>(allocator, ZetProtocolTestRandom::Fill, ZetProtocolSerialize,
                                                   ZET_SCHEMA_DIR "/ZetProtocol.xsd",
                                                   ZET_GENERATED_DIR "/ZetProtocolCompact.xsd");
    ZetExpectDocumentsValidate<ZetPresencePackagePresence>(
        allocator, ZetPresencePackageTestRandom::Fill, ZetPresencePackageSerialize,
        ZET_SCHEMA_DIR "/ZetPresencePackage.xsd", ZET_GENERATED_DIR "/ZetPresencePackageCompact.xsd");
}

} // namespace
