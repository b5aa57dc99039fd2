// The room, moderation and webcast operations: every request against the
// stand-in portal (its elements in order, valid for the user schema, its
// SOAP action), then the answers over the recording stack: OK treatments,
// the webcast URL the record owns, the scheduled room's copies, the
// unconditional operations and the faults.
#include <gtest/gtest.h>

#include <string>

#include "AppWsoapPortalExchange.h"
#include "app/AppWsoapRooms.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Contains the five characters XML reserves: &, <, >, the double quote and the apostrophe. The
// request has to escape them for the portal to read the same text back, and the log check looks
// for both the raw and the escaped spelling.
const char kNewPassword[] = "n&w<pass>\"word'";

// One filled-in record per job type, shared by the table rows and the tests. Several operations
// use the same record, room above all, so a result a test reads is that of the latest call on it.
struct RoomJobs {
    AppWsoapCreateRoomJob create;
    AppWsoapRoomJob room;
    AppWsoapRoomPinJob pin;
    AppWsoapPasswordJob password;
    AppWsoapParticipantJob participant;
    AppWsoapMediaControlJob media;
    AppWsoapWebcastUrlJob webcast;
    AppWsoapModeratorUrlJob moderator;
    AppWsoapScheduledRoomJob scheduled;
    AppWsoapInviteContentJob invite;
    AppWsoapConferenceIdJob conference;
    AppWsoapRecordingJob recording;
    RoomJobs() {
        // Fresh comes before the fields are filled, because it resets a record; in the opposite
        // order the ids and PINs below would be lost.
        Fresh(&create), Fresh(&room), Fresh(&pin), Fresh(&password), Fresh(&participant), Fresh(&media);
        Fresh(&webcast), Fresh(&moderator), Fresh(&scheduled), Fresh(&invite), Fresh(&conference), Fresh(&recording);
        strcpy(create.name, "Team room");
        strcpy(create.extension, "7001");
        strcpy(room.roomId, "room-1");
        strcpy(pin.roomId, "room-1");
        strcpy(pin.pin, "2468");
        strcpy(password.password, kNewPassword);
        strcpy(participant.conferenceId, "conf-1");
        strcpy(participant.participantId, "part-2");
        strcpy(media.conferenceId, "conf-1");
        strcpy(media.participantId, "part-2");
        strcpy(webcast.roomId, "room-1");
        strcpy(moderator.roomId, "room-1");
        // A value other than 1 that must still be sent as setPIN "false", as the table expects.
        // CopiesKeepTheirFieldSizes sets 1 and expects "true".
        scheduled.setPin = 2;
        // invite and conference get no room id in this constructor. Their table rows therefore
        // expect a request without child elements; a later test fills invite.roomId and then
        // expects the roomID element.
        strcpy(recording.conferenceId, "conf-1");
        strcpy(recording.recorderPrefix, "rec");
        recording.webcast = 1;
    }
    // The webcast record owns its URL string, so it has to be released. In the test fixture jobs_
    // is declared after allocator_ and is thus destroyed before it. The release must also bear a
    // record that was released already, as WebcastUrlIsOwnedByTheRecord does.
    ~RoomJobs() { AppWsoapWebcastUrlJobRelease(&webcast); }
    // A copy would hold the same URL string as its source, and both destructors would release it.
    RoomJobs(const RoomJobs &) = delete;
    RoomJobs &operator=(const RoomJobs &) = delete;
};

using RoomExchange = PortalExchange<RoomJobs>;

// The text has to be exactly "OK": operations such as locking a room refuse "ok" and "Done", as
// OkTreatments shows.
std::string Ok(const char *element) { return SoapAnswer(element, "<OK>OK</OK>"); }

