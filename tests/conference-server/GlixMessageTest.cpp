// Glix 2.0 documents: what a peer's document may and may not hold (kept elements,
// required occurrences, prefixes, attributes, enumeration texts), random messages
// through write and parse, and xmllint judging what we write against GLIX20.xsd.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "GLIX20TestRandom.h"
#include "conference-server/AppGlixClient.h"
#include "conference-server/GlixMessage.h"
#include "support/ZetGeneratedRoundTrip.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

// Used in both directions: as the exact opening tag expected from a qualified write, and as the
// start of a document that the parser has to accept.
const std::string kQualifiedRoot = "<GLIX20:Root xmlns:GLIX20=\"http://norvu.example/GLIX20.xsd\">";

// Fixture for parsing and writing. GlixMessageParse allocates the message itself from the
// allocator it is given, so tests release the result with GlixMessageDestroy alone. Reparse()
// chains parse, bare write and destroy, which lets a test state in one line what survives the
// trip.
class GlixMessageTest : public ::testing::Test {
  protected:
    // If the client does not initialize, the fatal failure keeps the test body from running at
    // all.
    void SetUp() override { ASSERT_TRUE(AppGlixClientInitialize()); }
    void TearDown() override { AppGlixClientUninitialize(); }

    // The message written bare and unabridged, or "(failed)".
    std::string Write(const GLIX20Message *message, ZetBool withNamespace = ZET_FALSE) {
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        // The text is copied out before the ZetString holding it is destructed. Documents begin
        // with "<", so "(failed)" cannot be mistaken for one.
        std::string written = GlixMessageSerialize(message, withNamespace, ZET_TRUE, &text)
                                  ? std::string(ZetStringCStr(&text))
                                  : std::string("(failed)");
        ZetStringDestruct(&text);
        return written;
    }
    // Parses, writes back bare and frees; "(refused)" when the document does not parse.
    std::string Reparse(const std::string &document) {
        GLIX20Message *message = GlixMessageParse(document.c_str(), allocator);
        // A refused document yields no message, so there is nothing to write or destroy. The
        // separate marker tells a failed parse from a failed write.
        if (message == nullptr)
            return "(refused)";
        std::string written = Write(message);
        GlixMessageDestroy(message);
        return written;
    }

    ZetTestAllocator allocator;
};

// Puts the body after the RequestID, where the request's selection belongs. An empty body
// therefore gives a request with nothing selected, which one of the tests relies on.
std::string Request(const std::string &body) {
    return "<Root><Request><RequestID>1</RequestID>" + body + "</Request></Root>";
}
// The five required values in their order, followed by the tail. With an empty tail the set is
// complete, so anything passed in the tail is the only cause of a refusal.
std::string Dscp(const std::string &tail) {
    return "<DSCPValues><Signaling>1</Signaling><MediaVideo>2</MediaVideo><MediaAudio>3</MediaAudio>"
           "<MediaData>4</MediaData><OAM>5</OAM>" +
           tail + "</DSCPValues>";
}
// Valid by itself and shared by the bitrate and media control documents, so that those rows fail
// or pass because of the element around it.
const std::string kChannel = "<MediaChannel><MediaType>Video</MediaType><MediaSource>Local</MediaSource></MediaChannel>";

// ReasonCode, ReasonText and the selection may all be missing from a response. The document must
// still parse, and each absence must be visible as null.
TEST_F(GlixMessageTest, ResponseWithoutReasonOrSelectionHasNothingSelected) {
    GLIX20Message *message =
        GlixMessageParse("<Root><Response><RequestID>9</RequestID><ResponseCode>OK</ResponseCode></Response></Root>",
                         allocator);
    ASSERT_NE(message, nullptr);
    const GLIX20ResponseMessage *response = GLIX20MessageSelectionGetResponse(&message->messageSelection);
    ASSERT_NE(response, nullptr);
    // The getter of a kind that was not chosen returns null, so callers can use these getters to
    // find out what the message holds.
    EXPECT_EQ(GLIX20MessageSelectionGetRequest(&message->messageSelection), nullptr);
    EXPECT_EQ(response->RequestID, 9u);
    EXPECT_EQ(response->ResponseCode, GLIX20ResponseCodeType_OK);
    EXPECT_EQ(GLIX20ResponseMessageGetReasonCode(response), nullptr);
    EXPECT_EQ(GLIX20ResponseMessageGetReasonText(response), nullptr);
    EXPECT_EQ(GLIX20ResponseMessageGetResponseSelection(response), nullptr);
    // Kind 0 stands for no selection. The getter below must then return null and not a pointer
    // into unused selection storage.
    EXPECT_EQ(response->responseSelection.kind, 0u);
    EXPECT_EQ(GLIX20ResponseSelectionGetBindUser(&response->responseSelection), nullptr);
    GlixMessageDestroy(message);
}

