// Typed Glix transactions: the application's values both ways, every getter on
// documents a peer sends (and on the wrong kind of document), the creators, and
// the answers as they go out on the channel and into the traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppGlixTestClient.h"
#include "conference-server/AppGlixTransaction.h"

namespace {

// Held as std::string so that the tests can join them to string literals with +, which two plain
// char pointers do not allow.
const std::string kGlixOpen = AppGlixClientFixture::kOpen;
const std::string kGlixClose = AppGlixClientFixture::kClose;

// A peer's document in a transaction record, as the client delivers it.
class GlixReceived {
  public:
    // The body is wrapped in the root element here, so callers pass only what stands inside it.
    // EXPECT is used because a gtest ASSERT returns from the function, which a constructor cannot
    // do; after a failed parse the test therefore runs on with a null request.
    GlixReceived(const std::string &body, ZetAllocator *allocator) {
        transaction_.request = GlixMessageParse((kGlixOpen + body + kGlixClose).c_str(), allocator);
        EXPECT_NE(transaction_.request, nullptr) << body;
    }
    // The record owns its parsed message. Locals of a test body end before the fixture's members,
    // so the allocator given to the parser still exists here.
    ~GlixReceived() { GlixMessageDestroy(transaction_.request); }
    // A copy would hold the same request pointer, and the message would be destroyed twice.
    GlixReceived(const GlixReceived &) = delete;
    GlixReceived &operator=(const GlixReceived &) = delete;
    const AppGlixTransaction *get() const { return &transaction_; }