// The table for RunPortalExchanges. A row names the function, the record it works on, the
// namespace, element and children the request must have, the SOAP action, and the answer to give
// back.
std::vector<RoomExchange> RoomExchanges() {
    // The macro sets WSDL version "v1_1" for each row, yet rooms, PINs, passwords and participant
    // control are expected in the plain namespace, while webcast, moderator, scheduling, invite,
    // conference id and recording use the versioned one. The namespace thus belongs to the
    // operation and doesn't follow from the version set.
    const std::string plain = kPortalUser, v1 = kPortalUser + "/v1_1";
    const char *user = "AppWsoapUser.xsd";
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The expected children in document order, shared by the rows whose requests look alike. The
    // media rows reuse participant because those requests carry the same two ids.
    const Pairs room = {{"roomID", "room-1"}}, pin = {{"roomID", "room-1"}, {"PIN", "2468"}},
                participant = {{"conferenceID", "conf-1"}, {"participantID", "part-2"}};
// #function turns the name into the row's label. The job argument is pasted behind "j.", so room
// there means the record, while room as children means the local list. Lists with commas need
// parentheses around them, as the preprocessor would otherwise split them into several arguments;
// Pairs{} has no comma and does without.
#define APP_WSOAP_CASE(function, job, ns, element, children, action, answer)                                           \
    RoomExchange {                                                                                                     \
        #function, [](auto *p, RoomJobs &j) { return function(p, &j.job); }, "v1_1", user, ns, element, children,     \
            action, answer                                                                                             \
    }
    // The SOAP action repeats the element name except for AppWsoapDropParticipantRequest, which
    // sends LeaveConferenceRequest with the action "LeaveConferenceInput". The action is therefore
    // spelled out in each row instead of being derived.
    return {
        APP_WSOAP_CASE(AppWsoapCreateRoomRequest, create, plain, "CreateRoomRequest",
                       (Pairs{{"name", "Team room"}, {"extension", "7001"}}), "CreateRoomRequest",
                       SoapAnswer("CreateRoomResponse", "<Entity><entityID>r</entityID><EntityType>Room</EntityType>"
                                                        "<displayName>d</displayName><extension>7001</extension>"
                                                        "<description/></Entity>")),
        APP_WSOAP_CASE(AppWsoapDeleteRoomRequest, room, plain, "DeleteRoomRequest", room, "DeleteRoomRequest",
                       Ok("DeleteRoomResponse")),
        APP_WSOAP_CASE(AppWsoapCreateRoomPinRequest, pin, plain, "CreateRoomPINRequest", pin, "CreateRoomPINRequest",
                       Ok("CreateRoomPINResponse")),
        APP_WSOAP_CASE(AppWsoapRemoveRoomPinRequest, room, plain, "RemoveRoomPINRequest", room, "RemoveRoomPINRequest",
                       Ok("RemoveRoomPINResponse")),
        APP_WSOAP_CASE(AppWsoapLockRoomRequest, room, plain, "LockRoomRequest", room, "LockRoomRequest",
                       Ok("LockRoomResponse")),
        APP_WSOAP_CASE(AppWsoapUnlockRoomRequest, room, plain, "UnlockRoomRequest", room, "UnlockRoomRequest",
                       Ok("UnlockRoomResponse")),
        APP_WSOAP_CASE(AppWsoapCreateRoomUrlRequest, room, plain, "CreateRoomURLRequest", room, "CreateRoomURLRequest",
                       Ok("CreateRoomURLResponse")),
        APP_WSOAP_CASE(AppWsoapRemoveRoomUrlRequest, room, plain, "RemoveRoomURLRequest", room, "RemoveRoomURLRequest",
                       Ok("RemoveRoomURLResponse")),
        APP_WSOAP_CASE(AppWsoapUpdatePasswordRequest, password, plain, "UpdatePasswordRequest",
                       (Pairs{{"password", kNewPassword}}), "UpdatePasswordRequest", Ok("UpdatePasswordResponse")),
        APP_WSOAP_CASE(AppWsoapDropParticipantRequest, participant, plain, "LeaveConferenceRequest", participant,
                       "LeaveConferenceInput", Ok("LeaveConferenceResponse")),
        APP_WSOAP_CASE(AppWsoapMuteAudioRequest, media, plain, "MuteAudioRequest", participant, "MuteAudioRequest",
                       Ok("MuteAudioResponse")),
        APP_WSOAP_CASE(AppWsoapUnmuteAudioRequest, media, plain, "UnmuteAudioRequest", participant,
                       "UnmuteAudioRequest", Ok("UnmuteAudioResponse")),
        APP_WSOAP_CASE(AppWsoapStartVideoRequest, media, plain, "StartVideoRequest", participant, "StartVideoRequest",
                       Ok("StartVideoResponse")),
        APP_WSOAP_CASE(AppWsoapStopVideoRequest, media, plain, "StopVideoRequest", participant, "StopVideoRequest",
                       Ok("StopVideoResponse")),
        APP_WSOAP_CASE(AppWsoapCreateWebcastUrlRequest, room, v1, "CreateWebcastURLRequest", room,
                       "CreateWebcastURLRequest", Ok("CreateWebcastURLResponse")),
        APP_WSOAP_CASE(AppWsoapRemoveWebcastUrlRequest, room, v1, "RemoveWebcastURLRequest", room,
                       "RemoveWebcastURLRequest", Ok("RemoveWebcastURLResponse")),
        APP_WSOAP_CASE(AppWsoapCreateWebcastPinRequest, pin, v1, "CreateWebcastPINRequest", pin,
                       "CreateWebcastPINRequest", Ok("CreateWebcastPINResponse")),
        APP_WSOAP_CASE(AppWsoapRemoveWebcastPinRequest, room, v1, "RemoveWebcastPINRequest", room,
                       "RemoveWebcastPINRequest", Ok("RemoveWebcastPINResponse")),
        APP_WSOAP_CASE(AppWsoapGetWebcastUrlRequest, webcast, v1, "GetWebcastURLRequest", room, "GetWebcastURLRequest",
                       SoapAnswer("GetWebcastURLResponse", "<webCastURL>https://w/1</webCastURL>")),
        APP_WSOAP_CASE(AppWsoapCreateModeratorPinRequest, pin, v1, "CreateModeratorPINRequest", pin,
                       "CreateModeratorPINRequest", Ok("CreateModeratorPINResponse")),
        APP_WSOAP_CASE(AppWsoapRemoveModeratorPinRequest, room, v1, "RemoveModeratorPINRequest", room,
                       "RemoveModeratorPINRequest", Ok("RemoveModeratorPINResponse")),
        APP_WSOAP_CASE(AppWsoapGetModeratorURLRequest, moderator, v1, "GetModeratorURLWithTokenRequest", room,
                       "GetModeratorURLWithTokenRequest",
                       SoapAnswer("GetModeratorURLWithTokenResponse", "<moderatorURL>https://m/1</moderatorURL>")),
        APP_WSOAP_CASE(AppWsoapCreateScheduledRoomRequest, scheduled, v1, "CreateScheduledRoomRequest",
                       (Pairs{{"setPIN", "false"}}), "CreateScheduledRoomRequest",
                       SoapAnswer("CreateScheduledRoomResponse", "<extension>1</extension><pin>2</pin><inviteContent>"
                                                                 "c</inviteContent><roomURL>u</roomURL>")),
        APP_WSOAP_CASE(AppWsoapGetInviteContentRequest, invite, v1, "GetInviteContentRequest", Pairs{},
                       "GetInviteContentRequest", SoapAnswer("GetInviteContentResponse", "<content>c</content>")),
        APP_WSOAP_CASE(AppWsoapGetConferenceIdRequest, conference, v1, "GetConferenceIDRequest", Pairs{},
                       "GetConferenceIDRequest", SoapAnswer("GetConferenceIDResponse", "")),
        APP_WSOAP_CASE(AppWsoapStartRecordingRequest, recording, v1, "StartRecordingRequest",
                       (Pairs{{"conferenceID", "conf-1"}, {"recorderPrefix", "rec"}, {"webcast", "true"}}),
                       "StartRecordingRequest", SoapAnswer("StartRecordingResponse", "<OK>whatever</OK>")),
    };
#undef APP_WSOAP_CASE
}

