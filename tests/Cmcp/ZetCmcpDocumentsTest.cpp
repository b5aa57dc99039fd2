// The CMCP document layer: result texts, the version rule, exact written text of
// the records whose writing has a rule of its own, parsing of bodies and contents,
// the array constructors and the qualified form.
#include <gtest/gtest.h>

#include <functional>

#include "Cmcp/ZetCmcpDocuments.h"
#include "ProtocolStack/ZetXmlOutputFixture.h"

namespace {

// Besides the known codes, the rows try numbers right next to them, such as 406, 409, 459 and 465,
// so a lookup by range instead of by exact code would fail. Zero, 201 and the largest 32-bit value
// cover the outside.
TEST(CmcpResults, EveryCodeHasItsTextAndOthersAreUnknown) {
    const struct {
        uint32_t code;
        const char *text;
    } cases[] = {
        {200, "OK"}, {400, "Misc. Client Error"}, {401, "Version not supported"}, {404, "Unknown dialog"},
        {405, "Dialog terminating"}, {407, "Invalid state"}, {408, "Interval too brief"},
        {460, "Unknown conference"}, {464, "Wrong source type"}, {470, "Unknown package"},
        {471, "Package syntax error"}, {472, "Unknown resource"}, {500, "Misc. server error"},
        {501, "Not implemented"}, {504, "No cryptographic support"}, {560, "Conference full"},
        {406, "Unknown error"}, {409, "Unknown error"}, {459, "Unknown error"}, {465, "Unknown error"},
        {0, "Unknown error"}, {201, "Unknown error"}, {0xFFFFFFFFu, "Unknown error"},
    };
    // The code is added to the message because the line number of a failure is the same for the
    // whole table.
    for (const auto &c : cases)
        EXPECT_STREQ(ZetCmcpResultGetText(c.code), c.text) << c.code;
}

// Kinds count from 1, and 0 as well as the number after the last kind must give the fallback text.
// "unparsed" is the last kind of both body unions, 12 for commands and 2 for replies, so inserting
// a kind before it changes these numbers.
TEST(CmcpKinds, KindNamesAreTheElementNamesAfterTheUnionName) {
    EXPECT_STREQ(ZetCmcpCommandBodyTypeToString(1), "ZETCMCPCOMMANDBODY_conferenceJoin");
    EXPECT_STREQ(ZetCmcpCommandBodyTypeToString(5), "ZETCMCPCOMMANDBODY_conferenceShowSelected");
    EXPECT_STREQ(ZetCmcpCommandBodyTypeToString(11), "ZETCMCPCOMMANDBODY_genericCommand");
    EXPECT_STREQ(ZetCmcpCommandBodyTypeToString(12), "ZETCMCPCOMMANDBODY_unparsed");
    EXPECT_STREQ(ZetCmcpCommandBodyTypeToString(0), "Unknown enum");
    EXPECT_STREQ(ZetCmcpCommandBodyTypeToString(13), "Unknown enum");
    // The stack names a command by the text after the 19-character union name.
    EXPECT_STREQ(ZetCmcpCommandBodyTypeToString(8) + 19, "subscribe");
    EXPECT_STREQ(ZetCmcpReplyBodyTypeToString(1), "ZETCMCPREPLYBODY_subscribeAck");
    EXPECT_STREQ(ZetCmcpReplyBodyTypeToString(2), "ZETCMCPREPLYBODY_unparsed");
    EXPECT_STREQ(ZetCmcpReplyBodyTypeToString(3), "Unknown enum");
    EXPECT_STREQ(ZetCmcpRepliesContentTypeToString(1), "ZETCMCPREPLIESCONTENT_reply");
    EXPECT_STREQ(ZetCmcpRepliesContentTypeToString(2), "ZETCMCPREPLIESCONTENT_versionMismatch");
    EXPECT_STREQ(ZetCmcpRepliesContentTypeToString(0), "Unknown enum");
}

// Adds builders on top of the fixture that supplies allocator, out and Text(). Tests that write
// several times compare the complete text after each write, so they rely on Text() giving just the
// latest output.
class CmcpDocuments : public ZetXmlOutputFixture {
  protected:
    // A command of dialog `local` with the given body; isFocus only when asked.
    void MakeCommand(ZetCmcpCommand *command, uint32_t local, const ZetCmcpCommandBody *body, int isFocus = -1) {
        ZetProtocolDialogId id;
        ZetProtocolDialogIdConstruct(&id, local, allocator);
        ZetProtocolHeaderInfo header;
        ZetProtocolHeaderInfoConstruct(&header, &id, allocator);
        // With the default of -1 the setter is not called, which leaves the flag absent. That is a
        // different state from false, which gets written as an attribute.
        if (isFocus >= 0)
            ZetProtocolHeaderInfoSetIsFocus(&header, ZetBool(isFocus));
        // A fatal assertion needs a function returning void, hence the command is filled through a
        // pointer. A failure here leaves only this helper; the calling test goes on.
        ASSERT_NE(ZetCmcpCommandConstruct(command, &header, body, allocator), nullptr);
        // The header and the id die here while the command lives on in the test, so the command
        // has to hold its own copies of both.
        ZetProtocolHeaderInfoDestruct(&header);
        ZetProtocolDialogIdDestruct(&id);
    }
    // A failed write is reported but doesn't stop the test; the comparison in the caller then
    // shows how far the text got.
    std::string Written(const ZetCmcpCommands *document, bool qualified = false, bool compact = true) {
        EXPECT_TRUE(ZetCmcpCommandsWrite(document, ZetBool(qualified), ZetBool(compact), &out));
        return Text();
    }
};

// Separates parsing from the version rule: documents of each listed version must parse, even "-5",
// and it is the check afterwards that refuses them. The comparison is by number, so "05" passes as
// 5. A null document is refused instead of being dereferenced.
TEST_F(CmcpDocuments, VersionFiveAloneIsAccepted) {
    EXPECT_EQ(ZetCmcpGetCommandsVersion(), 5u);
    EXPECT_EQ(ZetCmcpGetRepliesVersion(), 5u);
    EXPECT_FALSE(ZetCmcpCommandsCheckVersion(nullptr));
    EXPECT_FALSE(ZetCmcpRepliesCheckVersion(nullptr));
    for (const char *version : {"4", "5", "6", "05", "-5"}) {
        const std::string commands = std::string("<commands atomic=\"2\" version=\"") + version +
                                     "\"><from>sip:a@x</from><command><dialogId><local>1</local></dialogId>"
                                     "<cAcc/></command></commands>";
        // The mismatch record names version 4 in its own attribute throughout, which must not
        // influence the check; only the version on the root counts.
        const std::string replies = std::string("<replies version=\"") + version +
                                    "\"><from>sip:a@x</from><verMis id=\"v\" currentVersion=\"4\"/></replies>";
        // States the expectation once for both document types, so commands and replies are held to
        // the same rule.
        const bool five = std::string(version) == "5" || std::string(version) == "05";
        ZetCmcpCommands *c = ZetCmcpCommandsParseString(commands.c_str(), allocator);
        // Fatal, because the check that follows would otherwise run on a null document and report
        // a wrong version instead of the parse failure.
        ASSERT_NE(c, nullptr) << commands;
        EXPECT_EQ(bool(ZetCmcpCommandsCheckVersion(c)), five) << version;
        ZetCmcpCommandsFree(c);
        ZetCmcpReplies *r = ZetCmcpRepliesParseString(replies.c_str(), allocator);
        ASSERT_NE(r, nullptr) << replies;
        EXPECT_EQ(bool(ZetCmcpRepliesCheckVersion(r)), five) << version;
        ZetCmcpRepliesFree(r);
    }
}

// Each row builds one record, serializes it under a given element name and destructs it again. The
// functions capture nothing and get allocator and output as arguments, so the table can be set up
// apart from the fixture's members.
TEST_F(CmcpDocuments, RecordsAreWrittenWithTheirExactText) {
    const struct {
        const char *what;
        std::function<bool(ZetAllocator *, ZetString *)> write;
        const char *expected;
    } cases[] = {
        {"join compact",
         [](ZetAllocator *a, ZetString *o) {
             ZetCmcpConferenceJoin j;
             ZetCmcpConferenceJoinConstructCStr(&j, "sip:conf@x", a);
             // The outcome is kept in a variable because the record must be destructed before
             // returning.
             bool ok = ZetCmcpConferenceJoinSerialize(&j, "cJoin", nullptr, nullptr, ZET_TRUE, o);
             ZetCmcpConferenceJoinDestruct(&j);
             return ok;
         },
         "<cJoin><c>sip:conf@x</c></cJoin>"},
        {"join long",
         [](ZetAllocator *a, ZetString *o) {
             ZetCmcpConferenceJoin j;
             ZetCmcpConferenceJoinConstructCStr(&j, "sip:conf@x", a);
             // The same record as in the row above, but with the compact flag off: the child
             // becomes "conference" instead of "c". The name of the outer element is not
             // translated; it is whatever the caller passes.
             bool ok = ZetCmcpConferenceJoinSerialize(&j, "conferenceJoin", nullptr, nullptr, ZET_FALSE, o);
             ZetCmcpConferenceJoinDestruct(&j);
             return ok;
         },
         "<conferenceJoin><conference>sip:conf@x</conference></conferenceJoin>"},
        {"show with state 5 compact",
         [](ZetAllocator *a, ZetString *o) {
             ZetCmcpConferenceShow s;
             // State 5 is expected to have no name. The element is still written, with empty
             // content, and the serializer still reports success.
             ZetCmcpConferenceShowConstruct(&s, 7, 5, a);
             bool ok = ZetCmcpConferenceShowSerialize(&s, "cShow", nullptr, nullptr, ZET_TRUE, o);
             ZetCmcpConferenceShowDestruct(&s);
             return ok;
         },
         "<cShow><sid>7</sid><state></state></cShow>"},
        {"generation with state 7",
         [](ZetAllocator *a, ZetString *o) {
             ZetCmcpGeneration g;
             // The counterpart for an attribute: a state without a name leaves state="" in place
             // and does not drop the attribute.
             ZetCmcpGenerationConstruct(&g, 3, 7, a);
             bool ok = ZetCmcpGenerationSerialize(&g, "gen", nullptr, nullptr, ZET_TRUE, o);
             ZetCmcpGenerationDestruct(&g);
             return ok;
         },
         "<gen id=\"3\" state=\"\"></gen>"},
        {"dynamic video with policies",
         [](ZetAllocator *a, ZetString *o) {
             ZetCmcpDynamicVideo v;
             ZetCmcpDynamicVideoConstructDefault(&v, a);
             // Policies are written by their display names, spaces included, and in a fixed order
             // of attributes. A record without children gets a start and an end tag, not the short
             // empty form.
             ZetCmcpDynamicVideoSetPolicy(&v, ZetCmcpSelfViewPolicy_Show_Self_If_No_Other);
             ZetCmcpDynamicVideoSetDynamicViewPolicy(&v, ZetCmcpDynamicViewPolicy_Show_Even_If_Statically_Viewed);
             bool ok = ZetCmcpDynamicVideoSerialize(&v, "vid", nullptr, nullptr, ZET_TRUE, o);
             ZetCmcpDynamicVideoDestruct(&v);
             return ok;
         },
         "<vid policy=\"Show Self If No Other\" dynamicViewPolicy=\"Show Even If Statically Viewed\"></vid>"},
        {"subscribe compact",
         [](ZetAllocator *a, ZetString *o) {
             // Two resources show that a list becomes repeated elements in array order, with no
             // element around them.
             ZetString r[2];
             ZetStringConstructCStr(&r[0], "sip:r1@x", a);
             ZetStringConstructCStr(&r[1], "sip:r2@x", a);
             ZetCmcpSubscribe s;
             bool ok = ZetCmcpSubscribeConstructCStr(&s, r, 2, "participant", 60, a) != nullptr &&
                       ZetCmcpSubscribeSerialize(&s, "sub", nullptr, nullptr, ZET_TRUE, o);
             // The record and the strings it was built from are destructed separately, so the
             // constructor must have copied the array's strings.
             ZetCmcpSubscribeDestruct(&s);
             ZetStringDestruct(&r[0]);
             ZetStringDestruct(&r[1]);
             return ok;
         },
         "<sub><rsrc>sip:r1@x</rsrc><rsrc>sip:r2@x</rsrc><pkg>participant</pkg><dur>60</dur></sub>"},
        {"generic command escapes its content",
         [](ZetAllocator *a, ZetString *o) {
             ZetCmcpGenericCommand g;
             // The content holds both '<' and '&' to show that it is written as text: they come
             // out as "&lt;" and "&amp;" and can't be taken for markup.
             ZetCmcpGenericCommandConstructCStr(&g, "a<b & c", "CMCP", a);
             // The destination is set after construction, as it is not among the constructor's
             // arguments, and follows the protocol attribute in the output.
             ZetCmcpGenericCommandSetDestinationCStr(&g, "sip:d@x");
             bool ok = ZetCmcpGenericCommandSerialize(&g, "genc", nullptr, nullptr, ZET_TRUE, o);
             ZetCmcpGenericCommandDestruct(&g);
             return ok;
         },
         "<genc protocol=\"CMCP\" destination=\"sip:d@x\"><cnt>a&lt;b &amp; c</cnt></genc>"},
    };
    // The rows share one output, and a mismatch doesn't stop the loop, so a single run shows the
    // state of each record.
    for (const auto &c : cases) {
        EXPECT_TRUE(c.write(allocator, &out)) << c.what;
        EXPECT_EQ(Text(), c.expected) << c.what;
    }
}

// Absent and zero must stay distinguishable: a flag that was set to 0 is written as "0" or
// "false", one that was not set leaves no trace. The three rows cover unset, zero and non-zero,
// the last together with a body.
TEST_F(CmcpDocuments, CommandsWriteIsFocusAndAtomicOnlyWhenSet) {
    ZetCmcpCommandBody empty, accept;
    ZetCmcpCommandBodyConstructDefault(&empty, allocator);
    ZetCmcpCommandBodyConstructDefault(&accept, allocator);
    ZetCmcpConferenceAccept a;
    ZetCmcpConferenceAcceptConstructDefault(&a, allocator);
    ZetCmcpCommandBodySetConferenceAccept(&accept, &a);
    // The accept record is destructed right after being set, while the body is used until the end
    // of the test; the setter must therefore copy it.
    ZetCmcpConferenceAcceptDestruct(&a);
    const struct {
        int isFocus;
        int atomic; // -1: never set
        const ZetCmcpCommandBody *body;
        const char *expected;
    } cases[] = {
        {-1, -1, &empty,
         "<commands version=\"5\"><from>sip:a@x</from><command><dialogId><local>1</local></dialogId></command>"
         "</commands>"},
        {0, 0, &empty,
         "<commands atomic=\"0\" version=\"5\"><from>sip:a@x</from><command isFocus=\"false\"><dialogId><local>1"
         "</local></dialogId></command></commands>"},
        {1, 3, &accept,
         "<commands atomic=\"3\" version=\"5\"><from>sip:a@x</from><command isFocus=\"true\"><dialogId><local>1"
         "</local></dialogId><cAcc></cAcc></command></commands>"},
    };
    for (const auto &c : cases) {
        ZetCmcpCommand command;
        // The body is passed by pointer and used again by the next row, so building a command must
        // not take it over.
        MakeCommand(&command, 1, c.body, c.isFocus);
        ZetCmcpCommands document;
        ASSERT_NE(ZetCmcpCommandsConstructCStr(&document, "sip:a@x", &command, 1, 5, allocator), nullptr);
        // Zero is a real value here, hence the comparison with 0 and the -1 for "don't set".
        if (c.atomic >= 0)
            ZetCmcpCommandsSetAtomic(&document, uint32_t(c.atomic));
        EXPECT_EQ(Written(&document), c.expected);
        // Parsing gives back the same record, absent values still absent.
        ZetCmcpCommands *back = ZetCmcpCommandsParseString(c.expected, allocator);
        ASSERT_NE(back, nullptr);
        // Comparing the records catches what the text can't show, such as a parser that fills an
        // absent flag with false. In the third row the empty accept body has to survive the round
        // trip too.
        EXPECT_TRUE(ZetCmcpCommandsEqual(back, &document));
        ZetCmcpCommandsFree(back);
        ZetCmcpCommandsDestruct(&document);
        ZetCmcpCommandDestruct(&command);
    }
    ZetCmcpCommandBodyDestruct(&empty);
    ZetCmcpCommandBodyDestruct(&accept);
}

// An empty array is refused with a null result, whether the address is null or valid, because
// these documents need at least one entry.
TEST_F(CmcpDocuments, ArrayConstructorsRefuseEmptyArraysAndCopyInOrder) {
    ZetCmcpCommands document;
    EXPECT_EQ(ZetCmcpCommandsConstructCStr(&document, "sip:a@x", nullptr, 0, 5, allocator), nullptr);
    ZetString from;
    ZetStringConstructCStr(&from, "sip:a@x", allocator);
    EXPECT_EQ(ZetCmcpCommandsConstruct(&document, &from, nullptr, 0, 5, allocator), nullptr);
    // A refused constructor must have released what it had taken, so the one live block is that of
    // the string above. Nothing is destructed for the refused attempts, and the same document
    // variable is used again below.
    EXPECT_EQ(allocator.liveBlocks(), 1u) << "only the test's own string is held";

    ZetCmcpCommandBody body;
    ZetCmcpCommandBodyConstructDefault(&body, allocator);
    ZetCmcpConferenceReject reject;
    ZetCmcpConferenceRejectConstructDefault(&reject, allocator);
    ZetCmcpCommandBodySetConferenceReject(&body, &reject);
    ZetCmcpCommand commands[3];
    // The dialog numbers 10, 11 and 12 make the commands distinguishable, so the expected text
    // also proves their order.
    for (uint32_t i = 0; i < 3; ++i)
        MakeCommand(&commands[i], 10 + i, &body);
    ASSERT_NE(ZetCmcpCommandsConstruct(&document, &from, commands, 3, 5, allocator), nullptr);
    EXPECT_EQ(Written(&document),
              "<commands version=\"5\"><from>sip:a@x</from>"
              "<command><dialogId><local>10</local></dialogId><cRej></cRej></command>"
              "<command><dialogId><local>11</local></dialogId><cRej></cRej></command>"
              "<command><dialogId><local>12</local></dialogId><cRej></cRej></command></commands>");
    ZetCmcpCommandsDestruct(&document);

    ZetCmcpSubscribe subscribe;
    ZetCmcpUnsubscribe unsubscribe;
    // The address is valid this time and only the count is zero, so it is the count that must lead
    // to the refusal. Neither record is destructed after it.
    EXPECT_EQ(ZetCmcpSubscribeConstructCStr(&subscribe, &from, 0, "mesh", 60, allocator), nullptr);
    EXPECT_EQ(ZetCmcpUnsubscribeConstructCStr(&unsubscribe, &from, 0, "mesh", allocator), nullptr);
    // The address of a single string serves as an array of one. The variable from the refused
    // attempt above is built anew here, and now does need destructing.
    ASSERT_NE(ZetCmcpUnsubscribeConstructCStr(&unsubscribe, &from, 1, "mesh", allocator), nullptr);
    EXPECT_TRUE(ZetCmcpUnsubscribeSerialize(&unsubscribe, "cUnsub", nullptr, nullptr, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<cUnsub><rsrc>sip:a@x</rsrc><pkg>mesh</pkg></cUnsub>");
    ZetCmcpUnsubscribeDestruct(&unsubscribe);
    // The commands are still the test's own after the document made from them is gone, which again
    // requires the constructor to copy.
    for (ZetCmcpCommand &c : commands)
        ZetCmcpCommandDestruct(&c);
    ZetCmcpConferenceRejectDestruct(&reject);
    ZetCmcpCommandBodyDestruct(&body);
    ZetStringDestruct(&from);
}

// The qualified text is derived from the plain one instead of being spelled out, so a prefix or
// namespace declaration on an inner element shows up as a difference in either spelling.
TEST_F(CmcpDocuments, QualifiedAndUnqualifiedDifferOnlyOnTheRoot) {
    ZetCmcpCommands *document = ZetCmcpCommandsParseString(
        "<commands version=\"5\"><from>sip:a@x</from><command isFocus=\"true\"><dialogId><local>1</local>"
        "<remote>2</remote></dialogId><auth algorithm=\"md5\">k</auth><sub><rsrc>sip:c@x</rsrc><pkg>mesh</pkg>"
        "<dur>30</dur></sub></command></commands>",
        allocator);
    ASSERT_NE(document, nullptr);
    for (bool compact : {false, true}) {
        std::string plain = Written(document, false, compact);
        const std::string qualified = Written(document, true, compact);
        // The 9 characters replaced are "<commands", leaving the version attribute in place behind
        // the new declaration. The 11 replaced at the end are "</commands>".
        plain.replace(0, 9, "<ZetCmcp:commands xmlns:ZetCmcp=\"http://norvu.example/ns/ZetCmcp.xsd\"");
        plain.replace(plain.size() - 11, 11, "</ZetCmcp:commands>");
        EXPECT_EQ(qualified, plain);
    }
    // The input used short names such as "sub" and "dur", yet the long form comes out: the
    // spelling is chosen by the flag when writing and isn't remembered from parsing.
    EXPECT_EQ(Written(document, false, false),
              "<commands version=\"5\"><from>sip:a@x</from><command isFocus=\"true\"><dialogId><local>1</local>"
              "<remote>2</remote></dialogId><authinfo algorithm=\"md5\">k</authinfo><subscribe><resource>sip:c@x"
              "</resource><package>mesh</package><duration>30</duration></subscribe></command></commands>");
    ZetCmcpCommandsFree(document);
}

// Covers long and short element names, and separates two outcomes for unexpected input. An unknown
// body element is kept as kind 12, whereas a value outside an enumeration or a missing required
// attribute refuses the whole document.
TEST_F(CmcpDocuments, BodiesAndContentsParseToTheirKinds) {
    // The refused rows are the state "Auto", the policy "show self" in lower case, commands
    // without a version and a reply without a result. The flag selects the parser, since the kind
    // numbers of the two document types overlap.
    const struct {
        const char *text;
        bool commands;
        uint32_t kind; // 0: the document is refused
    } cases[] = {
        {"<commands version=\"5\"><from>f</from><command><dialogId><local>1</local></dialogId><conferenceJoin>"
         "<conference>c</conference></conferenceJoin></command></commands>", true, 1},
        {"<commands version=\"5\"><from>f</from><command><dialogId><local>1</local></dialogId><cShowSel><aud>"
         "<ct>2</ct><pl>loudestSpeaker</pl></aud></cShowSel></command></commands>", true, 5},
        {"<commands version=\"5\"><from>f</from><command><dialogId><local>1</local></dialogId><noti><rsrc>r"
         "</rsrc><pkg>mesh</pkg><evt>&lt;content status=\"full\"/&gt;</evt><et>dummyEtag</et></noti></command>"
         "</commands>", true, 10},
        {"<commands version=\"5\"><from>f</from><command><dialogId><local>1</local></dialogId><x:new "
         "xmlns:x=\"urn:x\">t</x:new></command></commands>", true, 12},
        {"<commands version=\"5\"><from>f</from><command><dialogId><local>1</local></dialogId><cShow><sid>1</sid>"
         "<state>Auto</state></cShow></command></commands>", true, 0},
        {"<commands version=\"5\"><from>f</from><command><dialogId><local>1</local></dialogId><cShowSel><vid "
         "policy=\"show self\"/></cShowSel></command></commands>", true, 0},
        {"<commands><from>f</from><command><dialogId><local>1</local></dialogId><cAcc/></command></commands>",
         true, 0},
        {"<replies version=\"5\"><from>f</from><reply result=\"200\"><dialogId><local>1</local></dialogId>"
         "</reply><reply result=\"404\"><dialogId><local>2</local></dialogId></reply></replies>", false, 1},
        {"<replies version=\"5\"><from>f</from><versionMismatch id=\"v\" currentVersion=\"4\"/></replies>",
         false, 2},
        {"<replies version=\"5\"><from>f</from><reply><dialogId><local>1</local></dialogId></reply></replies>",
         false, 0},
    };
    for (const auto &c : cases) {
        if (c.commands) {
            ZetCmcpCommands *d = ZetCmcpCommandsParseString(c.text, allocator);
            EXPECT_EQ(d != nullptr, c.kind != 0) << c.text;
            if (d != nullptr) {
                // Only the first command is looked at, which is enough as the rows hold one each.
                // The check depends on the document being there, so it is skipped for refused
                // rows.
                EXPECT_EQ(d->command.begin->body.kind, c.kind) << c.text;
            }
            // Also reached with a null pointer for the refused rows, so freeing null has to be
            // allowed.
            ZetCmcpCommandsFree(d);
        } else {
            ZetCmcpReplies *d = ZetCmcpRepliesParseString(c.text, allocator);
            EXPECT_EQ(d != nullptr, c.kind != 0) << c.text;
            if (d != nullptr) {
                // Several replies still make up one content of kind 1; the row with two of them
                // shows that the second doesn't change the kind.
                EXPECT_EQ(d->content.kind, c.kind) << c.text;
            }
            ZetCmcpRepliesFree(d);
        }
    }
    EXPECT_EQ(ZetCmcpCommandsParseString(nullptr, allocator), nullptr);
    // The length 10 counts the characters of "<replies/>" without a terminator. The null pointer
    // stands in the allocator's place, and the result must be null and not a crash.
    EXPECT_EQ(ZetCmcpRepliesParse("<replies/>", 10, nullptr), nullptr);
}

// An element the binder doesn't know must survive being read and written, with its attribute, text
// and child. It is written anew and not copied byte for byte, so "<y/>" comes back as "<y></y>".
TEST_F(CmcpDocuments, KeptBodiesAndReplyListsAreWrittenBack) {
    const char *commands = "<commands version=\"5\"><from>f</from><command><dialogId><local>1</local></dialogId>"
                           "<new a=\"1\">t<y/></new></command></commands>";
    ZetCmcpCommands *c = ZetCmcpCommandsParseString(commands, allocator);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Written(c), "<commands version=\"5\"><from>f</from><command><dialogId><local>1</local></dialogId>"
                          "<new a=\"1\">t<y></y></new></command></commands>");
    ZetCmcpCommandsFree(c);

    // Compact replies keep "reply", "errorInfo" and the reply's "duration"; the acknowledgement's is "dur".
    const char *replies = "<replies version=\"5\"><from>f</from><reply result=\"200\"><dialogId><local>1</local>"
                          "</dialogId><errorInfo>e</errorInfo><duration>5</duration><subscribeAck><duration>30"
                          "</duration></subscribeAck></reply><reply isFocus=\"false\" result=\"471\"><dialogId>"
                          "<local>2</local></dialogId><k></k></reply></replies>";
    // The input mixes spellings: the acknowledgement arrives under its long names and must leave
    // under the short ones.
    ZetCmcpReplies *r = ZetCmcpRepliesParseString(replies, allocator);
    ASSERT_NE(r, nullptr);
    // The list belongs to the document, so the pointer is valid only until the document is freed
    // below.
    ZetVector_ZetCmcpReply *list = ZetCmcpRepliesContentGetReply(&r->content);
    ASSERT_NE(list, nullptr);
    // The number of replies is checked first, and fatally, because the next lines index the array
    // directly.
    ASSERT_EQ(list->end - list->begin, 2);
    EXPECT_EQ(list->begin[0].body.kind, uint32_t(ZETCMCPREPLYBODY_subscribeAck));
    // The second reply's unknown element "k" is kept as the unparsed kind, beside a reply whose
    // body is known.
    EXPECT_EQ(list->begin[1].body.kind, uint32_t(ZETCMCPREPLYBODY_unparsed));
    // The getter for the kind that is not present must return null, not a view of the other
    // member.
    EXPECT_EQ(ZetCmcpRepliesContentGetVersionMismatch(&r->content), nullptr);
    EXPECT_TRUE(ZetCmcpRepliesWrite(r, ZET_FALSE, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<replies version=\"5\"><from>f</from><reply result=\"200\"><dialogId><local>1</local>"
                      "</dialogId><errorInfo>e</errorInfo><duration>5</duration><subAck><dur>30</dur></subAck>"
                      "</reply><reply isFocus=\"false\" result=\"471\"><dialogId><local>2</local></dialogId>"
                      "<k></k></reply></replies>");
    ZetCmcpRepliesFree(r);

    // A generic command's content with markup characters comes back as the same text.
    const char *generic = "<commands version=\"5\"><from>f</from><command><dialogId><local>1</local></dialogId>"
                          "<genc protocol=\"P\"><cnt>a&lt;b&gt;&amp;&quot;</cnt></genc></command></commands>";
    c = ZetCmcpCommandsParseString(generic, allocator);
    ASSERT_NE(c, nullptr);
    // The returned text lies inside the document, so it has to be compared before the document is
    // freed. The four references in the input must each be resolved exactly once, giving a<b>&".
    EXPECT_STREQ(ZetCmcpGenericCommandGetContentCStr(ZetCmcpCommandBodyGetGenericCommand(&c->command.begin->body)),
                 "a<b>&\"");
    ZetCmcpCommandsFree(c);
}

// A notify's event carries a whole package document: texts of many kilobytes, followed by
// further elements at the same depth (the binder hands a large text buffer back between them).
TEST_F(CmcpDocuments, LongEventTextsAreFollowedByTheirETag) {
    // The sizes count decoded characters. For 100 the loop adds 25 pieces, which are 250
    // characters in the document and 100 after decoding; for 60000 it is 150000 characters in the
    // document.
    for (size_t size : {100u, 4096u, 5000u, 60000u}) {
        // Adds the size to the message of a failure in this round, fatal ones included.
        SCOPED_TRACE(size);
        std::string event; // escaped markup, as a package travels: "<p/>" per four bytes
        for (size_t n = 0; n < size / 4; ++n)
            event += "&lt;p/&gt;";
        // Two notifies in a row put a second long text after the first one and its tag, so
        // left-over content from the earlier text would show in the later values.
        const std::string text = "<commands version=\"5\"><from>sip:b@x</from><command><dialogId><local>1</local>"
                                 "</dialogId><noti><rsrc>sip:c@x</rsrc><pkg>participant</pkg><evt>" +
                                 event + "</evt><et>tag1</et></noti></command><command><dialogId><local>1</local>"
                                         "</dialogId><noti><rsrc>sip:c@x</rsrc><pkg>mesh</pkg><evt>" +
                                 event + "</evt><et>tag2</et></noti></command></commands>";
        ZetCmcpCommands *document = ZetCmcpCommandsParseString(text.c_str(), allocator);
        ASSERT_NE(document, nullptr);
        // Fatal, so that the loop can't index past the commands that were really parsed.
        ASSERT_EQ(ZetVector_ZetCmcpCommandSize(&document->command), 2u);
        for (int i = 0; i < 2; ++i) {
            const ZetCmcpNotify *notify = ZetCmcpCommandBodyGetNotify(&document->command.begin[i].body);
            ASSERT_NE(notify, nullptr);
            // Dividing and multiplying by 4 gives the decoded length of the pieces added, for
            // instance 1250 * 4 = 5000. Comparing lengths reveals lost or doubled parts without
            // printing a huge text.
            EXPECT_EQ(ZetStringLength(&notify->event), size / 4 * 4);
            // Different tags tell the two notifies apart, so a tag taken from the wrong command is
            // noticed.
            EXPECT_STREQ(ZetStringCStr(&notify->eTag), i == 0 ? "tag1" : "tag2");
        }
        ZetCmcpCommandsFree(document);
    }
}

} // namespace