// Elements that the records do not know are kept as text where extra content is allowed, and
// written back unchanged. Since whole documents are compared, a lost attribute, a changed order or
// a different escape would all fail.
TEST_F(GlixMessageTest, KeptElementsTravelBackInPlaceAndInOrder) {
    const std::string extension =
        "<Root><Extension><First a=\"1&amp;2\">t&lt;u</First><Second></Second><Third><x>y</x></Third>"
        "</Extension></Root>";
    // The entities must reappear as &amp; in the attribute and &lt; in the text, and the empty
    // Second must stay a pair of tags instead of being shortened.
    EXPECT_EQ(Reparse(extension), extension);
    EXPECT_EQ(Reparse("<Root><Extension></Extension></Root>"), "<Root><Extension></Extension></Root>");
    // After UserProfile inside BindUser: kept, and written back at the same place.
    const std::string bind = Request("<BindUser><Username>u</Username><UserProfile><DisplayName>D</DisplayName>"
                                     "</UserProfile><Later><Deep>1</Deep></Later></BindUser>");
    EXPECT_EQ(Reparse(bind), bind);
    GLIX20Message *message = GlixMessageParse(bind.c_str(), allocator);
    ASSERT_NE(message, nullptr);
    const GLIX20BindUserRequest *request = GLIX20RequestSelectionGetBindUser(
        &GLIX20MessageSelectionGetRequest(&message->messageSelection)->requestSelection);
    ASSERT_NE(request, nullptr);
    const ZetVector_ZetString *kept = GLIX20BindUserRequestGetUnparsed(request);
    ASSERT_NE(kept, nullptr);
    // The vector is a pair of pointers, so their difference is the number of kept elements.
    ASSERT_EQ(kept->end - kept->begin, 1);
    // A kept element is stored as one string with its own tags and its nested children, not as a
    // parsed tree.
    EXPECT_STREQ(ZetStringCStr(kept->begin), "<Later><Deep>1</Deep></Later>");
    GlixMessageDestroy(message);
}