class WsoapRooms : public ::testing::Test {
  protected:
    // The order counts: the log first, then the client, then the fake HTTP stack in place of the
    // real one, before a request can go out. The user "walker" with password "pw" lives in
    // params_, and the first test passes the same password on to RunPortalExchanges.
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        ASSERT_TRUE(AppWsoapClientInitialize());
        AppWsoapClientUseHttpStack(fake_.stack());
        ASSERT_NE(AppWsoapClientParamsConstruct(&params_, allocator_, "portal.test/services/",
                                                "NorvuPortalUserService", "walker", "pw", nullptr, nullptr, nullptr,
                                                nullptr, 1),
                  nullptr);
    }
    // Undoes SetUp in reverse. The client is shut down while fake_, whose stack it was given,
    // still exists.
    void TearDown() override {
        AppWsoapClientUninitialize();
        ZetLogUninitialize();
    }
    // Sets what the fake stack answers from now on and forgets the recorded requests, so that
    // Sent() can't return one from before. The answer stays in force until it is replaced; several
    // tests make more than one call on a single Answer.
    void Answer(uint32_t status, const std::string &body, int32_t plugin = 0) {
        fake_.requests.clear();
        fake_.answer = {status, plugin, body, ""};
    }
    // The body of the latest request, or an empty string if none went out. A search in it then
    // fails as an ordinary expectation instead of reading from an empty list.
    std::string Sent() const { return fake_.requests.empty() ? "" : fake_.requests.back().body; }

    ZetTestAllocator allocator_;
    AppWsoapClientParams params_;
    FakeHttp fake_;
    RoomJobs jobs_;
};

