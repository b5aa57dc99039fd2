// The SCIP document layer: exact texts of the two reference documents, the version
// rule, what a reader keeps and refuses, names in both forms, result texts, the
// per-kind body operations and the module counts.
#include <gtest/gtest.h>

#include <functional>

#include "ProtocolStack/ZetXmlOutputFixture.h"
#include "Signaling/Scip/ZetScipDocuments.h"

namespace {

// Compact form of a command that ends dialog 5/7 with reason 3. Only the body has short names
// (sTerm, rsn); commands, from and dialogId are spelled the same in both forms.
const char kTerminateCompact[] =
    "<commands version=\"1\"><from>F</from><command><dialogId><local>5</local><remote>7</remote></dialogId>"
    "<sTerm><rsn>3</rsn></sTerm></command></commands>";
// The same document in the long form: sTerm becomes sessionTerminate and rsn becomes reason, while
// the header stays byte for byte equal to the compact text.
const char kTerminateLong[] =
    "<commands version=\"1\"><from>F</from><command><dialogId><local>5</local><remote>7</remote></dialogId>"
    "<sessionTerminate><reason>3</reason></sessionTerminate></command></commands>";
// Compact text of a reply with result 200 whose body is a subscribe acknowledgement lasting 3600.
// The tests both compare written output with it and feed it to the reader.
const char kSubscribeAck[] =
    "<replies version=\"1\"><from>F</from><reply result=\"200\"><dialogId><local>5</local><remote>7</remote>"
    "</dialogId><subAck><dur>3600</dur></subAck></reply></replies>";

// "<commands version="1"><from>f</from><command><dialogId>...</dialogId>BODY</command></commands>"
std::string CommandsWith(const std::string &body, const std::string &attributes = " version=\"1\"") {
    // The attributes are glued straight onto "<commands", so a caller must pass them with a
    // leading space, or an empty string to have none. The dialog has a local id and no remote one,
    // which is enough for the reader.
    return "<commands" + attributes + "><from>f</from><command><dialogId><local>1</local></dialogId>" + body +
           "</command></commands>";
}

// Fixture that keeps the SCIP module up for the length of one test. The base fixture provides the
// allocator, the output string `out` and Text(), so it is set up first and torn down last.
class ScipDocuments : public ZetXmlOutputFixture {
  protected:
    // An assertion that fails here keeps the test body from running, so no test works on a module
    // that did not come up.
    void SetUp() override {
        ZetXmlOutputFixture::SetUp();
        ASSERT_TRUE(ZetScipInitialize());
    }
    // Reverse order of SetUp: the module goes down while the base fixture's allocator and output
    // string still exist.
    void TearDown() override {
        ZetScipUninitialize();
        ZetXmlOutputFixture::TearDown();
    }
    // A negative `remote` means the id has no remote part: (5, 7) is written as local 5 and remote
    // 7, while (1) alone gives just local 1. The caller destructs the id.
    void DialogId(ZetProtocolDialogId *id, uint32_t local, int remote = -1) {
        ZetProtocolDialogIdConstruct(id, local, allocator);
        if (remote >= 0)
            ZetProtocolDialogIdSetRemote(id, uint32_t(remote));
    }
    // Writes into the shared `out` and returns its text. Two calls in a row are each compared with
    // one whole document, so nothing of an earlier call may remain in `out`. EXPECT is used
    // because gtest's ASSERT macros work only in functions returning void.
    std::string Written(const ZetScipCommands *document, bool qualified = false, bool compact = true) {
        EXPECT_TRUE(ZetScipCommandsWrite(document, ZetBool(qualified), ZetBool(compact), &out));
        return Text();
    }
    // Overload for replies, with the same defaults: unqualified and compact.
    std::string Written(const ZetScipReplies *document, bool qualified = false, bool compact = true) {
        EXPECT_TRUE(ZetScipRepliesWrite(document, ZetBool(qualified), ZetBool(compact), &out));
        return Text();
    }
    // Parsing and writing back compactly give the same text.
    void ExpectCommandsReadBack(const std::string &text) {
        ZetScipCommands *d = ZetScipCommandsParseString(text.c_str(), allocator);
        ASSERT_NE(d, nullptr) << text;
        EXPECT_EQ(Written(d), text);
        ZetScipCommandsFree(d);
    }
};

// Builds both reference documents from the inside out (body, then command or reply, then
// document), compares the written text, and parses the text again to compare by value. This covers
// the writer and the reader against the same constants, so an error made equally in both would
// still show.
TEST_F(ScipDocuments, TerminateAndSubscribeAckDocumentsHaveTheirExactText) {
    ZetProtocolDialogId id;
    // One id serves the command and, further down, the reply, which is why both reference texts
    // show local 5 and remote 7.
    DialogId(&id, 5, 7);
    ZetScipSessionTerminate terminate;
    ZetScipSessionTerminateConstructDefault(&terminate, allocator);
    // The 3 ends up in <rsn> in the compact text and in <reason> in the long one.
    ZetScipSessionTerminateSetReason(&terminate, 3);
    ZetScipCommandBody body;
    // The body takes its kind from the constructor used. The terminate record remains the test's
    // own and is destructed separately at the end.
    ASSERT_NE(ZetScipCommandBodyConstructSessionTerminate(&body, &terminate, allocator), nullptr);
    ZetScipCommand command;
    ASSERT_NE(ZetScipCommandConstruct(&command, &id, &body, allocator), nullptr);
    ZetScipCommands commands;
    // The commands are passed as an array with a count, here a single one. The version comes from
    // the module and not from a literal, and the expected text then pins it to 1.
    ASSERT_NE(ZetScipCommandsConstructCStr(&commands, "F", &command, 1, int32_t(ZetScipGetCommandsVersion()),
                                           allocator),
              nullptr);
    EXPECT_EQ(Written(&commands), kTerminateCompact);
    EXPECT_EQ(Written(&commands, false, false), kTerminateLong);
    // The parser is not told which form it gets. Both texts must give a document equal to the one
    // built by hand, so the choice of names leaves no trace in the parsed value.
    for (const char *text : {kTerminateCompact, kTerminateLong}) {
        ZetScipCommands *back = ZetScipCommandsParseString(text, allocator);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(ZetScipCommandsEqual(back, &commands));
        EXPECT_TRUE(ZetScipCommandsCheckVersion(back));
        ZetScipCommandsFree(back);
    }

    ZetScipSubscribeAck ack;
    ZetScipSubscribeAckConstruct(&ack, 3600, allocator);
    ZetScipReplyBody replyBody;
    ASSERT_NE(ZetScipReplyBodyConstructSubscribeAck(&replyBody, &ack, allocator), nullptr);
    ZetScipReply reply;
    // A reply is constructed with an id and a result only; its body is optional and is set in a
    // second step.
    ASSERT_NE(ZetScipReplyConstruct(&reply, &id, 200, allocator), nullptr);
    ASSERT_NE(ZetScipReplySetBody(&reply, &replyBody), nullptr);
    // Unlike commands, which are passed as array and count, replies travel in a vector inside a
    // content object, because the content may be a version mismatch instead.
    ZetVector_ZetScipReply list;
    ZetVector_ZetScipReplyConstructDefault(&list, allocator);
    ASSERT_TRUE(ZetVector_ZetScipReplyPushBack(&list, &reply));
    ZetScipRepliesContent content;
    ASSERT_NE(ZetScipRepliesContentConstructReply(&content, &list, allocator), nullptr);
    ZetScipReplies replies;
    ASSERT_NE(ZetScipRepliesConstructCStr(&replies, "F", &content, int32_t(ZetScipGetRepliesVersion()), allocator),
              nullptr);
    EXPECT_EQ(Written(&replies), kSubscribeAck);
    // The reading direction: the constant text must give a document equal to the one assembled
    // above.
    ZetScipReplies *back = ZetScipRepliesParseString(kSubscribeAck, allocator);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(ZetScipRepliesEqual(back, &replies));
    ZetScipRepliesFree(back);

    // Containers and the parts they were built from are destructed one by one, in reverse order of
    // construction.
    ZetScipRepliesDestruct(&replies);
    ZetScipRepliesContentDestruct(&content);
    ZetVector_ZetScipReplyDestruct(&list);
    ZetScipReplyDestruct(&reply);
    ZetScipReplyBodyDestruct(&replyBody);
    ZetScipSubscribeAckDestruct(&ack);
    ZetScipCommandsDestruct(&commands);
    ZetScipCommandDestruct(&command);
    ZetScipCommandBodyDestruct(&body);
    ZetScipSessionTerminateDestruct(&terminate);
    ZetProtocolDialogIdDestruct(&id);
}

// Qualified output changes only the root element: its two tags get the prefix and the start tag
// declares the namespace. The child elements stay without a prefix.
TEST_F(ScipDocuments, QualifiedDocumentsBearThePrefixOnTheRootAlone) {
    ZetScipCommands *d = ZetScipCommandsParseString(kTerminateCompact, allocator);
    ASSERT_NE(d, nullptr);
    std::string expected = kTerminateCompact;
    // 9 is the length of "<commands". The version attribute behind it stays in place, so the
    // namespace declaration must be written before it.
    expected.replace(0, 9, "<ZetScip:commands xmlns:ZetScip=\"http://norvu.example/ns/ZetScip.xsd\"");
    // 11 is the length of "</commands>". It is counted back from the end because the first
    // replacement has already made the string longer.
    expected.replace(expected.size() - 11, 11, "</ZetScip:commands>");
    EXPECT_EQ(Written(d, true), expected);
    ZetScipCommandsFree(d);
    ZetScipReplies *r = ZetScipRepliesParseString(kSubscribeAck, allocator);
    ASSERT_NE(r, nullptr);
    const std::string head = "<ZetScip:replies xmlns:ZetScip=\"http://norvu.example/ns/ZetScip.xsd\" version=\"1\">";
    // For replies just the root's start tag is compared; the order is again namespace first, then
    // version.
    EXPECT_EQ(Written(r, true).substr(0, head.size()), head);
    ZetScipRepliesFree(r);
}

// Parsing and checking the version are separate steps: a document of another version still parses,
// and only the check turns it down. A caller that skips the check would go on with a foreign
// version.
TEST_F(ScipDocuments, VersionOneAloneIsAccepted) {
    EXPECT_EQ(ZetScipGetCommandsVersion(), 1u);
    EXPECT_EQ(ZetScipGetRepliesVersion(), 1u);
    // No document counts as a version that is not accepted, so a failed parse can be handed on to
    // the check.
    EXPECT_FALSE(ZetScipCommandsCheckVersion(nullptr));
    EXPECT_FALSE(ZetScipRepliesCheckVersion(nullptr));
    // The attribute is compared as a number and not as text: "01" and "+1" both equal 1 and pass.
    // "-1" is still read without failing the parse, but is refused by the check.
    const struct {
        const char *version;
        bool accepted;
    } cases[] = {{"1", true}, {"01", true}, {"+1", true}, {"2", false}, {"0", false}, {"-1", false}};
    for (const auto &c : cases) {
        // An empty accept body keeps the document minimal, so the version is the only thing that
        // varies between the rounds.
        ZetScipCommands *d =
            ZetScipCommandsParseString(CommandsWith("<sAcc/>", std::string(" version=\"") + c.version + "\"").c_str(),
                                       allocator);
        ASSERT_NE(d, nullptr) << c.version;
        EXPECT_EQ(bool(ZetScipCommandsCheckVersion(d)), c.accepted) << c.version;
        ZetScipCommandsFree(d);
        // currentVersion is 2 in each round, yet the result follows the root's version attribute
        // alone. The number inside the mismatch record plays no part in the check.
        const std::string replies = std::string("<replies version=\"") + c.version +
                                    "\"><from>f</from><verMis id=\"v\" currentVersion=\"2\"/></replies>";
        ZetScipReplies *r = ZetScipRepliesParseString(replies.c_str(), allocator);
        ASSERT_NE(r, nullptr) << c.version;
        EXPECT_EQ(bool(ZetScipRepliesCheckVersion(r)), c.accepted) << c.version;
        ZetScipRepliesFree(r);
    }
}

// The atomic attribute is an optional number, not a flag. The getter returns a pointer so that
// absent (null) differs from a present 0, and the writer leaves the attribute out only when it is
// absent.
TEST_F(ScipDocuments, AtomicIsAPlainNumberWrittenOnlyWhenPresent) {
    // The writer has a fixed order, atomic before version, whatever order was read. "010" is read
    // as decimal and comes back as 10, not 8. Of the two unknown attributes x and y only the last
    // value survives, written under the name unparsedAttr with its ampersand escaped again.
    const struct {
        const char *attributes;
        int atomic; // -1: absent
        const char *written;
    } cases[] = {
        {" version=\"1\"", -1, " version=\"1\""},
        {" atomic=\"0\" version=\"1\"", 0, " atomic=\"0\" version=\"1\""},
        {" version=\"1\" atomic=\"7\"", 7, " atomic=\"7\" version=\"1\""},
        {" atomic=\"010\" version=\"1\"", 10, " atomic=\"10\" version=\"1\""},
        {" x=\"1\" atomic=\"2\" y=\"a&amp;b\" version=\"1\"", 2, " atomic=\"2\" version=\"1\" unparsedAttr=\"a&amp;b\""},
    };
    for (const auto &c : cases) {
        ZetScipCommands *d = ZetScipCommandsParseString(CommandsWith("<sAcc/>", c.attributes).c_str(), allocator);
        ASSERT_NE(d, nullptr) << c.attributes;
        const uint32_t *atomic = ZetScipCommandsGetAtomic(d);
        // Maps a null pointer to -1 so that one int column can stand for both absent and present
        // values.
        EXPECT_EQ(atomic == nullptr ? -1 : int(*atomic), c.atomic) << c.attributes;
        // The empty <sAcc/> comes back as a start and an end tag, as the writer has no short form
        // for empty elements.
        EXPECT_EQ(Written(d), CommandsWith("<sAcc></sAcc>", c.written));
        ZetScipCommandsFree(d);
    }
}

// What the reader keeps from a command, shown by the compact text it writes back.
TEST_F(ScipDocuments, CommandsReadBackToTheirCompactText) {
    // The columns differ where reading normalises. Long names become short ones, "016" becomes 16,
    // "TRUE" becomes true, but "1" is not taken as true and gives false. Of several unknown
    // attributes the last value is kept. Short names depend on the record: the endpoint is epId in
    // sInit, sAns and sAcc but stays endpointId in sub and cUnsub.
    const struct {
        const char *read;
        const char *written;
    } cases[] = {
        // Kind 0: a command without a body writes only its header.
        {"", ""},
        {"<auth algorithm=\"md5\">k</auth>", "<auth algorithm=\"md5\">k</auth>"},
        // Kind 13: an element of no other kind, kept whole.
        {"<x:new xmlns:x=\"urn:x\" a=\"1\">t<y>u</y></x:new>", "<x:new a=\"1\">t<y>u</y></x:new>"},
        {"<sessionInitiate><displayText>d</displayText><conferenceList>sip:c@x</conferenceList><capabilities/>"
         "<identity><name>n</name><version>v</version></identity><expires>60</expires><focusFlag>TRUE</focusFlag>"
         "<to>sip:t@x</to><endpointId>e</endpointId></sessionInitiate>",
         "<sInit><dt>d</dt><conf>sip:c@x</conf><caps></caps><id><n>n</n><v>v</v></id><exp>60</exp><ff>true</ff>"
         "<to>sip:t@x</to><epId>e</epId></sInit>"},
        {"<sInit><dt></dt><ff>1</ff></sInit>", "<sInit><dt></dt><ff>false</ff></sInit>"},
        {"<sessionAnswer><displayText>d</displayText><endpointId>e</endpointId></sessionAnswer>",
         "<sAns><dt>d</dt><epId>e</epId></sAns>"},
        {"<sessionAccept><endpointId>e</endpointId></sessionAccept>", "<sAcc><epId>e</epId></sAcc>"},
        {"<sessionReject a=\"1\" b=\"2\"/>", "<sRej unparsedAttr=\"2\"></sRej>"},
        {"<sessionUpdate><capabilities><bandwidth>9</bandwidth></capabilities></sessionUpdate>",
         "<sUpd><caps><bw>9</bw></caps></sUpd>"},
        {"<info id=\"i\"><content>a&lt;b</content></info>", "<info id=\"i\"><ct>a&lt;b</ct></info>"},
        {"<subscribe suppressIfMatch=\"e\"><resource>sip:r@x</resource><resource>sip:s@x</resource><package>p"
         "</package><duration>016</duration><endpointId>e</endpointId></subscribe>",
         "<sub suppressIfMatch=\"e\"><rsrc>sip:r@x</rsrc><rsrc>sip:s@x</rsrc><pkg>p</pkg><dur>16</dur>"
         "<endpointId>e</endpointId></sub>"},
        {"<unsubscribe><resource>sip:r@x</resource><package>p</package><endpointId>e</endpointId></unsubscribe>",
         "<cUnsub><rsrc>sip:r@x</rsrc><pkg>p</pkg><endpointId>e</endpointId></cUnsub>"},
        {"<notify><resource>sip:r@x</resource><package>p</package><event>&lt;content/&gt;</event><eTag>t</eTag>"
         "</notify>",
         "<noti><rsrc>sip:r@x</rsrc><pkg>p</pkg><evt>&lt;content/></evt><et>t</et></noti>"},
        {"<publish><ifMatch>m</ifMatch><expire>5</expire><presence entity=\"sip:p@x\"><tuple id=\"t\"><status>"
         "<basic>open</basic></status></tuple></presence></publish>",
         "<pub><ifMatch>m</ifMatch><expire>5</expire><presence entity=\"sip:p@x\"><tuple id=\"t\"><status><basic>"
         "open</basic></status></tuple></presence></pub>"},
        {"<genericCommand protocol=\"CMCP\"><content>&lt;commands/&gt;</content></genericCommand>",
         "<genCmd protocol=\"CMCP\"><cnt>&lt;commands/></cnt></genCmd>"},
    };
    for (const auto &c : cases) {
        ZetScipCommands *d = ZetScipCommandsParseString(CommandsWith(c.read).c_str(), allocator);
        ASSERT_NE(d, nullptr) << c.read;
        // Comparing the whole document also shows that the header survives. In text content "<" is
        // escaped and ">" is not, so "&lt;content/&gt;" is written as "&lt;content/>". An element
        // of unknown kind keeps its prefix and attributes but loses its namespace declaration.
        EXPECT_EQ(Written(d), CommandsWith(c.written)) << c.read;
        ZetScipCommandsFree(d);
    }
}

// A missing required part makes the whole parse fail with null; the caller never gets a
// half-filled document.
TEST_F(ScipDocuments, DocumentsMissingWhatTheyNeedAreRefused) {
    // Each text lacks one thing. In order: the command, the version, from, the dialog id, the
    // resource of sub, its duration, the eTag of noti, the duration of subAck, the protocol of
    // genCmd, the id of info, the closing tags, and the version of replies.
    const char *refused[] = {
        "<commands version=\"1\"><from>f</from></commands>",
        "<commands><from>f</from><command><dialogId><local>1</local></dialogId></command></commands>",
        "<commands version=\"1\"><command><dialogId><local>1</local></dialogId></command></commands>",
        "<commands version=\"1\"><from>f</from><command></command></commands>",
        "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId><sub><pkg>p</pkg>"
        "<dur>1</dur></sub></command></commands>",
        "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId><sub><rsrc>r</rsrc>"
        "<pkg>p</pkg></sub></command></commands>",
        "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId><noti><rsrc>r</rsrc>"
        "<pkg>p</pkg><evt>e</evt></noti></command></commands>",
        "<replies version=\"1\"><from>f</from><reply result=\"200\"><dialogId><local>1</local></dialogId>"
        "<subAck/></reply></replies>",
        "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId><genCmd><cnt>c</cnt>"
        "</genCmd></command></commands>",
        "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId><info><ct>c</ct>"
        "</info></command></commands>",
        "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId><sAcc></command>",
        "<replies><from>f</from><verMis id=\"v\" currentVersion=\"2\"/></replies>",
    };
    for (const char *text : refused) {
        // The first nine characters choose the parser, so a new entry must start with "<commands"
        // or it is given to the replies parser, which would refuse it for its root and hide the
        // reason under test.
        if (strncmp(text, "<commands", 9) == 0) {
            EXPECT_EQ(ZetScipCommandsParseString(text, allocator), nullptr) << text;
        } else {
            EXPECT_EQ(ZetScipRepliesParseString(text, allocator), nullptr) << text;
        }
    }
    EXPECT_EQ(ZetScipCommandsParseString(nullptr, allocator), nullptr);
    // The text is good here and the null allocator alone is the cause of the refusal. The length
    // leaves out the terminating zero that sizeof counts.
    EXPECT_EQ(ZetScipCommandsParse(kTerminateCompact, sizeof kTerminateCompact - 1, nullptr), nullptr);
    // A null text is refused even with a length of 4, before anything is read through it.
    EXPECT_EQ(ZetScipRepliesParse(nullptr, 4, allocator), nullptr);
    // Many of the texts fail only after from or the dialog id has been read, so this shows that
    // the parts built up to that point are given back.
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

// The content of a replies document is one of two kinds: 1 is a list of replies, 2 a single
// version mismatch. Each row is written in both forms, whichever form it was read in.
TEST_F(ScipDocuments, RepliesHoldRepliesOrAVersionMismatch) {
    // A reply may have no body, and an unknown element such as <x> is kept as its body. Between
    // the two forms only verMis, pubAck and sUpdAck change their names here; errorInfo, duration,
    // minExpire and etag read the same in both.
    const struct {
        const char *read;
        uint32_t kind;
        const char *compact;
        const char *long_;
    } cases[] = {
        {"<verMis id=\"v\" currentVersion=\"2\"/>", 2, "<verMis id=\"v\" currentVersion=\"2\"></verMis>",
         "<versionMismatch id=\"v\" currentVersion=\"2\"></versionMismatch>"},
        {"<reply result=\"407\"><dialogId><local>1</local></dialogId></reply>", 1,
         "<reply result=\"407\"><dialogId><local>1</local></dialogId></reply>",
         "<reply result=\"407\"><dialogId><local>1</local></dialogId></reply>"},
        {"<reply isFocus=\"true\" result=\"200\"><dialogId><local>1</local></dialogId><errorInfo>e</errorInfo>"
         "<duration>9</duration><x>k</x></reply>",
         1,
         "<reply isFocus=\"true\" result=\"200\"><dialogId><local>1</local></dialogId><errorInfo>e</errorInfo>"
         "<duration>9</duration><x>k</x></reply>",
         "<reply isFocus=\"true\" result=\"200\"><dialogId><local>1</local></dialogId><errorInfo>e</errorInfo>"
         "<duration>9</duration><x>k</x></reply>"},
        {"<reply result=\"200\"><dialogId><local>1</local></dialogId><pubAck><minExpire>4</minExpire></pubAck>"
         "</reply><reply result=\"200\"><dialogId><local>2</local></dialogId><sUpdAck/></reply>",
         1,
         "<reply result=\"200\"><dialogId><local>1</local></dialogId><pubAck><minExpire>4</minExpire></pubAck>"
         "</reply><reply result=\"200\"><dialogId><local>2</local></dialogId><sUpdAck></sUpdAck></reply>",
         "<reply result=\"200\"><dialogId><local>1</local></dialogId><publishAck><minExpire>4</minExpire>"
         "</publishAck></reply><reply result=\"200\"><dialogId><local>2</local></dialogId><sessionUpdateAck>"
         "</sessionUpdateAck></reply>"},
        {"<reply result=\"200\"><dialogId><local>1</local></dialogId><publishAck><etag>t</etag></publishAck></reply>",
         1, "<reply result=\"200\"><dialogId><local>1</local></dialogId><pubAck><etag>t</etag></pubAck></reply>",
         "<reply result=\"200\"><dialogId><local>1</local></dialogId><publishAck><etag>t</etag></publishAck>"
         "</reply>"},
    };
    for (const auto &c : cases) {
        const std::string text = std::string("<replies version=\"1\"><from>f</from>") + c.read + "</replies>";
        ZetScipReplies *r = ZetScipRepliesParseString(text.c_str(), allocator);
        ASSERT_NE(r, nullptr) << text;
        EXPECT_EQ(ZetScipRepliesContentGetKind(ZetScipRepliesGetContent(r)), c.kind);
        // The getter answers null unless the content has its kind, so callers may use it as the
        // test for the kind.
        EXPECT_EQ(ZetScipRepliesContentGetReply(&r->content) != nullptr, c.kind == 1);
        if (c.kind == 2) {
            const ZetProtocolVersionMismatch *m = ZetScipRepliesContentGetVersionMismatch(&r->content);
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(ZetStringCStr(&m->id), "v");
            EXPECT_EQ(m->currentVersion, 2u);
        }
        EXPECT_EQ(Written(r), std::string("<replies version=\"1\"><from>f</from>") + c.compact + "</replies>");
        // The same parsed document is written a second time in the long form, so the first write
        // must leave it unchanged.
        EXPECT_EQ(Written(r, false, false), std::string("<replies version=\"1\"><from>f</from>") + c.long_ + "</replies>");
        ZetScipRepliesFree(r);
    }
    // Kind 0 writes "from" alone.
    ZetScipRepliesContent empty;
    ZetScipRepliesContentConstructDefault(&empty, allocator);
    ZetScipReplies replies;
    ZetScipRepliesConstructCStr(&replies, "f", &empty, 1, allocator);
    EXPECT_EQ(Written(&replies), "<replies version=\"1\"><from>f</from></replies>");
    ZetScipRepliesDestruct(&replies);
}

// Compact and long element names of the bodies whose names differ between records.
TEST_F(ScipDocuments, BodiesAreWrittenWithTheirOwnNamesInBothForms) {
    const struct {
        const char *what;
        // Builds the record, appends its text to the given string, destructs the record and
        // reports whether the steps succeeded.
        std::function<bool(ZetAllocator *, ZetBool, ZetString *)> write;
        const char *compact;
        const char *long_;
    } cases[] = {
        {"subscribe",
         [](ZetAllocator *a, ZetBool compact, ZetString *o) {
             // The subscription takes a list of resources; this one string is the whole list, with
             // count 1. It is destructed after the subscription.
             ZetString resource;
             ZetStringConstructCStr(&resource, "sip:r@x", a);
             ZetScipSubscribe s;
             // The steps are chained so that the first failure skips the others. The result is
             // kept in a variable because the records must be destructed before returning.
             bool ok = ZetScipSubscribeConstructCStr(&s, &resource, 1, "p", 30, a) != nullptr &&
                       ZetScipSubscribeSetEndpointIdCStr(&s, "e") &&
                       ZetScipSubscribeSerialize(&s, compact ? "sub" : "subscribe", nullptr, nullptr, compact, o);
             ZetScipSubscribeDestruct(&s);
             ZetStringDestruct(&resource);
             return ok;
         },
         "<sub><rsrc>sip:r@x</rsrc><pkg>p</pkg><dur>30</dur><endpointId>e</endpointId></sub>",
         "<subscribe><resource>sip:r@x</resource><package>p</package><duration>30</duration><endpointId>e"
         "</endpointId></subscribe>"},
        {"notify",
         [](ZetAllocator *a, ZetBool compact, ZetString *o) {
             ZetScipNotify n;
             // The event is given as plain text, "<e/>", and is escaped on writing to "&lt;e/>".
             // It is content, not markup of the surrounding document.
             ZetScipNotifyConstructCStr(&n, "sip:r@x", "p", "<e/>", "t", a);
             bool ok = ZetScipNotifySerialize(&n, compact ? "noti" : "notify", nullptr, nullptr, compact, o);
             ZetScipNotifyDestruct(&n);
             return ok;
         },
         "<noti><rsrc>sip:r@x</rsrc><pkg>p</pkg><evt>&lt;e/></evt><et>t</et></noti>",
         "<notify><resource>sip:r@x</resource><package>p</package><event>&lt;e/></event><eTag>t</eTag></notify>"},
        {"info and generic command",
         [](ZetAllocator *a, ZetBool compact, ZetString *o) {
             ZetScipInfo i;
             ZetScipInfoConstructCStr(&i, "c", "1", a);
             ZetScipGenericCommand g;
             ZetScipGenericCommandConstructCStr(&g, "c", "P", a);
             // Both records go into the same string and the expected text is their concatenation,
             // so a serialiser appends and does not clear what is there. The content element is ct
             // in info but cnt in genCmd.
             bool ok = ZetScipInfoSerialize(&i, "info", nullptr, nullptr, compact, o) &&
                       ZetScipGenericCommandSerialize(&g, compact ? "genCmd" : "genericCommand", nullptr, nullptr,
                                                      compact, o);
             ZetScipInfoDestruct(&i);
             ZetScipGenericCommandDestruct(&g);
             return ok;
         },
         "<info id=\"1\"><ct>c</ct></info><genCmd protocol=\"P\"><cnt>c</cnt></genCmd>",
         "<info id=\"1\"><content>c</content></info><genericCommand protocol=\"P\"><content>c</content>"
         "</genericCommand>"},
        {"publish acknowledgement with minExpire alone",
         [](ZetAllocator *a, ZetBool compact, ZetString *o) {
             ZetScipPublishAck p;
             ZetScipPublishAckConstructDefault(&p, a);
             // The tag is left unset, so minExpire must be written without an etag element beside
             // it.
             ZetScipPublishAckSetMinExpire(&p, 4);
             bool ok = ZetScipPublishAckSerialize(&p, compact ? "pubAck" : "publishAck", nullptr, nullptr, compact, o);
             ZetScipPublishAckDestruct(&p);
             return ok;
         },
         "<pubAck><minExpire>4</minExpire></pubAck>", "<publishAck><minExpire>4</minExpire></publishAck>"},
        {"session initiate with an empty conference list and no to",
         [](ZetAllocator *a, ZetBool compact, ZetString *o) {
             ZetScipSessionInitiate s;
             // Only the display text and the focus flag are given. The parts not set must be left
             // out altogether, not written as empty elements.
             ZetScipSessionInitiateConstructCStr(&s, "d", a);
             ZetScipSessionInitiateSetFocusFlag(&s, ZET_TRUE);
             bool ok = ZetScipSessionInitiateSerialize(&s, compact ? "sInit" : "sessionInitiate", nullptr, nullptr,
                                                       compact, o);
             ZetScipSessionInitiateDestruct(&s);
             return ok;
         },
         "<sInit><dt>d</dt><ff>true</ff></sInit>",
         "<sessionInitiate><displayText>d</displayText><focusFlag>true</focusFlag></sessionInitiate>"},
    };
    for (const auto &c : cases) {
        // Both forms use the same output string. As serialisers append, the second comparison
        // holds only if Text() has emptied the string after the first.
        EXPECT_TRUE(c.write(allocator, ZET_TRUE, &out)) << c.what;
        EXPECT_EQ(Text(), c.compact) << c.what;
        EXPECT_TRUE(c.write(allocator, ZET_FALSE, &out)) << c.what;
        EXPECT_EQ(Text(), c.long_) << c.what;
    }
}

// A document or subscription without entries cannot be built: count 0 gives null, and a refused
// object holds nothing that needs destructing.
TEST_F(ScipDocuments, ListConstructorsRefuseCountZero) {
    ZetString from;
    ZetStringConstructCStr(&from, "sip:a@x", allocator);
    ZetScipCommands commands;
    ZetScipSubscribe subscribe;
    ZetScipUnsubscribe unsubscribe;
    EXPECT_EQ(ZetScipCommandsConstruct(&commands, &from, nullptr, 0, 1, allocator), nullptr);
    EXPECT_EQ(ZetScipCommandsConstructCStr(&commands, "sip:a@x", nullptr, 0, 1, allocator), nullptr);
    // The list pointer is valid here, so the refusal comes from the count and not from a null list
    // as in the two calls above.
    EXPECT_EQ(ZetScipSubscribeConstructCStr(&subscribe, &from, 0, "p", 60, allocator), nullptr);
    EXPECT_EQ(ZetScipUnsubscribeConstructCStr(&unsubscribe, &from, 0, "p", allocator), nullptr);
    // The one live block is the text of `from`. A constructor that copied the package or the
    // address before looking at the count would show up as a higher number.
    EXPECT_EQ(allocator.liveBlocks(), 1u) << "only the test's own string is held";
    // The smallest list that is accepted. The refused object is constructed afresh, and the same
    // string serves as the only resource and as the package, which is why the address appears
    // twice in the text.
    ASSERT_NE(ZetScipUnsubscribeConstruct(&unsubscribe, &from, 1, &from, allocator), nullptr);
    EXPECT_TRUE(ZetScipUnsubscribeSerialize(&unsubscribe, "cUnsub", nullptr, nullptr, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<cUnsub><rsrc>sip:a@x</rsrc><pkg>sip:a@x</pkg></cUnsub>");
    ZetScipUnsubscribeDestruct(&unsubscribe);
    ZetStringDestruct(&from);
}

// Known codes have their own text, and a code without one gives a fixed string, so the result can
// be used in a message without a null check.
TEST_F(ScipDocuments, ResultCodesHaveTheirTexts) {
    // The last rows probe the gaps: 406 between two known codes, 409 and 419 just outside known
    // runs, and the ends of the range, 0 and 0xFFFFFFFF. A lookup by range or by table index would
    // go wrong there.
    const struct {
        uint32_t code;
        const char *text;
    } cases[] = {
        {200, "OK"}, {400, "Misc. Client Error"}, {401, "Version not supported"}, {402, "Protocol violation"},
        {403, "Permission denied"}, {404, "Unknown dialog"}, {405, "Dialog terminating"}, {407, "Invalid state"},
        {408, "Interval too brief"}, {420, "Capabilities not supported"}, {421, "Update already in progress"},
        {470, "Unknown package"}, {471, "Package syntax error"}, {472, "Unknown resource"},
        {500, "Misc. server error"}, {501, "Not implemented"}, {502, "Shutting down"}, {503, "Out of resources"},
        {504, "No cryptographic support"}, {520, "Busy"}, {521, "Glare"}, {406, "Unknown error"},
        {0, "Unknown error"}, {409, "Unknown error"}, {419, "Unknown error"}, {460, "Unknown error"},
        {560, "Unknown error"}, {0xFFFFFFFFu, "Unknown error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ZetScipResultGetText(c.code), c.text) << c.code;
}

// The names follow the kind numbers, so this also fixes the numbering: inserting a kind in the
// middle would shift the names after it.
TEST_F(ScipDocuments, KindsHaveTheirNames) {
    // The getters share one signature and so fit in one table. Each is tried at its last kind and
    // one past it: 13 and 14 for command bodies, 4 and 5 for reply bodies, 2 and 3 for contents.
    const struct {
        const char *(*name)(uint32_t);
        uint32_t kind;
        const char *text;
    } cases[] = {
        {ZetScipCommandBodyGetKindName, 1, "ZETSCIPCOMMANDBODY_sessionInitiate"},
        {ZetScipCommandBodyGetKindName, 9, "ZETSCIPCOMMANDBODY_unsubscribe"},
        {ZetScipCommandBodyGetKindName, 12, "ZETSCIPCOMMANDBODY_genericCommand"},
        {ZetScipCommandBodyGetKindName, 13, "ZETSCIPCOMMANDBODY_unparsed"},
        {ZetScipCommandBodyGetKindName, 0, "Unknown enum"},
        {ZetScipCommandBodyGetKindName, 14, "Unknown enum"},
        {ZetScipReplyBodyGetKindName, 1, "ZETSCIPREPLYBODY_sessionUpdateAck"},
        {ZetScipReplyBodyGetKindName, 4, "ZETSCIPREPLYBODY_unparsed"},
        {ZetScipReplyBodyGetKindName, 5, "Unknown enum"},
        {ZetScipRepliesContentGetKindName, 1, "ZETSCIPREPLIESCONTENT_reply"},
        {ZetScipRepliesContentGetKindName, 2, "ZETSCIPREPLIESCONTENT_versionMismatch"},
        {ZetScipRepliesContentGetKindName, 3, "Unknown enum"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.name(c.kind), c.text) << c.kind;
}

// A body holds one record at a time, and its kind says which. Setting or assigning another kind
// replaces the record, after which the getter of the former kind must answer null.
TEST_F(ScipDocuments, BodiesChangeKindThroughTheirSettersAndAssignment) {
    // A second allocator, so that a target's own allocator can be told from the source's. It is
    // declared first and thus outlives the bodies that use it.
    ZetTestAllocator other;
    ZetScipSessionUpdateAck updateAck;
    ZetScipSessionUpdateAckConstructDefault(&updateAck, allocator);
    // Gives the record some content, so that the equality checks below compare more than two empty
    // records.
    ZetScipSessionUpdateAckSetUnparsedAttrCStr(&updateAck, "u");
    ZetScipSubscribeAck subscribeAck;
    ZetScipSubscribeAckConstruct(&subscribeAck, 5, allocator);
    ZetScipReplyBody one, two, oneElsewhere;
    ASSERT_NE(ZetScipReplyBodyConstructSessionUpdateAck(&one, &updateAck, allocator), nullptr);
    ASSERT_NE(ZetScipReplyBodyConstructSubscribeAck(&two, &subscribeAck, other), nullptr);
    ASSERT_NE(ZetScipReplyBodyConstructSessionUpdateAck(&oneElsewhere, &updateAck, other), nullptr);
    // Kind 1 onto kind 2: the target becomes a copy of kind 1.
    ASSERT_NE(ZetScipReplyBodyAssign(&two, &one), nullptr);
    EXPECT_EQ(ZetScipReplyBodyGetKind(&two), 1u);
    // The former record must be out of reach: a getter that ignored the kind would hand out the
    // new record under the old type.
    EXPECT_EQ(ZetScipReplyBodyGetSubscribeAck(&two), nullptr);
    EXPECT_TRUE(ZetScipReplyBodyEqual(&two, &one));
    // Kind 1 onto kind 1 keeps the target's allocator.
    ASSERT_NE(ZetScipReplyBodyAssign(&oneElsewhere, &one), nullptr);
    // Assignment copies the value but not the allocator. Taking over the source's would make the
    // target release its old blocks through the wrong one.
    EXPECT_EQ(oneElsewhere.allocator, static_cast<ZetAllocator *>(other));
    EXPECT_TRUE(ZetScipReplyBodyEqual(&oneElsewhere, &one));
    // A setter may change the kind as well: `one` goes from 1 to 4, the kind that holds an element
    // as raw text.
    ASSERT_NE(ZetScipReplyBodySetUnparsedCStr(&one, "<k/>"), nullptr);
    EXPECT_EQ(ZetScipReplyBodyGetKind(&one), 4u);
    EXPECT_EQ(ZetScipReplyBodyGetSessionUpdateAck(&one), nullptr);

    // A command's setters and shortcuts act on its body; null for a null command.
    ZetProtocolDialogId id;
    DialogId(&id, 1);
    ZetScipCommandBody empty;
    // A default body has kind 0, and a command accepts it, so a command can be built first and get
    // its body later.
    ZetScipCommandBodyConstructDefault(&empty, allocator);
    EXPECT_EQ(ZetScipCommandBodyGetKind(&empty), 0u);
    ZetScipCommand command;
    ASSERT_NE(ZetScipCommandConstruct(&command, &id, &empty, allocator), nullptr);
    EXPECT_EQ(ZetScipCommandGetSessionReject(&command), nullptr);
    ZetScipSessionReject reject;
    ZetScipSessionRejectConstructDefault(&reject, allocator);
    // The command's setter turns its empty body into kind 4, as the check through the body's own
    // getter shows. The shortcut and the body are two views of the same record.
    ASSERT_NE(ZetScipCommandSetSessionReject(&command, &reject), nullptr);
    EXPECT_NE(ZetScipCommandGetSessionReject(&command), nullptr);
    EXPECT_EQ(ZetScipCommandBodyGetKind(ZetScipCommandGetBody(&command)), 4u);
    // Replaces the reject by raw text, so the reject getter goes back to null.
    ASSERT_NE(ZetScipCommandSetUnparsedCStr(&command, "<z>1</z>"), nullptr);
    EXPECT_EQ(ZetScipCommandGetSessionReject(&command), nullptr);
    EXPECT_STREQ(ZetScipCommandGetUnparsedCStr(&command), "<z>1</z>");
    // The setter and the getters pass a null command or body through as null, or as kind 0, so
    // lookups can be nested without a check at each level.
    EXPECT_EQ(ZetScipCommandSetSessionReject(nullptr, &reject), nullptr);
    EXPECT_EQ(ZetScipCommandGetSessionReject(nullptr), nullptr);
    EXPECT_EQ(ZetScipCommandBodyGetKind(nullptr), 0u);
    // A body built directly from the same raw text must equal the one reached through two setters,
    // so no trace of the earlier reject may remain.
    ZetScipCommandBody kept;
    ASSERT_NE(ZetScipCommandBodyConstructUnparsedCStr(&kept, "<z>1</z>", allocator), nullptr);
    EXPECT_TRUE(ZetScipCommandBodyEqual(&kept, ZetScipCommandGetBody(&command)));
    // Raw text is written as it stands: <z> appears as an element and is not escaped, unlike text
    // content.
    EXPECT_TRUE(ZetScipCommandSerialize(&command, "command", nullptr, nullptr, ZET_TRUE, &out));
    EXPECT_EQ(Text(), "<command><dialogId><local>1</local></dialogId><z>1</z></command>");

    ZetScipCommandBodyDestruct(&kept);
    ZetScipSessionRejectDestruct(&reject);
    ZetScipCommandDestruct(&command);
    ZetScipCommandBodyDestruct(&empty);
    ZetProtocolDialogIdDestruct(&id);
    ZetScipReplyBodyDestruct(&one);
    ZetScipReplyBodyDestruct(&two);
    ZetScipReplyBodyDestruct(&oneElsewhere);
    ZetScipSubscribeAckDestruct(&subscribeAck);
    ZetScipSessionUpdateAckDestruct(&updateAck);
}

// Initialise and uninitialise calls are counted and must be paired. The module takes the types
// module along on its first user and lets it go with its last. A plain TEST is used because the
// fixture would hold a user of its own.
TEST(ScipModule, PairsCountTheirUsers) {
    // The checks are relative to the counts found at the start, so the test also holds when
    // something else in the process has the modules up.
    const int32_t before = ZetScipGetInitCount(), typesBefore = ZetScipTypesGetInitCount();
    ASSERT_TRUE(ZetScipInitialize());
    ASSERT_TRUE(ZetScipInitialize());
    EXPECT_EQ(ZetScipGetInitCount(), before + 2);
    EXPECT_EQ(ZetScipTypesGetInitCount(), typesBefore + 1) << "the types pair is needed once";
    ZetScipUninitialize();
    EXPECT_EQ(ZetScipGetInitCount(), before + 1);
    // One user is left, so the types must stay available although one uninitialise call has
    // already been made.
    EXPECT_EQ(ZetScipTypesGetInitCount(), typesBefore + 1) << "still up";
    ZetScipUninitialize();
    EXPECT_EQ(ZetScipGetInitCount(), before);
    EXPECT_EQ(ZetScipTypesGetInitCount(), typesBefore);
    // The types module can also be used on its own, with the same counting.
    ASSERT_TRUE(ZetScipTypesInitialize());
    EXPECT_EQ(ZetScipTypesGetInitCount(), typesBefore + 1);
    ZetScipTypesUninitialize();
    EXPECT_EQ(ZetScipTypesGetInitCount(), typesBefore);
}

} // namespace