  private:
    // Value-initialised, so the getters work on a record in which the tests have filled in nothing
    // but the request.
    AppGlixTransaction transaction_{};
};

// The command is inserted as raw markup, not escaped, so a test can pass one element, several
// elements or an empty one to shape the CameraCommand.
std::string GlixRemoteControl(const std::string &command) {
    return "<Indication><SourceUri>sip:a@example.org</SourceUri><DestinationUri>sip:b@example.org</DestinationUri>"
           "<IndicationID>3</IndicationID><RemoteControl><CameraCommand>" +
           command + "</CameraCommand></RemoteControl></Indication>";
}

// Takes the channels as ready markup, usually several GlixChannel results joined together. The
// RequestID is fixed at 3, and the answer test further down expects that number back in the
// response.
std::string GlixMediaControl(const std::string &command, const std::string &channels) {
    return "<Request><RequestID>3</RequestID><MediaControl><Command>" + command + "</Command>" + channels +
           "</MediaControl></Request>";
}

// The first literal is made a std::string because the type and source are char pointers, which
// cannot be added to a literal.
std::string GlixChannel(const char *type, const char *source) {
    return std::string("<MediaChannel><MediaType>") + type + "</MediaType><MediaSource>" + source +
           "</MediaSource></MediaChannel>";
}

// The four limits are, in order, Video/Local 768, None/Local without a Bitrate, None/Local 500 and
// Audio/Remote 64. The lookups in BindUserItems depend on this order and on the gap in the second
// entry. The five DSCP numbers all differ, so a swapped pair shows up in the comparison.
const std::string kGlixBindUser =
    "<Request><RequestID>4</RequestID><BindUser><Username>alice</Username><Challenge>3f9a</Challenge>"
    "<UserProfile><DisplayName>Alice &amp; Co</DisplayName><Language>en</Language><BitrateLimits>"
    "<BitrateLimit>" + GlixChannel("Video", "Local") + "<Bitrate>768</Bitrate></BitrateLimit>"
    "<BitrateLimit>" + GlixChannel("None", "Local") + "</BitrateLimit>"
    "<BitrateLimit>" + GlixChannel("None", "Local") + "<Bitrate>500</Bitrate></BitrateLimit>"
    "<BitrateLimit>" + GlixChannel("Audio", "Remote") + "<Bitrate>64</Bitrate></BitrateLimit>"
    "</BitrateLimits><DSCPValues><Signaling>24</Signaling><MediaVideo>34</MediaVideo><MediaAudio>46</MediaAudio>"
    "<MediaData>18</MediaData><OAM>16</OAM></DSCPValues></UserProfile></BindUser></Request>";

// Reading needs no running client, timers or owner, only the initialised modules and an allocator
// for the parser. The module comes first, so it is initialised before the allocator is built and
// uninitialised after the allocator is gone.
class GlixTransactionRead : public ::testing::Test {
  protected:
    AppGlixTestModule module;
    ZetTestAllocator allocator;
};

TEST_F(GlixTransactionRead, CameraCommandsReadAsApplicationValues) {
    // The values are written as plain numbers, so renumbering the application's constants breaks
    // this test. The last word, "Spin", is no known command and has to read as 0, the same as
    // "None".
    const std::pair<const char *, uint32_t> cases[] = {
        {"None", 0},   {"TiltDown", 1}, {"TiltUp", 2},       {"PanLeft", 3}, {"PanRight", 4},
        {"ZoomIn", 5}, {"ZoomOut", 6},  {"ViscaCommand", 7}, {"Spin", 0},
    };
    for (const auto &[word, value] : cases) {
        GlixReceived received(GlixRemoteControl(std::string("<CameraContol>") + word + "</CameraContol>"), allocator);
        EXPECT_EQ(AppGlixRemoteControlTransactionGetCameraControl(received.get()), value) << word;
    }
}

TEST_F(GlixTransactionRead, RemoteControlItems) {
    GlixReceived full(GlixRemoteControl("<CameraContol>ViscaCommand</CameraContol><CameraCommandId>1"
                                        "</CameraCommandId><CameraCommandData>8101FF</CameraCommandData>"),
                      allocator);
    EXPECT_STREQ(AppGlixRemoteControlTransactionGetSourceUri(full.get()), "sip:a@example.org");
    EXPECT_STREQ(AppGlixRemoteControlTransactionGetCameraCommandId(full.get()), "1");
    EXPECT_STREQ(AppGlixRemoteControlTransactionGetCameraCommandData(full.get()), "8101FF");
    // An element that is there but empty reads as "", while one that is absent reads as nullptr.
    // Callers can tell the two apart, so the getters must not merge them.
    GlixReceived bare(GlixRemoteControl("<CameraContol>ZoomIn</CameraContol><CameraCommandId/>"), allocator);
    EXPECT_STREQ(AppGlixRemoteControlTransactionGetCameraCommandId(bare.get()), "");
    EXPECT_EQ(AppGlixRemoteControlTransactionGetCameraCommandData(bare.get()), nullptr);
    // On a document of another kind the text getters give nullptr and the camera getter falls back
    // to its none value. The camera getter also accepts a null transaction, with the same result.
    GlixReceived other(kGlixBindUser, allocator);
    EXPECT_EQ(AppGlixRemoteControlTransactionGetSourceUri(other.get()), nullptr);
    EXPECT_EQ(AppGlixRemoteControlTransactionGetCameraControl(other.get()), APPGLIX_CAMERA_NONE);
    EXPECT_EQ(AppGlixRemoteControlTransactionGetCameraCommandId(other.get()), nullptr);
    EXPECT_EQ(AppGlixRemoteControlTransactionGetCameraControl(nullptr), APPGLIX_CAMERA_NONE);
}

TEST_F(GlixTransactionRead, MediaControlCommandsTypesAndSources) {
    const std::pair<const char *, uint32_t> commands[] = {
        {"None", 0}, {"Mute", 1}, {"Unmute", 2}, {"Silence", 3}, {"Pause", 4}, {"Unpause", 5},
    };
    for (const auto &[word, value] : commands) {
        GlixReceived received(GlixMediaControl(word, GlixChannel("Audio", "Local")), allocator);
        EXPECT_EQ(AppGlixMediaControlTransactionGetCommand(received.get()), value) << word;
    }
    // The channels are laid out so that the media type at index i is i itself: None 0, Video 1,
    // Application 2, Audio 3, Recording 4. The sources run None 0, Local 1, Remote 2, which gives
    // 0, 1, 2, 1, 2 for this list.
    const std::string channels = GlixChannel("None", "None") + GlixChannel("Video", "Local") +
                                 GlixChannel("Application", "Remote") + GlixChannel("Audio", "Local") +
                                 GlixChannel("Recording", "Remote");
    GlixReceived received(GlixMediaControl("Mute", channels), allocator);
    // Stops the test on a wrong count, since the reads by index below would then be compared with
    // the wrong channels.
    ASSERT_EQ(AppGlixMediaControlTransactionGetMediaCount(received.get()), 5u);
    const uint32_t types[] = {0, 1, 2, 3, 4};
    const uint32_t sources[] = {0, 1, 2, 1, 2};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(AppGlixMediaControlTransactionGetMediaType(received.get(), i), types[i]) << i;
        EXPECT_EQ(AppGlixMediaControlTransactionGetMediaSource(received.get(), i), sources[i]) << i;
    }
}

