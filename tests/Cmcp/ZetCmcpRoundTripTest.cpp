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
#include "support/ZetGeneratedRoundTrip.h"
#include "support/ZetTestAllocator.h"

namespace {

// Starts the XML library before a test and shuts it down afterwards; if the start fails, the fatal
// assertion in SetUp ends the test there. ROUND_TRIP and Validate both draw on the one allocator
// kept here.
class CmcpRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetXmlInitialize()); }
    void TearDown() override { ZetXmlUninitialize(); }

    // Callers spell out T, and that selects the Fill that takes a T pointer. The name yields both
    // schema paths: "ZetMeshPkg" gives ZetMeshPkg.xsd in the schema directory and
    // ZetMeshPkgCompact.xsd in the generated one.
    template <class T>
    void Validate(void (*fill)(T *, std::mt19937 &, int, bool),
                  ZetBool (*write)(const T *, ZetBool, ZetBool, ZetString *), const std::string &name) {
        ZetExpectDocumentsValidate<T>(allocator, fill, write, ZET_SCHEMA_DIR "/" + name + ".xsd",
                                      ZET_GENERATED_DIR "/" + name + "Compact.xsd");
    }

    ZetTestAllocator allocator;
};

// Token pasting derives the arguments from the type name, so a type needs a schema constant, a
// serializer and a Fill under matching names. ROUND_TRIP(ZetCmcpTestRandom, ZetCmcpNotify) passes
// &ZetCmcpTestRandom::kZetCmcpNotifySchema, "ZetCmcpNotify" and ZetCmcpNotifySerialize. It reads
// the fixture's allocator, so it has to be used inside a test of this fixture.
#define ROUND_TRIP(NS, T) ZetExpectRoundTrips<T>(allocator, &NS::k##T##Schema, #T, T##Serialize, NS::Fill, 100, 4321)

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

// The commands and replies documents share the schema name ZetCmcp, while the three packages have
// a schema each. The package writers are named after the package and not after the record:
// ZetPartPkgWrite writes a ZetPartPkgParticipantPackage. A new root type needs its own line here,
// since the round trips above do not look at a schema.
TEST_F(CmcpRoundTrip, WrittenDocumentsValidateAgainstTheirSchema) {
    Validate<ZetCmcpCommands>(ZetCmcpTestRandom::Fill, ZetCmcpCommandsWrite, "ZetCmcp");
    Validate<ZetCmcpReplies>(ZetCmcpTestRandom::Fill, ZetCmcpRepliesWrite, "ZetCmcp");
    Validate<ZetPartPkgParticipantPackage>(ZetPartPkgTestRandom::Fill, ZetPartPkgWrite, "ZetPartPkg");
    Validate<ZetSelPartPkgSelectedParticipantPackage>(ZetSelPartPkgTestRandom::Fill, ZetSelPartPkgWrite,
                                                      "ZetSelPartPkg");
    Validate<ZetMeshPkgMeshPackage>(ZetMeshPkgTestRandom::Fill, ZetMeshPkgWrite, "ZetMeshPkg");
}

} // namespace
