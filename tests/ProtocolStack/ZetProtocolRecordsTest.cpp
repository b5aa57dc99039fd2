/*
 * Builds protocol records through constructors and setters, or parses them from text, and compares
 * the exact XML they write with the expected string. Presence bits kept next to the members decide
 * what is written, and a flag of the serialize calls chooses between short and long element names.
 * The allocator, the output string and Text() come from the shared fixture; each Text() result
 * holds just what was written since the one before. Header records are also checked with xmllint
 * against a schema and parsed back. Records made by a parser are released with a destroy call,
 * those constructed in place with their destruct call.
 */
#include <gtest/gtest.h>

#include "ZetProtocol.h"
#include "ZetProtocolTestRandom.h"
#include "ProtocolStack/ZetXmlOutputFixture.h"
#include "support/ZetToolRun.h"

namespace {

using ProtocolRecords = ZetXmlOutputFixture;

TEST_F(ProtocolRecords, HeaderInfoWritesWhatIsPresentInEitherForm) {
    ZetProtocolDialogId dialog;
    ZetProtocolDialogIdConstruct(&dialog, 7, allocator);
    ZetProtocolHeaderInfo header;
    ASSERT_NE(ZetProtocolHeaderInfoConstruct(&header, &dialog, allocator), nullptr);
    EXPECT_EQ(ZetProtocolHeaderInfoGetAuth(&header), nullptr);
    EXPECT_EQ(ZetProtocolHeaderInfoGetIsFocus(&header), nullptr);
    // The first flag adds the namespace prefix and its declaration to the root element, the second
    // selects short names such as auth for authinfo.
    ASSERT_TRUE(ZetProtocolSerialize(&header, ZET_FALSE, ZET_FALSE, &out));
    EXPECT_EQ(Text(), "<headerInfo><dialogId><local>7</local></dialogId></headerInfo>");

    // Changes the header's own dialog id; the separate dialog variable was just the constructor's
    // input.
    ZetProtocolDialogIdSetRemote(&header.dialogId, 9);
    ZetProtocolAuthenticationInfo auth;
    ZetProtocolAuthenticationInfoConstructDefault(&auth, allocator);
    // The value contains both angle brackets to show the escaping: '<' is written as an entity,
    // while '>' stays as it is.
    ZetProtocolAuthenticationInfoSetValueCStr(&auth, "se<cr>et");
    ZetProtocolAuthenticationInfoSetAlgorithmCStr(&auth, "md5");
    ZetProtocolHeaderInfoSetAuth(&header, &auth);
    ZetProtocolHeaderInfoSetIsFocus(&header, ZET_TRUE);
    // Elements and attributes have separate presence words, so auth and isFocus can both use bit
    // 0.
    EXPECT_EQ(header.presence, 0x1u);
    EXPECT_EQ(header.attributePresence, 0x1u);
    ASSERT_TRUE(ZetProtocolSerialize(&header, ZET_TRUE, ZET_TRUE, &out));
    const std::string compact = Text();
    EXPECT_EQ(compact, "<ZetProtocol:headerInfo xmlns:ZetProtocol=\"http://norvu.example/ns/ZetProtocol.xsd\" "
                       "isFocus=\"true\"><dialogId><local>7</local><remote>9</remote></dialogId>"
                       "<auth algorithm=\"md5\">se&lt;cr>et</auth></ZetProtocol:headerInfo>");
    ASSERT_TRUE(ZetProtocolSerialize(&header, ZET_FALSE, ZET_FALSE, &out));
    const std::string longForm = Text();
    EXPECT_EQ(longForm, "<headerInfo isFocus=\"true\"><dialogId><local>7</local><remote>9</remote></dialogId>"
                        "<authinfo algorithm=\"md5\">se&lt;cr>et</authinfo></headerInfo>");
    ASSERT_TRUE(ZetProtocolSerialize(&header, ZET_TRUE, ZET_FALSE, &out));
    const std::string qualifiedLong = Text();
    auto lint = ZetRunToolOnDocuments({qualifiedLong}, "xmllint --noout --schema " ZET_SCHEMA_DIR "/ZetProtocol.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
    // The short names have a schema of their own, so each form is checked against the one that
    // declares its names.
    lint = ZetRunToolOnDocuments({compact}, "xmllint --noout --schema " ZET_GENERATED_DIR "/ZetProtocolCompact.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
    // Every form reads back to the same members and presence bits.
    for (const std::string &text : {compact, longForm, qualifiedLong}) {
        ZetProtocolHeaderInfo *back = ZetProtocolParseCStr(text.c_str(), allocator);
        ASSERT_NE(back, nullptr) << text;
        EXPECT_TRUE(ZetProtocolHeaderInfoEqual(back, &header));
        EXPECT_STREQ(ZetProtocolAuthenticationInfoGetValueCStr(ZetProtocolHeaderInfoGetAuth(back)), "se<cr>et");
        ZetProtocolDestroy(back);
    }
    ZetProtocolAuthenticationInfoDestruct(&auth);
    ZetProtocolHeaderInfoDestruct(&header);
    ZetProtocolDialogIdDestruct(&dialog);
}

TEST_F(ProtocolRecords, UndeclaredContentIsKeptAndWrittenBack) {
    const char *text = "<headerInfo><dialogId><local>1</local></dialogId>"
                       "<auth algorithm=\"a\" salt=\"x&amp;y\">v</auth></headerInfo>";
    ZetProtocolHeaderInfo *h = ZetProtocolParseCStr(text, allocator);
    ASSERT_NE(h, nullptr);
    ZetProtocolAuthenticationInfo *auth = ZetProtocolHeaderInfoGetAuth(h);
    ASSERT_NE(auth, nullptr);
    // The value of the undeclared salt attribute is kept unescaped, but its name is not: it is
    // escaped again on output and appears as unparsedAttr.
    EXPECT_STREQ(ZetProtocolAuthenticationInfoGetUnparsedAttrCStr(auth), "x&y");
    ASSERT_TRUE(ZetProtocolAuthenticationInfoSerialize(auth, "auth", nullptr, nullptr, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<auth algorithm=\"a\" unparsedAttr=\"x&amp;y\">v</auth>");
    ZetProtocolDestroy(h);

    const ZetXsdSchema *mismatch = &ZetProtocolTestRandom::kZetProtocolVersionMismatchSchema;
    auto *vm = static_cast<ZetProtocolVersionMismatch *>(ZetXsdParserParseCStr(
        "<ZetProtocolVersionMismatch id=\"cmcp\" currentVersion=\"016\"><later a=\"1\">x<y/></later>"
        "</ZetProtocolVersionMismatch>",
        mismatch, allocator));
    ASSERT_NE(vm, nullptr);
    // The number is stored as a value, not as text, so the leading zero of "016" is gone when it
    // is written again.
    EXPECT_EQ(vm->currentVersion, 16u);
    ASSERT_TRUE(ZetProtocolVersionMismatchSerialize(vm, "versionMismatch", nullptr, nullptr, ZET_FALSE, &out));
    // The undeclared element survives with its attribute, text and child, though the empty y comes
    // back with separate start and end tags.
    EXPECT_EQ(Text(), "<versionMismatch id=\"cmcp\" currentVersion=\"16\"><later a=\"1\">x<y></y></later></versionMismatch>");
    ZetXsdGen::Destroy<ZetProtocolVersionMismatch>(vm, allocator);
    // Both attributes are required: each text lacks one of them, and the parse then yields null
    // instead of a partly filled record.
    for (const char *missing : {"<ZetProtocolVersionMismatch id=\"x\"/>", "<ZetProtocolVersionMismatch currentVersion=\"5\"/>"})
        EXPECT_EQ(ZetXsdParserParseCStr(missing, mismatch, allocator), nullptr) << missing;
}

TEST_F(ProtocolRecords, ShowParametersWriteExactlyTheMembersSet) {
    ZetProtocolShowParameters show;
    ZetProtocolShowParametersConstructDefault(&show, allocator);
    ASSERT_TRUE(ZetProtocolShowParametersSerialize(&show, "show", nullptr, nullptr, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<show></show>");
    ZetProtocolResolution size;
    ZetProtocolResolutionConstruct(&size, 1280, -720, allocator);
    ZetProtocolShowParametersSetMinWindowSize(&show, &size);
    // The setters are called in a different order from the expected output, which shows that the
    // record fixes the element order.
    ZetProtocolShowParametersSetFramesPerSec(&show, 30);
    ZetProtocolShowParametersSetWindowSize(&show, &size);
    // Zero is written like any other value, because the presence bit set here decides.
    ZetProtocolShowParametersSetTemporalSpatialTradeoff(&show, 0);
    // These bits are not those of ZetShowParams, where framesPerSec is 0x004 and the same four
    // members would give 0x226 instead of 0x223. A converter has to map them one by one.
    EXPECT_EQ(show.presence, 0x1u | 0x2u | 0x20u | 0x200u);
    EXPECT_EQ(ZetProtocolShowParametersGetPixelRate(&show), nullptr);
    ASSERT_TRUE(ZetProtocolShowParametersSerialize(&show, "show", nullptr, nullptr, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<show><ws><w>1280</w><h>-720</h></ws><fps>30</fps><mws><w>1280</w><h>-720</h></mws>"
                      "<tsto>0</tsto></show>");
    ASSERT_TRUE(ZetProtocolShowParametersSerialize(&show, "show", nullptr, nullptr, ZET_FALSE, &out));
    EXPECT_EQ(Text(), "<show><windowSize><width>1280</width><height>-720</height></windowSize>"
                      "<framesPerSec>30</framesPerSec><minWindowSize><width>1280</width><height>-720</height>"
                      "</minWindowSize><temporalSpatialTradeoff>0</temporalSpatialTradeoff></show>");
    ZetProtocolShowParametersDestruct(&show);
    ZetProtocolResolutionDestruct(&size);
}

TEST_F(ProtocolRecords, CopiesAreDeepAndAssignKeepsPresence) {
    ZetProtocolSource source;
    ZetString type;
    ZetStringConstructCStr(&type, "video", allocator);
    ASSERT_NE(ZetProtocolSourceConstruct(&source, 3, &type, ZET_TRUE, allocator), nullptr);
    ZetProtocolSourceSetLabelCStr(&source, "sip:cam@example.org");
    ZetVector_ZetProtocolSource list;
    ZetVector_ZetProtocolSourceConstructDefault(&list, allocator);
    ASSERT_TRUE(ZetVector_ZetProtocolSourcePushBack(&list, &source));
    // Changing the source after the push must not reach the list's element, which owns its own
    // label.
    ZetProtocolSourceSetLabelCStr(&source, "changed");
    EXPECT_STREQ(ZetProtocolSourceGetLabelCStr(ZetVector_ZetProtocolSourceAt(&list, 0)), "sip:cam@example.org");
    ASSERT_TRUE(ZetVector_ZetProtocolSourceSerialize(&list, "source", nullptr, nullptr, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<source><id>3</id><type>video</type><lbl>sip:cam@example.org</lbl><en>true</en></source>");
    ZetProtocolSource other;
    ZetProtocolSourceConstructDefault(&other, allocator);
    // The target has a name and the source has none, so the assignment must also clear a member,
    // not just copy those present.
    ZetProtocolSourceSetNameCStr(&other, "n");
    ASSERT_NE(ZetProtocolSourceAssign(&other, &source), nullptr);
    EXPECT_TRUE(ZetProtocolSourceEqual(&other, &source));
    EXPECT_EQ(ZetProtocolSourceGetName(&other), nullptr);
    ZetProtocolSourceDestruct(&other);
    ZetVector_ZetProtocolSourceDestruct(&list);
    ZetProtocolSourceDestruct(&source);
    ZetStringDestruct(&type);
}

} // namespace