// Most refused rows have an accepted neighbour that differs in one point, which shows that this
// point caused the refusal. Unknown content is not treated alike everywhere: a request keeps an
// extra element after its selection, while DSCPValues and RemoteControl refuse the document
// because of one. Likewise a namespace declaration on Request is accepted, but a plain attribute
// is not.
TEST_F(GlixMessageTest, ContentTheSchemaForbidsFailsTheWholeDocument) {
    struct Case {
        // Printed on a mismatch, as the document alone would hardly show which rule was meant.
        const char *what;
        std::string document;
        // Whether the whole document is accepted. There is no partial result: one violation deep
        // inside makes the parse return null.
        bool parses;
    } cases[] = {
        {"DSCP values", Request("<BindUser><UserProfile>" + Dscp("") + "</UserProfile></BindUser>"), true},
        {"unknown element in DSCPValues", Request("<BindUser><UserProfile>" + Dscp("<Later>1</Later>") +
                                                  "</UserProfile></BindUser>"),
         false},
        {"DSCPValues without OAM",
         Request("<BindUser><UserProfile><DSCPValues><Signaling>1</Signaling><MediaVideo>2</MediaVideo>"
                 "<MediaAudio>3</MediaAudio><MediaData>4</MediaData></DSCPValues></UserProfile></BindUser>"),
         false},
        {"one bitrate limit",
         Request("<BindUser><UserProfile><BitrateLimits><BitrateLimit>" + kChannel +
                 "<Bitrate>512</Bitrate></BitrateLimit></BitrateLimits></UserProfile></BindUser>"),
         true},
        {"BitrateLimits without BitrateLimit",
         Request("<BindUser><UserProfile><BitrateLimits></BitrateLimits></UserProfile></BindUser>"), false},
        {"MediaControl with a channel", Request("<MediaControl><Command>Mute</Command>" + kChannel + "</MediaControl>"),
         true},
        {"MediaControl without MediaChannel", Request("<MediaControl><Command>Mute</Command></MediaControl>"), false},
        {"a controllable camera",
         Request("<PublishCapabilities><ControllableCameraCapability><ControllableCamera><CameraIdentifier>c"
                 "</CameraIdentifier></ControllableCamera></ControllableCameraCapability></PublishCapabilities>"),
         true},
        {"capability without ControllableCamera",
         Request("<PublishCapabilities><ControllableCameraCapability></ControllableCameraCapability>"
                 "</PublishCapabilities>"),
         false},
        {"root without a selection", "<Root></Root>", false},
        {"request without a selection", Request(""), false},
        {"EventNotify without a notification", Request("<EventNotify></EventNotify>"), false},
        {"PublishCapabilities without a capability", Request("<PublishCapabilities></PublishCapabilities>"), false},
        {"indication without RemoteControl",
         "<Root><Indication><SourceUri>a</SourceUri><DestinationUri>b</DestinationUri><IndicationID>1</IndicationID>"
         "</Indication></Root>",
         false},
        // Past the selection an element is unknown at its place, and the request keeps it.
        {"two request selections", Request("<UnbindUser></UnbindUser><UnbindUser></UnbindUser>"), true},
        {"RemoteControl with an unknown element",
         "<Root><Indication><SourceUri>a</SourceUri><DestinationUri>b</DestinationUri><IndicationID>1</IndicationID>"
         "<RemoteControl><CameraCommand><CameraContol>ZoomIn</CameraContol></CameraCommand><X></X></RemoteControl>"
         "</Indication></Root>",
         false},
        {"root without prefix", "<Root><Extension></Extension></Root>", true},
        {"root with our prefix", kQualifiedRoot + "<Extension></Extension></GLIX20:Root>", true},
        {"root with another prefix", "<g:Root xmlns:g=\"urn:elsewhere\"><Extension></Extension></g:Root>", true},
        {"namespace declaration on Request", "<Root><Request xmlns:y=\"urn:y\"><RequestID>1</RequestID>"
                                             "<UnbindUser></UnbindUser></Request></Root>",
         true},
        {"attribute on Request", "<Root><Request id=\"1\"><RequestID>1</RequestID><UnbindUser></UnbindUser>"
                                 "</Request></Root>",
         false},
        {"another root", "<Message><Extension></Extension></Message>", false},
        {"not well formed", "<Root><Extension></Root>", false},
    };
    for (const Case &c : cases) {
        GLIX20Message *message = GlixMessageParse(c.document.c_str(), allocator);
        EXPECT_EQ(message != nullptr, c.parses) << c.what;
        // Reached for refused documents too, where message is null, so the test relies on
        // destroying null doing nothing.
        GlixMessageDestroy(message);
    }
    // A missing text and a missing allocator both give null, the same answer as for a refused
    // document.
    EXPECT_EQ(GlixMessageParse(nullptr, allocator), nullptr);
    EXPECT_EQ(GlixMessageParse("<Root><Extension></Extension></Root>", nullptr), nullptr);
}