TEST_F(WsoapRooms, EveryOperationAgainstTheStandInPortal) {
    // Set up before the exchanges run, so that the lines logged while requests are built and
    // answers read are among those searched below.
    ZetLogCapture log;
    RunPortalExchanges(&params_, &fake_, RoomExchanges(), "pw");
    // The new password reached the portal as it is (read back above) and no log line holds it.
    for (const ZetLogCapture::Entry &entry : log.entries())
        for (const char *part : {"n&w", "n&amp;w", "word'"})
            EXPECT_EQ(entry.message.find(part), std::string::npos) << entry.message;
}

TEST_F(WsoapRooms, OkTreatments) {
    // returned is the function's own result, result the code left in the record. The comparison
    // with "OK" is exact and case-sensitive: "ok" gives 2001 and 1001, just as "Done" does.
    struct Case {
        const char *text;
        uint32_t returned, result;
    } cases[] = {{"OK", 0, 1000}, {"ok", 2001, 1001}, {"Done", 2001, 1001}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Answer(200, SoapAnswer("LockRoomResponse", std::string("<OK>") + c.text + "</OK>"));
        EXPECT_EQ(AppWsoapLockRoomRequest(&params_, &jobs_.room), c.returned);
        EXPECT_EQ(jobs_.room.resultCode, c.result);
        Answer(200, SoapAnswer("MuteAudioResponse", std::string("<OK>") + c.text + "</OK>"));
        EXPECT_EQ(AppWsoapMuteAudioRequest(&params_, &jobs_.media), c.returned);
        EXPECT_EQ(jobs_.media.resultCode, c.result);
        // Holds for the refused texts too: the HTTP exchange succeeded and the failure lies in the
        // answer's content, so the status stays 200 while the call returns 2001.
        EXPECT_EQ(jobs_.media.head.httpStatus, 200u);
        // Deleting a room takes any text.
        Answer(200, SoapAnswer("DeleteRoomResponse", std::string("<OK>") + c.text + "</OK>"));
        EXPECT_EQ(AppWsoapDeleteRoomRequest(&params_, &jobs_.room), 0u);
        EXPECT_EQ(jobs_.room.resultCode, 1000u);
    }
}

TEST_F(WsoapRooms, MediaRecordsKeepTheRequestIdFirst) {
    // An arbitrary id set by the caller. It has to outlast the call, failure included, so that the
    // caller can still match the record to its request.
    jobs_.media.head.requestId = 0x1234;
    Answer(500, SoapFault("x", ""));
    // When the portal answers with an error status, that status is the return value.
    EXPECT_EQ(AppWsoapStopVideoRequest(&params_, &jobs_.media), 500u);
    EXPECT_EQ(jobs_.media.head.requestId, 0x1234u);
    EXPECT_EQ(jobs_.media.head.httpStatus, 500u);
    // The fake stack reports plug-in result 0 here, yet this record ends with 0xffff. The
    // unconditional operations tested further down leave 0 instead.
    EXPECT_EQ(jobs_.media.head.pluginResult, 0xffffu);
}