// The "not present" values lie one past the last real ones: 6 after commands 0 to 5, 5 after types
// 0 to 4, and 3 after sources 0 to 2. They differ from 0, so a channel that says "None" is not
// confused with a channel that is not there.
TEST_F(GlixTransactionRead, MediaControlOutOfRangeOrOtherKindReadsNotPresent) {
    GlixReceived two(GlixMediaControl("Mute", GlixChannel("Audio", "Local") + GlixChannel("Video", "Local")),
                     allocator);
    EXPECT_EQ(AppGlixMediaControlTransactionGetMediaCount(two.get()), 2u);
    EXPECT_EQ(AppGlixMediaControlTransactionGetMediaType(two.get(), 7), APPGLIX_MEDIA_TYPE_NOT_PRESENT);
    EXPECT_EQ(AppGlixMediaControlTransactionGetMediaSource(two.get(), 7), APPGLIX_MEDIA_SOURCE_NOT_PRESENT);
    // Index 2 is the first one past a list of two, which catches an off-by-one in the bounds check
    // that index 7 would miss.
    EXPECT_EQ(AppGlixMediaControlTransactionGetMediaType(two.get(), 2), 5u);
    GlixReceived bindUser(kGlixBindUser, allocator);
    EXPECT_EQ(AppGlixMediaControlTransactionGetCommand(bindUser.get()), 6u);
    EXPECT_EQ(AppGlixMediaControlTransactionGetMediaCount(bindUser.get()), 0u);
    EXPECT_EQ(AppGlixMediaControlTransactionGetMediaType(bindUser.get(), 0), 5u);
    EXPECT_EQ(AppGlixMediaControlTransactionGetMediaSource(bindUser.get(), 0), 3u);
}