// An unknown enumeration text does not refuse the document, unlike an unknown element in the wrong
// place. It reads as a fallback value, so a reader of the record cannot tell it from that value
// being sent.
TEST_F(GlixMessageTest, ValuesReadAsTheirTextsSay) {
    struct Case {
        // Inserted unescaped between the CameraContol tags, so a new row must not contain markup
        // characters.
        const char *control;
        GLIX20CameraControlType value;
    } controls[] = {{"ViscaCommand", 3}, {"PanRight", 7}, {"TiltDown", 1}, {"None", 0},
                    // Compared exactly; a text outside the list reads as 0 and keeps the document.
                    {"panright", 0}, {"PanRight ", 0}, {"", 0}, {"Tilt", 0}};
    for (const Case &c : controls) {
        const std::string document =
            std::string("<Root><Indication><SourceUri>s</SourceUri><DestinationUri>d</DestinationUri>"
                        "<IndicationID>31</IndicationID><RemoteControl><CameraCommand><CameraContol>") +
            c.control + "</CameraContol></CameraCommand></RemoteControl></Indication></Root>";
        GLIX20Message *message = GlixMessageParse(document.c_str(), allocator);
        // Also the check for the fallback rows: "Tilt" or an empty text must still give a message,
        // with the value 0 in it.
        ASSERT_NE(message, nullptr) << c.control;
        const GLIX20IndicationMessage *indication = GLIX20MessageSelectionGetIndication(&message->messageSelection);
        EXPECT_EQ(indication->IndicationID, 31u);
        EXPECT_EQ(GLIX20IndicationSelectionGetRemoteControl(&indication->indicationSelection)->CameraCommand.CameraContol,
                  c.value)
            << c.control;
        GlixMessageDestroy(message);
    }
    // Unknown response codes read as "Error"; booleans are "true" in any case, everything else false.
    GLIX20Message *message = GlixMessageParse(
        "<Root><Request><RequestID>8</RequestID><EventNotify><ConferenceInfoUpdate><Recording>TRUE</Recording>"
        "<Webcasting>yes</Webcasting></ConferenceInfoUpdate></EventNotify></Request></Root>",
        allocator);
    ASSERT_NE(message, nullptr);
    const GLIX20RequestMessage *request = GLIX20MessageSelectionGetRequest(&message->messageSelection);
    EXPECT_EQ(request->RequestID, 8u);
    const GLIX20ConferenceInfoUpdateType *update = GLIX20NotificationSelectionGetConferenceInfoUpdate(
        &GLIX20RequestSelectionGetEventNotify(&request->requestSelection)->notificationSelection);
    ASSERT_NE(update, nullptr);
    // The getter returns a pointer so that an absent flag can be null. Both elements are in the
    // document above, and only then may the result be dereferenced.
    EXPECT_EQ(*GLIX20ConferenceInfoUpdateTypeGetRecording(update), ZET_TRUE);
    EXPECT_EQ(*GLIX20ConferenceInfoUpdateTypeGetWebcasting(update), ZET_FALSE);
    GlixMessageDestroy(message);
    // The unknown text "Fine" is not remembered. After parsing only the code Error is left, so
    // that is what the rewritten document says.
    EXPECT_EQ(Reparse("<Root><Response><RequestID>2</RequestID><ResponseCode>Fine</ResponseCode></Response></Root>"),
              "<Root><Response><RequestID>2</RequestID><ResponseCode>Error</ResponseCode></Response></Root>");
}

// An empty FeccEndpointUpdate still counts as the chosen notification, so its getter returns a
// list. The URIs inside that list are absent, however, and code reading them has to check for null
// even after it has found the list.
TEST_F(GlixMessageTest, AnEmptyEndpointListIsValidAndAbsent) {
    GLIX20Message *message = GlixMessageParse(
        Request("<EventNotify><ResourceIdentifer>sip:r@example.org</ResourceIdentifer><FeccEndpointUpdate/>"
                "</EventNotify>")
            .c_str(),
        allocator);
    ASSERT_NE(message, nullptr);
    const GLIX20EventNotifyRequest *notify = GLIX20RequestSelectionGetEventNotify(
        &GLIX20MessageSelectionGetRequest(&message->messageSelection)->requestSelection);
    ASSERT_NE(notify, nullptr);
    EXPECT_STREQ(GLIX20EventNotifyRequestGetResourceIdentiferCStr(notify), "sip:r@example.org");
    const GLIX20FeccEndpointListType *list =
        GLIX20NotificationSelectionGetFeccEndpointUpdate(&notify->notificationSelection);
    ASSERT_NE(list, nullptr);
    // No presence bit is set, which agrees with the null from the getter below: an empty list is
    // treated as absent, not as present with zero entries.
    EXPECT_EQ(list->presence, 0u);
    EXPECT_EQ(GLIX20FeccEndpointListTypeGetFeccEndpointUri(list), nullptr);
    GlixMessageDestroy(message);
    // Two endpoints: the list is present and in order.
    EXPECT_EQ(Reparse(Request("<EventNotify><FeccEndpointUpdate><FeccEndpointUri>sip:a@x</FeccEndpointUri>"
                              "<FeccEndpointUri>sip:b@x</FeccEndpointUri></FeccEndpointUpdate></EventNotify>")),
              Request("<EventNotify><FeccEndpointUpdate><FeccEndpointUri>sip:a@x</FeccEndpointUri>"
                      "<FeccEndpointUri>sip:b@x</FeccEndpointUri></FeccEndpointUpdate></EventNotify>"));
}