TEST_F(WsoapRooms, WebcastUrlIsOwnedByTheRecord) {
    // An answer with the flag but no webCastURL. The URL is what the operation is for, so this
    // counts as a failure although the document parses.
    Answer(200, SoapAnswer("GetWebcastURLResponse", "<hasWebCastPIN>true</hasWebCastPIN>"));
    EXPECT_EQ(AppWsoapGetWebcastUrlRequest(&params_, &jobs_.webcast), 2001u);
    EXPECT_EQ(jobs_.webcast.resultCode, 1001u);
    Answer(200, SoapAnswer("GetWebcastURLResponse", "<webCastURL>https://w/1?a=1&amp;b=2</webCastURL>"));
    EXPECT_EQ(AppWsoapGetWebcastUrlRequest(&params_, &jobs_.webcast), 0u);
    EXPECT_STREQ(ZetStringCStr(&jobs_.webcast.webcastUrl), "https://w/1?a=1&b=2");
    // The element is missing from this answer and must read as 0, even though the answer before it
    // carried true.
    EXPECT_EQ(jobs_.webcast.hasWebcastPin, 0);
    // A second answer into the same record replaces the URL it owns.
    Answer(200, SoapAnswer("GetWebcastURLResponse", "<webCastURL>" + std::string(600, 'u') +
                                                        "</webCastURL><hasWebCastPIN>true</hasWebCastPIN>"));
    // 600 characters arrive uncut, because this URL is an owned string. The URLs in the
    // scheduled-room and moderator records are copied into fields that keep 256.
    EXPECT_EQ(AppWsoapGetWebcastUrlRequest(&params_, &jobs_.webcast), 0u);
    EXPECT_EQ(std::string(ZetStringCStr(&jobs_.webcast.webcastUrl)), std::string(600, 'u'));
    EXPECT_EQ(jobs_.webcast.hasWebcastPin, 1);
    // Released twice on purpose, and a third time by ~RoomJobs at the end. The release has to
    // leave the record empty so that a repeat finds nothing to free.
    AppWsoapWebcastUrlJobRelease(&jobs_.webcast);
    AppWsoapWebcastUrlJobRelease(&jobs_.webcast);
}