TEST_F(GlixTransactionRead, BindUserItems) {
    GlixReceived received(kGlixBindUser, allocator);
    EXPECT_STREQ(AppGlixBindUserTransactionGetUsername(received.get()), "alice");
    EXPECT_STREQ(AppGlixBindUserTransactionGetChallenge(received.get()), "3f9a");
    EXPECT_STREQ(AppGlixBindUserTransactionGetDisplayName(received.get()), "Alice & Co");
    EXPECT_STREQ(AppGlixBindUserTransactionGetLanguage(received.get()), "en");
    // The source is passed before the media type. The result is a pointer, so a missing limit is
    // nullptr and needs no reserved number; it has to be checked before it is read.
    const uint32_t *video = AppGlixBindUserTransactionGetBitrateLimit(received.get(), APPGLIX_MEDIA_SOURCE_LOCAL,
                                                                      APPGLIX_MEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(*video, 768u);
    const uint32_t *audio = AppGlixBindUserTransactionGetBitrateLimit(received.get(), APPGLIX_MEDIA_SOURCE_REMOTE,
                                                                      APPGLIX_MEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(*audio, 64u);
    // The first "Local"/"None" entry has no Bitrate; the later one with 500 is not looked at.
    EXPECT_EQ(AppGlixBindUserTransactionGetBitrateLimit(received.get(), APPGLIX_MEDIA_SOURCE_LOCAL,
                                                        APPGLIX_MEDIA_TYPE_NONE),
              nullptr);
    // The document has a Remote entry and a Video entry, but not in one and the same limit. Both
    // keys must match a single entry, so nothing is found.
    EXPECT_EQ(AppGlixBindUserTransactionGetBitrateLimit(received.get(), APPGLIX_MEDIA_SOURCE_REMOTE,
                                                        APPGLIX_MEDIA_TYPE_VIDEO),
              nullptr);
    // The getter fills five slots in the order signaling, video, audio, data, OAM, so the caller's
    // array must have room for five.
    uint32_t dscp[5] = {};
    ASSERT_TRUE(AppGlixBindUserTransactionGetDscpValues(received.get(), dscp));
    EXPECT_EQ(std::vector<uint32_t>(dscp, dscp + 5), (std::vector<uint32_t>{24, 34, 46, 18, 16}));

    // The right kind of request with nothing inside: the text and limit getters give nullptr, and
    // the DSCP getter reports the missing block by returning false.
    GlixReceived bare("<Request><RequestID>4</RequestID><BindUser/></Request>", allocator);
    EXPECT_EQ(AppGlixBindUserTransactionGetUsername(bare.get()), nullptr);
    EXPECT_EQ(AppGlixBindUserTransactionGetDisplayName(bare.get()), nullptr);
    EXPECT_EQ(AppGlixBindUserTransactionGetBitrateLimit(bare.get(), 1, 1), nullptr);
    EXPECT_FALSE(AppGlixBindUserTransactionGetDscpValues(bare.get(), dscp));
    GlixReceived other(GlixMediaControl("Mute", GlixChannel("Audio", "Local")), allocator);
    EXPECT_EQ(AppGlixBindUserTransactionGetChallenge(other.get()), nullptr);
    EXPECT_EQ(AppGlixBindUserTransactionGetLanguage(other.get()), nullptr);
}

TEST_F(GlixTransactionRead, EventNotifyItems) {
    GlixReceived conference("<Request><RequestID>6</RequestID><EventNotify><ConferenceInfoUpdate>"
                            "<Webcasting>false</Webcasting></ConferenceInfoUpdate></EventNotify></Request>",
                            allocator);
    EXPECT_TRUE(AppGlixEventNotifyTransactionIsConferenceInfoUpdate(conference.get()));
    EXPECT_FALSE(AppGlixEventNotifyTransactionIsFeccEndpointUpdate(conference.get()));
    // Recording is not mentioned in this update, so its getter gives nullptr. Webcasting is
    // mentioned as false, so its getter gives a pointer to ZET_FALSE. Testing only the pointer for
    // truth would take a "false" for a "true".
    EXPECT_EQ(AppGlixEventNotifyTransactionGetRecording(conference.get()), nullptr);
    const ZetBool *webcasting = AppGlixEventNotifyTransactionGetWebcasting(conference.get());
    ASSERT_NE(webcasting, nullptr);
    EXPECT_EQ(*webcasting, ZET_FALSE);
    EXPECT_EQ(AppGlixEventNotifyTransactionGetFeccEndpointList(conference.get()), nullptr);

    GlixReceived recording("<Request><RequestID>6</RequestID><EventNotify><ConferenceInfoUpdate>"
                           "<Recording>false</Recording></ConferenceInfoUpdate></EventNotify></Request>",
                           allocator);
    const ZetBool *value = AppGlixEventNotifyTransactionGetRecording(recording.get());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, ZET_FALSE);

    GlixReceived fecc("<Request><RequestID>6</RequestID><EventNotify><FeccEndpointUpdate>"
                      "<FeccEndpointUri>sip:a</FeccEndpointUri><FeccEndpointUri>sip:b</FeccEndpointUri>"
                      "</FeccEndpointUpdate></EventNotify></Request>",
                      allocator);
    EXPECT_TRUE(AppGlixEventNotifyTransactionIsFeccEndpointUpdate(fecc.get()));
    EXPECT_FALSE(AppGlixEventNotifyTransactionIsConferenceInfoUpdate(fecc.get()));
    const ZetVector<ZetString> *list = AppGlixEventNotifyTransactionGetFeccEndpointList(fecc.get());
    ASSERT_NE(list, nullptr);
    // The vector is a begin/end pair of pointers, so the count is their difference: two URIs give
    // 2, and begin[1] is the last valid element.
    ASSERT_EQ(list->end - list->begin, 2);
    EXPECT_STREQ(ZetStringCStr(&list->begin[1]), "sip:b");
    EXPECT_EQ(AppGlixEventNotifyTransactionGetRecording(fecc.get()), nullptr);
    // An update without any URI gives a null list, not an empty vector, although it is a
    // FeccEndpointUpdate. Callers must check for null before they touch begin and end.
    GlixReceived empty("<Request><RequestID>6</RequestID><EventNotify><FeccEndpointUpdate/></EventNotify></Request>",
                       allocator);
    EXPECT_EQ(AppGlixEventNotifyTransactionGetFeccEndpointList(empty.get()), nullptr);
}

using GlixTransaction = AppGlixClientFixture;

TEST_F(GlixTransaction, CameraCommandsAreWrittenAsTheirWords) {
    // The reverse of the reading table. The last entry, 9, is outside the known commands and must
    // go out as "None".
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "None"},   {1, "TiltDown"}, {2, "TiltUp"},       {3, "PanLeft"}, {4, "PanRight"},
        {5, "ZoomIn"}, {6, "ZoomOut"},  {7, "ViscaCommand"}, {9, "None"},
    };
    for (const auto &[value, word] : cases) {
        // The command data is left out with nullptr, which the creator accepts. A new transaction
        // has its kind set and the number 0.
        AppGlixTransaction *t = AppGlixRemoteControlTransactionCreate(client, "s", "d", value, "id", nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->kind, APPGLIX_TRANSACTION_REMOTECONTROL);
        EXPECT_EQ(t->number, 0u);
        ASSERT_TRUE(AppGlixTransactionSendIndication(t));
    }
    // Sent texts are collected by the owner's callback, so the test waits until there are as many
    // as there are cases before it takes its copy.
    ASSERT_TRUE(owner.waitSent(ZET_COUNTOF(cases)));
    const auto sent = owner.sent();
    // Text i is matched with case i, so this also requires that indications go out in the order in
    // which they were sent.
    for (size_t i = 0; i < ZET_COUNTOF(cases); ++i)
        EXPECT_NE(sent[i].text.find(std::string("<CameraContol>") + cases[i].second + "</CameraContol>"),
                  std::string::npos)
            << sent[i].text;
}