// The prefix and namespace are a choice made at writing time and are not part of the message, so
// the same message gives both forms.
TEST_F(GlixMessageTest, TheRootIsQualifiedOnlyWhenAsked) {
    GLIX20Message *message = GlixMessageParse("<Root><Extension><a>1</a></Extension></Root>", allocator);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Write(message, ZET_TRUE), kQualifiedRoot + "<Extension><a>1</a></Extension></GLIX20:Root>");
    EXPECT_EQ(Write(message, ZET_FALSE), "<Root><Extension><a>1</a></Extension></Root>");
    // Appended after what the text holds; a failed write leaves the text as it was.
    ZetString text;
    ZetStringConstructCStr(&text, "head:", allocator);
    // Writing appends to the string, so "head:" must still stand in front of the document.
    ASSERT_TRUE(GlixMessageSerialize(message, ZET_FALSE, ZET_TRUE, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "head:<Root><Extension><a>1</a></Extension></Root>");
    // Moves the failing allocation one further in each round until a write gets through. The count
    // starts at 2 to leave an allocation for "head:" itself, without which there would be no
    // earlier text to compare.
    for (long failAt = 2;; ++failAt) {
        ZetFailingAllocator failing(allocator, failAt);
        ZetString partial;
        ZetStringConstructCStr(&partial, "head:", &failing.base);
        const ZetBool written = GlixMessageSerialize(message, ZET_TRUE, ZET_TRUE, &partial);
        // The failing allocation was never reached, so the write must have succeeded and there are
        // no further points of failure to try.
        if (!failing.failed()) {
            EXPECT_TRUE(written);
            ZetStringDestruct(&partial);
            break;
        }
        EXPECT_FALSE(written);
        // Parts of the document may already have been appended when the allocation fails. They
        // must be taken back, so that a caller never sends half a message.
        EXPECT_STREQ(ZetStringCStr(&partial), "head:") << failAt;
        // Must happen in this round, while the failing allocator that the string was built with
        // still exists.
        ZetStringDestruct(&partial);
    }
    ZetStringDestruct(&text);
    GlixMessageDestroy(message);
}

// The test fill stops adding optional members three levels down; Glix records nest
// deeper and never recurse, so whole messages are filled from further up.
constexpr int kWholeMessage = -6;

// Fills whole messages at random, writes each in both root forms, parses the text and compares the
// records. This reaches combinations of optional members that the handwritten documents do not
// cover.
TEST_F(GlixMessageTest, RandomMessagesSurviveWriteAndParse) {
    // The fixed seed gives the same sequence of messages in every run, so a failure can be
    // repeated.
    std::mt19937 random(121);
    // Stops after the first message that fails, because later ones would mostly repeat the same
    // fault in the output.
    for (int i = 0; i < 400 && !HasFailure(); ++i) {
        GLIX20Message *message = static_cast<GLIX20Message *>(ZetXsdGen::Create<GLIX20Message>(allocator));
        // The last argument alternates, so each setting of the fill is used for 200 of the 400
        // messages.
        GLIX20TestRandom::Fill(message, random, kWholeMessage, i % 2 == 0);
        for (ZetBool withNamespace : {ZET_FALSE, ZET_TRUE}) {
            ZetString text;
            ZetStringConstructDefault(&text, allocator);
            ASSERT_TRUE(GlixMessageSerialize(message, withNamespace, ZET_TRUE, &text));
            GLIX20Message *back = GlixMessageParse(ZetStringCStr(&text), allocator);
            ASSERT_NE(back, nullptr) << ZetStringCStr(&text);
            // Records are compared and not texts, since two writes could agree on a document from
            // which a member is missing. The text is printed on a mismatch because it shows what
            // the parser was given.
            EXPECT_TRUE(GLIX20MessageEqual(back, message)) << ZetStringCStr(&text);
            GlixMessageDestroy(back);
            ZetStringDestruct(&text);
        }
        GlixMessageDestroy(message);
    }
}

// Builds all names from the type: for GLIX20Message it uses
// GLIX20TestRandom::kGLIX20MessageSchema, the text "GLIX20Message" and GLIX20MessageSerialize. A
// record can be listed only if it has a schema and a serializer named in this way. The macro also
// expects a variable called allocator in scope, which the fixture supplies.
#define ROUND_TRIP(T) ZetExpectRoundTrips<T>(allocator, &GLIX20TestRandom::k##T##Schema, #T, T##Serialize, \
                                             GLIX20TestRandom::Fill, 60, 1210)