TEST_F(WsoapRooms, CopiesKeepTheirFieldSizes) {
    // Each text is longer than its field holds, so the cut is visible: 40 characters become 16,
    // the PIN "123456" becomes "1234", 2000 become 1499 and 300 become 256. The call still returns
    // 0, so a caller isn't told that a value was shortened.
    Answer(200, SoapAnswer("CreateScheduledRoomResponse",
                           "<extension>" + std::string(40, 'e') + "</extension><pin>123456</pin><inviteContent>" +
                               std::string(2000, 'i') + "</inviteContent><roomURL>" + std::string(300, 'r') +
                               "</roomURL>"));
    jobs_.scheduled.setPin = 1;
    EXPECT_EQ(AppWsoapCreateScheduledRoomRequest(&params_, &jobs_.scheduled), 0u);
    // The argument on the start tag's line, an empty line after it.
    EXPECT_NE(Sent().find("<soapenv:Body>\n<v1:CreateScheduledRoomRequest><v1:setPIN>true</v1:setPIN>\n\n"
                          "</v1:CreateScheduledRoomRequest>\n</soapenv:Body>"),
              std::string::npos)
        << Sent();
    EXPECT_EQ(std::string(jobs_.scheduled.extension), std::string(16, 'e'));
    EXPECT_STREQ(jobs_.scheduled.pin, "1234");
    EXPECT_EQ(std::string(jobs_.scheduled.inviteContent), std::string(1499, 'i'));
    EXPECT_EQ(std::string(jobs_.scheduled.roomUrl), std::string(256, 'r'));
    Answer(200, SoapAnswer("GetInviteContentResponse", "<content>" + std::string(1600, 'c') + "</content>"));
    // With a room id set, the request gains a roomID child on a line of its own, indented by one
    // blank. The expected text below pins that layout along with the content.
    strcpy(jobs_.invite.roomId, "room-1");
    EXPECT_EQ(AppWsoapGetInviteContentRequest(&params_, &jobs_.invite), 0u);
    EXPECT_NE(Sent().find("<v1:GetInviteContentRequest>\n <v1:roomID>room-1</v1:roomID>\n</v1:GetInviteContentRequest>\n"),
              std::string::npos)
        << Sent();
    EXPECT_EQ(std::string(jobs_.invite.inviteContent), std::string(1499, 'c'));
    Answer(200, SoapAnswer("GetConferenceIDResponse", "<conferenceID>" + std::string(200, 'd') + "</conferenceID>"));
    // The conference id keeps 127 of its 200 characters.
    EXPECT_EQ(AppWsoapGetConferenceIdRequest(&params_, &jobs_.conference), 0u);
    EXPECT_EQ(std::string(jobs_.conference.conferenceId), std::string(127, 'd'));
    Answer(200, SoapAnswer("GetModeratorURLWithTokenResponse", "<moderatorURL>" + std::string(300, 'm') +
                                                                   "</moderatorURL><hasModeratorPIN>true"
                                                                   "</hasModeratorPIN>"));
    EXPECT_EQ(AppWsoapGetModeratorURLRequest(&params_, &jobs_.moderator), 0u);
    EXPECT_EQ(std::string(jobs_.moderator.moderatorUrl), std::string(256, 'm'));
    EXPECT_EQ(jobs_.moderator.hasModeratorPin, 1);
}

TEST_F(WsoapRooms, UnconditionalOperationsWithThePortalDown) {
    // Two failures that must look the same to the caller: no session can be opened, or the session
    // opens and the request gets no answer.
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "no session" : "no answer");
        Answer(408, "", -1);
        fake_.refuseSession = refuse;
        // These two operations read the body whatever the transport reported. The 408 and the
        // plug-in result -1 are not passed on; the empty body fails to parse and gives 2001. The
        // head shows 200 and 0, so a caller can't tell from it that the portal was down.
        EXPECT_EQ(AppWsoapGetModeratorURLRequest(&params_, &jobs_.moderator), 2001u);
        EXPECT_EQ(jobs_.moderator.head.httpStatus, 200u);
        EXPECT_EQ(jobs_.moderator.head.pluginResult, 0u);
        EXPECT_EQ(jobs_.moderator.resultCode, 1001u);
        EXPECT_EQ(AppWsoapStartRecordingRequest(&params_, &jobs_.recording), 2001u);
        EXPECT_EQ(jobs_.recording.head.httpStatus, 200u);
        EXPECT_EQ(jobs_.recording.head.pluginResult, 0u);
        EXPECT_EQ(jobs_.recording.resultCode, 1001u);
    }
}

TEST_F(WsoapRooms, Faults) {
    // The text is recognised by a part of it: the first row ends with a room id and the third has
    // words after the fault's name. A text that isn't recognised falls back to 1001.
    struct Case {
        const char *faultString;
        uint32_t result;
    } cases[] = {
        {"You are not an owner of room room-1", 1010},
        {"RoomDisabledFault", 1006},
        {"InvalidArgumentFault: bad id", 1008},
        {"GeneralFault", 1007},
        {"something else", 1001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faultString);
        // The detail is left empty, so the result code can come from the fault string alone.
        Answer(500, SoapFault(c.faultString, ""));
        EXPECT_EQ(AppWsoapCreateRoomPinRequest(&params_, &jobs_.pin), 500u);
        EXPECT_EQ(jobs_.pin.resultCode, c.result);
        Answer(500, SoapFault(c.faultString, ""));
        // The same texts go through a second operation with another record, to show that both
        // translate a fault in the same way.
        EXPECT_EQ(AppWsoapUpdatePasswordRequest(&params_, &jobs_.password), 500u);
        EXPECT_EQ(jobs_.password.resultCode, c.result);
    }
}

} // namespace