TEST_F(GlixTransaction, CreatorsBuildTheirKindsAndRefuseAnUnknownSubscription) {
    AppGlixTransaction *publish = AppGlixPublishCapabilitiesTransactionCreate(client, "camera-1");
    ASSERT_NE(publish, nullptr);
    EXPECT_EQ(publish->kind, APPGLIX_TRANSACTION_PUBLISHCAPABILITIES);
    AppGlixTransaction *subscribe =
        AppGlixEventSubscribeTransactionCreate(client, GLIX_SUBSCRIBE_CONFERENCE_INFO_UPDATE, ZET_FALSE);
    ASSERT_NE(subscribe, nullptr);
    EXPECT_EQ(subscribe->kind, APPGLIX_TRANSACTION_EVENTSUBSCRIBE);
    // 2 is not a known subscription, so the creator returns nullptr. Two errors are logged on the
    // way: one for the unknown event and one for the request that could not be built.
    EXPECT_EQ(AppGlixEventSubscribeTransactionCreate(client, 2, ZET_TRUE), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Unknown event requested to subscribe"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Error building event subscribe request"), 1u);
    // The count checked above guarantees one matching entry, so the inner check does run. It pins
    // the function name in the log to the public creator.
    for (const ZetLogCapture::Entry &e : log.entries()) {
        if (e.message == "Error building event subscribe request") {
            EXPECT_EQ(e.function, "AppGlixEventSubscribeTransactionCreate");
        }
    }
    // Makes the next allocation fail. The logged text shows that it was the one for the request
    // message; the two transactions created earlier are not touched by it and are sent below.
    allocator.failNext(1);
    EXPECT_EQ(AppGlixPublishCapabilitiesTransactionCreate(client, "camera-1"), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Allocation failed for request message"), 1u);
    ASSERT_TRUE(AppGlixTransactionSendRequest(publish));
    ASSERT_TRUE(AppGlixTransactionSendRequest(subscribe));
    ASSERT_TRUE(owner.waitSent(2));
    // Index 1 is the subscription because the publish request was sent first. The ZET_FALSE given
    // to the creator appears as the word "false".
    EXPECT_NE(owner.sent()[1].text.find("<EventSubscribe><EventType>ConferenceInfoUpdate</EventType>"
                                        "<Subscribe>false</Subscribe></EventSubscribe>"),
              std::string::npos)
        << owner.sent()[1].text;
}