// Tests each record by itself, so a fault is reported under the record's own name instead of
// somewhere inside a whole message. The list is kept by hand: a new record is covered here only
// once a line is added for it.
TEST_F(GlixMessageTest, EveryRecordSurvivesWriteAndParse) {
    ROUND_TRIP(GLIX20Message);
    ROUND_TRIP(GLIX20RequestMessage);
    ROUND_TRIP(GLIX20ResponseMessage);
    ROUND_TRIP(GLIX20IndicationMessage);
    ROUND_TRIP(GLIX20ExtensionMessage);
    ROUND_TRIP(GLIX20BindUserRequest);
    ROUND_TRIP(GLIX20UserProfileType);
    ROUND_TRIP(GLIX20BirrateLimitSet);
    ROUND_TRIP(GLIX20BitrateLimitType);
    ROUND_TRIP(GLIX20MediaChannelType);
    ROUND_TRIP(GLIX20DSCPValueSet);
    ROUND_TRIP(GLIX20UnbindUserRequest);
    ROUND_TRIP(GLIX20MediaControlRequest);
    ROUND_TRIP(GLIX20KeypressRequest);
    ROUND_TRIP(GLIX20EventNotifyRequest);
    ROUND_TRIP(GLIX20FeccEndpointListType);
    ROUND_TRIP(GLIX20ConferenceInfoUpdateType);
    ROUND_TRIP(GLIX20EventSubscribeRequest);
    ROUND_TRIP(GLIX20PublishRequest);
    ROUND_TRIP(GLIX20ControllableCameraCapabilityType);
    ROUND_TRIP(GLIX20ControllableCameraType);
    ROUND_TRIP(GLIX20ServerEventNotifyRequest);
    ROUND_TRIP(GLIX20ServerConferenceInfoUpdateType);
    ROUND_TRIP(GLIX20BindUserResponse);
    ROUND_TRIP(GLIX20UnbindUserResponse);
    ROUND_TRIP(GLIX20MediaControlResponse);
    ROUND_TRIP(GLIX20KeypressResponse);
    ROUND_TRIP(GLIX20EventNotifyResponse);
    ROUND_TRIP(GLIX20EventSubscribeResponse);
    ROUND_TRIP(GLIX20PublishCapabilitiesResponse);
    ROUND_TRIP(GLIX20ServerEventNotifyResponse);
    ROUND_TRIP(GLIX20RemoteControlIndication);
    ROUND_TRIP(GLIX20CameraCommandType);
}

// The round trips cannot notice a mistake that writer and parser share, such as a wrong element
// order. Here xmllint judges the output on its own, using only the schema.
TEST_F(GlixMessageTest, WrittenMessagesValidateAgainstTheSchema) {
    // A fixed seed again, but a different one from the round trip test, so the two do not work
    // through the same messages.
    std::mt19937 random(1211);
    std::vector<std::string> documents;
    for (int i = 0; i < 300; ++i) {
        GLIX20Message *message = static_cast<GLIX20Message *>(ZetXsdGen::Create<GLIX20Message>(allocator));
        // The last argument stays false here, unlike in the round trip test, where it alternates.
        GLIX20TestRandom::Fill(message, random, kWholeMessage, false);
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        EXPECT_TRUE(GlixMessageSerialize(message, ZET_TRUE, ZET_TRUE, &text));
        // Copied into the vector, as the ZetString is destructed before the documents are checked.
        documents.push_back(ZetStringCStr(&text));
        ZetStringDestruct(&text);
        GlixMessageDestroy(message);
    }
    // All 300 documents go into one call. A result other than 0 means that at least one was not
    // accepted, and the tool's output is attached to the failure.
    auto lint = ZetRunToolOnDocuments(documents, "xmllint --noout --schema " ZET_SCHEMA_DIR "/GLIX20.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
    // The checker is not lenient: an element the schema does not name fails it.
    lint = ZetRunToolOnDocuments({kQualifiedRoot + "<Response><RequestID>1</RequestID><ResponseCode>OK</ResponseCode>"
                                                   "<Stray></Stray></Response></GLIX20:Root>"},
                                 "xmllint --noout --schema " ZET_SCHEMA_DIR "/GLIX20.xsd");
    // Any result but 0 will do. The check above has just passed with the same command, so a
    // failure here comes from the Stray element and not from a missing tool or schema.
    EXPECT_NE(lint.first, 0) << lint.second;
}

} // namespace