TEST_F(GlixTransaction, BindUserAnswerCarriesTheChallengeResponseAndKeepsSecretsOutOfTraces) {
    // Counted after SetUp has started the client and before anything is received, so blocks above
    // this number later on belong to the exchange in this test.
    const size_t idle = allocator.liveBlocks();
    ASSERT_TRUE(Receive(Document(kGlixBindUser)));
    ASSERT_TRUE(owner.waitDelivered(1));
    AppGlixTransaction *bindUser = owner.delivered()[0].transaction;
    ASSERT_EQ(owner.delivered()[0].event, APPGLIX_EVENT_REQUEST_BINDUSER);
    // Marked as handed back so that TearDown does not close it: a successful answer passes the
    // transaction to the client, and a second release would hit a record that may be gone.
    handBack(bindUser);
    ASSERT_TRUE(AppGlixBindUserTransactionRespond(bindUser, GLIX_RESULT_SUCCESS, nullptr, "c0ffee"));
    ASSERT_TRUE(owner.waitSent(1));
    // The whole text is compared, not a part of it. Success gives "OK" with an empty ReasonCode,
    // the null reason leaves out ReasonText, and RequestID 4 is the number from the received
    // request.
    EXPECT_EQ(owner.sent()[0].text,
              kGlixOpen +
                  "<Response><RequestID>4</RequestID><ResponseCode>OK</ResponseCode><ReasonCode></ReasonCode>"
                  "<BindUser><ChallengeResponse>c0ffee</ChallengeResponse></BindUser></Response>" +
                  kGlixClose);
    EXPECT_EQ(owner.sent()[0].transaction, bindUser);
    // Waits for a later document to be delivered, which means that the work queued for the answer
    // has been handled before the blocks are counted.
    Drain();
    // The client released the answered transaction: the idle client's blocks are all that is left.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return allocator.liveBlocks() == idle; }));

    // Searching the log for the secrets alone would also pass if nothing had been traced. These
    // flags require one received and one sent trace in which the value is replaced by "***".
    bool receivedTrace = false, sentTrace = false;
    for (const ZetLogCapture::Entry &e : log.entries()) {
        // Checked on entries of any level, so an error or debug message that quotes either value
        // fails the test as well.
        EXPECT_EQ(e.message.find("3f9a"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("c0ffee"), std::string::npos) << e.message;
        receivedTrace |= e.level == ZET_LOG_LEVEL_RECEIVED &&
                         e.message.find("<Challenge>***</Challenge>") != std::string::npos;
        sentTrace |= e.level == ZET_LOG_LEVEL_SENT &&
                     e.message.find("<ChallengeResponse>***</ChallengeResponse>") != std::string::npos;
    }
    EXPECT_TRUE(receivedTrace);
    EXPECT_TRUE(sentTrace);
}

TEST_F(GlixTransaction, AnswersCarryResultReasonAndTheReceivedNumber) {
    struct Case {
        std::string request;
        // These three responders share one signature and can sit in a table. The BindUser one
        // takes a challenge response as a fourth argument and has its own test.
        ZetBool (*respond)(AppGlixTransaction *, uint32_t, const char *);
        uint32_t result;
        const char *reason;
        std::string expected;
    } cases[] = {
        {"<Request><RequestID>11</RequestID><UnbindUser/></Request>", AppGlixUnbindUserTransactionRespond,
         GLIX_RESULT_SUCCESS, nullptr,
         "<Response><RequestID>11</RequestID><ResponseCode>OK</ResponseCode><ReasonCode></ReasonCode></Response>"},
        {GlixMediaControl("Pause", GlixChannel("Video", "Local")), AppGlixMediaControlTransactionRespond,
         GLIX_RESULT_INVALID_STATE, "not in a call",
         "<Response><RequestID>3</RequestID><ResponseCode>Error</ResponseCode><ReasonCode>Invalid state"
         "</ReasonCode><ReasonText>not in a call</ReasonText></Response>"},
        {"<Request><RequestID>12</RequestID><EventNotify><FeccEndpointUpdate/></EventNotify></Request>",
         AppGlixEventNotifyTransactionRespond, GLIX_RESULT_FAILURE, nullptr,
         "<Response><RequestID>12</RequestID><ResponseCode>Error</ResponseCode><ReasonCode>None</ReasonCode>"
         "</Response>"},
    };
    // The owner's lists are never cleared, so they grow by one with each round. Waiting for i + 1
    // deliveries and then i + 1 sent texts makes index i belong to the current case.
    for (size_t i = 0; i < ZET_COUNTOF(cases); ++i) {
        const Case &c = cases[i];
        ASSERT_TRUE(Receive(Document(c.request)));
        ASSERT_TRUE(owner.waitDelivered(i + 1));
        AppGlixTransaction *t = owner.delivered()[i].transaction;
        handBack(t);
        ASSERT_TRUE(c.respond(t, c.result, c.reason));
        ASSERT_TRUE(owner.waitSent(i + 1));
        // The three results map as follows: success to "OK" with an empty ReasonCode, invalid
        // state to "Error" with "Invalid state", and failure to "Error" with "None". ReasonText
        // appears only in the case that passes a reason.
        EXPECT_EQ(owner.sent()[i].text, kGlixOpen + c.expected + kGlixClose);
    }
}

TEST_F(GlixTransaction, FailedAnswerStaysWithTheOwnerAndCanBeBuiltAgain) {
    ASSERT_TRUE(Receive(Document("<Request><RequestID>5</RequestID><UnbindUser/></Request>")));
    ASSERT_TRUE(owner.waitDelivered(1));
    AppGlixTransaction *t = owner.delivered()[0].transaction;
    handBack(t);
    // Set only after the request was delivered; set earlier, the failure could be used up while
    // the request is parsed and no transaction would arrive.
    allocator.failNext(1);
    EXPECT_FALSE(AppGlixUnbindUserTransactionRespond(t, GLIX_RESULT_SUCCESS, nullptr));
    // No half-built response is left behind, and the transaction still belongs to the owner, who
    // can answer it again.
    EXPECT_EQ(t->response, nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Response build failed"), 1u);
    // A BindUser answer whose challenge response is missing keeps its response in the transaction...
    EXPECT_FALSE(AppGlixBindUserTransactionRespond(t, GLIX_RESULT_SUCCESS, nullptr, nullptr));
    EXPECT_NE(t->response, nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Failed setting challenge response"), 1u);
    // ...which the next answer replaces.
    ASSERT_TRUE(AppGlixUnbindUserTransactionRespond(t, GLIX_RESULT_UNAUTHORIZED, "who?"));
    ASSERT_TRUE(owner.waitSent(1));
    EXPECT_NE(owner.sent()[0].text.find("<ReasonCode>Unauthorized</ReasonCode><ReasonText>who?</ReasonText>"),
              std::string::npos);
}

} // namespace
